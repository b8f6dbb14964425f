// The interpreter module's parsing classes: `parser` (of the class ExpressionParser, a subclass
// of lark's Lark) and ExpressionVisitor.
//
// ExpressionParser.parse runs the C++ parser (src/syntax/) and builds the lark tree from its
// result; lark's own parse serves the calls the C++ parser does not (other start rules,
// on_error, non-str input). lark's half of the parser (its grammar analysis and tables, the
// longest part of loading the module) is built on first need: the instance is made without
// running Lark's initialiser, and its first attribute read other than `parse` and `_describe`
// builds a Lark of EXPRESSION_GRAMMAR with parser="lalr" and takes its attributes over, so
// every attribute a caller reads is the one such a Lark has.
#include <string_view>
#include <vector>

#include "common/calls.h"
#include "common/errors.h"
#include "common/function.h"
#include "common/module.h"
#include "common/names.h"
#include "expression/interpreter/interpreter.h"

namespace qx::expression {

namespace {

// ---------------------------------------------------------------------------------------------
// ExpressionParser

// ExpressionParser.parse(self, text, start=None, on_error=None): a new lark tree of the text.
PyObject* parser_parse(PyObject* module, PyObject* const* args, Py_ssize_t) {
  InterpreterState* st = interpreter_state(module);
  if (st == nullptr) return nullptr;
  PyObject* text = args[1];
  if (!PyUnicode_Check(text) || args[2] != Py_None || args[3] != Py_None) {
    Ref parse = attr<"parse">(st->lark.lark_type.get());
    if (!parse) return nullptr;
    return PyObject_Vectorcall(parse.get(), args, 4, nullptr);
  }
  Ref entry = parse_fresh(*st, text);
  if (!entry) return nullptr;
  return Py_XNewRef(entry_of(entry.get()).node(0));
}

// The C++ tree of an entry as nested tuples: a node (kind, [children]) (children None when
// it is opaque), a token (terminal, text), an object child (value,).
Ref describe(SyntaxEntry& entry) {
  const syntax::Tree& tree = entry.tree();
  RefVector<Ref> nodes(tree.size());
  for (syntax::NodeId n = tree.size(); n-- > 0;) {
    Ref children = Ref::borrow(Py_None);
    if (!tree.node(n).opaque) {
      children = Ref::steal(PyList_New(0));
      if (!children) return Ref();
      for (syntax::Child c : tree.children(n)) {
        Ref item;
        if (c.is_node()) {
          item = std::move(nodes[c.index()]);
        } else if (c.is_token()) {
          std::string_view text = tree.text(c.index());
          std::string_view type = syntax::terminal_name(tree.token(c.index()).type);
          Ref value = Ref::steal(PyUnicode_DecodeUTF8(
              text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
          if (!value) return Ref();
          item = Ref::steal(Py_BuildValue("(s#O)", type.data(),
                                          static_cast<Py_ssize_t>(type.size()), value.get()));
        } else {
          item = Ref::steal(Py_BuildValue("(O)", entry.object(c.index())));
        }
        if (!item || PyList_Append(children.get(), item.get()) < 0) return Ref();
      }
    }
    std::string_view kind = syntax::kind_name(tree.kind(n));
    nodes[n] = Ref::steal(
        Py_BuildValue("(s#O)", kind.data(), static_cast<Py_ssize_t>(kind.size()), children.get()));
    if (!nodes[n]) return Ref();
  }
  return std::move(nodes[0]);
}

// ExpressionParser._describe(source): the C++ tree the engine holds for a text (parsed, not
// cached) or for a hand-made lark tree (converted), for checking the two against lark.
PyObject* parser_describe(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* {
    InterpreterState* st = interpreter_state(module);
    if (st == nullptr) return nullptr;
    Ref entry = PyUnicode_Check(args[0]) ? parse_fresh(*st, args[0]) : convert_tree(*st, args[0]);
    if (!entry) return nullptr;
    return describe(entry_of(entry.get())).release();
  });
}

// The names that need nothing of lark's half: the class's own, and `__class__`, through which
// a pickled method of the class is found.
bool is_own_name(PyObject* name) {
  return PyUnicode_Check(name) && (PyUnicode_CompareWithASCIIString(name, "parse") == 0 ||
                                   PyUnicode_CompareWithASCIIString(name, "_describe") == 0 ||
                                   PyUnicode_CompareWithASCIIString(name, "__class__") == 0);
}

// ExpressionParser.__getattribute__(self, name): the attribute as usual, once lark's half of
// the module's parser is built.
PyObject* parser_getattribute(PyObject* module, PyObject* const* args, Py_ssize_t) {
  PyObject* self = args[0];
  PyObject* name = args[1];
  InterpreterState* st = interpreter_state(module);
  if (st == nullptr) {
    PyErr_Clear();  // the module is going away: plain attribute reads only
  } else if (!st->lark.parser_built && self == st->lark.parser.get() && !is_own_name(name) &&
             !ensure_parser_built(*st)) {
    return nullptr;
  }
  return PyObject_GenericGetAttr(self, name);
}

constexpr FunctionDef kParserParse = {
    .name = "parse",
    .params = "self, text, start=None, on_error=None",
    .kernel = parser_parse,
    .qualname = "ExpressionParser.parse",
    .doc =
        "Parses the expression text and returns a new lark tree of it.\n\n"
        "Texts are parsed natively; other start rules, on_error and non-text input are\n"
        "handled by lark's own parse."};
constexpr FunctionDef kParserDescribe = {
    .name = "_describe",
    .params = "source",
    .kernel = parser_describe,
    .qualname = "ExpressionParser._describe",
    .doc = "The engine's own tree of a text or of a lark tree, as nested tuples (for tests)."};
constexpr FunctionDef kParserGetattribute = {
    .name = "__getattribute__",
    .params = "self, name, /",
    .kernel = parser_getattribute,
    .qualname = "ExpressionParser.__getattribute__",
    .doc = "Return getattr(self, name); lark's half of the parser is built on first need."};

// ---------------------------------------------------------------------------------------------
// ExpressionVisitor

// ExpressionVisitor.__init__(self): every visitor gets its own empty node list.
PyObject* visitor_init(PyObject*, PyObject* const* args, Py_ssize_t) {
  Ref nodes = Ref::steal(PyList_New(0));
  if (!nodes) return nullptr;
  PyObject* name = interned<"nodes">();
  if (name == nullptr || PyObject_SetAttr(args[0], name, nodes.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

// ExpressionVisitor.__default__(self, tree): lists the node.
PyObject* visitor_default(PyObject*, PyObject* const* args, Py_ssize_t) {
  Ref nodes = attr<"nodes">(args[0]);
  if (!nodes) return nullptr;
  if (PyList_CheckExact(nodes.get())) {
    if (PyList_Append(nodes.get(), args[1]) < 0) return nullptr;
  } else if (!call_method<"append">(nodes.get(), args[1])) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

constexpr FunctionDef kVisitorInit = {.name = "__init__",
                                      .params = "self",
                                      .kernel = visitor_init,
                                      .qualname = "ExpressionVisitor.__init__"};
constexpr FunctionDef kVisitorDefault = {.name = "__default__",
                                         .params = "self, tree",
                                         .kernel = visitor_default,
                                         .qualname = "ExpressionVisitor.__default__"};

// A class namespace with its docstring.
Ref class_namespace(const char* doc) {
  Ref ns = Ref::steal(PyDict_New());
  if (!ns) return Ref();
  Ref text = Ref::steal(PyUnicode_FromString(doc));
  if (!text || PyDict_SetItemString(ns.get(), "__doc__", text.get()) < 0) return Ref();
  return ns;
}

}  // namespace

// The one parser of the process.
bool add_parser(PyObject* module, InterpreterState& st) {
  Ref ns =
      class_namespace("lark's LALR parser of the expression grammar, whose parse runs natively.");
  if (!ns) return false;
  if (!add_method(ns.get(), module, kParserParse) ||
      !add_method(ns.get(), module, kParserDescribe, /*is_static=*/true) ||
      !add_method(ns.get(), module, kParserGetattribute)) {
    return false;
  }
  Ref bases = Ref::steal(PyTuple_Pack(1, st.lark.lark_type.get()));
  if (!bases) return false;
  Ref cls = new_class(module, "ExpressionParser", bases.get(), ns.get(), "parser");
  if (!cls) return false;
  // An instance whose initialiser has not run: lark's half comes on first need.
  Ref no_args = Ref::steal(PyTuple_New(0));
  if (!no_args) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
  st.lark.parser = Ref::steal(type->tp_new(type, no_args.get(), nullptr));
  if (!st.lark.parser) return false;
  return add_object(module, "parser", st.lark.parser.get());
}

// The node-listing visitor.
bool add_expression_visitor(PyObject* module, InterpreterState&) {
  Ref ns = Ref::steal(PyDict_New());
  if (!ns) return false;
  Ref annotations = Ref::steal(Py_BuildValue("{sO}", "nodes", &PyList_Type));
  if (!annotations || PyDict_SetItemString(ns.get(), "__annotations__", annotations.get()) < 0 ||
      PyDict_SetItemString(ns.get(), "nodes", Py_None) < 0) {
    return false;
  }
  if (!add_method(ns.get(), module, kVisitorInit) ||
      !add_method(ns.get(), module, kVisitorDefault)) {
    return false;
  }
  Ref base = import_attr("lark.visitors", "Visitor_Recursive");
  if (!base) return false;
  Ref bases = Ref::steal(PyTuple_Pack(1, base.get()));
  if (!bases) return false;
  Ref cls = new_class(module, "ExpressionVisitor", bases.get(), ns.get());
  return add_object(module, "ExpressionVisitor", cls.get());
}

}  // namespace qx::expression
