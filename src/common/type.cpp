/*
 * Makes heap types from C specs and reorders their namespaces in place, working from a copy so
 * that the names asked for are checked before the live dict is emptied. Failures come back as a
 * null Ref or false with a Python exception set.
 */
#include "common/type.h"

#include <cstring>

#include "common/calls.h"
#include "common/messages.h"

namespace qx {

Ref new_type(PyObject* module, PyType_Spec* spec, PyObject* bases) {
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, spec, bases));
  if (!type) return Ref();
  // For "pkg.mod.Class" this finds ".Class", so dot + 1 is "Class"; a name without a dot needs no
  // change.
  const char* dot = std::strrchr(spec->name, '.');
  if (dot != nullptr) {
    Ref name = Ref::steal(PyUnicode_FromString(dot + 1));
    if (!name || PyObject_SetAttrString(type.get(), "__name__", name.get()) < 0) return Ref();
  }
  return type;
}

bool arrange_class_dict(PyTypeObject* type, std::initializer_list<const char*> order,
                        std::initializer_list<const char*> drop) {
  // A type we are still setting up: its own namespace, changed directly (as PyType_Ready
  // fills it), then the attribute caches are told.
  PyObject* dict = type->tp_dict;
  if (dict == nullptr) {
    PyErr_SetString(PyExc_SystemError, messages::kNoClassNamespace);
    return false;
  }
  Ref before = Ref::steal(PyDict_Copy(dict));
  if (!before) return false;
  // Deleting from the copy leaves the type untouched if a name is missing, which fails with
  // KeyError.
  for (const char* name : drop) {
    if (PyDict_DelItemString(before.get(), name) < 0) return false;
  }
  auto present = [&](const char* name) {
    Ref value = dict_item(before.get(), name);
    if (!value && !PyErr_Occurred()) {
      PyErr_Format(PyExc_SystemError, messages::kClassNamespaceLacks, name);
    }
    return value;
  };
  // Checked before the clear, so a name that is absent, or also in `drop`, fails while the
  // namespace is still whole.
  for (const char* name : order) {
    if (!present(name)) return false;
  }
  PyDict_Clear(dict);
  for (const char* name : order) {
    Ref value = present(name);
    if (!value || PyDict_SetItemString(dict, name, value.get()) < 0) return false;
  }
  // Dicts keep insertion order, so without override the names already set stay in front: {a, b, c}
  // with order {c} becomes c, a, b.
  if (PyDict_Merge(dict, before.get(), /*override=*/0) < 0) return false;
  PyType_Modified(type);
  return true;
}

}  // namespace qx
