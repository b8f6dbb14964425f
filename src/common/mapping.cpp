#include "common/mapping.h"

namespace qx {

bool unpack_pair(PyObject* pair, Ref* holder, PyObject** key, PyObject** value) noexcept {
  if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
    *holder = Ref::borrow(pair);
  } else {
    Ref it = Ref::steal(PyObject_GetIter(pair));
    if (!it) {
      if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                     Py_TYPE(pair)->tp_name);
      }
      return false;
    }
    Ref items = Ref::steal(PyList_New(0));
    if (!items) return false;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
      if (PyList_GET_SIZE(items.get()) == 2) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return false;
      }
      if (PyList_Append(items.get(), item.get()) < 0) return false;
    }
    if (PyErr_Occurred()) return false;
    if (PyList_GET_SIZE(items.get()) < 2) {
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)",
                   PyList_GET_SIZE(items.get()));
      return false;
    }
    *holder = Ref::steal(PyList_AsTuple(items.get()));
    if (!*holder) return false;
  }
  *key = PyTuple_GET_ITEM(holder->get(), 0);
  *value = PyTuple_GET_ITEM(holder->get(), 1);
  return true;
}

}  // namespace qx
