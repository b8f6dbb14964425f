import inspect
import math
import random

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quorvex.sdk.engines.helpers import algorithms
from quorvex.sdk.engines.helpers.algorithms import np_sort, np_unique

nan = math.nan
MIXED_21 = ["text", None, 1, None, 3.0, False, None, None, "foo", True, False, 1, 3.0, 2, 3.0,
            "foo", 3.0, None, 0, -1, -3.0]


def objects(*values):
    return np.array(list(values), dtype=object)


# Oracles: pandas' routines, as the helpers hand the work to them.
def np_sort_oracle(array, order="asc", na_position="last", key_func=None):
    series = pd.Series(array, dtype="object")
    return series.sort_values(
        kind="stable", ascending=order == "asc", na_position=na_position, key=key_func
    ).values


def cells(array):
    """The cells by type and exact text: tells 1, 1.0 and True apart, and NaN from None."""
    return [(type(x), repr(x)) for x in array]


def outcome(call, *args, **kwargs):
    try:
        result = call(*args, **kwargs)
    except Exception as e:  # noqa: BLE001  (compared with the oracle's)
        return type(e), str(e)
    return type(result), result.dtype, result.shape, cells(result)


def test_module_namespace_in_definition_order():
    assert [n for n in vars(algorithms) if not n.startswith("__")] == [
        "pd", "np", "np_sort", "np_unique"
    ]
    assert algorithms.pd is pd and algorithms.np is np
    assert algorithms.__doc__ is None and not hasattr(algorithms, "__all__")


def test_interface():
    assert str(inspect.signature(np_sort)) == (
        "(array: list | numpy.ndarray, order: str = 'asc', na_position: str = 'last', "
        "key_func: <built-in function callable> = None) -> numpy.ndarray"
    )
    assert np_sort.__defaults__ == ("asc", "last", None)
    assert np_sort.__annotations__ == {
        "array": list | np.ndarray,
        "order": str,
        "na_position": str,
        "key_func": callable,
        "return": np.ndarray,
    }
    assert np_unique.__annotations__ == {"array": list | np.ndarray, "return": np.ndarray}
    assert np_unique.__doc__.startswith(
        "Return unique elements from an array using pandas unique function preserving the "
        "order of the unique elements."
    )
    assert np_sort.__doc__.strip() and np_sort.__module__ == algorithms.__name__


# ---------------------------------------------------------------------------------------------
# np_sort

SORT = [
    pytest.param(np.array([], dtype=float), {}, [], id="empty-float"),
    pytest.param(objects(1), {}, [1], id="one"),
    pytest.param([1, 2, 3, 2, 1], {}, [1, 1, 2, 2, 3], id="ints"),
    pytest.param(objects(None, 1, 2, None, 3), {}, [1, 2, 3, None, None], id="none-last"),
    pytest.param(objects(None, 1, 2, None, 3), {"na_position": "first"}, [None, None, 1, 2, 3],
                 id="none-first"),
    pytest.param(objects(None, 2, 3, 4, 5), {"order": "desc"}, [5, 4, 3, 2, None], id="desc"),
    pytest.param(objects(None, -2, -3, -4, -5), {"order": "desc", "na_position": "last"},
                 [-2, -3, -4, -5, None], id="desc-negative"),
    pytest.param(objects(2.0, nan, 1.0, None), {}, [1.0, 2.0, nan, None], id="nan-is-missing"),
    pytest.param(np.array(["e", "d", "c", "b", "a"]), {}, ["a", "b", "c", "d", "e"], id="texts"),
    pytest.param(np.array(["9", "10"]), {}, ["10", "9"], id="digit-texts"),
    pytest.param(np.array([True, False, True, False, True]), {},
                 [False, False, True, True, True], id="booleans"),
    pytest.param(objects(1, True, 0), {}, [0, 1, True], id="stable-asc"),
    pytest.param(objects(1, True, 0), {"order": "desc"}, [1, True, 0], id="stable-desc"),
    pytest.param(objects(1, 3, 2), {"order": "ASC"}, [3, 2, 1], id="capital-asc"),
    pytest.param(objects(1, 3, 2), {"order": None}, [3, 2, 1], id="none-order"),
    pytest.param(objects(1, 3, 2), {"order": 0}, [3, 2, 1], id="number-order"),
    pytest.param(objects(None, nan, 1), {"order": "desc", "na_position": "first"},
                 [None, nan, 1], id="missing-block-keeps-order"),
]


@pytest.mark.parametrize("array, kwargs, expected", SORT)
def test_np_sort(array, kwargs, expected):
    got = np_sort(array, **kwargs)
    assert type(got) is np.ndarray and got.dtype == object and got.ndim == 1
    assert cells(got) == cells(expected)
    assert outcome(np_sort, array, **kwargs) == outcome(np_sort_oracle, array, **kwargs)


SORT_ERRORS = [
    pytest.param(objects(*MIXED_21), {}, TypeError,
                 "'<' not supported between instances of 'str' and 'int'", id="mixed-21"),
    pytest.param(objects(1, "b", True, None, 5.5, "b", 1), {}, TypeError,
                 "'<' not supported between instances of 'int' and 'str'", id="mixed-7"),
    pytest.param([1, 2], {"na_position": "middle"}, ValueError, None, id="na-position"),
    pytest.param(np.zeros((2, 2)), {"order": object(), "na_position": "x"}, ValueError, None,
                 id="two-dimensions-first"),
    pytest.param([1, 2], {"key_func": lambda s: 1 / 0}, ZeroDivisionError, None, id="key-raises"),
    pytest.param([1, 2], {"order": np.array([1, 2])}, ValueError, None, id="array-order"),
]


@pytest.mark.parametrize("array, kwargs, exc, message", SORT_ERRORS)
def test_np_sort_errors(array, kwargs, exc, message):
    with pytest.raises(exc) as info:
        np_sort(array, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert outcome(np_sort, array, **kwargs) == outcome(np_sort_oracle, array, **kwargs)


def test_np_sort_key_func_decides_the_order():
    array = objects("bb", "a", "ccc", None)
    calls = []

    def by_length(series):
        calls.append(type(series))
        return series.str.len()

    got = np_sort(array, order="desc", key_func=by_length)
    assert got.tolist() == ["ccc", "bb", "a", None]
    assert calls == [pd.Series]
    assert cells(got) == cells(np_sort_oracle(array, order="desc", key_func=lambda s: s.str.len()))


@pytest.mark.parametrize("size", [100, 1000, 10000])
def test_np_sort_of_random_floats_is_sorted(size):
    values = np.random.default_rng(size).normal(size=size)
    got = np_sort(values)
    assert got.dtype == object and got.tolist() == sorted(values.tolist())
    assert got[::-1].tolist() == np_sort(values, order="desc").tolist()


def test_np_sort_leaves_its_argument_alone():
    for array in (objects(3, None, 1), objects(*MIXED_21), [3, None, 1]):
        before = list(array)
        try:
            np_sort(array, order="desc")
        except TypeError:
            pass
        assert list(array) == before


comparable = st.one_of(
    st.lists(st.one_of(st.none(), st.just(nan), st.integers(-5, 5), st.booleans(),
                       st.floats(-5, 5, allow_nan=False)), max_size=30),
    st.lists(st.one_of(st.none(), st.text(max_size=3)), max_size=30),
    st.lists(st.one_of(st.none(), st.integers(), st.text(max_size=2)), max_size=6),
)


@settings(max_examples=300)
@given(values=comparable, order=st.sampled_from(["asc", "desc", "ASC"]),
       na_position=st.sampled_from(["first", "last"]), as_array=st.booleans())
def test_np_sort_matches_pandas(values, order, na_position, as_array):
    array = objects(*values) if as_array else values
    assert outcome(np_sort, array, order, na_position) == outcome(
        np_sort_oracle, array, order, na_position
    )


# ---------------------------------------------------------------------------------------------
# np_unique

UNIQUE = [
    pytest.param(np.array([], dtype=float), [], id="empty-float"),
    pytest.param(objects(1), [1], id="one"),
    pytest.param(np.array([1, 2, 3, 2, 1]), [1, 2, 3], id="ints"),
    pytest.param(objects(None, 1, 2, None, 3), [None, 1, 2, 3], id="none-first"),
    pytest.param(objects(1, None, 2, None, 3), [1, None, 2, 3], id="none-inside"),
    pytest.param(objects(1, None, 2, nan, 3), [1, None, 2, nan, 3], id="nan-apart-from-none"),
    pytest.param(objects("Mia", "Ana", "Zoe", "Bea", "Lia"), ["Mia", "Ana", "Zoe", "Bea", "Lia"],
                 id="names-unsorted"),
    pytest.param(objects(*MIXED_21), ["text", None, 1, 3.0, False, "foo", 2, -1, -3.0],
                 id="mixed-21"),
    pytest.param(objects(True, 1, 1.0), [True], id="first-representative"),
    pytest.param(np.array(["b", "a", "b"]), ["b", "a"], id="text-array"),
]


@pytest.mark.parametrize("array, expected", UNIQUE)
def test_np_unique(array, expected):
    got = np_unique(array)
    assert type(got) is np.ndarray and got is not array
    assert got.dtype == array.dtype
    assert cells(got) == cells(np.array(expected, dtype=array.dtype))
    assert outcome(np_unique, array) == outcome(pd.unique, array)


ELEVEN = [1, 0, -1, 3.5, 0.0, -3.5, "foo", "bar", True, False, None]

FIRST_APPEARANCE = [
    pytest.param(
        ["bar", "foo", False, True, 1, True, 0, -3.5, "foo", 0.0, -3.5, -3.5, "foo", False, False,
         None, True, 0, False, None, "bar", "foo", -3.5, 0.0, 3.5, 1, 0, -1],
        ["bar", "foo", False, True, -3.5, None, 3.5, -1], id="all-in-prefix"),
    pytest.param([0, 0, -1, "bar", 0, True, 0.0, True, 3.5, "foo", None],
                 [0, -1, "bar", True, 3.5, "foo", None, -3.5], id="minus-later"),
    pytest.param([3.5, 0.0, 0.0, 0, 0, False, 3.5, False, 1, -1, -1, False, "bar", None, "foo"],
                 [3.5, 0.0, 1, -1, "bar", None, "foo", -3.5], id="true-later"),
]


@pytest.mark.parametrize("size", [100, 1000, 10000])
@pytest.mark.parametrize("prefix, expected", FIRST_APPEARANCE)
def test_np_unique_of_eleven_values(prefix, expected, size):
    rng = random.Random(size)
    rest = [rng.choice(ELEVEN) for _ in range(size - len(prefix) - 1)]
    array = objects(*prefix, -3.5, *rest)  # every value occurs; -3.5 right after the prefix
    got = np_unique(array)
    assert got.size == 8 and got[0] is array[0]
    assert cells(got) == cells(expected)
    assert cells(got) == cells(pd.unique(array))


def test_np_unique_hands_other_arguments_to_pandas():
    for argument in ([1, 2, 1], np.array([[1, 2], [1, 2]]), objects([1], 2, [1]), None):
        assert outcome(np_unique, argument) == outcome(pd.unique, argument)


def test_np_unique_reads_pd_at_each_call(monkeypatch):
    class FakePandas:
        @staticmethod
        def unique(array):
            return "fake"

    monkeypatch.setattr(algorithms, "pd", FakePandas)
    assert np_unique(objects(1)) == "fake"
    monkeypatch.delattr(algorithms, "pd")
    with pytest.raises(NameError) as info:
        np_unique(objects(1))
    assert str(info.value) == "name 'pd' is not defined" and info.value.name == "pd"


hashable = st.one_of(st.none(), st.just(nan), st.booleans(), st.integers(-3, 3),
                     st.floats(-3, 3, allow_nan=False), st.text(max_size=2))


@settings(max_examples=300)
@given(values=st.lists(hashable, max_size=40))
def test_np_unique_matches_pandas(values):
    array = objects(*values)
    assert outcome(np_unique, array) == outcome(pd.unique, array)


# ---------------------------------------------------------------------------------------------
# Reference counts and memory

def fresh_cells():
    """Cells that only the test holds, so no cache of pandas or numpy shares them."""
    return [float("2.5"), "".join(["t", "x"]), 10**25 + 7, float("-1.5"), "".join(["t", "y"])]


def leak_calls():
    a, text, big, b, other_text = fresh_cells()
    return [
        (np_sort, (objects(a, None, big, b), "desc", "first", None)),
        (np_sort, (objects(text, None, a), "asc", "last", None)),  # fails: str < float
        (np_unique, (objects(text, a, None, big, text, other_text, a),)),
        (np_unique, ([a, big],)),  # fails: pandas.unique takes no list
    ]


@pytest.mark.parametrize("case", range(4))
def test_no_leaks(no_leaks, case):
    func, args = leak_calls()[case]
    # None is left out: pandas.unique itself takes references to None that it never gives back.
    cells_watched = [x for x in args[0] if x is not None]
    no_leaks(lambda: func(*args), args[0], *cells_watched, times=500)
