// The C++ side of the function library: how a function module declares its expression
// functions, and the registry's helpers (vectorize, float_vectorize, string_vectorize, the
// casts, the function table) as C++ calls.
//
// A function module's code fetches the helpers it imported from its own namespace at each call,
// so rebinding a module attribute takes effect at the next call. The calls below do the same:
// they look the helper up in the calling module (`module`, the `self` a kernel receives) and,
// while it is still the registry's own helper, run its C++ routine directly; anything else bound
// there is called like any Python callable.
//
// Declaring functions (one table per module, rows in the order the module defines them):
//
//   PyObject* round(PyObject* module, PyObject* const* args, Py_ssize_t) {
//     return guarded([&]() -> PyObject* {
//       Ref precision = cast_int(module, args[1]);
//       ...
//       return float_vectorize(module, numpy_round.get(), false, Py_None,
//                              {args[0], precision.get()}).release();
//     });
//   }
//   constexpr LibraryFunction kMathFunctions[] = {
//       {.def = {.name = "func_round", .params = "value, precision=0", .doc = "...",
//                .kernel = round},
//        .annotations = "value: Any, precision: int, return: float | np.ndarray | None"},
//   };
//   ... in the module's exec slot, after its imports:
//   if (!add_functions(module, kMathFunctions)) return -1;
//
// A row with `.elementwise = true` binds the module's `vectorize` applied to the function: the
// attribute is the wrapper, the function itself keeps the row's name for the messages of the
// argument check. Its kernel then handles one element (or one non-array value) per call.
//
// The evaluator: `get_functions(registry)` gives the function table (a dict, built on first use,
// the same object afterwards); an entry is called with `call_positional` (common/function.h),
// which runs the kernel of a plain C++ function directly and any other entry (a wrapper, a
// Python function) through vectorcall, in both cases without a Python frame of ours.
#pragma once

#include <initializer_list>
#include <span>

#include "common/function.h"
#include "common/names.h"
#include "common/ref.h"

namespace qx::expression::functions {

// The registry module's full name: function modules import its helpers from it.
inline constexpr char kRegistry[] = "quorvex.sdk.engines.expression.functions.base";

// ---------------------------------------------------------------------------------------------
// Declaring expression functions

struct LibraryFunction {
  FunctionDef def;                    // def.name is the attribute name: "func_round"
  const char* annotations = nullptr;  // "value: Any, return: float | np.ndarray | None"
  bool elementwise = false;           // bind the module's `vectorize` applied to it
};

// Creates the rows' functions in order, with `module` as their self and __module__, sets their
// annotations (resolved against the module's names, see common/annotations.h) and binds each
// under def.name (the wrapper for an element-wise row).
bool add_functions(PyObject* module, std::span<const LibraryFunction> rows) noexcept;

// The module logger: the module's own `Logger` called with name=<the module's full name>.
Ref new_logger(PyObject* module) noexcept;
// `log.deprecated(notice)` with the module's `log` and its method read now, as deprecated
// functions do first on every call; false with the logger's exception set.
bool log_deprecated(PyObject* module, const char* notice) noexcept;

// `o.<name>()` and `o.<name>(arg)` with a fixed method name.
template <FixedText T>
Ref call_method(PyObject* o) noexcept {
  PyObject* name = interned<T>();
  return name ? Ref::steal(PyObject_CallMethodNoArgs(o, name)) : Ref();
}
template <FixedText T>
Ref call_method(PyObject* o, PyObject* arg) noexcept {
  PyObject* name = interned<T>();
  return name ? Ref::steal(PyObject_CallMethodOneArg(o, name, arg)) : Ref();
}

// ---------------------------------------------------------------------------------------------
// Module names fetched at call time

// `name` as the module's code would read a global now: its dict, then builtins; NameError
// ("name 'x' is not defined") when neither has it.
Ref global(PyObject* module, PyObject* name) noexcept;
template <FixedText T>
Ref global(PyObject* module) noexcept {
  PyObject* name = interned<T>();
  return name ? global(module, name) : Ref();
}
// `np.<attr>` with `np` read from the module at call time: numpy_attr<"round">(module).
template <FixedText T>
Ref numpy_attr(PyObject* module) noexcept {
  Ref np = global<"np">(module);
  PyObject* attr = interned<T>();
  if (!np || attr == nullptr) return Ref();
  return Ref::steal(PyObject_GetAttr(np.get(), attr));
}

// ---------------------------------------------------------------------------------------------
// The registry's helpers, called from a function module (see the top of this file)

// float_vectorize(func, coerce_inf, default, *args): `args` are the data argument and the
// further positional arguments; with `kwnames`, its last len(kwnames) entries are keyword values.
Ref float_vectorize(PyObject* module, PyObject* func, bool coerce_inf, PyObject* default_value,
                    std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr) noexcept;
// string_vectorize(func, default, *args), with `args` as above.
Ref string_vectorize(PyObject* module, PyObject* func, PyObject* default_value,
                     std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr) noexcept;
Ref cast_np_array(PyObject* module, PyObject* value) noexcept;
// A null default stands for None; so does a null only_date for False.
Ref cast_int(PyObject* module, PyObject* value, PyObject* default_value = nullptr) noexcept;
Ref cast_string(PyObject* module, PyObject* value, PyObject* default_value = nullptr) noexcept;
Ref cast_date(PyObject* module, PyObject* value, PyObject* default_value = nullptr,
              PyObject* only_date = nullptr) noexcept;
// vectorize(func): a new element-wise wrapper around `func`.
Ref vectorize(PyObject* module, PyObject* func) noexcept;

// ---------------------------------------------------------------------------------------------
// For the evaluator

// The registry module, imported by its full name.
Ref registry_module() noexcept;
// get_functions() of `registry`: the function table, built by the first successful call and the
// same dict for the life of the process; a failed build stores nothing.
Ref get_functions(PyObject* registry) noexcept;

}  // namespace qx::expression::functions
