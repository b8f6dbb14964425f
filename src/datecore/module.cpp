// _quorvex_datetime: the native core of the kit's date package (quorvex.core.datetime).
//
// The package registers itself here when it loads: its classes `Date` and `DateTime`, its table
// of holiday calendars by code, and the objects (modules, classes, calendar objects) whose
// namespaces its steps read, each namespace copied and each object's class (and a class's
// method resolution order) noted as they are then. Native code that stands in for the package's
// steps (the engine's whole-array date paths, over the day numbers and holiday tables of
// datecore/days.h) does so only while each of those namespaces still holds exactly what it held
// at registration and each object still has its class and order then (a module or calendar
// object given another class, or a class given other bases, may answer its attributes
// otherwise); a kit without this module, or a package that did not register, is only ever
// called.
#include <Python.h>

#include "common/messages.h"
#include "common/names.h"
#include "common/ref.h"

namespace qx::datecore {
namespace {

// The module's state: the registration, or null.
struct State {
  // (Date, DateTime, calendars, namespaces, copies, owners, classes, orders)
  PyObject* registration;
};

State* state(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

// The namespace dict of a module, a class or an object with a __dict__; a dict is its own.
Ref namespace_of(PyObject* o) {
  if (PyDict_Check(o)) return Ref::borrow(o);
  if (PyModule_Check(o)) return Ref::borrow(PyModule_GetDict(o));
  if (PyType_Check(o)) return Ref::borrow(reinterpret_cast<PyTypeObject*>(o)->tp_dict);
  Ref d = attr<"__dict__">(o);
  if (d && !PyDict_CheckExact(d.get())) {
    PyErr_Format(PyExc_TypeError, messages::kNoNamespaceDict, o);
    return Ref();
  }
  return d;
}

// register(date, date_time, calendars, namespaces)
PyObject* register_package(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 4) {
    PyErr_Format(PyExc_TypeError, messages::kRegisterArgs, nargs);
    return nullptr;
  }
  Ref items = Ref::steal(PySequence_Tuple(args[3]));
  if (!items) return nullptr;
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  Ref dicts = Ref::steal(PyTuple_New(n));
  Ref copies = dicts ? Ref::steal(PyTuple_New(n)) : Ref();
  Ref classes = copies ? Ref::steal(PyTuple_New(n)) : Ref();
  Ref orders = classes ? Ref::steal(PyTuple_New(n)) : Ref();
  if (!orders) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* owner = PyTuple_GET_ITEM(items.get(), i);
    Ref dict = namespace_of(owner);
    if (!dict) return nullptr;
    Ref copy = Ref::steal(PyDict_Copy(dict.get()));
    if (!copy) return nullptr;
    PyTuple_SET_ITEM(dicts.get(), i, dict.release());
    PyTuple_SET_ITEM(copies.get(), i, copy.release());
    PyTuple_SET_ITEM(classes.get(), i, Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(owner))));
    PyObject* order =
        PyType_Check(owner) ? reinterpret_cast<PyTypeObject*>(owner)->tp_mro : Py_None;
    PyTuple_SET_ITEM(orders.get(), i, Py_NewRef(order));
  }
  PyObject* registration = PyTuple_Pack(8, args[0], args[1], args[2], dicts.get(), copies.get(),
                                        items.get(), classes.get(), orders.get());
  if (registration == nullptr) return nullptr;
  Py_XSETREF(state(module)->registration, registration);
  Py_RETURN_NONE;
}

PyObject* registration(PyObject* module, PyObject*) {
  PyObject* r = state(module)->registration;
  return Py_NewRef(r != nullptr ? r : Py_None);
}

PyMethodDef kMethods[] = {
    {"register", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(register_package)),
     METH_FASTCALL,
     "register($module, date, date_time, calendars, namespaces, /)\n--\n\n"
     "Registers the date package: its classes Date and DateTime, its calendars by code and\n"
     "the objects whose namespaces its steps read, each namespace copied and each object's\n"
     "class (and a class's method resolution order) noted as they are now."},
    {"registration", registration, METH_NOARGS,
     "registration($module, /)\n--\n\n"
     "(Date, DateTime, calendars, namespaces, copies, owners, classes, orders) as registered,\n"
     "or None."},
    {nullptr, nullptr, 0, nullptr},
};

int traverse(PyObject* module, visitproc visit, void* arg) {
  Py_VISIT(state(module)->registration);
  return 0;
}

int clear(PyObject* module) {
  Py_CLEAR(state(module)->registration);
  return 0;
}

void free_module(void* module) { clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot kSlots[] = {{0, nullptr}};

PyModuleDef kDef = {
    PyModuleDef_HEAD_INIT,
    "_quorvex_datetime",
    "The native core of the kit's date package.",
    sizeof(State),
    kMethods,
    kSlots,
    traverse,
    clear,
    free_module,
};

}  // namespace
}  // namespace qx::datecore

PyMODINIT_FUNC PyInit__quorvex_datetime() { return PyModuleDef_Init(&qx::datecore::kDef); }
