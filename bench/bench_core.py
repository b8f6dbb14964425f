"""Cached `solve` of the core's heavy shapes, and the same side by side with another build.

The shapes: 20 clauses that call functions inside a conditional over `and`/`or`/`not`, a chain
of 40 products, the arithmetic formulas of about 20, 100 and 400 characters that bench_solve.py
times, and one call of a function on a scalar (`exp(x)`, `cast_float(x)`, `round(x, 2)`,
`sum(x)`) beside the bare variable `x`. Each is solved once to fill the parse cache, then timed
(the median of several runs of about 0.2 s); --shapes times some of them only.

Then formulas over float64 arrays of 1e6 cells (`a`, `b`, `w`), the same two arrays solved
again and again as a risk desk solves several formulas over the same columns: the best of 9
rounds of 5 solves, beside numpy's plain routines doing the same work in the same process
(`np.sum`, `np.mean`, `np.max`, `np.min`, `np.std`, `np.median`, `np.percentile`,
`np.quantile`, `len`), and `len(a) + len(b)` over 10 cells beside the same over 1e6. Last, the
statistics over arrays of 10 float64, int64 and bool cells, where a call costs mostly what the
engine does around the function's own work.

    PYTHONPATH=build/dev:kit python bench/bench_core.py
    python bench/bench_core.py --builds build/old:kit build/dev:kit [--rounds 7]
    python bench/bench_core.py --builds ... --shapes x 'exp(x)' 'sum(x)' --rounds 21

With --builds (each a PYTHONPATH), each round runs every build in a process of its own, one
after the other, so that a change in the machine's load moves them alike; the medians over the
rounds are printed, each build's beside its ratio to the first's, and then each one-call shape
and each formula over 10 cells over the bare `x` of the same process (the call's own cost, whatever the machine's speed),
likewise. A process's figures move by several per cent with where its code and data fall in
the caches: compare builds over many rounds.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import timeit

import numpy as np

ARGS = {"a": 1.5, "b": 2.0, "c": 3.0, "d": 0.25, "e": 0.5, "f": 7.0, "g": 2.5, "h": 9.0,
        "x": 2.0, "y": 3.0, "flag": True}  # fmt: skip

CLAUSE = "(sqrt(abs(a * 2 + b / (c - 1))) + exp(d) if (x > 1 and y <= 3) or not flag else abs(e - f) * 0.5)"
NAMES = "abcdefgh"
ARITHMETIC = ["a + b * c - d / 2.5", "(e - f) * g", "h / (a + 1.25)", "b * b - c", "(d + e) / f"]


def arithmetic(length):
    """bench_solve.py's arithmetic formula of about `length` characters."""
    text, i = "", 0
    while len(text) < length - 8:
        term = ARITHMETIC[i % len(ARITHMETIC)]
        text = term if not text else f"({text}) {'+-*'[i % 3]} {term}"
        i += 1
    return text


SHAPES = {
    "calls, 20 clauses": " + ".join([CLAUSE] * 20),
    "products, 40": " * ".join(NAMES[i % len(NAMES)] for i in range(40)),
    "F20": arithmetic(20),
    "F100": arithmetic(100),
    "F400": arithmetic(400),
    "x": "x",
    "exp(x)": "exp(x)",
    "cast_float(x)": "cast_float(x)",
    "round(x, 2)": "round(x, 2)",
    "sum(x)": "sum(x)",
}
ONE_CALL = ["exp(x)", "cast_float(x)", "round(x, 2)", "sum(x)"]

# Formulas over large arrays, each beside numpy's routines for the same work.
LARGE = {
    "len(a) + len(b)": lambda a, b, w: len(a) + len(b),
    "sum(a * b) / len(a)": lambda a, b, w: np.sum(a * b) / len(a),
    "sum(a * w) / sum(w)": lambda a, b, w: np.sum(a * w) / np.sum(w),
    "std(a) + std(b)": lambda a, b, w: np.std(a) + np.std(b),
    "max(a) - min(b)": lambda a, b, w: np.max(a) - np.min(b),
    "mean(a) - mean(b)": lambda a, b, w: np.mean(a) - np.mean(b),
    "median(a)": lambda a, b, w: np.median(a),
    "percentile(a, 90)": lambda a, b, w: np.percentile(a, 90),
    "quantile(a, 0.9)": lambda a, b, w: np.quantile(a, 0.9),
}
for _text in LARGE:
    SHAPES[f"{_text}, 1e6"] = _text

# Formulas over arrays of 10 cells of each of three types, where the cost of a call is mostly
# what the engine does around the function's own work.
SMALL = ["sum(a)", "median(a)", "std(a)", "percentile(a, 90)", "mean(a) - mean(b)",
         "max(a) - min(b)", "len(a) + len(b)"]
SMALL_TYPES = ["float64", "int64", "bool"]
# numpy refuses the percentile of booleans, and the difference of two (max and min give booleans).
REFUSED = {("percentile(a, 90)", "bool"), ("max(a) - min(b)", "bool")}
for _text in SMALL:
    for _type in SMALL_TYPES:
        if (_text, _type) not in REFUSED:
            SHAPES[f"{_text}, 10 {_type}"] = _text


def arrays(cells, dtype="float64"):
    rng = np.random.default_rng(7)
    cells = {k: rng.standard_normal(cells) for k in "abw"}
    if dtype == "int64":
        return {k: (v * 1000).astype(np.int64) for k, v in cells.items()}
    return {k: v > 0 for k, v in cells.items()} if dtype == "bool" else cells


def arguments(name):
    if name.endswith(", 1e6"):
        return arrays(1_000_000)
    if ", 10 " in name:
        return arrays(10, name.rsplit(" ", 1)[1])
    return ARGS


def best_of_rounds(call):
    """The best of 9 rounds of 5 calls, per call."""
    return min(timeit.repeat(call, number=5, repeat=9)) / 5


def measure(repeat, names):
    import helpers  # noqa: F401  (loading order: helpers, then expression)
    import expression

    engine = expression.Expression()
    figures = {}
    for name in names:
        text, args = SHAPES[name], arguments(name)
        engine.solve(text, args)
        if name.endswith(", 1e6"):
            figures[name] = best_of_rounds(lambda: engine.solve(text, args))
            continue
        timer = timeit.Timer(lambda: engine.solve(text, args))
        number, _ = timer.autorange()
        figures[name] = statistics.median(timer.repeat(repeat=repeat, number=number)) / number
    return figures


def shown(seconds):
    return f"{seconds * 1e6:9.3f} µs" if seconds < 1e-3 else f"{seconds * 1e3:9.3f} ms"


def print_large(figures):
    """The large-array formulas beside numpy's routines, timed now in this process."""
    names = [n for n in figures if n.endswith(", 1e6")]
    if not names:
        return
    data = arrays(1_000_000)
    print(f"\n{'over 1e6 cells':<34}{'engine':>12}{'numpy':>12}{'ratio':>7}")
    for name in names:
        routine = LARGE[SHAPES[name]]
        numpy_time = best_of_rounds(lambda: routine(**data))
        print(f"{SHAPES[name]:<34}{shown(figures[name])}{shown(numpy_time)}"
              f"{figures[name] / numpy_time:7.2f}")
    if "len(a) + len(b), 1e6" in figures and "len(a) + len(b), 10 float64" in figures:
        ratio = figures["len(a) + len(b), 1e6"] / figures["len(a) + len(b), 10 float64"]
        print(f"len(a) + len(b): 1e6 cells over 10 cells {ratio:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--builds", nargs="+", metavar="PYTHONPATH")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--shapes", nargs="+", choices=SHAPES, default=list(SHAPES),
                        metavar="SHAPE", help="the shapes to time (default: all)")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if not opts.builds:
        figures = measure(opts.repeat, opts.shapes)
        if opts.json:
            print(json.dumps(figures))
            return
        for name, seconds in figures.items():
            print(f"{name:<34}{shown(seconds)}")
        print_large(figures)
        return
    runs = {path: [] for path in opts.builds}
    for _ in range(opts.rounds):
        for path in opts.builds:
            env = dict(os.environ, PYTHONPATH=path)
            out = subprocess.run(
                [sys.executable, __file__, "--json", "--repeat", str(opts.repeat),
                 "--shapes", *opts.shapes],
                env=env, check=True, capture_output=True, text=True,
            ).stdout
            runs[path].append(json.loads(out))
    for i, path in enumerate(opts.builds):
        print(f"build {i}: {path}")
    columns = "".join(f"{f'build {i}':>14}{'ratio':>7}" for i in range(len(runs)))
    print(f"{'shape':<34}{columns}")
    for name in opts.shapes:
        medians = [statistics.median(r[name] for r in runs[path]) for path in opts.builds]
        cells = "".join(f"{m * 1e6:11.3f} µs{m / medians[0]:7.3f}" for m in medians)
        print(f"{name:<34}{cells}")
    # Each one-call shape over the bare `x` measured in the same process, the median over the
    # rounds, beside its ratio to the first build's.
    print(f"\n{'over bare x':<34}{columns}")
    over_x = ONE_CALL + [n for n in SHAPES if ", 10 " in n]
    for name in [n for n in over_x if n in opts.shapes and "x" in opts.shapes]:
        over = [statistics.median(r[name] / r["x"] for r in runs[path]) for path in opts.builds]
        cells = "".join(f"{o:14.3f}{o / over[0]:7.3f}" for o in over)
        print(f"{name:<34}{cells}")


if __name__ == "__main__":
    main()
