// The border between a caller and the evaluator: checking external values (what a caller
// passes) and turning them into internal values, and checking a result and turning it into
// plain values. The module quorvex.sdk.engines.expression.validator offers the same operations
// to Python; C++ callers (the facade) reach them here with no Python call in between.
//
// Every function follows CPython's contract: false or a null Ref with an exception set.
#pragma once

#include "common/ref.h"

namespace qx::expression::validator {

// What the validator module holds: its type tuples and the objects it imported. Owned by the
// module object; valid while the caller keeps a reference to that module.
struct State;

// The state of `module`, which must be the module quorvex.sdk.engines.expression.validator
// (as PyImport_ImportModule gives it); null with TypeError for any other object.
const State* state_of(PyObject* module);

// Checks each entry of `dict_values` (a dict, or any object with `items()`) in order as an
// external value; ValueError for the first that is not one. Nothing is converted.
bool validate_external_values(const State& state, PyObject* dict_values);

// Checks one external value passed under `key`; ValueError naming `key` when it is not one.
bool validate_external_value(const State& state, PyObject* key, PyObject* value);

// A new array (numpy's `array(value)`) for a list, tuple or array; `value` itself otherwise.
Ref convert_to_internal_value(const State& state, PyObject* value);

// Whether reading `value` itself gives what reading its internal value gives, for a step that
// only reads it: an exact one-dimensional array of numbers or booleans, contiguous and aligned
// as its copy is. Its cells are read with no code of a caller's.
bool reads_as_its_copy(PyObject* value);

// Whether `value` is an external value by its type alone, so that checking and converting it
// runs no code of a caller's: None, the host's scalars and numpy's own (`as_is`: they are
// their own internal value), an exact one-dimensional array of a built-in dtype other than
// object, an exact list or tuple of such scalars (`converts`). `no` says nothing: the value
// may still be valid.
enum class ByType { no, as_is, converts };
ByType valid_by_type(PyObject* value);

// Checks one result; ValueError when it is neither an internal scalar nor an array whose items
// along the first axis all are.
bool validate_internal_value(const State& state, PyObject* value);

// A new list of the sanitized items of an array (items along the first axis); the sanitized
// value for anything else. Numeric, boolean and text arrays convert in native loops.
Ref convert_to_external_value(const State& state, PyObject* value);

// One value as a result value: numpy scalars become host values, Decimal a float, NaN and the
// infinities None, Date and DateTime their default text, a time of day its text; None, bool,
// int and str come back as they are; anything else is None.
Ref sanitize(const State& state, PyObject* value);

// The facade's way in: validates every entry of `args` first, then returns a new dict with
// the same keys in the same order, each value converted by convert_to_internal_value.
Ref sanitize_input(const State& state, PyObject* args);

// The facade's way out: validate_internal_value, then convert_to_external_value.
Ref sanitize_output(const State& state, PyObject* result);

}  // namespace qx::expression::validator
