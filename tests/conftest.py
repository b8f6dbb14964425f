import gc
import sys

import pytest

import helpers  # noqa: F401  (loading order: helpers, then expression)


def _call_quietly(call):
    try:
        call()
    except Exception:
        pass


@pytest.fixture
def no_leaks():
    """check(call, *watched): calling `call()` many times (failing or not) leaves the reference
    counts of the watched objects as they were and allocates no memory block per call."""

    def check(call, *watched, times=2000):
        for _ in range(20):  # warm every cache the call fills once
            _call_quietly(call)
        gc.collect()
        counts = [sys.getrefcount(o) for o in watched]
        blocks = sys.getallocatedblocks()
        for _ in range(times):
            _call_quietly(call)
        gc.collect()
        assert [sys.getrefcount(o) for o in watched] == counts
        # One object kept per call would add `times` blocks; allow for caches and noise.
        # (Allocation is not counted when PYTHONMALLOC=malloc; the sanitizer run relies on the
        # reference counts above.)
        assert sys.getallocatedblocks() - blocks < times // 4

    return check
