// Object arrays nested in object arrays, as a caller may hand them to numpy: numpy compares
// object arrays cell by cell, pandas sorts them so, numpy's cast of an object array to texts
// takes the text of a 0-d array in a cell from its cell, and numpy's arithmetic and truth
// tests on object arrays run on each cell, going one C-stack level deeper for every array held
// in a cell. Some interpreters run out of C stack on a deep or self-containing nesting before
// their recursion check fires (on an array that holds itself, every one does).
#pragma once

#include "common/ref.h"

namespace qx {

// False with RecursionError ("maximum recursion depth exceeded" + `where`) for an object array
// that contains itself or whose arrays nest deeper than the recursion limit, or deeper than
// numpy can walk on the room left on this thread's stack. Lists and tuples that numpy reads as
// dimensions (the value and the lists within it, not those held in cells) are searched for
// arrays too. Reads pointers only: no code of the caller runs during the walk.
// True for any other value.
namespace detail {
bool check_nested(PyObject* value, const char* where);
}  // namespace detail

inline bool check_nesting(PyObject* value, const char* where = " in comparison") {
  // Only arrays (subclasses included, all with the buffer interface), lists and tuples can
  // hold a nesting: the host's scalars, the common arguments, and instances of classes without
  // the buffer interface pass at once (a class made in Python has a buffer table with no
  // getbuffer in it).
  PyBufferProcs* buffer = Py_TYPE(value)->tp_as_buffer;
  if ((buffer == nullptr || buffer->bf_getbuffer == nullptr) && !PyList_Check(value) &&
      !PyTuple_Check(value)) {
    return true;
  }
  return detail::check_nested(value, where);
}

}  // namespace qx
