// Parameter lists of functions made from C++: parsed from their Python text ("value,
// default=None", "*args", "a, /, b=1") and bound to calls the way the host binds a call of a
// Python function, with the host's own TypeError texts.
#pragma once

#include <cstdint>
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

  const RefVector<Param>& params() const noexcept { return params_; }
  // Parameters that take a value of their own (all but *args and **kwargs).
  Py_ssize_t named() const noexcept { return named_; }
  Py_ssize_t positional() const noexcept { return positional_; }
  Py_ssize_t required_positional() const noexcept { return required_positional_; }
  bool has_varargs() const noexcept { return varargs_; }
  bool has_varkw() const noexcept { return varkw_; }
  // The named parameter at binding position i (positional ones, then keyword-only).
  const Param& named_param(Py_ssize_t i) const;

  // Replaces the default of the named parameter `name`; false (nothing set) when there is
  // no such parameter with a default.
  bool set_default(PyObject* name, PyObject* value);
  // Replaces every default by None (a function being cleared by the garbage collector lets go
  // of what its defaults held, and stays callable).
  void clear_defaults();

  // Binds a vectorcall the way the host binds a Python function's call. On success `out`
  // holds borrowed references: the named parameters in order, then the extra positionals
  // (only with *args); `kwargs` gets a new dict of unmatched keywords when the signature has
  // **kwargs. On failure raises the host's TypeError, naming `qualname`.
  bool bind(PyObject* qualname, PyObject* const* args, size_t nargsf, PyObject* kwnames,
            std::vector<PyObject*>& out, Ref* kwargs) const;

 private:
  RefVector<Param> params_;
  std::vector<std::uint32_t> named_index_;  // binding position -> index into params_
  Py_ssize_t named_ = 0;
  Py_ssize_t positional_ = 0;
  Py_ssize_t required_positional_ = 0;
  bool varargs_ = false;
  bool varkw_ = false;
};

}  // namespace qx
