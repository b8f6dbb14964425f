#include "common/errors.h"

#include <cstdarg>

namespace qx {

Ref fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return Ref();
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
#endif
}

void restore_exception(Ref exc) noexcept {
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

void chain_to(Ref cause) noexcept {
  Ref fresh = fetch_exception();
  if (fresh && cause) {
    // SetContext and SetCause steal; the cause is shared by both.
    PyException_SetContext(fresh.get(), cause.new_ref());
    PyException_SetCause(fresh.get(), cause.release());
  }
  restore_exception(std::move(fresh));
}

}  // namespace

void raise_from(PyObject* type, const char* format, ...) noexcept {
  Ref cause = fetch_exception();
  va_list vargs;
  va_start(vargs, format);
  PyErr_FormatV(type, format, vargs);
  va_end(vargs);
  chain_to(std::move(cause));
}

bool exception_is_ordinary() noexcept { return PyErr_ExceptionMatches(PyExc_Exception) != 0; }

}  // namespace qx
