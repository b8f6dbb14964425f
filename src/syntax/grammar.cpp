/*
 * Turns the expression grammar into LALR(1) parse tables. The production list is the single input:
 * FIRST sets are computed from it, then LR(0) states, then the lookaheads that decide when a
 * finished production may be reduced, and the result is flattened into action, goto and
 * accepted-terminal arrays. Productions are known by their position in the list, and that number
 * is what a reduce action encodes, so the list and the tables have to be used together. The work
 * runs once, on the first call for the tables, and the result is shared from then on.
 */
#include "syntax/grammar.h"

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>

namespace qx::syntax {
namespace {

using T = Terminal;
using N = Nonterminal;
using S = Shape;

constexpr Symbol t(Terminal x) { return sym(x); }
constexpr Symbol n(Nonterminal x) { return sym(x); }

// Unused right-hand-side slots hold 0; `length` says how many count.
constexpr Production kProductions[] = {
    // ?start: expression
    {N::start, 1, {n(N::expression)}, S::inline_, Kind::unknown},
    // ?expression: expression "if" expression "else" expression -> conditional | disjunction
    {N::expression,
     5,
     {n(N::expression), t(T::IF), n(N::expression), t(T::ELSE), n(N::expression)},
     S::node,
     Kind::conditional},
    {N::expression, 1, {n(N::disjunction)}, S::inline_, Kind::unknown},
    // ?disjunction: disjunction ("or" disjunction)+ -> logical_or | conjunction
    {N::disjunction, 2, {n(N::disjunction), n(N::disjunction_plus)}, S::node, Kind::logical_or},
    {N::disjunction, 1, {n(N::conjunction)}, S::inline_, Kind::unknown},
    // ?conjunction: conjunction ("and" conjunction)+ -> logical_and | inversion
    {N::conjunction, 2, {n(N::conjunction), n(N::conjunction_plus)}, S::node, Kind::logical_and},
    {N::conjunction, 1, {n(N::inversion)}, S::inline_, Kind::unknown},
    // ?inversion: "not" inversion -> atom_not | comparison
    {N::inversion, 2, {t(T::NOT), n(N::inversion)}, S::node, Kind::atom_not},
    {N::inversion, 1, {n(N::comparison)}, S::inline_, Kind::unknown},
    // ?comparison: comparison OP comparison -> ... | sum
    {N::comparison,
     3,
     {n(N::comparison), t(T::EQUAL), n(N::comparison)},
     S::node,
     Kind::comparison_equal},
    {N::comparison,
     3,
     {n(N::comparison), t(T::NOT_EQUAL), n(N::comparison)},
     S::node,
     Kind::comparison_not_equal},
    {N::comparison,
     3,
     {n(N::comparison), t(T::LESS_EQUAL), n(N::comparison)},
     S::node,
     Kind::comparison_less_equal},
    {N::comparison,
     3,
     {n(N::comparison), t(T::LESSTHAN), n(N::comparison)},
     S::node,
     Kind::comparison_less_than},
    {N::comparison,
     3,
     {n(N::comparison), t(T::GREATER_EQUAL), n(N::comparison)},
     S::node,
     Kind::comparison_greater_equal},
    {N::comparison,
     3,
     {n(N::comparison), t(T::MORETHAN), n(N::comparison)},
     S::node,
     Kind::comparison_greater_than},
    {N::comparison,
     4,
     {n(N::comparison), t(T::NOT), t(T::IN), n(N::comparison)},
     S::node,
     Kind::within_not_in},
    {N::comparison, 3, {n(N::comparison), t(T::IN), n(N::comparison)}, S::node, Kind::within_in},
    {N::comparison, 1, {n(N::sum)}, S::inline_, Kind::unknown},
    // ?sum: sum "+" term -> add | sum "-" term -> sub | term
    {N::sum, 3, {n(N::sum), t(T::PLUS), n(N::term)}, S::node, Kind::add},
    {N::sum, 3, {n(N::sum), t(T::MINUS), n(N::term)}, S::node, Kind::sub},
    {N::sum, 1, {n(N::term)}, S::inline_, Kind::unknown},
    // ?term: term "*" factor -> mul | "/" -> div | "//" -> floor_div | "%" -> mod | factor
    {N::term, 3, {n(N::term), t(T::STAR), n(N::factor)}, S::node, Kind::mul},
    {N::term, 3, {n(N::term), t(T::SLASH), n(N::factor)}, S::node, Kind::div},
    {N::term, 3, {n(N::term), t(T::DOUBLE_SLASH), n(N::factor)}, S::node, Kind::floor_div},
    {N::term, 3, {n(N::term), t(T::PERCENT), n(N::factor)}, S::node, Kind::mod},
    {N::term, 1, {n(N::factor)}, S::inline_, Kind::unknown},
    // ?factor: "+" factor -> atom_pos | "-" factor -> atom_neg | func_call
    {N::factor, 2, {t(T::PLUS), n(N::factor)}, S::node, Kind::atom_pos},
    {N::factor, 2, {t(T::MINUS), n(N::factor)}, S::node, Kind::atom_neg},
    {N::factor, 1, {n(N::func_call)}, S::inline_, Kind::unknown},
    // ?func_call: NAME "(" arguments ")" -> function | atom
    {N::func_call,
     4,
     {t(T::NAME), t(T::LPAR), n(N::arguments), t(T::RPAR)},
     S::node,
     Kind::function},
    {N::func_call, 1, {n(N::atom)}, S::inline_, Kind::unknown},
    // ?atom: NAME -> cpp_var | quoted names -> str_var | "True" | "False" | "None"
    //      | ESCAPED_STRING_DOUBLE -> string | NUMBER -> number | group | list
    {N::atom, 1, {t(T::NAME)}, S::node, Kind::cpp_var},
    {N::atom, 1, {t(T::ESCAPED_STRING_SINGLE)}, S::node, Kind::str_var},
    {N::atom, 1, {t(T::ESCAPED_STRING_BACKTICKS)}, S::node, Kind::str_var},
    {N::atom, 1, {t(T::TRUE)}, S::node, Kind::true_},
    {N::atom, 1, {t(T::FALSE)}, S::node, Kind::false_},
    {N::atom, 1, {t(T::NONE)}, S::node, Kind::null},
    {N::atom, 1, {t(T::ESCAPED_STRING_DOUBLE)}, S::node, Kind::string},
    {N::atom, 1, {t(T::NUMBER)}, S::node, Kind::number},
    {N::atom, 1, {n(N::group)}, S::inline_, Kind::unknown},
    {N::atom, 1, {n(N::list)}, S::inline_, Kind::unknown},
    // ?group: "(" expression ")"
    {N::group, 3, {t(T::LPAR), n(N::expression), t(T::RPAR)}, S::inline_, Kind::unknown},
    // ?list: "[" arguments "]" -> array
    {N::list, 3, {t(T::LSQB), n(N::arguments), t(T::RSQB)}, S::node, Kind::array},
    // ?arguments: [argument_items?]
    {N::arguments, 1, {n(N::argument_items)}, S::inline_, Kind::arguments},
    {N::arguments, 0, {}, S::inline_, Kind::arguments},
    // ?argument_items: expression ("," expression)* -> arguments_list
    {N::argument_items,
     2,
     {n(N::expression), n(N::argument_items_star)},
     S::node,
     Kind::arguments_list},
    {N::argument_items, 1, {n(N::expression)}, S::node, Kind::arguments_list},
    // The repetitions, as lark writes them out.
    {N::disjunction_plus, 2, {t(T::OR), n(N::disjunction)}, S::splice, Kind::unknown},
    {N::disjunction_plus,
     3,
     {n(N::disjunction_plus), t(T::OR), n(N::disjunction)},
     S::splice,
     Kind::unknown},
    {N::conjunction_plus, 2, {t(T::AND), n(N::conjunction)}, S::splice, Kind::unknown},
    {N::conjunction_plus,
     3,
     {n(N::conjunction_plus), t(T::AND), n(N::conjunction)},
     S::splice,
     Kind::unknown},
    {N::argument_items_star, 2, {t(T::COMMA), n(N::expression)}, S::splice, Kind::unknown},
    {N::argument_items_star,
     3,
     {n(N::argument_items_star), t(T::COMMA), n(N::expression)},
     S::splice,
     Kind::unknown},
    // The parser's own start rule; never reduced: reaching its end state accepts the text.
    {N::root, 1, {n(N::start)}, S::inline_, Kind::unknown},
};

// Counts the root production too, so the loops over production numbers cover the whole list.
constexpr int kProductionCount = static_cast<int>(std::size(kProductions));
// Root is found by position, so it must stay the last entry; a production added after it would be
// taken for the start rule.
constexpr int kRootProduction = kProductionCount - 1;

// An LR(0) item: production p with the dot before rhs[dot].
struct Item {
  // Index into kProductions, which is also the number a reduce action carries.
  int p;
  // Runs from 0 to the production's length; at the full length the item is complete and calls for
  // a reduction instead of a transition.
  int dot;
  // Orders by production, then dot. Sorting kernels and looking them up in the map both depend on
  // it, so it must stay consistent with equality.
  bool operator<(const Item& o) const { return p != o.p ? p < o.p : dot < o.dot; }
  bool operator==(const Item& o) const = default;
};

// One state of the LR(0) automaton. Its kernel identifies it: two paths that lead to the same set
// of kernel items share one state.
struct State {
  std::vector<Item> kernel;                                  // sorted
  std::vector<Item> items;                                   // kernel, then the closure items
  // Indexed by Symbol: terminals first, then nonterminals from kTerminalCount on.
  std::array<int, kTerminalCount + kNonterminalCount> next;  // transitions, -1 if none
};

// Holds the working data of one table construction. The lookahead sets refer to items by their
// position in a state, so item lists must not be reordered once the states are built.
class Builder {
 public:
  // The order is fixed: lookaheads need the FIRST sets and the finished states, and the tables
  // need both the transitions and the lookaheads.
  Tables build() {
    compute_first_sets();
    build_states();
    compute_lookaheads();
    return make_tables();
  }

 private:
  static const Production& prod(int p) { return kProductions[p]; }

  // FIRST sets and nullability of the nonterminals.
  void compute_first_sets() {
    // Repeats until a full pass adds nothing. One pass is not enough, because a rule listed before
    // the one it begins with sees that rule's terminals only in the next pass: start comes before
    // expression, so its set is still empty after the first.
    bool changed = true;
    while (changed) {
      changed = false;
      for (const Production& pr : kProductions) {
        auto lhs = static_cast<size_t>(pr.lhs);
        TerminalSet before = first_[lhs];
        // Stays true for a production of length 0, as the loop below then does nothing; this is
        // how the empty `arguments` alternative makes its nonterminal nullable.
        bool nullable = true;
        for (int i = 0; i < pr.length && nullable; ++i) {
          Symbol s = pr.rhs[i];
          if (is_terminal(s)) {
            first_[lhs].add(static_cast<Terminal>(s));
            nullable = false;
          } else {
            // first_ and nullable_ are indexed from 0 by nonterminal, hence the subtraction from
            // the symbol number.
            first_[lhs] = first_[lhs] | first_[s - kTerminalCount];
            nullable = nullable_[s - kTerminalCount];
          }
        }
        if (nullable && !nullable_[lhs]) {
          nullable_[lhs] = true;
          changed = true;
        }
        if (!(first_[lhs] == before)) changed = true;
      }
    }
  }

  // FIRST of rhs[from..] of production p; `nullable` tells whether all of it can be empty.
  TerminalSet first_of_rest(int p, int from, bool& nullable) const {
    TerminalSet out;
    // An empty remainder, with `from` at the production's end, leaves this true, and the caller
    // then passes on the item's own lookaheads.
    nullable = true;
    for (int i = from; i < prod(p).length && nullable; ++i) {
      Symbol s = prod(p).rhs[i];
      if (is_terminal(s)) {
        out.add(static_cast<Terminal>(s));
        nullable = false;
      } else {
        out = out | first_[s - kTerminalCount];
        nullable = nullable_[s - kTerminalCount];
      }
    }
    return out;
  }

  // Adds, for each nonterminal that follows a dot, its productions with the dot at the front,
  // until no new nonterminal turns up. The kernel items keep the first positions, which the
  // lookahead seeding relies on.
  std::vector<Item> closure(const std::vector<Item>& kernel) const {
    std::vector<Item> items = kernel;
    // Each nonterminal is expanded once. Without this mark a left-recursive rule such as sum: sum
    // "+" term would add itself forever.
    std::array<bool, kNonterminalCount> expanded{};
    for (size_t i = 0; i < items.size(); ++i) {
      // A copy, not a reference: push_back below may move the vector's storage.
      const Item it = items[i];
      if (it.dot >= prod(it.p).length) continue;
      Symbol s = prod(it.p).rhs[it.dot];
      if (is_terminal(s) || expanded[s - kTerminalCount]) continue;
      expanded[s - kTerminalCount] = true;
      for (int q = 0; q < kProductionCount; ++q) {
        if (sym(prod(q).lhs) == s) items.push_back({q, 0});
      }
    }
    return items;
  }

  // Returns the number of the state with this kernel, creating it if it is new. Numbers are handed
  // out in order of creation and equal the index in states_.
  int state_for(std::vector<Item> kernel) {
    // Sorting makes equal sets of items compare equal, so the lookup does not depend on the order
    // in which they were collected.
    std::sort(kernel.begin(), kernel.end());
    auto found = index_.find(kernel);
    if (found != index_.end()) return found->second;
    State st;
    st.items = closure(kernel);
    st.kernel = std::move(kernel);
    st.next.fill(-1);
    int id = static_cast<int>(states_.size());
    // The kernel has to be copied into the index before the state is moved into the list on the
    // next line.
    index_.emplace(st.kernel, id);
    states_.push_back(std::move(st));
    return id;
  }

  void build_states() {
    start_ = state_for({{kRootProduction, 0}});
    // states_ grows while this loop runs, so newly found states are visited in turn; it ends when
    // no transition leads to a new kernel.
    for (size_t s = 0; s < states_.size(); ++s) {
      // Group the items by the symbol after the dot, in symbol order.
      for (int x = 0; x < kTerminalCount + kNonterminalCount; ++x) {
        std::vector<Item> kernel;
        for (const Item& it : states_[s].items) {
          if (it.dot < prod(it.p).length && prod(it.p).rhs[it.dot] == x) {
            kernel.push_back({it.p, it.dot + 1});
          }
        }
        if (kernel.empty()) continue;
        // This call may reallocate states_, so no reference to a state is held across it; the
        // transition is stored through a fresh lookup.
        int target = state_for(std::move(kernel));
        states_[s].next[static_cast<size_t>(x)] = target;
      }
    }
  }

  // Finds an item's position, which is also its position in la_. A transition target holds the
  // advanced item in its kernel, so the throw marks an inconsistency between states and
  // transitions.
  int item_index(const State& st, Item it) const {
    for (size_t i = 0; i < st.items.size(); ++i) {
      if (st.items[i] == it) return static_cast<int>(i);
    }
    throw std::logic_error("grammar tables: item not in its state");
  }

  // LALR(1) lookaheads: propagate to a fixed point over the LR(0) states, within each state
  // (closure items take FIRST of what follows, and the item's own lookaheads when that can
  // be empty) and along the transitions (the advanced item inherits the lookaheads).
  void compute_lookaheads() {
    la_.resize(states_.size());
    for (size_t s = 0; s < states_.size(); ++s) la_[s].assign(states_[s].items.size(), {});
    // Position 0 of the start state is the root item with the dot in front of `start`; what may
    // follow a whole text is its end.
    la_[static_cast<size_t>(start_)][0].add(Terminal::END);
    bool changed = true;
    while (changed) {
      changed = false;
      for (size_t s = 0; s < states_.size(); ++s) {
        const State& st = states_[s];
        for (size_t i = 0; i < st.items.size(); ++i) {
          const Item it = st.items[i];
          if (it.dot >= prod(it.p).length) continue;
          // Taken by value, because a left-recursive item feeds its own entry below. Growth made
          // there sets `changed` and is carried along in the next pass.
          const TerminalSet here = la_[s][i];
          Symbol x = prod(it.p).rhs[it.dot];
          if (!is_terminal(x)) {
            bool nullable = false;
            // With the dot before `arguments` in NAME "(" arguments ")", the rest starts with
            // RPAR. The closure items for `arguments` therefore get RPAR as lookahead, and the
            // empty alternative can be reduced when ")" comes next.
            TerminalSet f = first_of_rest(it.p, it.dot + 1, nullable);
            if (nullable) f = f | here;
            for (size_t j = 0; j < st.items.size(); ++j) {
              if (st.items[j].dot == 0 && sym(prod(st.items[j].p).lhs) == x) {
                TerminalSet merged = la_[s][j] | f;
                // Sets only gain terminals, and there are finitely many of them, so the passes
                // come to an end.
                if (!(merged == la_[s][j])) {
                  la_[s][j] = merged;
                  changed = true;
                }
              }
            }
          }
          auto target = static_cast<size_t>(st.next[x]);
          int j = item_index(states_[target], {it.p, it.dot + 1});
          TerminalSet merged = la_[target][static_cast<size_t>(j)] | here;
          if (!(merged == la_[target][static_cast<size_t>(j)])) {
            la_[target][static_cast<size_t>(j)] = merged;
            changed = true;
          }
        }
      }
    }
  }

  Tables make_tables() const {
    Tables tb;
    tb.state_count = static_cast<int>(states_.size());
    tb.start_state = start_;
    // The root item is the one item with `start` after its dot, so this state means that a
    // complete expression has been read.
    tb.end_state = states_[static_cast<size_t>(start_)].next[sym(Nonterminal::start)];
    tb.action.assign(states_.size() * kTerminalCount, 0);
    tb.go.assign(states_.size() * kNonterminalCount, -1);
    tb.accepted.assign(states_.size(), {});
    for (size_t s = 0; s < states_.size(); ++s) {
      const State& st = states_[s];
      std::int16_t* action = &tb.action[s * kTerminalCount];
      for (int x = 0; x < kTerminalCount; ++x) {
        if (st.next[static_cast<size_t>(x)] >= 0) {
          // Stored plus one, so that a shift to state 0 would differ from the 0 of an error.
          action[x] = static_cast<std::int16_t>(st.next[static_cast<size_t>(x)] + 1);
        }
      }
      for (int x = 0; x < kNonterminalCount; ++x) {
        tb.go[s * kNonterminalCount + static_cast<size_t>(x)] =
            static_cast<std::int16_t>(st.next[static_cast<size_t>(kTerminalCount + x)]);
      }
      for (size_t i = 0; i < st.items.size(); ++i) {
        const Item it = st.items[i];
        // Unfinished items have already given their shifts above. Leaving out the root item means
        // the end state has no action on END, so acceptance shows as reaching end_state.
        if (it.dot < prod(it.p).length || it.p == kRootProduction) continue;
        la_[s][i].for_each([&](Terminal la) {
          std::int16_t& a = action[static_cast<int>(la)];
          // Needs the shifts to be entered before this loop. The choice also fixes grouping where
          // the grammar is ambiguous: in "a < b < c" the second "<" is shifted before the first
          // comparison is reduced, giving a < (b < c), and "a if b else c if d else e" nests its
          // second conditional in the else branch.
          if (a > 0) return;  // shift/reduce: shift wins
          // Two complete productions competing for one terminal have no preference rule, so such a
          // grammar change fails while the tables are built instead of picking one silently.
          if (a < 0 && a != -it.p - 1) {
            throw std::logic_error("grammar tables: reduce/reduce conflict");
          }
          // Minus one keeps production 0 apart from the error value: production 0 is stored as -1,
          // production 3 as -4.
          a = static_cast<std::int16_t>(-it.p - 1);
        });
      }
      // Runs after the reductions are entered, so terminals that only trigger a reduction count as
      // accepted as well.
      for (int x = 0; x < kTerminalCount; ++x) {
        if (action[x] != 0) tb.accepted[s].add(static_cast<Terminal>(x));
      }
    }
    return tb;
  }

  std::array<TerminalSet, kNonterminalCount> first_{};
  std::array<bool, kNonterminalCount> nullable_{};
  std::vector<State> states_;
  // From sorted kernel to state number; keeps build_states from creating a state twice.
  std::map<std::vector<Item>, int> index_;
  // la_[s][i] holds the lookaheads of states_[s].items[i]; both have the same shape.
  std::vector<std::vector<TerminalSet>> la_;
  int start_ = 0;
};

}  // namespace

// The span views a constant array and stays valid for the whole run. A negative action a refers to
// the entry at -a - 1.
std::span<const Production> productions() noexcept { return kProductions; }

// If the construction throws, the static stays uninitialized and the next call builds again.
const Tables& tables() {
  static const Tables built = Builder().build();
  return built;
}

}  // namespace qx::syntax
