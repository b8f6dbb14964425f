// The vocabulary of the expression language: node kinds and terminals.
//
// Plain C++ (no Python): shared by the lexer, the parser, the tree and, through the tree, by
// the evaluator and the facade.
#pragma once

#include <cstdint>
#include <string_view>

namespace qx::syntax {

// The 31 node kinds of a parse tree, plus `unknown` for nodes of trees built by hand whose
// kind is none of them. The enumerators are spelled like the kinds themselves, so an
// evaluator's `switch` reads like the grammar.
enum class Kind : std::uint8_t {
  conditional,
  logical_or,
  logical_and,
  atom_not,
  comparison_equal,
  comparison_not_equal,
  comparison_less_equal,
  comparison_less_than,
  comparison_greater_equal,
  comparison_greater_than,
  within_not_in,
  within_in,
  add,
  sub,
  mul,
  div,
  floor_div,
  mod,
  atom_pos,
  atom_neg,
  function,
  cpp_var,
  str_var,
  true_,   // "true"
  false_,  // "false"
  null,
  string,
  number,
  array,
  arguments_list,
  arguments,
  unknown,
};

inline constexpr int kKindCount = 31;  // the kinds a parser makes (all but `unknown`)

// The kind's name as it appears in trees ("add", "true", ...); "unknown" for `unknown`.
std::string_view kind_name(Kind kind) noexcept;

// The terminals of the grammar, with the names the lark grammar gives them: the five whose
// tokens stay in trees, the keywords, the operators and punctuation, and `END` ("$END", the
// end of the text). `other` marks tokens of hand-built trees whose type is none of these.
enum class Terminal : std::uint8_t {
  NAME,
  NUMBER,
  ESCAPED_STRING_DOUBLE,
  ESCAPED_STRING_SINGLE,
  ESCAPED_STRING_BACKTICKS,
  IF,
  ELSE,
  OR,
  AND,
  NOT,
  IN,
  TRUE,
  FALSE,
  NONE,
  EQUAL,          // "==", lark's __ANON_0
  NOT_EQUAL,      // "!=", __ANON_1
  LESS_EQUAL,     // "<=", __ANON_2
  LESSTHAN,       // "<"
  GREATER_EQUAL,  // ">=", __ANON_3
  MORETHAN,       // ">"
  PLUS,
  MINUS,
  STAR,
  SLASH,
  DOUBLE_SLASH,  // "//", __ANON_4
  PERCENT,
  LPAR,
  RPAR,
  LSQB,
  RSQB,
  COMMA,
  END,
  other,
};

inline constexpr int kTerminalCount = 32;  // all but `other`

// The terminal's name as lark reports it ("NAME", "__ANON_0", "$END"); "" for `other`.
std::string_view terminal_name(Terminal t) noexcept;
// True for the five terminals whose tokens stay in trees.
constexpr bool is_kept(Terminal t) noexcept { return t <= Terminal::ESCAPED_STRING_BACKTICKS; }

// A set of terminals (bit i for Terminal i).
class TerminalSet {
 public:
  constexpr TerminalSet() = default;
  constexpr explicit TerminalSet(std::uint64_t bits) : bits_(bits) {}
  constexpr bool contains(Terminal t) const noexcept {
    return (bits_ >> static_cast<unsigned>(t)) & 1U;
  }
  constexpr void add(Terminal t) noexcept { bits_ |= std::uint64_t{1} << static_cast<unsigned>(t); }
  constexpr void remove(Terminal t) noexcept {
    bits_ &= ~(std::uint64_t{1} << static_cast<unsigned>(t));
  }
  constexpr bool empty() const noexcept { return bits_ == 0; }
  constexpr std::uint64_t bits() const noexcept { return bits_; }
  constexpr TerminalSet operator|(TerminalSet o) const noexcept {
    return TerminalSet(bits_ | o.bits_);
  }
  constexpr bool operator==(const TerminalSet&) const = default;

  // Calls f(Terminal) for each member, in enum order.
  template <class F>
  void for_each(F&& f) const {
    for (std::uint64_t b = bits_; b != 0; b &= b - 1) {
      f(static_cast<Terminal>(__builtin_ctzll(b)));
    }
  }

 private:
  std::uint64_t bits_ = 0;
};

}  // namespace qx::syntax
