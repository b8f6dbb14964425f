// Columns of numbers as numpy's routines read them (columns.h).
#include "expression/functions/columns.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/cpu.h"
#include "common/numpy.h"  // before numpy/arrayscalars.h

#include <numpy/arrayscalars.h>

namespace qx::expression::functions {

// ---------------------------------------------------------------------------------------------
// Lists and object arrays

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

// The number of cells of a list or a one-dimensional object array.
npy_intp objects_size(PyObject* value) {
  return PyList_CheckExact(value) ? PyList_GET_SIZE(value)
                                  : PyArray_DIM(reinterpret_cast<PyArrayObject*>(value), 0);
}

// The value of a cell of a float64 reading: None as NaN, a bool as 0 or 1, an int (within 64
// bits) cast as numpy casts it.
double as_double(PyObject* o) {
  if (o == Py_None) return std::numeric_limits<double>::quiet_NaN();
  if (PyBool_Check(o)) return o == Py_True ? 1.0 : 0.0;
  if (PyLong_CheckExact(o)) return static_cast<double>(PyLong_AsLongLong(o));
  return PyFloat_AS_DOUBLE(o);
}

}  // namespace

ObjectReading read_objects(PyObject* value) {
  ObjectReading out;
  if (!holds_objects(value)) return out;
  const bool list = PyList_CheckExact(value);
  auto* a = reinterpret_cast<PyArrayObject*>(value);
  out.size = objects_size(value);
  if (out.size == 0) return out;
  if (list) {
    out.items = reinterpret_cast<PyListObject*>(value)->ob_item;
  } else if (PyArray_STRIDE(a, 0) == sizeof(PyObject*) && PyArray_ISALIGNED(a)) {
    out.items = reinterpret_cast<PyObject* const*>(PyArray_DATA(a));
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

// ---------------------------------------------------------------------------------------------
// The column

bool Column::read_other(PyObject* value, npy_intp most) {
  scalar = objects = false;
  if (PyArray_CheckExact(value)) {
    // (An array of numbers is read inline; a byte-swapped one is not read.)
    auto* a = reinterpret_cast<PyArrayObject*>(value);
    if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_OBJECT) return false;
    type = NPY_OBJECT;
    return read_objects_of(value, most);
  }
  if (PyList_CheckExact(value)) return read_objects_of(value, most);
  // numpy's integer and boolean scalars: one cell. The type of each is numpy's bool or one whose
  // own base is numpy's signed or unsigned integer, save timedelta64 (one of its signed integers,
  // but no integer type's cell); that is looked at first, as the test of numpy's own scalar types
  // goes through each of them.
  PyTypeObject* t = Py_TYPE(value);
  const bool integer =
      t == &PyBoolArrType_Type || t->tp_base == &PyUnsignedIntegerArrType_Type ||
      (t->tp_base == &PySignedIntegerArrType_Type && t != &PyTimedeltaArrType_Type);
  if (!integer || !PyArray_CheckAnyScalarExact(value)) return false;
  PyArray_Descr* descr = PyArray_DescrFromScalar(value);
  if (descr == nullptr) {
    PyErr_Clear();
    return false;
  }
  char cell[sizeof one];
  PyArray_ScalarAsCtype(value, cell);
  hold(descr->type_num, cell, PyDataType_ELSIZE(descr));
  Py_DECREF(descr);  // numpy's own descriptor of a builtin type: never the last reference
  return true;
}

void Column::hold(int cell_type, const void* cell, npy_intp cell_width) {
  type = cell_type;
  kind = cell_type == NPY_DOUBLE ? Kind::kFloat64 : Kind::kInteger;
  std::memcpy(one, cell, static_cast<size_t>(cell_width));
  cells = one;
  width = cell_width;
  stride = 0;
  size = 1;
  aligned = true;
  scalar = true;
}

bool Column::read_objects_of(PyObject* value, npy_intp most) {
  if (objects_size(value) > most) return false;
  const ObjectReading r = read_objects(value);
  if (r.reading == Reading::kOther) return false;
  size = r.size;
  aligned = objects = true;
  if (r.reading == Reading::kFloat64 && r.floats_only && r.items != nullptr) {
    kind = Kind::kObjects;
    type = NPY_DOUBLE;
    cells = reinterpret_cast<const char*>(r.items);
    stride = width = sizeof(PyObject*);
    return true;
  }
  // The reading, made once, as the C++ array it is (its cells written with memcpy, which
  // begins their lifetime in the bytes). Making it runs no code of a caller's: the items are
  // those read_objects read.
  const Items item{value, PyList_CheckExact(value) != 0};
  kind = r.reading == Reading::kFloat64 ? Kind::kFloat64 : Kind::kInteger;
  type = r.reading == Reading::kFloat64 ? NPY_DOUBLE
         : r.reading == Reading::kInt64 ? NPY_INT64
                                        : NPY_BOOL;
  stride = width = r.reading == Reading::kBool ? 1 : 8;
  reading = std::make_unique_for_overwrite<std::byte[]>(static_cast<size_t>(size * width));
  std::byte* out = reading.get();
  for (npy_intp i = 0; i < size; ++i) {
    PyObject* o = item(i);
    if (r.reading == Reading::kFloat64) {
      const double v = as_double(o);
      std::memcpy(out + i * width, &v, sizeof v);
    } else if (r.reading == Reading::kInt64) {
      const std::int64_t v = PyLong_AsLongLong(o);
      std::memcpy(out + i * width, &v, sizeof v);
    } else {
      const npy_bool v = o == Py_True;
      std::memcpy(out + i * width, &v, sizeof v);
    }
  }
  cells = reinterpret_cast<const char*>(out);
  return true;
}

namespace {

// Whether one of n float cells of `Bytes` bytes, side by side, is a gap, each run's test
// vectorised.
template <std::size_t Bytes>
QX_CPU_VARIANTS QX_VECTORISED bool any_float_gap(const char* cells, npy_intp n, bool inf_counts) {
  using U = typename FloatBits<Bytes>::U;
  for (npy_intp from = 0; from < n; from += kGapRun) {
    const npy_intp end = std::min(n, from + kGapRun);
    U found = 0;  // (an integer or, which vectorises)
    for (npy_intp i = from; i < end; ++i) {
      U bits;
      std::memcpy(&bits, cells + i * static_cast<npy_intp>(Bytes), Bytes);
      found |= static_cast<U>(is_gap<Bytes>(bits, inf_counts));
    }
    if (found != 0) return true;
  }
  return false;
}

// The same of cells `stride` bytes apart, read one by one: a vector loop would gather them a
// lane at a time. Each run keeps the largest magnitude of its cells, a gap where any cell is one
// (four of them, each of every fourth cell, so that each comparison waits on the one four cells
// back).
template <std::size_t Bytes>
__attribute__((optimize("no-tree-vectorize"))) bool any_float_gap_apart(const char* cells,
                                                                        npy_intp stride, npy_intp n,
                                                                        bool inf_counts) {
  using B = FloatBits<Bytes>;
  using U = typename B::U;
  auto magnitude = [cells, stride](npy_intp i) {
    U bits;
    std::memcpy(&bits, cells + i * stride, Bytes);
    return static_cast<U>(bits & B::kMagnitude);
  };
  for (npy_intp from = 0; from < n; from += kGapRun) {
    const npy_intp end = std::min(n, from + kGapRun);
    U top[4] = {0, 0, 0, 0};
    npy_intp i = from;
    for (; i + 4 <= end; i += 4) {
      for (int k = 0; k < 4; ++k) top[k] = std::max(top[k], magnitude(i + k));
    }
    for (; i < end; ++i) top[0] = std::max(top[0], magnitude(i));
    if (is_gap<Bytes>(std::max(std::max(top[0], top[1]), std::max(top[2], top[3])), inf_counts)) {
      return true;
    }
  }
  return false;
}

// The same of any cells; a few of them read one by one here, where the set-up of either loop
// would cost more than they do.
template <std::size_t Bytes>
bool any_gap(const char* cells, npy_intp stride, npy_intp n, bool inf_counts) {
  if (n > 16) {
    return stride == static_cast<npy_intp>(Bytes)
               ? any_float_gap<Bytes>(cells, n, inf_counts)
               : any_float_gap_apart<Bytes>(cells, stride, n, inf_counts);
  }
  for (npy_intp i = 0; i < n; ++i) {
    typename FloatBits<Bytes>::U bits;
    std::memcpy(&bits, cells + i * stride, Bytes);
    if (is_gap<Bytes>(bits, inf_counts)) return true;
  }
  return false;
}

}  // namespace

bool cells_have_gap(const char* cells, npy_intp stride, npy_intp n, int bytes, bool inf_counts) {
  switch (bytes) {
    case 8: return any_gap<8>(cells, stride, n, inf_counts);
    case 4: return any_gap<4>(cells, stride, n, inf_counts);
    default: return any_gap<2>(cells, stride, n, inf_counts);
  }
}

bool Column::has_gap(bool inf_counts) const {
  switch (kind) {
    case Kind::kFloat64:
    case Kind::kFloat32:
    case Kind::kFloat16:
      return cells_have_gap(cells, stride, size, static_cast<int>(width), inf_counts);
    case Kind::kObjects: {
      auto* items = reinterpret_cast<PyObject* const*>(cells);
      for (npy_intp i = 0; i < size; ++i) {
        const double v = items[i] == Py_None ? std::numeric_limits<double>::quiet_NaN()
                                             : PyFloat_AS_DOUBLE(items[i]);
        if (is_gap<8>(std::bit_cast<std::uint64_t>(v), inf_counts)) return true;
      }
      return false;
    }
    default: return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Blocks

#ifdef QX_WIDE
bool wide_machine() {
#if defined(QX_CPU_VARIANT_DEFAULT) || defined(QX_CPU_VARIANT_AVX2)
  return false;  // a build for a machine without AVX-512 (common/cpu.h)
#else
  static const bool wide = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512dq");
  }();
  return wide;
#endif
}
#endif

namespace {

// numpy's float16 cells as a type of their own (npy_half is npy_uint16's C type).
struct HalfCell {
  npy_half bits;
};

// A cell at `p` of C type T (BoolCell for numpy's booleans, HalfCell for its float16 cells,
// PyObject* for an item of floats and None) as float64, as numpy casts it, then as `F` reads it.
template <class T, Fill F>
inline double cast_cell(const char* p) {
  if constexpr (std::is_same_v<T, BoolCell>) {
    // 1.0's bits or none, masked: over cells apart the compiler would otherwise branch on each
    // cell, which costs a misprediction for every other one of a mixed column.
    constexpr std::uint64_t kOne = 0x3FF0000000000000;
    return std::bit_cast<double>(-static_cast<std::uint64_t>(*p != 0) & kOne);
  } else {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::is_same_v<T, PyObject*>) {
      return filled<F>(v == Py_None ? std::numeric_limits<double>::quiet_NaN()
                                    : PyFloat_AS_DOUBLE(v));
    } else if constexpr (std::is_same_v<T, HalfCell>) {
      return filled<F>(half_to_double(v.bits));
    } else if constexpr (std::is_floating_point_v<T>) {
      return filled<F>(static_cast<double>(v));
    } else {
      return as_float64(v);
    }
  }
}

// n cells `stride` bytes apart, cast (cast_cell) into `out`: a loop with a constant stride where
// they lie side by side, which vectorises.
template <class T, Fill F>
QX_CPU_VARIANTS QX_VECTORISED void cast_cells(const char* cells, npy_intp stride, npy_intp n,
                                              double* __restrict out) {
  constexpr npy_intp kWidth = std::is_same_v<T, BoolCell> ? 1 : sizeof(T);
  if (stride == kWidth) {
    for (npy_intp i = 0; i < n; ++i) out[i] = cast_cell<T, F>(cells + i * kWidth);
  } else {
    for (npy_intp i = 0; i < n; ++i) out[i] = cast_cell<T, F>(cells + i * stride);
  }
}

// The cast of a float type's cells under each fill.
template <class T>
auto float_cast(Fill fill) {
  switch (fill) {
    case Fill::kZero: return &cast_cells<T, Fill::kZero>;
    case Fill::kNanZero: return &cast_cells<T, Fill::kNanZero>;
    case Fill::kNanOne: return &cast_cells<T, Fill::kNanOne>;
    default: return &cast_cells<T, Fill::kNone>;
  }
}

}  // namespace

ColumnBlocks::ColumnBlocks(const Column& column, Fill fill) : column_(&column) {
  switch (column.kind) {
    case Column::Kind::kFloat64: cast_ = float_cast<double>(fill); return;
    case Column::Kind::kFloat32: cast_ = float_cast<float>(fill); return;
    case Column::Kind::kFloat16: cast_ = float_cast<HalfCell>(fill); return;
    case Column::Kind::kObjects: cast_ = float_cast<PyObject*>(fill); return;
    case Column::Kind::kInteger: break;
  }
  // Integer cells, by width and sign (numpy's long and long long are one C type here).
  switch (column.type) {
    case NPY_BOOL: cast_ = &cast_cells<BoolCell, Fill::kNone>; return;
    case NPY_BYTE: cast_ = &cast_cells<std::int8_t, Fill::kNone>; return;
    case NPY_UBYTE: cast_ = &cast_cells<std::uint8_t, Fill::kNone>; return;
    case NPY_SHORT: cast_ = &cast_cells<std::int16_t, Fill::kNone>; return;
    case NPY_USHORT: cast_ = &cast_cells<std::uint16_t, Fill::kNone>; return;
    case NPY_INT: cast_ = &cast_cells<std::int32_t, Fill::kNone>; return;
    case NPY_UINT: cast_ = &cast_cells<std::uint32_t, Fill::kNone>; return;
    case NPY_LONG:
    case NPY_LONGLONG: cast_ = &cast_cells<std::int64_t, Fill::kNone>; return;
    default: cast_ = &cast_cells<std::uint64_t, Fill::kNone>; return;
  }
}

static_assert(sizeof(npy_long) == 8 && sizeof(npy_longlong) == 8, "numpy's long is 64 bits");

namespace {

// out[i] = (out[i] - mean)², in a loop that vectorises.
QX_CPU_VARIANTS QX_VECTORISED void square_deviations(double* out, npy_intp n, double mean) {
  for (npy_intp i = 0; i < n; ++i) {
    const double d = out[i] - mean;
    out[i] = d * d;
  }
}

// out[i] *= w[i], in a loop that vectorises.
QX_CPU_VARIANTS QX_VECTORISED void multiply_cells(double* __restrict out,
                                                  const double* __restrict w, npy_intp n) {
  for (npy_intp i = 0; i < n; ++i) out[i] *= w[i];
}

// out[i] *= w[i], a gap of w (NaN or an infinity) read as 0.
QX_CPU_VARIANTS QX_VECTORISED void multiply_zero_filled(double* __restrict out,
                                                        const double* __restrict w, npy_intp n) {
  for (npy_intp i = 0; i < n; ++i) out[i] *= filled<Fill::kZero>(w[i]);
}

}  // namespace

void SquareBlocks::block(npy_intp from, npy_intp n, double* out) const {
  x_->block(from, n, out);
  square_deviations(out, n, mean_);
}

void ProductBlocks::block(npy_intp from, npy_intp n, double* out) const {
  if (w_cells_ != nullptr) {
    x_->block(from, n, out);
    multiply_zero_filled(out, w_cells_ + from, n);
    return;
  }
  alignas(64) double w[kBlock];
  for (npy_intp done = 0; done < n; done += kBlock) {
    const npy_intp count = std::min(kBlock, n - done);
    x_->block(from + done, count, out + done);
    w_->block(from + done, count, w);
    multiply_cells(out + done, w, count);
  }
}

double sum_blocks(const Blocks& blocks, npy_intp from, npy_intp n) {
  if (n <= kBlock) {
    alignas(64) double run[kBlock];
    blocks.block(from, n, run);
    return pairwise_sum<double>(Plain<double>{run}, 0, n);
  }
  npy_intp half = n / 2;
  half -= half % 8;
  return sum_blocks(blocks, from, half) + sum_blocks(blocks, from + half, n - half);
}

double blocked_sum(const Blocks& blocks, npy_intp n, npy_intp block) {
  double total = 0.0;
  for (npy_intp i = 0; i < n; i += block) total += sum_blocks(blocks, i, std::min(block, n - i));
  return total;
}

double checked_sum_blocks(const Blocks& blocks, npy_intp from, npy_intp n, int watched,
                          bool& stopped) {
  if (n <= kChecked) return sum_blocks(blocks, from, n);
  npy_intp half = n / 2;
  half -= half % 8;
  double first = 0.0;
  auto sum_first = [&] { first = checked_sum_blocks(blocks, from, half, watched, stopped); };
  run_fenced(sum_first);  // summed before the flags are read
  if (stopped || flags_set<FlagSource::kArithmetic>(watched) != 0) {
    stopped = true;
    return first;
  }
  return first + checked_sum_blocks(blocks, from + half, n - half, watched, stopped);
}

// ---------------------------------------------------------------------------------------------
// numpy's order of summation and of multiplication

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

template <class T>
bool sums_pairwise(const Float64Loop& add) {
  if (add.loop == nullptr) return false;
  const std::vector<T> cells = probe_cells<T>(8192, false);
  for (npy_intp n : kProbeLengths) {
    const T numpy = reduce_with<T>(add, T{0}, cells.data(), n);
    const T ours = T{0} + pairwise_sum<T>(Plain<T>{cells.data()}, 0, n);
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

// ---------------------------------------------------------------------------------------------
// Copies

namespace {

// out[i] = in[i], or `fill` where it is a gap (`out` may be `in`).
QX_CPU_VARIANTS QX_VECTORISED void fill_cells(const double* in, npy_intp n, bool inf_counts,
                                              double fill, double* out) {
  if (inf_counts) {
    for (npy_intp i = 0; i < n; ++i) out[i] = fill_gap(in[i], true, fill);
  } else {
    for (npy_intp i = 0; i < n; ++i) out[i] = fill_gap(in[i], false, fill);
  }
}

}  // namespace

// A new float64 array of the column's cells from `from` on as numpy casts them, and the flags the
// cast raised (widening a float32 signalling NaN raises the invalid flag, as numpy's cast does).
Ref cast_copy(const Column& column, npy_intp from, int& raised) {
  npy_intp n = column.size - from;
  Ref copy = Ref::steal(PyArray_SimpleNew(1, &n, NPY_DOUBLE));
  if (!copy) return Ref();
  auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(copy.get())));
  raised = raised_flags<FlagSource::kArithmetic>(
      [&] { ColumnBlocks(column, Fill::kNone).block(from, n, out); });
  return copy;
}

Ref filled_copy(const Column& column, bool inf_counts, double fill, NumpyState& numpy,
                npy_intp from) {
  npy_intp n = column.size - from;
  if (column.kind == Column::Kind::kFloat64 && column.plain()) {
    Ref copy = Ref::steal(PyArray_SimpleNew(1, &n, NPY_DOUBLE));
    if (!copy) return Ref();
    auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(copy.get())));
    fill_cells(reinterpret_cast<const double*>(column.cells) + from, n, inf_counts, fill, out);
    return copy;
  }
  int raised = 0;
  Ref copy = cast_copy(column, from, raised);
  if (!copy || numpy.reported(raised) != 0) return Ref();
  auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(copy.get())));
  fill_cells(out, n, inf_counts, fill, out);
  return copy;
}

// At once where the cells lie side by side, else each as a word of its width, cell by cell (a
// vector loop would gather them a lane at a time, slower than the scalar loop).
__attribute__((optimize("no-tree-vectorize"))) void gather_cells(const char* cells, npy_intp stride,
                                                                 npy_intp width, npy_intp n,
                                                                 char* out) {
  if (stride == width) {
    std::memcpy(out, cells, static_cast<size_t>(n * width));
    return;
  }
  auto words = [&](auto word) {
    constexpr auto kWidth = sizeof word;
#pragma GCC unroll 4
    for (npy_intp i = 0; i < n; ++i) std::memcpy(out + i * kWidth, cells + i * stride, kWidth);
  };
  switch (width) {
    case 1: words(std::uint8_t{}); break;
    case 2: words(std::uint16_t{}); break;
    case 4: words(std::uint32_t{}); break;
    default: words(std::uint64_t{}); break;
  }
}

Ref column_copy(const Column& column) {
  if (column.kind == Column::Kind::kObjects) {
    int raised = 0;  // (items are read with no cast: no flag)
    return cast_copy(column, 0, raised);
  }
  npy_intp n = column.size;
  Ref copy = Ref::steal(PyArray_SimpleNew(1, &n, column.type));
  if (!copy) return Ref();
  gather_cells(column.cells, column.stride, column.width, n,
               PyArray_BYTES(reinterpret_cast<PyArrayObject*>(copy.get())));
  return copy;
}

bool gather_without_gap(const Column& column, bool inf_counts, char* out) {
  const npy_intp n = column.size, width = column.width;
  for (npy_intp from = 0; from < n; from += kGapRun) {
    const npy_intp m = std::min(kGapRun, n - from);
    gather_cells(column.cells + from * column.stride, column.stride, width, m, out + from * width);
    if (cells_have_gap(out + from * width, width, m, static_cast<int>(width), inf_counts)) {
      return false;
    }
  }
  return true;
}

Ref narrow_copy_without_gap(const Column& column, bool inf_counts) {
  if (column.stride == column.width) {
    return column.has_gap(inf_counts) ? Ref() : column_copy(column);
  }
  npy_intp n = column.size;
  Ref copy = Ref::steal(PyArray_SimpleNew(1, &n, column.type));
  if (!copy) return Ref();
  char* out = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(copy.get()));
  return gather_without_gap(column, inf_counts, out) ? std::move(copy) : Ref();
}

Ref cast_filled(const Column& column, bool inf_counts, double fill, NumpyState& numpy) {
  if (column.kind == Column::Kind::kInteger) return column_copy(column);
  if (column.narrow()) {
    Ref copy = narrow_copy_without_gap(column, inf_counts);
    if (copy || PyErr_Occurred()) return copy;
  }
  return filled_copy(column, inf_counts, fill, numpy);
}

void Column::gather_apart() {
  if (kind != Kind::kInteger || scalar || (stride == width && aligned)) return;
  auto side_by_side =
      std::make_unique_for_overwrite<std::byte[]>(static_cast<size_t>(size * width));
  gather_cells(cells, stride, width, size, reinterpret_cast<char*>(side_by_side.get()));
  reading = std::move(side_by_side);
  cells = reinterpret_cast<const char*>(reading.get());
  stride = width;
  aligned = true;
}

QX_CPU_VARIANTS QX_VECTORISED bool float32_has_gap(const void* cells, npy_intp n,
                                                   bool& nonnegative) {
  const auto* bits = static_cast<const std::uint32_t*>(cells);
  nonnegative = true;
  constexpr npy_intp kRun = 2048;
  for (npy_intp from = 0; from < n; from += kRun) {
    const npy_intp end = std::min(n, from + kRun);
    // Read as unsigned integers, the bits of +inf and all above them are NaN or have the sign
    // bit set: the gaps of a run of numbers none of which is negative, its sign bit taken as
    // part of its magnitude. Past the first run that holds another cell, gaps alone are sought.
    // (Each test gathered with an integer or, which vectorises.)
    if (nonnegative) {
      std::uint32_t other = 0;
      for (npy_intp i = from; i < end; ++i) {
        other |= static_cast<std::uint32_t>(bits[i] >= 0x7f800000U);
      }
      if (other == 0) continue;
      nonnegative = false;
    }
    std::uint32_t gap = 0;
    for (npy_intp i = from; i < end; ++i) {
      gap |= static_cast<std::uint32_t>(is_gap<4>(bits[i], true));
    }
    if (gap != 0) return true;
  }
  return false;
}

}  // namespace qx::expression::functions
