// quorvex.sdk.engines.expression.functions.miscellaneous (module frame; its contents come with the work that fills it).
#include "expression/modules.h"

namespace qx::expression::functions {
namespace {

int exec_module(PyObject*) {
  return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef def = {
    PyModuleDef_HEAD_INIT, "quorvex.sdk.engines.expression.functions.miscellaneous", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyModuleDef* miscellaneous_def() { return &def; }

}  // namespace qx::expression::functions
