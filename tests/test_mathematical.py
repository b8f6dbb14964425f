import decimal
import inspect
import math
import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from quorvex.sdk.engines.helpers import mathematical
from quorvex.sdk.engines.helpers.mathematical import (
    NORM_PPF,
    annualize,
    float_equals,
    is_finite,
    is_infinite,
    scale,
    var_to_vol,
    vol_to_cvar,
    vol_to_var,
)

inf, nan = math.inf, math.nan

STORED_TABLE = [
    ("0.85", 1.0364333894937898),
    ("0.90", 1.2815515655446004),
    ("0.95", 1.6448536269514722),
    ("0.96", 1.7506860712521692),
    ("0.97", 1.8807936081512509),
    ("0.98", 2.0537489106318225),
    ("0.99", 2.3263478740408408),
]
KEYS = [key for key, _ in STORED_TABLE]
Z = dict(STORED_TABLE)


# Oracles: numpy's routines in the order of operations the conversions are defined by.
def annualize_oracle(value, horizon=5.0, year_base=252.0):
    return value / np.sqrt(horizon / year_base)


def vol_to_var_oracle(value, confidence="0.95", table=Z):
    return -value * table[confidence]


def var_to_vol_oracle(value, confidence="0.95", table=Z):
    return -value / table[confidence]


def vol_to_cvar_oracle(value, confidence="0.95", table=Z):
    n = -value
    t = 1.0 - float(confidence)
    s = np.sqrt(2.0 * np.pi)
    e = np.exp(0.5 * table[confidence] ** 2)
    return n * (1.0 / (t * (s * e)))


def scale_oracle(column, lower_limit=-1.0, upper_limit=1.0):
    column = np.copy(column)
    pos_mask = column >= 0
    neg_mask = column < 0
    if pos_mask.any():
        max_pos, min_pos = column[pos_mask].max(), column[pos_mask].min()
        if np.isclose(max_pos, min_pos):
            column[pos_mask] = upper_limit
        else:
            column[pos_mask] = ((column[pos_mask] - min_pos) / (max_pos - min_pos)) * (
                upper_limit - 0
            )
    if neg_mask.any():
        max_neg, min_neg = column[neg_mask].max(), column[neg_mask].min()
        if np.isclose(max_neg, min_neg):
            column[neg_mask] = lower_limit
        else:
            column[neg_mask] = ((column[neg_mask] - max_neg) / (max_neg - min_neg)) * (
                0 - lower_limit
            ) - 1e-08
    return column


def assert_identical(got, expected):
    """Same type, dtype and shape, and the same bits (NaN and the sign of zero included)."""
    assert type(got) is type(expected)
    if isinstance(expected, (np.ndarray, np.generic)):
        assert got.dtype == expected.dtype and got.shape == expected.shape
        if expected.dtype == object:  # cells by type and exact repr
            cells = [[(type(x), repr(x)) for x in a.ravel()] for a in (got, expected)]
            assert cells[0] == cells[1]
            return
    assert np.asarray(got).tobytes() == np.asarray(expected).tobytes(), (got, expected)


def outcome(call, *args, **kwargs):
    """The result of a call, or the class and text of what it raised; warnings silenced."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return "ok", call(*args, **kwargs)
        except Exception as e:  # noqa: BLE001  (compared with the oracle's)
            return type(e), str(e)


def assert_same_outcome(call, oracle, *args, **kwargs):
    got, expected = outcome(call, *args, **kwargs), outcome(oracle, *args, **kwargs)
    if expected[0] == "ok":
        assert got[0] == "ok", got
        assert_identical(got[1], expected[1])
    else:
        assert got == expected


# ---------------------------------------------------------------------------------------------
# The module


def test_module_namespace_in_definition_order():
    names = [n for n in vars(mathematical) if not n.startswith("__")]
    assert names == [
        "math",
        "np",
        "NORM_PPF",
        "float_equals",
        "annualize",
        "vol_to_var",
        "vol_to_cvar",
        "var_to_vol",
        "scale",
        "is_finite",
        "is_infinite",
    ]
    assert mathematical.math is math and mathematical.np is np
    assert mathematical.__doc__ is None and not hasattr(mathematical, "__all__")


def test_norm_ppf_holds_the_stored_doubles_in_order():
    assert type(NORM_PPF) is dict
    assert list(NORM_PPF.items()) == STORED_TABLE
    assert all(type(v) is float for v in NORM_PPF.values())


TAIL_AND_FACTOR = [
    ("0.85", 0.15000000000000002, 1.554391835),
    ("0.90", 0.09999999999999998, 1.754983319),
    ("0.95", 0.050000000000000044, 2.062712808),
    ("0.96", 0.040000000000000036, 2.154344351),
    ("0.97", 0.030000000000000027, 2.268065047),
    ("0.98", 0.020000000000000018, 2.420906794),
    ("0.99", 0.010000000000000009, 2.665214220),
]


@pytest.mark.parametrize("key, tail, factor", TAIL_AND_FACTOR)
def test_cvar_factor_per_key(key, tail, factor):
    assert 1.0 - float(key) == tail
    # vol_to_cvar(-1.0) is the factor itself: the expected shortfall beyond the quantile.
    got = vol_to_cvar(-1.0, key)
    assert got == pytest.approx(factor, rel=5e-10)
    z = NORM_PPF[key]
    assert got == pytest.approx(math.exp(-z * z / 2) / math.sqrt(2 * math.pi) / tail, rel=1e-13)


UNION = float | np.ndarray

INTERFACE = [
    (float_equals, "(a: float, b: float, tolerance: float = 1e-08) -> bool",
     "Compares two floating-point numbers for equality within a specified tolerance."),
    (annualize,
     "(value: float | numpy.ndarray, horizon: float = 5.0, year_base: float = 252.0)"
     " -> float | numpy.ndarray",
     "Annualizes a value (such as volatility or return) based on a given time horizon and"
     " year base."),
    (vol_to_var, "(value: float | numpy.ndarray, confidence: str = '0.95') -> float | numpy.ndarray",
     "Converts volatility to Value at Risk (VaR) at a specified confidence level."),
    (vol_to_cvar, "(value: float | numpy.ndarray, confidence: str = '0.95') -> float | numpy.ndarray",
     "Converts volatility to Conditional Value at Risk (CVaR) for a given confidence level."),
    (var_to_vol, "(value: float | numpy.ndarray, confidence: str = '0.95') -> float | numpy.ndarray",
     "Converts Value at Risk (VaR) to volatility given a confidence level."),
    (scale,
     "(column: numpy.ndarray, lower_limit: float = -1.0, upper_limit: float = 1.0)"
     " -> numpy.ndarray",
     None),
    (is_finite, "(value)", "Check if a given value is a finite number."),
    (is_infinite, "(value)", "Checks if the given value is infinite."),
]


@pytest.mark.parametrize("func, signature, opening", INTERFACE, ids=lambda x: getattr(x, "__name__", ""))
def test_interface(func, signature, opening):
    assert str(inspect.signature(func)) == signature
    assert func.__module__ == "quorvex.sdk.engines.helpers.mathematical"
    if opening is not None:
        assert func.__doc__.splitlines()[0] == opening
    assert func.__doc__.endswith("\n    ")


def test_annotations_are_the_typing_objects():
    assert annualize.__annotations__ == {
        "value": UNION, "horizon": float, "year_base": float, "return": UNION
    }
    for func in (vol_to_var, vol_to_cvar, var_to_vol):
        assert func.__annotations__ == {"value": UNION, "confidence": str, "return": UNION}
    assert scale.__annotations__ == {
        "column": np.ndarray, "lower_limit": float, "upper_limit": float, "return": np.ndarray
    }
    assert float_equals.__annotations__ == {"a": float, "b": float, "tolerance": float,
                                            "return": bool}
    assert is_finite.__annotations__ == {} and is_infinite.__annotations__ == {}
    assert annualize.__defaults__ == (5.0, 252.0) and type(annualize.__defaults__[0]) is float
    assert "KeyError" in vol_to_var.__doc__ and "KeyError" in var_to_vol.__doc__


# ---------------------------------------------------------------------------------------------
# Annualisation and risk conversions

F64 = np.float64
EXACT = [
    pytest.param(annualize, (1.0,), F64(7.0992957397195395), id="annualize-defaults"),
    pytest.param(annualize, (2.0, 5.0, 252.0), F64(14.198591479439079), id="annualize-2"),
    pytest.param(annualize, (-2.0, 5.0, 252.0), F64(-14.198591479439079), id="annualize-neg"),
    pytest.param(annualize, (3.0, 10.0, 360.0), F64(18.0), id="annualize-360"),
    pytest.param(annualize, (1.0, 1000.0, 252.0), F64(0.5019960159204453), id="annualize-long"),
    pytest.param(annualize, (0.0, 5.0, 252.0), F64(0.0), id="annualize-zero"),
    pytest.param(annualize, (np.array([1.0, 2.0, 3.0]),),
                 np.array([7.0992957397195395, 14.198591479439079, 21.297887219158618]),
                 id="annualize-array"),
    pytest.param(vol_to_var, (2.0,), -3.2897072539029444, id="var-default"),
    pytest.param(vol_to_var, (1.5, "0.99"), -3.489521811061261, id="var-99"),
    pytest.param(vol_to_var, (-2.0, "0.96"), 3.5013721425043385, id="var-neg"),
    pytest.param(vol_to_var, (np.array([1.0, 2.0, 3.0]), "0.90"),
                 np.array([-1.2815515655446004, -2.5631031310892007, -3.844654696633801]),
                 id="var-array"),
    pytest.param(vol_to_var, (0.0,), -0.0, id="var-zero"),
    pytest.param(var_to_vol, (-2.0,), 1.2159136638235384, id="vol-default"),
    pytest.param(var_to_vol, (-3.5, "0.99"), 1.5045041367439764, id="vol-99"),
    pytest.param(var_to_vol, (2.0, "0.96"), -1.142409271908761, id="vol-neg"),
    pytest.param(var_to_vol, (np.array([-1.0, -2.0, -3.0]), "0.90"),
                 np.array([0.7803041460723791, 1.5606082921447582, 2.3409124382171376]),
                 id="vol-array"),
    pytest.param(var_to_vol, (0.0,), -0.0, id="vol-zero"),
    pytest.param(vol_to_cvar, (0.0,), F64(-0.0), id="cvar-zero"),
]


@pytest.mark.parametrize("func, args, expected", EXACT)
def test_documented_results_are_exact(func, args, expected):
    assert_identical(func(*args), expected)


ORACLES = {
    annualize: annualize_oracle,
    vol_to_var: vol_to_var_oracle,
    var_to_vol: var_to_vol_oracle,
    vol_to_cvar: vol_to_cvar_oracle,
}
CONVERSIONS = [vol_to_var, var_to_vol, vol_to_cvar]

APPROX = [
    pytest.param((2.0,), -4.125425615, id="default"),
    pytest.param((1.5, "0.99"), -3.997821331, id="99"),
    pytest.param((-2.0, "0.96"), 4.308688701, id="neg"),
]


@pytest.mark.parametrize("args, approx", APPROX)
def test_cvar_rows(args, approx):
    got = vol_to_cvar(*args)
    assert_identical(got, vol_to_cvar_oracle(*args))
    assert got == pytest.approx(approx, rel=1e-9)


VALUES = [
    pytest.param(2.0, id="float"),
    pytest.param(2, id="int"),
    pytest.param(True, id="bool"),
    pytest.param(10**30, id="big-int"),
    pytest.param(np.float64(2.5), id="np-float64"),
    pytest.param(np.float32(2.5), id="np-float32"),
    pytest.param(np.int64(-3), id="np-int64"),
    pytest.param(np.array([1, 2, 3]), id="int-array"),
    pytest.param(np.array([[1.0, -2.0], [nan, inf]]), id="2d-array"),
    pytest.param(np.array([], dtype=float), id="empty"),
    pytest.param(nan, id="nan"),
    pytest.param(inf, id="inf"),
    pytest.param(decimal.Decimal("1.5"), id="decimal"),
    pytest.param("1.0", id="text"),
    pytest.param(None, id="none"),
    pytest.param([1.0], id="list"),
    pytest.param(10**400, id="huge-int"),
]


@pytest.mark.parametrize("value", VALUES)
@pytest.mark.parametrize("func", CONVERSIONS + [annualize], ids=lambda f: f.__name__)
def test_values_of_every_kind_follow_the_oracle(func, value):
    assert_same_outcome(func, ORACLES[func], value)


def test_result_types():
    assert type(vol_to_var(2.0)) is float and type(var_to_vol(-2.0)) is float
    assert type(vol_to_var(2)) is float
    assert type(annualize(2.0)) is np.float64 and type(vol_to_cvar(2.0)) is np.float64
    assert type(vol_to_var(np.float64(2.0))) is np.float64
    for func in CONVERSIONS + [annualize]:
        got = func(np.array([1, 2]))
        assert got.dtype == np.float64 and got.shape == (2,)


CONFIDENCES = [
    pytest.param(key, id=key) for key in KEYS
] + [
    pytest.param("0.999", id="unknown"),
    pytest.param("0.9", id="one-decimal"),
    pytest.param(" 0.95", id="blank"),
    pytest.param(0.95, id="float"),
    pytest.param("abc", id="not-a-number"),
    pytest.param(None, id="none"),
    pytest.param(["0.95"], id="unhashable"),
    pytest.param(np.str_("0.95"), id="numpy-text"),
]


@pytest.mark.parametrize("confidence", CONFIDENCES)
@pytest.mark.parametrize("func", CONVERSIONS, ids=lambda f: f.__name__)
def test_confidence_keys(func, confidence):
    assert_same_outcome(func, ORACLES[func], 1.5, confidence)


ERRORS = [
    pytest.param(vol_to_var, ("x", "0.999"), TypeError, "bad operand type for unary -: 'str'",
                 id="minus-before-lookup"),
    pytest.param(vol_to_cvar, (None, "abc"), TypeError,
                 "bad operand type for unary -: 'NoneType'", id="cvar-minus-first"),
    pytest.param(vol_to_cvar, (1.0, "abc"), ValueError, "could not convert string to float: 'abc'",
                 id="cvar-text"),
    pytest.param(vol_to_cvar, (1.0, None), TypeError,
                 "float() argument must be a string or a real number, not 'NoneType'",
                 id="cvar-none"),
    pytest.param(annualize, (1.0, 5.0, 0.0), ZeroDivisionError, "float division by zero",
                 id="zero-year-float"),
    pytest.param(annualize, (1.0, 5, 0), ZeroDivisionError, "division by zero",
                 id="zero-year-int"),
]


@pytest.mark.parametrize("func, args, exc, message", ERRORS)
def test_errors(func, args, exc, message):
    with pytest.raises(exc) as info:
        func(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("func", CONVERSIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("key", ["0.999", 0.95])
def test_missing_key_raises_keyerror_of_the_key(func, key):
    with pytest.raises(KeyError) as info:
        func(1.0, confidence=key)
    assert info.value.args == (key,)


HORIZONS = [
    pytest.param(1.0, 0.0, inf, id="zero-horizon"),
    pytest.param(-1.0, 0.0, -inf, id="zero-horizon-negative"),
    pytest.param(0.0, 0.0, nan, id="zero-by-zero"),
    pytest.param(1.0, -5.0, nan, id="negative-ratio"),
]


@pytest.mark.parametrize("value, horizon, expected", HORIZONS)
def test_annualize_degenerate_horizon_warns_like_numpy(value, horizon, expected):
    with pytest.warns(RuntimeWarning):
        got = annualize(value, horizon=horizon)
    assert type(got) is np.float64
    assert (math.isnan(got) and math.isnan(expected)) or got == expected


def test_non_finite_values_pass_through():
    assert vol_to_var(inf) == -inf and vol_to_cvar(inf) == -inf
    assert math.isnan(vol_to_var(nan)) and math.isnan(annualize(nan))


def test_table_is_read_at_each_call(monkeypatch):
    monkeypatch.setitem(NORM_PPF, "0.50", 0.0)
    assert_identical(vol_to_var(1.0, "0.50"), -0.0)
    assert_identical(vol_to_cvar(1.0, "0.50"), vol_to_cvar_oracle(1.0, "0.50", NORM_PPF))
    table = {"0.80": 0.8416212335729143}
    monkeypatch.setattr(mathematical, "NORM_PPF", table)
    assert_identical(var_to_vol(1.0, "0.80"), var_to_vol_oracle(1.0, "0.80", table))
    with pytest.raises(KeyError):
        vol_to_var(1.0)
    monkeypatch.delattr(mathematical, "NORM_PPF")
    with pytest.raises(NameError, match="name 'NORM_PPF' is not defined"):
        vol_to_var(1.0)


finite_or_not = st.floats(allow_nan=True, allow_infinity=True)


@settings(max_examples=300)
@given(value=finite_or_not | st.integers(-(10**20), 10**20), key=st.sampled_from(KEYS),
       horizon=st.floats(0.5, 1e4), year_base=st.floats(1.0, 1e4))
def test_scalars_match_the_oracle_bit_for_bit(value, key, horizon, year_base):
    for func in CONVERSIONS:
        assert_same_outcome(func, ORACLES[func], value, key)
    assert_same_outcome(annualize, annualize_oracle, value, horizon, year_base)


@settings(max_examples=100)
@given(value=hnp.arrays(np.float64, hnp.array_shapes(max_dims=2, max_side=6), elements=finite_or_not),
       key=st.sampled_from(KEYS))
def test_arrays_match_the_oracle_bit_for_bit(value, key):
    for func in CONVERSIONS:
        assert_same_outcome(func, ORACLES[func], value, key)
    assert_same_outcome(annualize, annualize_oracle, value)


@given(value=st.floats(-1e300, 1e300), key=st.sampled_from(KEYS))
def test_var_and_vol_are_inverse(value, key):
    assert var_to_vol(vol_to_var(value, key), key) == pytest.approx(value, rel=1e-15, abs=1e-300)


# ---------------------------------------------------------------------------------------------
# Tolerant comparison


def float_equals_oracle(a, b, tolerance=1e-08):
    return abs(a - b) <= tolerance


FLOAT_EQUALS = [
    pytest.param(1.0, 1.0, {}, True, id="same"),
    pytest.param(-5.5, -5.5, {}, True, id="same-negative"),
    pytest.param(-0.0, 0.0, {}, True, id="signed-zeros"),
    pytest.param(1.000000001, 1.0, {}, True, id="within"),
    pytest.param(0.0, 1e-09, {}, True, id="tiny"),
    pytest.param(-1.0, -1.000000005, {}, True, id="within-negative"),
    pytest.param(0.0, 1e-10, {}, True, id="tinier"),
    pytest.param(1.0, 1.0001, {}, False, id="apart"),
    pytest.param(-1.0, -1.0001, {}, False, id="apart-negative"),
    pytest.param(0.0, 1e-05, {}, False, id="apart-small"),
    pytest.param(0.0, 1e-08, {}, True, id="bound-inclusive"),
    pytest.param(1.0, 1.1, {"tolerance": 0.2}, True, id="wide"),
    pytest.param(1.0, 1.3, {"tolerance": 0.2}, False, id="wide-apart"),
    pytest.param(-2.0, -2.19, {"tolerance": 0.2}, True, id="wide-negative"),
    pytest.param(-2.0, -2.21, {"tolerance": 0.2}, False, id="wide-negative-apart"),
    pytest.param(nan, nan, {}, False, id="nan"),
    pytest.param(inf, inf, {}, False, id="infinities"),
    pytest.param(inf, 1.0, {}, False, id="infinity-finite"),
    pytest.param(1.0, 1.0, {"tolerance": 0}, True, id="zero-tolerance"),
    pytest.param(1.0, 1.0, {"tolerance": -1.0}, False, id="negative-tolerance"),
    pytest.param(1.0, 1.0, {"tolerance": nan}, False, id="nan-tolerance"),
    pytest.param(True, 1, {}, True, id="bool-int"),
    pytest.param(10**20, 10**20 + 1, {}, False, id="big-ints"),
    pytest.param(3, 3.000000001, {}, True, id="int-float"),
]


@pytest.mark.parametrize("a, b, kwargs, expected", FLOAT_EQUALS)
def test_float_equals(a, b, kwargs, expected):
    got = float_equals(a, b, **kwargs)
    assert got is expected is float_equals_oracle(a, b, **kwargs)
    assert float_equals(b, a, **kwargs) is expected


def test_float_equals_with_numpy_operands():
    got = float_equals(np.array([1.0, 2.0]), np.array([1.0, 2.1]))
    assert got.dtype == bool and got.tolist() == [True, False]
    empty = float_equals(np.array([]), np.array([]))
    assert empty.dtype == bool and empty.shape == (0,)
    assert type(float_equals(np.float32(1.0), 1.0)) is np.bool_


FLOAT_EQUALS_ERRORS = [
    pytest.param((None, 1.0), "unsupported operand type(s) for -: 'NoneType' and 'float'",
                 id="none"),
    pytest.param(("a", "b"), "unsupported operand type(s) for -: 'str' and 'str'", id="texts"),
    pytest.param(({1}, {2}), "bad operand type for abs(): 'set'", id="no-abs"),
    pytest.param((1.0, 1.0, None), "'<=' not supported between instances of 'float' and 'NoneType'",
                 id="none-tolerance"),
    pytest.param((1.0, 1.0, "x"), "'<=' not supported between instances of 'float' and 'str'",
                 id="text-tolerance"),
]


@pytest.mark.parametrize("args, message", FLOAT_EQUALS_ERRORS)
def test_float_equals_errors(args, message):
    with pytest.raises(TypeError) as info:
        float_equals(*args)
    assert str(info.value) == message


@given(a=finite_or_not | st.integers(), b=finite_or_not | st.integers(),
       tolerance=st.floats(allow_nan=True))
def test_float_equals_matches_the_oracle(a, b, tolerance):
    assert outcome(float_equals, a, b, tolerance) == outcome(float_equals_oracle, a, b, tolerance)


# ---------------------------------------------------------------------------------------------
# Finiteness


class FloatSubclass(float):
    pass


FINITENESS = [
    pytest.param(0.0, True, False, id="zero"),
    pytest.param(123.456, True, False, id="float"),
    pytest.param(-987.654, True, False, id="negative"),
    pytest.param(0, True, False, id="int-zero"),
    pytest.param(42, True, False, id="int"),
    pytest.param(-1000000, True, False, id="int-negative"),
    pytest.param(True, True, False, id="true"),
    pytest.param(False, True, False, id="false"),
    pytest.param(np.float64(2.5), True, False, id="np-float64"),
    pytest.param(FloatSubclass(1.5), True, False, id="float-subclass"),
    pytest.param(10**300, True, False, id="big-int"),
    pytest.param(inf, False, True, id="inf"),
    pytest.param(-inf, False, True, id="minus-inf"),
    pytest.param(np.inf, False, True, id="np-inf"),
    pytest.param(-np.inf, False, True, id="np-minus-inf"),
    pytest.param(np.float64(-inf), False, True, id="np-float64-inf"),
    pytest.param(FloatSubclass(inf), False, True, id="float-subclass-inf"),
    pytest.param(nan, False, False, id="nan"),
    pytest.param(np.nan, False, False, id="np-nan"),
    pytest.param(np.int64(5), False, False, id="np-int64"),
    pytest.param(np.float32(inf), False, False, id="np-float32"),
    pytest.param(np.bool_(True), False, False, id="np-bool"),
    pytest.param("string", False, False, id="text"),
    pytest.param("inf", False, False, id="text-inf"),
    pytest.param(None, False, False, id="none"),
    pytest.param([1, 2, 3], False, False, id="list"),
    pytest.param({"a": 1}, False, False, id="dict"),
    pytest.param(decimal.Decimal("Infinity"), False, False, id="decimal"),
    pytest.param(1j, False, False, id="complex"),
    pytest.param(np.array([1.0]), False, False, id="array"),
]


@pytest.mark.parametrize("value, finite, infinite", FINITENESS)
def test_finiteness(value, finite, infinite):
    assert is_finite(value) is finite
    assert is_infinite(value) is infinite
    oracle = isinstance(value, (float, int)) and not math.isinf(value) and not math.isnan(value)
    assert finite is oracle


@pytest.mark.parametrize("func", [is_finite, is_infinite])
def test_int_too_large_for_a_double(func):
    with pytest.raises(OverflowError, match="int too large to convert to float"):
        func(10**400)


# ---------------------------------------------------------------------------------------------
# Scaling

SCALE_EXACT = [
    pytest.param([2.0, 4.0, 6.0], (), [0.0, 0.5, 1.0], id="positive"),
    pytest.param([0.0] * 5, (), [1.0] * 5, id="zeros"),
    pytest.param([3.0, 3.0, 3.0], (), [1.0, 1.0, 1.0], id="constant"),
    pytest.param([-2.0, -2.0, -2.0], (), [-1.0, -1.0, -1.0], id="constant-negative"),
    pytest.param([-2.0, 0.0, 2.0], (-2.0, 2.0), [-2.0, 0.0, 2.0], id="single-negative"),
    pytest.param([5.0], (), [1.0], id="one-positive"),
    pytest.param([-5.0], (), [-1.0], id="one-negative"),
    pytest.param([-3.0, -1.0, 0.0, 2.0, 4.0], (), [-1.00000001, -1e-08, 0.0, 0.5, 1.0], id="mixed"),
    pytest.param([-6.0, -4.0, -2.0], (), [-1.00000001, -0.50000001, -1e-08], id="negative"),
    pytest.param([-10.0, -5.0, 0.0, 5.0, 10.0], (-2.0, 3.0), [-2.00000001, -1e-08, 0.0, 1.5, 3.0],
                 id="limits"),
    pytest.param([2.0, 2.00001], (), [1.0, 1.0], id="relative-close"),
    pytest.param([0.0, 1e-09], (), [1.0, 1.0], id="absolute-close"),
    pytest.param([0.0, 1e-07], (), [0.0, 1.0], id="not-close"),
    pytest.param([-0.0, -1.0], (), [1.0, -1.0], id="negative-zero"),
    pytest.param([nan, -2.0, 2.0, 4.0], (), [nan, -1.0, 0.0, 1.0], id="nan"),
    pytest.param([0.0, 5.0, inf], (), [0.0, 0.0, nan], id="infinity"),
    pytest.param([-inf, -5.0, -1.0], (), [nan, -1e-08, -1e-08], id="minus-infinity"),
    pytest.param([inf, inf], (), [1.0, 1.0], id="infinities"),
]


@pytest.mark.parametrize("column, limits, expected", SCALE_EXACT)
def test_scale_rows(column, limits, expected):
    array = np.array(column)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got = scale(array, *limits)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, expected)
    assert_same_outcome(scale, scale_oracle, array, *limits)


def test_scale_integer_matrix():
    column = np.arange(-4, 5).reshape(3, 3)
    got = scale(column)
    assert got.dtype == column.dtype
    assert got.tolist() == [[-1, 0, 0], [0, 0, 0], [0, 0, 1]]


SCALE_INPUTS = [
    pytest.param(np.array([], dtype=np.int32), id="empty"),
    pytest.param(np.array([nan, nan]), id="all-nan"),
    pytest.param([1, -2, 3], id="list"),
    pytest.param(5.0, id="scalar"),
    pytest.param(np.array([1, 2], dtype=np.uint8), id="unsigned"),
    pytest.param(np.array([1.5, -2.5], dtype=np.float32), id="float32"),
    pytest.param(np.array([True, False]), id="booleans"),
    pytest.param(np.array([True, True]), id="constant-booleans"),
    pytest.param(np.array([1.0, None], dtype=object), id="object-none"),
    pytest.param(np.array([1, 2.5, -3], dtype=object), id="object-numbers"),
    pytest.param(["a", 1], id="text"),
    pytest.param(np.array([1 + 1j]), id="complex"),
    pytest.param(None, id="none"),
]


@pytest.mark.parametrize("column", SCALE_INPUTS)
def test_scale_inputs_follow_the_oracle(column):
    assert_same_outcome(scale, scale_oracle, column)


@pytest.mark.parametrize("column, limits", [
    pytest.param(np.array([-1.0, -3.0]), ("x", 1.0), id="text-lower-limit"),
    pytest.param(np.array([1.0, 3.0]), (-1.0, None), id="none-upper-limit"),
    pytest.param(np.array([1.0, 3.0]), (-1.0, np.array([2.0, 4.0])), id="array-limit"),
    pytest.param(np.array([[1.0, -3.0]]), (-2, 2), id="int-limits"),
])
def test_scale_limits_enter_unchecked(column, limits):
    assert_same_outcome(scale, scale_oracle, column, *limits)


def test_scale_never_writes_its_input():
    column = np.array([-3.0, 1.0, 5.0])
    before = column.copy()
    got = scale(column)
    assert got is not column and not np.shares_memory(got, column)
    np.testing.assert_array_equal(column, before)
    constant = np.array([nan])
    assert scale(constant) is not constant


SHAPES = hnp.array_shapes(min_dims=1, max_dims=2, max_side=8)
COLUMNS = (
    hnp.arrays(np.float64, SHAPES, elements=st.floats(-1e6, 1e6) | st.just(nan))
    | hnp.arrays(st.sampled_from([np.int64, np.int16]), SHAPES, elements=st.integers(-1000, 1000))
    | hnp.arrays(np.float64, st.integers(0, 10), elements=finite_or_not)
)


@settings(max_examples=200)
@given(column=COLUMNS, lower=st.floats(-10, 10), upper=st.floats(-10, 10))
def test_scale_matches_the_oracle_bit_for_bit(column, lower, upper):
    assert_same_outcome(scale, scale_oracle, column, lower, upper)


# ---------------------------------------------------------------------------------------------
# Reference counts and memory

LEAK_CALLS = [
    pytest.param(annualize, (np.array([1.0, 2.0]), 5.0, 252.0), id="annualize"),
    pytest.param(vol_to_cvar, (2.0, "0.99"), id="cvar"),
    pytest.param(vol_to_var, (2.0, "0.999"), id="var-missing-key"),
    pytest.param(vol_to_cvar, (2.0, "abc"), id="cvar-bad-key"),
    pytest.param(float_equals, (1.0, 1.0 + 1e-9, 1e-8), id="float-equals"),
    pytest.param(float_equals, (None, 1.0, 1e-8), id="float-equals-error"),
    pytest.param(is_finite, (12.5,), id="is-finite"),
    pytest.param(is_infinite, (10**400,), id="is-infinite-overflow"),
    pytest.param(scale, (np.array([-3.0, -1.0, 0.0, 2.0, 4.0]), -1.0, 1.0), id="scale"),
    pytest.param(scale, (np.array([None, 1.0]), -1.0, 1.0), id="scale-error"),
]


@pytest.mark.parametrize("func, args", LEAK_CALLS)
def test_no_leaks(no_leaks, func, args):
    no_leaks(lambda: func(*args), *args, NORM_PPF, *NORM_PPF.values(), times=1000)
