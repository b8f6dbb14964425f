// Error plumbing between C++ and CPython.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "common/messages.h"
#include "common/ref.h"

namespace qx {

// Runs `body` so that no C++ exception crosses into CPython: std::bad_alloc and
// std::length_error (a size beyond what a container holds) become MemoryError, any other
// std::exception SystemError. The body follows CPython's contract
// (nullptr or -1 with an exception set); so does the failure path here.
// The unwinding that ends a thread (pthread_exit, which CPython calls on a thread that would
// take the GIL back while the interpreter exits) is not an exception to handle: it passes on,
// as it must through every frame between here and the interpreter (hence no `noexcept` on a
// function that can run Python code). The runtime hands it to this handler as a null object,
// which the undefined-behaviour sanitizer would report as a null reference, so this frame is
// exempted from that check; the body is a function of its own and keeps its checks.
template <class F>
__attribute__((no_sanitize_undefined)) auto guarded(F&& body) -> decltype(body()) {
  using R = decltype(body());
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, messages::kUnexpectedCppException);
  }
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

// The exception being handled, taken out of the thread state (normalised), or null.
Ref fetch_exception();
// Makes `exc` (an exception instance) the current exception. Steals it.
void restore_exception(Ref exc);

// `raise type(message) from <current exception>`: the current exception becomes the new
// one's __cause__ and __context__. The message is formatted as by PyErr_Format.
void raise_from(PyObject* type, const char* format, ...);

// Marks the interpreter as exiting once its exit callbacks run (see may_touch_interpreter);
// false with an exception set.
bool watch_interpreter_exit();

// True when the current exception is an instance of Exception (so a caller that catches
// `except Exception` would catch it); BaseException-only exceptions answer false.
bool exception_is_ordinary();

}  // namespace qx
