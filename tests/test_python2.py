import gc
import inspect
import math
import weakref

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quorvex.sdk.engines.helpers import python2
from quorvex.sdk.engines.helpers.python2 import SortablePY2Object as S
from quorvex.sdk.engines.helpers.python2 import np_unique

nan = math.nan
cmp = S(None)._SortablePY2Object__cmp


class Text(str):
    pass


def objects(*values):
    return np.array(list(values), dtype=object)


def cells(array):
    return [(type(x), repr(x)) for x in array]


# ---------------------------------------------------------------------------------------------
# The module and the class


def test_module_namespace_in_definition_order():
    assert [n for n in vars(python2) if not n.startswith("__")] == [
        "np", "SortablePY2Object", "np_unique"
    ]
    assert python2.np is np and python2.__doc__ is None


def test_class_reads_as_its_class_body():
    assert list(vars(S)) == [
        "__module__", "__slots__", "__init__", "__lt__", "__gt__", "__eq__",
        "_SortablePY2Object__cmp", "obj", "__doc__", "__hash__",
    ]
    assert S.__bases__ == (object,) and type(S) is type
    assert (S.__name__, S.__qualname__, S.__module__) == (
        "SortablePY2Object", "SortablePY2Object", "quorvex.sdk.engines.helpers.python2"
    )
    assert S.__doc__ is None and S.__slots__ == "obj" and S.__hash__ is None
    method = S._SortablePY2Object__cmp
    assert (method.__name__, method.__qualname__) == ("__cmp", "SortablePY2Object.__cmp")
    assert str(inspect.signature(S)) == "(obj)"


def test_instances_carry_one_slot():
    w = S(5)
    assert w.obj == 5 and not hasattr(w, "__dict__")
    with pytest.raises(AttributeError, match="'SortablePY2Object' object has no attribute 'x'"):
        w.x = 1
    with pytest.raises(TypeError, match="cannot create weak reference"):
        weakref.ref(w)
    value = [1]
    assert S(value).obj is value and S(obj=value).obj is value
    del w.obj
    with pytest.raises(AttributeError):
        w.obj


CONSTRUCTION_ERRORS = [
    pytest.param((), {}, "SortablePY2Object.__init__() missing 1 required positional argument: 'obj'",
                 id="none"),
    pytest.param((1, 2), {}, "SortablePY2Object.__init__() takes 2 positional arguments but 3 were "
                 "given", id="two"),
    pytest.param((), {"x": 1}, "SortablePY2Object.__init__() got an unexpected keyword argument 'x'",
                 id="keyword"),
    pytest.param((1,), {"obj": 1}, "SortablePY2Object.__init__() got multiple values for argument "
                 "'obj'", id="twice"),
]


@pytest.mark.parametrize("args, kwargs, message", CONSTRUCTION_ERRORS)
def test_construction_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        S(*args, **kwargs)
    assert str(info.value) == message


# ---------------------------------------------------------------------------------------------
# The ordering

COMPARISONS = [  # left, right, <, >, == (None: not stated)
    pytest.param("a", "b", True, None, False, id="texts"),
    pytest.param(None, "a", True, None, None, id="none-text"),
    pytest.param("z", "x", False, None, None, id="texts-down"),
    pytest.param("b", "a", None, True, None, id="texts-gt"),
    pytest.param("a", None, False, True, False, id="text-none"),
    pytest.param("y", "z", None, False, None, id="texts-not-gt"),
    pytest.param("a", "a", None, None, True, id="same-text"),
    pytest.param(None, None, False, False, True, id="nones"),
    pytest.param(5, "a", True, None, False, id="number-text"),
    pytest.param("a", 5, None, True, None, id="text-number"),
    pytest.param(1, 2, True, None, False, id="numbers"),
    pytest.param(2, 1, None, True, None, id="numbers-gt"),
    pytest.param("abc", "abd", True, None, False, id="prefix"),
    pytest.param("abd", "abc", None, True, None, id="prefix-gt"),
    pytest.param(True, 1, False, False, True, id="bool-int"),
    pytest.param(1, 1.0, False, False, True, id="int-float"),
    pytest.param(False, None, False, True, False, id="false-none"),
    pytest.param(None, False, True, False, False, id="none-false"),
    pytest.param(nan, 1.0, False, False, True, id="nan-number"),
    pytest.param(nan, nan, False, False, True, id="nan-nan"),
    pytest.param(nan, "a", True, False, False, id="nan-text"),
    pytest.param(None, nan, True, False, False, id="none-nan"),
    pytest.param("", None, False, True, False, id="empty-text"),
    pytest.param("", "a", True, False, False, id="empty-text-first"),
    pytest.param(Text("0"), 10**9, False, True, False, id="str-subclass"),
    pytest.param(b"x", "a", True, False, False, id="bytes-text"),
    pytest.param(None, b"x", True, False, False, id="none-bytes"),
    pytest.param(np.str_("b"), "a", False, True, False, id="numpy-text"),
    pytest.param(np.int64(3), 2.5, False, True, False, id="numpy-number"),
    pytest.param(None, [1], True, False, False, id="none-list"),
    pytest.param([1], "a", True, False, False, id="list-text"),
]


@pytest.mark.parametrize("left, right, lt, gt, eq", COMPARISONS)
def test_comparisons(left, right, lt, gt, eq):
    a, b = S(left), S(right)
    for got, expected in ((a < b, lt), (a > b, gt), (a == b, eq)):
        if expected is not None:
            assert got is expected
    assert (a != b) is (not (a == b))
    order = cmp(left, right)
    assert type(order) is int and order in (-1, 0, 1)
    assert (a < b, a > b, a == b) == (order == -1, order == 1, order == 0)


@pytest.mark.parametrize("left, right, order", [
    ("a", None, 1), (None, "a", -1), (5, "a", -1), (1, 2, -1), ("abc", "abd", -1), (None, None, 0),
])
def test_three_way_results(left, right, order):
    assert cmp(left, right) == order
    assert S(1)._SortablePY2Object__cmp(val1=left, val2=right) == order


ORDERING_ERRORS = [
    pytest.param(lambda: S(1) < S([1]), TypeError,
                 "'>' not supported between instances of 'int' and 'list'", id="unorderable"),
    pytest.param(lambda: S(1) > S(b"x"), TypeError,
                 "'>' not supported between instances of 'int' and 'bytes'", id="bytes-number"),
    pytest.param(lambda: S(1) < 1, AttributeError, "'int' object has no attribute 'obj'",
                 id="plain-right"),
    pytest.param(lambda: S(1) == 1, AttributeError, "'int' object has no attribute 'obj'",
                 id="plain-eq"),
    pytest.param(lambda: 1 == S(1), AttributeError, "'int' object has no attribute 'obj'",
                 id="plain-left"),
    pytest.param(lambda: S(1) != 1, AttributeError, "'int' object has no attribute 'obj'",
                 id="plain-ne"),
    pytest.param(lambda: S(1) <= S(2), TypeError,
                 "'<=' not supported between instances of 'SortablePY2Object' and "
                 "'SortablePY2Object'", id="le"),
    pytest.param(lambda: S(1) >= S(2), TypeError,
                 "'>=' not supported between instances of 'SortablePY2Object' and "
                 "'SortablePY2Object'", id="ge"),
    pytest.param(lambda: hash(S(1)), TypeError, "unhashable type: 'SortablePY2Object'", id="hash"),
    pytest.param(lambda: {S(1)}, TypeError, "unhashable type: 'SortablePY2Object'", id="set"),
]


@pytest.mark.parametrize("call, exc, message", ORDERING_ERRORS)
def test_ordering_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


class Recorder:
    """A value that logs the comparisons made on it and answers them as `answers` says."""

    def __init__(self, log, **answers):
        self.log, self.answers = log, answers

    def __eq__(self, other):
        self.log.append("==")
        return self.answers.get("eq", False)

    def __gt__(self, other):
        self.log.append(">")
        return self.answers.get("gt", False)

    def __lt__(self, other):
        self.log.append("<")
        return self.answers.get("lt", False)


@pytest.mark.parametrize("answers, order, log", [
    ({"eq": True}, 0, ["==", "=="]),
    ({"gt": True}, 1, ["==", ">"]),
    ({"lt": True}, -1, ["==", ">", "==", "<"]),
    ({}, 0, ["==", ">", "==", "<"]),
])
def test_values_compare_as_tuple_members(answers, order, log):
    calls = []
    left, right = Recorder(calls, **answers), Recorder([])
    assert cmp(left, right) == order
    assert calls == log


def test_comparison_errors_of_the_values_pass_through():
    class Bad:
        def __eq__(self, other):
            raise ZeroDivisionError("eq")

    with pytest.raises(ZeroDivisionError, match="eq"):
        S(Bad()) < S(Bad())
    assert S(None) < S(Bad())  # None and kinds decide without touching the value


def test_reassigned_value_counts_at_the_next_comparison():
    w = S(1)
    assert w < S(2)
    w.obj = "a"
    assert w > S(2)


def test_looked_up_compare_method_is_used(monkeypatch):
    monkeypatch.setattr(S, "_SortablePY2Object__cmp", lambda self, a, b: 1)
    assert S(1) > S(2) and not S(1) < S(2) and S(1) != S(1)


def test_subclasses_compare_the_same_way():
    class Sub(S):
        pass

    assert Sub(1) < Sub("a") and Sub(None) == Sub(None) and Sub(1) != Sub(2)
    assert S(1) < Sub(2) and Sub(2) > S(1)


hashable_mix = st.one_of(st.none(), st.booleans(), st.integers(-3, 3),
                         st.floats(-3, 3, allow_nan=False), st.text(max_size=2))


def rank(value):
    return 0 if value is None else 2 if isinstance(value, str) else 1


@given(a=hashable_mix, b=hashable_mix)
def test_ordering_is_the_python2_one(a, b):
    if rank(a) != rank(b):
        expected = 1 if rank(a) > rank(b) else -1
    else:
        expected = 0 if a is None else (a > b) - (a < b)
    assert cmp(a, b) == expected


def test_deep_nesting_does_not_crash():
    left = right = None
    for i in range(100_000):
        left, right = S(left), S(right)
    with pytest.raises(RecursionError):
        left == right
    del left, right  # freeing the chains must not recurse as deep as they are
    gc.collect()


# ---------------------------------------------------------------------------------------------
# np_unique

UNIQUE = [
    pytest.param([1, 2, 2, 3, 1], False, [1, 2, 3], None, id="ints"),
    pytest.param([None, 1, None, 2, 1], False, [None, 1, 2], None, id="none-first"),
    pytest.param(["a", "b", "a", "c", None], False, [None, "a", "b", "c"], None, id="texts"),
    pytest.param([None, "a", 1, "b", 1, None], False, [None, 1, "a", "b"], None, id="mixed"),
    pytest.param([None, "a", 1, "b", 1, None], True, [None, 1, "a", "b"], [0, 2, 1, 3],
                 id="mixed-index"),
    pytest.param([True, 1, 1.0], True, [True], [0], id="one-value"),
    pytest.param(["b", "a", "b"], False, ["a", "b"], None, id="texts-only"),
    pytest.param(objects(3, None, "x", 3.0, None), 1, [None, 3, "x"], [1, 0, 2], id="array"),
]


@pytest.mark.parametrize("array, return_index, values, index", UNIQUE)
def test_np_unique(array, return_index, values, index):
    before = list(array)
    got = np_unique(array, return_index=return_index)
    if return_index:
        assert type(got) is tuple and len(got) == 2
        got, got_index = got
        assert got_index.dtype == np.intp and got_index.tolist() == index
    assert type(got) is np.ndarray and got.dtype == object
    assert cells(got) == cells(values)
    assert list(array) == before


def test_np_unique_keeps_the_elements_themselves():
    first, later = [1], [1]
    got, index = np_unique([None, first, None, later], return_index=True)
    assert got[1] is first and index.tolist() == [0, 1]


def test_np_unique_of_a_numeric_array_wraps_numpy_scalars():
    got = np_unique(np.array([3, 1, 3]))
    assert got.dtype == object and cells(got) == cells([np.int64(1), np.int64(3)])


SHORT = [
    pytest.param([], id="empty-list"),
    pytest.param([None], id="none"),
    pytest.param(["a"], id="text"),
    pytest.param([b"x"], id="bytes"),
    pytest.param(np.array([], dtype=object), id="empty-object"),
    pytest.param(np.array([2.5]), id="float"),
]


@pytest.mark.parametrize("array", SHORT)
@pytest.mark.parametrize("return_index", [False, True])
def test_short_arguments_are_numpys_own(array, return_index):
    got = np_unique(array, return_index=return_index)
    expected = np.unique(array, return_index=return_index)
    if return_index:
        assert type(got) is tuple and got[1].tolist() == expected[1].tolist()
        got, expected = got[0], expected[0]
    assert got.dtype == expected.dtype and cells(got) == cells(expected)


def test_empty_and_single_none_results():
    assert np_unique([]).dtype == np.float64
    assert cells(np_unique([None])) == cells(objects(None))


@pytest.mark.parametrize("array, exc, message", [
    pytest.param(None, TypeError, "object of type 'NoneType' has no len()", id="no-length"),
    pytest.param(5, TypeError, "object of type 'int' has no len()", id="number"),
    pytest.param([1, b"x"], TypeError, "'>' not supported between instances of ", id="bytes"),
])
def test_np_unique_errors(array, exc, message):
    with pytest.raises(exc) as info:
        np_unique(array)
    assert str(info.value).startswith(message)


def test_interface():
    assert str(inspect.signature(np_unique)) == "(array, return_index=False)"
    assert np_unique.__doc__ == (
        "unique using python 2 sort style comparing None\n"
        "    out = np.unique(array, return_index=return_index)\n"
        "    return out\n"
        "    "
    )
    assert np_unique.__annotations__ == {}


@settings(max_examples=200)
@given(values=st.lists(hashable_mix, min_size=2, max_size=40))
def test_np_unique_is_sorted_deduplicated_and_first_indexed(values):
    got, index = np_unique(values, return_index=True)
    wrapped = [S(v) for v in got]
    assert all(a < b for a, b in zip(wrapped, wrapped[1:]))  # strictly ascending
    for k, i in enumerate(index):
        assert got[k] is values[i]  # the first occurrence's own object
        assert not any(S(v) == S(got[k]) for v in values[:i])
    assert all(any(S(v) == w for w in wrapped) for v in values)
    plain = np_unique(values)
    assert len(plain) == len(got) and all(S(a) == S(b) for a, b in zip(plain, got))


# ---------------------------------------------------------------------------------------------
# Reference counts and memory


class Marker:
    pass


def test_no_leaks(no_leaks):
    marker, text = Marker(), "zzz-marker"
    values = [marker, None, 3, text, 3.0, None]
    no_leaks(lambda: np_unique([text, None, 2, text, 1], return_index=True), text, times=500)
    no_leaks(lambda: S(marker) == S(marker), marker)
    no_leaks(lambda: S(1) < S(marker), marker)  # fails: int and Marker have no order
    no_leaks(lambda: cmp(text, marker), text, marker)
    no_leaks(lambda: np_unique(values), marker, text, times=200)  # fails inside numpy's sort
