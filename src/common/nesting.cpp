#include "common/nesting.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/depth.h"
#include "common/messages.h"
#include "common/numpy.h"

namespace qx {

namespace {

// The deepest nesting that numpy can walk from here: the recursion limit, and no more levels
// than this thread's stack holds. numpy takes C stack for each level of object arrays that it
// compares, adds or tests cell by cell, and checks no limit of its own: about 23 KB a level
// before numpy 2.3 and about 3 KB from 2.3 on (measured on an 8 MB stack, where numpy 2.0 to
// 2.2 crash about 360 levels down); twice that is allowed for.
int nesting_bound() {
  const std::size_t per_level = numpy_before_2_3() ? std::size_t{48} << 10 : std::size_t{6} << 10;
  const std::size_t levels = stack_room() / per_level;
  const int limit = Py_GetRecursionLimit();
  return levels < static_cast<std::size_t>(limit) ? static_cast<int>(levels) : limit;
}

}  // namespace

bool detail::check_nested(PyObject* value, const char* where) {
  auto is_object_array = [](PyObject* o) {
    return PyArray_Check(o) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(o)) == NPY_OBJECT;
  };
  auto is_sequence = [](PyObject* o) { return PyList_Check(o) || PyTuple_Check(o); };
  if (!is_object_array(value) && !is_sequence(value)) return true;
  // The cell at flat position k of an object array, whatever its strides.
  auto cell = [](PyArrayObject* a, npy_intp k) {
    npy_intp offset = 0;
    for (int d = PyArray_NDIM(a) - 1; d >= 0; --d) {
      offset += (k % PyArray_DIM(a, d)) * PyArray_STRIDE(a, d);
      k /= PyArray_DIM(a, d);
    }
    PyObject* item;
    std::memcpy(&item, PyArray_BYTES(a) + offset, sizeof item);
    return item;
  };
  // Nothing to walk when no item is an object array (or, in a list, a list): the common case.
  // Items of the type of the last item found plain that is no array (a column's floats, say;
  // whether an array holds objects is its dtype's to say) are passed over.
  bool nested = false;
  PyTypeObject* plain = nullptr;
  auto nests = [&](PyObject* item, bool lists) {
    if (item == nullptr || Py_TYPE(item) == plain) return false;
    if (is_object_array(item) || (lists && is_sequence(item))) return true;
    if (!PyArray_Check(item)) plain = Py_TYPE(item);
    return false;
  };
  if (is_sequence(value)) {
    for (Py_ssize_t k = 0, n = PySequence_Fast_GET_SIZE(value); k < n && !nested; ++k) {
      nested = nests(PySequence_Fast_GET_ITEM(value, k), true);
    }
  } else if (auto* a = reinterpret_cast<PyArrayObject*>(value); PyArray_NDIM(a) == 1) {
    const char* cells = PyArray_BYTES(a);
    const npy_intp stride = PyArray_STRIDE(a, 0);
    for (npy_intp k = 0, n = PyArray_DIM(a, 0); k < n && !nested; ++k) {
      PyObject* item;
      std::memcpy(&item, cells + k * stride, sizeof item);
      nested = nests(item, false);
    }
  } else {
    for (npy_intp k = 0, n = PyArray_SIZE(a); k < n && !nested; ++k) {
      nested = nests(cell(a, k), false);
    }
  }
  if (!nested) return true;
  struct Frame {
    PyObject* node;
    Py_ssize_t next;
    int height;  // nesting levels of arrays below and including this node, so far
    int lists;   // lists and tuples on the path down to this node, itself included
  };
  std::vector<Frame> path{{value, 0, 0, is_sequence(value) ? 1 : 0}};
  std::unordered_map<PyObject*, int> height;  // nodes walked whole
  std::unordered_set<PyObject*> on_path{value};
  while (!path.empty()) {
    Frame& frame = path.back();
    const bool array = is_object_array(frame.node);
    const Py_ssize_t size = array ? PyArray_SIZE(reinterpret_cast<PyArrayObject*>(frame.node))
                                  : PySequence_Fast_GET_SIZE(frame.node);
    if (frame.next < size) {
      PyObject* item = array ? cell(reinterpret_cast<PyArrayObject*>(frame.node), frame.next)
                             : PySequence_Fast_GET_ITEM(frame.node, frame.next);
      ++frame.next;
      // numpy reads lists within lists as dimensions down to its dimension limit only.
      const bool list = !array && is_sequence(item) && frame.lists < NPY_MAXDIMS;
      if (item == nullptr || !(is_object_array(item) || list)) continue;
      if (auto done = height.find(item); done != height.end()) {
        frame.height = std::max(frame.height, done->second);
      } else if (on_path.count(item) != 0) {
        if (is_object_array(item)) {
          PyErr_Format(PyExc_RecursionError, messages::kRecursionDepth, where);
          return false;
        }
        // A list that holds itself: numpy stops at its dimension limit.
      } else {
        on_path.insert(item);
        path.push_back({item, 0, 0, frame.lists + (list ? 1 : 0)});
      }
      continue;
    }
    const int total = frame.height + (array ? 1 : 0);
    height.emplace(frame.node, total);
    on_path.erase(frame.node);
    path.pop_back();
    if (!path.empty()) path.back().height = std::max(path.back().height, total);
  }
  if (height[value] > nesting_bound()) {
    PyErr_Format(PyExc_RecursionError, messages::kRecursionDepth, where);
    return false;
  }
  return true;
}

}  // namespace qx
