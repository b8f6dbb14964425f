#include "common/numpy.h"

#include <cstdint>
#include <span>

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

// Whether numpy's maker `make` builds, for settings of every mode and a buffer size that is not
// the default, a record that decodes as those settings. 1 or 0, or -1 with an exception set.
int records_decode(PyObject* make) {
  struct Probe {
    const char* modes[4];
    long buffer;
    int errmask;
  };
  constexpr Probe kProbes[] = {{{"ignore", "raise", "call", "log"}, 16384, 0xad0},
                               {{"warn", "print", "ignore", "raise"}, 8192, 0x421}};
  for (const Probe& probe : kProbes) {
    Ref settings = Ref::steal(PyDict_New());
    Ref buffer = Ref::steal(PyLong_FromLong(probe.buffer));
    Ref none = Ref::steal(PyTuple_New(0));
    if (!settings || !buffer || !none) return -1;
    for (std::size_t i = 0; i < std::size(kErrorCategories); ++i) {
      Ref mode = Ref::steal(PyUnicode_FromString(probe.modes[i]));
      if (!mode || PyDict_SetItemString(settings.get(), kErrorCategories[i].name, mode.get()) < 0) {
        return -1;
      }
    }
    if (PyDict_SetItemString(settings.get(), "bufsize", buffer.get()) < 0 ||
        PyDict_SetItemString(settings.get(), "call", make) < 0) {
      return -1;
    }
    Ref record = Ref::steal(PyObject_Call(make, none.get(), settings.get()));
    if (!record) {
      if (!exception_is_ordinary()) return -1;
      PyErr_Clear();
      return 0;
    }
    const ErrorRecord* r = record_of(record.get());
    if (r == nullptr || (r->errmask & 0xfff) != probe.errmask || r->bufsize != probe.buffer)
      return 0;
  }
  return 1;
}

}  // namespace

bool NumpySettings::setup() {
  variable_.reset();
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
  if (PyErr_Occurred()) return false;
  // numpy's own objects: its context variable, and a maker written in C.
  if (!make || !PyContextVar_CheckExact(variable.get()) || !PyCFunction_Check(make.get())) {
    return true;
  }
  const int decodes = records_decode(make.get());
  if (decodes < 0) return false;
  if (decodes == 1) variable_ = std::move(variable);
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
  if (now.get() == record_.get()) return true;
  const ErrorRecord* record = now ? record_of(now.get()) : nullptr;
  if (record == nullptr) {
    PyErr_Clear();
    return false;
  }
  ignored_ = 0;
  for (const auto& category : kErrorCategories) {
    if (((record->errmask >> category.shift) & 7) == 0) ignored_ |= category.flag;
  }
  buffer_ = record->bufsize;
  record_ = std::move(now);
  return true;
}

bool NumpySettings::default_buffer() { return read() && buffer_ == 8192; }

int NumpySettings::reported_now(int raised) { return read() ? raised & ~ignored_ : raised; }

}  // namespace qx
