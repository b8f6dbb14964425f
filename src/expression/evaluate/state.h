// The evaluation's state: what parsing, the parse cache and evaluation read, kept in the state
// of the module quorvex.sdk.engines.expression.interpreter (lark's objects, the names of node
// kinds and terminals, the parse cache, numpy's routines, the class Eval) and what tells the
// module's own objects from what a caller binds in their place.
//
// The module itself (interpreter/) fills this state when it loads; the code of evaluate/ reads
// it and never names the module's code, so the names run one way: interpreter/ uses evaluate/.
//
//   InterpreterState* st = interpreter_state(module);  // null during teardown
//   if (!check_originals(*st)) return nullptr;         // then st->originals.own(Own::eval)
#pragma once

#include <array>
#include <cstddef>

#include "common/module_state.h"
#include "common/originals.h"
#include "common/ref.h"
#include "expression/evaluate/operators.h"
#include "expression/evaluate/syntax_entry.h"
#include "syntax/symbols.h"

namespace qx::expression {

// lark's classes, and the one parser of the process.
struct LarkObjects {
  Ref tree_type;              // lark.Tree
  Ref token_type;             // lark.Token
  Ref unexpected_token;       // lark.exceptions.UnexpectedToken
  Ref unexpected_characters;  // lark.exceptions.UnexpectedCharacters
  Ref lark_type;              // lark.Lark
  Ref grammar;                // EXPRESSION_GRAMMAR, which lark builds the parser from
  Ref parser;                 // the module's `parser`; its lark half is built on first need
  bool parser_built = false;
  Ref terminals_by_name;  // {terminal name: TerminalDef} of the parser, read on first need

  template <class F>
  void refs(F&& f) {
    for (Ref* r : {&tree_type, &token_type, &unexpected_token, &unexpected_characters, &lark_type,
                   &grammar, &parser, &terminals_by_name}) {
      f(*r);
    }
  }
};

// Node kinds and terminals as Python objects.
struct SyntaxNames {
  // The `data` of each kind's view nodes: the kind name, or for `arguments` (a rule's own
  // node, not an alias) lark's Token('RULE', 'arguments'). Indexed by syntax::Kind.
  std::array<Ref, syntax::kKindCount> kind_data;
  Ref kind_by_name;  // dict {kind name: index}, for converting hand-made trees
  // Terminal names as str ("NAME", "__ANON_0", "$END"), indexed by syntax::Terminal.
  std::array<Ref, syntax::kTerminalCount> terminal_names;
  Ref terminal_by_name;  // dict {terminal name: index}

  template <class F>
  void refs(F&& f) {
    for (Ref& r : kind_data) f(r);
    for (Ref& r : terminal_names) f(r);
    f(kind_by_name);
    f(terminal_by_name);
  }
};

// The module's own objects that its native steps stand for, by module name.
enum class Own : std::size_t {
  parse_expression,
  tokenize_expression,
  evaluate_expression,
  expression_visitor,  // ExpressionVisitor
  eval,                // Eval
  get_functions,
  within_in,
  within_not_in,
  logical_or,
  logical_and,
  atom_not,
  count
};
inline constexpr std::size_t kOwnCount = static_cast<std::size_t>(Own::count);
// The module names of the objects in Own, in its order.
inline constexpr const char* kOwnNames[kOwnCount] = {
    "parse_expression",
    "tokenize_expression",
    "evaluate_expression",
    "ExpressionVisitor",
    "Eval",
    "get_functions",
    "within_in",
    "within_not_in",
    "logical_or",
    "logical_and",
    "atom_not",
};

// The module's operator function that applies `op` (in, not in, or, and, not), which a caller
// may rebind; Own::count for an operator that no function of the module's applies.
constexpr Own operator_own(syntax::Kind op) {
  using syntax::Kind;
  switch (op) {
    case Kind::within_in: return Own::within_in;
    case Kind::within_not_in: return Own::within_not_in;
    case Kind::logical_or: return Own::logical_or;
    case Kind::logical_and: return Own::logical_and;
    case Kind::atom_not: return Own::atom_not;
    default: return Own::count;
  }
}

// The class Eval and what evaluating through it needs.
struct EvalClass {
  Ref type;               // Eval
  Ref namespace_as_made;  // a copy of Eval's namespace as the module made it
  Ref interpreter_visit;  // lark's Interpreter.visit and Interpreter.__default__
  Ref interpreter_default;
  Ref override_names;  // frozenset: names whose redefinition in a subclass of Eval
                       // makes it evaluate through method calls
  Ref registry;        // the registry module, whose get_functions the module imported

  template <class F>
  void refs(F&& f) {
    for (Ref* r : {&type, &namespace_as_made, &interpreter_visit, &interpreter_default,
                   &override_names, &registry}) {
      f(*r);
    }
  }
};

// Which of the module's own objects its names still give, decided again whenever the
// module's namespace or Eval's changes (common/originals.h).
struct Originals {
  std::array<bool, kOwnCount> bound{};  // the module name still gives our object
  bool eval_unchanged = false;          // Eval's namespace still holds what the module put there

  bool own(Own o) const noexcept { return bound[static_cast<std::size_t>(o)]; }
};

struct InterpreterState {
  LarkObjects lark;
  SyntaxNames names;
  Ref entry_type;    // the type of syntax entries
  ParseCache cache;  // parse_expression's cache
  ops::NumpyRoutines numpy;
  EvalClass eval;
  Ref globals;                     // the module's namespace
  std::array<Ref, kOwnCount> own;  // the module's own objects, by Own
  NamespaceWatch watch;            // the module's namespace and Eval's
  CachedDecision decision;
  Originals originals;

  template <class F>
  void refs(F&& f) {
    lark.refs(f);
    names.refs(f);
    f(entry_type);
    cache.refs(f);
    numpy.refs(f);
    eval.refs(f);
    f(globals);
    for (Ref& r : own) f(r);
    watch.refs(f);
  }
};

// The state of the interpreter module `module`; null with an exception set when it is not
// available (the module is being torn down).
inline InterpreterState* interpreter_state(PyObject* module) {
  return state_of<InterpreterState>(module);
}

// Brings `st.originals` up to date (a comparison when nothing changed); false with an
// exception set.
bool check_originals(InterpreterState& st);

// What the module's name for `own` gives now, as the module's code reads it (its namespace,
// then builtins, else NameError; common/module.h's lookup).
Ref own_now(InterpreterState& st, Own own);

// The parser's lark half, built on first need (see state.cpp); false with an
// exception set when lark fails to build it.
bool ensure_parser_built(InterpreterState& st);
// {terminal name: TerminalDef} of the parser, as lark's exceptions take it (borrowed).
PyObject* terminals_by_name(InterpreterState& st);

}  // namespace qx::expression
