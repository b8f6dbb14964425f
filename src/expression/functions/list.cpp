// quorvex.sdk.engines.expression.functions.list: the list functions of the expression language.
#include "common/errors.h"
#include "common/module.h"
#include "expression/functions/base.h"
#include "expression/modules.h"

namespace qx::expression::functions {
namespace {

// concatenate(*args): every argument made an array by cast_np_array, first to last, then
// joined by numpy's concatenate.
PyObject* concatenate(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    Ref join = numpy_attr<"concatenate">(module);
    if (!join) return nullptr;
    Ref parts = Ref::steal(PyList_New(nargs));
    if (!parts) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
      Ref part = cast_np_array(module, args[i]);
      if (!part) return nullptr;
      PyList_SET_ITEM(parts.get(), i, part.release());
    }
    return PyObject_CallOneArg(join.get(), parts.get());
  });
}

constexpr LibraryFunction kListFunctions[] = {
    {.def = {.name = "func_concatenate",
             .params = "*args",
             .doc = "Concatenates arrays and single values into one array.\n"
                    "\n"
                    "    Args:\n"
                    "        *args: Arrays, lists or single values; None adds no element, a\n"
                    "            single value adds one.\n"
                    "\n"
                    "    Returns:\n"
                    "        np.ndarray: The elements of every argument, in argument order, in\n"
                    "            numpy's common type of all of them.\n"
                    "\n"
                    "    Examples:\n"
                    "        >>> func_concatenate(np.array([1, 2]), 3)\n"
                    "        array([1, 2, 3])\n"
                    "    ",
             .kernel = concatenate},
     .annotations = "return: np.ndarray"},
};

int exec_list(PyObject* module) {
  bool imported =
      import_names(module, "collections.abc", {"Callable"}) &&
      import_names(module, "typing", {"Any"}) && import_module_as(module, "numpy", "np") &&
      import_names(module, kRegistry,
                   {"cast_np_array", "float_vectorize", "get_functions", "string_vectorize"});
  return imported && add_functions(module, kListFunctions) ? 0 : -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_list)},
    {0, nullptr},
};

PyModuleDef def = {
    PyModuleDef_HEAD_INIT, "quorvex.sdk.engines.expression.functions.list", nullptr, 0, nullptr,
    slots,                 nullptr,                                          nullptr, nullptr,
};

}  // namespace

PyModuleDef* list_def() { return &def; }

}  // namespace qx::expression::functions
