#include "expression/evaluate/evaluator_steps.h"

#include "common/calls.h"
#include "common/errors.h"
#include "common/function.h"
#include "common/messages.h"
#include "common/names.h"
#include "common/numpy.h"
#include "expression/evaluate/evaluator.h"
#include "expression/interpreter/interpreter.h"
#include "expression/evaluate/operators.h"

namespace qx::expression::steps {

using syntax::Kind;

namespace {

// `getattr(o, name, None)`, as null with no exception set when absent.
Ref optional_attr(PyObject* o, PyObject* name) {
  Ref value = attr(o, name);
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
  return value;
}

// The host's text of a callable in call errors: "module.qualname()".
Ref function_text(PyObject* func) {
  Ref qualname = optional_attr(func, interned<"__qualname__">());
  if (!qualname) return PyErr_Occurred() ? Ref() : Ref::steal(PyObject_Str(func));
  Ref module = optional_attr(func, interned<"__module__">());
  if (!module && PyErr_Occurred()) return Ref();
  if (module && module.get() != Py_None) {
    PyObject* builtins = interned<"builtins">();
    if (builtins == nullptr) return Ref();
    int differs = PyObject_RichCompareBool(module.get(), builtins, Py_NE);
    if (differs < 0) return Ref();
    if (differs) return Ref::steal(PyUnicode_FromFormat("%S.%S()", module.get(), qualname.get()));
  }
  return Ref::steal(PyUnicode_FromFormat("%S()", qualname.get()));
}

}  // namespace

// The module's own routine while the module name still gives it, else whatever the name gives
// now, called.
Ref operator_function(Context& ctx, Kind op, PyObject* left, PyObject* right) {
  InterpreterState& st = ctx.st;
  if (!check_originals(st)) return Ref();
  Own own;
  PyObject* name;
  switch (op) {
    case Kind::within_in: own = Own::within_in, name = interned<"within_in">(); break;
    case Kind::within_not_in: own = Own::within_not_in, name = interned<"within_not_in">(); break;
    case Kind::logical_or: own = Own::logical_or, name = interned<"logical_or">(); break;
    case Kind::logical_and: own = Own::logical_and, name = interned<"logical_and">(); break;
    default: own = Own::atom_not, name = interned<"atom_not">(); break;
  }
  if (st.originals.own(own)) {
    switch (op) {
      case Kind::within_in: return ops::within(left, right, false);
      case Kind::within_not_in: return ops::within(left, right, true);
      case Kind::logical_or: return ops::logical_or(st.numpy, left, right);
      case Kind::logical_and: return ops::logical_and(st.numpy, left, right);
      default: return ops::logical_not(st.numpy, left);
    }
  }
  Ref f = module_global(st, name);
  if (!f) return f;
  PyObject* args[] = {left, right};
  return Ref::steal(PyObject_Vectorcall(f.get(), args, right ? 2 : 1, nullptr));
}

ops::NumpyRoutines& numpy_of(Context& ctx) noexcept { return ctx.st.numpy; }

Ref lookup_otherwise(PyObject* mapping, PyObject* key, const char* message, bool missed) {
  if (missed) {
    if (PyErr_Occurred()) return Ref();
    Ref args = Ref::steal(PyTuple_Pack(1, key));  // the dict's own KeyError(key)
    if (!args) return Ref();
    PyErr_SetObject(PyExc_KeyError, args.get());
  } else {
    Ref value = Ref::steal(PyObject_GetItem(mapping, key));
    if (value || !PyErr_ExceptionMatches(PyExc_KeyError)) return value;
  }
  raise_from(PyExc_KeyError, message, key);
  return Ref();
}

Ref call_star(PyObject* func, PyObject* args) {
  Ref items;
  if (PyTuple_CheckExact(args)) {
    items = Ref::borrow(args);
  } else if (Py_TYPE(args)->tp_iter == nullptr && !PySequence_Check(args)) {
    Ref text = function_text(func);
    if (text) {
      PyErr_Format(PyExc_TypeError, messages::kStarArgument, text.get(), Py_TYPE(args)->tp_name);
    }
    return Ref();
  } else {
    items = Ref::steal(PySequence_Tuple(args));
    if (!items) return items;
  }
  return Ref::steal(call_positional(func, PySequence_Fast_ITEMS(items.get()),
                                    PyTuple_GET_SIZE(items.get())));
}

Ref array_of(InterpreterState& st, PyObject* values) {
  // The list of a literal's elements goes straight to numpy's constructor, as np.array takes
  // a list; anything else through np.array itself.
  if (PyList_CheckExact(values)) {
    return Ref::steal(PyArray_FromAny(values, nullptr, 0, 0, NPY_ARRAY_ENSUREARRAY, nullptr));
  }
  return Ref::steal(PyObject_CallOneArg(st.numpy.array.get(), values));
}

PyObject* division_ufunc(InterpreterState& st, Kind op) {
  return ops::ufunc_of(st.numpy, division_of(op));
}

bool is_default(InterpreterState& st, PyObject* f, PyObject* instance) {
  return PyMethod_Check(f) && PyMethod_GET_FUNCTION(f) == st.eval.interpreter_default.get() &&
         PyMethod_GET_SELF(f) == instance;
}

Ref call_visit_target(PyObject* f, PyObject* tree) {
  Ref wrapper = optional_attr(f, interned<"visit_wrapper">());
  if (!wrapper && PyErr_Occurred()) return Ref();
  if (!wrapper || wrapper.get() == Py_None) return Ref::steal(PyObject_CallOneArg(f, tree));
  Ref data = attr<"data">(tree);
  if (!data) return data;
  Ref children = attr<"children">(tree);
  if (!children) return children;
  Ref meta = attr<"meta">(tree);
  if (!meta) return meta;
  return call_method<"visit_wrapper">(f, f, data.get(), children.get(), meta.get());
}

}  // namespace qx::expression::steps
