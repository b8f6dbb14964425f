/*
 * Carries out single steps of expression evaluation on Python objects that are already evaluated:
 * applying an operator, looking up a key, calling with star arguments, building an array, calling
 * a visitor method. Arithmetic and comparison kinds go from apply_binary straight to the ops
 * routines, while the membership, logical and not kinds pass through operator_function, which
 * respects a rebound module name. is_binary accepts the kinds that apply_binary handles, so the
 * two must be changed together. Nothing is stored here; the numpy handles, the original functions
 * and the default visitor come from the InterpreterState or Context passed in.
 */
#include "expression/evaluator_steps.h"

#include "common/calls.h"
#include "common/errors.h"
#include "common/function.h"
#include "common/messages.h"
#include "common/names.h"
#include "common/numpy.h"
#include "expression/evaluator.h"
#include "expression/interpreter.h"
#include "expression/operators.h"

namespace qx::expression::steps {

using syntax::Kind;

namespace {

// `getattr(o, name, None)`, as null with no exception set when absent.
Ref optional_attr(PyObject* o, PyObject* name) {
  Ref value = attr(o, name);
  // Only AttributeError is swallowed. Any other exception stays set, so a caller that gets null
  // must test PyErr_Occurred to tell an absent attribute from a failed lookup.
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
  return value;
}

// The host's text of a callable in call errors: "module.qualname()".
Ref function_text(PyObject* func) {
  Ref qualname = optional_attr(func, interned<"__qualname__">());
  // Without a qualified name the text is str(func), unless the attribute lookup itself failed.
  if (!qualname) return PyErr_Occurred() ? Ref() : Ref::steal(PyObject_Str(func));
  Ref module = optional_attr(func, interned<"__module__">());
  if (!module && PyErr_Occurred()) return Ref();
  // A missing or None module gives the bare name, and so does the builtins module: len gives
  // "len()", while math.sqrt gives "math.sqrt()".
  if (module && module.get() != Py_None) {
    PyObject* builtins = interned<"builtins">();
    if (builtins == nullptr) return Ref();
    int differs = PyObject_RichCompareBool(module.get(), builtins, Py_NE);
    if (differs < 0) return Ref();
    if (differs) return Ref::steal(PyUnicode_FromFormat("%S.%S()", module.get(), qualname.get()));
  }
  return Ref::steal(PyUnicode_FromFormat("%S()", qualname.get()));
}

// Every kind but div and floor_div maps to remainder, so callers must pass division kinds only.
ops::Division division_of(Kind op) {
  switch (op) {
    case Kind::div: return ops::Division::true_divide;
    case Kind::floor_div: return ops::Division::floor_divide;
    default: return ops::Division::remainder;
  }
}

// The module's operator function for `op` (within_in, ..., atom_not): its own routine while
// the module name still gives it, else whatever the name gives now, called.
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
  // The direct routines are used only while the name is still bound to the original; they save a
  // Python call.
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
  // atom_not arrives with a null right operand, so the count is 1 and the empty second slot is
  // never read.
  return Ref::steal(PyObject_Vectorcall(f.get(), args, right ? 2 : 1, nullptr));
}

}  // namespace

Ref lookup(PyObject* mapping, PyObject* key, const char* message) noexcept {
  if (PyDict_CheckExact(mapping)) {
    PyObject* value = PyDict_GetItemWithError(mapping, key);
    if (value != nullptr) return Ref::borrow(value);
    if (PyErr_Occurred()) return Ref();
    // The key is wrapped in a tuple because a key that is itself a tuple would otherwise be spread
    // over the exception's arguments.
    Ref args = Ref::steal(PyTuple_Pack(1, key));  // the dict's own KeyError(key)
    if (!args) return Ref();
    PyErr_SetObject(PyExc_KeyError, args.get());
  } else {
    Ref value = Ref::steal(PyObject_GetItem(mapping, key));
    // Exceptions other than KeyError pass through unchanged; only a KeyError goes on to be the
    // cause of the new one below.
    if (value || !PyErr_ExceptionMatches(PyExc_KeyError)) return value;
  }
  raise_from(PyExc_KeyError, message, key);
  return Ref();
}

Ref call_star(PyObject* func, PyObject* args) noexcept {
  Ref items;
  if (PyTuple_CheckExact(args)) {
    // An exact tuple is used as it is. A tuple subclass takes the last branch, since its own
    // __iter__ may give other items.
    items = Ref::borrow(args);
  } else if (Py_TYPE(args)->tp_iter == nullptr && !PySequence_Check(args)) {
    // Tested before any conversion, so that the error can name the function being called. If
    // building that text fails, its own exception is the one left set.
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

Ref array_of(InterpreterState& st, PyObject* values) noexcept {
  // The list of a literal's elements goes straight to numpy's constructor, as np.array takes
  // a list; anything else through np.array itself.
  if (PyList_CheckExact(values)) {
    // The null descriptor lets numpy infer the dtype, and the zero depths set no limit on
    // dimensions.
    return Ref::steal(PyArray_FromAny(values, nullptr, 0, 0, NPY_ARRAY_ENSUREARRAY, nullptr));
  }
  return Ref::steal(PyObject_CallOneArg(st.numpy.array.get(), values));
}

bool is_binary(Kind op) noexcept {
  switch (op) {
    case Kind::logical_or:
    case Kind::logical_and:
    case Kind::comparison_equal:
    case Kind::comparison_not_equal:
    case Kind::comparison_less_equal:
    case Kind::comparison_less_than:
    case Kind::comparison_greater_equal:
    case Kind::comparison_greater_than:
    case Kind::within_not_in:
    case Kind::within_in:
    case Kind::add:
    case Kind::sub:
    case Kind::mul:
    case Kind::div:
    case Kind::floor_div:
    case Kind::mod:
      return true;
    default:
      return false;
  }
}

bool is_division(Kind op) noexcept {
  return op == Kind::div || op == Kind::floor_div || op == Kind::mod;
}

Ref apply_binary(Context& ctx, Kind op, PyObject* left, PyObject* right, bool reuse) noexcept {
  switch (op) {
    case Kind::add: return ops::add(left, right, reuse);
    case Kind::sub: return ops::subtract(left, right, reuse);
    case Kind::mul: return ops::multiply(left, right, reuse);
    case Kind::div:
    case Kind::floor_div:
    case Kind::mod: return ops::divide(ctx.st.numpy, division_of(op), left, right, reuse);
    case Kind::comparison_equal: return ops::compare(left, right, Py_EQ);
    case Kind::comparison_not_equal: return ops::compare(left, right, Py_NE);
    case Kind::comparison_less_equal: return ops::compare(left, right, Py_LE);
    case Kind::comparison_less_than: return ops::compare(left, right, Py_LT);
    case Kind::comparison_greater_equal: return ops::compare(left, right, Py_GE);
    case Kind::comparison_greater_than: return ops::compare(left, right, Py_GT);
    // Reached by within_in, within_not_in, logical_or and logical_and. A kind outside is_binary
    // would end up treated as atom_not, with its right operand ignored.
    default: return operator_function(ctx, op, left, right);
  }
}

Ref apply_unary(Context& ctx, Kind op, PyObject* value) noexcept {
  switch (op) {
    case Kind::atom_neg: return ops::negative(value);
    case Kind::atom_pos: return ops::positive(value);
    default: return operator_function(ctx, Kind::atom_not, value, nullptr);
  }
}

PyObject* division_ufunc(InterpreterState& st, Kind op) noexcept {
  return ops::ufunc_of(st.numpy, division_of(op));
}

// Compares the function and the instance inside the bound method, because getattr makes a new
// method object each time and comparing `f` itself would not match.
bool is_default(InterpreterState& st, PyObject* f, PyObject* instance) noexcept {
  return PyMethod_Check(f) && PyMethod_GET_FUNCTION(f) == st.eval.interpreter_default.get() &&
         PyMethod_GET_SELF(f) == instance;
}

Ref call_visit_target(PyObject* f, PyObject* tree) noexcept {
  Ref wrapper = optional_attr(f, interned<"visit_wrapper">());
  if (!wrapper && PyErr_Occurred()) return Ref();
  // A wrapper set to None counts as no wrapper.
  if (!wrapper || wrapper.get() == Py_None) return Ref::steal(PyObject_CallOneArg(f, tree));
  Ref data = attr<"data">(tree);
  if (!data) return data;
  Ref children = attr<"children">(tree);
  if (!children) return children;
  Ref meta = attr<"meta">(tree);
  if (!meta) return meta;
  // `f` appears twice: once as the object whose visit_wrapper is called, once as that wrapper's
  // first argument.
  return call_method<"visit_wrapper">(f, f, data.get(), children.get(), meta.get());
}

}  // namespace qx::expression::steps
