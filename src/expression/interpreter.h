// The state of the module quorvex.sdk.engines.expression.interpreter, for the C++ code that
// works with it: the parser half (parse cache, lark objects, syntax entries) and the
// evaluator half (numpy's routines, the class Eval and the module's own operator functions).
//
//   PyObject* module = ...;                      // the interpreter module
//   InterpreterState& st = interpreter_state(module);
//   Ref entry = parse_cached(st, text);          // see syntax_entry.h
//   Ref value = evaluate_entry(st, entry.get(), variables);
//
// Code outside the module gets the module with interpreter_module().
#pragma once

#include <array>

#include "common/ref.h"
#include "expression/syntax_entry.h"
#include "syntax/symbols.h"

namespace qx::expression {

struct InterpreterState {
  // lark's classes and the parser built from EXPRESSION_GRAMMAR.
  Ref tree_type;               // lark.Tree
  Ref token_type;              // lark.Token
  Ref unexpected_token;        // lark.exceptions.UnexpectedToken
  Ref unexpected_characters;   // lark.exceptions.UnexpectedCharacters
  Ref lark_parse;              // lark.Lark.parse, for parser.parse calls we leave to lark
  Ref parser;                  // the module's `parser`
  Ref terminals_by_name;       // {terminal name: TerminalDef} of the parser
  Ref expression_visitor;      // ExpressionVisitor

  // The `data` of each kind's view nodes: the kind name, or for `arguments` (a rule's own
  // node, not an alias) lark's Token('RULE', 'arguments'). Indexed by syntax::Kind.
  std::array<Ref, syntax::kKindCount> kind_data;
  Ref kind_by_name;            // dict {kind name: index}, for converting hand-made trees
  // Terminal names as str ("NAME", "__ANON_0", "$END"), indexed by syntax::Terminal.
  std::array<Ref, syntax::kTerminalCount> terminal_names;
  Ref terminal_by_name;        // dict {terminal name: index}

  Ref entry_type;              // the type of syntax entries
  ParseCache cache;            // parse_expression's cache

  // Interned attribute names.
  Ref str_data, str_children, str_type, str_value, str_nodes, str_accepts, str_interactive;
  Ref str_start_pos, str_line, str_column, str_end_line, str_end_column, str_end_pos;

  // The evaluator's half.
  Ref globals;                 // the module's dict: operator functions are read from it per call
  Ref eval_type;               // Eval
  Ref interpreter_visit;       // lark's Interpreter.visit and Interpreter.__default__
  Ref interpreter_default;
  Ref override_names;          // frozenset: names whose redefinition in a subclass of Eval
                               // makes it evaluate through method calls
  Ref registry;                // the registry module, and its get_functions as imported
  Ref get_functions;
  // The module's own operator functions, to tell them from a rebinding.
  Ref own_within_in, own_within_not_in, own_logical_or, own_logical_and, own_atom_not;
  Ref own_parse_expression, own_evaluate_expression;
  // numpy: the ufuncs of the operators, np.array, and the error state (see operators.h).
  Ref true_divide, floor_divide, remainder, logical_and, logical_or, logical_not, isfinite;
  Ref np_array;
  Ref extobj_var;              // numpy's context variable of the error state, or null
  Ref make_extobj;             // numpy's maker of an error state from keyword settings
  Ref errstate;                // np.errstate, when numpy has no context variable
  Ref division_settings;       // {"divide": "ignore", "invalid": "ignore"}
  Ref extobj_base, extobj_derived;  // the last state seen and the guard's state made from it

  int traverse(visitproc visit, void* arg) const;
  void clear() noexcept;
};

// The state of the interpreter module `module`.
InterpreterState& interpreter_state(PyObject* module) noexcept;

// The interpreter module (a new reference), imported if it is not yet; null with an
// exception set on failure.
Ref interpreter_module() noexcept;

// Evaluates the tree of `entry` (an entry from parse_cached) under `variables`, as
// evaluate_expression does after taking the tree from the cache. New reference or null.
Ref evaluate_entry(InterpreterState& state, PyObject* entry, PyObject* variables) noexcept;

}  // namespace qx::expression
