// quorvex.sdk.engines.expression.functions.miscellaneous: single values out of arrays,
// conditional selection, display formatting, CNPJ and ISIN identifiers, and the deprecated
// operator-table selections.
//
// Every function reads the module's names when it runs (the operator table, the kit's CNPJ
// class, the helpers it imports, the sibling modules `math` and `string`), so a name rebound
// on the module is obeyed at the next call.
#include <vector>

#include "common/messages.h"
#include "common/module_frame.h"
#include "common/numpy.h"
#include "expression/functions/base.h"
#include "expression/modules.h"

namespace qx::expression::functions {
namespace {

// ---------------------------------------------------------------------------------------------
// The operator table

// np.array(value) with the module's np.
Ref as_array(PyObject* module, PyObject* value) { return call_global<"np.array">(module, value); }

// The membership operation of the table: one answer per element of `data`, true where the
// element is one of the comma-separated, stripped texts of `filter`. Always a boolean array,
// also for empty data.
PyObject* in_operator(PyObject* module, PyObject* const* args, Py_ssize_t) {
  PyObject* comma = interned<",">();
  if (comma == nullptr) return nullptr;
  Ref pieces = call_method<"split">(args[1], comma);
  if (!pieces) return nullptr;
  Ref members = Ref::steal(PySet_New(nullptr));
  if (!members) return nullptr;
  Ref piece_iter = Ref::steal(PyObject_GetIter(pieces.get()));
  if (!piece_iter) return nullptr;
  while (Ref piece = Ref::steal(PyIter_Next(piece_iter.get()))) {
    Ref stripped = call_method<"strip">(piece.get());
    if (!stripped || PySet_Add(members.get(), stripped.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Ref it = Ref::steal(PyObject_GetIter(args[0]));
  if (!it) return nullptr;
  Ref answers = Ref::steal(PyList_New(0));
  if (!answers) return nullptr;
  while (Ref element = Ref::steal(PyIter_Next(it.get()))) {
    int member = PySet_Contains(members.get(), element.get());
    if (member < 0 || PyList_Append(answers.get(), member ? Py_True : Py_False) < 0) {
      return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  Ref array = lookup<"np.array">(module);
  PyObject* names = kwnames<"dtype">();
  if (!array || names == nullptr) return nullptr;
  PyObject* argv[] = {answers.get(), reinterpret_cast<PyObject*>(&PyBool_Type)};
  return PyObject_Vectorcall(array.get(), argv, 1, names);
}

constexpr FunctionDef kInOperator = {
    .name = "_in_operator",
    .params = "data, filter",
    .annotations = "data: np.ndarray, filter: str, return: np.ndarray",
    .kernel = in_operator,
    .doc =
        "Tells, element by element, whether `data` holds one of the comma-separated texts "
        "of `filter`.",
};

// ENGINES_OPERATORS[operator](data, operand), the table read now; a comparison that numpy
// hands back (NotImplemented) is refused rather than taken for a mask.
Ref operator_mask(PyObject* module, PyObject* op, PyObject* data, PyObject* operand) {
  Ref table = lookup<"ENGINES_OPERATORS">(module);
  if (!table) return Ref();
  Ref operation = Ref::steal(PyObject_GetItem(table.get(), op));
  if (!operation) return Ref();
  PyObject* argv[] = {data, operand};
  Ref mask = Ref::steal(PyObject_Vectorcall(operation.get(), argv, 2, nullptr));
  if (mask && mask.get() == Py_NotImplemented) {
    PyErr_Format(PyExc_TypeError, messages::kOperatorUnsupported, op, Py_TYPE(data)->tp_name,
                 Py_TYPE(operand)->tp_name);
    return Ref();
  }
  return mask;
}

int setup(PyObject* module) {
  if (add_function(module, kInOperator) == nullptr) return -1;
  Ref cell = Ref::steal(Py_BuildValue("{ssss}", "value", "-", "format", "S"));
  if (!cell || !add_object(module, "ENGINES_EMPTY_CELL", cell.get())) return -1;
  Ref table = Ref::steal(PyDict_New());
  if (!table) return -1;
  static constexpr const char* kComparisons[][2] = {
      {"=", "__eq__"}, {"!=", "__ne__"}, {">", "__gt__"},
      {"<", "__lt__"}, {">=", "__ge__"}, {"<=", "__le__"},
  };
  PyObject* ndarray = reinterpret_cast<PyObject*>(&PyArray_Type);
  for (const auto& [text, method] : kComparisons) {
    Ref operation = attr_text(ndarray, method);
    if (!operation || PyDict_SetItemString(table.get(), text, operation.get()) < 0) return -1;
  }
  Ref membership = lookup<"_in_operator">(module);
  if (!membership || PyDict_SetItemString(table.get(), "in", membership.get()) < 0) return -1;
  if (!add_object(module, "ENGINES_OPERATORS", table.get())) return -1;
  return run_header(module, "log = Logger(name=__name__)") ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// Display formatting and pass-through

// to_format(value, format), element-wise: format_property(value, format)["value"]; None stays
// None without the code being looked at.
PyObject* to_format(PyObject* module, PyObject* const* args, Py_ssize_t) {
  if (args[0] == Py_None) Py_RETURN_NONE;
  Ref formatted = call_global<"format_property">(module, args[0], args[1]);
  if (!formatted) return nullptr;
  PyObject* key = interned<"value">();
  return key ? PyObject_GetItem(formatted.get(), key) : nullptr;
}

// global(value), first_day(value): the value itself.
PyObject* identity(PyObject*, PyObject* const* args, Py_ssize_t) { return Py_NewRef(args[0]); }

// display(value), deprecated: the notice, then the value itself.
PyObject* display(PyObject* module, PyObject* const* args, Py_ssize_t) {
  if (!log_deprecated(module, messages::kDisplayDeprecated)) {
    return nullptr;
  }
  return Py_NewRef(args[0]);
}

// conditional(*args): the value of the first (condition, value) pair whose condition is true,
// else the last argument.
PyObject* conditional(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs == 0) {
    PyErr_SetString(PyExc_IndexError, messages::kPopEmpty);
    return nullptr;
  }
  Py_ssize_t paired = (nargs - 1) / 2 * 2;
  for (Py_ssize_t i = 0; i < paired; i += 2) {
    int truth = PyObject_IsTrue(args[i]);
    if (truth < 0) return nullptr;
    if (truth) return Py_NewRef(args[i + 1]);
  }
  return Py_NewRef(args[nargs - 1]);
}

// drop_none(arr): the elements that are not None, in a new array of the argument's type. A
// list or tuple becomes an array first; a single value is refused.
PyObject* drop_none(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref array = Ref::borrow(args[0]);
  if (PyList_Check(args[0]) || PyTuple_Check(args[0])) {
    array = as_array(module, args[0]);
    if (!array) return nullptr;
  } else if (!PyArray_Check(args[0])) {
    PyErr_Format(PyExc_TypeError, messages::kDropNoneValue, Py_TYPE(args[0])->tp_name);
    return nullptr;
  }
  Ref mask = Ref::steal(PyObject_RichCompare(array.get(), Py_None, Py_NE));
  if (!mask) return nullptr;
  return PyObject_GetItem(array.get(), mask.get());
}

// ---------------------------------------------------------------------------------------------
// Single values

// The number of distinct values of `arr` by np_unique, and the array of them.
Ref distinct(PyObject* module, PyObject* arr, Py_ssize_t* count) {
  Ref unique = call_global<"np_unique">(module, arr);
  if (!unique) return Ref();
  Ref size = attr<"size">(unique.get());
  if (!size) return Ref();
  *count = PyNumber_AsSsize_t(size.get(), PyExc_OverflowError);
  if (*count == -1 && PyErr_Occurred()) return Ref();
  return unique;
}

Ref first_item(PyObject* sequence) {
  Ref zero = Ref::steal(PyLong_FromLong(0));
  return zero ? Ref::steal(PyObject_GetItem(sequence, zero.get())) : Ref();
}

// port_attribute(arr, default=0.0): the only distinct value; `default` for none; ValueError
// for several.
PyObject* port_attribute(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Py_ssize_t count = 0;
  Ref unique = distinct(module, args[0], &count);
  if (!unique) return nullptr;
  if (count == 0) return Py_NewRef(args[1]);
  if (count > 1) {
    PyErr_Format(PyExc_ValueError, messages::kMultipleValues, unique.get());
    return nullptr;
  }
  return first_item(unique.get()).release();
}

// single_value(arr, default=None): the first element when all are one value, else `default`.
PyObject* single_value(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Py_ssize_t count = 0;
  Ref unique = distinct(module, args[0], &count);
  if (!unique) return nullptr;
  if (count != 1) return Py_NewRef(args[1]);
  return first_item(args[0]).release();
}

// single_number(arr): func_single_value(math.func_cast_float(arr), 0.0), both read now.
PyObject* single_number(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref numbers = call_global<"math.func_cast_float">(module, args[0]);
  if (!numbers) return nullptr;
  Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
  if (!zero) return nullptr;
  return call_global<"func_single_value">(module, numbers.get(), zero.get()).release();
}

// single_text(arr): func_single_value(string.func_cast_string(arr), "-"), both read now.
PyObject* single_text(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref texts = call_global<"string.func_cast_string">(module, args[0]);
  if (!texts) return nullptr;
  PyObject* dash = interned<"-">();
  if (dash == nullptr) return nullptr;
  return call_global<"func_single_value">(module, texts.get(), dash).release();
}

// multiple_text(arr, delimiter=","): the distinct elements (dictionary equality, first
// appearance) other than None, as texts, joined by the delimiter and a blank; "-" for none.
PyObject* multiple_text(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref keys = call_global<"OrderedDict.fromkeys">(module, args[0]);
  if (!keys) return nullptr;
  Ref present = Ref::steal(PyList_New(0));
  if (!present) return nullptr;
  Ref it = Ref::steal(PyObject_GetIter(keys.get()));
  if (!it) return nullptr;
  while (Ref key = Ref::steal(PyIter_Next(it.get()))) {
    if (key.get() != Py_None && PyList_Append(present.get(), key.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Ref array = as_array(module, present.get());
  if (!array) return nullptr;
  Ref texts = call_global<"string.func_cast_string">(module, array.get());
  if (!texts) return nullptr;
  Ref size = attr<"size">(texts.get());
  if (!size) return nullptr;
  int any = PyObject_IsTrue(size.get());
  if (any < 0) return nullptr;
  if (!any) return PyUnicode_FromString("-");
  Ref empty = Ref::steal(PyUnicode_FromStringAndSize(nullptr, 0));
  if (!empty) return nullptr;
  Ref delimiter = Ref::steal(PyObject_Format(args[1], empty.get()));
  if (!delimiter) return nullptr;
  Ref joiner = Ref::steal(PyUnicode_FromFormat("%U ", delimiter.get()));
  if (!joiner) return nullptr;
  return PyUnicode_Join(joiner.get(), texts.get());
}

// ---------------------------------------------------------------------------------------------
// CNPJ and ISIN

// CNPJ(value), the class read now.
Ref new_cnpj(PyObject* module, PyObject* value) { return call_global<"CNPJ">(module, value); }

// is_valid_cnpj(value, check_dv=False), element-wise: CNPJ(value).is_valid(check_dv=check_dv)
PyObject* is_valid_cnpj(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref cnpj = new_cnpj(module, args[0]);
  if (!cnpj) return nullptr;
  return call_method_kw<"is_valid">(cnpj.get(), kwnames<"check_dv">(), args[1]).release();
}

// sanitize_cnpj(value, zfill=True), element-wise: CNPJ(value).sanitize(zfill=zfill)
PyObject* sanitize_cnpj(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref cnpj = new_cnpj(module, args[0]);
  if (!cnpj) return nullptr;
  return call_method_kw<"sanitize">(cnpj.get(), kwnames<"zfill">(), args[1]).release();
}

// normalize_cnpj(value, zfill=False, errors="raise"), element-wise:
// CNPJ(value).normalize(zfill=zfill, errors=errors)
PyObject* normalize_cnpj(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref cnpj = new_cnpj(module, args[0]);
  if (!cnpj) return nullptr;
  return call_method_kw<"normalize">(cnpj.get(), kwnames<"zfill", "errors">(), args[1], args[2])
      .release();
}

// format_cnpj(value, errors="raise"), element-wise: CNPJ(value).format(errors=errors)
PyObject* format_cnpj(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref cnpj = new_cnpj(module, args[0]);
  if (!cnpj) return nullptr;
  return call_method_kw<"format">(cnpj.get(), kwnames<"errors">(), args[1]).release();
}

// cnpj_random(valid_dv=False): str(CNPJ.generate_random(valid_dv))
PyObject* cnpj_random(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref drawn = call_global<"CNPJ.generate_random">(module, args[0]);
  return drawn ? PyObject_Str(drawn.get()) : nullptr;
}

// generate_cnpj(valid_dv=False), deprecated: the notice, then func_cnpj_random(valid_dv).
PyObject* generate_cnpj(PyObject* module, PyObject* const* args, Py_ssize_t) {
  if (!log_deprecated(module, messages::kGenerateCnpjDeprecated)) {
    return nullptr;
  }
  return call_global<"func_cnpj_random">(module, args[0]).release();
}

// is_valid_isin(value, check_digit=True), element-wise: the kit's is_valid_isin(value,
// check_digit=check_digit).
PyObject* is_valid_isin(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref test = lookup<"is_valid_isin">(module);
  PyObject* names = kwnames<"check_digit">();
  if (!test || names == nullptr) return nullptr;
  return PyObject_Vectorcall(test.get(), args, 1, names);
}

// ---------------------------------------------------------------------------------------------
// Operator-masked selection (deprecated)

// A dtype that holds both the array's elements and `replacement`: numpy's promotion between
// numbers or between texts, the object type for anything else (None, a text into numbers, a
// number into texts).
Ref holding_dtype(PyObject* module, PyArrayObject* array, PyObject* replacement) {
  // Held: reading `replacement` runs code that may set the array's dtype, freeing this one.
  Ref held = Ref::borrow(reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
  auto* own = reinterpret_cast<PyArray_Descr*>(held.get());
  auto numeric = [](char kind) {
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c';
  };
  if (own->kind != 'O' && replacement != Py_None) {
    Ref as_value = call_global<"np.asarray">(module, replacement);
    if (!as_value) return Ref();
    Ref dtype = attr<"dtype">(as_value.get());
    if (!dtype) return Ref();
    char kind =
        PyArray_DescrCheck(dtype.get()) ? reinterpret_cast<PyArray_Descr*>(dtype.get())->kind : 'O';
    if ((numeric(own->kind) && numeric(kind)) || (own->kind == 'U' && kind == 'U')) {
      return call_global<"np.result_type">(module, reinterpret_cast<PyObject*>(own), dtype.get());
    }
  }
  return Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_OBJECT)));
}

// conditional_display(x, y, z, w=None), deprecated. An array: a copy, in a type that holds
// `w`, with `w` where the comparison holds; the caller's array is left as it was. Any other
// value: `w` (or ENGINES_EMPTY_CELL for None) when the comparison of np.array(x) with `z`
// is true, else `x` itself.
PyObject* conditional_display(PyObject* module, PyObject* const* args, Py_ssize_t) {
  if (!log_deprecated(module, messages::kConditionalDisplayDeprecated)) {
    return nullptr;
  }
  PyObject* x = args[0];
  PyObject* w = args[3];
  if (PyArray_Check(x)) {
    Ref mask = operator_mask(module, args[1], x, args[2]);
    if (!mask) return nullptr;
    Ref dtype = holding_dtype(module, reinterpret_cast<PyArrayObject*>(x), w);
    if (!dtype) return nullptr;
    Ref copy = call_method<"astype">(x, dtype.get());
    if (!copy || PyObject_SetItem(copy.get(), mask.get(), w) < 0) return nullptr;
    return copy.release();
  }
  Ref array = as_array(module, x);
  if (!array) return nullptr;
  Ref mask = operator_mask(module, args[1], array.get(), args[2]);
  if (!mask) return nullptr;
  int truth = PyObject_IsTrue(mask.get());
  if (truth < 0) return nullptr;
  if (!truth) return Py_NewRef(x);
  if (w != Py_None) return Py_NewRef(w);
  return lookup<"ENGINES_EMPTY_CELL">(module).release();
}

// A plain list as numpy's array of it; anything else as it is.
Ref list_as_array(PyObject* module, PyObject* value) {
  return PyList_Check(value) ? as_array(module, value) : Ref::borrow(value);
}

// The mask of `x` (a list made an array first) and the source the selection reads: `w` (a
// list made an array) when given, else `x`.
bool selection(PyObject* module, PyObject* const* args, Ref* mask, Ref* source) {
  Ref data = list_as_array(module, args[0]);
  if (!data) return false;
  *mask = operator_mask(module, args[1], data.get(), args[2]);
  if (!*mask) return false;
  *source = args[3] == Py_None ? std::move(data) : list_as_array(module, args[3]);
  return static_cast<bool>(*source);
}

// where(x, y, z, w=None), deprecated: the source's elements where the comparison holds; an
// empty source as it is.
PyObject* where(PyObject* module, PyObject* const* args, Py_ssize_t) {
  if (!log_deprecated(module, messages::kWhereDeprecated)) {
    return nullptr;
  }
  Ref mask, source;
  if (!selection(module, args, &mask, &source)) return nullptr;
  Py_ssize_t length = PyObject_Length(source.get());
  if (length < 0) return nullptr;
  if (length == 0) return source.release();
  return PyObject_GetItem(source.get(), mask.get());
}

// Whether `source` is an array that holds texts: one of str, bytes or numpy's variable-width
// strings, or an object array with a str or bytes cell. numpy's sum joins such cells rather than
// adding them. 1 or 0, or -1 with an exception set.
int holds_text(PyObject* source) {
  if (!PyArray_Check(source)) return 0;
  auto* a = reinterpret_cast<PyArrayObject*>(source);
  const char kind = PyArray_DESCR(a)->kind;
  if (kind == 'U' || kind == 'S' || kind == 'T') return 1;
  if (kind != 'O') return 0;
  // Flat in C order: the array itself when it is, else a copy holding the same cells. Reading a
  // cell's type runs no code.
  Ref flat = Ref::steal(PyArray_Ravel(a, NPY_CORDER));
  if (!flat) return -1;
  auto* f = reinterpret_cast<PyArrayObject*>(flat.get());
  const npy_intp n = PyArray_SIZE(f);
  for (npy_intp i = 0; i < n; ++i) {
    PyObject* cell = *static_cast<PyObject**>(PyArray_GETPTR1(f, i));
    if (cell != nullptr && (PyUnicode_Check(cell) || PyBytes_Check(cell))) return 1;
  }
  return 0;
}

// sum_where(x, y, z, w=None), deprecated: float(np.sum(the selected elements)). Texts are summed
// as the module's math.func_sum sums them (a text of a number read as that number, any other
// missing), so that "100" and "5" give 105.0 where numpy's sum would join them into "1005".
PyObject* sum_where(PyObject* module, PyObject* const* args, Py_ssize_t) {
  if (!log_deprecated(module, messages::kSumWhereDeprecated)) {
    return nullptr;
  }
  Ref mask, source;
  if (!selection(module, args, &mask, &source)) return nullptr;
  const int texts = holds_text(source.get());
  if (texts < 0) return nullptr;
  Ref selected = Ref::steal(PyObject_GetItem(source.get(), mask.get()));
  if (!selected) return nullptr;
  if (!texts) {
    Ref total = call_global<"np.sum">(module, selected.get());
    return total ? PyNumber_Float(total.get()) : nullptr;
  }
  // math.func_sum gives None for a total that is not a number, which numpy's sum gives as NaN.
  Ref total = call_global<"math.func_sum">(module, selected.get());
  if (!total) return nullptr;
  return total.get() == Py_None ? PyFloat_FromDouble(Py_NAN) : PyNumber_Float(total.get());
}

// count_where(arr, operator, condition_value), deprecated: the number of elements of
// np.array(arr) for which the comparison holds; a list counts as its array.
PyObject* count_where(PyObject* module, PyObject* const* args, Py_ssize_t) {
  if (!log_deprecated(module, messages::kCountWhereDeprecated)) {
    return nullptr;
  }
  Ref array = as_array(module, args[0]);
  if (!array) return nullptr;
  Ref mask = operator_mask(module, args[1], array.get(), args[2]);
  if (!mask) return nullptr;
  Ref selected = Ref::steal(PyObject_GetItem(array.get(), mask.get()));
  if (!selected) return nullptr;
  Py_ssize_t count = PyObject_Length(selected.get());
  return count < 0 ? nullptr : PyLong_FromSsize_t(count);
}

// ---------------------------------------------------------------------------------------------
// The module

constexpr FunctionDef kRows[] = {
    {.name = "func_to_format",
     .params = "value, format",
     .annotations = "value: Any, format: str, return: Any",
     .kernel = to_format,
     .elementwise = true,
     .doc = R"(Renders a value for display by a format code.

    Args:
        value (Any): A number, a text, None or an array of these.
        format (str): A format code: "%", "$", "$S", "N", "LN" or "$LN"
            followed by the number of decimals, or "S", "D", "E", "T".

    Returns:
        Any: The rendered text, element by element for an array; None for None.
            A NaN or an infinity renders as "NaN".

    Examples:
        >>> func_to_format(123.456, "$2")
        '$123.46'
        >>> func_to_format(123456.789, "LN0")
        '123K'
    )"},
    {.name = "func_drop_none",
     .params = "arr",
     .annotations = "arr: np.ndarray, return: np.ndarray",
     .kernel = drop_none,
     .doc = R"(Removes the None elements of an array.

    Args:
        arr (np.ndarray): The array; a list or tuple is made an array first.

    Returns:
        np.ndarray: A new array of the other elements, in their order.

    Examples:
        >>> func_drop_none(np.array([1, None, 2]))
        array([1, 2], dtype=object)
    )"},
    {.name = "func_conditional",
     .params = "*args",
     .annotations = "args: Any, return: Any",
     .kernel = conditional,
     .doc = R"(Returns the value of the first true condition, else the default.

    Args:
        *args (Any): Condition and value pairs, then the default last.

    Returns:
        Any: The value paired with the first true condition, or the default.

    Examples:
        >>> func_conditional(False, "a", True, "b", "c")
        'b'
    )"},
    {.name = "func_port_attribute",
     .params = "arr, default=0.0",
     .annotations = "arr: list, default: Any, return: Any",
     .kernel = port_attribute,
     .doc = R"(Returns the one value that an array of attribute values holds.

    Args:
        arr (list): The values.
        default (Any, optional): The answer for an empty array. Defaults to 0.0.

    Returns:
        Any: The only distinct value, or the default when there is none.

    Raises:
        ValueError: When the array holds two or more distinct values.

    Examples:
        >>> func_port_attribute(np.array(["a", "a"]))
        np.str_('a')
    )"},
    {.name = "func_single_value",
     .params = "arr, default=None",
     .annotations = "arr: list, default: Any, return: Any",
     .kernel = single_value,
     .doc = R"(Returns the array's value when all its elements are one value.

    Args:
        arr (list): The values.
        default (Any, optional): The answer otherwise. Defaults to None.

    Returns:
        Any: The first element, or the default.

    Examples:
        >>> func_single_value(np.array([1, 2]), 10)
        10
    )"},
    {.name = "func_single_number",
     .params = "arr",
     .annotations = "arr: list[int | float], return: float | int",
     .kernel = single_number,
     .doc = R"(Returns the array's value, read as a number, when all elements are one.

    Args:
        arr (list[int | float]): The values; texts that read as numbers count.

    Returns:
        float | int: The common number, or 0.0.

    Examples:
        >>> func_single_number(np.array(["2", "2"]))
        np.int64(2)
    )"},
    {.name = "func_single_text",
     .params = "arr",
     .annotations = "arr: list[str], return: str",
     .kernel = single_text,
     .doc = R"(Returns the array's value, as a text, when all elements are one.

    Args:
        arr (list[str]): The values.

    Returns:
        str: The common text, or "-".

    Examples:
        >>> func_single_text(np.array([7, 7]))
        np.str_('7')
    )"},
    {.name = "func_multiple_text",
     .params = "arr, delimiter=','",
     .annotations = "arr: list, delimiter: str, return: str",
     .kernel = multiple_text,
     .doc = R"(Joins the distinct values of an array as texts.

    Args:
        arr (list): The values; None is left out.
        delimiter (str, optional): Written before a blank between the texts.
            Defaults to ",".

    Returns:
        str: The texts in the order of their first appearance, or "-".

    Examples:
        >>> func_multiple_text(np.array(["b", "a", "b"]))
        'b, a'
    )"},
    {.name = "func_global",
     .params = "value",
     .annotations = "value: Any, return: Any",
     .kernel = identity,
     .doc = R"(Marks a value as global to the portfolio; it is returned as it is.

    No aggregation is done: `global(x)` is `x` itself.

    Args:
        value (Any): Any value.

    Returns:
        Any: The very object passed.
    )"},
    {.name = "func_first_day",
     .params = "value",
     .annotations = "value: Any, return: Any",
     .kernel = identity,
     .doc = R"(Marks a value as taken on the first day; it is returned as it is.

    No date arithmetic is done: `first_day(x)` is `x` itself.

    Args:
        value (Any): Any value.

    Returns:
        Any: The very object passed.
    )"},
    {.name = "func_is_valid_cnpj",
     .params = "value, check_dv=False",
     .annotations = "value: str | np.ndarray, check_dv: bool, return: bool | np.ndarray",
     .kernel = is_valid_cnpj,
     .elementwise = true,
     .doc = R"(Tells whether a value is a CNPJ in its bare 14-character form.

    Args:
        value (str | np.ndarray): A text or an array of texts.
        check_dv (bool, optional): Also verify the check digits. Defaults to False.

    Returns:
        bool | np.ndarray: The answer, element by element for an array.

    Examples:
        >>> func_is_valid_cnpj("11222333000181", True)
        True
    )"},
    {.name = "func_sanitize_cnpj",
     .params = "value, zfill=True",
     .annotations =
         "value: str | int | np.ndarray | None, zfill: bool, return: str | np.ndarray | None",
     .kernel = sanitize_cnpj,
     .elementwise = true,
     .doc = R"(Cleans a CNPJ to its bare 14 characters.

    Args:
        value (str | int | np.ndarray | None): A CNPJ text or number.
        zfill (bool, optional): Put back leading zeros. Defaults to True.

    Returns:
        str | np.ndarray | None: The bare text, or None when it is no CNPJ.

    Examples:
        >>> func_sanitize_cnpj("11.222.333/0001-81")
        '11222333000181'
    )"},
    {.name = "func_normalize_cnpj",
     .params = "value, zfill=False, errors='raise'",
     .annotations = "value: str | np.ndarray | None, zfill: bool, errors: str, return: str | None",
     .kernel = normalize_cnpj,
     .elementwise = true,
     .doc = R"(Cleans a CNPJ to its bare 14 characters.

    Args:
        value (str | np.ndarray | None): A CNPJ text.
        zfill (bool, optional): Put back leading zeros. Defaults to False.
        errors (str, optional): "raise" for an error on a value that is no
            CNPJ, "coerce" for None. Defaults to "raise".

    Returns:
        str | None: The bare text.

    Examples:
        >>> func_normalize_cnpj("invalid", False, "coerce") is None
        True
    )"},
    {.name = "func_format_cnpj",
     .params = "value, errors='raise'",
     .annotations = "value: str | np.ndarray | None, errors: str, return: str | np.ndarray",
     .kernel = format_cnpj,
     .elementwise = true,
     .doc = R"(Writes a CNPJ in its punctuated form.

    Args:
        value (str | np.ndarray | None): A CNPJ text.
        errors (str, optional): "raise" or "coerce". Defaults to "raise".

    Returns:
        str | np.ndarray: The formatted text, such as "11.222.333/0001-81".

    Examples:
        >>> func_format_cnpj("9876543200AF00")
        '98.765.432/00AF-00'
    )"},
    {.name = "func_cnpj_random",
     .params = "valid_dv=False",
     .annotations = "valid_dv: bool, return: str",
     .kernel = cnpj_random,
     .doc = R"(Draws a random CNPJ.

    Args:
        valid_dv (bool, optional): Give it valid check digits. Defaults to False.

    Returns:
        str: A bare CNPJ of 14 characters.
    )"},
    {.name = "func_is_valid_isin",
     .params = "value, check_digit=True",
     .annotations = "value: str | np.ndarray, check_digit: bool, return: bool | np.ndarray",
     .kernel = is_valid_isin,
     .elementwise = true,
     .doc = R"(Tells whether a value is an ISIN.

    Args:
        value (str | np.ndarray): A text or an array of texts.
        check_digit (bool, optional): Also verify the check digit. Defaults to True.

    Returns:
        bool | np.ndarray: The answer, element by element for an array.

    Examples:
        >>> func_is_valid_isin("US0378331005")
        True
    )"},
    {.name = "func_generate_cnpj",
     .params = "valid_dv=False",
     .annotations = "valid_dv: bool, return: str",
     .kernel = generate_cnpj,
     .doc = R"(Draws a random CNPJ. Deprecated: use 'cnpj_random'.

    Args:
        valid_dv (bool, optional): Give it valid check digits. Defaults to False.

    Returns:
        str: A bare CNPJ of 14 characters.
    )"},
    {.name = "func_display",
     .params = "value",
     .annotations = "value: Any, return: Any",
     .kernel = display,
     .doc = R"(Returns the value unchanged. Deprecated: remove the function.

    Args:
        value (Any): Any value.

    Returns:
        Any: The same value.
    )"},
    {.name = "func_conditional_display",
     .params = "x, y, z, w=None",
     .annotations = "x: Any, y: str, z: Any, w: Any, return: Any",
     .kernel = conditional_display,
     .doc = R"(Replaces what satisfies a comparison. Deprecated: use 'conditional' or 'map'.

    Args:
        x (Any): An array or a single value.
        y (str): The operator: "=", "!=", ">", "<", ">=", "<=" or "in".
        z (Any): The operand.
        w (Any, optional): The replacement. Defaults to None.

    Returns:
        Any: For an array, a new array with `w` where the comparison holds;
            for a single value, `w` (the empty cell for None) when it holds,
            else the value.

    Examples:
        >>> func_conditional_display(np.array([1, 2, 3]), ">", 2, 10)
        array([ 1,  2, 10])
    )"},
    {.name = "func_where",
     .params = "x, y, z, w=None",
     .annotations = "x: np.ndarray, y: str, z: Any, w: Any, return: np.ndarray",
     .kernel = where,
     .doc = R"(Selects the elements that satisfy a comparison. Deprecated: use 'filter'.

    Args:
        x (np.ndarray): The data the comparison reads.
        y (str): The operator: "=", "!=", ">", "<", ">=", "<=" or "in".
        z (Any): The operand.
        w (Any, optional): The values to select from instead of `x`.
            Defaults to None.

    Returns:
        np.ndarray: The selected elements.

    Examples:
        >>> func_where(np.array([1, 2, 3]), ">", 1)
        array([2, 3])
    )"},
    {.name = "func_sum_where",
     .params = "x, y, z, w=None",
     .annotations = "x: np.ndarray, y: str, z: Any, w: Any, return: float",
     .kernel = sum_where,
     .doc = R"(Sums the elements that satisfy a comparison. Deprecated: use 'filter' and 'sum'.

    Args:
        x (np.ndarray): The data the comparison reads.
        y (str): The operator.
        z (Any): The operand.
        w (Any, optional): The values to sum instead of `x`. Defaults to None.

    Returns:
        float: The sum of the selected elements.

    Examples:
        >>> func_sum_where(np.array([1, 2, 3, 4, 5]), ">", 3)
        9.0
    )"},
    {.name = "func_count_where",
     .params = "arr, operator, condition_value",
     .annotations = "arr: np.ndarray, operator: str, condition_value: Any, return: int",
     .kernel = count_where,
     .doc = R"(Counts the elements that satisfy a comparison. Deprecated: use 'filter' and 'len'.

    Args:
        arr (np.ndarray): The data.
        operator (str): The operator.
        condition_value (Any): The operand.

    Returns:
        int: The number of selected elements.

    Examples:
        >>> func_count_where(np.array([1, 2, 3, 4, 5]), ">", 2)
        3
    )"},
};

constexpr ModuleSpec kSpec = {
    .name = "quorvex.sdk.engines.expression.functions.miscellaneous",
    .header =
        "from collections import OrderedDict\n"
        "from typing import Any\n"
        "import numpy as np\n"
        "from quorvex.core.log import Logger\n"
        "from quorvex.sdk.brutils.cnpj import CNPJ\n"
        "from quorvex.sdk.engines.expression.functions import math, string\n"
        "from quorvex.sdk.engines.expression.functions.base import vectorize\n"
        "from quorvex.sdk.engines.helpers.algorithms import np_unique\n"
        "from quorvex.sdk.engines.helpers.formater import format_property\n"
        "from quorvex.utils import is_valid_isin",
    .setup = setup,
    .functions = kRows,
};

}  // namespace

PyModuleDef* miscellaneous_def() { return module_def<kSpec>(); }

}  // namespace qx::expression::functions
