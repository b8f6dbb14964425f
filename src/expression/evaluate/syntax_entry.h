// Expression trees as the engine holds them: the compact C++ tree (src/syntax/tree.h) inside
// a small Python object, the "entry", which the parse cache, the node listing, the parser's
// parse, the evaluator and the facade share by reference count.
//
// Getting an entry
//   Ref e = parse_cached(state, text);     // parse_expression's cache: a hit is the same
//                                          // entry; a miss parses and stores (LRU, 32);
//                                          // a failure raises lark's exception, stores nothing
//   Ref e = parse_fresh(state, text);      // a new entry, not cached (parser.parse)
//   Ref e = convert_tree(state, lark_tree); // a hand-made lark Tree (Eval.visit)
// Each returns a new reference (null with an exception set on failure); hold it in a Ref for
// as long as the tree is in use: an entry the cache drops stays valid for its holders.
//
// Reading it
//   SyntaxEntry& entry = entry_of(e.get());
//   const syntax::Tree& tree = entry.tree();        // immutable, pre-order node ids
//   for (syntax::Child c : tree.children(n)) ...    // nodes, tokens, objects
//   std::string_view name = tree.text(token_id);    // token text, UTF-8
//   PyObject* key = entry.token_text(token_id);     // the same text as a Python str (cached)
//
// The lark view (node objects of lark's Tree and Token classes)
//   PyObject* node = entry.node(n);     // the lark Tree of node n (borrowed from the entry)
//   PyObject* tok = entry.token(t);     // the lark Token of token t
//   PyObject* obj = entry.object(o);    // the value of an object child (converted trees)
// For a parsed entry the whole view is built on the first call of node() or token() and kept,
// so every later call, and parse_expression / tokenize_expression for the same cached text,
// hand out the very same objects. Nothing builds it otherwise: evaluating and collecting
// variable names work on the C++ tree alone. For a converted entry the view is the caller's
// own tree: node(n) is the lark Tree that node n was made from, token(t) the lark Token.
//
// Converted trees and odd input
// A hand-made tree is taken as lark's Interpreter would see it, and nothing of it is lost:
//  - a node whose `data` is not one of the 31 kind names (or not a str) has Kind::unknown;
//    its name is node(n).data;
//  - a node whose `children` is not a list or tuple is `opaque` (Node::opaque): its children
//    were not read, and only node(n) describes it;
//  - a child that is a lark Token becomes a token (Terminal::other when its type is not one
//    of the grammar's terminal names; its text is the token's str content); a child that is
//    neither a Tree nor a Token becomes an object child, whose value is object(o);
//  - children are taken as they are: a Token where a node is expected, too many or too few
//    children, are left for the evaluator to answer as lark's Interpreter would (typically by
//    falling back to the Python objects);
//  - a tree deeper than syntax::kMaxDepth (a cycle included) raises RecursionError, and one of
//    more than kMaxConvertedSize elements (shared subtrees are converted once per use), or
//    whose token texts add up to syntax::kMaxTextBytes, raises MemoryError.
//
// Borrowed pointers (node(), token(), object(), token_text(), literal()) stay valid while the
// entry is held. A pointer into anything a caller can change (the caller's own objects read
// from a converted tree, a dict of theirs) is held in a Ref across every call that can run
// Python code: a hash, a comparison, an attribute read, any call.
//
// Threads: every call needs the GIL. The view may be built by two threads at once (building
// runs Python code); the first to finish is kept and the other's discarded, so the objects
// handed out never change.
#pragma once

#include <cstdint>

#include "common/ref.h"
#include "syntax/tree.h"

namespace qx::expression {

struct InterpreterState;
class Program;

// What the facade works out once per parsed text: the node kinds its tree holds (a bit per
// syntax::Kind, 0 until worked out), and the names it last collected for the node kinds in
// `kinds`, as a frozenset (null until collected).
struct EntryNames {
  std::uint32_t tree_kinds = 0;
  std::uint32_t kinds = 0;
  Ref names;
};

// Most elements (nodes, tokens, object children) of a converted tree.
inline constexpr std::uint32_t kMaxConvertedSize = std::uint32_t{1} << 24;

class SyntaxEntry {
 public:
  SyntaxEntry();
  ~SyntaxEntry();
  SyntaxEntry(const SyntaxEntry&) = delete;
  SyntaxEntry& operator=(const SyntaxEntry&) = delete;

  const syntax::Tree& tree() const noexcept { return tree_; }
  // The expression text (a str) of a parsed entry; null for a converted one.
  PyObject* text() const { return text_.get(); }
  bool converted() const noexcept { return converted_; }

  // The lark view of node n / token t: borrowed references owned by the entry. Null with an
  // exception set when the view cannot be built.
  PyObject* node(syntax::NodeId n);
  PyObject* token(syntax::TokenId t);
  // The value of object child o (converted entries only).
  PyObject* object(syntax::ObjectId o) const { return objects_[o].get(); }
  // The text of token t as an exact str, made on first use and kept (borrowed). Texts of a
  // caller's expressions are never interned: interned texts live as long as the process.
  PyObject* token_text(syntax::TokenId t);
  // The lark view as a new list of every node in pre-order (tokenize_expression's list).
  Ref node_list();

  // A value the evaluator derives from the text of token t of a parsed entry (a number's
  // value, a text literal, a quoted name), kept with the entry: borrowed, null until stored.
  PyObject* literal(syntax::TokenId t) const {
    return t < literals_.size() ? literals_[t].get() : nullptr;
  }
  // Keeps `value` for token t (unless one is kept already) and returns what is kept, or null
  // with MemoryError.
  PyObject* keep_literal(syntax::TokenId t, Ref value);

  // The compiled program of a parsed entry (evaluator_program.h), made on first call and kept.
  // Null for a converted entry (evaluate_converted compiles one for each evaluation); null
  // with an exception set when it cannot be made.
  Program* program() { return program_.empty() ? compile_program() : program_.data(); }

  // What the facade remembers about the names the text refers to.
  EntryNames& names() noexcept { return names_; }

 private:
  friend struct EntryAccess;
  bool build_view();
  Program* compile_program();

  syntax::Tree tree_;
  Ref module_;  // the interpreter module, whose state holds the lark classes
  Ref text_;
  bool converted_ = false;
  RefVector<Ref> nodes_;   // the view: lark Trees by node id (empty until built)
  RefVector<Ref> tokens_;  // lark Tokens by token id
  RefVector<Ref> objects_;
  RefVector<Ref> texts_;        // token texts as str, by token id (empty until first asked)
  RefVector<Ref> literals_;     // the evaluator's values by token id (empty until first kept)
  RefVector<Program> program_;  // the compiled program, once made (none or one)
  EntryNames names_;
};

// The entry inside an entry object (from parse_cached, parse_fresh or convert_tree).
SyntaxEntry& entry_of(PyObject* entry);

Ref parse_cached(InterpreterState& state, PyObject* text);
Ref parse_fresh(InterpreterState& state, PyObject* text);
// `tree` must be an instance of lark's Tree (TypeError otherwise).
Ref convert_tree(InterpreterState& state, PyObject* tree);

// The parse cache of parse_expression: at most kCapacity entries keyed by the exact text
// (compared as strings), least recently used dropped first.
class ParseCache {
 public:
  static constexpr size_t kCapacity = 32;

  // The entry cached for `text` (an exact str), made the most recently used; null if none.
  PyObject* find(PyObject* text, Py_hash_t hash);
  // Stores `entry` for `text` as the most recently used, unless the text is already there
  // (then the cached entry stays). Drops the least recently used entry beyond kCapacity.
  void store(PyObject* text, Py_hash_t hash, PyObject* entry);

  // Its references, for the module state's traverse and clear; a cleared slot is skipped.
  template <class F>
  void refs(F&& f) {
    for (Slot& s : slots_) {
      f(s.text);
      f(s.entry);
    }
  }

 private:
  struct Slot {
    Ref text;
    Py_hash_t hash;
    Ref entry;
  };
  RefVector<Slot> slots_;  // least recently used first
};

// Creates the entry type and the state's lark objects for entries; part of the interpreter
// module's exec.
bool init_syntax_entries(PyObject* module, InterpreterState& state);

}  // namespace qx::expression
