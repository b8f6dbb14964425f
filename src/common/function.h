// Functions exposed to Python: a callable type of our own that carries a name, qualname,
// module, docstring, parameter list, defaults and annotations like a Python function, so
// `inspect.signature` works and keyword binding gives the host's own TypeError texts, while
// C++ callers reach the kernel with no Python frame in between.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>

#include "common/depth.h"
#include "common/ref.h"
#include "common/signature.h"

namespace qx {

// A kernel gets its function's `self` (the module, or what a closure captured) and the bound
// arguments: every named parameter in declaration order with defaults filled in, then the
// extra positional arguments when the function takes `*args`.
using Kernel = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
// A raw kernel gets the call as it came (vectorcall convention) and binds it itself; for
// functions with `**kwargs`.
using RawKernel = PyObject* (*)(PyObject* self, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames);
// A whole-array kernel of an element-wise function gets the function and the positional
// arguments of a call whose first one is an array, and answers the whole array at once; null
// with no exception set when it does not take the call (the element-wise route then runs).
using ArrayKernel = PyObject* (*)(PyObject* function, PyObject* const* args, Py_ssize_t nargs);
// One row of a function table: everything a module needs to bind one function. Rows read
//   {.name = "func_exp", .params = "value", .annotations = "value: Any, return: float",
//    .kernel = exp, .doc = R"(Calculates ...)"}
struct FunctionDef {
  const char* name;    // __name__, and the attribute name
  const char* params;  // Python parameter list: "value, default=None", "*args", "a, /, b=1"
  const char* annotations = nullptr;  // "value: Any, return: float | np.ndarray | None", resolved
                                      // against the module's names (common/annotations.h)
  Kernel kernel = nullptr;            // exactly one of kernel and raw
  RawKernel raw = nullptr;
  // For a function that only reads its array arguments (writes into none, gives back and keeps
  // none nor a view of one): the part of `kernel` that takes a call over arrays that are a
  // caller's own, where they lie. It reads them in C++ alone, hands no Python-level code any of
  // them nor a view of one (a copy of its own at most), and runs no code of a caller's before it
  // answers. Where the rest of `kernel` would run, it answers null with no exception set, having
  // done nothing a caller could see: the evaluator then calls `kernel` over copies.
  Kernel in_place = nullptr;
  const char* qualname = nullptr;  // defaults to name
  // Bound as the module's `vectorize` applied to the function, as a decorator would bind it: the
  // attribute is the wrapper, and the kernel handles one element (or one non-array value).
  bool elementwise = false;
  const char* doc = nullptr;
  ArrayKernel whole_array = nullptr;  // for an element-wise row: tried first over an array
};

// The rows of two tables as one, in order, for a module whose families of functions keep their
// rows in files of their own: constexpr auto kRows = concat_rows(kClockRows, kBusinessRows);
template <std::size_t... N>
constexpr std::array<FunctionDef, (N + ...)> concat_rows(const FunctionDef (&... parts)[N]) {
  std::array<FunctionDef, (N + ...)> rows{};
  std::size_t at = 0;
  auto append = [&](const auto& part) {
    for (const FunctionDef& row : part) rows[at++] = row;
  };
  (append(parts), ...);
  return rows;
}

// The function type of this extension, created on first use.
PyTypeObject* function_type();
inline bool is_function(PyObject* o) { return Py_IS_TYPE(o, function_type()); }

// A new function object for `def`, whose kernel gets `self`. `module_name` is __module__.
Ref new_function(const FunctionDef& def, PyObject* self, PyObject* module_name);
// The function of a row with `module` as its self and __module__ and its annotations set from
// the row, bound nowhere: a method for a class body, say.
Ref function_from_row(PyObject* module, const FunctionDef& def);
// Creates the function with `module` as its self, sets its annotations from the row and binds
// it on the module under `attr` (default: def.name). Returns a borrowed pointer to the bound
// object, or null. Functions pickle by reference (by __module__ and __qualname__); one bound
// where those do not lead (an element-wise wrapper, or under another name) records its binding
// and pickles as a reference to that.
PyObject* add_function(PyObject* module, const FunctionDef& def, const char* attr = nullptr);
// add_function for each row in order; an element-wise row is bound as `vectorize(function)`
// with `vectorize` read from the module, as a decorator in the module's body reads it.
bool add_functions(PyObject* module, std::span<const FunctionDef> rows);
// The function of a row for a class body: `module` its self and __module__, annotations from
// the row, entered in the namespace `ns` under def.name (wrapped in staticmethod when
// `is_static`). A borrowed pointer to what was entered (the namespace keeps it), or null.
PyObject* add_method(PyObject* ns, PyObject* module, const FunctionDef& def,
                     bool is_static = false);
// Sets __annotations__ to a new dict of the given pairs, in order (values borrowed).
bool set_annotations(PyObject* function,
                     std::initializer_list<std::pair<const char*, PyObject*>> items);

// Gives the parameter `name` of a function of ours the default `value`, for defaults made at
// run time (a setting read at import) rather than written in the parameter list, which must
// give the parameter a placeholder default. False with SystemError when it has none.
bool set_default(PyObject* function, const char* name, PyObject* value);

// Records that `function` is reached as `path` (attributes, dotted) from the module named
// `module_name`, where its own __module__ and __qualname__ do not lead: it pickles as a
// reference to that.
bool set_binding(PyObject* function, PyObject* module_name, PyObject* path);

// What `self` a function of ours hands its kernel (borrowed).
PyObject* function_self(PyObject* function);
// Its __name__ (borrowed; a caller may set __name__, which frees the old one: take a Ref
// before any call that can run Python code).
PyObject* function_name(PyObject* function);
// True when `callable` is a function of ours that runs `kernel`: a C++ caller holding it may run
// the routine behind the kernel itself, with no call through Python.
bool runs_kernel(PyObject* callable, Kernel kernel);
bool runs_kernel(PyObject* callable, RawKernel kernel);
// The whole-array kernel of a function of ours; null for any other callable or when it has none.
ArrayKernel whole_array_kernel(PyObject* callable);
// Whether `callable` is a function of ours with an in-place kernel (FunctionDef::in_place).
bool reads_in_place(PyObject* callable);
// The signature of a function of ours.
const Signature& function_signature(PyObject* function);

// Calls `callable` with positional arguments. A function of ours whose call needs no keyword
// binding runs its kernel directly; anything else goes through vectorcall. A call of a function
// of ours is one DepthGuard level, as a Python function's frame is.
PyObject* call_positional(PyObject* callable, PyObject* const* args, Py_ssize_t nargs);

// The calls of one evaluation, made one after another (none inside another): the calls of
// functions of ours share one DepthGuard level, entered at the first of them, instead of
// entering one each; a path back into the evaluation through a function of ours passes through
// that level, so recursion is bounded all the same. Any other callable is called as
// call_positional calls it, outside the level (left before the call, entered again by the next
// call of ours): it leads back into our code only through a call that holds a level of its own
// (a function of ours called through vectorcall) or through Python frames, which the host
// counts, so a Python function that evaluates a formula again costs its own frame and the level
// of the function of ours it calls, whatever calls came before it.
class CallLevel {
 public:
  // call_positional within the level.
  PyObject* call(PyObject* callable, PyObject* const* args, Py_ssize_t nargs);
  // The same call of a function of ours that reads_in_place, by its in-place kernel: null with
  // no exception set where that kernel does not take it (nor the arguments bind directly).
  PyObject* call_in_place(PyObject* function, PyObject* const* args, Py_ssize_t nargs);

 private:
  std::optional<DepthGuard> depth_;
};

}  // namespace qx
