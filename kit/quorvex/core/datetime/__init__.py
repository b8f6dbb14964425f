"""Stand-in for the kit's date package: `Date` (a day) and `DateTime` (a moment, UTC unless a
zone is given), built on the standard `datetime` module.

Only parsing and formatting of the kit's texts ('YYYYMMDD', 'YYYYMMDD HH:MM:SS'), comparison
and conversion between the two are offered so far.
"""

import datetime as _datetime

from quorvex.core.datetime import date_settings
from quorvex.core.datetime.date_mixin import DateMixin, timedelta
from quorvex.core.datetime.date_settings import (
    DEFAULT_DATE_FORMAT,
    DEFAULT_DATE_FORMAT_LEN,
    DEFAULT_DATE_TIME_FORMAT,
    DEFAULT_DATE_TIME_FORMAT_LEN,
    DEFAULT_TIME_FORMAT,
)

__all__ = [
    "Date",
    "DateTime",
    "timedelta",
    "date_settings",
    "DEFAULT_DATE_FORMAT",
    "DEFAULT_TIME_FORMAT",
    "DEFAULT_DATE_FORMAT_LEN",
    "DEFAULT_DATE_TIME_FORMAT_LEN",
]

UTC = _datetime.timezone.utc


def _unless_datetime(compare):
    """`compare`, answering NotImplemented for a datetime on the other side."""

    def method(self, other):
        return NotImplemented if isinstance(other, _datetime.datetime) else compare(self, other)

    method.__name__ = compare.__name__
    return method


class Date(DateMixin, _datetime.date):
    """A day. Equal to and ordered with other `Date` values by value."""

    _FORMAT = DEFAULT_DATE_FORMAT
    __slots__ = ()

    @classmethod
    def _from_datetime(cls, value):
        return cls(value.year, value.month, value.day)

    @classmethod
    def ensure(cls, value):
        """The `Date` of a `Date` or `DateTime` (its day); raises TypeError for anything else."""
        if isinstance(value, Date):
            return value
        if isinstance(value, _datetime.date):
            return cls(value.year, value.month, value.day)
        raise TypeError(f"cannot make a Date of {type(value).__name__}")

    def _default_text(self):
        return f"{self.year:04d}{self.month:02d}{self.day:02d}"

    def __repr__(self):
        return f"Date({self.year}, {self.month}, {self.day})"

    # A `Date` and a `DateTime` are different kinds of value: never equal, never ordered. The
    # base class would compare only the day part of a datetime.
    __eq__ = _unless_datetime(_datetime.date.__eq__)
    __ne__ = _unless_datetime(_datetime.date.__ne__)
    __lt__ = _unless_datetime(_datetime.date.__lt__)
    __le__ = _unless_datetime(_datetime.date.__le__)
    __gt__ = _unless_datetime(_datetime.date.__gt__)
    __ge__ = _unless_datetime(_datetime.date.__ge__)
    __hash__ = _datetime.date.__hash__


class DateTime(DateMixin, _datetime.datetime):
    """A moment; UTC unless another zone is given."""

    _FORMAT = DEFAULT_DATE_TIME_FORMAT
    __slots__ = ()

    def __new__(
        cls, year, month=None, day=None, hour=0, minute=0, second=0, microsecond=0,
        tzinfo=UTC, *, fold=0,
    ):
        if isinstance(year, (bytes, str)) and day is None:
            # The pickle form: (state, tzinfo).
            return super().__new__(cls, year, month)
        return super().__new__(cls, year, month, day, hour, minute, second, microsecond, tzinfo,
                               fold=fold)

    @classmethod
    def _from_datetime(cls, value):
        return cls(value.year, value.month, value.day, value.hour, value.minute, value.second,
                   value.microsecond, value.tzinfo if value.tzinfo is not None else UTC)

    def _default_text(self):
        return (f"{self.year:04d}{self.month:02d}{self.day:02d} "
                f"{self.hour:02d}:{self.minute:02d}:{self.second:02d}")

    def __repr__(self):
        return (f"DateTime({self.year}, {self.month}, {self.day}, {self.hour}, {self.minute}, "
                f"{self.second})")
