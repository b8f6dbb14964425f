import gc
import sys

import pytest
from hypothesis import settings

import helpers  # noqa: F401  (loading order: helpers, then expression)

# No time limit per generated case: the suite runs on shared machines and under the sanitizers,
# where one case's time says nothing about the code (a case over the limit failed CI as flaky).
settings.register_profile("suite", deadline=None)
settings.load_profile("suite")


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
        for _ in range(2):
            gc.collect()
            counts = [sys.getrefcount(o) for o in watched]
            blocks = sys.getallocatedblocks()
            for _ in range(times):
                _call_quietly(call)
            gc.collect()
            assert [sys.getrefcount(o) for o in watched] == counts
            # One object kept per call adds `times` blocks in every round; allow for noise, and
            # for a library cache (pandas fills some for a while) that was still growing during
            # the first round and so does not grow again in the second.
            # (Allocation is not counted when PYTHONMALLOC=malloc; the sanitizer run relies on
            # the reference counts above.)
            grown = sys.getallocatedblocks() - blocks
            if grown < times // 4:
                return
        assert grown < times // 4

    return check


@pytest.fixture
def notices(request, monkeypatch):
    """The texts that the function module the test file names as NOTICES_FROM gives its logger
    as deprecation notices."""
    seen = []
    monkeypatch.setattr(request.module.NOTICES_FROM.log, "deprecated", lambda text: seen.append(text))
    return seen
