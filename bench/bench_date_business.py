"""Business-day arithmetic over arrays: date_delta and dates_diff in "B" under the calendar BR,
beside numpy's busday_offset / busday_count with the same holidays.

Run: PYTHONPATH=build/dev:kit python3 bench/bench_date_business.py

Every position of date_delta and dates_diff is one complete call: the date text is read by the
date package (`Date.strptime`) and the shift or count is the package's (`Date.delta`,
`Date.diff`), both Python in the kit. So the floor is the package's own per-date cost, printed
as "kit floor": the same package calls made from a plain Python loop. The profile at the end
shows where one run spends its time.
"""

import cProfile
import pstats
import time

import numpy as np

import helpers  # noqa: F401
import expression  # noqa: F401
from quorvex.core.datetime import Date, calendar
from quorvex.sdk.engines.expression.functions import date as D

CODE = "BR"
PERIOD = 5


def best(func, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        func()
        times.append(time.perf_counter() - start)
    return min(times)


def inputs(n, seed=7):
    rng = np.random.default_rng(seed)
    first = np.datetime64("2000-01-01")
    days = first + rng.integers(0, 36 * 365, n).astype("timedelta64[D]")
    # Business-day starts: a "B" shift from a business day is the same rule in both; spans run
    # forward, where numpy's count and the package's agree by definition.
    days = np.busday_offset(days, 0, roll="forward", holidays=HOLIDAYS)
    ends = days + rng.integers(0, 400, n).astype("timedelta64[D]")
    as_text = np.datetime_as_string(days).astype(str)
    texts = np.char.replace(as_text, "-", "")
    end_texts = np.char.replace(np.datetime_as_string(ends).astype(str), "-", "")
    return days, ends, texts, end_texts


HOLIDAYS = [
    np.datetime64(day)
    for year in range(1999, 2039)
    for day in calendar.get_holidays(CODE).in_year(year)
]


def kit_floor_delta(texts):
    return [Date.strptime(t).delta(period=PERIOD, periodicity="B", calendar=CODE) for t in texts]


def kit_floor_diff(texts, end_texts):
    return [
        Date.diff(Date.strptime(a), Date.strptime(b), "B", CODE) for a, b in zip(texts, end_texts)
    ]


def main():
    print(f"{'case':36s} {'ours':>10s} {'kit floor':>10s} {'numpy':>10s} {'ours/floor':>10s} "
          f"{'ours/numpy':>10s}")  # fmt: skip
    for n, repeat in [(1_000, 20), (100_000, 3)]:
        days, ends, texts, end_texts = inputs(n)
        got = D.func_date_delta(texts, PERIOD, "B", CODE)
        want = np.busday_offset(days, PERIOD, holidays=HOLIDAYS)
        assert got.tolist() == want.tolist()
        counts = D.func_dates_diff(texts, end_texts, "B", CODE)
        one = np.timedelta64(1, "D")
        assert counts.tolist() == np.busday_count(days + one, ends + one, holidays=HOLIDAYS).tolist()

        for label, ours, floor, theirs in [
            (
                f"date_delta B {n:.0e} dates",
                lambda: D.func_date_delta(texts, PERIOD, "B", CODE),
                lambda: kit_floor_delta(texts),
                lambda: np.busday_offset(days, PERIOD, holidays=HOLIDAYS),
            ),
            (
                f"dates_diff B {n:.0e} pairs",
                lambda: D.func_dates_diff(texts, end_texts, "B", CODE),
                lambda: kit_floor_diff(texts, end_texts),
                lambda: np.busday_count(days + one, ends + one, holidays=HOLIDAYS),
            ),
        ]:
            a, f, b = best(ours, repeat), best(floor, repeat), best(theirs, max(repeat, 5))
            print(f"{label:36s} {a * 1e3:8.1f}ms {f * 1e3:8.1f}ms {b * 1e3:8.2f}ms "
                  f"{a / f:9.2f}x {a / b:9.0f}x")  # fmt: skip

    # Where the time of one date_delta and one dates_diff run over 1e4 dates goes. The profiler
    # sees the package's Python functions; the time of the C++ kernels themselves (reading the
    # arguments, the cast's own steps, one self-call per position, gathering the results) is
    # what stays with the frame that called them.
    days, ends, texts, end_texts = inputs(10_000)

    def engine_date_delta():
        return D.func_date_delta(texts, PERIOD, "B", CODE)

    def engine_dates_diff():
        return D.func_dates_diff(texts, end_texts, "B", CODE)

    for run in (engine_date_delta, engine_dates_diff):
        profile = cProfile.Profile()
        profile.enable()
        run()
        profile.disable()
        stats = pstats.Stats(profile)
        total = stats.total_tt
        engine = sum(v[2] for k, v in stats.stats.items() if k[2] == run.__name__)
        print(f"\n{run.__name__[len('engine_'):]} B over 1e4 dates: {total * 1e3:.1f} ms under the "
              f"profiler\n  {engine / total:6.1%}  the engine's C++ kernels")  # fmt: skip
        kit = sorted(
            ((v[2], v[1], k) for k, v in stats.stats.items() if k[2] != run.__name__),
            reverse=True,
        )
        for tottime, calls, (path, _, name) in kit[:6]:
            print(f"  {tottime / total:6.1%}  {path.rsplit('/', 1)[-1]}:{name} ({calls} calls)")
        rest = sum(t for t, _, _ in kit[6:])
        print(f"  {rest / total:6.1%}  the date package's other functions")

if __name__ == "__main__":
    main()
