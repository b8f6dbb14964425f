"""The operators of the expression language: arithmetic, the division guard, comparisons,
signs, and the logical and membership operators' module functions, against their tables, and
generated operand pairs against the Python oracle of the evaluator (reference.py), which
computes each operator with the host's operator or numpy as the language defines it."""

import math
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression  # noqa: F401
from reference import evaluate_with_lark as oracle_evaluate
from oracles import assert_same_observed, observed, same
from quorvex.sdk.engines.expression import interpreter as interp

parse = interp.parser.parse


def evaluate(text, **variables):
    return interp.evaluate_expression(text, variables)


def fresh(value):
    return value.copy() if isinstance(value, np.ndarray) else value


# ---------------------------------------------------------------------------------------------
# Tables: each text's root operation applied to its parse, and the whole evaluation

ARITHMETIC = [
    ("2 + 3", 5), ("-2 + 3", 1), ("2 + -3", -1), ("-2 + -3", -5), ("0 + 0", 0),
    ("1.2 + 3.5", 4.7), ("-1.2 + -3.5", -4.7), ("0.0 + 5.5", 5.5),
    ('"Hello" + " World"', "Hello World"),
    ("2 - 3", -1), ("2 - -3", 5), ("-2 - -3", 1), ("0 - 5", -5),
    ("1.2 - 3.5", -2.3), ("-1.2 - 3.5", -4.7), ("5.5 - 0.0", 5.5),
    ("2 * 3", 6), ("-2 * 3", -6), ("-2 * -3", 6), ("0 * 5", 0), ("1.2 * 3.5", 4.2),
    ("True + True", 2), ("True * 2.5", 2.5),
    ("9223372036854775807 + 1", 2**63), ("3037000500 * 3037000500", 3037000500**2),
    ('"ab" * 3', "ababab"), ('2 * "ab"', "abab"), ('"ab" * -1', ""), ('"ab" * True', "ab"),
]


@pytest.mark.parametrize("text, expected", ARITHMETIC, ids=[t for t, _ in ARITHMETIC])
def test_arithmetic_on_scalars(text, expected):
    tree = parse(text)
    for got in (getattr(interp.Eval({}), tree.data)(tree), evaluate(text)):
        assert type(got) is type(expected)
        assert got == pytest.approx(expected) if isinstance(expected, float) else got == expected


ARRAY_ARITHMETIC = [
    ("[1, 2] + [3, 4]", [4, 6]), ("[1, -2] + [-3, 4]", [-2, 2]), ("[0, 0] + [-3, 4]", [-3, 4]),
    ("[1, 2] - [3, 4]", [-2, -2]), ("[1, -2] - [-3, 4]", [4, -6]), ("[2, 0] - [-3, 4]", [5, -4]),
    ("[1, 2] * [3, 4]", [3, 8]), ("[1.1, -2.2, -3.3] + 1", [2.1, -1.2000000000000002, -2.3]),
]


@pytest.mark.parametrize("text, expected", ARRAY_ARITHMETIC, ids=[t for t, _ in ARRAY_ARITHMETIC])
def test_arithmetic_on_arrays_is_numpys_element_wise(text, expected):
    got = evaluate(text)
    assert isinstance(got, np.ndarray) and got.tolist() == expected
    assert got.dtype == (np.float64 if isinstance(expected[0], float) else np.int64)


def test_arithmetic_with_arguments():
    assert evaluate("1 + a", a=1.2) == 2.2
    assert evaluate('"Hello" + a', a="World") == "HelloWorld"
    got = evaluate("[-1.1, 0] + a", a=np.array([1.1, -2.2]))
    assert got.tolist() == [0.0, -2.2] and got.dtype == np.float64


TYPE_ERRORS = [
    ('1 + "a"', TypeError, "unsupported operand type(s) for +: 'int' and 'str'"),
    ('"a" - "b"', TypeError, "unsupported operand type(s) for -: 'str' and 'str'"),
    ("None * 2", TypeError, "unsupported operand type(s) for *: 'NoneType' and 'int'"),
    ('"ab" * 2.5', TypeError, "can't multiply sequence by non-int of type 'float'"),
    ('1 < "a"', TypeError, "'<' not supported between instances of 'int' and 'str'"),
    ("None >= None", TypeError,
     "'>=' not supported between instances of 'NoneType' and 'NoneType'"),
    ('-"a"', TypeError, "bad operand type for unary -: 'str'"),
    ("+None", TypeError, "bad operand type for unary +: 'NoneType'"),
    ("[1, 2, 3] + [1, 2]", ValueError, "operands could not be broadcast together"),
    ("[[1], 2] + [[3], 4]", ValueError, "setting an array element with a sequence."),
]


@pytest.mark.parametrize("text, error, message", TYPE_ERRORS, ids=[t for t, _, _ in TYPE_ERRORS])
def test_operator_failures_are_the_hosts_and_numpys(text, error, message):
    with pytest.raises(error) as caught:
        evaluate(text)
    assert str(caught.value).startswith(message)


# ---------------------------------------------------------------------------------------------
# Division and its guard

DIVISION = [
    ("6 / 3", 2.0), ("-6 / 3", -2.0), ("6 / -3", -2.0), ("-6 / -3", 2.0),
    ("1.2 / 3.4", 0.35294117647058826), ("5 / 0", 0.0), ("0 / 5", 0.0), ("0 / 0", 0.0),
    ("6 // 3", 2.0), ("-6 // 3", -2.0), ("-6 // -3", 2.0), ("1.2 // 3.4", 0.0),
    ("5 // 0", 0.0), ("0 // 0", 0.0), ("-7 // 2", -4.0), ("5 // 2", 2.0), ("7 // 3", 2.0),
    ("6 % 3", 0.0), ("-6 % 3", 0.0), ("6 % -3", 0.0), ("-6 % -3", 0.0), ("1.2 % 3.4", 1.2),
    ("5 % 0", 0.0), ("0 % 0", 0.0), ("-7 % 2", 1.0), ("7 % -2", -1.0), ("10 % 3", 1.0),
    ("5 / 2", 2.5), ("1 / 1", 1.0), ("8 / 2", 4.0), ("2 + 3 * 4 - 5 / 2", 11.5),
    ("True / False", 0.0), ("5.0 / 0.0", 0.0), ("-0.0 / 5", -0.0), ("1e308 * 10 / 2", 0.0),
    # beyond 64 bits: the host's integers, the result a float
    ("100000000000000000000 // 3", float(10**20 // 3)),
    ("100000000000000000000 % 7", float(10**20 % 7)),
    ("100000000000000000000 // 0", 0.0), ("3 % 100000000000000000000", 3.0),
    ("100000000000000000000 / 3", 10**20 / 3),
]


@pytest.mark.parametrize("text, expected", DIVISION, ids=[t for t, _ in DIVISION])
def test_scalar_division_gives_a_host_float(text, expected):
    tree = parse(text)
    for got in (getattr(interp.Eval({}), tree.data)(tree), evaluate(text)):
        assert type(got) is float
        assert got == expected and math.copysign(1, got) == math.copysign(1, expected)


ARRAY_DIVISION = [
    ("[1.0, 2.0, 0.0] / [3.0, 0.0, 4.0]", [0.3333333333333333, 0.0, 0.0], np.float64),
    ("[1.0, 2.0, 0.0] // [3.0, 0.0, 4.0]", [0.0, 0.0, 0.0], np.float64),
    ("[1.0, 2.0, 0.0] % [3.0, 0.0, 4.0]", [1.0, 0.0, 0.0], np.float64),
    ("[1, 2, 0] / 0", [0.0, 0.0, 0.0], np.float64),
    ("[6, 7] // [0, 2]", [0, 3], np.int64),
    ("[6, 7] % [0, 2]", [0, 1], np.int64),
    ("[-6, 7] // [4, -2]", [-2, -4], np.int64),
]


@pytest.mark.parametrize("text, expected, dtype", ARRAY_DIVISION,
                         ids=[t for t, _, _ in ARRAY_DIVISION])  # fmt: skip
def test_array_division_zeroes_non_finite_cells_and_keeps_the_dtype(text, expected, dtype):
    got = evaluate(text)
    assert isinstance(got, np.ndarray) and got.dtype == dtype and got.tolist() == expected


def test_returns_with_a_zero_divisor_cell():
    # return('prices', 2) / shift('prices', 1, 0) with prices [2, 8, 6.5, 5]
    got = evaluate("a / b", a=np.array([0.0, 0.0, 4.5, -3.0]), b=np.array([0.0, 2.0, 8.0, 6.5]))
    assert got.tolist() == [0.0, 0.0, 0.5625, -0.46153846153846156]


def test_guard_leaves_numpys_error_state_as_it_was():
    extobj = np._core._ufunc_config._extobj_contextvar
    for settings_ in ({}, {"all": "raise"}, {"divide": "warn", "over": "raise", "under": "warn"}):
        with np.errstate(**settings_):
            before, state = np.geterr(), extobj.get()
            for text, variables in [
                ("1 / 0", {}), ("a / b", {"a": np.array([1.0, 0.0]), "b": np.zeros(2)}),
                ('"x" / 2', {}), ("a // 0", {"a": np.array([1, 2])}),
                ("a % b", {"a": 1, "b": None}),
                ("a / b", {"a": np.array([1, None]), "b": np.array([0, 1])}),
            ]:
                observed(lambda: interp.evaluate_expression(text, variables))
                assert np.geterr() == before and extobj.get() is state


def test_guard_silences_invalid_values_but_not_other_reports():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert evaluate("0 / 0") == 0.0
        assert evaluate("a % 0", a=np.array([1.5, 0.0])).tolist() == [0.0, 0.0]
        with np.errstate(divide="raise", invalid="raise"):
            assert evaluate("0.0 / 0.0") == 0.0 and evaluate("1 // 0.0") == 0.0
    with np.errstate(over="raise"), pytest.raises(FloatingPointError, match="overflow"):
        evaluate("1e308 / 1e-10")
    with np.errstate(under="raise"), pytest.raises(FloatingPointError, match="underflow"):
        evaluate("a // 10000000000.0", a=1e-310)
    with pytest.warns(RuntimeWarning, match="overflow encountered in floor_divide"):
        assert evaluate("a // -1", a=-(2**63)) == -9.223372036854776e18


def test_guard_converts_a_copy_to_float_for_the_finiteness_test():
    # A bit-level view of negative integers as floats would read NaNs and zero them.
    got = evaluate("a // 1", a=np.array([-1, -2, -3]))
    assert got.tolist() == [-1, -2, -3] and got.dtype == np.int64
    # Cells of host objects: converted with float(), set to the host float 0.0 where not finite.
    got = evaluate("a // 1", a=np.array([7.5, math.inf, -2], dtype=object))
    assert got.dtype == object and got.tolist() == [7.0, 0.0, -2]
    assert [type(x) for x in got] == [float, float, int]


def test_guard_failures_pass_unchanged():
    with pytest.raises(ZeroDivisionError):
        evaluate("a / b", a=np.array([1, 2], dtype=object), b=np.array([0, 1], dtype=object))
    with pytest.raises(TypeError):
        evaluate('"x" // 2')
    with pytest.raises(TypeError, match="unsupported operand"):
        evaluate("a / b", a=np.array([1, None], dtype=object), b=np.array([1, 1], dtype=object))
    # The float copy of the result fails: "x%s" % 5 is a text.
    with pytest.raises(ValueError, match="could not convert string to float: 'x5'"):
        evaluate("a % b", a=np.array(["x%s"], dtype=object), b=5)
    with pytest.raises(OverflowError, match="int too large to convert to float"):
        evaluate("a // 1", a=10**400)


def test_fix_div_by_zero_takes_any_division_function():
    ev = interp.Eval({})
    assert ev._fix_div_by_zero(np.true_divide, 1, 0) == 0.0
    assert ev._fix_div_by_zero(np.power, 0.0, -1) == 0.0
    assert ev._fix_div_by_zero(lambda a, b: a - b, 5, 3) == 2.0
    got = ev._fix_div_by_zero(np.divide, np.array([1.0, -1.0]), 0.0)
    assert got.tolist() == [0.0, 0.0]
    assert ev._fix_div_by_zero(lambda a, b: np.float32("inf"), 0, 0) == 0.0


# ---------------------------------------------------------------------------------------------
# Comparisons and signs

COMPARISONS = [
    ("2 < 3", True), ("3 < 3", False), ("3 <= 3", True), ("3 <= 2", False), ("3 > 2", True),
    ("3 > 3", False), ("3 >= 3", True), ("2 >= 3", False), ("3 == 3", True), ("3 != 3", False),
    ('"test" == "test"', True), ('"test" == "Test"', False), ('"test" != "Test"', True),
    ('1 == "1"', False), ('1 != "1"', True), ("None == None", True), ("None != 0", True),
    ("1 == 1.0", True), ("True == 1", True), ("9007199254740993 == 9007199254740992.0", False),
    ("1 == 1 == 2", False), ("1 == 1 == 1 == 1", True), ("1 < 2 < 3", False),
]


@pytest.mark.parametrize("text, expected", COMPARISONS, ids=[t for t, _ in COMPARISONS])
def test_comparisons_of_scalars_give_host_bools(text, expected):
    tree = parse(text)
    for got in (getattr(interp.Eval({}), tree.data)(tree), evaluate(text)):
        assert got is expected


ARRAY_COMPARISONS = [
    ("[1, 2, 3, 4] < [2, 2, 2, 2]", [True, False, False, False]),
    ("[1, 2, 3, 4] >= [2, 2, 2, 2]", [False, True, True, True]),
    ("[1, 2, 3, 4] == [1, 2, 3, 5]", [True, True, True, False]),
    ("[1, 2, 3, 4] != [1, 2, 3, 4]", [False, False, False, False]),
    ("[1, 2, 3, 4] < 3", [True, True, False, False]),
    ("3 < [1, 2, 3, 4]", [False, False, False, True]),
    ("3 >= [1, 2, 3, 4]", [True, True, True, False]),
    ('["a", "b", "a"] == "a"', [True, False, True]),
]


@pytest.mark.parametrize("text, expected", ARRAY_COMPARISONS, ids=[t for t, _ in ARRAY_COMPARISONS])
def test_comparisons_with_an_array_are_element_wise(text, expected):
    got = evaluate(text)
    assert got.dtype == np.bool_ and got.tolist() == expected


def test_comparison_of_numpy_scalars_gives_numpys_bool():
    got = evaluate("sum([1, 2]) > 2")
    assert type(got) is np.bool_ and got


SIGNS = [
    ("-5", -5), ("-(-5)", 5), ("--5", 5), ("-0", 0), ("---1", -1), ("+5", 5), ("++5", 5),
    ("+(+(-1))", -1), ("-1.23", -1.23), ("--1.23", 1.23), ("-0.0", -0.0), ("+0.0", 0.0),
    ("-True", -1), ("+True", 1), ("-(not 3)", 0), ("-9223372036854775808", -(2**63)),
    ("--9223372036854775808", 2**63),
]


@pytest.mark.parametrize("text, expected", SIGNS, ids=[t for t, _ in SIGNS])
def test_signs(text, expected):
    tree = parse(text)
    for got in (getattr(interp.Eval({}), tree.data)(tree), evaluate(text)):
        assert type(got) is type(expected) and got == expected
        assert math.copysign(1, got) == math.copysign(1, expected)


def test_signs_on_arrays():
    assert evaluate("-[1, -2, 3, ---4, 0]").tolist() == [-1, 2, -3, 4, 0]
    assert evaluate("+[+1, -2, +3, -4, 0]").tolist() == [1, -2, 3, -4, 0]
    assert type(evaluate("-sum([1, 2])")) is np.int64


# ---------------------------------------------------------------------------------------------
# The module functions of `and`, `or`, `not`, `in`, `not in`


def test_logical_module_functions():
    assert interp.logical_or(0, "abc") == "abc" and interp.logical_and("", 1) == ""
    assert interp.logical_or(None, None) is None and interp.logical_and(1, 2) == 2
    assert interp.atom_not(3) is False and interp.atom_not("") is True
    got = interp.logical_or(np.array([1, 0, 2]), 0)
    assert got.dtype == np.bool_ and got.tolist() == [True, False, True]
    got = interp.logical_or(np.array([True, False], dtype=object), None)
    assert got.dtype == object and got.tolist() == [True, None]
    got = interp.atom_not(np.array([False, True, None, "", "abc", 0, 1, 5], dtype=object))
    assert got.tolist() == [True, False, True, True, False, True, False, False]


def test_membership_module_functions():
    assert interp.within_in(np.str_("el"), "hello") is True
    assert interp.within_in(float("nan"), np.array([float("nan"), 1.0])) is False
    assert interp.within_not_in(float("nan"), np.array([float("nan"), 1.0])) is True
    with pytest.raises(TypeError):
        interp.within_in([1, 2], np.array([1, 2]))
    got = interp.within_in(np.array([]), np.array([1, 2]))
    assert got.dtype == np.float64 and got.shape == (0,)
    data = np.array([1.0, np.nan, 2.0])
    assert interp.within_in(data, data).tolist() == [True, False, True]


# ---------------------------------------------------------------------------------------------
# Generated operand pairs against the oracle

SCALARS = st.one_of(
    st.integers(-5, 5),
    st.integers(-(2**70), 2**70),
    st.sampled_from([2**63 - 1, -(2**63), 2**63, 2**64, 2**53 + 1, -1, 0]),
    st.floats(),
    st.sampled_from([0.0, -0.0, 1e-310, 5e-324, 1e308, -1e308, 2.5, -7.0, math.inf, math.nan]),
    st.booleans(),
    st.text(max_size=3),
    st.none(),
    st.builds(np.int64, st.integers(-(2**63), 2**63 - 1)),
    st.builds(np.float64, st.floats()),
    st.builds(np.bool_, st.booleans()),
    st.builds(np.int8, st.integers(-128, 127)),
    st.builds(np.float32, st.floats(width=32)),
    st.builds(np.str_, st.text(max_size=2)),
)
ARRAYS = st.one_of(
    st.lists(st.integers(-3, 3), max_size=3).map(lambda v: np.array(v, dtype=np.int64)),
    st.lists(st.floats(), max_size=3).map(lambda v: np.array(v, dtype=np.float64)),
    st.lists(st.floats(width=32), max_size=3).map(lambda v: np.array(v, dtype=np.float32)),
    st.lists(st.integers(-100, 100), max_size=3).map(lambda v: np.array(v, dtype=np.int8)),
    st.lists(st.booleans(), max_size=3).map(lambda v: np.array(v, dtype=bool)),
    st.lists(st.text(max_size=2), min_size=1, max_size=3).map(np.array),
    st.lists(
        st.one_of(st.none(), st.integers(-2, 2), st.floats(), st.text(max_size=1)), max_size=3
    ).map(lambda v: np.array(v, dtype=object)),
)
OPERATORS = ["+", "-", "*", "/", "//", "%", "==", "!=", "<", "<=", ">", ">=",
             "and", "or", "in", "not in"]  # fmt: skip


@settings(max_examples=2500, deadline=None, suppress_health_check=list(HealthCheck))
@given(
    st.one_of(SCALARS, SCALARS, ARRAYS),
    st.one_of(SCALARS, SCALARS, ARRAYS),
    st.sampled_from(OPERATORS),
    st.sampled_from(["", "-", "+", "not "]),
    st.sampled_from([{}, {"over": "raise", "under": "raise"}, {"all": "warn"}]),
)
def test_generated_operations_match_the_oracle(a, b, op, sign, error_state):
    text = f"{sign}(a {op} b)"
    with np.errstate(**error_state):
        before = np.geterr()
        got = observed(lambda: interp.evaluate_expression(text, {"a": fresh(a), "b": fresh(b)}))
        assert np.geterr() == before
        expected = observed(lambda: oracle_evaluate(text, {"a": fresh(a), "b": fresh(b)}))
    assert_same_observed(got, expected, text, a, b)


FLOAT64_CHAINS = [
    (np.float64(1e300), 1e10), (np.float64(1e-300), 1e-20), (np.float64(2.5), -2),
    (np.float64(-0.0), 0.0), (np.float64(math.inf), -math.inf), (np.float64(3.0), True),
    (np.float64(math.nan), 1), (np.float64(2.2250738585072014e-308), 0.5),
]


@pytest.mark.parametrize("error_state", [{}, {"all": "raise"}, {"all": "warn"}])
@pytest.mark.parametrize("a, b", FLOAT64_CHAINS)
def test_chained_float64_results_keep_numpys_values_and_reports(a, b, error_state):
    """A float64 result computed natively feeds the next step as numpy's scalar would: same
    type and bits, and numpy's overflow, underflow and invalid-value reports."""
    for text in ["-((a * b) + b - a) * 1.5", "(b - a) * (a + b)", "a * b * b - -a"]:
        with np.errstate(**error_state):
            got = observed(lambda: interp.evaluate_expression(text, {"a": a, "b": b}))
            expected = observed(lambda: oracle_evaluate(text, {"a": a, "b": b}))
        assert_same_observed(got, expected, text, a, b)


MEMBER_ARRAYS = st.one_of(
    st.lists(st.integers(0, 2**64 - 1), max_size=4).map(lambda v: np.array(v, dtype=np.uint64)),
    st.lists(st.integers(-(2**63), 2**63 - 1), max_size=4).map(
        lambda v: np.array(v, dtype=np.int64)),
    st.lists(st.sampled_from([0, 1, 2**53, 2**53 + 1, -1]), max_size=4).map(np.array),
    st.lists(st.floats(), max_size=4).map(lambda v: np.array(v, dtype=np.float64)),
    st.lists(st.floats(width=16), max_size=4).map(lambda v: np.array(v, dtype=np.float16)),
    st.lists(st.sampled_from([0.0, -0.0, 1.0, 0.5, 2.0**53, math.nan]), max_size=4).map(np.array),
    st.lists(st.booleans(), max_size=4).map(lambda v: np.array(v, dtype=bool)),
    st.lists(st.text(max_size=3), max_size=4).map(lambda v: np.array(v, dtype=str)),
    st.lists(st.sampled_from(["1", "a", "", "é", "a "]), max_size=4).map(
        lambda v: np.array(v, dtype=str)),
)


@settings(max_examples=1500, deadline=None, suppress_health_check=list(HealthCheck))
@given(MEMBER_ARRAYS, MEMBER_ARRAYS)
def test_membership_of_array_cells_matches_the_oracle(left, right):
    from reference import within_in, within_not_in

    for ours, theirs in ((interp.within_in, within_in), (interp.within_not_in, within_not_in)):
        assert_same_observed(observed(lambda: ours(left, right)),
                             observed(lambda: theirs(left, right)), left, right)  # fmt: skip
        assert_same_observed(observed(lambda: ours(left[::-1], right)),
                             observed(lambda: theirs(left[::-1], right)), left, right)  # fmt: skip


# Cells whose value hashes as a value of the right side but is not equal to it: the set then
# compares the two, and a cell must meet it as numpy's own scalar does (in their common type),
# not as a host number cast to the right's narrower type.
HASH_COLLISIONS = [
    (np.array([2**61, 2**62 + 65502], dtype=np.uint64), np.array([1.0, 65504.0], dtype=np.float16)),
    (np.array([2**61], dtype=np.int64), np.array([1.0], dtype=np.float16)),
    (np.array([314159], dtype=np.int32), np.array([np.inf], dtype=np.float16)),
    (np.array([2.0**305]), np.array([1.0], dtype=np.float32)),  # 2**61 hashes as 1
    (np.array([2.0**122], dtype=np.float32), np.array([1.0], dtype=np.float16)),
    (np.array([2**64 - 8], dtype=np.uint64), np.array([True, False])),
]


@pytest.mark.parametrize("left, right", HASH_COLLISIONS)
def test_membership_of_cells_whose_hash_collides_matches_numpys_scalars(left, right):
    from reference import within_in, within_not_in

    assert {hash(x) for x in left.tolist()} & {hash(x) for x in right.tolist()}
    for ours, theirs in ((interp.within_in, within_in), (interp.within_not_in, within_not_in)):
        got, expected = observed(lambda: ours(left, right)), observed(lambda: theirs(left, right))
        assert expected[1:] == (None, [])  # numpy's scalars compare quietly
        assert_same_observed(got, expected, left, right)
    text_got = observed(lambda: evaluate("a in b", a=left, b=right))
    assert_same_observed(text_got, observed(lambda: within_in(left, right)))


def test_large_temporaries_give_the_results_of_new_arrays():
    """Results of operators that no one else holds may take a result in place; the outcome is
    the oracle's, with the same dtype, and the caller's arrays never change."""
    n = 40_000
    rng = np.random.default_rng(7)
    variables = {
        "f": rng.normal(size=n), "i": rng.integers(-5, 5, n),
        "h": rng.normal(size=n).astype(np.float32),
        "b": rng.integers(0, 2, n).astype(bool), "k": rng.integers(-5, 5, n).astype(np.int8),
        "g": rng.normal(size=n), "s": 2.5, "m": 3,
    }  # fmt: skip
    variables["f"][::7] = 0.0
    snapshot = {k: fresh(v) for k, v in variables.items()}
    for left in ["f", "i", "h", "b", "k"]:
        for op in ["+", "-", "*", "/", "//", "%"]:
            for right in variables:
                for text in (f"({left} * 1) {op} {right}", f"{right} {op} ({left} * 1)"):
                    got = observed(lambda: interp.evaluate_expression(text, variables))
                    expected = observed(lambda: oracle_evaluate(text, variables))
                    assert_same_observed(got, expected, text)
    assert all(same(variables[k], snapshot[k]) for k in variables)


def test_operations_keep_reference_counts(no_leaks):
    a, b = np.array([1.0, 0.0, 2.0]), np.array([0.0, 0.0, 1.0])
    big, word = 2**80, "word"
    for text in ["a / b", "a // 2 + b", "a * -1 < 2", "a in b", "not a or b", "-big % 3",
                 "big + 1.5", "word + word", "word / 2", '1 < "x"', "big // 0"]:  # fmt: skip
        variables = {"a": a, "b": b, "big": big, "word": word}
        no_leaks(lambda: interp.evaluate_expression(text, variables), a, b, big, word)
