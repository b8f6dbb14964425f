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

}  // namespace qx
