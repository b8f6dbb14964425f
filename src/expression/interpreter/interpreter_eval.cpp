// The interpreter module's class Eval, made here with lark's Interpreter as its base. Its
// operations are functions of ours bound as methods, which evaluate with the engine's
// evaluator (evaluator.h): a tree handed to them is converted into the C++ form and its
// program run, unless the instance evaluates through its methods (a subclass, an instance or a
// change of Eval itself redefines an operation), when each step goes through the instance's
// attributes as the methods are defined.
//
// Every method that may lead back into itself through a caller's objects (a redefined
// operation, a hand-made tree) holds a DepthGuard for its span: deep trees end in
// RecursionError, whatever the recursion limit and the thread's stack.
#include "common/calls.h"
#include "common/depth.h"
#include "common/errors.h"
#include "common/function.h"
#include "common/messages.h"
#include "common/module.h"
#include "common/names.h"
#include "expression/evaluate/evaluator.h"
#include "expression/functions/base.h"
#include "expression/interpreter/interpreter.h"

namespace qx::expression {

namespace {

using syntax::Kind;

// Runs `step(st, through)` for a method of `self` that may lead back into itself: with the
// module's state, one level of the depth guard, and whether `self` evaluates through its
// methods.
template <class Step>
PyObject* nested_method(PyObject* module, PyObject* self, Step&& step) {
  return guarded([&]() -> PyObject* {
    InterpreterState* st = interpreter_state(module);
    if (st == nullptr) return nullptr;
    DepthGuard depth(messages::kEvaluationTooDeep);
    if (!depth) return nullptr;
    int through = evaluates_through_methods(*st, self);
    if (through < 0) return nullptr;
    return step(*st, through != 0);
  });
}

// An operation of Eval called as a method: natively on a lark tree for an instance that
// evaluates natively, else step by step through the instance's methods.
PyObject* run_method(PyObject* module, Kind op, PyObject* self, PyObject* tree) {
  switch (op) {  // the constants do not look at their node
    case Kind::true_: Py_RETURN_TRUE;
    case Kind::false_: Py_RETURN_FALSE;
    case Kind::null: Py_RETURN_NONE;
    default: break;
  }
  return nested_method(module, self, [&](InterpreterState& st, bool through) -> PyObject* {
    Context ctx(st, self);
    if (!through) {
      int is_tree = PyObject_IsInstance(tree, st.lark.tree_type.get());
      if (is_tree < 0) return nullptr;
      if (is_tree) {
        Ref entry = convert_tree(st, tree);
        if (!entry) return nullptr;
        return evaluate_converted(ctx, entry_of(entry.get()), op).release();
      }
    }
    Host host(ctx, through);
    return object_op(host, op, tree).release();
  });
}

template <Kind K>
PyObject* operation(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return run_method(module, K, args[0], args[1]);
}

// __init__(self, variables): the base's initialisation, then the function table and the
// variables, as attributes.
PyObject* eval_init(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* {
    InterpreterState* st = interpreter_state(module);
    if (st == nullptr) return nullptr;
    PyObject* self = args[0];
    Ref base = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                       st->eval.type.get(), self, nullptr));
    if (!base) return nullptr;
    if (!call_method<"__init__">(base.get()) || !check_originals(*st)) return nullptr;
    Ref functions = functions_now(*st);
    if (!functions) return nullptr;
    PyObject* functions_name = interned<"functions">();
    if (functions_name == nullptr || PyObject_SetAttr(self, functions_name, functions.get()) < 0) {
      return nullptr;
    }
    PyObject* variables_name = interned<"variables">();
    if (variables_name == nullptr || PyObject_SetAttr(self, variables_name, args[1]) < 0) {
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

// visit(self, tree): lark's dispatch, natively for an instance that evaluates natively.
PyObject* eval_visit(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return nested_method(module, args[0], [&](InterpreterState& st, bool through) -> PyObject* {
    if (through) return PyObject_Vectorcall(st.eval.interpreter_visit.get(), args, 2, nullptr);
    Context ctx(st, args[0]);
    return visit_object(ctx, args[1]).release();
  });
}

template <bool kBinary>
PyObject* eval_operand_visit(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return nested_method(module, args[0], [&](InterpreterState& st, bool through) -> PyObject* {
    Context ctx(st, args[0]);
    Host host(ctx, through);
    return (kBinary ? binary_op_visit(host, args[1]) : unary_op_visit(host, args[1])).release();
  });
}

PyObject* eval_cpp_var(PyObject* module, PyObject* const* args, Py_ssize_t) {
  InterpreterState* st = interpreter_state(module);
  if (st == nullptr) return nullptr;
  Context ctx(*st, args[0]);
  return variable(ctx, args[1]).release();
}

PyObject* eval_str(PyObject*, PyObject* const* args, Py_ssize_t) {
  return str_of(args[1]).release();
}

PyObject* eval_number(PyObject*, PyObject* const* args, Py_ssize_t) {
  return number_of(args[1]).release();
}

PyObject* eval_fix_div_by_zero(PyObject* module, PyObject* const* args, Py_ssize_t) {
  InterpreterState* st = interpreter_state(module);
  if (st == nullptr) return nullptr;
  return ops::fix_div_by_zero(st->numpy, args[1], args[2], args[3]).release();
}

constexpr const char kNodeAnnotations[] = "tree: Tree, return: Any";

#define QX_METHOD(method, parameters, doc_text, kernel_fn, annotation_text)                     \
  FunctionDef {                                                                                 \
    .name = #method, .params = parameters, .annotations = annotation_text, .kernel = kernel_fn, \
    .qualname = "Eval." #method, .doc = doc_text                                                \
  }
#define QX_OPERATION(kind, doc_text, annotation_text) \
  QX_METHOD(kind, "self, tree", doc_text, operation<Kind::kind>, annotation_text)

// The operations in the class's order of definition (then `visit`, lark's dispatch).
constexpr FunctionDef kEvalMethods[] = {
    QX_METHOD(__init__, "self, variables",
              "Makes an evaluator over `variables` with the function table.", eval_init,
              "variables: dict[str, Any], return: None"),
    QX_METHOD(_unary_op_visit, "self, tree", "Evaluates the one operand of a prefix operator.",
              eval_operand_visit<false>, kNodeAnnotations),
    QX_METHOD(_binary_op_visit, "self, tree",
              "Evaluates the two operands of a two-operand operator, the left one first.",
              eval_operand_visit<true>, "tree: Tree, return: tuple"),
    QX_METHOD(_cpp_var, "self, var_name", "Looks a variable up by name.", eval_cpp_var,
              "var_name: str, return: Any"),
    QX_METHOD(_str, "self, name", "The text between the quotes of a quoted token.", eval_str,
              "name: str, return: str"),
    QX_METHOD(_number, "self, value", "The int of a text of digits, else the float of the text.",
              eval_number, "value: str, return: int | float"),
    QX_METHOD(_fix_div_by_zero, "self, div_func, left, right",
              "Fixes division by zero issues in the result.\n"
              "If the result is a numpy array, it replaces non-finite values with 0.0.\n"
              "If the result is a scalar, it converts non-finite values to 0.0.",
              eval_fix_div_by_zero, "div_func: Callable, left: Any, right: Any, return: Any"),
    QX_OPERATION(conditional, "Evaluates a conditional expression.", kNodeAnnotations),
    QX_OPERATION(add, "Evaluates an addition operation.", kNodeAnnotations),
    QX_OPERATION(sub, "Evaluates a subtraction operation.", kNodeAnnotations),
    QX_OPERATION(mul, "Evaluates a multiplication operation.", kNodeAnnotations),
    QX_OPERATION(div, "Evaluates a division operation.", kNodeAnnotations),
    QX_OPERATION(floor_div, "Evaluates a floor division operation.", kNodeAnnotations),
    QX_OPERATION(mod, "Evaluates a modulo operation.", kNodeAnnotations),
    QX_OPERATION(logical_or, "Evaluates a logical or operation.", kNodeAnnotations),
    QX_OPERATION(logical_and, "Evaluates a logical and operation.", kNodeAnnotations),
    QX_OPERATION(comparison_equal, "Evaluates an equality comparison.", kNodeAnnotations),
    QX_OPERATION(comparison_not_equal, "Evaluates a not equal comparison.", kNodeAnnotations),
    QX_OPERATION(comparison_less_equal, "Evaluates a less than or equal to comparison.",
                 kNodeAnnotations),
    QX_OPERATION(comparison_less_than, "Evaluates a less than comparison.", kNodeAnnotations),
    QX_OPERATION(comparison_greater_equal, "Evaluates a greater than or equal to comparison.",
                 kNodeAnnotations),
    QX_OPERATION(comparison_greater_than, "Evaluates a greater than comparison.", kNodeAnnotations),
    QX_OPERATION(within_not_in, "Evaluates a not in membership test.", kNodeAnnotations),
    QX_OPERATION(within_in, "Evaluates an in membership test.", kNodeAnnotations),
    QX_OPERATION(atom_not, "Evaluates a logical not operation.", kNodeAnnotations),
    QX_OPERATION(atom_neg, "Evaluates a negation.", kNodeAnnotations),
    QX_OPERATION(atom_pos, "Evaluates a unary plus.", kNodeAnnotations),
    QX_OPERATION(function, "Evaluates a call of an expression function.", kNodeAnnotations),
    QX_OPERATION(array, "Evaluates an array literal.", "tree: Tree, return: np.ndarray"),
    QX_OPERATION(arguments_list, "Evaluates a list of arguments or elements.",
                 "tree: Tree, return: list"),
    QX_OPERATION(number, "Evaluates a number.", "tree: Tree, return: int | float"),
    QX_OPERATION(cpp_var, "Evaluates a variable named by a bare name.", kNodeAnnotations),
    QX_OPERATION(str_var, "Evaluates a variable named in quotes.", kNodeAnnotations),
    QX_OPERATION(string, "Evaluates a text literal.", "tree: Tree, return: str"),
    QX_OPERATION(null, "Evaluates None.", "tree: Tree, return: None"),
    QX_METHOD(true, "self, tree", "Evaluates True.", operation<Kind::true_>,
              "tree: Tree, return: bool"),
    QX_METHOD(false, "self, tree", "Evaluates False.", operation<Kind::false_>,
              "tree: Tree, return: bool"),
    QX_METHOD(visit, "self, tree",
              "The value of `tree`: the operation named like its kind, applied to it.", eval_visit,
              kNodeAnnotations),
};

#undef QX_OPERATION
#undef QX_METHOD

// The names whose redefinition (in a subclass, on an instance or on Eval) makes an instance
// evaluate through its methods: the operations, the helpers they call, and lark's dispatch.
Ref override_names() {
  Ref names = Ref::steal(PySet_New(nullptr));
  if (!names) return Ref();
  for (int k = 0; k < syntax::kKindCount; ++k) {
    std::string_view name = syntax::kind_name(static_cast<Kind>(k));
    Ref text =
        Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!text || PySet_Add(names.get(), text.get()) < 0) return Ref();
  }
  for (const char* name : {"_unary_op_visit", "_binary_op_visit", "_cpp_var", "_str", "_number",
                           "_fix_div_by_zero", "visit", "_visit_tree", "visit_children",
                           "__default__", "__getattr__", "__getattribute__"}) {
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text || PySet_Add(names.get(), text.get()) < 0) return Ref();
  }
  return Ref::steal(PyFrozenSet_New(names.get()));
}

// What evaluating through Eval needs of lark and of the registry.
bool init_eval_class(PyObject* module, EvalClass& eval) {
  Ref interpreter = attr<"Interpreter">(module);
  if (!interpreter) return false;
  eval.interpreter_visit = attr<"visit">(interpreter.get());
  if (!eval.interpreter_visit) return false;
  eval.interpreter_default = attr<"__default__">(interpreter.get());
  if (!eval.interpreter_default) return false;
  eval.override_names = override_names();
  if (!eval.override_names) return false;
  Ref get_functions = attr<"get_functions">(module);
  if (!get_functions) return false;
  eval.registry = is_function(get_functions.get()) ? Ref::borrow(function_self(get_functions.get()))
                                                   : functions::registry_module();
  return static_cast<bool>(eval.registry);
}

// dict[str, <the module's `value_name`>]
Ref dict_of(PyObject* module, const char* value_name) {
  Ref value = attr_text(module, value_name);
  if (!value) return Ref();
  Ref key = Ref::steal(PyTuple_Pack(2, &PyUnicode_Type, value.get()));
  if (!key) return Ref();
  return Ref::steal(PyObject_GetItem(reinterpret_cast<PyObject*>(&PyDict_Type), key.get()));
}

constexpr char kEvalDoc[] =
    R"doc(Evaluates expression trees: each node by the operation named like its kind.

    For callers that drive the evaluator themselves: build one Eval with the
    variables (internal values: arrays rather than lists) and visit a tree
    that the module's `parser` or `parse_expression` gives. `solve` of the
    engine does this for a text, with the variables checked and converted
    and the result made plain. A subclass may redefine any operation; its
    instances then evaluate through their methods.

    Attributes:
        variables (dict[str, Any]): The variables, by name.
        functions (dict[str, Callable]): The function table.

    Examples:
        >>> import numpy as np
        >>> from quorvex.sdk.engines.expression.interpreter import Eval, parser
        >>> Eval({"x": np.array([1, 2])}).visit(parser.parse("x * 10 + 1"))
        array([11, 21])
    )doc";

// The class body: docstring, the annotations of the two attributes, the operations.
Ref eval_namespace(PyObject* module) {
  Ref ns = Ref::steal(PyDict_New());
  if (!ns) return Ref();
  Ref doc = Ref::steal(PyUnicode_FromString(kEvalDoc));
  if (!doc || PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0) return Ref();
  // functions: dict[str, Callable]; variables: dict[str, Any]
  Ref functions_type = dict_of(module, "Callable");
  if (!functions_type) return Ref();
  Ref variables_type = dict_of(module, "Any");
  if (!variables_type) return Ref();
  Ref annotations = Ref::steal(Py_BuildValue("{sOsO}", "functions", functions_type.get(),
                                             "variables", variables_type.get()));
  if (!annotations || PyDict_SetItemString(ns.get(), "__annotations__", annotations.get()) < 0) {
    return Ref();
  }
  for (const FunctionDef& m : kEvalMethods) {
    if (!add_method(ns.get(), module, m)) return Ref();
  }
  return ns;
}

}  // namespace

// The class Eval.
bool add_eval(PyObject* module, InterpreterState& st) {
  return guarded([&]() -> int {
           if (!init_eval_class(module, st.eval)) return -1;
           Ref ns = eval_namespace(module);
           if (!ns) return -1;
           Ref interpreter = attr<"Interpreter">(module);
           if (!interpreter) return -1;
           Ref bases = Ref::steal(PyTuple_Pack(1, interpreter.get()));
           if (!bases) return -1;
           st.eval.type = new_class(module, "Eval", bases.get(), ns.get());
           return add_object(module, "Eval", st.eval.type.get()) ? 0 : -1;
         }) == 0;
}

}  // namespace qx::expression
