// quorvex.sdk.engines.expression.functions.base: the function table, the element-wise
// decorator with its argument check, the whole-array helpers and the cast helpers.
#include "expression/functions/base.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/annotations.h"
#include "common/errors.h"
#include "common/module.h"
#include "common/numpy.h"  // before numpy/arrayscalars.h

#include <numpy/arrayscalars.h>

#include "expression/modules.h"

namespace qx::expression::functions {
namespace {

constexpr char kListValue[] = "Input value must be a a NumPy array.";  // sic
constexpr char kArgCount[] = "%S takes %zd arguments but %zd was given.";
constexpr char kUnexpectedKeyword[] = "%S got an unexpected keyword argument.";
constexpr char kDuplicate[] = "Duplicate function name: %U.";
constexpr char kCastDateWarning[] = "Datetime to_date forced to default: %S, %S -> %S, %S";
constexpr char kWrapperQualname[] = "vectorize.<locals>.wrapper";

// ---------------------------------------------------------------------------------------------
// Module state

struct State {
  Ref table;       // the function table, once built
  Ref names;       // its keys as a list, once asked for
  Ref to_numeric;  // pandas.to_numeric
  Ref np_array;    // numpy.array
  Ref isnan;       // numpy.isnan
  Ref isinf;       // numpy.isinf
  Ref np_any;      // numpy.any, for masks that are not plain boolean arrays
  Ref any;         // typing.Any, for the wrappers' annotations
  Ref kw_errors;   // ("errors",)
  Ref kw_default;  // ("default",)
  Ref kw_dtype;    // ("dtype",)
  Ref coerce;      // "coerce"
  Ref zero;        // 0

  template <class F>
  void each(F&& f) {
    for (Ref* r : {&table, &names, &to_numeric, &np_array, &isnan, &isinf, &np_any, &any,
                   &kw_errors, &kw_default, &kw_dtype, &coerce, &zero}) {
      f(*r);
    }
  }
};

State& state_of(PyObject* registry) { return *static_cast<State*>(PyModule_GetState(registry)); }

// ---------------------------------------------------------------------------------------------
// Small tools

// Argument vectors for vectorcall, on the stack when short.
class ArgBuffer {
 public:
  explicit ArgBuffer(size_t n) : size_(n) {
    if (n > kInline) heap_.resize(n);
    data_ = n > kInline ? heap_.data() : inline_.data();
  }
  ArgBuffer(const ArgBuffer&) = delete;
  ArgBuffer& operator=(const ArgBuffer&) = delete;
  PyObject** data() noexcept { return data_; }
  PyObject*& operator[](size_t i) noexcept { return data_[i]; }
  void fill(size_t at, PyObject* const* from, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) data_[at + i] = from[i];
  }
  size_t size() const noexcept { return size_; }

 private:
  static constexpr size_t kInline = 8;
  std::array<PyObject*, kInline> inline_{};
  std::vector<PyObject*> heap_;
  PyObject** data_;
  size_t size_;
};

Py_ssize_t count(PyObject* kwnames) { return kwnames ? PyTuple_GET_SIZE(kwnames) : 0; }

// Calls with positional arguments and, after them in `args`, the values of `kwnames`.
Ref call(PyObject* callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (kwnames == nullptr) return Ref::steal(call_positional(callable, args, nargs));
  return Ref::steal(PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), kwnames));
}

template <FixedText T>
Ref attr(PyObject* o) {
  PyObject* name = interned<T>();
  return name ? Ref::steal(PyObject_GetAttr(o, name)) : Ref();
}

// `o.astype(name)` with one of numpy's type names.
template <FixedText T>
Ref astype(PyObject* o) {
  PyObject* type = interned<T>();
  return type ? call_method<"astype">(o, type) : Ref();
}

// `value.reshape((value.size,))`.
Ref reshape_to_size(PyObject* value) {
  Ref size = attr<"size">(value);
  if (!size) return Ref();
  Ref shape = Ref::steal(PyTuple_Pack(1, size.get()));
  if (!shape) return Ref();
  return call_method<"reshape">(value, shape.get());
}

void raise_index_error() { PyErr_SetString(PyExc_IndexError, "tuple index out of range"); }

// Raises the host's TypeError for a call that `params` (a Python parameter list) cannot bind;
// true when it binds.
bool binds(const char* qualname, const char* params, PyObject* const* args, size_t nargsf,
           PyObject* kwnames) {
  Signature sig;
  if (!sig.parse(params)) return false;
  Ref name = Ref::steal(PyUnicode_FromString(qualname));
  if (!name) return false;
  std::vector<PyObject*> bound;
  Ref kwargs;
  return sig.bind(name.get(), args, nargsf, kwnames, bound, &kwargs);
}

bool names_one_of(PyObject* kwnames, std::initializer_list<const char*> names) {
  for (Py_ssize_t i = 0; i < count(kwnames); ++i) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, i);
    for (const char* n : names) {
      if (PyUnicode_CompareWithASCIIString(key, n) == 0) return true;
    }
  }
  return false;
}

Ref new_float64(double v) {
  PyObject* s = PyArrayScalar_New(Double);
  if (s != nullptr) PyArrayScalar_ASSIGN(s, Double, v);
  return Ref::steal(s);
}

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
  PyObject* code = PyFunction_GetCode(func);  // borrowed
  if (code == nullptr || !PyCode_Check(code)) return true;
  auto* co = reinterpret_cast<PyCodeObject*>(code);
  PyObject* defaults = PyFunction_GetDefaults(func);      // borrowed, may be null
  PyObject* kwdefaults = PyFunction_GetKwDefaults(func);  // borrowed, may be null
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
  Ref signature = Ref::steal(PyObject_CallMethod(inspect.get(), "signature", "O", func));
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
    accepted = d.optional == 0 ? received == required
                               : required <= received && received <= named;
  } else if (d.varargs && !d.varkw) {
    if (nkw > 0) {
      PyErr_Format(PyExc_TypeError, kUnexpectedKeyword, d.name.get());
      return false;
    }
    accepted = received >= required;
  } else if (d.varkw && !d.varargs) {
    accepted = received >= required && npos == 0;
    shown = npos;
  } else {
    accepted = received >= required;
  }
  if (!accepted) PyErr_Format(PyExc_TypeError, kArgCount, d.name.get(), named, shown);
  return accepted;
}

// ---------------------------------------------------------------------------------------------
// The element-wise wrapper

// `func` over `args[0]`: a call with everything for a value that is not a list or array, a
// ValueError for a list, one call per item along the first axis of an array. `args` holds
// `nargs` positional arguments and then the values of `kwnames`.
PyObject* elementwise(PyObject* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  RecursionGuard guard(" in an element-wise function");
  if (!guard) return nullptr;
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
    PyErr_SetString(PyExc_ValueError, kListValue);
    return nullptr;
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

// wrapper(value, *args, **kwargs), with the decorated function as its self.
PyObject* wrapper(PyObject* func, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = count(kwnames);
    Py_ssize_t value_at = -1;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, i), "value") == 0) {
        value_at = i;
      }
    }
    if (value_at >= 0 && nargs > 0) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument 'value'",
                   kWrapperQualname);
      return nullptr;
    }
    if (value_at < 0) {
      if (nargs == 0) {
        PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: 'value'",
                     kWrapperQualname);
        return nullptr;
      }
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
  });
}

constexpr FunctionDef kWrapper = {
    .name = "wrapper",
    .params = "value, *args, **kwargs",
    .raw = wrapper,
    .qualname = kWrapperQualname,
};

Ref make_wrapper(PyObject* registry, PyObject* func) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(registry));
  if (!module_name) return Ref();
  Ref w = new_function(kWrapper, func, module_name.get());
  if (!w) return Ref();
  PyObject* any = state_of(registry).any.get();
  if (!set_annotations(w.get(), {{"value", any}, {"args", any}, {"kwargs", any}, {"return", any}})) {
    return Ref();
  }
  return w;
}

// vectorize(func)
PyObject* vectorize_kernel(PyObject* registry, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* { return make_wrapper(registry, args[0]).release(); });
}

// _check_arguments(*args, **kwargs)
PyObject* check_arguments_kernel(PyObject*, PyObject* const* args, size_t nargsf,
                                 PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs == 0) {
      raise_index_error();
      return nullptr;
    }
    if (!check_arguments(args[0], nargs - 1, count(kwnames))) return nullptr;
    Py_RETURN_NONE;
  });
}

// ---------------------------------------------------------------------------------------------
// Masks

// Whether any cell of `mask` is true: natively for a contiguous boolean array, else numpy.any.
int any_true(State& st, PyObject* mask) {
  if (PyArray_CheckExact(mask)) {
    auto* a = reinterpret_cast<PyArrayObject*>(mask);
    if (PyArray_TYPE(a) == NPY_BOOL && PyArray_IS_C_CONTIGUOUS(a)) {
      const char* p = PyArray_BYTES(a);
      const npy_intp n = PyArray_SIZE(a);
      for (npy_intp i = 0; i < n; ++i) {
        if (p[i] != 0) return 1;
      }
      return 0;
    }
  }
  if (PyArray_IsScalar(mask, Bool)) return PyObject_IsTrue(mask);
  Ref any = Ref::steal(PyObject_CallOneArg(st.np_any.get(), mask));
  return any ? PyObject_IsTrue(any.get()) : -1;
}

// The top bit of the result is set when a cell is NaN (kInfCounts: NaN or an infinity): the
// magnitude's bits reach those of +inf (or pass them, for NaN) once the bias is added. Integer
// operations on every cell, or-ed together, so that a block of them vectorises.
template <bool kInfCounts>
inline std::uint64_t invalid_top_bit(double v) {
  constexpr std::uint64_t kBias = kInfCounts ? 0x0010000000000000ULL : 0x000fffffffffffffULL;
  return (std::bit_cast<std::uint64_t>(v) & 0x7fffffffffffffffULL) + kBias;
}

template <bool kInfCounts>
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
int scan_float64(const char* p, npy_intp n, npy_intp stride, bool contiguous) {
  if (contiguous) {
    // Fixed-size blocks without an exit inside, then the rest one by one.
    const auto* cells = reinterpret_cast<const double*>(p);
    constexpr npy_intp kBlock = 256;
    npy_intp i = 0;
    for (; i + kBlock <= n; i += kBlock) {
      std::uint64_t acc = 0;
      for (npy_intp k = 0; k < kBlock; ++k) acc |= invalid_top_bit<kInfCounts>(cells[i + k]);
      if (acc >> 63) return 1;
    }
    for (; i < n; ++i) {
      if (invalid_top_bit<kInfCounts>(cells[i]) >> 63) return 1;
    }
    return 0;
  }
  for (npy_intp i = 0; i < n; ++i) {
    double v;
    std::memcpy(&v, p + i * stride, sizeof v);
    if (invalid_top_bit<kInfCounts>(v) >> 63) return 1;
  }
  return 0;
}

// Whether a float64 array has a NaN cell (or an infinite one, with `inf_counts`): 1 or 0, or -1
// when its layout is not one that the scan reads (the caller then asks numpy).
int float64_has_invalid(PyArrayObject* a, bool inf_counts) {
  if (PyArray_TYPE(a) != NPY_DOUBLE || !PyArray_ISNOTSWAPPED(a)) return -1;
  const bool contiguous = PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a);
  if (!contiguous && PyArray_NDIM(a) != 1) return -1;
  const char* p = PyArray_BYTES(a);
  const npy_intp n = PyArray_SIZE(a);
  const npy_intp stride = contiguous ? 8 : PyArray_STRIDE(a, 0);
  return inf_counts ? scan_float64<true>(p, n, stride, contiguous)
                    : scan_float64<false>(p, n, stride, contiguous);
}

bool is_integer_or_bool(int type) {
  return PyTypeNum_ISINTEGER(type) || PyTypeNum_ISBOOL(type);
}

// ---------------------------------------------------------------------------------------------
// float_vectorize

// True when pandas.to_numeric(value, errors="coerce") gives `value` itself: numbers of the
// host and of numpy, and numeric or boolean arrays of at most one dimension.
bool numeric_unchanged(PyObject* value) {
  if (PyFloat_CheckExact(value) || PyLong_CheckExact(value) || PyBool_Check(value)) return true;
  if (PyArray_CheckAnyScalarExact(value)) {
    return (PyArray_IsScalar(value, Number) || PyArray_IsScalar(value, Bool)) &&
           !PyArray_IsScalar(value, Timedelta);
  }
  if (PyArray_CheckExact(value)) {
    auto* a = reinterpret_cast<PyArrayObject*>(value);
    int type = PyArray_TYPE(a);
    return PyArray_NDIM(a) <= 1 &&
           (PyTypeNum_ISBOOL(type) || PyTypeNum_ISINTEGER(type) || PyTypeNum_ISFLOAT(type) ||
            PyTypeNum_ISCOMPLEX(type));
  }
  return false;
}

Ref to_numeric(State& st, PyObject* value) {
  if (numeric_unchanged(value)) return Ref::borrow(value);
  PyObject* args[] = {value, st.coerce.get()};
  return Ref::steal(PyObject_Vectorcall(st.to_numeric.get(), args, 1, st.kw_errors.get()));
}

// The steps after the call of `func`, as numpy does them: float results made numpy float64,
// a zero-dimensional result made one cell, invalid cells found and given the default, a single
// cell unwrapped.
Ref finish_float_generic(State& st, Ref result, PyObject* coerce_inf, PyObject* default_value) {
  Ref ndim = attr<"ndim">(result.get());
  if (!ndim) return Ref();
  int single = PyObject_RichCompareBool(ndim.get(), st.zero.get(), Py_EQ);
  if (single < 0) return Ref();
  if (single) {
    result = reshape_to_size(result.get());
    if (!result) return Ref();
  }
  Ref mask = Ref::steal(PyObject_CallOneArg(st.isnan.get(), result.get()));
  if (!mask) return Ref();
  int inf_counts = PyObject_IsTrue(coerce_inf);
  if (inf_counts < 0) return Ref();
  if (inf_counts) {
    Ref inf = Ref::steal(PyObject_CallOneArg(st.isinf.get(), result.get()));
    if (!inf) return Ref();
    mask = Ref::steal(PyNumber_Or(mask.get(), inf.get()));
    if (!mask) return Ref();
  }
  int any = any_true(st, mask.get());
  if (any < 0) return Ref();
  if (any) {
    // A default that numpy's isnan accepts is a number: the result becomes float; any other
    // default needs an object array.
    Ref probe = Ref::steal(PyObject_CallOneArg(st.isnan.get(), default_value));
    bool numeric = true;
    if (!probe) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return Ref();
      PyErr_Clear();
      numeric = false;
    }
    result = numeric ? astype<"float">(result.get()) : astype<"object">(result.get());
    if (!result || PyObject_SetItem(result.get(), mask.get(), default_value) < 0) return Ref();
  }
  if (single) return Ref::steal(PyObject_GetItem(result.get(), st.zero.get()));
  return result;
}

// A numpy float64 scalar result whose one cell is invalid: the default as float64 where that
// is what numpy's assignment gives, the default itself for None; null with no exception set
// when the general route must decide.
Ref invalid_scalar_default(PyObject* default_value) {
  if (default_value == Py_None) return Ref::borrow(Py_None);
  if (PyFloat_CheckExact(default_value)) return new_float64(PyFloat_AS_DOUBLE(default_value));
  if (PyBool_Check(default_value)) return new_float64(default_value == Py_True ? 1.0 : 0.0);
  if (PyLong_CheckExact(default_value)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(default_value, &overflow);
    if (v == -1 && PyErr_Occurred()) return Ref();
    if (!overflow) return new_float64(static_cast<double>(v));
  }
  return Ref();
}

Ref finish_float(State& st, Ref result, PyObject* coerce_inf, PyObject* default_value) {
  PyObject* r = result.get();
  if (PyFloat_Check(r) && !Py_IS_TYPE(r, &PyDoubleArrType_Type)) {
    result = new_float64(PyFloat_AS_DOUBLE(r));
    if (!result) return Ref();
    r = result.get();
  }
  // The common shapes run natively; the rest go through numpy step by step.
  if (Py_IS_TYPE(r, &PyDoubleArrType_Type)) {
    int inf_counts = PyObject_IsTrue(coerce_inf);
    if (inf_counts < 0) return Ref();
    double v = PyArrayScalar_VAL(r, Double);
    if (!std::isnan(v) && !(inf_counts && std::isinf(v))) return result;
    Ref fill = invalid_scalar_default(default_value);
    if (fill || PyErr_Occurred()) return fill;
  } else if (PyArray_CheckAnyScalarExact(r) &&
             (PyArray_IsScalar(r, Integer) || PyArray_IsScalar(r, Bool))) {
    // numpy's isnan and isinf are false for every integer and boolean.
    return PyObject_IsTrue(coerce_inf) < 0 ? Ref() : std::move(result);
  } else if (PyArray_CheckExact(r) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(r)) >= 1) {
    auto* a = reinterpret_cast<PyArrayObject*>(r);
    int inf_counts = PyObject_IsTrue(coerce_inf);
    if (inf_counts < 0) return Ref();
    if (is_integer_or_bool(PyArray_TYPE(a))) return result;
    if (float64_has_invalid(a, inf_counts != 0) == 0) return result;
  }
  return finish_float_generic(st, std::move(result), coerce_inf, default_value);
}

// float_vectorize with `data` holding the data argument, the further positional arguments
// (`ndata` in all) and then the values of `kwnames`.
Ref run_float_vectorize(State& st, PyObject* func, PyObject* coerce_inf, PyObject* default_value,
                        PyObject* const* data, Py_ssize_t ndata, PyObject* kwnames) {
  RecursionGuard guard(" in float_vectorize");
  if (!guard) return Ref();
  if (ndata < 1) {
    raise_index_error();
    return Ref();
  }
  Ref value = to_numeric(st, data[0]);
  if (!value) return Ref();
  ArgBuffer buf(static_cast<size_t>(ndata + count(kwnames)));
  buf.fill(0, data, buf.size());
  buf[0] = value.get();
  Ref result = call(func, buf.data(), ndata, kwnames);
  if (!result) return Ref();
  return finish_float(st, std::move(result), coerce_inf, default_value);
}

constexpr char kFloatVectorizeParams[] = "func, coerce_inf, default, *args, **kwargs";

// float_vectorize(func, coerce_inf, default, *args, **kwargs)
PyObject* float_vectorize_kernel(PyObject* registry, PyObject* const* args, size_t nargsf,
                                 PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 3 || names_one_of(kwnames, {"func", "coerce_inf", "default"})) {
      // Named parameters given by keyword leave *args empty, if the call binds at all.
      if (binds("float_vectorize", kFloatVectorizeParams, args, nargsf, kwnames)) {
        raise_index_error();
      }
      return nullptr;
    }
    return run_float_vectorize(state_of(registry), args[0], args[1], args[2], args + 3,
                               nargs - 3, kwnames)
        .release();
  });
}

// ---------------------------------------------------------------------------------------------
// string_vectorize

Ref object_array(State& st, PyObject* value) {
  PyObject* object = interned<"object">();
  if (object == nullptr) return Ref();
  PyObject* args[] = {value, object};
  return Ref::steal(PyObject_Vectorcall(st.np_array.get(), args, 1, st.kw_dtype.get()));
}

// Replaces the Date and DateTime items along the first axis of the object array `value` by
// their strftime() texts.
bool dates_to_text(PyObject* registry, PyObject* value) {
  if (!PyArray_Check(value) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(value)) != 1) {
    return true;  // the items of a higher-dimensional array are its rows: never dates
  }
  const Py_ssize_t n = PyArray_DIM(reinterpret_cast<PyArrayObject*>(value), 0);
  Ref date, date_time;
  std::vector<Py_ssize_t> found;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!date) {
      date = global<"Date">(registry);
      date_time = global<"DateTime">(registry);
      if (!date || !date_time) return false;
    }
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return false;
    int is_date = PyObject_IsInstance(item.get(), date.get());
    if (is_date == 0) is_date = PyObject_IsInstance(item.get(), date_time.get());
    if (is_date < 0) return false;
    if (is_date) found.push_back(i);
  }
  std::vector<Ref> texts;
  texts.reserve(found.size());
  for (Py_ssize_t i : found) {
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return false;
    Ref text = call_method<"strftime">(item.get());
    if (!text) return false;
    texts.push_back(std::move(text));
  }
  for (size_t k = 0; k < found.size(); ++k) {
    if (PySequence_SetItem(value, found[k], texts[k].get()) < 0) return false;
  }
  return true;
}

// The number of dimensions of a result: natively for numpy's types, else its `ndim`, compared
// with 0 as the host compares.
int is_zero_dimensional(State& st, PyObject* result) {
  if (PyArray_Check(result)) return PyArray_NDIM(reinterpret_cast<PyArrayObject*>(result)) == 0;
  if (PyArray_IsScalar(result, Generic)) return 1;
  Ref ndim = attr<"ndim">(result);
  if (!ndim) return -1;
  return PyObject_RichCompareBool(ndim.get(), st.zero.get(), Py_EQ);
}

Ref run_string_vectorize(PyObject* registry, PyObject* func, PyObject* default_value,
                         PyObject* const* data, Py_ssize_t ndata, PyObject* kwnames) {
  State& st = state_of(registry);
  RecursionGuard guard(" in string_vectorize");
  if (!guard) return Ref();
  if (ndata < 1) {
    raise_index_error();
    return Ref();
  }
  Ref value = object_array(st, data[0]);
  if (!value) return Ref();
  int single = is_zero_dimensional(st, value.get());
  if (single < 0) return Ref();
  if (single) {
    value = reshape_to_size(value.get());
    if (!value) return Ref();
  }
  if (!dates_to_text(registry, value.get())) return Ref();
  if (single) {
    value = Ref::steal(PySequence_GetItem(value.get(), 0));
    if (!value) return Ref();
  }
  value = object_array(st, value.get());
  if (!value) return Ref();
  Ref mask = Ref::steal(PyObject_RichCompare(value.get(), Py_None, Py_EQ));
  if (!mask) return Ref();
  value = astype<"str">(value.get());
  if (!value) return Ref();
  ArgBuffer buf(static_cast<size_t>(ndata + count(kwnames)));
  buf.fill(0, data, buf.size());
  buf[0] = value.get();
  Ref result = call(func, buf.data(), ndata, kwnames);
  if (!result) return Ref();
  single = is_zero_dimensional(st, result.get());
  if (single < 0) return Ref();
  if (single) {
    result = reshape_to_size(result.get());
    if (!result) return Ref();
  }
  int any = any_true(st, mask.get());
  if (any < 0) return Ref();
  if (any) {
    result = astype<"object">(result.get());
    if (!result || PyObject_SetItem(result.get(), mask.get(), default_value) < 0) return Ref();
    result = PyUnicode_Check(default_value) ? astype<"str">(result.get())
                                            : astype<"object">(result.get());
    if (!result) return Ref();
  }
  if (single) return Ref::steal(PyObject_GetItem(result.get(), st.zero.get()));
  return result;
}

constexpr char kStringVectorizeParams[] = "func, default, *args, **kwargs";

// string_vectorize(func, default, *args, **kwargs)
PyObject* string_vectorize_kernel(PyObject* registry, PyObject* const* args, size_t nargsf,
                                  PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 2 || names_one_of(kwnames, {"func", "default"})) {
      if (binds("string_vectorize", kStringVectorizeParams, args, nargsf, kwnames)) {
        raise_index_error();
      }
      return nullptr;
    }
    return run_string_vectorize(registry, args[0], args[1], args + 2, nargs - 2, kwnames)
        .release();
  });
}

// ---------------------------------------------------------------------------------------------
// Cast helpers

Ref run_cast_np_array(State& st, PyObject* value) {
  if (value == Py_None) {
    npy_intp dims[] = {0};
    return Ref::steal(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
  }
  int is_list = PyObject_IsInstance(value, reinterpret_cast<PyObject*>(&PyList_Type));
  if (is_list < 0) return Ref();
  if (is_list) return Ref::steal(PyObject_CallOneArg(st.np_array.get(), value));
  int is_array = PyObject_IsInstance(value, reinterpret_cast<PyObject*>(&PyArray_Type));
  if (is_array < 0) return Ref();
  if (is_array) return Ref::borrow(value);
  Ref wrapped = Ref::steal(PyList_New(1));
  if (!wrapped) return Ref();
  PyList_SET_ITEM(wrapped.get(), 0, Py_NewRef(value));
  return Ref::steal(PyObject_CallOneArg(st.np_array.get(), wrapped.get()));
}

Ref run_cast_int(PyObject* registry, PyObject* value, PyObject* default_value) {
  Ref to_int = global<"to_int">(registry);
  if (!to_int) return Ref();
  PyObject* args[] = {value, default_value};
  return Ref::steal(
      PyObject_Vectorcall(to_int.get(), args, 1, state_of(registry).kw_default.get()));
}

Ref run_cast_string(PyObject* value, PyObject* default_value) {
  if (value == Py_None) return Ref::borrow(default_value);
  return Ref::steal(PyObject_Str(value));
}

int equals(PyObject* a, PyObject* b) {
  Ref r = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// `Date.ensure(value)` when only_date is true, else `value`.
Ref date_or_day(PyObject* registry, Ref value, PyObject* only_date) {
  int day_only = PyObject_IsTrue(only_date);
  if (day_only < 0) return Ref();
  if (!day_only) return value;
  Ref date = global<"Date">(registry);
  if (!date) return Ref();
  return call_method<"ensure">(date.get(), value.get());
}

// The reading steps of cast_date: a date value, or null with no exception set when `value`
// is no date string, date-time string or date.
Ref read_date(PyObject* registry, PyObject* value, PyObject* only_date) {
  if (PyUnicode_Check(value)) {
    Py_ssize_t n = PyObject_Length(value);
    if (n < 0) return Ref();
    Ref length = Ref::steal(PyLong_FromSsize_t(n));
    if (!length) return Ref();
    Ref date_length = global<"DEFAULT_DATE_FORMAT_LEN">(registry);
    if (!date_length) return Ref();
    int is_date = equals(length.get(), date_length.get());
    if (is_date < 0) return Ref();
    if (is_date) {
      Ref date = global<"Date">(registry);
      return date ? call_method<"strptime">(date.get(), value) : Ref();
    }
    Ref date_time_length = global<"DEFAULT_DATE_TIME_FORMAT_LEN">(registry);
    if (!date_time_length) return Ref();
    int is_date_time = equals(length.get(), date_time_length.get());
    if (is_date_time <= 0) return Ref();
    Ref date_time = global<"DateTime">(registry);
    if (!date_time) return Ref();
    Ref parsed = call_method<"strptime">(date_time.get(), value);
    return parsed ? date_or_day(registry, std::move(parsed), only_date) : Ref();
  }
  Ref date = global<"Date">(registry);
  Ref date_time = date ? global<"DateTime">(registry) : Ref();
  if (!date_time) return Ref();
  int is_date = PyObject_IsInstance(value, date.get());
  if (is_date == 0) is_date = PyObject_IsInstance(value, date_time.get());
  if (is_date <= 0) return Ref();
  return date_or_day(registry, Ref::borrow(value), only_date);
}

Ref run_cast_date(PyObject* registry, PyObject* value, PyObject* default_value,
                  PyObject* only_date) {
  Ref date = read_date(registry, value, only_date);
  if (date) return date;
  if (PyErr_Occurred()) {
    if (!exception_is_ordinary()) return Ref();
    PyErr_Clear();
  }
  Ref text = Ref::steal(PyUnicode_FromFormat(kCastDateWarning, value, Py_TYPE(value),
                                             default_value, Py_TYPE(default_value)));
  if (!text) return Ref();
  Ref log = global<"log">(registry);
  if (!log) return Ref();
  Ref logged = call_method<"warning">(log.get(), text.get());
  if (!logged) return Ref();
  return Ref::borrow(default_value);
}

PyObject* cast_np_array_kernel(PyObject* registry, PyObject* const* args, Py_ssize_t) {
  return guarded(
      [&]() -> PyObject* { return run_cast_np_array(state_of(registry), args[0]).release(); });
}

PyObject* cast_date_kernel(PyObject* registry, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* {
    return run_cast_date(registry, args[0], args[1], args[2]).release();
  });
}

PyObject* cast_int_kernel(PyObject* registry, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* { return run_cast_int(registry, args[0], args[1]).release(); });
}

PyObject* cast_string_kernel(PyObject*, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* { return run_cast_string(args[0], args[1]).release(); });
}

// ---------------------------------------------------------------------------------------------
// The function table

bool is_library_function(PyObject* o) { return PyFunction_Check(o) || is_function(o); }

// The (name, function) pairs of a module whose names begin with "func_", sorted by name.
bool library_members(PyObject* module, std::vector<std::pair<Ref, Ref>>& out) {
  PyObject* prefix = interned<"func_">();
  if (prefix == nullptr) return false;
  Ref dict = PyModule_Check(module) ? Ref::borrow(PyModule_GetDict(module))
                                    : attr<"__dict__">(module);
  if (!dict) return false;
  if (!PyDict_Check(dict.get())) return true;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict.get(), &pos, &key, &value)) {
    if (!PyUnicode_Check(key) || !is_library_function(value)) continue;
    int prefixed = PyUnicode_Tailmatch(key, prefix, 0, PY_SSIZE_T_MAX, -1);
    if (prefixed < 0) return false;
    if (prefixed) out.emplace_back(Ref::borrow(key), Ref::borrow(value));
  }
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
  Ref listed = Ref::steal(PyObject_CallMethod(pkgutil.get(), "iter_modules", "O", path.get()));
  if (!listed) return Ref();
  Ref it = Ref::steal(PyObject_GetIter(listed.get()));
  if (!it) return Ref();
  while (Ref info = Ref::steal(PyIter_Next(it.get()))) {
    Ref name = attr<"name">(info.get());
    if (!name) return Ref();
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (text == nullptr) return Ref();
    std::string_view module_name(text, static_cast<size_t>(size));
    if (module_name.starts_with("_") || module_name.starts_with(own)) continue;
    std::string module_full = package + "." + std::string(module_name);
    Ref module = Ref::steal(PyImport_ImportModule(module_full.c_str()));
    if (!module) return Ref();
    std::vector<std::pair<Ref, Ref>> members;
    if (!library_members(module.get(), members)) return Ref();
    for (auto& [attr_name, function] : members) {
      Ref key = Ref::steal(PyUnicode_Replace(attr_name.get(), prefix, nothing, -1));
      if (!key) return Ref();
      int present = PyDict_Contains(table.get(), key.get());
      if (present < 0) return Ref();
      if (present) {
        PyErr_Format(PyExc_ValueError, kDuplicate, key.get());
        return Ref();
      }
      if (PyDict_SetItem(table.get(), key.get(), function.get()) < 0) return Ref();
    }
  }
  if (PyErr_Occurred()) return Ref();
  return table;
}

Ref run_get_functions(PyObject* registry) {
  State& st = state_of(registry);
  if (st.table) return Ref::borrow(st.table.get());
  Ref built = build_table(registry);
  if (!built) return Ref();
  // A build that ran beside this one (an import inside it switched threads) may have stored
  // its table first: there is one table per process, so the first stored stays.
  if (!st.table) st.table = std::move(built);
  return Ref::borrow(st.table.get());
}

PyObject* get_functions_kernel(PyObject* registry, PyObject* const*, Py_ssize_t) {
  return guarded([&]() -> PyObject* { return run_get_functions(registry).release(); });
}

PyObject* get_names_kernel(PyObject* registry, PyObject* const*, Py_ssize_t) {
  return guarded([&]() -> PyObject* {
    State& st = state_of(registry);
    if (st.names) return st.names.new_ref();
    Ref table = run_get_functions(registry);
    if (!table) return nullptr;
    Ref names = Ref::steal(PyDict_Keys(table.get()));
    if (!names) return nullptr;
    if (!st.names) st.names = std::move(names);
    return st.names.new_ref();
  });
}

// ---------------------------------------------------------------------------------------------
// The module

constexpr LibraryFunction kRegistryFunctions[] = {
    {.def = {.name = "_check_arguments",
             .params = "*args, **kwargs",
             .doc = "Checks the number of arguments of a call against a function's parameters.\n"
                    "\n"
                    "    args[0] is the function; the other positional arguments and the keyword\n"
                    "    arguments are those of the call. Raises TypeError when the count does\n"
                    "    not fit.\n"
                    "    ",
             .raw = check_arguments_kernel},
     .annotations = "args: Any, kwargs: Any, return: None"},
    {.def = {.name = "vectorize",
             .params = "func",
             .doc = "Makes `func` element-wise over the first axis of a numpy array.\n"
                    "\n"
                    "    The wrapper checks the number of arguments once per call, refuses a\n"
                    "    plain list, maps an array element by element (gathering the results\n"
                    "    with numpy.array) and hands any other value to `func` unchanged.\n"
                    "    ",
             .kernel = vectorize_kernel},
     .annotations = "func: Callable, return: Callable"},
    {.def = {.name = "float_vectorize",
             .params = kFloatVectorizeParams,
             .doc = "Applies `func` to the numeric reading of args[0] and fills invalid cells.\n"
                    "\n"
                    "    args[0] is read with pandas.to_numeric(errors='coerce'); `func` is\n"
                    "    called once with it and the other arguments. NaN cells of the result\n"
                    "    (and infinite ones when `coerce_inf`) become `default`; a single value\n"
                    "    gives a single value.\n"
                    "    ",
             .raw = float_vectorize_kernel},
     .annotations = "func: Callable, coerce_inf: bool, default: Any, "
                    "return: float | np.ndarray | None"},
    {.def = {.name = "string_vectorize",
             .params = kStringVectorizeParams,
             .doc = "Applies `func` to the text form of args[0] and fills its None cells.\n"
                    "\n"
                    "    Dates become their date texts, every cell its str(); `func` is called\n"
                    "    once with the text array and the other arguments. Cells that were None\n"
                    "    become `default`; a single value gives a single value.\n"
                    "    ",
             .raw = string_vectorize_kernel},
     .annotations = "func: Callable, default: Any, return: str | np.ndarray | None"},
    {.def = {.name = "cast_np_array",
             .params = "value",
             .doc = "Returns `value` as a numpy array: None gives an empty array, a list its\n"
                    "    array, an array itself, any other value a one-element array.\n"
                    "    ",
             .kernel = cast_np_array_kernel},
     .annotations = "value: Any, return: np.ndarray"},
    {.def = {.name = "cast_date",
             .params = "value, default=None, only_date=False",
             .doc = "Reads a date string, a date-time string or a date value as a Date or\n"
                    "    DateTime (a Date with `only_date`); anything else gives `default`,\n"
                    "    with a warning in the log.\n"
                    "    ",
             .kernel = cast_date_kernel},
     .annotations = "value: Any, default: Any, only_date: bool, return: None | Date | DateTime"},
    {.def = {.name = "cast_int",
             .params = "value, default=None",
             .doc = "Returns int(value), or `default` when that conversion fails.\n",
             .kernel = cast_int_kernel},
     .annotations = "value: Any, default: Any, return: Any"},
    {.def = {.name = "cast_string",
             .params = "value, default=None",
             .doc = "Returns `default` for None, str(value) for anything else.\n",
             .kernel = cast_string_kernel},
     .annotations = "value: Any, default: Any, return: Any"},
    {.def = {.name = "get_functions",
             .params = "",
             .doc = "Returns the function table: expression name to expression function.\n"
                    "\n"
                    "    Built from the function modules on the first successful call; every\n"
                    "    later call returns the same dict.\n"
                    "    ",
             .kernel = get_functions_kernel},
     .annotations = "return: dict[str, Callable]"},
    {.def = {.name = "get_names",
             .params = "",
             .doc = "Returns the expression names of the function table, in table order.\n",
             .kernel = get_names_kernel},
     .annotations = "return: list[str]"},
};

int exec_registry(PyObject* module) {
  State* st = new (PyModule_GetState(module)) State();
  // The module's names, in the order the module binds them.
  if (!import_module_as(module, "functools", "functools") ||
      !import_module_as(module, "importlib", "importlib") ||
      !import_module_as(module, "inspect", "inspect") ||
      !import_module_as(module, "pkgutil", "pkgutil") ||
      !import_names(module, "collections.abc", {"Callable"}) ||
      !import_names(module, "typing", {"Any"}) || !import_module_as(module, "numpy", "np") ||
      !import_module_as(module, "pandas", "pd") ||
      !import_names(module, "quorvex.core.datetime", {"Date", "DateTime"}) ||
      !import_names(module, "quorvex.core.datetime.date_settings",
                    {"DEFAULT_DATE_FORMAT_LEN", "DEFAULT_DATE_TIME_FORMAT_LEN"}) ||
      !import_names(module, "quorvex.core.log", {"Logger"}) ||
      !import_names(module, "quorvex.sdk.engines.helpers.transform", {"to_int"}) ||
      !add_object(module, "log", new_logger(module).get())) {
    return -1;
  }
  Ref np = global<"np">(module);
  Ref pd = global<"pd">(module);
  if (!np || !pd) return -1;
  st->to_numeric = attr<"to_numeric">(pd.get());
  st->np_array = attr<"array">(np.get());
  st->isnan = attr<"isnan">(np.get());
  st->isinf = attr<"isinf">(np.get());
  st->np_any = attr<"any">(np.get());
  st->any = global<"Any">(module);
  st->kw_errors = Ref::steal(Py_BuildValue("(s)", "errors"));
  st->kw_default = Ref::steal(Py_BuildValue("(s)", "default"));
  st->kw_dtype = Ref::steal(Py_BuildValue("(s)", "dtype"));
  st->coerce = Ref::steal(PyUnicode_InternFromString("coerce"));
  st->zero = Ref::steal(PyLong_FromLong(0));
  bool complete = true;
  st->each([&](Ref& r) { complete &= static_cast<bool>(r) || &r == &st->table || &r == &st->names; });
  if (!complete) return -1;
  return add_functions(module, kRegistryFunctions) ? 0 : -1;
}

int traverse_registry(PyObject* module, visitproc visit, void* arg) {
  auto* st = static_cast<State*>(PyModule_GetState(module));
  if (st == nullptr) return 0;
  int err = 0;
  st->each([&](Ref& r) {
    if (err == 0 && r) err = visit(r.get(), arg);
  });
  return err;
}

int clear_registry(PyObject* module) {
  auto* st = static_cast<State*>(PyModule_GetState(module));
  if (st != nullptr) st->each([](Ref& r) { r.reset(); });
  return 0;
}

void free_registry(void* module) {
  auto* st = static_cast<State*>(PyModule_GetState(static_cast<PyObject*>(module)));
  if (st != nullptr) st->~State();
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_registry)},
    {0, nullptr},
};

PyModuleDef def = {
    PyModuleDef_HEAD_INIT, kRegistry, nullptr,        sizeof(State), nullptr, slots,
    traverse_registry,     clear_registry, free_registry,
};

// Runs `native` with the registry when `helper` is the registry's own (a function of ours
// running `kernel`), else calls `helper` with `args`.
template <class K, class Native>
Ref dispatch(PyObject* helper, K kernel, std::span<PyObject* const> args,
             Py_ssize_t nargs, PyObject* kwnames, Native&& native) {
  if (runs_kernel(helper, kernel)) return native(function_self(helper));
  return call(helper, args.data(), nargs, kwnames);
}

}  // namespace

PyModuleDef* base_def() { return &def; }

// ---------------------------------------------------------------------------------------------
// C++ interface

Ref global(PyObject* module, PyObject* name) noexcept { return load_global(module, name); }

Ref float_vectorize(PyObject* module, PyObject* func, bool coerce_inf, PyObject* default_value,
                    std::initializer_list<PyObject*> args, PyObject* kwnames) noexcept {
  return Ref::steal(guarded([&]() -> PyObject* {
    Ref helper = global<"float_vectorize">(module);
    if (!helper) return nullptr;
    PyObject* flag = coerce_inf ? Py_True : Py_False;
    const Py_ssize_t ndata = static_cast<Py_ssize_t>(args.size()) - count(kwnames);
    ArgBuffer buf(3 + args.size());
    buf[0] = func;
    buf[1] = flag;
    buf[2] = default_value;
    buf.fill(3, args.begin(), args.size());
    return dispatch(helper.get(), float_vectorize_kernel, {buf.data(), buf.size()}, 3 + ndata,
                    kwnames,
                    [&](PyObject* registry) {
                      return run_float_vectorize(state_of(registry), func, flag, default_value,
                                                 args.begin(), ndata, kwnames);
                    })
        .release();
  }));
}

Ref string_vectorize(PyObject* module, PyObject* func, PyObject* default_value,
                     std::initializer_list<PyObject*> args, PyObject* kwnames) noexcept {
  return Ref::steal(guarded([&]() -> PyObject* {
    Ref helper = global<"string_vectorize">(module);
    if (!helper) return nullptr;
    const Py_ssize_t ndata = static_cast<Py_ssize_t>(args.size()) - count(kwnames);
    ArgBuffer buf(2 + args.size());
    buf[0] = func;
    buf[1] = default_value;
    buf.fill(2, args.begin(), args.size());
    return dispatch(helper.get(), string_vectorize_kernel, {buf.data(), buf.size()}, 2 + ndata,
                    kwnames,
                    [&](PyObject* registry) {
                      return run_string_vectorize(registry, func, default_value, args.begin(),
                                                  ndata, kwnames);
                    })
        .release();
  }));
}

Ref cast_np_array(PyObject* module, PyObject* value) noexcept {
  Ref helper = global<"cast_np_array">(module);
  if (!helper) return Ref();
  PyObject* args[] = {value};
  return dispatch(helper.get(), cast_np_array_kernel, args, 1, nullptr, [&](PyObject* registry) {
    return run_cast_np_array(state_of(registry), value);
  });
}

// The optional arguments that a C++ caller left out are left out of a call through Python too,
// as a caller writing cast_int(value) leaves out the default.
Ref cast_int(PyObject* module, PyObject* value, PyObject* default_value) noexcept {
  Ref helper = global<"cast_int">(module);
  if (!helper) return Ref();
  PyObject* args[] = {value, default_value};
  return dispatch(helper.get(), cast_int_kernel, args, default_value ? 2 : 1, nullptr,
                  [&](PyObject* registry) {
                    return run_cast_int(registry, value, default_value ? default_value : Py_None);
                  });
}

Ref cast_string(PyObject* module, PyObject* value, PyObject* default_value) noexcept {
  Ref helper = global<"cast_string">(module);
  if (!helper) return Ref();
  PyObject* args[] = {value, default_value};
  return dispatch(helper.get(), cast_string_kernel, args, default_value ? 2 : 1, nullptr,
                  [&](PyObject*) {
                    return run_cast_string(value, default_value ? default_value : Py_None);
                  });
}

Ref cast_date(PyObject* module, PyObject* value, PyObject* default_value,
              PyObject* only_date) noexcept {
  Ref helper = global<"cast_date">(module);
  if (!helper) return Ref();
  PyObject* fallback = default_value ? default_value : Py_None;
  // only_date goes by keyword, so that it needs no default before it.
  PyObject* args[] = {value, fallback, only_date};
  Ref kwnames;
  Py_ssize_t nargs = default_value ? 2 : 1;
  if (only_date != nullptr) {
    PyObject* key = interned<"only_date">();
    if (key == nullptr) return Ref();
    kwnames = Ref::steal(PyTuple_Pack(1, key));
    if (!kwnames) return Ref();
    args[nargs] = only_date;
  }
  return dispatch(helper.get(), cast_date_kernel, args, nargs, kwnames.get(),
                  [&](PyObject* registry) {
                    return run_cast_date(registry, value, fallback,
                                         only_date ? only_date : Py_False);
                  });
}

Ref vectorize(PyObject* module, PyObject* func) noexcept {
  Ref helper = global<"vectorize">(module);
  if (!helper) return Ref();
  PyObject* args[] = {func};
  return Ref::steal(guarded([&]() -> PyObject* {
    return dispatch(helper.get(), vectorize_kernel, args, 1, nullptr,
                    [&](PyObject* registry) { return make_wrapper(registry, func); })
        .release();
  }));
}

bool add_functions(PyObject* module, std::span<const LibraryFunction> rows) noexcept {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  for (const LibraryFunction& row : rows) {
    Ref f = new_function(row.def, module, module_name.get());
    if (!f) return false;
    if (row.annotations != nullptr && !set_annotations_from(f.get(), module, row.annotations)) {
      return false;
    }
    if (row.elementwise) {
      f = vectorize(module, f.get());
      if (!f) return false;
    }
    if (PyObject_SetAttrString(module, row.def.name, f.get()) < 0) return false;
  }
  return true;
}

Ref new_logger(PyObject* module) noexcept {
  Ref logger = global<"Logger">(module);
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  PyObject* name = interned<"name">();
  if (!logger || !module_name || name == nullptr) return Ref();
  Ref kwnames = Ref::steal(PyTuple_Pack(1, name));
  if (!kwnames) return Ref();
  PyObject* args[] = {module_name.get()};
  return Ref::steal(PyObject_Vectorcall(logger.get(), args, 0, kwnames.get()));
}

bool log_deprecated(PyObject* module, const char* notice) noexcept {
  Ref log = global<"log">(module);
  if (!log) return false;
  Ref text = Ref::steal(PyUnicode_FromString(notice));
  if (!text) return false;
  return static_cast<bool>(call_method<"deprecated">(log.get(), text.get()));
}

Ref registry_module() noexcept { return Ref::steal(PyImport_ImportModule(kRegistry)); }

Ref get_functions(PyObject* registry) noexcept {
  return Ref::steal(guarded([&]() -> PyObject* { return run_get_functions(registry).release(); }));
}

}  // namespace qx::expression::functions
