"""Parse benchmark: the engine's parser against lark's LALR parser of the same grammar.

Every parse is fresh: each round runs over 1000 variants of the formula (the same text with a
different five-digit variable name), so parse_expression misses its 32-entry cache every time.
Columns: lark's parse building its tree; parse_expression (C++ parse plus the lark view);
parser.parse (the same, uncached); the C++ parse alone, timed by the bench_syntax program
(build it with `cmake --build build/dev --target bench_syntax`).

    PYTHONPATH=build/dev:kit python3 bench/bench_parse.py [--syntax-bench build/dev/bench_syntax]
"""

import argparse
import os
import subprocess
import time

import lark

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression
from quorvex.sdk.engines.expression import interpreter
from quorvex.sdk.engines.expression.grammar import EXPRESSION_GRAMMAR

# About 20, 100 and 400 characters.
FORMULAS = [
    "round(v00000 * b, 2)",
    "sum(v00000 * w) / sum(w) if len(w) > 0 and not is_empty(w) "
    "else round(mean([a, b, c]) * 1.5e-3, 2)",
    "(sum(v00000 * weights) / sum(weights) - at(prices, 0)) / at(prices, 0) * 100 "
    "if len(prices) > 1 and 'asset_class' in [\"equity\", \"fund\"] else 0.0 + "
    "(vol_to_var(std(returns) * sqrt(252), '0.99') if not is_empty(returns) else None) * -1 + "
    "max([last(cumsum(flows)), abs(min(flows)), 1e-9]) // 2 % 7 - "
    "(1 if date_delta(today(), -30, 'D') <= ref_date else 2) + "
    "str_len(upper(name)) * (3 if `weird name` != \"x\" else 4)",
]
VARIANTS = 1000


def variants(formula):
    # The variable v00000 gets a new five-digit name in each variant.
    return [formula.replace("v00000", f"v{i:05d}") for i in range(VARIANTS)]


def best_per_call(fn, texts, rounds=5):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for t in texts:
            fn(t)
        best = min(best, (time.perf_counter() - start) / len(texts))
    return best * 1e6


def cpp_alone(program, formulas):
    if not program or not os.path.exists(program):
        return [None] * len(formulas)
    run = subprocess.run([program], input="\n".join(formulas) + "\n", capture_output=True,
                         text=True, check=True)
    return [float(line.split()[0]) for line in run.stdout.splitlines()]


def main():
    default = os.path.join(os.path.dirname(expression.__file__), "bench_syntax")
    ap = argparse.ArgumentParser()
    ap.add_argument("--syntax-bench", default=default)
    args = ap.parse_args()

    lark_parser = lark.Lark(EXPRESSION_GRAMMAR, parser="lalr")
    for f in FORMULAS:
        assert interpreter.parser.parse(f) == lark_parser.parse(f)
    cpp = cpp_alone(args.syntax_bench, [variants(f)[0] for f in FORMULAS])

    print(f"{'chars':>5} {'lark':>9} {'parse_expr':>10} {'ratio':>6} {'parser.parse':>12} "
          f"{'C++ alone':>9} {'ratio':>6}")
    for f, alone in zip(FORMULAS, cpp):
        texts = variants(f)
        t_lark = best_per_call(lark_parser.parse, texts)
        t_cached = best_per_call(interpreter.parse_expression, texts)
        t_fresh = best_per_call(interpreter.parser.parse, texts)
        alone_cols = (f"{alone:8.2f}u {t_lark / alone:5.0f}x" if alone else f"{'n/a':>9} {'':>6}")
        print(f"{len(f):5d} {t_lark:8.1f}u {t_cached:9.1f}u {t_lark / t_cached:5.1f}x "
              f"{t_fresh:11.1f}u {alone_cols}")
    print("(u = microseconds per parse; ratio = lark's time over ours)")


if __name__ == "__main__":
    main()
