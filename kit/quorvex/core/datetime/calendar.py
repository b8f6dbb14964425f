"""Holiday calendars by calendar code, and business-day arithmetic over them.

A business day is a Monday to Friday that is not a holiday of the calendar in use. The calendars
`BR` and `ANBIMA` hold the Brazilian national holidays: the fixed-date ones and those that follow
Easter (Carnival Monday and Tuesday, Good Friday, Corpus Christi), with 20 November from 2024.

`get_holidays(code)` answers the calendar's live holiday set: a day added to it or taken from it
counts from the next question on, since the date package asks for the holidays at every call.
Calendar codes are looked up in a fixed table and are never used to reach anything else.
"""

import datetime as _datetime
import reprlib
from bisect import bisect_left, bisect_right

__all__ = ["Holidays", "get_holidays", "easter", "national_holidays", "CALENDAR_CODES"]

_LAST_ORDINAL = _datetime.date.max.toordinal()

# (month, day) of the national holidays that fall on the same date every year.
_FIXED_HOLIDAYS = ((1, 1), (4, 21), (5, 1), (9, 7), (10, 12), (11, 2), (11, 15), (12, 25))
_BLACK_CONSCIOUSNESS_DAY = (11, 20)
_BLACK_CONSCIOUSNESS_FROM = 2024
# Days from Easter Sunday: Carnival Monday and Tuesday, Good Friday, Corpus Christi.
_EASTER_OFFSETS = (-48, -47, -2, 60)


def easter(year):
    """Easter Sunday of `year` in the Gregorian calendar (the Meeus/Jones/Butcher algorithm)."""
    a = year % 19
    b, c = divmod(year, 100)
    d, e = divmod(b, 4)
    f = (b + 8) // 25
    g = (b - f + 1) // 3
    h = (19 * a + b - d - g + 15) % 30
    i, k = divmod(c, 4)
    l = (32 + 2 * e + 2 * i - h - k) % 7  # noqa: E741
    m = (a + 11 * h + 22 * l) // 451
    month, day = divmod(h + l - 7 * m + 114, 31)
    return _datetime.date(year, month, day + 1)


_national_by_year = {}


def national_holidays(year):
    """The Brazilian national holidays of `year`, as a sorted tuple of dates."""
    found = _national_by_year.get(year)
    if found is None:
        days = {_datetime.date(year, month, day) for month, day in _FIXED_HOLIDAYS}
        if year >= _BLACK_CONSCIOUSNESS_FROM:
            days.add(_datetime.date(year, *_BLACK_CONSCIOUSNESS_DAY))
        sunday = easter(year)
        days.update(sunday + _datetime.timedelta(days=offset) for offset in _EASTER_OFFSETS)
        found = _national_by_year[year] = tuple(sorted(days))
    return found


def _as_day(value):
    """The plain date of a date or date-time (its own calendar day); None for anything else."""
    if isinstance(value, _datetime.date):
        return _datetime.date(value.year, value.month, value.day)
    return None


class Holidays:
    """The holidays of one calendar: the days its rule gives each year, plus the days a caller
    added, less the days a caller took away. Changes count at once."""

    def __init__(self, code, rule):
        self.code = code
        self._rule = rule
        self._added = set()
        self._removed = set()

    def __contains__(self, day):
        day = _as_day(day)
        if day is None:
            return False
        if day in self._added:
            return True
        if day in self._removed:
            return False
        holidays = self._rule(day.year)
        position = bisect_left(holidays, day)
        return position < len(holidays) and holidays[position] == day

    def add(self, day):
        """Makes `day` (a date) a holiday of this calendar."""
        day = _checked_day(day)
        self._removed.discard(day)
        if day not in self:
            self._added.add(day)

    def discard(self, day):
        """Makes `day` (a date) an ordinary day of this calendar, if it was a holiday."""
        day = _checked_day(day)
        self._added.discard(day)
        if day in self:
            self._removed.add(day)

    def in_year(self, year):
        """The holidays of `year`, sorted."""
        return self.between(_datetime.date(year, 1, 1), _datetime.date(year, 12, 31))

    def between(self, first, last):
        """The holidays from `first` to `last` (dates, both included), sorted."""
        first, last = _as_day(first), _as_day(last)
        days = []
        for year in range(first.year, last.year + 1):
            holidays = self._rule(year)
            days.extend(holidays[bisect_left(holidays, first) : bisect_right(holidays, last)])
        if self._removed:
            days = [day for day in days if day not in self._removed]
        if self._added:
            days.extend(day for day in self._added if first <= day <= last)
            days.sort()
        return days

    def __repr__(self):
        return f"<Holidays of calendar {self.code!r}>"


def _checked_day(value):
    day = _as_day(value)
    if day is None:
        raise TypeError(f"a holiday must be a date, not {type(value).__name__}")
    return day


_CALENDARS = {
    "BR": Holidays("BR", national_holidays),
    "ANBIMA": Holidays("ANBIMA", national_holidays),
}
CALENDAR_CODES = tuple(sorted(_CALENDARS))
_NO_HOLIDAYS = frozenset()


def get_holidays(calendar):
    """The holidays of the calendar code `calendar`; None gives no holidays.

    Raises ValueError for a code that is not in the table.
    """
    if calendar is None:
        return _NO_HOLIDAYS
    if isinstance(calendar, str):
        found = _CALENDARS.get(calendar)
        if found is not None:
            return found
    raise ValueError(
        f"Unknown calendar code {reprlib.repr(calendar)}; "
        f"the codes are {', '.join(CALENDAR_CODES)}."
    )


# Business-day arithmetic. `holidays` is what `get_holidays` answers, or any container of dates
# (a set, a list) that a caller put in its place; None means no holidays.


def days_in_month(year, month):
    """How many days the month `month` of `year` has."""
    if month == 12:
        return 31
    return (_datetime.date(year, month + 1, 1) - _datetime.date(year, month, 1)).days


def is_business_day(day, holidays):
    """Whether the date `day` is a Monday to Friday and not among `holidays`."""
    return day.weekday() < 5 and (not holidays or day not in holidays)


def _weekdays_through(ordinal):
    """How many Mondays to Fridays lie in the proleptic ordinals 1 to `ordinal` (day 1 is a
    Monday)."""
    weeks, rest = divmod(ordinal, 7)
    return weeks * 5 + min(rest, 5)


def _weekday_number(count):
    """The ordinal of the `count`-th Monday to Friday from day 1 on."""
    weeks, rest = divmod(count - 1, 5)
    return weeks * 7 + rest + 1


def _holiday_weekdays(holidays, first, last):
    """How many of `holidays` from `first` to `last` (ordinals, both included) are weekdays."""
    if not holidays or last < first:
        return 0
    first = _datetime.date.fromordinal(first)
    last = _datetime.date.fromordinal(last)
    if isinstance(holidays, Holidays):
        days = holidays.between(first, last)
    else:
        days = {day for day in map(_as_day, holidays) if day is not None and first <= day <= last}
    return sum(1 for day in days if day.weekday() < 5)


def count_business_days(first, last, holidays):
    """How many business days lie from the date `first` to the date `last`, both included."""
    first, last = first.toordinal(), last.toordinal()
    if last < first:
        return 0
    weekdays = _weekdays_through(last) - _weekdays_through(first - 1)
    return weekdays - _holiday_weekdays(holidays, first, last)


def _out_of_range():
    return OverflowError("date value out of range")


def shift_business_days(day, count, holidays):
    """The `count`-th business day after the date `day` (before it when `count` is negative);
    `day` itself for 0. Raises OverflowError when that day lies outside the dates.

    Works a stretch of weekdays at a time: it moves over as many weekdays as business days are
    still wanted, then goes on by as many as the holidays it passed.
    """
    ordinal = day.toordinal()
    wanted = abs(count)
    forward = count > 0
    while wanted:
        if forward:
            target = _weekday_number(_weekdays_through(ordinal) + wanted)
            if target > _LAST_ORDINAL:
                raise _out_of_range()
            wanted = _holiday_weekdays(holidays, ordinal + 1, target)
        else:
            number = _weekdays_through(ordinal - 1) - wanted + 1
            if number < 1:
                raise _out_of_range()
            target = _weekday_number(number)
            wanted = _holiday_weekdays(holidays, target, ordinal - 1)
        ordinal = target
    return _datetime.date.fromordinal(ordinal)
