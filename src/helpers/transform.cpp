// quorvex.sdk.engines.helpers.transform: integer and float conversion with a default.
#include "common/errors.h"
#include "common/module_frame.h"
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

constexpr FunctionDef kRows[] = {
    {.name = "to_int",
     .params = "val, default=None",
     .annotations = "val: Any, default: Optional[int], return: int",
     .kernel = to_int,
     .doc = R"(Converts the given value to an integer.

    Args:
        val (Any): The value to convert to an integer.
        default (Any, optional): The value to return if conversion fails. Defaults to None.

    Returns:
        int: The converted integer value, or the default value if conversion fails.
    )"},
    {.name = "to_float",
     .params = "val, default=None",
     .annotations = "val: Any, default: Optional[float], return: float",
     .kernel = to_float,
     .doc = R"(Converts the given value to a float.

    Args:
        val (Any): The value to convert to float.
        default (Any, optional): The value to return if conversion fails. Defaults to None.

    Returns:
        float: The converted float value, or the default value if conversion fails.
    )"},
};

constexpr ModuleSpec kSpec = {
    .name = "quorvex.sdk.engines.helpers.transform",
    .header = "from typing import Any, Optional",
    .functions = kRows,
};

}  // namespace

PyModuleDef* transform_def() { return module_def<kSpec>(); }

}  // namespace qx::helpers
