// quorvex.sdk.engines.expression.functions.list: the list functions of the expression language.
//
// Each function is one or two numpy (or pandas, through the helpers' np_sort and np_unique)
// calls with the conversions its contract names around them. Every name a function uses (np,
// the registry's helpers, np_sort, np_unique and the module's own func_ functions) is read from
// the module at the moment of the call, so a caller who rebinds one of them is obeyed.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/cpu.h"
#include "common/errors.h"
#include "common/messages.h"
#include "common/module_frame.h"
#include "common/nesting.h"
#include "common/numpy.h"  // before numpy/arrayscalars.h

#include <numpy/arrayscalars.h>

#include "common/originals.h"
#include "expression/functions/base.h"
#include "expression/functions/list_sort.h"
#include "expression/modules.h"

namespace qx::expression::functions {
namespace {

// ---------------------------------------------------------------------------------------------
// Small tools

// int(value), as the host converts it.
Ref to_int(PyObject* value) { return Ref::steal(PyNumber_Long(value)); }

// callable(*positional, **dict(zip(Keys, keyword_values))): `args` holds the positional values,
// then one value per key.
template <FixedText... Keys>
Ref call_keywords(PyObject* callable, std::initializer_list<PyObject*> args) {
  PyObject* keys = kwnames<Keys...>();
  if (keys == nullptr) return Ref();
  return Ref::steal(
      PyObject_Vectorcall(callable, args.begin(), args.size() - sizeof...(Keys), keys));
}

// value[start:stop:step]; a null bound is an open one.
Ref get_slice(PyObject* value, PyObject* start, PyObject* stop, PyObject* step = nullptr) {
  Ref bounds = Ref::steal(PySlice_New(start, stop, step));
  return bounds ? Ref::steal(PyObject_GetItem(value, bounds.get())) : Ref();
}

// target[start:stop] = value
bool set_slice(PyObject* target, PyObject* start, PyObject* stop, PyObject* value) {
  Ref bounds = Ref::steal(PySlice_New(start, stop, nullptr));
  return bounds && PyObject_SetItem(target, bounds.get(), value) == 0;
}

// np.array([]): a new empty float array, read through the module's `np`.
PyObject* empty_array(PyObject* module) {
  Ref nothing = Ref::steal(PyList_New(0));
  return nothing ? call_global<"np.array">(module, nothing.get()).release() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Access: slice, len, count, at, first, last

// slice(arr, start=None, end=None, step=None): the bounds that are not None made integers with
// int(), in that order, then arr[start:end:step].
PyObject* slice(PyObject*, PyObject* const* args, Py_ssize_t) {
  Ref bounds[3];
  for (int i = 0; i < 3; ++i) {
    if (args[i + 1] == Py_None) continue;
    bounds[i] = to_int(args[i + 1]);
    if (!bounds[i]) return nullptr;
  }
  return get_slice(args[0], bounds[0].get(), bounds[1].get(), bounds[2].get()).release();
}

// len(arr), a host integer.
PyObject* len(PyObject*, PyObject* const* args, Py_ssize_t) {
  Py_ssize_t n = PyObject_Length(args[0]);
  return n < 0 ? nullptr : PyLong_FromSsize_t(n);
}

// count(arr): the module's func_len of the moment.
PyObject* count(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return call_global<"func_len">(module, args[0]).release();
}

// Whether `arr` is a nested object array: an object array with a first axis that is empty or
// whose first item is an array or a list. A zero-dimensional array has no first axis.
int is_nested(PyObject* arr) {
  if (!PyArray_Check(arr)) return 0;
  auto* a = reinterpret_cast<PyArrayObject*>(arr);
  if (PyArray_TYPE(a) != NPY_OBJECT || PyArray_NDIM(a) == 0) return 0;
  if (PyArray_SIZE(a) == 0) return 1;
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return -1;
  Ref first = Ref::steal(PyObject_GetItem(arr, zero.get()));
  if (!first) return -1;
  return PyArray_Check(first.get()) || PyList_Check(first.get());
}

// arr[int(row)], then [int(col)] of that when col is not None.
Ref element(PyObject* arr, PyObject* row, PyObject* col) {
  Ref position = to_int(row);
  if (!position) return Ref();
  Ref value = Ref::steal(PyObject_GetItem(arr, position.get()));
  if (!value || col == Py_None) return value;
  position = to_int(col);
  return position ? Ref::steal(PyObject_GetItem(value.get(), position.get())) : Ref();
}

// at(arr, index_row, index_col=None): on a nested object array, the module's func_at of the
// moment on every item (the positions passed on as they came) packed by cast_np_array; else the
// element, or None when any step of reaching it fails with an Exception.
PyObject* at(PyObject* module, PyObject* const* args, Py_ssize_t) {
  int nested = is_nested(args[0]);
  if (nested < 0) return nullptr;
  if (nested) {
    Ref results = Ref::steal(PyList_New(0));
    Ref items = results ? Ref::steal(PyObject_GetIter(args[0])) : Ref();
    if (!items) return nullptr;
    while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
      Ref result = call_global<"func_at">(module, item.get(), args[1], args[2]);
      if (!result || PyList_Append(results.get(), result.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return cast_np_array(module, results.get()).release();
  }
  Ref value = element(args[0], args[1], args[2]);
  if (value) return value.release();
  if (!exception_is_ordinary()) return nullptr;
  PyErr_Clear();
  Py_RETURN_NONE;
}

// first(arr) and last(arr): the module's func_at of the moment at 0 or -1.
template <long Position>
PyObject* at_end(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref position = Ref::steal(PyLong_FromLong(Position));
  if (!position) return nullptr;
  return call_global<"func_at">(module, args[0], position.get()).release();
}

// ---------------------------------------------------------------------------------------------
// Masks and truth: where_np, filter, map, all, any

// numpy's where (borrowed) while the module's np.where is still numpy's own; null, with no
// exception set, otherwise.
PyObject* own_where(PyObject* module);

// The cells of n-cell `x` and `y` (strides `sx`, `sy`; 0 repeats one cell), each taken from x
// where the condition's cell is true and from y elsewhere, Width bytes each (`width` for 0).
template <size_t Width>
void choose(const char* flags, npy_intp sc, const char* x, npy_intp sx, const char* y, npy_intp sy,
            npy_intp n, size_t width, char* out) {
  const size_t w = Width != 0 ? Width : width;
  for (npy_intp i = 0; i < n; ++i) {
    const char* from = flags[i * sc] != 0 ? x + i * sx : y + i * sy;
    std::memcpy(out + i * static_cast<npy_intp>(w), from, w);
  }
}

// Whether any of the n cells (`stride` bytes apart, each of `parts` floats whose bits are
// Bits) is a signalling NaN: above infinity in magnitude with the quiet bit clear.
template <class Bits, Bits Infinity, Bits Quiet>
QX_VECTORISED bool holds_signalling_nan(const char* cells, npy_intp n, npy_intp stride, int parts) {
  constexpr Bits kMagnitude = static_cast<Bits>(~Bits{0}) >> 1;
  auto signalling = [](const char* p) -> unsigned {
    Bits bits;
    std::memcpy(&bits, p, sizeof bits);
    const Bits m = bits & kMagnitude;
    return static_cast<unsigned>(m > Infinity) & static_cast<unsigned>(m < (Infinity | Quiet));
  };
  unsigned found = 0;
  if (stride == static_cast<npy_intp>(sizeof(Bits)) * parts) {
    // Contiguous cells: one pass over their floats, with no branch, which vectorises.
    for (npy_intp i = 0; i < n * parts; ++i) found |= signalling(cells + i * sizeof(Bits));
    return found != 0;
  }
  for (npy_intp i = 0; i < n; ++i) {
    for (int k = 0; k < parts; ++k) found |= signalling(cells + i * stride + k * sizeof(Bits));
  }
  return found != 0;
}

// Whether numpy's cast of the cells of `a`, a one-dimensional array of numbers or booleans, to
// the type it promotes to may raise a floating-point error: a signalling NaN among its float or
// complex cells, which the cast makes quiet and flags as invalid, or cells of a long double
// type, which are not read here. numpy's cast reports such an error, numpy's where does not.
bool cast_may_flag(PyArrayObject* a) {
  const char* cells = PyArray_BYTES(a);
  const npy_intp n = PyArray_DIM(a, 0);
  const npy_intp stride = PyArray_STRIDE(a, 0);
  switch (PyArray_TYPE(a)) {
    case NPY_HALF: return holds_signalling_nan<std::uint16_t, 0x7c00, 0x0200>(cells, n, stride, 1);
    case NPY_FLOAT:
    case NPY_CFLOAT:
      return holds_signalling_nan<std::uint32_t, 0x7f800000, 0x00400000>(
          cells, n, stride, PyArray_TYPE(a) == NPY_CFLOAT ? 2 : 1);
    case NPY_DOUBLE:
    case NPY_CDOUBLE:
      return holds_signalling_nan<std::uint64_t, 0x7ff0000000000000, 0x0008000000000000>(
          cells, n, stride, PyArray_TYPE(a) == NPY_CDOUBLE ? 2 : 1);
    case NPY_LONGDOUBLE:
    case NPY_CLONGDOUBLE: return true;
    default: return false;  // integers and booleans convert without a flag numpy reports
  }
}

// np.where(condition, x, y) for exact one-dimensional arrays in the machine's byte order, a
// boolean condition and x and y of numbers or booleans, whose lengths numpy broadcasts (each n
// or 1): x and y cast to the dtype numpy promotes them to, by numpy's cast, then each cell taken
// from one of them as the condition's cell says. Null with no exception set for anything else,
// and where a cast would report a floating-point error that numpy's where, whose casts report
// none, leaves unsaid (numpy's where then runs, and raises what it raises).
Ref chosen(PyObject* const* parts) {
  PyArrayObject* a[3];
  npy_intp n = 1;
  for (int i = 0; i < 3; ++i) {
    a[i] = reinterpret_cast<PyArrayObject*>(parts[i]);
    const int type = PyArray_TYPE(a[i]);
    if (PyArray_NDIM(a[i]) != 1 || !PyArray_ISNOTSWAPPED(a[i]) ||
        (i == 0 ? type != NPY_BOOL : !(PyTypeNum_ISNUMBER(type) || PyTypeNum_ISBOOL(type)))) {
      return Ref();
    }
    const npy_intp length = PyArray_DIM(a[i], 0);
    if (length == 1) continue;
    if (n != 1 && length != n) return Ref();  // numpy's broadcasting error
    n = length;
  }
  Ref descr = Ref::steal(
      reinterpret_cast<PyObject*>(PyArray_PromoteTypes(PyArray_DESCR(a[1]), PyArray_DESCR(a[2]))));
  if (!descr) {
    PyErr_Clear();
    return Ref();
  }
  auto* common = reinterpret_cast<PyArray_Descr*>(descr.get());
  Ref cast[2];
  for (int i = 1; i < 3; ++i) {
    if (PyArray_EquivTypes(PyArray_DESCR(a[i]), common)) continue;
    if (cast_may_flag(a[i])) return Ref();
    Py_INCREF(common);  // stolen by the cast
    cast[i - 1] = Ref::steal(PyArray_CastToType(a[i], common, 0));
    if (!cast[i - 1]) return Ref();
    a[i] = reinterpret_cast<PyArrayObject*>(cast[i - 1].get());
  }
  auto stride = [&](PyArrayObject* p) { return PyArray_DIM(p, 0) == 1 ? 0 : PyArray_STRIDE(p, 0); };
  Py_INCREF(common);  // stolen by the new array
  Ref result =
      Ref::steal(PyArray_NewFromDescr(&PyArray_Type, common, 1, &n, nullptr, nullptr, 0, nullptr));
  if (!result) return Ref();
  const char* flags = PyArray_BYTES(a[0]);
  const char* x = PyArray_BYTES(a[1]);
  const char* y = PyArray_BYTES(a[2]);
  const npy_intp sc = stride(a[0]), sx = stride(a[1]), sy = stride(a[2]);
  char* out = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(result.get()));
  const auto width = static_cast<size_t>(PyDataType_ELSIZE(common));
  switch (width) {
    case 1: choose<1>(flags, sc, x, sx, y, sy, n, width, out); break;
    case 2: choose<2>(flags, sc, x, sx, y, sy, n, width, out); break;
    case 4: choose<4>(flags, sc, x, sx, y, sy, n, width, out); break;
    case 8: choose<8>(flags, sc, x, sx, y, sy, n, width, out); break;
    case 16: choose<16>(flags, sc, x, sx, y, sy, n, width, out); break;
    default: choose<0>(flags, sc, x, sx, y, sy, n, width, out); break;
  }
  return result;
}

// where_np(condition, x, y): np.where of the three made arrays by cast_np_array, in order.
// While the module's np.where is numpy's own, three exact arrays are chosen from here, or go to
// numpy's C routine directly, which np.where calls for them.
PyObject* where_np(PyObject* module, PyObject* const* args, Py_ssize_t) {
  // np.where is read before the arrays are made, as the steps read it.
  Ref where = Ref::borrow(own_where(module));
  const bool own = static_cast<bool>(where);
  if (!own) where = lookup<"np.where">(module);
  if (!where) return nullptr;
  Ref parts[3];
  bool plain = true;
  for (int i = 0; i < 3; ++i) {
    parts[i] = cast_np_array(module, args[i]);
    if (!parts[i]) return nullptr;
    plain = plain && PyArray_CheckExact(parts[i].get());
  }
  PyObject* argv[] = {parts[0].get(), parts[1].get(), parts[2].get()};
  if (plain && own) {
    if (Ref picked = chosen(argv); picked || PyErr_Occurred()) return picked.release();
    return PyArray_Where(argv[0], argv[1], argv[2]);
  }
  return call_positional(where.get(), argv, 3);
}

// arr[mask] for a one-dimensional exact array of numbers or booleans and an exact boolean
// mask of the same length, which has cells: numpy's boolean selection, copied here into
// a new array of arr's own dtype. Null with no exception set for anything else. The steps read
// no name for such a mask (only a mask without rows is replaced, through np.array).
Ref selected(PyObject* arr, PyObject* mask) {
  if (!PyArray_CheckExact(arr) || !PyArray_CheckExact(mask)) return Ref();
  auto* a = reinterpret_cast<PyArrayObject*>(arr);
  auto* m = reinterpret_cast<PyArrayObject*>(mask);
  const int type = PyArray_TYPE(a);
  const npy_intp n = PyArray_NDIM(a) == 1 ? PyArray_DIM(a, 0) : 0;
  if (n == 0 || PyArray_NDIM(m) != 1 || PyArray_DIM(m, 0) != n || PyArray_TYPE(m) != NPY_BOOL ||
      !(PyTypeNum_ISNUMBER(type) || PyTypeNum_ISBOOL(type))) {
    return Ref();
  }
  const char* flags = PyArray_BYTES(m);
  const npy_intp mask_stride = PyArray_STRIDE(m, 0);
  npy_intp count = 0;
  for (npy_intp i = 0; i < n; ++i) count += flags[i * mask_stride] != 0;
  PyArray_Descr* descr = PyArray_DESCR(a);
  Py_INCREF(descr);  // stolen by the new array
  Ref result = Ref::steal(
      PyArray_NewFromDescr(&PyArray_Type, descr, 1, &count, nullptr, nullptr, 0, nullptr));
  if (!result) return Ref();
  char* out = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(result.get()));
  compact_cells(PyArray_BYTES(a), n, PyArray_STRIDE(a, 0), static_cast<size_t>(PyArray_ITEMSIZE(a)),
                count, out, [&](npy_intp i) { return flags[i * mask_stride] != 0; });
  return result;
}

// filter(arr, mask): arr[mask], an array mask without rows replaced by an empty integer index
// first (numpy refuses an empty float index).
PyObject* filter(PyObject* module, PyObject* const* args, Py_ssize_t) {
  if (Ref picked = selected(args[0], args[1]); picked || PyErr_Occurred()) {
    return picked.release();
  }
  PyObject* mask = args[1];
  Ref positions;
  if (PyArray_Check(mask)) {
    Py_ssize_t rows = PyObject_Length(mask);
    if (rows < 0) return nullptr;
    if (rows == 0) {
      Ref array = lookup<"np.array">(module);
      Ref nothing = array ? Ref::steal(PyList_New(0)) : Ref();
      if (!nothing) return nullptr;
      positions = call_keywords<"dtype">(
          array.get(), {nothing.get(), reinterpret_cast<PyObject*>(&PyLong_Type)});
      if (!positions) return nullptr;
      mask = positions.get();
    }
  }
  return PyObject_GetItem(args[0], mask);
}

// map(arr, *args): arr[mask] = value for each (mask, value) pair of args in order, written
// into arr itself; a trailing mask without a value is ignored. Returns arr.
PyObject* map(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  for (Py_ssize_t i = 1; i + 1 < nargs; i += 2) {
    if (PyObject_SetItem(args[0], args[i], args[i + 1]) < 0) return nullptr;
  }
  return Py_NewRef(args[0]);
}

// all(arr) and any(arr): np.all or np.any of cast_np_array(arr), always numpy's boolean scalar
// (a reduction over an object array may hand back one of its cells: its truth is the answer).
template <FixedText Reduction>
PyObject* truth(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref reduce = lookup<FixedText("np.") + Reduction>(module);
  if (!reduce) return nullptr;
  Ref array = cast_np_array(module, args[0]);
  if (!array) return nullptr;
  Ref result = Ref::steal(PyObject_CallOneArg(reduce.get(), array.get()));
  if (!result) return nullptr;
  if (PyArray_IsScalar(result.get(), Bool)) return result.release();
  int is_true = PyObject_IsTrue(result.get());
  if (is_true < 0) return nullptr;
  PyArrayScalar_RETURN_BOOL_FROM_LONG(is_true);
}

// ---------------------------------------------------------------------------------------------
// Whether np_sort's, np_unique's and np.where's steps are still the ones they had at load
//
// sort runs its native stable sort (list_sort.h) only while every step np_sort takes is the one
// it took at load: the module's np_sort, the algorithms module's pd, pandas' Series, and the
// Series' sort_values and values; unique runs natively while the module's np_unique, the
// algorithms module's pd and pandas' unique are; where_np chooses natively while the module's
// np is numpy's module and its where numpy's. Decided again after each change of one of those
// namespaces (common/originals.h).

struct State {
  NamespaceWatch watch;
  CachedDecision decision;
  bool own_sort = false, own_unique = false, own_where = false;
  Ref np, numpy_names, where;  // the module's np, its namespace, and its where, at load
  Ref np_sort, np_unique, algorithms_names, pd, pandas_names, unique, series, series_names;
  Ref sort_values, values;

  template <class F>
  void refs(F&& f) {
    watch.refs(f);
    f(np), f(numpy_names), f(where), f(np_sort), f(np_unique), f(algorithms_names), f(pd);
    f(pandas_names), f(unique);
    f(series), f(series_names), f(sort_values), f(values);
  }
};

// The namespace of a module or of a class defined in Python (borrowed), null for anything else.
PyObject* namespace_of(PyObject* o) {
  if (PyModule_CheckExact(o)) return PyModule_GetDict(o);
  auto* type = reinterpret_cast<PyTypeObject*>(o);
  if (PyType_Check(o) && PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
    PyObject* names = type->tp_dict;
    return names != nullptr && PyDict_CheckExact(names) ? names : nullptr;
  }
  return nullptr;
}

// Keeps what np_sort's steps are now and watches the namespaces they are read from. A step
// that cannot be found leaves the native sort off for good.
int setup(PyObject* module) {
  State* st = state_of<State>(module);
  if (st == nullptr) return -1;
  if (!st->watch.add(PyModule_GetDict(module))) return -1;
  if (!set_ref(st->np, lookup<"np">(module).release()) ||
      !set_ref(st->where, lookup<"np.where">(module).release()) ||
      !set_ref(st->np_sort, lookup<"np_sort">(module).release()) ||
      !set_ref(st->np_unique, lookup<"np_unique">(module).release())) {
    return -1;
  }
  // np.where is read as an attribute of numpy's module: its class is watched too.
  if (PyModule_CheckExact(st->np.get())) {
    st->numpy_names = Ref::borrow(PyModule_GetDict(st->np.get()));
    if (!st->watch.add(st->numpy_names.get(), st->np.get())) return -1;
  }
  Ref algorithms = import_attr("quorvex.sdk.engines.helpers", "algorithms");
  if (!algorithms) return -1;
  PyObject* names = namespace_of(algorithms.get());
  if (names == nullptr) return 0;
  st->algorithms_names = Ref::borrow(names);
  // Each read: owned, null when the name is not there, or null with the exception a key raised.
  auto read = [&](PyObject* dict, const char* name, Ref& out) {
    out = dict_item(dict, name);
    return out || !PyErr_Occurred();
  };
  if (!read(names, "pd", st->pd)) return -1;
  names = st->pd ? namespace_of(st->pd.get()) : nullptr;
  if (names == nullptr) return 0;
  st->pandas_names = Ref::borrow(names);
  if (!read(names, "unique", st->unique) || !read(names, "Series", st->series)) return -1;
  names = st->series ? namespace_of(st->series.get()) : nullptr;
  if (names == nullptr) return 0;
  st->series_names = Ref::borrow(names);
  if (!read(names, "sort_values", st->sort_values) || !read(names, "values", st->values)) {
    return -1;
  }
  // pandas' names are read as the attributes of its module: its class is watched too.
  return st->watch.add(st->algorithms_names.get()) &&
                 st->watch.add(st->pandas_names.get(), st->pd.get()) &&
                 st->watch.add(st->series_names.get())
             ? 0
             : -1;
}

// False with the exception a namespace's key raised while compared.
bool decide(PyObject* module, State& st) {
  PyObject* names = PyModule_GetDict(module);
  bool failed = false;
  auto holds = [&](const Ref& dict, const char* name, const Ref& original) {
    return dict_holds(dict.get(), name, original.get(), failed);
  };
  const bool pandas = holds(st.algorithms_names, "pd", st.pd) && PyModule_CheckExact(st.pd.get());
  const bool own_unique = pandas && dict_holds(names, "np_unique", st.np_unique.get(), failed) &&
                          holds(st.pandas_names, "unique", st.unique);
  const bool own_sort = pandas && dict_holds(names, "np_sort", st.np_sort.get(), failed) &&
                        holds(st.pandas_names, "Series", st.series) &&
                        holds(st.series_names, "sort_values", st.sort_values) &&
                        holds(st.series_names, "values", st.values);
  const bool own_where = st.numpy_names && dict_holds(names, "np", st.np.get(), failed) &&
                         PyModule_CheckExact(st.np.get()) &&
                         holds(st.numpy_names, "where", st.where);
  if (failed) return false;
  st.own_where = own_where;
  st.own_unique = own_unique;
  st.own_sort = own_sort;
  return true;
}

// Whether np_sort's (np_unique's, with `Own` &State::own_unique) steps are still the ones it
// had at load; false, with no exception set, while the module is torn down or the decision
// cannot be read (the general way then runs and raises).
template <bool State::*Own = &State::own_sort>
bool own_steps(PyObject* module) {
  const State* st = decided_state_of<State>(module, decide);
  return st != nullptr && st->*Own;
}

PyObject* own_where(PyObject* module) {
  if (!own_steps<&State::own_where>(module)) return nullptr;
  return state_of<State>(module)->where.get();
}

// ---------------------------------------------------------------------------------------------
// Ordering and uniqueness: unique, sort, top, bottom

// unique(arr): the module's np_unique of the moment, arr unconverted.
PyObject* unique(PyObject* module, PyObject* const* args, Py_ssize_t) {
  if (own_steps<&State::own_unique>(module)) {
    Ref found = list_sort::first_appearances(args[0]);
    if (found || PyErr_Occurred()) return found.release();
  }
  return call_global<"np_unique">(module, args[0]).release();
}

// sort(arr, order="asc", na_position="last"): str() of order and na_position, then
// np_sort(cast_np_array(arr), order=..., na_position=...).
PyObject* sort(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref order = Ref::steal(PyObject_Str(args[1]));
  if (!order) return nullptr;
  Ref na_position = Ref::steal(PyObject_Str(args[2]));
  if (!na_position) return nullptr;
  Ref array = cast_np_array(module, args[0]);
  if (!array || !check_nesting(array.get())) return nullptr;
  if (PyUnicode_CheckExact(order.get()) && PyUnicode_CheckExact(na_position.get()) &&
      own_steps(module)) {
    const bool first = PyUnicode_CompareWithASCIIString(na_position.get(), "first") == 0;
    if (first || PyUnicode_CompareWithASCIIString(na_position.get(), "last") == 0) {
      const bool ascending = PyUnicode_CompareWithASCIIString(order.get(), "asc") == 0;
      Ref sorted = list_sort::sorted_cells(array.get(), ascending, first);
      if (sorted || PyErr_Occurred()) return sorted.release();
    }
  }
  Ref np_sort = lookup<"np_sort">(module);
  if (!np_sort) return nullptr;
  return call_keywords<"order", "na_position">(np_sort.get(),
                                               {array.get(), order.get(), na_position.get()})
      .release();
}

// top(arr, count) and bottom(arr, count): the module's func_sort of the moment, descending or
// ascending with missing values last, then its first int(count) elements.
template <FixedText Order>
PyObject* first_sorted(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref sort = lookup<"func_sort">(module);
  if (!sort) return nullptr;
  PyObject* order = interned<Order>();
  PyObject* last = interned<"last">();
  if (order == nullptr || last == nullptr) return nullptr;
  Ref sorted = call_keywords<"order", "na_position">(sort.get(), {args[0], order, last});
  if (!sorted) return nullptr;
  Ref count = to_int(args[1]);
  if (!count) return nullptr;
  return get_slice(sorted.get(), nullptr, count.get()).release();
}

// ---------------------------------------------------------------------------------------------
// Shift and trim

// shift(arr, window, fill_value=None): a new array shaped like arr, of arr's dtype when numpy
// safely casts the fill value's type to it (else object), with the first `window` rows (the last
// -window ones for a negative window) set to the fill value and arr's other rows moved in.
PyObject* shift(PyObject* module, PyObject* const* args, Py_ssize_t) {
  PyObject* arr = args[0];
  PyObject* fill = args[2];
  Ref window = to_int(args[1]);
  if (!window) return nullptr;
  Ref can_cast = lookup<"np.can_cast">(module);
  if (!can_cast) return nullptr;
  Ref dtype = attr<"dtype">(arr);
  if (!dtype) return nullptr;
  PyObject* safe = interned<"safe">();
  if (safe == nullptr) return nullptr;
  Ref castable = call_keywords<"casting">(
      can_cast.get(), {reinterpret_cast<PyObject*>(Py_TYPE(fill)), dtype.get(), safe});
  if (!castable) return nullptr;
  int keeps_dtype = PyObject_IsTrue(castable.get());
  if (keeps_dtype < 0) return nullptr;
  Ref empty_like = lookup<"np.empty_like">(module);
  if (!empty_like) return nullptr;
  Ref result = keeps_dtype
                   ? Ref::steal(PyObject_CallOneArg(empty_like.get(), arr))
                   : call_keywords<"dtype">(empty_like.get(),
                                            {arr, reinterpret_cast<PyObject*>(&PyBaseObject_Type)});
  if (!result) return nullptr;
  int overflow = 0;
  long long w = PyLong_AsLongLongAndOverflow(window.get(), &overflow);
  if (w == -1 && PyErr_Occurred()) return nullptr;
  const int sign = overflow != 0 ? overflow : (w > 0) - (w < 0);
  if (sign == 0) {
    return set_slice(result.get(), nullptr, nullptr, arr) ? result.release() : nullptr;
  }
  Ref negated = Ref::steal(PyNumber_Negative(window.get()));
  if (!negated) return nullptr;
  // window > 0: result[:window] = fill; result[window:] = arr[:-window]
  // window < 0: result[window:] = fill; result[:window] = arr[-window:]
  PyObject* fill_start = sign > 0 ? nullptr : window.get();
  PyObject* fill_stop = sign > 0 ? window.get() : nullptr;
  if (!set_slice(result.get(), fill_start, fill_stop, fill)) return nullptr;
  Ref moved =
      sign > 0 ? get_slice(arr, nullptr, negated.get()) : get_slice(arr, negated.get(), nullptr);
  if (!moved) return nullptr;
  return set_slice(result.get(), fill_stop, fill_start, moved.get()) ? result.release() : nullptr;
}

// np.argmax(arr != value): the position of the first cell that differs from value (0 when none
// does).
Ref first_different(PyObject* module, PyObject* arr, PyObject* value) {
  Ref argmax = lookup<"np.argmax">(module);
  if (!argmax) return Ref();
  Ref differs = Ref::steal(PyObject_RichCompare(arr, value, Py_NE));
  return differs ? Ref::steal(PyObject_CallOneArg(argmax.get(), differs.get())) : Ref();
}

// trim(arr, trim="fb", value=None): arr without its leading ("f"), trailing ("b") or, for any
// other str(trim), leading and trailing run of cells equal to value; a view of arr.
PyObject* trim(PyObject* module, PyObject* const* args, Py_ssize_t) {
  PyObject* arr = args[0];
  Ref mode = Ref::steal(PyObject_Str(args[1]));
  if (!mode || !check_nesting(arr) || !check_nesting(args[2])) return nullptr;
  const bool front_only = PyUnicode_CompareWithASCIIString(mode.get(), "f") == 0;
  const bool back_only = PyUnicode_CompareWithASCIIString(mode.get(), "b") == 0;
  Ref start, stop;
  if (!back_only) {
    start = first_different(module, arr, args[2]);
    if (!start) return nullptr;
  }
  if (!front_only) {
    Py_ssize_t n = PyObject_Length(arr);
    if (n < 0) return nullptr;
    Ref length = Ref::steal(PyLong_FromSsize_t(n));
    Ref backwards = length ? Ref::steal(PyLong_FromLong(-1)) : Ref();
    Ref reversed = backwards ? get_slice(arr, nullptr, nullptr, backwards.get()) : Ref();
    if (!reversed) return nullptr;
    Ref cut = first_different(module, reversed.get(), args[2]);
    if (!cut) return nullptr;
    stop = Ref::steal(PyNumber_Subtract(length.get(), cut.get()));
    if (!stop) return nullptr;
  }
  return get_slice(arr, start.get(), stop.get()).release();
}

// ---------------------------------------------------------------------------------------------
// Editing and reshaping: delete, insert, append, tile, repeat, resize, roll, flip

// delete(arr, index): np.array([]) when len(arr) is 0, else np.delete(arr, index).
PyObject* delete_(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Py_ssize_t n = PyObject_Length(args[0]);
  if (n < 0) return nullptr;
  if (n == 0) return empty_array(module);
  return call_global<"np.delete">(module, args[0], args[1]).release();
}

// insert(arr, index, value): np.insert(arr, int(index), value).
PyObject* insert(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref position = to_int(args[1]);
  if (!position) return nullptr;
  return call_global<"np.insert">(module, args[0], position.get(), args[2]).release();
}

// append(arr, value): np.append(arr, value).
PyObject* append(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return call_global<"np.append">(module, args[0], args[1]).release();
}

// flip(arr): np.flip(arr), numpy's reversed view.
PyObject* flip(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return call_global<"np.flip">(module, args[0]).release();
}

// False with MemoryError when `count` copies of every element of `arr` would pass the largest
// array numpy can index: numpy sums the output length of tile and repeat in a machine integer
// that wraps, and then writes past the block it allocated for the wrapped length.
bool fits_repeated(PyObject* module, PyObject* arr, PyObject* count) {
  int overflow = 0;
  long long k = PyLong_AsLongLongAndOverflow(count, &overflow);
  if (k == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || k <= 1) return true;  // numpy refuses these or does not grow
  Py_ssize_t n;
  if (PyArray_Check(arr)) {
    n = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(arr));
  } else {
    Ref size = call_global<"np.size">(module, arr);
    if (!size) return false;
    n = PyNumber_AsSsize_t(size.get(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return false;
  }
  if (n > 0 && k > NPY_MAX_INTP / n) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

// tile, repeat, resize and roll: np.<Routine>(arr, int(count)); tile and repeat first make
// sure that the count cannot wrap numpy's output length.
template <FixedText Routine, bool Grows>
PyObject* with_count(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref count = to_int(args[1]);
  if (!count) return nullptr;
  if constexpr (Grows) {
    if (!fits_repeated(module, args[0], count.get())) return nullptr;
  }
  return call_global<FixedText("np.") + Routine>(module, args[0], count.get()).release();
}

// ---------------------------------------------------------------------------------------------
// concatenate and apply

// concatenate(*args): every argument made an array by cast_np_array, first to last, then
// joined by numpy's concatenate.
PyObject* concatenate(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  Ref join = lookup<"np.concatenate">(module);
  if (!join) return nullptr;
  Ref parts = Ref::steal(PyList_New(nargs));
  if (!parts) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    Ref part = cast_np_array(module, args[i]);
    if (!part) return nullptr;
    PyList_SET_ITEM(parts.get(), i, part.release());
  }
  return PyObject_CallOneArg(join.get(), parts.get());
}

// apply(arr, func_name, *args): the function table's entry for str(func_name), called on every
// item of arr with args after it; the results packed by cast_np_array. A name the table lacks
// is reported before arr is touched.
PyObject* apply(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  Ref name = Ref::steal(PyObject_Str(args[1]));
  if (!name) return nullptr;
  Ref table = call_global<"get_functions">(module);
  if (!table) return nullptr;
  Ref func = Ref::steal(PyObject_GetItem(table.get(), name.get()));
  if (!func) {
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
      raise_from(PyExc_KeyError, messages::kFunctionNotFound, name.get());
    }
    return nullptr;
  }
  Ref items = Ref::steal(PyObject_GetIter(args[0]));
  if (!items) return nullptr;
  Ref results = Ref::steal(PyList_New(0));
  if (!results) return nullptr;
  // The item, then the extra arguments.
  std::vector<PyObject*> argv(args + 1, args + nargs);
  while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
    argv[0] = item.get();
    Ref result =
        Ref::steal(call_positional(func.get(), argv.data(), static_cast<Py_ssize_t>(argv.size())));
    if (!result || PyList_Append(results.get(), result.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return cast_np_array(module, results.get()).release();
}

// ---------------------------------------------------------------------------------------------
// group_by

constexpr const char* kAggregations[] = {"sum", "mean", "median", "min", "max",
                                         "std", "var",  "size",   "prod"};

bool is_aggregation(PyObject* name) {
  for (const char* aggregation : kAggregations) {
    if (PyUnicode_CompareWithASCIIString(name, aggregation) == 0) return true;
  }
  return false;
}

// Whether group_by may group natively: labels a one-dimensional array of fixed-width texts
// (equal texts are equal cells byte for byte, padding included) and values a one-dimensional
// numeric or boolean array in native byte order, whose cells copied into a new array of their
// dtype make the array that numpy builds from the scalars read from them.
bool groups_natively(PyObject* labels, PyObject* values) {
  if (!PyArray_CheckExact(labels) || !PyArray_CheckExact(values)) return false;
  auto* l = reinterpret_cast<PyArrayObject*>(labels);
  auto* v = reinterpret_cast<PyArrayObject*>(values);
  const int type = PyArray_TYPE(v);
  return PyArray_NDIM(l) == 1 && PyArray_TYPE(l) == NPY_UNICODE && PyArray_NDIM(v) == 1 &&
         PyArray_ISNOTSWAPPED(v) && (PyTypeNum_ISNUMBER(type) || PyTypeNum_ISBOOL(type));
}

// The values of each group as a new array of the values' dtype, groups in the order in which
// their labels first appear. Every array is made before any aggregation runs.
bool value_arrays_natively(PyArrayObject* labels, PyArrayObject* values, RefVector<Ref>& arrays) {
  const npy_intp n = PyArray_DIM(labels, 0);
  const char* label_data = PyArray_BYTES(labels);
  const npy_intp label_stride = PyArray_STRIDE(labels, 0);
  const auto width = static_cast<size_t>(PyArray_ITEMSIZE(labels));
  std::unordered_map<std::string_view, size_t> group_of;
  std::vector<std::vector<npy_intp>> members;
  for (npy_intp i = 0; i < n; ++i) {
    auto [it, added] = group_of.try_emplace(std::string_view(label_data + i * label_stride, width),
                                            members.size());
    if (added) members.emplace_back();
    members[it->second].push_back(i);
  }
  PyArray_Descr* descr = PyArray_DESCR(values);
  const char* value_data = PyArray_BYTES(values);
  const npy_intp value_stride = PyArray_STRIDE(values, 0);
  const auto itemsize = static_cast<size_t>(PyArray_ITEMSIZE(values));
  arrays.reserve(members.size());
  for (const auto& positions : members) {
    npy_intp dims[] = {static_cast<npy_intp>(positions.size())};
    Py_INCREF(descr);  // stolen by the constructor
    Ref group = Ref::steal(
        PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, nullptr, nullptr, 0, nullptr));
    if (!group) return false;
    char* out = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(group.get()));
    for (size_t k = 0; k < positions.size(); ++k) {
      std::memcpy(out + k * itemsize, value_data + positions[k] * value_stride, itemsize);
    }
    arrays.push_back(std::move(group));
  }
  return true;
}

// The same by the host's own steps: labels[i] and values[i] read in turn, a dict from label to
// the list of its values, each list made an array by np.array. A single label (a text scalar)
// is one label.
bool value_arrays(PyObject* labels, PyObject* values, Py_ssize_t n, PyObject* array,
                  RefVector<Ref>& arrays) {
  const bool single = PyArray_IsScalar(labels, Generic);
  Ref groups = Ref::steal(PyDict_New());
  if (!groups) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref position = Ref::steal(PyLong_FromSsize_t(i));
    if (!position) return false;
    Ref label = single ? Ref::borrow(labels) : Ref::steal(PyObject_GetItem(labels, position.get()));
    if (!label) return false;
    Ref value = Ref::steal(PyObject_GetItem(values, position.get()));
    if (!value) return false;
    Ref members = Ref::borrow(PyDict_GetItemWithError(groups.get(), label.get()));
    if (!members) {
      if (PyErr_Occurred()) return false;
      members = Ref::steal(PyList_New(0));
      if (!members || PyDict_SetItem(groups.get(), label.get(), members.get()) < 0) return false;
    }
    if (PyList_Append(members.get(), value.get()) < 0) return false;
  }
  Py_ssize_t pos = 0;
  PyObject *key, *borrowed;
  while (PyDict_Next(groups.get(), &pos, &key, &borrowed)) {
    Ref members = Ref::borrow(borrowed);
    Ref group = Ref::steal(PyObject_CallOneArg(array, members.get()));
    if (!group) return false;
    arrays.push_back(std::move(group));
  }
  return true;
}

// group_by(groups, values, agg): labels as texts (None kept), values as numbers (invalid cells
// 0.0); one np.<agg> per distinct label, in order of first appearance. An empty input gives an
// empty array before agg is looked at; agg is checked against the nine names before numpy is
// asked for it.
PyObject* group_by(PyObject* module, PyObject* const* args, Py_ssize_t) {
  PyObject* agg = args[2];
  if (!check_nesting(args[0])) return nullptr;
  Ref array = lookup<"np.array">(module);
  if (!array) return nullptr;
  Ref labels = string_vectorize(module, array.get(), Py_None, {args[0]});
  if (!labels) return nullptr;
  Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
  if (!zero) return nullptr;
  Ref values = float_vectorize(module, array.get(), true, zero.get(), {args[1]});
  if (!values) return nullptr;
  Ref label_count = attr<"size">(labels.get());
  if (!label_count) return nullptr;
  Ref value_count = attr<"size">(values.get());
  if (!value_count) return nullptr;
  int differ = PyObject_RichCompareBool(label_count.get(), value_count.get(), Py_NE);
  if (differ < 0) return nullptr;
  if (differ) {
    PyErr_SetString(PyExc_ValueError, messages::kGroupLengths);
    return nullptr;
  }
  const Py_ssize_t n = PyNumber_AsSsize_t(label_count.get(), PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  if (n <= 0) return empty_array(module);
  if (!PyUnicode_Check(agg)) {
    PyErr_SetString(PyExc_TypeError, messages::kGroupAggType);
    return nullptr;
  }
  Ref func;
  if (is_aggregation(agg)) {
    Ref np = lookup<"np">(module);
    if (!np) return nullptr;
    func = Ref::steal(PyObject_GetAttr(np.get(), agg));
    if (!func) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
    }
  }
  if (!func) {
    PyErr_Format(PyExc_ValueError, messages::kGroupAggName, agg);
    return nullptr;
  }
  if (!PyCallable_Check(func.get())) {
    PyErr_Format(PyExc_ValueError, messages::kGroupAggCallable, agg);
    return nullptr;
  }
  RefVector<Ref> arrays;
  const bool grouped =
      groups_natively(labels.get(), values.get())
          ? value_arrays_natively(reinterpret_cast<PyArrayObject*>(labels.get()),
                                  reinterpret_cast<PyArrayObject*>(values.get()), arrays)
          : value_arrays(labels.get(), values.get(), n, array.get(), arrays);
  if (!grouped) return nullptr;
  Ref results = Ref::steal(PyList_New(static_cast<Py_ssize_t>(arrays.size())));
  if (!results) return nullptr;
  for (size_t g = 0; g < arrays.size(); ++g) {
    PyObject* result = PyObject_CallOneArg(func.get(), arrays[g].get());
    if (result == nullptr) return nullptr;
    PyList_SET_ITEM(results.get(), static_cast<Py_ssize_t>(g), result);
  }
  return PyObject_CallOneArg(array.get(), results.get());
}

// ---------------------------------------------------------------------------------------------
// The module

constexpr FunctionDef kRows[] = {
    {.name = "func_slice",
     .params = "arr, start=None, end=None, step=None",
     .annotations = "arr: np.ndarray, start: int | None, end: int | None, step: int | None, "
                    "return: np.ndarray",
     .kernel = slice,
     .doc = R"(Returns the elements between start and end, every step-th one.

    Args:
        arr (np.ndarray): The array (or text) to slice.
        start (int | None, optional): First position; negative counts from
            the end. Defaults to None (the beginning).
        end (int | None, optional): Position to stop before. Defaults to
            None (past the end).
        step (int | None, optional): Distance between the positions taken;
            negative walks backwards. Defaults to None (1).

    Returns:
        np.ndarray: A view of the selected elements along the first axis.

    Examples:
        >>> func_slice(np.array([1, 2, 3, 4, 5]), 1, 4)
        array([2, 3, 4])
        >>> func_slice(np.array([1, 2, 3, 4, 5]), -3, None, -2)
        array([3, 1])
    )"},
    {.name = "func_where_np",
     .params = "condition, x, y",
     .kernel = where_np,
     .doc = R"(Chooses each element from x where the condition holds, else from y.

    Args:
        condition: The condition, a value or an array.
        x: The values where the condition is true.
        y: The values where the condition is false.

    Returns:
        np.ndarray: numpy.where of the three made arrays, broadcast to one
            shape.

    Examples:
        >>> func_where_np(np.array([True, False]), 1, np.array([2, 2]))
        array([1, 2])
    )"},
    {.name = "func_map", .params = "arr, *args", .kernel = map},
    {.name = "func_filter",
     .params = "arr, mask",
     .annotations = "arr: np.ndarray, mask: np.ndarray, return: np.ndarray",
     .kernel = filter,
     .doc = R"(Keeps the elements of an array that a mask selects.

    Args:
        arr (np.ndarray): The values.
        mask (np.ndarray): A boolean array of the same length, or an integer
            array of positions; an empty array selects nothing.

    Returns:
        np.ndarray: The selected elements, in order, with the dtype of arr.

    Examples:
        >>> func_filter(np.array([1, 2, 3]), np.array([True, False, True]))
        array([1, 3])
    )"},
    {.name = "func_shift",
     .params = "arr, window, fill_value=None",
     .annotations = "arr: np.ndarray, window: int, fill_value: Any, return: np.ndarray",
     .kernel = shift,
     .doc = R"(Shifts the elements of an array by a window, filling the cells left empty.

    Args:
        arr (np.ndarray): The array.
        window (int): How far the elements move toward the end; negative
            moves them toward the front.
        fill_value (Any, optional): What the vacated cells hold. Defaults to
            None.

    Returns:
        np.ndarray: A new array shaped like arr, of its dtype when the fill
            value's type casts safely to it, else of dtype object.

    Examples:
        >>> func_shift(np.array([1, 2, 3, 4, 5]), 2)
        array([None, None, 1, 2, 3], dtype=object)
        >>> func_shift(np.array([1, 2, 3, 4, 5]), -2, 0)
        array([3, 4, 5, 0, 0])
    )"},
    {.name = "func_len",
     .params = "arr",
     .annotations = "arr: np.ndarray, return: int",
     .kernel = len,
     .in_place = len,
     .doc = R"(Returns the number of elements along the first axis.

    Args:
        arr (np.ndarray): The array (or text).

    Returns:
        int: The length; the number of rows of a two-dimensional array.

    Examples:
        >>> func_len(np.array([[1, 2, 3], [4, 5, 6]]))
        2
    )"},
    {.name = "func_count",
     .params = "arr",
     .annotations = "arr: np.ndarray, return: int",
     .kernel = count,
     .doc = R"(Counts the elements along the first axis, as func_len does.

    Args:
        arr (np.ndarray): The array.

    Returns:
        int: The number of elements, None and NaN included.

    Examples:
        >>> func_count(np.array([1, None, 3], dtype=object))
        3
    )"},
    {.name = "func_unique",
     .params = "arr",
     .annotations = "arr: np.ndarray, return: np.ndarray",
     .kernel = unique,
     .doc = R"(Returns each distinct value once, in order of first appearance.

    Args:
        arr (np.ndarray): The values.

    Returns:
        np.ndarray: The distinct values, not sorted, with the dtype of arr.

    Examples:
        >>> func_unique(np.array([3, 1, 3, 2]))
        array([3, 1, 2])
    )"},
    {.name = "func_sort",
     .params = "arr, order=\"asc\", na_position=\"last\"",
     .annotations = "arr: np.ndarray, order: str, na_position: str, return: np.ndarray",
     .kernel = sort,
     .doc = R"(Sorts the values of an array stably, keeping missing values together.

    Args:
        arr (np.ndarray): The values.
        order (str, optional): "asc" sorts ascending, anything else
            descending. Defaults to "asc".
        na_position (str, optional): "first" or "last", where None and NaN
            go. Defaults to "last".

    Returns:
        np.ndarray: The sorted values, an array of dtype object.

    Examples:
        >>> func_sort(np.array([3, 1, 2]))
        array([1, 2, 3], dtype=object)
    )"},
    {.name = "func_top",
     .params = "arr, count",
     .annotations = "arr: np.ndarray, count: int, return: np.ndarray",
     .kernel = first_sorted<"desc">,
     .doc = R"(Returns the largest values, largest first.

    Args:
        arr (np.ndarray): The values.
        count (int): How many to return.

    Returns:
        np.ndarray: The first count values of the descending sort, missing
            values last.

    Examples:
        >>> func_top(np.array([1, 5, 3]), 2)
        array([5, 3], dtype=object)
    )"},
    {.name = "func_bottom",
     .params = "arr, count",
     .annotations = "arr: np.ndarray, count: int, return: np.ndarray",
     .kernel = first_sorted<"asc">,
     .doc = R"(Returns the smallest values, smallest first.

    Args:
        arr (np.ndarray): The values.
        count (int): How many to return.

    Returns:
        np.ndarray: The first count values of the ascending sort, missing
            values last.

    Examples:
        >>> func_bottom(np.array([1, 5, 3]), 2)
        array([1, 3], dtype=object)
    )"},
    {.name = "func_at",
     .params = "arr, index_row, index_col=None",
     .annotations = "arr: np.ndarray, index_row: int | None, index_col: int | None, return: Any",
     .kernel = at,
     .doc = R"(Returns the element at a position, or at a row and column.

    Args:
        arr (np.ndarray): The array; for an array of arrays, the element is
            taken from each of them.
        index_row (int | None): The position, negative from the end.
        index_col (int | None, optional): The position within the row.
            Defaults to None.

    Returns:
        Any: The element; None when it cannot be reached.

    Examples:
        >>> func_at(np.array([1, 2, 3]), -1)
        np.int64(3)
        >>> func_at(np.array([1, 2, 3]), 7) is None
        True
    )"},
    {.name = "func_apply",
     .params = "arr, func_name, *args",
     .annotations = "arr: np.ndarray, func_name: str, args: Any, return: np.ndarray",
     .kernel = apply,
     .doc = R"(Calls an expression function, by its name, on every element of an array.

    Args:
        arr (np.ndarray): The elements; the rows of a two-dimensional array.
        func_name (str): The expression name of the function.
        *args (Any): Further arguments, passed after each element.

    Returns:
        np.ndarray: The results, in element order.

    Raises:
        KeyError: When no expression function has that name.

    Examples:
        >>> func_apply(np.array([[1, 2, 3], [4, 5, 6]]), "at", 1)
        array([2, 5])
    )"},
    {.name = "func_first",
     .params = "arr",
     .annotations = "arr: np.ndarray, return: np.ndarray",
     .kernel = at_end<0>,
     .doc = R"(Returns the first element, as func_at at position 0.

    Args:
        arr (np.ndarray): The array.

    Returns:
        np.ndarray: The first element (of each array of an array of arrays);
            None when there is none.

    Examples:
        >>> func_first(np.array([4, 5, 6]))
        np.int64(4)
    )"},
    {.name = "func_last",
     .params = "arr",
     .annotations = "arr: np.ndarray, return: np.ndarray",
     .kernel = at_end<-1>,
     .doc = R"(Returns the last element, as func_at at position -1.

    Args:
        arr (np.ndarray): The array.

    Returns:
        np.ndarray: The last element (of each array of an array of arrays);
            None when there is none.

    Examples:
        >>> func_last(np.array([4, 5, 6]))
        np.int64(6)
    )"},
    {.name = "func_concatenate",
     .params = "*args",
     .annotations = "return: np.ndarray",
     .kernel = concatenate,
     .doc = R"(Concatenates arrays and single values into one array.

    Args:
        *args: Arrays, lists or single values; None adds no element, a
            single value adds one.

    Returns:
        np.ndarray: The elements of every argument, in argument order, in
            numpy's common type of all of them.

    Examples:
        >>> func_concatenate(np.array([1, 2]), 3)
        array([1, 2, 3])
    )"},
    {.name = "func_all",
     .params = "arr",
     .annotations = "arr: np.ndarray, return: bool",
     .kernel = truth<"all">,
     .doc = R"(Tells whether every element is true.

    Args:
        arr (np.ndarray): The values; None counts as an empty array.

    Returns:
        bool: numpy's True when no element is false (so for an empty array).

    Examples:
        >>> func_all(np.array([1, 2, 0]))
        np.False_
    )"},
    {.name = "func_any",
     .params = "arr",
     .annotations = "arr: np.ndarray, return: bool",
     .kernel = truth<"any">,
     .doc = R"(Tells whether some element is true.

    Args:
        arr (np.ndarray): The values; None counts as an empty array.

    Returns:
        bool: numpy's True when at least one element is true.

    Examples:
        >>> func_any(np.array([0, None, 3], dtype=object))
        np.True_
    )"},
    {.name = "func_tile",
     .params = "arr, repeats",
     .annotations = "arr: np.ndarray, repeats: int, return: np.ndarray",
     .kernel = with_count<"tile", true>,
     .doc = R"(Lays the whole array end to end a number of times.

    Args:
        arr (np.ndarray): The array.
        repeats (int): How many times.

    Returns:
        np.ndarray: The repeated array; each row of a two-dimensional one
            repeated in place.

    Examples:
        >>> func_tile(np.array([1, 2, 3]), 2)
        array([1, 2, 3, 1, 2, 3])
    )"},
    {.name = "func_repeat",
     .params = "arr, repeats",
     .annotations = "arr: np.ndarray, repeats: int, return: np.ndarray",
     .kernel = with_count<"repeat", true>,
     .doc = R"(Repeats every element a number of times in place.

    Args:
        arr (np.ndarray): The array, read flat.
        repeats (int): How many times.

    Returns:
        np.ndarray: A one-dimensional array.

    Examples:
        >>> func_repeat(np.array([1, 2, 3]), 2)
        array([1, 1, 2, 2, 3, 3])
    )"},
    {.name = "func_delete",
     .params = "arr, index",
     .annotations = "arr: np.ndarray, index: Any, return: np.ndarray",
     .kernel = delete_,
     .doc = R"(Removes the elements at one or more positions.

    Args:
        arr (np.ndarray): The array, read flat.
        index (Any): A position, a list of positions or a boolean mask.

    Returns:
        np.ndarray: A new array without them; an empty array for an empty
            input.

    Examples:
        >>> func_delete(np.array([1, 2, 3, 4, 5]), [0, 2, 4])
        array([2, 4])
    )"},
    {.name = "func_insert",
     .params = "arr, index, value",
     .annotations = "arr: np.ndarray, index: int, value: Any, return: np.ndarray",
     .kernel = insert,
     .doc = R"(Inserts a value, or the values of a list, before a position.

    Args:
        arr (np.ndarray): The array, read flat.
        index (int): The position; negative counts from the end.
        value (Any): A value or a list of values, converted to arr's dtype.

    Returns:
        np.ndarray: A new array with the values in place.

    Examples:
        >>> func_insert(np.array([1, 2, 3]), 1, 9)
        array([1, 9, 2, 3])
    )"},
    {.name = "func_append",
     .params = "arr, value",
     .annotations = "arr: np.ndarray, value: Any, return: np.ndarray",
     .kernel = append,
     .doc = R"(Adds a value, or the values of a list, at the end.

    Args:
        arr (np.ndarray): The array, read flat.
        value (Any): A value or a list of values.

    Returns:
        np.ndarray: A new array in numpy's common type of both.

    Examples:
        >>> func_append(np.array([1, 2, 3]), [4, 5])
        array([1, 2, 3, 4, 5])
    )"},
    {.name = "func_resize",
     .params = "arr, size",
     .annotations = "arr: np.ndarray, size: int, return: np.ndarray",
     .kernel = with_count<"resize", false>,
     .doc = R"(Cycles or cuts the elements to a given count.

    Args:
        arr (np.ndarray): The array, read flat.
        size (int): The number of elements of the result.

    Returns:
        np.ndarray: The elements repeated end to end and cut to size; zeros
            for an empty input.

    Examples:
        >>> func_resize(np.array([1, 2, 3]), 5)
        array([1, 2, 3, 1, 2])
    )"},
    {.name = "func_trim",
     .params = "arr, trim=\"fb\", value=None",
     .annotations = "arr: np.ndarray, trim: str, value: Any, return: np.ndarray",
     .kernel = trim,
     .doc = R"(Removes the run of a value from the front, the back or both ends.

    Args:
        arr (np.ndarray): The array.
        trim (str, optional): "f" for the front, "b" for the back, anything
            else for both. Defaults to "fb".
        value (Any, optional): The value to remove. Defaults to None.

    Returns:
        np.ndarray: A view of arr without the run; arr whole when every
            element equals the value.

    Examples:
        >>> func_trim(np.array([0, 0, 1, 2, 0]), "fb", 0)
        array([1, 2])
    )"},
    {.name = "func_flip",
     .params = "arr",
     .annotations = "arr: np.ndarray, return: np.ndarray",
     .kernel = flip,
     .doc = R"(Reverses the order of the elements along every axis.

    Args:
        arr (np.ndarray): The array.

    Returns:
        np.ndarray: numpy's reversed view of arr.

    Examples:
        >>> func_flip(np.array([1, 2, 3]))
        array([3, 2, 1])
    )"},
    {.name = "func_roll",
     .params = "arr, shift",
     .annotations = "arr: np.ndarray, shift: int, return: np.ndarray",
     .kernel = with_count<"roll", false>,
     .doc = R"(Moves the elements a number of places, wrapping around.

    Args:
        arr (np.ndarray): The array, rolled as one flat sequence.
        shift (int): Places toward the end; negative toward the front.

    Returns:
        np.ndarray: A new array of arr's shape.

    Examples:
        >>> func_roll(np.array([1, 2, 3, 4, 5]), 2)
        array([4, 5, 1, 2, 3])
    )"},
    {.name = "func_group_by",
     .params = "groups, values, agg",
     .annotations = "groups: list | np.ndarray, values: list | np.ndarray, agg: str, "
                    "return: np.array",
     .kernel = group_by,
     .doc = R"(Aggregates values by group labels, one result per distinct label.

    Args:
        groups (list | np.ndarray): The labels, compared as texts; None is a
            label of its own.
        values (list | np.ndarray): The values; cells that are not numbers
            count as 0.0.
        agg (str): One of "sum", "mean", "median", "min", "max", "std",
            "var", "size", "prod".

    Returns:
        np.array: The aggregates, in order of the labels' first appearance.

    Raises:
        ValueError: When groups and values differ in length, or agg is not
            one of the nine names.
        TypeError: When agg is not a text.

    Examples:
        >>> func_group_by(["a", "b", "a"], [1, 2, 3], "sum")
        array([4, 2])
    )"},
};

constexpr ModuleSpec kSpec = {
    .name = "quorvex.sdk.engines.expression.functions.list",
    .header =
        "from collections.abc import Callable\n"
        "from typing import Any\n"
        "import numpy as np\n"
        "from quorvex.sdk.engines.expression.functions.base import cast_np_array, "
        "float_vectorize, get_functions, string_vectorize\n"
        "from quorvex.sdk.engines.helpers.algorithms import np_sort, np_unique",
    .setup = setup,
    .functions = kRows,
};

}  // namespace

PyModuleDef* list_def() { return module_def<kSpec, State>(); }

}  // namespace qx::expression::functions
