// The whole-array helpers of the registry module: float_vectorize and string_vectorize.
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/errors.h"
#include "common/module.h"
#include "common/nesting.h"
#include "common/numpy.h"  // before numpy/arrayscalars.h

#include <numpy/arrayscalars.h>

#include "expression/functions/columns.h"
#include "expression/functions/registry.h"

namespace qx::expression::functions::registry {
namespace {

// ---------------------------------------------------------------------------------------------
// Masks

// Whether any cell of `mask` is true: natively for a contiguous boolean array, else numpy.any.
int any_true(State& st, PyObject* mask) {
  if (PyArray_CheckExact(mask)) {
    auto* a = reinterpret_cast<PyArrayObject*>(mask);
    if (PyArray_TYPE(a) == NPY_BOOL && PyArray_IS_C_CONTIGUOUS(a)) {
      const char* p = PyArray_BYTES(a);
      const npy_intp n = PyArray_SIZE(a);
      for (npy_intp i = 0; i < n; ++i) {
        if (p[i] != 0) return 1;
      }
      return 0;
    }
  }
  if (PyArray_IsScalar(mask, Bool)) return PyObject_IsTrue(mask);
  Ref any = Ref::steal(PyObject_CallOneArg(st.np_any.get(), mask));
  return any ? PyObject_IsTrue(any.get()) : -1;
}

// Whether a float64, float32 or float16 array has a NaN cell (or an infinite one, with
// `inf_counts`), as numpy's isnan and isinf read its cells: 1 or 0, or -1 for another array or a
// layout that the scan does not read (the caller then asks numpy).
int float_has_invalid(PyArrayObject* a, bool inf_counts) {
  const int type = PyArray_TYPE(a);
  const int bytes = type == NPY_DOUBLE ? 8 : type == NPY_FLOAT ? 4 : type == NPY_HALF ? 2 : 0;
  if (bytes == 0 || !PyArray_ISNOTSWAPPED(a)) return -1;
  const bool contiguous = PyArray_IS_C_CONTIGUOUS(a);
  if (!contiguous && PyArray_NDIM(a) != 1) return -1;
  const npy_intp stride = contiguous ? bytes : PyArray_STRIDE(a, 0);
  return cells_have_gap(PyArray_BYTES(a), stride, PyArray_SIZE(a), bytes, inf_counts) ? 1 : 0;
}

int float64_has_invalid(PyArrayObject* a, bool inf_counts) {
  return PyArray_TYPE(a) == NPY_DOUBLE ? float_has_invalid(a, inf_counts) : -1;
}

// Whether a float32 or float16 scalar is neither NaN nor (with `inf_counts`) infinite.
bool cell_valid(PyObject* scalar, bool inf_counts) {
  if (PyArray_IsScalar(scalar, Half)) {
    return !is_gap<2>(PyArrayScalar_VAL(scalar, Half), inf_counts);
  }
  return !is_gap<4>(std::bit_cast<std::uint32_t>(PyArrayScalar_VAL(scalar, Float)), inf_counts);
}

bool is_integer_or_bool(int type) { return PyTypeNum_ISINTEGER(type) || PyTypeNum_ISBOOL(type); }

// ---------------------------------------------------------------------------------------------
// float_vectorize

Ref to_numeric(State& st, PyObject* value) {
  if (numeric_unchanged(value)) return Ref::borrow(value);
  // A list or object array of numbers and None: pandas' reading of it, made here (columns.h),
  // while the reading is pandas' own and numpy's settings can be read (where they cannot, pandas'
  // reading meets numpy's error).
  if (st.objects_read_here && holds_objects(value) && NumpyState(st.settings).known()) {
    if (Column column; column.read(value)) return column_copy(column);
  }
  PyObject* args[] = {value, st.coerce.get()};
  return Ref::steal(PyObject_Vectorcall(st.to_numeric.get(), args, 1, st.kw_errors.get()));
}

// The steps after the call of `func`, as numpy does them: float results made numpy float64,
// a zero-dimensional result made one cell, invalid cells found and given the default, a single
// cell unwrapped.
Ref finish_float_generic(State& st, Ref result, PyObject* coerce_inf, PyObject* default_value) {
  Ref ndim = attr<"ndim">(result.get());
  if (!ndim) return Ref();
  int single = PyObject_RichCompareBool(ndim.get(), st.zero.get(), Py_EQ);
  if (single < 0) return Ref();
  if (single) {
    result = reshape_to_size(result.get());
    if (!result) return Ref();
  }
  Ref mask = Ref::steal(PyObject_CallOneArg(st.isnan.get(), result.get()));
  if (!mask) return Ref();
  int inf_counts = PyObject_IsTrue(coerce_inf);
  if (inf_counts < 0) return Ref();
  if (inf_counts) {
    Ref inf = Ref::steal(PyObject_CallOneArg(st.isinf.get(), result.get()));
    if (!inf) return Ref();
    mask = Ref::steal(PyNumber_Or(mask.get(), inf.get()));
    if (!mask) return Ref();
  }
  int any = any_true(st, mask.get());
  if (any < 0) return Ref();
  if (any) {
    // A default that numpy's isnan accepts is a number: the result becomes float; any other
    // default needs an object array.
    Ref probe = Ref::steal(PyObject_CallOneArg(st.isnan.get(), default_value));
    bool numeric = true;
    if (!probe) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return Ref();
      PyErr_Clear();
      numeric = false;
    }
    result = numeric ? astype<"float">(result.get()) : astype<"object">(result.get());
    if (!result || PyObject_SetItem(result.get(), mask.get(), default_value) < 0) return Ref();
  }
  if (single) return Ref::steal(PyObject_GetItem(result.get(), st.zero.get()));
  return result;
}

// A numpy float64 scalar result whose one cell is invalid: the default as float64 where that
// is what numpy's assignment gives, the default itself for None; null with no exception set
// when the general route must decide.
Ref invalid_scalar_default(PyObject* default_value) {
  if (default_value == Py_None) return Ref::borrow(Py_None);
  if (PyFloat_CheckExact(default_value)) return new_float64(PyFloat_AS_DOUBLE(default_value));
  if (PyBool_Check(default_value)) return new_float64(default_value == Py_True ? 1.0 : 0.0);
  if (PyLong_CheckExact(default_value)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(default_value, &overflow);
    if (v == -1 && PyErr_Occurred()) return Ref();
    if (!overflow) return new_float64(static_cast<double>(v));
  }
  return Ref();
}

// PyObject_IsTrue, with the bools it is mostly handed answered inline.
int truth(PyObject* flag) {
  if (flag == Py_True) return 1;
  return flag == Py_False ? 0 : PyObject_IsTrue(flag);
}

Ref finish_float(State& st, Ref result, PyObject* coerce_inf, PyObject* default_value) {
  PyObject* r = result.get();
  if (!Py_IS_TYPE(r, &PyDoubleArrType_Type) && PyFloat_Check(r)) {
    result = new_float64(PyFloat_AS_DOUBLE(r));
    if (!result) return Ref();
    r = result.get();
  }
  // The common shapes run natively; the rest go through numpy step by step.
  if (Py_IS_TYPE(r, &PyDoubleArrType_Type)) {
    int inf_counts = truth(coerce_inf);
    if (inf_counts < 0) return Ref();
    double v = PyArrayScalar_VAL(r, Double);
    if (!std::isnan(v) && !(inf_counts && std::isinf(v))) return result;
    Ref fill = invalid_scalar_default(default_value);
    if (fill || PyErr_Occurred()) return fill;
  } else if (Py_IS_TYPE(r, &PyFloatArrType_Type) || Py_IS_TYPE(r, &PyHalfArrType_Type)) {
    int inf_counts = truth(coerce_inf);
    if (inf_counts < 0) return Ref();
    if (cell_valid(r, inf_counts != 0)) return result;  // what its one-cell array gives back
  } else if (PyArray_CheckAnyScalarExact(r) &&
             (PyArray_IsScalar(r, Integer) || PyArray_IsScalar(r, Bool))) {
    // numpy's isnan and isinf are false for every integer and boolean.
    return truth(coerce_inf) < 0 ? Ref() : std::move(result);
  } else if (PyArray_CheckExact(r) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(r)) >= 1) {
    auto* a = reinterpret_cast<PyArrayObject*>(r);
    int inf_counts = truth(coerce_inf);
    if (inf_counts < 0) return Ref();
    if (is_integer_or_bool(PyArray_TYPE(a))) return result;
    if (float_has_invalid(a, inf_counts != 0) == 0) return result;
  }
  return finish_float_generic(st, std::move(result), coerce_inf, default_value);
}

// run_float_vectorize_native's native loops (float64_loop_result, then integer_loop_result)
// over `data`, before the invalid-cell step.
[[gnu::always_inline]] inline Ref native_loops(State& st, NumpyState& numpy, PyObject* func,
                                               PyObject* const* data, Py_ssize_t ndata,
                                               const Column* column) {
  Ref native = float64_loop_result(st, numpy, func, data, ndata, column);
  if (!native && !PyErr_Occurred()) {
    native = integer_loop_result(st, func, data, ndata, column);
  }
  return native;
}

// The same for anything but a number of the host's or numpy's float64 scalar: a column
// (columns.h: an array, a list or object array read once as pandas reads it, a numpy integer or
// boolean scalar), the library's cast of it or the loops over it; or another value, the loops
// over it. Out of line: the path of a number stays short.
[[gnu::noinline]] Ref column_path(State& st, PyObject* func, PyObject* coerce_inf,
                                  PyObject* default_value, PyObject* const* data,
                                  Py_ssize_t ndata) {
  NumpyState numpy(st.settings);
  Column column;
  Ref native;
  if (!column.read(data[0])) {
    native = native_loops(st, numpy, func, data, ndata, nullptr);
  } else {
    // A list or object array is numeric_reading's to read where that is not pandas' own; a
    // column numpy converts first is numpy's where its settings cannot be read.
    if ((column.objects && !st.objects_read_here) || (column.converted() && !numpy.known())) {
      return Ref();
    }
    if (func == st.np_array_own.get()) {
      Ref copy = cast_native(numpy, coerce_inf, default_value, ndata, column);
      if (copy || PyErr_Occurred()) return copy;  // the cast's copy, filled
    }
    native = native_loops(st, numpy, func, data, ndata, &column);
  }
  if (!native) return Ref();
  return finish_float(st, std::move(native), coerce_inf, default_value);
}

// run_float_vectorize_native over at least one argument, inline here: float_vectorize's path
// of a number stays short. Whether numpy's routines are still its own is decided before the
// value is read: deciding compares namespace keys, whose __eq__ may be a caller's, which may
// empty a list whose items a column reads where they lie.
[[gnu::always_inline]] inline Ref native_path(State& st, PyObject* func, PyObject* coerce_inf,
                                              PyObject* default_value, PyObject* const* data,
                                              Py_ssize_t ndata, PyObject* kwnames) {
  if (kwnames != nullptr || !numpy_routines_own(st)) return Ref();
  PyObject* value = data[0];
  if (!PyFloat_CheckExact(value) && !PyLong_CheckExact(value) && !PyBool_Check(value) &&
      !Py_IS_TYPE(value, &PyDoubleArrType_Type)) {
    return column_path(st, func, coerce_inf, default_value, data, ndata);
  }
  NumpyState numpy(st.settings);
  Ref native = native_loops(st, numpy, func, data, ndata, nullptr);
  if (!native) return Ref();
  return finish_float(st, std::move(native), coerce_inf, default_value);
}

}  // namespace

Ref run_float_vectorize_native(State& st, PyObject* func, PyObject* coerce_inf,
                               PyObject* default_value, PyObject* const* data, Py_ssize_t ndata,
                               PyObject* kwnames) {
  if (ndata < 1) return Ref();
  return native_path(st, func, coerce_inf, default_value, data, ndata, kwnames);
}

// float_vectorize with `data` holding the data argument, the further positional arguments
// (`ndata` in all) and then the values of `kwnames`.
Ref run_float_vectorize(State& st, PyObject* func, PyObject* coerce_inf, PyObject* default_value,
                        PyObject* const* data, Py_ssize_t ndata, PyObject* kwnames) {
  if (ndata < 1) {
    raise_index_error();
    return Ref();
  }
  Ref native = native_path(st, func, coerce_inf, default_value, data, ndata, kwnames);
  if (native || PyErr_Occurred()) return native;
  // Over a value that numpy converts first, no step runs here where numpy's settings cannot be
  // read: numpy's own steps do, and raise numpy's error (converted_first).
  const bool native_steps = !converted_first(data[0]) || NumpyState(st.settings).known();
  Ref value = to_numeric(st, data[0]);
  if (!value) return Ref();
  ArgBuffer buf(static_cast<size_t>(ndata + count(kwnames)));
  buf.fill(0, data, buf.size());
  buf[0] = value.get();
  // The reading is what `func` is given: the native loops may take that call.
  if (value.get() != data[0] && native_steps) {
    native =
        run_float_vectorize_native(st, func, coerce_inf, default_value, buf.data(), ndata, kwnames);
    if (native || PyErr_Occurred()) return native;
  }
  Ref result = call(func, buf.data(), ndata, kwnames);
  if (!result) return Ref();
  if (!native_steps) return finish_float_generic(st, std::move(result), coerce_inf, default_value);
  return finish_float(st, std::move(result), coerce_inf, default_value);
}

// True when pandas.to_numeric(value, errors="coerce") gives `value` itself: numbers of the
// host and of numpy, and numeric or boolean arrays of at most one dimension.
bool numeric_unchanged(PyObject* value) {
  if (PyFloat_CheckExact(value) || PyLong_CheckExact(value) || PyBool_Check(value)) return true;
  if (PyArray_CheckAnyScalarExact(value)) {
    return (PyArray_IsScalar(value, Number) || PyArray_IsScalar(value, Bool)) &&
           !PyArray_IsScalar(value, Timedelta);
  }
  if (PyArray_CheckExact(value)) {
    auto* a = reinterpret_cast<PyArrayObject*>(value);
    int type = PyArray_TYPE(a);
    return PyArray_NDIM(a) <= 1 && (PyTypeNum_ISBOOL(type) || PyTypeNum_ISINTEGER(type) ||
                                    PyTypeNum_ISFLOAT(type) || PyTypeNum_ISCOMPLEX(type));
  }
  return false;
}

Ref run_numeric_reading(State& st, PyObject* value) { return to_numeric(st, value); }

int run_float64_has_invalid(PyArrayObject* a, bool inf_counts) {
  return float64_has_invalid(a, inf_counts);
}

// float_vectorize(func, coerce_inf, default, *args, **kwargs)
PyObject* float_vectorize_kernel(PyObject* registry, PyObject* const* args, size_t nargsf,
                                 PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs < 3 || names_one_of(kwnames, {"func", "coerce_inf", "default"})) {
    // Named parameters given by keyword leave *args empty, if the call binds at all.
    if (binds("float_vectorize", kFloatVectorizeParams, args, nargsf, kwnames)) {
      raise_index_error();
    }
    return nullptr;
  }
  State* st = state(registry);
  if (st == nullptr) return nullptr;
  return run_float_vectorize(*st, args[0], args[1], args[2], args + 3, nargs - 3, kwnames)
      .release();
}

// ---------------------------------------------------------------------------------------------
// string_vectorize

namespace {

Ref object_array(State& st, PyObject* value) {
  PyObject* object = interned<"object">();
  if (object == nullptr) return Ref();
  PyObject* args[] = {value, object};
  return Ref::steal(PyObject_Vectorcall(st.np_array.get(), args, 1, st.kw_dtype.get()));
}

// Replaces the Date and DateTime items along the first axis of the object array `value` by
// their strftime() texts.
bool dates_to_text(PyObject* registry, PyObject* value) {
  if (!PyArray_Check(value) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(value)) != 1) {
    return true;  // the items of a higher-dimensional array are its rows: never dates
  }
  const Py_ssize_t n = PyArray_DIM(reinterpret_cast<PyArrayObject*>(value), 0);
  Ref date, date_time;
  std::vector<Py_ssize_t> found;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!date) {
      date = lookup<"Date">(registry);
      date_time = lookup<"DateTime">(registry);
      if (!date || !date_time) return false;
    }
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return false;
    int is_date = PyObject_IsInstance(item.get(), date.get());
    if (is_date == 0) is_date = PyObject_IsInstance(item.get(), date_time.get());
    if (is_date < 0) return false;
    if (is_date) found.push_back(i);
  }
  RefVector<Ref> texts;
  texts.reserve(found.size());
  for (Py_ssize_t i : found) {
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return false;
    Ref text = call_method<"strftime">(item.get());
    if (!text) return false;
    texts.push_back(std::move(text));
  }
  for (size_t k = 0; k < found.size(); ++k) {
    if (PySequence_SetItem(value, found[k], texts[k].get()) < 0) return false;
  }
  return true;
}

// The cells of the object array `value` that hold None itself, as a boolean array of its shape.
// Found by identity: a cell whose __eq__ answers True for everything is not None.
Ref none_cells(PyObject* value) {
  Ref contiguous = Ref::steal(
      reinterpret_cast<PyObject*>(PyArray_GETCONTIGUOUS(reinterpret_cast<PyArrayObject*>(value))));
  if (!contiguous) return Ref();
  auto* a = reinterpret_cast<PyArrayObject*>(contiguous.get());
  Ref mask = Ref::steal(PyArray_SimpleNew(PyArray_NDIM(a), PyArray_DIMS(a), NPY_BOOL));
  if (!mask) return Ref();
  auto* cells = static_cast<PyObject**>(PyArray_DATA(a));
  auto* marks = static_cast<npy_bool*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(mask.get())));
  const npy_intp n = PyArray_SIZE(a);
  for (npy_intp i = 0; i < n; ++i) marks[i] = cells[i] == nullptr || cells[i] == Py_None;
  return mask;
}

// The number of dimensions of a result: natively for numpy's types, else its `ndim`, compared
// with 0 as the host compares.
int is_zero_dimensional(State& st, PyObject* result) {
  if (PyArray_Check(result)) return PyArray_NDIM(reinterpret_cast<PyArrayObject*>(result)) == 0;
  if (PyArray_IsScalar(result, Generic)) return 1;
  Ref ndim = attr<"ndim">(result);
  if (!ndim) return -1;
  return PyObject_RichCompareBool(ndim.get(), st.zero.get(), Py_EQ);
}

}  // namespace

Ref run_string_vectorize(PyObject* registry, PyObject* func, PyObject* default_value,
                         PyObject* const* data, Py_ssize_t ndata, PyObject* kwnames) {
  State* stp = state(registry);
  if (stp == nullptr) return Ref();
  State& st = *stp;
  if (ndata < 1) {
    raise_index_error();
    return Ref();
  }
  Ref value = object_array(st, data[0]);
  if (!value) return Ref();
  int single = is_zero_dimensional(st, value.get());
  if (single < 0) return Ref();
  if (single) {
    value = reshape_to_size(value.get());
    if (!value) return Ref();
  }
  if (!dates_to_text(registry, value.get())) return Ref();
  if (single) {
    value = Ref::steal(PySequence_GetItem(value.get(), 0));
    if (!value) return Ref();
  }
  value = object_array(st, value.get());
  if (!value) return Ref();
  Ref mask = none_cells(value.get());
  if (!mask || !check_nesting(value.get(), " in string_vectorize")) return Ref();
  value = astype<"str">(value.get());
  if (!value) return Ref();
  ArgBuffer buf(static_cast<size_t>(ndata + count(kwnames)));
  buf.fill(0, data, buf.size());
  buf[0] = value.get();
  Ref result = call(func, buf.data(), ndata, kwnames);
  if (!result) return Ref();
  single = is_zero_dimensional(st, result.get());
  if (single < 0) return Ref();
  if (single) {
    result = reshape_to_size(result.get());
    if (!result) return Ref();
  }
  int any = any_true(st, mask.get());
  if (any < 0) return Ref();
  if (any) {
    result = astype<"object">(result.get());
    if (!result || PyObject_SetItem(result.get(), mask.get(), default_value) < 0) return Ref();
    result = PyUnicode_Check(default_value) ? astype<"str">(result.get())
                                            : astype<"object">(result.get());
    if (!result) return Ref();
  }
  if (single) return Ref::steal(PyObject_GetItem(result.get(), st.zero.get()));
  return result;
}

// string_vectorize(func, default, *args, **kwargs)
PyObject* string_vectorize_kernel(PyObject* registry, PyObject* const* args, size_t nargsf,
                                  PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs < 2 || names_one_of(kwnames, {"func", "default"})) {
    if (binds("string_vectorize", kStringVectorizeParams, args, nargsf, kwnames)) {
      raise_index_error();
    }
    return nullptr;
  }
  return run_string_vectorize(registry, args[0], args[1], args + 2, nargs - 2, kwnames).release();
}

}  // namespace qx::expression::functions::registry
