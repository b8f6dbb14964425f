// What the files of the math module (quorvex.sdk.engines.expression.functions.math) share: its
// state, which says which of the steps its kernels run are still the module's own, and the calls
// and casts every family of its functions makes. The module's table (math.cpp) takes the rows of
// its three families: casting and rounding (math_rounding.h), element-wise maps and reductions
// (math_reductions.h), statistics and risk conversions (math_statistics.h). Each function's file
// holds both of its routes: the module's steps as the module reads its names at each call, and
// the native path that stands in for them while they are the module's own.
//
// The module keeps the objects its names led to at import: numpy's routines, the registry's
// float_vectorize, the list module's shift, the helpers. A native path runs only while the names
// still lead to those very objects (and func_cast_float to its own kernel), so that no caller can
// see a step skipped or fused; any rebinding sends the call the general way. Whether they still
// do is decided again after each change of the module's or numpy's namespace
// (common/originals.h).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string_view>

#include "common/function.h"
#include "common/module.h"
#include "common/numpy.h"
#include "common/originals.h"
#include "common/ref.h"

#include "expression/functions/base.h"

namespace qx::expression::functions::math {

// Which of the steps that native paths replace are still the module's own.
struct Own {
  bool cast = false;     // func_cast_float: the module's own cast_float kernel
  bool fill = false;     // the zero-fill: func_cast_float, float_vectorize, np.array
  bool objects = false;  // the zero-fill, with the registry's numeric reading pandas' own
  bool mean = false, std = false, var = false, median = false, percentile = false;
  bool average = false, diff = false;
  bool weighted = false;  // np.average, np.sum and float_equals
  bool absmax = false;    // the cast's steps with np.nan as its default, np.nanmin and np.nanmax
  bool extremes = false;  // float_vectorize, np.nanmax and np.nanmin
  bool quantile = false, correlate = false;
  bool convolve = false;      // np.convolve, and np.ones, which ma runs between its fill and it
  bool fix = false;           // numpy's fix, which its trunc stands in for
  bool return_steps = false;  // func_shift_, np.subtract, np.isfinite, np.logical_not
  bool vol_to_var = false, vol_to_cvar = false;  // each with float_vectorize
  bool clip = false;        // the cast's steps with np.nan as its default, and np.clip
  bool drop_nan = false;    // the cast's steps with np.nan as its default, and np.isfinite
  bool vectorized = false;  // float_vectorize and numpy's routines of kVectorizedNames
};

// numpy's routines that kernels hand to float_vectorize as they are: the element-wise maps'
// ufuncs (exp, sqrt, abs, ...), the cast's array, the rounding and the NaN-ignoring totals.
inline constexpr const char* kVectorizedNames[] = {
    "exp",  "log",   "log2",  "log10", "square", "sqrt",    "cbrt",      "fabs",
    "sign", "array", "round", "rint",  "nansum", "nanprod", "nancumsum", "nancumprod"};
constexpr std::size_t vectorized_index(std::string_view name) {
  std::size_t i = 0;
  while (i < std::size(kVectorizedNames) && name != kVectorizedNames[i]) ++i;
  return i;
}

struct State {
  NamespaceWatch watch;  // the module's namespace and numpy's
  CachedDecision decision;
  Own own;
  Kernel cast_float = nullptr;  // the module's cast_float kernel
  Ref numpy, float_vectorize, shift, vol_to_var, vol_to_cvar, float_equals;
  Ref mean, std, var, median, percentile, quantile, convolve, ones, correlate;  // numpy's
  Ref average, diff, nanmin, nanmax, sum;                                       // numpy's
  Ref subtract, isfinite, logical_not, clip, nan;                               // numpy's
  Ref fix, trunc;                               // numpy's (fix null when numpy has none)
  Ref vectorized[std::size(kVectorizedNames)];  // numpy's, by kVectorizedNames
  Float64Loop add;                              // numpy.add's float64 loop, which numpy's sums run
  // The float64 loops of the ufuncs numpy's clip runs: clip with both bounds, maximum with the
  // lower one only, minimum with the upper one only.
  Float64Loop clip_both, clip_low, clip_high;
  bool one_pass = false;      // whether numpy sums a float64 array in one pass of it
  bool pairwise = false;      // whether `add` sums as the native pairwise sum does
  bool pairwise32 = false;    // whether numpy.add's float32 loop sums as it does in float32
  bool objects_here = false;  // whether the C++ reads lists and object arrays (objects_read_here)
  NumpySettings settings;     // numpy's buffer size and error state

  template <class F>
  void refs(F&& f) {
    watch.refs(f);
    f(numpy), f(float_vectorize), f(shift), f(vol_to_var), f(vol_to_cvar), f(mean);
    f(std), f(var), f(median), f(percentile), f(quantile), f(convolve), f(ones), f(correlate);
    f(subtract), f(isfinite), f(logical_not), f(fix), f(trunc), f(clip), f(nan), f(average);
    f(diff), f(nanmin), f(nanmax), f(sum);
    settings.refs(f);
    f(float_equals);
    for (Ref& r : vectorized) f(r);
  }
};

// The module's state with its decision up to date; null while the module is torn down or when
// its decision could not be read, with no exception set (the general way then runs and raises).
State* decided_state(PyObject* module);

// numpy's buffer size while nobody changed it: a sum of cells cast to float64 runs numpy's loop
// over blocks of this many cells.
inline constexpr npy_intp kDefaultBuffer = 8192;

// The flags that numpy's default error state reports (an underflow it ignores): a sum of squares
// or of products that raises one gives up at once, for numpy's routine to run.
inline constexpr int kReportedFlags = FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO;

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
    constexpr std::size_t k = vectorized_index(Routine.text);
    static_assert(k < std::size(kVectorizedNames));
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

// func_cast_float(value, default=fill) with the module's func_cast_float of the moment; while it
// is the module's own, its kernel runs directly.
Ref cast_float_with(PyObject* module, PyObject* value, PyObject* fill);

// The zero-fill of the statistics: func_cast_float(value, default=0.0), or default=0 for those
// that pass the integer.
Ref zero_filled(PyObject* module, PyObject* value, bool integer_zero = false);

// float(value), as PyNumber_Float gives it: an exact float is itself, without the call (the
// hot path of every default).
inline Ref float_of(PyObject* value) {
  return PyFloat_CheckExact(value) ? Ref::borrow(value) : Ref::steal(PyNumber_Float(value));
}

// len(value) == 0: 1 or 0, or -1 with the host's TypeError for a value without a length.
int length_is_zero(PyObject* value);
inline int has_no_cells(PyObject* value) {
  if (PyList_CheckExact(value)) return PyList_GET_SIZE(value) == 0;
  if (PyArray_CheckExact(value) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(value)) > 0) {
    return PyArray_DIM(reinterpret_cast<PyArrayObject*>(value), 0) == 0;
  }
  return length_is_zero(value);
}

// Whether float() and int() of `value` run nothing of a caller's: the host's numbers and
// numpy's. The statistics read a series in place of its zero-fill only where their later
// arguments are such numbers (or texts): the fill copies the series before those are read, and
// a caller's __float__, __int__ or __index__ could change the series after.
bool plain_number(PyObject* value);

// A one-dimensional float64 array that native loops read in place.
bool plain_float64(PyObject* value);

// Whether the zero-fill would only copy `value`: a float64 array without a NaN or infinite cell,
// or an integer or boolean array, filled by the module's own steps.
bool fill_only_copies(const State* st, PyObject* value);

// The numeric reading of `value` (what float_vectorize reads it as), with booleans read as
// integers: a bool gives its int, a boolean array an int64 array.
Ref integer_reading(PyObject* value);

// The series that numpy's `Routine` is to read after the zero-fill: `value` itself when the
// zero-fill would only copy it and the routine, which reads its argument without writing it, is
// still the module's own; else the module's zero-fill. `in_place`, when given, says which it is:
// the fill may give back the very object it was given (a numpy boolean is one of two), so the
// result's identity does not tell.
template <bool Own::*Routine, bool IntegerZero = false>
Ref filled_for(PyObject* module, const State* st, PyObject* value, bool* in_place = nullptr) {
  const bool read = fill_only_copies(st, value) && st->own.*Routine;
  if (in_place != nullptr) *in_place = read;
  return read ? Ref::borrow(value) : zero_filled(module, value, IntegerZero);
}

// ---------------------------------------------------------------------------------------------
// Integer guards

// Whether every cell of an integer reading times `factor` (an int of at least 1) stays within
// the reading's integer type; false with OverflowError when one would wrap around.
bool product_fits(PyObject* reading, PyObject* factor);
// Whether every cell of an integer reading raised to `exponent` stays within the reading's
// integer type; false with OverflowError when one would wrap around.
bool power_fits(PyObject* reading, PyObject* exponent);
// The host's 10 ** exponent, refused with OverflowError past kMaxScaleDigits digits.
Ref scale_factor(PyObject* exponent);

}  // namespace qx::expression::functions::math
