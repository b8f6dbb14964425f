// quorvex.sdk.engines.helpers.algorithms: stable sort and first-appearance unique over arrays
// of mixed types, both handed whole to pandas.
//
// pandas is reached through the module's global `pd` at each call, as a function of the
// module would reach it, so the module's binding is the one that counts.
#include "common/module_frame.h"
#include "helpers/modules.h"

namespace qx::helpers {
namespace {

struct State {
  Ref dtype_kwnames;  // ("dtype",)
  Ref sort_kwnames;   // ("kind", "ascending", "na_position", "key")

  template <class F>
  void refs(F&& f) {
    f(dtype_kwnames), f(sort_kwnames);
  }
};

// pd.Series(array, dtype="object").sort_values(kind="stable", ascending=order == "asc",
// na_position=na_position, key=key_func).values
PyObject* np_sort(PyObject* module, PyObject* const* args, Py_ssize_t) {
  State* s = state_of<State>(module);
  if (s == nullptr) return nullptr;
  Ref series_type = lookup<"pd.Series">(module);
  if (!series_type) return nullptr;
  PyObject* object = interned<"object">();
  if (object == nullptr) return nullptr;
  PyObject* series_args[] = {args[0], object};
  Ref series =
      Ref::steal(PyObject_Vectorcall(series_type.get(), series_args, 1, s->dtype_kwnames.get()));
  if (!series) return nullptr;
  Ref sort_values = attr<"sort_values">(series.get());
  if (!sort_values) return nullptr;
  // Passed on as the comparison gave it: only a value equal to "asc" sorts ascending.
  PyObject* asc = interned<"asc">();
  if (asc == nullptr) return nullptr;
  Ref ascending = Ref::steal(PyObject_RichCompare(args[1], asc, Py_EQ));
  if (!ascending) return nullptr;
  PyObject* stable = interned<"stable">();
  if (stable == nullptr) return nullptr;
  PyObject* sort_args[] = {stable, ascending.get(), args[2], args[3]};
  Ref sorted =
      Ref::steal(PyObject_Vectorcall(sort_values.get(), sort_args, 0, s->sort_kwnames.get()));
  if (!sorted) return nullptr;
  return attr<"values">(sorted.get()).release();
}

// pd.unique(array), unchanged.
PyObject* np_unique(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return call_global<"pd.unique">(module, args[0]).release();
}

// The key function is hinted with the built-in `callable` itself.
constexpr FunctionDef kRows[] = {
    {.name = "np_sort",
     .params = "array, order=\"asc\", na_position=\"last\", key_func=None",
     .annotations = "array: list | np.ndarray, order: str, na_position: str, key_func: callable, "
                    "return: np.ndarray",
     .kernel = np_sort,
     .doc = R"(Sort an array with a stable sort, keeping missing values together.

    The values are held as Python objects and sorted by pandas' stable sort, so arrays that
    mix types sort as long as their non-missing values can be compared. Missing values
    (None and NaN) are never compared: they form one block, in input order, before or after
    all other values.

    Args:
        array (list | np.ndarray): The values to sort.
        order (str, optional): "asc" sorts ascending, any other value descending. Defaults to "asc".
        na_position (str, optional): "first" or "last", where the missing values go. Defaults to "last".
        key_func (callable, optional): A function applied to the whole series before sorting. Defaults to None.

    Returns:
        np.ndarray: The sorted values, with element type object.
    )"},
    {.name = "np_unique",
     .params = "array",
     .annotations = "array: list | np.ndarray, return: np.ndarray",
     .kernel = np_unique,
     .doc =
         R"(Return unique elements from an array using pandas unique function preserving the order of the unique elements.

    Args:
        array (list | np.ndarray): The input array.

    Returns:
        np.ndarray: The array of its unique elements, in order of first appearance.
    )"},
};

int setup(PyObject* module) {
  State* s = state_of<State>(module);
  return s && set_ref(s->dtype_kwnames, Py_BuildValue("(s)", "dtype")) &&
                 set_ref(s->sort_kwnames,
                         Py_BuildValue("(ssss)", "kind", "ascending", "na_position", "key"))
             ? 0
             : -1;
}

constexpr ModuleSpec kSpec = {
    .name = "quorvex.sdk.engines.helpers.algorithms",
    .header =
        "import pandas as pd\n"
        "import numpy as np",
    .setup = setup,
    .functions = kRows,
};

}  // namespace

PyModuleDef* algorithms_def() { return module_def<kSpec, State>(); }

}  // namespace qx::helpers
