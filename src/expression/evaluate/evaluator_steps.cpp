/*
 * Carries out the evaluation steps that need the host's object protocol: operators applied through
 * the module's functions, mapping lookups, starred calls, array literals, lark's dispatch, and the
 * conversion of token texts into numbers and strings. Failure travels as a null result with a
 * Python exception set, so callers test the result and pass it on. The context part reads
 * variables, functions and an instance on demand and keeps them in the context, while converted
 * literals are kept by the syntax entry.
 */
#include "expression/evaluate/evaluator_steps.h"

#include "common/calls.h"
#include "common/errors.h"
#include "common/function.h"
#include "common/messages.h"
#include "common/names.h"
#include "common/numpy.h"
#include "expression/evaluate/operators.h"
#include "expression/evaluate/state.h"

namespace qx::expression::steps {

using syntax::Kind;

namespace {

// `getattr(o, name, None)`, as null with no exception set when absent.
Ref optional_attr(PyObject* o, PyObject* name) {
  Ref value = attr(o, name);
  // Only AttributeError counts as absence. Any other exception stays set, so callers must check
  // PyErr_Occurred to tell a missing attribute from a failed read.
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
    // A function of builtins is shown without its module: len gives "len()", while a function f of
    // module m gives "m.f()".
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
  const Own own = operator_own(op);
  if (st.originals.own(own)) {
    switch (op) {
      case Kind::within_in: return ops::within(left, right, false);
      case Kind::within_not_in: return ops::within(left, right, true);
      case Kind::logical_or: return ops::logical_or(st.numpy, left, right);
      case Kind::logical_and: return ops::logical_and(st.numpy, left, right);
      default: return ops::logical_not(st.numpy, left);
    }
  }
  Ref f = own_now(st, own);
  if (!f) return f;
  PyObject* args[] = {left, right};
  // A null `right` marks a one-operand operation, so the argument count leaves it out.
  return Ref::steal(PyObject_Vectorcall(f.get(), args, right ? 2 : 1, nullptr));
}

ops::NumpyRoutines& numpy_of(Context& ctx) noexcept { return ctx.st.numpy; }

// `missed` says that a dict lookup has already failed, so the key is not looked up again; an
// exception pending from that lookup, such as one raised by the key's hash, is passed on
// unchanged. Otherwise the mapping's own item access runs, and only its KeyError is replaced by
// `message`.
Ref lookup_otherwise(PyObject* mapping, PyObject* key, const char* message, bool missed) {
  if (missed) {
    if (PyErr_Occurred()) return Ref();
    // The key is wrapped in a tuple because PyErr_SetObject spreads a tuple value into the
    // exception's arguments: a key (1, 2) would otherwise give KeyError(1, 2).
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
  // The check is exact because a tuple subclass may define its own iteration, which
  // PySequence_Tuple respects.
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
  // `items` must outlive the call, since the arguments are passed as a pointer into its storage.
  return Ref::steal(
      call_positional(func, PySequence_Fast_ITEMS(items.get()), PyTuple_GET_SIZE(items.get())));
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

// A bound method is made afresh at each attribute read, so identity is tested on its function and
// its instance, not on `f` itself. The type check comes first because the two macros read the
// method's fields unchecked.
bool is_default(InterpreterState& st, PyObject* f, PyObject* instance) {
  return PyMethod_Check(f) && PyMethod_GET_FUNCTION(f) == st.eval.interpreter_default.get() &&
         PyMethod_GET_SELF(f) == instance;
}

Ref call_visit_target(PyObject* f, PyObject* tree) {
  Ref wrapper = optional_attr(f, interned<"visit_wrapper">());
  if (!wrapper && PyErr_Occurred()) return Ref();
  // A target without a wrapper, or with None as its wrapper, takes the whole tree as its one
  // argument.
  if (!wrapper || wrapper.get() == Py_None) return Ref::steal(PyObject_CallOneArg(f, tree));
  Ref data = attr<"data">(tree);
  if (!data) return data;
  Ref children = attr<"children">(tree);
  if (!children) return children;
  Ref meta = attr<"meta">(tree);
  if (!meta) return meta;
  // `f` appears twice: as the object whose method is called, and as that method's first argument.
  return call_method<"visit_wrapper">(f, f, data.get(), children.get(), meta.get());
}

}  // namespace qx::expression::steps

namespace qx::expression {

// ---------------------------------------------------------------------------------------------
// Context

namespace {

// The attribute `name` of the instance, for a context made with one.
Ref instance_attr(PyObject* self, PyObject* name) {
  if (self == nullptr) {
    PyErr_SetString(PyExc_SystemError, messages::kNoVariables);
    return Ref();
  }
  return attr(self, name);
}

}  // namespace

// The context keeps the reference and the caller gets a borrowed pointer, or null with the
// exception set.
PyObject* Context::read_variables() {
  variables_ = instance_attr(self_, interned<"variables">());
  return variables_.get();
}

PyObject* Context::read_functions() {
  functions_ = instance_attr(self_, interned<"functions">());
  return functions_.get();
}

// Without a given instance, one is built from the variables at first need and kept, so later calls
// get the same object. A failed construction leaves `made_` null, and the next call tries again.
PyObject* Context::instance() {
  if (self_ != nullptr) return self_;
  if (!made_) {
    PyObject* vars = variables();
    if (vars == nullptr) return nullptr;
    made_ = Ref::steal(PyObject_CallOneArg(st.eval.type.get(), vars));
  }
  return made_.get();
}

// Converts a token's text once; later calls return the same kept object, borrowed from the entry.
// The lookup uses the token alone, so a token must be asked for with the same `kind` each time.
PyObject* literal_of(SyntaxEntry& e, syntax::TokenId t, syntax::Kind kind) {
  if (PyObject* kept = e.literal(t)) return kept;
  PyObject* text = e.token_text(t);
  if (text == nullptr) return nullptr;
  Ref value = kind == syntax::Kind::number ? number_of(text) : str_of(text);
  if (!value) return nullptr;
  return e.keep_literal(t, std::move(value));
}

// ---------------------------------------------------------------------------------------------
// Leaves

Ref number_of(PyObject* value) {
  // Text made only of digits becomes an int, anything else goes to float: "12" gives 12, but "-3"
  // gives -3.0 and "1e3" gives 1000.0. Empty text reaches float, which raises ValueError.
  bool digits = false;
  if (PyUnicode_CheckExact(value)) {
    // str.isdigit: non-empty, and every character a digit.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(value);
    const int kind = PyUnicode_KIND(value);
    const void* data = PyUnicode_DATA(value);
    digits = n > 0;
    for (Py_ssize_t i = 0; i < n && digits; ++i) {
      digits = Py_UNICODE_ISDIGIT(PyUnicode_READ(kind, data, i));
    }
  } else {
    // A str subclass or another object answers through its own isdigit, which may be overridden,
    // return any object or raise.
    Ref answer = call_method<"isdigit">(value);
    if (!answer) return answer;
    int truth = PyObject_IsTrue(answer.get());
    if (truth < 0) return Ref();
    digits = truth != 0;
  }
  return Ref::steal(digits ? PyNumber_Long(value) : PyNumber_Float(value));
}

// Drops the first and last characters whatever they are, and leaves escapes as written: the four
// characters 'ab' have n = 4, so the slice from 1 to 3 gives ab.
Ref str_of(PyObject* name) {
  Ref text = Ref::steal(PyObject_Str(name));
  if (!text) return text;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
  // Handled apart because for empty text the end index would be -1, which PyUnicode_Substring
  // rejects with IndexError.
  if (n < 2) return Ref::steal(PyUnicode_New(0, 0));
  return Ref::steal(PyUnicode_Substring(text.get(), 1, n - 1));
}

}  // namespace qx::expression
