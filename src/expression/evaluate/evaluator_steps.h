// The steps both of the evaluator's layers take (evaluator_program.cpp runs the program of a
// C++ tree, evaluator_objects.cpp walks a tree of Python objects): looking names up, calling,
// making arrays and applying the operators of the node kinds. Each returns a new reference, or
// null with an exception set.
#pragma once

#include "common/messages.h"
#include "common/nesting.h"
#include "common/ref.h"
#include "expression/evaluate/operators.h"
#include "syntax/symbols.h"
#include "syntax/tree.h"

namespace qx::expression {

class SyntaxEntry;
struct InterpreterState;

// What one evaluation reads: the Eval instance it serves (if any), the variables mapping and
// the function table. With an instance, both are read from its attributes on first use, as
// the methods read `self.variables` and `self.functions`.
class Context {
 public:
  Context(InterpreterState& state, PyObject* self) : st(state), self_(self) {}
  Context(InterpreterState& state, PyObject* variables, PyObject* functions)
      : st(state),
        self_(nullptr),
        variables_(Ref::borrow(variables)),
        functions_(Ref::borrow(functions)) {}

  InterpreterState& st;

  // Borrowed, or null with an exception set.
  PyObject* variables() { return variables_ ? variables_.get() : read_variables(); }
  PyObject* functions() { return functions_ ? functions_.get() : read_functions(); }
  // The Eval instance; without one, an instance made from the variables on first need.
  PyObject* instance();

 private:
  PyObject* read_variables();
  PyObject* read_functions();

  PyObject* self_;
  Ref variables_;
  Ref functions_;
  Ref made_;
};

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
    case Kind::mod: return true;
    default: return false;
  }
}

constexpr bool is_division(syntax::Kind op) {
  using syntax::Kind;
  return op == Kind::div || op == Kind::floor_div || op == Kind::mod;
}

constexpr ops::Division division_of(syntax::Kind op) {
  using syntax::Kind;
  return op == Kind::div         ? ops::Division::true_divide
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
// A caller's value that holds itself (or nests past the recursion limit) is refused as it is
// read: numpy's operators and truth tests on it would recurse on the C stack with no check.
inline Ref variable(Context& ctx, PyObject* name) {  // _cpp_var
  PyObject* variables = ctx.variables();
  if (variables == nullptr) return Ref();
  Ref value = steps::lookup(variables, name, messages::kVariableNotFound);
  if (value && !check_nesting(value.get(), "")) return Ref();
  return value;
}
Ref number_of(PyObject* value);  // _number
Ref str_of(PyObject* name);      // _str
// What the evaluators keep for a token of a parsed entry, derived once (borrowed from the
// entry): the value of a number, the text of a text literal, the name of a quoted variable.
// Texts from input are never interned: an interned string lives for the rest of the process
// on 3.12 and later.
PyObject* literal_of(SyntaxEntry& e, syntax::TokenId t, syntax::Kind kind);

}  // namespace qx::expression
