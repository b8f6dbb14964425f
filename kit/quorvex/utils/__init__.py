"""Stand-in for the kit's utility package."""

import re

__all__ = ["is_valid_isin"]

_ISIN = re.compile(r"[A-Z]{2}[0-9A-Z]{9}[0-9]")


def isin_check_digit(body):
    """The check digit of the first 11 characters of an ISIN: letters become the numbers 10 to
    35, and the digits so obtained get the Luhn check digit."""
    digits = "".join(str(int(char, 36)) for char in body)
    total = 0
    # Luhn from the right of the payload: the digit next to the check digit is doubled.
    for position, char in enumerate(reversed(digits)):
        digit = int(char)
        if position % 2 == 0:
            digit *= 2
            if digit > 9:
                digit -= 9
        total += digit
    return str((10 - total % 10) % 10)


def is_valid_isin(value, check_digit=True):
    """True when `value` is a 12-character ISIN text (two letters, nine letters or digits, a
    digit); with `check_digit`, the last digit must also be its check digit. Anything else,
    whatever its type, gives False."""
    if not isinstance(value, str) or not _ISIN.fullmatch(value):
        return False
    return not check_digit or isin_check_digit(value[:11]) == value[11]
