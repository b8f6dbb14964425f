"""The list module quorvex.sdk.engines.expression.functions.list: its frame, the stated results
of every function called directly and through `solve`, generated arrays against the plain
rendering of list_reference.py, the names read at each call, and bad input."""

import copy
import inspect
import subprocess
import sys
import textwrap
import types

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression
import list_reference as R
from oracles import (
    LAYOUTS,
    assert_same_observed,
    laid_out,
    observed,
    oracle_to_external,
    oracle_validate_external,
    oracle_validate_internal,
    outcome,
    same,
)
from quorvex.core.datetime import Date
from quorvex.sdk.engines.expression.functions import base
from quorvex.sdk.engines.expression.functions import list as list_module
from quorvex.sdk.engines.expression.functions import math as math_module
from quorvex.sdk.engines.expression.interpreter import evaluate_expression
from quorvex.sdk.engines.helpers import algorithms

MODULE = "quorvex.sdk.engines.expression.functions.list"
NAMES = [
    "slice", "where_np", "map", "filter", "shift", "len", "count", "unique", "sort", "top",
    "bottom", "at", "apply", "first", "last", "concatenate", "all", "any", "tile", "repeat",
    "delete", "insert", "append", "resize", "trim", "flip", "roll", "group_by",
]  # fmt: skip
ENGINE = expression.Expression()
NAN, INF = float("nan"), float("inf")


def obj(*items):
    """A one-dimensional object array holding `items` as they are (arrays stay cells)."""
    array = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        array[i] = item
    return array


def unchanged(a, b):
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(map(unchanged, a, b))
    return same(a, b)


def solvable(args):
    """Whether the arguments reach a function unchanged through solve: scalars and flat arrays."""
    if any(isinstance(a, (list, tuple)) for a in args):
        return False
    try:
        oracle_validate_external({f"a{i}": a for i, a in enumerate(args)})
    except (ValueError, TypeError):  # TypeError: a zero-dimensional array
        return False
    return True


def plain_equal(a, b):
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(map(plain_equal, a, b))
    return type(a) is type(b) and a == b


def solve_as(name, args):
    names = [f"a{i}" for i in range(len(args))]
    return ENGINE.solve(f"{name}({', '.join(names)})", dict(zip(names, args)))


def check(name, *args):
    """func_<name> and its plain rendering on copies of the same arguments agree (result, type,
    dtype, exception, warnings); no argument changes (map writes the same cells as the
    rendering); and when the arguments can go through solve, solve gives the direct result as
    the caller receives it. Returns our (result, error)."""
    before = copy.deepcopy(args)
    theirs_args = copy.deepcopy(args)
    ours = observed(lambda: getattr(list_module, "func_" + name)(*args))
    theirs = observed(lambda: getattr(R, "func_" + name)(*theirs_args))
    assert_same_observed(ours, theirs, name, before)
    if name == "map":
        assert unchanged(args[0], theirs_args[0]) and unchanged(args[1:], before[1:])
    else:
        assert unchanged(list(args), list(before)), (name, before)
    if solvable(before):
        result, error, _ = ours
        if error is None:
            expected = outcome(
                lambda: oracle_validate_internal(result) or oracle_to_external(result)
            )
        else:
            expected = (None, error)
        solved = observed(lambda: solve_as(name, copy.deepcopy(before)))
        got = solved[:2]
        assert got[1] == expected[1], (name, before, got, expected)
        # solve warns as the direct call does (numpy's cast of NaN into integers, say), no more
        assert set(solved[2]) <= set(ours[2]), (name, before, solved[2], ours[2])
        if expected[1] is None:
            assert plain_equal(got[0], expected[0]), (name, before, got, expected)
    return ours[0], ours[1]


def expect(got, expected):
    """A stated result: None, a list of cells (any array dtype), an exception class or
    (class, message), or an exact value (compared by `same`, type and dtype included)."""
    result, error = got
    if isinstance(expected, type) and issubclass(expected, Exception):
        assert error is not None and error[0] is expected, (got, expected)
    elif isinstance(expected, tuple) and expected and isinstance(expected[0], type):
        assert error == expected, (got, expected)
    else:
        assert error is None, error
        if expected is None:
            assert result is None, result
        elif isinstance(expected, list):
            assert isinstance(result, np.ndarray) and result.tolist() == expected, result
        else:
            assert same(result, expected), (result, expected)


# ---------------------------------------------------------------------------------------------
# The module


def test_module_frame():
    names = [n for n in vars(list_module) if not n.startswith("__")]
    assert names == [
        "Callable", "Any", "np", "cast_np_array", "float_vectorize", "get_functions",
        "string_vectorize", "np_sort", "np_unique",
    ] + ["func_" + n for n in NAMES]  # fmt: skip
    assert list_module.cast_np_array is base.cast_np_array
    assert list_module.np_sort is algorithms.np_sort
    assert list_module.np_unique is algorithms.np_unique
    table = base.get_functions()
    ours = {k for k, f in table.items() if getattr(f, "__module__", None) == MODULE}
    assert ours == set(NAMES) | {"shift_"}
    assert all(table[n] is getattr(list_module, "func_" + n) for n in NAMES)
    # The math module holds shift under a second name: one function, two expression names.
    assert math_module.func_shift_ is list_module.func_shift is table["shift_"]


SIGNATURES = {
    "slice": "(arr: numpy.ndarray, start: int | None = None, end: int | None = None, "
    "step: int | None = None) -> numpy.ndarray",
    "where_np": "(condition, x, y)",
    "map": "(arr, *args)",
    "filter": "(arr: numpy.ndarray, mask: numpy.ndarray) -> numpy.ndarray",
    "shift": "(arr: numpy.ndarray, window: int, fill_value: Any = None) -> numpy.ndarray",
    "len": "(arr: numpy.ndarray) -> int",
    "count": "(arr: numpy.ndarray) -> int",
    "unique": "(arr: numpy.ndarray) -> numpy.ndarray",
    "sort": "(arr: numpy.ndarray, order: str = 'asc', na_position: str = 'last') -> numpy.ndarray",
    "top": "(arr: numpy.ndarray, count: int) -> numpy.ndarray",
    "bottom": "(arr: numpy.ndarray, count: int) -> numpy.ndarray",
    "at": "(arr: numpy.ndarray, index_row: int | None, index_col: int | None = None) -> Any",
    "apply": "(arr: numpy.ndarray, func_name: str, *args: Any) -> numpy.ndarray",
    "first": "(arr: numpy.ndarray) -> numpy.ndarray",
    "last": "(arr: numpy.ndarray) -> numpy.ndarray",
    "concatenate": "(*args) -> numpy.ndarray",
    "all": "(arr: numpy.ndarray) -> bool",
    "any": "(arr: numpy.ndarray) -> bool",
    "tile": "(arr: numpy.ndarray, repeats: int) -> numpy.ndarray",
    "repeat": "(arr: numpy.ndarray, repeats: int) -> numpy.ndarray",
    "delete": "(arr: numpy.ndarray, index: Any) -> numpy.ndarray",
    "insert": "(arr: numpy.ndarray, index: int, value: Any) -> numpy.ndarray",
    "append": "(arr: numpy.ndarray, value: Any) -> numpy.ndarray",
    "resize": "(arr: numpy.ndarray, size: int) -> numpy.ndarray",
    "trim": "(arr: numpy.ndarray, trim: str = 'fb', value: Any = None) -> numpy.ndarray",
    "flip": "(arr: numpy.ndarray) -> numpy.ndarray",
    "roll": "(arr: numpy.ndarray, shift: int) -> numpy.ndarray",
    "group_by": "(groups: list | numpy.ndarray, values: list | numpy.ndarray, agg: str) -> "
    "<built-in function array>",
}


@pytest.mark.parametrize("name", NAMES)
def test_function_frame(name):
    function = getattr(list_module, "func_" + name)
    assert str(inspect.signature(function)) == SIGNATURES[name]
    assert function.__name__ == "func_" + name and function.__module__ == MODULE
    if name == "map":
        assert function.__doc__ is None
    else:
        assert "Args:" in function.__doc__ and "Returns:" in function.__doc__


def test_wrong_argument_counts_are_the_hosts_type_error():
    for name, args in [("at", (1,)), ("tile", (np.array([1]),)), ("len", ()), ("map", ()),
                       ("where_np", (1, 2)), ("group_by", ([], [])), ("apply", ([],))]:  # fmt: skip
        with pytest.raises(TypeError, match="argument"):
            getattr(list_module, "func_" + name)(*args)


# ---------------------------------------------------------------------------------------------
# Element access: at, first, last

V = np.array([1, 2, 3, 4, 5])
M = np.arange(10).reshape(2, 5)
WORDS = obj(np.array(["hello", "world"]), np.array(["foo", "bar"]))
WORDS3 = obj(np.array(["hello", "world"]), np.array(["foo", "bar", "baz"]))
RAGGED = obj(np.array(["a", "b"]), np.array(["c", "d", "e"]))
OBJ_2D = np.array([[1, None], [3, 4]], dtype=object)
MIXED = np.array([1, "b", True, None, 5.5, "b", 2], dtype=object)

AT = [
    ((V, 2), np.int64(3)), ((V, -2), np.int64(4)), ((V, 7), None), ((V, None), None),
    ((V, "1"), np.int64(2)), ((V, True), np.int64(2)), ((V, 1.9), np.int64(2)),
    ((V, "a"), None), ((V, "1.5"), None), ((V, NAN), None), ((V, INF), None),
    ((M, 0, 0), np.int64(0)), ((M, -1, -1), np.int64(9)), ((M, 1, 2), np.int64(7)),
    ((M, 1, 4), np.int64(9)), ((M, 0), [0, 1, 2, 3, 4]), ((M, 0, None), [0, 1, 2, 3, 4]),
    ((M, -1), [5, 6, 7, 8, 9]), ((M, 1, None), [5, 6, 7, 8, 9]), ((M, 2, 1), None),
    ((M, 0, 9), None), ((V, 0, 0), None),
    ((WORDS, 0), ["hello", "foo"]), ((WORDS, 1), ["world", "bar"]), ((WORDS, -1), ["world", "bar"]),
    ((RAGGED, 2), obj(None, np.str_("e"))), ((WORDS, "x"), obj(None, None)),
    ((np.array([], dtype=object), 0), np.array([])), ((OBJ_2D, 0), [1, 3]),
    ((OBJ_2D, 0, 1), obj(None, None)), ((obj(1, np.array([1, 2])), 1), np.array([1, 2])),
    ((None, 0), None), ((5, 0), None), ((np.int64(5), 0), None), ((np.array(5), 0), None),
    ((np.array(None, dtype=object), 0), None), (("hello", -1), "o"), (([[1, 2], [3]], 0, 1), 2),
]  # fmt: skip


@pytest.mark.parametrize("args, expected", AT, ids=range(len(AT)))
def test_at(args, expected):
    expect(check("at", *args), expected)


FIRST_LAST = [
    ([], None, None), (np.array([1, 2, 2, 4, 5]), np.int64(1), np.int64(5)),
    (np.array(["a", "b", "b", "d", "e"]), np.str_("a"), np.str_("e")),
    (np.array([True, False, True, False, True]), np.True_, np.True_),
    (np.array([None] * 5, dtype=object), None, None), (MIXED, 1, 2),
    (M, [0, 1, 2, 3, 4], [5, 6, 7, 8, 9]),
    (WORDS, ["hello", "foo"], ["world", "bar"]), (WORDS3, ["hello", "foo"], ["world", "baz"]),
    ("hello", "h", "o"), (5, None, None), (None, None, None),
]  # fmt: skip


@pytest.mark.parametrize("arr, first, last", FIRST_LAST, ids=range(len(FIRST_LAST)))
def test_first_and_last(arr, first, last):
    expect(check("first", arr), first)
    expect(check("last", arr), last)


def test_at_keeps_an_error_that_is_not_an_exception():
    class Interrupting:
        def __getitem__(self, index):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        list_module.func_at(Interrupting(), 0)


def test_at_passes_on_numpys_error_when_packing_fails():
    # Rows of different widths, taken whole from two-dimensional cells, cannot be packed.
    cells = obj(np.zeros((2, 2)), np.zeros((2, 3)))
    expect(check("at", cells, 0), ValueError)


# ---------------------------------------------------------------------------------------------
# Slicing, length and counting

E = np.array([])
SLICE = [
    ((V, 2, None), [3, 4, 5]), ((V, None, 2), [1, 2]), ((V, 1, 4), [2, 3, 4]), ((V, 3, 7), [4, 5]),
    ((V, 1, -2), [2, 3]), ((V, -3, None), [3, 4, 5]), ((V, -3, -1), [3, 4]), ((V, 1, 3, 2), [2]),
    ((V, -3, None, -2), [3, 1]), ((V, -3, 0, -2), [3]), ((V,), [1, 2, 3, 4, 5]),
    ((E, 2), []), ((E, None, 2), []), ((E, 1, 4), []), ((V, "2"), [3, 4, 5]), ((V, 2.0), [3, 4, 5]),
    ((V, 2.7), [3, 4, 5]), ((V, 2.5), [3, 4, 5]), ((V, False, True), [1]),
    ((np.arange(6).reshape(3, 2), 1), [[2, 3], [4, 5]]), (("hello", 1, None, 2), "el"),
    ((V, "a"), ValueError), ((V, "2.5"), ValueError), ((V, NAN), ValueError),
    ((V, INF), OverflowError), ((V, np.array([1, 2])), TypeError), ((V, None, None, 0), ValueError),
    ((None, "a"), ValueError), ((None, 1), TypeError), ((5, 1), TypeError), ((True, 1), TypeError),
    ((np.int64(5), 1), IndexError), ((np.array(5), 1), IndexError),
]  # fmt: skip


@pytest.mark.parametrize("args, expected", SLICE, ids=range(len(SLICE)))
def test_slice(args, expected):
    expect(check("slice", *args), expected)


LENGTHS = [
    (E, 0), (np.array([None], dtype=object), 1), (V, 5), (np.array(list("abcde")), 5),
    (np.array([True] * 5), 5), (np.array([None] * 5, dtype=object), 5),
    (np.array([1, "a", True, None, 2.5], dtype=object), 5), (np.ones((2, 3)), 2), ("hello", 5),
    (None, TypeError), (5, TypeError), (True, TypeError), (np.int64(5), TypeError),
    (np.array(5), TypeError),
]  # fmt: skip


@pytest.mark.parametrize("arr, expected", LENGTHS, ids=range(len(LENGTHS)))
def test_len_and_count(arr, expected):
    for name in ("len", "count"):
        got = check(name, arr)
        expect(got, expected)
        assert got[1] or type(got[0]) is int


def test_slice_trim_and_flip_share_their_input():
    arr = np.arange(6)
    views = [list_module.func_slice(arr, 1), list_module.func_trim(arr, "f", 0),
             list_module.func_flip(arr)]  # fmt: skip
    for view in views:
        view[1] = 99
    assert arr.tolist() == [0, 1, 99, 3, 99, 5]


# ---------------------------------------------------------------------------------------------
# Editing: delete, insert, append (concatenate below)

EDITS = [
    ("delete", (E, 2), []), ("delete", (np.array([], dtype="<U1"), 2), np.array([])),
    ("delete", (V, 2), [1, 2, 4, 5]), ("delete", (V, 3), [1, 2, 3, 5]),
    ("delete", (V, [0, 1]), [3, 4, 5]), ("delete", (V, [0, 2, 4]), [2, 4]),
    ("delete", (V, -1), [1, 2, 3, 4]), ("delete", (V, 5), IndexError),
    ("delete", (np.array([[1, 2], [3, 4]]), 0), [2, 3, 4]),
    ("delete", (V, np.array([True, False, True, False, False])), [2, 4, 5]),
    ("delete", (V, np.array([True, False])), ValueError), ("delete", (V, True), ValueError),
    ("delete", (V, 1.5), IndexError), ("delete", (V, "a"), IndexError),
    ("delete", (V, None), IndexError), ("delete", (5, 0), TypeError),
    ("delete", (None, 0), TypeError),
    ("insert", (V, 2, [0, 1]), [1, 2, 0, 1, 3, 4, 5]), ("insert", (V, 2, 0), [1, 2, 0, 3, 4, 5]),
    ("insert", (np.array([1.5, 2, 3, 4, 5]), 2, 0), np.array([1.5, 2.0, 0.0, 3.0, 4.0, 5.0])),
    ("insert", (np.array(list("12345")), 2, 0), np.array(["1", "2", "0", "3", "4", "5"])),
    ("insert", (E, 0, 2), np.array([2.0])), ("insert", (E, 0, "9"), np.array([9.0])),
    ("insert", (np.array([1]), 0, "9"), np.array([9, 1])),
    ("insert", (np.array(["1"]), 0, 9), np.array(["9", "1"])),
    ("insert", (E, 2, 9), (IndexError, "index 2 is out of bounds for axis 0 with size 0")),
    ("insert", (np.array([1, 2, 3]), 3, 9), [1, 2, 3, 9]),
    ("insert", (np.array([1, 2, 3]), -1, 9), [1, 2, 9, 3]),
    ("insert", (np.array([1, 2, 3]), "1", 9), [1, 9, 2, 3]),
    ("insert", (np.array([1, 2, 3]), 1.9, 9), [1, 9, 2, 3]),
    ("insert", (np.array([1, 2, 3]), "a", 9),
     (ValueError, "invalid literal for int() with base 10: 'a'")),
    ("insert", (np.array([1, 2, 3]), None, 9), TypeError),
    ("insert", (np.array([1, 2, 3]), NAN, 9), ValueError),
    ("insert", (np.array([1, 2, 3]), INF, 9), OverflowError), ("insert", (V, 1, "x"), ValueError),
    ("insert", (np.array(["ab"]), 0, "xyz"), np.array(["xy", "ab"])),
    ("append", (E, 2), np.array([2.0])), ("append", (E, [2, 3]), np.array([2.0, 3.0])),
    ("append", (V, 2), [1, 2, 3, 4, 5, 2]), ("append", (V, [6, 7]), [1, 2, 3, 4, 5, 6, 7]),
    ("append", (np.array([1, 2, 3]), "a"), np.array(["1", "2", "3", "a"], dtype="<U21")),
    ("append", (5, 1), [5, 1]), ("append", (V, None), obj(1, 2, 3, 4, 5, None)),
]  # fmt: skip


@pytest.mark.parametrize("name, args, expected", EDITS, ids=range(len(EDITS)))
def test_editing(name, args, expected):
    expect(check(name, *args), expected)


def oracle_concatenate(*args):
    """numpy's concatenate of the arguments made arrays the way cast_np_array makes them."""
    return np.concatenate([R.cast_np_array(a) for a in args])


names = np.array([f"name{i}" for i in range(651)])
CONCATENATE = [
    pytest.param((np.array([]),) * 3, id="empties"),
    pytest.param((np.array([1]), np.array([]), np.array([])), id="int-and-empties"),
    pytest.param((np.array([1, 2, 3, 4, 5]),), id="one-array"),
    pytest.param((np.array([1, 2, 3]), np.array([3, 4, 5])), id="repeats-kept"),
    pytest.param((np.array([1, 2, 3]), None, np.array([4, 5, 6]), "a", 7), id="texts"),
    pytest.param((1,), id="one-scalar"),
    pytest.param((1, 2, 3), id="scalars"),
    pytest.param((None,), id="none"),
    pytest.param(([1, 2], [3.5]), id="lists"),
    pytest.param((np.array([[1, 2]]), np.array([[3, 4]])), id="rows"),
    pytest.param((Date(2023, 7, 4), None), id="date"),
    pytest.param((names, names[:21].tolist() + ["new"]), id="651-and-22"),
]


@pytest.mark.parametrize("args", CONCATENATE)
def test_concatenate_follows_numpy(args):
    got, error = check("concatenate", *args)
    assert error is None and same(got, oracle_concatenate(*args))
    assert all(got is not a for a in args)


def test_concatenate_stated_results():
    assert same(list_module.func_concatenate(np.array([1]), E, E), np.array([1.0]))
    texts = list_module.func_concatenate(np.array([1, 2, 3]), None, np.array([4, 5, 6]), "a", 7)
    assert texts.dtype.kind == "U" and texts.tolist() == ["1", "2", "3", "4", "5", "6", "a", "7"]
    assert len(list_module.func_concatenate(names, names[:22])) == 673


def test_concatenate_errors():
    expect(check("concatenate"), ValueError)  # numpy needs at least one array
    expect(check("concatenate", np.array([[1, 2]]), 3), ValueError)
    with pytest.raises(TypeError, match="unexpected keyword argument 'axis'"):
        list_module.func_concatenate(np.array([1]), axis=0)


# ---------------------------------------------------------------------------------------------
# Reshaping: tile, repeat, resize, roll, flip

TF = np.array([True, False, True, False, True])
SQUARE = np.array([[1, 2], [3, 4]])
RESHAPES = [
    ("tile", (E, 2), []), ("tile", (V, 2), [1, 2, 3, 4, 5] * 2),
    ("tile", (V, 3), [1, 2, 3, 4, 5] * 3),
    ("tile", (np.array([1, 2, 3]), 2), [1, 2, 3, 1, 2, 3]),
    ("tile", (SQUARE, 2), [[1, 2, 1, 2], [3, 4, 3, 4]]),
    ("tile", (5, 3), [5, 5, 5]), ("tile", (None, 2), obj(None, None)), ("tile", (V, 0), []),
    ("tile", (V, -1), ValueError), ("tile", (V, "2"), [1, 2, 3, 4, 5] * 2),
    ("tile", (V, 2.9), [1, 2, 3, 4, 5] * 2),
    ("repeat", (E, 2), []), ("repeat", (V, 2), [1, 1, 2, 2, 3, 3, 4, 4, 5, 5]),
    ("repeat", (V, 3), [1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5]),
    ("repeat", (SQUARE, 2), [1, 1, 2, 2, 3, 3, 4, 4]), ("repeat", (None, 2), obj(None, None)),
    ("repeat", (V, 0), []), ("repeat", (V, -1), ValueError),
    ("repeat", (V, "2"), [1, 1, 2, 2, 3, 3, 4, 4, 5, 5]),
    ("resize", (E, 2), np.array([0.0, 0.0])), ("resize", (V, 2), [1, 2]),
    ("resize", (V, 3), [1, 2, 3]),
    ("resize", (V, 7), [1, 2, 3, 4, 5, 1, 2]), ("resize", (V, 0), []),
    ("resize", (SQUARE, 3), [1, 2, 3]),
    ("resize", (V, -2), (ValueError, "all elements of `new_shape` must be non-negative")),
    ("resize", (E, -2), (ValueError, "all elements of `new_shape` must be non-negative")),
    ("resize", (V, "a"), (ValueError, "invalid literal for int() with base 10: 'a'")),
    ("resize", (V, 2.9), [1, 2]), ("resize", (7, 3), [7, 7, 7]),
    ("roll", (V, 2), [4, 5, 1, 2, 3]), ("roll", (V, -2), [3, 4, 5, 1, 2]),
    ("roll", (V, 7), [4, 5, 1, 2, 3]),
    ("roll", (V, -7), [3, 4, 5, 1, 2]), ("roll", (V, 0), [1, 2, 3, 4, 5]),
    ("roll", (V, "2"), [4, 5, 1, 2, 3]),
    ("roll", (np.array(list("abcde")), 2), ["d", "e", "a", "b", "c"]),
    ("roll", (TF, 2), [False, True, True, False, True]), ("roll", (SQUARE, 1), [[4, 1], [2, 3]]),
    ("roll", (SQUARE, -1), [[2, 3], [4, 1]]), ("roll", (E, 3), []), ("roll", (V, None), TypeError),
    ("roll", (V, NAN), ValueError), ("roll", (V, INF), OverflowError),
    ("roll", (V, [1, 2]), TypeError),
    ("flip", (V,), [5, 4, 3, 2, 1]), ("flip", (np.array([5, 2, 4, 1, 3]),), [3, 1, 4, 2, 5]),
    ("flip", (np.array(["a", "b", "c"]),), ["c", "b", "a"]),
    ("flip", (TF[:3],), [True, False, True]),
    ("flip", (SQUARE,), [[4, 3], [2, 1]]), ("flip", (E,), []), ("flip", ([1, 2],), [2, 1]),
    ("flip", (5,), np.int64(5)), ("flip", ("ab",), np.str_("ab")), ("flip", (None,), None),
]  # fmt: skip


@pytest.mark.parametrize("name, args, expected", RESHAPES, ids=range(len(RESHAPES)))
def test_reshaping(name, args, expected):
    expect(check(name, *args), expected)


# ---------------------------------------------------------------------------------------------
# Shift and trim

SHIFT = [
    ((E, 0), np.array([], dtype=object)), ((E, 2), np.array([], dtype=object)),
    ((E, -2), np.array([], dtype=object)), ((V, 0), obj(1, 2, 3, 4, 5)),
    ((V, 2), obj(None, None, 1, 2, 3)), ((-V, -2), obj(-3, -4, -5, None, None)),
    ((np.array([1.1, 2.2, 3.3, 4.4, 5.5]), 2), obj(None, None, 1.1, 2.2, 3.3)),
    ((-np.array([1.1, 2.2, 3.3, 4.4, 5.5]), -2), obj(-3.3, -4.4, -5.5, None, None)),
    ((np.array(list("abcde")), 2, ""), np.array(["", "", "a", "b", "c"])),
    ((TF, 2, False), np.array([False, False, True, False, True])),
    ((obj(None, 2, 3, 4, None), 2), obj(None, None, None, 2, 3)),
    ((obj(None, 2, 3, 4, None), -2), obj(3, 4, None, None, None)),
    ((np.arange(3.0, 11.0), 3, 0.0), np.array([0.0, 0.0, 0.0, 3.0, 4.0, 5.0, 6.0, 7.0])),
    ((np.arange(3.0, 11.0), 2, 99.0), np.array([99.0, 99.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0])),
    ((V, -2, 0), np.array([3, 4, 5, 0, 0])), ((np.array([1, 2, 3]), 5), obj(None, None, None)),
    ((np.array([1, 2, 3]), "1", 0), np.array([0, 1, 2])),
    ((np.array([1, 2, 3]), 2.9, 0), np.array([0, 0, 1])),
    ((np.array([1, 2, 3]), -2.9, 0), np.array([3, 0, 0])),
    ((np.array([[1, 2], [3, 4], [5, 6]]), 1, 0), np.array([[0, 0], [1, 2], [3, 4]])),
    ((V, 1, 0.5), obj(0.5, 1, 2, 3, 4)), ((np.array([1.5, 2.5]), 1, 7), np.array([7.0, 1.5])),
    ((V, 1, True), np.array([1, 1, 2, 3, 4])),
    ((V, 1, Date(2023, 1, 2)), obj(Date(2023, 1, 2), 1, 2, 3, 4)),
    ((V, "a"), ValueError), ((V, "2.5"), ValueError), ((V, None), TypeError),
    ((None, "a"), ValueError), ((5, 1), AttributeError), ([[1, 2], 1], AttributeError),
    (("abc", 1), AttributeError),
]  # fmt: skip


@pytest.mark.parametrize("args, expected", SHIFT, ids=range(len(SHIFT)))
def test_shift(args, expected):
    expect(check("shift", *args), expected)
    # shift_ is the same function through the engine as well.
    if solvable(args):
        text = ", ".join(f"a{i}" for i in range(len(args)))
        variables = {f"a{i}": a for i, a in enumerate(args)}
        assert plain_equal(outcome(lambda: ENGINE.solve(f"shift_({text})", variables)),
                           outcome(lambda: ENGINE.solve(f"shift({text})", variables)))  # fmt: skip


ZEROS = np.array([0, 0, 1, 2, 0, 0])
TRIM = [
    ((ZEROS, "fb", 0), [1, 2]), ((ZEROS, "b", 0), [0, 0, 1, 2]), ((ZEROS, "f", 0), [1, 2, 0, 0]),
    ((ZEROS, "x", 0), [1, 2]), ((ZEROS,), [0, 0, 1, 2, 0, 0]), ((ZEROS, "bf", 0), [1, 2]),
    ((ZEROS, None, 0), [1, 2]), ((ZEROS, "F", 0), [1, 2]), ((ZEROS, "", 0), [1, 2]),
    ((np.zeros(3, dtype=int), "fb", 0), [0, 0, 0]), ((np.zeros(3, dtype=int), "f", 0), [0, 0, 0]),
    ((np.zeros(3, dtype=int), "b", 0), [0, 0, 0]), ((obj(None, 1, None),), obj(1)),
    ((np.array([NAN, 1.0, NAN]), "fb", NAN), [NAN, 1.0, NAN]),
    ((np.array(list("aaba")), "fb", "a"), ["b"]),
    ((E,), ValueError), ((E, "f"), ValueError), ((E, "b"), ValueError), ((5,), TypeError),
    ((None,), TypeError),
]  # fmt: skip


@pytest.mark.parametrize("args, expected", TRIM, ids=range(len(TRIM)))
def test_trim(args, expected):
    result, error = check("trim", *args)
    if isinstance(expected, list) and any(x != x for x in expected):
        assert error is None and same(result, np.array(expected))
    else:
        expect((result, error), expected)


# ---------------------------------------------------------------------------------------------
# Masks and selection: where_np, filter, map, all, any

B2 = np.array([True, False])
V10 = np.array([6, 7, 8, 9, 10])
VN = obj(None, 2, 3, 4, 5)
WHERE = [
    ((E, E, E), []), ((np.array([True]), E, E), []), ((B2, E, E), ValueError),
    ((B2, np.array([1]), E), ValueError), (([True, False], 1, V10), ValueError),
    (([True, False], V10, 1), ValueError), ((B2, np.array([1]), np.array([2])), [1, 2]),
    ((B2, np.array([1, 1]), np.array([2, 2])), [1, 2]), ((B2, 1, np.array([2, 2])), [1, 2]),
    ((B2, np.array([1, 1]), 2), [1, 2]), ((TF, V, V10), [1, 7, 3, 9, 5]),
    ((TF, VN, V10), obj(None, 7, 3, 9, 5)),
    ((True, 1, 2), np.array([1])), ((False, 1, 2), np.array([2])),
    ((np.array([True]), VN, V10), VN),
    ((True, VN, V10), VN), ((np.array([False]), VN, V10), obj(6, 7, 8, 9, 10)),
    ((False, VN, V10), obj(6, 7, 8, 9, 10)),
    (([True, False, True], [1, 2, 3], [4, 5, 6]), [1, 5, 3]), ((None, 1, 2), []),
    ((np.array([True, False]), np.array([1.5, 2.5]), np.array([1, 2])), np.array([1.5, 2.0])),
    (([[1, 2], [3]], 1, 2), ValueError),
]  # fmt: skip


@pytest.mark.parametrize("args, expected", WHERE, ids=range(len(WHERE)))
def test_where_np(args, expected):
    expect(check("where_np", *args), expected)


def test_where_np_broadcast_message_names_the_shapes():
    with pytest.raises(ValueError, match=r"operands could not be broadcast together with shapes"):
        list_module.func_where_np(B2, E, E)


FOUR = np.array([True, False, True, False])
FILTER = [
    ((E, E), []), ((V, np.zeros(5, bool)), []), ((V, np.ones(5, bool)), [1, 2, 3, 4, 5]),
    ((V, TF), [1, 3, 5]), ((np.array(list("abcd")), FOUR), ["a", "c"]),
    ((obj(None, 2, None, 4), FOUR), obj(None, None)),
    ((obj(None, "b", 3, "d"), FOUR), obj(None, 3)),
    ((obj(None, 2, None, 4), ~FOUR), obj(2, 4)), ((V, np.array([], dtype=bool)), []),
    ((V, np.array([], dtype=int)), []), ((V, np.array([], dtype=str)), []),
    ((V, np.array([], dtype=object)), []),
    ((V, E), []), ((np.array(list("ab")), E), np.array([], dtype="<U1")), ((V, []), []),
    ((np.array([10, 20, 30]), np.array([2, 0])), [30, 10]),
    ((np.array([10, 20, 30]), np.array([2, 0, 2])), [30, 10, 30]),
    ((np.array([10, 20, 30]), np.array([1, 0, 1])), [20, 10, 20]),
    ((V, np.array([True, False, True])), IndexError),
    ((V, np.array([7])), IndexError), ((V, np.array([1.0])), IndexError),
    ((V, np.array(["a"])), IndexError),
    ((V, np.array(True)), TypeError), ((V, True), [[1, 2, 3, 4, 5]]),
    ((V, False), np.zeros((0, 5), int)),
    ((V, None), [[1, 2, 3, 4, 5]]), ((V, -1), np.int64(5)), ((None, TF), TypeError),
    ((5, TF), TypeError),
    (([1, 2], np.array([True, False])), TypeError),
    ((np.zeros((0, 2)), np.zeros((0, 3))), np.zeros((0, 2))),
]  # fmt: skip


@pytest.mark.parametrize("args, expected", FILTER, ids=range(len(FILTER)))
def test_filter(args, expected):
    expect(check("filter", *args), expected)


def masks(*cells):
    return np.array(cells, dtype=bool)


MAP = [
    ((V,), [1, 2, 3, 4, 5]), ((obj(1, None, 3, None, 5), ~TF, 0), obj(1, 0, 3, 0, 5)),
    ((V, TF, 100), [100, 2, 100, 4, 100]), ((V, TF, 100, ~TF, 200), [100, 200, 100, 200, 100]),
    ((np.array(list("abcd")), FOUR, "z"), ["z", "b", "z", "d"]),
    ((obj(None, 2, None, 4), FOUR, "z"), obj("z", 2, "z", 4)),
    ((obj(None, "b", 3, "d"), FOUR, "z"), ["z", "b", "z", "d"]),
    ((V, TF, 1, TF, 2), [2, 2, 2, 4, 2]),
    ((V, TF, 1, ~TF), [1, 2, 1, 4, 1]), ((V, TF, np.array([7, 8, 9])), [7, 2, 8, 4, 9]),
    ((V, TF, V), ValueError), ((V, np.ones(5, bool), V10), [6, 7, 8, 9, 10]),
    ((V, True, 0), [0] * 5),
    ((V, False, 0), [1, 2, 3, 4, 5]), ((V, TF, 2.7), [2, 2, 2, 4, 2]), ((V, TF, "x"), ValueError),
    ((np.array(["ab"]), masks(True), "xyz"), ["xy"]), ((V, masks(True)), [1, 2, 3, 4, 5]),
    ((V, masks(True, False), 0), IndexError), ((5, TF, 1), TypeError), (("ab", TF, 1), TypeError),
    (([1, 2], TF, 1), TypeError),
]  # fmt: skip


@pytest.mark.parametrize("args, expected", MAP, ids=range(len(MAP)))
def test_map_writes_into_the_array_it_returns(args, expected):
    arr = copy.deepcopy(args[0])
    got = check("map", arr, *args[1:])
    expect(got, expected)
    if got[1] is None:
        assert got[0] is arr


def test_map_keeps_pairs_written_before_a_failure():
    arr = np.array([1, 2, 3])
    with pytest.raises(ValueError):
        list_module.func_map(arr, masks(True, False, False), 9, masks(False, True, False), "x")
    assert arr.tolist() == [9, 2, 3]


TRUTH = [
    (E, True, False), (np.ones(5, bool), True, True),
    (np.array([True, False, True, True, True]), False, True),
    (np.zeros(5, bool), False, False), (np.array([False] * 4 + [True]), False, True),
    (np.array([None] * 5, dtype=object), False, False), (V, True, True),
    (np.array([1, 2, 3, 4, 0]), False, True),
    (obj(1, 2, 3, 4, None), False, True), (np.array([True, True, False]), False, True),
    (None, True, False),
    (0, False, False), (5, True, True), ([True], True, True), ([None], False, False),
    (obj("a", ""), False, True), (np.array([[1, 0], [1, 1]]), False, True), (obj(NAN), True, True),
]  # fmt: skip


@pytest.mark.parametrize("arr, all_, any_", TRUTH, ids=range(len(TRUTH)))
def test_all_and_any(arr, all_, any_):
    for name, expected in (("all", all_), ("any", any_)):
        result, error = check(name, arr)
        assert error is None and type(result) is np.bool_ and result == expected


def test_all_and_any_answer_numpys_bool_where_a_reduction_gives_a_cell(monkeypatch):
    # Some numpy 2 releases reduce an object array to one of its cells.
    cells = obj(0, "text", None)
    fake = types.SimpleNamespace(all=lambda a: a[2], any=lambda a: a[1])
    monkeypatch.setattr(list_module, "np", fake)
    for function, expected in ((list_module.func_all, np.False_), (list_module.func_any, np.True_)):
        result = function(cells)
        assert type(result) is np.bool_ and result == expected


# ---------------------------------------------------------------------------------------------
# Ordering and uniqueness: sort, top, bottom, unique


def pandas_sort(values, ascending=True, na_position="last"):
    """The sort's oracle, computed by pandas now."""
    series = pd.Series(values, dtype="object")
    return series.sort_values(kind="stable", ascending=ascending, na_position=na_position).values


SORT = [
    ((E,), []), ((None,), []), ((3,), [3]), ((np.array([5, 4, 3, 2, 1]),), [1, 2, 3, 4, 5]),
    ((V,), [1, 2, 3, 4, 5]), ((np.array(list("edcba")),), list("abcde")),
    ((TF,), [False, False, True, True, True]), ((np.array([None] * 5, dtype=object),), [None] * 5),
    ((np.array([3, NAN, 1]),), [1.0, 3.0, NAN]),
    ((np.array([3, NAN, 1]), "asc", "first"), [NAN, 1.0, 3.0]),
    ((np.array([3, NAN, 1]), "desc", "first"), [NAN, 3.0, 1.0]),
    ((obj(2, 1, 1.0, True),), [1, 1.0, True, 2]),
    ((obj(2, 1, 1.0, True), "desc"), [2, 1, 1.0, True]),
    ((obj(2, 1, 1.0, True), None), [2, 1, 1.0, True]),
    ((obj(2, 1, 1.0, True), "ASC"), [2, 1, 1.0, True]),
    ((obj(None, 3, NAN, 1), "asc", "first"), [None, NAN, 1, 3]),
    ((obj("b", "B", "a"),), ["B", "a", "b"]),
    (([3, 1, 2],), [1, 2, 3]),
    ((obj(1, "b", True, None, 5.5, "b", 1),),
     (TypeError, "'<' not supported between instances of 'int' and 'str'")),
    ((V, "asc", "middle"), ValueError), ((E, "asc", "middle"), ValueError),
    ((V, "asc", None), ValueError),
    ((np.ones((2, 2)),), ValueError),
]  # fmt: skip


@pytest.mark.parametrize("args, expected", SORT, ids=range(len(SORT)))
def test_sort(args, expected):
    got = check("sort", *args)
    if isinstance(expected, list):
        result, error = got
        assert error is None and result.dtype == object
        assert same(result, np.array(expected + [0], dtype=object)[:-1])
        order, na = (list(args[1:]) + ["asc", "last"][len(args) - 1 :])[:2]
        assert same(result, pandas_sort(R.cast_np_array(args[0]), str(order) == "asc", str(na)))
    else:
        expect(got, expected)


# The native stable sort and unique against np_sort's and np_unique's steps: generated arrays of
# every kind they take and of some they leave to pandas, around the edges (empty, one cell, NaN, infinities, signed zeros, the
# integer limits, strided, reversed, read-only, swapped byte order).
SORT_TYPES = [np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32,
              np.uint64, np.float16, np.float32, np.float64]  # fmt: skip


@st.composite
def sortable(draw):
    kind = draw(st.sampled_from(SORT_TYPES + [str]))
    if kind is str:
        cells = st.text(alphabet="aAb0 \u00e9\U0001f600\x00", max_size=4)
        a = np.array(draw(st.lists(cells, max_size=10)), dtype=str)
    else:
        dtype = np.dtype(kind)
        if dtype.kind == "b":
            cell = st.booleans()
        elif dtype.kind in "iu":
            info = np.iinfo(dtype)
            cell = st.one_of(st.integers(int(info.min), int(info.max)),
                             st.sampled_from([int(info.min), int(info.max), 0, 1]))  # fmt: skip
        else:
            info = np.finfo(dtype)  # with the least subnormals and the largest finite cells
            edges = [float(info.smallest_subnormal), float(info.max)]
            cell = st.one_of(st.floats(-1e3, 1e3), st.sampled_from(
                [NAN, INF, -INF, 0.0, -0.0, 1.0] + edges + [-x for x in edges]))  # fmt: skip
        a = np.array(draw(st.lists(cell, max_size=10)), dtype=dtype)
    return laid_out(a, draw(st.sampled_from(LAYOUTS)))


@settings(max_examples=400, deadline=None)
@given(arr=sortable(), order=st.sampled_from(["asc", "desc", "ASC"]),
       na_position=st.sampled_from(["last", "first", "middle"]))
def test_native_sort_and_unique_give_the_steps_results(arr, order, na_position):
    for name, args in (("sort", (arr, order, na_position)), ("top", (arr, 3)),
                       ("bottom", (arr, 3)), ("unique", (arr,))):  # fmt: skip
        got = observed(lambda: getattr(list_module, "func_" + name)(*args))
        expected = observed(lambda: getattr(R, "func_" + name)(*args))
        assert_same_observed(got, expected, name, repr(arr))
        if got[1] is None and name != "unique":  # the cells are the host's own values
            assert all(type(x) in (bool, int, float, str) for x in got[0])


def test_native_sort_and_unique_read_every_float16_cell():
    cells = np.arange(2**16, dtype=np.uint16).view(np.float16)  # every bit pattern
    for name, args in (("sort", (cells, "desc", "first")), ("unique", (cells,))):
        got = observed(lambda: getattr(list_module, "func_" + name)(*args))
        expected = observed(lambda: getattr(R, "func_" + name)(*args))
        assert_same_observed(got, expected, name, "every float16")


def test_native_sort_and_unique_follow_every_step_they_take(monkeypatch):
    arr = np.array([3, 1, 2])
    seen = []
    original = pd.Series.sort_values

    def sort_values(self, **kwargs):
        seen.append(kwargs)
        return original(self, **kwargs)

    monkeypatch.setattr(pd.Series, "sort_values", sort_values)
    assert list_module.func_sort(arr).tolist() == [1, 2, 3] and len(seen) == 1
    monkeypatch.undo()
    monkeypatch.setattr(algorithms, "pd", types.SimpleNamespace(Series=lambda a, dtype: seen))
    with pytest.raises(AttributeError):
        list_module.func_sort(arr)
    monkeypatch.undo()
    assert list_module.func_sort(arr).tolist() == [1, 2, 3]
    monkeypatch.setattr(pd, "unique", lambda values: seen)
    assert list_module.func_unique(arr) is seen
    monkeypatch.undo()
    assert list_module.func_unique(arr).tolist() == [3, 1, 2]
    # pandas' unique served by the class of pandas' module, with its namespace unchanged
    served = type("Served", (types.ModuleType,), {"unique": property(lambda self: lambda v: seen)})
    monkeypatch.setattr(pd, "__class__", served)
    assert list_module.func_unique(arr) is seen


# The native selection of filter and the direct call of numpy's where against the steps:
# generated arrays of every kind (empty, one cell, NaN, infinities, signed zeros, the integer
# limits, text, strided, reversed, read-only, swapped byte order) with masks of their length, of
# another length, empty or of positions, and where_np's scalars, None and lists.
@st.composite
def selection_masks(draw, n):
    kind = draw(st.sampled_from(["same", "same", "other", "empty", "positions"]))
    if kind == "positions":
        return np.array(draw(st.lists(st.integers(-n - 1, n), max_size=4)), dtype=np.intp)
    length = {"same": n, "empty": 0}.get(kind, draw(st.integers(0, 12)))
    mask = np.array(draw(st.lists(st.booleans(), min_size=length, max_size=length)), dtype=bool)
    return laid_out(mask, draw(st.sampled_from(LAYOUTS)))


@settings(max_examples=400, deadline=None)
@given(arr=sortable(), data=st.data())
def test_native_filter_gives_numpy_s_selection(arr, data):
    mask = data.draw(selection_masks(len(arr)), label="mask")
    got = observed(lambda: list_module.func_filter(arr, mask))
    assert_same_observed(got, observed(lambda: R.func_filter(arr, mask)), repr(arr), repr(mask))
    if got[1] is None:  # a new array of its own, as numpy's selection makes
        assert got[0].flags.writeable and got[0].flags.c_contiguous
        assert not np.shares_memory(got[0], arr)


WHERE_OPERANDS = st.one_of(
    sortable(), st.booleans(), st.integers(-(2**64), 2**64), st.floats(allow_nan=True),
    st.sampled_from([None, -0.0, [1, 2], [True], [1.5, None], "a", np.int8(3), np.float32(2)]),
)  # fmt: skip


@st.composite
def where_operands(draw, n):
    """An operand of where_np: mostly an array of n cells (a condition of n booleans, or the cells
    of a generated array repeated to n), else any operand."""
    kind = draw(st.sampled_from(["mask", "cells", "cells", "any"]))
    if kind == "any":
        return draw(WHERE_OPERANDS)
    if kind == "mask":
        a = np.array(draw(st.lists(st.booleans(), min_size=n, max_size=n)), dtype=bool)
    else:
        a = draw(sortable())
        a = np.resize(a, n) if len(a) else a
    return laid_out(a, draw(st.sampled_from(LAYOUTS)))


@settings(max_examples=500, deadline=None)
@given(n=st.integers(0, 6), data=st.data())
def test_native_where_np_gives_numpy_s_where(n, data):
    condition, x, y = (data.draw(where_operands(n), label=name) for name in "cxy")
    got = observed(lambda: list_module.func_where_np(condition, x, y))
    expected = observed(lambda: R.func_where_np(condition, x, y))
    assert_same_observed(got, expected, repr(condition), repr(x), repr(y))


def signalling(dtype, bits, n=3):
    """n cells of `dtype`: a signalling NaN of each sign, then a quiet NaN and 1 for as long as
    they last, read from their bits (`bits` the unsigned type of the width)."""
    one = np.array(1, dtype).view(bits)
    infinity = np.array(np.inf, dtype).view(bits)
    sign = bits(1) << bits(8 * np.dtype(bits).itemsize - 1)
    cells = [infinity | bits(1), infinity | bits(1) | sign, np.array(np.nan, dtype).view(bits), one]
    return np.array((cells * n)[:n], dtype=bits).view(dtype)


SNAN16, SNAN32, SNAN64 = (signalling(t, b) for t, b in
                          [(np.float16, np.uint16), (np.float32, np.uint32), (np.float64, np.uint64)])  # fmt: skip


@pytest.mark.parametrize("x, y", [
    (SNAN32, -0.0), (-0.0, SNAN32), (SNAN32, np.zeros(3, np.int32)), (SNAN32, 0),
    (SNAN32, np.zeros(3, np.complex128)), (signalling(np.float32, np.uint32, 6)[::2], -0.0),
    (SNAN32.astype(np.complex64), 0.0), (SNAN16, np.zeros(3, np.float32)), (SNAN16, -0.0),
    (SNAN16, np.zeros(3, np.int16)), (SNAN64, np.zeros(3, np.complex64)), (SNAN64, 0),
    (SNAN32, np.float32(0)), (SNAN32[:1], np.zeros(3)),
])  # fmt: skip
def test_where_np_casts_signalling_nans_as_numpy_s_where_does(x, y):
    # numpy's where casts x and y to their common type without reporting the invalid operation
    # that a cast raises for a signalling NaN (numpy's cast alone warns).
    condition = np.array([True, False, True])
    got = observed(lambda: list_module.func_where_np(condition, x, y))
    expected = observed(lambda: R.func_where_np(condition, x, y))
    with np.errstate(invalid="ignore"):  # numpy 2.5 compares signalling NaNs with a warning
        assert_same_observed(got, expected, repr(x), repr(y))
    assert got[0].dtype == expected[0].dtype and got[0].tobytes() == expected[0].tobytes()


def test_filter_and_where_np_obey_rebound_names(monkeypatch):
    arr, mask = np.array([1, 2, 3]), np.array([True, False, True])
    monkeypatch.setattr(np, "where", lambda c, x, y: ("where", c, x, y))
    got = list_module.func_where_np(mask, arr, 0)
    assert got[0] == "where" and same(got[3], np.array([0]))
    monkeypatch.setattr(list_module, "cast_np_array", lambda value: "cast")
    assert list_module.func_where_np(mask, arr, 0) == ("where", "cast", "cast", "cast")
    # filter reads np.array only for a mask without rows.
    empty, last, ends = np.array([], dtype=bool), np.array([3]), np.array([1, 3])
    monkeypatch.setattr(np, "array", lambda *a, **k: np.asarray([2], dtype=int))
    assert same(list_module.func_filter(arr, empty), last)
    assert same(list_module.func_filter(arr, mask), ends)
    monkeypatch.undo()
    assert same(list_module.func_where_np(mask, arr, 0), np.array([1, 0, 3]))
    # np.where is read before the arrays are made: a cast that rebinds it is too late.
    original = np.where

    def rebinding_cast(value):
        monkeypatch.setattr(np, "where", lambda c, x, y: "late")
        return np.asarray(value)

    monkeypatch.setattr(list_module, "cast_np_array", rebinding_cast)
    assert same(list_module.func_where_np(mask, arr, 0), np.array([1, 0, 3]))
    assert list_module.func_where_np(mask, arr, 0) == "late"
    monkeypatch.undo()
    assert np.where is original
    # The module's np replaced, or numpy's where served by the class of numpy's module.
    monkeypatch.setattr(list_module, "np", types.SimpleNamespace(where=lambda c, x, y: "other"))
    assert list_module.func_where_np(mask, arr, 0) == "other"
    monkeypatch.undo()
    served = type("Served", (types.ModuleType,), {"where": property(lambda self: lambda *a: "class")})
    monkeypatch.setattr(np, "__class__", served)
    assert list_module.func_where_np(mask, arr, 0) == "class"
    monkeypatch.undo()
    assert same(list_module.func_where_np(mask, arr, 0), np.array([1, 0, 3]))


NEG = -V
TOP_BOTTOM = [
    ((V, 2), [5, 4], [1, 2]), ((NEG, 2), [-1, -2], [-5, -4]),
    ((np.array([1.1, 2.2, 3.3, 4.4, 5.5]), 2), [5.5, 4.4], [1.1, 2.2]),
    ((-np.array([1.1, 2.2, 3.3, 4.4, 5.5]), 2), [-1.1, -2.2], [-5.5, -4.4]),
    ((VN, 2), [5, 4], [2, 3]), ((obj(None, -2, -3, -4, -5), 2), [-2, -3], [-5, -4]),
    ((E, 1), [], []), ((obj(None, None), 1), [None], [None]), ((V, 0), [], []),
    ((V, 10), [5, 4, 3, 2, 1], [1, 2, 3, 4, 5]), ((V, -1), [5, 4, 3, 2], [1, 2, 3, 4]),
    ((V, "2"), [5, 4], [1, 2]), ((V, 2.7), [5, 4], [1, 2]), ((V, " 2 "), [5, 4], [1, 2]),
    ((V, True), [5], [1]), ((obj(None, 2, 3), 3), [3, 2, None], [2, 3, None]),
    ((V, "2.5"), ValueError, ValueError), ((V, NAN), ValueError, ValueError),
    ((V, INF), OverflowError, OverflowError), ((V, None), TypeError, TypeError),
    ((MIXED, "a"), TypeError, TypeError),  # the sort fails before the count is read
]  # fmt: skip


@pytest.mark.parametrize("args, top, bottom", TOP_BOTTOM, ids=range(len(TOP_BOTTOM)))
def test_top_and_bottom(args, top, bottom):
    for name, expected in (("top", top), ("bottom", bottom)):
        got = check(name, *args)
        expect(got, expected)
        assert got[1] or got[0].dtype == object


FUNDS = np.array([f"FND{i:04d}" for i in range(651)] + [f"FND{i:04d}" for i in range(0, 42, 2)]
                 + ["AAA0001"])  # fmt: skip
UNIQUE = [
    (V[[0, 1, 1, 3, 4]], [1, 2, 4, 5]), (np.array(list("abbde")), ["a", "b", "d", "e"]),
    (TF, [True, False]), (np.array([None] * 5, dtype=object), [None]),
    (obj(*MIXED[:6], 1), [1, "b", None, 5.5]), ([1, 2, 1], None),
    (obj(2, 1, NAN, "abc", 3, None, 3, "abc"), None),
    (obj(None, 1, 2, None, 3), [None, 1, 2, 3]), (obj(1, None, 2, None, 3), [1, None, 2, 3]),
    (obj(1, None, 2, NAN, 3), None), (E, []), (np.array([0, 0.0, -0.0]), None),
    (obj("x", None, 1, None, 3.0, False, None, None, "foo", True, False, 1, 3.0, 2, 3.0, "foo",
         3.0, None, 0, -1, -3.0), ["x", None, 1, 3.0, False, "foo", 2, -1, -3.0]),
    (FUNDS, FUNDS[:651].tolist() + ["AAA0001"]), (None, TypeError), (5, TypeError),
    (np.ones((2, 2)), ValueError),
]  # fmt: skip


@pytest.mark.parametrize("arr, expected", UNIQUE, ids=range(len(UNIQUE)))
def test_unique_is_pandas_first_appearance_unique(arr, expected):
    got = check("unique", arr)
    if isinstance(arr, np.ndarray) and got[1] is None:
        assert same(got[0], pd.unique(arr)) and got[0].dtype == arr.dtype
    if expected is not None:
        expect(got, expected)


@pytest.mark.parametrize("dtype", [
    "q", "Q", "l", "L", "i", "I", "h", "H", "b", "B", "?", "e", "f", "d", "U3",
    np.dtype("q", metadata={"unit": "m"}), np.dtype("i", metadata={"unit": "m"}),
    np.dtype("d", metadata={"unit": "m"}), np.dtype("?", metadata={"unit": "m"}),
    np.dtype("e", metadata={"unit": "m"}),
])  # fmt: skip
def test_unique_gives_the_dtype_of_the_steps(dtype):
    # pandas hashes integers, float32 and float64 in the plain dtype of their width (long long
    # cells come back as int64, metadata is dropped) and casts other cells back to the input's.
    arr = np.array(["3", "1", "3"] if dtype == "U3" else [3, 1, 3]).astype(dtype)
    expected = R.func_unique(arr)
    with_engine = evaluate_expression("unique(x)", {"x": arr})
    for got in (list_module.func_unique(arr), with_engine):
        assert same(got, expected)
        assert (got.dtype.char, got.dtype.metadata) == (expected.dtype.char, expected.dtype.metadata)
        assert type(got[0]) is type(expected[0])


def test_unique_keeps_first_appearance_not_sorted_order():
    got = list_module.func_unique(FUNDS)
    assert len(got) == 652 and got.tolist() != sorted(got.tolist())


# ---------------------------------------------------------------------------------------------
# apply

APPLY = [
    ((M, "at", 0), [0, 5]), ((M, "at", -1), [4, 9]), ((M, "at", 9), obj(None, None)),
    ((M, "at", None), obj(None, None)), ((M, "at", "1"), [1, 6]), ((M, "at", True), [1, 6]),
    ((np.arange(5).reshape(1, 5), "at", 2), [2]), ((E, "at", 0), np.array([])),
    ((WORDS, "at", 0), ["hello", "foo"]), ((WORDS, "at", 1), ["world", "bar"]),
    ((WORDS, "len"), [2, 2]),
    ((RAGGED, "at", 2), obj(None, np.str_("e"))), ((RAGGED, "at", -1), ["b", "e"]),
    ((np.array(["ab", "cd"]), "len"), [2, 2]), ((M, "first"), [0, 5]),
    ((M, "flip"), [[4, 3, 2, 1, 0], [9, 8, 7, 6, 5]]),
    (([[1, 2], [3]], "len"), [2, 1]), (("ab", "at", 0), ["a", "b"]), ((RAGGED, "flip"), ValueError),
    ((V, "does_not_exist"), (KeyError, "\"Function not found: 'does_not_exist'\"")),
    ((V, None), (KeyError, "\"Function not found: 'None'\"")),
    ((5, 5), (KeyError, "\"Function not found: '5'\"")), ((None, "at", 0), TypeError),
    ((5, "len"), TypeError),
    ((V, "len"), TypeError), ((V, "at"), TypeError), ((M, "apply", "at", 1), np.full((2, 5), None)),
]  # fmt: skip


@pytest.mark.parametrize("args, expected", APPLY, ids=range(len(APPLY)))
def test_apply(args, expected):
    expect(check("apply", *args), expected)


def test_apply_names_the_missing_function_from_the_tables_key_error():
    with pytest.raises(KeyError) as caught:
        list_module.func_apply(None, "does_not_exist")
    assert str(caught.value) == "\"Function not found: 'does_not_exist'\""
    cause = caught.value.__cause__
    assert type(cause) is KeyError and cause.args == ("does_not_exist",)
    assert caught.value.__suppress_context__


def test_apply_leaves_its_input_as_it_was():
    first = list_module.func_apply(WORDS, "at", 0)
    list_module.func_apply(WORDS, "len")
    assert same(list_module.func_apply(WORDS, "at", 0), first)


# ---------------------------------------------------------------------------------------------
# group_by

AB = ["a", "b", "a", "b"]
LENGTH = (ValueError, "`groups` and `values` must have the same length")
AGG_TYPE = (TypeError, "`agg` must be a string naming a NumPy function: e.g., 'mean', 'sum'")


def agg_name(name):
    return (ValueError, f"`agg='{name}'` is not a valid permitted NumPy function name. "
                        "Examples: 'sum', 'mean', 'max', 'min', 'median', 'std'")  # fmt: skip


GROUP_BY = [
    ((AB, [1, 2, 3, 4], "sum"), np.array([4, 6])),
    ((np.array(AB), np.array([1, 2, 3, 4]), "sum"), np.array([4, 6])),
    ((["x", "y", "x"], [10, 20, 30], "mean"), np.array([20.0, 20.0])),
    ((AB, [1, 5, 3, 2], "max"), np.array([3, 5])), ((AB, [1, 5, 3, 2], "min"), np.array([1, 2])),
    ((AB + ["a"], [1, 5, 3, 2, 7], "median"), np.array([3.0, 3.5])),
    ((AB + ["a"], [1, None, NAN, 4, 7], "mean"), np.array([2.6666666666666665, 2.0])),
    ((["a", None, NAN, None, "a"], [1, 2, 3, 4, 7], "mean"), np.array([4.0, 3.0, 3.0])),
    ((AB, [1, 2, 3, 4], "std"), np.array([1.0, 1.0])),
    ((AB, [1, 2, 3, 4], "var"), np.array([1.0, 1.0])),
    ((AB, [1, 2, 3, 4], "size"), np.array([2, 2])), ((AB, [1, 2, 3, 4], "prod"), np.array([3, 8])),
    ((["b", "a", "b"], [1, 2, 3], "sum"), np.array([4, 2])),
    (([1, "1", 1.0], [1, 2, 3], "sum"), np.array([3, 3])),
    ((["a", "a"], [1, INF], "sum"), np.array([1.0])),
    ((["a", "nan", NAN], [1, 2, 4], "sum"), np.array([1, 6])),
    ((["a", "None", None], [1, 2, 4], "sum"), np.array([1, 2, 4])),
    (([Date(2023, 1, 2), "20230102"], [1, 2], "sum"), np.array([3])),
    ((AB, ["1", "x", 2.5, True], "sum"), np.array([3.5, 1.0])),
    (([], [], "sum"), np.array([])), (([], [], 123), np.array([])),
    ((np.array([]), np.array([]), None), np.array([])),
    ((["a", "b"], [1], "sum"), LENGTH), ((["a", "b"], [1], 123), LENGTH),
    ((["a"], [1], 123), AGG_TYPE),
    ((["a"], [1], "not_a_function"), agg_name("not_a_function")),
    ((["a"], [1], "SUM"), agg_name("SUM")),
    ((["a"], [1], "cumsum"), agg_name("cumsum")), ((["a"], [1], np.str_("sum")), np.array([1])),
    ((np.ones((2, 2)), [1, 2, 3, 4], "sum"), TypeError),
    ((["a"], np.ones((1, 1)), "sum"), TypeError),
    ((None, [1], "sum"), AttributeError), ((["a"], 5, "sum"), IndexError),
    (("abc", [4], "sum"), np.array([4])),
]  # fmt: skip


@pytest.mark.parametrize("args, expected", GROUP_BY, ids=range(len(GROUP_BY)))
def test_group_by(args, expected):
    expect(check("group_by", *args), expected)


GROUPS = np.array(["A", "A", "B", "B", "C", "C"])
SOLVED_GROUP_BY = [("sum", [3, 7, 11]), ("mean", [1.5, 3.5, 5.5]), ("max", [2, 4, 6]),
                   ("median", [1.5, 3.5, 5.5])]  # fmt: skip


@pytest.mark.parametrize("agg, expected", SOLVED_GROUP_BY)
def test_group_by_through_solve(agg, expected):
    variables = {"groups": GROUPS, "values": np.arange(1, 7), "agg_func": agg}
    assert plain_equal(ENGINE.solve("group_by(groups, values, agg_func)", variables), expected)


def test_group_by_of_nothing_is_an_empty_array_that_solve_accepts():
    assert same(list_module.func_group_by([], [], "sum"), np.array([]))
    empty = {"groups": [], "values": [], "agg_func": "sum"}
    assert ENGINE.solve("group_by(groups, values, agg_func)", empty) == []


@pytest.mark.parametrize("dtype", ["int8", "uint64", "int64", "float16", "float32", "float64",
                                   "longdouble", "complex64", "bool", ">f8", ">i4"])  # fmt: skip
@pytest.mark.parametrize("agg", R.AGGREGATIONS)
def test_group_by_over_every_numeric_dtype(dtype, agg):
    labels = np.array(list("abcab") * 3)
    values = np.array([1, 0, 3, 2, 1] * 3, dtype=dtype)[::-1]
    check("group_by", labels, values, agg)
    check("group_by", labels.astype(object), values, agg)  # labels read one by one


def test_group_by_asks_numpy_only_for_the_nine_names(monkeypatch):
    asked = []

    class Numpy(types.ModuleType):
        def __getattr__(self, name):
            asked.append(name)
            return None if name == "var" else getattr(np, name)

    monkeypatch.setattr(list_module, "np", Numpy("numpy"))
    for agg in ("testing", "cumsum", "__version__", "SUM"):
        with pytest.raises(ValueError, match="is not a valid permitted NumPy function name"):
            list_module.func_group_by(["a"], [1], agg)
    assert asked == ["array"] * 4
    with pytest.raises(ValueError, match=r"^`np\.var` is not callable\.$"):
        list_module.func_group_by(["a"], [1], "var")


# ---------------------------------------------------------------------------------------------
# Through the engine: the stated expressions

SOLVED = [
    ("concatenate(1)", {}, [1]), ("concatenate(1, 2)", {}, [1, 2]),
    ("concatenate(1, 2, 3)", {}, [1, 2, 3]),
    ("at(concatenate([1, 2], [3, 4]), 2)", {}, 3),
    ('apply([[1, 2, 3], [4, 5, 6]], "at", 1)', {}, [2, 5]),
    ("first(x) + last(x)", {"x": [1, 2, 3]}, 4), ("len(x) + count(x)", {"x": [None, 1]}, 4),
    ("filter(x, x > 1)", {"x": [1, 2, 3]}, [2, 3]),
    ("where_np(x > 1, x, 0)", {"x": [1, 2, 3]}, [0, 2, 3]),
    ("map(x, x > 1, 0)", {"x": [1, 2, 3]}, [1, 0, 0]),
    ("x + map(x, x > 1, 0)", {"x": [1, 2, 3]}, [2, 0, 0]),
    ('sort(x, "desc")', {"x": [1, None, 3]}, [3, 1, None]), ("top(x, 2)", {"x": [4, 1, 9]}, [9, 4]),
    ('trim(x, "fb", 0)', {"x": [0, 1, 0]}, [1]), ("shift_(x, 1, 0)", {"x": [1.5, 2.5]}, [0.0, 1.5]),
    ("all(x > 0) and any(x > 2)", {"x": [1, 2, 3]}, True),
    ("unique(x)", {"x": ["b", "a", "b"]}, ["b", "a"]),
    ("len(group_by(g, v, \"sum\"))", {"g": [], "v": []}, 0),
]  # fmt: skip


@pytest.mark.parametrize("text, variables, expected", SOLVED, ids=[t for t, _, _ in SOLVED])
def test_through_solve(text, variables, expected):
    assert plain_equal(ENGINE.solve(text, variables), expected)


def test_sum_of_an_empty_column_filtered_by_membership():
    empty = np.array([], dtype=object)
    text = (" sum(  filter( 'sec_extra_data_exposure' ,   'treasury_tier'  in "
            '[ "Tier 2 - yyy", "yyyy", "Tier 2 - xxxx", "TIPS" ] ) )  ')  # fmt: skip
    args = {"sec_extra_data_exposure": empty, "treasury_tier": empty,
            "sec_extra_data_protocol_level_1": empty}  # fmt: skip
    assert ENGINE.solve(text, args) == 0.0


def needs(*names):
    missing = [name for name in names if name not in base.get_functions()]
    return pytest.mark.skipif(bool(missing), reason=f"functions not built yet: {missing}")


@needs("split")
@pytest.mark.parametrize("text, s, expected", [
    ('apply(split(s, " "), "at", 1)', ["hello world", "foo bar"], ["world", "bar"]),
    ('apply(split(s, " "), "at", 0)', ["hello world", "foo bar"], ["hello", "foo"]),
    ('apply(split(s, " "), "at", -1)', ["hello world", "foo bar baz"], ["world", "baz"]),
    ('apply(split(s, " "), "at", 2)', ["a b", "c d e"], [None, "e"]),
    ('apply(split(s, " "), "at", 2)', ["a b c", "x y"], ["c", None]),
    ('apply(split(s, " "), "len")', ["hello world", "foo bar baz"], [2, 3]),
    ('apply(split(s, " "), "at", 1)', "hello world", ["e", "o"]),
    ('apply(split(s, " "), "len")', [], []),
])  # fmt: skip
def test_apply_over_split_words(text, s, expected):
    assert ENGINE.solve(text, {"s": s}) == expected


# ---------------------------------------------------------------------------------------------
# Names read at each call


class Recording(types.ModuleType):
    """numpy, recording which attributes are asked for."""

    def __init__(self):
        super().__init__("numpy")
        self.asked = []

    def __getattr__(self, name):
        self.asked.append(name)
        return getattr(np, name)


NUMPY_NAMES = [
    ("where_np", (1, 2, 3), ["where"]), ("filter", (V, E), ["array"]), ("filter", (V, TF), []),
    ("shift", (V, 1), ["can_cast", "empty_like"]), ("all", (V,), ["all"]), ("any", (V,), ["any"]),
    ("trim", (V,), ["argmax", "argmax"]), ("trim", (V, "f"), ["argmax"]),
    ("delete", (V, 0), ["delete"]),
    ("delete", (E, 0), ["array"]), ("insert", (V, 0, 1), ["insert"]),
    ("append", (V, 1), ["append"]),
    ("tile", (V, 2), ["tile"]), ("tile", ([1], 2), ["size", "tile"]),
    ("repeat", (V, 2), ["repeat"]),
    ("resize", (V, 2), ["resize"]), ("roll", (V, 2), ["roll"]), ("flip", (V,), ["flip"]),
    ("concatenate", (V,), ["concatenate"]), ("group_by", (["a"], [1], "max"), ["array", "max"]),
    ("group_by", ([], [], "max"), ["array", "array"]),
]  # fmt: skip


@pytest.mark.parametrize("name, args, asked", NUMPY_NAMES, ids=range(len(NUMPY_NAMES)))
def test_numpy_is_read_from_the_module_at_each_call(monkeypatch, name, args, asked):
    recording = Recording()
    monkeypatch.setattr(list_module, "np", recording)
    function = getattr(list_module, "func_" + name)
    assert same(function(*args), getattr(R, "func_" + name)(*args))
    assert recording.asked == asked


def test_own_functions_and_imports_are_read_at_each_call(monkeypatch):
    seen = []

    def record(label, result=None):
        def replacement(*args, **kwargs):
            seen.append((label, args, kwargs))
            return result

        return replacement

    monkeypatch.setattr(list_module, "func_at", record("at", "AT"))
    assert list_module.func_first(V) == "AT" and list_module.func_last(V) == "AT"
    monkeypatch.undo()
    nested = obj(np.array([1]), np.array([2]))
    func_at = list_module.func_at
    monkeypatch.setattr(list_module, "func_at", record("at", 7))
    assert same(func_at(nested, 0), np.array([7, 7]))
    monkeypatch.setattr(list_module, "func_len", record("len", 3))
    assert list_module.func_count(V) == 3
    func_sort = list_module.func_sort
    monkeypatch.setattr(list_module, "func_sort", record("sort", np.array([9, 8, 7])))
    assert list_module.func_top(V, 2).tolist() == [9, 8]
    assert list_module.func_bottom(V, 1).tolist() == [9]
    monkeypatch.setattr(list_module, "np_sort", record("np_sort", "sorted"))
    monkeypatch.setattr(list_module, "np_unique", record("np_unique", "unique"))
    assert list_module.func_unique([1]) == "unique"
    monkeypatch.setattr(list_module, "cast_np_array", record("cast", "cast"))
    assert func_sort(V, 1, 2) == "sorted"
    monkeypatch.setattr(list_module, "get_functions", record("table", {"twice": lambda x: 2 * x}))
    monkeypatch.setattr(list_module, "string_vectorize", record("labels", np.array(["a"])))
    monkeypatch.setattr(list_module, "float_vectorize", record("values", np.array([5])))
    assert list_module.func_apply([1, 2], "twice") == "cast"
    assert same(list_module.func_group_by(None, None, "sum"), np.array([5]))
    expected = [
        ("at", (V, 0), {}), ("at", (V, -1), {}), ("at", (np.array([1]), 0, None), {}),
        ("at", (np.array([2]), 0, None), {}), ("len", (V,), {}),
        ("sort", (V,), {"order": "desc", "na_position": "last"}),
        ("sort", (V,), {"order": "asc", "na_position": "last"}), ("np_unique", ([1],), {}),
        ("cast", (V,), {}), ("np_sort", ("cast",), {"order": "1", "na_position": "2"}),
        ("table", (), {}), ("cast", ([2, 4],), {}),
        ("labels", (np.array, None, None), {}), ("values", (np.array, True, 0.0, None), {}),
    ]  # fmt: skip
    assert len(seen) == len(expected)
    for (label, args, kwargs), (want_label, want_args, want_kwargs) in zip(seen, expected):
        assert (label, kwargs, len(args)) == (want_label, want_kwargs, len(want_args))
        assert all(a is b or unchanged(a, b) for a, b in zip(args, want_args)), (label, args)


# ---------------------------------------------------------------------------------------------
# Faults: huge counts, self-containing arrays, hostile arguments

HUGE = textwrap.dedent(
    """
    import numpy as np
    import helpers, expression
    from quorvex.sdk.engines.expression.functions import list as L
    a, square = np.array([1, 2, 3]), np.ones((3, 3))
    wrap = (2**64 + 2) // 3  # 3 * wrap is 2 modulo 2**64
    cases = [
        ("tile", square, wrap), ("tile", a, wrap), ("tile", [1, 2, 3], wrap), ("repeat", a, wrap),
        ("repeat", [[1, 2], [3, 4]], 2**62 + 1), ("repeat", a, 2**62), ("repeat", a, 2**70),
        ("tile", a, 2**70), ("tile", np.array([]), 2**70), ("resize", a, 2**62),
        ("resize", a, 2**70),
        ("resize", a, wrap), ("roll", a, 2**70), ("insert", a, 2**70), ("insert", a, -(2**62)),
        ("shift", a, 2**70), ("shift", a, -(2**70)), ("slice", a, 2**70), ("top", a, -(2**70)),
        ("at", a, 2**70), ("repeat", None, 2**40),
    ]
    for name, arr, count in cases:
        args = (arr, count, 0) if name == "insert" else (arr, count)
        try:
            result = getattr(L, "func_" + name)(*args)
            print(name, "ok", None if result is None else np.asarray(result).tolist())
        except Exception as e:
            print(name, type(e).__name__)
    """
)


def test_huge_counts_never_wrap():
    run = subprocess.run([sys.executable, "-c", HUGE], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "tile MemoryError", "tile MemoryError", "tile MemoryError", "repeat MemoryError",
        "repeat MemoryError", "repeat MemoryError", "repeat OverflowError", "tile OverflowError",
        "tile ok []", "resize MemoryError", "resize OverflowError", "resize MemoryError",
        "roll ok [3, 1, 2]", "insert IndexError", "insert IndexError",
        "shift ok [None, None, None]", "shift ok [None, None, None]", "slice ok []", "top ok []",
        "at ok None", "repeat MemoryError",
    ]  # fmt: skip


def test_self_containing_object_arrays_raise_recursion_error():
    loop = np.empty(1, dtype=object)
    loop[0] = loop
    for call in (lambda: list_module.func_at(loop, 0), lambda: list_module.func_first(loop),
                 lambda: list_module.func_apply(loop, "last")):  # fmt: skip
        with pytest.raises(RecursionError):
            call()
    deep = np.array([1, 2])
    for _ in range(50):  # nesting that stays within the limit is read through
        deep = obj(deep)
    assert list_module.func_at(deep, 1).reshape(-1).tolist() == [2]


def nested(depth, cell=1):
    """An object array holding an object array ... `depth` levels down to `cell`."""
    for _ in range(depth):
        cell = obj(cell, 1)
    return cell


DEEP = nested(3000)


# numpy before 2.3 takes about 23 KB of C stack per nested level where later versions take 3 KB:
# the functions let fewer levels through there.
WALKS_900 = np.lib.NumpyVersion(np.__version__) >= "2.3.0"


@pytest.mark.parametrize("arr, ok", [
    (nested(100), True), (nested(900), WALKS_900), (nested(1100), False), (DEEP, False),
    ([nested(1100)], False), (obj([1, [2]], (3,)), True), (obj(None, 1), True),
])  # fmt: skip
def test_deep_or_self_containing_object_arrays_raise_before_numpy_compares(arr, ok):
    # numpy compares nested object arrays cell by cell, one C-stack level per array; past the
    # recursion limit, or past what the thread's stack holds, the functions that compare cells
    # raise RecursionError before it starts.
    for call in (lambda: list_module.func_trim(arr, "fb", 7), lambda: list_module.func_sort(arr)):
        result, error = outcome(call)
        assert ok == (error is None or error[0] is not RecursionError), error
    # group_by writes its labels out with str(), which numpy's printing does one level of
    # recursion per nested array: only the case past the limit has a fixed outcome.
    if not ok:
        with pytest.raises(RecursionError):
            list_module.func_group_by(arr, [0] * len(arr), "sum")


NESTING_PAST_THE_STACK = textwrap.dedent(
    """
    import os, sys, threading
    import numpy as np
    import helpers, expression
    from quorvex.sdk.engines.expression.functions import list as L

    kept = []  # numpy frees a nesting one C-stack level per array too: these are never freed

    def nested(depth):
        cell = 1
        for _ in range(depth):
            level = np.empty(2, dtype=object)
            level[0], level[1] = cell, 1
            cell = level
        kept.append(cell)
        return cell

    def attempt(depth):
        try:
            L.func_sort(nested(depth))
            L.func_trim(nested(depth), "fb", 7)
            print(depth, "walked")
        except RecursionError:
            print(depth, "RecursionError")
        except Exception:
            print(depth, "walked")

    sys.setrecursionlimit(100_000)
    attempt(10)
    attempt(8000)
    threading.stack_size(1 << 20)
    for depth in (10, 900):
        thread = threading.Thread(target=attempt, args=(depth,))
        thread.start()
        thread.join()
    sys.stdout.flush()
    os._exit(0)
    """
)


def test_nesting_past_what_the_stack_holds_raises_whatever_the_recursion_limit():
    # With the recursion limit raised, or on a thread with a small stack, numpy would run out
    # of C stack comparing the cells: the bound follows the room left on the stack.
    run = subprocess.run([sys.executable, "-c", NESTING_PAST_THE_STACK], capture_output=True,
                         text=True, timeout=120)  # fmt: skip
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "10 walked", "8000 RecursionError", "10 walked", "900 RecursionError",
    ]


class Hostile:
    """An argument whose every protocol raises."""

    def _raise(self, *args, **kwargs):
        raise RuntimeError("hostile")

    __eq__ = __ne__ = __lt__ = __hash__ = __len__ = __iter__ = __getitem__ = _raise
    __setitem__ = __int__ = __index__ = __float__ = __str__ = __repr__ = __bool__ = _raise
    __array__ = _raise


def hostile_values():
    loop = np.empty(2, dtype=object)
    loop[0], loop[1] = loop, 1
    looped_list = [1]
    looped_list.append(looped_list)
    return [
        None, True, 0, -1, 2**70, -(2**70), 1.5, NAN, INF, "", "a", "fb", b"x", Hostile(), [],
        [1, [2]], looped_list, {"a": 1}, {1}, (1, 2), np.array(5), np.array([]), loop,
        np.array([[1, None]], dtype=object), obj(Hostile()), obj([1], None), np.ones((2, 0)),
        Date(2023, 1, 2), np.float64("nan"), np.str_("sum"), slice(1), object(), [loop], DEEP,
    ]


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.sampled_from(NAMES), st.lists(st.sampled_from(range(len(hostile_values()))), max_size=4))
def test_bad_input_raises_and_never_crashes(name, picks):
    values = hostile_values()
    args = [values[i] for i in picks]
    try:
        getattr(list_module, "func_" + name)(*args)
    except Exception:
        pass


def test_no_references_are_lost_or_kept(no_leaks):
    labels, numbers = np.array(list("abcab")), np.array([1.0, 2, 3, 4, 5])
    obj_labels = obj("a", None, "a", "b", None)
    calls = [
        lambda: list_module.func_at(WORDS3, 1), lambda: list_module.func_at(V, "x"),
        lambda: list_module.func_apply(M, "at", 1), lambda: list_module.func_apply(V, "nope"),
        lambda: list_module.func_group_by(labels, numbers, "sum"),
        lambda: list_module.func_group_by(obj_labels, numbers, "median"),
        lambda: list_module.func_group_by(labels, numbers, "SUM"),
        lambda: list_module.func_shift(V, 2), lambda: list_module.func_shift(V, "a"),
        lambda: list_module.func_top(V, 2), lambda: list_module.func_trim(ZEROS, "fb", 0),
        lambda: list_module.func_filter(V, E), lambda: list_module.func_map(V.copy(), TF, 1),
        lambda: list_module.func_all(obj(1, None)), lambda: list_module.func_tile(V, 2**62),
    ]
    for call in calls:
        no_leaks(call, V, WORDS3, labels, numbers, obj_labels, times=300)


# ---------------------------------------------------------------------------------------------
# Generated arrays against the plain rendering

ints = st.lists(st.integers(-3, 3), max_size=7).map(lambda v: np.array(v, dtype=np.int64))
floats = st.lists(st.sampled_from([0.0, 1.5, -2.0, 3.0, NAN, INF]), max_size=7).map(
    lambda v: np.array(v, dtype=float)
)
bools = st.lists(st.booleans(), max_size=7).map(lambda v: np.array(v, dtype=bool))
texts = st.lists(st.sampled_from(["a", "b", "", "ab", "B", "nan"]), max_size=7).map(
    lambda v: np.array(v, dtype=str)
)
objects = st.lists(st.sampled_from([None, NAN, 0, 1, 2.5, "a", True, False]), max_size=7).map(
    lambda v: obj(*v)
)
grids = st.tuples(st.integers(0, 3), st.integers(0, 3)).map(
    lambda s: np.arange(s[0] * s[1]).reshape(s) - 2
)
word_arrays = st.lists(
    st.lists(st.sampled_from(["x", "y", "z"]), max_size=3).map(lambda w: np.array(w, dtype=str)),
    max_size=4,
).map(lambda cells: obj(*cells))
arrays = st.one_of(ints, floats, bools, texts, objects, grids, word_arrays)
positions = st.one_of(
    st.integers(-8, 8), st.sampled_from([None, "1", "a", 1.9, True, NAN, np.int64(2), " -1 "])
)
counts = st.one_of(st.integers(-2, 4), st.sampled_from(["2", 2.9, "a", None, True]))
scalars = st.sampled_from([None, 0, 1, -1, 0.5, True, False, "x", "", NAN])


def mask_for(draw, arr):
    n = len(arr) if arr.ndim else 0
    return draw(st.one_of(
        st.lists(st.booleans(), min_size=n, max_size=n).map(lambda v: np.array(v, dtype=bool)),
        st.lists(st.integers(-n - 1, n), max_size=4).map(lambda v: np.array(v, dtype=int)),
        st.sampled_from([np.array([]), np.array([], dtype=bool), np.array([True]), True, None, 0]),
    ))  # fmt: skip


def values_for(draw, arr):
    n = len(arr) if arr.ndim else 0
    return draw(st.one_of(scalars, arrays, st.lists(scalars, min_size=n, max_size=n).map(obj)))


def optional(draw, *extras):
    """The leading extras that are given: trailing defaults are left out at random."""
    return extras[: draw(st.integers(0, len(extras)))]


STEPS = st.sampled_from([None, 1, 2, -1, -2, 0, "1"])
ORDERS = st.sampled_from(["asc", "desc", "ASC", None, 1])
APPLIED = st.sampled_from(["at", "len", "first", "last", "flip", "count", "nope"])
AGGS = st.sampled_from(R.AGGREGATIONS + ("SUM", "cumsum", 123, None))


def map_pairs(d, a):
    pairs = [f(d, a) for _ in range(d(st.integers(0, 2))) for f in (mask_for, values_for)]
    return (a, *pairs[: d(st.integers(0, 4))])


def group_by_arguments(d, a):
    n = len(a) if a.ndim else 0
    labels = d(st.one_of(st.just(a), arrays))
    values = d(st.one_of(st.just(a), arrays, st.lists(scalars, min_size=n, max_size=n)))
    return labels, values, d(AGGS)


ARGUMENTS = {
    "slice": lambda d, a: (a, *optional(d, d(positions), d(positions), d(STEPS))),
    "where_np": lambda d, a: (d(st.one_of(bools, scalars, st.just(a))), a,
                              d(st.one_of(scalars, arrays))),
    "map": map_pairs,
    "filter": lambda d, a: (a, mask_for(d, a)),
    "shift": lambda d, a: (a, d(counts), *optional(d, d(scalars))),
    "len": lambda d, a: (a,), "count": lambda d, a: (a,), "unique": lambda d, a: (a,),
    "sort": lambda d, a: (a, *optional(d, d(ORDERS), d(st.sampled_from(["last", "first", "x"])))),
    "top": lambda d, a: (a, d(counts)), "bottom": lambda d, a: (a, d(counts)),
    "at": lambda d, a: (a, d(positions), *optional(d, d(positions))),
    "apply": lambda d, a: (a, d(APPLIED), *optional(d, d(positions))),
    "first": lambda d, a: (a,), "last": lambda d, a: (a,), "flip": lambda d, a: (a,),
    "all": lambda d, a: (a,), "any": lambda d, a: (a,),
    "concatenate": lambda d, a: (a, *d(st.lists(st.one_of(scalars, arrays), max_size=2))),
    "tile": lambda d, a: (a, d(counts)), "repeat": lambda d, a: (a, d(counts)),
    "resize": lambda d, a: (a, d(counts)), "roll": lambda d, a: (a, d(counts)),
    "delete": lambda d, a: (a, d(st.one_of(positions, st.just(mask_for(d, a))))),
    "insert": lambda d, a: (a, d(positions), values_for(d, a)),
    "append": lambda d, a: (a, values_for(d, a)),
    "trim": lambda d, a: (a, *optional(d, d(st.sampled_from(["fb", "f", "b", "x"])), d(scalars))),
    "group_by": group_by_arguments,
}  # fmt: skip


@pytest.mark.parametrize("name", NAMES)
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_generated_arrays_agree_with_the_plain_rendering(name, data):
    arr = data.draw(arrays)
    args = ARGUMENTS[name](data.draw, arr)
    check(name, *args)
