// quorvex.sdk.engines.expression.functions.math: the mathematical functions of the expression
// language.
#include "common/module_frame.h"
#include "expression/functions/base.h"
#include "expression/modules.h"

namespace qx::expression::functions {
namespace {

// cast_float(value, default=None): the value as numbers; NaN, infinite and unreadable cells
// become `default`.
PyObject* cast_float(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref array = lookup<"np.array">(module);
  if (!array) return nullptr;
  return float_vectorize(module, array.get(), true, args[1], {args[0]}).release();
}

// round(value, precision=0): numpy's rounding, halves to even; None when the precision does
// not read as an integer.
PyObject* round(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref precision = cast_int(module, args[1]);
  if (!precision) return nullptr;
  if (precision.get() == Py_None) Py_RETURN_NONE;
  Ref routine = lookup<"np.round">(module);
  if (!routine) return nullptr;
  return float_vectorize(module, routine.get(), false, Py_None, {args[0], precision.get()})
      .release();
}

constexpr FunctionDef kRows[] = {
    {.name = "func_cast_float",
     .params = "value, default=None",
     .annotations = "value: Any, default: Any, return: Any",
     .kernel = cast_float,
     .doc = R"(Casts the given value to a float.

    Args:
        value (Any): A number, a text, None, a list or a one-dimensional array.
        default (Any, optional): What NaN, infinite and unreadable cells
            become. Defaults to None.

    Returns:
        Any: The value read as numbers, cell by cell for an array, with the
            default in the invalid cells.

    Examples:
        >>> func_cast_float("10.5")
        np.float64(10.5)
        >>> func_cast_float([1, None, "abc"], 0.0)
        array([1., 0., 0.])
    )"},
    {.name = "func_round",
     .params = "value, precision=0",
     .annotations = "value: Any, precision: int, return: float | np.ndarray | None",
     .kernel = round,
     .doc = R"(Returns the rounded value of the given number or array.

    Args:
        value (Any): A number, a numeric text, None or an array.
        precision (int, optional): Decimal places; negative rounds to tens,
            hundreds and so on. Defaults to 0.

    Returns:
        float | np.ndarray | None: The value rounded half to even; None for
            cells that are not numbers, and None when the precision is not
            an integer.

    Examples:
        >>> func_round(2.5)
        np.float64(2.0)
        >>> func_round(1.23456, 3)
        np.float64(1.235)
    )"},
    {.name = "func_sum",
     .params = "value",
     .annotations = "value: np.ndarray, return: float",
     .kernel = numpy_float<"nansum">,
     .doc = R"(Calculates the sum of the elements.

    Args:
        value (np.ndarray): The values; missing cells count as 0.

    Returns:
        float: The total, or None when it is not a number.

    Examples:
        >>> func_sum(np.array([1, 2, 3]))
        np.int64(6)
    )"},
    {.name = "func_cumsum",
     .params = "value",
     .annotations = "value: np.ndarray, return: np.ndarray",
     .kernel = numpy_float<"nancumsum">,
     .doc = R"(Calculates the cumulative sum of the elements, treating NaN values as None.

    Args:
        value (np.ndarray): The values; missing cells count as 0.

    Returns:
        np.ndarray: The running totals.

    Examples:
        >>> func_cumsum(np.array([1, 2, 3]))
        array([1, 3, 6])
    )"},
    {.name = "func_exp",
     .params = "value",
     .annotations = "value: Any, return: float | np.ndarray | None",
     .kernel = numpy_float<"exp">,
     .doc = R"(Calculates the exponential of the input value.

    Args:
        value (Any): A number, a numeric text, None or an array.

    Returns:
        float | np.ndarray | None: e raised to the value, cell by cell; None
            for cells that are not numbers.

    Examples:
        >>> func_exp(1.0)
        np.float64(2.718281828459045)
    )"},
};

constexpr ModuleSpec kSpec = {
    .name = "quorvex.sdk.engines.expression.functions.math",
    .header = "from typing import Any\n"
              "import numpy as np\n"
              "from quorvex.core.log import Logger\n"
              "from quorvex.sdk.engines.expression.functions.base import float_vectorize, cast_int\n"
              "log = Logger(name=__name__)",
    .functions = kRows,
};

}  // namespace

PyModuleDef* math_def() { return module_def<kSpec>(); }

}  // namespace qx::expression::functions
