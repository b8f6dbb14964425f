// The math module's statistics and risk conversions (math_statistics.h): both routes of each,
// the module's steps and the native path that stands in for them while they are the module's
// own: the moments, the averages and the order statistics of a zero-filled column (columns.h),
// the return, and the conversions that negate and scale.
#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/calls.h"
#include "common/cpu.h"
#include "common/messages.h"
#include "common/module.h"
#include "common/numpy.h"

#include "expression/functions/base.h"
#include "expression/functions/columns.h"
#include "expression/functions/math_module.h"
#include "expression/functions/math_statistics.h"

namespace qx::expression::functions::math {
namespace {

// The most cells whose median or quantile is selected here: past it, numpy's own selection is
// quicker than a copy and a selection of ours.
constexpr npy_intp kMostSelected = 8192;

// ---------------------------------------------------------------------------------------------
// A zero-filled column's cells, as the kernels read them

// f(cells) with a reader of the column's zero-filled cells (Fill::kZero): eight at a time for a
// large plain float64, float32 or integer column on a machine with AVX-512
// (Column::reads_eight), else cell by cell where they lie for a plain float64 or integer (not
// boolean) column, else a block at a time.
template <class F>
decltype(auto) with_filled(const Column& column, F&& f) {
  bool eight = false;
#ifdef QX_WIDE
  eight = column.reads_eight();
  if (eight && column.kind == Column::Kind::kFloat64) {
    return f(filled_cells<Fill::kZero>(column.double_eights()));
  }
  if (eight && column.kind == Column::Kind::kFloat32) {
    return f(filled_cells<Fill::kZero>(column.floats32()));
  }
#endif
  if (column.kind == Column::Kind::kInteger && column.type != NPY_BOOL && column.plain()) {
    // Cast where they lie, eight at once where the column reads so, else one by one (the
    // reading as it is, kNone, has no eight at once).
    auto cells = [&](auto integers) {
      return eight ? f(integers) : f(filled_cells<Fill::kNone>(integers));
    };
    switch (column.type) {
      case NPY_BYTE: return cells(column.integers<std::int8_t>());
      case NPY_UBYTE: return cells(column.integers<std::uint8_t>());
      case NPY_SHORT: return cells(column.integers<std::int16_t>());
      case NPY_USHORT: return cells(column.integers<std::uint16_t>());
      case NPY_INT: return cells(column.integers<std::int32_t>());
      case NPY_UINT: return cells(column.integers<std::uint32_t>());
      case NPY_LONG:
      case NPY_LONGLONG: return cells(column.integers<std::int64_t>());
      default: return cells(column.integers<std::uint64_t>());
    }
  }
  if (column.kind == Column::Kind::kFloat64 && column.plain()) {
    return f(filled_cells<Fill::kZero>(column.doubles()));
  }
  const ColumnBlocks blocks(column, Fill::kZero);
  return f(BlockReader{&blocks});
}

// The sum of n cells, `block` at a time as numpy sums what it casts (blocked_sum).
template <class Cell>
double total(const Cell& cell, npy_intp n, npy_intp block) {
  double sum = 0.0;
  for (npy_intp i = 0; i < n; i += block) sum += sum_cells(cell, i, std::min(block, n - i));
  return sum;
}
double total(const BlockReader& cells, npy_intp n, npy_intp block) {
  return blocked_sum(*cells.blocks, n, block);
}

// The sum, checked for the flags numpy reports (checked_pairwise_sum), of the squared deviations
// from `mean` of n cells.
template <class Cell>
double squares_total(const Cell& cell, double mean, npy_intp n, bool& stopped) {
  return checked_pairwise_sum(squares(cell, mean), 0, n, kReportedFlags, stopped);
}
double squares_total(const BlockReader& cells, double mean, npy_intp n, bool& stopped) {
  const SquareBlocks squared(*cells.blocks, mean);
  return checked_sum_blocks(squared, 0, n, kReportedFlags, stopped);
}

// The same of the products of two readers' cells.
template <class X, class W>
double products_total(const X& x, const W& w, npy_intp n, bool& stopped) {
  return checked_pairwise_sum(products(x, w), 0, n, kReportedFlags, stopped);
}
double products_total(const BlockReader& x, const BlockReader& w, npy_intp n, bool& stopped) {
  const ProductBlocks multiplied(*x.blocks, *w.blocks);
  return checked_sum_blocks(multiplied, 0, n, kReportedFlags, stopped);
}
double products_total(const BlockReader& x, const Filled<Fill::kZero, DoubleCells>& w, npy_intp n,
                      bool& stopped) {
  const ProductBlocks multiplied(*x.blocks, w.read.cells);
  return checked_sum_blocks(multiplied, 0, n, kReportedFlags, stopped);
}

// ---------------------------------------------------------------------------------------------
// mean, std, var, median and average without weights

// n cells of scratch space, left unset: on the stack for a column of up to kBlock cells, on the
// heap for a longer one.
template <class T>
class Scratch {
 public:
  explicit Scratch(npy_intp n)
      : heap_(n > kBlock ? std::make_unique_for_overwrite<T[]>(static_cast<size_t>(n)) : nullptr),
        cells_(heap_ ? heap_.get() : local_, static_cast<size_t>(n)) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::span<T> cells() const { return cells_; }

 private:
  T local_[kBlock];
  std::unique_ptr<T[]> heap_;
  std::span<T> cells_;
};

// The column's cells zero-filled into `out`, as float64. False where numpy would report the flag
// that widening a float32 or float16 cell raises for a signalling NaN (no other cell is read with
// an operation that raises one, so only those columns are fenced for it).
bool read_zero_filled(NumpyState& numpy, const Column& column, std::span<double> out) {
  auto fill = [&] {
    ColumnBlocks(column, Fill::kZero).block(0, static_cast<npy_intp>(out.size()), out.data());
  };
  if (!column.narrow()) {
    fill();
    return true;
  }
  return numpy.reported(raised_flags<FlagSource::kArithmetic>(fill)) == 0;
}

// numpy's median of a column's n zero-filled cells: the mean (a sum from 0.0 over one) of the
// middle cell or of the two middle cells of the sorted order. Null with no exception set where
// numpy would warn.
Ref median_of(const State& st, NumpyState& numpy, const Column& column) {
  const npy_intp n = column.size;
  Scratch<double> scratch(n);
  const std::span<double> cells = scratch.cells();
  if (!read_zero_filled(numpy, column, cells)) return Ref();
  const npy_intp high = n / 2;
  std::nth_element(cells.begin(), cells.begin() + high, cells.end());
  double middle[2] = {cells[high], cells[high]};
  if (n % 2 == 0) middle[0] = *std::max_element(cells.begin(), cells.begin() + high);
  const npy_intp count = n % 2 == 0 ? 2 : 1;
  double result = 0.0;
  if (!runs_quietly<FlagSource::kArithmetic>(
          [&] { result = reduce_float64(st.add, 0.0, middle, count) / count; })) {
    return Ref();
  }
  return new_float64(result);
}

// numpy's mean, var or std (`routine`) of n cells read as float64 (the zero-filled series, or
// its cast to float64): the mean, the cells summed `block` at a time (blocked_sum) over the
// count, and the squared deviations from it in one pass, as numpy sums the float64 array it makes
// of them, over the count. Null with no exception set where numpy would report a floating-point
// flag. Where var or std gives up on squares that raise such a flag, having read nothing since
// the mean, `known_mean` (when given) receives that mean (native_summary).
template <class Cells>
[[gnu::noinline]] Ref fenced_moments(NumpyState& numpy, bool Own::*routine, const Cells& cells,
                                     npy_intp n, npy_intp block, double* known_mean,
                                     const double* known_total = nullptr) {
  const auto count = static_cast<double>(n);
  double mean = 0.0, result = 0.0;
  bool stopped = false, flagged_mean = false;
  const int raised = raised_flags<FlagSource::kArithmetic>([&] {
    result = mean = (known_total != nullptr ? *known_total : total(cells, n, block)) / count;
    if (routine == &Own::mean) return;
    // Squares that may give up (past kChecked cells) start from a mean that raised no flag: a
    // flag of the mean's is left to numpy's own var, which computes the mean and reports it.
    flagged_mean = n > kChecked && flags_set<FlagSource::kArithmetic>(kNumpyFlags) != 0;
    if (flagged_mean) return;
    result = (0.0 + squares_total(cells, mean, n, stopped)) / count;
    if (routine == &Own::std) result = std::sqrt(result);
  });
  if (stopped) {
    if (known_mean != nullptr) *known_mean = mean;
    return Ref();
  }
  if (flagged_mean || numpy.reported(raised) != 0 || !std::isfinite(result)) return Ref();
  return new_float64(result);
}

// The mean of plain float64 cells is taken first without the fence: the cells raise no flag as
// they are read, their total none where it is finite (an overflow or an invalid sum stays
// infinite or NaN), and the division by the count none where the mean is normal or an exact
// zero. Any other mean is summed again, fenced. Cells side by side in one pass are summed by
// gap_checked_sum: where no run showed a gap, the cells are read as they lie throughout, the
// squares too; where one did, a finite total is kept for the fence, which clears the flag its
// runs as they lay may have raised.
template <class Cells>
Ref moments(NumpyState& numpy, bool Own::*routine, const Cells& cells, npy_intp n, npy_intp block,
            double* known_mean) {
  if constexpr (std::is_same_v<Cells, Filled<Fill::kZero, DoubleCells>>) {
    int gaps = 0;
    const double sum =
        block >= n ? 0.0 + gap_checked_sum<Fill::kZero>(cells.read.cells, 0, n, gaps) : NAN;
    const bool gap = gaps != 0;
    if (std::isfinite(sum)) {
      const double mean = sum / static_cast<double>(n);
      if (!gap && routine == &Own::mean &&
          (std::fabs(mean) >= std::numeric_limits<double>::min() || sum == 0)) {
        return new_float64(mean);
      }
      return gap ? fenced_moments(numpy, routine, cells, n, block, known_mean, &sum)
                 : fenced_moments(numpy, routine, cells.read, n, block, known_mean, &sum);
    }
  }
  if constexpr (std::is_same_v<Cells, Filled<Fill::kZero, DoubleEights>>) {
    if (routine == &Own::mean) {
      const double sum = total(cells, n, block), mean = sum / static_cast<double>(n);
      if (std::isfinite(sum) &&
          (std::fabs(mean) >= std::numeric_limits<double>::min() || sum == 0)) {
        return new_float64(mean);
      }
    }
  }
  return fenced_moments(numpy, routine, cells, n, block, known_mean);
}

// numpy's float32 sum of n float32 cells (pairwise, from its identity 0).
float float32_sum(const float* cells, npy_intp n) {
  return 0.0f + pairwise_sum<float>(Plain<float>{cells}, 0, n);
}

// float_equals(total, 0.0) for a float32 total: numpy compares it with the tolerance made float32.
bool float32_equals_zero(float total) {
  return std::fabs(total - 0.0f) <= static_cast<float>(1e-08);
}

// numpy's float32 scalar of `v`.
Ref new_float32(float v) {
  Ref descr = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_FLOAT)));
  if (!descr) return Ref();
  return Ref::steal(PyArray_Scalar(&v, reinterpret_cast<PyArray_Descr*>(descr.get()), nullptr));
}

// numpy's mean, var or std of a float32 column without a gap, which the zero-fill keeps float32:
// in float32 as numpy computes them, the pairwise sum of the cells (or of the squared deviations
// from the mean, each rounded to float32) over the count in float64, rounded to float32 (and for
// std the float32 root of that). Null with no exception set where the general way must run: a
// numpy whose float32 loop sums otherwise, or a floating-point flag it would report.
Ref float32_summary(const State& st, NumpyState& numpy, bool Own::*routine, const float* x,
                    npy_intp n) {
  if (!st.pairwise32 || (!st.one_pass && n > kDefaultBuffer)) return Ref();
  const auto count = static_cast<double>(n);
  auto over_count = [count](float total) {
    return static_cast<float>(static_cast<double>(total) / count);
  };
  float mean = 0.0f;
  int raised = raised_flags<FlagSource::kArithmetic>([&] { mean = over_count(float32_sum(x, n)); });
  float result = mean;
  if (routine != &Own::mean) {
    if (raised != 0) return Ref();
    auto square = [x, mean](npy_intp i) {
      const float d = x[i] - mean;
      return d * d;
    };
    raised = raised_flags<FlagSource::kArithmetic>([&] {
      result = over_count(0.0f + pairwise_sum<float>(square, 0, n));
      if (routine == &Own::std) result = std::sqrt(result);
    });
  }
  if (numpy.reported(raised) != 0 || !std::isfinite(result)) return Ref();
  return new_float32(result);
}

// numpy's mean, var, std or median (`routine`: average, without weights, is the mean) of the
// zero-filled `value`, computed here in numpy's own order of operations while the steps are
// still the module's own: any column (columns.h), its gaps zero-filled as they are read. A
// float32 or float16 column without a gap is kept in its type by the zero-fill (float32: its
// statistics in float32; float16: numpy's); an integer column is summed as numpy casts it, a
// buffer at a time. Null with no exception set where the general way must run, which includes
// every case where numpy would report a floating-point flag. Where var or std of a column gives
// up on squares that raise such a flag, having read nothing since their mean, `known_mean` (when
// given) receives that mean, numpy's own for the zero-filled series, which numpy's var and std
// then take as their `mean` in place of computing it again; it is left alone otherwise. Where
// numpy's own routine must run over the fill as the zero-fill keeps it (a float16 column without
// a gap; for the median, a float32 one too), `kept` receives that fill, the column's copy, so
// that the column is not read and sought for a gap again.
Ref native_summary(State* st, bool Own::*routine, PyObject* value, double* known_mean, Ref& kept) {
  if (st == nullptr || !st->own.fill || !(st->own.*routine) || st->add.loop == nullptr) {
    return Ref();
  }
  if (routine == &Own::average) routine = &Own::mean;  // numpy's average without weights
  if (!st->own.objects && holds_objects(value)) return Ref();
  NumpyState numpy(st->settings);
  if (converted_first(value) && !numpy.known()) return Ref();
  const bool median = routine == &Own::median;
  Column column;
  // A median past kMostSelected cells is numpy's: a list's or object array's cells are not read.
  if (!column.read(value, median ? kMostSelected : NPY_MAX_INTP) || column.size == 0 ||
      column.scalar) {
    return Ref();
  }
  const npy_intp n = column.size;
  if (column.kind == Column::Kind::kFloat32 && !median) {
    // numpy sums a float32 column without a gap in float32, in the same order whether its cells
    // lie side by side or apart: those apart are copied side by side first, and their copy is
    // summed.
    if (column.plain()) {
      if (!column.has_gap(true)) {
        return float32_summary(*st, numpy, routine, reinterpret_cast<const float*>(column.cells),
                               n);
      }
    } else {
      std::unique_ptr<float[]> cells(new float[static_cast<size_t>(n)]);
      if (gather_without_gap(column, true, reinterpret_cast<char*>(cells.get()))) {
        return float32_summary(*st, numpy, routine, cells.get(), n);
      }
    }
  } else if (column.narrow()) {
    // A float16 column, or a float32 one for the median, without a gap: numpy's routine runs
    // over the fill, the column's copy.
    kept = narrow_copy_without_gap(column, true);
    if (kept || PyErr_Occurred()) return Ref();
  }
  if (median) return median_of(*st, numpy, column);
  // numpy sums a float64 series in one pass (from numpy 2.3), and the cells it casts (integers)
  // a buffer at a time, of its buffer size: at least 16 cells, so that a column of up to 16 is
  // one buffer whatever the size.
  // Integers of at most 32 bits sum exactly in float64, in any order (each partial sum of up to
  // 2**21 of them is an integer below 2**53): the buffer size cannot change their total, and
  // numpy's record need not be read for it. (Their squared deviations are float64 cells, which
  // numpy sums in one pass from numpy 2.3 but a buffer at a time before it.)
  const bool cast = column.kind == Column::Kind::kInteger;
  const bool exact = cast && column.width <= 4 && n <= (npy_intp{1} << 21) &&
                     (routine == &Own::mean || st->one_pass);
  constexpr npy_intp kLeastBuffer = 16;
  if (!st->pairwise || (!st->one_pass && n > kDefaultBuffer) ||
      (cast && n > kLeastBuffer && !exact && !numpy.default_buffer())) {
    return Ref();
  }
  if (cast && n <= kBlock) {
    // A short integer column cast once, here, then read as the float64 cells they are.
    alignas(64) double cells[kBlock];
    ColumnBlocks(column, Fill::kZero).block(0, n, cells);
    return moments(numpy, routine, filled_cells<Fill::kZero>(DoubleCells{cells}), n, n, known_mean);
  }
  // Integers apart (past a block) that std or var reads twice, the mean and then the squares:
  // gathered once here, then read side by side.
  if (routine != &Own::mean) column.gather_apart();
  return with_filled(column, [&](const auto& cells) {
    return moments(numpy, routine, cells, n, cast ? kDefaultBuffer : n, known_mean);
  });
}

// ---------------------------------------------------------------------------------------------
// average with weights

// np.average(x, weights=w) of n cells read as float64 by `x` and `w` (the zero-filled series
// and weights): the weights' sum, and where float_equals does not find it zero, the products'
// over it. The weights' sum is numpy's pairwise sum of the float64 weights; for float32 weights
// without a gap (`w32`, which the fill keeps float32), float_equals is handed their float32 sum
// (compared with the tolerance made float32, as numpy compares a float32 with a float), and
// np.average divides by their sum as float64, cast a buffer at a time. With `nonnegative` (every
// float32 weight a non-negative number), the float32 sum is left out where it can only be far
// from 0 and in float32's range: where the float64 sum is from 2e-8 to 1e38. Each addition of
// that float32 summation adds non-negative terms and rounds by at most 2**-24, and fewer than
// 100 lie on any path from a weight to the sum, so it is within a factor 1 ± 1e-5 of the exact
// sum, which the float64 sum is far closer to: it is then above 1e-8 and below float32's
// largest, and (float32 sums that come out tiny being exact) raises no flag. Null with no
// exception set where the general way must run.
template <class X, class W>
Ref weighted(NumpyState& numpy, const X& x, const W& w, npy_intp n, const float* w32,
             bool nonnegative) {
  double result = 0.0;
  bool zero = false, stopped = false;
  const int raised = raised_flags<FlagSource::kArithmetic>([&] {
    double sum = 0.0;
    if (w32 != nullptr) {
      sum = total(w, n, kDefaultBuffer);
      if (!(nonnegative && sum >= 2e-8 && sum <= 1e38)) {
        zero = float32_equals_zero(float32_sum(w32, n));
        if (zero) return;
      }
    } else {
      sum = total(w, n, n);
      zero = std::fabs(sum - 0.0) <= 1e-08;  // float_equals(sum, 0.0)
      if (zero) return;
    }
    result = (0.0 + products_total(x, w, n, stopped)) / sum;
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
  const int raised = raised_flags<FlagSource::kArithmetic>([&] {
    const float sum = float32_sum(w, n);
    zero = float32_equals_zero(sum);
    if (zero) return;
    auto product = [x, w](npy_intp i) { return x[i] * w[i]; };
    result = (0.0f + pairwise_sum<float>(product, 0, n)) / sum;
  });
  if (zero || numpy.reported(raised) != 0 || !std::isfinite(result)) return Ref();
  return new_float32(result);
}

// np.average(value, weights=weights) of the zero-filled series `value` and `weights`, both
// columns (columns.h) of the same length, while the steps are the module's own: the weights'
// sum as numpy's sum gives it, and where float_equals does not find it zero, numpy's sum of the
// products over it, gaps zero-filled as they are read. Float64 and float32 weights and any
// series are read here; integer and float16 weights, whose sum numpy takes in their own type, are
// the general way's. Null with no exception set where the general way must run: another series,
// weights that sum to zero, or a floating-point flag numpy would report.
Ref native_weighted_average(State* st, PyObject* value, PyObject* weights) {
  if (st == nullptr || !st->own.weighted || !st->pairwise ||
      (!st->own.objects && (holds_objects(value) || holds_objects(weights)))) {
    return Ref();
  }
  NumpyState numpy(st->settings);
  if ((converted_first(value) || converted_first(weights)) && !numpy.known()) return Ref();
  Column x, w;
  if (!x.read(value) || x.scalar || !w.read(weights) || w.scalar ||
      w.kind == Column::Kind::kFloat16 || w.kind == Column::Kind::kInteger) {
    return Ref();
  }
  const npy_intp n = x.size;
  if (n != w.size || (!st->one_pass && n > kDefaultBuffer)) return Ref();
  // float32 weights with a gap are filled as float64, which numpy sums as such; without one
  // they stay float32 (weighted).
  const float* w32 = nullptr;
  bool nonnegative = false;
  if (w.kind == Column::Kind::kFloat32) {
    if (!w.plain()) return Ref();
    if (!float32_has_gap(w.cells, n, nonnegative)) {
      if (!st->pairwise32 || !numpy.default_buffer()) return Ref();
      w32 = reinterpret_cast<const float*>(w.cells);
    }
  }
  // Both kept float32 by the fill: numpy's average in float32 (a float16 series kept float16
  // beside them is numpy's, as float32 too).
  if (w32 != nullptr && x.narrow_without_gap(true)) {
    if (x.kind != Column::Kind::kFloat32 || !x.plain()) return Ref();
    return weighted32(numpy, reinterpret_cast<const float*>(x.cells), w32, n);
  }
  // numpy multiplies in float64: a float32 or float16 series' cells widened, an integer or
  // boolean one's cast.
#ifdef QX_WIDE
  if (x.kind != Column::Kind::kInteger && x.reads_eight() && w.reads_eight()) {
    // Large float64 and float32 columns, each pair of them, eight cells at a time.
    auto eights = [](const Column& c, auto&& then) {
      return c.kind == Column::Kind::kFloat64 ? then(filled_cells<Fill::kZero>(c.double_eights()))
                                              : then(filled_cells<Fill::kZero>(c.floats32()));
    };
    return eights(x, [&](const auto& xs) {
      return eights(w,
                    [&](const auto& ws) { return weighted(numpy, xs, ws, n, w32, nonnegative); });
    });
  }
#endif
  if (x.kind == Column::Kind::kFloat64 && x.plain() && w.kind == Column::Kind::kFloat64 &&
      w.plain()) {
    return weighted(numpy, filled_cells<Fill::kZero>(x.doubles()),
                    filled_cells<Fill::kZero>(w.doubles()), n, w32, nonnegative);
  }
  const ColumnBlocks xb(x, Fill::kZero);
  if (w.kind == Column::Kind::kFloat64 && w.plain()) {
    // Float64 weights read where they lie, for their sum and beside each block of the series.
    return weighted(numpy, BlockReader{&xb}, filled_cells<Fill::kZero>(w.doubles()), n, w32,
                    nonnegative);
  }
  const ColumnBlocks wb(w, Fill::kZero);
  return weighted(numpy, BlockReader{&xb}, BlockReader{&wb}, n, w32, nonnegative);
}

// ---------------------------------------------------------------------------------------------
// percentile and quantile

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
std::pair<T, T> ranked(std::span<T> cells, npy_intp low, npy_intp high) {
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
Ref order_statistic(std::span<T> cells, int type, const QuantileMethod& m, double q) {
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
    if (!runs_quietly<FlagSource::kArithmetic>(
            [&] { computed = lerp(low, high, at.gamma, result); }) ||
        !computed) {
      return Ref();
    }
    if (both_zeros && result == 0 && (low == 0 || high == 0)) return Ref();
    return new_float64(result);
  }
}

// numpy's percentile or quantile (`routine` says which) under the method named `method` at the
// float `q` of the zero-filled `series`, while the steps are the module's own: a column of at
// most kMostSelected cells (columns.h), its gaps zero-filled as they are read; computed here as
// numpy's _quantile computes it: the cell it takes as a numpy scalar of the filled series' type,
// or the float64 it interpolates. Null with no exception set where the general way must run: a
// method numpy does not know, a quantile out of range (numpy's errors), another series, or a case
// where numpy would warn or raise.
Ref native_order_statistic(const State* st, bool Own::*routine, PyObject* series, PyObject* q,
                           PyObject* method) {
  if (st == nullptr || !st->own.fill || !(st->own.*routine) || !PyFloat_CheckExact(q) ||
      !PyUnicode_CheckExact(method) || (!st->own.objects && holds_objects(series))) {
    return Ref();
  }
  // The name's text compared as it is held (an ASCII text's own cells), not decoded for each
  // row; a text that cannot be encoded is no method's name.
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(method, &length);
  if (text == nullptr) {
    PyErr_Clear();
    return Ref();
  }
  const std::string_view name(text, static_cast<size_t>(length));
  const QuantileMethod* m = nullptr;
  for (const QuantileMethod& row : kQuantileMethods) {
    if (name == row.name) {
      m = &row;
      break;
    }
  }
  if (m == nullptr) return Ref();
  NumpyState numpy(st->settings);
  if (converted_first(series) && !numpy.known()) return Ref();
  Column column;
  if (!column.read(series, kMostSelected) || column.scalar) return Ref();
  const npy_intp n = column.size;
  double at = PyFloat_AS_DOUBLE(q);
  if (routine == &Own::percentile) at /= 100;
  // A quantile out of range is numpy's ValueError.
  if (n == 0 || !(0.0 <= at && at <= 1.0)) return Ref();
  if (column.kind == Column::Kind::kInteger) {
    // The cells of an integer or boolean column as they are.
    auto copied = [&]<class T, bool Boolean>(T, std::bool_constant<Boolean>) {
      Scratch<T> scratch(n);
      const std::span<T> cells = scratch.cells();
      for (npy_intp i = 0; i < n; ++i) {
        std::memcpy(&cells[static_cast<size_t>(i)], column.cells + i * column.stride, sizeof(T));
      }
      return order_statistic<T, Boolean>(cells, column.type, *m, at);
    };
    return visit_number_type(
        column.type,
        [&](auto cell) -> Ref {
          using T = decltype(cell);
          if constexpr (std::is_same_v<T, BoolCell>) {
            return copied(npy_bool{}, std::true_type{});
          } else if constexpr (std::is_floating_point_v<T>) {
            return Ref();
          } else {
            return copied(T{}, std::false_type{});
          }
        },
        [] { return Ref(); });
  }
  // A float32 or float16 series without a gap is kept by the zero-fill, and numpy interpolates
  // its cells in their own type.
  if (column.narrow_without_gap(true)) return Ref();
  Scratch<double> scratch(n);
  if (!read_zero_filled(numpy, column, scratch.cells())) return Ref();
  return order_statistic(scratch.cells(), NPY_DOUBLE, *m, at);
}

// The zero-fill of `series` made here, where it runs no Python-level code: a copy of the column
// with its gaps made 0.0 as it is copied, or a copy of an integer or boolean column, or of a
// float32 or float16 one without a gap, which the fill only copies (the reading of a list or
// object array of ints or bools: the array pandas gives). What the module's zero-fill gives,
// while its steps are the module's own. Null with no exception set for any other series, whose
// fill the module's steps make.
Ref filled_here(const State* st, PyObject* series) {
  if (st == nullptr || !st->own.fill || (!st->own.objects && holds_objects(series))) return Ref();
  NumpyState numpy(st->settings);
  Column column;
  if (!column.read(series) || column.scalar) return Ref();
  return cast_filled(column, true, 0.0, numpy);
}

// A series that an in-place kernel reads: a numpy array, or a list as a direct caller passes it.
bool array_or_list(PyObject* value) {
  return PyArray_CheckExact(value) || PyList_CheckExact(value);
}

// ---------------------------------------------------------------------------------------------
// return, vol_to_var and vol_to_cvar

// out[i] = cells[i] - cells[i - w] as float64 for the n cells of T (double or int64), 0.0 where
// there is no such cell or the difference is not finite (found by its bits), in loops that
// vectorise.
template <class T>
QX_VECTORISED void differences_over(const T* cells, npy_intp n, npy_intp w, double* out) {
  auto finite = [](double d) { return is_gap<8>(std::bit_cast<std::uint64_t>(d), true) ? 0.0 : d; };
  // Cells [from, to) have a partner w cells before them (after them, for a negative w).
  const npy_intp from = w >= 0 ? w : 0, to = w >= 0 ? n : n + w;
  for (npy_intp i = 0; i < from; ++i) out[i] = 0.0;
  for (npy_intp i = from; i < to; ++i) {
    out[i] = finite(static_cast<double>(cells[i]) - static_cast<double>(cells[i - w]));
  }
  for (npy_intp i = to; i < n; ++i) out[i] = 0.0;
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
  const bool quiet = runs_quietly<FlagSource::kArithmetic>([&] {
    if (type == NPY_DOUBLE) {
      differences_over(static_cast<const double*>(cells), n, static_cast<npy_intp>(w), out);
    } else {
      differences_over(static_cast<const std::int64_t*>(cells), n, static_cast<npy_intp>(w), out);
    }
  });
  return quiet ? std::move(result) : Ref();
}

// cells[i] = -cells[i] * c for n cells; whether a result is NaN (found by its bits, in a loop
// that vectorises where the machine compares 64-bit cells a vector at a time: common/cpu.h).
QX_CPU_VARIANTS QX_VECTORISED bool negate_times(double* cells, double c, npy_intp n) {
  std::uint64_t nan = 0;  // (an integer or, which vectorises)
  for (npy_intp i = 0; i < n; ++i) {
    cells[i] = -cells[i] * c;
    nan |= static_cast<std::uint64_t>(is_gap<8>(std::bit_cast<std::uint64_t>(cells[i]), false));
  }
  return nan != 0;
}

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
  if (!runs_quietly<FlagSource::kArithmetic>([&] { nan = negate_times(out, c, n); })) return Ref();
  return nan ? Ref() : std::move(result);
}

// ---------------------------------------------------------------------------------------------
// The module's steps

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
  Ref filled;
  Ref native = native_summary(st, Native, args[0], &mean, filled);
  if (native || PyErr_Occurred()) return native.release();
  if (st == nullptr || !(st->own.*Native)) return nullptr;
  if (!filled) filled = filled_here(st, args[0]);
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
  Ref q = float_of(args[1]);
  if (!q) return nullptr;
  PyObject* method = args[2];
  Ref native = native_order_statistic(st, Native, args[0], q.get(), method);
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
  Ref q = float_of(args[1]);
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
  Ref native = native_weighted_average(st, args[0], args[1]);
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
  Ref value = zero_filled(module, args[0], true);
  if (!value || !same_length(value.get(), args[1])) return nullptr;
  Ref weights = zero_filled(module, args[1], true);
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
    Ref result = native_return(filled.get(), window.get());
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
  Ref low = float_of(args[1]);
  if (!low) return nullptr;
  Ref high = float_of(args[2]);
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
  Ref horizon = float_of(args[1]);
  if (!horizon) return nullptr;
  Ref year_base = float_of(args[2]);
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
    Ref fast = negated_times(module, Native, helper.get(), args[0], confidence.get());
    if (fast || PyErr_Occurred()) return fast.release();
  }
  return float_vectorize(module, helper.get(), false, Py_None, {args[0], confidence.get()})
      .release();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The kernels

PyObject* func_percentile(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return order_statistic<"percentile", &Own::percentile, &State::percentile>(module, args, nargs);
}
PyObject* func_percentile_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return order_statistic_in_place<&Own::percentile, &State::percentile>(module, args, nargs);
}
PyObject* func_quantile(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return order_statistic<"quantile", &Own::quantile, &State::quantile>(module, args, nargs);
}
PyObject* func_quantile_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return order_statistic_in_place<&Own::quantile, &State::quantile>(module, args, nargs);
}
PyObject* func_median(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return summary<"median", false, &Own::median, &State::median>(module, args, nargs);
}
PyObject* func_median_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return summary_in_place<&Own::median, &State::median>(module, args, nargs);
}
PyObject* func_average(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return average(module, args, nargs);
}
PyObject* func_average_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return average_in_place(module, args, nargs);
}
PyObject* func_mean(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return summary<"mean", true, &Own::mean, &State::mean>(module, args, nargs);
}
PyObject* func_mean_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return summary_in_place<&Own::mean, &State::mean>(module, args, nargs);
}
PyObject* func_std(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return summary<"std", true, &Own::std, &State::std>(module, args, nargs);
}
PyObject* func_std_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return summary_in_place<&Own::std, &State::std>(module, args, nargs);
}
PyObject* func_var(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return summary<"var", true, &Own::var, &State::var>(module, args, nargs);
}
PyObject* func_var_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return summary_in_place<&Own::var, &State::var>(module, args, nargs);
}
PyObject* func_correlate(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return correlate(module, args, nargs);
}
PyObject* func_ma(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return ma(module, args, nargs);
}
PyObject* func_return(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return period_return(module, args, nargs);
}
PyObject* func_annualize(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return annualize(module, args, nargs);
}
PyObject* func_vol_to_var(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return risk_conversion<"vol_to_var", &Own::vol_to_var>(module, args, nargs);
}
PyObject* func_vol_to_cvar(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return risk_conversion<"vol_to_cvar", &Own::vol_to_cvar>(module, args, nargs);
}
PyObject* func_var_to_vol(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return risk_conversion<"var_to_vol">(module, args, nargs);
}
PyObject* func_scale(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return scale(module, args, nargs);
}

}  // namespace qx::expression::functions::math
