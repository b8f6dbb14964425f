// Fixed attribute and key names as interned str objects, made once per process.
#pragma once

#include <algorithm>
#include <cstddef>

#include "common/ref.h"

namespace qx {

// A string literal usable as a template argument: interned<"astype">().
template <std::size_t N>
struct FixedText {
  char text[N]{};
  constexpr FixedText() = default;
  constexpr FixedText(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit
};

// Joins two fixed texts at compile time: FixedText("np.") + Routine.
template <std::size_t N, std::size_t M>
constexpr FixedText<N + M - 1> operator+(const FixedText<N>& a, const FixedText<M>& b) {
  FixedText<N + M - 1> out;
  std::copy_n(a.text, N - 1, out.text);
  std::copy_n(b.text, M, out.text + N - 1);
  return out;
}

// The interned str for `T`, borrowed; null with an exception set when it cannot be made. The
// object is created on first use and kept for the life of the process, like every interned
// name of the host; it is never changed, so it is shared by all modules of the extension.
template <FixedText T>
PyObject* interned() {
  static PyObject* name = nullptr;
  if (name == nullptr) name = PyUnicode_InternFromString(T.text);
  return name;
}

// `o.<T>`: attr<"size">(array).
template <FixedText T>
Ref attr(PyObject* o) {
  PyObject* name = interned<T>();
  return name ? Ref::steal(PyObject_GetAttr(o, name)) : Ref();
}

// `o.<name>` for a name that is data (a row of a table of names, a parsed path): the one place
// that reads an attribute by a C string. Fixed names take attr<"name">.
inline Ref attr_text(PyObject* o, const char* name) {
  return Ref::steal(PyObject_GetAttrString(o, name));
}

// The keyword names of a vectorcall as one tuple of interned names, made once per process like
// the names themselves: PyObject_Vectorcall(f, argv, 1, kwnames<"calendar">()). Borrowed; null
// with an exception set when it cannot be made.
template <FixedText... Names>
PyObject* kwnames() {
  static PyObject* tuple = nullptr;
  if (tuple == nullptr) {
    PyObject* names[] = {interned<Names>()...};
    for (PyObject* name : names) {
      if (name == nullptr) return nullptr;
    }
    tuple = PyTuple_New(sizeof...(Names));
    if (tuple == nullptr) return nullptr;
    for (std::size_t i = 0; i < sizeof...(Names); ++i) {
      PyTuple_SET_ITEM(tuple, i, Py_NewRef(names[i]));
    }
  }
  return tuple;
}

// `o.<T>(args...)` with positional arguments (borrowed): call_method<"upper">(text),
// call_method<"astype">(array, dtype).
template <FixedText T, class... Args>
Ref call_method(PyObject* o, Args... args) {
  PyObject* name = interned<T>();
  if (name == nullptr) return Ref();
  PyObject* argv[] = {o, args...};
  return Ref::steal(PyObject_VectorcallMethod(name, argv, 1 + sizeof...(Args), nullptr));
}

// `o.<T>(positional..., name=value, ...)`: the last len(kwnames) of `args` (borrowed) go by the
// names in `kwnames`, a tuple from kwnames:
// call_method_kw<"delta">(day, kwnames<"period">(), n).
template <FixedText T, class... Args>
Ref call_method_kw(PyObject* o, PyObject* kwnames, Args... args) {
  PyObject* name = interned<T>();
  if (name == nullptr || kwnames == nullptr) return Ref();
  PyObject* argv[] = {o, args...};
  const size_t positional = 1 + sizeof...(Args) - static_cast<size_t>(PyTuple_GET_SIZE(kwnames));
  return Ref::steal(PyObject_VectorcallMethod(name, argv, positional, kwnames));
}

}  // namespace qx
