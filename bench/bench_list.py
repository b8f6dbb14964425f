"""List functions against the numpy and pandas calls they are made of.

Each function is timed beside the plain calls that give its result: `filter` beside numpy's
indexing, `sort` and `top` beside pandas' stable sort of an object series, `unique` beside
pandas' unique, `shift` beside numpy's can_cast, empty_like and two slice assignments, and
`group_by` beside its steps written plainly with numpy and pandas (tests/list_reference.py).
Every pair is first checked to give the same result. The ratio is peer time over function time
(above 1: the function is faster); a function more than 1.2 times slower than its peer is marked
SLOW. The last row is `filter(x, x > 0)` through `solve` against `x[x > 0].tolist()`, which
may take up to 1.5 times as long.

Run: PYTHONPATH=build/dev:kit:tests python3 bench/bench_list.py [--quick]
"""

import argparse
import sys
import timeit

import numpy as np
import pandas as pd

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression
import list_reference as R
from oracles import same
from quorvex.sdk.engines.expression.functions import list as L


def best(call, repeat, min_time):
    timer = timeit.Timer(call)
    number, _ = timer.autorange()
    number = max(1, int(number * min_time / 0.2))
    return min(timer.repeat(repeat=repeat, number=number)) / number


def compare(ours, peer, repeat, min_time, rounds=3):
    """Best times of the two, measured in alternating rounds so that a burst of load from
    elsewhere on the machine does not fall on one side only."""
    a = b = float("inf")
    for _ in range(rounds):
        a = min(a, best(ours, repeat, min_time))
        b = min(b, best(peer, repeat, min_time))
    return a, b


def pandas_sort(array, ascending):
    series = pd.Series(array, dtype="object")
    return series.sort_values(kind="stable", ascending=ascending, na_position="last").values


def numpy_shift(arr, window, fill_value=None):
    if np.can_cast(type(fill_value), arr.dtype, casting="safe"):
        result = np.empty_like(arr)
    else:
        result = np.empty_like(arr, dtype=object)
    result[:window] = fill_value
    result[window:] = arr[:-window]
    return result


def cases(n, rng):
    values = rng.standard_normal(n)
    values[rng.integers(0, n, n // 20)] = np.nan
    mask = values > 0
    labels = np.array([f"desk{i:02d}" for i in range(50)])[rng.integers(0, 50, n)]
    labels_with_none = np.where(rng.random(n) < 0.05, None, labels.astype(object))
    return [
        ("filter", lambda: L.func_filter(values, mask), lambda: values[mask]),
        ("sort", lambda: L.func_sort(values), lambda: pandas_sort(values, True)),
        ("unique", lambda: L.func_unique(labels), lambda: pd.unique(labels)),
        ("shift", lambda: L.func_shift(values, 3), lambda: numpy_shift(values, 3)),
        ("shift, float fill", lambda: L.func_shift(values, 3, 0.0),
         lambda: numpy_shift(values, 3, 0.0)),
        ("top", lambda: L.func_top(values, 10), lambda: pandas_sort(values, False)[:10]),
        ("group_by sum", lambda: L.func_group_by(labels, values, "sum"),
         lambda: R.func_group_by(labels, values, "sum")),
        ("group_by median, None labels",
         lambda: L.func_group_by(labels_with_none, values, "median"),
         lambda: R.func_group_by(labels_with_none, values, "median")),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    quick = parser.parse_args().quick
    repeat, min_time = (3, 0.05) if quick else (5, 0.2)
    rng = np.random.default_rng(7)
    slow = []
    print(f"{'function':<32}{'n':>8}{'function us':>14}{'peer us':>12}{'ratio':>8}")
    for n in (1_000, 100_000):
        for label, ours, peer in cases(n, rng):
            assert same(ours(), peer()), label
            a, b = compare(ours, peer, repeat, min_time)
            mark = "" if b / a >= 1 / 1.2 else "  SLOW"
            slow += [label] if mark else []
            print(f"{label:<32}{n:>8}{a * 1e6:>14.1f}{b * 1e6:>12.1f}{b / a:>8.2f}{mark}")
    engine = expression.Expression()
    x = rng.standard_normal(100_000)
    assert engine.solve("filter(x, x > 0)", {"x": x}) == x[x > 0].tolist()
    a, b = compare(lambda: engine.solve("filter(x, x > 0)", {"x": x}),
                   lambda: x[x > 0].tolist(), repeat, min_time)
    mark = "" if b / a >= 1 / 1.5 else "  SLOW"
    slow += ["solve"] if mark else []
    label = "solve filter(x, x > 0)"
    print(f"{label:<32}{100_000:>8}{a * 1e6:>14.1f}{b * 1e6:>12.1f}{b / a:>8.2f}{mark}")
    return 1 if slow else 0


if __name__ == "__main__":
    sys.exit(main())
