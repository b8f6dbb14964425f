// The evaluator's object walk: the operations of Eval applied to trees given as Python objects,
// step by step as the methods are defined (see evaluator.h), and the decision whether an
// instance evaluates natively or through its methods.
#include "common/calls.h"
#include "common/depth.h"
#include "common/errors.h"
#include "common/messages.h"
#include "common/names.h"
#include "expression/evaluate/evaluator.h"
#include "expression/evaluate/evaluator_steps.h"
#include "expression/evaluate/operators.h"
#include "expression/evaluate/state.h"

namespace qx::expression {

using syntax::Kind;

namespace {

Ref item(PyObject* o, Py_ssize_t i) {
  Ref index = Ref::steal(PyLong_FromSsize_t(i));
  if (!index) return index;
  return Ref::steal(PyObject_GetItem(o, index.get()));
}

// `tree.children[i]`, the children read anew as the method reads them.
Ref child(PyObject* tree, Py_ssize_t i) {
  Ref children = attr<"children">(tree);
  if (!children) return children;
  return item(children.get(), i);
}

// A two-operand operation: the operands through _binary_op_visit, then the operator (the
// divisions through _fix_div_by_zero with numpy's routine).
Ref binary_operation(Host& host, Kind op, PyObject* tree) {
  Ref pair = host.binary_op_visit(tree);
  if (!pair) return pair;
  Ref operands[2];
  if (!unpack(pair.get(), operands)) return Ref();
  if (steps::is_division(op)) {
    return host.fix_div_by_zero(steps::division_ufunc(host.ctx.st, op), operands[0].get(),
                                operands[1].get());
  }
  return steps::apply_binary(host.ctx, op, operands[0].get(), operands[1].get());
}

// value-if-true, condition, value-if-false: the condition, then the chosen branch only.
Ref conditional(Host& host, PyObject* children) {
  Ref parts[3];
  if (!unpack(children, parts)) return Ref();
  Ref condition = host.visit(parts[1].get());
  if (!condition) return condition;
  int truth = PyObject_IsTrue(condition.get());
  if (truth < 0) return Ref();
  return host.visit(parts[truth ? 0 : 2].get());
}

// The function named by the first child, looked up before its arguments are evaluated.
Ref function(Host& host, PyObject* tree, PyObject* children) {
  Ref first = item(children, 0);
  if (!first) return first;
  Ref name = attr<"value">(first.get());
  if (!name) return name;
  Ref functions = host.functions();
  if (!functions) return functions;
  Ref func = steps::lookup(functions.get(), name.get(), messages::kFunctionNotFound);
  if (!func) return func;
  Ref arguments = child(tree, 1);
  if (!arguments) return arguments;
  Ref values = host.visit(arguments.get());
  if (!values) return values;
  return steps::call_star(func.get(), values.get());
}

Ref array(Host& host, PyObject* children) {
  Ref elements = item(children, 0);
  if (!elements) return elements;
  Ref values = host.visit(elements.get());
  if (!values) return values;
  return steps::array_of(host.ctx.st, values.get());
}

// [self.visit(child) for child in tree.children]; lark's visit_children (a node without an
// operation) takes the children that are not trees as they are.
Ref values_of(Host& host, Kind op, PyObject* children) {
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return out;
  Ref it = Ref::steal(PyObject_GetIter(children));
  if (!it) return it;
  while (Ref element = Ref::steal(PyIter_Next(it.get()))) {
    int visit = 1;
    if (op == Kind::arguments) {
      visit = PyObject_IsInstance(element.get(), host.ctx.st.lark.tree_type.get());
      if (visit < 0) return Ref();
    }
    Ref value = visit ? host.visit(element.get()) : std::move(element);
    if (!value || PyList_Append(out.get(), value.get()) < 0) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  return out;
}

// The leaves: the `value` of the first child, then the leaf's own conversion.
Ref leaf(Host& host, Kind op, PyObject* children) {
  Ref first = item(children, 0);
  if (!first) return first;
  Ref value = attr<"value">(first.get());
  if (!value) return value;
  switch (op) {
    case Kind::number: return host.number(value.get());
    case Kind::string: return host.str(value.get());
    case Kind::cpp_var: return host.cpp_var(value.get());
    case Kind::str_var: {
      Ref name = host.str(value.get());
      return name ? host.cpp_var(name.get()) : Ref();
    }
    default: PyErr_SetString(PyExc_SystemError, messages::kNoOperation); return Ref();
  }
}

// Whether a namespace redefines one of the names that take an instance off the native walk.
// Only exact str keys are compared (which runs no code while the dict is walked); any other
// key counts as a redefinition, which is always safe: the methods then decide.
bool redefines(InterpreterState& st, PyObject* dict, bool instance) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) {
      if (PyUnicode_Check(key)) return true;
      continue;
    }
    if (!instance && (PyUnicode_CompareWithASCIIString(key, "variables") == 0 ||
                      PyUnicode_CompareWithASCIIString(key, "functions") == 0)) {
      return true;
    }
    int hit = PySet_Contains(st.eval.override_names.get(), key);
    if (hit != 0) {
      PyErr_Clear();  // an error counts as a redefinition too
      return true;
    }
  }
  return false;
}

// Whether a class between `type` and Eval redefines one of the names.
bool subclass_redefines(InterpreterState& st, PyTypeObject* type) {
  Ref mro = Ref::borrow(type->tp_mro);
  for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro.get()); ++i) {
    PyObject* cls = PyTuple_GET_ITEM(mro.get(), i);
    if (cls == st.eval.type.get()) break;
#if PY_VERSION_HEX >= 0x030C0000
    Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
#else
    Ref dict = Ref::borrow(reinterpret_cast<PyTypeObject*>(cls)->tp_dict);
#endif
    if (dict && redefines(st, dict.get(), false)) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// How operations reach the instance's others

Ref Host::visit(PyObject* tree) {
  if (through_methods_) return call_method<"visit">(ctx.instance(), tree);
  return visit_object(ctx, tree);
}

Ref Host::unary_op_visit(PyObject* tree) {
  if (through_methods_) return call_method<"_unary_op_visit">(ctx.instance(), tree);
  return expression::unary_op_visit(*this, tree);
}

Ref Host::binary_op_visit(PyObject* tree) {
  if (through_methods_) return call_method<"_binary_op_visit">(ctx.instance(), tree);
  return expression::binary_op_visit(*this, tree);
}

Ref Host::cpp_var(PyObject* name) {
  if (through_methods_) return call_method<"_cpp_var">(ctx.instance(), name);
  return variable(ctx, name);
}

Ref Host::str(PyObject* name) {
  if (through_methods_) return call_method<"_str">(ctx.instance(), name);
  return str_of(name);
}

Ref Host::number(PyObject* value) {
  if (through_methods_) return call_method<"_number">(ctx.instance(), value);
  return number_of(value);
}

Ref Host::fix_div_by_zero(PyObject* div_func, PyObject* left, PyObject* right) {
  if (through_methods_) {
    return call_method<"_fix_div_by_zero">(ctx.instance(), div_func, left, right);
  }
  return ops::fix_div_by_zero(ctx.st.numpy, div_func, left, right);
}

Ref Host::functions() {
  if (through_methods_) return attr<"functions">(ctx.instance());
  return Ref::borrow(ctx.functions());
}

// ---------------------------------------------------------------------------------------------
// The operations on objects

Ref unary_op_visit(Host& host, PyObject* tree) {
  Ref operand = child(tree, 0);
  if (!operand) return operand;
  return host.visit(operand.get());
}

Ref binary_op_visit(Host& host, PyObject* tree) {
  Ref children = attr<"children">(tree);
  if (!children) return children;
  Ref operands[2];
  if (!unpack(children.get(), operands)) return Ref();
  Ref left = host.visit(operands[0].get());
  if (!left) return left;
  Ref right = host.visit(operands[1].get());
  if (!right) return right;
  return Ref::steal(PyTuple_Pack(2, left.get(), right.get()));
}

Ref visit_object(Context& ctx, PyObject* tree) {
  DepthGuard depth(messages::kEvaluationTooDeep);
  if (!depth) return Ref();
  InterpreterState& st = ctx.st;
  int is_tree = PyObject_IsInstance(tree, st.lark.tree_type.get());
  if (is_tree < 0) return Ref();
  if (is_tree) {
    Ref entry = convert_tree(st, tree);
    if (!entry) return entry;
    SyntaxEntry& e = entry_of(entry.get());
    return evaluate_converted(ctx, e, e.tree().kind(0));
  }
  Ref data = attr<"data">(tree);
  if (!data) return data;
  PyObject* instance = ctx.instance();
  if (instance == nullptr) return Ref();
  Ref target = Ref::steal(PyObject_GetAttr(instance, data.get()));
  if (!target) return target;
  return steps::call_visit_target(target.get(), tree);
}

Ref object_op(Host& host, Kind op, PyObject* tree) {
  return Ref::steal(guarded([&]() -> PyObject* {
    if (steps::is_binary(op)) return binary_operation(host, op, tree).release();
    switch (op) {
      case Kind::true_: Py_RETURN_TRUE;
      case Kind::false_: Py_RETURN_FALSE;
      case Kind::null: Py_RETURN_NONE;
      case Kind::atom_not:
      case Kind::atom_neg:
      case Kind::atom_pos: {
        Ref value = host.unary_op_visit(tree);
        return value ? steps::apply_unary(host.ctx, op, value.get()).release() : nullptr;
      }
      default: break;
    }
    Ref children = attr<"children">(tree);
    if (!children) return nullptr;
    switch (op) {
      case Kind::conditional: return conditional(host, children.get()).release();
      case Kind::function: return function(host, tree, children.get()).release();
      case Kind::array: return array(host, children.get()).release();
      case Kind::arguments_list:
      case Kind::arguments: return values_of(host, op, children.get()).release();
      default: return leaf(host, op, children.get()).release();
    }
  }));
}

// ---------------------------------------------------------------------------------------------
// Native or through methods

int evaluates_through_methods(InterpreterState& st, PyObject* self) {
  if (!check_originals(st)) return -1;
  auto* eval = reinterpret_cast<PyTypeObject*>(st.eval.type.get());
  PyTypeObject* type = Py_TYPE(self);
  if (type != eval) {
    if (!PyType_IsSubtype(type, eval)) return 1;
    if (subclass_redefines(st, type)) return 1;
  }
  // An operation assigned onto Eval itself reaches every instance.
  if (!st.originals.eval_unchanged) return 1;
  Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
  if (!dict) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  return PyDict_Check(dict.get()) && redefines(st, dict.get(), true) ? 1 : 0;
}

}  // namespace qx::expression
