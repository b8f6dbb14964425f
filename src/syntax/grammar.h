// The expression grammar as productions, and the LALR(1) tables built from them.
//
// The productions are those the lark grammar text (module `grammar`) expands to: the same
// rules in the same order, the repetitions written out as the left-recursive helper rules
// lark makes of them. The tables are built the way lark builds its own (LR(0) states, LALR(1)
// lookaheads, shift preferred on a shift/reduce conflict), so every state accepts exactly the
// terminals lark's state does: the parser fails at the same token and reports the same
// expected terminals, and the contextual lexer sees the same terminals in each state.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "syntax/symbols.h"

namespace qx::syntax {

// Grammar symbols: terminals take 0..kTerminalCount-1, nonterminals follow.
using Symbol = std::uint8_t;

enum class Nonterminal : std::uint8_t {
  start,
  expression,
  disjunction,
  conjunction,
  inversion,
  comparison,
  sum,
  term,
  factor,
  func_call,
  atom,
  group,
  list,
  arguments,
  argument_items,
  disjunction_plus,     // lark's __disjunction_plus_0: ("or" disjunction)+
  conjunction_plus,     // __conjunction_plus_1: ("and" conjunction)+
  argument_items_star,  // __argument_items_star_2: ("," expression)*
  root,                 // $root_start: start
};
inline constexpr int kNonterminalCount = 19;

constexpr Symbol sym(Terminal t) { return static_cast<Symbol>(t); }
constexpr Symbol sym(Nonterminal n) {
  return static_cast<Symbol>(kTerminalCount + static_cast<int>(n));
}
constexpr bool is_terminal(Symbol s) { return s < kTerminalCount; }

// How a reduction shapes the tree (lark's tree-building rules):
//  - node: make a node of `kind` from the kept children (an alternative with "-> kind");
//  - inline: one kept child is passed up as it is, otherwise a node of the rule's own kind
//    (a "?rule" alternative without alias; only the empty `arguments` ever makes one);
//  - splice: the kept children are handed to the enclosing rule's node (the helper rules
//    of repetitions).
// Kept children are the values of the right-hand side minus the tokens of keywords,
// operators and punctuation.
enum class Shape : std::uint8_t { node, inline_, splice };

struct Production {
  Nonterminal lhs;
  std::uint8_t length;
  Symbol rhs[5];
  Shape shape;
  Kind kind;  // node: the kind made; inline: the rule's own kind, or unknown if it has none
};

std::span<const Production> productions() noexcept;

// The parse tables. Actions: 0 is an error, a positive value s shifts and goes to state
// s - 1, a negative value -p - 1 reduces production p.
struct Tables {
  int state_count = 0;
  int start_state = 0;
  int end_state = 0;  // reached by the goto on `start` from start_state: the text is accepted
  std::vector<std::int16_t> action;   // [state * kTerminalCount + terminal]
  std::vector<std::int16_t> go;       // [state * kNonterminalCount + nonterminal]
  std::vector<TerminalSet> accepted;  // per state: the terminals with an action

  std::int16_t action_of(int state, Terminal t) const noexcept {
    return action[static_cast<size_t>(state) * kTerminalCount + static_cast<size_t>(t)];
  }
  int goto_of(int state, Nonterminal n) const noexcept {
    return go[static_cast<size_t>(state) * kNonterminalCount + static_cast<size_t>(n)];
  }
};

// The tables, built on first use (thread-safe) and kept for the life of the process.
const Tables& tables();

}  // namespace qx::syntax
