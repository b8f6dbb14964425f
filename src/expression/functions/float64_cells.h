// Columns of float64 cells as numpy's routines read them, gaps included: the rules by which a
// gap (a NaN cell, and for the zero-fill an infinite one) reads as a number, numpy's pairwise
// summation of cells read through such a rule, and the float64 reading of a list or object
// array of numbers with a gap. The float_vectorize loops of the registry and the statistics of
// the math module share them, so that a column with gaps is read where it lies, in one pass, as
// numpy reads the filled column.
#pragma once

#include <bit>
#include <cfenv>
#include <cstdint>
#include <vector>

#include "common/numpy.h"
#include "common/ref.h"

namespace qx::expression::functions {

// What a gap reads as.
enum class Fill {
  kZero,     // NaN, +inf and -inf read as 0.0: the statistics' zero-fill
  kNanZero,  // NaN reads as 0.0, an infinity as itself: numpy's nansum
  kNanOne,   // NaN reads as 1.0, an infinity as itself: numpy's nanprod
};

// All ones where a cell with these bits is NaN (with `inf_counts`, NaN or infinite), else zero.
// Integer operations, which raise no floating-point flag (a comparison of NaN would) and
// vectorise.
inline std::uint64_t gap_mask(std::uint64_t bits, bool inf_counts) {
  constexpr std::uint64_t kMagnitude = 0x7fffffffffffffffULL;
  constexpr std::uint64_t kInfinity = 0x7ff0000000000000ULL;
  const std::uint64_t m = bits & kMagnitude;
  return std::uint64_t{0} - static_cast<std::uint64_t>(inf_counts ? m >= kInfinity : m > kInfinity);
}

// `x`, or `fill` where x is a gap (NaN; with `inf_counts`, NaN or an infinity).
inline double fill_gap(double x, bool inf_counts, double fill) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  const std::uint64_t gap = gap_mask(bits, inf_counts);
  return std::bit_cast<double>((bits & ~gap) | (std::bit_cast<std::uint64_t>(fill) & gap));
}

// A cell as `F` reads it.
template <Fill F>
inline double filled(double x) {
  return fill_gap(x, F == Fill::kZero, F == Fill::kNanOne ? 1.0 : 0.0);
}

// numpy's pairwise summation of the n cells cell(from) to cell(from + n - 1), as its float64 add
// loop reduces a contiguous run of cells: below 8 cells one by one from -0.0, up to 128 in eight
// interleaved partial sums, past that the sum of two halves, the first a multiple of 8 cells.
// `cell` reads a cell as float64 (a cast, a fill, a product): the summation then reads the column
// as numpy reads the array of those values, without the array. Built for AVX-512 and AVX2 too,
// where the eight partial sums are one vector. numpy's own sum adds the result to its identity,
// 0.0 (sums_pairwise, below, checks at load that numpy's loop sums in this order).
template <class Cell>
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx512f", "avx2", "default"),
               optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
double
pairwise_sum(const Cell& cell, npy_intp from, npy_intp n) {
  if (n < 8) {
    double sum = -0.0;
    for (npy_intp i = 0; i < n; ++i) sum += cell(from + i);
    return sum;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = cell(from + j);
    npy_intp i = 8;
    for (; i < n - n % 8; i += 8) {
      for (int j = 0; j < 8; ++j) r[j] += cell(from + i + j);
    }
    double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += cell(from + i);
    return sum;
  }
  npy_intp half = n / 2;
  half -= half % 8;
  return pairwise_sum(cell, from, half) + pairwise_sum(cell, from + half, n - half);
}

// pairwise_sum that gives up, with `stopped` set, once a flag of `watched` is raised: the halves
// of its largest splits are summed one after the other, with a look at the flags between them,
// so that a summation whose result the caller will not keep (numpy would report the flag: its
// own routine must run) ends after the first run of up to 65536 cells that raised it. Where no
// such flag is raised, the very sum of pairwise_sum.
template <class Cell>
double checked_pairwise_sum(const Cell& cell, npy_intp from, npy_intp n, int watched,
                            bool& stopped) {
  constexpr npy_intp kChecked = npy_intp{1} << 16;
  if (n <= kChecked) return pairwise_sum(cell, from, n);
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

// numpy's sum of the n cells of a contiguous float64 array, each read as `F` reads it: what
// numpy's sum gives for the array filled by that rule, where its add loop sums pairwise.
template <Fill F>
double filled_sum(const double* cells, npy_intp n) {
  return 0.0 + pairwise_sum([cells](npy_intp i) { return filled<F>(cells[i]); }, 0, n);
}

// Whether numpy's float64 add loop reduces as pairwise_sum does: the two agree to the bit on
// cells of widely spread magnitudes, whose sums show any other order, at every length where the
// summation changes shape.
bool sums_pairwise(const Float64Loop& add);

// Whether numpy's float64 multiply loop reduces cell by cell in order, as a product from the
// first cell to the last: then a product that reads the cells through a rule, in order, is the
// one numpy gives for the filled array, however it is split.
bool multiplies_in_order(const Float64Loop& multiply);

// The cells of a one-dimensional column read as float64, with gaps: a contiguous float64 array
// read in place, or the float64 reading of a list or object array whose cells are numbers and
// gaps, held here. The reading is what the library's numeric reading gives such a container (a
// float64 array with NaN for None), read without Python: a float or numpy float64 as it is, an
// int within 64 bits cast as numpy casts it, a bool as 0 or 1, None as NaN. Only a container
// with a gap (a None or a NaN cell) is read, since the reading of one without is an integer or
// boolean array for some cells, a float64 one for others.
struct Float64Column {
  const double* cells = nullptr;
  npy_intp size = 0;
  std::vector<double> reading;  // a list's or object array's

  // Reads `value`: true for a one-dimensional, contiguous, aligned float64 array in the
  // machine's byte order (in place), or for a list or one-dimensional object array that reads
  // as above. False, with no exception set, for anything else, and without reading a cell for a
  // value of more than `most` cells (a caller that would not use so many). Reading runs no code
  // of a caller's.
  bool read(PyObject* value, npy_intp most = NPY_MAX_INTP);
};

// A new float64 array of the column's cells, each gap (NaN; with `inf_counts`, NaN or an
// infinity) made `fill`: what numpy's array of the column becomes once its gaps are filled, as
// the library's cast fills them and numpy's nansum and nanprod do. Null with an exception set.
Ref filled_copy(const Float64Column& column, bool inf_counts, double fill);

}  // namespace qx::expression::functions
