// quorvex.sdk.engines.expression.base (module frame; its contents come with the work that fills it).
#include "expression/modules.h"

namespace qx::expression {
namespace {

int exec_module(PyObject*) {
  if (!Ref::steal(PyImport_ImportModule("quorvex.sdk.engines.expression.interpreter"))) return -1;
  if (!Ref::steal(PyImport_ImportModule("quorvex.sdk.engines.expression.validator"))) return -1;
  return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef def = {
    PyModuleDef_HEAD_INIT, "quorvex.sdk.engines.expression.base", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyModuleDef* base_def() { return &def; }

}  // namespace qx::expression
