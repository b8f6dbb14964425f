import helpers  # noqa: F401  (loading order: helpers, then expression)
import contextlib
import importlib
import inspect
import logging
import math
import os
import re
import signal
import sys
import threading
import time
import tracemalloc
import types
import typing
import warnings
from decimal import Decimal

import expression
from oracles import run_python as run
import numpy as np
import pandas as pd
import pytest
from lark import Token, Tree
from lark.exceptions import UnexpectedToken

import quorvex.sdk.engines.expression as package
from quorvex.config import settings
from quorvex.sdk.engines.expression import base, interpreter, validator
from quorvex.sdk.engines.expression.base import ExpressionEngine
from quorvex.sdk.engines.expression.functions import math as math_functions
from quorvex.sdk.engines.expression.functions.base import get_functions
from quorvex.sdk.engines.helpers import formater

KEY = "ENGINES_EXPRESSION_DEFAULT_DATA_TYPES"


@pytest.fixture
def engine():
    return ExpressionEngine()




# ---------------------------------------------------------------------------------------------
# The module and the class


def test_expression_is_the_engine_class_in_both_entry_modules():
    assert expression.Expression is ExpressionEngine
    assert package.Expression is ExpressionEngine


def test_module_names_in_import_order():
    names = [n for n in vars(base) if not n.startswith("__")]
    assert names == [
        "Any",
        "Tree",
        "settings",
        "Logger",
        "validator",
        "REMOVE_QUOTE_TYPES",
        "evaluate_expression",
        "parser",
        "tokenize_expression",
        "log",
        "ExpressionEngine",
    ]
    assert base.Tree is Tree and base.settings is settings and base.validator is validator
    for name in ("REMOVE_QUOTE_TYPES", "evaluate_expression", "parser", "tokenize_expression"):
        assert getattr(base, name) is getattr(interpreter, name)
    assert base.log.name == "quorvex.sdk.engines.expression.base"


def test_class_shape():
    assert ExpressionEngine.__bases__ == (object,)
    assert ExpressionEngine.__module__ == "quorvex.sdk.engines.expression.base"
    assert ExpressionEngine.__qualname__ == "ExpressionEngine"
    methods = [n for n, v in vars(ExpressionEngine).items() if callable(v)]
    assert methods == [
        "__init__",
        "_get_data",
        "_sanitize_input",
        "_sanitize_output",
        "get_tokens",
        "tokenize",
        "is_valid_expression",
        "solve",
    ]
    sig = inspect.signature
    assert str(sig(ExpressionEngine.solve)) == "(self, expression: str, args)"
    assert str(sig(ExpressionEngine.tokenize)) == "(self, expression: str) -> list[lark.tree.Tree]"
    assert str(sig(ExpressionEngine.is_valid_expression)) == "(self, expression: str) -> bool"
    assert str(sig(ExpressionEngine._get_data)) == "(self, x: lark.tree.Tree)"
    assert sig(ExpressionEngine._sanitize_input).parameters["args"].annotation == dict[
        str, typing.Any
    ]
    get_tokens = sig(ExpressionEngine.get_tokens)
    assert get_tokens.parameters["data_types"].default is getattr(settings, KEY)
    assert get_tokens.parameters["data_types"].annotation == tuple[str]
    assert get_tokens.return_annotation is frozenset


def test_engine_holds_the_parsers_parse(engine):
    assert vars(engine) == {"parser": interpreter.parser.parse}
    first, second = engine.parser("x + 1"), engine.parser("x + 1")
    assert first == second and first is not second  # not cached
    assert first is not interpreter.parse_expression("x + 1")


def test_init_reads_the_parser_global_at_each_call(monkeypatch):
    class Parser:
        def parse(self, text):
            return "parsed " + text

    monkeypatch.setattr(base, "parser", Parser())
    assert ExpressionEngine().parser("x") == "parsed x"


def test_load_order_and_logger():
    result = run(
        """
        import sys, types
        import quorvex.core.log as real
        seen = []
        class Logger:
            def __init__(self, **kwargs):
                global base
                base = sys.modules["quorvex.sdk.engines.expression.base"]
                seen.append((kwargs, "quorvex.sdk.engines.expression.interpreter" in sys.modules,
                             hasattr(base, "tokenize_expression"), hasattr(base, "ExpressionEngine")))
        real.Logger = Logger
        import helpers, expression
        print([s for s in seen if s[0]["name"] == base.__name__])
        """
    )
    # Created once, after the imports and before the class.
    assert result.stdout.strip() == (
        "[({'name': 'quorvex.sdk.engines.expression.base'}, True, True, False)]"
    ), result.stderr


@pytest.mark.parametrize(
    "setup, error",
    [
        pytest.param(
            "import quorvex.config as c; c.settings = object()", "AttributeError", id="no-setting"
        ),
        pytest.param(
            "import quorvex.core.log as l; del l.Logger", "ImportError", id="no-logger"
        ),
    ],
)
def test_a_failed_step_fails_the_import(setup, error):
    result = run(
        f"""
        {setup}
        import helpers
        try:
            import expression
        except Exception as e:
            print(type(e).__name__)
        """
    )
    assert result.stdout.strip() == error, result.stderr


# ---------------------------------------------------------------------------------------------
# tokenize, get_tokens, _get_data, is_valid_expression


def test_tokenize_lists_the_cached_nodes(engine):
    nodes = engine.tokenize("x + y")
    assert [n.data for n in nodes] == ["add", "cpp_var", "cpp_var"]
    assert nodes[0].children == [nodes[1], nodes[2]]
    assert nodes[1].children == [Token("NAME", "x")] and nodes[2].children == [Token("NAME", "y")]
    again = engine.tokenize("x + y")
    assert again is not nodes and all(a is b for a, b in zip(again, nodes))
    assert nodes[0] is interpreter.parse_expression("x + y")


def test_tokenize_raises_the_parse_error(engine):
    with pytest.raises(UnexpectedToken, match="Unexpected token Token"):
        engine.tokenize("x + y +")


GET_TOKENS = [
    pytest.param("x + y", None, {"x", "y"}, id="default"),
    pytest.param('x + y + "hello" + z', ("string",), {"hello"}, id="string"),
    pytest.param("x + 'x' + `x`", None, {"x"}, id="bare-quoted-backticks"),
    pytest.param("sum(x) + 1.50", ("function",), {"sum"}, id="function"),
    pytest.param("sum(x) + 1.50", ["number"], {"1.50"}, id="number-as-written-list"),
    pytest.param("x + None + y", {"cpp_var"}, {"x", "y"}, id="set"),
    pytest.param("x + 'a b' + \"q\"", frozenset({"str_var", "string"}), {"a b", "q"}, id="frozen"),
    pytest.param("[] + f()", ("arguments", "cpp_var"), IndexError, id="arguments-node"),
    pytest.param("x + None + y", ("null",), IndexError, id="null"),
    pytest.param("x + None + y", ("add",), AttributeError, id="add"),
    pytest.param("x", ("add",), set(), id="absent-kind"),
    pytest.param("x + 'y'", "cpp_var str_var", {"x", "y"}, id="str-setting-is-substring-test"),
    pytest.param("x + 'y'", "cpp_var", {"x"}, id="str-setting"),
]


@pytest.mark.parametrize("text, data_types, expected", GET_TOKENS)
def test_get_tokens(engine, text, data_types, expected):
    args = () if data_types is None else (data_types,)
    if isinstance(expected, type):
        with pytest.raises(expected):
            engine.get_tokens(text, *args)
        with pytest.raises(expected):  # and again, from the cached entry
            engine.get_tokens(text, *args)
        return
    for _ in range(2):
        got = engine.get_tokens(text, *args)
        assert type(got) is frozenset and got == expected


def test_get_tokens_asks_a_collection_of_its_own_once_per_node(engine):
    asked = []

    class Kinds:
        def __contains__(self, kind):
            asked.append(kind)
            return kind == "cpp_var"

    assert engine.get_tokens("x + f(y, 1)", Kinds()) == {"x", "y"}
    assert asked == ["add", "cpp_var", "function", "arguments_list", "cpp_var", "number"]


def test_get_tokens_default_is_read_at_import(engine, monkeypatch):
    monkeypatch.setattr(type(settings), KEY, ("string",))
    assert engine.get_tokens('x + "s"') == {"x"}


@pytest.mark.parametrize(
    "kind, text, expected",
    [
        pytest.param("str_var", "'Hello'", "Hello", id="str-var"),
        pytest.param("string", '"Hello"', "Hello", id="string"),
        pytest.param("cpp_var", "'Hello'", "'Hello'", id="other-kind"),
        pytest.param("str_var", "`a\\nb`", "a\\nb", id="escapes-stay"),
    ],
)
def test_get_data(engine, kind, text, expected):
    assert engine._get_data(Tree(kind, [Token("ESCAPED_STRING_SINGLE", text)])) == expected

    class Node:  # anything with data, children and the child's value
        data = kind
        children = [type("Child", (), {"value": text})()]

    assert engine._get_data(Node()) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("x + y", True),
        ("x + y +", False),
        ("unknown(nobody)", True),
        ("[-not 3]", False),
        ("", False),
        (None, False),
        (5, False),
    ],
)
def test_is_valid_expression(engine, text, expected):
    assert engine.is_valid_expression(text) is expected


def test_is_valid_expression_lets_interrupts_through():
    class Engine(ExpressionEngine):
        def tokenize(self, expression):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Engine().is_valid_expression("x")


# ---------------------------------------------------------------------------------------------
# The sanitize steps


def test_sanitize_steps(engine):
    original = np.array([7, 8, 9])
    converted = engine._sanitize_input({"a": [1, 2], "b": original, "c": 3})
    assert list(converted) == ["a", "b", "c"] and converted["c"] == 3
    assert converted["b"] is not original and np.array_equal(converted["b"], original)
    assert engine._sanitize_output(np.array([1.0, math.nan])) == [1.0, None]
    with pytest.raises(ValueError, match="Invalid type for scalar argument k, 1, <class 'decimal"):
        engine._sanitize_input({"ok": 1, "k": Decimal(1)})
    with pytest.raises(ValueError, match="Invalid type for vectorial argument None"):
        engine._sanitize_output(np.zeros((2, 2)))


# ---------------------------------------------------------------------------------------------
# solve

X, Y = 1.0, np.array([2.0, -1.0])
KIND = ["a", "b", "c", "d", "e", "f"]
MANY = [f"v{i}" for i in range(20)]

SOLVE = [
    pytest.param("x + y", {"x": 1, "y": 2, "z": 3}, 3, id="extra-dropped"),
    pytest.param("x + y + 1", {"x": 1, "y": 2, "z": 3}, 4, id="extra-dropped-2"),
    pytest.param("x + y", {"x": 1, "y": 2, "d": Decimal(1), "m": {}}, 3, id="never-validated"),
    pytest.param("'x'", {"x": math.nan}, None, id="quoted-nan"),
    pytest.param("`x` + 'x' + x", {"x": 1}, 3, id="quoted-name-is-the-variable"),
    pytest.param("True and False", {}, False, id="no-names"),
    pytest.param("(True if 1 else False) + 1", {}, 2, id="no-names-2"),
    pytest.param("2 if 1 < sum([1,2]) else 3", {}, 2, id="function-name-is-no-variable"),
    pytest.param('"x" in ["x"] or kind in ["d", "z"]', {"kind": KIND},
                 [True] * 6, id="double-quoted-is-literal"),
    pytest.param('kind in ["d", "z"]', {"kind": KIND},
                 [False, False, False, True, False, False], id="list-argument-is-array"),
    pytest.param("True or [False, True]", {}, [True, True], id="array-to-list"),
    pytest.param("[True if 1 else False, 1]", {}, [1, 1], id="int-array"),
    pytest.param("X+1 if False else Y+1 > 0", {"X": X, "Y": Y}, [True, False], id="mask"),
    pytest.param("X+1 if True else Y+1", {"X": X, "Y": 2.0}, 2.0, id="float"),
    pytest.param("X+1 if False else Y+1 if False else 0", {"X": X, "Y": 2.0}, 0, id="int"),
    pytest.param("X+1 if False else Y+1 > 0", {"X": X, "Y": 2.0}, True, id="bool"),
    pytest.param('False or "abc"', {}, "abc", id="text"),
    pytest.param("1 if True else missing_name", {}, 1, id="branch-not-taken"),
    pytest.param("x", {"x": np.array(["a", None, "c"], dtype=object)}, ["a", None, "c"],
                 id="object-text-array"),
    pytest.param(" + ".join(MANY), {n: i for i, n in enumerate(MANY)}, sum(range(len(MANY))),
                 id="many-arguments"),
]


@pytest.mark.parametrize("text, args, expected", SOLVE)
def test_solve(engine, text, args, expected):
    before = dict(args)
    got = engine.solve(text, args)
    assert got == expected and type(got) is type(expected)
    if isinstance(expected, list):
        assert [type(v) for v in got] == [type(v) for v in expected]
    assert args.keys() == before.keys() and all(args[k] is before[k] for k in args)


SOLVE_ERRORS = [
    pytest.param("x + y +", None, UnexpectedToken, "Unexpected token Token", id="parse-first"),
    pytest.param("x", None, AttributeError, "'NoneType' object has no attribute 'items'",
                 id="args-none"),
    pytest.param("x", [("x", 1)], AttributeError, "'list' object has no attribute 'items'",
                 id="args-list"),
    pytest.param("x / 2", {"x": Decimal(5)}, ValueError,
                 "Invalid type for scalar argument x, 5, <class 'decimal.Decimal'>", id="decimal"),
    pytest.param("x + y", {"x": 1}, KeyError, "Variable not found: 'y'", id="missing-variable"),
    pytest.param("y + x", {"a": 1, "x": Decimal(1), "y": {}}, ValueError,
                 "scalar argument x, 1,", id="first-bad-in-callers-order"),
    pytest.param("[[1]]", {}, ValueError, "Invalid type for vectorial argument None", id="2d"),
    pytest.param("x", {"x": [1, [2]]}, ValueError,
                 "Invalid type for vectorial argument x, [1, [2]], <class 'list'>", id="nested"),
]


@pytest.mark.parametrize("text, args, error, message", SOLVE_ERRORS)
def test_solve_errors(engine, text, args, error, message):
    with pytest.raises(error) as caught:
        engine.solve(text, args)
    assert message in str(caught.value)


def test_unnamed_arguments_change_nothing(engine):
    rng = np.random.default_rng(5)
    kinds = rng.choice(["r", "s", "t"], 43)
    source = np.array(list(rng.choice(["v", "w"], 39)) + [None] * 4, dtype=object)
    args = {f"num{i}": rng.standard_normal(43) for i in range(8)}
    args.update(kind=kinds, source=source, empty1=[None] * 43, empty2=np.array([None] * 43))
    got = engine.solve("'kind' == \"r\" and 'source' == \"v\"", args)
    assert got == [bool(k == "r" and s == "v") for k, s in zip(kinds, source)]
    assert engine.solve("kind in [\"s\", \"t\"]", args) == [k in ("s", "t") for k in kinds]


def test_solve_reads_the_mapping_once_through_items(engine):
    class Args(dict):
        calls = 0

        def items(self):
            Args.calls += 1
            return super().items()

    assert engine.solve("x * 2", Args(x=2, y=Decimal(1))) == 4
    assert Args.calls == 1


def test_solve_follows_the_setting_at_each_call(engine, monkeypatch):
    assert engine.solve("'x' + y", {"x": 1, "y": 2}) == 3
    monkeypatch.setattr(type(settings), KEY, ("cpp_var",))
    with pytest.raises(KeyError, match="Variable not found: 'x'"):
        engine.solve("'x' + y", {"x": 1, "y": 2})
    monkeypatch.setattr(type(settings), KEY, ["cpp_var", "str_var"])
    assert engine.solve("'x' + y", {"x": 1, "y": 2}) == 3
    monkeypatch.setattr(type(settings), KEY, ("null", "cpp_var"))
    with pytest.raises(IndexError):
        engine.solve("x + None", {"x": 1})
    monkeypatch.delattr(type(settings), KEY)
    with pytest.raises(AttributeError, match=KEY):
        engine.solve("x", {"x": 1})


# ---------------------------------------------------------------------------------------------
# What solve reaches through the instance and the module


class Recording(ExpressionEngine):
    """Each override records its call and changes the outcome visibly."""

    def __init__(self, which):
        super().__init__()
        self.which, self.calls = which, []

    def tokenize(self, expression):
        self.calls.append("tokenize")
        nodes = super().tokenize(expression)
        return nodes[:2] if self.which == "tokenize" else nodes

    def _get_data(self, x):
        self.calls.append("_get_data")
        data = super()._get_data(x)
        return data.upper() if self.which == "_get_data" else data

    def _sanitize_input(self, args):
        self.calls.append("_sanitize_input")
        out = super()._sanitize_input(args)
        return {k: v * 10 for k, v in out.items()} if self.which == "_sanitize_input" else out

    def _sanitize_output(self, result):
        self.calls.append("_sanitize_output")
        out = super()._sanitize_output(result)
        return ("out", out) if self.which == "_sanitize_output" else out


OVERRIDES = [
    pytest.param("tokenize", KeyError, id="tokenize"),  # y is left out
    pytest.param("_get_data", KeyError, id="get-data"),  # keeps X and Y, not x and y
    pytest.param("_sanitize_input", 30, id="sanitize-input"),
    pytest.param("_sanitize_output", ("out", 3), id="sanitize-output"),
]


@pytest.mark.parametrize("which, expected", OVERRIDES)
def test_subclass_overrides_change_solve(which, expected):
    engine = Recording(which)
    args = {"x": 1, "y": 2, "X": 10, "Y": 20}
    if isinstance(expected, type):
        with pytest.raises(expected):
            engine.solve("x + y", args)
        return
    assert engine.solve("x + y", args) == expected
    assert engine.calls == [
        "tokenize", "_get_data", "_get_data", "_sanitize_input", "_sanitize_output"
    ]


def changed(which):
    """The class's method `which`, changed the way Recording changes it."""
    original = vars(ExpressionEngine)[which]
    return {
        "tokenize": lambda self, e: original(self, e)[:2],
        "_get_data": lambda self, x: original(self, x).upper(),
        "_sanitize_input": lambda self, a: {k: v * 10 for k, v in original(self, a).items()},
        "_sanitize_output": lambda self, r: ("out", original(self, r)),
    }[which]


@pytest.mark.parametrize("which, expected", OVERRIDES)
def test_instance_and_class_attributes_change_solve(which, expected, monkeypatch):
    args = {"x": 1, "y": 2, "X": 10, "Y": 20}
    engine, plain = ExpressionEngine(), ExpressionEngine()
    setattr(engine, which, types.MethodType(changed(which), engine))

    def check(e):
        if isinstance(expected, type):
            with pytest.raises(expected):
                e.solve("x + y", args)
        else:
            assert e.solve("x + y", args) == expected

    check(engine)
    assert plain.solve("x + y", args) == 3  # other instances keep the class's method
    monkeypatch.setattr(ExpressionEngine, which, changed(which))
    check(plain)
    monkeypatch.undo()
    assert plain.solve("x + y", args) == 3


class Plain(ExpressionEngine):
    extra = 1


NATIVE = [
    pytest.param(ExpressionEngine, "x + y * 2", {"x": 1, "y": 2, "unused": "u"}, 5, id="scalars"),
    pytest.param(ExpressionEngine, "sum(x * w) / sum(w)", {"x": [1.0, 3.0], "w": [1, 1]}, 2.0,
                 id="arrays-and-calls"),
    pytest.param(ExpressionEngine, "'a b' if s in [\"t\"] else -1", {"s": "t", "a b": 7}, 7,
                 id="quoted-and-membership"),
    pytest.param(Plain, "x * y", {"x": 3, "y": 4}, 12, id="subclass-without-overrides"),
]  # fmt: skip


@pytest.mark.parametrize("cls, text, args, expected", NATIVE)
def test_plain_solves_run_every_step_natively(cls, text, args, expected):
    """A lost fast path changes no result, only the time: the engine's count of native steps
    shows it. A plain solve evaluates with the text's compiled program."""
    engine = cls()
    for _ in range(2):  # a fresh text, then a cached one
        before = expression._native_steps()
        assert engine.solve(text, args) == expected
        after = expression._native_steps()
        steps = [after[k] - before[k] for k in ("solve", "evaluate", "program")]
        assert steps == [1, 1, 1]


class HashedKey(str):
    """A key that records each hash the engine asks of it."""

    calls: list = []

    def __hash__(self):
        self.calls.append(str(self))
        return str.__hash__(self)


def test_a_key_that_runs_code_sends_solve_through_the_walk():
    """Looking the names up directly would hash no key (the dict keeps the hashes); the walk
    over the arguments asks each key."""
    HashedKey.calls = []
    assert ExpressionEngine().solve("x + y", {HashedKey("x"): 1, "y": 2}) == 3
    assert "x" in HashedKey.calls


def test_str_keys_after_another_key_left_still_solve_natively():
    args = {"x": 1, 0: None, "y": 2}
    del args[0]  # the dict's table still takes any key
    assert ExpressionEngine().solve("x + y", args) == 3
    before = expression._native_steps()["program"]
    assert ExpressionEngine().solve("x + y", args) == 3
    assert expression._native_steps()["program"] == before + 1


def test_names_read_alike_whatever_key_objects_a_caller_uses():
    """A cached text reads its names by value: interned keys, equal keys built at run time and
    a missing key give what they gave the first time."""
    engine = ExpressionEngine()
    text = "alpha * 2 + beta"
    built = ["".join(["al", "pha"]), "".join(["be", "ta"])]
    for _ in range(2):
        assert engine.solve(text, {"alpha": 1, "beta": 2}) == 4
        assert engine.solve(text, dict(zip(built, [3, 4]))) == 10
        with pytest.raises(KeyError, match="Variable not found: 'beta'"):
            engine.solve(text, {"alpha": 1, "Beta": 2})


def test_converted_arguments_may_take_results_but_the_callers_never_do(engine):
    """A converted array used for the last time may take an operation's result in place (it is
    the solve's own copy); the caller's arrays stay as they were."""
    x = np.linspace(-1.0, 1.0, 40_000)  # large enough for numpy's temporaries rule
    w = np.arange(40_000) % 7
    kept = x.copy(), w.copy()
    text = "(x * 2 + x) / (w + 1) - x * w"
    assert engine.solve(text, {"x": x, "w": w}) == ((x * 2 + x) / (w + 1) - x * w).tolist()
    assert engine.solve("x + x", {"x": x}) == (x + x).tolist()
    assert np.array_equal(x, kept[0]) and np.array_equal(w, kept[1])


# ---------------------------------------------------------------------------------------------
# A caller's arrays handed to functions: as they are where the functions only read them, else
# copied; either way no step can tell


class Copying(ExpressionEngine):
    """Converts every argument through the instance's own step: each array is copied."""

    def _sanitize_input(self, args):
        return super()._sanitize_input(args)


class Sub(np.ndarray):
    pass


def caller_arrays():
    """Arrays of every kind a caller may pass, by name, made anew for each use."""
    big = np.arange(20.0)
    swapped = np.array([1.5, -2.0, 3.25, 0.0, 8.0]).astype(">f8")
    read_only = np.array([3.0, -1.5, 2.0, 2.0, 7.5])
    read_only.flags.writeable = False
    return {
        "float64": np.array([1.5, 2.5, -1.0, 4.0, 3.0]),
        "float64-gap": np.array([1.5, np.nan, -2.0, np.inf, 0.0]),
        "float32": np.array([1.5, 2.5, -1.0, 4.0, 3.0], dtype=np.float32),
        "float16": np.array([0.5, -1.0, 2.0, 0.25, 3.0], dtype=np.float16),
        "int64": np.array([3, -7, 2, 9, 0]),
        "int8": np.array([127, -128, 3, 1, -1], dtype=np.int8),
        "uint16": np.array([65535, 0, 7, 300, 1], dtype=np.uint16),
        "bool": np.array([True, False, True, True, False]),
        "complex": np.array([1 + 2j, -1j, 3, 0, 2.5]),
        "swapped": swapped,
        "swapped-int": np.array([5, -3, 0, 2, 1], dtype=">i4"),
        "read-only": read_only,
        "view": big[3:8],
        "strided": big[::4],
        "fortran-2d": np.asfortranarray(np.arange(6.0).reshape(3, 2)),
        "empty": np.array([], dtype=np.float64),
        "object": np.array([1.0, None, 3.0, None, 2.0], dtype=object),
        "text": np.array(["1", "2.5", "x", "20240229", ""]),
        "dates": np.array(["2024-01-31", "2024-02-29", "NaT", "2025-12-31", "2000-01-01"],
                          dtype="datetime64[D]"),
        "subclass": np.array([2.0, 1.0, -3.0, 5.0, 4.0]).view(Sub),
        "series": pd.Series([1.5, None, 3.0, -2.0, 8.0]),
        "series-int": pd.Series([4, 1, 9, 0, -6]),
    }


def state_of(value):
    """What a call could have changed of a caller's array: its cells, type and flags."""
    a = value.to_numpy() if isinstance(value, pd.Series) else value
    flags = {k: a.flags[k] for k in ("C_CONTIGUOUS", "F_CONTIGUOUS", "OWNDATA", "WRITEABLE",
                                      "ALIGNED", "WRITEBACKIFCOPY")}
    return a.tobytes(), a.dtype, a.shape, a.strides, flags, type(value)


def outcome_of(solve):
    try:
        return "value", repr(solve())
    except Exception as e:  # noqa: BLE001
        return type(e), str(e)


# Functions whose results change from call to call.
UNSTABLE = {"now", "today", "time", "str_random", "cnpj_random", "generate_cnpj"}


def formulas(name, function):
    """Calls of the function with the array `x` first: with arrays, and with the number 2, for
    every further argument up to its arity (three at most)."""
    params = inspect.signature(function).parameters.values()
    positional = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    required = max(sum(p.default is p.empty for p in positional), 1)
    most = min(len(positional) + 2 * any(p.kind is p.VAR_POSITIONAL for p in params), 3)
    for n in range(required, max(most, required) + 1):
        yield f"{name}({', '.join(['x'] + ['y'] * (n - 1))})"
        if n > 1:
            yield f"{name}({', '.join(['x'] + ['2'] * (n - 1))})"


def kit_warning_registries():
    """The kit's modules that hold a registry of the warnings raised from their code. The
    warnings machinery adds one at a module's first warning (numpy before 2.3 warns when the date
    package reads a numpy bool as an int), and the date package's native route runs only while
    its namespaces hold what they held when it registered: a test that leaves one behind sends
    the tests after it the per-element way."""
    return {name for name, m in list(sys.modules.items())
            if name.startswith("quorvex") and "__warningregistry__" in getattr(m, "__dict__", {})}


@pytest.mark.parametrize("replaced", [False, True], ids=["own", "replaced-by-a-callers"])
def test_every_function_over_a_callers_arrays_does_what_over_their_copies(monkeypatch, replaced):
    """Every function of the table, handed each kind of array, gives what it gives the copies
    that converting makes (value or error), on a fresh text and a cached one, and leaves the
    caller's arrays as they were; replaced in the table by a caller's function that calls it,
    that function is handed copies only."""
    table = get_functions()
    kinds = list(caller_arrays())
    plain, copying = ExpressionEngine(), Copying()
    differ, seen, arrays = [], [], []
    registries = kit_warning_registries()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        logging.disable(logging.CRITICAL)
        try:
            for name, function in list(table.items()):
                if name in UNSTABLE:
                    continue
                if replaced:
                    monkeypatch.setitem(table, name, spied(shares_with(seen, arrays), function))
                for text in formulas(name, function):
                    for i, kind in enumerate(kinds):
                        other = kinds[(i + 1) % len(kinds)]
                        mine = caller_arrays()
                        args = {"x": mine[kind], "y": mine[other]}
                        arrays[:] = [np.asarray(v) for v in args.values()]
                        before = [state_of(v) for v in args.values()]
                        for _ in range(2):
                            got = outcome_of(lambda: plain.solve(text, args))
                            want = outcome_of(lambda: copying.solve(text, args))
                            if got != want:
                                differ.append((text, kind, other, got, want))
                        if [state_of(v) for v in args.values()] != before:
                            differ.append((text, kind, other, "changed the caller's array"))
                monkeypatch.undo()
        finally:
            logging.disable(logging.NOTSET)
            for name in kit_warning_registries() - registries:
                del vars(sys.modules[name])["__warningregistry__"]
    assert differ == []
    assert not any(seen)
    assert len(seen) > 1000 if replaced else not seen


def test_a_write_through_map_is_seen_by_the_reads_after_it(engine):
    """One array per variable within a solve: `map` writes into the one it is given, and every
    read of the variable sees that array, while the caller's stays as it was."""
    for _ in range(2):
        x = np.array([1.0, 2.0, 3.0, 4.0])
        assert engine.solve("first(map(x, x > 0, 9)) + max(x)", {"x": x}) == 18.0
        assert engine.solve("sum(x) + sum(map(x, x > 2, 0))", {"x": x}) == 13.0
        assert engine.solve("len(x) + max(map(x, x > 0, -1)) + sum(x)", {"x": x}) == -1.0
        assert x.tolist() == [1.0, 2.0, 3.0, 4.0]


def shares_with(seen, arrays):
    """A spy's record: whether any array it was handed shares memory with one of `arrays`."""

    def note(value):
        if isinstance(value, np.ndarray):
            seen.append(any(np.shares_memory(value, a) for a in arrays))

    return note


def spied(note, f):
    def spy(*args, **kwargs):
        for value in args:
            note(value)
        return f(*args, **kwargs)

    return spy


def numpy_with(name, replacement):
    """numpy's namespace as a module holds it under `np`, with `name` replaced."""
    return types.SimpleNamespace(**{k: getattr(np, k) for k in dir(np) if not k.startswith("__")}
                                 | {name: replacement})


@pytest.mark.parametrize(
    "text, replace",
    [
        pytest.param("max(a) + len(a)", lambda mp, note: mp.setitem(
            get_functions(), "max", spied(note, get_functions()["max"])), id="table-entry"),
        pytest.param("sum(a) + len(a)", lambda mp, note: mp.setattr(
            math_functions, "float_vectorize", spied(note, math_functions.float_vectorize)),
            id="module-helper"),
        pytest.param("mean(a) - len(a)", lambda mp, note: mp.setattr(
            math_functions, "func_cast_float", spied(note, math_functions.func_cast_float)),
            id="module-function"),
        pytest.param("min(a) * len(a)", lambda mp, note: mp.setattr(
            np, "nanmin", spied(note, np.nanmin)), id="numpy-routine"),
        pytest.param("sum(a) + len(a)", lambda mp, note: mp.setattr(
            math_functions, "np", numpy_with("nansum", spied(note, np.nansum))),
            id="module-numpy"),
    ],
)
def test_what_a_caller_replaced_is_handed_copies(engine, monkeypatch, text, replace):
    """A function the table holds that is not the engine's own, or one whose steps a caller
    rebound, is handed the copy of a caller's array, as before; the other functions still read
    the caller's array as it is, and the results do not change."""
    a = np.array([2.0, -1.0, 5.0, 3.5])
    want = Copying().solve(text, {"a": a})
    seen = []
    replace(monkeypatch, shares_with(seen, [a]))
    for _ in range(2):
        assert engine.solve(text, {"a": a}) == want
    assert seen and not any(seen)
    assert a.tolist() == [2.0, -1.0, 5.0, 3.5]


def test_a_replaced_table_getter_runs_as_code_of_the_callers(engine, monkeypatch):
    """A table getter of the caller's runs when the formula is about to be evaluated: what it
    writes into their array by its own reference, the formula reads (the array is read where it
    lies, not copied before), and the engine itself writes nothing."""
    table = get_functions()

    def get_functions_writing():
        a[:] = 1.0
        return table

    monkeypatch.setattr(interpreter, "get_functions", get_functions_writing)
    for _ in range(2):
        a = np.array([2.0, -1.0, 5.0])
        assert engine.solve("max(a) + len(a)", {"a": a}) == 4.0
        assert a.tolist() == [1.0, 1.0, 1.0]


# ---------------------------------------------------------------------------------------------
# Code of the caller's that runs during a solve never reaches the caller's arrays through it


def writing(f, value=999):
    """`f`, after it writes `value` into the first cell of every array it is handed."""

    def write(*args, **kwargs):
        for a in args:
            if isinstance(a, np.ndarray) and a.size and a.flags.writeable:
                a.flat[0] = value
        return f(*args, **kwargs)

    return write


def by_a_callers_function(monkeypatch, change):
    """Runs `change` from a function of the caller's in the formula (`act(0) + ...`)."""

    def act(_):
        change()
        return 0

    monkeypatch.setitem(get_functions(), "act", act)
    return "act(0)"


def by_a_log_handler(monkeypatch, change):
    """Runs `change` where `display` logs its notice (`display(0) + ...`): code of the caller's
    that runs beside a formula of the engine's own functions, as another thread's may."""

    class Handler(logging.Handler):
        def emit(self, record):
            change()

    logger = logging.getLogger("quorvex.sdk.engines.expression.functions.miscellaneous")
    monkeypatch.setattr(logger, "handlers", [Handler()])
    monkeypatch.setattr(logger, "propagate", False)
    monkeypatch.setattr(logger, "disabled", False)
    return "display(0)"


TABLE = object()  # stands for the function table, which the test takes


# The names of numpy's namespace that numpy's own reductions read at each call, beside the
# routines the engine hands arrays to.
NUMPY_READ_NAMES = [
    "add", "multiply", "round", "nansum", "nancumsum", "nanprod", "nancumprod", "nanmax", "nanmin",
    "array", "sum", "prod", "cumsum", "cumprod", "fmax", "fmin", "asanyarray", "isnan", "copyto",
    "inexact", "amax", "amin", "power", "true_divide", "exp", "sqrt", "fabs", "sign", "absolute"]  # fmt: skip

READERS = ["sum(x)", "prod(x)", "max(x)", "min(x)", "len(x)", "mean(x)", "median(x)", "std(x)",
           "percentile(x, 50)", "absmax(x)", "average(x, x)"]  # fmt: skip

# What a caller may change: (the table or a module, a name in it, the value that the writing
# wrapper put there writes, the calls that then find it).
CHANGES = (
    [pytest.param(TABLE, r.split("(")[0], 999, [r], id=f"table-{r.split('(')[0]}") for r in READERS]
    + [
        pytest.param(math_functions, "float_vectorize", 999, ["sum(x)", "prod(x)", "max(x)"],
                     id="module-step"),
        pytest.param(math_functions, "func_cast_float", 999, ["mean(x)", "median(x)"],
                     id="module-function"),
        pytest.param(interpreter, "within_in", 2, ["(2 in x)"], id="operator-in"),
        pytest.param(interpreter, "atom_not", 0, ["sum(not x)"], id="operator-not"),
    ]
    + [pytest.param(np, name, 999, ["sum(x)", "prod(x)", "max(x)", "min(x)", "mean(x)"],
                    id=f"numpy-{name}") for name in NUMPY_READ_NAMES]
)  # fmt: skip


@pytest.mark.parametrize("when", [by_a_callers_function, by_a_log_handler])
@pytest.mark.parametrize("owner, name, value, calls", CHANGES)
def test_what_changes_during_a_solve_is_handed_copies(engine, monkeypatch, when, owner, name,
                                                       value, calls):
    """A table entry swapped, or a step of ours or numpy's rebound, while a formula runs, by a
    function of the caller's in it or by code of theirs that runs beside it, is judged at each
    call: it is handed a copy of the caller's array, which the rest of the formula then reads, and
    the results are those of a solve that copies every argument."""
    if owner is TABLE:
        owner = get_functions()
    get, put = (owner.__getitem__, owner.__setitem__) if isinstance(owner, dict) else (
        lambda n: getattr(owner, n), lambda n, v: setattr(owner, n, v))
    own = get(name)
    (monkeypatch.setitem if isinstance(owner, dict) else monkeypatch.setattr)(owner, name, own)
    first = when(monkeypatch, lambda: put(name, writing(own, value)))
    for call in calls:
        for dtype in (np.float64, np.int64):
            text = f"{first} + {call} + {call} + sum(x * 1)"
            outcomes = []
            for e in (engine, Copying()):
                x = np.array([1, 2, 3, 4], dtype=dtype)
                try:
                    outcomes.append(outcome_of(lambda: e.solve(text, {"x": x})))
                finally:
                    put(name, own)
                assert x.tolist() == [1, 2, 3, 4], (text, dtype)
            assert outcomes[0] == outcomes[1], (text, dtype)


def test_a_copy_made_for_one_name_is_that_names_alone(engine, monkeypatch):
    """One array under two names: the copy that a writing function swapped into the table during
    the solve is handed under one name is that name's alone, as when each variable is copied as
    the solve begins, and the array stays as it was."""
    table = get_functions()
    own = table["max"]
    monkeypatch.setitem(table, "max", own)
    first = by_a_log_handler(monkeypatch, lambda: table.__setitem__("max", writing(own, 75.0)))
    for e in (engine, Copying()):
        a = np.array([1.0, 2.0, 3.0, 4.0])
        table["max"] = own
        assert e.solve(f"{first} + max(x) + sum(y)", {"x": a, "y": a}) == 85.0
        assert a.tolist() == [1.0, 2.0, 3.0, 4.0]


def zeroes(x):
    x[:] = 0


def resizes(x):
    x.resize(1, refcheck=False)


def retypes(x):
    with warnings.catch_warnings():  # numpy 2.5 deprecates setting the dtype in place
        warnings.simplefilter("ignore", DeprecationWarning)
        x.dtype = np.int64


def value_of(v):
    """A function's result as a solve gives it: numpy's scalars as the host's values."""
    return np.asarray(v).item()


# Formulas that call a function of the caller's, `hook`, which changes x by its own reference,
# and what they give: `f` is the function table, x0 x before the change and x1 x after it. The
# reads before the change read x in C++ with every numpy (sum over float64 cells goes to numpy's
# routine before numpy 2.3, and a copy made for it would be what the reads after it read).
HOOKED_FORMULAS = [
    ("max(x) + hook(0) + sum(x)", lambda f, x0, x1: value_of(f["max"](x0)) + value_of(f["sum"](x1))),
    ("len(x) + hook(0) + len(x)", lambda f, x0, x1: value_of(f["len"](x0)) + value_of(f["len"](x1))),
    ("sum(x + hook(0) * x)", lambda f, x0, x1: value_of(f["sum"](x1 + 0 * x1))),
    ("sum(x * 1) + hook(0) + sum(x * 1)",
     lambda f, x0, x1: value_of(f["sum"](x0 * 1)) + value_of(f["sum"](x1 * 1))),
    ("max(x) + hook(0) + median(x) + at(x, 3)",
     lambda f, x0, x1: value_of(f["max"](x0)) + value_of(f["median"](x1)) + value_of(f["at"](x1, 3))),
    ("max(x) + (hook(0) if len(x) > 0 else 1) + first(x * 2)",
     lambda f, x0, x1: value_of(f["max"](x0)) + value_of(f["first"](x1 * 2))),
    ("sum(x * 1) + sum(apply(y, \"hook\")) + sum(x * 1)",
     lambda f, x0, x1: value_of(f["sum"](x0 * 1)) + value_of(f["sum"](x1 * 1))),
]  # fmt: skip


@pytest.mark.parametrize("hook", [zeroes, resizes, retypes])
@pytest.mark.parametrize("text, want", HOOKED_FORMULAS, ids=[t for t, _ in HOOKED_FORMULAS])
def test_what_a_callers_function_in_the_formula_does_to_the_array_the_reads_after_it_see(
        engine, monkeypatch, hook, text, want):
    """Whatever a caller's function in the formula does to the caller's array by its own
    reference (writes, resizes, retypes), the reads before it see the array as it was and the
    reads after it the array as it is then, whether functions or only operators read it, as by
    any reader of numpy's."""
    monkeypatch.setitem(get_functions(), "hook", lambda _: hook(x) or 0)
    for _ in range(2):
        x = np.array([1.0, 2.0, 3.0, 4.0])
        changed = x.copy()
        hook(changed)
        expected = outcome_of(lambda: want(get_functions(), x.copy(), changed))
        assert outcome_of(lambda: engine.solve(text, {"x": x, "y": np.array([0.0])})) == expected


@pytest.mark.parametrize(
    "owner, name, step",
    [
        pytest.param(math_functions, "float_vectorize", "round(1.0, 2)", id="module-step"),
        pytest.param(math_functions, "func_cast_float", "mean(y)", id="module-function"),
        pytest.param(np, "round", "round(1.0, 2)", id="numpy-routine"),
        pytest.param(interpreter, "within_in", "(2 in y)", id="operator"),
        pytest.param(formater, "Decimal", 'len(to_format(1.0, "N2"))', id="helpers-module"),
        pytest.param(re, "match", 'match("a", "a")', id="module-it-names"),
    ],
)
def test_a_step_of_ours_that_a_caller_replaced_runs_their_code(engine, monkeypatch, owner, name,
                                                               step):
    """A step of ours that a caller replaced before the solve runs their code: what it writes into
    their array by its own reference, the reads after it see, and those before it do not."""
    own = getattr(owner, name)
    ran = []

    def replacement(*args, **kwargs):
        ran.append(True)
        x[:] = 0
        return own(*args, **kwargs)

    monkeypatch.setattr(owner, name, replacement)
    text = f"sum(x * 1) + {step} * 0 + len(x) + sum(x * 1)"
    for _ in range(2):
        x = np.array([1.0, 2.0, 3.0, 4.0])
        assert engine.solve(text, {"x": x, "y": np.array([0.0, 2.0])}) == 14.0
        assert x.tolist() == [0.0, 0.0, 0.0, 0.0]
    assert ran


def test_another_thread_that_swaps_the_table_never_gets_the_callers_array(engine, monkeypatch):
    """A writing function that another thread swaps in and out of the table while this one solves
    is handed copies only: the caller's array never changes, though some solves see it."""
    table = get_functions()
    own = table["sum"]
    monkeypatch.setitem(table, "sum", own)
    x = np.linspace(1.0, 2.0, 100_000)
    kept = x.copy()
    want = engine.solve("sum(x) + median(x) + sum(x)", {"x": x})
    done = threading.Event()

    def swap():
        swapped = writing(own)
        while not done.is_set():
            table["sum"] = swapped
            time.sleep(0.0005)
            table["sum"] = own
            time.sleep(0.0005)

    thread = threading.Thread(target=swap)
    thread.start()
    seen = 0
    try:
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            got = engine.solve("sum(x) + median(x) + sum(x)", {"x": x})
            seen += got != want
            assert np.array_equal(x, kept)
    finally:
        done.set()
        thread.join()
    assert seen > 0  # the swapped function ran within some solves


def reshapes(x):
    with warnings.catch_warnings():  # numpy 2.5 deprecates setting the shape in place
        warnings.simplefilter("ignore", DeprecationWarning)
        x.shape = (2, 2)


# A read of x, and what the function table's functions give for it over an array.
READS_AFTER = {"sum(x)": lambda f, a: f["sum"](a), "max(x)": lambda f, a: f["max"](a),
               "len(x)": lambda f, a: f["len"](a), "sum(x * 1)": lambda f, a: f["sum"](a * 1)}


@pytest.mark.parametrize("change", [zeroes, resizes, retypes, reshapes])
@pytest.mark.parametrize("left, right", [("max(x)", "sum(x)"), ("median(x)", "max(x)"),
                                         ("len(x)", "len(x)"), ("mean(x)", "sum(x * 1)")])
def test_what_a_callers_code_beside_a_solve_does_to_the_array_the_reads_after_it_see(
        engine, monkeypatch, change, left, right):
    """Code of the caller's that runs beside a formula of the engine's own functions (a log
    handler here) and changes the array itself, by its own reference, is seen by the reads after
    it, as by any reader of numpy's: each read takes the array as it is then (never memory it no
    longer holds); after a reshape, a function that takes one dimension raises TypeError."""
    first = by_a_log_handler(monkeypatch, lambda: change(x))
    x = np.array([1.0, 2.0, 3.0, 4.0])
    before = engine.solve(left, {"x": x.copy()})
    changed = x.copy()
    change(changed)
    read = READS_AFTER[right]
    after = outcome_of(lambda: before + 0 + np.asarray(read(get_functions(), changed)).item())
    assert outcome_of(lambda: engine.solve(f"{left} + {first} + {right}", {"x": x})) == after


@pytest.mark.parametrize("change", [zeroes, resizes, retypes, reshapes])
def test_once_a_step_is_handed_a_copy_the_reads_after_it_read_that_copy(engine, monkeypatch,
                                                                       change):
    """A step that may hand an array to Python-level code (here `first`, which is not one of the
    reading functions) gets a copy, which is that variable's for the rest of the formula: what
    code of the caller's then does to the array by its own reference, the reads after it do not
    see, as in a copy made when the solve began."""
    first = by_a_log_handler(monkeypatch, lambda: change(x))
    x = np.array([1.0, 2.0, 3.0, 4.0])
    assert engine.solve(f"first(x) + {first} + sum(x) + len(x)", {"x": x}) == 15.0


def test_another_thread_that_writes_an_array_being_read_races_without_harm(engine):
    """An array that another thread writes into while a solve reads it in place races as any
    reader of numpy's does: each result is some mix of the cells, never a crash."""
    x = np.linspace(1.0, 2.0, 100_000)
    done = threading.Event()

    def write():
        k = 0
        while not done.is_set():
            x[k % x.size :: 7] = k % 5
            k += 1

    thread = threading.Thread(target=write)
    thread.start()
    try:
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            got = engine.solve("sum(x) + max(x) + len(x) + mean(x * 2)", {"x": x})
            assert isinstance(got, float) and got >= 100_000
    finally:
        done.set()
        thread.join()


# ---------------------------------------------------------------------------------------------
# Arrays read in place reach no Python-level code: such code gets a copy the solve owns

LARGE = 10_000  # beyond 8192 cells numpy's Python routines find median, percentile and quantile
ORIGINAL_ISINSTANCE = isinstance  # a test below rebinds the builtin


def reading_kinds():
    """Arrays that reading functions are handed in place, among them the kinds whose work numpy's
    Python-level routines do, made anew for each use."""
    return {
        "float64": np.array([1.5, 2.5, -1.0, 4.0, 3.0]),
        "float64-large": np.linspace(1.0, 2.0, LARGE),
        "float64-overflow": np.array([1e200, 1e200, 3.0]),  # prod's own loop overflows
        "float32": np.array([1.5, 2.5, -1.0, 4.0], dtype=np.float32),
        "int64": np.array([3, -7, 2, 9, 0]),
        "swapped-int": np.array([1, 2, 3, 4], dtype=">i8"),
        "swapped-float": np.array([1.5, 2.0, 3.0, 4.0], dtype=">f8"),
        "complex": np.array([1 + 1j, 2, 3]),
        "longdouble": np.array([1, 2, 3], dtype=np.longdouble),
        "bool": np.array([True, False, True]),
    }


READING = READERS + ["var(x)", "quantile(x, 0.5)", "percentile(y, 50, x)"]


def test_reading_functions_give_in_place_what_they_give_over_copies(engine):
    """Each reading function, over each kind of array it is handed in place, gives what it gives
    over the copies that converting makes (value or error, to the last digit), and leaves the
    caller's arrays as they were."""
    differ = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for text in READING:
            for kind, x in reading_kinds().items():
                args = {"x": x, "y": np.array([1.0, 2.0, 4.0])}
                before = state_of(x)
                got = outcome_of(lambda: engine.solve(text, args))
                want = outcome_of(lambda: Copying().solve(text, args))
                if got != want or state_of(x) != before:
                    differ.append((text, kind, got, want))
    assert differ == []


def meets(seen, x):
    """A hook's record of what it is given: "met" for each array, and "shared" for one that shares
    memory with `x` (reached from the array, its bases included)."""

    def meet(values):
        for a in values:
            if ORIGINAL_ISINSTANCE(a, np.ndarray):
                shared = False
                base = a
                while ORIGINAL_ISINSTANCE(base, np.ndarray):
                    shared = shared or base is x or np.shares_memory(base, x)
                    base = base.base
                seen.append("shared" if shared else "met")

    return meet


def calling(meet, own):
    """`own`, after the hook has been given each of its arguments."""
    return spied(lambda value: meet([value]), own)


# Names that numpy's routines read at each call, which a caller may rebind: private globals of
# numpy's modules, a module's own `np`, builtins. (module, name, formula, the kind of x, and what
# the name is replaced by, given the hook and the name's own value.)
REBOUND = [
    ("numpy._core.fromnumeric", "_wrapreduction", "prod(x)", "float64-overflow", calling),
    ("numpy.lib._function_base_impl", "_ureduce", "median(x)", "float64-large", calling),
    ("numpy.lib._function_base_impl", "_quantile_unchecked", "percentile(x, 50)",
     "float64-large", calling),
    ("numpy._core._methods", "umr_sum", "mean(x)", "swapped-int", calling),
    ("numpy.lib._function_base_impl", "np", "median(x)", "float64-large",
     lambda meet, own: numpy_with("asanyarray", calling(meet, np.asanyarray))),
    ("builtins", "isinstance", "sum(x)", "swapped-int", calling),
    ("builtins", "type", "percentile(y, 50, x)", "swapped-int", calling),
    ("builtins", "type", "max(x)", "complex", calling),
]  # fmt: skip


@pytest.mark.parametrize("module, name, text, kind, replace", REBOUND,
                         ids=[f"{m}.{n}-{t}" for m, n, t, _, _ in REBOUND])
def test_what_numpys_routines_read_runs_over_copies(engine, module, name, text, kind, replace):
    """A name rebound before the solve that numpy's routine reads while it works for a reading
    function runs the caller's code: that code gets the solve's copy, never memory of the caller's
    array, the result is what it is without the rebinding, and the array stays as it was."""
    owner = importlib.import_module(module)
    own = getattr(owner, name, None)
    if own is None:
        pytest.skip(f"this numpy has no {module}.{name}")
    x = reading_kinds()[kind]
    args = {"x": x, "y": np.array([1.0, 2.0, 4.0])}
    before, seen = state_of(x), []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = outcome_of(lambda: engine.solve(text, args))
        setattr(owner, name, replace(meets(seen, x), own))
        try:
            got = outcome_of(lambda: engine.solve(text, args))
        finally:
            setattr(owner, name, own)
    assert got == want
    assert state_of(x) == before
    assert seen and set(seen) == {"met"}, seen


def in_numpy(frame):
    """Whether a frame runs numpy's code (the test's own frames hold the caller's array)."""
    return f"{os.sep}numpy{os.sep}" in frame.f_code.co_filename


@contextlib.contextmanager
def profiler(meet):
    """A profiler given the arrays of every frame of numpy's it sees called."""

    def profile(frame, event, arg):
        if event == "call" and in_numpy(frame):
            meet(list(frame.f_locals.values()))

    sys.setprofile(profile)
    try:
        yield
    finally:
        sys.setprofile(None)


@contextlib.contextmanager
def monitoring(meet):
    """A monitoring tool whose CALL callback is given each call's first argument."""
    mon = sys.monitoring
    tool = next(i for i in range(6) if mon.get_tool(i) is None)
    mon.use_tool_id(tool, "writer")
    mon.register_callback(tool, mon.events.CALL, lambda code, at, f, arg0: meet([arg0]))
    mon.set_events(tool, mon.events.CALL)
    try:
        yield
    finally:
        mon.set_events(tool, 0)
        mon.register_callback(tool, mon.events.CALL, None)
        mon.free_tool_id(tool)


@contextlib.contextmanager
def signal_handler(meet):
    """A timer signal every 0.2 ms whose handler is given the arrays of the frames of numpy's it
    interrupts (a signal that falls within the handler itself, as on a slow build, is let go)."""
    running = []

    def handler(signum, frame):
        if running:
            return
        running.append(True)
        try:
            while frame is not None:
                if in_numpy(frame):
                    meet(list(frame.f_locals.values()))
                frame = frame.f_back
        finally:
            running.clear()

    old = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 2e-4, 2e-4)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


@contextlib.contextmanager
def flipping_thread(meet):
    """Another thread that swaps a recording np.asanyarray in and out of numpy's namespace."""
    own = np.asanyarray
    writer = calling(meet, own)
    done = threading.Event()

    def flip():
        while not done.is_set():
            np.asanyarray = writer
            time.sleep(0.0003)
            np.asanyarray = own
            time.sleep(0.0003)

    thread = threading.Thread(target=flip)
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join()
        np.asanyarray = own


# (the hook, how long the formulas are solved again and again (0: once), whether the hook must
# have met an array)
HOOKS = [
    pytest.param(profiler, 0, True, id="profiler"),
    pytest.param(monitoring, 0, True, id="monitoring",
                 marks=pytest.mark.skipif(sys.version_info < (3, 12), reason="3.12's monitoring")),
    pytest.param(signal_handler, 0.5, True, id="signal-handler"),
    pytest.param(flipping_thread, 1.0, False, id="thread"),
]  # fmt: skip
HOOKED = [("median(x)", "float64-large"), ("percentile(x, 90)", "float64-large"),
          ("prod(x)", "float64-overflow"), ("mean(x)", "swapped-int"), ("max(x)", "complex")]


@pytest.mark.parametrize("hook, seconds, meets_arrays", HOOKS)
def test_hooks_that_run_during_a_solve_meet_copies(engine, hook, seconds, meets_arrays):
    """A profiler, a monitoring tool, a signal handler or another thread that rebinds a name
    numpy reads, running while numpy's routines work for a reading function, finds only the
    solve's copies, never memory of the caller's array: the array never changes and every result
    is what it is without the hook."""
    for text, kind in HOOKED:
        x = reading_kinds()[kind]
        if seconds:
            x = np.tile(x, 10)  # longer work, for the hook to fall within
        args = {"x": x}
        before, seen = state_of(x), []
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            want = outcome_of(lambda: engine.solve(text, args))
            outcomes = set()
            with hook(meets(seen, x)):
                deadline = time.monotonic() + seconds
                while True:
                    outcomes.add(outcome_of(lambda: engine.solve(text, args)))
                    if time.monotonic() >= deadline:
                        break
        assert state_of(x) == before, (text, kind)
        assert outcomes == {want}, (text, kind)
        assert "shared" not in seen, (text, kind)
        if meets_arrays:
            assert "met" in seen, (text, kind)


# How a hook of the caller's may reallocate an array's memory, by its own reference.
REALLOCATIONS = {
    "shrinks": lambda x: x.resize(1, refcheck=False),
    "grows": lambda x: x.resize(4 * x.size, refcheck=False),
    "setstate": lambda x: x.__setstate__((1, (3,), x.dtype, False, bytes(24))),
}


@pytest.mark.parametrize("how", REALLOCATIONS)
@pytest.mark.parametrize("text", ["median(x)", "percentile(x, 90)", "quantile(x, 0.25)"])
def test_a_hook_that_reallocates_the_array_while_numpy_works_meets_a_copy(engine, text, how):
    """A profiler of the caller's that reallocates x while numpy's routine works for the formula
    (past the cells the engine selects itself), and keeps the arrays it finds there: the result is
    the one over x as it was at the call, what it kept shares no memory with x, and x can still
    be resized, which another array over its memory would forbid."""
    x = np.linspace(0.0, 1.0, 100_001).copy()  # an array that owns its memory
    want = engine.solve(text, {"x": x.copy()})
    kept = []

    def profile(frame, event, arg):
        if event == "call" and in_numpy(frame) and not kept:
            kept.extend(v for v in frame.f_locals.values() if isinstance(v, np.ndarray))
            REALLOCATIONS[how](x)

    sys.setprofile(profile)
    try:
        got = engine.solve(text, {"x": x})
    finally:
        sys.setprofile(None)
    assert got == want
    assert kept and not any(np.shares_memory(a, x) for a in kept)
    x.resize(5)


def test_the_message_for_an_invalid_array_is_made_from_a_copy(engine):
    """numpy prints an array with Python-level code: the message for an array the engine refuses
    is made from a copy of it, and the caller's array reaches none of that code."""
    x = np.array([1.0, [2.0], 3.0], dtype=object)
    seen = []
    with profiler(meets(seen, x)):
        with pytest.raises(ValueError, match=r"vectorial argument x, \[1.0 list\(\[2.0\]\) 3.0\]"):
            engine.solve("x", {"x": x})
    assert "met" in seen and "shared" not in seen, seen


def peak_bytes(solve):
    """The most memory that tracemalloc saw allocated at once during `solve` (numpy's data
    included), over what was allocated before it."""
    solve()  # parses and compiles the text
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        solve()
        return tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()


# Formulas over two arrays of 1e6 cells, and how many copies of the arrays each does without:
# of float64 arrays, and of byte-swapped ones, which only len reads itself (numpy's routines get a
# copy, made at the call: two calls one after the other hold one copy at a time). Before numpy
# 2.3, which sums a buffer at a time, the sums of more than 8192 cells are numpy's, over the one
# copy the call makes of the series, filled.
IN_PLACE = [
    ("len(a) + len(b)", 2, 2),
    ("max(a) - min(b)", 2, 1),
    ("mean(a) - mean(b) + std(a) + var(b)", 2, 0),
    # b's product underflows, which numpy's error state ignores unless told otherwise.
    ("sum(a) + prod(b) + absmax(a) + average(a, b)", 2, 0),
    ("max(a) if len(b) > 2 else min(b)", 2, 1),
    # numpy partitions a copy of its own for these: the one the call makes.
    ("median(a) + percentile(b, 90) + quantile(a, 0.5)", 2, 0),
    ("sum(flip(a)) + len(b)", 1, 1),  # flip gives back a view of what it is handed
    ("first(a) + len(b)", 1, 1),  # a function not known to only read its arguments
]


@pytest.mark.parametrize("text, float64, swapped", IN_PLACE, ids=[t for t, _, _ in IN_PLACE])
def test_arrays_that_functions_only_read_are_not_copied(text, float64, swapped):
    """Large arrays that functions read in C++ cost no copy of 8 MB each, and one handed to
    numpy's routine costs one copy at most: the most memory a solve takes at once is that of a
    solve that copies them, less the copies it does without."""
    n = 1_000_000
    a, b = np.linspace(0.5, 2.0, n), np.linspace(1.0, 0.1, n)
    strided = np.repeat(a, 2)[::2], np.repeat(b, 2)[::2]  # copied: the copy is read otherwise
    cases = [((a, b), float64), ((a.astype(">f8"), b.astype(">f8")), swapped), (strided, 0)]
    for (x, y), saved in cases:
        args = {"a": x, "b": y}
        peaks = [peak_bytes(lambda: e.solve(text, args)) for e in (Copying(), ExpressionEngine())]
        assert abs(peaks[0] - peaks[1] - saved * 8 * n) < n / 2, (peaks, saved)


def test_arrays_are_still_read_in_place_after_what_others_may_set(monkeypatch):
    """What the import system sets on a module of ours (a reload that fails sets its __spec__ anew)
    and a module's private settings (numpy's f2py sets re._MAXCACHE as it loads) are no steps of
    the engine's: the arrays are still read where they lie."""
    with pytest.raises(ImportError, match="cannot be reloaded"):
        importlib.reload(math_functions)
    monkeypatch.setattr(re, "_MAXCACHE", int("512"))
    n = 1_000_000
    args = {"a": np.linspace(0.5, 2.0, n), "b": np.linspace(1.0, 0.1, n)}
    peaks = [peak_bytes(lambda: e.solve("max(a) - min(b)", args))
             for e in (Copying(), ExpressionEngine())]
    assert abs(peaks[0] - peaks[1] - 2 * 8 * n) < n / 2, peaks


def test_solve_as_a_function_of_another_object():
    class Other:
        def tokenize(self, expression):
            return interpreter.tokenize_expression(expression)

        def _get_data(self, x):
            return x.children[0].value

        def _sanitize_input(self, args):
            return args

        def _sanitize_output(self, result):
            return ["other", result]

    assert ExpressionEngine.solve(Other(), "a - b", {"a": 5, "b": 2}) == ["other", 3]


def recorder(calls, name, f):
    def record(*args):
        calls.append(name)
        return f(*args)

    return record


@pytest.mark.parametrize(
    "module, name",
    [
        pytest.param(base, "evaluate_expression", id="evaluate-expression"),
        pytest.param(base, "tokenize_expression", id="tokenize-expression"),
        pytest.param(validator, "validate_external_values", id="validate-external"),
        pytest.param(validator, "convert_to_internal_value", id="convert-internal"),
        pytest.param(validator, "validate_internal_values", id="validate-internal"),
        pytest.param(validator, "convert_to_external_value", id="convert-external"),
    ],
)
def test_solve_follows_replaced_globals(engine, monkeypatch, module, name):
    calls = []
    monkeypatch.setattr(module, name, recorder(calls, name, getattr(module, name)))
    assert engine.solve("x + y", {"x": 1, "y": 2}) == 3
    assert calls.count(name) == (2 if name == "convert_to_internal_value" else 1)
    for check in ("tokenize", "get_tokens", "is_valid_expression"):
        calls.clear()
        getattr(engine, check)("x + 1")
        assert calls == (["tokenize_expression"] if name == "tokenize_expression" else [])


def test_a_replaced_eval_gets_the_kept_arguments_in_the_callers_order(engine, monkeypatch):
    seen = []

    class Eval(interpreter.Eval):
        def __init__(self, variables):
            seen.append(list(variables.items()))
            super().__init__(variables)

    monkeypatch.setattr(interpreter, "Eval", Eval)
    assert engine.solve("c + b + a", {"a": 1, "z": 0, "b": 2, "c": 3}) == 6
    assert seen == [[("a", 1), ("b", 2), ("c", 3)]]


def test_solve_follows_replaced_module_objects(engine, monkeypatch):
    monkeypatch.setattr(base, "REMOVE_QUOTE_TYPES", frozenset())
    with pytest.raises(KeyError, match="Variable not found: 'x'"):
        engine.solve("'x'", {"x": 1})  # the name keeps its quotes
    monkeypatch.undo()

    class Settings:
        ENGINES_EXPRESSION_DEFAULT_DATA_TYPES = ("str_var",)

    monkeypatch.setattr(base, "settings", Settings())
    assert engine.solve("'x' + 1", {"x": 1}) == 2
    with pytest.raises(KeyError, match="Variable not found: 'x'"):
        engine.solve("x + 1", {"x": 1})
    monkeypatch.undo()

    class Validator:
        def __getattr__(self, name):
            return getattr(validator, name)

        def convert_to_external_value(self, value):
            return ("converted", validator.convert_to_external_value(value))

    monkeypatch.setattr(base, "validator", Validator())
    assert engine.solve("x", {"x": 1}) == ("converted", 1)


@pytest.mark.parametrize(
    "text, args",
    [
        pytest.param("x + y * 2", {"x": 1.5, "y": [1, 2, 3], "z": "unused"}, id="solves"),
        pytest.param("x + 'y'", {"x": 1, "y": Decimal(1)}, id="rejected-argument"),
        pytest.param("x + missing", {"x": 1}, id="missing-variable"),
        pytest.param("x * 2 + x - sum(x)", {"x": [1.5, 2.5], "y": 1}, id="arrays-by-name"),
        pytest.param("x + y", {"x": np.arange(3.0), "y": None}, id="failing-by-name"),
        pytest.param("x +", {"x": 1}, id="parse-error"),
        pytest.param("[x]", {"x": [1, 2]}, id="rejected-result"),
    ],
)
def test_solve_keeps_reference_counts(engine, no_leaks, text, args):
    no_leaks(lambda: engine.solve(text, args), text, args, *args.values())
    no_leaks(lambda: engine.get_tokens(text), text)
    no_leaks(lambda: engine.is_valid_expression(text), text)
