// quorvex.sdk.engines.expression.validator: what may cross the border between a caller and the
// evaluator, and how values are converted on the way in and on the way out.
//
// Every check is the host's isinstance against the module's type tuples. Values of the plain
// built-in types (None, bool, int, float, str) and numpy's own scalars report their own class,
// so for them the answer is read from the type; anything else goes through
// PyObject_IsInstance, which also honours classes that pretend to be another through
// `__class__` or a metaclass hook. Arrays of numeric, boolean and text dtypes are converted in
// native loops that give exactly what iterating them and sanitizing each numpy scalar gives.
#include "expression/engine/validator.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "common/annotations.h"
#include "common/calls.h"
#include "common/errors.h"
#include "common/function.h"
#include "common/mapping.h"
#include "common/messages.h"
#include "common/module.h"
#include "common/module_frame.h"
#include "common/module_state.h"
#include "common/names.h"
#include "common/numpy.h"  // before numpy/arrayscalars.h, which needs its set-up
#include "expression/functions/date_arrays.h"
#include "expression/modules.h"

#include <numpy/arrayscalars.h>

namespace qx::expression::validator {

// What the module's functions use, filled by its exec slot.
struct State {
  Ref np_array;            // numpy.array
  Ref np_isfinite;         // numpy.isfinite
  Ref date;                // Date
  Ref date_time;           // DateTime
  Ref time_format;         // DEFAULT_TIME_FORMAT
  Ref decimal;             // decimal.Decimal
  Ref time;                // datetime.time
  Ref external_scalar;     // EXTERNAL_SCALAR_TYPES
  Ref internal_scalar;     // INTERNAL_SCALAR_TYPES
  Ref external_vectorial;  // EXTERNAL_VECTORIAL_TYPES
  Ref internal_vectorial;  // INTERNAL_VECTORIAL_TYPES
  Ref bool_str_int;        // (bool, str, int)
  Ref date_types;          // (Date, DateTime)
  Ref str_empty;           // ""
  // The date package as it registered with its core: while it is unchanged (and its classes
  // are Date and DateTime above), the texts of its dates in an array are made natively.
  mutable NamespaceWatch watch;
  mutable CachedDecision decision;
  mutable bool native_dates = false;
  functions::date_arrays::RegisteredPackage package;

  template <class F>
  void refs(F&& f) {
    for (Ref* r : {&np_array, &np_isfinite, &date, &date_time, &time_format, &decimal, &time,
                   &external_scalar, &internal_scalar, &external_vectorial, &internal_vectorial,
                   &bool_str_int, &date_types, &str_empty}) {
      f(*r);
    }
    watch.refs(f);
    package.refs(f);
  }
};

// Whether the texts of the package's dates may be made natively now.
bool native_dates(const State& s) {
  const bool decided = s.decision.ensure_or_clear(s.watch, [&] {
    bool holds = false;
    if (!s.package.unchanged(&holds)) return false;
    s.native_dates = holds && s.package.date.get() == s.date.get() &&
                     s.package.date_time.get() == s.date_time.get();
    return true;
  });
  return decided && s.native_dates;
}

namespace {

using messages::kInvalidScalar;
using messages::kInvalidVectorial;

enum class Domain { External, Internal };

PyObject* scalar_types(const State& s, Domain d) {
  return d == Domain::External ? s.external_scalar.get() : s.internal_scalar.get();
}

PyObject* vectorial_types(const State& s, Domain d) {
  return d == Domain::External ? s.external_vectorial.get() : s.internal_vectorial.get();
}

PyObject* as_object(PyTypeObject* t) { return reinterpret_cast<PyObject*>(t); }

bool is_plain_builtin(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  return o == Py_None || t == &PyBool_Type || t == &PyLong_Type || t == &PyFloat_Type ||
         t == &PyUnicode_Type;
}

// True for values whose class is their type: the plain built-ins and numpy's own (static)
// scalar types. isinstance on them needs no attribute lookup.
bool has_plain_class(PyObject* o) {
  if (is_plain_builtin(o)) return true;
  PyTypeObject* t = Py_TYPE(o);
  return !(t->tp_flags & Py_TPFLAGS_HEAPTYPE) && PyType_IsSubtype(t, &PyGenericArrType_Type);
}

// isinstance(o, <scalar tuple>): 1, 0, or -1 with an exception set. Every plain value is a
// scalar in both domains, and so is every numpy scalar.
int is_scalar(const State& s, PyObject* o, Domain d) {
  if (is_plain_builtin(o) || PyType_IsSubtype(Py_TYPE(o), &PyGenericArrType_Type)) return 1;
  return PyObject_IsInstance(o, scalar_types(s, d));
}

// isinstance(o, <vectorial tuple>).
int is_vector(const State& s, PyObject* o, Domain d) {
  if (PyArray_Check(o)) return 1;
  if (d == Domain::External && (PyList_Check(o) || PyTuple_Check(o))) return 1;
  if (has_plain_class(o)) return 0;
  return PyObject_IsInstance(o, vectorial_types(s, d));
}

// ValueError(f"Invalid type for ... argument {key}, {value}, {type(value)}").
void raise_invalid(const State& s, const char* format, PyObject* key, PyObject* value) {
  Ref k = Ref::steal(PyObject_Format(key ? key : Py_None, s.str_empty.get()));
  if (!k) return;
  // numpy prints an array with Python-level code: it is handed a copy, never a caller's array.
  Ref shown = PyArray_Check(value) ? array_copy(value) : Ref::borrow(value);
  if (!shown) return;
  Ref v = Ref::steal(PyObject_Format(shown.get(), s.str_empty.get()));
  if (!v) return;
  Ref t = Ref::steal(PyObject_Format(as_object(Py_TYPE(value)), s.str_empty.get()));
  if (!t) return;
  PyErr_Format(PyExc_ValueError, format, k.get(), v.get(), t.get());
}

// Item i of an object array that was one-dimensional when its walk began, as the array's
// iterator gives it: 1 with the item, 0 past the end, -1 on error. Code run for an earlier item
// may have resized or reshaped the array, so its layout is read afresh on every call.
int object_item(PyArrayObject* a, npy_intp i, Ref* out) {
  if (PyArray_NDIM(a) == 1) {
    if (i >= PyArray_DIM(a, 0)) return 0;
    PyObject* o = nullptr;
    std::memcpy(&o, PyArray_BYTES(a) + i * PyArray_STRIDE(a, 0), sizeof o);
    *out = Ref::borrow(o != nullptr ? o : Py_None);
    return 1;
  }
  *out = Ref::steal(PySequence_GetItem(reinterpret_cast<PyObject*>(a), i));
  if (*out) return 1;
  if (!PyErr_ExceptionMatches(PyExc_IndexError)) return -1;
  PyErr_Clear();
  return 0;
}

// The items of a legacy, non-object one-dimensional array are numpy scalars.
bool has_scalar_items(PyArrayObject* a) {
  const int type = PyArray_TYPE(a);
  return PyArray_NDIM(a) == 1 && type >= 0 && type < NPY_NTYPES_LEGACY && type != NPY_OBJECT;
}

// Iterates `value` as a `for` loop would and checks every item with `is_item_scalar`,
// stopping at the first that fails: 1 all pass, 0 one failed, -1 error.
template <class IsScalar>
int all_scalar_by_iteration(PyObject* value, IsScalar&& is_item_scalar) {
  Ref it = Ref::steal(PyObject_GetIter(value));
  if (!it) return -1;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    int r = is_item_scalar(item.get());
    if (r <= 0) return r;
  }
  return PyErr_Occurred() ? -1 : 1;
}

int all_scalar(const State& s, PyObject* value, Domain d) {
  auto check = [&](PyObject* item) { return is_scalar(s, item, d); };
  if (PyList_CheckExact(value)) {
    // Re-read the size: a check may run code that changes the list, as a `for` loop sees it.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(value, i));
      int r = check(item.get());
      if (r <= 0) return r;
    }
    return 1;
  }
  if (PyTuple_CheckExact(value)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
      int r = check(PyTuple_GET_ITEM(value, i));
      if (r <= 0) return r;
    }
    return 1;
  }
  if (PyArray_CheckExact(value)) {
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(value);
    if (has_scalar_items(a)) return 1;
    if (PyArray_NDIM(a) == 1 && PyArray_TYPE(a) == NPY_OBJECT) {
      Ref item;
      npy_intp i = 0;
      int more;
      while ((more = object_item(a, i++, &item)) > 0) {
        int r = check(item.get());
        if (r <= 0) return r;
      }
      return more < 0 ? -1 : 1;
    }
  }
  return all_scalar_by_iteration(value, check);
}

bool validate_value(const State& s, PyObject* value, Domain d, PyObject* key) {
  int vector = is_vector(s, value, d);
  if (vector < 0) return false;
  if (vector) {
    int r = all_scalar(s, value, d);
    if (r == 0) raise_invalid(s, kInvalidVectorial, key, value);
    return r > 0;
  }
  int r = is_scalar(s, value, d);
  if (r == 0) raise_invalid(s, kInvalidScalar, key, value);
  return r > 0;
}

// ---------------------------------------------------------------------------------------------
// Sanitizing

PyObject* new_none() { return Py_NewRef(Py_None); }

// What sanitizing gives for the numpy scalar of each native cell type: the host value that
// `item()` makes of it, None for a float that is not finite.
PyObject* from_bool(npy_bool v) { return Py_NewRef(v ? Py_True : Py_False); }

template <class T>
PyObject* from_int(T v) {
  if constexpr (std::is_signed_v<T>) {
    return PyLong_FromLongLong(v);
  } else {
    return PyLong_FromUnsignedLongLong(v);
  }
}

PyObject* from_double(double v) { return std::isfinite(v) ? PyFloat_FromDouble(v) : new_none(); }

template <class T>
PyObject* from_float(T v) {
  return from_double(static_cast<double>(v));
}

// IEEE half precision to double; exact, like numpy's own widening.
double half_to_double(std::uint16_t h) {
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  double magnitude;
  if (exponent == 0) {
    magnitude = std::ldexp(mantissa, -24);
  } else if (exponent == 0x1f) {
    magnitude = mantissa ? NAN : INFINITY;
  } else {
    magnitude = std::ldexp(mantissa | 0x400, exponent - 25);
  }
  return (h & 0x8000) ? -magnitude : magnitude;
}

PyObject* from_half(npy_half v) { return from_double(half_to_double(v)); }

// One cell of a native type, read from memory of any alignment and sanitized.
template <class T, PyObject* (*Emit)(T)>
struct Cell {
  static PyObject* read(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return Emit(v);
  }
};

// Calls `visit(Cell<...>{})` for the boolean, integer and float types, whose values sanitize
// without Python code; a null Ref without an exception for every other type.
template <class Visit>
Ref with_cell(int type_num, Visit&& visit) {
  switch (type_num) {
    case NPY_BOOL: return visit(Cell<npy_bool, from_bool>{});
    case NPY_BYTE: return visit(Cell<npy_byte, from_int<npy_byte>>{});
    case NPY_SHORT: return visit(Cell<npy_short, from_int<npy_short>>{});
    case NPY_INT: return visit(Cell<npy_int, from_int<npy_int>>{});
    case NPY_LONG: return visit(Cell<npy_long, from_int<npy_long>>{});
    case NPY_LONGLONG: return visit(Cell<npy_longlong, from_int<npy_longlong>>{});
    case NPY_UBYTE: return visit(Cell<npy_ubyte, from_int<npy_ubyte>>{});
    case NPY_USHORT: return visit(Cell<npy_ushort, from_int<npy_ushort>>{});
    case NPY_UINT: return visit(Cell<npy_uint, from_int<npy_uint>>{});
    case NPY_ULONG: return visit(Cell<npy_ulong, from_int<npy_ulong>>{});
    case NPY_ULONGLONG: return visit(Cell<npy_ulonglong, from_int<npy_ulonglong>>{});
    case NPY_HALF: return visit(Cell<npy_half, from_half>{});
    case NPY_FLOAT: return visit(Cell<npy_float, from_float<npy_float>>{});
    case NPY_DOUBLE: return visit(Cell<npy_double, from_float<npy_double>>{});
    default: return Ref();
  }
}

// numpy's own boolean, integer and float scalars keep their value right after the object
// header, as the cell type of their dtype.
constexpr size_t kScalarValueOffset = offsetof(PyDoubleScalarObject, obval);
static_assert(offsetof(PyBoolScalarObject, obval) == kScalarValueOffset);
static_assert(offsetof(PyByteScalarObject, obval) == kScalarValueOffset);
static_assert(offsetof(PyShortScalarObject, obval) == kScalarValueOffset);
static_assert(offsetof(PyIntScalarObject, obval) == kScalarValueOffset);
static_assert(offsetof(PyLongScalarObject, obval) == kScalarValueOffset);
static_assert(offsetof(PyLongLongScalarObject, obval) == kScalarValueOffset);
static_assert(offsetof(PyUByteScalarObject, obval) == kScalarValueOffset);
static_assert(offsetof(PyUShortScalarObject, obval) == kScalarValueOffset);
static_assert(offsetof(PyUIntScalarObject, obval) == kScalarValueOffset);
static_assert(offsetof(PyULongScalarObject, obval) == kScalarValueOffset);
static_assert(offsetof(PyULongLongScalarObject, obval) == kScalarValueOffset);
static_assert(offsetof(PyHalfScalarObject, obval) == kScalarValueOffset);
static_assert(offsetof(PyFloatScalarObject, obval) == kScalarValueOffset);

// The dtype number of a scalar whose type is exactly one of those, else -1.
int native_scalar_type(PyTypeObject* t) {
  const std::pair<PyTypeObject*, int> types[] = {
      {&PyDoubleArrType_Type, NPY_DOUBLE},     {&PyLongArrType_Type, NPY_LONG},
      {&PyBoolArrType_Type, NPY_BOOL},         {&PyFloatArrType_Type, NPY_FLOAT},
      {&PyLongLongArrType_Type, NPY_LONGLONG}, {&PyIntArrType_Type, NPY_INT},
      {&PyShortArrType_Type, NPY_SHORT},       {&PyByteArrType_Type, NPY_BYTE},
      {&PyULongArrType_Type, NPY_ULONG},       {&PyULongLongArrType_Type, NPY_ULONGLONG},
      {&PyUIntArrType_Type, NPY_UINT},         {&PyUShortArrType_Type, NPY_USHORT},
      {&PyUByteArrType_Type, NPY_UBYTE},       {&PyHalfArrType_Type, NPY_HALF},
  };
  for (const auto& [type, type_num] : types) {
    if (t == type) return type_num;
  }
  return -1;
}

// The sanitized value of one of numpy's own boolean, integer or float scalars, read as an
// array cell is; a null Ref without an exception for any other scalar, subclasses included
// (they may define their own `item`).
Ref sanitize_native_scalar(PyObject* v) {
  if (Py_IS_TYPE(v, &PyDoubleArrType_Type)) {
    return Ref::steal(from_float<npy_double>(PyArrayScalar_VAL(v, Double)));  // the usual one
  }
  const char* value = reinterpret_cast<const char*>(v) + kScalarValueOffset;
  return with_cell(native_scalar_type(Py_TYPE(v)),
                   [&](auto cell) { return Ref::steal(decltype(cell)::read(value)); });
}

// Sanitizing from the test for bool, str and int on, for a value that is not None and not of a
// plain built-in type: every test is the host's isinstance.
Ref sanitize_other(const State& s, PyObject* value) {
  int r = PyObject_IsInstance(value, s.bool_str_int.get());
  if (r < 0) return Ref();
  if (r) return Ref::borrow(value);
  Ref converted;
  r = PyObject_IsInstance(value, s.decimal.get());
  if (r < 0) return Ref();
  if (r) {
    converted = Ref::steal(PyNumber_Float(value));
    if (!converted) return Ref();
    value = converted.get();
  }
  r = PyObject_IsInstance(value, as_object(&PyFloat_Type));
  if (r < 0) return Ref();
  if (r) {
    int finite;
    if (PyFloat_CheckExact(value)) {
      finite = std::isfinite(PyFloat_AS_DOUBLE(value));
    } else {
      Ref answer = Ref::steal(PyObject_CallOneArg(s.np_isfinite.get(), value));
      if (!answer) return Ref();
      finite = PyObject_IsTrue(answer.get());
      if (finite < 0) return Ref();
    }
    if (finite) return Ref::borrow(value);
  }
  r = PyObject_IsInstance(value, s.date_types.get());
  if (r < 0) return Ref();
  if (r) return call_method<"strftime">(value);
  r = PyObject_IsInstance(value, s.time.get());
  if (r < 0) return Ref();
  if (r) return call_method<"strftime">(value, s.time_format.get());
  return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------------------------------------
// Arrays to lists

// Fills the n slots of the new list `list` with the items `make(i)` makes (new references, or
// null on failure); false on failure, the slots left unfilled being null, which a list allows.
template <class Make>
bool fill_list(PyObject* list, npy_intp n, Make&& make) {
  for (npy_intp i = 0; i < n; ++i) {
    PyObject* item = make(i);
    if (item == nullptr) return false;
    PyList_SET_ITEM(list, i, item);
  }
  return true;
}

// A new list of `n` items made by `make(i)`, which returns a new reference or null.
template <class Make>
Ref build_list(npy_intp n, Make&& make) {
  Ref list = Ref::steal(PyList_New(n));
  if (!list || !fill_list(list.get(), n, make)) return Ref();
  return list;
}

// A new list for the cells of the one-dimensional array `a`, its n slots to fill, made before the
// cells are read: making it may run a collection, and a finalizer of a caller's then, which may
// reshape the array or change its dtype. `data` and `stride` receive where the cells are once it
// is made. Where the array changed, null without an exception: the general reading takes the
// array as it is now.
Ref list_for_cells(PyArrayObject* a, const char*& data, npy_intp& stride) {
  const npy_intp n = PyArray_DIM(a, 0);
  // (Owned, so that a dtype replaced meanwhile cannot leave another one at its address.)
  Ref descr = Ref::borrow(reinterpret_cast<PyObject*>(PyArray_DESCR(a)));
  Ref list = Ref::steal(PyList_New(n));
  if (!list) return Ref();
  if (PyArray_NDIM(a) != 1 || PyArray_DIM(a, 0) != n ||
      reinterpret_cast<PyObject*>(PyArray_DESCR(a)) != descr.get()) {
    return Ref();
  }
  data = PyArray_BYTES(a);
  stride = PyArray_STRIDE(a, 0);
  return list;
}

// The list of the cells of the one-dimensional array `a` (list_for_cells), filled by
// `fill(list, data, stride, n)` (false on failure). Making the items runs no Python code: they
// are not objects a collection tracks.
template <class Fill>
Ref cells_list(PyArrayObject* a, Fill&& fill) {
  const char* data = nullptr;
  npy_intp stride = 0;
  Ref list = list_for_cells(a, data, stride);
  if (!list || !fill(list.get(), data, stride, PyList_GET_SIZE(list.get()))) return Ref();
  return list;
}

// numpy's text scalars drop the trailing NULs of their fixed-width cell.
Ref unicode_list(PyArrayObject* a) {
  const npy_intp width = PyArray_ITEMSIZE(a) / static_cast<npy_intp>(sizeof(Py_UCS4));
  return cells_list(a, [&](PyObject* list, const char* data, npy_intp stride, npy_intp n) {
    return fill_list(list, n, [&](npy_intp i) {
      const Py_UCS4* chars = reinterpret_cast<const Py_UCS4*>(data + i * stride);
      npy_intp length = width;
      while (length > 0 && chars[length - 1] == 0) --length;
      return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars, length);
    });
  });
}

Ref object_list(const State& s, PyArrayObject* a) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return Ref();
  Ref item;
  npy_intp i = 0;
  int more;
  bool dates = native_dates(s);
  while ((more = object_item(a, i++, &item)) > 0) {
    Ref out = dates ? functions::date_arrays::default_text(s.package, item.get()) : Ref();
    if (!out) {
      if (PyErr_Occurred()) return Ref();
      out = sanitize(s, item.get());
      dates = dates && native_dates(s);  // what sanitize ran may have changed the package
    }
    if (!out || PyList_Append(list.get(), out.get()) < 0) return Ref();
  }
  return more < 0 ? Ref() : std::move(list);
}

// [sanitize(item) for item in value], by the iteration protocol.
Ref iterated_list(const State& s, PyObject* value) {
  Ref it = Ref::steal(PyObject_GetIter(value));
  if (!it) return Ref();
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return Ref();
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    Ref out = sanitize(s, item.get());
    if (!out || PyList_Append(list.get(), out.get()) < 0) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  return list;
}

// Fills a new list with the booleans of a bool array's cells. Every item is True or False, so the
// references are counted once per object at the end instead of once per item: one increment per
// item on the same two counters is a chain of dependent writes that costs more than the rest of the
// loop. Each item is picked from the two by its cell's value, with no branch: the branch on it
// would be mispredicted at every change of value, which over a column of mixed booleans is most
// cells.
bool fill_bools(PyObject* list, const char* data, npy_intp stride, npy_intp n) {
  const auto no = reinterpret_cast<std::uintptr_t>(Py_False);
  const std::uintptr_t to_yes = reinterpret_cast<std::uintptr_t>(Py_True) - no;
  npy_intp trues = 0;
  for (npy_intp i = 0; i < n; ++i) {
    const std::uintptr_t v = data[i * stride] != 0;
    trues += static_cast<npy_intp>(v);
    // (The address computed, not loaded from a table of the two: measured, that load made the
    // loop three times as slow as the branch.)
    auto* item =
        reinterpret_cast<PyObject*>(no + (to_yes & (0 - v)));  // NOLINT(performance-no-int-to-ptr)
    PyList_SET_ITEM(list, i, item);
  }
  Py_SET_REFCNT(Py_True, Py_REFCNT(Py_True) + trues);
  Py_SET_REFCNT(Py_False, Py_REFCNT(Py_False) + (n - trues));
  return true;
}

// A one-dimensional array in a native loop; a null Ref without an exception when its dtype or
// layout has none.
Ref native_list(const State& s, PyArrayObject* a) {
  const int type = PyArray_TYPE(a);
  if (type == NPY_OBJECT) return object_list(s, a);
  if (!PyArray_ISNOTSWAPPED(a)) return Ref();
  if (type == NPY_UNICODE) return PyArray_ISALIGNED(a) ? unicode_list(a) : Ref();
  if (type == NPY_BOOL) return cells_list(a, fill_bools);
  return with_cell(type, [&](auto cell) {
    return cells_list(a, [](PyObject* list, const char* data, npy_intp stride, npy_intp n) {
      return fill_list(list, n,
                       [&](npy_intp i) { return decltype(cell)::read(data + i * stride); });
    });
  });
}

Ref array_to_list(const State& s, PyObject* value) {
  if (PyArray_CheckExact(value)) {
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(value);
    if (PyArray_NDIM(a) >= 2) {
      // Every item is a row, an array, which sanitizes to None.
      return build_list(PyArray_DIM(a, 0), [](npy_intp) { return new_none(); });
    }
    if (PyArray_NDIM(a) == 1) {
      Ref list = native_list(s, a);
      if (list || PyErr_Occurred()) return list;
    }
  }
  return iterated_list(s, value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The C++ interface

// The sanitized value of None or a value of a plain built-in type; null for any other value.
PyObject* sanitize_plain(PyObject* value) {
  PyTypeObject* t = Py_TYPE(value);
  if (value == Py_None || t == &PyBool_Type || t == &PyLong_Type || t == &PyUnicode_Type) {
    return Py_NewRef(value);
  }
  if (t == &PyFloat_Type) {
    return std::isfinite(PyFloat_AS_DOUBLE(value)) ? Py_NewRef(value) : new_none();
  }
  return nullptr;
}

Ref sanitize(const State& s, PyObject* value) {
  if (PyObject* plain = sanitize_plain(value)) return Ref::steal(plain);
  return Ref::steal(guarded([&]() -> PyObject* {
    int numpy_scalar = PyType_IsSubtype(Py_TYPE(value), &PyGenericArrType_Type);
    if (!numpy_scalar) {
      numpy_scalar = PyObject_IsInstance(value, as_object(&PyGenericArrType_Type));
      if (numpy_scalar < 0) return nullptr;
    }
    Ref item;
    if (numpy_scalar) {
      Ref native = sanitize_native_scalar(value);
      if (native || PyErr_Occurred()) return native.release();
      item = call_method<"item">(value);
      if (!item) return nullptr;
      value = item.get();
      if (PyObject* plain = sanitize_plain(value)) return plain;
    }
    return sanitize_other(s, value).release();
  }));
}

const State* state_of(PyObject* module) {
  if (!PyModule_Check(module) || PyModule_GetDef(module) != validator_def()) {
    PyErr_SetString(PyExc_TypeError, messages::kNotValidator);
    return nullptr;
  }
  return qx::state_of<State>(module);
}

bool validate_external_values(const State& s, PyObject* dict_values) {
  return guarded([&]() -> int {
           return for_each_item(dict_values,
                                [&](PyObject* key, PyObject* value) {
                                  return validate_value(s, value, Domain::External, key);
                                })
                      ? 0
                      : -1;
         }) == 0;
}

bool validate_external_value(const State& s, PyObject* key, PyObject* value) {
  if (is_plain_builtin(value)) return true;
  return guarded([&]() -> int {
           return validate_value(s, value, Domain::External, key) ? 0 : -1;
         }) == 0;
}

namespace {

// Whether n items are the host's numbers (float, int, bool) or numpy's float64 scalars, with at
// least one None.
bool numbers_and_none(PyObject* const* items, npy_intp n) {
  // The pointers alone first: most lists hold no None, and a look at each item's type would
  // fetch every object from memory.
  if (std::find(items, items + n, Py_None) == items + n) return false;
  return std::all_of(items, items + n, [](PyObject* o) {
    return o == Py_None || PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o) ||
           Py_TYPE(o) == &PyDoubleArrType_Type;
  });
}

// numpy.array of a list or tuple whose items are the host's numbers (float, int, bool) or
// numpy's float64 scalars and at least one None: a one-dimensional object array of those very
// items, as no number type holds None. Made here, without numpy's search for a common type of the
// items. Null with no exception set for any other value.
Ref numbers_with_none(PyObject* value) {
  if (!PyList_CheckExact(value) && !PyTuple_CheckExact(value)) return Ref();
  npy_intp n = PySequence_Fast_GET_SIZE(value);
  if (!numbers_and_none(PySequence_Fast_ITEMS(value), n)) return Ref();
  // numpy may let another thread run while it allocates the cells (zeroed, for objects): the
  // list is read again once the array is made, and where it changed meanwhile, numpy's own
  // conversion reads it instead.
  Ref array = Ref::steal(PyArray_SimpleNew(1, &n, NPY_OBJECT));
  if (!array) return Ref();
  PyObject* const* items = PySequence_Fast_ITEMS(value);
  if (PySequence_Fast_GET_SIZE(value) != n || !numbers_and_none(items, n)) return Ref();
  auto* cells =
      static_cast<PyObject**>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  // (Filling the array runs no code of a caller's: the items are those just read.)
  for (npy_intp i = 0; i < n; ++i) Py_XSETREF(cells[i], Py_NewRef(items[i]));
  return array;
}

}  // namespace

Ref convert_to_internal_value(const State& s, PyObject* value) {
  if (is_plain_builtin(value)) return Ref::borrow(value);
  // numpy.array of an exact array is its copy in the array's own order.
  if (PyArray_CheckExact(value)) return array_copy(value);
  int vector = is_vector(s, value, Domain::External);
  if (vector < 0) return Ref();
  if (!vector) return Ref::borrow(value);
  if (Ref made = numbers_with_none(value); made || PyErr_Occurred()) return made;
  return Ref::steal(PyObject_CallOneArg(s.np_array.get(), value));
}

bool reads_as_its_copy(PyObject* value) {
  if (!PyArray_CheckExact(value)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(value);
  const int type = PyArray_TYPE(a);
  // The copy keeps the dtype, its byte order included.
  return PyArray_NDIM(a) == 1 && PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a) &&
         (PyTypeNum_ISBOOL(type) || PyTypeNum_ISINTEGER(type) || PyTypeNum_ISFLOAT(type) ||
          PyTypeNum_ISCOMPLEX(type));
}

ByType valid_by_type(PyObject* value) {
  if (has_plain_class(value)) return ByType::as_is;
  bool valid = false;
  if (PyArray_CheckExact(value)) {
    valid = has_scalar_items(reinterpret_cast<PyArrayObject*>(value));
  } else if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
    PyObject* const* items = PySequence_Fast_ITEMS(value);
    valid = std::all_of(items, items + PySequence_Fast_GET_SIZE(value),
                        [](PyObject* item) { return has_plain_class(item); });
  }
  return valid ? ByType::converts : ByType::no;
}

bool validate_internal_value(const State& s, PyObject* value) {
  return guarded([&]() -> int {
           return validate_value(s, value, Domain::Internal, nullptr) ? 0 : -1;
         }) == 0;
}

Ref convert_to_external_value(const State& s, PyObject* value) {
  return Ref::steal(guarded([&]() -> PyObject* {
    int vector = is_vector(s, value, Domain::Internal);
    if (vector < 0) return nullptr;
    return vector ? array_to_list(s, value).release() : sanitize(s, value).release();
  }));
}

Ref sanitize_input(const State& s, PyObject* args) {
  if (!validate_external_values(s, args)) return Ref();
  return Ref::steal(guarded([&]() -> PyObject* {
    Ref converted = Ref::steal(PyDict_New());
    if (!converted) return nullptr;
    bool ok = for_each_item(args, [&](PyObject* key, PyObject* value) {
      Ref internal = convert_to_internal_value(s, value);
      return internal && PyDict_SetItem(converted.get(), key, internal.get()) == 0;
    });
    return ok ? converted.release() : nullptr;
  }));
}

Ref sanitize_output(const State& s, PyObject* result) {
  // A value of a plain built-in type, or one of numpy's own number scalars, is a valid result
  // and converts on its own.
  if (PyObject* plain = sanitize_plain(result)) return Ref::steal(plain);
  if (Ref native = sanitize_native_scalar(result); native || PyErr_Occurred()) return native;
  if (!validate_internal_value(s, result)) return Ref();
  return convert_to_external_value(s, result);
}

namespace {

// ---------------------------------------------------------------------------------------------
// The module's functions

PyObject* py_validate_external_values(PyObject* module, PyObject* const* args, Py_ssize_t) {
  const State* s = state_of(module);
  if (s == nullptr || !validate_external_values(*s, args[0])) return nullptr;
  Py_RETURN_NONE;
}

PyObject* py_convert_to_internal_value(PyObject* module, PyObject* const* args, Py_ssize_t) {
  const State* s = state_of(module);
  return s ? convert_to_internal_value(*s, args[0]).release() : nullptr;
}

PyObject* py_validate_internal_values(PyObject* module, PyObject* const* args, Py_ssize_t n) {
  const State* s = state_of(module);
  if (s == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!validate_internal_value(*s, args[i])) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* py_convert_to_external_value(PyObject* module, PyObject* const* args, Py_ssize_t) {
  const State* s = state_of(module);
  return s ? convert_to_external_value(*s, args[0]).release() : nullptr;
}

PyObject* py_sanitize(PyObject* module, PyObject* const* args, Py_ssize_t) {
  const State* s = state_of(module);
  return s ? sanitize(*s, args[0]).release() : nullptr;
}

// _validate_value(value, scalar_types, vectorial_types, key), for any pair of type tuples.
PyObject* py_validate_value(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* {
    const State* s = state_of(module);
    if (s == nullptr) return nullptr;
    PyObject* value = args[0];
    PyObject* scalar = args[1];
    int r = PyObject_IsInstance(value, args[2]);
    if (r < 0) return nullptr;
    if (r) {
      r = all_scalar_by_iteration(
          value, [&](PyObject* item) { return PyObject_IsInstance(item, scalar); });
      if (r == 0) raise_invalid(*s, kInvalidVectorial, args[3], value);
    } else {
      r = PyObject_IsInstance(value, scalar);
      if (r == 0) raise_invalid(*s, kInvalidScalar, args[3], value);
    }
    if (r <= 0) return nullptr;
    Py_RETURN_NONE;
  });
}

// The callable that validate_values returns: calls what it wraps with the same arguments.
PyObject* wrapper(PyObject* func, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return PyObject_Vectorcall(func, args, nargsf, kwnames);
}

constexpr FunctionDef kWrapper = {
    .name = "wrapper",
    .params = "*args, **kwargs",
    .raw = wrapper,
    .qualname = "validate_values.<locals>.wrapper",
};

PyObject* py_validate_values(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return nullptr;
  return new_function(kWrapper, args[0], module_name.get()).release();
}

constexpr char kSanitizeDoc[] =
    "Sanitizes the given value by converting invalid values to empty values.\n"
    "\n"
    "    Args:\n"
    "        value (Any): The value to sanitize.\n"
    "\n"
    "    Returns:\n"
    "        None | bool | str | int | float: The sanitized value.\n"
    "    ";

constexpr FunctionDef kFunctions[] = {
    {.name = "validate_external_values",
     .params = "dict_values",
     .kernel = py_validate_external_values},
    {.name = "convert_to_internal_value",
     .params = "value",
     .kernel = py_convert_to_internal_value},
    {.name = "validate_internal_values",
     .params = "*list_values",
     .kernel = py_validate_internal_values},
    {.name = "convert_to_external_value",
     .params = "value",
     .kernel = py_convert_to_external_value},
    {.name = "sanitize", .params = "value", .kernel = py_sanitize, .doc = kSanitizeDoc},
    {.name = "_validate_value",
     .params = "value, scalar_types, vectorial_types, key",
     .kernel = py_validate_value},
    {.name = "validate_values", .params = "func", .kernel = py_validate_values},
};

// ---------------------------------------------------------------------------------------------
// The module

// Takes `value` into a state field and binds it on the module as `name` (null: not bound).
bool keep(PyObject* module, Ref& field, Ref value, const char* name = nullptr) {
  if (!value) return false;
  field = std::move(value);
  return name == nullptr || add_object(module, name, field.get());
}

Ref tuple_of(std::initializer_list<PyObject*> items) {
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!tuple) return tuple;
  Py_ssize_t i = 0;
  for (PyObject* item : items) PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(item));
  return tuple;
}

bool define_functions(PyObject* module) {
  for (const FunctionDef& f : kFunctions) {
    if (!add_function(module, f)) return false;
  }
  static constexpr std::pair<const char*, const char*> kAnnotations[] = {
      {"validate_external_values", "dict_values: dict[str, Any]"},
      {"convert_to_internal_value", "value: Any, return: Any"},
      {"convert_to_external_value", "value: Any, return: Any"},
      {"sanitize", "value: Any, return: None | bool | str | int | float"},
      {"_validate_value", "scalar_types: tuple, vectorial_types: tuple"},
      {"validate_values", "func: Callable"},
  };
  for (const auto& [name, annotations] : kAnnotations) {
    Ref f = attr_text(module, name);
    if (!f || !set_annotations_from(f.get(), module, annotations)) return false;
  }
  return true;
}

// The imports, in the module's order, and what the checks use of them.
bool add_imports(PyObject* module, State& s) {
  Ref time = import_from("datetime", "time");
  if (!time) return false;
  Ref any = import_from("typing", "Any");
  if (!any) return false;
  Ref callable = import_from("typing", "Callable");
  if (!callable) return false;
  if (!keep(module, s.decimal, import_from("decimal", "Decimal"), "Decimal") ||
      !keep(module, s.time, std::move(time), "time") || !add_object(module, "Any", any.get()) ||
      !add_object(module, "Callable", callable.get())) {
    return false;
  }
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  if (!numpy || !add_object(module, "np", numpy.get())) return false;
  if (!keep(module, s.np_array, attr<"array">(numpy.get())) ||
      !keep(module, s.np_isfinite, attr<"isfinite">(numpy.get()))) {
    return false;
  }
  Ref tree = import_from("lark", "Tree");
  if (!tree || !add_object(module, "Tree", tree.get())) return false;
  return keep(module, s.date, import_from("quorvex.core.datetime", "Date"), "Date") &&
         keep(module, s.date_time, import_from("quorvex.core.datetime", "DateTime"), "DateTime") &&
         keep(module, s.time_format,
              import_from("quorvex.core.datetime.date_settings", "DEFAULT_TIME_FORMAT"),
              "DEFAULT_TIME_FORMAT");
}

// The four type tuples, with their annotations, and the tuples the checks use.
bool add_type_tuples(PyObject* module, State& s) {
  PyObject* none_type = as_object(Py_TYPE(Py_None));
  PyObject* bool_type = as_object(&PyBool_Type);
  PyObject* int_type = as_object(&PyLong_Type);
  PyObject* float_type = as_object(&PyFloat_Type);
  PyObject* str_type = as_object(&PyUnicode_Type);
  PyObject* generic = as_object(&PyGenericArrType_Type);
  PyObject* ndarray = as_object(&PyArray_Type);
  Ref tree = attr<"Tree">(module);
  if (!tree) return false;
  if (!keep(module, s.external_scalar,
            tuple_of({none_type, bool_type, int_type, float_type, str_type, generic}),
            "EXTERNAL_SCALAR_TYPES") ||
      !keep(module, s.internal_scalar,
            // A time of day is a result too (the date functions make them); sanitize turns
            // it into its text.
            tuple_of({none_type, bool_type, int_type, float_type, str_type, generic, s.date.get(),
                      s.date_time.get(), tree.get(), s.time.get()}),
            "INTERNAL_SCALAR_TYPES") ||
      !keep(module, s.external_vectorial,
            tuple_of({as_object(&PyList_Type), as_object(&PyTuple_Type), ndarray}),
            "EXTERNAL_VECTORIAL_TYPES") ||
      !keep(module, s.internal_vectorial, tuple_of({ndarray}), "INTERNAL_VECTORIAL_TYPES")) {
    return false;
  }
  Ref annotations = Ref::steal(PyDict_New());
  if (!annotations) return false;
  for (const char* name : {"EXTERNAL_SCALAR_TYPES", "INTERNAL_SCALAR_TYPES",
                           "EXTERNAL_VECTORIAL_TYPES", "INTERNAL_VECTORIAL_TYPES"}) {
    if (PyDict_SetItemString(annotations.get(), name, as_object(&PyTuple_Type)) < 0) return false;
  }
  if (!add_object(module, "__annotations__", annotations.get())) return false;
  return keep(module, s.bool_str_int, tuple_of({bool_type, str_type, int_type})) &&
         keep(module, s.date_types, tuple_of({s.date.get(), s.date_time.get()})) &&
         keep(module, s.str_empty, Ref::steal(PyUnicode_New(0, 0)));
}

int setup_validator(PyObject* module) {
  State* s = qx::state_of<State>(module);
  if (s == nullptr) return -1;
  return add_imports(module, *s) && add_type_tuples(module, *s) && s->package.setup(s->watch) &&
                 define_functions(module)
             ? 0
             : -1;
}

constexpr ModuleSpec kSpec = {.name = "quorvex.sdk.engines.expression.validator",
                              .setup = setup_validator};

}  // namespace
}  // namespace qx::expression::validator

namespace qx::expression {

PyModuleDef* validator_def() { return module_def<validator::kSpec, validator::State>(); }

}  // namespace qx::expression
