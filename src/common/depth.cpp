#include "common/depth.h"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/messages.h"

namespace qx {

namespace {

// Stack kept free below the deepest guarded level: room for what a level calls without
// entering another (numpy, the host's own calls, a method's Python code).
constexpr std::size_t kStackMargin = std::size_t{64} << 10;

// What the guard keeps per thread: the levels open, and where the stack ends (it grows down),
// read on the thread's first guarded level. One thread-local object, so a level looks it up once.
struct ThreadDepth {
  int levels = 0;
  bool known = false;
  std::uintptr_t limit = 0;  // the lowest address a guarded level may start at; 0 if unknown
};

thread_local ThreadDepth t_depth;

// This thread's ThreadDepth, looked up once: the compiler would otherwise look the
// thread-local up again at each use (a call, in a shared library).
ThreadDepth& thread_depth() noexcept {
  ThreadDepth* t = &t_depth;
  asm("" : "+r"(t));
  return *t;
}

// Out of line: it runs once per thread, and its frame would weigh on every level's entry.
__attribute__((noinline, cold)) void find_stack(ThreadDepth& t) noexcept {
  t.known = true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr && size > 0) {
    const std::size_t margin = std::min(kStackMargin, size / 4);
    t.limit = reinterpret_cast<std::uintptr_t>(low) + margin;
  }
  pthread_attr_destroy(&attr);
}

}  // namespace

std::size_t stack_room() noexcept {
  ThreadDepth& t = thread_depth();
  if (!t.known) find_stack(t);
  if (t.limit == 0) return SIZE_MAX;  // unknown: the guard's two counts stand alone
  // The frame's own address: a sanitizer's substitute stack for locals would mislead.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here > t.limit ? here - t.limit : 0;
}

DepthGuard::DepthGuard(const char* where) {
  ThreadDepth& t = thread_depth();
  if (!t.known) find_stack(t);
  // The frame's own address: a sanitizer's substitute stack for locals would mislead. With the
  // stack's end unknown, the two counts are the guard.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (here <= t.limit) {
    PyErr_Format(PyExc_RecursionError, messages::kRecursionDepth, where);
    return;
  }
  if (t.levels > 0) {
    if (Py_EnterRecursiveCall(where) != 0) return;
    counted_ = true;
    int bound = kMaxNestedLevels;
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 the host counts C levels against a fixed bound of its own, not the recursion
    // limit: the levels open here are held to the limit too, as Python frames are.
    bound = std::min(bound, Py_GetRecursionLimit());
#endif
    if (t.levels >= bound) {
      Py_LeaveRecursiveCall();
      counted_ = false;
      PyErr_Format(PyExc_RecursionError, messages::kRecursionDepth, where);
      return;
    }
  }
  ++t.levels;
  levels_ = &t.levels;
}

DepthGuard::~DepthGuard() {
  if (levels_ == nullptr) return;
  --*levels_;
  if (counted_ && may_touch_interpreter()) Py_LeaveRecursiveCall();
}

}  // namespace qx
