// quorvex.sdk.engines.helpers.algorithms: stable sort and first-appearance unique over arrays
// of mixed types, both handed whole to pandas.
//
// pandas is reached through the module's global `pd` at each call, as a function of the
// module would reach it, so the module's binding is the one that counts.
#include "common/annotations.h"
#include "common/function.h"
#include "common/module.h"
#include "common/module_state.h"
#include "helpers/modules.h"

namespace qx::helpers {
namespace {

struct State {
  Ref pd_name, series_name, unique_name, sort_values_name, values_name;
  Ref object_text, stable_text, asc_text;
  Ref dtype_kwnames;  // ("dtype",)
  Ref sort_kwnames;   // ("kind", "ascending", "na_position", "key")

  template <class F>
  void refs(F&& f) {
    f(pd_name), f(series_name), f(unique_name), f(sort_values_name), f(values_name);
    f(object_text), f(stable_text), f(asc_text), f(dtype_kwnames), f(sort_kwnames);
  }
};

// pd.<name> with `pd` read from the module's globals now.
Ref pandas_attr(PyObject* module, const State& s, PyObject* name) {
  Ref pd = load_global(module, s.pd_name.get());
  if (!pd) return Ref();
  return Ref::steal(PyObject_GetAttr(pd.get(), name));
}

// pd.Series(array, dtype="object").sort_values(kind="stable", ascending=order == "asc",
// na_position=na_position, key=key_func).values
PyObject* np_sort(PyObject* module, PyObject* const* args, Py_ssize_t) {
  State* s = state_of<State>(module);
  if (s == nullptr) return nullptr;
  Ref series_type = pandas_attr(module, *s, s->series_name.get());
  if (!series_type) return nullptr;
  PyObject* series_args[] = {args[0], s->object_text.get()};
  Ref series = Ref::steal(
      PyObject_Vectorcall(series_type.get(), series_args, 1, s->dtype_kwnames.get()));
  if (!series) return nullptr;
  Ref sort_values = Ref::steal(PyObject_GetAttr(series.get(), s->sort_values_name.get()));
  if (!sort_values) return nullptr;
  // Passed on as the comparison gave it: only a value equal to "asc" sorts ascending.
  Ref ascending = Ref::steal(PyObject_RichCompare(args[1], s->asc_text.get(), Py_EQ));
  if (!ascending) return nullptr;
  PyObject* sort_args[] = {s->stable_text.get(), ascending.get(), args[2], args[3]};
  Ref sorted = Ref::steal(
      PyObject_Vectorcall(sort_values.get(), sort_args, 0, s->sort_kwnames.get()));
  if (!sorted) return nullptr;
  return PyObject_GetAttr(sorted.get(), s->values_name.get());
}

// pd.unique(array), unchanged.
PyObject* np_unique(PyObject* module, PyObject* const* args, Py_ssize_t) {
  State* s = state_of<State>(module);
  if (s == nullptr) return nullptr;
  Ref unique = pandas_attr(module, *s, s->unique_name.get());
  if (!unique) return nullptr;
  return PyObject_CallOneArg(unique.get(), args[0]);
}

constexpr FunctionDef kNpSort = {
    .name = "np_sort",
    .params = "array, order=\"asc\", na_position=\"last\", key_func=None",
    .doc = "Sort an array with a stable sort, keeping missing values together.\n"
           "\n"
           "    The values are held as Python objects and sorted by pandas' stable sort, so "
           "arrays that\n"
           "    mix types sort as long as their non-missing values can be compared. Missing "
           "values\n"
           "    (None and NaN) are never compared: they form one block, in input order, before "
           "or after\n"
           "    all other values.\n"
           "\n"
           "    Args:\n"
           "        array (list | np.ndarray): The values to sort.\n"
           "        order (str, optional): \"asc\" sorts ascending, any other value descending. "
           "Defaults to \"asc\".\n"
           "        na_position (str, optional): \"first\" or \"last\", where the missing values "
           "go. Defaults to \"last\".\n"
           "        key_func (callable, optional): A function applied to the whole series before "
           "sorting. Defaults to None.\n"
           "\n"
           "    Returns:\n"
           "        np.ndarray: The sorted values, with element type object.\n"
           "    ",
    .kernel = np_sort,
};

constexpr FunctionDef kNpUnique = {
    .name = "np_unique",
    .params = "array",
    .doc = "Return unique elements from an array using pandas unique function preserving the "
           "order of the unique elements.\n"
           "\n"
           "    Args:\n"
           "        array (list | np.ndarray): The input array.\n"
           "\n"
           "    Returns:\n"
           "        np.ndarray: The array of its unique elements, in order of first "
           "appearance.\n"
           "    ",
    .kernel = np_unique,
};

bool fill_state(State& s) {
  Ref kind, ascending, na_position, key;
  return set_ref(s.pd_name, PyUnicode_InternFromString("pd")) &&
         set_ref(s.series_name, PyUnicode_InternFromString("Series")) &&
         set_ref(s.unique_name, PyUnicode_InternFromString("unique")) &&
         set_ref(s.sort_values_name, PyUnicode_InternFromString("sort_values")) &&
         set_ref(s.values_name, PyUnicode_InternFromString("values")) &&
         set_ref(s.object_text, PyUnicode_InternFromString("object")) &&
         set_ref(s.stable_text, PyUnicode_InternFromString("stable")) &&
         set_ref(s.asc_text, PyUnicode_InternFromString("asc")) &&
         set_ref(s.dtype_kwnames, Py_BuildValue("(s)", "dtype")) &&
         set_ref(s.sort_kwnames,
                 Py_BuildValue("(ssss)", "kind", "ascending", "na_position", "key"));
}

// Binds the module's names in this order: pd, np, np_sort, np_unique.
int exec_algorithms(PyObject* module) {
  State* s = init_state<State>(module);
  if (s == nullptr || !fill_state(*s)) return -1;
  Ref pandas = Ref::steal(PyImport_ImportModule("pandas"));
  if (!add_object(module, "pd", pandas.get())) return -1;
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  if (!add_object(module, "np", numpy.get())) return -1;

  // The key function is hinted with the built-in `callable` itself.
  PyObject* f = add_function(module, kNpSort);
  if (f == nullptr ||
      !set_annotations_from(f, module,
                            "array: list | np.ndarray, order: str, na_position: str, "
                            "key_func: callable, return: np.ndarray")) {
    return -1;
  }
  f = add_function(module, kNpUnique);
  if (f == nullptr ||
      !set_annotations_from(f, module, "array: list | np.ndarray, return: np.ndarray")) {
    return -1;
  }
  return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_algorithms)},
    {0, nullptr},
};

PyModuleDef def = module_def_with<State>("quorvex.sdk.engines.helpers.algorithms", slots);

}  // namespace

PyModuleDef* algorithms_def() { return &def; }

}  // namespace qx::helpers
