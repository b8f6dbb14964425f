import collections
import inspect
import math as pymath
import operator
import sys
import typing

import numpy as np
import pandas as pd
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression
from oracles import case_id, same, solve
from quorvex.core.log import Logger
from quorvex.sdk.brutils.cnpj import CNPJ
from quorvex.sdk.engines.expression.functions import base
from quorvex.sdk.engines.expression.functions import miscellaneous as misc
from quorvex.sdk.engines.helpers import algorithms, formater
from quorvex.utils import is_valid_isin
from test_kit_cnpj import oracle_check_digits
from test_kit_utils import with_check_digit

MODULE = "quorvex.sdk.engines.expression.functions.miscellaneous"
NAN, INF = float("nan"), float("inf")

NAMES = [
    "to_format", "drop_none", "conditional", "port_attribute", "single_value", "single_number",
    "single_text", "multiple_text", "global", "first_day", "is_valid_cnpj", "sanitize_cnpj",
    "normalize_cnpj", "format_cnpj", "cnpj_random", "is_valid_isin", "generate_cnpj", "display",
    "conditional_display", "where", "sum_where", "count_where",
]  # fmt: skip
ELEMENT_WISE = {"to_format", "is_valid_cnpj", "sanitize_cnpj", "normalize_cnpj", "format_cnpj",
                "is_valid_isin"}  # fmt: skip


def has_cast_string():
    return hasattr(misc.string, "func_cast_string")


needs_cast_string = pytest.mark.skipif(
    not has_cast_string(), reason="the string module has no cast_string yet"
)


NOTICES_FROM = misc  # the module whose deprecation notices the `notices` fixture records




# ---------------------------------------------------------------------------------------------
# Module frame


def test_module_frame():
    names = [n for n in vars(misc) if not n.startswith("__")]
    assert names[:15] == [
        "OrderedDict", "Any", "np", "Logger", "CNPJ", "math", "string", "vectorize",
        "np_unique", "format_property", "is_valid_isin", "_in_operator", "ENGINES_EMPTY_CELL",
        "ENGINES_OPERATORS", "log",
    ]  # fmt: skip
    assert names[15:] == ["func_" + n for n in NAMES]
    assert misc.OrderedDict is collections.OrderedDict and misc.Any is typing.Any
    assert misc.np is np and misc.Logger is Logger and misc.CNPJ is CNPJ
    assert misc.math is sys.modules["quorvex.sdk.engines.expression.functions.math"]
    assert misc.string is sys.modules["quorvex.sdk.engines.expression.functions.string"]
    assert misc.vectorize is base.vectorize and misc.np_unique is algorithms.np_unique
    assert misc.format_property is formater.format_property
    assert misc.is_valid_isin is is_valid_isin
    assert isinstance(misc.log, Logger) and misc.log.name == MODULE


def test_function_table_lists_the_module_functions():
    table = base.get_functions()
    for name in NAMES:
        function = getattr(misc, "func_" + name)
        assert table[name] is function
        if name in ELEMENT_WISE:
            assert function.__name__ == "wrapper"
        else:
            assert function.__name__ == "func_" + name and function.__module__ == MODULE
            assert function.__doc__


SIGNATURES = [
    ("drop_none", "(arr: numpy.ndarray) -> numpy.ndarray"),
    ("conditional", "(*args: Any) -> Any"),
    ("port_attribute", "(arr: list, default: Any = 0.0) -> Any"),
    ("single_value", "(arr: list, default: Any = None) -> Any"),
    ("single_number", "(arr: list[int | float]) -> float | int"),
    ("single_text", "(arr: list[str]) -> str"),
    ("multiple_text", "(arr: list, delimiter: str = ',') -> str"),
    ("global", "(value: Any) -> Any"),
    ("first_day", "(value: Any) -> Any"),
    ("cnpj_random", "(valid_dv: bool = False) -> str"),
    ("generate_cnpj", "(valid_dv: bool = False) -> str"),
    ("display", "(value: Any) -> Any"),
    ("conditional_display", "(x: Any, y: str, z: Any, w: Any = None) -> Any"),
    ("where", "(x: numpy.ndarray, y: str, z: Any, w: Any = None) -> numpy.ndarray"),
    ("sum_where", "(x: numpy.ndarray, y: str, z: Any, w: Any = None) -> float"),
    ("count_where", "(arr: numpy.ndarray, operator: str, condition_value: Any) -> int"),
]


@pytest.mark.parametrize("name, signature", SIGNATURES)
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(misc, "func_" + name))) == signature


def test_empty_cell_and_operator_table():
    assert misc.ENGINES_EMPTY_CELL == {"value": "-", "format": "S"}
    assert list(misc.ENGINES_EMPTY_CELL) == ["value", "format"]
    assert misc.ENGINES_EMPTY_CELL is misc.ENGINES_EMPTY_CELL
    table = misc.ENGINES_OPERATORS
    assert list(table) == ["=", "!=", ">", "<", ">=", "<=", "in"]
    assert table["="] is np.ndarray.__eq__ and table["!="] is np.ndarray.__ne__
    assert table[">"] is np.ndarray.__gt__ and table["<"] is np.ndarray.__lt__
    assert table[">="] is np.ndarray.__ge__ and table["<="] is np.ndarray.__le__
    assert table["in"] is misc._in_operator


# ---------------------------------------------------------------------------------------------
# Membership operation

IN_OPERATOR = [
    pytest.param(np.array(["a", "b", " a"]), "a, c", [True, False, False], id="stripped-operand"),
    pytest.param(np.array([1, 2]), "1,2", [False, False], id="numbers-never"),
    pytest.param(np.array(["", "a", "x"]), "a,,b", [True, True, False], id="double-comma"),
    pytest.param(np.array(["", "a"]), "", [True, False], id="empty-operand"),
    pytest.param(["x", "y"], "x", [True, False], id="plain-list"),
    pytest.param("ab", "a", [True, False], id="text-characters"),
    pytest.param(np.array(["a", None, 1.0], dtype=object), "a, None", [True, False, False],
                 id="object"),
    pytest.param(np.array([], dtype=str), "a", [], id="empty-text-array"),
    pytest.param(np.array([]), "a", [], id="empty-float-array"),
    pytest.param([], "a", [], id="empty-list"),
]  # fmt: skip


@pytest.mark.parametrize("data, operand, expected", IN_OPERATOR)
def test_in_operator(data, operand, expected):
    got = misc._in_operator(data, operand)
    assert same(got, np.array(expected, dtype=bool))


def test_in_operator_failures():
    with pytest.raises(AttributeError):
        misc._in_operator(np.array(["a"]), ["a"])
    for data in (5, None, np.array(5)):
        with pytest.raises(TypeError):
            misc._in_operator(data, "a")
    nested = np.empty(1, dtype=object)
    nested[0] = [1]
    with pytest.raises(TypeError):
        misc._in_operator(nested, "a")


def test_comparison_entries_need_arrays():
    assert same(misc.ENGINES_OPERATORS[">"](np.array([1, 2, 3]), 2), np.array([False, False, True]))
    with pytest.raises(TypeError):
        misc.ENGINES_OPERATORS[">"]([1, 2, 3], 2)


# ---------------------------------------------------------------------------------------------
# Operator-masked selection

WHERE_NOTICE = "Expression Engine 'where' is deprecated, use 'filter'."
SUM_NOTICE = "Expression Engine 'sum_where' is deprecated, use 'filter' and 'sum'."
COUNT_NOTICE = "Expression Engine 'count_where' is deprecated, use 'filter' and 'len'"
DISPLAY_NOTICE = "Expression Engine 'conditional_display' is deprecated, use 'conditional' or 'map'"

WHERE = [
    pytest.param(np.array([]), ">", 1, None, np.array([]), id="empty"),
    pytest.param(np.array([1, None, 3]), "!=", None, None, np.array([1, 3], dtype=object),
                 id="not-none"),
    pytest.param([1, None, 3], "!=", None, None, np.array([1, 3], dtype=object), id="list"),
    pytest.param(np.array([1, 2, 3]), ">", 1, None, np.array([2, 3]), id="greater"),
    pytest.param(np.array([1, 2, 3]), "<=", 2, None, np.array([1, 2]), id="less-equal"),
    pytest.param(np.array([1, 2, 3]), ">", 1, np.array(["a", "b", "c"]), np.array(["b", "c"]),
                 id="values-array"),
    pytest.param(np.array([1, 2, 3]), ">", 1, ["a", "b", "c"], np.array(["b", "c"]),
                 id="values-list"),
    pytest.param(np.array(["a", "b", "c"]), "in", "a, b", None, np.array(["a", "b"]), id="in"),
    pytest.param(np.array([1, 2]), ">", 0, [], np.array([]), id="empty-values"),
    pytest.param(np.array([], dtype=str), "in", "a", None, np.array([], dtype=str),
                 id="in-empty"),
    pytest.param(np.array([1.5, 2.5]), "=", 2.5, None, np.array([2.5]), id="equal"),
]  # fmt: skip


@pytest.mark.parametrize("x, y, z, w, expected", WHERE)
def test_where(x, y, z, w, expected, notices):
    before = np.array(x, copy=True)
    assert same(misc.func_where(x, y, z, w), expected)
    assert notices == [WHERE_NOTICE]
    assert same(np.asarray(x), before)


OPERATORS = {"=": operator.eq, "!=": operator.ne, ">": operator.gt, "<": operator.lt,
             ">=": operator.ge, "<=": operator.le}  # fmt: skip


@given(
    x=hnp.arrays(np.int64, st.integers(0, 12), elements=st.integers(-5, 5)),
    op=st.sampled_from(list(OPERATORS)),
    z=st.integers(-5, 5),
)
def test_masked_selection_follows_numpy_masks(x, op, z):
    misc.log.deprecated = lambda text: None
    try:
        mask = OPERATORS[op](x, z)
        w = x * 10
        assert same(misc.func_where(x, op, z), x if x.size == 0 else x[mask])
        assert same(misc.func_where(x, op, z, w), w if w.size == 0 else w[mask])
        assert misc.func_sum_where(x, op, z, list(w)) == float(np.sum(w[mask]))
        assert misc.func_count_where(list(x), op, z) == int(np.count_nonzero(mask))
        got = misc.func_conditional_display(x, op, z, 99)
        assert same(got, np.where(mask, 99, x)) and got is not x
    finally:
        del misc.log.deprecated


def test_where_failures(notices):
    with pytest.raises(IndexError):
        misc.func_where(np.array([1, 2]), ">", 0, [1, 2, 3])
    with pytest.raises(TypeError):
        misc.func_where(np.array([1, 2]), ">", 0, 5)
    with pytest.raises(TypeError):  # a tuple is no array for the comparison
        misc.func_where((1, 2), ">", 0)
    with pytest.raises(KeyError, match="=="):
        misc.func_where(np.array([1]), "==", 1)
    with pytest.raises(TypeError):
        misc.func_where(np.array([1]), ">")
    assert notices == [WHERE_NOTICE] * 4  # the call with a missing argument logs nothing


SUM_WHERE = [
    pytest.param(np.array([]), ">", 3, None, 0.0, id="empty"),
    pytest.param([1, 2, 3, 4, 5], ">", 3, None, 9.0, id="list"),
    pytest.param(np.array([1, 2, 3, 4, 5]), ">", 3, None, 9.0, id="array"),
    pytest.param([1, 2, 3, 4, 5], ">", 3, [6, 7, 8, 9, 10], 19.0, id="values-list"),
    pytest.param(np.array([1, 2, 3, 4, 5]), ">", 3, np.array([6, 7, 8, 9, 10]), 19.0,
                 id="values-array"),
    pytest.param(np.array([1, 2, 3, 4, 5]), ">", 10, None, 0.0, id="none-selected"),
    pytest.param(np.array([1, 2, 3, 4, 5]), "<=", 10, None, 15.0, id="all-selected"),
    pytest.param(np.array([]), "in", "a", None, 0.0, id="in-empty"),
    pytest.param(np.array(["a", "b"]), "in", "b", np.array([1.5, 2.5]), 2.5, id="in"),
]  # fmt: skip


@pytest.mark.parametrize("x, y, z, w, expected", SUM_WHERE)
def test_sum_where(x, y, z, w, expected, notices):
    got = misc.func_sum_where(x, y, z, w)
    assert got == expected and type(got) is float
    assert notices == [SUM_NOTICE]


# A value source of texts, as a text column read from a file arrives: summed as `sum` sums it,
# each text of a number read as that number and any other text missing, never joined by numpy's
# sum ("100" + "5" read as 1005.0).
AMOUNTS = ["100", "250", "75", "5", "-"]
CURRENCIES = ["BRL", "USD", "EUR", "BRL", "USD"]
TEXT_CONTAINERS = [
    pytest.param(list, id="list"),
    pytest.param(np.array, id="str-array"),
    pytest.param(lambda v: np.array(v, dtype=object), id="object-array"),
    pytest.param(lambda v: np.array(v, dtype=np.dtypes.StringDType()), id="numpy-strings"),
    pytest.param(lambda v: pd.Series(v, dtype="string").to_numpy(), id="pandas-string"),
    pytest.param(lambda v: pd.Series(v, dtype=object).to_numpy(), id="pandas-object"),
]
TEXT_SUMS = [
    pytest.param(CURRENCIES, "=", "BRL", AMOUNTS, 105.0, id="by-currency"),
    pytest.param(CURRENCIES, "in", "BRL,USD", AMOUNTS, 355.0, id="in-with-unreadable"),
    pytest.param(AMOUNTS, "in", "100,5", None, 105.0, id="own-values"),
    pytest.param([1, 1, 1, 1], "=", 1, ["1.5", "-2", "1e3", " 7 "], 1006.5, id="all-forms"),
    pytest.param([1, 1], "=", 1, ["-", "n/a"], 0.0, id="only-unreadable"),
    pytest.param([1, 2], ">", 5, ["1", "2"], 0.0, id="none-selected"),
]  # fmt: skip


@pytest.mark.parametrize("make", TEXT_CONTAINERS)
@pytest.mark.parametrize("x, y, z, w, expected", TEXT_SUMS)
def test_sum_where_reads_texts_as_sum_does(make, x, y, z, w, expected, notices):
    x = make(x) if w is None else x
    w = None if w is None else make(w)
    got = misc.func_sum_where(x, y, z, w)
    assert got == expected and type(got) is float
    assert notices == [SUM_NOTICE]
    source = np.asarray(x if w is None else w)
    mask = misc.ENGINES_OPERATORS[y](np.asarray(x), z)
    assert got == float(misc.math.func_sum(source[mask]))  # what filter and sum give


def test_sum_where_texts_in_a_solve():
    assert solve('sum_where(ccy, "=", "BRL", amt)', ccy=CURRENCIES, amt=AMOUNTS) == 105.0
    assert solve('sum(filter(amt, ccy == "BRL"))', ccy=CURRENCIES, amt=AMOUNTS) == 105
    # A mixed object column: texts and numbers summed alike, gaps missing.
    mixed = np.array([100, "5", None, 2.5], dtype=object)
    assert solve('sum_where(x, "=", 1, w)', x=[1, 1, 1, 0], w=mixed) == 105.0


COUNT_WHERE = [
    pytest.param(np.array([]), "<=", 3, 0, id="empty"),
    pytest.param(np.array([1, 2, 3, 4, 5]), ">", 2, 3, id="greater"),
    pytest.param(np.array([1, 2, 3, 4, 5]), "!=", 2, 4, id="not-equal"),
    pytest.param(np.array([1, 2, 3, 4, 5]), "<=", 3, 3, id="less-equal"),
    pytest.param([1, 2, 3, 4, 5], ">", 2, 3, id="list-as-array"),
    pytest.param((1, 2, 3), "=", 2, 1, id="tuple-as-array"),
    pytest.param(["a", "b", "a"], "in", "a", 2, id="list-in"),
    pytest.param([], "in", "a", 0, id="in-empty"),
    pytest.param(np.array([]), "in", "a", 0, id="in-empty-array"),
]


@pytest.mark.parametrize("arr, op, value, expected", COUNT_WHERE)
def test_count_where(arr, op, value, expected, notices):
    got = misc.func_count_where(arr, op, value)
    assert got == expected and type(got) is int
    assert notices == [COUNT_NOTICE]


CONDITIONAL_DISPLAY = [
    pytest.param(10, ">", 5, "greater", "greater", id="true"),
    pytest.param(10, "<", 5, "less", 10, id="false"),
    pytest.param(np.array([1, 2, 3]), ">", 2, 10, np.array([1, 2, 10]), id="array"),
    pytest.param(np.array([1, 2, 3]), "!=", 2, 5, np.array([5, 2, 5]), id="not-equal"),
    pytest.param(np.array([1, 2, 3]), "<=", 2, 2, np.array([2, 2, 3]), id="less-equal"),
    pytest.param(np.array([]), "in", "a", 1, np.array([]), id="in-empty"),
    pytest.param(np.array(["a", "b"]), "in", "a", "x", np.array(["x", "b"]), id="in"),
    # The copy takes a type that holds the replacement.
    pytest.param(np.array(["a", "bb"]), "=", "a", "longer", np.array(["longer", "bb"]),
                 id="longer-text"),
    pytest.param(np.array([1, 2, 3]), ">", 2, 2.5, np.array([1.0, 2.0, 2.5]), id="float-into-int"),
    pytest.param(np.array([1, 2, 3]), ">", 2, None, np.array([1, 2, None], dtype=object),
                 id="none-into-int"),
    pytest.param(np.array([1.0, 2.0]), ">", 1, None, np.array([1.0, None], dtype=object),
                 id="none-into-float"),
    pytest.param(np.array([1, 2]), ">", 1, "big", np.array([1, "big"], dtype=object),
                 id="text-into-int"),
    pytest.param(np.array(["a", "b"]), "=", "b", 5, np.array(["a", 5], dtype=object),
                 id="number-into-text"),
    pytest.param(np.array([True, False]), "=", True, 7, np.array([7, 0]), id="int-into-bool"),
    pytest.param(np.array([1, None], dtype=object), "=", None, "-",
                 np.array([1, "-"], dtype=object), id="object"),
    pytest.param(np.array([1, 2], dtype=np.int8), ">", 1, 300, np.array([1, 300]),
                 id="wider-int"),
]  # fmt: skip


@pytest.mark.parametrize("x, y, z, w, expected", CONDITIONAL_DISPLAY)
def test_conditional_display(x, y, z, w, expected, notices):
    before = x.copy() if isinstance(x, np.ndarray) else x
    got = misc.func_conditional_display(x, y, z, w)
    assert same(got, expected)
    assert notices == [DISPLAY_NOTICE]
    if isinstance(x, np.ndarray):
        assert got is not x and same(x, before)  # the caller's array is left alone
    elif got == x:
        assert got is x


def test_conditional_display_without_replacement_gives_the_empty_cell(notices):
    assert misc.func_conditional_display(10, ">", 5) is misc.ENGINES_EMPTY_CELL
    assert misc.func_conditional_display(None, "=", None) is misc.ENGINES_EMPTY_CELL
    assert misc.func_conditional_display(np.array([10]), ">", 5).tolist() == [None]


class Deferring:
    """An operand that numpy hands back to: its comparisons answer NotImplemented."""

    __array_ufunc__ = None


def test_conditional_display_failures(notices):
    with pytest.raises(TypeError):  # a comparison numpy cannot make is no true condition
        misc.func_conditional_display(5, ">", Deferring(), "yes")
    with pytest.raises(TypeError):
        misc.func_conditional_display(np.array([5]), "=", Deferring(), "yes")
    with pytest.raises(TypeError):  # numpy's own refusal passes
        misc.func_conditional_display("abc", ">", 5, "yes")
    with pytest.raises(ValueError):
        misc.func_conditional_display([1, 2], ">", 0, "yes")
    with pytest.raises(KeyError):
        misc.func_conditional_display(1, "==", 1)
    assert notices == [DISPLAY_NOTICE] * 5


@pytest.mark.parametrize("op", ["=", "!=", ">", "<", ">=", "<="])
def test_other_selections_refuse_a_comparison_numpy_cannot_make(op, notices):
    for call in (misc.func_where, misc.func_sum_where):
        with pytest.raises(TypeError):
            call(np.array([1, 2]), op, Deferring())
    with pytest.raises(TypeError):
        misc.func_count_where([1, 2], op, Deferring())


def test_deprecated_selections_log_before_their_work(monkeypatch):
    def broken(text):
        raise OSError("log closed")

    monkeypatch.setattr(misc.log, "deprecated", broken)
    for call in (lambda: misc.func_where(np.array([1]), ">", 0),
                 lambda: misc.func_sum_where(np.array([1]), ">", 0),
                 lambda: misc.func_count_where(np.array([1]), ">", 0),
                 lambda: misc.func_conditional_display(1, ">", 0)):  # fmt: skip
        with pytest.raises(OSError, match="log closed"):
            call()


def test_notices_reach_the_kit_logger(caplog):
    with caplog.at_level("WARNING", logger=MODULE):
        misc.func_count_where(np.array([1]), ">", 0)
    assert [r.getMessage() for r in caplog.records if r.name == MODULE] == [
        "DEPRECATED: " + COUNT_NOTICE
    ]


def test_selections_read_the_module_table_at_each_call(monkeypatch, notices):
    monkeypatch.setitem(misc.ENGINES_OPERATORS, "~", lambda data, operand: data == -operand)
    assert same(misc.func_where(np.array([1, -1]), "~", 1), np.array([-1]))


# ---------------------------------------------------------------------------------------------
# Conditional selection and pass-through

ARRAY3 = np.array([1, 2, 3])
CONDITIONAL = [
    pytest.param((False, "a", False, "b", "c"), "c", id="default"),
    pytest.param((True, "a", False, "b", "c"), "a", id="first"),
    pytest.param((False, "a", True, "b", "c"), "b", id="second"),
    pytest.param((True, "a", True, "b", "c"), "a", id="first-wins"),
    pytest.param(("c",), "c", id="only-default"),
    pytest.param((False, "a", True, "b"), "b", id="even-unpaired"),
    pytest.param((True, "a", True, "b"), "a", id="even-first"),
    pytest.param((True, "a"), "a", id="no-pair-true"),
    pytest.param((False, "a"), "a", id="no-pair-false"),
    pytest.param((True, "a", ARRAY3, "b", "c"), "a", id="array-not-reached"),
    pytest.param((False, "a", ARRAY3, "b"), "b", id="array-unpaired"),
    pytest.param((None, "a", NAN, "b", "c"), "b", id="none-false-nan-true"),
    pytest.param((np.array([0]), "a", "", "b", "c"), "c", id="single-zero-and-empty-text"),
]


@pytest.mark.parametrize("args, expected", CONDITIONAL)
def test_conditional(args, expected):
    assert misc.func_conditional(*args) == expected


def test_conditional_failures_and_identity():
    with pytest.raises(IndexError):
        misc.func_conditional()
    with pytest.raises(ValueError):
        misc.func_conditional(False, "a", ARRAY3, "b", "c")
    value = object()
    assert misc.func_conditional(1, value, "c") is value


DROP_NONE = [
    pytest.param(np.array([1, "abc", None, "123", False, True], dtype=object),
                 np.array([1, "abc", "123", False, True], dtype=object), id="object"),
    pytest.param(np.array([None, None]), np.array([], dtype=object), id="all-none"),
    pytest.param(np.array([]), np.array([]), id="empty"),
    pytest.param(np.array(["abc", "123"]), np.array(["abc", "123"]), id="text"),
    pytest.param(np.array([1, 2, 3]), np.array([1, 2, 3]), id="int"),
    pytest.param(np.array([None, 5, None, 5.5, None]), np.array([5, 5.5], dtype=object),
                 id="numbers-stay-object"),
    pytest.param(np.array([1.0, NAN]), np.array([1.0, NAN]), id="nan-stays"),
    pytest.param(np.array([[1, None], [None, 2]]), np.array([1, 2], dtype=object), id="2d"),
    # A plain sequence is converted first instead of being indexed by a truth value.
    pytest.param([1, None, 2], np.array([1, 2], dtype=object), id="list"),
    pytest.param((None, "a"), np.array(["a"], dtype=object), id="tuple"),
    pytest.param(["a", "b"], np.array(["a", "b"]), id="text-list"),
]  # fmt: skip


@pytest.mark.parametrize("arr, expected", DROP_NONE)
def test_drop_none(arr, expected):
    got = misc.func_drop_none(arr)
    assert same(got, expected)
    assert got is not arr


@pytest.mark.parametrize("value", [None, True, 5, 2.5, "abc", "", {"a": None}, np.float64(1)],
                         ids=repr)  # fmt: skip
def test_drop_none_refuses_single_values(value):
    with pytest.raises(TypeError):
        misc.func_drop_none(value)


@pytest.mark.parametrize("name", ["global", "first_day", "display"])
@pytest.mark.parametrize("value", [None, True, 12345, "20230606", ARRAY3], ids=repr)
def test_pass_through(name, value, notices):
    assert getattr(misc, "func_" + name)(value) is value
    expected = ["Expression Engine 'display' is deprecated, just remove the function."]
    assert notices == (expected if name == "display" else [])


def test_pass_through_argument_count():
    for name in ("drop_none", "global", "first_day", "display"):
        with pytest.raises(TypeError):
            getattr(misc, "func_" + name)()
        with pytest.raises(TypeError):
            getattr(misc, "func_" + name)(1, 2)


# ---------------------------------------------------------------------------------------------
# Display formatting

TO_FORMAT = [
    (1.2345, "N0", "1"), (1.2345, "N2", "1.23"), (0.234567, "%2", "23.46%"),
    (123.456, "$0", "$123"), (123.456, "$2", "$123.46"), (123456.789, "LN0", "123K"),
    (123456.789, "LN2", "123.46K"), (123456.789, "$LN0", "$123K"),
    (123456.789, "$LN2", "$123.46K"), (123456.789, "$S0", "$123 457"),
    (123456.789, "$S2", "$123 456.79"), (None, "N0", None), (None, "$", None), (None, 5, None),
    (NAN, "N2", "NaN"), (np.float32(INF), "$2", "NaN"), ("bold", "T", "<b>bold</b>"),
    ("<i>", "T", "<b>&lt;i&gt;</b>"), ("", "E", "&nbsp;"), ("hello", "S", "hello"),
    ("2024-01-11", "D", "Jan. 11, 2024"),
]  # fmt: skip


@pytest.mark.parametrize("value, code, expected", TO_FORMAT, ids=repr)
def test_to_format(value, code, expected):
    assert misc.func_to_format(value, code) == expected


def test_to_format_of_arrays_and_raw_values():
    got = misc.func_to_format(np.array([1.2345, 0.234567, 123.456, 123456.789]), "N2")
    assert same(got, np.array(["1.23", "0.23", "123.46", "123,456.79"]))
    assert same(misc.func_to_format(np.array([None, None, None]), "N0"),
                np.array([None, None, None], dtype=object))  # fmt: skip
    assert same(misc.func_to_format(np.array([]), "N0"), np.array([]))
    assert same(misc.func_to_format(np.array([1.5, NAN]), "N1"), np.array(["1.5", "NaN"]))
    raw = 1.2345
    assert misc.func_to_format(raw, "") is raw


def test_to_format_failures():
    with pytest.raises(TypeError, match="func_to_format takes 2 arguments but 3 was given."):
        misc.func_to_format(1, "N2", 3)
    with pytest.raises(ValueError, match="Input value must be a a NumPy array."):
        misc.func_to_format([1], "N2")
    with pytest.raises(TypeError):
        misc.func_to_format(5, "T")


@pytest.mark.parametrize("code", ["$", "$S", "N", "LN", "$LN"])
@pytest.mark.parametrize("value", [1234.5, np.array([1.0, 2.0])], ids=["scalar", "array"])
def test_to_format_refuses_a_number_code_without_places(value, code):
    with pytest.raises(TypeError) as caught:
        misc.func_to_format(value, code)
    assert str(caught.value) == (
        f"Format code {code!r} needs a number of decimal places, such as {code}2."
    )


def test_to_format_uses_the_module_name_of_the_moment(monkeypatch):
    monkeypatch.setattr(misc, "format_property", lambda raw, code: {"value": (raw, code)})
    assert misc.func_to_format(1, "N2") == (1, "N2")


# ---------------------------------------------------------------------------------------------
# Port attributes and single values

PORT_ATTRIBUTE = [
    pytest.param(np.array([]), (), 0.0, id="empty"),
    pytest.param(np.array([]), ("-",), "-", id="empty-text-default"),
    pytest.param(np.array([]), (None,), None, id="empty-none-default"),
    pytest.param(np.array([]), (False,), False, id="empty-false-default"),
    pytest.param(np.array([1]), (), 1, id="one"),
    pytest.param(np.array([1] * 5), (), 1, id="repeated"),
    pytest.param(np.array([1.1] * 5), (), 1.1, id="float"),
    pytest.param(np.array(["abc"] * 5), (), "abc", id="text"),
    pytest.param(np.array([True] * 5), (), True, id="bool"),
    pytest.param(np.array([None] * 5), (), None, id="none"),
]


@pytest.mark.parametrize("arr, default, expected", PORT_ATTRIBUTE)
def test_port_attribute(arr, default, expected):
    got = misc.func_port_attribute(arr, *default)
    assert got == expected or (got is None and expected is None)


@pytest.mark.parametrize(
    "arr, text",
    [(np.array([1, 2, 3, 4, 5]), "[1 2 3 4 5]"),
     (np.array([1, "a", True, None], dtype=object), "[1 'a' None]")],
)  # fmt: skip
def test_port_attribute_refuses_several_values(arr, text):
    with pytest.raises(ValueError) as info:
        misc.func_port_attribute(arr)
    assert str(info.value) == f"Multiple values in a port attribute: {text}."


SINGLE_VALUE = [
    pytest.param(np.array([]), (), None, id="empty"),
    pytest.param(np.array([1] * 5), (), 1, id="ints"),
    pytest.param(np.array(["a"] * 5), (), "a", id="texts"),
    pytest.param(np.array([None] * 5), (), None, id="nones"),
    pytest.param(np.array([1, 2, 3, 4, 5]), (), None, id="several"),
    pytest.param(np.array(["a", "b", "c", "d", "e"]), (), None, id="several-texts"),
    pytest.param(np.array([1, "a", True, None], dtype=object), (), None, id="mixed"),
    pytest.param(np.array([1, 2, 3, 4, 5]), (10,), 10, id="default"),
    pytest.param(np.array(["a", "b", "c", "d", "e"]), ("default",), "default", id="text-default"),
]


@pytest.mark.parametrize("arr, default, expected", SINGLE_VALUE)
def test_single_value(arr, default, expected):
    got = misc.func_single_value(arr, *default)
    assert got == expected or (got is None and expected is None)


def test_single_value_gives_the_first_element_itself():
    arr = np.array([True, 1, 1.0], dtype=object)
    assert misc.func_single_value(arr) is True


def test_single_value_uses_the_module_names_of_the_moment(monkeypatch):
    monkeypatch.setattr(misc, "np_unique", lambda arr: np.array([7]))
    assert misc.func_single_value(np.array([1, 2])) == 1
    assert misc.func_port_attribute(np.array([1, 2])) == 7


SINGLE_NUMBER = [
    pytest.param(np.array([]), 0.0, id="empty"),
    pytest.param(np.array([1] * 5), 1, id="ones"),
    pytest.param(np.array([1, 2, 3, 4, 5]), 0.0, id="several"),
    pytest.param(np.array([None] * 5), None, id="nones"),
    pytest.param(np.array(["2", "2"]), 2, id="number-texts"),
    pytest.param(np.array([1.5, None]), 0.0, id="number-and-none"),
    pytest.param(np.array(["abc", "abc"]), None, id="not-numbers"),
]


@pytest.mark.parametrize("arr, expected", SINGLE_NUMBER)
def test_single_number(arr, expected):
    got = misc.func_single_number(arr)
    assert got == expected or (got is None and expected is None)


def test_single_number_calls_the_math_module_at_each_call(monkeypatch):
    calls = []

    def fake(value, *args):
        calls.append(args)
        return np.array([3, 3])

    monkeypatch.setattr(misc.math, "func_cast_float", fake)
    assert misc.func_single_number(np.array(["x"])) == 3 and calls == [()]
    monkeypatch.setattr(misc, "func_single_value", lambda arr, default: ("seen", default))
    assert misc.func_single_number(np.array([1])) == ("seen", 0.0)


SINGLE_TEXT = [
    pytest.param(np.array([]), "-", id="empty"),
    pytest.param(np.array(["a"] * 5), "a", id="same"),
    pytest.param(np.array(["a", "b", "c", "d", "e"]), "-", id="several"),
    pytest.param(np.array([None] * 5), None, id="nones"),
    pytest.param(np.array([1, "a", True, None], dtype=object), "-", id="mixed"),
    pytest.param(np.array([7, 7]), "7", id="numbers"),
]


@needs_cast_string
@pytest.mark.parametrize("arr, expected", SINGLE_TEXT)
def test_single_text(arr, expected):
    got = misc.func_single_text(arr)
    assert got == expected or (got is None and expected is None)


def test_single_text_calls_the_string_module_at_each_call(monkeypatch):
    monkeypatch.setattr(misc.string, "func_cast_string", lambda value: np.array(["t", "t"]),
                        raising=False)  # fmt: skip
    assert misc.func_single_text(np.array([1, 2])) == "t"


MULTIPLE_TEXT = [
    pytest.param(np.array(["a"] * 5), (), "a", id="same"),
    pytest.param(np.array(["a", "b", "c", "d", "e"]), (), "a, b, c, d, e", id="several"),
    pytest.param(np.array(["a", "b", None, "d", "e"]), (), "a, b, d, e", id="none-dropped"),
    pytest.param(np.array([None] * 5), (), "-", id="nones"),
    pytest.param(np.array([]), (), "-", id="empty"),
    pytest.param(np.array(["a", "b", "c", "d", "e"]), (" &",), "a & b & c & d & e", id="amp"),
    pytest.param(np.array(["a", "b", "c", "d", "e"]), (" |",), "a | b | c | d | e", id="bar"),
    pytest.param(np.array(["a", "b", "c", "d", "e"]), (";",), "a; b; c; d; e", id="semicolon"),
    pytest.param(np.array(["a", "b", "c", "d", "e"]), ("",), "a b c d e", id="empty-delimiter"),
    pytest.param(np.array(["b", "a", "b"]), (), "b, a", id="first-appearance"),
    pytest.param(np.array([1, 2, 2]), (), "1, 2", id="ints"),
    pytest.param(np.array([1.0, 2.5]), (), "1.0, 2.5", id="floats"),
    pytest.param(np.array([True, False, True]), (), "True, False", id="bools"),
    pytest.param(np.array(["1", 1, None], dtype=object), (), "1, 1", id="text-and-number"),
    pytest.param("abca", (), "a, b, c", id="characters"),
    pytest.param(np.array([1, 1.0, True], dtype=object), (), "1", id="equal-keys"),
]


@needs_cast_string
@pytest.mark.parametrize("arr, delimiter, expected", MULTIPLE_TEXT)
def test_multiple_text(arr, delimiter, expected):
    assert misc.func_multiple_text(arr, *delimiter) == expected


def test_multiple_text_failures():
    with pytest.raises(TypeError):
        misc.func_multiple_text(5)
    nested = np.empty(1, dtype=object)
    nested[0] = [1]
    with pytest.raises(TypeError):
        misc.func_multiple_text(nested)


# ---------------------------------------------------------------------------------------------
# CNPJ and ISIN


def valid_cnpj(base="112223330001"):
    return base + oracle_check_digits(base)


def formatted(bare):
    return f"{bare[:2]}.{bare[2:5]}.{bare[5:8]}/{bare[8:12]}-{bare[12:]}"


NUMERIC = valid_cnpj("112223330001")
OTHER = valid_cnpj("605746510001")
ALNUM = valid_cnpj("12ABC34501DE")


def test_is_valid_cnpj():
    assert misc.func_is_valid_cnpj(NUMERIC) is True
    assert misc.func_is_valid_cnpj(formatted(NUMERIC)) is False
    got = misc.func_is_valid_cnpj(np.array([NUMERIC, OTHER, "AAAAAAAAAAAA00", formatted(NUMERIC),
                                            None], dtype=object))  # fmt: skip
    assert same(got, np.array([True, True, True, False, False]))
    assert misc.func_is_valid_cnpj("98765432000100") is True
    assert misc.func_is_valid_cnpj("98765432000100", True) is False
    assert misc.func_is_valid_cnpj(ALNUM, check_dv=True) is True


def test_cleaning_functions():
    assert misc.func_sanitize_cnpj(formatted(NUMERIC)) == NUMERIC
    assert misc.func_sanitize_cnpj(int(NUMERIC)) == NUMERIC
    assert misc.func_sanitize_cnpj(None) is None
    got = misc.func_sanitize_cnpj(np.array([formatted(NUMERIC), int(NUMERIC)], dtype=object))
    assert same(got, np.array([NUMERIC, NUMERIC]))
    assert misc.func_normalize_cnpj(formatted(NUMERIC)) == NUMERIC
    assert misc.func_normalize_cnpj("invalid", False, "coerce") is None
    assert misc.func_normalize_cnpj("invalid", errors="coerce") is None
    got = misc.func_normalize_cnpj(np.array([formatted(NUMERIC), "invalid"]), False, "coerce")
    assert same(got, np.array([NUMERIC, None], dtype=object))
    with pytest.raises(ValueError):
        misc.func_normalize_cnpj(np.array([formatted(NUMERIC), "invalid"]))


def test_format_cnpj():
    assert misc.func_format_cnpj(NUMERIC) == formatted(NUMERIC)
    got = misc.func_format_cnpj(np.array([NUMERIC, "AAAABBBBCCCC99", "invalid"]), "coerce")
    assert same(got, np.array([formatted(NUMERIC), "AA.AAB.BBB/CCCC-99", None], dtype=object))
    with pytest.raises(ValueError):
        misc.func_format_cnpj("invalid")


def test_cnpj_functions_pass_what_the_component_gets(monkeypatch):
    seen = []

    class Spy:
        def __init__(self, *args, **kwargs):
            seen.append(("new", args, kwargs))

        def __getattr__(self, name):
            def method(*args, **kwargs):
                seen.append((name, args, kwargs))
                return name

            return method

        @classmethod
        def generate_random(cls, *args, **kwargs):
            seen.append(("generate_random", args, kwargs))
            return 12345678901234

    monkeypatch.setattr(misc, "CNPJ", Spy)
    assert misc.func_is_valid_cnpj("v", True) == "is_valid"
    assert misc.func_sanitize_cnpj("v") == "sanitize"
    assert misc.func_normalize_cnpj("v") == "normalize"
    assert misc.func_format_cnpj("v", "coerce") == "format"
    assert misc.func_cnpj_random(True) == "12345678901234"
    assert seen == [
        ("new", ("v",), {}), ("is_valid", (), {"check_dv": True}),
        ("new", ("v",), {}), ("sanitize", (), {"zfill": True}),
        ("new", ("v",), {}), ("normalize", (), {"zfill": False, "errors": "raise"}),
        ("new", ("v",), {}), ("format", (), {"errors": "coerce"}),
        ("generate_random", (True,), {}),
    ]  # fmt: skip
    assert list(seen[5][2]) == ["zfill", "errors"]


@pytest.mark.parametrize("name", ["cnpj_random", "generate_cnpj"])
def test_random_cnpjs(name, notices):
    function = getattr(misc, "func_" + name)
    text = function(True)
    assert type(text) is str and len(text) == 14 and misc.func_is_valid_cnpj(text, True)
    plain = function()
    assert len(plain) == 14 and plain.isalnum()
    with pytest.raises(TypeError):
        function(True, 1)
    notice = "Expression Engine 'generate_cnpj' is deprecated, use 'cnpj_random'."
    # The call with too many arguments is refused before the notice.
    assert notices == ([notice, notice] if name == "generate_cnpj" else [])


def test_generate_cnpj_calls_cnpj_random_of_the_moment(monkeypatch, notices):
    monkeypatch.setattr(misc, "func_cnpj_random", lambda valid_dv: ("called", valid_dv))
    assert misc.func_generate_cnpj(True) == ("called", True)


ISINS = [with_check_digit(body) for body in ("US037833100", "BRPETRACNPR", "AU0000XVGZA")]


def wrong_digit(isin):
    return isin[:11] + str((int(isin[11]) + 1) % 10)


def test_is_valid_isin():
    for isin in ISINS:
        assert misc.func_is_valid_isin(isin) is True
        assert misc.func_is_valid_isin(wrong_digit(isin)) is False
        assert misc.func_is_valid_isin(wrong_digit(isin), False) is True
        assert misc.func_is_valid_isin(wrong_digit(isin), check_digit=False) is True
    for value in ("", "INVALID", "1234567890AB", ISINS[0][:11], ISINS[0] + "0", None, 12345):
        assert misc.func_is_valid_isin(value) is False
    got = misc.func_is_valid_isin(
        np.array([ISINS[0], ISINS[1], "INVALID", wrong_digit(ISINS[0]), None], dtype=object)
    )
    assert same(got, np.array([True, True, False, False, False]))


def test_element_wise_argument_checks():
    with pytest.raises(TypeError, match="func_is_valid_cnpj takes 2 arguments but 3 was given."):
        misc.func_is_valid_cnpj("x", True, 1)
    with pytest.raises(TypeError, match="func_normalize_cnpj takes 3 arguments but 4 was given."):
        misc.func_normalize_cnpj("x", True, "raise", 1)
    with pytest.raises(ValueError, match="Input value must be a a NumPy array."):
        misc.func_format_cnpj([NUMERIC])


# ---------------------------------------------------------------------------------------------
# Through the engine

SOLVE = [
    pytest.param("is_valid_cnpj(cnpj)", dict(cnpj=["AABBCCDDEEFF95", "98765432000100",
                                                   "1234567800019A"]),
                 [True, True, False], id="is-valid-cnpj"),
    pytest.param("normalize_cnpj(cnpj)", dict(cnpj=[formatted(NUMERIC), "98.765.432/0001-00"]),
                 [NUMERIC, "98765432000100"], id="normalize"),
    pytest.param("sanitize_cnpj(cnpj)", dict(cnpj=[formatted(NUMERIC), "98.765.432/0001-00"]),
                 [NUMERIC, "98765432000100"], id="sanitize"),
    pytest.param("format_cnpj(cnpj)", dict(cnpj=[NUMERIC, "9876543200AF00"]),
                 [formatted(NUMERIC), "98.765.432/00AF-00"], id="format"),
    pytest.param("is_valid_isin(isin)", dict(isin=ISINS[0]), True, id="isin"),
    pytest.param("is_valid_isin(isin)", dict(isin="INVALID"), False, id="isin-invalid"),
    pytest.param("is_valid_isin(isin)",
                 dict(isin=[ISINS[0], ISINS[1], "INVALID", wrong_digit(ISINS[0])]),
                 [True, True, False, False], id="isin-array"),
    pytest.param('to_format(x, "N2")', dict(x=[1.2345, 0.234567, 123.456, 123456.789]),
                 ["1.23", "0.23", "123.46", "123,456.79"], id="to-format"),
    pytest.param('to_format(x, "$2")', dict(x=123.456), "$123.46", id="to-format-scalar"),
    pytest.param('to_format(x, "T")', dict(x="<x>"), "<b>&lt;x&gt;</b>", id="to-format-bold"),
    pytest.param('where(x, ">", 1)', dict(x=[1, 2, 3]), [2, 3], id="where"),
    pytest.param('sum_where(x, ">", 3)', dict(x=[1, 2, 3, 4, 5]), 9.0, id="sum-where"),
    pytest.param('count_where(x, "in", "a, b")', dict(x=["a", "c", "b"]), 2, id="count-where"),
    pytest.param('conditional_display(x, ">", 2, 10)', dict(x=[1, 2, 3]), [1, 2, 10],
                 id="conditional-display"),
    pytest.param('conditional(x > 1, "big", "small")', dict(x=2), "big", id="conditional"),
    pytest.param("drop_none(x)", dict(x=[1, None, 2]), [1, 2], id="drop-none"),
    pytest.param("port_attribute(x)", dict(x=["a", "a"]), "a", id="port-attribute"),
    pytest.param("single_value(x, 0)", dict(x=[1, 2]), 0, id="single-value"),
    pytest.param("single_number(x)", dict(x=[3, 3]), 3, id="single-number"),
    pytest.param("global(x)", dict(x=5), 5, id="global"),
    pytest.param("first_day(x)", dict(x="20230606"), "20230606", id="first-day"),
]  # fmt: skip


@pytest.mark.parametrize("text, args, expected", SOLVE)
def test_through_solve(text, args, expected, notices):
    assert solve(text, **args) == expected


@needs_cast_string
def test_text_reductions_through_solve():
    assert solve("multiple_text(x)", x=["b", "a", "b"]) == "b, a"
    assert solve("single_text(x)", x=[7, 7]) == "7"


def test_random_cnpj_through_solve():
    text = solve("cnpj_random()")
    assert type(text) is str and len(text) == 14 and text.isalnum()


# ---------------------------------------------------------------------------------------------
# Bad input never crashes


@pytest.mark.parametrize(
    "value",
    [NAN, 10**400, -(10**400), None, np.array([1, "a", None], dtype=object), np.array(5),
     np.array([[1, 2], [3, 4]]), "x" * 10_000, b"bytes", object(), np.float16(NAN)],
    ids=lambda v: case_id(v, 30),
)  # fmt: skip
def test_bad_input_raises_or_answers(value, notices):
    calls = [
        lambda: misc.func_to_format(value, "N2"),
        lambda: misc.func_to_format(value, "S"),
        lambda: misc.func_drop_none(value),
        lambda: misc.func_conditional(value, 1, 2),
        lambda: misc.func_port_attribute(value),
        lambda: misc.func_single_value(value),
        lambda: misc.func_single_number(value),
        lambda: misc.func_is_valid_cnpj(value),
        lambda: misc.func_sanitize_cnpj(value),
        lambda: misc.func_format_cnpj(value, "coerce"),
        lambda: misc.func_is_valid_isin(value),
        lambda: misc.func_conditional_display(value, ">", 1, 2),
        lambda: misc.func_where(value, "=", 1),
        lambda: misc.func_sum_where(value, "in", "a"),
        lambda: misc.func_count_where(value, "<", 1),
    ]
    for call in calls:
        try:
            call()
        except SystemError:  # a result without an exception, or the reverse
            raise
        except Exception:  # noqa: BLE001  (any other orderly exception will do)
            pass


def test_subclass_tricks():
    class Weird(np.ndarray):
        def __ne__(self, other):
            return "not a mask"

    weird = np.array([1, None], dtype=object).view(Weird)
    with pytest.raises((TypeError, IndexError)):
        misc.func_drop_none(weird)

    class Text(str):
        def split(self, sep=None):
            return ["a"]

    assert same(misc._in_operator(np.array(["a", "b"]), Text("ignored")), np.array([True, False]))


def test_no_leaks(no_leaks, monkeypatch):
    monkeypatch.setattr(misc.log, "deprecated", lambda text: None)
    arr = np.array([1, 2, 3])
    texts = np.array(["a", "b", "a"])
    no_leaks(lambda: misc.func_where(arr, ">", 1), arr)
    no_leaks(lambda: misc.func_conditional_display(arr, ">", 1, None), arr)
    no_leaks(lambda: misc.func_conditional_display(5, ">", Deferring(), 1))
    no_leaks(lambda: misc.func_count_where(texts, "in", "a"), texts)
    no_leaks(lambda: misc.func_drop_none("abc"))
    no_leaks(lambda: misc.func_to_format(arr, "N2"), arr)
    no_leaks(lambda: misc.func_conditional(False, 1, arr), arr)
    no_leaks(lambda: misc.func_port_attribute(arr), arr)
    no_leaks(lambda: misc.func_is_valid_isin(texts), texts)
    no_leaks(lambda: solve('sum_where(x, "=", "a")', x=["a"]))
