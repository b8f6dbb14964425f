// quorvex.sdk.engines.expression.base: the engine facade `ExpressionEngine`, which the package
// and the top-level module `expression` offer as `Expression`.
//
// The class is made as a class statement makes one, with functions of ours as its methods.
// `solve`, `get_tokens` and `is_valid_expression` reach `tokenize`, `_get_data`,
// `_sanitize_input` and `_sanitize_output` through the instance, and the methods reach
// `tokenize_expression`, `evaluate_expression`, `REMOVE_QUOTE_TYPES`, `validator` and `settings`
// through the module's globals at each call: a subclass, an instance attribute or a rebound
// global changes what they do. Each call first finds out which of those are still the ones
// defined here; every step whose pieces are ours runs natively, with no Python call and no lark
// view: the text's entry comes from the parse cache, the names it refers to from its C++ tree
// (remembered with the entry), and arguments and result go through the validator's C++ side.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "common/errors.h"
#include "common/function.h"
#include "common/mapping.h"
#include "common/module.h"
#include "common/module_state.h"
#include "common/names.h"
#include "expression/interpreter.h"
#include "expression/modules.h"
#include "expression/validator.h"

namespace qx::expression {
namespace {

constexpr char kModuleName[] = "quorvex.sdk.engines.expression.base";

// Whether a few dicts changed since the last mark(): their version tags up to 3.11, a dict
// watcher from 3.12 on, where the tags are no longer there to read.
class DictWatch {
 public:
  // Watches `dict` too; the caller keeps it alive.
  bool add(PyObject* dict) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    if (watcher_ < 0) {
      watcher_ = PyDict_AddWatcher(on_change);
      if (watcher_ < 0) return false;
    }
    marked_ = false;
    return PyDict_Watch(watcher_, dict) == 0;
#else
    if (count_ == kMax) {
      PyErr_SetString(PyExc_SystemError, "too many dicts to watch");
      return false;
    }
    seen_[count_++] = {dict, 0};
    marked_ = false;
    return true;
#endif
  }

  bool unchanged() const noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return marked_ && seen_ == changes_;
#else
    if (!marked_) return false;
    for (int i = 0; i < count_; ++i) {
      if (version(seen_[i].dict) != seen_[i].version) return false;
    }
    return true;
#endif
  }

  void mark() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    seen_ = changes_;
#else
    for (int i = 0; i < count_; ++i) seen_[i].version = version(seen_[i].dict);
#endif
    marked_ = true;
  }

  void forget() noexcept { marked_ = false; }

  // Stops watching (the module is going away).
  void release() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    if (watcher_ >= 0 && PyDict_ClearWatcher(watcher_) < 0) PyErr_Clear();
    watcher_ = -1;
#else
    count_ = 0;
#endif
    marked_ = false;
  }

 private:
  bool marked_ = false;
#if PY_VERSION_HEX >= 0x030C0000
  static int on_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    ++changes_;
    return 0;
  }
  static inline std::uint64_t changes_ = 0;  // every change of every watched dict
  int watcher_ = -1;
  std::uint64_t seen_ = 0;
#else
  static std::uint64_t version(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
  }
  static constexpr int kMax = 4;
  struct Seen {
    PyObject* dict;
    std::uint64_t version;
  };
  Seen seen_[kMax] = {};
  int count_ = 0;
#endif
};

// Which of the module's globals are still the ones it imported.
struct Globals {
  bool tokenize = false;   // tokenize_expression
  bool quotes = false;     // REMOVE_QUOTE_TYPES
  bool evaluate = false;   // evaluate_expression
  bool validator = false;  // validator, and its four functions
};

// The methods that the others reach through the instance.
enum Method { kTokenize, kGetData, kSanitizeInput, kSanitizeOutput, kMethodCount };

struct State {
  Ref engine_type;
  Ref methods[kMethodCount];  // as defined here
  Ref interpreter;            // keeps the interpreter's state alive
  Ref validator;              // the validator module as imported
  Ref validator_functions[4];  // its four functions the facade calls, as imported
  Ref tokenize_expression;    // the interpreter's names as imported
  Ref evaluate_expression;
  Ref remove_quote_types;
  // The last node-kind collection of plain texts seen (a tuple or frozenset), and its kinds.
  Ref data_types;
  std::uint32_t data_types_kinds = 0;
  InterpreterState* interp = nullptr;
  const validator::State* checks = nullptr;

  // What was found while the module's, the validator's and the class's namespaces stay as
  // they were (see prepare()).
  DictWatch watch;
  Globals globals;
  bool class_own[kMethodCount] = {};  // the class's methods are ours
  bool eval_own = false;              // the interpreter's `Eval` is its own class
  Ref settings;                       // the module's `settings`, null when it has none

  template <class F>
  void refs(F&& f) {
    f(engine_type);
    for (Ref& r : methods) f(r);
    f(interpreter);
    f(validator);
    for (Ref& r : validator_functions) f(r);
    f(tokenize_expression);
    f(evaluate_expression);
    f(remove_quote_types);
    f(data_types);
    f(settings);
  }
  ~State();
};

PyObject* method_name(Method m) {
  switch (m) {
    case kTokenize: return interned<"tokenize">();
    case kGetData: return interned<"_get_data">();
    case kSanitizeInput: return interned<"_sanitize_input">();
    case kSanitizeOutput: return interned<"_sanitize_output">();
    default: return nullptr;
  }
}

// The validator's functions that the facade calls, by index.
PyObject* validator_function_name(int i) {
  switch (i) {
    case 0: return interned<"validate_external_values">();
    case 1: return interned<"convert_to_internal_value">();
    case 2: return interned<"validate_internal_values">();
    default: return interned<"convert_to_external_value">();
  }
}

// ---------------------------------------------------------------------------------------------
// What is still ours

// Which of the instance's methods are the ones defined here.
struct Methods {
  bool own[kMethodCount] = {};
};

// `name` along the MRO of `type`, as attribute lookup finds it on the class (borrowed), or
// null; `known` turns false when a class in the MRO keeps its namespace out of reach.
PyObject* find_on_class(PyTypeObject* type, PyObject* name, bool* known) {
  PyObject* mro = type->tp_mro;
  if (mro == nullptr || !PyTuple_Check(mro)) {
    *known = false;
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (base == &PyBaseObject_Type) continue;  // none of our names
    if (!(base->tp_flags & Py_TPFLAGS_HEAPTYPE) || base->tp_dict == nullptr) {
      *known = false;
      return nullptr;
    }
    PyObject* found = PyDict_GetItemWithError(base->tp_dict, name);
    if (found != nullptr || PyErr_Occurred()) return found;
  }
  return nullptr;
}

State::~State() { watch.release(); }

// The module's own binding of `name` (borrowed), or null (an exception set on failure only).
PyObject* own_global(PyObject* module, PyObject* name) {
  return PyDict_GetItemWithError(PyModule_GetDict(module), name);
}

bool read_globals(State& s, PyObject* module, Globals& g) {
  struct {
    bool* flag;
    PyObject* name;
    PyObject* original;
  } names[] = {
      {&g.tokenize, interned<"tokenize_expression">(), s.tokenize_expression.get()},
      {&g.quotes, interned<"REMOVE_QUOTE_TYPES">(), s.remove_quote_types.get()},
      {&g.evaluate, interned<"evaluate_expression">(), s.evaluate_expression.get()},
      {&g.validator, interned<"validator">(), s.validator.get()},
  };
  for (auto& n : names) {
    if (n.name == nullptr) return false;
    PyObject* value = own_global(module, n.name);
    if (value == nullptr && PyErr_Occurred()) return false;
    *n.flag = value != nullptr && value == n.original;
  }
  if (g.validator) {
    PyObject* dict = PyModule_GetDict(s.validator.get());
    for (int i = 0; i < 4 && g.validator; ++i) {
      PyObject* name = validator_function_name(i);
      if (name == nullptr) return false;
      PyObject* f = PyDict_GetItemWithError(dict, name);
      if (f == nullptr && PyErr_Occurred()) return false;
      g.validator = f != nullptr && f == s.validator_functions[i].get();
    }
  }
  return true;
}

// Which methods the class itself gives as ours: `found` tells for each whether a lookup on
// `type` finds our function; false with an exception set on failure.
bool class_methods(State& s, PyTypeObject* type, bool found[kMethodCount]) {
  for (int m = 0; m < kMethodCount; ++m) {
    PyObject* name = method_name(static_cast<Method>(m));
    if (name == nullptr) return false;
    bool known = true;
    PyObject* f = find_on_class(type, name, &known);
    if (f == nullptr && PyErr_Occurred()) return false;
    found[m] = known && f == s.methods[m].get();
  }
  return true;
}

// Brings what the state knows of the module's globals, the settings object and the class's
// methods up to date, unless none of the three namespaces changed since it was last read.
bool prepare(State& s, PyObject* module) {
  if (s.watch.unchanged()) return true;
  auto* engine = reinterpret_cast<PyTypeObject*>(s.engine_type.get());
  if (!read_globals(s, module, s.globals) || !class_methods(s, engine, s.class_own)) {
    s.watch.forget();
    return false;
  }
  PyObject* settings = own_global(module, interned<"settings">());
  if (settings == nullptr && PyErr_Occurred()) return false;
  s.settings = Ref::borrow(settings);
  PyObject* eval = PyDict_GetItemWithError(s.interp->globals.get(), interned<"Eval">());
  if (eval == nullptr && PyErr_Occurred()) return false;
  s.eval_own = eval != nullptr && eval == s.interp->eval_type.get();
  s.watch.mark();
  return true;
}

// Works out which methods `self.<name>` would find are ours: an instance of our class (or of a
// subclass) with plain attribute lookup, whose class gives our function and whose own
// attributes do not hide it. False with an exception set on failure.
bool own_methods(State& s, PyObject* self, Methods& out) {
  PyTypeObject* type = Py_TYPE(self);
  auto* engine = reinterpret_cast<PyTypeObject*>(s.engine_type.get());
  if (type->tp_getattro != PyObject_GenericGetAttr ||
      (type != engine && !PyType_IsSubtype(type, engine))) {
    return true;  // nothing is known to be ours
  }
  bool found[kMethodCount];
  if (type == engine) {
    std::copy(std::begin(s.class_own), std::end(s.class_own), found);
  } else if (!class_methods(s, type, found)) {
    return false;
  }
  Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
  if (!dict) return false;
  // The usual instance holds nothing but `parser`.
  Py_ssize_t size = PyDict_GET_SIZE(dict.get());
  bool only_parser = size == 0;
  if (size == 1) {
    PyObject* parser = PyDict_GetItemWithError(dict.get(), interned<"parser">());
    if (parser == nullptr && PyErr_Occurred()) return false;
    only_parser = parser != nullptr;
  }
  for (int m = 0; m < kMethodCount; ++m) {
    if (!found[m]) continue;
    if (!only_parser) {
      PyObject* shadow = PyDict_GetItemWithError(dict.get(), method_name(static_cast<Method>(m)));
      if (shadow != nullptr) continue;
      if (PyErr_Occurred()) return false;
    }
    out.own[m] = true;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The steps, as the module's functions and the instance's methods give them

Ref global(PyObject* module, PyObject* name) {
  if (name == nullptr) return Ref();
  return load_global(module, name);
}

// `validator.<name>(value)`, the module and the function looked up now.
Ref call_validator(PyObject* module, const char* name, PyObject* value) {
  Ref validator = global(module, interned<"validator">());
  if (!validator) return Ref();
  Ref f = Ref::steal(PyObject_GetAttrString(validator.get(), name));
  if (!f) return Ref();
  return Ref::steal(PyObject_CallOneArg(f.get(), value));
}

// `tokenize_expression(expression)`.
Ref tokenize(State& s, PyObject* module, const Globals& g, PyObject* expression) {
  if (g.tokenize && PyUnicode_Check(expression)) {
    Ref entry = parse_cached(*s.interp, expression);
    if (!entry) return Ref();
    return entry_of(entry.get()).node_list();
  }
  Ref f = global(module, interned<"tokenize_expression">());
  if (!f) return Ref();
  return Ref::steal(PyObject_CallOneArg(f.get(), expression));
}

// The text of node `x`'s first child, quotes removed for the kinds in REMOVE_QUOTE_TYPES.
Ref get_data(PyObject* module, PyObject* x) {
  Ref children = Ref::steal(PyObject_GetAttr(x, interned<"children">()));
  if (!children) return Ref();
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return Ref();
  Ref first = Ref::steal(PyObject_GetItem(children.get(), zero.get()));
  if (!first) return Ref();
  Ref value = Ref::steal(PyObject_GetAttr(first.get(), interned<"value">()));
  if (!value) return Ref();
  Ref data = Ref::steal(PyObject_GetAttr(x, interned<"data">()));
  if (!data) return Ref();
  Ref quote_types = global(module, interned<"REMOVE_QUOTE_TYPES">());
  if (!quote_types) return Ref();
  int quoted = PySequence_Contains(quote_types.get(), data.get());
  if (quoted < 0) return Ref();
  if (!quoted) return value;
  return Ref::steal(PySequence_GetSlice(value.get(), 1, -1));
}

// validator.validate_external_values(args), then {k: validator.convert_to_internal_value(v)}.
Ref sanitize_input(State& s, PyObject* module, const Globals& g, PyObject* args) {
  if (g.validator) return validator::sanitize_input(*s.checks, args);
  if (!call_validator(module, "validate_external_values", args)) return Ref();
  Ref out = Ref::steal(PyDict_New());
  if (!out) return Ref();
  bool ok = for_each_item(args, [&](PyObject* key, PyObject* value) {
    Ref internal = call_validator(module, "convert_to_internal_value", value);
    return internal && PyDict_SetItem(out.get(), key, internal.get()) == 0;
  });
  return ok ? std::move(out) : Ref();
}

// validator.validate_internal_values(result), then validator.convert_to_external_value(result).
Ref sanitize_output(State& s, PyObject* module, const Globals& g, PyObject* result) {
  if (g.validator) return validator::sanitize_output(*s.checks, result);
  if (!call_validator(module, "validate_internal_values", result)) return Ref();
  return call_validator(module, "convert_to_external_value", result);
}

// self.<method>(arg), or our own step when the instance's method is ours.
template <class Own>
Ref through(PyObject* self, const Methods& m, Method which, Own&& own, PyObject* arg) {
  if (m.own[which]) return own();
  return Ref::steal(PyObject_CallMethodOneArg(self, method_name(which), arg));
}

// ---------------------------------------------------------------------------------------------
// The names a text refers to

constexpr std::uint32_t bit(syntax::Kind k) { return std::uint32_t{1} << static_cast<int>(k); }

// The node kinds of a collection whose membership test is plain: a tuple, list, set or
// frozenset of exact str. False when `data_types` is none of those (its own test decides
// then); a tuple or frozenset is remembered, since it cannot change.
bool plain_kinds(State& s, PyObject* data_types, std::uint32_t* kinds) {
  if (data_types == s.data_types.get()) {
    *kinds = s.data_types_kinds;
    return true;
  }
  const bool fixed = PyTuple_CheckExact(data_types) || PyFrozenSet_CheckExact(data_types);
  if (!fixed && !PyList_CheckExact(data_types) && !PySet_CheckExact(data_types)) return false;
  // Sets are walked with their iterator; no code of ours runs between its steps.
  Ref it = Ref::steal(PyObject_GetIter(data_types));
  if (!it) {
    PyErr_Clear();
    return false;
  }
  std::uint32_t found = 0;
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref item = Ref::steal(raw);
    if (!PyUnicode_CheckExact(item.get())) return false;
    PyObject* index = PyDict_GetItemWithError(s.interp->kind_by_name.get(), item.get());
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

// The frozenset of the names of the nodes whose kind is in `data_types`, from a parsed entry,
// for a module whose REMOVE_QUOTE_TYPES and an instance whose _get_data are ours.
Ref entry_names(State& s, PyObject* module, PyObject* entry, PyObject* data_types) {
  SyntaxEntry& e = entry_of(entry);
  const syntax::Tree& tree = e.tree();
  std::uint32_t kinds = 0;
  if (!plain_kinds(s, data_types, &kinds)) {
    // Its own membership test decides, asked once per node in order, as the method does.
    Ref names = Ref::steal(PyFrozenSet_New(nullptr));
    if (!names) return Ref();
    for (syntax::NodeId n = 0; n < tree.size(); ++n) {
      PyObject* data = s.interp->kind_data[static_cast<size_t>(tree.kind(n))].get();
      int in = PySequence_Contains(data_types, data);
      if (in < 0) return Ref();
      if (!in) continue;
      Ref name = node_data(module, e, n);
      if (!name || PySet_Add(names.get(), name.get()) < 0) return Ref();
    }
    return names;
  }
  SyntaxEntry::FacadeMemo& memo = e.facade_memo();
  if (!memo.kinds_known) {
    for (syntax::NodeId n = 0; n < tree.size(); ++n) memo.kinds |= bit(tree.kind(n));
    memo.kinds_known = true;
  }
  kinds &= memo.kinds;
  if (memo.names && memo.names_kinds == kinds) return Ref::borrow(memo.names.get());
  Ref names = Ref::steal(PyFrozenSet_New(nullptr));
  if (!names) return Ref();
  for (syntax::NodeId n = 0; n < tree.size(); ++n) {
    if (!(kinds & bit(tree.kind(n)))) continue;
    Ref name = node_data(module, e, n);
    if (!name || PySet_Add(names.get(), name.get()) < 0) return Ref();
  }
  Ref name_tuple = Ref::steal(PySequence_Tuple(names.get()));
  if (!name_tuple) return Ref();
  memo.names = Ref::borrow(names.get());
  memo.name_tuple = std::move(name_tuple);
  memo.names_kinds = kinds;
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
    Ref data = Ref::steal(PyObject_GetAttr(x.get(), interned<"data">()));
    if (!data) return Ref();
    int in = PySequence_Contains(data_types, data.get());
    if (in < 0) return Ref();
    if (!in) continue;
    Ref name = through(self, m, kGetData, [&] { return get_data(module, x.get()); }, x.get());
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

bool tokens_of(State& s, PyObject* module, PyObject* self, const Methods& m, const Globals& g,
               PyObject* expression, Tokens& out) {
  if (m.own[kTokenize] && g.tokenize && PyUnicode_Check(expression)) {
    out.entry = parse_cached(*s.interp, expression);
    return static_cast<bool>(out.entry);
  }
  out.list = through(self, m, kTokenize, [&] { return tokenize(s, module, g, expression); },
                     expression);
  return static_cast<bool>(out.list);
}

Ref names_of(State& s, PyObject* module, PyObject* self, const Methods& m, const Globals& g,
             Tokens& tokens, PyObject* data_types) {
  if (tokens.entry) {
    if (m.own[kGetData] && g.quotes) {
      return entry_names(s, module, tokens.entry.get(), data_types);
    }
    tokens.list = entry_of(tokens.entry.get()).node_list();
    if (!tokens.list) return Ref();
  }
  return listed_names(module, self, m, tokens.list.get(), data_types);
}

// ---------------------------------------------------------------------------------------------
// The methods

State* state(PyObject* module) { return state_of<State>(module); }

struct Call {
  State* s;
  Methods m;
  Globals g;
};

bool begin(PyObject* module, PyObject* self, Call& c) {
  c.s = state(module);
  if (c.s == nullptr || !prepare(*c.s, module) || !own_methods(*c.s, self, c.m)) return false;
  c.g = c.s->globals;
  return true;
}

// __init__(self): self.parser = parser.parse
PyObject* engine_init(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref parser = global(module, interned<"parser">());
  if (!parser) return nullptr;
  Ref parse = Ref::steal(PyObject_GetAttr(parser.get(), interned<"parse">()));
  if (!parse || PyObject_SetAttr(args[0], interned<"parser">(), parse.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* engine_get_data(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return guarded([&] { return get_data(module, args[1]).release(); });
}

// Runs `step(state)` for a method that needs only the module's state, brought up to date.
template <class Step>
PyObject* with_state(PyObject* module, Step&& step) {
  return guarded([&]() -> PyObject* {
    State* s = state(module);
    if (s == nullptr || !prepare(*s, module)) return nullptr;
    return step(*s).release();
  });
}

PyObject* engine_sanitize_input(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return with_state(module, [&](State& s) { return sanitize_input(s, module, s.globals, args[1]); });
}

PyObject* engine_sanitize_output(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return with_state(module,
                    [&](State& s) { return sanitize_output(s, module, s.globals, args[1]); });
}

// get_tokens(self, expression, data_types=<the setting at import>)
PyObject* engine_get_tokens(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* {
    Call c;
    if (!begin(module, args[0], c)) return nullptr;
    Tokens tokens;
    if (!tokens_of(*c.s, module, args[0], c.m, c.g, args[1], tokens)) return nullptr;
    return names_of(*c.s, module, args[0], c.m, c.g, tokens, args[2]).release();
  });
}

PyObject* engine_tokenize(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return with_state(module, [&](State& s) { return tokenize(s, module, s.globals, args[1]); });
}

// True when the text parses; False for any failure of the Exception family.
PyObject* engine_is_valid_expression(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* {
    Call c;
    if (!begin(module, args[0], c)) return nullptr;
    Tokens tokens;
    if (tokens_of(*c.s, module, args[0], c.m, c.g, args[1], tokens)) Py_RETURN_TRUE;
    if (!exception_is_ordinary()) return nullptr;
    PyErr_Clear();
    Py_RETURN_FALSE;
  });
}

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
  std::vector<Ref> more_;
  size_t n_ = 0;
};

bool is_plain_value(PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  return v == Py_None || t == &PyFloat_Type || t == &PyLong_Type || t == &PyUnicode_Type ||
         t == &PyBool_Type;
}

// Steps 4 and 5 for a dict whose named values are all of plain built-in types, when the text
// has not many more names than the dict has entries: the names are looked up instead of
// walking every entry. Such
// values pass the checks and convert to themselves, so the new dict differs from the walk's
// in its order alone, which nothing sees (the evaluator reads it by name). False, with `out`
// null and no exception, when the walk is needed.
bool kept_by_name(PyObject* args, PyObject* names, Ref& out) {
  const Py_ssize_t n = PyTuple_GET_SIZE(names);
  if (n > PyDict_GET_SIZE(args) + 4) return false;
  Ref kept = Ref::steal(PyDict_New());
  if (!kept) return true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* name = PyTuple_GET_ITEM(names, i);
    PyObject* value = PyDict_GetItemWithError(args, name);
    if (value == nullptr) {
      if (PyErr_Occurred()) return true;
      continue;
    }
    if (!is_plain_value(value)) return false;
    if (PyDict_SetItem(kept.get(), name, value) < 0) return true;
  }
  out = std::move(kept);
  return true;
}

// Steps 4 and 5 with our _sanitize_input and the validator's own functions, for a dict: the
// kept entries are checked in order, then converted into a new dict.
Ref kept_and_converted(State& s, PyObject* args, PyObject* names) {
  Kept kept;
  if (!kept.collect(args, names)) return Ref();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!validator::validate_external_value(*s.checks, kept.key(i), kept.value(i))) return Ref();
  }
  Ref out = Ref::steal(PyDict_New());
  if (!out) return Ref();
  for (size_t i = 0; i < kept.size(); ++i) {
    Ref internal = validator::convert_to_internal_value(*s.checks, kept.value(i));
    if (!internal || PyDict_SetItem(out.get(), kept.key(i), internal.get()) < 0) return Ref();
  }
  return out;
}

// evaluate_expression(expression, variables): the interpreter's own function runs its native
// steps directly, with no call through Python.
Ref evaluate(State& s, PyObject* module, const Globals& g, PyObject* expression,
             PyObject* variables) {
  PyObject* call_args[] = {expression, variables};
  if (g.evaluate) return Ref::steal(call_positional(s.evaluate_expression.get(), call_args, 2));
  Ref f = global(module, interned<"evaluate_expression">());
  if (!f) return Ref();
  return Ref::steal(PyObject_Vectorcall(f.get(), call_args, 2, nullptr));
}

// solve(self, expression, args)
PyObject* engine_solve(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return guarded([&]() -> PyObject* {
    PyObject* self = args[0];
    PyObject* expression = args[1];
    Call c;
    if (!begin(module, self, c)) return nullptr;
    State& s = *c.s;
    Tokens tokens;
    if (!tokens_of(s, module, self, c.m, c.g, expression, tokens)) return nullptr;
    Ref settings = s.settings ? Ref::borrow(s.settings.get()) : global(module, interned<"settings">());
    if (!settings) return nullptr;
    Ref data_types = Ref::steal(
        PyObject_GetAttr(settings.get(), interned<"ENGINES_EXPRESSION_DEFAULT_DATA_TYPES">()));
    if (!data_types) return nullptr;
    Ref names = names_of(s, module, self, c.m, c.g, tokens, data_types.get());
    if (!names) return nullptr;
    Ref variables;
    if (c.m.own[kSanitizeInput] && c.g.validator && PyDict_CheckExact(args[2])) {
      SyntaxEntry::FacadeMemo* memo =
          tokens.entry ? &entry_of(tokens.entry.get()).facade_memo() : nullptr;
      bool done = c.g.evaluate && s.eval_own && memo && memo->names.get() == names.get() &&
                  kept_by_name(args[2], memo->name_tuple.get(), variables);
      if (done && !variables) return nullptr;
      if (!done) variables = kept_and_converted(s, args[2], names.get());
    } else {
      Ref kept = kept_arguments(args[2], names.get());
      if (!kept) return nullptr;
      variables = through(self, c.m, kSanitizeInput,
                          [&] { return sanitize_input(s, module, c.g, kept.get()); }, kept.get());
    }
    if (!variables) return nullptr;
    Ref out = evaluate(s, module, c.g, expression, variables.get());
    if (!out) return nullptr;
    return through(self, c.m, kSanitizeOutput,
                   [&] { return sanitize_output(s, module, c.g, out.get()); }, out.get())
        .release();
  });
}

constexpr FunctionDef kInit = {
    .name = "__init__", .params = "self", .kernel = engine_init,
    .qualname = "ExpressionEngine.__init__"};
constexpr FunctionDef kGetDataDef = {
    .name = "_get_data", .params = "self, x", .kernel = engine_get_data,
    .qualname = "ExpressionEngine._get_data"};
constexpr FunctionDef kSanitizeInputDef = {
    .name = "_sanitize_input", .params = "self, args", .kernel = engine_sanitize_input,
    .qualname = "ExpressionEngine._sanitize_input"};
constexpr FunctionDef kSanitizeOutputDef = {
    .name = "_sanitize_output", .params = "self, result", .kernel = engine_sanitize_output,
    .qualname = "ExpressionEngine._sanitize_output"};
constexpr FunctionDef kGetTokens = {
    .name = "get_tokens", .params = "self, expression, data_types=None",
    .kernel = engine_get_tokens, .qualname = "ExpressionEngine.get_tokens"};
constexpr FunctionDef kTokenizeDef = {
    .name = "tokenize", .params = "self, expression", .kernel = engine_tokenize,
    .qualname = "ExpressionEngine.tokenize"};
constexpr FunctionDef kIsValid = {
    .name = "is_valid_expression", .params = "self, expression",
    .kernel = engine_is_valid_expression, .qualname = "ExpressionEngine.is_valid_expression"};
constexpr FunctionDef kSolve = {
    .name = "solve", .params = "self, expression, args", .kernel = engine_solve,
    .qualname = "ExpressionEngine.solve"};

// ---------------------------------------------------------------------------------------------
// The module

PyObject* type_object(PyTypeObject* t) { return reinterpret_cast<PyObject*>(t); }

// `base[args]`, for annotations such as dict[str, Any].
Ref generic(PyObject* base, std::initializer_list<PyObject*> args) {
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return Ref();
  Py_ssize_t i = 0;
  for (PyObject* a : args) {
    if (a == nullptr) return Ref();
    PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(a));
  }
  PyObject* key = args.size() == 1 ? PyTuple_GET_ITEM(tuple.get(), 0) : tuple.get();
  return Ref::steal(PyObject_GetItem(base, key));
}

// The class ExpressionEngine, its methods in the order of declaration.
bool add_engine(PyObject* module, State& s) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  Ref tree = Ref::steal(PyObject_GetAttrString(module, "Tree"));
  Ref any = Ref::steal(PyObject_GetAttrString(module, "Any"));
  Ref settings = Ref::steal(PyObject_GetAttrString(module, "settings"));
  if (!module_name || !tree || !any || !settings) return false;
  Ref default_types =
      Ref::steal(PyObject_GetAttrString(settings.get(), "ENGINES_EXPRESSION_DEFAULT_DATA_TYPES"));
  if (!default_types) return false;
  PyObject* str = type_object(&PyUnicode_Type);
  Ref list_of_tree = generic(type_object(&PyList_Type), {tree.get()});
  Ref tuple_of_str = generic(type_object(&PyTuple_Type), {str});
  Ref dict_of_any = generic(type_object(&PyDict_Type), {str, any.get()});
  if (!list_of_tree || !tuple_of_str || !dict_of_any) return false;

  // A class body's namespace starts with __module__.
  Ref ns = Ref::steal(PyDict_New());
  if (!ns || PyDict_SetItemString(ns.get(), "__module__", module_name.get()) < 0) return false;
  auto method = [&](const FunctionDef& def,
                    std::initializer_list<std::pair<const char*, PyObject*>> annotations) {
    Ref f = new_function(def, module, module_name.get());
    if (!f || (annotations.size() > 0 && !set_annotations(f.get(), annotations))) return Ref();
    if (PyDict_SetItemString(ns.get(), def.name, f.get()) < 0) return Ref();
    return f;
  };
  PyObject* frozenset = type_object(&PyFrozenSet_Type);
  PyObject* boolean = type_object(&PyBool_Type);
  if (!method(kInit, {})) return false;
  if (!(s.methods[kGetData] = method(kGetDataDef, {{"x", tree.get()}}))) return false;
  if (!(s.methods[kSanitizeInput] = method(kSanitizeInputDef, {{"args", dict_of_any.get()}}))) {
    return false;
  }
  if (!(s.methods[kSanitizeOutput] = method(kSanitizeOutputDef, {}))) return false;
  Ref get_tokens = method(kGetTokens, {{"expression", str},
                                       {"data_types", tuple_of_str.get()},
                                       {"return", frozenset}});
  if (!get_tokens || !set_default(get_tokens.get(), "data_types", default_types.get())) {
    return false;
  }
  if (!(s.methods[kTokenize] =
            method(kTokenizeDef, {{"expression", str}, {"return", list_of_tree.get()}}))) {
    return false;
  }
  if (!method(kIsValid, {{"expression", str}, {"return", boolean}})) return false;
  if (!method(kSolve, {{"expression", str}})) return false;

  Ref bases = Ref::steal(PyTuple_New(0));
  if (!bases) return false;
  s.engine_type = new_class(module, "ExpressionEngine", bases.get(), ns.get());
  return add_object(module, "ExpressionEngine", s.engine_type.get());
}

int exec_base(PyObject* module) {
  return guarded([&]() -> int {
    State* s = init_state<State>(module);
    if (s == nullptr) return -1;
    if (!import_names(module, "typing", {"Any"}) || !import_names(module, "lark", {"Tree"}) ||
        !import_names(module, "quorvex.config", {"settings"}) ||
        !import_names(module, "quorvex.core.log", {"Logger"}) ||
        !import_names(module, "quorvex.sdk.engines.expression", {"validator"})) {
      return -1;
    }
    if (!import_names(module, "quorvex.sdk.engines.expression.interpreter",
                      {"REMOVE_QUOTE_TYPES", "evaluate_expression", "parser",
                       "tokenize_expression"})) {
      return -1;
    }
    // The objects the methods compare the module's globals with.
    auto keep = [&](Ref& field, const char* name) {
      field = Ref::steal(PyObject_GetAttrString(module, name));
      return static_cast<bool>(field);
    };
    if (!keep(s->validator, "validator") || !keep(s->remove_quote_types, "REMOVE_QUOTE_TYPES") ||
        !keep(s->tokenize_expression, "tokenize_expression") ||
        !keep(s->evaluate_expression, "evaluate_expression")) {
      return -1;
    }
    s->checks = validator::state_of(s->validator.get());
    if (s->checks == nullptr) return -1;
    for (int i = 0; i < 4; ++i) {
      PyObject* name = validator_function_name(i);
      if (name == nullptr) return -1;
      s->validator_functions[i] = Ref::steal(PyObject_GetAttr(s->validator.get(), name));
      if (!s->validator_functions[i]) return -1;
    }
    s->interpreter = interpreter_module();
    if (!s->interpreter) return -1;
    s->interp = &interpreter_state(s->interpreter.get());

    // log = Logger(name=__name__)
    Ref logger = Ref::steal(PyObject_GetAttrString(module, "Logger"));
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    if (!logger || !name) return -1;
    Ref kwnames = Ref::steal(Py_BuildValue("(s)", "name"));
    if (!kwnames) return -1;
    PyObject* call_args[] = {name.get()};
    Ref log = Ref::steal(PyObject_Vectorcall(logger.get(), call_args, 0, kwnames.get()));
    if (!add_object(module, "log", log.get())) return -1;

    if (!add_engine(module, *s)) return -1;
    // What prepare() reads: the module's globals, the validator's, the class's namespace and
    // the interpreter's globals.
    auto* engine = reinterpret_cast<PyTypeObject*>(s->engine_type.get());
    return s->watch.add(PyModule_GetDict(module)) &&
                   s->watch.add(PyModule_GetDict(s->validator.get())) &&
                   s->watch.add(engine->tp_dict) && s->watch.add(s->interp->globals.get())
               ? 0
               : -1;
  });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_base)},
    {0, nullptr},
};

PyModuleDef def = module_def_with<State>(kModuleName, slots);

}  // namespace

PyModuleDef* base_def() { return &def; }

}  // namespace qx::expression
