"""Every library function over the argument kinds it takes, against its steps written in Python.

Run: PYTHONPATH=build/dev:kit python3 bench/bench_library.py [--quick] [--only sum,sort]
         [--sizes 10,100000] [--targets]

For each of the function table's entries and each argument kind it takes (a scalar; float64,
int64, bool and text arrays of 10 and 1e5 cells; a kind the function refuses is left out), three
timings of one call:
  ours   the module function, called directly;
  steps  the function's steps written plainly in Python with numpy and pandas: the tests'
         references (tests/test_functions_math.py, list_reference.py, string_reference.py and
         the logic module's renderings), where one exists;
  numpy  one numpy or pandas call, where it gives the very same result (checked first).
A ratio is ours / the other (below 1: ours is faster). Functions are printed worst first, by
their worst ratio against the faster of the two; the summary lists the ten worst cases and the
median ratio.

--targets times cached `solve` for the cases whose cost the engine promises: small arrays
against a bare `x`, integer against float input at 1e5, `sort` against numpy's stable sort,
and the weighted mean with integer weights against simpleeval.
"""

import argparse
import ast
import logging
import operator
import pathlib
import statistics
import sys
import timeit
import warnings

import numpy as np
import pandas as pd

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import list_reference  # noqa: E402
import test_functions_logic  # noqa: E402
import test_functions_math  # noqa: E402
import test_functions_string  # noqa: E402
from oracles import same  # noqa: E402
from quorvex.sdk.engines.expression.functions.base import get_functions  # noqa: E402

# ---------------------------------------------------------------------------------------------
# Argument kinds


def arrays(n, rng):
    """The array kinds of `n` cells: float64, int64, bool and text (numeric texts for the numeric
    functions, words for the text functions, dates for the date functions)."""
    return {
        "f64": rng.normal(size=n) * 100,
        "i64": rng.integers(-1000, 1000, size=n),
        "bool": rng.random(n) > 0.5,
        "num-text": np.array([f"{v:.2f}" for v in rng.normal(size=n)]),
        "text": np.array([f"Ab {i % 89} b\tc" for i in range(n)]),
        "date": np.array([f"2024{1 + i % 12:02d}{1 + i % 28:02d}" for i in range(n)]),
    }


SCALARS = {"number": 1.5, "text": "Ab 12 b\tc", "date": "20240612"}

DATE_NAMES = {
    "cast_date", "date_delta", "dates_diff", "days_range", "from_date_format", "from_iso_format",
    "from_ordinal_days", "from_timestamp", "is_bday", "next_bizday", "previous_bizday",
    "to_date_format", "to_iso_format", "to_ordinal_days", "to_timestamp",
}  # fmt: skip
TEXT_NAMES = {"index", "match", "regex", "rindex", "str_normalize", "str_slice", "substring"}
NO_ARGUMENT = {"now", "today", "time", "cnpj_random", "generate_cnpj", "str_random"}


def family(name, module):
    if name in NO_ARGUMENT:
        return "none"
    if name in DATE_NAMES or name.startswith(("get_", "is_first", "is_last", "bizday", "nth_")):
        return "date"
    if module == "string" or name in TEXT_NAMES:
        return "text"
    if module == "math":
        return "number"
    return "any"


def kinds_of(fam, scalars, arrays_by_size):
    """(label, value) of every kind a function of the family is tried with."""
    keys = {"number": ("f64", "i64", "bool", "num-text"), "text": ("text",), "date": ("date",),
            "any": ("f64", "i64", "bool", "text")}[fam]  # fmt: skip
    scalar = {"number": scalars["number"], "text": scalars["text"], "date": scalars["date"],
              "any": scalars["number"]}[fam]  # fmt: skip
    yield "scalar", scalar
    for n, by_kind in arrays_by_size.items():
        for key in keys:
            yield f"{key}[{n:g}]", by_kind[key]


def first(v):
    return v[0] if isinstance(v, np.ndarray) else v


def mask(v):
    return np.arange(len(v)) % 3 != 0 if isinstance(v, np.ndarray) else True


def weights(v):
    return (np.arange(len(v)) % 5 + 1).astype(float) if isinstance(v, np.ndarray) else 1.0


# The arguments of each function for a value: the extras after it, or (with "args") all of them.
EXTRAS = {
    "round": lambda v: (2,), "floor": lambda v: (2,), "ceil": lambda v: (2,),
    "fix": lambda v: (2,), "clip": lambda v: (-0.5, 0.5), "power": lambda v: (2,),
    "percentile": lambda v: (50,), "quantile": lambda v: (0.5,),
    "average": lambda v: (weights(v),), "correlate": lambda v: (v,), "ma": lambda v: (5,),
    "return": lambda v: (1,), "to_float_fixed": lambda v: (2,), "round_down": lambda v: (2,),
    "round_up": lambda v: (2,), "slice": lambda v: (1, -1), "filter": lambda v: (mask(v),),
    "shift": lambda v: (1,), "shift_": lambda v: (1,), "top": lambda v: (3,),
    "bottom": lambda v: (3,), "at": lambda v: (2,), "apply": lambda v: ("abs",),
    "tile": lambda v: (2,), "repeat": lambda v: (2,), "delete": lambda v: (0,),
    "insert": lambda v: (0, first(v)), "append": lambda v: (first(v),), "resize": lambda v: (5,),
    "roll": lambda v: (1,), "is_in": lambda v: (np.array([first(v)]),),
    "contains": lambda v: (first(v),), "center": lambda v: (16,), "ljust": lambda v: (16,),
    "rjust": lambda v: (16,), "zfill": lambda v: (16,), "replace": lambda v: ("b", "x"),
    "startswith": lambda v: ("A",), "endswith": lambda v: ("c",), "find": lambda v: ("b",),
    "rfind": lambda v: ("b",), "index": lambda v: ("b",), "rindex": lambda v: ("b",),
    "match": lambda v: (r"\d+",), "regex": lambda v: (r"\d+",), "split": lambda v: (" ",),
    "join": lambda v: (" ",), "str_slice": lambda v: (1, 3), "substring": lambda v: (1, 3),
    "has_substring": lambda v: ("b",), "is_substring": lambda v: ("Ab 12 b\tc Ab 3 b",),
    "date_delta": lambda v: (1, "D"), "dates_diff": lambda v: ("20250101",),
    "days_range": lambda v: ("20240720",), "from_date_format": lambda v: ("%Y%m%d",),
    "to_date_format": lambda v: ("%d/%m/%Y",), "to_format": lambda v: ("{:.2f}",),
    "where": lambda v: (">", 0), "sum_where": lambda v: (">", 0),
    "count_where": lambda v: (">", 0), "conditional_display": lambda v: (">", 0, "x"),
}  # fmt: skip
ARGS = {
    "where_np": lambda v: (mask(v), v, v),
    "map": lambda v: (v, mask(v), first(v)),
    "concatenate": lambda v: (v, v),
    "group_by": lambda v: (np.arange(len(v)) % 7, v, "sum"),
    "conditional": lambda v: (False, v, True, v, v),
    "str_concat": lambda v: (v, v),
    "nth_bizday": lambda v: ("15th", 11, 2024),
    "nth_normal_day": lambda v: ("15th", 11, 2024),
    "bizday_after_specific_day": lambda v: ("first", v),
    "bizday_before_specific_day": lambda v: ("first", v),
    "bizday_after_specific_weekday": lambda v: ("first", "Wed", v),
    "bizday_before_specific_weekday": lambda v: ("first", "Wed", v),
}


def arguments(name, value):
    if name in NO_ARGUMENT:
        return ()
    if name in ARGS:
        return ARGS[name](value)
    return (value, *EXTRAS.get(name, lambda v: ())(value))


# ---------------------------------------------------------------------------------------------
# The steps written in Python, and single numpy or pandas calls


def references():
    refs = {name: step for name, (step, _) in test_functions_math.STEPS.items()}
    for name in dir(list_reference):
        if name.startswith("func_"):
            refs[name[5:]] = getattr(list_reference, name)
    refs["shift_"] = list_reference.func_shift
    refs.update(test_functions_string.REFERENCE)
    for name in ("exists", "is_empty", "is_in", "contains"):
        refs[name] = getattr(test_functions_logic, "ref_" + name)
    return refs


def nan_free(routine):
    return lambda x, *a: routine(x, *a)


PEERS = {
    "sum": np.nansum, "cumsum": np.nancumsum, "prod": np.nanprod, "cumprod": np.nancumprod,
    "max": np.nanmax, "min": np.nanmin, "mean": np.mean, "std": np.std, "var": np.var,
    "median": np.median, "percentile": np.percentile, "quantile": np.quantile,
    "average": lambda x, w: np.average(x, weights=w), "diff": np.diff, "exp": np.exp,
    "log": np.log, "log2": np.log2, "log10": np.log10, "sqrt": np.sqrt, "cbrt": np.cbrt,
    "abs": np.fabs, "sign": np.sign, "square": np.square, "rint": np.rint, "round": np.round,
    "power": np.power, "clip": np.clip, "correlate": np.correlate, "cast_float": np.array,
    "unique": pd.unique, "len": len, "flip": np.flip, "roll": np.roll, "tile": np.tile,
    "repeat": np.repeat, "concatenate": lambda *a: np.concatenate(a), "append": np.append,
    "insert": np.insert, "delete": np.delete, "resize": np.resize, "all": np.all, "any": np.any,
    "where_np": np.where, "filter": lambda x, m: x[m],
    "lower": np.char.lower, "upper": np.char.upper, "capitalize": np.char.capitalize,
    "swapcase": np.char.swapcase, "title": np.char.title, "strip": np.char.strip,
    "lstrip": np.char.lstrip, "rstrip": np.char.rstrip, "center": np.char.center,
    "ljust": np.char.ljust, "rjust": np.char.rjust, "zfill": np.char.zfill,
    "replace": np.char.replace, "startswith": np.char.startswith, "endswith": np.char.endswith,
    "find": np.char.find, "rfind": np.char.rfind, "str_len": np.char.str_len,
    "is_alpha": np.char.isalpha, "is_alnum": np.char.isalnum, "is_digit": np.char.isdigit,
    "is_lower": np.char.islower, "is_upper": np.char.isupper, "is_space": np.char.isspace,
    "is_title": np.char.istitle, "is_numeric": np.char.isnumeric, "is_decimal": np.char.isdecimal,
    "expand_tabs": np.char.expandtabs,
}  # fmt: skip


# ---------------------------------------------------------------------------------------------
# Timing


def quietly(call):
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call()


def outcome(call):
    try:
        return quietly(call), None
    except Exception as e:  # noqa: BLE001  (the exception is the outcome)
        return None, type(e)


def timed(call, budget, repeat):
    """The best time of one call: `repeat` runs of about `budget` seconds each (one call when a
    single call takes longer than that), numpy's warnings silenced around the runs."""
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        timer = timeit.Timer(call)
        once = timer.timeit(1)
        if once > budget:
            return once
        number = max(1, int(budget / max(once, 1e-7)))
        return min(timer.repeat(repeat=repeat, number=number)) / number


def measure(names, table, sizes, budget, repeat):
    rng = np.random.default_rng(2024)
    arrays_by_size = {n: arrays(n, rng) for n in sizes}
    refs = references()
    rows = {}  # name: [(case, ours, steps, numpy, steps same, numpy same)]
    for name in names:
        func = table[name]
        fam = family(name, func.__module__.rsplit(".", 1)[-1])
        cases = [("-", None)] if fam == "none" else kinds_of(fam, SCALARS, arrays_by_size)
        for case, value in cases:
            try:
                args = arguments(name, value)
            except TypeError:
                continue  # arguments that need an array
            got, error = outcome(lambda: func(*args))
            if error is not None:
                continue  # a kind the function refuses
            row = [case, timed(lambda: func(*args), budget, repeat), None, None, "", ""]
            for slot, peer in ((2, refs.get(name)), (3, PEERS.get(name))):
                if peer is None:
                    continue
                other, other_error = outcome(lambda: peer(*args))
                if other_error is not None:
                    continue
                alike = same(got, other) or fam == "none"
                if slot == 3 and not alike:
                    continue  # numpy's one call gives another result: not a peer here
                row[slot] = timed(lambda: peer(*args), budget, repeat)
                row[slot + 2] = "" if alike else "~"
            rows.setdefault(name, []).append(row)
    return rows


def worst_ratio(row):
    others = [t for t in row[2:4] if t is not None]
    return row[1] / min(others) if others else None


def us(t):
    return f"{t * 1e6:11.1f}" if t is not None else f"{'-':>11}"


def ratio(a, b):
    return f"{a / b:8.2f}" if b is not None else f"{'-':>8}"


def report(rows):
    def key(item):
        ratios = [r for r in map(worst_ratio, item[1]) if r is not None]
        return -(max(ratios) if ratios else 0.0)

    print(f"{'function':<32}{'case':<16}{'ours us':>11}{'steps us':>11}{'numpy us':>11}"
          f"{'/steps':>8}{'/numpy':>8}")  # fmt: skip
    everything = []
    for name, cases in sorted(rows.items(), key=key):
        cases = sorted(cases, key=lambda r: -(worst_ratio(r) or 0.0))
        for i, (case, ours, steps, peer, steps_mark, _) in enumerate(cases):
            print(f"{name if i == 0 else '':<32}{case:<16}{us(ours)}{us(steps)}{us(peer)}"
                  f"{ratio(ours, steps)}{steps_mark:1}{ratio(ours, peer)}")  # fmt: skip
            r = worst_ratio([case, ours, steps, peer])
            if r is not None:
                everything.append((r, name, case))
    print("(~: the steps give another result than ours for these arguments)")
    print()
    print(f"Summary: {len(rows)} functions, {sum(map(len, rows.values()))} cases, "
          f"{len(everything)} with steps or numpy to compare")  # fmt: skip
    print("Ten worst, ours / the faster of steps and numpy:")
    for r, name, case in sorted(everything, reverse=True)[:10]:
        print(f"  {name:<30}{case:<16}{r:8.2f}")
    if everything:
        print(f"Median: {statistics.median(r for r, _, _ in everything):.2f}")


# ---------------------------------------------------------------------------------------------
# Targets through solve


def solve_targets(repeat):
    from simpleeval import SimpleEval

    engine = expression.Expression()
    rng = np.random.default_rng(7)

    def cost(text, args):
        engine.solve(text, args)
        return timed(lambda: engine.solve(text, args), 0.05, repeat)

    small = {"f64": rng.normal(size=10), "i64": rng.integers(-100, 100, size=10),
             "bool": rng.random(10) > 0.5}  # fmt: skip
    # percentile, as numpy's, raises TypeError for a bool array: its cell is left out ("-").
    numbers = ("f64", "i64")
    goals = [("sum(x)", 3, small), ("mean(x)", 4, small), ("max(x)", 4, small),
             ("cumsum(x)", 4, small), ("std(x)", 5, small), ("median(x)", 5, small),
             ("percentile(x, 50)", 7, numbers), ("unique(x)", 7, small), ("sort(x)", 10, small)]
    print("10-element arrays: cached solve, cost / the cost of a bare `x` (goal in brackets)")
    print(f"{'formula':<24}" + "".join(f"{k:>14}" for k in small))
    bare = {k: cost("x", {"x": v}) for k, v in small.items()}
    print(f"{'x (us)':<24}" + "".join(f"{bare[k] * 1e6:14.2f}" for k in small))
    for text, goal, kinds in goals:
        cells = [f"{cost(text, {'x': v}) / bare[k]:14.1f}" if k in kinds else f"{'-':>14}"
                 for k, v in small.items()]  # fmt: skip
        print(f"{text + f' ({goal}x)':<24}" + "".join(cells))

    print()
    print("1e5 cells: cached solve, int64 / float64 (goal <= 1.5)")
    n = 10**5
    big_f, big_i = rng.normal(size=n) * 100, rng.integers(-1000, 1000, size=n)
    for text in ("mean(x)", "std(x)", "filter(x, x > 0)", "x * 2 + 1"):
        f, i = cost(text, {"x": big_f}), cost(text, {"x": big_i})
        print(f"  {text:<20} float {f * 1e6:10.1f} us  int {i * 1e6:10.1f} us  ratio {i / f:6.2f}")
    print("sort at 1e5: cached solve / np.sort(x, kind='stable').tolist() (goal <= 2)")
    for label, x in (("float64", big_f), ("int64", big_i)):
        ours = cost("sort(x)", {"x": x})
        peer = timed(lambda: np.sort(x, kind="stable").tolist(), 0.05, repeat)
        print(f"  {label:<8} ours {ours * 1e6:10.1f} us  numpy {peer * 1e6:10.1f} us"
              f"  ratio {ours / peer:6.2f}")  # fmt: skip

    text = "sum(x * w) / sum(w) if sum(w) > 0 else 0"
    print(f"weighted mean over 10 values with int weights ({text}): simpleeval / ours (goal >= 4)")
    args = {"x": rng.normal(size=10), "w": rng.integers(1, 10, size=10)}
    simple = SimpleEval(names=dict(args), functions={"sum": np.sum})
    simple.operators[ast.Mult] = operator.mul  # its guarded "*" refuses two arrays
    parsed = simple.parse(text)
    assert abs(engine.solve(text, args) - simple.eval(text, previously_parsed=parsed)) < 1e-12
    ours = cost(text, args)
    peer = timed(lambda: simple.eval(text, previously_parsed=parsed), 0.05, repeat)
    print(f"  ours {ours * 1e6:.2f} us  simpleeval {peer * 1e6:.2f} us  ratio {peer / ours:.1f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="shorter timings, fewer repeats")
    parser.add_argument("--only", help="comma-separated function names")
    parser.add_argument("--sizes", default="10,100000", help="array lengths")
    parser.add_argument("--targets", action="store_true", help="only the solve targets")
    options = parser.parse_args()
    repeat = 3 if options.quick else 5
    if options.targets:
        solve_targets(repeat)
        return
    logging.disable(logging.WARNING)  # the deprecation notices
    table = get_functions()
    names = options.only.split(",") if options.only else list(table)
    sizes = [int(s) for s in options.sizes.split(",")]
    budget = 0.005 if options.quick else 0.05
    report(measure(names, table, sizes, budget, repeat))


if __name__ == "__main__":
    main()
