"""Math functions against the numpy expressions that compute the same results.

Run: PYTHONPATH=build/dev:kit python3 bench/bench_math.py

For each function and series length (clean float64 series, the common case) three timings:
  ours     the module function;
  numpy    the numpy expression that the function's steps amount to, written directly: the
           statistics fill missing and infinite cells with 0.0 before numpy reads the series,
           so that expression fills too (np.where over np.isfinite);
  bare     the numpy routine alone on the series, for reference (no fill where the function
           has one: on a clean series it gives the same number).
The ratios are ours/numpy and ours/bare; a ratio above 1.2 against numpy is marked "!".
"""

import timeit

import numpy as np

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression  # noqa: F401
from quorvex.sdk.engines.expression.functions import math
from quorvex.sdk.engines.helpers.mathematical import NORM_PPF

SIZES = (1_000, 100_000, 1_000_000)
WINDOW = 20


def filled(x):
    return np.where(np.isfinite(x), x, 0.0)


def returns(x, w):
    """The return's steps in numpy: the series minus itself shifted (NaN where nothing shifts in),
    cells without a finite difference 0.0."""
    shifted = np.empty_like(x)
    shifted[:w] = np.nan
    shifted[w:] = x[:-w]
    result = x - shifted
    result[~np.isfinite(result)] = 0.0
    return result


def cases():
    z = NORM_PPF["0.95"]
    rows = [
        ("sum", lambda x: math.func_sum(x), np.nansum, np.nansum),
        ("mean", lambda x: math.func_mean(x), lambda x: np.mean(filled(x)), np.mean),
        ("std", lambda x: math.func_std(x), lambda x: np.std(filled(x)), np.std),
        ("percentile", lambda x: math.func_percentile(x, 95),
         lambda x: np.percentile(filled(x), 95.0), lambda x: np.percentile(x, 95.0)),
        ("ma", lambda x: math.func_ma(x, WINDOW),
         lambda x: np.convolve(filled(x), np.ones(WINDOW), "valid") / WINDOW,
         lambda x: np.convolve(x, np.ones(WINDOW), "valid") / WINDOW),
        ("vol_to_var", lambda x: math.func_vol_to_var(x), lambda x: -x * z, lambda x: -x * z),
        ("round", lambda x: math.func_round(x, 2), lambda x: np.round(x, 2),
         lambda x: np.round(x, 2)),
        ("fix", lambda x: math.func_fix(x, 2), lambda x: np.trunc(x * 100) / 100,
         lambda x: np.trunc(x * 100) / 100),
    ]  # fmt: skip
    if hasattr(math, "func_shift_"):
        rows.append(("return", lambda x: math.func_return(x, 1), lambda x: returns(filled(x), 1),
                     lambda x: returns(x, 1)))  # fmt: skip
    else:
        print("return: skipped, the list module's shift (func_shift_) is not bound yet")
    return rows


def best(call, x, seconds=0.2):
    number = max(1, int(seconds / max(min(timeit.repeat(lambda: call(x), number=1, repeat=3)),
                                      1e-7)))  # fmt: skip
    return min(timeit.repeat(lambda: call(x), number=number, repeat=5)) / number


def main():
    rng = np.random.default_rng(2024)
    print(f"{'function':12s} {'n':>9s} {'ours':>11s} {'numpy':>11s} {'bare':>11s}"
          f" {'ours/numpy':>11s} {'ours/bare':>10s}")  # fmt: skip
    worst = 0.0
    for name, ours, numpy_steps, bare in cases():
        for n in SIZES:
            x = rng.normal(size=n)
            assert np.array_equal(ours(x), numpy_steps(x))  # the same numbers, to the bit
            a, b, c = best(ours, x), best(numpy_steps, x), best(bare, x)
            worst = max(worst, a / b)
            flag = " !" if a / b > 1.2 else ""
            print(f"{name:12s} {n:>9d} {a * 1e6:9.1f}us {b * 1e6:9.1f}us {c * 1e6:9.1f}us"
                  f" {a / b:10.2f}x {a / c:9.2f}x{flag}")  # fmt: skip
    print(f"worst ours/numpy: {worst:.2f}x")


if __name__ == "__main__":
    main()
