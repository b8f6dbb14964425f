"""Instructions of one cached scalar `solve`, counted by callgrind, for each build side by side.

For each build (a PYTHONPATH), one process runs under `valgrind --tool=callgrind` and solves each
formula (`x`, `exp(x)`, `cast_float(x)`, `round(x, 2)`, `sum(x)`, with x = 2.0) --calls + 1 times
in a row with one engine. Callgrind collects only inside the engine's solve function
(--toggle-collect on its symbol, which `nm -C` finds in the build's expression module) and writes
its counts out each time that function returns (--dump-after), so that each dump holds one solve:
what the interpreter does to reach the method (the call through the method object) is left out,
everything the solve does, Python-level code it runs included, is in. The first solve of each
formula parses and compiles it and is left out; a formula's figure is the median of the
instructions (Ir) of the others, with their least and most where they differ (the second solve
costs about 300 more than the ones after it, which all cost the same). The counts do not
follow the machine's load: one run is enough, and the builds run at the same time.
PYTHONHASHSEED=0 makes the hashes of texts, and so the probes of dictionaries, the same from one
run to the next. Each build's values are compared with the first build's.

    python bench/callgrind_solve.py build/old:kit build/dev:kit [--calls 20]
    python bench/callgrind_solve.py build/dev:kit --formulas 'cast_float(x)'
"""

import argparse
import glob
import json
import os
import statistics
import subprocess
import sys
import tempfile

FORMULAS = ["x", "exp(x)", "cast_float(x)", "round(x, 2)", "sum(x)"]
ARGS = {"x": 2.0}


def solve_all(formulas, calls):
    """The child: each formula solved calls + 1 times; its values, as JSON, on stdout."""
    import helpers  # noqa: F401  (loading order: helpers, then expression)
    import expression

    engine = expression.Expression()
    values = {}
    for text in formulas:
        for _ in range(calls + 1):
            values[text] = engine.solve(text, ARGS)
    print(json.dumps(values))


def solve_symbol(path):
    """The demangled name of the engine's solve function in the expression module found first on
    the PYTHONPATH `path`."""
    for folder in path.split(os.pathsep):
        modules = glob.glob(os.path.join(folder, "expression.*.so"))
        if modules:
            break
    else:
        raise SystemExit(f"no expression module on {path}")
    symbols = subprocess.run(["nm", "-C", modules[0]], capture_output=True, text=True, check=True)
    names = {line.split(" ", 2)[2] for line in symbols.stdout.splitlines()
             if "::engine_solve(" in line and "[clone" not in line}  # fmt: skip
    if len(names) != 1:
        raise SystemExit(f"{modules[0]}: not one engine_solve symbol: {sorted(names)}")
    return names.pop()


def start(path, formulas, calls, folder):
    """A callgrind run of the child under the PYTHONPATH `path`, its dumps in `folder`."""
    symbol = solve_symbol(path)
    env = dict(os.environ, PYTHONPATH=path, PYTHONHASHSEED="0")
    command = ["valgrind", "--tool=callgrind", f"--toggle-collect={symbol}",
               f"--dump-after={symbol}", f"--callgrind-out-file={folder}/out",
               sys.executable, __file__, "--child", "--calls", str(calls),
               "--formulas", *formulas]  # fmt: skip
    return subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)  # fmt: skip


def counts(folder):
    """The instructions of each dump in `folder`, in the order of the dumps."""
    dumps = {}
    for name in glob.glob(os.path.join(folder, "out.*")):
        with open(name) as dump:
            total = next(line for line in dump if line.startswith(("summary:", "totals:")))
        dumps[int(name.rsplit(".", 1)[1])] = int(total.split()[1])
    return [dumps[n] for n in sorted(dumps)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="*", metavar="PYTHONPATH")
    parser.add_argument("--calls", type=int, default=20, help="cached solves of each formula")
    parser.add_argument("--formulas", nargs="+", default=FORMULAS, metavar="FORMULA")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.child:
        solve_all(opts.formulas, opts.calls)
        return
    if not opts.builds:
        parser.error("give at least one build (a PYTHONPATH)")
    with tempfile.TemporaryDirectory() as root:
        folders = [os.path.join(root, str(i)) for i in range(len(opts.builds))]
        runs = []
        for path, folder in zip(opts.builds, folders):
            os.mkdir(folder)
            runs.append(start(path, opts.formulas, opts.calls, folder))
        values, figures = [], []
        for path, folder, run in zip(opts.builds, folders, runs):
            out, err = run.communicate()
            if run.returncode:
                raise SystemExit(f"callgrind under {path} failed:\n{err}")
            values.append(json.loads(out))
            solves = counts(folder)
            expected = len(opts.formulas) * (opts.calls + 1)
            if len(solves) != expected:
                raise SystemExit(f"under {path}: {len(solves)} solves counted, not {expected}")
            # Each formula's dumps, the first (its parse and compile) left out.
            step = opts.calls + 1
            figures.append([solves[i + 1 : i + step] for i in range(0, expected, step)])
    differ = [f"{text}: {', '.join(repr(v[text]) for v in values)}" for text in opts.formulas
              if any(v[text] != values[0][text] for v in values[1:])]  # fmt: skip
    if differ:
        raise SystemExit("values that differ between the builds:\n  " + "\n  ".join(differ))

    for i, path in enumerate(opts.builds):
        print(f"build {i}: {path}")
    columns = "".join(f"{f'build {i}':>10}{'least-most':>16}" + (f"{'ratio':>7}" if i else "")
                      for i in range(len(opts.builds)))  # fmt: skip
    print(f"\n{f'Ir per cached solve, median of {opts.calls}':<36}{columns}")
    for n, text in enumerate(opts.formulas):
        first = statistics.median(figures[0][n])
        cells = ""
        for i, build in enumerate(figures):
            solves = build[n]
            middle = statistics.median(solves)
            spread = "" if min(solves) == max(solves) else f"{min(solves):,}-{max(solves):,}"
            cells += f"{middle:>10,.0f}{spread:>16}" + (f"{middle / first:7.3f}" if i else "")
        print(f"{text:<36}{cells}")


if __name__ == "__main__":
    main()
