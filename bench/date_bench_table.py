"""The table that bench_dates.py and bench_date_business.py print: each formula solved (cached)
over a text array of dates, per element, beside the same formula forced down the per-element
route, numpy's routine that gives the same answer (where there is one) and a bare text array.

The last column is one cached solve of the formula over a single date text, in µs per call.

A formula row is (formula, numpy routine or None, extra names); the routines take the dates as
datetime64[D] and the holidays as numpy wants them.
"""

import contextlib
import timeit

import numpy as np

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression
from quorvex.core.datetime import Date, calendar
from quorvex.core.datetime.date_mixin import DateMixin

ENGINE = expression.Expression()
SIZES = ((10_000, 7), (100_000, 3))
HOLIDAYS = np.array(
    [np.datetime64(day) for year in range(1990, 2050) for day in calendar.get_holidays("BR").in_year(year)]
)


def best(call, repeat):
    return min(timeit.repeat(call, number=1, repeat=repeat))


def dates(n, seed=7):
    """n days from 2000 to 2035 as datetime64[D], with their texts 'YYYYMMDD', and n later days
    (up to 400 days on) likewise."""
    rng = np.random.default_rng(seed)
    days = np.datetime64("2000-01-01") + rng.integers(0, 36 * 365, n).astype("timedelta64[D]")
    ends = days + rng.integers(0, 400, n).astype("timedelta64[D]")

    def texts(d):
        return np.char.replace(np.datetime_as_string(d), "-", "").astype(str)

    return days, texts(days), ends, texts(ends)


@contextlib.contextmanager
def per_element_route():
    """Sends the date functions down their per-element route without changing what it does: the
    class Date gets its inherited strptime as an attribute of its own (the same object), so the
    package's names are no longer exactly those it was loaded with."""
    Date.strptime = DateMixin.__dict__["strptime"]
    try:
        yield
    finally:
        del Date.strptime


def as_cells(result):
    """The cells of a result as solve gives them: days as their texts 'YYYYMMDD'."""
    return [x.strftime("%Y%m%d") if hasattr(x, "strftime") else x for x in np.asarray(result).tolist()]


def run(title, rows):
    print(f"\n{title}: µs per element (cached solve over a text array)")
    print(f"{'formula':42s} {'n':>7s} {'solve':>8s} {'per-elem':>8s} {'numpy':>8s} {'bare':>8s}"
          f" {'solve/bare':>10s} {'scalar':>8s}")  # fmt: skip
    for n, repeat in SIZES:
        days, texts, ends, end_texts = dates(n)
        names = {"d": texts, "e": end_texts}
        bare = best(lambda: ENGINE.solve("d", names), repeat)
        one = {"d": str(texts[0]), "e": str(end_texts[0])}
        for formula, theirs in rows:
            got = ENGINE.solve(formula, names)
            with per_element_route():
                slow = best(lambda: ENGINE.solve(formula, names), max(2, repeat // 3))
                want = ENGINE.solve(formula, names)
            assert as_cells(got) == as_cells(want), formula
            ours = best(lambda: ENGINE.solve(formula, names), repeat)
            numpy_time = "-"
            if theirs is not None:
                assert as_cells(got) == as_cells(theirs(days, ends)), formula
                numpy_time = f"{best(lambda: theirs(days, ends), repeat) / n * 1e6:8.3f}"
            scalar = min(timeit.repeat(lambda: ENGINE.solve(formula, one), number=2000, repeat=5))
            print(f"{formula:42s} {n:7d} {ours / n * 1e6:8.3f} {slow / n * 1e6:8.3f} "
                  f"{numpy_time:>8s} {bare / n * 1e6:8.3f} {ours / bare:9.1f}x "
                  f"{scalar / 2000 * 1e6:8.3f}")  # fmt: skip
