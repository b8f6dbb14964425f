#include "common/depth.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/messages.h"

namespace qx {

namespace detail {
constinit thread_local ThreadDepth t_depth;
}  // namespace detail

namespace {

using detail::ThreadDepth;

// Stack kept free below the deepest guarded level: room for what a level calls without
// entering another, and for raising the RecursionError itself. One level's work takes up to
// about 14 KiB in an optimised build with numpy 2.3 or later (numpy's walk of a list nested 64
// deep whose innermost cell's __array__ calls back into the engine, or a reduction's iterator),
// up to about 28 KiB with an earlier numpy, more with AddressSanitizer's larger frames.
// kLevelRoom, with room to spare, is kept on every stack, the smallest that threads take
// (32 KiB) included, twice that after keep_double_room(); a larger stack keeps a quarter of
// itself, up to kStackMargin.
#if defined(__SANITIZE_ADDRESS__)
#define QX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef QX_ADDRESS_SANITIZER
constexpr std::size_t kLevelRoom = std::size_t{48} << 10;
#else
constexpr std::size_t kLevelRoom = std::size_t{24} << 10;
#endif
constexpr std::size_t kStackMargin = std::size_t{64} << 10;
static_assert(kLevelRoom <= kStackMargin);
std::atomic<std::size_t> g_level_room{kLevelRoom};  // kLevelRoom, or twice that

// Reads where this thread's stack ends, once per thread: out of line, as its frame would weigh
// on every level's entry.
__attribute__((noinline, cold)) void find_stack(ThreadDepth& t) noexcept {
  t.limit = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr && size > 0) {
    const std::size_t room = g_level_room.load(std::memory_order_relaxed);
    const std::size_t margin = std::clamp(size / 4, room, std::max(room, kStackMargin));
    t.limit = reinterpret_cast<std::uintptr_t>(low) + margin;
  }
  pthread_attr_destroy(&attr);
}

}  // namespace

std::size_t stack_room() noexcept {
  ThreadDepth& t = detail::thread_depth();
  if (t.limit == ThreadDepth::kUnread) find_stack(t);
  if (t.limit == 0) return SIZE_MAX;  // unknown: the guard's two counts stand alone
  // The frame's own address: a sanitizer's substitute stack for locals would mislead.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here > t.limit ? here - t.limit : 0;
}

void DepthGuard::enter(ThreadDepth& t, std::uintptr_t here, const char* where) {
  if (t.limit == ThreadDepth::kUnread) find_stack(t);
  if (here <= t.limit) {
    PyErr_Format(PyExc_RecursionError, messages::kRecursionDepth, where);
    return;
  }
  if (t.levels >= kFreeLevels) {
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

void keep_double_room() noexcept {
  g_level_room.store(2 * kLevelRoom, std::memory_order_relaxed);
  detail::thread_depth().limit = ThreadDepth::kUnread;  // read again, with the new room
}

void DepthGuard::leave() {
  if (may_touch_interpreter()) Py_LeaveRecursiveCall();
}

}  // namespace qx
