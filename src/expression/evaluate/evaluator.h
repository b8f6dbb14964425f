// evaluate/: parsing into cached syntax entries and evaluating them. syntax_entry.h holds the
// parse cache and the entries (the C++ tree and its lark view); evaluator_program.h compiles an
// entry's tree into a flat program, the path of every tree the engine holds; this file walks
// trees given as Python objects; the steps both share are in evaluator_steps.h, the operators'
// native kernels in operators.h. The state all of them read (state.h) lives in the interpreter
// module, which fills it; nothing here names the code of interpreter/, engine/ or functions/:
// they call in, and the function library is reached only through the table a call node reads.
//
// The evaluator of the interpreter module, in two layers (evaluator_program.cpp and
// evaluator_objects.cpp; the steps both take are in evaluator_steps.h):
//
//  - the program of a syntax entry (evaluator_program.h) evaluates with one value stack and
//    no native recursion that the depth of the text drives. It serves evaluate_expression,
//    the facade and, through evaluate_converted, the methods of Eval when the instance
//    evaluates natively: a lark tree they are given is converted and its program run.
//  - object_op runs one operation of Eval on a tree given as Python objects, step by step as
//    the method is defined: for instances of subclasses of Eval that redefine an operation
//    (their operations then call each other through the instance's attributes, so every
//    redefinition is seen), for nodes of hand-made trees whose shape the program does not
//    take (children that are not a list or tuple, a wrong number of children), and for
//    objects that are not lark trees.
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

// The value of node 0 of a converted entry (convert_tree) under `op`, the operation applied to
// it: its own kind for a whole evaluation, or the operation of the method called (Eval.add(tree)
// applies `add` to whatever node it is given). Kind::arguments stands for a node without an
// operation (the list of its children's values), Kind::unknown for a node whose operation its
// `data` names. The entry's program is compiled for this evaluation.
Ref evaluate_converted(Context& ctx, SyntaxEntry& entry, syntax::Kind op);

// How one operation reaches the instance's others: through its attributes (`self.visit(...)`,
// `self._binary_op_visit(...)`, ...) for an instance that evaluates through method calls, or
// directly.
class Host {
 public:
  Host(Context& context, bool through_methods) : ctx(context), through_methods_(through_methods) {}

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
// lark's dispatch of an object for an instance that evaluates natively: a lark tree is
// converted and evaluated; anything else goes to getattr(instance, obj.data)(obj).
Ref visit_object(Context& ctx, PyObject* tree);

// 1 when `self` evaluates through method calls (it is no Eval, or an operation is redefined
// on it, its class or Eval), 0 when natively, -1 with an exception set.
int evaluates_through_methods(InterpreterState& st, PyObject* self);

}  // namespace qx::expression
