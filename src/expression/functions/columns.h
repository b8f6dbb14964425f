// Columns of numbers as numpy's routines read them: the one reader of every numeric column a
// caller hands over (Column), the rules by which a gap reads as a number, and numpy's pairwise
// summation of cells read through such a rule. The float_vectorize loops of the registry and the
// statistics of the math module read every column through it, in place, in one pass, as numpy
// reads the filled array.
//
// Which kernel each kind of column reaches:
//
//   Column::Kind  its cells                          sums, moments, weighted products
//   kFloat64      float64, side by side, aligned     read cell by cell where they lie (Filled,
//                                                    Squares, Products over DoubleCells), sums
//                                                    as they lie first (through the fill only
//                                                    the runs that show a gap:
//                                                    gap_checked_sum); 4096+ eight
//                                                    at a time on a machine with AVX-512
//                                                    (DoubleEights)
//                 float64, strided or unaligned      a block at a time (Blocks)
//   kFloat32      float32, side by side, aligned     without a gap: in float32, as numpy keeps
//                                                    them; with one: widened eight at a time on a
//                                                    machine with AVX-512 (Float32Cells), else a
//                                                    block at a time
//                 float32, strided                   the moments: copied side by side as they
//                                                    are sought for a gap; else a block at a time
//   kFloat16      float16                            a block at a time (numpy widens them)
//   kInteger      any integer type, or bool; any     the sums numpy casts summed numpy's buffer
//                 stride                             (8192 cells) at a time; up to 128 cells cast
//                                                    once into one block; side by side (not bool)
//                                                    cast where they lie, cell by cell
//                                                    (Filled, kNone), 4096+ eight at a time on a
//                                                    machine with AVX-512 (IntegerCells); cells
//                                                    apart that std and var read twice gathered
//                                                    side by side first (gather_apart); else a
//                                                    block at a time
//   kObjects      a list's or object array's items   a block at a time
//                 that are floats or None
//
// A list or an object array is read once (read_objects): where its numeric reading is its float
// items, they are read where they lie (kObjects); any other reading (ints, bools, a mix with a gap)
// is made once, as the C++ array the reading is, and read as kFloat64 or kInteger. The order
// statistics, the running totals and the copies read every kind a block at a time too; the
// extremes of integer cells are taken where they lie (integer_extremes: in vectors, single bytes
// apart one by one), of a float64 array by numpy's own loop, of other float cells a block at a
// time.
//
// A block is up to 128 cells cast to float64 into a buffer (Blocks): a reader for each type, not
// for each pair of types that meet in a product, so that code grows with the types (float64
// weights side by side are read where they lie beside a series' blocks: ProductBlocks); the
// buffer is summed in numpy's very order, so the bits are those of the reading cell by cell.
#pragma once

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/cpu.h"
#include "common/numpy.h"
#include "common/ref.h"

namespace qx::expression::functions {

// ---------------------------------------------------------------------------------------------
// Gaps

// What a gap reads as.
enum class Fill {
  kNone,     // every cell as it is
  kZero,     // NaN, +inf and -inf read as 0: the statistics' zero-fill
  kNanZero,  // NaN reads as 0, an infinity as itself: numpy's nansum
  kNanOne,   // NaN reads as 1, an infinity as itself: numpy's nanprod
};

// The unsigned integer of a float's, a double's or a float16's bits.
template <class T>
using BitsOf = std::conditional_t<sizeof(T) == 8, std::uint64_t,
                                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint16_t>>;

// The bits of a floating-point type of `Bytes` bytes: all but the sign, and those of +inf.
template <std::size_t Bytes>
struct FloatBits;
template <>
struct FloatBits<8> {
  using U = std::uint64_t;
  static constexpr U kMagnitude = 0x7fffffffffffffffULL, kInfinity = 0x7ff0000000000000ULL;
  static constexpr U kQuiet = 0x0008000000000000ULL;
};
template <>
struct FloatBits<4> {
  using U = std::uint32_t;
  static constexpr U kMagnitude = 0x7fffffffU, kInfinity = 0x7f800000U, kQuiet = 0x00400000U;
};
template <>
struct FloatBits<2> {
  using U = std::uint16_t;
  static constexpr U kMagnitude = 0x7fff, kInfinity = 0x7c00, kQuiet = 0x0200;
};

// Whether a float cell with these bits (of a type of `Bytes` bytes) is NaN (with `inf_counts`,
// NaN or infinite). Integer operations, which raise no floating-point flag (a comparison of NaN
// would) and vectorise: the one test of a gap in the C++.
template <std::size_t Bytes>
inline bool is_gap(typename FloatBits<Bytes>::U bits, bool inf_counts) {
  using B = FloatBits<Bytes>;
  const auto m = static_cast<typename B::U>(bits & B::kMagnitude);
  return inf_counts ? m >= B::kInfinity : m > B::kInfinity;
}

// Whether it is a signalling NaN, whose cast to a wider type raises the invalid flag.
template <std::size_t Bytes>
inline bool is_signalling(typename FloatBits<Bytes>::U bits) {
  using B = FloatBits<Bytes>;
  const auto m = static_cast<typename B::U>(bits & B::kMagnitude);
  return m > B::kInfinity && (m & B::kQuiet) == 0;
}

// All ones where `x` is a gap (is_gap), else zero.
template <class T>
inline BitsOf<T> gap_mask(BitsOf<T> bits, bool inf_counts) {
  return static_cast<BitsOf<T>>(BitsOf<T>{0} -
                                static_cast<BitsOf<T>>(is_gap<sizeof(T)>(bits, inf_counts)));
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
  if constexpr (F == Fill::kNone) {
    return x;
  } else {
    return fill_gap<T>(x, F == Fill::kZero, F == Fill::kNanOne ? T{1} : T{0});
  }
}

// Whether one of n float cells of `bytes` bytes (8, 4 or 2), `stride` bytes apart, is a gap (NaN;
// with `inf_counts`, NaN or an infinity): the scan of columns and of results alike.
bool cells_have_gap(const char* cells, npy_intp stride, npy_intp n, int bytes, bool inf_counts);
// Cells are sought a run at a time: the search ends with the first run that holds a gap.
inline constexpr npy_intp kGapRun = 2048;

// n cells of `width` bytes (1, 2, 4 or 8), `stride` bytes apart, copied side by side into `out`.
void gather_cells(const char* cells, npy_intp stride, npy_intp width, npy_intp n, char* out);

// ---------------------------------------------------------------------------------------------
// Cells

// An integer cell as float64, rounded as numpy's cast rounds it, in operations that vectorise:
// the hardware converts a vector of 64-bit integers only from AVX-512DQ on, so the high and the
// low 32 bits of a 64-bit cell (offset by 2^63 when signed) each become a float64 exactly, as the
// low bits of the mantissa of a power of two; the difference of the high part and those powers is
// exact too, and the one addition that remains rounds the cell itself, once.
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

// AVX-512 code, over large columns only: where the machine has AVX-512 with its 256-bit forms
// and its 64-bit integer conversions (wide_machine), over kWideCells cells or more (over fewer, the
// AVX-512 code would cost more than it saves: the core lowers its clock for a while after it,
// common/cpu.h).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QX_WIDE 1
#define QX_WIDE_TARGET __attribute__((target("avx512f,avx512vl,avx512dq")))
bool wide_machine();
#endif
constexpr npy_intp kWideCells = 4096;

// Which extremes a scan takes: max and min need one, absmax and a range both (a comparison
// fewer a vector where only one is sought).
enum Sides : int { kLeast = 1, kMost = 2, kBothSides = 3 };

// Cells [from, n) of type T `stride` bytes apart taken into `least` and `most` (those of
// `S`), one by one.
template <class T, int S = kBothSides>
[[gnu::always_inline]] inline void take_extremes(const char* p, npy_intp from, npy_intp n,
                                                 npy_intp stride, T& least, T& most) {
  for (npy_intp i = from; i < n; ++i) {
    T v;
    std::memcpy(&v, p + i * stride, sizeof v);
    if constexpr ((S & kLeast) != 0) least = v < least ? v : least;
    if constexpr ((S & kMost) != 0) most = v > most ? v : most;
  }
}

// The smallest and the largest of n >= 1 integer cells `stride` bytes apart (those of `S`; the
// other is the first cell), four vectors `V` at a time so that each comparison waits on the one
// four steps back, not on the one before it: a vector of cells side by side loaded whole, of
// cells apart a lane at a time.
template <class T, class V, int S>
[[gnu::always_inline]] inline void vector_extremes(const char* p, npy_intp n, npy_intp stride,
                                                   T& low, T& high) {
  constexpr npy_intp kLanes = sizeof(V) / sizeof(T);
  T least;
  std::memcpy(&least, p, sizeof least);
  T most = least;
  auto take = [&](npy_intp i) { take_extremes<T, S>(p, i, i + 1, stride, least, most); };
  auto run = [&](auto contiguous) {
    auto load = [&](npy_intp at, V& v) {
      if constexpr (contiguous) {
        std::memcpy(&v, p + at * npy_intp{sizeof(T)}, sizeof v);
      } else {
        for (npy_intp j = 0; j < kLanes; ++j) {
          T c;
          std::memcpy(&c, p + (at + j) * stride, sizeof c);
          v[j] = c;
        }
      }
    };
    npy_intp i = 1;
    if constexpr (contiguous) {
      // Cells one by one up to a cache line's start: a vector load across two lines is slow.
      for (; i < n && i < 64 && reinterpret_cast<std::uintptr_t>(p + i * stride) % 64 != 0; ++i) {
        take(i);
      }
    }
    if (n - i < 4 * kLanes) return i;
    V low0, high0;
    for (npy_intp j = 0; j < kLanes; ++j) low0[j] = least, high0[j] = most;
    V lows[4] = {low0, low0, low0, low0}, highs[4] = {high0, high0, high0, high0};
    for (; i + 4 * kLanes <= n; i += 4 * kLanes) {
      for (int k = 0; k < 4; ++k) {
        V v;
        load(i + k * kLanes, v);
        if constexpr ((S & kLeast) != 0) lows[k] = v < lows[k] ? v : lows[k];
        if constexpr ((S & kMost) != 0) highs[k] = v > highs[k] ? v : highs[k];
      }
    }
    for (int k = 1; k < 4; ++k) {
      lows[0] = lows[k] < lows[0] ? lows[k] : lows[0];
      highs[0] = highs[k] > highs[0] ? highs[k] : highs[0];
    }
    for (npy_intp j = 0; j < kLanes; ++j) {
      least = lows[0][j] < least ? lows[0][j] : least;
      most = highs[0][j] > most ? highs[0][j] : most;
    }
    return i;
  };
  const npy_intp i = stride == npy_intp{sizeof(T)} ? run(std::true_type{}) : run(std::false_type{});
  take_extremes<T, S>(p, i, n, stride, least, most);
  low = least, high = most;
}

template <class T, int S>
QX_AVX2 void vector_extremes_avx2(const char* p, npy_intp n, npy_intp stride, T& low, T& high) {
  typedef T V __attribute__((vector_size(32)));
  vector_extremes<T, V, S>(p, n, stride, low, high);
}

#ifdef QX_WIDE
template <class T, int S>
QX_WIDE_TARGET void vector_extremes_wide(const char* p, npy_intp n, T& low, T& high) {
  typedef T V __attribute__((vector_size(64)));
  vector_extremes<T, V, S>(p, n, sizeof(T), low, high);
}
#endif

// Single bytes apart, whose vector of 32 lanes would be gathered a byte at a time: one by one,
// each of four running extremes taking every fourth cell, so that each comparison waits on the
// one four cells back.
template <class T, int S>
__attribute__((optimize("no-tree-vectorize"))) void extremes_apart(const char* p, npy_intp n,
                                                                   npy_intp stride, T& low,
                                                                   T& high) {
  T least[4], most[4];
  std::memcpy(&least[0], p, sizeof(T));
  for (int k = 0; k < 4; ++k) least[k] = most[k] = least[0];
  npy_intp i = 1;
  for (; i + 4 <= n; i += 4) {
    for (int k = 0; k < 4; ++k) take_extremes<T, S>(p, i + k, i + k + 1, stride, least[k], most[k]);
  }
  take_extremes<T, S>(p, i, n, stride, least[0], most[0]);
  for (int k = 1; k < 4; ++k) {
    least[0] = least[k] < least[0] ? least[k] : least[0];
    most[0] = most[k] > most[0] ? most[k] : most[0];
  }
  low = least[0], high = most[0];
}

// The smallest and the largest of n >= 1 integer cells of type T `stride` bytes apart, in
// 32-byte vectors where the machine has AVX2 (before it, no vector comparison of 64-bit
// integers), and many contiguous 64-bit cells in AVX-512 vectors (its own comparison of 64-bit
// integers: twice the AVX2 loop's speed).
template <class T, int S>
void vector_integer_extremes(const char* p, npy_intp n, npy_intp stride, T& low, T& high);

template <class T, int S = kBothSides>
[[gnu::always_inline]] inline void integer_extremes(const char* p, npy_intp n, npy_intp stride,
                                                    T& low, T& high) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  // A short column, on which no vector would run: cell by cell, in the caller.
  if (n < 32) {
    T least;
    std::memcpy(&least, p, sizeof least);
    T most = least;
    take_extremes<T, S>(p, 1, n, stride, least, most);
    low = least, high = most;
    return;
  }
  if constexpr (sizeof(T) == 1) {
    if (stride != 1) {
      extremes_apart<T, S>(p, n, stride, low, high);
      return;
    }
  }
  // The vectors take one side only of 64-bit cells, which AVX2 compares with a blend: narrower
  // ones take one instruction for each extreme, and a loop of one side would only add its size.
  vector_integer_extremes<T, sizeof(T) == 8 ? S : kBothSides>(p, n, stride, low, high);
}

template <class T, int S>
void vector_integer_extremes(const char* p, npy_intp n, npy_intp stride, T& low, T& high) {
#ifdef QX_WIDE
  if constexpr (sizeof(T) == 8) {
    if (stride == npy_intp{sizeof(T)} && n >= kWideCells && wide_machine()) {
      vector_extremes_wide<T, S>(p, n, low, high);
      return;
    }
  }
#endif
  typedef T V __attribute__((vector_size(16)));
  if (runs_avx2()) {
    vector_extremes_avx2<T, S>(p, n, stride, low, high);
  } else {
    vector_extremes<T, V, S>(p, n, stride, low, high);
  }
}

// Cell readers: cell i of a column, as float64 where they read as numbers.
struct DoubleCells {  // float64 side by side
  const double* cells;
  double operator()(npy_intp i) const { return cells[i]; }
};
// The same of a column too long for the caches (kFarCells): pairwise_sum asks for each line of
// cells a kilobyte ahead (numpy's loop asks 512 bytes ahead), which a short column would only pay
// for.
struct FarDoubleCells : DoubleCells {};
inline constexpr npy_intp kFarCells = npy_intp{1} << 19;

// Eight cells at once: on x86-64, a reader may also read cells i to i + 7 as the eight float64
// lanes of an AVX-512 register (`eight`), which pairwise_sum then sums eight lanes at a time where
// the machine has AVX-512 with its 256-bit forms (wide_machine). A float32 column with a gap is
// read so, each eight with one load, one widening and one fix-up of its gaps; a float64 one
// (DoubleEights, which a kernel takes only where the column reads_eight) with one load and one
// fix-up; a column of integers with one load and one conversion (after a widening to 32 bits
// for narrower ones).

struct DoubleEights {  // float64 side by side, eight at once too
  const double* cells;
  double operator()(npy_intp i) const { return cells[i]; }
#ifdef QX_WIDE
  QX_WIDE_TARGET __m512d eight(npy_intp i) const { return _mm512_loadu_pd(cells + i); }
#endif
};

struct Float32Cells {  // float32 side by side, widened
  const float* cells;
  double operator()(npy_intp i) const { return cells[i]; }
#ifdef QX_WIDE
  QX_WIDE_TARGET __m512d eight(npy_intp i) const {
    // (the form with a mask of every lane: GCC 12 warns of the unmasked form's undefined source)
    return _mm512_maskz_cvtps_pd(0xff, _mm256_loadu_ps(cells + i));
  }
#endif
};

template <class T>
struct IntegerCells {  // integers side by side, cast as numpy casts them
  const T* cells;
  double operator()(npy_intp i) const { return as_float64(cells[i]); }
#ifdef QX_WIDE
  QX_WIDE_TARGET __m512d eight(npy_intp i) const {
    if constexpr (sizeof(T) < 4) {
      // Narrow cells widened to 32 bits first, each exactly.
      __m128i v;
      if constexpr (sizeof(T) == 1) {
        v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cells + i));
      } else {
        v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + i));
      }
      __m256i wide;
      if constexpr (sizeof(T) == 1) {
        wide = std::is_signed_v<T> ? _mm256_cvtepi8_epi32(v) : _mm256_cvtepu8_epi32(v);
      } else {
        wide = std::is_signed_v<T> ? _mm256_cvtepi16_epi32(v) : _mm256_cvtepu16_epi32(v);
      }
      return _mm512_maskz_cvtepi32_pd(0xff, wide);
    } else if constexpr (sizeof(T) == 4) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cells + i));
      // (the forms with a mask of every lane, as for float32 cells)
      return std::is_signed_v<T> ? _mm512_maskz_cvtepi32_pd(0xff, v)
                                 : _mm512_maskz_cvtepu32_pd(0xff, v);
    } else {
      // (each rounded once, as as_float64 and numpy's cast round it)
      const __m512i v = _mm512_loadu_si512(cells + i);
      return std::is_signed_v<T> ? _mm512_cvtepi64_pd(v) : _mm512_cvtepu64_pd(v);
    }
  }
  // Asks for the cells 4 KiB on from cell i, read a few runs later. A column that the caches
  // hold only in part (one read again after other columns, as a desk reads several) is read from
  // memory line by line otherwise, up to a third slower than numpy's cast of it a buffer at a
  // time; one that they hold pays an instruction per eight cells. (A distance in bytes: memory
  // takes as long to answer whatever the width of a cell. 128 cells on, 512 bytes for int32,
  // left a column read from memory 1.5 times as slow as numpy's cast.)
  void ask_ahead(npy_intp i) const {
    __builtin_prefetch(reinterpret_cast<const char*>(cells + i) + 4096, 0, 3);
  }
#endif
};

// Whether a cell reader reads eight cells at once (`eight`).
template <class Cell>
constexpr bool has_eight() {
#ifdef QX_WIDE
  return requires(const Cell& cell) { cell.eight(npy_intp{0}); };
#else
  return false;
#endif
}

// A column's cells as `F` reads them, as float64: widened first (a float32 signalling NaN raises
// the invalid flag of numpy's cast, as numpy's cast of the column does), then filled; a float32
// column's zero-filled cells eight at once too.
template <Fill F, class Read>
struct Filled {
  Read read;
  double operator()(npy_intp i) const { return filled<F>(read(i)); }
#ifdef QX_WIDE
  QX_WIDE_TARGET __m512d eight(npy_intp i) const
      requires(F == Fill::kZero &&
               (std::is_same_v<Read, Float32Cells> || std::is_same_v<Read, DoubleEights>)) {
    // Each cell by its class (a nibble of the table for each: quiet NaN, signalling NaN, zero,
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

// The squared deviations (x - mean)² of `read`'s cells x, eight at once where `read` reads so.
template <class Read>
struct Squares {
  Read read;
  double mean;
  double operator()(npy_intp i) const {
    const double d = read(i) - mean;
    return d * d;
  }
#ifdef QX_WIDE
  QX_WIDE_TARGET __m512d eight(npy_intp i) const requires(has_eight<Read>()) {
    const __m512d d = _mm512_sub_pd(read.eight(i), _mm512_set1_pd(mean));
    return _mm512_mul_pd(d, d);
  }
#endif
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

// ---------------------------------------------------------------------------------------------
// The column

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
inline bool holds_objects(PyObject* value) {
  if (PyList_CheckExact(value)) return true;
  if (!PyArray_CheckExact(value)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(value);
  return PyArray_NDIM(a) == 1 && PyArray_TYPE(a) == NPY_OBJECT;
}

// Whether numpy converts `value` before its routines run over it: a list, an object array, or a
// float32 or float16 array (which the zero-fill and the statistics widen). A kernel over such a
// column asks NumpyState::known() before it reads a cell.
inline bool converted_first(PyObject* value) {
  if (PyList_CheckExact(value)) return true;
  if (!PyArray_CheckExact(value)) return false;
  const int type = PyArray_TYPE(reinterpret_cast<PyArrayObject*>(value));
  return type == NPY_OBJECT || type == NPY_FLOAT || type == NPY_HALF;
}

// Reads the cells of a list or a one-dimensional object array (anything else is kOther),
// running no code of a caller's.
ObjectReading read_objects(PyObject* value);

// A one-dimensional column of numbers, read where it lies with no code of a caller's run: a
// numpy array of float64, float32, float16, an integer type or bool in the machine's byte order
// (any stride), a numpy integer or boolean scalar (one cell), or a list or object array whose
// numeric reading (read_objects) is read here. Its cells are `size` cells `stride` bytes apart
// from `cells`, of numpy's `type` (NPY_DOUBLE for kObjects, whose cells are PyObject pointers).
struct Column {
  enum class Kind : unsigned char { kFloat64, kFloat32, kFloat16, kInteger, kObjects };
  Kind kind = Kind::kFloat64;
  int type = NPY_DOUBLE;
  const char* cells = nullptr;
  npy_intp stride = 0;
  npy_intp width = 0;  // bytes of a cell
  npy_intp size = 0;
  bool aligned = true;   // each cell at an address of its type's alignment
  bool scalar = false;   // a number's one cell, held in `one`
  bool objects = false;  // a list's or object array's cells (its items, or its reading)
  // The reading of a list or object array made here (its floats, ints or bools), or a number's
  // cell.
  std::unique_ptr<std::byte[]> reading;
  alignas(16) char one[16];

  Column() = default;
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;

  // Reads `value`: false, with no exception set, for anything else, and without reading a cell
  // for a value of more than `most` cells (a caller that would not use so many). Reading runs
  // no code of a caller's. (A one-dimensional array of numbers, the most common, is read here;
  // numpy numbers its boolean, integer, float32 and float64 types 0 to 12, float16 23.)
  bool read(PyObject* value, npy_intp most = NPY_MAX_INTP) {
    if (PyArray_CheckExact(value)) {
      auto* a = reinterpret_cast<PyArrayObject*>(value);
      const int t = PyArray_TYPE(a);
      static_assert(NPY_BOOL == 0 && NPY_ULONGLONG == 10 && NPY_FLOAT == 11 && NPY_DOUBLE == 12);
      if ((t <= NPY_DOUBLE || t == NPY_HALF) && PyArray_NDIM(a) == 1 && PyArray_ISNOTSWAPPED(a)) {
        kind = t == NPY_DOUBLE  ? Kind::kFloat64
               : t == NPY_FLOAT ? Kind::kFloat32
               : t == NPY_HALF  ? Kind::kFloat16
                                : Kind::kInteger;
        type = t;
        cells = PyArray_BYTES(a);
        stride = PyArray_STRIDE(a, 0);
        width = PyArray_ITEMSIZE(a);
        size = PyArray_DIM(a, 0);
        aligned = PyArray_ISALIGNED(a);
        scalar = objects = false;
        return size <= most;
      }
    }
    return read_other(value, most);
  }
  // Holds one cell of numpy's `type` (float64, an integer type or bool), `width` bytes, copied:
  // a number's.
  void hold(int cell_type, const void* cell, npy_intp cell_width);

  // An integer or boolean column whose cells lie apart (or unaligned) copied side by side into
  // `reading`, which it then reads: one pass over the caller's cells where a kernel reads them
  // more than once, or where reading them in place would cast them one at a time.
  void gather_apart();

  // Whether the cells lie side by side, aligned: the kernels read such a float64 or float32
  // column cell by cell where it lies.
  bool plain() const {
    return aligned && !scalar && (stride == width || size <= 1) && kind != Kind::kObjects;
  }
  // The cell reader of a plain float64 column.
  DoubleCells doubles() const { return {reinterpret_cast<const double*>(cells)}; }
  DoubleEights double_eights() const { return {reinterpret_cast<const double*>(cells)}; }
  Float32Cells floats32() const { return {reinterpret_cast<const float*>(cells)}; }
  template <class T>
  IntegerCells<T> integers() const {
    return {reinterpret_cast<const T*>(cells)};
  }
  // Whether numpy converts the column before its routines run over it (converted_first).
  bool converted() const { return objects || narrow(); }
  // Whether its cells are read eight at a time (DoubleEights, Float32Cells, IntegerCells): a
  // plain float64, float32 or integer (not boolean) column of kWideCells or more, on a
  // wide_machine(). (Inline: every float64 statistic asks it first, over short columns too.)
  bool reads_eight() const {
#ifdef QX_WIDE
    if (size < kWideCells) return false;
    const bool eights = kind == Kind::kFloat64 || kind == Kind::kFloat32 ||
                        (kind == Kind::kInteger && type != NPY_BOOL);
    return eights && plain() && wide_machine();
#else
    return false;
#endif
  }

  // Whether the column holds a gap (NaN; with `inf_counts`, NaN or an infinity): always false for
  // an integer column.
  bool has_gap(bool inf_counts) const;
  // Whether it is a float32 or float16 column, whose cells are widened to be read as float64.
  bool narrow() const { return kind == Kind::kFloat32 || kind == Kind::kFloat16; }
  // Whether it is a narrow column without a gap (NaN; with `inf_counts`, NaN or an infinity):
  // one that the zero-fill and the cast keep in its own type.
  bool narrow_without_gap(bool inf_counts) const { return narrow() && !has_gap(inf_counts); }

 private:
  bool read_other(PyObject* value, npy_intp most);
  bool read_objects_of(PyObject* value, npy_intp most);
};

// ---------------------------------------------------------------------------------------------
// Blocks

// The most cells of a block: numpy's pairwise summation sums runs of up to 128 cells at once.
inline constexpr npy_intp kBlock = 128;

// A source of float64 cells a block at a time: block(from, n, out) writes the n cells from `from`
// on into `out` (the summations ask for kBlock at most). One summation reads every source
// (sum_blocks, below).
class Blocks {
 public:
  virtual void block(npy_intp from, npy_intp n, double* out) const = 0;

 protected:
  ~Blocks() = default;
};

// A column's cells as `fill` reads them, as float64, a block at a time: each block cast by the
// loop for the column's type (an integer, a bool, a float16, float32 or float64 cell, an item:
// None is NaN), as numpy casts it.
class ColumnBlocks final : public Blocks {
 public:
  ColumnBlocks(const Column& column, Fill fill);
  void block(npy_intp from, npy_intp n, double* out) const override {
    cast_(column_->cells + from * column_->stride, column_->stride, n, out);
  }

 private:
  using Cast = void (*)(const char* cells, npy_intp stride, npy_intp n, double* out);
  const Column* column_;
  Cast cast_;
};

// The squared deviations (x - mean)² of a source's cells x.
class SquareBlocks final : public Blocks {
 public:
  SquareBlocks(const Blocks& x, double mean) : x_(&x), mean_(mean) {}
  void block(npy_intp from, npy_intp n, double* out) const override;

 private:
  const Blocks* x_;
  double mean_;
};

// The products x * w of two sources' cells, or of a source's and float64 cells side by side,
// zero-filled where they lie (`w_cells`: no copy of them first).
class ProductBlocks final : public Blocks {
 public:
  ProductBlocks(const Blocks& x, const Blocks& w) : x_(&x), w_(&w) {}
  ProductBlocks(const Blocks& x, const double* w_cells) : x_(&x), w_cells_(w_cells) {}
  void block(npy_intp from, npy_intp n, double* out) const override;

 private:
  const Blocks* x_;
  const Blocks* w_ = nullptr;
  const double* w_cells_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Summation

// A run of cells already read, as T.
template <class T>
struct Plain {
  const T* cells;
  T operator()(npy_intp i) const { return cells[i]; }
};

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
    if constexpr (requires { cell.ask_ahead(i); }) cell.ask_ahead(second + i);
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
// float for float32 cells kept float32), as its add loop for those cells reduces a contiguous run
// of them: below 8 cells one by one from -0.0, up to 128 in eight interleaved partial sums, past
// that the sum of two halves, the first a multiple of 8 cells. `cell` reads a cell as T (a fill,
// a square, a product): the summation then reads the column as numpy reads the array of those
// values, without the array. numpy's own sum adds the result to its identity, 0 (sums_pairwise,
// below, checks at load that numpy's loop sums in this order). wide_pairwise_sum sums a reader of
// eight cells at once in the same order.
template <class T, class Cell>
QX_CPU_VARIANTS QX_VECTORISED T pairwise_sum(const Cell& cell, npy_intp from, npy_intp n) {
  if (n < 8) {
    T sum = -T{0};
    for (npy_intp i = 0; i < n; ++i) sum += cell(from + i);
    return sum;
  }
  if (n <= 128) {
    // The partial sums start from -0.0, which adds nothing (-0.0 + x is x, bits and flags alike):
    // their first cells are then added in the loop, as one vector, where taking them as the
    // starting values had GCC store them half a vector at a time and load them back whole, a
    // load that waits for both stores (twice the time of the whole run, float32 on AVX2).
    T r[8];
    for (int j = 0; j < 8; ++j) r[j] = -T{0};
    npy_intp i = 0;
    for (; i < n - n % 8; i += 8) {
      if constexpr (std::is_same_v<Cell, FarDoubleCells>) {
        __builtin_prefetch(cell.cells + from + i + 128, 0, 3);
      }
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

// pairwise_sum<double> of n float64 cells side by side from `from` as `F` (Fill::kZero or
// Fill::kNanZero) reads them, at about the cost of the sum as they lie (the fill's test of every
// cell costs more than the sum): the parts of pairwise_sum's split of up to kCheckedPart cells
// summed as they lie, and where such a sum shows a gap (NaN for kNanZero; not finite for kZero),
// its halves again, down to the runs of up to kBlock cells, which are then summed through the
// fill: the same bits. After kRetried runs with a gap, the rest are summed through the fill at
// once, so that a column with many gaps costs what the fill alone costs. `gaps` counts the runs
// summed through the fill; a part summed as it lay first may have raised FE_INVALID (a signalling
// NaN, +inf meeting -inf), which the fill's sum did not.
inline constexpr npy_intp kCheckedPart = 1024;
inline constexpr int kRetried = 4;

template <Fill F>
double gap_checked_part(const double* cells, npy_intp from, npy_intp n, bool far, int& gaps) {
  const auto read_filled = filled_cells<F>(DoubleCells{cells});
  if (gaps >= kRetried) return pairwise_sum<double>(read_filled, from, n);
  if (n <= kCheckedPart) {
    const double sum = far ? pairwise_sum<double>(FarDoubleCells{{cells}}, from, n)
                           : pairwise_sum<double>(DoubleCells{cells}, from, n);
    if (F == Fill::kNanZero ? !std::isnan(sum) : std::isfinite(sum)) return sum;
    if (n <= kBlock) {
      ++gaps;
      return pairwise_sum<double>(read_filled, from, n);
    }
  }
  npy_intp half = n / 2;
  half -= half % 8;
  const double first = gap_checked_part<F>(cells, from, half, far, gaps);
  return first + gap_checked_part<F>(cells, from + half, n - half, far, gaps);
}

template <Fill F>
double gap_checked_sum(const double* cells, npy_intp from, npy_intp n, int& gaps) {
  return gap_checked_part<F>(cells, from, n, n > kFarCells, gaps);
}

// The pairwise sum of a reader in float64: eight lanes at a time for a reader of eight cells at
// once, which a kernel reads only on a wide_machine(), else pairwise_sum<double>.
template <class Cell>
double sum_cells(const Cell& cell, npy_intp from, npy_intp n) {
#ifdef QX_WIDE
  if constexpr (has_eight<Cell>()) {
    return wide_pairwise_sum(cell, from, n);
  } else {
    return pairwise_sum<double>(cell, from, n);
  }
#else
  return pairwise_sum<double>(cell, from, n);
#endif
}

// The same sum of a source's cells, a block at a time (one instance for every source).
double sum_blocks(const Blocks& blocks, npy_intp from, npy_intp n);

// A source read a block at a time where a kernel takes a cell reader: the kernels' third reader,
// beside a plain float64 column's cells and, on a machine with AVX-512, a plain float32 one's
// eight at a time.
struct BlockReader {
  const Blocks* blocks;
};
inline double sum_cells(const BlockReader& cells, npy_intp from, npy_intp n) {
  return sum_blocks(*cells.blocks, from, n);
}

// f(run, from, count) for each block of up to kBlock cells of a source's n cells, in order.
template <class F>
void each_block(const Blocks& blocks, npy_intp n, F&& f) {
  alignas(64) double run[kBlock];
  for (npy_intp from = 0; from < n; from += kBlock) {
    const npy_intp count = n - from < kBlock ? n - from : kBlock;
    blocks.block(from, count, run);
    f(static_cast<const double*>(run), from, count);
  }
}

// numpy's sum of n float64 cells as its add loop sums them `block` cells at a time: in one pass
// over a float64 array (a block of n), or over each buffer that numpy casts cells of another type
// into (numpy's buffer size), each block's pairwise sum added to the total.
double blocked_sum(const Blocks& blocks, npy_intp n, npy_intp block);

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
  if (n <= kChecked) return sum_cells(cell, from, n);
  npy_intp half = n / 2;
  half -= half % 8;
  double first = 0.0;
  auto sum_first = [&] { first = checked_pairwise_sum(cell, from, half, watched, stopped); };
  run_fenced(sum_first);  // summed before the flags are read
  if (stopped || flags_set<FlagSource::kArithmetic>(watched) != 0) {
    stopped = true;
    return first;
  }
  return first + checked_pairwise_sum(cell, from + half, n - half, watched, stopped);
}

// The same checked sum of a source's cells, a block at a time.
double checked_sum_blocks(const Blocks& blocks, npy_intp from, npy_intp n, int watched,
                          bool& stopped);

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

// ---------------------------------------------------------------------------------------------
// Copies

// A new float64 array of the column's cells from `from` on, each gap (NaN; with `inf_counts`, NaN
// or an infinity) made `fill`: what numpy's array of the column becomes once its gaps are filled,
// as the library's cast fills them and numpy's nansum and nanprod do. Null with an exception set,
// or with none where widening a cell raised a flag that `numpy` reports (numpy's own cast must
// run, which reports it).
Ref filled_copy(const Column& column, bool inf_counts, double fill, NumpyState& numpy,
                npy_intp from = 0);

// The column's cells as a new array of its own type (its reading's, for a list or object array),
// laid out side by side: what numpy's array of it is where the fill only copies it.
Ref column_copy(const Column& column);
// What numpy's array of the column becomes once the library's cast fills its gaps (NaN; with
// `inf_counts`, NaN or an infinity) with `fill`: a copy of an integer or boolean column (a list's
// or object array's reading of ints or bools among them) or of a float32 or float16 one without a
// gap, in its own type; else filled_copy's float64 array. Null as filled_copy.
Ref cast_filled(const Column& column, bool inf_counts, double fill, NumpyState& numpy);

// The cells of a float32 or float16 array column copied side by side into `out` a run at a time,
// each run sought for a gap as soon as it is copied: one read of the caller's cells, and the
// search a vector at a time where they lie apart. False at the first run that holds a gap (`out`
// then part-written).
bool gather_without_gap(const Column& column, bool inf_counts, char* out);
// column_copy of a float32 or float16 array column that holds no gap: sought first where its
// cells lie side by side, else as gather_without_gap copies them. Null with no exception set
// where the column holds a gap.
Ref narrow_copy_without_gap(const Column& column, bool inf_counts);

// Whether a contiguous float32 array of n cells holds a gap (NaN or an infinity); where it holds
// none, `nonnegative` tells whether the sign bit of every cell is clear (no negative number, no
// -0). One pass, which ends at the run of the first gap.
bool float32_has_gap(const void* cells, npy_intp n, bool& nonnegative);

}  // namespace qx::expression::functions
