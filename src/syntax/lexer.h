// The contextual lexer: cuts the next token out of the text, trying only the terminals that
// the parser can take in its current state, the way lark's contextual lexer does.
//
// Rules (those of the lark grammar and of lark's lexer):
//  - spaces and tabs between tokens are skipped;
//  - NAME is an ASCII letter or "_" followed by letters, digits and "_", taken whole; where
//    the state takes NAME, a whole word spelled like a keyword the state also takes is that
//    keyword, any other word a NAME; where it does not, a keyword the state takes is matched
//    as plain text ("index" after an operand reads as "in" and then "dex");
//  - NUMBER is tried as lark's pattern is, alternative by alternative: digits with an
//    exponent; then digits "." digits? or "." digits, each with an optional exponent; then
//    digits;
//  - a quoted text runs from its quote to the first same quote preceded by an even number of
//    backslashes, with no line feed in between;
//  - among the operators and punctuation the longest that the state takes wins.
#pragma once

#include <cstdint>
#include <string_view>

#include "syntax/symbols.h"

namespace qx::syntax {

struct Lexeme {
  Terminal type = Terminal::END;
  std::uint32_t begin = 0;  // byte offsets into the text
  std::uint32_t end = 0;
};

// Skips spaces and tabs from `pos`; returns the new position.
std::uint32_t skip_blanks(std::string_view text, std::uint32_t pos) noexcept;

// Matches one token at `pos` (no blanks there) among the terminals of `accepted`. Returns
// false when none of them matches.
bool scan(std::string_view text, std::uint32_t pos, TerminalSet accepted, Lexeme& out) noexcept;

// The terminals that lark's lexer for a state taking `accepted` reports as allowed when it
// fails: the state's terminals minus END, and minus the keywords recognised inside NAME when
// the state takes NAME.
TerminalSet lexer_allowed(TerminalSet accepted) noexcept;

// All terminals but END: what lark's root lexer tries.
inline constexpr TerminalSet kAllTerminals{(std::uint64_t{1} << kTerminalCount) - 1 -
                                           (std::uint64_t{1} << static_cast<int>(Terminal::END))};

// Number of code points in UTF-8 text (continuation bytes not counted).
std::uint32_t count_code_points(std::string_view text) noexcept;

}  // namespace qx::syntax
