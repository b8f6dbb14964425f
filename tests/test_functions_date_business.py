"""The date module's arithmetic and business-day functions: date_delta, dates_diff, days_range,
previous_bizday, next_bizday, nth_bizday, nth_normal_day, bizday_after/before_specific_day,
bizday_after/before_specific_weekday and is_bday. The host's `datetime` and `calendar` and
numpy's busday routines (with the calendars' holidays) are the oracles for generated dates."""

import calendar as host_calendar
import datetime
import inspect
import logging

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from oracles import run_python

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression
from quorvex.core.datetime import Date, DateTime
from quorvex.sdk.engines.expression.functions import date as D
from quorvex.sdk.engines.expression.functions.base import get_functions
from test_kit_datetime import busday_holidays, d, extra_holidays

REGISTRY = "quorvex.sdk.engines.expression.functions.base"
ENGINE = expression.Expression()
CODES = [None, "BR", "ANBIMA"]

OURS = [
    "date_delta", "dates_diff", "previous_bizday", "next_bizday", "nth_bizday",
    "nth_normal_day", "bizday_after_specific_day", "bizday_before_specific_day",
    "bizday_after_specific_weekday", "bizday_before_specific_weekday", "is_bday", "days_range",
]  # fmt: skip


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.name == REGISTRY]


def cast_warning(value):
    return f"Datetime to_date forced to default: {value}, {type(value)} -> None, <class 'NoneType'>"


def obj(*items):
    """A one-dimensional object array of `items`, kept as they are."""
    out = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        out[i] = item
    return out


def same_array(got, expected, dtype):
    assert isinstance(got, np.ndarray) and got.dtype == dtype and got.shape == (len(expected),)
    assert got.tolist() == expected


@pytest.fixture
def package_calls(monkeypatch):
    """Records every call of Date.get_date_from_expression and Date.is_business_day (looked up on
    the class at each call) and lets it through."""
    calls = []
    for name in ("get_date_from_expression", "is_business_day"):
        original = getattr(Date, name)

        def spy(*args, _original=original, _name=name, **kwargs):
            calls.append((_name, args, kwargs))
            return _original(*args, **kwargs)

        monkeypatch.setattr(Date, name, spy)
    return calls


# ---------------------------------------------------------------------------------------------
# The module's rows


def test_rows_are_bound_in_table_order_and_listed_in_the_function_table():
    names = [n[len("func_"):] for n in vars(D) if n.startswith("func_")]
    assert names[-len(OURS):] == OURS
    table = get_functions()
    for name in OURS:
        assert table[name] is getattr(D, "func_" + name)


@pytest.mark.parametrize(
    "name, signature",
    [
        ("date_delta", "(string_date, period, periodicity='D', calendar=None)"),
        ("dates_diff", "(start_date, end_date, periodicity='D', calendar=None)"),
        ("days_range", "(string_start_date, string_end_date=None, periodicity='D', calendar=None)"),
    ],
)
def test_plain_functions(name, signature):
    func = getattr(D, "func_" + name)
    assert func.__name__ == func.__qualname__ == "func_" + name
    sig = inspect.signature(func)
    bare = [p.replace(annotation=p.empty) for p in sig.parameters.values()]
    assert str(sig.replace(parameters=bare, return_annotation=sig.empty)) == signature
    assert func.__annotations__["calendar"] == (str | None)


def test_documentation_openings():
    assert D.func_date_delta.__doc__.startswith(
        "Calculates a date offset by a specified period and periodicity, supporting scalar and "
        "array inputs."
    )
    opening = "Calculates the difference between a range of dates."
    assert D.func_dates_diff.__doc__.startswith(opening)


# Element-wise functions: the argument count once per call, lists refused, empty arrays empty.
ELEMENTWISE = [
    ("previous_bizday", 2, ("20240101",)),
    ("next_bizday", 2, ("20240101",)),
    ("nth_bizday", 4, ("1st", 1, 2024)),
    ("nth_normal_day", 4, ("1st", 1, 2024)),
    ("bizday_after_specific_day", 3, ("first", "20241119")),
    ("bizday_before_specific_day", 3, ("first", "20241119")),
    ("bizday_after_specific_weekday", 4, ("first", "Wed", "20241119")),
    ("bizday_before_specific_weekday", 4, ("first", "Wed", "20241119")),
    ("is_bday", 2, ("20240612",)),
]


@pytest.mark.parametrize("name, total, args", ELEMENTWISE, ids=[e[0] for e in ELEMENTWISE])
def test_elementwise_frame(name, total, args, package_calls):
    func = getattr(D, "func_" + name)
    assert func.__name__ == "wrapper"
    too_many = (*args, *[None] * (total - len(args) + 1))
    with pytest.raises(TypeError) as e:
        func(*too_many)
    assert str(e.value) == f"func_{name} takes {total} arguments but {total + 1} was given."
    with pytest.raises(ValueError, match=r"^Input value must be a a NumPy array\.$"):
        func([args[0]], *args[1:])
    same_array(func(np.array([], dtype=str), *args[1:]), [], np.float64)
    assert package_calls == []


# ---------------------------------------------------------------------------------------------
# date_delta


def rows(text):
    """'a | b | ...' lines into tuples; 'None' is None, 'YYYY-MM-DD' a Date, other cells texts."""

    def cell(c):
        c = c.strip()
        if c == "None":
            return None
        if len(c) == 10 and c[4] == "-":
            return d(c)
        return c

    return [tuple(cell(c) for c in line.split("|")) for line in text.strip().splitlines()]


DELTA = [
    ("20230630", 1, "D", None, "2023-07-01"),
    ("20230630", "1", "D", "BR", "2023-07-01"),
    ("20230630", -10, "D", "BR", "2023-06-20"),
    ("20230630", -10.5, "D", None, "2023-06-20"),
    ("20230630", 10.5, "D", None, "2023-07-10"),
    ("20230630", 1, "B", None, "2023-07-03"),
    ("20230630", 5, "B", None, "2023-07-07"),
    ("20230630", 10.5, "B", None, "2023-07-14"),
    ("20230630", -10.5, "B", None, "2023-06-16"),
    (Date(2023, 6, 30), -5, "B", None, "2023-06-23"),
    (DateTime(2023, 6, 30, 12), -5, "B", None, "2023-06-23"),
    ("20230630 12:00:00", -5, "B", None, "2023-06-23"),
    ("20230614", 1, "B", "BR", "2023-06-15"),
    ("20230614", 5, "B", "BR", "2023-06-21"),
    ("20230614", 10.5, "B", "BR", "2023-06-28"),
    ("20230614", -10, "B", "BR", "2023-05-30"),
    ("20230614", -10, "B", None, "2023-05-31"),
    ("20230630", 1, "W", None, "2023-07-07"),
    ("20230630", -2.5, "W", None, "2023-06-16"),
    ("20230630", 1, "M", None, "2023-07-30"),
    ("20230630", 3.5, "M", "BR", "2023-09-30"),
    ("20230630", -2, "M", None, "2023-04-30"),
    ("20230630", 1, "Y", None, "2024-06-30"),
    ("20230630", -1.5, "Y", None, "2022-06-30"),
    (DateTime(2023, 7, 2, 12), 0, "D", None, "2023-07-02"),
    ("20230630", True, "D", None, "2023-07-01"),
]


@pytest.mark.parametrize("date, period, periodicity, code, expected", DELTA)
def test_date_delta(date, period, periodicity, code, expected, caplog):
    got = D.func_date_delta(date, period, periodicity, code)
    assert type(got) is Date and got == d(expected)
    assert D.func_date_delta(date, period, periodicity=periodicity, calendar=code) == got
    assert not caplog.records


def test_date_delta_hands_the_package_an_int_by_keyword(monkeypatch):
    calls = []
    original = Date.delta

    def delta(self, *args, **kwargs):
        calls.append((self, args, list(kwargs.items())))
        return original(self, *args, **kwargs)

    monkeypatch.setattr(Date, "delta", delta)
    D.func_date_delta("20230630 10:00:00", 2.9, "M", "BR")
    (self, args, kwargs), = calls
    assert type(self) is Date and self == Date(2023, 6, 30) and args == ()
    assert kwargs == [("period", 2), ("periodicity", "M"), ("calendar", "BR")]
    assert type(kwargs[0][1]) is int


@pytest.mark.parametrize(
    "date, period, periodicity, code, expected",
    [
        (obj(None, "20230630", "invalid"), 1, "D", None, [None, "2023-07-01", None]),
        (obj(None, "20230630", "invalid"), 1, "D", "BR", [None, "2023-07-01", None]),
        (obj(None, "20230630", "invalid"), 1, "W", None, [None, "2023-07-07", None]),
        (obj(None, "20230630", "invalid"), 1, "M", None, [None, "2023-07-30", None]),
        (obj(None, "20230630", "invalid"), 1, "Y", None, [None, "2024-06-30", None]),
        (obj(None, Date(2023, 6, 14), "invalid"), 1, "B", "BR", [None, "2023-06-15", None]),
        ("20230630", [1, 2, 3], "D", None, ["2023-07-01", "2023-07-02", "2023-07-03"]),
        ("20230630", np.array([1, None, 3]), "M", "BR", ["2023-07-30", None, "2023-09-30"]),
        (
            obj(Date(2023, 6, 30), "20230701", None, "date", DateTime(2023, 7, 2, 12), "20230701"),
            [1, 2, 3, 1, 0, None], "D", None,
            ["2023-07-01", "2023-07-03", None, None, "2023-07-02", None],
        ),
        ([Date(2023, 6, 30), Date(2023, 7, 1)], 1, "D", None, ["2023-07-01", "2023-07-02"]),
        (np.array(["20230630", "20230701"]), "2", "D", None, ["2023-07-02", "2023-07-03"]),
        (Date(2023, 6, 30), obj("1", None), "D", None, ["2023-07-01", None]),
        ("20230630", np.array([1.0, np.nan, -2.5]), "W", None, ["2023-07-07", None, "2023-06-16"]),
    ],
)
def test_date_delta_arrays(date, period, periodicity, code, expected):
    got = D.func_date_delta(date, period, periodicity, code)
    same_array(got, [None if e is None else d(e) for e in expected], object)


@pytest.mark.parametrize(
    "date, period, expected, dtype",
    [
        ([], [], [], np.float64),
        (np.array([], dtype=str), 1, [], np.float64),
        (np.array([], dtype=str), "20230630", [], np.float64),
        ([], np.array([], dtype=str), [], np.float64),
        ("20230630", [], [], np.float64),
        (None, 1, None, None),
        ("20230630", None, None, None),
        ("20230630", "invalid", None, None),
        (["20230630"], "x", None, None),
        (20230630, 1, None, None),
        (20230630, [1], None, None),
        (("20230630",), 1, None, None),
        (np.datetime64("2023-06-30"), 1, None, None),
        ("20230630", float("nan"), None, None),
        ("20230630", float("inf"), None, None),
    ],
)
def test_date_delta_unusable_arguments_and_empty_arrays(date, period, expected, dtype, caplog):
    for periodicity in ("D", "B", "W", "M", "Y"):
        got = D.func_date_delta(date, period, periodicity, "BR")
        if dtype is None:
            assert got is None
        else:
            same_array(got, expected, dtype)
    assert not caplog.records  # nothing here is a text that fails to read as a date


def test_date_delta_logs_one_warning_per_unreadable_text(caplog):
    assert D.func_date_delta("invalid", 1) is None
    D.func_date_delta(np.array(["x", "20230630", "y"]), 1)
    assert warnings_of(caplog) == [cast_warning(v) for v in ("invalid", np.str_("x"), np.str_("y"))]


LENGTH = "`date` and `period` must have the same length"


@pytest.mark.parametrize(
    "date, period, message",
    [
        (["20230630", "20230701"], [1], LENGTH),
        (["20230630", "20230701"], np.array(["1"]), LENGTH),
        ([], [1], LENGTH),
        ([Date(2023, 6, 30)] * 3, [1, 2.0, "3"], "`period` array cannot have string type"),
        ("20230630", np.array([b"1"]), "`period` array cannot have string type"),
    ],
)
def test_date_delta_errors(date, period, message, caplog):
    with pytest.raises(ValueError) as e:
        D.func_date_delta(date, period, "Y")
    assert str(e.value) == message
    assert not caplog.records


# ---------------------------------------------------------------------------------------------
# dates_diff

DIFF = rows("""
20230614 | 20230618 | D | None | 4
20230618 | 20230614 | D | None | -4
20230614 | 20230704 | W | None | 2
20230614 | 20240101 | M | None | 6
20230101 | 20230401 | M | None | 3
20230401 | 20230101 | M | None | -3
20230614 | 20320614 | Y | None | 9
20200101 | 20230101 | Y | None | 3
20230101 | 20200101 | Y | None | -3
20230610 | 20230619 | B | None | 6
20230430 | 20230502 | B | ANBIMA | 1
20230630 00:00:15 | 20230630 | D | None | 0
""")


@pytest.mark.parametrize("start, end, periodicity, code, expected", DIFF)
def test_dates_diff(start, end, periodicity, code, expected):
    got = D.func_dates_diff(start, end, periodicity, code)
    assert type(got) is int and got == int(expected)
    start_day = Date(int(start[:4]), int(start[4:6]), int(start[6:8]))
    assert D.func_dates_diff(start_day, end, periodicity, code) == got


@pytest.mark.parametrize("periodicity", ["D", "W", "M", "Y", "B"])
def test_dates_diff_of_equal_dates_and_holidays_under_d(periodicity):
    assert D.func_dates_diff("20230614", "20230614", periodicity) == 0
    with extra_holidays("BR", "2023-06-15", "2023-06-16"):
        assert D.func_dates_diff("20230614", "20230618", "D", "BR") == 4


@pytest.mark.parametrize(
    "start, end, periodicity, expected, dtype",
    [
        (np.array(["20230614", "20230615", "20230616"]), np.array(["20230618"] * 3), "D",
         [4, 3, 2], int),  # fmt: skip
        (obj("20230614", "20230615", Date(2023, 6, 16)), "20230618", "D", [4, 3, 2], int),
        (obj("20230614", "20230615", Date(2023, 6, 16)), Date(2023, 6, 18), "D", [4, 3, 2], int),
        ("20230614", obj("20230618", "20230619", Date(2023, 6, 20)), "D", [4, 5, 6], int),
        (Date(2023, 6, 14), obj("20230618", "20230619", Date(2023, 6, 20)), "D", [4, 5, 6], int),
        (["20230614"], ["20230618"], "D", [4], int),
        (obj("20230614", None), "20230618", "D", [4, None], object),
        (np.array(["20230704", "20230614", "invalid"]), "20230704", "W", [0, 2, None], object),
        (np.array(["20240101", "20230614", "invalid"]), "20240101", "M", [0, 6, None], object),
        (np.array(["20320614", "20230614", "invalid"]), "20320614", "Y", [0, 9, None], object),
        (obj(None, "20230614", "invalid"), "20230618", "D", [None, 4, None], object),
        (obj(None, "20230610", "invalid"), "20230619", "B", [None, 6, None], object),
        (obj(DateTime(2023, 6, 14), 20230614, ("20230614",)), "20230618", "D", [None] * 3, object),
        ([], [], "D", [], np.float64),
        (np.array([], dtype=str), "20230619", "B", [], np.float64),
        (np.array([], dtype=str), Date(2023, 6, 18), "INVALID", [], np.float64),
    ],
)
def test_dates_diff_arrays(start, end, periodicity, expected, dtype):
    same_array(D.func_dates_diff(start, end, periodicity), expected, dtype)


@pytest.mark.parametrize(
    "start, end",
    [
        (None, "20230618"), ("20230614", None), (None, None), ("Invalid", "20230618"),
        ("Invalid", np.array(["20230618"])), (None, np.array(["20230618"])),
        (("20230614",), ("20230618",)), (20230614, "20230618"), (Date(2023, 6, 14), 20230618),
        (np.array(["20230614"]), 20230618), (True, "20230618"), ({}, "20230618"),
        # DateTime values are not converted, and the package's DateTime is not a Date.
        (DateTime(2023, 6, 14), "20230618"), ("20230614", DateTime(2023, 6, 18, 12)),
    ],
)
def test_dates_diff_unusable_sides_give_none_for_every_code(start, end):
    for periodicity in ("D", "B", "W", "M", "Y", "INVALID"):
        assert D.func_dates_diff(start, end, periodicity) is None


def test_dates_diff_errors(caplog):
    message = "Invalid periodicity. Please choose one of the following: D, B, W, M, Y."
    with pytest.raises(ValueError, match=rf"^{message}$"):
        D.func_dates_diff("20230731", "20230805", "INVALID")
    with pytest.raises(ValueError, match=rf"^{message}$"):
        D.func_dates_diff(["20230731", None], "20230805", "d")
    length = "`start_date` and `end_date` must have the same length"
    for start, end in [
        (["20230614", "20230615"], ["20230618"]),
        (np.array([], dtype=str), ["20230618"]),
        (np.array([], dtype=str), ["invalid"]),
    ]:
        with pytest.raises(ValueError) as e:
            D.func_dates_diff(start, end)
        assert str(e.value) == length
    assert not caplog.records


def test_dates_diff_logs_once_per_unreadable_text(caplog):
    D.func_dates_diff("Invalid", "20230618")
    D.func_dates_diff(obj("x", "20230614"), "bad")
    D.func_dates_diff(obj("x", "20230614"), "20230618")
    assert warnings_of(caplog) == [cast_warning(v) for v in ("Invalid", "bad", "x")]


# ---------------------------------------------------------------------------------------------
# The array path of both: self-calls through the module, ragged results, deep nesting


@pytest.mark.parametrize(
    "name, args, positions",
    [
        ("date_delta", (["20230630", "x"], 1, "B", "BR"), [("20230630", 1), ("x", 1)]),
        ("date_delta", ("20230630", [1, 2], "W", None), [("20230630", 1), ("20230630", 2)]),
        ("dates_diff", (["20230614", None], "20230618", "B", "BR"),
         [("20230614", Date(2023, 6, 18)), (None, Date(2023, 6, 18))]),
        ("dates_diff", (Date(2023, 6, 14), ("x",), "D", None), None),
    ],
)  # fmt: skip
def test_each_position_calls_the_module_attribute(monkeypatch, name, args, positions):
    attribute = "func_" + name
    original = getattr(D, attribute)
    calls = []

    def recorder(*call):
        calls.append(call)
        return original(*call)

    monkeypatch.setattr(D, attribute, recorder)
    original(*args)
    expected = [(*p, args[2], args[3]) for p in positions or []]
    assert calls == expected


def test_results_of_unequal_shapes_become_object_arrays():
    # Each position that is itself a list or array gives a nested array of its own length.
    got = D.func_date_delta(obj(["20230630", "20230701"], ["20230630"], "20230630"), 1)
    assert got.dtype == object and got.shape == (3,)
    assert got[0].tolist() == [Date(2023, 7, 1), Date(2023, 7, 2)]
    assert got[1].tolist() == [Date(2023, 7, 1)] and got[2] == Date(2023, 7, 1)
    got = D.func_date_delta("20230630", [[1, 2], [3]])
    assert [x.tolist() for x in got] == [[Date(2023, 7, 1), Date(2023, 7, 2)], [Date(2023, 7, 3)]]
    got = D.func_dates_diff(obj(["20230614", "20230615"], None), "20230618")
    assert got.dtype == object and got[0].tolist() == [4, 3] and got[1] is None
    # Equal shapes still stack the way numpy does.
    same = D.func_dates_diff(obj(["20230614", "20230615"], ["20230616", "20230617"]), "20230618")
    assert same.shape == (2, 2) and same.tolist() == [[4, 3], [2, 1]]


def test_what_a_rebound_cast_np_array_raises_for_an_array_of_periods_passes_through():
    # Only a list of ragged positions is made an object array when numpy refuses it; an array
    # of periods was read as such a list (in a child process: that read may kill it).
    done = run_python("""
        import numpy as np
        import helpers, expression
        from quorvex.sdk.engines.expression.functions import date as D

        def refusing(value):
            raise ValueError("refused")

        D.cast_np_array = refusing
        try:
            D.func_date_delta(["20240101", "20240102"], np.array([1, 2]))
        except ValueError as e:
            print(e)
    """)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "refused"


def test_nesting_is_bounded_by_the_recursion_limit():
    deep = obj("20230630")
    deep[0] = deep  # an array that holds itself
    with pytest.raises(RecursionError):
        D.func_date_delta(deep, 1)
    with pytest.raises(RecursionError):
        D.func_dates_diff(deep, "20230618")


@pytest.mark.parametrize(
    "args, error",
    [
        (("20230630", 10**30, "D"), OverflowError),
        (("20230630", -(10**30), "B", "BR"), OverflowError),
        (("20230630", 10**18, "M"), OverflowError),
        ((["20230630"], [10**30], "Y"), OverflowError),
        (("20230630", 1, "X"), ValueError),
        (("20230630", 1, "D", "NOWHERE"), ValueError),
    ],
)
def test_date_delta_lets_the_package_errors_through(args, error):
    with pytest.raises(error):
        D.func_date_delta(*args)


def test_no_references_are_kept(no_leaks, monkeypatch):
    dates = obj(*["20230630", None, "20230701"] * 5)  # None logs nothing: the log keeps records
    token = "20230614"
    no_leaks(lambda: D.func_date_delta(dates, 1, "B", "BR"), dates)
    no_leaks(lambda: D.func_date_delta(dates, [1, 2], "B"), dates)
    no_leaks(lambda: D.func_dates_diff(dates, token, "B"), dates, token)
    no_leaks(lambda: D.func_dates_diff(obj([token], token), token, "INVALID"), token)
    monkeypatch.setattr(D, "log", type("Quiet", (), {"deprecated": lambda self, text: None})())
    no_leaks(lambda: D.func_days_range(token, np.array([20230701]), "B"), token)
    no_leaks(lambda: D.func_bizday_after_specific_weekday("first", "Wed", token, "ANBIMA"), token)


# ---------------------------------------------------------------------------------------------
# Generated dates from 2000 to 2035 against the host and numpy

DAYS = st.dates(datetime.date(2000, 1, 1), datetime.date(2035, 12, 31))
HOLIDAYS = {code: busday_holidays(code, 1998, 2038) for code in CODES}


def add_months(day, months):
    """`day` moved by whole months with the host's calendar, its day kept or cut to the month's
    last day."""
    year, month = divmod(day.year * 12 + day.month - 1 + months, 12)
    last = host_calendar.monthrange(year, month + 1)[1]
    return datetime.date(year, month + 1, min(day.day, last))


def texts(days):
    return np.array([day.strftime("%Y%m%d") for day in days])


@settings(max_examples=60, deadline=None)
@given(st.lists(st.tuples(DAYS, st.integers(-300, 300)), min_size=1, max_size=40),
       st.sampled_from(CODES))  # fmt: skip
def test_generated_shifts(pairs, code):
    days = [day for day, _ in pairs]
    periods = np.array([period for _, period in pairs])
    for periodicity, step in [("D", 1), ("W", 7)]:
        got = D.func_date_delta(texts(days), periods, periodicity, code)
        expected = [day + datetime.timedelta(days=step * int(p)) for day, p in zip(days, periods)]
        assert got.tolist() == expected
    for periodicity, months in [("M", 1), ("Y", 12)]:
        got = D.func_date_delta(texts(days), periods // 10, periodicity, code)
        assert got.tolist() == [add_months(d, months * int(p // 10)) for d, p in zip(days, periods)]
    # "B" from business days: numpy's busday_offset with the calendar's holidays.
    starts = np.busday_offset(np.array(days, dtype="datetime64[D]"), 0, roll="forward",
                              holidays=HOLIDAYS[code])  # fmt: skip
    got = D.func_date_delta(texts(starts.tolist()), periods, "B", code)
    expected = np.busday_offset(starts, periods, holidays=HOLIDAYS[code])
    assert got.tolist() == expected.tolist()


@settings(max_examples=60, deadline=None)
@given(st.lists(st.tuples(DAYS, DAYS), min_size=1, max_size=40), st.sampled_from(CODES))
def test_generated_counts(pairs, code):
    starts, ends = [a for a, _ in pairs], [b for _, b in pairs]
    got = {p: D.func_dates_diff(texts(starts), texts(ends), p, code).tolist() for p in "DBWMY"}
    one = datetime.timedelta(days=1)
    for i, (a, b) in enumerate(pairs):
        days = (b - a).days
        assert got["D"][i] == days
        assert abs(got["W"][i]) == abs(days) // 7
        first, last = min(a, b), max(a, b)
        months = next(m for m in range(500) if add_months(first, m + 1) > last)
        assert abs(got["M"][i]) == months and abs(got["Y"][i]) == months // 12
        business = np.busday_count(first + one, last + one, holidays=HOLIDAYS[code])
        assert abs(got["B"][i]) == business
        for p in "DBWMY":
            assert got[p][i] * days >= 0  # signed by direction
            if b >= a:
                assert got[p][i] >= 0


def test_business_day_counts_between_the_month_ends_of_2024_under_br():
    ends = [datetime.date(2024, m, host_calendar.monthrange(2024, m)[1]) for m in range(1, 13)]
    starts = [a for a in ends for b in ends if a <= b]
    stops = [b for a in ends for b in ends if a <= b]
    got = D.func_dates_diff(texts(starts), texts(stops), "B", "BR")
    one = np.timedelta64(1, "D")
    first, last = np.array(starts, "datetime64[D]") + one, np.array(stops, "datetime64[D]") + one
    expected = np.busday_count(first, last, holidays=HOLIDAYS["BR"])
    assert got.dtype == np.array([1]).dtype and got.tolist() == expected.tolist()
    # From the last day of 2023 (a Sunday) to 2024-12-30: the 252 business days that days_range
    # finds in 2024 (it leaves out its end day, the business day 2024-12-31).
    assert D.func_dates_diff("20231231", "20241230", "B", "BR") == 252


# ---------------------------------------------------------------------------------------------
# days_range (deprecated)

NOTICE = "Expression Engine 'days_range' is deprecated use 'dates_diff' instead."

DAYS_RANGE = [
    (("20230701", "20230705"), 4.0),
    (("20230701", "20230701", "D"), 0.0),
    (("20230705", "20230701", "D"), -4.0),
    (("20240101", "20241231", "D", "BR"), 365.0),
    (("20230705", "20230705", "B"), 0.0),
    (("20230701", "20230705", "B"), 2.0),
    (("20230705", "20230701", "B"), -2.0),
    (("20240101", "20241231", "B", "BR"), 252.0),
    (("20230705", "20230701.0", "D"), -4.0),
    (("20240101", "20241231.0", "D", "BR"), 365.0),
    (("20230705", 20230701.0, "D"), -4.0),
    ((np.float64(20230701.0), "20230705"), 4.0),
    (("20230705", np.array([20230704]), "D"), -1.0),
    (("20230705", np.array([20230701]), "D"), -4.0),
    (("20230705", np.array([20230710]), "B"), 3.0),
    (("20230705", np.array([20230710]), "D"), 5.0),
    (("20230705", np.array([20230710.0, 20230801.0])), 5.0),
    # A text array gives its first element, read as text.
    (("20230705", np.array(["20230710", "20230701"])), 5.0),
    ((np.array(["20230701.0"]), "20230705"), 4.0),
    (("20230709", "20230708", "B"), -0.0),
]


@pytest.mark.parametrize("args, expected", DAYS_RANGE)
def test_days_range(args, expected, monkeypatch):
    notices = []
    log = type("Log", (), {"deprecated": lambda *a: notices.append(a[1:])})()
    monkeypatch.setattr(D, "log", log)
    got = D.func_days_range(*args)
    assert type(got) is float and got == expected
    assert str(got) == str(expected)  # the sign of a zero too
    assert notices == [(NOTICE,)]


@pytest.mark.parametrize(
    "args",
    [
        ("Any", "Any", "D"),
        ("20230701",),
        ("20230701", np.array([])),
        (np.array([0, 0]), "20230701"),
        (np.array([0, 20230701]), "20230701"),  # its smallest distinct value is 0
        (np.array(["", ""]), "20230701"),
        ("20230701", 20230705),
        ("20230701", Date(2023, 7, 5)),
        (None, None, "X"),
        ("20230701", 1.5),
    ],
)
def test_days_range_without_two_dates_is_the_integer_zero(args, caplog):
    with caplog.at_level(logging.WARNING):
        got = D.func_days_range(*args)
    assert type(got) is int and got == 0
    assert [r.getMessage() for r in caplog.records] == ["DEPRECATED: " + NOTICE]


def test_days_range_other_periodicities_are_refused_after_the_notice(caplog):
    with caplog.at_level(logging.WARNING), pytest.raises(ValueError) as e:
        D.func_days_range("20230701", "20230705", "W")
    assert str(e.value) == "Invalid periodicity. Please choose one of the following: D, B."
    assert [r.getMessage() for r in caplog.records] == ["DEPRECATED: " + NOTICE]


# ---------------------------------------------------------------------------------------------
# Previous and next business day

NEAR = rows("""
previous | 20240101 | BR | 2023-12-29
previous | 20240103 | BR | 2024-01-02
previous | 20240104 | ANBIMA | 2024-01-03
previous | 20240105 | ANBIMA | 2024-01-04
previous | 20240106 | ANBIMA | 2024-01-05
previous | 20240107 | ANBIMA | 2024-01-05
previous | 20241121 | ANBIMA | 2024-11-19
previous | 20241116 | ANBIMA | 2024-11-14
previous | 20240501 | BR | 2024-04-30
previous | 20240508 | ANBIMA | 2024-05-07
previous | 20240215 | BR | 2024-02-14
previous | 20240419 | BR | 2024-04-18
previous | 20240623 | BR | 2024-06-21
previous | 20240928 | BR | 2024-09-27
previous | 20241117 | BR | 2024-11-14
previous | 20241118 | BR | 2024-11-14
previous | 20241010 | BR | 2024-10-09
next | 20240101 | ANBIMA | 2024-01-02
next | 20240314 | ANBIMA | 2024-03-15
next | 20240608 | ANBIMA | 2024-06-10
next | 20240821 | ANBIMA | 2024-08-22
next | 20240905 | ANBIMA | 2024-09-06
next | 20240522 | ANBIMA | 2024-05-23
next | 20240227 | ANBIMA | 2024-02-28
next | 20240118 | ANBIMA | 2024-01-19
next | 20241104 | ANBIMA | 2024-11-05
next | 20241025 | ANBIMA | 2024-10-28
next | 20240730 | ANBIMA | 2024-07-31
next | 20241119 | ANBIMA | 2024-11-21
next | 20240215 | ANBIMA | 2024-02-16
next | 20240419 | ANBIMA | 2024-04-22
next | 20240623 | ANBIMA | 2024-06-24
next | 20240307 | ANBIMA | 2024-03-08
next | 20240530 | ANBIMA | 2024-05-31
next | 20240712 | BR | 2024-07-15
next | 20240105 | BR | 2024-01-08
next | 20240928 | BR | 2024-09-30
next | 20241010 | BR | 2024-10-11
next | 20241116 | BR | 2024-11-18
""")


@pytest.mark.parametrize("which, date, code, expected", NEAR)
def test_previous_and_next_bizday(which, date, code, expected, package_calls, caplog):
    func = getattr(D, f"func_{which}_bizday")
    got = func(date, code)
    assert type(got) is Date and got == expected
    day = d(f"{date[:4]}-{date[4:6]}-{date[6:]}")
    for same_day in (day, DateTime(day.year, day.month, day.day, 23, 59), date + " 10:30:00"):
        assert func(same_day, calendar=code) == expected
    call = ("get_date_from_expression", (f"{which} bizday", day.year, day.month, day.day, code), {})
    assert package_calls == [call] * 4
    assert not caplog.records


def test_previous_and_next_bizday_over_arrays_and_non_dates(package_calls, caplog):
    got = D.func_previous_bizday(obj("20240101", None, "20240103"), "BR")
    same_array(got, [d("2023-12-29"), None, d("2024-01-02")], object)
    got = D.func_next_bizday(np.array(["20240101", "20240103"]))
    same_array(got, [d("2024-01-02"), d("2024-01-04")], object)
    assert package_calls[-1] == ("get_date_from_expression", ("next bizday", 2024, 1, 3, None), {})
    package_calls.clear()
    caplog.clear()
    for value in (None, "invalid", "2023-07-04", "20231515", 12345678, True):
        assert D.func_previous_bizday(value, "BR") is None
        assert D.func_next_bizday(value) is None
    assert package_calls == []
    values = (None, "invalid", "2023-07-04", "20231515", 12345678, True)
    assert warnings_of(caplog) == [cast_warning(v) for v in values for _ in "ab"]


def test_package_errors_pass_through():
    with pytest.raises(ValueError, match="Unknown calendar code"):
        D.func_next_bizday(np.array(["20240101", "20240102"]), "NOWHERE")
    with pytest.raises(ValueError, match="Unknown calendar code"):
        D.func_is_bday("20240101", "NOWHERE")


# ---------------------------------------------------------------------------------------------
# N-th business day and n-th day of a month

NTH = rows("""
bizday | 1st | 1 | 2023 | ANBIMA | 2023-01-02
bizday | 6th | 1 | 2023 | ANBIMA | 2023-01-09
bizday | 12th | 6 | 2023 | ANBIMA | 2023-06-19
bizday | 10th | 10 | 2023 | ANBIMA | 2023-10-16
bizday | 2nd | 2 | 2024 | ANBIMA | 2024-02-02
bizday | 7th | 2 | 2024 | ANBIMA | 2024-02-09
bizday | 13th | 7 | 2024 | ANBIMA | 2024-07-17
bizday | 20th | 8 | 2024 | ANBIMA | 2024-08-28
bizday | 15th | 11 | 2024 | ANBIMA | 2024-11-25
bizday | first | 11 | 2024 | ANBIMA | 2024-11-01
bizday | second | 11 | 2024 | ANBIMA | 2024-11-04
bizday | third | 11 | 2024 | ANBIMA | 2024-11-05
bizday | 3rd | 3 | 2025 | ANBIMA | 2025-03-07
bizday | 8th | 3 | 2025 | ANBIMA | 2025-03-14
bizday | 14th | 8 | 2025 | ANBIMA | 2025-08-20
bizday | 21st | 9 | 2025 | ANBIMA | 2025-09-29
bizday | 4th | 4 | 2026 | ANBIMA | 2026-04-07
bizday | 9th | 4 | 2026 | ANBIMA | 2026-04-14
bizday | 16th | 9 | 2026 | ANBIMA | 2026-09-23
bizday | 5th | 5 | 2027 | ANBIMA | 2027-05-07
bizday | 11th | 5 | 2027 | ANBIMA | 2027-05-17
bizday | 18th | 10 | 2027 | ANBIMA | 2027-10-27
normal_day | 30th | 6 | 2023 | ANBIMA | 2023-06-30
normal_day | 6th | 7 | 2023 | BR | 2023-07-06
normal_day | 29th | 7 | 2023 | ANBIMA | 2023-07-29
normal_day | 17th | 8 | 2023 | BR | 2023-08-17
normal_day | 18th | 11 | 2023 | ANBIMA | 2023-11-18
normal_day | 28th | 2 | 2024 | ANBIMA | 2024-02-28
normal_day | 14th | 3 | 2024 | BR | 2024-03-14
normal_day | 7th | 4 | 2024 | BR | 2024-04-07
normal_day | 20th | 9 | 2024 | ANBIMA | 2024-09-20
normal_day | 11th | 10 | 2024 | ANBIMA | 2024-10-11
normal_day | 15th | 11 | 2024 | ANBIMA | 2024-11-15
normal_day | 12th | 12 | 2024 | BR | 2024-12-12
normal_day | 1st | 2 | 2025 | ANBIMA | 2025-02-01
normal_day | 16th | 4 | 2025 | BR | 2025-04-16
normal_day | 2nd | 5 | 2025 | BR | 2025-05-02
normal_day | 23rd | 8 | 2025 | ANBIMA | 2025-08-23
normal_day | 25th | 10 | 2025 | ANBIMA | 2025-10-25
normal_day | 21st | 1 | 2026 | ANBIMA | 2026-01-21
normal_day | 5th | 3 | 2026 | BR | 2026-03-05
normal_day | 9th | 12 | 2026 | BR | 2026-12-09
normal_day | 3rd | 1 | 2027 | BR | 2027-01-03
""")


@pytest.mark.parametrize("kind, day, month, year, code, expected", NTH)
def test_nth_days(kind, day, month, year, code, expected, package_calls):
    func = getattr(D, f"func_nth_{kind}")
    got = func(day, int(month), int(year), code)
    assert type(got) is Date and got == expected
    # Month and year convert from text and floats; the calendar goes by keyword.
    assert func(day, float(month) + 0.9, year, calendar=code) == expected
    suffix = " bizday" if kind == "bizday" else " day"
    call = ("get_date_from_expression", (day + suffix, int(year), int(month)), {"calendar": code})
    assert package_calls == [call] * 2


def test_nth_days_conversions(package_calls, monkeypatch):
    for args in [(None, None, None), (None, 11, 2024), ("15th", None, 2024), ("15th", "11.0", 2024),
                 ("15th", "Nov", 2024), ("15th", np.nan, 2024), ("15th", 11, None),
                 ("15th", np.array([11, 12]), 2024)]:  # fmt: skip
        assert D.func_nth_bizday(*args, "ANBIMA") is None
        assert D.func_nth_normal_day(*args) is None
    assert package_calls == []
    got = D.func_nth_bizday(obj("15th", "first", None), 11, 2024, "ANBIMA")
    same_array(got, [d("2024-11-25"), d("2024-11-01"), None], object)
    # A number is its plain text, not an ordinal: the package's answer is the result.
    monkeypatch.setattr(Date, "get_date_from_expression", lambda *a, **k: (a, k))
    assert D.func_nth_bizday(15, 11, 2024) == (("15 bizday", 2024, 11), {"calendar": None})
    assert D.func_nth_normal_day(15.0, "11", 2024.5) == (("15.0 day", 2024, 11), {"calendar": None})


# ---------------------------------------------------------------------------------------------
# Business day after or before a day of the month

FROM_DAY = rows("""
first | 20241119 | 2024-11-21 | 2024-11-18
second | 20231225 | 2023-12-27 | 2023-12-21
third | 20250101 | 2025-01-06 | 2024-12-27
first | 20240515 | 2024-05-16 | 2024-05-14
second | 20240930 | 2024-10-02 | 2024-09-26
third | 20241231 | 2025-01-06 | 2024-12-26
first | 20241111 | 2024-11-12 | 2024-11-08
second | 20240801 | 2024-08-05 | 2024-07-30
third | 20240229 | 2024-03-05 | 2024-02-26
first | 20240704 | 2024-07-05 | 2024-07-03
second | 20240315 | 2024-03-19 | 2024-03-13
third | 20241224 | 2024-12-30 | 2024-12-19
first | 20240501 | 2024-05-02 | 2024-04-30
second | 20240915 | 2024-09-17 | 2024-09-12
third | 20241212 | 2024-12-17 | 2024-12-09
first | 20241105 | 2024-11-06 | 2024-11-04
second | 20240620 | 2024-06-24 | 2024-06-18
third | 20241010 | 2024-10-15 | 2024-10-07
first | 20241210 | 2024-12-11 | 2024-12-09
second | 20240815 | 2024-08-19 | 2024-08-13
first | 20241121 | 2024-11-22 | 2024-11-19
""")


@pytest.mark.parametrize("position, date, after, before", FROM_DAY)
def test_bizday_around_a_day(position, date, after, before, package_calls, caplog):
    got = D.func_bizday_after_specific_day(position, date, calendar="ANBIMA")
    assert type(got) is Date and got == after
    assert D.func_bizday_before_specific_day(position, date + " 10:30:00", "ANBIMA") == before
    year, month, day = int(date[:4]), int(date[4:6]), int(date[6:])
    assert package_calls == [
        ("get_date_from_expression", (f"{position} bizday {way} {day}th day", year, month),
         {"calendar": "ANBIMA"}) for way in ("after", "before")
    ]  # fmt: skip
    assert not caplog.records


def test_bizday_around_a_day_missing_values(package_calls, caplog):
    assert D.func_bizday_after_specific_day(None, None, "ANBIMA") is None
    assert D.func_bizday_before_specific_day(None, None, "ANBIMA") is None
    assert D.func_bizday_after_specific_day(None, "20241119") is None
    assert D.func_bizday_after_specific_day("first", np.array(["20241119"])) is None
    assert package_calls == []
    assert warnings_of(caplog) == [cast_warning(None)] * 2 + [
        "Datetime to_date forced to default: ['20241119'], <class 'numpy.ndarray'> -> None, "
        "<class 'NoneType'>"
    ]
    got = D.func_bizday_after_specific_day(obj("first", None), Date(2024, 11, 19), "ANBIMA")
    same_array(got, [d("2024-11-21"), None], object)
    # A number is its text; the package refuses that phrase and its error passes through.
    with pytest.raises(ValueError, match="Unreadable date expression"):
        D.func_bizday_before_specific_day(3, DateTime(2024, 12, 1, 8), None)
    assert package_calls[-1][1] == ("3 bizday before 1th day", 2024, 12)


# ---------------------------------------------------------------------------------------------
# Business day after or before a weekday of the month

FROM_WEEKDAY = rows("""
first | Wed | 20241119 | 2024-11-27 | 2024-11-13
first | Wed | 20241114 | 2024-11-27 | 2024-11-13
second | Wed | 20241114 | 2024-12-04 | 2024-11-06
third | Wed | 20241114 | 2024-12-11 | 2024-10-30
second | Mon | 20240909 | 2024-09-16 | 2024-08-26
third | Tue | 20241219 | 2025-01-07 | 2024-12-03
third | Tue | 20241119 | 2024-12-03 | 2024-10-29
first | Thu | 20240725 | 2024-07-25 | 2024-07-18
second | Fri | 20240517 | 2024-05-24 | 2024-05-03
third | Wed | 20240814 | 2024-08-28 | 2024-07-24
second | Thu | 20241010 | 2024-10-17 | 2024-09-26
third | Mon | 20241202 | 2024-12-16 | 2024-11-11
second | Wed | 20241023 | 2024-10-30 | 2024-10-09
third | Fri | 20240913 | 2024-09-27 | 2024-08-23
first | Mon | 20241202 | 2024-12-02 | 2024-11-25
third | Thu | 20241121 | 2024-12-05 | 2024-10-31
second | Tue | 20241008 | 2024-10-15 | 2024-09-24
first | Wed | 20240710 | 2024-07-10 | 2024-07-03
third | Mon | 20241104 | 2024-11-18 | 2024-10-14
second | Thu | 20240822 | 2024-08-29 | 2024-08-08
first | Fri | 20240503 | 2024-05-03 | 2024-04-26
third | Tue | 20241112 | 2024-11-26 | 2024-10-22
third | Wed | 20250102 | None | 2024-12-04
first | Wed | 20241115 | 2024-11-27 | None
first | wed | 20241125 | None | 2024-11-13
""")


@pytest.mark.parametrize("position, weekday, date, after, before", FROM_WEEKDAY)
def test_bizday_around_a_weekday(position, weekday, date, after, before, package_calls, caplog):
    year, month, day = int(date[:4]), int(date[4:6]), int(date[6:])
    for way, expected in (("after", after), ("before", before)):
        if expected is None:  # a combination the table leaves open
            continue
        func = getattr(D, f"func_bizday_{way}_specific_weekday")
        got = func(position, weekday, date, calendar="ANBIMA")
        assert type(got) is Date and got == expected
        assert func(position, weekday, Date(year, month, day), "ANBIMA") == expected
        phrase = f"{position} {weekday} bizday {way} {day}th day"
        assert package_calls[-2:] == [
            ("get_date_from_expression", (phrase, year, month), {"calendar": "ANBIMA"})
        ] * 2
    assert not caplog.records


def test_bizday_around_a_weekday_reads_the_date_first(package_calls, caplog):
    after, before = D.func_bizday_after_specific_weekday, D.func_bizday_before_specific_weekday
    assert after(None, None, None, calendar="ANBIMA") is None
    assert before(None, "Wed", "20241114") is None
    assert before("first", None, "20241114") is None
    assert after(None, "Wed", 20241114) is None
    assert package_calls == []
    assert warnings_of(caplog) == [cast_warning(None), cast_warning(20241114)]
    positions = np.array(["first", "second", "third"])
    same_array(after(positions, "Wed", "20241114", "ANBIMA"),
               [d("2024-11-27"), d("2024-12-04"), d("2024-12-11")], object)  # fmt: skip
    same_array(before(positions, "Wed", "20241114", "ANBIMA"),
               [d("2024-11-13"), d("2024-11-06"), d("2024-10-30")], object)  # fmt: skip
    caplog.clear()
    same_array(after(positions, "Wed", "bad"), [None] * 3, object)
    assert warnings_of(caplog) == [cast_warning("bad")] * 3
    with pytest.raises(ValueError, match="Unreadable date expression"):
        after(1, "Mon", "20241202")
    assert package_calls[-1][1] == ("1 Mon bizday after 2th day", 2024, 12)


# ---------------------------------------------------------------------------------------------
# Business-day test


@pytest.mark.parametrize(
    "value, code, expected",
    [
        ("20240612", None, True),
        ("20240615", None, False),
        ("20260102", "BR", True),
        ("20260501", "BR", False),
        ("20260501 12:00:00", "BR", False),
        (DateTime(2026, 1, 2, 23, 59), "BR", True),
        (Date(2024, 6, 15), None, False),
    ],
)
def test_is_bday(value, code, expected, package_calls):
    got = D.func_is_bday(value, code)
    assert got is expected
    assert D.func_is_bday(value, calendar=code) is expected
    (name, args, kwargs), _ = package_calls
    assert name == "is_business_day" and kwargs == {"calendar": code}
    assert len(args) == 1 and type(args[0]) is Date


def test_is_bday_arrays_and_non_dates(package_calls, caplog):
    days = np.array(["20240612", "20240615", "20240613"])
    same_array(D.func_is_bday(days), [True, False, True], bool)
    same_array(D.func_is_bday(obj("20240612", None, "20240615")), [True, None, False], object)
    same_array(D.func_is_bday(np.array([["20240612", "20240613"]])), [None], object)
    assert warnings_of(caplog) == [
        cast_warning(None),
        "Datetime to_date forced to default: ['20240612' '20240613'], <class 'numpy.ndarray'> -> "
        "None, <class 'NoneType'>",
    ]
    package_calls.clear()
    for value in ("invalid", None, 12345678, True):
        assert D.func_is_bday(value) is None
    assert package_calls == []


# ---------------------------------------------------------------------------------------------
# Through the engine


@pytest.mark.parametrize(
    "text, args, expected",
    [
        ('date_delta(d, 1, "B")', {"d": "20230630"}, "20230703"),
        ('date_delta(d, p, "M", "BR")', {"d": "20230630", "p": [1, None, 3]},
         ["20230730", None, "20230930"]),
        ("date_delta(d, 1)", {"d": ["20230630", "invalid"]}, ["20230701", None]),
        ('dates_diff(a, b, "B", "ANBIMA")', {"a": "20230430", "b": "20230502"}, 1),
        ("dates_diff(a, b)", {"a": ["20230614", "20230615"], "b": "20230618"}, [4, 3]),
        ('days_range(a, b, "B", "BR")', {"a": "20240101", "b": "20241231"}, 252.0),
        ('previous_bizday(d, "BR")', {"d": "20240101"}, "20231229"),
        ('nth_bizday("15th", 11, 2024, "ANBIMA")', {}, "20241125"),
        ('bizday_after_specific_day("first", d, "ANBIMA")', {"d": "20241119"}, "20241121"),
        ('bizday_before_specific_weekday("third", "Wed", d, "ANBIMA")', {"d": "20250102"},
         "20241204"),
        ("is_bday(date, calendar)",
         {"date": ["20260110", "20260111", "20260112", "20260501"], "calendar": "BR"},
         [False, False, True, False]),
        ("next_bizday(d)", {"d": ["20240101", "x"]}, ["20240102", None]),
    ],
)  # fmt: skip
def test_through_solve(text, args, expected):
    got = ENGINE.solve(text, args)
    assert got == expected and type(got) is type(expected)


def test_through_solve_errors():
    with pytest.raises(ValueError, match=r"^`date` and `period` must have the same length$"):
        ENGINE.solve("date_delta(d, p)", {"d": ["20230630", "20230701"], "p": [1]})
    with pytest.raises(ValueError, match=r"^Invalid periodicity\. "):
        ENGINE.solve('dates_diff(a, b, "Q")', {"a": "20230614", "b": "20230618"})
