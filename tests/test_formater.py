import decimal
import html
import inspect
import math
import sys
from decimal import Decimal

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from quorvex.core.datetime import DateTime
from quorvex.sdk.engines.helpers import formater, mathematical
from quorvex.sdk.engines.helpers.formater import (
    FORMAT_TYPES,
    currency_format,
    format_property,
    number_format,
    number_format_prefix,
    percent_format,
)

NAN, INF = float("nan"), float("inf")


def money_oracle(value, places=2, curr="", sep=",", dp=".", pos="", neg="-", trailneg=""):
    """The money text by way of the decimal module's own formatting: the amount quantized under
    the current context, its digits grouped by the format mini-language, then the marks."""
    shown = max(int(places), 0)
    amount = value.quantize(Decimal(1).scaleb(-shown))
    body = format(amount.copy_abs(), f",.{shown}f").translate({ord(","): sep, ord("."): dp})
    if shown == 0:
        body += dp
    if amount.is_signed():
        return neg + curr + body + trailneg
    return pos + curr + body


def test_module_frame():
    names = [n for n in vars(formater) if not n.startswith("__")]
    assert names == [
        "math", "Decimal", "np", "DateTime", "float_equals", "is_finite", "FORMAT_TYPES",
        "percent_format", "number_format", "number_format_prefix", "currency_format",
        "format_property",
    ]  # fmt: skip
    assert formater.math is math and formater.np is np and formater.Decimal is Decimal
    assert formater.DateTime is DateTime
    assert formater.float_equals is mathematical.float_equals
    assert formater.is_finite is mathematical.is_finite
    assert FORMAT_TYPES == ["%", "$LN", "$S", "$", "N", "LN", "S", "D", "E", "T"]


SIGNATURES = [
    (currency_format, "(value, places=2, curr='', sep=',', dp='.', pos='', neg='-', trailneg='')"),
    (number_format, "(value, curr='$', places=2, sep=',', dp='.')"),
    (number_format_prefix, "(value, curr='$', places=2, sep=',', dp='.')"),
    (percent_format, "(value)"),
    (format_property, "(raw, _format)"),
]


@pytest.mark.parametrize("function, signature", SIGNATURES, ids=lambda x: str(x)[:25])
def test_signatures(function, signature):
    assert str(inspect.signature(function)) == signature
    assert function.__module__ == "quorvex.sdk.engines.helpers.formater"


# ---------------------------------------------------------------------------------------------
# currency_format

CURRENCY = [
    ("1234.56", dict(curr="$"), "$1,234.56"),
    ("-1234.56", dict(curr="$"), "-$1,234.56"),
    ("0", dict(curr="$"), "$0.00"),
    ("1234.56", {}, "1,234.56"),
    ("-1234.56", {}, "-1,234.56"),
    ("1234.56", dict(places=0, sep=".", dp="", curr="$"), "$1.235"),
    ("-1234.56", dict(places=0, sep=".", dp="", curr="$"), "-$1.235"),
    ("-1234.56", dict(curr="$", neg="(", trailneg=")"), "($1,234.56)"),
    ("1234.56", dict(curr="$", pos="+"), "+$1,234.56"),
    ("1234567.89", dict(sep=" ", dp=","), "1 234 567,89"),
    ("1234567.89", dict(sep=".", dp=","), "1.234.567,89"),
    ("-0.02", dict(neg="<", trailneg=">"), "<0.02>"),
    ("123456789", dict(sep=" "), "123 456 789.00"),
    ("-123456789", dict(sep=" "), "-123 456 789.00"),
    ("1234.5678", dict(places=3), "1,234.568"),
    ("1234.00449", dict(places=3), "1,234.004"),
    ("1234.00450", dict(places=3), "1,234.004"),
    ("1234.0045", dict(places=3), "1,234.004"),
    ("1234.00451", dict(places=3), "1,234.005"),
    ("-1234567.8901", dict(curr="$"), "-$1,234,567.89"),
    ("-1234567.8901", dict(places=0, sep=".", dp="", neg="", trailneg="-"), "1.234.568-"),
    ("-1234567.8901", dict(curr="$", neg="(", trailneg=")"), "($1,234,567.89)"),
    ("1234.5678", dict(curr="$", places=0), "$1,235."),
    ("0", dict(places=0), "0."),
    ("1234.56", dict(places=-2), "1,235."),
    ("0.05", {}, "0.05"),
    ("999.995", {}, "1,000.00"),
    ("123", {}, "123.00"),
    ("1234", dict(sep=""), "1234.00"),
    ("-0.001", {}, "-0.00"),
    ("-0.001", dict(neg="(", trailneg=")"), "(0.00)"),
    ("-0", {}, "-0.00"),
    ("1234.56", dict(curr="R$", sep=".", dp=","), "R$1.234,56"),
    ("1234.56", dict(places=True), "1,234.6"),
    ("1E+3", {}, "1,000.00"),
]


@pytest.mark.parametrize("value, kwargs, expected", CURRENCY, ids=lambda x: repr(x)[:30])
def test_currency_format(value, kwargs, expected):
    got = currency_format(Decimal(value), **kwargs)
    assert got == expected and type(got) is str
    assert got == money_oracle(Decimal(value), **kwargs)


MARKS = st.sampled_from(["", ",", ".", " ", "R$", "(", "-", "+", "€"])


@given(
    value=st.decimals(allow_nan=False, allow_infinity=False, min_value=-(10**18),
                      max_value=10**18, places=None),
    places=st.integers(-3, 8), curr=MARKS, sep=MARKS, dp=MARKS, pos=MARKS, neg=MARKS,
    trailneg=MARKS,
)  # fmt: skip
def test_currency_format_matches_the_decimal_oracle(value, places, curr, sep, dp, pos, neg,
                                                    trailneg):  # fmt: skip
    args = dict(places=places, curr=curr, sep=sep, dp=dp, pos=pos, neg=neg, trailneg=trailneg)
    try:
        expected = money_oracle(value, **args)
    except decimal.InvalidOperation:
        with pytest.raises(decimal.InvalidOperation):
            currency_format(value, **args)
        return
    assert currency_format(value, **args) == expected


def test_currency_format_follows_the_callers_context():
    with decimal.localcontext() as context:
        context.rounding = decimal.ROUND_DOWN
        assert currency_format(Decimal("1.999")) == "1.99"
        context.rounding = decimal.ROUND_HALF_UP
        assert currency_format(Decimal("0.125")) == "0.13"
        context.prec = 5
        with pytest.raises(decimal.InvalidOperation):
            currency_format(Decimal("1234.56"))  # seven digits at two places
        context.traps[decimal.InvalidOperation] = False
        with pytest.raises(ValueError, match="NaN"):  # the NaN that quantize gave instead
            currency_format(Decimal("1234.56"))
    assert currency_format(Decimal("0.125")) == "0.12"


CURRENCY_FAILURES = [
    (Decimal("NaN"), {}, ValueError),
    (Decimal("-NaN"), dict(curr="$"), ValueError),
    (Decimal("Infinity"), {}, decimal.InvalidOperation),
    (Decimal("-Infinity"), {}, decimal.InvalidOperation),
    (Decimal("sNaN"), {}, decimal.InvalidOperation),
    (Decimal("1E+26"), {}, decimal.InvalidOperation),
    (Decimal("1"), dict(places=None), TypeError),
    (Decimal("1"), dict(places="2"), TypeError),
    (Decimal("1"), dict(places=2.0), TypeError),
    (Decimal("1"), dict(places=Decimal(2)), TypeError),
    (Decimal("1"), dict(places=10**20), decimal.InvalidOperation),
    (Decimal("1"), dict(places=-(10**20)), decimal.Overflow),
    (1234, {}, AttributeError),
    (1234.5, {}, AttributeError),
    ("1234", {}, AttributeError),
    (None, {}, AttributeError),
    (np.float64(1.5), {}, AttributeError),
    (Decimal("1"), dict(curr=None), TypeError),
    (Decimal("1"), dict(dp=5), TypeError),
    (Decimal("-1"), dict(neg=None), TypeError),
    (Decimal("-1"), dict(trailneg=b")"), TypeError),
    (Decimal("1234"), dict(sep=None), TypeError),
]


@pytest.mark.parametrize("value, kwargs, error", CURRENCY_FAILURES, ids=repr)
def test_currency_format_failures(value, kwargs, error):
    with pytest.raises(error):
        currency_format(value, **kwargs)


def test_currency_format_only_reads_the_marks_it_writes():
    # A mark that is not written is not looked at.
    assert currency_format(Decimal("123"), sep=None) == "123.00"
    assert currency_format(Decimal("1"), neg=None, trailneg=None) == "1.00"
    assert currency_format(Decimal("-1"), pos=None) == "-1.00"


def test_currency_format_takes_keywords_and_refuses_extras():
    assert currency_format(value=Decimal("5"), places=1) == "5.0"
    with pytest.raises(TypeError):
        currency_format()
    with pytest.raises(TypeError):
        currency_format(Decimal("5"), 2, "", ",", ".", "", "-", "", "extra")
    with pytest.raises(TypeError):
        currency_format(Decimal("5"), colour="red")


def test_decimal_subclass_amount():
    class Money(Decimal):
        pass

    assert currency_format(Money("-12.5"), curr="$") == "-$12.50"


# ---------------------------------------------------------------------------------------------
# percent_format

PERCENT = [
    (0.1234, "12.34%"), (0.0, "0.00%"), (1.0, "100.00%"), (-0.5, "-50.00%"),
    (1e-10, "0.00%"), (-1e-10, "-0.00%"), (1e-08, "1.00e-06%"), (-1e-08, "-1.00e-06%"),
    (1.0000001e-10, "1.00e-08%"), (-0.0, "-0.00%"), (12.3456, "1234.56%"), (0, "0.00%"),
    (True, "100.00%"), (False, "0.00%"), (7, "700.00%"), (np.float64(0.25), "25.00%"),
    (np.float32(0.5), "50.00%"), (np.int64(3), "300.00%"), (NAN, "nan%"), (INF, "inf%"),
    (-INF, "-inf%"), (1e300, "%.2f%%" % 1e302), (5e-324, "0.00%"), (0.00004, "4.00e-03%"),
]  # fmt: skip


@pytest.mark.parametrize("value, expected", PERCENT, ids=repr)
def test_percent_format(value, expected):
    got = percent_format(value)
    assert got == expected and type(got) is str


@given(st.floats(allow_nan=True, allow_infinity=True))
def test_percent_format_matches_printf(value):
    product = value * 100.0
    expected = "%.2f%%" % product
    if expected in ("0.00%", "-0.00%") and abs(product) > 1e-08:
        expected = "%.2e%%" % product
    assert percent_format(value) == expected


@pytest.mark.parametrize("value", ["0.5", Decimal("0.5"), None, [0.5]], ids=repr)
def test_percent_format_refuses_what_it_cannot_multiply(value):
    with pytest.raises(TypeError):
        percent_format(value)


# ---------------------------------------------------------------------------------------------
# number_format

NUMBER = [
    (1234.56, {}, "$1,234.56"),
    (0, {}, "$0.00"),
    (-9876.5, {}, "-$9,876.50"),
    (1234.56, dict(curr="€"), "€1,234.56"),
    (1234.56, dict(curr=""), "1,234.56"),
    (1234.5678, dict(places=3), "$1,234.568"),
    (1234.5678, dict(places=0), "$1,235."),
    (1234.56, dict(sep=" ", dp=","), "$1 234,56"),
    (1234567.89, dict(sep=".", dp=","), "$1.234.567,89"),
    ("1234.56", {}, "$1,234.56"),
    ("0", {}, "$0.00"),
    (" 12.5 ", {}, "$12.50"),
    (Decimal("1234.56"), {}, "$1,234.56"),
    (Decimal("-9876.5"), {}, "-$9,876.50"),
    (np.int64(1234), {}, "$1,234.00"),
    (np.float64(-9876.5), {}, "-$9,876.50"),
    (np.float32(0.5), {}, "$0.50"),
    (np.bool_(True), {}, "$1.00"),
    (np.str_("42"), {}, "$42.00"),
    (True, {}, "$1.00"),
    (1234.5678, dict(curr="R$", sep=".", dp=",", places=2), "R$1.234,57"),
    (1234.5678, dict(curr="R$", sep=".", dp=",", places=8), "R$1.234,56780000"),
    (1234.00449, dict(curr="R$", sep=".", dp=",", places=3), "R$1.234,004"),
    (1234.0045, dict(curr="R$", sep=".", dp=",", places=3), "R$1.234,005"),
    (0.125, {}, "$0.12"),
    (2.675, {}, "$2.67"),
    (10**25, {}, "$10,000,000,000,000,000,000,000,000.00"),
]


@pytest.mark.parametrize("value, kwargs, expected", NUMBER, ids=lambda x: repr(x)[:30])
def test_number_format(value, kwargs, expected):
    assert number_format(value, **kwargs) == expected


@given(st.floats(allow_nan=False, allow_infinity=False, min_value=-1e20, max_value=1e20),
       st.integers(0, 6))  # fmt: skip
def test_number_format_rounds_the_exact_float(value, places):
    assert number_format(value, "$", places) == money_oracle(Decimal(value), places, "$")


NUMBER_FAILURES = [
    (1e26, {}, decimal.InvalidOperation),
    ("abc", {}, decimal.InvalidOperation),
    ("", {}, decimal.InvalidOperation),
    (None, {}, TypeError),
    ({}, {}, TypeError),
    (np.array([1.0]), {}, TypeError),
    (INF, {}, decimal.InvalidOperation),
    (1.0, dict(places=None), TypeError),
    (1.0, dict(places=1.5), TypeError),
    # A NaN never renders as an amount.
    (NAN, {}, ValueError),
    (np.float64("nan"), {}, ValueError),
    (np.float32("nan"), {}, ValueError),
    ("nan", {}, ValueError),
    (Decimal("NaN"), {}, ValueError),
]


@pytest.mark.parametrize("value, kwargs, error", NUMBER_FAILURES, ids=repr)
def test_number_format_failures(value, kwargs, error):
    with pytest.raises(error):
        number_format(value, **kwargs)


# ---------------------------------------------------------------------------------------------
# number_format_prefix

PREFIX = [
    (999, {}, "$999.00"),
    (1000, {}, "$1.00K"),
    (12345, {}, "$12.35K"),
    (1234567, {}, "$1.23M"),
    (1234567890, {}, "$1.23B"),
    (1234567890123, {}, "$1.23T"),
    (1234567890123456, {}, "$1.23P"),
    (-1500, {}, "-$1.50K"),
    (-1234567, {}, "-$1.23M"),
    (0, {}, "$0.00"),
    (1234567, dict(curr="€"), "€1.23M"),
    (1234567, dict(curr="R$"), "R$1.23M"),
    (1234567, dict(places=1), "$1.2M"),
    (1234567, dict(places=0), "$1.M"),
    (1234567, dict(sep=" ", dp=","), "$1,23M"),
    (1234567, dict(sep=".", dp=","), "$1,23M"),
    (999999, {}, "$1,000.00K"),
    (-0.5, {}, "-$0.50"),
    (np.float32(2500), {}, "$2.50K"),
    (np.int64(-2_000_000), {}, "-$2.00M"),
    (True, {}, "$1.00"),
    # The largest unit takes everything above it.
    (1e18, {}, "$1,000.00P"),
    (-2.5e21, {}, "-$2,500,000.00P"),
    (10**19, dict(sep=""), "$10000.00P"),
]


@pytest.mark.parametrize("value, kwargs, expected", PREFIX, ids=lambda x: repr(x)[:30])
def test_number_format_prefix(value, kwargs, expected):
    assert number_format_prefix(value, **kwargs) == expected


def test_number_format_prefix_divides_step_by_step():
    value = 123456789.123456789
    assert number_format_prefix(value, "", 12) == number_format(value / 1000.0 / 1000.0, "", 12) + "M"


PREFIX_FAILURES = [
    ("1234", TypeError), (Decimal("1234"), TypeError), (None, TypeError),
    (NAN, ValueError), (INF, ValueError), (-INF, ValueError), (np.float64("nan"), ValueError),
    (np.float32("inf"), ValueError), (10**400, OverflowError),
]  # fmt: skip


@pytest.mark.parametrize("value, error", PREFIX_FAILURES, ids=repr)
def test_number_format_prefix_failures(value, error):
    with pytest.raises(error):
        number_format_prefix(value)


# ---------------------------------------------------------------------------------------------
# format_property

PROPERTY = [
    (0.1234, "%", "12.34%", False),
    (0, "%", "0.00%", False),
    (-0.5, "%", "-50.00%", False),
    (0.234567, "%2", "23.46%", False),
    (0.234567, "%0", "23.46%", False),
    (1234.56, "$2", "$1,234.56", False),
    (-9876.5, "$2", "-$9,876.50", False),
    (123.456, "$2", "$123.46", False),
    (123.456, "$0", "$123", False),
    (1234.56, "$S2", "$1 234.56", False),
    (123456.789, "$S2", "$123 456.79", False),
    (123456.789, "$S0", "$123 457", False),
    (1234.56, "N2", "1,234.56", False),
    (1234.5678, "N3", "1,234.568", False),
    (1.2345, "N2", "1.23", False),
    (1.2345, "N0", "1", False),
    (0.234567, "N2", "0.23", False),
    (123456.789, "N2", "123,456.79", False),
    (1234567, "LN2", "1.23M", False),
    (1234567, "LN0", "1M", False),
    (123456.789, "LN2", "123.46K", False),
    (123456.789, "LN0", "123K", False),
    (1234567, "$LN2", "$1.23M", False),
    (1234567, "$LN1", "$1.2M", False),
    (123456.789, "$LN2", "$123.46K", False),
    (123456.789, "$LN0", "$123K", False),
    ("hello", "S", "hello", False),
    ("", "E", "&nbsp;", True),
    (None, "E", "&nbsp;", True),
    ("bold", "T", "<b>bold</b>", True),
    (NAN, "$", "NaN", False),
    (INF, "N", "NaN", False),
    (-INF, "%", "NaN", False),
    (NAN, "E", "NaN", False),
    (INF, "S", "NaN", False),
    (NAN, "X", "NaN", False),
    (NAN, None, "NaN", False),
    (np.float64("nan"), "$2", "NaN", False),
    ("1234.56", "$2", "$1,234.56", False),
    (None, "S", "None", False),
    ((5,), "S", "5", False),
    (1234.56, "S2", "1234.56", False),
    (True, "N2", "1.00", False),
    (False, "%", "0.00%", False),
    (1234.5, "$ 2", "$1,234.50", False),
    (1234.5, "$+2", "$1,234.50", False),
    (1234.5, "N1_0", "1,234.5000000000", False),
    (1234.5, "$-1", "$1,234", False),
    (5, "N2N", "5.00", False),  # the prefix is removed wherever it stands: places "2"
    (np.int64(1234), "N0", "1,234", False),
]


@pytest.mark.parametrize("raw, code, value, is_html", PROPERTY, ids=lambda x: repr(x)[:20])
def test_format_property(raw, code, value, is_html):
    got = format_property(raw, code)
    assert got == {"value": value, "is_html": is_html}
    assert list(got) == ["value", "is_html"] and type(got) is dict
    assert type(got["value"]) is str


NON_FINITE = [
    NAN, INF, -INF, np.float64(NAN), np.float32(NAN), np.float16(INF), np.longdouble(-INF),
    Decimal("NaN"), Decimal("-Infinity"), Decimal("sNaN"),
]  # fmt: skip


@pytest.mark.parametrize("code", ["%", "$2", "$S0", "N2", "LN2", "$LN1", "S", "D", "E", "T", "X",
                                  "", "$", "Sx", None])  # fmt: skip
@pytest.mark.parametrize("raw", NON_FINITE, ids=repr)
def test_non_finite_numbers_render_as_nan_for_every_code(raw, code):
    assert format_property(raw, code) == {"value": "NaN", "is_html": False}


@pytest.mark.parametrize("raw", ["nan", "NaN", " -inf ", "Infinity", "-sNaN"], ids=repr)
@pytest.mark.parametrize("code", ["$2", "$S0", "N2", "$", "N"])
def test_non_finite_number_texts_render_as_nan_in_number_codes(raw, code):
    assert format_property(raw, code) == {"value": "NaN", "is_html": False}


def test_non_finite_number_texts_stay_text_in_text_codes():
    assert format_property("nan", "S") == {"value": "nan", "is_html": False}
    assert format_property("inf", "T") == {"value": "<b>inf</b>", "is_html": True}
    assert format_property("nan", "X") == {"value": "nan", "is_html": False}


@pytest.mark.parametrize(
    "text",
    ["<script>alert(1)</script>", 'a "quoted" & \'single\'', "<b>already</b>", "plain", "", "&amp;"],
    ids=repr,
)
def test_bold_text_is_escaped(text):
    got = format_property(text, "T")
    assert got == {"value": "<b>" + html.escape(text) + "</b>", "is_html": True}


def test_bold_text_of_a_str_subclass():
    class Name(str):
        pass

    assert format_property(Name("a<b"), "T")["value"] == "<b>a&lt;b</b>"


def test_unmatched_code_returns_the_raw_value_itself():
    raw = [1, 2]
    for code in ("X", "", "n2", " N2"):
        got = format_property(raw, code)
        assert got["value"] is raw and got["is_html"] is False
    assert format_property(5, "X")["value"] == 5 and type(format_property(5, "")["value"]) is int
    assert format_property(1.2345, "")["value"] == 1.2345


def test_each_call_returns_its_own_dict():
    first, second = format_property(NAN, "N2"), format_property(NAN, "N2")
    assert first is not second
    first["value"] = "changed"
    assert second["value"] == "NaN" and format_property(NAN, "N2")["value"] == "NaN"


PROPERTY_FAILURES = [
    (5, None, AttributeError),
    (5, 3, AttributeError),
    (5, b"N2", TypeError),
    (5, "S2x", ValueError),
    (5, "Sx", ValueError),
    (5, "%x", ValueError),
    (5, "$N2", ValueError),
    (5, "N2.5", ValueError),
    ("abc", "$2", decimal.InvalidOperation),
    ("1234", "LN2", TypeError),
    ("0.5", "%", TypeError),
    (None, "N2", TypeError),
    (5, "T", TypeError),
    (None, "T", TypeError),
    ((1, 2), "S", TypeError),
    ((), "S", TypeError),
    (10**400, "S", OverflowError),
    (10**400, "X", OverflowError),
    (1e30, "N2", decimal.InvalidOperation),
]


@pytest.mark.parametrize("raw, code, error", PROPERTY_FAILURES, ids=repr)
def test_format_property_failures(raw, code, error):
    with pytest.raises(error):
        format_property(raw, code)


@pytest.mark.parametrize("code", ["$", "$S", "N", "LN", "$LN", "$$"])
@pytest.mark.parametrize("raw", [5, 1234.5, "1234.5", True, None], ids=repr)
def test_number_code_without_places_is_refused_by_name(raw, code):
    # A TypeError, as the formatters refuse a count of places of None, with a text of its own.
    prefix = "$" if code == "$$" else code  # every copy of the prefix is removed
    with pytest.raises(TypeError) as caught:
        format_property(raw, code)
    assert str(caught.value) == (
        f"Format code {code!r} needs a number of decimal places, such as {prefix}2."
    )


def test_format_property_reads_the_module_list_at_each_call(monkeypatch):
    monkeypatch.setattr(formater, "FORMAT_TYPES", ["S", "N"])
    assert format_property(0.5, "%2") == {"value": 0.5, "is_html": False}  # no "%" any more
    assert format_property(0.5, "N1") == {"value": "0.5", "is_html": False}


def test_format_property_keywords():
    assert format_property(raw=0.5, _format="%") == {"value": "50.00%", "is_html": False}
    with pytest.raises(TypeError):
        format_property(0.5)


def test_date_code():
    assert format_property("2024-01-11", "D") == {"value": "Jan. 11, 2024", "is_html": False}
    assert format_property("2025-12-31", "D") == {"value": "Dec. 31, 2025", "is_html": False}
    assert format_property("2024-01-11", "D2") == {"value": "Jan. 11, 2024", "is_html": False}
    with pytest.raises(ValueError):
        format_property("not a date", "D")


def test_no_leaks(no_leaks):
    amount = Decimal("-1234.5678")
    no_leaks(lambda: currency_format(amount, curr="$", neg="(", trailneg=")"), amount)
    no_leaks(lambda: format_property(1234567.5, "$LN2"))
    no_leaks(lambda: format_property("<x>", "T"))
    no_leaks(lambda: format_property(NAN, "N2"))
    no_leaks(lambda: number_format_prefix(NAN))
    no_leaks(lambda: format_property(5, "Sx"))


def test_refcount_of_the_raw_value_is_kept():
    raw = object()
    before = sys.getrefcount(raw)
    for _ in range(100):
        format_property(raw, "X")
    assert sys.getrefcount(raw) == before


ANY_VALUE = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(), st.text(max_size=8),
    st.decimals(), st.tuples(st.integers()), st.just(np.float32("nan")), st.just(np.int64(7)),
    st.just(np.array([1.0])), st.just(object()),
)  # fmt: skip
ANY_CODE = st.one_of(st.none(), st.integers(), st.text(alphabet="%$SNLDET0123 -_x", max_size=5))


@given(raw=ANY_VALUE, code=ANY_CODE)
def test_any_value_and_code_render_or_raise_cleanly(raw, code):
    try:
        got = format_property(raw, code)
    except (TypeError, ValueError, AttributeError, OverflowError, ArithmeticError):
        return
    assert list(got) == ["value", "is_html"] and type(got["is_html"]) is bool
