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

// numpy's error state record, as the capsules of its context variable hold it: a 3-bit mode per
// floating-point flag (0 ignore, then warn, raise, call, print, log), the buffer size in cells,
// and the handler of "call" and "log".
struct ErrorRecord {
  int errmask;
  npy_intp bufsize;
  PyObject* pyfunc;
};
constexpr char kRecordName[] = "numpy.ufunc.extobj";

// The flag of each of numpy's error categories, by its keyword, and the shift of its mode.
constexpr struct {
  const char* name;
  int flag;
  int shift;
} kErrorCategories[] = {{"divide", FE_DIVBYZERO, 0},
                        {"over", FE_OVERFLOW, 3},
                        {"under", FE_UNDERFLOW, 6},
                        {"invalid", FE_INVALID, 9}};

const ErrorRecord* record_of(PyObject* capsule) {
  if (!PyCapsule_IsValid(capsule, kRecordName)) return nullptr;
  return static_cast<const ErrorRecord*>(PyCapsule_GetPointer(capsule, kRecordName));
}

// The settings of the probes: a mode for each category, a buffer size, and the error mask that
// numpy's record holds for those modes.
struct Probe {
  const char* modes[4];
  long buffer;
  int errmask;
};
constexpr Probe kProbes[] = {{{"ignore", "raise", "call", "log"}, 16384, 0xad0},
                             {{"warn", "print", "ignore", "raise"}, 8192, 0x421}};

// numpy's maker `make` called with a probe's settings (and `make` itself, a callable numpy
// accepts, as the handler of "call" and "log"): a new record, or null with an exception set.
Ref probe_record(PyObject* make, const Probe& probe) {
  Ref settings = Ref::steal(PyDict_New());
  Ref buffer = Ref::steal(PyLong_FromLong(probe.buffer));
  Ref none = Ref::steal(PyTuple_New(0));
  if (!settings || !buffer || !none) return Ref();
  for (std::size_t i = 0; i < std::size(kErrorCategories); ++i) {
    Ref mode = Ref::steal(PyUnicode_FromString(probe.modes[i]));
    if (!mode || PyDict_SetItemString(settings.get(), kErrorCategories[i].name, mode.get()) < 0) {
      return Ref();
    }
  }
  if (PyDict_SetItemString(settings.get(), "bufsize", buffer.get()) < 0 ||
      PyDict_SetItemString(settings.get(), "call", make) < 0) {
    return Ref();
  }
  return Ref::steal(PyObject_Call(make, none.get(), settings.get()));
}

// 1 where the call that gave `result` (null on failure) answered, 0 where it failed with an
// ordinary exception (cleared), -1 with the exception set for any other failure.
int answered(const Ref& result) {
  if (result) return 1;
  if (!exception_is_ordinary()) return -1;
  PyErr_Clear();
  return 0;
}

// Whether `record` decodes as the probe's settings.
bool decodes_as(PyObject* record, const Probe& probe) {
  const ErrorRecord* r = record_of(record);
  return r != nullptr && (r->errmask & 0xfff) == probe.errmask && r->bufsize == probe.buffer;
}

// Whether numpy's getter of its error state (`getter`, a dict of the modes by category and the
// buffer size) reports the probe's settings while `variable` holds `record`: set in a copy of
// the current context, entered for the call only, so that nothing else sees it. 1 or 0, or -1
// with an exception set.
int getter_reports(PyObject* getter, PyObject* variable, PyObject* record, const Probe& probe) {
  Ref context = Ref::steal(PyContext_CopyCurrent());
  if (!context || PyContext_Enter(context.get()) < 0) return -1;
  Ref reported;
  Ref token = Ref::steal(PyContextVar_Set(variable, record));
  if (token) reported = Ref::steal(PyObject_CallNoArgs(getter));
  Ref pending = fetch_exception();
  if ((token && PyContextVar_Reset(variable, token.get()) < 0) ||
      PyContext_Exit(context.get()) < 0) {
    return -1;
  }
  restore_exception(std::move(pending));
  const int got = answered(reported);
  if (got <= 0) return got;
  if (!PyDict_Check(reported.get())) return 0;
  Ref buffer = dict_item(reported.get(), "bufsize");
  if (PyErr_Occurred()) return -1;
  if (!buffer || !PyLong_CheckExact(buffer.get()) || PyLong_AsLong(buffer.get()) != probe.buffer) {
    return PyErr_Occurred() ? -1 : 0;
  }
  for (std::size_t i = 0; i < std::size(kErrorCategories); ++i) {
    Ref mode = dict_item(reported.get(), kErrorCategories[i].name);
    if (PyErr_Occurred()) return -1;
    if (!mode || !PyUnicode_CheckExact(mode.get()) ||
        PyUnicode_CompareWithASCIIString(mode.get(), probe.modes[i]) != 0) {
      return 0;
    }
  }
  return 1;
}

// Whether numpy's maker `make` builds, for settings of every mode and a buffer size that is not
// the default, records that decode as those settings, and whether `variable` is the one numpy's
// loops read: numpy's getter reports a probe record set into it. 1 or 0, or -1 with an
// exception set.
int confirmed(PyObject* make, PyObject* getter, PyObject* variable) {
  for (const Probe& probe : kProbes) {
    Ref record = probe_record(make, probe);
    const int made = answered(record);
    if (made <= 0) return made;
    if (!decodes_as(record.get(), probe)) return 0;
    const int reports = getter_reports(getter, variable, record.get(), probe);
    if (reports <= 0) return reports;
  }
  return 1;
}

}  // namespace

bool NumpySettings::setup() {
  variable_.reset();
  maker_.reset();
  default_record_.reset();
  default_decoded_ = Decoded();
  Ref module = Ref::steal(PyImport_ImportModule("numpy._core._multiarray_umath"));
  if (!module) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;
    PyErr_Clear();
    return true;  // the settings stay unknown
  }
  if (!PyModule_Check(module.get())) return true;
  PyObject* names = PyModule_GetDict(module.get());
  Ref variable = dict_item(names, "_extobj_contextvar");
  Ref make = variable ? dict_item(names, "_make_extobj") : Ref();
  Ref getter = make ? dict_item(names, "_get_extobj_dict") : Ref();
  if (PyErr_Occurred()) return false;
  // numpy's own objects: its context variable, and a maker and a getter written in C.
  if (!getter || !PyContextVar_CheckExact(variable.get()) || !PyCFunction_Check(make.get()) ||
      !PyCFunction_Check(getter.get())) {
    return true;
  }
  const int confirms = confirmed(make.get(), getter.get(), variable.get());
  if (confirms < 0) return false;
  if (confirms == 1) {
    variable_ = std::move(variable);
    maker_ = std::move(make);
    // The variable's default, decoded once here: read where the variable is not set, in a new,
    // empty context (a caller's settings in effect now would be another record). numpy makes a
    // new record for new settings and never changes one it made, so the record and its settings
    // stay a pair, whichever record it is; it is kept, so that its address stays its own.
    Ref empty = Ref::steal(PyContext_New());
    if (!empty || PyContext_Enter(empty.get()) < 0) return false;
    PyObject* value = nullptr;
    const int got = PyContextVar_Get(variable_.get(), nullptr, &value);
    Ref record = Ref::steal(value);
    if (PyContext_Exit(empty.get()) < 0 || got < 0) return false;
    if (record) {
      default_decoded_ = decode(record.get());
      if (default_decoded_.known) default_record_ = std::move(record);
    }
  }
  return true;
}

NumpySettings::Decoded NumpySettings::read() const {
  PyObject* value = nullptr;
  if (!variable_ || PyContextVar_Get(variable_.get(), nullptr, &value) < 0) {
    PyErr_Clear();
    return Decoded();
  }
  if (value == nullptr) return Decoded();
  // The context (or the variable, for its default) holds the record too: this reference is
  // never the last, and its release runs nothing.
  Py_DECREF(value);
  // The variable's default, numpy's record while no settings of a caller's are in effect, was
  // decoded once.
  if (value == default_record_.get()) return default_decoded_;
  return decode(value);
}

NumpySettings::Decoded NumpySettings::decode(PyObject* value) const {
  Decoded state;
  // numpy names its records with one text of its own: its address, once seen, finds the record
  // with no comparison of the text.
  const char* name = PyCapsule_CheckExact(value) ? PyCapsule_GetName(value) : nullptr;
  if (name == nullptr || (name != name_ && std::strcmp(name, kRecordName) != 0)) {
    PyErr_Clear();
    return state;
  }
  const auto* record = static_cast<const ErrorRecord*>(PyCapsule_GetPointer(value, name));
  if (record == nullptr) {
    PyErr_Clear();
    return state;
  }
  name_ = name;
  const int mask = record->errmask;
  state.known = true;
  for (const auto& category : kErrorCategories) {
    state.ignored |= ((mask >> category.shift) & 7) == 0 ? category.flag : 0;
  }
  state.buffer = record->bufsize;
  return state;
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
