import decimal
import inspect
import math
import typing

import numpy as np
import pytest

from quorvex.sdk.engines.helpers import transform
from quorvex.sdk.engines.helpers.transform import to_float, to_int

MISSING = object()


class Raises:
    """A value whose conversions raise `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __int__(self):
        raise self.exc

    def __float__(self):
        raise self.exc


TO_INT = [
    pytest.param(5, 5, id="int"),
    pytest.param("42", 42, id="text"),
    pytest.param(" 42 ", 42, id="text-blanks"),
    pytest.param("1_000", 1000, id="underscores"),
    pytest.param("٤٢", 42, id="unicode-digits"),
    pytest.param(3.9, 3, id="float-truncates"),
    pytest.param(-3.9, -3, id="negative-toward-zero"),
    pytest.param(True, 1, id="true"),
    pytest.param(False, 0, id="false"),
    pytest.param(b"17", 17, id="bytes"),
    pytest.param(decimal.Decimal("-7.8"), -7, id="decimal"),
    pytest.param(np.int64(9), 9, id="numpy-int"),
    pytest.param(np.float32(2.5), 2, id="numpy-float"),
    pytest.param(10**40, 10**40, id="huge-int"),
    pytest.param("3.5", MISSING, id="fraction-text"),
    pytest.param("abc", MISSING, id="letters"),
    pytest.param("", MISSING, id="empty-text"),
    pytest.param("0x10", MISSING, id="base-prefix"),
    pytest.param(None, MISSING, id="none"),
    pytest.param([], MISSING, id="list"),
    pytest.param({}, MISSING, id="dict"),
    pytest.param(object(), MISSING, id="object"),
    pytest.param(float("nan"), MISSING, id="nan"),
    pytest.param(float("inf"), MISSING, id="inf"),
    pytest.param(decimal.Decimal("NaN"), MISSING, id="decimal-nan"),
    pytest.param(1j, MISSING, id="complex"),
]

TO_FLOAT = [
    pytest.param(5, 5.0, id="int"),
    pytest.param("42.5", 42.5, id="text"),
    pytest.param(" 42 ", 42.0, id="text-blanks"),
    pytest.param("1e2", 100.0, id="exponent"),
    pytest.param("1e999", math.inf, id="overflowing-text"),
    pytest.param("-Infinity", -math.inf, id="infinity-text"),
    pytest.param(3.9, 3.9, id="float"),
    pytest.param(True, 1.0, id="true"),
    pytest.param(False, 0.0, id="false"),
    pytest.param(b"2.5", 2.5, id="bytes"),
    pytest.param(decimal.Decimal("0.1"), 0.1, id="decimal"),
    pytest.param(np.int8(-3), -3.0, id="numpy-int"),
    pytest.param(float("-inf"), -math.inf, id="inf"),
    pytest.param(10**400, MISSING, id="int-too-large"),
    pytest.param("abc", MISSING, id="letters"),
    pytest.param("", MISSING, id="empty-text"),
    pytest.param("0x10", MISSING, id="base-prefix"),
    pytest.param(None, MISSING, id="none"),
    pytest.param([], MISSING, id="list"),
    pytest.param({}, MISSING, id="dict"),
    pytest.param(object(), MISSING, id="object"),
    pytest.param(decimal.Decimal("sNaN"), MISSING, id="signalling-nan"),
    pytest.param(1j, MISSING, id="complex"),
]


def _oracle(convert, value):
    try:
        return convert(value)
    except Exception:
        return MISSING


@pytest.mark.parametrize("value, expected", TO_INT)
def test_to_int(value, expected):
    assert _oracle(int, value) == expected or expected is MISSING  # the host agrees
    default = object()
    got = to_int(value, default)
    if expected is MISSING:
        assert got is default
        assert to_int(value) is None
    else:
        assert type(got) is int and got == expected


@pytest.mark.parametrize("value, expected", TO_FLOAT)
def test_to_float(value, expected):
    default = object()
    got = to_float(value, default)
    if expected is MISSING:
        assert _oracle(float, value) is MISSING
        assert got is default
        assert to_float(value) is None
    else:
        assert type(got) is float and got == expected == float(value)


def test_nan_passes_through_to_float():
    assert math.isnan(to_float(float("nan"), 1.0))
    assert math.isnan(to_float("nan", 1.0))


@pytest.mark.parametrize("convert", [to_int, to_float])
def test_default_is_returned_unconverted(convert):
    marker = [1, 2]
    assert convert("abc", marker) is marker
    assert convert("abc", 0) == 0 and type(convert("abc", 0)) is int
    assert convert(default=7, val="x") == 7


@pytest.mark.parametrize("convert", [to_int, to_float])
@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_base_exceptions_propagate(convert, exc):
    with pytest.raises(exc):
        convert(Raises(exc()), 0)


@pytest.mark.parametrize("convert", [to_int, to_float])
def test_ordinary_exceptions_give_default(convert):
    assert convert(Raises(ZeroDivisionError()), "d") == "d"


CALL_ERRORS = [
    pytest.param((), {}, "to_int() missing 1 required positional argument: 'val'", id="none"),
    pytest.param(
        (1, 2, 3), {}, "to_int() takes from 1 to 2 positional arguments but 3 were given", id="many"
    ),
    pytest.param((1,), {"x": 2}, "to_int() got an unexpected keyword argument 'x'", id="kw"),
    pytest.param((1,), {"val": 2}, "to_int() got multiple values for argument 'val'", id="twice"),
]


@pytest.mark.parametrize("args, kwargs, message", CALL_ERRORS)
def test_call_errors_are_the_hosts(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        to_int(*args, **kwargs)
    assert str(info.value) == message


def test_module_interface():
    assert transform.__doc__ is None
    assert not hasattr(transform, "__all__")
    names = [n for n in vars(transform) if not n.startswith("__")]
    assert names == ["Any", "Optional", "to_int", "to_float"]
    assert transform.Any is typing.Any and transform.Optional is typing.Optional
    for func, result in [(to_int, int), (to_float, float)]:
        assert func.__annotations__ == {
            "val": typing.Any,
            "default": typing.Optional[result],
            "return": result,
        }
        assert str(inspect.signature(func)) == (
            f"(val: Any, default: Optional[{result.__name__}] = None) -> {result.__name__}"
        )
        assert func.__module__ == "quorvex.sdk.engines.helpers.transform"
        assert func.__doc__.endswith("fails.\n    ")
    assert to_int.__doc__ == (
        "Converts the given value to an integer.\n\n    Args:\n"
        "        val (Any): The value to convert to an integer.\n"
        "        default (Any, optional): The value to return if conversion fails. Defaults to None.\n"
        "\n    Returns:\n"
        "        int: The converted integer value, or the default value if conversion fails.\n    "
    )
    assert to_float.__doc__.splitlines()[0] == "Converts the given value to a float."
    assert "        val (Any): The value to convert to float." in to_float.__doc__.splitlines()
