import datetime as _datetime
import gc
import sys
import types

import pytest

import helpers  # noqa: F401  (loading order: helpers, then expression)


def _install_date_standin():
    """Until the kit's date package is present, a minimal `quorvex.core.datetime` with what
    the engine's modules read at import: `Date`, `DateTime` and `date_settings`."""

    date_settings = types.ModuleType("quorvex.core.datetime.date_settings")
    date_settings.DEFAULT_DATE_FORMAT = "%Y%m%d"
    date_settings.DEFAULT_TIME_FORMAT = "%H:%M:%S"
    date_settings.DEFAULT_DATE_FORMAT_LEN = 8
    date_settings.DEFAULT_DATE_TIME_FORMAT_LEN = 17

    class Date(_datetime.date):
        def strftime(self, fmt=date_settings.DEFAULT_DATE_FORMAT):
            return super().strftime(fmt)

    class DateTime(_datetime.datetime):
        def strftime(self, fmt="%Y%m%d %H:%M:%S"):
            return super().strftime(fmt)

    package = types.ModuleType("quorvex.core.datetime")
    package.__path__ = []
    package.Date, package.DateTime = Date, DateTime
    package.date_settings = date_settings
    sys.modules[package.__name__] = package
    sys.modules[date_settings.__name__] = date_settings
    import quorvex.core

    quorvex.core.datetime = package


try:
    import quorvex.core.datetime  # noqa: F401
except ModuleNotFoundError as missing:
    if missing.name != "quorvex.core.datetime":
        raise
    _install_date_standin()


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
