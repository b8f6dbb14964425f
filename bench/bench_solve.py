"""`Expression().solve` side by side with the tools a caller would otherwise pick.

Peers: the straightforward lark evaluator of tests/reference.py (the measuring stick),
simpleeval, asteval, numexpr, and plain Python/numpy code written for the formula. Every peer
is first checked to give the engine's value; then each is timed (best of several runs) and the
ratio peer time / engine time printed, so a ratio above 1 means the engine is faster.

- cached: the same text again and again (the engine's and the reference's parse caches hit;
  simpleeval and asteval run a tree parsed beforehand; numexpr keeps its compiled program);
- fresh: a new text at every call (caches miss; every tool parses);
- arrays: one formula over arrays of 1e3, 1e5 and 1e6 elements, against the cost of building
  the result's list (`arr.tolist()`), since `solve` returns a list.

Run (the peers are the project's `bench` extra):

    PYTHONPATH=build/dev:kit python3 bench/bench_solve.py [--quick]
"""

import argparse
import ast
import math
import operator
import pathlib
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


def formula(length):
    """An arithmetic formula over a..h of about `length` characters (all peers read it)."""
    terms = ["a + b * c - d / 2.5", "(e - f) * g", "h / (a + 1.25)", "b * b - c", "(d + e) / f"]
    text, i = "", 0
    while len(text) < length - 8:
        term = terms[i % len(terms)]
        text = term if not text else f"({text}) {'+-*'[i % 3]} {term}"
        i += 1
    return text


def best(call, repeat=5, min_time=0.2, pick=min):
    """Seconds per call: `pick` (the best by default) of `repeat` runs of about `min_time`."""
    timer = timeit.Timer(call)
    number, _ = timer.autorange()
    number = max(1, int(number * min_time / 0.2))
    return pick(timer.repeat(repeat=repeat, number=number)) / number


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
    return f"{seconds * 1e6:9.2f}"


def scalar_calls(engine, ref, text):
    """Each tool's call of the scalar formula `text` over ARGS, checked against Python's value:
    (cached calls, fresh calls). Cached: the same text again (the parse caches hit; asteval and
    simpleeval run a tree parsed beforehand; numexpr keeps its compiled program). Fresh: a new
    text at every call, drawn from fresh_texts(text), so every tool parses."""
    code = compile(text, "<formula>", "eval")
    value = eval(code, {}, dict(ARGS))
    ast_interp = AstevalInterpreter(minimal=True)
    ast_interp.symtable.update(ARGS)
    parsed = ast_interp.parse(text)
    simple = SimpleEval(names=dict(ARGS))
    simple_parsed = simple.parse(text)
    ne_args = {k: np.float64(v) for k, v in ARGS.items()}
    cached = {
        "engine": lambda: engine.solve(text, ARGS),
        "reference": lambda: ref.solve(text, ARGS),
        "asteval": lambda: ast_interp.run(parsed),
        "simpleeval": lambda: simple.eval(text, previously_parsed=simple_parsed),
        "numexpr": lambda: numexpr.evaluate(text, local_dict=ne_args),
        "python": lambda: eval(code, {}, ARGS),
    }
    for name, call in cached.items():
        got = call()
        assert close(got.item() if isinstance(got, np.ndarray) else got, value), (name, text)
    pool = iter(fresh_texts(text) * 1000)
    fresh = {
        "engine": lambda: engine.solve(next(pool), ARGS),
        "reference": lambda: ref.solve(next(pool), ARGS),
        "asteval": lambda: ast_interp.eval(next(pool)),
        "simpleeval": lambda: simple.eval(next(pool)),
        "numexpr": lambda: numexpr.evaluate(next(pool), local_dict=ne_args),
        "python": lambda: eval(next(pool), {}, ARGS),
    }
    return cached, fresh


def scalar_rows(engine, ref, quick):
    repeat = 3 if quick else 5
    print("Scalar formulas: time per call in microseconds; ratio = peer / engine")
    print(
        f"{'case':<14}{'engine':>9}{'reference':>11}{'ratio':>7}{'asteval':>10}{'ratio':>7}"
        f"{'simpleeval':>11}{'ratio':>7}{'numexpr':>9}{'ratio':>7}{'python':>9}{'ratio':>7}"
    )
    figures = {}
    for length in (20, 100, 400):
        text = formula(length)
        cached_calls, fresh_calls = scalar_calls(engine, ref, text)
        cached = {name: best(call, repeat) for name, call in cached_calls.items()}
        print_row(f"cached {len(text)}", cached)
        figures[("cached", len(text))] = cached
        fresh = {name: best(call, repeat, 0.1) for name, call in fresh_calls.items()}
        print_row(f"fresh {len(text)}", fresh)
        figures[("fresh", len(text))] = fresh
    return figures


def print_row(case, t):
    e = t["engine"]
    print(
        f"{case:<14}{us(e)}{us(t['reference']):>11}{t['reference'] / e:>7.1f}"
        f"{us(t['asteval']):>10}{t['asteval'] / e:>7.1f}{us(t['simpleeval']):>11}"
        f"{t['simpleeval'] / e:>7.1f}{us(t['numexpr']):>9}{t['numexpr'] / e:>7.1f}"
        f"{us(t['python']):>9}{t['python'] / e:>7.2f}"
    )


ARRAY_FORMULAS = [
    ("x * 2.5 + y - z", lambda x, y, z: x * 2.5 + y - z),
    ("(x - y) / (z + 1.5) > 0.25", lambda x, y, z: (x - y) / (z + 1.5) > 0.25),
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
        for n in (10**3, 10**5, 10**6):
            args = {k: rng.standard_normal(n) for k in "xyz"}
            result = plain(**args)
            repeat = 3 if quick or n == 10**6 else 5
            ast_interp = AstevalInterpreter(minimal=True)
            ast_interp.symtable.update(args)
            parsed = ast_interp.parse(text)
            simple = array_simpleeval(args)
            simple_parsed = simple.parse(text)
            got = engine.solve(text, args)
            assert got == result.tolist() or close(got, result.tolist()), text
            assert close(ref.solve(text, args), result.tolist())
            t = {
                "tolist": best(lambda: result.tolist(), repeat),
                "engine": best(lambda: engine.solve(text, args), repeat),
                "numpy": best(lambda: plain(**args), repeat),
                "np+list": best(lambda: plain(**args).tolist(), repeat),
                "numexpr": best(lambda: numexpr.evaluate(text, local_dict=args), repeat),
                "reference": best(lambda: ref.solve(text, args), repeat),
                "asteval": best(lambda: ast_interp.run(parsed), repeat),
                "simpleeval": best(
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
    t = {name: best(call, repeat) for name, call in weighted_mean_calls(engine, ref).items()}
    e = t["engine"]
    print("  " + "  ".join(f"{k} {us(v).strip()} ({v / e:.1f})" for k, v in t.items()))
    print(f"  ({WEIGHTED_MEAN}; in brackets: peer / engine)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer repeats")
    quick = parser.parse_args().quick
    engine, ref = expression.Expression(), reference.Expression()
    scalars = scalar_rows(engine, ref, quick)
    call_rows(engine, ref, quick)
    arrays = array_rows(engine, ref, quick)

    print()
    print("Targets")
    cached = scalars[("cached", len(formula(20)))]
    fresh = scalars[("fresh", len(formula(20)))]
    targets = [
        ("cached 20-char scalar: reference / engine >= 30", cached["reference"] / cached["engine"], 30),
        ("cached 20-char scalar: asteval (pre-parsed) / engine >= 5",
         cached["asteval"] / cached["engine"], 5),
        ("fresh 20-char scalar: reference / engine >= 20", fresh["reference"] / fresh["engine"], 20),
    ]
    for text, _ in ARRAY_FORMULAS:
        t = arrays[(text, 10**6)]
        targets.append(
            (f"1e6 arrays, {text}: tolist / engine >= 1/1.5", t["tolist"] / t["engine"], 1 / 1.5)
        )
    for name, ratio, goal in targets:
        print(f"  {name:<62} {ratio:8.2f}  {'met' if ratio >= goal else 'NOT MET'}")


if __name__ == "__main__":
    main()
