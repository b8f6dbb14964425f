"""The math function module: its frame, every function against its stated results and against a
plain Python rendering of its steps (numpy computed at run time as the oracle), its guards
against integer wrap-around and oversized formats, and its results through `solve`."""

import doctest
import inspect
import itertools
import logging
import types
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression  # noqa: F401
from list_reference import func_shift as ref_shift
from oracles import (
    LAYOUTS,
    assert_same_outcome,
    case_id,
    laid_out,
    outcome,
    recorded,
    ref_float_vectorize,
    run_python,
    same,
    solve,
)
from quorvex.core.log import Logger
from quorvex.sdk.engines.expression.functions import base, math
from quorvex.sdk.engines.expression.functions.math import (
    func_cast_float,
    func_cumsum,
    func_exp,
    func_round,
    func_sum,
)
from quorvex.sdk.engines.helpers import mathematical
from quorvex.sdk.engines.expression.validator import convert_to_external_value

NAN, INF = float("nan"), float("inf")
MODULE = "quorvex.sdk.engines.expression.functions.math"
HAS_SHIFT = hasattr(math, "func_shift_")
needs_shift = pytest.mark.skipif(not HAS_SHIFT, reason="missing function: shift (func_shift_)")

f64, i64 = np.float64, np.int64


def arr(*cells, dtype=None):
    return np.array(cells, dtype=dtype)


def obj(*cells):
    return np.array(cells, dtype=object)


def quiet(call):
    """The outcome of `call()` with numpy's run-time warnings silenced."""
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return outcome(call)


def check(got, expected):
    """`same`, where a plain float expected stands for the numpy float64 the functions give."""
    if type(expected) is float and type(got) is f64:
        expected = f64(expected)
    assert same(got, expected), (got, expected)


# ---------------------------------------------------------------------------------------------
# The module


FUNCTIONS = [
    ("cast_float", "(value: Any, default: Any = None) -> Any", "Casts the given value to a float."),
    ("drop_nan", "(value: numpy.ndarray) -> numpy.ndarray", "Drops NaN values from the input array."),
    ("round", "(value: Any, precision: int = 0) -> float | numpy.ndarray | None",
     "Returns the rounded value of the given number or array."),
    ("floor", "(value: Any, precision: int = 0) -> float | numpy.ndarray | None",
     "Returns the floor of the given value of the given number or array."),
    ("ceil", "(value: Any, precision: int = 0) -> float | numpy.ndarray | None",
     "Returns the ceiling value of the given number or array."),
    ("fix", "(value: Any, precision: int = 0) -> float | numpy.ndarray | None",
     "Returns the rounded towards zero value of the given number or array."),
    ("rint", "(value: Any) -> float | numpy.ndarray | None",
     "Returns the nearest integer of the given number or array."),
    ("clip", "(value: Any, min_value: float | None = None, max_value: float | None = None)"
     " -> float | numpy.ndarray | None",
     "Clips the given value between the specified minimum and maximum values."),
    ("sum", "(value: numpy.ndarray) -> float", "Calculates the sum of the elements."),
    ("cumsum", "(value: numpy.ndarray) -> numpy.ndarray",
     "Calculates the cumulative sum of the elements, treating NaN values as None."),
    ("prod", "(value: numpy.ndarray) -> float",
     "Calculates the product of all elements, treating NaN values as None."),
    ("cumprod", "(value: numpy.ndarray) -> numpy.ndarray",
     "Calculates the cumulative product of elements."),
    ("diff", "(value: numpy.ndarray) -> numpy.ndarray",
     "Calculates the discrete difference of elements."),
    ("exp", "(value: Any) -> float | numpy.ndarray | None",
     "Calculates the exponential of the input value."),
    ("log", "(value: Any) -> float | numpy.ndarray | None",
     "Calculates the natural logarithm of the input value."),
    ("log2", "(value: Any) -> float | numpy.ndarray | None",
     "Calculates the base-2 logarithm of the input value."),
    ("log10", "(value: Any) -> float | numpy.ndarray | None",
     "Calculates the base-10 logarithm of the input value."),
    ("power", "(value: Any, exponent: Any) -> float | numpy.ndarray | None",
     "Calculates the power of a given value raised to the given exponent."),
    ("square", "(value: Any) -> float | numpy.ndarray | None",
     "Calculates the square of the input value."),
    ("sqrt", "(value: Any) -> float | numpy.ndarray | None",
     "Calculates the square root of the input value."),
    ("cbrt", "(value: Any) -> float | numpy.ndarray | None",
     "Calculates the cube root of the input value."),
    ("abs", "(value: Any) -> float | numpy.ndarray | None",
     "Calculates the absolute value of the input value."),
    ("absmax", "(value: numpy.ndarray, default=0.0) -> float | None",
     "Calculates the maximum absolute value from the input array."),
    ("sign", "(value: Any) -> float | numpy.ndarray | None", "Calculates the sign of input value."),
    ("max", "(value: numpy.ndarray, default: Any = 0.0) -> float | None",
     "Calculates the maximum value in the input array."),
    ("min", "(value: numpy.ndarray, default: Any = 0.0) -> float | None",
     "Calculates the minimum value from the input array."),
    ("percentile",
     "(value: numpy.ndarray, percentile: float, interpolation: str = 'linear') -> float",
     "Calculates the percentile of a given array of values."),
    ("quantile", "(value: numpy.ndarray, quantile: float, interpolation: str = 'linear') -> float",
     "Calculates the quantile of a given array."),
    ("median", "(value: numpy.ndarray) -> float", "Calculates the median of the given array."),
    ("average", "(value: numpy.ndarray, weights: numpy.ndarray | None = None) -> float",
     "Calculate the weighted or unweighted average of the given array."),
    ("mean", "(value: numpy.ndarray) -> float", "Calculate the mean of the given array."),
    ("std", "(value: numpy.ndarray) -> float",
     "Calculate the standard deviation of the given array."),
    ("var", "(value: numpy.ndarray) -> float", "Calculate the variance of the given array."),
    ("correlate", "(arr_x: numpy.ndarray, arr_y: numpy.ndarray, mode: str = 'valid')"
     " -> numpy.ndarray", "Calculate the correlation between two arrays."),
    ("ma", "(arr: numpy.ndarray, window: int) -> numpy.ndarray",
     "Calculates the moving average of an array."),
    ("return", "(arr: numpy.ndarray, window: int) -> numpy.ndarray",
     "Calculate the return of an array by subtracting the shifted array from the original array."),
    ("annualize", "(value: Any, horizon: float = 5.0, year_base: float = 252.0)"
     " -> float | numpy.ndarray",
     "Annualizes a given value over a specified horizon and year base."),
    ("vol_to_var", "(value: Any, confidence='0.95') -> float | numpy.ndarray",
     "Calculate the variance from a given value and confidence level."),
    ("vol_to_cvar", "(value: Any, confidence='0.95') -> float | numpy.ndarray",
     "Calculate the Conditional Value at Risk (CVaR) for a given value and confidence level."),
    ("var_to_vol", "(value: Any, confidence='0.95') -> float | numpy.ndarray",
     "Converts a value representing variance to volatility."),
    ("scale", "(value: numpy.ndarray, lower_limit: float = -1.0, upper_limit: float = 1.0)"
     " -> numpy.ndarray",
     "Scales the input array `value` to the specified `lower_limit` and `upper_limit` range."),
    ("to_float_fixed", "(x: float, precision: float) -> float", None),
    ("round_down", "(num: float, decimals: int = 0)", None),
    ("round_up", "(num: float, decimals: int = 0)", None),
]  # fmt: skip
HELPERS = ["annualize", "float_equals", "scale", "vol_to_var", "vol_to_cvar", "var_to_vol"]


def test_module_binds_its_imports_then_the_logger_then_the_functions_in_order():
    names = [n for n in vars(math) if not n.startswith("__")]
    imports = ["Any", "np", "Logger", "float_vectorize", "cast_int"]
    imports += ["func_shift_"] * HAS_SHIFT + HELPERS + ["log"]
    assert names == imports + ["func_" + name for name, _, _ in FUNCTIONS]
    assert math.np is np and math.float_vectorize is base.float_vectorize
    assert all(getattr(math, h) is getattr(mathematical, h) for h in HELPERS)
    assert isinstance(math.log, Logger) and math.log.name == MODULE


def test_function_table_lists_the_45_names():
    table = base.get_functions()
    for name, _, _ in FUNCTIONS:
        assert table[name] is getattr(math, "func_" + name)
    # The logger, the helpers and the registry's tools are no expression functions.
    assert table["log"] is math.func_log and table["scale"] is math.func_scale
    assert not {"float_vectorize", "cast_int", "float_equals"} & set(table)


@needs_shift
def test_shift_is_bound_under_a_second_name():
    from quorvex.sdk.engines.expression.functions import list as list_module

    table = base.get_functions()
    assert math.func_shift_ is list_module.func_shift
    assert table["shift_"] is table["shift"] is math.func_shift_


@pytest.mark.parametrize("name, signature, first_line", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_function_frame(name, signature, first_line):
    function = getattr(math, "func_" + name)
    assert function.__name__ == "func_" + name and function.__module__ == MODULE
    assert str(inspect.signature(function)) == signature
    if first_line is None:
        assert function.__doc__ is None
    else:
        assert function.__doc__.splitlines()[0] == first_line
        sections = ["Args:", "Returns:", "Examples:"]
        if name in ("clip", "average"):
            sections.insert(2, "Raises:")
        found = [line.strip() for line in function.__doc__.splitlines() if line.strip() in
                 ("Args:", "Returns:", "Raises:", "Examples:")]  # fmt: skip
        assert found == sections


def test_docstring_examples_hold():
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    parser = doctest.DocTestParser()
    for name, _, first_line in FUNCTIONS:
        if first_line is None or (name == "return" and not HAS_SHIFT):
            continue
        function = getattr(math, "func_" + name)
        test = parser.get_doctest(function.__doc__, dict(vars(math)), name, None, 0)
        with np.errstate(all="ignore"):
            runner.run(test, out=lambda text: pytest.fail(text))
    assert runner.failures == 0


# ---------------------------------------------------------------------------------------------
# cast_float


CAST_SCALARS = [
    (None, (), None), (None, (0.0,), 0.0), (None, (2,), 2.0), (10, (), np.int64(10)),
    (10.5, (0.0,), np.float64(10.5)), (True, (), np.True_), ("10.5", (), np.float64(10.5)),
    ("True", (), None), ("None", (3,), 3.0), ("abc", (0.0,), 0.0), (NAN, (), None),
    (INF, (), None), (INF, (1,), 1.0), (NAN, (NAN,), NAN), ("inf", (0.0,), 0.0),
    ("", (0.0,), 0.0), (None, ("text",), "text"),
]  # fmt: skip


CAST_ARRAYS = [
    ([None] * 5, (0.0,), np.zeros(5)),
    (["1.1", "2.0", 6, None, False, NAN, INF], (),
     np.array([1.1, 2.0, 6.0, None, 0.0, None, None], dtype=object)),
    (["1.1", "2.0", 6, None, False, NAN, INF], (5,), np.array([1.1, 2.0, 6.0, 5.0, 0.0, 5, 5.0])),
    ([None], (), np.array([None], dtype=object)),
    ([None], (0.0,), np.array([0.0])),
    ([None, 10, 10.5, True, "10.5", "abc"], (8,), np.array([8.0, 10.0, 10.5, 1.0, 10.5, 8.0])),
]  # fmt: skip


@pytest.mark.parametrize("cells, default, expected", CAST_ARRAYS, ids=repr)
def test_cast_float_arrays(cells, default, expected):
    value = np.array(cells, dtype=object)
    kept = value.copy()
    assert same(func_cast_float(value, *default), expected)
    assert same(value, kept)


def test_cast_float_edges():
    assert same(func_cast_float(np.array([])), np.array([]))
    assert same(func_cast_float(np.array([1, 2])), np.array([1, 2]))
    assert same(func_cast_float([1.5, None]), np.array([1.5, None], dtype=object))
    assert same(func_cast_float(np.array([True, False])), np.array([True, False]))
    with pytest.raises(TypeError):
        func_cast_float(np.ones((2, 2)))
    with pytest.raises(TypeError):
        func_cast_float()


# ---------------------------------------------------------------------------------------------
# round


ROUND = [
    (None, (), None), (5.123, (None,), None), (5, (), np.int64(5)), (-5, (2,), np.int64(-5)),
    (123, (-2,), np.int64(100)), (-123, (-2,), np.int64(-100)), (123.123, (-2,), 100.0),
    (5.123, (), 5.0), (-5.123, (2,), -5.12), (1.2345, (2,), 1.23), (2.675, (2,), 2.68),
    (0.125, (2,), 0.12), (1.005, (2,), 1.0), (0.15, (1,), 0.2), (2.5, (), 2.0), (-0.5, (), -0.0),
    (-40.0, (-2,), -0.0), (-40, (-2,), np.int64(0)), (250, (-2,), np.int64(200)),
    (5.678, (2.9,), 5.68), (5.678, ("1",), 5.7), (5.678, ("1.0",), None), (INF, (2,), INF),
    ("abc", (), None), ("5.123", ("2",), 5.12), (-0.004, (2,), -0.0),
]  # fmt: skip


@pytest.mark.parametrize(
    "function, value, extra, expected",
    [(func_cast_float, *row) for row in CAST_SCALARS] + [(func_round, *row) for row in ROUND],
    ids=case_id,
)
def test_scalars(function, value, extra, expected):
    if type(expected) is float:
        expected = np.float64(expected)  # a float result is numpy's float64
    assert same(function(value, *extra), expected)


ROUND_ARRAYS = [
    (np.array([]), (), np.array([])),
    (np.array([1.123]), (), np.array([1.0])),
    (np.array([1.123, None], dtype=object), (), np.array([1.0, None], dtype=object)),
    (np.array([-1.123, -2.123]), (2,), np.array([-1.12, -2.12])),
    (np.array([1123, 2173]), (-2,), np.array([1100, 2200])),
    (np.array([1123, 2173], dtype=np.int32), (2,), np.array([1123, 2173], dtype=np.int32)),
    (np.array([1.2345, NAN, None], dtype=object), (2,), np.array([1.23, None, None], dtype=object)),
    (np.array([1.5, INF]), (), np.array([2.0, INF])),
    (np.array([INF, NAN]), (), np.array([INF, None], dtype=object)),
    (np.array([1.0, 2.0]), (None,), None),
]  # fmt: skip


@pytest.mark.parametrize("value, precision, expected", ROUND_ARRAYS, ids=repr)
def test_round_arrays(value, precision, expected):
    assert same(func_round(value, *precision), expected)


@pytest.mark.parametrize(
    "value", [0.5, 1.5, 2.5, -2.5, 1234.5678, np.array([0.125, 0.375, 7.5, -1.5]), "3.5", None],
    ids=repr,
)  # fmt: skip
@pytest.mark.parametrize("precision", [0, 1, 2, -1, True])
def test_round_follows_numpy(value, precision):
    # numpy's own rounding of the numeric reading, None where it is NaN.
    expected = ref_float_vectorize(np.round, False, None, value, int(precision))
    assert same(func_round(value, precision), expected)


def long_rounding_column(gap):
    # Past the length where the wide loops take over, with an odd tail: halves, negative zero,
    # magnitudes about and past 2**52 (every float there is an integer), infinities.
    rng = np.random.default_rng(3)
    x = np.round(rng.standard_normal(5003) * 1e3, 3)
    specials = [0.5, 1.5, 2.5, -0.5, -2.5, -0.0, 0.005, 0.015, 2.0**52 - 0.5, 2.0**52 + 2,
                -(2.0**53) + 1, 1e200, -1e200, INF, -INF]  # fmt: skip
    x[: len(specials)] = specials
    x[-len(specials):] = specials
    if gap:
        x[2500] = NAN
    return x


@pytest.mark.parametrize("gap", [False, True], ids=["no gap", "a NaN"])
@pytest.mark.parametrize("precision", [0, 2, -1])
def test_round_over_a_long_column_is_numpy_s_bit_for_bit(gap, precision):
    x = long_rounding_column(gap)
    expected = ref_float_vectorize(np.round, False, None, x, precision)
    assert same(func_round(x, precision), expected)


# ---------------------------------------------------------------------------------------------
# exp, sum, cumsum


MAPS = [
    (func_exp, np.exp, [None, NAN, INF, -INF, 0, -1, 1, -2.5, 2.5, "-2.5", "2.5", "abc",
                        np.array([-2.5, 2.5]), np.array(["-2.5", "2.5"]),
                        np.array([-2.5, 2.5, None], dtype=object), np.array([], dtype=float),
                        np.array([1000.0])]),
    (func_sum, np.nansum, [None, 5, -5, 5.123, "5.123", "abc", True, INF,
                           np.array([]), np.array([None], dtype=object),
                           np.array([2.5, 3.7, 1.8, -4.2]), np.array([1, None, 3], dtype=object),
                           np.array([1, 2, 3]), np.array(["-1", "0", "1"]),
                           np.array([1.0, 2.0, NAN, None], dtype=object), [1.0, 2.0, 3.0],
                           np.array([INF, -INF]), []]),
    (func_cumsum, np.nancumsum, [None, 5, 5.7, "7", np.array([]), np.array([None], dtype=object),
                                 np.array([0, 1, 2, None], dtype=object), np.array([0, 1, 2]),
                                 np.array(["1", "-1", "1"]), np.array([1.1, -2.2, 3.3]),
                                 np.array([INF, -INF, 1.0]), np.array([1.0, INF]), []]),
]  # fmt: skip


@pytest.mark.parametrize(
    "function, routine, value",
    [(f, r, v) for f, r, values in MAPS for v in values],
    ids=lambda x: getattr(x, "__name__", repr(x)),
)
def test_maps_follow_numpy(function, routine, value):
    with np.errstate(all="ignore"):
        expected = outcome(lambda: ref_float_vectorize(routine, False, None, value))
        got = outcome(lambda: function(value))
    assert_same_outcome(got, expected)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_stated_results():
    assert func_exp(1.0) == 2.718281828459045 and type(func_exp(1.0)) is np.float64
    assert same(func_sum(np.array([2.5, 3.7, 1.8, -4.2])), np.float64(3.8))
    assert same(func_sum(np.array([1, 2, 3])), np.int64(6))
    assert same(func_sum(None), np.float64(0.0))
    assert same(func_cumsum(np.array([0, 1, 2, None], dtype=object)), np.array([0.0, 1, 3, 3]))
    assert same(func_cumsum(np.array([INF, -INF, 1.0])), np.array([INF, None, None], dtype=object))
    assert same(func_exp(np.array([-2.5, 2.5, None], dtype=object)),
                np.array([0.0820849986238988, 12.182493960703473, None], dtype=object))  # fmt: skip


# ---------------------------------------------------------------------------------------------
# The steps of each function, written plainly in Python with numpy and pandas. The element-wise
# maps and the rounding family read booleans as integers; the oracle does so too.


def ref_cast_int(value):
    try:
        return int(value)
    except Exception:
        return None


def ref_ints(value):
    reading = pd.to_numeric(value, errors="coerce")
    if isinstance(reading, (bool, np.bool_)):
        return int(reading)
    if isinstance(reading, np.ndarray) and reading.dtype == bool:
        return reading.astype(np.int64)
    return reading


def ref_no_wrap(reading, operand, result_of):
    """OverflowError when an integer cell's exact result leaves the reading's integer type (an
    operand outside that type numpy refuses itself)."""
    a = np.asarray(reading)
    if a.dtype.kind not in "iu" or not isinstance(operand, int):
        return
    info = np.iinfo(a.dtype)
    if not info.min <= operand <= info.max:
        return
    for cell in a.ravel().tolist():
        if not info.min <= result_of(cell) <= info.max:
            raise OverflowError(f"integer result out of bounds for {a.dtype}")


def ref_cast_float(value, default=None):
    return ref_float_vectorize(np.array, True, default, value)


def ref_drop_nan(value):
    value = ref_cast_float(value, np.nan)
    return value[np.isfinite(value)]


def ref_round(value, precision=0):
    precision = ref_cast_int(precision)
    if precision is None:
        return None
    return ref_float_vectorize(np.round, False, None, value, precision)


def numpy_fix(value):
    """numpy's fix, the oracle of `fix`, without the notice that numpy 2.5 gives at each call
    (it deprecates fix in favour of trunc)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return np.fix(value)


def ref_rounding(routine):
    def rounded(value, precision=0):
        precision = ref_cast_int(precision)
        if precision is None:
            return None
        if precision == 0:
            return ref_float_vectorize(routine, False, None, ref_ints(value))
        if precision > 4300:  # a factor no float or 64-bit integer holds is never built
            raise OverflowError(f"10 ** {precision} is too large for a scale factor")
        factor = 10**precision
        value = ref_ints(value)
        if factor >= 1:
            ref_no_wrap(value, factor, lambda cell: cell * factor)
        value = ref_float_vectorize(np.multiply, False, np.nan, value, factor)
        value = ref_float_vectorize(routine, False, np.nan, value)
        return ref_float_vectorize(np.true_divide, False, None, value, factor)

    return rounded


def ref_clip(value, min_value=None, max_value=None):
    value = ref_cast_float(value, default=np.nan)
    if min_value is None and max_value is None:
        raise ValueError("One of min_value or max_value must be given.")
    if min_value is not None:
        min_value = float(min_value)
    if max_value is not None:
        max_value = float(max_value)
    return ref_float_vectorize(np.clip, False, None, value, min_value, max_value)


def ref_map(routine):
    def mapped(value):
        value = ref_ints(value)
        if routine is np.square:
            ref_no_wrap(value, 2, lambda cell: cell**2)
        return ref_float_vectorize(routine, False, None, value)

    return mapped


def ref_total(routine):
    return lambda value: ref_float_vectorize(routine, False, None, value)


def ref_power(value, exponent):
    exponent = ref_cast_int(exponent)
    if exponent is None:
        return None
    value = ref_ints(value)
    if exponent >= 0:
        ref_no_wrap(value, exponent, lambda cell: cell**exponent)
    return ref_float_vectorize(np.power, False, None, value, exponent)


def ref_diff(value):
    return np.diff(ref_cast_float(value, default=0.0))


def ref_extreme(routine):
    def extreme(value, default=0.0):
        default = float(default)
        if len(value) == 0:
            return default
        return ref_float_vectorize(routine, False, default, value)

    return extreme


def ref_absmax(value, default=0.0):
    default = float(default)
    if len(value) == 0:
        return default
    value = ref_cast_float(value, default=np.nan)
    value_min, value_max = np.nanmin(value), np.nanmax(value)
    return ref_cast_float(max((value_max, value_min), key=abs), default=default)


def ref_order_statistic(routine):
    def statistic(value, q, interpolation="linear"):
        if len(value) == 0:
            return 0.0
        value = ref_cast_float(value, default=0.0)
        return routine(value, float(q), method=str(interpolation))

    return statistic


def ref_summary(routine, zero):
    def summary(value):
        if len(value) == 0:
            return 0.0
        return routine(ref_cast_float(value, default=zero))

    return summary


def ref_average(value, weights=None):
    if len(value) == 0:
        return 0.0
    value = ref_cast_float(value, default=0)
    if weights is None:
        return np.average(value)
    if len(value) != len(weights):
        raise ValueError("Value and weights must have the same length.")
    weights = ref_cast_float(weights, default=0)
    if mathematical.float_equals(np.sum(weights), 0.0):
        weights = None
    return np.average(value, weights=weights)


def ref_correlate(arr_x, arr_y, mode="valid"):
    arr_x, arr_y = ref_cast_float(arr_x, default=0.0), ref_cast_float(arr_y, default=0.0)
    return np.correlate(arr_x, arr_y, mode=str(mode))


def ref_ma(arr, window):
    arr = ref_cast_float(arr, default=0.0)
    window = int(window)
    return np.convolve(arr, np.ones(window), "valid") / window


def ref_return(arr, window):
    if len(arr) == 0:
        return np.array([])
    arr = ref_cast_float(arr, default=0.0)
    window = int(window)
    shifted_arr = ref_shift(arr, window).astype("float")
    result = np.subtract(arr, shifted_arr)
    result[np.logical_not(np.isfinite(result))] = 0.0
    return result


def ref_scale(value, lower_limit=-1.0, upper_limit=1.0):
    value = ref_cast_float(value, default=0.0).astype("float")
    lower_limit, upper_limit = float(lower_limit), float(upper_limit)
    return ref_float_vectorize(mathematical.scale, False, None, value, lower_limit, upper_limit)


def ref_annualize(value, horizon=5.0, year_base=252.0):
    horizon, year_base = float(horizon), float(year_base)
    return ref_float_vectorize(mathematical.annualize, False, None, value, horizon, year_base)


def ref_risk(helper):
    return lambda value, confidence="0.95": ref_float_vectorize(
        helper, False, None, value, str(confidence)
    )


def ref_to_float_fixed(x, precision):
    str_format = "%." + "%d" % (precision,) + "f"
    return float(str_format % float(x))


def ref_round_deprecated(routine):
    return lambda num, decimals=0: float(routine(num * 10**decimals) / 10**decimals)


# ---------------------------------------------------------------------------------------------
# Generated inputs against the steps

TEXTS = ["1.5", "-2", "abc", "", "inf", " 3 ", "1e3", "-0.0", "None"]
CELL = st.one_of(
    st.none(), st.booleans(), st.integers(-1000, 1000), st.floats(width=64),
    st.sampled_from(TEXTS + [3037000500.0, 2.0**62, 1e18, 9.3e18]),
)  # fmt: skip
FLOATS = st.lists(st.floats(width=64), max_size=9).map(lambda c: np.array(c, dtype=float))
SMALL_INTS = st.lists(st.integers(-(10**6), 10**6), max_size=9).map(
    lambda c: np.array(c, dtype=np.int64)
)
SERIES = st.one_of(
    FLOATS,
    SMALL_INTS,
    st.lists(st.booleans(), max_size=6).map(lambda c: np.array(c, dtype=bool)),
    st.lists(CELL, max_size=9).map(lambda c: np.array(c, dtype=object)),
    st.lists(st.sampled_from(TEXTS), min_size=1, max_size=6).map(np.array),
    st.lists(CELL, max_size=6),
    st.lists(st.floats(-1e3, 1e3), min_size=1, max_size=4).map(lambda c: np.array([c, c])),
)
VALUES = st.one_of(SERIES, CELL)
PRECISIONS = st.one_of(st.integers(-12, 12), st.sampled_from([None, "2", "2.0", 2.7, -2.7, True,
                                                              NAN, "abc", 10**20, -(10**20)]))
WINDOWS = st.one_of(st.integers(-12, 12), st.sampled_from(["2", "2.5", 2.9, None, NAN, True]))
CONFIDENCES = st.sampled_from(["0.85", "0.90", "0.95", "0.99", 0.95, 0.9, "0.950", None, 1])
BOUNDS = st.one_of(st.none(), st.floats(-10, 10), st.sampled_from([NAN, INF, -INF, "5", "x"]))
QUANTILES = st.one_of(st.floats(0, 1), st.sampled_from([-0.5, 1.5, "0.5", "x", None]))
METHODS = st.sampled_from(["linear", "lower", "higher", "midpoint", "nearest", "bogus", None])

# name: (reference, strategies of the arguments after the value)
STEPS = {
    "cast_float": (ref_cast_float, [st.sampled_from([None, 0.0, 0, NAN, "x", 7])]),
    "drop_nan": (ref_drop_nan, []),
    "round": (ref_round, [PRECISIONS]),
    "floor": (ref_rounding(np.floor), [PRECISIONS]),
    "ceil": (ref_rounding(np.ceil), [PRECISIONS]),
    "fix": (ref_rounding(numpy_fix), [PRECISIONS]),
    "rint": (ref_total(np.rint), []),
    "clip": (ref_clip, [BOUNDS, BOUNDS]),
    "sum": (ref_total(np.nansum), []),
    "cumsum": (ref_total(np.nancumsum), []),
    "prod": (ref_total(np.nanprod), []),
    "cumprod": (ref_total(np.nancumprod), []),
    "diff": (ref_diff, []),
    "exp": (ref_map(np.exp), []),
    "log": (ref_map(np.log), []),
    "log2": (ref_map(np.log2), []),
    "log10": (ref_map(np.log10), []),
    "power": (ref_power, [st.one_of(st.integers(-3, 3), st.sampled_from(["2", "2.5", 2.9, None]))]),
    "square": (ref_map(np.square), []),
    "sqrt": (ref_map(np.sqrt), []),
    "cbrt": (ref_map(np.cbrt), []),
    "abs": (ref_map(np.fabs), []),
    "sign": (ref_map(np.sign), []),
    "absmax": (ref_absmax, [st.sampled_from([0.0, 1, "10.0", NAN, INF, "x", None])]),
    "max": (ref_extreme(np.nanmax), [st.sampled_from([0.0, 1, "10.0", NAN, -INF, "x"])]),
    "min": (ref_extreme(np.nanmin), [st.sampled_from([0.0, 1, "10.0", NAN, INF, None])]),
    "percentile": (ref_order_statistic(np.percentile),
                   [QUANTILES.map(lambda q: q * 100 if isinstance(q, float) else q), METHODS]),
    "quantile": (ref_order_statistic(np.quantile), [QUANTILES, METHODS]),
    "median": (ref_summary(np.median, 0.0), []),
    "mean": (ref_summary(np.mean, 0), []),
    "std": (ref_summary(np.std, 0), []),
    "var": (ref_summary(np.var, 0), []),
    "average": (ref_average, [st.one_of(st.none(), SERIES)]),
    "correlate": (ref_correlate, [SERIES, st.sampled_from(["valid", "same", "full", "x"])]),
    "ma": (ref_ma, [WINDOWS]),
    "scale": (ref_scale, [BOUNDS, BOUNDS]),
    "annualize": (ref_annualize, [st.sampled_from([5.0, 1, "1.0", 0, -5.0, "x"]),
                                  st.sampled_from([252.0, 252, "252", 0, "x"])]),
    "vol_to_var": (ref_risk(mathematical.vol_to_var), [CONFIDENCES]),
    "vol_to_cvar": (ref_risk(mathematical.vol_to_cvar), [CONFIDENCES]),
    "var_to_vol": (ref_risk(mathematical.var_to_vol), [CONFIDENCES]),
    "to_float_fixed": (ref_to_float_fixed, [st.one_of(st.integers(-2, 30), st.sampled_from(
        [2.9, -0.5, True, None, "2", NAN, INF]))]),
    # (decimals stay small: the plain steps repeat a list or text 10 ** decimals times)
    "round_down": (ref_round_deprecated(np.floor), [st.one_of(st.integers(-4, 4),
                                                              st.sampled_from([2.0, None, "2"]))]),
    "round_up": (ref_round_deprecated(np.ceil), [st.one_of(st.integers(-4, 4),
                                                           st.sampled_from([2.0, None, "2"]))]),
}  # fmt: skip
if HAS_SHIFT:
    STEPS["return"] = (ref_return, [WINDOWS])


@pytest.mark.parametrize("name", list(STEPS))
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_generated_inputs_follow_the_steps(name, data):
    reference, extras = STEPS[name]
    args = [data.draw(VALUES, label="value")] + [data.draw(s, label="arg") for s in extras]
    logging.disable(logging.WARNING)  # the deprecation notices
    try:
        expected = quiet(lambda: reference(*args))
        got = quiet(lambda: getattr(math, "func_" + name)(*args))
    finally:
        logging.disable(logging.NOTSET)
    assert_same_outcome(got, expected)


# ---------------------------------------------------------------------------------------------
# Stated results: casting and rounding


DROP_NAN = [
    (np.array([]), np.array([])),
    (obj(None, None), np.array([])),
    (obj(1, "abc", None, "123", False, True), arr(1.0, 123.0, 0.0, 1.0)),
    (arr("abc", "123"), arr(123.0)),
    (["abc", "123"], arr(123.0)),
    (arr(1, 2, 3), arr(1, 2, 3)),
    (arr(NAN, 5, NAN, 5.5, NAN), arr(5.0, 5.5)),
    (arr(INF, 5, -INF, 5.5, NAN), arr(5.0, 5.5)),
    ([1.0, 2.0, NAN, None, 3.0, INF], arr(1.0, 2.0, 3.0)),
    (5.5, arr(5.5)),
    (None, np.array([])),
    (NAN, np.array([])),
    (INF, np.array([])),
    ("abc", np.array([])),
]


@pytest.mark.parametrize("value, expected", DROP_NAN, ids=repr)
def test_drop_nan(value, expected):
    check(math.func_drop_nan(value), expected)


# value, precision, floor, ceil, fix. numpy 2 keeps integers integral under floor, ceil and fix,
# so the rows of integer input at precision 0 give integers.
ROUNDING = [
    (None, 0, None, None, None),
    (5, 0, i64(5), i64(5), i64(5)),
    (-5, 0, i64(-5), i64(-5), i64(-5)),
    (5.123, 0, 5.0, 6.0, 5.0),
    (-5.567, 0, -6.0, -5.0, -5.0),
    (np.array([]), 0, np.array([]), np.array([]), np.array([])),
    (obj(1.123, None), 0, obj(1.0, None), obj(2.0, None), obj(1.0, None)),
    (arr(1.123, 2.567), 0, arr(1.0, 2.0), arr(2.0, 3.0), arr(1.0, 2.0)),
    (arr(-1.123, -2.567), 0, arr(-2.0, -3.0), arr(-1.0, -2.0), arr(-1.0, -2.0)),
    (None, 2, None, None, None),
    (5.123, 2, 5.12, 5.13, 5.12),
    (1.2345, 2, 1.23, 1.24, 1.23),
    (-5.567, 2, -5.57, -5.56, -5.56),
    ("5.123", "2", 5.12, 5.13, 5.12),
    ("-5.567", "2", -5.57, -5.56, -5.56),
    (np.array([]), 2, np.array([]), np.array([]), np.array([])),
    (obj(1.123, None), 2, obj(1.12, None), obj(1.13, None), obj(1.12, None)),
    (arr(1.123, 2.567), 2, arr(1.12, 2.56), arr(1.13, 2.57), arr(1.12, 2.56)),
    (arr(-1.123, -2.567), 2, arr(-1.13, -2.57), arr(-1.12, -2.56), arr(-1.12, -2.56)),
    (obj(1.2345, NAN, None), 2, obj(1.23, None, None), obj(1.24, None, None),
     obj(1.23, None, None)),
    (arr("1.123", "2.567"), 2, arr(1.12, 2.56), arr(1.13, 2.57), arr(1.12, 2.56)),
    (arr("-1.123", "-2.567"), "2", arr(-1.13, -2.57), arr(-1.12, -2.56), arr(-1.12, -2.56)),
    # further edges
    ("5.567", None, None, None, None),
    (arr(1.5, 2.5), "abc", None, None, None),
    (arr(1.5, 2.5), "2.0", None, None, None),
    (arr(1.5, 2.5), NAN, None, None, None),
    (5.123, 2.7, 5.12, 5.13, 5.12),
    (5.123, False, 5.0, 6.0, 5.0),
    (arr("1.5", "abc"), 0, obj(1.0, None), obj(2.0, None), obj(1.0, None)),
    ([1.5, None], 0, obj(1.0, None), obj(2.0, None), obj(1.0, None)),
    (INF, 0, INF, INF, INF),
    (INF, 2, INF, INF, INF),
    (arr(-INF, 1.2), 0, arr(-INF, 1.0), arr(-INF, 2.0), arr(-INF, 1.0)),
    (-0.4, 0, -1.0, -0.0, -0.0),
    (0.29, 2, 0.28, 0.29, 0.28),
    (0.07, 2, 0.07, 0.08, 0.07),
    (1e308, 2, INF, INF, INF),
    (123.4, -1, 120.0, 130.0, 120.0),
    (-123.4, -1, -130.0, -120.0, -120.0),
    (True, 0, i64(1), i64(1), i64(1)),  # booleans are read as integers
    (arr(True, False), 2, arr(1.0, 0.0), arr(1.0, 0.0), arr(1.0, 0.0)),
]  # fmt: skip


@pytest.mark.parametrize("value, precision, floor, ceil, fix", ROUNDING, ids=repr)
def test_floor_ceil_fix(value, precision, floor, ceil, fix):
    for name, result in [("floor", floor), ("ceil", ceil), ("fix", fix)]:
        # numpy's own `fix` warns that it is deprecated; `fix` must give its values silently.
        with np.errstate(over="ignore"), warnings.catch_warnings():
            warnings.simplefilter("error", DeprecationWarning)
            check(getattr(math, "func_" + name)(value, precision), result)


def test_fix_calls_a_rebound_fix(monkeypatch):
    calls = []

    def toward_minus_infinity(value):
        calls.append(value)
        return np.floor(value)

    monkeypatch.setattr(math.np, "fix", toward_minus_infinity)  # numpy's own attribute
    check(math.func_fix(arr(-1.5, 2.5)), arr(-2.0, 2.0))
    check(math.func_fix(-5.567, 2), -5.57)
    assert len(calls) == 2
    monkeypatch.undo()
    stand_in = types.ModuleType("numpy_stand_in")  # the module's `np` rebound
    stand_in.fix = toward_minus_infinity
    monkeypatch.setattr(math, "np", stand_in)
    check(math.func_fix(-0.5), -1.0)
    assert len(calls) == 3


class OwnFix(np.ndarray):
    """An array whose np.fix rounds toward minus infinity, through __array_function__."""

    def __array_function__(self, func, types, args, kwargs):
        if func is np.fix:
            return np.floor(np.asarray(args[0]))
        return super().__array_function__(func, types, args, kwargs)


@pytest.mark.parametrize("precision", [0, 2])
def test_fix_of_an_array_that_overrides_fix_calls_its_fix(precision):
    # numpy's trunc stands in for its fix only for data that cannot override fix.
    value = arr(-1.555, 2.5).view(OwnFix)
    got = math.func_fix(value, precision)
    check(got, ref_rounding(numpy_fix)(value, precision))
    check(got, arr(-2.0, 2.0) if precision == 0 else arr(-1.56, 2.5))


def test_fix_refuses_what_numpy_s_fix_refuses():
    # numpy's trunc stands in for its fix only where fix is a call of trunc: the error of a value
    # that numpy refuses names what numpy's own fix runs.
    value = np.timedelta64(3, "D")
    assert_same_outcome(outcome(lambda: math.func_fix(value)), outcome(lambda: numpy_fix(value)))


RINT = [
    (None, None), (5, 5.0), (-5, -5.0), (5.123, 5.0), (-5.567, -6.0), (1.2345, 1.0),
    ("5.123", 5.0), ("-5.567", -6.0), (np.array([]), np.array([])),
    (obj(1.123, None), obj(1.0, None)), (arr(1.123, 2.567), arr(1.0, 3.0)),
    (arr(-1.123, -2.567), arr(-1.0, -3.0)), (arr("1.123", "2.567"), arr(1.0, 3.0)),
    (arr("-1.123", "-2.567"), arr(-1.0, -3.0)), (obj(1.2345, NAN, None), obj(1.0, None, None)),
    (0.5, 0.0), (1.5, 2.0), (2.5, 2.0), (-0.5, -0.0), (-0.4, -0.0), (7, 7.0),
    (arr(1.5, INF), arr(2.0, INF)), (arr(INF, NAN), obj(INF, None)), ("abc", None),
]  # fmt: skip


@pytest.mark.parametrize("value, expected", RINT, ids=repr)
def test_rint(value, expected):
    check(math.func_rint(value), expected)


def test_round_and_rint_leave_booleans_to_numpy():
    assert same(math.func_round(True), np.float16(1.0))
    assert same(math.func_rint(np.array([True, False])), np.array([1.0, 0.0], dtype=np.float16))
    with pytest.raises(TypeError):  # numpy refuses to scale booleans
        math.func_round(np.array([True]), 1)


CLIP = [
    (None, (-5, 5), None), (None, (5,), None), (5, (0, 10), 5.0), (15, (None, 10), 10.0),
    (-5, (0, 10), 0.0), (5.5, (0, 10), 5.5), (15.5, (0, 10), 10.0), (-5.5, (0, 10), 0.0),
    ("-5", ("0", "10"), 0.0), ("5.5", ("0", "10"), 5.5), ("-5", ("0", NAN), None),
    ("11", (NAN, "10"), None), ("-5", ("0", INF), 0.0), ("-5", ("0", -INF), -INF),
    ("11", (INF, "10"), 10.0), ("11", (-INF, "10"), 10.0), (INF, (0, 10), None),
    (obj(None), (-5, 5), obj(None)), (obj(-1, None, None, 15), (5, 10), obj(5.0, None, None, 10.0)),
    (arr(-1, 5, 10, 15), (0,), arr(0.0, 5.0, 10.0, 15.0)),
    (arr(-1, 5, 10, 15), (None, 10), arr(-1.0, 5.0, 10.0, 10.0)),
    (arr(-1, 5, 10, 15), (0, 10), arr(0.0, 5.0, 10.0, 10.0)),
    (arr("-1", "5", "10", "15"), (0, 10), arr(0.0, 5.0, 10.0, 10.0)),
    (arr(1.0, 2.0), (NAN, 5), obj(None, None)), (np.array([]), (0,), np.array([])),
    (arr(1.0, 7.0), (6, 5), arr(5.0, 5.0)), (5, (0.0,), 5.0), (-1, (False,), 0.0),
    (arr(-INF, 1.0, NAN, 12.0, INF), (0, 10), obj(None, 1.0, None, 10.0, None)),
    (arr(-INF, 0.0, 1.0, 0.0, 12.0)[::2], (0, 10), obj(None, 1.0, 10.0)),
]  # fmt: skip


@pytest.mark.parametrize("value, bounds, expected", CLIP, ids=repr)
def test_clip(value, bounds, expected):
    check(math.func_clip(value, *bounds), expected)


@pytest.mark.parametrize("args, error", [
    (("-5", "0", "invalid"), ValueError), (("-5", "invalid", "0"), ValueError),
    ((5,), ValueError), ((None,), ValueError), ((np.array([]),), ValueError),
    ((5, np.array([1.0, 2.0])), TypeError), ((np.ones((2, 2)), 1), TypeError),
])  # fmt: skip
def test_clip_errors(args, error):
    with pytest.raises(error) as caught:
        math.func_clip(*args)
    if len(args) == 1:
        assert str(caught.value) == "One of min_value or max_value must be given."


# ---------------------------------------------------------------------------------------------
# Deprecated rounding aliases


NOTICES_FROM = math  # the module whose deprecation notices the `notices` fixture records


@pytest.mark.parametrize("args, fixed, down, up", [
    ((3.14159, 2), 3.14, 3.14, 3.15), ((2.71828, 3), 2.718, 2.718, 2.719),
    ((1.23456789, 4), 1.2346, 1.2345, 1.2346), ((0.123456789, 6), 0.123457, 0.123456, 0.123457),
    ((10, 0), 10.0, 10.0, 10.0), ((-3.14159, 2), -3.14, -3.15, -3.14),
    ((123.4, -1), ValueError, 120.0, 130.0), ((2.675, 2), 2.67, 2.67, 2.68),
    ((1.25, 1), 1.2, 1.2, 1.3), ((0.29, 2), 0.29, 0.28, 0.29), ((4.35, 2), 4.35, 4.34, 4.35),
    ((1.005, 2), 1.0, 1.0, 1.01), ((INF, 2), INF, INF, INF), ((5, np.int64(19)), 5.0, 5.0, 5.0),
])  # fmt: skip
def test_deprecated_aliases(notices, args, fixed, down, up):
    functions = ("to_float_fixed", "round_down", "round_up")
    for name, expected in zip(functions, (fixed, down, up)):
        if expected is ValueError:
            with pytest.raises(ValueError, match="unsupported format character '-'"):
                math.func_to_float_fixed(*args)
        else:
            got = getattr(math, "func_" + name)(*args)
            assert type(got) is float and same(got, expected), (name, got)
    assert notices == [
        "Expression Engine 'to_float_fixed' is deprecated use 'round' instead.",
        "Expression Engine 'round_down' is deprecated use 'floor' instead.",
        "Expression Engine 'round_up' is deprecated use 'ceil' instead.",
    ]


def test_deprecated_aliases_default_and_failures(notices):
    assert math.func_round_down(3.14159) == 3.0 and math.func_round_up(3.14159) == 4.0
    assert np.isnan(math.func_to_float_fixed(NAN, 2))
    # The precision is truncated toward zero.
    assert math.func_to_float_fixed(3.14159, 2.9) == 3.14
    assert math.func_to_float_fixed(3.14159, -0.5) == 3.0
    for call, error in [
        (lambda: math.func_to_float_fixed(3.14159, None), TypeError),
        (lambda: math.func_to_float_fixed(None, 2), TypeError),
        (lambda: math.func_to_float_fixed("abc", 2), ValueError),
        (lambda: math.func_to_float_fixed(1.0, NAN), ValueError),
        (lambda: math.func_to_float_fixed(1.0, INF), OverflowError),
        (lambda: math.func_round_down(np.array([1.5, 2.5]), 1), TypeError),
        (lambda: math.func_round_up(None, 2), TypeError),
        (lambda: math.func_round_up("1.5", 2), TypeError),
        (lambda: math.func_round_down(1.5, None), TypeError),
        (lambda: math.func_round_down(1.5, "2"), TypeError),
    ]:
        with pytest.raises(error):
            call()
    # float() of a one-element array: numpy 2.4 refuses it, earlier versions convert its cell
    # with a DeprecationWarning.
    if np.lib.NumpyVersion(np.__version__) >= "2.4.0":
        with pytest.raises(TypeError):
            math.func_round_up(np.array([1.25]), 1)
    else:
        with pytest.warns(DeprecationWarning):
            assert math.func_round_up(np.array([1.25]), 1) == 1.3
    assert len(notices) == 16  # one notice per call, failing calls included


def test_deprecated_alias_fails_with_its_logger(monkeypatch):
    def refuse(text):
        raise RuntimeError(text)

    monkeypatch.setattr(math.log, "deprecated", refuse)
    with pytest.raises(RuntimeError, match="'round_up' is deprecated"):
        math.func_round_up(None)


# ---------------------------------------------------------------------------------------------
# Stated results: element-wise maps and reductions. Where a value comes from a transcendental
# routine, numpy at run time is the oracle; exact results are written out.

E = 2.718281828459045
MAP_INPUTS = {
    "exp": [None, NAN, INF, -INF, 0, -1, 1, -2.5, 2.5, "-2.5", "2.5", arr(-2.5, 2.5),
            arr("-2.5", "2.5"), obj(-2.5, 2.5, None), obj(None), 1000.0],
    "log": [None, NAN, -INF, -1, -2.5, "-2.5", 0, INF, 1, "1", 2.5, E, E * E,
            0.36787944117144233, arr(1, 2.5, E, E * E), arr("1", "2.5"), obj(1, 2.5, None)],
    "log2": [2.5, 8, 16, 0.5, 0, -1, arr(1, 2.5, 8, 16), arr("1", "2.5"), obj(1, 2.5, None)],
    "log10": [2.5, 10, 100, 0.1, 0, arr(1, 2.5, 10, 100), arr("1", "2.5"), obj(1, 2.5, None)],
    "sqrt": [None, 4, 9, 4.84, "4.84", -4, -4.84, "-4.84", INF, -INF, -0.0, arr(4, 4.84, 16),
             arr("4", "4.84", "16")],
    "cbrt": [None, 8, 27, -8, 8.24, "8.24", -8.24, "-8.24", -INF, -0.0, arr(8, 8.24, 27),
             arr("8", "8.24", "27")],
}  # fmt: skip


@pytest.mark.parametrize("name, value", [(n, v) for n, vs in MAP_INPUTS.items() for v in vs],
                         ids=repr)  # fmt: skip
def test_transcendental_maps_follow_numpy(name, value):
    routine = {"exp": np.exp, "log": np.log, "log2": np.log2, "log10": np.log10,
               "sqrt": np.sqrt, "cbrt": np.cbrt}[name]  # fmt: skip
    assert_same_outcome(quiet(lambda: getattr(math, "func_" + name)(value)),
                        quiet(lambda: ref_float_vectorize(routine, False, None, value)))


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_transcendental_maps_stated_values():
    assert math.func_exp(-INF) == 0.0 and math.func_log(0) == -INF and math.func_log(-1) is None
    assert same(math.func_exp(obj(-2.5, 2.5, None)),
                obj(0.0820849986238988, 12.182493960703473, None))
    assert same(math.func_log2(obj(1, 2.5, None)), obj(0.0, 1.3219280948873624, None))
    assert same(math.func_log10(obj(1, 2.5, None)), obj(0.0, 0.3979400086720376, None))
    assert math.func_cbrt(8.24) == pytest.approx(2.0198032680999, abs=1e-7)
    assert same(math.func_sqrt(-0.0), f64(-0.0)) and same(math.func_cbrt(-0.0), f64(-0.0))
    assert same(math.func_exp(math.func_log(0)), f64(0.0))


EXACT_MAPS = [
    ("square", None, None), ("square", NAN, None), ("square", INF, INF), ("square", -INF, INF),
    ("square", 0, i64(0)), ("square", -5, i64(25)), ("square", 5.5, 30.25),
    ("square", "5.5", 30.25), ("square", arr(1, 2, 3, 4), arr(1, 4, 9, 16)),
    ("square", arr("-1", "-2", "-3", "-4"), arr(1, 4, 9, 16)),
    ("square", obj(1, None, 3, 4), obj(1.0, None, 9.0, 16.0)),
    ("square", obj("5.5", None, "-5.5"), obj(30.25, None, 30.25)),
    ("square", np.array([]), np.array([])), ("square", True, i64(1)),
    ("abs", None, None), ("abs", 5, 5.0), ("abs", -5, 5.0), ("abs", "-5.5", 5.5),
    ("abs", -INF, INF), ("abs", -0.0, 0.0), ("abs", obj(None, "5", "-5", "5.5", "-5.5"),
                                             obj(None, 5.0, 5.0, 5.5, 5.5)),
    ("abs", np.array([]), np.array([])),
    ("sign", None, None), ("sign", 0, i64(0)), ("sign", 5, i64(1)), ("sign", -5, i64(-1)),
    ("sign", "5.5", 1.0), ("sign", -5.5, -1.0), ("sign", INF, 1.0), ("sign", -INF, -1.0),
    ("sign", obj(None, 5, -5, 5.5, -5.5), obj(None, 1.0, -1.0, 1.0, -1.0)),
    ("sign", np.array([]), np.array([])),
    ("sign", arr(True, False), arr(1, 0)),  # booleans are read as integers
    ("exp", True, f64(E)), ("sqrt", arr(True, False), arr(1.0, 0.0)),
]  # fmt: skip


@pytest.mark.parametrize("name, value, expected", EXACT_MAPS, ids=repr)
def test_exact_maps(name, value, expected):
    check(getattr(math, "func_" + name)(value), expected)


POWER = [
    ((None, 2), None), ((5, None), None), ((NAN, 2), None), ((INF, 2), INF), ((-INF, 2), INF),
    ((0, 2), i64(0)), ((-5, 2), i64(25)), ((5, 3), i64(125)), ((-5, 3), i64(-125)),
    ((5.5, 2), 30.25), ((-5.5, 3), -166.375), (("-5.5", 2), 30.25), (("5.5", "3"), 166.375),
    ((obj(1, None, 3, 4), 2), obj(1.0, None, 9.0, 16.0)),
    ((obj(-1, -2, None, -4), 2), obj(1.0, 4.0, None, 16.0)),
    ((obj("5.5", None, "-5.5"), 2), obj(30.25, None, 30.25)),
    ((obj(5.5, None, -5.5), 3), obj(166.375, None, -166.375)),
    ((arr(1, 2, 3, 4), 3), arr(1, 8, 27, 64)), ((arr(-1, -2, -3, -4), 3), arr(-1, -8, -27, -64)),
    ((arr("-1", "-2", "-3", "-4"), "3"), arr(-1, -8, -27, -64)),
    ((np.array([]), 2), np.array([])), ((np.array([]), "abc"), None),
    ((arr(1.5), arr("x")), None), ((obj(None), 2), obj(None)),
    ((5, 2.9), i64(25)), ((5, "3.0"), None), ((4, 0.5), i64(1)), ((None, 0), 1.0),
    ((obj(1, None), 0), arr(1.0, 1.0)), ((2.0, -1), 0.5), ((0.0, -1), INF),
    ((True, 3), i64(1)), ((np.int64(-2), 63), i64(-(2**63))),
]  # fmt: skip


@pytest.mark.parametrize("args, expected", POWER, ids=repr)
def test_power(args, expected):
    with np.errstate(divide="ignore"):
        check(math.func_power(*args), expected)


def test_power_of_integers_to_negative_exponents_is_numpy_s_error():
    with pytest.raises(ValueError, match="Integers to negative integer powers"):
        math.func_power(2, -1)


TOTALS = [  # value, sum, prod, cumsum, cumprod
    (None, 0.0, 1.0, arr(0.0), arr(1.0)),
    ("abc", 0.0, 1.0, arr(0.0), arr(1.0)),
    (5, i64(5), i64(5), arr(5), arr(5)),
    (5.7, 5.7, 5.7, arr(5.7), arr(5.7)),
    (True, i64(1), i64(1), arr(1), arr(1)),
    ("7", i64(7), i64(7), arr(7), arr(7)),
    ("2.5", 2.5, 2.5, arr(2.5), arr(2.5)),
    (INF, INF, INF, arr(INF), arr(INF)),
    (np.array([]), 0.0, 1.0, np.array([]), np.array([])),
    ([], i64(0), i64(1), arr(dtype=np.int64), arr(dtype=np.int64)),
    (obj(None), 0.0, 1.0, arr(0.0), arr(1.0)),
    (arr(1, 2, 3), i64(6), i64(6), arr(1, 3, 6), arr(1, 2, 6)),
    (obj(0, 1, 2, None), 3.0, 0.0, arr(0.0, 1.0, 3.0, 3.0), arr(0.0, 0.0, 0.0, 0.0)),
    (obj(1.0, 2.0, 3.0, NAN, None), 6.0, 6.0, arr(1.0, 3.0, 6.0, 6.0, 6.0),
     arr(1.0, 2.0, 6.0, 6.0, 6.0)),
    (arr("1", "-2", "-1"), i64(-2), i64(2), arr(1, -1, -2), arr(1, -2, 2)),
    (arr(INF, -INF), None, -INF, obj(INF, None), arr(INF, -INF)),
    (arr(INF, 0.0), INF, None, arr(INF, INF), obj(INF, None)),
    (arr(INF, -INF, 1.0), None, -INF, obj(INF, None, None), arr(INF, -INF, -INF)),
    (arr(0.0, INF, 2.0), INF, None, arr(0.0, INF, INF), obj(0.0, None, None)),
    ([1.0, 2.0, 3.0], 6.0, 6.0, arr(1.0, 3.0, 6.0), arr(1.0, 2.0, 6.0)),
]  # fmt: skip


@pytest.mark.parametrize("value, total, product, totals, products", TOTALS, ids=repr)
def test_totals(value, total, product, totals, products):
    expected = {"sum": total, "prod": product, "cumsum": totals, "cumprod": products}
    with np.errstate(invalid="ignore"):
        for name, result in expected.items():
            check(getattr(math, "func_" + name)(value), result)


def test_sum_of_decimals_is_numpy_s_sum():
    assert same(math.func_sum(arr(2.5, 3.7, 1.8, -4.2)), np.nansum(arr(2.5, 3.7, 1.8, -4.2)))
    assert math.func_sum(arr(2.5, 3.7, 1.8, -4.2)) == pytest.approx(3.8, abs=1e-15)


DIFF = [
    (np.array([]), np.array([])), (obj(None), np.array([])), (arr(1), arr(dtype=np.int64)),
    (obj(None, None), arr(0.0)), (obj(1, None, 3, None), arr(-1.0, 3.0, -3.0)),
    (obj(1.0, 2.0, 3.0, NAN, None), arr(1.0, 1.0, -3.0, 0.0)), (arr("1", "abc", "3"), arr(-1.0, 3.0)),
    (arr(1.0, INF, 3.0), arr(-1.0, 3.0)), (arr(-1, 2, -3, 4), arr(3, -5, 7)),
    (arr("-1", "2", "-3", "4"), arr(3, -5, 7)),
]  # fmt: skip


@pytest.mark.parametrize("value, expected", DIFF, ids=repr)
def test_diff(value, expected):
    check(math.func_diff(value), expected)


@pytest.mark.parametrize("value", [5, "5", None])
def test_diff_of_a_single_value_is_numpy_s_error(value):
    with pytest.raises(ValueError):
        math.func_diff(value)


EXTREMES = [  # value, default given, max, min, absmax
    (np.array([]), (), 0.0, 0.0, 0.0),
    (np.array([]), (10.0,), 10.0, 10.0, 10.0),
    (np.array([]), ("10.0",), 10.0, 10.0, 10.0),
    (obj(None), (), 0.0, 0.0, 0.0),
    (obj(None), (1,), 1.0, 1.0, 1.0),
    (arr(5, 10, 15), (), i64(15), i64(5), i64(15)),
    (arr(-5, -10, -15), (), i64(-5), i64(-15), i64(-15)),
    (arr(5.5, 10.5, 15.5), (), 15.5, 5.5, 15.5),
    (arr(-5.5, -10.5, -15.5), (), -5.5, -15.5, -15.5),
    (obj(None, 5, -5, 5.5, -5.5), (), 5.5, -5.5, 5.5),
    (obj(None, "5", "-5", "5.5", "-5.5"), (), 5.5, -5.5, 5.5),
    (arr(-1.0, 2.0, -3.0), (), 2.0, -3.0, -3.0),
    ([], (1,), 1.0, 1.0, 1.0),
    ([NAN], (1,), 1.0, 1.0, 1.0),
    ([NAN, 2.0], (1,), 2.0, 2.0, 2.0),
    ([], (NAN,), NAN, NAN, NAN),
    ([INF], (1,), INF, INF, 1.0),
    ([INF, 2.0], (1,), INF, 2.0, 2.0),
    ([], (INF,), INF, INF, INF),
    ([-INF], (1,), -INF, -INF, 1.0),
    ([-INF, 2.0], (1,), 2.0, -INF, 2.0),
    ([], (-INF,), -INF, -INF, -INF),
    ("", (), 0.0, 0.0, 0.0),
    ("7", (), i64(7), i64(7), i64(7)),
]  # fmt: skip


@pytest.mark.parametrize("value, default, largest, smallest, magnitude", EXTREMES, ids=repr)
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_extremes(value, default, largest, smallest, magnitude):
    for name, result in [("max", largest), ("min", smallest), ("absmax", magnitude)]:
        got = getattr(math, "func_" + name)(value, *default)
        if len(value) == 0:
            assert type(got) is float  # an empty value gives the converted default itself
        check(got, result)
        if default:
            check(getattr(math, "func_" + name)(value, default=default[0]), result)


@pytest.mark.parametrize("name", ["max", "min", "absmax"])
def test_extreme_errors(name):
    function = getattr(math, "func_" + name)
    with pytest.raises(ValueError):
        function([5.5, 10.5, 15.5], "invalid")
    with pytest.raises(TypeError):
        function([], None)
    for value in (5, 5.5, None, np.float64(1.0)):
        with pytest.raises(TypeError, match="has no len"):
            function(value)


# ---------------------------------------------------------------------------------------------
# Stated results: statistics

SERIES_ROWS = {  # cells: (median, mean, std, var, percentile 50 and quantile 0.5)
    "empty": (np.array([]), 0.0, 0.0, 0.0, 0.0, 0.0),
    "none": (obj(None), 0.0, 0.0, 0.0, 0.0, 0.0),
    "ints": (arr(5, 10, 15), 10.0, 10.0, (50 / 3) ** 0.5, 50 / 3, 10.0),
    "negative ints": (arr(-5, -10, -15), -10.0, -10.0, (50 / 3) ** 0.5, 50 / 3, -10.0),
    "floats": (arr(5.5, 10.5, 15.5), 10.5, 10.5, (50 / 3) ** 0.5, 50 / 3, 10.5),
    "texts": (arr("-5.5", "-10.5", "-15.5"), -10.5, -10.5, (50 / 3) ** 0.5, 50 / 3, -10.5),
    "with none": (obj(None, 7, -5, 5.5, -5.5), 0.0, 0.4, 5.171073389539158, 26.74, 0.0),
    "without none": (arr(7.0, -5.0, 5.5, -5.5), 0.25, 0.5, 5.777110004145672, 33.375, 0.25),
    "list": ([1.0, 2.0, 3.0], 2.0, 2.0, 0.816496580927726, 0.6666666666666666, 2.0),
    "nan and none": (obj(1.0, 2.0, NAN, None), 0.5, 0.75, 0.82915619758885, 0.6875, 0.5),
    "infinities": (arr(INF, -INF), 0.0, 0.0, 0.0, 0.0, 0.0),
    "empty text": ("", 0.0, 0.0, 0.0, 0.0, 0.0),
    "text": ("12", 12.0, 12.0, 0.0, 0.0, 12.0),
    "bad text": ("abc", 0.0, 0.0, 0.0, 0.0, 0.0),
}


@pytest.mark.parametrize("row", list(SERIES_ROWS))
def test_moments_and_order_statistics(row):
    value, median, mean, std, variance, middle = SERIES_ROWS[row]
    empty = len(value) == 0
    got = {
        "median": math.func_median(value), "mean": math.func_mean(value),
        "std": math.func_std(value), "var": math.func_var(value),
        "percentile": math.func_percentile(value, 50), "quantile": math.func_quantile(value, 0.5),
    }  # fmt: skip
    for name, result in got.items():
        assert type(result) is (float if empty else f64), name
    assert got["median"] == median and got["mean"] == pytest.approx(mean, abs=1e-15)
    assert got["std"] == pytest.approx(std, abs=1e-7) and got["var"] == pytest.approx(variance)
    assert got["percentile"] == middle and got["quantile"] == middle


def test_statistics_of_booleans():
    value = arr(True, False, True)
    assert same(math.func_median(value), f64(1.0)) and same(math.func_mean(value), f64(2 / 3))
    assert math.func_var(value) == pytest.approx(2 / 9)
    with pytest.raises(TypeError, match="boolean subtract"):  # numpy's linear interpolation
        math.func_percentile(value, 50)


@pytest.mark.parametrize("method, expected", [
    ("linear", 10.25), ("lower", 9.5), ("higher", 11.0), ("midpoint", 10.25), ("nearest", 11.0),
])  # fmt: skip
def test_order_statistic_methods(method, expected):
    value = arr(13, 7, 9.5, 11)
    assert same(math.func_percentile(value, 50, method), f64(expected))
    assert same(math.func_quantile(value, "0.5", method), f64(expected))
    assert same(math.func_percentile([1.0, 2.0, INF], "50"), f64(1.0))


@pytest.mark.parametrize("call, error", [
    (lambda f, q: f(arr(13, 7, 9.5, 11), "invalid", "linear"), ValueError),
    (lambda f, q: f(arr(13, 7, 9.5, 11), 50, "invalid"), ValueError),
    (lambda f, q: f(arr(13, 7, 9.5, 11), q * 3, "linear"), ValueError),
    (lambda f, q: f(arr(13, 7, 9.5, 11), q, None), ValueError),
    (lambda f, q: f(arr(13, 7, 9.5, 11), None), TypeError),
    (lambda f, q: f(arr(13, 7, 9.5, 11), arr(0.1, 0.2)), TypeError),
    (lambda f, q: f(5.0, q, "invalid"), TypeError),
    (lambda f, q: f(np.ones((2, 2)), q), TypeError),
])  # fmt: skip
@pytest.mark.parametrize("function, q", [(math.func_percentile, 50), (math.func_quantile, 0.5)])
def test_order_statistic_errors(call, error, function, q):
    with pytest.raises(error):
        call(function, q)
    assert function(np.array([]), "invalid", "invalid") == 0.0


@pytest.mark.parametrize("name", ["median", "mean", "std", "var"])
def test_moments_of_values_without_length(name):
    for value in (None, 5, 5.5, True, np.float64(1.0), np.array(1.0)):
        with pytest.raises(TypeError):
            getattr(math, "func_" + name)(value)
    with pytest.raises(TypeError, match="object of type 'numpy.float64' has no len()"):
        getattr(math, "func_" + name)(math.func_sum(arr(1.0)))


AVERAGE = [
    (np.array([]), (), 0.0), (obj(None), (), 0.0), (arr(5, 10, 15), (), 10.0),
    (arr(-5.5, -10.5, -15.5), (), -10.5), (arr("-5.5", "-10.5", "-15.5"), (), -10.5),
    (obj(None, 7, -5, 5.5, -5.5), (), 0.4), (arr(7.0, -5.0, 5.5, -5.5), (), 0.5),
    (arr(5, 10, 15), (arr(3, 0, -3),), 10.0), (obj(6, None, 15), (obj(3, None, -3),), 7.0),
    (arr(5.0, 15.0), (arr(3.0, -3.0),), 10.0), (arr(5, 10, 15), (arr(3, 1, 1),), 8.0),
    (arr(-5, -10, -15), (arr(3, 1, 1),), -8.0), (arr(5.5, 10.5, 15.5), (arr(3, 1, 1),), 8.5),
    (obj(None, -10.5, -15.5), (obj(3, 1, None),), -2.625), ([1.0, 2.0, 3.0], (), 2.0),
    ([1.0, 2.0, 3.0], ([1.0, 2.0, 3.0],), 2.3333333333333335),
    (arr(5.0, 7.0, 9.0), (arr(1e-08, 0, 0),), 7.0), (arr(INF, 2), (), 1.0), ("12", (), 12.0),
    ("", (), 0.0), (np.array([]), (arr(1, 2),), 0.0), (np.array([]), (5,), 0.0),
    (obj(None, None), (obj(None, None),), 0.0),
]  # fmt: skip


@pytest.mark.parametrize("value, weights, expected", AVERAGE, ids=repr)
def test_average(value, weights, expected):
    got = math.func_average(value, *weights)
    assert type(got) is (float if len(value) == 0 else f64) and got == expected


def test_average_uses_weights_just_above_the_tolerance():
    got = math.func_average(arr(5.0, 7.0, 9.0), arr(2e-08, 0, 0))
    assert got == pytest.approx(5.0)


@pytest.mark.parametrize("value, weights, error", [
    (obj(None, -10.5, -15.5), obj(3, None), ValueError), (arr(1.0, 2.0), np.array([]), ValueError),
    (arr(1.0, 2.0), 5, TypeError), ("12", arr(1.0), TypeError), (None, None, TypeError),
])  # fmt: skip
def test_average_errors(value, weights, error):
    with pytest.raises(error) as caught:
        math.func_average(value, weights)
    if error is ValueError:
        assert str(caught.value) == "Value and weights must have the same length."


CORRELATE = [
    (arr(1, 2, 3), arr(1, 2, 3), (), arr(14)),
    (arr(-1, -2, -3), arr(-1, -2, -3), (), arr(14)),
    (arr(1.1, 2.2, 3.3), arr(1.1, 2.2, 3.3), (), np.correlate(arr(1.1, 2.2, 3.3), arr(1.1, 2.2, 3.3))),
    (arr("-1.1", "-2.2", "-3.3"), arr(-1.1, -2.2, -3.3), (),
     np.correlate(arr(-1.1, -2.2, -3.3), arr(-1.1, -2.2, -3.3))),
    (obj(None, 2, 3), obj(None, 2, 3), (), arr(13.0)),
    (arr(1, 2, 3), arr(1, 2, 3), ("full",), arr(3, 8, 14, 8, 3)),
    (arr(1, 2, 3), arr(1, 2, 3), ("same",), arr(8, 14, 8)),
    ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], (), arr(14.0)),
    (obj(1.0, 2.0, NAN, None), obj(1.0, 2.0, NAN, None), (), arr(5.0)),
]  # fmt: skip


@pytest.mark.parametrize("x, y, mode, expected", CORRELATE, ids=repr)
def test_correlate(x, y, mode, expected):
    check(math.func_correlate(x, y, *mode), expected)
    assert math.func_correlate(arr(1.1, 2.2, 3.3), arr(1.1, 2.2, 3.3))[0] == pytest.approx(16.94)


MA = [
    (arr(1, 2, 3, 4, 5), 2, arr(1.5, 2.5, 3.5, 4.5)),
    (arr(-1, -2, -3, -4, -5), 2, arr(-1.5, -2.5, -3.5, -4.5)),
    (arr(1.1, 2.2, 3.3, 4.4, 5.5), 2, np.convolve(arr(1.1, 2.2, 3.3, 4.4, 5.5), np.ones(2), "valid") / 2),
    (arr("-1.1", "-2.2", "-3.3", "-4.4", "-5.5"), 2,
     np.convolve(arr(-1.1, -2.2, -3.3, -4.4, -5.5), np.ones(2), "valid") / 2),
    (obj(None, 2, 3, 4, 5), 2, arr(1.0, 2.5, 3.5, 4.5)),
    (arr(1, 2, 3, 4, 5), 5, arr(3.0)),
    ([1.0, 2.0, 3.0], 2, arr(1.5, 2.5)),
    (obj(1.0, 2.0, NAN, None), 2, arr(1.5, 1.0, 0.0)),
    (arr(1, 2, 3), 5, arr(1.2, 1.2, 1.2)),
    (arr(1, 2, 3), 3, arr(2.0)),
    (arr(1, 2, 3, 4, 5), 2.9, arr(1.5, 2.5, 3.5, 4.5)),
    (arr(1, 2, 3, 4, 5), "2", arr(1.5, 2.5, 3.5, 4.5)),
    (arr(1, 2, 3, 4, 5), 1, arr(1.0, 2.0, 3.0, 4.0, 5.0)),
]  # fmt: skip


@pytest.mark.parametrize("series, window, expected", MA, ids=repr)
def test_ma(series, window, expected):
    check(math.func_ma(series, window), expected)
    assert math.func_ma(arr(1.1, 2.2, 3.3, 4.4, 5.5), 2) == pytest.approx([1.65, 2.75, 3.85, 4.95])


@pytest.mark.parametrize("call, error", [
    (lambda: math.func_ma(arr(1, 2, 3), "2.5"), ValueError),
    (lambda: math.func_ma(arr(1, 2, 3), NAN), ValueError),
    (lambda: math.func_ma(arr(1, 2, 3), None), TypeError),
    (lambda: math.func_ma(arr(1, 2, 3), INF), OverflowError),
    (lambda: math.func_ma(arr(1, 2, 3), -1), ValueError),
    (lambda: math.func_ma(arr(1, 2, 3), 0), ValueError),
    (lambda: math.func_ma(np.array([]), 2), ValueError),
    (lambda: math.func_correlate(np.array([]), arr(1.0)), ValueError),
    (lambda: math.func_correlate(arr(1.0), arr(1.0), 1), ValueError),
    (lambda: math.func_correlate(np.ones((2, 2)), arr(1.0)), TypeError),
])  # fmt: skip
def test_correlate_and_ma_errors(call, error):
    with pytest.raises(error):
        call()


def test_correlate_reads_the_series_in_place_only_for_numpy_s_own_routine(monkeypatch):
    # y rebinds np.correlate while it is filled: x reaches the new routine as the copy the fill
    # makes, never as the caller's own array.
    x = np.array([1, 2, 3])

    class Rebinding:
        def __array__(self, dtype=None, copy=None):
            def writing(a, b, mode):
                a[0] = 99
                return "rebound"

            monkeypatch.setattr(np, "correlate", writing)
            return np.array([1.0, 2.0])

    assert math.func_correlate(x, Rebinding()) == "rebound"
    assert x.tolist() == [1, 2, 3]
    monkeypatch.undo()
    assert math.func_correlate(x, np.array([1.0, 1.0])).tolist() == [3.0, 5.0]


def test_correlate_of_a_numpy_scalar_for_another_routine_is_numpy_s_error():
    # The zero-fill gives a numpy boolean back as the same object; another np.correlate gets it
    # as the fill gave it, and numpy refuses it (a crash of the interpreter before).
    result = run_python(
        """
        import helpers, expression
        import numpy as np
        from quorvex.sdk.engines.expression.functions import math
        own = np.correlate
        np.correlate = lambda *a, **k: own(*a, **k)
        for x, y in [(np.True_, np.array([1.0])), (np.array([1, 2]), np.False_),
                     (np.float64(2.0), np.array([1.0]))]:
            try:
                math.func_correlate(x, y)
            except ValueError as error:
                print(error)
        """
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == ["object of too small depth for desired array"] * 3


RETURNS = [
    (np.array([]), 2, np.array([])), (np.array([]), "invalid", np.array([])),
    ([], -2, np.array([])), (arr(1, 2, 3, 4, 5), 0, arr(0.0, 0.0, 0.0, 0.0, 0.0)),
    (arr(1, 2, 3, 4, 5), 2, arr(0.0, 0.0, 2.0, 2.0, 2.0)),
    (arr(-1, -2, -3, -4, -5), -2, arr(2.0, 2.0, 2.0, 0.0, 0.0)),
    (arr(1.1, 2.2, 3.3, 4.4, 5.5), 2, np.concatenate([[0.0, 0.0], arr(3.3, 4.4, 5.5) - arr(1.1, 2.2, 3.3)])),
    (arr("-1.1", "-2.2", "-3.3", "-4.4", "-5.5"), -2,
     np.concatenate([arr(-1.1, -2.2, -3.3) - arr(-3.3, -4.4, -5.5), [0.0, 0.0]])),
    (obj(None, 2, 3, 4, None), 2, arr(0.0, 0.0, 3.0, 2.0, -3.0)),
    (obj(None, 2, 3, 4, None), -2, arr(-3.0, -2.0, 3.0, 0.0, 0.0)),
    ([1.0, 2.0, 3.0], 1, arr(0.0, 1.0, 1.0)),
    (obj(1.0, 2.0, NAN, None), 1, arr(0.0, 1.0, -2.0, 0.0)),
    (arr(1, 2, 3, 4, 5), 5, np.zeros(5)), (arr(1, 2, 3, 4, 5), 7, np.zeros(5)),
    (arr(1, 2, 3, 4, 5), -9, np.zeros(5)), (arr(1, 2, 3, 4, 5), "2", arr(0.0, 0.0, 2.0, 2.0, 2.0)),
    (arr(1, 2, 3, 4, 5), 2.9, arr(0.0, 0.0, 2.0, 2.0, 2.0)),
    (arr(1e308, -1e308), 1, arr(0.0, 0.0)),  # a difference that overflows is 0.0
]  # fmt: skip


@needs_shift
@pytest.mark.parametrize("series, window, expected", RETURNS, ids=repr)
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_return(series, window, expected):
    check(math.func_return(series, window), expected)


@needs_shift
@pytest.mark.parametrize("series, window, error", [
    (obj(None, 2, 3, 4, None), "invalid", ValueError), (arr(1.0, 2.0), "2.5", ValueError),
    (arr(1.0, 2.0), INF, OverflowError), (arr(1.0, 2.0), None, TypeError),
    (5, 1, TypeError), ("12", 1, IndexError), (np.ones((2, 2)), 1, TypeError),
])  # fmt: skip
def test_return_errors(series, window, error):
    with pytest.raises(error):
        math.func_return(series, window)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_return_shifts_with_the_module_s_func_shift_of_the_moment(monkeypatch):
    calls = []

    def shift(arr, window):
        calls.append(window)
        return ref_shift(arr, window)

    monkeypatch.setattr(math, "func_shift_", shift, raising=False)
    for series, window, expected in RETURNS:
        check(math.func_return(series, window), expected)
    assert calls == [0, 2, -2, 2, -2, 2, -2, 1, 1, 5, 7, -9, 2, 2, 1]


SCALE = [
    (obj(None), (), arr(1.0)), (arr(0), (), arr(1.0)), (arr(-5), (), arr(-1.0)),
    (arr(5), (), arr(1.0)), (obj(1, None, -1, None), (), arr(1.0, 0.0, -1.0, 0.0)),
    (arr(1, 2, 3, 4, 5), (), arr(0.0, 0.25, 0.5, 0.75, 1.0)),
    (arr(-1, -2, -3, -4, -5), (), arr(-1e-08, -0.25000001, -0.50000001, -0.75000001, -1.00000001)),
    (arr(-2, -1, 3, 4, 5), (), arr(-1.00000001, -1e-08, 0.0, 0.5, 1.0)),
    (arr(2, 2, 2, 2, 2), (), np.ones(5)), (arr(-2, -2, -2, -2, -2), (), -np.ones(5)),
    (arr(-2, -1, 3, 4, 5), (-2, 2), arr(-2.00000001, -1e-08, 0.0, 1.0, 2.0)),
    (arr("-2", "-1", "3", "4", "5"), (), arr(-1.00000001, -1e-08, 0.0, 0.5, 1.0)),
    (arr("-2", "-1", "3", "4", "5"), ("-2", "2"), arr(-2.00000001, -1e-08, 0.0, 1.0, 2.0)),
    ([1.0, 2.0, 3.0], (-1.0, 1.0), arr(0.0, 0.5, 1.0)),
    (obj(1.0, 2.0, NAN, None), (-1.0, 1.0), arr(0.5, 1.0, 0.0, 0.0)),
    (obj(None, -1, -2), (), arr(1.0, -1e-08, -1.00000001)), (arr(200.0, 200.001), (), arr(1.0, 1.0)),
    (arr(-1, -2, -3, -4, -5), (1.0, -1.0),
     arr(-1e-08, 0.24999999, 0.49999999, 0.74999999, 0.99999999)),
    (np.array([]), (), np.array([])), (5, (), 1.0), (0, (), 1.0), (None, (), 1.0), (-5, (), -1.0),
    (arr(1.0, 2.0), (-1.0, NAN), obj(None, None)), (arr(1.0, 2.0), (-1.0, INF), obj(None, INF)),
]  # fmt: skip


@pytest.mark.parametrize("value, limits, expected", SCALE, ids=repr)
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_scale(value, limits, expected):
    got = math.func_scale(value, *limits)
    if isinstance(expected, np.ndarray) and expected.dtype == float:
        assert got.dtype == float and got.shape == expected.shape
        np.testing.assert_allclose(got, expected, rtol=0, atol=1e-15)
    else:
        check(got, expected)


@pytest.mark.parametrize("limits", [("invalid", 2), (-2, "invalid"), (None, 1.0)])
def test_scale_limit_errors(limits):
    for value in (arr("-2", "-1", "3", "4", "5"), np.array([])):
        with pytest.raises((ValueError, TypeError)):
            math.func_scale(value, *limits)


Z95, Z99 = 1.6448536269514722, 2.3263478740408408
RISK = [  # call arguments, vol_to_var, vol_to_cvar, var_to_vol (to 8 decimals)
    ((None,), None, None, None), ((0.0,), -0.0, -0.0, -0.0),
    ((0.1,), -0.16448536, -0.20627128, -0.06079568), ((-0.1,), 0.16448536, 0.20627128, 0.06079568),
    ((0.2, 0.99), -0.46526957, -0.53304284, -0.08597166),
    ((-0.2, 0.99), 0.46526957, 0.53304284, 0.08597166),
    (("0.2", "0.99"), -0.46526957, -0.53304284, -0.08597166),
    (("-0.2", "0.99"), 0.46526957, 0.53304284, 0.08597166),
    ((obj(None),), obj(None), obj(None), obj(None)),
    ((arr(0.0, 0.1, -0.1),), arr(0.0, -0.16448536, 0.16448536), arr(0.0, -0.20627128, 0.20627128),
     arr(0.0, -0.06079568, 0.06079568)),
    ((arr("0.0", "0.2", "-0.2"), "0.99"), arr(0.0, -0.46526957, 0.46526957),
     arr(0.0, -0.53304284, 0.53304284), arr(0.0, -0.08597166, 0.08597166)),
    ((0.1, 0.95), -0.16448536269514724, -0.20627128075074264, -0.06079568319117692),
    ((obj(0.1, NAN, None), 0.95), obj(-0.16448536269514724, None, None),
     obj(-0.20627128075074264, None, None), obj(-0.06079568319117692, None, None)),
    ((INF,), -INF, -INF, -INF), ((np.array([]),), np.array([]), np.array([]), np.array([])),
    ((0.1, "0.90"), -0.1 * 1.2815515655446004, None, -0.1 / 1.2815515655446004),
]  # fmt: skip


@pytest.mark.parametrize("args, to_var, to_cvar, to_vol", RISK, ids=repr)
def test_risk_conversions(args, to_var, to_cvar, to_vol):
    for name, expected in [("vol_to_var", to_var), ("vol_to_cvar", to_cvar),
                           ("var_to_vol", to_vol)]:  # fmt: skip
        if expected is None and args[0] is not None:
            continue
        got = getattr(math, "func_" + name)(*args)
        if isinstance(expected, float):
            assert type(got) is f64 and got == pytest.approx(expected, abs=1e-7), name
        elif isinstance(expected, np.ndarray) and expected.dtype == float:
            assert got.dtype == float and got == pytest.approx(expected, abs=1e-7), name
        else:
            check(got, expected)


@pytest.mark.parametrize("confidence, error", [
    (0.9, KeyError), ("0.950", KeyError), (" 0.95", KeyError), (1, KeyError),
])  # fmt: skip
def test_confidences_that_are_no_keys(confidence, error):
    for value in (0.1, None, np.array([])):
        for name in ("vol_to_var", "vol_to_cvar", "var_to_vol"):
            with pytest.raises(error):
                getattr(math, "func_" + name)(value, confidence)
    with pytest.raises(ValueError):
        math.func_vol_to_cvar(0.1, None)
    with pytest.raises(KeyError, match="'None'"):
        math.func_vol_to_var(0.1, None)


ANNUALIZE = [
    ((None,), None), ((0.0,), 0.0), ((10.0,), 70.99295739), ((-10.0,), -70.99295739),
    ((5.0, 1.0), 79.37253933), ((5.0, 1.0, 252), 79.37253933), ((-5.0, 1.0), -79.37253933),
    (("5.0", "1.0"), 79.37253933), (("-5.0", "1.0"), -79.37253933), ((obj(None),), obj(None)),
    ((arr(0.0, 10.0, -10.0),), arr(0.0, 70.99295739, -70.99295739)),
    ((arr("0.0", "5.0", "-5.0"), "1.0"), arr(0.0, 79.37253933, -79.37253933)),
    ((0.1, 5.0, 252.0), 0.709929573971954), ((obj(0.1, NAN, None), 5.0, 252.0),
                                              obj(0.709929573971954, None, None)),
    ((INF,), INF),
]  # fmt: skip


@pytest.mark.parametrize("args, expected", ANNUALIZE, ids=repr)
def test_annualize(args, expected):
    got = math.func_annualize(*args)
    if isinstance(expected, float):
        assert type(got) is f64 and got == pytest.approx(expected, abs=1e-7)
    elif isinstance(expected, np.ndarray) and expected.dtype == float:
        assert got.dtype == float and got == pytest.approx(expected, abs=1e-7)
    else:
        check(got, expected)
    assert math.func_annualize(5.0, horizon=1.0, year_base=252) == pytest.approx(79.37253933)


@pytest.mark.parametrize("args, error", [
    ((5.0, "invalid"), ValueError), ((5.0, 1.0, "invalid"), ValueError), ((None, None), TypeError),
    ((5.0, 1.0, 0), ZeroDivisionError), ((np.ones((2, 2)),), TypeError),
])  # fmt: skip
def test_annualize_errors(args, error):
    with pytest.raises(error):
        math.func_annualize(*args)


# ---------------------------------------------------------------------------------------------
# Guards: integer wrap-around, oversized scale factors and formats, bad input


@pytest.mark.parametrize("call, type_name", [
    (lambda: math.func_power(10, 19), "int64"),
    (lambda: math.func_power(2, 63), "int64"),
    (lambda: math.func_power(-2, 64), "int64"),
    (lambda: math.func_power("10", "19"), "int64"),
    (lambda: math.func_power(arr(1, 3, 2**40), 2), "int64"),
    (lambda: math.func_power(arr(-(2**21) - 1, 1), 3), "int64"),
    (lambda: math.func_power(np.array([3], dtype=np.int8), 5), "int8"),
    (lambda: math.func_power(obj(2**63), 2), "uint64"),
    (lambda: math.func_square(arr(2**32)), "int64"),
    (lambda: math.func_square(np.array([200], dtype=np.uint8)), "uint8"),
    (lambda: math.func_square(obj("3037000500")), "int64"),
    (lambda: math.func_floor(arr(10**17, 1), 2), "int64"),
    (lambda: math.func_ceil(-(10**17), 2), "int64"),
    (lambda: math.func_fix(np.array([100], dtype=np.int8), 1), "int8"),
    (lambda: math.func_floor(np.array([10**19], dtype=np.uint64), 1), "uint64"),
])  # fmt: skip
def test_integer_results_never_wrap(call, type_name):
    with pytest.raises(OverflowError, match=f"integer result out of bounds for {type_name}$"):
        call()


@pytest.mark.parametrize("call, expected", [
    (lambda: math.func_power(-2, 63), i64(-(2**63))),
    (lambda: math.func_power(arr(2**31 - 1, -(2**31)), 2), arr((2**31 - 1) ** 2, 2**62)),
    (lambda: math.func_power(np.array([-2], dtype=np.int8), 7), np.array([-128], dtype=np.int8)),
    (lambda: math.func_square(arr(3037000499)), arr(3037000499**2)),
    (lambda: math.func_floor(arr(10**16, -(10**16)), 2), arr(1e16, -1e16)),
    (lambda: math.func_power(10.0, 400), INF),
    (lambda: math.func_power(arr(2, 3), 1), arr(2, 3)),
    (lambda: math.func_power(np.array([], dtype=np.int64), 99), np.array([], dtype=np.int64)),
])  # fmt: skip
def test_integer_results_at_the_bounds(call, expected):
    with np.errstate(over="ignore"):
        check(call(), expected)


def test_operands_outside_the_integer_type_are_numpy_s_error():
    with pytest.raises(OverflowError, match="out of bounds for int8"):
        math.func_fix(np.array([1], dtype=np.int8), 3)  # 1000 does not fit an int8


@pytest.mark.parametrize("function", ["floor", "ceil", "fix"])
def test_scale_factors_come_from_the_host_s_integers(function):
    call = getattr(math, "func_" + function)
    with pytest.raises(OverflowError, match=r"^10 \*\* 4301 is too large for a scale factor$"):
        call(1.5, 4301)
    with pytest.raises(OverflowError, match=r"^10 \*\* 10{30} is too large"):
        call(1.5, 10**30)
    with pytest.raises(OverflowError, match="int too large to convert to float"):
        call(1.5, 400)  # numpy's own conversion of a factor past the double range
    with np.errstate(all="ignore"):
        assert call(1.5, -(10**30)) is None  # the factor underflows to 0.0: 0/0 is NaN


def test_deprecated_rounding_factors_come_from_the_host_s_integers(notices):
    # numpy's power of int64 would wrap 10 ** 19; the host's int does not.
    assert math.func_round_down(12.5, np.int64(19)) == 12.5
    assert math.func_round_up(12.5, np.int64(-1)) == 20.0
    with pytest.raises(OverflowError, match="too large for a scale factor"):
        math.func_round_down(1.5, 10**6)
    assert math.func_round_down(1.5, 2.0) == 1.5  # a float exponent is the host's float power


# Each row is a call whose exponent holds an int past the scale factor's limit where numpy raises
# 10 to each cell: an int cell of an object array (a list with an int past 64 bits becomes one)
# by the host's own power, which would run for as long as it is let. It runs in a fresh
# interpreter with a time limit, so that a call that does not return fails the row rather than
# holding up the suite; the outcome printed is the exception's class and text.
UNBOUNDED_EXPONENTS = [
    pytest.param("solve('round_down(1.25, [100000000000000000000])')", 10**20, id="literal-down"),
    pytest.param("solve('round_up(1.25, [100000000000000000000])')", 10**20, id="literal-up"),
    pytest.param("solve('round_up(1.25, [2, 100000000000000000000, 3000000000000000000000])')",
                 10**20, id="literal-first-past"),
    pytest.param("solve('round_down(1.25, [[100000000000000000000]])')", 10**20, id="literal-2d"),
    pytest.param("solve('round_down(x, d)', x=1.25, d=[10**30])", 10**30, id="variable-list"),
    pytest.param("math.func_round_down(1.25, np.array([7, 10**20], dtype=object))", 10**20,
                 id="direct-object"),
    pytest.param("math.func_round_up(1.25, np.array(10**20, dtype=object))", 10**20,
                 id="direct-object-0d"),
    pytest.param("math.func_round_down(1.25, held(np.array([10**20], dtype=object)))", 10**20,
                 id="direct-array-in-a-cell"),
]  # fmt: skip

UNBOUNDED_EXPONENT_CALL = """
    import sys

    import numpy as np

    import helpers
    import expression
    from quorvex.sdk.engines.expression.functions import math

    def solve(text, **args):
        return expression.Expression().solve(text, args)

    def held(inner):
        outer = np.empty(1, dtype=object)
        outer[0] = inner
        return outer

    try:
        eval(sys.argv[1])
    except Exception as error:
        print(f"{type(error).__name__}: {error}")
"""


@pytest.mark.parametrize("call, exponent", UNBOUNDED_EXPONENTS)
def test_deprecated_rounding_refuses_array_exponents_at_once(call, exponent):
    finished = run_python(UNBOUNDED_EXPONENT_CALL, call, timeout=120)
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout == f"OverflowError: 10 ** {exponent} is too large for a scale factor\n"


def test_deprecated_rounding_array_exponents_keep_the_scalar_limit(notices):
    # Every integer form of an exponent past the limit is refused as the scalar is (an int64
    # array would wrap at 64 bits): the first cell past it, in the array's order, is named.
    past = [
        np.array(5000),
        arr(1, 5000, 4301),
        arr(2, 5000)[::-1],
        np.array([5000], dtype=">i8"),
        np.array([60000], dtype=np.uint16),
        np.array([2**64 - 1], dtype=np.uint64),
        obj(True, np.int64(5000)),
    ]
    for exponent in past:
        first = next(int(cell) for cell in exponent.flat if cell > 4300)
        message = rf"^10 \*\* {first} is too large for a scale factor$"
        for function in (math.func_round_down, math.func_round_up):
            with pytest.raises(OverflowError, match=message):
                function(1.25, exponent)
    # Exponents within it, or without integers, go through the steps as before.
    within = [
        np.array(1),
        np.array(19),
        np.array(4300, dtype=np.uint16),
        obj(2, 4300),
        np.array(-(10**30), dtype=object),
        obj(-(10**30), 1.5e300),
        obj(np.int64(-5000), False),
        arr(1.0e300),
        arr(1, 2, 3),
    ]
    for exponent in within:
        assert_same_outcome(
            quiet(lambda: math.func_round_down(1.25, exponent)),
            quiet(lambda: ref_round_deprecated(np.floor)(1.25, exponent)),
        )


@pytest.mark.parametrize("num", ["abc", b"ab", [1.5, 2.5], (1.5,), [], np.array(["abc"])])
def test_deprecated_rounding_repeats_no_sequence_by_the_factor(notices, num):
    # num * 10 ** 12 would be 10 ** 12 copies of a text or list; the outcome is the TypeError of
    # any repetition, which np.floor or the float conversion gives.
    expected = quiet(lambda: ref_round_deprecated(np.floor)(num, 1))
    assert expected[1][0] is TypeError
    assert quiet(lambda: math.func_round_down(num, 12)) == expected


def test_to_float_fixed_builds_no_text_sized_by_the_precision(notices):
    x = 1 / 3
    assert math.func_to_float_fixed(x, 2**31 - 1) == x  # the host would write 2 GB
    assert math.func_to_float_fixed(5e-324, 10**6) == 5e-324
    assert math.func_to_float_fixed(-0.0, 5000) == 0.0 and np.signbit(
        math.func_to_float_fixed(-0.0, 5000))
    assert math.func_to_float_fixed(1e308, 1100) == 1e308
    assert math.func_to_float_fixed(0.1, 1074) == ref_to_float_fixed(0.1, 1074)
    for precision in (2**31, 10**30, 2.5e9):
        with pytest.raises(ValueError, match="^precision too big$"):
            math.func_to_float_fixed(x, precision)


def test_booleans_are_read_as_integers_before_the_maps():
    # numpy would compute these in float16, or refuse a boolean sign.
    for name in ("exp", "log", "log2", "log10", "sqrt", "cbrt", "abs"):
        function = getattr(math, "func_" + name)
        with np.errstate(divide="ignore"):
            assert same(function(True), function(1)) and same(function(np.False_), function(0))
            assert same(function(arr(True, False)), function(arr(1, 0)))
            assert same(function(obj(True, False)), function(arr(1, 0)))
            assert same(function([True]), function(arr(1)))
    for name in ("square", "sign", "floor", "ceil", "fix"):
        function = getattr(math, "func_" + name)
        assert same(function(arr(True, False)), arr(1, 0)) and same(function(True), i64(1))
    assert same(math.func_power(arr(True, False), 2), arr(1, 0))


BAD_VALUES = [
    "abc", None, NAN, INF, -INF, 10**30, -(10**400), np.array([]), obj(), obj(None, "x", [1]),
    obj({}, (1, 2)), arr("a", "b"), np.ones((2, 2)), np.array(5.0), [[1, 2], [3]], {"a": 1},
    (1, 2), b"12", np.datetime64("2024-01-01"), complex(1, 2),
]  # fmt: skip


@pytest.mark.parametrize("name", [name for name, _, _ in FUNCTIONS])
def test_bad_input_never_crashes(name, notices):
    function = getattr(math, "func_" + name)
    arity = sum(p.default is p.empty for p in inspect.signature(function).parameters.values())
    extras = {1: [()], 2: [(2,), ("x",), (None,), (10**30,)], 3: [(2, 3)]}[arity]
    for value in BAD_VALUES:
        for extra in extras:
            got, error = quiet(lambda: function(value, *extra))
            assert error is None or error[0] is not SystemError, (value, extra, error)


# ---------------------------------------------------------------------------------------------
# Names read at call time


def test_functions_use_the_module_names_of_the_moment(monkeypatch):
    calls = []

    def recording(func, coerce_inf, default, *args, **kwargs):
        calls.append((func, coerce_inf, default, args))
        return "recorded"

    monkeypatch.setattr(math, "float_vectorize", recording)
    assert math.func_exp(1) == "recorded" and math.func_round(1.5, "2") == "recorded"
    assert math.func_vol_to_var(0.1, 0.99) == "recorded"
    assert calls == [(np.exp, False, None, (1,)), (np.round, False, None, (1.5, 2)),
                     (mathematical.vol_to_var, False, None, (0.1, "0.99"))]  # fmt: skip
    monkeypatch.undo()
    monkeypatch.setattr(math, "cast_int", lambda value: None)
    assert math.func_round(1.5) is None and math.func_floor(1.5) is None
    monkeypatch.undo()
    monkeypatch.setattr(math.np, "nansum", lambda value: np.float64(42.0))
    assert math.func_sum([1]) == 42.0
    monkeypatch.undo()
    monkeypatch.setattr(math, "vol_to_var", lambda value, confidence: value * 2)
    assert math.func_vol_to_var(arr(1.0, 2.0)).tolist() == [2.0, 4.0]


@pytest.mark.parametrize(
    "routine, call",
    [
        ("exp", lambda: math.func_exp(1.5)),
        ("array", lambda: math.func_cast_float(1.5)),
        ("round", lambda: math.func_round(1.25, 1)),
        ("rint", lambda: math.func_rint(1.5)),
        ("nansum", lambda: math.func_sum([1.0])),
        ("nancumprod", lambda: math.func_cumprod(arr(1.0, 2.0))),
    ],
)
def test_a_numpy_routine_rebound_after_its_native_call_is_obeyed(monkeypatch, routine, call):
    """The routines these functions hand to float_vectorize are taken from the module's decision
    while numpy's namespace holds them: a rebinding made after a call sends the next call to it."""
    call()
    monkeypatch.setattr(math.np, routine, lambda *args: np.float64(42.0))
    assert call() == 42.0


# numpy's routines replaced by stand-ins that add 1000 (np.array: for a Python float, as only the
# engine hands it one), and np.char.upper by one that appends "!", before the engine is imported
# ("before"), after it ("after"), or not at all.
REBOUND_BEFORE_IMPORT = """
    import sys
    import numpy as np, pandas  # noqa: F401  (numpy's lazily loaded modules first)
    originals = {name: getattr(np, name) for name in
                 ["round", "nansum", "nancumsum", "nanprod", "nancumprod", "array", "nanmax", "nanmin"]}
    upper = np.char.upper
    def shifted(f):
        def stand_in(*args, **kwargs):
            out = f(*args, **kwargs)
            return out + 1000 if f is not originals["array"] or type(args[0]) is float else out
        return stand_in
    def rebind():
        for name, f in originals.items():
            setattr(np, name, shifted(f))
        np.char.upper = lambda a: np.char.add(upper(a), "!")
    if sys.argv[1] == "before":
        rebind()
    import helpers, expression
    engine = expression.Expression()
    if sys.argv[1] == "after":
        rebind()
    for text, x in [("round(x, 1)", 2.26), ("round(x, 1)", np.array([2.26, 1.0])),
                    ("sum(x)", np.array([1, 2])), ("sum(x)", np.array([1.0, np.nan])),
                    ("cumsum(x)", np.array([1.0, 2.0])), ("prod(x)", np.array([1.0, 2.0])),
                    ("cumprod(x)", np.array([1.0, 2.0])), ("cast_float(x)", 2.5),
                    ("absmax(x)", np.array([-5.0, 3.0])), ("max(x)", np.array([1.0, 2.0])),
                    ("min(x)", np.array([1.0, 2.0])), ("upper(x)", "ab"),
                    ("upper(x)", np.array(["ab", "c"]))]:
        print(text, engine.solve(text, {"x": x}))
    """


def test_numpy_routines_rebound_before_the_engine_loads_are_obeyed():
    """The native steps stand in for numpy's own routines only: replaced before the engine is
    imported, a routine gives what it gives when replaced after, where it always ran."""
    outcomes = {}
    for when in ("before", "after", "never"):
        result = run_python(REBOUND_BEFORE_IMPORT, when, timeout=300)
        assert result.returncode == 0, result.stderr[-3000:]
        outcomes[when] = result.stdout.splitlines()
    assert outcomes["before"] == outcomes["after"]
    changed = [a for a, b in zip(outcomes["after"], outcomes["never"]) if a != b]
    assert len(changed) == len(outcomes["never"])  # every stand-in took effect


def test_statistics_fill_through_the_module_s_cast_float(monkeypatch):
    seen = []

    def cast_float(value, default=None):
        seen.append(default)
        return np.array([1.0, 3.0])

    monkeypatch.setattr(math, "func_cast_float", cast_float)
    assert math.func_mean([7]) == 2.0 and math.func_median([7]) == 2.0
    assert math.func_average([7], [1, 1]) == 2.5
    assert math.func_absmax([7]).tolist() == [1.0, 3.0]  # the cast of the choice, too
    assert math.func_clip(7, 0).tolist() == [1.0, 3.0] and math.func_diff([7]).tolist() == [2.0]
    assert [type(d) for d in seen] == [int, float, int, int, float, float, float, float]
    assert seen[:4] == [0, 0.0, 0, 0]  # the integer zero of mean, std, var and average


def test_deprecation_notices_go_through_the_module_s_log_of_the_moment(monkeypatch):
    seen = []

    class Recorder:
        def deprecated(self, text):
            seen.append(text)

    monkeypatch.setattr(math, "log", Recorder())
    math.func_round_up(1.5)
    assert seen == ["Expression Engine 'round_up' is deprecated use 'ceil' instead."]


# ---------------------------------------------------------------------------------------------
# Through the engine


SOLVE = [
    ("cast_float(X, 1.0)", {"X": NAN}),
    ("floor(X, 2)", {"X": [5.123, -5.567, None]}),
    ("ceil(X, 2)", {"X": [5.123, -5.567]}),
    ("fix(X, -1)", {"X": -123.4}),
    ("round(X, 2)", {"X": [2.675, 0.125, None]}),
    ("rint(X)", {"X": 2.5}),
    ("clip(X, 0, 10)", {"X": [-1, 5, 15, None]}),
    ("clip(X, None, 10)", {"X": 15}),
    ("drop_nan(X)", {"X": [1.0, None, "abc", 3.0]}),
    ("exp(log(0))", {}),
    ("log(X)", {"X": [0, 1, -1]}),
    ("sum([1, 2, 3]) + sum(cumsum([1, 2, 3]))", {}),
    ("prod(X)", {"X": [1, 2, 3, None]}),
    ("cumprod(X)", {"X": [1, 2, 3, None]}),
    ("diff(X)", {"X": [1, None, 3]}),
    ("power(X, 3)", {"X": [1.5, 4, None]}),
    ("square(X) + sqrt(X) + cbrt(X)", {"X": [1.5, 4]}),
    ("abs(X) * sign(X)", {"X": [-5, 0, 5.5]}),
    ("max(X) - min(X) + absmax(X, 1)", {"X": [None, 5, -5.5]}),
    ('percentile(X, 95) + quantile(X, 0.5, "lower")', {"X": [13, 7, 9.5, 11]}),
    ("median(X) + mean(X) + std(X) + var(X)", {"X": [None, 7, -5, 5.5, -5.5]}),
    ("average(X, W)", {"X": [5, 10, 15], "W": [3, 1, 1]}),
    ('correlate(X, X, "full")', {"X": [1, 2, 3]}),
    ("ma(X, 2)", {"X": [1, 2, 3, 4, 5]}),
    ('annualize(X, 1) + vol_to_var(X, 0.99) + vol_to_cvar(X) + var_to_vol(X, "0.90")',
     {"X": [0.1, -0.2]}),
    ("vol_to_var(X)", {"X": [0.1, None]}),
    ("scale(X)", {"X": [-2, -1, 3, 4, 5]}),
    ("to_float_fixed(X, 2) + round_down(X, 2) + round_up(X, 2)", {"X": 3.14159}),
    ("sum([1])", {}),
    ("sum([10, -5, 2])", {})
]  # fmt: skip


def plain_rendering(text, args):
    """The expression evaluated in Python with the references above in place of the functions:
    the same values where numpy computes them, as `solve` hands them out."""
    names = {name: ref for name, (ref, _) in STEPS.items()}
    names |= {"X": None, "W": None}
    variables = {}
    for key, value in args.items():
        variables[key] = np.array(value) if isinstance(value, list) else value
        if isinstance(value, list) and None in value:
            variables[key] = np.array(value, dtype=object)
    env = names | variables
    return convert_to_external_value(eval(text, {"__builtins__": {}}, env))


@pytest.mark.parametrize("text, args", SOLVE, ids=[t for t, _ in SOLVE])
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_through_solve(text, args, notices):
    got = expression.Expression().solve(text, args)
    with np.errstate(all="ignore"):
        expected = plain_rendering(text, args)
    assert got == expected or same(got, expected)
    assert type(got) is type(expected)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_stated_results_through_solve():
    assert solve("cast_float(X, 1.0)", X=NAN) == 1.0
    assert [solve(t) for t in ("sum([1])", "sum([])", "sum([1, 2, 3])", "sum([10, -5, 2])")] == [
        1, 0, 6, 7]  # fmt: skip
    assert solve("sum(cumsum([1, 2, 3]))") == 10 and solve("log(0)") is None
    assert solve("exp(log(0))") == 0.0


@needs_shift
def test_returns_through_solve():
    solve = expression.Expression().solve
    assert solve("return('prices', 2) / shift('prices', 1, 0)", {"prices": [2, 8, 6.5, 5]}) == [
        0.0, 0.0, 0.5625, -0.46153846153846156]  # fmt: skip
    assert solve("return(X, 2)", {"X": [2, 8, 6.5, 5]}) == [0.0, 0.0, 4.5, -3.0]


# ---------------------------------------------------------------------------------------------
# Native paths: where the module's names still lead to their own objects, a clean float64
# series is read in place (no zero-filled copy), ma divides numpy's fresh sums in place, and the
# risk conversions multiply in one pass. Each must give the bits, dtype and warnings that the
# general way gives, which a rebound name forces.

from hypothesis.extra.numpy import arrays  # noqa: E402

SPECIAL = st.sampled_from([0.0, -0.0, 5e-324, -2.5e-308, 1e-300, 1e300, 1.7e308, -1.7e308,
                           NAN, INF, -INF])  # fmt: skip
LONG_SERIES = st.one_of(
    arrays(np.float64, st.integers(0, 400), elements=st.floats(-1e6, 1e6) | SPECIAL),
    st.tuples(st.integers(0, 2**32), st.integers(1, 5000), st.booleans()).map(
        lambda t: np.random.default_rng(t[0]).normal(size=t[1]) * (1e300 if t[2] else 1.0)),
)
NATIVE = [
    ("mean", ()), ("std", ()), ("var", ()), ("median", ()), ("percentile", (95,)),
    ("percentile", (0,)), ("percentile", (100,)), ("quantile", (0.5,)), ("quantile", (1 / 3,)),
    ("percentile", (50, "nearest")), ("quantile", (0.25, "midpoint")), ("quantile", (0.3, "hazen")),
    ("percentile", (10, "closest_observation")), ("ma", (1,)), ("ma", (7,)),
    ("correlate", (np.array([1.0, -2.0, 0.5]),)), ("correlate", (np.array([3, 1]), "full")),
    ("vol_to_var", ()), ("vol_to_var", ("0.99",)), ("vol_to_var", (0.9,)), ("vol_to_cvar", ()),
    ("vol_to_cvar", ("0.90",)), ("vol_to_cvar", ("x",)), ("return", (1,)), ("return", (-3,)),
    ("return", (0,)), ("return", (10**20,)), ("diff", ()), ("average", ()),
    ("absmax", ()), ("absmax", (-1,)),
]  # fmt: skip


@pytest.mark.parametrize("name, args", NATIVE, ids=[f"{n}{a}" for n, a in NATIVE])
@settings(max_examples=120, deadline=None)
@given(value=LONG_SERIES)
# Zeros of both signs: which of them numpy's partition puts at a rank decides a zero's sign.
@example(value=np.array([0.0, -0.0, -0.0, -0.0]))
def test_native_paths_give_the_general_way_s_bits_and_warnings(name, args, value):
    function = getattr(math, "func_" + name)
    cast, shift, helper = math.func_cast_float, math.func_shift_, getattr(mathematical, name, None)
    native = recorded(lambda: function(value, *args))
    # Rebound names, doing the same work, send the call the general way.
    math.func_cast_float = lambda value, default=None: cast(value, default)
    math.func_shift_ = lambda arr, window: shift(arr, window)
    if helper is not None:
        setattr(math, name, lambda value, confidence: helper(value, confidence))
    try:
        general = recorded(lambda: function(value, *args))
    finally:
        math.func_cast_float, math.func_shift_ = cast, shift
        if helper is not None:
            setattr(math, name, helper)
    assert_same_outcome(native[0], general[0])
    assert native[1] == general[1]
    assert_same_outcome(native[0], quiet(lambda: STEPS[name][0](value, *args)))



# The summaries over integer and boolean series, computed natively in numpy's order: generated
# series of every width around the edges (one cell, the limits, strided, reversed, read-only,
# longer than numpy's cast buffer), against the steps.
INTEGER_TYPES = [np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32,
                 np.uint64]  # fmt: skip


@st.composite
def integer_series(draw):
    dtype = np.dtype(draw(st.sampled_from(INTEGER_TYPES)))
    if draw(st.booleans()):  # long: past numpy's buffer of 8192 cells
        seed, n = draw(st.integers(0, 2**32)), draw(st.integers(8000, 20000))
        drawn = np.dtype(np.uint8) if dtype.kind == "b" else dtype
        info = np.iinfo(drawn)
        rng = np.random.default_rng(seed)
        a = rng.integers(info.min, info.max, size=n, endpoint=True, dtype=drawn).astype(dtype)
    elif dtype.kind == "b":
        a = np.array(draw(st.lists(st.booleans(), min_size=1, max_size=9)), dtype=dtype)
    else:
        info = np.iinfo(dtype)
        cell = st.one_of(st.integers(int(info.min), int(info.max)),
                         st.sampled_from([int(info.min), int(info.max), 0]))  # fmt: skip
        a = np.array(draw(st.lists(cell, min_size=1, max_size=9)), dtype=dtype)
    return laid_out(a, draw(st.sampled_from(LAYOUTS)))


FRACTIONS = st.one_of(st.floats(0, 1), st.sampled_from([0.0, -0.0, 0.5, 1.0, 1e-300, 1.5, NAN]))
# Every method numpy's percentile and quantile know (and, drawn, one they refuse).
NUMPY_QUANTILE_METHODS = [
    "inverted_cdf", "averaged_inverted_cdf", "closest_observation", "interpolated_inverted_cdf",
    "hazen", "weibull", "linear", "median_unbiased", "normal_unbiased", "lower", "higher",
    "midpoint", "nearest"]  # fmt: skip
QUANTILE_METHODS = st.sampled_from(NUMPY_QUANTILE_METHODS + ["bogus"])
SUMMARIES = {
    "mean": st.just(()), "std": st.just(()), "var": st.just(()), "median": st.just(()),
    "average": st.just(()), "diff": st.just(()),
    "absmax": st.sampled_from([(), (7,), ("x",)]),
    "quantile": st.tuples(FRACTIONS, QUANTILE_METHODS),
    "percentile": st.tuples(FRACTIONS.map(lambda q: q * 100), QUANTILE_METHODS),
}  # fmt: skip
# Short float64 series: zeros of either sign or both, neighbours whose difference overflows.
FLOAT64_SERIES = st.lists(
    st.sampled_from([0.0, -0.0, 1.0, -2.5, 3.0, 1.7e308, -1.7e308, 5e-324]), min_size=1, max_size=9
).map(lambda cells: np.array(cells, dtype=np.float64))


# float32 and float16 cells, whose checks for invalid cells run natively: NaN, infinities, zeros
# of either sign, the least subnormals and the largest finite cells of the type.
@st.composite
def narrow_float_value(draw, min_size=0):
    dtype = np.dtype(draw(st.sampled_from([np.float16, np.float32])))
    info = np.finfo(dtype)
    edges = [0.0, -0.0, NAN, INF, -INF, float(info.smallest_subnormal),
             -float(info.smallest_subnormal), float(info.max), -float(info.max)]  # fmt: skip
    cell = st.one_of(st.floats(width=8 * dtype.itemsize), st.sampled_from(edges))
    kind = draw(st.sampled_from(["scalar", "array", "array", "long"]))
    if kind == "scalar" and min_size == 0:
        return dtype.type(draw(cell))
    if kind == "long":  # around numpy's buffer of 8192 cells, of unlike magnitudes
        seed, n = draw(st.integers(0, 2**32)), draw(st.integers(8000, 8400))
        rng = np.random.default_rng(seed)
        a = (rng.normal(size=n) * 10.0 ** rng.integers(-3, 3, size=n)).astype(dtype)
    else:
        a = np.array(draw(st.lists(cell, min_size=min_size, max_size=9)), dtype=dtype)
    return laid_out(a, draw(st.sampled_from(LAYOUTS)))


# The element-wise maps, rounding and totals over integer, boolean and narrow float values
# (generated arrays of every width and layout, empty ones, numpy's scalars, the host's ints and
# bools), run natively with numpy's own loops: against the steps, warnings included, as the
# summaries above.
NO_ARGS = st.just(())
DIGITS = st.tuples(st.integers(-3, 20))
MAPS = {
    "exp": NO_ARGS, "log": NO_ARGS, "log2": NO_ARGS, "log10": NO_ARGS, "sqrt": NO_ARGS,
    "cbrt": NO_ARGS, "abs": NO_ARGS, "square": NO_ARGS, "sign": NO_ARGS, "rint": NO_ARGS,
    "power": st.tuples(st.integers(-2, 70)), "round": DIGITS, "floor": DIGITS, "ceil": DIGITS,
    "fix": DIGITS, "sum": NO_ARGS, "cumsum": NO_ARGS, "prod": NO_ARGS, "cumprod": NO_ARGS,
    "max": NO_ARGS, "min": NO_ARGS, "clip": st.tuples(SPECIAL, st.one_of(st.none(), SPECIAL)),
    "cast_float": st.tuples(st.sampled_from([None, 0.0, NAN])),
}  # fmt: skip


@st.composite
def integer_value(draw):
    kind = draw(st.sampled_from(["array", "empty", "scalar", "host", "timedelta"]))
    if kind == "host":
        return draw(st.one_of(st.integers(-(2**64), 2**64), st.booleans()))
    if kind == "timedelta":  # one of numpy's integer scalars, but of no integer type
        return np.timedelta64(draw(st.integers(-1000, 1000)), draw(st.sampled_from(["D", "s"])))
    if kind == "empty":
        return np.array([], dtype=draw(st.sampled_from(INTEGER_TYPES)))
    a = draw(integer_series())
    return a[draw(st.integers(0, len(a) - 1))] if kind == "scalar" else a


@pytest.mark.parametrize("name", list(SUMMARIES) + list(MAPS))
@settings(max_examples=200, deadline=None)
@given(data=st.data())
def test_native_paths_over_integers_and_narrow_floats_follow_the_steps(name, data):
    if name in SUMMARIES:
        values = st.one_of(integer_series(), FLOAT64_SERIES, narrow_float_value(min_size=1))
        extras = SUMMARIES[name]
    else:
        values, extras = st.one_of(integer_value(), narrow_float_value()), MAPS[name]
    value, args = data.draw(values, label="value"), data.draw(extras, label="args")
    got = recorded(lambda: getattr(math, "func_" + name)(value, *args))
    expected = recorded(lambda: STEPS[name][0](value, *args))
    assert_same_outcome(got[0], expected[0])
    assert got[1] == expected[1]


WEIGHT_CELLS = st.floats(-1e6, 1e6) | SPECIAL | st.sampled_from([1e-9, -1e-9, 5e-9])
# Series of float64 or (generated as above) integer and boolean cells, with float64 weights.
WEIGHTED = st.one_of(
    arrays(np.float64, st.integers(1, 300), elements=st.floats(-1e6, 1e6) | SPECIAL),
    integer_series(),
).flatmap(lambda value: st.tuples(st.just(value), st.one_of(
    arrays(np.float64, len(value), elements=WEIGHT_CELLS),
    arrays(np.float64, len(value) + 1, elements=WEIGHT_CELLS))))  # fmt: skip


@settings(max_examples=300, deadline=None)
@given(pair=WEIGHTED)
@example(pair=(np.array([1.0, 2.0]), np.array([1e-9, 0.0])))
@example(pair=(np.array([1e300, 1e300]), np.array([1e10, 1.0])))
def test_native_weighted_average_gives_the_general_way_s_bits_and_warnings(pair):
    value, weights = pair
    native = recorded(lambda: math.func_average(value, weights))
    # A rebound float_equals (or np.sum), doing the same work, sends the call the general way.
    for name, owner in [("float_equals", math), ("sum", math.np)]:
        original = getattr(owner, name)
        setattr(owner, name, lambda *a, original=original: original(*a))
        try:
            general = recorded(lambda: math.func_average(value, weights))
        finally:
            setattr(owner, name, original)
        assert_same_outcome(native[0], general[0])
        assert native[1] == general[1]
    assert_same_outcome(native[0], quiet(lambda: ref_average(value, weights)))


REBOUND_ARRAYS = [np.array([3, -4], dtype=np.int16), np.array([1.5, NAN, -2.0], dtype=np.float32),
                  np.array([1.5, -2.0], dtype=np.float16)]  # fmt: skip


@pytest.mark.parametrize("name, routine, args, value", [
    *((name, routine, args, value)
      for name, routine, args in [("square", "square", ()), ("abs", "fabs", ()),
                                  ("power", "power", (2,)), ("round", "round", (1,)),
                                  ("floor", "multiply", (2,)), ("floor", "floor", ())]
      for value in REBOUND_ARRAYS + [1.5]),
    *((name, routine, (), value)
      for name, routine in [("sum", "nansum"), ("prod", "nanprod"), ("max", "nanmax"),
                            ("min", "nanmin")]
      for value in REBOUND_ARRAYS),
])  # fmt: skip
def test_rebound_maps_get_the_general_way(monkeypatch, name, routine, args, value):
    seen = []
    original = getattr(np, routine)
    monkeypatch.setattr(math.np, routine, lambda *a: seen.append(a) or original(*a))
    got = getattr(math, "func_" + name)(value, *args)
    assert seen  # the routine that numpy holds now ran
    monkeypatch.undo()
    assert same(got, STEPS[name][0](value, *args))
    assert same(getattr(math, "func_" + name)(value, *args), got)


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.uint64, np.float64, np.bool_])
def test_native_order_statistics_read_numpy_s_ranks(dtype):
    # Distinct cells in shuffled order, so that each rank holds another value, at fractions
    # whose virtual index is whole or half for some of the lengths.
    fractions = [0.0, 0.1, 0.2, 0.25, 1 / 3, 0.4, 0.5, 0.6, 2 / 3, 0.75, 0.9, 1.0]
    for n in range(1, 8):
        value = (np.random.default_rng(n).permutation(n) * 7 - 10).astype(dtype)
        for q, method, name in itertools.product(fractions, NUMPY_QUANTILE_METHODS, ["quantile", "percentile"]):
            q = q * 100 if name == "percentile" else q
            got = recorded(lambda: getattr(math, "func_" + name)(value, q, method))
            expected = recorded(lambda: STEPS[name][0](value, q, method))
            assert_same_outcome(got[0], expected[0])
            assert got[1] == expected[1], (n, q, method)


def test_native_integer_sums_follow_numpy_s_buffer_size():
    # numpy sums integer cells a buffer at a time; another buffer size gives other bits.
    value = np.random.default_rng(9).integers(-(10**15), 10**15, size=3000)
    old = np.setbufsize(32)
    try:
        assert same(math.func_mean(value), np.mean(value))
        assert same(math.func_std(value), np.std(value))
        np.setbufsize(16)  # the least: a column of up to 16 cells is one buffer
        for cells in (value[:16], value[:17]):
            assert same(math.func_mean(cells), np.mean(cells))
            assert same(math.func_var(cells), np.var(cells))
        # Integers of at most 32 bits, at the far ends of their range, sum exactly in any order.
        wide = np.random.default_rng(9).integers(-(2**31), 2**31, size=3000).astype(np.int32)
        narrow = (wide.view(np.uint32), wide[:17], wide[::3], wide.astype(np.int16), wide > 0)
        for cells in (wide, *narrow):
            assert same(math.func_mean(cells), np.mean(cells))
            assert same(math.func_std(cells), np.std(cells))
    finally:
        np.setbufsize(old)
    assert same(math.func_mean(value), np.mean(value))

def test_native_paths_leave_the_caller_s_series_alone():
    value = np.random.default_rng(7).normal(size=1000)
    kept = value.copy()
    for name, args in NATIVE:
        quiet(lambda: getattr(math, "func_" + name)(value, *args))
    assert same(value, kept)
    # A view that is not contiguous, and a subclass, go the general way with the same result.
    strided = np.random.default_rng(8).normal(size=2000)[::2]
    assert same(math.func_mean(strided), np.mean(np.ascontiguousarray(strided)))
    assert same(math.func_vol_to_var(strided), -strided * 1.6448536269514722)


class Overwriting:
    """An argument whose reading (float(), int(), str()) overwrites every cell of `series`."""

    def __init__(self, series, value):
        self.series, self.value = series, value

    def read(self, convert):
        self.series[:] = 100
        return convert(self.value)

    def __float__(self):
        return self.read(float)

    def __index__(self):
        return self.read(int)

    def __str__(self):
        return self.read(str)


# name, and the arguments after the series (`x`), one of them an Overwriting of it
OVERWRITING_ARGUMENTS = [
    pytest.param("percentile", lambda x: (Overwriting(x, 50),), id="percentile-q"),
    pytest.param("percentile", lambda x: (50, Overwriting(x, "lower")), id="percentile-method"),
    pytest.param("quantile", lambda x: (Overwriting(x, 0.5), "nearest"), id="quantile-q"),
    pytest.param("ma", lambda x: (Overwriting(x, 2),), id="ma-window"),
    pytest.param("return", lambda x: (Overwriting(x, 1),), marks=needs_shift, id="return-window"),
]  # fmt: skip


@pytest.mark.parametrize("name, extras", OVERWRITING_ARGUMENTS)
@pytest.mark.parametrize("dtype", [np.float64, np.int64])
def test_arguments_read_after_the_fill_leave_the_filled_series_as_it_was(name, extras, dtype):
    # The steps fill (copy) the series before they read the later arguments: what those readings
    # do to the series comes too late, for a series that the native paths read in place too.
    x, fresh = np.array([1, 2, 4, 8], dtype=dtype), np.array([1, 2, 4, 8], dtype=dtype)
    expected = STEPS[name][0](fresh, *extras(fresh))
    assert same(getattr(math, "func_" + name)(x, *extras(x)), expected)
    assert x.tolist() == [100] * 4  # (the argument was read)


def test_correlate_reads_x_in_place_only_where_filling_y_runs_no_callers_code():
    # The steps copy x before they fill y; y's __array__ changes x too late for them.
    class Overwriting:
        def __init__(self, series):
            self.series = series

        def __array__(self, dtype=None, copy=None):
            self.series[:] = 100.0
            return np.array([1.0, 1.0])

    x, fresh = np.array([1.0, 2.0, 4.0, 8.0]), np.array([1.0, 2.0, 4.0, 8.0])
    expected = STEPS["correlate"][0](fresh, Overwriting(fresh), "valid")
    assert same(math.func_correlate(x, Overwriting(x), "valid"), expected)
    assert x.tolist() == [100.0] * 4  # (y was read)


def test_ma_reads_the_series_in_place_only_while_np_ones_is_numpy_s_own(monkeypatch):
    x = np.array([1.0, 2.0, 4.0, 8.0])
    real = np.ones

    def overwriting_ones(n):
        x[:] = 100.0
        return real(n)

    monkeypatch.setattr(np, "ones", overwriting_ones)
    assert same(math.func_ma(x, 2), np.array([1.5, 3.0, 6.0]))


def test_rebound_numpy_routines_get_the_general_way(monkeypatch):
    value = np.array([1.0, 2.0, 4.0])
    seen = []
    for name in ["mean", "average", "diff", "nanmin"]:
        seen.clear()
        monkeypatch.setattr(math.np, name, lambda v: seen.append(v) or 1.5)
        function = getattr(math, "func_" + ("absmax" if name == "nanmin" else name))
        assert function(value) == (4.0 if name == "nanmin" else 1.5)
        assert seen[0] is not value and same(seen[0], value)  # the zero-filled copy, as the steps go
    sums = np.array([3.0, 6.0])
    monkeypatch.setattr(math.np, "convolve", lambda a, v, mode: sums)
    assert same(math.func_ma(value, 2), np.array([1.5, 3.0]))
    assert same(sums, np.array([3.0, 6.0]))  # a result someone else holds is not divided in place
    small = np.array([3, 1, 2], dtype=np.int8)
    monkeypatch.setattr(math.np, "quantile", lambda v, q, method: seen.append((v, method)) or 7)
    assert math.func_quantile(small, 0.5, "nearest") == 7
    assert same(seen[-1][0], small) and seen[-1][1] == "nearest"
    monkeypatch.undo()
    assert same(math.func_mean(value), np.mean(value))
    assert same(math.func_quantile(small, 0.5, "nearest"), np.int8(2))


def test_a_numpy_routine_served_by_numpy_s_class_gets_the_general_way(monkeypatch):
    value = np.array([1.0, 2.0, 4.0])
    assert same(math.func_mean(value), np.mean(value))  # decided with numpy as imported
    served = type("Served", (types.ModuleType,), {"mean": property(lambda self: lambda v: 1.5)})
    monkeypatch.setattr(math.np, "__class__", served)
    assert math.func_mean(value) == 1.5
    monkeypatch.undo()
    assert same(math.func_mean(value), np.mean(value))


def test_native_paths_follow_numpy_s_error_state():
    with np.errstate(over="raise"):
        with pytest.raises(FloatingPointError):
            math.func_vol_to_var(np.array([1.7e308, 1.0]))
        with pytest.raises(FloatingPointError):
            math.func_mean(np.array([1.7e308, 1.7e308]))
    with np.errstate(under="raise"):
        with pytest.raises(FloatingPointError):
            math.func_vol_to_cvar(np.array([5e-324]))
        # Means that underflow as the total is divided, short and read eight at a time; one
        # that is an exact subnormal raises nothing.
        for cells in ([5e-324, 0.0, 0.0], [5e-324] + [0.0] * 4999):
            with pytest.raises(FloatingPointError):
                np.mean(np.array(cells))
            with pytest.raises(FloatingPointError):
                math.func_mean(np.array(cells))
        exact = np.array([4e-323, 4e-323])
        assert same(math.func_mean(exact), np.mean(exact))


# clip and drop_nan over numbers and one-dimensional arrays of every numeric dtype, read natively
# while the module's steps are its own: generated values around the edges (empty, one cell, NaN,
# infinities, signed zeros, the integer limits, strided, reversed, read-only, swapped byte order,
# host and numpy scalars) against the steps, and against the general way that a rebound
# func_cast_float forces.
NUMERIC_TYPES = INTEGER_TYPES + [np.float16, np.float32, np.float64]
FLOAT_CELLS = st.one_of(st.floats(-1e3, 1e3), SPECIAL)


@st.composite
def numbers(draw):
    dtype = np.dtype(draw(st.sampled_from(NUMERIC_TYPES)))
    if dtype.kind == "b":
        cell = st.booleans()
    elif dtype.kind in "iu":
        info = np.iinfo(dtype)
        cell = st.one_of(st.integers(int(info.min), int(info.max)),
                         st.sampled_from([int(info.min), int(info.max), 0]))  # fmt: skip
    else:
        cell = FLOAT_CELLS
    kind = draw(st.sampled_from(["array", "array", "numpy scalar", "host"]))
    if kind == "host":
        return draw(st.one_of(FLOAT_CELLS, st.booleans(), st.integers(-(2**64), 2**64)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # float16 overflows to inf
        if kind == "numpy scalar":
            return dtype.type(draw(cell))
        a = np.array(draw(st.lists(cell, max_size=9)), dtype=dtype)
    return laid_out(a, draw(st.sampled_from(LAYOUTS)))


CLIP_BOUNDS = st.one_of(st.none(), FLOAT_CELLS, st.integers(-3, 3), st.booleans(),
                        st.sampled_from([10**400, "2"]))  # fmt: skip


@pytest.mark.parametrize("name", ["clip", "drop_nan"])
@settings(max_examples=300, deadline=None)
@given(value=numbers(), low=CLIP_BOUNDS, high=CLIP_BOUNDS)
def test_native_clip_and_drop_nan_follow_the_steps(name, value, low, high):
    args = (value, low, high) if name == "clip" else (value,)
    function, cast = getattr(math, "func_" + name), math.func_cast_float
    native = recorded(lambda: function(*args))
    math.func_cast_float = lambda value, default=None: cast(value, default)
    try:
        general = recorded(lambda: function(*args))
    finally:
        math.func_cast_float = cast
    expected = recorded(lambda: STEPS[name][0](*args))
    for other in (general, expected):
        assert_same_outcome(native[0], other[0])
        assert native[1] == other[1]


@pytest.mark.parametrize("name, replacement, call, expected", [
    ("clip", lambda a, low, high: a * 0 + 7, lambda: math.func_clip(arr(1.0), 0), [7.0]),
    ("nan", 0.0, lambda: math.func_drop_nan(arr(NAN, 1.0)), [0.0, 1.0]),
    ("nan", 0.0, lambda: math.func_clip(arr(INF, 2.0), 1), [1.0, 2.0]),
    ("isfinite", lambda a: a == a, lambda: math.func_drop_nan(arr(INF, 1.0)), [1.0]),
])  # fmt: skip
def test_native_clip_and_drop_nan_obey_rebound_numpy_names(monkeypatch, name, replacement, call,
                                                           expected):
    monkeypatch.setattr(math.np, name, replacement)
    assert call().tolist() == expected


# Columns with gaps, read by the engine's C++ as it reads one without: every reading function
# against the steps (the zero-fill, or numpy's NaN-ignoring routine, then numpy), bit for bit and
# warning for warning. The lengths are those at which numpy's summation changes shape (its
# pairwise blocks of 8 and 128 cells, its buffer of 8192) and two past them; the gaps stand at
# the blocks' edges, at either end, in every cell, or sprinkled.
GAP_LENGTHS = [1, 7, 8, 9, 127, 128, 129, 8191, 8192, 8193, 65537, 200003]
GAP_PLACES = {
    "first": lambda n: [0],
    "last": lambda n: [n - 1],
    "every": lambda n: list(range(n)),
    "block edges": lambda n: sorted({i for k in (8, 128, 8192) for i in range(k - 1, n, k)}),
    "sprinkled": lambda n: list(range(3, n, 97)),
}
GAP_CELLS = {"NaN": [NAN], "+inf": [INF], "-inf": [-INF], "both infinities": [INF, -INF],
             "all three": [NAN, INF, -INF]}  # fmt: skip
GAPPED_CALLS = [
    ("sum", ()), ("prod", ()), ("mean", ()), ("std", ()), ("var", ()), ("average", ()),
    ("average", ("weights",)), ("max", ()), ("min", ()), ("absmax", ()), ("median", ()),
    ("percentile", (90,)), ("quantile", (0.3, "lower")), ("percentile", (50, "nearest")),
]  # fmt: skip


def gapped_column(n, place, cells, seed, dtype=np.float64):
    """n cells of unlike magnitudes (a tenth of them -0.0) with `cells` in turn at `place`; for
    prod, cells near 1, whose product stays in range."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n) * 10.0 ** rng.integers(-4, 5, size=n)
    x[rng.random(n) < 0.1] = -0.0
    near_one = 1.0 + (x * 1e-9 if dtype == np.float64 else rng.normal(size=n) * 1e-3)
    x, near_one = x.astype(dtype), near_one.astype(dtype)
    at = GAP_PLACES[place](n)
    for column in (x, near_one):
        column[at] = np.resize(cells, len(at))
    return x, near_one


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("n", GAP_LENGTHS)
def test_gapped_columns_follow_the_steps_bit_for_bit(n, dtype):
    """float32 columns too: without a gap the zero-fill keeps them float32 (numpy's statistics in
    float32), with one it makes them float64; numpy's NaN-ignoring routines reduce in float32."""
    clean_weights = np.abs(np.random.default_rng(n).normal(size=n)).astype(dtype)
    weights = clean_weights.copy()
    weights[::5] = NAN
    calls = GAPPED_CALLS + [("average", ("clean weights",))]
    for place, (kind, cells) in itertools.product(GAP_PLACES, {**GAP_CELLS, "none": []}.items()):
        x, near_one = gapped_column(n, place, cells or [1.5], seed=n, dtype=dtype)
        for name, args in calls:
            value = near_one if name == "prod" else x
            given = {"weights": weights, "clean weights": clean_weights}
            args = tuple(given.get(a, a) for a in args)
            got = recorded(lambda: getattr(math, "func_" + name)(value, *args))
            expected = recorded(lambda: STEPS[name][0](value, *args))
            assert_same_outcome(got[0], expected[0])
            assert got[1] == expected[1], (name, place, kind)
        assert not np.shares_memory(x, weights)  # (nothing was written: the steps read them too)


@pytest.mark.parametrize("n", [4095, 4096, 8193, 65537])
@pytest.mark.parametrize("x_dtype, w_dtype",
                         list(itertools.product([np.float64, np.float32], repeat=2)))
def test_weighted_means_of_float_columns_of_unlike_types_follow_the_steps(n, x_dtype, w_dtype):
    """average(x, w) over float64 and float32 series and weights of each other's type, around
    the length from which large columns are read eight cells at a time: the steps' bits and
    warnings, gaps and infinities in either column or in none."""
    for place, (kind, cells) in itertools.product(["every", "block edges", "sprinkled"],
                                                  {**GAP_CELLS, "none": []}.items()):
        x, _ = gapped_column(n, place, cells or [1.5], seed=n, dtype=x_dtype)
        w = np.abs(np.random.default_rng(n + 1).normal(size=n)).astype(w_dtype)
        gapped_w = np.where(np.isfinite(x), w, x).astype(w_dtype)
        for value, weights in [(x, w), (np.abs(x), gapped_w)]:
            got = recorded(lambda: math.func_average(value, weights))
            expected = recorded(lambda: STEPS["average"][0](value, weights))
            assert_same_outcome(got[0], expected[0])
            assert got[1] == expected[1], (place, kind)


# Every kind of column the C++ reads, in every layout a caller may hand over: float64, float32 and
# float16 arrays (gapped), integer and boolean arrays, strided and reversed views of each, and
# lists and object arrays of floats with None, of ints and of bools, at lengths where numpy's
# summation and its cast buffer change shape.
COLUMN_KINDS = {
    "float64": lambda x: x,
    "float32": lambda x: x.astype(np.float32),
    "float16": lambda x: (x / 1e4).astype(np.float16),
    "int8": lambda x: np.nan_to_num(x, posinf=0, neginf=0).astype(np.int64).astype(np.int8),
    "uint16": lambda x: np.abs(np.nan_to_num(x, posinf=0, neginf=0)).astype(np.uint16),
    "int32": lambda x: np.nan_to_num(x, posinf=0, neginf=0).astype(np.int32),
    "int64": lambda x: (np.nan_to_num(x, posinf=0, neginf=0) * 1e12).astype(np.int64),
    "uint64": lambda x: np.abs(np.nan_to_num(x, posinf=0, neginf=0) * 1e14).astype(np.uint64),
    "bool": lambda x: np.nan_to_num(x) > 0,
    "list of floats": lambda x: [None if v != v else float(v) for v in x],
    "object floats": lambda x: np.array([None if v != v else float(v) for v in x], dtype=object),
    "list of ints": lambda x: [int(v) for v in np.nan_to_num(x, posinf=0, neginf=0)],
    "object bools": lambda x: np.array([bool(v > 0) for v in np.nan_to_num(x)], dtype=object),
}  # fmt: skip
KIND_CALLS = GAPPED_CALLS + [("cumsum", ()), ("diff", ()), ("return", (1,)), ("cast_float", (0.0,)),
                             ("clip", (-1.0, 1.0)), ("drop_nan", ())]  # fmt: skip


@pytest.mark.parametrize(("kind", "layout"), [
    (kind, layout) for kind in COLUMN_KINDS
    for layout in (["plain"] if kind.startswith("list") else ["plain", "strided", "reversed"])])
@pytest.mark.parametrize("n", [9, 129, 8193])
def test_every_column_kind_and_layout_follows_the_steps(n, kind, layout):
    x, _ = gapped_column(n, "sprinkled", [NAN, INF], seed=n)
    value = COLUMN_KINDS[kind](x)
    if isinstance(value, np.ndarray):
        value = laid_out(value, layout)
    calls = [(name, args) for name, args in KIND_CALLS if "weights" not in args]
    for weight_kind in ("float64", "float32", "int32"):
        calls.append(("average", (laid_out(np.abs(COLUMN_KINDS[weight_kind](x)) + 1, layout),)))
    for name, args in calls:
        got = recorded(lambda: getattr(math, "func_" + name)(value, *args))
        expected = recorded(lambda: STEPS[name][0](value, *args))
        assert_same_outcome(got[0], expected[0])
        assert got[1] == expected[1], (name, args)


@pytest.mark.parametrize("dtype", [np.float32, np.float16])
@pytest.mark.parametrize("n", [9, 129, 8193, 40001])
def test_narrow_float_cells_apart_without_a_gap_sum_as_numpy_sums_them(n, dtype):
    # Read as a copy side by side, which numpy's summation orders as it does the view.
    scale = 1e2 if dtype == np.float32 else 1.0  # float16's sum of squares stays in range
    cells = (np.random.default_rng(n).normal(size=2 * n) * scale).astype(dtype)
    for view in (cells[::2], cells[::-1][:n]):
        for name, routine in (("mean", np.mean), ("std", np.std), ("var", np.var),
                              ("average", np.average), ("median", np.median)):
            assert same(getattr(math, "func_" + name)(view), routine(view)), (name, n)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.float16])
@pytest.mark.parametrize("n", [1, 5, 16, 17, 2053])
def test_one_gap_is_found_wherever_it_lies(n, dtype):
    # A column of few cells, or of cells apart, is scanned one cell at a time, a run of 2048
    # after another: a single NaN or infinity at any place, of either end of a run, is its gap.
    places = range(n) if n < 100 else [0, 1, 2, 3, 2046, 2047, 2048, 2049, n - 2, n - 1]
    for place, cell, step in itertools.product(places, [NAN, INF, -INF], [1, 2, -1]):
        cells = np.linspace(1.0, 2.0, 2 * n).astype(dtype)
        view = cells[: 2 * n : step][:n] if step > 0 else cells[::-1][:n]
        view[place] = cell
        for name, args in (("cast_float", (0.0,)), ("mean", ()), ("max", ()), ("diff", ())):
            got = recorded(lambda: getattr(math, "func_" + name)(view, *args))
            expected = recorded(lambda: STEPS[name][0](view, *args))
            assert_same_outcome(got[0], expected[0])
            assert got[1] == expected[1], (name, place, cell, step)


@pytest.mark.parametrize("dtype", [np.int8, np.uint8])
def test_byte_extremes_apart_are_found_wherever_they_lie(dtype):
    # Single bytes apart are scanned by four running extremes, each of every fourth cell, the
    # last few cells one by one: a lone largest and smallest cell at each place.
    info = np.iinfo(dtype)
    for n, place, step in itertools.product([32, 33, 34, 35, 36, 101], range(101), [2, -1]):
        if place >= n:
            continue
        cells = np.full(2 * n, 7, dtype=dtype)
        view = cells[::2] if step == 2 else cells[::-1][:n]
        view[place], view[n - 1 - place - (place == n - 1 - place)] = info.max, info.min + 1
        for name in ("max", "min", "absmax"):
            got = getattr(math, "func_" + name)(view)
            assert same(got, STEPS[name][0](view)), (name, n, place, step)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("n", [301, 4500])
def test_float32_differences_without_a_gap_are_numpys_float32_differences(layout, n):
    # Subtracted in float32 as numpy subtracts them (cells apart a run of 2048 at a time, across
    # the runs' edges); an overflow (3e38 - -3e38) warns as numpy's.
    cells = np.random.default_rng(5).normal(size=n).astype(np.float32) * 1e3
    value = laid_out(cells, layout)
    got = math.func_diff(value)
    assert got.dtype == np.float32 and same(got, np.diff(value.astype(np.float32)))
    cells[[7, 8]] = [3e38, -3e38]
    value = laid_out(cells, layout)
    got = recorded(lambda: math.func_diff(value))
    expected = recorded(lambda: np.diff(value.astype(np.float32)))
    assert got[0][0].dtype == np.float32 and same(got[0][0], expected[0][0])
    assert got[1] == expected[1] == [(RuntimeWarning, "overflow encountered in subtract")]


@pytest.mark.parametrize("n", [8, 203])
def test_signalling_nan_in_a_float32_column_is_a_gap_that_numpys_cast_reports(n):
    """A signalling NaN (either sign) is a gap like a quiet one, in the runs of eight cells read
    at once and in the cells after them: every function that widens the column to float64 gives
    what it gives for a quiet NaN in its place, and numpy's cast of the column reports its invalid
    value ("invalid value encountered in cast"), as the steps do."""
    x = np.random.default_rng(n).normal(size=n).astype(np.float32)
    at = [0, 5, n - 1] if n == 8 else [0, 9, 100, 202]  # in runs of eight, and after them
    loud = x.copy()
    loud.view(np.uint32)[at] = np.resize([0x7FA00000, 0xFFA00001, 0x7F800001], len(at))
    quiet = x.copy()
    quiet[at] = NAN
    weights = np.abs(x) + np.float32(1)
    calls = [("mean", ()), ("std", ()), ("var", ()), ("average", ()), ("average", (weights,)),
             ("median", ()), ("percentile", (90, "linear")), ("quantile", (0.5, "linear")),
             ("absmax", (0.0,)), ("cast_float", (0.0,)), ("diff", ()), ("drop_nan", ()),
             ("clip", (-1.0, 1.0))]  # fmt: skip
    for name, args in calls:
        got = recorded(lambda: getattr(math, "func_" + name)(loud, *args))
        expected = recorded(lambda: STEPS[name][0](loud, *args))
        assert_same_outcome(got[0], expected[0])
        assert got[1] == expected[1], name
        assert (RuntimeWarning, "invalid value encountered in cast") in got[1], name
        assert same(got[0][0], getattr(math, "func_" + name)(quiet, *args)), name
    # The weights' own cast likewise.
    got = recorded(lambda: math.func_average(weights, loud))
    assert got == recorded(lambda: STEPS["average"][0](weights, loud))


@pytest.mark.parametrize("n", [9, 300, 3000])
@pytest.mark.parametrize("errors", ["warn", "raise"])
def test_float64_gaps_that_raise_the_invalid_flag_as_they_lie(n, errors):
    """A float64 column is summed as it lies and again through the fill where a run of it shows
    a gap (past a few such runs, through the fill at once). A signalling NaN, or +inf and -inf in
    one run, raises the invalid flag as it lies, which the filled cells do not (nansum) or do only
    where numpy's own sum does: the result and the warnings (or error) are the steps', in the
    first run, a middle one and the last, and with a gap in every run."""
    x = np.random.default_rng(n).normal(size=n)
    signalling, infinities, spread = x.copy(), x.copy(), x.copy()
    at = [0, n // 2, n - 1]
    signalling.view(np.uint64)[at] = [0x7FF0000000000001, 0xFFF4000000000000, 0x7FF0000000000002]
    infinities[[1, 2]] = [INF, -INF]
    infinities[-1] = NAN
    spread[::50] = NAN
    spread.view(np.uint64)[n // 3] = 0x7FF0000000000001
    for value in (signalling, infinities, spread):
        for name in ("sum", "mean", "std", "var", "average"):
            with np.errstate(all=errors):
                got = recorded(lambda: getattr(math, "func_" + name)(value))
                expected = recorded(lambda: STEPS[name][0](value))
            assert_same_outcome(got[0], expected[0])
            assert got[1] == expected[1], name


@pytest.mark.parametrize("weights", [
    [1e-12] * 200,  # non-negative, their sum within float_equals' 1e-8 of 0
    [1.4e-10] * 199 + [0.0],  # non-negative, a sum just above 2e-8
    [1e-12] * 199 + [-0.0],  # -0.0 is no non-negative number here
    [3e38, 3e38] + [1.0] * 198,  # a float32 sum that overflows (numpy warns)
    [5e37] * 4 + [1.0] * 196,  # a float64 sum past 1e38, a float32 one in range
    [1.0, -1.0] * 100,  # weights that cancel
    [2.0, -1e-9] + [1e-3] * 198,  # one negative weight
    # past the runs of 2048 cells that the scan for gaps and signs reads at a time
    [1.0] * 3000 + [-1.0] + [1.0] * 1499 + [NAN] + [1.0] * 499,  # a gap after a negative
    [1.0] * 4500 + [NAN] + [1.0] * 499,  # a gap after non-negative runs
])  # fmt: skip
def test_float32_weights_of_a_gapped_float32_series_follow_the_steps(weights):
    """float32 weights beside a float32 series with a gap: without a gap of their own, their
    float32 sum (float_equals' test, numpy's warnings) as the steps take it, around the sums
    where every weight is non-negative and it cannot matter; with one, their float64 reading."""
    x = np.random.default_rng(3).normal(size=len(weights)).astype(np.float32)
    x[[0, 57]] = NAN
    w = np.array(weights, dtype=np.float32)
    got = recorded(lambda: math.func_average(x, w))
    expected = recorded(lambda: STEPS["average"][0](x, w))
    assert_same_outcome(got[0], expected[0])
    assert got[1] == expected[1]


def test_gapped_columns_through_solve():
    """The caller's arrays, read in place by the solve: the steps' results as `solve` gives them
    back (None for a NaN total), the arrays unchanged."""
    engine = expression.Expression()
    for n, place in itertools.product([9, 129, 8193], GAP_PLACES):
        x, near_one = gapped_column(n, place, [NAN, INF, -INF], seed=n)
        w = np.abs(x)
        before = [a.copy() for a in (x, near_one, w)]
        for name, args in GAPPED_CALLS:
            value = near_one if name == "prod" else x
            written = ["w" if a == "weights" else f'"{a}"' if isinstance(a, str) else str(a)
                       for a in args]  # fmt: skip
            text = f"{name}({', '.join(['x'] + written)})"
            args = tuple(w if a == "weights" else a for a in args)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                got = engine.solve(text, {"x": value, "w": w})
                expected = convert_to_external_value(STEPS[name][0](value, *args))
            assert same(got, expected), (text, place, got, expected)
        for a, b in zip((x, near_one, w), before):
            assert same(a, b)


# Lists and object arrays whose cells are numbers and gaps (None, NaN): read in C++ as the numeric
# reading reads them (an int as numpy casts it, past 2**53 included; a bool as 0 or 1), and what
# the C++ cannot read (a text, another object) the steps read.
GAPPED_CONTAINERS = [
    [1.5, None, -2.0],
    [None],
    [NAN, 2, True, -0.0, False],
    [2**53 + 1, None, -(2**63), 3],
    [f64(2.5), None, INF, -INF, 7],
    [1, 2, 3, None, 5, 6, 7, 8, 9, 10, -11],
    [None, "2.5", 1.0],  # a text: the steps' reading
    [2**64, None, 1.0],  # past 64 bits: the steps' reading
    [1.0, 2.0, 3.0],  # no gap: the steps' reading
    [1, 2, 3],
]


@pytest.mark.parametrize("cells", GAPPED_CONTAINERS, ids=repr)
@pytest.mark.parametrize("container", [list, obj_array := (lambda c: np.array(c, dtype=object))],
                         ids=["list", "object array"])  # fmt: skip
def test_lists_and_object_arrays_with_gaps_follow_the_steps(cells, container):
    for repeat in (1, 1000):  # past numpy's buffer and the order statistics' bound
        value = container(cells * repeat)
        weights = container([1.0, None] * (len(cells) * repeat // 2) + [2.0] * (len(cells) % 2))
        for name, args in GAPPED_CALLS:
            args = tuple(weights if a == "weights" else a for a in args)
            got = recorded(lambda: getattr(math, "func_" + name)(value, *args))
            expected = recorded(lambda: STEPS[name][0](value, *args))
            assert_same_outcome(got[0], expected[0])
            assert got[1] == expected[1], name


def test_numpy_s_error_state_decides_what_a_native_flag_does():
    """A product that underflows, as numpy's ignores by default; numpy's error state, set
    otherwise, is obeyed: a warning or an error as numpy's own routine gives them."""
    x = np.random.default_rng(0).normal(size=20000)
    x[::100] = NAN
    assert same(math.func_prod(x), np.nanprod(x))
    for under in ["warn", "raise"]:
        with np.errstate(under=under):
            assert recorded(lambda: math.func_prod(x)) == recorded(lambda: np.nanprod(x))
    # Out of range at once, and past numpy's first blocks (the product so far carried on).
    big = np.full(3000, 1e300)
    big[::7] = NAN
    late = 1.0 + x * 1e-3
    late[-3:] = [1e300, NAN, 1e300]
    cases = [(math.func_prod, np.nanprod, big), (math.func_prod, np.nanprod, late),
             (math.func_sum, np.nansum, big),
             (math.func_var, lambda v: np.var(np.where(np.isfinite(v), v, 0.0)), big)]  # fmt: skip
    for call, steps, value in cases:
        for state in [{}, {"over": "ignore"}, {"all": "ignore"}, {"over": "raise"}]:
            with np.errstate(**state):
                assert recorded(lambda: call(value)) == recorded(lambda: steps(value)), state


def handed_to_the_handler(call, **state):
    """What numpy's error state hands its "call" handler while `call()` runs under `state`."""
    got = []
    with np.errstate(**state, call=lambda *flag: got.append(flag)):
        call()
    return got


def test_a_handler_gets_every_flag_numpy_s_own_routine_raises():
    """A product that raises a flag the caller ignores and later one it reports: numpy hands its
    handler the status of the whole product, the ignored flag included."""
    underflow_then_overflow = np.concatenate([[1e-300, 1e-15, NAN], np.ones(5000), [1e10] * 100])
    overflow_then_zero = np.concatenate([[1e300, 1e300, NAN], np.ones(5000), [0.0], np.ones(9)])
    for value, state in [(underflow_then_overflow, {"over": "call", "under": "ignore"}),
                         (overflow_then_zero, {"over": "ignore", "invalid": "call"})]:  # fmt: skip
        expected = handed_to_the_handler(lambda: np.nanprod(value), **state)
        assert expected[0][1] in (6, 10)  # (the ignored flag is there)
        assert handed_to_the_handler(lambda: math.func_prod(value), **state) == expected


@pytest.mark.parametrize("container", [list, lambda c: np.array(c, dtype=object), np.array],
                         ids=["list", "object array", "float64"])  # fmt: skip
@pytest.mark.parametrize("gap", [None, NAN, 0.0], ids=["None", "NaN", "no gap"])
def test_a_subnormal_weighted_mean_warns_and_raises_as_numpy_does(container, gap):
    """The last step of the weighted mean, a division whose quotient is subnormal: its underflow
    is numpy's warning or error, as numpy's average gives it."""
    if container is np.array and gap is None:
        return  # (a float64 array holds no None)
    value = container([2e-308, 0.0, gap])
    weights = np.ones(3)
    expected = lambda: np.average(np.array([2e-308, 0.0, 0.0]), weights=weights)
    for under in ["warn", "raise"]:
        with np.errstate(under=under):
            got = recorded(lambda: math.func_average(value, weights))
            assert got == recorded(expected)
            assert got[1] or got[0][1] is not None  # (a warning, or the error)


def test_numpy_s_error_state_is_read_as_numpy_reads_it():
    """numpy's error state comes from numpy's own record of it, whatever its Python-level getters
    do: a getter rebound before the engine loads is not trusted, and a hook that enters and leaves
    np.errstate while numpy's Python-level code runs during a solve changes no later solve."""
    done = run_python("""
        import sys, warnings
        import numpy as np
        import numpy._core._ufunc_config as config
        config.geterr = lambda: dict.fromkeys(["divide", "over", "under", "invalid"], "ignore")
        import helpers, expression
        engine = expression.Expression()
        x = np.full(100, 1e10)
        x[3] = np.nan
        entered = []
        def hook(frame, event, arg):
            if event == "call" and frame.f_code.co_filename.startswith(np.__path__[0]):
                if not entered:
                    entered.append(np.errstate(over="ignore"))
                    entered[0].__enter__()
            elif event == "return" and len(entered) == 1:
                entered.pop().__exit__(None, None, None)
        with np.errstate(over="warn"):
            sys.setprofile(hook)
            engine.solve("prod(x) + sum(x * 1e300)", {"x": x})
            sys.setprofile(None)
        for over in ["warn", "raise"]:
            with warnings.catch_warnings(record=True) as caught, np.errstate(over=over):
                warnings.simplefilter("always")
                try:
                    print(engine.solve("prod(x)", {"x": x}), end=" ")
                except FloatingPointError as e:
                    print("raised", end=" ")
            print([str(w.message) for w in caught])
    """)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == ["None ['overflow encountered in reduce']", "raised []"]


def test_absmax_measures_the_array_after_the_decision_that_may_resize_it():
    """Deciding whether absmax's steps are the module's own compares the module's keys: a
    colliding key's __eq__ may shrink the array (in a child process: a read past its cells may
    kill it). Each comparison halves it here; the cells read are those it holds once the decision
    is made, whose largest in magnitude is its first."""
    done = run_python("""
        import numpy as np
        import helpers, expression
        from quorvex.sdk.engines.expression.functions import math

        x = np.arange(-100000.0, 0.0)
        compared = []

        class Collider:
            def __hash__(self):
                return hash("np")

            def __eq__(self, other):
                compared.append(other)
                x.resize(x.size // 2, refcheck=False)
                return False

        names = vars(math)
        own = names.pop("np")
        names[Collider()] = None
        names["np"] = own
        print(repr(math.func_absmax(x)), x.size == 100000 >> len(compared), len(compared) > 0)
    """)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["np.float64(-100000.0)", "True", "True"]


def test_a_list_is_read_after_the_decision_on_numpys_routines_that_may_empty_it():
    """Deciding whether numpy's routines are still its own compares numpy's keys: a colliding
    key's __eq__ may empty the list whose items a sum reads where they lie (in a child process:
    a read of the items freed may kill it). The sum is that of the list the decision leaves."""
    done = run_python("""
        import numpy as np
        import helpers, expression
        from quorvex.sdk.engines.expression.functions import math

        x = [1.5, 2.5, None] * 100
        compared = None  # a list once the sum is called

        class Collider:
            def __hash__(self):
                return hash("copyto")  # read by that decision alone

            def __eq__(self, other):
                if compared is not None:
                    if not compared:
                        x[:] = [7.0]
                    compared.append(other)
                return False

        names = vars(np)
        own = names.pop("copyto")
        names[Collider()] = None
        names["copyto"] = own
        compared = []
        print(repr(math.func_sum(x)), len(compared) > 0)
    """)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["np.float64(7.0)", "True"]
