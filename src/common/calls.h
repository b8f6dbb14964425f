// Reading attributes, calling methods and unpacking sequences the way Python code does, for
// C++ code that works on a caller's objects.
#pragma once

#include <span>

#include "common/names.h"
#include "common/ref.h"

namespace qx {

// With a fixed name, names.h has these as attr<"name">(o) and call_method<"name">(o, args...).

// `o.name`; `name` may be null: the failure of making an interned name, whose exception is
// then set.
inline Ref attr(PyObject* o, PyObject* name) {
  return name ? Ref::steal(PyObject_GetAttr(o, name)) : Ref();
}

// `o.name(args...)` (borrowed arguments): the method is looked up on `o` as the attribute
// would be and called without making a bound method when it is a plain function. `name` may
// be null: the failure of making an interned name, whose exception is then set.
template <class... Args>
Ref call_method(PyObject* o, PyObject* name, Args... args) {
  if (name == nullptr) return Ref();
  // No PY_VECTORCALL_ARGUMENTS_OFFSET: `all` has no slot before its first item for a callee
  // to borrow.
  PyObject* all[] = {o, args...};
  return Ref::steal(PyObject_VectorcallMethod(name, all, 1 + sizeof...(Args), nullptr));
}

// `dict[key]` for a dict: the value, owned; null with no exception set when the key is absent,
// or with the exception that hashing or comparing keys raised (a key's __eq__ may also run any
// other code, so the value is owned before it returns).
inline Ref dict_item(PyObject* dict, PyObject* key) {
  return Ref::borrow(PyDict_GetItemWithError(dict, key));
}

// The same with the str `key`.
inline Ref dict_item(PyObject* dict, const char* key) {
  Ref name = Ref::steal(PyUnicode_FromString(key));
  return name ? dict_item(dict, name.get()) : Ref();
}

// `out[0], out[1], ... = seq`: exactly out.size() items, each owned; the host's TypeError for
// an object that is not iterable and its ValueError for too few or too many items. A list or
// tuple of the right size is read directly; anything else through its iterator.
bool unpack(PyObject* seq, std::span<Ref> out);

}  // namespace qx
