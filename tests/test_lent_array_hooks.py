"""A caller's array that `solve` lends to the in-place kernels (read where it lies), reallocated
by a caller's code that the solve reaches while a kernel may still read it: a profiler, a signal
handler, a gc callback, a logging handler that receives numpy's warnings, numpy's own error-state
handler, or the __del__ (or a weakref's callback) of such a handler that the caller let go of.
The hook grows the array the first time it fires in the solve (its old block is freed) and
writes every cell, or empties it; the solve must then give what the engine gives over the column
read whole, as it was before the hook or as it is after it: never a mix of the two (cells, or a
length, read on either side), never a read of the freed block. A row says only whether
Python-level code runs in the solve (numpy's routines, over copies the C++ made): the hook then
fires at the first such function, whatever its name; else the hook runs nowhere in the solve.

And a list that another thread changes while the solve reads it: the answer is the list's as
made or with the thread's cell, or numpy's own error for a list that changed while it read it.

Each row runs in a child process (several rows to a process, a new one after a row that kills
its process), where a freed block of a page or more is unmapped at once and a small one is
overwritten, so that a read of freed memory faults or shows in the answer, and where a build with
the sanitizers reports it."""

import ast
import collections
import ctypes
import functools
import gc
import hashlib
import itertools
import json
import logging
import operator
import os
import re
import signal
import subprocess
import sys
import threading
import warnings
import weakref
from typing import NamedTuple

import numpy as np
import pytest

NAN, INF = float("nan"), float("inf")

# numpy sums a float64 array in one pass from 2.3 on, as the kernels' own sums do; before it,
# the sums of float64 columns (and the means and squares past 8192 cells) are numpy's routine's,
# over a copy made first: Python-level code then runs in the solve.
BLOCKED = np.lib.NumpyVersion(np.__version__) < "2.3.0"


def cells(n, value, at=(), dtype=np.float64):
    """n cells of `value`, but for those that `at` gives by position."""
    x = np.full(n, value, dtype=dtype)
    for i, v in dict(at).items():
        x[i] = v
    return x


def alternating(n, value):
    """value, -value, value, ... (a mean of about 0, squares of value**2), NaN in the middle."""
    x = np.full(n, value)
    x[1::2] = -value
    x[n // 2] = NAN
    return x


def signalling(n):
    """n float32 cells of 1.5, but for a signalling NaN in the second: widened, it raises the
    invalid flag of numpy's cast."""
    x = np.full(n, 1.5, dtype=np.float32)
    x.view(np.uint32)[1] = 0x7F800001
    return x


def listed(x):
    return [None if v != v else float(v) for v in x]


def objects(x):
    return np.array(listed(x), dtype=object)


# The columns, by name: each call makes a new one.
COLUMNS = {
    "f64[10] 1e308": lambda: cells(10, 1e308),  # its sum overflows
    "f64[1e4] 1e308": lambda: cells(10_000, 1e308),
    "f64[1e5] 1.5, NaN": lambda: cells(100_000, 1.5, {7: NAN}),
    "f64[1e4] 1.5, +inf and -inf": lambda: cells(10_000, 1.5, {3: INF, 9000: -INF}),
    "f64[1e5] 1.5, +inf and -inf": lambda: cells(100_000, 1.5, {3: INF, 90000: -INF}),
    "f64[10] 1e40, NaN": lambda: cells(10, 1e40, {5: NAN}),  # its product overflows
    "f64[1e4] 1e10, NaN": lambda: cells(10_000, 1e10, {5: NAN}),
    "f64[1e5] 1e10": lambda: cells(100_000, 1e10),
    "f64[10] 1e-200, inf": lambda: cells(10, 1e-200, {4: INF}),  # its product underflows
    "f64[1e4] 1e-200, NaN": lambda: cells(10_000, 1e-200, {4: NAN}),
    # A product that overflows in its third block of 4096 cells, after two blocks whose product
    # is 2.0: what it carries from the cells read before the hook shows in the answer.
    "f64[1e4] 1.0, 2.0, late 1e300":
        lambda: cells(10_000, 1.0, {0: 2.0, 9000: 1e300, 9001: 1e300}),
    "f64[10] 1e200 alternating, NaN": lambda: alternating(10, 1e200),  # squares overflow
    "f64[1e4] 1e200 alternating, NaN": lambda: alternating(10_000, 1e200),
    "f64[1e5] 1e200 alternating, NaN": lambda: alternating(100_000, 1e200),
    "f64[10] 1e-170, NaN": lambda: cells(10, 1e-170, {2: NAN}),  # squares underflow
    "f64[1e4] 5e-324, NaN": lambda: cells(10_000, 5e-324, {1: NAN}),  # a subnormal mean
    "f64[10] 1.5e-323": lambda: cells(10, 1.5e-323),  # times 0.5: inexact subnormals
    "f64[1e4] 1.5, NaN": lambda: cells(10_000, 1.5, {11: NAN}),
    "f64[10] 1.5, NaN": lambda: cells(10, 1.5, {3: NAN}),
    "list[1e4] 1e308, None": lambda: listed(cells(10_000, 1e308, {5: NAN})),
    "list[10] 1e40, None": lambda: listed(cells(10, 1e40, {5: NAN})),
    "object[10] 1e308, None": lambda: objects(cells(10, 1e308, {5: NAN})),
    "object[1e4] 1e200 alternating, None": lambda: objects(alternating(10_000, 1e200)),
    "int64[10]": lambda: np.arange(10, dtype=np.int64),
    "int64[1e4]": lambda: np.arange(10_000, dtype=np.int64),
    "int64[1e5]": lambda: np.arange(100_000, dtype=np.int64),
    "bool[1e5]": lambda: np.arange(100_000) % 3 == 0,
    "float32[1e4] 1.5, NaN": lambda: cells(10_000, 1.5, {6: NAN}, dtype=np.float32),
    "float32[10] 1e30, NaN": lambda: cells(10, 1e30, {6: NAN}, dtype=np.float32),
    "f64[10] 1e308, NaN": lambda: cells(10, 1e308, {3: NAN}),  # its sum overflows
    "f64[10] 1.5, 0.0": lambda: cells(10, 1.5, {4: 0.0}),  # a return divides by zero
    "float32[10] 3e38": lambda: cells(10, 3e38, dtype=np.float32),  # its float32 sum overflows
    "float32[10] sNaN": lambda: signalling(10),
    "float16[10] 6e4": lambda: cells(10, 6e4, dtype=np.float16),  # its float16 sum overflows
    "float16[1e4] 1.5, NaN": lambda: cells(10_000, 1.5, {6: NAN}, dtype=np.float16),
    "list[10] 1e308, None": lambda: listed(cells(10, 1e308, {5: NAN})),
    "list[1e4] 1.5, None": lambda: listed(cells(10_000, 1.5, {5: NAN})),
}

# The other column of average(x, w), average(v, x) and average(x, u): 0.5 in every cell.
OTHERS = {
    "w": lambda n: np.full(n, 0.5),
    "v": lambda n: np.full(n, 0.5),
    "u": lambda n: np.full(n, 0.5, dtype=np.float32),
}


class Row(NamedTuple):
    formula: str  # solved, or with "math." a call of the function module's own function
    column: str  # of COLUMNS: x
    state: dict  # numpy's error state during the solve; "call" and "log" reach its handler
    hook: str  # profiler, signal, gc, log, numpy-call; released, weakref
    code: bool  # whether Python-level code runs in the solve (the hook then fires there)
    emptied: bool  # x resized to no cells rather than grown

    def id(self):
        state = ",".join(f"{k}={v}" for k, v in self.state.items()) or "default"
        runs = " code" if self.code else ""
        change = " emptied" if self.emptied else ""
        return f"{self.formula} {self.column} {state} {self.hook}{runs}{change}"


def row(formula, column, state, hook, code=False, emptied=False):
    return Row(formula, column, state, hook, code, emptied)


CODE = True  # numpy's Python-level routine runs, over a copy the C++ made
OVER_WARN, OVER_RAISE, UNDER_WARN = {"over": "warn"}, {"over": "raise"}, {"under": "warn"}
IGNORE, DEFAULT = {"all": "ignore"}, {}
CALL, LOG = {"all": "call"}, {"all": "log"}

ROWS = [
    # sum: a flag that numpy reports sends the sum to numpy's over a filled copy, made after the
    # last read of x (before numpy 2.3 every float64 sum goes there); one that it ignores leaves
    # the sum as read, and no Python-level code runs in the solve.
    row("sum(x)", "f64[10] 1e308", OVER_WARN, "profiler", CODE),
    row("sum(x)", "f64[1e4] 1e308", IGNORE, "profiler", BLOCKED),
    row("sum(x)", "f64[1e4] 1.5, +inf and -inf", DEFAULT, "signal", CODE),
    row("sum(x)", "f64[1e5] 1.5, +inf and -inf", {"invalid": "raise"}, "gc", CODE),
    row("sum(x)", "f64[1e4] 1e308", OVER_WARN, "log", CODE),
    row("sum(x)", "f64[10] 1e308", CALL, "numpy-call", CODE),
    # (A list or an object array is converted when the solve begins: the kernels read the copy.)
    row("sum(x)", "list[1e4] 1e308, None", OVER_WARN, "profiler", CODE),
    row("sum(x)", "object[10] 1e308, None", OVER_RAISE, "signal", CODE),
    row("sum(x)", "float32[1e4] 1.5, NaN", DEFAULT, "profiler", BLOCKED),
    # prod: a flag in a block of its product that numpy reports sends the product to numpy's
    # over the filled cells from that block on (or from the first, after a flag it ignored).
    row("prod(x)", "f64[1e4] 1e10, NaN", OVER_WARN, "profiler", CODE),
    row("prod(x)", "f64[1e4] 1e10, NaN", OVER_WARN, "signal", CODE),
    row("prod(x)", "f64[1e4] 1e10, NaN", OVER_WARN, "gc", CODE),
    row("prod(x)", "f64[10] 1e40, NaN", DEFAULT, "profiler", CODE),
    row("prod(x)", "f64[1e5] 1e10", OVER_RAISE, "profiler", CODE),
    row("prod(x)", "f64[1e5] 1e10", OVER_RAISE, "signal", CODE),
    row("prod(x)", "f64[10] 1e-200, inf", UNDER_WARN, "profiler", CODE),
    row("prod(x)", "f64[1e4] 1e-200, NaN", UNDER_WARN, "gc", CODE),
    row("prod(x)", "f64[1e4] 1e-200, NaN", DEFAULT, "signal"),
    row("prod(x)", "f64[1e4] 1.0, 2.0, late 1e300", IGNORE, "profiler"),
    row("prod(x)", "f64[1e4] 1.0, 2.0, late 1e300", IGNORE, "signal"),
    row("prod(x)", "f64[1e4] 1.0, 2.0, late 1e300", OVER_WARN, "profiler", CODE),
    row("prod(x)", "f64[1e4] 1e10, NaN", OVER_WARN, "log", CODE),
    row("prod(x)", "f64[1e4] 1e10, NaN", CALL, "numpy-call", CODE),
    row("prod(x)", "f64[1e4] 1e10, NaN", LOG, "numpy-call", CODE),
    row("prod(x)", "list[10] 1e40, None", OVER_WARN, "profiler", CODE),
    row("prod(x)", "float32[10] 1e30, NaN", OVER_WARN, "profiler", CODE),
    # mean, std, var and average without weights over a float64 column: a flag numpy reports
    # sends the call to numpy's routine over a fill made afresh; none runs Python-level code.
    row("mean(x)", "f64[1e4] 1e308", OVER_WARN, "profiler", CODE),
    row("mean(x)", "f64[1e4] 5e-324, NaN", UNDER_WARN, "signal", CODE),
    row("average(x)", "f64[10] 1e308", DEFAULT, "gc", CODE),
    row("var(x)", "f64[10] 1e200 alternating, NaN", OVER_WARN, "profiler", CODE),
    row("var(x)", "f64[1e4] 1e200 alternating, NaN", OVER_RAISE, "signal", CODE),
    row("std(x)", "f64[10] 1e-170, NaN", UNDER_WARN, "gc", CODE),
    row("std(x)", "f64[10] 1e-170, NaN", IGNORE, "profiler"),
    row("var(x)", "f64[10] 1e200 alternating, NaN", OVER_WARN, "log", CODE),
    row("var(x)", "f64[10] 1e200 alternating, NaN", CALL, "numpy-call", CODE),
    # Squares that overflow past 65536 cells: numpy's var is handed the mean read before it
    # gave up, with a fill made after, and no code of a caller's runs between the two.
    row("std(x)", "f64[1e5] 1e200 alternating, NaN", OVER_WARN, "profiler", CODE),
    row("var(x)", "f64[1e5] 1e200 alternating, NaN", OVER_WARN, "signal", CODE),
    row("var(x)", "object[1e4] 1e200 alternating, None", OVER_WARN, "profiler", CODE),
    # mean, std, var and average over integer, boolean and float32 arrays: no Python-level code.
    row("mean(x)", "int64[10]", DEFAULT, "profiler"),
    row("var(x)", "int64[1e5]", OVER_WARN, "signal", BLOCKED),
    row("std(x)", "bool[1e5]", UNDER_WARN, "gc", BLOCKED),
    row("average(x)", "int64[1e4]", DEFAULT, "profiler", BLOCKED),
    row("mean(x)", "float32[1e4] 1.5, NaN", DEFAULT, "profiler", BLOCKED),
    # average with weights: a flag numpy reports sends the call to numpy's steps over fills
    # made afresh (where the grown weights no longer match the values, average's error).
    row("average(v, x)", "f64[10] 1e308", OVER_WARN, "profiler", CODE),
    row("average(x, w)", "f64[10] 1e308", OVER_RAISE, "signal", CODE),
    row("average(x, w)", "f64[10] 1.5e-323", UNDER_WARN, "gc", CODE),
    row("average(x, w)", "f64[10] 1.5e-323", UNDER_WARN, "log", CODE),
    # median, percentile and quantile past 8192 cells: numpy's routine over a fill made first.
    row("median(x)", "f64[1e4] 1.5, NaN", DEFAULT, "profiler", CODE),
    row("percentile(x, 50)", "f64[1e5] 1.5, NaN", DEFAULT, "gc", CODE),
    row("quantile(x, 0.5)", "int64[1e4]", DEFAULT, "profiler", CODE),
    # percentile and quantile take their method's text as it is, with no str() that would run
    # a pending signal's handler after the column was measured.
    row("quantile(x, 0.5)", "int64[1e4]", DEFAULT, "signal", CODE),
    row("percentile(x, 50)", "f64[10] 1.5, NaN", DEFAULT, "signal"),
    # max and min over float32 run numpy's loop in place, absmax reads it here; the running
    # totals copy the column before any step runs.
    row("max(x)", "float32[1e4] 1.5, NaN", DEFAULT, "profiler", BLOCKED),
    row("absmax(x)", "float32[1e4] 1.5, NaN", DEFAULT, "signal"),
    row("cumsum(x)", "f64[10] 1e308", OVER_WARN, "profiler", CODE),
    row("cumprod(x)", "f64[10] 1e40, NaN", OVER_WARN, "log", CODE),
    # A column emptied where numpy's routine starts, after the last read: the answer is the
    # column's as read (for no cells it would be 0.0).
    row("mean(x)", "int64[10]", DEFAULT, "profiler", emptied=True),
    row("mean(x)", "f64[1e4] 5e-324, NaN", UNDER_WARN, "profiler", CODE, emptied=True),
    row("average(x, w)", "f64[10] 1e308", OVER_WARN, "profiler", CODE, emptied=True),
    row("quantile(x, 0.5)", "int64[1e4]", DEFAULT, "signal", CODE, emptied=True),
    row("percentile(x, 50)", "f64[10] 1.5, NaN", DEFAULT, "signal", emptied=True),
    # A handler of numpy's error state that the caller frees before the solve, whose __del__ or
    # weakref callback reallocates x: for an engine that kept the last record it decoded (and so
    # the handler), decoding the solve's own record would free it in the middle of a kernel.
    # Each kernel over a column it reads where numpy's error state decides what it does.
    # The registry's reductions, extremes, running totals and cast:
    row("sum(x)", "f64[10] 1e308, NaN", OVER_WARN, "released"),
    row("sum(x)", "f64[10] 1e308, NaN", OVER_RAISE, "weakref"),
    row("prod(x)", "f64[10] 1e-200, inf", UNDER_WARN, "weakref"),
    row("prod(x)", "float32[10] 1e30, NaN", OVER_WARN, "released"),
    row("sum(x)", "float32[10] 3e38", IGNORE, "weakref"),
    row("sum(x)", "float16[10] 6e4", DEFAULT, "released"),
    row("max(x)", "float32[1e4] 1.5, NaN", DEFAULT, "weakref"),
    row("min(x)", "float16[1e4] 1.5, NaN", DEFAULT, "released"),
    row("cumsum(x)", "f64[10] 1e308", OVER_WARN, "weakref"),
    row("cast_float(x, 0.0)", "float32[10] sNaN", DEFAULT, "released"),
    # The math module's statistics, order statistics and fills:
    row("mean(x)", "int64[1e4]", DEFAULT, "released"),
    row("std(x)", "bool[1e5]", DEFAULT, "weakref"),
    row("var(x)", "f64[10] 1e200 alternating, NaN", OVER_WARN, "released"),
    row("mean(x)", "float32[10] 3e38", OVER_WARN, "weakref"),
    row("average(x)", "f64[10] 1e308", DEFAULT, "weakref"),
    row("average(x, w)", "f64[10] 1e308", OVER_WARN, "released"),
    row("average(x, u)", "f64[10] 1e308", OVER_WARN, "weakref"),
    row("median(x)", "f64[10] 1e308, NaN", DEFAULT, "released"),
    row("percentile(x, 50)", "float32[10] sNaN", DEFAULT, "weakref"),
    row("quantile(x, 0.5)", "int64[1e4]", DEFAULT, "released"),
    row("absmax(x)", "float32[1e4] 1.5, NaN", DEFAULT, "weakref"),
    row("diff(x)", "float32[10] 1e30, NaN", DEFAULT, "released"),
    row("return(x, 1)", "f64[10] 1.5, 0.0", DEFAULT, "weakref"),
    row("clip(x, 0, 1)", "float16[1e4] 1.5, NaN", DEFAULT, "released"),
    row("drop_nan(x)", "float32[10] sNaN", DEFAULT, "weakref"),
    # Lists and object arrays, as a caller passes them to the functions:
    row("math.sum(x)", "list[10] 1e308, None", OVER_WARN, "released"),
    row("math.mean(x)", "object[10] 1e308, None", OVER_WARN, "weakref"),
    row("math.var(x)", "object[1e4] 1e200 alternating, None", OVER_WARN, "released"),
    row("math.median(x)", "list[10] 1e40, None", DEFAULT, "weakref"),
    row("math.absmax(x)", "list[1e4] 1.5, None", DEFAULT, "released"),
    row("math.cumsum(x)", "object[10] 1e308, None", OVER_WARN, "weakref"),
    # The operators' division, whose guard sets numpy's error state with the division's flags
    # ignored, and keeps the last record it met and the one it made from it for the next
    # division: the handler those hold is released in the solve, once its division is done.
    row("x / w", "f64[10] 1e308, NaN", OVER_RAISE, "released", CODE),
]

# Rows that fail for a fault known and not mended yet, with the fault.
KNOWN: dict[str, str] = {}


# ---------------------------------------------------------------------------------------------
# The child: runs rows and prints one line of JSON for each


def outcome(call):
    """What `call()` gives, as exactly comparable data: the repr of its value, or its error."""
    try:
        return ["value", repr(call())]
    except Exception as e:
        return ["raises", type(e).__name__, str(e)]


def reallocate(x, emptied, keep):
    """Resizes x, its old block freed: to no cells, or to 2 n + 1 cells written 3 in the first,
    5 in the last and 1 in the rest (False, False and True in a boolean array), so that a read
    of its first n cells differs from a read of them all. The freed block, which numpy or the
    allocator hands out again for the next block of its size, is overwritten by arrays kept in
    `keep`."""
    if isinstance(x, list):
        x[:] = [] if emptied else [3.0] + [1.0] * (2 * len(x) - 1) + [5.0]
        return
    freed = x.nbytes
    x.resize(0 if emptied else 2 * x.size + 1, refcheck=False)
    if not emptied:
        x[:] = True if x.dtype == bool else 1
        x[0] = False if x.dtype == bool else 3
        x[-1] = False if x.dtype == bool else 5
    keep.extend(np.full(max(freed // 8, 1), 0.25) for _ in range(4))


OUTSIDE, NATIVE = "<outside the solve>", "<native>"

# The hooks that run where the last reference to a handler of numpy's error state goes: its
# __del__, or a weakref's callback.
RELEASED = ("released", "weakref")


class Hook:
    """The row's hook: `at(point)` reallocates x the first time it runs at a Python-level
    function while the solve runs (`armed`), or, for a released handler, the first time it runs
    at all; `fired` is that point, `seen` the first points it passed (NATIVE: in the solve, with
    no Python-level function under it)."""

    def __init__(self, row, x):
        self.row, self.x = row, x
        self.armed = [False]
        self.fired = None
        self.seen = []
        self.keep = []

    def at(self, point):
        if not self.armed[0]:
            point = OUTSIDE
        if len(self.seen) < 12 and point not in self.seen:
            self.seen.append(point)
        fires = self.row.hook in RELEASED or point not in (OUTSIDE, NATIVE)
        if self.fired is None and fires:
            self.fired = point
            reallocate(self.x, self.row.emptied, self.keep)


def caller_of(frame):
    """The innermost Python-level function at or around `frame` that is neither this file's nor
    the warnings' and logging machinery's: the code that issued the warning."""
    skipped = (__file__, os.sep + "logging" + os.sep, os.sep + "warnings.py")
    while frame is not None and any(s in frame.f_code.co_filename for s in skipped):
        frame = frame.f_back
    return NATIVE if frame is None else frame.f_code.co_name


def solver(engine, formula, args):
    """The solve of `formula` over `args`, as a call of no arguments: engine.solve, or for
    "math.name(...)" the function module's own function, called directly with the values of its
    arguments (names of `args`, or numbers) as a caller passes them, lists included (solve makes
    arrays of lists before any function runs)."""
    if not formula.startswith("math."):
        return functools.partial(engine.solve, formula, args)
    from quorvex.sdk.engines.expression.functions import math

    name, _, rest = formula[len("math."):].partition("(")
    names = [a.strip() for a in rest.rstrip(")").split(",")]
    values = [args[a] if a in args else ast.literal_eval(a) for a in names]
    return functools.partial(getattr(math, "func_" + name), *values)


def hooked_solve(engine, row, hook, args, errstate):
    """The solve of `row` with its hook in place. The hook is armed, set up and disarmed by C
    functions called back to back with the solve (list(map(operator.call, steps))), so that no
    Python-level code runs between them."""
    solve = solver(engine, row.formula, args)
    armed = functools.partial(operator.setitem, hook.armed, 0, True)
    disarmed = functools.partial(operator.setitem, hook.armed, 0, False)

    def run(*steps, undo=lambda: None, **state):
        steps = [armed, *steps, disarmed]

        def chain():
            try:
                return list(map(operator.call, steps))[steps.index(solve)]
            finally:
                hook.armed[0] = False
                undo()

        with warnings.catch_warnings():
            warnings.simplefilter("always")
            with np.errstate(**state):
                return outcome(chain)

    def innermost(frame):
        # chain() calls the steps: what runs right under it is the C++'s own.
        return NATIVE if frame.f_code.co_name == "chain" else frame.f_code.co_name

    if row.hook == "profiler":

        def profile(frame, event, arg):
            if event == "call":
                hook.at(frame.f_code.co_name)

        stop = functools.partial(sys.setprofile, None)
        return run(functools.partial(sys.setprofile, profile), solve, stop, undo=stop, **errstate)
    if row.hook == "signal":
        # SIGALRM raised by the C library in the step right before the solve: its C handler runs
        # at once and Python's handler at the first Python-level function that the solve reaches.
        # (Python's own ways to send or unblock a signal run the handler before they return.)
        signal.signal(signal.SIGALRM, lambda signum, frame: hook.at(innermost(frame)))
        send = functools.partial(getattr(ctypes.CDLL(None), "raise"), signal.SIGALRM)
        try:
            return run(send, solve, **errstate)
        finally:
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
    if row.hook == "gc":
        # At a threshold of 1, the first container allocated in the solve collects, and then
        # every other one. Dicts come from the allocator rather than from their free list,
        # emptied right before, so that those that numpy's Python-level code makes count. Up to
        # CPython 3.11 the collection runs in the allocation; from 3.12 on, at the next check of
        # the interpreter's loop, in whatever function the routine has reached: the point is the
        # routine that the C++ called.
        def collecting(phase, info):
            if phase == "start":
                hook.at(called_routine(sys._getframe(1)))

        def called_routine(frame):
            point = innermost(frame)
            while frame.f_back is not None and frame.f_back.f_code.co_name != "chain":
                frame = frame.f_back
            return point if frame.f_back is None else innermost(frame)

        held = []
        empty = functools.partial(held.extend, map(dict.copy, itertools.repeat({}, 200)))
        threshold = gc.get_threshold()
        restore = functools.partial(gc.set_threshold, *threshold)
        gc.collect()
        gc.callbacks.append(collecting)
        try:
            return run(empty, functools.partial(gc.set_threshold, 1), solve, restore,
                       undo=restore, **errstate)  # fmt: skip
        finally:
            gc.callbacks.remove(collecting)
    if row.hook == "log":

        class Handler(logging.Handler):
            def emit(self, record):
                hook.at(caller_of(sys._getframe()))

        logger = logging.getLogger("py.warnings")
        handler = Handler()
        logger.addHandler(handler)
        logger.propagate = False
        logging.captureWarnings(True)
        try:
            return run(solve, **errstate)
        finally:
            logging.captureWarnings(False)
            logger.removeHandler(handler)
    if row.hook in RELEASED:
        # A handler of numpy's "call" mode, in the record in force while the row's solve ran
        # once (prime), whose last reference the caller drops before the solve: its __del__, or
        # a weakref's callback, runs where the handler is freed (here, for an engine that owns
        # no record), and reallocates x wherever that is.
        if row.hook == "released":
            handler = Releasing(lambda: hook.at(innermost(sys._getframe(2))))
        else:
            handler = CallHandler()
            hook.keep.append(weakref.ref(handler, lambda ref: hook.at(innermost(sys._getframe(1)))))
        prime(engine, row, handler)
        del handler
        return run(solve, **errstate)
    if row.hook == "numpy-call":
        # numpy's error-state handler: a function under "call", an object's write under "log".
        handler = Writer(lambda: hook.at(innermost(sys._getframe(2))))
        return run(solve, call=handler if "log" in errstate.values() else handler.call, **errstate)
    raise ValueError(row.hook)


class Writer:
    """What numpy's error state calls: `call(kind, flag)` under "call", `write(text)` under
    "log"; each runs `then()`."""

    def __init__(self, then):
        self.then = then

    def call(self, kind, flag):
        self.then()

    def write(self, text):
        self.then()


class CallHandler:
    """A handler of numpy's "call" mode that does nothing."""

    def __call__(self, kind, flag):
        pass


class Releasing(CallHandler):
    """The same, running `then()` when it is freed."""

    def __init__(self, then):
        self.then = then

    def __del__(self):
        self.then()


def others_of(formula, n):
    """The columns of OTHERS that `formula` names, of n cells."""
    return {k: make(n) for k, make in OTHERS.items() if re.search(rf"\b{k}\b", formula)}


def prime(engine, row, handler):
    """The row's solve over a column of its own under np.errstate(all="call", call=handler): a
    kernel that decodes numpy's record in force meets the one that holds the handler. (The same
    solve, so that the settings it decodes are those the row's solve decodes again: a module's
    settings that the row's solve leaves alone would hold the handler past it.)"""
    x = COLUMNS[row.column]()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with np.errstate(all="call", call=handler):
            outcome(solver(engine, row.formula, {"x": x, **others_of(row.formula, len(x))}))


def run_row(engine, row):
    """The row's solve with its hook, and the engine's answers over copies of its column before
    and after it."""
    x = COLUMNS[row.column]()
    others = others_of(row.formula, len(x))

    def copy(value):
        return list(value) if isinstance(value, list) else value.copy()

    def plain_solve(column):
        # Over copies, hooks off, in an error state of its own (with a handler that does
        # nothing where the row's calls one).
        state = dict(row.state)
        if "call" in state.values() or "log" in state.values():
            quiet = Writer(lambda: None)
            state["call"] = quiet if "log" in state.values() else quiet.call
        args = {"x": copy(column), **{k: copy(v) for k, v in others.items()}}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with np.errstate(**state):
                return outcome(solver(engine, row.formula, args))

    before = plain_solve(x)
    hook = Hook(row, x)
    got = hooked_solve(engine, row, hook, {"x": x, **others}, row.state)
    after = plain_solve(x)
    return {"got": got, "before": before, "after": after, "fired": hook.fired, "seen": hook.seen}


# A list of numbers with None, made afresh for each solve (its first append then moves its
# items), that another thread grows by a cell and shrinks again in a loop while the list is
# solved, and passed to the function module's functions, in a switch interval short enough for
# the thread to run wherever the solve lets it in: where numpy allocates a zeroed block, say.
THREAD_ROWS = [
    "sum(x)", "mean(x)", "cumsum(x)", "math.sum(x)", "math.prod(x)", "math.mean(x)", "math.std(x)",
    "math.median(x)", "math.percentile(x, 50)", "math.max(x)", "math.absmax(x)",
    "math.cast_float(x, 0.0)",
]  # fmt: skip
THREAD_ITEMS, THREAD_EXTRA, THREAD_ROUNDS = [1.5, None, 2.0, 3.0], 4.0, 300


def thread_list():
    """The list, of 900 cells, with no room for another (made by multiplication)."""
    return THREAD_ITEMS * 225


# What numpy raises when a list changes while it converts it.
CHANGED = ["raises", "RuntimeError", "Inconsistent object during array creation? Content of "
           "sequences changed (length inconsistent)."]  # fmt: skip


def compact(result):
    """An outcome with a long repr (an array's) cut short, and its digest kept."""
    if result[0] == "value" and len(result[1]) > 120:
        digest = hashlib.sha1(result[1].encode()).hexdigest()[:16]
        return ["value", f"{result[1][:60]}... sha1 {digest}"]
    return result


def run_thread_row(engine, formula):
    """The outcomes of the solves of lists changed by another thread, with their counts, and
    the solve's outcomes over the list as made and with the thread's cell appended."""

    def answer(x):
        return compact(outcome(solver(engine, formula, {"x": x})))

    expected = {"made": answer(thread_list()), "grown": answer(thread_list() + [THREAD_EXTRA])}
    newest = [thread_list()]
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            x = newest[0]
            x.append(THREAD_EXTRA)
            x.pop()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    thread = threading.Thread(target=churn)
    thread.start()
    seen = collections.Counter()
    try:
        for _ in range(THREAD_ROUNDS):
            x = thread_list()
            newest[0] = x
            seen[json.dumps(answer(x))] += 1
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    return {**expected, "seen": [[json.loads(k), n] for k, n in seen.items()]}


def serve(kind, first):
    """Runs the rows of `kind` (hooks, threads) from `first` on, one line of JSON each."""
    try:
        # Every block of a page or more mapped apart from the heap: once freed, it is unmapped.
        ctypes.CDLL(None).mallopt(-3, 4096)  # M_MMAP_THRESHOLD
    except AttributeError:
        pass
    import helpers  # noqa: F401  (loading order: helpers, then expression)
    import expression

    engine = expression.Expression()
    if kind == "threads":
        for i in range(first, len(THREAD_ROWS)):
            print(json.dumps({"row": i, **run_thread_row(engine, THREAD_ROWS[i])}), flush=True)
        return
    # Everything a first solve loads, loaded before the hooks are in place.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for r in ROWS:
            x = COLUMNS[r.column]()
            args = {"x": x, **others_of(r.formula, len(x))}
            with np.errstate(all="ignore"):
                outcome(solver(engine, r.formula, args))
    for i in range(first, len(ROWS)):
        print(json.dumps({"row": i, **run_row(engine, ROWS[i])}), flush=True)


# ---------------------------------------------------------------------------------------------
# The parent: the rows' results, each row a test


def report(stderr):
    """The head of a sanitizer's report in a child's stderr (what it did, where, and where the
    memory was freed), else the end of the stderr."""
    lines = stderr.splitlines()

    def first(*marks):
        return next((i for i, line in enumerate(lines) if any(m in line for m in marks)), None)

    start = first("ERROR: ", "runtime error")
    if start is None:
        return stderr[-4000:]
    head = lines[start:start + 12]
    if (freed := first("freed by")) is not None:
        head += ["..."] + lines[freed:freed + 6]
    return "\n".join(head + [line for line in lines if line.startswith("SUMMARY")])


@functools.cache
def results(kind):
    """Each row's result, by index: the child's line, or how the child died at it."""
    count = len(THREAD_ROWS if kind == "threads" else ROWS)
    done = {}
    first = 0
    while first < count:
        child = subprocess.run([sys.executable, __file__, kind, str(first)], capture_output=True,
                               text=True, timeout=600)  # fmt: skip
        for line in child.stdout.splitlines():
            if line.startswith("{"):
                result = json.loads(line)
                done[result.pop("row")] = result
        reached = max([i + 1 for i in done if i >= first], default=first)
        if reached >= count:
            break
        died = f"the child died at this row (exit {child.returncode})"
        done[reached] = {"died": died, "stderr": report(child.stderr)}
        first = reached + 1
    return done


def known(i, r):
    fault = KNOWN.get(r.id())
    marks = [pytest.mark.xfail(reason=fault, strict=True)] if fault else []
    return pytest.param(i, id=r.id(), marks=marks)


@pytest.mark.parametrize("index", [known(i, r) for i, r in enumerate(ROWS)])
def test_array_reallocated_by_a_hook_reads_as_before_or_after(index):
    row, result = ROWS[index], results("hooks")[index]
    assert "died" not in result, f"{result['died']}:\n{result['stderr']}"
    answers = f"got {result['got']}, before the hook {result['before']}, after it {result['after']}"
    if row.hook in RELEASED and row.code:
        # The handler is released in the solve, after the step that read x: the step read x as
        # it stood before.
        assert result["got"] == result["before"] != result["after"], answers
        return
    if row.hook in RELEASED:
        # The handler was freed where the caller dropped it, before the solve, and nothing of
        # the caller's ran in the solve; the solve read x as it then stood.
        assert result["seen"] == [OUTSIDE], result["seen"]
        assert result["before"] != result["after"], result["before"]
        assert result["got"] in (result["before"], result["after"]), answers
        return
    if not row.code:
        # No Python-level code runs in the solve: the hook, armed for it, was reached nowhere in
        # it (a signal's handler runs once the solve is done).
        assert set(result["seen"]) <= {OUTSIDE}, result["seen"]
        assert result["got"] == result["before"], answers
        return
    # The row's own checks: its hook fired in the solve, and it can tell before from after.
    assert result["fired"] not in (None, OUTSIDE, NATIVE), f"passed {result['seen']}"
    assert result["before"] != result["after"], result["before"]
    assert result["got"] in (result["before"], result["after"]), answers


@pytest.mark.parametrize("index", range(len(THREAD_ROWS)), ids=THREAD_ROWS)
def test_list_changed_by_another_thread_reads_as_made_or_grown(index):
    result = results("threads")[index]
    assert "died" not in result, f"{result['died']}:\n{result['stderr']}"
    # The thread's cell changes every answer here: the row can tell the list as made from it
    # grown.
    assert result["made"] != result["grown"], result["made"]
    allowed = [result["made"], result["grown"], CHANGED]
    assert all(answer in allowed for answer, _ in result["seen"]), (result["seen"], allowed)


if __name__ == "__main__":
    serve(sys.argv[1], int(sys.argv[2]))
