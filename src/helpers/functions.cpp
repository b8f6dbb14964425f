// quorvex.sdk.engines.helpers.functions: function composition and eager map, filter and
// reduce, returning complete lists and always reducing from a start value.
#include "common/module_frame.h"
#include "helpers/modules.h"

namespace qx::helpers {
namespace {

// inner(data, funcs=<the functions given to compose>): the functions of `funcs` applied from
// the last to the first, each to the result of the one before.
PyObject* composed(PyObject*, PyObject* const* args, Py_ssize_t) {
  Ref result = Ref::borrow(args[0]);
  Ref reversed =
      Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyReversed_Type), args[1]));
  if (!reversed) return nullptr;
  while (Ref function = Ref::steal(PyIter_Next(reversed.get()))) {
    result = Ref::steal(PyObject_CallOneArg(function.get(), result.get()));
    if (!result) return nullptr;
  }
  return PyErr_Occurred() ? nullptr : result.release();
}

constexpr FunctionDef kInner = {
    .name = "inner",
    .params = "data, funcs=()",
    .kernel = composed,
    .qualname = "compose.<locals>.inner",
};

// compose(*funcs): a new function whose `funcs` default holds the functions, unexamined.
PyObject* compose(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  Ref funcs = Ref::steal(PyTuple_New(nargs));
  if (!funcs) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(funcs.get(), i, Py_NewRef(args[i]));
  Ref inner = function_from_row(module, kInner);
  if (!inner || !set_default(inner.get(), "funcs", funcs.get())) return nullptr;
  return inner.release();
}

// reduce(function, iterable, initializer=0.0): functools.reduce with the start value always
// given.
PyObject* reduce(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return call_global<"_functools.reduce">(module, args[0], args[1], args[2]).release();
}

// The items of `iterable` (iterated before `function` is used), each handed to `function`;
// `keep` gets the item and the function's result and appends what belongs to the list.
template <class Keep>
PyObject* collect(PyObject* function, PyObject* iterable, Keep&& keep) {
  Ref it = Ref::steal(PyObject_GetIter(iterable));
  if (!it) return nullptr;
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    Ref result = Ref::steal(PyObject_CallOneArg(function, item.get()));
    if (!result || !keep(out.get(), item.get(), result.get())) return nullptr;
  }
  return PyErr_Occurred() ? nullptr : out.release();
}

// map(function, iterable): [function(item) for item in iterable]
PyObject* map(PyObject*, PyObject* const* args, Py_ssize_t) {
  return collect(args[0], args[1], [](PyObject* out, PyObject*, PyObject* result) {
    return PyList_Append(out, result) == 0;
  });
}

// filter(function, iterable): [item for item in iterable if function(item)]
PyObject* filter(PyObject*, PyObject* const* args, Py_ssize_t) {
  return collect(args[0], args[1], [](PyObject* out, PyObject* item, PyObject* result) {
    int keep = PyObject_IsTrue(result);
    return keep >= 0 && (keep == 0 || PyList_Append(out, item) == 0);
  });
}

constexpr FunctionDef kRows[] = {
    {.name = "compose",
     .params = "*funcs",
     .kernel = compose,
     .doc = R"(Compose multiple functions into a single function.

    The functions are applied from right to left: compose(f, g, h)(x) is
    f(g(h(x))). The returned function takes the data and, optionally, a
    sequence of functions to apply instead of the composed ones.

    Args:
        *funcs: The functions, each taking one argument.

    Returns:
        Callable: The composed function `inner(data, funcs=funcs)`.

    Examples:
        >>> double = lambda x: x * 2
        >>> add_one = lambda x: x + 1
        >>> compose(double, add_one)(3)
        8
    )"},
    {.name = "reduce",
     .params = "function, iterable, initializer=0.0",
     .kernel = reduce,
     .doc =
         R"(Applies a function of two arguments cumulatively to the items of a sequence, from left to right, so as to reduce the sequence to a single value.

    The reduction always starts from `initializer`, so an empty iterable gives
    the initializer and integer items summed from the default give a float.

    Args:
        function (Callable): Takes the accumulated value and the next item.
        iterable (Iterable): The items.
        initializer (Any, optional): The start value. Defaults to 0.0.

    Returns:
        Any: The last accumulated value.

    Examples:
        >>> reduce(lambda a, b: a + b, [1, 2, 3, 4])
        10.0
        >>> reduce(lambda a, b: a * b, [1, 2, 3, 4], 1)
        24
    )"},
    {.name = "map",
     .params = "function, iterable",
     .kernel = map,
     .doc =
         R"(Applies a given function to each item of the provided iterable and returns a list of the results.

    Args:
        function (Callable): Takes one item.
        iterable (Iterable): The items.

    Returns:
        list: One result per item, in iteration order.

    Examples:
        >>> map(lambda x: x * 2, [1, 2, 3])
        [2, 4, 6]
    )"},
    {.name = "filter",
     .params = "function, iterable",
     .kernel = filter,
     .doc = R"(Filters elements from the given iterable for which the function returns True.

    The function is always called, also when it is None; an item is kept when
    the function's result counts as true.

    Args:
        function (Callable): Takes one item.
        iterable (Iterable): The items.

    Returns:
        list: The kept items themselves, in iteration order.

    Examples:
        >>> filter(lambda x: x % 2 == 0, [1, 2, 3, 4, 5, 6])
        [2, 4, 6]
    )"},
};

constexpr ModuleSpec kSpec = {
    .name = "quorvex.sdk.engines.helpers.functions",
    .header =
        "import functools as _functools\n"
        "from functools import partial",
    .functions = kRows,
};

}  // namespace

PyModuleDef* functions_def() { return module_def<kSpec>(); }

}  // namespace qx::helpers
