// How often the engine took its native paths: a count per kind of step, kept for the tests,
// which check through `expression._native_steps()` that plain calls stay native (a lost fast
// path changes no result, only the time).
#pragma once

#include "common/ref.h"

namespace qx::expression {

enum class NativeStep : int {
  solve,     // a solve whose every step ran natively
  tokenize,  // tokenize_expression listing a cached entry directly
  evaluate,  // a tree evaluated natively from evaluate_expression or solve
  program,   // of those, a parsed tree evaluated by its compiled program
  count
};

void count_native(NativeStep step) noexcept;

// {"solve": n, "tokenize": n, "evaluate": n, "program": n}: the counts since the process
// started.
Ref native_steps();

}  // namespace qx::expression
