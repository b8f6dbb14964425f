// engine/: the facade a caller uses (this module, with its ownership decisions in
// base_ownership.h) and the validator that checks and converts its arguments and results. It sits
// on top: it uses evaluate/ (parse cache, programs) and interpreter/ (the module's state and
// globals), and nothing below names it.
//
// quorvex.sdk.engines.expression.base: the engine facade `ExpressionEngine`, which the package
// and the top-level module `expression` offer as `Expression`.
//
// The class is made as a class statement makes one, with functions of ours as its methods.
// `solve`, `get_tokens` and `is_valid_expression` reach `tokenize`, `_get_data`,
// `_sanitize_input` and `_sanitize_output` through the instance, and the methods reach
// `tokenize_expression`, `evaluate_expression`, `REMOVE_QUOTE_TYPES`, `validator` and `settings`
// through the module's globals at each call: a subclass, an instance attribute or a rebound
// global changes what they do. Each call first finds out which of those are still the ones
// defined here (base_ownership.h); every step whose pieces are ours runs natively, with no
// Python call and no lark view: the text's entry comes from the parse cache, the names it
// refers to from its C++ tree (remembered per text, see NameMemo), and arguments and result go
// through the validator's C++ side.
//
// A plain solve (every step ours, a dict of arguments, the usual node kinds) goes straight
// from the cached entry to its compiled program (evaluator_program.h): the names the text
// keeps are the program's variable names, looked up in the caller's dict one by one, and the
// values reach the program without a dict of their own.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "common/calls.h"
#include "common/errors.h"
#include "common/function.h"
#include "common/mapping.h"
#include "common/module.h"
#include "common/module_frame.h"
#include "common/module_state.h"
#include "common/names.h"
#include "common/numpy.h"
#include "expression/engine/base_ownership.h"
#include "expression/engine/validator.h"
#include "expression/evaluate/evaluator_program.h"
#include "expression/evaluate/native_steps.h"
#include "expression/interpreter/interpreter.h"
#include "expression/modules.h"

namespace qx::expression {
namespace {

using facade::Globals;
using facade::Method;
using facade::Methods;

constexpr char kModuleName[] = "quorvex.sdk.engines.expression.base";

constexpr std::uint32_t bit(syntax::Kind k) { return std::uint32_t{1} << static_cast<int>(k); }

struct State {
  facade::Ownership own;
  Ref interpreter;  // the interpreter module, whose state the native steps use
  // The last node-kind collection of plain texts seen (a tuple or frozenset), and its kinds.
  Ref data_types;
  std::uint32_t data_types_kinds = 0;

  template <class F>
  void refs(F&& f) {
    own.refs(f);
    f(interpreter);
    f(data_types);
  }
};

// What one method call works with: the states, brought up to date, and what is ours.
struct Call {
  State* s = nullptr;
  InterpreterState* interp = nullptr;
  const validator::State* checks = nullptr;
  Globals g;
  Methods m;
};

bool begin(PyObject* module, Call& c) {
  c.s = state_of<State>(module);
  if (c.s == nullptr) return false;
  c.interp = interpreter_state(c.s->interpreter.get());
  if (c.interp == nullptr || !c.s->own.check(module, *c.interp)) return false;
  c.checks = validator::state_of(c.s->own.validator.get());
  if (c.checks == nullptr) return false;
  c.g = c.s->own.globals();
  return true;
}

bool begin(PyObject* module, PyObject* self, Call& c) {
  return begin(module, c) && c.s->own.own_methods(self, c.m);
}

// Whether every step of a solve is ours, up to what the text and the arguments are.
bool plain(const Call& c) {
  return c.s->own.plain() &&
         std::all_of(std::begin(c.m.own), std::end(c.m.own), [](bool own) { return own; });
}

// ---------------------------------------------------------------------------------------------
// The steps, as the module's functions and the instance's methods give them

// `validator.<name>(value)`, the module and the function looked up now.
Ref call_validator(PyObject* module, facade::ValidatorFunction which, PyObject* value) {
  PyObject* name = facade::validator_function_name(which);
  if (name == nullptr) return Ref();
  Ref validator = lookup<"validator">(module);
  if (!validator) return Ref();
  return call_method(validator.get(), name, value);
}

// Whether tokenize_expression(expression) is the node list of the cached entry.
bool tokenizes_natively(const Call& c, PyObject* expression) {
  return c.g.tokenize && PyUnicode_Check(expression) &&
         c.interp->originals.own(Own::parse_expression) &&
         c.interp->originals.own(Own::expression_visitor);
}

// `tokenize_expression(expression)`.
Ref tokenize(const Call& c, PyObject* module, PyObject* expression) {
  if (tokenizes_natively(c, expression)) {
    Ref entry = parse_cached(*c.interp, expression);
    if (!entry) return Ref();
    return entry_of(entry.get()).node_list();
  }
  Ref f = lookup<"tokenize_expression">(module);
  if (!f) return Ref();
  return Ref::steal(PyObject_CallOneArg(f.get(), expression));
}

// The text of node `x`'s first child, quotes removed for the kinds in REMOVE_QUOTE_TYPES.
Ref get_data(PyObject* module, PyObject* x) {
  Ref children = attr<"children">(x);
  if (!children) return Ref();
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return Ref();
  Ref first = Ref::steal(PyObject_GetItem(children.get(), zero.get()));
  if (!first) return Ref();
  Ref value = attr<"value">(first.get());
  if (!value) return Ref();
  Ref data = attr<"data">(x);
  if (!data) return Ref();
  Ref quote_types = lookup<"REMOVE_QUOTE_TYPES">(module);
  if (!quote_types) return Ref();
  int quoted = PySequence_Contains(quote_types.get(), data.get());
  if (quoted < 0) return Ref();
  if (!quoted) return value;
  return Ref::steal(PySequence_GetSlice(value.get(), 1, -1));
}

// validator.validate_external_values(args), then {k: validator.convert_to_internal_value(v)}.
Ref sanitize_input(const Call& c, PyObject* module, PyObject* args) {
  if (c.g.validator) return validator::sanitize_input(*c.checks, args);
  if (!call_validator(module, facade::kValidateExternalValues, args)) return Ref();
  Ref out = Ref::steal(PyDict_New());
  if (!out) return Ref();
  bool ok = for_each_item(args, [&](PyObject* key, PyObject* value) {
    Ref internal = call_validator(module, facade::kConvertToInternalValue, value);
    return internal && PyDict_SetItem(out.get(), key, internal.get()) == 0;
  });
  return ok ? std::move(out) : Ref();
}

// validator.validate_internal_values(result), then validator.convert_to_external_value(result).
Ref sanitize_output(const Call& c, PyObject* module, PyObject* result) {
  if (c.g.validator) return validator::sanitize_output(*c.checks, result);
  if (!call_validator(module, facade::kValidateInternalValues, result)) return Ref();
  return call_validator(module, facade::kConvertToExternalValue, result);
}

// self.<method>(arg), or our own step when the instance's method is ours.
template <class Own>
Ref through(PyObject* self, const Methods& m, Method which, Own&& own, PyObject* arg) {
  if (m.own[which]) return own();
  return call_method(self, facade::method_name(which), arg);
}

// ---------------------------------------------------------------------------------------------
// The names a text refers to

// The node kinds of a collection whose membership test is plain: a tuple, list, set or
// frozenset of exact str. False when `data_types` is none of those (its own test decides
// then); a tuple or frozenset is remembered, since it cannot change.
bool plain_kinds(State& s, InterpreterState& interp, PyObject* data_types, std::uint32_t* kinds) {
  if (data_types == s.data_types.get()) {
    *kinds = s.data_types_kinds;
    return true;
  }
  const bool fixed = PyTuple_CheckExact(data_types) || PyFrozenSet_CheckExact(data_types);
  if (!fixed && !PyList_CheckExact(data_types) && !PySet_CheckExact(data_types)) return false;
  // Its items are walked with its iterator; nothing of a caller's runs between the steps.
  Ref it = Ref::steal(PyObject_GetIter(data_types));
  if (!it) {
    PyErr_Clear();
    return false;
  }
  std::uint32_t found = 0;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    if (!PyUnicode_CheckExact(item.get())) return false;
    PyObject* index = PyDict_GetItemWithError(interp.names.kind_by_name.get(), item.get());
    if (index == nullptr && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if (index != nullptr) found |= std::uint32_t{1} << PyLong_AsLong(index);
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  if (fixed) {
    s.data_types = Ref::borrow(data_types);
    s.data_types_kinds = found;
  }
  *kinds = found;
  return true;
}

// _get_data of node n of a parsed entry, read from the C++ tree when its first child is a
// token; otherwise from its lark node, which raises what the method raises.
Ref node_data(PyObject* module, SyntaxEntry& e, syntax::NodeId n) {
  const syntax::Tree& tree = e.tree();
  auto kids = tree.children(n);
  if (kids.empty() || !kids[0].is_token()) {
    PyObject* node = e.node(n);
    if (node == nullptr) return Ref();
    return get_data(module, node);
  }
  PyObject* text = e.token_text(kids[0].index());
  if (text == nullptr) return Ref();
  syntax::Kind kind = tree.kind(n);
  if (kind != syntax::Kind::str_var && kind != syntax::Kind::string) return Ref::borrow(text);
  return Ref::steal(PyUnicode_Substring(text, 1, PyUnicode_GET_LENGTH(text) - 1));
}

// The frozenset of the names of the nodes of `e` whose kind is in `kinds`.
Ref names_of_kinds(PyObject* module, SyntaxEntry& e, std::uint32_t kinds) {
  Ref names = Ref::steal(PyFrozenSet_New(nullptr));
  if (!names) return Ref();
  const syntax::Tree& tree = e.tree();
  for (syntax::NodeId n = 0; n < tree.size(); ++n) {
    if (!(kinds & bit(tree.kind(n)))) continue;
    Ref name = node_data(module, e, n);
    if (!name || PySet_Add(names.get(), name.get()) < 0) return Ref();
  }
  return names;
}

// The node kinds that the tree of `e` holds, a bit each.
std::uint32_t tree_kinds(SyntaxEntry& e) {
  EntryNames& memo = e.names();
  if (memo.tree_kinds == 0) {
    const syntax::Tree& tree = e.tree();
    for (syntax::NodeId n = 0; n < tree.size(); ++n) memo.tree_kinds |= bit(tree.kind(n));
  }
  return memo.tree_kinds;
}

// The frozenset of the names of the nodes whose kind is in `data_types`, from a parsed entry,
// for a module whose REMOVE_QUOTE_TYPES and an instance whose _get_data are ours.
Ref entry_names(const Call& c, PyObject* module, PyObject* entry, PyObject* data_types) {
  SyntaxEntry& e = entry_of(entry);
  const syntax::Tree& tree = e.tree();
  std::uint32_t kinds = 0;
  if (!plain_kinds(*c.s, *c.interp, data_types, &kinds)) {
    // Its own membership test decides, asked once per node in order, as the method does.
    Ref names = Ref::steal(PyFrozenSet_New(nullptr));
    if (!names) return Ref();
    for (syntax::NodeId n = 0; n < tree.size(); ++n) {
      PyObject* data = c.interp->names.kind_data[static_cast<size_t>(tree.kind(n))].get();
      int in = PySequence_Contains(data_types, data);
      if (in < 0) return Ref();
      if (!in) continue;
      Ref name = node_data(module, e, n);
      if (!name || PySet_Add(names.get(), name.get()) < 0) return Ref();
    }
    return names;
  }
  kinds &= tree_kinds(e);
  EntryNames& memo = e.names();
  if (memo.names && memo.kinds == kinds) return Ref::borrow(memo.names.get());
  // Collecting may run Python code (building the lark view), which may collect them too: the
  // memo is written once the names are made.
  Ref names = names_of_kinds(module, e, kinds);
  if (!names) return Ref();
  memo.kinds = kinds;
  memo.names = Ref::borrow(names.get());
  return names;
}

// frozenset(self._get_data(x) for x in tokens if x.data in data_types).
Ref listed_names(PyObject* module, PyObject* self, const Methods& m, PyObject* tokens,
                 PyObject* data_types) {
  Ref names = Ref::steal(PyFrozenSet_New(nullptr));
  if (!names) return Ref();
  Ref it = Ref::steal(PyObject_GetIter(tokens));
  if (!it) return Ref();
  while (Ref x = Ref::steal(PyIter_Next(it.get()))) {
    Ref data = attr<"data">(x.get());
    if (!data) return Ref();
    int in = PySequence_Contains(data_types, data.get());
    if (in < 0) return Ref();
    if (!in) continue;
    Ref name = through(
        self, m, facade::kGetData, [&] { return get_data(module, x.get()); }, x.get());
    if (!name || PySet_Add(names.get(), name.get()) < 0) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  return names;
}

// The node list (self.tokenize(expression)) and, when it came from the cache natively, the
// entry it lists instead (the list is then not made).
struct Tokens {
  Ref entry;
  Ref list;
};

bool tokens_of(const Call& c, PyObject* module, PyObject* self, PyObject* expression, Tokens& out) {
  if (c.m.own[facade::kTokenize] && tokenizes_natively(c, expression)) {
    out.entry = parse_cached(*c.interp, expression);
    return static_cast<bool>(out.entry);
  }
  out.list = through(
      self, c.m, facade::kTokenize, [&] { return tokenize(c, module, expression); }, expression);
  return static_cast<bool>(out.list);
}

Ref names_of(const Call& c, PyObject* module, PyObject* self, Tokens& tokens,
             PyObject* data_types) {
  if (tokens.entry) {
    if (c.m.own[facade::kGetData] && c.g.quotes) {
      return entry_names(c, module, tokens.entry.get(), data_types);
    }
    tokens.list = entry_of(tokens.entry.get()).node_list();
    if (!tokens.list) return Ref();
  }
  return listed_names(module, self, c.m, tokens.list.get(), data_types);
}

// ---------------------------------------------------------------------------------------------
// The arguments a text keeps

// The caller's entries whose key is among `names`, in the caller's order.
Ref kept_arguments(PyObject* args, PyObject* names) {
  Ref kept = Ref::steal(PyDict_New());
  if (!kept) return Ref();
  bool ok = for_each_item(args, [&](PyObject* key, PyObject* value) {
    int in = PySet_Contains(names, key);
    return in >= 0 && (in == 0 || PyDict_SetItem(kept.get(), key, value) == 0);
  });
  return ok ? std::move(kept) : Ref();
}

// The kept entries of a dict, held in its order: what _sanitize_input would get, without
// making that dict.
class Kept {
 public:
  bool collect(PyObject* args, PyObject* names) {
    return for_each_item(args, [&](PyObject* key, PyObject* value) {
      int in = PySet_Contains(names, key);
      if (in <= 0) return in == 0;
      if (n_ == kInline) {
        more_.resize(2 * kInline);  // the rest go to the vector
        for (size_t i = 0; i < 2 * kInline; ++i) more_[i] = std::move(inline_[i]);
      }
      if (n_ >= kInline) {
        more_.push_back(Ref::borrow(key));
        more_.push_back(Ref::borrow(value));
      } else {
        inline_[2 * n_] = Ref::borrow(key);
        inline_[2 * n_ + 1] = Ref::borrow(value);
      }
      ++n_;
      return true;
    });
  }
  size_t size() const { return n_; }
  PyObject* key(size_t i) const { return at(2 * i); }
  PyObject* value(size_t i) const { return at(2 * i + 1); }

 private:
  static constexpr size_t kInline = 8;
  PyObject* at(size_t i) const { return n_ > kInline ? more_[i].get() : inline_[i].get(); }
  Ref inline_[2 * kInline];
  RefVector<Ref> more_;
  size_t n_ = 0;
};

// Keeping and converting with our _sanitize_input and the validator's own functions, for a
// dict: the kept entries are checked in order, then converted into a new dict.
Ref kept_and_converted(const Call& c, PyObject* args, PyObject* names) {
  Kept kept;
  if (!kept.collect(args, names)) return Ref();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!validator::validate_external_value(*c.checks, kept.key(i), kept.value(i))) return Ref();
  }
  Ref out = Ref::steal(PyDict_New());
  if (!out) return Ref();
  for (size_t i = 0; i < kept.size(); ++i) {
    Ref internal = validator::convert_to_internal_value(*c.checks, kept.value(i));
    if (!internal || PyDict_SetItem(out.get(), kept.key(i), internal.get()) < 0) return Ref();
  }
  return out;
}

// The variables of a solve: the arguments the text names, checked and converted.
Ref variables_of(const Call& c, PyObject* module, PyObject* self, PyObject* args, PyObject* names) {
  if (!(c.m.own[facade::kSanitizeInput] && c.g.validator && PyDict_CheckExact(args))) {
    Ref kept = kept_arguments(args, names);
    if (!kept) return Ref();
    return through(
        self, c.m, facade::kSanitizeInput, [&] { return sanitize_input(c, module, kept.get()); },
        kept.get());
  }
  return kept_and_converted(c, args, names);
}

// ---------------------------------------------------------------------------------------------
// The plain solve

constexpr std::uint32_t kVariableKinds = bit(syntax::Kind::cpp_var) | bit(syntax::Kind::str_var);

// The variables of a plain solve: an owned reference per program slot, null for a name the
// caller did not pass.
class SlotValues {
 public:
  explicit SlotValues(size_t n) : n_(n) {
    if (n > kInline) heap_.resize(n);
  }
  ~SlotValues() noexcept(false) {  // drops references: see ~Ref
    if (!may_touch_interpreter()) return;
    for (size_t i = 0; i < n_; ++i) Py_XDECREF(data()[i]);
  }
  SlotValues(const SlotValues&) = delete;
  SlotValues& operator=(const SlotValues&) = delete;
  PyObject** data() { return n_ > kInline ? heap_.data() : inline_; }

 private:
  static constexpr size_t kInline = 16;
  PyObject* inline_[kInline] = {};
  std::vector<PyObject*> heap_;
  size_t n_;
};

enum class Gathered { failed, done, converts, walk };

// None and the host's scalars: valid, and their own internal value.
bool is_plain_value(PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  return v == Py_None || t == &PyFloat_Type || t == &PyLong_Type || t == &PyUnicode_Type ||
         t == &PyBool_Type;
}

// Steps 4 and 5 of a solve for a dict of arguments when the names the text keeps are its
// program's variable names: each name is looked up in the dict (a missing one stays null).
// Where the walk over the dict would run no code of the caller's (str keys) and could not fail
// (values valid by their type alone), the lookups find what it keeps, checks and converts, in
// another order that nothing sees (`converts` when a value is yet to be converted, by
// solve_converted). Otherwise the arguments are left to the walk (`walk`, nothing changed).
Gathered gather(PyObject* args, Program& program, PyObject** slots) {
  if (!has_exact_str_keys(args)) return Gathered::walk;
  program.adopt_interned_keys(args);
  std::span<const Ref> names = program.slot_names();
  bool converts = false;
  for (size_t i = 0; i < names.size(); ++i) {
    PyObject* value = PyDict_GetItemWithError(args, names[i].get());
    if (value == nullptr) {
      if (PyErr_Occurred()) return Gathered::failed;
      continue;
    }
    if (!is_plain_value(value)) {
      validator::ByType by_type = validator::valid_by_type(value);
      if (by_type == validator::ByType::no) return Gathered::walk;
      converts |= by_type == validator::ByType::converts;
    }
    slots[i] = Py_NewRef(value);
  }
  return converts ? Gathered::converts : Gathered::done;
}

// Steps 6 and 7 of a plain solve: `run()` runs the program over the gathered slots, and its
// value comes out sanitized.
template <class Run>
[[gnu::always_inline]] inline Ref run_gathered(const Call& c, Run&& run) {
  count_native(NativeStep::evaluate);
  count_native(NativeStep::program);
  Ref out = run();
  if (!out) return Ref();
  Ref result = validator::sanitize_output(*c.checks, out.get());
  if (result) count_native(NativeStep::solve);
  return result;
}

// A plain solve whose gathered values include some to convert (arrays, lists, tuples): out of
// line, since a solve over scalars has none.
//
// A caller's exact array is read where it lies, and copied only when the run is about to hand it
// to code that could tell (Program::run_lending), where only operators read it (they make arrays
// of their own and take no operand's memory that anyone else holds), or where it is a
// one-dimensional, contiguous array of numbers, read as its copy would be, that calls take as
// itself and that ends up inside no other value. An array under two names is lent under the
// first alone: a copy made for one name must not be read under the other.
[[gnu::noinline]] Ref solve_converted(const Call& c, SyntaxEntry& entry, Program& program,
                                      PyObject** slots) {
  using Reach = Program::Reach;
  const size_t n = program.slot_names().size();
  SlotValues lent(n);  // the arrays read in place, each at its slot
  PyObject** lent_at = lent.data();
  bool lending = false;
  for (size_t i = 0; i < n; ++i) {
    if (slots[i] == nullptr || is_plain_value(slots[i])) continue;
    const Reach reach = program.reach(i);
    if (PyArray_CheckExact(slots[i]) &&
        (reach == Reach::operators ||
         (reach == Reach::calls && validator::reads_as_its_copy(slots[i]))) &&
        std::find(lent_at, lent_at + i, slots[i]) == lent_at + i) {
      lent_at[i] = Py_NewRef(slots[i]);
      lending = true;
      continue;
    }
    Ref internal = validator::convert_to_internal_value(*c.checks, slots[i]);
    if (!internal) return Ref();
    Py_SETREF(slots[i], internal.release());
  }
  Ref functions = functions_now(*c.interp);
  if (!functions) return Ref();
  return run_gathered(c, [&] {
    if (!lending) return program.run(*c.interp, entry, {.slots = slots}, functions.get());
    return program.run_lending(*c.interp, entry, slots, {lent_at, n}, functions.get());
  });
}

// Steps 3 to 7 of a plain solve whose text was taken from the cache: the program of the entry
// evaluates with the arguments gathered by name. Null with no exception set when the text, the
// node kinds or the arguments are not the usual ones; nothing observable has happened then.
Ref solve_compiled(const Call& c, PyObject* entry, PyObject* data_types, PyObject* args) {
  SyntaxEntry& e = entry_of(entry);
  Program* program = e.program();
  std::uint32_t kinds = 0;
  if (program == nullptr || !PyDict_CheckExact(args) ||
      !plain_kinds(*c.s, *c.interp, data_types, &kinds)) {
    return Ref();
  }
  const std::uint32_t present = tree_kinds(e);
  if ((kinds & present) != (kVariableKinds & present)) return Ref();
  SlotValues slots(program->slot_names().size());
  switch (gather(args, *program, slots.data())) {
    case Gathered::failed: return Ref();
    case Gathered::walk: return Ref();
    case Gathered::converts: return solve_converted(c, e, *program, slots.data());
    case Gathered::done: break;
  }
  Ref functions = functions_now(*c.interp);
  if (!functions) return Ref();
  return run_gathered(
      c, [&] { return program->run(*c.interp, e, {.slots = slots.data()}, functions.get()); });
}

// evaluate_expression(expression, variables): the interpreter's own function runs its native
// steps directly, with no call through Python.
Ref evaluate(const Call& c, PyObject* module, PyObject* expression, PyObject* variables) {
  PyObject* call_args[] = {expression, variables};
  if (c.g.evaluate) {
    return Ref::steal(call_positional(c.s->own.evaluate_expression.get(), call_args, 2));
  }
  Ref f = lookup<"evaluate_expression">(module);
  if (!f) return Ref();
  return Ref::steal(PyObject_Vectorcall(f.get(), call_args, 2, nullptr));
}

// Whether every step of a solve ran natively.
bool all_native(const Call& c, const Tokens& tokens) {
  return tokens.entry && c.g.quotes && c.g.validator && c.g.evaluate &&
         std::all_of(std::begin(c.m.own), std::end(c.m.own), [](bool own) { return own; }) &&
         c.interp->originals.own(Own::eval) && c.interp->originals.eval_unchanged;
}

// ---------------------------------------------------------------------------------------------
// The methods

// __init__(self): self.parser = parser.parse
PyObject* engine_init(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref parser = lookup<"parser">(module);
  if (!parser) return nullptr;
  Ref parse = attr<"parse">(parser.get());
  if (!parse) return nullptr;
  PyObject* name = interned<"parser">();
  if (name == nullptr || PyObject_SetAttr(args[0], name, parse.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* engine_get_data(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return guarded([&] { return get_data(module, args[1]).release(); });
}

// Runs `step(call)` for a method that needs only the module's state, brought up to date.
template <class Step>
PyObject* with_state(PyObject* module, Step&& step) {
  return guarded([&]() -> PyObject* {
    Call c;
    if (!begin(module, c)) return nullptr;
    return step(c).release();
  });
}

PyObject* engine_sanitize_input(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return with_state(module, [&](const Call& c) { return sanitize_input(c, module, args[1]); });
}

PyObject* engine_sanitize_output(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return with_state(module, [&](const Call& c) { return sanitize_output(c, module, args[1]); });
}

PyObject* engine_tokenize(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return with_state(module, [&](const Call& c) { return tokenize(c, module, args[1]); });
}

// get_tokens(self, expression, data_types=<the setting at import>)
PyObject* engine_get_tokens(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* {
    Call c;
    if (!begin(module, args[0], c)) return nullptr;
    Tokens tokens;
    if (!tokens_of(c, module, args[0], args[1], tokens)) return nullptr;
    return names_of(c, module, args[0], tokens, args[2]).release();
  });
}

// True when the text parses; False for any failure of the Exception family.
PyObject* engine_is_valid_expression(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* {
    Call c;
    if (!begin(module, args[0], c)) return nullptr;
    Tokens tokens;
    if (tokens_of(c, module, args[0], args[1], tokens)) Py_RETURN_TRUE;
    if (!exception_is_ordinary()) return nullptr;
    PyErr_Clear();
    Py_RETURN_FALSE;
  });
}

// solve(self, expression, args)
PyObject* engine_solve(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* {
    PyObject* self = args[0];
    PyObject* expression = args[1];
    Call c;
    if (!begin(module, self, c)) return nullptr;
    Tokens tokens;
    if (!tokens_of(c, module, self, expression, tokens)) return nullptr;
    Ref settings =
        c.s->own.settings() ? Ref::borrow(c.s->own.settings()) : lookup<"settings">(module);
    if (!settings) return nullptr;
    Ref data_types = attr<"ENGINES_EXPRESSION_DEFAULT_DATA_TYPES">(settings.get());
    if (!data_types) return nullptr;
    if (tokens.entry && plain(c)) {
      Ref result = solve_compiled(c, tokens.entry.get(), data_types.get(), args[2]);
      if (result || PyErr_Occurred()) return result.release();
    }
    Ref names = names_of(c, module, self, tokens, data_types.get());
    if (!names) return nullptr;
    Ref variables = variables_of(c, module, self, args[2], names.get());
    if (!variables) return nullptr;
    Ref out = evaluate(c, module, expression, variables.get());
    if (!out) return nullptr;
    Ref result = through(
        self, c.m, facade::kSanitizeOutput, [&] { return sanitize_output(c, module, out.get()); },
        out.get());
    if (result && all_native(c, tokens)) count_native(NativeStep::solve);
    return result.release();
  });
}

constexpr FunctionDef kInit = {.name = "__init__",
                               .params = "self",
                               .kernel = engine_init,
                               .qualname = "ExpressionEngine.__init__"};
constexpr FunctionDef kGetData = {.name = "_get_data",
                                  .params = "self, x",
                                  .annotations = "x: Tree",
                                  .kernel = engine_get_data,
                                  .qualname = "ExpressionEngine._get_data"};
constexpr FunctionDef kSanitizeInput = {.name = "_sanitize_input",
                                        .params = "self, args",
                                        .annotations = "args: dict[str, Any]",
                                        .kernel = engine_sanitize_input,
                                        .qualname = "ExpressionEngine._sanitize_input"};
constexpr FunctionDef kSanitizeOutput = {.name = "_sanitize_output",
                                         .params = "self, result",
                                         .kernel = engine_sanitize_output,
                                         .qualname = "ExpressionEngine._sanitize_output"};
constexpr FunctionDef kGetTokens = {
    .name = "get_tokens",
    .params = "self, expression, data_types=None",
    .annotations = "expression: str, data_types: tuple[str], return: frozenset",
    .kernel = engine_get_tokens,
    .qualname = "ExpressionEngine.get_tokens",
    .doc = R"doc(Returns the distinct texts of the nodes of the given kinds.

    By default the kinds are those of variable references, so the result is
    the set of variable names the expression reads, quotes removed.

    Args:
        expression (str): The expression text.
        data_types (tuple[str], optional): Node kinds. Defaults to the
            setting ENGINES_EXPRESSION_DEFAULT_DATA_TYPES as it was at import.

    Returns:
        frozenset: The texts.

    Raises:
        lark.exceptions.UnexpectedInput: The text does not parse.

    Examples:
        >>> sorted(Expression().get_tokens("a + 'b c' * max(a, `d`)"))
        ['a', 'b c', 'd']
    )doc"};
constexpr FunctionDef kTokenize = {
    .name = "tokenize",
    .params = "self, expression",
    .annotations = "expression: str, return: list[Tree]",
    .kernel = engine_tokenize,
    .qualname = "ExpressionEngine.tokenize",
    .doc = R"doc(Returns the nodes of the expression's parse tree in pre-order.

    The nodes belong to the cached tree of the text, shared with every other
    use of the same text: read them, do not change them.

    Args:
        expression (str): The expression text.

    Returns:
        list[Tree]: The nodes, the root first.

    Raises:
        lark.exceptions.UnexpectedInput: The text does not parse.

    Examples:
        >>> [node.data for node in Expression().tokenize("a + 1")]
        ['add', 'cpp_var', 'number']
    )doc"};
constexpr FunctionDef kIsValid = {.name = "is_valid_expression",
                                  .params = "self, expression",
                                  .annotations = "expression: str, return: bool",
                                  .kernel = engine_is_valid_expression,
                                  .qualname = "ExpressionEngine.is_valid_expression",
                                  .doc = R"doc(Tells whether the expression text parses.

    Only the syntax is checked: names of variables and functions are not
    looked up and nothing is evaluated. Any failure answers False.

    Args:
        expression (str): The expression text.

    Returns:
        bool: True when the text parses.

    Examples:
        >>> Expression().is_valid_expression("max(a, 1) > 0")
        True
        >>> Expression().is_valid_expression("a ** 2")
        False
    )doc"};
constexpr FunctionDef kSolve = {.name = "solve",
                                .params = "self, expression, args",
                                .annotations = "expression: str",
                                .kernel = engine_solve,
                                .qualname = "ExpressionEngine.solve",
                                .doc = R"doc(Evaluates the expression with the given variables.

    Only the arguments that the expression names are read. Each must be None,
    a bool, int, float, str or numpy scalar, or a flat list, tuple or numpy
    array of these (lists and tuples become arrays). The result comes back
    as plain values: a scalar, or a list for an array; NaN and infinities
    become None, dates 'YYYYMMDD' texts (date-times 'YYYYMMDD HH:MM:SS').

    Args:
        expression (str): The expression text (see docs/language.md).
        args (dict[str, Any]): The variables, by name.

    Returns:
        The result: None, bool, int, float, str, or a list of these.

    Raises:
        lark.exceptions.UnexpectedInput: The text does not parse.
        KeyError: A variable that is not among the arguments, or a function
            that is not in the function table, is reached.
        ValueError: An argument or the result is of a type the engine does
            not take (a pandas Series, a nested list, a dict).

    Examples:
        >>> Expression().solve("sum(x * w) / sum(w)", {"x": [1, 2, 3], "w": [3, 2, 1]})
        1.6666666666666667
        >>> Expression().solve('where_np(side == "B", qty, -qty)', {"side": ["B", "S"], "qty": [5, 7]})
        [5, -7]
    )doc"};

constexpr char kEngineDoc[] = R"doc(The formula engine: evaluates expression texts over variables.

    An engine keeps no state between calls (parsed texts are cached for the
    whole process), so one engine can serve any number of expressions.
    `helpers` must be imported before `expression`.

    Attributes:
        parser: Parses a text afresh into a lark tree (no cache).

    Examples:
        >>> import helpers, expression
        >>> engine = expression.Expression()
        >>> engine.solve("a * 2 if a > 1 else 0", {"a": 3})
        6
    )doc";

// The class body, in the order of declaration; the methods the others reach through the
// instance are kept in `own` to tell them from a redefinition.
constexpr struct {
  const FunctionDef* def;
  int own;  // a facade::Method, or -1
} kEngineMethods[] = {
    {&kInit, -1},
    {&kGetData, facade::kGetData},
    {&kSanitizeInput, facade::kSanitizeInput},
    {&kSanitizeOutput, facade::kSanitizeOutput},
    {&kGetTokens, -1},
    {&kTokenize, facade::kTokenize},
    {&kIsValid, -1},
    {&kSolve, -1},
};

// ---------------------------------------------------------------------------------------------
// The module

constexpr char kHeader[] =
    "from typing import Any\n"
    "from lark import Tree\n"
    "from quorvex.config import settings\n"
    "from quorvex.core.log import Logger\n"
    "from quorvex.sdk.engines.expression import validator\n"
    "from quorvex.sdk.engines.expression.interpreter import REMOVE_QUOTE_TYPES, "
    "evaluate_expression, parser, tokenize_expression\n"
    "log = Logger(name=__name__)";

// The class ExpressionEngine.
bool add_engine(PyObject* module, facade::Ownership& own) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  // A class body's namespace starts with __module__.
  Ref ns = Ref::steal(PyDict_New());
  if (!ns || PyDict_SetItemString(ns.get(), "__module__", module_name.get()) < 0) return false;
  Ref doc = Ref::steal(PyUnicode_FromString(kEngineDoc));
  if (!doc || PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0) return false;
  for (const auto& m : kEngineMethods) {
    PyObject* f = add_method(ns.get(), module, *m.def);
    if (f == nullptr) return false;
    if (m.own >= 0) own.methods[m.own] = Ref::borrow(f);
  }
  // get_tokens' default is the setting as read at import.
  Ref settings = attr<"settings">(module);
  if (!settings) return false;
  Ref default_types = attr<"ENGINES_EXPRESSION_DEFAULT_DATA_TYPES">(settings.get());
  if (!default_types) return false;
  Ref get_tokens = dict_item(ns.get(), kGetTokens.name);
  if (!get_tokens || !set_default(get_tokens.get(), "data_types", default_types.get())) {
    return false;
  }
  Ref bases = Ref::steal(PyTuple_New(0));
  if (!bases) return false;
  own.engine_type = new_class(module, "ExpressionEngine", bases.get(), ns.get());
  return add_object(module, "ExpressionEngine", own.engine_type.get());
}

// After the header: the class, then what the methods compare their pieces with.
int setup_base(PyObject* module) {
  State* s = state_of<State>(module);
  if (s == nullptr || !add_engine(module, s->own)) return -1;
  s->interpreter = interpreter_module();
  if (!s->interpreter) return -1;
  InterpreterState* interp = interpreter_state(s->interpreter.get());
  return interp != nullptr && s->own.init(module, *interp) ? 0 : -1;
}

constexpr ModuleSpec kSpec = {.name = kModuleName, .header = kHeader, .setup = setup_base};

}  // namespace

PyModuleDef* base_def() { return module_def<kSpec, State>(); }

}  // namespace qx::expression
