// Creating the modules of a package from C++, the way the import system would.
#pragma once

#include <initializer_list>

#include "common/ref.h"

namespace qx {

// Creates module `fullname` from `def` (multi-phase: its create and exec slots run), with
// __spec__ and __package__ set. It is entered in sys.modules before its exec slots run and
// taken out again if they fail; once they succeed it is bound on its parent package, which is
// imported if needed. A non-null `path` makes it a package with that list as __path__.
Ref create_module(const char* fullname, PyModuleDef* def, PyObject* path = nullptr) noexcept;

// `module.attr` for a module imported by its full name.
Ref import_attr(const char* module, const char* attr) noexcept;

// `from module import name`: the attribute, or else the submodule of that name; ImportError
// "cannot import name ..." when neither exists.
Ref import_from(const char* module, const char* name) noexcept;

// `from <from> import <names...>` into `module`, in order; `import <name> as <as>`.
bool import_names(PyObject* module, const char* from,
                  std::initializer_list<const char*> names) noexcept;
bool import_module_as(PyObject* module, const char* name, const char* as) noexcept;

// Binds `value` on `module` under `name` (borrowed value); false with an exception set.
bool add_object(PyObject* module, const char* name, PyObject* value) noexcept;

// What a function defined in `module` finds under the global `name` when it runs: the
// module's own binding, else the builtin of that name, else the host's NameError. Callers that
// must see a rebinding made after import look names up this way at each call.
Ref load_global(PyObject* module, PyObject* name) noexcept;

// Creates a class the way a class statement in `module` would: `namespace_` (a dict, filled
// by the caller with the class body: attributes, and functions of ours, which bind as methods)
// gets __module__ and __qualname__, then the metaclass that `bases` call for is called with
// (name, bases, namespace_). Does not bind the class on the module.
Ref new_class(PyObject* module, const char* name, PyObject* bases, PyObject* namespace_) noexcept;

}  // namespace qx
