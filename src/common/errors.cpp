/*
 * Moves the current Python exception in and out of the thread state as one owned object, whatever
 * the host's version, and builds chained raising on top of that. It also registers the atexit
 * callback that flags the interpreter as exiting.
 */
#include "common/errors.h"

#include <cstdarg>

#include "common/module.h"

namespace qx {

Ref fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // With no type set there is no exception, and the other two are null as well.
  if (type == nullptr) return Ref();
  PyErr_NormalizeException(&type, &value, &tb);
  // Before 3.12 the traceback travels apart from the value, so it is attached here for
  // restore_exception to read back.
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
#endif
}

void restore_exception(Ref exc) {
  if (!exc) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc.release());
#else
  PyObject* value = exc.release();
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  PyObject* tb = PyException_GetTraceback(value);
  PyErr_Restore(type, value, tb);
#endif
}

namespace {

void chain_to(Ref cause) {
  Ref fresh = fetch_exception();
  if (fresh && cause) {
    // SetContext and SetCause steal; the cause is shared by both.
    PyException_SetContext(fresh.get(), cause.new_ref());
    PyException_SetCause(fresh.get(), cause.release());
  }
  restore_exception(std::move(fresh));
}

}  // namespace

void raise_from(PyObject* type, const char* format, ...) {
  // Taken out first, since setting the new exception would replace it. With none current, the new
  // one is raised unchained.
  Ref cause = fetch_exception();
  va_list vargs;
  va_start(vargs, format);
  PyErr_FormatV(type, format, vargs);
  va_end(vargs);
  chain_to(std::move(cause));
}

namespace {

PyObject* mark_exiting(PyObject*, PyObject*) {
  detail::interpreter_exiting.store(true, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

// Static because the function object made from it keeps a pointer to this row.
PyMethodDef mark_exiting_def = {"_mark_exiting", mark_exiting, METH_NOARGS, nullptr};

}  // namespace

// The exit callbacks run before the interpreter starts ending other threads.
bool watch_interpreter_exit() {
  Ref mark = Ref::steal(PyCFunction_New(&mark_exiting_def, nullptr));
  if (!mark) return false;
  Ref reg = import_attr("atexit", "register");
  return reg && static_cast<bool>(Ref::steal(PyObject_CallOneArg(reg.get(), mark.get())));
}

bool exception_is_ordinary() { return PyErr_ExceptionMatches(PyExc_Exception) != 0; }

}  // namespace qx
