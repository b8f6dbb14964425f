// Walking a mapping the way `for key, value in mapping.items()` does.
#pragma once

#include "common/calls.h"
#include "common/names.h"
#include "common/ref.h"

namespace qx {

namespace detail {
// The host's RuntimeError for a dict that changed while it was walked.
void raise_dict_changed(bool size_changed);
}  // namespace detail

// Whether every key of an exact dict is an exact str, so that looking a str up in it, or
// walking it, runs no code of the caller's (a key's own __hash__ or __eq__ would). Usually
// answered from the kind the host records in the dict's key table, without a walk.
bool has_exact_str_keys(PyObject* dict);

// Calls `visit(key, value)` for each entry of `mapping.items()` in order, with references
// held for the call (a visit may run code that changes the mapping). An exact dict is walked
// directly, and like the host's walk it raises RuntimeError when a visit changes its size or
// keys, so the walk always ends. False as soon as `visit` or the walk fails (AttributeError
// when `mapping` has no `items`).
template <class Visit>
bool for_each_item(PyObject* mapping, Visit&& visit) {
  if (PyDict_CheckExact(mapping)) {
    const Py_ssize_t size = PyDict_GET_SIZE(mapping);
    Py_ssize_t pos = 0;
    Py_ssize_t seen = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    for (;;) {
      if (PyDict_GET_SIZE(mapping) != size) {
        detail::raise_dict_changed(true);
        return false;
      }
      if (!PyDict_Next(mapping, &pos, &k, &v)) return true;
      if (seen++ == size) {
        detail::raise_dict_changed(false);
        return false;
      }
      Ref key = Ref::borrow(k);
      Ref value = Ref::borrow(v);
      if (!visit(key.get(), value.get())) return false;
    }
  }
  Ref items = call_method<"items">(mapping);
  if (!items) return false;
  Ref it = Ref::steal(PyObject_GetIter(items.get()));
  if (!it) return false;
  while (Ref pair = Ref::steal(PyIter_Next(it.get()))) {
    Ref kv[2];
    if (!unpack(pair.get(), kv)) return false;
    if (!visit(kv[0].get(), kv[1].get())) return false;
  }
  return !PyErr_Occurred();
}

}  // namespace qx
