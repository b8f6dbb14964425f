// The integer loop path of float_vectorize: numpy's NaN-ignoring sums, products, running totals
// and extremes over integer and boolean input (arrays of one dimension and numpy's scalars), run
// here.
//
// No integer or boolean cell is NaN, so numpy's NaN-ignoring routines come to its plain ones:
// sums and products of every integer width in the platform's integer (int64, or uint64 for the
// unsigned types; an 8-byte type keeps its own), wrapping around as numpy's integer loops do and
// warning of nothing; booleans count as 0 and 1; the extremes keep the input's type. Integer
// addition and multiplication wrap the same in any order, so the result is numpy's to the bit.
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/numpy.h"  // before numpy/arrayscalars.h

#include <numpy/arrayscalars.h>

#include "expression/functions/registry.h"

namespace qx::expression::functions::registry {
namespace {

enum class Fold { kSum, kProduct, kMax, kMin };

// The cells of one integer or boolean array or scalar, read in place.
struct IntegerCells {
  const char* data = nullptr;
  npy_intp size = 0;
  npy_intp stride = 0;
  PyArray_Descr* descr = nullptr;    // borrowed from the array, or owned_descr's
  Ref owned_descr;                   // a scalar's
  alignas(16) char scalar[16] = {};  // a scalar's one cell
};

// The cells of `value` when it is a one-dimensional integer or boolean array in native byte
// order, or a numpy integer or boolean scalar; false for anything else.
bool read_cells(PyObject* value, IntegerCells& out) {
  if (PyArray_CheckExact(value)) {
    auto* a = reinterpret_cast<PyArrayObject*>(value);
    const int type = PyArray_TYPE(a);
    if (PyArray_NDIM(a) != 1 || !(PyTypeNum_ISINTEGER(type) || PyTypeNum_ISBOOL(type)) ||
        !PyArray_ISNOTSWAPPED(a)) {
      return false;
    }
    out.data = PyArray_BYTES(a);
    out.size = PyArray_DIM(a, 0);
    out.stride = PyArray_STRIDE(a, 0);
    out.descr = PyArray_DESCR(a);
    return true;
  }
  if (!PyArray_CheckAnyScalarExact(value) ||
      !(PyArray_IsScalar(value, Integer) || PyArray_IsScalar(value, Bool))) {
    return false;
  }
  PyArray_Descr* descr = PyArray_DescrFromScalar(value);
  if (descr == nullptr) {
    PyErr_Clear();
    return false;
  }
  out.owned_descr = Ref::steal(reinterpret_cast<PyObject*>(descr));
  out.descr = descr;
  PyArray_ScalarAsCtype(value, out.scalar);
  out.data = out.scalar;
  out.size = 1;
  out.stride = 0;
  return true;
}

// A cell as numpy's integer loops see it once cast to 64 bits: its two's-complement bits.
template <class T>
std::uint64_t cell_bits(const char* p) {
  if constexpr (std::is_same_v<T, BoolCell>) {
    npy_bool v;
    std::memcpy(&v, p, sizeof v);
    return v != 0;
  } else {
    T v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  }
}

template <class T>
bool is_less(std::uint64_t a, std::uint64_t b) {
  if constexpr (!std::is_same_v<T, BoolCell> && std::is_signed_v<T>) {
    return static_cast<std::int64_t>(a) < static_cast<std::int64_t>(b);
  } else {
    return a < b;
  }
}

// The fold of cells [from, size) into `acc`, `stride` bytes apart (kStride bytes, when set).
template <class T, Fold kFold, npy_intp kStride = 0>
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
std::uint64_t
fold_from(const char* data, npy_intp from, npy_intp size, npy_intp stride, std::uint64_t acc) {
  const npy_intp step = kStride != 0 ? kStride : stride;
  for (npy_intp i = from; i < size; ++i) {
    const std::uint64_t v = cell_bits<T>(data + i * step);
    if constexpr (kFold == Fold::kSum) acc += v;
    if constexpr (kFold == Fold::kProduct) acc *= v;
    if constexpr (kFold == Fold::kMax) acc = is_less<T>(acc, v) ? v : acc;
    if constexpr (kFold == Fold::kMin) acc = is_less<T>(v, acc) ? v : acc;
  }
  return acc;
}

// The largest (kMax) or smallest of n >= 1 aligned contiguous cells, in a loop that vectorises.
template <class T, bool kMax>
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
T contiguous_extreme(const T* cells, npy_intp n) {
  T m = cells[0];
  for (npy_intp i = 1; i < n; ++i) {
    if constexpr (kMax) {
      m = cells[i] > m ? cells[i] : m;
    } else {
      m = cells[i] < m ? cells[i] : m;
    }
  }
  return m;
}

// The extremes of 64-bit cells, built for AVX-512 and AVX2 too and chosen at load time, as
// numpy's own loops are: before AVX2 there is no vector comparison of 64-bit integers.
template <class T>
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx512f", "avx2", "default"),
               optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
T wide_extreme(const T* cells, npy_intp n, bool largest) {
  T m = cells[0];
  if (largest) {
    for (npy_intp i = 1; i < n; ++i) m = cells[i] > m ? cells[i] : m;
  } else {
    for (npy_intp i = 1; i < n; ++i) m = cells[i] < m ? cells[i] : m;
  }
  return m;
}

// One fold of every cell (at least one), the operation chosen outside the loop and a
// contiguous array read at a constant stride, so that the loop vectorises.
template <class T, Fold kFold>
std::uint64_t fold_total(const IntegerCells& c) {
  constexpr npy_intp kWidth = std::is_same_v<T, BoolCell> ? 1 : sizeof(T);
  constexpr bool kExtreme = kFold == Fold::kMax || kFold == Fold::kMin;
  if constexpr (kExtreme) {
    if constexpr (std::is_same_v<T, BoolCell>) {
      if (c.stride == kWidth) {
        // The largest boolean is true when any byte is not 0; the smallest when none is 0.
        const void* zero = std::memchr(c.data, 0, static_cast<size_t>(c.size));
        if (kFold == Fold::kMin) return zero == nullptr;
        for (npy_intp i = 0; i < c.size; ++i) {
          if (c.data[i] != 0) return 1;
        }
        return 0;
      }
    } else if (c.stride == kWidth && reinterpret_cast<std::uintptr_t>(c.data) % alignof(T) == 0) {
      const auto* cells = reinterpret_cast<const T*>(c.data);
      constexpr bool kLargest = kFold == Fold::kMax;
      if constexpr (sizeof(T) == 8) {
        using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
        return static_cast<std::uint64_t>(
            wide_extreme<Wide>(reinterpret_cast<const Wide*>(cells), c.size, kLargest));
      } else {
        const T m = contiguous_extreme<T, kLargest>(cells, c.size);
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(m));
      }
    }
  }
  const std::uint64_t first = kFold == Fold::kProduct ? 1 : cell_bits<T>(c.data);
  const npy_intp from = kFold == Fold::kProduct ? 0 : 1;
  if (c.stride == kWidth) return fold_from<T, kFold, kWidth>(c.data, from, c.size, 0, first);
  return fold_from<T, kFold>(c.data, from, c.size, c.stride, first);
}

// Folds the cells into `out` (one total of at least one cell, or with `running` one per cell).
template <class T>
void fold_cells(const IntegerCells& c, Fold fold, bool running, std::uint64_t* out) {
  if (!running) {
    switch (fold) {
      case Fold::kSum: out[0] = fold_total<T, Fold::kSum>(c); break;
      case Fold::kProduct: out[0] = fold_total<T, Fold::kProduct>(c); break;
      case Fold::kMax: out[0] = fold_total<T, Fold::kMax>(c); break;
      case Fold::kMin: out[0] = fold_total<T, Fold::kMin>(c); break;
    }
    return;
  }
  std::uint64_t acc = fold == Fold::kProduct ? 1 : 0;
  for (npy_intp i = 0; i < c.size; ++i) {
    const std::uint64_t v = cell_bits<T>(c.data + i * c.stride);
    acc = fold == Fold::kProduct ? acc * v : acc + v;
    out[i] = acc;
  }
}

void fold_any(const IntegerCells& c, Fold fold, bool running, std::uint64_t* out) {
  visit_number_type(
      c.descr->type_num,
      [&](auto cell) {
        using T = decltype(cell);
        if constexpr (!std::is_floating_point_v<T>) fold_cells<T>(c, fold, running, out);
      },
      [] {});
}

// The type numpy gives a sum or product of `type`: the platform's integer for booleans and
// narrower signed types, its unsigned integer for narrower unsigned ones, else the type itself.
int total_type(const PyArray_Descr* descr) {
  const int type = descr->type_num;
  if (descr->elsize >= 8) return type;
  return PyTypeNum_ISUNSIGNED(type) ? NPY_UINTP : NPY_INTP;
}

static_assert(std::endian::native == std::endian::little, "scalar_of copies the low bytes");

// A numpy scalar of `type` holding the low bytes of `bits`.
Ref scalar_of(int type, std::uint64_t bits) {
  Ref descr = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type)));
  if (!descr) return Ref();
  auto* d = reinterpret_cast<PyArray_Descr*>(descr.get());
  char cell[8] = {};
  std::memcpy(cell, &bits, static_cast<size_t>(d->elsize));  // little-endian: the low bytes
  if (type == NPY_BOOL) cell[0] = bits != 0;
  return Ref::steal(PyArray_Scalar(cell, d, nullptr));
}

Ref fold_result(const IntegerCells& c, Fold fold, bool running) {
  const bool extreme = fold == Fold::kMax || fold == Fold::kMin;
  const int type = extreme ? c.descr->type_num : total_type(c.descr);
  if (!running) {
    if (c.size == 0 && extreme) return Ref();  // numpy refuses an empty array: its error
    std::uint64_t total = fold == Fold::kProduct ? 1 : 0;  // an empty array's sum or product
    if (c.size > 0) fold_any(c, fold, false, &total);
    return scalar_of(type, total);
  }
  npy_intp n = c.size;
  Ref out = Ref::steal(PyArray_SimpleNew(1, &n, type));
  if (!out) return Ref();
  auto* totals =
      static_cast<std::uint64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
  fold_any(c, fold, true, totals);  // every total type is 8 bytes wide
  return out;
}

}  // namespace

Ref integer_loop_result(State& st, PyObject* func, PyObject* const* data, Py_ssize_t ndata,
                        PyObject* kwnames) {
  if (kwnames != nullptr || ndata != 1 || !numpy_routines_own(st)) return Ref();
  Fold fold = Fold::kSum;
  bool running = false;
  if (func == st.np_nansum.get()) {
    fold = Fold::kSum;
  } else if (func == st.np_nanprod.get()) {
    fold = Fold::kProduct;
  } else if (func == st.np_nancumsum.get()) {
    fold = Fold::kSum, running = true;
  } else if (func == st.np_nancumprod.get()) {
    fold = Fold::kProduct, running = true;
  } else if (func == st.np_nanmax.get()) {
    fold = Fold::kMax;
  } else if (func == st.np_nanmin.get()) {
    fold = Fold::kMin;
  } else {
    return Ref();
  }
  IntegerCells cells;
  if (!read_cells(data[0], cells)) return Ref();
  return fold_result(cells, fold, running);
}

}  // namespace qx::expression::functions::registry
