"""Date functions over arrays of date strings: fields, conversions and period boundaries.

Run: PYTHONPATH=build/dev:kit python3 bench/bench_dates.py

Prints, per element, the cached solve of each formula over a text array of 1e4 and 1e5 dates,
the same formula on the per-element route (the date package's Python methods called for each
element), numpy's routine where it gives the same answer, and a bare text array (`d`) for scale
(bench/date_bench_table.py).
"""

import numpy as np

from date_bench_table import HOLIDAYS, run


def year(days, _):
    return days.astype("datetime64[Y]").astype(int) + 1970


def iso(days, _):
    return np.datetime_as_string(days)


def last_business_day_of_month(days, _):
    next_month = days.astype("datetime64[M]") + np.timedelta64(1, "M")
    month_end = next_month.astype("datetime64[D]") - np.timedelta64(1, "D")
    return np.busday_offset(month_end, 0, roll="backward", holidays=HOLIDAYS)


def first_day_of_quarter(days, _):
    months = days.astype("datetime64[M]").astype(int)
    return (months - months % 3).astype("datetime64[M]").astype("datetime64[D]")


ROWS = [
    ("get_year(d)", year),
    ("get_month_name(d)", None),
    ("get_day_of_year(d)", None),
    ("to_iso_format(d)", iso),
    ("to_ordinal_days(d)", None),
    ('get_last_day_of_month(d, True, "BR")', last_business_day_of_month),
    ("get_first_day_of_quarter(d)", first_day_of_quarter),
    ('is_last_day_of_week(d, True, "BR")', None),
]

if __name__ == "__main__":
    run("Fields, conversions, period boundaries", ROWS)
