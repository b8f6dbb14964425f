// Functions exposed to Python: a callable type of our own that carries a name, qualname,
// module, docstring, parameter list, defaults and annotations like a Python function, so
// `inspect.signature` works and keyword binding gives the host's own TypeError texts, while
// C++ callers reach the kernel with no Python frame in between.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "common/ref.h"

namespace qx {

enum class ParamKind : std::uint8_t {
  PositionalOnly,
  PositionalOrKeyword,
  VarPositional,
  KeywordOnly,
  VarKeyword,
};

// A kernel gets its function's `self` (the module, or what a closure captured) and the bound
// arguments: every named parameter in declaration order with defaults filled in, then the
// extra positional arguments when the function takes `*args`.
using Kernel = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
// A raw kernel gets the call as it came (vectorcall convention) and binds it itself; for
// functions with `**kwargs`.
using RawKernel = PyObject* (*)(PyObject* self, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames);

// One row of a function table: everything a module needs to bind one function. Rows read
//   {.name = "func_exp", .params = "value", .annotations = "value: Any, return: float",
//    .kernel = exp, .doc = R"(Calculates ...)"}
struct FunctionDef {
  const char* name;                  // __name__, and the attribute name
  const char* params;                // Python parameter list: "value, default=None", "*args", "a, /, b=1"
  const char* annotations = nullptr;  // "value: Any, return: float | np.ndarray | None", resolved
                                      // against the module's names (common/annotations.h)
  Kernel kernel = nullptr;           // exactly one of kernel and raw
  RawKernel raw = nullptr;
  const char* qualname = nullptr;  // defaults to name
  // Bound as the module's `vectorize` applied to the function, as a decorator would bind it: the
  // attribute is the wrapper, and the kernel handles one element (or one non-array value).
  bool elementwise = false;
  const char* doc = nullptr;
};

// The rows of two tables as one, in order, for a module whose families of functions keep their
// rows in files of their own: constexpr auto kRows = concat_rows(kClockRows, kBusinessRows);
template <std::size_t N, std::size_t M>
constexpr std::array<FunctionDef, N + M> concat_rows(const FunctionDef (&first)[N],
                                                     const FunctionDef (&second)[M]) noexcept {
  std::array<FunctionDef, N + M> rows{};
  for (std::size_t i = 0; i < N; ++i) rows[i] = first[i];
  for (std::size_t i = 0; i < M; ++i) rows[N + i] = second[i];
  return rows;
}

// A parsed parameter list. Defaults may be None, True, False, int, float, a quoted text
// without escapes, or ().
class Signature {
 public:
  struct Param {
    Ref name;
    ParamKind kind;
    Ref default_value;  // null: required
  };

  // Parses `text`; false with SystemError set when it is malformed.
  bool parse(const char* text);

  const std::vector<Param>& params() const noexcept { return params_; }
  // Parameters that take a value of their own (all but *args and **kwargs).
  Py_ssize_t named() const noexcept { return named_; }
  Py_ssize_t positional() const noexcept { return positional_; }
  Py_ssize_t required_positional() const noexcept { return required_positional_; }
  bool has_varargs() const noexcept { return varargs_; }
  bool has_varkw() const noexcept { return varkw_; }

  // Binds a vectorcall the way the host binds a Python function's call. On success `out`
  // holds borrowed references: the named parameters in order, then the extra positionals
  // (only with *args); `kwargs` gets a new dict of unmatched keywords when the signature has
  // **kwargs. On failure raises the host's TypeError, naming `qualname`.
  // Replaces the default of the named parameter `name`; false (nothing set) when there is
  // no such parameter with a default.
  bool set_default(PyObject* name, PyObject* value);
  // Replaces every default by None (a function being cleared by the garbage collector lets go
  // of what its defaults held, and stays callable).
  void clear_defaults() noexcept;

  bool bind(PyObject* qualname, PyObject* const* args, size_t nargsf, PyObject* kwnames,
            std::vector<PyObject*>& out, Ref* kwargs) const;

 private:
  std::vector<Param> params_;
  Py_ssize_t named_ = 0;
  Py_ssize_t positional_ = 0;
  Py_ssize_t required_positional_ = 0;
  bool varargs_ = false;
  bool varkw_ = false;
};

// The function type of this extension, created on first use.
PyTypeObject* function_type() noexcept;
inline bool is_function(PyObject* o) noexcept { return Py_IS_TYPE(o, function_type()); }

// A new function object for `def`, whose kernel gets `self`. `module_name` is __module__.
Ref new_function(const FunctionDef& def, PyObject* self, PyObject* module_name) noexcept;
// The function of a row with `module` as its self and __module__ and its annotations set from
// the row, bound nowhere: a method for a class body, say.
Ref function_from_row(PyObject* module, const FunctionDef& def) noexcept;
// Creates the function with `module` as its self, sets its annotations from the row and binds
// it on the module under `attr` (default: def.name). Returns a borrowed pointer to the bound
// object, or null.
PyObject* add_function(PyObject* module, const FunctionDef& def,
                       const char* attr = nullptr) noexcept;
// add_function for each row in order; an element-wise row is bound as `vectorize(function)`
// with `vectorize` read from the module, as a decorator in the module's body reads it.
bool add_functions(PyObject* module, std::span<const FunctionDef> rows) noexcept;
// Sets __annotations__ to a new dict of the given pairs, in order (values borrowed).
bool set_annotations(PyObject* function,
                     std::initializer_list<std::pair<const char*, PyObject*>> items) noexcept;

// Gives the parameter `name` of a function of ours the default `value`, for defaults made at
// run time (a setting read at import) rather than written in the parameter list, which must
// give the parameter a placeholder default. False with SystemError when it has none.
bool set_default(PyObject* function, const char* name, PyObject* value) noexcept;

// What `self` a function of ours hands its kernel.
PyObject* function_self(PyObject* function) noexcept;
// Its __name__ (borrowed).
PyObject* function_name(PyObject* function) noexcept;
// True when `callable` is a function of ours that runs `kernel`: a C++ caller holding it may run
// the routine behind the kernel itself, with no call through Python.
bool runs_kernel(PyObject* callable, Kernel kernel) noexcept;
bool runs_kernel(PyObject* callable, RawKernel kernel) noexcept;
// The signature of a function of ours.
const Signature& function_signature(PyObject* function) noexcept;

// Calls `callable` with positional arguments. A function of ours whose call needs no keyword
// binding runs its kernel directly; anything else goes through vectorcall.
PyObject* call_positional(PyObject* callable, PyObject* const* args, Py_ssize_t nargs) noexcept;

}  // namespace qx
