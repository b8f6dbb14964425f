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

After them, columns with gaps (--gaps: these alone, about a minute). Float64 columns of 10, 1e4 and
1e6 cells, each clean, with NaN in the middle cell, with NaN in every 100th cell (1%, from the
first: over 10 cells the first alone) and with +inf in the middle cell, every one's cells starting
on a 64-byte boundary (AVX-512 sums read such a column faster), under `sum(x)`, `prod(x)`,
`mean(x)`, `std(x)`, `var(x)`, `average(x)`, `average(x, w)` (w positive, clean, and gapped as x
is), `max(x)`, `min(x)`, `absmax(x)`, `median(x)`, `percentile(x, 90)`, `quantile(x, 0.9)` and
`mean(a) - mean(b)` (both gapped alike). `prod` runs over cells of 1 + 1e-3 of a standard normal,
whose product stays in range, and in a row of its own over 1e6 standard normals, whose product
underflows. Each printed row gives the clean column's time and each gapped column's over it: all of
a row's columns are timed in turn in each of --repeat rounds of about 20 ms in one process, and the
medians compared. Then the engine over numpy's NaN-ignoring routine over the same gapped column,
timed in the same rounds (`np.nansum`, `np.nanprod`, `np.nanmean`, `np.nanstd`, `np.nanvar`,
`np.nanmax`, `np.nanmin`, `np.nanmedian`): a comparison of cost only, for `mean`, `std`, `var` and
`median` count a gap (NaN, an infinity, None) as 0, where numpy's routines leave it out and so work
out another statistic. Then lists of floats and object arrays of 10 and 1e4 cells with None or NaN
in the middle cell, over the same without the gap (`sum`, `mean`, `std`, `median`, `max`). Last,
the resident memory one solve adds at its peak over 1e6 cells with 1% NaN, in MB and in columns of
8 MB (a formula of two columns is still counted in columns of one), each measured in a fresh
process (see peak()), beside numpy's routine's; above them `len(x)` and `sum(x * 2.0)` over a clean
column, which must come to about 0 and 1 column, or the run fails. Before any timing every value is
checked, and a value that differs ends the run: `sum` and `prod` against `np.nansum` and
`np.nanprod`, the statistics that count a gap as 0 against numpy's over the column with 0 for each
NaN and infinity, `max`, `min` and `absmax` against numpy's over the cells that are not NaN (over a
column with +inf, only between builds), each exactly, or None where numpy's answer is NaN or
infinite; with --builds, each build's value against the first's.

    PYTHONPATH=build/dev:kit python bench/bench_core.py [--gaps]
    python bench/bench_core.py --builds build/old:kit build/dev:kit [--rounds 7]
    python bench/bench_core.py --builds ... --shapes x 'exp(x)' 'sum(x)' --rounds 21
    python bench/bench_core.py --builds build/old:kit build/dev:kit --gaps --rounds 3

With --builds (each a PYTHONPATH), each round runs every build in a process of its own, one
after the other, so that a change in the machine's load moves them alike; the medians over the
rounds are printed, each build's beside its ratio to the first's, and then each one-call shape
and each formula over 10 cells over the bare `x` of the same process (the call's own cost, whatever the machine's speed),
likewise. With the gaps, each round runs the gap timings once in each build's process: each
build's clean time is printed beside its ratio to the first build's, and each ratio to the clean
column (or to numpy) is the median of the ratios of the rounds; the peaks are measured once for
each build. A process's figures move by several per cent with where its code and data fall in
the caches: compare builds over many rounds.
"""

import argparse
import functools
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


# Columns with gaps. A column holds each kind of gap of GAP_KINDS: none, NaN in the middle cell,
# NaN in every 100th cell (from the first: over 10 cells only the first), +inf in the middle cell.
GAP_KINDS = ["clean", "1 NaN", "1% NaN", "+inf"]
GAP_SIZES = {"10": 10, "1e4": 10_000, "1e6": 1_000_000}
COLUMN_BYTES = 8 * 1_000_000


def aligned(column):
    """A copy of the float64 `column` whose cells start on a 64-byte boundary. AVX-512 sums read
    a column whose cells start there about a fifth faster over 1e4 cells: every column starts
    there, so that where the allocator put one does not weigh in its ratios."""
    room = np.empty(column.size + 8)
    skip = (-room.ctypes.data % 64) // 8
    out = room[skip : skip + column.size]
    out[:] = column
    return out


def with_gap(column, kind):
    """A copy of the float64 `column` with the gap of `kind`, its cells on a 64-byte boundary."""
    out = aligned(column)
    if kind == "1 NaN":
        out[len(out) // 2] = np.nan
    elif kind == "1% NaN":
        out[::100] = np.nan
    elif kind == "+inf":
        out[len(out) // 2] = np.inf
    return out


def gap_columns(cells, kinds=GAP_KINDS):
    """The columns of the gap rows for each kind of gap: standard normals x, a and b, p = 1 +
    1e-3 of a standard normal (its product stays in range), positive weights w, and v, the same
    weights without a gap."""
    rng = np.random.default_rng(11)
    clean = {"x": rng.standard_normal(cells), "p": 1.0 + 1e-3 * rng.standard_normal(cells),
             "w": 0.5 + rng.random(cells), "a": rng.standard_normal(cells),
             "b": rng.standard_normal(cells)}  # fmt: skip
    columns = {kind: {k: with_gap(v, kind) for k, v in clean.items()} for kind in kinds}
    weights = aligned(clean["w"])
    for kind in kinds:
        columns[kind]["v"] = weights
    return columns


def absmax(column):
    return column[np.argmax(np.abs(column))]


# Each row: the formula, the column of each of its variables, how its value is checked and the
# numpy routine beside it. The check is (rule, routine): "zero" for the statistics that count a
# gap as 0 (the routine over the columns with 0 for every NaN and infinity), "nan" for those that
# skip NaN as numpy's nan-routines do (the routine over the columns as they are), "skip" for those
# that leave the gaps out (the routine over the cells that are not NaN; over a column with +inf
# only the builds are compared).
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

# Lists of floats and object arrays with a gap of None or NaN in the middle cell.
CONTAINER_GAPS = {"None": None, "NaN": float("nan")}
CONTAINER_KINDS = ["clean", *CONTAINER_GAPS]
CONTAINER_SIZES = {"10": 10, "1e4": 10_000}
CONTAINERS = {"list": list, "object array": lambda cells: np.array(cells, dtype=object)}
CONTAINER_FORMULAS = {
    "sum(x)": ("nan", np.nansum),
    "mean(x)": ("zero", np.mean),
    "std(x)": ("zero", np.std),
    "median(x)": ("zero", np.median),
    "max(x)": ("skip", np.max),
}

# Formulas whose peak memory tells whether a measure sees what the engine allocates: the length,
# which allocates nothing, and the sum of a product, which allocates the product's array (the
# copy of the column that cumsum(x) makes comes back as a list of Python floats, about 5 times
# the column more).
CALIBRATION = {
    "len(x), clean": ("len(x)", (0.0, 0.05)),
    "sum(x * 2.0), clean": ("sum(x * 2.0)", (0.9, 1.3)),
}


def container_cells(cells, kind):
    """A list of `cells` floats with the gap of `kind` in its middle cell."""
    out = np.random.default_rng(13).standard_normal(cells).tolist()
    if kind != "clean":
        out[cells // 2] = CONTAINER_GAPS[kind]
    return out


def zero_filled(column):
    return np.where(np.isfinite(column), column, 0.0)


def expected(check, columns):
    """numpy's answer for a row's value, or None where only the builds are compared."""
    rule, routine = check
    with np.errstate(invalid="ignore"):
        if rule == "zero":
            return routine(*map(zero_filled, columns))
        if rule == "nan":
            return routine(*columns)
        if any(np.isinf(c).any() for c in columns):
            return None
        return routine(*(c[~np.isnan(c)] for c in columns))


def agrees(value, reference):
    """The engine's `value` is numpy's `reference`: the same number, or None where numpy's answer
    is NaN or an infinity, which a result gives as None."""
    if not np.isfinite(reference):
        return value is None
    return value is not None and value == reference


def gap_values():
    """The value of each gap row and container formula, checked against numpy's; SystemExit
    names every one that differs."""
    import helpers  # noqa: F401  (loading order: helpers, then expression)
    import expression

    engine = expression.Expression()
    values, wrong = {}, []

    def keep(key, value, check, columns):
        values[key] = value
        reference = expected(check, columns)
        if reference is not None and not agrees(value, reference):
            wrong.append(f"{key}: {value!r}, numpy {check[0]}: {reference!r}")

    for size, cells in GAP_SIZES.items():
        columns = gap_columns(cells)
        for label, (text, names, check, _) in GAP_ROWS.items():
            if label in ONLY_1E6 and size != "1e6":
                continue
            for kind in GAP_KINDS:
                args = {v: columns[kind][c] for v, c in names.items()}
                with np.errstate(invalid="ignore"):  # as in measure_gaps
                    value = engine.solve(text, args)
                keep(f"{label}|{size}|{kind}", value, check, list(args.values()))
    for size, cells in CONTAINER_SIZES.items():
        for kind in CONTAINER_KINDS:
            plain = container_cells(cells, kind)
            as_floats = np.array([np.nan if c is None else c for c in plain])
            for name, container in CONTAINERS.items():
                args = {"x": container(plain)}
                for text, check in CONTAINER_FORMULAS.items():
                    key = f"{text}, {name}|{size}|{kind}"
                    keep(key, engine.solve(text, args), check, [as_floats])
    if wrong:
        raise SystemExit("values that differ from numpy's:\n  " + "\n  ".join(wrong))
    return values


TARGET = 0.02  # seconds of one timing of one call


def interleaved(calls, rounds):
    """The median over `rounds` of the seconds per call of each of `calls`, timed in turn in
    every round, so that a change in the machine's load moves them alike."""
    timers = {}
    for key, call in calls.items():
        timer, number = timeit.Timer(call), 1
        timer.timeit(1)
        while (took := timer.timeit(number)) < TARGET / 10:
            number *= 10
        timers[key] = (timer, max(1, round(number * TARGET / took)))
    samples = {key: [] for key in calls}
    for _ in range(rounds):
        for key, (timer, number) in timers.items():
            samples[key].append(timer.timeit(number) / number)
    return {key: statistics.median(times) for key, times in samples.items()}


def measure_gaps(rounds):
    """Seconds per solve of each gap row over each kind of gap, beside numpy's nan-routine over
    the same gapped column, and of each container formula; keys as gap_values' ("np|" before
    numpy's)."""
    import helpers  # noqa: F401  (loading order: helpers, then expression)
    import expression

    engine = expression.Expression()
    figures = {}
    # A product over a column with +inf that has underflowed meets inf * 0, and numpy would warn
    # on every call (of nanprod, and of the engine's prod, which goes through numpy there).
    with np.errstate(invalid="ignore"):
        for size, cells in GAP_SIZES.items():
            columns = gap_columns(cells)
            for label, (text, names, _, routine) in GAP_ROWS.items():
                if label in ONLY_1E6 and size != "1e6":
                    continue
                calls = {}
                for kind in GAP_KINDS:
                    args = {v: columns[kind][c] for v, c in names.items()}
                    calls[f"{label}|{size}|{kind}"] = functools.partial(engine.solve, text, args)
                    if routine is not None and kind != "clean":
                        calls[f"np|{label}|{size}|{kind}"] = functools.partial(routine, args["x"])
                figures.update(interleaved(calls, rounds))
    for size, cells in CONTAINER_SIZES.items():
        for text in CONTAINER_FORMULAS:
            for name, container in CONTAINERS.items():
                calls = {}
                for kind in CONTAINER_KINDS:
                    args = {"x": container(container_cells(cells, kind))}
                    call = functools.partial(engine.solve, text, args)
                    calls[f"{text}, {name}|{size}|{kind}"] = call
                figures.update(interleaved(calls, rounds))
    return figures


def memory(field):
    """A field of /proc/self/status in bytes (VmRSS: resident now, VmHWM: its peak)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise SystemExit(f"no {field} in /proc/self/status")


def peak(label):
    """The resident memory that one call of `label` adds at its peak over columns of 1e6 cells
    with 1% NaN (over clean ones for CALIBRATION): a gap row's solve, or with "np|" before it the
    row's numpy routine.

    Resident memory counts what C++ allocates, which tracemalloc does not see. Its peak is
    reset just before the call through /proc/self/clear_refs and read from VmHWM; ru_maxrss
    would not do: it never falls, and a process started by a large one inherits that one's."""
    import ctypes
    import gc

    if label in CALIBRATION:
        text, names, kind, routine = CALIBRATION[label][0], {"x": "x"}, "clean", None
    else:
        text, names, _, routine = GAP_ROWS[label.removeprefix("np|")]
        kind = "1% NaN"
    if label.startswith("np|"):

        def call(args):
            return routine(args["x"])

    else:
        import helpers  # noqa: F401  (loading order: helpers, then expression)
        import expression

        engine = expression.Expression()
        call = functools.partial(engine.solve, text)
        small = gap_columns(10, [kind])[kind]
        call({v: small[c] for v, c in names.items()})  # the parse, and what a first solve sets up
    columns = gap_columns(1_000_000, [kind])[kind]
    args = {v: columns[c] for v, c in names.items()}
    del columns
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


def compare_values(paths):
    """Each build's gap values, checked against numpy's in its process, and against the first
    build's here."""
    values = [child(["--values"], path) for path in paths]
    differ = [f"{key}: {', '.join(repr(v.get(key)) for v in values)}"
              for key in values[0] if any(v.get(key) != values[0][key] for v in values[1:])]
    if differ or any(v.keys() != values[0].keys() for v in values):
        raise SystemExit("values that differ between the builds:\n  " + "\n  ".join(differ))


def peaks(path=None):
    """The peak each gap row's solve adds under the PYTHONPATH `path` (and each calibration
    formula's), each measured in a process of its own."""
    return {label: child(["--peak", label], path) for label in [*CALIBRATION, *GAP_ROWS]}


def numpy_peaks():
    return {label: child(["--peak", f"np|{label}"]) for label, row in GAP_ROWS.items() if row[3]}


def over_runs(runs, key, over=None):
    """The median over a build's runs of the figure `key`, or of its ratio to the figure `over`
    of the same run."""
    if over is None:
        return statistics.median(run[key] for run in runs)
    return statistics.median(run[key] / run[over] for run in runs)


def print_gaps(runs, build_peaks, np_peaks):
    """The gap section: `runs` holds each build's runs of measure_gaps, `build_peaks` each
    build's peaks."""
    several = len(runs) > 1

    def header(title, kinds):
        columns = ""
        for i in range(len(runs)):
            columns += f"{f'clean {i}' if several else 'clean':>12}{'  ratio' if several else ''}"
            columns += "".join(f"{kind:>8}" for kind in kinds)
        print(f"\n{title:<26}{'cells':>6}{columns}")

    def row(label, size, key, kinds):
        cleans = [over_runs(r, key + "clean") for r in runs]
        cells = ""
        for r, clean in zip(runs, cleans):
            cells += shown(clean) + (f"{clean / cleans[0]:7.3f}" if several else "")
            cells += "".join(f"{over_runs(r, key + kind, key + 'clean'):8.2f}" for kind in kinds)
        print(f"{label:<26}{size:>6}{cells}")

    gapped = GAP_KINDS[1:]
    header("float64, gapped / clean", gapped)
    for label in GAP_ROWS:
        for size in ["1e6"] if label in ONLY_1E6 else GAP_SIZES:
            row(label, size, f"{label}|{size}|", gapped)

    ratios = "".join(f"{f'{kind} {i}' if several else kind:>10}"
                     for i in range(len(runs)) for kind in gapped)
    print(f"\n{'engine / numpy':<26}{'cells':>6}{'routine':>14}"
          + "".join(f"{'np ' + kind:>12}" for kind in gapped) + ratios)
    for label, (*_, routine) in GAP_ROWS.items():
        if routine is None:
            continue
        for size in ["1e6"] if label in ONLY_1E6 else GAP_SIZES:
            key = f"{label}|{size}|"
            every = [r for build in runs for r in build]
            times = "".join(shown(over_runs(every, f"np|{key}{kind}")) for kind in gapped)
            cells = "".join(f"{over_runs(r, key + kind, f'np|{key}{kind}'):10.2f}"
                            for r in runs for kind in gapped)
            print(f"{label:<26}{size:>6}{'np.' + routine.__name__:>14}{times}{cells}")

    header("lists, gapped / clean", list(CONTAINER_GAPS))
    for name in CONTAINERS:
        for text in CONTAINER_FORMULAS:
            for size in CONTAINER_SIZES:
                row(f"{text}, {name}", size, f"{text}, {name}|{size}|", list(CONTAINER_GAPS))

    columns = "".join(f"{f'MB {i}' if several else 'MB':>9}{'x col':>7}" for i in range(len(runs)))
    print(f"\n{'peak added, 1e6 1% NaN':<26}{columns}{'routine':>14}{'MB':>9}{'x col':>7}")
    wrong = []
    for label in [*CALIBRATION, *GAP_ROWS]:
        cells = "".join(f"{p[label] / 1e6:9.1f}{p[label] / COLUMN_BYTES:7.2f}" for p in build_peaks)
        routine = GAP_ROWS.get(label, (None,) * 4)[3]
        if routine is not None:
            spent = np_peaks[label]
            cells += f"{'np.' + routine.__name__:>14}{spent / 1e6:9.1f}{spent / COLUMN_BYTES:7.2f}"
        print(f"{label:<26}{cells}")
        if label in CALIBRATION:
            low, high = CALIBRATION[label][1]
            wrong += [f"{label}: {p[label] / COLUMN_BYTES:.2f} x col, not in [{low}, {high}]"
                      for p in build_peaks if not low <= p[label] / COLUMN_BYTES <= high]
    if wrong:
        wrong.insert(0, "the peaks do not measure what a solve allocates:")
        raise SystemExit("\n  ".join(wrong))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--builds", nargs="+", metavar="PYTHONPATH")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--shapes", nargs="+", choices=SHAPES, metavar="SHAPE",
                        help="the shapes to time (default: all, and the gaps)")
    parser.add_argument("--gaps", action="store_true",
                        help="time the columns with gaps (alone, unless with --shapes)")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--values", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--peak", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.peak:
        print(json.dumps(peak(opts.peak)))
        return
    if opts.values:
        print(json.dumps(gap_values()))
        return
    shapes = opts.shapes or ([] if opts.gaps else list(SHAPES))
    gaps = opts.gaps or not opts.shapes
    if not opts.builds:
        if gaps:
            gap_values()
        figures = measure(opts.repeat, shapes) if shapes else {}
        if opts.json:
            print(json.dumps(figures | (measure_gaps(opts.repeat) if gaps else {})))
            return
        for name, seconds in figures.items():
            print(f"{name:<34}{shown(seconds)}")
        print_large(figures)
        if gaps:
            print_gaps([[measure_gaps(opts.repeat)]], [peaks()], numpy_peaks())
        return
    if gaps:
        compare_values(opts.builds)
    # Each build's runs, by its place in --builds (the same path may be given twice).
    runs = [[] for _ in opts.builds]
    gap_runs = [[] for _ in opts.builds]
    for _ in range(opts.rounds):
        for i, path in enumerate(opts.builds):
            repeat = ["--json", "--repeat", str(opts.repeat)]
            if shapes:
                runs[i].append(child([*repeat, "--shapes", *shapes], path))
            if gaps:
                gap_runs[i].append(child([*repeat, "--gaps"], path))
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
    if gaps:
        print_gaps(gap_runs, [peaks(path) for path in opts.builds], numpy_peaks())


if __name__ == "__main__":
    main()
