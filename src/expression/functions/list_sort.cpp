// The list module's native sort and unique (list_sort.h).
//
// np_sort holds the cells as host objects and sorts them with pandas' stable sort, comparing with
// `<`, the missing ones (NaN) set apart in input order. For cells of one numeric kind the host's
// `<` is the order of the numbers themselves, and for texts that of their code points, so the
// cells are sorted here by (value, position): equal values keep their input order, as a stable
// sort keeps them, in either direction (integer cells, whose equal values make equal host
// values, are sorted by value alone). Only then are the host objects made, in sorted order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/numpy.h"
#include "expression/functions/list_sort.h"

namespace qx::expression::functions::list_sort {
namespace {

// The cells of a one-dimensional array, read in place.
struct Cells {
  const char* data;
  npy_intp size;
  npy_intp stride;
  const char* at(npy_intp i) const { return data + i * stride; }
};

template <class T>
T cell(const Cells& c, npy_intp i) {
  T v;
  std::memcpy(&v, c.at(i), sizeof v);
  return v;
}

// The positions of the cells other than the missing ones sorted by (key, position), ascending
// or descending by key, followed or preceded by the missing ones in input order.
template <class Key>
std::vector<npy_intp> order_of(std::vector<std::pair<Key, npy_intp>>& keyed,
                               std::vector<npy_intp>& missing, bool ascending, bool missing_first) {
  if (ascending) {
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      return a.first < b.first || (!(b.first < a.first) && a.second < b.second);
    });
  } else {
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      return b.first < a.first || (!(a.first < b.first) && a.second < b.second);
    });
  }
  std::vector<npy_intp> order;
  order.reserve(keyed.size() + missing.size());
  if (missing_first) order.insert(order.end(), missing.begin(), missing.end());
  for (const auto& k : keyed) order.push_back(k.second);
  if (!missing_first) order.insert(order.end(), missing.begin(), missing.end());
  return order;
}

// The sort order of numeric cells of type T, read as Key (NaN cells missing; with kBool, every
// nonzero cell as 1).
template <class T, class Key, bool kBool = false>
std::vector<npy_intp> numeric_order(const Cells& c, bool ascending, bool missing_first) {
  std::vector<std::pair<Key, npy_intp>> keyed;
  keyed.reserve(static_cast<size_t>(c.size));
  std::vector<npy_intp> missing;
  for (npy_intp i = 0; i < c.size; ++i) {
    Key v = static_cast<Key>(cell<T>(c, i));  // NOLINT(bugprone-signed-char-misuse): int8 numbers
    if constexpr (kBool) v = v != 0;
    if constexpr (std::is_floating_point_v<Key>) {
      if (std::isnan(v)) {
        missing.push_back(i);
        continue;
      }
    }
    keyed.emplace_back(v, i);
  }
  return order_of(keyed, missing, ascending, missing_first);
}

// A text cell's code points without numpy's trailing padding.
struct Text {
  const Py_UCS4* begin;
  const Py_UCS4* end;
  bool operator<(const Text& o) const {
    return std::lexicographical_compare(begin, end, o.begin, o.end);
  }
};

Text text_at(const Cells& c, npy_intp i, npy_intp width, std::vector<Py_UCS4>& aligned) {
  const auto* p = reinterpret_cast<const Py_UCS4*>(c.at(i));
  if (reinterpret_cast<std::uintptr_t>(p) % alignof(Py_UCS4) != 0) {
    // An unaligned cell is copied into `aligned`, which holds every cell of such an array.
    const size_t at = aligned.size();
    aligned.resize(at + static_cast<size_t>(width));
    std::memcpy(aligned.data() + at, c.at(i), static_cast<size_t>(width) * sizeof(Py_UCS4));
    p = aligned.data() + at;
  }
  npy_intp n = width;
  while (n > 0 && p[n - 1] == 0) --n;
  return {p, p + n};
}

// A host value of numeric cell i (npy_bool is npy_ubyte: booleans are made apart).
template <class T>
PyObject* host_value(const Cells& c, npy_intp i) {
  const T v = cell<T>(c, i);
  if constexpr (std::is_floating_point_v<T>) {
    return PyFloat_FromDouble(static_cast<double>(v));
  } else if constexpr (std::is_signed_v<T>) {
    return PyLong_FromLongLong(static_cast<long long>(v));
  } else {
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
  }
}

// An object array of the host values of the cells in `order`; made(i) gives a new reference to
// the host value of cell i, or null with an exception set.
template <class Made>
Ref object_array(const std::vector<npy_intp>& order, Made made) {
  npy_intp n = static_cast<npy_intp>(order.size());
  Ref out = Ref::steal(PyArray_SimpleNew(1, &n, NPY_OBJECT));  // every cell null
  if (!out) return Ref();
  auto* cells = static_cast<PyObject**>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
  for (npy_intp k = 0; k < n; ++k) {
    cells[k] = made(order[static_cast<size_t>(k)]);
    if (cells[k] == nullptr) return Ref();
  }
  return out;
}

template <class T, class Key = T>
Ref sorted_numbers(const Cells& c, bool ascending, bool missing_first) {
  const std::vector<npy_intp> order = numeric_order<T, Key>(c, ascending, missing_first);
  return object_array(order, [&](npy_intp i) { return host_value<T>(c, i); });
}

// Integer cells: equal values make equal host values, so no order among them shows and the
// values alone are sorted, with no positions beside them.
template <class T>
Ref sorted_integers(const Cells& c, bool ascending) {
  std::vector<T> values(static_cast<size_t>(c.size));
  for (npy_intp i = 0; i < c.size; ++i) values[static_cast<size_t>(i)] = cell<T>(c, i);
  if (ascending) {
    std::sort(values.begin(), values.end());
  } else {
    std::sort(values.begin(), values.end(), std::greater<T>());
  }
  npy_intp n = c.size;
  Ref out = Ref::steal(PyArray_SimpleNew(1, &n, NPY_OBJECT));  // every cell null
  if (!out) return Ref();
  auto* cells = static_cast<PyObject**>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
  const Cells sorted{reinterpret_cast<const char*>(values.data()), n, sizeof(T)};
  for (npy_intp k = 0; k < n; ++k) {
    cells[k] = host_value<T>(sorted, k);
    if (cells[k] == nullptr) return Ref();
  }
  return out;
}

Ref sorted_bools(const Cells& c, bool ascending, bool missing_first) {
  const std::vector<npy_intp> order =
      numeric_order<npy_bool, int, true>(c, ascending, missing_first);
  return object_array(
      order, [&](npy_intp i) { return Py_NewRef(cell<npy_bool>(c, i) != 0 ? Py_True : Py_False); });
}

Ref sorted_texts(const Cells& c, npy_intp width, bool ascending, bool missing_first) {
  std::vector<Py_UCS4> aligned;
  aligned.reserve(static_cast<size_t>(c.size * width));  // never moves while texts point in
  std::vector<std::pair<Text, npy_intp>> keyed;
  keyed.reserve(static_cast<size_t>(c.size));
  for (npy_intp i = 0; i < c.size; ++i) keyed.emplace_back(text_at(c, i, width, aligned), i);
  std::vector<npy_intp> none;
  const std::vector<npy_intp> order = order_of(keyed, none, ascending, missing_first);
  std::vector<Text> texts(static_cast<size_t>(c.size));
  for (const auto& k : keyed) texts[static_cast<size_t>(k.second)] = k.first;
  Ref out = object_array(order, [&](npy_intp i) {
    const Text& t = texts[static_cast<size_t>(i)];
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.begin, t.end - t.begin);
  });
  if (!out && PyErr_ExceptionMatches(PyExc_ValueError)) {
    PyErr_Clear();  // a code point the host refuses: the general way decides
  }
  return out;
}

// The float16 cells as float64 (which numpy and the host hold them as exactly), with cells
// over them.
struct Widened {
  std::vector<double> values;
  Cells cells;
  explicit Widened(const Cells& c) : values(static_cast<size_t>(c.size)), cells{} {
    for (npy_intp i = 0; i < c.size; ++i) {
      values[static_cast<size_t>(i)] = half_to_double(cell<npy_half>(c, i));
    }
    cells = {reinterpret_cast<const char*>(values.data()), c.size, sizeof(double)};
  }
};

}  // namespace

Ref sorted_cells(PyObject* array, bool ascending, bool missing_first) {
  if (!PyArray_CheckExact(array)) return Ref();
  auto* a = reinterpret_cast<PyArrayObject*>(array);
  if (PyArray_NDIM(a) != 1 || !PyArray_ISNOTSWAPPED(a)) return Ref();
  const Cells c{PyArray_BYTES(a), PyArray_DIM(a, 0), PyArray_STRIDE(a, 0)};
  if (PyArray_TYPE(a) == NPY_UNICODE) {
    const npy_intp width = PyArray_ITEMSIZE(a) / static_cast<npy_intp>(sizeof(Py_UCS4));
    return sorted_texts(c, width, ascending, missing_first);
  }
  if (PyArray_TYPE(a) == NPY_HALF) {
    const Widened w(c);
    return sorted_numbers<double>(w.cells, ascending, missing_first);
  }
  return visit_number_type(
      PyArray_TYPE(a),
      [&](auto cell) {
        using T = decltype(cell);
        if constexpr (std::is_same_v<T, BoolCell>) {
          return sorted_bools(c, ascending, missing_first);
        } else if constexpr (std::is_floating_point_v<T>) {
          return sorted_numbers<T, double>(c, ascending, missing_first);
        } else {
          return sorted_integers<T>(c, ascending);
        }
      },
      [] { return Ref(); });
}

namespace {

// The key under which pandas' unique tells cells of type T apart: the value's bits, with every
// NaN one key and -0.0 the key of 0.0 for floats.
template <class T>
std::uint64_t unique_key(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(v)) return ~std::uint64_t{0};
    if (v == 0) v = 0;
    double d = static_cast<double>(v);  // exact for float32
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
  } else {
    return static_cast<std::uint64_t>(v);
  }
}

// The positions of the first cell of each distinct key, in order.
template <class Key, class KeyOf>
std::vector<npy_intp> firsts(const Cells& c, KeyOf key_of) {
  std::unordered_set<Key> seen;
  std::vector<npy_intp> positions;
  for (npy_intp i = 0; i < c.size; ++i) {
    if (seen.insert(key_of(c.at(i))).second) positions.push_back(i);
  }
  return positions;
}

// The positions of the first cell of each distinct numeric key, in order: an open-addressing
// table of the keys, at most half full.
template <class T>
std::vector<npy_intp> numeric_firsts(const Cells& c) {
  size_t capacity = 16;
  while (capacity < static_cast<size_t>(c.size) * 2) capacity *= 2;
  const size_t mask = capacity - 1;
  std::vector<std::uint64_t> keys(capacity);
  std::vector<unsigned char> used(capacity);
  std::vector<npy_intp> positions;
  for (npy_intp i = 0; i < c.size; ++i) {
    const std::uint64_t key = unique_key<T>(c.at(i));
    std::uint64_t h = key ^ (key >> 33);  // the finaliser of splitmix64
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    size_t slot = static_cast<size_t>(h) & mask;
    while (used[slot] && keys[slot] != key) slot = (slot + 1) & mask;
    if (used[slot]) continue;
    used[slot] = 1;
    keys[slot] = key;
    positions.push_back(i);
  }
  return positions;
}

// The dtype of pandas' unique of `a`, a new reference: integers and float32 and float64 come out
// of the hash table of their width, in the plain dtype of that width (a long long array gives
// int64 cells, and no dtype keeps its metadata); the cells of other types are cast back to the
// input's own dtype.
PyArray_Descr* result_descr(PyArrayObject* a) {
  const int type = PyArray_TYPE(a);
  int hashed = type;
  if (PyTypeNum_ISINTEGER(type)) {
    const bool is_signed = PyTypeNum_ISSIGNED(type);
    switch (PyArray_ITEMSIZE(a)) {
      case 1: hashed = is_signed ? NPY_INT8 : NPY_UINT8; break;
      case 2: hashed = is_signed ? NPY_INT16 : NPY_UINT16; break;
      case 4: hashed = is_signed ? NPY_INT32 : NPY_UINT32; break;
      default: hashed = is_signed ? NPY_INT64 : NPY_UINT64; break;
    }
  } else if (type != NPY_FLOAT && type != NPY_DOUBLE) {
    Py_INCREF(PyArray_DESCR(a));
    return PyArray_DESCR(a);
  }
  return PyArray_DescrFromType(hashed);
}

}  // namespace

Ref first_appearances(PyObject* array) {
  if (!PyArray_CheckExact(array)) return Ref();
  auto* a = reinterpret_cast<PyArrayObject*>(array);
  if (PyArray_NDIM(a) != 1 || !PyArray_ISNOTSWAPPED(a)) return Ref();
  const Cells c{PyArray_BYTES(a), PyArray_DIM(a, 0), PyArray_STRIDE(a, 0)};
  const npy_intp width = PyArray_ITEMSIZE(a);
  std::vector<npy_intp> positions;
  bool known = true;
  if (PyArray_TYPE(a) == NPY_UNICODE) {
    // pandas tells texts apart up to their first NUL (some versions), so a text with one inside
    // is left to it.
    const npy_intp points = width / static_cast<npy_intp>(sizeof(Py_UCS4));
    for (npy_intp i = 0; i < c.size; ++i) {
      bool nul = false;
      for (npy_intp k = 0; k < points; ++k) {
        Py_UCS4 point;
        std::memcpy(&point, c.at(i) + k * static_cast<npy_intp>(sizeof point), sizeof point);
        if (nul && point != 0) return Ref();
        nul = nul || point == 0;
      }
    }
    positions = firsts<std::string_view>(
        c, [&](const char* p) { return std::string_view(p, static_cast<size_t>(width)); });
  } else if (PyArray_TYPE(a) == NPY_HALF) {
    // Equal as float16 cells just where equal as their exact float64 values.
    positions = numeric_firsts<double>(Widened(c).cells);
  } else {
    known = visit_number_type(
        PyArray_TYPE(a),
        [&](auto cell) {
          using T = decltype(cell);
          if constexpr (std::is_same_v<T, BoolCell>) {
            for (npy_intp i = 0; i < c.size; ++i) {
              // A byte other than 0 and 1, which pandas tells apart from both.
              if (static_cast<unsigned char>(*c.at(i)) > 1) return false;
            }
            positions = numeric_firsts<npy_ubyte>(c);
          } else {
            positions = numeric_firsts<T>(c);
          }
          return true;
        },
        [] { return false; });
  }
  if (!known) return Ref();
  PyArray_Descr* descr = result_descr(a);  // stolen by PyArray_NewFromDescr
  if (descr == nullptr) return Ref();
  npy_intp n = static_cast<npy_intp>(positions.size());
  Ref out =
      Ref::steal(PyArray_NewFromDescr(&PyArray_Type, descr, 1, &n, nullptr, nullptr, 0, nullptr));
  if (!out) return Ref();
  char* to = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(out.get()));
  for (npy_intp k = 0; k < n; ++k) {
    std::memcpy(to + k * width, c.at(positions[static_cast<size_t>(k)]),
                static_cast<size_t>(width));
  }
  return out;
}

}  // namespace qx::expression::functions::list_sort
