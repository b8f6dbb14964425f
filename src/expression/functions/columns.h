// Columns of numbers as numpy's routines read them, gaps included: the rules by which a gap (a
// NaN cell, and for the zero-fill an infinite one) reads as a number; numpy's pairwise summation
// of cells read through such a rule, in float64 or in float32; and the readers of a column where
// it lies: a float64 array, a float32 or float16 array widened to float64, and a list or object
// array of numbers read as the library's numeric reading reads it. The float_vectorize loops of
// the registry and the statistics of the math module share them, so that a column is read where
// it lies, in one pass, as numpy reads the filled array.
#pragma once

#include <bit>
#include <cfenv>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/numpy.h"
#include "common/ref.h"

namespace qx::expression::functions {

// What a gap reads as.
enum class Fill {
  kZero,     // NaN, +inf and -inf read as 0: the statistics' zero-fill
  kNanZero,  // NaN reads as 0, an infinity as itself: numpy's nansum
  kNanOne,   // NaN reads as 1, an infinity as itself: numpy's nanprod
};

// The unsigned integer of a float's or a double's bits.
template <class T>
using BitsOf = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;

// All ones where a cell with these bits is NaN (with `inf_counts`, NaN or infinite), else zero.
// Integer operations, which raise no floating-point flag (a comparison of NaN would) and
// vectorise.
template <class T>
inline BitsOf<T> gap_mask(BitsOf<T> bits, bool inf_counts) {
  using U = BitsOf<T>;
  constexpr U kMagnitude = ~U{0} >> 1;
  constexpr U kInfinity = std::bit_cast<U>(std::numeric_limits<T>::infinity());
  const U m = bits & kMagnitude;
  return static_cast<U>(U{0} - static_cast<U>(inf_counts ? m >= kInfinity : m > kInfinity));
}

// `x`, or `fill` where x is a gap (NaN; with `inf_counts`, NaN or an infinity).
template <class T>
inline T fill_gap(T x, bool inf_counts, T fill) {
  using U = BitsOf<T>;
  const U bits = std::bit_cast<U>(x);
  const U gap = gap_mask<T>(bits, inf_counts);
  return std::bit_cast<T>(static_cast<U>((bits & ~gap) | (std::bit_cast<U>(fill) & gap)));
}

// A cell as `F` reads it.
template <Fill F, class T>
inline T filled(T x) {
  return fill_gap<T>(x, F == Fill::kZero, F == Fill::kNanOne ? T{1} : T{0});
}

// A run of cells already read, as T.
template <class T>
struct Plain {
  static constexpr bool kRuns = false;
  const T* cells;
  T operator()(npy_intp i) const { return cells[i]; }
};

// Whether a cell reader (a callable of the index) casts runs of its cells (`runs`).
template <class Cell>
constexpr bool has_runs() {
  if constexpr (requires { Cell::kRuns; }) {
    return Cell::kRuns;
  } else {
    return false;
  }
}

// Eight cells at once: on x86-64, a cell reader may also read cells i to i + 7 as the eight
// float64 lanes of an AVX-512 register (`eight`), which pairwise_sum then sums eight lanes at a
// time where the machine has AVX-512 with its 256-bit forms (wide_machine). A float32 column's
// zero-filled cells are read so (Filled), each eight with one load, one fix-up of its gaps and
// one widening.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QX_WIDE 1
#define QX_WIDE_TARGET __attribute__((target("avx512f,avx512vl")))
bool wide_machine();
#endif

// Whether a cell reader reads eight cells at once (`eight`).
template <class Cell>
constexpr bool has_eight() {
#ifdef QX_WIDE
  return requires(const Cell& cell) { cell.eight(npy_intp{0}); };
#else
  return false;
#endif
}

// The squared deviations (x - mean)² of `read`'s cells x, and where `read` casts runs or reads
// eight cells at once, of those.
template <class Read>
struct Squares {
  static constexpr bool kRuns = has_runs<Read>();
  Read read;
  double mean;
  double operator()(npy_intp i) const { return square(read(i)); }
  void runs(npy_intp from, npy_intp n, double* out) const {
    read.runs(from, n, out);
    for (npy_intp i = 0; i < n; ++i) out[i] = square(out[i]);
  }
#ifdef QX_WIDE
  QX_WIDE_TARGET __m512d eight(npy_intp i) const requires(has_eight<Read>()) {
    const __m512d d = _mm512_sub_pd(read.eight(i), _mm512_set1_pd(mean));
    return _mm512_mul_pd(d, d);
  }
#endif

 private:
  double square(double x) const {
    const double d = x - mean;
    return d * d;
  }
};
template <class Read>
Squares<Read> squares(Read read, double mean) {
  return {read, mean};
}

// The products x(i) * w(i) of two readers' cells, eight at once where both read so.
template <class X, class W>
struct Products {
  X x;
  W w;
  double operator()(npy_intp i) const { return x(i) * w(i); }
#ifdef QX_WIDE
  QX_WIDE_TARGET __m512d eight(npy_intp i) const requires(has_eight<X>() && has_eight<W>()) {
    return _mm512_mul_pd(x.eight(i), w.eight(i));
  }
#endif
};
template <class X, class W>
Products<X, W> products(X x, W w) {
  return {x, w};
}

#ifdef QX_WIDE
// The totals ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7)) of the eight partial sums r of
// two runs, a's in the low lane and b's in the high one.
QX_WIDE_TARGET inline __m128d run_totals(__m512d a, __m512d b) {
  // a0 + a1, b0 + b1, a2 + a3, b2 + b3 | a4 + a5, b4 + b5, a6 + a7, b6 + b7
  const __m512d pairs = _mm512_add_pd(__builtin_shufflevector(a, b, 0, 8, 2, 10, 4, 12, 6, 14),
                                      __builtin_shufflevector(a, b, 1, 9, 3, 11, 5, 13, 7, 15));
  // (a0 + a1) + (a2 + a3), (b0 + b1) + (b2 + b3), ... | (a4 + a5) + (a6 + a7), ...
  const __m512d quads =
      _mm512_add_pd(pairs, __builtin_shufflevector(pairs, pairs, 2, 3, 0, 1, 6, 7, 4, 5));
  return _mm_add_pd(__builtin_shufflevector(quads, quads, 0, 1),
                    __builtin_shufflevector(quads, quads, 4, 5));
}

// The sum of a run of n cells from `from`: `total`, that of its first `whole` (a multiple of 8;
// run_totals, or none from -0.0 below 8 cells), then the rest added one by one.
template <class Cell>
QX_WIDE_TARGET double run_sum(const Cell& cell, double total, npy_intp from, npy_intp whole,
                              npy_intp n) {
  for (npy_intp i = whole; i < n; ++i) total += cell(from + i);
  return total;
}

// pairwise_sum<double> of a reader of eight cells at once, in the same order: the eight partial
// sums of a run of up to 128 cells are the lanes of one register, and the two runs of a split
// into runs are summed side by side (each addition waits for the one before it in its run:
// two runs keep twice the additions under way).
template <class Cell>
QX_WIDE_TARGET double wide_pairwise_sum(const Cell& cell, npy_intp from, npy_intp n) {
  if (n < 8) return run_sum(cell, -0.0, from, 0, n);
  if (n <= 128) {
    const npy_intp whole = n - n % 8;
    __m512d r = cell.eight(from);
    for (npy_intp i = 8; i < whole; i += 8) r = _mm512_add_pd(r, cell.eight(from + i));
    return run_sum(cell, _mm_cvtsd_f64(run_totals(r, r)), from, whole, n);
  }
  npy_intp half = n / 2;
  half -= half % 8;
  const npy_intp rest = n - half;
  if (rest > 128) {
    return wide_pairwise_sum(cell, from, half) + wide_pairwise_sum(cell, from + half, rest);
  }
  // Two runs: `half` cells (at least 64, a multiple of 8, at most `rest`) and `rest`.
  const npy_intp second = from + half, whole = rest - rest % 8;
  __m512d a = cell.eight(from), b = cell.eight(second);
  npy_intp i = 8;
  for (; i < half; i += 8) {
    a = _mm512_add_pd(a, cell.eight(from + i));
    b = _mm512_add_pd(b, cell.eight(second + i));
  }
  for (; i < whole; i += 8) b = _mm512_add_pd(b, cell.eight(second + i));
  const __m128d totals = run_totals(a, b);
  return _mm_cvtsd_f64(totals) +
         run_sum(cell, _mm_cvtsd_f64(_mm_unpackhi_pd(totals, totals)), second, whole, rest);
}
#endif

// numpy's pairwise summation of the n cells cell(from) to cell(from + n - 1) in T (double, or
// float for float32 and float16 cells), as its add loop for those cells reduces a contiguous run
// of them: below 8 cells one by one from -0.0, up to 128 in eight interleaved partial sums, past
// that the sum of two halves, the first a multiple of 8 cells. `cell` reads a cell as T (a cast,
// a fill, a product): the summation then reads the column as numpy reads the array of those
// values, without the array. Built for AVX-512 and AVX2 too, where the eight partial sums are
// one vector. numpy's own sum adds the result to its identity, 0 (sums_pairwise, below, checks
// at load that numpy's loop sums in this order).
//
// A reader with `runs` (see Runs, below) casts the up to 128 cells of each run that is summed at
// once into a buffer first, in a loop that vectorises where reading cell by cell would not (a
// narrow integer's or a boolean's cells), and the run is summed from the buffer.
template <class T, class Cell>
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx512f", "avx2", "default"),
               optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
T pairwise_sum(const Cell& cell, npy_intp from, npy_intp n) {
#ifdef QX_WIDE
  if constexpr (std::is_same_v<T, double> && has_eight<Cell>()) {
    if (wide_machine()) return wide_pairwise_sum(cell, from, n);
  }
#endif
  if constexpr (has_runs<Cell>()) {
    if (n <= 128) {
      alignas(64) T run[128];
      cell.runs(from, n, run);
      return pairwise_sum<T>(Plain<T>{run}, 0, n);
    }
  }
  if (n < 8) {
    T sum = -T{0};
    for (npy_intp i = 0; i < n; ++i) sum += cell(from + i);
    return sum;
  }
  if (n <= 128) {
    T r[8];
    for (int j = 0; j < 8; ++j) r[j] = cell(from + j);
    npy_intp i = 8;
    for (; i < n - n % 8; i += 8) {
      for (int j = 0; j < 8; ++j) r[j] += cell(from + i + j);
    }
    T sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += cell(from + i);
    return sum;
  }
  npy_intp half = n / 2;
  half -= half % 8;
  return pairwise_sum<T>(cell, from, half) + pairwise_sum<T>(cell, from + half, n - half);
}

// pairwise_sum (in float64) that gives up, with `stopped` set, once a flag of `watched` is
// raised: the halves of its largest splits are summed one after the other, with a look at the
// flags between them, so that a summation whose result the caller will not keep (numpy would
// report the flag: its own routine must run) ends after the first run of up to kChecked cells
// that raised it (of fewer cells, it never gives up). Where no such flag is raised, the very sum
// of pairwise_sum.
inline constexpr npy_intp kChecked = npy_intp{1} << 16;

template <class Cell>
double checked_pairwise_sum(const Cell& cell, npy_intp from, npy_intp n, int watched,
                            bool& stopped) {
  if (n <= kChecked) return pairwise_sum<double>(cell, from, n);
  npy_intp half = n / 2;
  half -= half % 8;
  double first = 0.0;
  auto sum_first = [&] { first = checked_pairwise_sum(cell, from, half, watched, stopped); };
  run_fenced(sum_first);  // summed before the flags are read
  if (stopped || std::fetestexcept(watched) != 0) {
    stopped = true;
    return first;
  }
  return first + checked_pairwise_sum(cell, from + half, n - half, watched, stopped);
}

// Whether numpy's add loop for T (`add`: its float64 loop, or its float32 loop) reduces as
// pairwise_sum<T> does: the two agree to the bit on cells of widely spread magnitudes, whose
// sums show any other order, at every length where the summation changes shape.
template <class T>
bool sums_pairwise(const Float64Loop& add);

// Whether numpy's multiply loop for T reduces cell by cell in order, as a product from the
// first cell to the last: then a product that reads the cells through a rule, in order, is the
// one numpy gives for the filled array, however it is split.
template <class T>
bool multiplies_in_order(const Float64Loop& multiply);

// Cell readers: cell i of a column as float64 (float32 and float16 cells widened exactly, None
// as NaN).
struct DoubleCells {
  const double* cells;
  double operator()(npy_intp i) const { return cells[i]; }
};
struct ObjectCells {  // floats (numpy's float64 among them) and None
  PyObject* const* items;
  double operator()(npy_intp i) const {
    PyObject* o = items[i];
    return o == Py_None ? std::numeric_limits<double>::quiet_NaN() : PyFloat_AS_DOUBLE(o);
  }
};
struct Float32Cells {
  const float* cells;
  double operator()(npy_intp i) const { return cells[i]; }
#ifdef QX_WIDE
  QX_WIDE_TARGET __m512d eight(npy_intp i) const {
    // (the form with a mask of every lane: GCC 12 warns of the unmasked form's undefined source)
    return _mm512_maskz_cvtps_pd(0xff, _mm256_loadu_ps(cells + i));
  }
#endif
};
struct Float16Cells {
  const npy_half* cells;
  double operator()(npy_intp i) const { return half_to_double(cells[i]); }
};

// Cell i of `read` as `F` reads it, as float64: widened first (a float32 signalling NaN raises
// the invalid flag of numpy's cast, as numpy's cast of the column does), then filled.
template <Fill F, class Read>
inline double filled_cell(const Read& read, npy_intp i) {
  return filled<F>(read(i));
}

// A column's cells as `F` reads them, as float64 (filled_cell); a float32 column's zero-filled
// cells eight at once too.
template <Fill F, class Read>
struct Filled {
  Read read;
  double operator()(npy_intp i) const { return filled_cell<F>(read, i); }
#ifdef QX_WIDE
  QX_WIDE_TARGET __m512d eight(npy_intp i) const
      requires(F == Fill::kZero && std::is_same_v<Read, Float32Cells>) {
    // Widened first, as numpy's cast widens (a signalling NaN raises its invalid flag), then
    // each cell by its class (a nibble of the table for each: quiet NaN, signalling NaN, zero,
    // one, -inf, +inf, negative, positive): NaN and the infinities made +0 (8), the others kept
    // (1). A fix-up that asks for no fault (0) raises no flag of its own.
    const __m512d cells = read.eight(i);
    return _mm512_fixupimm_pd(cells, cells, _mm512_set1_epi64(0x11881188), 0);
  }
#endif
};
template <Fill F, class Read>
Filled<F, Read> filled_cells(Read read) {
  return {read};
}

// What the library's numeric reading (pandas' to_numeric, coercing) gives a list or a
// one-dimensional object array, where it is read here: every cell None, a float, numpy's
// float64, a bool or an int within 64 bits. With a gap (None or NaN) the reading is float64,
// None read as NaN, an int cast as numpy casts it, a bool as 0 or 1; without one, float64 for
// floats only, int64 for ints only, bool for bools only. kOther for anything else (a text,
// another object, an int past 64 bits, a mix without a gap, no cell at all), which pandas reads.
enum class Reading { kOther, kFloat64, kInt64, kBool };

struct ObjectReading {
  Reading reading = Reading::kOther;
  bool floats_only = false;          // every cell a float, numpy's float64 or None
  PyObject* const* items = nullptr;  // contiguous items, or null (a strided object array)
  npy_intp size = 0;
};

// Whether `value` is a list or a one-dimensional object array, whose numeric reading is pandas'
// (read_objects).
bool holds_objects(PyObject* value);

// Whether numpy converts `value` before its routines run over it: a list, an object array, or a
// float32 or float16 array (which the zero-fill and the statistics widen). A kernel over such a
// column asks NumpyState::known() before it reads a cell.
bool converted_first(PyObject* value);

// Reads the cells of a list or a one-dimensional object array (anything else is kOther),
// running no code of a caller's.
ObjectReading read_objects(PyObject* value);

// The reading of `value` (read_objects) as a new numpy array; null with no exception set where
// it is kOther, or with an exception set.
Ref numeric_reading_here(PyObject* value);
// The same where the reading is int64 or bool (a float64 reading is read in place, Column).
Ref integer_reading_here(PyObject* value);

// The cells of a one-dimensional column read as float64, with gaps: a contiguous float64 array
// read in place; with `narrow`, a contiguous float32 or float16 array read in place, widened;
// or a list or object array whose reading (read_objects) is float64: its items read in place
// where every one is a float or None, else their reading held here. A contiguous array is
// aligned and in the machine's byte order.
struct Column {
  enum class Kind { kDoubles, kObjects, kFloat32, kFloat16 };
  Kind kind = Kind::kDoubles;
  const void* cells = nullptr;
  npy_intp size = 0;
  std::vector<double> reading;  // a list's or object array's of numbers other than floats

  // Reads `value`: false, with no exception set, for anything else, and without reading a
  // cell for a value of more than `most` cells (a caller that would not use so many). Reading
  // runs no code of a caller's.
  bool read(PyObject* value, npy_intp most = NPY_MAX_INTP, bool narrow = false) {
    if (PyArray_CheckExact(value)) {
      auto* a = reinterpret_cast<PyArrayObject*>(value);
      const int type = PyArray_TYPE(a);
      if (type == NPY_DOUBLE && PyArray_NDIM(a) == 1 && PyArray_ISNOTSWAPPED(a) &&
          PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a)) {
        kind = Kind::kDoubles;
        cells = PyArray_DATA(a);
        size = PyArray_DIM(a, 0);
        return size <= most;
      }
      if (type != NPY_OBJECT && !(narrow && (type == NPY_FLOAT || type == NPY_HALF))) return false;
    }
    return read_other(value, most, narrow);
  }

  // f(cells) with the column's cell reader.
  template <class F>
  decltype(auto) visit(F&& f) const {
    switch (kind) {
      case Kind::kObjects: return f(ObjectCells{static_cast<PyObject* const*>(cells)});
      case Kind::kFloat32: return f(Float32Cells{static_cast<const float*>(cells)});
      case Kind::kFloat16: return f(Float16Cells{static_cast<const npy_half*>(cells)});
      default: return f(DoubleCells{static_cast<const double*>(cells)});
    }
  }

  // Leaves out the first `count` cells.
  void drop(npy_intp count);

  // Whether the column is a float32 or float16 array without a gap (NaN; with `inf_counts`, NaN
  // or an infinity): one that the zero-fill and the cast keep in its own type.
  bool narrow_without_gap(bool inf_counts) const;

 private:
  bool read_other(PyObject* value, npy_intp most, bool narrow);
};

// A new float64 array of the column's cells, each gap (NaN; with `inf_counts`, NaN or an
// infinity) made `fill`: what numpy's array of the column becomes once its gaps are filled, as
// the library's cast fills them and numpy's nansum and nanprod do. Null with an exception set,
// or with none where widening a cell raised a flag that `numpy` reports (numpy's own cast must
// run, which reports it).
Ref filled_copy(const Column& column, bool inf_counts, double fill, NumpyState& numpy);

// Whether a contiguous float32 or float16 array (`type`) of n cells holds a gap (NaN; with
// `inf_counts`, NaN or an infinity).
bool narrow_has_gap(const void* cells, int type, npy_intp n, bool inf_counts);

// Whether a contiguous float32 array of n cells holds a signalling NaN, whose cast to float64
// raises the invalid flag.
bool has_signalling_nan(const void* cells, npy_intp n);

// Whether a contiguous float32 array of n cells holds a gap (NaN or an infinity); where it holds
// none, `nonnegative` tells whether the sign bit of every cell is clear (no negative number, no
// -0). One pass, which ends at the run of the first gap.
bool float32_has_gap(const void* cells, npy_intp n, bool& nonnegative);

}  // namespace qx::expression::functions
