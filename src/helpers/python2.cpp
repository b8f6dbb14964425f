// quorvex.sdk.engines.helpers.python2: values ordered the way Python 2 ordered them (None
// first, then every non-text value by its own order, then the texts), and numpy's unique under
// that ordering.
#include <vector>

#include "common/depth.h"
#include "common/errors.h"
#include "common/function.h"
#include "common/members.h"
#include "common/messages.h"
#include "common/module_frame.h"
#include "common/type.h"
#include "helpers/modules.h"

namespace qx::helpers {
namespace {

PyModuleDef* this_def();

struct State {
  Ref type;    // SortablePY2Object
  Ref unique;  // numpy.unique
  Ref array;   // numpy.array
  Ref cmp_name, obj_name, object_text;
  Ref init_qualname, cmp_qualname;
  Ref return_index_kwnames;  // ("return_index",)
  Ref dtype_kwnames;         // ("dtype",)
  Signature init_signature;  // self, obj
  Signature cmp_signature;   // self, val1, val2

  template <class F>
  void refs(F&& f) {
    f(type), f(unique), f(array), f(cmp_name), f(obj_name), f(object_text), f(init_qualname);
    f(cmp_qualname), f(return_index_kwnames), f(dtype_kwnames);
  }
};

// The state of the module that defined `type` (or its base).
State* state_for(PyTypeObject* type) {
  PyObject* module = PyType_GetModuleByDef(type, this_def());  // borrowed
  return module ? state_of<State>(module) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The Python-2 ordering

// The kind tag of a value: None before every non-text value, every non-text value before
// every text. A value is text when isinstance(value, str) holds.
enum Kind { kNone = 0, kOther = 1, kText = 2 };

int kind_of(PyObject* value, Kind* kind) {
  if (value == Py_None) {
    *kind = kNone;
    return 0;
  }
  int text = 1;
  if (!PyUnicode_Check(value)) {
    // Exact built-in numbers cannot claim another class; anything else may, through __class__.
    text = PyLong_CheckExact(value) || PyFloat_CheckExact(value) || PyBool_Check(value)
               ? 0
               : PyObject_IsInstance(value, reinterpret_cast<PyObject*>(&PyUnicode_Type));
    if (text < 0) return -1;
  }
  *kind = text ? kText : kOther;
  return 0;
}

// The truth of (tag, a) <op> (tag, b) for op `>` or `<` and equal tags, as the host compares
// tuples: an equal pair of values (the same object, or == true) decides False; otherwise the
// values' own `op` decides, through its truth value. 1, 0, or -1 with an exception set.
int pair_compare(PyObject* a, PyObject* b, int op) {
  int equal = PyObject_RichCompareBool(a, b, Py_EQ);
  if (equal != 0) return equal < 0 ? -1 : 0;
  Ref result = Ref::steal(PyObject_RichCompare(a, b, op));
  return result ? PyObject_IsTrue(result.get()) : -1;
}

// The three-way comparison (-1, 0, 1) of two values under the Python-2 ordering: the values
// are mounted as (tag, value) pairs, left first, and the pairs compared by `>`, then `<`.
// False with an exception set when a comparison of the values fails.
bool py2_compare(PyObject* left, PyObject* right, int* result) {
  Kind left_kind, right_kind;
  if (kind_of(left, &left_kind) < 0 || kind_of(right, &right_kind) < 0) return false;
  if (left_kind != right_kind) {
    *result = left_kind > right_kind ? 1 : -1;
    return true;
  }
  if (left_kind == kNone) {
    *result = 0;
    return true;
  }
  int greater = pair_compare(left, right, Py_GT);
  if (greater < 0) return false;
  if (greater) {
    *result = 1;
    return true;
  }
  int less = pair_compare(left, right, Py_LT);
  if (less < 0) return false;
  *result = less ? -1 : 0;
  return true;
}

// ---------------------------------------------------------------------------------------------
// SortablePY2Object

struct Wrapper {
  PyObject_HEAD
  PyObject* obj;
};

Wrapper* as_wrapper(PyObject* o) { return reinterpret_cast<Wrapper*>(o); }

// The arguments of a tp_init call in vectorcall form (self first), for Signature::bind.
struct VectorArgs {
  std::vector<PyObject*> stack;
  Ref kwnames;
  size_t nargs = 0;

  bool fill(PyObject* self, PyObject* args, PyObject* kwargs) {
    stack.push_back(self);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
      stack.push_back(PyTuple_GET_ITEM(args, i));
    }
    nargs = stack.size();
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) return true;
    kwnames = Ref::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) return false;
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(key));
      stack.push_back(value);
    }
    return true;
  }
};

// __init__(self, obj): keeps the value in the slot `obj`.
int wrapper_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* value = nullptr;
  if (PyTuple_GET_SIZE(args) == 1 && (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0)) {
    value = PyTuple_GET_ITEM(args, 0);
  } else {
    // Anything else is bound as the host binds `def __init__(self, obj)`, with its messages.
    State* s = state_for(Py_TYPE(self));
    if (s == nullptr) return -1;
    int bound_ok = guarded([&]() -> int {
      VectorArgs call;
      std::vector<PyObject*> bound;
      if (!call.fill(self, args, kwargs) ||
          !s->init_signature.bind(s->init_qualname.get(), call.stack.data(), call.nargs,
                                  call.kwnames.get(), bound, nullptr)) {
        return -1;
      }
      value = bound[1];
      return 0;
    });
    if (bound_ok < 0) return -1;
  }
  Py_XSETREF(as_wrapper(self)->obj, Py_NewRef(value));
  return 0;
}

// `self OP other` for <, > and == (and != as the negation of ==, as the host's default is):
// _SortablePY2Object__cmp is looked up on `self` and called with self.obj and other.obj, and
// its result compared with -1, 1 or 0. Never NotImplemented for these, so the host neither
// reflects nor falls back to identity; <= and >= are left unsupported.
PyObject* wrapper_richcompare(PyObject* self, PyObject* other, int op) {
  long wanted;
  switch (op) {
    case Py_LT: wanted = -1; break;
    case Py_GT: wanted = 1; break;
    case Py_EQ: wanted = 0; break;
    case Py_NE: {
      Ref equal = Ref::steal(wrapper_richcompare(self, other, Py_EQ));
      if (!equal) return nullptr;
      int truth = PyObject_IsTrue(equal.get());
      if (truth < 0) return nullptr;
      return PyBool_FromLong(!truth);
    }
    default: Py_RETURN_NOTIMPLEMENTED;
  }
  // A wrapper that holds a wrapper compares that one in turn, through __cmp.
  DepthGuard depth(" in comparison");
  if (!depth) return nullptr;
  State* s = state_for(Py_TYPE(self));
  if (s == nullptr) return nullptr;
  Ref method = Ref::steal(PyObject_GetAttr(self, s->cmp_name.get()));
  if (!method) return nullptr;
  Ref left = Ref::steal(PyObject_GetAttr(self, s->obj_name.get()));
  if (!left) return nullptr;
  Ref right = Ref::steal(PyObject_GetAttr(other, s->obj_name.get()));
  if (!right) return nullptr;
  PyObject* pair[] = {left.get(), right.get()};
  Ref order = Ref::steal(PyObject_Vectorcall(method.get(), pair, 2, nullptr));
  if (!order) return nullptr;
  Ref expected = Ref::steal(PyLong_FromLong(wanted));
  if (!expected) return nullptr;
  return PyObject_RichCompare(order.get(), expected.get(), Py_EQ);
}

// __cmp(self, val1, val2): the Python-2 ordering of the two values; `self` plays no part.
PyObject* wrapper_cmp(PyObject* self, PyTypeObject* defining_class, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* left = nullptr;
  PyObject* right = nullptr;
  if (nargs == 2 && kwnames == nullptr) {
    left = args[0];
    right = args[1];
  } else {
    PyObject* module = PyType_GetModule(defining_class);
    State* s = module ? state_of<State>(module) : nullptr;
    if (s == nullptr) return nullptr;
    int bound_ok = guarded([&]() -> int {
      Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
      std::vector<PyObject*> stack{self};
      stack.insert(stack.end(), args, args + nargs + nkw);
      std::vector<PyObject*> bound;
      if (!s->cmp_signature.bind(s->cmp_qualname.get(), stack.data(),
                                 static_cast<size_t>(nargs + 1), kwnames, bound, nullptr)) {
        return -1;
      }
      left = bound[1];
      right = bound[2];
      return 0;
    });
    if (bound_ok < 0) return nullptr;
  }
  int result;
  if (!py2_compare(left, right, &result)) return nullptr;
  return PyLong_FromLong(result);
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_wrapper(self)->obj);
  return 0;
}

int wrapper_clear(PyObject* self) {
  Py_CLEAR(as_wrapper(self)->obj);
  return 0;
}

void wrapper_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  // Wrappers may nest (a wrapper of a wrapper ...): the trashcan keeps freeing a long chain
  // from recursing as deep as the chain is long.
  Py_TRASHCAN_BEGIN(self, wrapper_dealloc)
  Py_CLEAR(as_wrapper(self)->obj);
  type->tp_free(self);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

PyMethodDef cmp_def = {
    "__cmp",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_cmp)),
    METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
    "__cmp($self, val1, val2)\n--\n\n",
};

PyMemberDef wrapper_members[] = {
    {"obj", Py_T_OBJECT_EX, offsetof(Wrapper, obj), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot wrapper_slots[] = {
    // Only the text signature, so inspect.signature(SortablePY2Object) reads (obj); the class
    // itself has no docstring (its __doc__ is set to None below).
    {Py_tp_doc, const_cast<char*>("SortablePY2Object(obj)\n--\n\n")},
    {Py_tp_init, reinterpret_cast<void*>(wrapper_init)},
    {Py_tp_richcompare, reinterpret_cast<void*>(wrapper_richcompare)},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
    {Py_tp_members, wrapper_members},
    {0, nullptr},
};

PyType_Spec wrapper_spec = {
    "quorvex.sdk.engines.helpers.python2.SortablePY2Object",       sizeof(Wrapper), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, wrapper_slots,
};

// The class as a class body with `__slots__ = "obj"`, `__init__`, `__lt__`, `__gt__`, `__eq__`
// and `__cmp` defines it: no __le__, __ge__ or __ne__ of its own, __hash__ None (it defines
// __eq__ without a hash), the private method under its mangled name.
Ref make_wrapper_type(PyObject* module) {
  Ref type = new_type(module, &wrapper_spec);
  if (!type) return Ref();
  PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(type.get());
  Ref cmp = Ref::steal(PyDescr_NewMethod(tp, &cmp_def));
  if (!cmp || PyDict_SetItemString(tp->tp_dict, "_SortablePY2Object__cmp", cmp.get()) < 0) {
    return Ref();
  }
  Ref slots = Ref::steal(PyUnicode_FromString("obj"));
  if (!slots || PyDict_SetItemString(tp->tp_dict, "__slots__", slots.get()) < 0 ||
      PyDict_SetItemString(tp->tp_dict, "__doc__", Py_None) < 0) {
    return Ref();
  }
  if (!arrange_class_dict(tp,
                          {"__module__", "__slots__", "__init__", "__lt__", "__gt__", "__eq__",
                           "_SortablePY2Object__cmp", "obj", "__doc__", "__hash__"},
                          {"__le__", "__ge__", "__ne__"})) {
    return Ref();
  }
  return type;
}

// ---------------------------------------------------------------------------------------------
// np_unique

// numpy.array([w.obj for w in wrappers], dtype="object")
Ref unwrapped(const State& s, PyObject* wrappers) {
  Ref values = Ref::steal(PyList_New(0));
  if (!values) return Ref();
  Ref iterator = Ref::steal(PyObject_GetIter(wrappers));
  if (!iterator) return Ref();
  while (Ref wrapper = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref value = Ref::steal(PyObject_GetAttr(wrapper.get(), s.obj_name.get()));
    if (!value || PyList_Append(values.get(), value.get()) < 0) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  PyObject* args[] = {values.get(), s.object_text.get()};
  return Ref::steal(PyObject_Vectorcall(s.array.get(), args, 1, s.dtype_kwnames.get()));
}

// Sorted unique values under the Python-2 ordering, with the first index of each on request.
PyObject* np_unique(PyObject* module, PyObject* const* args, Py_ssize_t) {
  State* s = state_of<State>(module);
  if (s == nullptr) return nullptr;
  PyObject* array = args[0];
  PyObject* return_index = args[1];
  Py_ssize_t length = PyObject_Length(array);
  if (length < 0) return nullptr;
  if (length <= 1) {
    // Nothing to order: numpy's own answer for the argument as it is.
    PyObject* unique_args[] = {array, return_index};
    return PyObject_Vectorcall(s->unique.get(), unique_args, 1, s->return_index_kwnames.get());
  }

  Ref wrappers = Ref::steal(PyList_New(0));
  if (!wrappers) return nullptr;
  Ref iterator = Ref::steal(PyObject_GetIter(array));
  if (!iterator) return nullptr;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref wrapper = Ref::steal(PyObject_CallOneArg(s->type.get(), item.get()));
    if (!wrapper || PyList_Append(wrappers.get(), wrapper.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  PyObject* array_args[] = {wrappers.get(), s->object_text.get()};
  Ref wrapped =
      Ref::steal(PyObject_Vectorcall(s->array.get(), array_args, 1, s->dtype_kwnames.get()));
  if (!wrapped) return nullptr;
  PyObject* unique_args[] = {wrapped.get(), return_index};
  Ref out = Ref::steal(
      PyObject_Vectorcall(s->unique.get(), unique_args, 1, s->return_index_kwnames.get()));
  if (!out) return nullptr;

  int with_index = PyObject_IsTrue(return_index);
  if (with_index < 0) return nullptr;
  if (!with_index) return unwrapped(*s, out.get()).release();
  Ref pair = Ref::steal(PySequence_Tuple(out.get()));
  if (!pair) return nullptr;
  if (PyTuple_GET_SIZE(pair.get()) != 2) {
    PyErr_Format(PyExc_ValueError, messages::kUniqueNotPair, PyTuple_GET_SIZE(pair.get()));
    return nullptr;
  }
  Ref values = unwrapped(*s, PyTuple_GET_ITEM(pair.get(), 0));
  if (!values) return nullptr;
  return PyTuple_Pack(2, values.get(), PyTuple_GET_ITEM(pair.get(), 1));
}

bool fill_state(State& s, PyObject* numpy) {
  return set_ref(s.unique, attr<"unique">(numpy).release()) &&
         set_ref(s.array, attr<"array">(numpy).release()) &&
         set_ref(s.cmp_name, PyUnicode_InternFromString("_SortablePY2Object__cmp")) &&
         set_ref(s.obj_name, PyUnicode_InternFromString("obj")) &&
         set_ref(s.object_text, PyUnicode_InternFromString("object")) &&
         set_ref(s.init_qualname, PyUnicode_InternFromString("SortablePY2Object.__init__")) &&
         set_ref(s.cmp_qualname, PyUnicode_InternFromString("SortablePY2Object.__cmp")) &&
         set_ref(s.return_index_kwnames, Py_BuildValue("(s)", "return_index")) &&
         set_ref(s.dtype_kwnames, Py_BuildValue("(s)", "dtype")) &&
         s.init_signature.parse("self, obj") && s.cmp_signature.parse("self, val1, val2");
}

constexpr FunctionDef kRows[] = {
    {.name = "np_unique",
     .params = "array, return_index=False",
     .kernel = np_unique,
     .doc = R"(unique using python 2 sort style comparing None
    out = np.unique(array, return_index=return_index)
    return out
    )"},
};

// Binds SortablePY2Object after `np`, before np_unique.
int setup(PyObject* module) {
  State* s = state_of<State>(module);
  if (s == nullptr) return -1;
  Ref numpy = lookup<"np">(module);
  if (!numpy || !fill_state(*s, numpy.get())) return -1;
  s->type = make_wrapper_type(module);
  return add_object(module, "SortablePY2Object", s->type.get()) ? 0 : -1;
}

constexpr ModuleSpec kSpec = {
    .name = "quorvex.sdk.engines.helpers.python2",
    .header = "import numpy as np",
    .setup = setup,
    .functions = kRows,
};

PyModuleDef* this_def() { return module_def<kSpec, State>(); }

}  // namespace

PyModuleDef* python2_def() { return this_def(); }

}  // namespace qx::helpers
