// Creating the modules of a package from C++, the way the import system would.
#pragma once

#include "common/function.h"
#include "common/module_state.h"
#include "common/names.h"
#include "common/ref.h"

namespace qx {

// Creates module `fullname` from `def` (multi-phase: its create and exec slots run), with
// __spec__ and __package__ set. It is entered in sys.modules before its exec slots run and
// taken out again if they fail; once they succeed it is bound on its parent package, which is
// imported if needed. A non-null `path` makes it a package with that list as __path__.
Ref create_module(const char* fullname, PyModuleDef* def, PyObject* path = nullptr);

// `module.attr` for a module imported by its full name.
Ref import_attr(const char* module, const char* attr);

// `from module import name`: the attribute, or else the submodule of that name; ImportError
// "cannot import name ..." when neither exists.
Ref import_from(const char* module, const char* name);

bool import_module_as(PyObject* module, const char* name, const char* as);

// Binds `value` on `module` under `name` (borrowed value); false with an exception set.
bool add_object(PyObject* module, const char* name, PyObject* value);

// What a function defined in `module` finds under the global `name` when it runs: the
// module's own binding, else the builtin of that name, else the host's NameError. Callers that
// must see a rebinding made after import look names up this way at each call.
Ref load_global(PyObject* module, PyObject* name);

namespace detail {
// `parts[0].parts[1]...` as code in `module` reads it now (load_global, then attributes),
// answered from the module's lookup cache (module_state.h) while the namespaces that the last
// read went through are unchanged; `slot` is the path's in the cache (LookupCache::new_slot).
Ref read_path_now(PyObject* module, LookupCache* cache, PyObject* const* parts, size_t count,
                  size_t slot);
inline Ref read_path(PyObject* module, PyObject* const* parts, size_t count, size_t slot) {
  LookupCache* cache = lookup_cache(module);
  if (cache != nullptr) {
    if (PyObject* hit = cache->find(slot)) return Ref::borrow(hit);
  }
  return read_path_now(module, cache, parts, count, slot);
}
}  // namespace detail

namespace detail {
// The interned components of a dotted path, made once per path.
template <FixedText Path>
struct PathNames {
  static constexpr size_t count() {
    size_t n = 1;
    for (char c : Path.text) n += c == '.';
    return n;
  }
  PyObject* parts[count()] = {};
  bool ok = true;
  size_t slot = LookupCache::new_slot();
  PathNames() {
    const char* p = Path.text;
    for (size_t i = 0; i < count(); ++i) {
      const char* end = p;
      while (*end != '\0' && *end != '.') ++end;
      parts[i] = PyUnicode_FromStringAndSize(p, end - p);
      if (parts[i] == nullptr) {
        ok = false;
      } else {
        PyUnicode_InternInPlace(&parts[i]);
      }
      p = *end ? end + 1 : end;
    }
  }
};
}  // namespace detail

// `a.b.c` (or a plain global `a`) as code in `module` reads it now: the global `a`
// (load_global), then attributes: lookup<"np">(module), lookup<"np.round">(module). The one way
// to read a fixed name: a read that went through module namespaces alone is remembered until
// one of them changes. load_global is for names that are data.
template <FixedText Path>
Ref lookup(PyObject* module) {
  static detail::PathNames<Path> names;
  if (!names.ok) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return Ref();
  }
  return detail::read_path(module, names.parts, names.count(), names.slot);
}

// `a.b.c(args...)` with positional arguments (borrowed), the callable looked up now; a
// function of ours runs its kernel with no call through Python.
template <FixedText Path, class... Args>
Ref call_global(PyObject* module, Args... args) {
  Ref callable = lookup<Path>(module);
  if (!callable) return Ref();
  PyObject* argv[] = {args..., nullptr};
  return Ref::steal(call_positional(callable.get(), argv, sizeof...(Args)));
}

// Runs a module header written as the Python lines it stands for, one statement a line, in
// order: `import a.b as c`, `import re`, `from a.b import x, y as z`, and
// `log = Logger(name=__name__)` (the module's `Logger` called with the module's full name).
// The texts are the system's own, fixed at compile time; SystemError for any other line.
bool run_header(PyObject* module, const char* header);

// Creates a class the way a class statement in `module` would: `namespace_` (a dict, filled
// by the caller with the class body: attributes, and functions of ours, which bind as methods)
// gets __module__ and __qualname__, then the metaclass that `bases` call for is called with
// (name, bases, namespace_). Does not bind the class on the module. A class whose one instance
// a global of the module holds, the class itself being no global, names that global as
// `instance_global`: pickle then stores the instance as a reference to the global (as it
// stores a function or a class), and the class's functions as `global.__class__.name`, so the
// receiving process gets its own objects.
Ref new_class(PyObject* module, const char* name, PyObject* bases, PyObject* namespace_,
              const char* instance_global = nullptr);

}  // namespace qx
