// interpreter/: the module quorvex.sdk.engines.expression.interpreter and the grammar module.
// The module is the Python face of parsing and evaluation: parse_expression, tokenize_expression,
// evaluate_expression, the classes ExpressionParser, ExpressionVisitor and Eval, and the
// operator functions. It fills the evaluation's state (evaluate/state.h) when it loads and hands
// its work to evaluate/; evaluate/ never names this folder's code. The facade (engine/) reaches
// the module through interpreter_module() and the state.
//
//   PyObject* module = ...;                          // the interpreter module
//   InterpreterState* st = interpreter_state(module);  // null during teardown
//   Ref entry = parse_cached(*st, text);             // see evaluate/syntax_entry.h
//   Ref value = evaluate_entry(*st, entry.get(), variables);
//
// The module is made of three families, one file each: interpreter.cpp (the module and its
// functions), interpreter_parser.cpp (the classes ExpressionParser and ExpressionVisitor) and
// interpreter_eval.cpp (the class Eval); grammar.cpp is the module holding the grammar text.
#pragma once

#include "common/ref.h"
#include "expression/evaluate/state.h"

namespace qx::expression {

// The interpreter module (a new reference), imported if it is not yet; null with an
// exception set on failure.
Ref interpreter_module();

// get_functions() as the module names it now: the registry's table, or what a rebinding gives.
// After check_originals().
Ref functions_now(InterpreterState& st);

// Evaluates the tree of `entry` (an entry from parse_cached) under `variables`, as
// evaluate_expression does after taking the tree from the cache. After check_originals(); new
// reference or null.
Ref evaluate_entry(InterpreterState& st, PyObject* entry, PyObject* variables);

// The families of the module (interpreter_parser.cpp, interpreter_eval.cpp): each binds its
// classes on the module; false with an exception set.
bool add_parser(PyObject* module, InterpreterState& st);
bool add_expression_visitor(PyObject* module, InterpreterState& st);
bool add_eval(PyObject* module, InterpreterState& st);

}  // namespace qx::expression
