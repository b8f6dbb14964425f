/*
 * Tallies native steps in one process-wide array indexed by the step's enum value, and copies the
 * tallies into a new dict on request.
 */
#include "expression/evaluate/native_steps.h"

#include <array>
#include <cstdint>

namespace qx::expression {

namespace {

constexpr auto kStepCount = static_cast<std::size_t>(NativeStep::count);
// In the order of NativeStep's enumerators; a step added there without a name here leaves a null
// key for native_steps().
constexpr const char* kStepNames[kStepCount] = {"solve", "tokenize", "evaluate", "program"};

std::array<std::uint64_t, kStepCount> g_counts{};  // changed under the GIL only

}  // namespace

void count_native(NativeStep step) noexcept { ++g_counts[static_cast<std::size_t>(step)]; }

Ref native_steps() {
  Ref counts = Ref::steal(PyDict_New());
  if (!counts) return Ref();
  for (std::size_t i = 0; i < kStepCount; ++i) {
    Ref value = Ref::steal(PyLong_FromUnsignedLongLong(g_counts[i]));
    // On failure the partly filled dict is released and the exception stays set.
    if (!value || PyDict_SetItemString(counts.get(), kStepNames[i], value.get()) < 0) {
      return Ref();
    }
  }
  return counts;
}

}  // namespace qx::expression
