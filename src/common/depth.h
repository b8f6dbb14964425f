// Guarding native recursion that a caller's objects drive: code of ours that calls back into
// objects it was given (methods of a subclass, hand-made trees), which call back into it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/ref.h"

namespace qx {

namespace detail {

// What the guard keeps per thread: the levels open, and where the stack ends (it grows down).
struct ThreadDepth {
  int levels = 0;
  // The lowest address a guarded level may start at: 0 when the stack's extent is unknown,
  // kUnread until the thread's first guarded level has read it.
  std::uintptr_t limit = kUnread;
  static constexpr std::uintptr_t kUnread = UINTPTR_MAX;
};

extern constinit thread_local ThreadDepth t_depth;

// This thread's ThreadDepth, looked up once: the compiler would otherwise look the thread-local
// up again at each use (a call, in a shared library).
inline ThreadDepth& thread_depth() noexcept {
  ThreadDepth* t = &t_depth;
  asm("" : "+r"(t));
  return *t;
}

}  // namespace detail

// One level of such a recursion. Entering it checks the room left on this thread's stack (a
// margin kept free for the calls a level makes) and, for a level inside the first two, the
// host's recursion limit (Py_EnterRecursiveCall, and the levels open on this thread against that
// limit, which the host no longer does for C levels from 3.12) and a bound of our own on those
// levels (kMaxNestedLevels, which holds whatever the recursion limit is set to). Past any of
// them the guard is false, with RecursionError set ("maximum recursion depth exceeded" +
// `where`).
//
// The first two levels open on a thread check the stack alone, inline: the first is entered
// from the host's own code, which counted the frames that called it, and the second is most
// often the calls of an evaluation entered so (a solve from Python that calls a function), which
// then makes no call into the host for its guards. Every level deeper counts, so a recursion
// through our levels ends at the host's limit all the same, one level later at most.
class DepthGuard {
 public:
  static constexpr int kMaxNestedLevels = 20000;
  static constexpr int kFreeLevels = 2;  // the levels that check the stack alone

  explicit DepthGuard(const char* where) {
    detail::ThreadDepth& t = detail::thread_depth();
    // The frame's own address: a sanitizer's substitute stack for locals would mislead. With the
    // stack's end unknown (a limit of 0), the two counts are the guard.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (t.levels < kFreeLevels && here > t.limit) [[likely]] {
      ++t.levels;
      levels_ = &t.levels;
      return;
    }
    enter(t, here, where);
  }
  ~DepthGuard() {
    if (levels_ == nullptr) return;
    --*levels_;
    if (counted_) leave();
  }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  explicit operator bool() const noexcept { return levels_ != nullptr; }

 private:
  // A level inside the first two, or one of those before the thread's stack was read.
  void enter(detail::ThreadDepth& t, std::uintptr_t here, const char* where);
  static void leave();  // leaves the host's count

  int* levels_ = nullptr;  // this thread's count of open levels, once entered
  bool counted_ = false;   // entered the host's count (Py_EnterRecursiveCall)
};

// Bytes of this thread's stack left below the caller's frame, less the margin that the guard
// keeps free; SIZE_MAX when the stack's extent is unknown.
std::size_t stack_room() noexcept;

// Keeps twice the usual room free below a guarded level from now on, on this thread and on
// every thread that reads its stack's extent later: for a process in which what a level calls
// takes more C stack (numpy before 2.3). An extension's init calls it before entering a level.
void keep_double_room() noexcept;

}  // namespace qx
