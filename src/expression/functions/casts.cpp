// The cast helpers of the registry module: cast_np_array, cast_int, cast_string, cast_date.
#include <cstring>

#include "common/errors.h"
#include "common/messages.h"
#include "common/module.h"
#include "common/numpy.h"
#include "expression/functions/registry.h"

namespace qx::expression::functions::registry {

// ---------------------------------------------------------------------------------------------
// Cast helpers

namespace {

// np.array([value]) for a host bool, float, or int that numpy holds as int64: a new array of
// that one cell. Null with no exception set for any other value.
Ref one_cell_array(PyObject* value) {
  npy_intp one = 1;
  // The copy writes `sizeof cell` bytes, so each call must pass a C type exactly as wide as the
  // dtype it names.
  auto filled = [&](int type, auto cell) {
    Ref array = Ref::steal(PyArray_SimpleNew(1, &one, type));
    if (!array) return array;
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), &cell, sizeof cell);
    return array;
  };
  // The float and int tests are exact: an instance of a subclass, such as numpy's float64 scalar,
  // gets null here and goes the longer way through np_array.
  if (PyFloat_CheckExact(value)) return filled(NPY_DOUBLE, PyFloat_AS_DOUBLE(value));
  if (PyBool_Check(value)) return filled(NPY_BOOL, static_cast<npy_bool>(value == Py_True));
  if (!PyLong_CheckExact(value)) return Ref();
  int overflow = 0;
  const long cell = PyLong_AsLongAndOverflow(value, &overflow);
  // -1 is both a valid cell and the error return, so only the pending exception tells them apart.
  if (cell == -1 && PyErr_Occurred()) return Ref();
  // 2**63 - 1 still fits and fills a cell; 2**63 sets `overflow` to 1 and gives null with no
  // exception.
  return overflow == 0 ? filled(NPY_LONG, cell) : Ref();  // numpy picks another dtype past int64
}

}  // namespace

Ref run_cast_np_array(State& st, PyObject* value) {
  if (value == Py_None) {
    npy_intp dims[] = {0};
    return Ref::steal(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
  }
  // A null here means either "not such a scalar", and the next tests go on, or a failure, which
  // must leave at once with its exception.
  if (Ref one = one_cell_array(value); one || PyErr_Occurred()) return one;
  int is_list = PyObject_IsInstance(value, reinterpret_cast<PyObject*>(&PyList_Type));
  if (is_list < 0) return Ref();
  if (is_list) return Ref::steal(PyObject_CallOneArg(st.np_array.get(), value));
  int is_array = PyObject_IsInstance(value, reinterpret_cast<PyObject*>(&PyArray_Type));
  if (is_array < 0) return Ref();
  // An array comes back as the same object, not a copy, so writing into the result changes the
  // caller's data.
  if (is_array) return Ref::borrow(value);
  Ref wrapped = Ref::steal(PyList_New(1));
  if (!wrapped) return Ref();
  // PyList_SET_ITEM takes over a reference, and `value` is only borrowed here, hence the new one.
  PyList_SET_ITEM(wrapped.get(), 0, Py_NewRef(value));
  return Ref::steal(PyObject_CallOneArg(st.np_array.get(), wrapped.get()));
}

Ref run_cast_int(PyObject* registry, PyObject* value, PyObject* default_value) {
  State* st = state(registry);
  if (st == nullptr) return Ref();
  // The helpers' to_int is int(value), which gives an int itself back.
  if (PyLong_CheckExact(value) && to_int_own(*st)) return Ref::borrow(value);
  Ref to_int = lookup<"to_int">(registry);
  if (!to_int) return Ref();
  // One positional argument, then the default as a keyword value: the call counts only the first,
  // and `kw_default` names the second.
  PyObject* args[] = {value, default_value};
  return Ref::steal(PyObject_Vectorcall(to_int.get(), args, 1, st->kw_default.get()));
}

// The default replaces None alone and is returned unconverted; a str() that raises passes its
// exception on.
Ref run_cast_string(PyObject* value, PyObject* default_value) {
  if (value == Py_None) return Ref::borrow(default_value);
  return Ref::steal(PyObject_Str(value));
}

namespace {

// 1 or 0, or -1 with an exception set, which callers must test before using the answer as a bool.
int equals(PyObject* a, PyObject* b) {
  Ref r = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// `Date.ensure(value)` when only_date is true, else `value`.
Ref date_or_day(PyObject* registry, Ref value, PyObject* only_date) {
  int day_only = PyObject_IsTrue(only_date);
  if (day_only < 0) return Ref();
  if (!day_only) return value;
  Ref date = lookup<"Date">(registry);
  if (!date) return Ref();
  return call_method<"ensure">(date.get(), value.get());
}

// The reading steps of cast_date: a date value, or null with no exception set when `value`
// is no date string, date-time string or date.
Ref read_date(PyObject* registry, PyObject* value, PyObject* only_date) {
  if (PyUnicode_Check(value)) {
    // PyObject_Length honours a str subclass's own `__len__`. The length picks the parser: were
    // the date length 10, a text of 10 characters would go to Date.strptime and never be tried as
    // a date-time.
    Py_ssize_t n = PyObject_Length(value);
    if (n < 0) return Ref();
    Ref length = Ref::steal(PyLong_FromSsize_t(n));
    if (!length) return Ref();
    Ref date_length = lookup<"DEFAULT_DATE_FORMAT_LEN">(registry);
    if (!date_length) return Ref();
    int is_date = equals(length.get(), date_length.get());
    if (is_date < 0) return Ref();
    if (is_date) {
      Ref date = lookup<"Date">(registry);
      return date ? call_method<"strptime">(date.get(), value) : Ref();
    }
    Ref date_time_length = lookup<"DEFAULT_DATE_TIME_FORMAT_LEN">(registry);
    if (!date_time_length) return Ref();
    int is_date_time = equals(length.get(), date_time_length.get());
    // Both "no match" (0) and "failed" (-1) return null; the caller separates them by the pending
    // exception.
    if (is_date_time <= 0) return Ref();
    Ref date_time = lookup<"DateTime">(registry);
    if (!date_time) return Ref();
    Ref parsed = call_method<"strptime">(date_time.get(), value);
    return parsed ? date_or_day(registry, std::move(parsed), only_date) : Ref();
  }
  Ref date = lookup<"Date">(registry);
  Ref date_time = date ? lookup<"DateTime">(registry) : Ref();
  if (!date_time) return Ref();
  int is_date = PyObject_IsInstance(value, date.get());
  // The second test runs only after a clean 0, so an error from the first is kept.
  if (is_date == 0) is_date = PyObject_IsInstance(value, date_time.get());
  if (is_date <= 0) return Ref();
  return date_or_day(registry, Ref::borrow(value), only_date);
}

}  // namespace

// `default_value` must not be null, as its type is read for the warning.
Ref run_cast_date(PyObject* registry, PyObject* value, PyObject* default_value,
                  PyObject* only_date) {
  Ref date = read_date(registry, value, only_date);
  if (date) return date;
  if (PyErr_Occurred()) {
    // A parse that raises an ordinary exception counts as no date and ends in the default; any
    // other exception goes to the caller.
    if (!exception_is_ordinary()) return Ref();
    PyErr_Clear();
  }
  Ref text = Ref::steal(PyUnicode_FromFormat(messages::kCastDateWarning, value, Py_TYPE(value),
                                             default_value, Py_TYPE(default_value)));
  if (!text) return Ref();
  Ref log = lookup<"log">(registry);
  if (!log) return Ref();
  // A logger that raises makes the cast fail instead of giving the default.
  Ref logged = call_method<"warning">(log.get(), text.get());
  if (!logged) return Ref();
  return Ref::borrow(default_value);
}

PyObject* cast_np_array_kernel(PyObject* registry, PyObject* const* args, Py_ssize_t) {
  State* st = state(registry);
  return st ? run_cast_np_array(*st, args[0]).release() : nullptr;
}

PyObject* cast_date_kernel(PyObject* registry, PyObject* const* args, Py_ssize_t) {
  return run_cast_date(registry, args[0], args[1], args[2]).release();
}

PyObject* cast_int_kernel(PyObject* registry, PyObject* const* args, Py_ssize_t) {
  return run_cast_int(registry, args[0], args[1]).release();
}

PyObject* cast_string_kernel(PyObject*, PyObject* const* args, Py_ssize_t) {
  return run_cast_string(args[0], args[1]).release();
}

}  // namespace qx::expression::functions::registry
