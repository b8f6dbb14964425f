"""Shared oracle for the syntax tests: lark's own LALR parser of the grammar text, reference
trees, strict (iterative) comparison of trees and parse errors, and seeded generators of valid
and broken expression texts."""

import random

import lark
from lark import Token, Tree
from lark.exceptions import UnexpectedInput, UnexpectedToken

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression  # noqa: F401
from quorvex.sdk.engines.expression.grammar import EXPRESSION_GRAMMAR

LARK = lark.Lark(EXPRESSION_GRAMMAR, parser="lalr")

KINDS = (
    "conditional logical_or logical_and atom_not comparison_equal comparison_not_equal "
    "comparison_less_equal comparison_less_than comparison_greater_equal "
    "comparison_greater_than within_not_in within_in add sub mul div floor_div mod atom_pos "
    "atom_neg function cpp_var str_var true false null string number array arguments_list "
    "arguments"
).split()


# ---------------------------------------------------------------------------------------------
# Hand-made trees


def n(kind, *children):
    return Tree(kind, list(children))


def num(text):
    return n("number", Token("NUMBER", text))


def var(name):
    return n("cpp_var", Token("NAME", name))


def svar(text):
    return n("str_var", Token("ESCAPED_STRING_SINGLE", text))


def string(text):
    return n("string", Token("ESCAPED_STRING_DOUBLE", text))


def items(*elements):
    return n("arguments_list", *elements) if elements else n("arguments")


def arr(*elements):
    return n("array", items(*elements))


def fn(name, *args):
    return n("function", Token("NAME", name), items(*args))


def neg(x):
    return n("atom_neg", x)


T, F, NONE = n("true"), n("false"), n("null")


def _nums(*texts):
    return [num(t) for t in texts]


# Texts and the trees the grammar gives them.
REFERENCE_TREES = [
    ("None", NONE),
    ("True", T),
    ("False", F),
    ("true", var("true")),
    ("1", num("1")),
    ("1.2", num("1.2")),
    ("my_var", var("my_var")),
    ("'my_var'", svar("'my_var'")),
    ("`my var`", n("str_var", Token("ESCAPED_STRING_BACKTICKS", "`my var`"))),
    ("[]", arr()),
    ("[1]", arr(num("1"))),
    ("[1.1]", arr(num("1.1"))),
    ('["a"]', arr(string('"a"'))),
    ("[a]", arr(var("a"))),
    ("['a']", arr(svar("'a'"))),
    ("[None]", arr(NONE)),
    ("[True]", arr(T)),
    ("[False]", arr(F)),
    ("[1, 2, 3]", arr(*_nums("1", "2", "3"))),
    ("[1, -2, -3]", arr(num("1"), neg(num("2")), neg(num("3")))),
    ("[True, not False, True]", arr(T, n("atom_not", F), T)),
    ("[1.1, -2.2, -3.3]", arr(num("1.1"), neg(num("2.2")), neg(num("3.3")))),
    ("['a', 'b', 'c']", arr(svar("'a'"), svar("'b'"), svar("'c'"))),
    (
        "[None, True, False, 0, 0.0, 1, -1, 1.1, -1.1, \"Hello\", a, 'b']",
        arr(NONE, T, F, num("0"), num("0.0"), num("1"), neg(num("1")), num("1.1"),
            neg(num("1.1")), string('"Hello"'), var("a"), svar("'b'")),
    ),
    ("cnpj_random()", fn("cnpj_random")),
    ("concatenate(1)", fn("concatenate", num("1"))),
    ("concatenate(1, 2)", fn("concatenate", *_nums("1", "2"))),
    ("concatenate(1, 2, 3)", fn("concatenate", *_nums("1", "2", "3"))),
    ("exp(1.0)", fn("exp", num("1.0"))),
    ("sum([1, -2, 3.3])", fn("sum", arr(num("1"), neg(num("2")), num("3.3")))),
    ("unknown([1, 2, 3])", fn("unknown", arr(*_nums("1", "2", "3")))),
    ("round(a, 'b')", fn("round", var("a"), svar("'b'"))),
    ('to_upper("hello")', fn("to_upper", string('"hello"'))),
    ("sum(cumsum([1, 2, 3]))", fn("sum", fn("cumsum", arr(*_nums("1", "2", "3"))))),
    (
        "round((1 + 1.5) / 2, 1)",
        fn("round", n("div", n("add", num("1"), num("1.5")), num("2")), num("1")),
    ),
    ("-5", neg(num("5"))),
    ("-123", neg(num("123"))),
    ("--5", neg(neg(num("5")))),
    ("-(-5)", neg(neg(num("5")))),
    ("+-1", n("atom_pos", neg(num("1")))),
    ("-[1, -2]", neg(arr(num("1"), neg(num("2"))))),
    ("(1 + 1) / 2", n("div", n("add", num("1"), num("1")), num("2"))),
    ("(2 * (2 + 2)) / 2", n("div", n("mul", num("2"), n("add", num("2"), num("2"))), num("2"))),
    ("1 + 1 * 2", n("add", num("1"), n("mul", num("1"), num("2")))),
    ("5 / 2", n("div", num("5"), num("2"))),
    ("5 // 2", n("floor_div", num("5"), num("2"))),
    ("5 // 0", n("floor_div", num("5"), num("0"))),
    ("5 % 2", n("mod", num("5"), num("2"))),
    ("1 * 1", n("mul", num("1"), num("1"))),
    ("1 - 1", n("sub", num("1"), num("1"))),
    ("1 + a", n("add", num("1"), var("a"))),
    ("x + y", n("add", var("x"), var("y"))),
    ('"Hello" + a', n("add", string('"Hello"'), var("a"))),
    ("1 + round(a, 1)", n("add", num("1"), fn("round", var("a"), num("1")))),
    ("[-1.1, 0] + a", n("add", arr(neg(num("1.1")), num("0")), var("a"))),
    (
        "a + [1.1, -2.2, -3.3]",
        n("add", var("a"), arr(num("1.1"), neg(num("2.2")), neg(num("3.3")))),
    ),
    (
        "X + Y + 1 + (-X) + cast_float(X, 0) + [1,2]",
        n("add",
          n("add",
            n("add", n("add", n("add", var("X"), var("Y")), num("1")), neg(var("X"))),
            fn("cast_float", var("X"), num("0"))),
          arr(num("1"), num("2"))),
    ),
    ("(-X)", neg(var("X"))),
    ("1 < 2", n("comparison_less_than", num("1"), num("2"))),
    ("1 != 2", n("comparison_not_equal", num("1"), num("2"))),
    ("1 <= 2", n("comparison_less_equal", num("1"), num("2"))),
    ("1 >= 2", n("comparison_greater_equal", num("1"), num("2"))),
    ("1 == 2", n("comparison_equal", num("1"), num("2"))),
    ("1 in [1, 2, 3]", n("within_in", num("1"), arr(*_nums("1", "2", "3")))),
    ("1 not in [1, 2, 3]", n("within_not_in", num("1"), arr(*_nums("1", "2", "3")))),
    ("not False", n("atom_not", F)),
    ("True or False", n("logical_or", T, F)),
    ("True and False", n("logical_and", T, F)),
    ("1 > 2 or True", n("logical_or", n("comparison_greater_than", num("1"), num("2")), T)),
    (
        "2 < 3 and 3 > 2",
        n("logical_and", n("comparison_less_than", num("2"), num("3")),
          n("comparison_greater_than", num("3"), num("2"))),
    ),
    (
        "2 in [1, 2, 3] and (3 in [4, 5] or 4 in [4, 5]) and not False",
        n("logical_and",
          n("within_in", num("2"), arr(*_nums("1", "2", "3"))),
          n("logical_and",
            n("logical_or", n("within_in", num("3"), arr(*_nums("4", "5"))),
              n("within_in", num("4"), arr(*_nums("4", "5")))),
            n("atom_not", F))),
    ),
    (
        "1 if True else 2 if False else 3",
        n("conditional", num("1"), T, n("conditional", num("2"), F, num("3"))),
    ),
    (
        "X+1 if False else Y+1 > 0",
        n("conditional", n("add", var("X"), num("1")), F,
          n("comparison_greater_than", n("add", var("Y"), num("1")), num("0"))),
    ),
    (
        "1 < sum([1,2]) in [1,True]",
        n("comparison_less_than", num("1"),
          n("within_in", fn("sum", arr(num("1"), num("2"))), arr(num("1"), T))),
    ),
    ("a - b - c", n("sub", n("sub", var("a"), var("b")), var("c"))),
    ("a or b or c", n("logical_or", var("a"), n("logical_or", var("b"), var("c")))),
    ("a and b and c", n("logical_and", var("a"), n("logical_and", var("b"), var("c")))),
    (
        "a < b < c",
        n("comparison_less_than", var("a"), n("comparison_less_than", var("b"), var("c"))),
    ),
    (
        "a if b if c else d else e",
        n("conditional", var("a"), n("conditional", var("b"), var("c"), var("d")), var("e")),
    ),
    (
        "(1 if True else 2) if False else 3",
        n("conditional", n("conditional", num("1"), T, num("2")), F, num("3")),
    ),
    ("(True or False) + 1", n("add", n("logical_or", T, F), num("1"))),
    ("1 + 2 if c else 3", n("conditional", n("add", num("1"), num("2")), var("c"), num("3"))),
    ("[True if 1 else False, 1]", arr(n("conditional", T, num("1"), F), num("1"))),
    ("-2 * 3", n("mul", neg(num("2")), num("3"))),
    ("not 1 == 2", n("atom_not", n("comparison_equal", num("1"), num("2")))),
    (
        "True and False or not (1 > 2) and (2 < 3)",
        n("logical_or", n("logical_and", T, F),
          n("logical_and", n("atom_not", n("comparison_greater_than", num("1"), num("2"))),
            n("comparison_less_than", num("2"), num("3")))),
    ),
    ("True and True and False", n("logical_and", T, n("logical_and", T, F))),
    (
        "1 == 1 == 2",
        n("comparison_equal", num("1"), n("comparison_equal", num("1"), num("2"))),
    ),
    (
        "1 if 2 < 3 else 2 if 3 < 4 else 3 if 4 < 5 else 4",
        n("conditional", num("1"), n("comparison_less_than", num("2"), num("3")),
          n("conditional", num("2"), n("comparison_less_than", num("3"), num("4")),
            n("conditional", num("3"), n("comparison_less_than", num("4"), num("5")),
              num("4")))),
    ),
    (
        "(1 + 2) * (3 + 4) // 2",
        n("floor_div", n("mul", n("add", num("1"), num("2")), n("add", num("3"), num("4"))),
          num("2")),
    ),
    ("(1 + 2) * 3", n("mul", n("add", num("1"), num("2")), num("3"))),
    ("1 + (2 * 3)", n("add", num("1"), n("mul", num("2"), num("3")))),
    (
        "2 if 1 < sum([1,2]) in [1,True] else 3",
        n("conditional", num("2"),
          n("comparison_less_than", num("1"),
            n("within_in", fn("sum", arr(num("1"), num("2"))), arr(num("1"), T))),
          num("3")),
    ),
    # Lexical and keyword edges.
    (".5", num(".5")),
    ("5.", num("5.")),
    ("1e3", num("1e3")),
    ("123.456e-2", num("123.456e-2")),
    (".5e+1", num(".5e+1")),
    ("1.e3", num("1.e3")),
    ("12.5e3", num("12.5e3")),
    ("-.5", neg(num(".5"))),
    ("  \t[1,2] \t ", arr(num("1"), num("2"))),
    ("[1, 2]", arr(num("1"), num("2"))),
    ("[-(not 3)]", arr(neg(n("atom_not", num("3"))))),
    ("[not 3]", arr(n("atom_not", num("3")))),
    ("1 + not", n("add", num("1"), var("not"))),
    ("in + 1", n("add", var("in"), num("1"))),
    ("not_a_function + order + index + NoneType", n(
        "add", n("add", n("add", var("not_a_function"), var("order")), var("index")),
        var("NoneType"))),
    ("'sec_information_instrument_type'", svar("'sec_information_instrument_type'")),
    ('regex(s, "\\d+")', fn("regex", var("s"), string('"\\d+"'))),
    ('"a\\"b"', string('"a\\"b"')),
    ('"a\\\\"', string('"a\\\\"')),
    ("'it''s'", None),  # two operands in a row: fails
]

# Texts the grammar refuses, and the class of lark's error.
REFUSED = [
    ("x + y +", "UnexpectedToken"),
    ("[-not 3]", "UnexpectedToken"),
    ("[1,2[]]", "UnexpectedToken"),
    ("x y", "UnexpectedToken"),
    ("(1 + 2", "UnexpectedToken"),
    ("[1, 2", "UnexpectedToken"),
    ("[1, 2,]", "UnexpectedToken"),
    ("f(1,)", "UnexpectedToken"),
    ("", "UnexpectedToken"),
    (" \t ", "UnexpectedToken"),
    ("2 ** 3", "UnexpectedToken"),
    ("1e", "UnexpectedToken"),
    ("2x", "UnexpectedToken"),
    ("1_000", "UnexpectedToken"),
    ("'a'(1)", "UnexpectedToken"),
    ("(f)(1)", "UnexpectedToken"),
    ("f(1)(2)", "UnexpectedToken"),
    ("x[0]", "UnexpectedToken"),
    ("'it''s'", "UnexpectedToken"),
    ("a.b", "UnexpectedCharacters"),
    ("x\ny", "UnexpectedCharacters"),
    ("x\r\ny", "UnexpectedCharacters"),
    ("x\x0cy", "UnexpectedCharacters"),
    ("x\xa0+ y", "UnexpectedCharacters"),
    ("x = 1", "UnexpectedCharacters"),
    ("!x", "UnexpectedCharacters"),
    ("a & b", "UnexpectedCharacters"),
    ("a | b", "UnexpectedCharacters"),
    ("a ^ b", "UnexpectedCharacters"),
    ("~a", "UnexpectedCharacters"),
    ("é + 1", "UnexpectedCharacters"),
    ('"abc', "UnexpectedCharacters"),
    ("'abc\\'", "UnexpectedCharacters"),
    ('"a\nb"', "UnexpectedCharacters"),
]


# ---------------------------------------------------------------------------------------------
# Strict comparison


def flat(tree):
    """The tree as a flat pre-order list: node data (and its type), child counts, token types,
    texts, values and positions. Iterative, so trees of any depth compare."""
    out = []
    stack = [tree]
    while stack:
        x = stack.pop()
        if isinstance(x, Tree):
            data = x.data
            out.append(("tree", str(data), type(data).__name__, getattr(data, "type", None),
                        len(x.children)))
            stack.extend(reversed(x.children))
        elif isinstance(x, Token):
            out.append(("token", x.type, str(x), x.value, x.start_pos, x.line, x.column,
                        x.end_line, x.end_column, x.end_pos))
        else:
            out.append(("object", repr(x)))
    return out


def error_signature(e):
    """What a caller can see of a parse error: class, position, token, expected terminals and
    the message (its lines as a multiset: lark lists expected terminals in set order)."""
    sig = {
        "class": type(e).__name__,
        "line": e.line,
        "column": e.column,
        "pos": e.pos_in_stream,
        "history": repr(e.token_history),
        "message": sorted(str(e).split("\n")),
    }
    if isinstance(e, UnexpectedToken):
        sig["token"] = flat(e.token)
        sig["expected"] = frozenset(e.expected)
        sig["accepts"] = frozenset(e.accepts)
    else:
        sig["char"] = e.char
        sig["allowed"] = frozenset(e.allowed)
    return sig


def outcome(parse, text):
    try:
        tree = parse(text)
    except UnexpectedInput as e:
        return ("error", error_signature(e))
    return ("tree", flat(tree))


# ---------------------------------------------------------------------------------------------
# Generated texts

NAMES = [
    "x", "y", "X1", "_", "_a", "abc_def", "true", "false", "none", "inf", "nan", "e", "E",
    "not_a", "order", "index", "iff", "elsewhere", "android", "nothing", "inx", "True_",
    "Nonex", "Falsey", "notin", "ifelse", "in", "if", "else", "or", "and", "not", "sum",
    "round", "cnpj_random", "return", "filter",
]
NUMBERS = ["0", "7", "123", "007", "1.", "1.5", ".5", "1e3", "1E+3", "1.5e-3", ".5e1", "1.e3",
           "10.25E10"]
COMPARISONS = ["==", "!=", "<=", "<", ">=", ">", "in", "not in"]
TEXT_PIECES = ["a", " ", "\\\\", "\\n", "é", "\U0001F600", "\t", "\r", "\x00", "'", '"', "`",
               "\\", "x y", "\ud800"]


class TextGenerator:
    """Texts derived from the grammar's rules, with random spacing, keyword-like names and
    every literal form; `broken` mutates a valid text."""

    def __init__(self, seed, max_depth=6):
        self.rng = random.Random(seed)
        self.max_depth = max_depth

    def _go(self, depth, p):
        return depth < self.max_depth and self.rng.random() < p

    def expression(self, d=0):
        if self._go(d, 0.12):
            return (self.expression(d + 1) + ["if"] + self.expression(d + 1) + ["else"]
                    + self.expression(d + 1))
        return self.disjunction(d)

    def disjunction(self, d):
        if self._go(d, 0.12):
            return self.disjunction(d + 1) + ["or"] + self.disjunction(d + 1)
        return self.conjunction(d)

    def conjunction(self, d):
        if self._go(d, 0.12):
            return self.conjunction(d + 1) + ["and"] + self.conjunction(d + 1)
        return self.inversion(d)

    def inversion(self, d):
        if self._go(d, 0.1):
            return ["not"] + self.inversion(d + 1)
        return self.comparison(d)

    def comparison(self, d):
        if self._go(d, 0.2):
            op = self.rng.choice(COMPARISONS).split()
            return self.comparison(d + 1) + op + self.comparison(d + 1)
        return self.sum(d)

    def sum(self, d):
        if self._go(d, 0.3):
            return self.sum(d + 1) + [self.rng.choice("+-")] + self.term(d + 1)
        return self.term(d)

    def term(self, d):
        if self._go(d, 0.25):
            return self.term(d + 1) + [self.rng.choice(["*", "/", "//", "%"])] + self.factor(d + 1)
        return self.factor(d)

    def factor(self, d):
        if self._go(d, 0.15):
            return [self.rng.choice("+-")] + self.factor(d + 1)
        if self._go(d, 0.15):
            return [self.rng.choice(NAMES), "("] + self.arguments(d + 1) + [")"]
        return self.atom(d)

    def atom(self, d):
        r = self.rng.random()
        if r < 0.1 and d < self.max_depth:
            return ["("] + self.expression(d + 1) + [")"]
        if r < 0.18 and d < self.max_depth:
            return ["["] + self.arguments(d + 1) + ["]"]
        if r < 0.45:
            return [self.rng.choice(NAMES)]
        if r < 0.65:
            return [self.rng.choice(NUMBERS)]
        if r < 0.75:
            return [self.rng.choice(["True", "False", "None"])]
        return [self.quoted(self.rng.choice("\"'`"))]

    def arguments(self, d):
        out = []
        for i in range(self.rng.choice([0, 1, 1, 2, 3])):
            if i:
                out.append(",")
            out += self.expression(d + 1)
        return out

    def quoted(self, quote):
        body = ""
        for _ in range(self.rng.randrange(4)):
            piece = self.rng.choice(TEXT_PIECES)
            body += "\\" + quote if piece == quote else piece
        if (len(body) - len(body.rstrip("\\"))) % 2:
            body += "x"
        return quote + body + quote

    def join(self, tokens):
        rng = self.rng
        text = rng.choice(["", "", " ", "\t "])
        for tok in tokens:
            gap = rng.choice(["", " ", " ", "  ", "\t"])
            if text and _wordy(text[-1]) and _wordy(tok[0]) and not gap:
                gap = " "
            text += gap + tok if text.strip() else tok
        return text + rng.choice(["", "", " ", " \t"])

    def valid(self):
        return self.join(self.expression())

    def broken(self):
        text = self.valid()
        rng = self.rng
        snippets = list("()[],+-*/=!<>%.'\"`\\\n\t &|^~") + [
            "not", "in", "if", "else", "or", "and", "True", "None", "1", "e", "x", "é", "\x00",
            "\r", "\ud800", "\U0001F600", "**", "==", "1.", ".", "//",
        ]
        for _ in range(rng.choice([1, 1, 2, 3])):
            i = rng.randrange(len(text) + 1)
            op = rng.random()
            if op < 0.35 and text:
                text = text[:i] + text[i + 1:]
            elif op < 0.75:
                text = text[:i] + rng.choice(snippets) + text[i:]
            elif op < 0.9 and len(text) > 1:
                j = min(i, len(text) - 2)
                text = text[:j] + text[j + 1] + text[j] + text[j + 2:]
            else:
                text = text[:i]
        return text


def _wordy(ch):
    return ch.isalnum() or ch in "_."
