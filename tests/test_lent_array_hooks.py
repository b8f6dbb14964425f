"""A caller's array that `solve` lends to the in-place kernels (read where it lies), reallocated
by a caller's code that the solve reaches while a kernel may still read it: a profiler, a signal
handler, a gc callback, a logging handler that receives numpy's warnings, numpy's own error-state
handler. The hook grows the array the first time it fires at the row's point (its old block is
freed) and writes every cell, or empties it; the solve must then give what the engine gives over
the column read whole, as it was before the hook or as it is after it: never a mix of the two
(cells, or a length, read on either side), never a read of the freed block.

Each row runs in a child process (several rows to a process, a new one after a row that kills
its process), where a freed block of a page or more is unmapped at once and a small one is
overwritten, so that a read of freed memory faults or shows in the answer, and where a build with
the sanitizers reports it."""

import ctypes
import functools
import gc
import itertools
import json
import logging
import operator
import os
import re
import signal
import subprocess
import sys
import warnings
from typing import NamedTuple

import numpy as np
import pytest

NAN, INF = float("nan"), float("inf")

# numpy sums a float64 array in one pass from 2.3 on, as the kernels' own sums do; before it,
# the sums of float64 columns (and the means and squares past 8192 cells) are numpy's routine's,
# over a copy made first.
ONE_PASS = np.lib.NumpyVersion(np.__version__) >= "2.3.0"


def summed(points, *routine):
    """The points where a hook fires in a kernel that sums: `points` where numpy sums in one
    pass, else its routine that is handed a copy."""
    return points if ONE_PASS else routine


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
}

# The other column of average(x, w) and average(v, x): 0.5 in every cell.
OTHERS = {
    "w": lambda n: np.full(n, 0.5),
    "v": lambda n: np.full(n, 0.5),
}


class Row(NamedTuple):
    formula: str
    column: str  # of COLUMNS: x
    state: dict  # numpy's error state during the solve; "call" and "log" reach its handler
    hook: str  # profiler, signal, gc, log, numpy-call
    where: tuple  # the Python-level functions where it may fire; none: no such code runs
    emptied: bool  # x resized to no cells rather than grown

    def id(self):
        state = ",".join(f"{k}={v}" for k, v in self.state.items()) or "default"
        change = " emptied" if self.emptied else ""
        return f"{self.formula} {self.column} {state} {self.hook}@{'|'.join(self.where)}{change}"


def row(formula, column, state, hook, *where, emptied=False):
    return Row(formula, column, state, hook, where, emptied)


OVER_WARN, OVER_RAISE, UNDER_WARN = {"over": "warn"}, {"over": "raise"}, {"under": "warn"}
IGNORE, DEFAULT = {"all": "ignore"}, {}
CALL, LOG = {"all": "call"}, {"all": "log"}

ROWS = [
    # sum: a flag that numpy reports sends the sum to numpy's over a filled copy, made after the
    # last read of x (before numpy 2.3 every float64 sum goes there); one that it ignores leaves
    # the sum as read, and no Python-level code runs in the solve.
    row("sum(x)", "f64[10] 1e308", OVER_WARN, "profiler", "sum"),
    row("sum(x)", "f64[1e4] 1e308", IGNORE, "profiler", *summed((), "sum")),
    row("sum(x)", "f64[1e4] 1.5, +inf and -inf", DEFAULT, "signal", "_sum_dispatcher"),
    row("sum(x)", "f64[1e5] 1.5, +inf and -inf", {"invalid": "raise"}, "gc", "_sum_dispatcher", "sum"),
    row("sum(x)", "f64[1e4] 1e308", OVER_WARN, "log", "_wrapreduction"),
    row("sum(x)", "f64[10] 1e308", CALL, "numpy-call", "_wrapreduction"),
    # (A list or an object array is converted when the solve begins: the kernels read the copy.)
    row("sum(x)", "list[1e4] 1e308, None", OVER_WARN, "profiler", "sum"),
    row("sum(x)", "object[10] 1e308, None", OVER_RAISE, "signal", "_sum_dispatcher"),
    row("sum(x)", "float32[1e4] 1.5, NaN", DEFAULT, "profiler", *summed((), "nansum")),
    # prod: a flag in a block of its product that numpy reports sends the product to numpy's
    # over the filled cells from that block on (or from the first, after a flag it ignored).
    row("prod(x)", "f64[1e4] 1e10, NaN", OVER_WARN, "profiler", "_prod_dispatcher"),
    row("prod(x)", "f64[1e4] 1e10, NaN", OVER_WARN, "profiler", "prod"),
    row("prod(x)", "f64[1e4] 1e10, NaN", OVER_WARN, "signal", "_prod_dispatcher"),
    row("prod(x)", "f64[1e4] 1e10, NaN", OVER_WARN, "gc", "_prod_dispatcher", "prod"),
    row("prod(x)", "f64[10] 1e40, NaN", DEFAULT, "profiler", "prod"),
    row("prod(x)", "f64[1e5] 1e10", OVER_RAISE, "profiler", "prod"),
    row("prod(x)", "f64[1e5] 1e10", OVER_RAISE, "signal", "_prod_dispatcher"),
    row("prod(x)", "f64[10] 1e-200, inf", UNDER_WARN, "profiler", "prod"),
    row("prod(x)", "f64[1e4] 1e-200, NaN", UNDER_WARN, "gc", "_prod_dispatcher", "prod"),
    row("prod(x)", "f64[1e4] 1e-200, NaN", DEFAULT, "signal"),
    row("prod(x)", "f64[1e4] 1.0, 2.0, late 1e300", IGNORE, "profiler"),
    row("prod(x)", "f64[1e4] 1.0, 2.0, late 1e300", IGNORE, "signal"),
    row("prod(x)", "f64[1e4] 1.0, 2.0, late 1e300", OVER_WARN, "profiler", "prod"),
    row("prod(x)", "f64[1e4] 1e10, NaN", OVER_WARN, "log", "_wrapreduction"),
    row("prod(x)", "f64[1e4] 1e10, NaN", CALL, "numpy-call", "_wrapreduction"),
    row("prod(x)", "f64[1e4] 1e10, NaN", LOG, "numpy-call", "_wrapreduction"),
    row("prod(x)", "list[10] 1e40, None", OVER_WARN, "profiler", "prod"),
    row("prod(x)", "float32[10] 1e30, NaN", OVER_WARN, "profiler", "nanprod"),
    # mean, std, var and average without weights over a float64 column: a flag numpy reports
    # sends the call to numpy's routine over a fill made afresh; none runs Python-level code.
    row("mean(x)", "f64[1e4] 1e308", OVER_WARN, "profiler", "mean"),
    row("mean(x)", "f64[1e4] 5e-324, NaN", UNDER_WARN, "signal", "_mean_dispatcher"),
    row("average(x)", "f64[10] 1e308", DEFAULT, "gc", "average"),
    row("var(x)", "f64[10] 1e200 alternating, NaN", OVER_WARN, "profiler", "var"),
    row("var(x)", "f64[1e4] 1e200 alternating, NaN", OVER_RAISE, "signal", "_var_dispatcher"),
    row("std(x)", "f64[10] 1e-170, NaN", UNDER_WARN, "gc", "_std_dispatcher", "std"),
    row("std(x)", "f64[10] 1e-170, NaN", IGNORE, "profiler"),
    row("var(x)", "f64[10] 1e200 alternating, NaN", OVER_WARN, "log", "_var"),
    row("var(x)", "f64[10] 1e200 alternating, NaN", CALL, "numpy-call", "_var"),
    # Squares that overflow past 65536 cells: numpy's var is handed the mean read before it
    # gave up, with a fill made after, and no code of a caller's runs between the two.
    row("std(x)", "f64[1e5] 1e200 alternating, NaN", OVER_WARN, "profiler", "std"),
    row("var(x)", "f64[1e5] 1e200 alternating, NaN", OVER_WARN, "signal", "_var_dispatcher"),
    row("var(x)", "object[1e4] 1e200 alternating, None", OVER_WARN, "profiler", "var"),
    # mean, std, var and average over integer, boolean and float32 arrays: no Python-level code.
    row("mean(x)", "int64[10]", DEFAULT, "profiler"),
    row("var(x)", "int64[1e5]", OVER_WARN, "signal", *summed((), "_var_dispatcher")),
    row("std(x)", "bool[1e5]", UNDER_WARN, "gc", *summed((), "_std_dispatcher", "std")),
    row("average(x)", "int64[1e4]", DEFAULT, "profiler", *summed((), "average")),
    row("mean(x)", "float32[1e4] 1.5, NaN", DEFAULT, "profiler", *summed((), "mean")),
    # average with weights: a flag numpy reports sends the call to numpy's steps over fills
    # made afresh (where the grown weights no longer match the values, average's error).
    row("average(v, x)", "f64[10] 1e308", OVER_WARN, "profiler", "sum"),
    row("average(x, w)", "f64[10] 1e308", OVER_RAISE, "signal", "_sum_dispatcher"),
    row("average(x, w)", "f64[10] 1.5e-323", UNDER_WARN, "gc", "_sum_dispatcher", "sum"),
    row("average(x, w)", "f64[10] 1.5e-323", UNDER_WARN, "log", "average"),
    # median, percentile and quantile past 8192 cells: numpy's routine over a fill made first.
    row("median(x)", "f64[1e4] 1.5, NaN", DEFAULT, "profiler", "median"),
    row("percentile(x, 50)", "f64[1e5] 1.5, NaN", DEFAULT, "gc", "_percentile_dispatcher", "percentile"),
    row("quantile(x, 0.5)", "int64[1e4]", DEFAULT, "profiler", "quantile"),
    # percentile and quantile take their method's text as it is, with no str() that would run
    # a pending signal's handler after the column was measured.
    row("quantile(x, 0.5)", "int64[1e4]", DEFAULT, "signal", "_quantile_dispatcher"),
    row("percentile(x, 50)", "f64[10] 1.5, NaN", DEFAULT, "signal"),
    # max and min over float32 run numpy's loop in place, absmax reads it here; the running
    # totals copy the column before any step runs.
    row("max(x)", "float32[1e4] 1.5, NaN", DEFAULT, "profiler", *summed((), "nanmax")),
    row("absmax(x)", "float32[1e4] 1.5, NaN", DEFAULT, "signal"),
    row("cumsum(x)", "f64[10] 1e308", OVER_WARN, "profiler", "nancumsum"),
    row("cumprod(x)", "f64[10] 1e40, NaN", OVER_WARN, "log", "_wrapfunc"),
    # A column emptied where numpy's routine starts, after the last read: the answer is the
    # column's as read (for no cells it would be 0.0).
    row("mean(x)", "int64[10]", DEFAULT, "profiler", emptied=True),
    row("mean(x)", "f64[1e4] 5e-324, NaN", UNDER_WARN, "profiler", "mean", emptied=True),
    row("average(x, w)", "f64[10] 1e308", OVER_WARN, "profiler", "sum", emptied=True),
    row("quantile(x, 0.5)", "int64[1e4]", DEFAULT, "signal", "_quantile_dispatcher", emptied=True),
    row("percentile(x, 50)", "f64[10] 1.5, NaN", DEFAULT, "signal", emptied=True),
]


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


class Hook:
    """The row's hook: `at(point)` reallocates x the first time it runs at one of the row's
    points while the solve runs (`armed`); `fired` is that point, `seen` the first points it
    passed."""

    def __init__(self, row, x):
        self.row, self.x = row, x
        self.armed = [False]
        self.fired = None
        self.seen = []
        self.keep = []

    def at(self, point):
        if not self.armed[0]:
            point = "<outside the solve>"
        if len(self.seen) < 12 and point not in self.seen:
            self.seen.append(point)
        if self.fired is None and point in self.row.where:
            self.fired = point
            reallocate(self.x, self.row.emptied, self.keep)


def caller_of(frame):
    """The innermost Python-level function at or around `frame` that is neither this file's nor
    the warnings' and logging machinery's: the code that issued the warning."""
    skipped = (__file__, os.sep + "logging" + os.sep, os.sep + "warnings.py")
    while frame is not None and any(s in frame.f_code.co_filename for s in skipped):
        frame = frame.f_back
    return "<native>" if frame is None else frame.f_code.co_name


def hooked_solve(engine, row, hook, args, errstate):
    """The solve of `row` with its hook in place. The hook is armed, set up and disarmed by C
    functions called back to back with the solve (list(map(operator.call, steps))), so that no
    Python-level code runs between them."""
    solve = functools.partial(engine.solve, row.formula, args)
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
        return "<native>" if frame.f_code.co_name == "chain" else frame.f_code.co_name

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


def run_row(engine, row):
    """The row's solve with its hook, and the engine's answers over copies of its column before
    and after it."""
    x = COLUMNS[row.column]()
    others = {k: make(len(x)) for k, make in OTHERS.items() if re.search(rf"\b{k}\b", row.formula)}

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
                return outcome(lambda: engine.solve(row.formula, args))

    before = plain_solve(x)
    hook = Hook(row, x)
    got = hooked_solve(engine, row, hook, {"x": x, **others}, row.state)
    after = plain_solve(x)
    return {"got": got, "before": before, "after": after, "fired": hook.fired, "seen": hook.seen}


def serve(first):
    """Runs the rows from `first` on, one line of JSON each."""
    try:
        # Every block of a page or more mapped apart from the heap: once freed, it is unmapped.
        ctypes.CDLL(None).mallopt(-3, 4096)  # M_MMAP_THRESHOLD
    except AttributeError:
        pass
    import helpers  # noqa: F401  (loading order: helpers, then expression)
    import expression

    engine = expression.Expression()
    # Everything a first solve loads, loaded before the hooks are in place.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for r in ROWS:
            x = COLUMNS[r.column]()
            args = {"x": x, **{k: make(len(x)) for k, make in OTHERS.items()}}
            with np.errstate(all="ignore"):
                outcome(lambda: engine.solve(r.formula, args))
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
def results():
    """Each row's result, by index: the child's line, or how the child died at it."""
    done = {}
    first = 0
    while first < len(ROWS):
        child = subprocess.run([sys.executable, __file__, str(first)], capture_output=True,
                               text=True, timeout=600)  # fmt: skip
        for line in child.stdout.splitlines():
            if line.startswith("{"):
                result = json.loads(line)
                done[result.pop("row")] = result
        reached = max([i + 1 for i in done if i >= first], default=first)
        if reached >= len(ROWS):
            break
        died = f"the child died at this row (exit {child.returncode})"
        done[reached] = {"died": died, "stderr": report(child.stderr)}
        first = reached + 1
    return done


@pytest.mark.parametrize("index", range(len(ROWS)), ids=[r.id() for r in ROWS])
def test_array_reallocated_by_a_hook_reads_as_before_or_after(index):
    row, result = ROWS[index], results()[index]
    assert "died" not in result, f"{result['died']}:\n{result['stderr']}"
    if not row.where:
        # No Python-level code runs in the solve: the hook, armed for it, was reached nowhere in
        # it (a signal's handler runs once the solve is done).
        assert set(result["seen"]) <= {"<outside the solve>"}, result["seen"]
        assert result["got"] == result["before"]
        return
    # The row's own checks: its hook fired where it says, and it can tell before from after.
    assert result["fired"] in row.where, f"fired at {result['fired']}, passed {result['seen']}"
    assert result["before"] != result["after"], result["before"]
    assert result["got"] in (result["before"], result["after"]), (
        f"got {result['got']}, before the hook {result['before']}, after it {result['after']}"
    )


if __name__ == "__main__":
    serve(int(sys.argv[1]))
