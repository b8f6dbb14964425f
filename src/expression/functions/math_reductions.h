// The math module's element-wise maps and reductions, as rows of its table (math.cpp): the maps
// (exp, log, sqrt, ...), the NaN-ignoring totals and running totals, the differences, and the
// extremes. Their kernels are in math_reductions.cpp.
#pragma once

#include "common/function.h"
#include "common/messages.h"

namespace qx::expression::functions::math {

// Declares the kernels behind the reduction and element-wise functions, and ends with the table
// that ties each Python-visible name, signature and docstring to its kernel. A kernel receives the
// module and a positional argument array, and returns a new reference, or null on failure. Four
// functions also have an in_place twin for arrays; a twin can return null with no exception set,
// which means it declined and the general kernel has to answer. Both routes must therefore agree
// on values, result types and the treatment of empty input.
PyObject* func_sum(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Declines unless the module state says the vectorizing helper and numpy's routine are still the
// module's own. It takes both from that state rather than looking them up by name, so a replaced
// helper is honoured only through func_sum.
PyObject* func_sum_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Runs nancumsum, so a NaN cell repeats the total before it: 1, NaN, 3 gives 1, 1, 4. The table
// gives it no in_place twin.
PyObject* func_cumsum(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Runs nanprod, where a missing cell counts as 1: 1, 2, 3, 4, None gives 24.0.
PyObject* func_prod(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Shares its template and its gate with func_sum_in_place. The routine's position in the state is
// worked out at compile time, and a static_assert stops the build if the name is not in the
// vectorized list.
PyObject* func_prod_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Missing cells count as 1, so the running product stands still there: 1, 2, 3, None gives 1, 2,
// 6, 6.
PyObject* func_cumprod(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Tries the native subtraction first and, if that declines without an exception, calls np.diff on
// a zero-filled reading: 1, None, 3, None becomes 1, 0, 3, 0 and gives -1, 3, -3. The native
// result is dropped if a gap turns up or a floating-point flag is raised, so part-written output
// never escapes. Integers wrap in their own type: uint8 cells 5, 3 give 254. One cell gives an
// empty array, while an empty series is left to np.diff.
PyObject* func_diff(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Like the other one-argument maps, reads the value as numbers with booleans as integers, then
// applies the numpy routine and turns NaN results into None.
PyObject* func_exp(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Zero gives -inf, which is kept because only NaN becomes None; a negative cell gives NaN and so
// None.
PyObject* func_log(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Same edge cases as func_log: -inf for 0 and None for negative cells.
PyObject* func_log2(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Numeric text is read before the logarithm is taken, so "100" gives 2.0.
PyObject* func_log10(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// The exponent is read first, and one that does not read as an integer returns None before the
// value is looked at. The fit check has to come before np.power, because numpy's integer powers
// wrap silently.
PyObject* func_power(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// The only map that runs the fit check, with an exponent of 2: the int64 value 4000000000 would
// square to 1.6e19, beyond the type's limit of about 9.2e18, and is refused instead of wrapping.
PyObject* func_square(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// A negative cell gives NaN in numpy and therefore None here.
PyObject* func_sqrt(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Negative cells keep a real root, so -8 gives -2.0. func_power cannot replace it, since an
// exponent of 1/3 truncates to 0 there.
PyObject* func_cbrt(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Uses numpy's fabs, so integers come back as floats: -5 gives 5.0.
PyObject* func_abs(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// The default is converted before anything else, so an unreadable one fails even when the value
// holds numbers. The general route compares the magnitudes of nanmin and nanmax, and the minimum
// wins only when strictly larger: -5, -10, -15 has low -15 and high -5, so -15 wins, while -3, 3
// gives 3. The last cast puts the default in place of a result that is not a number.
PyObject* func_absmax(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Checks for an exact array and a plain default before converting the default, so no caller code
// runs. It also declines where numpy would warn or choose, such as an int8 column whose smallest
// cell is -128, whose absolute value does not fit the type.
PyObject* func_absmax_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Integers stay integers: -5 gives the integer -1, while "5.5" gives 1.0.
PyObject* func_sign(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// An empty value returns the converted default at once; otherwise the same default is handed to
// the vectorizing helper to stand in when no cell is a number.
PyObject* func_max(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Reads the emptiness check three ways: negative is an error, positive returns the default, and
// zero goes on to the native loops.
PyObject* func_max_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Same path as func_max with nanmin; None, "5", "-5.5" gives -5.5.
PyObject* func_min(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Differs from func_max_in_place only in the state member that supplies the routine.
PyObject* func_min_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// Kernels read args[1] without checking the count, so a row's params must match what its kernel
// indexes, and defaults such as 0.0 must be filled in before the call. Rows without in_place leave
// that field at its default. Designated initializers have to follow the order in which FunctionDef
// declares its fields. Each docstring is a raw string that ends at the first closing parenthesis
// followed directly by a double quote, so that pair cannot appear inside an example.
inline constexpr FunctionDef kReductionRows[] = {
    {.name = "func_sum",
     .params = "value",
     .annotations = "value: np.ndarray, return: float",
     .kernel = func_sum,
     .in_place = func_sum_in_place,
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
     .kernel = func_cumsum,
     .doc = R"(Calculates the cumulative sum of the elements, treating NaN values as None.

    Args:
        value (np.ndarray): The values; missing cells count as 0.

    Returns:
        np.ndarray: The running totals.

    Examples:
        >>> func_cumsum(np.array([1, 2, 3]))
        array([1, 3, 6])
    )"},
    {.name = "func_prod",
     .params = "value",
     .annotations = "value: np.ndarray, return: float",
     .kernel = func_prod,
     .in_place = func_prod_in_place,
     .doc = R"(Calculates the product of all elements, treating NaN values as None.

    Args:
        value (np.ndarray): The values; missing cells count as 1.

    Returns:
        float: The product, or None when it is not a number.

    Examples:
        >>> func_prod(np.array([1, 2, 3, 4, None], dtype=object))
        np.float64(24.0)
    )"},
    {.name = "func_cumprod",
     .params = "value",
     .annotations = "value: np.ndarray, return: np.ndarray",
     .kernel = func_cumprod,
     .doc = R"(Calculates the cumulative product of elements.

    Args:
        value (np.ndarray): The values; missing cells count as 1.

    Returns:
        np.ndarray: The running products.

    Examples:
        >>> func_cumprod(np.array([1, 2, 3, None], dtype=object))
        array([1., 2., 6., 6.])
    )"},
    {.name = "func_diff",
     .params = "value",
     .annotations = "value: np.ndarray, return: np.ndarray",
     .kernel = func_diff,
     .doc = R"(Calculates the discrete difference of elements.

    Args:
        value (np.ndarray): The values; missing and infinite cells count as 0.

    Returns:
        np.ndarray: Each cell minus the one before it, one cell fewer.

    Examples:
        >>> func_diff(np.array([1, None, 3, None], dtype=object))
        array([-1.,  3., -3.])
    )"},
    {.name = "func_exp",
     .params = "value",
     .annotations = "value: Any, return: float | np.ndarray | None",
     .kernel = func_exp,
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
    {.name = "func_log",
     .params = "value",
     .annotations = "value: Any, return: float | np.ndarray | None",
     .kernel = func_log,
     .doc = R"(Calculates the natural logarithm of the input value.

    Args:
        value (Any): A number, a numeric text, None or an array.

    Returns:
        float | np.ndarray | None: The logarithm, cell by cell; -inf for 0,
            None for negative cells and cells that are not numbers.

    Examples:
        >>> func_log(np.array([1, 2.5, None], dtype=object))
        array([0.0, 0.9162907318741551, None], dtype=object)
    )"},
    {.name = "func_log2",
     .params = "value",
     .annotations = "value: Any, return: float | np.ndarray | None",
     .kernel = func_log2,
     .doc = R"(Calculates the base-2 logarithm of the input value.

    Args:
        value (Any): A number, a numeric text, None or an array.

    Returns:
        float | np.ndarray | None: The logarithm, cell by cell; -inf for 0,
            None for negative cells and cells that are not numbers.

    Examples:
        >>> func_log2(8)
        np.float64(3.0)
    )"},
    {.name = "func_log10",
     .params = "value",
     .annotations = "value: Any, return: float | np.ndarray | None",
     .kernel = func_log10,
     .doc = R"(Calculates the base-10 logarithm of the input value.

    Args:
        value (Any): A number, a numeric text, None or an array.

    Returns:
        float | np.ndarray | None: The logarithm, cell by cell; -inf for 0,
            None for negative cells and cells that are not numbers.

    Examples:
        >>> func_log10("100")
        np.float64(2.0)
    )"},
    {.name = "func_power",
     .params = "value, exponent",
     .annotations = "value: Any, exponent: Any, return: float | np.ndarray | None",
     .kernel = func_power,
     .doc = R"(Calculates the power of a given value raised to the given exponent.

    Args:
        value (Any): A number, a numeric text, None or an array.
        exponent (Any): A whole number; a fraction is truncated.

    Returns:
        float | np.ndarray | None: The value to the power, cell by cell
            (integers stay integers); None for cells that are not numbers,
            and None when the exponent is not a whole number.

    Examples:
        >>> func_power(np.array([1, 2, 3, 4]), 3)
        array([ 1,  8, 27, 64])
        >>> func_power(5.5, "2")
        np.float64(30.25)
    )"},
    {.name = "func_square",
     .params = "value",
     .annotations = "value: Any, return: float | np.ndarray | None",
     .kernel = func_square,
     .doc = R"(Calculates the square of the input value.

    Args:
        value (Any): A number, a numeric text, None or an array.

    Returns:
        float | np.ndarray | None: The value times itself, cell by cell
            (integers stay integers); None for cells that are not numbers.

    Examples:
        >>> func_square(-5)
        np.int64(25)
    )"},
    {.name = "func_sqrt",
     .params = "value",
     .annotations = "value: Any, return: float | np.ndarray | None",
     .kernel = func_sqrt,
     .doc = R"(Calculates the square root of the input value.

    Args:
        value (Any): A number, a numeric text, None or an array.

    Returns:
        float | np.ndarray | None: The square root, cell by cell; None for
            negative cells and cells that are not numbers.

    Examples:
        >>> func_sqrt(9)
        np.float64(3.0)
    )"},
    {.name = "func_cbrt",
     .params = "value",
     .annotations = "value: Any, return: float | np.ndarray | None",
     .kernel = func_cbrt,
     .doc = R"(Calculates the cube root of the input value.

    Args:
        value (Any): A number, a numeric text, None or an array.

    Returns:
        float | np.ndarray | None: The real cube root, cell by cell; None for
            cells that are not numbers.

    Examples:
        >>> func_cbrt(-8)
        np.float64(-2.0)
    )"},
    {.name = "func_abs",
     .params = "value",
     .annotations = "value: Any, return: float | np.ndarray | None",
     .kernel = func_abs,
     .doc = R"(Calculates the absolute value of the input value.

    Args:
        value (Any): A number, a numeric text, None or an array.

    Returns:
        float | np.ndarray | None: The magnitude as a float, cell by cell;
            None for cells that are not numbers.

    Examples:
        >>> func_abs(np.array([None, "5", "-5.5"], dtype=object))
        array([None, 5.0, 5.5], dtype=object)
    )"},
    {.name = "func_absmax",
     .params = "value, default=0.0",
     .annotations = "value: np.ndarray, return: float | None",
     .kernel = func_absmax,
     .in_place = func_absmax_in_place,
     .doc = R"(Calculates the maximum absolute value from the input array.

    Args:
        value (np.ndarray): The values; missing and infinite cells are
            skipped.
        default (optional): What an empty value or one without a finite
            number gives, read as a float. Defaults to 0.0.

    Returns:
        float | None: The value of largest magnitude, with its sign; the
            non-negative one on a tie.

    Examples:
        >>> func_absmax(np.array([-5, -10, -15]))
        np.int64(-15)
        >>> func_absmax(np.array([]), 10)
        10.0
    )"},
    {.name = "func_sign",
     .params = "value",
     .annotations = "value: Any, return: float | np.ndarray | None",
     .kernel = func_sign,
     .doc = R"(Calculates the sign of input value.

    Args:
        value (Any): A number, a numeric text, None or an array.

    Returns:
        float | np.ndarray | None: -1, 0 or 1 by the sign of each cell;
            None for cells that are not numbers.

    Examples:
        >>> func_sign(-5)
        np.int64(-1)
        >>> func_sign("5.5")
        np.float64(1.0)
    )"},
    {.name = "func_max",
     .params = "value, default=0.0",
     .annotations = "value: np.ndarray, default: Any, return: float | None",
     .kernel = func_max,
     .in_place = func_max_in_place,
     .doc = R"(Calculates the maximum value in the input array.

    Args:
        value (np.ndarray): The values; missing cells are skipped.
        default (Any, optional): What an empty value or one without a number
            gives, read as a float. Defaults to 0.0.

    Returns:
        float | None: The largest number.

    Examples:
        >>> func_max(np.array([5, 10, 15]))
        np.int64(15)
        >>> func_max([], 1)
        1.0
    )"},
    {.name = "func_min",
     .params = "value, default=0.0",
     .annotations = "value: np.ndarray, default: Any, return: float | None",
     .kernel = func_min,
     .in_place = func_min_in_place,
     .doc = R"(Calculates the minimum value from the input array.

    Args:
        value (np.ndarray): The values; missing cells are skipped.
        default (Any, optional): What an empty value or one without a number
            gives, read as a float. Defaults to 0.0.

    Returns:
        float | None: The smallest number.

    Examples:
        >>> func_min(np.array([None, "5", "-5.5"], dtype=object))
        np.float64(-5.5)
        >>> func_min([], "10.0")
        10.0
    )"},
};

}  // namespace qx::expression::functions::math
