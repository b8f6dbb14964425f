/*
 * Turns the text of an expression, or a lark tree made by hand, into a Python object that holds a
 * compact syntax tree, and keeps recently used results in a small cache. parse_cached looks a str
 * up; on a miss parse_entry runs the native parser, then either wraps its tree or raises an
 * exception with the fields lark would give it. convert_tree walks lark objects with a Converter
 * instead and keeps those same objects as the entry's view. For parsed text, lark trees, tokens
 * and token texts are made only on first use. That can run Python code, so results are checked
 * again before they are installed.
 */
#include "expression/evaluate/syntax_entry.h"

#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/calls.h"
#include "common/errors.h"
#include "common/messages.h"
#include "common/names.h"
#include "common/type.h"
#include "expression/evaluate/evaluator_program.h"
#include "expression/evaluate/state.h"
#include "syntax/parser.h"

namespace qx::expression {

using syntax::Child;
using syntax::NodeId;
using syntax::Terminal;
using syntax::TokenId;

// Python allocates this as raw memory, so `entry` is constructed by placement new in
// EntryAccess::make and destroyed by an explicit destructor call in entry_dealloc.
struct EntryObject {
  PyObject_HEAD
  SyntaxEntry entry;
};

// The parts of this file that fill entries.
struct EntryAccess {
  // Takes over `tree` and holds its own references to `module` and `text`. `text` is null for a
  // converted tree, whose token objects carry their text themselves.
  static Ref make(InterpreterState& st, PyObject* module, syntax::Tree tree, PyObject* text);
  static SyntaxEntry& of(PyObject* o) { return reinterpret_cast<EntryObject*>(o)->entry; }
  static syntax::Tree& tree(SyntaxEntry& e) { return e.tree_; }
  static RefVector<Ref>& nodes(SyntaxEntry& e) { return e.nodes_; }
  static RefVector<Ref>& tokens(SyntaxEntry& e) { return e.tokens_; }
  static RefVector<Ref>& objects(SyntaxEntry& e) { return e.objects_; }
  // Makes token_text read the kept token objects, since a converted entry has no source str to
  // slice.
  static void set_converted(SyntaxEntry& e) { e.converted_ = true; }
  static int traverse(SyntaxEntry& e, visitproc visit, void* arg);
  static void clear(SyntaxEntry& e);
};

namespace {

// ---------------------------------------------------------------------------------------------
// The entry type

int visit_refs(const RefVector<Ref>& refs, visitproc visit, void* arg) {
  // Py_VISIT returns from the function as soon as a visit gives a non-zero result.
  for (const Ref& r : refs) Py_VISIT(r.get());
  return 0;
}

int entry_traverse(PyObject* o, visitproc visit, void* arg) {
  // An instance of a heap type owns a reference to its type, so the collector has to be told of
  // it.
  Py_VISIT(Py_TYPE(o));
  return EntryAccess::traverse(EntryAccess::of(o), visit, arg);
}

// The object can outlive this call: its module reference is gone then, which build_view reports as
// an error.
int entry_clear(PyObject* o) {
  EntryAccess::clear(EntryAccess::of(o));
  return 0;
}

void entry_dealloc(PyObject* o) {
  PyTypeObject* type = Py_TYPE(o);
  // Untracked first, because releasing the entry's references can start a collection, which must
  // not traverse a half-destroyed entry.
  PyObject_GC_UnTrack(o);
  // Views of deep trees free through the trashcan of lists and instances, not recursion.
  EntryAccess::of(o).~SyntaxEntry();
  type->tp_free(o);
  // Released last: the type supplies tp_free, and this may be the last reference to it.
  Py_DECREF(type);
}

PyType_Slot entry_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(entry_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(entry_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(entry_clear)},
    {0, nullptr},
};

// Instantiation from Python is disallowed, as it would give an object whose C++ part was never
// constructed.
PyType_Spec entry_spec = {
    "quorvex.sdk.engines.expression.interpreter.SyntaxEntry",
    sizeof(EntryObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    entry_slots,
};

Ref new_int(std::uint32_t v) { return Ref::steal(PyLong_FromUnsignedLong(v)); }

// ---------------------------------------------------------------------------------------------
// lark objects

// A lark Token, made as Token's own constructor makes it (str.__new__, then the slots).
Ref view_token(InterpreterState& st, PyObject* type, PyObject* value, std::uint32_t begin,
               std::uint32_t end) {
  Ref args = Ref::steal(PyTuple_Pack(1, value));
  if (!args) return Ref();
  auto* token_type = reinterpret_cast<PyTypeObject*>(st.lark.token_type.get());
  Ref token = Ref::steal(PyUnicode_Type.tp_new(token_type, args.get(), nullptr));
  if (!token) return Ref();
  // Positions count from 0 and columns from 1: a token over code points 4 to 7 gets start_pos 4,
  // column 5, end_column 8 and end_pos 7. `line` and `end_line` share this 1.
  Ref one = new_int(1);
  if (!one) return Ref();
  Ref start_pos = new_int(begin);
  if (!start_pos) return Ref();
  Ref column = new_int(begin + 1);
  if (!column) return Ref();
  Ref end_column = new_int(end + 1);
  if (!end_column) return Ref();
  Ref end_pos = new_int(end);
  if (!end_pos) return Ref();
  const std::pair<PyObject*, PyObject*> fields[] = {
      {interned<"type">(), type},
      {interned<"start_pos">(), start_pos.get()},
      {interned<"value">(), value},
      {interned<"line">(), one.get()},
      {interned<"column">(), column.get()},
      {interned<"end_line">(), one.get()},
      {interned<"end_column">(), end_column.get()},
      {interned<"end_pos">(), end_pos.get()},
  };
  for (const auto& [name, field] : fields) {
    if (name == nullptr || PyObject_SetAttr(token.get(), name, field) < 0) return Ref();
  }
  return token;
}

Ref view_tree(InterpreterState& st, PyObject* data, PyObject* children) {
  PyObject* args[] = {data, children};
  return Ref::steal(PyObject_Vectorcall(st.lark.tree_type.get(), args, 2, nullptr));
}

// The text of a token of a parsed entry: the code-point range of the source str.
Ref source_slice(PyObject* text, const syntax::Token& t) {
  // PyUnicode_Substring counts code points, hence the char_ positions and not byte offsets into
  // the UTF-8 form.
  return Ref::steal(PyUnicode_Substring(text, t.char_begin, t.char_end));
}

// A token as lark reports it in an exception, made with Token's constructor.
Ref error_token(InterpreterState& st, PyObject* text, const syntax::ErrorToken& t) {
  PyObject* type = st.names.terminal_names[static_cast<size_t>(t.type)].get();
  Ref value = t.type == Terminal::END
                  ? Ref::steal(PyUnicode_FromString(""))
                  : Ref::steal(PyUnicode_Substring(text, t.char_begin, t.char_end));
  if (!value) return Ref();
  PyObject* token_type = st.lark.token_type.get();
  if (!t.has_end) {  // Token('$END', '', 0, 1, 1)
    Ref zero = new_int(0);
    if (!zero) return Ref();
    Ref one = new_int(1);
    if (!one) return Ref();
    PyObject* args[] = {type, value.get(), zero.get(), one.get(), one.get()};
    return Ref::steal(PyObject_Vectorcall(token_type, args, 5, nullptr));
  }
  // Token(type, value, start_pos, line, column, end_line, end_column, end_pos)
  Ref fields[] = {new_int(t.char_begin), new_int(1), new_int(t.char_begin + 1),
                  new_int(t.char_end + 1), new_int(t.char_end)};
  // All five ints are made before the first check; a null among them has already set the
  // exception.
  for (const Ref& field : fields) {
    if (!field) return Ref();
  }
  // fields[1] serves as both line and end_line. A token over code points 4 to 7 passes 4, 1, 5, 1,
  // 8, 7 after its type and value.
  PyObject* args[] = {type,
                      value.get(),
                      fields[0].get(),
                      fields[1].get(),
                      fields[2].get(),
                      fields[1].get(),
                      fields[3].get(),
                      fields[4].get()};
  return Ref::steal(PyObject_Vectorcall(token_type, args, 8, nullptr));
}

// The names of a set of terminals, as a set of str.
Ref terminal_set(InterpreterState& st, syntax::TerminalSet set) {
  Ref out = Ref::steal(PySet_New(nullptr));
  if (!out) return Ref();
  bool ok = true;
  set.for_each([&](Terminal t) {
    // After a failure the remaining terminals are skipped, so no further call runs with an
    // exception pending.
    if (ok && PySet_Add(out.get(), st.names.terminal_names[static_cast<size_t>(t)].get()) < 0) {
      ok = false;
    }
  });
  return ok ? std::move(out) : Ref();
}

// The values are borrowed and the dict takes its own references. A null value means that making it
// failed, with the exception already set, so callers can pass results unchecked.
Ref kwargs_of(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs) return Ref();
  for (const auto& [key, value] : items) {
    if (value == nullptr || PyDict_SetItemString(kwargs.get(), key, value) < 0) return Ref();
  }
  return kwargs;
}

// [token], lark's token history of one token.
Ref history_of(PyObject* token) {
  Ref history = Ref::steal(PyList_New(1));
  // PyList_SET_ITEM takes over the reference it is given, so the token gets a new one.
  if (history) PyList_SET_ITEM(history.get(), 0, Py_NewRef(token));
  return history;
}

// What lark's lexer raises when no terminal matches at e.char_pos.
Ref unexpected_characters(InterpreterState& st, PyObject* text, const syntax::SyntaxError& e,
                          PyObject* expected, PyObject* state, PyObject* previous) {
  Ref history = e.has_previous ? history_of(previous) : Ref::borrow(Py_None);
  if (!history) return Ref();
  Ref pos = new_int(e.char_pos);
  if (!pos) return Ref();
  Ref line = new_int(1);
  if (!line) return Ref();
  Ref column = new_int(e.char_pos + 1);
  if (!column) return Ref();
  Ref args = Ref::steal(PyTuple_Pack(4, text, pos.get(), line.get(), column.get()));
  if (!args) return Ref();
  // The first call can make lark build its own parser, a cost that successful native parses don't
  // pay. The dict is borrowed from `st`.
  PyObject* names = terminals_by_name(st);
  if (names == nullptr) return Ref();
  Ref kwargs = kwargs_of({{"allowed", expected},
                          {"state", state},
                          {"token_history", history.get()},
                          {"terminals_by_name", names}});
  if (!kwargs) return Ref();
  return Ref::steal(PyObject_Call(st.lark.unexpected_characters.get(), args.get(), kwargs.get()));
}

// What lark raises for a token its lexer or its parser cannot take.
Ref unexpected_token(InterpreterState& st, PyObject* text, const syntax::SyntaxError& e,
                     PyObject* expected, PyObject* state, PyObject* previous) {
  Ref token = error_token(st, text, e.token);
  if (!token) return Ref();
  // Failures found by lark's lexer carry the previous token and name the terminals by their
  // patterns; those found by its parser do neither.
  Ref history = e.from_lexer ? history_of(previous) : Ref::borrow(Py_None);
  if (!history) return Ref();
  PyObject* names = e.from_lexer ? terminals_by_name(st) : Py_None;
  // Py_None is not null, so this catches only a failure of terminals_by_name.
  if (names == nullptr) return Ref();
  Ref args = Ref::steal(PyTuple_Pack(2, token.get(), expected));
  if (!args) return Ref();
  Ref kwargs =
      kwargs_of({{"state", state}, {"terminals_by_name", names}, {"token_history", history.get()}});
  if (!kwargs) return Ref();
  Ref exc = Ref::steal(PyObject_Call(st.lark.unexpected_token.get(), args.get(), kwargs.get()));
  if (!exc) return Ref();
  // What lark's interactive parser would compute for `accepts` (and the message).
  Ref accepts = terminal_set(st, e.accepts);
  if (!accepts) return Ref();
  PyObject* name = interned<"_accepts">();
  // Set on the finished exception, because the constructor call above passes no `accepts`.
  if (name == nullptr || PyObject_SetAttr(exc.get(), name, accepts.get()) < 0) return Ref();
  return exc;
}

// Raises the exception lark raises for `e` when it parses `text`.
void raise_syntax_error(InterpreterState& st, PyObject* text, const syntax::SyntaxError& e) {
  using Kind = syntax::SyntaxError::Kind;
  // Handled before anything else, so none of the token and terminal fields of `e` are read for
  // this kind.
  if (e.kind == Kind::too_deep) {
    PyErr_SetString(PyExc_RecursionError, messages::kNestsTooDeeply);
    return;
  }
  // The exception's `state` is this pair: a stack depth of 3 in state 17 gives (3, 17).
  Ref state = Ref::steal(Py_BuildValue("(II)", e.stack_depth, e.state));
  if (!state) return;
  // When the end of the text was expected, this one marker replaces the terminal names and
  // e.expected is not read.
  Ref expected = e.expected_end_of_file ? Ref::steal(Py_BuildValue("{s}", "<END-OF-FILE>"))
                                        : terminal_set(st, e.expected);
  if (!expected) return;
  Ref previous = e.has_previous ? error_token(st, text, e.previous) : Ref::borrow(Py_None);
  if (!previous) return;
  Ref exc = e.kind == Kind::unexpected_characters
                ? unexpected_characters(st, text, e, expected.get(), state.get(), previous.get())
                : unexpected_token(st, text, e, expected.get(), state.get(), previous.get());
  if (!exc) return;
  PyObject* name = interned<"interactive_parser">();
  // Set on both kinds of exception, so reading the attribute gives None: no lark parser ran that
  // could be resumed.
  if (name == nullptr || PyObject_SetAttr(exc.get(), name, Py_None) < 0) return;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
}

// The text's UTF-8 form: the str's own cache when it has one, else an encoding that lets
// lone surrogates through (they can stand inside quotes, as in lark).
struct Utf8 {
  // Set only when the text had to be encoded here. Otherwise `view` points into the str's own
  // buffer, so the str has to outlive the view.
  Ref bytes;
  std::string_view view;
};

bool utf8_of(PyObject* text, Utf8& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    // Only an encoding failure has a fallback; running out of memory, for one, is passed on. A
    // lone surrogate U+D800 fails above and is encoded below as the three bytes ED A0 80.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PyErr_Clear();
    out.bytes = Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    if (!out.bytes) return false;
    data = PyBytes_AS_STRING(out.bytes.get());
    size = PyBytes_GET_SIZE(out.bytes.get());
  }
  out.view = std::string_view(data, static_cast<size_t>(size));
  return true;
}

Ref parse_entry(InterpreterState& st, PyObject* text) {
  Utf8 utf8;
  if (!utf8_of(text, utf8)) return Ref();
  // The limit is exclusive: a text of exactly kMaxTextBytes bytes is refused.
  if (utf8.view.size() >= syntax::kMaxTextBytes) {
    PyErr_SetString(PyExc_MemoryError, messages::kTextTooLong);
    return Ref();
  }
  syntax::Tree tree;
  syntax::SyntaxError error;
  if (!syntax::parse(utf8.view, tree, error)) {
    // If building the exception fails, the error from that attempt is pending instead, so
    // returning null is right either way.
    raise_syntax_error(st, text, error);
    return Ref();
  }
  // The entry keeps the module, through which build_view later finds the interpreter state again.
  Ref module = Ref::borrow(PyType_GetModule(reinterpret_cast<PyTypeObject*>(st.entry_type.get())));
  if (!module) return Ref();
  return EntryAccess::make(st, module.get(), std::move(tree), text);
}

// A subclass of str can define its own __hash__ and __eq__. A plain copy makes hashing and
// comparing in the cache str's own, so a lookup runs no Python code.
Ref exact_str(PyObject* text) {
  if (PyUnicode_CheckExact(text)) return Ref::borrow(text);
  return Ref::steal(PyUnicode_FromObject(text));
}

// ---------------------------------------------------------------------------------------------
// Converting hand-made trees

class Converter {
 public:
  // The builder starts with an empty source, to which add_child appends the text of each token.
  explicit Converter(InterpreterState& st) : st_(st), builder_(std::string()) {
    // Room for a common formula's tree, which then converts without growing its vectors.
    builder_.reserve(kFewNodes);
    frames_.reserve(kFewNodes);
    pending_.reserve(kFewNodes);
    node_objects_.reserve(kFewNodes);
    token_objects_.reserve(kFewNodes);
  }

  // Post-order walk with an explicit stack; the builder numbers the nodes in pre-order.
  bool run(PyObject* root) {
    if (!push(root)) return false;
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      PyObject* seq = f.children.get();
      // Read again on every turn, because type checks and attribute reads can run Python code that
      // changes the list.
      Py_ssize_t size = seq == nullptr      ? 0
                        : PyList_Check(seq) ? PyList_GET_SIZE(seq)
                                            : PyTuple_GET_SIZE(seq);
      if (f.next < size) {
        // Holds its own reference, since the list may drop the child while Python code runs.
        Ref child = Ref::borrow(PyList_Check(seq) ? PyList_GET_ITEM(seq, f.next)
                                                  : PyTuple_GET_ITEM(seq, f.next));
        // Advanced before add_child, which can push a frame and reallocate frames_, leaving `f`
        // dangling. After that call the loop starts over and fetches the frame anew.
        ++f.next;
        if (!add_child(std::move(child))) return false;
        continue;
      }
      // pending_ stacks the finished children of all open nodes, and those from f.base on belong
      // to this one. With base 3 and 5 entries, entries 3 and 4 are its children; they are cut off
      // below and the node itself becomes entry 3 for its parent.
      std::span<const Child> kids(pending_.data() + f.base, pending_.size() - f.base);
      NodeId id = builder_.add_node(f.kind, kids, f.opaque);
      pending_.resize(f.base);
      // Appended in the same order as the add_node calls, which keeps the index in node_objects_
      // equal to the provisional id.
      node_objects_.push_back(std::move(f.object));
      frames_.pop_back();
      if (frames_.empty()) {
        root_ = id;
      } else {
        pending_.push_back(Child::node(id));
      }
    }
    return true;
  }

  Ref finish(PyObject* module) {
    std::vector<NodeId> order;
    // order[i] is the provisional id of final node i. For a root with two leaf nodes, the leaves
    // were added as 0 and 1 and the root as 2; in pre-order the root comes first, so `order` is 2,
    // 0, 1.
    syntax::Tree tree = builder_.finish(root_, &order);
    Ref entry = EntryAccess::make(st_, module, std::move(tree), nullptr);
    if (!entry) return Ref();
    SyntaxEntry& e = EntryAccess::of(entry.get());
    EntryAccess::set_converted(e);
    // There is at least the root, so nodes_ is not empty and build_view returns at once without
    // needing a source text.
    RefVector<Ref>& nodes = EntryAccess::nodes(e);
    nodes.resize(order.size());
    for (size_t i = 0; i < order.size(); ++i) nodes[i] = std::move(node_objects_[order[i]]);
    EntryAccess::tokens(e) = std::move(token_objects_);
    EntryAccess::objects(e) = std::move(objects_);
    return entry;
  }

 private:
  struct Frame {
    // Keeps the tree alive while its children are walked, and later becomes the node's object in
    // the view.
    Ref object;
    // Held separately from the tree, so the walk goes on with the same sequence even if Python
    // code rebinds the tree's attribute.
    Ref children;  // list or tuple; null for an opaque node
    Py_ssize_t next;
    size_t base;  // where this node's children start in pending_
    syntax::Kind kind;
    bool opaque;
  };

  // Counts occurrences, not distinct objects: a subtree reached by two paths is converted twice.
  // This bounds small inputs that share subtrees and would unfold into huge trees.
  bool count() {
    if (++elements_ > kMaxConvertedSize) {
      PyErr_SetString(PyExc_MemoryError, messages::kTreeTooLarge);
      return false;
    }
    return true;
  }

  bool push(PyObject* tree) {
    if (!count()) return false;
    // frames_ holds the path from the root, so its size is the depth. A tree that contains itself
    // ends here too.
    if (frames_.size() >= syntax::kMaxDepth) {
      PyErr_SetString(PyExc_RecursionError, messages::kTreeTooDeep);
      return false;
    }
    Ref data = attr<"data">(tree);
    if (!data) return false;
    // Stays `unknown` when `data` is not a str or names no kind. A lark Token passes the check
    // below, being a str, and is looked up by its text.
    syntax::Kind kind = syntax::Kind::unknown;
    if (PyUnicode_Check(data.get())) {
      PyObject* index = PyDict_GetItemWithError(st_.names.kind_by_name.get(), data.get());
      if (index == nullptr && PyErr_Occurred()) return false;
      if (index != nullptr) kind = static_cast<syntax::Kind>(PyLong_AsLong(index));
    }
    Ref children = attr<"children">(tree);
    if (!children) return false;
    // Children that are neither a list nor a tuple are not walked: the node is added with no
    // children and marked opaque.
    bool opaque = !PyList_Check(children.get()) && !PyTuple_Check(children.get());
    if (opaque) children = Ref();
    // The current size of pending_ becomes `base`, so whatever is appended from here on belongs to
    // this node.
    frames_.push_back({Ref::borrow(tree), std::move(children), 0, pending_.size(), kind, opaque});
    return true;
  }

  bool add_child(Ref child) {
    int is_tree = PyObject_IsInstance(child.get(), st_.lark.tree_type.get());
    if (is_tree < 0) return false;
    if (is_tree) return push(child.get());
    // push counts trees itself, so this covers only the other elements and none is counted twice.
    if (!count()) return false;
    int is_token = PyObject_IsInstance(child.get(), st_.lark.token_type.get());
    if (is_token < 0) return false;
    if (!is_token) {
      // Each add_object is paired with one append to objects_, so the builder's numbers can serve
      // as indexes there.
      pending_.push_back(Child::object(builder_.add_object()));
      objects_.push_back(std::move(child));
      return true;
    }
    Ref type = attr<"type">(child.get());
    if (!type) return false;
    // Stays `other` when the type is not a str or names no known terminal.
    Terminal terminal = Terminal::other;
    if (PyUnicode_Check(type.get())) {
      PyObject* index = PyDict_GetItemWithError(st_.names.terminal_by_name.get(), type.get());
      if (index == nullptr && PyErr_Occurred()) return false;
      if (index != nullptr) terminal = static_cast<Terminal>(PyLong_AsLong(index));
    }
    Utf8 utf8;
    if (!utf8_of(child.get(), utf8)) return false;
    std::uint32_t begin = builder_.append_source(utf8.view);
    auto end = static_cast<std::uint32_t>(begin + utf8.view.size());
    // The byte range lies in the builder's source: a 3-byte text appended at 2 gets 2 to 5. The
    // code-point positions are 0, as token_text takes a converted token's text from its object.
    pending_.push_back(Child::token(builder_.add_token({terminal, begin, end, 0, 0})));
    token_objects_.push_back(std::move(child));
    return true;
  }

  static constexpr size_t kFewNodes = 16;

  InterpreterState& st_;
  syntax::TreeBuilder builder_;
  RefVector<Frame> frames_;
  std::vector<Child> pending_;
  RefVector<Ref> node_objects_;  // by provisional node id
  RefVector<Ref> token_objects_;
  RefVector<Ref> objects_;
  std::uint32_t elements_ = 0;
  NodeId root_ = 0;
};

}  // namespace

// -----------------------------------------------------------------------------------------------
// Entries

Ref EntryAccess::make(InterpreterState& st, PyObject* module, syntax::Tree tree, PyObject* text) {
  auto* type = reinterpret_cast<PyTypeObject*>(st.entry_type.get());
  EntryObject* obj = PyObject_GC_New(EntryObject, type);
  if (obj == nullptr) return Ref();
  // PyObject_GC_New initialises only the object header, so the members have to be constructed
  // before they are assigned.
  new (&obj->entry) SyntaxEntry();
  obj->entry.tree_ = std::move(tree);
  obj->entry.module_ = Ref::borrow(module);
  obj->entry.text_ = Ref::borrow(text);
  // Tracked only once all members are set, as from here on a collection may traverse the entry.
  PyObject_GC_Track(reinterpret_cast<PyObject*>(obj));
  return Ref::steal(reinterpret_cast<PyObject*>(obj));
}

int EntryAccess::traverse(SyntaxEntry& e, visitproc visit, void* arg) {
  // A reference left out here would hide a cycle through the entry from the collector. A new
  // member that holds Python objects belongs both here and in clear.
  Py_VISIT(e.module_.get());
  Py_VISIT(e.text_.get());
  Py_VISIT(e.names_.names.get());
  for (Program& p : e.program_) {
    // Program::refs has no early exit here, so `r` keeps the first non-zero result and the
    // remaining references are skipped.
    int r = 0;
    p.refs([&](Ref& ref) {
      if (r == 0 && ref) r = visit(ref.get(), arg);
    });
    if (r) return r;
  }
  if (int r = visit_refs(e.nodes_, visit, arg)) return r;
  if (int r = visit_refs(e.tokens_, visit, arg)) return r;
  if (int r = visit_refs(e.objects_, visit, arg)) return r;
  if (int r = visit_refs(e.literals_, visit, arg)) return r;
  return visit_refs(e.texts_, visit, arg);
}

void EntryAccess::clear(SyntaxEntry& e) {
  // Move everything out first, so the entry is consistent while the references go.
  RefVector<Ref> nodes = std::move(e.nodes_);
  RefVector<Ref> tokens = std::move(e.tokens_);
  RefVector<Ref> objects = std::move(e.objects_);
  RefVector<Ref> texts = std::move(e.texts_);
  RefVector<Ref> literals = std::move(e.literals_);
  Ref module = std::move(e.module_);
  Ref text = std::move(e.text_);
  RefVector<Program> program = std::move(e.program_);
  EntryNames names = std::move(e.names_);
  // A move need not bring every field back to its initial value, so the names are reset
  // explicitly. The locals above release their references after this.
  e.names_ = EntryNames();
}

SyntaxEntry::SyntaxEntry() = default;
// Defined here, where evaluator_program.h is included, because destroying program_ needs the
// complete Program type.
SyntaxEntry::~SyntaxEntry() = default;

SyntaxEntry& entry_of(PyObject* entry) { return EntryAccess::of(entry); }

bool SyntaxEntry::build_view() {
  // A tree has at least its root, so a view that is not empty is a finished one.
  if (!nodes_.empty()) return true;
  return guarded([&]() -> int {
           // The collector's clear has dropped the module, and with it the way to the state and
           // its lark types.
           if (!module_) {
             PyErr_SetString(PyExc_RuntimeError, messages::kTreeUnusable);
             return -1;
           }
           InterpreterState* st = interpreter_state(module_.get());
           if (st == nullptr) return -1;
           const syntax::Tree& tree = tree_;
           RefVector<Ref> nodes(tree.size());
           RefVector<Ref> tokens(tree.token_count());
           // Children before parents: the last node first (pre-order numbering).
           for (NodeId n = tree.size(); n-- > 0;) {
             auto kids = tree.children(n);
             Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(kids.size())));
             if (!list) return -1;
             for (size_t i = 0; i < kids.size(); ++i) {
               Child c = kids[i];
               PyObject* item;
               if (c.is_node()) {
                 // A child has a higher number than its parent, so its object exists already: with
                 // root 0 and children 1 and 2, the loop runs 2, 1, 0.
                 item = nodes[c.index()].new_ref();
               } else {
                 const syntax::Token& t = tree.token(c.index());
                 Ref value = source_slice(text_.get(), t);
                 // Releasing the list early is fine: a list may be freed while some of its slots
                 // are still null.
                 if (!value) return -1;
                 tokens[c.index()] =
                     view_token(*st, st->names.terminal_names[static_cast<size_t>(t.type)].get(),
                                value.get(), t.char_begin, t.char_end);
                 if (!tokens[c.index()]) return -1;
                 item = tokens[c.index()].new_ref();
               }
               PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
             }
             PyObject* data = st->names.kind_data[static_cast<size_t>(tree.kind(n))].get();
             nodes[n] = view_tree(*st, data, list.get());
             if (!nodes[n]) return -1;
           }
           // Building ran Python code: another thread may have installed a view meanwhile.
           if (nodes_.empty()) {
             // Both vectors are installed together, so trees and tokens come from the same view. A
             // view that lost the race is discarded, which keeps pointers already handed out
             // valid.
             nodes_ = std::move(nodes);
             tokens_ = std::move(tokens);
           }
           return 0;
         }) == 0;
}

// The result is borrowed from the entry. `n` must be a node of this tree, as it is not checked.
PyObject* SyntaxEntry::node(NodeId n) {
  if (!build_view()) return nullptr;
  return nodes_[n].get();
}

PyObject* SyntaxEntry::token(TokenId t) {
  if (!build_view()) return nullptr;
  return tokens_[t].get();
}

PyObject* SyntaxEntry::token_text(TokenId t) {
  if (texts_.empty()) {
    if (guarded([&]() -> int {
          texts_.resize(tree_.token_count());
          return 0;
        }) < 0) {
      return nullptr;
    }
  }
  // Each text is made once and returned borrowed. A converted token is an instance of a str
  // subclass, from which PyUnicode_FromObject makes a plain str. The slot is tested again after
  // that, so a text stored meanwhile stays and earlier pointers remain valid.
  if (!texts_[t]) {
    Ref text = converted_ ? Ref::steal(PyUnicode_FromObject(tokens_[t].get()))
                          : source_slice(text_.get(), tree_.token(t));
    if (!text) return nullptr;
    // Not interned: an interned string lives for the rest of the process on 3.12 and later.
    if (!texts_[t]) texts_[t] = std::move(text);
  }
  return texts_[t].get();
}

PyObject* SyntaxEntry::keep_literal(TokenId t, Ref value) {
  if (literals_.empty() && guarded([&]() -> int {
                             literals_.resize(tree_.token_count());
                             return 0;
                           }) < 0) {
    return nullptr;
  }
  // The first value stored for a token wins and a later one is dropped, so callers have to go on
  // with the returned, borrowed object and not with their own.
  if (!literals_[t]) literals_[t] = std::move(value);
  return literals_[t].get();
}

// The list is new on each call but holds the view's own trees, in pre-order, so changing the list
// leaves the entry's vector alone.
Ref SyntaxEntry::node_list() {
  if (!build_view()) return Ref();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(nodes_.size())));
  if (!list) return Ref();
  for (size_t i = 0; i < nodes_.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), nodes_[i].new_ref());
  }
  return list;
}

// -----------------------------------------------------------------------------------------------
// The cache

PyObject* ParseCache::find(PyObject* text, Py_hash_t hash) {
  // The most recently used slot is last, so the search starts there. The result is borrowed, and
  // the caller has to take a reference before the slot can be evicted.
  for (size_t i = slots_.size(); i-- > 0;) {
    const Slot& s = slots_[i];
    // Comparing hashes first rules out nearly all other texts without reading their characters.
    if (s.hash != hash || !s.text) continue;
    if (s.text.get() != text && PyUnicode_Compare(s.text.get(), text) != 0) continue;
    // Moves the hit to the end and keeps the order of the rest: with A B C D, a hit on B gives A C
    // D B.
    std::rotate(slots_.begin() + i, slots_.begin() + i + 1, slots_.end());
    return slots_.back().entry.get();
  }
  return nullptr;
}

void ParseCache::store(PyObject* text, Py_hash_t hash, PyObject* entry) {
  // A text that is already present keeps its entry, so later lookups go on sharing that one.
  for (const Slot& s : slots_) {
    if (s.hash == hash && s.text &&
        (s.text.get() == text || PyUnicode_Compare(s.text.get(), text) == 0)) {
      return;
    }
  }
  Slot dropped;
  if (slots_.size() >= kCapacity) {
    // Slot 0 is the least recently used. With room for three, storing D into A B C drops A, shifts
    // B and C down and appends D. Moving A out first leaves its slot empty, so the shift releases
    // no objects while the slots are being rearranged.
    dropped = std::move(slots_[0]);
    std::move(slots_.begin() + 1, slots_.end(), slots_.begin());
    slots_.pop_back();
  }
  try {
    slots_.push_back({Ref::borrow(text), hash, Ref::borrow(entry)});
  } catch (const std::bad_alloc&) {
    // Not storing is always allowed; the caller keeps its entry.
  }
  // `dropped` goes here, once the cache is consistent again.
}

// -----------------------------------------------------------------------------------------------
// Entry points

Ref parse_cached(InterpreterState& st, PyObject* text) {
  return Ref::steal(guarded([&]() -> PyObject* {
    Ref key = exact_str(text);
    if (!key) return nullptr;
    Py_hash_t hash = PyObject_Hash(key.get());
    // -1 is reserved for failure; no successful hash has that value.
    if (hash == -1) return nullptr;
    // The reference is taken at once, as the cache only lends the entry and a later store may
    // evict it.
    if (PyObject* hit = st.cache.find(key.get(), hash)) return Py_NewRef(hit);
    Ref entry = parse_entry(st, key.get());
    if (!entry) return nullptr;
    // Stores unless the text got there meanwhile (making the entry can run Python code);
    // either way this caller keeps the entry it made.
    st.cache.store(key.get(), hash, entry.get());
    return entry.release();
  }));
}

// Neither reads nor fills the cache, so the caller gets an entry whose view no other caller
// shares. `text` is not turned into a plain str first.
Ref parse_fresh(InterpreterState& st, PyObject* text) {
  return Ref::steal(guarded([&]() -> PyObject* { return parse_entry(st, text).release(); }));
}

Ref convert_tree(InterpreterState& st, PyObject* tree) {
  return Ref::steal(guarded([&]() -> PyObject* {
    // The root is checked here because Converter::push reads `data` and `children` without asking
    // for the type; add_child makes the same check for every child.
    int is_tree = PyObject_IsInstance(tree, st.lark.tree_type.get());
    if (is_tree < 0) return nullptr;
    if (!is_tree) {
      PyErr_Format(PyExc_TypeError, messages::kExpectedTree, Py_TYPE(tree)->tp_name);
      return nullptr;
    }
    Ref module =
        Ref::borrow(PyType_GetModule(reinterpret_cast<PyTypeObject*>(st.entry_type.get())));
    if (!module) return nullptr;
    Converter converter(st);
    if (!converter.run(tree)) return nullptr;
    return converter.finish(module.get()).release();
  }));
}

// Has to succeed before anything is parsed or converted: entries are allocated from this type, and
// their module is found through it.
bool init_syntax_entries(PyObject* module, InterpreterState& st) {
  st.entry_type = new_type(module, &entry_spec);
  return static_cast<bool>(st.entry_type);
}

}  // namespace qx::expression
