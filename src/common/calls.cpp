/*
 * Unpacks a Python iterable into a fixed number of owned references, with a direct path for exact
 * lists and tuples of the right size.
 */
#include "common/calls.h"

#include "common/messages.h"

namespace qx {

bool unpack(PyObject* seq, std::span<Ref> out) {
  const auto count = static_cast<Py_ssize_t>(out.size());
  if ((PyList_CheckExact(seq) && PyList_GET_SIZE(seq) == count) ||
      (PyTuple_CheckExact(seq) && PyTuple_GET_SIZE(seq) == count)) {
    // No code runs between the reads, so the list cannot change under them.
    for (Py_ssize_t i = 0; i < count; ++i) {
      out[i] = Ref::borrow(PyList_Check(seq) ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
    }
    return true;
  }
  Ref it = Ref::steal(PyObject_GetIter(seq));
  if (!it) {
    // Only an object with no way to iterate gets the reworded message; a TypeError raised inside
    // its own __iter__ passes unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(seq)->tp_iter == nullptr &&
        !PySequence_Check(seq)) {
      PyErr_Format(PyExc_TypeError, messages::kCannotUnpack, Py_TYPE(seq)->tp_name);
    }
    return false;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    out[i] = Ref::steal(PyIter_Next(it.get()));
    if (!out[i]) {
      if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, messages::kNotEnoughToUnpack, count, i);
      return false;
    }
  }
  // One item more is requested to detect a surplus. Null means either exhaustion or an exception,
  // which the final return tells apart.
  Ref extra = Ref::steal(PyIter_Next(it.get()));
  if (extra) {
    PyErr_Format(PyExc_ValueError, messages::kTooManyToUnpack, count);
    return false;
  }
  return !PyErr_Occurred();
}

}  // namespace qx
