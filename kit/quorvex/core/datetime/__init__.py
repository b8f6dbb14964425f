"""Stand-in for the kit's date package: `Date` (a day) and `DateTime` (a moment, UTC unless a
zone is given), built on the standard `datetime` module, with the holiday calendars of the module
`calendar` behind every business-day operation.

A `Date` and a `DateTime` are equal when the `DateTime` is 00:00:00 UTC of that day, with equal
hashes, and they order by the moment they stand for (a day: its midnight UTC).
"""

import datetime as _datetime
import operator
import re
import zoneinfo
from collections.abc import Sequence

from quorvex.core.datetime import calendar, date_mixin, date_settings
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
    "calendar",
    "date_settings",
    "DEFAULT_DATE_FORMAT",
    "DEFAULT_TIME_FORMAT",
    "DEFAULT_DATE_FORMAT_LEN",
    "DEFAULT_DATE_TIME_FORMAT_LEN",
]

UTC = _datetime.timezone.utc
_MICROSECONDS_PER_DAY = 86_400_000_000
_ONE_MICROSECOND = _datetime.timedelta(microseconds=1)


def _moment(value):
    """The moment a date or date-time stands for, in microseconds from the start of day 1 in
    UTC: a date-time at its own offset (UTC without one), a day at its midnight UTC."""
    moment = value.toordinal() * _MICROSECONDS_PER_DAY
    if isinstance(value, _datetime.datetime):
        moment += ((value.hour * 60 + value.minute) * 60 + value.second) * 1_000_000
        moment += value.microsecond
        offset = value.utcoffset()
        if offset:
            moment -= offset // _ONE_MICROSECOND
    return moment


def _comparison(name):
    compare = getattr(operator, name)

    def method(self, other):
        if not isinstance(other, _datetime.date):
            return NotImplemented
        if isinstance(self, _datetime.datetime) or isinstance(other, _datetime.datetime):
            return compare(_moment(self), _moment(other))
        return compare(self.toordinal(), other.toordinal())

    method.__name__ = f"__{name}__"
    return method


class _ComparedByMoment:
    """Equality and order of dates and date-times by the moment they stand for."""

    __slots__ = ()
    __eq__ = _comparison("eq")
    __ne__ = _comparison("ne")
    __lt__ = _comparison("lt")
    __le__ = _comparison("le")
    __gt__ = _comparison("gt")
    __ge__ = _comparison("ge")


class Date(_ComparedByMoment, DateMixin, _datetime.date):
    """A day."""

    _FORMAT = DEFAULT_DATE_FORMAT
    _TEXT = re.compile(r"[0-9]{8}")
    __slots__ = ()
    __hash__ = _datetime.date.__hash__

    @classmethod
    def _from_text(cls, text):
        return cls(int(text[0:4]), int(text[4:6]), int(text[6:8]))

    @classmethod
    def _from_datetime(cls, value):
        return cls(value.year, value.month, value.day)

    @classmethod
    def ensure(cls, value):
        """The `Date` of a `Date` or `DateTime` (the date-time's own calendar day); raises
        TypeError for anything else."""
        if type(value) is cls:
            return value
        if isinstance(value, _datetime.date):
            return cls(value.year, value.month, value.day)
        raise TypeError(f"cannot make a Date of {type(value).__name__}")

    @classmethod
    def today(cls):
        """The current day in UTC."""
        return cls._from_datetime(date_mixin.clock().astimezone(UTC))

    def _with_day(self, day):
        return self._as_day(day)

    def _default_text(self):
        return f"{self.year:04d}{self.month:02d}{self.day:02d}"

    def __repr__(self):
        return f"Date({self.year}, {self.month}, {self.day})"


def _zone(tzinfo):
    """The zone of `tzinfo`: UTC for None, the zone of that name for a text, or the tzinfo."""
    if tzinfo is None:
        return UTC
    if isinstance(tzinfo, str):
        return zoneinfo.ZoneInfo(tzinfo)
    if isinstance(tzinfo, _datetime.tzinfo):
        return tzinfo
    raise TypeError(f"tzinfo must be a zone name or a tzinfo, not {type(tzinfo).__name__}")


class DateTime(_ComparedByMoment, DateMixin, _datetime.datetime):
    """A moment; UTC unless another zone is given."""

    _FORMAT = DEFAULT_DATE_TIME_FORMAT
    _TEXT = re.compile(r"[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2}")
    __slots__ = ()

    def __new__(
        cls,
        year,
        month=None,
        day=None,
        hour=0,
        minute=0,
        second=0,
        microsecond=0,
        tzinfo=None,
        *,
        fold=0,
    ):
        if isinstance(year, (bytes, str)) and day is None:
            # The pickle form: (state, tzinfo).
            return super().__new__(cls, year, UTC if month is None else month)
        return super().__new__(
            cls,
            year,
            month,
            day,
            hour,
            minute,
            second,
            microsecond,
            UTC if tzinfo is None else tzinfo,
            fold=fold,
        )

    def __hash__(self):
        # Equal to the hash of the `Date` that this moment equals, if any.
        days, rest = divmod(_moment(self), _MICROSECONDS_PER_DAY)
        if rest == 0 and 1 <= days <= _datetime.date.max.toordinal():
            return hash(_datetime.date.fromordinal(days))
        return _datetime.datetime.__hash__(self)

    @classmethod
    def _from_text(cls, text):
        return cls(
            int(text[0:4]),
            int(text[4:6]),
            int(text[6:8]),
            int(text[9:11]),
            int(text[12:14]),
            int(text[15:17]),
        )

    @classmethod
    def _from_datetime(cls, value):
        return cls(
            value.year,
            value.month,
            value.day,
            value.hour,
            value.minute,
            value.second,
            value.microsecond,
            value.tzinfo,
            fold=value.fold,
        )

    @classmethod
    def now(cls, tzinfo=None):
        """The current moment in the zone `tzinfo` (a zone name such as "America/New_York", a
        tzinfo, or None for UTC)."""
        return cls._from_datetime(date_mixin.clock().astimezone(_zone(tzinfo)))

    @classmethod
    def date_to_date_time(cls, date, mode="FIRST_MINUTE"):
        """The `DateTime` in UTC of the day of `date` at the time named by `mode`."""
        moment = cls._time_named(mode)
        return cls(date.year, date.month, date.day, moment.hour, moment.minute, moment.second)

    @classmethod
    def days_range(cls, start, end):
        """The days from `start` up to `end`, `end` excluded: `start` moved by 0, 1, 2, ... days,
        made on demand."""
        return _DayRange(start, end)

    @classmethod
    def bizdays_range(cls, start, end, calendar=None):
        """The business days under `calendar` from `start` up to `end`, `end` excluded: `start`
        moved to each of them, made on demand."""
        return _DayRange(start, end, business=True, code=calendar)

    def _default_text(self):
        return (
            f"{self.year:04d}{self.month:02d}{self.day:02d} "
            f"{self.hour:02d}:{self.minute:02d}:{self.second:02d}"
        )

    def __repr__(self):
        fields = [self.year, self.month, self.day, self.hour, self.minute, self.second]
        if self.microsecond:
            fields.append(self.microsecond)
        text = ", ".join(map(str, fields))
        if self.tzinfo is not UTC:
            text += f", tzinfo={self.tzinfo!r}"
        return f"DateTime({text})"


DateMixin._DAY = Date
DateMixin._DATE_TIME = DateTime


class _DayRange(Sequence):
    """The days, or business days, from the day of `start` up to the day of `end` (excluded),
    each given as `start` moved to that day. Its length is counted without listing the days, so
    a range of centuries costs no memory."""

    def __init__(self, start, end, business=False, code=None):
        self._start = start
        self._first = date_mixin._day_of(start)
        last = date_mixin._day_of(end).toordinal() - 1
        self._holidays = date_mixin._holidays(code) if business else None
        self._business = business
        if last < self._first.toordinal():
            self._length = 0
        elif business:
            last = _datetime.date.fromordinal(last)
            self._length = calendar.count_business_days(self._first, last, self._holidays)
            if self._length and not calendar.is_business_day(self._first, self._holidays):
                self._first = calendar.shift_business_days(self._first, 1, self._holidays)
        else:
            self._length = last - self._first.toordinal() + 1

    def __len__(self):
        return self._length

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self[i] for i in range(self._length)[index]]
        index = operator.index(index)
        if index < 0:
            index += self._length
        if not 0 <= index < self._length:
            raise IndexError("day range index out of range")
        if self._business:
            day = calendar.shift_business_days(self._first, index, self._holidays)
        else:
            day = self._first + _datetime.timedelta(days=index)
        return self._start + (day - date_mixin._day_of(self._start))

    def __repr__(self):
        kind = "business days" if self._business else "days"
        return f"<{self._length} {kind} from {self._start!r}>"


# The native core registers the package as it is now: native steps stand in for the package's
# own only while these namespaces hold exactly what they hold here and the objects they belong
# to keep their classes (and the classes their bases). Without the core (a build that has none)
# every call runs the steps above.
try:
    import _quorvex_datetime
except ImportError:
    _quorvex_datetime = None
if _quorvex_datetime is not None:
    _quorvex_datetime.register(
        Date,
        DateTime,
        calendar._CALENDARS,
        (
            globals(),
            date_mixin,
            calendar,
            date_mixin._phrase,
            date_settings,
            Date,
            DateTime,
            DateMixin,
            _ComparedByMoment,
            calendar.Holidays,
            calendar._CALENDARS,
            *calendar._CALENDARS.values(),
        ),
    )
