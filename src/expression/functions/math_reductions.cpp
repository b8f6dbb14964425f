// The math module's element-wise maps and reductions (math_reductions.h): both routes of each,
// the module's steps and the native path that stands in for them (the totals and the extremes
// through float_vectorize's native loops, the differences and absmax here).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "common/calls.h"
#include "common/cpu.h"
#include "common/module.h"
#include "common/numpy.h"

#include "expression/functions/base.h"
#include "expression/functions/columns.h"
#include "expression/functions/math_module.h"
#include "expression/functions/math_reductions.h"

namespace qx::expression::functions::math {
namespace {

// ---------------------------------------------------------------------------------------------
// Maps and totals

// np.<Routine> of the value read as numbers (booleans as integers), NaN results as None;
// `Square` also refuses integer squares that would wrap.
template <FixedText Routine, bool Square = false>
PyObject* numeric_map(PyObject* module, PyObject* const* args) {
  Ref value = integer_reading(args[0]);
  if (!value) return nullptr;
  if constexpr (Square) {
    Ref two = Ref::steal(PyLong_FromLong(2));
    if (!two || !power_fits(value.get(), two.get())) return nullptr;
  }
  PyObject* data[] = {value.get()};
  return numpy_vectorized<Routine>(module, false, Py_None, data).release();
}

// sum and prod over arrays read in place: float_vectorize's native loops, while the module's
// float_vectorize and numpy's routine are their own.
template <FixedText Routine>
PyObject* numpy_float_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  const State* st = decided_state(module);
  if (st == nullptr || !st->own.vectorized) return nullptr;
  constexpr std::size_t k = vectorized_index(Routine.text);
  static_assert(k < std::size(kVectorizedNames));
  Ref routine = Ref::borrow(st->vectorized[k].get());
  Ref helper = Ref::borrow(st->float_vectorize.get());
  return float_vectorize_native(helper.get(), routine.get(), false, Py_None,
                                std::span<PyObject* const>(args, static_cast<size_t>(nargs)))
      .release();
}

// ---------------------------------------------------------------------------------------------
// diff

// next - previous as numpy's subtract gives it: integers in modular arithmetic.
template <class T>
T minus(T next, T previous) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(next - previous);
  } else {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(next) - static_cast<U>(previous)));
  }
}

// out[i] = cells[i + 1] - cells[i] over n + 1 cells side by side, a vector at a time (each
// difference taken on its own: the same bits and flags).
template <class T>
QX_VECTORISED void adjacent_differences(const char* cells, npy_intp n, T* out) {
  for (npy_intp i = 0; i < n; ++i) {
    T previous, next;
    std::memcpy(&previous, cells + i * npy_intp{sizeof(T)}, sizeof previous);
    std::memcpy(&next, cells + (i + 1) * npy_intp{sizeof(T)}, sizeof next);
    out[i] = minus(next, previous);
  }
}

// out[i] = cells[i + 1] - cells[i] over n + 1 cells `stride` bytes apart, as numpy's subtract
// (not_equal for booleans) gives it. (Cells apart cell by cell, not vectorised: a vector loop
// gathers them a lane at a time, slower than the scalar loop.)
template <class T>
__attribute__((optimize("no-tree-vectorize"))) void differences(const char* cells, npy_intp stride,
                                                                npy_intp n, T* out) {
  if (stride == npy_intp{sizeof(T)}) {
    adjacent_differences(cells, n, out);
    return;
  }
  T previous;
  std::memcpy(&previous, cells, sizeof previous);
  for (npy_intp i = 0; i < n; ++i) {
    T next;
    std::memcpy(&next, cells + (i + 1) * stride, sizeof next);
    out[i] = minus(next, previous);
    previous = next;
  }
}

// The same of n + 1 float32 cells `stride` bytes apart, reading the caller's cells once: a run
// at a time, copied side by side, sought for a gap (NaN or an infinity) and taken apart there, a
// vector at a time. False, with `out` part-written, at the first run that holds a gap. (At least
// one run, so that the one cell of a column without a difference is sought too.)
bool float32_differences_apart(const char* cells, npy_intp stride, npy_intp n, float* out) {
  float run[kGapRun + 1];  // the run's cells after the last one of the run before
  auto* copied = reinterpret_cast<char*>(run);
  std::memcpy(copied, cells, sizeof(float));
  npy_intp from = 0;
  do {
    const npy_intp m = std::min(kGapRun, n - from);
    gather_cells(cells + (from + 1) * stride, stride, sizeof(float), m, copied + sizeof(float));
    if (cells_have_gap(copied, sizeof(float), m + 1, sizeof(float), true)) return false;
    adjacent_differences(copied, m, out + from);
    run[0] = run[m];
    from += kGapRun;
  } while (from < n);
  return true;
}

// out[i] = whether cells[i + 1] and cells[i] differ as booleans, over n + 1 boolean cells.
QX_VECTORISED
void unequal_neighbours(const char* cells, npy_intp stride, npy_intp n, npy_bool* out) {
  if (stride == 1) {
    for (npy_intp i = 0; i < n; ++i) out[i] = (cells[i + 1] != 0) != (cells[i] != 0);
    return;
  }
  for (npy_intp i = 0; i < n; ++i) {
    out[i] = (cells[(i + 1) * stride] != 0) != (cells[i * stride] != 0);
  }
}

// numpy's diff of the zero-filled `value` when the zero-fill would only copy it (a
// one-dimensional float64 or float32 array without NaN or infinite cells, or an integer or
// boolean one in the machine's byte order) and the steps are still the module's own: each cell
// minus the one before it in the series' own type (integers wrap as numpy's do; booleans compare
// unequal). Null with no exception set where the general way must run, which includes an empty
// series and every case where numpy would warn.
Ref native_diff(const State* st, PyObject* value) {
  if (st == nullptr || !st->own.diff) return Ref();
  const bool float32 = st->own.fill && PyArray_CheckExact(value) &&
                       PyArray_TYPE(reinterpret_cast<PyArrayObject*>(value)) == NPY_FLOAT;
  if (!float32 && !fill_only_copies(st, value)) return Ref();
  Column column;
  if (!column.read(value) || column.size == 0) return Ref();
  // float32 cells that lie apart are sought for a gap run by run as they are read (below).
  const bool float32_apart = float32 && column.stride != npy_intp{sizeof(float)};
  if (float32) {
    // numpy's subtract over float32 cells answers only under an error state it can read.
    NumpyState numpy(st->settings);
    if (!numpy.known() || column.kind != Column::Kind::kFloat32 ||
        (!float32_apart && column.has_gap(true))) {
      return Ref();
    }
  }
  npy_intp n = column.size - 1;
  Ref result = Ref::steal(PyArray_SimpleNew(1, &n, column.type));
  if (!result) return Ref();
  void* out = PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get()));
  bool gap = false;
  const bool quiet = runs_quietly<FlagSource::kArithmetic>([&] {
    visit_number_type(
        column.type,
        [&](auto cell) {
          using T = decltype(cell);
          if constexpr (std::is_same_v<T, BoolCell>) {
            unequal_neighbours(column.cells, column.stride, n, static_cast<npy_bool*>(out));
          } else if constexpr (std::is_same_v<T, float>) {
            if (float32_apart) {
              gap = !float32_differences_apart(column.cells, column.stride, n,
                                               static_cast<float*>(out));
            } else {
              differences(column.cells, column.stride, n, static_cast<T*>(out));
            }
          } else {
            differences(column.cells, column.stride, n, static_cast<T*>(out));
          }
        },
        [] {});
  });
  return quiet && !gap ? std::move(result) : Ref();
}

// ---------------------------------------------------------------------------------------------
// absmax

// What a scan of float32 cells found besides their extremes: a gap (NaN or an infinity), which
// the cast makes float64, and a signalling NaN, whose cast to float64 raises the invalid flag.
// (A float64 scan leaves both false: nothing there asks.)
struct CellsFound {
  bool gap = false;
  bool signalling = false;
};

// The smallest and the largest finite cell of n float cells of type T `stride` bytes apart, in
// T (+inf and -inf when there is none; of equal cells, any). A cell that is not finite, found by
// its bits, reads as the far end of each, so that no comparison meets a NaN (an ordered one would
// raise a flag); `found` gathers what else it meets (CellsFound). Two vectors `V` of cells at a
// time (their bits as `Bits`, a vector of integers of the same widths), so that each comparison
// waits on the one two steps back.
template <class T, class V, class Bits>
[[gnu::always_inline]] inline void finite_extremes_by(const char* cells, npy_intp stride,
                                                      npy_intp n, T& low, T& high,
                                                      CellsFound& found) {
  constexpr T kInf = std::numeric_limits<T>::infinity();
  constexpr auto kExponent = std::bit_cast<BitsOf<T>>(kInf);
  T least = kInf, most = -kInf;
  auto take = [&](const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    const auto bits = std::bit_cast<BitsOf<T>>(v);
    const bool finite = !is_gap<sizeof(T)>(bits, true);
    const T a = finite ? v : kInf, b = finite ? v : -kInf;
    least = a < least ? a : least;
    most = b > most ? b : most;
    if constexpr (sizeof(T) == 4) {
      found.gap = found.gap || !finite;
      found.signalling = found.signalling || is_signalling<4>(bits);
    }
  };
  using Mask = decltype(Bits{} == Bits{});
  constexpr npy_intp kLanes = sizeof(V) / sizeof(T);
  constexpr int kRuns = 2;  // (more would not stay in the registers beside the masks)
  // Vectors of cells side by side are loaded whole; of cells apart, a lane at a time.
  auto run = [&](auto contiguous) {
    npy_intp i = 0;
    if constexpr (contiguous) {
      // Cells one by one up to a cache line's start: a vector load across two lines is slow.
      for (; i < n && i < 64 && reinterpret_cast<std::uintptr_t>(cells + i * stride) % 64 != 0;
           ++i) {
        take(cells + i * stride);
      }
    }
    if (n - i < kRuns * kLanes) return i;
    Mask gaps = {}, signalling = {};
    V far;
    for (npy_intp k = 0; k < kLanes; ++k) far[k] = kInf;
    V lows[kRuns] = {far, far}, highs[kRuns] = {-far, -far};
    for (; i + kRuns * kLanes <= n; i += kRuns * kLanes) {
      for (int k = 0; k < kRuns; ++k) {
        const char* p = cells + (i + k * kLanes) * stride;
        V v;
        if constexpr (contiguous) {
          std::memcpy(&v, p, sizeof v);
        } else {
          for (npy_intp j = 0; j < kLanes; ++j) {
            T c;
            std::memcpy(&c, p + j * stride, sizeof c);
            v[j] = c;
          }
        }
        Bits bits;
        std::memcpy(&bits, &v, sizeof bits);
        const Mask gap = (bits & kExponent) == kExponent;
        if constexpr (sizeof(T) == 4) {
          gaps |= gap;
          // (is_signalling, a vector at a time)
          using B = FloatBits<4>;
          const Bits magnitude = bits & B::kMagnitude;
          signalling |= (magnitude > B::kInfinity) & ((magnitude & B::kQuiet) == 0);
        }
        const V a = gap ? far : v, b = gap ? -far : v;
        lows[k] = a < lows[k] ? a : lows[k];
        highs[k] = b > highs[k] ? b : highs[k];
      }
    }
    lows[0] = lows[1] < lows[0] ? lows[1] : lows[0];
    highs[0] = highs[1] > highs[0] ? highs[1] : highs[0];
    for (npy_intp j = 0; j < kLanes; ++j) {
      least = lows[0][j] < least ? lows[0][j] : least;
      most = highs[0][j] > most ? highs[0][j] : most;
      found.gap = found.gap || gaps[j] != 0;
      found.signalling = found.signalling || signalling[j] != 0;
    }
    return i;
  };
  npy_intp i =
      stride == static_cast<npy_intp>(sizeof(T)) ? run(std::true_type{}) : run(std::false_type{});
  for (; i < n; ++i) take(cells + i * stride);
  low = least, high = most;
}

template <class T>
QX_AVX2 void finite_extremes_avx2(const char* cells, npy_intp stride, npy_intp n, T& low, T& high,
                                  CellsFound& found) {
  typedef T V __attribute__((vector_size(32)));
  typedef BitsOf<T> Bits __attribute__((vector_size(32)));
  finite_extremes_by<T, V, Bits>(cells, stride, n, low, high, found);
}

template <class T>
void finite_extremes(const char* cells, npy_intp stride, npy_intp n, T& low, T& high,
                     CellsFound& found) {
  typedef T V __attribute__((vector_size(16)));
  typedef BitsOf<T> Bits __attribute__((vector_size(16)));
  if (runs_avx2()) {
    finite_extremes_avx2<T>(cells, stride, n, low, high, found);
  } else {
    finite_extremes_by<T, V, Bits>(cells, stride, n, low, high, found);
  }
}

// Of the smallest and the largest of n cells of type T `stride` bytes apart (the finite ones
// for float64 and float32), the one of larger magnitude, the largest on a tie, into `out`. False
// where the general way must run (see native_absmax). Of float cells, `found` receives what
// finite_extremes found.
template <class T>
bool larger_magnitude(const char* cells, npy_intp stride, npy_intp n, T& out, CellsFound& found) {
  if constexpr (std::is_floating_point_v<T>) {
    T low = 0, high = 0;
    finite_extremes<T>(cells, stride, n, low, high, found);
    if (!(low <= high)) return false;                     // no finite cell
    out = std::fabs(low) > std::fabs(high) ? low : high;  // a cell: exact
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
    T low, high;  // (n is at least 1)
    integer_extremes<T>(cells, n, stride, low, high);
    if (std::is_signed_v<T> && low == std::numeric_limits<T>::min()) return false;
    auto size = [](T v) { return v < 0 ? -static_cast<__int128>(v) : static_cast<__int128>(v); };
    out = size(low) > size(high) ? low : high;
    return true;
  }
}

// absmax of a list's or object array's column (native_absmax): its float64 reading, its items
// widened a block at a time (one of ints or bools is the general way's). Out of line: its block
// buffer stays off the stack of an array's call.
[[gnu::noinline]] Ref objects_absmax(const Column& column) {
  const npy_intp n = column.size;
  if (column.kind == Column::Kind::kInteger) return Ref();
  ColumnBlocks blocks(column, Fill::kNone);
  double low = std::numeric_limits<double>::infinity(), high = -low;
  bool signs[2] = {false, false};
  alignas(64) double run[kBlock];
  for (npy_intp from = 0; from < n; from += kBlock) {
    const npy_intp count = std::min(kBlock, n - from);
    blocks.block(from, count, run);
    double lo = 0.0, hi = 0.0;
    CellsFound found;
    finite_extremes<double>(reinterpret_cast<const char*>(run), sizeof(double), count, lo, hi,
                            found);
    low = lo < low ? lo : low;
    high = hi > high ? hi : high;
    for (npy_intp i = 0; i < count; ++i) {
      if (run[i] == 0) signs[std::signbit(run[i]) ? 1 : 0] = true;
    }
  }
  const double out = std::fabs(low) > std::fabs(high) ? low : high;
  // No finite cell, or zeros of both signs: numpy's reductions choose.
  if (!(low <= high) || (out == 0 && signs[0] && signs[1])) return Ref();
  return new_float64(out);
}

// absmax of a non-empty one-dimensional column (columns.h) while its steps are the module's own:
// of the smallest and the largest finite cell, the one of larger magnitude (the largest on a
// tie), as the cast gives it: a numpy scalar of an array's type (float64 for a float32 column
// with a gap, which the cast makes float64), a float64 one for a list or object array. Null with
// no exception set where the general way must run: no finite cell (numpy warns), the least value
// of a signed type (its absolute value overflows and warns), a zero that numpy's reductions could
// give with either sign, a float16 column, or a float32 signalling NaN that numpy's cast reports.
Ref native_absmax(PyObject* module, PyObject* value) {
  if (!PyList_CheckExact(value) && !PyArray_CheckExact(value)) return Ref();
  // Decided before the array is measured or read: deciding compares namespace keys, whose
  // __eq__ may be a caller's, which may resize the array.
  const State* st = decided_state(module);
  if (st == nullptr || !st->own.absmax || (!st->own.objects && holds_objects(value))) return Ref();
  Column column;
  if (!column.read(value) || column.size == 0 || column.scalar) return Ref();
  NumpyState numpy(st->settings);
  if (column.converted() && !numpy.known()) return Ref();
  const npy_intp n = column.size;
  if (column.objects) return objects_absmax(column);
  if (column.kind == Column::Kind::kFloat16) return Ref();
  alignas(16) char chosen[16] = {};
  bool wide = false;
  double widened = 0.0;
  const bool read = visit_number_type(
      column.type,
      [&](auto cell) {
        using T = decltype(cell);
        if constexpr (std::is_same_v<T, BoolCell>) {
          // The largest cell: no boolean is larger in magnitude than the largest.
          bool any = false;
          for (npy_intp i = 0; i < n && !any; ++i) any = column.cells[i * column.stride] != 0;
          chosen[0] = any ? 1 : 0;
          return true;
        } else if constexpr (std::is_same_v<T, npy_float>) {
          // The cast keeps a float32 column without a gap float32, and makes one with a gap (NaN
          // or an infinity) float64: the cell chosen, of that type.
          float out = 0.0f;
          CellsFound found;
          if (!larger_magnitude(column.cells, column.stride, n, out, found)) return false;
          wide = found.gap;
          // numpy's cast of a column with a signalling NaN reports an invalid value.
          if (found.signalling && numpy.reported(FE_INVALID) != 0) return false;
          if (wide) {
            widened = out;
          } else {
            std::memcpy(chosen, &out, sizeof out);
          }
          return true;
        } else {
          T out{};
          CellsFound found;
          if (!larger_magnitude(column.cells, column.stride, n, out, found)) return false;
          std::memcpy(chosen, &out, sizeof out);
          return true;
        }
      },
      [] { return false; });
  if (!read) return Ref();
  if (wide) return new_float64(widened);
  return Ref::steal(
      PyArray_Scalar(chosen, PyArray_DESCR(reinterpret_cast<PyArrayObject*>(value)), nullptr));
}

// ---------------------------------------------------------------------------------------------
// max and min

// max and min (value, default=0.0): the NaN-ignoring extreme, float(default) for an empty
// value or when no cell is a number.
template <FixedText Routine>
PyObject* extreme(PyObject* module, PyObject* const* args) {
  Ref fallback = float_of(args[1]);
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
PyObject* extreme_in_place(PyObject* module, PyObject* const* args) {
  const State* st = decided_state(module);
  if (st == nullptr || !st->own.extremes || !PyArray_CheckExact(args[0]) ||
      !plain_number(args[1])) {
    return nullptr;
  }
  Ref fallback = float_of(args[1]);
  if (!fallback) return nullptr;
  int empty = has_no_cells(args[0]);
  if (empty) return empty < 0 ? nullptr : fallback.release();
  Ref helper = Ref::borrow(st->float_vectorize.get());
  Ref routine = Ref::borrow((st->*Routine).get());
  return float_vectorize_native(helper.get(), routine.get(), false, fallback.get(), {args, 1})
      .release();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The kernels

PyObject* func_sum(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return numpy_float<"nansum">(module, args, nargs);
}
PyObject* func_sum_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return numpy_float_in_place<"nansum">(module, args, nargs);
}
PyObject* func_cumsum(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return numpy_float<"nancumsum">(module, args, nargs);
}
PyObject* func_prod(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return numpy_float<"nanprod">(module, args, nargs);
}
PyObject* func_prod_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return numpy_float_in_place<"nanprod">(module, args, nargs);
}
PyObject* func_cumprod(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return numpy_float<"nancumprod">(module, args, nargs);
}

// diff(value): np.diff of the value with invalid cells as 0.0.
PyObject* func_diff(PyObject* module, PyObject* const* args, Py_ssize_t) {
  const State* st = decided_state(module);
  if (Ref native = native_diff(st, args[0]); native || PyErr_Occurred()) return native.release();
  Ref filled = filled_for<&Own::diff>(module, st, args[0]);
  if (!filled) return nullptr;
  Ref routine = lookup<"np.diff">(module);
  if (!routine) return nullptr;
  return PyObject_CallOneArg(routine.get(), filled.get());
}

PyObject* func_exp(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return numeric_map<"exp">(module, args);
}
PyObject* func_log(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return numeric_map<"log">(module, args);
}
PyObject* func_log2(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return numeric_map<"log2">(module, args);
}
PyObject* func_log10(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return numeric_map<"log10">(module, args);
}
PyObject* func_square(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return numeric_map<"square", true>(module, args);
}
PyObject* func_sqrt(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return numeric_map<"sqrt">(module, args);
}
PyObject* func_cbrt(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return numeric_map<"cbrt">(module, args);
}
PyObject* func_abs(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return numeric_map<"fabs">(module, args);
}
PyObject* func_sign(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return numeric_map<"sign">(module, args);
}

// power(value, exponent): np.power with the exponent read as an integer; None when it does not
// read as one.
PyObject* func_power(PyObject* module, PyObject* const* args, Py_ssize_t) {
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

// absmax over an array read in place: computed here (native_absmax) where float(default) runs
// nothing of a caller's.
PyObject* func_absmax_in_place(PyObject* module, PyObject* const* args, Py_ssize_t) {
  if (!PyArray_CheckExact(args[0]) || !plain_number(args[1])) return nullptr;
  Ref fallback = float_of(args[1]);
  if (!fallback) return nullptr;
  int empty = has_no_cells(args[0]);
  if (empty) return empty < 0 ? nullptr : fallback.release();
  return native_absmax(module, args[0]).release();
}

// absmax(value, default=0.0): of the smallest and the largest finite cell, the one of larger
// magnitude (the largest on a tie), with its sign.
PyObject* func_absmax(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref fallback = float_of(args[1]);
  if (!fallback) return nullptr;
  int empty = has_no_cells(args[0]);
  if (empty) return empty < 0 ? nullptr : fallback.release();
  if (Ref native = native_absmax(module, args[0]); native || PyErr_Occurred()) {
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

PyObject* func_max(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return extreme<"nanmax">(module, args);
}
PyObject* func_max_in_place(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return extreme_in_place<&State::nanmax>(module, args);
}
PyObject* func_min(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return extreme<"nanmin">(module, args);
}
PyObject* func_min_in_place(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return extreme_in_place<&State::nanmin>(module, args);
}

}  // namespace qx::expression::functions::math
