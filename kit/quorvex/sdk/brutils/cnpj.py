"""Stand-in for the kit's CNPJ package: the Brazilian company tax number.

A CNPJ is 14 characters: a base of 12 digits or upper-case letters, then two check digits. Its
formatted form groups them as "12.345.678/0001-95". Each check digit is the weighted sum of the
characters before it (a character counts as its code point minus 48, so a digit counts as itself
and "A" as 17), taken modulo 11: a remainder below 2 gives 0, any other r gives 11 - r. The
weights run 2 to 9 from the right and then start again at 2.
"""

import numbers
import re
import secrets

__all__ = ["CNPJ"]

LENGTH = 14
_BASE_LENGTH = 12
_BARE = re.compile(r"[0-9A-Z]{12}[0-9]{2}")
# The marks of the formatted form, and blanks, which cleaning removes wherever they stand.
_PUNCTUATION = re.compile(r"[./\-\s]")
_ERRORS = ("raise", "coerce")


def check_digits(base):
    """The two check digits of a base of 12 digits or upper-case letters, as a text."""
    digits = base
    for _ in range(2):
        total = sum((ord(char) - 48) * (2 + i % 8) for i, char in enumerate(reversed(digits)))
        remainder = total % 11
        digits += str(0 if remainder < 2 else 11 - remainder)
    return digits[-2:]


class CNPJ:
    """One value that may be a CNPJ. Construction accepts anything; the methods check it."""

    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return f"CNPJ({self.value!r})"

    def _text(self):
        """The value as a text, or None when it is neither a text nor a non-negative integer."""
        value = self.value
        if isinstance(value, str):
            return str(value)
        if isinstance(value, numbers.Integral) and not isinstance(value, bool) and value >= 0:
            return str(int(value))
        return None

    def is_valid(self, check_dv=False):
        """True when the value is a bare CNPJ text; with `check_dv`, also its check digits."""
        value = self.value
        if not isinstance(value, str) or not _BARE.fullmatch(value):
            return False
        return not check_dv or check_digits(value[:_BASE_LENGTH]) == value[_BASE_LENGTH:]

    def normalize(self, zfill=False, errors="raise"):
        """The bare form of a bare or formatted CNPJ (an integer counts by its digits), without
        checking its check digits. `zfill` puts back leading zeros that a number lost. A value
        that is no CNPJ raises ValueError under `errors` "raise" and gives None under "coerce";
        None gives None."""
        if errors not in _ERRORS:
            raise ValueError(f"errors must be 'raise' or 'coerce', not {errors!r}")
        if self.value is None:
            return None
        text = self._text()
        if text is not None:
            text = _PUNCTUATION.sub("", text).upper()
            if zfill and text:
                text = text.zfill(LENGTH)
            if _BARE.fullmatch(text):
                return text
        if errors == "coerce":
            return None
        raise ValueError(f"Invalid CNPJ: {self.value!r}")

    def sanitize(self, zfill=True):
        """The bare form as `normalize` gives it, or None for a value that is no CNPJ: never
        raises."""
        return self.normalize(zfill=zfill, errors="coerce")

    def format(self, errors="raise"):
        """The formatted form "AA.AAA.AAA/AAAA-00" of a bare or formatted CNPJ, without checking
        its check digits; a value that is no CNPJ fails as in `normalize`."""
        bare = self.normalize(errors=errors)
        if bare is None:
            return None
        return f"{bare[:2]}.{bare[2:5]}.{bare[5:8]}/{bare[8:12]}-{bare[12:]}"

    @classmethod
    def generate_random(cls, valid_dv=False):
        """A random numeric CNPJ as a bare text; with `valid_dv` its check digits are right,
        otherwise they are drawn at random too."""
        base = "".join(secrets.choice("0123456789") for _ in range(_BASE_LENGTH))
        if valid_dv:
            return base + check_digits(base)
        return base + "".join(secrets.choice("0123456789") for _ in range(2))
