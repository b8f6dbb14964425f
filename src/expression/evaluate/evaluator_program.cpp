// Compiling a parsed tree into a flat program, and running it (see evaluator_program.h).
#include "expression/evaluate/evaluator_program.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/errors.h"
#include "common/function.h"
#include "common/messages.h"
#include "common/names.h"
#include "common/numpy.h"
#include "common/originals.h"
#include "expression/evaluate/evaluator.h"
#include "expression/evaluate/evaluator_steps.h"
#include "expression/evaluate/native_steps.h"
#include "expression/evaluate/operators.h"
#include "expression/evaluate/state.h"
#include "expression/evaluate/syntax_entry.h"

namespace qx::expression {

using syntax::Child;
using syntax::Kind;
using syntax::NodeId;
using syntax::TokenId;

// ---------------------------------------------------------------------------------------------
// Compiling

// Walks the tree once in pre-order with an explicit stack (trees are up to syntax::kMaxDepth
// deep) and emits each node's steps after its operands', in the order of evaluation.
class Compiler {
 public:
  explicit Compiler(SyntaxEntry& entry,
                    std::pmr::memory_resource* memory = std::pmr::get_default_resource())
      : entry_(entry), tree_(entry.tree()), converted_(entry.converted()), frames_(memory) {}

  // False with an exception set when a name cannot be made.
  bool run(Program& p, Kind op) {
    p_ = &p;
    // Sized once for the usual formula: a step per node (and a jump or two per conditional),
    // a few names.
    frames_.reserve(std::min<std::uint32_t>(tree_.depth() + 1, 4096));
    p.steps_.reserve(tree_.size() + 8);
    if (!converted_) {
      p.slot_names_.reserve(kFewSlots);
      p.reach_.reserve(kFewSlots);
      views_.reserve(kFewSlots);
    }
    frames_.push_back({0, 0, 0, op});
    while (!frames_.empty()) {
      if (!step()) return false;
    }
    p.max_stack_ = max_depth_;
    // Jumps only go forward, so a slot read by no later step is read by no step run later.
    std::vector<bool> seen(p.slot_names_.size());
    for (auto it = p.steps_.rbegin(); it != p.steps_.rend(); ++it) {
      if (it->op != Program::Op::variable || seen[it->arg]) continue;
      seen[it->arg] = true;
      it->last = true;
    }
    return true;
  }

 private:
  struct Frame {
    NodeId node;
    std::uint32_t stage;
    std::uint32_t mark;  // the jump that a conditional or a node of an unknown kind patches next
    Kind op;             // the operation applied to the node
  };

  void emit(Program::Op op, Kind kind, std::uint32_t arg, int stack_change, bool token = false) {
    p_->steps_.push_back({op, kind, false, token, arg});
    depth_ += stack_change;
    max_depth_ = std::max(max_depth_, depth_);
  }
  std::uint32_t here() const { return static_cast<std::uint32_t>(p_->steps_.size()); }

  // A child of the node being compiled: a node's steps, or a child object's value through
  // lark's dispatch.
  void enter(Child c) {
    if (c.is_node()) {
      frames_.push_back({c.index(), 0, 0, tree_.kind(c.index())});
    } else {
      emit(Program::Op::visit, Kind::unknown, c.index(), +1, c.is_token());
    }
  }

  // The top frame's node evaluated by the object walk.
  bool by_objects(Kind op) {
    emit(Program::Op::objects, op, frames_.back().node, +1);
    frames_.pop_back();
    return true;
  }

  // Whether node n has the children operation's steps read: a list or tuple of them, `count`
  // of them (or at least that many). A parsed tree always has; a converted one may not.
  bool shaped(NodeId n, std::uint32_t count, bool at_least) const {
    const syntax::Node& node = tree_.node(n);
    if (node.opaque) return false;
    return at_least ? node.child_count >= count : node.child_count == count;
  }

  // Whether the children of `c` are evaluated one by one as the elements of a list of values
  // (a call's arguments, an array literal's elements): an `arguments_list` or `arguments` node.
  bool spreads(Child c) const {
    if (!c.is_node()) return false;
    const Kind kind = tree_.kind(c.index());
    return (kind == Kind::arguments_list || kind == Kind::arguments) && shaped(c.index(), 0, true);
  }

  // Enters the next child of `list` as an element of a list of values (frame f's stage counts
  // them): a node's value, and a child object through lark's dispatch under an `arguments_list`,
  // else as it is. False when none is left.
  bool next_element(Frame& f, NodeId list) {
    auto items = tree_.children(list);
    if (f.stage >= items.size()) return false;
    const Child c = items[f.stage++];
    if (c.is_node() || tree_.kind(list) == Kind::arguments_list) {
      enter(c);
    } else {
      emit(Program::Op::object, Kind::unknown, c.index(), +1, c.is_token());
    }
    return true;
  }

  // A leaf: the text of its token, or the `value` of its first child for a converted tree.
  bool leaf(NodeId n, Kind op) {
    if (!shaped(n, 1, true)) return by_objects(op);
    const Child first = tree_.children(n)[0];
    if (!converted_ &&
        (!first.is_token() || (op == Kind::str_var && tree_.text(first.index()).size() < 2))) {
      return by_objects(op);
    }
    frames_.pop_back();  // the frames left are the leaf's ancestors
    if (converted_) {
      emit(Program::Op::leaf, op, n, +1);
    } else if (op == Kind::cpp_var || op == Kind::str_var) {
      return variable(first.index(), op);
    } else {
      emit(Program::Op::literal, op, first.index(), +1);
    }
    return true;
  }

  // The slot of a variable token: its name's, made the first time the name is seen. Names are
  // compared as the UTF-8 text of the source, which equals the str's comparison.
  bool variable(TokenId t, Kind kind) {
    std::string_view name = tree_.text(t);
    const bool quoted = kind == Kind::str_var;
    if (quoted) name = name.substr(1, name.size() - 2);  // the quotes (leaf() saw both)
    std::uint32_t slot = slot_of(name);
    if (slot == kNewSlot) {
      PyObject* text = entry_.token_text(t);
      if (text == nullptr) return false;
      Ref value;
      if (quoted) {
        PyObject* kept = entry_.literal(t);
        value = kept ? Ref::borrow(kept) : str_of(text);
        if (!value) return false;
        if (!kept && entry_.keep_literal(t, Ref::borrow(value.get())) == nullptr) return false;
      } else {
        value = Ref::borrow(text);
      }
      slot = static_cast<std::uint32_t>(p_->slot_names_.size());
      p_->slot_names_.push_back(std::move(value));
      p_->reach_.push_back(Program::Reach::operators);
      views_.push_back(name);
      if (!index_.empty() || views_.size() > kLinearSlots) index_.emplace(name, slot);
    }
    note_reach(slot);
    emit(Program::Op::variable, kind, slot, +1);
    return true;
  }

  // Notes where the value of the node being entered (a variable's, in `slot`) may go as itself:
  // through the nodes that may give an operand's very object (a conditional's branch, `and`,
  // `or`) up to the first that makes a value of its own, which is an operator, the call of a
  // function step (its argument), or anything else (an array literal, a call that spreads it).
  // The frames on the stack are the node's ancestors, each at the child it is evaluating.
  void note_reach(std::uint32_t slot) {
    using Reach = Program::Reach;
    Reach& reach = p_->reach_[slot];
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      switch (it->op) {
        case Kind::function:
          if (it->mark != kNoCallStep && spreads(tree_.children(it->node)[1])) {
            if (reach == Reach::operators) reach = Reach::calls;
            return;
          }
          reach = Reach::anywhere;
          return;
        case Kind::array: reach = Reach::anywhere; return;
        case Kind::conditional:
          if (it->stage == 1) return;  // the condition
          break;
        case Kind::logical_or:
        case Kind::logical_and: break;
        default: return;
      }
    }
  }

  static constexpr std::uint32_t kNewSlot = ~std::uint32_t{0};
  // The `mark` of a converted tree's call, which names its function by an object, not by a
  // function step (a parsed tree's call marks the index of its function step).
  static constexpr std::uint32_t kNoCallStep = ~std::uint32_t{0};
  static constexpr size_t kLinearSlots = 32;
  static constexpr size_t kFewSlots = 8;

  std::uint32_t slot_of(std::string_view name) {
    if (views_.size() > kLinearSlots) {
      if (index_.empty()) {
        for (std::uint32_t i = 0; i < views_.size(); ++i) index_.emplace(views_[i], i);
      }
      auto it = index_.find(name);
      return it == index_.end() ? kNewSlot : it->second;
    }
    for (std::uint32_t i = 0; i < views_.size(); ++i) {
      if (views_[i] == name) return i;
    }
    return kNewSlot;
  }

  bool step() {
    Frame& f = frames_.back();
    const NodeId n = f.node;
    const Kind op = f.op;
    auto kids = tree_.children(n);
    using Op = Program::Op;
    switch (op) {
      case Kind::true_:
      case Kind::false_:
      case Kind::null:
        emit(Op::constant, op, 0, +1);
        frames_.pop_back();
        return true;
      case Kind::number:
      case Kind::string:
      case Kind::cpp_var:
      case Kind::str_var: return leaf(n, op);
      case Kind::atom_not:
      case Kind::atom_neg:
      case Kind::atom_pos:
        if (f.stage++ == 0) {
          if (!shaped(n, 1, true)) return by_objects(op);
          enter(kids[0]);
        } else {
          emit(Op::unary, op, 0, 0);
          frames_.pop_back();
        }
        return true;
      case Kind::conditional:
        // value-if-true, condition, value-if-false: the condition first, then one branch.
        switch (f.stage++) {
          case 0:
            if (!shaped(n, 3, false)) return by_objects(op);
            enter(kids[1]);
            return true;
          case 1:
            f.mark = here();
            emit(Op::jump_if_false, op, 0, -1);
            enter(kids[0]);
            return true;
          case 2: {
            const std::uint32_t jump = here();
            emit(Op::jump, op, 0, -1);  // the other branch starts at the depth before this one
            p_->steps_[f.mark].arg = here();
            f.mark = jump;
            enter(kids[2]);
            return true;
          }
          default:
            p_->steps_[f.mark].arg = here();
            frames_.pop_back();
            return true;
        }
      case Kind::function:
      case Kind::array: {
        // The function first (by the name of the first child), then the values.
        const bool call = op == Kind::function;
        if (!shaped(n, call ? 2 : 1, true) || (call && !converted_ && !kids[0].is_token())) {
          return by_objects(op);
        }
        const Child values = kids[call ? 1 : 0];
        const bool spread = spreads(values);
        if (f.stage == 0) {
          if (call) {
            f.mark = converted_ ? kNoCallStep : here();
            emit(converted_ ? Op::named : Op::function, op, converted_ ? n : kids[0].index(), +1);
          }
          if (!spread) {
            f.stage = 1;
            enter(values);
            return true;
          }
        }
        if (!spread) {
          emit(call ? Op::call_star : Op::array_value, op, 0, call ? -1 : 0);
        } else {
          if (next_element(f, values.index())) return true;
          const auto count = static_cast<std::uint32_t>(tree_.children(values.index()).size());
          emit(call ? Op::call : Op::array, op, count,
               call ? -static_cast<int>(count) : 1 - static_cast<int>(count));
        }
        frames_.pop_back();
        return true;
      }
      case Kind::arguments_list:
      case Kind::arguments:
        // The list of the children's values.
        if (f.stage == 0 && !shaped(n, 0, true)) return by_objects(op);
        return values(f);
      default:
        if (steps::is_binary(op)) {
          if (f.stage == 0 && !shaped(n, 2, false)) return by_objects(op);
          if (f.stage < 2) {
            enter(kids[f.stage++]);
          } else {
            emit(Op::binary, op, 0, -1);
            frames_.pop_back();
          }
          return true;
        }
        // A node of an unknown kind: its method's value, or for lark's default method the
        // list of its children's values (by the object walk when they are not a list).
        if (f.mark == 0) {
          emit(Op::dispatch, op, n, +1);
          f.mark = here();
          emit(Op::jump, op, 0, -1);
          if (!shaped(n, 0, true)) {
            emit(Op::objects, Kind::arguments, n, +1);
            p_->steps_[f.mark].arg = here();
            frames_.pop_back();
            return true;
          }
        }
        return values(f);
    }
  }

  // The list of the values of frame f's node's children, one child per step; then patches the
  // jump of a node of an unknown kind past them.
  bool values(Frame& f) {
    if (next_element(f, f.node)) return true;
    const auto count = static_cast<std::uint32_t>(tree_.children(f.node).size());
    emit(Program::Op::list, f.op, count, 1 - static_cast<int>(count));
    if (f.mark != 0) p_->steps_[f.mark].arg = here();
    frames_.pop_back();
    return true;
  }

  SyntaxEntry& entry_;
  const syntax::Tree& tree_;
  const bool converted_;
  Program* p_ = nullptr;
  std::pmr::vector<Frame> frames_;
  std::vector<std::string_view> views_;                        // the slots' names, by slot
  std::unordered_map<std::string_view, std::uint32_t> index_;  // beyond kLinearSlots names
  int depth_ = 0;
  int max_depth_ = 0;
};

bool Program::compile(SyntaxEntry& entry, Kind op, Program& p) {
  Compiler compiler(entry);
  if (!compiler.run(p, op)) return false;
  auto calls = [](const Step& s) { return s.op == Op::function; };
  // Made once: a run that another run of the same program interrupts keeps its memo.
  if (std::any_of(p.steps_.begin(), p.steps_.end(), calls)) {
    p.function_memos_.resize(p.steps_.size());
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Running

namespace {

using ops::Scalar;

// A value between steps: a scalar the native kernels read, and the object it is, if one
// exists (owned).
struct Value {
  Scalar s;
  PyObject* o;
};

// The value stack, sized by the compiler; the values of common expressions fit on the C
// stack.
class Stack {
 public:
  explicit Stack(std::uint32_t capacity) {
    if (capacity > kInline) {
      heap_ = std::make_unique<Value[]>(capacity);
      data_ = heap_.get();
    }
  }
  ~Stack() noexcept(false) {  // drops references: see ~Ref
    if (!may_touch_interpreter()) return;
    while (size_ > 0) pop();
  }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  Value& top(std::uint32_t below = 0) { return data_[size_ - 1 - below]; }
  void push(Scalar s, PyObject* o) { std::construct_at(data_ + size_++, Value{s, o}); }
  // Pushes an object (a new reference; null fails).
  bool push(PyObject* o) {
    if (o == nullptr) return false;
    push(ops::read(o), o);
    return true;
  }
  void pop() { Py_XDECREF(data_[--size_].o); }
  void pop(std::uint32_t n) {
    while (n-- > 0) pop();
  }
  // The top value, its reference handed over.
  Value take() { return data_[--size_]; }
  // Puts `to` in place of `from` in every value that holds it.
  void replace(PyObject* from, PyObject* to) {
    for (std::uint32_t i = 0; i < size_; ++i) {
      if (data_[i].o == from) Py_SETREF(data_[i].o, Py_NewRef(to));
    }
  }

 private:
  static constexpr std::uint32_t kInline = 32;
  alignas(Value) std::byte inline_[kInline * sizeof(Value)];  // left unset until pushed
  std::unique_ptr<Value[]> heap_;
  Value* data_ = reinterpret_cast<Value*>(inline_);
  std::uint32_t size_ = 0;
};

bool is_scalar(const Value& v) { return v.s.type != Scalar::Type::other; }
bool is_array(const Value& v) { return !is_scalar(v) && v.o != nullptr && PyArray_Check(v.o); }

// The object of a value, made if it has none: borrowed (the value keeps it), or null with an
// exception set.
PyObject* boxed(Value& v) {
  if (v.o == nullptr) v.o = ops::box(v.s);
  return v.o;
}

// The host's truth of a value: 1, 0, or -1 with an exception set.
int truth_of(const Value& v) { return is_scalar(v) ? ops::truth(v.s) : PyObject_IsTrue(v.o); }

// A two-operand operation that the native kernels compute, or false.
[[gnu::always_inline]] inline bool native_binary(Kind op, const Scalar& a, const Scalar& b,
                                                 Scalar& out) {
  switch (op) {
    case Kind::add: return ops::native_arithmetic(ops::Arithmetic::add, a, b, out);
    case Kind::sub: return ops::native_arithmetic(ops::Arithmetic::subtract, a, b, out);
    case Kind::mul: return ops::native_arithmetic(ops::Arithmetic::multiply, a, b, out);
    case Kind::div:
    case Kind::floor_div:
    case Kind::mod: return ops::native_division(steps::division_of(op), a, b, out);
    case Kind::comparison_equal: return ops::native_compare(Py_EQ, a, b, out);
    case Kind::comparison_not_equal: return ops::native_compare(Py_NE, a, b, out);
    case Kind::comparison_less_equal: return ops::native_compare(Py_LE, a, b, out);
    case Kind::comparison_less_than: return ops::native_compare(Py_LT, a, b, out);
    case Kind::comparison_greater_equal: return ops::native_compare(Py_GE, a, b, out);
    case Kind::comparison_greater_than: return ops::native_compare(Py_GT, a, b, out);
    default: return false;
  }
}

// Whether the module's operator function for `op` (one that operator_own names) is still its
// own, whose native form the step may take: 1, 0, or -1 with an exception set.
int own_operator(InterpreterState& st, Kind op) {
  if (!check_originals(st)) return -1;
  return st.originals.own(operator_own(op)) ? 1 : 0;
}

// Whether one of the top n values of the stack is a caller's array that `lent` lists.
bool holds_lent(Stack& stack, std::uint32_t n, std::span<PyObject*> lent) {
  for (std::uint32_t i = 0; i < n; ++i) {
    PyObject* o = stack.top(i).o;
    if (o != nullptr && std::find(lent.begin(), lent.end(), o) != lent.end()) return true;
  }
  return false;
}

// Puts a copy of each caller's array that `lent` lists among the top n values of the stack in
// its place wherever the lending run holds it: on the stack, in its slot, and in `lent`, which no
// longer lists it (an array is lent under one slot, and the run's values that hold it are that
// slot's). False with an exception set.
[[gnu::noinline]] bool copy_lent(Stack& stack, std::uint32_t n, PyObject** slots,
                                 std::span<PyObject*> lent) {
  for (std::uint32_t i = 0; i < n; ++i) {
    PyObject* array = stack.top(i).o;
    if (array == nullptr) continue;
    auto found = std::find(lent.begin(), lent.end(), array);
    if (found == lent.end()) continue;
    const auto k = static_cast<size_t>(found - lent.begin());
    Ref copy = array_copy(array);
    if (!copy) return false;
    Ref held = Ref::steal(std::exchange(lent[k], nullptr));  // alive while replaced below
    stack.replace(array, copy.get());
    if (slots[k] == array) Py_SETREF(slots[k], Py_NewRef(copy.get()));
  }
  return true;
}

// Whether numpy's C routines and the engine's own C++ take `v` as an operand of an operator with
// no Python-level code: an exact array, a number, a text, None. Any other object's own methods
// run, and may be handed the operand beside it.
bool plain_operand(const Value& v) {
  if (is_scalar(v) || v.o == nullptr) return true;
  PyObject* o = v.o;
  PyTypeObject* t = Py_TYPE(o);
  return PyArray_CheckExact(o) || o == Py_None || t == &PyFloat_Type || t == &PyLong_Type ||
         t == &PyUnicode_Type || t == &PyBytes_Type || PyArray_CheckAnyScalarExact(o);
}

// Readies the top n values, the operands of an operator of kind `op`, for its step in a lending
// run: a caller's array among them stays as it is where numpy's C loops and the engine's C++
// alone read it (plain operands, and the module's own function for an operator that one
// applies), and is copied otherwise (copy_lent). False with an exception set.
bool hand_to_operator(InterpreterState& st, Kind op, Stack& stack, std::uint32_t n,
                      PyObject** slots, std::span<PyObject*> lent) {
  bool plain = true;
  for (std::uint32_t i = 0; i < n; ++i) plain = plain && plain_operand(stack.top(i));
  // numpy's arithmetic and comparisons over plain operands: the usual case.
  if (plain && operator_own(op) == Own::count) return true;
  if (!holds_lent(stack, n, lent)) return true;
  if (plain) {
    const int own = own_operator(st, op);
    if (own < 0) return false;
    if (own > 0) return true;
  }
  return copy_lent(stack, n, slots, lent);
}

// A new list of the top `n` values (their objects made where they have none); they stay on
// the stack.
Ref list_of_top(Stack& stack, std::uint32_t n) {
  Ref list = Ref::steal(PyList_New(n));
  if (!list) return list;
  for (std::uint32_t i = 0; i < n; ++i) {
    PyObject* item = boxed(stack.top(n - 1 - i));
    if (item == nullptr) return Ref();
    PyList_SET_ITEM(list.get(), i, Py_NewRef(item));
  }
  return list;
}

// The object a child stands for in the lark view (a converted entry's are the caller's own).
PyObject* child_object(SyntaxEntry& entry, Child c) {
  if (c.is_node()) return entry.node(c.index());
  if (c.is_token()) return entry.token(c.index());
  return entry.object(c.index());
}

// The `value` of the first child of node `n`, read now.
Ref first_value(SyntaxEntry& entry, NodeId n) {
  PyObject* first = child_object(entry, entry.tree().children(n)[0]);
  if (first == nullptr) return Ref();
  return attr<"value">(first);
}

// The value of leaf `op` whose token value is `value`.
Ref leaf_value(Context& ctx, Kind op, PyObject* value) {
  switch (op) {
    case Kind::number: return number_of(value);
    case Kind::string: return str_of(value);
    case Kind::cpp_var: return variable(ctx, value);
    default: {
      Ref name = str_of(value);
      return name ? variable(ctx, name.get()) : Ref();
    }
  }
}

}  // namespace

Ref Program::run(InterpreterState& st, SyntaxEntry& entry, const Variables& variables,
                 PyObject* functions) {
  Context ctx(st, variables.mapping, functions);
  return run(ctx, entry, variables.slots);
}

Ref Program::run(Context& ctx, SyntaxEntry& entry, PyObject** slots) {
  return Ref::steal(guarded([&] { return run_steps<false>(ctx, entry, slots, {}); }));
}

Ref Program::run_lending(InterpreterState& st, SyntaxEntry& entry, PyObject** slots,
                         std::span<PyObject*> lent, PyObject* functions) {
  Context ctx(st, nullptr, functions);
  return Ref::steal(guarded([&] { return run_steps<true>(ctx, entry, slots, lent); }));
}

// The steps' loop, compiled once for each of the two above as one function with its native
// kernels inline (GCC keeps the loop itself out of line of them: it is too large to inline).
template <bool kLends>
PyObject* Program::run_steps(Context& ctx, SyntaxEntry& entry, PyObject** slots,
                             std::span<PyObject*> lent) {
  InterpreterState& st = ctx.st;
  Stack stack(max_stack_);
  CallLevel calls;
  const Step* const steps = steps_.data();
  const Step* const end = steps + steps_.size();
  for (const Step* next = steps; next < end;) {
    const Step& s = *next++;
    switch (s.op) {
      case Op::constant:
        if (s.kind == Kind::null) {
          stack.push(Scalar{}, Py_NewRef(Py_None));
        } else {
          stack.push(Scalar::boolean(s.kind == Kind::true_), nullptr);
        }
        break;
      case Op::literal: {
        PyObject* value = literal_of(entry, s.arg, s.kind);
        if (value == nullptr) return nullptr;
        stack.push(ops::read(value), Py_NewRef(value));
        break;
      }
      case Op::variable: {
        PyObject* name = slot_names_[s.arg].get();
        if (slots == nullptr) {
          if (!stack.push(variable(ctx, name).release())) return nullptr;
          break;
        }
        PyObject* value = slots[s.arg];
        if (value == nullptr) {
          steps::lookup_otherwise(nullptr, name, messages::kVariableNotFound, true);
          return nullptr;
        }
        if (s.last) {
          slots[s.arg] = nullptr;
        } else {
          Py_INCREF(value);
        }
        stack.push(ops::read(value), value);
        break;
      }
      case Op::unary: {
        Value& v = stack.top();
        Scalar out;
        if (s.kind == Kind::atom_neg && ops::native_negative(v.s, out)) {
          stack.pop();
          stack.push(out, nullptr);
          break;
        }
        if (s.kind == Kind::atom_pos && v.s.is_number()) {
          // The host gives an int or a float back as it is, and a bool as the int of its value.
          if (v.s.type == Scalar::Type::boolean) {
            const Scalar as_int = Scalar::integer(v.s.i);
            stack.pop();
            stack.push(as_int, nullptr);
          }
          break;
        }
        if (s.kind == Kind::atom_not && is_scalar(v)) {
          int own = own_operator(st, s.kind);
          if (own < 0) return nullptr;
          if (own) {
            const Scalar negated = Scalar::boolean(!ops::truth(v.s));
            stack.pop();
            stack.push(negated, nullptr);
            break;
          }
        }
        if (kLends && !hand_to_operator(st, s.kind, stack, 1, slots, lent)) return nullptr;
        PyObject* operand = boxed(v);
        if (operand == nullptr) return nullptr;
        Ref result = steps::apply_unary(ctx, s.kind, operand);
        if (!result) return nullptr;
        stack.pop();
        stack.push(result.release());
        break;
      }
      case Op::binary: {
        Value& right = stack.top();
        Value& left = stack.top(1);
        Scalar out;
        if (native_binary(s.kind, left.s, right.s, out)) {
          stack.pop(2);
          stack.push(out, nullptr);
          break;
        }
        if ((s.kind == Kind::logical_or || s.kind == Kind::logical_and) && is_scalar(left) &&
            !is_array(right)) {
          int own = own_operator(st, s.kind);
          if (own < 0) return nullptr;
          if (own) {
            // `and` and `or` give one of their operands.
            const bool keep_left = ops::truth(left.s) == (s.kind == Kind::logical_or);
            Value kept = stack.take();
            if (keep_left) {
              Py_XDECREF(kept.o);
            } else {
              stack.pop();
              stack.push(kept.s, kept.o);
            }
            break;
          }
        }
        if (kLends && !hand_to_operator(st, s.kind, stack, 2, slots, lent)) return nullptr;
        PyObject* l = boxed(left);
        if (l == nullptr) return nullptr;
        PyObject* r = boxed(right);
        if (r == nullptr) return nullptr;
        // The operands are the stack's own references: an array nothing else holds may take
        // the result, as a temporary does.
        Ref result = steps::apply_binary(ctx, s.kind, l, r, true);
        if (!result) return nullptr;
        stack.pop(2);
        stack.push(result.release());
        break;
      }
      case Op::jump_if_false: {
        int truth = truth_of(stack.top());
        if (truth < 0) return nullptr;
        stack.pop();
        if (!truth) next = steps + s.arg;
        break;
      }
      case Op::jump: next = steps + s.arg; break;
      case Op::function: {
        PyObject* functions = ctx.functions();
        if (functions == nullptr ||
            !stack.push(
                function_at(static_cast<std::uint32_t>(&s - steps), entry, functions).release())) {
          return nullptr;
        }
        break;
      }
      case Op::call: {
        const std::uint32_t n = s.arg;
        std::array<PyObject*, 8> few;
        std::vector<PyObject*> many(n > few.size() ? n : 0);
        PyObject** args = n > few.size() ? many.data() : few.data();
        auto collect = [&] {
          for (std::uint32_t i = 0; i < n; ++i) {
            args[i] = boxed(stack.top(n - 1 - i));
            if (args[i] == nullptr) return false;
          }
          return true;
        };
        if (!collect()) return nullptr;
        PyObject* f = stack.top(n).o;
        PyObject* result = nullptr;
        if (kLends && holds_lent(stack, n, lent)) {
          if (reads_in_place(f)) {
            result = calls.call_in_place(f, args, n);
            if (result == nullptr && PyErr_Occurred()) return nullptr;
          }
          if (result == nullptr && (!copy_lent(stack, n, slots, lent) || !collect())) {
            return nullptr;
          }
        }
        if (result == nullptr) result = calls.call(f, args, n);
        if (result == nullptr) return nullptr;
        stack.pop(n + 1);
        stack.push(result);
        break;
      }
      case Op::array:
      case Op::list: {
        Ref list = list_of_top(stack, s.arg);
        if (!list) return nullptr;
        stack.pop(s.arg);
        if (s.op == Op::array) list = steps::array_of(st, list.get());
        if (!stack.push(list.release())) return nullptr;
        break;
      }
      case Op::call_star:
      case Op::array_value: {
        PyObject* value = boxed(stack.top());
        if (value == nullptr) return nullptr;
        const bool call = s.op == Op::call_star;
        Ref result = call ? steps::call_star(stack.top(1).o, value) : steps::array_of(st, value);
        if (!result) return nullptr;
        stack.pop(call ? 2 : 1);
        stack.push(result.release());
        break;
      }
      case Op::named:
      case Op::leaf:
      case Op::visit:
      case Op::object:
      case Op::objects:
      case Op::dispatch: {
        bool skip = false;
        Ref value = converted_value(s, ctx, entry, &skip);
        if (skip) {
          ++next;
          break;
        }
        if (!stack.push(value.release())) return nullptr;
        break;
      }
    }
  }
  Value& result = stack.top();
  if (boxed(result) == nullptr) return nullptr;
  return stack.take().o;
}

Ref Program::converted_value(const Step& s, Context& ctx, SyntaxEntry& entry, bool* skip) {
  switch (s.op) {
    case Op::named: {
      Ref name = first_value(entry, s.arg);
      if (!name) return Ref();
      PyObject* functions = ctx.functions();
      if (functions == nullptr) return Ref();
      return steps::lookup(functions, name.get(), messages::kFunctionNotFound);
    }
    case Op::leaf: {
      Ref value = first_value(entry, s.arg);
      return value ? leaf_value(ctx, s.kind, value.get()) : Ref();
    }
    case Op::visit:
    case Op::object: {
      PyObject* object = s.token ? entry.token(s.arg) : entry.object(s.arg);
      if (object == nullptr) return Ref();
      return s.op == Op::visit ? visit_object(ctx, object) : Ref::borrow(object);
    }
    case Op::objects: {
      PyObject* node = entry.node(s.arg);
      if (node == nullptr) return Ref();
      Host host(ctx, false);
      return object_op(host, s.kind, node);
    }
    default: {
      // Op::dispatch: what lark's dispatch finds under the node's `data`: its default method
      // evaluates the children (the steps after the jump that follows), any other gives the
      // value.
      PyObject* node = entry.node(s.arg);
      if (node == nullptr) return Ref();
      PyObject* instance = ctx.instance();
      if (instance == nullptr) return Ref();
      Ref data = attr<"data">(node);
      if (!data) return Ref();
      Ref target = Ref::steal(PyObject_GetAttr(instance, data.get()));
      if (!target) return Ref();
      if (steps::is_default(ctx.st, target.get(), instance)) {
        *skip = true;
        return Ref();
      }
      return steps::call_visit_target(target.get(), node);
    }
  }
}

void Program::adopt_now(PyObject* args) {
  // Bounded: a large dict or formula is walked for no more than its lookups cost once.
  constexpr Py_ssize_t kMostKeys = 256;
  constexpr size_t kMostNames = 32;
  const size_t n = slot_names_.size();
  if (n == 0 || n > kMostNames || PyDict_GET_SIZE(args) > kMostKeys) return;
  // Hashing and comparing exact str runs no code and cannot fail.
  Py_hash_t hashes[kMostNames];
  for (size_t i = 0; i < n; ++i) hashes[i] = PyObject_Hash(slot_names_[i].get());
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(args, &pos, &key, &value)) {
    if (!PyUnicode_CHECK_INTERNED(key)) continue;
    const Py_hash_t hash = PyObject_Hash(key);
    for (size_t i = 0; i < n; ++i) {
      Ref& name = slot_names_[i];
      if (hashes[i] != hash || name.get() == key) continue;
      if (PyUnicode_Compare(name.get(), key) == 0) {
        Ref same = std::exchange(name, Ref::borrow(key));
        break;
      }
    }
  }
}

Ref Program::function_at(std::uint32_t step, SyntaxEntry& entry, PyObject* functions) {
  FunctionMemo& memo = function_memos_[step];
  const bool memoised = PyDict_CheckExact(functions);
  if (memoised && memo.table.get() == functions && memo.function &&
      memo.stamp == dict_stamp(functions)) {
    return Ref::borrow(memo.function.get());
  }
  PyObject* name = entry.token_text(steps_[step].arg);
  if (name == nullptr) return Ref();
  // Stamped before the lookup, which may run code that changes the table.
  const bool watched = memoised && (memo.table.get() == functions || watch_dict(functions));
  if (memoised && !watched) PyErr_Clear();
  const std::uint64_t stamp = watched ? dict_stamp(functions) : 0;
  Ref f = steps::lookup(functions, name, messages::kFunctionNotFound);
  if (!f || !watched) return f;
  // The old references go once the memo is whole again: releasing them may run code.
  Ref old_table = std::exchange(memo.table, Ref::borrow(functions));
  Ref old_function = std::exchange(memo.function, Ref::borrow(f.get()));
  memo.stamp = stamp;
  return f;
}

// ---------------------------------------------------------------------------------------------
// The entry's program

Program* SyntaxEntry::compile_program() {
  if (converted_) return nullptr;
  guarded([&]() -> int {
    RefVector<Program> made;
    if (Program::compile(*this, tree_.kind(0), made.emplace_back())) program_ = std::move(made);
    return 0;
  });
  return program_.empty() ? nullptr : program_.data();
}

Ref evaluate_converted(Context& ctx, SyntaxEntry& entry, Kind op) {
  // Compiled for one run: the steps and the compiler's frames of common trees fit in a buffer
  // on the C stack; larger ones grow on the heap.
  std::array<std::byte, 2048> buffer;
  std::pmr::monotonic_buffer_resource memory(buffer.data(), buffer.size());
  Program p(&memory);
  int ok = guarded([&]() -> int {
    Compiler compiler(entry, &memory);
    return compiler.run(p, op) ? 0 : -1;
  });
  return ok < 0 ? Ref() : p.run(ctx, entry, nullptr);
}

}  // namespace qx::expression
