// quorvex.sdk.engines.expression.functions.string: the text functions of the expression
// language.
#include "common/errors.h"
#include "common/module.h"
#include "expression/functions/base.h"
#include "expression/modules.h"

namespace qx::expression::functions {
namespace {

// to_upper(value), deprecated: the notice, then str(value).upper() of the whole value.
PyObject* to_upper(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* {
    if (!log_deprecated(module, "Expression Engine 'to_upper' is deprecated use 'upper' instead.")) {
      return nullptr;
    }
    Ref text = Ref::steal(PyObject_Str(args[0]));
    if (!text) return nullptr;
    return call_method<"upper">(text.get()).release();
  });
}

constexpr LibraryFunction kStringFunctions[] = {
    {.def = {.name = "func_to_upper", .params = "value", .kernel = to_upper},
     .annotations = "return: str"},
};

int exec_string(PyObject* module) {
  bool imported =
      import_module_as(module, "re", "re") &&
      import_module_as(module, "unicodedata", "unicodedata") &&
      import_names(module, "typing", {"Any"}) && import_module_as(module, "numpy", "np") &&
      import_names(module, "quorvex.config", {"settings"}) &&
      import_names(module, "quorvex.core.log", {"Logger"}) &&
      import_names(module, "quorvex.sdk.engines.cryptography",
                   {"ALPHANUMERIC", "generate_random_id"}) &&
      import_names(module, kRegistry,
                   {"cast_int", "cast_np_array", "cast_string", "string_vectorize", "vectorize"}) &&
      add_object(module, "log", new_logger(module).get());
  return imported && add_functions(module, kStringFunctions) ? 0 : -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_string)},
    {0, nullptr},
};

PyModuleDef def = {
    PyModuleDef_HEAD_INIT, "quorvex.sdk.engines.expression.functions.string", nullptr, 0, nullptr,
    slots,                 nullptr,                                            nullptr, nullptr,
};

}  // namespace

PyModuleDef* string_def() { return &def; }

}  // namespace qx::expression::functions
