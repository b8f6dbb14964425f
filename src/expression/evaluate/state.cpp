// The evaluation's state (state.h): which of the interpreter module's own objects its names
// still give, its globals as its code reads them, and lark's half of the parser, built on first
// need.
#include "expression/evaluate/state.h"

#include "common/errors.h"
#include "common/module.h"
#include "common/names.h"

namespace qx::expression {

namespace {

// ---------------------------------------------------------------------------------------------
// What is still the module's own

// Whether Eval's namespace still holds, under every name whose redefinition changes how it
// evaluates, what the module put there.
bool eval_namespace_unchanged(InterpreterState& st, bool* unchanged) {
  auto* type = reinterpret_cast<PyTypeObject*>(st.eval.type.get());
  PyObject* now = type->tp_dict;  // borrowed; a heap type always has its namespace
  PyObject* made = st.eval.namespace_as_made.get();
  *unchanged = false;
  Ref it = Ref::steal(PyObject_GetIter(st.eval.override_names.get()));
  if (!it) return false;
  while (Ref name = Ref::steal(PyIter_Next(it.get()))) {
    PyObject* current = PyDict_GetItemWithError(now, name.get());
    if (current == nullptr && PyErr_Occurred()) return false;
    PyObject* original = PyDict_GetItemWithError(made, name.get());
    if (original == nullptr && PyErr_Occurred()) return false;
    if (current != original) return !PyErr_Occurred();
  }
  if (PyErr_Occurred()) return false;
  for (PyObject* name : {interned<"variables">(), interned<"functions">()}) {
    if (name == nullptr) return false;
    PyObject* current = PyDict_GetItemWithError(now, name);
    if (current != nullptr) return true;
    if (PyErr_Occurred()) return false;
  }
  *unchanged = true;
  return true;
}

bool decide_originals(InterpreterState& st) {
  Originals decided;
  for (size_t i = 0; i < kOwnCount; ++i) {
    Ref key = Ref::steal(PyUnicode_FromString(kOwnNames[i]));
    if (!key) return false;
    PyObject* bound = PyDict_GetItemWithError(st.globals.get(), key.get());
    if (bound == nullptr && PyErr_Occurred()) return false;
    decided.bound[i] = bound != nullptr && bound == st.own[i].get();
  }
  if (!eval_namespace_unchanged(st, &decided.eval_unchanged)) return false;
  st.originals = decided;
  return true;
}

}  // namespace

bool check_originals(InterpreterState& st) {
  return st.decision.ensure(st.watch, [&] { return decide_originals(st); });
}

Ref own_now(InterpreterState& st, Own own) {
  PyObject* module = PyType_GetModule(reinterpret_cast<PyTypeObject*>(st.entry_type.get()));
  if (module == nullptr) return Ref();
  switch (own) {
    case Own::parse_expression: return lookup<"parse_expression">(module);
    case Own::tokenize_expression: return lookup<"tokenize_expression">(module);
    case Own::evaluate_expression: return lookup<"evaluate_expression">(module);
    case Own::expression_visitor: return lookup<"ExpressionVisitor">(module);
    case Own::eval: return lookup<"Eval">(module);
    case Own::get_functions: return lookup<"get_functions">(module);
    case Own::within_in: return lookup<"within_in">(module);
    case Own::within_not_in: return lookup<"within_not_in">(module);
    case Own::logical_or: return lookup<"logical_or">(module);
    case Own::logical_and: return lookup<"logical_and">(module);
    case Own::atom_not:
    case Own::count: break;
  }
  return lookup<"atom_not">(module);
}

bool ensure_parser_built(InterpreterState& st) {
  LarkObjects& lark = st.lark;
  if (lark.parser_built) return true;
  return guarded([&]() -> int {
           // Built as a plain Lark and then taken over whole, so no caller (another thread
           // among them) ever sees half a parser.
           Ref args = Ref::steal(PyTuple_Pack(1, lark.grammar.get()));
           if (!args) return -1;
           Ref kwargs = Ref::steal(Py_BuildValue("{ss}", "parser", "lalr"));
           if (!kwargs) return -1;
           Ref built = Ref::steal(PyObject_Call(lark.lark_type.get(), args.get(), kwargs.get()));
           if (!built) return -1;
           if (lark.parser_built) return 0;  // another thread finished first
           Ref from = Ref::steal(PyObject_GenericGetDict(built.get(), nullptr));
           if (!from) return -1;
           Ref to = Ref::steal(PyObject_GenericGetDict(lark.parser.get(), nullptr));
           if (!to) return -1;
           if (PyDict_Update(to.get(), from.get()) < 0) return -1;
           lark.parser_built = true;
           return 0;
         }) == 0;
}

PyObject* terminals_by_name(InterpreterState& st) {
  LarkObjects& lark = st.lark;
  if (lark.terminals_by_name) return lark.terminals_by_name.get();
  if (!ensure_parser_built(st)) return nullptr;
  // The terminals by name, as lark's lexer hands them to its exceptions.
  Ref by_name = Ref::steal(PyDict_New());
  if (!by_name) return nullptr;
  Ref terminals = attr<"terminals">(lark.parser.get());
  if (!terminals) return nullptr;
  Ref iter = Ref::steal(PyObject_GetIter(terminals.get()));
  if (!iter) return nullptr;
  while (Ref t = Ref::steal(PyIter_Next(iter.get()))) {
    Ref name = attr<"name">(t.get());
    if (!name || PyDict_SetItem(by_name.get(), name.get(), t.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  if (!lark.terminals_by_name) lark.terminals_by_name = std::move(by_name);
  return lark.terminals_by_name.get();
}

}  // namespace qx::expression
