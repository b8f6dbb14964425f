// What the facade (base.cpp) finds still its own when a method runs: which of the module's
// globals are still the objects it imported, and which of the methods an instance's lookups
// find are still the ones the class defines. Every step whose pieces are its own runs
// natively; the others go through what the names give now.
//
// The module's, the validator's, the class's and the interpreter's namespaces are watched
// (common/originals.h): what the globals, the class and the interpreter give is decided again
// only after one of them changed, so a call pays one generation check. An instance's own
// lookups (a subclass, instance attributes) are read at each call.
#pragma once

#include "common/originals.h"
#include "common/ref.h"

namespace qx::expression {
struct InterpreterState;
}

namespace qx::expression::facade {

// The methods that the others reach through the instance.
enum Method { kTokenize, kGetData, kSanitizeInput, kSanitizeOutput, kMethodCount };
PyObject* method_name(Method m);  // interned, borrowed; null with an exception set

// The validator's functions that the facade calls.
enum ValidatorFunction {
  kValidateExternalValues,
  kConvertToInternalValue,
  kValidateInternalValues,
  kConvertToExternalValue,
  kValidatorFunctionCount
};
PyObject* validator_function_name(ValidatorFunction f);

// Which of the module's globals are still the ones it imported.
struct Globals {
  bool tokenize = false;   // tokenize_expression
  bool quotes = false;     // REMOVE_QUOTE_TYPES
  bool evaluate = false;   // evaluate_expression
  bool validator = false;  // validator, and its four functions
};

// Which of the methods `self.<name>` finds are ours.
struct Methods {
  bool own[kMethodCount] = {};
};

class Ownership {
 public:
  // The objects the module defined or imported, which it compares its names with.
  Ref engine_type;
  Ref methods[kMethodCount];
  Ref validator;
  Ref validator_functions[kValidatorFunctionCount];
  Ref tokenize_expression;
  Ref evaluate_expression;
  Ref remove_quote_types;

  // Reads what it compares with from `module` (the facade, its class made) and starts
  // watching the namespaces, the interpreter's among them; false with an exception set.
  bool init(PyObject* module, InterpreterState& interp);

  // Brings the decision about the globals, the class and the interpreter's originals
  // (check_originals) up to date; false with an exception set.
  bool check(PyObject* module, InterpreterState& interp);
  const Globals& globals() const noexcept { return globals_; }
  // Every module-level step of a solve is the system's own: the globals, the class's methods,
  // the interpreter's parse_expression, ExpressionVisitor and Eval, and a `settings`. What an
  // instance finds (own_methods) is the rest of the answer. Valid after check().
  bool plain() const noexcept { return plain_; }
  // The module's `settings` (borrowed), null when it has none; valid after check().
  PyObject* settings() const { return settings_.get(); }

  // Which methods `self.<name>` would find are ours: an instance of our class (or of a
  // subclass) with plain attribute lookup, whose class gives our function and whose own
  // attributes do not hide it. Call after check(). False with an exception set.
  bool own_methods(PyObject* self, Methods& out);

  template <class F>
  void refs(F&& f) {
    f(engine_type);
    for (Ref& r : methods) f(r);
    f(validator);
    for (Ref& r : validator_functions) f(r);
    f(tokenize_expression);
    f(evaluate_expression);
    f(remove_quote_types);
    f(settings_);
    watch_.refs(f);
  }

 private:
  bool decide(PyObject* module, InterpreterState& interp);
  bool class_methods(PyTypeObject* type, bool found[kMethodCount]);

  NamespaceWatch watch_;
  CachedDecision decision_;
  Globals globals_;
  bool class_own_[kMethodCount] = {};  // the class's methods are ours
  bool plain_ = false;
  Ref settings_;
};

}  // namespace qx::expression::facade
