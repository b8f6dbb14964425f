import inspect

import numpy as np
import pytest

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression  # noqa: F401
from oracles import same
from quorvex.core.datetime import Date
from quorvex.sdk.engines.expression.functions import base
from quorvex.sdk.engines.expression.functions import list as list_module
from quorvex.sdk.engines.expression.functions.list import func_concatenate

MODULE = "quorvex.sdk.engines.expression.functions.list"


def test_module_frame():
    names = [n for n in vars(list_module) if not n.startswith("__")]
    assert names[:7] == [
        "Callable", "Any", "np", "cast_np_array", "float_vectorize", "get_functions",
        "string_vectorize",
    ]  # fmt: skip
    assert list_module.cast_np_array is base.cast_np_array
    assert list_module.get_functions is base.get_functions
    assert base.get_functions()["concatenate"] is func_concatenate
    assert str(inspect.signature(func_concatenate)) == "(*args) -> numpy.ndarray"
    assert func_concatenate.__module__ == MODULE and func_concatenate.__doc__


def oracle(*args):
    """numpy's concatenate of the arguments made arrays the way cast_np_array makes them."""
    parts = []
    for a in args:
        if a is None:
            parts.append(np.array([]))
        elif isinstance(a, (list, np.ndarray)):
            parts.append(np.array(a) if isinstance(a, list) else a)
        else:
            parts.append(np.array([a]))
    return np.concatenate(parts)


names = np.array([f"name{i}" for i in range(651)])
CASES = [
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


@pytest.mark.parametrize("args", CASES)
def test_concatenate_follows_numpy(args):
    got = func_concatenate(*args)
    assert same(got, oracle(*args))
    assert all(got is not a for a in args)


def test_concatenate_stated_results():
    assert same(func_concatenate(np.array([1]), np.array([]), np.array([])), np.array([1.0]))
    texts = func_concatenate(np.array([1, 2, 3]), None, np.array([4, 5, 6]), "a", 7)
    assert texts.dtype.kind == "U" and texts.tolist() == ["1", "2", "3", "4", "5", "6", "a", "7"]
    assert len(func_concatenate(names, names[:22])) == 673


def test_concatenate_errors():
    with pytest.raises(ValueError):  # numpy needs at least one array
        func_concatenate()
    with pytest.raises(ValueError):  # two dimensions beside one
        func_concatenate(np.array([[1, 2]]), 3)
    with pytest.raises(TypeError, match="unexpected keyword argument 'axis'"):
        func_concatenate(np.array([1]), axis=0)


def test_concatenate_uses_the_module_names_of_the_moment(monkeypatch):
    seen = []
    monkeypatch.setattr(list_module, "cast_np_array", lambda v: seen.append(v) or np.array([0]))
    assert same(func_concatenate(1, 2), np.array([0, 0])) and seen == [1, 2]
