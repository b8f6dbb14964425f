// quorvex.sdk.engines.expression.functions.math: the mathematical functions of the expression
// language, as the rows of three families (math_module.h): casting and rounding, element-wise maps
// and reductions, statistics and risk conversions, and three deprecated rounding aliases.
//
// Every name a function uses (np, float_vectorize, cast_int, func_cast_float, func_shift_, the
// helpers of `mathematical`, log) is read from the module at each call, so a caller who rebinds
// one is obeyed. The kernels hand their numeric work to float_vectorize and numpy; what they do
// themselves is the argument conversions, the order of the steps, and two guards numpy lacks:
// booleans are read as integers before the element-wise maps and the rounding family, and an
// integer product or power that would wrap around its integer type raises OverflowError. This
// file holds the module's frame and state, and what the families share.
#include <climits>
#include <cstdint>
#include <type_traits>

#include "common/calls.h"
#include "common/cpu.h"
#include "common/messages.h"
#include "common/module_frame.h"
#include "common/numpy.h"  // before numpy/arrayscalars.h
#include "common/originals.h"

#include <numpy/arrayscalars.h>

#include "expression/functions/base.h"
#include "expression/functions/columns.h"
#include "expression/functions/math_module.h"
#include "expression/functions/math_reductions.h"
#include "expression/functions/math_rounding.h"
#include "expression/functions/math_statistics.h"
#include "expression/modules.h"

namespace qx::expression::functions::math {
namespace {

// ---------------------------------------------------------------------------------------------
// The module's state

// numpy's routines that the native paths stand in for or rely on, by attribute name.
constexpr struct {
  const char* name;
  Ref State::*original;
} kNumpyRoutines[] = {
    {"mean", &State::mean},
    {"std", &State::std},
    {"var", &State::var},
    {"median", &State::median},
    {"percentile", &State::percentile},
    {"quantile", &State::quantile},
    {"convolve", &State::convolve},
    {"ones", &State::ones},
    {"correlate", &State::correlate},
    {"subtract", &State::subtract},
    {"isfinite", &State::isfinite},
    {"logical_not", &State::logical_not},
    {"trunc", &State::trunc},
    {"clip", &State::clip},
    {"nan", &State::nan},
    {"average", &State::average},
    {"diff", &State::diff},
    {"nanmin", &State::nanmin},
    {"nanmax", &State::nanmax},
    {"sum", &State::sum},
};
// Keeps the float64 loops of the ufuncs that numpy's clip runs; a numpy without one of them
// leaves the native clip off.
bool read_clip_loops(State& st) {
  Ref both = import_attr("numpy._core.umath", "clip");
  if (!both) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError) &&
        !PyErr_ExceptionMatches(PyExc_AttributeError)) {
      return false;
    }
    PyErr_Clear();
    return true;
  }
  Ref low = numpy_original("maximum");
  Ref high = low ? numpy_original("minimum") : Ref();
  if (!high) return false;
  st.clip_both = float64_loop(both.get(), 3);
  st.clip_low = float64_loop(low.get(), 2);
  st.clip_high = float64_loop(high.get(), 2);
  return true;
}

// Whether numpy's `fix` is a call of its `trunc` (numpy 2.4 on), which then gives the same
// values and errors: its Python code names trunc and neither ceil nor floor (before 2.4 it rounds
// through those two, and its errors name them). 1 or 0, or -1 with an exception set.
int fix_calls_trunc(PyObject* fix) {
  Ref code = attr<"__wrapped__">(fix);
  if (code) code = attr<"__code__">(code.get());
  Ref names = code ? attr<"co_names">(code.get()) : Ref();
  if (!names) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  if (!PyTuple_Check(names.get())) return 0;
  bool trunc = false, others = false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); ++i) {
    PyObject* name = PyTuple_GET_ITEM(names.get(), i);
    if (!PyUnicode_Check(name)) continue;
    trunc = trunc || PyUnicode_CompareWithASCIIString(name, "trunc") == 0;
    others = others || PyUnicode_CompareWithASCIIString(name, "ceil") == 0 ||
             PyUnicode_CompareWithASCIIString(name, "floor") == 0;
  }
  return trunc && !others ? 1 : 0;
}

int setup(PyObject* module) {
  State* st = state_of<State>(module);
  if (st == nullptr) return -1;
  st->cast_float = func_cast_float;  // its own kernel (math_rounding.h)
  if (!set_ref(st->numpy, lookup<"np">(module).release()) ||
      !set_ref(st->float_vectorize, lookup<"float_vectorize">(module).release()) ||
      !set_ref(st->shift, lookup<"func_shift_">(module).release()) ||
      !set_ref(st->vol_to_var, lookup<"vol_to_var">(module).release()) ||
      !set_ref(st->vol_to_cvar, lookup<"vol_to_cvar">(module).release()) ||
      !set_ref(st->float_equals, lookup<"float_equals">(module).release())) {
    return -1;
  }
  // numpy's own routines, which the native steps stand in for while the module's numpy holds
  // them (common/numpy.h).
  for (const auto& routine : kNumpyRoutines) {
    if (!set_ref(st->*routine.original, numpy_original(routine.name).release())) return -1;
  }
  for (std::size_t i = 0; i < std::size(kVectorizedNames); ++i) {
    if (!set_ref(st->vectorized[i], numpy_original(kVectorizedNames[i]).release())) return -1;
  }
  st->fix = numpy_original("fix");
  if (!st->fix) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();  // a numpy without `fix`: `np.fix` fails at the call, as the module reads it
  } else if (int calls = fix_calls_trunc(st->fix.get()); calls <= 0) {
    if (calls < 0) return -1;
    st->fix = Ref();  // no stand-in: numpy's own fix runs
  }
  Ref add = numpy_original("add");
  if (!add) return -1;
  st->add = float64_loop(add.get(), 2);
  if (!read_clip_loops(*st)) return -1;
  Ref sum = numpy_original("sum");
  if (!sum || (st->add.loop != nullptr && !sums_in_one_pass(sum.get(), st->add, &st->one_pass))) {
    return -1;
  }
  st->pairwise = sums_pairwise<double>(st->add);
  st->pairwise32 = sums_pairwise<float>(typed_loop(add.get(), 2, NPY_FLOAT));
  if (!st->settings.setup()) return -1;
  const int objects = objects_read_here();
  if (objects < 0) return -1;
  st->objects_here = objects == 1;
  PyObject* numpy_names =
      PyModule_Check(st->numpy.get()) ? PyModule_GetDict(st->numpy.get()) : nullptr;
  if (!st->watch.add(PyModule_GetDict(module))) return -1;
  return numpy_names == nullptr || st->watch.add(numpy_names, st->numpy.get()) ? 0 : -1;
}

// Reads which steps are still the module's own into st.own; numpy's routines count only while
// the module's `np` is the numpy module it imported, an exact module (whose attributes are the
// entries of its namespace) whose namespace and class are watched. False with the exception a
// namespace's key raised while compared (that code may also rebind what is read, so what is
// read is owned while the rest is read).
bool decide(PyObject* module, State& st) {
  PyObject* names = PyModule_GetDict(module);
  bool failed = false;
  auto holds = [&](PyObject* dict, const char* name, PyObject* original) {
    return dict_holds(dict, name, original, failed);
  };
  Ref cast = dict_item(names, "func_cast_float");
  if (!cast && PyErr_Occurred()) return false;
  const bool numpy = holds(names, "np", st.numpy.get()) && PyModule_CheckExact(st.numpy.get());
  const bool vectorize = holds(names, "float_vectorize", st.float_vectorize.get());
  auto routine = [&](const char* name, const Ref& original) {
    return numpy && holds(PyModule_GetDict(st.numpy.get()), name, original.get());
  };
  Own own;
  own.cast = cast && runs_kernel(cast.get(), st.cast_float) && function_self(cast.get()) == module;
  constexpr std::size_t kArray = vectorized_index("array");
  own.fill = own.cast && vectorize && routine("array", st.vectorized[kArray]);
  own.objects = own.fill && st.objects_here;
  own.mean = routine("mean", st.mean);
  own.average = routine("average", st.average);
  own.diff = routine("diff", st.diff);
  own.weighted = own.fill && own.average && routine("sum", st.sum) &&
                 holds(names, "float_equals", st.float_equals.get());
  own.std = routine("std", st.std);
  own.var = routine("var", st.var);
  own.median = routine("median", st.median);
  own.percentile = routine("percentile", st.percentile);
  own.quantile = routine("quantile", st.quantile);
  own.convolve = routine("convolve", st.convolve) && routine("ones", st.ones);
  own.correlate = routine("correlate", st.correlate);
  own.fix = st.fix && routine("fix", st.fix);
  PyObject* shift = st.shift.get();
  own.return_steps = is_function(shift) &&
                     PyUnicode_CompareWithASCIIString(function_name(shift), "func_shift") == 0 &&
                     holds(names, "func_shift_", shift) && routine("subtract", st.subtract) &&
                     routine("isfinite", st.isfinite) && routine("logical_not", st.logical_not);
  own.vol_to_var = vectorize && holds(names, "vol_to_var", st.vol_to_var.get());
  own.vol_to_cvar = vectorize && holds(names, "vol_to_cvar", st.vol_to_cvar.get());
  const bool nan_default = routine("nan", st.nan);
  own.clip = own.fill && nan_default && routine("clip", st.clip) && st.clip_both.loop != nullptr &&
             st.clip_low.loop != nullptr && st.clip_high.loop != nullptr;
  own.drop_nan = own.fill && nan_default && routine("isfinite", st.isfinite);
  own.absmax =
      own.fill && nan_default && routine("nanmin", st.nanmin) && routine("nanmax", st.nanmax);
  own.extremes = vectorize && routine("nanmax", st.nanmax) && routine("nanmin", st.nanmin);
  own.vectorized = vectorize;
  for (std::size_t i = 0; i < std::size(kVectorizedNames); ++i) {
    own.vectorized = own.vectorized && routine(kVectorizedNames[i], st.vectorized[i]);
  }
  if (failed) return false;
  st.own = own;
  return true;
}

}  // namespace

State* decided_state(PyObject* module) { return decided_state_of<State>(module, decide); }

// A one-dimensional float64 array that native loops read in place.
bool plain_float64(PyObject* value) {
  if (!PyArray_CheckExact(value)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(value);
  return PyArray_NDIM(a) == 1 && PyArray_TYPE(a) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(a) &&
         PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a);
}

// Whether the zero-fill would only copy `value`: a float64 array without a NaN or infinite cell,
// filled by the module's own steps.
bool fill_only_copies(const State* st, PyObject* value) {
  if (st == nullptr || !st->own.fill || !PyArray_CheckExact(value)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(value);
  const int type = PyArray_TYPE(a);
  if (PyArray_NDIM(a) == 1 && (PyTypeNum_ISINTEGER(type) || PyTypeNum_ISBOOL(type))) return true;
  return plain_float64(value) && float64_has_invalid(value, true) == 0;
}

// ---------------------------------------------------------------------------------------------
// Calls and readings

// func_cast_float(value, default=fill) with the module's func_cast_float of the moment; while it
// is the module's own, its kernel runs directly.
Ref cast_float_with(PyObject* module, PyObject* value, PyObject* fill) {
  const State* st = decided_state(module);
  if (st != nullptr && st->own.cast) {
    PyObject* args[] = {value, fill};
    return Ref::steal(st->cast_float(module, args, 2));
  }
  Ref cast = lookup<"func_cast_float">(module);
  if (!cast) return Ref();
  return call_with_keyword<"default">(cast.get(), {value}, fill);
}

// The zero-fill of the statistics: func_cast_float(value, default=0.0), or default=0 for those
// that pass the integer.
Ref zero_filled(PyObject* module, PyObject* value, bool integer_zero) {
  Ref zero = Ref::steal(integer_zero ? PyLong_FromLong(0) : PyFloat_FromDouble(0.0));
  return zero ? cast_float_with(module, value, zero.get()) : Ref();
}

// len(value) == 0: 1 or 0, or -1 with the host's TypeError for a value without a length.
int length_is_zero(PyObject* value) {
  Py_ssize_t n = PyObject_Length(value);
  return n < 0 ? -1 : n == 0;
}

// Whether float() and int() of `value` run nothing of a caller's: the host's numbers and numpy's.
bool plain_number(PyObject* value) {
  return PyFloat_CheckExact(value) || PyLong_CheckExact(value) || PyBool_Check(value) ||
         (PyArray_CheckAnyScalarExact(value) && PyArray_IsScalar(value, Number));
}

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

// ---------------------------------------------------------------------------------------------
// Integer guards

namespace {

using Wide = __int128;
using UWide = unsigned __int128;

// The cells of an integer reading as numpy holds them: their type's bounds, and the smallest and
// largest cell (none for an empty array). `integer` is false for any other reading.
struct IntegerRange {
  bool integer = false;
  Ref type;                // the dtype, for the message
  Wide low = 0, high = 0;  // the bounds of the type
  bool any = false;
  Wide min = 0, max = 0;
};

// The extremes of an integer array of at most one dimension that is read in place (native byte
// order, aligned); false for any other.
bool extremes_in_place(PyArrayObject* a, IntegerRange& out) {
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
          T low, high;
          integer_extremes<T>(PyArray_BYTES(a), n, stride, low, high);
          out.min = Wide(low);   // NOLINT(bugprone-signed-char-misuse): int8 cells are numbers
          out.max = Wide(high);  // NOLINT(bugprone-signed-char-misuse)
          return true;
        } else {
          return false;
        }
      },
      [] { return false; });
}

bool read_integer_cells(PyObject* reading, IntegerRange& out) {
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

bool raise_overflow(const IntegerRange& cells) {
  PyErr_Format(PyExc_OverflowError, messages::kIntegerOverflow, cells.type.get());
  return false;
}

}  // namespace

// Whether every cell of an integer reading times `factor` (an int of at least 1) stays within
// the reading's integer type; false with OverflowError when one would wrap around.
bool product_fits(PyObject* reading, PyObject* factor) {
  IntegerRange cells;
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

namespace {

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

}  // namespace

// Whether every cell of an integer reading raised to `exponent` stays within the reading's
// integer type; false with OverflowError when one would wrap around.
bool power_fits(PyObject* reading, PyObject* exponent) {
  IntegerRange cells;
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
// The module

namespace {

constexpr auto kRows =
    concat_rows(kRoundingRows, kReductionRows, kStatisticsRows, kDeprecatedRoundingRows);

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
}  // namespace qx::expression::functions::math

namespace qx::expression::functions {

PyModuleDef* math_def() { return module_def<math::kSpec, math::State>(); }

}  // namespace qx::expression::functions
