// quorvex.sdk.engines.expression.interpreter: the parser, the parse cache, the node listing and
// the evaluator.
//
// The module's names, in the order it defines them: Callable, lru_cache, Any, np, Lark, Tree,
// Interpreter, Visitor_Recursive, get_functions, EXPRESSION_GRAMMAR, DEFAULT_DATA_TYPES,
// REMOVE_QUOTE_TYPES, parser, ExpressionVisitor, within_in, within_not_in, logical_or,
// logical_and, atom_not, Eval, parse_expression, evaluate_expression, tokenize_expression.
//
// parse_expression and tokenize_expression share the parse cache of syntax entries
// (syntax_entry.h), which build their lark view on first need. Each module function runs its
// native steps while the names those steps stand for (parse_expression, ExpressionVisitor,
// Eval, get_functions, the operator functions) are still the module's own, and does what the
// names give now otherwise; which are still its own is decided once per change of the
// module's namespace or Eval's (common/originals.h).
#include "expression/interpreter/interpreter.h"

#include <string>

#include "common/calls.h"
#include "common/errors.h"
#include "common/function.h"
#include "common/module.h"
#include "common/module_frame.h"
#include "common/module_state.h"
#include "common/names.h"
#include "expression/evaluate/evaluator.h"
#include "expression/evaluate/evaluator_program.h"
#include "expression/evaluate/native_steps.h"
#include "expression/evaluate/operators.h"
#include "expression/functions/base.h"
#include "expression/modules.h"

namespace qx::expression {

namespace {

constexpr char kModuleName[] = "quorvex.sdk.engines.expression.interpreter";

// ---------------------------------------------------------------------------------------------
// Names of node kinds and terminals

// Enters name -> index in `dict`; returns the name as an interned str (a fixed name of the
// grammar, never a caller's text).
Ref index_name(PyObject* dict, std::string_view name, int index) {
  Ref key = Ref::steal(PyUnicode_InternFromString(std::string(name).c_str()));
  if (!key) return Ref();
  Ref value = Ref::steal(PyLong_FromLong(index));
  if (!value) return Ref();
  if (PyDict_SetItem(dict, key.get(), value.get()) < 0) return Ref();
  return key;
}

bool init_names(InterpreterState& st) {
  SyntaxNames& names = st.names;
  names.kind_by_name = Ref::steal(PyDict_New());
  if (!names.kind_by_name) return false;
  for (int k = 0; k < syntax::kKindCount; ++k) {
    const auto kind = static_cast<syntax::Kind>(k);
    Ref key = index_name(names.kind_by_name.get(), syntax::kind_name(kind), k);
    if (!key) return false;
    if (kind == syntax::Kind::arguments) {
      // A node of a rule's own name: lark gives it Token('RULE', name) as its data.
      PyObject* rule = interned<"RULE">();
      if (rule == nullptr) return false;
      PyObject* args[] = {rule, key.get()};
      key = Ref::steal(PyObject_Vectorcall(st.lark.token_type.get(), args, 2, nullptr));
      if (!key) return false;
    }
    names.kind_data[static_cast<size_t>(k)] = std::move(key);
  }
  names.terminal_by_name = Ref::steal(PyDict_New());
  if (!names.terminal_by_name) return false;
  for (int t = 0; t < syntax::kTerminalCount; ++t) {
    Ref& name = names.terminal_names[static_cast<size_t>(t)];
    name = index_name(names.terminal_by_name.get(),
                      syntax::terminal_name(static_cast<syntax::Terminal>(t)), t);
    if (!name) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Parsing entry points

// The module's own parse_expression: the cached tree of a text; for anything else, hashed as
// the cache's key would be, then left to lark, which raises its own error for it.
Ref own_parse(InterpreterState& st, PyObject* expr) {
  if (PyUnicode_Check(expr)) {
    Ref entry = parse_cached(st, expr);
    if (!entry) return Ref();
    return Ref::borrow(entry_of(entry.get()).node(0));
  }
  if (PyObject_Hash(expr) == -1) return Ref();
  if (!ensure_parser_built(st)) return Ref();
  Ref parse = attr<"parse">(st.lark.lark_type.get());
  if (!parse) return Ref();
  PyObject* args[] = {st.lark.parser.get(), expr};
  return Ref::steal(PyObject_Vectorcall(parse.get(), args, 2, nullptr));
}

// parse_expression(expr) as the module names it now.
Ref parse_now(InterpreterState& st, PyObject* expr) {
  if (st.originals.own(Own::parse_expression)) return own_parse(st, expr);
  Ref parse = own_now(st, Own::parse_expression);
  if (!parse) return Ref();
  return Ref::steal(PyObject_CallOneArg(parse.get(), expr));
}

// parse_expression(expr_str): the cached tree of the text.
PyObject* parse_expression(PyObject* module, PyObject* const* args, Py_ssize_t) {
  InterpreterState* st = interpreter_state(module);
  if (st == nullptr) return nullptr;
  return own_parse(*st, args[0]).release();
}

// tokenize_expression(expr_str): the nodes of parse_expression(expr_str) in pre-order, as a
// new ExpressionVisitor lists them. With both names the module's own, the list of the cached
// entry's view.
PyObject* tokenize_expression(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* {
    InterpreterState* st = interpreter_state(module);
    if (st == nullptr || !check_originals(*st)) return nullptr;
    if (st->originals.own(Own::parse_expression) && st->originals.own(Own::expression_visitor) &&
        PyUnicode_Check(args[0])) {
      Ref entry = parse_cached(*st, args[0]);
      if (!entry) return nullptr;
      count_native(NativeStep::tokenize);
      return entry_of(entry.get()).node_list().release();
    }
    Ref tree = parse_now(*st, args[0]);
    if (!tree) return nullptr;
    Ref visitor_type = own_now(*st, Own::expression_visitor);
    if (!visitor_type) return nullptr;
    Ref visitor = Ref::steal(PyObject_CallNoArgs(visitor_type.get()));
    if (!visitor) return nullptr;
    if (!call_method<"visit_topdown">(visitor.get(), tree.get())) return nullptr;
    return attr<"nodes">(visitor.get()).release();
  });
}

// evaluate_expression(expr_str, variables): parse_expression(expr_str), then
// Eval(variables).visit(tree); the cached entry evaluated natively while those names are the
// module's own.
PyObject* evaluate_expression(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* {
    InterpreterState* st = interpreter_state(module);
    if (st == nullptr || !check_originals(*st)) return nullptr;
    if (st->originals.own(Own::parse_expression) && PyUnicode_Check(args[0])) {
      Ref entry = parse_cached(*st, args[0]);
      if (!entry) return nullptr;
      return evaluate_entry(*st, entry.get(), args[1]).release();
    }
    Ref tree = parse_now(*st, args[0]);
    if (!tree) return nullptr;
    Ref eval = own_now(*st, Own::eval);
    if (!eval) return nullptr;
    Ref instance = Ref::steal(PyObject_CallOneArg(eval.get(), args[1]));
    if (!instance) return nullptr;
    return call_method<"visit">(instance.get(), tree.get()).release();
  });
}

constexpr FunctionDef kParseExpression = {.name = "parse_expression",
                                          .params = "expr_str",
                                          .annotations = "expr_str: str, return: Tree",
                                          .kernel = parse_expression};
constexpr FunctionDef kEvaluateExpression = {
    .name = "evaluate_expression",
    .params = "expr_str, variables",
    .annotations = "expr_str: str, variables: dict, return: Any",
    .kernel = evaluate_expression,
    .doc = "Evaluates the expression text under `variables` (its tree from the parse cache)."};
constexpr FunctionDef kTokenizeExpression = {.name = "tokenize_expression",
                                             .params = "expr_str",
                                             .annotations = "expr_str: str, return: list",
                                             .kernel = tokenize_expression};

// ---------------------------------------------------------------------------------------------
// The operator functions

PyObject* within_in(PyObject*, PyObject* const* args, Py_ssize_t) {
  return ops::within(args[0], args[1], false).release();
}

PyObject* within_not_in(PyObject*, PyObject* const* args, Py_ssize_t) {
  return ops::within(args[0], args[1], true).release();
}

PyObject* logical_or(PyObject* module, PyObject* const* args, Py_ssize_t) {
  InterpreterState* st = interpreter_state(module);
  return st ? ops::logical_or(st->numpy, args[0], args[1]).release() : nullptr;
}

PyObject* logical_and(PyObject* module, PyObject* const* args, Py_ssize_t) {
  InterpreterState* st = interpreter_state(module);
  return st ? ops::logical_and(st->numpy, args[0], args[1]).release() : nullptr;
}

PyObject* atom_not(PyObject* module, PyObject* const* args, Py_ssize_t) {
  InterpreterState* st = interpreter_state(module);
  return st ? ops::logical_not(st->numpy, args[0]).release() : nullptr;
}

constexpr char kBinaryAnnotations[] = "left: Any, right: Any, return: Any";

constexpr FunctionDef kOperatorFunctions[] = {
    {.name = "within_in",
     .params = "left, right",
     .annotations = kBinaryAnnotations,
     .kernel = within_in,
     .doc = "Whether `left` is in `right`: for an array on the left, an array of the answers for\n"
            "its elements; an array on the right is taken as the set of its elements."},
    {.name = "within_not_in",
     .params = "left, right",
     .annotations = kBinaryAnnotations,
     .kernel = within_not_in,
     .doc = "The negation of within_in(left, right), element by element for an array on the "
            "left."},
    {.name = "logical_or",
     .params = "left, right",
     .annotations = kBinaryAnnotations,
     .kernel = logical_or,
     .doc = "numpy's logical_or when an operand is an array, else `left or right`."},
    {.name = "logical_and",
     .params = "left, right",
     .annotations = kBinaryAnnotations,
     .kernel = logical_and,
     .doc = "numpy's logical_and when an operand is an array, else `left and right`."},
    {.name = "atom_not",
     .params = "value",
     .annotations = "value: Any, return: Any",
     .kernel = atom_not,
     .doc = "numpy's logical_not for an array, else `not value`."},
};

constexpr FunctionDef kEntryFunctions[] = {kParseExpression, kEvaluateExpression,
                                           kTokenizeExpression};

// ---------------------------------------------------------------------------------------------
// Module contents, in order

// The imports, in the module's order.
constexpr char kHeader[] =
    "from collections.abc import Callable\n"
    "from functools import lru_cache\n"
    "from typing import Any\n"
    "import numpy as np\n"
    "from lark import Lark, Tree\n"
    "from lark.visitors import Interpreter, Visitor_Recursive\n"
    "from quorvex.sdk.engines.expression.functions.base import get_functions\n"
    "from quorvex.sdk.engines.expression.grammar import EXPRESSION_GRAMMAR";

bool add_imports(PyObject* module, InterpreterState& st) {
  if (!run_header(module, kHeader)) return false;
  LarkObjects& lark = st.lark;
  struct {
    Ref* field;
    const char* module;
    const char* name;
  } objects[] = {
      {&lark.tree_type, "lark", "Tree"},
      {&lark.token_type, "lark", "Token"},
      {&lark.lark_type, "lark", "Lark"},
      {&lark.unexpected_token, "lark.exceptions", "UnexpectedToken"},
      {&lark.unexpected_characters, "lark.exceptions", "UnexpectedCharacters"},
      {&lark.grammar, "quorvex.sdk.engines.expression.grammar", "EXPRESSION_GRAMMAR"},
  };
  for (auto& o : objects) {
    *o.field = import_attr(o.module, o.name);
    if (!*o.field) return false;
  }
  return true;
}

// The node kinds that name variables, and those whose token keeps its quotes.
bool add_constants(PyObject* module) {
  Ref data_types = Ref::steal(Py_BuildValue("(ss)", "cpp_var", "str_var"));
  if (!add_object(module, "DEFAULT_DATA_TYPES", data_types.get())) return false;
  Ref quoted = Ref::steal(Py_BuildValue("[ss]", "str_var", "string"));
  if (!quoted) return false;
  Ref remove_quote_types = Ref::steal(PyFrozenSet_New(quoted.get()));
  return add_object(module, "REMOVE_QUOTE_TYPES", remove_quote_types.get());
}

// What the module's native steps compare its names with: the objects it bound, and the
// namespaces whose changes may replace them.
bool keep_originals(PyObject* module, InterpreterState& st) {
  for (size_t i = 0; i < kOwnCount; ++i) {
    st.own[i] = attr_text(module, kOwnNames[i]);
    if (!st.own[i]) return false;
  }
  auto* eval = reinterpret_cast<PyTypeObject*>(st.eval.type.get());
  st.eval.namespace_as_made = Ref::steal(PyDict_Copy(eval->tp_dict));
  if (!st.eval.namespace_as_made) return false;
  return st.watch.add(st.globals.get()) && st.watch.add(eval->tp_dict);
}

int setup_interpreter(PyObject* module) {
  InterpreterState* st = interpreter_state(module);
  if (st == nullptr) return -1;
  st->globals = Ref::borrow(PyModule_GetDict(module));
  if (!st->globals) return -1;
  // The module's names in their order: the imports, the constants, parser,
  // ExpressionVisitor, the operator functions, Eval, then the three entry functions.
  if (!add_imports(module, *st)) return -1;
  if (!init_names(*st) || !init_syntax_entries(module, *st)) return -1;
  if (!add_constants(module) || !add_parser(module, *st) || !add_expression_visitor(module, *st)) {
    return -1;
  }
  if (!st->numpy.init() || !add_functions(module, kOperatorFunctions) || !add_eval(module, *st) ||
      !add_functions(module, kEntryFunctions)) {
    return -1;
  }
  return keep_originals(module, *st) ? 0 : -1;
}

constexpr ModuleSpec kSpec = {.name = kModuleName, .setup = setup_interpreter};

}  // namespace

Ref interpreter_module() { return Ref::steal(PyImport_ImportModule(kModuleName)); }

Ref functions_now(InterpreterState& st) {
  if (st.originals.own(Own::get_functions)) return functions::get_functions(st.eval.registry.get());
  Ref f = own_now(st, Own::get_functions);
  if (!f) return f;
  return Ref::steal(PyObject_CallNoArgs(f.get()));
}

Ref evaluate_entry(InterpreterState& st, PyObject* entry, PyObject* variables) {
  SyntaxEntry& e = entry_of(entry);
  if (st.originals.own(Own::eval) && st.originals.eval_unchanged) {
    Ref functions = functions_now(st);
    if (!functions) return functions;
    count_native(NativeStep::evaluate);
    Program* program = e.program();
    if (program == nullptr) return Ref();
    count_native(NativeStep::program);
    return program->run(st, e, {.mapping = variables}, functions.get());
  }
  // `Eval` names another class now, or Eval itself changed: the instance evaluates the
  // tree's lark view.
  Ref eval = own_now(st, Own::eval);
  if (!eval) return eval;
  Ref instance = Ref::steal(PyObject_CallOneArg(eval.get(), variables));
  if (!instance) return instance;
  PyObject* root = e.node(0);
  if (root == nullptr) return Ref();
  return call_method<"visit">(instance.get(), root);
}

PyModuleDef* interpreter_def() { return module_def<kSpec, InterpreterState>(); }

}  // namespace qx::expression
