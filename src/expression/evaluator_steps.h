// The steps both of the evaluator's walks take (evaluator.cpp walks the C++ tree,
// evaluator_objects.cpp a tree of Python objects): looking names up, calling, making arrays
// and applying the operators of the node kinds. Each returns a new reference, or null with an
// exception set.
#pragma once

#include "common/ref.h"
#include "syntax/symbols.h"

namespace qx::expression {

class Context;
struct InterpreterState;

namespace steps {

// `mapping[key]`; on a KeyError of the lookup, KeyError(message % key) raised from it.
Ref lookup(PyObject* mapping, PyObject* key, const char* message) noexcept;

// `func(*args)`.
Ref call_star(PyObject* func, PyObject* args) noexcept;

// np.array(values).
Ref array_of(InterpreterState& st, PyObject* values) noexcept;

bool is_binary(syntax::Kind op) noexcept;
bool is_division(syntax::Kind op) noexcept;

// The value of a two-operand node of kind `op`, its operands evaluated. `reuse`: the operands
// are the evaluator's own references (see ops::add).
Ref apply_binary(Context& ctx, syntax::Kind op, PyObject* left, PyObject* right,
                 bool reuse = false) noexcept;
// The value of a prefix node (atom_not, atom_neg, atom_pos), its operand evaluated.
Ref apply_unary(Context& ctx, syntax::Kind op, PyObject* value) noexcept;
// numpy's routine behind a division node (div, floor_div, mod).
PyObject* division_ufunc(InterpreterState& st, syntax::Kind op) noexcept;

// Whether `f` (what getattr(instance, data) gave) is lark's __default__ bound to `instance`.
bool is_default(InterpreterState& st, PyObject* f, PyObject* instance) noexcept;
// What lark's _visit_tree does with the method it found: f.visit_wrapper(f, tree.data,
// tree.children, tree.meta) when f has a wrapper, else f(tree).
Ref call_visit_target(PyObject* f, PyObject* tree) noexcept;

}  // namespace steps
}  // namespace qx::expression
