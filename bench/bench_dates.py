"""Date functions over arrays of date strings, beside the same work done by the date package's
Python methods in a plain loop.

Run: PYTHONPATH=build/dev:kit python3 bench/bench_dates.py

The loop is what the function does per element with no engine around it (read the text with the
package, ask the package), gathered with np.array like the element-wise frame. The difference
per element is the engine's own overhead: the element-wise frame, the date cast and the call
into the package. Both sides call the same Python package, which does most of the work.
"""

import timeit

import numpy as np

import helpers  # noqa: F401
import expression
from quorvex.core.datetime import Date
from quorvex.sdk.engines.expression.functions import date

ENGINE = expression.Expression()


def best(call, number, repeat):
    return min(timeit.repeat(call, number=number, repeat=repeat)) / number


def dates(n):
    days = np.arange("2000-01-01", "2035-12-31", dtype="datetime64[D]")
    picked = days[np.random.default_rng(7).integers(0, days.size, n)]
    return np.array([x.strftime("%Y%m%d") for x in picked.astype(object)])


CASES = [
    ("get_year", date.func_get_year, (), lambda t: Date.strptime(t).year),
    ("to_iso_format", date.func_to_iso_format, (), lambda t: Date.strptime(t).isoformat()),
    (
        "get_last_day_of_month(bdays, BR)",
        date.func_get_last_day_of_month,
        (True, "BR"),
        lambda t: Date.strptime(t).get_last_day_of_month(bizdays=True, calendar="BR"),
    ),
]
EXPRESSIONS = {
    "get_year": "get_year(d)",
    "to_iso_format": "to_iso_format(d)",
    "get_last_day_of_month(bdays, BR)": 'get_last_day_of_month(d, True, "BR")',
}


def main():
    print(
        f"{'case':34s} {'n':>7s} {'function':>11s} {'py loop':>11s} {'solve':>11s}"
        f" {'overhead/elem':>14s}"
    )
    for n, repeat in ((1_000, 25), (100_000, 5)):
        texts = dates(n)
        for label, function, extra, method in CASES:
            expected = np.array([method(t) for t in texts])
            assert function(texts, *extra).tolist() == expected.tolist()
            ours = best(lambda: function(texts, *extra), 1, repeat)
            loop = best(lambda: np.array([method(t) for t in texts]), 1, repeat)
            solved = best(lambda: ENGINE.solve(EXPRESSIONS[label], {"d": texts}), 1, repeat)
            print(
                f"{label:34s} {n:7d} {ours * 1e3:9.2f}ms {loop * 1e3:9.2f}ms {solved * 1e3:9.2f}ms"
                f" {(ours - loop) / n * 1e9:11.0f} ns"
            )


if __name__ == "__main__":
    main()
