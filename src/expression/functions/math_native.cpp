// The native paths of the math module (math_native.h).
#include "expression/functions/math_native.h"

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/messages.h"
#include "common/module.h"
#include "common/module_state.h"
#include "common/numpy.h"

#include "expression/functions/base.h"
#include "expression/functions/columns.h"

namespace qx::expression::functions::math_native {
namespace {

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

// The most cells whose median or quantile is selected here: past it, numpy's own selection is
// quicker than a copy and a selection of ours.
constexpr npy_intp kMostSelected = 8192;

// numpy's buffer size while nobody changed it: a sum of cells cast to float64 runs numpy's loop
// over blocks of this many cells.
constexpr npy_intp kDefaultBuffer = 8192;

// The flags that numpy's default error state reports (an underflow it ignores): a sum of squares
// or of products that raises one gives up at once, for numpy's routine to run.
constexpr int kReportedFlags = FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO;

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

}  // namespace

namespace {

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

}  // namespace

int setup(PyObject* module, Kernel cast_float) {
  State* st = state_of<State>(module);
  if (st == nullptr) return -1;
  st->cast_float = cast_float;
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

namespace {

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

// The module's state with its decision up to date; null while the module is torn down or when
// its decision could not be read, with no exception set (the general way then runs and raises).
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

namespace {

// cells[i] = -cells[i] * c for n cells; whether a result is NaN. The top bit of `nan` ends up
// set when a cell is NaN: its magnitude's bits pass those of +inf once the bias is added.
// Integer operations, so that the loop vectorises.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
bool negate_times(double* cells, double c, npy_intp n) {
  std::uint64_t nan = 0;
  for (npy_intp i = 0; i < n; ++i) {
    cells[i] = -cells[i] * c;
    nan |= (std::bit_cast<std::uint64_t>(cells[i]) & 0x7fffffffffffffffULL) + 0x000fffffffffffffULL;
  }
  return (nan >> 63) != 0;
}

}  // namespace

// float_vectorize(helper, False, None, value, confidence) for the helpers vol_to_var and
// vol_to_cvar, which compute -value * c for a number c of the confidence: c is the helper's
// result for -1.0, and the float64 array is multiplied cell by cell. Null with no exception set
// where the general way must run: another helper or float_vectorize, a value that is not a plain
// float64 array, a NaN result or a floating-point flag (numpy would warn).
Ref negated_times(PyObject* module, bool Own::*own, PyObject* helper, PyObject* value,
                  PyObject* confidence) {
  State* st = decided_state(module);
  if (st == nullptr || !(st->own.*own) || !plain_float64(value)) return Ref();
  // The cells are copied before the helper runs, as it negates the value before it reads the
  // confidence's factor: that read may run a caller's code (a table of theirs), which may change
  // the value's cells, or free them.
  auto* a = reinterpret_cast<PyArrayObject*>(value);
  const npy_intp n = PyArray_SIZE(a);
  Ref result = Ref::steal(PyArray_SimpleNew(1, &n, NPY_DOUBLE));
  if (!result) return Ref();
  auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
  std::memcpy(out, PyArray_DATA(a), static_cast<size_t>(n) * sizeof(double));
  Ref minus_one = Ref::steal(PyFloat_FromDouble(-1.0));
  if (!minus_one) return Ref();
  PyObject* argv[] = {minus_one.get(), confidence};
  Ref factor = Ref::steal(PyObject_Vectorcall(helper, argv, 2, nullptr));
  if (!factor || !PyFloat_Check(factor.get())) return Ref();  // an error propagates as it is
  const double c = PyFloat_AS_DOUBLE(factor.get());
  bool nan = false;
  if (!runs_quietly([&] { nan = negate_times(out, c, n); })) return Ref();
  return nan ? Ref() : std::move(result);
}

// The return's steps over a zero-filled float64 or int64 series in one pass: each cell minus the
// cell `window` places before it (after it, for a negative window), as float64, 0.0 where there
// is no such cell or the difference is not finite. The shift with None, its float copy and the
// masked assignment come to exactly this. Null with no exception set for another series or when
// a difference raised a floating-point flag (numpy would warn), where the general way must run.
Ref native_return(PyObject* filled, PyObject* window) {
  if (!PyArray_CheckExact(filled)) return Ref();
  auto* a = reinterpret_cast<PyArrayObject*>(filled);
  const int type = PyArray_TYPE(a);
  if (PyArray_NDIM(a) != 1 || (type != NPY_DOUBLE && type != NPY_INT64) ||
      !PyArray_ISNOTSWAPPED(a) || !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a)) {
    return Ref();
  }
  const npy_intp n = PyArray_SIZE(a);
  int overflow = 0;
  long long w = PyLong_AsLongLongAndOverflow(window, &overflow);
  if (w == -1 && PyErr_Occurred()) return Ref();
  if (overflow != 0 || w > n || w < -n) w = n;  // no cell has a partner
  Ref result = Ref::steal(PyArray_SimpleNew(1, &n, NPY_DOUBLE));
  if (!result) return Ref();
  auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
  const void* cells = PyArray_DATA(a);
  auto cell = [&](npy_intp i) {
    return type == NPY_DOUBLE ? static_cast<const double*>(cells)[i]
                              : static_cast<double>(static_cast<const std::int64_t*>(cells)[i]);
  };
  const bool quiet = runs_quietly([&] {
    for (npy_intp i = 0; i < n; ++i) {
      const npy_intp partner = i - static_cast<npy_intp>(w);
      const double d = partner >= 0 && partner < n ? cell(i) - cell(partner) : 0.0;
      out[i] = std::isfinite(d) ? d : 0.0;
    }
  });
  return quiet ? std::move(result) : Ref();
}

namespace {

// n cells `stride` bytes apart (kStride bytes, when set) as float64, as numpy casts them.
template <class T, npy_intp kStride = 0>
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
void cast_cells(const char* p, npy_intp n, npy_intp stride, double* out) {
  const npy_intp step = kStride != 0 ? kStride : stride;
  for (npy_intp i = 0; i < n; ++i) {
    if constexpr (std::is_same_v<T, BoolCell>) {
      out[i] = p[i * step] != 0 ? 1.0 : 0.0;
    } else {
      T v;
      std::memcpy(&v, p + i * step, sizeof v);
      out[i] = static_cast<double>(v);
    }
  }
}

// An integer cell as float64, rounded as numpy's cast rounds it, in operations that vectorise:
// the hardware converts a vector of 64-bit integers only from AVX-512DQ on, so the high and the
// low 32 bits of a 64-bit cell (offset by 2^63 when signed) each become a float64 exactly, as the
// low bits of the mantissa of a power of two; the difference of the high part and those powers
// is exact too, and the one addition that remains rounds the cell itself, once.
template <class T>
inline double as_float64(T v) {
  if constexpr (sizeof(T) < 8 || std::is_floating_point_v<T>) {
    return static_cast<double>(v);
  } else {
    constexpr std::uint64_t kOffset = std::is_signed_v<T> ? 1ULL << 63 : 0;
    constexpr double kHigh = 0x1p84, kLow = 0x1p52;  // 2^84 + high * 2^32 and 2^52 + low
    constexpr double kBias = kHigh + static_cast<double>(kOffset) + kLow;
    static_assert(kBias - kHigh == static_cast<double>(kOffset) + kLow, "an exact constant");
    const std::uint64_t u = static_cast<std::uint64_t>(v) ^ kOffset;
    const double high = std::bit_cast<double>((u >> 32) | std::bit_cast<std::uint64_t>(kHigh));
    const double low =
        std::bit_cast<double>((u & 0xffffffffULL) | std::bit_cast<std::uint64_t>(kLow));
    return (high - kBias) + low;
  }
}

// n contiguous 64-bit integer cells as float64 as numpy casts them, in a loop that vectorises
// (built for AVX-512 and AVX2 too and chosen at load time, as numpy's own loops are).
template <class T>
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx512f", "avx2", "default"),
               optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
void cast_wide(const T* __restrict cells, npy_intp n, double* __restrict out) {
  for (npy_intp i = 0; i < n; ++i) out[i] = as_float64(cells[i]);
}

// `count` cells of an integer or boolean array from cell `from` on, as float64 as numpy casts
// them, into `out`; false for another array.
bool cast_integers(PyArrayObject* a, npy_intp from, npy_intp count, double* out) {
  const npy_intp stride = PyArray_STRIDE(a, 0);
  const char* p = PyArray_BYTES(a) + from * stride;
  return visit_number_type(
      PyArray_TYPE(a),
      [&](auto cell) {
        using T = decltype(cell);
        if constexpr (std::is_floating_point_v<T>) {
          return false;
        } else {
          constexpr npy_intp kWidth = std::is_same_v<T, BoolCell> ? 1 : sizeof(T);
          if constexpr (kWidth == 8) {
            if (stride == kWidth && PyArray_ISALIGNED(a)) {
              cast_wide(reinterpret_cast<const T*>(p), count, out);
              return true;
            }
          }
          if (stride == kWidth) {
            cast_cells<T, kWidth>(p, count, 0, out);
          } else {
            cast_cells<T>(p, count, stride, out);
          }
          return true;
        }
      },
      [] { return false; });
}

// An integer or boolean array's cell i as float64, as numpy casts it: cells `stride` bytes apart,
// or with `Contiguous` side by side (a loop over them vectorises).
template <class T, bool Contiguous>
struct IntegerCells {
  static constexpr size_t Width = std::is_same_v<T, BoolCell> ? 1 : sizeof(T);
  // Narrower cells side by side are cast a run at a time (columns.h), in a loop that vectorises
  // (64-bit cells read one by one vectorise as they are).
  static constexpr bool kRuns = Contiguous && Width < 8;
  const char* cells;
  npy_intp stride;
  double operator()(npy_intp i) const {
    const npy_intp at = i * (Contiguous ? static_cast<npy_intp>(Width) : stride);
    if constexpr (std::is_same_v<T, BoolCell>) {
      return cells[at] != 0 ? 1.0 : 0.0;
    } else {
      T v;
      std::memcpy(&v, cells + at, sizeof v);
      return as_float64(v);
    }
  }
  void runs(npy_intp from, npy_intp n, double* out) const {
    const char* p = cells + from * static_cast<npy_intp>(Width);
    if constexpr (std::is_same_v<T, BoolCell>) {
      for (npy_intp i = 0; i < n; ++i) out[i] = static_cast<double>(p[i] != 0);
    } else {
      for (npy_intp i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, p + i * static_cast<npy_intp>(Width), sizeof v);
        out[i] = as_float64(v);
      }
    }
  }
};

// f(cells) with the cell reader of a one-dimensional integer or boolean array in the machine's
// byte order (with `contiguous`, the side-by-side reader where its cells are), else other().
template <class F, class Other>
Ref visit_integer_cells(PyArrayObject* a, bool contiguous, F&& f, Other&& other) {
  const char* cells = PyArray_BYTES(a);
  const npy_intp stride = PyArray_STRIDE(a, 0);
  return visit_number_type(
      PyArray_TYPE(a),
      [&](auto cell) -> Ref {
        using T = decltype(cell);
        if constexpr (std::is_floating_point_v<T>) {
          return other();
        } else {
          if (contiguous && stride == static_cast<npy_intp>(IntegerCells<T, true>::Width)) {
            return f(IntegerCells<T, true>{cells, stride});
          }
          return f(IntegerCells<T, false>{cells, stride});
        }
      },
      other);
}

// numpy's sum of n cells read as float64 by `cell`, as its add loop sums them `block` cells at a
// time: in one pass over a float64 array (a block of n), or over each buffer that numpy casts
// the cells of another type into (kDefaultBuffer), each block's pairwise sum added to the total.
template <class Cell>
double blocked_sum(const Cell& cell, npy_intp n, npy_intp block) {
  double total = 0.0;
  for (npy_intp i = 0; i < n; i += block) {
    total += pairwise_sum<double>(cell, i, std::min(block, n - i));
  }
  return total;
}

// numpy's median of n cells read as float64 by `cell`: the mean (a sum from 0.0 over one) of the
// middle cell or of the two middle cells of the sorted order. Null with no exception set where
// numpy would warn.
template <class Cell>
Ref median_of(const State& st, NumpyState& numpy, const Cell& cell, npy_intp n) {
  std::vector<double> cells(static_cast<size_t>(n));
  // (Widening a float32 cell raises the flag of numpy's cast, for a signalling NaN.)
  const int raised = raised_flags([&] {
    for (npy_intp i = 0; i < n; ++i) cells[static_cast<size_t>(i)] = cell(i);
  });
  if (numpy.reported(raised) != 0) return Ref();
  const size_t high = cells.size() / 2;
  std::nth_element(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(high), cells.end());
  double middle[2] = {cells[high], cells[high]};
  if (n % 2 == 0) {
    middle[0] = *std::max_element(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(high));
  }
  const npy_intp count = n % 2 == 0 ? 2 : 1;
  double result = 0.0;
  if (!runs_quietly([&] { result = reduce_float64(st.add, 0.0, middle, count) / count; })) {
    return Ref();
  }
  return new_float64(result);
}

// numpy's mean, var or std (`routine`) of n cells read as float64 by `cell` (the zero-filled
// series, or its cast to float64): the mean, the cells summed `block` at a time (blocked_sum)
// over the count, and the squared deviations from it in one pass, as numpy sums the float64
// array it makes of them, over the count. Null with no exception set where numpy would report a
// floating-point flag. Where var or std gives up on squares that raise such a flag, having read
// nothing since the mean, `known_mean` (when given) receives that mean (native_summary).
template <class Cell>
Ref moments(NumpyState& numpy, bool Own::*routine, const Cell& cell, npy_intp n, npy_intp block,
            double* known_mean) {
  const auto count = static_cast<double>(n);
  double mean = 0.0, result = 0.0;
  bool stopped = false, flagged_mean = false;
  const int raised = raised_flags([&] {
    result = mean = blocked_sum(cell, n, block) / count;
    if (routine == &Own::mean) return;
    // Squares that may give up (past kChecked cells) start from a mean that raised no flag: a
    // flag of the mean's is left to numpy's own var, which computes the mean and reports it.
    flagged_mean = n > kChecked && std::fetestexcept(kNumpyFlags) != 0;
    if (flagged_mean) return;
    result =
        (0.0 + checked_pairwise_sum(squares(cell, mean), 0, n, kReportedFlags, stopped)) / count;
    if (routine == &Own::std) result = std::sqrt(result);
  });
  if (stopped) {
    if (known_mean != nullptr) *known_mean = mean;
    return Ref();
  }
  if (flagged_mean || numpy.reported(raised) != 0 || !std::isfinite(result)) return Ref();
  return new_float64(result);
}

// moments of integer or boolean cells cast to float64, which raise no flag that numpy reports:
// their sum is a whole number below 2**127 in magnitude, the mean 0 or at least 1 / n away from
// every cell it differs from, and the squared deviations and their sum far inside the range of
// normal numbers. The mean sums the cells a buffer at a time, as numpy casts them.
template <class Cell>
Ref integer_moments(bool Own::*routine, const Cell& cell, npy_intp n) {
  const auto count = static_cast<double>(n);
  const double mean = blocked_sum(cell, n, kDefaultBuffer) / count;
  if (routine == &Own::mean) return new_float64(mean);
  const double var = (0.0 + pairwise_sum<double>(squares(cell, mean), 0, n)) / count;
  return new_float64(routine == &Own::std ? std::sqrt(var) : var);
}

// numpy's mean, var, std or median of the zero-filled float64 column (columns.h): each gap
// read as 0.0, the column's cells as float64. Null with no exception set where the general way
// must run: a numpy that sums otherwise (before numpy 2.3 a float64 series is summed a buffer
// at a time: past one buffer, the general way), or a floating-point flag it would report.
Ref column_summary(State& st, NumpyState& numpy, bool Own::*routine, const Column& column,
                   double* known_mean) {
  const npy_intp n = column.size;
  return column.visit([&](auto read) -> Ref {
    const auto cell = filled_cells<Fill::kZero>(read);
    if (routine == &Own::median) return median_of(st, numpy, cell, n);
    if (!st.pairwise || (!st.one_pass && n > kDefaultBuffer)) return Ref();
    return moments(numpy, routine, cell, n, n, known_mean);
  });
}

// numpy's float32 sum of n float32 cells (pairwise, from its identity 0).
float float32_sum(const float* cells, npy_intp n) {
  return 0.0f + pairwise_sum<float>([cells](npy_intp i) { return cells[i]; }, 0, n);
}

// float_equals(total, 0.0) for a float32 total: numpy compares it with the tolerance made float32.
bool float32_equals_zero(float total) {
  return std::fabs(total - 0.0f) <= static_cast<float>(1e-08);
}

// numpy's mean, var or std of a float32 column without a gap, which the zero-fill keeps float32:
// in float32 as numpy computes them, the pairwise sum of the cells (or of the squared deviations
// from the mean, each rounded to float32) over the count in float64, rounded to float32 (and for
// std the float32 root of that). Null with no exception set where the general way must run: a
// median (numpy interpolates in float32), a numpy whose float32 loop sums otherwise, or a
// floating-point flag it would report.
Ref float32_summary(const State& st, NumpyState& numpy, bool Own::*routine, const float* x,
                    npy_intp n) {
  if (routine == &Own::median || !st.pairwise32 || (!st.one_pass && n > kDefaultBuffer)) {
    return Ref();
  }
  const auto count = static_cast<double>(n);
  auto over_count = [count](float total) {
    return static_cast<float>(static_cast<double>(total) / count);
  };
  float mean = 0.0f;
  int raised = raised_flags([&] { mean = over_count(float32_sum(x, n)); });
  float result = mean;
  if (routine != &Own::mean) {
    if (raised != 0) return Ref();
    auto square = [x, mean](npy_intp i) {
      const float d = x[i] - mean;
      return d * d;
    };
    raised = raised_flags([&] {
      result = over_count(0.0f + pairwise_sum<float>(square, 0, n));
      if (routine == &Own::std) result = std::sqrt(result);
    });
  }
  if (numpy.reported(raised) != 0 || !std::isfinite(result)) return Ref();
  Ref descr = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_FLOAT)));
  if (!descr) return Ref();
  return Ref::steal(
      PyArray_Scalar(&result, reinterpret_cast<PyArray_Descr*>(descr.get()), nullptr));
}

// The number of cells of a list or an object array.
npy_intp objects_size(PyObject* value) {
  return PyList_CheckExact(value) ? PyList_GET_SIZE(value)
                                  : PyArray_DIM(reinterpret_cast<PyArrayObject*>(value), 0);
}

}  // namespace

Ref native_summary(State* st, bool Own::*routine, PyObject* value, double* known_mean) {
  if (st == nullptr || !st->own.fill || !(st->own.*routine) || st->add.loop == nullptr) {
    return Ref();
  }
  if (routine == &Own::average) routine = &Own::mean;  // numpy's average without weights
  if (!st->own.objects && holds_objects(value)) return Ref();
  NumpyState numpy(st->settings);
  if (converted_first(value) && !numpy.known()) return Ref();
  const bool median = routine == &Own::median;
  // A median past kMostSelected cells is numpy's: a list's or object array's cells are not read.
  const npy_intp most = median ? kMostSelected : NPY_MAX_INTP;
  // A list or object array of ints or bools: its reading, made here (one of floats is read in
  // place as a Column).
  Ref reading;
  if (holds_objects(value) && objects_size(value) <= most) {
    reading = integer_reading_here(value);
    if (reading) value = reading.get();
  }
  const bool integers =
      PyArray_CheckExact(value) &&
      (PyTypeNum_ISINTEGER(PyArray_TYPE(reinterpret_cast<PyArrayObject*>(value))) ||
       PyTypeNum_ISBOOL(PyArray_TYPE(reinterpret_cast<PyArrayObject*>(value))));
  if (Column column; !integers && column.read(value, most, true)) {
    if (column.size == 0) return Ref();
    // Without a gap the zero-fill keeps the array's type; with one it is float64.
    if (column.narrow_without_gap(true)) {
      return column.kind == Column::Kind::kFloat32
                 ? float32_summary(*st, numpy, routine, static_cast<const float*>(column.cells),
                                   column.size)
                 : Ref();
    }
    return column_summary(*st, numpy, routine, column, known_mean);
  }
  if (!integers) return Ref();
  auto* a = reinterpret_cast<PyArrayObject*>(value);
  if (PyArray_NDIM(a) != 1 || PyArray_DIM(a, 0) == 0 || !PyArray_ISNOTSWAPPED(a)) return Ref();
  const npy_intp n = PyArray_DIM(a, 0);
  if (median && n > kMostSelected) return Ref();
  // An integer or boolean series is summed as numpy casts it: a buffer at a time, of numpy's
  // buffer size.
  if (!median &&
      (!st->pairwise || (!st->one_pass && n > kDefaultBuffer) || !numpy.default_buffer())) {
    return Ref();
  }
  return visit_integer_cells(
      a, true,
      [&](auto cell) {
        return median ? median_of(*st, numpy, cell, n) : integer_moments(routine, cell, n);
      },
      [] { return Ref(); });
}

namespace {

// np.average(x, weights=w) of n cells read as float64 by `x` and `w` (the zero-filled series
// and weights, or the series' cast to float64): the weights' sum, and where float_equals does
// not find it zero, the products' over it. The weights' sum is numpy's pairwise sum of the
// float64 weights; for float32 weights without a gap (`w32`, which the fill keeps float32),
// float_equals is handed their float32 sum (compared with the tolerance made float32, as numpy
// compares a float32 with a float), and np.average divides by their sum as float64, cast a
// buffer at a time. With `nonnegative` (every float32 weight a non-negative number), the float32
// sum is left out where it can only be far from 0 and in float32's range: where the float64 sum
// is from 2e-8 to 1e38. Each addition of that float32 summation adds non-negative terms and
// rounds by at most 2**-24, and fewer than 100 lie on any path from a weight to the sum, so it
// is within a factor 1 ± 1e-5 of the exact sum, which the float64 sum is far closer to: it is
// then above 1e-8 and below float32's largest, and (float32 sums that come out tiny being
// exact) raises no flag. Null with no exception set where the general way must run.
template <class X, class W>
Ref weighted(NumpyState& numpy, const X& x, const W& w, npy_intp n, const float* w32,
             bool nonnegative) {
  double result = 0.0;
  bool zero = false, stopped = false;
  const int raised = raised_flags([&] {
    double total = 0.0;
    if (w32 != nullptr) {
      total = blocked_sum(w, n, kDefaultBuffer);
      if (!(nonnegative && total >= 2e-8 && total <= 1e38)) {
        zero = float32_equals_zero(float32_sum(w32, n));
        if (zero) return;
      }
    } else {
      total = 0.0 + pairwise_sum<double>(w, 0, n);
      zero = std::fabs(total - 0.0) <= 1e-08;  // float_equals(total, 0.0)
      if (zero) return;
    }
    result = (0.0 + checked_pairwise_sum(products(x, w), 0, n, kReportedFlags, stopped)) / total;
  });
  if (zero || stopped || numpy.reported(raised) != 0 || !std::isfinite(result)) return Ref();
  return new_float64(result);
}

// np.average(x, weights=w) of a float32 series and float32 weights that the fill keeps float32:
// numpy's average then computes in float32, the weights' sum and the products' each a float32
// pairwise sum, the one over the other. Null with no exception set where the general way must
// run.
Ref weighted32(NumpyState& numpy, const float* x, const float* w, npy_intp n) {
  float result = 0.0f;
  bool zero = false;
  const int raised = raised_flags([&] {
    const float total = float32_sum(w, n);
    zero = float32_equals_zero(total);
    if (zero) return;
    auto product = [x, w](npy_intp i) { return x[i] * w[i]; };
    result = (0.0f + pairwise_sum<float>(product, 0, n)) / total;
  });
  if (zero || numpy.reported(raised) != 0 || !std::isfinite(result)) return Ref();
  Ref descr = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_FLOAT)));
  if (!descr) return Ref();
  return Ref::steal(
      PyArray_Scalar(&result, reinterpret_cast<PyArray_Descr*>(descr.get()), nullptr));
}

}  // namespace

Ref native_weighted_average(State* st, PyObject* value, PyObject* weights) {
  if (st == nullptr || !st->own.weighted || !st->pairwise ||
      (!st->own.objects && (holds_objects(value) || holds_objects(weights)))) {
    return Ref();
  }
  NumpyState numpy(st->settings);
  if ((converted_first(value) || converted_first(weights)) && !numpy.known()) return Ref();
  // numpy multiplies in float64: a float32 or float16 series' cells widened, an integer or
  // boolean one's cast. (A reading made here is made before any cell of the weights is read.)
  Column x;
  Ref reading;  // an integer or boolean reading of a list or object array, made here
  const bool column = x.read(value, NPY_MAX_INTP, true);
  if (!column && holds_objects(value)) {
    reading = integer_reading_here(value);
    if (!reading) return Ref();
    value = reading.get();
  }
  Column w;
  if (!w.read(weights, NPY_MAX_INTP, true) || w.kind == Column::Kind::kFloat16) return Ref();
  // float32 weights with a gap are filled as float64, which numpy sums as such; without one
  // they stay float32 (weighted).
  const float* w32 = nullptr;
  bool nonnegative = false;
  if (w.kind == Column::Kind::kFloat32 && !float32_has_gap(w.cells, w.size, nonnegative)) {
    if (!st->pairwise32 || !numpy.default_buffer()) return Ref();
    w32 = static_cast<const float*>(w.cells);
  }
  if (!column && !fill_only_copies(st, value)) return Ref();
  auto* a = reinterpret_cast<PyArrayObject*>(value);
  if (!column && !PyArray_ISNOTSWAPPED(a)) return Ref();
  const npy_intp n = column ? x.size : PyArray_DIM(a, 0);
  if (n != w.size || (!st->one_pass && n > kDefaultBuffer)) return Ref();
  // Both kept float32 by the fill: numpy's average in float32 (a float16 series kept float16
  // beside them is numpy's, as float32 too).
  if (w32 != nullptr && column && x.narrow_without_gap(true)) {
    if (x.kind == Column::Kind::kFloat16) return Ref();
    return weighted32(numpy, static_cast<const float*>(x.cells), w32, n);
  }
  auto with_weights = [&](const auto& wc) {
    if (column) {
      return x.visit([&](auto read_x) {
        return weighted(numpy, filled_cells<Fill::kZero>(read_x), wc, n, w32, nonnegative);
      });
    }
    return visit_integer_cells(
        a, false, [&](auto xc) { return weighted(numpy, xc, wc, n, w32, nonnegative); },
        [] { return Ref(); });
  };
  // Weights without a gap are read as they are.
  if (w32 != nullptr) return with_weights(Float32Cells{w32});
  return w.visit([&](auto read_w) { return with_weights(filled_cells<Fill::kZero>(read_w)); });
}

namespace {

// out[i] = cells[i + 1] - cells[i] over n + 1 cells `stride` bytes apart, as numpy's subtract
// (not_equal for booleans) gives it: integers in modular arithmetic.
template <class T>
void differences(const char* cells, npy_intp stride, npy_intp n, T* out) {
  T previous;
  std::memcpy(&previous, cells, sizeof previous);
  for (npy_intp i = 0; i < n; ++i) {
    T next;
    std::memcpy(&next, cells + (i + 1) * stride, sizeof next);
    if constexpr (std::is_floating_point_v<T>) {
      out[i] = next - previous;
    } else {
      using U = std::make_unsigned_t<T>;
      out[i] = static_cast<T>(static_cast<U>(static_cast<U>(next) - static_cast<U>(previous)));
    }
    previous = next;
  }
}

// out[i] = whether cells[i + 1] and cells[i] differ as booleans, over n + 1 boolean cells.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
void unequal_neighbours(const char* cells, npy_intp stride, npy_intp n, npy_bool* out) {
  if (stride == 1) {
    for (npy_intp i = 0; i < n; ++i) out[i] = (cells[i + 1] != 0) != (cells[i] != 0);
    return;
  }
  for (npy_intp i = 0; i < n; ++i) {
    out[i] = (cells[(i + 1) * stride] != 0) != (cells[i * stride] != 0);
  }
}

}  // namespace

Ref native_diff(const State* st, PyObject* value) {
  if (st == nullptr || !st->own.diff || !fill_only_copies(st, value)) return Ref();
  auto* a = reinterpret_cast<PyArrayObject*>(value);
  const npy_intp n = PyArray_DIM(a, 0) - 1;
  if (n < 0 || !PyArray_ISNOTSWAPPED(a)) return Ref();
  const int type = PyArray_TYPE(a);
  Ref result = Ref::steal(PyArray_SimpleNew(1, &n, type));
  if (!result) return Ref();
  void* out = PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get()));
  const char* cells = PyArray_BYTES(a);
  const npy_intp stride = PyArray_STRIDE(a, 0);
  const bool quiet = runs_quietly([&] {
    visit_number_type(
        type,
        [&](auto cell) {
          using T = decltype(cell);
          if constexpr (std::is_same_v<T, BoolCell>) {
            unequal_neighbours(cells, stride, n, static_cast<npy_bool*>(out));
          } else {
            differences(cells, stride, n, static_cast<T*>(out));
          }
        },
        [] {});
  });
  return quiet ? std::move(result) : Ref();
}

namespace {

// The smallest and the largest finite cell of n float64 or float32 (T) cells `stride` bytes
// apart, as float64 (+inf and -inf when there is none; of equal cells, any), in four independent
// lanes, which vectorise.
template <class T>
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
void finite_extremes(const char* cells, npy_intp stride, npy_intp n, double& low, double& high) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double lo[4] = {kInf, kInf, kInf, kInf}, hi[4] = {-kInf, -kInf, -kInf, -kInf};
  auto take = [&](int lane, double v) {
    const bool finite = std::fabs(v) <= std::numeric_limits<double>::max();  // false for NaN
    const double a = finite ? v : kInf, b = finite ? v : -kInf;
    lo[lane] = a < lo[lane] ? a : lo[lane];
    hi[lane] = b > hi[lane] ? b : hi[lane];
  };
  auto at = [&](npy_intp i) {
    T v;
    std::memcpy(&v, cells + i * stride, sizeof v);
    return static_cast<double>(v);
  };
  npy_intp i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int lane = 0; lane < 4; ++lane) take(lane, at(i + lane));
  }
  for (; i < n; ++i) take(0, at(i));
  low = std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3]));
  high = std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]));
}

// Of the smallest and the largest of n cells of type T `stride` bytes apart (the finite ones
// for float64 and float32), the one of larger magnitude, the largest on a tie, into `out`. False
// where the general way must run (see native_absmax).
template <class T>
bool larger_magnitude(const char* cells, npy_intp stride, npy_intp n, T& out) {
  if constexpr (std::is_floating_point_v<T>) {
    double low = 0.0, high = 0.0;
    finite_extremes<T>(cells, stride, n, low, high);
    if (!(low <= high)) return false;                                     // no finite cell
    out = static_cast<T>(std::fabs(low) > std::fabs(high) ? low : high);  // a cell: exact
    if (out != 0) return true;
    // Both extremes are zeros: which sign numpy's reductions give is theirs to choose when
    // both are there.
    bool signs[2] = {false, false};
    for (npy_intp i = 0; i < n; ++i) {
      T v;
      std::memcpy(&v, cells + i * stride, sizeof v);
      if (v == 0) signs[std::signbit(v) ? 1 : 0] = true;
    }
    return !(signs[0] && signs[1]);
  } else {
    T low;  // (n is at least 1)
    std::memcpy(&low, cells, sizeof low);
    T high = low;
    for (npy_intp i = 1; i < n; ++i) {
      T v;
      std::memcpy(&v, cells + i * stride, sizeof v);
      low = v < low ? v : low;
      high = v > high ? v : high;
    }
    if (std::is_signed_v<T> && low == std::numeric_limits<T>::min()) return false;
    auto size = [](T v) { return v < 0 ? -static_cast<__int128>(v) : static_cast<__int128>(v); };
    out = size(low) > size(high) ? low : high;
    return true;
  }
}

}  // namespace

Ref native_absmax(PyObject* module, PyObject* value) {
  const bool list = PyList_CheckExact(value);
  if (!list && !PyArray_CheckExact(value)) return Ref();
  // Decided before the array is measured or read: deciding compares namespace keys, whose
  // __eq__ may be a caller's, which may resize the array.
  const State* st = decided_state(module);
  if (st == nullptr || !st->own.absmax) return Ref();
  NumpyState numpy(st->settings);
  if (converted_first(value) && !numpy.known()) return Ref();
  auto* a = reinterpret_cast<PyArrayObject*>(value);
  if (list || PyArray_TYPE(a) == NPY_OBJECT) {
    if (!st->own.objects) return Ref();
    // A list or object array whose numeric reading is float64 (columns.h).
    Column column;
    if (!column.read(value) || column.size == 0) return Ref();
    double out = 0.0;
    if (column.kind == Column::Kind::kDoubles) {
      if (!larger_magnitude<double>(static_cast<const char*>(column.cells), sizeof(double),
                                    column.size, out)) {
        return Ref();
      }
      return new_float64(out);
    }
    // Its items, read in place.
    const bool found = column.visit([&](auto read) {
      constexpr double kInf = std::numeric_limits<double>::infinity();
      double low = kInf, high = -kInf;
      bool signs[2] = {false, false};
      for (npy_intp i = 0; i < column.size; ++i) {
        const double v = read(i);
        if (!std::isfinite(v)) continue;
        low = std::min(low, v), high = std::max(high, v);
        if (v == 0) signs[std::signbit(v) ? 1 : 0] = true;
      }
      out = std::fabs(low) > std::fabs(high) ? low : high;
      // No finite cell, or zeros of both signs: numpy's reductions choose.
      return low <= high && (out != 0 || !(signs[0] && signs[1]));
    });
    return found ? new_float64(out) : Ref();
  }
  const npy_intp n = PyArray_NDIM(a) == 1 ? PyArray_DIM(a, 0) : 0;
  if (n == 0 || !PyArray_ISNOTSWAPPED(a)) return Ref();
  const char* cells = PyArray_BYTES(a);
  const npy_intp stride = PyArray_STRIDE(a, 0);
  alignas(16) char chosen[16] = {};
  bool wide = false;
  double widened = 0.0;
  const bool read = visit_number_type(
      PyArray_TYPE(a),
      [&](auto cell) {
        using T = decltype(cell);
        if constexpr (std::is_same_v<T, BoolCell>) {
          // The largest cell: no boolean is larger in magnitude than the largest.
          bool any = false;
          for (npy_intp i = 0; i < n && !any; ++i) any = cells[i * stride] != 0;
          chosen[0] = any ? 1 : 0;
          return true;
        } else if constexpr (std::is_same_v<T, npy_float>) {
          // The cast keeps a float32 column without a gap float32, and makes one with a gap
          // (NaN or an infinity) float64: the cell chosen, of that type.
          if (stride != sizeof(float)) return false;
          float out = 0.0f;
          if (!larger_magnitude(cells, stride, n, out)) return false;
          wide = narrow_has_gap(cells, NPY_FLOAT, n, true);
          // numpy's cast of a column with a signalling NaN reports an invalid value.
          if (wide && numpy.reported(FE_INVALID) != 0 && has_signalling_nan(cells, n)) {
            return false;
          }
          if (wide) {
            widened = out;
          } else {
            std::memcpy(chosen, &out, sizeof out);
          }
          return true;
        } else {
          T out{};
          if (!larger_magnitude(cells, stride, n, out)) return false;
          std::memcpy(chosen, &out, sizeof out);
          return true;
        }
      },
      [] { return false; });
  if (!read) return Ref();
  if (wide) return new_float64(widened);
  return Ref::steal(PyArray_Scalar(chosen, PyArray_DESCR(a), nullptr));
}

namespace {

// How one of numpy's quantile methods places its virtual index among the sorted cells.
enum class Placement : unsigned char {
  // One cell, returned as it is.
  kLower,               // floor((n - 1) q)
  kHigher,              // ceil((n - 1) q)
  kNearest,             // (n - 1) q rounded, halves to even
  kInvertedCdf,         // n q - 1, rounded up unless whole
  kClosestObservation,  // n q - 1.5, rounded up unless whole and odd
  // Two neighbouring cells interpolated as float64.
  kLinear,               // (n - 1) q
  kMidpoint,             // halfway between floor((n - 1) q) and ceil((n - 1) q)
  kAveragedInvertedCdf,  // n q - 1, at weight 1/2 when whole and 1 otherwise
  kPlottingPosition,     // n q + alpha + q (1 - alpha - beta) - 1
};

struct QuantileMethod {
  const char* name;
  Placement placement;
  double alpha = 0.0, beta = 0.0;  // of a plotting position
};

// The methods numpy's percentile and quantile accept, by name.
constexpr QuantileMethod kQuantileMethods[] = {
    {"inverted_cdf", Placement::kInvertedCdf},
    {"averaged_inverted_cdf", Placement::kAveragedInvertedCdf},
    {"closest_observation", Placement::kClosestObservation},
    {"interpolated_inverted_cdf", Placement::kPlottingPosition, 0.0, 1.0},
    {"hazen", Placement::kPlottingPosition, 0.5, 0.5},
    {"weibull", Placement::kPlottingPosition, 0.0, 0.0},
    {"linear", Placement::kLinear},
    {"median_unbiased", Placement::kPlottingPosition, 1 / 3.0, 1 / 3.0},
    {"normal_unbiased", Placement::kPlottingPosition, 3 / 8.0, 3 / 8.0},
    {"lower", Placement::kLower},
    {"higher", Placement::kHigher},
    {"midpoint", Placement::kMidpoint},
    {"nearest", Placement::kNearest},
};

// The sorted ranks of the cells numpy reads for a quantile (low <= high) and, when it
// interpolates between them, the weight of the later one.
struct Position {
  npy_intp low = 0, high = 0;
  double gamma = 0.0;
  bool interpolated = false;
};

// Where numpy's _quantile reads quantile q of n cells under method m: its virtual index, each
// step as numpy computes it in float64, then its ranks (clipped to the cells) and its gamma.
Position position(const QuantileMethod& m, npy_intp n, double q) {
  const double count = static_cast<double>(n);
  const double h = static_cast<double>(n - 1) * q;
  auto cell = [](double rank) {
    const npy_intp k = std::max<npy_intp>(static_cast<npy_intp>(rank), 0);
    return Position{k, k};
  };
  // The previous whole index when `index` is whole (and, for `odd_only`, odd), else the next.
  auto boundary = [&](double index, bool odd_only) {
    const double previous = std::floor(index);
    const bool odd = previous - 2.0 * std::floor(previous / 2.0) == 1.0;
    return cell(index - previous == 0.0 && (!odd_only || odd) ? previous : previous + 1.0);
  };
  double index = h;
  switch (m.placement) {
    case Placement::kLower: return cell(std::floor(h));
    case Placement::kHigher: return cell(std::ceil(h));
    case Placement::kNearest: return cell(std::nearbyint(h));
    case Placement::kInvertedCdf: return boundary(count * q - 1, false);
    case Placement::kClosestObservation: return boundary(count * q - 1 - 0.5, true);
    case Placement::kLinear: break;
    case Placement::kMidpoint: index = 0.5 * (std::floor(h) + std::ceil(h)); break;
    case Placement::kAveragedInvertedCdf: index = count * q - 1; break;
    case Placement::kPlottingPosition:
      index = count * q + (m.alpha + q * (1 - m.alpha - m.beta)) - 1;
      break;
  }
  // Past the last cell both ranks are numpy's index -1, before the first both are 0; the
  // index so chosen, not the rank it stands for, enters gamma.
  double previous = std::floor(index);
  double next = previous + 1;
  if (index >= count - 1) {
    previous = next = -1;
  } else if (index < 0) {
    previous = next = 0;
  }
  // numpy's ranks are integers: an index of -0.0 less its rank 0 stays -0.0.
  double gamma = index - static_cast<double>(static_cast<npy_intp>(previous));
  if (m.placement == Placement::kAveragedInvertedCdf) gamma = gamma == 0 ? 0.5 : 1.0;
  if (m.placement == Placement::kMidpoint) gamma = index == std::floor(index) ? 0.0 : 0.5;
  auto rank = [&](double i) { return i < 0 ? n - 1 : static_cast<npy_intp>(i); };
  return Position{rank(previous), rank(next), gamma, true};
}

// The cells of sorted rank `low` and `high` (low <= high) of n cells, read as T.
template <class T>
std::pair<T, T> ranked(std::vector<T>& cells, npy_intp low, npy_intp high) {
  auto at = [&](npy_intp i) { return cells.begin() + static_cast<std::ptrdiff_t>(i); };
  std::nth_element(cells.begin(), at(low), cells.end());
  const T first = *at(low);
  if (high == low) return {first, first};
  return {first, *std::min_element(at(low + 1), cells.end())};
}

// numpy's _lerp of cells a <= b at weight t, in float64 as numpy computes it from cells of type
// T: the difference in T, then a + diff t, replaced by b - diff (1 - t) where t >= 1/2. False
// where numpy's difference of two integer scalars overflows (it warns).
template <class T>
bool lerp(T a, T b, double t, double& out) {
  double diff = 0.0;
  if constexpr (std::is_floating_point_v<T>) {
    diff = b - a;
  } else {
    const __int128 wide = static_cast<__int128>(b) - static_cast<__int128>(a);
    if (wide > std::numeric_limits<T>::max()) return false;  // b >= a: never below the least
    diff = static_cast<double>(static_cast<T>(wide));
  }
  // numpy computes a + diff t whatever t is: its floating-point flags count.
  const volatile double low = static_cast<double>(a) + diff * t;
  const double high_step = diff * (1 - t);
  out = t >= 0.5 ? static_cast<double>(b) - high_step : low;
  return true;
}

// numpy's percentile or quantile of the cells of type T (npy_bool, with `Boolean`, for
// booleans: npy_bool is also uint8's C type) under method m at quantile q: the numpy scalar of
// the cell it takes, or the float64 it interpolates. Null with no exception set where the
// general way must run: a NaN cell, a boolean interpolation (numpy refuses to subtract
// booleans), an overflowing integer difference, or a zero that numpy's own partition could give
// with either sign.
template <class T, bool Boolean = false>
Ref order_statistic(std::vector<T>& cells, int type, const QuantileMethod& m, double q) {
  const auto n = static_cast<npy_intp>(cells.size());
  // Equal float64 cells have equal bits except the zeros, which compare equal with either sign:
  // where both signs are there, which one a rank holds is up to the selection.
  bool both_zeros = false;
  if constexpr (std::is_floating_point_v<T>) {
    bool positive = false, negative = false;
    for (const T x : cells) {
      if (std::isnan(x)) return Ref();
      if (x == 0) (std::signbit(x) ? negative : positive) = true;
    }
    both_zeros = positive && negative;
  }
  const Position at = position(m, n, q);
  const std::pair<T, T> ranks = ranked(cells, at.low, at.high);
  const T low = ranks.first, high = ranks.second;
  if (!at.interpolated) {
    if (both_zeros && low == 0) return Ref();
    Ref descr = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type)));
    if (!descr) return Ref();
    T cell = low;
    return Ref::steal(
        PyArray_Scalar(&cell, reinterpret_cast<PyArray_Descr*>(descr.get()), nullptr));
  }
  if constexpr (Boolean) {
    return Ref();
  } else {
    double result = 0.0;
    bool computed = false;
    if (!runs_quietly([&] { computed = lerp(low, high, at.gamma, result); }) || !computed) {
      return Ref();
    }
    if (both_zeros && result == 0 && (low == 0 || high == 0)) return Ref();
    return new_float64(result);
  }
}

}  // namespace

Ref native_order_statistic(const State* st, bool Own::*routine, PyObject* series, PyObject* q,
                           PyObject* method) {
  if (st == nullptr || !st->own.fill || !(st->own.*routine) || !PyFloat_CheckExact(q) ||
      !PyUnicode_CheckExact(method)) {
    return Ref();
  }
  const QuantileMethod* m = nullptr;
  for (const QuantileMethod& row : kQuantileMethods) {
    if (PyUnicode_CompareWithASCIIString(method, row.name) == 0) {
      m = &row;
      break;
    }
  }
  if (m == nullptr || (!st->own.objects && holds_objects(series))) return Ref();
  NumpyState numpy(st->settings);
  if (converted_first(series) && !numpy.known()) return Ref();
  auto fraction = [&](npy_intp n, double& out) {
    out = PyFloat_AS_DOUBLE(q);
    if (routine == &Own::percentile) out /= 100;
    // Past kMostSelected cells numpy's own selection is quicker; a quantile out of range is
    // numpy's ValueError.
    return n > 0 && n <= kMostSelected && 0.0 <= out && out <= 1.0;
  };
  double at = 0.0;
  if (Column column; column.read(series, kMostSelected, true)) {
    // A float32 or float16 series without a gap is kept by the zero-fill, and numpy interpolates
    // its cells in their own type.
    if (column.narrow_without_gap(true)) return Ref();
    if (!fraction(column.size, at)) return Ref();
    std::vector<double> cells(static_cast<size_t>(column.size));
    // (Widening a float32 cell raises the flag of numpy's cast, for a signalling NaN.)
    const int raised = raised_flags([&] {
      column.visit([&](auto read) {
        for (size_t i = 0; i < cells.size(); ++i) {
          cells[i] = filled_cell<Fill::kZero>(read, static_cast<npy_intp>(i));
        }
      });
    });
    if (numpy.reported(raised) != 0) return Ref();
    return order_statistic(cells, NPY_DOUBLE, *m, at);
  }
  Ref reading;  // an integer or boolean reading of a list or object array, made here
  if (holds_objects(series)) {
    if (objects_size(series) > kMostSelected) return Ref();
    reading = integer_reading_here(series);
    if (!reading) return Ref();
    series = reading.get();
  }
  if (!PyArray_CheckExact(series)) return Ref();
  auto* a = reinterpret_cast<PyArrayObject*>(series);
  if (PyArray_NDIM(a) != 1 || !PyArray_ISNOTSWAPPED(a) || !fraction(PyArray_DIM(a, 0), at)) {
    return Ref();
  }
  // The cells of an integer or boolean array as they are.
  auto copied = [a]<class T>(T) {
    const npy_intp n = PyArray_DIM(a, 0), stride = PyArray_STRIDE(a, 0);
    std::vector<T> cells(static_cast<size_t>(n));
    for (npy_intp i = 0; i < n; ++i) {
      std::memcpy(&cells[static_cast<size_t>(i)], PyArray_BYTES(a) + i * stride, sizeof(T));
    }
    return cells;
  };
  const int type = PyArray_TYPE(a);
  return visit_number_type(
      type,
      [&](auto cell) -> Ref {
        using T = decltype(cell);
        if constexpr (std::is_same_v<T, BoolCell>) {
          std::vector<npy_bool> cells = copied(npy_bool{});
          return order_statistic<npy_bool, true>(cells, type, *m, at);
        } else if constexpr (std::is_floating_point_v<T>) {
          return Ref();  // float64 is a column; numpy interpolates float32 cells in float32
        } else {
          std::vector<T> cells = copied(T{});
          return order_statistic(cells, type, *m, at);
        }
      },
      [] { return Ref(); });
}

namespace {

// The numbers of a value that the cast with NaN for invalid cells reads cell by cell, read in
// place: a host float, int (within int64) or bool, numpy's boolean, integer or float64 scalar,
// or a one-dimensional boolean, integer or float64 array in the machine's byte order. `descr`
// is the dtype of what the cast gives: the array's own, or the scalar's.
struct Numbers {
  const char* data = nullptr;
  npy_intp size = 1;
  npy_intp stride = 0;
  PyObject* array = nullptr;  // the array read (borrowed), null for a single value
  Ref descr;
  alignas(16) char cell[16] = {};
};

bool read_numbers(PyObject* value, Numbers& out) {
  auto host = [&](int type, auto v) {
    std::memcpy(out.cell, &v, sizeof v);
    out.data = out.cell;
    out.descr = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type)));
    return static_cast<bool>(out.descr);
  };
  if (PyFloat_CheckExact(value)) return host(NPY_DOUBLE, PyFloat_AS_DOUBLE(value));
  if (PyBool_Check(value)) return host(NPY_BOOL, static_cast<npy_bool>(value == Py_True));
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    return overflow == 0 && host(NPY_LONG, v);  // numpy holds a larger int otherwise
  }
  if (PyArray_CheckAnyScalarExact(value)) {
    if (PyArray_IsScalar(value, Timedelta) ||
        !(PyArray_IsScalar(value, Integer) || PyArray_IsScalar(value, Bool) ||
          PyArray_IsScalar(value, Double))) {
      return false;
    }
    PyArray_Descr* descr = PyArray_DescrFromScalar(value);
    if (descr == nullptr) return false;
    out.descr = Ref::steal(reinterpret_cast<PyObject*>(descr));
    PyArray_ScalarAsCtype(value, out.cell);
    out.data = out.cell;
    return true;
  }
  if (!PyArray_CheckExact(value)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(value);
  const int type = PyArray_TYPE(a);
  if (PyArray_NDIM(a) != 1 || !PyArray_ISNOTSWAPPED(a) ||
      !(PyTypeNum_ISBOOL(type) || PyTypeNum_ISINTEGER(type) || type == NPY_DOUBLE)) {
    return false;
  }
  out.descr = Ref::borrow(reinterpret_cast<PyObject*>(PyArray_DESCR(a)));
  out.data = PyArray_BYTES(a);
  out.size = PyArray_DIM(a, 0);
  out.stride = PyArray_STRIDE(a, 0);
  out.array = value;
  return true;
}

// Reads the numbers of `value`; false with no exception set where they cannot be read so.
bool numbers_of(PyObject* value, Numbers& out) {
  if (read_numbers(value, out)) return true;
  PyErr_Clear();
  return false;
}

int type_of(const Numbers& cells) {
  return reinterpret_cast<PyArray_Descr*>(cells.descr.get())->type_num;
}

// out[i] = x[i] where it is finite, else NaN.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
void finite_or_nan(const double* __restrict x, npy_intp n, double* __restrict out) {
  for (npy_intp i = 0; i < n; ++i) {
    out[i] = std::isfinite(x[i]) ? x[i] : std::numeric_limits<double>::quiet_NaN();
  }
}

// The cells as numpy casts them to float64, every cell that is not finite made NaN: what the
// cast with NaN for invalid cells gives, read as float64.
void cast_to_float64(const Numbers& cells, double* out) {
  if (auto* array = reinterpret_cast<PyArrayObject*>(cells.array); array != nullptr) {
    if (cast_integers(array, 0, cells.size, out)) return;
    if (cells.stride == sizeof(double) && PyArray_ISALIGNED(array)) {
      finite_or_nan(reinterpret_cast<const double*>(cells.data), cells.size, out);
      return;
    }
  }
  visit_number_type(
      type_of(cells),
      [&](auto cell) {
        using T = decltype(cell);
        for (npy_intp i = 0; i < cells.size; ++i) {
          const char* p = cells.data + i * cells.stride;
          if constexpr (std::is_same_v<T, BoolCell>) {
            out[i] = *p != 0 ? 1.0 : 0.0;
          } else {
            T v;
            std::memcpy(&v, p, sizeof v);
            const auto x = static_cast<double>(v);
            out[i] = std::isfinite(x) ? x : std::numeric_limits<double>::quiet_NaN();
          }
        }
      },
      [] {});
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

}  // namespace

Ref native_clip(PyObject* module, PyObject* value, PyObject* low, PyObject* high) {
  auto number = [](PyObject* b) {
    return b == Py_None || PyFloat_CheckExact(b) || PyLong_CheckExact(b) || PyBool_Check(b);
  };
  // Decided before the cells are read: deciding compares namespace keys, whose __eq__ may be a
  // caller's and may change or free the cells.
  State* st = decided_state(module);
  if (st == nullptr || !st->own.clip) return Ref();
  Numbers cells;
  if (!number(low) || !number(high) || !numbers_of(value, cells)) return Ref();
  if (low == Py_None && high == Py_None) {
    PyErr_SetString(PyExc_ValueError, messages::kClipBounds);
    return Ref();
  }
  double bounds[2] = {};
  for (int i = 0; i < 2; ++i) {
    PyObject* bound = i == 0 ? low : high;
    if (bound == Py_None) continue;
    Ref read = Ref::steal(PyNumber_Float(bound));
    if (!read) return Ref();
    bounds[i] = PyFloat_AS_DOUBLE(read.get());
  }
  const npy_intp n = cells.size;
  Ref result = Ref::steal(PyArray_SimpleNew(1, &n, NPY_DOUBLE));
  if (!result) return Ref();
  auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
  cast_to_float64(cells, out);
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
  if (cells.array == nullptr) return nan ? Ref::borrow(Py_None) : new_float64(out[0]);
  return nan ? none_for_nan(out, n) : std::move(result);
}

Ref native_drop_nan(PyObject* module, PyObject* value) {
  State* st = decided_state(module);  // before the cells are read, as native_clip decides
  if (st == nullptr || !st->own.drop_nan) return Ref();
  Numbers cells;
  if (!numbers_of(value, cells)) return Ref();
  auto finite = [&](npy_intp i) {
    double v;
    std::memcpy(&v, cells.data + i * cells.stride, sizeof v);
    return std::isfinite(v);
  };
  // Integer and boolean cells are all kept.
  const bool floats = type_of(cells) == NPY_DOUBLE;
  auto keep = [&](npy_intp i) { return !floats || finite(i); };
  npy_intp kept = cells.size;
  if (floats) {
    kept = 0;
    for (npy_intp i = 0; i < cells.size; ++i) kept += finite(i) ? 1 : 0;
  }
  if (kept == cells.size && cells.array != nullptr) {
    return array_copy(cells.array, NPY_CORDER);
  }
  auto* descr = reinterpret_cast<PyArray_Descr*>(cells.descr.get());
  Py_INCREF(descr);  // stolen by the new array
  Ref result = Ref::steal(
      PyArray_NewFromDescr(&PyArray_Type, descr, 1, &kept, nullptr, nullptr, 0, nullptr));
  if (!result) return Ref();
  compact_cells(cells.data, cells.size, cells.stride, static_cast<size_t>(PyDataType_ELSIZE(descr)),
                kept, PyArray_BYTES(reinterpret_cast<PyArrayObject*>(result.get())), keep);
  return result;
}

}  // namespace qx::expression::functions::math_native
