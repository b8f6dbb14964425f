// The steps both of the evaluator's walks take (evaluator.cpp walks the C++ tree,
// evaluator_objects.cpp a tree of Python objects): looking names up, calling, making arrays
// and applying the operators of the node kinds. Each returns a new reference, or null with an
// exception set.
#pragma once

#include "common/ref.h"
#include "expression/evaluate/operators.h"
#include "syntax/symbols.h"

namespace qx::expression {

class Context;
struct InterpreterState;

namespace steps {

// What lookup() does past a hit in an exact dict: a miss (`missed` true: the dict had no such
// key, or failed), or any other mapping.
Ref lookup_otherwise(PyObject* mapping, PyObject* key, const char* message, bool missed);

// `mapping[key]`; on a KeyError of the lookup, KeyError(message % key) raised from it.
inline Ref lookup(PyObject* mapping, PyObject* key, const char* message) {
  if (!PyDict_CheckExact(mapping)) return lookup_otherwise(mapping, key, message, false);
  PyObject* value = PyDict_GetItemWithError(mapping, key);
  if (value != nullptr) return Ref::borrow(value);
  return lookup_otherwise(mapping, key, message, true);
}

// `func(*args)`.
Ref call_star(PyObject* func, PyObject* args);

// np.array(values).
Ref array_of(InterpreterState& st, PyObject* values);

constexpr bool is_binary(syntax::Kind op) {
  using syntax::Kind;
  switch (op) {
    case Kind::logical_or:
    case Kind::logical_and:
    case Kind::comparison_equal:
    case Kind::comparison_not_equal:
    case Kind::comparison_less_equal:
    case Kind::comparison_less_than:
    case Kind::comparison_greater_equal:
    case Kind::comparison_greater_than:
    case Kind::within_not_in:
    case Kind::within_in:
    case Kind::add:
    case Kind::sub:
    case Kind::mul:
    case Kind::div:
    case Kind::floor_div:
    case Kind::mod:
      return true;
    default:
      return false;
  }
}

constexpr bool is_division(syntax::Kind op) {
  using syntax::Kind;
  return op == Kind::div || op == Kind::floor_div || op == Kind::mod;
}

constexpr ops::Division division_of(syntax::Kind op) {
  using syntax::Kind;
  return op == Kind::div ? ops::Division::true_divide
         : op == Kind::floor_div ? ops::Division::floor_divide
                                 : ops::Division::remainder;
}

// The module's operator function for `op` (within_in, within_not_in, logical_or, logical_and,
// atom_not; `right` null for atom_not) applied to the operands.
Ref operator_function(Context& ctx, syntax::Kind op, PyObject* left, PyObject* right);

// The numpy routines of the evaluation (the interpreter module's).
ops::NumpyRoutines& numpy_of(Context& ctx) noexcept;

// The value of a two-operand node of kind `op`, its operands evaluated. `reuse`: the operands
// are the evaluator's own references (see ops::add).
inline Ref apply_binary(Context& ctx, syntax::Kind op, PyObject* left, PyObject* right,
                        bool reuse = false) {
  using syntax::Kind;
  switch (op) {
    case Kind::add: return ops::add(left, right, reuse);
    case Kind::sub: return ops::subtract(left, right, reuse);
    case Kind::mul: return ops::multiply(left, right, reuse);
    case Kind::div:
    case Kind::floor_div:
    case Kind::mod: return ops::divide(numpy_of(ctx), division_of(op), left, right, reuse);
    case Kind::comparison_equal: return ops::compare(left, right, Py_EQ);
    case Kind::comparison_not_equal: return ops::compare(left, right, Py_NE);
    case Kind::comparison_less_equal: return ops::compare(left, right, Py_LE);
    case Kind::comparison_less_than: return ops::compare(left, right, Py_LT);
    case Kind::comparison_greater_equal: return ops::compare(left, right, Py_GE);
    case Kind::comparison_greater_than: return ops::compare(left, right, Py_GT);
    default: return operator_function(ctx, op, left, right);
  }
}

// The value of a prefix node (atom_not, atom_neg, atom_pos), its operand evaluated.
inline Ref apply_unary(Context& ctx, syntax::Kind op, PyObject* value) {
  using syntax::Kind;
  switch (op) {
    case Kind::atom_neg: return ops::negative(value);
    case Kind::atom_pos: return ops::positive(value);
    default: return operator_function(ctx, Kind::atom_not, value, nullptr);
  }
}

// numpy's routine behind a division node (div, floor_div, mod).
PyObject* division_ufunc(InterpreterState& st, syntax::Kind op);

// Whether `f` (what getattr(instance, data) gave) is lark's __default__ bound to `instance`.
bool is_default(InterpreterState& st, PyObject* f, PyObject* instance);
// What lark's _visit_tree does with the method it found: f.visit_wrapper(f, tree.data,
// tree.children, tree.meta) when f has a wrapper, else f(tree).
Ref call_visit_target(PyObject* f, PyObject* tree);

}  // namespace steps
}  // namespace qx::expression
