// Classes created from C++ that read, from Python, like classes written in Python.
#pragma once

#include <initializer_list>

#include "common/ref.h"

namespace qx {

// Creates a heap type from `spec` (named "package.module.Class") tied to `module`, so its
// methods can reach the module's state through PyType_GetModuleByDef, with `bases` (a type
// or a tuple; null: object). As for a class written in Python, the type's own name is the bare
// class name, so the host's messages ("unhashable type: 'Class'", "'<=' not supported between
// instances of 'Class' and 'Class'") name it the same way; __module__ and __qualname__ are
// as the spec's name gives them.
// (A class made the way a class statement makes one, from a namespace, is module.h's
// new_class.)
Ref new_type(PyObject* module, PyType_Spec* spec, PyObject* bases = nullptr);

// The one type made from `Spec` for the life of the process, tied to no module (a type that
// every module of an extension shares): created under the GIL at first use, its name as the
// spec gives it; null with an exception set when it could not be made.
template <PyType_Spec* Spec>
PyTypeObject* process_type() {
  static PyTypeObject* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(Spec));
  return type;
}

// Rebuilds a class namespace before the class is handed out: the names in `order` first, in
// that order, then the remaining ones as they were, without the names in `drop`. A slot
// defined in C gives the class entries that a class body would not have (a richcompare slot
// brings all six comparison methods), and the host's own order of slot entries is not the
// order in which a class body defines them. The names in `drop` fall back to the base's.
bool arrange_class_dict(PyTypeObject* type, std::initializer_list<const char*> order,
                        std::initializer_list<const char*> drop);

}  // namespace qx
