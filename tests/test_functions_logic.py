"""The logic function module: presence, emptiness, membership and containment, against their
stated results and against plain Python renderings of their steps."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression  # noqa: F401
from oracles import assert_same_outcome, outcome, recorded, same
from quorvex.sdk.engines.expression import interpreter
from quorvex.sdk.engines.expression.functions import base, logic
from quorvex.sdk.engines.expression.functions.logic import (
    func_contains,
    func_exists,
    func_is_empty,
    func_is_in,
)

NAN, INF = float("nan"), float("inf")
LIST_VALUE = "Input value must be a a NumPy array."


def obj(*cells):
    return np.array(cells, dtype=object)


def text(*cells):
    return np.array(cells)


def test_module_frame():
    names = [n for n in vars(logic) if not n.startswith("__")]
    assert names == ["np", "vectorize", "within_in", "func_exists", "func_is_empty",
                     "func_is_in", "func_contains"]  # fmt: skip
    assert logic.__doc__ is None and logic.np is np
    assert logic.vectorize is base.vectorize and logic.within_in is interpreter.within_in
    table = base.get_functions()
    for name in ("exists", "is_empty", "is_in", "contains"):
        assert table[name] is getattr(logic, "func_" + name)
    assert "within_in" not in table and "vectorize" not in table
    # The three element-wise functions are the decorator's wrappers; contains is plain.
    assert func_exists.__name__ == func_is_empty.__name__ == func_is_in.__name__ == "wrapper"
    assert func_contains.__name__ == "func_contains"
    assert func_contains.__module__ == "quorvex.sdk.engines.expression.functions.logic"


# ---------------------------------------------------------------------------------------------
# Plain renderings of the steps


def ref_elementwise(func):
    def wrapper(value, *args):
        if isinstance(value, list):
            raise ValueError(LIST_VALUE)
        if isinstance(value, np.ndarray):
            return np.array([func(x, *args) for x in value])
        return func(value, *args)

    return wrapper


def ref_within_in(left, right):
    if isinstance(right, np.ndarray):
        right = set(right)
    if isinstance(left, np.ndarray):
        return np.array([y in right for y in left])
    return left in right


@ref_elementwise
def ref_exists(value):
    return value is not None


@ref_elementwise
def ref_is_empty(value):
    for empty in (None, "", {}):
        if empty is value or empty == value:
            return True
    # numpy compares its scalars with a list cell by cell; a number is never the empty list.
    if not isinstance(value, np.generic) and [] == value:
        return True
    if isinstance(value, float):
        return not np.isfinite(value)
    return False


@ref_elementwise
def ref_is_in(source, target):
    return ref_within_in(source, target)


def ref_contains(source, target):
    return ref_is_in(target, source)


CELLS = st.one_of(st.none(), st.booleans(), st.integers(-3, 3), st.floats(width=64),
                  st.sampled_from(["", "a", "b", "bc", "1.5", "FIM", "nan"]))  # fmt: skip
VALUES = st.one_of(
    CELLS,
    st.lists(CELLS, max_size=5),
    st.lists(CELLS, max_size=5).map(lambda c: np.array(c, dtype=object)),
    st.lists(st.sampled_from(["", "a", "b", "bc", "1.5"]), max_size=5).map(np.array),
    st.lists(st.floats(width=64), max_size=5).map(np.array),
    st.lists(st.integers(-3, 3), max_size=5).map(np.array),
    st.lists(st.booleans(), max_size=3).map(lambda c: np.array(c, dtype=bool)),
    st.sampled_from([{}, {"k": 1}, (), (1, 2), np.float32("nan"), np.str_(""), np.int64(0),
                     np.zeros((2, 2)), obj([], {}, ()), obj(np.array([1, 2]))]),
)  # fmt: skip


@pytest.mark.parametrize("function, reference, arity", [
    (func_exists, ref_exists, 1), (func_is_empty, ref_is_empty, 1),
    (func_is_in, ref_is_in, 2), (func_contains, ref_contains, 2),
])  # fmt: skip
@settings(max_examples=300, deadline=None)
@given(data=st.data())
def test_generated_inputs_follow_the_steps(function, reference, arity, data):
    args = [data.draw(VALUES) for _ in range(arity)]
    got, expected = recorded(lambda: function(*args)), recorded(lambda: reference(*args))
    assert_same_outcome(got[0], expected[0])
    assert got[1] == expected[1]  # the warnings too, such as numpy's overflow in a cast


# ---------------------------------------------------------------------------------------------
# Presence and emptiness


ELEVEN = [None, "Any", True, False, 0, 1, -1, 3.14, [], {}, ()]


@pytest.mark.parametrize("value, expected", [
    (None, False), ("Any", True), (True, True), (NAN, True), (0, True),
    (obj(*ELEVEN), np.array([False] + [True] * 10)),
    (np.array([None, "Any", True, False, 0, 1, -1, 3.14, {}]), np.array([False] + [True] * 8)),
    (np.array([]), np.array([])), (np.array([NAN]), np.array([True])),
    (np.zeros((2, 2)), np.array([True, True])),
])  # fmt: skip
def test_exists(value, expected):
    got = func_exists(value)
    assert same(got, expected) and (type(got) is not np.ndarray or got.dtype != object)


@pytest.mark.parametrize("value, expected", [
    ("", True), ({}, True), (None, True), (1.0, False), (NAN, True), (np.nan, True), (INF, True),
    (-INF, True), (np.inf, True), (0, False), (0.0, False), (-0.0, False), (False, False),
    ((), False), ("nan", False), (np.str_(""), True), (np.float64(NAN), True),
    (np.float32(NAN), False), (np.int64(0), False), (np.True_, False),
    (np.array([]), np.array([])),
    (obj("", [], {}, None, 1.0, NAN, INF, np.nan, np.inf),
     np.array([True, True, True, True, False, True, True, True, True])),
    (obj(0, "", [1], {}, {"key": "value"}, None), np.array([False, True, False, True, False, True])),
    (np.array([0, "", {}, {"key": "value"}, None], dtype=object),
     np.array([False, True, True, False, True])),
    (np.array([1.0, NAN, INF]), np.array([False, True, True])),
    (np.array([0, 5]), np.array([False, False])), (np.array([True, False]), np.array([False, False])),
    (text("", "Any"), np.array([True, False])), (np.array([NAN], dtype=np.float32), np.array([False])),
])  # fmt: skip
def test_is_empty(value, expected):
    assert same(func_is_empty(value), expected)


@pytest.mark.parametrize("function", [func_exists, func_is_empty])
def test_presence_tests_refuse(function):
    name = "func_exists" if function is func_exists else "func_is_empty"
    for args, error, message in [
        ((1, 2), TypeError, f"{name} takes 1 arguments but 2 was given."),
        ((np.array([1.0]), 2, 3), TypeError, f"{name} takes 1 arguments but 3 was given."),
        ((ELEVEN,), ValueError, LIST_VALUE), (([],), ValueError, LIST_VALUE),
    ]:
        with pytest.raises(error) as caught:
            function(*args)
        assert str(caught.value) == message
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'value'"):
        function()
    with pytest.raises(TypeError):
        function(np.array(1.0))  # numpy cannot iterate a zero-dimensional array
    with pytest.raises(ValueError, match="ambiguous"):
        func_is_empty(np.zeros((2, 2)))


# ---------------------------------------------------------------------------------------------
# Membership and containment: each row states is_in(source, target), which is also
# contains(target, source).

MEMBERSHIP = [
    ("b", obj(None, "b"), True), (1, np.array([]), False), ("x.0", np.array([]), False),
    ("1.5", text("1", "1.5", "2"), True), ("b", text("8932y9fubviusbf3", "b"), True),
    ("FIM", text("FIA", "FIM", "FIRF"), True), (1, [], False), ("x.0", [], False),
    ("1.5", ["1", "1.5", "2"], True), ("y", "Any", True), ("Any", "o", False),
    ("b", "8932y9fubviusbf3", True), ("FIM", "MEU FUNDO FIM IE", True), ("FI", text("FIA", "FIM"),
                                                                        False),
    ("Any", "y", False), ("bc", text("a", "b", "c"), False),
    (obj(None, "b"), text("b"), np.array([False, True])),
    (obj(None, "b"), obj("b", None), np.array([True, True])),
    (text("a", "b", "c"), "bc", np.array([False, True, True])),
    (text("FI", "FIA", "FIM"), "MEU FUNDO FIM IE", np.array([True, False, True])),
    (text("a", "b", "c"), text("b", "c"), np.array([False, True, True])),
    (text("FI", "FIA", "FIM"), text("FIA", "FIM", "FIRF"), np.array([False, True, True])),
    (text("1", "1.5", "2"), "1.5", np.array([True, True, False])),
    (np.array([]), None, np.array([])), (1, obj(True), True), (1, np.array([1.0]), True),
    (NAN, np.array([NAN]), False), (np.array([[1, 2], [3, 4]]), np.array([2, 3]),
                                   np.array([[False, True], [True, False]])),
]  # fmt: skip


@pytest.mark.parametrize("source, target, expected", MEMBERSHIP, ids=repr)
def test_membership_and_containment(source, target, expected):
    assert same(func_is_in(source, target), expected)
    if not isinstance(target, list):
        assert same(func_contains(target, source), expected)
    got = func_is_in(source, target)
    assert type(got) is (np.ndarray if isinstance(source, np.ndarray) else bool)


@pytest.mark.parametrize("source, target", [
    (None, None), ("a", None), (NAN, None), (None, "a"), (obj(None, "b"), "b"),
    (1, obj([1], {})), (True, 5),
])  # fmt: skip
def test_membership_errors_of_the_in_operator(source, target):
    got = outcome(lambda: func_is_in(source, target))
    assert got[1][0] is TypeError
    assert_same_outcome(got, outcome(lambda: ref_is_in(source, target)))
    assert_same_outcome(outcome(lambda: func_contains(target, source)), got)


def test_membership_refusals():
    for call in (lambda: func_is_in(["a"], None), lambda: func_contains(None, ["a"]),
                 lambda: func_contains(1, [])):  # fmt: skip
        with pytest.raises(ValueError, match=LIST_VALUE):
            call()
    with pytest.raises(TypeError, match="func_is_in takes 2 arguments but 1 was given."):
        func_is_in("a")
    with pytest.raises(TypeError, match="func_is_in takes 2 arguments but 3 was given."):
        func_is_in(np.array([1]), 2, 3)
    with pytest.raises(TypeError):
        func_contains("a")  # the host's own error for a plain function
    assert same(func_contains(None, np.array([])), np.array([]))
    assert func_contains(["a", "b"], "a") is True  # a list is searched, never mapped


def test_names_are_read_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(logic, "within_in", lambda a, b: seen.append((a, b)) or "found")
    assert func_is_in("x", "y") == "found" and func_contains("y", "x") == "found"
    assert seen == [("x", "y"), ("x", "y")]
    monkeypatch.setattr(logic, "func_is_in", lambda a, b: ("swapped", a, b))
    assert func_contains(1, 2) == ("swapped", 2, 1)
    monkeypatch.setattr(logic.np, "isfinite", lambda value: True)
    assert func_is_empty(NAN) is False


@pytest.mark.parametrize("text_, args, expected", [
    ("exists(X)", {"X": [1, None]}, [True, False]),
    ("is_empty(X)", {"X": ["", "a"]}, [True, False]),
    ('is_in(X, "MEU FUNDO FIM IE")', {"X": ["FI", "FIA", "FIM"]}, [True, False, True]),
    ("contains(X, Y)", {"X": ["FIA", "FIM"], "Y": "FIM"}, True),
    ("is_in(X, Y) == (X in Y)", {"X": "b", "Y": ["a", "b"]}, True),
])  # fmt: skip
def test_through_solve(text_, args, expected):
    got = expression.Expression().solve(text_, args)
    assert got == expected and type(got) is type(expected)
