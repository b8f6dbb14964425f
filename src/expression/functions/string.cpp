// quorvex.sdk.engines.expression.functions.string: the text functions of the expression
// language.
#include "common/module_frame.h"
#include "expression/functions/base.h"
#include "expression/modules.h"

namespace qx::expression::functions {
namespace {

// to_upper(value), deprecated: the notice, then str(value).upper() of the whole value.
PyObject* to_upper(PyObject* module, PyObject* const* args, Py_ssize_t) {
  if (!log_deprecated(module, "Expression Engine 'to_upper' is deprecated use 'upper' instead.")) {
    return nullptr;
  }
  Ref text = Ref::steal(PyObject_Str(args[0]));
  if (!text) return nullptr;
  return call_method<"upper">(text.get()).release();
}

constexpr FunctionDef kRows[] = {
    {.name = "func_to_upper", .params = "value", .annotations = "return: str", .kernel = to_upper},
};

constexpr ModuleSpec kSpec = {
    .name = "quorvex.sdk.engines.expression.functions.string",
    .header = "import re\n"
              "import unicodedata\n"
              "from typing import Any\n"
              "import numpy as np\n"
              "from quorvex.config import settings\n"
              "from quorvex.core.log import Logger\n"
              "from quorvex.sdk.engines.cryptography import ALPHANUMERIC, generate_random_id\n"
              "from quorvex.sdk.engines.expression.functions.base import cast_int, cast_np_array, "
              "cast_string, string_vectorize, vectorize\n"
              "log = Logger(name=__name__)",
    .functions = kRows,
};

}  // namespace

PyModuleDef* string_def() { return module_def<kSpec>(); }

}  // namespace qx::expression::functions
