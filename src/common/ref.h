// Owned references to Python objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <utility>

namespace qx {

namespace detail {
// Set by an exit callback once the interpreter starts finalising (see watch_interpreter_exit).
inline std::atomic<bool> interpreter_exiting{false};
}  // namespace detail

// Whether this thread may touch the interpreter (reference counts, its thread state). False
// only on a thread that the finalising interpreter is ending: CPython ends such a thread with
// pthread_exit where it would take the GIL back, and the unwinding that follows runs the
// destructors of the C++ frames it crosses without the GIL. Those destructors leave objects
// and the thread state alone (the references leak, as they do in the C frames around them).
// Until the interpreter exits this is one relaxed load.
inline bool may_touch_interpreter() {
  return !detail::interpreter_exiting.load(std::memory_order_relaxed) || PyGILState_Check();
}

// Owns one strong reference. Ref::steal adopts a new reference from the C API;
// Ref::borrow takes a new reference to a borrowed one.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept { return Ref(Py_XNewRef(p)); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) {
    Py_XSETREF(p_, std::exchange(o.p_, nullptr));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // Not noexcept: dropping a last reference can run a caller's __del__, which can release the
  // GIL, and a thread the exiting interpreter ends there unwinds out of this destructor.
  ~Ref() noexcept(false) {
    if (p_ != nullptr && may_touch_interpreter()) Py_DECREF(p_);
  }

  PyObject* get() const noexcept { return p_; }
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  // A new strong reference to the same object, for handing out while keeping ours.
  [[nodiscard]] PyObject* new_ref() const noexcept { return Py_XNewRef(p_); }
  void reset() { Py_CLEAR(p_); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace qx
