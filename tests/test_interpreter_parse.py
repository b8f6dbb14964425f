import gc
import subprocess
import sys
import textwrap
import threading
import uuid

import lark
import pytest
from lark import Token, Tree
from lark.exceptions import UnexpectedCharacters, UnexpectedInput, UnexpectedToken

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression  # noqa: F401
from quorvex.sdk.engines.expression import interpreter as interp
from syntax_oracle import (
    LARK,
    REFERENCE_TREES,
    REFUSED,
    TextGenerator,
    flat,
    n,
    num,
    outcome,
    var,
)

COMPOUND_TEXTS = [
    '(1 + 2) * 3',
    '1 + (2 * 3)',
    '(1 + 2) * (3 + 4) // 2',
    '((1 + 2) * (3 + 4)) // 2',
    '(1 + 2) * ((3 + 4) // 2)',
    '((1 + 2) * (3 + 4) // 2) % 5',
    '((1 + 2) * (3 + 4)) // (2 if (1 < 2) else 1)',
    '((1 + 2) * (3 + 4) - (5 // 2)) / (2 if (1 < 2 and 2 != 3) else 1)',
    '(True or False) and False',
    'not (False or False)',
    '(2 < 3) and (3 < 4)',
    '((1 + 2) > 2) or ((3 - 1) == 1)',
    'True and False or not (1 > 2) and (2 < 3)',
    'True and False or not (1 > 2) and (2 < 3) if 1 < 2 else False',
    'True and not True and False',
    'True and True and False',
    '1 == 1 == 2',
    '1 == 1 == 2 == 3',
    '1 == 1 == 1 == 1',
    '1 == 1 == 1 == 1 == 1',
    '1 == 1 == 1 == 1 == 1 == 1',
    '1 == 1 == 1 == 1 == 1 == 1 == 1',
    '1 == 1 == 1 == 1 == 1 == 1 == 1 == 1',
    'sum([1, (2 + 3), 4])',
    'sum([1, 2, 3]) + sum([4, 5, 6])',
    'sum([1, 2, 3]) * 2',
    'sum([1, 2, 3]) // 2',
    'sum([1, 2, 3]) % 2',
    '((1 if True else 2) + 3) * 2',
    'sum([1, 2, 3]) + (5 if True else 0)',
    'sum([1, 2, 3]) + (5 if False else 0)',
    'sum([1, 2, 3]) + (5 if 1 < 2 else 0)',
    'sum([1, 2, 3]) + (5 if 1 > 2 else 0)',
    'sum([1, 2, 3]) + (5 if 1 == 1 else 0)',
    'sum([1, 2, 3]) + (5 if 1 != 1 else 0)',
    '(1 + 2) * (3 if True else 4) + (5 if False else 6)',
    '((1 if True else 2) + (2 if False else 3)) * (2 if (1 < 2 and 3 > 2) else 1)',
    '((sum([1, 2]) if 1 < 2 else 0) + (sum([3, 4]) if 3 > 2 else 0)) * (2 if True else 1)',
    '(sum([1, 2, 3]) + 5) if 1 < 2 else 0',
    '(sum([1, 2, 3]) + 5) if 1 > 2 else 0',
    '(sum([1, 2, 3]) + 5) if 1 == 1 else 0',
    '(sum([1, 2, 3]) + 5) if 1 != 1 else 0',
    'sum([1, 2, 3]) if 1 < 2 else sum([4, 5, 6])',
    'sum([1, 2, 3]) if 1 > 2 else sum([4, 5, 6])',
    'sum([1, 2, 3]) if 1 == 1 else sum([4, 5, 6])',
    'sum([1, 2, 3]) if 1 != 1 else sum([4, 5, 6])',
    '(1 + 2) * (3 + 4) // 2 if 1 < 2 else 0',
    '(1 + 2) * (3 + 4) // 2 if 1 > 2 else 0',
    '(1 + 2) * (3 + 4) // 2 if 1 == 1 else 0',
    '(1 + 2) * (3 + 4) // 2 if 1 != 1 else 0',
    '(1 + 2) * (3 + 4) // 2 if (1 < 2 and 2 < 3) else 0',
    '(1 + 2) * (3 + 4) // 2 if (1 < 2 or 2 > 3) else 0',
    '(1 + 2) * (3 + 4) // 2 if not (1 > 2) else 0',
    '(1 + 2) * (3 + 4) // 2 if not (1 < 2) else 0',
    '(1 + 2) * (3 + 4) // 2 if not (1 == 1) else 0',
    '(1 + 2) * (3 + 4) // 2 if not (1 != 1) else 0',
    '((1 + 2) * (3 + 4) // 2) % 5 if (2 in [1, 2, 3]) else 0',
    '((1 + 2) * (3 + 4) // 2) % 5 if (2 in [1, 2, 3]) else 42',
    '(1 + 2) * (3 if True else 4) + (5 if False else 6) if (2 < 3 and 3 > 2) else 0',
    '(((1 if True else 2) + (2 if False else 3)) * ((2 if (1 < 2) else 1) + 1)) if (2 in [1, 2, 3]) else 0',
    '(((1 if True else 2) + (2 if False else 3)) * ((2 if (1 < 2) else 1) + 1)) if (2 in [1, 2, 3] and 1 < 2) else 0',
    '1 if 2 < 3 else 2 if 3 < 4 else 3 if 4 < 5 else 4',
    '1 if 2 < 3 else 2 if 3 < 4 else 3 if 4 < 5 else 4 if 5 < 6 else 5',
    '1 if (2 < 3 and (3 < 4 or 4 < 3)) else (2 if (3 > 2 and not False) else 3)',
    '1 if (2 < 3 and (3 > 2 or 4 < 3)) else (2 if (3 > 2 and not False) else 3)',
    '1 if (2 < 3 and (3 < 4 or 4 < 3) and (not False)) else (2 if (3 > 2 and not False) else 3)',
    '1 if (2 < 3 and (3 > 2 or 4 < 3) and (sum([1, 2]) == 3)) else (2 if (3 > 2 and not False) else 3)',
    '(1 + 2) if (True and (False or True)) else (3 * 4 if (2 > 1) else 0)',
    'None if (False or (1 > 2)) else (True if (1 < 2) else False)',
    'sum([1, 2, 3]) if (2 in [1, 2, 3] and not (4 in [1, 2, 3])) else 0',
    'sum([1, 2, 3]) + (5 if (2 in [1, 2, 3] and 3 not in [4, 5]) else 0)',
    'sum([1, 2, 3]) if (sum([1, 2]) == 3 and (2 in [1, 2, 3])) else 0',
    '(((1 + 2) * (3 + 4)) // 2) % 5 if ((2 in [1, 2, 3]) and not (3 in [4, 5])) else 0',
    '((1 + 2) * (3 + 4) // 2) % 5 if ((2 in [1, 2, 3]) and not (3 in [4, 5])) else 0',
    'sum([1, 2, 3]) if (2 in [1, 2, 3] and not (4 in [1, 2, 3]) and (1 < 2 if True else False)) else 0',
    '2 if (3 not in [1, 2]) else 3',
    '2 if (3 not in [1, 2] and 1 < 2) else 3',
    'sum([1, 2, 3]) if (sum([1, 2]) == 3 and (2 in [1, 2, 3]) and not False) else 0',
    '((1 + 2) * (3 + 4) // 2) % 5 if ((2 in [1, 2, 3]) and not (3 in [4, 5]) and (1 < 2)) else 0',
    '"yes" if "a" in ["a", "b", "c"] and not False else "no"',
    '"a" if ("a" in "banana" and "b" not in "apple") else "b"',
    '(at([1, 2, 3], 1) if (3 > 2 and 2 < 5) else 0) + (10 if not (False or 0) else 5)',
    'at(concatenate([1, 2], [3, 4]), 2) if (sum([1, 2]) == 3) else None',
    'sum([at([1, 2, 3], 0), at([4, 5, 6], 2)]) if (sum([1, 2]) == 3) else 0',
    'at(concatenate([1, 2], [3, 4]), 3) + (10 if (sum([1, 2, 3]) > 5) else 0)',
    'sum([at([1, 2, 3], 0), at([4, 5, 6], 2)]) + (10 if (sum([1, 2]) == 3 and 2 in [1, 2, 3]) else 0)',
    'at(concatenate([1, 2], [3, 4]), 3) + (10 if (sum([1, 2, 3]) > 5 and 2 in [1, 2, 3]) else 0)',
    '"foo" + ("bar" if 1 < 2 else "baz")',
    '"foo" + ("bar" if (1 < 2 and not False) else "baz") + ("!" if 2 > 1 else "?")',
    '[1, 2 if 1 < 2 else 3, 4]',
    '[1 if True else 2, 3 if False else 4, 5]',
    '[1 if True else 2, 3 if False else 4, 5 + (1 if 2 < 3 else 0)]',
    '[1 if True else 2, 3 if False else 4, 5, (2 if 1 < 2 else 3) + (4 if 2 < 3 else 5)]',
    '(True or False) + 1',
    '(True if 1 else False) + 1',
    '1 + round(a, 1)',
    "return('prices', 1) / shift('prices', 1, 0)",
    "return('prices', 2) / shift('prices', 1, 0)",
]


def fresh(prefix="v"):
    """A text no other test has parsed: the parse cache is process-wide."""
    return f"{prefix}_{uuid.uuid4().hex} + 1"


def walk(tree):
    """The nodes of a lark tree in pre-order, by iteration."""
    out, stack = [], [tree]
    while stack:
        t = stack.pop()
        out.append(t)
        stack.extend(reversed([c for c in t.children if isinstance(c, Tree)]))
    return out


# ---------------------------------------------------------------------------------------------
# The module


def test_module_names_in_definition_order():
    names = [k for k in vars(interp) if not k.startswith("__")]
    expected = [
        "Callable", "lru_cache", "Any", "np", "Lark", "Tree", "Interpreter",
        "Visitor_Recursive", "get_functions", "EXPRESSION_GRAMMAR", "DEFAULT_DATA_TYPES",
        "REMOVE_QUOTE_TYPES", "parser", "ExpressionVisitor", "within_in", "within_not_in",
        "logical_or", "logical_and", "atom_not", "Eval", "parse_expression",
        "evaluate_expression", "tokenize_expression",
    ]
    assert names == expected


def test_module_imports_and_constants():
    import collections.abc, functools, typing  # noqa: E401
    import numpy
    from lark.visitors import Interpreter, Visitor_Recursive
    from quorvex.sdk.engines.expression.grammar import EXPRESSION_GRAMMAR

    assert interp.Callable is collections.abc.Callable
    assert interp.lru_cache is functools.lru_cache
    assert interp.Any is typing.Any
    assert interp.np is numpy
    assert interp.Lark is lark.Lark and interp.Tree is lark.Tree
    assert interp.Interpreter is Interpreter
    assert interp.Visitor_Recursive is Visitor_Recursive
    assert interp.EXPRESSION_GRAMMAR is EXPRESSION_GRAMMAR
    assert interp.DEFAULT_DATA_TYPES == ("cpp_var", "str_var")
    assert type(interp.REMOVE_QUOTE_TYPES) is frozenset
    assert interp.REMOVE_QUOTE_TYPES == {"str_var", "string"}
    assert interp.__doc__ is None


def test_parser_is_an_lalr_lark_parser_of_the_grammar():
    assert isinstance(interp.parser, lark.Lark)
    assert interp.parser.options.parser == "lalr"
    assert interp.parser.options.lexer == "contextual"
    assert interp.parser.source_grammar == interp.EXPRESSION_GRAMMAR


def test_parser_parse_makes_a_new_tree_every_call():
    first, second = interp.parser.parse("x + y"), interp.parser.parse("x + y")
    assert first == second == LARK.parse("x + y")
    assert first is not second
    assert first is not interp.parse_expression("x + y")
    assert first.children[0] is not second.children[0]


def test_parser_parse_leaves_other_calls_to_lark():
    assert interp.parser.parse("x + 1", start="start") == LARK.parse("x + 1")
    seen = []
    with pytest.raises(UnexpectedToken):
        interp.parser.parse("x +", on_error=lambda e: seen.append(e) or False)
    assert len(seen) == 1 and seen[0].interactive_parser is not None


@pytest.mark.parametrize("value", [5, None, b"1", 1.5])
def test_non_text_input_fails_as_lark_fails(value):
    with pytest.raises(Exception) as expected:
        LARK.parse(value)
    for f in (interp.parse_expression, interp.tokenize_expression, interp.parser.parse):
        with pytest.raises(type(expected.value)) as got:
            f(value)
        assert str(got.value) == str(expected.value)


def test_unhashable_input_fails_before_parsing():
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        interp.parse_expression(["x"])


# ---------------------------------------------------------------------------------------------
# Same trees and errors as lark


REFERENCE_TEXTS = [t for t, _ in REFERENCE_TREES] + [t for t, _ in REFUSED] + COMPOUND_TEXTS


@pytest.mark.parametrize("text", [pytest.param(t, id=repr(t)) for t in REFERENCE_TEXTS])
def test_same_outcome_as_lark(text):
    expected = outcome(LARK.parse, text)
    assert outcome(interp.parser.parse, text) == expected
    assert outcome(interp.parse_expression, text) == expected


@pytest.mark.parametrize("seed", range(4))
def test_generated_texts_match_lark(seed):
    gen = TextGenerator(seed)
    results = {"tree": 0, "error": 0}
    for i in range(1500):
        text = gen.valid() if i % 2 == 0 else gen.broken()
        expected = outcome(LARK.parse, text)
        assert outcome(interp.parser.parse, text) == expected, repr(text)
        results[expected[0]] += 1
        if expected[0] == "tree":
            # The engine's own tree of the text equals the one it converts lark's tree into.
            assert interp.parser._describe(text) == interp.parser._describe(LARK.parse(text))
    assert results["tree"] > 500 and results["error"] > 300


def test_error_messages_begin_as_documented():
    for text in ["x + y +", "[-not 3]", "[1,2[]]"]:
        with pytest.raises(UnexpectedToken, match=r"^Unexpected token Token"):
            interp.parse_expression(text)


@pytest.mark.parametrize(
    "text, token, column",
    [
        ("x + y +", ("$END", ""), 7),
        ("", ("$END", ""), 1),
        ("[-not 3]", ("NUMBER", "3"), 7),
        ("'é😀' y", ("NAME", "y"), 6),
    ],
)
def test_unexpected_token_reports_token_and_position(text, token, column):
    with pytest.raises(UnexpectedToken) as info:
        interp.parse_expression(text)
    assert (info.value.token.type, info.value.token.value) == token
    assert (info.value.line, info.value.column) == (1, column)


def test_unexpected_characters_report_position_and_context():
    with pytest.raises(UnexpectedCharacters) as info:
        interp.parse_expression("'😀' + a.b")
    e = info.value
    assert (e.line, e.column, e.pos_in_stream, e.char) == (1, 8, 7, ".")
    assert e.get_context("'😀' + a.b") == "'😀' + a.b\n       ^\n"


def test_texts_outside_the_basic_plane_and_lone_surrogates_inside_quotes():
    for text in ['"\ud800" + x', "'😀\\'😀' + `é`", '"\x00\r" + 1']:
        assert outcome(interp.parse_expression, text) == outcome(LARK.parse, text)


# ---------------------------------------------------------------------------------------------
# Node lists

NODE_LISTS = [
    ("x + y", "add cpp_var cpp_var"),
    ("1", "number"),
    ("True", "true"),
    ("None", "null"),
    ("1.2", "number"),
    ("'my_var'", "str_var"),
    ('"Hello" + a', "add string cpp_var"),
    ("X if True else Y", "conditional cpp_var true cpp_var"),
    ("[]", "array arguments"),
    ("cnpj_random()", "function arguments"),
    ("[1]", "array arguments_list number"),
    ("not False", "atom_not false"),
    ("[1, -2, -3]", "array arguments_list number atom_neg number atom_neg number"),
    ("1 in [1, 2, 3]", "within_in number array arguments_list number number number"),
    ("(1 + 1) / 2", "div add number number number"),
    ("round(a, 'b')", "function arguments_list cpp_var str_var"),
    (
        "sum(cumsum([1, 2, 3]))",
        "function arguments_list function arguments_list array arguments_list number number "
        "number",
    ),
    ("5 // 0", "floor_div number number"),
    ("[-1.1, 0] + a", "add array arguments_list atom_neg number number cpp_var"),
    ("a + [1.1, -2.2, -3.3]", "add cpp_var array arguments_list number atom_neg number atom_neg number"),
    ("1 + round(a, 1)", "add number function arguments_list cpp_var number"),
    (
        "X + Y + 1 + (-X) + cast_float(X, 0) + [1,2]",
        "add add add add add cpp_var cpp_var number atom_neg cpp_var function arguments_list "
        "cpp_var number array arguments_list number number",
    ),
]


@pytest.mark.parametrize("text, kinds", NODE_LISTS)
def test_node_list_is_the_cached_trees_nodes_in_pre_order(text, kinds):
    nodes = interp.tokenize_expression(text)
    assert [str(t.data) for t in nodes] == kinds.split()
    root = interp.parse_expression(text)
    assert all(a is b for a, b in zip(nodes, walk(root), strict=True))
    assert all(isinstance(t, Tree) for t in nodes)


def test_node_list_entries_are_subtrees():
    nodes = interp.tokenize_expression("X + Y + 1 + (-X) + cast_float(X, 0) + [1,2]")
    assert nodes[1] == LARK.parse("X + Y + 1 + (-X) + cast_float(X, 0)")
    assert nodes[11] == n("arguments_list", var("X"), num("0"))
    again = interp.tokenize_expression("X + Y + 1 + (-X) + cast_float(X, 0) + [1,2]")
    assert again is not nodes and all(a is b for a, b in zip(again, nodes, strict=True))


def test_expression_visitor():
    V = interp.ExpressionVisitor
    assert V.__mro__[1] is interp.Visitor_Recursive
    assert V.nodes is None and V.__annotations__ == {"nodes": list}
    a, b = V(), V()
    assert a.nodes == [] and a.nodes is not b.nodes
    tree = interp.parse_expression("X + Y + 1 + (-X) + cast_float(X, 0) + [1,2]")
    assert a.visit_topdown(tree) is tree
    assert a.nodes == interp.tokenize_expression("X + Y + 1 + (-X) + cast_float(X, 0) + [1,2]")
    assert a.__default__(tree) is None and a.nodes[-1] is tree and b.nodes == []
    with pytest.raises(TypeError, match=r"__init__\(\) takes 1 positional argument but 2 were"):
        V(1)


def test_tokenize_lists_what_the_rebound_names_give(monkeypatch):
    """tokenize_expression takes its tree from parse_expression and lists it with a new
    ExpressionVisitor, as the module names them when it runs; so do the facade's steps."""
    engine = expression.Expression()
    other = LARK.parse("a * b")
    monkeypatch.setattr(interp, "parse_expression", lambda text: other)
    assert interp.tokenize_expression("x + 1") == [other, other.children[0], other.children[1]]
    assert engine.get_tokens("x + 1") == {"a", "b"}
    monkeypatch.undo()

    class Reversed(interp.ExpressionVisitor):
        def __default__(self, tree):
            self.nodes.insert(0, tree)

    monkeypatch.setattr(interp, "ExpressionVisitor", Reversed)
    assert [str(t.data) for t in interp.tokenize_expression("x + 1")] == [
        "number", "cpp_var", "add",
    ]  # fmt: skip
    assert [str(t.data) for t in engine.tokenize("x + 1")] == ["number", "cpp_var", "add"]
    monkeypatch.undo()
    before = expression._native_steps()["tokenize"]
    assert [str(t.data) for t in interp.tokenize_expression("x + 1")] == ["add", "cpp_var", "number"]
    assert expression._native_steps()["tokenize"] == before + 1


def test_parser_attributes_read_first_are_those_of_a_plain_lark():
    """lark's half of `parser` is built on first need: whatever a caller reads first of it
    is what an lalr Lark of the grammar has."""
    code = """
        import lark
        from quorvex.sdk.engines.expression import interpreter as interp
        from quorvex.sdk.engines.expression.grammar import EXPRESSION_GRAMMAR
        first = sorted(vars(interp.parser))
        plain = lark.Lark(EXPRESSION_GRAMMAR, parser="lalr")
        assert first == sorted(vars(plain)), (first, sorted(vars(plain)))
        assert [t.name for t in interp.parser.terminals] == [t.name for t in plain.terminals]
        assert repr(interp.parser) == repr(plain)
        print(interp.parser.parse("a + 1") == plain.parse("a + 1"))
    """
    result = subprocess.run(
        [sys.executable, "-c", "import helpers, expression\n" + textwrap.dedent(code)],
        capture_output=True, text=True,
    )  # fmt: skip
    assert result.stdout.strip() == "True", result.stderr


# ---------------------------------------------------------------------------------------------
# The parse cache


def test_cache_hit_returns_the_same_tree_and_spacing_matters():
    a = interp.parse_expression("x+y")
    assert interp.parse_expression("x+y") is a
    b = interp.parse_expression("x + y")
    assert b == a and b is not a


def test_cache_keeps_32_texts_and_drops_the_least_recently_used():
    texts = [fresh() for _ in range(33)]
    trees = [interp.parse_expression(t) for t in texts[:32]]
    assert interp.parse_expression(texts[0]) is trees[0]  # a hit: now the most recent
    interp.parse_expression(texts[32])
    assert interp.parse_expression(texts[0]) is trees[0]
    second = interp.parse_expression(texts[1])
    assert second == trees[1] and second is not trees[1]


def test_failures_are_never_cached_and_evict_nothing():
    texts = [fresh() for _ in range(32)]
    trees = [interp.parse_expression(t) for t in texts]
    errors = []
    for _ in range(3):
        with pytest.raises(UnexpectedToken) as info:
            interp.parse_expression("x + y +")
        errors.append(info.value)
    assert errors[0] is not errors[1]
    assert all(interp.parse_expression(t) is tree for t, tree in zip(texts, trees))


def test_cached_text_equal_as_string_hits():
    class Text(str):
        pass

    text = fresh()
    tree = interp.parse_expression(text)
    assert interp.parse_expression(Text(text)) is tree
    assert interp.parse_expression("".join(list(text))) is tree


def test_dropped_tree_stays_valid_for_its_holders():
    text = fresh()
    nodes = interp.tokenize_expression(text)
    for _ in range(40):
        interp.parse_expression(fresh())
    gc.collect()
    assert [str(t.data) for t in nodes] == ["add", "cpp_var", "number"]
    assert interp.parse_expression(text) is not nodes[0]


def test_reference_counts_stay_put():
    text = fresh()
    interp.tokenize_expression(text)
    before = sys.getrefcount(text)
    for _ in range(200):
        interp.parse_expression(text)
        interp.tokenize_expression(text)
        with pytest.raises(UnexpectedToken):
            interp.parse_expression("x +")
    assert sys.getrefcount(text) == before


def test_threads_share_one_view_of_a_cached_text():
    text = fresh()
    barrier = threading.Barrier(8)
    lists = [None] * 8

    def work(i):
        barrier.wait()
        lists[i] = interp.tokenize_expression(text)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for nodes in lists[1:]:
        assert all(a is b for a, b in zip(nodes, lists[0], strict=True))
    assert interp.parse_expression(text) is lists[0][0]


# ---------------------------------------------------------------------------------------------
# Deep texts and trees

DEEP = 100_000


def deep_texts():
    return {
        "minus": "-" * DEEP + "1",
        "not": "not " * DEEP + "x",
        "parentheses": "(" * DEEP + "1" + ")" * DEEP,
        "brackets": "[" * DEEP + "]" * DEEP,
        "open brackets": "[" * DEEP,
        "or chain": " or ".join(["x"] * DEEP),
        "conditionals": "1 if x else " * DEEP + "2",
    }


TERMS = " + ".join(f"x{i}" for i in range(5000))


def check_deep_texts():
    """Parses deep and long texts; returns a new tree of TERMS, to be compared (and freed) by
    the caller: CPython 3.13 itself overflows a small stack freeing a chain of 5000 lark
    trees, so the threads below leave that to the main thread."""
    for name, text in deep_texts().items():
        for f in (interp.parse_expression, interp.tokenize_expression, interp.parser.parse):
            try:
                f(text)
            except (RecursionError, UnexpectedInput):
                pass
            else:
                raise AssertionError(f"{name}: parsed")
    nodes = interp.tokenize_expression(TERMS)
    assert len(nodes) == 9999 and nodes[0] is interp.parse_expression(TERMS)
    chain = " or ".join(f"x{i} == {i}" for i in range(5000))
    assert len(interp.tokenize_expression(chain)) == 5000 * 3 + 4999
    return interp.parser.parse(TERMS)


def test_deep_nesting_fails_cleanly():
    assert flat(check_deep_texts()) == flat(LARK.parse(TERMS))


def test_deep_nesting_fails_cleanly_on_a_small_thread_stack():
    result = []
    old = threading.stack_size(64 * 1024)
    try:
        t = threading.Thread(target=lambda: result.append(check_deep_texts()))
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert len(result) == 1 and flat(result[0]) == flat(LARK.parse(TERMS))


def test_nesting_bound_is_generous():
    text = "-" * 19_000 + "1"
    assert len(interp.tokenize_expression(text)) == 19_001
    with pytest.raises(RecursionError, match="nests too deeply"):
        interp.parse_expression("-" * 20_000 + "1")


# ---------------------------------------------------------------------------------------------
# Hand-made trees, as the evaluator converts them

describe = interp.parser._describe


def test_converted_tree_keeps_everything_lark_would_see():
    odd = Tree("add", [
        Token("NUMBER", "1"),                       # a token where a node belongs
        Tree("frobnicate", [Tree("number", [])]),   # an unknown kind; a leaf without token
        Tree(5, []),                                # data that is not text
        Tree("cpp_var", (Token("WEIRD", "x"),)),    # a tuple of children, an unknown terminal
        Tree("array", "not a list"),                # children that are not a list
        7,                                          # a plain value
        Tree(Token("RULE", "arguments"), []),
    ])
    assert describe(odd) == (
        "add",
        [
            ("NUMBER", "1"),
            ("unknown", [("number", [])]),
            ("unknown", []),
            ("cpp_var", [("", "x")]),
            ("array", None),
            (7,),
            ("arguments", []),
        ],
    )


def test_converting_deep_or_cyclic_trees_raises_recursion_error():
    def chain(depth):
        tree = num("1")
        for _ in range(depth - 1):
            tree = Tree("atom_neg", [tree])
        return tree

    assert len(describe(chain(19_999))[1]) == 1
    with pytest.raises(RecursionError):
        describe(chain(20_001))
    loop = Tree("atom_neg", [])
    loop.children.append(loop)
    with pytest.raises(RecursionError):
        describe(loop)


def test_converting_needs_a_tree():
    with pytest.raises(TypeError):
        describe(5)
