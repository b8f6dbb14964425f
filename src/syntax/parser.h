// The expression parser: a table-driven LALR(1) parser over the contextual lexer, giving the
// tree lark gives for every text the grammar accepts, and for every other text a failure at
// the point, of the kind and with the expected terminals that lark reports.
//
//   Tree tree;
//   SyntaxError error;
//   if (!parse(text, tree, error)) { ... error.kind, error.token, error.expected ... }
//
// Nothing recurses: the parse stack is a vector, bounded by kMaxStack entries, and the tree
// by kMaxDepth (tree.h); texts that need more fail with SyntaxError::Kind::too_deep.
#pragma once

#include <cstdint>
#include <string_view>

#include "syntax/symbols.h"
#include "syntax/tree.h"

namespace qx::syntax {

// The most entries the parse stack may hold: brackets, prefix operators and operators that
// nest to the right each keep one or two entries open until their operand is complete.
inline constexpr std::uint32_t kMaxStack = 50000;

// A token as reported in a failure. Positions are in code points, as lark counts them; every
// token of the language sits on line 1 (no token can hold or follow a line feed).
struct ErrorToken {
  Terminal type = Terminal::END;
  std::uint32_t begin = 0;  // byte range in the text (empty for END)
  std::uint32_t end = 0;
  std::uint32_t char_begin = 0;  // lark's start_pos / end_pos
  std::uint32_t char_end = 0;
  // END borrows the position of the last token; with no token before it, lark gives it
  // start_pos 0, line 1, column 1 and no end position.
  bool has_end = true;
};

struct SyntaxError {
  enum class Kind : std::uint8_t {
    // lark's UnexpectedToken: `token` cannot stand where it is.
    unexpected_token,
    // lark's UnexpectedCharacters: no terminal begins at char_pos.
    unexpected_characters,
    // The text nests deeper than kMaxDepth or kMaxStack allow.
    too_deep,
  };
  Kind kind = Kind::unexpected_token;

  // unexpected_token: the offending token.
  ErrorToken token;
  // unexpected_characters: where the unmatched character is.
  std::uint32_t pos = 0;       // byte offset
  std::uint32_t char_pos = 0;  // code points

  // lark's `expected` (UnexpectedToken) or `allowed` (UnexpectedCharacters).
  TerminalSet expected;
  // True when `expected` is empty and lark reports {"<END-OF-FILE>"} instead (a lexer state
  // that takes nothing); never happens with this grammar, kept for exactness.
  bool expected_end_of_file = false;
  // UnexpectedToken: lark's `accepts`, the terminals that would let the parser move on from
  // the state it failed in.
  TerminalSet accepts;

  // Whether lark found the failure in its lexer (true: the token was lexed by the root lexer
  // after the state's own lexer failed; lark then names the terminals by their patterns and
  // reports the previous token) or in the parser (false).
  bool from_lexer = false;
  // The token before the failure (lark's token_history), if any.
  bool has_previous = false;
  ErrorToken previous;

  // The parser state, as lark's ParserState compares: stack depth and top state.
  std::uint32_t stack_depth = 0;
  std::uint32_t state = 0;
};

// Parses `text` (UTF-8). On success moves the tree into `out` and returns true; on failure
// fills `error` and returns false. Throws std::bad_alloc (and std::length_error for texts of
// kMaxTextBytes or more).
bool parse(std::string_view text, Tree& out, SyntaxError& error);

}  // namespace qx::syntax
