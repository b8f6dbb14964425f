// The `expression` extension: loading it makes the package quorvex.sdk.engines.expression
// importable and offers its engine class as `Expression`. The package's modules are created
// on their first import; the function modules when the function table is first built.
#define QX_NUMPY_OWNER
#include "common/module.h"
#include "common/names.h"
#include "common/numpy.h"
#include "common/package.h"
#include "expression/evaluate/native_steps.h"
#include "expression/modules.h"

namespace qx::expression {
namespace {

constexpr ModuleEntry kFunctionModules[] = {
    {"base", functions::base_def},     {"date", functions::date_def},
    {"list", functions::list_def},     {"logic", functions::logic_def},
    {"math", functions::math_def},     {"miscellaneous", functions::miscellaneous_def},
    {"string", functions::string_def},
};

constexpr ModuleEntry kModules[] = {
    {"base", base_def},           {"functions", functions_def, kFunctionModules},
    {"grammar", grammar_def},     {"interpreter", interpreter_def},
    {"validator", validator_def},
};

// The package runs the facade module and offers its engine class as `Expression`.
int exec_package(PyObject* package) {
  Ref facade = Ref::steal(PyImport_ImportModule("quorvex.sdk.engines.expression.base"));
  if (!facade) return -1;
  Ref engine = attr<"ExpressionEngine">(facade.get());
  if (!engine) {
    // The facade does not offer its engine yet.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  return PyObject_SetAttrString(package, "Expression", engine.get());
}

PyModuleDef_Slot package_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_package)},
    {0, nullptr},
};

PyModuleDef package_def = {
    PyModuleDef_HEAD_INIT,
    "quorvex.sdk.engines.expression",
    nullptr,
    0,
    nullptr,
    package_slots,
    nullptr,
    nullptr,
    nullptr,
};

int exec_expression(PyObject* module) {
  if (import_numpy() < 0) return -1;
  Ref package = load_package("quorvex.sdk.engines.expression", &package_def, kModules);
  if (!package) return -1;
  Ref engine = attr<"Expression">(package.get());
  if (!engine) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  return PyObject_SetAttrString(module, "Expression", engine.get());
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_expression)},
    {0, nullptr},
};

// _native_steps(): how often the engine's native paths ran (native_steps.h), for the tests.
PyObject* py_native_steps(PyObject*, PyObject*) { return native_steps().release(); }

PyMethodDef methods[] = {
    {"_native_steps", py_native_steps, METH_NOARGS,
     "_native_steps($module, /)\n--\n\nHow often each of the engine's native paths ran."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef def = {
    PyModuleDef_HEAD_INIT,
    "expression",
    "The formula engine: Expression().solve(text, args).",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace qx::expression

PyMODINIT_FUNC PyInit_expression() { return PyModuleDef_Init(&qx::expression::def); }
