// The native paths of the math module: which of the steps its kernels run are still the
// module's own, and the passes that stand in for those steps while they are.
//
// The module keeps the objects its names led to at import: numpy's routines, the registry's
// float_vectorize, the list module's shift, the helpers. A native path runs only while the names
// still lead to those very objects (and func_cast_float to its own kernel), so that no caller can
// see a step skipped or fused; any rebinding sends the call the general way. Whether they still
// do is decided again after each change of the module's or numpy's namespace
// (common/originals.h).
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "common/function.h"
#include "common/numpy.h"
#include "common/originals.h"
#include "common/ref.h"

namespace qx::expression::functions::math_native {

// Which of the steps that native paths replace are still the module's own.
struct Own {
  bool cast = false;  // func_cast_float: the module's own cast_float kernel
  bool fill = false;  // the zero-fill: func_cast_float, float_vectorize, np.array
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
  bool objects = false;     // the zero-fill, with the registry's numeric reading pandas' own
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

// The module's setup step: keeps the objects its names lead to now (with `cast_float`, the
// kernel of its own func_cast_float) and watches the module's namespace and numpy's. -1 with an
// exception set.
int setup(PyObject* module, Kernel cast_float);

// The module's state with its decision up to date; null while the module is torn down or when
// its decision could not be read, with no exception set (the general way then runs and raises).
State* decided_state(PyObject* module);

// A one-dimensional float64 array that native loops read in place.
bool plain_float64(PyObject* value);

// Whether the zero-fill would only copy `value`: a float64 array without a NaN or infinite cell,
// filled by the module's own steps.
bool fill_only_copies(const State* st, PyObject* value);

// float_vectorize(helper, False, None, value, confidence) for the helpers vol_to_var and
// vol_to_cvar (`own` says which is still the module's), which compute -value * c for a number c
// of the confidence, in one pass over a float64 array. Null with no exception set where the
// general way must run.
Ref negated_times(PyObject* module, bool Own::*own, PyObject* helper, PyObject* value,
                  PyObject* confidence);

// numpy's mean, var, std or median (`routine` says which; average, without weights, is the
// mean) of the zero-filled `value`, computed here in numpy's own order of operations while the
// steps are still the module's own: for a float64 column, a list or an object array read as
// columns.h reads them (gaps zero-filled as they are read), or a one-dimensional integer or
// boolean array. Null with no exception set where the general way must run, which includes
// every case where numpy would report a floating-point flag. Where var or std of a column gives
// up on squares that raise such a flag, having read nothing since their mean, `known_mean` (when
// given) receives that mean, numpy's own for the zero-filled series, which numpy's var and std
// then take as their `mean` in place of computing it again; it is left alone otherwise.
Ref native_summary(State* st, bool Own::*routine, PyObject* value, double* known_mean = nullptr);

// np.average(value, weights=weights) of the zero-filled series `value` (a column as
// native_summary reads it, or an integer or boolean array) and `weights` (a column) of the same
// length, while the steps are the module's own: the weights' sum as numpy's sum gives it, and
// where float_equals does not find it zero, numpy's sum of the products over it, gaps
// zero-filled as they are read. Null with no exception set where the general way must run:
// another series, weights that sum to zero, or a floating-point flag numpy would report.
Ref native_weighted_average(State* st, PyObject* value, PyObject* weights);

// numpy's diff of the zero-filled `value` when the zero-fill would only copy it (a
// one-dimensional float64 array without NaN or infinite cells, or an integer or boolean one in
// the machine's byte order) and the steps are still the module's own: each cell minus the one
// before it in the series' own type (integers wrap as numpy's do; booleans compare unequal).
// Null with no exception set where the general way must run, which includes an empty series and
// every case where numpy would warn.
Ref native_diff(const State* st, PyObject* value);

// absmax of a non-empty one-dimensional boolean, integer or float64 array in the machine's byte
// order while its steps are the module's own: of the smallest and the largest finite cell, the
// one of larger magnitude (the largest on a tie), as a numpy scalar of the array's type. Null
// with no exception set where the general way must run: no finite cell (numpy warns), the least
// value of a signed type (its absolute value overflows and warns), or a zero that numpy's
// reductions could give with either sign.
Ref native_absmax(PyObject* module, PyObject* value);

// numpy's percentile or quantile (`routine` says which) under the method named `method` at the
// float `q` of the zero-filled `series`, while the steps are the module's own: a column as
// native_summary reads it (gaps zero-filled as they are read), or a one-dimensional integer or
// boolean array, of at most 8192 cells; computed here as numpy's _quantile computes it: the cell
// it takes as a numpy scalar of the filled series' type, or the float64 it interpolates. Null
// with no exception set where the general way must run: a method numpy does not know, a
// quantile out of range (numpy's errors), another series, or a case where numpy would warn or
// raise.
Ref native_order_statistic(const State* st, bool Own::*routine, PyObject* series, PyObject* q,
                           PyObject* method);

// The return's steps over a zero-filled float64 or int64 series in one pass. Null with no
// exception set where the general way must run.
Ref native_return(PyObject* filled, PyObject* window);

// clip(value, low, high) for a number or a one-dimensional boolean, integer or float64 array
// and bounds that are None or numbers, while its steps are the module's own: there the cast
// and the bounds' conversions run nothing of a caller's, so the bounds are checked first, and
// numpy's clip runs as its float64 loops over the cells the cast gives. Null with the steps'
// error (no bound, a bound that float() refuses), or with no exception set where the general
// way must run.
Ref native_clip(PyObject* module, PyObject* value, PyObject* low, PyObject* high);

// drop_nan(value) for a number or a one-dimensional boolean, integer or float64 array while its
// steps are the module's own: the cells the cast leaves finite, in order, in the array type the
// cast gives. Null with no exception set where the general way must run.
Ref native_drop_nan(PyObject* module, PyObject* value);

}  // namespace qx::expression::functions::math_native
