// quorvex.sdk.engines.expression.functions.base: the function table, and the module that binds
// the element-wise decorator (vectorize.cpp), the whole-array helpers (whole_array.cpp) and the
// cast helpers (casts.cpp); the C++ calls of functions/base.h.
#include "expression/functions/base.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/messages.h"
#include "common/module_frame.h"
#include "common/numpy.h"  // before numpy/arrayscalars.h

#include <numpy/arrayscalars.h>

#include "expression/functions/registry.h"
#include "expression/modules.h"

namespace qx::expression::functions {
namespace registry {

// ---------------------------------------------------------------------------------------------
// Small tools

// `value.reshape((value.size,))`.
Ref reshape_to_size(PyObject* value) {
  // The size is packed into a one-element tuple, so a value of shape (2, 3) is reshaped to (6,). A
  // value lacking either attribute gives null with the lookup's exception set.
  Ref size = attr<"size">(value);
  if (!size) return Ref();
  Ref shape = Ref::steal(PyTuple_Pack(1, size.get()));
  if (!shape) return Ref();
  return call_method<"reshape">(value, shape.get());
}

// Only sets the exception; the caller still has to return its own failure value.
void raise_index_error() { PyErr_SetString(PyExc_IndexError, messages::kTupleIndex); }

// Raises the host's TypeError for a call that `params` (a Python parameter list) cannot bind;
// true when it binds.
bool binds(const char* qualname, const char* params, PyObject* const* args, size_t nargsf,
           PyObject* kwnames) {
  // The parameter text is parsed anew on each call. The bound values and collected keywords are
  // dropped, since only success or the raised error matters to the caller.
  Signature sig;
  if (!sig.parse(params)) return false;
  Ref name = Ref::steal(PyUnicode_FromString(qualname));
  if (!name) return false;
  std::vector<PyObject*> bound;
  Ref kwargs;
  return sig.bind(name.get(), args, nargsf, kwnames, bound, &kwargs);
}

// Compares whole names, so "default" does not match "default_value". The comparison function
// raises no exception, hence false needs no error check by the caller.
bool names_one_of(PyObject* kwnames, std::initializer_list<const char*> names) {
  for (Py_ssize_t i = 0; i < count(kwnames); ++i) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, i);
    for (const char* n : names) {
      if (PyUnicode_CompareWithASCIIString(key, n) == 0) return true;
    }
  }
  return false;
}

namespace {

// ---------------------------------------------------------------------------------------------
// The function table

bool is_library_function(PyObject* o) { return PyFunction_Check(o) || is_function(o); }

// The (name, function) pairs of a module whose names begin with "func_", sorted by name.
bool library_members(PyObject* module, RefVector<std::pair<Ref, Ref>>& out) {
  PyObject* prefix = interned<"func_">();
  if (prefix == nullptr) return false;
  // A real module gives its dict directly. Another kind of object, which sys.modules may hold in a
  // module's place, is asked for its __dict__.
  Ref dict =
      PyModule_Check(module) ? Ref::borrow(PyModule_GetDict(module)) : attr<"__dict__">(module);
  if (!dict) return false;
  // A __dict__ that is not a dict adds no functions and is not an error.
  if (!PyDict_Check(dict.get())) return true;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  // PyDict_Next lends its key and value and requires that the dict keep its size during the walk.
  // The pairs therefore take their own references, and anything that could run Python code belongs
  // after the loop.
  while (PyDict_Next(dict.get(), &pos, &key, &value)) {
    if (!PyUnicode_Check(key) || !is_library_function(value)) continue;
    // The direction -1 asks for a match at the start of the name. The result has three outcomes: 1
    // for a match, 0 for none, -1 for an error.
    int prefixed = PyUnicode_Tailmatch(key, prefix, 0, PY_SSIZE_T_MAX, -1);
    if (prefixed < 0) return false;
    if (prefixed) out.emplace_back(Ref::borrow(key), Ref::borrow(value));
  }
  // Sorting makes the order within a module independent of the order of definition. It goes by
  // code point, so "func_Z" comes before "func_a".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return PyUnicode_Compare(a.first.get(), b.first.get()) < 0;
  });
  return true;
}

// Builds the table: every module that the package's path lists, in the order listed, but
// those whose names begin with "_" or with the registry's own name; in each, every function
// named func_<name> under <name> (every "func_" removed), sorted by attribute name.
Ref build_table(PyObject* registry) {
  Ref table = Ref::steal(PyDict_New());
  PyObject* prefix = interned<"func_">();
  PyObject* nothing = interned<"">();
  if (!table || prefix == nullptr || nothing == nullptr) return Ref();
  const char* full = PyModule_GetName(registry);
  if (full == nullptr) return Ref();
  // Splits the registry's full name at its last dot:
  // "quorvex.sdk.engines.expression.functions.base" gives the package
  // "quorvex.sdk.engines.expression.functions" and the own name "base". A name without a dot
  // serves as both.
  std::string_view full_name(full);
  size_t dot = full_name.rfind('.');
  std::string package(dot == std::string_view::npos ? full_name : full_name.substr(0, dot));
  std::string own(dot == std::string_view::npos ? full_name : full_name.substr(dot + 1));
  Ref package_module = Ref::steal(PyImport_ImportModule(package.c_str()));
  if (!package_module) return Ref();
  Ref path = attr<"__path__">(package_module.get());
  if (!path) return Ref();
  Ref pkgutil = Ref::steal(PyImport_ImportModule("pkgutil"));
  if (!pkgutil) return Ref();
  Ref listed = call_method<"iter_modules">(pkgutil.get(), path.get());
  if (!listed) return Ref();
  Ref it = Ref::steal(PyObject_GetIter(listed.get()));
  if (!it) return Ref();
  // PyIter_Next returns null both at the end and on failure, so the loop may stop for either
  // reason; the check after it tells them apart.
  while (Ref info = Ref::steal(PyIter_Next(it.get()))) {
    Ref name = attr<"name">(info.get());
    if (!name) return Ref();
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (text == nullptr) return Ref();
    std::string_view module_name(text, static_cast<size_t>(size));
    // Both tests compare prefixes, so with the own name "base" a module called "base_extra" is
    // left out as well. They come before the import, so a skipped module is not loaded by this
    // loop.
    if (module_name.starts_with("_") || module_name.starts_with(own)) continue;
    std::string module_full = package + "." + std::string(module_name);
    Ref module = Ref::steal(PyImport_ImportModule(module_full.c_str()));
    if (!module) return Ref();
    RefVector<std::pair<Ref, Ref>> members;
    if (!library_members(module.get(), members)) return Ref();
    for (auto& [attr_name, function] : members) {
      // The count of -1 replaces every occurrence: "func_sum" becomes "sum" and "func_a_func_b"
      // becomes "a_b".
      Ref key = Ref::steal(PyUnicode_Replace(attr_name.get(), prefix, nothing, -1));
      if (!key) return Ref();
      // A second function with the same expression name fails the whole build instead of replacing
      // the first. library_members does not look at where a function was defined, so a func_
      // function that one module imports from another under the same name is also a duplicate.
      int present = PyDict_Contains(table.get(), key.get());
      if (present < 0) return Ref();
      if (present) {
        PyErr_Format(PyExc_ValueError, messages::kDuplicate, key.get());
        return Ref();
      }
      // Dicts keep insertion order, so the table lists functions by module and then by attribute
      // name; get_names passes that order on.
      if (PyDict_SetItem(table.get(), key.get(), function.get()) < 0) return Ref();
    }
  }
  // Separates a normal end of the iteration from an exception raised by the iterator, which must
  // not pass for a complete table.
  if (PyErr_Occurred()) return Ref();
  return table;
}

// Returns the cached table, or builds and stores it. A failed build stores nothing, so the next
// call starts again from an empty table.
Ref run_get_functions(PyObject* registry) {
  State* st = state(registry);
  if (st == nullptr) return Ref();
  if (st->table) return Ref::borrow(st->table.get());
  Ref built = build_table(registry);
  if (!built) return Ref();
  // A build that ran beside this one (an import inside it switched threads) may have stored
  // its table first: there is one table per process, so the first stored stays. The state is
  // read again: the build ran code that may have torn the module down.
  st = state(registry);
  if (st == nullptr) return Ref();
  // When another build was first, this one's table is dropped and the caller gets the stored one,
  // so callers share a single dict.
  if (!st->table) st->table = std::move(built);
  return Ref::borrow(st->table.get());
}

// The Python entry point; release hands the reference over to the interpreter. The function takes
// no parameters, so the arguments are not looked at.
PyObject* get_functions_kernel(PyObject* registry, PyObject* const*, Py_ssize_t) {
  return run_get_functions(registry).release();
}

// Keeps the list of names in the module state beside the table, so repeated calls return the same
// list object. The list is taken from the table's keys once and is not refreshed if the dict
// changes later.
PyObject* get_names_kernel(PyObject* registry, PyObject* const*, Py_ssize_t) {
  State* st = state(registry);
  if (st == nullptr) return nullptr;
  if (st->names) return st->names.new_ref();
  Ref table = run_get_functions(registry);
  if (!table) return nullptr;
  Ref names = Ref::steal(PyDict_Keys(table.get()));
  if (!names) return nullptr;
  // Getting the table may have run imports, so the state pointer read before it can be stale and
  // is fetched again, as in run_get_functions.
  st = state(registry);
  if (st == nullptr) return nullptr;
  // A list stored meanwhile by another call is kept, and this one is dropped.
  if (!st->names) st->names = std::move(names);
  return st->names.new_ref();
}

// ---------------------------------------------------------------------------------------------
// The module

constexpr FunctionDef kRows[] = {
    {.name = "_check_arguments",
     .params = "*args, **kwargs",
     .annotations = "args: Any, kwargs: Any, return: None",
     .raw = check_arguments_kernel,
     .doc = R"(Checks the number of arguments of a call against a function's parameters.

    args[0] is the function; the other positional arguments and the keyword
    arguments are those of the call. Raises TypeError when the count does
    not fit.
    )"},
    {.name = "vectorize",
     .params = "func",
     .annotations = "func: Callable, return: Callable",
     .kernel = vectorize_kernel,
     .doc = R"(Makes `func` element-wise over the first axis of a numpy array.

    The wrapper checks the number of arguments once per call, refuses a
    plain list, maps an array element by element (gathering the results
    with numpy.array) and hands any other value to `func` unchanged.
    )"},
    {.name = "float_vectorize",
     .params = kFloatVectorizeParams,
     .annotations = "func: Callable, coerce_inf: bool, default: Any, "
                    "return: float | np.ndarray | None",
     .raw = float_vectorize_kernel,
     .doc = R"(Applies `func` to the numeric reading of args[0] and fills invalid cells.

    args[0] is read with pandas.to_numeric(errors='coerce'); `func` is
    called once with it and the other arguments. NaN cells of the result
    (and infinite ones when `coerce_inf`) become `default`; a single value
    gives a single value.
    )"},
    {.name = "string_vectorize",
     .params = kStringVectorizeParams,
     .annotations = "func: Callable, default: Any, return: str | np.ndarray | None",
     .raw = string_vectorize_kernel,
     .doc = R"(Applies `func` to the text form of args[0] and fills its None cells.

    Dates become their date texts, every cell its str(); `func` is called
    once with the text array and the other arguments. Cells that were None
    become `default`; a single value gives a single value.
    )"},
    {.name = "cast_np_array",
     .params = "value",
     .annotations = "value: Any, return: np.ndarray",
     .kernel = cast_np_array_kernel,
     .doc = R"(Returns `value` as a numpy array: None gives an empty array, a list its
    array, an array itself, any other value a one-element array.
    )"},
    {.name = "cast_date",
     .params = "value, default=None, only_date=False",
     .annotations = "value: Any, default: Any, only_date: bool, return: None | Date | DateTime",
     .kernel = cast_date_kernel,
     .doc = R"(Reads a date string, a date-time string or a date value as a Date or
    DateTime (a Date with `only_date`); anything else gives `default`,
    with a warning in the log.
    )"},
    {.name = "cast_int",
     .params = "value, default=None",
     .annotations = "value: Any, default: Any, return: Any",
     .kernel = cast_int_kernel,
     .doc = "Returns int(value), or `default` when that conversion fails.\n"},
    {.name = "cast_string",
     .params = "value, default=None",
     .annotations = "value: Any, default: Any, return: Any",
     .kernel = cast_string_kernel,
     .doc = "Returns `default` for None, str(value) for anything else.\n"},
    {.name = "get_functions",
     .params = "",
     .annotations = "return: dict[str, Callable]",
     .kernel = get_functions_kernel,
     .doc = R"(Returns the function table: expression name to expression function.

    Built from the function modules on the first successful call; every
    later call returns the same dict.
    )"},
    {.name = "get_names",
     .params = "",
     .annotations = "return: list[str]",
     .kernel = get_names_kernel,
     .doc = "Returns the expression names of the function table, in table order.\n"},
};

// Whether `to_numeric` is pandas' own, from the module of pandas' that defines it. 1 or 0, or -1
// with an exception set.
int pandas_to_numeric(PyObject* to_numeric) {
  // Compares by identity, so a wrapped or replaced to_numeric gives 0 even if it behaves the same.
  Ref own = import_attr("pandas.core.tools.numeric", "to_numeric");
  if (own) return own.get() == to_numeric ? 1 : 0;
  // If pandas has no such module or attribute, the question is answered with 0 and loading goes
  // on. Other exceptions are passed on as -1.
  if (!PyErr_ExceptionMatches(PyExc_ImportError) && !PyErr_ExceptionMatches(PyExc_AttributeError)) {
    return -1;
  }
  PyErr_Clear();
  return 0;
}

// Fills the module state with the objects the kernels use. It looks up np, pd, Any and to_int in
// the module, so the imports of the spec's header must have run before it.
int setup(PyObject* module) {
  State* st = state(module);
  if (st == nullptr) return -1;
  Ref np = lookup<"np">(module);
  if (!np) return -1;
  Ref pd = lookup<"pd">(module);
  if (!pd || !set_ref(st->to_numeric, attr<"to_numeric">(pd.get()).release())) return -1;
  // The three-way answer is kept as an int until the error case is ruled out; turning it into a
  // bool at once would make -1 look like true.
  const int own_reading = pandas_to_numeric(st->to_numeric.get());
  if (own_reading < 0) return -1;
  // Records whether pd.to_numeric was pandas' own function when the module was set up;
  // objects_read_here reports this flag to C++ callers.
  st->objects_read_here = own_reading == 1;
  // The chain stops at the first failure and gives -1. Order matters near the end: the watch is
  // added on module_names, which must be stored first. The parentheses in "(s)" make a one-element
  // tuple, not a bare string.
  return set_ref(st->np_array, attr<"array">(np.get()).release()) &&
                 set_ref(st->isnan, attr<"isnan">(np.get()).release()) &&
                 set_ref(st->isinf, attr<"isinf">(np.get()).release()) &&
                 set_ref(st->np_any, attr<"any">(np.get()).release()) &&
                 set_ref(st->any, lookup<"Any">(module).release()) &&
                 set_ref(st->kw_errors, Py_BuildValue("(s)", "errors")) &&
                 set_ref(st->kw_default, Py_BuildValue("(s)", "default")) &&
                 set_ref(st->kw_dtype, Py_BuildValue("(s)", "dtype")) &&
                 set_ref(st->coerce, PyUnicode_InternFromString("coerce")) &&
                 set_ref(st->zero, PyLong_FromLong(0)) &&
                 set_ref(st->to_int, lookup<"to_int">(module).release()) &&
                 set_ref(st->module_names, Py_NewRef(PyModule_GetDict(module))) &&
                 st->watch.add(st->module_names.get()) && setup_float64_loops(*st, np.get())
             ? 0
             : -1;
}

// Describes the registry module: the Python source that binds its imports, the setup hook and the
// function rows. setup looks up np, pd, Any and to_int among the names bound here, so removing one
// of those imports makes loading fail.
constexpr ModuleSpec kSpec = {
    .name = kRegistry,
    .header =
        "import functools\n"
        "import importlib\n"
        "import inspect\n"
        "import pkgutil\n"
        "from collections.abc import Callable\n"
        "from typing import Any\n"
        "import numpy as np\n"
        "import pandas as pd\n"
        "from quorvex.core.datetime import Date, DateTime\n"
        "from quorvex.core.datetime.date_settings import DEFAULT_DATE_FORMAT_LEN, "
        "DEFAULT_DATE_TIME_FORMAT_LEN\n"
        "from quorvex.core.log import Logger\n"
        "from quorvex.sdk.engines.helpers.transform import to_int\n"
        "log = Logger(name=__name__)",
    .setup = setup,
    .functions = kRows,
};

// Runs `native` with the registry when `helper` is the registry's own (a function of ours
// running `kernel`), else `through()`, the call of `helper` as Python code makes it.
template <class K, class Native, class Through>
Ref dispatch(PyObject* helper, K kernel, Native&& native, Through&& through) {
  // The native path receives the module that the helper is bound to, not the caller's module,
  // because the state it needs belongs to the registry.
  if (runs_kernel(helper, kernel)) return native(function_self(helper));
  return through();
}

// dispatch, calling `helper` with `args` otherwise.
template <class K, class Native>
Ref dispatch(PyObject* helper, K kernel, std::span<PyObject* const> args, Py_ssize_t nargs,
             PyObject* kwnames, Native&& native) {
  // `nargs` counts positional arguments only, and the span may be longer: cast_int passes two
  // slots with a count of 1 when no default is given. The lambda captures by reference, which
  // holds because it is called before this function returns.
  return dispatch(helper, kernel, std::forward<Native>(native),
                  [&] { return call(helper, args.data(), nargs, kwnames); });
}

}  // namespace
}  // namespace registry

PyModuleDef* base_def() { return module_def<registry::kSpec, registry::State>(); }

// ---------------------------------------------------------------------------------------------
// C++ interface

using registry::ArgBuffer;
using registry::call;
using registry::count;
using registry::dispatch;
using registry::State;

Ref float_vectorize(PyObject* module, PyObject* func, bool coerce_inf, PyObject* default_value,
                    std::span<PyObject* const> args, PyObject* kwnames) {
  // The helper is looked up in the calling module, so a name rebound there takes effect. A caller
  // that already holds the helper can use float_vectorize_with directly.
  Ref helper = lookup<"float_vectorize">(module);
  if (!helper) return Ref();
  return float_vectorize_with(helper.get(), func, coerce_inf, default_value, args, kwnames);
}

Ref float_vectorize_with(PyObject* helper, PyObject* func, bool coerce_inf, PyObject* default_value,
                         std::span<PyObject* const> args, PyObject* kwnames) {
  return Ref::steal(guarded([&]() -> PyObject* {
    PyObject* flag = coerce_inf ? Py_True : Py_False;
    // `args` holds the positional values followed by the keyword values, as in a vectorcall. With
    // three values and one keyword name, ndata is 2.
    const Py_ssize_t ndata = static_cast<Py_ssize_t>(args.size()) - count(kwnames);
    return dispatch(
               helper, registry::float_vectorize_kernel,
               [&](PyObject* reg) {
                 State* st = registry::state(reg);
                 if (st == nullptr) return Ref();
                 return registry::run_float_vectorize(*st, func, flag, default_value, args.data(),
                                                      ndata, kwnames);
               },
               [&] {
                 // The call through Python needs func, the flag and the default in front of the
                 // caller's values. For three values of which one is a keyword, the buffer has 6
                 // slots and the call reports 3 + 2 = 5 positional arguments; the sixth is the
                 // keyword's value.
                 ArgBuffer buf(3 + args.size());
                 buf[0] = func;
                 buf[1] = flag;
                 buf[2] = default_value;
                 buf.fill(3, args.data(), args.size());
                 return call(helper, buf.data(), 3 + ndata, kwnames);
               })
        .release();
  }));
}

// Runs only the native form and makes no Python call in its place. When the helper is not the
// registry's own the result is null with no exception set here, so a caller must not take null
// alone for an error. All arguments are positional.
Ref float_vectorize_native(PyObject* helper, PyObject* func, bool coerce_inf,
                           PyObject* default_value, std::span<PyObject* const> args) {
  return Ref::steal(guarded([&]() -> PyObject* {
    if (!runs_kernel(helper, registry::float_vectorize_kernel)) return nullptr;
    State* st = registry::state(function_self(helper));
    if (st == nullptr) return nullptr;
    return registry::run_float_vectorize_native(*st, func, coerce_inf ? Py_True : Py_False,
                                                default_value, args.data(),
                                                static_cast<Py_ssize_t>(args.size()), nullptr)
        .release();
  }));
}

Ref string_vectorize(PyObject* module, PyObject* func, PyObject* default_value,
                     std::span<PyObject* const> args, PyObject* kwnames) {
  return Ref::steal(guarded([&]() -> PyObject* {
    // The Ref keeps the helper alive through the call, during which Python code may rebind the
    // name in the module.
    Ref helper = lookup<"string_vectorize">(module);
    if (!helper) return nullptr;
    // Counts the positional values only, as in float_vectorize_with.
    const Py_ssize_t ndata = static_cast<Py_ssize_t>(args.size()) - count(kwnames);
    return dispatch(
               helper.get(), registry::string_vectorize_kernel,
               [&](PyObject* reg) {
                 return registry::run_string_vectorize(reg, func, default_value, args.data(), ndata,
                                                       kwnames);
               },
               [&] {
                 // Two leading slots here, func and the default, since this helper has no flag.
                 // Two positional values and one keyword give a buffer of 5 and a positional count
                 // of 4.
                 ArgBuffer buf(2 + args.size());
                 buf[0] = func;
                 buf[1] = default_value;
                 buf.fill(2, args.data(), args.size());
                 return call(helper.get(), buf.data(), 2 + ndata, kwnames);
               })
        .release();
  }));
}

// Converts through the module's cast_np_array: the native conversion while the name gives the
// registry's own helper, else a call of whatever it gives.
Ref cast_np_array(PyObject* module, PyObject* value) {
  return Ref::steal(guarded([&]() -> PyObject* {
    Ref helper = lookup<"cast_np_array">(module);
    if (!helper) return nullptr;
    PyObject* args[] = {value};
    return dispatch(helper.get(), registry::cast_np_array_kernel, args, 1, nullptr,
                    [&](PyObject* reg) {
                      State* st = registry::state(reg);
                      return st ? registry::run_cast_np_array(*st, value) : Ref();
                    })
        .release();
  }));
}

Ref numeric_reading(PyObject* value) {
  // A value that needs no conversion is returned as the same object with a new reference, before
  // any module lookup.
  if (registry::numeric_unchanged(value)) return Ref::borrow(value);
  return Ref::steal(guarded([&]() -> PyObject* {
    // A function module runs only once the registry is loaded: sys.modules has it.
    PyObject* name = interned<kRegistry>();
    if (name == nullptr) return nullptr;
    Ref reg = Ref::steal(PyImport_GetModule(name));
    // PyImport_GetModule gives null without an exception when the module is not in sys.modules;
    // only then is the registry imported. With an exception set, the lookup itself failed and null
    // is returned.
    if (!reg && !PyErr_Occurred()) reg = registry_module();
    if (!reg) return nullptr;
    State* st = registry::state(reg.get());
    return st ? registry::run_numeric_reading(*st, value).release() : nullptr;
  }));
}

int float64_has_invalid(PyObject* array, bool inf_counts) {
  // A value that is not an array gives -1 without a Python exception being set here, so the caller
  // has to read -1 as "not answered" and not look for an error.
  if (!PyArray_Check(array)) return -1;
  return registry::run_float64_has_invalid(reinterpret_cast<PyArrayObject*>(array), inf_counts);
}

// The optional arguments that a C++ caller left out are left out of a call through Python too,
// as a caller writing cast_int(value) leaves out the default.
Ref cast_int(PyObject* module, PyObject* value, PyObject* default_value) {
  return Ref::steal(guarded([&]() -> PyObject* {
    Ref helper = lookup<"cast_int">(module);
    if (!helper) return nullptr;
    // The second slot may be null; the count of 1 passed below then keeps it from being read.
    PyObject* args[] = {value, default_value};
    return dispatch(helper.get(), registry::cast_int_kernel, args, default_value ? 2 : 1, nullptr,
                    [&](PyObject* reg) {
                      // The native routine takes no null default, so one left out becomes None,
                      // the default that the helper's own signature declares.
                      return registry::run_cast_int(reg, value,
                                                    default_value ? default_value : Py_None);
                    })
        .release();
  }));
}

Ref cast_string(PyObject* module, PyObject* value, PyObject* default_value) {
  return Ref::steal(guarded([&]() -> PyObject* {
    Ref helper = lookup<"cast_string">(module);
    if (!helper) return nullptr;
    PyObject* args[] = {value, default_value};
    // The native routine works from the value and the default alone, so the registry handed to the
    // lambda goes unused.
    return dispatch(
               helper.get(), registry::cast_string_kernel, args, default_value ? 2 : 1, nullptr,
               [&](PyObject*) {
                 return registry::run_cast_string(value, default_value ? default_value : Py_None);
               })
        .release();
  }));
}

Ref cast_date(PyObject* module, PyObject* value, PyObject* default_value, PyObject* only_date) {
  return Ref::steal(guarded([&]() -> PyObject* {
    Ref helper = lookup<"cast_date">(module);
    if (!helper) return nullptr;
    // The native path gets None for a default left out, while the Python path leaves it out of the
    // count.
    PyObject* fallback = default_value ? default_value : Py_None;
    // only_date goes by keyword, so that it needs no default before it.
    PyObject* args[] = {value, fallback, only_date};
    Ref kwnames;
    Py_ssize_t nargs = default_value ? 2 : 1;
    if (only_date != nullptr) {
      PyObject* key = interned<"only_date">();
      if (key == nullptr) return nullptr;
      kwnames = Ref::steal(PyTuple_Pack(1, key));
      if (!kwnames) return nullptr;
      // The keyword's value must directly follow the positional ones. Without a default nargs is
      // 1, so only_date overwrites the fallback in args[1] and the call reads cast_date(value,
      // only_date=...). With a default nargs is 2 and it goes to args[2].
      args[nargs] = only_date;
    }
    return dispatch(helper.get(), registry::cast_date_kernel, args, nargs, kwnames.get(),
                    [&](PyObject* reg) {
                      return registry::run_cast_date(reg, value, fallback,
                                                     only_date ? only_date : Py_False);
                    })
        .release();
  }));
}

// Gives the element-wise wrapper of `func`, made natively while the module's vectorize is the
// registry's own. A replaced vectorize is called with `func`, and its result is returned as it is.
Ref vectorize(PyObject* module, PyObject* func) {
  return Ref::steal(guarded([&]() -> PyObject* {
    Ref helper = lookup<"vectorize">(module);
    if (!helper) return nullptr;
    PyObject* args[] = {func};
    return dispatch(helper.get(), registry::vectorize_kernel, args, 1, nullptr,
                    [&](PyObject* reg) { return registry::make_wrapper(reg, func); })
        .release();
  }));
}

// Sends the notice to the `log` object of the given module. False means that the lookup, the text
// or the logging call failed, with the exception left set.
bool log_deprecated(PyObject* module, const char* notice) {
  Ref log = lookup<"log">(module);
  if (!log) return false;
  Ref text = Ref::steal(PyUnicode_FromString(notice));
  if (!text) return false;
  return static_cast<bool>(call_method<"deprecated">(log.get(), text.get()));
}

// Imports the registry if it is not loaded yet, so a call can run module code.
Ref registry_module() { return Ref::steal(PyImport_ImportModule(kRegistry)); }

// Gives the flag that setup stored: 1 when pandas' own to_numeric was found, 0 when it was not, -1
// when the registry or its state cannot be had. It may import the registry, so -1 has to be
// checked before the answer is used as a truth value.
int objects_read_here() {
  Ref reg = registry_module();
  if (!reg) return -1;
  const State* st = registry::state(reg.get());
  return st == nullptr ? -1 : st->objects_read_here ? 1 : 0;
}

// The C++ way to the table that the Python function get_functions returns; both go through
// run_get_functions and so share one dict. `registry` must be the registry module itself, since
// the state and the package name are read from it.
Ref get_functions(PyObject* registry) {
  return Ref::steal(
      guarded([&]() -> PyObject* { return registry::run_get_functions(registry).release(); }));
}

}  // namespace qx::expression::functions
