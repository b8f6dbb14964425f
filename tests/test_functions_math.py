import inspect

import numpy as np
import pytest

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression  # noqa: F401
from oracles import assert_same_outcome, outcome, ref_float_vectorize, same
from quorvex.core.log import Logger
from quorvex.sdk.engines.expression.functions import base, math
from quorvex.sdk.engines.expression.functions.math import (
    func_cast_float,
    func_cumsum,
    func_exp,
    func_round,
    func_sum,
)

NAN, INF = float("nan"), float("inf")
MODULE = "quorvex.sdk.engines.expression.functions.math"


def test_module_frame():
    names = [n for n in vars(math) if not n.startswith("__")]
    assert names[:7] == [
        "Any", "np", "Logger", "float_vectorize", "cast_int", "func_shift_", "log",
    ]  # fmt: skip
    assert math.float_vectorize is base.float_vectorize and math.cast_int is base.cast_int
    assert isinstance(math.log, Logger) and math.log.name == MODULE
    table = base.get_functions()
    for name in ("cast_float", "round", "sum", "cumsum", "exp"):
        assert table[name] is getattr(math, "func_" + name)


FRAME = [
    (func_cast_float, "(value: Any, default: Any = None) -> Any",
     "Casts the given value to a float."),
    (func_round, "(value: Any, precision: int = 0) -> float | numpy.ndarray | None",
     "Returns the rounded value of the given number or array."),
    (func_sum, "(value: numpy.ndarray) -> float", "Calculates the sum of the elements."),
    (func_cumsum, "(value: numpy.ndarray) -> numpy.ndarray",
     "Calculates the cumulative sum of the elements, treating NaN values as None."),
    (func_exp, "(value: Any) -> float | numpy.ndarray | None",
     "Calculates the exponential of the input value."),
]  # fmt: skip


@pytest.mark.parametrize("function, signature, first_line", FRAME, ids=lambda x: str(x)[:20])
def test_function_frame(function, signature, first_line):
    assert str(inspect.signature(function)) == signature
    assert function.__doc__.splitlines()[0] == first_line
    assert "Args:" in function.__doc__ and "Examples:" in function.__doc__
    assert function.__module__ == MODULE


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
    ids=repr,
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
    assert same(func_sum(np.array([INF, -INF])), None)


# ---------------------------------------------------------------------------------------------
# Names fetched at call time


def test_functions_use_the_module_names_of_the_moment(monkeypatch):
    calls = []

    def recording(func, coerce_inf, default, *args, **kwargs):
        calls.append((func, coerce_inf, default, args))
        return "recorded"

    monkeypatch.setattr(math, "float_vectorize", recording)
    assert func_exp(1) == "recorded" and func_round(1.5, "2") == "recorded"
    assert calls == [(np.exp, False, None, (1,)), (np.round, False, None, (1.5, 2))]
    monkeypatch.undo()
    monkeypatch.setattr(math, "cast_int", lambda value: None)
    assert func_round(1.5) is None
    monkeypatch.undo()
    monkeypatch.setattr(math.np, "nansum", lambda value: np.float64(42.0))
    assert func_sum([1]) == 42.0
