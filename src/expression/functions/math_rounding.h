// The math module's casting and rounding functions, as rows of its table (math.cpp): the cast to
// numbers with a default, the drop of what is not a finite number, numpy's rounding at a precision
// and toward an end, and the clip between bounds; and, at the end of the table, the deprecated
// rounding aliases. Their kernels are in math_rounding.cpp.
#pragma once

#include "common/function.h"
#include "common/messages.h"

namespace qx::expression::functions::math {

// The eleven kernels share one contract: the result is a new reference, or null with a Python
// exception set. Kernels index `args` by position, and all but func_rint ignore `nargs`, so the
// slot of an omitted parameter must already hold its default before the call. Here args[1] is read
// unconditionally as the replacement for invalid cells.
PyObject* func_cast_float(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Tries the native path first; null from it with no exception means "run the general steps", while
// null with an exception ends the call. Float64 cells [1.0, NaN, 3.0] are counted first (2 kept),
// then compacted into a new array of that size. The general steps call func_cast_float through the
// module with NaN as default, then index the cast by its np.isfinite mask.
PyObject* func_drop_nan(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// The precision is converted before the value is looked at, so an unreadable precision gives None
// whatever the value is. Unlike floor, ceil and fix, no scaling is done here: numpy's own round
// receives the precision, so 125.0 at -1 gives 120.0, the half going to the even ten.
PyObject* func_round(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// At precision 0 the value goes straight to np.floor; otherwise it is scaled, floored and divided
// back: 5.123 at 2 becomes 512.3, 512, then 5.12. Invalid cells travel through the middle steps as
// NaN, which keeps them numeric, and turn into None only in the last division.
PyObject* func_floor(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* func_ceil(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Differs from func_floor below zero: -5.567 at 2 scales to -556.7 and is cut to -556, giving
// -5.56, where floor would reach -557 and -5.57.
PyObject* func_fix(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Takes no precision, so it bypasses the scaling steps and hands its arguments, `nargs` included,
// to the shared numpy_float wrapper. Halves go to the even neighbour: 2.5 gives 2.0 and 3.5 gives
// 4.0.
PyObject* func_rint(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Non-finite cells become NaN before clipping, so infinity with an upper bound of 10 ends as None,
// not 10. On the native path, float64 cells [-1, NaN, 15] within 0 and 10 become [0, NaN, 10]; the
// NaN then forces an object array holding None, whereas a result without NaN stays float64.
PyObject* func_clip(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// The precision passes through "%d" first, so 2.9 counts as 2: 1.239 is then written as "1.24" and
// read back as 1.24. A negative precision raises, as does one beyond INT_MAX.
PyObject* func_to_float_fixed(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Rounds toward minus infinity, not toward zero: -1.25 at 1 decimal scales to -12.5, floors to -13
// and gives -1.3. The result is a host float, and a `num` of None raises instead of giving None as
// func_floor does.
PyObject* func_round_down(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// The np.ceil counterpart of func_round_down: 1.21 at 1 decimal scales to 12.1, rises to 13 and
// gives 1.3, while -1.25 gives -1.2. The deprecation notice is logged before any work, and a
// failure there ends the call.
PyObject* func_round_up(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// The order of names in `params` must match the positions the kernel reads: func_clip takes
// args[0], args[1] and args[2] as value, lower and upper bound. Renaming func_cast_float also
// affects func_drop_nan, whose general steps look it up by that name.
inline constexpr FunctionDef kRoundingRows[] = {
    {.name = "func_cast_float",
     .params = "value, default=None",
     .annotations = "value: Any, default: Any, return: Any",
     .kernel = func_cast_float,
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
    {.name = "func_drop_nan",
     .params = "value",
     .annotations = "value: np.ndarray, return: np.ndarray",
     .kernel = func_drop_nan,
     .doc = R"(Drops NaN values from the input array.

    Args:
        value (np.ndarray): The values; None, NaN, infinities and texts that
            are not numbers are dropped.

    Returns:
        np.ndarray: The finite numbers of the value, in their order.

    Examples:
        >>> func_drop_nan(np.array([1, "abc", None, "123", False, True], dtype=object))
        array([  1., 123.,   0.,   1.])
        >>> func_drop_nan(np.array([1, 2, 3]))
        array([1, 2, 3])
    )"},
    {.name = "func_round",
     .params = "value, precision=0",
     .annotations = "value: Any, precision: int, return: float | np.ndarray | None",
     .kernel = func_round,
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
    {.name = "func_floor",
     .params = "value, precision=0",
     .annotations = "value: Any, precision: int, return: float | np.ndarray | None",
     .kernel = func_floor,
     .doc = R"(Returns the floor of the given value of the given number or array.

    Args:
        value (Any): A number, a numeric text, None or an array.
        precision (int, optional): Decimal places; negative rounds to tens,
            hundreds and so on. Defaults to 0.

    Returns:
        float | np.ndarray | None: The value rounded towards minus infinity;
            None for cells that are not numbers, and None when the precision
            is not an integer.

    Examples:
        >>> func_floor(5.123, 2)
        np.float64(5.12)
        >>> func_floor(np.array([-1.123, None], dtype=object))
        array([-2.0, None], dtype=object)
    )"},
    {.name = "func_ceil",
     .params = "value, precision=0",
     .annotations = "value: Any, precision: int, return: float | np.ndarray | None",
     .kernel = func_ceil,
     .doc = R"(Returns the ceiling value of the given number or array.

    Args:
        value (Any): A number, a numeric text, None or an array.
        precision (int, optional): Decimal places; negative rounds to tens,
            hundreds and so on. Defaults to 0.

    Returns:
        float | np.ndarray | None: The value rounded towards plus infinity;
            None for cells that are not numbers, and None when the precision
            is not an integer.

    Examples:
        >>> func_ceil(5.123, 2)
        np.float64(5.13)
        >>> func_ceil(123.4, -1)
        np.float64(130.0)
    )"},
    {.name = "func_fix",
     .params = "value, precision=0",
     .annotations = "value: Any, precision: int, return: float | np.ndarray | None",
     .kernel = func_fix,
     .doc = R"(Returns the rounded towards zero value of the given number or array.

    Args:
        value (Any): A number, a numeric text, None or an array.
        precision (int, optional): Decimal places; negative rounds to tens,
            hundreds and so on. Defaults to 0.

    Returns:
        float | np.ndarray | None: The value rounded towards zero; None for
            cells that are not numbers, and None when the precision is not an
            integer.

    Examples:
        >>> func_fix(-5.567, 2)
        np.float64(-5.56)
        >>> func_fix("5.9")
        np.float64(5.0)
    )"},
    {.name = "func_rint",
     .params = "value",
     .annotations = "value: Any, return: float | np.ndarray | None",
     .kernel = func_rint,
     .doc = R"(Returns the nearest integer of the given number or array.

    Args:
        value (Any): A number, a numeric text, None or an array.

    Returns:
        float | np.ndarray | None: The nearest whole number as a float,
            halves to even; None for cells that are not numbers.

    Examples:
        >>> func_rint(2.5)
        np.float64(2.0)
        >>> func_rint(np.array(["1.123", "2.567"]))
        array([1., 3.])
    )"},
    {.name = "func_clip",
     .params = "value, min_value=None, max_value=None",
     .annotations = "value: Any, min_value: float | None, max_value: float | None, "
                    "return: float | np.ndarray | None",
     .kernel = func_clip,
     .doc = R"(Clips the given value between the specified minimum and maximum values.

    Args:
        value (Any): A number, a numeric text, None or an array.
        min_value (float | None, optional): The lower bound, or None for
            none. Defaults to None.
        max_value (float | None, optional): The upper bound, or None for
            none. Defaults to None.

    Returns:
        float | np.ndarray | None: The value within the bounds, as floats;
            None for cells that are not finite numbers.

    Raises:
        ValueError: When neither bound is given.

    Examples:
        >>> func_clip(15, None, 10)
        np.float64(10.0)
        >>> func_clip(np.array([-1, None, 15], dtype=object), 0, 10)
        array([0.0, None, 10.0], dtype=object)
    )"},
};

// Deprecated rounding aliases, at the end of the table.
inline constexpr FunctionDef kDeprecatedRoundingRows[] = {
    {.name = "func_to_float_fixed",
     .params = "x, precision",
     .annotations = "x: float, precision: float, return: float",
     .kernel = func_to_float_fixed},
    {.name = "func_round_down",
     .params = "num, decimals=0",
     .annotations = "num: float, decimals: int",
     .kernel = func_round_down},
    {.name = "func_round_up",
     .params = "num, decimals=0",
     .annotations = "num: float, decimals: int",
     .kernel = func_round_up},
};

}  // namespace qx::expression::functions::math
