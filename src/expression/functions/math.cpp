// quorvex.sdk.engines.expression.functions.math: the mathematical functions of the expression
// language. Each hands its cell work to float_vectorize with a numpy routine.
#include "common/errors.h"
#include "common/module.h"
#include "expression/functions/base.h"
#include "expression/modules.h"

namespace qx::expression::functions {
namespace {

// float_vectorize(np.<routine>, False, None, value): missing and out-of-domain cells give None.
template <FixedText kRoutine>
PyObject* numpy_map(PyObject* module, PyObject* value) {
  return guarded([&]() -> PyObject* {
    Ref routine = numpy_attr<kRoutine>(module);
    if (!routine) return nullptr;
    return float_vectorize(module, routine.get(), false, Py_None, {value}).release();
  });
}

// cast_float(value, default=None): the value as numbers; NaN, infinite and unreadable cells
// become `default`.
PyObject* cast_float(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* {
    Ref array = numpy_attr<"array">(module);
    if (!array) return nullptr;
    return float_vectorize(module, array.get(), true, args[1], {args[0]}).release();
  });
}

// round(value, precision=0): numpy's rounding, halves to even; None when the precision does
// not read as an integer.
PyObject* round(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* {
    Ref precision = cast_int(module, args[1]);
    if (!precision) return nullptr;
    if (precision.get() == Py_None) Py_RETURN_NONE;
    Ref routine = numpy_attr<"round">(module);
    if (!routine) return nullptr;
    return float_vectorize(module, routine.get(), false, Py_None, {args[0], precision.get()})
        .release();
  });
}

PyObject* sum(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return numpy_map<"nansum">(module, args[0]);
}

PyObject* cumsum(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return numpy_map<"nancumsum">(module, args[0]);
}

PyObject* exp(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return numpy_map<"exp">(module, args[0]);
}

constexpr LibraryFunction kMathFunctions[] = {
    {.def = {.name = "func_cast_float",
             .params = "value, default=None",
             .doc = "Casts the given value to a float.\n"
                    "\n"
                    "    Args:\n"
                    "        value (Any): A number, a text, None, a list or a one-dimensional array.\n"
                    "        default (Any, optional): What NaN, infinite and unreadable cells\n"
                    "            become. Defaults to None.\n"
                    "\n"
                    "    Returns:\n"
                    "        Any: The value read as numbers, cell by cell for an array, with the\n"
                    "            default in the invalid cells.\n"
                    "\n"
                    "    Examples:\n"
                    "        >>> func_cast_float(\"10.5\")\n"
                    "        np.float64(10.5)\n"
                    "        >>> func_cast_float([1, None, \"abc\"], 0.0)\n"
                    "        array([1., 0., 0.])\n"
                    "    ",
             .kernel = cast_float},
     .annotations = "value: Any, default: Any, return: Any"},
    {.def = {.name = "func_round",
             .params = "value, precision=0",
             .doc = "Returns the rounded value of the given number or array.\n"
                    "\n"
                    "    Args:\n"
                    "        value (Any): A number, a numeric text, None or an array.\n"
                    "        precision (int, optional): Decimal places; negative rounds to tens,\n"
                    "            hundreds and so on. Defaults to 0.\n"
                    "\n"
                    "    Returns:\n"
                    "        float | np.ndarray | None: The value rounded half to even; None for\n"
                    "            cells that are not numbers, and None when the precision is not\n"
                    "            an integer.\n"
                    "\n"
                    "    Examples:\n"
                    "        >>> func_round(2.5)\n"
                    "        np.float64(2.0)\n"
                    "        >>> func_round(1.23456, 3)\n"
                    "        np.float64(1.235)\n"
                    "    ",
             .kernel = round},
     .annotations = "value: Any, precision: int, return: float | np.ndarray | None"},
    {.def = {.name = "func_sum",
             .params = "value",
             .doc = "Calculates the sum of the elements.\n"
                    "\n"
                    "    Args:\n"
                    "        value (np.ndarray): The values; missing cells count as 0.\n"
                    "\n"
                    "    Returns:\n"
                    "        float: The total, or None when it is not a number.\n"
                    "\n"
                    "    Examples:\n"
                    "        >>> func_sum(np.array([1, 2, 3]))\n"
                    "        np.int64(6)\n"
                    "    ",
             .kernel = sum},
     .annotations = "value: np.ndarray, return: float"},
    {.def = {.name = "func_cumsum",
             .params = "value",
             .doc = "Calculates the cumulative sum of the elements, treating NaN values as None.\n"
                    "\n"
                    "    Args:\n"
                    "        value (np.ndarray): The values; missing cells count as 0.\n"
                    "\n"
                    "    Returns:\n"
                    "        np.ndarray: The running totals.\n"
                    "\n"
                    "    Examples:\n"
                    "        >>> func_cumsum(np.array([1, 2, 3]))\n"
                    "        array([1, 3, 6])\n"
                    "    ",
             .kernel = cumsum},
     .annotations = "value: np.ndarray, return: np.ndarray"},
    {.def = {.name = "func_exp",
             .params = "value",
             .doc = "Calculates the exponential of the input value.\n"
                    "\n"
                    "    Args:\n"
                    "        value (Any): A number, a numeric text, None or an array.\n"
                    "\n"
                    "    Returns:\n"
                    "        float | np.ndarray | None: e raised to the value, cell by cell; None\n"
                    "            for cells that are not numbers.\n"
                    "\n"
                    "    Examples:\n"
                    "        >>> func_exp(1.0)\n"
                    "        np.float64(2.718281828459045)\n"
                    "    ",
             .kernel = exp},
     .annotations = "value: Any, return: float | np.ndarray | None"},
};

int exec_math(PyObject* module) {
  bool imported = import_names(module, "typing", {"Any"}) &&
                  import_module_as(module, "numpy", "np") &&
                  import_names(module, "quorvex.core.log", {"Logger"}) &&
                  import_names(module, kRegistry, {"float_vectorize", "cast_int"}) &&
                  add_object(module, "log", new_logger(module).get());
  return imported && add_functions(module, kMathFunctions) ? 0 : -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_math)},
    {0, nullptr},
};

PyModuleDef def = {
    PyModuleDef_HEAD_INIT, "quorvex.sdk.engines.expression.functions.math", nullptr, 0, nullptr,
    slots,                 nullptr,                                          nullptr, nullptr,
};

}  // namespace

PyModuleDef* math_def() { return &def; }

}  // namespace qx::expression::functions
