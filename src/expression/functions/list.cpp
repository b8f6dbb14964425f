// quorvex.sdk.engines.expression.functions.list: the list functions of the expression language.
#include "common/module_frame.h"
#include "expression/functions/base.h"
#include "expression/modules.h"

namespace qx::expression::functions {
namespace {

// concatenate(*args): every argument made an array by cast_np_array, first to last, then
// joined by numpy's concatenate.
PyObject* concatenate(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  Ref join = lookup<"np.concatenate">(module);
  if (!join) return nullptr;
  Ref parts = Ref::steal(PyList_New(nargs));
  if (!parts) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    Ref part = cast_np_array(module, args[i]);
    if (!part) return nullptr;
    PyList_SET_ITEM(parts.get(), i, part.release());
  }
  return PyObject_CallOneArg(join.get(), parts.get());
}

constexpr FunctionDef kRows[] = {
    {.name = "func_concatenate",
     .params = "*args",
     .annotations = "return: np.ndarray",
     .kernel = concatenate,
     .doc = R"(Concatenates arrays and single values into one array.

    Args:
        *args: Arrays, lists or single values; None adds no element, a
            single value adds one.

    Returns:
        np.ndarray: The elements of every argument, in argument order, in
            numpy's common type of all of them.

    Examples:
        >>> func_concatenate(np.array([1, 2]), 3)
        array([1, 2, 3])
    )"},
};

constexpr ModuleSpec kSpec = {
    .name = "quorvex.sdk.engines.expression.functions.list",
    .header = "from collections.abc import Callable\n"
              "from typing import Any\n"
              "import numpy as np\n"
              "from quorvex.sdk.engines.expression.functions.base import cast_np_array, "
              "float_vectorize, get_functions, string_vectorize",
    .functions = kRows,
};

}  // namespace

PyModuleDef* list_def() { return module_def<kSpec>(); }

}  // namespace qx::expression::functions
