// Walking a mapping the way `for key, value in mapping.items()` does.
#pragma once

#include "common/names.h"
#include "common/ref.h"

namespace qx {

// `key, value = pair` for an item of `items()`: borrowed references kept alive by `holder`;
// the host's TypeError or ValueError when the item does not unpack into two.
bool unpack_pair(PyObject* pair, Ref* holder, PyObject** key, PyObject** value) noexcept;

// Calls `visit(key, value)` (borrowed, held for the call) for each entry of
// `mapping.items()` in order; an exact dict is walked directly. False as soon as `visit` or
// the walk fails: AttributeError when `mapping` has no `items`.
template <class Visit>
bool for_each_item(PyObject* mapping, Visit&& visit) {
  if (PyDict_CheckExact(mapping)) {
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(mapping, &pos, &k, &v)) {
      Ref key = Ref::borrow(k);  // held: a visit may run code that changes the dict
      Ref value = Ref::borrow(v);
      if (!visit(key.get(), value.get())) return false;
    }
    return true;
  }
  PyObject* items_name = interned<"items">();
  if (items_name == nullptr) return false;
  Ref items = Ref::steal(PyObject_CallMethodNoArgs(mapping, items_name));
  if (!items) return false;
  Ref it = Ref::steal(PyObject_GetIter(items.get()));
  if (!it) return false;
  while (Ref pair = Ref::steal(PyIter_Next(it.get()))) {
    Ref holder;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    if (!unpack_pair(pair.get(), &holder, &key, &value)) return false;
    if (!visit(key, value)) return false;
  }
  return !PyErr_Occurred();
}

}  // namespace qx
