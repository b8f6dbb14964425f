"""Resident memory stays flat over many calls of `solve`: 10**6 cached solves of one text,
and 10**5 solves of distinct texts (each parsed, cached, then pushed out of the cache)."""

import helpers  # noqa: F401  (loading order: helpers, then expression)
import gc
import os

import expression
import numpy as np
import pytest

pytestmark = [
    pytest.mark.slow,
    # Under the sanitizers freed memory sits in quarantine, so resident size says nothing.
    pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                       reason="resident size is not meaningful under AddressSanitizer"),
]

PAGE = os.sysconf("SC_PAGE_SIZE")
ALLOWED = 4 * 2**20  # bytes of growth allowed for allocator noise


def rss():
    gc.collect()
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def grows(run, warm, calls):
    run(warm)  # fills the caches, the allocator's arenas and numpy's
    before = rss()
    run(calls)
    return rss() - before


def test_cached_solves_keep_memory_flat():
    engine = expression.Expression()
    args = {"a": 1.5, "b": 2, "c": [1.0, 2.0, 3.0], "s": "abc", "unused": np.arange(4)}
    text = "sum(c * a) + b if 'b' > 1 and s in [\"abc\"] else -1"

    def run(n):
        for _ in range(n):
            engine.solve(text, args)

    assert grows(run, 10**5, 10**6) < ALLOWED


def test_distinct_texts_keep_memory_flat():
    engine = expression.Expression()
    args = {"x": 2.0, "y": [1, 2, 3]}

    def run(n, start=[0]):
        for i in range(start[0], start[0] + n):
            engine.solve(f"x * {i} + y - 'x' / {i + 1}.5", args)
        start[0] += n

    assert grows(run, 5 * 10**4, 10**5) < ALLOWED
