"""Registry helpers against straightforward Python versions of the same steps.

Run: PYTHONPATH=build/dev:kit:tests python3 bench/bench_vectorize.py

The Python versions (tests/oracles.py and the decorator below) are what the helpers would be
if written plainly with numpy and pandas; the ratio is Python time over extension time.
"""

import inspect
import timeit

import numpy as np

import helpers  # noqa: F401
import expression  # noqa: F401
from oracles import ref_float_vectorize, ref_string_vectorize
from quorvex.sdk.engines.expression.functions import base


def py_vectorize(func):
    def wrapper(value, *args, **kwargs):
        params = inspect.signature(func).parameters
        required = sum(
            p.default is p.empty and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)
            for p in params.values()
        )
        if len(args) + len(kwargs) + 1 < required:
            raise TypeError("count")
        if not isinstance(value, (list, np.ndarray)):
            return func(value, *args, **kwargs)
        if isinstance(value, list):
            raise ValueError("Input value must be a a NumPy array.")
        return np.array([func(x, *args, **kwargs) for x in value])

    return wrapper


def best(stmt, number):
    return min(timeit.repeat(stmt, number=number, repeat=5)) / number


def row(label, ours, theirs, number):
    a, b = best(ours, number), best(theirs, number)
    print(f"{label:48s} {a * 1e6:10.2f} us {b * 1e6:10.2f} us {b / a:8.1f}x")


def main():
    print(f"{'case':48s} {'extension':>13s} {'python':>13s} {'ratio':>9s}")
    small, large = np.linspace(-1, 1, 1000), np.linspace(-1, 1, 1_000_000)
    ints = np.arange(1000)
    with np.errstate(all="ignore"):
        for label, args, n in [
            ("float_vectorize(np.sqrt, scalar 2.0)", (np.sqrt, False, None, 2.0), 20000),
            ("float_vectorize(np.sqrt, scalar -1.0 -> None)", (np.sqrt, False, None, -1.0), 20000),
            ("float_vectorize(np.exp, float64[1e3])", (np.exp, False, None, small), 5000),
            ("float_vectorize(np.nansum, int64[1e3])", (np.nansum, False, None, ints), 5000),
            ("float_vectorize(np.array, True, 0.0, float64[1e6])", (np.array, True, 0.0, large), 20),
            ("float_vectorize(np.sqrt, float64[1e3] with NaN)", (np.sqrt, False, None, small), 2000),
            ("float_vectorize(np.array, True, None, '10.5')", (np.array, True, None, "10.5"), 5000),
        ]:
            row(label, lambda: base.float_vectorize(*args), lambda: ref_float_vectorize(*args), n)
    # The same work on an ndarray subclass takes the general route (pandas, numpy's isnan and
    # any): the difference is what the native path for plain float64/int64 arrays saves.
    class Sub(np.ndarray):
        pass

    sub = small.view(Sub)
    row("float_vectorize(np.exp, float64[1e3]) native/general",
        lambda: base.float_vectorize(np.exp, False, None, small),
        lambda: base.float_vectorize(np.exp, False, None, sub), 5000)
    texts = np.array(["ab", None, "cd"] * 100, dtype=object)
    row("string_vectorize(np.char.upper, None, obj[300])",
        lambda: base.string_vectorize(np.char.upper, None, texts),
        lambda: ref_string_vectorize(np.char.upper, None, texts), 2000)

    def plus(x, y=1):
        return x + y

    ours, theirs = base.vectorize(plus), py_vectorize(plus)
    row("vectorize(plus)(scalar)", lambda: ours(1), lambda: theirs(1), 50000)
    values = np.arange(100)
    row("vectorize(plus)(int64[100])", lambda: ours(values), lambda: theirs(values), 2000)
    from quorvex.sdk.engines.expression.functions.math import func_exp, func_round

    def py_round(value, precision=0):
        try:
            precision = int(precision)
        except Exception:
            return None
        return ref_float_vectorize(np.round, False, None, value, precision)

    row("func_round(1.23456, 2)", lambda: func_round(1.23456, 2), lambda: py_round(1.23456, 2),
        20000)
    row("func_round(float64[1e3], 2)", lambda: func_round(small, 2), lambda: py_round(small, 2),
        2000)
    row("func_exp(0.5)", lambda: func_exp(0.5),
        lambda: ref_float_vectorize(np.exp, False, None, 0.5), 20000)
    table = base.get_functions()
    row("get_functions() after the first build", base.get_functions, lambda: table, 200000)


if __name__ == "__main__":
    main()
