// The state of the module quorvex.sdk.engines.expression.interpreter, for the C++ code that
// works with it: the parser half (parse cache, lark objects, syntax entries) and, added with
// the evaluator, its half.
//
//   PyObject* module = ...;                      // the interpreter module
//   InterpreterState& st = interpreter_state(module);
//   Ref entry = parse_cached(st, text);          // see syntax_entry.h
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

  int traverse(visitproc visit, void* arg) const;
  void clear() noexcept;
};

// The state of the interpreter module `module`.
InterpreterState& interpreter_state(PyObject* module) noexcept;

// The interpreter module (a new reference), imported if it is not yet; null with an
// exception set on failure.
Ref interpreter_module() noexcept;

}  // namespace qx::expression
