// The math module's statistics and risk conversions, as rows of its table (math.cpp): the order
// statistics, the moments and the averages of a zero-filled series, the correlation, the moving
// average and the return, and the conversions of the helpers. Their kernels are in
// math_statistics.cpp.
#pragma once

#include "common/function.h"
#include "common/messages.h"

namespace qx::expression::functions::math {

// Declares the C entry points behind the statistics and risk functions and binds them to Python
// names in one compile-time table. All the entry points share one signature: a module, a borrowed
// argument array and its count. A row of kStatisticsRows joins the entry point to its parameter
// text, annotations and docstring, so a changed signature has to be changed in the row as well.
// The seven reductions to a single number, percentile through variance, carry a second entry point
// in the row's in_place slot; the other rows leave that slot at its default. Missing cells follow
// two documented conventions: the series functions count them as 0, while the four risk
// conversions answer None for them.
PyObject* func_percentile(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Shares one row, and so one params text, with func_percentile: both must read the same arguments
// in the same positions, and a parameter added to one has to be added to the other. The same holds
// for the other in_place twins below.
PyObject* func_percentile_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* func_quantile(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* func_quantile_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Missing cells take part as zeros and shift the middle instead of dropping out: 1, 2, NaN, None
// sorts as 0, 0, 1, 2 and gives (0 + 1) / 2 = 0.5, where leaving them out would give 1.5.
PyObject* func_median(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* func_median_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Divides the weighted sum by the sum of the weights: values 1, 2, 3 with weights 1, 2, 3 give (1
// + 4 + 9) / 6 = 2.3333. Weights that sum to zero would make that divisor zero, which is why the
// documented contract falls back to the plain average for them. A length mismatch is an error
// rather than a truncation.
PyObject* func_average(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* func_average_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// The divisor counts the missing cells too: 1, 2, NaN, None gives 3 / 4 = 0.75, not 3 / 2. Callers
// that want them left out have to drop them beforehand.
PyObject* func_mean(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* func_mean_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// The square root of the population variance, with divisor n and not n - 1: for 1, 2, 3 the
// squared deviations sum to 2, so the result is sqrt(2 / 3) = 0.8165, where a sample deviation
// would be 1.
PyObject* func_std(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* func_std_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Uses the divisor n, as func_std does, so the two stay consistent: 1, 2, NaN, None is read as 1,
// 2, 0, 0, whose mean is 0.75 and mean square 5 / 4, giving 1.25 - 0.5625 = 0.6875. The root of
// that is the 0.8292 in func_std's example.
PyObject* func_var(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* func_var_in_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Yields raw sliding dot products, not a coefficient between -1 and 1; nothing is centred or
// normalised. For 1, 2, 3 against itself, "valid" keeps the single full overlap, 1 + 4 + 9 = 14,
// while "full" also keeps the partial ones: 1 * 3 = 3, then 1 * 2 + 2 * 3 = 8, then 14, 8, 3. That
// makes n + m - 1 cells.
PyObject* func_correlate(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// The result is shorter than the input, with n - window + 1 cells: five cells and a window of 2
// give four means. Output cell i covers input cells i to i + window - 1, so the two arrays do not
// line up by index. A leading None counts as 0, which makes the first mean (0 + 2) / 2 = 1.
PyObject* func_ma(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// A difference, not a ratio to the earlier cell. The length is kept, and cells without a partner
// hold 0.0, which cannot be told from a true zero change. With window 1, the cells 1, 2, NaN, None
// are read as 1, 2, 0, 0 and give 0, 1, -2, 0: the -2 comes from the zero fill.
PyObject* func_return(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Scales by the square root of time, so horizon and year_base must be in the same unit: 0.1 over 5
// days becomes 0.1 * sqrt(252 / 5) = 0.1 * 7.0993 = 0.7099. An array with missing cells comes back
// with the object dtype, since None has to fit beside the numbers.
PyObject* func_annualize(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Here "var" is the value at risk, unlike in func_var, which computes a variance. The volatility
// is multiplied by the negated standard normal quantile of the confidence level: at 0.95 that is
// -1.6449, so 0.1 gives -0.1645.
PyObject* func_vol_to_var(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// The factor is the mean of the normal tail beyond the quantile, so the loss is larger than
// func_vol_to_var's at the same confidence: at 0.95 it is -2.0627 against -1.6449, and 0.1 gives
// -0.2063.
PyObject* func_vol_to_cvar(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Undoes func_vol_to_var by dividing by the same negative factor, so the sign of the input
// matters: a loss of -0.1645 at 0.95 returns 0.1, while a positive 0.1 returns -0.0608. Both
// directions need the same confidence level for a round trip.
PyObject* func_var_to_vol(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// The two signs are scaled separately, and the smallest non-negative cell lands on 0 even when it
// is not zero itself: 1, 2, 3 becomes 0, 0.5, 1. A missing cell, read as 0, moves that lower end:
// in 1, 2, NaN, None the 1 maps to 0.5 instead of 0.
PyObject* func_scale(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// Designated initializers must follow the member order of FunctionDef, so in_place stays between
// kernel and doc. The params text holds the Python defaults, such as interpolation="linear", and
// the array's length comes from its rows, so a new row needs no count changed. No row sets
// elementwise, not even those of the conversions that accept arrays. Being inline constexpr, the
// table is one object shared by every source that includes the header.
inline constexpr FunctionDef kStatisticsRows[] = {
    {.name = "func_percentile",
     .params = "value, percentile, interpolation=\"linear\"",
     .annotations = "value: np.ndarray, percentile: float, interpolation: str, return: float",
     .kernel = func_percentile,
     .in_place = func_percentile_in_place,
     .doc = R"(Calculates the percentile of a given array of values.

    Args:
        value (np.ndarray): The values; missing and infinite cells count as 0.
        percentile (float): The percentile, from 0 to 100.
        interpolation (str, optional): numpy's method between two cells:
            "linear", "lower", "higher", "midpoint" or "nearest". Defaults to
            "linear".

    Returns:
        float: The percentile; 0.0 for an empty value.

    Examples:
        >>> func_percentile(np.array([13, 7, 9.5, 11]), 50)
        np.float64(10.25)
        >>> func_percentile(np.array([13, 7, 9.5, 11]), 50, "lower")
        np.float64(9.5)
    )"},
    {.name = "func_quantile",
     .params = "value, quantile, interpolation=\"linear\"",
     .annotations = "value: np.ndarray, quantile: float, interpolation: str, return: float",
     .kernel = func_quantile,
     .in_place = func_quantile_in_place,
     .doc = R"(Calculates the quantile of a given array.

    Args:
        value (np.ndarray): The values; missing and infinite cells count as 0.
        quantile (float): The quantile, from 0 to 1.
        interpolation (str, optional): numpy's method between two cells:
            "linear", "lower", "higher", "midpoint" or "nearest". Defaults to
            "linear".

    Returns:
        float: The quantile; 0.0 for an empty value.

    Examples:
        >>> func_quantile(np.array([13, 7, 9.5, 11]), 0.5)
        np.float64(10.25)
        >>> func_quantile(np.array([1.0, 2.0, np.nan, None], dtype=object), 0.5)
        np.float64(0.5)
    )"},
    {.name = "func_median",
     .params = "value",
     .annotations = "value: np.ndarray, return: float",
     .kernel = func_median,
     .in_place = func_median_in_place,
     .doc = R"(Calculates the median of the given array.

    Args:
        value (np.ndarray): The values; missing and infinite cells count as 0.

    Returns:
        float: The median; 0.0 for an empty value.

    Examples:
        >>> func_median(np.array([1.0, 2.0, 3.0]))
        np.float64(2.0)
        >>> func_median(np.array([1.0, 2.0, np.nan, None], dtype=object))
        np.float64(0.5)
    )"},
    {.name = "func_average",
     .params = "value, weights=None",
     .annotations = "value: np.ndarray, weights: np.ndarray | None, return: float",
     .kernel = func_average,
     .in_place = func_average_in_place,
     .doc = R"(Calculate the weighted or unweighted average of the given array.

    Args:
        value (np.ndarray): The values; missing and infinite cells count as 0.
        weights (np.ndarray | None, optional): One weight per value; missing
            weights count as 0, and weights that sum to zero are ignored.
            Defaults to None.

    Returns:
        float: The average; 0.0 for an empty value.

    Raises:
        ValueError: When the weights and the values differ in length.

    Examples:
        >>> func_average([1.0, 2.0, 3.0])
        np.float64(2.0)
        >>> func_average([1.0, 2.0, 3.0], [1.0, 2.0, 3.0])
        np.float64(2.3333333333333335)
    )"},
    {.name = "func_mean",
     .params = "value",
     .annotations = "value: np.ndarray, return: float",
     .kernel = func_mean,
     .in_place = func_mean_in_place,
     .doc = R"(Calculate the mean of the given array.

    Args:
        value (np.ndarray): The values; missing and infinite cells count as 0.

    Returns:
        float: The arithmetic mean; 0.0 for an empty value.

    Examples:
        >>> func_mean(np.array([1.0, 2.0, 3.0]))
        np.float64(2.0)
        >>> func_mean(np.array([1.0, 2.0, np.nan, None], dtype=object))
        np.float64(0.75)
    )"},
    {.name = "func_std",
     .params = "value",
     .annotations = "value: np.ndarray, return: float",
     .kernel = func_std,
     .in_place = func_std_in_place,
     .doc = R"(Calculate the standard deviation of the given array.

    Args:
        value (np.ndarray): The values; missing and infinite cells count as 0.

    Returns:
        float: The population standard deviation; 0.0 for an empty value.

    Examples:
        >>> func_std(np.array([1.0, 2.0, 3.0]))
        np.float64(0.816496580927726)
        >>> func_std(np.array([1.0, 2.0, np.nan, None], dtype=object))
        np.float64(0.82915619758885)
    )"},
    {.name = "func_var",
     .params = "value",
     .annotations = "value: np.ndarray, return: float",
     .kernel = func_var,
     .in_place = func_var_in_place,
     .doc = R"(Calculate the variance of the given array.

    Args:
        value (np.ndarray): The values; missing and infinite cells count as 0.

    Returns:
        float: The population variance; 0.0 for an empty value.

    Examples:
        >>> func_var(np.array([1.0, 2.0, 3.0]))
        np.float64(0.6666666666666666)
        >>> func_var(np.array([1.0, 2.0, np.nan, None], dtype=object))
        np.float64(0.6875)
    )"},
    {.name = "func_correlate",
     .params = "arr_x, arr_y, mode=\"valid\"",
     .annotations = "arr_x: np.ndarray, arr_y: np.ndarray, mode: str, return: np.ndarray",
     .kernel = func_correlate,
     .doc = R"(Calculate the correlation between two arrays.

    Args:
        arr_x (np.ndarray): The first series; missing and infinite cells
            count as 0.
        arr_y (np.ndarray): The second series, alike.
        mode (str, optional): numpy's mode: "valid", "same" or "full".
            Defaults to "valid".

    Returns:
        np.ndarray: The sliding dot products of the two series.

    Examples:
        >>> func_correlate(np.array([1, 2, 3]), np.array([1, 2, 3]))
        array([14])
        >>> func_correlate(np.array([1, 2, 3]), np.array([1, 2, 3]), "full")
        array([ 3,  8, 14,  8,  3])
    )"},
    {.name = "func_ma",
     .params = "arr, window",
     .annotations = "arr: np.ndarray, window: int, return: np.ndarray",
     .kernel = func_ma,
     .doc = R"(Calculates the moving average of an array.

    Args:
        arr (np.ndarray): The series; missing and infinite cells count as 0.
        window (int): The number of cells averaged.

    Returns:
        np.ndarray: The mean of every full window, in order.

    Examples:
        >>> func_ma(np.array([1, 2, 3, 4, 5]), 2)
        array([1.5, 2.5, 3.5, 4.5])
        >>> func_ma(np.array([None, 2, 3, 4, 5], dtype=object), 2)
        array([1. , 2.5, 3.5, 4.5])
    )"},
    {.name = "func_return",
     .params = "arr, window",
     .annotations = "arr: np.ndarray, window: int, return: np.ndarray",
     .kernel = func_return,
     .doc =
         R"(Calculate the return of an array by subtracting the shifted array from the original array.

    Args:
        arr (np.ndarray): The series; missing and infinite cells count as 0.
        window (int): How many cells back (forward, when negative) each cell
            is compared with.

    Returns:
        np.ndarray: Each cell minus its partner; 0.0 where there is none or
            the difference is not finite.

    Examples:
        >>> func_return([1.0, 2.0, 3.0], 1)
        array([0., 1., 1.])
        >>> func_return(np.array([1.0, 2.0, np.nan, None], dtype=object), 1)
        array([ 0.,  1., -2.,  0.])
    )"},
    {.name = "func_annualize",
     .params = "value, horizon=5.0, year_base=252.0",
     .annotations = "value: Any, horizon: float, year_base: float, "
                    "return: float | np.ndarray",
     .kernel = func_annualize,
     .doc = R"(Annualizes a given value over a specified horizon and year base.

    Args:
        value (Any): A figure over `horizon` days, or an array of them.
        horizon (float, optional): The days the figure covers. Defaults to
            5.0.
        year_base (float, optional): The days of a year. Defaults to 252.0.

    Returns:
        float | np.ndarray: The value times the square root of year_base
            over horizon; None for cells that are not numbers.

    Examples:
        >>> func_annualize(0.1, 5.0, 252.0)
        np.float64(0.709929573971954)
        >>> func_annualize(np.array([0.1, np.nan, None], dtype=object), 5.0, 252.0)
        array([0.709929573971954, None, None], dtype=object)
    )"},
    {.name = "func_vol_to_var",
     .params = "value, confidence=\"0.95\"",
     .annotations = "value: Any, return: float | np.ndarray",
     .kernel = func_vol_to_var,
     .doc = R"(Calculate the variance from a given value and confidence level.

    Args:
        value (Any): A volatility, or an array of them.
        confidence (optional): The confidence level, one of "0.85", "0.90",
            "0.95", "0.96", "0.97", "0.98" and "0.99" as text. Defaults to
            "0.95".

    Returns:
        float | np.ndarray: The value at risk, a loss as a negative number;
            None for cells that are not numbers.

    Examples:
        >>> func_vol_to_var(0.1, 0.95)
        np.float64(-0.16448536269514724)
        >>> func_vol_to_var(np.array([0.1, np.nan, None], dtype=object), 0.95)
        array([-0.16448536269514724, None, None], dtype=object)
    )"},
    {.name = "func_vol_to_cvar",
     .params = "value, confidence=\"0.95\"",
     .annotations = "value: Any, return: float | np.ndarray",
     .kernel = func_vol_to_cvar,
     .doc =
         R"(Calculate the Conditional Value at Risk (CVaR) for a given value and confidence level.

    Args:
        value (Any): A volatility, or an array of them.
        confidence (optional): The confidence level, one of "0.85", "0.90",
            "0.95", "0.96", "0.97", "0.98" and "0.99" as text. Defaults to
            "0.95".

    Returns:
        float | np.ndarray: The expected loss beyond the value at risk, as a
            negative number; None for cells that are not numbers.

    Examples:
        >>> func_vol_to_cvar(0.1, 0.95)
        np.float64(-0.20627128075074264)
        >>> func_vol_to_cvar(np.array([0.1, np.nan, None], dtype=object), 0.95)
        array([-0.20627128075074264, None, None], dtype=object)
    )"},
    {.name = "func_var_to_vol",
     .params = "value, confidence=\"0.95\"",
     .annotations = "value: Any, return: float | np.ndarray",
     .kernel = func_var_to_vol,
     .doc = R"(Converts a value representing variance to volatility.

    Args:
        value (Any): A value at risk, or an array of them.
        confidence (optional): The confidence level, one of "0.85", "0.90",
            "0.95", "0.96", "0.97", "0.98" and "0.99" as text. Defaults to
            "0.95".

    Returns:
        float | np.ndarray: The volatility; None for cells that are not
            numbers.

    Examples:
        >>> func_var_to_vol(0.1, 0.95)
        np.float64(-0.06079568319117692)
        >>> func_var_to_vol(np.array([0.1, np.nan, None], dtype=object), 0.95)
        array([-0.06079568319117692, None, None], dtype=object)
    )"},
    {.name = "func_scale",
     .params = "value, lower_limit=-1.0, upper_limit=1.0",
     .annotations = "value: np.ndarray, lower_limit: float, upper_limit: float, "
                    "return: np.ndarray",
     .kernel = func_scale,
     .doc =
         R"(Scales the input array `value` to the specified `lower_limit` and `upper_limit` range.

    Args:
        value (np.ndarray): The series; missing and infinite cells count as 0.
        lower_limit (float, optional): Where the most negative cell goes.
            Defaults to -1.0.
        upper_limit (float, optional): Where the largest cell goes. Defaults
            to 1.0.

    Returns:
        np.ndarray: The non-negative cells mapped onto [0, upper_limit] and
            the negative ones onto [lower_limit, 0], less 1e-08.

    Examples:
        >>> func_scale([1.0, 2.0, 3.0], -1.0, 1.0)
        array([0. , 0.5, 1. ])
        >>> func_scale(np.array([1.0, 2.0, np.nan, None], dtype=object), -1.0, 1.0)
        array([0.5, 1. , 0. , 0. ])
    )"},
};

}  // namespace qx::expression::functions::math
