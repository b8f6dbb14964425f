"""The date function module: the date cast, the clock, the field getters, the conversions and the
period boundaries, directly and through `solve`. The host's `datetime` and numpy's busday
routines are the oracles."""

import datetime
import inspect
import math
import textwrap
import warnings as python_warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression
from oracles import case_id, run_python as run, same, solve
from quorvex.core.datetime import Date, DateTime, calendar, date_mixin
from quorvex.core.log import Logger
from quorvex.sdk.engines.expression.functions import base
from quorvex.sdk.engines.expression.functions import date as module

MODULE = "quorvex.sdk.engines.expression.functions.date"
UTC = datetime.timezone.utc
NONE_WARNING = (
    "Datetime to_date forced to default: None, <class 'NoneType'> -> None, <class 'NoneType'>"
)

NAMES = """
    cast_date now today time get_year get_quarter get_month get_month_name get_week_of_year
    get_week_of_month get_day get_day_name get_day_of_week get_day_of_year get_hour get_minute
    get_second get_last_day_of_week get_last_day_of_month get_last_day_of_quarter
    get_last_day_of_year is_last_day_of_week is_last_day_of_month is_last_day_of_quarter
    is_last_day_of_year get_first_day_of_week get_first_day_of_month get_first_day_of_quarter
    get_first_day_of_year is_first_day_of_week is_first_day_of_month is_first_day_of_quarter
    is_first_day_of_year from_iso_format to_iso_format from_timestamp to_timestamp
    from_ordinal_days to_ordinal_days from_date_format to_date_format
""".split()
# The module's other functions (date arithmetic and business days), which follow these.
BUSINESS_NAMES = """
    date_delta dates_diff previous_bizday next_bizday nth_bizday nth_normal_day
    bizday_after_specific_day bizday_before_specific_day bizday_after_specific_weekday
    bizday_before_specific_weekday is_bday days_range
""".split()
PLAIN = {"now", "today", "time"}
PERIODS = [n for n in NAMES if n.startswith(("get_first", "get_last", "is_first", "is_last"))]


def f(name):
    return getattr(module, "func_" + name)


def d(text):
    """The `Date` of 'YYYY-MM-DD'."""
    return Date.fromisoformat(text)


def objects(*cells):
    return np.array(cells, dtype=object)


@pytest.fixture
def warnings(monkeypatch):
    """The texts that the registry's logger is given, in order."""
    logged = []

    class Recorder:
        def warning(self, text):
            logged.append(text)

    monkeypatch.setattr(base, "log", Recorder())
    return logged


@pytest.fixture
def holidays():
    """add(code, *days): extra holidays of a calendar until the test ends."""
    added = []

    def add(code, *days):
        found = calendar.get_holidays(code)
        for day in days:
            day = d(day)
            if day not in found:
                found.add(day)
                added.append((found, day))

    yield add
    for found, day in added:
        found.discard(day)




# ---------------------------------------------------------------------------------------------
# The module


def test_module_names_in_binding_order():
    names = [n for n in vars(module) if not n.startswith("__")]
    header = "time Any np Date DateTime timedelta DEFAULT_DATE_FORMAT Logger cast_date cast_int"
    header += " cast_np_array cast_string vectorize log"
    assert names == [*header.split(), *("func_" + name for name in NAMES + BUSINESS_NAMES)]
    assert module.time is datetime.time and module.np is np and module.Date is Date
    assert module.timedelta is date_mixin.timedelta and module.DEFAULT_DATE_FORMAT == "%Y%m%d"
    assert module.cast_date is base.cast_date and module.vectorize is base.vectorize
    assert isinstance(module.log, Logger) and module.log.name == MODULE
    table = base.get_functions()
    for name in NAMES:
        assert table[name] is f(name)


def test_element_wise_rows_are_wrappers_and_clock_rows_plain():
    wrapper_type = type(base.vectorize(lambda value: value))
    for name in NAMES:
        function = f(name)
        if name in PLAIN:
            assert function.__name__ == "func_" + name and function.__module__ == MODULE
            assert function.__doc__.startswith("Gives the current")
        else:
            assert type(function) is wrapper_type and function.__name__ == "wrapper"




def test_rows_carry_signatures_annotations_and_documentation():
    # With a `vectorize` that keeps functions as they are, the module binds the rows themselves.
    result = run("""
        import inspect, helpers, expression
        from quorvex.sdk.engines.expression.functions import base
        base.vectorize = lambda function: function
        from quorvex.sdk.engines.expression.functions import date
        for name in vars(date):
            if name.startswith("func_"):
                function = getattr(date, name)
                doc = function.__doc__
                assert function.__name__ == name and "Returns:" in doc and ">>> " + name in doc
                print(name, inspect.signature(function), "|", doc.splitlines()[0])
        """)
    assert result.returncode == 0, result.stderr
    lines = dict(line.split(" ", 1) for line in result.stdout.splitlines())
    assert list(lines) == ["func_" + name for name in NAMES + BUSINESS_NAMES]
    period = "(string_date: Any, bdays: bool = False, calendar: str | None = None)"
    day = "quorvex.core.datetime.Date"
    expected = {
        "func_cast_date": "(value: Any, default: Any = None, only_date: bool = False) -> "
        f"None | {day} | quorvex.core.datetime.DateTime",
        "func_now": "(tzinfo: str | None = None) -> quorvex.core.datetime.DateTime",
        "func_today": f"() -> {day}",
        "func_time": "(tzinfo: str | None = None) -> datetime.time",
        "func_get_year": "(string_date: Any) -> int | None",
        "func_get_month_name": "(string_date: Any) -> str | None",
        "func_get_last_day_of_week": f"{period} -> {day} | None",
        "func_is_first_day_of_year": f"{period} -> bool",
        "func_from_date_format": "(input_date: Any, input_format: Any, with_time: bool = False) -> "
        f"{day} | quorvex.core.datetime.DateTime | None",
        "func_to_date_format": "(input_date: Any, output_format: str = '%Y%m%d') -> str | None",
        "func_to_timestamp": "(input_date: Any) -> int | None",
    }
    for name, signature in expected.items():
        assert lines[name].rsplit(" | ", 1)[0] == signature
    assert lines["func_get_first_day_of_month"].endswith(
        "| Gives the first day that counts of the month in which a date lies."
    )


ARGUMENT_COUNTS = [
    ("get_year", 2, "func_get_year takes 1 arguments but 2 was given."),
    ("cast_date", 4, "func_cast_date takes 3 arguments but 4 was given."),
    ("get_last_day_of_week", 4, "func_get_last_day_of_week takes 3 arguments but 4 was given."),
    ("from_date_format", 1, "func_from_date_format takes 3 arguments but 1 was given."),
    ("to_date_format", 3, "func_to_date_format takes 2 arguments but 3 was given."),
]


@pytest.mark.parametrize("name, count, message", ARGUMENT_COUNTS)
def test_argument_counts_are_checked_before_anything_is_read(name, count, message, warnings):
    with pytest.raises(TypeError) as caught:
        f(name)(*[None] * count)
    assert str(caught.value) == message and warnings == []


@pytest.mark.parametrize("name", [name for name in NAMES if name not in PLAIN])
def test_element_wise_frame(name, warnings):
    extra = ("%Y%m%d",) if name == "from_date_format" else ()
    with pytest.raises(ValueError, match="^Input value must be a a NumPy array.$"):
        f(name)(["20230704"], *extra)
    empty = f(name)(np.array([], dtype=object), *extra)
    assert same(empty, np.array([])) and empty.dtype == np.float64
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'value'"):
        f(name)()
    assert warnings == []


@pytest.mark.parametrize("name", sorted(PLAIN))
def test_clock_rows_take_the_host_argument_errors(name):
    with pytest.raises(TypeError):
        f(name)(None, None)
    if name == "today":
        with pytest.raises(TypeError):
            f(name)(None)


# ---------------------------------------------------------------------------------------------
# cast_date


CASTS = [
    (None, {}, None, NONE_WARNING),
    (
        "invalid",
        {},
        None,
        "Datetime to_date forced to default: invalid, <class 'str'> -> None, <class 'NoneType'>",
    ),
    (
        141212,
        {},
        None,
        "Datetime to_date forced to default: 141212, <class 'int'> -> None, <class 'NoneType'>",
    ),
    (
        "2023-07-04",
        {},
        None,
        "Datetime to_date forced to default: 2023-07-04, <class 'str'> -> None, <class 'NoneType'>",
    ),
    (
        "20231515",
        {},
        None,
        "Datetime to_date forced to default: 20231515, <class 'str'> -> None, <class 'NoneType'>",
    ),
    (
        141212,
        {"default": 1},
        1,
        "Datetime to_date forced to default: 141212, <class 'int'> -> 1, <class 'int'>",
    ),
    ("20230704", {}, Date(2023, 7, 4), None),
    ("20230630 12:30:45", {}, DateTime(2023, 6, 30, 12, 30, 45), None),
    ("20230630 12:30:45", {"only_date": True}, Date(2023, 6, 30), None),
    (DateTime(2023, 7, 4, 1, 2, 3), {"only_date": True}, Date(2023, 7, 4), None),
]


@pytest.mark.parametrize("value, options, expected, warning", CASTS, ids=repr)
def test_cast_date(value, options, expected, warning, warnings):
    got = module.func_cast_date(value, **options)
    assert got == expected and type(got) is type(expected)
    assert warnings == ([warning] if warning else [])


def test_cast_date_keeps_dates_and_defaults_themselves(warnings):
    for value in (Date(2023, 7, 4), DateTime(2023, 7, 4, 1, 2, 3)):
        assert module.func_cast_date(value) is value
    default = object()
    assert module.func_cast_date("x", default) is default
    assert module.func_cast_date("x", default=default, only_date=True) is default


@pytest.mark.parametrize(
    "cells, options, expected",
    [
        ([None, None, None], {}, objects(None, None, None)),
        (["2023-07-04", "invalid", "20231515", 141212], {}, objects(None, None, None, None)),
        (
            ["20230704", "20230804", "20220704"],
            {},
            objects(Date(2023, 7, 4), Date(2023, 8, 4), Date(2022, 7, 4)),
        ),
        (["2023-07-04", "invalid", 141212], {"default": 1}, np.array([1, 1, 1])),
        (["20230704", "invalid", 141212], {"default": 1}, objects(Date(2023, 7, 4), 1, 1)),
        (["20230704", "invalid", 141212], {"default": None}, objects(Date(2023, 7, 4), None, None)),
    ],
)
def test_cast_date_arrays(cells, options, expected, warnings):
    got = module.func_cast_date(objects(*cells), **options)
    assert same(got, expected) and got.dtype == expected.dtype
    assert len(warnings) == sum(1 for value in expected if not isinstance(value, Date))


def test_cast_date_passes_default_and_only_date_by_keyword(monkeypatch):
    calls = []
    monkeypatch.setattr(module, "cast_date", lambda *args, **kwargs: calls.append((args, kwargs)))
    module.func_cast_date("20230704")
    module.func_cast_date("20230704", 5, True)
    assert calls == [
        (("20230704",), {"default": None, "only_date": False}),
        (("20230704",), {"default": 5, "only_date": True}),
    ]


# ---------------------------------------------------------------------------------------------
# The clock


@pytest.fixture
def fixed_clock(monkeypatch):
    moment = datetime.datetime(2024, 1, 1, 2, 30, 15, tzinfo=UTC)
    monkeypatch.setattr(date_mixin, "clock", lambda: moment)
    return moment


def test_clock_functions_read_the_clock(fixed_clock):
    now = module.func_now()
    assert type(now) is DateTime and isinstance(now, datetime.datetime) and now == fixed_clock
    assert now.tzinfo is UTC and now.strftime() == "20240101 02:30:15"
    zoned = module.func_now("America/New_York")
    assert isinstance(zoned, datetime.datetime) and zoned == fixed_clock
    assert zoned.strftime() == "20231231 21:30:15"
    assert module.func_time() == datetime.time(2, 30, 15)
    assert module.func_time(tzinfo="America/New_York") == datetime.time(21, 30, 15)
    today = module.func_today()
    assert type(today) is Date and today.strftime(module.DEFAULT_DATE_FORMAT) == "20240101"
    assert solve("now()") == "20240101 02:30:15" and solve("today()") == "20240101"
    assert solve('now("America/New_York")') == "20231231 21:30:15"


def test_clock_functions_on_the_real_clock():
    before = datetime.datetime.now(UTC)
    now, time, today = module.func_now(), module.func_time(), module.func_today()
    after = datetime.datetime.now(UTC)
    assert before <= now <= after and type(time) is datetime.time and type(today) is Date
    assert before.date() <= today <= after.date()
    text = solve("now()")
    assert len(text) == 17 and DateTime.strptime(text) >= before.replace(microsecond=0)
    assert len(solve("today()")) == 8 and Date.is_string_date(solve("today()"))


def test_clock_functions_look_the_date_classes_up_at_each_call(monkeypatch):
    class Stopped(DateTime):
        @classmethod
        def now(cls, tzinfo=None):
            return DateTime(2000, 1, 2, 3, 4, 5)

    class Today(Date):
        @classmethod
        def today(cls):
            return Date(1999, 12, 31)

    monkeypatch.setattr(module, "DateTime", Stopped)
    monkeypatch.setattr(module, "Date", Today)
    assert module.func_now() == DateTime(2000, 1, 2, 3, 4, 5)
    assert module.func_time() == datetime.time(3, 4, 5)
    assert module.func_today() == Date(1999, 12, 31)


def test_unknown_zones_raise_from_the_date_package():
    for zone in ("Nowhere/City", "../../etc/passwd"):
        with pytest.raises((ValueError, KeyError)):
            module.func_now(zone)


# ---------------------------------------------------------------------------------------------
# Field getters


FIELDS = [
    ("get_year", ["20230626", "20241231 23:59:59", "20240204"], [2023, 2024, 2024]),
    ("get_quarter", ["20230315", "20230731", "20231022 08:45:00"], [1, 3, 4]),
    ("get_month", ["20230101", "20230115", "20231205 08:45:00"], [1, 1, 12]),
    (
        "get_month_name",
        ["20230101", "20230731", "20231215 08:45:00"],
        ["January", "July", "December"],
    ),
    ("get_week_of_year", ["20230101", "20230731", "20231231 08:45:00"], [1, 31, 53]),
    ("get_week_of_month", ["20230602", "20230623 08:45:00", "20230630", "20230731"], [1, 4, 5, 5]),
    ("get_day", ["20230101", "20230731", "20231231 08:45:00"], [1, 31, 31]),
    (
        "get_day_name",
        ["20230101", "20230731", "20231230 08:45:00"],
        ["Sunday", "Monday", "Saturday"],
    ),
    ("get_day_of_week", ["20230101", "20231230 08:45:00", "20240521"], [6, 5, 1]),
    ("get_day_of_year", ["20230101", "20231231 08:45:00", "20240521"], [1, 365, 142]),
    ("get_hour", ["20230101", "20231231 23:59:59", "20240521 14:54:23"], [None, 23, 14]),
    ("get_minute", ["20230101", "20231231 23:59:59", "20240521 14:54:23"], [None, 59, 54]),
    ("get_second", ["20230101", "20231231 23:59:50", "20240521 14:54:23"], [None, 50, 23]),
]


@pytest.mark.parametrize("name, texts, expected", FIELDS, ids=[row[0] for row in FIELDS])
def test_field_getters(name, texts, expected, warnings):
    for text, value in zip(texts, expected):
        got = f(name)(text)
        assert got == value and type(got) is type(value)
    assert f(name)(None) is None
    got = f(name)(objects(None, *texts))
    assert same(got, objects(None, *expected)) and got.dtype == object
    assert warnings == [NONE_WARNING, NONE_WARNING]
    numbers = f(name)(np.array(texts[1:]))  # a text array whose cells all give a value
    assert same(numbers, np.array(expected[1:]))


@pytest.mark.parametrize("value", ["20231515", "2023-07-04", 141212, True, "invalid"])
def test_field_getters_of_no_date_log_the_cast(value, warnings):
    assert module.func_get_year(value) is None and module.func_get_hour(value) is None
    assert len(warnings) == 2 and warnings[0].startswith(
        f"Datetime to_date forced to default: {value}"
    )


def test_clock_fields_of_days_are_none_without_a_warning(warnings):
    assert (
        module.func_get_hour(Date(2023, 1, 1)) is None
        and module.func_get_second("20230101") is None
    )
    assert (
        module.func_get_hour(DateTime(2023, 1, 1, 7)) == 7
        and module.func_get_year(Date(2023, 1, 1)) == 2023
    )
    assert warnings == []


def test_two_dimensional_arrays_are_walked_by_rows(warnings):
    got = module.func_get_year(np.array([["20230101", "20240101"]]))
    assert same(got, objects(None)) and len(warnings) == 1


@settings(max_examples=50)
@given(
    st.lists(
        st.datetimes(datetime.datetime(1, 1, 1), datetime.datetime(9999, 12, 31)),
        min_size=1,
        max_size=20,
    )
)
def test_field_getters_agree_with_the_host(moments):
    texts = np.array([m.strftime("%Y%m%d %H:%M:%S").zfill(17) for m in moments])
    checks = {
        "get_year": lambda m: m.year,
        "get_quarter": lambda m: (m.month + 2) // 3,
        "get_month": lambda m: m.month,
        "get_day": lambda m: m.day,
        "get_day_of_week": lambda m: m.weekday(),
        "get_day_of_year": lambda m: m.timetuple().tm_yday,
        "get_hour": lambda m: m.hour,
        "get_minute": lambda m: m.minute,
        "get_second": lambda m: m.second,
        "get_week_of_month": lambda m: (m.day + 6) // 7,
    }
    for name, oracle in checks.items():
        assert f(name)(texts).tolist() == [oracle(m) for m in moments], name


# ---------------------------------------------------------------------------------------------
# ISO and format-string conversions


CONVERSIONS = [
    ("from_iso_format", (None,), None),
    ("from_iso_format", ("Invalid",), None),
    ("from_iso_format", ("2023-06-30T00:00:00",), Date(2023, 6, 30)),
    ("from_iso_format", ("2023-06-30T12:30:45", True), DateTime(2023, 6, 30, 12, 30, 45)),
    ("from_iso_format", ("2023-06-30T12:30:45", False), Date(2023, 6, 30)),
    ("from_iso_format", ("20230630",), Date(2023, 6, 30)),
    ("to_iso_format", (None,), None),
    ("to_iso_format", ("Invalid",), None),
    ("to_iso_format", ("20230630",), "2023-06-30"),
    ("to_iso_format", ("20230630 12:30:45",), "2023-06-30T12:30:45+00:00"),
    ("to_iso_format", (Date(2023, 6, 30),), "2023-06-30"),
    ("to_iso_format", ("2023-07-04",), None),
    ("to_iso_format", (20230704,), None),
    ("from_date_format", (None, "%Y-%m-%d"), None),
    ("from_date_format", ("Invalid", "%Y-%m-%d"), None),
    ("from_date_format", ("2023-06-30", "%Y-%m-%d"), Date(2023, 6, 30)),
    ("from_date_format", ("2023/06/30", "%Y/%m/%d", True), DateTime(2023, 6, 30, 0, 0, 0)),
    (
        "from_date_format",
        ("2023/06/30 12:30:45", "%Y/%m/%d %H:%M:%S", True),
        DateTime(2023, 6, 30, 12, 30, 45),
    ),
    ("from_date_format", ("2023-06-30", None), None),
    ("to_date_format", (None,), None),
    ("to_date_format", ("Invalid",), None),
    ("to_date_format", ("20230630",), "20230630"),
    ("to_date_format", ("20230630", "%Y/%m/%d"), "2023/06/30"),
    ("to_date_format", ("20230630 12:30:45",), "20230630"),
    ("to_date_format", ("20230630", None), "20230630"),
    ("to_date_format", ("00050630", "%d/%m/%Y"), "30/06/0005"),
    ("from_timestamp", (None,), None),
    ("from_timestamp", ("Invalid",), None),
    ("from_timestamp", (1677776000,), Date(2023, 3, 2)),
    ("from_timestamp", (1677776015, True), DateTime(2023, 3, 2, 16, 53, 35)),
    ("from_timestamp", (np.int64(1677776015), True), DateTime(2023, 3, 2, 16, 53, 35)),
    ("from_timestamp", (np.float32(86400.0),), Date(1970, 1, 2)),
    ("to_timestamp", (None,), None),
    ("to_timestamp", ("Invalid",), None),
    ("to_timestamp", ("20230630",), 1688083200.0),
    ("to_timestamp", ("20230630 00:00:15",), 1688083215.0),
    ("to_timestamp", (Date(2023, 6, 30),), 1688083200.0),
    ("to_timestamp", (1688083200,), None),
    ("from_ordinal_days", (None,), None),
    ("from_ordinal_days", ("Invalid",), None),
    ("from_ordinal_days", ("1",), None),
    ("from_ordinal_days", (1,), "00010101"),
    ("from_ordinal_days", (365,), "00011231"),
    ("from_ordinal_days", (737792,), "20210102"),
    ("from_ordinal_days", (True,), "00010101"),
    ("from_ordinal_days", (np.int64(737792),), "20210102"),
    ("from_ordinal_days", (np.uint16(365),), "00011231"),
    ("from_ordinal_days", (737792.75,), "20210102"),
    ("to_ordinal_days", (None,), None),
    ("to_ordinal_days", ("Invalid",), None),
    ("to_ordinal_days", ("00010101",), 1),
    ("to_ordinal_days", ("00011231",), 365),
    ("to_ordinal_days", ("20230701",), 738702),
    ("to_ordinal_days", ("20230630 00:00:15",), 738701),
    ("to_ordinal_days", (738701,), None),
]


@pytest.mark.parametrize("name, args, expected", CONVERSIONS, ids=repr)
def test_conversions(name, args, expected):
    got = f(name)(*args)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize(
    "name, cells, extra, expected",
    [
        (
            "from_iso_format",
            [None, "2023-06-30T00:00:00", "2023-06-30T12:30:45"],
            (),
            [None, Date(2023, 6, 30), Date(2023, 6, 30)],
        ),
        (
            "to_iso_format",
            [None, "20230630", "20230630 12:30:45"],
            (),
            [None, "2023-06-30", "2023-06-30T12:30:45+00:00"],
        ),
        (
            "from_date_format",
            [None, "2023-06-30", "2023/06/30"],
            ("%Y-%m-%d",),
            [None, Date(2023, 6, 30), None],
        ),
        (
            "to_date_format",
            [None, "20230630", "invalid"],
            ("%Y-%m-%d",),
            [None, "2023-06-30", None],
        ),
        ("from_timestamp", [None, 1677776000, "Invalid"], (), [None, Date(2023, 3, 2), None]),
        (
            "to_timestamp",
            [None, "20230630", "20230630 00:00:15"],
            (),
            [None, 1688083200.0, 1688083215.0],
        ),
        ("from_ordinal_days", [None, 1, 365], (), [None, "00010101", "00011231"]),
        ("to_ordinal_days", [None, "00010101", "00011231"], (), [None, 1, 365]),
    ],
)
def test_conversions_of_arrays(name, cells, extra, expected):
    got = f(name)(objects(*cells), *extra)
    assert same(got, objects(*expected)) and got.dtype == object


def test_numbers_from_a_list_in_solve_are_numpy_integers():
    # The engine turns a list into an int64 array: each cell reaches the reader as np.int64.
    assert solve("from_ordinal_days(days)", days=[1, 365, 737792]) == [
        "00010101",
        "00011231",
        "20210102",
    ]
    assert solve("from_timestamp(t)", t=[1677776000, 0]) == ["20230302", "19700101"]
    assert solve("from_timestamp(t, True)", t=[1677776015]) == ["20230302 16:53:35"]
    days = np.arange(1, 3_652_060, 997)
    texts = module.func_from_ordinal_days(days)
    assert list(texts) == [datetime.date.fromordinal(n).strftime("%Y%m%d").zfill(8) for n in days]
    assert module.func_to_ordinal_days(texts).tolist() == days.tolist()


OUTSIDE = [
    10**30,
    np.int64(2**62),
    np.uint64(2**64 - 1),
    float("nan"),
    float("inf"),
    -float("inf"),
    1e300,
    b"1",
    "365",
    None,
    {},
]


@pytest.mark.parametrize("value", [0, -1, 3_652_060, -(2**63), *OUTSIDE], ids=repr)
def test_day_numbers_outside_the_dates_give_none(value):
    assert module.func_from_ordinal_days(value) is None


@pytest.mark.parametrize("value", [-(10**12), 253402300800, *OUTSIDE], ids=repr)
def test_timestamps_outside_the_dates_give_none(value):
    assert (
        module.func_from_timestamp(value) is None
        and module.func_from_timestamp(value, True) is None
    )


def test_ordinal_days_and_timestamps_round_trip_through_the_host():
    day = np.arange("1900-01-01", "2040-01-01", 7, dtype="datetime64[D]").astype(object)
    texts = np.array([x.strftime("%Y%m%d") for x in day])
    ordinals = module.func_to_ordinal_days(texts)
    assert ordinals.tolist() == [x.toordinal() for x in day]
    assert module.func_from_ordinal_days(ordinals).tolist() == texts.tolist()
    stamps = module.func_to_timestamp(texts)
    expected = [datetime.datetime(x.year, x.month, x.day, tzinfo=UTC).timestamp() for x in day]
    assert stamps.tolist() == expected
    assert module.func_from_timestamp(stamps).tolist() == [Date.ensure(x) for x in day]


def test_from_readers_log_nothing_and_catch_only_their_reading(warnings, monkeypatch):
    assert module.func_from_iso_format(None) is None and module.func_from_timestamp("x") is None
    assert module.func_from_ordinal_days(None) is None and warnings == []
    with pytest.raises(ValueError, match="truth value"):
        module.func_from_iso_format("2023-06-30", np.array([1, 2]))
    with pytest.raises(ValueError):
        module.func_to_date_format("20230630", "%Y\ud800")

    class Interrupting(DateTime):
        @classmethod
        def fromisoformat(cls, text):
            raise KeyboardInterrupt

    monkeypatch.setattr(module, "DateTime", Interrupting)
    with pytest.raises(KeyboardInterrupt):
        module.func_from_iso_format("2023-06-30")


def test_conversions_look_their_names_up_at_each_call(monkeypatch):
    monkeypatch.setattr(module, "timedelta", lambda days: datetime.timedelta(days=2 * days))
    assert module.func_from_ordinal_days(3) == "00010105"

    class Noon(DateTime):
        @classmethod
        def date_to_date_time(cls, date, mode):
            return DateTime(date.year, date.month, date.day, 12)

    monkeypatch.setattr(module, "DateTime", Noon)
    assert module.func_to_timestamp("20230630") == 1688083200.0 + 12 * 3600


def test_format_conversions_through_solve():
    assert solve("cast_date(d)", d="20230704") == "20230704"
    assert solve('from_date_format(t, "%d/%m/%Y")', t="01/01/2031") == "20310101"
    assert solve("to_iso_format(d)", d=["20230630", None]) == ["2023-06-30", None]
    table = base.get_functions()
    if not {"split", "replace", "at", "cast_string"} <= set(table):
        pytest.skip("the text and list functions are not in the library yet")
    text = (
        'replace(at(split(ATIVO, " "), 0), "-", "") + "_" + '
        'cast_string(from_date_format(at(split(ATIVO, " "), 1), "%d/%m/%Y"))'
    )
    assert solve(text, ATIVO="ABC-D 01/01/2031") == "ABCD_20310101"


# ---------------------------------------------------------------------------------------------
# Period boundaries


def rows(text):
    """Rows "function | dates | bdays | calendar | extra holidays | results" of a compact table:
    dates and results are lists split by "/", dates as texts, results as 'YYYY-MM-DD' or
    True/False/None."""
    found = []
    for line in textwrap.dedent(text).strip().splitlines():
        name, dates, bdays, code, extra, results = (part.strip() for part in line.split("|"))
        dates = [x.strip() for x in dates.split("/")]
        results = [x.strip() for x in results.split("/")]
        if len(results) == 1:
            results *= len(dates)
        results = [{"True": True, "False": False, "None": None}.get(x, x) for x in results]
        results = [d(x) if isinstance(x, str) else x for x in results]
        bdays_values = [False, True] if bdays == "both" else [bdays == "True"]
        for bdays_value in bdays_values:
            for date, result in zip(dates, results):
                found.append(
                    pytest.param(
                        name,
                        None if date == "None" else date,
                        bdays_value,
                        None if code == "-" else code,
                        [] if extra == "-" else extra.split(),
                        result,
                        id=f"{name}-{date}-{bdays_value}-{code}-{extra}",
                    )
                )
    return found


PERIOD_ROWS = rows("""
    get_first_day_of_week | None / Invalid | False | - | - | None
    get_first_day_of_week | 20230614 / 20230616 / 20230617 / 20230616 23:59:50 | False | - | - | 2023-06-11
    get_first_day_of_week | 20230618 | False | - | - | 2023-06-18
    get_first_day_of_week | 20230614 / 20230616 / 20230617 | True | - | - | 2023-06-12
    get_first_day_of_week | 20230618 | True | - | - | 2023-06-19
    get_first_day_of_week | 20230614 / 20230616 / 20230617 | both | BR | 2023-06-11 | 2023-06-12
    get_first_day_of_week | 20230618 | False | BR | 2023-06-19 | 2023-06-18
    get_first_day_of_week | 20230618 | True | BR | 2023-06-19 | 2023-06-20
    get_last_day_of_week | 20230702 / 20230703 / 20230707 / 20230708 23:59:50 | False | - | 2023-07-08 | 2023-07-08
    get_last_day_of_week | 20230702 / 20230703 / 20230707 / 20230708 23:59:50 | False | BR | 2023-07-07 | 2023-07-08
    get_last_day_of_week | 20230702 / 20230703 / 20230707 / 20230708 23:59:50 | True | BR | 2023-07-07 | 2023-07-06
    get_last_day_of_week | 20230702 / 20230703 / 20230707 / 20230708 23:59:50 | both | BR | 2023-07-08 | 2023-07-07
    get_last_day_of_week | 20230702 / 20230702 12:00:00 | True | - | - | 2023-07-07
    is_first_day_of_week | None / Invalid | False | - | - | False
    is_first_day_of_week | 20230611 / 20230612 | False | - | - | True / False
    is_first_day_of_week | 20230611 / 20230612 | True | - | - | False / True
    is_first_day_of_week | 20230611 / 20230612 | False | BR | 2023-06-11 | False / True
    is_first_day_of_week | 20230611 / 20230612 / 20230613 | True | BR | 2023-06-11 | False / True / False
    is_first_day_of_week | 20230611 / 20230612 / 20230613 / 20230614 | False | BR | 2023-06-12 | True / False / False / False
    is_first_day_of_week | 20230611 / 20230612 / 20230613 / 20230614 | True | BR | 2023-06-12 | False / False / True / False
    is_last_day_of_week | 20230609 / 20230610 / 20230611 23:59:50 | False | - | - | False / True / False
    is_last_day_of_week | 20230608 / 20230609 / 20230610 | False | - | 2023-06-09 | False / False / True
    is_last_day_of_week | 20230608 / 20230609 / 20230610 | True | - | 2023-06-09 | False / True / False
    is_last_day_of_week | 20230608 / 20230609 / 20230610 | False | BR | 2023-06-09 | False / False / True
    is_last_day_of_week | 20230608 / 20230609 / 20230610 / 20230610 23:59:50 | True | BR | 2023-06-09 | False
    get_first_day_of_month | 20230114 / 20230414 / 20230601 | False | - | - | 2023-01-01 / 2023-04-01 / 2023-06-01
    get_first_day_of_month | 20230114 / 20230414 / 20230601 | True | - | - | 2023-01-02 / 2023-04-03 / 2023-06-01
    get_first_day_of_month | 20230414 | False | BR | 2023-04-03 | 2023-04-01
    get_first_day_of_month | 20230414 | True | BR | 2023-04-03 | 2023-04-04
    get_first_day_of_month | 20230114 | both | BR | 2023-01-02 | 2023-01-03
    get_first_day_of_month | 20230601 | both | BR | 2023-06-01 | 2023-06-02
    get_first_day_of_month | 20230501 | both | BR | 2023-05-01 | 2023-05-02
    get_last_day_of_month | 20230614 / 20230914 / 20230414 23:59:50 / 20240214 / 20200214 | False | - | - | 2023-06-30 / 2023-09-30 / 2023-04-30 / 2024-02-29 / 2020-02-29
    get_last_day_of_month | 20200214 | True | - | - | 2020-02-28
    get_last_day_of_month | 20230614 / 20230629 / 20230630 / 20230614 23:59:50 | both | BR | 2023-06-30 | 2023-06-29
    get_last_day_of_month | 20230614 / 20230629 / 20230630 / 20230614 23:59:50 | False | - | 2023-06-30 | 2023-06-30
    get_last_day_of_month | 20230614 / 20230629 / 20230630 / 20230614 23:59:50 | both | BR | 2023-06-29 | 2023-06-30
    get_last_day_of_month | 20240214 | both | BR | 2024-02-29 | 2024-02-28
    get_last_day_of_month | 20240214 | both | - | 2024-02-29 | 2024-02-29
    is_first_day_of_month | 20230601 / 20230602 | both | - | - | True / False
    is_first_day_of_month | 20230401 / 20230402 | False | BR | 2023-04-01 | False / True
    is_first_day_of_month | 20230401 / 20230402 / 20230403 | True | BR | 2023-04-01 | False / False / True
    is_first_day_of_month | 20230401 / 20230402 / 20230403 / 20230404 | False | BR | 2023-04-03 | True / False / False / False
    is_first_day_of_month | 20230401 / 20230402 / 20230403 / 20230404 | True | BR | 2023-04-03 | False / False / False / True
    is_last_day_of_month | 20230929 / 20230930 23:59:50 | False | - | - | False / True
    is_last_day_of_month | 20230928 / 20230929 23:59:50 | True | BR | 2023-09-29 | True / False
    is_last_day_of_month | 20230930 / 20230929 23:59:50 | False | BR | 2023-09-29 | True / False
    get_last_day_of_quarter | 20230202 / 20230502 / 20230802 / 20231102 23:59:50 | False | - | - | 2023-03-31 / 2023-06-30 / 2023-09-30 / 2023-12-31
    get_first_day_of_quarter | 20230214 / 20230514 / 20230824 / 20231114 | False | - | - | 2023-01-01 / 2023-04-01 / 2023-07-01 / 2023-10-01
    get_first_day_of_quarter | 20230214 / 20230514 / 20230824 / 20231114 | True | - | - | 2023-01-02 / 2023-04-03 / 2023-07-03 / 2023-10-02
    get_last_day_of_quarter | 20230202 | both | BR | 2023-03-31 | 2023-03-30
    get_last_day_of_quarter | 20230202 | True | BR | 2023-03-30 | 2023-03-31
    get_last_day_of_quarter | 20230302 | False | BR | 2023-03-30 | 2023-03-31
    get_last_day_of_quarter | 20230202 / 20230202 23:59:50 | True | BR | 2023-03-29 | 2023-03-31
    get_first_day_of_quarter | 20230214 | False | BR | 2023-01-01 | 2023-01-02
    get_first_day_of_quarter | 20230514 | False | BR | 2023-04-01 | 2023-04-02
    get_first_day_of_quarter | 20230824 | False | BR | 2023-08-01 | 2023-07-01
    get_first_day_of_quarter | 20231114 | False | BR | 2023-10-01 | 2023-10-02
    get_first_day_of_quarter | 20230214 | True | BR | 2023-01-02 | 2023-01-03
    get_first_day_of_quarter | 20230514 | True | BR | 2023-04-03 | 2023-04-04
    get_first_day_of_quarter | 20230824 | True | BR | 2023-07-03 | 2023-07-04
    get_first_day_of_quarter | 20231114 | True | BR | 2023-10-02 | 2023-10-03
    is_last_day_of_quarter | 20210331 / 20210630 / 20211231 / 20231231 / 20210330 / 20210615 | False | - | - | True / True / True / True / False / False
    is_last_day_of_quarter | 20230330 / 20230629 / 20231230 / 20230331 / 20230630 / 20231231 | False | BR | 2023-03-31 2023-06-30 2023-12-31 | True / True / True / False / False / False
    is_first_day_of_quarter | 20230401 / 20230403 | False | - | - | True / False
    is_first_day_of_quarter | 20230403 / 20230401 / 20230402 | True | - | - | True / False / False
    is_first_day_of_quarter | 20230401 / 20230402 | False | BR | 2023-04-01 | False / True
    is_first_day_of_quarter | 20230401 / 20230402 / 20230403 | True | BR | 2023-04-01 | False / False / True
    is_first_day_of_quarter | 20230401 / 20230402 / 20230403 / 20230404 | False | BR | 2023-04-03 | True / False / False / False
    is_first_day_of_quarter | 20230401 / 20230402 / 20230403 / 20230404 | True | BR | 2023-04-03 | False / False / False / True
    get_first_day_of_year | 20230214 / 20220214 / 20210214 | False | - | - | 2023-01-01 / 2022-01-01 / 2021-01-01
    get_first_day_of_year | 20230214 / 20220214 / 20210214 | True | - | - | 2023-01-02 / 2022-01-03 / 2021-01-01
    get_last_day_of_year | 20230202 | False | - | - | 2023-12-31
    is_first_day_of_year | 20230101 / 20230102 | False | - | - | True / False
    is_first_day_of_year | 20230101 / 20230102 | True | - | - | False / True
    is_last_day_of_year | 20211231 / 20221231 / 20231231 / 20211230 / 20231230 | False | - | - | True / True / True / False / False
    is_last_day_of_year | 20231231 / 20231230 / 20231229 | True | - | - | False / False / True
    get_last_day_of_year | 20230202 | True | BR | 2023-12-29 | 2023-12-28
    get_last_day_of_year | 20230202 / 20230202 23:59:50 | False | BR | 2023-12-29 | 2023-12-31
    get_last_day_of_year | 20230202 | False | - | 2023-12-29 | 2023-12-31
    is_last_day_of_year | 20211231 / 20221231 / 20231229 / 20211230 / 20221230 / 20231230 | False | BR | 2021-12-31 2022-12-31 2023-12-31 | False / False / False / True / True / True
    get_first_day_of_year | 20230214 | both | BR | - | 2023-01-02
    is_first_day_of_year | 20230101 / 20230102 | both | BR | - | False / True
    get_first_day_of_year | 20230214 | both | BR | 2023-01-02 | 2023-01-03
    is_first_day_of_year | 20230101 / 20230102 / 20230103 | both | BR | 2023-01-02 | False / False / True
    get_first_day_of_year | 20230214 | both | BR | 2023-01-03 | 2023-01-02
    """)


@pytest.mark.parametrize("name, date, bdays, code, extra, expected", PERIOD_ROWS)
def test_period_boundaries(name, date, bdays, code, extra, expected, holidays, warnings):
    holidays("BR", *extra)
    got = f(name)(date, bdays, code)
    assert got == expected and type(got) is type(expected)
    assert f(name)(date, bdays=bdays, calendar=code) == expected
    assert len(warnings) == (2 if date in (None, "Invalid") else 0)


def test_an_extra_holiday_counts_for_the_calls_while_it_stands(holidays):
    day = "20230614"
    assert module.func_get_last_day_of_month(day, True, "BR") == d("2023-06-30")
    holidays("BR", "2023-06-30")
    assert module.func_get_last_day_of_month(day, True, "BR") == d("2023-06-29")
    assert module.func_get_last_day_of_month(day, True, "ANBIMA") == d("2023-06-30")
    calendar.get_holidays("BR").discard(d("2023-06-30"))
    assert module.func_get_last_day_of_month(day, True, "BR") == d("2023-06-30")
    assert solve("get_last_day_of_month(d, True, 'c')", d=day, c="BR") == "20230630"


PERIOD_ARRAYS = [
    (
        "get_first_day_of_week",
        [None, "20230614", "20230618", "20230616 23:59:50"],
        [None, "2023-06-11", "2023-06-18", "2023-06-11"],
    ),
    (
        "get_last_day_of_week",
        [None, "20230702", "20230703 23:59:50", "20230707 23:59:50", "20230708"],
        [None] + ["2023-07-08"] * 4,
    ),
    (
        "is_last_day_of_week",
        [None, "20230609", "20230610", "20230611 23:59:50"],
        [False, False, True, False],
    ),
    ("is_first_day_of_week", [None, "20230612", "20230611 23:59:50"], [False, False, True]),
    (
        "get_first_day_of_month",
        [None, "20230414", "20230114", "20230601 23:59:50"],
        [None, "2023-04-01", "2023-01-01", "2023-06-01"],
    ),
    (
        "get_last_day_of_month",
        [None, "20230614", "20230914", "20230414 23:59:50"],
        [None, "2023-06-30", "2023-09-30", "2023-04-30"],
    ),
    ("is_first_day_of_month", [None, "20230601", "20230602 23:59:50"], [False, True, False]),
    ("is_last_day_of_month", [None, "20230929", "20230930 23:59:50"], [False, False, True]),
    (
        "get_last_day_of_quarter",
        [None, "20230202", "20230502", "20230802", "20231102 23:59:50"],
        [None, "2023-03-31", "2023-06-30", "2023-09-30", "2023-12-31"],
    ),
    (
        "get_first_day_of_quarter",
        [None, "20230214", "20230514", "20230824 23:59:50"],
        [None, "2023-01-01", "2023-04-01", "2023-07-01"],
    ),
    ("is_last_day_of_quarter", [None, "20210331", "20231231 23:59:50"], [False, True, True]),
    ("is_first_day_of_quarter", [None, "20230403", "20230401 23:59:50"], [False, False, True]),
    (
        "get_first_day_of_year",
        [None, "20230214", "20220214", "20210214 23:59:50"],
        [None, "2023-01-01", "2022-01-01", "2021-01-01"],
    ),
    (
        "get_last_day_of_year",
        [None, "20230202", "20230202 23:59:50"],
        [None, "2023-12-31", "2023-12-31"],
    ),
    ("is_first_day_of_year", [None, "20230102", "20230101 23:59:50"], [False, False, True]),
    ("is_last_day_of_year", [None, "20211231", "20231230 23:59:50"], [False, True, False]),
]


@pytest.mark.parametrize(
    "name, cells, expected", PERIOD_ARRAYS, ids=[row[0] for row in PERIOD_ARRAYS]
)
def test_period_boundaries_of_arrays(name, cells, expected, warnings):
    got = f(name)(objects(*cells))
    assert warnings == [NONE_WARNING]
    if name.startswith("is_"):
        assert got.dtype == bool and got.tolist() == expected
    else:
        assert got.dtype == object and got.tolist() == [
            None if x is None else d(x) for x in expected
        ]
        assert solve(f"{name}(days)", days=cells) == [
            None if x is None else x.replace("-", "") for x in expected
        ]


def test_period_boundaries_through_solve():
    assert (
        solve("get_first_day_of_year('current_date', False)", current_date="20250527") == "20250101"
    )
    assert solve("get_last_day_of_week(d)", d="20230702") == "20230708"
    assert solve(
        "is_last_day_of_month(d, True, c)", d=["20230630", "20230929", "20230930"], c="BR"
    ) == [True, True, False]


def dates_of_months():
    starts = np.arange("2000-01", "2036-01", dtype="datetime64[M]")
    firsts = starts.astype("datetime64[D]")
    lasts = (starts + np.timedelta64(1, "M")).astype("datetime64[D]") - np.timedelta64(1, "D")
    return firsts, lasts


def busday_holidays(code):
    found = calendar.get_holidays(code)
    return [np.datetime64(day) for year in range(1999, 2037) for day in found.in_year(year)]


@pytest.mark.parametrize("code", ["BR", "ANBIMA"])
@pytest.mark.parametrize("period", ["month", "quarter"])
def test_first_and_last_business_days_2000_to_2035_match_numpy(code, period):
    firsts, lasts = dates_of_months()
    if period == "quarter":
        firsts, lasts = firsts[::3], lasts[2::3]
    holidays = busday_holidays(code)
    # A day in the middle of each period, as a date string, and as a date-time string.
    middles = firsts + (lasts - firsts) // 2
    texts = np.array([x.strftime("%Y%m%d") for x in middles.astype(object)])
    moments = np.array([x + " 23:59:59" for x in texts])
    for bdays, weekmask in ((True, "1111100"), (False, "1111111")):
        first = np.busday_offset(firsts, 0, roll="forward", weekmask=weekmask, holidays=holidays)
        last = np.busday_offset(lasts, 0, roll="backward", weekmask=weekmask, holidays=holidays)
        got_first = f(f"get_first_day_of_{period}")(texts, bdays, code)
        got_last = f(f"get_last_day_of_{period}")(moments, bdays, code)
        assert got_first.tolist() == first.astype(object).tolist()
        assert got_last.tolist() == last.astype(object).tolist()
        first_texts = np.array([x.strftime("%Y%m%d") for x in first.astype(object)])
        last_texts = np.array([x.strftime("%Y%m%d") for x in last.astype(object)])
        assert f(f"is_first_day_of_{period}")(first_texts, bdays, code).all()
        assert f(f"is_last_day_of_{period}")(last_texts, bdays, code).all()
        assert not f(f"is_first_day_of_{period}")(last_texts, bdays, code).any()


@settings(max_examples=60)
@given(
    st.lists(
        st.dates(datetime.date(2000, 1, 1), datetime.date(2035, 12, 31)), min_size=1, max_size=30
    ),
    st.sampled_from([None, "BR", "ANBIMA"]),
    st.booleans(),
)
def test_weeks_and_years_match_numpy(days, code, bdays):
    holidays = busday_holidays(code) if code else []
    weekmask = "1111100" if bdays else "1111111"
    texts = np.array([x.strftime("%Y%m%d") for x in days])
    sundays = [x - datetime.timedelta(days=(x.weekday() + 1) % 7) for x in days]
    week_first = np.busday_offset(sundays, 0, roll="forward", weekmask=weekmask, holidays=holidays)
    saturdays = [x + datetime.timedelta(days=6) for x in sundays]
    week_last = np.busday_offset(
        saturdays, 0, roll="backward", weekmask=weekmask, holidays=holidays
    )
    years_first = np.busday_offset(
        [datetime.date(x.year, 1, 1) for x in days],
        0,
        roll="forward",
        weekmask=weekmask,
        holidays=holidays,
    )
    years_last = np.busday_offset(
        [datetime.date(x.year, 12, 31) for x in days],
        0,
        roll="backward",
        weekmask=weekmask,
        holidays=holidays,
    )
    assert (
        module.func_get_first_day_of_week(texts, bdays, code).tolist()
        == week_first.astype(object).tolist()
    )
    assert (
        module.func_get_last_day_of_week(texts, bdays, code).tolist()
        == week_last.astype(object).tolist()
    )
    assert (
        module.func_get_first_day_of_year(texts, bdays, code).tolist()
        == years_first.astype(object).tolist()
    )
    assert (
        module.func_get_last_day_of_year(texts, bdays, code).tolist()
        == years_last.astype(object).tolist()
    )


def test_period_methods_are_called_with_two_keywords(monkeypatch):
    calls = []

    class Recording(Date):
        def get_last_day_of_month(self, *args, **kwargs):
            calls.append((self, args, kwargs))
            return "answer"

    monkeypatch.setattr(base, "Date", Recording)  # what the registry's cast builds dates with
    assert module.func_get_last_day_of_month("20230614", "yes", ["BR"]) == "answer"
    assert calls == [(Date(2023, 6, 14), (), {"bizdays": "yes", "calendar": ["BR"]})]


def test_errors_of_the_date_package_pass_through(holidays):
    for name in PERIODS:
        with pytest.raises(ValueError, match="Unknown calendar code 'XX'"):
            f(name)("20230614", True, "XX")
        with pytest.raises(ValueError, match="Unknown calendar code"):
            f(name)(np.array(["20230614"]), False, np.array(["BR"]))
    holidays("BR", *(f"2023-06-{n:02d}" for n in range(12, 17)))
    with pytest.raises(ValueError, match="No day from 2023-06-11 to 2023-06-17 counts"):
        module.func_is_last_day_of_week("20230614", True, "BR")
    assert module.func_is_last_day_of_week(None, True, "XX") is False  # no date: nothing is asked


# ---------------------------------------------------------------------------------------------
# Bad input never crashes


HOSTILE = [
    None,
    float("nan"),
    float("inf"),
    -float("inf"),
    10**400,
    -(10**30),
    np.int64(-(2**63)),
    np.uint64(2**64 - 1),
    np.float64("nan"),
    np.datetime64("NaT", "s"),  # (a NaT of no unit is deprecated by numpy)
    "",
    "\0" * 8,
    "\ud800" * 17,
    "9" * 8,
    "00000000",
    "99991231 23:59:59",
    "00010101 00:00:00",
    "2023-02-29",
    "x" * 10_000,
    b"20230704",
    ["20230704"],
    ("20230704",),
    {"a": 1},
    object(),
    Date.max,
    DateTime.min,
    np.array([[None]]),
    np.array([np.nan]),
    np.array(["20230704"] * 3, dtype="S8"),
]


def call_outcome(name, value, *extra):
    # numpy warns where the steps meet such numbers (an int64 that wraps, an int subtracted from
    # a NaT); this check is about crashes, so its warnings are numpy's answer and stay quiet.
    with np.errstate(all="ignore"), python_warnings.catch_warnings():
        python_warnings.simplefilter("ignore")
        try:
            return f(name)(value, *extra)
        except Exception as caught:  # an ordinary exception is a clean answer; a crash is not
            return caught


@pytest.mark.parametrize("value", HOSTILE, ids=lambda v: case_id(v, 30))
def test_hostile_values_never_crash(value, warnings):
    for name in NAMES:
        if name in PLAIN:
            continue
        extras = [()]
        if name == "from_date_format":
            extras = [("%Y%m%d",), (value,), ("%Y%m%d", value)]
        elif name in PERIODS:
            extras = [(), (value,), (True, value), (value, "BR")]
        elif name in ("to_date_format", "from_iso_format", "from_timestamp", "cast_date"):
            extras = [(), (value,)]
        for extra in extras:
            call_outcome(name, value, *extra)
            call_outcome(name, "20230614", *extra)


@settings(max_examples=200)
@given(
    st.sampled_from([n for n in NAMES if n not in PLAIN]),
    st.one_of(
        st.none(),
        st.text(max_size=20),
        st.integers(),
        st.floats(),
        st.binary(max_size=10),
        st.dates().map(lambda x: x.strftime("%Y%m%d").zfill(8)),
    ),
)
def test_generated_values_never_crash(name, value):
    outcome = call_outcome(name, value, *(("%Y%m%d",) if name == "from_date_format" else ()))
    if name in ("from_iso_format", "from_timestamp", "from_ordinal_days", "from_date_format"):
        assert not isinstance(outcome, Exception)  # the readers answer None instead


def test_calls_keep_reference_counts(no_leaks, monkeypatch):
    monkeypatch.setattr(base, "log", type("Quiet", (), {"warning": lambda self, text: None})())
    days = np.array(["20230614", None, "20230930 23:59:50"], dtype=object)
    text = "20230614"
    for name in (
        "get_year",
        "get_last_day_of_month",
        "is_first_day_of_week",
        "to_iso_format",
        "from_ordinal_days",
        "to_timestamp",
        "from_iso_format",
    ):
        no_leaks(lambda: f(name)(days), text, days)
    no_leaks(lambda: module.func_get_last_day_of_month(text, True, "XX"), text)
    no_leaks(lambda: module.func_from_ordinal_days(10**30), text)
    no_leaks(lambda: module.func_now("America/New_York"), text)
