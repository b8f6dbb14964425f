// The compiled form of an expression tree: the tree of a syntax entry flattened once into a
// program of postfix steps and run with one value stack and no frame per node. A parsed entry
// keeps its program (SyntaxEntry::program); a tree converted from a caller's lark trees is
// compiled for the one evaluation it is given to (evaluate_converted, evaluator.h).
//
// Values stay unboxed between steps: a host float, a 64-bit int or a bool that a step
// computes natively is kept as a C++ number (ops::Scalar) and becomes a Python object only
// where one must exist: an operand of an operation the host or numpy computes, an argument of
// a call, an element of an array literal, the result. A value that came in as an object (a
// variable, a literal, a call's result) keeps that object, so passing it on gives the very
// same object.
//
// The order of evaluation is the methods of Eval's (evaluator.h), with the operations of
// evaluator_steps.h and the native kernels of operators.h: a node's operands left to right,
// then its operation; a conditional's condition, then one branch; a call's function looked up
// before its arguments. A converted tree is read as the methods read the caller's objects:
// a leaf's `value` and a call's name when the evaluation reaches them, a child that is no
// node through lark's dispatch, a node of another shape than its operation reads (or whose
// `children` is not a list or tuple) by the object walk (object_op), a node of an unknown
// kind through the instance's method of its `data`.
//
//   Program* p = entry.program();   // compiled on first need
//   Ref value = p->run(st, entry, {.mapping = variables}, functions);
//
// Threads: every call needs the GIL.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <span>
#include <vector>

#include "common/ref.h"
#include "syntax/symbols.h"

namespace qx::expression {

class Context;
class SyntaxEntry;
struct InterpreterState;

// Where a run reads its variables: either one owned reference per slot (Program::slot_names
// order; null for a name the caller did not pass), or a mapping, looked up by name when the
// evaluation reaches the variable. A run takes a slot's reference at the variable's last use
// (leaving null), so that an array held nowhere else (a converted argument) may take the result
// of an operation on it, as a temporary does.
struct Variables {
  PyObject** slots = nullptr;
  PyObject* mapping = nullptr;
};

class Program {
 public:
  Program() = default;
  // A program whose steps take their memory from `memory` (one evaluation's).
  explicit Program(std::pmr::memory_resource* memory) : steps_(memory) {}

  // Compiles into `p` (new) the program of an entry's tree, `op` applied to node 0 (its own
  // kind, or the operation of the method of Eval it is given to). Throws std::bad_alloc; false
  // with an exception set when a name cannot be made.
  static bool compile(SyntaxEntry& entry, syntax::Kind op, Program& p);

  // The names that the variable nodes (cpp_var, str_var) read, quotes removed, each once, in
  // the order of their first node.
  std::span<const Ref> slot_names() const noexcept {
    return {slot_names_.data(), slot_names_.size()};
  }

  // Once per program, at its second run: each slot name that equals an interned key of `args`
  // (an exact dict of exact str keys) becomes that key, so that later lookups in dicts keyed by
  // the same interned names (as a caller's literals and keyword names are) match by identity.
  void adopt_interned_keys(PyObject* args) {
    // A text solved once pays nothing: the keys are adopted at its second run.
    if (runs_before_adopting_ == 0 || --runs_before_adopting_ > 0) return;
    adopt_now(args);
  }

  // Where the value of a slot may go as itself: only operators read it; it is an argument of
  // calls (as itself, or as the value of a conditional or of `and`/`or` that is one); or
  // anywhere else too (an array literal, a call that spreads it), where it may end up inside
  // another value.
  enum class Reach : std::uint8_t { operators, calls, anywhere };
  Reach reach(size_t i) const noexcept { return reach_[i]; }

  // The value of the expression: a new reference, or null with an exception set.
  Ref run(InterpreterState& st, SyntaxEntry& entry, const Variables& variables,
          PyObject* functions);
  // The same with the variables and the function table of `ctx` (read on first need), or
  // with `slots` when not null.
  Ref run(Context& ctx, SyntaxEntry& entry, PyObject** slots);
  // run over `slots`, some of whose values are the caller's arrays, read in place rather than
  // copied: those that `lent` lists, by slot (null for the other slots), each under one slot
  // alone. The engine's C++ and numpy's C loops read them where they lie; each step that takes
  // one is judged when it runs, and what would hand it to Python-level code is handed a copy:
  // - a call of a function of ours that reads its arrays in place (reads_in_place,
  //   common/function.h) is made by its in-place kernel over the arrays themselves;
  // - an operator is handed them as they are beside numbers, texts, None and other exact arrays,
  //   which numpy's C loops take, while the module's function that applies it (in, not in, or,
  //   and, not), if one does, is its own;
  // - any other step that takes one (a call the in-place kernel did not take, any other
  //   callable, an operator beside an object whose own methods take part or applied by a
  //   function a caller bound in the module) is handed a copy, which the rest of the run then
  //   reads in that slot's place (the run updates `slots` and `lent`), as a run over copies made
  //   when the solve began reads the one copy that such a step may have changed.
  Ref run_lending(InterpreterState& st, SyntaxEntry& entry, PyObject** slots,
                  std::span<PyObject*> lent, PyObject* functions);

  template <class F>
  void refs(F&& f) {
    for (Ref& r : slot_names_) f(r);
    for (FunctionMemo& m : function_memos_) {
      f(m.table);
      f(m.function);
    }
  }

 private:
  enum class Op : std::uint8_t {
    constant,       // True, False or None (`kind`)
    literal,        // the number or text of token `arg`
    variable,       // slot `arg`
    unary,          // atom_neg, atom_pos, atom_not
    binary,         // an operator of two operands (`kind`)
    jump_if_false,  // pops a condition; goes to step `arg` when it is false
    jump,           // goes to step `arg`
    function,       // the function table's entry for the NAME token `arg`
    call,           // calls the function below `arg` arguments
    array,          // an array of the top `arg` values
    list,           // a list of the top `arg` values
    call_star,      // calls the function below the top value with that value's items
    array_value,    // an array of the top value
    // Converted trees: the caller's objects, read as the evaluation reaches them.
    leaf,      // leaf `kind` of node `arg`: the `value` of its first child, converted
    named,     // the function table's entry for the `value` of node `arg`'s first child
    visit,     // the child object `arg` (`token`: a token's) through lark's dispatch
    object,    // the child object `arg` (`token`: a token's) as it is
    objects,   // operation `kind` applied to node `arg` by the object walk
    dispatch,  // node `arg` of an unknown kind: its method's value, then over the next step
               // (a jump past its children's steps); for lark's default method, on to them
  };
  struct Step {
    Op op;
    syntax::Kind kind;
    bool last;   // a variable's last use: no later step reads its slot
    bool token;  // visit, object: `arg` is a token's id, not an object child's
    std::uint32_t arg;
  };
  // What the function table gave a function step, kept while the table is the same dict and
  // unchanged (common/originals.h: dict_stamp).
  struct FunctionMemo {
    Ref table;
    std::uint64_t stamp = 0;
    Ref function;
  };
  friend class Compiler;
  friend Ref evaluate_converted(Context& ctx, SyntaxEntry& entry, syntax::Kind op);

  // The function table's entry for the NAME token of function step `step`; borrowed from the
  // memo or the table while the table holds it, or null with an exception set.
  Ref function_at(std::uint32_t step, SyntaxEntry& entry, PyObject* functions);

  void adopt_now(PyObject* args);

  // run's steps, run inside `guarded`; with kLends, over the caller's arrays that `lent` lists
  // (run_lending).
  template <bool kLends>
  PyObject* run_steps(Context& ctx, SyntaxEntry& entry, PyObject** slots,
                      std::span<PyObject*> lent);

  // The value of a step that reads a converted tree's objects (named ... dispatch), or null with
  // an exception set; null with `skip` set for a dispatch that goes on to the node's children.
  // Kept out of the loop that runs the common steps, which stays small enough to be compiled
  // with its native kernels inline.
  [[gnu::noinline]] static Ref converted_value(const Step& s, Context& ctx, SyntaxEntry& entry,
                                               bool* skip);

  std::pmr::vector<Step> steps_;
  RefVector<Ref> slot_names_;
  std::vector<Reach> reach_;                // by slot
  RefVector<FunctionMemo> function_memos_;  // by step, when there is a function step
  std::uint32_t max_stack_ = 0;
  std::uint8_t runs_before_adopting_ = 2;  // adopt_interned_keys acts when it reaches 0
};

}  // namespace qx::expression
