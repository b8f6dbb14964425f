// Guarding native recursion that a caller's objects drive: code of ours that calls back into
// objects it was given (methods of a subclass, hand-made trees), which call back into it.
#pragma once

#include "common/ref.h"

namespace qx {

// One level of such a recursion. Entering it checks, in order: the host's recursion limit
// (Py_EnterRecursiveCall), a bound of our own on the levels open on this thread
// (kMaxNestedLevels, which holds whatever the recursion limit is set to), and the room left
// on this thread's stack (a margin kept free for the calls a level makes). Past any of them
// the guard is false, with RecursionError set ("maximum recursion depth exceeded" + `where`).
class DepthGuard {
 public:
  static constexpr int kMaxNestedLevels = 20000;

  explicit DepthGuard(const char* where);
  ~DepthGuard();
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  explicit operator bool() const noexcept { return entered_; }

 private:
  bool entered_ = false;
};

}  // namespace qx
