// Fixed attribute and key names as interned str objects, made once per process.
#pragma once

#include <algorithm>
#include <cstddef>

#include "common/ref.h"

namespace qx {

// A string literal usable as a template argument: interned<"astype">().
template <std::size_t N>
struct FixedText {
  char text[N];
  constexpr FixedText(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit
};

// The interned str for `T`, borrowed; null with an exception set when it cannot be made. The
// object is created on first use and kept for the life of the process, like every interned
// name of the host; it is never changed, so it is shared by all modules of the extension.
template <FixedText T>
PyObject* interned() noexcept {
  static PyObject* name = nullptr;
  if (name == nullptr) name = PyUnicode_InternFromString(T.text);
  return name;
}

}  // namespace qx
