/*
 * Evaluates an expression tree to a Python value in one of two ways. Evaluator walks the compact
 * tree with an explicit frame stack and value stack, so nested nodes of one tree use no native
 * recursion. object_op works on the lark objects instead, and serves nodes whose shape the grammar
 * would not produce and instances whose methods were redefined. Both reach variables, functions
 * and the instance through a Context, which fetches each on first need and keeps it, and both end
 * in the same operator helpers. evaluate_entry picks the route for a parsed text by looking at
 * what the module calls `Eval` at that moment.
 */
#include "expression/evaluator.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <vector>

#include "common/errors.h"
#include "common/function.h"
#include "common/module.h"
#include "common/names.h"
#include "common/numpy.h"
#include "expression/functions/base.h"
#include "expression/interpreter.h"
#include "expression/operators.h"

namespace qx::expression {

using syntax::Child;
using syntax::Kind;
using syntax::NodeId;
using syntax::TokenId;

namespace {

// ---------------------------------------------------------------------------------------------
// Small helpers on Python objects

// `o.name`; `name` may be null (an interned name that could not be made, exception set).
Ref attr(PyObject* o, PyObject* name) {
  // Passing the null name through leaves its exception in place, so callers can hand over
  // interned<...>() without checking it first.
  if (name == nullptr) return Ref();
  return Ref::steal(PyObject_GetAttr(o, name));
}

// `getattr(o, name, None)`, as null with no exception set when absent.
Ref optional_attr(PyObject* o, PyObject* name) {
  Ref value = attr(o, name);
  // Only AttributeError means "absent". Other errors stay set, so a caller that gets null has to
  // ask PyErr_Occurred() before treating the attribute as missing.
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
  return value;
}

// `o[i]` through the general item protocol, so a converted tree's `children` may be any object
// that answers an integer index, and an IndexError or TypeError comes from that object itself.
Ref item(PyObject* o, Py_ssize_t i) {
  Ref index = Ref::steal(PyLong_FromSsize_t(i));
  if (!index) return index;
  return Ref::steal(PyObject_GetItem(o, index.get()));
}

// `o.name(args...)`.
Ref call_method(PyObject* o, PyObject* name, std::initializer_list<PyObject*> args) {
  // The receiver takes the first of the four slots, which leaves room for three arguments at most.
  // _fix_div_by_zero uses all of them; a longer list would write past the array.
  if (name == nullptr) return Ref();
  std::array<PyObject*, 4> all{o};
  size_t n = 1;
  for (PyObject* a : args) all[n++] = a;
  return Ref::steal(PyObject_VectorcallMethod(name, all.data(), n, nullptr));
}

// `first, second, ... = seq` for `count` targets, with the host's messages.
bool unpack(PyObject* seq, Py_ssize_t count, Ref* out) {
  // Exact lists and tuples of the right length skip the iterator. One of the wrong length goes on
  // to the iterator below, which words the error: three targets from [1, 2] end with "expected 3,
  // got 2".
  if ((PyList_CheckExact(seq) && PyList_GET_SIZE(seq) == count) ||
      (PyTuple_CheckExact(seq) && PyTuple_GET_SIZE(seq) == count)) {
    for (Py_ssize_t i = 0; i < count; ++i) {
      out[i] = Ref::borrow(PyList_Check(seq) ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
    }
    return true;
  }
  Ref it = Ref::steal(PyObject_GetIter(seq));
  if (!it) {
    // Only the TypeError of a type that cannot be iterated at all is reworded. A TypeError raised
    // inside an object's own `__iter__` is left as it is.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(seq)->tp_iter == nullptr &&
        !PySequence_Check(seq)) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(seq)->tp_name);
    }
    return false;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    out[i] = Ref::steal(PyIter_Next(it.get()));
    if (!out[i]) {
      // PyIter_Next returns null both at the end and on failure. Only a plain end means too few
      // values, and then `i` is the number already received.
      if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)",
                     count, i);
      }
      return false;
    }
  }
  // One item beyond the targets is enough to know there are too many, so a long or endless
  // iterator is not drained.
  Ref extra = Ref::steal(PyIter_Next(it.get()));
  if (extra) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", count);
    return false;
  }
  return !PyErr_Occurred();
}

// The host's text of a callable in call errors: "module.qualname()".
Ref function_text(PyObject* func) {
  Ref qualname = optional_attr(func, interned<"__qualname__">());
  // A callable without `__qualname__` is described by its str(). An error other than absence makes
  // the whole text fail.
  if (!qualname) return PyErr_Occurred() ? Ref() : Ref::steal(PyObject_Str(func));
  Ref module = optional_attr(func, interned<"__module__">());
  if (!module && PyErr_Occurred()) return Ref();
  // Builtins are shown without their module: `len` gives "len()", while `math.sqrt` gives
  // "math.sqrt()".
  if (module && module.get() != Py_None) {
    int differs = PyObject_RichCompareBool(module.get(), interned<"builtins">(), Py_NE);
    if (differs < 0) return Ref();
    if (differs) return Ref::steal(PyUnicode_FromFormat("%S.%S()", module.get(), qualname.get()));
  }
  return Ref::steal(PyUnicode_FromFormat("%S()", qualname.get()));
}

// `func(*args)`.
Ref call_star(PyObject* func, PyObject* args) {
  Ref items;
  // `items` owns the tuple for the length of the call, since the callee receives pointers into its
  // storage. An exact tuple is shared rather than copied.
  if (PyTuple_CheckExact(args)) {
    items = Ref::borrow(args);
  } else if (Py_TYPE(args)->tp_iter == nullptr && !PySequence_Check(args)) {
    Ref text = function_text(func);
    if (text) {
      PyErr_Format(PyExc_TypeError, "%U argument after * must be an iterable, not %.200s",
                   text.get(), Py_TYPE(args)->tp_name);
    }
    return Ref();
  } else {
    items = Ref::steal(PySequence_Tuple(args));
    if (!items) return items;
  }
  return Ref::steal(call_positional(func, PySequence_Fast_ITEMS(items.get()),
                                    PyTuple_GET_SIZE(items.get())));
}

// np.array(values): the list of a literal's elements directly through numpy's constructor
// (what np.array does for a list), anything else through np.array itself.
Ref array_of(InterpreterState& st, PyObject* values) {
  // The exact check matters: a list subclass, or any other value a converted tree yields, goes
  // through the np_array object held in the state.
  if (PyList_CheckExact(values)) {
    return Ref::steal(PyArray_FromAny(values, nullptr, 0, 0, NPY_ARRAY_ENSUREARRAY, nullptr));
  }
  return Ref::steal(PyObject_CallOneArg(st.np_array.get(), values));
}

// `mapping[key]`; on a KeyError of the lookup, KeyError(message % key) raised from it.
Ref lookup(PyObject* mapping, PyObject* key, const char* message) {
  // Only an exact dict takes the direct lookup. A subclass goes through PyObject_GetItem, so that
  // its `__missing__` or `__getitem__` still runs, as with a defaultdict.
  if (PyDict_CheckExact(mapping)) {
    PyObject* value = PyDict_GetItemWithError(mapping, key);
    if (value != nullptr) return Ref::borrow(value);
    if (PyErr_Occurred()) return Ref();
    // The one-element tuple keeps the key whole. Given a bare tuple key such as (1, 2),
    // PyErr_SetObject would spread it into two exception arguments.
    Ref args = Ref::steal(PyTuple_Pack(1, key));  // the dict's own KeyError(key)
    if (!args) return Ref();
    PyErr_SetObject(PyExc_KeyError, args.get());
  } else {
    Ref value = Ref::steal(PyObject_GetItem(mapping, key));
    // Only a KeyError is replaced by the message below. Anything else the mapping raises reaches
    // the caller unchanged.
    if (value || !PyErr_ExceptionMatches(PyExc_KeyError)) return value;
  }
  raise_from(PyExc_KeyError, message, key);
  return Ref();
}

constexpr char kVariableNotFound[] = "'Variable not found: '%S'";
constexpr char kFunctionNotFound[] = "Function not found: '%S'";

// The module function of an operator (`within_in`, ...) as the module names it now: its own
// routine when it is still the module's, else whatever it is bound to, called.
Ref operator_function(Context& ctx, Kind op, PyObject* left, PyObject* right) {
  InterpreterState& st = ctx.st;
  PyObject* name = nullptr;
  PyObject* own = nullptr;
  switch (op) {
    case Kind::within_in: name = interned<"within_in">(); own = st.own_within_in.get(); break;
    case Kind::within_not_in:
      name = interned<"within_not_in">();
      own = st.own_within_not_in.get();
      break;
    case Kind::logical_or: name = interned<"logical_or">(); own = st.own_logical_or.get(); break;
    case Kind::logical_and: name = interned<"logical_and">(); own = st.own_logical_and.get(); break;
    default: name = interned<"atom_not">(); own = st.own_atom_not.get(); break;
  }
  if (name == nullptr) return Ref();
  // The name is looked up at every call, so rebinding a module function takes effect on the next
  // operation. The identity test with `own` then allows the direct C++ routine without a Python
  // call.
  PyObject* bound = PyDict_GetItemWithError(st.globals.get(), name);
  if (bound != nullptr && bound == own) {
    switch (op) {
      case Kind::within_in: return ops::within(left, right, false);
      case Kind::within_not_in: return ops::within(left, right, true);
      case Kind::logical_or: return ops::logical_or(st, left, right);
      case Kind::logical_and: return ops::logical_and(st, left, right);
      default: return ops::logical_not(st, left);
    }
  }
  if (bound == nullptr && PyErr_Occurred()) return Ref();
  // A name gone from the globals gets a second chance through module_global, which can also ask
  // the module itself. The Ref keeps the function alive if the call rebinds the name.
  Ref f = bound ? Ref::borrow(bound) : module_global(st, name);
  if (!f) return f;
  PyObject* args[] = {left, right};
  // A null `right` marks the unary atom_not, which is then called with one argument.
  return Ref::steal(PyObject_Vectorcall(f.get(), args, right ? 2 : 1, nullptr));
}

// Called only for div, floor_div and mod, so the default case stands for mod.
ops::Division division_of(Kind op) {
  switch (op) {
    case Kind::div: return ops::Division::true_divide;
    case Kind::floor_div: return ops::Division::floor_divide;
    default: return ops::Division::remainder;
  }
}

// `reuse`: the operands are the evaluator's own references (see ops::add).
Ref apply_binary(Context& ctx, Kind op, PyObject* left, PyObject* right, bool reuse = false) {
  // The kinds named here need no module lookup. The logical and `within` kinds fall to
  // operator_function, because those can be rebound in the module.
  switch (op) {
    case Kind::add: return ops::add(left, right, reuse);
    case Kind::sub: return ops::subtract(left, right, reuse);
    case Kind::mul: return ops::multiply(left, right, reuse);
    case Kind::div:
    case Kind::floor_div:
    case Kind::mod: return ops::divide(ctx.st, division_of(op), left, right, reuse);
    case Kind::comparison_equal: return ops::compare(left, right, Py_EQ);
    case Kind::comparison_not_equal: return ops::compare(left, right, Py_NE);
    case Kind::comparison_less_equal: return ops::compare(left, right, Py_LE);
    case Kind::comparison_less_than: return ops::compare(left, right, Py_LT);
    case Kind::comparison_greater_equal: return ops::compare(left, right, Py_GE);
    case Kind::comparison_greater_than: return ops::compare(left, right, Py_GT);
    default: return operator_function(ctx, op, left, right);
  }
}

// Expects one of the three unary kinds: the default case treats whatever is not a sign as
// atom_not. Unlike the two signs, atom_not can be rebound in the module.
Ref apply_unary(Context& ctx, Kind op, PyObject* value) {
  switch (op) {
    case Kind::atom_neg: return ops::negative(value);
    case Kind::atom_pos: return ops::positive(value);
    default: return operator_function(ctx, Kind::atom_not, value, nullptr);
  }
}

// Decides the route in both step() and object_op. A binary kind missing from this list would never
// reach apply_binary, so the two have to be extended together.
bool is_binary(Kind op) {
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

// A new list of the references in [first, last), stolen from them.
Ref list_of(Ref* first, Ref* last) {
  // If the list cannot be made, nothing has been moved and the references stay with the caller. On
  // success each Ref in the range is left empty, and its slot must not be read as a value again.
  Ref list = Ref::steal(PyList_New(last - first));
  if (!list) return list;
  for (Py_ssize_t i = 0; first != last; ++first, ++i) {
    PyList_SET_ITEM(list.get(), i, first->release());
  }
  return list;
}

// Whether `f` (what getattr(instance, data) gave) is lark's __default__ bound to `instance`.
bool is_default(InterpreterState& st, PyObject* f, PyObject* instance) {
  // Reading a method from an instance normally makes a new bound object, so comparing `f` itself
  // would not work. The function and the bound instance are compared instead.
  return PyMethod_Check(f) && PyMethod_GET_FUNCTION(f) == st.interpreter_default.get() &&
         PyMethod_GET_SELF(f) == instance;
}

// What lark's _visit_tree does with the method it found: f.visit_wrapper(f, tree.data,
// tree.children, tree.meta) when f has a wrapper, else f(tree).
Ref call_visit_target(InterpreterState& st, PyObject* f, PyObject* tree) {
  Ref wrapper = optional_attr(f, interned<"visit_wrapper">());
  if (!wrapper && PyErr_Occurred()) return Ref();
  // A wrapper that is absent and one that is None both mean a plain call with the tree.
  if (!wrapper || wrapper.get() == Py_None) return Ref::steal(PyObject_CallOneArg(f, tree));
  Ref data = attr(tree, st.str_data.get());
  if (!data) return data;
  Ref children = attr(tree, st.str_children.get());
  if (!children) return children;
  Ref meta = attr(tree, interned<"meta">());
  if (!meta) return meta;
  PyObject* name = interned<"visit_wrapper">();
  if (name == nullptr) return Ref();
  // The first `f` is the receiver of the method call and the second its first argument, so the
  // count of 5 includes the receiver.
  PyObject* args[] = {f, f, data.get(), children.get(), meta.get()};
  return Ref::steal(PyObject_VectorcallMethod(name, args, 5, nullptr));
}

// ---------------------------------------------------------------------------------------------
// The tree evaluator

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
    frames_.reserve(std::min<std::uint32_t>(tree_.depth() + 1, 4096));
    values_.reserve(16);
    // A leaf as root pushes its value at once and makes no frame, so the loop below does not run
    // at all.
    if (!enter(root, op)) return Ref();
    while (!frames_.empty()) {
      if (!step()) return Ref();
    }
    // Each finished node leaves one value at its base, and the root's base is 0, so this is the
    // one value left.
    return std::move(values_.back());
  }

 private:
  // A node being evaluated: its operation, how far it got, and where its operand values start
  // on the value stack. `list` is the node whose children are being evaluated as a list (a
  // call's argument node, an array literal's element node, or the node itself).
  struct Frame {
    // For `a + b * 2` the add frame has base 0 and the mul frame base 1. The stack grows to [a, b,
    // 2]; mul ends by cutting it to size 1 and pushing its product, and add then finds its two
    // operands at slots 0 and 1.
    NodeId node;
    NodeId list;
    // `next` counts the children of `list` already taken. `stage` is 0 until the node's shape has
    // been checked; its later values have their own meaning in each operation.
    std::uint32_t next;
    std::uint32_t base;
    Kind op;
    std::uint8_t stage;
  };

  bool push(Ref value) {
    // Null means failure with an exception set, and it is not stored, so a helper's result can be
    // passed in unchecked.
    if (!value) return false;
    values_.push_back(std::move(value));
    return true;
  }

  // Ends the top frame with `value` as its node's value.
  bool replace_with(Ref value) {
    if (!value) return false;
    // The base is read before pop_back, which ends the life of the frame and of any reference a
    // caller holds to it. The operands stay on the stack until the result exists, so the operation
    // can work on borrowed pointers to them.
    const std::uint32_t base = frames_.back().base;
    frames_.pop_back();
    values_.resize(base);
    values_.push_back(std::move(value));
    return true;
  }

  // The object a child stands for in the lark view (nodes and tokens of a converted entry are
  // the caller's own objects).
  PyObject* child_object(Child c) {
    // The result is borrowed. For a parsed entry, asking for a node or token builds the whole lark
    // view, which is why the usual paths use token texts instead.
    if (c.is_node()) return entry_.node(c.index());
    if (c.is_token()) return entry_.token(c.index());
    return entry_.object(c.index());
  }

  // A parsed tree always has its grammar's shape; a converted one may not (no children list,
  // another number of children), and is then evaluated from its objects.
  bool shaped(NodeId n, std::uint32_t count, bool at_least = false) const {
    // With `at_least` and a count of 0, the only thing tested is that the children were read at
    // all, that is, that the node is not opaque.
    if (!converted_) return true;
    const syntax::Node& node = tree_.node(n);
    if (node.opaque) return false;
    return at_least ? node.child_count >= count : node.child_count == count;
  }

  // Falls back to object_op on the lark node, with a Host that calls the C++ routines directly.
  // Its children then go through visit_object, which converts each Tree among them afresh.
  Ref from_objects(NodeId n, Kind op) {
    PyObject* node = entry_.node(n);
    if (node == nullptr) return Ref();
    Host host(ctx_, false);
    return object_op(host, op, node);
  }

  // Leaves and constants are pushed at once. For other kinds this only adds a frame, and the work
  // happens in later steps. Since that may move frames_, a caller holding a Frame reference must
  // have updated it before entering a child and must not use it afterwards.
  bool enter(NodeId n, Kind op) {
    switch (op) {
      case Kind::true_: return push(Ref::borrow(Py_True));
      case Kind::false_: return push(Ref::borrow(Py_False));
      case Kind::null: return push(Ref::borrow(Py_None));
      case Kind::number:
      case Kind::string:
      case Kind::cpp_var:
      case Kind::str_var:
        return push(leaf(n, op));
      default:
        frames_.push_back({n, n, 0, static_cast<std::uint32_t>(values_.size()), op, 0});
        return true;
    }
  }

  // A child node continues on the stacks of this evaluator. A token or object where a value is
  // expected goes to visit_object, which looks for its `data` as lark would.
  bool enter_child(Child c) {
    if (c.is_node()) return enter(c.index(), tree_.kind(c.index()));
    PyObject* obj = child_object(c);
    return obj != nullptr && push(visit_object(ctx_, obj));
  }

  // ---- leaves

  // What the evaluator keeps for a token of a parsed entry: the value of a number, the text of
  // a text literal, the name of a quoted variable. Texts from input are never interned: an
  // interned string lives for the rest of the process on 3.12 and later.
  PyObject* literal(TokenId t, Kind op) {
    // Only the first evaluation of a token converts its text. Later ones, including later
    // evaluations of a cached entry, get the same Python object.
    if (PyObject* kept = entry_.literal(t)) return kept;
    PyObject* text = entry_.token_text(t);
    if (text == nullptr) return nullptr;
    Ref value = op == Kind::number ? number_of(text) : str_of(text);
    if (!value) return nullptr;
    return entry_.keep_literal(t, std::move(value));
  }

  // Gives the value of a number, a text literal or a variable. A converted entry reads the `value`
  // attribute of the caller's own token every time and stores nothing, because that object can
  // change between evaluations.
  Ref leaf(NodeId n, Kind op) {
    if (converted_) {
      // One child is enough and further ones are ignored. With none, object_op raises the error
      // that indexing an empty `children` gives.
      if (!shaped(n, 1, true)) return from_objects(n, op);
      PyObject* first = child_object(tree_.children(n)[0]);
      if (first == nullptr) return Ref();
      Ref value = attr(first, st_.str_value.get());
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
    // The grammar's shape guarantees that the first child of a parsed leaf is a token, so its
    // index is used as a token id directly.
    const TokenId t = tree_.children(n)[0].index();
    // A plain variable name is the token text itself, which the entry already keeps, so it needs
    // no literal slot.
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
    // `next` moves on before the child is entered, as entering may add a frame and leave `f`
    // dangling.
    Child c = kids[f.next++];
    bool ok;
    // The two list kinds differ here: arguments_list evaluates every child, while arguments
    // evaluates nodes and passes tokens and objects through as values.
    if (c.is_node() || tree_.kind(f.list) == Kind::arguments_list) {
      ok = enter_child(c);
    } else {
      PyObject* obj = child_object(c);
      ok = obj != nullptr && push(Ref::borrow(obj));
    }
    return ok ? 1 : -1;
  }

  // Moves the values from `from` to the top into a new list. The emptied slots stay on the stack
  // until replace_with cuts it back, so `from` has to be at or above the frame's base.
  Ref stacked_list(std::uint32_t from) {
    return list_of(values_.data() + from, values_.data() + values_.size());
  }

  // ---- operations

  bool step() {
    // Each step either enters one child or ends the top frame. A few steps only change the frame's
    // state, and the same frame is then on top again for the next one.
    Frame& f = frames_.back();
    if (is_binary(f.op)) return binary(f);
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
    // Stages 0 and 1 enter the left and the right child, and stage 2 applies the operation. Both
    // operands are evaluated before that, for the logical kinds too: there is no short circuit.
    if (f.stage < 2) {
      if (f.stage == 0 && !shaped(f.node, 2)) return replace_with(from_objects(f.node, f.op));
      // `stage` is increased while the argument is being worked out, before enter_child can add a
      // frame and move `f`.
      return enter_child(tree_.children(f.node)[f.stage++]);
    }
    const std::uint32_t base = f.base;
    PyObject* left = values_[base].get();
    PyObject* right = values_[base + 1].get();
    // `reuse` is passed as true here because the operands come from the value stack. object_op
    // leaves it false, as its operands may come from a caller's method.
    return replace_with(apply_binary(ctx_, f.op, left, right, true));
  }

  // Stage 0 enters the operand and stage 1 applies the operation to it. A converted node may have
  // extra children, which are ignored as in unary_op_visit.
  bool unary(Frame& f) {
    if (f.stage == 0) {
      if (!shaped(f.node, 1, true)) return replace_with(from_objects(f.node, f.op));
      f.stage = 1;
      return enter_child(tree_.children(f.node)[0]);
    }
    return replace_with(apply_unary(ctx_, f.op, values_[f.base].get()));
  }

  // value-if-true, condition, value-if-false: the condition, then the chosen branch only, whose
  // value becomes the node's.
  bool conditional(Frame& f) {
    if (f.stage == 0) {
      if (!shaped(f.node, 3)) return replace_with(from_objects(f.node, Kind::conditional));
      f.stage = 1;
      return enter_child(tree_.children(f.node)[1]);
    }
    // The truth test can run Python code and can fail, as it does for an array of several
    // elements. The exception then ends the evaluation with neither branch evaluated.
    int truth = PyObject_IsTrue(values_.back().get());
    if (truth < 0) return false;
    Child chosen = tree_.children(f.node)[truth ? 0 : 2];
    const std::uint32_t base = f.base;
    // The frame goes before the branch is entered, so the branch's value lands at this base in
    // place of the condition, and a chain of nested conditionals does not pile up frames. `chosen`
    // and `base` are copied first because `f` ends here.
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
          name = attr(first, st_.str_value.get());
        } else {
          name = Ref::borrow(entry_.token_text(kids[0].index()));
        }
        if (!name) return false;
        PyObject* functions = ctx_.functions();
        // The lookup comes before any argument is evaluated, so an unknown function raises its
        // KeyError even when an argument would fail too.
        if (functions == nullptr || !push(lookup(functions, name.get(), kFunctionNotFound))) {
          return false;
        }
        // Arguments that can be spread stay on the value stack and are passed from there, with no
        // list in between. Other argument nodes give one value, which stage 2 unpacks as `*args`.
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
        // The callable takes the slot at the base. For f(1, 2) at base 0 the stack is [f, 1, 2],
        // so the count is 3 - 0 - 1 = 2 and the arguments start at slot 1.
        const auto count = static_cast<Py_ssize_t>(values_.size() - base - 1);
        std::pmr::vector<PyObject*> args(static_cast<size_t>(count), &memory_);
        // These pointers are borrowed: the value stack keeps the callable and its arguments alive
        // until the call has returned.
        for (Py_ssize_t i = 0; i < count; ++i) args[i] = values_[base + 1 + i].get();
        return replace_with(
            Ref::steal(call_positional(values_[base].get(), args.data(), count)));
      }
      default:
        return replace_with(call_star(values_[f.base].get(), values_.back().get()));
    }
  }

  bool array(Frame& f) {
    switch (f.stage) {
      case 0: {
        if (!shaped(f.node, 1, true)) return replace_with(from_objects(f.node, Kind::array));
        Child elements = tree_.children(f.node)[0];
        // Stage 1 collects the elements from the stack into one list. Stage 2 handles a child that
        // is not a plain list node, and hands its single value to array_of.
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
        // The elements have moved into `list`, so the slots above the base are empty by now and
        // replace_with drops them.
        return list && replace_with(array_of(st_, list.get()));
      }
      default:
        return replace_with(array_of(st_, values_.back().get()));
    }
  }

  // `arguments_list`, and a node without an operation: the list of its children's values.
  bool arguments(Frame& f) {
    if (f.stage == 0) {
      if (!shaped(f.node, 0, true)) return replace_with(from_objects(f.node, f.op));
      // From here on the frame only loops over its children. Raising the stage keeps the shape
      // check from being repeated for each one.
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
    Ref data = attr(node, st_.str_data.get());
    if (!data) return false;
    Ref target = Ref::steal(PyObject_GetAttr(instance, data.get()));
    if (!target) return false;
    // lark's default visits the children and returns their values, which is what `arguments` does.
    // The frame changes its operation and stays at stage 0, so the next step checks the shape and
    // begins with the first child.
    if (is_default(st_, target.get(), instance)) {
      f.op = Kind::arguments;
      return true;
    }
    return replace_with(call_visit_target(st_, target.get(), node));
  }

  Context& ctx_;
  InterpreterState& st_;
  SyntaxEntry& entry_;
  const syntax::Tree& tree_;
  const bool converted_;
  // The order of these members matters: the buffer and the resource must exist before the vectors
  // that allocate from them, and must outlive them on destruction. The resource takes further
  // blocks from the heap once the buffer is full, and gives memory back only when it is destroyed.
  std::array<std::byte, 1024> buffer_;
  std::pmr::monotonic_buffer_resource memory_;
  std::pmr::vector<Frame> frames_;
  std::pmr::vector<Ref> values_;
};

// Names that a subclass (or an instance) must not redefine for native evaluation.
bool redefines(InterpreterState& st, PyObject* dict, bool instance) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) continue;
    // In a class, `variables` or `functions` could be a property or a shared default, which
    // reading them natively would not expect. On an instance they are ordinary attributes, so they
    // do not count there.
    if (!instance && (PyUnicode_CompareWithASCIIString(key, "variables") == 0 ||
                      PyUnicode_CompareWithASCIIString(key, "functions") == 0)) {
      return true;
    }
    int hit = PySet_Contains(st.override_names.get(), key);
    if (hit != 0) return true;  // an error counts as a redefinition: the slow path is safe
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Context

namespace {

// The attribute `name` of the instance, for a context made with one.
Ref instance_attr(PyObject* self, PyObject* name) {
  if (self == nullptr) {
    PyErr_SetString(PyExc_SystemError, "evaluation without variables");
    return Ref();
  }
  return attr(self, name);
}

}  // namespace

// The result is borrowed from the context and read at most once. Replacing the attribute during an
// evaluation therefore does not affect the rest of it.
PyObject* Context::variables() noexcept {
  if (!variables_) variables_ = instance_attr(self_, interned<"variables">());
  return variables_.get();
}

// Like variables(), kept after the first read, so every call in one expression uses the same
// function table object.
PyObject* Context::functions() noexcept {
  if (!functions_) functions_ = instance_attr(self_, interned<"functions">());
  return functions_.get();
}

// An instance is made only when something has to be dispatched through it. Keeping it means that
// later dispatches of this evaluation see the same object, with whatever state its methods left on
// it.
PyObject* Context::instance() noexcept {
  if (self_ != nullptr) return self_;
  if (!made_) {
    PyObject* vars = variables();
    if (vars == nullptr) return nullptr;
    made_ = Ref::steal(PyObject_CallOneArg(st.eval_type.get(), vars));
  }
  return made_.get();
}

// Node ids are in pre-order, so the root is node 0. `op` is given apart from the root's own kind,
// and decides how the root is evaluated. The stacks can throw when they grow, which is why the
// work runs inside guarded in this noexcept function.
Ref evaluate_tree(Context& ctx, SyntaxEntry& entry, Kind op) noexcept {
  return Ref::steal(guarded([&]() -> PyObject* {
    Evaluator evaluator(ctx, entry);
    return evaluator.run(0, op).release();
  }));
}

// ---------------------------------------------------------------------------------------------
// Operations on objects

Ref Host::visit(PyObject* tree) noexcept {
  // Each Host method has two routes: a Python call on the instance, so that a redefined method is
  // honoured, or the C++ routine directly. Here the direct route evaluates the child natively.
  if (through_methods_) {
    PyObject* self = ctx.instance();
    return self ? call_method(self, interned<"visit">(), {tree}) : Ref();
  }
  return visit_object(ctx, tree);
}

Ref Host::unary_op_visit(PyObject* tree) noexcept {
  if (through_methods_) return call_method(ctx.instance(), interned<"_unary_op_visit">(), {tree});
  return expression::unary_op_visit(*this, tree);
}

// Through the instance the result can be whatever the method returns, so object_op unpacks it
// again instead of assuming a pair.
Ref Host::binary_op_visit(PyObject* tree) noexcept {
  if (through_methods_) return call_method(ctx.instance(), interned<"_binary_op_visit">(), {tree});
  return expression::binary_op_visit(*this, tree);
}

Ref Host::cpp_var(PyObject* name) noexcept {
  if (through_methods_) return call_method(ctx.instance(), interned<"_cpp_var">(), {name});
  return variable(ctx, name);
}

Ref Host::str(PyObject* name) noexcept {
  if (through_methods_) return call_method(ctx.instance(), interned<"_str">(), {name});
  return str_of(name);
}

Ref Host::number(PyObject* value) noexcept {
  if (through_methods_) return call_method(ctx.instance(), interned<"_number">(), {value});
  return number_of(value);
}

// Gives a redefined _fix_div_by_zero its say in div, floor_div and mod alike; `div_func` tells it
// which of the three is meant.
Ref Host::fix_div_by_zero(PyObject* div_func, PyObject* left, PyObject* right) noexcept {
  if (through_methods_) {
    return call_method(ctx.instance(), interned<"_fix_div_by_zero">(), {div_func, left, right});
  }
  return ops::fix_div_by_zero(ctx.st, div_func, left, right);
}

// On the method route the attribute is read from the instance at every call, so a table replaced
// during the evaluation is noticed. The direct route uses the one the context keeps.
Ref Host::functions() noexcept {
  if (through_methods_) return attr(ctx.instance(), interned<"functions">());
  return Ref::borrow(ctx.functions());
}

// Evaluates the first child only. An empty `children` list fails with the IndexError of the index.
Ref unary_op_visit(Host& host, PyObject* tree) noexcept {
  Ref children = attr(tree, host.ctx.st.str_children.get());
  if (!children) return children;
  Ref operand = item(children.get(), 0);
  if (!operand) return operand;
  return host.visit(operand.get());
}

// Both children are unpacked before either is visited, so a wrong number of them fails before any
// operand is evaluated. The left one is visited first, and if it fails the right one is not
// visited.
Ref binary_op_visit(Host& host, PyObject* tree) noexcept {
  Ref children = attr(tree, host.ctx.st.str_children.get());
  if (!children) return children;
  Ref operands[2];
  if (!unpack(children.get(), 2, operands)) return Ref();
  Ref left = host.visit(operands[0].get());
  if (!left) return left;
  Ref right = host.visit(operands[1].get());
  if (!right) return right;
  return Ref::steal(PyTuple_Pack(2, left.get(), right.get()));
}

// Works with any mapping, since lookup falls back to the item protocol. The value is handed out as
// the mapping returns it, without a copy.
Ref variable(Context& ctx, PyObject* name) noexcept {
  PyObject* variables = ctx.variables();
  if (variables == nullptr) return Ref();
  return lookup(variables, name, kVariableNotFound);
}

// Digits alone make an int and everything else goes to float: "12" gives 12, while "1.5" and "1e3"
// give 1.5 and 1000.0. Empty text counts as not all digits and ends in float's ValueError. A str
// subclass, lark's Token included, is asked through its own isdigit.
Ref number_of(PyObject* value) noexcept {
  bool digits = false;
  if (PyUnicode_CheckExact(value)) {
    // str.isdigit: non-empty, and every character a digit.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(value);
    const int kind = PyUnicode_KIND(value);
    const void* data = PyUnicode_DATA(value);
    digits = n > 0;
    for (Py_ssize_t i = 0; i < n && digits; ++i) {
      digits = Py_UNICODE_ISDIGIT(PyUnicode_READ(kind, data, i));
    }
  } else {
    Ref answer = call_method(value, interned<"isdigit">(), {});
    if (!answer) return answer;
    int truth = PyObject_IsTrue(answer.get());
    if (truth < 0) return Ref();
    digits = truth != 0;
  }
  return Ref::steal(digits ? PyNumber_Long(value) : PyNumber_Float(value));
}

// Drops the first and the last character without checking that they are quotes: the five
// characters "abc" with their quotes become the slice from 1 to 4, abc. Texts shorter than two
// characters give an empty string, as the slice [1:-1] does.
Ref str_of(PyObject* name) noexcept {
  Ref text = Ref::steal(PyObject_Str(name));
  if (!text) return text;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
  if (n < 2) return Ref::steal(PyUnicode_New(0, 0));
  return Ref::steal(PyUnicode_Substring(text.get(), 1, n - 1));
}

Ref visit_object(Context& ctx, PyObject* tree) noexcept {
  // Evaluation can come back here from object_op or from a method of the instance, once per level
  // of an odd tree. The guard turns a runaway depth into a Python error before the native stack
  // runs out.
  RecursionGuard depth(" while evaluating an expression");
  if (!depth) return Ref();
  InterpreterState& st = ctx.st;
  int is_tree = PyObject_IsInstance(tree, st.tree_type.get());
  if (is_tree < 0) return Ref();
  if (is_tree) {
    // The whole subtree is converted at each visit, so changes made to it since an earlier visit
    // are seen. The Ref keeps the converted entry alive until its evaluation ends.
    Ref entry = convert_tree(st, tree);
    if (!entry) return entry;
    SyntaxEntry& e = entry_of(entry.get());
    return evaluate_tree(ctx, e, e.tree().kind(0));
  }
  // Something that is not a lark Tree is still dispatched by its `data`, so a look-alike object
  // works, and one without that attribute raises AttributeError.
  Ref data = attr(tree, st.str_data.get());
  if (!data) return data;
  PyObject* instance = ctx.instance();
  if (instance == nullptr) return Ref();
  Ref target = Ref::steal(PyObject_GetAttr(instance, data.get()));
  if (!target) return target;
  return call_visit_target(st, target.get(), tree);
}

// Evaluates one node from its Python objects, reading attributes in the order the Python methods
// would. Its children go through `host`, so redefined methods take part at every level. It expects
// the kind of an existing operation; Kind::unknown ends in the SystemError at the bottom.
Ref object_op(Host& host, Kind op, PyObject* tree) noexcept {
  return Ref::steal(guarded([&]() -> PyObject* {
    Context& ctx = host.ctx;
    InterpreterState& st = ctx.st;
    if (is_binary(op)) {
      Ref pair = host.binary_op_visit(tree);
      if (!pair) return nullptr;
      Ref operands[2];
      if (!unpack(pair.get(), 2, operands)) return nullptr;
      // Division leaves the common path here because the host may have its own zero handling.
      // apply_binary would go straight to the C++ division.
      if (op == Kind::div || op == Kind::floor_div || op == Kind::mod) {
        return host
            .fix_div_by_zero(ops::ufunc_of(st, division_of(op)), operands[0].get(),
                             operands[1].get())
            .release();
      }
      return apply_binary(ctx, op, operands[0].get(), operands[1].get()).release();
    }
    switch (op) {
      case Kind::true_: Py_RETURN_TRUE;
      case Kind::false_: Py_RETURN_FALSE;
      case Kind::null: Py_RETURN_NONE;
      case Kind::atom_not:
      case Kind::atom_neg:
      case Kind::atom_pos: {
        Ref value = host.unary_op_visit(tree);
        return value ? apply_unary(ctx, op, value.get()).release() : nullptr;
      }
      default:
        break;
    }
    Ref children = attr(tree, st.str_children.get());
    if (!children) return nullptr;
    switch (op) {
      case Kind::conditional: {
        Ref parts[3];  // value if true, condition, value if false
        if (!unpack(children.get(), 3, parts)) return nullptr;
        Ref condition = host.visit(parts[1].get());
        if (!condition) return nullptr;
        int truth = PyObject_IsTrue(condition.get());
        if (truth < 0) return nullptr;
        // Only the chosen branch is visited, after the condition: with parts (a, c, b), a true c
        // gives a and a false one gives b.
        return host.visit(parts[truth ? 0 : 2].get()).release();
      }
      case Kind::function: {
        Ref first = item(children.get(), 0);
        Ref name = first ? attr(first.get(), st.str_value.get()) : Ref();
        if (!name) return nullptr;
        Ref functions = host.functions();
        if (!functions) return nullptr;
        Ref func = lookup(functions.get(), name.get(), kFunctionNotFound);
        if (!func) return nullptr;
        // `children` is read from the tree again, so a list put in its place while the function
        // was looked up is the one whose arguments are used.
        Ref children_again = attr(tree, st.str_children.get());
        Ref arguments = children_again ? item(children_again.get(), 1) : Ref();
        Ref values = arguments ? host.visit(arguments.get()) : Ref();
        return values ? call_star(func.get(), values.get()).release() : nullptr;
      }
      case Kind::array: {
        Ref elements = item(children.get(), 0);
        Ref values = elements ? host.visit(elements.get()) : Ref();
        return values ? array_of(st, values.get()).release() : nullptr;
      }
      case Kind::arguments_list:
      case Kind::arguments: {
        // [self.visit(child) for child in tree.children]; lark's visit_children takes the
        // children that are not trees as they are.
        Ref out = Ref::steal(PyList_New(0));
        Ref it = Ref::steal(PyObject_GetIter(children.get()));
        if (!out || !it) return nullptr;
        // A null child ends the loop both at the end and on an error of the iterator. The check
        // after the loop tells the two apart.
        while (Ref child = Ref::steal(PyIter_Next(it.get()))) {
          int visit = 1;
          if (op == Kind::arguments) visit = PyObject_IsInstance(child.get(), st.tree_type.get());
          if (visit < 0) return nullptr;
          Ref value = visit ? host.visit(child.get()) : Ref::borrow(child.get());
          if (!value || PyList_Append(out.get(), value.get()) < 0) return nullptr;
        }
        return PyErr_Occurred() ? nullptr : out.release();
      }
      default:
        break;
    }
    // The leaves: the `value` of the first child.
    Ref first = item(children.get(), 0);
    Ref value = first ? attr(first.get(), st.str_value.get()) : Ref();
    if (!value) return nullptr;
    switch (op) {
      case Kind::number: return host.number(value.get()).release();
      case Kind::string: return host.str(value.get()).release();
      case Kind::cpp_var: return host.cpp_var(value.get()).release();
      // A quoted name takes two steps through the host, first the text without its quotes and then
      // the variable, so redefining either method has its effect.
      case Kind::str_var: {
        Ref name = host.str(value.get());
        return name ? host.cpp_var(name.get()).release() : nullptr;
      }
      default:
        PyErr_SetString(PyExc_SystemError, "no operation for this node kind");
        return nullptr;
    }
  }));
}

// ---------------------------------------------------------------------------------------------
// Instances and module names

int evaluates_through_methods(InterpreterState& st, PyObject* self) noexcept {
  // Returns 1 when the Python methods must be used, 0 when the C++ routines give the same answer,
  // and -1 with an exception set.
  auto* eval = reinterpret_cast<PyTypeObject*>(st.eval_type.get());
  PyTypeObject* type = Py_TYPE(self);
  if (type != eval) {
    if (!PyType_IsSubtype(type, eval)) return 1;
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t i = 0; mro != nullptr && i < PyTuple_GET_SIZE(mro); ++i) {
      PyObject* cls = PyTuple_GET_ITEM(mro, i);
      // Classes after Eval in the resolution order cannot hide what Eval defines, so the search
      // stops there. For class Mine(Eval, Mixin) only Mine is examined.
      if (cls == st.eval_type.get()) break;
#if PY_VERSION_HEX >= 0x030C0000
      // From 3.12 on, tp_dict can be null for some built-in types, and PyType_GetDict gives a new
      // reference to the right dict.
      Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
#else
      Ref dict = Ref::borrow(reinterpret_cast<PyTypeObject*>(cls)->tp_dict);
#endif
      if (dict && redefines(st, dict.get(), false)) return 1;
    }
  }
  Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
  if (!dict) {
    // AttributeError means the instance has no dict, so nothing can be redefined on it. Any other
    // error is reported.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  return PyDict_Check(dict.get()) && redefines(st, dict.get(), true) ? 1 : 0;
}

Ref module_global(InterpreterState& st, PyObject* name) noexcept {
  if (name == nullptr) return Ref();
  PyObject* value = PyDict_GetItemWithError(st.globals.get(), name);
  // The dict only lends its value. The new reference keeps the object alive if the name is rebound
  // while it is in use.
  if (value != nullptr) return Ref::borrow(value);
  if (PyErr_Occurred()) return Ref();
  // The entry type leads to its module, so the state needs no pointer to the module for this
  // fallback.
  PyObject* module = PyType_GetModule(reinterpret_cast<PyTypeObject*>(st.entry_type.get()));
  if (module == nullptr) return Ref();
  return load_global(module, name);
}

Ref functions_now(InterpreterState& st) noexcept {
  Ref f = module_global(st, interned<"get_functions">());
  if (!f) return f;
  // If `get_functions` is still the module's own, the table comes straight from the registry. A
  // replacement is called without arguments, and its result is used as the table whatever it is.
  if (f.get() == st.get_functions.get()) return functions::get_functions(st.registry.get());
  return Ref::steal(PyObject_CallNoArgs(f.get()));
}

Ref evaluate_entry(InterpreterState& st, PyObject* entry, PyObject* variables) noexcept {
  Ref eval = module_global(st, interned<"Eval">());
  if (!eval) return eval;
  SyntaxEntry& e = entry_of(entry);
  if (eval.get() == st.eval_type.get()) {
    // Fetched once, before evaluation starts, so a failing get_functions shows even for an
    // expression that calls nothing. The local Ref also holds the table while the context uses it.
    Ref functions = functions_now(st);
    if (!functions) return functions;
    Context ctx(st, variables, functions.get());
    return evaluate_tree(ctx, e, e.tree().kind(0));
  }
  // `Eval` names another class now: it evaluates the tree's lark view.
  Ref instance = Ref::steal(PyObject_CallOneArg(eval.get(), variables));
  if (!instance) return instance;
  // This builds the lark view on first use, which the native route avoids. The root belongs to the
  // entry, so the caller has to hold the entry until visit returns.
  PyObject* root = e.node(0);
  if (root == nullptr) return Ref();
  return call_method(instance.get(), interned<"visit">(), {root});
}

}  // namespace qx::expression
