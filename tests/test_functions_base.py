import copy
import functools
import inspect
import logging
import sys
import textwrap
import types

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression  # noqa: F401
from oracles import (
    LAYOUTS,
    assert_same_observed,
    laid_out,
    assert_same_outcome,
    observed,
    outcome,
    ref_float_vectorize,
    ref_string_vectorize,
    run_python as run,
    same,
)
from quorvex.core.datetime import Date, DateTime
from quorvex.core.log import Logger
from quorvex.sdk.engines.expression.functions import base
from quorvex.sdk.engines.expression.functions.base import (
    _check_arguments,
    cast_date,
    cast_int,
    cast_np_array,
    cast_string,
    float_vectorize,
    get_functions,
    get_names,
    string_vectorize,
    vectorize,
)

REGISTRY = "quorvex.sdk.engines.expression.functions.base"




# ---------------------------------------------------------------------------------------------
# The module


def test_module_names_in_binding_order():
    names = [n for n in vars(base) if not n.startswith("__")]
    assert names == [
        "functools", "importlib", "inspect", "pkgutil", "Callable", "Any", "np", "pd",
        "Date", "DateTime", "DEFAULT_DATE_FORMAT_LEN", "DEFAULT_DATE_TIME_FORMAT_LEN",
        "Logger", "to_int", "log", "_check_arguments", "vectorize", "float_vectorize",
        "string_vectorize", "cast_np_array", "cast_date", "cast_int", "cast_string",
        "get_functions", "get_names",
    ]  # fmt: skip
    assert base.__doc__ is None
    assert base.np is np and base.pd is pd and base.Date is Date
    assert (base.DEFAULT_DATE_FORMAT_LEN, base.DEFAULT_DATE_TIME_FORMAT_LEN) == (8, 17)
    assert isinstance(base.log, Logger) and base.log.name == REGISTRY


SIGNATURES = [
    (vectorize, "(func: collections.abc.Callable) -> collections.abc.Callable"),
    (float_vectorize, "(func: collections.abc.Callable, coerce_inf: bool, default: Any, *args, "
                      "**kwargs) -> float | numpy.ndarray | None"),
    (string_vectorize, "(func: collections.abc.Callable, default: Any, *args, **kwargs) -> "
                       "str | numpy.ndarray | None"),
    (cast_np_array, "(value: Any) -> numpy.ndarray"),
    (cast_date, "(value: Any, default: Any = None, only_date: bool = False) -> "
                "None | quorvex.core.datetime.Date | quorvex.core.datetime.DateTime"),
    (cast_int, "(value: Any, default: Any = None) -> Any"),
    (cast_string, "(value: Any, default: Any = None) -> Any"),
    (get_functions, "() -> dict[str, collections.abc.Callable]"),
    (get_names, "() -> list[str]"),
]  # fmt: skip


@pytest.mark.parametrize("function, signature", SIGNATURES, ids=lambda x: getattr(x, "__name__", ""))
def test_helper_signatures(function, signature):
    assert str(inspect.signature(function)) == signature
    assert function.__module__ == REGISTRY


# ---------------------------------------------------------------------------------------------
# The function table


def test_table_of_the_modules_present_is_built_once():
    table = get_functions()
    assert get_functions() is table and get_names() is get_names()
    assert get_names() == list(table)
    from quorvex.sdk.engines.expression.functions import (
        date, list as list_module, logic, math, miscellaneous, string,
    )  # fmt: skip

    expected = {}
    for module in (date, list_module, logic, math, miscellaneous, string):
        for name in sorted(n for n in vars(module) if n.startswith("func_")):
            expected[name.replace("func_", "")] = getattr(module, name)
    assert list(table) == list(expected)
    assert all(table[k] is v for k, v in expected.items())
    for helper in ("vectorize", "float_vectorize", "string_vectorize", "cast_np_array",
                   "cast_int", "get_functions", "get_names"):  # fmt: skip
        assert helper not in table


# Function modules placed beside the package's own, by extending its __path__ in a fresh
# interpreter: what the build imports, which attributes it takes and in which order.
EXTRA_MODULES = {
    "zeta.py": """
        import os
        from quorvex.sdk.engines.expression.functions.base import vectorize, cast_np_array
        def func_b(x): return x
        def func_a(x): return x
        def func_C(x): return x
        def func_ln(x): return x
        def func_ln10(x): return x
        def func_ln2(x): return x
        def func_x_func_y(x): return x
        def helper(x): return x
        func_v = vectorize(func_a)
        func_const = 3
        class func_cls: pass
        func_mod = os
        func_print = print
    """,
    "alpha.py": "def func_alpha(): pass\n",
    "_hidden.py": "raise AssertionError('private module imported')\n",
    "base_more.py": "raise AssertionError('base* module imported')\n",
    "database.py": "def func_db(): pass\n",
    "pkg/__init__.py": "def func_pkg(): pass\n",
    "pkg/inner.py": "def func_inner(): pass\n",
}


def write_modules(root, modules):
    for name, text in modules.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return str(root)


PREAMBLE = """
    import sys
    import helpers, expression
    from quorvex.sdk.engines.expression import functions
    from quorvex.sdk.engines.expression.functions import base
    functions.__path__.append(sys.argv[1])
"""


def test_table_rules_for_added_modules(tmp_path):
    folder = write_modules(tmp_path, EXTRA_MODULES)
    result = run(
        PREAMBLE
        + """
    table = base.get_functions()
    zeta = sys.modules["quorvex.sdk.engines.expression.functions.zeta"]
    print(list(table))
    print(table["v"] is zeta.func_v, table["v"].__name__, table["a"] is zeta.func_a)
    prefix = "quorvex.sdk.engines.expression.functions."
    print(prefix + "pkg.inner" in sys.modules, prefix + "_hidden" in sys.modules)
    """,
        folder,
    )
    assert result.returncode == 0, result.stderr
    keys, identity, submodule = result.stdout.splitlines()
    # Modules in the order the package path lists them (the package's own entry first, then
    # the added folder's, by name); in each, attributes by code point; "func_" removed.
    assert eval(keys) == get_names() + [
        "alpha", "db", "pkg", "C", "a", "b", "ln", "ln10", "ln2", "v", "x_y",
    ]  # fmt: skip
    assert identity == "True wrapper True"
    assert submodule == "False False"


def test_duplicate_names_fail_every_build(tmp_path):
    folder = write_modules(
        tmp_path, {"one.py": "def func_sum(): pass\n", "two.py": "from quorvex.sdk.engines.expression.functions.one import func_sum\n"}
    )
    result = run(
        PREAMBLE
        + """
    for _ in range(2):
        try:
            base.get_functions()
        except ValueError as e:
            print(e)
    """,
        folder,
    )
    assert result.stdout.splitlines() == ["Duplicate function name: sum."] * 2, result.stderr


def test_failed_build_stores_nothing(tmp_path):
    folder = write_modules(tmp_path, {"flaky.py": "import flag\ndef func_flaky(): pass\n"})
    result = run(
        PREAMBLE
        + """
    import importlib, pathlib
    sys.path.append(sys.argv[1])
    try:
        base.get_names()
    except ModuleNotFoundError as e:
        print("failed:", e.name)
    pathlib.Path(sys.argv[1], "flag.py").write_text("")
    importlib.invalidate_caches()
    names = base.get_names()
    print(names[-1], base.get_names() is names, base.get_functions() is base.get_functions())
    """,
        folder,
    )
    assert result.stdout.splitlines() == ["failed: flag", "flaky True True"], result.stderr


def test_scan_that_finds_nothing_gives_an_empty_table():
    result = run(
        """
        import helpers, expression
        from quorvex.sdk.engines.expression import functions
        from quorvex.sdk.engines.expression.functions import base
        functions.__path__[:] = []
        print(base.get_functions(), base.get_names())
        """
    )
    assert result.stdout.strip() == "{} []", result.stderr


def test_function_modules_load_at_the_first_build():
    result = run(
        """
        import sys
        import helpers, expression
        import quorvex.sdk.engines.expression.functions.base as base
        prefix = "quorvex.sdk.engines.expression.functions."
        print(sorted(m for m in sys.modules if m.startswith(prefix)))
        base.get_functions()
        print(sorted(m for m in sys.modules if m.startswith(prefix)))
        """
    )
    before, after = result.stdout.splitlines()
    assert eval(before) == ["quorvex.sdk.engines.expression.functions.base"], result.stderr
    assert [m.rsplit(".", 1)[1] for m in eval(after)] == [
        "base", "date", "list", "logic", "math", "miscellaneous", "string",
    ]  # fmt: skip


# ---------------------------------------------------------------------------------------------
# vectorize and its argument check


def f1():
    return "f1"


def f2(a):
    return f"f2: {a}"


def f3(a, b=None):
    return f"f3: {(a, b)}"


def f4(*args):
    return f"f4: {args}"


def f5(**kwargs):
    return f"f5: {kwargs}"


def f6(a, b=None, *args, **kwargs):
    return f"f6: {(a, b, args, kwargs)}"


def f7(*args, **kwargs):
    return f"f7: {args}, {kwargs}"


MISSING = "missing 1 required positional argument: 'value'"

CALLS = [
    (f1, (), {}, MISSING),
    (f1, (1,), {}, "f1 takes 0 arguments but 1 was given."),
    (f2, (1,), {}, "f2: 1"),
    (f2, (), {"a": 1}, MISSING),
    (f2, (1, 1), {}, "f2 takes 1 arguments but 2 was given."),
    (f2, (1,), {"b": 1}, "f2 takes 1 arguments but 2 was given."),
    (f2, (), {"a": 1, "b": 1}, MISSING),
    (f3, (1,), {}, "f3: (1, None)"),
    (f3, (1, 2), {}, "f3: (1, 2)"),
    (f3, (1,), {"b": 2}, "f3: (1, 2)"),
    (f3, (), {"a": 1, "b": 2}, MISSING),
    (f3, (), {}, MISSING),
    (f3, (1, 2, 3), {}, "f3 takes 2 arguments but 3 was given."),
    (f3, (1,), {"b": 2, "c": 3}, "f3 takes 2 arguments but 3 was given."),
    (f3, (), {"a": 1, "b": 2, "c": 3}, MISSING),
    (f4, (), {}, MISSING),
    (f4, (1,), {}, "f4: (1,)"),
    (f4, (1, 2), {}, "f4: (1, 2)"),
    (f4, (), {"a": 1}, MISSING),
    (f4, (1,), {"b": 2}, "f4 got an unexpected keyword argument."),
    (f5, (), {}, MISSING),
    (f5, (), {"a": 1}, MISSING),
    (f5, (), {"a": 1, "b": 2}, MISSING),
    (f5, (1,), {}, "f5 takes 0 arguments but 1 was given."),
    (f5, (1,), {"b": 2}, "f5 takes 0 arguments but 1 was given."),
    (f6, (1,), {}, "f6: (1, None, (), {})"),
    (f6, (1, 2), {}, "f6: (1, 2, (), {})"),
    (f6, (1, 2, 3), {}, "f6: (1, 2, (3,), {})"),
    (f6, (1, 2, 3), {"d": 4}, "f6: (1, 2, (3,), {'d': 4})"),
    (f6, (1, 2), {"c": 3, "d": 4}, "f6: (1, 2, (), {'c': 3, 'd': 4})"),
    (f6, (1,), {"b": 2, "c": 3, "d": 4}, "f6: (1, 2, (), {'c': 3, 'd': 4})"),
    (f6, (), {"a": 1, "b": 2, "c": 3, "d": 4}, MISSING),
    (f6, (), {}, MISSING),
    (f7, (), {}, MISSING),
    (f7, (1,), {}, "f7: (1,), {}"),
    (f7, (1, 2), {}, "f7: (1, 2), {}"),
    (f7, (1,), {"b": 2}, "f7: (1,), {'b': 2}"),
    (f7, (), {"a": 1, "b": 2}, MISSING),
]


def wrapped_by_functools(func):
    @functools.wraps(func)
    def inner(*args, **kwargs):
        return func(*args, **kwargs)

    return inner


# The check reads plain functions from their code objects and everything else through inspect;
# a function carrying __wrapped__ goes the inspect way, whose signature is the wrapped one's and
# whose name is that of the wrapper's code.
@pytest.mark.parametrize("reader", ["code", "inspect"])
@pytest.mark.parametrize("func, args, kwargs, outcome_text", CALLS)
def test_decorated_calls(reader, func, args, kwargs, outcome_text):
    succeeds = outcome_text.startswith(func.__name__ + ":")
    if reader == "inspect":
        outcome_text = outcome_text.replace(func.__name__ + " ", "inner ")
        func = wrapped_by_functools(func)
    wrapper = vectorize(func)
    if succeeds:
        assert wrapper(*args, **kwargs) == outcome_text
    else:
        with pytest.raises(TypeError) as e:
            wrapper(*args, **kwargs)
        if outcome_text == MISSING:
            assert MISSING in str(e.value)
        else:
            assert str(e.value) == outcome_text


def test_wrapper_metadata():
    wrapper = vectorize(f3)
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__doc__) == (
        "wrapper", "vectorize.<locals>.wrapper", None,
    )  # fmt: skip
    assert wrapper.__module__ == REGISTRY
    assert str(inspect.signature(wrapper)) == "(value: Any, *args: Any, **kwargs: Any) -> Any"
    assert vectorize(f3) is not wrapper


def func_get_year(value):
    return value


def test_messages_use_the_code_name_and_value_may_be_a_keyword():
    wrapper = vectorize(func_get_year)
    with pytest.raises(TypeError, match=r"^func_get_year takes 1 arguments but 2 was given\.$"):
        wrapper(1, 2)
    assert wrapper(value=5) == 5  # bound like the host binds `value`
    with pytest.raises(TypeError, match="got multiple values for argument 'value'"):
        wrapper(1, value=2)


def multiply(x, factor=2):
    return x * factor


ELEMENTWISE = [
    pytest.param(multiply, (3,), {}, 6, id="scalar"),
    pytest.param(multiply, (np.array([1, 2, 3]),), {"factor": 3}, np.array([3, 6, 9]), id="ints"),
    pytest.param(lambda x: str(x), (np.array(["ab", "c"]),), {}, np.array(["ab", "c"]), id="texts"),
    pytest.param(lambda x: None if x == "b" else x, (np.array(["a", "b"]),), {},
                 np.array([np.str_("a"), None], dtype=object), id="texts-and-none"),
    pytest.param(lambda row: row.sum(), (np.array([[1, 2], [3, 4]]),), {}, np.array([3, 7]),
                 id="rows"),
    pytest.param(lambda x: x, (np.array([], dtype="<U3"),), {}, np.array([]), id="empty"),
    pytest.param(lambda x: x > 1, (np.array([1, 2]),), {}, np.array([False, True]), id="bools"),
]  # fmt: skip


@pytest.mark.parametrize("func, args, kwargs, expected", ELEMENTWISE)
def test_elementwise_results(func, args, kwargs, expected):
    assert same(vectorize(func)(*args, **kwargs), expected)


@pytest.mark.parametrize(
    "value", [5, 2.5, "text", None, {"a": 1}, (1, 2), Date(2023, 7, 4), np.float64(1.5)],
    ids=repr,
)  # fmt: skip
def test_values_that_are_not_arrays_pass_whole(value):
    assert vectorize(lambda x: x)(value) is value


def test_elementwise_failures():
    seen = []

    def record(x):
        seen.append(x)
        if x == 2:
            raise KeyError("two")
        return x

    with pytest.raises(KeyError):
        vectorize(record)(np.array([1, 2, 3]))
    assert seen == [1, 2]
    for value in ([], [1, 2]):
        with pytest.raises(ValueError, match=r"^Input value must be a a NumPy array\.$"):
            vectorize(f2)(value)
    # The count is checked first, also for an empty array and for a list.
    for value in (np.array([]), [1]):
        with pytest.raises(TypeError, match="f2 takes 1 arguments but 2 was given"):
            vectorize(f2)(value, 1)
    with pytest.raises(TypeError, match="0-d array"):
        vectorize(f2)(np.array(5))
    with pytest.raises(AttributeError):  # a builtin has no code object
        vectorize(len)("abc")
    with pytest.raises(ValueError):  # numpy cannot gather results of unequal lengths
        vectorize(lambda x: [1] * int(x))(np.array([1, 2]))


def test_check_arguments_directly():
    assert _check_arguments(f3, 1, b=2) is None
    assert _check_arguments(f5, a=1) is None
    with pytest.raises(IndexError):
        _check_arguments()
    with pytest.raises(TypeError, match=r"^f1 takes 0 arguments but 1 was given\.$"):
        _check_arguments(f1, 1)


def test_check_survives_a_key_that_rebinds_the_code():
    # Comparing the keyword-only names with the keys of __kwdefaults__ runs the keys' __eq__;
    # one that swaps the function's code must not leave the check reading a freed code object.
    def f(value, *, k=1):
        return value

    def g(value, *, k=1):
        return value

    f.__code__ = f.__code__.replace(co_name="f_alone")  # its only owner is now `f`

    class Key(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            f.__code__ = g.__code__
            return str.__eq__(self, other)

    f.__kwdefaults__ = {Key("k"): 1}
    assert vectorize(f)(5) == 5
    with pytest.raises(TypeError, match="takes 2 arguments but 3 was given"):
        vectorize(f)(5, 6, 7)


def test_a_default_that_is_an_array_is_a_default():
    # Counting defaults by `!=` against the empty marker would fail on an array default with
    # numpy's ambiguous-truth ValueError, for every call.
    def g(a, b=np.array([1, 2])):
        return a

    assert vectorize(g)(1) == 1
    with pytest.raises(TypeError, match="g takes 2 arguments but 3 was given"):
        vectorize(g)(1, 2, 3)


# ---------------------------------------------------------------------------------------------
# float_vectorize

NAN, INF = float("nan"), float("inf")

FLOAT_SCALARS = [
    (None, None, None), (None, 0.0, 0.0), (None, 2, 2.0), (10, None, np.int64(10)),
    (10, 0.0, np.int64(10)), (10.5, None, np.float64(10.5)), (True, None, np.True_),
    ("10.5", None, np.float64(10.5)), ("abc", None, None), ("True", 0.0, 0.0),
    ("None", 3, 3.0), (NAN, None, None), (NAN, 1, 1.0), (NAN, NAN, NAN), (INF, None, None),
    (INF, 5, 5.0), (INF, 0.0, 0.0),
]  # fmt: skip


@pytest.mark.parametrize("value, default, expected", FLOAT_SCALARS, ids=repr)
def test_float_vectorize_cast_scalars(value, default, expected):
    got = float_vectorize(np.array, True, default, value)
    if isinstance(expected, float) and not isinstance(expected, np.floating):
        expected = np.float64(expected)
    assert same(got, expected)


OBJECTS = [
    (["1.1", "2.0", 6, None, False, NAN, INF], None, [1.1, 2.0, 6.0, None, 0.0, None, None]),
    (["1.1", "2.0", 6, None, False, NAN, INF], 5, [1.1, 2.0, 6.0, 5.0, 0.0, 5.0, 5.0]),
    ([None, 10, 10.5, True, "10.5", "abc"], None, [None, 10.0, 10.5, 1.0, 10.5, None]),
    ([None, 10, 10.5, True, "10.5", "abc"], 8, [8.0, 10.0, 10.5, 1.0, 10.5, 8.0]),
    ([None, 5, False, NAN], None, [None, 5.0, 0.0, None]),
    ([None, 5, False, NAN], 7, [7.0, 5.0, 0.0, 7.0]),
]


@pytest.mark.parametrize("cells, default, expected", OBJECTS, ids=repr)
def test_float_vectorize_cast_object_arrays(cells, default, expected):
    value = np.array(cells, dtype=object)
    kept = value.copy()
    got = float_vectorize(np.array, True, default, value)
    dtype = object if default is None else float
    assert same(got, np.array(expected, dtype=dtype))
    assert same(value, kept)


# The numeric reading that float_vectorize hands `func`: a list or object array of the host's
# numbers and None is read by the engine itself, the rest by pandas; both give what pandas'
# to_numeric gives, its dtype included.
READ_CELLS = st.one_of(
    st.none(), st.booleans(), st.integers(-(2**64), 2**64), st.floats(),
    st.sampled_from([np.float64(-0.0), np.float32(1.5), np.int64(3), np.bool_(True), "2.5", "x"]),
)  # fmt: skip


@settings(max_examples=300, deadline=None)
@given(cells=st.lists(READ_CELLS, max_size=12), as_array=st.booleans())
def test_float_vectorize_reads_containers_as_pandas_does(cells, as_array):
    value = np.array(cells, dtype=object) if as_array else cells
    handed = []
    float_vectorize(lambda v: handed.append(v) or np.zeros(1), False, None, value)
    expected = pd.to_numeric(value, errors="coerce")
    assert same(handed[0], expected), (handed[0], expected)


def test_float_vectorize_edges():
    with np.errstate(all="ignore"):
        assert same(float_vectorize(np.square, False, None, np.array([])), np.array([]))
        assert same(float_vectorize(np.power, False, None, np.array([]), 2), np.array([]))
        assert same(float_vectorize(np.square, False, None, [1, 2]), np.array([1, 4]))
        assert same(float_vectorize(np.sqrt, False, None, 4), np.float64(2.0))
        assert float_vectorize(np.sqrt, False, None, -1) is None
        assert same(float_vectorize(np.sqrt, False, 0.0, -1), np.float64(0.0))
        assert same(float_vectorize(np.log, False, None, [1.0, 0.0]), np.array([0.0, -np.inf]))
        assert same(
            float_vectorize(np.log, True, None, [1.0, 0.0]), np.array([0.0, None], dtype=object)
        )
        assert same(float_vectorize(np.round, False, None, 1.2345, decimals=2), np.float64(1.23))
        assert same(float_vectorize(lambda v: 2.5, False, None, 1), np.float64(2.5))


FLOAT_ERRORS = [
    pytest.param((np.sqrt, False, None), {}, IndexError, id="no-data"),
    pytest.param((np.sqrt, False), {"default": None}, IndexError, id="default-by-keyword"),
    pytest.param((np.sqrt, False, None, 4), {"default": 1}, TypeError, id="default-twice"),
    pytest.param((np.sqrt,), {}, TypeError, id="too-few"),
    pytest.param((np.sqrt, False, None, np.ones((2, 2))), {}, TypeError, id="two-dimensions"),
    pytest.param((lambda v: 1, False, None, 1), {}, AttributeError, id="result-without-ndim"),
    pytest.param((lambda v: np.array([None, 1.0]), False, None, 1), {}, TypeError,
                 id="object-result"),
    pytest.param((np.sqrt, np.array([1, 2]), None, 4.0), {}, ValueError, id="ambiguous-flag"),
]  # fmt: skip


@pytest.mark.parametrize("args, kwargs, error", FLOAT_ERRORS)
def test_float_vectorize_errors(args, kwargs, error):
    with pytest.raises(error):
        float_vectorize(*args, **kwargs)


# Numbers and numeric arrays skip pandas: it hands them back as they are.
@pytest.mark.parametrize(
    "value",
    [5, 2**70, -2.5, True, np.float64(1), np.int8(3), np.uint64(2), np.bool_(False),
     np.float32(1), np.complex128(1j), np.array(3.0), np.array([1.0, 2.0])[::2],
     np.array([1, 2], dtype=">i4"), np.array([], dtype=np.float16), np.array([True]),
     np.array([1 + 2j])],
    ids=repr,
)  # fmt: skip
def test_values_that_pandas_returns_unchanged(value):
    assert pd.to_numeric(value, errors="coerce") is value


cells = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-(10**6), 10**6),
    st.floats(allow_nan=True, allow_infinity=True, width=64),
    st.sampled_from(["1", "2.5", "-3", "abc", "inf", "", " 3 ", "nan", "1e3", "True"]),
)
numeric_dtypes = st.sampled_from([np.float64, np.int64, np.bool_, np.float32, np.int32, np.uint8])


def draw_plain(draw, kind, cell_strategy):
    """A single cell, a list of cells or an object array of them, by `kind`; else the cells."""
    if kind == "scalar":
        return draw(cell_strategy), True
    items = draw(st.lists(cell_strategy, max_size=6))
    if kind == "list":
        return items, True
    if kind == "object":
        return np.array(items, dtype=object), True
    return items, False


@st.composite
def float_data(draw):
    kind = draw(st.sampled_from(["scalar", "list", "object", "numeric", "numeric-0d", "strided"]))
    value, done = draw_plain(draw, kind, cells)
    if done:
        return value
    dtype = draw(numeric_dtypes)
    numbers = draw(st.lists(st.floats(-100, 100) | st.sampled_from([NAN, INF, -INF]), max_size=6))
    with np.errstate(all="ignore"):
        array = np.array(numbers).astype(dtype)
    if kind == "numeric-0d":
        return np.array(array[0] if len(array) else 1.5, dtype=dtype)
    if kind == "strided":
        return np.repeat(array, 2)[::2]
    return array


FUNCS = [
    np.array, np.sqrt, np.square, np.nansum, np.nancumsum, np.exp, np.log, np.fabs, np.rint,
    lambda v: np.round(v, 1), lambda v: float(np.nansum(v)), lambda v: np.array(v, ndmin=2),
]  # fmt: skip
DEFAULTS = [None, 0.0, 5, True, NAN, "x", 2**70, -1, np.float32(2), np.array([1.5])]


@settings(max_examples=400, deadline=None)
@given(
    data=float_data(),
    func=st.sampled_from(FUNCS),
    coerce_inf=st.booleans(),
    default=st.sampled_from(DEFAULTS),
)
def test_float_vectorize_against_the_reference(data, func, coerce_inf, default):
    kept = copy.deepcopy(data)
    with np.errstate(all="ignore"):
        expected = outcome(lambda: ref_float_vectorize(func, coerce_inf, default, data))
        got = outcome(lambda: float_vectorize(func, coerce_inf, default, data))
    assert_same_outcome(got, expected)
    assert same(data, kept) if isinstance(data, np.ndarray) else data == kept or data != data


@pytest.mark.parametrize("position", [None, 0, 255, 256, 700, 999])
@pytest.mark.parametrize("cell", [NAN, INF, -INF, -NAN])
@pytest.mark.parametrize("layout", ["contiguous", "strided", "two-dimensional"])
def test_float_vectorize_long_arrays(position, cell, layout):
    # Long enough for the blocks of the native scan of float64 results.
    values = np.linspace(-1e300, 1e300, 1000)
    if position is not None:
        values[position] = cell
    if layout == "strided":
        values = np.repeat(values, 2)[::2]
    elif layout == "two-dimensional":
        values = values.reshape(10, 100)
    for coerce_inf in (False, True):
        expected = ref_float_vectorize(lambda v: values, coerce_inf, None, 1.0)
        assert same(float_vectorize(lambda v: values, coerce_inf, None, 1.0), expected)


# ---------------------------------------------------------------------------------------------
# string_vectorize


def reporting(value, *args, **kwargs):
    return f"{value!r} {args} {kwargs}"


report = vectorize(reporting)
D = Date(2023, 7, 4)
DT = DateTime(2023, 7, 4, 1, 2, 3)

STRING_CASES = [
    pytest.param((report, None, [1]), {"kw1": 1, "kw2": 2},
                 np.array(["np.str_('1') () {'kw1': 1, 'kw2': 2}"]), id="list-and-keywords"),
    pytest.param((report, None, np.array([0.0])), {}, np.array(["np.str_('0.0') () {}"]),
                 id="float-cell"),
    pytest.param((report, None, [np.array([0.0])]), {},
                 np.array(["array(['0.0'], dtype='<U3') () {}"]), id="nested-row"),
    pytest.param((report, None, ["2", "3"]), {"k": 4},
                 np.array(["np.str_('2') () {'k': 4}", "np.str_('3') () {'k': 4}"]),
                 id="keywords-each-call"),
    pytest.param((report, None, [D, DT]), {},
                 np.array(["np.str_('20230704') () {}", "np.str_('20230704 01:02:03') () {}"]),
                 id="dates"),
    pytest.param((report, "default", [1, None]), {"kw1": 1},
                 np.array(["np.str_('1') () {'kw1': 1}", "default"]), id="none-cell"),
    pytest.param((np.char.upper, None, ["a", None]), {}, np.array(["A", None], dtype=object),
                 id="upper-none"),
    pytest.param((np.char.upper, "x", ["a", None]), {}, np.array(["A", "x"]), id="upper-default"),
    pytest.param((np.char.upper, None, [NAN]), {}, np.array(["NAN"]), id="nan-is-text"),
    pytest.param((np.char.upper, None, "abc"), {}, np.str_("ABC"), id="scalar"),
    pytest.param((np.char.upper, None, None), {}, None, id="none"),
    pytest.param((np.array, None, D), {}, np.str_("20230704"), id="date"),
    pytest.param((np.array, 0, None), {}, 0, id="none-with-number"),
    pytest.param((np.char.upper, None, []), {}, np.array([], dtype="<U1"), id="empty"),
]  # fmt: skip


@pytest.mark.parametrize("args, kwargs, expected", STRING_CASES)
def test_string_vectorize(args, kwargs, expected):
    assert same(string_vectorize(*args, **kwargs), expected)


def test_string_vectorize_errors():
    with pytest.raises(IndexError):
        string_vectorize(np.array, None)
    with pytest.raises(TypeError, match="0-d array"):
        string_vectorize(report, None, "abc")  # a scalar reaches func as a 0-d text array
    with pytest.raises(AttributeError):
        string_vectorize(lambda v: "text", None, "abc")
    with pytest.raises(IndexError):  # None cells need a result of the input's shape
        string_vectorize(lambda v: np.array(["a", "b", "c"])[:1], None, [None, "b"])


text_cells = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-1000, 1000),
    st.floats(allow_nan=True, width=64),
    st.text(alphabet="aZ 9é", max_size=4),
    st.sampled_from([D, DT]),
)


@st.composite
def text_data(draw):
    kind = draw(st.sampled_from(["scalar", "list", "object", "text", "2d"]))
    items, done = draw_plain(draw, kind, text_cells)
    if done:
        return items
    if kind == "text":
        return np.array([str(x) for x in items], dtype="<U8")
    return np.array([items, items], dtype=object)


TEXT_FUNCS = [np.array, np.char.upper, np.char.str_len, lambda a: np.char.add(a, "!"),
              lambda a: np.char.ljust(a, 3)]  # fmt: skip


@settings(max_examples=300, deadline=None)
@given(
    data=text_data(),
    func=st.sampled_from(TEXT_FUNCS),
    default=st.sampled_from([None, "x", "a longer default", 0]),
)
def test_string_vectorize_against_the_reference(data, func, default):
    kept = copy.deepcopy(data)
    expected = outcome(lambda: ref_string_vectorize(func, default, data))
    got = outcome(lambda: string_vectorize(func, default, data))
    assert_same_outcome(got, expected)
    assert same(data, kept) if isinstance(data, np.ndarray) else data == kept or data != data


# ---------------------------------------------------------------------------------------------
# Cast helpers


@pytest.mark.parametrize(
    "value, expected",
    [([], np.array([])), (None, np.array([])), (1, np.array([1])),
     ("batata", np.array(["batata"])), ([1, 2, 3], np.array([1, 2, 3])),
     ((1, 2), np.array([[1, 2]])), ([None], np.array([None])), (D, np.array([D]))],
    ids=repr,
)  # fmt: skip
def test_cast_np_array(value, expected):
    assert same(cast_np_array(value), expected)


def test_cast_np_array_keeps_arrays_and_passes_numpy_errors():
    array = np.array(5)
    assert cast_np_array(array) is array
    with pytest.raises(ValueError):
        cast_np_array([[1], [1, 2]])


WARNING = "Datetime to_date forced to default: {}, {} -> {}, {}"

CAST_DATE = [
    pytest.param(("20230704",), {}, Date(2023, 7, 4), id="date-string"),
    pytest.param(("20230704",), {"only_date": True}, Date(2023, 7, 4), id="date-only-date"),
    pytest.param(("20230704 01:02:03",), {}, DT, id="date-time-string"),
    pytest.param(("20230704 01:02:03",), {"only_date": True}, D, id="date-time-only-date"),
    pytest.param((DT,), {"only_date": True}, D, id="date-time-value-only-date"),
    pytest.param((np.str_("20230704"),), {}, D, id="numpy-text"),
]


@pytest.mark.parametrize("args, kwargs, expected", CAST_DATE)
def test_cast_date_reads_dates(args, kwargs, expected, caplog):
    got = cast_date(*args, **kwargs)
    assert type(got) is type(expected) and got == expected
    assert not caplog.records


def test_cast_date_returns_date_values_themselves():
    for value in (D, DT):
        assert cast_date(value) is value


CAST_DATE_DEFAULTS = [
    (None, None, WARNING.format("None", "<class 'NoneType'>", "None", "<class 'NoneType'>")),
    ("invalid", None, WARNING.format("invalid", "<class 'str'>", "None", "<class 'NoneType'>")),
    (141212, None, WARNING.format("141212", "<class 'int'>", "None", "<class 'NoneType'>")),
    ("2023-07-04", None,
     WARNING.format("2023-07-04", "<class 'str'>", "None", "<class 'NoneType'>")),
    ("20231515", None, WARNING.format("20231515", "<class 'str'>", "None", "<class 'NoneType'>")),
    (141212, 1, WARNING.format("141212", "<class 'int'>", "1", "<class 'int'>")),
]  # fmt: skip


@pytest.mark.parametrize("value, default, message", CAST_DATE_DEFAULTS, ids=repr)
def test_cast_date_falls_back_with_one_warning(value, default, message, caplog):
    with caplog.at_level(logging.WARNING, logger=REGISTRY):
        assert cast_date(value, default) is default
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        (REGISTRY, "WARNING", message)
    ]


class Exploding(str):
    def __new__(cls, text, error=ValueError):
        self = super().__new__(cls, text)
        self.error = error
        return self

    def __len__(self):
        raise self.error("boom")


def test_cast_date_guard(monkeypatch):
    warnings = []
    monkeypatch.setattr(base, "log", type("Rec", (), {"warning": lambda self, t: warnings.append(t)})())
    # A failure after a successful parse still gives the default.
    assert cast_date("20230704 01:02:03", "d", np.array([True, False])) == "d"
    assert cast_date(Exploding("20230704"), "d") == "d"
    assert len(warnings) == 2
    # Exceptions outside the Exception family pass through.
    with pytest.raises(KeyboardInterrupt):
        cast_date(Exploding("20230704", KeyboardInterrupt))
    # The module's names are read at each call.
    monkeypatch.setattr(base, "DEFAULT_DATE_FORMAT_LEN", 3)
    assert cast_date("abc") is None and len(warnings) == 3


@pytest.mark.parametrize(
    "args, expected",
    [((5,), 5), (("42",), 42), ((3.9,), 3), ((True,), 1), ((False,), 0), (("abc",), None),
     ((None,), None), (("",), None), (([],), None), (({},), None), (("abc", 99), 99),
     ((None, -1), -1), (({}, 456), 456), (("", 7), 7), ((NAN,), None), ((10**30,), 10**30)],
    ids=repr,
)  # fmt: skip
def test_cast_int(args, expected):
    got = cast_int(*args)
    assert got == expected and type(got) is type(expected)


def test_cast_int_reads_to_int_at_each_call(monkeypatch):
    calls = []
    monkeypatch.setattr(base, "to_int", lambda value, default=None: calls.append((value, default)))
    cast_int("1", 2)
    cast_int(7)  # an int too, which the helpers' to_int gives back as it is
    assert calls == [("1", 2), (7, None)]
    monkeypatch.undo()
    big = 2**70
    assert cast_int(big) is big


@pytest.mark.parametrize(
    "args, expected",
    [((None,), None), ((None, None), None), ((None, "batata"), "batata"), ((1,), "1"),
     ((3.14,), "3.14"), (("batata",), "batata"), ((None, 5), 5), ((NAN,), "nan"),
     ((np.str_("a"),), "a"), ((D,), "2023-07-04")],
    ids=repr,
)  # fmt: skip
def test_cast_string(args, expected):
    got = cast_string(*args)
    assert got == expected and type(got) is type(expected)


# ---------------------------------------------------------------------------------------------
# Robustness


class Hostile:
    def __str__(self):
        raise RuntimeError("no text")

    def __eq__(self, other):
        raise RuntimeError("no equality")

    __hash__ = object.__hash__

    def __len__(self):
        raise RuntimeError("no length")

    def __array__(self, *args, **kwargs):
        raise RuntimeError("no array")


def hostile_cells():
    cells = np.empty(2, dtype=object)
    cells[0], cells[1] = Hostile(), None
    return cells


def recursive_list():
    items = []
    items.append(items)
    return items


BAD_VALUES = [object(), Hostile(), 10**400, -(10**400), recursive_list(),
              np.zeros((2, 2, 2)), [[1, [2, [3]]]], hostile_cells(),
              b"20230704", {1, 2}, float("nan"), slice(1)]  # fmt: skip


@pytest.mark.parametrize("value", BAD_VALUES, ids=lambda v: type(v).__name__)
def test_bad_input_raises_at_most_ordinary_exceptions(value):
    calls = [
        lambda: float_vectorize(np.array, True, None, value),
        lambda: float_vectorize(np.sqrt, False, value, [None]),
        lambda: string_vectorize(np.char.upper, None, value),
        lambda: string_vectorize(np.array, value, [None]),
        lambda: cast_np_array(value),
        lambda: cast_int(value, value),
        lambda: cast_string(value),
        lambda: vectorize(f2)(value),
        lambda: vectorize(value)(1),
        lambda: _check_arguments(value),
    ]
    with np.errstate(all="ignore"):
        for call in calls:
            outcome(call)  # an Exception is fine; anything else fails the test
    try:
        cast_date(value)
    except RuntimeError as e:  # only the warning's text conversion may fail
        assert str(e) == "no text"


def test_deep_chains_of_helpers_raise_recursion_error():
    element_wise = f2
    for _ in range(100_000):
        element_wise = vectorize(element_wise)
    with pytest.raises(RecursionError):
        element_wise(1)
    numeric = np.sqrt
    textual = np.array
    for _ in range(100_000):
        numeric = functools.partial(float_vectorize, numeric, False, None)
        textual = functools.partial(string_vectorize, textual, None)
    for chain in (numeric, textual):
        with pytest.raises(RecursionError):
            chain(4.0)


def test_freeing_a_deep_chain_of_wrappers_does_not_crash():
    result = run(
        """
        import helpers, expression
        from quorvex.sdk.engines.expression.functions.base import vectorize
        chain = len
        for _ in range(1_000_000):
            chain = vectorize(chain)
        del chain
        print("freed")
        """
    )
    assert result.stdout.strip() == "freed", result.stderr[-500:]


def test_reference_counts_stay_unchanged():
    default, data, func = object(), np.array([1.0, np.nan]), np.sqrt
    wrapper = vectorize(f3)
    before = [sys.getrefcount(o) for o in (default, data, func, f3)]
    for _ in range(200):
        float_vectorize(func, False, default, data)
        string_vectorize(np.array, default, [None, "a"])
        wrapper(data, b=default)
        cast_date(data, default)
        cast_np_array(data)
    assert [sys.getrefcount(o) for o in (default, data, func, f3)] == before


# ---------------------------------------------------------------------------------------------
# Native paths of float_vectorize: numpy's own routines over one float (or a float64 array for
# nansum) must give numpy's result bit for bit, with numpy's warnings, whichever way they run.

NATIVE_UNARY = ["exp", "log", "log2", "log10", "sqrt", "cbrt", "fabs", "square", "sign", "rint",
                "floor", "ceil", "trunc", "absolute"]
SPECIAL_FLOATS = [0.0, -0.0, 0.5, -0.5, 1.5, 2.5, -2.5, 1e-310, -1e-310, 5e-324, 1e308, -1e308,
                  709.78, 710.0, -745.2, 1e22, 123456.789, float("nan"), float("inf"),
                  float("-inf")]
any_float = st.floats(allow_nan=True, allow_infinity=True) | st.sampled_from(SPECIAL_FLOATS)


@settings(max_examples=300, deadline=None)
@given(x=any_float, name=st.sampled_from(NATIVE_UNARY), as_numpy=st.booleans())
def test_native_unary_equals_numpy(x, name, as_numpy):
    func = getattr(np, name)
    value = np.float64(x) if as_numpy else x
    assert_same_observed(observed(lambda: float_vectorize(func, False, None, value)),
                         observed(lambda: ref_float_vectorize(func, False, None, value)), name, x)


@settings(max_examples=400, deadline=None)
@given(x=any_float | st.floats(-1e6, 1e6), decimals=st.integers(-25, 25))
def test_native_round_equals_numpy(x, decimals):
    assert_same_observed(observed(lambda: float_vectorize(np.round, False, None, x, decimals)),
                         observed(lambda: ref_float_vectorize(np.round, False, None, x, decimals)),
                         x, decimals)


NAN_REDUCTIONS = [np.nansum, np.nanprod, np.nancumsum, np.nancumprod]


@settings(max_examples=200, deadline=None)
@given(cells=st.lists(any_float | st.floats(-1e6, 1e6), max_size=200),
       decimals=st.integers(-25, 25), strided=st.booleans())
def test_native_round_of_arrays_equals_numpy(cells, decimals, strided):
    value = np.array(cells * 2, dtype=np.float64)
    if strided:
        value = value[::2]
    assert_same_observed(observed(lambda: float_vectorize(np.round, False, None, value, decimals)),
                         observed(lambda: ref_float_vectorize(np.round, False, None, value,
                                                              decimals)),
                         cells, decimals)


@pytest.mark.parametrize("routine", NAN_REDUCTIONS, ids=lambda r: r.__name__)
@settings(max_examples=200, deadline=None)
@given(cells=st.lists(any_float, max_size=300), strided=st.booleans())
def test_native_nan_reductions_equal_numpy(routine, cells, strided):
    """numpy's NaN-ignoring sums and products over float64, bit for bit and warning for
    warning (overflow, inf - inf)."""
    value = np.array(cells * 2, dtype=np.float64)
    if strided:
        value = value[::2]
    for arg in (value, cells[0] if cells else 1.5):
        assert_same_observed(observed(lambda: float_vectorize(routine, False, None, arg)),
                             observed(lambda: ref_float_vectorize(routine, False, None, arg)))


@pytest.mark.parametrize("routine", NAN_REDUCTIONS, ids=lambda r: r.__name__)
@pytest.mark.parametrize("n", [7, 8, 129, 8191, 8193, 100_003, 1_000_000])
def test_native_nan_reductions_keep_numpys_order(routine, n):
    """Long series: the sums keep numpy's pairwise order, whose blocks show in the last bits."""
    rng = np.random.default_rng(n)
    value = rng.standard_normal(n) * 10.0 ** rng.integers(-8, 8, n)
    value[rng.integers(0, n, n // 50)] = np.nan
    if routine in (np.nanprod, np.nancumprod):
        value = 1 + value / 1e9  # products that neither overflow nor vanish
    assert_same_observed(observed(lambda: float_vectorize(routine, False, None, value)),
                         observed(lambda: ref_float_vectorize(routine, False, None, value)))


@pytest.mark.parametrize("value", [1.5, float("nan"), float("inf"), np.float64(-0.0), 7, -2**63,
                                   2**63, True, False, 10**30])
@pytest.mark.parametrize("default", [None, 0.0, 3, "x"])
def test_native_cast_equals_numpy(value, default):
    assert_same_observed(observed(lambda: float_vectorize(np.array, True, default, value)),
                         observed(lambda: ref_float_vectorize(np.array, True, default, value)))


def test_remembered_names_follow_every_rebinding(monkeypatch):
    """A function module remembers what its names gave (np.exp, float_vectorize) while the
    namespaces they were read from are unchanged: a rebinding after a remembered call is obeyed
    at once, a later change of what was bound too, and undoing it brings the module's own
    objects back."""
    import builtins
    import types

    from quorvex.sdk.engines.expression.functions import math as module
    from quorvex.sdk.engines.expression.functions.math import func_exp, func_sum

    def own():
        got = func_exp(0.0), func_sum(np.array([1.0, np.nan, 2.0]))
        assert got == (1.0, 3.0) and all(type(x) is np.float64 for x in got)

    fake = types.ModuleType("fake_numpy")
    names = dict(vars(module))  # deleting a name moves it to the end once put back
    rebindings = {
        "numpy-routine": lambda: monkeypatch.setattr(np, "exp", fake.exp),
        "module-np": lambda: monkeypatch.setattr(module, "np", fake),
        "builtin-np": lambda: (monkeypatch.delattr(module, "np"),
                               monkeypatch.setattr(builtins, "np", fake, raising=False)),
    }
    try:
        for name, rebind in rebindings.items():
            fake.exp = lambda value: np.float64(7.0)
            own()  # remembered
            rebind()
            assert func_exp(0.0) == 7.0, name
            fake.exp = lambda value: np.float64(8.0)
            if name != "numpy-routine":  # np.exp still holds the first function
                assert func_exp(0.0) == 8.0, name
            monkeypatch.undo()
            own()
        monkeypatch.setattr(module, "float_vectorize", lambda func, *a: ("helper", func is np.exp))
        assert func_exp(0.0) == ("helper", True)
        monkeypatch.undo()
        own()
        monkeypatch.delattr(module, "np")
        with pytest.raises(NameError, match="'np'"):
            func_exp(0.0)
    finally:
        monkeypatch.undo()
        vars(module).clear()
        vars(module).update(names)
    own()


def test_native_paths_follow_a_rebound_routine():
    # Only numpy's own objects run natively: another callable is called, as the steps say.
    seen = []

    def spy(x):
        seen.append(x)
        return np.exp(x)

    assert float_vectorize(spy, False, None, 1.0) == np.exp(1.0)
    assert seen == [1.0]


def test_float64_loops_follow_the_names_numpy_s_routines_read(monkeypatch):
    # numpy's nansum reads np.sum at each call: once that is rebound, the loop path steps aside.
    value = np.array([1.0, np.nan, 2.0])
    assert float_vectorize(np.nansum, False, None, value) == 3.0
    monkeypatch.setattr(np, "sum", lambda a, **kwargs: np.float64(42.0))
    assert float_vectorize(np.nansum, False, None, value) == 42.0
    assert float_vectorize(np.nansum, False, None, 1.5) == 42.0
    assert float_vectorize(np.nansum, False, None, np.array([1, 2])) == 42.0
    monkeypatch.undo()
    assert float_vectorize(np.nansum, False, None, value) == 3.0
    # np.sum served by the class of numpy's module, with its namespace unchanged
    served_sum = property(lambda self: lambda a, **kwargs: 7.0)
    monkeypatch.setattr(np, "__class__", type("Served", (types.ModuleType,), {"sum": served_sum}))
    assert float_vectorize(np.nansum, False, None, value) == 7.0


# ---------------------------------------------------------------------------------------------
# The loop paths against numpy's own routines: generated input of every integer width, of bool
# and of float64 around the edges (empty, one cell, the limits, strided, reversed, read-only) and numpy's
# scalars; the same result, type, dtype and warnings.

LOOP_TYPES = [np.bool_, np.int8, np.int16, np.int32, np.int64, np.longlong, np.uint8, np.uint16,
              np.uint32, np.uint64, np.float64]  # fmt: skip
FLOAT_EDGES = [np.nan, np.inf, -np.inf, 0.0, -0.0, 5e-324, 1.7e308, -1.7e308]


@st.composite
def loop_input(draw):
    dtype = np.dtype(draw(st.sampled_from(LOOP_TYPES)))
    if dtype == bool:
        cell = st.booleans()
    elif dtype.kind == "f":
        cell = st.one_of(st.floats(-1e6, 1e6), st.sampled_from(FLOAT_EDGES))
    else:
        info = np.iinfo(dtype)
        edges = [info.min, info.max, 0, 1, info.max // 2 + 1]
        cell = st.one_of(st.integers(int(info.min), int(info.max)), st.sampled_from(edges))
    a = np.array(draw(st.lists(cell, max_size=12)), dtype=dtype)
    if draw(st.booleans()):  # a numpy scalar
        return a[0] if a.size else dtype.type(0)
    return laid_out(a, draw(st.sampled_from(LAYOUTS)))


LOOP_ROUTINES = [np.nansum, np.nanprod, np.nancumsum, np.nancumprod, np.nanmax, np.nanmin]


@pytest.mark.parametrize("routine", LOOP_ROUTINES, ids=lambda r: r.__name__)
@settings(max_examples=200, deadline=None)
@given(value=loop_input())
def test_loop_paths_give_numpy_s_results(routine, value):
    got = observed(lambda: float_vectorize(routine, False, None, value))
    expected = observed(lambda: ref_float_vectorize(routine, False, None, value))
    assert_same_observed(got, expected, routine.__name__, repr(value))


# The element-wise maps and rounding: one operand, or a Python int or float beside it as the maps
# and the rounding pass one (in bounds of the cells' type or not, negative, past 2**53 and 2**64),
# over the loop inputs, the host's numbers and arrays either side of the most cells cast here.
MAP_ROUTINES = [np.exp, np.log, np.log2, np.log10, np.sqrt, np.cbrt, np.fabs, np.square, np.sign,
                np.rint, np.floor, np.ceil, np.trunc, np.absolute]  # fmt: skip
OPERAND_ROUTINES = [np.power, np.multiply, np.true_divide, np.round]
OPERANDS = st.one_of(
    st.integers(-3, 12),
    st.sampled_from([127, 128, 255, 256, -129, 2**31, 2**53, 2**53 + 1, 2**63, 2**64, -(2**63)]),
    any_float,
)
MAP_INPUT = st.one_of(
    loop_input(),
    any_float,
    st.integers(-(2**64), 2**64),
    st.sampled_from([0, -1, 2**63 - 1, -(2**63), True]),
    st.sampled_from([8192, 8193]).map(lambda n: np.arange(-n // 2, n - n // 2)),
)


@pytest.mark.parametrize("routine, binary", [(r, False) for r in MAP_ROUTINES + [np.round]]
                         + [(r, True) for r in OPERAND_ROUTINES],
                         ids=lambda r: getattr(r, "__name__", str(r)))  # fmt: skip
@settings(max_examples=200, deadline=None)
@given(value=MAP_INPUT, operand=OPERANDS)
def test_map_paths_give_numpy_s_results(routine, binary, value, operand):
    args = (value, operand) if binary else (value,)
    got = observed(lambda: float_vectorize(routine, False, None, *args))
    expected = observed(lambda: ref_float_vectorize(routine, False, None, *args))
    assert_same_observed(got, expected, routine.__name__, repr(args))


def test_map_paths_follow_numpy_s_error_state():
    value = np.array([1000, -5], dtype=np.int32)
    with np.errstate(over="raise"), pytest.raises(FloatingPointError):
        float_vectorize(np.exp, False, None, value)
    with np.errstate(invalid="raise"), pytest.raises(FloatingPointError):
        float_vectorize(np.sqrt, False, None, np.int64(-5))
