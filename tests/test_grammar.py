import lark
import pytest
from lark.exceptions import UnexpectedToken

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression  # noqa: F401
from quorvex.sdk.engines.expression import grammar
from syntax_oracle import KINDS, LARK, REFERENCE_TREES, REFUSED


def test_module_holds_only_the_grammar_text():
    own = [k for k in vars(grammar) if not k.startswith("__")]
    assert own == ["EXPRESSION_GRAMMAR"]
    assert grammar.__doc__ is None
    assert isinstance(grammar.EXPRESSION_GRAMMAR, str)


def test_grammar_builds_an_lalr_parser_with_the_default_start_and_all_kinds():
    parser = lark.Lark(grammar.EXPRESSION_GRAMMAR, parser="lalr")
    assert parser.options.start == ["start"]
    made = {r.alias or r.origin.name for r in parser.rules}
    assert set(KINDS) <= made
    # The only pattern terminals are the five that stay in trees, and ignored blanks.
    named = {t.name for t in parser.terminals if t.pattern.type == "re"}
    assert named == {
        "NAME", "NUMBER", "ESCAPED_STRING_DOUBLE", "ESCAPED_STRING_SINGLE",
        "ESCAPED_STRING_BACKTICKS", "WS_INLINE",
    }
    assert parser.ignore_tokens == ["WS_INLINE"]


@pytest.mark.parametrize(
    "text, tree",
    [pytest.param(t, tree, id=t) for t, tree in REFERENCE_TREES if tree is not None],
)
def test_reference_trees(text, tree):
    got = LARK.parse(text)
    assert got == tree
    # lark's equality ignores token types only where they match; check them outright.
    assert [t.type for t in got.scan_values(lambda v: True)] == [
        t.type for t in tree.scan_values(lambda v: True)
    ]


@pytest.mark.parametrize("text, error", [pytest.param(t, e, id=repr(t)) for t, e in REFUSED])
def test_refused_texts(text, error):
    with pytest.raises(lark.exceptions.UnexpectedInput) as info:
        LARK.parse(text)
    assert type(info.value).__name__ == error
    if isinstance(info.value, UnexpectedToken):
        assert str(info.value).startswith("Unexpected token Token")


def test_empty_brackets_make_a_rule_node_without_placeholder():
    tree = LARK.parse("f()")
    (args,) = tree.children[1:]
    assert args.data == "arguments" and args.children == []
    assert isinstance(args.data, lark.Token) and args.data.type == "RULE"
