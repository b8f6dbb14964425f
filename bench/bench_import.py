"""Import time of the two extensions, without the time of numpy, pandas and lark themselves.

Runs `import helpers, expression` in fresh interpreters under `python -X importtime` and sums the
cumulative times of the top-level imports, minus the cumulative time of every numpy, pandas and
lark import made along the way (their own loading, which is theirs). The kit's stand-in packages
(`quorvex.*` but the extensions' own modules), with what they import, are reported apart: a real
kit replaces them.

    PYTHONPATH=build/dev:kit python3 bench/bench_import.py [--runs 7]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys

LINE = re.compile(r"import time:\s+(\d+) \|\s+(\d+) \|( *)(\S+)")
THIRD_PARTY = ("numpy", "pandas", "lark")
OURS = ("helpers", "expression", "quorvex.sdk.engines.")


def one_run():
    out = subprocess.run(
        [sys.executable, "-X", "importtime", "-c", "import helpers, expression"],
        capture_output=True, text=True, env=os.environ, check=True,
    ).stderr  # fmt: skip
    rows = []
    for line in out.splitlines():
        m = LINE.match(line)
        if m:
            rows.append((int(m[1]), int(m[2]), len(m[3]) // 2, m[4]))
    # A row's children are the rows just before it with a greater depth.
    total = third = kit = 0
    for i, (own, cumulative, depth, name) in enumerate(rows):
        if depth == 0 and name in ("helpers", "expression"):
            total += cumulative
        parent = _parent(rows, i)[3]
        # A third-party or kit subtree, counted once at its outermost row (with what it imports).
        if _is_third_party(name) and not _is_third_party(parent):
            third += cumulative
        if _is_kit(name) and not _is_kit(parent) and not _is_third_party(parent):
            kit += cumulative
    return total / 1000, third / 1000, kit / 1000


def _is_third_party(name):
    return name.split(".")[0] in THIRD_PARTY


def _is_kit(name):
    """The kit's stand-ins: every quorvex module but the ones the two extensions make."""
    return name.split(".")[0] == "quorvex" and not name.startswith(OURS[2] + "expression") \
        and not name.startswith(OURS[2] + "helpers")


def _parent(rows, i):
    """The row that imported row i: the next one after it (importtime lists a module after
    what it imports) at a smaller depth."""
    depth = rows[i][2]
    for r in rows[i + 1 :]:
        if r[2] < depth:
            return r
    return (0, 0, -1, "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    runs = [one_run() for _ in range(parser.parse_args().runs)]
    total, third, kit = (statistics.median(r[i] for r in runs) for i in range(3))
    print(f"import helpers, expression: {total:7.1f} ms in all (median of {len(runs)})")
    print(f"  numpy, pandas and lark:   {third:7.1f} ms")
    print(f"  the kit's stand-ins:      {kit:7.1f} ms")
    print(f"  our own:                  {total - third - kit:7.1f} ms (target: at most 10)")


if __name__ == "__main__":
    main()
