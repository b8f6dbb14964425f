"""Evaluator timings: evaluate_expression on cached texts against a straightforward evaluator
of the same trees written in Python on lark's Interpreter (tests/reference.py) and the host's
own compiled code, and array formulas against the numpy calls they make.

    PYTHONPATH=build/dev:kit:tests python3 bench/bench_eval.py
"""

import sys
import timeit
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import helpers  # noqa: E402,F401  (loading order: helpers, then expression)
import expression  # noqa: E402,F401
from reference import Eval as OracleEval  # noqa: E402
from quorvex.sdk.engines.expression import interpreter as interp  # noqa: E402
from syntax_oracle import LARK  # noqa: E402


def best(call, number, repeat=7):
    """Seconds per call, the best of `repeat` runs."""
    return min(timeit.repeat(call, number=number, repeat=repeat)) / number


def scalar_formulas():
    print("Cached scalar formulas (per evaluation)")
    print(f"{'formula':32} {'engine':>9} {'lark+py':>9} {'ratio':>7} {'host eval':>10} "
          f"{'Eval.visit':>11}")  # fmt: skip
    variables = {"a": 1.5, "b": 2, "c": 3.25, "d": 4, "x": 7}
    for text in [
        "(a + b) * 2 - c / 40",  # 20 characters
        "a * b + c",
        "x if a > b else c // 2",
        "a < b and c != d or not x",
        "sum([a, b, c]) / 3 + round(c, 1) * (d - 1.5)",
    ]:
        interp.evaluate_expression(text, variables)
        engine = best(lambda: interp.evaluate_expression(text, variables), 100_000)
        tree = LARK.parse(text)
        oracle = best(lambda: OracleEval(variables).visit(tree), 2_000)
        code = compile(text, "<formula>", "eval")
        host = best(lambda: eval(code, {"sum": sum, "round": round}, variables), 100_000)
        parsed = interp.parser.parse(text)
        visit = best(lambda: interp.Eval(variables).visit(parsed), 20_000)
        print(f"{text[:32]:32} {engine * 1e9:7.0f}ns {oracle * 1e9:7.0f}ns {oracle / engine:6.1f}x "
              f"{host * 1e9:8.0f}ns {visit * 1e9:9.0f}ns")  # fmt: skip
    cached = best(lambda: interp.parse_expression("(a + b) * 2 - c / 40"), 200_000)
    print(f"(of which the call and the parse-cache hit: {cached * 1e9:.0f}ns)")


def array_formulas():
    print()
    print("Array formulas (per evaluation; numpy: the same numpy calls made directly)")
    print(f"{'formula':28} {'size':>9} {'engine':>10} {'numpy':>10} {'ratio':>6} {'lark+py':>10}")
    rng = np.random.default_rng(0)
    for size in (1_000, 100_000, 1_000_000):
        x = rng.random(size)
        y = rng.random(size) + 0.5
        k = rng.choice(np.array(list("abcdef")), size)
        variables = {"x": x, "y": y, "k": k}
        with np.errstate(divide="ignore", invalid="ignore"):
            cases = [
                ("x + y", lambda: x + y),
                ("x * 2 - y", lambda: x * 2 - y),
                ("x / y", lambda: np.true_divide(x, y)),
                ("x // y", lambda: np.floor_divide(x, y)),
                ("x > 0.5 and y < 1", lambda: np.logical_and(x > 0.5, y < 1)),
                ("-x if 1 > 2 else x % y", lambda: np.mod(x, y)),
                ('k in ["a", "d"]', None),  # per element, as the language defines it
            ]
        for text, direct in cases:
            number = max(1, 200_000 // size)
            engine = best(lambda: interp.evaluate_expression(text, variables), number)
            tree = LARK.parse(text)
            oracle = best(lambda: OracleEval(variables).visit(tree), number, repeat=3)
            numpy_time = best(direct, number) if direct else float("nan")
            ratio = engine / numpy_time if direct else float("nan")
            print(f"{text:28} {size:>9} {engine * 1e3:8.3f}ms {numpy_time * 1e3:8.3f}ms "
                  f"{ratio:5.2f}x {oracle * 1e3:8.3f}ms")  # fmt: skip


if __name__ == "__main__":
    scalar_formulas()
    array_formulas()
