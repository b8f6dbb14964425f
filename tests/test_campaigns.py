"""Every function of the library (the expression functions' table and the helpers package's
functions) called with arguments of every kind, directly and through `solve`: each call returns
a value or raises an ordinary exception (an Exception, not SystemError, with a message), and
never crashes. Then: reference counts and memory over repeated calls of every function, `solve`
from many threads over more texts than the parse cache holds, and resident memory over a long
run of solves spread over every function.

Budgets: 30 generated argument lists per function called directly, 15 per function through
`solve`, 3 x 200 calls (and 50 traced) per fixed call in the reference check, 16 threads x 1528
solves, and 10**6 solves for resident memory (marked slow; about 10 s). Without the slow test
the file runs in about 25 s in a release build; each campaign prints how many calls it made
(pytest -s shows it)."""

import helpers  # noqa: F401  (loading order: helpers, then expression)
import datetime
import gc
import importlib
import inspect
import itertools
import logging
import os
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc
import warnings

import expression
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from oracles import outcome, same
from quorvex.core.datetime import Date, DateTime
from quorvex.sdk.engines.expression.functions.base import get_functions

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
# With the host's objects straight from malloc (as under the sanitizers), allocated blocks are not
# counted and tracemalloc sees numpy's temporaries come and go unevenly: only reference counts
# are checked then.
HOST_MALLOC = os.environ.get("PYTHONMALLOC", "").startswith("malloc")

FUNCTIONS = sorted(get_functions().items())
HELPER_MODULES = ["algorithms", "formater", "functions", "mathematical", "python2", "transform"]


def helper_functions():
    """The functions that the helpers package's modules define (not those they import)."""
    found = []
    for short in HELPER_MODULES:
        module = importlib.import_module(f"quorvex.sdk.engines.helpers.{short}")
        for name, value in vars(module).items():
            if (not name.startswith("_") and inspect.isroutine(value)
                    and getattr(value, "__module__", None) == module.__name__):
                found.append((f"{short}.{name}", value))
    return sorted(found)


HELPERS = helper_functions()
EVERY = FUNCTIONS + HELPERS


def arities(function):
    """The numbers of positional arguments a call may pass: every count the signature binds, one
    fewer and one more (which must fail cleanly), and two more for a *args."""
    params = inspect.signature(function).parameters.values()
    positional = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    required = sum(p.default is p.empty for p in positional)
    most = len(positional) + 2 * any(p.kind is p.VAR_POSITIONAL for p in params)
    return list(range(max(required - 1, 0), most + 2))


# ---------------------------------------------------------------------------------------------
# Arguments of every kind

HUGE_INTS = [2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64 - 1, 2**64, -(2**64), 2**64 + 1,
             2**100, -(2**100), 10**30]  # fmt: skip
TEXTS = ["", "a", "abc", " a B\tc ", "é𝔵ß", "\x00", "2024-02-29", "2024-01-31 10:20:30",
         "20240131", "12.345.678/0001-95", "11222333000181", "US0378331005", "1e3", "nan", "-7",
         "D", "M", "W", "asc", "desc", "first", "last", "sum", "mean", "%Y-%m-%d", "%d/%m/%Y",
         "{:.2f}", "[a-c]+", "(", "UTC", "BR", ","]  # fmt: skip
NUMPY_TYPES = [np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64,
               np.uint64, np.float16, np.float32, np.float64, np.longdouble, np.complex64,
               np.complex128]  # fmt: skip
ARRAY_DTYPES = [bool, "i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", "f2", "f4", "f8", "g",
                "c8", "c16", "U5", "S5", object, "M8[D]", "M8[s]", "m8[D]"]  # fmt: skip


def self_holding(shape):
    a = np.empty(shape, dtype=object)
    a.flat[0] = a
    if a.size > 1:
        a.flat[1] = "x"
    return a


def deep_object_array(depth=1200):
    value = np.array(1.0, dtype=object)
    for _ in range(depth):
        outer = np.empty(1, dtype=object)
        outer[0] = value
        value = outer
    return value


# Values made anew for each call (a function may change an array it is given).
ODD = [
    lambda: Date(2024, 2, 29), lambda: DateTime(2024, 1, 31, 10, 20, 30),
    lambda: datetime.date(1, 1, 1), lambda: datetime.datetime(9999, 12, 31, 23, 59, 59),
    lambda: datetime.time(1, 2), lambda: np.datetime64("2024-02-29"),
    lambda: np.datetime64("NaT", "s"), lambda: np.timedelta64(3, "D"), lambda: 1j, lambda: b"abc",
    lambda: {"a": 1}, lambda: (1, "a"), lambda: {1, 2}, lambda: [], lambda: [[1, 2], [3]],
    lambda: [[1, [2, [3, [4]]]]], lambda: [None, "a", 1.5, True],
    lambda: np.array(1.5), lambda: np.array("a"), lambda: np.array(None, dtype=object),
    lambda: np.arange(6.0).reshape(2, 3), lambda: np.array([["a", "b"], ["c", "d"]]),
    lambda: np.array([], dtype=float), lambda: np.empty((0, 3)), lambda: np.array([np.nan] * 3),
    lambda: np.array([np.inf, -np.inf, 0.0]),
    lambda: np.array([None, "a", 1, 2.5, Date(2024, 1, 2), [1]], dtype=object),
    lambda: np.array([np.array([1, 2]), np.array(["a"])], dtype=object),
    lambda: self_holding(2), lambda: self_holding(()), lambda: self_holding((2, 2)),
    deep_object_array, lambda: np.zeros(3, dtype=[("a", "i4"), ("b", "f8")]),
    lambda: np.arange(12).reshape(2, 2, 3)[:, ::-1], object,
]  # fmt: skip

small_ints = st.integers(-10, 1000)
scalars = st.one_of(
    st.none(), st.booleans(), small_ints, st.sampled_from(HUGE_INTS),
    st.floats(allow_nan=True, allow_infinity=True), st.sampled_from(TEXTS),
    st.text(max_size=6),
    st.tuples(st.sampled_from(NUMPY_TYPES), st.integers(0, 127)).map(lambda p: p[0](p[1])),
)


def as_array(pair):
    dtype, cells = pair
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        try:
            return np.array(cells, dtype=object).astype(dtype)
        except (ValueError, TypeError, OverflowError):
            return np.array(cells, dtype=object)


cells = st.one_of(small_ints, st.floats(allow_nan=True, allow_infinity=True),
                  st.sampled_from(TEXTS), st.none(), st.booleans())
arrays = st.tuples(st.sampled_from(ARRAY_DTYPES), st.lists(cells, max_size=5)).map(as_array)
values = st.one_of(
    scalars, scalars, arrays, arrays,
    st.lists(scalars, max_size=4),
    st.sampled_from(ODD).map(lambda make: make()),
)


def outcome_is_clean(call):
    """None when `call()` returns a value or raises an ordinary exception; else what went
    wrong."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            call()
        except SystemError as e:
            return f"SystemError: {e}"
        except Exception as e:  # noqa: BLE001  (any ordinary exception is a clean outcome)
            # The host's own MemoryError (an allocation refused) carries no message.
            if not str(e) and not isinstance(e, (KeyError, StopIteration, MemoryError)):
                return f"{type(e).__name__} without a message"
        except BaseException as e:  # noqa: BLE001
            return f"{type(e).__name__} is not an Exception: {e}"
    return None


ENGINE = expression.Expression()


def shown(value):
    """A short repr, for the report of a failure (a nested array's repr may itself fail)."""
    try:
        return repr(value)[:80]
    except Exception:  # noqa: BLE001
        return f"<{type(value).__name__}>"


def solve_call(name, args):
    names = [f"v{i}" for i in range(len(args))]
    text = f"{name}({', '.join(names)})"
    return lambda: ENGINE.solve(text, dict(zip(names, args)))


def campaign(pairs, examples, through_solve):
    """Each function of `pairs` with `examples` generated argument lists; the failures."""
    failures, calls = [], 0

    for name, function in pairs:
        counts = arities(function)

        @settings(max_examples=examples, deadline=None, derandomize=True, database=None,
                  suppress_health_check=list(HealthCheck))
        @given(args=st.sampled_from(counts).flatmap(lambda n: st.lists(values, min_size=n,
                                                                       max_size=n)))
        def run(args):
            nonlocal calls
            calls += 1
            call = solve_call(name, args) if through_solve else (lambda: function(*args))
            problem = outcome_is_clean(call)
            if problem:
                failures.append((name, problem, [shown(a) for a in args]))

        run()
    return failures, calls


# Examples per function: direct calls, and calls through solve (the expression functions only;
# solve reaches no helper of its own).
DIRECT_EXAMPLES = 30
SOLVED_EXAMPLES = 15


def test_every_function_called_directly_with_mixed_arguments():
    failures, calls = campaign(EVERY, DIRECT_EXAMPLES, through_solve=False)
    print(f"\ncampaign: {calls} direct calls over {len(EVERY)} functions")
    assert calls >= len(EVERY) * DIRECT_EXAMPLES // 2
    assert failures == []


def test_every_function_called_through_solve_with_mixed_arguments():
    failures, calls = campaign(FUNCTIONS, SOLVED_EXAMPLES, through_solve=True)
    print(f"\ncampaign: {calls} solves over {len(FUNCTIONS)} functions")
    assert calls >= len(FUNCTIONS) * SOLVED_EXAMPLES // 2
    assert failures == []


# ---------------------------------------------------------------------------------------------
# Fixed calls of every function: one that returns a value and one that fails, where the pool
# below has them

POOL = {
    "x": np.array([1.5, 2.5, -1.0, 4.0]), "n": 2, "s": "abc", "d": "2024-02-29",
    "l": [1, 2, 3], "t": "a,b;c", "f": 0.25, "b": np.array([True, False, True, True]),
}  # fmt: skip
SHAPES = [(), ("x",), ("s",), ("d",), ("l",), ("x", "n"), ("s", "n"), ("d", "n"), ("x", "x"),
          ("s", "s"), ("d", "d"), ("x", "b"), ("x", "n", "n"), ("s", "s", "s"), ("d", "d", "s"),
          ("f",), ("x", "s")]  # fmt: skip
UNSTABLE = {"now", "today", "time", "str_random", "cnpj_random", "generate_cnpj"}
for _array in (POOL["x"], POOL["b"]):  # `map` writes into the array it is given
    _array.flags.writeable = False


def fixed_calls(function):
    """(shape of a call that returns a value, shape of one that raises), None where none does."""
    fits = set(arities(function))
    found = {True: None, False: None}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for shape in SHAPES:
            if len(shape) not in fits:
                continue
            try:
                function(*(POOL[k] for k in shape))
                ok = True
            except Exception:  # noqa: BLE001
                ok = False
            if found[ok] is None:
                found[ok] = shape
    return found[True], found[False]


FIXED = {name: fixed_calls(function) for name, function in EVERY}


def test_most_functions_have_a_fixed_call_that_returns_a_value():
    working = [name for name, (ok, _) in FIXED.items() if ok is not None]
    assert len(working) >= 0.9 * len(EVERY), sorted(set(FIXED) - set(working))


def shared_result(function, args):
    """The result of two calls when it is one object (a cached text, a module's constant), not
    one of the host's singletons or a type, whose counts move with unrelated code."""
    first = outcome_value(function, args)
    if first is not outcome_value(function, args) or isinstance(first, (type, bool, int)):
        return []
    return [] if first is None else [first]


def test_every_function_keeps_reference_counts_and_memory():
    """Each function called in rounds of 200 calls with its fixed calls (one that returns a
    value, one that fails): after every round the reference counts of the arguments, and of the
    result when the calls share one, are as they were; the host's allocated blocks do not grow
    by half a block per call in every round (a leak of one object per call grows them by 200 each
    round, noise by a few dozen in some); and the memory that tracemalloc sees (the host's and
    numpy's data) grows by less than 40 bytes per call over 50 calls in some round of three.
    Logging is off, and warnings are ignored: the test runner keeps every record that a
    function logs."""
    logging.disable(logging.CRITICAL)
    failures = []
    gc.collect()
    gc.freeze()  # what exists now is never collected again: each collection below is quick
    try:
        for name, function in EVERY:
            for shape in FIXED[name]:
                if shape is None:
                    continue
                args = [POOL[k] for k in shape]
                # (A small int is shared by all the host's code: its count moves on its own.)
                watched = [a for a in args if not isinstance(a, int)] + shared_result(function, args)
                for _ in range(20):  # warm every cache the call fills once
                    outcome_value(function, args)
                gc.collect()
                counts = [sys.getrefcount(o) for o in watched]
                grown = []
                for _ in range(3):
                    blocks = sys.getallocatedblocks()
                    for _ in range(200):
                        outcome_value(function, args)
                    gc.collect()
                    grown.append(sys.getallocatedblocks() - blocks)
                    if [sys.getrefcount(o) for o in watched] != counts:
                        failures.append((name, shape, "reference counts"))
                if min(grown) >= 100:
                    failures.append((name, shape, "blocks", grown))
                if HOST_MALLOC:
                    continue
                # A leak grows the traced memory in every round; a cache that another test
                # left half filled grows it once.
                tracemalloc.start()
                traced = []
                for _ in range(3):
                    gc.collect()
                    before = tracemalloc.get_traced_memory()[0]
                    for _ in range(50):
                        outcome_value(function, args)
                    gc.collect()
                    traced.append(tracemalloc.get_traced_memory()[0] - before)
                tracemalloc.stop()
                if min(traced) > 2000:
                    failures.append((name, shape, "traced", traced))
    finally:
        gc.unfreeze()
        logging.disable(logging.NOTSET)
    assert failures == []


def outcome_value(function, args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return function(*args)
        except Exception as e:  # noqa: BLE001
            return type(e)


def test_every_function_under_the_development_mode():
    """The fixed calls and a sweep of odd values through every function, in an interpreter in
    development mode (debug hooks on the host's allocators, which catch buffer overruns and
    calls without the interpreter's lock)."""
    code = textwrap.dedent(
        """
        import sys, warnings
        sys.path.insert(0, sys.argv[1])
        warnings.simplefilter("ignore")
        import test_campaigns as c
        calls = 0
        for name, function in c.EVERY:
            for shape in c.FIXED[name]:
                if shape is not None:
                    assert c.outcome_is_clean(lambda: function(*(c.POOL[k] for k in shape))) is None
                    calls += 1
            for n in c.arities(function):
                for make in c.ODD:
                    problem = c.outcome_is_clean(lambda: function(*(make() for _ in range(n))))
                    assert problem is None, (name, problem)
                    calls += 1
        print(sys.flags.dev_mode, calls)
        """
    )
    result = subprocess.run([sys.executable, "-X", "dev", "-c", code, os.path.dirname(__file__)],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr[-3000:]
    dev_mode, calls = result.stdout.split()
    assert dev_mode == "True" and int(calls) > len(EVERY) * len(ODD)


# ---------------------------------------------------------------------------------------------
# solve from many threads, and over a long run

def formula_texts():
    """Calls of every function of the table (but those whose results change with the clock or
    at random) with up to four argument shapes of the pool that its arity allows, many more
    texts than the parse cache holds, each with its outcome (a value, or an exception and its
    message), where two runs agree on it."""
    texts = []
    for name, function in FUNCTIONS:
        if name not in UNSTABLE:
            shapes = [shape for shape in SHAPES if len(shape) in arities(function)]
            texts += [f"{name}({', '.join(shape)})" for shape in shapes[:4]]
    first, second = solve_all(texts), solve_all(texts)
    return {t: first[t] for t in texts
            if first[t][1] == second[t][1] and same(first[t][0], second[t][0])}


def solve_all(texts, order=None):
    engine = expression.Expression()
    results = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for text in order or texts:
            results[text] = outcome(lambda: engine.solve(text, POOL))
    return results


def test_solve_from_16_threads_over_more_texts_than_the_cache_holds():
    logging.disable(logging.CRITICAL)
    try:
        expected = formula_texts()
        texts = sorted(expected)
        assert len(texts) > 10 * 32  # the parse cache holds 32 texts
        assert sum(error is None for _, error in expected.values()) > len(FUNCTIONS)
        engine = expression.Expression()  # one engine, shared by every thread
        mismatches, errors = [], []
        start = threading.Barrier(16)

        def solving(i):
            try:
                start.wait()
                order = texts[i * 37:] + texts[:i * 37]  # each thread in its own order
                for text in order + order[::-1]:
                    got = outcome(lambda: engine.solve(text, POOL))
                    value, error = expected[text]
                    if got[1] != error or (error is None and not same(got[0], value)):
                        mismatches.append((text, got, expected[text]))
            except BaseException as e:  # noqa: BLE001
                errors.append(repr(e))

        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-4)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            threads = [threading.Thread(target=solving, args=(i,)) for i in range(16)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        sys.setswitchinterval(interval)
    finally:
        logging.disable(logging.NOTSET)
    print(f"\nthreads: 16 x {2 * len(texts)} solves of {len(texts)} texts")
    assert errors == [] and mismatches[:5] == []


SOLVES = 10**6


@pytest.mark.slow
@pytest.mark.skipif(UNDER_ASAN, reason="resident size is not meaningful under AddressSanitizer")
def test_resident_memory_stays_flat_over_a_million_solves_of_every_function():
    logging.disable(logging.CRITICAL)
    try:
        texts = sorted(formula_texts())
        engine = expression.Expression()
        page = os.sysconf("SC_PAGE_SIZE")

        def rss():
            gc.collect()
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * page

        def run(n):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                for text in itertools.islice(itertools.cycle(texts), n):
                    try:
                        engine.solve(text, POOL)
                    except Exception:  # noqa: BLE001
                        pass

        run(SOLVES // 10)  # fills the caches, the allocator's arenas and numpy's
        before = rss()
        started = time.perf_counter()
        run(SOLVES)
        took = time.perf_counter() - started
        grown = rss() - before
    finally:
        logging.disable(logging.NOTSET)
    print(f"\nmemory: {SOLVES} solves over {len(texts)} texts in {took:.1f} s, "
          f"resident size {grown / 2**20:+.1f} MiB")
    assert grown < 4 * 2**20
