// The `helpers` extension: loading it makes the package quorvex.sdk.engines.helpers
// importable; each of its modules is created on its first import.
#define QX_NUMPY_OWNER
#include "common/numpy.h"
#include "common/package.h"
#include "helpers/modules.h"

namespace qx::helpers {
namespace {

// Pairs each module's name with the function that returns its definition, so a new module needs a
// row here too.
constexpr ModuleEntry kModules[] = {
    {"algorithms", algorithms_def},     {"formater", formater_def},   {"functions", functions_def},
    {"mathematical", mathematical_def}, {"mixin_lib", mixin_lib_def}, {"python2", python2_def},
    {"transform", transform_def},
};

PyModuleDef package_def = {
    PyModuleDef_HEAD_INIT,
    "quorvex.sdk.engines.helpers",
    nullptr,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Follows the exec slot convention: 0 on success, -1 on failure, which makes the import of
// `helpers` fail.
int exec_helpers(PyObject*) {
  // Comes first, so a numpy failure stops the load before the package is set up.
  if (import_numpy() < 0) return -1;
  Ref package = load_package("quorvex.sdk.engines.helpers", &package_def, kModules);
  return package ? 0 : -1;
}

// The zero entry ends the array; the interpreter reads slots until it meets one.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_helpers)},
    {0, nullptr},
};

// Multi-phase initialisation requires a state size that is not negative; 0 means no per-module
// state.
PyModuleDef def = {
    PyModuleDef_HEAD_INIT,
    "helpers",
    "Loads the package quorvex.sdk.engines.helpers.",
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace qx::helpers

// Returns the definition, not a finished module: the import machinery creates the module from it
// and then runs exec_helpers.
PyMODINIT_FUNC PyInit_helpers() { return PyModuleDef_Init(&qx::helpers::def); }
