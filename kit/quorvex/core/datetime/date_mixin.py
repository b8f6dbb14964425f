"""Behaviour shared by `Date` and `DateTime`: parsing and formatting in the kit's formats."""

import datetime as _datetime
from datetime import timedelta

from quorvex.core.datetime.date_settings import DEFAULT_DATE_FORMAT, DEFAULT_DATE_TIME_FORMAT

__all__ = ["DateMixin", "timedelta"]


class DateMixin:
    """Parsing and formatting for a `datetime.date` or `datetime.datetime` subclass.

    Subclasses set `_FORMAT`, their default text format.
    """

    _FORMAT = DEFAULT_DATE_FORMAT

    @classmethod
    def strptime(cls, text, fmt=None):
        """Reads `text` in `fmt` (the class's default format when None); raises on bad input."""
        parsed = _datetime.datetime.strptime(text, cls._FORMAT if fmt is None else fmt)
        return cls._from_datetime(parsed)

    @classmethod
    def is_string_date(cls, text):
        """True when `text` reads as a date in the class's default format."""
        try:
            cls.strptime(text)
        except (TypeError, ValueError):
            return False
        return True

    def strftime(self, fmt=None):
        """The date text in `fmt`, or in the class's default format when None.

        The default formats are written directly rather than through the C library, whose
        `%Y` drops the leading zeros of years before 1000 on some platforms.
        """
        if fmt is None:
            return self._default_text()
        return super().strftime(fmt)


