// The evaluator's native walk: the C++ tree of a syntax entry evaluated with explicit stacks,
// one switch over node kinds, values as owned references (see evaluator.h).
#include "expression/evaluate/evaluator.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <vector>

#include "common/calls.h"
#include "common/errors.h"
#include "common/function.h"
#include "common/messages.h"
#include "common/names.h"
#include "expression/evaluate/evaluator_steps.h"
#include "expression/evaluate/state.h"

namespace qx::expression {

using syntax::Child;
using syntax::Kind;
using syntax::NodeId;
using syntax::TokenId;

namespace {

// A new list of the references in [first, last), stolen from them.
Ref list_of(Ref* first, Ref* last) {
  Ref list = Ref::steal(PyList_New(last - first));
  if (!list) return list;
  for (Py_ssize_t i = 0; first != last; ++first, ++i) {
    PyList_SET_ITEM(list.get(), i, first->release());
  }
  return list;
}

// ---------------------------------------------------------------------------------------------
// The tree evaluator

// The stacks of common expressions fit in a buffer on the C stack; deeper ones grow on the heap.
constexpr std::size_t kStackBufferBytes = 1024;
// Frames reserved up front: one per level of the tree, up to this many.
constexpr std::uint32_t kReservedFrames = 4096;
constexpr std::size_t kReservedValues = 16;

class Evaluator {
 public:
  Evaluator(Context& ctx, SyntaxEntry& entry)
      : ctx_(ctx),
        st_(ctx.st),
        entry_(entry),
        tree_(entry.tree()),
        converted_(entry.converted()),
        memory_(buffer_.data(), buffer_.size()),
        frames_(&memory_),
        values_(&memory_) {}

  Ref run(NodeId root, Kind op) {
    // A frame per level at most; the buffer holds the stacks of common expressions.
    frames_.reserve(std::min<std::uint32_t>(tree_.depth() + 1, kReservedFrames));
    values_.reserve(kReservedValues);
    if (!enter(root, op)) return Ref();
    while (!frames_.empty()) {
      if (!step()) return Ref();
    }
    return std::move(values_.back());
  }

 private:
  // A node being evaluated: its operation, how far it got, and where its operand values start
  // on the value stack. `list` is the node whose children are being evaluated as a list (a
  // call's argument node, an array literal's element node, or the node itself).
  struct Frame {
    NodeId node;
    NodeId list;
    std::uint32_t next;
    std::uint32_t base;
    Kind op;
    std::uint8_t stage;
  };

  bool push(Ref value) {
    if (!value) return false;
    values_.push_back(std::move(value));
    return true;
  }

  // Ends the top frame with `value` as its node's value.
  bool replace_with(Ref value) {
    if (!value) return false;
    const std::uint32_t base = frames_.back().base;
    frames_.pop_back();
    values_.resize(base);
    values_.push_back(std::move(value));
    return true;
  }

  // The object a child stands for in the lark view (nodes and tokens of a converted entry are
  // the caller's own objects).
  PyObject* child_object(Child c) {
    if (c.is_node()) return entry_.node(c.index());
    if (c.is_token()) return entry_.token(c.index());
    return entry_.object(c.index());
  }

  // A parsed tree always has its grammar's shape; a converted one may not (no children list,
  // another number of children), and is then evaluated from its objects.
  bool shaped(NodeId n, std::uint32_t count, bool at_least = false) const {
    if (!converted_) return true;
    const syntax::Node& node = tree_.node(n);
    if (node.opaque) return false;
    return at_least ? node.child_count >= count : node.child_count == count;
  }

  Ref from_objects(NodeId n, Kind op) {
    PyObject* node = entry_.node(n);
    if (node == nullptr) return Ref();
    Host host(ctx_, false);
    return object_op(host, op, node);
  }

  bool enter(NodeId n, Kind op) {
    switch (op) {
      case Kind::true_: return push(Ref::borrow(Py_True));
      case Kind::false_: return push(Ref::borrow(Py_False));
      case Kind::null: return push(Ref::borrow(Py_None));
      case Kind::number:
      case Kind::string:
      case Kind::cpp_var:
      case Kind::str_var: return push(leaf(n, op));
      default:
        frames_.push_back({n, n, 0, static_cast<std::uint32_t>(values_.size()), op, 0});
        return true;
    }
  }

  bool enter_child(Child c) {
    if (c.is_node()) return enter(c.index(), tree_.kind(c.index()));
    PyObject* obj = child_object(c);
    return obj != nullptr && push(visit_object(ctx_, obj));
  }

  // ---- leaves

  PyObject* literal(TokenId t, Kind op) { return literal_of(entry_, t, op); }

  Ref leaf(NodeId n, Kind op) {
    if (converted_) {
      if (!shaped(n, 1, true)) return from_objects(n, op);
      PyObject* first = child_object(tree_.children(n)[0]);
      if (first == nullptr) return Ref();
      Ref value = attr<"value">(first);
      if (!value) return value;
      switch (op) {
        case Kind::number: return number_of(value.get());
        case Kind::string: return str_of(value.get());
        case Kind::cpp_var: return variable(ctx_, value.get());
        default: {
          Ref name = str_of(value.get());
          if (!name) return name;
          return variable(ctx_, name.get());
        }
      }
    }
    const TokenId t = tree_.children(n)[0].index();
    if (op == Kind::cpp_var) {
      PyObject* name = entry_.token_text(t);
      return name ? variable(ctx_, name) : Ref();
    }
    PyObject* value = literal(t, op);
    if (value == nullptr) return Ref();
    return op == Kind::str_var ? variable(ctx_, value) : Ref::borrow(value);
  }

  // ---- lists of values

  // Whether the children of `c` can be evaluated straight onto the value stack as the
  // elements of a list: an `arguments_list` node, or an `arguments` node (no operation: the
  // values of its child nodes, its other children as they are).
  bool spreads(Child c) const {
    if (!c.is_node()) return false;
    Kind kind = tree_.kind(c.index());
    return (kind == Kind::arguments_list || kind == Kind::arguments) && shaped(c.index(), 0, true);
  }

  // Evaluates the next child of f.list onto the value stack: 1 when one was entered, 0 when
  // none is left, -1 on failure.
  int next_element(Frame& f) {
    auto kids = tree_.children(f.list);
    if (f.next >= kids.size()) return 0;
    Child c = kids[f.next++];
    bool ok;
    if (c.is_node() || tree_.kind(f.list) == Kind::arguments_list) {
      ok = enter_child(c);
    } else {
      PyObject* obj = child_object(c);
      ok = obj != nullptr && push(Ref::borrow(obj));
    }
    return ok ? 1 : -1;
  }

  Ref stacked_list(std::uint32_t from) {
    return list_of(values_.data() + from, values_.data() + values_.size());
  }

  // ---- operations

  bool step() {
    Frame& f = frames_.back();
    if (steps::is_binary(f.op)) return binary(f);
    switch (f.op) {
      case Kind::conditional: return conditional(f);
      case Kind::atom_not:
      case Kind::atom_neg:
      case Kind::atom_pos: return unary(f);
      case Kind::function: return function(f);
      case Kind::array: return array(f);
      case Kind::arguments_list:
      case Kind::arguments: return arguments(f);
      default: return unknown(f);
    }
  }

  bool binary(Frame& f) {
    if (f.stage < 2) {
      if (f.stage == 0 && !shaped(f.node, 2)) return replace_with(from_objects(f.node, f.op));
      return enter_child(tree_.children(f.node)[f.stage++]);
    }
    const std::uint32_t base = f.base;
    PyObject* left = values_[base].get();
    PyObject* right = values_[base + 1].get();
    return replace_with(steps::apply_binary(ctx_, f.op, left, right, true));
  }

  bool unary(Frame& f) {
    if (f.stage == 0) {
      if (!shaped(f.node, 1, true)) return replace_with(from_objects(f.node, f.op));
      f.stage = 1;
      return enter_child(tree_.children(f.node)[0]);
    }
    return replace_with(steps::apply_unary(ctx_, f.op, values_[f.base].get()));
  }

  // value-if-true, condition, value-if-false: the condition, then the chosen branch only, whose
  // value becomes the node's.
  bool conditional(Frame& f) {
    if (f.stage == 0) {
      if (!shaped(f.node, 3)) return replace_with(from_objects(f.node, Kind::conditional));
      f.stage = 1;
      return enter_child(tree_.children(f.node)[1]);
    }
    int truth = PyObject_IsTrue(values_.back().get());
    if (truth < 0) return false;
    Child chosen = tree_.children(f.node)[truth ? 0 : 2];
    const std::uint32_t base = f.base;
    frames_.pop_back();
    values_.resize(base);
    return enter_child(chosen);
  }

  // The name's function from the table first, then the arguments, then the call. The
  // callable waits at the frame's base of the value stack.
  bool function(Frame& f) {
    switch (f.stage) {
      case 0: {
        if (!shaped(f.node, 2, true)) return replace_with(from_objects(f.node, Kind::function));
        auto kids = tree_.children(f.node);
        Ref name;
        if (converted_) {
          PyObject* first = child_object(kids[0]);
          if (first == nullptr) return false;
          name = attr<"value">(first);
        } else {
          name = Ref::borrow(entry_.token_text(kids[0].index()));
        }
        if (!name) return false;
        PyObject* functions = ctx_.functions();
        if (functions == nullptr ||
            !push(steps::lookup(functions, name.get(), messages::kFunctionNotFound))) {
          return false;
        }
        if (spreads(kids[1])) {
          f.stage = 1;
          f.list = kids[1].index();
          return true;
        }
        f.stage = 2;
        return enter_child(kids[1]);
      }
      case 1: {
        int more = next_element(f);
        if (more != 0) return more > 0;
        const std::uint32_t base = f.base;
        const auto count = static_cast<Py_ssize_t>(values_.size() - base - 1);
        std::pmr::vector<PyObject*> args(static_cast<size_t>(count), &memory_);
        for (Py_ssize_t i = 0; i < count; ++i) args[i] = values_[base + 1 + i].get();
        return replace_with(Ref::steal(call_positional(values_[base].get(), args.data(), count)));
      }
      default: return replace_with(steps::call_star(values_[f.base].get(), values_.back().get()));
    }
  }

  bool array(Frame& f) {
    switch (f.stage) {
      case 0: {
        if (!shaped(f.node, 1, true)) return replace_with(from_objects(f.node, Kind::array));
        Child elements = tree_.children(f.node)[0];
        if (spreads(elements)) {
          f.stage = 1;
          f.list = elements.index();
          return true;
        }
        f.stage = 2;
        return enter_child(elements);
      }
      case 1: {
        int more = next_element(f);
        if (more != 0) return more > 0;
        Ref list = stacked_list(f.base);
        return list && replace_with(steps::array_of(st_, list.get()));
      }
      default: return replace_with(steps::array_of(st_, values_.back().get()));
    }
  }

  // `arguments_list`, and a node without an operation: the list of its children's values.
  bool arguments(Frame& f) {
    if (f.stage == 0) {
      if (!shaped(f.node, 0, true)) return replace_with(from_objects(f.node, f.op));
      f.stage = 1;
    }
    int more = next_element(f);
    if (more != 0) return more > 0;
    return replace_with(stacked_list(f.base));
  }

  // A node of a kind the evaluator does not know: what lark's dispatch finds under its `data`.
  bool unknown(Frame& f) {
    PyObject* node = entry_.node(f.node);
    PyObject* instance = ctx_.instance();
    if (node == nullptr || instance == nullptr) return false;
    Ref data = attr<"data">(node);
    if (!data) return false;
    Ref target = Ref::steal(PyObject_GetAttr(instance, data.get()));
    if (!target) return false;
    if (steps::is_default(st_, target.get(), instance)) {
      f.op = Kind::arguments;
      return true;
    }
    return replace_with(steps::call_visit_target(target.get(), node));
  }

  Context& ctx_;
  InterpreterState& st_;
  SyntaxEntry& entry_;
  const syntax::Tree& tree_;
  const bool converted_;
  std::array<std::byte, kStackBufferBytes> buffer_;
  std::pmr::monotonic_buffer_resource memory_;
  std::pmr::vector<Frame> frames_;
  std::pmr::vector<Ref> values_;
};

}  // namespace

Ref evaluate_tree(Context& ctx, SyntaxEntry& entry, Kind op) {
  return Ref::steal(guarded([&]() -> PyObject* {
    Evaluator evaluator(ctx, entry);
    return evaluator.run(0, op).release();
  }));
}

}  // namespace qx::expression
