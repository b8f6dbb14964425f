import helpers  # noqa: F401  (loading order: helpers, then expression)
import datetime
import gc
import inspect
import sys
import typing
import warnings
from decimal import Decimal

import expression  # noqa: F401
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from lark import Token, Tree
from quorvex.core.datetime import Date, DateTime
from quorvex.sdk.engines.expression import validator
from quorvex.sdk.engines.expression.validator import (
    _validate_value,
    convert_to_external_value,
    convert_to_internal_value,
    sanitize,
    validate_external_values,
    validate_internal_values,
    validate_values,
)

# The oracle: the rules written plainly in Python (tests/oracles.py).
from oracles import (  # noqa: E402
    EXTERNAL_SCALAR,
    EXTERNAL_VECTORIAL,
    INTERNAL_SCALAR,
    INTERNAL_VECTORIAL,
    oracle_sanitize,
    oracle_to_external,
    oracle_to_internal,
    oracle_validate_external,
    oracle_validate_internal,
)


def same(a, b):
    """Equal values of the very same types; -0.0 differs from 0.0, NaN equals NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        if a.dtype != b.dtype or a.shape != b.shape:
            return False
        if a.dtype == object:
            return all(x is y or same(x, y) for x, y in zip(a.ravel(), b.ravel()))
        return a.tobytes() == b.tobytes()
    if isinstance(a, float):
        return repr(a) == repr(b)
    return a is b or a == b


def outcome(f, *args):
    try:
        return ("value", f(*args))
    except Exception as e:  # the class and the text must match
        return ("error", type(e), str(e))


def assert_same_outcome(got, expected):
    assert got[0] == expected[0], (got, expected)
    if got[0] == "error":
        assert got[1:] == expected[1:]
    else:
        assert same(got[1], expected[1]), (got[1], expected[1])


def check_against_oracle(value):
    """Every operation on `value` behaves as the oracle does."""
    pairs = [
        (convert_to_external_value, oracle_to_external),
        (validate_internal_values, oracle_validate_internal),
        (convert_to_internal_value, oracle_to_internal),
        (sanitize, oracle_sanitize),
    ]
    for ours, theirs in pairs:
        assert_same_outcome(outcome(ours, value), outcome(theirs, value))
    args = {"a": 1, "x": value}
    assert_same_outcome(
        outcome(validate_external_values, args), outcome(oracle_validate_external, args)
    )


# ---------------------------------------------------------------------------------------------
# Module surface


def test_type_tuples():
    assert validator.EXTERNAL_SCALAR_TYPES == EXTERNAL_SCALAR
    assert validator.INTERNAL_SCALAR_TYPES == INTERNAL_SCALAR
    assert validator.EXTERNAL_VECTORIAL_TYPES == EXTERNAL_VECTORIAL
    assert validator.INTERNAL_VECTORIAL_TYPES == INTERNAL_VECTORIAL
    assert validator.__annotations__ == dict.fromkeys(
        [
            "EXTERNAL_SCALAR_TYPES",
            "INTERNAL_SCALAR_TYPES",
            "EXTERNAL_VECTORIAL_TYPES",
            "INTERNAL_VECTORIAL_TYPES",
        ],
        tuple,
    )


SIGNATURES = [
    pytest.param(validate_external_values, "(dict_values: dict[str, typing.Any])", id="vext"),
    pytest.param(convert_to_internal_value, "(value: Any) -> Any", id="to-internal"),
    pytest.param(validate_internal_values, "(*list_values)", id="vint"),
    pytest.param(convert_to_external_value, "(value: Any) -> Any", id="to-external"),
    pytest.param(sanitize, "(value: Any) -> None | bool | str | int | float", id="sanitize"),
    pytest.param(
        _validate_value,
        "(value, scalar_types: tuple, vectorial_types: tuple, key)",
        id="validate-value",
    ),
    pytest.param(validate_values, "(func: Callable)", id="decorator"),
]


@pytest.mark.parametrize("function, text", SIGNATURES)
def test_signatures(function, text):
    signature = inspect.signature(function)
    assert str(signature).replace("typing.Callable", "Callable") == text
    assert function.__module__ == "quorvex.sdk.engines.expression.validator"
    if function is validate_external_values:
        assert signature.parameters["dict_values"].annotation == dict[str, typing.Any]


def test_sanitize_documentation():
    assert sanitize.__doc__.startswith(
        "Sanitizes the given value by converting invalid values to empty values.\n"
    )
    assert "Args:" in sanitize.__doc__ and "Returns:" in sanitize.__doc__


def test_validate_values_wraps_without_validating():
    def f(*args, **kwargs):
        return args, kwargs

    wrapper = validate_values(f)
    assert wrapper is not f and wrapper.__name__ == "wrapper"
    assert wrapper.__doc__ is None
    assert wrapper(1, [[2]], k=Decimal(1)) == ((1, [[2]]), {"k": Decimal(1)})
    assert validate_values(len)([1, 2]) == 2
    with pytest.raises(TypeError):
        validate_values(len)()


# ---------------------------------------------------------------------------------------------
# Tables


class Spoof:
    """Claims through `__class__` to be another class, as mocks with a spec do."""

    def __init__(self, cls):
        self._cls = cls

    @property
    def __class__(self):
        return self._cls

    def __iter__(self):
        return iter([1, 2])


SANITIZE = [
    pytest.param(None, None, id="none"),
    pytest.param(True, True, id="true"),
    pytest.param(False, False, id="false"),
    pytest.param(10, 10, id="int"),
    pytest.param(10**40, 10**40, id="huge-int"),
    pytest.param(10.5, 10.5, id="float"),
    pytest.param(-0.0, -0.0, id="negative-zero"),
    pytest.param("test", "test", id="text"),
    pytest.param(Date(2025, 7, 4), "20250704", id="date"),
    pytest.param(DateTime(2025, 7, 4, 12, 30), "20250704 12:30:00", id="datetime"),
    pytest.param(datetime.time(12, 30), "12:30:00", id="time"),
    pytest.param(np.bool_(True), True, id="np-true"),
    pytest.param(np.bool_(False), False, id="np-false"),
    pytest.param(np.int32(10), 10, id="np-int32"),
    pytest.param(np.uint64(2**64 - 1), 2**64 - 1, id="np-uint64"),
    pytest.param(np.float32(10.5), 10.5, id="np-float32"),
    pytest.param(np.float16(0.1), 0.0999755859375, id="np-float16"),
    pytest.param(np.str_("test"), "test", id="np-str"),
    pytest.param((1, 2, 3), None, id="tuple"),
    pytest.param({"a": 1, "b": 2}, None, id="dict"),
    pytest.param({1, 2, 3}, None, id="set"),
    pytest.param(float("nan"), None, id="nan"),
    pytest.param(float("inf"), None, id="inf"),
    pytest.param(float("-inf"), None, id="minus-inf"),
    pytest.param(np.float64("nan"), None, id="np-nan"),
    pytest.param(np.float32("-inf"), None, id="np-float32-inf"),
    pytest.param(Decimal("2.5"), 2.5, id="decimal"),
    pytest.param(Decimal("NaN"), None, id="decimal-nan"),
    pytest.param(Decimal("1e999"), None, id="decimal-overflow"),
    pytest.param(np.longdouble(1.5), None, id="longdouble-item-stays-numpy"),
    pytest.param(np.complex128(1), None, id="complex"),
    pytest.param(np.bytes_(b"x"), None, id="np-bytes"),
    pytest.param(np.datetime64(1, "ns"), 1, id="datetime64-ns-item-is-int"),
    pytest.param(np.array([1.0]), None, id="array"),
    pytest.param(Tree("x", []), None, id="tree"),
    pytest.param(b"x", None, id="bytes"),
    pytest.param(1j, None, id="host-complex"),
]


@pytest.mark.parametrize("value, expected", SANITIZE)
def test_sanitize(value, expected):
    got = sanitize(value)
    assert same(got, expected)
    assert same(got, oracle_sanitize(value))
    if expected is value or (got is not None and type(value) in (bool, int, float, str)):
        assert got is value


@pytest.mark.parametrize("cls", [str, float, int, np.float64, np.ndarray, list, Date, Tree])
def test_values_that_claim_another_class(cls):
    value = Spoof(cls)
    if cls is str:
        assert sanitize(value) is value  # claims to be a str: returned as it is
    check_against_oracle(value)
    check_against_oracle([1, value])
    check_against_oracle(np.array([1, value], dtype=object))


def test_sanitize_lets_conversion_errors_through():
    class Broken(Date):
        def strftime(self, fmt=None):
            raise OSError("no format")

    with pytest.raises(OSError, match="no format"):
        sanitize(Broken(2025, 1, 1))
    with pytest.raises(ValueError, match="signaling NaN"):
        sanitize(Decimal("sNaN"))


def test_sanitize_float_subclass_is_judged_by_numpy():
    class Odd(float):
        pass

    value = Odd(2.0)
    assert sanitize(value) is value
    assert sanitize(Odd("inf")) is None


TO_INTERNAL = [
    pytest.param([1, 2, 3], id="list"),
    pytest.param((4, 5, 6), id="tuple"),
    pytest.param(np.array([7, 8, 9]), id="array"),
    pytest.param([1, 2.5], id="int-float"),
    pytest.param(["a", 1], id="text-number"),
    pytest.param(["a", None], id="with-none"),
    pytest.param([1.5, None, -0.0], id="floats-with-none"),
    pytest.param((1, None, True, 2.5, float("nan")), id="numbers-with-none-tuple"),
    pytest.param([2**70, None], id="wide-int-with-none"),
    pytest.param([None, None], id="only-none"),
    pytest.param([], id="empty"),
    pytest.param(np.array([1, 2, 3], dtype=">i4")[::-1], id="swapped-reversed"),
    pytest.param(np.arange(10.0)[::3], id="strided"),
    pytest.param(np.arange(6).reshape(2, 3).T, id="transposed"),
    pytest.param(np.asfortranarray(np.arange(6.0).reshape(2, 3)), id="fortran"),
    pytest.param(np.array([["a", "bc"]]), id="text-2d"),
]


@pytest.mark.parametrize("value", TO_INTERNAL)
def test_convert_to_internal_value_makes_a_new_array(value):
    got = convert_to_internal_value(value)
    expected = np.array(value)
    assert same(got, expected) and got.strides == expected.strides
    assert got is not value and not np.shares_memory(got, np.asarray(value))


@pytest.mark.parametrize(
    "value",
    [
        pytest.param([1.5, None, 2**70, True, float("nan")], id="host numbers"),
        pytest.param([np.float64(1.5), None, np.float64(-0.0), 2.0], id="numpy float64"),
    ],
)
def test_numbers_with_none_become_an_object_array_of_those_items(value):
    got = convert_to_internal_value(value)
    assert got.dtype == object and got.flags.c_contiguous and got.flags.owndata
    assert all(cell is item for cell, item in zip(got.tolist(), value))


@pytest.mark.parametrize("value", [None, True, 10, 3.14, "hello", Decimal("2.5"), np.float32(1)])
def test_convert_to_internal_value_keeps_scalars(value):
    assert convert_to_internal_value(value) is value


def quiet(make, *args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return make(*args)


TO_EXTERNAL = [
    pytest.param(np.array([1, 2, 3]), [1, 2, 3], id="ints"),
    pytest.param(
        np.array(
            [
                1,
                2.5,
                "test",
                True,
                Decimal("3.14"),
                Date(2025, 7, 4),
                DateTime(2025, 7, 4, 12, 30),
                datetime.time(12, 30),
            ],
            dtype=object,
        ),
        [1, 2.5, "test", True, 3.14, "20250704", "20250704 12:30:00", "12:30:00"],
        id="mixed-objects",
    ),
    pytest.param(np.array([1.0, np.nan]), [1.0, None], id="nan"),
    pytest.param(np.array([]), [], id="empty"),
    pytest.param(np.array([[1, 2], [3, 4]]), [None, None], id="two-rows"),
    pytest.param(np.array([True, False]), [True, False], id="bools"),
    pytest.param(np.array(["a", "bc"]), ["a", "bc"], id="texts"),
    pytest.param(np.array(["a", None], dtype=object), ["a", None], id="texts-with-none"),
    pytest.param(np.array([np.array([1])] * 2 + [1], dtype=object), [None, None, 1], id="nested"),
    pytest.param(np.ma.array([1, 2], mask=[0, 1]), [1, None], id="masked-array"),
    pytest.param(quiet(np.matrix, [[1, 2]]), [None], id="matrix-rows"),
    pytest.param(Decimal("2.5"), 2.5, id="decimal"),
    pytest.param("hello", "hello", id="text"),
]


@pytest.mark.parametrize("value, expected", TO_EXTERNAL)
def test_convert_to_external_value(value, expected):
    got = convert_to_external_value(value)
    assert same(got, expected)
    assert same(got, oracle_to_external(value))


@pytest.mark.parametrize("step", [1, 3, -1], ids=["side-by-side", "apart", "reversed"])
def test_a_bool_array_becomes_its_booleans_each_counted_once(step):
    cells = (np.random.default_rng(5).random(3001) > 0.5)[::step]
    before = sys.getrefcount(True), sys.getrefcount(False)
    got = convert_to_external_value(cells)
    assert got == cells.tolist() and {type(v) for v in got} == {bool}
    del got
    assert (sys.getrefcount(True), sys.getrefcount(False)) == before


@pytest.mark.skipif(sys.version_info >= (3, 12),
                    reason="from 3.12 a collection waits for the interpreter, never runs inside an allocation")  # fmt: skip
@pytest.mark.parametrize("dtype", [np.float64, np.bool_, np.str_])
def test_an_array_a_finalizer_reshapes_while_its_list_is_made_is_read_as_it_is_then(dtype):
    # The list's allocation runs the collection that the low threshold asks for, and the
    # finalizer of the garbage it finds makes the array two rows: the cells are read as they are
    # then, so each item is a row (None), not a cell of the old shape.
    cells = np.arange(6).astype(dtype)

    class Reshapes:
        def __del__(self):
            cells.shape = (2, 3)

    threshold = gc.get_threshold()
    gc.collect()
    gc.disable()
    try:
        garbage = Reshapes()
        garbage.cycle = garbage
        del garbage
        gc.set_threshold(1)
        gc.enable()
        got = convert_to_external_value(cells)
    finally:
        gc.set_threshold(*threshold)
        gc.enable()
    assert cells.shape == (2, 3)  # the finalizer ran during the conversion
    assert got == [None, None]


EXTERNAL_OK = [
    pytest.param({"key1": 1, "key2": [2, 3, 4]}, id="scalar-and-list"),
    pytest.param({"key3": np.array([5, 6, 7]), "key4": (8, 9, 10)}, id="array-and-tuple"),
    pytest.param({}, id="empty-mapping"),
    pytest.param({"x": []}, id="empty-list"),
    pytest.param({"x": float("nan")}, id="nan"),
    pytest.param({"x": np.array(["a", None], dtype=object)}, id="texts-with-none"),
    pytest.param({"x": np.zeros((0, 3))}, id="two-dimensional-without-rows"),
    pytest.param({"x": [np.float32(1), np.str_("a"), None, True, 2**70]}, id="numpy-scalars"),
]


@pytest.mark.parametrize("values", EXTERNAL_OK)
def test_validate_external_values_passes(values):
    assert validate_external_values(values) is None


def scalar_message(key, value):
    return f"Invalid type for scalar argument {key}, {value}, {type(value)}"


def vectorial_message(key, value):
    return f"Invalid type for vectorial argument {key}, {value}, {type(value)}"


EXTERNAL_BAD = [
    pytest.param({"key1": Decimal(1)}, scalar_message("key1", Decimal(1)), id="decimal"),
    pytest.param(
        {"key4": np.array([[1, 2]])},
        vectorial_message("key4", np.array([[1, 2]])),
        id="two-dimensional",
    ),
    pytest.param(
        {"x": [1, [2]]},
        "Invalid type for vectorial argument x, [1, [2]], <class 'list'>",
        id="nested-list",
    ),
    pytest.param({"x": Date(2025, 7, 4)}, scalar_message("x", Date(2025, 7, 4)), id="date"),
    pytest.param({"x": {"a": 1}}, scalar_message("x", {"a": 1}), id="dict"),
    pytest.param({None: {1}}, scalar_message(None, {1}), id="key-none"),
    pytest.param(
        {"ok": 1, "bad": (1, Date(2025, 7, 4)), "later": {}},
        vectorial_message("bad", (1, Date(2025, 7, 4))),
        id="first-failure-wins",
    ),
]


@pytest.mark.parametrize("values, message", EXTERNAL_BAD)
def test_validate_external_values_rejects(values, message):
    with pytest.raises(ValueError) as caught:
        validate_external_values(values)
    assert str(caught.value) == message
    assert_same_outcome(
        outcome(validate_external_values, values), outcome(oracle_validate_external, values)
    )


def test_validation_stops_at_the_first_bad_item():
    seen = []

    class Watched:
        @property
        def __class__(self):
            seen.append(self)
            return Watched

    values = [1, Watched(), Watched()]
    with pytest.raises(ValueError):
        validate_external_values({"x": values})
    ours = list(seen)
    seen.clear()
    with pytest.raises(ValueError):
        oracle_validate_external({"x": values})
    assert ours and all(item is values[1] for item in ours)
    assert len(ours) == len(seen)


@pytest.mark.parametrize(
    "values",
    [
        pytest.param((1, 2, 3), id="scalars"),
        pytest.param((np.array([4, 5, 6]), np.array([7, 8, 9])), id="arrays"),
        pytest.param((Tree("x", []), Date(2025, 1, 1), DateTime(2025, 1, 1)), id="tree-and-dates"),
        pytest.param((), id="nothing"),
        pytest.param((np.array([Tree("x", []), None, 1.5], dtype=object),), id="object-array"),
        pytest.param((np.array(["a", "b"], dtype=np.dtypes.StringDType()),), id="string-dtype"),
        # A time of day is a result (the date functions make them).
        pytest.param((datetime.time(12, 30),), id="time"),
        pytest.param((np.array([1, datetime.time(1)], dtype=object),), id="time-in-array"),
    ],
)
def test_validate_internal_values_passes(values):
    assert validate_internal_values(*values) is None


INTERNAL_BAD = [
    pytest.param({"a": Decimal(1)}, "scalar", id="dict-of-decimal"),
    pytest.param([1, 2, "3"], "scalar", id="plain-list"),
    pytest.param(np.array([[1, 2], [3, 4]]), "vectorial", id="two-dimensional"),
    pytest.param(np.array([np.array([1]), 2], dtype=object), "vectorial", id="array-in-array"),
    pytest.param(Decimal("1.5"), "scalar", id="decimal"),
]


@pytest.mark.parametrize("value, kind", INTERNAL_BAD)
def test_validate_internal_values_rejects(value, kind):
    with pytest.raises(ValueError) as caught:
        validate_internal_values(1, value, Decimal(2))
    expected = (scalar_message if kind == "scalar" else vectorial_message)(None, value)
    assert str(caught.value) == expected


def test_plain_list_message_text():
    with pytest.raises(ValueError) as caught:
        validate_internal_values([1, 2, "3"])
    assert str(caught.value) == "Invalid type for scalar argument None, [1, 2, '3'], <class 'list'>"


def test_tree_result_passes_and_becomes_none():
    tree = Tree("cpp_var", [Token("NAME", "x")])
    validate_internal_values(tree)
    assert convert_to_external_value(tree) is None


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda a: validate_internal_values(a), id="validate-internal"),
        pytest.param(lambda a: validate_external_values({"x": a}), id="validate-external"),
        pytest.param(lambda a: convert_to_external_value(a), id="to-external"),
    ],
)
def test_zero_dimensional_arrays_fail_with_numpys_type_error(call):
    with pytest.raises(TypeError) as caught:
        call(np.array(3.5))
    with pytest.raises(TypeError) as expected:
        iter(np.array(3.5))
    assert str(caught.value) == str(expected.value)


def test_message_uses_the_values_own_formatting():
    class Shown:
        def __format__(self, spec):
            return f"shown<{spec}>"

        def __str__(self):
            return "never"

    with pytest.raises(ValueError) as caught:
        validate_external_values({"k": Shown()})
    assert str(caught.value) == f"Invalid type for scalar argument k, shown<>, {Shown}"


def test_private_validator_takes_any_type_tuples():
    assert _validate_value([b"a"], (bytes,), (list,), "k") is None
    with pytest.raises(ValueError, match="^Invalid type for scalar argument k, 1, <class 'int'>$"):
        _validate_value(1, (bytes,), (list,), "k")
    with pytest.raises(TypeError):
        _validate_value(1, (bytes,), "not a type", "k")


def test_mappings_other_than_dict_are_walked_through_items():
    class Pairs:
        def items(self):
            return iter([("a", 1), ["b", [2]], ("c", {3})])

    with pytest.raises(ValueError, match="^Invalid type for scalar argument c, "):
        validate_external_values(Pairs())
    with pytest.raises(AttributeError):
        validate_external_values([("a", 1)])


@pytest.mark.parametrize(
    "pairs, error",
    [
        pytest.param([("a",)], "not enough values to unpack (expected 2, got 1)", id="short"),
        pytest.param([("a", 1, 2)], "too many values to unpack (expected 2)", id="long"),
        pytest.param([5], "cannot unpack non-iterable int object", id="not-iterable"),
    ],
)
def test_items_that_do_not_unpack(pairs, error):
    class Pairs:
        def items(self):
            return pairs

    with pytest.raises((ValueError, TypeError)) as caught:
        validate_external_values(Pairs())
    if sys.version_info < (3, 14):
        assert str(caught.value) == error


# ---------------------------------------------------------------------------------------------
# Generated values against the oracle

NUMERIC_DTYPES = [
    "f8", "f4", "f2", ">f8", "i8", "i4", "i2", "i1", "u8", "u4", "u2", "u1", ">i4",
    "?", "U1", "U5", ">U3", "S3", "c16", "M8[ns]", "m8[s]", "g",
]  # fmt: skip


@st.composite
def numeric_arrays(draw):
    dtype = np.dtype(draw(st.sampled_from(NUMERIC_DTYPES)))
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=2, min_side=0, max_side=6))
    array = draw(hnp.arrays(dtype, shape))
    layout = draw(st.sampled_from(["plain", "strided", "reversed", "unaligned"]))
    if array.ndim == 1 and layout == "strided":
        array = array[::2]
    elif array.ndim == 1 and layout == "reversed":
        array = array[::-1]
    elif array.size and array.ndim == 1 and layout == "unaligned" and array.dtype.alignment > 1:
        raw = np.frombuffer(b"\0" + array.tobytes(), dtype=np.uint8)[1:]
        array = raw.view(array.dtype)
        assert not array.flags.aligned
    return array


class Claims:
    """An object that says it is a float."""

    @property
    def __class__(self):
        return float

    def __format__(self, spec):
        return "claims"


OBJECT_ITEMS = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**200), max_value=2**200),
    st.floats(),
    st.text(max_size=5),
    st.floats(width=32).map(np.float32),
    st.floats().map(np.float64),
    st.integers(-128, 127).map(np.int8),
    st.integers(0, 2**64 - 1).map(np.uint64),
    st.booleans().map(np.bool_),
    st.text(max_size=3).map(np.str_),
    st.decimals(),
    st.dates().map(lambda d: Date(d.year, d.month, d.day)),
    st.datetimes().map(lambda d: DateTime(d.year, d.month, d.day, d.hour, d.minute, d.second)),
    st.times(),
    st.just(Tree("x", [])),
    st.lists(st.integers(), max_size=2),
    st.tuples(st.integers()),
    st.dictionaries(st.text(max_size=1), st.integers(), max_size=1),
    st.integers().map(lambda i: np.array([i])),
    st.complex_numbers(),
    st.binary(max_size=2),
    st.builds(Claims),
)


@st.composite
def object_arrays(draw):
    items = draw(st.lists(OBJECT_ITEMS, max_size=8))
    array = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        array[i] = item
    shape = draw(st.sampled_from(["flat", "reversed", "column", "row"]))
    if shape == "reversed":
        return array[::-1]
    if shape == "column":
        return array.reshape(-1, 1)
    if shape == "row":
        return array.reshape(1, -1)
    return array


SETTINGS = settings(
    max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)


@SETTINGS
@given(numeric_arrays())
def test_numeric_arrays_match_the_oracle(array):
    check_against_oracle(array)


@SETTINGS
@given(object_arrays())
def test_object_arrays_match_the_oracle(array):
    check_against_oracle(array)


@SETTINGS
@given(st.one_of(st.lists(OBJECT_ITEMS, max_size=6), st.tuples(OBJECT_ITEMS, OBJECT_ITEMS)))
def test_lists_and_tuples_match_the_oracle(value):
    check_against_oracle(value)


@SETTINGS
@given(OBJECT_ITEMS)
def test_scalars_match_the_oracle(value):
    check_against_oracle(value)


def test_every_half_precision_value():
    halves = np.arange(2**16, dtype=np.uint16).view(np.float16)
    assert same(convert_to_external_value(halves), oracle_to_external(halves))


@pytest.mark.parametrize("dtype", ["i8", "u8", "i4", "u4", "i2", "u2", "i1", "u1"])
def test_integer_limits(dtype):
    info = np.iinfo(dtype)
    array = np.array([info.min, info.max, 0, -1 if info.min else 1], dtype=dtype)
    assert same(convert_to_external_value(array), oracle_to_external(array))


def test_invalid_code_point_fails_like_numpy():
    array = np.frombuffer(np.array([0x41, 0x110000], dtype="<u4").tobytes(), dtype="<U1")
    expected = outcome(oracle_to_external, array)
    assert expected[0] == "error"
    assert_same_outcome(outcome(convert_to_external_value, array), expected)


def test_text_cells_keep_inner_nul_and_lose_trailing_ones():
    array = np.array(["ab\0c", "x\0\0", "\0"])
    assert convert_to_external_value(array) == ["ab\0c", "x", ""]


# ---------------------------------------------------------------------------------------------
# Values that change what is being walked


def test_list_changed_during_validation():
    values = [1, None, 2.0]

    class Grows:
        @property
        def __class__(self):
            values.append({})  # the `for` loop sees the new item and fails on it
            return Grows

    values.insert(1, Grows())
    expected = outcome(oracle_validate_external, {"x": list(values)})
    values[:] = [1, Grows(), None, 2.0]
    got = outcome(validate_external_values, {"x": values})
    assert got[0] == expected[0] == "error" and got[1] is ValueError


MUTATIONS = [
    pytest.param(lambda a: a.resize(2, refcheck=False), id="shrink"),
    pytest.param(lambda a: a.resize(9, refcheck=False), id="grow"),
    pytest.param(lambda a: a.resize((3, 2), refcheck=False), id="reshape"),
]


@pytest.mark.parametrize("mutate", MUTATIONS)
def test_object_array_changed_during_conversion(mutate):
    def run(convert):
        array = np.empty(6, dtype=object)

        class Changes(Date):
            def strftime(self, fmt=None):
                mutate(array)
                return "changed"

        array[:] = [1, Changes(2025, 1, 1), "a", "b", "c", "d"]
        return convert(array)

    assert same(run(convert_to_external_value), run(oracle_to_external))


@pytest.mark.parametrize("mutate", MUTATIONS)
def test_object_array_changed_during_validation(mutate):
    def run(validate):
        array = np.empty(6, dtype=object)

        class Changes:
            @property
            def __class__(self):
                mutate(array)
                return int

            def __repr__(self):
                return "Changes()"

        array[:] = [1, Changes(), "a", "b", "c", "d"]
        return outcome(validate, array)

    assert_same_outcome(run(validate_internal_values), run(oracle_validate_internal))


def test_reference_counts_are_unchanged():
    text = "kept text"
    number = 12345.5
    array = np.array([text, number, None, Decimal(1), Date(2025, 1, 1)] * 10, dtype=object)
    before = sys.getrefcount(text), sys.getrefcount(number)
    for _ in range(1000):
        convert_to_external_value(array)
        validate_internal_values(array[:3])
        with pytest.raises(ValueError):
            validate_internal_values(array)  # holds a Decimal
        validate_external_values({"x": [text, number]})
        convert_to_internal_value([text, number])
        with pytest.raises(ValueError):
            validate_internal_values(array.reshape(5, 10))
    assert (sys.getrefcount(text), sys.getrefcount(number)) == before
