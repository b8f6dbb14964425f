// The float64 loop path of float_vectorize: numpy's own routines over one float or a float64
// column (and its NaN-ignoring reductions over a plain float32 or float16 array), run here.
//
// float_vectorize with one of numpy's own routines (the very objects that numpy's module held
// when the registry loaded, while its namespace still holds them) over one float or a float64
// column (a contiguous float64 array, or the float64 reading of a list or object array with a
// gap: columns.h) runs numpy's work here, where the result is provably the one numpy gives:
// the ufunc's own float64 loop, numpy's rounding steps, numpy's own order of summation with the
// gaps read as numpy's NaN-ignoring routines fill them. A case that could raise a floating-point
// warning or error that numpy's error state does not ignore goes numpy's way, so numpy's warnings
// and np.errstate behave as they do there.
#include <algorithm>
#include <array>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/cpu.h"
#include "common/numpy.h"  // before numpy/arrayscalars.h

#include <numpy/arrayscalars.h>

#include "expression/functions/columns.h"
#include "expression/functions/registry.h"

namespace qx::expression::functions::registry {
namespace {

// Whether numpy's namespace still holds every routine the loops stand in for or rely on: numpy's
// own routines read each other from it at each call, as attributes of numpy, which must be an
// exact module (whose attributes are the entries of its namespace). False with the exception a
// key raised.
bool decide_numpy_routines(State& st) {
  bool failed = false;
  bool own = st.numpy_names && st.numpy_module && PyModule_CheckExact(st.numpy_module.get());
  for (const State::NumpyOriginal& o : st.numpy_originals) {
    own = own && dict_holds(st.numpy_names.get(), o.name, o.object.get(), failed);
  }
  const bool to_int =
      st.module_names && dict_holds(st.module_names.get(), "to_int", st.to_int.get(), failed);
  if (failed) return false;
  st.numpy_own = own;
  st.to_int_own = to_int;
  return true;
}

// The names of numpy's namespace that the loops stand in for, beside kUnaryNames, and those that
// numpy's own routines among them read at each call.
constexpr const char* kReadNames[] = {"add",     "multiply",   "round",  "nansum",     "nancumsum",
                                      "nanprod", "nancumprod", "nanmax", "nanmin",     "array",
                                      "sum",     "prod",       "cumsum", "cumprod",    "fmax",
                                      "fmin",    "asanyarray", "isnan",  "copyto",     "inexact",
                                      "amax",    "amin",       "power",  "true_divide"};

// The numpy ufuncs of one input that run natively on a float.
constexpr const char* kUnaryNames[] = {"exp",   "log",  "log2",   "log10",   "sqrt",
                                       "cbrt",  "fabs", "square", "sign",    "rint",
                                       "floor", "ceil", "trunc",  "absolute"};

bool is_float(PyObject* v) { return PyFloat_CheckExact(v) || Py_IS_TYPE(v, &PyDoubleArrType_Type); }

double float_value(PyObject* v) {
  return PyFloat_CheckExact(v) ? PyFloat_AS_DOUBLE(v) : PyArrayScalar_VAL(v, Double);
}

// ufunc(x) through the ufunc's own float64 loop, with strides of 0 as numpy runs it over a
// scalar; null with no exception set when the loop raised a floating-point flag (numpy would
// warn) and the general route must run.
Ref unary_native(const UfuncLoop& u, double x) {
  double out = 0.0;
  char* args[] = {reinterpret_cast<char*>(&x), reinterpret_cast<char*>(&out)};
  npy_intp dims[] = {1};
  npy_intp steps[] = {0, 0};
  // Reading the flags is cheap, clearing them is not: they are cleared only when set, which
  // numpy leaves them not after its own checks.
  if (std::fetestexcept(kNumpyFlags) != 0) std::feclearexcept(kNumpyFlags);
  reinterpret_cast<PyUFuncGenericFunction>(u.f64.loop)(args, dims, steps, u.f64.data);
  if (std::fetestexcept(kNumpyFlags) != 0) {
    std::feclearexcept(kNumpyFlags);
    return Ref();
  }
  return new_float64(out);
}

// `o` as the double that numpy takes it as: a float, or an int that a double holds as it is;
// false (with no exception set) for any other value.
bool exact_float(PyObject* o, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  long long v = 0;
  return int64_value(o, v) && exact_double(v, out);
}

// ufunc(x, operand) through the ufunc's own float64 loop (strides of 0, as numpy runs it over
// scalars), for a float x and an operand that numpy takes as that very double: a float, or an int
// that a double holds as it is. Null with no exception set for another operand, or when the loop
// raised a floating-point flag (numpy would warn) and the general route must run.
Ref binary_native(const UfuncLoop& u, double x, PyObject* operand) {
  double y = 0.0;
  if (!exact_float(operand, y)) return Ref();
  double out = 0.0;
  char* args[] = {reinterpret_cast<char*>(&x), reinterpret_cast<char*>(&y),
                  reinterpret_cast<char*>(&out)};
  npy_intp dims[] = {1};
  npy_intp steps[] = {0, 0, 0};
  const bool quiet = runs_quietly(
      [&] { reinterpret_cast<PyUFuncGenericFunction>(u.f64.loop)(args, dims, steps, u.f64.data); });
  return quiet ? new_float64(out) : Ref();
}

// The largest power of ten that numpy's rounding builds exactly, and the magnitudes for which
// its multiply, rint and divide can neither overflow nor underflow at that power.
constexpr int kMaxDecimals = 22;
constexpr double kRoundLow = 1e-280;
constexpr double kRoundHigh = 1e280;

// numpy's rounding at `decimals` places: rint(x * 10**d) / 10**d, or rint(x / 10**-d) * 10**-d
// for negative d, each step in float64 as numpy's multiply, rint and divide compute it.
struct RoundSteps {
  double scale = 1.0;
  bool negative = false;

  // The steps for an exact int `decimals` whose power of ten numpy builds exactly; false for
  // any other.
  bool read(PyObject* decimals) {
    if (!PyLong_CheckExact(decimals)) return false;
    int overflow = 0;
    long d = PyLong_AsLongAndOverflow(decimals, &overflow);
    if (overflow || d < -kMaxDecimals || d > kMaxDecimals) return false;
    negative = d < 0;
    scale = kPowersOfTen[negative ? -d : d];
    return true;
  }

  // 10 ** k for k up to kMaxDecimals, each exact.
  static constexpr auto kPowersOfTen = [] {
    std::array<double, kMaxDecimals + 1> powers{};
    double power = 1.0;
    for (double& p : powers) p = power, power *= 10.0;
    return powers;
  }();

  // Whether numpy's steps raise no floating-point flag at x: a magnitude that can neither
  // overflow nor underflow, zero, an infinity, or a quiet NaN (a signalling NaN would raise
  // one). Read on the bits, with bitwise operators: no flag and no branch, so loops vectorise.
  static bool flag_free(double x) {
    constexpr std::uint64_t kInfinity = 0x7ff0000000000000ULL;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const std::uint64_t m = bits & 0x7fffffffffffffffULL;
    return ((m > kInfinity) & ((bits & kQuietBit) != 0)) | (m == 0) | (m == kInfinity) |
           ((m > std::bit_cast<std::uint64_t>(kRoundLow)) &
            (m < std::bit_cast<std::uint64_t>(kRoundHigh)));
  }

  // rint in the default rounding mode, halves to even, as numpy's rint gives it: below 2**52
  // adding and taking away 2**52 leaves the nearest integer; above it every float is one. The
  // sum is taken for every cell (over an infinity or a quiet NaN it raises no flag, over a large
  // float at most the inexact one, which nobody reads) and the choice made on the bits, without a
  // branch: a loop that chose with a branch vectorised only where AVX-512 masks the sum.
  static double rint(double y) {
    constexpr double kTwo52 = 4503599627370496.0;
    const double magnitude = std::fabs(y);
    const double near = std::copysign((magnitude + kTwo52) - kTwo52, y);
    // (the magnitude's sign bit is clear: compared as signed, which AVX2 does a vector at a time)
    const std::uint64_t small =
        std::uint64_t{0} - static_cast<std::uint64_t>(std::bit_cast<std::int64_t>(magnitude) <
                                                      std::bit_cast<std::int64_t>(kTwo52));
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(near) & small) |
                                 (std::bit_cast<std::uint64_t>(y) & ~small));
  }

  double cell(double x) const {
    return negative ? rint(x / scale) * scale : rint(x * scale) / scale;
  }

  static constexpr std::uint64_t kQuietBit = 0x0008000000000000ULL;
};

// Rounds n cells into `out`; false (with nothing written) when a cell is not flag-free. Built
// into round_cells for AVX2 and the baseline, and into wide_round_cells for AVX-512, which
// divides eight cells at once: over 1e4 to 1e6 cells on a machine with it, the AVX2 loop takes
// about 1.45 times as long.
[[gnu::always_inline]] inline bool round_loop(const RoundSteps& steps, const double* in,
                                              double* out, npy_intp n) {
  std::uint64_t bad = 0;
  for (npy_intp i = 0; i < n; ++i) bad |= static_cast<std::uint64_t>(!RoundSteps::flag_free(in[i]));
  if (bad) return false;
  // The direction chosen outside the loops, so that each vectorises.
  const double scale = steps.scale;
  if (steps.negative) {
    for (npy_intp i = 0; i < n; ++i) out[i] = RoundSteps::rint(in[i] / scale) * scale;
  } else {
    for (npy_intp i = 0; i < n; ++i) out[i] = RoundSteps::rint(in[i] * scale) / scale;
  }
  return true;
}

QX_CPU_VARIANTS QX_VECTORISED bool round_cells(const RoundSteps& steps, const double* in,
                                               double* out, npy_intp n) {
  return round_loop(steps, in, out, n);
}

#ifdef QX_WIDE
QX_WIDE_TARGET QX_VECTORISED bool wide_round_cells(const RoundSteps& steps, const double* in,
                                                   double* out, npy_intp n) {
  return round_loop(steps, in, out, n);
}
#endif

// numpy.round(value, decimals) for a float or a contiguous one-dimensional float64 array. Null
// with no exception set when the case is not one of those.
Ref round_native(PyObject* value, PyObject* decimals) {
  RoundSteps steps;
  if (!steps.read(decimals)) return Ref();
  if (is_float(value)) {
    const double x = float_value(value);
    return RoundSteps::flag_free(x) ? new_float64(steps.cell(x)) : Ref();
  }
  if (!PyArray_CheckExact(value)) return Ref();
  auto* a = reinterpret_cast<PyArrayObject*>(value);
  if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_DOUBLE || !PyArray_ISNOTSWAPPED(a) ||
      !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a)) {
    return Ref();
  }
  const npy_intp n = PyArray_SIZE(a);
  Ref result = Ref::steal(PyArray_SimpleNew(1, &n, NPY_DOUBLE));
  if (!result) return Ref();
  const auto* in = static_cast<const double*>(PyArray_DATA(a));
  auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
#ifdef QX_WIDE
  if (n >= kWideCells && wide_machine()) {
    return wide_round_cells(steps, in, out, n) ? std::move(result) : Ref();
  }
#endif
  if (!round_cells(steps, in, out, n)) return Ref();
  return result;
}

// The most cells multiplied between two looks at the floating-point flags: a product that
// numpy would report (an overflow, say) stops soon after it happens.
constexpr npy_intp kProductBlock = 4096;

// acc times cells `from` to `from + n - 1` in order, NaN cells read as 1, found by a quiet
// comparison (which raises no flag, and keeps the loop at the multiplication's own pace). Out
// of line, so that the product stays in a register: the flags' look after each block would have
// it kept in memory.
template <class T, class Cell>
[[gnu::noinline]] T times_cells(T acc, const Cell& cell, npy_intp from, npy_intp n) {
  for (npy_intp i = from; i < from + n; ++i) {
    const T x = cell(i);
    acc *= x == x ? x : T{1};
  }
  return acc;
}

// The same over a source that reads NaN cells as 1 (Fill::kNanOne), a block at a time.
[[gnu::noinline]] double times_cells(double acc, const BlockReader& cells, npy_intp from,
                                     npy_intp n) {
  alignas(64) double run[kBlock];
  for (npy_intp i = from; i < from + n; i += kBlock) {
    const npy_intp count = std::min(kBlock, from + n - i);
    cells.blocks->block(i, count, run);
    for (npy_intp k = 0; k < count; ++k) acc *= run[k];
  }
  return acc;
}

// numpy's nanprod of the cells from `from` on, as a product in order (in T) from `product`, NaN
// cells read as 1, a block at a time up to the first block that raises a flag of `watched`: the
// start of that block, the product of the cells before it in `product` and the flags raised in
// `raised`; or n, with the whole product, where no block does.
template <class T, class Cell>
npy_intp nan_product(const Cell& cell, npy_intp n, npy_intp from, int watched, T& product,
                     int& raised) {
  npy_intp start = from;  // of the block multiplied last
  T before = product, acc = product;
  raised = raised_flags<FlagSource::kArithmetic>([&] {
    for (npy_intp i = from; i < n; i += kProductBlock) {
      start = i;
      before = acc;
      acc = times_cells(acc, cell, i, std::min(kProductBlock, n - i));
      // The last block's flags are those that raised_flags reads.
      if (i + kProductBlock < n && flags_set<FlagSource::kArithmetic>(watched) != 0) break;
    }
  });
  if ((raised & watched) == 0) {
    product = acc;
    return n;
  }
  product = before;
  return start;
}

// nan_product over every cell, carried on past the flags numpy's error state ignores: n with
// the product, or where a flag it reports is raised, the start of a product for numpy to run
// over the filled cells: from the block that raised the first flag, if that one is reported (the
// product before it raised none, and is in `product`), else from the first cell (numpy reports
// the flags of the whole product: a handler of its error state is handed them all, the ignored
// ones before included), with `product` 1.
template <class T, class Cell>
npy_intp nan_product_reported(NumpyState& numpy, const Cell& cell, npy_intp n, T& product) {
  int raised = 0;
  npy_intp done = nan_product(cell, n, 0, kNumpyFlags, product, raised);
  if (done != n && numpy.reported(raised) == 0) {
    done = nan_product(cell, n, done, numpy.reported(kNumpyFlags), product, raised);
    if (done != n) done = 0, product = T{1};
  }
  return done;
}

// numpy.nansum and numpy.nanprod of a column read here (columns.h): NaN cells
// count as the identity (0 or 1) and the cells are reduced in numpy's own order. Where numpy's
// loop reduces in another order (a sum before numpy 2.3, which sums a buffer at a time), or
// where the reduction raises a floating-point flag that numpy would report, numpy's sum or prod
// runs over cells filled as nansum and nanprod fill them, so that numpy reports it: over the
// whole column, or for a product, from where nan_product_reported leaves it (numpy's product is
// taken in order, so it is the same product, with the same flags). Null with no exception set
// for another value.
Ref nan_reduce_native(State& st, NumpyState& numpy, const UfuncLoop& u, double identity,
                      const Column& column) {
  const bool sum = &u == &st.add;
  const npy_intp n = column.size;
  // A plain float64 column is read where it lies, any other a block at a time.
  const bool plain = column.kind == Column::Kind::kFloat64 && column.plain();
  if (sum && st.pairwise) {
    double total = 0.0;
    const int raised = raised_flags<FlagSource::kArithmetic>([&] {
      if (plain) {
        // A run summed again through the fill may have raised FE_INVALID as it lay; the sum of
        // the filled cells raises it only where the total is NaN (a NaN stays to the end).
        int gaps = 0;
        total = 0.0 + gap_checked_sum<Fill::kNanZero>(column.doubles().cells, 0, n, gaps);
        if (gaps != 0 && !std::isnan(total)) std::feclearexcept(FE_INVALID);
      } else {
        total = 0.0 + sum_blocks(ColumnBlocks(column, Fill::kNanZero), 0, n);
      }
    });
    if (numpy.reported(raised) == 0) return new_float64(total);
  }
  double product = 1.0;
  npy_intp done = 0;
  if (!sum && st.in_order) {
    if (plain) {
      done = nan_product_reported(numpy, column.doubles(), n, product);
    } else {
      const ColumnBlocks ones(column, Fill::kNanOne);
      done = nan_product_reported(numpy, BlockReader{&ones}, n, product);
    }
    if (done == n) return new_float64(product);
  }
  Ref filled = filled_copy(column, false, identity, numpy, done);
  if (!filled) return Ref();
  Ref routine = Ref::borrow((sum ? st.np_sum : st.np_prod).get());  // held while it runs
  if (done == 0) return Ref::steal(PyObject_CallOneArg(routine.get(), filled.get()));
  Ref initial = Ref::steal(PyFloat_FromDouble(product));
  PyObject* names = kwnames<"initial">();
  if (!initial || names == nullptr) return Ref();
  PyObject* args[] = {filled.get(), initial.get()};
  return Ref::steal(PyObject_Vectorcall(routine.get(), args, 1, names));
}

// numpy.nancumsum and numpy.nancumprod of a column read here (columns.h): NaN cells count as
// the identity (`fill` reads them so), the first cell is taken as it is and each later one
// combined with the total so far, as numpy's accumulation runs. Null with no exception set when
// numpy would warn.
template <Fill F, class Combine>
Ref nan_accumulate_native(const Column& column, Combine combine) {
  npy_intp n = column.size;
  Ref out = Ref::steal(PyArray_SimpleNew(1, &n, NPY_DOUBLE));
  if (!out) return Ref();
  auto* totals = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
  const bool quiet = runs_quietly<FlagSource::kArithmetic>([&] {
    if (column.kind == Column::Kind::kFloat64 && column.plain() && n > 0) {
      // Each cell read where it lies, filled and combined in one pass; a NaN is rare, so it is
      // a branch rather than a mask, which would cost each cell four instructions more.
      const auto* cells = reinterpret_cast<const double*>(column.cells);
      double total = filled<F>(cells[0]);
      totals[0] = total;
      for (npy_intp i = 1; i < n; ++i) {
        double cell = cells[i];
        if (is_gap<8>(std::bit_cast<std::uint64_t>(cell), false)) [[unlikely]] {
          cell = filled<F>(cell);
        }
        totals[i] = total = combine(total, cell);
      }
      return;
    }
    // The cells cast into the totals, then combined where they lie.
    ColumnBlocks(column, F).block(0, n, totals);
    for (npy_intp i = 1; i < n; ++i) totals[i] = combine(totals[i - 1], totals[i]);
  });
  return quiet ? std::move(out) : Ref();
}

// The largest (`Max`) or the smallest of the n cells that are not NaN, four vectors `V` at a
// time from the first cell on a cache line of its own, NaN cells read as the far end, which is
// the result when every cell is NaN. Only quiet comparisons meet a NaN (an ordered one would
// raise a flag).
template <bool Max, class V>
[[gnu::always_inline]] inline double non_nan_extreme_by(const double* cells, npy_intp n) {
  constexpr int kLanes = sizeof(V) / sizeof(double);
  constexpr double kFar =
      Max ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  double out = kFar;
  auto take = [&out](double v) { out = (Max ? v > out : v < out) ? v : out; };
  auto take_cell = [&](npy_intp i) { take(cells[i] == cells[i] ? cells[i] : kFar); };
  npy_intp i = 0;
  for (; i < n && reinterpret_cast<std::uintptr_t>(cells + i) % 64 != 0; ++i) take_cell(i);
  // Four running extremes, so that each comparison waits on the one four steps back.
  V far;
  for (int k = 0; k < kLanes; ++k) far[k] = kFar;
  V lanes[4] = {far, far, far, far};
  for (; i + 4 * kLanes <= n; i += 4 * kLanes) {
    for (int k = 0; k < 4; ++k) {
      V x;
      std::memcpy(&x, cells + i + kLanes * k, sizeof x);
      const V v = x == x ? x : far;
      lanes[k] = (Max ? v > lanes[k] : v < lanes[k]) ? v : lanes[k];
    }
  }
  for (; i < n; ++i) take_cell(i);
  for (const V& l : lanes) {
    for (int k = 0; k < kLanes; ++k) take(l[k]);
  }
  return out;
}

template <bool Max>
QX_AVX2 double non_nan_extreme_avx2(const double* cells, npy_intp n) {
  using V = double __attribute__((vector_size(32)));
  return non_nan_extreme_by<Max, V>(cells, n);
}

template <bool Max>
double non_nan_extreme(const double* cells, npy_intp n) {
  using V = double __attribute__((vector_size(16)));
  return runs_avx2() ? non_nan_extreme_avx2<Max>(cells, n) : non_nan_extreme_by<Max, V>(cells, n);
}

// numpy.nanmax and numpy.nanmin of a float64 column read here (columns.h): the largest or the
// smallest cell that is not NaN, which numpy's fmax or fmin reduction gives. A float64 array's
// cells go through numpy's own loop, where they lie; any other column's a block at a time through
// the loop here, and where the result is a zero and the column holds zeros of both signs, which
// sign numpy's loop gives is its own to choose, so the column goes the general way. Null with no
// exception set for another value, an empty one, or when every cell is NaN (numpy warns).
template <bool Max>
Ref nan_extreme_native(const UfuncLoop& u, const Column& column) {
  const npy_intp n = column.size;
  if (u.f64.loop == nullptr || n == 0) return Ref();
  if (column.kind == Column::Kind::kFloat64 && column.plain()) {
    const auto* cells = reinterpret_cast<const double*>(column.cells);
    double result = 0.0;
    if (!runs_quietly<FlagSource::kArithmetic>(
            [&] { result = reduce_float64(u.f64, cells[0], cells + 1, n - 1); })) {
      return Ref();
    }
    return std::isnan(result) ? Ref() : new_float64(result);
  }
  constexpr double kFar =
      Max ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  const ColumnBlocks blocks(column, Fill::kNone);
  auto each = [&](auto&& f) {
    each_block(blocks, n, [&](const double* run, npy_intp, npy_intp count) { f(run, count); });
  };
  double result = kFar;
  each([&](const double* cells, npy_intp count) {
    const double v = non_nan_extreme<Max>(cells, count);
    result = (Max ? v > result : v < result) ? v : result;
  });
  if (std::isinf(result) && (result < 0) == Max) {
    // The far end: a cell of its own, or only NaN cells (numpy warns).
    bool number = false;
    each([&](const double* cells, npy_intp count) {
      for (npy_intp i = 0; i < count; ++i) number = number || cells[i] == cells[i];
    });
    if (!number) return Ref();
  }
  if (result == 0) {
    bool signs[2] = {false, false};
    each([&](const double* cells, npy_intp count) {
      for (npy_intp i = 0; i < count; ++i) {
        if (cells[i] == 0) signs[std::signbit(cells[i]) ? 1 : 0] = true;
      }
    });
    if (signs[0] && signs[1]) return Ref();
  }
  return new_float64(result);
}

// The most float32 or float16 cells reduced here where numpy reduces a buffer at a time
// (before numpy 2.3): numpy's default buffer, within which it reduces a contiguous array in one
// call of the type's loop.
constexpr npy_intp kMostNarrow = 8192;

// numpy's scalar of a float32 or float16 cell.
Ref narrow_scalar(const void* cell, int type) {
  Ref descr = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type)));
  if (!descr) return Ref();
  return Ref::steal(PyArray_Scalar(const_cast<void*>(cell),
                                   reinterpret_cast<PyArray_Descr*>(descr.get()), nullptr));
}

// numpy.nansum and numpy.nanprod of a contiguous float32 array, read in place: NaN cells count
// as the identity and the cells are reduced in float32 as numpy's float32 loops reduce the
// filled array (its pairwise sum, its product in order). Null with no exception set where
// numpy's loop reduces otherwise, or where numpy would report a flag (the general way then
// runs, which reports it).
Ref float32_total_native(const State& st, NumpyState& numpy, bool sum, const float* cells,
                         npy_intp n) {
  float total = sum ? 0.0f : 1.0f;
  if (sum) {
    if (!st.pairwise32) return Ref();
    auto cell = [cells](npy_intp i) { return filled<Fill::kNanZero>(cells[i]); };
    const int raised = raised_flags<FlagSource::kArithmetic>(
        [&] { total = 0.0f + pairwise_sum<float>(cell, 0, n); });
    if (numpy.reported(raised) != 0) return Ref();
  } else {
    if (!st.in_order32) return Ref();
    auto cell = [cells](npy_intp i) { return cells[i]; };
    if (nan_product_reported(numpy, cell, n, total) != n) return Ref();
  }
  return narrow_scalar(&total, NPY_FLOAT);
}

// numpy.nansum, nanprod (from `identity`, NaN cells counting as it) and nanmax, nanmin (from the
// first cell, `identity` null) of a contiguous one-dimensional float32 or float16 array, read in
// place: a float32 sum or product computed here (float32_total_native); the extremes, and the
// sum and product of float16 cells without NaN, by numpy's own loop for the cells' type (`u`'s
// f32 or f16) over the cells where they lie, as numpy's reduction runs it over them (NaN cells
// leave fmax and fmin alone); the sum and product of float16 cells with NaN over a filled copy.
// Runs only where numpy reduces such an array in one pass (`one_pass`, which a numpy that
// reduces buffer by buffer, whatever its buffer size, does not), or over at most kMostNarrow
// cells; a float16 sum or product, over at most kMostNarrow cells (past them numpy's own
// reduction, which widens a buffer at a time, is the quicker). Null with no exception set for
// another value, or where numpy would warn (a floating-point flag, or nanmax and nanmin finding
// no number).
Ref narrow_reduce_native(const State& st, NumpyState& numpy, const UfuncLoop& u,
                         const double* identity, const Column& column, bool one_pass) {
  const bool f32 = column.kind == Column::Kind::kFloat32;
  const Float64Loop& loop = f32 ? u.f32 : u.f16;
  const npy_intp n = column.size;
  if (loop.loop == nullptr || !column.plain() ||
      ((!one_pass || (!f32 && identity != nullptr)) && n > kMostNarrow) ||
      (identity == nullptr && n == 0)) {
    return Ref();
  }
  const char* cells = column.cells;
  if (identity != nullptr && f32) {
    return float32_total_native(st, numpy, *identity == 0.0, reinterpret_cast<const float*>(cells),
                                n);
  }
  const npy_intp width = column.width;
  alignas(8) char acc[8] = {};
  auto is_nan = [&](const char* p) {
    if (f32) {
      std::uint32_t bits;
      std::memcpy(&bits, p, sizeof bits);
      return is_gap<4>(bits, false);
    }
    npy_half bits;
    std::memcpy(&bits, p, sizeof bits);
    return is_gap<2>(bits, false);
  };
  std::vector<char> filled;  // float16 cells with NaN, as numpy reads them once filled
  npy_intp count = n;
  if (identity != nullptr) {
    // A float16 sum or product, from the identity (float16 zero or one).
    const npy_half one = *identity == 0.0 ? 0x0000 : 0x3c00;
    std::memcpy(acc, &one, sizeof one);
    if (column.has_gap(false)) {
      filled.assign(cells, cells + n * width);
      for (npy_intp i = 0; i < n; ++i) {
        if (is_nan(filled.data() + i * width)) std::memcpy(filled.data() + i * width, &one, 2);
      }
      cells = filled.data();
    }
  } else {
    std::memcpy(acc, cells, static_cast<size_t>(width));
    cells += width, --count;
  }
  if (!runs_quietly([&] { reduce_cells(loop, acc, cells, count, width); }) || is_nan(acc)) {
    return Ref();
  }
  return narrow_scalar(acc, f32 ? NPY_FLOAT : NPY_HALF);
}

// numpy.array(value) reshaped and unwrapped to its one cell, for an int that numpy holds as
// int64, or a bool (a float's is its float64). Null with no exception set for anything else.
Ref array_cell_native(PyObject* value) {
  if (PyBool_Check(value)) {
    return Ref::borrow(value == Py_True ? PyArrayScalar_True : PyArrayScalar_False);
  }
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) return Ref();
    if (overflow) return Ref();
    PyObject* s = PyArrayScalar_New(Long);
    if (s != nullptr) PyArrayScalar_ASSIGN(s, Long, v);
    return Ref::steal(s);
  }
  return Ref();
}

}  // namespace

bool numpy_routines_own(State& st) {
  return st.decision.ensure_or_clear(st.watch, [&] { return decide_numpy_routines(st); }) &&
         st.numpy_own;
}

bool to_int_own(State& st) {
  return st.decision.ensure_or_clear(st.watch, [&] { return decide_numpy_routines(st); }) &&
         st.to_int_own;
}

Ref float64_loop_result(State& st, NumpyState& numpy, PyObject* func, PyObject* const* data,
                        Py_ssize_t ndata, const Column* column) {
  PyObject* value = data[0];
  if (ndata == 1) {
    if (is_float(value)) {
      if (func == st.np_array_own.get()) return new_float64(float_value(value));
      if (func == st.np_nansum.get() || func == st.np_nanprod.get()) {
        // The reduction of the one cell starts from the identity: -0.0 sums to +0.0.
        const bool sum = func == st.np_nansum.get();
        const Float64Loop& loop = sum ? st.add.f64 : st.multiply.f64;
        const double x = float_value(value), identity = sum ? 0.0 : 1.0;
        if (loop.loop == nullptr) return Ref();
        return new_float64(std::isnan(x) ? identity : reduce_float64(loop, identity, &x, 1));
      }
      for (const UfuncLoop& u : st.unary) {
        if (func == u.ufunc.get()) return unary_native(u, float_value(value));
      }
      return Ref();
    }
    if (column == nullptr || column->scalar) {
      return func == st.np_array_own.get() ? array_cell_native(value) : Ref();
    }
    if (column->kind == Column::Kind::kInteger) return Ref();  // the integer loops'
    if (column->narrow()) {
      static constexpr double kZero = 0.0, kOne = 1.0;
      const bool one_pass = st.add.f64.loop != nullptr;  // (cleared where numpy's sum is not)
      const UfuncLoop* u = nullptr;
      const double* identity = nullptr;
      if (func == st.np_nansum.get()) {
        u = &st.add, identity = &kZero;
      } else if (func == st.np_nanprod.get()) {
        u = &st.multiply, identity = &kOne;
      } else if (func == st.np_nanmax.get()) {
        u = &st.fmax;
      } else if (func == st.np_nanmin.get()) {
        u = &st.fmin;
      }
      return u != nullptr ? narrow_reduce_native(st, numpy, *u, identity, *column, one_pass)
                          : Ref();
    }
    // A float64 column: an array, or a list's or object array's reading of floats.
    if (func == st.np_nansum.get()) return nan_reduce_native(st, numpy, st.add, 0.0, *column);
    if (func == st.np_nanprod.get()) {
      return nan_reduce_native(st, numpy, st.multiply, 1.0, *column);
    }
    if (func == st.np_nancumsum.get()) {
      return nan_accumulate_native<Fill::kNanZero>(*column,
                                                   [](double a, double b) { return a + b; });
    }
    if (func == st.np_nancumprod.get()) {
      return nan_accumulate_native<Fill::kNanOne>(*column,
                                                  [](double a, double b) { return a * b; });
    }
    if (func == st.np_nanmax.get()) return nan_extreme_native<true>(st.fmax, *column);
    if (func == st.np_nanmin.get()) return nan_extreme_native<false>(st.fmin, *column);
    return Ref();
  }
  if (ndata != 2) return Ref();
  if (func == st.np_round.get()) {
    const bool plain = column != nullptr && column->kind == Column::Kind::kFloat64 &&
                       column->plain() && !holds_objects(value);
    return plain || is_float(value) ? round_native(value, data[1]) : Ref();
  }
  if (!is_float(value)) return Ref();
  for (const UfuncLoop* u : {&st.multiply, &st.power, &st.true_divide}) {
    if (func == u->ufunc.get() && u->f64.loop != nullptr) {
      return binary_native(*u, float_value(value), data[1]);
    }
  }
  return Ref();
}

Ref cast_native(NumpyState& numpy, PyObject* coerce_inf, PyObject* default_value, Py_ssize_t ndata,
                const Column& column) {
  if (ndata != 1 || (coerce_inf != Py_True && coerce_inf != Py_False) || column.scalar) {
    return Ref();
  }
  // A default that numpy puts into a float64 array as the very same double.
  double fill = 0.0;
  if (!exact_float(default_value, fill)) return Ref();
  return cast_filled(column, coerce_inf == Py_True, fill, numpy);
}

bool setup_float64_loops(State& st, PyObject* numpy) {
  // numpy's own routines, which the loops stand in for while numpy's namespace holds them
  // (common/numpy.h).
  for (const char* name : kUnaryNames) {
    Ref ufunc = numpy_original(name);
    if (!ufunc) return false;
    const Float64Loop loop = float64_loop(ufunc.get(), 1);
    if (loop.loop == nullptr) continue;
    st.unary.push_back({std::move(ufunc), loop});
    if (!find_cell_loops(st.unary.back(), 1)) return false;
  }
  for (auto [u, name] :
       {std::pair{&st.add, "add"}, std::pair{&st.multiply, "multiply"}, std::pair{&st.fmax, "fmax"},
        std::pair{&st.fmin, "fmin"}, std::pair{&st.power, "power"},
        std::pair{&st.true_divide, "true_divide"}}) {
    Ref ufunc = numpy_original(name);
    if (!ufunc) return false;
    const Float64Loop loop = float64_loop(ufunc.get(), 2);
    if (loop.loop == nullptr) continue;
    *u = {std::move(ufunc), loop};
    u->f32 = typed_loop(u->ufunc.get(), 2, NPY_FLOAT);
    u->f16 = typed_loop(u->ufunc.get(), 2, NPY_HALF);
    if (!find_cell_loops(*u, 2)) return false;
  }
  if (!set_ref(st.np_array_own, numpy_original("array").release()) ||
      !set_ref(st.np_round, numpy_original("round").release()) ||
      !set_ref(st.np_nansum, numpy_original("nansum").release()) ||
      !set_ref(st.np_nancumsum, numpy_original("nancumsum").release()) ||
      !set_ref(st.np_nanprod, numpy_original("nanprod").release()) ||
      !set_ref(st.np_nancumprod, numpy_original("nancumprod").release()) ||
      !set_ref(st.np_nanmax, numpy_original("nanmax").release()) ||
      !set_ref(st.np_nanmin, numpy_original("nanmin").release())) {
    return false;
  }
  if (!set_ref(st.np_sum, numpy_original("sum").release()) ||
      !set_ref(st.np_prod, numpy_original("prod").release()) || !st.settings.setup()) {
    return false;
  }
  bool matches = false;
  if (st.add.f64.loop != nullptr && !sums_in_one_pass(st.np_nansum.get(), st.add.f64, &matches)) {
    return false;
  }
  if (!matches) st.add = {};  // numpy.nansum is called instead
  st.pairwise = sums_pairwise<double>(st.add.f64);
  st.in_order = multiplies_in_order<double>(st.multiply.f64);
  st.pairwise32 = sums_pairwise<float>(st.add.f32);
  st.in_order32 = multiplies_in_order<float>(st.multiply.f32);
  if (!PyModule_Check(numpy)) return true;  // no namespace to watch: the loops never run
  PyObject* names = PyModule_GetDict(numpy);
  std::vector<const char*> kept(std::begin(kUnaryNames), std::end(kUnaryNames));
  kept.insert(kept.end(), std::begin(kReadNames), std::end(kReadNames));
  for (const char* name : kept) {
    Ref found = numpy_original(name);
    if (!found) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      PyErr_Clear();
      return true;  // a numpy without it: the loops never run
    }
    st.numpy_originals.push_back({name, std::move(found)});
  }
  st.numpy_module = Ref::borrow(numpy);
  st.numpy_names = Ref::borrow(names);
  return st.watch.add(names, numpy);
}

}  // namespace qx::expression::functions::registry
