// A module created from C++, declared as a table: its full name, the header of imports it runs
// first, the set-up that binds its constants and fills its state, its function rows, and a last
// step. One definition serves every module of both extensions:
//
//   constexpr FunctionDef kRows[] = {{.name = "func_exp", ...}, ...};
//   constexpr ModuleSpec kSpec = {
//       .name = "quorvex.sdk.engines.expression.functions.math",
//       .header = "from typing import Any\n"
//                 "import numpy as np\n"
//                 "log = Logger(name=__name__)",
//       .functions = kRows,
//   };
//   PyModuleDef* math_def() { return module_def<kSpec>(); }          // no state
//   PyModuleDef* base_def() { return module_def<kSpec, State>(); }   // with module state
//
// Exec order: the state is constructed (module_state.h), the header runs, `setup`, the rows are
// bound in order, `finish`.
#pragma once

#include <span>

#include "common/errors.h"
#include "common/function.h"
#include "common/module.h"
#include "common/module_state.h"

namespace qx {

struct ModuleSpec {
  const char* name;                          // full module name
  const char* header = nullptr;              // see run_header (common/module.h)
  int (*setup)(PyObject* module) = nullptr;  // after the header: constants, state
  std::span<const FunctionDef> functions = {};
  int (*finish)(PyObject* module) = nullptr;  // after the rows: defaults made at run time
  const char* doc = nullptr;
};

// For modules without state of their own.
struct NoState {
  template <class F>
  void refs(F&&) {}
};

namespace detail {

inline int exec_spec(PyObject* module, const ModuleSpec& spec) {
  return guarded([&]() -> int {
    if (spec.header != nullptr && !run_header(module, spec.header)) return -1;
    if (spec.setup != nullptr && spec.setup(module) < 0) return -1;
    if (!add_functions(module, spec.functions)) return -1;
    if (spec.finish != nullptr && spec.finish(module) < 0) return -1;
    return 0;
  });
}

template <const ModuleSpec& Spec, class State>
int exec_module(PyObject* module) {
  if (init_state<State>(module) == nullptr) return -1;
  return exec_spec(module, Spec);
}

}  // namespace detail

template <const ModuleSpec& Spec, class State = NoState>
PyModuleDef* module_def() {
  static PyModuleDef_Slot slots[] = {
      {Py_mod_exec, reinterpret_cast<void*>(detail::exec_module<Spec, State>)},
      {0, nullptr},
  };
  // Every module has a state, if only for its lookup cache.
  static PyModuleDef def = [] {
    PyModuleDef d = module_def_with<State>(Spec.name, slots);
    d.m_doc = Spec.doc;
    return d;
  }();
  return &def;
}

}  // namespace qx
