"""The project's table of figures against its peers, in one run, as a Markdown table.

Peers: the lark design (the straightforward lark evaluator of tests/reference.py), asteval,
simpleeval, numexpr and numpy, each given the case as its users would write it; a peer that
cannot take the formula as written shows a dash. Every call is first checked to give the
engine's value. Figures are medians of repeated runs; in brackets, peer time / engine time (a
ratio above 1 means the engine is faster). Results that are arrays are turned into lists by
every tool, since `solve` returns a list.

Rows: the cached F20, F100 and F400 formulas of bench_solve.py and a fresh F20 (a new text at
every call); the weighted mean over 10-element arrays; two formulas over arrays of 1e6
elements; library functions over 1e6 elements.

Run (the peers are the project's `bench` extra; about a minute):

    PYTHONPATH=build/dev:kit python3 bench/bench_table.py
"""

import os
import platform

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression
import numexpr
import numpy as np
from asteval import Interpreter as AstevalInterpreter

from bench_solve import (
    array_simpleeval,
    close,
    formula,
    reference,
    scalar_calls,
    timed,
    weighted_mean_calls,
)

PEERS = ["lark design", "asteval", "simpleeval", "numexpr", "numpy"]
N = 10**6


def plain(value):
    """A result as `solve` gives it: arrays as lists, numpy scalars as Python numbers."""
    return value.tolist() if isinstance(value, np.ndarray) else value


def checked(calls):
    """The calls, each checked to give the engine's value, with array results made lists."""
    value = plain(calls["engine"]())
    listed = {}
    for name, call in calls.items():
        got = plain(call())
        assert close(got, value), (name, got)
        listed[name] = (lambda c: lambda: plain(c()))(call)
    return listed


def renamed(calls):
    """bench_solve's calls under the table's names, without Python's eval (no peer here)."""
    return {"lark design" if k == "reference" else k: c for k, c in calls.items() if k != "python"}


# Each case: (name, repeats, calls by tool); scalar_calls and weighted_mean_calls check theirs.


def scalar_cases(engine, ref):
    for length in (20, 100, 400):
        cached, fresh = scalar_calls(engine, ref, formula(length))
        yield f"F{length} cached", 5, renamed(cached)
        if length == 20:
            fresh20 = renamed(fresh)
    yield "F20 fresh", 5, fresh20


def weighted_mean_case(engine, ref):
    calls = weighted_mean_calls(engine, ref)
    numpy_call = calls["python"]  # the formula as Python code over numpy
    return "weighted mean, 10 elements", 5, {**renamed(calls), "numpy": numpy_call}


def array_cases(engine, ref):
    rng = np.random.default_rng(5)
    args = {k: rng.standard_normal(N) for k in "abc"}
    a, b, c = args["a"], args["b"], args["c"]
    functions = {"sum": np.sum, "len": len}
    for text, numpy_call in [
        ("sum(a * b) / len(a)", lambda: np.sum(a * b) / len(a)),
        ("a * 2 + b / (c - 1)", lambda: a * 2 + b / (c - 1)),
    ]:
        ast_interp = AstevalInterpreter(minimal=True)
        ast_interp.symtable.update(args)
        ast_interp.symtable.update(functions)
        parsed = ast_interp.parse(text)
        simple = array_simpleeval(args, functions)
        simple_parsed = simple.parse(text)
        calls = {
            "engine": lambda text=text: engine.solve(text, args),
            "lark design": lambda text=text: ref.solve(text, args),
            "asteval": lambda parsed=parsed, i=ast_interp: i.run(parsed),
            "simpleeval": lambda s=simple, t=text, p=simple_parsed: s.eval(t, previously_parsed=p),
            "numpy": numpy_call,
        }
        if "len" not in text:  # numexpr has no len()
            calls["numexpr"] = lambda text=text: numexpr.evaluate(text, local_dict=args)
        yield f"`{text}`, 1e6", 3, checked(calls)


def library_cases(engine, ref):
    rng = np.random.default_rng(7)
    args = {"a": rng.standard_normal(N)}
    a = args["a"]
    for text, numpy_call in [
        ("sum(a)", lambda: np.sum(a)),
        ("mean(a)", lambda: np.mean(a)),
        ("std(a)", lambda: np.std(a)),
        ("percentile(a, 90)", lambda: np.percentile(a, 90)),
        ("round(a, 2)", lambda: np.round(a, 2)),
    ]:
        yield f"`{text}`, 1e6", 3, checked({
            "engine": lambda text=text: engine.solve(text, args),
            "lark design": lambda text=text: ref.solve(text, args),
            "numpy": numpy_call,
        })


def cell(seconds, engine_seconds=None):
    text = f"{seconds * 1e6:.2f} µs" if seconds < 1e-3 else f"{seconds * 1e3:.2f} ms"
    if engine_seconds is None:
        return text
    ratio = seconds / engine_seconds
    return f"{text} ({ratio:.1f})" if ratio >= 1 else f"{text} ({ratio:.2f})"


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return (
        f"{cpu}, {os.cpu_count()} cores; Python {platform.python_version()}, "
        f"numpy {np.__version__}, numexpr on 1 thread"
    )


def main():
    numexpr.set_num_threads(1)  # one core, like every other peer
    engine, ref = expression.Expression(), reference.Expression()
    cases = [
        *scalar_cases(engine, ref),
        weighted_mean_case(engine, ref),
        *array_cases(engine, ref),
        *library_cases(engine, ref),
    ]
    print(f"Machine: {machine()}")
    print("Median time per call; in brackets peer / engine (above 1: the engine is faster).")
    print()
    print("| case | engine | " + " | ".join(PEERS) + " |")
    print("|---|---:|" + "---:|" * len(PEERS))
    for name, repeat, calls in cases:
        t = {peer: timed(call, repeat, 0.1) for peer, call in calls.items()}
        e = t["engine"]
        cells = [cell(t[p], e) if p in t else "—" for p in PEERS]
        print(f"| {name} | {cell(e)} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
