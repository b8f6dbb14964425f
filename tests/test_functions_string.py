import copy
import inspect
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest
from hypothesis import given, settings as hsettings, strategies as st

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression  # noqa: F401
import string_reference as ref
from oracles import assert_same_outcome, outcome, same, solve
from quorvex.config import settings
from quorvex.core.datetime import Date, DateTime
from quorvex.core.log import Logger
from quorvex.sdk.engines.expression.functions import base, string

MODULE = "quorvex.sdk.engines.expression.functions.string"
D, DT = Date(2023, 12, 3), DateTime(2023, 12, 3, 15, 30)
NAN = float("nan")

NAMES = [
    "cast_string", "drop_nas", "capitalize", "center", "expand_tabs", "join", "ljust", "lower",
    "lstrip", "match", "regex", "replace", "rjust", "rstrip", "split", "strip", "swapcase",
    "title", "upper", "zfill", "endswith", "find", "index", "is_alpha", "is_alnum",
    "is_decimal", "is_digit", "is_lower", "is_numeric", "is_space", "is_title", "is_upper",
    "rfind", "rindex", "startswith", "str_len", "str_slice", "is_substring", "has_substring",
    "str_normalize", "str_random", "str_concat", "to_lower", "to_upper", "substring",
]  # fmt: skip
ELEMENTWISE = {"match", "regex", "index", "rindex", "str_slice", "str_normalize", "substring"}


def fn(name):
    return getattr(string, "func_" + name)


def obj(*cells):
    return np.array(cells, dtype=object)




# ---------------------------------------------------------------------------------------------
# The module


def test_module_frame():
    names = [n for n in vars(string) if not n.startswith("__")]
    assert names == [
        "re", "unicodedata", "Any", "np", "settings", "Logger", "ALPHANUMERIC",
        "generate_random_id", "cast_int", "cast_np_array", "cast_string", "string_vectorize",
        "vectorize", "log",
    ] + ["func_" + n for n in NAMES]  # fmt: skip
    assert string.settings is settings and string.vectorize is base.vectorize
    assert isinstance(string.log, Logger) and string.log.name == MODULE
    table = base.get_functions()
    assert all(table[n] is fn(n) for n in NAMES)
    assert {n for n in NAMES if fn(n).__name__ == "wrapper"} == ELEMENTWISE


SIGNATURES = {
    "cast_string": "(value: Any, default: Any = None) -> Any",
    "center": "(source_string: Any, width: int, fillchar: str = ' ') -> str | numpy.ndarray | None",
    "expand_tabs": "(source_string: Any, tab_size: int = 4) -> str | numpy.ndarray | None",
    "join": "(arr: numpy.ndarray, delimiter: str = ' ') -> str",
    "split": "(source_string: Any, separator: str | None = None, max_split: int = -1) -> "
             "numpy.ndarray",
    "find": "(source_string: Any, target_string: str, start: int | None = 0, "
            "end: int | None = None) -> int | numpy.ndarray | None",
    "str_concat": "(*args, delimiter: str = '', sanitize_whitespace: bool = False) -> str",
    "str_random": "(length: int = 10, characters: str = "
                  "'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789') -> str",
    "is_substring": "(source_string: Any, target_string: Any) -> bool | numpy.ndarray",
    "to_upper": "(value) -> str",
    "capitalize": "(value: Any) -> str | numpy.ndarray | None",
}  # fmt: skip
FIRST_LINES = {
    "strip": "Removes all leading and trailing whitespaces from the input string.",
    "lstrip": "Removes all leading whitespaces from the input string.",
    "rstrip": "Removes all trailing whitespaces from the input string.",
    "center": "Centers the `source_string` within a string of specified `width` by padding it "
              "with `fillchar` on both sides.",
    "ljust": "Returns the `source_string` left-justified in a string of length `width`.",
    "rjust": "Returns the `source_string` right-justified in a string of length `width`.",
    "zfill": "Fills the string with zeros according to the specified width.",
    "expand_tabs": "Expands the tabs in the `source_string` according to the `tab_size`.",
    "str_concat": "Concatenates multiple arguments into a single string, with optional joining "
                  "string and whitespace sanitization.",
}  # fmt: skip


@pytest.mark.parametrize("name", NAMES)
def test_function_frame(name):
    function = fn(name)
    if name in ELEMENTWISE:
        assert str(inspect.signature(function)) == "(value: Any, *args: Any, **kwargs: Any) -> Any"
    else:
        assert function.__name__ == "func_" + name and function.__module__ == MODULE
        assert "Returns:" in function.__doc__ and "Examples:" in function.__doc__
    if name in SIGNATURES:
        assert str(inspect.signature(function)) == SIGNATURES[name]
    if name in FIRST_LINES:
        assert function.__doc__.splitlines()[0] == FIRST_LINES[name]


def test_str_random_default_length_is_read_once_at_import(monkeypatch):
    monkeypatch.setattr(settings, "SIMPLE_UNIQUE_ID_LENGTH", 3)
    text = fn("str_random")()
    assert len(text) == 10 and text.isalnum()
    run = subprocess.run(
        [sys.executable, "-c", textwrap.dedent("""
            import helpers, expression
            from quorvex.config import settings
            settings.SIMPLE_UNIQUE_ID_LENGTH = 7
            from quorvex.sdk.engines.expression.functions import string
            settings.SIMPLE_UNIQUE_ID_LENGTH = 9
            print(len(string.func_str_random()))
            del settings.__class__.SIMPLE_UNIQUE_ID_LENGTH
            """)],
        capture_output=True, text=True, check=True,
    )  # fmt: skip
    assert run.stdout.strip() == "7"


def test_import_fails_without_the_setting():
    code = textwrap.dedent("""
        import helpers, expression
        from quorvex.config import settings
        del settings.__class__.SIMPLE_UNIQUE_ID_LENGTH
        try:
            from quorvex.sdk.engines.expression.functions import string
        except AttributeError as e:
            print("AttributeError", "SIMPLE_UNIQUE_ID_LENGTH" in str(e))
        """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert run.stdout.strip() == "AttributeError True"


@pytest.mark.parametrize(
    "length, characters, check",
    [(16, None, str.isalnum), (1, "0123456789", str.isdecimal), (100, "012-abc",
     lambda t: set(t) <= set("012-abc"))],
)  # fmt: skip
def test_str_random(length, characters, check):
    kwargs = {} if characters is None else {"characters": characters}
    text = fn("str_random")(length, **kwargs)
    assert type(text) is str and len(text) == length and check(text)
    assert fn("str_random")() != fn("str_random")()
    got = solve("str_random(length, characters)", length=100, characters="012-abc")
    assert len(got) == 100 and set(got) <= set("012-abc")


# ---------------------------------------------------------------------------------------------
# Tables of cases


CASE_SCALARS = [
    ("capitalize", ["hello", "HELLO", "hELLO", " hello ", "123hello", 12345, False, None, NAN],
     ["Hello", "Hello", "Hello", " hello ", "123hello", "12345", "False", None, "Nan"]),
    ("lower", ["HeLLo", " hello ", "123HELLO", False, True], ["hello", " hello ", "123hello",
     "false", "true"]),
    ("upper", ["HeLLo", " hello ", "None", NAN, D, DT],
     ["HELLO", " HELLO ", "NONE", "NAN", "20231203", "20231203 15:30:00"]),
    ("swapcase", ["Hello, World!", "TesTe", 12345, False], ["hELLO, wORLD!", "tEStE", "12345",
     "fALSE"]),
    ("title", ["hELLO wORLD", " hello world ", "123hello 123world", True],
     ["Hello World", " Hello World ", "123Hello 123World", "True"]),
]  # fmt: skip


@pytest.mark.parametrize("name, values, expected", CASE_SCALARS, ids=lambda x: str(x)[:12])
def test_case_scalars(name, values, expected):
    for value, want in zip(values, expected):
        got = fn(name)(value)
        assert got == want and (got is None or type(got) is np.str_), (value, got)


CASE_ARRAYS = [
    ("lower", [None, "hello", "HELLO", "HeLLo", " hello ", "123HELLO"],
     np.array([None, "hello", "hello", "hello", " hello ", "123hello"], dtype=object)),
    ("swapcase", [None, "Hello, World!", "TesTe", 12345, False, True],
     np.array([None, "hELLO, wORLD!", "tEStE", "12345", "fALSE", "tRUE"], dtype=object)),
    ("upper", np.array(["", 12345, False, True]), np.array(["", "12345", "FALSE", "TRUE"])),
    ("title", np.array(["", 12345, False, True]), np.array(["", "12345", "False", "True"])),
    ("capitalize", np.array([], dtype=str), np.array([], dtype="<U1")),
    ("upper", np.array([None, None]), np.array([None, None], dtype=object)),
]  # fmt: skip


@pytest.mark.parametrize("name, value, expected", CASE_ARRAYS, ids=lambda x: str(x)[:12])
def test_case_arrays(name, value, expected):
    if isinstance(value, list):
        value = np.array(value, dtype=object)
    assert same(fn(name)(value), expected)


def test_case_changes_that_lengthen_widen_the_array():
    got = fn("upper")(np.array(["straße", "ab"]))
    assert same(got, np.array(["STRASSE", "AB"]))  # '<U7', nothing cut
    assert same(fn("lower")(np.array(["İx"])), np.array(["i̇x"]))
    assert same(fn("upper")(obj("ﬁ", None)), obj("FI", None))
    assert fn("title")("ǆemal ßa") == "ǅemal Ssa" and fn("capitalize")("ßA") == "Ssa"
    assert fn("lower")("ΟΔΟΣ ΣΑ") == "οδος σα"  # the final sigma, as the host places it


STRIP = [
    ("\nhello\n", "hello", "hello\n", "\nhello"),
    (" hello world ", "hello world", "hello world ", " hello world"),
    ("\t\xa0\u3000x\r", "x", "x\r", "\t\xa0\u3000x"),
    ("\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff"),
    (None, None, None, None),
    (12345, "12345", "12345", "12345"),
]  # fmt: skip


@pytest.mark.parametrize("value, both, left, right", STRIP, ids=repr)
def test_strip(value, both, left, right):
    for name, want in (("strip", both), ("lstrip", left), ("rstrip", right)):
        assert fn(name)(value) == want


def test_strip_keeps_the_width():
    got = fn("strip")(np.array(["  hello  ", "  world  "]))
    assert same(got, np.array(["hello", "world"], dtype="<U9"))
    value = np.array([None, " hello ", " 12345 ", 12345, False, True], dtype=object)
    assert same(fn("lstrip")(value), obj(None, "hello ", "12345 ", "12345", "False", "True"))
    assert same(fn("rstrip")(np.array([], dtype=object)), np.array([], dtype="<U1"))


JUSTIFY = [
    ("hello", 10, "*", "**hello***", "hello*****", "*****hello"),
    ("hello", 10.9, "-", "--hello---", "hello-----", "-----hello"),
    ("hello", "10", " ", "  hello   ", "hello     ", "     hello"),
    ("hello", 3, " ", "hel", "hel", "hel"),
    (True, 7, "*", "**True*", "True***", "***True"),
    (12345, 7, "*", "*12345*", "12345**", "**12345"),
    (None, 7, "*", None, None, None),
]  # fmt: skip


@pytest.mark.parametrize("value, width, fill, center, ljust, rjust", JUSTIFY, ids=repr)
def test_justify(value, width, fill, center, ljust, rjust):
    for name, want in (("center", center), ("ljust", ljust), ("rjust", rjust)):
        assert fn(name)(value, width, fill) == want


def test_justify_arrays_have_the_hard_width():
    value = np.array([None, " ", "hello"], dtype=object)
    assert same(fn("center")(value, 7, "*"), np.array([None, "*** ***", "*hello*"], dtype=object))
    texts = np.array(["", 12345, False, True])
    assert same(fn("rjust")(texts, 7, "*"), np.array(["*******", "**12345", "**False", "***True"]))
    assert same(fn("ljust")(np.array(["hello", "hi"]), 3), np.array(["hel", "hi "]))
    assert same(fn("zfill")(np.array([None, "1", "12", "12345", "123456"], dtype=object), 5),
                np.array([None, "00001", "00012", "12345", "12345"], dtype=object))  # fmt: skip
    for name in ("center", "ljust", "rjust", "zfill"):
        args = (7,) if name == "zfill" else (7, "**")  # no cell tests the fill character
        assert same(fn(name)(np.array([], dtype=str), *args), np.array([], dtype="<U7"))


def test_fill_characters():
    assert fn("rjust")(7, 3, 0) == "007" and fn("ljust")(7, 3, 0) == "700"
    cases = [("center", 0, "not int"), ("center", "**", "exactly one"),
             ("ljust", "", "exactly one"), ("rjust", None, "exactly one"),
             ("ljust", 1.5, "exactly one")]  # fmt: skip
    for name, fill, message in cases:
        with pytest.raises(TypeError, match=message):
            fn(name)("a", 7, fill)
    with pytest.raises(TypeError):
        fn("center")(None, 7, 5)  # a None cell does not protect from the fill check
    with pytest.raises(ValueError):
        fn("center")(None, "abc")  # the width is read first


ZFILL = [("1", 5, "00001"), ("12", 5.1, "00012"), ("123456", 5, "12345"), ("-12", 5, "-0012"),
         (-12, 5, "-0012"), ("+7", 4, "+007"), ("-", 3, "-00"), ("-12345", 5, "-1234"),
         (False, 7, "00False"), ("", 7, "0000000"), (None, 7, None)]  # fmt: skip


@pytest.mark.parametrize("value, width, expected", ZFILL, ids=repr)
def test_zfill(value, width, expected):
    assert fn("zfill")(value, width) == expected


def test_widths_of_zero_or_less_leave_the_texts_unchanged():
    value = np.array(["hello", "", "a b"], dtype="<U9")
    for name in ("center", "ljust", "rjust", "zfill"):
        for width in (0, -1, -(2**40)):
            args = (width,) if name == "zfill" else (width, "*")
            assert same(fn(name)(value, *args), np.array(["hello", "", "a b"]))  # '<U5'
            assert fn(name)("abc", *args) == "abc"
    assert same(fn("center")(np.array([], dtype=str), 0), np.array([], dtype="<U1"))


EXPAND = [("hello\tworld", (), "hello   world"), ("hello\t\tworld", (), "hello       world"),
          ("01\t012\t0123\t01234", (8,), "01      012     0123    01234"),
          ("\tx\n\ty", (3,), "   x\n   y"), ("a\tb", (0,), "ab"), ("a\tb", (-2,), "ab"),
          ("a\tb", (7.9,), "a      b"), (False, (), "False"), (None, (), None)]  # fmt: skip


@pytest.mark.parametrize("value, args, expected", EXPAND, ids=repr)
def test_expand_tabs(value, args, expected):
    assert fn("expand_tabs")(value, *args) == expected


def test_expand_tabs_widths():
    value = np.array([None, " ", "hello\t\tworld"], dtype=object)
    assert same(fn("expand_tabs")(value, 8), obj(None, " ", "hello           world"))
    texts = np.array(["", 12345, False, True])
    assert same(fn("expand_tabs")(texts, 4), np.array(["", "12345", "False", "True"]))
    assert same(fn("expand_tabs")(np.array([], dtype=str), 7), np.array([], dtype="<U8"))
    with pytest.raises(ValueError):
        fn("expand_tabs")(None, "abc")


def test_cast_string():
    rows = [(None, (), None), (None, ("default",), "default"), (None, (0,), 0),
            (NAN, ("d",), "nan"), (123.45, (), "123.45"), (D, (), "20231203"),
            (DT, (), "20231203 15:30:00"), ("ab\x00", (), "ab")]  # fmt: skip
    for value, default, expected in rows:
        got = fn("cast_string")(value, *default)
        kind = np.str_ if isinstance(expected, str) else type(expected)
        assert got == expected and type(got) is kind
    cells = np.array([1, 2, None, "abc", False, True, D, DT], dtype=object)
    expected = np.array(
        ["1", "2", "default", "abc", "False", "True", "20231203", "20231203 15:30:00"]
    )
    assert same(fn("cast_string")(cells, "default"), expected)  # '<U17'
    assert same(fn("cast_string")(np.array([None], dtype=object)), np.array([None], dtype=object))
    assert same(fn("cast_string")([1, None], ""), np.array(["1", ""], dtype="<U1"))
    assert same(fn("cast_string")(np.array(["ab"], dtype="<U10")), np.array(["ab"]))


def test_drop_nas():
    assert same(fn("drop_nas")(np.array([1, "abc", None, "123", False, True], dtype=object)),
                np.array(["abc", "123"]))  # fmt: skip
    assert same(fn("drop_nas")(np.array([1, 2, D, DT, None], dtype=object)), np.array([]))
    assert same(fn("drop_nas")(["", "a", 1]), np.array(["", "a"]))
    assert same(fn("drop_nas")("abc"), np.array(["a", "b", "c"]))
    with pytest.raises(TypeError):
        fn("drop_nas")(None)


SPLIT = [
    ("1 2 3", (" ", 1), np.array(["1", "2 3"])),
    ("   1   2   3   ", (), np.array(["1", "2", "3"])),
    ("  a  b  c  ", (None, 1), np.array(["a", "b  c  "])),
    (" ", (" ",), np.array(["", ""])),
    (None, (), np.array([])),
    (None, (" ",), np.array([""])),
    (12345, (3,), np.array(["12", "45"])),
    ("1 2 3", (" ", "x"), np.array(["1", "2", "3"])),
]  # fmt: skip


@pytest.mark.parametrize("value, args, expected", SPLIT, ids=repr)
def test_split(value, args, expected):
    assert same(fn("split")(value, *args), expected)


def test_split_of_an_array_is_a_nested_object_array():
    got = fn("split")(np.array(["1 2 3", "4 5 6"]), " ", 1)
    assert got.dtype == object and got.shape == (2,)
    assert same(got[0], np.array(["1", "2 3"])) and same(got[1], np.array(["4", "5 6"]))
    got = fn("split")(np.array([None, "x-y", 12], dtype=object), "-")
    assert [c.tolist() for c in got] == [[""], ["x", "y"], ["12"]]
    assert same(fn("split")(np.array([], dtype=str), ""), np.array([], dtype=object))
    with pytest.raises(ValueError, match="empty separator"):
        fn("split")(np.array(["a"]), "")


def test_join():
    assert fn("join")(np.array(["hello", "world"]), "-") == "hello-world"
    assert fn("join")(np.array([1, None, "a"], dtype=object), "-") == "1--a"
    assert fn("join")("abc") == "a b c" and fn("join")(None) == ""
    assert fn("join")(np.array(["a", "b"]), None) == "ab" and fn("join")(["a", "b"], 0) == "a0b"
    assert type(fn("join")(np.array(["x"]))) is str
    with pytest.raises(AttributeError):
        fn("join")(["a"], np.array(["-", "+"]))


def test_replace():
    assert fn("replace")("Hello, World!", "World", "Universe") == "Hello, Universe!"
    assert fn("replace")(12, "12", "batata") == "batata" and fn("replace")("", "", "b") == "b"
    assert fn("replace")(None, "a", "b") is None
    got = fn("replace")(np.array(["Hello, World!", "World", "World, Hello"]), "World", "batata")
    assert same(got, np.array(["Hello, batata!", "batata", "batata, Hello"]))  # '<U14'
    assert same(fn("replace")(np.array([], dtype=str), "a", "bb"), np.array([], dtype="<U1"))


def test_match_and_regex():
    assert fn("match")("hello", "h") and not fn("match")("hello", "ell")
    assert fn("match")(None, "[") is False  # never compiled
    value = np.array([None, "[A]", "[BC]", "none"], dtype=object)
    assert same(fn("regex")(value, r"\[(.*?)\]", "extract", 1), obj(None, "A", "BC", None))
    assert fn("regex")("[BC]", r"(?<=\[).*?(?=\])") == "BC"
    assert fn("regex")("a1b2c3", r"\d", "sub", "-") == "a-b-c-"
    assert fn("regex")("a1", r"\d", "REPLACE", "-") == "1"
    assert fn("regex")("a1", r"\d", "clean", 0) == "a0"
    got = fn("regex")(np.array(["a1", "b2c3", "dd"]), r"\d", "clean")
    assert same(got, np.array(["a", "bc", "dd"]))
    assert same(fn("regex")(np.array([], dtype=str), r"\d"), np.array([]))
    with pytest.raises(IndexError):
        fn("regex")("a1", r"\d", "extract", 3)
    with pytest.raises(TypeError, match=r"^func_regex takes 4 arguments but 5 was given\.$"):
        fn("regex")("a", "b", "c", "d", "e")
    with pytest.raises(TypeError, match=r"^func_match takes 2 arguments but 3 was given\.$"):
        fn("match")("a", "b", "c")
    with pytest.raises(ValueError, match="a a NumPy"):
        fn("match")(["a"], "a")


def test_str_slice_and_substring(notices):
    assert fn("str_slice")("abcdef", None, None, -1) == "fedcba"
    assert fn("str_slice")("hello world", 6.1, 11.1) == "world"
    assert fn("str_slice")("hello", "x", 2) == "he" and fn("str_slice")(None, 0, 0, 0) is None
    with pytest.raises(ValueError, match="slice step cannot be zero"):
        fn("str_slice")("abc", 0, 2, 0)
    value = np.array([None, "hello", "12345", 12345, False, True], dtype=object)
    assert same(fn("substring")(value, 0, 2), obj(None, "he", "12", "12", "Fa", "Tr"))
    assert notices == [SUBSTRING] * 6
    assert same(fn("substring")(np.array([], dtype=str), 0, 2), np.array([]))
    with pytest.raises(TypeError, match="func_substring takes 3 arguments but 2 was given"):
        fn("substring")("abc", 1)
    with pytest.raises(ValueError):
        fn("substring")(["abc"], 1, 2)
    assert notices == [SUBSTRING] * 6


NORMALIZE = [("Crème Brûlée", (), "Creme Brulee"), ("Ångström", (), "Angstrom"),
             ("\u212b\u00c5A\u030a", ("NFKC",), "AAA"), ("café", ("NFC",), "café"),
             ("q\u0307", ("NFC",), "q"), ("ﬁ²", ("NFKD",), "fi2"), ("ﬁ²", ("NFD",), "ﬁ²"),
             ("\u00e5", ("NFC",), "\u00e5"), ("øłßæ", (), "øłßæ"),
             ("café", ("INVALID",), None), (None, (1,), None)]  # fmt: skip


@pytest.mark.parametrize("value, args, expected", NORMALIZE, ids=repr)
def test_str_normalize(value, args, expected):
    assert fn("str_normalize")(value, *args) == expected


def test_str_normalize_with_a_form_that_is_not_text():
    with pytest.raises(TypeError):
        fn("str_normalize")("a", 1)


PREDICATES = ["is_alpha", "is_alnum", "is_decimal", "is_digit", "is_numeric", "is_lower",
              "is_upper", "is_title", "is_space"]  # fmt: skip
PREDICATE_ROWS = [  # one answer per function of PREDICATES
    (12345, "01111" "000" "0"), (True, "11000" "001" "0"), ("HeLLo", "11000" "000" "0"),
    (" hello ", "00000" "100" "0"), ("", "00000" "000" "0"), ("\u00b2", "01011" "000" "0"),
    ("\u00bd", "01001" "000" "0"), ("\u4e94", "11001" "000" "0"), ("e\u0301", "00000" "100" "0"),
    ("\u01c5", "11000" "001" "0"), ("Hello World!", "00000" "001" "0"), (NAN, "11000" "100" "0"),
    ("\xa0\u3000\x1c", "00000" "000" "1"), ("\u200b", "00000" "000" "0"), (D, "01111" "000" "0"),
    (DT, "00000" "000" "0"), (12345.0, "00000" "000" "0"), (-5, "00000" "000" "0"),
]  # fmt: skip


@pytest.mark.parametrize("value, answers", PREDICATE_ROWS, ids=repr)
def test_predicates(value, answers):
    for name, answer in zip(PREDICATES, answers):
        got = fn(name)(value)
        assert type(got) is np.bool_ and got == (answer == "1"), name
    assert all(fn(name)(None) is None for name in PREDICATES)


def test_predicates_and_lengths_of_arrays():
    value = np.array([None, "hello", "HELLO", "HeLLo", " hello ", "123hello"], dtype=object)
    assert same(fn("is_lower")(value), obj(None, True, False, False, True, True))
    assert same(fn("str_len")(value), np.array([None, 5, 5, 5, 7, 8], dtype=object))
    texts = np.array(["", 12345, False, True])
    assert same(fn("is_title")(texts), np.array([False, False, True, True]))
    assert same(fn("str_len")(texts), np.array([0, 5, 5, 4]))
    got = fn("is_alnum")(["abc123", "abc", "123", "??=="])
    assert same(got, np.array([True, True, True, False]))
    assert same(fn("str_len")(np.array([], dtype=str)), np.array([], dtype=np.int64))
    assert same(fn("is_space")(np.array([], dtype=str)), np.array([], dtype=bool))
    got = fn("is_alpha")(np.array([["a", "1"], ["b", "c"]]))
    assert same(got, np.array([[True, False], [True, True]]))
    assert fn("str_len")("a\x00b\x00") == 3


SEARCH = [
    ("startswith", ("hello", "h"), True), ("startswith", ("None", None), True),
    ("startswith", (False, "Fa"), True), ("endswith", ("hello", None), True),
    ("endswith", (12345, "45"), True), ("find", ("hello world", "world"), 6),
    ("find", ("12345", 234), 1), ("find", ("a", ""), 0), ("find", ("", "a"), -1),
    ("find", ("abc", "b", 1, 2), 1), ("find", ("abc", "", 4), -1), ("find", ("abc", "c", -1), 2),
    ("find", ("hello", None), 0), ("rfind", ("hello world world", "world"), 12),
    ("rfind", ("a", ""), 1), ("rfind", ("None", None), 0), ("rfind", ("12341234", 1234), 4),
    ("find", (D, "12"), 4), ("find", (None, "x"), None),
]  # fmt: skip


@pytest.mark.parametrize("name, args, expected", SEARCH, ids=repr)
def test_search(name, args, expected):
    got = fn(name)(*args)
    assert got == expected and (expected is None or type(got) in (np.bool_, np.int64))


def test_search_arrays_and_bounds_numpy_reads():
    value = np.array([None, "hello", "12345", 12345, False, True], dtype=object)
    assert same(fn("find")(value, "e"), np.array([None, 1, -1, -1, 4, 3], dtype=object))
    got = fn("startswith")(np.array(["", 12345, False, True]), "F")
    assert same(got, np.array([False, False, True, False]))
    assert same(fn("find")(np.array([], dtype=str), "a"), np.array([], dtype=np.int64))
    assert same(fn("find")(np.array(["hello", "xhe"]), "he", np.array([0, 1])), np.array([0, 1]))
    with pytest.raises(TypeError):  # numpy's own refusal of a float bound
        fn("find")("hello", "l", 1.5)


STRICT = [("hello world world", "world", (), 6, 12), ("a", "", (), 0, 1),
          ("hello", "l", (3,), 3, 3), ("hello", "", (2, 4), 2, 4),
          ("hello", "l", (None, None), 2, 3), (12345, "23", (), 1, 1),
          (None, "x", (1.0,), None, None), ("hello world", None, (), None, None)]  # fmt: skip


@pytest.mark.parametrize("value, target, bounds, first, last", STRICT, ids=repr)
def test_index_and_rindex(value, target, bounds, first, last):
    assert fn("index")(value, target, *bounds) == first
    assert fn("rindex")(value, target, *bounds) == last


def test_index_failures():
    with pytest.raises(ValueError, match="substring not found"):
        fn("index")(np.array(["hello", "world"]), "h")
    with pytest.raises(TypeError, match="slice indices must be integers"):
        fn("rindex")("hello", "l", 1.0)
    with pytest.raises(TypeError, match=r"^func_rindex takes 4 arguments but 5 was given\.$"):
        fn("rindex")("abc", "b", 0, 3, 1)
    assert fn("index")("abc", target_string="b") == 1
    assert same(fn("index")(np.array([None, "hello", False, True], dtype=object), "e"),
                np.array([None, 1, 4, 3], dtype=object))  # fmt: skip


SUBSTRING_ROWS = [(None, None, False, False), ("", "", True, True), ("a", "", False, True),
                  ("hello", "hello world", True, False), (12345, "12", False, True),
                  ("Fa", False, True, False), ("nan", NAN, True, True),
                  ("2023", D, True, False)]  # fmt: skip


@pytest.mark.parametrize("first, second, is_sub, has_sub", SUBSTRING_ROWS, ids=repr)
def test_substring_tests(first, second, is_sub, has_sub):
    assert fn("is_substring")(first, second) is is_sub
    assert fn("has_substring")(first, second) is has_sub


def test_substring_tests_over_one_array():
    value = np.array([None, "hello", "HELLO", " hello ", "123hello"], dtype=object)
    assert same(fn("is_substring")("h", value), np.array([False, True, False, True, True]))
    assert same(fn("has_substring")(value, None), np.array([False] * 5))
    assert same(fn("is_substring")(1, [10, 21, 3]), np.array([True, True, False]))
    assert same(fn("is_substring")(np.array([], dtype=str), "a"), np.array([]))
    for args in ((np.array([]), np.array([])), (["a", "b"], ["a", "b"])):
        with pytest.raises(TypeError, match="^Both source and target cannot be arrays.$"):
            fn("has_substring")(*args)


CONCAT = [
    ((), {}, ""), (("a", "b", "c"), {"delimiter": "-"}, "a-b-c"),
    (("a", None, "c"), {"delimiter": "-"}, "a-c"), ((None, "a"), {"delimiter": "-"}, "-a"),
    (("a", "", "b"), {"delimiter": "|"}, "a|b"), (("a--b", "c"), {"delimiter": "-"}, "a-b-c"),
    (("a-----b",), {"delimiter": "--"}, "a---b"), (("-", "-"), {}, "--"),
    ((1, 2.5, True, None), {}, "12.5True"),
    (("  a  ", "   b", "c  "), {"delimiter": " ", "sanitize_whitespace": True}, "a b c"),
    (("a", "b"), {"delimiter": "\\"}, "a\\b"), (("a\\1", "b"), {"delimiter": "\\1"}, "a\\1b"),
    (("a", "b"), {"delimiter": r"\g<0>"}, r"a\g<0>b"), (("x", "y"), {"delimiter": ".*"}, "x.*y"),
]  # fmt: skip


@pytest.mark.parametrize("args, kwargs, expected", CONCAT, ids=repr)
def test_str_concat_scalars(args, kwargs, expected):
    got = fn("str_concat")(*args, **kwargs)
    assert got == expected and type(got) is str


def test_str_concat_rows():
    a, b = np.array(["a", None], dtype=object), np.array([None, "b"], dtype=object)
    assert same(fn("str_concat")(a, b, delimiter="-"), np.array(["a", "b"]))
    assert same(fn("str_concat")(np.array([None, None]), np.array([None, None]), delimiter="-"),
                np.array(["", ""]))  # fmt: skip
    words = [" x ", np.array([" p ", " q "]), " y ", np.array([" r", " s"])]
    assert same(fn("str_concat")(*words, delimiter=" | "),
                np.array([" x  |  p  |  y  |  r", " x  |  q  |  y  |  s"]))  # fmt: skip
    assert same(fn("str_concat")(*words, delimiter="  ,   ", sanitize_whitespace=True),
                np.array(["x , p , y , r", "x , q , y , s"]))  # fmt: skip
    assert same(fn("str_concat")(np.array([1.0, NAN]), "x"), np.array(["1.0x", "nanx"]))
    assert same(fn("str_concat")(np.array([], dtype=str), "x"), np.array([]))
    with pytest.raises(ValueError, match="^All array arguments must have the same length"):
        fn("str_concat")(np.array(["a", "b"]), np.array(["c"]))
    with pytest.raises(TypeError, match="unsized"):
        fn("str_concat")(np.array("a"))
    with pytest.raises(AttributeError):
        fn("str_concat")("a", delimiter=0)
    assert same(fn("str_concat")(np.array([], dtype=str), delimiter=0), np.array([]))  # no join


SOLVE = [
    ("to_upper(\"hello\")", {}, "HELLO"),
    ("upper(name)", {"name": ["ab", None]}, ["AB", None]),
    ("at(split(s, \"-\"), 1)", {"s": "hello-world"}, "world"),
    ("split(s, \" \")", {"s": ""}, [""]),
    ("split(s)", {"s": "   1   2   3   "}, ["1", "2", "3"]),
    ("at(split(s, \" \"), 2)", {"s": ["a b", "c d e"]}, [None, "e"]),
    ("last(split(s, \" \"))", {"s": ["hello world", "foo bar baz"]}, ["world", "baz"]),
    ("replace(at(split(cast_string(x, \"\"), \" \"), 0), \"-\", \"\")", {"x": ["A-B", "C-D", None]},
     ["AB", "CD", ""]),
    ("replace(at(split(cast_string(x, \"\"), \" \"), 0), \"-\", \"\")", {"x": "CDI 107.5"}, "CDI"),
    ("split(s, \" \")", {"s": []}, []),
    ("regex(s, \"\\d+\")", {"s": "price: 42 usd"}, "42"),
    ("regex(s, \"\\\\d+\")", {"s": "price: 42 usd"}, None),
    ("regex(s, \"\\[(.*?)\\]\", \"extract\", 1)", {"s": [None, "[A]", "[BC]", "none"]},
     [None, "A", "BC", None]),
    ("regex(s, \"\\s+\", \"replace\", \"_\")", {"s": "hello   world"}, "hello_world"),
    ("str_concat(arr1, arr2, str1)", {"arr1": ["Hello ", "Bye "], "arr2": ["World", "All"],
     "str1": "!"}, ["Hello World!", "Bye All!"]),
    ("str_concat(a, b, \"-\")", {"a": "a", "b": "b"}, "ab-"),
    ("center(s, 7, \"*\")", {"s": [True, None]}, ["**True*", None]),
    ("is_title(s)", {"s": ["Hello", "hello"]}, [True, False]),
    ("str_len(s)", {"s": ["", "abc"]}, [0, 3]),
]  # fmt: skip


@pytest.mark.parametrize("text, args, expected", SOLVE, ids=[r[0] for r in SOLVE])
def test_through_solve(text, args, expected):
    missing = {"at", "last"} - set(base.get_functions())
    if any(name + "(" in text for name in missing):
        pytest.skip(f"the list functions {sorted(missing)} are not in the table yet")
    assert solve(text, **args) == expected


def test_solve_refuses_a_split_array_as_the_result():
    with pytest.raises(ValueError, match="Invalid type for vectorial argument None"):
        solve('split(s, " ")', s=["hello world", "foo bar"])


# ---------------------------------------------------------------------------------------------
# Deprecation notices

TO_LOWER = "Expression Engine 'to_lower' is deprecated use 'lower' instead."
TO_UPPER = "Expression Engine 'to_upper' is deprecated use 'upper' instead."
SUBSTRING = "Expression Engine 'substring' is deprecated. Use 'str_slice' function instead."


NOTICES_FROM = string  # the module whose deprecation notices the `notices` fixture records


@pytest.mark.parametrize(
    "name, value, expected",
    [("to_upper", "straße", "STRASSE"), ("to_upper", None, "NONE"), ("to_lower", True, "true"),
     ("to_lower", "123HELLO", "123hello"), ("to_upper", 12.5, "12.5")],
    ids=repr,
)  # fmt: skip
def test_deprecated_case_functions(name, value, expected, notices):
    got = fn(name)(value)
    assert got == expected and type(got) is str
    assert notices == [TO_UPPER if name == "to_upper" else TO_LOWER]


def test_deprecated_case_functions_log_first_and_take_arrays_whole(notices):
    class NoText:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError):
        fn("to_lower")(NoText())
    value = np.array(["AB", "c"])
    assert fn("to_lower")(value) == str(value).lower()
    assert notices == [TO_LOWER, TO_LOWER]


def test_notice_reaches_the_kit_logger(caplog):
    with caplog.at_level("WARNING", logger=MODULE):
        fn("substring")(np.array(["ab", "cd"]), 0, 1)
    logged = [r.getMessage() for r in caplog.records if r.name == MODULE]
    assert logged == ["DEPRECATED: " + SUBSTRING] * 2


# ---------------------------------------------------------------------------------------------
# Decisions on faults


class EqualsAll:
    """A cell that answers True to every comparison, None included."""

    def __eq__(self, other):
        return True

    __hash__ = object.__hash__

    def __str__(self):
        return "cell"


def test_none_cells_are_found_by_identity():
    value = np.array([EqualsAll(), None], dtype=object)
    assert same(fn("upper")(value), np.array(["CELL", None], dtype=object))
    assert same(base.string_vectorize(np.array, "x", value), np.array(["cell", "x"]))
    assert fn("upper")(EqualsAll()) == "CELL"


HUGE = [
    lambda: fn("center")("a", 2**40), lambda: fn("ljust")(np.array([], dtype=str), 2**29),
    lambda: fn("zfill")(np.array(["1", "2"] * 8), 2**28 + 2**27),
    lambda: fn("expand_tabs")("a\tb", 2**62), lambda: fn("expand_tabs")("\t" * 4, 2**28),
    lambda: fn("replace")(np.array(["ab" * 100]), "", "x" * 2**22),
]  # fmt: skip


@pytest.mark.parametrize("call", HUGE)
def test_huge_sizes_raise_memory_error(call):
    with pytest.raises(MemoryError):
        call()


def test_sizes_beyond_a_c_size_raise_the_hosts_overflow_error():
    for call in (lambda: fn("center")("a", 10**30), lambda: fn("expand_tabs")("a", -(10**30))):
        with pytest.raises(OverflowError):
            call()
    assert fn("expand_tabs")("ab", 2**62) == "ab"  # no tab, nothing to expand


def test_a_search_bound_whose_index_resizes_the_array():
    """A bound of the caller's own numpy integer type goes to numpy's routine, which reads a copy
    of the texts: its __index__ may resize the array, whose memory a native read held across it
    would then read after it was freed (in a child process: that read may kill it)."""
    code = textwrap.dedent("""
        import numpy as np
        import helpers, expression
        from quorvex.sdk.engines.expression.functions.string import func_find, func_rfind

        N = 2000
        texts = np.array(["abcd%dd" % i for i in range(N)])
        kept = []  # takes up the memory the array had, so that a read of it shows

        class Bound(np.int64):
            def __index__(self):
                a.resize(50000, refcheck=False)
                kept.extend(bytearray(b"A" * 32 * N) for _ in range(100))
                return int(self)

        for function, routine in ((func_find, np.char.find), (func_rfind, np.char.rfind)):
            a = texts.copy()
            got = function(a, "d", Bound(1), Bound(6))
            print(got.tolist() == routine(texts, "d", 1, 6).tolist())
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.split() == ["True", "True"]


def test_a_delimiter_is_plain_text_in_both_steps():
    assert fn("str_concat")("a", None, "b", delimiter="\\") == "a\\b"
    assert same(fn("str_concat")(np.array(["\\x"]), "y", delimiter="\\"), np.array(["x\\y"]))
    assert fn("str_concat")("a", "", "", "b", delimiter="|.") == "a|.b"


# ---------------------------------------------------------------------------------------------
# Rebinding: a caller who rebinds what the module's code reads is obeyed


def test_a_rebound_routine_or_helper_is_called(monkeypatch):
    seen = []

    def spy(func, default, *args):
        seen.append(func)
        return base.string_vectorize(func, default, *args)

    monkeypatch.setattr(string, "string_vectorize", spy)
    assert fn("strip")(np.array([" a "])) == np.array(["a"])
    assert seen == [np.char.strip]
    monkeypatch.undo()
    monkeypatch.setattr(np.char, "upper", lambda a: np.char.add(a, "!"))
    assert fn("upper")("a") == "a!"


def test_rebound_module_functions_are_called(monkeypatch):
    calls = []

    def cast(value, default=None):
        calls.append((value, default))
        return "x y"

    monkeypatch.setattr(string, "func_cast_string", cast)
    assert fn("split")("a").tolist() == ["x", "y"] and fn("join")("a", "-") == "xx y x yy"
    assert calls == [("a", ""), ("a", ""), ("-", "")]
    monkeypatch.setattr(string, "func_str_slice", lambda *args: "sliced")
    monkeypatch.setattr(string.log, "deprecated", lambda text: None)
    assert fn("substring")("abc", 0, 1) == "sliced"


# Each name the module's native steps stand in for, rebound after calls that ran natively, by
# assignment or by giving the module that holds it a class whose property serves it: the next
# call reads it as the module's code does.
SHARP_S = np.array(["ß"])  # numpy's upper keeps the width: "S"; the module's own gives "SS"
AB = np.array(["ab"])  # made before np.array is rebound
REBINDINGS = [
    (string, "string_vectorize", lambda: fn("upper")(SHARP_S)),
    (string, "string_vectorize", lambda: fn("cast_string")("ab")),
    (np, "array", lambda: fn("cast_string")(AB)),
    (string, "func_cast_string", lambda: fn("split")("a b")),
    (string, "cast_np_array", lambda: fn("split")("a b")),
    (np.char, "upper", lambda: fn("upper")(SHARP_S)),
    (np.char, "find", lambda: fn("find")("abc", "b")),
    (np._core.defchararray, "upper", lambda: fn("upper")(SHARP_S)),
]

# The module's own names are read as its globals, which its class does not serve.
REBINDING_WAYS = [
    (owner, name, call, by_class)
    for owner, name, call in REBINDINGS
    for by_class in ([False] if owner is string else [False, True])
]


@pytest.mark.parametrize("owner, name, call, by_class", REBINDING_WAYS)
def test_a_name_rebound_after_native_calls_is_read_at_the_next(
    monkeypatch, owner, name, call, by_class
):
    native = call()
    call()
    original, calls = getattr(owner, name), []

    def spy(*args, **kwargs):
        calls.append(args)
        return original(*args, **kwargs)

    if by_class:
        served = type("Served", (types.ModuleType,), {name: property(lambda self: spy)})
        monkeypatch.setattr(owner, "__class__", served)
    else:
        monkeypatch.setattr(owner, name, spy)
    # numpy.char holds its own binding of each routine on some numpy versions, and serves
    # numpy._core.defchararray's through its __getattr__ on others.
    seen = getattr(np.char, name) is spy if owner is np._core.defchararray else True
    call()
    assert bool(calls) == seen
    monkeypatch.undo()
    assert same(call(), native)
    assert same(fn("upper")(SHARP_S), np.array(["SS"]))


# ---------------------------------------------------------------------------------------------
# Generated inputs against the plain rendering of the steps

ALPHABET = (
    "aZ9_-+.\\*" + "éñç\u00c5\u212b" + "\u0301\u0307\u030a" + "ßİǅΣςﬁ" + "½²٣五😀"
    + "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2000\u2005\u200a"
    + "\u2028\u2029\u202f\u205f\u3000"
    + "\u200b\u200d\u2060\ufeff\u180e\x00"
)  # fmt: skip
texts = st.text(alphabet=ALPHABET, max_size=8)
cells = st.one_of(
    st.none(), st.booleans(), st.integers(-(10**6), 10**6), st.floats(allow_nan=True), texts,
    st.sampled_from([D, DT]),
)  # fmt: skip


@st.composite
def sources(draw):
    kind = draw(st.sampled_from(["text", "cell", "object", "unicode", "wide", "strided",
                                 "reversed", "2d", "fortran", "swapped", "0d", "list",
                                 "empty"]))  # fmt: skip
    if kind == "text":
        return draw(texts)
    if kind == "cell":
        return draw(cells)
    items = draw(st.lists(texts, min_size=2, max_size=6).map(lambda x: x[: len(x) // 2 * 2]))
    if kind == "object":
        return np.array(draw(st.lists(cells, max_size=6)) + [None], dtype=object)
    if kind == "list":
        return draw(st.lists(cells, max_size=4))
    if kind == "empty":
        return np.array([], dtype=draw(st.sampled_from([str, object, float])))
    if kind == "0d":
        return np.array(items[0])
    array = np.array(items)
    if kind == "wide":
        return array.astype("<U12")
    if kind == "strided":
        return np.array(items * 2)[::2]
    if kind == "reversed":
        return array[::-1]
    if kind == "2d":
        return array.reshape(2, -1)
    if kind == "fortran":
        return np.asfortranarray(array.reshape(2, -1))
    if kind == "swapped":
        return array.astype(array.dtype.newbyteorder(">"))
    return array


short = st.one_of(st.text(alphabet=ALPHABET, max_size=3), st.none(), st.integers(0, 99))
widths = st.one_of(st.integers(-3, 12), st.floats(-3, 12),
                   st.sampled_from(["5", " 7 ", "x", None, NAN]))  # fmt: skip
fills = st.sampled_from([" ", "*", "0", "", "**", 0, None, 1.5, "é", "😀"])
bounds = st.one_of(st.none(), st.integers(-8, 8),
                   st.sampled_from([1.0, "2", True, np.int32(2), np.uint8(1), 2**70]))  # fmt: skip
positions = st.one_of(st.none(), st.integers(-8, 8), st.sampled_from([1.9, "2", "x", NAN, 10**30]))
patterns = st.sampled_from([r"\d+", r"\s", r"(a)(b)?", r"(?<=\[).*?(?=\])", r"\w+", "", "é", "[",
                            r"(?P<n>\d)", "\\", 12])  # fmt: skip
EXTRAS = {
    **{n: st.just(()) for n in ("capitalize", "lower", "upper", "swapcase", "title", "strip",
                                "lstrip", "rstrip", "str_len", "drop_nas",
                                *PREDICATES)},  # fmt: skip
    "cast_string": st.one_of(st.just(()), st.tuples(st.sampled_from([None, "", "default", 0]))),
    "center": st.tuples(widths, fills), "ljust": st.tuples(widths, fills),
    "rjust": st.tuples(widths, fills), "zfill": st.tuples(widths),
    "expand_tabs": st.one_of(st.just(()), st.tuples(st.one_of(st.integers(-2, 9),
                                                              st.sampled_from([7.9, "3", None])))),
    "replace": st.tuples(short, short), "startswith": st.tuples(short),
    "endswith": st.tuples(short), "find": st.tuples(short, bounds, bounds),
    "rfind": st.tuples(short, bounds, bounds), "index": st.tuples(short, bounds, bounds),
    "rindex": st.tuples(short, bounds, bounds),
    "match": st.tuples(patterns),
    "regex": st.tuples(patterns, st.sampled_from(["extract", "replace", "sub", "clean", "REPLACE",
                                                  "", None, 1]),
                       st.sampled_from([None, 0, 1, 2, -1, "-", r"\1", r"\g<1>", "1.5", r"\q"])),
    "str_slice": st.tuples(positions, positions, st.one_of(st.none(), st.integers(-3, 3))),
    "substring": st.tuples(positions, positions), "to_lower": st.just(()), "to_upper": st.just(()),
    "str_normalize": st.one_of(st.just(()), st.tuples(st.sampled_from(["NFC", "NFD", "NFKC",
                                                                       "INVALID", None, 1]))),
    "split": st.tuples(st.sampled_from([None, " ", "-", "ab", "", 3, True]),
                       st.sampled_from([-1, 0, 1, 2, None, "x", 1.9, "2", 10**30])),
    "join": st.tuples(st.sampled_from([" ", "-", "", None, 0, "ab"])),
    "is_substring": st.tuples(sources()), "has_substring": st.tuples(sources()),
}  # fmt: skip
REFERENCE = {n: getattr(ref, n) for n in EXTRAS if n != "cast_string"}
REFERENCE["cast_string"] = ref.cast_text


@pytest.mark.parametrize("name", sorted(EXTRAS))
@hsettings(max_examples=150, deadline=None)
@given(data=st.data())
def test_against_the_steps(name, data):
    source = data.draw(sources(), label="source")
    extras = data.draw(EXTRAS[name], label="extras")
    kept = copy.deepcopy(source)
    expected = outcome(lambda: REFERENCE[name](source, *extras))
    got = outcome(lambda: fn(name)(source, *extras))
    if name in ("split",) and expected[1] is None and isinstance(expected[0], np.ndarray) \
            and expected[0].dtype == object and expected[0].size:
        assert got[1] is None and got[0].dtype == object and got[0].shape == expected[0].shape
        for g, e in zip(got[0], expected[0]):
            assert same(g, e), (g, e)
    else:
        assert_same_outcome(got, expected)
    if isinstance(source, np.ndarray):
        assert same(source, kept)  # the input is never written


concat_values = st.lists(st.one_of(cells, st.lists(cells, min_size=3, max_size=3).map(
    lambda x: np.array(x, dtype=object)), st.lists(texts, min_size=3, max_size=3).map(np.array)),
    max_size=4)  # fmt: skip


@hsettings(max_examples=300, deadline=None)
@given(values=concat_values,
       delimiter=st.one_of(st.sampled_from(["", " ", "-", "--", "|", "\\", r"\1", ".*", "  ,   "]),
                           st.text(alphabet=ALPHABET, max_size=2)),
       sanitize=st.booleans())  # fmt: skip
def test_str_concat_against_the_steps(values, delimiter, sanitize):
    kwargs = {"delimiter": delimiter, "sanitize_whitespace": sanitize}
    assert_same_outcome(outcome(lambda: fn("str_concat")(*values, **kwargs)),
                        outcome(lambda: ref.str_concat(*values, **kwargs)))  # fmt: skip


def test_case_mappings_of_every_character_match_the_host():
    chars = [chr(c) for c in range(0x110000) if not 0xD800 <= c < 0xE000]
    array = np.array(chars)
    for name, method in (("upper", "upper"), ("lower", "lower"), ("title", "title"),
                         ("capitalize", "capitalize"), ("swapcase", "swapcase")):  # fmt: skip
        got = fn(name)(array)
        expected = [getattr(c, method)() for c in chars]
        assert got.tolist() == [e.rstrip("\x00") for e in expected], name
        assert got.dtype == np.dtype(f"<U{max(len(e) for e in expected)}")
    pairs = [c + "a" for c in chars]  # whether a character counts as cased for the next one
    assert fn("title")(np.array(pairs)).tolist() == [p.title().rstrip("\x00") for p in pairs]
    for name, method in (("is_alpha", "isalpha"), ("is_numeric", "isnumeric"),
                         ("is_space", "isspace"), ("is_title", "istitle"),
                         ("is_lower", "islower")):  # fmt: skip
        assert fn(name)(array).tolist() == [getattr(c, method)() for c in chars], name


def test_texts_with_neighbours_that_change_the_mapping():
    words = ["ΣΑΣ", "aΣ", "Σ", "aΣb", "ǅǆǄ", "ﬁx ﬁ", "İstanbul", "ǰx", "ŉ",
             "a\u0345Σ"]  # fmt: skip
    array = np.array(words)
    for name in ("upper", "lower", "title", "capitalize", "swapcase"):
        assert fn(name)(array).tolist() == [getattr(w, name)() for w in words], name


# ---------------------------------------------------------------------------------------------
# Bad input never crashes


class Hostile:
    def __str__(self):
        raise RuntimeError("no text")

    def __eq__(self, other):
        raise RuntimeError("no comparison")

    __hash__ = object.__hash__


BAD = [None, 12, NAN, D, np.array("x"), np.array([[1, 2], [3, 4]]), Hostile(),
       np.array([Hostile()], dtype=object), fn("split")(np.array(["a b", "c"])),
       np.array([np.array(["a"]), None], dtype=object), {"a": 1}, 10**400, b"bytes",
       np.zeros((2, 0, 3), dtype=str)]  # fmt: skip
BAD_EXTRAS = [(), (None,), (2**62,), (-(2**62),), ("[", "sub", "\\q"), (np.array([1, 2]),),
              (Hostile(), Hostile()), (10**400, None, 0), ("", 2**63)]  # fmt: skip


@pytest.mark.parametrize("name", NAMES)
def test_bad_input_raises_at_most_ordinary_exceptions(name, notices):
    function = fn(name)
    for value in BAD:
        for extras in BAD_EXTRAS:
            outcome(lambda: function(value, *extras))  # an Exception is fine; nothing else


def test_reference_counts_stay_unchanged(no_leaks):
    array, text = np.array(["  a-b  ", "ß x"]), "a\tb"
    for call in (lambda: fn("upper")(array), lambda: fn("center")(array, 5, "*"),
                 lambda: fn("split")(array, "-"), lambda: fn("find")(text, "b", None, 9),
                 lambda: fn("regex")(array, r"(\w)", "sub", r"\1\1"),
                 lambda: fn("str_concat")(array, text, delimiter="-"),
                 lambda: fn("is_substring")("a", array), lambda: fn("expand_tabs")(None, "x"),
                 lambda: fn("upper")(np.array([None, 1], dtype=object))):  # fmt: skip
        no_leaks(call, array, text, times=500)
