import string

import pytest
from hypothesis import given
from hypothesis import strategies as st

from quorvex.utils import is_valid_isin


def luhn_valid(isin):
    """Oracle: an ISIN is valid when its letters, turned into 10 to 35, and its digits pass the
    Luhn test as one number, check digit included."""
    digits = "".join(str(string.digits.index(c)) if c.isdigit()
                     else str(10 + string.ascii_uppercase.index(c)) for c in isin)  # fmt: skip
    total = 0
    for i, c in enumerate(reversed(digits)):
        d = int(c) * (2 if i % 2 else 1)
        total += d - 9 if d > 9 else d
    return total % 10 == 0


def with_check_digit(body):
    """The body of 11 characters completed with the one digit that the oracle accepts."""
    (digit,) = [d for d in string.digits if luhn_valid(body + d)]
    return body + digit


# Published ISINs of several countries; the last has letters among its middle characters.
PUBLISHED = ["US0378331005", "US5949181045", "BRPETRACNPR6", "GB0002634946",
             "JP3435000009", "DE000BAY0017", "AU0000XVGZA3"]  # fmt: skip


@pytest.mark.parametrize("isin", PUBLISHED)
def test_published_isins_are_valid(isin):
    assert luhn_valid(isin)
    assert is_valid_isin(isin) is True
    wrong = isin[:11] + str((int(isin[11]) + 1) % 10)
    assert is_valid_isin(wrong) is False
    assert is_valid_isin(wrong, check_digit=False) is True


@given(
    country=st.text(string.ascii_uppercase, min_size=2, max_size=2),
    middle=st.text(string.ascii_uppercase + string.digits, min_size=9, max_size=9),
    shift=st.integers(1, 9),
)
def test_generated_isins_validate_by_their_check_digit(country, middle, shift):
    good = with_check_digit(country + middle)
    assert is_valid_isin(good) is True
    bad = good[:11] + str((int(good[11]) + shift) % 10)
    assert is_valid_isin(bad) is False
    assert is_valid_isin(bad, check_digit=False) is True


REFUSED = ["", "INVALID", "1234567890AB", "US037833100", "US03783310055", "us0378331005",
           "US037833100A", "U10378331005", " US0378331005", "US0378331005\n", None, 12345,
           b"US0378331005", ["US0378331005"]]  # fmt: skip


@pytest.mark.parametrize("value", REFUSED, ids=repr)
@pytest.mark.parametrize("check_digit", [True, False])
def test_anything_but_an_isin_text_is_false(value, check_digit):
    assert is_valid_isin(value, check_digit=check_digit) is False

