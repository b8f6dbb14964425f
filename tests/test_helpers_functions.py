import functools
import gc
import inspect
import operator
import weakref

import pytest

from quorvex.sdk.engines.helpers import functions
from quorvex.sdk.engines.helpers.functions import compose, filter, map, partial, reduce

double = lambda x: x * 2  # noqa: E731
add_one = lambda x: x + 1  # noqa: E731
square = lambda x: x * x  # noqa: E731


def test_module_frame():
    public = [n for n in vars(functions) if not n.startswith("_")]
    assert set(public) == {"compose", "reduce", "map", "filter", "partial"}
    assert partial is functools.partial
    assert not hasattr(functions, "__all__")
    namespace = {}
    exec("from quorvex.sdk.engines.helpers.functions import *", namespace)
    assert namespace["partial"] is functools.partial and namespace["map"] is map


DOCS = [
    (compose, "(*funcs)", "Compose multiple functions into a single function."),
    (reduce, "(function, iterable, initializer=0.0)",
     "Applies a function of two arguments cumulatively to the items of a sequence, from left to "
     "right, so as to reduce the sequence to a single value."),
    (map, "(function, iterable)",
     "Applies a given function to each item of the provided iterable and returns a list of the "
     "results."),
    (filter, "(function, iterable)",
     "Filters elements from the given iterable for which the function returns True."),
]  # fmt: skip


@pytest.mark.parametrize("function, signature, first_line", DOCS, ids=lambda x: str(x)[:20])
def test_signatures_and_documentation(function, signature, first_line):
    assert str(inspect.signature(function)) == signature
    assert function.__doc__.splitlines()[0] == first_line
    assert function.__module__ == "quorvex.sdk.engines.helpers.functions"


def test_documented_examples():
    assert "8" in compose.__doc__ and "10.0" in reduce.__doc__ and "0.0" in reduce.__doc__


COMPOSE = [
    pytest.param((double,), 3, 6, id="one"),
    pytest.param((double, add_one), 3, 8, id="right-to-left"),
    pytest.param((double, add_one, square), 2, 10, id="three"),
    pytest.param((str.upper, str.strip), "  ab ", "AB", id="builtins"),
]


@pytest.mark.parametrize("funcs, data, expected", COMPOSE)
def test_compose(funcs, data, expected):
    assert compose(*funcs)(data) == expected


def test_composed_function_frame():
    inner = compose(double, add_one)
    assert inner.__name__ == "inner" and inner.__qualname__ == "compose.<locals>.inner"
    assert inner.__doc__ is None
    assert str(inspect.signature(inner)) == f"(data, funcs=({double!r}, {add_one!r}))"
    assert compose(double) is not compose(double)


def test_a_composed_function_in_a_cycle_is_collected():
    holder = []
    inner = compose(holder.append)  # its functions hold the list that holds it
    holder.append(inner)
    gone = weakref.ref(inner)
    del inner, holder
    gc.collect()
    assert gone() is None


def test_compose_of_nothing_returns_the_data_itself():
    data = object()
    assert compose()(data) is data
    assert compose()(42) == 42 and compose()("abc") == "abc"


def test_explicit_funcs_replace_the_stored_ones():
    inner = compose(double)
    assert inner(3, (add_one,)) == 4
    assert inner(3, funcs=[add_one, double]) == 7
    assert inner(data=3) == 6
    for bad in ({add_one}, (f for f in [add_one])):
        with pytest.raises(TypeError):
            inner(3, bad)


def test_compose_fails_only_when_it_reaches_a_bad_element():
    calls = []

    def record(x):
        calls.append(x)
        return x

    inner = compose(None, record)  # compose itself never checks
    with pytest.raises(TypeError):
        inner(5)
    assert calls == [5]

    def boom(x):
        raise ZeroDivisionError("boom")

    with pytest.raises(ZeroDivisionError, match="boom"):
        compose(double, boom)(1)
    with pytest.raises(TypeError):
        compose(double)()


REDUCE = [
    pytest.param(operator.add, [1, 2, 3, 4], (), 10.0, id="sum-is-float"),
    pytest.param(operator.add, [1, 2, 3, 4], (5,), 15, id="int-initializer"),
    pytest.param(operator.add, [], (), 0.0, id="empty"),
    pytest.param(operator.add, [], (100,), 100, id="empty-initializer"),
    pytest.param(operator.mul, [1, 2, 3, 4], (1,), 24, id="product"),
    pytest.param(operator.add, ["a", "b", "c"], ("",), "abc", id="strings"),
    pytest.param(operator.add, [42], (), 42.0, id="single"),
    pytest.param(lambda acc, x: [acc, x], [1], (None,), [None, 1], id="none-initializer"),
    pytest.param(operator.add, (x for x in [1, 2]), (), 3.0, id="generator"),
]


@pytest.mark.parametrize("function, iterable, initializer, expected", REDUCE)
def test_reduce(function, iterable, initializer, expected):
    got = reduce(function, iterable, *initializer)
    assert got == expected and type(got) is type(expected)


def test_reduce_default_is_a_float_zero_and_keywords_work():
    got = reduce(function=lambda a, b: b, iterable=[], initializer=-0.0)
    assert str(got) == "-0.0"
    assert str(reduce(operator.add, [])) == "0.0"
    with pytest.raises(TypeError):
        reduce(operator.add, ["a", "b"])  # float + str
    with pytest.raises(TypeError):
        reduce(operator.add, 5)
    assert reduce(None, []) == 0.0  # never called


MAP = [
    pytest.param(double, [1, 2, 3], [2, 4, 6], id="double"),
    pytest.param(add_one, [0, 1, 2], [1, 2, 3], id="add-one"),
    pytest.param(lambda x: x * 1, [1, 2, 3], [1, 2, 3], id="identity"),
    pytest.param(double, [], [], id="empty"),
    pytest.param(None, [], [], id="none-on-empty"),
    pytest.param(str.upper, ["a", "b", "c"], ["A", "B", "C"], id="str-upper"),
    pytest.param(len, "abc", [1, 1, 1], id="string-iterable"),
    pytest.param(double, range(3), [0, 2, 4], id="range"),
]


@pytest.mark.parametrize("function, iterable, expected", MAP)
def test_map(function, iterable, expected):
    got = map(function, iterable)
    assert got == expected and type(got) is list


FILTER = [
    pytest.param(lambda x: x % 2 == 0, [1, 2, 3, 4, 5, 6], [2, 4, 6], id="even"),
    pytest.param(lambda x: x % 2 == 1, [1, 2, 3, 4, 5, 6], [1, 3, 5], id="odd"),
    pytest.param(lambda x: x > 0, [], [], id="empty"),
    pytest.param(lambda x: True, [1, 2, 3], [1, 2, 3], id="all"),
    pytest.param(lambda x: False, [1, 2, 3], [], id="none"),
    pytest.param(lambda s: s.startswith("a"), ["apple", "banana", "avocado", "berry"],
                 ["apple", "avocado"], id="startswith"),
    pytest.param(bool, [0, 1, "", "hello", [], [1], False, True], [1, "hello", [1], True],
                 id="bool"),
    pytest.param(None, [], [], id="none-on-empty"),
    pytest.param(lambda x: x, [object, 0], [object], id="object-is-true"),
]  # fmt: skip


@pytest.mark.parametrize("function, iterable, expected", FILTER)
def test_filter(function, iterable, expected):
    got = filter(function, iterable)
    assert got == expected and type(got) is list


def test_filter_keeps_the_items_themselves():
    item = [1]
    got = filter(lambda x: "yes", [item])
    assert got[0] is item


FAILURES = [
    pytest.param(lambda: map(None, [1]), TypeError, id="map-none"),
    pytest.param(lambda: filter(None, [1]), TypeError, id="filter-none"),
    pytest.param(lambda: map(double, 5), TypeError, id="map-not-iterable"),
    pytest.param(lambda: filter(double, None), TypeError, id="filter-not-iterable"),
    pytest.param(lambda: filter(lambda x: Falsy(), [1]), ZeroDivisionError, id="truth-fails"),
    pytest.param(lambda: map(lambda x: 1 / x, [1, 0]), ZeroDivisionError, id="map-raises"),
    pytest.param(lambda: map(double), TypeError, id="map-missing-argument"),
]


class Falsy:
    def __bool__(self):
        raise ZeroDivisionError


@pytest.mark.parametrize("call, error", FAILURES)
def test_failures(call, error):
    with pytest.raises(error):
        call()


def test_iterable_fails_before_the_function_is_looked_at():
    class NotIterable:
        pass

    with pytest.raises(TypeError, match="not iterable"):
        map(None, NotIterable())


def test_iteration_error_passes_and_earlier_calls_stand():
    seen = []

    def items():
        yield 1
        raise KeyError("stop")

    with pytest.raises(KeyError):
        map(seen.append, items())
    assert seen == [1]


def test_no_leaks(no_leaks):
    items = [1, 2, 3]
    inner = compose(double, add_one)
    no_leaks(lambda: map(double, items), items, double)
    no_leaks(lambda: filter(bool, items), items)
    no_leaks(lambda: reduce(operator.add, items), items)
    no_leaks(lambda: inner(3), inner, double, add_one)
    no_leaks(lambda: map(lambda x: 1 / x, [0]))
