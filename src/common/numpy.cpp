#include "common/numpy.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "common/calls.h"
#include "common/errors.h"
#include "common/messages.h"
#include "common/module.h"

namespace qx {

namespace {

// The modules that define what numpy's namespace offers, in the order searched (numpy 2).
constexpr const char* kNumpyHomes[] = {"numpy._core", "numpy.lib._nanfunctions_impl",
                                       "numpy.lib._function_base_impl", "numpy.lib._ufunclike_impl",
                                       "numpy.lib._arraysetops_impl"};
constexpr const char* kNumpyCharHomes[] = {"numpy._core.defchararray"};

// What the first of `homes` that has `name` in its namespace holds there; a module's
// __getattr__ is never run.
Ref defined_in(std::span<const char* const> homes, const char* name, const char* space) {
  for (const char* home : homes) {
    Ref module = Ref::steal(PyImport_ImportModule(home));
    if (!module) return module;
    if (!PyModule_Check(module.get())) continue;
    Ref found = dict_item(PyModule_GetDict(module.get()), name);
    if (found || PyErr_Occurred()) return found;
  }
  PyErr_Format(PyExc_AttributeError, messages::kModuleHasNoAttribute, space, name);
  return Ref();
}

}  // namespace

Ref numpy_original(const char* name) { return defined_in(kNumpyHomes, name, "numpy"); }

Ref numpy_char_original(const char* name) {
  return defined_in(kNumpyCharHomes, name, "numpy.char");
}

bool sums_in_one_pass(PyObject* routine, const Float64Loop& add, bool* matches) {
  *matches = false;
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
  // Summed before `routine` runs: a rebound one may resize the probe, freeing its cells.
  const double one_pass = reduce_float64(add, 0.0, cells, n);
  Ref numpys = Ref::steal(PyObject_CallOneArg(routine, probe.get()));
  if (!numpys) {
    if (!exception_is_ordinary()) return false;
    PyErr_Clear();
    return true;
  }
  *matches = PyFloat_Check(numpys.get()) && PyFloat_AS_DOUBLE(numpys.get()) == one_pass;
  return true;
}

namespace {

constexpr const char* kSettingsHome = "numpy._core._ufunc_config";

// The flag of each of numpy's error categories, by the name its geterr() gives it.
constexpr struct {
  const char* name;
  int flag;
} kErrorCategories[] = {{"divide", FE_DIVBYZERO},
                        {"over", FE_OVERFLOW},
                        {"under", FE_UNDERFLOW},
                        {"invalid", FE_INVALID}};

}  // namespace

bool NumpySettings::setup() {
  variable_ = import_attr(kSettingsHome, "_extobj_contextvar");
  if (variable_) getbufsize_ = import_attr(kSettingsHome, "getbufsize");
  if (getbufsize_) geterr_ = import_attr(kSettingsHome, "geterr");
  if (geterr_ && PyContextVar_CheckExact(variable_.get())) return true;
  if (PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError) &&
        !PyErr_ExceptionMatches(PyExc_AttributeError)) {
      return false;
    }
    PyErr_Clear();
  }
  variable_.reset();  // a numpy without them: the settings stay unknown
  return true;
}

bool NumpySettings::read() {
  if (!variable_) return false;
  PyObject* value = nullptr;
  if (PyContextVar_Get(variable_.get(), nullptr, &value) < 0) {
    PyErr_Clear();
    return false;
  }
  Ref now = Ref::steal(value);
  if (!now) return false;
  if (now.get() == read_.get()) return true;
  read_.reset();
  Ref size = Ref::steal(PyObject_CallNoArgs(getbufsize_.get()));
  Ref errors = size ? Ref::steal(PyObject_CallNoArgs(geterr_.get())) : Ref();
  const long cells = size ? PyLong_AsLong(size.get()) : -1;
  if (!errors || (cells == -1 && PyErr_Occurred()) || !PyDict_Check(errors.get())) {
    PyErr_Clear();
    return false;
  }
  int ignored = 0;
  for (const auto& category : kErrorCategories) {
    Ref mode = dict_item(errors.get(), category.name);
    if (!mode) {
      PyErr_Clear();
      return false;
    }
    if (PyUnicode_Check(mode.get()) &&
        PyUnicode_CompareWithASCIIString(mode.get(), "ignore") == 0) {
      ignored |= category.flag;
    }
  }
  read_ = std::move(now);
  default_size_ = cells == 8192;
  ignored_ = ignored;
  return true;
}

bool NumpySettings::default_buffer() { return read() && default_size_; }

int NumpySettings::reported(int raised) {
  if (raised == 0) return 0;
  return read() ? raised & ~ignored_ : raised;
}

// ---------------------------------------------------------------------------------------------
// first_integer_above

namespace {

// Whether the integer `v` is above `limit` (>= 0); its value then in `out`, below 2 ** 64.
template <class T>
bool above(T v, long long limit, unsigned long long* out) {
  if constexpr (std::is_signed_v<T>) {
    const long long n = v;  // NOLINT(bugprone-signed-char-misuse): int8 cells are numbers
    if (n <= limit) return false;
    *out = static_cast<unsigned long long>(n);
  } else {
    if (static_cast<unsigned long long>(v) <= static_cast<unsigned long long>(limit)) return false;
    *out = v;
  }
  return true;
}

// The same for the cell at `p` of an array of numpy's `type`, in the array's byte order (any
// alignment); false for a type that is no integer.
bool cell_above(int type, const char* p, bool swapped, long long limit, unsigned long long* out) {
  return visit_number_type(
      type,
      [&](auto cell) {
        using T = decltype(cell);
        if constexpr (std::is_integral_v<T>) {
          char bytes[sizeof(T)];
          std::memcpy(bytes, p, sizeof bytes);
          if (swapped) std::reverse(std::begin(bytes), std::end(bytes));
          T v;
          std::memcpy(&v, bytes, sizeof v);
          return above(v, limit, out);
        } else {
          return false;
        }
      },
      [] { return false; });
}

// The same for a numpy integer scalar; false for any other object.
bool scalar_above(PyObject* s, long long limit, unsigned long long* out) {
  if (PyArray_IsScalar(s, Byte)) return above(PyArrayScalar_VAL(s, Byte), limit, out);
  if (PyArray_IsScalar(s, UByte)) return above(PyArrayScalar_VAL(s, UByte), limit, out);
  if (PyArray_IsScalar(s, Short)) return above(PyArrayScalar_VAL(s, Short), limit, out);
  if (PyArray_IsScalar(s, UShort)) return above(PyArrayScalar_VAL(s, UShort), limit, out);
  if (PyArray_IsScalar(s, Int)) return above(PyArrayScalar_VAL(s, Int), limit, out);
  if (PyArray_IsScalar(s, UInt)) return above(PyArrayScalar_VAL(s, UInt), limit, out);
  if (PyArray_IsScalar(s, Long)) return above(PyArrayScalar_VAL(s, Long), limit, out);
  if (PyArray_IsScalar(s, ULong)) return above(PyArrayScalar_VAL(s, ULong), limit, out);
  if (PyArray_IsScalar(s, LongLong)) return above(PyArrayScalar_VAL(s, LongLong), limit, out);
  if (PyArray_IsScalar(s, ULongLong)) return above(PyArrayScalar_VAL(s, ULongLong), limit, out);
  return false;
}

// Whether the int `v` is above `limit`; reads its digits, with no call of the caller's.
bool long_above(PyObject* v, long long limit) {
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
  return overflow > 0 || (overflow == 0 && n > limit);
}

// The byte offset of the cell at flat position k (C order) of `a`, whatever its strides.
npy_intp cell_offset(PyArrayObject* a, npy_intp k) {
  npy_intp offset = 0;
  for (int d = PyArray_NDIM(a) - 1; d >= 0; --d) {
    offset += (k % PyArray_DIM(a, d)) * PyArray_STRIDE(a, d);
    k /= PyArray_DIM(a, d);
  }
  return offset;
}

}  // namespace

Ref first_integer_above(PyObject* value, long long limit) {
  unsigned long long found = 0;
  // An int as the host's own int (a subclass's copy: its digits, no method of its class).
  if (PyLong_Check(value)) {
    return long_above(value, limit) ? Ref::steal(PyNumber_Index(value)) : Ref();
  }
  if (scalar_above(value, limit, &found)) return Ref::steal(PyLong_FromUnsignedLongLong(found));
  if (!PyArray_Check(value)) return Ref();
  // The arrays open, each with the flat position of its next cell; an array met again (held in
  // two cells, or in itself) is not walked twice.
  struct Open {
    PyArrayObject* array;
    npy_intp next;
  };
  std::vector<Open> path{{reinterpret_cast<PyArrayObject*>(value), 0}};
  std::unordered_set<PyObject*> seen{value};
  while (!path.empty()) {
    PyArrayObject* a = path.back().array;
    const npy_intp k = path.back().next++;
    if (k >= PyArray_SIZE(a)) {
      path.pop_back();
      continue;
    }
    const char* at = PyArray_BYTES(a) + cell_offset(a, k);
    if (PyArray_TYPE(a) != NPY_OBJECT) {
      if (!PyTypeNum_ISINTEGER(PyArray_TYPE(a))) {
        path.pop_back();  // no cell of it is an integer
      } else if (cell_above(PyArray_TYPE(a), at, !PyArray_ISNOTSWAPPED(a), limit, &found)) {
        return Ref::steal(PyLong_FromUnsignedLongLong(found));
      }
      continue;
    }
    PyObject* cell;
    std::memcpy(&cell, at, sizeof cell);
    if (cell == nullptr) continue;
    if (PyLong_Check(cell)) {
      if (long_above(cell, limit)) return Ref::steal(PyNumber_Index(cell));
    } else if (scalar_above(cell, limit, &found)) {
      return Ref::steal(PyLong_FromUnsignedLongLong(found));
    } else if (PyArray_Check(cell) && seen.insert(cell).second) {
      path.push_back({reinterpret_cast<PyArrayObject*>(cell), 0});
    }
  }
  return Ref();
}

}  // namespace qx
