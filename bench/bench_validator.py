"""Converting results and arguments at the engine's border, over large arrays.

Compares the validator's native conversion of an array result into a list of plain values with
what a caller would otherwise write: `arr.tolist()` alone (the cost of building the list), the
same plus a minimal per-element sanitize, and the per-element rule written plainly in Python.
Also times the checks and the copy of arguments. Run:

    PYTHONPATH=build/dev:kit python3 bench/bench_validator.py [--size N]
"""

import argparse
import math
import pathlib
import sys
import timeit

import helpers  # noqa: F401  (loading order: helpers, then expression)

# The per-element rule written plainly in Python comes from the tests, where it is the oracle.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import expression  # noqa: E402,F401
import numpy as np  # noqa: E402
from quorvex.sdk.engines.expression import validator  # noqa: E402
from test_validator import oracle_sanitize as part_sanitize  # noqa: E402


def minimal_sanitize(value):
    if type(value) is float and not math.isfinite(value):
        return None
    return value


def best(stmt, number=1, repeat=5):
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number


def arrays(n):
    rng = np.random.default_rng(7)
    floats = rng.standard_normal(n)
    floats[::97] = np.nan
    floats[::101] = np.inf
    mixed = np.empty(n, dtype=object)
    pattern = [1, 2.5, "a", None, True, np.float64(1.5), float("nan")]
    for i in range(len(pattern)):
        mixed[i::len(pattern)] = pattern[i]
    return {
        "float64": floats,
        "float32": floats.astype(np.float32),
        "int64": rng.integers(-(10**12), 10**12, n),
        "int32": rng.integers(-1000, 1000, n).astype(np.int32),
        "bool": floats > 0,
        "unicode U8": rng.integers(0, 10**8, n).astype(str),
        "object mixed": mixed,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=10**6)
    n = parser.parse_args().size
    print(f"{n} elements; best of 5, milliseconds; ratio = time / arr.tolist()\n")
    header = (
        f"{'dtype':<14}{'tolist':>9}{'native':>9}{'ratio':>7}{'tolist+min':>12}{'ratio':>7}"
        f"{'tolist+rule':>13}{'ratio':>7}{'rule/item':>11}{'ratio':>7}"
    )
    print("Result out: convert_to_external_value(arr) against the alternatives")
    print(header)
    for name, arr in arrays(n).items():
        assert validator.convert_to_external_value(arr) == [part_sanitize(x) for x in arr]
        base = best(lambda: arr.tolist())
        native = best(lambda: validator.convert_to_external_value(arr))
        tol_min = best(lambda: [minimal_sanitize(x) for x in arr.tolist()], repeat=3)
        tol_rule = best(lambda: [part_sanitize(x) for x in arr.tolist()], repeat=3)
        per_item = best(lambda: [part_sanitize(x) for x in arr], repeat=3)
        print(
            f"{name:<14}{base * 1e3:>9.1f}{native * 1e3:>9.1f}{native / base:>7.2f}"
            f"{tol_min * 1e3:>12.1f}{tol_min / base:>7.2f}{tol_rule * 1e3:>13.1f}"
            f"{tol_rule / base:>7.2f}{per_item * 1e3:>11.1f}{per_item / base:>7.2f}"
        )

    print("\nChecks and argument copies (milliseconds)")
    print(
        f"{'dtype':<14}{'validate result':>17}{'validate arg':>14}{'to internal':>13}"
        f"{'np.array':>10}"
    )
    for name, arr in arrays(n).items():
        v_int = best(lambda: validator.validate_internal_values(arr))
        v_ext = best(lambda: validator.validate_external_values({"x": arr}))
        to_int = best(lambda: validator.convert_to_internal_value(arr))
        copy = best(lambda: np.array(arr))
        print(
            f"{name:<14}{v_int * 1e3:>17.3f}{v_ext * 1e3:>14.3f}{to_int * 1e3:>13.2f}"
            f"{copy * 1e3:>10.2f}"
        )

    values = [float(i) for i in range(n)]
    scalar_types = (type(None), bool, int, float, str, np.generic)
    ours = best(lambda: validator.validate_external_values({"x": values}))
    python = best(lambda: all(isinstance(v, scalar_types) for v in values), repeat=3)
    print("\nA plain list argument of floats:")
    print(f"  validate_external_values {ours * 1e3:.1f} ms, the same check in Python {python * 1e3:.1f} ms")

    scalar, np_scalar = 1.5, np.float64(1.5)
    print("\nScalars (nanoseconds per call):")
    for label, fn in [
        ("sanitize(1.5)", lambda: validator.sanitize(scalar)),
        ("convert_to_external_value(1.5)", lambda: validator.convert_to_external_value(scalar)),
        ("validate_internal_values(1.5)", lambda: validator.validate_internal_values(scalar)),
        ("sanitize(np.float64(1.5))", lambda: validator.sanitize(np_scalar)),
        ("part_sanitize(1.5) in Python", lambda: part_sanitize(scalar)),
    ]:
        print(f"  {label:<34}{best(fn, number=200000) * 1e9:>8.0f}")


if __name__ == "__main__":
    main()
