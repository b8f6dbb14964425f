"""numpy's error state where the engine cannot read it as numpy's loops do: numpy's maker of its
records, or its context variable, replaced in numpy's module by a caller before the engine loads
(the engine cannot confirm the record it would decode, and every native path takes the general
way, numpy's), and a record that numpy cannot read either (numpy raises on every ufunc, and so
must every path that numpy's steps would take through one). And a pandas.to_numeric replaced
before the engine loads, which the functions call for lists and object arrays.

Each replacement is made in a child process of its own, before the engine is imported; the
answers, exceptions, warnings and calls of numpy's handler there are compared with those of a
child where nothing was replaced."""

import json
import subprocess
import sys
import warnings

import numpy as np
import pytest

NAN, INF = float("nan"), float("inf")


def signalling(n, at=1):
    """n float32 cells of 1.5, but for a signalling NaN at `at` (by default the second)."""
    x = np.full(n, 1.5, dtype=np.float32)
    x.view(np.uint32)[at] = 0x7F800001
    return x


def cells(n, value, at=(), dtype=np.float64):
    """n cells of `value`, but for those that `at` gives by position."""
    x = np.full(n, value, dtype=dtype)
    for i, v in dict(at).items():
        x[i] = v
    return x


def alternating(n, value):
    """value, -value, value, ... with NaN in the middle: squares of value**2."""
    x = np.full(n, value)
    x[1::2] = -value
    x[n // 2] = NAN
    return x


# The columns, by name: each call makes a new one.
COLUMNS = {
    "f64 1e308, NaN": lambda: cells(10, 1e308, {3: NAN}),  # sums and products overflow
    "f64 1e-200, inf": lambda: cells(10, 1e-200, {4: INF}),  # products underflow
    "f64 1e200 alternating": lambda: alternating(10, 1e200),  # squares overflow
    "f64 1.5, NaN, 0.0": lambda: cells(10, 1.5, {2: NAN, 6: 0.0}),  # a return divides by 0
    "float32 3e38": lambda: cells(10, 3e38, dtype=np.float32),  # its float32 sum overflows
    "float32 1e30, NaN": lambda: cells(10, 1e30, {6: NAN}, dtype=np.float32),
    "float32 sNaN": lambda: signalling(10),  # its cast raises invalid
    "float32 sNaN amid 200": lambda: signalling(200, 101),  # where the kernels read vectors
    "float16 6e4, NaN": lambda: cells(10, 6e4, {2: NAN}, dtype=np.float16),
    "int64": lambda: np.arange(-4, 6, dtype=np.int64),
    "bool": lambda: np.arange(10) % 3 == 0,
    "list 1e308, None": lambda: [1e308, None, 1e308, 1.5] * 3,
    "list floats": lambda: [1e-200, 2.5, 1e-200],
    "list ints": lambda: [3, 1, 7],
    "object 1e308, None": lambda: np.array([1e308, None, 1e308, 1.5] * 3, dtype=object),
    "object ints": lambda: np.array([2**40, 3, -7, 2**40], dtype=object),
}

FORMULAS = [
    "sum(x)", "prod(x)", "mean(x)", "std(x)", "var(x)", "average(x)", "average(x, w)",
    "median(x)", "percentile(x, 90)", "quantile(x, 0.5)", "max(x)", "min(x)", "absmax(x)",
    "cumsum(x)", "cumprod(x)", "diff(x)", "return(x, 1)", "cast_float(x, 0.0)", "clip(x, 0, 1)",
    "drop_nan(x)", "round(x, 1)", "exp(x)", "x / w", "x * 1e300",
]  # fmt: skip

# numpy's error state around each solve: "call" with a handler that records what it is handed.
STATES = [{}, {"over": "raise"}, {"all": "ignore"}, {"all": "call"}, {"invalid": "raise"}]


def direct(formula):
    """The call of the function module's own function for `formula` ("name(x, args)"), as a
    caller passes a list or an object array to it, or None for an operator."""
    name, _, rest = formula.partition("(")
    if not rest:
        return None
    from quorvex.sdk.engines.expression.functions import math

    function = getattr(math, "func_" + name)
    args = [a.strip() for a in rest.rstrip(")").split(",")][1:]
    return lambda x, w: function(x, *[w if a == "w" else json.loads(a) for a in args])


def outcome(call):
    """What call() gives: its value, or its exception (kept, to be told apart afterwards)."""
    try:
        return "value", call()
    except Exception as e:
        return "raises", e


def shown(result):
    """An outcome as comparable text, made where numpy can read its error state (an array's repr
    runs ufuncs)."""
    kind, value = result
    if kind == "raises":
        return ["raises", type(value).__name__, str(value)]
    return ["value", repr(value)]


# ---------------------------------------------------------------------------------------------
# The children


def replace_before_import(mode):
    """numpy's maker wrapped by a Python function, numpy's context variable rebound to another
    (whose default record ignores every flag), or pandas.to_numeric wrapped by one that counts
    its calls and doubles what it reads; nothing for "plain"."""
    import contextvars

    import numpy._core._multiarray_umath as umath
    import pandas as pd

    if mode == "maker":
        make = umath._make_extobj
        umath._make_extobj = lambda *args, **kwargs: make(*args, **kwargs)
    elif mode == "variable":
        umath._extobj_contextvar = contextvars.ContextVar(
            "elsewhere", default=umath._make_extobj(all="ignore")
        )
    elif mode == "to_numeric":
        own = pd.to_numeric
        calls = []

        def to_numeric(value, *args, **kwargs):
            calls.append(type(value).__name__)
            return own(value, *args, **kwargs) * 2

        to_numeric.__wrapped__ = own
        pd.to_numeric = to_numeric
        return calls
    return None


def table(engine):
    """Every formula over every column, solved (and for a list or an object array, passed to the
    function directly), under every error state: the outcome, the warnings, and the calls of
    the handler."""
    results = {}
    for column, make in COLUMNS.items():
        ways = ["solve", "direct"] if column.split()[0] in ("list", "object") else ["solve"]
        for formula in FORMULAS:
            for way in ways:
                call = direct(formula) if way == "direct" else None
                if way == "direct" and call is None:
                    continue
                for state in STATES:
                    x = make()
                    w = np.full(len(x), 0.5)
                    if way == "solve":
                        run = lambda: engine.solve(formula, {"x": x, "w": w})  # noqa: E731
                    else:
                        run = lambda: call(x, w)  # noqa: E731
                    handed = []
                    with warnings.catch_warnings(record=True) as caught:
                        warnings.simplefilter("always")
                        extra = {"call": lambda *flag: handed.append(list(flag))}
                        with np.errstate(**state, **(extra if "call" in state.values() else {})):
                            got = outcome(run)
                    key = f"{way} {formula} | {column} | {json.dumps(state)}"
                    results[key] = {
                        "outcome": shown(got),
                        "warnings": [[w.category.__name__, str(w.message)] for w in caught],
                        "handed": handed,
                    }
    return results


def undecodable(engine):
    """Every formula over the columns that numpy converts before it computes (lists, object
    arrays, float32, float16), solved and passed directly, with numpy's own context variable
    holding None: the outcomes, and numpy's own error for a ufunc then."""
    import numpy._core._multiarray_umath as umath

    names = [c for c in COLUMNS if c.split()[0] in ("list", "object", "float32", "float16")]
    cases = []
    for column in names:
        for formula in FORMULAS:
            for way in ["solve", "direct"]:
                call = direct(formula) if way == "direct" else None
                if way == "direct" and call is None:
                    continue
                x = COLUMNS[column]()
                key = f"{way} {formula} | {column}"
                cases.append((key, formula, call, x, np.full(len(x), 0.5)))
    got = {}
    token = umath._extobj_contextvar.set(None)
    try:
        numpys = outcome(lambda: np.add(1.5, 2.5))
        for key, formula, call, x, w in cases:
            if call is None:
                got[key] = outcome(lambda: engine.solve(formula, {"x": x, "w": w}))
            else:
                got[key] = outcome(lambda: call(x, w))
    finally:
        umath._extobj_contextvar.reset(token)
    return {"numpy": shown(numpys), "got": {k: shown(v) for k, v in got.items()}}


def replaced_to_numeric(engine, calls):
    """The functions over lists and object arrays, passed directly and solved: the outcomes, the
    calls of the replaced to_numeric for each, and the outcomes over pandas' own reading of the
    value doubled (a numeric array, which no function hands to_numeric)."""
    import pandas as pd
    from quorvex.sdk.engines.expression.functions import math

    values = {
        "list with None": lambda: [1.5, None, 2.0, 4.0],
        "list of floats": lambda: [1.5, 2.5, 4.0],
        "list of ints": lambda: [1, 2, 7],
        "object floats": lambda: np.array([1.5, 2.5, 4.0], dtype=object),
        "object ints": lambda: np.array([1, 2, 7], dtype=object),
        "object with None": lambda: np.array([1.5, None, 2.0, 4.0], dtype=object),
    }
    results = {}
    for name in ["sum", "mean", "max", "median", "absmax", "std", "cumsum", "diff"]:
        for kind, make in values.items():
            doubled = pd.to_numeric.__wrapped__(make(), errors="coerce") * 2
            for way in ["direct", "solve"]:
                if way == "direct":
                    run = lambda x: getattr(math, "func_" + name)(x)  # noqa: E731
                else:
                    run = lambda x: engine.solve(f"{name}(x)", {"x": x})  # noqa: E731
                expected = shown(outcome(lambda: run(doubled)))
                calls.clear()
                got = shown(outcome(lambda: run(make())))
                results[f"{way} {name} | {kind}"] = {
                    "got": got, "calls": list(calls), "doubled": expected,
                }  # fmt: skip
    return results


def serve(mode):
    calls = replace_before_import(mode)
    import helpers  # noqa: F401  (loading order: helpers, then expression)
    import expression

    engine = expression.Expression()
    if mode == "undecodable":
        print(json.dumps(undecodable(engine)))
    elif mode == "to_numeric":
        print(json.dumps(replaced_to_numeric(engine, calls)))
    else:
        print(json.dumps(table(engine)))


# ---------------------------------------------------------------------------------------------
# The parent


def child(mode):
    done = subprocess.run([sys.executable, __file__, mode], capture_output=True, text=True,
                          timeout=600)  # fmt: skip
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def plain():
    return child("plain")


@pytest.mark.parametrize("mode", ["maker", "variable"])
def test_an_unconfirmed_error_state_gives_what_numpys_steps_give(mode, plain):
    # With numpy's maker replaced, the engine cannot confirm numpy's record and decodes none: its
    # native paths take the general way, whose answers, warnings, exceptions and handler calls
    # are those of the native paths. With numpy's variable rebound, the engine must not decode
    # the caller's variable (whose default record ignores every flag), which numpy's loops do not
    # read.
    got = child(mode)
    assert got.keys() == plain.keys()
    differ = {k: {"got": got[k], "plain": plain[k]} for k in plain if got[k] != plain[k]}
    assert not differ, json.dumps(dict(list(differ.items())[:8]), indent=1)


def test_the_table_sees_numpys_error_state(plain):
    # The table's cases tell the error states apart: numpy raises, warns and calls the handler
    # in them, so an engine that read the wrong record would answer otherwise.
    outcomes = [r["outcome"][:2] for r in plain.values()]
    assert ["raises", "FloatingPointError"] in outcomes
    assert any(r["warnings"] for r in plain.values())
    assert any(r["handed"] for r in plain.values())


# Cases that answer numbers where numpy's steps raise its error: an element-wise map of the
# integer reading that the map's own step makes of a list first (an int64 array, whose kernels
# read no settings where no flag is raised, as they did before numpy's record was read at all).
ANSWERED = {"direct exp(x) | list ints"}


@pytest.fixture(scope="module")
def undecodable_record():
    got = child("undecodable")
    assert got["numpy"][:2] == ["raises", "ValueError"], got["numpy"]
    # solve makes arrays of numbers of a list without None before any function runs, and the
    # kernels over float64 and integer arrays that raise no flag answer as they did before.
    converted = ("list floats", "list ints")
    cases = {k: v for k, v in got["got"].items()
             if not (k.startswith("solve") and k.endswith(converted))}  # fmt: skip
    return got["numpy"], cases


def test_a_record_numpy_cannot_read_gives_numpys_error(undecodable_record):
    # numpy raises on every ufunc when its variable holds no record of its own; every path over a
    # column that numpy converts before it computes then declines to the general way, and the
    # caller gets numpy's error.
    numpys, cases = undecodable_record
    answered = {k: v for k, v in cases.items() if v != numpys and k not in ANSWERED}
    assert not answered, json.dumps(answered, indent=1)
    assert ANSWERED <= cases.keys()


def test_a_to_numeric_replaced_before_import_reads_lists_and_object_arrays():
    got = child("to_numeric")
    for key, result in got.items():
        way, _, kind = key.partition(" ")
        # solve makes arrays of numbers of a list without None before any function runs.
        if way == "solve" and kind.endswith(("list of floats", "list of ints")):
            continue
        assert result["calls"], key
        assert result["got"] == result["doubled"], key


if __name__ == "__main__":
    serve(sys.argv[1])
