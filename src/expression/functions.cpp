// quorvex.sdk.engines.expression.functions: the package of the function modules, which its
// finder lists (common/package.h).
#include "expression/modules.h"

namespace qx::expression {
namespace {

int exec_module(PyObject*) {
  return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef def = {
    PyModuleDef_HEAD_INIT, "quorvex.sdk.engines.expression.functions", nullptr, 0, nullptr, slots,
    nullptr,               nullptr,                                    nullptr,
};

}  // namespace

PyModuleDef* functions_def() { return &def; }

}  // namespace qx::expression
