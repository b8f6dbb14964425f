// Creating the modules of a package from C++, the way the import system would.
#pragma once

#include "common/ref.h"

namespace qx {

// Creates module `fullname` from `def` (multi-phase: its create and exec slots run), with
// __spec__ and __package__ set. It is entered in sys.modules before its exec slots run and
// taken out again if they fail; once they succeed it is bound on its parent package, which is
// imported if needed. A non-null `path` makes it a package with that list as __path__.
Ref create_module(const char* fullname, PyModuleDef* def, PyObject* path = nullptr) noexcept;

// `module.attr` for a module imported by its full name.
Ref import_attr(const char* module, const char* attr) noexcept;

// `from module import name`: imports `module` (and `module.name` when that is a submodule the
// module does not bind yet) and returns the attribute; a missing name raises the host's
// ImportError "cannot import name ..." rather than AttributeError.
Ref import_from(const char* module, const char* name) noexcept;

// Binds `value` on `module` under `name` (borrowed value); false with an exception set.
bool add_object(PyObject* module, const char* name, PyObject* value) noexcept;

// What a function defined in `module` finds under the global `name` when it runs: the
// module's own binding, else the builtin of that name, else the host's NameError. Callers that
// must see a rebinding made after import look names up this way at each call.
Ref load_global(PyObject* module, PyObject* name) noexcept;

}  // namespace qx
