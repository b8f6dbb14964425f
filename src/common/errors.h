// Error plumbing between C++ and CPython.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "common/ref.h"

namespace qx {

// Runs `body` so that no C++ exception crosses into CPython: std::bad_alloc and
// std::length_error (a size beyond what a container holds) become MemoryError, any other
// std::exception SystemError. The body follows CPython's contract
// (nullptr or -1 with an exception set); so does the failure path here.
template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
  using R = decltype(body());
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
  }
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

// The exception being handled, taken out of the thread state (normalised), or null.
Ref fetch_exception() noexcept;
// Makes `exc` (an exception instance) the current exception. Steals it.
void restore_exception(Ref exc) noexcept;

// `raise type(message) from <current exception>`: the current exception becomes the new
// one's __cause__ and __context__. The message is formatted as by PyErr_Format.
void raise_from(PyObject* type, const char* format, ...) noexcept;
// As raise_from, with a ready exception instance instead of a class and message.
void raise_instance_from(PyObject* exc) noexcept;

// True when the current exception is an instance of Exception (so a caller that catches
// `except Exception` would catch it); BaseException-only exceptions answer false.
bool exception_is_ordinary() noexcept;

}  // namespace qx
