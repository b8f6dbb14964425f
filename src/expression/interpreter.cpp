// quorvex.sdk.engines.expression.interpreter: the parser, the parse cache, the node listing and
// the evaluator.
//
// The module's names, in the order it defines them: Callable, lru_cache, Any, np, Lark, Tree,
// Interpreter, Visitor_Recursive, get_functions, EXPRESSION_GRAMMAR, DEFAULT_DATA_TYPES,
// REMOVE_QUOTE_TYPES, parser, ExpressionVisitor, within_in, within_not_in, logical_or,
// logical_and, atom_not, Eval, parse_expression, evaluate_expression, tokenize_expression.
//
// `parser` is lark's LALR parser for EXPRESSION_GRAMMAR, of a subclass of Lark whose parse
// runs the C++ parser (src/syntax/) and builds the lark tree from its result; lark's own
// parse serves the calls the C++ parser does not (other start rules, on_error, non-str input).
// parse_expression and tokenize_expression share the parse cache of syntax entries
// (syntax_entry.h), which build their lark view on first need.
//
// Eval is a class made here with lark's Interpreter as its base; its operations are functions
// of ours bound as methods, which evaluate with the engine's evaluator (evaluator.h): a tree
// handed to them is converted into the C++ form and walked natively, unless the instance
// belongs to a subclass that redefines an operation. evaluate_expression evaluates the cached
// entry of its text directly, with no instance made.
#include "expression/interpreter.h"

#include <string>

#include "common/annotations.h"
#include "common/errors.h"
#include "common/function.h"
#include "common/module.h"
#include "common/names.h"
#include "expression/evaluator.h"
#include "expression/functions/base.h"
#include "expression/modules.h"
#include "expression/operators.h"
#include "syntax/parser.h"

namespace qx::expression {

// Reports the Python references held here to the cycle collector, and must name the same fields as
// clear(): a reference left out here could keep a dead module alive through a cycle. The str_
// names and terminal_names are not listed because init_names fills them with plain str objects,
// which cannot be part of a cycle.
int InterpreterState::traverse(visitproc visit, void* arg) const {
  for (const Ref* r :
       {&tree_type, &token_type, &unexpected_token, &unexpected_characters, &lark_parse, &parser,
        &terminals_by_name, &expression_visitor, &kind_by_name, &terminal_by_name, &entry_type,
        &globals, &eval_type, &interpreter_visit, &interpreter_default, &override_names,
        &registry, &get_functions, &own_within_in, &own_within_not_in, &own_logical_or,
        &own_logical_and, &own_atom_not, &own_parse_expression, &own_evaluate_expression,
        &true_divide, &floor_divide, &remainder, &logical_and, &logical_or, &logical_not,
        &isfinite, &np_array, &extobj_var, &make_extobj, &errstate, &division_settings,
        &extobj_base, &extobj_derived}) {
    // Py_VISIT skips a null reference, so a half-built state can be traversed, and it returns from
    // this function as soon as the visitor gives a nonzero answer.
    Py_VISIT(r->get());
  }
  // One entry of kind_data is a lark Token, an instance of a Python class, so these names are
  // visited although the others are plain strs.
  for (const Ref& r : kind_data) Py_VISIT(r.get());
  return cache.traverse(visit, arg);
}

// Drops the references that traverse reports, which breaks cycles such as module, state,
// `globals`, function and back to the module. The state object itself stays allocated until
// free_interpreter deletes it, and the fields listed here are null from then on.
void InterpreterState::clear() noexcept {
  cache.clear();
  for (Ref* r :
       {&tree_type, &token_type, &unexpected_token, &unexpected_characters, &lark_parse, &parser,
        &terminals_by_name, &expression_visitor, &kind_by_name, &terminal_by_name, &entry_type,
        &globals, &eval_type, &interpreter_visit, &interpreter_default, &override_names,
        &registry, &get_functions, &own_within_in, &own_within_not_in, &own_logical_or,
        &own_logical_and, &own_atom_not, &own_parse_expression, &own_evaluate_expression,
        &true_divide, &floor_divide, &remainder, &logical_and, &logical_or, &logical_not,
        &isfinite, &np_array, &extobj_var, &make_extobj, &errstate, &division_settings,
        &extobj_base, &extobj_derived}) {
    r->reset();
  }
  for (Ref& r : kind_data) r.reset();
}

namespace {

constexpr char kModuleName[] = "quorvex.sdk.engines.expression.interpreter";

// The memory block that Python allocates for each module object. It holds just a pointer, because
// the state is a C++ object that needs its constructor and destructor run; the pointer is null
// until exec_interpreter sets it.
struct ModuleData {
  InterpreterState* state;
};

// The module must be one made from `def` below with its block already allocated: the pointer is
// dereferenced without a check.
ModuleData& module_data(PyObject* module) {
  return *static_cast<ModuleData*>(PyModule_GetState(module));
}

// ---------------------------------------------------------------------------------------------
// State

Ref interned(const char* s) { return Ref::steal(PyUnicode_InternFromString(s)); }

// Enters name -> index in `dict`; returns the name as an interned str.
Ref index_name(PyObject* dict, std::string_view name, int index) {
  // The copy into a std::string supplies the terminating zero that the interning call needs and
  // that a string_view does not promise.
  Ref key = interned(std::string(name).c_str());
  Ref value = Ref::steal(PyLong_FromLong(index));
  // A null return leaves Python's exception set, so callers just pass the failure on.
  if (!key || !value || PyDict_SetItem(dict, key.get(), value.get()) < 0) return Ref();
  return key;
}

// Fills the names that are compared or looked up while parsing and evaluating, and the two maps
// from a name to its enum number. It calls st.token_type, so add_imports must have run first. On
// false a Python exception is set and the state is partly filled.
bool init_names(InterpreterState& st) {
  struct {
    Ref* field;
    const char* text;
  } names[] = {
      {&st.str_data, "data"},
      {&st.str_children, "children"},
      {&st.str_type, "type"},
      {&st.str_value, "value"},
      {&st.str_nodes, "nodes"},
      {&st.str_accepts, "_accepts"},
      {&st.str_interactive, "interactive_parser"},
      {&st.str_start_pos, "start_pos"},
      {&st.str_line, "line"},
      {&st.str_column, "column"},
      {&st.str_end_line, "end_line"},
      {&st.str_end_column, "end_column"},
      {&st.str_end_pos, "end_pos"},
  };
  // The table holds addresses of fields of `st`, so assigning through `field` writes straight into
  // the state.
  for (auto& n : names) {
    *n.field = interned(n.text);
    if (!*n.field) return false;
  }
  st.kind_by_name = Ref::steal(PyDict_New());
  if (!st.kind_by_name) return false;
  for (int k = 0; k < syntax::kKindCount; ++k) {
    // The number entered is the enum value itself, so a name found in kind_by_name can be cast
    // back to its Kind.
    Ref key = index_name(st.kind_by_name.get(), syntax::kind_name(static_cast<syntax::Kind>(k)), k);
    if (!key) return false;
    // The dict already has the plain str as its key at this point; just the copy in kind_data
    // becomes a Token. A Token hashes and compares as its text does, so looking one up in
    // kind_by_name still finds the entry.
    if (static_cast<syntax::Kind>(k) == syntax::Kind::arguments) {
      // A node of a rule's own name: lark gives it Token('RULE', name) as its data.
      Ref rule = interned("RULE");
      if (!rule) return false;
      PyObject* args[] = {rule.get(), key.get()};
      key = Ref::steal(PyObject_Vectorcall(st.token_type.get(), args, 2, nullptr));
      if (!key) return false;
    }
    // `key` is moved from here, and the next round makes a new one. The index is the Kind's
    // number, as in the dict.
    st.kind_data[static_cast<size_t>(k)] = std::move(key);
  }
  st.terminal_by_name = Ref::steal(PyDict_New());
  if (!st.terminal_by_name) return false;
  for (int t = 0; t < syntax::kTerminalCount; ++t) {
    // The same name object serves as the dict's key and as the array's entry, so number to name
    // and name to number both go without making a new str.
    st.terminal_names[static_cast<size_t>(t)] = index_name(
        st.terminal_by_name.get(), syntax::terminal_name(static_cast<syntax::Terminal>(t)), t);
    if (!st.terminal_names[static_cast<size_t>(t)]) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Parsing entry points

// parse_expression and tokenize_expression of something that is not a str: hashed as the
// cache's key would be, then left to lark, which raises its own error for it.
Ref parse_other(InterpreterState& st, PyObject* obj) {
  // An unhashable argument such as a list raises its TypeError here, before lark sees it. The hash
  // itself is not used.
  if (PyObject_Hash(obj) == -1) return Ref();
  // lark_parse is the plain function taken from the Lark class, so the parser is passed as its
  // `self`. Calling it this way goes past the parse that ExpressionParser defines, which would
  // otherwise be found first.
  PyObject* args[] = {st.parser.get(), obj};
  return Ref::steal(PyObject_Vectorcall(st.lark_parse.get(), args, 2, nullptr));
}

// parse_expression(expr_str): the cached tree of the text.
PyObject* parse_expression(PyObject* module, PyObject* const* args, Py_ssize_t) {
  InterpreterState& st = interpreter_state(module);
  // Instances of str subclasses pass this test too and go through the cache.
  if (!PyUnicode_Check(args[0])) return parse_other(st, args[0]).release();
  Ref entry = parse_cached(st, args[0]);
  if (!entry) return nullptr;
  // Node 0 is the root. Py_XNewRef gives the caller a reference of its own, independent of
  // `entry`, and passes a null on as the failure.
  return Py_XNewRef(entry_of(entry.get()).node(0));
}

// tokenize_expression(expr_str): a new list of the cached tree's nodes, in pre-order.
PyObject* tokenize_expression(PyObject* module, PyObject* const* args, Py_ssize_t) {
  InterpreterState& st = interpreter_state(module);
  if (PyUnicode_Check(args[0])) {
    Ref entry = parse_cached(st, args[0]);
    if (!entry) return nullptr;
    return entry_of(entry.get()).node_list().release();
  }
  Ref tree = parse_other(st, args[0]);
  if (!tree) return nullptr;
  // A new visitor for each call means a new list, as on the path for a str.
  Ref visitor = Ref::steal(PyObject_CallNoArgs(st.expression_visitor.get()));
  if (!visitor) return nullptr;
  // lark calls the method named like a node's data, or __default__ where there is none.
  // ExpressionVisitor defines no method for a node kind, so the nodes reach visitor_default, a
  // parent before its children.
  Ref done = Ref::steal(PyObject_CallMethod(visitor.get(), "visit_topdown", "O", tree.get()));
  if (!done) return nullptr;
  return PyObject_GetAttr(visitor.get(), st.str_nodes.get());
}

// ExpressionParser.parse(self, text, start=None, on_error=None): a new lark tree of the text.
PyObject* parser_parse(PyObject* module, PyObject* const* args, Py_ssize_t) {
  InterpreterState& st = interpreter_state(module);
  PyObject* text = args[1];
  // With `start` or `on_error` given, or a text that is not a str, the four arguments go to lark
  // as they came, `self` among them. An argument left out arrives as None, which is also lark's
  // default.
  if (!PyUnicode_Check(text) || args[2] != Py_None || args[3] != Py_None) {
    return PyObject_Vectorcall(st.lark_parse.get(), args, 4, nullptr);
  }
  // The cache is passed by, so a caller that changes the returned tree does not change what
  // parse_expression hands out.
  Ref entry = parse_fresh(st, text);
  if (!entry) return nullptr;
  return Py_XNewRef(entry_of(entry.get()).node(0));
}

// The C++ tree of an entry as nested tuples: a node (kind, [children]) (children None when
// it is opaque), a token (terminal, text), an object child (value,).
Ref describe(SyntaxEntry& entry) {
  const syntax::Tree& tree = entry.tree();
  // One slot for each node, filled with its finished tuple until the parent takes it.
  std::vector<Ref> nodes(tree.size());
  // Goes from the highest id down to 0 and relies on children having higher ids than their parent,
  // so a child's tuple is ready when the parent needs it. With root 0 and children 1 and 2, the
  // tuples are built in the order 2, 1, 0. The decrement inside the test keeps an unsigned id from
  // running below zero.
  for (syntax::NodeId n = tree.size(); n-- > 0;) {
    Ref children = Ref::borrow(Py_None);
    // None marks an opaque node, which keeps it apart from a node that has no children and gets an
    // empty list.
    if (!tree.node(n).opaque) {
      children = Ref::steal(PyList_New(0));
      if (!children) return Ref();
      for (syntax::Child c : tree.children(n)) {
        Ref item;
        if (c.is_node()) {
          // Moved and not copied: a node has one parent, so its tuple is needed once.
          item = std::move(nodes[c.index()]);
        } else if (c.is_token()) {
          std::string_view text = tree.text(c.index());
          std::string_view type = syntax::terminal_name(tree.token(c.index()).type);
          // An expression text may hold lone surrogates, which a strict UTF-8 decoding would
          // refuse; "surrogatepass" brings them back as they were.
          Ref value = Ref::steal(PyUnicode_DecodeUTF8(
              text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
          if (!value) return Ref();
          // The "s#" format takes an explicit length, since the name is a string_view with no
          // promised terminator. "O" adds a reference of its own, so `value` may still release its
          // one at the end of the block.
          item = Ref::steal(Py_BuildValue("(s#O)", type.data(),
                                          static_cast<Py_ssize_t>(type.size()), value.get()));
        } else {
          // A tuple of one element cannot be mistaken for a node or a token, which both have two.
          item = Ref::steal(Py_BuildValue("(O)", entry.object(c.index())));
        }
        if (!item || PyList_Append(children.get(), item.get()) < 0) return Ref();
      }
    }
    std::string_view kind = syntax::kind_name(tree.kind(n));
    nodes[n] = Ref::steal(Py_BuildValue("(s#O)", kind.data(), static_cast<Py_ssize_t>(kind.size()),
                                        children.get()));
    if (!nodes[n]) return Ref();
  }
  // The root has id 0 and so was built last. The tree must have at least one node.
  return std::move(nodes[0]);
}

// ExpressionParser._describe(source): the C++ tree the engine holds for a text (parsed, not
// cached) or for a hand-made lark tree (converted), for checking the two against lark.
PyObject* parser_describe(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* {
    InterpreterState& st = interpreter_state(module);
    // Whatever is not a str is taken to be a lark tree, and convert_tree decides whether it can be
    // read as one.
    Ref entry = PyUnicode_Check(args[0]) ? parse_fresh(st, args[0]) : convert_tree(st, args[0]);
    if (!entry) return nullptr;
    return describe(entry_of(entry.get())).release();
  });
}

// ExpressionVisitor.__init__(self): every visitor gets its own empty node list.
PyObject* visitor_init(PyObject* module, PyObject* const* args, Py_ssize_t) {
  InterpreterState& st = interpreter_state(module);
  // The instance attribute hides the class attribute `nodes`, which add_expression_visitor sets to
  // None. Without it, visitor_default would find None and have nothing to append to.
  Ref nodes = Ref::steal(PyList_New(0));
  if (!nodes || PyObject_SetAttr(args[0], st.str_nodes.get(), nodes.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

// ExpressionVisitor.__default__(self, tree): lists the node.
PyObject* visitor_default(PyObject* module, PyObject* const* args, Py_ssize_t) {
  InterpreterState& st = interpreter_state(module);
  // The attribute is read again for each node, so a list that a caller puts in its place during a
  // walk receives the nodes that follow.
  Ref nodes = Ref::steal(PyObject_GetAttr(args[0], st.str_nodes.get()));
  if (!nodes) return nullptr;
  // An exact list is appended to directly. A list subclass or another object goes through its own
  // `append`, which may be redefined.
  if (PyList_CheckExact(nodes.get())) {
    if (PyList_Append(nodes.get(), args[1]) < 0) return nullptr;
  } else {
    Ref done = Ref::steal(PyObject_CallMethod(nodes.get(), "append", "O", args[1]));
    if (!done) return nullptr;
  }
  Py_RETURN_NONE;
}

constexpr FunctionDef kParseExpression = {
    .name = "parse_expression", .params = "expr_str", .kernel = parse_expression};
constexpr FunctionDef kTokenizeExpression = {
    .name = "tokenize_expression", .params = "expr_str", .kernel = tokenize_expression};
// The kernel reads four positional slots in the order of `params`, with None standing for a
// `start` or `on_error` that was left out.
constexpr FunctionDef kParserParse = {
    .name = "parse",
    .params = "self, text, start=None, on_error=None",
    .kernel = parser_parse,
    .qualname = "ExpressionParser.parse",
    .doc = "Parses the expression text and returns a new lark tree of it.\n\n"
           "Texts are parsed natively; other start rules, on_error and non-text input are\n"
           "handled by lark's own parse."};
// There is no `self` in `params`, because add_parser wraps this function as a static method;
// args[0] is then the source itself.
constexpr FunctionDef kParserDescribe = {
    .name = "_describe",
    .params = "source",
    .kernel = parser_describe,
    .qualname = "ExpressionParser._describe",
    .doc = "The engine's own tree of a text or of a lark tree, as nested tuples (for tests)."};
constexpr FunctionDef kVisitorInit = {
    .name = "__init__", .params = "self", .kernel = visitor_init,
    .qualname = "ExpressionVisitor.__init__"};
constexpr FunctionDef kVisitorDefault = {
    .name = "__default__", .params = "self, tree", .kernel = visitor_default,
    .qualname = "ExpressionVisitor.__default__"};


// ---------------------------------------------------------------------------------------------
// The operator functions (module functions 13-17)

using syntax::Kind;

// The membership test needs nothing from the module's state, so the module argument is unnamed.
// The last argument of ops::within asks for the negated answer.
PyObject* within_in(PyObject*, PyObject* const* args, Py_ssize_t) {
  return ops::within(args[0], args[1], false).release();
}

PyObject* within_not_in(PyObject*, PyObject* const* args, Py_ssize_t) {
  return ops::within(args[0], args[1], true).release();
}

// The operands arrive already evaluated, as in any function call, so `left` being true does not
// keep `right` from being computed by the caller.
PyObject* logical_or(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return ops::logical_or(interpreter_state(module), args[0], args[1]).release();
}

PyObject* logical_and(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return ops::logical_and(interpreter_state(module), args[0], args[1]).release();
}

PyObject* atom_not(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return ops::logical_not(interpreter_state(module), args[0]).release();
}

// One row for a module-level operator function: its definition, its annotations as text, and the
// state field that keeps the function object made from it.
struct ModuleFunction {
  FunctionDef def;
  const char* annotations;
  // A pointer to a member, so the table can be constant and shared while each module's state gets
  // its own function object.
  Ref InterpreterState::*own;
};

// The order of the rows is the order in which the names enter the module, so it must follow the
// list at the top of the file.
const ModuleFunction kOperatorFunctions[] = {
    {{.name = "within_in",
      .params = "left, right",
      .kernel = within_in,
      .doc = "Whether `left` is in `right`: for an array on the left, an array of the answers for\n"
             "its elements; an array on the right is taken as the set of its elements."},
     "left: Any, right: Any, return: Any",
     &InterpreterState::own_within_in},
    {{.name = "within_not_in",
      .params = "left, right",
      .kernel = within_not_in,
      .doc = "The negation of within_in(left, right), element by element for an array on the "
             "left."},
     "left: Any, right: Any, return: Any",
     &InterpreterState::own_within_not_in},
    {{.name = "logical_or",
      .params = "left, right",
      .kernel = logical_or,
      .doc = "numpy's logical_or when an operand is an array, else `left or right`."},
     "left: Any, right: Any, return: Any",
     &InterpreterState::own_logical_or},
    {{.name = "logical_and",
      .params = "left, right",
      .kernel = logical_and,
      .doc = "numpy's logical_and when an operand is an array, else `left and right`."},
     "left: Any, right: Any, return: Any",
     &InterpreterState::own_logical_and},
    {{.name = "atom_not",
      .params = "value",
      .kernel = atom_not,
      .doc = "numpy's logical_not for an array, else `not value`."},
     "value: Any, return: Any",
     &InterpreterState::own_atom_not},
};

bool add_operator_functions(PyObject* module, InterpreterState& st) {
  for (const ModuleFunction& row : kOperatorFunctions) {
    PyObject* f = add_function(module, row.def);
    if (f == nullptr || !set_annotations_from(f, module, row.annotations)) return false;
    // The state takes a reference of its own, so the function made here stays reachable after a
    // caller rebinds the module's name.
    st.*row.own = Ref::borrow(f);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Eval (18)

// An operation of Eval called as a method: natively on a lark tree for an instance that
// evaluates natively, else step by step through the instance's methods.
PyObject* run_method(PyObject* module, Kind op, PyObject* self, PyObject* tree) {
  // These return before the module state, the recursion guard and the tree are touched, so `true`,
  // `false` and `null` accept any argument in the tree's place.
  switch (op) {  // the constants do not look at their node
    case Kind::true_: Py_RETURN_TRUE;
    case Kind::false_: Py_RETURN_FALSE;
    case Kind::null: Py_RETURN_NONE;
    default: break;
  }
  return guarded([&]() -> PyObject* {
    InterpreterState& st = interpreter_state(module);
    // Evaluation through methods comes back to this function for nested operations. The guard
    // counts each level, so a very deep tree ends in a Python exception and not in an exhausted C
    // stack.
    RecursionGuard depth(" while evaluating an expression");
    if (!depth) return nullptr;
    // Negative means an exception, zero native evaluation, and a positive value evaluation through
    // the instance's methods, so that a subclass's own operations are called.
    int through = evaluates_through_methods(st, self);
    if (through < 0) return nullptr;
    Context ctx(st, self);
    if (!through) {
      // A native instance may still be handed something that is not a lark Tree. It is not
      // converted then, but falls through to object_op below, which works on the object as it is.
      int is_tree = PyObject_IsInstance(tree, st.tree_type.get());
      if (is_tree < 0) return nullptr;
      if (is_tree) {
        Ref entry = convert_tree(st, tree);
        if (!entry) return nullptr;
        // `op` goes along because the method called names the operation, not the tree's own kind:
        // calling `add` on a tree asks for an addition whatever its data says.
        return evaluate_tree(ctx, entry_of(entry.get()), op).release();
      }
    }
    // Reached for an instance that evaluates through its methods, and for a native one whose
    // argument is no Tree; the flag tells Host which of the two it serves.
    Host host(ctx, through != 0);
    return object_op(host, op, tree).release();
  });
}

// A kernel's signature has no room for the operation, so each Kind gets a function of its own,
// with the Kind fixed at compile time, and the method table points at it.
template <Kind K>
PyObject* operation(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return run_method(module, K, args[0], args[1]);
}

// __init__(self, variables): the base's initialisation, then the function table and the
// variables, as attributes.
PyObject* eval_init(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* {
    InterpreterState& st = interpreter_state(module);
    PyObject* self = args[0];
    // This is super(Eval, self) spelled out. It names Eval and not the type of `self`: for an
    // instance of a subclass, the latter would find Eval's own __init__ again and recurse without
    // end.
    Ref base = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                       st.eval_type.get(), self, nullptr));
    if (!base) return nullptr;
    // The qualification is needed: the interned(const char*) of this file hides the template of
    // the same name in the enclosing namespace.
    Ref done = Ref::steal(PyObject_CallMethodNoArgs(base.get(), qx::interned<"__init__">()));
    if (!done) return nullptr;
    // The table is fetched for each new instance, not once for the module.
    Ref functions = functions_now(st);
    if (!functions) return nullptr;
    // Set through the ordinary attribute protocol, so a subclass's property or __setattr__ takes
    // part. The variables are handed over as given, with no copy made here. If setting `functions`
    // fails, `variables` is not set.
    if (PyObject_SetAttr(self, qx::interned<"functions">(), functions.get()) < 0 ||
        PyObject_SetAttr(self, qx::interned<"variables">(), args[1]) < 0) {
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

// visit(self, tree): lark's dispatch, natively for an instance that evaluates natively.
PyObject* eval_visit(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* {
    InterpreterState& st = interpreter_state(module);
    int through = evaluates_through_methods(st, args[0]);
    if (through < 0) return nullptr;
    // This is the visit of lark's Interpreter as a plain function. Calling `visit` on the instance
    // would come straight back here. The guard below is not taken on this path; the operations
    // that lark calls take it in run_method.
    if (through) return PyObject_Vectorcall(st.interpreter_visit.get(), args, 2, nullptr);
    RecursionGuard depth(" while evaluating an expression");
    if (!depth) return nullptr;
    Context ctx(st, args[0]);
    return visit_object(ctx, args[1]).release();
  });
}

// One body for two methods: with kBinary it returns the pair of operand values, without it the
// single value.
template <bool kBinary>
PyObject* eval_operand_visit(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* {
    InterpreterState& st = interpreter_state(module);
    RecursionGuard depth(" while evaluating an expression");
    if (!depth) return nullptr;
    int through = evaluates_through_methods(st, args[0]);
    if (through < 0) return nullptr;
    Context ctx(st, args[0]);
    // Unlike run_method, this hands the argument to the evaluator as an object and does not
    // convert the tree first, for native instances too.
    Host host(ctx, through != 0);
    return (kBinary ? binary_op_visit(host, args[1]) : unary_op_visit(host, args[1])).release();
  });
}

// The context is built from the instance, which is where the name is looked up, and args[1] is the
// name.
PyObject* eval_cpp_var(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Context ctx(interpreter_state(module), args[0]);
  return variable(ctx, args[1]).release();
}

PyObject* eval_str(PyObject*, PyObject* const* args, Py_ssize_t) {
  return str_of(args[1]).release();
}

PyObject* eval_number(PyObject*, PyObject* const* args, Py_ssize_t) {
  return number_of(args[1]).release();
}

// args[0] is `self`, which is not used; the division function, the left and the right operand
// follow it in that order.
PyObject* eval_fix_div_by_zero(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return ops::fix_div_by_zero(interpreter_state(module), args[1], args[2], args[3]).release();
}

// A row of Eval's method table. It is a ModuleFunction without the field for the function object,
// since the class's namespace is what holds these functions.
struct Method {
  FunctionDef def;
  const char* annotations;
};

constexpr const char kNodeAnnotations[] = "tree: Tree, return: Any";

// Builds the Python name and the qualified name from one identifier, so they cannot drift apart:
// `visit` gives "visit" and "Eval.visit".
#define QX_METHOD(method, parameters, doc_text, kernel_fn, annotation_text)                  \
  Method {                                                                                \
    {.name = #method, .params = parameters, .kernel = kernel_fn,                          \
     .qualname = "Eval." #method, .doc = doc_text},                                       \
        annotation_text                                                                   \
  }
// For operations whose method and Kind are spelled alike: `add` gives the method "add" with the
// kernel operation<Kind::add>. `true` and `false` are C++ keywords and their enumerators end in an
// underscore, so those two rows use QX_METHOD directly.
#define QX_OPERATION(kind, doc_text, annotation_text) \
  QX_METHOD(kind, "self, tree", doc_text, operation<Kind::kind>, annotation_text)

// The operations in the class's order of definition (then `visit`, lark's dispatch).
const Method kEvalMethods[] = {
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
    QX_OPERATION(comparison_greater_than, "Evaluates a greater than comparison.",
                 kNodeAnnotations),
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

// What the evaluator needs of numpy and lark, and the names a subclass may not redefine for
// native evaluation.
bool init_evaluator(PyObject* module, InterpreterState& st) {
  // PyModule_GetDict returns a borrowed reference to the live namespace, so the state takes one of
  // its own. Being the dict itself and not a copy, it shows names that are rebound later.
  st.globals = Ref::borrow(PyModule_GetDict(module));
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  if (!st.globals || !numpy) return false;
  // The fields that hold numpy's logical functions are separate from the own_ fields that hold
  // this module's functions of the same names. numpy's `mod` is another name for its `remainder`.
  struct {
    Ref* field;
    const char* name;
  } numpy_names[] = {
      {&st.true_divide, "true_divide"}, {&st.floor_divide, "floor_divide"},
      {&st.remainder, "mod"},           {&st.logical_and, "logical_and"},
      {&st.logical_or, "logical_or"},   {&st.logical_not, "logical_not"},
      {&st.isfinite, "isfinite"},       {&st.np_array, "array"},
      {&st.errstate, "errstate"},
  };
  for (auto& n : numpy_names) {
    *n.field = Ref::steal(PyObject_GetAttrString(numpy.get(), n.name));
    if (!*n.field) return false;
  }
  // Keyword arguments in the form np.errstate takes. In numpy 1.0 / 0.0 raises the "divide"
  // condition and 0.0 / 0.0 the "invalid" one, and with both ignored neither gives a warning.
  st.division_settings =
      Ref::steal(Py_BuildValue("{ssss}", "divide", "ignore", "invalid", "ignore"));
  if (!st.division_settings) return false;
  // numpy 2 keeps its error state in a context variable; without it, np.errstate serves.
  st.extobj_var = import_attr("numpy._core._ufunc_config", "_extobj_contextvar");
  st.make_extobj = import_attr("numpy._core._ufunc_config", "_make_extobj");
  // Both names are private to numpy, so either may be missing. The pair is used whole or not at
  // all: if one import fails, or the variable is not a real context variable, both fields are
  // emptied, the import error is dropped and the module still loads.
  if (!st.extobj_var || !st.make_extobj || !PyContextVar_CheckExact(st.extobj_var.get())) {
    PyErr_Clear();
    st.extobj_var.reset();
    st.make_extobj.reset();
  }

  Ref interpreter = import_attr("lark.visitors", "Interpreter");
  if (!interpreter) return false;
  // Read from lark's class, not from an instance, so these stay the base's own versions whatever
  // Eval or a subclass defines; eval_visit passes `self` explicitly.
  st.interpreter_visit = Ref::steal(PyObject_GetAttrString(interpreter.get(), "visit"));
  st.interpreter_default = Ref::steal(PyObject_GetAttrString(interpreter.get(), "__default__"));
  if (!st.interpreter_visit || !st.interpreter_default) return false;

  Ref names = Ref::steal(PySet_New(nullptr));
  if (!names) return false;
  // Each node kind is also the name of the method that evaluates it, so redefining one of these
  // changes what a tree evaluates to.
  for (int k = 0; k < syntax::kKindCount; ++k) {
    std::string name(syntax::kind_name(static_cast<Kind>(k)));
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(name.data(),
                                                      static_cast<Py_ssize_t>(name.size())));
    if (!text || PySet_Add(names.get(), text.get()) < 0) return false;
  }
  // Added to the kinds are the helpers that operations go through, lark's own dispatch methods,
  // and the two attribute hooks. A subclass with __getattr__ or __getattribute__ can change what a
  // lookup of an operation gives without redefining the operation.
  for (const char* name : {"_unary_op_visit", "_binary_op_visit", "_cpp_var", "_str", "_number",
                           "_fix_div_by_zero", "visit", "_visit_tree", "visit_children",
                           "__default__", "__getattr__", "__getattribute__"}) {
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text || PySet_Add(names.get(), text.get()) < 0) return false;
  }
  // Frozen, so the set stays as it was built for the life of the module.
  st.override_names = Ref::steal(PyFrozenSet_New(names.get()));
  if (!st.override_names) return false;

  // add_imports must have bound this name already.
  st.get_functions = Ref::steal(PyObject_GetAttrString(module, "get_functions"));
  if (!st.get_functions) return false;
  // If the imported get_functions is one of this library's native functions, the module it is
  // bound to is the registry, and that very object is used. If it is something else, the registry
  // module is asked for by itself.
  st.registry = is_function(st.get_functions.get())
                    ? Ref::borrow(function_self(st.get_functions.get()))
                    : functions::registry_module();
  return static_cast<bool>(st.registry);
}

// Collects the class body in a dict, in the order a Python class statement would, and then makes
// the class from it. The names Callable, Any, Interpreter and those used in the annotations must
// be in the module by now.
bool add_eval(PyObject* module, InterpreterState& st) {
  Ref ns = Ref::steal(PyDict_New());
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!ns || !module_name) return false;
  Ref doc = Ref::steal(PyUnicode_FromString(
      "Evaluates expression trees: each node by the operation named like its kind."));
  if (!doc || PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0) return false;
  // functions: dict[str, Callable]; variables: dict[str, Any]
  Ref callable = Ref::steal(PyObject_GetAttrString(module, "Callable"));
  Ref any = Ref::steal(PyObject_GetAttrString(module, "Any"));
  if (!callable || !any) return false;
  // Subscribes the dict type with the pair (str, value), which is what dict[str, Callable] does in
  // Python. An empty Ref comes back with the exception set.
  auto dict_of = [](PyObject* value) {
    Ref key = Ref::steal(PyTuple_Pack(2, &PyUnicode_Type, value));
    return key ? Ref::steal(PyObject_GetItem(reinterpret_cast<PyObject*>(&PyDict_Type), key.get()))
               : Ref();
  };
  Ref functions_type = dict_of(callable.get());
  Ref variables_type = dict_of(any.get());
  if (!functions_type || !variables_type) return false;
  Ref annotations = Ref::steal(Py_BuildValue("{sOsO}", "functions", functions_type.get(),
                                             "variables", variables_type.get()));
  if (!annotations || PyDict_SetItemString(ns.get(), "__annotations__", annotations.get()) < 0) {
    return false;
  }
  // A dict keeps its insertion order, so the class lists its methods in the order of the table.
  for (const Method& m : kEvalMethods) {
    Ref f = new_function(m.def, module, module_name.get());
    // The annotation text names objects such as Tree, np and Callable, which is why the module is
    // passed along with it.
    if (!f || !set_annotations_from(f.get(), module, m.annotations) ||
        PyDict_SetItemString(ns.get(), m.def.name, f.get()) < 0) {
      return false;
    }
  }
  // The base is the name bound in this module, and that is lark's class as add_imports put it
  // there.
  Ref interpreter = Ref::steal(PyObject_GetAttrString(module, "Interpreter"));
  if (!interpreter) return false;
  Ref bases = Ref::steal(PyTuple_Pack(1, interpreter.get()));
  if (!bases) return false;
  // Kept in the state because eval_init needs the class itself for its super() call, whatever the
  // module's name `Eval` refers to later.
  st.eval_type = new_class(module, "Eval", bases.get(), ns.get());
  return add_object(module, "Eval", st.eval_type.get());
}

// ---------------------------------------------------------------------------------------------
// evaluate_expression (20)

// evaluate_expression(expr_str, variables): the tree of the text from the parse cache,
// evaluated under the variables.
PyObject* evaluate_expression(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* {
    InterpreterState& st = interpreter_state(module);
    // Looked up in the module at each call, so a parse_expression that a caller has put in its
    // place is honoured.
    Ref parse = module_global(st, qx::interned<"parse_expression">());
    if (!parse) return nullptr;
    // The direct route needs the module's own function and a str. Anything else is passed to the
    // parse_expression found, which for a value that is not a str means lark's error.
    if (parse.get() == st.own_parse_expression.get() && PyUnicode_Check(args[0])) {
      Ref entry = parse_cached(st, args[0]);
      if (!entry) return nullptr;
      return evaluate_entry(st, entry.get(), args[1]).release();
    }
    Ref tree = Ref::steal(PyObject_CallOneArg(parse.get(), args[0]));
    if (!tree) return nullptr;
    // The longer route does what the Python form would, Eval(variables).visit(tree), with Eval
    // looked up as well. It comes after the parse, so an error in the text is raised before Eval
    // is looked up or an instance is made.
    Ref eval = module_global(st, qx::interned<"Eval">());
    if (!eval) return nullptr;
    Ref instance = Ref::steal(PyObject_CallOneArg(eval.get(), args[1]));
    if (!instance) return nullptr;
    return PyObject_CallMethodOneArg(instance.get(), qx::interned<"visit">(), tree.get());
  });
}

constexpr FunctionDef kEvaluateExpression = {
    .name = "evaluate_expression",
    .params = "expr_str, variables",
    .kernel = evaluate_expression,
    .doc = "Evaluates the expression text under `variables` (its tree from the parse cache)."};

// ---------------------------------------------------------------------------------------------
// Module contents, in order

// 1-8: the imports.
bool add_imports(PyObject* module, InterpreterState& st) {
  // The chain stops at the first import that fails, with its exception set, and its order is the
  // order in which the names appear in the module.
  bool imported = import_names(module, "collections.abc", {"Callable"}) &&
                  import_names(module, "functools", {"lru_cache"}) &&
                  import_names(module, "typing", {"Any"}) &&
                  import_module_as(module, "numpy", "np") &&
                  import_names(module, "lark", {"Lark", "Tree"}) &&
                  import_names(module, "lark.visitors", {"Interpreter", "Visitor_Recursive"}) &&
                  import_names(module, "quorvex.sdk.engines.expression.functions.base",
                               {"get_functions"}) &&
                  import_names(module, "quorvex.sdk.engines.expression.grammar",
                               {"EXPRESSION_GRAMMAR"});
  if (!imported) return false;

  // The state takes these from lark directly, so rebinding a name such as Tree in this module does
  // not change which type the native code checks against.
  st.tree_type = import_attr("lark", "Tree");
  st.token_type = import_attr("lark", "Token");
  st.unexpected_token = import_attr("lark.exceptions", "UnexpectedToken");
  st.unexpected_characters = import_attr("lark.exceptions", "UnexpectedCharacters");
  st.lark_parse = import_attr("lark", "Lark");
  if (st.lark_parse) {
    // The field holds the class for a moment and is then replaced by the class's parse. It must be
    // Lark's own: the parse of ExpressionParser falls back to it and would otherwise call itself.
    st.lark_parse = Ref::steal(PyObject_GetAttrString(st.lark_parse.get(), "parse"));
  }
  return st.tree_type && st.token_type && st.unexpected_token && st.unexpected_characters &&
         st.lark_parse;
}

// 9, 10: the node kinds that name variables, and those whose token keeps its quotes.
bool add_constants(PyObject* module) {
  Ref data_types = Ref::steal(Py_BuildValue("(ss)", "cpp_var", "str_var"));
  if (!add_object(module, "DEFAULT_DATA_TYPES", data_types.get())) return false;
  Ref quoted = Ref::steal(Py_BuildValue("[ss]", "str_var", "string"));
  if (!quoted) return false;
  // `str_var` is in both constants, being a variable whose name is written in quotes; `cpp_var`
  // has no quotes to remove, and `string` names no variable.
  Ref remove_quote_types = Ref::steal(PyFrozenSet_New(quoted.get()));
  return add_object(module, "REMOVE_QUOTE_TYPES", remove_quote_types.get());
}

// A function of ours for a class body.
bool add_method(PyObject* module, PyObject* ns, const FunctionDef& def, bool is_static = false) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  Ref f = new_function(def, module, module_name.get());
  // Without the wrapper, a call on an instance would pass that instance as the first argument.
  if (f && is_static) f = Ref::steal(PyStaticMethod_New(f.get()));
  // A null `f`, from either step above, ends in false with the exception already set.
  return f && PyDict_SetItemString(ns, def.name, f.get()) == 0;
}

// 11: the one parser of the process.
bool add_parser(PyObject* module, InterpreterState& st) {
  Ref ns = Ref::steal(PyDict_New());
  if (!ns) return false;
  Ref doc = Ref::steal(PyUnicode_FromString(
      "lark's LALR parser of the expression grammar, whose parse runs natively."));
  if (!doc || PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0) return false;
  if (!add_method(module, ns.get(), kParserParse)) return false;
  if (!add_method(module, ns.get(), kParserDescribe, true)) return false;
  Ref lark = import_attr("lark", "Lark");
  if (!lark) return false;
  Ref bases = Ref::steal(PyTuple_Pack(1, lark.get()));
  if (!bases) return false;
  // The class body is complete here: its `parse` hides Lark's, while everything else is inherited.
  Ref cls = new_class(module, "ExpressionParser", bases.get(), ns.get());
  if (!cls) return false;

  // Read from the module, so add_imports must have run.
  Ref grammar = Ref::steal(PyObject_GetAttrString(module, "EXPRESSION_GRAMMAR"));
  if (!grammar) return false;
  Ref args = Ref::steal(PyTuple_Pack(1, grammar.get()));
  // lark's default is its Earley parser, so LALR has to be asked for. The step-by-step interactive
  // parser that lark offers exists for LALR alone.
  Ref kwargs = Ref::steal(Py_BuildValue("{ss}", "parser", "lalr"));
  if (!args || !kwargs) return false;
  // Building the parser makes lark compile the whole grammar, which is done once for each module,
  // while it is being loaded.
  st.parser = Ref::steal(PyObject_Call(cls.get(), args.get(), kwargs.get()));
  if (!st.parser) return false;

  // The terminals by name, as lark's lexer hands them to its exceptions.
  st.terminals_by_name = Ref::steal(PyDict_New());
  Ref terminals = Ref::steal(PyObject_GetAttrString(st.parser.get(), "terminals"));
  if (!st.terminals_by_name || !terminals) return false;
  Ref iter = Ref::steal(PyObject_GetIter(terminals.get()));
  if (!iter) return false;
  // PyIter_Next returns null both at the end and on an error, so the loop ends the same way for
  // each; the test after it tells them apart.
  while (Ref t = Ref::steal(PyIter_Next(iter.get()))) {
    Ref name = Ref::steal(PyObject_GetAttrString(t.get(), "name"));
    if (!name || PyDict_SetItem(st.terminals_by_name.get(), name.get(), t.get()) < 0) return false;
  }
  if (PyErr_Occurred()) return false;
  return add_object(module, "parser", st.parser.get());
}

// 12: the node-listing visitor.
bool add_expression_visitor(PyObject* module, InterpreterState& st) {
  Ref ns = Ref::steal(PyDict_New());
  if (!ns) return false;
  Ref annotations = Ref::steal(Py_BuildValue("{sO}", "nodes", &PyList_Type));
  // The class attribute is None, as a declared default; visitor_init gives each instance its list.
  // A subclass that skips that __init__ sees the None.
  if (!annotations || PyDict_SetItemString(ns.get(), "__annotations__", annotations.get()) < 0 ||
      PyDict_SetItemString(ns.get(), "nodes", Py_None) < 0) {
    return false;
  }
  if (!add_method(module, ns.get(), kVisitorInit)) return false;
  if (!add_method(module, ns.get(), kVisitorDefault)) return false;
  Ref base = import_attr("lark.visitors", "Visitor_Recursive");
  if (!base) return false;
  Ref bases = Ref::steal(PyTuple_Pack(1, base.get()));
  if (!bases) return false;
  st.expression_visitor = new_class(module, "ExpressionVisitor", bases.get(), ns.get());
  return add_object(module, "ExpressionVisitor", st.expression_visitor.get());
}

// 19 and 21: the cached parse and the node listing.
bool add_parse_functions(PyObject* module, const FunctionDef& def, PyObject* return_type) {
  // add_function returns a pointer that the module keeps alive, so it is not released here. The
  // two functions share their one parameter, a str, and differ in the return type.
  PyObject* f = add_function(module, def);
  if (f == nullptr) return false;
  return set_annotations(
      f, {{"expr_str", reinterpret_cast<PyObject*>(&PyUnicode_Type)}, {"return", return_type}});
}

// Runs when the module is loaded. Steps that need names or types come after those that provide
// them, and the names enter the module in their documented order. -1 means failure with a Python
// exception set.
int exec_interpreter(PyObject* module) {
  return guarded([&]() -> int {
    ModuleData& data = module_data(module);
    // Attached to the module before it is filled, so a step that fails needs no cleanup here:
    // free_interpreter deletes whatever was built.
    data.state = new InterpreterState();
    InterpreterState& st = *data.state;
    if (!add_imports(module, st)) return -1;            // 1-8
    // Depends on the step before: init_names makes a Token with the type that add_imports stored.
    if (!init_names(st) || !init_syntax_entries(module, st)) return -1;
    if (!add_constants(module)) return -1;              // 9, 10
    // Takes the grammar text that add_imports bound in the module.
    if (!add_parser(module, st)) return -1;             // 11
    if (!add_expression_visitor(module, st)) return -1;  // 12
    if (!init_evaluator(module, st)) return -1;
    if (!add_operator_functions(module, st)) return -1;  // 13-17
    if (!add_eval(module, st)) return -1;                // 18
    Ref tree = import_attr("lark", "Tree");
    if (!add_parse_functions(module, kParseExpression, tree.get())) return -1;  // 19
    // Read back from the module, since add_parse_functions answers just true or false.
    // evaluate_expression compares the current parse_expression with this object by identity to
    // choose its direct route.
    st.own_parse_expression = Ref::steal(PyObject_GetAttrString(module, "parse_expression"));
    if (!st.own_parse_expression) return -1;
    PyObject* evaluate = add_function(module, kEvaluateExpression);  // 20
    if (evaluate == nullptr ||
        !set_annotations_from(evaluate, module, "expr_str: str, variables: dict, return: Any")) {
      return -1;
    }
    // `evaluate` is borrowed from the module, so the state takes its own reference.
    st.own_evaluate_expression = Ref::borrow(evaluate);
    if (!add_parse_functions(module, kTokenizeExpression,
                             reinterpret_cast<PyObject*>(&PyList_Type))) {
      return -1;  // 21
    }
    return 0;
  });
}

// The collector may run before exec_interpreter has made the state, and then there is nothing to
// visit.
int traverse_interpreter(PyObject* module, visitproc visit, void* arg) {
  InterpreterState* st = module_data(module).state;
  return st ? st->traverse(visit, arg) : 0;
}

// Drops references but does not delete: the collector may clear a module some time before it is
// freed, and traverse can still be called in between.
int clear_interpreter(PyObject* module) {
  if (InterpreterState* st = module_data(module).state) st->clear();
  return 0;
}

// Deleting null does nothing, which covers a module whose exec step never ran. Setting the pointer
// to null keeps a later call from reaching the deleted state.
void free_interpreter(void* module) {
  ModuleData& data = module_data(static_cast<PyObject*>(module));
  delete data.state;
  data.state = nullptr;
}

// With an exec slot Python creates the module object first and fills it afterwards, so
// exec_interpreter can run once for each module object. The zero entry ends the list.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_interpreter)},
    {0, nullptr},
};

// The nonzero size gives each module object a block of its own, and the last three entries let the
// collector see into the state, empty it and free it.
PyModuleDef def = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    nullptr,
    sizeof(ModuleData),
    nullptr,
    slots,
    traverse_interpreter,
    clear_interpreter,
    free_interpreter,
};

}  // namespace

// Valid once exec_interpreter has stored the state. The pointer is not checked, so this must not
// be called on a module that is not yet loaded.
InterpreterState& interpreter_state(PyObject* module) noexcept {
  return *module_data(module).state;
}

// Gives the module already imported, or imports it now. A failed import gives an empty Ref with
// the exception set, which the caller has to test for.
Ref interpreter_module() noexcept {
  return Ref::steal(PyImport_ImportModule(kModuleName));
}

// The definition is static, so the pointer stays valid for as long as the library is loaded, and
// the caller must not free it.
PyModuleDef* interpreter_def() { return &def; }

}  // namespace qx::expression
