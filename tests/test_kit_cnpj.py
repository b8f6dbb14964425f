import string

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from oracles import case_id
from quorvex.sdk.brutils.cnpj import CNPJ

BASE_CHARS = string.digits + string.ascii_uppercase


def oracle_check_digits(base):
    """The check digits written the way the tax authority tabulates them: fixed weight rows, the
    character value being its code point minus 48."""
    values = [ord(c) - 48 for c in base]
    first_total = sum(v * w for v, w in zip(values, [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2]))
    first = 0 if first_total % 11 < 2 else 11 - first_total % 11
    second_total = sum(
        v * w for v, w in zip(values + [first], [6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2])
    )
    second = 0 if second_total % 11 < 2 else 11 - second_total % 11
    return f"{first}{second}"


# Published examples: a numeric CNPJ and the authority's alphanumeric one.
PUBLISHED = ["11222333000181", "12ABC34501DE35"]


@pytest.mark.parametrize("cnpj", PUBLISHED)
def test_published_examples_are_valid_and_match_the_oracle(cnpj):
    assert oracle_check_digits(cnpj[:12]) == cnpj[12:]
    assert CNPJ(cnpj).is_valid(check_dv=True) is True


@given(
    base=st.text(BASE_CHARS, min_size=12, max_size=12)
    | st.text(string.digits, min_size=12, max_size=12),
    wrong=st.integers(1, 99),
)
def test_generated_samples_validate_by_their_check_digits(base, wrong):
    good = base + oracle_check_digits(base)
    assert CNPJ(good).is_valid(check_dv=True) is True
    bad = base + f"{(int(good[12:]) + wrong) % 100:02d}"
    assert CNPJ(bad).is_valid(check_dv=True) is False
    assert CNPJ(bad).is_valid() is True  # the form alone does not look at the check digits
    formatted = CNPJ(good).format()
    assert CNPJ(formatted).normalize() == good and CNPJ(formatted).sanitize() == good


FORM = [
    pytest.param("98765432000100", True, id="numeric-wrong-digits"),
    pytest.param("AAAAAAAAAAAA00", True, id="letters"),
    pytest.param("AABBCCDDEEFF95", True, id="mixed"),
    pytest.param(np.str_("9876543200AF00"), True, id="numpy-text"),
    pytest.param("11.222.333/0001-81", False, id="formatted"),
    pytest.param("1234567800019A", False, id="letter-check-digit"),
    pytest.param("1122233300018", False, id="13-characters"),
    pytest.param("112223330001811", False, id="15-characters"),
    pytest.param("aabbccddeeff95", False, id="lower-case"),
    pytest.param("11222333000181\n", False, id="trailing-newline"),
    pytest.param(None, False, id="none"),
    pytest.param(11222333000181, False, id="integer"),
    pytest.param("", False, id="empty"),
]


@pytest.mark.parametrize("value, valid", FORM)
def test_is_valid_checks_the_bare_form(value, valid):
    assert CNPJ(value).is_valid() is valid
    assert CNPJ(value).is_valid(check_dv=False) is valid


CLEAN = [
    # value, normalize(), sanitize(), format(errors="coerce")
    pytest.param("11.222.333/0001-81", "11222333000181", "11222333000181",
                 "11.222.333/0001-81", id="formatted"),
    pytest.param("98.765.432/0001-00", "98765432000100", "98765432000100",
                 "98.765.432/0001-00", id="formatted-wrong-digits"),
    pytest.param("9876543200AF00", "9876543200AF00", "9876543200AF00",
                 "98.765.432/00AF-00", id="alphanumeric"),
    pytest.param("AAAABBBBCCCC99", "AAAABBBBCCCC99", "AAAABBBBCCCC99",
                 "AA.AAB.BBB/CCCC-99", id="letters"),
    pytest.param(" 12.abc.345/01de-35 ", "12ABC34501DE35", "12ABC34501DE35",
                 "12.ABC.345/01DE-35", id="blanks-and-lower-case"),
    pytest.param(11222333000181, "11222333000181", "11222333000181",
                 "11.222.333/0001-81", id="integer"),
    pytest.param(np.int64(11222333000181), "11222333000181", "11222333000181",
                 "11.222.333/0001-81", id="numpy-integer"),
    pytest.param(191, None, "00000000000191", None, id="integer-lost-zeros"),
    pytest.param("0001-91", None, "00000000000191", None, id="text-lost-zeros"),
    pytest.param(None, None, None, None, id="none"),
    pytest.param("invalid", None, None, None, id="not-a-cnpj"),
    pytest.param("1234567800019A", None, None, None, id="letter-check-digit"),
    pytest.param("", None, None, None, id="empty"),
    pytest.param(-11222333000181, None, None, None, id="negative"),
    pytest.param(True, None, None, None, id="bool"),
    pytest.param(1.5, None, None, None, id="float"),
    pytest.param("112223330001811", None, None, None, id="too-long"),
]  # fmt: skip


@pytest.mark.parametrize("value, normalized, sanitized, formatted", CLEAN)
def test_cleaning_and_formatting(value, normalized, sanitized, formatted):
    cnpj = CNPJ(value)
    assert cnpj.normalize(errors="coerce") == normalized
    assert cnpj.sanitize() == sanitized
    assert cnpj.format(errors="coerce") == formatted
    if normalized is None and value is not None:
        with pytest.raises(ValueError, match="Invalid CNPJ"):
            cnpj.normalize()
        with pytest.raises(ValueError, match="Invalid CNPJ"):
            cnpj.format(errors="raise")


def test_zero_filling_is_asked_for():
    assert CNPJ(191).normalize(zfill=True) == "00000000000191"
    assert CNPJ(191).sanitize(zfill=False) is None
    assert CNPJ("AB").sanitize(zfill=True) is None  # letters in the check digits stay refused
    assert CNPJ("").sanitize(zfill=True) is None  # nothing is not filled into a number


def test_unknown_errors_mode_is_refused():
    with pytest.raises(ValueError, match="errors must be"):
        CNPJ("11222333000181").normalize(errors="ignore")
    with pytest.raises(ValueError, match="errors must be"):
        CNPJ(None).format(errors=None)


@pytest.mark.parametrize("value", [None, 5, "invalid", np.str_("x"), object(), [1, 2]], ids=case_id)
def test_construction_never_raises(value):
    cnpj = CNPJ(value)
    assert cnpj.is_valid() is False


@pytest.mark.parametrize("valid_dv", [True, False])
def test_random_cnpjs_have_the_bare_form(valid_dv):
    drawn = {str(CNPJ.generate_random(valid_dv)) for _ in range(200)}
    assert len(drawn) > 190  # random, not a fixed text
    for text in drawn:
        assert len(text) == 14 and text.isalnum() and CNPJ(text).is_valid()
        if valid_dv:
            assert text[12:] == oracle_check_digits(text[:12])
    if not valid_dv:  # the check digits are drawn too, so most are wrong
        wrong = sum(not CNPJ(t).is_valid(check_dv=True) for t in drawn)
        assert wrong > 150
