// Columns of float64 cells as numpy's routines read them (float64_cells.h).
#include "expression/functions/float64_cells.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/numpy.h"  // before numpy/arrayscalars.h

#include <numpy/arrayscalars.h>

namespace qx::expression::functions {
namespace {

// Cells of widely spread magnitudes and signs, the same at every load: a sum or a product of
// them shows the order in which it was taken in its last bits. With `near_one`, each is within
// a factor of two of 1, so that a product of thousands neither overflows nor underflows.
std::vector<double> probe_cells(size_t n, bool near_one) {
  std::vector<double> cells(n);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (double& cell : cells) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    const double mantissa = static_cast<double>(static_cast<std::int64_t>(x >> 11) - (1LL << 52));
    cell = near_one ? 1.0 + std::ldexp(mantissa, -54)
                    : std::ldexp(mantissa, static_cast<int>(x >> 58) - 80);
  }
  return cells;
}

// The lengths at which numpy's summation changes shape, and a few beyond.
constexpr npy_intp kProbeLengths[] = {1,   5,   7,   8,   9,   15,   16,   17,   100,  127, 128,
                                      129, 136, 255, 256, 257, 1000, 1001, 4097, 8191, 8192};

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace

bool sums_pairwise(const Float64Loop& add) {
  if (add.loop == nullptr) return false;
  const std::vector<double> cells = probe_cells(8192, false);
  const double* p = cells.data();
  for (npy_intp n : kProbeLengths) {
    const double numpy = reduce_float64(add, 0.0, p, n);
    const double ours = 0.0 + pairwise_sum([p](npy_intp i) { return p[i]; }, 0, n);
    if (!same_bits(numpy, ours)) return false;
  }
  return true;
}

bool multiplies_in_order(const Float64Loop& multiply) {
  if (multiply.loop == nullptr) return false;
  const std::vector<double> cells = probe_cells(8192, true);
  for (npy_intp n : kProbeLengths) {
    double ours = 1.0;
    for (npy_intp i = 0; i < n; ++i) ours *= cells[static_cast<size_t>(i)];
    if (!same_bits(reduce_float64(multiply, 1.0, cells.data(), n), ours)) return false;
  }
  return true;
}

bool Float64Column::read(PyObject* value, npy_intp most) {
  reading.clear();
  if (PyArray_CheckExact(value)) {
    auto* a = reinterpret_cast<PyArrayObject*>(value);
    if (PyArray_NDIM(a) != 1) return false;
    if (PyArray_TYPE(a) == NPY_DOUBLE) {
      if (!PyArray_ISNOTSWAPPED(a) || !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a)) {
        return false;
      }
      cells = static_cast<const double*>(PyArray_DATA(a));
      size = PyArray_DIM(a, 0);
      return size <= most;
    }
    if (PyArray_TYPE(a) != NPY_OBJECT) return false;
  } else if (!PyList_CheckExact(value)) {
    return false;
  }
  const bool list = PyList_CheckExact(value);
  auto* a = reinterpret_cast<PyArrayObject*>(value);
  const npy_intp n = list ? PyList_GET_SIZE(value) : PyArray_DIM(a, 0);
  if (n > most) return false;
  auto item = [&](npy_intp i) {
    if (list) return PyList_GET_ITEM(value, i);
    PyObject* o;
    std::memcpy(&o, PyArray_BYTES(a) + i * PyArray_STRIDE(a, 0), sizeof o);
    return o;
  };
  reading.resize(static_cast<size_t>(n));
  bool gap = false;
  for (npy_intp i = 0; i < n; ++i) {
    PyObject* o = item(i);
    double v = 0.0;
    if (o == nullptr) return false;  // an object array's empty cell
    if (o == Py_None) {
      v = std::numeric_limits<double>::quiet_NaN();
      gap = true;
    } else if (PyFloat_CheckExact(o) || Py_IS_TYPE(o, &PyDoubleArrType_Type)) {
      v = PyFloat_AS_DOUBLE(o);
      gap = gap || std::isnan(v);
    } else if (PyBool_Check(o)) {
      v = o == Py_True ? 1.0 : 0.0;
    } else if (PyLong_CheckExact(o)) {
      int overflow = 0;
      const long long k = PyLong_AsLongLongAndOverflow(o, &overflow);
      if (overflow != 0 || (k == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
      }
      v = static_cast<double>(k);
    } else {
      return false;  // a text or another object
    }
    reading[static_cast<size_t>(i)] = v;
  }
  if (!gap) return false;
  cells = reading.data();
  size = n;
  return true;
}

namespace {

// out[i] = in[i], or `fill` where it is a gap. Built for AVX-512 and AVX2 too (chosen at load
// time), whose comparisons of 64-bit integers let the loop vectorise.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx512f", "avx2", "default"),
               optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
void fill_cells(const double* __restrict in, npy_intp n, bool inf_counts, double fill,
                double* __restrict out) {
  if (inf_counts) {
    for (npy_intp i = 0; i < n; ++i) out[i] = fill_gap(in[i], true, fill);
  } else {
    for (npy_intp i = 0; i < n; ++i) out[i] = fill_gap(in[i], false, fill);
  }
}

}  // namespace

Ref filled_copy(const Float64Column& column, bool inf_counts, double fill) {
  npy_intp n = column.size;
  Ref copy = Ref::steal(PyArray_SimpleNew(1, &n, NPY_DOUBLE));
  if (!copy) return Ref();
  fill_cells(column.cells, n, inf_counts, fill,
             static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(copy.get()))));
  return copy;
}

}  // namespace qx::expression::functions
