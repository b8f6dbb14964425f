// numpy's C API, set up once per extension: the extension's init file defines
// QX_NUMPY_OWNER before including this header and calls `import_numpy()` in its exec slot;
// every other file includes it plainly. Symbols are hidden, so each extension has its own
// table.
#pragma once

#include <cfenv>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "common/depth.h"
#include "common/ref.h"

#define PY_ARRAY_UNIQUE_SYMBOL QX_ARRAY_API
#define PY_UFUNC_UNIQUE_SYMBOL QX_UFUNC_API
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#ifndef QX_NUMPY_OWNER
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>
#include <numpy/ufuncobject.h>

namespace qx {

// Whether the numpy loaded is older than 2.3 (whose C-API feature version is 0x14), which takes
// several times the C stack of later versions in a call of a ufunc: about 23 KiB against 3.
inline bool numpy_before_2_3() { return PyArray_GetNDArrayCFeatureVersion() < 0x14; }

// Loads numpy's C API tables, and has the depth guard keep the room that numpy's calls take;
// -1 with ImportError set on failure.
#ifdef QX_NUMPY_OWNER
inline int import_numpy() {
  if (_import_array() < 0) return -1;
  if (_import_umath() < 0) return -1;
  if (numpy_before_2_3()) keep_double_room();
  return 0;
}
#endif

// numpy's own object under `name` in its namespace (`numpy.<name>`), read from the module of
// numpy's that defines it: numpy's namespace may hold another object by then, bound there by a
// caller before this extension loaded, and a native step may stand in for numpy's own routine
// only. A decision that a step is still numpy's compares what the namespace holds now with
// this object. Null with AttributeError when numpy has no such name, or with what importing
// numpy's module raised.
Ref numpy_original(const char* name);
// The same for `numpy.char.<name>`.
Ref numpy_char_original(const char* name);

// A new array of `array`'s cells (`array` is a numpy array), of its type and subtype, laid out
// as `order` says; null with an exception set.
inline Ref array_copy(PyObject* array, NPY_ORDER order = NPY_KEEPORDER) {
  return Ref::steal(PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(array), order));
}

// numpy's float64 scalar of `v`, or null with an exception set.
inline Ref new_float64(double v) {
  PyObject* s = PyArrayScalar_New(Double);
  if (s != nullptr) PyArrayScalar_ASSIGN(s, Double, v);
  return Ref::steal(s);
}

// A float16 cell as float64, bit for bit as numpy widens it: every number exactly, and an
// infinity or NaN with its sign and (for NaN) its payload.
inline double half_to_double(npy_half h) {
  const std::uint64_t sign = static_cast<std::uint64_t>(h & 0x8000U) << 48;
  const unsigned exponent = (h >> 10) & 0x1fU;
  const std::uint64_t fraction = h & 0x3ffU;
  std::uint64_t bits = 0;
  if (exponent == 0x1f) {
    bits = sign | 0x7ff0000000000000ULL | (fraction << 42);
  } else if (exponent != 0) {
    bits = sign | (static_cast<std::uint64_t>(exponent + 1008) << 52) | (fraction << 42);
  } else {
    const double magnitude = static_cast<double>(fraction) * 0x1p-24;  // a subnormal: exact
    return sign != 0 ? -magnitude : magnitude;
  }
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// numpy's boolean cells as a type of their own (npy_bool is npy_ubyte's C type).
struct BoolCell {};

// f(T{}) for the C type T of the cells of numpy's boolean, integer, float32 or float64 `type`
// (BoolCell for booleans), else other(): one switch over the types the native paths read.
template <class F, class Other>
decltype(auto) visit_number_type(int type, F&& f, Other&& other) {
  switch (type) {
    case NPY_BOOL: return f(BoolCell{});
    case NPY_BYTE: return f(npy_byte{});
    case NPY_UBYTE: return f(npy_ubyte{});
    case NPY_SHORT: return f(npy_short{});
    case NPY_USHORT: return f(npy_ushort{});
    case NPY_INT: return f(npy_int{});
    case NPY_UINT: return f(npy_uint{});
    case NPY_LONG: return f(npy_long{});
    case NPY_ULONG: return f(npy_ulong{});
    case NPY_LONGLONG: return f(npy_longlong{});
    case NPY_ULONGLONG: return f(npy_ulonglong{});
    case NPY_FLOAT: return f(npy_float{});
    case NPY_DOUBLE: return f(npy_double{});
    default: return other();
  }
}

// Copies the cells for which keep(i) is true, of the n cells of `cells` (`stride` bytes apart,
// `width` bytes each), into `out`, which has room for `count` of them, in order, as numpy's
// selections by a mask do. A cell of up to 16 bytes is written whether kept or not and the next
// one overwrites it unless it is kept: no branch on keep(i), and no write past `count` cells.
template <size_t Width, class Keep>
void compact_cells(const char* cells, npy_intp n, npy_intp stride, size_t width, npy_intp count,
                   char* out, Keep&& keep) {
  npy_intp k = 0;
  if constexpr (Width == 0) {
    // Wide cells: a copy that is thrown away costs more than a branch.
    for (npy_intp i = 0; i < n && k < count; ++i) {
      if (keep(i)) std::memcpy(out + k++ * static_cast<npy_intp>(width), cells + i * stride, width);
    }
  } else {
    for (npy_intp i = 0; i < n && k < count; ++i) {
      std::memcpy(out + k * static_cast<npy_intp>(Width), cells + i * stride, Width);
      k += keep(i) ? 1 : 0;
    }
  }
}

template <class Keep>
void compact_cells(const char* cells, npy_intp n, npy_intp stride, size_t width, npy_intp count,
                   char* out, Keep&& keep) {
  switch (width) {
    case 1: return compact_cells<1>(cells, n, stride, width, count, out, keep);
    case 2: return compact_cells<2>(cells, n, stride, width, count, out, keep);
    case 4: return compact_cells<4>(cells, n, stride, width, count, out, keep);
    case 8: return compact_cells<8>(cells, n, stride, width, count, out, keep);
    case 16: return compact_cells<16>(cells, n, stride, width, count, out, keep);
    default: return compact_cells<0>(cells, n, stride, width, count, out, keep);
  }
}

// The first integer above `limit` (>= 0) that `value` holds, as the host's int: `value` itself
// when it is an int (a bool included) or a numpy integer; for a numpy array of any dimension,
// its cells in order when they are of an integer type, and when they are objects, those that
// are ints or numpy integers and, in turn, the cells of the arrays held in them. Whatever else
// `value` or a cell is holds no such integer. Null with no exception set when there is none;
// null with an exception set on failure. Reads the cells in place and runs no code of the
// caller's while it looks.
Ref first_integer_above(PyObject* value, long long limit);

// The floating-point flags that numpy turns into warnings or errors.
inline constexpr int kNumpyFlags = FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID;

// Runs `step`, in a call of its own: the compiler can move no floating-point operation of the
// step past the calls that clear and read the flags around it (an operation whose result is not
// needed yet could otherwise be done after the flags are read, its flag unseen).
template <class Step>
[[gnu::noipa]] void run_fenced(Step& step) {
  step();
}

// Where a step's floating-point flags can be raised. kArithmetic: by arithmetic alone, this
// library's own or that of numpy's float64 add, multiply, fmax and fmin loops, which on x86-64
// raises them in the SSE unit's status register, read in one instruction. kAnyCode: by numpy's
// other loops as well, whose flag setters (its float16 arithmetic, its transcendental functions)
// raise overflow and underflow in the x87 unit's status word too; fetestexcept reads both, at
// about twice the cost.
enum class FlagSource : unsigned char { kArithmetic, kAnyCode };

// The flags of `flags` that are set, read where `S` can raise them.
template <FlagSource S>
int flags_set(int flags) {
#if defined(__x86_64__) && FE_INVALID == 0x01 && FE_DIVBYZERO == 0x04 && FE_OVERFLOW == 0x08 && \
    FE_UNDERFLOW == 0x10
  // (The register's flag bits are those of <cfenv> here.)
  if constexpr (S == FlagSource::kArithmetic) return static_cast<int>(_mm_getcsr()) & flags;
#endif
  return std::fetestexcept(flags);
}

// Runs `step` with the floating-point flags clear; the flags of kNumpyFlags that it raised,
// cleared again. Reading the flags is cheap, clearing them is not: they are cleared only when
// set.
template <FlagSource S = FlagSource::kAnyCode, class Step>
int raised_flags(Step&& step) {
  if (flags_set<S>(kNumpyFlags) != 0) std::feclearexcept(kNumpyFlags);
  run_fenced(step);
  const int raised = flags_set<S>(kNumpyFlags);
  if (raised != 0) std::feclearexcept(kNumpyFlags);
  return raised;
}

// Runs `step` with the floating-point flags clear; false when it raised one (numpy, whose loops
// the step runs, would report it: the caller then takes the general way, so that numpy does).
template <FlagSource S = FlagSource::kAnyCode, class Step>
bool runs_quietly(Step&& step) {
  return raised_flags<S>(step) == 0;
}

// numpy's settings for its ufuncs in the thread's context, as numpy's own loops read them: what
// its error state does with each floating-point flag, and its buffer size. They are decoded from
// the record (a capsule of numpy's) that numpy's context variable holds. Reading them runs no
// code and owns nothing: no record, and so no handler of a caller's that a record holds, is ever
// released by a read, and a kernel may read them while it holds a pointer into a caller's cells.
// The one home of numpy's context variable in the C++: the operators' division guard sets records
// into it through variable() and maker().
class NumpySettings {
 public:
  // The settings decoded: `known` is false where numpy's context variable was not confirmed at
  // load, or where it holds a record that numpy cannot read either (numpy then raises on every
  // ufunc).
  struct Decoded {
    bool known = false;
    int ignored = 0;  // the flags of kNumpyFlags whose mode is "ignore"
    npy_intp buffer = 0;
  };

  // Keeps numpy's context variable, from numpy's C module, once records that numpy's maker
  // builds for known settings decode here as those settings (the record's layout is numpy's
  // own), and once a record set into it in a context of its own is what numpy's own getter of
  // its error state reports (a variable rebound in numpy's module by a caller is not the one
  // numpy's loops read). Without either, the settings stay unknown. False with an exception set
  // for another failure.
  bool setup();
  // The settings now.
  Decoded read() const;
  // numpy's context variable and its maker of records from keyword settings; null while unknown.
  PyObject* variable() const { return variable_.get(); }
  PyObject* maker() const { return maker_.get(); }

  template <class F>
  void refs(F&& f) {
    f(variable_), f(maker_), f(default_record_);
  }

 private:
  // The settings of numpy's record `value`; unknown where it is not one.
  Decoded decode(PyObject* value) const;

  Ref variable_;                        // numpy's context variable, once confirmed
  Ref maker_;                           // numpy's _make_extobj
  Ref default_record_;                  // the variable's default, once confirmed and decoded
  Decoded default_decoded_;             // its settings
  mutable const char* name_ = nullptr;  // the address of the name of numpy's records, once seen
};

// numpy's settings as one kernel sees them: read at most once, where first needed (reading costs
// about what summing ten cells does), and held for the kernel's span, so that every decision of
// the kernel follows the same settings. A kernel over a column that numpy would have converted
// first (widened, or read from objects) asks known() before it reads a cell: where numpy could
// not read its record, numpy's steps raise, and the kernel declines for them to.
class NumpyState {
 public:
  explicit NumpyState(const NumpySettings& settings) : settings_(&settings) {}

  // Of `raised` (flags of kNumpyFlags), those that numpy would warn about, raise, log or call a
  // handler for: all of them while unknown.
  int reported(int raised) {
    if (raised == 0) return 0;
    const NumpySettings::Decoded& d = decoded();
    return d.known ? raised & ~d.ignored : raised;
  }
  // Whether numpy's buffer size is its default, 8192 cells (false while unknown).
  bool default_buffer() { return decoded().known && decoded().buffer == 8192; }
  // Whether numpy's record could be read.
  bool known() { return decoded().known; }

 private:
  const NumpySettings::Decoded& decoded() {
    if (!read_) decoded_ = settings_->read(), read_ = true;
    return decoded_;
  }
  const NumpySettings* settings_;
  NumpySettings::Decoded decoded_;
  bool read_ = false;
};

// A ufunc's inner loop for float64 operands only (`nin` inputs, one output), from the ufunc's
// own table: the routine numpy itself runs for float64 cells. Null when there is none.
struct Float64Loop {
  void* loop = nullptr;  // PyUFuncGenericFunction
  void* data = nullptr;
};

// The loop of `ufunc` whose operands are all of numpy's `type` (NPY_FLOAT, NPY_HALF), found as
// float64_loop finds the float64 one.
inline Float64Loop typed_loop(PyObject* ufunc, int nin, int type) {
  if (!PyObject_TypeCheck(ufunc, &PyUFunc_Type)) return {};
  auto* u = reinterpret_cast<PyUFuncObject*>(ufunc);
  if (u->nin != nin || u->nout != 1) return {};
  for (int i = 0; i < u->ntypes; ++i) {
    const char* types = u->types + (nin + 1) * i;
    bool all = true;
    for (int k = 0; k <= nin; ++k) all = all && types[k] == type;
    if (all) return {reinterpret_cast<void*>(u->functions[i]), u->data ? u->data[i] : nullptr};
  }
  return {};
}

inline Float64Loop float64_loop(PyObject* ufunc, int nin) {
  return typed_loop(ufunc, nin, NPY_DOUBLE);
}

// numpy's reduction of n contiguous cells of `width` bytes into the cell at `acc` by a binary
// ufunc's loop for their type, as its reduce runs over a contiguous array: one call over every
// cell.
inline void reduce_cells(const Float64Loop& binary, char* acc, const char* cells, npy_intp n,
                         npy_intp width) {
  char* args[] = {acc, const_cast<char*>(cells), acc};
  npy_intp dims[] = {n};
  npy_intp steps[] = {0, width, 0};
  reinterpret_cast<PyUFuncGenericFunction>(binary.loop)(args, dims, steps, binary.data);
}

// numpy's reduction of n contiguous float64 cells into `acc` by a binary ufunc's float64 loop, as
// its reduce runs over a contiguous array: one call over every cell (add sums in numpy's
// pairwise order and adds that to `acc`).
inline double reduce_float64(const Float64Loop& binary, double acc, const double* cells,
                             npy_intp n) {
  reduce_cells(binary, reinterpret_cast<char*>(&acc), reinterpret_cast<const char*>(cells), n,
               sizeof(double));
  return acc;
}

// Whether `routine` (numpy's sum or nansum, say) sums the cells of a contiguous float64 array in
// the order of one pass of `add` (numpy.add's float64 loop) over all of them, as numpy does from
// 2.3: numpy before 2.3 sums in blocks of its buffer size (8,192 cells at a time), which shows
// in the last bits of a sum of 8,193 cells of unlike magnitudes. Sets `matches`; a call that
// fails with an ordinary exception (a rebound routine) or gives no float does not match. False
// with the exception set for any other failure.
bool sums_in_one_pass(PyObject* routine, const Float64Loop& add, bool* matches);

}  // namespace qx
