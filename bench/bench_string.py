"""String functions against numpy's text routines and the host's str methods.

Run: PYTHONPATH=build/dev:kit python3 bench/bench_string.py

For each function and size the texts are one numpy text array (as `solve` hands a list of texts
to a function) and the same texts as a list. The peers are numpy's `np.strings` routine on the
array and a list comprehension of the host's str method on the list; the ratio is the time of
the expression function over the time of the faster peer (below 1 means faster than both).

`split` gives every text's parts as an array of its own, so its peers make that result too (a
numpy array of each text's parts); the bare list comprehension of str.split, which stops at
lists of str, is printed beside it for reference.
"""

import os
import random
import sys
import timeit

# Idle BLAS threads spin beside the timed code on a shared machine; nothing here uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import helpers  # noqa: F401, E402  (loading order: helpers, then expression)
import expression  # noqa: F401, E402
from quorvex.sdk.engines.expression.functions import string  # noqa: E402

LIMIT = 1.2

WORDS = ["alpha", "beta", "gamma", "delta", "omega", "CDI", "IPCA", "price", "usd", "total",
         "São", "Paulo", "crème", "brûlée", "año", "2024", "12.5", "x"]  # fmt: skip


def texts(n, seed=7):
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 4)))
        out.append(" " * rng.randint(0, 2) + words + " " * rng.randint(0, 2))
    return out


def best(call, number):
    return min(timeit.repeat(call, number=number, repeat=7)) / number


def split_arrays(items):
    out = np.empty(len(items), dtype=object)
    for i, parts in enumerate(items):
        out[i] = np.array(parts)
    return out


CASES = [
    # name, ours, numpy peer, host peer (list comprehension)
    ("upper", lambda a: string.func_upper(a), lambda a: np.strings.upper(a),
     lambda w: [s.upper() for s in w]),
    ("strip", lambda a: string.func_strip(a), lambda a: np.strings.strip(a),
     lambda w: [s.strip() for s in w]),
    ("replace", lambda a: string.func_replace(a, "a", "o"),
     lambda a: np.strings.replace(a, "a", "o"), lambda w: [s.replace("a", "o") for s in w]),
    ("split", lambda a: string.func_split(a, " "),
     lambda a: split_arrays(np.char.split(a, " ")),
     lambda w: split_arrays([s.split(" ") for s in w])),
    ("str_len", lambda a: string.func_str_len(a), lambda a: np.strings.str_len(a),
     lambda w: [len(s) for s in w]),
    ("find", lambda a: string.func_find(a, "a"), lambda a: np.strings.find(a, "a"),
     lambda w: [s.find("a") for s in w]),
]  # fmt: skip


def main():
    print(f"{'function':10s} {'texts':>7s} {'ours':>11s} {'np.strings':>11s} "
          f"{'host str':>11s} {'ratio':>7s}")  # fmt: skip
    worst = 0.0
    for size, number in ((1_000, 300), (100_000, 3)):
        words = texts(size)
        array = np.array(words)
        for name, ours, numpy_peer, host_peer in CASES:
            t_ours = best(lambda: ours(array), number)
            t_np = best(lambda: numpy_peer(array), number)
            t_host = best(lambda: host_peer(words), number)
            ratio = t_ours / min(t_np, t_host)
            worst = max(worst, ratio)
            print(f"{name:10s} {size:7d} {t_ours * 1e6:9.1f}us {t_np * 1e6:9.1f}us "
                  f"{t_host * 1e6:9.1f}us {ratio:6.2f}x")  # fmt: skip
        bare = best(lambda: [s.split(" ") for s in words], number)
        print(f"{'':10s} {'':7s} (split to lists of str only: {bare * 1e6:.1f}us)")
    print(f"worst ratio {worst:.2f}x (limit {LIMIT}x)")
    return 0 if worst <= LIMIT else 1


if __name__ == "__main__":
    sys.exit(main())
