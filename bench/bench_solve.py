"""`Expression().solve` side by side with the tools a caller would otherwise pick.

Peers: the straightforward lark evaluator of tests/reference.py (the measuring stick),
simpleeval, asteval, numexpr, and plain Python/numpy code written for the formula. Every peer
is first checked to give the engine's value; then each is timed (the median of several runs)
and the ratio peer time / engine time printed, so a ratio above 1 means the engine is faster.

- cached: the same text again and again (the engine's and the reference's parse caches hit;
  simpleeval and asteval run a tree parsed beforehand; numexpr keeps its compiled program), for
  arithmetic formulas and for formulas that also compare, choose and call functions (numexpr
  has no conditional or rounding: "-");
- fresh: a new text at every call (caches miss; every tool parses);
- function calls over 10-element arrays (a weighted mean);
- arrays: formulas over arrays of 1e3, 1e5 and 1e6 elements, against the cost of building the
  result's list (`arr.tolist()`), since `solve` returns a list, and reductions against numpy.

Run (the peers are the project's `bench` extra):

    PYTHONPATH=build/dev:kit python3 bench/bench_solve.py [--quick]
"""

import argparse
import ast
import math
import operator
import pathlib
import statistics
import sys
import timeit

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import numexpr  # noqa: E402
import numpy as np  # noqa: E402
import reference  # noqa: E402
from asteval import Interpreter as AstevalInterpreter  # noqa: E402
from simpleeval import SimpleEval  # noqa: E402

numexpr.set_num_threads(1)  # one core, like every other peer

ARGS = {"a": 1.5, "b": 2.0, "c": 3.0, "d": 4.0, "e": 0.5, "f": 7.0, "g": 2.5, "h": 9.0}

ARITHMETIC = ["a + b * c - d / 2.5", "(e - f) * g", "h / (a + 1.25)", "b * b - c", "(d + e) / f"]
MIXED = ["(a if b > c else d) * 2.5", "round(e * f, 2)", "(g - h if h >= a else b)",
         "exp(a - b) + c", "(d + 1 if e < f else 0)"]  # fmt: skip
# What the mixed formulas call, for the peers that take Python functions.
FUNCTIONS = {"round": round, "exp": math.exp}


def formula(length, terms=ARITHMETIC):
    """A formula over a..h of about `length` characters (all peers read it)."""
    text, i = "", 0
    while len(text) < length - 8:
        term = terms[i % len(terms)]
        text = term if not text else f"({text}) {'+-*'[i % 3]} {term}"
        i += 1
    return text


def timed(call, repeat=5, min_time=0.2):
    """The median time of one call over `repeat` runs of about `min_time` seconds each."""
    timer = timeit.Timer(call)
    number, _ = timer.autorange()
    number = max(1, int(number * min_time / 0.2))
    return statistics.median(timer.repeat(repeat=repeat, number=number)) / number


def fresh_texts(text, count=4096):
    """Distinct variants of `text` (a changed constant), a pool larger than every cache."""
    return [text.replace("2.5", f"2.5{i:05d}", 1) for i in range(count)]


def array_simpleeval(names, functions=None):
    """simpleeval over array arguments: its guarded "*" and "+" refuse two arrays and operands
    longer than 100000 items, so the plain operators stand in for them."""
    simple = SimpleEval(names=dict(names), functions=functions)
    simple.operators[ast.Mult] = operator.mul
    simple.operators[ast.Add] = operator.add
    return simple


def close(a, b):
    if isinstance(a, list):
        return len(a) == len(b) and all(close(x, y) for x, y in zip(a, b))
    return math.isclose(float(a), float(b), rel_tol=1e-9, abs_tol=1e-12)


def us(seconds):
    return f"{seconds * 1e6:9.2f}" if seconds is not None else f"{'-':>9}"


def scalar_calls(engine, ref, text, mixed=False):
    """Each tool's call of the scalar formula `text` over ARGS (`mixed`: it calls FUNCTIONS),
    checked against Python's value: (cached calls, fresh calls). Cached: the same text again
    (the parse caches hit; asteval and simpleeval run a tree parsed beforehand; numexpr keeps
    its compiled program). Fresh: a new text at every call, drawn from fresh_texts(text), so
    every tool parses. numexpr has no conditional or rounding: it is left out of mixed ones."""
    code = compile(text, "<formula>", "eval")
    scope = dict(FUNCTIONS)
    value = eval(code, scope, dict(ARGS))
    ast_interp = AstevalInterpreter(minimal=not mixed)
    ast_interp.symtable.update(ARGS)
    ast_interp.symtable.update(FUNCTIONS)
    parsed = ast_interp.parse(text)
    simple = SimpleEval(names=dict(ARGS), functions=dict(FUNCTIONS))
    simple_parsed = simple.parse(text)
    ne_args = {k: np.float64(v) for k, v in ARGS.items()}
    cached = {
        "engine": lambda: engine.solve(text, ARGS),
        "reference": lambda: ref.solve(text, ARGS),
        "asteval": lambda: ast_interp.run(parsed),
        "simpleeval": lambda: simple.eval(text, previously_parsed=simple_parsed),
        "numexpr": lambda: numexpr.evaluate(text, local_dict=ne_args),
        "python": lambda: eval(code, scope, ARGS),
    }
    pool = iter(fresh_texts(text) * 1000)
    fresh = {
        "engine": lambda: engine.solve(next(pool), ARGS),
        "reference": lambda: ref.solve(next(pool), ARGS),
        "asteval": lambda: ast_interp.eval(next(pool)),
        "simpleeval": lambda: simple.eval(next(pool)),
        "numexpr": lambda: numexpr.evaluate(next(pool), local_dict=ne_args),
        "python": lambda: eval(next(pool), scope, ARGS),
    }
    if mixed:
        del cached["numexpr"], fresh["numexpr"]
    for name, call in cached.items():
        got = call()
        assert close(got.item() if isinstance(got, np.ndarray) else got, value), (name, text)
    return cached, fresh


def scalar_rows(engine, ref, quick):
    repeat = 3 if quick else 5
    print("Scalar formulas: time per call in microseconds; ratio = peer / engine")
    print(
        f"{'case':<18}{'engine':>9}{'reference':>11}{'ratio':>7}{'asteval':>10}{'ratio':>7}"
        f"{'simpleeval':>11}{'ratio':>7}{'numexpr':>9}{'ratio':>7}{'python':>9}{'ratio':>7}"
    )
    figures = {}
    for shape, terms in (("", ARITHMETIC), ("mixed ", MIXED)):
        for length in (20, 100, 400):
            text = formula(length, terms)
            cached_calls, fresh_calls = scalar_calls(engine, ref, text, mixed=terms is MIXED)
            cached = {name: timed(call, repeat) for name, call in cached_calls.items()}
            cached.setdefault("numexpr", None)
            print_row(f"cached {shape}{len(text)}", cached)
            figures[("cached", shape, length)] = cached
            fresh = {name: timed(call, repeat, 0.1) for name, call in fresh_calls.items()}
            fresh.setdefault("numexpr", None)
            print_row(f"fresh {shape}{len(text)}", fresh)
            figures[("fresh", shape, length)] = fresh
    return figures


def print_row(case, t):
    e = t["engine"]

    def ratio(name, width=7, digits=1):
        return f"{t[name] / e:>{width}.{digits}f}" if t[name] is not None else f"{'-':>{width}}"

    print(
        f"{case:<18}{us(e)}{us(t['reference']):>11}{ratio('reference')}"
        f"{us(t['asteval']):>10}{ratio('asteval')}{us(t['simpleeval']):>11}"
        f"{ratio('simpleeval')}{us(t['numexpr'])}{ratio('numexpr')}"
        f"{us(t['python'])}{ratio('python', digits=2)}"
    )


ARRAY_FORMULAS = [
    ("x * 2.5 + y - z", lambda x, y, z: x * 2.5 + y - z),
    ("(x - y) / (z + 1.5) > 0.25", lambda x, y, z: (x - y) / (z + 1.5) > 0.25),
    ("a * 2 + b / (c - 1)", lambda a, b, c: a * 2 + b / (c - 1)),
]


def array_rows(engine, ref, quick):
    print()
    print("Array formulas (float64 array arguments): time per call in milliseconds")
    print("tolist = building the result's list, the floor for a call that returns one;")
    print("ratios: engine / tolist, then peer / engine")
    print(
        f"{'formula':<28}{'n':>8}{'tolist':>9}{'engine':>9}{'/tolist':>8}{'numpy':>9}"
        f"{'ratio':>7}{'np+list':>9}{'ratio':>7}{'numexpr':>9}{'ratio':>7}{'reference':>10}"
        f"{'ratio':>7}{'asteval':>9}{'ratio':>7}{'simpleev':>9}{'ratio':>7}"
    )
    rng = np.random.default_rng(1)
    figures = {}
    for text, plain in ARRAY_FORMULAS:
        names = plain.__code__.co_varnames
        for n in (10**3, 10**5, 10**6):
            args = {k: rng.standard_normal(n) for k in names}
            result = plain(**args)
            repeat = 3 if quick else 5
            ast_interp = AstevalInterpreter(minimal=True)
            ast_interp.symtable.update(args)
            parsed = ast_interp.parse(text)
            simple = array_simpleeval(args)
            simple_parsed = simple.parse(text)
            got = engine.solve(text, args)
            assert got == result.tolist() or close(got, result.tolist()), text
            assert close(ref.solve(text, args), result.tolist())
            t = {
                "tolist": timed(lambda: result.tolist(), repeat),
                "engine": timed(lambda: engine.solve(text, args), repeat),
                "numpy": timed(lambda: plain(**args), repeat),
                "np+list": timed(lambda: plain(**args).tolist(), repeat),
                "numexpr": timed(lambda: numexpr.evaluate(text, local_dict=args), repeat),
                "reference": timed(lambda: ref.solve(text, args), repeat),
                "asteval": timed(lambda: ast_interp.run(parsed), repeat),
                "simpleeval": timed(
                    lambda: simple.eval(text, previously_parsed=simple_parsed), repeat
                ),
            }
            e = t["engine"]

            def ms(s):
                return f"{s * 1e3:9.3f}"

            print(
                f"{text:<28}{n:>8}{ms(t['tolist'])}{ms(e)}{e / t['tolist']:>8.2f}"
                f"{ms(t['numpy'])}{t['numpy'] / e:>7.2f}{ms(t['np+list'])}"
                f"{t['np+list'] / e:>7.2f}{ms(t['numexpr'])}{t['numexpr'] / e:>7.2f}"
                f"{t['reference'] * 1e3:>10.3f}{t['reference'] / e:>7.2f}"
                f"{ms(t['asteval'])}{t['asteval'] / e:>7.2f}{ms(t['simpleeval'])}"
                f"{t['simpleeval'] / e:>7.2f}"
            )
            figures[(text, n)] = t
    return figures


def reduction_rows(engine, ref, quick):
    """`sum(a * b) / len(a)` against numpy's `np.sum(a * b) / len(a)`, which must give the very
    same bits (the engine's sum is numpy's NaN-ignoring sum, in numpy's summation order)."""
    print()
    text = "sum(a * b) / len(a)"
    print(f"Reduction {text} (float64 arrays): time per call in milliseconds;")
    print("ratio = peer / engine")
    peers = ["numpy", "numexpr", "reference", "asteval", "simpleeval"]
    print(f"{'n':>8}{'engine':>9}" + "".join(f"{p:>11}{'ratio':>7}" for p in peers))
    rng = np.random.default_rng(2)
    figures = {}
    for n in (10**3, 10**5, 10**6):
        args = {k: rng.standard_normal(n) for k in "ab"}
        a, b = args["a"], args["b"]
        got = engine.solve(text, args)
        assert got == float(np.sum(a * b) / len(a)), (got, np.sum(a * b) / len(a))
        ast_interp = AstevalInterpreter(minimal=True)
        ast_interp.symtable.update(args, sum=np.sum, len=len)
        parsed = ast_interp.parse(text)
        simple = array_simpleeval(args, {"sum": np.sum, "len": len})
        simple_parsed = simple.parse(text)
        for peer in (ref.solve(text, args), ast_interp.run(parsed),
                     simple.eval(text, previously_parsed=simple_parsed)):
            assert close(peer, got)
        repeat = 3 if quick else 5
        t = {
            "engine": timed(lambda: engine.solve(text, args), repeat),
            "numpy": timed(lambda: np.sum(a * b) / len(a), repeat),
            "numexpr": timed(lambda: numexpr.evaluate("sum(a * b)", local_dict=args) / len(a),
                             repeat),  # fmt: skip
            "reference": timed(lambda: ref.solve(text, args), repeat),
            "asteval": timed(lambda: ast_interp.run(parsed), repeat),
            "simpleeval": timed(lambda: simple.eval(text, previously_parsed=simple_parsed),
                                repeat),  # fmt: skip
        }
        e = t["engine"]
        print(f"{n:>8}{e * 1e3:9.3f}"
              + "".join(f"{t[p] * 1e3:11.3f}{t[p] / e:>7.2f}" for p in peers))  # fmt: skip
        figures[n] = t
    return figures


WEIGHTED_MEAN = "sum(x * w) / sum(w) if sum(w) > 0 else 0"


def weighted_mean_calls(engine, ref):
    """Each tool's call of the weighted mean over 10-element arrays, checked against numpy's
    value; "python" runs the formula as Python code over numpy (`sum` being numpy's)."""
    rng = np.random.default_rng(3)
    args = {"x": rng.standard_normal(10), "w": rng.random(10)}
    value = float(np.sum(args["x"] * args["w"]) / np.sum(args["w"]))
    ast_interp = AstevalInterpreter()  # the minimal one has no conditional expression
    ast_interp.symtable.update(args)
    ast_interp.symtable["sum"] = np.sum
    parsed = ast_interp.parse(WEIGHTED_MEAN)
    simple = array_simpleeval(args, {"sum": np.sum})
    simple_parsed = simple.parse(WEIGHTED_MEAN)
    code = compile(WEIGHTED_MEAN, "<formula>", "eval")
    scope = {"sum": np.sum}
    calls = {
        "engine": lambda: engine.solve(WEIGHTED_MEAN, args),
        "reference": lambda: ref.solve(WEIGHTED_MEAN, args),
        "asteval": lambda: ast_interp.run(parsed),
        "simpleeval": lambda: simple.eval(WEIGHTED_MEAN, previously_parsed=simple_parsed),
        "python": lambda: eval(code, scope, args),
    }
    for name, call in calls.items():
        assert close(call(), value), name
    return calls


def call_rows(engine, ref, quick):
    """A formula with function calls over small arrays (the typical weighted mean)."""
    print()
    print("Function calls over 10-element arrays: time per call in microseconds")
    repeat = 3 if quick else 5
    t = {name: timed(call, repeat) for name, call in weighted_mean_calls(engine, ref).items()}
    e = t["engine"]
    print("  " + "  ".join(f"{k} {us(v).strip()} ({v / e:.1f})" for k, v in t.items()))
    print(f"  ({WEIGHTED_MEAN}; in brackets: peer / engine)")
    return t


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer repeats")
    quick = parser.parse_args().quick
    engine, ref = expression.Expression(), reference.Expression()
    scalars = scalar_rows(engine, ref, quick)
    calls = call_rows(engine, ref, quick)
    reductions = reduction_rows(engine, ref, quick)
    arrays = array_rows(engine, ref, quick)

    print()
    print("Targets (medians)")
    targets = []  # (name, figure, goal, whether lower is better)
    for shape in ("", "mixed "):
        for length, goal in ((20, 0.30), (100, 1.0), (400, 3.5)):
            t = scalars[("cached", shape, length)]["engine"] * 1e6
            targets.append((f"cached {shape}F{length} scalar: engine us <= {goal}", t, goal, True))
    fresh = scalars[("fresh", "", 20)]["engine"] * 1e6
    targets.append(("fresh F20 scalar: engine us <= 2.5", fresh, 2.5, True))
    targets.append(("weighted mean over 10 elements: engine us <= 4", calls["engine"] * 1e6, 4,
                    True))  # fmt: skip
    targets.append(("weighted mean: simpleeval / engine >= 4",
                    calls["simpleeval"] / calls["engine"], 4, False))  # fmt: skip
    r = reductions[10**6]
    targets.append(("1e6 sum(a * b) / len(a): engine / numpy <= 3", r["engine"] / r["numpy"], 3,
                    True))  # fmt: skip
    a = arrays[("a * 2 + b / (c - 1)", 10**6)]
    targets.append(("1e6 a * 2 + b / (c - 1): engine / (numpy + tolist) <= 1.1",
                    a["engine"] / a["np+list"], 1.1, True))  # fmt: skip
    cached = scalars[("cached", "", 20)]
    targets.append(("cached F20 scalar: reference / engine >= 30",
                    cached["reference"] / cached["engine"], 30, False))  # fmt: skip
    targets.append(("cached F20 scalar: asteval (pre-parsed) / engine >= 5",
                    cached["asteval"] / cached["engine"], 5, False))  # fmt: skip
    for name, figure, goal, lower in targets:
        met = figure <= goal if lower else figure >= goal
        print(f"  {name:<62} {figure:8.2f}  {'met' if met else 'NOT MET'}")


if __name__ == "__main__":
    main()
