"""Cached `solve` of the core's heavy shapes, and the same side by side with another build.

The shapes: 20 clauses that call functions inside a conditional over `and`/`or`/`not`, a chain
of 40 products, the arithmetic formulas of about 20, 100 and 400 characters that bench_solve.py
times, and one call of a function on a scalar (`exp(x)`, `cast_float(x)`, `round(x, 2)`,
`sum(x)`) beside the bare variable `x`. Each is solved once to fill the parse cache, then timed
(the median of several runs of about 0.2 s); --shapes times some of them only, and leaves out
the columns with gaps unless --gaps is given too.

Then formulas over float64 arrays of 1e6 cells (`a`, `b`, `w`), the same two arrays solved
again and again as a risk desk solves several formulas over the same columns: the best of 9
rounds of 5 solves, beside numpy's plain routines doing the same work in the same process
(`np.sum`, `np.mean`, `np.max`, `np.min`, `np.std`, `np.median`, `np.percentile`,
`np.quantile`, `len`), and `len(a) + len(b)` over 10 cells beside the same over 1e6. Last, the
statistics over arrays of 10 float64, int64 and bool cells, where a call costs mostly what the
engine does around the function's own work.

After them, columns with gaps (--gaps: these alone, a few minutes; --gaps FAMILY... for some
of the families float64, float32, integer, objects). Float64 and float32 columns of 10, 1e4 and
1e6 cells, each clean, with NaN in the middle cell, with NaN in every 100th cell (1%, from the
first: over 10 cells the first alone) and with +inf in the middle cell, every one's cells starting
on a 64-byte boundary (AVX-512 sums read such a column faster), under `sum(x)`, `prod(x)`,
`mean(x)`, `std(x)`, `var(x)`, `average(x)`, `average(x, w)` (w positive, clean, and gapped as x
is), `max(x)`, `min(x)`, `absmax(x)`, `median(x)`, `percentile(x, 90)`, `quantile(x, 0.9)` and
`mean(a) - mean(b)` (both gapped alike). `prod` runs over cells of 1 + 1e-3 of a standard normal,
whose product stays in range, and in a row of its own over 1e6 standard normals, whose product
underflows. Each printed row gives the clean column's time and each gapped column's over it: all of
a row's columns are timed in turn in each of --repeat rounds of about 20 ms in one process, and the
medians compared. Then the engine over numpy's NaN-ignoring routine over the same gapped column of
the same type, timed in the same rounds (`np.nansum`, `np.nanprod`, `np.nanmean`, `np.nanstd`,
`np.nanvar`, `np.nanmax`, `np.nanmin`, `np.nanmedian`): a comparison of cost only, for `mean`,
`std`, `var` and `median` count a gap (NaN, an infinity, None) as 0, where numpy's routines leave it
out and so work out another statistic. Then the resident memory one solve adds at its peak over 1e6
cells with 1% NaN, in MB and in columns of 8 MB for float64, 4 MB for float32 (a formula of two
columns is still counted in columns of one), each measured in a fresh process (see peak()), beside
numpy's routine's. After every family's peaks, `len(x)` and `sum(x * 2.0)` over a clean float64
column, which must come to about 0 and 1 column (2 before numpy 2.3, whose sum the engine
hands a copy), or the run fails.

The integer family: `std(x)`, `var(x)` and `mean(x)` over int64 and bool columns of 10, 1e4, 1e5
and 1e6 cells, each timed in the same rounds as float64's `std(x)` over as many cells and printed
over it (the line below the table gives int64 `std` over 1e5 cells, whose target is at most 1.5),
and the peak of int64 `std` and `var` over 1e6 cells (the target: no buffer the size of the
column). The objects family: lists of floats and object arrays of floats of 10, 1e4 and 1e6 cells,
and object arrays of ints and of bools of 1e4 and 1e6 cells, each without a gap, with None in the
middle cell and (floats only) with NaN there, under `sum`, `mean`, `std`, `median` and `max`, the
gapped one over the clean one; then the peak over a list of 1e6 floats with one None and over the
same list without it, for each formula, beside the time of the one over the other (the targets:
within 1 MB, at most 1.2 times).

Before any timing every value is checked, and a value that differs ends the run: `sum` and `prod`
against `np.nansum` and `np.nanprod` over the column as numpy reads it (a list or object array
with None as float64 with NaN), the statistics that count a gap as 0 against numpy's over the
column with 0 for each NaN, infinity and None, cast to the dtype of the engine's own zero-fill
(`func_cast_float(x, 0.0)`'s: a float32 column with a gap is filled as float64, an object array
of ints without one as int64), `max`, `min` and `absmax` against numpy's over the cells that are
not NaN (over a column with +inf, only between builds), each exactly, or None where numpy's answer
is NaN or infinite; with --builds, each build's value against the first's.

--floors times calls over the bare `x` solved in the same process (the call's own cost, whatever
the machine's speed): int64 and bool `std(x)` over 10, 1e4 and 1e6 cells and `var(x)` over 10 and
1e4, their `mean(x)`, `average(x)` and `mean(a) - mean(b)` over 10; float64 `sum`, `prod`, `mean`
and `std` over 10; `cast_float(x)`, `exp(x)` and `round(x, 2)` on a scalar; and `sum`, `mean`,
`std`, `median` and `max` over object arrays of 1e4 and 1e6 floats without a gap. Each value is
checked first as above. Each row is timed --repeat times (about 2 ms each, one call at least),
each time right after the bare `x` and a floor that runs the host's code alone (sorting eight
floats), and a process's figure for it is the least of its timings over the least of those bare
x's (and over the least of those host floors): the timings are short and many so that, on a machine busy
with other work, some of them run whole between two moments where that work takes the core.
With --builds, each round starts a process for each build, all alive together and taking turns: each
timing of a row in one is followed by the same timing in the other (which goes first alternates), so
that a change in the machine's load moves both alike (--cpu pins them to one CPU). Printed: the
median over the rounds of each build's figure (the first build's, in one process too, over the
host's floor as well), and its ratio to the first build's, the median over the rounds of the ratio
of the round's two figures (a process's figures move with where its code and data fall), beside half
the spread of the middle half of those ratios, in per cent, the same ratio of the least times alone,
and the same ratio of the figures over the host's floor, with its spread; the bare x's row gives
the ratio of the bare x's own times and of the bare x over the host's floor (a build whose bare x
is faster shows every figure over x higher by as much: the bare x runs the build's own code, and
two builds that run the same instructions for it can differ by a few per cent with where that
code falls; the host's floor runs the same code in both processes). Two processes of one build
(an A/A run) with --rounds 9 --repeat 21 on this machine at rest: the bare x 0.999 (0.995 over
the host's floor), the rows of 10 cells and on a scalar 0.972 to 1.037 over x and 0.986 to
1.027 over the host's floor, the rows over 1e4 and 1e6 cells 0.92 to 1.06.

--matrix (with two --builds, each a PYTHONPATH; the same twice for an A/A run) times every numeric
column a caller hands over, the second build beside the first: numpy arrays of each integer, float
and bool dtype, the same strided (`x[::2]`), object arrays of ints and of floats (with and without a
None in the middle cell, and strided), lists of Python floats, ints, bools and numpy float64 scalars
(with and without a None), and pandas Series (float64, float64 with a NaN, int64, Int64 with NA:
called directly only, for `solve` takes no Series in either build), at 10, 1e4 and 1e6 cells
(--sizes), under `sum`, `prod`, `mean`, `std`, `var`, `average(x)`, `median`, `percentile(x, 90)`,
`max`, `min`, `absmax`, `cumsum`, `diff`, `return(x, 1)`, `x * 2 + 1`, `x / y` (y float64 ones and
twos) and `average(x, w)` over value x weight pairs (every kind with float64 weights, float64 values
with weights of every array dtype, int32 and int64 with float32), each through `solve` and, but the
operators, called as the function module's function (`func_sum(x)`, `func_average(x, w)`, ...). The
cells are small positive numbers (prod's near 1) that nothing overflows over. Each round starts a
process of each build, both pinned to one CPU (--cpu, by default the last) and alive together,
taking turns as those of --floors do. In the first round each row's result is compared between the
builds (its type and exact bits, or the exception, and the warnings): a row whose value differs, or
that raises in one build and not in the other, is listed under "values differ" (and not timed if one
raises); a row that raises alike in every build is counted, and not timed; a row that warns is
listed (numpy's average of float16 over more than 65504 cells warns as it casts the count to
float16). Each row is then timed --repeat times (9; over 1e6 cells a quarter of it, 2 at least) for
about 1 ms in each process in turn, which goes first alternating, and a process's figure is the
least of its timings; rows of 1e6 cells in the first 3 rounds only (--big-rounds). A row's ratio is
the median over the rounds of the round's least in the second build over that in the first, beside
half the spread of the middle half of those ratios (in per cent), and the lowest and highest.
Printed: a summary (rows measured, those above --limit, 1.05 by default, those above it in every
round, and the worst), the rows whose values differ or that warn, the rows above the limit by ratio,
and with --all every row. --only REGEX (on the row's label, such as "func_return(x, 1), int64, 1e4")
and --sizes re-measure a subset. The full matrix (3,906 rows, 3,852 timed) took 34 minutes on this
machine, its 8 cores shared with other work. Two processes of one build (an A/A run): over 10 and
1e4 cells 90% of the rows within 0.965 and 1.044, 98% within 0.935 and 1.085, 99 of 2,568 above 1.05
(the worst 1.19); over 1e6 cells (3 rounds of 2 timings) 90% within 0.89 and 1.11, 63 of 432 above
1.05 (the worst 1.29), and with --repeat 20 --big-rounds 7 within 0.95 and 1.03 (2 of 118 above
1.05). Above 1.05 in every round: none of the A/A rows over 10 and 1e4 cells, 12 of those over 1e6
cells (none with more timings). Re-measure a row above the limit with --only, over 1e6 cells with
--repeat 20 --big-rounds 7.

    PYTHONPATH=build/dev:kit python bench/bench_core.py [--gaps]
    python bench/bench_core.py --builds build/old:kit build/dev:kit [--rounds 7]
    python bench/bench_core.py --builds ... --shapes x 'exp(x)' 'sum(x)' --rounds 21
    python bench/bench_core.py --builds build/old:kit build/dev:kit --gaps --rounds 3
    python bench/bench_core.py --builds build/old:kit build/dev:kit --gaps float32 integer
    python bench/bench_core.py --builds build/old:kit build/dev:kit --floors --rounds 15 --repeat 21
    python bench/bench_core.py --matrix --builds build/old:kit build/dev:kit [--all]
    python bench/bench_core.py --matrix --builds ... --only 'int32' --sizes 10 1e4 --limit 1.1

With --builds (each a PYTHONPATH), each round runs every build in a process of its own, one
after the other (the order reversed every other round), so that a change in the machine's load
moves them alike; the medians over the rounds are printed, each build's beside its ratio to the
first's, and then each one-call shape and each formula over 10 cells over the bare `x` of the
same process (the call's own cost, whatever the machine's speed), likewise. With the gaps, each
round runs the gap timings once in each build's process: each build's clean time is printed
beside its ratio to the first build's, and each ratio to the clean column (or to numpy) is the
median of the ratios of the rounds; the peaks are measured once for each build. A process's
figures move by several per cent with where its code and data fall in the caches: compare builds
over many rounds.
"""

import argparse
import functools
import hashlib
import json
import os
import re
import statistics
import subprocess
import sys
import time
import timeit
import warnings
from typing import NamedTuple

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


# Columns with gaps (--gaps), in four families: float64 and float32 columns under every
# statistic, integer and boolean var, std and mean beside float64's std, and lists and object
# arrays of numbers. A float column holds each kind of gap of GAP_KINDS: none, NaN in the middle
# cell, NaN in every 100th cell (from the first: over 10 cells only the first), +inf in the middle
# cell.
GAP_FAMILIES = ["float64", "float32", "integer", "objects"]
FLOAT_TYPES = ["float64", "float32"]
GAP_KINDS = ["clean", "1 NaN", "1% NaN", "+inf"]
GAP_SIZES = {"10": 10, "1e4": 10_000, "1e6": 1_000_000}
MILLION = 1_000_000


def column_bytes(dtype):
    """The bytes of a column of 1e6 cells of `dtype`: the unit of the peaks."""
    return np.dtype(dtype).itemsize * MILLION


def aligned(column, dtype="float64"):
    """A copy of `column` as `dtype` whose cells start on a 64-byte boundary. AVX-512 sums read
    a column whose cells start there about a fifth faster over 1e4 cells: every column starts
    there, so that where the allocator put one does not weigh in its ratios."""
    dtype = np.dtype(dtype)
    room = np.empty(column.size + 64 // dtype.itemsize, dtype)
    skip = (-room.ctypes.data % 64) // dtype.itemsize
    out = room[skip : skip + column.size]
    out[:] = column
    return out


def with_gap(column, kind, dtype="float64"):
    """A copy of the `column` as `dtype` with the gap of `kind`, its cells on a 64-byte
    boundary."""
    out = aligned(column, dtype)
    if kind == "1 NaN":
        out[len(out) // 2] = np.nan
    elif kind == "1% NaN":
        out[::100] = np.nan
    elif kind == "+inf":
        out[len(out) // 2] = np.inf
    return out


def gap_columns(cells, kinds=GAP_KINDS, dtype="float64"):
    """The columns of the gap rows for each kind of gap, as `dtype`: standard normals x, a and b,
    p = 1 + 1e-3 of a standard normal (its product stays in range), positive weights w, and v,
    the same weights without a gap."""
    rng = np.random.default_rng(11)
    clean = {"x": rng.standard_normal(cells), "p": 1.0 + 1e-3 * rng.standard_normal(cells),
             "w": 0.5 + rng.random(cells), "a": rng.standard_normal(cells),
             "b": rng.standard_normal(cells)}  # fmt: skip
    columns = {kind: {k: with_gap(v, kind, dtype) for k, v in clean.items()} for kind in kinds}
    weights = aligned(clean["w"], dtype)
    for kind in kinds:
        columns[kind]["v"] = weights
    return columns


def absmax(column):
    return column[np.argmax(np.abs(column))]


# Each row: the formula, the column of each of its variables, how its value is checked and the
# numpy routine beside it. The check is (rule, routine): "zero" for the statistics that count a
# gap as 0 (the routine over the columns with 0 for every NaN and infinity, in the dtype of the
# engine's own zero-fill), "nan" for those that skip NaN as numpy's nan-routines do (the routine
# over the columns as they are), "skip" for those that leave the gaps out (the routine over the
# cells that are not NaN; over a column with +inf only the builds are compared).
GAP_ROWS = {
    "sum(x)": ("sum(x)", {"x": "x"}, ("nan", np.nansum), np.nansum),
    "prod(x)": ("prod(x)", {"x": "p"}, ("nan", np.nanprod), np.nanprod),
    "mean(x)": ("mean(x)", {"x": "x"}, ("zero", np.mean), np.nanmean),
    "std(x)": ("std(x)", {"x": "x"}, ("zero", np.std), np.nanstd),
    "var(x)": ("var(x)", {"x": "x"}, ("zero", np.var), np.nanvar),
    "average(x)": ("average(x)", {"x": "x"}, ("zero", np.average), None),
    "average(x, w)": ("average(x, w)", {"x": "x", "w": "v"},
                      ("zero", lambda x, w: np.average(x, weights=w)), None),
    "average(x, w), w gapped": ("average(x, w)", {"x": "x", "w": "w"},
                                ("zero", lambda x, w: np.average(x, weights=w)), None),
    "max(x)": ("max(x)", {"x": "x"}, ("skip", np.max), np.nanmax),
    "min(x)": ("min(x)", {"x": "x"}, ("skip", np.min), np.nanmin),
    "absmax(x)": ("absmax(x)", {"x": "x"}, ("skip", absmax), None),
    "median(x)": ("median(x)", {"x": "x"}, ("zero", np.median), np.nanmedian),
    "percentile(x, 90)": ("percentile(x, 90)", {"x": "x"},
                          ("zero", lambda x: np.percentile(x, 90)), None),
    "quantile(x, 0.9)": ("quantile(x, 0.9)", {"x": "x"},
                         ("zero", lambda x: np.quantile(x, 0.9)), None),
    "mean(a) - mean(b)": ("mean(a) - mean(b)", {"a": "a", "b": "b"},
                          ("zero", lambda a, b: np.mean(a) - np.mean(b)), None),
    # The product of 1e6 standard normals underflows to 0 (and meets +inf as NaN).
    "prod(x), underflow": ("prod(x)", {"x": "x"}, ("nan", np.nanprod), np.nanprod),
}  # fmt: skip
ONLY_1E6 = {"prod(x), underflow"}

# Integer and boolean columns under var, std and mean, each beside float64's std over as many
# cells in the same process.
INTEGER_SIZES = {"10": 10, "1e4": 10_000, "1e5": 100_000, "1e6": 1_000_000}
INTEGER_TYPES = ["int64", "bool"]
INTEGER_FORMULAS = {"std(x)": np.std, "var(x)": np.var, "mean(x)": np.mean}
INTEGER_PEAKS = ["std(x)", "var(x)"]
INTEGER_TARGET = ("std(x)", "1e5", 1.5)  # int64 std over 1e5 cells, over float64's, at most

# Lists and object arrays of numbers: each container's cells, how it is made from a list of
# them, and its sizes. A float container has each gap of CONTAINER_GAPS in its middle cell in
# turn, an integer or boolean one None.
CONTAINER_GAPS = {"None": None, "NaN": float("nan")}
CONTAINER_KINDS = ["clean", *CONTAINER_GAPS]
CONTAINER_SIZES = {"10": 10, "1e4": 10_000, "1e6": 1_000_000}


def as_objects(cells):
    return np.array(cells, dtype=object)


CONTAINERS = {
    "list of floats": ("float", list, ["10", "1e4", "1e6"]),
    "object array of floats": ("float", as_objects, ["10", "1e4", "1e6"]),
    "object array of ints": ("int", as_objects, ["1e4", "1e6"]),
    "object array of bools": ("bool", as_objects, ["1e4", "1e6"]),
}
CONTAINER_FORMULAS = {
    "sum(x)": ("nan", np.nansum),
    "mean(x)": ("zero", np.mean),
    "std(x)": ("zero", np.std),
    "median(x)": ("zero", np.median),
    "max(x)": ("skip", np.max),
}
# A list of 1e6 floats with one None against the same list without it: the peak within 1 MB,
# the time at most 1.2 times.
LIST_TARGETS = (1.0, 1.2)

# Formulas whose peak memory over a clean float64 column tells whether a measure sees what the
# engine allocates: the length, which allocates nothing, and the sum of a product, which
# allocates the product's array (the copy of the column that cumsum(x) makes comes back as a list
# of Python floats, about 5 times the column more). Over a float32 column a build may well sum
# the product as float64, so float64's alone calibrate. Before numpy 2.3, which sums float64 a
# buffer at a time, the engine hands numpy's sum a copy of the product: one column more.
SUM_COPIES = np.lib.NumpyVersion(np.__version__) < "2.3.0"
CALIBRATION = {
    "len(x), clean": ("len(x)", (0.0, 0.05)),
    "sum(x * 2.0), clean": ("sum(x * 2.0)", (1.9, 2.3) if SUM_COPIES else (0.9, 1.3)),
}


def container_kinds(cell):
    return CONTAINER_KINDS if cell == "float" else ["clean", "None"]


def container_cells(cells, kind, cell="float"):
    """A list of `cells` floats, ints or bools (`cell`) with the gap of `kind` in its middle
    cell."""
    x = np.random.default_rng(13).standard_normal(cells)
    out = {"float": x, "int": (x * 1000).astype(np.int64), "bool": x > 0}[cell].tolist()
    if kind != "clean":
        out[cells // 2] = CONTAINER_GAPS[kind]
    return out


def integer_columns(cells, seed=17):
    """Standard normals as float64, the same times 1000 as int64, and their signs as bool, each
    on a 64-byte boundary."""
    x = np.random.default_rng(seed).standard_normal(cells)
    return {"float64": aligned(x), "int64": aligned((x * 1000).astype(np.int64), "int64"),
            "bool": aligned(x > 0, "bool")}  # fmt: skip


class Case(NamedTuple):
    """A formula over its arguments, under `key`: its value is checked by `check`, and its time
    taken beside that of numpy's routine `beside` over its x where there is one."""

    key: str
    text: str
    args: dict
    check: tuple
    beside: object = None


def float_groups(dtype):
    """The gap rows over `dtype` columns, in groups timed together: a row's kinds of gap."""
    for size, cells in GAP_SIZES.items():
        columns = gap_columns(cells, dtype=dtype)
        for label, (text, names, check, routine) in GAP_ROWS.items():
            if label in ONLY_1E6 and size != "1e6":
                continue
            group = []
            for kind in GAP_KINDS:
                args = {v: columns[kind][c] for v, c in names.items()}
                beside = routine if kind != "clean" else None
                group.append(Case(f"{dtype}|{label}|{size}|{kind}", text, args, check, beside))
            yield group


def integer_groups():
    """Each size's integer and boolean formulas and float64's std, timed together."""
    for size, cells in INTEGER_SIZES.items():
        columns = integer_columns(cells)
        group = [Case(f"integer|std(x)|{size}|float64", "std(x)", {"x": columns["float64"]},
                      ("zero", np.std))]  # fmt: skip
        for text, routine in INTEGER_FORMULAS.items():
            for dtype in INTEGER_TYPES:
                args = {"x": columns[dtype]}
                group.append(Case(f"integer|{text}|{size}|{dtype}", text, args, ("zero", routine)))
        yield group


def object_groups():
    """Each container's formulas, each timed over the container's kinds of gap together."""
    for name, (cell, make, sizes) in CONTAINERS.items():
        for size in sizes:
            kinds = container_kinds(cell)
            cells = CONTAINER_SIZES[size]
            made = {kind: make(container_cells(cells, kind, cell)) for kind in kinds}
            for text, check in CONTAINER_FORMULAS.items():
                yield [Case(f"objects|{text}, {name}|{size}|{kind}", text, {"x": made[kind]}, check)
                       for kind in kinds]  # fmt: skip


def family_groups(family):
    return float_groups(family) if family in FLOAT_TYPES else \
        {"integer": integer_groups, "objects": object_groups}[family]()  # fmt: skip


def fill_dtype(value):
    """The dtype of the engine's zero-fill of `value`, func_cast_float(value, 0.0)'s: a float32
    column without a gap keeps float32, and with one becomes float64; a list or object array of
    ints or bools is int64 or bool without a gap, float64 with one."""
    import helpers  # noqa: F401  (loading order: helpers, then expression)
    import expression  # noqa: F401  (makes the package importable)
    from quorvex.sdk.engines.expression.functions.math import func_cast_float

    return func_cast_float(value, 0.0).dtype


def reading(value):
    """`value`'s numbers as numpy reads them: an array as it is, a list or object array as numpy
    makes it, float64 with NaN for each None where it has one, a scalar as a float64."""
    if isinstance(value, np.ndarray) and value.dtype != object:
        return value
    if not isinstance(value, (list, np.ndarray)):
        return np.float64(value)
    if any(cell is None for cell in value):
        return np.array([np.nan if cell is None else cell for cell in value], dtype=np.float64)
    return np.array(list(value))


def expected(check, values):
    """numpy's answer for a formula's value over its arguments' `values`, or None where only the
    builds are compared."""
    rule, routine = check
    readings = [reading(v) for v in values]
    with np.errstate(invalid="ignore"):
        if rule == "zero":
            return routine(*(np.where(np.isfinite(r), r, 0).astype(fill_dtype(v))
                             for r, v in zip(readings, values)))  # fmt: skip
        if rule == "nan":
            return routine(*readings)
        if any(np.isinf(r).any() for r in readings):
            return None
        return routine(*(r[~np.isnan(r)] for r in readings))


def agrees(value, reference):
    """The engine's `value` is numpy's `reference`: the same number, or None where numpy's answer
    is NaN or an infinity, which a result gives as None. The reference is first made the host's
    number: a numpy float32 equals every float that rounds to it (numpy casts the float to
    float32 to compare), and only an exact match counts."""
    if not np.isfinite(reference):
        return value is None
    return value is not None and value == np.asarray(reference).item()


def checked(engine, cases):
    """The value of each of `cases`, by key, each checked against numpy's; SystemExit names every
    one that differs."""
    values, wrong = {}, []
    for case in cases:
        with np.errstate(invalid="ignore"):  # as in measure_gaps
            value = engine.solve(case.text, case.args)
        values[case.key] = value
        reference = expected(case.check, list(case.args.values()))
        if reference is not None and not agrees(value, reference):
            wrong.append(f"{case.key}: {value!r}, numpy {case.check[0]}: {reference!r}")
    if wrong:
        raise SystemExit("values that differ from numpy's:\n  " + "\n  ".join(wrong))
    return values


def engine_object():
    import helpers  # noqa: F401  (loading order: helpers, then expression)
    import expression

    return expression.Expression()


def gap_values(families):
    """The value of each case of the gap `families`, checked against numpy's."""
    engine = engine_object()
    cases = [case for family in families for group in family_groups(family) for case in group]
    return checked(engine, cases)


TARGET = 0.02  # seconds of one timing of one call
# Seconds of one timing of --floors: short, so that many of a row's timings run between two
# moments where the machine's other work takes the core, and the least of them is one of those.
FLOOR_TARGET = 0.002


def timer_of(call, target=TARGET):
    """A timer of `call` and the number of calls that take about `target` seconds."""
    timer, number = timeit.Timer(call), 1
    timer.timeit(1)
    while (took := timer.timeit(number)) < target / 10:
        number *= 10
    return timer, max(1, round(number * target / took))


def interleaved(calls, rounds):
    """The median over `rounds` of the seconds per call of each of `calls`, timed in turn in
    every round, so that a change in the machine's load moves them alike."""
    timers = {key: timer_of(call) for key, call in calls.items()}
    samples = {key: [] for key in calls}
    for _ in range(rounds):
        for key, (timer, number) in timers.items():
            samples[key].append(timer.timeit(number) / number)
    return {key: statistics.median(times) for key, times in samples.items()}


def measure_gaps(rounds, families):
    """Seconds per solve of each case of the gap `families`, beside numpy's routine over the same
    column where a case names one; keys as gap_values' ("np|" before numpy's)."""
    engine = engine_object()
    figures = {}
    # A product over a column with +inf that has underflowed meets inf * 0, and numpy would warn
    # on every call (of nanprod, and of the engine's prod, which goes through numpy there).
    with np.errstate(invalid="ignore"):
        for family in families:
            for group in family_groups(family):
                calls = {}
                for case in group:
                    calls[case.key] = functools.partial(engine.solve, case.text, case.args)
                    if case.beside is not None:
                        calls["np|" + case.key] = functools.partial(case.beside, case.args["x"])
                figures.update(interleaved(calls, rounds))
    return figures


def memory(field):
    """A field of /proc/self/status in bytes (VmRSS: resident now, VmHWM: its peak)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise SystemExit(f"no {field} in /proc/self/status")


def peak_labels(families, numpy=False):
    """The peaks measured for the gap `families`: the calibration formulas' over a clean float64
    column, each float row's over 1e6 cells with 1% NaN (with `numpy`, its numpy routine's alone),
    int64 var and std over 1e6 cells, and each container formula over a list of 1e6 floats with
    and without a None."""
    labels = [] if numpy else [f"float64|{label}" for label in CALIBRATION]
    for family in families:
        if numpy:
            if family in FLOAT_TYPES:
                labels += [f"np|{family}|{label}" for label, row in GAP_ROWS.items() if row[3]]
        elif family in FLOAT_TYPES:
            labels += [f"{family}|{label}" for label in GAP_ROWS]
        elif family == "integer":
            labels += [f"integer|{text}|int64" for text in INTEGER_PEAKS]
        else:
            labels += [f"objects|{text}|{kind}" for text in CONTAINER_FORMULAS
                       for kind in ["clean", "None"]]  # fmt: skip
    return labels


def peak_case(label):
    """The formula of the peak `label`, a function that makes its arguments over a number of
    cells, and the numpy routine that it times in place of the engine (None for the engine)."""
    family, name, *rest = label.removeprefix("np|").split("|")
    if family in FLOAT_TYPES:
        if name in CALIBRATION:
            text, names, kind, routine = CALIBRATION[name][0], {"x": "x"}, "clean", None
        else:
            text, names, _, routine = GAP_ROWS[name]
            kind = "1% NaN"

        def arguments(cells):
            columns = gap_columns(cells, [kind], family)[kind]
            return {v: columns[c] for v, c in names.items()}

    elif family == "integer":
        text, routine = name, None

        def arguments(cells):
            return {"x": integer_columns(cells)[rest[0]]}

    else:
        text, routine = name, None

        def arguments(cells):
            return {"x": container_cells(cells, rest[0])}

    return text, arguments, routine if label.startswith("np|") else None


def peak(label):
    """The resident memory that one call of `label` adds at its peak over 1e6 cells (see
    peak_labels): a solve, or with "np|" before it the row's numpy routine.

    Resident memory counts what C++ allocates, which tracemalloc does not see. Its peak is
    reset just before the call through /proc/self/clear_refs and read from VmHWM; ru_maxrss
    would not do: it never falls, and a process started by a large one inherits that one's."""
    import ctypes
    import gc

    text, arguments, routine = peak_case(label)
    if routine is not None:

        def call(args):
            return routine(args["x"])

    else:
        call = functools.partial(engine_object().solve, text)
        call(arguments(10))  # the parse, and what a first solve sets up
    args = arguments(MILLION)
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)  # give back what freed temporaries left
    except (OSError, AttributeError):
        pass
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    before = memory("VmRSS")
    if memory("VmHWM") > before + (1 << 20):
        raise SystemExit("the peak of resident memory was not reset")
    with np.errstate(invalid="ignore"):
        call(args)
    return memory("VmHWM") - before


# The calls of --floors, each timed over the bare `x` solved in the same process: integer and
# boolean statistics, float64 statistics over 10 cells, one call on a scalar, and object arrays
# of floats without a gap.
FLOOR = ("x", {"x": 2.0})
# A floor that runs the host's code alone, the same in every build's process: sorting eight
# floats takes about what the bare `x` takes. The bare x moves with where a build's own code
# falls (two builds that run the same instructions for it can differ by a few per cent), which
# moves every figure over it; this one moves with the machine alone.
HOST_FLOOR = (3.0, 1.0, 4.0, 1.5, 5.0, 9.0, 2.0, 6.0)


def floor_cases():
    """The rows of --floors, each a Case whose key is its label."""
    cases = []
    for dtype in INTEGER_TYPES:
        columns = {size: integer_columns(INTEGER_SIZES[size])[dtype] for size in GAP_SIZES}
        for text, sizes in [("std(x)", ["10", "1e4", "1e6"]), ("var(x)", ["10", "1e4"])]:
            cases += [Case(f"{text}, {dtype}, {size}", text, {"x": columns[size]},
                           ("zero", INTEGER_FORMULAS[text])) for size in sizes]  # fmt: skip
        x, b = columns["10"], integer_columns(10, seed=19)[dtype]
        cases += [Case(f"mean(x), {dtype}, 10", "mean(x)", {"x": x}, ("zero", np.mean)),
                  Case(f"average(x), {dtype}, 10", "average(x)", {"x": x}, ("zero", np.average)),
                  Case(f"mean(a) - mean(b), {dtype}, 10", "mean(a) - mean(b)", {"a": x, "b": b},
                       ("zero", lambda a, b: np.mean(a) - np.mean(b)))]  # fmt: skip
    columns = gap_columns(10, ["clean"])["clean"]
    for text in ["sum(x)", "prod(x)", "mean(x)", "std(x)"]:
        _, names, check, _ = GAP_ROWS[text]
        args = {v: columns[c] for v, c in names.items()}
        cases.append(Case(f"{text}, float64, 10", text, args, check))
    scalar = {"cast_float(x)": float, "exp(x)": np.exp, "round(x, 2)": lambda x: np.round(x, 2)}
    cases += [Case(text, text, FLOOR[1], ("nan", routine)) for text, routine in scalar.items()]
    for size in ["1e4", "1e6"]:
        x = as_objects(container_cells(CONTAINER_SIZES[size], "clean"))
        cases += [Case(f"{text}, object array of floats, {size}", text, {"x": x}, check)
                  for text, check in CONTAINER_FORMULAS.items()]  # fmt: skip
    return cases


class FloorTimer:
    """The --floors rows in this process: their values, checked against numpy's, and a timer for
    each row, for the bare `x` and for the host's floor, of about FLOOR_TARGET seconds each."""

    def __init__(self):
        engine = engine_object()
        cases = floor_cases()
        self.values = checked(engine, cases)
        self.floor = timer_of(functools.partial(engine.solve, *FLOOR), FLOOR_TARGET)
        self.host = timer_of(functools.partial(sorted, HOST_FLOOR), FLOOR_TARGET)
        self.timers = {case.key: timer_of(functools.partial(engine.solve, case.text, case.args),
                                          FLOOR_TARGET) for case in cases}  # fmt: skip

    def time(self, key):
        """Seconds per call of the row `key`, of the bare `x` and of the host's floor, the two
        timed just before it."""
        host, bare, row = (timer.timeit(number) / number
                           for timer, number in (self.host, self.floor, self.timers[key]))
        return row, bare, host


def least_over(values, samples):
    """A process's --floors figures from its `samples` (key: [(seconds, bare, host), ...]): the
    least seconds of each row, that over the least of its bare x's and over the least of its
    host floors."""
    least = {key: tuple(map(min, zip(*triples))) for key, triples in samples.items()}
    return {"values": values, "seconds": {key: s for key, (s, _, _) in least.items()},
            "over": {key: s / bare for key, (s, bare, _) in least.items()},
            "over_host": {key: s / host for key, (s, _, host) in least.items()}}  # fmt: skip


def measure_floors(repeat):
    """Each --floors row timed `repeat` times in turn, in this process."""
    rows = FloorTimer()
    samples = {key: [] for key in rows.timers}
    for _ in range(repeat):
        for key in rows.timers:
            samples[key].append(rows.time(key))
    return least_over(rows.values, samples)


def serve(first, answer):
    """Answer the process that started this one: `first` once this one is ready, then `answer`
    of each line that comes in on stdin, each a line of JSON."""
    print(json.dumps(first), flush=True)
    for line in sys.stdin:
        print(json.dumps(answer(line.rstrip("\n"))), flush=True)


class Servers:
    """A process of this file run with `args` and --serve under each PYTHONPATH of `paths`, all
    alive together, each answering a request (a line) with a line of JSON. While one times, the
    others wait on their stdin: they take turns, and a change in the machine's load moves them
    alike."""

    def __init__(self, paths, args):
        self.paths = paths
        self.processes = [subprocess.Popen([sys.executable, __file__, *args, "--serve"],
                                           env=dict(os.environ, PYTHONPATH=path),
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True)
                          for path in paths]  # fmt: skip

    def answer(self, i):
        line = self.processes[i].stdout.readline()
        if not line:
            self.processes[i].kill()
            _, err = self.processes[i].communicate()
            raise SystemExit(f"bench_core.py --serve under {self.paths[i]} failed:\n{err}")
        return json.loads(line)

    def ask(self, i, request):
        try:
            self.processes[i].stdin.write(request + "\n")
            self.processes[i].stdin.flush()
        except BrokenPipeError:
            pass  # answer() reports the failure
        return self.answer(i)

    def close(self):
        for process in self.processes:
            process.stdin.close()
            process.wait()


def floor_round(paths, repeat, first, cpu=None):
    """One round of --floors with --builds: a process for each build under its PYTHONPATH of
    `paths`, all alive together and taking turns, so that each timing of a row in one is next to
    the same in the others (which goes first alternates, `first` choosing the first turn's);
    each build's figures as measure_floors gives them."""
    servers = Servers(paths, ["--floors", *pinned(cpu)])
    values = [servers.answer(i) for i in range(len(paths))]
    samples = [{key: [] for key in values[0]} for _ in paths]
    turn = first
    for _ in range(repeat):
        for key in values[0]:
            for i in turns(len(paths), turn):
                samples[i][key].append(servers.ask(i, key))
            turn += 1
    servers.close()
    return [least_over(v, s) for v, s in zip(values, samples)]


def turns(count, turn):
    """The order of `count` processes at `turn`: reversed every other turn."""
    return list(range(count))[:: -1 if turn % 2 else 1]


def pinned(cpu):
    """The arguments that pin a server to the CPU `cpu` (none for None)."""
    return [] if cpu is None else ["--cpu", str(cpu)]


# --matrix: every numeric column a caller hands over, under each reading function, through solve
# and called directly as the function module's function, each row's time in one build over the
# first build's. Each kind of column: the dtype of its cells, how they are handed over, and the
# gap in its middle cell (None for none).
MATRIX_SIZES = ["10", "1e4", "1e6"]
ARRAY_DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
                "float16", "float32", "float64", "bool"]  # fmt: skip
MATRIX_KINDS = {
    **{dtype: (dtype, "array", None) for dtype in ARRAY_DTYPES},
    **{f"{dtype}[::2]": (dtype, "array[::2]", None) for dtype in ARRAY_DTYPES},
    **{f"object {name}{', None' * bool(gap)}": (dtype, "object", gap)
       for name, dtype in [("ints", "int64"), ("floats", "float64")] for gap in [None, "None"]},
    "object ints[::2]": ("int64", "object[::2]", None),
    "object floats[::2]": ("float64", "object[::2]", None),
    **{f"list of {name}{', None' * bool(gap)}": (dtype, shape, gap)
       for name, dtype, shape in [("floats", "float64", "list"), ("ints", "int64", "list"),
                                  ("bools", "bool", "list"),
                                  ("np.float64", "float64", "list of numpy scalars")]
       for gap in [None, "None"]},
    "Series float64": ("float64", "Series", None),
    "Series float64, NaN": ("float64", "Series", "NaN"),
    "Series int64": ("int64", "Series", None),
    "Series Int64, NA": ("Int64", "Series", "NA"),
}  # fmt: skip
# solve takes no pandas Series (ValueError "Invalid type for scalar argument"): a Series is
# measured in the direct call alone.
SOLVE_REFUSES = {"Series"}
# Each function: its formula, and the function module's function with its arguments after x for
# the direct call ("w" the weights), or None for an operator, which has no direct form.
MATRIX_FUNCTIONS = {
    "sum(x)": ("func_sum",), "prod(x)": ("func_prod",), "mean(x)": ("func_mean",),
    "std(x)": ("func_std",), "var(x)": ("func_var",), "average(x)": ("func_average",),
    "median(x)": ("func_median",), "percentile(x, 90)": ("func_percentile", 90),
    "max(x)": ("func_max",), "min(x)": ("func_min",), "absmax(x)": ("func_absmax",),
    "cumsum(x)": ("func_cumsum",), "diff(x)": ("func_diff",), "return(x, 1)": ("func_return", 1),
    "x * 2 + 1": None, "x / y": None,
}  # fmt: skip
WEIGHTED = ("average(x, w)", ("func_average", "w"))
# The value x weight pairs of average(x, w): every kind with float64 weights, float64 values with
# weights of every array dtype, integer values with float32 weights.
WEIGHT_PAIRS = list(dict.fromkeys(
    [(kind, "float64") for kind in MATRIX_KINDS] + [("float64", w) for w in ARRAY_DTYPES]
    + [("int32", "float32"), ("int64", "float32")]))  # fmt: skip
MATRIX_TARGET = 0.001  # seconds of one timing of a row


class Row(NamedTuple):
    """A row of the matrix: `text` over `cells` cells of the column `kind` (and the weights
    `weights`), through solve, or with `direct` (the function's name and its arguments after
    x) called directly."""

    label: str
    cells: int
    kind: str
    text: str
    direct: tuple | None = None
    weights: str | None = None


def matrix_rows(sizes):
    """The rows of the matrix over `sizes` (texts such as "1e4"), ordered so that the rows of a
    column follow each other."""
    rows = []
    for size in sizes:
        for kind, (_, shape, _) in MATRIX_KINDS.items():
            calls = [(text, call, None) for text, call in MATRIX_FUNCTIONS.items()]
            calls += [(*WEIGHTED, w) for x, w in WEIGHT_PAIRS if x == kind]
            for text, call, weights in calls:
                of = f", {kind}{f', w {weights}' if weights else ''}, {size}"
                cells = int(float(size))
                if shape not in SOLVE_REFUSES:
                    rows.append(Row(text + of, cells, kind, text, None, weights))
                if call:
                    name, *rest = call
                    direct = f"{name}({', '.join(['x', *map(str, rest)])})"
                    rows.append(Row(direct + of, cells, kind, text, call, weights))
    return rows


def matrix_cells(dtype, cells, role):
    """`cells` cells of `dtype` that no function overflows over: for the `role` "x", small
    positive numbers (integers 1 to 50, floats 1/128 to 3/128, whose sum stays in float16's
    range, random booleans); "p", numbers near 1 for prod (floats within 1/2048 of 1, integers 1
    with a 2 in three cells); "w", positive weights (integers 1 to 3, floats as for "x"); "y",
    ones and twos as float64."""
    rng = np.random.default_rng(23)
    if role == "y":
        return rng.integers(1, 3, cells).astype(np.float64)
    if dtype == "bool":
        out = rng.random(cells) > 0.5
        out[0] = True  # weights that do not sum to 0
        return out
    if np.dtype(dtype.lower()).kind in "iu":
        if role == "p":
            out = np.ones(cells, dtype.lower())
            out[[cells // 3, cells // 2, 2 * cells // 3]] = 2
            return out
        return rng.integers(1, 51 if role == "x" else 4, cells).astype(dtype.lower())
    if role == "p":
        return (1 + (rng.random(cells) - 0.5) / 1024).astype(dtype)
    return ((0.5 + rng.random(cells)) / 64).astype(dtype)


@functools.lru_cache(maxsize=8)
def matrix_column(kind, cells, role):
    """The column of `kind` over `cells` cells, as matrix_cells makes them for `role`."""
    import pandas as pd

    dtype, shape, gap = MATRIX_KINDS[kind]
    strided = shape.endswith("[::2]")
    out = matrix_cells(dtype, 2 * cells if strided else cells, role)
    if shape.startswith("object"):
        out = out.astype(object)  # Python ints, floats
    if strided:
        out = out[::2]
    if shape == "list":
        out = out.tolist()
    elif shape == "list of numpy scalars":
        out = list(out)
    elif shape == "Series":
        out = pd.Series(out, dtype=dtype)
    if gap:
        (out.iloc if shape == "Series" else out)[cells // 2] = {"None": None, "NaN": np.nan,
                                                                "NA": pd.NA}[gap]
    return out


def fingerprint(value):
    """A text of `value` that two builds give alike only for the same result: its type, and its
    cells' exact bits or reprs."""
    if isinstance(value, np.ndarray) and value.dtype != object:
        digest = hashlib.sha1(np.ascontiguousarray(value).tobytes()).hexdigest()
        return f"ndarray {value.dtype} {value.shape} {digest}"
    if isinstance(value, (list, np.ndarray)):
        kinds = {type(cell) for cell in value}
        head = f"{type(value).__name__} of {' '.join(sorted(k.__name__ for k in kinds))}"
        if len(kinds) == 1 and kinds <= {float, int, bool}:
            return f"{head}: {fingerprint(np.array(list(value)))}"
        return f"{head}: {hashlib.sha1(repr(list(value)).encode()).hexdigest()}"
    return f"{type(value).__name__} {value!r}"


def outcome(call):
    """What `call` gives, as fingerprint() has it, or the exception it raises; and the warnings
    it gives."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            text = fingerprint(call())
        except Exception as error:  # noqa: BLE001  (compared between the builds)
            text = f"raises {type(error).__name__}: {error}"
    return text + "".join(f"; warns {w.category.__name__}: {w.message}" for w in caught)


class MatrixServer:
    """The rows of --matrix in this process, by label: a row's outcome, or one timing of it of
    about MATRIX_TARGET seconds (its timer made at its first timing)."""

    def __init__(self, sizes):
        self.engine = engine_object()
        from quorvex.sdk.engines.expression.functions import math as module

        self.module = module
        self.rows = {row.label: row for row in matrix_rows(sizes)}
        self.label, self.timer = None, None
        warnings.simplefilter("ignore")  # outcome() records them; stderr is not read

    def call(self, row):
        x = matrix_column(row.kind, row.cells, "p" if row.text == "prod(x)" else "x")
        args = {"x": x}
        if row.weights:
            args["w"] = matrix_column(row.weights, row.cells, "w")
        if "y" in row.text:
            args["y"] = matrix_column("float64", row.cells, "y")
        if row.direct is None:
            return functools.partial(self.engine.solve, row.text, args)
        name, *rest = row.direct
        rest = [args["w"] if arg == "w" else arg for arg in rest]
        return functools.partial(getattr(self.module, name), x, *rest)

    def answer(self, line):
        verb, label = line.split(" ", 1)
        if verb == "value":
            return outcome(self.call(self.rows[label]))
        call = self.call(self.rows[label])
        if label != self.label:
            # A call that takes a tenth of a timing or more is timed alone, and its first timing,
            # cold, is one of the row's: the least of them leaves it out. Over 1e6 cells it saves
            # a call of up to a few tenths of a second.
            timer = timeit.Timer(call)
            took = timer.timeit(1)
            if took >= MATRIX_TARGET / 10:
                self.label, self.timer = label, (timer, max(1, round(MATRIX_TARGET / took)))
                return took
            self.label, self.timer = label, timer_of(call, MATRIX_TARGET)
        timer, number = self.timer
        took = timer.timeit(number)
        if took < MATRIX_TARGET / 10:  # the first call was slow as the first (a parse, say)
            self.timer = timer_of(call, MATRIX_TARGET)
        return took / number


def run_matrix(opts):
    """The matrix over --builds: each round starts a server of each build, pinned to one CPU,
    all alive together; the first round checks each row's outcome in every build, then each
    row is timed `repeat` times in each server in turn (which goes first alternating), and a
    server's figure for the row is the least of its timings."""
    started = time.monotonic()
    rows = [row for row in matrix_rows(opts.sizes) if re.search(opts.only, row.label)]
    cpu = max(os.sched_getaffinity(0)) if opts.cpu is None else opts.cpu
    builds = range(len(opts.builds))
    outcomes, least, turn = {}, {row.label: [[] for _ in builds] for row in rows}, 0
    for round_ in range(opts.rounds):
        servers = Servers(opts.builds, ["--matrix", "--cpu", str(cpu), "--sizes", *opts.sizes])
        for i in builds:  # none times while another starts on the same CPU
            servers.answer(i)
        for k, row in enumerate(rows):
            if k and row.cells != rows[k - 1].cells:
                print(f"round {round_ + 1}, {rows[k - 1].cells} cells: "
                      f"{time.monotonic() - started:.0f} s", file=sys.stderr, flush=True)
            if round_ == 0:
                outcomes[row.label] = [servers.ask(i, f"value {row.label}") for i in builds]
            if any(text.startswith("raises ") for text in outcomes[row.label]) or (
                    row.cells >= MILLION and round_ >= opts.big_rounds):
                continue
            samples = [[] for _ in builds]
            repeat = opts.repeat if row.cells < MILLION else max(2, opts.repeat // 4)
            for _ in range(repeat):
                for i in turns(len(builds), turn):
                    samples[i].append(servers.ask(i, f"time {row.label}"))
                turn += 1
            for i in builds:
                least[row.label][i].append(min(samples[i]))
        servers.close()
        print(f"round {round_ + 1} of {opts.rounds}: {time.monotonic() - started:.0f} s",
              file=sys.stderr, flush=True)
    print_matrix(opts, rows, outcomes, least, cpu, time.monotonic() - started)


def print_matrix(opts, rows, outcomes, least, cpu, seconds):
    """The summary, the rows whose outcome differs between the builds, those that warn, and for
    each later build the rows above --limit (with --all every row), each row's ratio the median
    over the rounds of its least time in that build over its least time in the first."""
    measured = [row.label for row in rows if least[row.label][0]]
    refused = [label for label, texts in outcomes.items()
               if len(set(texts)) == 1 and texts[0].startswith("raises ")]  # fmt: skip
    differ = [label for label, texts in outcomes.items() if len(set(texts)) > 1]
    warn = [label for label, texts in outcomes.items() if any("; warns " in t for t in texts)]
    for i, path in enumerate(opts.builds):
        print(f"build {i}: {path}")
    print(f"matrix: {len(rows)} rows ({', '.join(opts.sizes)} cells), one CPU ({cpu}), "
          f"{opts.rounds} rounds ({min(opts.rounds, opts.big_rounds)} over 1e6 cells), "
          f"{seconds / 60:.1f} min: {len(measured)} measured, "
          f"{len(refused)} raise alike in every build, {len(differ)} differ, {len(warn)} warn")
    for title, labels in [("values differ", differ), ("warn", warn)]:
        if labels:
            print(f"\n{title}:")
        for label in labels:
            print(f"  {label}\n" + "".join(f"    {i}: {text[:300]}\n"
                                           for i, text in enumerate(outcomes[label])), end="")
    for i in range(1, len(opts.builds)):
        head = f"{'ratio':>7}{'±%':>6}{'lowest':>8}{'highest':>8}{'time 0':>13}"
        head += f"{f'time {i}':>13}  row"
        figures = {}
        for label in measured:
            ratios = [new / old for new, old in zip(least[label][i], least[label][0])]
            quartiles = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else [ratios[0]] * 3
            middle = statistics.median(ratios)
            figures[label] = (middle, (quartiles[2] - quartiles[0]) / 2 / middle, min(ratios),
                              max(ratios), statistics.median(least[label][0]),
                              statistics.median(least[label][i]))  # fmt: skip
        above = sorted((f for f in figures if figures[f][0] > opts.limit),
                       key=lambda label: -figures[label][0])  # fmt: skip
        worst = max(figures, key=lambda label: figures[label][0], default=None)
        steady = sum(figures[label][2] > opts.limit for label in above)
        print(f"\nbuild {i} over build 0: {len(above)} of {len(figures)} rows above {opts.limit} "
              f"({steady} in every round)"
              + (f", the worst {figures[worst][0]:.3f} ({worst})" if worst else ""))
        for title, labels in [(f"above {opts.limit}", above), ("every row", measured)]:
            if not labels or (title == "every row" and not opts.all):
                continue
            print(f"\n{title}:\n{head}")
            for label in labels:
                ratio, spread, low, high, old, new = figures[label]
                print(f"{ratio:7.3f}{spread * 100:6.1f}{low:8.3f}{high:8.3f}{shown(old):>13}"
                      f"{shown(new):>13}  {label}")
    if opts.all and refused:
        print("\nraise alike in every build:")
        for label in refused:
            print(f"  {label}: {outcomes[label][0][:200]}")


def child(args, path=None):
    """What this file prints, as JSON, run with `args` in a process of its own under the
    PYTHONPATH `path` (by default this one's); its failure ends this run with its message."""
    env = dict(os.environ) if path is None else dict(os.environ, PYTHONPATH=path)
    command = [sys.executable, __file__, *args]
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    if done.returncode:
        under = f" under {path}" if path else ""
        raise SystemExit(f"bench_core.py {' '.join(args)}{under} failed:\n{done.stderr}")
    return json.loads(done.stdout)


def compare_values(values):
    """Each build's `values` (a dict per build, already checked against numpy's in its process)
    against the first build's."""
    differ = [f"{key}: {', '.join(repr(v.get(key)) for v in values)}"
              for key in values[0] if any(v.get(key) != values[0][key] for v in values[1:])]
    if differ or any(v.keys() != values[0].keys() for v in values):
        raise SystemExit("values that differ between the builds:\n  " + "\n  ".join(differ))


def peaks(labels, path=None):
    """The peak of each of `labels` under the PYTHONPATH `path`, each measured in a process of
    its own."""
    return {label: child(["--peak", label], path) for label in labels}


def over_runs(runs, key, over=None):
    """The median over a build's runs of the figure `key`, or of its ratio to the figure `over`
    of the same run."""
    if over is None:
        return statistics.median(run[key] for run in runs)
    return statistics.median(run[key] / run[over] for run in runs)


def print_gaps(runs, build_peaks, np_peaks, families):
    """The gap section: `runs` holds each build's runs of measure_gaps, `build_peaks` each
    build's peaks."""
    several = len(runs) > 1
    builds = range(len(runs))

    def header(title, kinds):
        columns = ""
        for i in builds:
            columns += f"{f'clean {i}' if several else 'clean':>12}{'  ratio' if several else ''}"
            columns += "".join(f"{kind:>8}" for kind in kinds)
        print(f"\n{title:<34}{'cells':>6}{columns}")

    def row(label, size, key, kinds):
        cleans = [over_runs(r, key + "clean") for r in runs]
        cells = ""
        for r, clean in zip(runs, cleans):
            cells += shown(clean) + (f"{clean / cleans[0]:7.3f}" if several else "")
            cells += "".join(f"{over_runs(r, key + kind, key + 'clean'):8.2f}" if key + kind in r[0]
                             else f"{'':8}" for kind in kinds)  # fmt: skip
        print(f"{label:<34}{size:>6}{cells}")

    def print_peaks(title, labels, unit, numpy=None):
        columns = "".join(f"{f'MB {i}' if several else 'MB':>9}{'x col':>7}" for i in builds)
        beside = f"{'routine':>14}{'MB':>9}{'x col':>7}" if numpy else ""
        print(f"\n{title:<34}{columns}{beside}")
        for label, name in labels:
            cells = "".join(f"{p[label] / 1e6:9.1f}{p[label] / unit:7.2f}" for p in build_peaks)
            routine = numpy(label) if numpy else None
            if routine is not None:
                spent = np_peaks["np|" + label]
                cells += f"{'np.' + routine.__name__:>14}{spent / 1e6:9.1f}{spent / unit:7.2f}"
            print(f"{name:<34}{cells}")

    gapped = GAP_KINDS[1:]
    for dtype in [f for f in FLOAT_TYPES if f in families]:
        header(f"{dtype}, gapped / clean", gapped)
        for label in GAP_ROWS:
            for size in ["1e6"] if label in ONLY_1E6 else GAP_SIZES:
                row(label, size, f"{dtype}|{label}|{size}|", gapped)

        ratios = "".join(f"{f'{kind} {i}' if several else kind:>10}" for i in builds
                         for kind in gapped)  # fmt: skip
        print(f"\n{f'engine / numpy, {dtype}':<34}{'cells':>6}{'routine':>14}"
              + "".join(f"{'np ' + kind:>12}" for kind in gapped) + ratios)  # fmt: skip
        for label, (*_, routine) in GAP_ROWS.items():
            if routine is None:
                continue
            for size in ["1e6"] if label in ONLY_1E6 else GAP_SIZES:
                key = f"{dtype}|{label}|{size}|"
                every = [r for build in runs for r in build]
                times = "".join(shown(over_runs(every, f"np|{key}{kind}")) for kind in gapped)
                cells = "".join(f"{over_runs(r, key + kind, f'np|{key}{kind}'):10.2f}"
                                for r in runs for kind in gapped)  # fmt: skip
                print(f"{label:<34}{size:>6}{'np.' + routine.__name__:>14}{times}{cells}")

        labels = [(f"{dtype}|{label}", label) for label in GAP_ROWS]
        print_peaks(f"peak added, 1e6 {dtype} 1% NaN", labels, column_bytes(dtype),
                    lambda label: GAP_ROWS[label.split("|")[1]][3])

    if "integer" in families:
        columns = "".join(f"{f'f64 std {i}' if several else 'f64 std':>12}"
                          + ("  ratio" if several else "")
                          + "".join(f"{dtype:>12}{'/ f64':>7}" for dtype in INTEGER_TYPES)
                          for i in builds)  # fmt: skip
        print(f"\n{'integer over float64 std(x)':<34}{'cells':>6}{columns}")
        for text in INTEGER_FORMULAS:
            for size in INTEGER_SIZES:
                key, std = f"integer|{text}|{size}|", f"integer|std(x)|{size}|float64"
                stds = [over_runs(r, std) for r in runs]
                cells = ""
                for r, s in zip(runs, stds):
                    cells += shown(s) + (f"{s / stds[0]:7.3f}" if several else "")
                    cells += "".join(shown(over_runs(r, key + dtype))
                                     + f"{over_runs(r, key + dtype, std):7.2f}"
                                     for dtype in INTEGER_TYPES)  # fmt: skip
                print(f"{text:<34}{size:>6}{cells}")
        text, size, most = INTEGER_TARGET
        key, std = f"integer|{text}|{size}|int64", f"integer|std(x)|{size}|float64"
        figures = ", ".join(f"{over_runs(r, key, std):.2f}" for r in runs)
        print(f"int64 {text} over {size} cells over float64's: {figures} (target: at most {most})")
        labels = [(f"integer|{text}|int64", f"{text}, int64") for text in INTEGER_PEAKS]
        print_peaks("peak added, 1e6 cells", labels, column_bytes("int64"))
        print("(target: no buffer the size of the column, well under 1 x col)")

    if "objects" in families:
        header("lists and object arrays, gapped / clean", list(CONTAINER_GAPS))
        for name, (_, _, sizes) in CONTAINERS.items():
            for text in CONTAINER_FORMULAS:
                for size in sizes:
                    row(f"{text}, {name}", size, f"objects|{text}, {name}|{size}|",
                        list(CONTAINER_GAPS))
        most_mb, most_time = LIST_TARGETS
        columns = "".join(f"{f'clean {i}' if several else 'clean':>9}{'None':>8}{'diff':>8}"
                          f"{'time':>7}" for i in builds)  # fmt: skip
        print(f"\n{'peak added, list of 1e6 floats':<34}{columns}")
        for text in CONTAINER_FORMULAS:
            cells = ""
            for r, p in zip(runs, build_peaks):
                clean, gap = p[f"objects|{text}|clean"] / 1e6, p[f"objects|{text}|None"] / 1e6
                key = f"objects|{text}, list of floats|1e6|"
                cells += f"{clean:9.1f}{gap:8.1f}{gap - clean:8.1f}"
                cells += f"{over_runs(r, key + 'None', key + 'clean'):7.2f}"
            print(f"{text:<34}{cells}")
        print(f"(MB; time: None over clean. Target: diff within {most_mb} MB, time at most "
              f"{most_time})")

    labels = [(f"float64|{label}", label) for label in CALIBRATION]
    print_peaks("peak added, 1e6 float64 clean", labels, column_bytes("float64"))
    wrong = []
    for label in CALIBRATION:
        low, high = CALIBRATION[label][1]
        spent = [p[f"float64|{label}"] / column_bytes("float64") for p in build_peaks]
        wrong += [f"{label}: {s:.2f} x col, not in [{low}, {high}]" for s in spent
                  if not low <= s <= high]  # fmt: skip
    if wrong:
        wrong.insert(0, "the peaks do not measure what a solve allocates:")
        raise SystemExit("\n  ".join(wrong))


def print_floors(runs):
    """The --floors section: `runs` holds each build's runs of measure_floors, round by round.
    Each row's figure in a run is the least of its timings over the least of the bare x's timed
    just before them, and beside the first build's, the same over the least of the host's floors
    (the call's cost over code that no build's placement moves; in one process too). A build's
    figure is the median over its runs. Each later build's ratio to
    the first is the median over the rounds of the ratio of the two runs of that round, beside
    half the spread of the middle half of those ratios (in per cent), the same ratio of the
    least times alone (which the machine's speed moves too) and of the figures over the host's
    floor (with its spread); the bare x's row gives the ratio of the bare x's own times, each
    run's the median of its bare x's, and of the bare x over the host's floor."""

    def paired(build, figure):
        ratios = [figure(a) / figure(b) for a, b in zip(build, runs[0])]
        quartiles = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else [1.0] * 3
        middle = statistics.median(ratios)
        return middle, (quartiles[2] - quartiles[0]) / 2 / middle

    def bare(run):
        return statistics.median(run["seconds"][k] / run["over"][k] for k in run["over"])

    def bare_over_host(run):
        return statistics.median(run["over_host"][k] / run["over"][k] for k in run["over"])

    later = f"{'ratio':>8}{'±%':>6}{'time':>7}{'host':>7}{'±%':>6}"
    columns = "".join(f"{f'over x {i}':>12}" + (later if i else f"{'over host 0':>12}")
                      for i in range(len(runs)))  # fmt: skip
    print(f"\n{'over bare x (least, median)':<42}{'time 0':>12}{columns}")
    cells = f"{'':12}{statistics.median(map(bare_over_host, runs[0])):12.2f}"
    for build in runs[1:]:
        ratio, _ = paired(build, bare)
        host, spread = paired(build, bare_over_host)
        cells += f"{'':12}{'':8}{'':6}{ratio:7.3f}{host:7.3f}{spread * 100:6.1f}"
    print(f"{'bare x':<42}{shown(statistics.median(map(bare, runs[0])))}{cells}")
    for key in runs[0][0]["over"]:
        seconds = statistics.median(run["seconds"][key] for run in runs[0])
        cells = ""
        for i, build in enumerate(runs):
            cells += f"{statistics.median(run['over'][key] for run in build):12.2f}"
            if not i:
                cells += f"{statistics.median(run['over_host'][key] for run in build):12.2f}"
            if i:
                ratio, spread = paired(build, lambda run: run["over"][key])
                time_ratio, _ = paired(build, lambda run: run["seconds"][key])
                host, host_spread = paired(build, lambda run: run["over_host"][key])
                cells += f"{ratio:8.3f}{spread * 100:6.1f}{time_ratio:7.3f}"
                cells += f"{host:7.3f}{host_spread * 100:6.1f}"
        print(f"{key:<42}{shown(seconds)}{cells}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--builds", nargs="+", metavar="PYTHONPATH")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--repeat", type=int,
                        help="timings of a row in a round (default: 5; --matrix 9, a quarter of it "
                             "over 1e6 cells or more, 2 at least)")
    parser.add_argument("--shapes", nargs="+", choices=SHAPES, metavar="SHAPE",
                        help="the shapes to time (default: all, and the gaps)")
    parser.add_argument("--gaps", nargs="*", choices=GAP_FAMILIES, metavar="FAMILY",
                        help="time the columns with gaps of these families (default: all of "
                             f"{', '.join(GAP_FAMILIES)}), alone unless with --shapes")
    parser.add_argument("--floors", action="store_true",
                        help="time calls over the bare x of the same process (alone, unless "
                             "with --shapes or --gaps)")
    parser.add_argument("--matrix", action="store_true",
                        help="every numeric column under every reading function, the second "
                             "build over the first (needs two --builds)")
    parser.add_argument("--sizes", nargs="+", default=MATRIX_SIZES, metavar="CELLS",
                        help=f"--matrix: these sizes only (default: {' '.join(MATRIX_SIZES)})")
    parser.add_argument("--big-rounds", type=int, default=3, metavar="N",
                        help="--matrix: rows of 1e6 cells or more in the first N rounds only "
                             "(default: 3; a round of them takes about seven minutes, one of the "
                             "rest about one)")
    parser.add_argument("--only", default="", metavar="REGEX",
                        help="--matrix: the rows whose label this finds only")
    parser.add_argument("--limit", type=float, default=1.05,
                        help="--matrix: the ratios printed (default: above 1.05)")
    parser.add_argument("--all", action="store_true", help="--matrix: print every row too")
    parser.add_argument("--cpu", type=int,
                        help="pin each build's process to this CPU (--matrix: by default the "
                             "last; --floors: unpinned by default)")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--values", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--peak", help=argparse.SUPPRESS)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    opts.repeat = opts.repeat or (9 if opts.matrix else 5)
    if opts.matrix and not opts.serve:
        if len(opts.builds or []) < 2:
            parser.error("--matrix compares builds: give two --builds (the same twice for A/A)")
        run_matrix(opts)
        return
    alone = not opts.shapes and opts.gaps is None and not opts.floors
    shapes = opts.shapes or (list(SHAPES) if alone else [])
    families = [f for f in GAP_FAMILIES if f in (opts.gaps or GAP_FAMILIES)]
    if opts.gaps is None and not alone:
        families = []
    if opts.peak:
        print(json.dumps(peak(opts.peak)))
        return
    if opts.values:
        print(json.dumps(gap_values(families)))
        return
    if opts.serve:
        if opts.cpu is not None:  # as `taskset -c CPU` would
            os.sched_setaffinity(0, {opts.cpu})
        if opts.matrix:
            serve("ready", MatrixServer(opts.sizes).answer)
        else:
            rows = FloorTimer()
            serve(rows.values, rows.time)
        return
    if not opts.builds:
        if families:
            gap_values(families)
        figures = measure(opts.repeat, shapes) if shapes else {}
        if opts.json:
            print(json.dumps(figures | (measure_gaps(opts.repeat, families) if families else {})))
            return
        for name, seconds in figures.items():
            print(f"{name:<34}{shown(seconds)}")
        print_large(figures)
        if families:
            print_gaps([[measure_gaps(opts.repeat, families)]], [peaks(peak_labels(families))],
                       peaks(peak_labels(families, numpy=True)), families)  # fmt: skip
        if opts.floors:
            print_floors([[measure_floors(opts.repeat)]])
        return
    if families:
        compare_values([child(["--values", "--gaps", *families], path) for path in opts.builds])
    # Each build's runs, by its place in --builds (the same path may be given twice). Each round
    # runs every build in a process of its own, in turn, the order reversed every other round.
    runs = [[] for _ in opts.builds]
    gap_runs = [[] for _ in opts.builds]
    floor_runs = [[] for _ in opts.builds]
    repeat = ["--json", "--repeat", str(opts.repeat)]
    for round_ in range(opts.rounds):
        order = list(enumerate(opts.builds))
        for i, path in order[:: -1 if round_ % 2 else 1]:
            if shapes:
                runs[i].append(child([*repeat, "--shapes", *shapes], path))
            if families:
                gap_runs[i].append(child([*repeat, "--gaps", *families], path))
        if opts.floors:
            for i, run in enumerate(floor_round(opts.builds, opts.repeat, round_, opts.cpu)):
                floor_runs[i].append(run)
    if opts.floors:
        compare_values([run[0]["values"] for run in floor_runs])
    for i, path in enumerate(opts.builds):
        print(f"build {i}: {path}")
    columns = "".join(f"{f'build {i}':>14}{'ratio':>7}" for i in range(len(runs)))
    if shapes:
        print(f"{'shape':<34}{columns}")
    for name in shapes:
        medians = [statistics.median(r[name] for r in build) for build in runs]
        cells = "".join(f"{m * 1e6:11.3f} µs{m / medians[0]:7.3f}" for m in medians)
        print(f"{name:<34}{cells}")
    # Each one-call shape over the bare `x` measured in the same process, the median over the
    # rounds, beside its ratio to the first build's.
    if shapes:
        print(f"\n{'over bare x':<34}{columns}")
    over_x = ONE_CALL + [n for n in SHAPES if ", 10 " in n]
    for name in [n for n in over_x if n in shapes and "x" in shapes]:
        over = [statistics.median(r[name] / r["x"] for r in build) for build in runs]
        cells = "".join(f"{o:14.3f}{o / over[0]:7.3f}" for o in over)
        print(f"{name:<34}{cells}")
    if families:
        build_peaks = [peaks(peak_labels(families), path) for path in opts.builds]
        print_gaps(gap_runs, build_peaks, peaks(peak_labels(families, numpy=True)), families)
    if opts.floors:
        print_floors(floor_runs)


if __name__ == "__main__":
    main()
