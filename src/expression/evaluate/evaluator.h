// The evaluator of the interpreter module, in two layers (evaluator.cpp and
// evaluator_objects.cpp; the steps both take are in evaluator_steps.h):
//
//  - evaluate_tree walks the C++ tree of a syntax entry (syntax_entry.h) with an explicit
//    stack: one switch over node kinds, values as owned references, no Python frame per node
//    and no native recursion that the depth of the text drives. It serves evaluate_expression,
//    the facade (evaluate_entry) and the methods of Eval when the instance evaluates natively.
//  - object_op runs one operation of Eval on a tree given as Python objects, step by step as
//    the method is defined: for instances of subclasses of Eval that redefine an operation
//    (their operations then call each other through the instance's attributes, so every
//    redefinition is seen), for hand-made trees whose shape the first layer does not take
//    (children that are not a list or tuple, a wrong number of children), and for objects that
//    are not lark trees.
//
// An instance of Eval evaluates natively unless its class, a class between it and Eval, the
// instance itself, or a change of Eval after import defines one of the names in
// EvalClass::override_names.
#pragma once

#include "common/messages.h"
#include "common/nesting.h"
#include "common/ref.h"
#include "expression/evaluate/evaluator_steps.h"
#include "expression/evaluate/syntax_entry.h"
#include "syntax/symbols.h"

namespace qx::expression {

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

// The value of node 0 of `entry` under `op`, the operation applied to it: its own kind for a
// whole evaluation, or the operation of the method called (Eval.add(tree) applies `add` to
// whatever node it is given). Kind::arguments stands for a node without an operation (the
// list of its children's values), Kind::unknown for a node whose operation its `data` names.
Ref evaluate_tree(Context& ctx, SyntaxEntry& entry, syntax::Kind op);

// How one operation reaches the instance's others: through its attributes (`self.visit(...)`,
// `self._binary_op_visit(...)`, ...) for an instance that evaluates through method calls, or
// directly.
class Host {
 public:
  Host(Context& context, bool through_methods)
      : ctx(context), through_methods_(through_methods) {}

  Context& ctx;

  Ref visit(PyObject* tree);
  Ref unary_op_visit(PyObject* tree);
  Ref binary_op_visit(PyObject* tree);  // a tuple (left value, right value)
  Ref cpp_var(PyObject* name);
  Ref str(PyObject* name);
  Ref number(PyObject* value);
  Ref fix_div_by_zero(PyObject* div_func, PyObject* left, PyObject* right);
  Ref functions();

 private:
  bool through_methods_;
};

// Operation `op` of Eval (a node kind; Kind::arguments for lark's visit_children) applied to
// the object `tree`, as the method of that name is defined.
Ref object_op(Host& host, syntax::Kind op, PyObject* tree);
// The operand routines and the leaves' conversions, as the methods of those names define them.
Ref unary_op_visit(Host& host, PyObject* tree);
Ref binary_op_visit(Host& host, PyObject* tree);
// A caller's value that holds itself (or nests past the recursion limit) is refused as it is
// read: numpy's operators and truth tests on it would recurse on the C stack with no check.
inline Ref variable(Context& ctx, PyObject* name) {  // _cpp_var
  PyObject* variables = ctx.variables();
  if (variables == nullptr) return Ref();
  Ref value = steps::lookup(variables, name, messages::kVariableNotFound);
  if (value && !check_nesting(value.get(), "")) return Ref();
  return value;
}
Ref number_of(PyObject* value);               // _number
Ref str_of(PyObject* name);                   // _str
// What the evaluators keep for a token of a parsed entry, derived once (borrowed from the
// entry): the value of a number, the text of a text literal, the name of a quoted variable.
// Texts from input are never interned: an interned string lives for the rest of the process
// on 3.12 and later.
PyObject* literal_of(SyntaxEntry& e, syntax::TokenId t, syntax::Kind kind);
// lark's dispatch of an object for an instance that evaluates natively: a lark tree is
// converted and evaluated; anything else goes to getattr(instance, obj.data)(obj).
Ref visit_object(Context& ctx, PyObject* tree);

// 1 when `self` evaluates through method calls (it is no Eval, or an operation is redefined
// on it, its class or Eval), 0 when natively, -1 with an exception set.
int evaluates_through_methods(InterpreterState& st, PyObject* self);

}  // namespace qx::expression
