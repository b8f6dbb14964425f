"""The evaluator of quorvex.sdk.engines.expression.interpreter: Eval and evaluate_expression
against their tables, hand-made trees, subclasses that redefine operations, deep nesting, and
generated expressions against the Python oracle (reference.py)."""

import gc
import inspect
import logging
import sys
import threading

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from lark import Token, Tree, v_args
from lark.visitors import Interpreter

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression  # noqa: F401
from reference import Eval as OracleEval
from reference import evaluate_with_lark as oracle_evaluate
from oracles import assert_same_observed, case_id, observed
from quorvex.sdk.engines.expression import interpreter as interp
from quorvex.sdk.engines.expression import validator
from quorvex.sdk.engines.expression.functions.base import get_functions
from syntax_oracle import arr, n, num, string, var

parse = interp.parser.parse


def evaluate(text, **variables):
    return interp.evaluate_expression(text, variables)


def solve(text, args=None):
    """What the facade's solve does around evaluate_expression: keep the named arguments,
    check and convert them, evaluate, check and convert the result."""
    names = set()
    for node in interp.tokenize_expression(text):
        if node.data == "cpp_var":
            names.add(node.children[0].value)
        elif node.data == "str_var":
            names.add(node.children[0].value[1:-1])
    kept = {k: v for k, v in (args or {}).items() if k in names}
    validator.validate_external_values(kept)
    variables = {k: validator.convert_to_internal_value(v) for k, v in kept.items()}
    result = interp.evaluate_expression(text, variables)
    validator.validate_internal_values(result)
    return validator.convert_to_external_value(result)


def needs(*names):
    missing = [name for name in names if name not in get_functions()]
    return pytest.mark.skipif(bool(missing), reason=f"functions not built yet: {missing}")


class Recording(dict):
    """A variables mapping that records every item access."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.seen = []

    def __getitem__(self, key):
        self.seen.append(key)
        return super().__getitem__(key)


# ---------------------------------------------------------------------------------------------
# The class


OPERATIONS = [
    "__init__", "_unary_op_visit", "_binary_op_visit", "_cpp_var", "_str", "_number",
    "_fix_div_by_zero", "conditional", "add", "sub", "mul", "div", "floor_div", "mod",
    "logical_or", "logical_and", "comparison_equal", "comparison_not_equal",
    "comparison_less_equal", "comparison_less_than", "comparison_greater_equal",
    "comparison_greater_than", "within_not_in", "within_in", "atom_not", "atom_neg", "atom_pos",
    "function", "array", "arguments_list", "number", "cpp_var", "str_var", "string", "null",
    "true", "false",
]  # fmt: skip


def test_eval_is_an_interpreter_with_its_operations_in_order():
    assert interp.Eval.__bases__ == (Interpreter,)
    assert interp.Eval.__module__ == interp.__name__ and interp.Eval.__qualname__ == "Eval"
    defined = [k for k, v in vars(interp.Eval).items() if callable(v)]
    assert defined == OPERATIONS + ["visit"]
    assert interp.Eval.__annotations__ == {
        "functions": dict[str, interp.Callable],
        "variables": dict[str, interp.Any],
    }


def test_operations_have_signatures_annotations_and_documentation():
    Any = interp.Any
    signature = inspect.signature(interp.Eval.add)
    assert list(signature.parameters) == ["self", "tree"]
    assert signature.parameters["tree"].annotation is Tree and signature.return_annotation is Any
    assert list(inspect.signature(interp.Eval._fix_div_by_zero).parameters) == [
        "self", "div_func", "left", "right"]  # fmt: skip
    assert list(inspect.signature(interp.Eval).parameters) == ["variables"]
    assert interp.Eval._number.__annotations__ == {"value": str, "return": int | float}
    docs = {
        "add": "Evaluates an addition operation.",
        "floor_div": "Evaluates a floor division operation.",
        "comparison_less_equal": "Evaluates a less than or equal to comparison.",
    }
    for name, doc in docs.items():
        assert getattr(interp.Eval, name).__doc__ == doc
    assert inspect.getdoc(interp.Eval._fix_div_by_zero).splitlines() == [
        "Fixes division by zero issues in the result.",
        "If the result is a numpy array, it replaces non-finite values with 0.0.",
        "If the result is a scalar, it converts non-finite values to 0.0.",
    ]
    for name in ["within_in", "within_not_in", "logical_or", "logical_and"]:
        function = getattr(interp, name)
        assert function.__annotations__ == {"left": Any, "right": Any, "return": Any}
        assert list(inspect.signature(function).parameters) == ["left", "right"]
    assert interp.evaluate_expression.__annotations__ == {
        "expr_str": str, "variables": dict, "return": Any}  # fmt: skip


def test_construction_holds_the_one_function_table_and_the_given_mapping():
    variables = {"a": 1}
    ev = interp.Eval(variables)
    assert ev.functions is get_functions() and ev.variables is variables
    assert interp.Eval({}).functions is ev.functions
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'variables'"):
        interp.Eval()


# ---------------------------------------------------------------------------------------------
# Leaves, variables and calls

LEAVES_AND_CALLS = [
    ("None", {}, None), ("True", {}, True), ("False", {}, False), ("1", {}, 1), ("1.2", {}, 1.2),
    ("my_var", {"my_var": "Hello"}, "Hello"), ("'my_var'", {"my_var": "Hello"}, "Hello"),
    ("`my var`", {"my var": "Hello"}, "Hello"), ('"string"', {}, "string"),
    ('"a\\nb"', {}, "a\\nb"), ('""', {}, ""),
    ('to_upper("hello")', {}, "HELLO"), ("exp(1.0)", {}, 2.718281828459045),
    ("sum([1, -2, 3.3])", {}, 2.3), ("round(a, 'b')", {"a": 1.23456, "b": 3}, 1.235),
    ("concatenate(1)", {}, [1]), ("concatenate(1, 2, 3)", {}, [1, 2, 3]),
    ("sum(cumsum([1, 2, 3]))", {}, 10), ("round((1 + 1.5) / 2, 1)", {}, 1.2),
    ("1 + round(a, 1)", {"a": 1.2345}, 2.2), ("sum", {"sum": 4}, 4),
]


@pytest.mark.parametrize("text, args, expected", LEAVES_AND_CALLS,
                         ids=[t for t, _, _ in LEAVES_AND_CALLS])  # fmt: skip
def test_leaves_and_calls_through_solve(text, args, expected):
    got = solve(text, args)
    assert got == expected and type(got) is type(expected)
    assert got == solve(text, args)  # the cached tree evaluates the same again


def test_number_literals_follow_their_text():
    assert type(evaluate("123")) is int and evaluate("007") == 7
    assert evaluate("123.") == 123.0 and evaluate(".123") == 0.123 and evaluate("1e3") == 1000.0
    assert evaluate("99999999999999999999999") == 99999999999999999999999


NUMBER_TOKENS = [
    ("123.0", 123.0), ("123.", 123.0), (".123", 0.123), ("123.456", 123.456),
    ("123.456e-2", 1.23456), ("-123.0", -123.0), ("-123.", -123.0), ("-.123", -0.123),
    ("-123.456", -123.456), ("-123.456e-2", -1.23456), ("1_000", 1000.0), ("12", 12),
]


@pytest.mark.parametrize("text, expected", NUMBER_TOKENS, ids=[t for t, _ in NUMBER_TOKENS])
def test_number_of_hand_made_tokens(text, expected):
    for method in ("number", "visit"):
        got = getattr(interp.Eval({}), method)(num(text))
        assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("text, message", [
    ("-123.456X", "could not convert string to float: '-123.456X'"),
    ("\u00b2", "invalid literal for int() with base 10: '\u00b2'"),  # a digit int() refuses
])  # fmt: skip
def test_number_of_a_text_that_is_no_number(text, message):
    with pytest.raises(ValueError) as caught:
        interp.Eval({}).number(num(text))
    assert str(caught.value) == message


def test_direct_operations_on_parsed_trees():
    ev = interp.Eval({"a": 1, "b": 2, "c": 3})
    assert ev.cpp_var(parse("a")) == 1 and ev.str_var(parse("'a'")) == 1
    assert ev.string(parse('"hello"')) == "hello"
    number = ev.number(parse("-123").children[0])
    assert number == 123 and type(number) is int
    assert ev.null(parse("None")) is None
    assert ev.true(parse("true")) is True and ev.false(parse("false")) is False
    assert ev.true(5) is True  # the node is not read
    got = ev.function(parse("sum([1, 2, 3])"))
    assert type(got) is np.int64 and got == 6
    assert ev.arguments_list(parse("[a, 2]").children[0]) == [1, 2]
    assert ev.array(parse("[a, b, c]")).tolist() == [1, 2, 3]
    assert ev.add(parse("2 * 3")) == 5  # add applies to whatever node it is given
    assert ev._binary_op_visit(parse("a + b")) == (1, 2)
    assert ev._unary_op_visit(parse("-c")) == 3
    assert ev._cpp_var("b") == 2 and ev._str('"x"') == "x" and ev._str("x") == ""
    assert ev._number("12") == 12 and ev._number("1.5") == 1.5
    assert ev.visit(parse("[]")).dtype == np.float64
    assert ev.visit(parse("f()").children[1]) == []


def test_missing_variable_raises_keyerror_from_the_lookup():
    for text, name in [("d", "d"), ("'d e'", "d e"), ("1 + -d", "d")]:
        with pytest.raises(KeyError) as caught:
            evaluate(text, a=1)
        assert caught.value.args == (f"'Variable not found: '{name}'",)
        assert f"Variable not found: '{name}'" in str(caught.value)
        cause = caught.value.__cause__
        assert type(cause) is KeyError and cause.args == (name,)
        assert caught.value.__context__ is cause and caught.value.__suppress_context__


def test_lookup_failures_other_than_keyerror_pass_unchanged():
    class Broken(dict):
        def __getitem__(self, key):
            raise RuntimeError("broken mapping")

    with pytest.raises(RuntimeError, match="broken mapping"):
        interp.evaluate_expression("a", Broken())
    with pytest.raises(TypeError, match="unhashable"):
        interp.Eval({})._cpp_var(["a"])


def test_missing_function_raises_before_its_arguments_are_evaluated():
    variables = Recording()
    for text in ("unknown([1, 2, 3])", "unknown(d)"):
        with pytest.raises(KeyError) as caught:
            interp.evaluate_expression(text, variables)
        assert caught.value.args == ("Function not found: 'unknown'",)
        assert caught.value.__cause__.args == ("unknown",)
    assert variables.seen == []


def test_calls_pass_their_arguments_positionally():
    seen = []

    def probe(*args, **kwargs):
        seen.append((args, kwargs))
        return len(args)

    table = get_functions()
    table["probe_"] = probe
    try:
        assert evaluate("probe_()") == 0
        assert evaluate("probe_(x)", x=np.array([1, 2])) == 1
        assert evaluate("probe_([1, 2])") == 1 and seen[-1][0][0].tolist() == [1, 2]
        assert evaluate("probe_(1, 'x', [])", x="X") == 3
        assert seen[-1][0][:2] == (1, "X") and seen[-1][1] == {}
    finally:
        del table["probe_"]


def test_a_cached_formula_follows_changes_of_the_function_table(monkeypatch):
    """The function a call found is remembered only while the table is unchanged: replacing,
    removing or restoring an entry, or another table, takes effect at the next evaluation."""
    table = get_functions()
    original = table["exp"]
    text = "exp(x) + 1"
    assert evaluate(text, x=0.0) == 2.0
    table["exp"] = lambda x: 10
    try:
        assert evaluate(text, x=0.0) == 11
        del table["exp"]
        with pytest.raises(KeyError):
            evaluate(text, x=0.0)
    finally:
        table["exp"] = original
    assert evaluate(text, x=0.0) == 2.0
    monkeypatch.setattr(interp, "get_functions", lambda: {"exp": lambda x: -1})
    assert evaluate(text, x=0.0) == 0


def test_a_node_without_operation_gives_the_list_of_its_values():
    # round(paramlist(1.234567, 2)): the node becomes the two arguments
    tree = n("function", Token("NAME", "round"), n("paramlist", num("1.234567"), num("2")))
    assert interp.Eval({}).function(tree) == 1.23 and interp.Eval({}).visit(tree) == 1.23
    other = Token("T", "x")
    assert interp.Eval({}).visit(n("paramlist", num("1"), other, 5)) == [1, other, 5]
    assert interp.Eval({}).visit(n("arguments")) == []


def test_evaluate_expression_returns_the_internal_value():
    got = evaluate("X + Y + 1 + (-X) + cast_float(X, 0) + [1,2]", X=1, Y=2)
    assert isinstance(got, np.ndarray) and got.tolist() == [5, 6]


def test_evaluate_expression_raises_the_parsers_errors():
    from lark.exceptions import UnexpectedToken

    with pytest.raises(UnexpectedToken, match="Unexpected token Token"):
        evaluate("x + y +", x=1, y=2)


def test_variables_are_read_at_each_lookup_and_never_changed():
    variables = Recording(a=1, b=np.array([1, 2]))
    assert interp.evaluate_expression("a + a * b", variables).tolist() == [2, 3]
    assert variables.seen == ["a", "a", "b"] and variables["b"].tolist() == [1, 2]


# ---------------------------------------------------------------------------------------------
# Array literals

ARRAYS = [
    ("[]", [], np.float64), ("[1]", [1], np.int64), ("[1, -2, -3]", [1, -2, -3], np.int64),
    ("[1.1, -2.2, -3.3]", [1.1, -2.2, -3.3], np.float64),
    ('["a", "b", "c"]', ["a", "b", "c"], "<U1"),
    ("[None, None, None]", [None, None, None], object),
    ("[True, not False, True]", [True] * 3, bool),
    ("[True, 1]", [1, 1], np.int64), ("[True, 1.5]", [1.0, 1.5], np.float64),
    ('["1", 2, 3]', ["1", "2", "3"], "<U21"), ('["test", 2, 3]', ["test", "2", "3"], "<U21"),
    ("[1.0, 2, 3]", [1.0, 2.0, 3.0], np.float64), ("[(4<1)]", [False], bool),
    ("[-(not 3)]", [0], np.int64),
    ("[1 + 2, 3 * 4, 5 // 2, 10 % 3]", [3.0, 12.0, 2.0, 1.0], np.float64),
    ('[1 if True else 2, "yes" if 1 < 2 else "no", 10 if False else 20]',
     ["1", "yes", "20"], "<U21"),
    ("[sum([1, 2]), sum([3, 4])]", [3, 7], np.int64),
    ('[2 in [1, 2, 3], 4 not in [1, 2, 3], "a" in "cat", "z" not in "cat"]', [True] * 4, bool),
]  # fmt: skip


@pytest.mark.parametrize("text, expected, dtype", ARRAYS, ids=[t for t, _, _ in ARRAYS])
def test_array_literals_take_numpys_inference(text, expected, dtype):
    got = evaluate(text)
    assert got.dtype == np.dtype(dtype) and got.tolist() == expected
    assert solve(text) == expected


def test_object_array_literal_keeps_each_element():
    text = '[None, True, False, 0, 0.0, 1, -1, 1.1, -1.1, "Hello", a, \'b\']'
    got = evaluate(text, a=" ", b="World")
    assert got.dtype == object
    assert [type(x) for x in got] == [type(None), bool, bool, int, float, int, int, float, float,
                                      str, str, str]  # fmt: skip


def test_nested_array_literals():
    x = np.array([1, 2, 3])
    got = evaluate("[x]", x=x)
    assert got.shape == (1, 3) and got.dtype == np.int64 and not np.shares_memory(got, x)
    assert evaluate("[[1, 2], [3, 4]]").shape == (2, 2)
    ragged = ["[x, 1]", "[[x], 2]", "[[], [1], [1, 2], [1, 2, 3]]", "[1,2,[]]",
              "[[1], 2] + [[3], 4]"]  # fmt: skip
    for text in ragged:
        with pytest.raises(ValueError, match=r"setting an array element with a sequence\."):
            evaluate(text, x=x)
    assert x.tolist() == [1, 2, 3]
    for text in ("[[]]", "[[1]]", "[x]"):
        with pytest.raises(ValueError, match="Invalid type for vectorial argument"):
            solve(text, {"x": [1, 2, 3]})


def test_array_literal_builds_nothing_after_a_failing_element():
    variables = Recording(a=1)
    with pytest.raises(KeyError):
        interp.evaluate_expression("[a, d, a]", variables)
    assert variables.seen == ["a", "d"]


# ---------------------------------------------------------------------------------------------
# Compound expressions: values and types (each also the host's value of the same text)

COMPOUND = [
    ("(1 + 2) * 3", 9), ("1 + (2 * 3)", 7), ("(1 + 2) * (3 + 4) // 2", 10.0),
    ("((1 + 2) * (3 + 4)) // 2", 10.0), ("(1 + 2) * ((3 + 4) // 2)", 9.0),
    ("((1 + 2) * (3 + 4) // 2) % 5", 0.0), ("((1 + 2) * (3 + 4)) // (2 if (1 < 2) else 1)", 10.0),
    ("((1 + 2) * (3 + 4) - (5 // 2)) / (2 if (1 < 2 and 2 != 3) else 1)", 9.5),
    ("(True or False) and False", False), ("not (False or False)", True),
    ("(2 < 3) and (3 < 4)", True), ("((1 + 2) > 2) or ((3 - 1) == 1)", True),
    ("True and False or not (1 > 2) and (2 < 3)", True),
    ("True and False or not (1 > 2) and (2 < 3) if 1 < 2 else False", True),
    ("True and not True and False", False), ("True and True and False", False),
    ("1 == 1 == 2 == 3", False), ("1 == 1 == 1 == 1 == 1 == 1 == 1 == 1", True),
    ("sum([1, (2 + 3), 4])", 10), ("sum([1, 2, 3]) + sum([4, 5, 6])", 21),
    ("sum([1, 2, 3]) * 2", 12), ("sum([1, 2, 3]) // 2", 3.0), ("sum([1, 2, 3]) % 2", 0.0),
    ("((1 if True else 2) + 3) * 2", 8), ("sum([1, 2, 3]) + (5 if False else 0)", 6),
    ("(1 + 2) * (3 if True else 4) + (5 if False else 6)", 15),
    ("((sum([1, 2]) if 1 < 2 else 0) + (sum([3, 4]) if 3 > 2 else 0)) * (2 if True else 1)", 20),
    ("(sum([1, 2, 3]) + 5) if 1 > 2 else 0", 0),
    ("sum([1, 2, 3]) if 1 != 1 else sum([4, 5, 6])", 15),
    ("(1 + 2) * (3 + 4) // 2 if 1 < 2 else 0", 10.0), ("(1 + 2) * (3 + 4) // 2 if 1 > 2 else 0", 0),
    ("(1 + 2) * (3 + 4) // 2 if not (1 != 1) else 0", 10.0),
    ("((1 + 2) * (3 + 4) // 2) % 5 if (2 in [1, 2, 3]) else 42", 0.0),
    ("(((1 if True else 2) + (2 if False else 3)) * ((2 if (1 < 2) else 1) + 1))"
     " if (2 in [1, 2, 3] and 1 < 2) else 0", 12),
    ("1 if 2 < 3 else 2 if 3 < 4 else 3 if 4 < 5 else 4 if 5 < 6 else 5", 1),
    ("1 if (2 < 3 and (3 > 2 or 4 < 3) and (sum([1, 2]) == 3))"
     " else (2 if (3 > 2 and not False) else 3)", 1),
    ("(1 + 2) if (True and (False or True)) else (3 * 4 if (2 > 1) else 0)", 3),
    ("None if (False or (1 > 2)) else (True if (1 < 2) else False)", True),
    ("sum([1, 2, 3]) if (2 in [1, 2, 3] and not (4 in [1, 2, 3])"
     " and (1 < 2 if True else False)) else 0", 6),
    ("2 if (3 not in [1, 2] and 1 < 2) else 3", 2),
    ('"yes" if "a" in ["a", "b", "c"] and not False else "no"', "yes"),
    ('"a" if ("a" in "banana" and "b" not in "apple") else "b"', "a"),
    ('"foo" + ("bar" if (1 < 2 and not False) else "baz") + ("!" if 2 > 1 else "?")', "foobar!"),
    ("(True or False) + 1", 2), ("(True if 1 else False) + 1", 2),
    ("(10 if not (False or 0) else 5)", 10),
    ("2 if 1 < sum([1,2]) in [1,True] else 3", 3), ("2 if (1 < sum([1,2])) in [1,True] else 3", 2),
    ("2 if 1 < (sum([1,2]) in [1,True]) else 3", 3),
]  # fmt: skip


@pytest.mark.parametrize("text, expected", COMPOUND, ids=[t for t, _ in COMPOUND])
def test_compound_expressions(text, expected):
    got = solve(text)
    assert got == expected and type(got) is type(expected)
    assert got == eval(text, {"sum": sum})  # the host's own value of the same text


@pytest.mark.parametrize("text, expected", [
    ("(at([1, 2, 3], 1) if (3 > 2 and 2 < 5) else 0) + (10 if not (False or 0) else 5)", 12),
    ("at(concatenate([1, 2], [3, 4]), 2) if (sum([1, 2]) == 3) else None", 3),
    ("sum([at([1, 2, 3], 0), at([4, 5, 6], 2)])"
     " + (10 if (sum([1, 2]) == 3 and 2 in [1, 2, 3]) else 0)", 17),
])  # fmt: skip
def test_compound_expressions_with_list_functions(text, expected):
    got = solve(text)
    assert got == expected and type(got) is int


def test_returns_divided_by_shifted_prices():
    prices = [356.89633442, 359.96727001, 359.29765378, 363.80134261]
    assert solve("return('prices', 1) / shift('prices', 1, 0)", {"prices": prices}) == [
        0.0, 0.008604559066123839, -0.0018602142077566441, 0.012534701472772827]  # fmt: skip


# ---------------------------------------------------------------------------------------------
# The conditional, the logical and the membership operators

CONDITIONALS = [
    "1 if True else 2", "10 if False else 20", '"yes" if 1 < 2 else "no"',
    "1 if True else 2 if False else 3", "1 if False else 2 if True else 3",
    "(1 if True else 2) if False else 3", "1 if (False if True else True) else 2",
    "(1 if (2 if False else 3) else 4)",
    "1 if (2 in [1, 2, 3] and (3 in [4, 5] or 4 in [4, 5])) else 0",
    "1 if False else 2 if False else 3 if False else 4", "None if True else 1",
    "None if False else 1",
]  # fmt: skip


@pytest.mark.parametrize("text", CONDITIONALS)
def test_conditionals_give_the_hosts_value(text):
    expected = eval(text)
    tree = parse(text)
    for got in (interp.Eval({}).conditional(tree), evaluate(text), solve(text)):
        assert got == expected and type(got) is type(expected)


def test_conditional_evaluates_one_branch_only():
    variables = Recording(X=1.0, Y=2.0)
    assert interp.evaluate_expression("X if True else Y", variables) == 1.0
    assert variables.seen == ["X"]
    assert evaluate("1 if True else missing_name") == 1
    assert evaluate("1 if False else 2 if True else unknown(d)") == 2
    assert evaluate("[1, 2] if True else 0").tolist() == [1, 2]
    got = evaluate("X+1 if False else Y+1 > 0", X=1.0, Y=np.array([2.0, -1.0]))
    assert got.tolist() == [True, False]
    assert evaluate("X+1 if False else Y+1 if False else 0", X=1.0, Y=2.0) == 0


def test_conditional_tests_the_hosts_truth():
    assert evaluate("1 if [0] else 2") == 2 and evaluate("1 if [5] else 2") == 1
    assert evaluate('1 if "0" else 2') == 1 and evaluate("1 if a else 2", a=float("nan")) == 1
    for text in ("1 if [1, 2] else 0", "1 if [1, 2] > 0 else 0"):
        with pytest.raises(ValueError, match="truth value of"):
            evaluate(text)
    # An empty array: numpy 2.2 refuses its truth value, earlier versions read it as false with
    # a DeprecationWarning.
    if np.lib.NumpyVersion(np.__version__) >= "2.2.0":
        with pytest.raises(ValueError, match="truth value of"):
            evaluate("1 if [] else 2")
    else:
        with pytest.warns(DeprecationWarning, match="truth value of"):
            assert evaluate("1 if [] else 2") == 2


LOGICAL = [
    ("True or False", True), ("False or False", False), ("False and True", False),
    ("not None", True), ('not ""', True), ('not "abc"', False), ("not 5", False),
    ('0 or "abc"', "abc"), ('"" and 1', ""), ("None or None", None), ("1 and 2", 2),
    ('True and "abc"', "abc"), ('False and "abc"', False), ('False or "abc"', "abc"),
    ("not not 0", False),
]


@pytest.mark.parametrize("text, expected", LOGICAL, ids=[t for t, _ in LOGICAL])
def test_logical_operators_on_scalars_give_an_operand(text, expected):
    tree = parse(text)
    for got in (getattr(interp.Eval({}), tree.data)(tree), evaluate(text)):
        assert got == expected and type(got) is type(expected)


LOGICAL_ARRAYS = [
    ("[True, False, True, False] or [True, True, False, False]", [True, True, True, False], bool),
    ("[True, False, True, False] and [True, True, False, False]", [True, False, False, False],
     bool),
    ("True or [True, False, True, False]", [True, True, True, True], bool),
    ("True or False or [False, True]", [True, True], bool),
    ("[1, 0, 2] or 0", [True, False, True], bool),
    ("[True, False] or None", [True, None], object),
    ('not [False, True, None, "", "abc", 0, 1, 5]',
     [True, False, True, True, False, True, False, False], object),
    ("not []", [], bool),
]  # fmt: skip


@pytest.mark.parametrize("text, expected, dtype", LOGICAL_ARRAYS,
                         ids=[t for t, _, _ in LOGICAL_ARRAYS])  # fmt: skip
def test_logical_operators_on_arrays_are_numpys(text, expected, dtype):
    got = evaluate(text)
    assert got.tolist() == expected and (got.dtype == dtype or not expected)


def test_logical_operators_evaluate_both_sides():
    for text in ("True or x", "False and x"):
        with pytest.raises(KeyError, match="Variable not found: 'x'"):
            evaluate(text)
    with pytest.raises(ValueError, match="broadcast"):
        evaluate("[True, False, True] and [True, False]")


def test_masks_from_columns():
    kind = list("abcdef")
    group = ["p", "q", "r", "r", "s", "t"]
    mask = [False, False, False, True, False, False]
    assert solve('False or kind in ["d", "z"]', {"kind": kind}) == mask
    assert solve('True and kind in ["d", "z"]', {"kind": kind}) == mask
    assert solve('True or kind in ["d", "z"]', {"kind": kind}) == [True] * 6
    assert solve('"w" in ["a", "b", "c"] or kind in ["d", "z"]', {"kind": kind}) == mask
    both = {"kind": kind, "group": group}
    assert solve('group in ["q", "x", "y"] or kind in ["d", "z"]', both) == [
        False, True, False, True, False, False]  # fmt: skip


MEMBERSHIP = [
    ('"hello" in ["foo", "hello", "world"]', True), ('"hello" in "hello world"', True),
    ("1 in []", False), ('"wor" not in ["foo", "hello", "world"]', True), ("1 not in []", True),
    ('["wor", "foo", "hello"] in ["foo", "hello", "world"]', [False, True, True]),
    ('["wor", "foo", "hello"] not in "hello world"', [False, True, False]),
    ("not 1 in [1, 2, 3]", False), ("1 + 1 in [2]", True), ("1.0 in [1, 2]", True),
    ("True in [1, 2]", True), ('"1" in [1, 2]', False), ('2 in ["1", 2, 3]', False),
    ('"2" in ["1", 2, 3]', True), ("None in [1, None]", True), ("sum([1,2]) in [1,True]", False),
    ("(1 < sum([1,2])) in [1,True]", True), ('"" in "abc"', True), ('"" in ["abc"]', False),
]  # fmt: skip


@pytest.mark.parametrize("text, expected", MEMBERSHIP, ids=[t for t, _ in MEMBERSHIP])
def test_membership(text, expected):
    got = evaluate(text)
    if isinstance(expected, list):
        assert got.dtype == np.bool_ and got.tolist() == expected
    else:
        assert got is expected


def test_membership_failures():
    for text in ('1 in "123"', '[1, 2] in "12"', "1 in 5", "1 in None",
                 "1 in [[1, 2], [3, 4]]", "[[1, 2], [3, 4]] in [1, 2]"):  # fmt: skip
        with pytest.raises(TypeError):
            evaluate(text)
    got = evaluate("[] in [1, 2]")
    assert got.dtype == np.float64 and got.shape == (0,)


def test_membership_of_a_long_column():
    column = np.array(["a"] * 41 + ["x", "x"])
    got = evaluate('c in ["x", "q", "r", "s"]', c=column)
    assert got.tolist() == [False] * 41 + [True, True]


def test_operator_functions_are_looked_up_when_they_are_used(monkeypatch):
    calls = []
    monkeypatch.setattr(interp, "within_in", lambda left, right: calls.append((left, right)) or 1)
    monkeypatch.setattr(interp, "atom_not", lambda value: calls.append(value) or "not!")
    assert evaluate("1 in [1]") == 1 and evaluate("not 3") == "not!"
    assert calls[0][0] == 1 and calls[1] == 3
    monkeypatch.undo()
    assert evaluate("1 in [1]") is True


def test_get_functions_and_eval_are_looked_up_when_they_are_used(monkeypatch):
    table = {"one": lambda: 1}
    monkeypatch.setattr(interp, "get_functions", lambda: table)
    assert evaluate("one()") == 1 and interp.Eval({}).functions is table
    monkeypatch.undo()

    class Doubling(OracleEval):
        def number(self, tree):
            return 2 * super().number(tree)

    monkeypatch.setattr(interp, "Eval", Doubling)
    assert evaluate("1 + 2") == 6


def test_an_operation_assigned_onto_eval_takes_effect_everywhere(monkeypatch):
    """Assigned after import, as a caller patching the class would: every evaluation path sees
    it at once, and removing it brings the native walk back."""

    def add(self, tree):
        left, right = self._binary_op_visit(tree)
        return 10 * left + right

    engine = expression.Expression()
    before = expression._native_steps()["evaluate"]
    monkeypatch.setattr(interp.Eval, "add", add)
    assert evaluate("1 + 2") == 12
    assert interp.Eval({"a": 5}).visit(parse("a + 1 - 1")) == 50
    assert engine.solve("a + 1", {"a": 2}) == 21
    assert expression._native_steps()["evaluate"] == before
    monkeypatch.undo()
    assert evaluate("1 + 2") == 3 and engine.solve("a + 1", {"a": 2}) == 3
    assert expression._native_steps()["evaluate"] == before + 2


# ---------------------------------------------------------------------------------------------
# Hand-made trees: lark's Interpreter behaviour for every shape

class Duck:
    """Not a lark tree, but it has what lark's dispatch reads."""

    data = "number"
    children = [Token("NUMBER", "7")]


HAND_MADE = [
    ("visit", n("add", num("1"))),
    ("visit", n("add", num("1"), num("2"), num("3"))),
    ("visit", n("add", Token("NUMBER", "1"), num("2"))),
    ("visit", n("add", num("1"), Token("NUMBER", "2"))),
    ("visit", n("atom_neg")),
    ("visit", Tree("atom_neg", ())),
    ("visit", n("number")),
    ("visit", n("number", num("1"))),
    ("visit", n("paramlist", num("1"), Token("X", "y"), 5)),
    ("visit", n("function", Token("NAME", "sum"))),
    ("visit", n("function", Token("NAME", "nope"))),
    ("visit", n("function", Token("NAME", "sum"), num("5"))),
    ("visit", n("function", Token("NAME", "concatenate"), string('"abc"'))),
    ("visit", n("function", num("1"), num("2"))),
    ("visit", n("function", Token("NAME", "sum"), arr(num("1")), Token("EXTRA", "x"))),
    ("visit", n("conditional", num("1"), num("2"))),
    ("visit", n("conditional", num("1"), n("true"), Token("X", "never"))),
    ("visit", Tree("add", (num("1"), num("2")))),
    ("visit", Tree("arguments_list", (num("1"), Token("A", "b")))),
    ("visit", Tree(5, [])),
    ("visit", n("_str", num("1"))),
    ("visit", n("variables")),
    ("visit", n("cpp_var", Token("NAME", 5))),
    ("visit", n("str_var", Token("ESCAPED_STRING_SINGLE", "'"))),
    ("visit", n("array", var("xs"))),
    ("visit", n("array", num("5"))),
    ("visit", n("array", n("arguments", num("1"), num("2")))),
    ("visit", n("arguments", num("1"), Token("T", "x"))),
    ("visit", n("add", Duck(), num("1"))),
    ("visit", Duck()),
    ("visit", 5),
    ("visit", Token("NAME", "a")),
    ("number", n("atom_neg", num("123"))),
    ("add", 5),
    ("conditional", parse("a if 1 else b")),
    ("_binary_op_visit", n("add", num("1"))),
    ("_cpp_var", "nope"),
    ("_str", 12345),
    ("_str", Token("X", '"hi"')),
    ("_number", 5),
    ("_number", Token("NUMBER", "3")),
    ("_number", "x"),
]


@pytest.mark.parametrize("method, tree", HAND_MADE, ids=[f"{m}-{case_id(t)}"[:60] for m, t in HAND_MADE])
def test_hand_made_trees_as_lark_interprets_them(method, tree):
    variables = {"a": 1, "b": 2.5, "5": "five", "xs": np.array([1, 2, 3])}
    got = observed(lambda: getattr(interp.Eval(dict(variables)), method)(tree))
    expected = observed(lambda: getattr(OracleEval(dict(variables)), method)(tree))
    assert_same_observed(got, expected, method, tree)


def test_children_that_are_not_a_list_or_tuple():
    def tree():
        return Tree("add", iter([num("1"), num("2")]))

    assert interp.Eval({}).visit(tree()) == OracleEval({}).visit(tree()) == 3
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        interp.Eval({}).visit(Tree("add", 5))


def test_unknown_kinds_naming_attributes_dispatch_to_them():
    with pytest.raises(RecursionError):
        interp.Eval({}).visit(n("visit"))
    assert interp.Eval({}).visit(n("_str", num("1"))) == str(n("_str", num("1")))[1:-1]


# ---------------------------------------------------------------------------------------------
# Subclasses and instances that redefine operations


def _redefinitions(log):
    class AddX:
        def add(self, tree):
            log.append("add")
            return "X"

    class LogVariable:
        def _cpp_var(self, name):
            log.append(("var", name))
            return super()._cpp_var(name)

    class LogVisit:
        def visit(self, tree):
            log.append(("visit", str(tree.data)))
            return super().visit(tree)

    class SwapOperands:
        def _binary_op_visit(self, tree):
            left, right = super()._binary_op_visit(tree)
            return right, left

    class Default:
        def __default__(self, tree):
            log.append("default")
            return ["D"]

    class Hundred:
        def _number(self, value):
            return 100

    class Fixed:
        def _fix_div_by_zero(self, div_func, left, right):
            log.append(("fix", div_func.__name__))
            return "fixed"

    class LogVisitTree:
        def _visit_tree(self, tree):
            log.append(("_visit_tree", str(tree.data)))
            return super()._visit_tree(tree)

    class VariablesProperty:
        @property
        def variables(self):
            log.append("variables")
            return {"a": 10, "b": 20}

        @variables.setter
        def variables(self, value):
            pass

    return [AddX, LogVariable, LogVisit, SwapOperands, Default, Hundred, Fixed, LogVisitTree,
            VariablesProperty]  # fmt: skip


REDEFINED_TEXTS = ["1 + 2 * 3", "a - b", "[a, b] if a < b else -a", "f()", "sum([1, 2])",
                   "a / 0 + 7 // 2", "not a or b in [1, 2]", "concatenate(a, 'b')"]  # fmt: skip


@pytest.mark.parametrize("index", range(9))
def test_subclass_redefinitions_are_used(index):
    for text in REDEFINED_TEXTS:
        runs = []
        for base in (interp.Eval, OracleEval):
            log = []
            cls = type("Sub", (_redefinitions(log)[index], base), {})
            runs.append((observed(lambda: cls({"a": 1, "b": 2}).visit(parse(text))), log))
        (got, got_log), (expected, expected_log) = runs
        assert_same_observed(got, expected, text)
        assert got_log == expected_log, text


def test_instance_attribute_and_v_args_redefinitions():
    ev = interp.Eval({"a": 1})
    ev.add = lambda tree: "instance"
    assert ev.visit(parse("a + 1")) == "instance"
    assert ev.visit(parse("[a + 1]")).tolist() == ["instance"]

    @v_args(inline=True)
    class Inline(interp.Eval):
        def add(self, left, right):
            return ("add", left, right)

    assert Inline({}).visit(parse("1 + 2")) == ("add", num("1"), num("2"))


def test_a_subclass_that_redefines_nothing_evaluates_natively():
    class Plain(interp.Eval):
        def __init__(self, variables):
            super().__init__(variables)
            self.extra = 1

    assert Plain({"a": 2}).visit(parse("a * 3")) == 6
    assert interp.Eval.add(Plain({"a": 2}), parse("a + 3")) == 5
    with pytest.raises(AttributeError):
        interp.Eval.add(object(), parse("1 + 2"))


# ---------------------------------------------------------------------------------------------
# Depth, threads, references


def test_long_and_deep_expressions():
    assert evaluate(" + ".join(["1"] * 5000)) == 5000
    assert evaluate("-" * 5000 + "1") == 1
    assert evaluate("(" * 3000 + "a" + ")" * 3000, a=7) == 7
    assert evaluate(" if True else ".join(["1"] * 3000)) == 1
    assert evaluate("sum(" * 500 + "[1]" + ")" * 500) == 1
    deep = n("number", Token("NUMBER", "1"))
    for _ in range(5000):
        deep = n("atom_neg", deep)
    assert interp.Eval({}).visit(deep) == 1
    with pytest.raises(RecursionError):
        evaluate("-" * 30000 + "1")


def test_deep_expressions_on_a_thread_with_a_small_stack():
    results = []
    # Made and freed on this thread: CPython 3.13 itself overflows a small stack freeing a
    # chain of 5000 lark trees.
    deep = num("1")
    for _ in range(5000):
        deep = n("atom_neg", deep)

    def run():
        try:
            results.append(evaluate(" + ".join(["a"] * 5000), a=1))
            results.append(evaluate("(" * 15000 + "1" + ")" * 15000))
            results.append(interp.Eval({}).visit(deep))
        except BaseException as e:  # noqa: BLE001
            results.append(e)

    old = threading.stack_size(256 * 1024)
    try:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(old)
    assert results == [5000, 1, 1]


def test_evaluations_keep_reference_counts(no_leaks):
    # A text made at run time: a literal may be a constant that the interpreter shares with
    # code elsewhere, whose caches move its count.
    a, b = np.array([1.5, 2.5]), "".join(["te", "xt"])
    variables = {"a": a, "b": b, "n": 2**70}
    for text in ["a * 2 + 1 if n > 0 else 0", "[a, a]", "sum(a) / 0", "b + b", "missing",
                 "unknown(a)", "b / 2", "[n, a]", "a in [1.5]", "not a"]:  # fmt: skip
        no_leaks(lambda: interp.evaluate_expression(text, variables), a, b)
        tree = parse(text)
        no_leaks(lambda: interp.Eval(variables).visit(tree), a, b, tree)


def test_evaluation_of_a_cached_tree_keeps_no_values():
    text = "[a, a] + 1"
    a = np.array([1.0, 2.0])
    evaluate(text, a=a)
    gc.collect()
    count = sys.getrefcount(a)
    for _ in range(100):
        evaluate(text, a=a)
    gc.collect()
    assert sys.getrefcount(a) == count


# ---------------------------------------------------------------------------------------------
# Generated expressions against the oracle

ATOMS = ["a", "b", "c", "'a'", "`b`", "1", "0", "2.5", ".5", "1e3", "007", '"x"', '""', "True",
         "False", "None", "d", "[]", "[1, 2]", "[a]", "[1.5, None]", '["p", 2]']  # fmt: skip
CALLS_1 = ["sum", "exp", "cumsum", "nope"]
CALLS_2 = ["concatenate", "round", "cast_float"]
BINARY = ["+", "-", "*", "/", "//", "%", "==", "!=", "<", "<=", ">", ">=", "and", "or", "in",
          "not in"]  # fmt: skip


def _texts(depth):
    atom = st.sampled_from(ATOMS)
    if depth == 0:
        return atom
    sub = _texts(depth - 1)
    return st.one_of(
        atom,
        st.tuples(sub, st.sampled_from(BINARY), sub).map(lambda t: f"({t[0]} {t[1]} {t[2]})"),
        st.tuples(st.sampled_from(["-", "+", "not "]), sub).map(lambda t: f"{t[0]}({t[1]})"),
        st.tuples(sub, sub, sub).map(lambda t: f"({t[0]} if {t[1]} else {t[2]})"),
        st.tuples(sub, sub).map(lambda t: f"[{t[0]}, {t[1]}]"),
        st.tuples(st.sampled_from(CALLS_1), sub).map(lambda t: f"{t[0]}({t[1]})"),
        st.tuples(st.sampled_from(CALLS_2), sub, sub).map(lambda t: f"{t[0]}({t[1]}, {t[2]})"),
    )


VALUES = st.one_of(
    st.integers(-3, 3), st.floats(), st.booleans(), st.text(max_size=2), st.none(),
    st.lists(st.integers(-2, 2), min_size=2, max_size=2).map(np.array),
    st.lists(st.floats(-3, 3), min_size=2, max_size=2).map(np.array),
)  # fmt: skip


# Scalars at the edges of what the compiled program computes unboxed: 64-bit overflow, ints
# beyond 2**53 beside floats, signed zeros, the float extremes, numpy's float64 (which only the
# division guard reads natively), and values it leaves to the host.
BOUNDARY_SCALARS = st.sampled_from([
    2**63 - 1, -(2**63), 2**63, -(2**63) - 1, 2**53 + 1, -(2**53) - 1, 3, -1, 0, True, False,
    -0.0, 0.0, 1e308, -1e308, 5e-324, 2.5, float("nan"), float("inf"), np.float64(2.5),
    np.float64(-0.0), np.float64(1e308), np.float64(5e-324), np.int64(7), "s", None,
])  # fmt: skip
SCALAR_OPS = ["+", "-", "*", "/", "//", "%", "==", "!=", "<", "<=", ">", ">=", "and", "or"]


def _scalar_texts(depth):
    leaf = st.sampled_from(["a", "b", "c", "2", "0.5", "True"])
    if depth == 0:
        return leaf
    sub = _scalar_texts(depth - 1)
    return st.one_of(
        leaf,
        st.tuples(sub, st.sampled_from(SCALAR_OPS), sub).map(lambda t: f"({t[0]} {t[1]} {t[2]})"),
        st.tuples(st.sampled_from(["-", "+", "not "]), sub).map(lambda t: f"{t[0]}({t[1]})"),
        st.tuples(sub, sub, sub).map(lambda t: f"({t[0]} if {t[1]} else {t[2]})"),
    )


@settings(max_examples=3000, deadline=None, suppress_health_check=list(HealthCheck))
@given(_scalar_texts(3), BOUNDARY_SCALARS, BOUNDARY_SCALARS, BOUNDARY_SCALARS)
def test_scalar_boundaries_match_the_oracle(text, a, b, c):
    """The compiled program keeps host scalars unboxed between steps: every value, type,
    error and warning is still the host's (and numpy's) own."""
    variables = {"a": a, "b": b, "c": c}
    expected = observed(lambda: oracle_evaluate(text, dict(variables)))
    assert_same_observed(observed(lambda: evaluate(text, **variables)), expected, text)


def test_evaluate_expression_runs_the_compiled_program():
    before = expression._native_steps()
    assert evaluate("a * 2 + 1 if a > 0 else -a", a=3) == 7
    after = expression._native_steps()
    assert after["program"] - before["program"] == 1
    # A hand-made tree is compiled for its one evaluation, not as a parsed text's program.
    assert interp.Eval({"a": 3}).visit(parse("a * 2")) == 6
    assert expression._native_steps()["program"] == after["program"]


@settings(max_examples=1500, deadline=None, suppress_health_check=list(HealthCheck))
@given(_texts(3), VALUES, VALUES, VALUES)
def test_generated_expressions_match_the_oracle(text, a, b, c):
    def variables():
        return {k: v.copy() if isinstance(v, np.ndarray) else v for k, v in zip("abc", (a, b, c))}

    logging.disable(logging.CRITICAL)  # to_upper's deprecation notices
    try:
        expected = observed(lambda: oracle_evaluate(text, variables()))
        got = observed(lambda: interp.evaluate_expression(text, variables()))
        assert_same_observed(got, expected, text)
        got = observed(lambda: interp.Eval(variables()).visit(parse(text)))
        assert_same_observed(got, expected, text)
    finally:
        logging.disable(logging.NOTSET)
