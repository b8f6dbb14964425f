"""The kit's date package stand-in: Date and DateTime, the holiday calendars, business days and
the bizday phrases. The host's `datetime`, numpy's busday routines and dateutil's Easter are the
oracles."""

import datetime
import pickle
import zoneinfo
from contextlib import contextmanager

import numpy as np
import pytest
from dateutil.easter import easter as easter_oracle
from hypothesis import given
from hypothesis import strategies as st

from quorvex.core.datetime import Date, DateTime, calendar, date_mixin
from quorvex.core.datetime.date_mixin import timedelta

UTC = datetime.timezone.utc
NEW_YORK = zoneinfo.ZoneInfo("America/New_York")
CODES = ["BR", "ANBIMA"]


def d(text):
    """The `Date` of 'YYYY-MM-DD'."""
    return Date.fromisoformat(text)


@contextmanager
def extra_holidays(code, *days):
    """`days` are holidays of calendar `code` inside the block only."""
    holidays = calendar.get_holidays(code)
    added = [d(day) for day in days if d(day) not in holidays]
    for day in added:
        holidays.add(day)
    try:
        yield
    finally:
        for day in added:
            holidays.discard(day)


def busday_holidays(code, first=1999, last=2036):
    """The holidays of `code` in the years `first` to `last`, for numpy's busday routines."""
    if code is None:
        return []
    holidays = calendar.get_holidays(code)
    return [np.datetime64(day) for year in range(first, last + 1) for day in holidays.in_year(year)]


# ---------------------------------------------------------------------------------------------
# Equality, hashing and order between the two classes


EQUAL = [
    pytest.param(Date(2023, 7, 4), DateTime(2023, 7, 4), id="date-and-utc-midnight"),
    pytest.param(Date(2023, 7, 4), DateTime(2023, 7, 3, 20, 0, 0, tzinfo=NEW_YORK), id="zoned"),
    pytest.param(DateTime(2023, 7, 4, 1), DateTime(2023, 7, 3, 21, tzinfo=NEW_YORK), id="moments"),
    pytest.param(Date(2023, 7, 4), datetime.date(2023, 7, 4), id="host-date"),
    pytest.param(Date(1, 1, 1), DateTime(1, 1, 1), id="first-day"),
    pytest.param(Date(9999, 12, 31), DateTime(9999, 12, 31), id="last-day"),
]


@pytest.mark.parametrize("a, b", EQUAL)
def test_equal_values_hash_alike_from_either_side(a, b):
    assert a == b and b == a and not a != b and not b != a
    assert hash(a) == hash(b)
    assert len({a, b}) == 1 and b in {a} and a in {b}
    assert a <= b and b <= a and not a < b and not b < a


@pytest.mark.parametrize(
    "earlier, later",
    [
        (Date(2023, 7, 4), DateTime(2023, 7, 4, 0, 0, 1)),
        (DateTime(2023, 7, 3, 23, 59, 59), Date(2023, 7, 4)),
        (Date(2023, 7, 4), DateTime(2023, 7, 4, tzinfo=NEW_YORK)),
        (Date(2023, 7, 3), Date(2023, 7, 4)),
        (DateTime(2023, 7, 4, 5), DateTime(2023, 7, 4, 2, tzinfo=NEW_YORK)),
    ],
    ids=["second-after", "second-before", "new-york-midnight", "days", "moments"],
)
def test_order_follows_the_moment(earlier, later):
    assert earlier < later and later > earlier and earlier <= later and later >= earlier
    assert earlier != later and hash(earlier) != hash(later)


def test_mixed_values_sort_and_deduplicate_consistently():
    values = [
        DateTime(2023, 7, 4, 12),
        Date(2023, 7, 5),
        DateTime(2023, 7, 4),
        Date(2023, 7, 4),
        DateTime(2023, 7, 3, 23, tzinfo=NEW_YORK),
    ]
    assert sorted(values) == [
        Date(2023, 7, 4),
        Date(2023, 7, 4),
        DateTime(2023, 7, 4, 3, 0, 0),
        DateTime(2023, 7, 4, 12),
        Date(2023, 7, 5),
    ]
    assert len(set(values)) == 4


@pytest.mark.parametrize("other", [None, "20230704", 20230704, 1.5, datetime.time(0, 0)])
def test_other_values_are_never_equal_and_not_ordered(other):
    for value in (Date(2023, 7, 4), DateTime(2023, 7, 4)):
        assert value != other and not value == other
        with pytest.raises(TypeError):
            value < other  # noqa: B015


# ---------------------------------------------------------------------------------------------
# Texts


@pytest.mark.parametrize(
    "value, text",
    [
        (Date(1, 1, 1), "00010101"),
        (Date(999, 12, 31), "09991231"),
        (DateTime(12, 3, 4, 5, 6, 7), "00120304 05:06:07"),
        (Date(2023, 7, 4), "20230704"),
        (DateTime(2023, 7, 4, 23, 59, 59), "20230704 23:59:59"),
    ],
    ids=repr,
)
def test_default_texts_keep_four_year_digits_and_read_back(value, text):
    assert value.strftime() == value.strftime(None) == text
    parsed = type(value).strptime(text)
    assert parsed == value and type(parsed) is type(value)


@pytest.mark.parametrize(
    "cls, text",
    [
        (Date, "20231515"),
        (Date, "2023-7-4"),
        (Date, " 2023070"),
        (Date, "2023070 "),
        (Date, "\u0662\u0660\u0662\u0663\u0660\u0667\u0660\u0664"),
        (Date, "00000101"),
        (Date, "20230704 00:00:00"),
        (DateTime, "20230704"),
        (DateTime, "20230704 24:00:00"),
        (DateTime, "20230704T01:02:03"),
        (DateTime, "20230704 1:02:03 "),
        (Date, ""),
    ],
    ids=repr,
)
def test_default_texts_are_read_strictly(cls, text):
    with pytest.raises(ValueError):
        cls.strptime(text)
    if cls is Date:
        assert Date.is_string_date(text) is False


@pytest.mark.parametrize("value", [None, b"20230704", 20230704, ["20230704"]])
def test_default_texts_refuse_other_types(value):
    for cls in (Date, DateTime):
        with pytest.raises(TypeError):
            cls.strptime(value)
    assert Date.is_string_date(value) is False


def test_is_string_date_takes_date_strings_only():
    assert Date.is_string_date("20230701") and Date.is_string_date(np.str_("20230704"))
    for text in ("Any", "20230701.0", "20230701 00:00:00", "2023-07-01"):
        assert Date.is_string_date(text) is False
    assert Date.is_string_date(np.array([20230704])) is False


@pytest.mark.parametrize(
    "value, fmt, text",
    [
        (Date(5, 6, 7), "%Y/%m/%d", "0005/06/07"),
        (DateTime(999, 1, 2, 3, 4, 5), "%Y %H%M", "0999 0304"),
        (Date(2023, 7, 4), "%%Y=%Y", "%Y=2023"),
        (Date(5, 1, 3), "%G-%V", "0005-01"),
        (Date(2023, 7, 4), "%d %B", "04 July"),
    ],
    ids=repr,
)
def test_strftime_writes_four_digit_years(value, fmt, text):
    assert value.strftime(fmt) == text


def test_custom_formats_parse_with_the_host_and_keep_an_explicit_offset():
    assert Date.strptime("30/06/2023", "%d/%m/%Y") == Date(2023, 6, 30)
    moment = DateTime.strptime("2023/06/30 12:30:45", "%Y/%m/%d %H:%M:%S")
    assert moment == DateTime(2023, 6, 30, 12, 30, 45) and moment.tzinfo is UTC
    zoned = DateTime.strptime("2023-06-30 12:00 -0300", "%Y-%m-%d %H:%M %z")
    assert zoned == DateTime(2023, 6, 30, 15) and zoned.utcoffset() == datetime.timedelta(hours=-3)
    with pytest.raises(ValueError):
        DateTime.strptime("2023/06/30", "%Y-%m-%d")


@pytest.mark.parametrize(
    "text, expected",
    [
        ("2023-06-30T12:30:45", DateTime(2023, 6, 30, 12, 30, 45)),
        ("00010101", DateTime(1, 1, 1)),
        ("20230630", DateTime(2023, 6, 30)),
        ("2023-06-30T00:00:00", Date(2023, 6, 30)),
        ("2023-06-30T09:30:45-03:00", DateTime(2023, 6, 30, 12, 30, 45)),
    ],
    ids=repr,
)
def test_iso_texts(text, expected):
    moment = DateTime.fromisoformat(text)
    assert type(moment) is DateTime and moment == expected
    host = datetime.datetime.fromisoformat(text)
    assert moment.isoformat() == (host if host.tzinfo else host.replace(tzinfo=UTC)).isoformat()


def test_date_iso_texts_and_formats():
    assert (
        Date.fromisoformat("00010101") == Date(1, 1, 1)
        and type(Date.fromisoformat("00010101")) is Date
    )
    assert Date(2023, 6, 30).isoformat() == "2023-06-30"
    assert DateTime.strptime("20230630 12:30:45").isoformat() == "2023-06-30T12:30:45+00:00"


def test_values_pickle_and_copy_as_themselves():
    for value in (
        Date(2023, 7, 4),
        DateTime(2023, 7, 4, 1, 2, 3),
        DateTime(2023, 7, 4, tzinfo=NEW_YORK),
    ):
        copy = pickle.loads(pickle.dumps(value))
        assert (
            type(copy) is type(value)
            and copy == value
            and getattr(copy, "tzinfo", None) == getattr(value, "tzinfo", None)
        )


# ---------------------------------------------------------------------------------------------
# Construction, conversion and arithmetic


def test_date_times_are_utc_unless_a_zone_is_given():
    assert DateTime(2023, 7, 4).tzinfo is UTC and DateTime(2023, 7, 4, tzinfo=None).tzinfo is UTC
    naive = DateTime(2023, 7, 4).replace(tzinfo=None)  # compared and hashed as UTC
    assert naive == Date(2023, 7, 4) and hash(naive) == hash(Date(2023, 7, 4))
    assert DateTime.combine(Date(2023, 7, 4), datetime.time(1)) == DateTime(2023, 7, 4, 1)
    assert DateTime(2023, 7, 4, tzinfo=NEW_YORK).tzinfo is NEW_YORK
    moment = DateTime(2023, 7, 4, 23, 30) + timedelta(hours=1)
    assert type(moment) is DateTime and moment == DateTime(2023, 7, 5, 0, 30)


def test_ensure_gives_the_own_calendar_day():
    assert Date.ensure(DateTime(2023, 7, 4, 23, 59, 59)) == Date(2023, 7, 4)
    assert Date.ensure(DateTime(2023, 7, 4, 22, tzinfo=NEW_YORK)) == Date(2023, 7, 4)
    day = Date(2023, 7, 4)
    assert Date.ensure(day) is day and type(Date.ensure(datetime.date(2023, 7, 4))) is Date
    for value in (None, "20230704", 20230704):
        with pytest.raises(TypeError):
            Date.ensure(value)


@pytest.mark.parametrize(
    "seconds, expected",
    [
        (1677776015, DateTime(2023, 3, 2, 16, 53, 35)),
        (np.int64(1677776000), DateTime(2023, 3, 2, 16, 53, 20)),
        (np.int32(0), DateTime(1970, 1, 1)),
        (1688083215.0, DateTime(2023, 6, 30, 0, 0, 15)),
        (np.float32(86400.0), DateTime(1970, 1, 2)),
        (-86400, DateTime(1969, 12, 31)),
        (True, DateTime(1970, 1, 1, 0, 0, 1)),
    ],
    ids=repr,
)
def test_timestamps_are_read_in_utc_numpy_numbers_included(seconds, expected):
    moment = DateTime.fromtimestamp(seconds)
    assert type(moment) is DateTime and moment == expected and moment.tzinfo is UTC
    assert moment.timestamp() == float(seconds)
    assert Date.fromtimestamp(seconds) == Date.ensure(expected)


@pytest.mark.parametrize(
    "seconds",
    [None, "Invalid", float("nan"), float("inf"), 10**20, np.uint64(2**63), -(10**13), [1]],
)
def test_unreadable_timestamps_raise_ordinary_exceptions(seconds):
    with pytest.raises(Exception) as caught:  # noqa: PT011  (any ordinary exception)
        DateTime.fromtimestamp(seconds)
    assert isinstance(caught.value, Exception)


@pytest.mark.parametrize(
    "days", [5, np.int64(5), np.int32(5), np.uint8(5), np.float64(5.0), np.float32(5.0), 5.0, True]
)
def test_timedelta_takes_numpy_numbers(days):
    delta = timedelta(days=days)
    assert isinstance(delta, datetime.timedelta) and delta == datetime.timedelta(days=float(days))
    assert DateTime.fromisoformat("00010101") + delta == DateTime(1, 1, 1) + datetime.timedelta(
        days=float(days)
    )


@pytest.mark.parametrize("days", [10**12, np.int64(2**62), "1", None])
def test_timedelta_refuses_what_cannot_be_a_duration(days):
    with pytest.raises((OverflowError, TypeError)):
        timedelta(days=days)


def test_date_to_date_time_and_force_time():
    assert DateTime.date_to_date_time(Date(2023, 6, 30), "FIRST_MINUTE") == DateTime(2023, 6, 30)
    assert DateTime.date_to_date_time(Date(2023, 6, 30), "FIRST_MINUTE").timestamp() == 1688083200.0
    noon = DateTime.fromisoformat("2024-01-11").force_time("MIDDAY")
    assert type(noon) is DateTime and noon == DateTime(2024, 1, 11, 12)
    assert DateTime(2024, 1, 11, 23, tzinfo=NEW_YORK).force_time("MIDDAY") == DateTime(
        2024, 1, 11, 17
    )
    assert Date(2024, 1, 11).force_time("FIRST_MINUTE") == Date(2024, 1, 11)
    for mode in ("NOON", None, ["MIDDAY"]):
        with pytest.raises(ValueError, match="Unknown time of day"):
            Date(2024, 1, 11).force_time(mode)


@pytest.mark.parametrize(
    "value, just_date, text",
    [
        (DateTime(2024, 1, 11, 12), True, "Jan. 11, 2024"),
        (DateTime(2025, 12, 31, 12), True, "Dec. 31, 2025"),
        (Date(2024, 5, 2), True, "May 2, 2024"),
        (Date(999, 9, 9), False, "Sep. 9, 0999"),
        (DateTime(2024, 1, 11, 12, 5, 6), False, "Jan. 11, 2024 12:05:06"),
    ],
    ids=repr,
)
def test_strftime_pretty(value, just_date, text):
    assert value.strftime_pretty(just_date=just_date) == text


# ---------------------------------------------------------------------------------------------
# Fields


@pytest.mark.parametrize(
    "text, week_of_year, week_of_month",
    [
        ("20230101", 1, 1),
        ("20230731", 31, 5),
        ("20231231 08:45:00", 53, 5),
        ("20230602", 22, 1),
        ("20230623 08:45:00", 25, 4),
        ("20230630", 26, 5),
        ("20220101", 1, 1),
        ("20220102", 2, 1),
        ("20241231", 53, 5),
    ],
)
def test_week_numbers(text, week_of_year, week_of_month):
    value = (DateTime if len(text) == 17 else Date).strptime(text)
    assert (value.week_of_year, value.week_of_month) == (week_of_year, week_of_month)


@given(st.dates())
def test_fields_agree_with_the_host(day):
    value = Date(day.year, day.month, day.day)
    moment = DateTime(day.year, day.month, day.day, 13, 14, 15)
    for v in (value, moment):
        assert v.quarter == (day.month + 2) // 3 and v.day_of_year == day.timetuple().tm_yday
        assert v.month_name == day.strftime("%B") and v.day_name == day.strftime("%A")
        assert v.weekday() == day.weekday() and v.week_of_month == (day.day + 6) // 7
        # Weeks run from Sunday: the week number rises exactly on Sundays and on 1 January.
        if day.month == 1 and day.day == 1:
            assert v.week_of_year == 1
        elif (previous := day - datetime.timedelta(days=1)).year == day.year:
            rises = day.weekday() == 6
            assert v.week_of_year == Date.ensure(previous).week_of_year + rises
    assert (moment.hour, moment.minute, moment.second) == (13, 14, 15)


# ---------------------------------------------------------------------------------------------
# The clock


def test_clock_readings_come_from_the_clock(monkeypatch):
    fixed = datetime.datetime(2024, 1, 1, 2, 30, 0, tzinfo=UTC)
    monkeypatch.setattr(date_mixin, "clock", lambda: fixed)
    now = DateTime.now()
    assert type(now) is DateTime and now == fixed and now.tzinfo is UTC
    assert now.strftime() == "20240101 02:30:00" and now.time() == datetime.time(2, 30)
    zoned = DateTime.now(tzinfo="America/New_York")
    assert zoned == fixed and zoned.strftime() == "20231231 21:30:00"
    assert isinstance(zoned, datetime.datetime) and isinstance(zoned.time(), datetime.time)
    assert DateTime.now(tzinfo=NEW_YORK) == fixed
    today = Date.today()
    assert type(today) is Date and today == Date(2024, 1, 1) and today.strftime() == "20240101"


def test_real_clock_is_utc():
    before = datetime.datetime.now(UTC)
    now = DateTime.now()
    assert before <= now <= datetime.datetime.now(UTC) and now.tzinfo is UTC


@pytest.mark.parametrize(
    "zone", ["Nowhere/City", "../../etc/passwd", "/etc/localtime", "", "UTC\0"]
)
def test_zone_names_are_looked_up_as_names_only(zone):
    with pytest.raises((ValueError, zoneinfo.ZoneInfoNotFoundError)):
        DateTime.now(tzinfo=zone)


def test_zone_of_another_type_is_refused():
    with pytest.raises(TypeError):
        DateTime.now(tzinfo=5)


# ---------------------------------------------------------------------------------------------
# Holiday calendars


def test_national_holidays_of_a_year():
    expected = [
        "2024-01-01",
        "2024-02-12",
        "2024-02-13",
        "2024-03-29",
        "2024-04-21",
        "2024-05-01",
        "2024-05-30",
        "2024-09-07",
        "2024-10-12",
        "2024-11-02",
        "2024-11-15",
        "2024-11-20",
        "2024-12-25",
    ]
    for code in CODES:
        assert calendar.get_holidays(code).in_year(2024) == [d(day) for day in expected]
    assert d("2023-11-20") not in calendar.get_holidays("BR")  # a holiday from 2024 on


def test_easter_of_every_year():
    assert all(calendar.easter(year) == easter_oracle(year) for year in range(1, 10000))


@pytest.mark.parametrize("year", [1, 2000, 2023, 2024, 9999])
def test_national_holidays_of_any_year(year):
    sunday = easter_oracle(year)
    expected = {sunday + datetime.timedelta(days=n) for n in (-48, -47, -2, 60)}
    expected |= {
        datetime.date(year, m, day)
        for m, day in ((1, 1), (4, 21), (5, 1), (9, 7), (10, 12), (11, 2), (11, 15), (12, 25))
    }
    if year >= 2024:
        expected.add(datetime.date(year, 11, 20))
    assert calendar.national_holidays(year) == tuple(sorted(expected))


@pytest.mark.parametrize(
    "code", [None, "XX", "br", " BR", "../BR", "calendar/BR", "BR\0", 1, ("BR",)]
)
def test_calendar_codes_come_from_a_fixed_table(code):
    if code is None:
        assert not calendar.get_holidays(code)
        return
    with pytest.raises(ValueError, match="Unknown calendar code"):
        calendar.get_holidays(code)
    with pytest.raises(ValueError, match="Unknown calendar code"):
        Date(2023, 7, 4).get_last_day_of_month(bizdays=True, calendar=code)


def test_unhashable_or_huge_calendar_codes_are_refused_briefly():
    with pytest.raises(ValueError) as caught:
        calendar.get_holidays(np.arange(10**6))
    assert len(str(caught.value)) < 200


def test_holidays_added_or_taken_away_count_from_the_next_call():
    holidays = calendar.get_holidays("BR")
    friday = Date(2023, 7, 7)
    assert Date(2023, 7, 2).get_last_day_of_week(bizdays=True, calendar="BR") == friday
    holidays.add(friday)
    try:
        assert friday in holidays and friday not in calendar.get_holidays("ANBIMA")
        assert Date(2023, 7, 2).get_last_day_of_week(bizdays=True, calendar="BR") == Date(
            2023, 7, 6
        )
        assert Date.is_business_day(friday, calendar="BR") is False
    finally:
        holidays.discard(friday)
    assert Date(2023, 7, 2).get_last_day_of_week(bizdays=True, calendar="BR") == friday
    # A day of the calendar's own rule can be taken away and given back.
    holidays.discard(Date(2023, 6, 8))
    try:
        assert Date.is_business_day(Date(2023, 6, 8), calendar="BR") is True
        assert Date(2023, 6, 8) not in holidays.in_year(2023)
    finally:
        holidays.add(Date(2023, 6, 8))
    assert Date(2023, 6, 8) in holidays and Date(2023, 6, 8) in holidays.in_year(2023)


def test_holiday_sets_take_dates_only():
    holidays = calendar.get_holidays("BR")
    assert "20230101" not in holidays and None not in holidays
    assert DateTime(2023, 1, 1, 15) in holidays  # the day of a date-time
    with pytest.raises(TypeError):
        holidays.add("20230707")


def test_a_caller_may_put_a_plain_set_in_place_of_the_lookup(monkeypatch):
    rule = calendar.get_holidays
    monkeypatch.setattr(
        calendar,
        "get_holidays",
        lambda code: {datetime.date(2023, 6, 30)} if code == "X" else rule(code),
    )
    assert Date(2023, 6, 14).get_last_day_of_month(calendar="X") == Date(2023, 6, 29)
    assert Date(2023, 6, 29).delta(1, "B", "X") == Date(2023, 7, 3)
    assert Date.diff(Date(2023, 6, 29), Date(2023, 7, 3), "B", "X") == 1


# ---------------------------------------------------------------------------------------------
# Period boundaries: numpy's busday_offset as the oracle for every month and quarter of 2000 to
# 2035, with the calendar's holidays, with and without weekends counted.


def month_starts():
    return np.arange("2000-01", "2036-01", dtype="datetime64[M]").astype("datetime64[D]")


@pytest.mark.parametrize("code", [None, *CODES])
@pytest.mark.parametrize("bizdays", [False, True])
@pytest.mark.parametrize("period", ["month", "quarter"])
def test_first_and_last_days_of_months_and_quarters_match_numpy(code, bizdays, period):
    starts = month_starts()
    if period == "quarter":
        starts = starts[::3]
    step = np.timedelta64(1 if period == "month" else 3, "M")
    ends = (starts.astype("datetime64[M]") + step).astype("datetime64[D]") - np.timedelta64(1, "D")
    weekmask = "1111100" if bizdays else "1111111"
    holidays = busday_holidays(code)
    firsts = np.busday_offset(starts, 0, roll="forward", weekmask=weekmask, holidays=holidays)
    lasts = np.busday_offset(ends, 0, roll="backward", weekmask=weekmask, holidays=holidays)
    for start, end, first, last in zip(
        starts.tolist(), ends.tolist(), firsts.tolist(), lasts.tolist()
    ):
        middle = Date.ensure(start + (end - start) // 2)
        got_first = getattr(middle, f"get_first_day_of_{period}")(bizdays=bizdays, calendar=code)
        got_last = getattr(middle, f"get_last_day_of_{period}")(bizdays=bizdays, calendar=code)
        assert (got_first, got_last) == (first, last), (start, period, bizdays, code)
        assert type(got_first) is Date and type(got_last) is Date
        first_day, last_day = Date.ensure(first), Date.ensure(last)
        assert getattr(first_day, f"is_first_day_of_{period}")(bizdays=bizdays, calendar=code)
        assert getattr(last_day, f"is_last_day_of_{period}")(bizdays=bizdays, calendar=code)
        if start != first:
            assert not getattr(Date.ensure(start), f"is_first_day_of_{period}")(
                bizdays=bizdays, calendar=code
            )
        if end != last:
            assert not getattr(Date.ensure(end), f"is_last_day_of_{period}")(
                bizdays=bizdays, calendar=code
            )


@given(
    st.dates(datetime.date(2000, 1, 1), datetime.date(2035, 12, 31)),
    st.sampled_from([None, *CODES]),
    st.booleans(),
    st.sampled_from(["week", "year"]),
)
def test_weeks_and_years_match_numpy(day, code, bizdays, period):
    if period == "week":
        start = day - datetime.timedelta(days=(day.weekday() + 1) % 7)
        end = start + datetime.timedelta(days=6)
    else:
        start, end = datetime.date(day.year, 1, 1), datetime.date(day.year, 12, 31)
    weekmask = "1111100" if bizdays else "1111111"
    holidays = busday_holidays(code, day.year - 1, day.year + 1)
    first = np.busday_offset(start, 0, roll="forward", weekmask=weekmask, holidays=holidays)
    last = np.busday_offset(end, 0, roll="backward", weekmask=weekmask, holidays=holidays)
    value = Date.ensure(day)
    assert (
        getattr(value, f"get_first_day_of_{period}")(bizdays=bizdays, calendar=code)
        == first.tolist()
    )
    assert (
        getattr(value, f"get_last_day_of_{period}")(bizdays=bizdays, calendar=code) == last.tolist()
    )
    moment = DateTime(day.year, day.month, day.day, 23, 59, 50)
    assert moment.get_first_day_of_week(
        bizdays=bizdays, calendar=code
    ) == value.get_first_day_of_week(bizdays=bizdays, calendar=code)


@pytest.mark.parametrize(
    "method, day, bizdays, extra, expected",
    [
        ("get_last_day_of_year", "2023-02-02", False, ["2023-12-31"], "2023-12-30"),
        ("get_last_day_of_year", "2021-02-02", True, ["2021-12-31"], "2021-12-30"),
        ("get_first_day_of_month", "2023-01-14", False, ["2023-01-02"], "2023-01-03"),
        ("get_first_day_of_quarter", "2023-05-14", False, ["2023-04-01"], "2023-04-02"),
        ("get_last_day_of_week", "2023-07-02", False, ["2023-07-08"], "2023-07-07"),
        ("get_last_day_of_week", "2023-07-02", True, ["2023-07-07"], "2023-07-06"),
        ("get_first_day_of_week", "2023-06-18", True, ["2023-06-19"], "2023-06-20"),
    ],
)
def test_extra_holidays_of_a_calendar_move_the_boundary(method, day, bizdays, extra, expected):
    with extra_holidays("BR", *extra):
        assert getattr(d(day), method)(bizdays=bizdays, calendar="BR") == d(expected)
        assert getattr(d(day), method)(bizdays=bizdays, calendar=None) != d(expected)
    assert getattr(d(day), method)(bizdays=bizdays, calendar="BR") != d(expected)


def test_a_period_in_which_no_day_counts_raises_after_a_bounded_search():
    week = [f"2023-06-{n:02d}" for n in range(11, 18)]
    weekdays = week[1:6]
    with extra_holidays("BR", *weekdays):
        with pytest.raises(ValueError, match="No day from 2023-06-11 to 2023-06-17 counts"):
            d("2023-06-14").get_first_day_of_week(bizdays=True, calendar="BR")
        with pytest.raises(ValueError):
            d("2023-06-14").is_last_day_of_week(bizdays=True, calendar="BR")
        assert d("2023-06-14").get_last_day_of_week(calendar="BR") == d("2023-06-17")
    with extra_holidays("BR", *week):
        with pytest.raises(ValueError):
            d("2023-06-14").get_last_day_of_week(calendar="BR")


def test_weeks_at_the_ends_of_the_dates_stay_inside_them():
    assert Date(1, 1, 1).get_first_day_of_week() == Date(1, 1, 1)  # a Monday
    assert Date(9999, 12, 31).get_last_day_of_week() == Date(9999, 12, 31)  # a Friday
    assert Date(9999, 12, 31).get_last_day_of_year(bizdays=True, calendar="BR") == Date(
        9999, 12, 31
    )


# ---------------------------------------------------------------------------------------------
# Shifts and counts by periodicity code


@pytest.mark.parametrize(
    "day, period, periodicity, code, expected",
    [
        ("2023-06-30", 1, "D", "BR", "2023-07-01"),
        ("2023-06-30", -10, "D", "BR", "2023-06-20"),
        ("2023-06-30", 1, "B", None, "2023-07-03"),
        ("2023-06-30", 10, "B", None, "2023-07-14"),
        ("2023-06-30", -10, "B", None, "2023-06-16"),
        ("2023-06-14", -10, "B", "BR", "2023-05-30"),
        ("2023-06-14", 10, "B", "BR", "2023-06-28"),
        ("2023-06-30", -2, "W", None, "2023-06-16"),
        ("2023-06-30", 1, "M", None, "2023-07-30"),
        ("2023-06-30", 3, "M", "BR", "2023-09-30"),
        ("2023-06-30", -2, "M", None, "2023-04-30"),
        ("2023-06-30", 1, "Y", None, "2024-06-30"),
        ("2023-01-31", 1, "M", None, "2023-02-28"),
        ("2024-02-29", 1, "Y", None, "2025-02-28"),
        ("2024-02-29", -12, "M", None, "2023-02-28"),
        ("2023-06-30", 0, "B", "BR", "2023-06-30"),
        ("2023-07-01", 1, "B", None, "2023-07-03"),
        ("2023-07-01", -1, "B", None, "2023-06-30"),
    ],
)
def test_delta(day, period, periodicity, code, expected):
    got = d(day).delta(period=period, periodicity=periodicity, calendar=code)
    assert type(got) is Date and got == d(expected)


def test_delta_of_a_date_time_keeps_its_class_and_time():
    got = DateTime(2023, 6, 30, 12).delta(period=-5, periodicity="B", calendar=None)
    assert type(got) is DateTime and got == DateTime(2023, 6, 23, 12)
    assert Date(2023, 6, 30).delta(np.int64(1), "D") == Date(2023, 7, 1)


@pytest.mark.parametrize(
    "period, periodicity",
    [
        (10**9, "D"),
        (-(10**9), "D"),
        (10**30, "D"),
        (2_000_000, "W"),
        (10**6, "Y"),
        (-(10**5), "M"),
        (3_000_000, "B"),
        (-(10**7), "B"),
        (10**40, "B"),
    ],
)
def test_shifts_past_the_range_of_dates_raise_overflow(period, periodicity):
    with pytest.raises(OverflowError):
        Date(2023, 6, 30).delta(period, periodicity, "BR")


@pytest.mark.parametrize("period", [1.5, "1", None])
def test_delta_takes_whole_numbers_only(period):
    with pytest.raises(TypeError):
        Date(2023, 6, 30).delta(period, "D")


def test_unknown_periodicity_codes():
    message = "Invalid periodicity. Please choose one of the following: D, B, W, M, Y."
    for call in (
        lambda: Date.diff(Date(2023, 7, 31), Date(2023, 8, 5), "INVALID", None),
        lambda: Date(2023, 7, 31).delta(1, "d"),
        lambda: Date.diff(Date(2023, 7, 31), Date(2023, 8, 5), None),
    ):
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == message


@pytest.mark.parametrize(
    "start, end, periodicity, code, expected",
    [
        ("2023-06-14", "2023-06-18", "D", "BR", 4),
        ("2023-06-18", "2023-06-14", "D", None, -4),
        ("2023-06-14", "2023-07-04", "W", None, 2),
        ("2023-07-04", "2023-06-14", "W", None, -2),
        ("2023-06-14", "2024-01-01", "M", None, 6),
        ("2023-01-01", "2023-04-01", "M", None, 3),
        ("2023-04-01", "2023-01-01", "M", None, -3),
        ("2023-06-14", "2032-06-14", "Y", None, 9),
        ("2020-01-01", "2023-01-01", "Y", None, 3),
        ("2023-01-01", "2020-01-01", "Y", None, -3),
        ("2023-06-10", "2023-06-19", "B", None, 6),
        ("2023-04-30", "2023-05-02", "B", "ANBIMA", 1),
        ("2023-01-31", "2023-02-28", "M", None, 1),
        ("2024-02-29", "2025-02-28", "Y", None, 1),
        ("2023-06-14", "2023-06-14", "B", "BR", 0),
        ("2023-06-19", "2023-06-10", "B", None, -6),
        ("2023-06-18", "2023-06-10", "B", None, -5),
    ],
)
def test_diff(start, end, periodicity, code, expected):
    for a, b in (
        (d(start), d(end)),
        (DateTime.fromisoformat(start), DateTime.fromisoformat(end) + timedelta(hours=5)),
    ):
        assert Date.diff(a, b, periodicity, code) == expected


def test_diff_of_the_widest_span_is_exact_and_quick():
    first, last = Date(1, 1, 1), Date(9999, 12, 31)
    assert Date.diff(first, last, "D", None) == last.toordinal() - 1
    assert Date.diff(first, last, "M", None) == 9999 * 12 - 1
    assert Date.diff(last, first, "Y", None) == -9998
    weekdays = np.busday_count(np.datetime64("0001-01-02"), np.datetime64("9999-12-31"))
    assert Date.diff(first, last, "B", None) == int(weekdays) + 1  # 9999-12-31 is a Friday
    second = Date(1, 1, 2)  # a business day: the count back from the last day reaches it
    assert last.delta(-Date.diff(second, last, "B", "BR"), "B", "BR") == second


DAYS_2000_2035 = st.dates(datetime.date(2000, 1, 1), datetime.date(2035, 12, 31))


@given(DAYS_2000_2035, st.integers(-600, 600), st.sampled_from([None, *CODES]))
def test_business_day_shifts_match_numpy(day, period, code):
    holidays = busday_holidays(code, day.year - 3, day.year + 3)
    start = np.datetime64(day)
    business = np.is_busday(start, holidays=holidays)
    if period == 0:
        expected = start
    elif business:
        expected = np.busday_offset(start, period, holidays=holidays)
    elif period > 0:
        expected = np.busday_offset(start, period - 1, roll="forward", holidays=holidays)
    else:
        expected = np.busday_offset(start, period + 1, roll="backward", holidays=holidays)
    got = Date.ensure(day).delta(period, "B", code)
    assert got == expected.tolist()
    count = Date.diff(Date.ensure(day), got, "B", code)
    assert count == -Date.diff(got, Date.ensure(day), "B", code)
    if business or period >= 0:
        assert count == period  # a shift and its count agree
    else:
        assert count == period + 1  # the count back takes in the start day, not a business day


@given(DAYS_2000_2035, DAYS_2000_2035, st.sampled_from([None, *CODES]))
def test_counts_match_the_host_and_numpy(start, end, code):
    holidays = busday_holidays(code, min(start, end).year, max(start, end).year)
    one = datetime.timedelta(days=1)
    if end >= start:
        business = np.busday_count(start + one, end + one, holidays=holidays)
    else:
        business = -np.busday_count(end + one, start + one, holidays=holidays)
    a, b = Date.ensure(start), Date.ensure(end)
    assert Date.diff(a, b, "B", code) == business
    days = (end - start).days
    assert Date.diff(a, b, "D", code) == days
    assert Date.diff(a, b, "W", code) == (abs(days) // 7) * (1 if days >= 0 else -1)
    months = Date.diff(a, b, "M", code)
    years = Date.diff(a, b, "Y", code)
    assert years == int(months / 12)
    # A whole number of months fits between the dates and one more does not.
    if days >= 0:
        assert a.delta(months, "M") <= b < a.delta(months + 1, "M")
    else:
        assert b.delta(-months, "M") <= a < b.delta(-months + 1, "M")


# ---------------------------------------------------------------------------------------------
# Business days, and the ranges of days


@pytest.mark.parametrize(
    "day, code, expected",
    [
        ("2024-06-12", None, True),
        ("2024-06-15", None, False),
        ("2026-01-02", "BR", True),
        ("2026-05-01", "BR", False),
        ("2026-01-12", "BR", True),
        ("2026-01-10", "BR", False),
        ("2024-11-15", "ANBIMA", False),
        ("2024-11-20", "ANBIMA", False),
        ("2024-12-31", "ANBIMA", True),
        ("2024-02-14", "BR", True),
        ("2024-02-13", "BR", False),
        ("2023-06-08", "BR", False),
    ],
)
def test_is_business_day(day, code, expected):
    assert Date.is_business_day(d(day), calendar=code) is expected
    assert (
        Date.is_business_day(DateTime.fromisoformat(day) + timedelta(hours=23), calendar=code)
        is expected
    )


@pytest.mark.parametrize(
    "start, end, periodicity, code, length",
    [
        ("20230701", "20230705", "D", None, 4),
        ("20230701", "20230701", "D", None, 0),
        ("20240101", "20241231", "D", "BR", 365),
        ("20230701", "20230705", "B", None, 2),
        ("20240101", "20241231", "B", "BR", 252),
        ("20230705", "20230701", "B", None, 0),
        ("20230705", "20230710", "B", None, 3),
        ("00010101", "99991231", "D", None, 3652058),
    ],
)
def test_day_ranges(start, end, periodicity, code, length):
    first, last = DateTime.fromisoformat(start), DateTime.fromisoformat(end)
    if periodicity == "D":
        days = DateTime.days_range(first, last)
    else:
        days = DateTime.bizdays_range(first, last, code)
    assert len(days) == length
    if length and length < 1000:
        listed = list(days)
        assert len(listed) == length and all(type(day) is DateTime for day in listed)
        assert listed[0] >= first and listed[-1] < last and listed == sorted(set(listed))
        assert days[-1] == listed[-1] and days[1:3] == listed[1:3]
        if periodicity == "B":
            assert all(Date.is_business_day(day, calendar=code) for day in listed)
            holidays = busday_holidays(code, 2023, 2024)
            assert np.busday_count(first.date(), last.date(), holidays=holidays) == length
    with pytest.raises(IndexError):
        days[length]


# ---------------------------------------------------------------------------------------------
# Bizday phrases


def phrase_table(text):
    """Rows "phrase | year month [day] | calendar | expected" of a compact table."""
    rows = []
    for line in text.strip().splitlines():
        phrase, numbers, code, expected = (part.strip() for part in line.split("|"))
        fields = [int(n) for n in numbers.split()]
        rows.append(
            pytest.param(
                phrase,
                fields,
                None if code == "-" else code,
                None if expected == "None" else d(expected),
                id=f"{phrase}-{numbers}-{code}",
            )
        )
    return rows


NEAR = phrase_table("""
previous bizday | 2024 1 1 | BR | 2023-12-29
previous bizday | 2024 1 4 | ANBIMA | 2024-01-03
previous bizday | 2024 1 7 | ANBIMA | 2024-01-05
previous bizday | 2024 11 21 | ANBIMA | 2024-11-19
previous bizday | 2024 11 18 | BR | 2024-11-14
previous bizday | 2024 5 1 | BR | 2024-04-30
previous bizday | 2024 2 15 | BR | 2024-02-14
previous bizday | 2024 4 19 | BR | 2024-04-18
next bizday | 2024 1 1 | ANBIMA | 2024-01-02
next bizday | 2024 6 8 | ANBIMA | 2024-06-10
next bizday | 2024 11 19 | ANBIMA | 2024-11-21
next bizday | 2024 2 27 | ANBIMA | 2024-02-28
next bizday | 2024 5 30 | ANBIMA | 2024-05-31
next bizday | 2024 11 16 | BR | 2024-11-18
next bizday | 2024 10 25 | ANBIMA | 2024-10-28
next bizday | 2024 12 31 | - | 2025-01-01
""")

NTH = phrase_table("""
1st bizday | 2023 1 | ANBIMA | 2023-01-02
6th bizday | 2023 1 | ANBIMA | 2023-01-09
12th bizday | 2023 6 | ANBIMA | 2023-06-19
10th bizday | 2023 10 | ANBIMA | 2023-10-16
2nd bizday | 2024 2 | ANBIMA | 2024-02-02
7th bizday | 2024 2 | ANBIMA | 2024-02-09
13th bizday | 2024 7 | ANBIMA | 2024-07-17
20th bizday | 2024 8 | ANBIMA | 2024-08-28
15th bizday | 2024 11 | ANBIMA | 2024-11-25
first bizday | 2024 11 | ANBIMA | 2024-11-01
second bizday | 2024 11 | ANBIMA | 2024-11-04
third bizday | 2024 11 | ANBIMA | 2024-11-05
3rd bizday | 2025 3 | ANBIMA | 2025-03-07
21st bizday | 2025 9 | ANBIMA | 2025-09-29
4th bizday | 2026 4 | ANBIMA | 2026-04-07
16th bizday | 2026 9 | ANBIMA | 2026-09-23
11th bizday | 2027 5 | ANBIMA | 2027-05-17
18th bizday | 2027 10 | ANBIMA | 2027-10-27
30th day | 2023 6 | ANBIMA | 2023-06-30
29th day | 2023 7 | ANBIMA | 2023-07-29
28th day | 2024 2 | ANBIMA | 2024-02-28
1st day | 2025 2 | ANBIMA | 2025-02-01
23rd day | 2025 8 | ANBIMA | 2025-08-23
3rd day | 2027 1 | BR | 2027-01-03
30th day | 2024 2 | - | None
23rd bizday | 2024 2 | BR | None
23rd bizday | 9999 12 | BR | 9999-12-31
1st bizday | 2024 6 | - | 2024-06-03
""")

AFTER_BEFORE = phrase_table("""
first bizday after 19th day | 2024 11 | ANBIMA | 2024-11-21
first bizday before 19th day | 2024 11 | ANBIMA | 2024-11-18
second bizday after 25th day | 2023 12 | ANBIMA | 2023-12-27
second bizday before 25th day | 2023 12 | ANBIMA | 2023-12-21
third bizday after 1th day | 2025 1 | ANBIMA | 2025-01-06
third bizday before 1th day | 2025 1 | ANBIMA | 2024-12-27
third bizday after 31th day | 2024 12 | ANBIMA | 2025-01-06
third bizday before 31th day | 2024 12 | ANBIMA | 2024-12-26
third bizday after 29th day | 2024 2 | ANBIMA | 2024-03-05
second bizday after 15th day | 2024 9 | ANBIMA | 2024-09-17
second bizday before 15th day | 2024 9 | ANBIMA | 2024-09-12
first bizday after 1th day | 2024 5 | ANBIMA | 2024-05-02
first bizday before 1th day | 2024 5 | ANBIMA | 2024-04-30
third bizday before 24th day | 2024 12 | ANBIMA | 2024-12-19
second bizday before 1th day | 2024 8 | ANBIMA | 2024-07-30
first bizday before 21th day | 2024 11 | ANBIMA | 2024-11-19
third bizday before 31th day | 2024 12 | - | 2024-12-26
first bizday after 1st day | 2024 5 | ANBIMA | 2024-05-02
""")

WEEKDAYS = phrase_table("""
first Wed bizday after 19th day | 2024 11 | ANBIMA | 2024-11-27
first Wed bizday before 19th day | 2024 11 | ANBIMA | 2024-11-13
second Wed bizday after 14th day | 2024 11 | ANBIMA | 2024-12-04
third Wed bizday before 14th day | 2024 11 | ANBIMA | 2024-10-30
second Mon bizday after 9th day | 2024 9 | ANBIMA | 2024-09-16
second Mon bizday before 9th day | 2024 9 | ANBIMA | 2024-08-26
third Tue bizday after 19th day | 2024 12 | ANBIMA | 2025-01-07
third Tue bizday before 19th day | 2024 12 | ANBIMA | 2024-12-03
first Thu bizday after 25th day | 2024 7 | ANBIMA | 2024-07-25
first Thu bizday before 25th day | 2024 7 | ANBIMA | 2024-07-18
third Mon bizday after 2th day | 2024 12 | ANBIMA | 2024-12-16
third Mon bizday before 2th day | 2024 12 | ANBIMA | 2024-11-11
first Mon bizday after 2th day | 2024 12 | ANBIMA | 2024-12-02
first Fri bizday after 3th day | 2024 5 | ANBIMA | 2024-05-03
first Fri bizday before 3th day | 2024 5 | ANBIMA | 2024-04-26
third Thu bizday after 21th day | 2024 11 | ANBIMA | 2024-12-05
third Thu bizday before 21th day | 2024 11 | ANBIMA | 2024-10-31
third Wed bizday before 2th day | 2025 1 | ANBIMA | 2024-12-04
first Wed bizday after 15th day | 2024 11 | ANBIMA | 2024-11-27
first wed bizday before 25th day | 2024 11 | ANBIMA | 2024-11-13
second Friday bizday after 17th day | 2024 5 | ANBIMA | 2024-05-24
""")


@pytest.mark.parametrize("phrase, fields, code, expected", NEAR + NTH + AFTER_BEFORE + WEEKDAYS)
def test_bizday_phrases(phrase, fields, code, expected):
    got = Date.get_date_from_expression(phrase, *fields, calendar=code)
    assert got == expected and (got is None or type(got) is Date)
    if len(fields) == 3:  # the same call with every argument by position
        assert Date.get_date_from_expression(phrase, *fields, code) == expected


@pytest.mark.parametrize(
    "phrase",
    [
        "previous  bizday",
        " next bizday",
        "next bizday ",
        "next bizdays",
        "1th bizday",
        "2st bizday",
        "0th bizday",
        "01st bizday",
        "fourth bizday",
        "15 bizday",
        "15.0 bizday",
        "first Sat bizday after 2th day",
        "first bizday after 2 day",
        "first bizday after 2th",
        "first bizday around 2th day",
        "first Wed bizday",
        "first bizday after 2th day and more",
        "1st bizday\n",
        "\uff11st bizday",
        "",
        "12345678th bizday",
        "first bizday after 100th day",
    ],
    ids=repr,
)
def test_unreadable_phrases_raise(phrase):
    with pytest.raises(ValueError):
        Date.get_date_from_expression(
            phrase, 2024, 11, 5 if "previous" in phrase or "next" in phrase else None, "BR"
        )


@pytest.mark.parametrize(
    "args, error",
    [
        (("next bizday", 2024, 11), ValueError),
        (("first bizday", 2024, 11, 5), ValueError),
        ((None, 2024, 11), TypeError),
        (("first bizday", 2024, 13), ValueError),
        (("first bizday", 2024.0, 11), TypeError),
        (("1st day", 10000, 1), ValueError),
        (("first bizday after 31th day", 2024, 11), ValueError),
    ],
    ids=repr,
)
def test_phrase_arguments_are_checked(args, error):
    with pytest.raises(error):
        Date.get_date_from_expression(*args)


def test_phrase_searches_are_bounded():
    holidays = calendar.get_holidays("BR")
    wednesdays = [datetime.date(2024, 1, 3) + datetime.timedelta(weeks=n) for n in range(600)]
    for day in wednesdays:
        holidays.add(day)
    try:
        with pytest.raises(ValueError, match="No business day on that weekday"):
            Date.get_date_from_expression("first Wed bizday after 1th day", 2024, 1, calendar="BR")
        assert Date.get_date_from_expression(
            "first Thu bizday after 1th day", 2024, 1, calendar="BR"
        ) == d("2024-01-04")
    finally:
        for day in wednesdays:
            holidays.discard(day)
    with pytest.raises(OverflowError):
        Date.get_date_from_expression("9999999th Fri bizday after 1th day", 2024, 1, calendar="BR")
    with pytest.raises(OverflowError):
        Date.get_date_from_expression("next bizday", 9999, 12, 31)
