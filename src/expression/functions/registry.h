// What the source files of the registry module (quorvex.sdk.engines.expression.functions.base)
// share: its state, small call tools, and the routines and kernels that base.cpp binds and
// reaches from C++. Function modules use functions/base.h instead.
#pragma once

#include <array>
#include <initializer_list>
#include <vector>

#include "common/function.h"
#include "common/module_state.h"
#include "common/names.h"
#include "common/numpy.h"
#include "common/originals.h"
#include "common/ref.h"

#include "expression/functions/columns.h"

namespace qx::expression::functions::registry {

// What numpy runs over the cells of one boolean or integer type, found when the registry
// loaded: the ufunc's own loop for that type, whose result keeps it (`out` is the type), or its
// float64 loop over the cells cast to float64 (`out` is NPY_DOUBLE). A binary ufunc's entry is
// for the cells with a Python int beside them, which numpy casts to the same type. `loop` is null
// where numpy does anything else (a float16 or float32 result, no loop at all).
struct CellLoop {
  void* loop = nullptr;  // PyUFuncGenericFunction
  void* data = nullptr;
  int out = NPY_NOTYPE;
};

// The boolean and integer types, by number: NPY_BOOL (0) to NPY_ULONGLONG.
inline constexpr int kCellTypes = NPY_ULONGLONG + 1;

// A numpy ufunc with its float64 loop found when the registry loaded (common/numpy.h): the
// routine that numpy itself runs for float64 cells; and, for the element-wise maps, what it runs
// for boolean and integer cells.
struct UfuncLoop {
  Ref ufunc;
  Float64Loop f64;
  Float64Loop f32, f16;  // its float32 and float16 loops (for the reductions)
  std::array<CellLoop, kCellTypes> cells{};
};

struct State {
  Ref table;       // the function table, once built
  Ref names;       // its keys as a list, once asked for
  Ref to_numeric;  // pandas.to_numeric
  // Whether to_numeric is pandas' own (not one a caller bound in pandas before the module
  // loaded): only then does the C++ read lists and object arrays of numbers as it reads them.
  bool objects_read_here = false;
  Ref np_array;    // numpy.array
  Ref isnan;       // numpy.isnan
  Ref isinf;       // numpy.isinf
  Ref np_any;      // numpy.any, for masks that are not plain boolean arrays
  Ref any;         // typing.Any, for the wrappers' annotations
  Ref kw_errors;   // ("errors",)
  Ref kw_default;  // ("default",)
  Ref kw_dtype;    // ("dtype",)
  Ref coerce;      // "coerce"
  Ref zero;        // 0
  // numpy's own routines, from the modules of numpy's that define them (common/numpy.h): the
  // native paths of float_vectorize run only for these very objects.
  RefVector<UfuncLoop> unary;
  Ref np_array_own;  // numpy.array (np_array: what numpy's namespace held when the module loaded)
  Ref np_round;      // numpy.round
  Ref np_nansum;     // numpy.nansum
  Ref np_nancumsum, np_nanprod, np_nancumprod, np_nanmax, np_nanmin;
  // numpy.add's, multiply's, fmax's and fmin's float64 loops; add's is left empty where
  // numpy.nansum sums in another order than one pass of it.
  UfuncLoop add, multiply, fmax, fmin;
  // Whether add's float64 loop sums as pairwise_sum does and multiply's multiplies in order
  // (columns.h), and their float32 loops likewise: then a sum or a product reads the gaps of a
  // column as they are read.
  bool pairwise = false, in_order = false, pairwise32 = false, in_order32 = false;
  Ref np_sum, np_prod;     // numpy.sum and numpy.prod, which nansum and nanprod run
  NumpySettings settings;  // numpy's error state, for the flags a native step raises
  // numpy.power and numpy.true_divide, for integer cells with a Python int beside them (as
  // multiply's cells are).
  UfuncLoop power, true_divide;
  // The loop paths run while numpy's namespace holds numpy's own object under every name they
  // stand in for or rely on, and cast_int takes an int as it is while the module's to_int is the
  // helpers' (decided again after each change of numpy's namespace or the module's,
  // common/originals.h).
  struct NumpyOriginal {
    const char* name;
    Ref object;
  };
  RefVector<NumpyOriginal> numpy_originals;
  Ref numpy_module, numpy_names;  // numpy, and its namespace
  NamespaceWatch watch;
  CachedDecision decision;
  bool numpy_own = false, to_int_own = false;  // the decision
  Ref to_int;                                  // the helpers' to_int that the module imported
  Ref module_names;                            // the module's namespace

  template <class F>
  void refs(F&& f) {
    f(table), f(names), f(to_numeric), f(np_array), f(isnan), f(isinf), f(np_any), f(any);
    f(kw_errors), f(kw_default), f(kw_dtype), f(coerce), f(zero), f(np_round), f(np_nansum);
    f(to_int), f(module_names), f(np_array_own), f(np_nancumsum), f(np_nanprod), f(np_nancumprod),
        f(np_nanmax), f(np_nanmin);
    f(add.ufunc), f(multiply.ufunc), f(fmax.ufunc), f(fmin.ufunc), f(power.ufunc);
    f(true_divide.ufunc), f(np_sum), f(np_prod);
    settings.refs(f);
    for (UfuncLoop& u : unary) f(u.ufunc);
    for (NumpyOriginal& o : numpy_originals) f(o.object);
    f(numpy_module), f(numpy_names);
    watch.refs(f);
  }
};

// The registry's state; null with SystemError once the module is torn down.
inline State* state(PyObject* registry) { return state_of<State>(registry); }

// ---------------------------------------------------------------------------------------------
// Small tools

// Argument vectors for vectorcall, on the stack when short.
class ArgBuffer {
 public:
  explicit ArgBuffer(size_t n) : size_(n) {
    if (n > kInline) heap_.resize(n);
    data_ = n > kInline ? heap_.data() : inline_.data();
  }
  ArgBuffer(const ArgBuffer&) = delete;
  ArgBuffer& operator=(const ArgBuffer&) = delete;
  PyObject** data() noexcept { return data_; }
  PyObject*& operator[](size_t i) noexcept { return data_[i]; }
  void fill(size_t at, PyObject* const* from, size_t n) {
    for (size_t i = 0; i < n; ++i) data_[at + i] = from[i];
  }
  size_t size() const noexcept { return size_; }

 private:
  static constexpr size_t kInline = 8;
  std::array<PyObject*, kInline> inline_{};
  std::vector<PyObject*> heap_;
  PyObject** data_;
  size_t size_;
};

inline Py_ssize_t count(PyObject* kwnames) { return kwnames ? PyTuple_GET_SIZE(kwnames) : 0; }

// Calls with positional arguments and, after them in `args`, the values of `kwnames`.
inline Ref call(PyObject* callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (kwnames == nullptr) return Ref::steal(call_positional(callable, args, nargs));
  return Ref::steal(PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), kwnames));
}

// `o.astype(name)` with one of numpy's type names.
template <FixedText T>
Ref astype(PyObject* o) {
  PyObject* type = interned<T>();
  return type ? call_method<"astype">(o, type) : Ref();
}

// `value.reshape((value.size,))`.
Ref reshape_to_size(PyObject* value);
// The host's IndexError for a missing data argument of the whole-array helpers.
void raise_index_error();
// Raises the host's TypeError for a call that `params` (a Python parameter list) cannot bind;
// true when it binds.
bool binds(const char* qualname, const char* params, PyObject* const* args, size_t nargsf,
           PyObject* kwnames);
bool names_one_of(PyObject* kwnames, std::initializer_list<const char*> names);

// ---------------------------------------------------------------------------------------------
// Routines (vectorize.cpp, whole_array.cpp, casts.cpp, base.cpp) and their kernels

PyObject* check_arguments_kernel(PyObject*, PyObject* const* args, size_t nargsf,
                                 PyObject* kwnames);
PyObject* vectorize_kernel(PyObject* registry, PyObject* const* args, Py_ssize_t);
Ref make_wrapper(PyObject* registry, PyObject* func);

inline constexpr char kFloatVectorizeParams[] = "func, coerce_inf, default, *args, **kwargs";
inline constexpr char kStringVectorizeParams[] = "func, default, *args, **kwargs";
// `data` holds the data argument, the further positional arguments (`ndata` in all) and then
// the values of `kwnames`.
Ref run_float_vectorize(State& st, PyObject* func, PyObject* coerce_inf, PyObject* default_value,
                        PyObject* const* data, Py_ssize_t ndata, PyObject* kwnames);
// run_float_vectorize where its native loops take the call (float64_loop_result,
// integer_loop_result); null with no exception set where they do not.
Ref run_float_vectorize_native(State& st, PyObject* func, PyObject* coerce_inf,
                               PyObject* default_value, PyObject* const* data, Py_ssize_t ndata,
                               PyObject* kwnames);
Ref run_string_vectorize(PyObject* registry, PyObject* func, PyObject* default_value,
                         PyObject* const* data, Py_ssize_t ndata, PyObject* kwnames);
// Whether float_vectorize reads `value` as itself: numbers of the host and of numpy, and numeric
// or boolean arrays of at most one dimension.
bool numeric_unchanged(PyObject* value);
// float_vectorize's reading of a data argument.
Ref run_numeric_reading(State& st, PyObject* value);
// float_vectorize's scan of a float64 result for invalid cells.
int run_float64_has_invalid(PyArrayObject* a, bool inf_counts);
PyObject* float_vectorize_kernel(PyObject* registry, PyObject* const* args, size_t nargsf,
                                 PyObject* kwnames);
PyObject* string_vectorize_kernel(PyObject* registry, PyObject* const* args, size_t nargsf,
                                  PyObject* kwnames);

// The loop paths below run only where numpy_routines_own(st) holds, decided before data[0] was
// read (a decision may run a caller's code), and for a call without keyword arguments.
//
// float_vectorize's float64 loop path (float64_loops.cpp): what `func` gives for `data` when
// the call is one of numpy's own routines that the path runs natively over a float or a column
// of floats (`column`: data[0] read as a column, or null where no column reads it), before the
// invalid-cell step; null with no exception set when it is not.
Ref float64_loop_result(State& st, NumpyState& numpy, PyObject* func, PyObject* const* data,
                        Py_ssize_t ndata, const Column* column);
// float_vectorize(numpy.array, coerce_inf, default, value), the library's cast, over a column
// read here (columns.h) with a number for `default`, where the caller found `func` to be
// numpy's own array: the filled copy, in one pass, that numpy's array and the invalid-cell step
// make of it (of a float32 or float16 array without a gap, numpy's copy of it); null with no
// exception set where it does not run.
Ref cast_native(NumpyState& numpy, PyObject* coerce_inf, PyObject* default_value, Py_ssize_t ndata,
                const Column& column);
// Whether numpy's namespace still holds the routines the loop paths stand in for, decided
// again after each change of it; false (with no exception set) while it does not.
bool numpy_routines_own(State& st);
// Whether the module's to_int is still the helpers' to_int it imported, on the same decision.
bool to_int_own(State& st);
// float_vectorize's integer loop path (integer_loops.cpp): numpy's NaN-ignoring sums, products,
// running totals and extremes, its element-wise maps and its rounding of integer and boolean
// arrays and numpy scalars; null with no exception set where it does not run.
Ref integer_loop_result(State& st, PyObject* func, PyObject* const* data, Py_ssize_t ndata,
                        const Column* column);
// The value of an exact Python int within 64 signed bits; false (with no exception set) for any
// other value.
bool int64_value(PyObject* value, long long& out);
// `v` as a double, when the double holds it as it is (within 2**53 either side of 0).
bool exact_double(long long v, double& out);
// Finds what `u` (a ufunc of `nin` inputs) runs for the cells of each boolean and integer type
// (u.cells); false with an exception set.
bool find_cell_loops(UfuncLoop& u, int nin);
// Finds numpy's routines and loops for the float64 loop path and watches numpy's namespace;
// false with an exception set.
bool setup_float64_loops(State& st, PyObject* numpy);

Ref run_cast_np_array(State& st, PyObject* value);
Ref run_cast_int(PyObject* registry, PyObject* value, PyObject* default_value);
Ref run_cast_string(PyObject* value, PyObject* default_value);
Ref run_cast_date(PyObject* registry, PyObject* value, PyObject* default_value,
                  PyObject* only_date);
PyObject* cast_np_array_kernel(PyObject* registry, PyObject* const* args, Py_ssize_t);
PyObject* cast_date_kernel(PyObject* registry, PyObject* const* args, Py_ssize_t);
PyObject* cast_int_kernel(PyObject* registry, PyObject* const* args, Py_ssize_t);
PyObject* cast_string_kernel(PyObject*, PyObject* const* args, Py_ssize_t);

}  // namespace qx::expression::functions::registry
