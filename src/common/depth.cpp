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

struct ThreadStack {
  bool known = false;
  bool found = false;
  std::uintptr_t limit = 0;  // the lowest address a guarded level may start at
};

thread_local ThreadStack t_stack;
thread_local int t_levels = 0;

// Where this thread's stack ends (it grows down), read once per thread.
const ThreadStack& thread_stack() {
  if (!t_stack.known) {
    t_stack.known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* low = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr && size > 0) {
        const std::size_t margin = std::min(kStackMargin, size / 4);
        t_stack.limit = reinterpret_cast<std::uintptr_t>(low) + margin;
        t_stack.found = true;
      }
      pthread_attr_destroy(&attr);
    }
  }
  return t_stack;
}

bool stack_has_room() {
  const ThreadStack& stack = thread_stack();
  if (!stack.found) return true;  // unknown: the two counts are the guard
  // The frame's own address: a sanitizer's substitute stack for locals would mislead.
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) > stack.limit;
}

}  // namespace

DepthGuard::DepthGuard(const char* where) {
  if (Py_EnterRecursiveCall(where) != 0) return;
  if (t_levels >= kMaxNestedLevels || !stack_has_room()) {
    Py_LeaveRecursiveCall();
    PyErr_Format(PyExc_RecursionError, messages::kRecursionDepth, where);
    return;
  }
  ++t_levels;
  entered_ = true;
}

DepthGuard::~DepthGuard() {
  if (!entered_) return;
  --t_levels;
  if (may_touch_interpreter()) Py_LeaveRecursiveCall();
}

}  // namespace qx
