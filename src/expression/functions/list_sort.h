// The list module's native sort and unique: np_sort's and np_unique's results for arrays that
// hold one kind of value.
#pragma once

#include "common/ref.h"

namespace qx::expression::functions::list_sort {

// What np_sort(array, order, na_position) gives when `array` is a one-dimensional array of
// booleans, integers of any width, float16, float32 or float64 numbers, or texts: an object
// array of the cells as host values (bool, int, float, str), the values other than NaN in stable
// order (ascending, or descending with equal values in input order) and the NaN cells as one block
// in input order, first or last. Null with no exception set for any other array.
Ref sorted_cells(PyObject* array, bool ascending, bool missing_first);

// What np_unique(array) (pandas' unique) gives when `array` is a one-dimensional array of
// booleans, integers of any width, float16, float32 or float64 numbers, or texts, in the
// machine's byte order: an array of its dtype with the first cell of each distinct value, in order
// of first appearance (every NaN one value, 0.0 and -0.0 one value). Null with no exception set for
// any other array.
Ref first_appearances(PyObject* array);

}  // namespace qx::expression::functions::list_sort
