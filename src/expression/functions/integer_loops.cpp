// The integer loop path of float_vectorize: numpy's NaN-ignoring sums, products, running totals
// and extremes, its element-wise maps and its rounding over integer and boolean input (arrays of
// one dimension, numpy's scalars and, for the maps, Python ints), run here.
//
// No integer or boolean cell is NaN, so numpy's NaN-ignoring routines come to its plain ones:
// sums and products of every integer width in the platform's integer (int64, or uint64 for the
// unsigned types; an 8-byte type keeps its own), wrapping around as numpy's integer loops do and
// warning of nothing; booleans count as 0 and 1; the extremes keep the input's type. Integer
// addition and multiplication wrap the same in any order, so the result is numpy's to the bit.
//
// The element-wise maps run the very loop numpy runs for the cells' type, found when the registry
// loaded by asking the ufunc which types it resolves to: its own loop for that type, over the
// cells in place, or its float64 loop over the cells cast to float64 as numpy's cast gives them.
// A map that raises a floating-point flag goes the general way, so numpy warns there.
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "common/cpu.h"
#include "common/numpy.h"  // before numpy/arrayscalars.h

#include <numpy/arrayscalars.h>

#include "expression/functions/columns.h"
#include "expression/functions/registry.h"

namespace qx::expression::functions::registry {
namespace {

enum class Fold { kSum, kProduct, kMax, kMin };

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
QX_VECTORISED std::uint64_t fold_from(const char* data, npy_intp from, npy_intp size,
                                      npy_intp stride, std::uint64_t acc) {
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

// The running sum or product of `size` cells into `out`, `stride` bytes apart (kStride bytes,
// when set): the operation chosen outside the loop.
template <class T, Fold kFold, npy_intp kStride = 0>
void running_from(const char* data, npy_intp size, npy_intp stride, std::uint64_t* out) {
  const npy_intp step = kStride != 0 ? kStride : stride;
  std::uint64_t acc = kFold == Fold::kProduct ? 1 : 0;
  for (npy_intp i = 0; i < size; ++i) {
    const std::uint64_t v = cell_bits<T>(data + i * step);
    acc = kFold == Fold::kProduct ? acc * v : acc + v;
    out[i] = acc;
  }
}

// One fold of every cell (at least one), the operation chosen outside the loop and a
// contiguous array read at a constant stride, so that the loop vectorises.
template <class T, Fold kFold>
std::uint64_t fold_total(const Column& c) {
  constexpr npy_intp kWidth = std::is_same_v<T, BoolCell> ? 1 : sizeof(T);
  constexpr bool kExtreme = kFold == Fold::kMax || kFold == Fold::kMin;
  if constexpr (kExtreme) {
    if constexpr (std::is_same_v<T, BoolCell>) {
      if (c.stride == kWidth) {
        // The largest boolean is true when any byte is not 0; the smallest when none is 0.
        const void* zero = std::memchr(c.cells, 0, static_cast<size_t>(c.size));
        if (kFold == Fold::kMin) return zero == nullptr;
        for (npy_intp i = 0; i < c.size; ++i) {
          if (c.cells[i] != 0) return 1;
        }
        return 0;
      }
    } else {
      T low, high;
      integer_extremes<T, kFold == Fold::kMax ? kMost : kLeast>(c.cells, c.size, c.stride, low,
                                                                high);
      const T m = kFold == Fold::kMax ? high : low;
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(m));
    }
  }
  const std::uint64_t first = kFold == Fold::kProduct ? 1 : cell_bits<T>(c.cells);
  const npy_intp from = kFold == Fold::kProduct ? 0 : 1;
  if (c.stride == kWidth) return fold_from<T, kFold, kWidth>(c.cells, from, c.size, 0, first);
  return fold_from<T, kFold>(c.cells, from, c.size, c.stride, first);
}

// Folds the cells into `out` (one total of at least one cell, or with `running` one per cell).
template <class T>
void fold_cells(const Column& c, Fold fold, bool running, std::uint64_t* out) {
  if (!running) {
    switch (fold) {
      case Fold::kSum: out[0] = fold_total<T, Fold::kSum>(c); break;
      case Fold::kProduct: out[0] = fold_total<T, Fold::kProduct>(c); break;
      case Fold::kMax: out[0] = fold_total<T, Fold::kMax>(c); break;
      case Fold::kMin: out[0] = fold_total<T, Fold::kMin>(c); break;
    }
    return;
  }
  constexpr npy_intp kWidth = std::is_same_v<T, BoolCell> ? 1 : sizeof(T);
  const bool product = fold == Fold::kProduct;
  if (c.stride == kWidth) {
    product ? running_from<T, Fold::kProduct, kWidth>(c.cells, c.size, 0, out)
            : running_from<T, Fold::kSum, kWidth>(c.cells, c.size, 0, out);
  } else {
    product ? running_from<T, Fold::kProduct>(c.cells, c.size, c.stride, out)
            : running_from<T, Fold::kSum>(c.cells, c.size, c.stride, out);
  }
}

void fold_any(const Column& c, Fold fold, bool running, std::uint64_t* out) {
  visit_number_type(
      c.type,
      [&](auto cell) {
        using T = decltype(cell);
        if constexpr (!std::is_floating_point_v<T>) fold_cells<T>(c, fold, running, out);
      },
      [] {});
}

// The type numpy gives a sum or product of a column's type: the platform's integer for booleans
// and narrower signed types, its unsigned integer for narrower unsigned ones, else the type
// itself.
int total_type(const Column& c) {
  if (c.width >= 8) return c.type;
  return PyTypeNum_ISUNSIGNED(c.type) ? NPY_UINTP : NPY_INTP;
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

Ref fold_result(const Column& c, Fold fold, bool running) {
  const bool extreme = fold == Fold::kMax || fold == Fold::kMin;
  const int type = extreme ? c.type : total_type(c);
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

// ---------------------------------------------------------------------------------------------
// Element-wise maps and rounding

// The int `v` as one cell of `type` (its low bytes), when numpy takes it beside cells of that
// type without an error: within the type's bounds, or for float64 a double as it is.
bool operand_cell(long long v, int type, char* cell) {
  if (type == NPY_DOUBLE) {
    double d = 0.0;
    if (!exact_double(v, d)) return false;
    std::memcpy(cell, &d, sizeof d);
    return true;
  }
  return visit_number_type(
      type,
      [&](auto c) {
        using T = decltype(c);
        if constexpr (std::is_integral_v<T>) {
          using Limits = std::numeric_limits<T>;
          if (Limits::is_signed ? v < static_cast<long long>(Limits::min()) : v < 0) return false;
          if (static_cast<unsigned long long>(v) > static_cast<unsigned long long>(Limits::max())) {
            return false;
          }
          const T cell_value = static_cast<T>(v);
          std::memcpy(cell, &cell_value, sizeof cell_value);
          return true;
        } else {
          return false;
        }
      },
      [] { return false; });
}

// The most cells cast to float64 for a map here.
constexpr npy_intp kMostCast = 8192;

// numpy's ufunc over the cells (with `operand`, one cell of the loop's input type, beside each
// for a binary ufunc) through `loop`: an array of the loop's type, or a numpy scalar for a
// scalar. Null with no exception set when the loop raised a floating-point flag.
Ref map_cells(const CellLoop& loop, const Column& c, const char* operand) {
  Ref descr = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(loop.out)));
  if (!descr) return Ref();
  const npy_intp itemsize = reinterpret_cast<PyArray_Descr*>(descr.get())->elsize;
  npy_intp n = c.size;
  Ref result;
  alignas(16) char one[16] = {};
  char* out = one;
  if (!c.scalar) {
    result = Ref::steal(PyArray_SimpleNew(1, &n, loop.out));
    if (!result) return Ref();
    out = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(result.get()));
  }
  // numpy runs the loop over one scalar cell with strides of 0, over an array's cells with the
  // strides of the array and of the result.
  const npy_intp out_step = c.scalar ? 0 : itemsize;
  const char* in = c.cells;
  npy_intp in_step = c.stride;
  constexpr npy_intp kInline = 16;
  double inline_cast[kInline];
  std::unique_ptr<double[]> cast;
  if (loop.out == NPY_DOUBLE) {
    // numpy casts the cells to a contiguous float64 buffer and runs the loop over that.
    double* buffer = inline_cast;
    if (n > kInline) {
      cast.reset(new double[static_cast<size_t>(n)]);
      buffer = cast.get();
    }
    ColumnBlocks(c, Fill::kNone).block(0, n, buffer);
    in = reinterpret_cast<const char*>(buffer);
    in_step = c.scalar ? 0 : sizeof(double);
  }
  if (n > 0) {
    // A unary loop reads its input and output from the first two; a binary one the operand, the
    // same cell for each, between them.
    char* args[] = {const_cast<char*>(in), operand ? const_cast<char*>(operand) : out, out};
    npy_intp steps[] = {in_step, operand ? 0 : out_step, out_step};
    const bool quiet = runs_quietly(
        [&] { reinterpret_cast<PyUFuncGenericFunction>(loop.loop)(args, &n, steps, loop.data); });
    if (!quiet) return Ref();
  }
  if (!c.scalar) return result;
  return Ref::steal(PyArray_Scalar(out, reinterpret_cast<PyArray_Descr*>(descr.get()), nullptr));
}

// numpy.round(value, decimals) of integer cells at decimals from 0 on: the cells themselves, in
// a new array (or a numpy scalar) of their type. Null with no exception set for other decimals,
// whose rounding numpy computes.
Ref round_integers(const Column& c, PyObject* decimals) {
  long long d = 0;
  if (!PyTypeNum_ISINTEGER(c.type) || !int64_value(decimals, d) || d < 0 || d > INT_MAX) {
    return Ref();
  }
  if (!c.scalar) return column_copy(c);
  Ref descr = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(c.type)));
  if (!descr) return Ref();
  return Ref::steal(PyArray_Scalar(const_cast<char*>(c.cells),
                                   reinterpret_cast<PyArray_Descr*>(descr.get()), nullptr));
}

// The maps and the rounding over the cells of an integer or boolean column (an array or a numpy
// scalar that numpy's loops read in place, aligned, or a list's or object array's reading of ints
// or bools), or of a Python int, which numpy reads as int64: null with no exception set where
// they do not run.
Ref map_result(State& st, PyObject* func, PyObject* const* data, Py_ssize_t ndata,
               const Column* column) {
  const bool round = ndata == 2 && func == st.np_round.get();
  const UfuncLoop* u = nullptr;
  if (ndata == 1) {
    for (const UfuncLoop& unary : st.unary) {
      if (func == unary.ufunc.get()) u = &unary;
    }
  } else if (!round) {
    for (const UfuncLoop* binary : {&st.multiply, &st.power, &st.true_divide}) {
      if (func == binary->ufunc.get()) u = binary;
    }
  }
  if (u == nullptr && !round) return Ref();
  Column one;
  if (column == nullptr) {
    long long v = 0;
    if (!int64_value(data[0], v)) return Ref();
    static_assert(sizeof(npy_long) == sizeof(long long), "a Python int reads as numpy's int64");
    one.hold(NPY_LONG, &v, sizeof v);
    column = &one;
  }
  const Column& c = *column;
  if (c.kind != Column::Kind::kInteger || !c.aligned) return Ref();
  if (round) return round_integers(c, data[1]);
  const CellLoop& loop = u->cells[c.type];
  // Past numpy's buffer of cast cells, numpy's own call costs no more than the pass here, which
  // a map that warns would run twice.
  if (loop.loop == nullptr || (loop.out == NPY_DOUBLE && c.size > kMostCast)) return Ref();
  if (ndata == 1) return map_cells(loop, c, nullptr);
  long long v = 0;
  alignas(16) char operand[16] = {};
  if (!int64_value(data[1], v) || !operand_cell(v, loop.out, operand)) return Ref();
  // numpy refuses integers to a negative power with its own error.
  if (u == &st.power && v < 0) return Ref();
  return map_cells(loop, c, operand);
}

}  // namespace

bool int64_value(PyObject* value, long long& out) {
  if (!PyLong_CheckExact(value)) return false;
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow || (out == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  return true;
}

bool exact_double(long long v, double& out) {
  constexpr long long kExact = 1LL << 53;  // every int up to it is a double as it is
  out = static_cast<double>(v);
  return -kExact <= v && v <= kExact;
}

Ref integer_loop_result(State& st, PyObject* func, PyObject* const* data, Py_ssize_t ndata,
                        const Column* column) {
  if (ndata < 1 || ndata > 2) return Ref();
  if (ndata == 2) return map_result(st, func, data, ndata, column);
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
    return map_result(st, func, data, ndata, column);
  }
  if (column == nullptr || column->kind != Column::Kind::kInteger) return Ref();
  return fold_result(*column, fold, running);
}

bool find_cell_loops(UfuncLoop& u, int nin) {
  if (!PyObject_TypeCheck(u.ufunc.get(), &PyUFunc_Type)) return true;
  auto* f = reinterpret_cast<PyUFuncObject*>(u.ufunc.get());
  if (f->nin != nin || f->nout != 1) return true;
  for (int type = 0; type < kCellTypes; ++type) {
    Ref descr = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type)));
    if (!descr) return false;
    // A binary ufunc's second operand: a Python int, which numpy takes at the cells' type.
    auto* python_int = reinterpret_cast<PyObject*>(&PyLong_Type);
    Ref operands = Ref::steal(nin == 1 ? PyTuple_Pack(2, descr.get(), Py_None)
                                       : PyTuple_Pack(3, descr.get(), python_int, Py_None));
    if (!operands) return false;
    Ref resolved = call_method<"resolve_dtypes">(u.ufunc.get(), operands.get());
    if (!resolved) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
      PyErr_Clear();  // no loop for the type: numpy's error at the call
      continue;
    }
    // Every operand of one type: the cells' own, or float64.
    int out = NPY_NOTYPE;
    bool alike = PyTuple_Check(resolved.get()) && PyTuple_GET_SIZE(resolved.get()) == nin + 1;
    for (int k = 0; alike && k <= nin; ++k) {
      PyObject* item = PyTuple_GET_ITEM(resolved.get(), k);
      alike = PyArray_DescrCheck(item) &&
              PyArray_ISNBO(reinterpret_cast<PyArray_Descr*>(item)->byteorder);
      if (!alike) break;
      const int t = reinterpret_cast<PyArray_Descr*>(item)->type_num;
      if (k == 0) out = t;
      alike = t == out;
    }
    if (!alike || (out != type && out != NPY_DOUBLE)) continue;
    for (int i = 0; i < f->ntypes; ++i) {
      const char* types = f->types + (nin + 1) * i;
      bool all = true;
      for (int k = 0; k <= nin; ++k) all = all && types[k] == out;
      if (all) {
        u.cells[type] = {reinterpret_cast<void*>(f->functions[i]), f->data ? f->data[i] : nullptr,
                         out};
        break;
      }
    }
  }
  return true;
}

}  // namespace qx::expression::functions::registry
