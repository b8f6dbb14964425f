// Guarding native recursion that a caller's objects drive: code of ours that calls back into
// objects it was given (methods of a subclass, hand-made trees), which call back into it.
#pragma once

#include <cstddef>

#include "common/ref.h"

namespace qx {

// One level of such a recursion. Entering it checks the room left on this thread's stack (a
// margin kept free for the calls a level makes) and, for a level inside another, the host's
// recursion limit (Py_EnterRecursiveCall, and the levels open on this thread against that
// limit, which the host no longer does for C levels from 3.12) and a bound of our own on those
// levels (kMaxNestedLevels, which holds whatever the recursion limit is set to). Past any of
// them the guard is false, with RecursionError set ("maximum recursion depth exceeded" +
// `where`). The first level open on a thread is entered from the host's own code, which counted
// its own frames: it checks the stack alone, so that a call of one function of ours from Python
// makes no call into the host for the guard.
class DepthGuard {
 public:
  static constexpr int kMaxNestedLevels = 20000;

  explicit DepthGuard(const char* where);
  ~DepthGuard();
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  explicit operator bool() const noexcept { return levels_ != nullptr; }

 private:
  int* levels_ = nullptr;  // this thread's count of open levels, once entered
  bool counted_ = false;   // entered the host's count (Py_EnterRecursiveCall)
};

// Bytes of this thread's stack left below the caller's frame, less the margin that the guard
// keeps free; SIZE_MAX when the stack's extent is unknown.
std::size_t stack_room() noexcept;

}  // namespace qx
