import inspect

import numpy as np
import pytest

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression  # noqa: F401
from quorvex.config import settings
from quorvex.core.log import Logger
from quorvex.sdk.engines.expression.functions import base, string
from quorvex.sdk.engines.expression.functions.string import func_to_upper

MODULE = "quorvex.sdk.engines.expression.functions.string"
NOTICE = "Expression Engine 'to_upper' is deprecated use 'upper' instead."


def test_module_frame():
    names = [n for n in vars(string) if not n.startswith("__")]
    assert names[:14] == [
        "re", "unicodedata", "Any", "np", "settings", "Logger", "ALPHANUMERIC",
        "generate_random_id", "cast_int", "cast_np_array", "cast_string", "string_vectorize",
        "vectorize", "log",
    ]  # fmt: skip
    assert string.settings is settings and string.vectorize is base.vectorize
    assert isinstance(string.log, Logger) and string.log.name == MODULE
    assert base.get_functions()["to_upper"] is func_to_upper
    assert str(inspect.signature(func_to_upper)) == "(value) -> str"


@pytest.fixture
def notices(monkeypatch):
    recorded = []
    monkeypatch.setattr(string.log, "deprecated", lambda text: recorded.append(text))
    return recorded


@pytest.mark.parametrize(
    "value, expected",
    [("hello", "HELLO"), ("HeLLo", "HELLO"), (" hello ", " HELLO "), ("123hello", "123HELLO"),
     (None, "NONE"), (True, "TRUE"), ("straße", "STRASSE"), (12.5, "12.5")],
    ids=repr,
)  # fmt: skip
def test_to_upper(value, expected, notices):
    got = func_to_upper(value)
    assert got == expected and type(got) is str
    assert notices == [NOTICE]


def test_to_upper_of_an_array_is_its_printed_form(notices):
    value = np.array(["ab", "c"])
    assert func_to_upper(value) == str(value).upper()
    assert notices == [NOTICE]


def test_to_upper_logs_first_and_every_time(notices, caplog):
    class NoText:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError):
        func_to_upper(NoText())
    func_to_upper("a")
    assert notices == [NOTICE, NOTICE]


def test_to_upper_notice_reaches_the_kit_logger(caplog):
    with caplog.at_level("WARNING", logger=MODULE):
        func_to_upper("a")
    assert [r.getMessage() for r in caplog.records if r.name == MODULE] == ["DEPRECATED: " + NOTICE]


def test_to_upper_with_a_failing_logger(monkeypatch):
    def broken(text):
        raise OSError("log closed")

    monkeypatch.setattr(string.log, "deprecated", broken)
    with pytest.raises(OSError, match="log closed"):
        func_to_upper("a")
