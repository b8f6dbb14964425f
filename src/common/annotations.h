// Annotations written as text in a function's table row and resolved against its module.
#pragma once

#include "common/ref.h"

namespace qx {

// Sets the __annotations__ of `function` from `text`, a list of `name: type` pairs in order
// ("value: Any, precision: int, return: float | np.ndarray | None"). A type is `None`, a name
// looked up in the module's dict and then in builtins, a dotted attribute path (`np.ndarray`),
// a subscript (`dict[str, Callable]`), or a union of these with `|`. False with an exception
// set when a name cannot be resolved or the text is malformed (SystemError).
bool set_annotations_from(PyObject* function, PyObject* module, const char* text);

}  // namespace qx
