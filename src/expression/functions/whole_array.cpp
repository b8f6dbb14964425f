// The whole-array helpers of the registry module: float_vectorize and string_vectorize.
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/depth.h"
#include "common/errors.h"
#include "common/module.h"
#include "common/nesting.h"
#include "common/numpy.h"  // before numpy/arrayscalars.h

#include <numpy/arrayscalars.h>

#include "expression/functions/registry.h"

namespace qx::expression::functions::registry {
namespace {

// ---------------------------------------------------------------------------------------------
// Masks

// Whether any cell of `mask` is true: natively for a contiguous boolean array, else numpy.any.
int any_true(State& st, PyObject* mask) {
  if (PyArray_CheckExact(mask)) {
    auto* a = reinterpret_cast<PyArrayObject*>(mask);
    if (PyArray_TYPE(a) == NPY_BOOL && PyArray_IS_C_CONTIGUOUS(a)) {
      const char* p = PyArray_BYTES(a);
      const npy_intp n = PyArray_SIZE(a);
      for (npy_intp i = 0; i < n; ++i) {
        if (p[i] != 0) return 1;
      }
      return 0;
    }
  }
  if (PyArray_IsScalar(mask, Bool)) return PyObject_IsTrue(mask);
  Ref any = Ref::steal(PyObject_CallOneArg(st.np_any.get(), mask));
  return any ? PyObject_IsTrue(any.get()) : -1;
}

// The top bit of the result is set when a cell is NaN (kInfCounts: NaN or an infinity): the
// magnitude's bits reach those of +inf (or pass them, for NaN) once the bias is added. Integer
// operations on every cell, or-ed together, so that a block of them vectorises.
template <bool kInfCounts>
inline std::uint64_t invalid_top_bit(double v) {
  constexpr std::uint64_t kBias = kInfCounts ? 0x0010000000000000ULL : 0x000fffffffffffffULL;
  return (std::bit_cast<std::uint64_t>(v) & 0x7fffffffffffffffULL) + kBias;
}

template <bool kInfCounts>
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
int scan_float64(const char* p, npy_intp n, npy_intp stride, bool contiguous) {
  if (contiguous) {
    // Fixed-size blocks without an exit inside, then the rest one by one.
    const auto* cells = reinterpret_cast<const double*>(p);
    constexpr npy_intp kBlock = 256;
    npy_intp i = 0;
    for (; i + kBlock <= n; i += kBlock) {
      std::uint64_t acc = 0;
      for (npy_intp k = 0; k < kBlock; ++k) acc |= invalid_top_bit<kInfCounts>(cells[i + k]);
      if (acc >> 63) return 1;
    }
    for (; i < n; ++i) {
      if (invalid_top_bit<kInfCounts>(cells[i]) >> 63) return 1;
    }
    return 0;
  }
  for (npy_intp i = 0; i < n; ++i) {
    double v;
    std::memcpy(&v, p + i * stride, sizeof v);
    if (invalid_top_bit<kInfCounts>(v) >> 63) return 1;
  }
  return 0;
}

// Whether a float64 array has a NaN cell (or an infinite one, with `inf_counts`): 1 or 0, or -1
// when its layout is not one that the scan reads (the caller then asks numpy).
int float64_has_invalid(PyArrayObject* a, bool inf_counts) {
  if (PyArray_TYPE(a) != NPY_DOUBLE || !PyArray_ISNOTSWAPPED(a)) return -1;
  const bool contiguous = PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a);
  if (!contiguous && PyArray_NDIM(a) != 1) return -1;
  const char* p = PyArray_BYTES(a);
  const npy_intp n = PyArray_SIZE(a);
  const npy_intp stride = contiguous ? 8 : PyArray_STRIDE(a, 0);
  return inf_counts ? scan_float64<true>(p, n, stride, contiguous)
                    : scan_float64<false>(p, n, stride, contiguous);
}

bool is_integer_or_bool(int type) { return PyTypeNum_ISINTEGER(type) || PyTypeNum_ISBOOL(type); }

// ---------------------------------------------------------------------------------------------
// float_vectorize

Ref to_numeric(State& st, PyObject* value) {
  if (numeric_unchanged(value)) return Ref::borrow(value);
  PyObject* args[] = {value, st.coerce.get()};
  return Ref::steal(PyObject_Vectorcall(st.to_numeric.get(), args, 1, st.kw_errors.get()));
}

// The steps after the call of `func`, as numpy does them: float results made numpy float64,
// a zero-dimensional result made one cell, invalid cells found and given the default, a single
// cell unwrapped.
Ref finish_float_generic(State& st, Ref result, PyObject* coerce_inf, PyObject* default_value) {
  Ref ndim = attr<"ndim">(result.get());
  if (!ndim) return Ref();
  int single = PyObject_RichCompareBool(ndim.get(), st.zero.get(), Py_EQ);
  if (single < 0) return Ref();
  if (single) {
    result = reshape_to_size(result.get());
    if (!result) return Ref();
  }
  Ref mask = Ref::steal(PyObject_CallOneArg(st.isnan.get(), result.get()));
  if (!mask) return Ref();
  int inf_counts = PyObject_IsTrue(coerce_inf);
  if (inf_counts < 0) return Ref();
  if (inf_counts) {
    Ref inf = Ref::steal(PyObject_CallOneArg(st.isinf.get(), result.get()));
    if (!inf) return Ref();
    mask = Ref::steal(PyNumber_Or(mask.get(), inf.get()));
    if (!mask) return Ref();
  }
  int any = any_true(st, mask.get());
  if (any < 0) return Ref();
  if (any) {
    // A default that numpy's isnan accepts is a number: the result becomes float; any other
    // default needs an object array.
    Ref probe = Ref::steal(PyObject_CallOneArg(st.isnan.get(), default_value));
    bool numeric = true;
    if (!probe) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return Ref();
      PyErr_Clear();
      numeric = false;
    }
    result = numeric ? astype<"float">(result.get()) : astype<"object">(result.get());
    if (!result || PyObject_SetItem(result.get(), mask.get(), default_value) < 0) return Ref();
  }
  if (single) return Ref::steal(PyObject_GetItem(result.get(), st.zero.get()));
  return result;
}

// A numpy float64 scalar result whose one cell is invalid: the default as float64 where that
// is what numpy's assignment gives, the default itself for None; null with no exception set
// when the general route must decide.
Ref invalid_scalar_default(PyObject* default_value) {
  if (default_value == Py_None) return Ref::borrow(Py_None);
  if (PyFloat_CheckExact(default_value)) return new_float64(PyFloat_AS_DOUBLE(default_value));
  if (PyBool_Check(default_value)) return new_float64(default_value == Py_True ? 1.0 : 0.0);
  if (PyLong_CheckExact(default_value)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(default_value, &overflow);
    if (v == -1 && PyErr_Occurred()) return Ref();
    if (!overflow) return new_float64(static_cast<double>(v));
  }
  return Ref();
}

Ref finish_float(State& st, Ref result, PyObject* coerce_inf, PyObject* default_value) {
  PyObject* r = result.get();
  if (!Py_IS_TYPE(r, &PyDoubleArrType_Type) && PyFloat_Check(r)) {
    result = new_float64(PyFloat_AS_DOUBLE(r));
    if (!result) return Ref();
    r = result.get();
  }
  // The common shapes run natively; the rest go through numpy step by step.
  if (Py_IS_TYPE(r, &PyDoubleArrType_Type)) {
    int inf_counts = PyObject_IsTrue(coerce_inf);
    if (inf_counts < 0) return Ref();
    double v = PyArrayScalar_VAL(r, Double);
    if (!std::isnan(v) && !(inf_counts && std::isinf(v))) return result;
    Ref fill = invalid_scalar_default(default_value);
    if (fill || PyErr_Occurred()) return fill;
  } else if (PyArray_CheckAnyScalarExact(r) &&
             (PyArray_IsScalar(r, Integer) || PyArray_IsScalar(r, Bool))) {
    // numpy's isnan and isinf are false for every integer and boolean.
    return PyObject_IsTrue(coerce_inf) < 0 ? Ref() : std::move(result);
  } else if (PyArray_CheckExact(r) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(r)) >= 1) {
    auto* a = reinterpret_cast<PyArrayObject*>(r);
    int inf_counts = PyObject_IsTrue(coerce_inf);
    if (inf_counts < 0) return Ref();
    if (is_integer_or_bool(PyArray_TYPE(a))) return result;
    if (float64_has_invalid(a, inf_counts != 0) == 0) return result;
  }
  return finish_float_generic(st, std::move(result), coerce_inf, default_value);
}

// ---------------------------------------------------------------------------------------------
// Native paths of float_vectorize
//
// float_vectorize with one of numpy's own routines (the very objects that numpy's module held
// when the registry loaded) over one float runs numpy's work here, where the result is provably
// the one numpy gives: the ufunc's own float64 loop, numpy's rounding steps, numpy's own add
// reduction. A case that could raise a floating-point warning or error goes the general way, so
// numpy's warnings and np.errstate behave as they do there.

// The numpy ufuncs of one input that run natively on a float.
constexpr const char* kUnaryNames[] = {"exp",   "log",  "log2",   "log10",   "sqrt",
                                       "cbrt",  "fabs", "square", "sign",    "rint",
                                       "floor", "ceil", "trunc",  "absolute"};

bool is_float(PyObject* v) { return PyFloat_CheckExact(v) || Py_IS_TYPE(v, &PyDoubleArrType_Type); }

double float_value(PyObject* v) {
  return PyFloat_CheckExact(v) ? PyFloat_AS_DOUBLE(v) : PyArrayScalar_VAL(v, Double);
}

constexpr int kNumpyFlags = FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID;

// ufunc(x) through the ufunc's own float64 loop; null with no exception set when the loop
// raised a floating-point flag (numpy would warn) and the general route must run.
Ref unary_native(const UnaryLoop& u, double x) {
  double out = 0.0;
  char* args[] = {reinterpret_cast<char*>(&x), reinterpret_cast<char*>(&out)};
  npy_intp dims[] = {1};
  npy_intp steps[] = {sizeof(double), sizeof(double)};
  // Reading the flags is cheap, clearing them is not: they are cleared only when set, which
  // numpy leaves them not after its own checks.
  if (std::fetestexcept(kNumpyFlags) != 0) std::feclearexcept(kNumpyFlags);
  reinterpret_cast<PyUFuncGenericFunction>(u.loop)(args, dims, steps, u.data);
  if (std::fetestexcept(kNumpyFlags) != 0) {
    std::feclearexcept(kNumpyFlags);
    return Ref();
  }
  return new_float64(out);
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
    for (long i = 0; i < (negative ? -d : d); ++i) scale *= 10.0;  // exact up to 1e22
    return true;
  }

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
  // adding and taking away 2**52 leaves the nearest integer; above it every float is one.
  static double rint(double y) {
    constexpr double kTwo52 = 4503599627370496.0;
    const double magnitude = std::fabs(y);
    // Compared as bits, which raises no flag for NaN.
    return std::bit_cast<std::uint64_t>(magnitude) < std::bit_cast<std::uint64_t>(kTwo52)
               ? std::copysign((magnitude + kTwo52) - kTwo52, y)
               : y;
  }

  double cell(double x) const {
    return negative ? rint(x / scale) * scale : rint(x * scale) / scale;
  }

  static constexpr std::uint64_t kQuietBit = 0x0008000000000000ULL;
};

// Rounds n cells into `out`; false (with nothing written) when a cell is not flag-free. Built
// for AVX-512 and AVX2 too, chosen at load time, as numpy's own loops are.
__attribute__((target_clones("avx512f", "avx2", "default"))) bool round_cells(
    const RoundSteps& steps, const double* in, double* out, npy_intp n) {
  std::uint64_t bad = 0;
  for (npy_intp i = 0; i < n; ++i) bad |= static_cast<std::uint64_t>(!RoundSteps::flag_free(in[i]));
  if (bad) return false;
  for (npy_intp i = 0; i < n; ++i) out[i] = steps.cell(in[i]);
  return true;
}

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
  if (!round_cells(steps, in, out, n)) return Ref();
  return result;
}

// Runs `step` with the floating-point flags clear; false when it raised one (numpy, whose
// loops the step runs, would report it: the general way then runs, so that numpy does).
template <class Step>
bool runs_quietly(Step&& step) {
  if (std::fetestexcept(kNumpyFlags) != 0) std::feclearexcept(kNumpyFlags);
  step();
  if (std::fetestexcept(kNumpyFlags) == 0) return true;
  std::feclearexcept(kNumpyFlags);
  return false;
}

// A one-dimensional float64 array that the native loops read in place.
const double* plain_float64(PyObject* value, npy_intp* n) {
  if (!PyArray_CheckExact(value)) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(value);
  if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_DOUBLE || !PyArray_ISNOTSWAPPED(a) ||
      !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a)) {
    return nullptr;
  }
  *n = PyArray_SIZE(a);
  return static_cast<const double*>(PyArray_DATA(a));
}

// The reduction of n cells by numpy's float64 loop, as numpy's add.reduce and
// multiply.reduce run it over a contiguous array: one call over every cell, accumulating into
// the ufunc's identity (add sums in numpy's pairwise order).
double reduce_cells(const BinaryLoop& u, double identity, const double* cells, npy_intp n) {
  double acc = identity;
  char* args[] = {reinterpret_cast<char*>(&acc),
                  reinterpret_cast<char*>(const_cast<double*>(cells)),
                  reinterpret_cast<char*>(&acc)};
  npy_intp dims[] = {n};
  npy_intp steps[] = {0, sizeof(double), 0};
  reinterpret_cast<PyUFuncGenericFunction>(u.loop)(args, dims, steps, u.data);
  return acc;
}

// numpy.nansum and numpy.nanprod of a float or of a contiguous one-dimensional float64 array:
// NaN cells count as the identity (0 or 1) and numpy's own loop reduces the cells in its own
// order. Null with no exception set when the value is neither, or numpy would warn.
Ref nan_reduce_native(const BinaryLoop& u, double identity, PyObject* value) {
  if (u.loop == nullptr) return Ref();
  if (is_float(value)) {
    // The reduction starts from the identity: -0.0 sums to +0.0.
    const double x = float_value(value);
    return new_float64(std::isnan(x) ? identity : reduce_cells(u, identity, &x, 1));
  }
  npy_intp n = 0;
  const double* cells = plain_float64(value, &n);
  if (cells == nullptr) return Ref();
  double result = 0;
  if (!runs_quietly([&] { result = reduce_cells(u, identity, cells, n); })) return Ref();
  if (std::isnan(result)) {
    // A NaN cell (any other way to NaN raises a flag): reduce a copy with the identity there.
    std::vector<double> filled(cells, cells + n);
    for (double& x : filled) {
      if (std::isnan(x)) x = identity;
    }
    if (!runs_quietly([&] { result = reduce_cells(u, identity, filled.data(), n); })) {
      return Ref();
    }
  }
  return new_float64(result);
}

// Whether numpy.nansum sums the cells of a contiguous float64 array in the order that the
// native loop does (one pass over all cells in numpy's pairwise order). numpy before 2.3 sums
// in blocks of its buffer size (8,192 cells at a time), which shows in the last bits of a sum
// of 8,193 cells of unlike magnitudes; the native sum is taken only where numpy's agrees.
// Sets `matches`; a call that fails with an ordinary exception (a rebound numpy.nansum) or
// gives no float does not match. False with the exception set for any other failure.
bool nansum_order_matches(State& st, bool* matches) {
  npy_intp n = 8193;
  Ref probe = Ref::steal(PyArray_SimpleNew(1, &n, NPY_DOUBLE));
  if (!probe) return false;
  auto* cells = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(probe.get())));
  double powers[16] = {1.0};  // 1 to 1e15, each exact
  for (int j = 1; j < 16; ++j) powers[j] = powers[j - 1] * 10.0;
  for (npy_intp k = 0; k < n; ++k) {
    const auto u = static_cast<std::uint64_t>(k);
    const double spread =
        (static_cast<double>(u * 2654435761u % (std::uint64_t{1} << 32)) / 4294967296.0) - 0.5;
    cells[k] = spread * powers[u * 7 % 16];
  }
  Ref numpys = Ref::steal(PyObject_CallOneArg(st.np_nansum.get(), probe.get()));
  if (!numpys) {
    if (!exception_is_ordinary()) return false;
    PyErr_Clear();
    return true;
  }
  *matches = PyFloat_Check(numpys.get()) &&
             PyFloat_AS_DOUBLE(numpys.get()) == reduce_cells(st.add, 0.0, cells, n);
  return true;
}

// numpy.nancumsum and numpy.nancumprod of a contiguous one-dimensional float64 array: NaN cells
// count as the identity, the first cell is taken as it is and each later one combined with the
// total so far, as numpy's accumulation runs. Null with no exception set for another value, or
// when numpy would warn.
template <class Combine>
Ref nan_accumulate_native(double identity, PyObject* value, Combine combine) {
  npy_intp n = 0;
  const double* cells = plain_float64(value, &n);
  if (cells == nullptr) return Ref();
  Ref out = Ref::steal(PyArray_SimpleNew(1, &n, NPY_DOUBLE));
  if (!out) return Ref();
  auto* totals = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
  auto cell = [&](npy_intp i) { return std::isnan(cells[i]) ? identity : cells[i]; };
  const bool quiet = runs_quietly([&] {
    if (n > 0) totals[0] = cell(0);
    for (npy_intp i = 1; i < n; ++i) totals[i] = combine(totals[i - 1], cell(i));
  });
  return quiet ? std::move(out) : Ref();
}

// numpy.array(value) reshaped and unwrapped to its one cell, for a float, an int that numpy
// holds as int64, or a bool. Null with no exception set for anything else.
Ref array_cell_native(PyObject* value) {
  if (is_float(value)) return new_float64(float_value(value));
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

// What `func` gives for `data` when a native path covers the call: the result before the
// invalid-cell step; null with no exception set when it does not.
Ref native_result(State& st, PyObject* func, PyObject* const* data, Py_ssize_t ndata,
                  PyObject* kwnames) {
  if (kwnames != nullptr) return Ref();
  PyObject* value = data[0];
  if (ndata == 1) {
    if (func == st.np_nansum.get()) return nan_reduce_native(st.add, 0.0, value);
    if (func == st.np_nanprod.get()) return nan_reduce_native(st.multiply, 1.0, value);
    if (func == st.np_nancumsum.get()) {
      return nan_accumulate_native(0.0, value, [](double a, double b) { return a + b; });
    }
    if (func == st.np_nancumprod.get()) {
      return nan_accumulate_native(1.0, value, [](double a, double b) { return a * b; });
    }
    if (func == st.np_array.get()) return array_cell_native(value);
    if (!is_float(value)) return Ref();
    for (const UnaryLoop& u : st.unary) {
      if (func == u.ufunc.get()) return unary_native(u, float_value(value));
    }
    return Ref();
  }
  if (ndata == 2 && func == st.np_round.get()) return round_native(value, data[1]);
  return Ref();
}

}  // namespace

bool setup_native(State& st, PyObject* numpy) {
  for (const char* name : kUnaryNames) {
    Ref ufunc = attr_text(numpy, name);
    if (!ufunc) return false;
    if (!PyObject_TypeCheck(ufunc.get(), &PyUFunc_Type)) continue;
    auto* u = reinterpret_cast<PyUFuncObject*>(ufunc.get());
    if (u->nin != 1 || u->nout != 1) continue;
    for (int i = 0; i < u->ntypes; ++i) {
      if (u->types[2 * i] == NPY_DOUBLE && u->types[2 * i + 1] == NPY_DOUBLE) {
        st.unary.push_back({std::move(ufunc), reinterpret_cast<void*>(u->functions[i]),
                            u->data ? u->data[i] : nullptr});
        break;
      }
    }
  }
  for (auto [loop, name] : {std::pair{&st.add, "add"}, std::pair{&st.multiply, "multiply"}}) {
    Ref ufunc = attr_text(numpy, name);
    if (!ufunc) return false;
    if (!PyObject_TypeCheck(ufunc.get(), &PyUFunc_Type)) continue;
    auto* u = reinterpret_cast<PyUFuncObject*>(ufunc.get());
    for (int i = 0; u->nin == 2 && u->nout == 1 && i < u->ntypes; ++i) {
      const char* types = u->types + 3 * i;
      if (types[0] == NPY_DOUBLE && types[1] == NPY_DOUBLE && types[2] == NPY_DOUBLE) {
        *loop = {std::move(ufunc), reinterpret_cast<void*>(u->functions[i]),
                 u->data ? u->data[i] : nullptr};
        break;
      }
    }
  }
  if (!(set_ref(st.np_round, attr<"round">(numpy).release()) &&
        set_ref(st.np_nansum, attr<"nansum">(numpy).release()) &&
        set_ref(st.np_nancumsum, attr<"nancumsum">(numpy).release()) &&
        set_ref(st.np_nanprod, attr<"nanprod">(numpy).release()) &&
        set_ref(st.np_nancumprod, attr<"nancumprod">(numpy).release()))) {
    return false;
  }
  bool matches = false;
  if (st.add.loop != nullptr && !nansum_order_matches(st, &matches)) return false;
  if (!matches) st.add = {};  // numpy.nansum is called instead
  return true;
}

// float_vectorize with `data` holding the data argument, the further positional arguments
// (`ndata` in all) and then the values of `kwnames`.
Ref run_float_vectorize(State& st, PyObject* func, PyObject* coerce_inf, PyObject* default_value,
                        PyObject* const* data, Py_ssize_t ndata, PyObject* kwnames) {
  DepthGuard depth(" in float_vectorize");
  if (!depth) return Ref();
  if (ndata < 1) {
    raise_index_error();
    return Ref();
  }
  Ref native = native_result(st, func, data, ndata, kwnames);
  if (native) return finish_float(st, std::move(native), coerce_inf, default_value);
  if (PyErr_Occurred()) return Ref();
  Ref value = to_numeric(st, data[0]);
  if (!value) return Ref();
  ArgBuffer buf(static_cast<size_t>(ndata + count(kwnames)));
  buf.fill(0, data, buf.size());
  buf[0] = value.get();
  Ref result = call(func, buf.data(), ndata, kwnames);
  if (!result) return Ref();
  return finish_float(st, std::move(result), coerce_inf, default_value);
}

// True when pandas.to_numeric(value, errors="coerce") gives `value` itself: numbers of the
// host and of numpy, and numeric or boolean arrays of at most one dimension.
bool numeric_unchanged(PyObject* value) {
  if (PyFloat_CheckExact(value) || PyLong_CheckExact(value) || PyBool_Check(value)) return true;
  if (PyArray_CheckAnyScalarExact(value)) {
    return (PyArray_IsScalar(value, Number) || PyArray_IsScalar(value, Bool)) &&
           !PyArray_IsScalar(value, Timedelta);
  }
  if (PyArray_CheckExact(value)) {
    auto* a = reinterpret_cast<PyArrayObject*>(value);
    int type = PyArray_TYPE(a);
    return PyArray_NDIM(a) <= 1 && (PyTypeNum_ISBOOL(type) || PyTypeNum_ISINTEGER(type) ||
                                    PyTypeNum_ISFLOAT(type) || PyTypeNum_ISCOMPLEX(type));
  }
  return false;
}

Ref run_numeric_reading(State& st, PyObject* value) { return to_numeric(st, value); }

int run_float64_has_invalid(PyArrayObject* a, bool inf_counts) {
  return float64_has_invalid(a, inf_counts);
}

// float_vectorize(func, coerce_inf, default, *args, **kwargs)
PyObject* float_vectorize_kernel(PyObject* registry, PyObject* const* args, size_t nargsf,
                                 PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs < 3 || names_one_of(kwnames, {"func", "coerce_inf", "default"})) {
    // Named parameters given by keyword leave *args empty, if the call binds at all.
    if (binds("float_vectorize", kFloatVectorizeParams, args, nargsf, kwnames)) {
      raise_index_error();
    }
    return nullptr;
  }
  State* st = state(registry);
  if (st == nullptr) return nullptr;
  return run_float_vectorize(*st, args[0], args[1], args[2], args + 3, nargs - 3, kwnames)
      .release();
}

// ---------------------------------------------------------------------------------------------
// string_vectorize

namespace {

Ref object_array(State& st, PyObject* value) {
  PyObject* object = interned<"object">();
  if (object == nullptr) return Ref();
  PyObject* args[] = {value, object};
  return Ref::steal(PyObject_Vectorcall(st.np_array.get(), args, 1, st.kw_dtype.get()));
}

// Replaces the Date and DateTime items along the first axis of the object array `value` by
// their strftime() texts.
bool dates_to_text(PyObject* registry, PyObject* value) {
  if (!PyArray_Check(value) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(value)) != 1) {
    return true;  // the items of a higher-dimensional array are its rows: never dates
  }
  const Py_ssize_t n = PyArray_DIM(reinterpret_cast<PyArrayObject*>(value), 0);
  Ref date, date_time;
  std::vector<Py_ssize_t> found;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!date) {
      date = lookup<"Date">(registry);
      date_time = lookup<"DateTime">(registry);
      if (!date || !date_time) return false;
    }
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return false;
    int is_date = PyObject_IsInstance(item.get(), date.get());
    if (is_date == 0) is_date = PyObject_IsInstance(item.get(), date_time.get());
    if (is_date < 0) return false;
    if (is_date) found.push_back(i);
  }
  std::vector<Ref> texts;
  texts.reserve(found.size());
  for (Py_ssize_t i : found) {
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return false;
    Ref text = call_method<"strftime">(item.get());
    if (!text) return false;
    texts.push_back(std::move(text));
  }
  for (size_t k = 0; k < found.size(); ++k) {
    if (PySequence_SetItem(value, found[k], texts[k].get()) < 0) return false;
  }
  return true;
}

// The cells of the object array `value` that hold None itself, as a boolean array of its shape.
// Found by identity: a cell whose __eq__ answers True for everything is not None.
Ref none_cells(PyObject* value) {
  Ref contiguous = Ref::steal(
      reinterpret_cast<PyObject*>(PyArray_GETCONTIGUOUS(reinterpret_cast<PyArrayObject*>(value))));
  if (!contiguous) return Ref();
  auto* a = reinterpret_cast<PyArrayObject*>(contiguous.get());
  Ref mask = Ref::steal(PyArray_SimpleNew(PyArray_NDIM(a), PyArray_DIMS(a), NPY_BOOL));
  if (!mask) return Ref();
  auto* cells = static_cast<PyObject**>(PyArray_DATA(a));
  auto* marks = static_cast<npy_bool*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(mask.get())));
  const npy_intp n = PyArray_SIZE(a);
  for (npy_intp i = 0; i < n; ++i) marks[i] = cells[i] == nullptr || cells[i] == Py_None;
  return mask;
}

// The number of dimensions of a result: natively for numpy's types, else its `ndim`, compared
// with 0 as the host compares.
int is_zero_dimensional(State& st, PyObject* result) {
  if (PyArray_Check(result)) return PyArray_NDIM(reinterpret_cast<PyArrayObject*>(result)) == 0;
  if (PyArray_IsScalar(result, Generic)) return 1;
  Ref ndim = attr<"ndim">(result);
  if (!ndim) return -1;
  return PyObject_RichCompareBool(ndim.get(), st.zero.get(), Py_EQ);
}

}  // namespace

Ref run_string_vectorize(PyObject* registry, PyObject* func, PyObject* default_value,
                         PyObject* const* data, Py_ssize_t ndata, PyObject* kwnames) {
  State* stp = state(registry);
  if (stp == nullptr) return Ref();
  State& st = *stp;
  DepthGuard depth(" in string_vectorize");
  if (!depth) return Ref();
  if (ndata < 1) {
    raise_index_error();
    return Ref();
  }
  Ref value = object_array(st, data[0]);
  if (!value) return Ref();
  int single = is_zero_dimensional(st, value.get());
  if (single < 0) return Ref();
  if (single) {
    value = reshape_to_size(value.get());
    if (!value) return Ref();
  }
  if (!dates_to_text(registry, value.get())) return Ref();
  if (single) {
    value = Ref::steal(PySequence_GetItem(value.get(), 0));
    if (!value) return Ref();
  }
  value = object_array(st, value.get());
  if (!value) return Ref();
  Ref mask = none_cells(value.get());
  if (!mask || !check_nesting(value.get(), " in string_vectorize")) return Ref();
  value = astype<"str">(value.get());
  if (!value) return Ref();
  ArgBuffer buf(static_cast<size_t>(ndata + count(kwnames)));
  buf.fill(0, data, buf.size());
  buf[0] = value.get();
  Ref result = call(func, buf.data(), ndata, kwnames);
  if (!result) return Ref();
  single = is_zero_dimensional(st, result.get());
  if (single < 0) return Ref();
  if (single) {
    result = reshape_to_size(result.get());
    if (!result) return Ref();
  }
  int any = any_true(st, mask.get());
  if (any < 0) return Ref();
  if (any) {
    result = astype<"object">(result.get());
    if (!result || PyObject_SetItem(result.get(), mask.get(), default_value) < 0) return Ref();
    result = PyUnicode_Check(default_value) ? astype<"str">(result.get())
                                            : astype<"object">(result.get());
    if (!result) return Ref();
  }
  if (single) return Ref::steal(PyObject_GetItem(result.get(), st.zero.get()));
  return result;
}

// string_vectorize(func, default, *args, **kwargs)
PyObject* string_vectorize_kernel(PyObject* registry, PyObject* const* args, size_t nargsf,
                                  PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs < 2 || names_one_of(kwnames, {"func", "default"})) {
    if (binds("string_vectorize", kStringVectorizeParams, args, nargsf, kwnames)) {
      raise_index_error();
    }
    return nullptr;
  }
  return run_string_vectorize(registry, args[0], args[1], args + 2, nargs - 2, kwnames).release();
}

}  // namespace qx::expression::functions::registry
