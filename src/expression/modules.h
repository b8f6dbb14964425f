// The modules of the package quorvex.sdk.engines.expression and of its subpackage
// `functions`, one source file each.
#pragma once

#include "common/ref.h"

namespace qx::expression {

PyModuleDef* base_def();  // the facade
PyModuleDef* grammar_def();
PyModuleDef* interpreter_def();
PyModuleDef* validator_def();
PyModuleDef* functions_def();  // the package `functions` itself

}  // namespace qx::expression

namespace qx::expression::functions {

PyModuleDef* base_def();  // the registry
PyModuleDef* date_def();
PyModuleDef* list_def();
PyModuleDef* logic_def();
PyModuleDef* math_def();
PyModuleDef* miscellaneous_def();
PyModuleDef* string_def();

}  // namespace qx::expression::functions
