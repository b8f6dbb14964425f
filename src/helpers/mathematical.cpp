// quorvex.sdk.engines.helpers.mathematical: the confidence table, annualisation and risk
// conversions, tolerant float comparison, finiteness tests and scaling into limits.
//
// Every step is the host's or numpy's own operation on the objects at hand (PyNumber_*,
// numpy's ufuncs and functions), in a fixed order, so scalars and arrays give the same values,
// result types and exceptions, bit for bit, as that order of operations does.
#include <cmath>

#include "common/module_frame.h"
#include "helpers/modules.h"

namespace qx::helpers {
namespace {

struct State {
  Ref sqrt;               // numpy.sqrt
  Ref exp;                // numpy.exp
  Ref copy;               // numpy.copy
  Ref isclose;            // numpy.isclose
  Ref root_two_pi;        // numpy.sqrt(2.0 * numpy.pi), a numpy float64
  Ref number_types;       // (float, int)
  Ref zero, two;          // the ints 0 and 2
  Ref half, one, offset;  // the floats 0.5, 1.0, 1e-08

  template <class F>
  void refs(F&& f) {
    f(sqrt), f(exp), f(copy), f(isclose), f(root_two_pi);
    f(number_types), f(zero), f(two), f(half), f(one), f(offset);
  }
};

// The confidence table, key by key in its order: each value is the standard normal quantile
// at the key's level, stored (never computed) as exactly this double.
constexpr struct {
  const char* key;
  double quantile;
} kNormPpf[] = {
    {"0.85", 1.0364333894937898}, {"0.90", 1.2815515655446004}, {"0.95", 1.6448536269514722},
    {"0.96", 1.7506860712521692}, {"0.97", 1.8807936081512509}, {"0.98", 2.0537489106318225},
    {"0.99", 2.3263478740408408},
};

// NORM_PPF[confidence], reading the module's current binding of NORM_PPF, so a table that a
// caller extends or rebinds takes effect at the next call.
Ref quantile(PyObject* module, PyObject* confidence) {
  Ref table = lookup<"NORM_PPF">(module);
  if (!table) return Ref();
  return Ref::steal(PyObject_GetItem(table.get(), confidence));
}

// ---------------------------------------------------------------------------------------------
// Risk conversions

// value / numpy.sqrt(horizon / year_base)
PyObject* annualize(PyObject* module, PyObject* const* args, Py_ssize_t) {
  State* s = state_of<State>(module);
  if (s == nullptr) return nullptr;
  Ref ratio = Ref::steal(PyNumber_TrueDivide(args[1], args[2]));
  if (!ratio) return nullptr;
  Ref root = Ref::steal(PyObject_CallOneArg(s->sqrt.get(), ratio.get()));
  if (!root) return nullptr;
  return PyNumber_TrueDivide(args[0], root.get());
}

// -value <op> NORM_PPF[confidence]: the negation first, so a value that refuses it fails
// before the key is looked up.
PyObject* negated_by_quantile(PyObject* module, PyObject* const* args, binaryfunc op) {
  Ref negated = Ref::steal(PyNumber_Negative(args[0]));
  if (!negated) return nullptr;
  Ref z = quantile(module, args[1]);
  if (!z) return nullptr;
  return op(negated.get(), z.get());
}

// -value * NORM_PPF[confidence]
PyObject* vol_to_var(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return negated_by_quantile(module, args, PyNumber_Multiply);
}

// -value / NORM_PPF[confidence]
PyObject* var_to_vol(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return negated_by_quantile(module, args, PyNumber_TrueDivide);
}

// -value * (1.0 / ((1.0 - float(confidence)) * (sqrt(2 pi) * numpy.exp(0.5 * z ** 2)))),
// with z = NORM_PPF[confidence]: the expected shortfall of the standard normal beyond z.
PyObject* vol_to_cvar(PyObject* module, PyObject* const* args, Py_ssize_t) {
  State* s = state_of<State>(module);
  if (s == nullptr) return nullptr;
  Ref negated = Ref::steal(PyNumber_Negative(args[0]));
  if (!negated) return nullptr;
  Ref level = Ref::steal(PyNumber_Float(args[1]));  // float(confidence): always an exact float
  if (!level) return nullptr;
  Ref tail = Ref::steal(PyFloat_FromDouble(1.0 - PyFloat_AS_DOUBLE(level.get())));
  if (!tail) return nullptr;
  Ref z = quantile(module, args[1]);
  if (!z) return nullptr;
  Ref square = Ref::steal(PyNumber_Power(z.get(), s->two.get(), Py_None));
  if (!square) return nullptr;
  Ref exponent = Ref::steal(PyNumber_Multiply(s->half.get(), square.get()));
  if (!exponent) return nullptr;
  Ref e = Ref::steal(PyObject_CallOneArg(s->exp.get(), exponent.get()));
  if (!e) return nullptr;
  Ref density = Ref::steal(PyNumber_Multiply(s->root_two_pi.get(), e.get()));
  if (!density) return nullptr;
  Ref denominator = Ref::steal(PyNumber_Multiply(tail.get(), density.get()));
  if (!denominator) return nullptr;
  Ref factor = Ref::steal(PyNumber_TrueDivide(s->one.get(), denominator.get()));
  if (!factor) return nullptr;
  return PyNumber_Multiply(negated.get(), factor.get());
}

// ---------------------------------------------------------------------------------------------
// Tolerant comparison and finiteness

// abs(a - b) <= tolerance, the comparison's own result (a numpy bool or array for numpy input).
PyObject* float_equals(PyObject*, PyObject* const* args, Py_ssize_t) {
  Ref difference = Ref::steal(PyNumber_Subtract(args[0], args[1]));
  if (!difference) return nullptr;
  Ref distance = Ref::steal(PyNumber_Absolute(difference.get()));
  if (!distance) return nullptr;
  return PyObject_RichCompare(distance.get(), args[2], Py_LE);
}

// isinstance(value, (float, int)): 1, 0, or -1 with an exception set.
int is_number(const State& s, PyObject* value) {
  if (PyFloat_Check(value) || PyLong_Check(value)) return 1;
  if (value == Py_None || PyUnicode_CheckExact(value)) return 0;
  return PyObject_IsInstance(value, s.number_types.get());
}

// The double math.isinf / math.isnan see: the value converted as PyFloat_AsDouble does (an int
// too large for a double raises OverflowError). False with an exception set on failure.
bool as_double(PyObject* value, double* out) {
  *out = PyFloat_AsDouble(value);
  return !(*out == -1.0 && PyErr_Occurred());
}

enum class Finiteness { kError, kNotANumber, kInfinite, kOther };

// What both finiteness tests ask first: is the value an int or a float, and is it infinite.
Finiteness classify(PyObject* module, PyObject* value) {
  State* s = state_of<State>(module);
  if (s == nullptr) return Finiteness::kError;
  int number = is_number(*s, value);
  if (number <= 0) return number < 0 ? Finiteness::kError : Finiteness::kNotANumber;
  double x;
  if (!as_double(value, &x)) return Finiteness::kError;
  return std::isinf(x) ? Finiteness::kInfinite : Finiteness::kOther;
}

PyObject* is_finite(PyObject* module, PyObject* const* args, Py_ssize_t) {
  switch (classify(module, args[0])) {
    case Finiteness::kError: return nullptr;
    case Finiteness::kNotANumber:
    case Finiteness::kInfinite: Py_RETURN_FALSE;
    case Finiteness::kOther: break;
  }
  // math.isnan converts the value again.
  double x;
  if (!as_double(args[0], &x)) return nullptr;
  return PyBool_FromLong(!std::isnan(x));
}

PyObject* is_infinite(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Finiteness finiteness = classify(module, args[0]);
  if (finiteness == Finiteness::kError) return nullptr;
  return PyBool_FromLong(finiteness == Finiteness::kInfinite);
}

// ---------------------------------------------------------------------------------------------
// Scaling

// True when the method `any` of `mask` says so; -1 with an exception set.
int any(PyObject* mask) {
  Ref result = call_method<"any">(mask);
  return result ? PyObject_IsTrue(result.get()) : -1;
}

struct Range {
  Ref max, min;
  int close;  // numpy.isclose(max, min), as a truth value
};

// The maximum and minimum of the cells that `mask` selects, and whether they are close.
bool range_of(State& s, PyObject* column, PyObject* mask, Range* range) {
  Ref cells = Ref::steal(PyObject_GetItem(column, mask));
  if (!cells) return false;
  range->max = call_method<"max">(cells.get());
  if (!range->max) return false;
  range->min = call_method<"min">(cells.get());
  if (!range->min) return false;
  PyObject* pair[] = {range->max.get(), range->min.get()};
  Ref close = Ref::steal(PyObject_Vectorcall(s.isclose.get(), pair, 2, nullptr));
  if (!close) return false;
  range->close = PyObject_IsTrue(close.get());
  return range->close >= 0;
}

enum class Sign { kNonNegative, kNegative };

// The scaled cells of one sign group whose extremes are not close, element-wise in this order:
// non-negative: ((x - min) / (max - min)) * (limit - 0);
// negative:     ((x - max) / (max - min)) * (0 - limit) - 1e-08.
Ref rescaled(const State& s, PyObject* column, PyObject* mask, const Range& range, PyObject* limit,
             Sign sign) {
  bool negative = sign == Sign::kNegative;
  Ref cells = Ref::steal(PyObject_GetItem(column, mask));
  if (!cells) return Ref();
  PyObject* origin = (negative ? range.max : range.min).get();
  Ref shifted = Ref::steal(PyNumber_Subtract(cells.get(), origin));
  if (!shifted) return Ref();
  Ref spread = Ref::steal(PyNumber_Subtract(range.max.get(), range.min.get()));
  if (!spread) return Ref();
  Ref ratio = Ref::steal(PyNumber_TrueDivide(shifted.get(), spread.get()));
  if (!ratio) return Ref();
  Ref width = Ref::steal(negative ? PyNumber_Subtract(s.zero.get(), limit)
                                  : PyNumber_Subtract(limit, s.zero.get()));
  if (!width) return Ref();
  Ref scaled = Ref::steal(PyNumber_Multiply(ratio.get(), width.get()));
  if (!scaled || !negative) return scaled;
  return Ref::steal(PyNumber_Subtract(scaled.get(), s.offset.get()));
}

// Writes the cells of one sign group (those `mask` selects), if it has any: the group's limit
// when its extremes are close, else the rescaled cells.
bool scale_group(State& s, PyObject* column, PyObject* mask, PyObject* limit, Sign sign) {
  int has_cells = any(mask);
  if (has_cells <= 0) return has_cells == 0;
  Range range;
  if (!range_of(s, column, mask, &range)) return false;
  Ref values = range.close ? Ref::borrow(limit) : rescaled(s, column, mask, range, limit, sign);
  return values && PyObject_SetItem(column, mask, values.get()) == 0;
}

// Min-max scales the non-negative cells of a copy onto [0, upper_limit] and the negative ones
// onto [lower_limit, 0] lowered by 1e-08; a group whose extremes are close takes its limit.
PyObject* scale(PyObject* module, PyObject* const* args, Py_ssize_t) {
  State* s = state_of<State>(module);
  if (s == nullptr) return nullptr;
  Ref column = Ref::steal(PyObject_CallOneArg(s->copy.get(), args[0]));
  if (!column) return nullptr;
  // Both masks come from the unscaled values, so writing one group never moves a cell into
  // the other.
  Ref pos_mask = Ref::steal(PyObject_RichCompare(column.get(), s->zero.get(), Py_GE));
  if (!pos_mask) return nullptr;
  Ref neg_mask = Ref::steal(PyObject_RichCompare(column.get(), s->zero.get(), Py_LT));
  if (!neg_mask) return nullptr;
  if (!scale_group(*s, column.get(), pos_mask.get(), args[2], Sign::kNonNegative) ||
      !scale_group(*s, column.get(), neg_mask.get(), args[1], Sign::kNegative)) {
    return nullptr;
  }
  return column.release();
}

// ---------------------------------------------------------------------------------------------
// Definitions

bool fill_state(State& s, PyObject* numpy) {
  Ref pi, two, two_pi;
  return set_ref(s.sqrt, attr<"sqrt">(numpy).release()) &&
         set_ref(s.exp, attr<"exp">(numpy).release()) &&
         set_ref(s.copy, attr<"copy">(numpy).release()) &&
         set_ref(s.isclose, attr<"isclose">(numpy).release()) &&
         set_ref(s.number_types, PyTuple_Pack(2, &PyFloat_Type, &PyLong_Type)) &&
         set_ref(s.zero, PyLong_FromLong(0)) && set_ref(s.two, PyLong_FromLong(2)) &&
         set_ref(s.half, PyFloat_FromDouble(0.5)) && set_ref(s.one, PyFloat_FromDouble(1.0)) &&
         set_ref(s.offset, PyFloat_FromDouble(1e-08)) &&
         // numpy.sqrt(2.0 * numpy.pi), the same float64 at every call.
         set_ref(pi, attr<"pi">(numpy).release()) && set_ref(two, PyFloat_FromDouble(2.0)) &&
         set_ref(two_pi, PyNumber_Multiply(two.get(), pi.get())) &&
         set_ref(s.root_two_pi, PyObject_CallOneArg(s.sqrt.get(), two_pi.get()));
}

Ref norm_ppf_table() {
  Ref table = Ref::steal(PyDict_New());
  if (!table) return Ref();
  for (const auto& [key, value] : kNormPpf) {
    Ref number = Ref::steal(PyFloat_FromDouble(value));
    if (!number || PyDict_SetItemString(table.get(), key, number.get()) < 0) return Ref();
  }
  return table;
}

constexpr FunctionDef kRows[] = {
    {.name = "float_equals",
     .params = "a, b, tolerance=1e-08",
     .annotations = "a: float, b: float, tolerance: float, return: bool",
     .kernel = float_equals,
     .doc = R"(Compares two floating-point numbers for equality within a specified tolerance.

    Args:
        a (float): The first number.
        b (float): The second number.
        tolerance (float, optional): The largest absolute difference that still counts as equal. Defaults to 1e-08.

    Returns:
        bool: True if the absolute difference of the two numbers is at most the tolerance, False otherwise.
    )"},
    {.name = "annualize",
     .params = "value, horizon=5.0, year_base=252.0",
     .annotations =
         "value: float | np.ndarray, horizon: float, year_base: float, return: float | np.ndarray",
     .kernel = annualize,
     .doc =
         R"(Annualizes a value (such as volatility or return) based on a given time horizon and year base.

    Args:
        value (float | np.ndarray): The value measured over the horizon.
        horizon (float, optional): The length of the horizon, in periods. Defaults to 5.0.
        year_base (float, optional): The number of periods in a year. Defaults to 252.0.

    Returns:
        float | np.ndarray: The value divided by the square root of horizon / year_base.
    )"},
    {.name = "vol_to_var",
     .params = "value, confidence=\"0.95\"",
     .annotations = "value: float | np.ndarray, confidence: str, return: float | np.ndarray",
     .kernel = vol_to_var,
     .doc = R"(Converts volatility to Value at Risk (VaR) at a specified confidence level.

    Args:
        value (float | np.ndarray): The volatility.
        confidence (str, optional): The confidence level, a key of NORM_PPF. Defaults to "0.95".

    Returns:
        float | np.ndarray: The Value at Risk, -value * NORM_PPF[confidence] (a loss, negative for a positive volatility).

    Raises:
        KeyError: If the confidence level is not a key of NORM_PPF.
    )"},
    {.name = "vol_to_cvar",
     .params = "value, confidence=\"0.95\"",
     .annotations = "value: float | np.ndarray, confidence: str, return: float | np.ndarray",
     .kernel = vol_to_cvar,
     .doc = R"(Converts volatility to Conditional Value at Risk (CVaR) for a given confidence level.

    Args:
        value (float | np.ndarray): The volatility.
        confidence (str, optional): The confidence level, a key of NORM_PPF. Defaults to "0.95".

    Returns:
        float | np.ndarray: The Conditional Value at Risk, the expected loss beyond the Value at Risk (negative for a positive volatility).
    )"},
    {.name = "var_to_vol",
     .params = "value, confidence=\"0.95\"",
     .annotations = "value: float | np.ndarray, confidence: str, return: float | np.ndarray",
     .kernel = var_to_vol,
     .doc = R"(Converts Value at Risk (VaR) to volatility given a confidence level.

    Args:
        value (float | np.ndarray): The Value at Risk.
        confidence (str, optional): The confidence level, a key of NORM_PPF. Defaults to "0.95".

    Returns:
        float | np.ndarray: The volatility, -value / NORM_PPF[confidence].

    Raises:
        KeyError: If the confidence level is not a key of NORM_PPF.
    )"},
    {.name = "scale",
     .params = "column, lower_limit=-1.0, upper_limit=1.0",
     .annotations =
         "column: np.ndarray, lower_limit: float, upper_limit: float, return: np.ndarray",
     .kernel = scale,
     .doc = R"(Scales the non-negative and the negative values of an array into two limits.

    Non-negative values are min-max scaled onto [0, upper_limit]; negative values onto
    [lower_limit, 0] and then lowered by 1e-08. A group whose largest and smallest values
    are close takes its limit. The input is not changed.

    Args:
        column (np.ndarray): The values to scale.
        lower_limit (float, optional): The limit of the negative values. Defaults to -1.0.
        upper_limit (float, optional): The limit of the non-negative values. Defaults to 1.0.

    Returns:
        np.ndarray: A scaled copy of the values.
    )"},
    {.name = "is_finite",
     .params = "value",
     .kernel = is_finite,
     .doc = R"(Check if a given value is a finite number.

    Args:
        value (Any): The value to check.

    Returns:
        bool: True if the value is an int or a float that is neither infinite nor NaN, False otherwise.
    )"},
    {.name = "is_infinite",
     .params = "value",
     .kernel = is_infinite,
     .doc = R"(Checks if the given value is infinite.

    Args:
        value (Any): The value to check.

    Returns:
        bool: True if the value is an int or a float that is positive or negative infinity, False otherwise.
    )"},
};

// Binds NORM_PPF after `math` and `np`, before the functions.
int setup(PyObject* module) {
  State* s = state_of<State>(module);
  if (s == nullptr) return -1;
  Ref numpy = lookup<"np">(module);
  if (!numpy || !fill_state(*s, numpy.get())) return -1;
  Ref table = norm_ppf_table();
  return add_object(module, "NORM_PPF", table.get()) ? 0 : -1;
}

constexpr ModuleSpec kSpec = {
    .name = "quorvex.sdk.engines.helpers.mathematical",
    .header =
        "import math\n"
        "import numpy as np",
    .setup = setup,
    .functions = kRows,
};

}  // namespace

PyModuleDef* mathematical_def() { return module_def<kSpec, State>(); }

}  // namespace qx::helpers
