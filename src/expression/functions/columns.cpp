// Columns of numbers as numpy's routines read them (columns.h).
#include "expression/functions/columns.h"

#include <algorithm>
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
// a factor of two of 1, so that a product of thousands neither overflows nor underflows. Float
// cells spread over fewer binades, within float32's range.
template <class T>
std::vector<T> probe_cells(size_t n, bool near_one) {
  std::vector<T> cells(n);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (T& cell : cells) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    const double mantissa = static_cast<double>(static_cast<std::int64_t>(x >> 11) - (1LL << 52));
    const int spread =
        sizeof(T) == 8 ? static_cast<int>(x >> 58) - 80 : static_cast<int>(x >> 60) - 60;
    cell =
        static_cast<T>(near_one ? 1.0 + std::ldexp(mantissa, -54) : std::ldexp(mantissa, spread));
  }
  return cells;
}

// The lengths at which numpy's summation changes shape, and a few beyond.
constexpr npy_intp kProbeLengths[] = {1,   5,   7,   8,   9,   15,   16,   17,   100,  127, 128,
                                      129, 136, 255, 256, 257, 1000, 1001, 4097, 8191, 8192};

template <class T>
bool same_bits(T a, T b) {
  return std::bit_cast<BitsOf<T>>(a) == std::bit_cast<BitsOf<T>>(b);
}

// numpy's reduction of n cells of T into `acc` by the loop.
template <class T>
T reduce_with(const Float64Loop& loop, T acc, const T* cells, npy_intp n) {
  reduce_cells(loop, reinterpret_cast<char*>(&acc), reinterpret_cast<const char*>(cells), n,
               sizeof(T));
  return acc;
}

}  // namespace

#ifdef QX_WIDE
bool wide_machine() {
  static const bool wide = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  }();
  return wide;
}
#endif

template <class T>
bool sums_pairwise(const Float64Loop& add) {
  if (add.loop == nullptr) return false;
  const std::vector<T> cells = probe_cells<T>(8192, false);
  const T* p = cells.data();
  for (npy_intp n : kProbeLengths) {
    const T numpy = reduce_with<T>(add, T{0}, p, n);
    const T ours = T{0} + pairwise_sum<T>([p](npy_intp i) { return p[i]; }, 0, n);
    if (!same_bits(numpy, ours)) return false;
  }
  return true;
}

template <class T>
bool multiplies_in_order(const Float64Loop& multiply) {
  if (multiply.loop == nullptr) return false;
  const std::vector<T> cells = probe_cells<T>(8192, true);
  for (npy_intp n : kProbeLengths) {
    T ours = T{1};
    for (npy_intp i = 0; i < n; ++i) ours *= cells[static_cast<size_t>(i)];
    if (!same_bits(reduce_with<T>(multiply, T{1}, cells.data(), n), ours)) return false;
  }
  return true;
}

template bool sums_pairwise<double>(const Float64Loop&);
template bool sums_pairwise<float>(const Float64Loop&);
template bool multiplies_in_order<double>(const Float64Loop&);
template bool multiplies_in_order<float>(const Float64Loop&);

namespace {

// How a list's or an object array's cell takes part in its reading.
enum CellKind : unsigned { kFloat = 1, kGap = 2, kBool = 4, kInt = 8, kOtherCell = 16 };

unsigned kind_of(PyObject* o) {
  if (o == Py_None) return kGap;
  if (PyFloat_CheckExact(o) || Py_IS_TYPE(o, &PyDoubleArrType_Type)) {
    return std::isnan(PyFloat_AS_DOUBLE(o)) ? kFloat | kGap : kFloat;
  }
  if (PyBool_Check(o)) return kBool;
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return kOtherCell;
    }
    return kInt;
  }
  return kOtherCell;  // a text, another object, or an object array's empty cell
}

// The item i of a list or object array, borrowed.
struct Items {
  PyObject* value;
  bool list;
  PyObject* operator()(npy_intp i) const {
    if (list) return PyList_GET_ITEM(value, i);
    auto* a = reinterpret_cast<PyArrayObject*>(value);
    PyObject* o;
    std::memcpy(&o, PyArray_BYTES(a) + i * PyArray_STRIDE(a, 0), sizeof o);
    return o;
  }
};

// The value of a cell of a float64 reading.
double as_double(PyObject* o) {
  if (o == Py_None) return std::numeric_limits<double>::quiet_NaN();
  if (PyBool_Check(o)) return o == Py_True ? 1.0 : 0.0;
  if (PyLong_CheckExact(o)) return static_cast<double>(PyLong_AsLongLong(o));  // within 64 bits
  return PyFloat_AS_DOUBLE(o);
}

}  // namespace

bool holds_objects(PyObject* value) {
  if (PyList_CheckExact(value)) return true;
  if (!PyArray_CheckExact(value)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(value);
  return PyArray_NDIM(a) == 1 && PyArray_TYPE(a) == NPY_OBJECT;
}

bool converted_first(PyObject* value) {
  if (PyList_CheckExact(value)) return true;
  if (!PyArray_CheckExact(value)) return false;
  const int type = PyArray_TYPE(reinterpret_cast<PyArrayObject*>(value));
  return type == NPY_OBJECT || type == NPY_FLOAT || type == NPY_HALF;
}

ObjectReading read_objects(PyObject* value) {
  ObjectReading out;
  const bool list = PyList_CheckExact(value);
  if (!list) {
    if (!PyArray_CheckExact(value)) return out;
    auto* a = reinterpret_cast<PyArrayObject*>(value);
    if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_OBJECT) return out;
  }
  auto* a = reinterpret_cast<PyArrayObject*>(value);
  out.size = list ? PyList_GET_SIZE(value) : PyArray_DIM(a, 0);
  if (out.size == 0) return out;
  if (list) {
    out.items = reinterpret_cast<PyListObject*>(value)->ob_item;
  } else if (PyArray_STRIDE(a, 0) == sizeof(PyObject*) && PyArray_ISALIGNED(a)) {
    out.items = static_cast<PyObject* const*>(PyArray_DATA(a));
  }
  const Items item{value, list};
  unsigned seen = 0;
  for (npy_intp i = 0; i < out.size && (seen & kOtherCell) == 0; ++i) {
    PyObject* o = item(i);
    seen |= o == nullptr ? kOtherCell : kind_of(o);
  }
  if ((seen & kOtherCell) != 0) return out;
  out.floats_only = (seen & (kBool | kInt)) == 0;
  if ((seen & kGap) != 0 || seen == kFloat) {
    out.reading = Reading::kFloat64;
  } else if (seen == kInt) {
    out.reading = Reading::kInt64;
  } else if (seen == kBool) {
    out.reading = Reading::kBool;
  }
  return out;
}

namespace {

// The reading `r` of `value` (read_objects) as a new numpy array.
Ref reading_array(PyObject* value, const ObjectReading& r) {
  const int type = r.reading == Reading::kFloat64 ? NPY_DOUBLE
                   : r.reading == Reading::kInt64 ? NPY_INT64
                                                  : NPY_BOOL;
  npy_intp n = r.size;
  Ref out = Ref::steal(PyArray_SimpleNew(1, &n, type));
  if (!out) return Ref();
  // (Making the array runs no code of a caller's: the items are those read_objects read.)
  const Items item{value, PyList_CheckExact(value) != 0};
  void* cells = PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get()));
  for (npy_intp i = 0; i < n; ++i) {
    PyObject* o = item(i);
    if (r.reading == Reading::kFloat64) {
      static_cast<double*>(cells)[i] = as_double(o);
    } else if (r.reading == Reading::kInt64) {
      static_cast<std::int64_t*>(cells)[i] = PyLong_AsLongLong(o);
    } else {
      static_cast<npy_bool*>(cells)[i] = o == Py_True;
    }
  }
  return out;
}

}  // namespace

Ref numeric_reading_here(PyObject* value) {
  const ObjectReading r = read_objects(value);
  return r.reading == Reading::kOther ? Ref() : reading_array(value, r);
}

Ref integer_reading_here(PyObject* value) {
  const bool list = PyList_CheckExact(value);
  if (!list &&
      !(PyArray_CheckExact(value) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(value)) == 1 &&
        PyArray_TYPE(reinterpret_cast<PyArrayObject*>(value)) == NPY_OBJECT)) {
    return Ref();
  }
  const Items item{value, list};
  npy_intp n =
      list ? PyList_GET_SIZE(value) : PyArray_DIM(reinterpret_cast<PyArrayObject*>(value), 0);
  if (n == 0) return Ref();
  // Read as they are met, in one pass that ends at the first cell of another kind (a float: the
  // reading is then float64, read in place as a Column).
  const bool bools = PyBool_Check(item(0));
  Ref out = Ref::steal(PyArray_SimpleNew(1, &n, bools ? NPY_BOOL : NPY_INT64));
  if (!out) return Ref();
  void* cells = PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get()));
  for (npy_intp i = 0; i < n; ++i) {
    PyObject* o = item(i);
    if (o == nullptr) return Ref();
    if (bools) {
      if (!PyBool_Check(o)) return Ref();
      static_cast<npy_bool*>(cells)[i] = o == Py_True;
      continue;
    }
    if (!PyLong_CheckExact(o)) return Ref();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return Ref();
    }
    static_cast<std::int64_t*>(cells)[i] = v;
  }
  return out;
}

bool Column::read_other(PyObject* value, npy_intp most, bool narrow) {
  reading.clear();
  if (PyArray_CheckExact(value)) {
    auto* a = reinterpret_cast<PyArrayObject*>(value);
    const int type = PyArray_TYPE(a);
    if (PyArray_NDIM(a) != 1) return false;
    if (narrow && (type == NPY_FLOAT || type == NPY_HALF)) {
      if (!PyArray_ISNOTSWAPPED(a) || !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a)) {
        return false;
      }
      kind = type == NPY_FLOAT ? Kind::kFloat32 : Kind::kFloat16;
      cells = PyArray_DATA(a);
      size = PyArray_DIM(a, 0);
      return size <= most;
    }
    if (type != NPY_OBJECT) return false;
  } else if (!PyList_CheckExact(value)) {
    return false;
  }
  const bool list = PyList_CheckExact(value);
  const npy_intp n =
      list ? PyList_GET_SIZE(value) : PyArray_DIM(reinterpret_cast<PyArrayObject*>(value), 0);
  if (n > most) return false;
  const ObjectReading r = read_objects(value);
  if (r.reading != Reading::kFloat64) return false;
  size = r.size;
  if (r.floats_only && r.items != nullptr) {
    kind = Kind::kObjects;
    cells = r.items;
    return true;
  }
  reading.resize(static_cast<size_t>(size));
  const Items item{value, list};
  for (npy_intp i = 0; i < size; ++i) reading[static_cast<size_t>(i)] = as_double(item(i));
  kind = Kind::kDoubles;
  cells = reading.data();
  return true;
}

void Column::drop(npy_intp count) {
  const size_t width = kind == Kind::kObjects   ? sizeof(PyObject*)
                       : kind == Kind::kFloat32 ? sizeof(float)
                       : kind == Kind::kFloat16 ? sizeof(npy_half)
                                                : sizeof(double);
  cells = static_cast<const char*>(cells) + static_cast<size_t>(count) * width;
  size -= count;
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

// Whether one of n cells of T (float or npy_half, as its bits) is a gap.
template <class Bits, Bits kMagnitude, Bits kInfinity>
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx512f", "avx2", "default"),
               optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
bool any_gap(const Bits* cells, npy_intp n, bool inf_counts) {
  const Bits least = inf_counts ? kInfinity : static_cast<Bits>(kInfinity + 1);
  Bits found = 0;
  for (npy_intp i = 0; i < n; ++i) found |= static_cast<Bits>((cells[i] & kMagnitude) >= least);
  return found != 0;
}

}  // namespace

Ref filled_copy(const Column& column, bool inf_counts, double fill, NumpyState& numpy) {
  npy_intp n = column.size;
  Ref copy = Ref::steal(PyArray_SimpleNew(1, &n, NPY_DOUBLE));
  if (!copy) return Ref();
  auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(copy.get())));
  if (column.kind == Column::Kind::kDoubles) {
    fill_cells(static_cast<const double*>(column.cells), n, inf_counts, fill, out);
    return copy;
  }
  // (Widening a float32 cell raises the flag of numpy's cast, for a signalling NaN.)
  const int raised = raised_flags([&] {
    column.visit([&](auto cell) {
      for (npy_intp i = 0; i < n; ++i) out[i] = fill_gap(cell(i), inf_counts, fill);
    });
  });
  return numpy.reported(raised) == 0 ? std::move(copy) : Ref();
}

bool Column::narrow_without_gap(bool inf_counts) const {
  if (kind != Kind::kFloat32 && kind != Kind::kFloat16) return false;
  return !narrow_has_gap(cells, kind == Kind::kFloat32 ? NPY_FLOAT : NPY_HALF, size, inf_counts);
}

namespace {

// Whether `found(from, count)` holds for one of the runs of up to 2048 of n cells: the search
// ends at the first run where it does.
template <class Found>
bool in_some_run(npy_intp n, Found&& found) {
  constexpr npy_intp kRun = 2048;
  for (npy_intp from = 0; from < n; from += kRun) {
    if (found(from, std::min(kRun, n - from))) return true;
  }
  return false;
}

}  // namespace

bool narrow_has_gap(const void* cells, int type, npy_intp n, bool inf_counts) {
  return in_some_run(n, [&](npy_intp from, npy_intp count) {
    return type == NPY_FLOAT
               ? any_gap<std::uint32_t, 0x7fffffffU, 0x7f800000U>(
                     static_cast<const std::uint32_t*>(cells) + from, count, inf_counts)
               : any_gap<std::uint16_t, 0x7fff, 0x7c00>(
                     static_cast<const std::uint16_t*>(cells) + from, count, inf_counts);
  });
}

bool has_signalling_nan(const void* cells, npy_intp n) {
  const auto* bits = static_cast<const std::uint32_t*>(cells);
  return in_some_run(n, [&](npy_intp from, npy_intp count) {
    // The quiet bit taken as part of the magnitude: a signalling NaN lies strictly between +inf
    // and the first quiet NaN.
    std::uint32_t found = 0;
    for (npy_intp i = from; i < from + count; ++i) {
      const std::uint32_t m = bits[i] & 0x7fffffffU;
      found |= static_cast<std::uint32_t>(m > 0x7f800000U && m < 0x7fc00000U);
    }
    return found != 0;
  });
}

bool float32_has_gap(const void* cells, npy_intp n, bool& nonnegative) {
  const auto* bits = static_cast<const std::uint32_t*>(cells);
  nonnegative = true;
  return in_some_run(n, [&](npy_intp from, npy_intp count) {
    // Read as unsigned integers, the bits of +inf and all above them are NaN or have the sign
    // bit set: the gaps of a run of numbers none of which is negative, its sign bit taken as
    // part of its magnitude. Past the first run that holds another cell, gaps alone are sought.
    if (nonnegative &&
        !any_gap<std::uint32_t, 0xffffffffU, 0x7f800000U>(bits + from, count, true)) {
      return false;
    }
    nonnegative = false;
    return any_gap<std::uint32_t, 0x7fffffffU, 0x7f800000U>(bits + from, count, true);
  });
}

}  // namespace qx::expression::functions
