// The element-wise decorator `vectorize` of the registry module and its argument check.
#include <vector>

#include "common/errors.h"
#include "common/messages.h"
#include "common/names.h"
#include "common/numpy.h"
#include "common/signature.h"
#include "expression/functions/registry.h"

namespace qx::expression::functions::registry {
namespace {

constexpr char kWrapperQualname[] = "vectorize.<locals>.wrapper";
constexpr char kWrapperParams[] = "value, *args, **kwargs";

// ---------------------------------------------------------------------------------------------
// The argument check of the element-wise decorator

// What the check reads of a function's declared parameters.
struct Declared {
  Py_ssize_t params = 0;    // every declared parameter, *args and **kwargs included
  Py_ssize_t optional = 0;  // those with a default
  bool varargs = false;
  bool varkw = false;
  Ref name;  // the name in the messages: that of the function's code
};

void read_signature(const Signature& sig, Declared& d) {
  for (const auto& p : sig.params()) {
    ++d.params;
    if (p.kind == ParamKind::VarPositional) d.varargs = true;
    if (p.kind == ParamKind::VarKeyword) d.varkw = true;
    if (p.default_value) ++d.optional;
  }
}

// A plain Python function, read from its code object and defaults the way inspect reads it.
// False with `*done` unset when inspect might read it differently (a __dict__ that may carry
// __wrapped__ or __signature__, or more defaults than positional parameters).
bool read_python_function(PyObject* func, Declared& d, bool* done) {
  *done = false;
  PyObject* dict = reinterpret_cast<PyFunctionObject*>(func)->func_dict;
  if (dict != nullptr && (!PyDict_Check(dict) || PyDict_GET_SIZE(dict) != 0)) return true;
  // Owned: comparing the keyword-only names below runs the keys' __eq__, which may rebind
  // the function's __code__, __defaults__ or __kwdefaults__.
  Ref code_ref = Ref::borrow(PyFunction_GetCode(func));
  PyObject* code = code_ref.get();
  if (code == nullptr || !PyCode_Check(code)) return true;
  auto* co = reinterpret_cast<PyCodeObject*>(code);
  Ref defaults_ref = Ref::borrow(PyFunction_GetDefaults(func));      // may be null
  Ref kwdefaults_ref = Ref::borrow(PyFunction_GetKwDefaults(func));  // may be null
  PyObject* defaults = defaults_ref.get();
  PyObject* kwdefaults = kwdefaults_ref.get();
  Py_ssize_t ndefaults = defaults && PyTuple_Check(defaults) ? PyTuple_GET_SIZE(defaults) : 0;
  if (ndefaults > co->co_argcount || (defaults && !PyTuple_Check(defaults))) return true;
  Py_ssize_t kwonly_defaults = 0;
  if (kwdefaults != nullptr && co->co_kwonlyargcount > 0) {
    if (!PyDict_Check(kwdefaults)) return true;
    Ref varnames = Ref::steal(PyCode_GetVarnames(co));
    if (!varnames) return false;
    for (int i = 0; i < co->co_kwonlyargcount; ++i) {
      PyObject* name = PyTuple_GET_ITEM(varnames.get(), co->co_argcount + i);
      int has = PyDict_Contains(kwdefaults, name);
      if (has < 0) return false;
      kwonly_defaults += has;
    }
  }
  d.varargs = (co->co_flags & CO_VARARGS) != 0;
  d.varkw = (co->co_flags & CO_VARKEYWORDS) != 0;
  d.params = co->co_argcount + co->co_kwonlyargcount + d.varargs + d.varkw;
  d.optional = ndefaults + kwonly_defaults;
  d.name = attr<"co_name">(code);
  if (!d.name) return false;
  *done = true;
  return true;
}

// Any other callable: inspect.signature(func).parameters, then func.__code__.co_name.
bool read_inspect(PyObject* func, Declared& d) {
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  if (!inspect) return false;
  Ref signature = call_method<"signature">(inspect.get(), func);
  if (!signature) return false;
  Ref parameter = attr<"Parameter">(inspect.get());
  if (!parameter) return false;
  Ref var_positional = attr<"VAR_POSITIONAL">(parameter.get());
  if (!var_positional) return false;
  Ref var_keyword = attr<"VAR_KEYWORD">(parameter.get());
  if (!var_keyword) return false;
  Ref empty = attr<"empty">(parameter.get());
  if (!empty) return false;
  Ref params = attr<"parameters">(signature.get());
  if (!params) return false;
  Ref values = call_method<"values">(params.get());
  if (!values) return false;
  Ref it = Ref::steal(PyObject_GetIter(values.get()));
  if (!it) return false;
  while (Ref p = Ref::steal(PyIter_Next(it.get()))) {
    ++d.params;
    Ref kind = attr<"kind">(p.get());
    if (!kind) return false;
    Ref default_value = attr<"default">(p.get());
    if (!default_value) return false;
    int positional = PyObject_RichCompareBool(kind.get(), var_positional.get(), Py_EQ);
    if (positional < 0) return false;
    int keyword = PyObject_RichCompareBool(kind.get(), var_keyword.get(), Py_EQ);
    if (keyword < 0) return false;
    d.varargs |= positional != 0;
    d.varkw |= keyword != 0;
    if (default_value.get() != empty.get()) ++d.optional;
  }
  if (PyErr_Occurred()) return false;
  Ref code = attr<"__code__">(func);
  if (!code) return false;
  d.name = attr<"co_name">(code.get());
  return static_cast<bool>(d.name);
}

bool read_declared(PyObject* func, Declared& d) {
  if (is_function(func)) {
    read_signature(function_signature(func), d);
    d.name = Ref::borrow(function_name(func));
    return true;
  }
  if (PyFunction_Check(func)) {
    bool done = false;
    if (!read_python_function(func, d, &done)) return false;
    if (done) return true;
    d = Declared();
  }
  return read_inspect(func, d);
}

// Compares the count of a call (`npos` positional arguments, `value` included, and `nkw`
// keyword arguments) with what `func` declares; TypeError with the fixed texts when it does
// not fit. Only counts matter: keyword names are never compared with parameter names.
bool check_arguments(PyObject* func, Py_ssize_t npos, Py_ssize_t nkw) {
  Declared d;
  if (!read_declared(func, d)) return false;
  const Py_ssize_t received = npos + nkw;
  const Py_ssize_t required = d.params - d.varargs - d.varkw - d.optional;
  const Py_ssize_t named = required + d.optional;
  bool accepted = false;
  Py_ssize_t shown = received;
  if (!d.varargs && !d.varkw) {
    accepted = d.optional == 0 ? received == required : required <= received && received <= named;
  } else if (d.varargs && !d.varkw) {
    if (nkw > 0) {
      PyErr_Format(PyExc_TypeError, messages::kUnexpectedKeyword, d.name.get());
      return false;
    }
    accepted = received >= required;
  } else if (d.varkw && !d.varargs) {
    accepted = received >= required && npos == 0;
    shown = npos;
  } else {
    accepted = received >= required;
  }
  if (!accepted) PyErr_Format(PyExc_TypeError, messages::kArgCount, d.name.get(), named, shown);
  return accepted;
}

// ---------------------------------------------------------------------------------------------
// The element-wise wrapper

// `func` over `args[0]`: a call with everything for a value that is not a list or array, a
// ValueError for a list, one call per item along the first axis of an array. `args` holds
// `nargs` positional arguments and then the values of `kwnames`.
PyObject* elementwise(PyObject* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Py_ssize_t nkw = count(kwnames);
  if (!check_arguments(func, nargs, nkw)) return nullptr;
  PyObject* value = args[0];
  int is_list = PyObject_IsInstance(value, reinterpret_cast<PyObject*>(&PyList_Type));
  if (is_list < 0) return nullptr;
  int is_array =
      is_list ? 0 : PyObject_IsInstance(value, reinterpret_cast<PyObject*>(&PyArray_Type));
  if (is_array < 0) return nullptr;
  if (!is_list && !is_array) return call(func, args, nargs, kwnames).release();
  if (is_list) {
    PyErr_SetString(PyExc_ValueError, messages::kListValue);
    return nullptr;
  }
  if (ArrayKernel whole = whole_array_kernel(func); whole != nullptr && nkw == 0) {
    PyObject* r = whole(func, args, nargs);
    if (r != nullptr || PyErr_Occurred()) return r;
  }
  Ref it = Ref::steal(PyObject_GetIter(value));
  if (!it) return nullptr;
  Ref results = Ref::steal(PyList_New(0));
  if (!results) return nullptr;
  ArgBuffer buf(static_cast<size_t>(nargs + nkw));
  buf.fill(0, args, buf.size());
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    buf[0] = item.get();
    Ref r = call(func, buf.data(), nargs, kwnames);
    if (!r || PyList_Append(results.get(), r.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return PyArray_FromAny(results.get(), nullptr, 0, 0, 0, nullptr);
}

// The host's TypeError for a call of wrapper that gives `value` twice or not at all: the call is
// bound to wrapper's own parameter list, which raises it.
void raise_wrapper_binding(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  static Signature signature;
  static bool parsed = false;
  if (!parsed) {
    if (!signature.parse(kWrapperParams)) return;
    parsed = true;
  }
  Ref qualname = Ref::steal(PyUnicode_FromString(kWrapperQualname));
  if (!qualname) return;
  std::vector<PyObject*> bound;
  Ref kwargs;
  if (signature.bind(qualname.get(), args, nargsf, kwnames, bound, &kwargs)) {
    PyErr_SetString(PyExc_SystemError, messages::kWrapperBound);
  }
}

// wrapper(value, *args, **kwargs), with the decorated function as its self.
PyObject* wrapper(PyObject* func, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t nkw = count(kwnames);
  Py_ssize_t value_at = -1;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, i), "value") == 0) {
      value_at = i;
    }
  }
  if ((value_at >= 0 && nargs > 0) || (value_at < 0 && nargs == 0)) {
    raise_wrapper_binding(args, nargsf, kwnames);
    return nullptr;
  }
  if (value_at < 0) {
    return elementwise(func, args, nargs, kwnames);
  }
  // `value` given by keyword: move it to the front, keep the other keywords.
  Ref rest = Ref::steal(PyTuple_New(nkw - 1));
  if (!rest) return nullptr;
  ArgBuffer buf(static_cast<size_t>(nkw));
  buf[0] = args[value_at];
  for (Py_ssize_t i = 0, k = 0; i < nkw; ++i) {
    if (i == value_at) continue;
    PyTuple_SET_ITEM(rest.get(), k, Py_NewRef(PyTuple_GET_ITEM(kwnames, i)));
    buf[static_cast<size_t>(1 + k++)] = args[i];
  }
  return elementwise(func, buf.data(), 1, nkw > 1 ? rest.get() : nullptr);
}

constexpr FunctionDef kWrapper = {
    .name = "wrapper",
    .params = kWrapperParams,
    .raw = wrapper,
    .qualname = kWrapperQualname,
};

}  // namespace

Ref make_wrapper(PyObject* registry, PyObject* func) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(registry));
  if (!module_name) return Ref();
  Ref w = new_function(kWrapper, func, module_name.get());
  if (!w) return Ref();
  State* st = state(registry);
  if (st == nullptr) return Ref();
  PyObject* any = st->any.get();
  if (!set_annotations(w.get(),
                       {{"value", any}, {"args", any}, {"kwargs", any}, {"return", any}})) {
    return Ref();
  }
  return w;
}

// vectorize(func)
PyObject* vectorize_kernel(PyObject* registry, PyObject* const* args, Py_ssize_t) {
  return make_wrapper(registry, args[0]).release();
}

// _check_arguments(*args, **kwargs)
PyObject* check_arguments_kernel(PyObject*, PyObject* const* args, size_t nargsf,
                                 PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs == 0) {
    raise_index_error();
    return nullptr;
  }
  if (!check_arguments(args[0], nargs - 1, count(kwnames))) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace qx::expression::functions::registry
