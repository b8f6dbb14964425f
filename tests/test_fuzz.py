"""No input crashes the interpreter: generated texts, well-formed or not, and mixes of
arguments of every kind go through `solve`, which returns a value or raises an exception of
the Exception family (RecursionError and MemoryError included) and nothing else. Each test
prints how many cases it ran (pytest -s shows it)."""

import helpers  # noqa: F401  (loading order: helpers, then expression)
import datetime
import warnings
from decimal import Decimal

import expression
import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from lark import Token, Tree

ENGINE = expression.Expression()

TOKENS = [
    "x", "y", "z", "'x'", "`y`", "'a b'", "sum", "cumsum", "exp", "round", "concatenate",
    "cast_float", "to_upper", "unknown", "(", ")", "[", "]", ",", "+", "-", "*", "/", "//", "%",
    "==", "!=", "<", "<=", ">", ">=", "and", "or", "not", "in", "not in", "if", "else", "True",
    "False", "None", "0", "1", "7", "1.5", ".5", "1e3", "99", "18446744073709551617", '"a"',
    '"\\n"', '""', "'", '"', "`", "@", "é", "\x00", "𝔵", " ", "\t",
]

token_texts = st.lists(st.sampled_from(TOKENS), max_size=24).map(" ".join)
raw_texts = st.text(alphabet=st.sampled_from("xy1.+-*/%()[],'\"`<=>!  ainotfelsTrueFN"), max_size=40)
nested = st.integers(1, 3000).map(lambda n: "(" * n + "x" + ")" * n)
chains = st.integers(1, 3000).map(lambda n: " + ".join(["x"] * n))
negations = st.integers(1, 3000).map(lambda n: "-" * n + "x")
texts = st.one_of(token_texts, token_texts, raw_texts, nested, chains, negations).filter(
    lambda t: t.count("*") <= 2  # bounded text repetition ("ab" * 99 * 99 * 99 ...)
)


class Hostile:
    """An argument whose every protocol raises."""

    def __eq__(self, other):
        raise ValueError("eq")

    def __hash__(self):
        raise ValueError("hash")

    def __bool__(self):
        raise ValueError("bool")

    def __iter__(self):
        raise ValueError("iter")

    def __format__(self, spec):
        raise ValueError("format")


class Pretender:
    """Claims to be a list."""

    @property
    def __class__(self):
        return list


scalars = st.one_of(
    st.none(), st.booleans(), st.integers(-(2**80), 2**80), st.floats(allow_nan=True),
    st.text(max_size=5), st.sampled_from([np.float32(1.5), np.int8(-3), np.uint64(2**63),
                                          np.bool_(False), np.str_("q"), np.datetime64(1, "D")]),
)
ODD = [
    lambda: Decimal("1.5"), lambda: {"k": 1}, lambda: {1, 2}, lambda: b"bytes", lambda: 1j,
    lambda: datetime.time(1, 2), lambda: Tree("x", []), lambda: Token("NAME", "x"), object,
    Hostile, Pretender, lambda: np.array(1.0), lambda: np.zeros((2, 2)),
    lambda: np.array([[1], [2]], dtype=object), lambda: np.array([Hostile()], dtype=object),
    lambda: [1, [2]], lambda: (1, "a"), lambda: np.array(["a", None], dtype=object),
    lambda: np.arange(3, dtype=np.int16), lambda: np.array([], dtype=float),
    lambda: np.ones(3, dtype=np.float16), lambda: np.array([1 + 2j]),
    lambda: np.array(["2025-01-01"], dtype="M8[D]"), lambda: [Hostile()],
]
odd = st.integers(0, len(ODD) - 1).map(lambda i: ODD[i]())
values = st.one_of(scalars, st.lists(scalars, max_size=4), odd)
arguments = st.one_of(
    st.dictionaries(st.sampled_from(["x", "y", "z", "a b", "", "sum"]), values, max_size=4),
    st.sampled_from([None, [], (), "x", 1, {1: 2}]),
)


def check(text, args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            ENGINE.solve(text, args)
        except Exception:  # noqa: BLE001  (any exception of the family is a clean outcome)
            pass


def test_generated_texts_and_arguments():
    cases = 0

    @settings(
        max_examples=4000,
        deadline=None,
        derandomize=True,
        suppress_health_check=list(HealthCheck),
    )
    @given(text=texts, args=arguments)
    def run(text, args):
        nonlocal cases
        cases += 1
        check(text, args)
        check(text, args)  # again, from the parse cache

    run()
    print(f"\nfuzz: {cases} cases through solve")
    assert cases >= 1000


def test_odd_texts_and_engines():
    cases = 0
    others = st.one_of(st.none(), st.integers(), st.binary(max_size=5), st.builds(Hostile),
                       st.lists(st.text(max_size=3), max_size=2))

    @settings(max_examples=500, deadline=None, derandomize=True,
              suppress_health_check=list(HealthCheck))
    @given(text=others, args=arguments)
    def run(text, args):
        nonlocal cases
        cases += 1
        check(text, args)
        for method in (ENGINE.tokenize, ENGINE.get_tokens, ENGINE.is_valid_expression):
            try:
                method(text)
            except Exception:  # noqa: BLE001
                pass

    run()
    print(f"\nfuzz: {cases} non-text cases through solve, tokenize, get_tokens, is_valid_expression")
    assert cases >= 100
