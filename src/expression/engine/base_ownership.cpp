/*
 * Answers whether names still lead to the objects recorded when the module was set up, comparing
 * by pointer identity and not by equality. init records those objects and registers five namespace
 * dicts with the watch; check then runs decide through the cached decision, which refreshes
 * globals_, class_own_, settings_ and plain_ together. own_methods builds on that result: it
 * copies class_own_ for an exact engine instance, walks the MRO itself for a subclass, then looks
 * for instance attributes that hide a method. So init comes first, then a successful check, then
 * the accessors and own_methods.
 */
#include "expression/engine/base_ownership.h"

#include <algorithm>
#include <functional>
#include <iterator>

#include "common/errors.h"
#include "common/names.h"
#include "expression/interpreter/interpreter.h"

namespace qx::expression::facade {

namespace {

// The module's own binding of `name` (borrowed), or null (an exception set on failure only).
PyObject* own_global(PyObject* module, PyObject* name) {
  // Callers pass the result of a name lookup straight in, so a null name comes back as null and
  // their PyErr_Occurred test handles it like a failed dict lookup.
  if (name == nullptr) return nullptr;
  return PyDict_GetItemWithError(PyModule_GetDict(module), name);
}

// Whether `name` along the MRO of `type` is `expected`, as attribute lookup on the class finds
// it: 1, 0, or -1 with an exception set. 0 too when a class in the MRO keeps its namespace out
// of reach.
int class_gives(PyTypeObject* type, PyObject* name, PyObject* expected) {
  // Held: a lookup may compare keys, which may run code that changes the bases.
  Ref mro = Ref::borrow(type->tp_mro);
  if (!mro || !PyTuple_Check(mro.get())) return 0;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i));
    if (base == &PyBaseObject_Type) continue;  // none of our names
    // Going on past such a class could give a wrong 1: it might define the name ahead of the class
    // that holds the expected object.
    if (!(base->tp_flags & Py_TPFLAGS_HEAPTYPE) || base->tp_dict == nullptr) return 0;
    Ref dict = Ref::borrow(base->tp_dict);
    PyObject* found = PyDict_GetItemWithError(dict.get(), name);
    // The first class that has the name decides. If a subclass overrides tokenize, its function is
    // found first and the answer is 0, although the engine class further along still holds the
    // expected one.
    if (found != nullptr) return found == expected ? 1 : 0;
    if (PyErr_Occurred()) return -1;
  }
  return 0;
}

}  // namespace

PyObject* method_name(Method m) {
  switch (m) {
    case kTokenize: return interned<"tokenize">();
    case kGetData: return interned<"_get_data">();
    case kSanitizeInput: return interned<"_sanitize_input">();
    case kSanitizeOutput: return interned<"_sanitize_output">();
    default: return nullptr;
  }
}

PyObject* validator_function_name(ValidatorFunction f) {
  switch (f) {
    case kValidateExternalValues: return interned<"validate_external_values">();
    case kConvertToInternalValue: return interned<"convert_to_internal_value">();
    case kValidateInternalValues: return interned<"validate_internal_values">();
    case kConvertToExternalValue: return interned<"convert_to_external_value">();
    default: return nullptr;
  }
}

// engine_type must already be set, since its tp_dict is read below; the imports and validator
// functions are filled in here.
bool Ownership::init(PyObject* module, InterpreterState& interp) {
  struct {
    Ref* field;
    const char* name;
  } imported[] = {
      {&validator, "validator"},
      {&remove_quote_types, "REMOVE_QUOTE_TYPES"},
      {&tokenize_expression, "tokenize_expression"},
      {&evaluate_expression, "evaluate_expression"},
  };
  for (auto& i : imported) {
    *i.field = attr_text(module, i.name);
    if (!*i.field) return false;
  }
  // Runs after the loop above because the functions are read from the validator it fetched.
  for (int i = 0; i < kValidatorFunctionCount; ++i) {
    PyObject* name = validator_function_name(static_cast<ValidatorFunction>(i));
    if (name == nullptr) return false;
    validator_functions[i] = Ref::steal(PyObject_GetAttr(validator.get(), name));
    if (!validator_functions[i]) return false;
  }
  auto* engine = reinterpret_cast<PyTypeObject*>(engine_type.get());
  auto* eval = reinterpret_cast<PyTypeObject*>(interp.eval.type.get());
  return watch_.add(PyModule_GetDict(module)) && watch_.add(PyModule_GetDict(validator.get())) &&
         watch_.add(engine->tp_dict) && watch_.add(interp.globals.get()) &&
         watch_.add(eval->tp_dict);
}

bool Ownership::check(PyObject* module, InterpreterState& interp) {
  // decide reports success as true, while the guarded callable returns an int, so true becomes 0,
  // false becomes -1, and the comparison turns it back into a bool.
  return decision_.ensure(
      watch_, [&] { return guarded([&] { return decide(module, interp) ? 0 : -1; }) == 0; });
}

bool Ownership::decide(PyObject* module, InterpreterState& interp) {
  // Cleared first so that every early return leaves it false. The other members may then mix old
  // and new answers, so they are to be read only after a successful check.
  plain_ = false;
  if (!check_originals(interp)) return false;
  struct {
    bool* flag;
    PyObject* name;
    PyObject* original;
  } names[] = {
      {&globals_.tokenize, interned<"tokenize_expression">(), tokenize_expression.get()},
      {&globals_.quotes, interned<"REMOVE_QUOTE_TYPES">(), remove_quote_types.get()},
      {&globals_.evaluate, interned<"evaluate_expression">(), evaluate_expression.get()},
      {&globals_.validator, interned<"validator">(), validator.get()},
  };
  for (auto& n : names) {
    if (n.name == nullptr) return false;
    PyObject* value = own_global(module, n.name);
    // A missing name is not an error: its flag just becomes false.
    if (value == nullptr && PyErr_Occurred()) return false;
    *n.flag = value != nullptr && value == n.original;
  }
  // Folds the four functions into the validator flag. The loop is skipped if the validator itself
  // was replaced, and stops at the first mismatch: with convert_to_internal_value (i = 1) rebound,
  // the flag turns false and i = 2 is not looked up.
  for (int i = 0; i < kValidatorFunctionCount && globals_.validator; ++i) {
    const auto which = static_cast<ValidatorFunction>(i);
    PyObject* f = own_global(validator.get(), validator_function_name(which));
    if (f == nullptr && PyErr_Occurred()) return false;
    globals_.validator = f != nullptr && f == validator_functions[i].get();
  }
  if (!class_methods(reinterpret_cast<PyTypeObject*>(engine_type.get()), class_own_)) return false;
  PyObject* settings = own_global(module, interned<"settings">());
  if (settings == nullptr && PyErr_Occurred()) return false;
  // A module without settings still gets a valid decision; only plain_ is false then.
  settings_ = Ref::borrow(settings);
  const Originals& o = interp.originals;
  plain_ = globals_.tokenize && globals_.quotes && globals_.evaluate && globals_.validator &&
           settings_ &&
           std::all_of(std::begin(class_own_), std::end(class_own_), std::identity()) &&
           o.own(Own::parse_expression) && o.own(Own::expression_visitor) && o.own(Own::eval) &&
           o.eval_unchanged;
  return true;
}

bool Ownership::class_methods(PyTypeObject* type, bool found[kMethodCount]) {
  for (int m = 0; m < kMethodCount; ++m) {
    PyObject* name = method_name(static_cast<Method>(m));
    if (name == nullptr) return false;
    int gives = class_gives(type, name, methods[m].get());
    if (gives < 0) return false;
    found[m] = gives == 1;
  }
  return true;
}

// Flags in out are only set, not cleared, so the caller passes a fresh Methods.
bool Ownership::own_methods(PyObject* self, Methods& out) {
  PyTypeObject* type = Py_TYPE(self);
  auto* engine = reinterpret_cast<PyTypeObject*>(engine_type.get());
  // A class that defines __getattribute__ or __getattr__ has another tp_getattro, so what its
  // lookups find cannot be told from the dicts; this returns success with no flag set.
  if (type->tp_getattro != PyObject_GenericGetAttr ||
      (type != engine && !PyType_IsSubtype(type, engine))) {
    return true;  // nothing is known to be ours
  }
  bool found[kMethodCount];
  if (type == engine) {
    std::copy(std::begin(class_own_), std::end(class_own_), found);
  } else if (!class_methods(type, found)) {
    return false;
  }
  Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
  if (!dict) return false;
  // The usual instance holds nothing but `parser`.
  const Py_ssize_t size = PyDict_GET_SIZE(dict.get());
  // True when the instance dict cannot hide a method, which an empty dict cannot either. With
  // {"parser": p} the lookups below are skipped; with {"tokenize": f} they run, and only tokenize
  // loses its flag.
  bool only_parser = size == 0;
  if (size == 1) {
    PyObject* parser_name = interned<"parser">();
    if (parser_name == nullptr) return false;
    // The one key is usually the very name __init__ set; an equal str set another way is
    // looked up.
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    only_parser = PyDict_Next(dict.get(), &pos, &key, &value) && key == parser_name;
    if (!only_parser) {
      // With a single key in the dict, finding parser proves that no method name is there.
      PyObject* parser = PyDict_GetItemWithError(dict.get(), parser_name);
      if (parser == nullptr && PyErr_Occurred()) return false;
      only_parser = parser != nullptr;
    }
  }
  for (int m = 0; m < kMethodCount; ++m) {
    if (!found[m]) continue;
    if (!only_parser) {
      PyObject* name = method_name(static_cast<Method>(m));
      if (name == nullptr) return false;
      PyObject* shadow = PyDict_GetItemWithError(dict.get(), name);
      if (shadow != nullptr) continue;
      if (PyErr_Occurred()) return false;
    }
    out.own[m] = true;
  }
  return true;
}

}  // namespace qx::expression::facade
