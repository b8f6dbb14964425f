"""Reference implementations and comparisons shared by the tests.

The whole-array helpers are written here step by step in numpy and pandas, as their behaviour is
defined; the extension's versions must give the same values, types and dtypes.
"""

import datetime
import math
import re
import subprocess
import sys
import textwrap
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd

from lark import Tree

from quorvex.core.datetime import Date, DateTime
from quorvex.core.datetime.date_settings import DEFAULT_TIME_FORMAT


def case_id(value, limit=None):
    """A test case's id: a function's name, else the value's repr without the memory address
    that some reprs carry, so that every process collecting the tests names them alike."""
    text = value.__name__ if callable(value) and hasattr(value, "__name__") else repr(value)
    text = re.sub(r" at 0x[0-9a-fA-F]+", "", text)
    return text if limit is None else text[:limit]


def ref_float_vectorize(func, coerce_inf, default, *args, **kwargs):
    value = pd.to_numeric(args[0], errors="coerce")
    args = list(args)
    args[0] = value
    result = func(*args, **kwargs)
    if isinstance(result, float):
        result = np.float64(result)
    dimension = result.ndim
    if dimension == 0:
        result = result.reshape((result.size,))
    mask = np.isnan(result)
    if coerce_inf:
        mask = mask | np.isinf(result)
    if np.any(mask):
        try:
            np.isnan(default)
            astype = "float"
        except TypeError:
            astype = "object"
        result = result.astype(astype)
        result[mask] = default
    if dimension == 0:
        return result[0]
    return result


def ref_string_vectorize(func, default, *args, **kwargs):
    value = np.array(args[0], dtype="object")
    dimension = value.ndim
    if dimension == 0:
        value = value.reshape((value.size,))
    mask = np.array([isinstance(x, (Date, DateTime)) for x in value])
    if np.any(mask):
        value[mask] = [x.strftime() for x in value[mask]]
    if dimension == 0:
        value = value[0]
    value = np.array(value, dtype="object")
    mask = np.vectorize(lambda x: x is None, otypes=[bool])(value)  # by identity
    value = value.astype("str")
    args = list(args)
    args[0] = value
    result = func(*args, **kwargs)
    dimension = result.ndim
    if dimension == 0:
        result = result.reshape((result.size,))
    if np.any(mask):
        astype = "str" if isinstance(default, str) else "object"
        result = result.astype("object")
        result[mask] = default
        result = result.astype(astype)
    if dimension == 0:
        return result[0]
    return result


# How the native paths may find an array laid out: each must read every layout alike.
LAYOUTS = ["plain", "strided", "reversed", "read-only", "swapped"]


def laid_out(a, layout):
    """The cells of `a` in another layout: a strided or reversed view, read-only, or in the
    byte order other than the machine's."""
    if layout == "strided":
        return np.repeat(a, 2)[::2]
    if layout == "reversed":
        return a[::-1]
    if layout == "read-only":
        a = a.copy()
        a.flags.writeable = False
    if layout == "swapped" and a.dtype.itemsize > 1:
        return a.astype(a.dtype.newbyteorder())
    return a


def _nan(x):
    return isinstance(x, (float, np.floating)) and math.isnan(x)


def same(a, b):
    """True when `a` and `b` are the same result: same type, dtype, shape and cells (NaN equal to
    NaN, -0.0 told from 0.0, cells of object arrays compared by these rules too)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        if a.dtype != b.dtype or a.shape != b.shape:
            return False
        if a.dtype == object:
            return all(same(x, y) for x, y in zip(a.ravel().tolist(), b.ravel().tolist()))
        if a.dtype.kind in "fc":
            return bool(np.array_equal(a, b, equal_nan=True)) and bool(
                np.array_equal(np.signbit(a.real), np.signbit(b.real))
            )
        return bool(np.array_equal(a, b))
    if _nan(a) or _nan(b):
        return _nan(a) and _nan(b)
    if isinstance(a, (float, np.floating)) and a == 0 and b == 0:
        return bool(np.signbit(a) == np.signbit(b))
    try:
        return bool(a == b)
    except Exception:
        return a is b


def outcome(call):
    """(result, None) or (None, (exception type, message)) of `call()`."""
    try:
        return call(), None
    except Exception as e:  # noqa: BLE001  (the exception is the outcome)
        return None, (type(e), str(e))


def recorded(call):
    """The outcome of `call()` and the warnings it issued."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = outcome(call)
    return result, [(w.category, str(w.message)) for w in caught]


def assert_same_outcome(got, expected):
    (g, gerr), (e, eerr) = got, expected
    assert gerr == eerr, (gerr, eerr)
    if eerr is None:
        assert same(g, e), (g, e)


# ---------------------------------------------------------------------------------------------
# Values at the engine's border (validator): the rules written plainly in Python.

EXTERNAL_SCALAR = (type(None), bool, int, float, str, np.generic)
INTERNAL_SCALAR = (
    type(None), bool, int, float, str, np.generic, Date, DateTime, Tree, datetime.time
)
EXTERNAL_VECTORIAL = (list, tuple, np.ndarray)
INTERNAL_VECTORIAL = (np.ndarray,)


def oracle_validate_value(value, scalar_types, vectorial_types, key):
    if isinstance(value, vectorial_types):
        for item in value:
            if not isinstance(item, scalar_types):
                raise ValueError(
                    f"Invalid type for vectorial argument {key}, {value}, {type(value)}"
                )
        return None
    if not isinstance(value, scalar_types):
        raise ValueError(f"Invalid type for scalar argument {key}, {value}, {type(value)}")
    return None


def oracle_validate_external(dict_values):
    for key, value in dict_values.items():
        oracle_validate_value(value, EXTERNAL_SCALAR, EXTERNAL_VECTORIAL, key)


def oracle_validate_internal(*values):
    for value in values:
        oracle_validate_value(value, INTERNAL_SCALAR, INTERNAL_VECTORIAL, None)


def oracle_to_internal(value):
    if isinstance(value, EXTERNAL_VECTORIAL):
        return np.array(value)
    return value


def oracle_sanitize(value):
    if isinstance(value, np.generic):
        value = value.item()
    if value is None:
        return None
    if isinstance(value, (bool, str, int)):
        return value
    if isinstance(value, Decimal):
        value = float(value)
    if isinstance(value, float) and np.isfinite(value):
        return value
    if isinstance(value, (Date, DateTime)):
        return value.strftime()
    if isinstance(value, datetime.time):
        return value.strftime(DEFAULT_TIME_FORMAT)
    return None


def oracle_to_external(value):
    if isinstance(value, INTERNAL_VECTORIAL):
        return [oracle_sanitize(item) for item in value]
    return oracle_sanitize(value)


def observed(call):
    """(result, (exception type, message) or None, [(warning category, message)]) of `call()`,
    every warning recorded."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result, error = outcome(call)
    return result, error, [(w.category, str(w.message)) for w in seen]


def assert_same_observed(got, expected, *context):
    """Same result (by `same`) or the same exception, and the same warnings."""
    assert got[1] == expected[1], (*context, got, expected)
    if expected[1] is None:
        assert same(got[0], expected[0]), (*context, got[0], expected[0])
    assert got[2] == expected[2], (*context, got[2], expected[2])


# ---------------------------------------------------------------------------------------------
# Running the engine


def run_python(code, *argv, timeout=None):
    """Runs `code` (dedented) in a fresh interpreter with `argv` as its arguments, for what is
    built once per process (the function table, the loaded modules); the finished process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *argv],
        capture_output=True, text=True, timeout=timeout,
    )  # fmt: skip


def solve(text, **args):
    """`Expression().solve(text, args)` with the arguments given by name."""
    import expression

    return expression.Expression().solve(text, args)
