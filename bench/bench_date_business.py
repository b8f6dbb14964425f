"""Business days over arrays of date strings under the calendar BR: the business-day test,
navigation, shifts and counts.

Run: PYTHONPATH=build/dev:kit python3 bench/bench_date_business.py

Prints, per element, the cached solve of each formula over a text array of 1e4 and 1e5 dates,
the same formula on the per-element route, numpy's business-day routine with the same holidays
where it gives the same answer, and a bare text array (bench/date_bench_table.py). numpy's count
and the package's agree on forward spans counted from the day after the start, and numpy's
offset from a day that is not a business day rolls first, so those rows start on business days.
"""

import numpy as np

from date_bench_table import HOLIDAYS, run

ONE = np.timedelta64(1, "D")


def is_bday(days, _):
    return np.is_busday(days, holidays=HOLIDAYS)


def next_bizday(days, _):
    return np.busday_offset(days + ONE, 0, roll="forward", holidays=HOLIDAYS)


def previous_bizday(days, _):
    return np.busday_offset(days - ONE, 0, roll="backward", holidays=HOLIDAYS)


def count(days, ends):
    return np.busday_count(days + ONE, ends + ONE, holidays=HOLIDAYS)


ROWS = [
    ('is_bday(d, "BR")', is_bday),
    ('next_bizday(d, "BR")', next_bizday),
    ('previous_bizday(d, "BR")', previous_bizday),
    ('date_delta(d, 3, "B", "BR")', None),
    ('date_delta(d, 3, "M")', None),
    ('dates_diff(d, e, "B", "BR")', count),
    ('dates_diff(d, e, "M")', None),
]

if __name__ == "__main__":
    run("Business days (calendar BR)", ROWS)
