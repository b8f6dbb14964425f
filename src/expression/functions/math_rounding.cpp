// The math module's casting and rounding functions (math_rounding.h): both routes of each, the
// module's steps and, for drop_nan and clip, the native path that stands in for them.
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "common/calls.h"
#include "common/messages.h"
#include "common/module.h"
#include "common/numpy.h"

#include "expression/functions/base.h"
#include "expression/functions/columns.h"
#include "expression/functions/math_module.h"
#include "expression/functions/math_rounding.h"

namespace qx::expression::functions::math {
namespace {

// ---------------------------------------------------------------------------------------------
// The numbers the cast with NaN for invalid cells reads

// The numbers of a value that the cast with NaN for invalid cells reads cell by cell, read in
// place: a host float, int (within int64) or bool, numpy's boolean, integer or float64 scalar,
// or a one-dimensional boolean, integer or float64 array in the machine's byte order. `descr`
// is the dtype of what the cast gives: the array's own, or the number's.
struct Numbers {
  Column cells;               // the array's cells, or the number's one cell
  PyObject* array = nullptr;  // the array read (borrowed), null for a single value
  Ref descr;
};

// Reads the numbers of `value`; false with no exception set where they cannot be read so.
bool numbers_of(PyObject* value, Numbers& out) {
  auto host = [&](int type, auto v) {
    out.descr = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type)));
    if (!out.descr) {
      PyErr_Clear();
      return false;
    }
    out.cells.hold(type, &v, sizeof v);
    return true;
  };
  if (PyFloat_CheckExact(value)) return host(NPY_DOUBLE, PyFloat_AS_DOUBLE(value));
  if (PyBool_Check(value)) return host(NPY_BOOL, static_cast<npy_bool>(value == Py_True));
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    return overflow == 0 && host(NPY_LONG, v);  // numpy holds a larger int otherwise
  }
  if (PyArray_CheckAnyScalarExact(value)) {
    if (!PyArray_IsScalar(value, Double)) {
      // numpy's integer and boolean scalars, as a column reads them.
      if (!out.cells.read(value)) return false;
    } else {
      out.cells.hold(NPY_DOUBLE, &PyArrayScalar_VAL(value, Double), sizeof(double));
    }
    out.descr = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(out.cells.type)));
    if (!out.descr) PyErr_Clear();
    return static_cast<bool>(out.descr);
  }
  if (!PyArray_CheckExact(value) || holds_objects(value) || !out.cells.read(value) ||
      (out.cells.kind != Column::Kind::kFloat64 && out.cells.kind != Column::Kind::kInteger)) {
    return false;
  }
  out.descr = Ref::borrow(
      reinterpret_cast<PyObject*>(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(value))));
  out.array = value;
  return true;
}

// The cells as numpy casts them to float64, every cell that is not finite made NaN: what the
// cast with NaN for invalid cells gives, read as float64. Float64 cells side by side are read
// where they lie, in the one pass; any others are cast into `out` first (integer and boolean
// cells, all finite, need no more).
void cast_to_float64(const Numbers& numbers, double* out) {
  const Column& column = numbers.cells;
  const npy_intp n = column.size;
  const double* in = out;
  if (column.kind == Column::Kind::kFloat64 && column.plain()) {
    in = column.doubles().cells;
  } else {
    ColumnBlocks(column, Fill::kNone).block(0, n, out);
    if (column.kind == Column::Kind::kInteger) return;  // every integer is finite
  }
  for (npy_intp i = 0; i < n; ++i) {
    out[i] = std::isfinite(in[i]) ? in[i] : std::numeric_limits<double>::quiet_NaN();
  }
}

// A ufunc's float64 loop over n cells in place, with each bound one float64 for every cell.
void run_in_place(const Float64Loop& loop, double* cells, npy_intp n, double* first,
                  double* second = nullptr) {
  auto* data = reinterpret_cast<char*>(cells);
  char* args[] = {data, reinterpret_cast<char*>(first),
                  second != nullptr ? reinterpret_cast<char*>(second) : data, data};
  npy_intp dims[] = {n};
  constexpr npy_intp kCell = sizeof(double);
  npy_intp steps[] = {kCell, 0, second != nullptr ? 0 : kCell, kCell};
  reinterpret_cast<PyUFuncGenericFunction>(loop.loop)(args, dims, steps, loop.data);
}

// The object array of n float64 cells as float_vectorize leaves a result with a NaN cell:
// floats, None in place of NaN.
Ref none_for_nan(const double* cells, npy_intp n) {
  Ref result = Ref::steal(PyArray_SimpleNew(1, &n, NPY_OBJECT));
  if (!result) return Ref();
  auto* items =
      static_cast<PyObject**>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
  for (npy_intp i = 0; i < n; ++i) {
    PyObject* item = std::isnan(cells[i]) ? Py_NewRef(Py_None) : PyFloat_FromDouble(cells[i]);
    if (item == nullptr) return Ref();
    Py_XSETREF(items[i], item);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// drop_nan and clip over numbers read in place

// drop_nan(value) for a number or a one-dimensional boolean, integer or float64 array while its
// steps are the module's own: the cells the cast leaves finite, in order, in the array type the
// cast gives. Null with no exception set where the general way must run.
Ref native_drop_nan(PyObject* module, PyObject* value) {
  // Decided before the cells are read: deciding compares namespace keys, whose __eq__ may be a
  // caller's and may change or free the cells.
  State* st = decided_state(module);
  if (st == nullptr || !st->own.drop_nan) return Ref();
  Numbers numbers;
  if (!numbers_of(value, numbers)) return Ref();
  const Column& cells = numbers.cells;
  auto finite = [&](npy_intp i) {
    double v;
    std::memcpy(&v, cells.cells + i * cells.stride, sizeof v);
    return std::isfinite(v);
  };
  // Integer and boolean cells are all kept.
  const bool floats = cells.kind == Column::Kind::kFloat64;
  auto keep = [&](npy_intp i) { return !floats || finite(i); };
  npy_intp kept = cells.size;
  if (floats) {
    // Counted in a variable of its own: kept's address goes to numpy below, and a loop that
    // counted into it stored it at every cell.
    npy_intp count = 0;
    for (npy_intp i = 0; i < cells.size; ++i) count += finite(i) ? 1 : 0;
    kept = count;
  }
  if (kept == cells.size && numbers.array != nullptr) {
    return array_copy(numbers.array, NPY_CORDER);
  }
  auto* descr = reinterpret_cast<PyArray_Descr*>(numbers.descr.get());
  Py_INCREF(descr);  // stolen by the new array
  Ref result = Ref::steal(
      PyArray_NewFromDescr(&PyArray_Type, descr, 1, &kept, nullptr, nullptr, 0, nullptr));
  if (!result) return Ref();
  compact_cells(cells.cells, cells.size, cells.stride, static_cast<size_t>(cells.width), kept,
                PyArray_BYTES(reinterpret_cast<PyArrayObject*>(result.get())), keep);
  return result;
}

// clip(value, low, high) for a number or a one-dimensional boolean, integer or float64 array
// and bounds that are None or numbers, while its steps are the module's own: there the cast
// and the bounds' conversions run nothing of a caller's, so the bounds are checked first, and
// numpy's clip runs as its float64 loops over the cells the cast gives. Null with the steps'
// error (no bound, a bound that float() refuses), or with no exception set where the general
// way must run.
Ref native_clip(PyObject* module, PyObject* value, PyObject* low, PyObject* high) {
  auto number = [](PyObject* b) {
    return b == Py_None || PyFloat_CheckExact(b) || PyLong_CheckExact(b) || PyBool_Check(b);
  };
  // Decided before the cells are read, as native_drop_nan decides.
  State* st = decided_state(module);
  if (st == nullptr || !st->own.clip) return Ref();
  Numbers numbers;
  if (!number(low) || !number(high) || !numbers_of(value, numbers)) return Ref();
  if (low == Py_None && high == Py_None) {
    PyErr_SetString(PyExc_ValueError, messages::kClipBounds);
    return Ref();
  }
  double bounds[2] = {};
  for (int i = 0; i < 2; ++i) {
    PyObject* bound = i == 0 ? low : high;
    if (bound == Py_None) continue;
    Ref read = float_of(bound);
    if (!read) return Ref();
    bounds[i] = PyFloat_AS_DOUBLE(read.get());
  }
  const npy_intp n = numbers.cells.size;
  Ref result = Ref::steal(PyArray_SimpleNew(1, &n, NPY_DOUBLE));
  if (!result) return Ref();
  auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
  cast_to_float64(numbers, out);
  const bool quiet = runs_quietly([&] {
    if (low == Py_None) {
      run_in_place(st->clip_high, out, n, &bounds[1]);
    } else if (high == Py_None) {
      run_in_place(st->clip_low, out, n, &bounds[0]);
    } else {
      run_in_place(st->clip_both, out, n, &bounds[0], &bounds[1]);
    }
  });
  if (!quiet) return Ref();
  const bool nan = float64_has_invalid(result.get(), false) != 0;
  if (numbers.array == nullptr) return nan ? Ref::borrow(Py_None) : new_float64(out[0]);
  return nan ? none_for_nan(out, n) : std::move(result);
}

// ---------------------------------------------------------------------------------------------
// Rounding

// round(value, precision=0): numpy's rounding, halves to even; None when the precision does
// not read as an integer.
PyObject* round(PyObject* module, PyObject* const* args) {
  Ref precision = cast_int(module, args[1]);
  if (!precision) return nullptr;
  if (precision.get() == Py_None) Py_RETURN_NONE;
  PyObject* data[] = {args[0], precision.get()};
  return numpy_vectorized<"round">(module, false, Py_None, data).release();
}

// np.<Routine> as the module reads it now, to be called on `data`. numpy's own `fix` warns at
// every call that it is deprecated in favour of `trunc`, which gives the same values for every
// input (from numpy 2.5 `fix` is a call of `trunc`): while the module's `np.fix` is numpy's own,
// numpy's `trunc` runs in its place for data that cannot override `fix` (an exact array, a numpy
// scalar or a host number: a subclass may define its own `fix` through __array_function__, which
// `trunc`, a ufunc, never asks); any other `fix` (a rebound `np` or `np.fix`) is called as it is.
template <FixedText Routine>
Ref rounding_routine(PyObject* module, PyObject* data) {
  if constexpr (std::string_view(Routine.text) == "fix") {
    const State* st = decided_state(module);
    if (st != nullptr && st->own.fix &&
        (PyArray_CheckExact(data) || PyArray_CheckAnyScalarExact(data) ||
         PyFloat_CheckExact(data) || PyLong_CheckExact(data))) {
      return Ref::borrow(st->trunc.get());
    }
  }
  return lookup<FixedText("np.") + Routine>(module);
}

// floor, ceil and fix (value, precision=0): np.<Routine> of the value, or at a precision p the
// rounding of value * 10 ** p divided by 10 ** p; None when the precision does not read as an
// integer.
template <FixedText Routine>
PyObject* round_to(PyObject* module, PyObject* const* args) {
  Ref precision = cast_int(module, args[1]);
  if (!precision) return nullptr;
  if (precision.get() == Py_None) Py_RETURN_NONE;
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return nullptr;
  int whole = PyObject_RichCompareBool(precision.get(), zero.get(), Py_EQ);
  if (whole < 0) return nullptr;
  Ref factor = whole ? Ref() : scale_factor(precision.get());
  if (!whole && !factor) return nullptr;
  Ref value = integer_reading(args[0]);
  if (!value) return nullptr;
  if (whole) {
    Ref rounding = rounding_routine<Routine>(module, value.get());
    if (!rounding) return nullptr;
    return float_vectorize(module, rounding.get(), false, Py_None, {value.get()}).release();
  }
  if (!product_fits(value.get(), factor.get())) return nullptr;
  Ref multiply = lookup<"np.multiply">(module);
  if (!multiply) return nullptr;
  Ref nan = lookup<"np.nan">(module);
  if (!nan) return nullptr;
  Ref scaled =
      float_vectorize(module, multiply.get(), false, nan.get(), {value.get(), factor.get()});
  if (!scaled) return nullptr;
  Ref rounding = rounding_routine<Routine>(module, scaled.get());
  if (!rounding) return nullptr;
  Ref rounded = float_vectorize(module, rounding.get(), false, nan.get(), {scaled.get()});
  if (!rounded) return nullptr;
  Ref divide = lookup<"np.true_divide">(module);
  if (!divide) return nullptr;
  return float_vectorize(module, divide.get(), false, Py_None, {rounded.get(), factor.get()})
      .release();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The kernels

// cast_float(value, default=None): the value as numbers; NaN, infinite and unreadable cells
// become `default`.
PyObject* func_cast_float(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return numpy_vectorized<"array">(module, true, args[1], {args, 1}).release();
}

// drop_nan(value): the finite cells of the value read as numbers, in order, always an array.
PyObject* func_drop_nan(PyObject* module, PyObject* const* args, Py_ssize_t) {
  if (Ref kept = native_drop_nan(module, args[0]); kept || PyErr_Occurred()) {
    return kept.release();
  }
  Ref nan = lookup<"np.nan">(module);
  if (!nan) return nullptr;
  Ref cast = call_global<"func_cast_float">(module, args[0], nan.get());
  if (!cast) return nullptr;
  Ref isfinite = lookup<"np.isfinite">(module);
  if (!isfinite) return nullptr;
  Ref mask = Ref::steal(PyObject_CallOneArg(isfinite.get(), cast.get()));
  if (!mask) return nullptr;
  return PyObject_GetItem(cast.get(), mask.get());
}

PyObject* func_round(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return round(module, args);
}
PyObject* func_floor(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return round_to<"floor">(module, args);
}
PyObject* func_ceil(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return round_to<"ceil">(module, args);
}
PyObject* func_fix(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return round_to<"fix">(module, args);
}
PyObject* func_rint(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return numpy_float<"rint">(module, args, nargs);
}

// clip(value, min_value=None, max_value=None): the value cast with NaN for invalid cells, then
// np.clip between the bounds read as floats; NaN results become None.
PyObject* func_clip(PyObject* module, PyObject* const* args, Py_ssize_t) {
  if (Ref clipped = native_clip(module, args[0], args[1], args[2]); clipped || PyErr_Occurred()) {
    return clipped.release();
  }
  Ref nan = lookup<"np.nan">(module);
  if (!nan) return nullptr;
  Ref value = cast_float_with(module, args[0], nan.get());
  if (!value) return nullptr;
  if (args[1] == Py_None && args[2] == Py_None) {
    PyErr_SetString(PyExc_ValueError, messages::kClipBounds);
    return nullptr;
  }
  Ref low = args[1] == Py_None ? Ref::borrow(Py_None) : float_of(args[1]);
  if (!low) return nullptr;
  Ref high = args[2] == Py_None ? Ref::borrow(Py_None) : float_of(args[2]);
  if (!high) return nullptr;
  Ref routine = lookup<"np.clip">(module);
  if (!routine) return nullptr;
  return float_vectorize(module, routine.get(), false, Py_None,
                         {value.get(), low.get(), high.get()})
      .release();
}

// ---------------------------------------------------------------------------------------------
// Deprecated rounding aliases

namespace {

// Every double is a whole multiple of 2 ** -1074, so its decimal expansion ends within 1074
// places: formatting with more decimals only appends zeros, which read back as the same number.
constexpr long long kExactDecimals = 1074;

// The format text "%.<digits>f", where `digits` is the precision as "%d" wrote it. A precision
// past the host's limit for formats raises the host's ValueError; one past kExactDecimals is
// written as kExactDecimals, so no text grows with the precision. A negative one is kept, for
// the host's formatting to reject.
Ref fixed_format(PyObject* digits) {
  Ref precision = Ref::steal(PyLong_FromUnicodeObject(digits, 10));
  if (!precision) return Ref();
  int overflow = 0;
  long long p = PyLong_AsLongLongAndOverflow(precision.get(), &overflow);
  if (p == -1 && PyErr_Occurred()) return Ref();
  if (overflow > 0 || p > INT_MAX) {
    PyErr_SetString(PyExc_ValueError, messages::kPrecisionTooBig);
    return Ref();
  }
  if (p > kExactDecimals) return Ref::steal(PyUnicode_FromFormat("%%.%lldf", kExactDecimals));
  return Ref::steal(PyUnicode_FromFormat("%%.%Uf", digits));
}

// to_float_fixed(x, precision): float() of x formatted with "%.<precision>f".
PyObject* to_float_fixed(PyObject* module, PyObject* const* args) {
  if (!log_deprecated(module, messages::kToFloatFixedDeprecated)) return nullptr;
  Ref integer = Ref::steal(PyUnicode_FromString("%d"));
  if (!integer) return nullptr;
  Ref wrapped = Ref::steal(PyTuple_Pack(1, args[1]));
  if (!wrapped) return nullptr;
  Ref digits = Ref::steal(PyUnicode_Format(integer.get(), wrapped.get()));
  if (!digits) return nullptr;
  Ref number = float_of(args[0]);
  if (!number) return nullptr;
  Ref format = fixed_format(digits.get());
  if (!format) return nullptr;
  Ref text = Ref::steal(PyUnicode_Format(format.get(), number.get()));
  if (!text) return nullptr;
  return PyNumber_Float(text.get());
}

// Whether `num * n` repeats `num` for an int n: texts, byte strings, lists and tuples, and
// numpy arrays of texts or bytes.
bool repeats(PyObject* num) {
  if (PyArray_Check(num)) {
    const int type = PyArray_TYPE(reinterpret_cast<PyArrayObject*>(num));
    return type == NPY_UNICODE || type == NPY_STRING;
  }
  return PyUnicode_Check(num) || PyBytes_Check(num) || PyByteArray_Check(num) ||
         PyList_Check(num) || PyTuple_Check(num);
}

// round_down and round_up (num, decimals=0): float(np.<Routine>(num * 10 ** decimals) /
// 10 ** decimals), the factor computed for each use.
template <FixedText Routine, const char* Notice>
PyObject* round_deprecated(PyObject* module, PyObject* const* args) {
  if (!log_deprecated(module, Notice)) return nullptr;
  Ref factor = scale_factor(args[1]);
  if (!factor) return nullptr;
  // A text or a sequence times an integer factor is that many copies of it, which np.<Routine>
  // or the float conversion then refuses all the same; two copies fail the same way without a
  // value whose size grows with the factor.
  Ref multiplier = Ref::borrow(factor.get());
  if (PyLong_Check(factor.get()) && repeats(args[0])) {
    Ref two = Ref::steal(PyLong_FromLong(2));
    if (!two) return nullptr;
    int more = PyObject_RichCompareBool(factor.get(), two.get(), Py_GT);
    if (more < 0) return nullptr;
    if (more) multiplier = std::move(two);
  }
  Ref product = Ref::steal(PyNumber_Multiply(args[0], multiplier.get()));
  if (!product) return nullptr;
  Ref rounded = call_global<FixedText("np.") + Routine>(module, product.get());
  if (!rounded) return nullptr;
  factor = scale_factor(args[1]);
  if (!factor) return nullptr;
  Ref quotient = Ref::steal(PyNumber_TrueDivide(rounded.get(), factor.get()));
  if (!quotient) return nullptr;
  return PyNumber_Float(quotient.get());
}

}  // namespace

PyObject* func_to_float_fixed(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return to_float_fixed(module, args);
}
PyObject* func_round_down(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return round_deprecated<"floor", messages::kRoundDownDeprecated>(module, args);
}
PyObject* func_round_up(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return round_deprecated<"ceil", messages::kRoundUpDeprecated>(module, args);
}

}  // namespace qx::expression::functions::math
