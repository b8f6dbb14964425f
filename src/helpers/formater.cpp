// quorvex.sdk.engines.helpers.formater: numbers rendered as money texts, as numbers with a
// magnitude suffix and as percentages, and values rendered by a format code.
//
// Rounding is the decimal module's own: an amount becomes a decimal.Decimal and is quantized
// under the calling thread's context; only the layout of the digits is done here. Percentages
// are the host's printf-style formatting.
#include <cmath>
#include <string>

#include "common/messages.h"
#include "common/module_frame.h"
#include "common/numpy.h"
#include "helpers/modules.h"

namespace qx::helpers {
namespace {

// ---------------------------------------------------------------------------------------------
// currency_format

// The coefficient digits of a quantized amount, most significant first, and its sign flag;
// false with an exception set when the amount is not finite or its tuple form is not one a
// decimal gives.
bool amount_digits(PyObject* quantized, std::string* digits, int* negative) {
  Ref parts = call_method<"as_tuple">(quantized);
  if (!parts) return false;
  if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 3 ||
      !PyTuple_Check(PyTuple_GET_ITEM(parts.get(), 1))) {
    PyErr_Format(PyExc_TypeError, messages::kAmountTuple, quantized);
    return false;
  }
  // A NaN (and an infinity, which quantize refuses unless the context lets it through as NaN)
  // has a letter for its exponent: it is no amount.
  if (PyUnicode_Check(PyTuple_GET_ITEM(parts.get(), 2))) {
    PyErr_Format(PyExc_ValueError, messages::kNonFiniteAmount, quantized);
    return false;
  }
  *negative = PyObject_IsTrue(PyTuple_GET_ITEM(parts.get(), 0));
  if (*negative < 0) return false;
  PyObject* coefficient = PyTuple_GET_ITEM(parts.get(), 1);
  Py_ssize_t n = PyTuple_GET_SIZE(coefficient);
  digits->reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    long d = PyLong_Check(PyTuple_GET_ITEM(coefficient, i))
                 ? PyLong_AsLong(PyTuple_GET_ITEM(coefficient, i))
                 : -1;
    if (d < 0 || d > 9) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, messages::kAmountTuple, quantized);
      return false;
    }
    digits->push_back(static_cast<char>('0' + d));
  }
  return true;
}

struct Marks {
  PyObject* curr;
  PyObject* sep;
  PyObject* dp;
  PyObject* pos;
  PyObject* neg;
  PyObject* trailneg;
};

// The money text of a decimal amount: sign text, currency text, the integer digits grouped by
// threes, the decimal point text, exactly `places` fraction digits, and the trailing sign text
// of a negative amount. Only the texts that are written are looked at; the final join refuses
// one that is not a str.
Ref format_amount(PyObject* module, PyObject* value, PyObject* places, const Marks& m) {
  Ref decimal = lookup<"Decimal">(module);
  if (!decimal) return Ref();
  Ref ten = Ref::steal(PyLong_FromLong(10));
  if (!ten) return Ref();
  Ref ten_decimal = Ref::steal(PyObject_CallOneArg(decimal.get(), ten.get()));
  if (!ten_decimal) return Ref();
  Ref exponent = Ref::steal(PyNumber_Negative(places));
  if (!exponent) return Ref();
  Ref quantum = Ref::steal(PyNumber_Power(ten_decimal.get(), exponent.get(), Py_None));
  if (!quantum) return Ref();
  Ref quantized = call_method<"quantize">(value, quantum.get());
  if (!quantized) return Ref();
  std::string digits;
  int negative = 0;
  if (!amount_digits(quantized.get(), &digits, &negative)) return Ref();
  // A bool counts as 0 or 1; a float or Decimal is no number of places.
  Py_ssize_t fraction = PyNumber_AsSsize_t(places, PyExc_OverflowError);
  if (fraction == -1 && PyErr_Occurred()) return Ref();
  if (fraction < 0) fraction = 0;

  size_t count = digits.size();
  size_t fraction_digits = static_cast<size_t>(fraction);
  size_t integer_digits = count > fraction_digits ? count - fraction_digits : 0;
  Ref pieces = Ref::steal(PyList_New(0));
  if (!pieces) return Ref();
  auto add = [&](PyObject* piece) { return PyList_Append(pieces.get(), piece) == 0; };
  auto add_text = [&](const char* text, size_t size) {
    Ref piece = Ref::steal(PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(size)));
    return piece && add(piece.get());
  };
  if (!add(negative ? m.neg : m.pos) || !add(m.curr)) return Ref();
  if (integer_digits == 0) {
    if (!add_text("0", 1)) return Ref();
  } else {
    size_t group = integer_digits % 3 == 0 ? 3 : integer_digits % 3;
    for (size_t at = 0; at < integer_digits; at += group, group = 3) {
      if (at > 0 && !add(m.sep)) return Ref();
      if (!add_text(digits.data() + at, group)) return Ref();
    }
  }
  if (!add(m.dp)) return Ref();
  if (fraction_digits > 0) {
    std::string tail(fraction_digits > count ? fraction_digits - count : 0, '0');
    tail.append(digits, integer_digits, std::string::npos);
    if (!add_text(tail.data(), tail.size())) return Ref();
  }
  if (negative && !add(m.trailneg)) return Ref();
  Ref empty = Ref::steal(PyUnicode_FromStringAndSize(nullptr, 0));
  if (!empty) return Ref();
  return Ref::steal(PyUnicode_Join(empty.get(), pieces.get()));
}

// currency_format(value, places=2, curr='', sep=',', dp='.', pos='', neg='-', trailneg='')
PyObject* currency_format(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Marks marks{args[2], args[3], args[4], args[5], args[6], args[7]};
  return format_amount(module, args[0], args[1], marks).release();
}

// ---------------------------------------------------------------------------------------------
// number_format, number_format_prefix, percent_format

Ref text_of(const char* text) { return Ref::steal(PyUnicode_FromString(text)); }

// currency_format(Decimal(value), curr=curr, places=places, sep=sep, dp=dp), a numpy scalar
// first replaced by its plain value.
Ref format_number(PyObject* module, PyObject* value, PyObject* curr, PyObject* places,
                  PyObject* sep, PyObject* dp) {
  Ref plain = Ref::borrow(value);
  if (PyArray_IsScalar(value, Generic)) {
    plain = call_method<"item">(value);
    if (!plain) return Ref();
  }
  Ref decimal = lookup<"Decimal">(module);
  if (!decimal) return Ref();
  Ref amount = Ref::steal(PyObject_CallOneArg(decimal.get(), plain.get()));
  if (!amount) return Ref();
  Ref pos = text_of("");
  Ref neg = text_of("-");
  if (!pos || !neg) return Ref();
  Marks marks{curr, sep, dp, pos.get(), neg.get(), pos.get()};
  return format_amount(module, amount.get(), places, marks);
}

// number_format(value, curr='$', places=2, sep=',', dp='.')
PyObject* number_format(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return format_number(module, args[0], args[1], args[2], args[3], args[4]).release();
}

constexpr const char* kUnits[] = {"", "K", "M", "B", "T", "P"};
constexpr int kLargestUnit = 5;

// The value divided by 1000.0 as long as the quotient's magnitude is at least 1, at most down
// to the largest unit, written by number_format and followed by the unit. The division is the
// host's (an int too large for a double, a text or a Decimal fail there); a NaN or an infinity
// has no unit and is refused.
Ref format_prefixed(PyObject* module, PyObject* value, PyObject* curr, PyObject* places,
                    PyObject* sep, PyObject* dp) {
  Ref kilo = Ref::steal(PyFloat_FromDouble(1000.0));
  if (!kilo) return Ref();
  Ref current = Ref::borrow(value);
  int index = 0;
  for (;;) {
    Ref quotient = Ref::steal(PyNumber_TrueDivide(current.get(), kilo.get()));
    if (!quotient) return Ref();
    double magnitude = PyFloat_AsDouble(quotient.get());
    if (magnitude == -1.0 && PyErr_Occurred()) return Ref();
    magnitude = std::fabs(magnitude);
    if (!std::isfinite(magnitude)) {
      PyErr_Format(PyExc_ValueError, messages::kNonFiniteScaled, value);
      return Ref();
    }
    if (magnitude < 1.0 || index == kLargestUnit) break;
    current = std::move(quotient);
    ++index;
  }
  Ref text = format_number(module, current.get(), curr, places, sep, dp);
  if (!text) return Ref();
  Ref unit = text_of(kUnits[index]);
  if (!unit) return Ref();
  return Ref::steal(PyUnicode_Concat(text.get(), unit.get()));
}

// number_format_prefix(value, curr='$', places=2, sep=',', dp='.')
PyObject* number_format_prefix(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return format_prefixed(module, args[0], args[1], args[2], args[3], args[4]).release();
}

bool is_zero_text(PyObject* text) {
  return PyUnicode_CompareWithASCIIString(text, "0.00%") == 0 ||
         PyUnicode_CompareWithASCIIString(text, "-0.00%") == 0;
}

// "%.2f%%" of value * 100.0; "%.2e%%" instead when that reads as zero although the product
// lies further than float_equals' tolerance from 0.0.
Ref format_percent(PyObject* module, PyObject* value) {
  Ref hundred = Ref::steal(PyFloat_FromDouble(100.0));
  if (!hundred) return Ref();
  Ref product = Ref::steal(PyNumber_Multiply(value, hundred.get()));
  if (!product) return Ref();
  Ref fixed = text_of("%.2f%%");
  if (!fixed) return Ref();
  Ref out = Ref::steal(PyUnicode_Format(fixed.get(), product.get()));
  if (!out) return Ref();
  Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
  if (!zero) return Ref();
  Ref equal = call_global<"float_equals">(module, product.get(), zero.get());
  if (!equal) return Ref();
  int near_zero = PyObject_IsTrue(equal.get());
  if (near_zero < 0) return Ref();
  if (near_zero || !is_zero_text(out.get())) return out;
  Ref exponent = text_of("%.2e%%");
  if (!exponent) return Ref();
  return Ref::steal(PyUnicode_Format(exponent.get(), product.get()));
}

// percent_format(value)
PyObject* percent_format(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return format_percent(module, args[0]).release();
}

// ---------------------------------------------------------------------------------------------
// format_property

// 1 when `raw` is a number that is not finite: an int or float (subclasses included) that
// is_finite refuses, a numpy float of any width, or a Decimal NaN or infinity; 0 otherwise.
int is_non_finite_number(PyObject* module, PyObject* raw) {
  if (PyFloat_Check(raw) || PyLong_Check(raw)) {
    Ref finite = call_global<"is_finite">(module, raw);
    if (!finite) return -1;
    int truth = PyObject_IsTrue(finite.get());
    return truth < 0 ? -1 : !truth;
  }
  if (PyArray_IsScalar(raw, Floating)) {
    Ref finite = lookup<"np.isfinite">(module);
    if (!finite) return -1;
    Ref answer = Ref::steal(PyObject_CallOneArg(finite.get(), raw));
    if (!answer) return -1;
    int truth = PyObject_IsTrue(answer.get());
    return truth < 0 ? -1 : !truth;
  }
  Ref decimal = lookup<"Decimal">(module);
  if (!decimal) return -1;
  int is_decimal = PyObject_IsInstance(raw, decimal.get());
  if (is_decimal <= 0) return is_decimal;
  Ref finite = call_method<"is_finite">(raw);
  if (!finite) return -1;
  int truth = PyObject_IsTrue(finite.get());
  return truth < 0 ? -1 : !truth;
}

// 1 when `raw` is a text that reads as a number that is not finite ("nan", "-Infinity"), 0
// for any other value; a text that is no number is left for the number formats to refuse.
int is_non_finite_text(PyObject* module, PyObject* raw) {
  if (!PyUnicode_Check(raw)) return 0;
  Ref decimal = lookup<"Decimal">(module);
  if (!decimal) return -1;
  Ref amount = Ref::steal(PyObject_CallOneArg(decimal.get(), raw));
  if (!amount) {
    PyErr_Clear();  // the number format reads the text again and raises its own error
    return 0;
  }
  Ref finite = call_method<"is_finite">(amount.get());
  if (!finite) return -1;
  int truth = PyObject_IsTrue(finite.get());
  return truth < 0 ? -1 : !truth;
}

Ref property(PyObject* value, bool is_html) {
  return Ref::steal(
      Py_BuildValue("{sOsO}", "value", value, "is_html", is_html ? Py_True : Py_False));
}

Ref nan_property() {
  Ref text = text_of("NaN");
  return text ? property(text.get(), false) : Ref();
}

// code.startswith(prefix), the host's own for anything but a str.
int starts_with(PyObject* code, PyObject* prefix) {
  if (PyUnicode_CheckExact(code) && PyUnicode_Check(prefix)) {
    Py_ssize_t r = PyUnicode_Tailmatch(code, prefix, 0, PY_SSIZE_T_MAX, -1);
    return r < 0 ? -1 : r > 0;
  }
  Ref answer = call_method<"startswith">(code, prefix);
  return answer ? PyObject_IsTrue(answer.get()) : -1;
}

// html.escape(text): &, <, >, " and ' as character references, so outside text shows as text.
Ref escape_html(PyObject* text) {
  static constexpr const char* kEntities[][2] = {
      {"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"\"", "&quot;"}, {"'", "&#x27;"},
  };
  Ref out = Ref::borrow(text);
  for (const auto& [from, to] : kEntities) {
    Ref needle = text_of(from);
    Ref replacement = text_of(to);
    if (!needle || !replacement) return Ref();
    out = Ref::steal(PyUnicode_Replace(out.get(), needle.get(), replacement.get(), -1));
    if (!out) return Ref();
  }
  return out;
}

// The code's type found: the prefix matched, the number of places (null when none were
// given) and the decimal point text for the number formats.
struct Code {
  Ref type;       // null: no prefix matched
  Ref precision;  // None when the places text is empty
  Ref dec_point;
};

// Walks FORMAT_TYPES (the module's list now) in order for the first prefix that the code
// begins with; every occurrence of that prefix is removed and what remains is read as int().
bool read_code(PyObject* module, PyObject* code, Code* out) {
  Ref types = lookup<"FORMAT_TYPES">(module);
  if (!types) return false;
  Ref it = Ref::steal(PyObject_GetIter(types.get()));
  if (!it) return false;
  while (Ref prefix = Ref::steal(PyIter_Next(it.get()))) {
    int match = starts_with(code, prefix.get());
    if (match < 0) return false;
    if (!match) continue;
    Ref empty = text_of("");
    if (!empty) return false;
    Ref places = PyUnicode_CheckExact(code)
                     ? Ref::steal(PyUnicode_Replace(code, prefix.get(), empty.get(), -1))
                     : call_method<"replace">(code, prefix.get(), empty.get());
    if (!places) return false;
    int has_places = PyObject_IsTrue(places.get());
    if (has_places < 0) return false;
    out->precision =
        has_places ? Ref::steal(PyLong_FromUnicodeObject(places.get(), 10)) : Ref::borrow(Py_None);
    if (!out->precision) return false;
    int point = 0;
    if (has_places) {
      Ref one = Ref::steal(PyLong_FromLong(1));
      if (!one) return false;
      point = PyObject_RichCompareBool(out->precision.get(), one.get(), Py_GE);
      if (point < 0) return false;
    }
    out->dec_point = text_of(point ? "." : "");
    if (!out->dec_point) return false;
    out->type = std::move(prefix);
    return true;
  }
  return !PyErr_Occurred();
}

// The number formats need a count of places: a code of a number type without one ("$", "N")
// is refused before anything is rendered, with a TypeError (the class the formatters give a
// count of places of None, which callers catch) whose text names the code.
bool has_places(const Code& c, PyObject* code) {
  if (c.precision.get() != Py_None) return true;
  PyErr_Format(PyExc_TypeError, messages::kFormatPlaces, code, c.type.get());
  return false;
}

bool is(PyObject* type, const char* prefix) {
  return PyUnicode_Check(type) && PyUnicode_CompareWithASCIIString(type, prefix) == 0;
}

// The display date of an ISO date text, by the date package.
Ref render_date(PyObject* module, PyObject* raw) {
  Ref moment = call_global<"DateTime.fromisoformat">(module, raw);
  if (!moment) return Ref();
  Ref midday = text_of("MIDDAY");
  if (!midday) return Ref();
  Ref noon = call_method<"force_time">(moment.get(), midday.get());
  if (!noon) return Ref();
  Ref text = call_method_kw<"strftime_pretty">(noon.get(), kwnames<"just_date">(), Py_True);
  if (!text) return Ref();
  Ref percent_s = text_of("%s");
  return percent_s ? Ref::steal(PyUnicode_Format(percent_s.get(), text.get())) : Ref();
}

// format_property(raw, _format)
PyObject* format_property(PyObject* module, PyObject* const* args, Py_ssize_t) {
  PyObject* raw = args[0];
  PyObject* code = args[1];
  int non_finite = is_non_finite_number(module, raw);
  if (non_finite < 0) return nullptr;
  if (non_finite) return nan_property().release();
  Code c;
  if (!read_code(module, code, &c)) return nullptr;
  PyObject* type = c.type.get();
  if (type == nullptr) return property(raw, false).release();
  Ref value;
  bool is_html = false;
  if (is(type, "%")) {
    value = format_percent(module, raw);
  } else if (is(type, "$") || is(type, "$S") || is(type, "N")) {
    non_finite = is_non_finite_text(module, raw);
    if (non_finite < 0) return nullptr;
    if (non_finite) return nan_property().release();
    if (!has_places(c, code)) return nullptr;
    Ref curr = text_of(is(type, "N") ? "" : "$");
    Ref sep = text_of(is(type, "$S") ? " " : ",");
    if (!curr || !sep) return nullptr;
    value = format_number(module, raw, curr.get(), c.precision.get(), sep.get(), c.dec_point.get());
  } else if (is(type, "LN") || is(type, "$LN")) {
    if (!has_places(c, code)) return nullptr;
    Ref curr = text_of(is(type, "LN") ? "" : "$");
    Ref sep = text_of("");
    if (!curr || !sep) return nullptr;
    value =
        format_prefixed(module, raw, curr.get(), c.precision.get(), sep.get(), c.dec_point.get());
  } else if (is(type, "D")) {
    value = render_date(module, raw);
  } else if (is(type, "S")) {
    Ref percent_s = text_of("%s");
    if (!percent_s) return nullptr;
    value = Ref::steal(PyUnicode_Format(percent_s.get(), raw));
  } else if (is(type, "E")) {
    value = text_of("&nbsp;");
    is_html = true;
  } else if (is(type, "T")) {
    if (!PyUnicode_Check(raw)) {
      PyErr_Format(PyExc_TypeError, messages::kConcatenateText, Py_TYPE(raw)->tp_name);
      return nullptr;
    }
    Ref escaped = escape_html(raw);
    if (!escaped) return nullptr;
    value = Ref::steal(PyUnicode_FromFormat("<b>%U</b>", escaped.get()));
    is_html = true;
  } else {
    value = Ref::borrow(raw);  // a prefix of the caller's own list that no type renders
  }
  if (!value) return nullptr;
  return property(value.get(), is_html).release();
}

// ---------------------------------------------------------------------------------------------
// The module

int setup(PyObject* module) {
  Ref types = Ref::steal(
      Py_BuildValue("[ssssssssss]", "%", "$LN", "$S", "$", "N", "LN", "S", "D", "E", "T"));
  return types && add_object(module, "FORMAT_TYPES", types.get()) ? 0 : -1;
}

constexpr FunctionDef kRows[] = {
    {.name = "percent_format",
     .params = "value",
     .kernel = percent_format,
     .doc = R"(Formats a fraction as a percentage with two decimals.

    The value is multiplied by 100.0 and written with "%.2f%%"; a product that
    is not within 1e-08 of zero but would read "0.00%" or "-0.00%" is written
    in exponent notation ("%.2e%%") instead.

    Args:
        value: An int, a float or a numpy number.

    Returns:
        str: The percentage text.

    Examples:
        >>> percent_format(0.1234)
        '12.34%'
        >>> percent_format(1e-08)
        '1.00e-06%'
    )"},
    {.name = "number_format",
     .params = "value, curr='$', places=2, sep=',', dp='.'",
     .kernel = number_format,
     .doc = R"(Formats a number as a money amount with grouped thousands.

    The value (a numpy scalar first becomes its plain value) is converted
    exactly to a decimal.Decimal and rounded half to even to `places`
    decimals under the current decimal context.

    Args:
        value: An int, a float, a numeric text, a Decimal or a numpy scalar.
        curr (str, optional): Currency text ahead of the digits. Defaults to "$".
        places (int, optional): Number of decimals. Defaults to 2.
        sep (str, optional): Text between groups of three digits. Defaults to ",".
        dp (str, optional): Decimal point text, written even for 0 places.
            Defaults to ".".

    Returns:
        str: The money text; a negative amount starts with "-".

    Raises:
        ValueError: For a NaN, which is no amount.

    Examples:
        >>> number_format(1234.56)
        '$1,234.56'
        >>> number_format(-9876.5, curr="R$", sep=".", dp=",")
        '-R$9.876,50'
    )"},
    {.name = "number_format_prefix",
     .params = "value, curr='$', places=2, sep=',', dp='.'",
     .kernel = number_format_prefix,
     .doc = R"(Formats a number scaled down by thousands, with a magnitude suffix.

    The value is divided by 1000.0 as long as the quotient's magnitude stays
    at least 1, up to the largest unit, and then written by number_format
    followed by "", "K", "M", "B", "T" or "P".

    Args:
        value: An int, a float or a numpy number.
        curr (str, optional): Currency text. Defaults to "$".
        places (int, optional): Number of decimals. Defaults to 2.
        sep (str, optional): Group separator. Defaults to ",".
        dp (str, optional): Decimal point text. Defaults to ".".

    Returns:
        str: The scaled number and its unit.

    Raises:
        ValueError: For a NaN or an infinity, which have no unit.

    Examples:
        >>> number_format_prefix(1234567)
        '$1.23M'
        >>> number_format_prefix(999)
        '$999.00'
    )"},
    {.name = "currency_format",
     .params = "value, places=2, curr='', sep=',', dp='.', pos='', neg='-', trailneg=''",
     .kernel = currency_format,
     .doc = R"doc(Formats a decimal amount as a money text.

    The amount is quantized to `places` decimals under the current decimal
    context. The text holds the sign text, the currency text, the integer
    digits grouped by threes, the decimal point text (always), the fraction
    digits and, for a negative amount, the trailing sign text.

    Args:
        value (Decimal): The amount.
        places (int, optional): Number of fraction digits. Defaults to 2.
        curr (str, optional): Currency text. Defaults to "".
        sep (str, optional): Group separator. Defaults to ",".
        dp (str, optional): Decimal point text. Defaults to ".".
        pos (str, optional): Sign text of a positive amount. Defaults to "".
        neg (str, optional): Sign text of a negative amount. Defaults to "-".
        trailneg (str, optional): Text after a negative amount. Defaults to "".

    Returns:
        str: The money text.

    Raises:
        ValueError: For a NaN, which is no amount.

    Examples:
        >>> currency_format(Decimal("-1234.56"), curr="$", neg="(", trailneg=")")
        '($1,234.56)'
        >>> currency_format(Decimal("1234567.89"), sep=".", dp=",")
        '1.234.567,89'
    )doc"},
    {.name = "format_property",
     .params = "raw, _format",
     .kernel = format_property,
     .doc = R"(Renders a value by a format code into a formatted property.

    The code is a prefix of FORMAT_TYPES ("%", "$LN", "$S", "$", "N", "LN",
    "S", "D", "E", "T") followed by an optional number of decimal places. A
    number that is not finite (NaN or an infinity, of any kind) renders as
    "NaN" whatever the code; "T" escapes its text before making it bold.
    The number codes ("$LN", "$S", "$", "N", "LN") need the places: "$" or
    "N" alone raises TypeError.

    Args:
        raw: The value.
        _format (str): The format code.

    Returns:
        dict: {"value": the rendered text (the raw value itself for a code
            of no known prefix), "is_html": True for "E" and "T" only}.

    Raises:
        ValueError: A places text that is not a whole number.
        TypeError: A number code without places.

    Examples:
        >>> format_property(1234.56, "$2")
        {'value': '$1,234.56', 'is_html': False}
        >>> format_property("bold", "T")
        {'value': '<b>bold</b>', 'is_html': True}
    )"},
};

constexpr ModuleSpec kSpec = {
    .name = "quorvex.sdk.engines.helpers.formater",
    .header =
        "import math\n"
        "from decimal import Decimal\n"
        "import numpy as np\n"
        "from quorvex.core.datetime import DateTime\n"
        "from quorvex.sdk.engines.helpers.mathematical import float_equals, is_finite",
    .setup = setup,
    .functions = kRows,
};

}  // namespace

PyModuleDef* formater_def() { return module_def<kSpec>(); }

}  // namespace qx::helpers
