"""Behaviour shared by `Date` and `DateTime`: parsing and formatting in the kit's formats, calendar
fields, period boundaries, shifts and counts by periodicity code, and business days under a
calendar code.

Every operation that takes a calendar code asks `calendar.get_holidays` at each call, so a holiday
added to a calendar counts from the next call on. Every search over days is bounded by the period
it looks in or by the range of dates.
"""

import datetime as _datetime
import numbers
import operator
import re

from quorvex.core.datetime import _phrase
from quorvex.core.datetime import calendar as _calendar
from quorvex.core.datetime.date_settings import DEFAULT_DATE_FORMAT

__all__ = ["DateMixin", "timedelta", "clock", "INVALID_PERIODICITY"]

UTC = _datetime.timezone.utc
INVALID_PERIODICITY = "Invalid periodicity. Please choose one of the following: D, B, W, M, Y."

_MONTH_NAMES = tuple(
    "January February March April May June July August September October November December".split()
)
_MONTH_ABBREVIATIONS = tuple("Jan. Feb. Mar. Apr. May Jun. Jul. Aug. Sep. Oct. Nov. Dec.".split())
_DAY_NAMES = tuple("Monday Tuesday Wednesday Thursday Friday Saturday Sunday".split())
# Times of day that `force_time` and `date_to_date_time` set, by name.
_TIMES = {"FIRST_MINUTE": _datetime.time(0, 0, 0), "MIDDAY": _datetime.time(12, 0, 0)}
_LAST_ORDINAL = _datetime.date.max.toordinal()


def clock():
    """The current moment, an aware datetime in UTC. Every reading of the clock in this package
    goes through this module attribute, so a test may put a fixed clock in its place."""
    return _datetime.datetime.now(UTC)


def _plain_number(value):
    """`value`, or the Python int or float of a numpy number, which the host's timedelta and
    timestamp readers refuse."""
    if isinstance(value, (int, float)):
        return value
    if isinstance(value, numbers.Integral):
        return operator.index(value)
    if isinstance(value, numbers.Real):
        return float(value)
    return value


class timedelta(_datetime.timedelta):  # noqa: N801  (the kit's name)
    """The host's timedelta, also taking numpy numbers for its parts."""

    __slots__ = ()

    def __new__(
        cls, days=0, seconds=0, microseconds=0, milliseconds=0, minutes=0, hours=0, weeks=0
    ):
        return super().__new__(
            cls,
            *map(_plain_number, (days, seconds, microseconds, milliseconds, minutes, hours, weeks)),
        )


def _out_of_range():
    return OverflowError("date value out of range")


def _from_ordinal(ordinal):
    if not 1 <= ordinal <= _LAST_ORDINAL:
        raise _out_of_range()
    return _datetime.date.fromordinal(ordinal)


def _add_months(day, months):
    """`day` moved by `months` months, keeping its day of the month, or the month's last day
    when the month is shorter."""
    year, month = divmod(day.year * 12 + day.month - 1 + months, 12)
    if not _datetime.MINYEAR <= year <= _datetime.MAXYEAR:
        raise _out_of_range()
    month += 1
    return _datetime.date(year, month, min(day.day, _calendar.days_in_month(year, month)))


def _whole_months(start, end):
    """Whole months from `start` forward to the later `end`, a part month dropped."""
    months = (end.year - start.year) * 12 + end.month - start.month
    if _add_months(start, months) > end:
        months -= 1
    return months


def _holidays(calendar):
    """The holidays of `calendar` as `calendar.get_holidays` answers them now; None for None."""
    return None if calendar is None else _calendar.get_holidays(calendar)


def _four_digit_years(fmt, day):
    """`fmt` with its "%Y" and "%G" written out as four-digit years: the C library drops the
    leading zeros of years before 1000 on some platforms."""
    if "%Y" not in fmt and "%G" not in fmt:
        return fmt
    parts, i = [], 0
    while i < len(fmt):
        if fmt[i] == "%" and i + 1 < len(fmt):
            code = fmt[i + 1]
            if code == "Y":
                parts.append(f"{day.year:04d}")
            elif code == "G":
                parts.append(f"{day.isocalendar()[0]:04d}")
            else:
                parts.append(fmt[i : i + 2])
            i += 2
        else:
            parts.append(fmt[i])
            i += 1
    return "".join(parts)


class _Counting:
    """Which days of a period may be its first or last day: with `bizdays`, Monday to Friday
    only; with a calendar code, never one of its holidays."""

    __slots__ = ("weekdays_only", "holidays", "bizdays", "calendar")

    def __init__(self, bizdays, calendar):
        self.bizdays, self.calendar = bizdays, calendar
        self.weekdays_only = bool(bizdays)
        self.holidays = _holidays(calendar)

    def __call__(self, day):
        if self.weekdays_only and day.weekday() >= 5:
            return False
        return self.holidays is None or day not in self.holidays

    def first(self, first, last):
        """The earliest counted day from `first` to `last`; ValueError when none counts."""
        for ordinal in range(first.toordinal(), last.toordinal() + 1):
            day = _datetime.date.fromordinal(ordinal)
            if self(day):
                return day
        raise self._none_counts(first, last)

    def last(self, first, last):
        """The latest counted day from `last` back to `first`; ValueError when none counts."""
        for ordinal in range(last.toordinal(), first.toordinal() - 1, -1):
            day = _datetime.date.fromordinal(ordinal)
            if self(day):
                return day
        raise self._none_counts(first, last)

    def _none_counts(self, first, last):
        return ValueError(
            f"No day from {first.isoformat()} to {last.isoformat()} counts with "
            f"bizdays={self.bizdays!r} and calendar={self.calendar!r}."
        )


class DateMixin:
    """Shared behaviour of a `datetime.date` or `datetime.datetime` subclass.

    Subclasses set `_FORMAT`, their default text format, `_TEXT`, the exact pattern of that
    text, and `_from_text`, which builds a value from a text of that pattern. The package sets
    `_DAY` and `_DATE_TIME`, the classes of the values that the operations answer.
    """

    _FORMAT = DEFAULT_DATE_FORMAT
    _TEXT = re.compile(r"[0-9]{8}")
    _DAY = None
    _DATE_TIME = None
    __slots__ = ()

    # Parsing and formatting.

    @classmethod
    def strptime(cls, text, fmt=None):
        """Reads `text` in `fmt`, or in the class's default format when None; raises on bad
        input. The default format takes exactly its digits, nothing around them."""
        if fmt is None:
            if not isinstance(text, str):
                raise TypeError(f"strptime() argument 1 must be str, not {type(text).__name__}")
            if not cls._TEXT.fullmatch(text):
                raise ValueError(f"{text!r} does not match format {cls._FORMAT!r}")
            return cls._from_text(text)
        return cls._from_datetime(_datetime.datetime.strptime(text, fmt))

    @classmethod
    def is_string_date(cls, text):
        """Whether `text` is a date string ('YYYYMMDD' naming a real day); False, never an
        error, for anything else."""
        if not isinstance(text, str):
            return False
        try:
            cls._DAY.strptime(text)
        except ValueError:
            return False
        return True

    def strftime(self, fmt=None):
        """The text of the value in `fmt`, or in the class's default format when None. Years
        are always written with four digits."""
        if fmt is None:
            return self._default_text()
        return super().strftime(_four_digit_years(fmt, self))

    def strftime_pretty(self, just_date=False):
        """Display text: "Jan. 11, 2024", followed by the time of day for a date-time unless
        `just_date`."""
        text = f"{_MONTH_ABBREVIATIONS[self.month - 1]} {self.day}, {self.year:04d}"
        if not just_date and isinstance(self, _datetime.datetime):
            text += f" {self.hour:02d}:{self.minute:02d}:{self.second:02d}"
        return text

    @classmethod
    def fromtimestamp(cls, seconds):
        """The value of the moment `seconds` after 1970-01-01 00:00:00 UTC, read in UTC."""
        return cls._from_datetime(_datetime.datetime.fromtimestamp(_plain_number(seconds), UTC))

    # Fields.

    @property
    def quarter(self):
        return (self.month - 1) // 3 + 1

    @property
    def month_name(self):
        return _MONTH_NAMES[self.month - 1]

    @property
    def day_name(self):
        return _DAY_NAMES[self.weekday()]

    @property
    def day_of_year(self):
        return self.toordinal() - _datetime.date(self.year, 1, 1).toordinal() + 1

    @property
    def week_of_year(self):
        """Weeks run from Sunday to Saturday; the week that holds 1 January is week 1."""
        first_sunday_offset = (_datetime.date(self.year, 1, 1).weekday() + 1) % 7
        return (self.day_of_year - 1 + first_sunday_offset) // 7 + 1

    @property
    def week_of_month(self):
        """Blocks of seven days from the first of the month: days 1 to 7 are week 1."""
        return (self.day - 1) // 7 + 1

    # Times of day.

    def force_time(self, mode):
        """A `DateTime` of the same calendar day at the time named by `mode` ("FIRST_MINUTE",
        "MIDDAY"), in the value's own zone (UTC for a `Date`)."""
        moment = self._time_named(mode)
        zone = getattr(self, "tzinfo", None) or UTC
        return self._DATE_TIME(
            self.year, self.month, self.day, moment.hour, moment.minute, moment.second, tzinfo=zone
        )

    @staticmethod
    def _time_named(mode):
        try:
            return _TIMES[mode]
        except (KeyError, TypeError):
            raise ValueError(
                f"Unknown time of day {mode!r}; the names are {', '.join(_TIMES)}."
            ) from None

    # The plain day of the value, and a value of the same class on another day.

    def _day(self):
        return _datetime.date(self.year, self.month, self.day)

    def _with_day(self, day):
        return self.replace(year=day.year, month=day.month, day=day.day)

    def _as_day(self, day):
        return self._DAY(day.year, day.month, day.day)

    # Period boundaries. Weeks run from Sunday to Saturday; quarters are calendar quarters. With
    # `bizdays` only Monday to Friday count; under a calendar code its holidays never count.

    def _week(self):
        ordinal = self.toordinal()
        sunday = ordinal - (self.weekday() + 1) % 7
        return _from_ordinal(max(sunday, 1)), _from_ordinal(min(sunday + 6, _LAST_ORDINAL))

    def _month(self):
        year, month = self.year, self.month
        return (
            _datetime.date(year, month, 1),
            _datetime.date(year, month, _calendar.days_in_month(year, month)),
        )

    def _quarter(self):
        year, first_month = self.year, (self.quarter - 1) * 3 + 1
        return (
            _datetime.date(year, first_month, 1),
            _datetime.date(year, first_month + 2, _calendar.days_in_month(year, first_month + 2)),
        )

    def _year(self):
        return _datetime.date(self.year, 1, 1), _datetime.date(self.year, 12, 31)

    def _first_day(self, bounds, bizdays, calendar):
        return _Counting(bizdays, calendar).first(*bounds)

    def _last_day(self, bounds, bizdays, calendar):
        return _Counting(bizdays, calendar).last(*bounds)

    def get_first_day_of_week(self, bizdays=False, calendar=None):
        return self._as_day(self._first_day(self._week(), bizdays, calendar))

    def get_last_day_of_week(self, bizdays=False, calendar=None):
        return self._as_day(self._last_day(self._week(), bizdays, calendar))

    def is_first_day_of_week(self, bizdays=False, calendar=None):
        return self._day() == self._first_day(self._week(), bizdays, calendar)

    def is_last_day_of_week(self, bizdays=False, calendar=None):
        return self._day() == self._last_day(self._week(), bizdays, calendar)

    def get_first_day_of_month(self, bizdays=False, calendar=None):
        return self._as_day(self._first_day(self._month(), bizdays, calendar))

    def get_last_day_of_month(self, bizdays=False, calendar=None):
        return self._as_day(self._last_day(self._month(), bizdays, calendar))

    def is_first_day_of_month(self, bizdays=False, calendar=None):
        return self._day() == self._first_day(self._month(), bizdays, calendar)

    def is_last_day_of_month(self, bizdays=False, calendar=None):
        return self._day() == self._last_day(self._month(), bizdays, calendar)

    def get_first_day_of_quarter(self, bizdays=False, calendar=None):
        return self._as_day(self._first_day(self._quarter(), bizdays, calendar))

    def get_last_day_of_quarter(self, bizdays=False, calendar=None):
        return self._as_day(self._last_day(self._quarter(), bizdays, calendar))

    def is_first_day_of_quarter(self, bizdays=False, calendar=None):
        return self._day() == self._first_day(self._quarter(), bizdays, calendar)

    def is_last_day_of_quarter(self, bizdays=False, calendar=None):
        return self._day() == self._last_day(self._quarter(), bizdays, calendar)

    def get_first_day_of_year(self, bizdays=False, calendar=None):
        return self._as_day(self._first_day(self._year(), bizdays, calendar))

    def get_last_day_of_year(self, bizdays=False, calendar=None):
        return self._as_day(self._last_day(self._year(), bizdays, calendar))

    def is_first_day_of_year(self, bizdays=False, calendar=None):
        return self._day() == self._first_day(self._year(), bizdays, calendar)

    def is_last_day_of_year(self, bizdays=False, calendar=None):
        return self._day() == self._last_day(self._year(), bizdays, calendar)

    # Shifts and counts by periodicity code: "D" days, "B" business days, "W" weeks, "M" months,
    # "Y" years.

    def delta(self, period, periodicity="D", calendar=None):
        """The value `period` periods on (back for a negative period), of the same class.

        "D" and "W" move by calendar days; "B" gives the `period`-th business day after (before)
        the day; "M" and "Y" keep the day of the month, or take the month's last day when the
        target month is shorter. Raises OverflowError past the range of dates and ValueError for
        an unknown periodicity or calendar code.
        """
        period = operator.index(period)
        holidays = _holidays(calendar)
        day = self._day()
        if periodicity == "D":
            day = _from_ordinal(day.toordinal() + period)
        elif periodicity == "B":
            day = _calendar.shift_business_days(day, period, holidays)
        elif periodicity == "W":
            day = _from_ordinal(day.toordinal() + 7 * period)
        elif periodicity == "M":
            day = _add_months(day, period)
        elif periodicity == "Y":
            day = _add_months(day, 12 * period)
        else:
            raise ValueError(INVALID_PERIODICITY)
        return self._with_day(day)

    @classmethod
    def diff(cls, start, end, periodicity="D", calendar=None):
        """The signed count of whole periods from the day of `start` to the day of `end`.

        "D" counts days and "W" whole weeks; "M" and "Y" count whole months and years as `delta`
        moves them, a part period dropped; "B" counts the business days after the earlier day up
        to and including the later one, so that a forward "B" shift and its count agree. A
        reversed span counts the negation of the forward count.
        """
        if periodicity not in ("D", "B", "W", "M", "Y"):
            raise ValueError(INVALID_PERIODICITY)
        holidays = _holidays(calendar)
        start, end = _day_of(start), _day_of(end)
        sign = 1
        if end < start:
            start, end, sign = end, start, -1
        if periodicity == "B":
            count = 0
            if end > start:
                count = _calendar.count_business_days(start + _ONE_DAY, end, holidays)
        elif periodicity == "D":
            count = (end - start).days
        elif periodicity == "W":
            count = (end - start).days // 7
        elif periodicity == "M":
            count = _whole_months(start, end)
        else:
            count = _whole_months(start, end) // 12
        return sign * count

    # Business days.

    @classmethod
    def is_business_day(cls, date, calendar=None):
        """Whether the day of `date` is a Monday to Friday and not a holiday of `calendar`."""
        return _calendar.is_business_day(_day_of(date), _holidays(calendar))

    @classmethod
    def get_date_from_expression(cls, expression, year, month, day=None, calendar=None):
        """The day that a bizday phrase names in the month `month` of `year`, as a `Date`.

        "previous bizday" and "next bizday" take `day` too: the business day just before or just
        after it. The others take no day: "<n> bizday" and "<n> day" (the n-th business day, or
        day, of the month; None past the month's end), "<n> bizday after <d>th day" and
        "<n> bizday before <d>th day" (counting business days from the day next to day d), and
        "<n> <weekday> bizday after <d>th day" and "... before ..." (the n-th business day on
        that weekday, from day d on, or back from the day before it). <n> is an ordinal such as
        "1st", "22nd" or the words "first", "second", "third"; <weekday> is Monday to Friday,
        full or in three letters. Raises ValueError for any other text.
        """
        found = _phrase.resolve(expression, year, month, day, _holidays(calendar))
        return None if found is None else cls._DAY(found.year, found.month, found.day)


_ONE_DAY = _datetime.timedelta(days=1)


def _day_of(value):
    """The plain date of a date or date-time value (its own calendar day)."""
    if not isinstance(value, _datetime.date):
        raise TypeError(f"expected a date, not {type(value).__name__}")
    return _datetime.date(value.year, value.month, value.day)
