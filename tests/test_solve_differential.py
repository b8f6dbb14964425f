"""`solve` against the straightforward evaluator of tests/reference.py on generated operator
expressions over scalars and small arrays: the same result, with the same types, or an
exception of the same class."""

import helpers  # noqa: F401  (loading order: helpers, then expression)
import math
import warnings

import expression
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import reference

ENGINE = expression.Expression()
REFERENCE = reference.Expression()

BINARY = ["+", "-", "*", "/", "//", "%", "==", "!=", "<", "<=", ">", ">=", "and", "or", "in",
          "not in"]

SCALAR_NAMES = ["a", "b", "'a'", "`b`"]
ARRAY_NAMES = ["u", "v", "w"]

literals = st.sampled_from(
    ["0", "1", "2", "3", "7", "1.5", "0.0", "2.25", "007", "1e3", '"a"', '"ab"', '""',
     "True", "False", "None", "18446744073709551617"]
)
names = st.sampled_from(SCALAR_NAMES + ARRAY_NAMES)
small_arrays = st.lists(st.sampled_from(["0", "1", "2", "1.5", "True", "False", "None", '"a"']),
                        min_size=0, max_size=3).map(lambda items: "[" + ", ".join(items) + "]")
leaves = st.one_of(literals, literals, names, names, small_arrays)


def extend(inner):
    return st.one_of(
        st.tuples(inner, st.sampled_from(BINARY), inner).map(lambda t: f"({t[0]} {t[1]} {t[2]})"),
        st.tuples(st.sampled_from(["-", "+", "not "]), inner).map(lambda t: f"({t[0]}{t[1]})"),
        st.tuples(inner, inner, inner).map(lambda t: f"({t[0]} if {t[1]} else {t[2]})"),
        st.lists(inner, min_size=1, max_size=3).map(lambda xs: "[" + ", ".join(xs) + "]"),
        st.tuples(st.sampled_from(["sum", "cumsum", "exp", "cast_float"]), inner).map(
            lambda t: f"{t[0]}({t[1]})"
        ),
    )


texts = st.recursive(leaves, extend, max_leaves=6)

scalar_values = st.sampled_from(
    [0, 1, 2, -3, 2**70, 0.0, -0.0, 1.5, math.nan, math.inf, True, False, None, "", "a", "ab",
     np.float64(2.5), np.int64(4), np.bool_(True), np.str_("a")]
)
array_values = st.one_of(
    st.lists(st.sampled_from([0, 1, 2, -1]), min_size=1, max_size=3),
    st.lists(st.sampled_from([0.0, 1.5, -2.0, math.nan]), min_size=1, max_size=3),
    st.lists(st.booleans(), min_size=1, max_size=3),
    st.lists(st.sampled_from(["a", "b", "ab"]), min_size=1, max_size=3),
    st.lists(st.sampled_from([1, "a", None, True]), min_size=1, max_size=3),
    st.lists(st.sampled_from([0, 1, 2]), min_size=3, max_size=3).map(np.array),
)
arguments = st.fixed_dictionaries(
    {"a": scalar_values, "b": scalar_values, "u": array_values, "v": array_values,
     "w": array_values}
)


def outcome(engine, text, args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return True, engine.solve(text, args)
        except Exception as e:  # noqa: BLE001  (the class is what is compared)
            return False, type(e)


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


@settings(
    max_examples=2500,
    deadline=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much],
)
@given(text=texts, args=arguments)
def test_solve_matches_the_reference(text, args):
    ok_e, got = outcome(ENGINE, text, args)
    ok_r, expected = outcome(REFERENCE, text, args)
    assert ok_e == ok_r and same(got, expected), (text, args, got, expected)


FIXED = [
    # The decisions on faults, spelled out once.
    pytest.param("0 / 0", {}, id="invalid-division-silenced"),
    pytest.param("[0.0, 1.0] % [0.0, 0.0]", {}, id="array-remainder-by-zero"),
    pytest.param("a // 3", {"a": 2**70}, id="big-int-floor-division"),
    pytest.param("a % 3", {"a": -(2**70)}, id="big-int-remainder"),
    pytest.param("a // 0", {"a": 2**70}, id="big-int-by-zero"),
    pytest.param("[-1, -2] / 0", {}, id="negative-ints-by-zero"),
    pytest.param("x", {"x": [1, None, "a"]}, id="object-array"),
    pytest.param("x in [1, 2]", {"x": [[1, 2]][0]}, id="column-in-literal"),
]


@pytest.mark.parametrize("text, args", FIXED)
def test_fixed_cases_match_the_reference(text, args):
    ok_e, got = outcome(ENGINE, text, args)
    ok_r, expected = outcome(REFERENCE, text, args)
    assert ok_e == ok_r and same(got, expected), (got, expected)
