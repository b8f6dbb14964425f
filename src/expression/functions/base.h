// functions/: the function library (the registry module `base`, the modules `date`, `list`,
// `logic`, `math`, `miscellaneous`, `string`, and the package entry). It uses only src/common;
// the evaluator reaches its functions through the table that get_functions() builds, never by
// naming their code.
//
// The C++ side of the function library: the registry's helpers (vectorize, float_vectorize,
// string_vectorize, the casts, the function table) as C++ calls.
//
// A function module is a table (common/module_frame.h): its header of imports, its rows
// (common/function.h) and, where a function needs more than a template, its kernel:
//
//   constexpr FunctionDef kRows[] = {
//       {.name = "func_exp", .params = "value",
//        .annotations = "value: Any, return: float | np.ndarray | None",
//        .kernel = numeric_map<"exp">, .doc = R"(Calculates ...)"},
//       {.name = "func_regex", .params = "value, pattern", ..., .kernel = regex,
//        .elementwise = true, .doc = ...},  // the kernel sees one element per call
//   };
//
// Kernels receive the module as `self` and every declared parameter (defaults filled in).
// C++ exceptions are caught by the call trampoline (std::bad_alloc becomes MemoryError), so a
// kernel needs no `guarded` of its own.
//
// Names the module's code reads at each call (its imports, its own functions, `np`, `log`) are
// read with `lookup<"np.round">(module)` or called with `call_global<"func_cast_float">(module,
// value, default)` (common/module.h), so a caller who rebinds a module attribute is obeyed.
// The helpers below do the same: they look the helper up in the calling module and, while it is
// still the registry's own, run its C++ routine directly; anything else bound there is called
// like any Python callable.
//
// The evaluator: `get_functions(registry)` gives the function table (a dict, built on first use,
// the same object afterwards); an entry is called with `call_positional` (common/function.h).
#pragma once

#include <initializer_list>
#include <span>

#include "common/function.h"
#include "common/module.h"
#include "common/names.h"
#include "common/ref.h"

namespace qx::expression::functions {

// The registry module's full name: function modules import its helpers from it.
inline constexpr char kRegistry[] = "quorvex.sdk.engines.expression.functions.base";

// `log.deprecated(notice)` with the module's `log` read now, as deprecated functions do first on
// every call; false with the logger's exception set.
bool log_deprecated(PyObject* module, const char* notice);

// ---------------------------------------------------------------------------------------------
// The registry's helpers, read from the calling module at each call

// float_vectorize(func, coerce_inf, default, *args): `args` are the data argument and the
// further positional arguments; with `kwnames`, its last len(kwnames) entries are keyword values.
Ref float_vectorize(PyObject* module, PyObject* func, bool coerce_inf, PyObject* default_value,
                    std::span<PyObject* const> args, PyObject* kwnames = nullptr);
inline Ref float_vectorize(PyObject* module, PyObject* func, bool coerce_inf,
                           PyObject* default_value, std::initializer_list<PyObject*> args,
                           PyObject* kwnames = nullptr) {
  return float_vectorize(module, func, coerce_inf, default_value,
                         std::span<PyObject* const>(args.begin(), args.size()), kwnames);
}
// float_vectorize run by `helper`, the module's float_vectorize already read (a kernel whose
// module's decision holds what the module binds).
Ref float_vectorize_with(PyObject* helper, PyObject* func, bool coerce_inf, PyObject* default_value,
                         std::span<PyObject* const> args, PyObject* kwnames = nullptr);
// float_vectorize_with where `helper` is the registry's own and its native loops take the call,
// which run no Python-level code over the data; null with no exception set where they do not.
Ref float_vectorize_native(PyObject* helper, PyObject* func, bool coerce_inf,
                           PyObject* default_value, std::span<PyObject* const> args);
// string_vectorize(func, default, *args), with `args` as above.
Ref string_vectorize(PyObject* module, PyObject* func, PyObject* default_value,
                     std::span<PyObject* const> args, PyObject* kwnames = nullptr);
inline Ref string_vectorize(PyObject* module, PyObject* func, PyObject* default_value,
                            std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr) {
  return string_vectorize(module, func, default_value,
                          std::span<PyObject* const>(args.begin(), args.size()), kwnames);
}
// What float_vectorize reads its data argument as (pandas.to_numeric(value, errors="coerce");
// numbers and numeric arrays of at most one dimension are their own reading), for a kernel that
// looks at the reading before it hands it on: float_vectorize reads a reading as itself.
Ref numeric_reading(PyObject* value);
// Whether a float64 array has a NaN cell (or an infinite one, with `inf_counts`), as
// float_vectorize scans its results: 1 or 0, or -1 when the array is not one the scan reads.
int float64_has_invalid(PyObject* array, bool inf_counts);
Ref cast_np_array(PyObject* module, PyObject* value);
// A null default stands for None; so does a null only_date for False.
Ref cast_int(PyObject* module, PyObject* value, PyObject* default_value = nullptr);
Ref cast_string(PyObject* module, PyObject* value, PyObject* default_value = nullptr);
Ref cast_date(PyObject* module, PyObject* value, PyObject* default_value = nullptr,
              PyObject* only_date = nullptr);
// vectorize(func): a new element-wise wrapper around `func`.
Ref vectorize(PyObject* module, PyObject* func);

// ---------------------------------------------------------------------------------------------
// For the evaluator

// The registry module, imported by its full name.
Ref registry_module();
// Whether the C++ reads lists and object arrays of numbers itself, as the registry's numeric
// reading (pandas' to_numeric, while it is pandas' own) reads them: 1 or 0, or -1 with an
// exception set.
int objects_read_here();
// get_functions() of `registry`: the function table, built by the first successful call and the
// same dict for the life of the process; a failed build stores nothing.
Ref get_functions(PyObject* registry);

}  // namespace qx::expression::functions
