// quorvex.sdk.engines.helpers.transform: integer and float conversion with a default.
#include "common/annotations.h"
#include "common/errors.h"
#include "common/function.h"
#include "common/module.h"
#include "helpers/modules.h"

namespace qx::helpers {
namespace {

// Hands back `default_value` when the conversion failed with an ordinary exception; lets
// exceptions outside Exception (KeyboardInterrupt, SystemExit, ...) through.
PyObject* converted_or_default(PyObject* converted, PyObject* default_value) {
  if (converted != nullptr) return converted;
  if (!exception_is_ordinary()) return nullptr;
  PyErr_Clear();
  return Py_NewRef(default_value);
}

// to_int(val, default=None): the built-in int(val), or `default` itself when it fails.
PyObject* to_int(PyObject*, PyObject* const* args, Py_ssize_t) {
  return converted_or_default(PyNumber_Long(args[0]), args[1]);
}

// to_float(val, default=None): the built-in float(val), or `default` itself when it fails.
PyObject* to_float(PyObject*, PyObject* const* args, Py_ssize_t) {
  PyObject* val = args[0];
  PyObject* converted = PyUnicode_CheckExact(val) ? PyFloat_FromString(val) : PyNumber_Float(val);
  return converted_or_default(converted, args[1]);
}

constexpr FunctionDef kToInt = {
    .name = "to_int",
    .params = "val, default=None",
    .doc = "Converts the given value to an integer.\n"
           "\n"
           "    Args:\n"
           "        val (Any): The value to convert to an integer.\n"
           "        default (Any, optional): The value to return if conversion fails. "
           "Defaults to None.\n"
           "\n"
           "    Returns:\n"
           "        int: The converted integer value, or the default value if conversion "
           "fails.\n"
           "    ",
    .kernel = to_int,
};

constexpr FunctionDef kToFloat = {
    .name = "to_float",
    .params = "val, default=None",
    .doc = "Converts the given value to a float.\n"
           "\n"
           "    Args:\n"
           "        val (Any): The value to convert to float.\n"
           "        default (Any, optional): The value to return if conversion fails. "
           "Defaults to None.\n"
           "\n"
           "    Returns:\n"
           "        float: The converted float value, or the default value if conversion "
           "fails.\n"
           "    ",
    .kernel = to_float,
};

int exec_transform(PyObject* module) {
  if (!import_names(module, "typing", {"Any", "Optional"})) return -1;
  PyObject* f = add_function(module, kToInt);
  if (f == nullptr ||
      !set_annotations_from(f, module, "val: Any, default: Optional[int], return: int")) {
    return -1;
  }
  f = add_function(module, kToFloat);
  if (f == nullptr ||
      !set_annotations_from(f, module, "val: Any, default: Optional[float], return: float")) {
    return -1;
  }
  return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_transform)},
    {0, nullptr},
};

PyModuleDef def = {
    PyModuleDef_HEAD_INIT, "quorvex.sdk.engines.helpers.transform", nullptr, 0, nullptr, slots,
    nullptr,               nullptr,                                 nullptr,
};

}  // namespace

PyModuleDef* transform_def() { return &def; }

}  // namespace qx::helpers
