// quorvex.sdk.engines.expression.functions.logic: the presence, emptiness, membership and
// containment tests of the expression language. `exists`, `is_empty` and `is_in` are bound
// through the module's `vectorize`, so an array first argument is tested item by item;
// `contains` is `is_in` with its arguments swapped.
#include "common/module_frame.h"
#include "common/numpy.h"
#include "expression/functions/base.h"
#include "expression/modules.h"

namespace qx::expression::functions {
namespace {

// exists(value): whether the value is anything but None.
PyObject* exists(PyObject*, PyObject* const* args, Py_ssize_t) {
  return PyBool_FromLong(args[0] != Py_None);
}

// Whether `value` is one of the empty values None, "", {} and [] (tried in that order, each by
// identity or the host's ==): 1, 0, or -1 with an exception set.
int is_an_empty_value(PyObject* value) {
  Ref empty_text = Ref::steal(PyUnicode_FromString(""));
  if (!empty_text) return -1;
  Ref empty_dict = Ref::steal(PyDict_New());
  if (!empty_dict) return -1;
  for (PyObject* empty : {Py_None, empty_text.get(), empty_dict.get()}) {
    int equal = PyObject_RichCompareBool(empty, value, Py_EQ);
    if (equal != 0) return equal;
  }
  // numpy compares its scalars with a list cell by cell, and the empty answer has no truth
  // value: a number is never the empty list.
  if (PyArray_IsScalar(value, Generic)) return 0;
  Ref empty_list = Ref::steal(PyList_New(0));
  if (!empty_list) return -1;
  return PyObject_RichCompareBool(empty_list.get(), value, Py_EQ);
}

// is_empty(value): None, "", {}, [] and the floats that are not finite are empty.
PyObject* is_empty(PyObject* module, PyObject* const* args, Py_ssize_t) {
  int empty = is_an_empty_value(args[0]);
  if (empty < 0) return nullptr;
  if (empty) Py_RETURN_TRUE;
  if (!PyFloat_Check(args[0])) Py_RETURN_FALSE;
  Ref finite = call_global<"np.isfinite">(module, args[0]);
  if (!finite) return nullptr;
  int is_finite = PyObject_IsTrue(finite.get());
  return is_finite < 0 ? nullptr : PyBool_FromLong(!is_finite);
}

// is_in(source, target): the `in` operator's membership, within_in(source, target).
PyObject* is_in(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return call_global<"within_in">(module, args[0], args[1]).release();
}

// contains(source, target): is_in(target, source), element-wise over an array target.
PyObject* contains(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return call_global<"func_is_in">(module, args[1], args[0]).release();
}

constexpr FunctionDef kRows[] = {
    {.name = "func_exists",
     .params = "value",
     .kernel = exists,
     .elementwise = true,
     .doc = R"(Tells whether the value exists, that is, is not None.

    Args:
        value: Any value; an array is tested item by item.

    Returns:
        True unless the value is None; for an array, an array of the
        answers.

    Examples:
        >>> func_exists(None)
        False
        >>> func_exists(np.array([None, 0, ""], dtype=object))
        array([False,  True,  True])
    )"},
    {.name = "func_is_empty",
     .params = "value",
     .kernel = is_empty,
     .elementwise = true,
     .doc = R"(Tells whether the value is empty.

    Args:
        value: Any value; an array is tested item by item.

    Returns:
        True for None, the empty text, an empty dict or list, NaN and the
        infinities; False for anything else, 0 included. For an array, an
        array of the answers.

    Examples:
        >>> func_is_empty("")
        True
        >>> func_is_empty(np.array([1.0, np.nan, np.inf]))
        array([False,  True,  True])
    )"},
    {.name = "func_is_in",
     .params = "source, target",
     .kernel = is_in,
     .elementwise = true,
     .doc = R"(Tells whether the source lies within the target, as the `in` operator does.

    Args:
        source: The value sought; an array is tested item by item.
        target: An array (its whole elements), a text (its substrings), a
            list or a tuple.

    Returns:
        Whether the source is in the target; for an array source, an array
        of the answers.

    Examples:
        >>> func_is_in("FIM", np.array(["FIA", "FIM", "FIRF"]))
        True
        >>> func_is_in(np.array(["FI", "FIA", "FIM"]), "MEU FUNDO FIM IE")
        array([ True, False,  True])
    )"},
    {.name = "func_contains",
     .params = "source, target",
     .kernel = contains,
     .doc = R"(Tells whether the target is found in the source.

    Args:
        source: An array (its whole elements), a text (its substrings), a
            list or a tuple.
        target: The value sought; an array is tested item by item.

    Returns:
        Whether the target is in the source; for an array target, an array
        of the answers.

    Examples:
        >>> func_contains("Any", "y")
        True
        >>> func_contains("1.5", np.array(["1", "1.5", "2"]))
        array([ True,  True, False])
    )"},
};

constexpr ModuleSpec kSpec = {
    .name = "quorvex.sdk.engines.expression.functions.logic",
    .header =
        "import numpy as np\n"
        "from quorvex.sdk.engines.expression.functions.base import vectorize\n"
        "from quorvex.sdk.engines.expression.interpreter import within_in",
    .functions = kRows,
};

}  // namespace

PyModuleDef* logic_def() { return module_def<kSpec>(); }

}  // namespace qx::expression::functions
