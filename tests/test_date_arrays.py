"""The date functions over whole arrays: the native route against the per-element route (the
date package's Python steps called for each element), over generated arrays.

The per-element route is forced by giving the class Date its inherited strptime as an attribute
of its own: the same object, so every result is the same, but the package's names are no longer
exactly those it registered with its native core.
"""

import contextlib
import datetime
import logging
import subprocess
import sys
import zoneinfo

import numpy as np
import pytest
from oracles import run_python

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression  # noqa: F401
from quorvex.core.datetime import Date, DateTime, _phrase, calendar
from quorvex.core.datetime.date_mixin import DateMixin
from quorvex.sdk.engines.expression.functions import date as D

REGISTRY = "quorvex.sdk.engines.expression.functions.base"
CODES = [None, "BR", "ANBIMA"]


@contextlib.contextmanager
def per_element_route():
    Date.strptime = DateMixin.__dict__["strptime"]
    try:
        yield
    finally:
        del Date.strptime


def texts_of(first, last):
    days = np.arange(np.datetime64(first), np.datetime64(last) + np.timedelta64(1, "D"))
    return np.char.replace(np.datetime_as_string(days), "-", "").astype(str)


def obj(items):
    out = np.empty(len(items), dtype=object)
    out[:] = items
    return out


# Every day of 2023 to 2025 (2024 a leap year), 1900 and 2000 (century years, one leap).
DAYS = np.concatenate(
    [texts_of("2023-01-01", "2025-12-31"), texts_of("1900-02-20", "1900-03-05"),
     texts_of("2000-02-20", "2000-03-05")]
)  # fmt: skip
UTC_DATETIMES = [DateTime(2024, 2, 29, 23, 59, 59), DateTime(2024, 12, 31, 0, 0, 0, 123456)]
MIXED = obj(
    [*DAYS[::37], "20240229 12:30:45", "20241231 23:59:59", Date(2024, 11, 20), Date(2023, 11, 20),
     *UTC_DATETIMES, DateTime(2024, 1, 1, 22, 0, 0, tzinfo=zoneinfo.ZoneInfo("America/Sao_Paulo")),
     None, "2024013", "20241301", "20230229", "20240101 24:00:00", "abcdefgh", "２０２４0101", "",
     20240101, np.nan, datetime.date(2024, 1, 2), np.str_("20240105")]
)  # fmt: skip
# The first and last days there are, beside others: shifts past them overflow.
EDGES = obj(["00010101", "00010102", "99991231", "99991230", "00011231", "99990101", None])


def outcome(call, caplog):
    """(result as (dtype, cells) or the exception's class and text, the warnings logged)."""
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger=REGISTRY):
        try:
            got = call()
            value = (got.dtype.str, got.tolist()) if isinstance(got, np.ndarray) else got
        except Exception as e:  # noqa: BLE001  (the routes must raise alike)
            value = (type(e), str(e))
    return value, [r.getMessage() for r in caplog.records if r.name == REGISTRY]


def same_on_both_routes(call, caplog):
    native = outcome(call, caplog)
    with per_element_route():
        slow = outcome(call, caplog)
    assert native == slow
    return native


FIELDS = [
    "get_year", "get_quarter", "get_month", "get_month_name", "get_week_of_year",
    "get_week_of_month", "get_day", "get_day_name", "get_day_of_week", "get_day_of_year",
    "get_hour", "get_minute", "get_second", "to_iso_format", "to_ordinal_days", "to_timestamp",
]  # fmt: skip
PERIODS = [
    f"{kind}_{which}_day_of_{period}"
    for kind in ("get", "is")
    for which in ("first", "last")
    for period in ("week", "month", "quarter", "year")
]
NAVIGATION = ["previous_bizday", "next_bizday", "is_bday"]


def one_argument_calls():
    for name in FIELDS:
        yield pytest.param(name, (), id=name)
    for name in PERIODS:
        for bizdays in (False, True):
            for code in CODES:
                yield pytest.param(name, (bizdays, code), id=f"{name}-{bizdays}-{code}")
    for name in NAVIGATION:
        for code in CODES:
            yield pytest.param(name, (code,), id=f"{name}-{code}")


@pytest.mark.parametrize("name, extra", list(one_argument_calls()))
def test_element_wise_functions(name, extra, caplog):
    function = getattr(D, f"func_{name}")
    value, warnings = same_on_both_routes(lambda: function(DAYS, *extra), caplog)
    assert warnings == [] and len(value[1]) == len(DAYS)
    moments = obj([*DAYS[:40], "20240229 12:30:45", *UTC_DATETIMES, Date(2024, 3, 1)])
    same_on_both_routes(lambda: function(moments, *extra), caplog)
    value, warnings = same_on_both_routes(lambda: function(MIXED, *extra), caplog)
    assert len(warnings) >= 8  # None and the unreadable cells, each logged once
    same_on_both_routes(lambda: function(EDGES, *extra), caplog)


HOLIDAY_CHANGES = [
    pytest.param((), (), id="as-given"),
    # A weekday, a Saturday, and a day the rule already has, added; Christmas and Carnival
    # Tuesday of 2024 struck.
    pytest.param(("2024-03-13", "2024-03-16"), ("2024-12-25", "2024-02-13"), id="changed"),
]


@contextlib.contextmanager
def changed_holidays(code, added, removed):
    holidays = calendar.get_holidays(code)
    added = [datetime.date.fromisoformat(x) for x in added]
    removed = [datetime.date.fromisoformat(x) for x in removed]
    for day in added:
        holidays.add(day)
    for day in removed:
        holidays.discard(day)
    try:
        yield
    finally:
        for day in added:
            holidays.discard(day)
        for day in removed:
            holidays.add(day)


@pytest.mark.parametrize("added, removed", HOLIDAY_CHANGES)
@pytest.mark.parametrize("code", ["BR", "ANBIMA"])
def test_added_and_struck_holidays_count_at_the_next_call(code, added, removed, caplog):
    rng = np.random.default_rng(3)
    starts = DAYS[rng.integers(0, len(DAYS), 2000)]
    ends = DAYS[rng.integers(0, len(DAYS), 2000)]
    with changed_holidays(code, added, removed):
        for call in (
            lambda: D.func_is_bday(DAYS, code),
            lambda: D.func_next_bizday(DAYS, code),
            lambda: D.func_get_last_day_of_month(DAYS, False, code),
            lambda: D.func_is_first_day_of_week(DAYS, True, code),
            lambda: D.func_date_delta(starts, 9, "B", code),
            lambda: D.func_dates_diff(starts, ends, "B", code),
        ):
            same_on_both_routes(call, caplog)
    if added:
        # The day added a moment ago is an ordinary day again.
        assert D.func_is_bday(np.array(["20240313"]), code).tolist() == [True]


def shift_and_count_calls():
    for periodicity in "DBWMY":
        for code in CODES:
            yield pytest.param(periodicity, code, id=f"{periodicity}-{code}")
    yield pytest.param("Q", None, id="unknown-periodicity")
    yield pytest.param("B", "XX", id="unknown-calendar")


@pytest.mark.parametrize("periodicity, code", list(shift_and_count_calls()))
def test_date_delta_and_dates_diff(periodicity, code, caplog):
    rng = np.random.default_rng(11)
    starts = DAYS[rng.integers(0, len(DAYS), 3000)]
    ends = DAYS[rng.integers(0, len(DAYS), 3000)]
    periods = [int(p) for p in rng.integers(-400, 400, 3000)]
    mixed_periods = [3, None, -2, 10**30, 7, 0, 1, "4", 2.5][: len(MIXED)]
    mixed_periods += [5] * (len(MIXED) - len(mixed_periods))
    calls = [
        lambda: D.func_date_delta(starts, 3, periodicity, code),
        lambda: D.func_date_delta(list(starts), periods, periodicity, code),
        lambda: D.func_date_delta(starts, np.array(periods), periodicity, code),
        lambda: D.func_date_delta(MIXED, 2, periodicity, code),
        lambda: D.func_date_delta(MIXED, mixed_periods, periodicity, code),
        lambda: D.func_date_delta(EDGES, -1, periodicity, code),
        lambda: D.func_date_delta(EDGES, 10**7, periodicity, code),
        lambda: D.func_dates_diff(starts, ends, periodicity, code),
        lambda: D.func_dates_diff(MIXED, "20240615", periodicity, code),
        lambda: D.func_dates_diff("20240615", obj(list(MIXED[::-1])), periodicity, code),
        lambda: D.func_dates_diff(EDGES, obj(list(EDGES[::-1])), periodicity, code),
    ]
    for call in calls:
        same_on_both_routes(call, caplog)


def test_the_native_route_reads_no_text_through_the_package():
    """Over a text array the package's Python steps do not run at all, while on the per-element
    route they run for each element."""
    calls = []

    def count(frame, event, arg):
        if event == "call" and frame.f_code.co_name in ("strptime", "delta", "diff"):
            calls.append(frame.f_code.co_name)

    for run in (
        lambda: D.func_get_year(DAYS),
        lambda: D.func_date_delta(DAYS, 3, "B", "BR"),
        lambda: D.func_dates_diff(DAYS, DAYS[::-1], "M"),
    ):
        sys.setprofile(count)
        try:
            run()
        finally:
            sys.setprofile(None)
        assert calls == []
        with per_element_route():
            sys.setprofile(count)
            try:
                run()
            finally:
                sys.setprofile(None)
        assert len(calls) >= len(DAYS)
        calls.clear()


REBINDINGS = [
    pytest.param(calendar, "get_holidays", lambda: D.func_is_bday(DAYS[:5], "BR"), 5,
                 id="calendar"),
    pytest.param(Date, "is_business_day", lambda: D.func_is_bday(DAYS[:5]), 5, id="class-method"),
    pytest.param(D, "cast_date", lambda: D.func_get_year(DAYS[:5]), 5, id="module-name"),
    pytest.param(D, "func_date_delta", lambda: D.func_date_delta(DAYS[:5], 1), 5, id="self-call"),
    pytest.param(D, "cast_int", lambda: D.func_date_delta(DAYS[:5], 1, "M"), 5, id="period-cast"),
    pytest.param(D, "cast_np_array", lambda: D.func_dates_diff(DAYS[:5], "20240101"), 1,
                 id="result-cast"),
]  # fmt: skip


@pytest.mark.parametrize("owner, name, run, least", REBINDINGS)
def test_a_rebound_name_is_obeyed(owner, name, run, least, monkeypatch):
    original = getattr(owner, name)
    calls = []

    def spy(*args, **kwargs):
        calls.append(args)
        return original(*args, **kwargs)

    expected = run()
    monkeypatch.setattr(owner, name, staticmethod(spy) if owner is Date else spy)
    got = run()
    assert len(calls) >= least
    assert got.tolist() == expected.tolist()


def test_a_kit_without_the_native_core_answers_on_the_per_element_route(tmp_path):
    """The engine works with a date package that registered no core: the same answers."""
    script = """
import sys
sys.modules["_quorvex_datetime"] = None  # the import fails: no native core
import numpy as np
import helpers, expression
from quorvex.sdk.engines.expression.functions import date as D
texts = np.array(["20240229", "20241231 10:00:00", "20241115"])
print(D.func_get_day_of_year(texts).tolist(), D.func_next_bizday(texts, "BR").tolist(),
      D.func_dates_diff(texts, "20250301", "B", "BR").tolist())
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    texts = np.array(["20240229", "20241231 10:00:00", "20241115"])
    expected = (
        D.func_get_day_of_year(texts).tolist(),
        D.func_next_bizday(texts, "BR").tolist(),
        D.func_dates_diff(texts, "20250301", "B", "BR").tolist(),
    )
    assert done.stdout.strip() == " ".join(map(str, expected))


def test_solve_gives_the_texts_of_the_dates_in_an_array(caplog):
    """solve hands back an array of dates as their texts: natively while the package is as it
    registered, by each date's strftime otherwise; the same texts either way."""
    engine = expression.Expression()
    texts = obj([*DAYS[::5], "20240229 12:30:45", "00010101", "99991231 23:59:59", "x", None])
    for formula in ('next_bizday(d, "BR")', "cast_date(d)", "get_month(d)"):
        value, _ = same_on_both_routes(lambda: engine.solve(formula, {"d": texts[:-3]}), caplog)
        assert len(value) == len(texts) - 3
    same_on_both_routes(lambda: engine.solve("cast_date(d)", {"d": texts}), caplog)
    dates = engine.solve("cast_date(d)", {"d": texts})
    assert dates[-5:] == ["20240229 12:30:45", "00010101", "99991231 23:59:59", None, None]


# Run in a child process: a native read of the memory an array had may kill it.
CHANGED_DURING_THE_CALL = """
import logging
import numpy as np
import helpers, expression
from quorvex.core.datetime import Date
from quorvex.core.datetime.date_mixin import DateMixin
from quorvex.sdk.engines.expression.functions import date as D

N = 2000
CALLS = {
    "get_year": lambda a: D.func_get_year(a),
    "is_bday": lambda a: D.func_is_bday(a, "BR"),
    "date_delta": lambda a: D.func_date_delta(a, 1, "B"),
    "dates_diff": lambda a: D.func_dates_diff(a, "20240101", "M"),
}
kept = []  # takes up the memory the array had, so that a read of it shows


class Change:
    def __init__(self, how):
        self.how = how

    def __call__(self, a):
        how, self.how = self.how, None  # once
        if how is None:
            return
        if how == "grow":
            a.resize(50000, refcheck=False)
            a[N:] = "20200202"
        elif how == "shrink":
            a.resize(N // 2, refcheck=False)
        else:
            a.resize((N, 2), refcheck=False)
        kept.extend(bytearray(b"A" * 16 * N) for _ in range(100))


class Cell:
    # No date: the per-element way reads its class and its text, each of which changes the array.
    def __init__(self, a, change):
        self.a, self.change = a, change

    def __str__(self):
        self.change(self.a)
        return "cell"

    @property
    def __class__(self):
        self.change(self.a)
        return Cell


class Handler(logging.Handler):
    # The warning logged for a text that is no date changes the array.
    a = change = None

    def emit(self, record):
        if self.change is not None:
            self.change(self.a)


handler = Handler()
logging.getLogger("quorvex.sdk.engines.expression.functions.base").addHandler(handler)


def array(kind, how):
    a = np.array(["2023x101"] + ["20230101"] * (N - 1), dtype=object if kind == "objects" else str)
    if kind == "objects":
        a[0] = Cell(a, Change(how))
    else:
        handler.a, handler.change = a, Change(how)
    return a


def outcome(call, kind, how):
    try:
        got = call(array(kind, how))
        return got.dtype.str, repr(got.tolist())  # the positions may be arrays
    except Exception as e:
        return type(e).__name__, str(e)
    finally:
        handler.change = None


for name, call in CALLS.items():
    for kind in ("objects", "texts"):
        for how in ("grow", "shrink", "reshape"):
            native = outcome(call, kind, how)
            Date.strptime = DateMixin.__dict__["strptime"]  # the per-element route
            try:
                per_element = outcome(call, kind, how)
            finally:
                del Date.strptime
            print(name, kind, how, native == per_element, str(native)[:80], str(per_element)[:80])
"""


def test_an_array_changed_by_a_call_for_one_of_its_cells():
    """A cell that is no date goes through the function's own per-element call, which may run a
    caller's code (a cell's __str__ or class, a log handler) that resizes or reshapes the array
    and frees its memory. The native route then goes on over the array as it is now: the
    results the per-element route gives."""
    done = run_python(CHANGED_DURING_THE_CALL, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert len(lines) == 24
    assert [line for line in lines if line.split()[3] != "True"] == []


def test_what_the_decision_reads_is_held_while_keys_are_compared():
    """The decision reads the package's namespaces, which compares keys: a colliding key's __eq__
    may free what was read just before (a calendar's set of added days) or the name being looked
    up, unless it is held (in a child process: a read of it freed may kill it). Each colliding
    key stands in the namespace and in its registered copy: the package counts as unchanged."""
    done = run_python("""
        import numpy as np
        import helpers, expression
        import _quorvex_datetime
        from quorvex.core.datetime import calendar
        from quorvex.sdk.engines.expression.functions import date as D

        registration = _quorvex_datetime.registration()
        days = np.array(["20240101", "20240102"])

        def namespaces(code):
            fields = vars(calendar._CALENDARS[code])
            copy = next(c for d, c in zip(registration[3], registration[4]) if d is fields)
            return fields, copy

        class Collider:
            def __init__(self, hash_value, collide):
                self.hash_value, self.collide = hash_value, collide

            def __hash__(self):
                return self.hash_value

            def __eq__(self, other):
                if self.collide:
                    self.collide()
                return False

        # Stands before "_removed" and puts a new set in "_added" when compared.
        fields, copy = namespaces("BR")
        collider = Collider(hash("_removed"), None)
        for names in (fields, copy):
            removed = names.pop("_removed")
            names[collider] = None
            names["_removed"] = removed

        def replace_added():
            fields["_added"] = copy["_added"] = set(fields["_added"])

        collider.collide = replace_added
        print(D.func_is_bday(days, "BR").tolist())

        # Stands before a name that only the two hold, and takes it out of them when compared;
        # the lookup then goes on to the next key that collides.
        fields, copy = namespaces("ANBIMA")
        collider, held = Collider(7, None), [Collider(7, None)]
        for names in (fields, copy):
            names[collider] = names[held[0]] = names[Collider(7, None)] = None

        def take_out():
            if held:  # once: taking it out compares again
                name = held.pop()
                for names in (fields, copy):
                    del names[name]

        collider.collide = take_out
        print(D.func_is_bday(days, "ANBIMA").tolist())
    """)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == ["[False, True]"] * 2


@contextlib.contextmanager
def calendar_class_swapped():
    """BR's calendar object becomes one of a subclass whose every day is a holiday."""
    holidays = calendar.get_holidays("BR")
    cls = type(holidays)
    holidays.__class__ = type("EveryDay", (cls,), {"__contains__": lambda self, day: True})
    try:
        yield
    finally:
        holidays.__class__ = cls


@contextlib.contextmanager
def module_class_swapped(module, name, value):
    """`module` becomes one of a module subclass whose property serves `name`."""
    cls = type(module)
    module.__class__ = type("Served", (cls,), {name: property(lambda self: value)})
    try:
        yield
    finally:
        module.__class__ = cls


@contextlib.contextmanager
def calendar_fields_swapped():
    """BR's calendar object gets a new __dict__ in which 10 June 2024 is a holiday."""
    holidays = calendar.get_holidays("BR")
    fields = holidays.__dict__
    holidays.__dict__ = {**fields, "_added": {datetime.date(2024, 6, 10)}, "_removed": set()}
    try:
        yield
    finally:
        holidays.__dict__ = fields


@contextlib.contextmanager
def date_bases_swapped():
    """Date gets a first base of its own whose is_business_day answers False."""
    bases = Date.__bases__
    closed = classmethod(lambda cls, date, calendar=None: False)
    first = type("Closed", (), {"__slots__": (), "is_business_day": closed})
    Date.__bases__ = (first, *bases)
    try:
        yield
    finally:
        Date.__bases__ = bases


SWAPS = [
    pytest.param(calendar_class_swapped, "is_bday", id="calendar-object-class"),
    pytest.param(lambda: module_class_swapped(calendar, "is_business_day", lambda day, h: False),
                 "is_bday", id="calendar-module-class"),
    pytest.param(lambda: module_class_swapped(_phrase, "resolve", lambda *args: None),
                 "next_bizday", id="phrase-module-class"),
    pytest.param(calendar_fields_swapped, "is_bday", id="calendar-object-dict"),
    pytest.param(date_bases_swapped, "is_bday", id="date-class-bases"),
]  # fmt: skip


@pytest.mark.parametrize("swap, name", SWAPS)
def test_a_swapped_class_or_namespace_is_obeyed(swap, name):
    """A swap that rebinds no name (an object's class, a class's bases, a calendar's __dict__)
    sends an array down the steps that a single value follows."""
    function = getattr(D, f"func_{name}")
    days = texts_of("2024-06-08", "2024-06-14")
    before = function(days, "BR").tolist()  # the decision is made before the swap
    with swap():
        single = [function(str(day), "BR") for day in days]
        assert single != before  # the swap changes what the steps answer
        assert function(days, "BR").tolist() == single
    assert function(days, "BR").tolist() == before == [function(str(d), "BR") for d in days]
