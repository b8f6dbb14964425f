// quorvex.sdk.engines.expression.functions.math: the mathematical functions of the expression
// language: casting and rounding, element-wise maps and reductions, statistics and risk
// conversions, and three deprecated rounding aliases.
//
// Every name a function uses (np, float_vectorize, cast_int, func_cast_float, func_shift_, the
// helpers of `mathematical`, log) is read from the module at each call, so a caller who rebinds
// one is obeyed. The kernels hand their numeric work to float_vectorize and numpy; what they do
// themselves is the argument conversions, the order of the steps, and two guards numpy lacks:
// booleans are read as integers before the element-wise maps and the rounding family, and an
// integer product or power that would wrap around its integer type raises OverflowError.
#include <bit>
#include <cfenv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include "common/calls.h"
#include "common/messages.h"
#include "common/module_frame.h"
#include "common/numpy.h"  // before numpy/arrayscalars.h
#include "common/originals.h"

#include <numpy/arrayscalars.h>

#include "expression/functions/base.h"
#include "expression/functions/columns.h"
#include "expression/functions/math_native.h"
#include "expression/modules.h"

namespace qx::expression::functions {
namespace {

using math_native::decided_state;
using math_native::fill_only_copies;
using math_native::Own;
using math_native::plain_float64;
using math_native::State;

// ---------------------------------------------------------------------------------------------
// Calls

// callable(*positional, <Key>=value)
template <FixedText Key>
Ref call_with_keyword(PyObject* callable, std::initializer_list<PyObject*> positional,
                      PyObject* value) {
  PyObject* names = kwnames<Key>();
  if (names == nullptr) return Ref();
  PyObject* args[4] = {};
  size_t n = 0;
  for (PyObject* arg : positional) args[n++] = arg;
  args[n] = value;
  return Ref::steal(PyObject_Vectorcall(callable, args, n, names));
}

// float_vectorize(np.<Routine>, coerce_inf, default_value, *data) as the module reads its names
// now. While its np and float_vectorize are numpy's and the registry's own, as decided, the
// routine and the helper they lead to are taken as they are, with no read of the names.
template <FixedText Routine>
Ref numpy_vectorized(PyObject* module, bool coerce_inf, PyObject* default_value,
                     std::span<PyObject* const> data) {
  if (const State* st = decided_state(module); st != nullptr && st->own.vectorized) {
    constexpr std::size_t k = math_native::vectorized_index(Routine.text);
    static_assert(k < std::size(math_native::kVectorizedNames));
    Ref routine = Ref::borrow(st->vectorized[k].get());
    Ref helper = Ref::borrow(st->float_vectorize.get());
    return float_vectorize_with(helper.get(), routine.get(), coerce_inf, default_value, data);
  }
  Ref routine = lookup<FixedText("np.") + Routine>(module);
  if (!routine) return Ref();
  return float_vectorize(module, routine.get(), coerce_inf, default_value, data);
}

// float_vectorize(np.<Routine>, CoerceInf, None, *args): a numpy routine over the numeric
// reading of the first argument, NaN cells (and infinite ones with CoerceInf) given None.
template <FixedText Routine, bool CoerceInf = false>
PyObject* numpy_float(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return numpy_vectorized<Routine>(module, CoerceInf, Py_None,
                                   std::span<PyObject* const>(args, static_cast<size_t>(nargs)))
      .release();
}

// sum and prod over arrays read in place: float_vectorize's native loops, while the module's
// float_vectorize and numpy's routine are their own.
template <FixedText Routine>
PyObject* numpy_float_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  const State* st = decided_state(module);
  if (st == nullptr || !st->own.vectorized) return nullptr;
  constexpr std::size_t k = math_native::vectorized_index(Routine.text);
  static_assert(k < std::size(math_native::kVectorizedNames));
  Ref routine = Ref::borrow(st->vectorized[k].get());
  Ref helper = Ref::borrow(st->float_vectorize.get());
  return float_vectorize_native(helper.get(), routine.get(), false, Py_None,
                                std::span<PyObject* const>(args, static_cast<size_t>(nargs)))
      .release();
}

PyObject* cast_float(PyObject* module, PyObject* const* args, Py_ssize_t);

// func_cast_float(value, default=fill) with the module's func_cast_float of the moment; while it
// is the module's own, its kernel runs directly.
Ref cast_float_with(PyObject* module, PyObject* value, PyObject* fill) {
  const State* st = decided_state(module);
  if (st != nullptr && st->own.cast) {
    PyObject* args[] = {value, fill};
    return Ref::steal(cast_float(module, args, 2));
  }
  Ref cast = lookup<"func_cast_float">(module);
  if (!cast) return Ref();
  return call_with_keyword<"default">(cast.get(), {value}, fill);
}

// The zero-fill of the statistics: func_cast_float(value, default=0.0), or default=0 for those
// that pass the integer.
template <bool IntegerZero = false>
Ref zero_filled(PyObject* module, PyObject* value) {
  Ref zero = Ref::steal(IntegerZero ? PyLong_FromLong(0) : PyFloat_FromDouble(0.0));
  return zero ? cast_float_with(module, value, zero.get()) : Ref();
}

// len(value) == 0: 1 or 0, or -1 with the host's TypeError for a value without a length.
int has_no_cells(PyObject* value) {
  if (PyList_CheckExact(value)) return PyList_GET_SIZE(value) == 0;
  if (PyArray_CheckExact(value) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(value)) > 0) {
    return PyArray_DIM(reinterpret_cast<PyArrayObject*>(value), 0) == 0;
  }
  Py_ssize_t n = PyObject_Length(value);
  return n < 0 ? -1 : n == 0;
}

// ---------------------------------------------------------------------------------------------
// Integer guards

// The numeric reading of `value` (what float_vectorize reads it as), with booleans read as
// integers: a bool gives its int, a boolean array an int64 array.
Ref integer_reading(PyObject* value) {
  if (PyFloat_CheckExact(value) || PyLong_CheckExact(value)) return Ref::borrow(value);
  Ref reading = numeric_reading(value);
  if (!reading) return reading;
  PyObject* r = reading.get();
  if (PyFloat_CheckExact(r) || PyLong_CheckExact(r)) return reading;
  if (PyBool_Check(r)) return Ref::steal(PyLong_FromLong(r == Py_True));
  if (PyArray_IsScalar(r, Bool)) return Ref::steal(PyLong_FromLong(PyArrayScalar_VAL(r, Bool)));
  if (PyArray_Check(r) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(r)) == NPY_BOOL) {
    return Ref::steal(PyArray_Cast(reinterpret_cast<PyArrayObject*>(r), NPY_INT64));
  }
  return reading;
}

using Wide = __int128;
using UWide = unsigned __int128;

// The cells of an integer reading as numpy holds them: their type's bounds, and the smallest and
// largest cell (none for an empty array). `integer` is false for any other reading.
struct IntegerCells {
  bool integer = false;
  Ref type;                // the dtype, for the message
  Wide low = 0, high = 0;  // the bounds of the type
  bool any = false;
  Wide min = 0, max = 0;
};

// The smallest and largest of n >= 1 cells of type T, `stride` bytes apart, aligned. The loop
// over a contiguous array vectorises: built for AVX-512 and AVX2 too and chosen at load time, as
// before AVX2 there is no vector comparison of 64-bit integers.
template <class T>
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx512f", "avx2", "default"),
               optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
void typed_extremes(const char* p, npy_intp n, npy_intp stride, Wide& low, Wide& high) {
  T least = *reinterpret_cast<const T*>(p);
  T most = least;
  if (stride == static_cast<npy_intp>(sizeof(T))) {
    const T* cells = reinterpret_cast<const T*>(p);
    for (npy_intp i = 1; i < n; ++i) {
      least = cells[i] < least ? cells[i] : least;
      most = cells[i] > most ? cells[i] : most;
    }
  } else {
    for (npy_intp i = 1; i < n; ++i) {
      const T v = *reinterpret_cast<const T*>(p + i * stride);
      least = v < least ? v : least;
      most = v > most ? v : most;
    }
  }
  low = Wide(least);  // NOLINT(bugprone-signed-char-misuse): int8 cells are numbers
  high = Wide(most);  // NOLINT(bugprone-signed-char-misuse)
}

// The extremes of an integer array of at most one dimension that is read in place (native byte
// order, aligned); false for any other.
bool extremes_in_place(PyArrayObject* a, IntegerCells& out) {
  if (PyArray_NDIM(a) > 1 || !PyArray_ISNOTSWAPPED(a) || !PyArray_ISALIGNED(a)) return false;
  const npy_intp n = PyArray_SIZE(a);
  out.any = n > 0;
  if (n == 0) return true;
  const npy_intp stride = PyArray_NDIM(a) == 1 ? PyArray_STRIDE(a, 0) : 0;
  return visit_number_type(
      PyArray_TYPE(a),
      [&](auto cell) {
        using T = decltype(cell);
        if constexpr (std::is_integral_v<T>) {
          typed_extremes<T>(PyArray_BYTES(a), n, stride, out.min, out.max);
          return true;
        } else {
          return false;
        }
      },
      [] { return false; });
}

bool read_integer_cells(PyObject* reading, IntegerCells& out) {
  // A float or complex number has no integer cells; read without making an array of it.
  if (PyFloat_CheckExact(reading) || PyArray_IsScalar(reading, Inexact)) return true;
  Ref array = Ref::steal(PyArray_FromAny(reading, nullptr, 0, 0, 0, nullptr));
  if (!array) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(array.get());
  const int type = PyArray_TYPE(a);
  if (!PyTypeNum_ISINTEGER(type)) return true;
  const bool is_unsigned = PyTypeNum_ISUNSIGNED(type);
  const int bits = static_cast<int>(PyArray_ITEMSIZE(a)) * 8;
  out.integer = true;
  out.type = Ref::borrow(reinterpret_cast<PyObject*>(PyArray_DESCR(a)));
  out.low = is_unsigned ? 0 : -(Wide(1) << (bits - 1));
  out.high = is_unsigned ? (Wide(1) << bits) - 1 : (Wide(1) << (bits - 1)) - 1;
  if (extremes_in_place(a, out)) return true;
  // Widened within its signedness, every cell keeps its value.
  Ref wide = Ref::steal(PyArray_FromAny(array.get(),
                                        PyArray_DescrFromType(is_unsigned ? NPY_UINT64 : NPY_INT64),
                                        0, 0, NPY_ARRAY_CARRAY_RO, nullptr));
  if (!wide) return false;
  auto* w = reinterpret_cast<PyArrayObject*>(wide.get());
  const npy_intp n = PyArray_SIZE(w);
  for (npy_intp i = 0; i < n; ++i) {
    const Wide cell = is_unsigned ? Wide(static_cast<const std::uint64_t*>(PyArray_DATA(w))[i])
                                  : Wide(static_cast<const std::int64_t*>(PyArray_DATA(w))[i]);
    if (!out.any || cell < out.min) out.min = cell;
    if (!out.any || cell > out.max) out.max = cell;
    out.any = true;
  }
  return true;
}

// `number` as a Wide when it is an int within [low, high]: numpy refuses an operand outside its
// integer type itself, with its own OverflowError.
bool wide_within(PyObject* number, Wide low, Wide high, Wide& out) {
  if (!PyLong_Check(number)) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(number);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    out = Wide(u);
  } else if (overflow < 0) {
    return false;
  } else {
    out = Wide(v);
  }
  return low <= out && out <= high;
}

bool raise_overflow(const IntegerCells& cells) {
  PyErr_Format(PyExc_OverflowError, messages::kIntegerOverflow, cells.type.get());
  return false;
}

// Whether every cell of an integer reading times `factor` (an int of at least 1) stays within
// the reading's integer type; false with OverflowError when one would wrap around.
bool product_fits(PyObject* reading, PyObject* factor) {
  IntegerCells cells;
  if (!read_integer_cells(reading, cells)) return false;
  Wide f = 0;
  if (!cells.integer || !cells.any || !wide_within(factor, cells.low, cells.high, f) || f < 1) {
    return true;
  }
  // |cell| < 2**64 and f < 2**64: the products of the extremes are exact in 128 bits when
  // checked against the bounds by division.
  if (cells.max > 0 && cells.max > cells.high / f) return raise_overflow(cells);
  if (cells.min < 0 && cells.min < cells.low / f) return raise_overflow(cells);
  return true;
}

// |base| ** exponent (exponent >= 1), or limit + 1 once it passes `limit`; |base| and limit are
// below 2 ** 64, so no step leaves 128 bits.
UWide capped_power(Wide base, Wide exponent, UWide limit) {
  const UWide magnitude = base < 0 ? UWide(-base) : UWide(base);
  if (magnitude <= 1) return magnitude;
  UWide result = 1;
  for (Wide i = 0; i < exponent; ++i) {
    result *= magnitude;
    if (result > limit) return limit + 1;
  }
  return result;
}

// Whether every cell of an integer reading raised to `exponent` stays within the reading's
// integer type; false with OverflowError when one would wrap around.
bool power_fits(PyObject* reading, PyObject* exponent) {
  IntegerCells cells;
  if (!read_integer_cells(reading, cells)) return false;
  Wide e = 0;
  if (!cells.integer || !cells.any || !wide_within(exponent, cells.low, cells.high, e) || e < 2) {
    return true;  // a negative exponent numpy refuses for integers itself
  }
  const bool odd = (e & 1) != 0;
  for (Wide cell : {cells.min, cells.max}) {
    const bool negative = cell < 0 && odd;
    const UWide limit = UWide(negative ? -cells.low : cells.high);
    if (capped_power(cell, e, limit) > limit) return raise_overflow(cells);
  }
  return true;
}

// The host's 10 ** exponent, an integer exponent taken as the host's int (a numpy integer would
// raise to its own power, which wraps at 64 bits). A positive exponent past kMaxScaleDigits is
// refused with OverflowError before the host builds a factor of that many digits: the time and
// memory would grow with the exponent, and no float or 64-bit integer can hold such a factor.
// An array of exponents is refused the same way for its first cell past it: numpy raises 10 to
// each cell, an int cell of an object array (a list of numbers with one past 64 bits) by the
// host's own power.
constexpr long long kMaxScaleDigits = 4300;  // the host's default limit on digits of int texts

Ref scale_factor(PyObject* exponent) {
  Ref e = Ref::borrow(exponent);
  if (PyLong_Check(exponent) || PyArray_IsScalar(exponent, Integer)) {
    e = Ref::steal(PyNumber_Index(exponent));
    if (!e) return Ref();
  }
  if (Ref past = first_integer_above(e.get(), kMaxScaleDigits); past || PyErr_Occurred()) {
    if (past) PyErr_Format(PyExc_OverflowError, messages::kScaleTooLarge, past.get());
    return Ref();
  }
  Ref ten = Ref::steal(PyLong_FromLong(10));
  return ten ? Ref::steal(PyNumber_Power(ten.get(), e.get(), Py_None)) : Ref();
}

// ---------------------------------------------------------------------------------------------
// Native paths (math_native.h)

// Whether float() and int() of `value` run nothing of a caller's: the host's numbers and
// numpy's. The statistics read a series in place of its zero-fill only where their later
// arguments are such numbers (or texts): the fill copies the series before those are read, and
// a caller's __float__, __int__ or __index__ could change the series after.
bool plain_number(PyObject* value) {
  return PyFloat_CheckExact(value) || PyLong_CheckExact(value) || PyBool_Check(value) ||
         (PyArray_CheckAnyScalarExact(value) && PyArray_IsScalar(value, Number));
}

// The series that numpy's `Routine` is to read after the zero-fill: `value` itself when the
// zero-fill would only copy it and the routine, which reads its argument without writing it, is
// still the module's own; else the module's zero-fill. `in_place`, when given, says which it is:
// the fill may give back the very object it was given (a numpy boolean is one of two), so the
// result's identity does not tell.
template <bool Own::*Routine, bool IntegerZero = false>
Ref filled_for(PyObject* module, const State* st, PyObject* value, bool* in_place = nullptr) {
  const bool read = fill_only_copies(st, value) && st->own.*Routine;
  if (in_place != nullptr) *in_place = read;
  return read ? Ref::borrow(value) : zero_filled<IntegerZero>(module, value);
}

// The zero-fill of `series` made here, where it runs no Python-level code: a float64 column, or
// a list or object array with a gap, with its gaps made 0.0 as it is copied (float64_cells.h), or
// a copy of an integer or boolean array, which the fill only copies. What the module's zero-fill
// gives, while its steps are the module's own. Null with no exception set for any other series,
// whose fill the module's steps make.
Ref filled_here(const State* st, PyObject* series) {
  if (st == nullptr || !st->own.fill || (!st->own.objects && holds_objects(series))) return Ref();
  NumpyState numpy(st->settings);
  if (Column column; column.read(series, NPY_MAX_INTP, true)) {
    // A float32 or float16 array without a gap is kept by the fill: copied.
    if (column.narrow_without_gap(true)) return array_copy(series, NPY_CORDER);
    return filled_copy(column, true, 0.0, numpy);
  }
  if (fill_only_copies(st, series)) return array_copy(series);
  // A list or object array of ints or bools: its reading, made here, is the fill's copy.
  return integer_reading_here(series);
}

// A series that an in-place kernel reads: a numpy array, or a list as a direct caller passes it.
bool array_or_list(PyObject* value) {
  return PyArray_CheckExact(value) || PyList_CheckExact(value);
}

// ---------------------------------------------------------------------------------------------
// Casting and rounding

// cast_float(value, default=None): the value as numbers; NaN, infinite and unreadable cells
// become `default`.
PyObject* cast_float(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return numpy_vectorized<"array">(module, true, args[1], {args, 1}).release();
}

// drop_nan(value): the finite cells of the value read as numbers, in order, always an array.
PyObject* drop_nan(PyObject* module, PyObject* const* args, Py_ssize_t) {
  if (Ref kept = math_native::native_drop_nan(module, args[0]); kept || PyErr_Occurred()) {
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

// round(value, precision=0): numpy's rounding, halves to even; None when the precision does
// not read as an integer.
PyObject* round(PyObject* module, PyObject* const* args, Py_ssize_t) {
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
PyObject* round_to(PyObject* module, PyObject* const* args, Py_ssize_t) {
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

// clip(value, min_value=None, max_value=None): the value cast with NaN for invalid cells, then
// np.clip between the bounds read as floats; NaN results become None.
PyObject* clip(PyObject* module, PyObject* const* args, Py_ssize_t) {
  if (Ref clipped = math_native::native_clip(module, args[0], args[1], args[2]);
      clipped || PyErr_Occurred()) {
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
  Ref low = args[1] == Py_None ? Ref::borrow(Py_None) : Ref::steal(PyNumber_Float(args[1]));
  if (!low) return nullptr;
  Ref high = args[2] == Py_None ? Ref::borrow(Py_None) : Ref::steal(PyNumber_Float(args[2]));
  if (!high) return nullptr;
  Ref routine = lookup<"np.clip">(module);
  if (!routine) return nullptr;
  return float_vectorize(module, routine.get(), false, Py_None,
                         {value.get(), low.get(), high.get()})
      .release();
}

// ---------------------------------------------------------------------------------------------
// Element-wise maps and reductions

// np.<Routine> of the value read as numbers (booleans as integers), NaN results as None;
// `Square` also refuses integer squares that would wrap.
template <FixedText Routine, bool Square = false>
PyObject* numeric_map(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref value = integer_reading(args[0]);
  if (!value) return nullptr;
  if constexpr (Square) {
    Ref two = Ref::steal(PyLong_FromLong(2));
    if (!two || !power_fits(value.get(), two.get())) return nullptr;
  }
  PyObject* data[] = {value.get()};
  return numpy_vectorized<Routine>(module, false, Py_None, data).release();
}

// power(value, exponent): np.power with the exponent read as an integer; None when it does not
// read as one.
PyObject* power(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref exponent = cast_int(module, args[1]);
  if (!exponent) return nullptr;
  if (exponent.get() == Py_None) Py_RETURN_NONE;
  Ref value = integer_reading(args[0]);
  if (!value || !power_fits(value.get(), exponent.get())) return nullptr;
  Ref routine = lookup<"np.power">(module);
  if (!routine) return nullptr;
  return float_vectorize(module, routine.get(), false, Py_None, {value.get(), exponent.get()})
      .release();
}

// diff(value): np.diff of the value with invalid cells as 0.0.
PyObject* diff(PyObject* module, PyObject* const* args, Py_ssize_t) {
  const State* st = decided_state(module);
  if (Ref native = math_native::native_diff(st, args[0]); native || PyErr_Occurred()) {
    return native.release();
  }
  Ref filled = filled_for<&Own::diff>(module, st, args[0]);
  if (!filled) return nullptr;
  Ref routine = lookup<"np.diff">(module);
  if (!routine) return nullptr;
  return PyObject_CallOneArg(routine.get(), filled.get());
}

// max and min (value, default=0.0): the NaN-ignoring extreme, float(default) for an empty
// value or when no cell is a number.
template <FixedText Routine>
PyObject* extreme(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref fallback = Ref::steal(PyNumber_Float(args[1]));
  if (!fallback) return nullptr;
  int empty = has_no_cells(args[0]);
  if (empty) return empty < 0 ? nullptr : fallback.release();
  Ref routine = lookup<FixedText("np.") + Routine>(module);
  if (!routine) return nullptr;
  return float_vectorize(module, routine.get(), false, fallback.get(), {args[0]}).release();
}

// max and min over an array read in place: float_vectorize's native loops, while the module's
// float_vectorize and numpy's routines are their own and float(default) runs nothing of a
// caller's.
template <Ref State::*Routine>
PyObject* extreme_in_place(PyObject* module, PyObject* const* args, Py_ssize_t) {
  const State* st = decided_state(module);
  if (st == nullptr || !st->own.extremes || !PyArray_CheckExact(args[0]) ||
      !plain_number(args[1])) {
    return nullptr;
  }
  Ref fallback = Ref::steal(PyNumber_Float(args[1]));
  if (!fallback) return nullptr;
  int empty = has_no_cells(args[0]);
  if (empty) return empty < 0 ? nullptr : fallback.release();
  Ref helper = Ref::borrow(st->float_vectorize.get());
  Ref routine = Ref::borrow((st->*Routine).get());
  return float_vectorize_native(helper.get(), routine.get(), false, fallback.get(), {args, 1})
      .release();
}

// absmax over an array read in place: computed here (native_absmax) where float(default) runs
// nothing of a caller's.
PyObject* absmax_in_place(PyObject* module, PyObject* const* args, Py_ssize_t) {
  if (!PyArray_CheckExact(args[0]) || !plain_number(args[1])) return nullptr;
  Ref fallback = Ref::steal(PyNumber_Float(args[1]));
  if (!fallback) return nullptr;
  int empty = has_no_cells(args[0]);
  if (empty) return empty < 0 ? nullptr : fallback.release();
  return math_native::native_absmax(module, args[0]).release();
}

// absmax(value, default=0.0): of the smallest and the largest finite cell, the one of larger
// magnitude (the largest on a tie), with its sign.
PyObject* absmax(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref fallback = Ref::steal(PyNumber_Float(args[1]));
  if (!fallback) return nullptr;
  int empty = has_no_cells(args[0]);
  if (empty) return empty < 0 ? nullptr : fallback.release();
  if (Ref native = math_native::native_absmax(module, args[0]); native || PyErr_Occurred()) {
    return native.release();
  }
  Ref nan = lookup<"np.nan">(module);
  if (!nan) return nullptr;
  Ref value = cast_float_with(module, args[0], nan.get());
  if (!value) return nullptr;
  Ref nanmin = lookup<"np.nanmin">(module);
  if (!nanmin) return nullptr;
  Ref low = Ref::steal(PyObject_CallOneArg(nanmin.get(), value.get()));
  if (!low) return nullptr;
  Ref nanmax = lookup<"np.nanmax">(module);
  if (!nanmax) return nullptr;
  Ref high = Ref::steal(PyObject_CallOneArg(nanmax.get(), value.get()));
  if (!high) return nullptr;
  // max((high, low), key=abs): the later candidate wins only when strictly larger.
  Ref high_size = Ref::steal(PyNumber_Absolute(high.get()));
  if (!high_size) return nullptr;
  Ref low_size = Ref::steal(PyNumber_Absolute(low.get()));
  if (!low_size) return nullptr;
  int low_wins = PyObject_RichCompareBool(low_size.get(), high_size.get(), Py_GT);
  if (low_wins < 0) return nullptr;
  return cast_float_with(module, (low_wins ? low : high).get(), fallback.get()).release();
}

// ---------------------------------------------------------------------------------------------
// Statistics

// numpy's own median, percentile or quantile (`routine`, which the module's name holds, as
// decided) over `filled`, the zero-fill of the series made for this call, which numpy partitions
// where it lies (overwrite_input) in place of the copy it would make: what numpy gives over the
// fill, for one copy all the same. `q` and `method` are percentile's and quantile's, null for the
// median.
Ref over_filled(PyObject* routine, Ref filled, PyObject* q = nullptr, PyObject* method = nullptr) {
  Ref own = Ref::borrow(routine);
  if (q == nullptr) {
    PyObject* names = kwnames<"overwrite_input">();
    PyObject* args[] = {filled.get(), Py_True};
    return names ? Ref::steal(PyObject_Vectorcall(own.get(), args, 1, names)) : Ref();
  }
  PyObject* names = kwnames<"method", "overwrite_input">();
  PyObject* args[] = {filled.get(), q, method, Py_True};
  return names ? Ref::steal(PyObject_Vectorcall(own.get(), args, 2, names)) : Ref();
}

// median, mean, std, var and average without weights over a series read in place: computed here
// (native_summary), or numpy's own routine (`Routine`) over the zero-fill made here
// (filled_here): what the general way gives, for one copy, with no Python-level code handed the
// series. var and std are handed the mean that native_summary found, where it gave up after it.
// Null where neither runs.
template <bool Own::*Native, Ref State::*Routine>
PyObject* summary_in_place(PyObject* module, PyObject* const* args, Py_ssize_t) {
  if (!array_or_list(args[0])) return nullptr;
  int empty = has_no_cells(args[0]);
  if (empty) return empty < 0 ? nullptr : PyFloat_FromDouble(0.0);
  State* st = decided_state(module);
  double mean = std::numeric_limits<double>::quiet_NaN();
  Ref native = math_native::native_summary(st, Native, args[0], &mean);
  if (native || PyErr_Occurred()) return native.release();
  if (st == nullptr || !(st->own.*Native)) return nullptr;
  Ref filled = filled_here(st, args[0]);
  if (!filled) return nullptr;
  Ref routine = Ref::borrow((st->*Routine).get());
  if constexpr (Native == &Own::median) {
    return over_filled(routine.get(), std::move(filled)).release();
  } else {
    if (std::isnan(mean)) return PyObject_CallOneArg(routine.get(), filled.get());
    // The mean as numpy's var keeps it: one cell, as a sum with keepdims gives it.
    npy_intp one = 1;
    Ref kept = Ref::steal(PyArray_SimpleNew(1, &one, NPY_DOUBLE));
    PyObject* names = kwnames<"mean">();
    if (!kept || names == nullptr) return nullptr;
    *static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(kept.get()))) = mean;
    PyObject* call[] = {filled.get(), kept.get()};
    return PyObject_Vectorcall(routine.get(), call, 1, names);
  }
}

// median, mean, std and var (value): np.<Routine> of the zero-filled series; 0.0 when empty.
template <FixedText Routine, bool IntegerZero, bool Own::*Native, Ref State::*Object>
PyObject* summary(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (PyObject* r = summary_in_place<Native, Object>(module, args, nargs); r || PyErr_Occurred()) {
    return r;
  }
  int empty = has_no_cells(args[0]);
  if (empty) return empty < 0 ? nullptr : PyFloat_FromDouble(0.0);
  Ref filled = filled_for<Native, IntegerZero>(module, decided_state(module), args[0]);
  if (!filled) return nullptr;
  Ref routine = lookup<FixedText("np.") + Routine>(module);
  if (!routine) return nullptr;
  return PyObject_CallOneArg(routine.get(), filled.get());
}

// percentile and quantile over a series read in place, where float(q) and str(interpolation) run
// nothing of a caller's: computed here (native_order_statistic), else by numpy's own routine
// over the zero-fill made here (filled_here, over_filled). Null where neither runs.
template <bool Own::*Native, Ref State::*Routine>
PyObject* order_statistic_in_place(PyObject* module, PyObject* const* args, Py_ssize_t) {
  if (!array_or_list(args[0]) || !plain_number(args[1]) || !PyUnicode_CheckExact(args[2])) {
    return nullptr;
  }
  int empty = has_no_cells(args[0]);
  if (empty) return empty < 0 ? nullptr : PyFloat_FromDouble(0.0);
  const State* st = decided_state(module);
  if (st == nullptr || !st->own.fill || !(st->own.*Native)) return nullptr;
  // float() of a plain number runs nothing of a caller's, and str() of a text is the text (the
  // host's str() would run a pending signal's handler, which may change the series).
  Ref q = Ref::steal(PyNumber_Float(args[1]));
  if (!q) return nullptr;
  PyObject* method = args[2];
  Ref native = math_native::native_order_statistic(st, Native, args[0], q.get(), method);
  if (native || PyErr_Occurred()) return native.release();
  Ref filled = filled_here(st, args[0]);
  if (!filled) return nullptr;
  return over_filled((st->*Routine).get(), std::move(filled), q.get(), method).release();
}

// percentile and quantile (value, q, interpolation="linear"): np.<Routine> of the zero-filled
// series at float(q) with the method str(interpolation); 0.0 when empty.
template <FixedText Routine, bool Own::*Native, Ref State::*Object>
PyObject* order_statistic(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (PyObject* r = order_statistic_in_place<Native, Object>(module, args, nargs);
      r || PyErr_Occurred()) {
    return r;
  }
  int empty = has_no_cells(args[0]);
  if (empty) return empty < 0 ? nullptr : PyFloat_FromDouble(0.0);
  Ref filled = zero_filled(module, args[0]);
  if (!filled) return nullptr;
  Ref q = Ref::steal(PyNumber_Float(args[1]));
  if (!q) return nullptr;
  Ref method = Ref::steal(PyObject_Str(args[2]));
  if (!method) return nullptr;
  Ref routine = lookup<FixedText("np.") + Routine>(module);
  if (!routine) return nullptr;
  // numpy 2 knows the method only by this keyword; `interpolation` was its older name.
  return call_with_keyword<"method">(routine.get(), {filled.get(), q.get()}, method.get())
      .release();
}

// average's steps once the series and the weights are zero-filled and of one length: the
// weights' np.sum, and np.average of the series weighted by them unless float_equals finds that
// sum zero (then not weighted).
Ref weighted_average(PyObject* module, PyObject* value, Ref weights) {
  Ref total = call_global<"np.sum">(module, weights.get());
  if (!total) return Ref();
  Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
  if (!zero) return Ref();
  Ref equal = call_global<"float_equals">(module, total.get(), zero.get());
  if (!equal) return Ref();
  int ignored = PyObject_IsTrue(equal.get());
  if (ignored < 0) return Ref();
  if (ignored) weights = Ref::borrow(Py_None);
  Ref routine = lookup<"np.average">(module);
  if (!routine) return Ref();
  return call_with_keyword<"weights">(routine.get(), {value}, weights.get());
}

// Raises average's ValueError where the zero-filled series and the weights differ in length;
// false with an exception set.
bool same_length(PyObject* filled, PyObject* weights) {
  Py_ssize_t cells = PyObject_Length(filled);
  if (cells < 0) return false;
  Py_ssize_t weights_cells = PyObject_Length(weights);
  if (weights_cells < 0) return false;
  if (cells != weights_cells) {
    PyErr_SetString(PyExc_ValueError, messages::kWeightsLength);
    return false;
  }
  return true;
}

// average over a series read in place: without weights the mean's way (summary_in_place);
// with them computed here (native_weighted_average), or numpy's own steps over the zero-fills
// made here (filled_here): what the general way gives, for one copy of each series, with no
// Python-level code handed the caller's. Null where neither runs.
PyObject* average_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (args[1] == Py_None) {
    return summary_in_place<&Own::average, &State::average>(module, args, nargs);
  }
  if (!array_or_list(args[0])) return nullptr;
  int empty = has_no_cells(args[0]);
  if (empty) return empty < 0 ? nullptr : PyFloat_FromDouble(0.0);
  State* st = decided_state(module);
  Ref native = math_native::native_weighted_average(st, args[0], args[1]);
  if (native || PyErr_Occurred()) return native.release();
  if (st == nullptr || !st->own.weighted || !array_or_list(args[1])) return nullptr;
  // Both fills are made before either is handed on, so that no code runs between them.
  Ref value = filled_here(st, args[0]);
  if (!value) return nullptr;
  Ref weights = filled_here(st, args[1]);
  if (!weights || !same_length(value.get(), args[1])) return nullptr;
  return weighted_average(module, value.get(), std::move(weights)).release();
}

// average(value, weights=None): np.average of the zero-filled series, weighted by the
// zero-filled weights unless they sum to zero within float_equals; 0.0 when empty.
PyObject* average(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (PyObject* r = average_in_place(module, args, nargs); r || PyErr_Occurred()) return r;
  int empty = has_no_cells(args[0]);
  if (empty) return empty < 0 ? nullptr : PyFloat_FromDouble(0.0);
  if (args[1] == Py_None) {
    State* st = decided_state(module);
    Ref value = filled_for<&Own::average, true>(module, st, args[0]);
    return value ? call_global<"np.average">(module, value.get()).release() : nullptr;
  }
  Ref value = zero_filled<true>(module, args[0]);
  if (!value || !same_length(value.get(), args[1])) return nullptr;
  Ref weights = zero_filled<true>(module, args[1]);
  if (!weights) return nullptr;
  return weighted_average(module, value.get(), std::move(weights)).release();
}

// correlate(arr_x, arr_y, mode="valid"): np.correlate of the zero-filled series. A mode given
// as a text runs no code before np.correlate is read, so the series are read in place while it
// is numpy's own; x only where y is read in place too: filling y otherwise may run a caller's
// code (y's __array__), which may change x after the steps copied it.
PyObject* correlate(PyObject* module, PyObject* const* args, Py_ssize_t) {
  const State* st = PyUnicode_CheckExact(args[2]) ? decided_state(module) : nullptr;
  bool x_in_place = false;
  bool y_in_place = false;
  Ref x = filled_for<&Own::correlate>(module, fill_only_copies(st, args[1]) ? st : nullptr, args[0],
                                      &x_in_place);
  if (!x) return nullptr;
  Ref y = filled_for<&Own::correlate>(module, st, args[1], &y_in_place);
  if (!y) return nullptr;
  Ref mode = Ref::steal(PyObject_Str(args[2]));
  if (!mode) return nullptr;
  Ref routine = lookup<"np.correlate">(module);
  if (!routine) return nullptr;
  // Filling y may have run a caller's code that rebound np.correlate: another routine gets the
  // copies the fill would have made.
  for (auto [filled, in_place] : {std::pair{&x, x_in_place}, std::pair{&y, y_in_place}}) {
    if (in_place && routine.get() != st->correlate.get()) {
      *filled = array_copy(filled->get(), NPY_CORDER);
      if (!*filled) return nullptr;
    }
  }
  return call_with_keyword<"mode">(routine.get(), {x.get(), y.get()}, mode.get()).release();
}

// ma(arr, window): the means of the full windows of int(window) cells of the zero-filled series.
PyObject* ma(PyObject* module, PyObject* const* args, Py_ssize_t) {
  // In place only where int(window) runs nothing of a caller's (nor np.ones, a part of
  // own.convolve).
  State* st = plain_number(args[1]) ? decided_state(module) : nullptr;
  Ref filled = filled_for<&Own::convolve>(module, st, args[0]);
  if (!filled) return nullptr;
  Ref window = Ref::steal(PyNumber_Long(args[1]));
  if (!window) return nullptr;
  Ref box = call_global<"np.ones">(module, window.get());
  if (!box) return nullptr;
  Ref valid = Ref::steal(PyUnicode_FromString("valid"));
  if (!valid) return nullptr;
  Ref convolve = lookup<"np.convolve">(module);
  if (!convolve) return nullptr;
  PyObject* argv[] = {filled.get(), box.get(), valid.get()};
  Ref sums = Ref::steal(PyObject_Vectorcall(convolve.get(), argv, 3, nullptr));
  if (!sums) return nullptr;
  // numpy's own convolve gives a new float64 array that nothing else holds: dividing it in
  // place is the same division without a second array.
  if (st != nullptr && convolve.get() == st->convolve.get() && plain_float64(sums.get()) &&
      Py_REFCNT(sums.get()) == 1) {
    return PyNumber_InPlaceTrueDivide(sums.get(), window.get());
  }
  return PyNumber_TrueDivide(sums.get(), window.get());
}

// return(arr, window): the zero-filled series minus itself shifted by int(window) cells, with
// cells that have no partner or no finite difference as 0.0.
PyObject* period_return(PyObject* module, PyObject* const* args, Py_ssize_t) {
  int empty = has_no_cells(args[0]);
  if (empty < 0) return nullptr;
  if (empty) {
    Ref none = Ref::steal(PyList_New(0));
    return none ? call_global<"np.array">(module, none.get()).release() : nullptr;
  }
  // In place only where int(window) runs nothing of a caller's.
  State* st = plain_number(args[1]) ? decided_state(module) : nullptr;
  const bool own = st != nullptr && st->own.return_steps;
  Ref filled =
      own && fill_only_copies(st, args[0]) ? Ref::borrow(args[0]) : zero_filled(module, args[0]);
  if (!filled) return nullptr;
  Ref window = Ref::steal(PyNumber_Long(args[1]));
  if (!window) return nullptr;
  if (own) {
    Ref result = math_native::native_return(filled.get(), window.get());
    if (result || PyErr_Occurred()) return result.release();
  }
  Ref shifted = call_global<"func_shift_">(module, filled.get(), window.get());
  if (!shifted) return nullptr;
  PyObject* float_name = interned<"float">();
  if (float_name == nullptr) return nullptr;
  shifted = call_method<"astype">(shifted.get(), float_name);
  if (!shifted) return nullptr;
  Ref result = call_global<"np.subtract">(module, filled.get(), shifted.get());
  if (!result) return nullptr;
  Ref finite = call_global<"np.isfinite">(module, result.get());
  if (!finite) return nullptr;
  Ref unusable = call_global<"np.logical_not">(module, finite.get());
  if (!unusable) return nullptr;
  Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
  if (!zero || PyObject_SetItem(result.get(), unusable.get(), zero.get()) < 0) return nullptr;
  return result.release();
}

// scale(value, lower_limit=-1.0, upper_limit=1.0): the helper `scale` over the zero-filled
// series as floats, with the limits read as floats.
PyObject* scale(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref filled = zero_filled(module, args[0]);
  if (!filled) return nullptr;
  PyObject* float_name = interned<"float">();
  if (float_name == nullptr) return nullptr;
  filled = call_method<"astype">(filled.get(), float_name);
  if (!filled) return nullptr;
  Ref low = Ref::steal(PyNumber_Float(args[1]));
  if (!low) return nullptr;
  Ref high = Ref::steal(PyNumber_Float(args[2]));
  if (!high) return nullptr;
  Ref helper = lookup<"scale">(module);
  if (!helper) return nullptr;
  return float_vectorize(module, helper.get(), false, Py_None,
                         {filled.get(), low.get(), high.get()})
      .release();
}

// annualize(value, horizon=5.0, year_base=252.0): the helper `annualize` over the value, with
// horizon and year base read as floats.
PyObject* annualize(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref horizon = Ref::steal(PyNumber_Float(args[1]));
  if (!horizon) return nullptr;
  Ref year_base = Ref::steal(PyNumber_Float(args[2]));
  if (!year_base) return nullptr;
  Ref helper = lookup<"annualize">(module);
  if (!helper) return nullptr;
  return float_vectorize(module, helper.get(), false, Py_None,
                         {args[0], horizon.get(), year_base.get()})
      .release();
}

// vol_to_var, vol_to_cvar and var_to_vol (value, confidence="0.95"): the helper of the same name
// over the value, with the confidence as its text.
// With `Native`, the helper computes -value * c, which a native pass can do (negated_times).
template <FixedText Helper, bool Own::*Native = nullptr>
PyObject* risk_conversion(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref confidence = Ref::steal(PyObject_Str(args[1]));
  if (!confidence) return nullptr;
  Ref helper = lookup<Helper>(module);
  if (!helper) return nullptr;
  if constexpr (Native != nullptr) {
    Ref fast = math_native::negated_times(module, Native, helper.get(), args[0], confidence.get());
    if (fast || PyErr_Occurred()) return fast.release();
  }
  return float_vectorize(module, helper.get(), false, Py_None, {args[0], confidence.get()})
      .release();
}

// ---------------------------------------------------------------------------------------------
// Deprecated rounding aliases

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
PyObject* to_float_fixed(PyObject* module, PyObject* const* args, Py_ssize_t) {
  if (!log_deprecated(module, messages::kToFloatFixedDeprecated)) return nullptr;
  Ref integer = Ref::steal(PyUnicode_FromString("%d"));
  if (!integer) return nullptr;
  Ref wrapped = Ref::steal(PyTuple_Pack(1, args[1]));
  if (!wrapped) return nullptr;
  Ref digits = Ref::steal(PyUnicode_Format(integer.get(), wrapped.get()));
  if (!digits) return nullptr;
  Ref number = Ref::steal(PyNumber_Float(args[0]));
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
PyObject* round_deprecated(PyObject* module, PyObject* const* args, Py_ssize_t) {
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

// ---------------------------------------------------------------------------------------------
// The module

constexpr FunctionDef kRows[] = {
    // Casting and rounding
    {.name = "func_cast_float",
     .params = "value, default=None",
     .annotations = "value: Any, default: Any, return: Any",
     .kernel = cast_float,
     .doc = R"(Casts the given value to a float.

    Args:
        value (Any): A number, a text, None, a list or a one-dimensional array.
        default (Any, optional): What NaN, infinite and unreadable cells
            become. Defaults to None.

    Returns:
        Any: The value read as numbers, cell by cell for an array, with the
            default in the invalid cells.

    Examples:
        >>> func_cast_float("10.5")
        np.float64(10.5)
        >>> func_cast_float([1, None, "abc"], 0.0)
        array([1., 0., 0.])
    )"},
    {.name = "func_drop_nan",
     .params = "value",
     .annotations = "value: np.ndarray, return: np.ndarray",
     .kernel = drop_nan,
     .doc = R"(Drops NaN values from the input array.

    Args:
        value (np.ndarray): The values; None, NaN, infinities and texts that
            are not numbers are dropped.

    Returns:
        np.ndarray: The finite numbers of the value, in their order.

    Examples:
        >>> func_drop_nan(np.array([1, "abc", None, "123", False, True], dtype=object))
        array([  1., 123.,   0.,   1.])
        >>> func_drop_nan(np.array([1, 2, 3]))
        array([1, 2, 3])
    )"},
    {.name = "func_round",
     .params = "value, precision=0",
     .annotations = "value: Any, precision: int, return: float | np.ndarray | None",
     .kernel = round,
     .doc = R"(Returns the rounded value of the given number or array.

    Args:
        value (Any): A number, a numeric text, None or an array.
        precision (int, optional): Decimal places; negative rounds to tens,
            hundreds and so on. Defaults to 0.

    Returns:
        float | np.ndarray | None: The value rounded half to even; None for
            cells that are not numbers, and None when the precision is not
            an integer.

    Examples:
        >>> func_round(2.5)
        np.float64(2.0)
        >>> func_round(1.23456, 3)
        np.float64(1.235)
    )"},
    {.name = "func_floor",
     .params = "value, precision=0",
     .annotations = "value: Any, precision: int, return: float | np.ndarray | None",
     .kernel = round_to<"floor">,
     .doc = R"(Returns the floor of the given value of the given number or array.

    Args:
        value (Any): A number, a numeric text, None or an array.
        precision (int, optional): Decimal places; negative rounds to tens,
            hundreds and so on. Defaults to 0.

    Returns:
        float | np.ndarray | None: The value rounded towards minus infinity;
            None for cells that are not numbers, and None when the precision
            is not an integer.

    Examples:
        >>> func_floor(5.123, 2)
        np.float64(5.12)
        >>> func_floor(np.array([-1.123, None], dtype=object))
        array([-2.0, None], dtype=object)
    )"},
    {.name = "func_ceil",
     .params = "value, precision=0",
     .annotations = "value: Any, precision: int, return: float | np.ndarray | None",
     .kernel = round_to<"ceil">,
     .doc = R"(Returns the ceiling value of the given number or array.

    Args:
        value (Any): A number, a numeric text, None or an array.
        precision (int, optional): Decimal places; negative rounds to tens,
            hundreds and so on. Defaults to 0.

    Returns:
        float | np.ndarray | None: The value rounded towards plus infinity;
            None for cells that are not numbers, and None when the precision
            is not an integer.

    Examples:
        >>> func_ceil(5.123, 2)
        np.float64(5.13)
        >>> func_ceil(123.4, -1)
        np.float64(130.0)
    )"},
    {.name = "func_fix",
     .params = "value, precision=0",
     .annotations = "value: Any, precision: int, return: float | np.ndarray | None",
     .kernel = round_to<"fix">,
     .doc = R"(Returns the rounded towards zero value of the given number or array.

    Args:
        value (Any): A number, a numeric text, None or an array.
        precision (int, optional): Decimal places; negative rounds to tens,
            hundreds and so on. Defaults to 0.

    Returns:
        float | np.ndarray | None: The value rounded towards zero; None for
            cells that are not numbers, and None when the precision is not an
            integer.

    Examples:
        >>> func_fix(-5.567, 2)
        np.float64(-5.56)
        >>> func_fix("5.9")
        np.float64(5.0)
    )"},
    {.name = "func_rint",
     .params = "value",
     .annotations = "value: Any, return: float | np.ndarray | None",
     .kernel = numpy_float<"rint">,
     .doc = R"(Returns the nearest integer of the given number or array.

    Args:
        value (Any): A number, a numeric text, None or an array.

    Returns:
        float | np.ndarray | None: The nearest whole number as a float,
            halves to even; None for cells that are not numbers.

    Examples:
        >>> func_rint(2.5)
        np.float64(2.0)
        >>> func_rint(np.array(["1.123", "2.567"]))
        array([1., 3.])
    )"},
    {.name = "func_clip",
     .params = "value, min_value=None, max_value=None",
     .annotations = "value: Any, min_value: float | None, max_value: float | None, "
                    "return: float | np.ndarray | None",
     .kernel = clip,
     .doc = R"(Clips the given value between the specified minimum and maximum values.

    Args:
        value (Any): A number, a numeric text, None or an array.
        min_value (float | None, optional): The lower bound, or None for
            none. Defaults to None.
        max_value (float | None, optional): The upper bound, or None for
            none. Defaults to None.

    Returns:
        float | np.ndarray | None: The value within the bounds, as floats;
            None for cells that are not finite numbers.

    Raises:
        ValueError: When neither bound is given.

    Examples:
        >>> func_clip(15, None, 10)
        np.float64(10.0)
        >>> func_clip(np.array([-1, None, 15], dtype=object), 0, 10)
        array([0.0, None, 10.0], dtype=object)
    )"},

    // Element-wise maps and reductions
    {.name = "func_sum",
     .params = "value",
     .annotations = "value: np.ndarray, return: float",
     .kernel = numpy_float<"nansum">,
     .in_place = numpy_float_in_place<"nansum">,
     .doc = R"(Calculates the sum of the elements.

    Args:
        value (np.ndarray): The values; missing cells count as 0.

    Returns:
        float: The total, or None when it is not a number.

    Examples:
        >>> func_sum(np.array([1, 2, 3]))
        np.int64(6)
    )"},
    {.name = "func_cumsum",
     .params = "value",
     .annotations = "value: np.ndarray, return: np.ndarray",
     .kernel = numpy_float<"nancumsum">,
     .doc = R"(Calculates the cumulative sum of the elements, treating NaN values as None.

    Args:
        value (np.ndarray): The values; missing cells count as 0.

    Returns:
        np.ndarray: The running totals.

    Examples:
        >>> func_cumsum(np.array([1, 2, 3]))
        array([1, 3, 6])
    )"},
    {.name = "func_prod",
     .params = "value",
     .annotations = "value: np.ndarray, return: float",
     .kernel = numpy_float<"nanprod">,
     .in_place = numpy_float_in_place<"nanprod">,
     .doc = R"(Calculates the product of all elements, treating NaN values as None.

    Args:
        value (np.ndarray): The values; missing cells count as 1.

    Returns:
        float: The product, or None when it is not a number.

    Examples:
        >>> func_prod(np.array([1, 2, 3, 4, None], dtype=object))
        np.float64(24.0)
    )"},
    {.name = "func_cumprod",
     .params = "value",
     .annotations = "value: np.ndarray, return: np.ndarray",
     .kernel = numpy_float<"nancumprod">,
     .doc = R"(Calculates the cumulative product of elements.

    Args:
        value (np.ndarray): The values; missing cells count as 1.

    Returns:
        np.ndarray: The running products.

    Examples:
        >>> func_cumprod(np.array([1, 2, 3, None], dtype=object))
        array([1., 2., 6., 6.])
    )"},
    {.name = "func_diff",
     .params = "value",
     .annotations = "value: np.ndarray, return: np.ndarray",
     .kernel = diff,
     .doc = R"(Calculates the discrete difference of elements.

    Args:
        value (np.ndarray): The values; missing and infinite cells count as 0.

    Returns:
        np.ndarray: Each cell minus the one before it, one cell fewer.

    Examples:
        >>> func_diff(np.array([1, None, 3, None], dtype=object))
        array([-1.,  3., -3.])
    )"},
    {.name = "func_exp",
     .params = "value",
     .annotations = "value: Any, return: float | np.ndarray | None",
     .kernel = numeric_map<"exp">,
     .doc = R"(Calculates the exponential of the input value.

    Args:
        value (Any): A number, a numeric text, None or an array.

    Returns:
        float | np.ndarray | None: e raised to the value, cell by cell; None
            for cells that are not numbers.

    Examples:
        >>> func_exp(1.0)
        np.float64(2.718281828459045)
    )"},
    {.name = "func_log",
     .params = "value",
     .annotations = "value: Any, return: float | np.ndarray | None",
     .kernel = numeric_map<"log">,
     .doc = R"(Calculates the natural logarithm of the input value.

    Args:
        value (Any): A number, a numeric text, None or an array.

    Returns:
        float | np.ndarray | None: The logarithm, cell by cell; -inf for 0,
            None for negative cells and cells that are not numbers.

    Examples:
        >>> func_log(np.array([1, 2.5, None], dtype=object))
        array([0.0, 0.9162907318741551, None], dtype=object)
    )"},
    {.name = "func_log2",
     .params = "value",
     .annotations = "value: Any, return: float | np.ndarray | None",
     .kernel = numeric_map<"log2">,
     .doc = R"(Calculates the base-2 logarithm of the input value.

    Args:
        value (Any): A number, a numeric text, None or an array.

    Returns:
        float | np.ndarray | None: The logarithm, cell by cell; -inf for 0,
            None for negative cells and cells that are not numbers.

    Examples:
        >>> func_log2(8)
        np.float64(3.0)
    )"},
    {.name = "func_log10",
     .params = "value",
     .annotations = "value: Any, return: float | np.ndarray | None",
     .kernel = numeric_map<"log10">,
     .doc = R"(Calculates the base-10 logarithm of the input value.

    Args:
        value (Any): A number, a numeric text, None or an array.

    Returns:
        float | np.ndarray | None: The logarithm, cell by cell; -inf for 0,
            None for negative cells and cells that are not numbers.

    Examples:
        >>> func_log10("100")
        np.float64(2.0)
    )"},
    {.name = "func_power",
     .params = "value, exponent",
     .annotations = "value: Any, exponent: Any, return: float | np.ndarray | None",
     .kernel = power,
     .doc = R"(Calculates the power of a given value raised to the given exponent.

    Args:
        value (Any): A number, a numeric text, None or an array.
        exponent (Any): A whole number; a fraction is truncated.

    Returns:
        float | np.ndarray | None: The value to the power, cell by cell
            (integers stay integers); None for cells that are not numbers,
            and None when the exponent is not a whole number.

    Examples:
        >>> func_power(np.array([1, 2, 3, 4]), 3)
        array([ 1,  8, 27, 64])
        >>> func_power(5.5, "2")
        np.float64(30.25)
    )"},
    {.name = "func_square",
     .params = "value",
     .annotations = "value: Any, return: float | np.ndarray | None",
     .kernel = numeric_map<"square", true>,
     .doc = R"(Calculates the square of the input value.

    Args:
        value (Any): A number, a numeric text, None or an array.

    Returns:
        float | np.ndarray | None: The value times itself, cell by cell
            (integers stay integers); None for cells that are not numbers.

    Examples:
        >>> func_square(-5)
        np.int64(25)
    )"},
    {.name = "func_sqrt",
     .params = "value",
     .annotations = "value: Any, return: float | np.ndarray | None",
     .kernel = numeric_map<"sqrt">,
     .doc = R"(Calculates the square root of the input value.

    Args:
        value (Any): A number, a numeric text, None or an array.

    Returns:
        float | np.ndarray | None: The square root, cell by cell; None for
            negative cells and cells that are not numbers.

    Examples:
        >>> func_sqrt(9)
        np.float64(3.0)
    )"},
    {.name = "func_cbrt",
     .params = "value",
     .annotations = "value: Any, return: float | np.ndarray | None",
     .kernel = numeric_map<"cbrt">,
     .doc = R"(Calculates the cube root of the input value.

    Args:
        value (Any): A number, a numeric text, None or an array.

    Returns:
        float | np.ndarray | None: The real cube root, cell by cell; None for
            cells that are not numbers.

    Examples:
        >>> func_cbrt(-8)
        np.float64(-2.0)
    )"},
    {.name = "func_abs",
     .params = "value",
     .annotations = "value: Any, return: float | np.ndarray | None",
     .kernel = numeric_map<"fabs">,
     .doc = R"(Calculates the absolute value of the input value.

    Args:
        value (Any): A number, a numeric text, None or an array.

    Returns:
        float | np.ndarray | None: The magnitude as a float, cell by cell;
            None for cells that are not numbers.

    Examples:
        >>> func_abs(np.array([None, "5", "-5.5"], dtype=object))
        array([None, 5.0, 5.5], dtype=object)
    )"},
    {.name = "func_absmax",
     .params = "value, default=0.0",
     .annotations = "value: np.ndarray, return: float | None",
     .kernel = absmax,
     .in_place = absmax_in_place,
     .doc = R"(Calculates the maximum absolute value from the input array.

    Args:
        value (np.ndarray): The values; missing and infinite cells are
            skipped.
        default (optional): What an empty value or one without a finite
            number gives, read as a float. Defaults to 0.0.

    Returns:
        float | None: The value of largest magnitude, with its sign; the
            non-negative one on a tie.

    Examples:
        >>> func_absmax(np.array([-5, -10, -15]))
        np.int64(-15)
        >>> func_absmax(np.array([]), 10)
        10.0
    )"},
    {.name = "func_sign",
     .params = "value",
     .annotations = "value: Any, return: float | np.ndarray | None",
     .kernel = numeric_map<"sign">,
     .doc = R"(Calculates the sign of input value.

    Args:
        value (Any): A number, a numeric text, None or an array.

    Returns:
        float | np.ndarray | None: -1, 0 or 1 by the sign of each cell;
            None for cells that are not numbers.

    Examples:
        >>> func_sign(-5)
        np.int64(-1)
        >>> func_sign("5.5")
        np.float64(1.0)
    )"},
    {.name = "func_max",
     .params = "value, default=0.0",
     .annotations = "value: np.ndarray, default: Any, return: float | None",
     .kernel = extreme<"nanmax">,
     .in_place = extreme_in_place<&State::nanmax>,
     .doc = R"(Calculates the maximum value in the input array.

    Args:
        value (np.ndarray): The values; missing cells are skipped.
        default (Any, optional): What an empty value or one without a number
            gives, read as a float. Defaults to 0.0.

    Returns:
        float | None: The largest number.

    Examples:
        >>> func_max(np.array([5, 10, 15]))
        np.int64(15)
        >>> func_max([], 1)
        1.0
    )"},
    {.name = "func_min",
     .params = "value, default=0.0",
     .annotations = "value: np.ndarray, default: Any, return: float | None",
     .kernel = extreme<"nanmin">,
     .in_place = extreme_in_place<&State::nanmin>,
     .doc = R"(Calculates the minimum value from the input array.

    Args:
        value (np.ndarray): The values; missing cells are skipped.
        default (Any, optional): What an empty value or one without a number
            gives, read as a float. Defaults to 0.0.

    Returns:
        float | None: The smallest number.

    Examples:
        >>> func_min(np.array([None, "5", "-5.5"], dtype=object))
        np.float64(-5.5)
        >>> func_min([], "10.0")
        10.0
    )"},

    // Statistics and risk conversions
    {.name = "func_percentile",
     .params = "value, percentile, interpolation=\"linear\"",
     .annotations = "value: np.ndarray, percentile: float, interpolation: str, return: float",
     .kernel = order_statistic<"percentile", &Own::percentile, &State::percentile>,
     .in_place = order_statistic_in_place<&Own::percentile, &State::percentile>,
     .doc = R"(Calculates the percentile of a given array of values.

    Args:
        value (np.ndarray): The values; missing and infinite cells count as 0.
        percentile (float): The percentile, from 0 to 100.
        interpolation (str, optional): numpy's method between two cells:
            "linear", "lower", "higher", "midpoint" or "nearest". Defaults to
            "linear".

    Returns:
        float: The percentile; 0.0 for an empty value.

    Examples:
        >>> func_percentile(np.array([13, 7, 9.5, 11]), 50)
        np.float64(10.25)
        >>> func_percentile(np.array([13, 7, 9.5, 11]), 50, "lower")
        np.float64(9.5)
    )"},
    {.name = "func_quantile",
     .params = "value, quantile, interpolation=\"linear\"",
     .annotations = "value: np.ndarray, quantile: float, interpolation: str, return: float",
     .kernel = order_statistic<"quantile", &Own::quantile, &State::quantile>,
     .in_place = order_statistic_in_place<&Own::quantile, &State::quantile>,
     .doc = R"(Calculates the quantile of a given array.

    Args:
        value (np.ndarray): The values; missing and infinite cells count as 0.
        quantile (float): The quantile, from 0 to 1.
        interpolation (str, optional): numpy's method between two cells:
            "linear", "lower", "higher", "midpoint" or "nearest". Defaults to
            "linear".

    Returns:
        float: The quantile; 0.0 for an empty value.

    Examples:
        >>> func_quantile(np.array([13, 7, 9.5, 11]), 0.5)
        np.float64(10.25)
        >>> func_quantile(np.array([1.0, 2.0, np.nan, None], dtype=object), 0.5)
        np.float64(0.5)
    )"},
    {.name = "func_median",
     .params = "value",
     .annotations = "value: np.ndarray, return: float",
     .kernel = summary<"median", false, &Own::median, &State::median>,
     .in_place = summary_in_place<&Own::median, &State::median>,
     .doc = R"(Calculates the median of the given array.

    Args:
        value (np.ndarray): The values; missing and infinite cells count as 0.

    Returns:
        float: The median; 0.0 for an empty value.

    Examples:
        >>> func_median(np.array([1.0, 2.0, 3.0]))
        np.float64(2.0)
        >>> func_median(np.array([1.0, 2.0, np.nan, None], dtype=object))
        np.float64(0.5)
    )"},
    {.name = "func_average",
     .params = "value, weights=None",
     .annotations = "value: np.ndarray, weights: np.ndarray | None, return: float",
     .kernel = average,
     .in_place = average_in_place,
     .doc = R"(Calculate the weighted or unweighted average of the given array.

    Args:
        value (np.ndarray): The values; missing and infinite cells count as 0.
        weights (np.ndarray | None, optional): One weight per value; missing
            weights count as 0, and weights that sum to zero are ignored.
            Defaults to None.

    Returns:
        float: The average; 0.0 for an empty value.

    Raises:
        ValueError: When the weights and the values differ in length.

    Examples:
        >>> func_average([1.0, 2.0, 3.0])
        np.float64(2.0)
        >>> func_average([1.0, 2.0, 3.0], [1.0, 2.0, 3.0])
        np.float64(2.3333333333333335)
    )"},
    {.name = "func_mean",
     .params = "value",
     .annotations = "value: np.ndarray, return: float",
     .kernel = summary<"mean", true, &Own::mean, &State::mean>,
     .in_place = summary_in_place<&Own::mean, &State::mean>,
     .doc = R"(Calculate the mean of the given array.

    Args:
        value (np.ndarray): The values; missing and infinite cells count as 0.

    Returns:
        float: The arithmetic mean; 0.0 for an empty value.

    Examples:
        >>> func_mean(np.array([1.0, 2.0, 3.0]))
        np.float64(2.0)
        >>> func_mean(np.array([1.0, 2.0, np.nan, None], dtype=object))
        np.float64(0.75)
    )"},
    {.name = "func_std",
     .params = "value",
     .annotations = "value: np.ndarray, return: float",
     .kernel = summary<"std", true, &Own::std, &State::std>,
     .in_place = summary_in_place<&Own::std, &State::std>,
     .doc = R"(Calculate the standard deviation of the given array.

    Args:
        value (np.ndarray): The values; missing and infinite cells count as 0.

    Returns:
        float: The population standard deviation; 0.0 for an empty value.

    Examples:
        >>> func_std(np.array([1.0, 2.0, 3.0]))
        np.float64(0.816496580927726)
        >>> func_std(np.array([1.0, 2.0, np.nan, None], dtype=object))
        np.float64(0.82915619758885)
    )"},
    {.name = "func_var",
     .params = "value",
     .annotations = "value: np.ndarray, return: float",
     .kernel = summary<"var", true, &Own::var, &State::var>,
     .in_place = summary_in_place<&Own::var, &State::var>,
     .doc = R"(Calculate the variance of the given array.

    Args:
        value (np.ndarray): The values; missing and infinite cells count as 0.

    Returns:
        float: The population variance; 0.0 for an empty value.

    Examples:
        >>> func_var(np.array([1.0, 2.0, 3.0]))
        np.float64(0.6666666666666666)
        >>> func_var(np.array([1.0, 2.0, np.nan, None], dtype=object))
        np.float64(0.6875)
    )"},
    {.name = "func_correlate",
     .params = "arr_x, arr_y, mode=\"valid\"",
     .annotations = "arr_x: np.ndarray, arr_y: np.ndarray, mode: str, return: np.ndarray",
     .kernel = correlate,
     .doc = R"(Calculate the correlation between two arrays.

    Args:
        arr_x (np.ndarray): The first series; missing and infinite cells
            count as 0.
        arr_y (np.ndarray): The second series, alike.
        mode (str, optional): numpy's mode: "valid", "same" or "full".
            Defaults to "valid".

    Returns:
        np.ndarray: The sliding dot products of the two series.

    Examples:
        >>> func_correlate(np.array([1, 2, 3]), np.array([1, 2, 3]))
        array([14])
        >>> func_correlate(np.array([1, 2, 3]), np.array([1, 2, 3]), "full")
        array([ 3,  8, 14,  8,  3])
    )"},
    {.name = "func_ma",
     .params = "arr, window",
     .annotations = "arr: np.ndarray, window: int, return: np.ndarray",
     .kernel = ma,
     .doc = R"(Calculates the moving average of an array.

    Args:
        arr (np.ndarray): The series; missing and infinite cells count as 0.
        window (int): The number of cells averaged.

    Returns:
        np.ndarray: The mean of every full window, in order.

    Examples:
        >>> func_ma(np.array([1, 2, 3, 4, 5]), 2)
        array([1.5, 2.5, 3.5, 4.5])
        >>> func_ma(np.array([None, 2, 3, 4, 5], dtype=object), 2)
        array([1. , 2.5, 3.5, 4.5])
    )"},
    {.name = "func_return",
     .params = "arr, window",
     .annotations = "arr: np.ndarray, window: int, return: np.ndarray",
     .kernel = period_return,
     .doc =
         R"(Calculate the return of an array by subtracting the shifted array from the original array.

    Args:
        arr (np.ndarray): The series; missing and infinite cells count as 0.
        window (int): How many cells back (forward, when negative) each cell
            is compared with.

    Returns:
        np.ndarray: Each cell minus its partner; 0.0 where there is none or
            the difference is not finite.

    Examples:
        >>> func_return([1.0, 2.0, 3.0], 1)
        array([0., 1., 1.])
        >>> func_return(np.array([1.0, 2.0, np.nan, None], dtype=object), 1)
        array([ 0.,  1., -2.,  0.])
    )"},
    {.name = "func_annualize",
     .params = "value, horizon=5.0, year_base=252.0",
     .annotations = "value: Any, horizon: float, year_base: float, "
                    "return: float | np.ndarray",
     .kernel = annualize,
     .doc = R"(Annualizes a given value over a specified horizon and year base.

    Args:
        value (Any): A figure over `horizon` days, or an array of them.
        horizon (float, optional): The days the figure covers. Defaults to
            5.0.
        year_base (float, optional): The days of a year. Defaults to 252.0.

    Returns:
        float | np.ndarray: The value times the square root of year_base
            over horizon; None for cells that are not numbers.

    Examples:
        >>> func_annualize(0.1, 5.0, 252.0)
        np.float64(0.709929573971954)
        >>> func_annualize(np.array([0.1, np.nan, None], dtype=object), 5.0, 252.0)
        array([0.709929573971954, None, None], dtype=object)
    )"},
    {.name = "func_vol_to_var",
     .params = "value, confidence=\"0.95\"",
     .annotations = "value: Any, return: float | np.ndarray",
     .kernel = risk_conversion<"vol_to_var", &Own::vol_to_var>,
     .doc = R"(Calculate the variance from a given value and confidence level.

    Args:
        value (Any): A volatility, or an array of them.
        confidence (optional): The confidence level, one of "0.85", "0.90",
            "0.95", "0.96", "0.97", "0.98" and "0.99" as text. Defaults to
            "0.95".

    Returns:
        float | np.ndarray: The value at risk, a loss as a negative number;
            None for cells that are not numbers.

    Examples:
        >>> func_vol_to_var(0.1, 0.95)
        np.float64(-0.16448536269514724)
        >>> func_vol_to_var(np.array([0.1, np.nan, None], dtype=object), 0.95)
        array([-0.16448536269514724, None, None], dtype=object)
    )"},
    {.name = "func_vol_to_cvar",
     .params = "value, confidence=\"0.95\"",
     .annotations = "value: Any, return: float | np.ndarray",
     .kernel = risk_conversion<"vol_to_cvar", &Own::vol_to_cvar>,
     .doc =
         R"(Calculate the Conditional Value at Risk (CVaR) for a given value and confidence level.

    Args:
        value (Any): A volatility, or an array of them.
        confidence (optional): The confidence level, one of "0.85", "0.90",
            "0.95", "0.96", "0.97", "0.98" and "0.99" as text. Defaults to
            "0.95".

    Returns:
        float | np.ndarray: The expected loss beyond the value at risk, as a
            negative number; None for cells that are not numbers.

    Examples:
        >>> func_vol_to_cvar(0.1, 0.95)
        np.float64(-0.20627128075074264)
        >>> func_vol_to_cvar(np.array([0.1, np.nan, None], dtype=object), 0.95)
        array([-0.20627128075074264, None, None], dtype=object)
    )"},
    {.name = "func_var_to_vol",
     .params = "value, confidence=\"0.95\"",
     .annotations = "value: Any, return: float | np.ndarray",
     .kernel = risk_conversion<"var_to_vol">,
     .doc = R"(Converts a value representing variance to volatility.

    Args:
        value (Any): A value at risk, or an array of them.
        confidence (optional): The confidence level, one of "0.85", "0.90",
            "0.95", "0.96", "0.97", "0.98" and "0.99" as text. Defaults to
            "0.95".

    Returns:
        float | np.ndarray: The volatility; None for cells that are not
            numbers.

    Examples:
        >>> func_var_to_vol(0.1, 0.95)
        np.float64(-0.06079568319117692)
        >>> func_var_to_vol(np.array([0.1, np.nan, None], dtype=object), 0.95)
        array([-0.06079568319117692, None, None], dtype=object)
    )"},
    {.name = "func_scale",
     .params = "value, lower_limit=-1.0, upper_limit=1.0",
     .annotations = "value: np.ndarray, lower_limit: float, upper_limit: float, "
                    "return: np.ndarray",
     .kernel = scale,
     .doc =
         R"(Scales the input array `value` to the specified `lower_limit` and `upper_limit` range.

    Args:
        value (np.ndarray): The series; missing and infinite cells count as 0.
        lower_limit (float, optional): Where the most negative cell goes.
            Defaults to -1.0.
        upper_limit (float, optional): Where the largest cell goes. Defaults
            to 1.0.

    Returns:
        np.ndarray: The non-negative cells mapped onto [0, upper_limit] and
            the negative ones onto [lower_limit, 0], less 1e-08.

    Examples:
        >>> func_scale([1.0, 2.0, 3.0], -1.0, 1.0)
        array([0. , 0.5, 1. ])
        >>> func_scale(np.array([1.0, 2.0, np.nan, None], dtype=object), -1.0, 1.0)
        array([0.5, 1. , 0. , 0. ])
    )"},

    // Deprecated rounding aliases
    {.name = "func_to_float_fixed",
     .params = "x, precision",
     .annotations = "x: float, precision: float, return: float",
     .kernel = to_float_fixed},
    {.name = "func_round_down",
     .params = "num, decimals=0",
     .annotations = "num: float, decimals: int",
     .kernel = round_deprecated<"floor", messages::kRoundDownDeprecated>},
    {.name = "func_round_up",
     .params = "num, decimals=0",
     .annotations = "num: float, decimals: int",
     .kernel = round_deprecated<"ceil", messages::kRoundUpDeprecated>},
};

int setup(PyObject* module) { return math_native::setup(module, cast_float); }

constexpr ModuleSpec kSpec = {
    .name = "quorvex.sdk.engines.expression.functions.math",
    .header =
        "from typing import Any\n"
        "import numpy as np\n"
        "from quorvex.core.log import Logger\n"
        "from quorvex.sdk.engines.expression.functions.base import float_vectorize, cast_int\n"
        "from quorvex.sdk.engines.expression.functions.list import func_shift as func_shift_\n"
        "from quorvex.sdk.engines.helpers.mathematical import annualize, float_equals, scale, "
        "vol_to_var, vol_to_cvar, var_to_vol\n"
        "log = Logger(name=__name__)",
    .setup = setup,
    .functions = kRows,
};

}  // namespace

PyModuleDef* math_def() { return module_def<kSpec, State>(); }

}  // namespace qx::expression::functions
