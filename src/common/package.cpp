/*
 * Makes the modules compiled into one extension importable as a package tree, using the import
 * system's own path protocol. Loading registers one finder for each package that has children,
 * under a made-up path entry, in the path hook's dict and in sys.path_importer_cache. An import of
 * a child then leads from the parent's path entry to its finder, which looks the name up in its
 * table and returns a spec naming itself as loader. The import system next has that finder create
 * the module and then execute it. The hook is one object for the process, shared by every package
 * registered here.
 */
#include "common/package.h"
#include "common/names.h"

#include <cstring>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/messages.h"
#include "common/module.h"
#include "common/type.h"

namespace qx {

namespace {

// The finder of one package: finds, creates, executes and lists its modules.
struct FinderObject {
  PyObject_HEAD
  PyObject* package;  // full name of the package (str)
  // The text under which the hook's dict and the importer cache know this finder.
  PyObject* path;     // the package's one __path__ entry (str)
  // A view, not a copy: the table it points at must outlive the finder.
  std::span<const ModuleEntry> children;
};

FinderObject* as_finder(PyObject* o) { return reinterpret_cast<FinderObject*>(o); }

// The path hook: maps our path entries to their finders; raises ImportError for any other.
struct HookObject {
  PyObject_HEAD
  PyObject* finders;  // dict: path entry -> finder
};

// [item] as a new list.
Ref list_of(PyObject* item) {
  Ref list = Ref::steal(PyList_New(1));
  if (list) PyList_SET_ITEM(list.get(), 0, Py_NewRef(item));
  return list;
}

// The entry is no file system path, only a key: for "a.b" it is "<extension package a.b>".
// finder_find_spec builds the same text for a subpackage, and the two must stay equal, or the
// subpackage's path would lead to no finder.
Ref path_entry(const char* fullname) {
  return Ref::steal(PyUnicode_FromFormat("<extension package %s>", fullname));
}

// The table entry for a direct child of the finder's package, or null with no exception set when
// there is none.
const ModuleEntry* find_child(FinderObject* f, PyObject* fullname) {
  Py_ssize_t size = 0;
  const char* name = PyUnicode_AsUTF8AndSize(fullname, &size);
  if (name == nullptr) {
    // A name that has no UTF-8 form (a lone surrogate, say) can match no entry, so it counts as
    // not found rather than as an error.
    PyErr_Clear();
    return nullptr;
  }
  Py_ssize_t psize = 0;
  const char* package = PyUnicode_AsUTF8AndSize(f->package, &psize);
  if (package == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  std::string_view full(name, static_cast<size_t>(size));
  std::string_view pkg(package, static_cast<size_t>(psize));
  // With package "a.b" (3 bytes), "a.b.c" passes: 5 bytes is more than 4 and byte 3 is a dot.
  // "a.b." fails on length, and "a.bcd" fails because byte 3 is "c". The length test comes first,
  // so the index stays in range.
  if (full.size() <= pkg.size() + 1 || !full.starts_with(pkg) || full[pkg.size()] != '.') {
    return nullptr;
  }
  std::string_view last = full.substr(pkg.size() + 1);
  for (const ModuleEntry& e : f->children) {
    if (last == e.name) return &e;
  }
  return nullptr;
}

PyTypeObject* finder_type();
PyTypeObject* hook_type();

// The hook object of this extension, installed at the front of sys.path_hooks on first use.
PyObject* path_hook() {
  // Set only once the hook is in sys.path_hooks, so a failed attempt leaves it null and the next
  // call starts again.
  static PyObject* hook = nullptr;
  if (hook != nullptr) return hook;
  PyTypeObject* type = hook_type();
  if (type == nullptr) return nullptr;
  Ref finders = Ref::steal(PyDict_New());
  if (!finders) return nullptr;
  HookObject* h = PyObject_GC_New(HookObject, type);
  if (h == nullptr) return nullptr;
  h->finders = finders.release();
  // Tracked only after the dict is in place, since the collector may visit the object from here
  // on.
  PyObject_GC_Track(reinterpret_cast<PyObject*>(h));
  Ref owned = Ref::steal(reinterpret_cast<PyObject*>(h));
  PyObject* hooks = PySys_GetObject("path_hooks");  // borrowed
  if (hooks == nullptr || !PyList_Check(hooks)) {
    PyErr_SetString(PyExc_ImportError, messages::kNoPathHooks);
    return nullptr;
  }
  // Hooks are asked in list order and the first that raises no ImportError wins, so the front
  // place has this one asked before those already there.
  if (PyList_Insert(hooks, 0, owned.get()) < 0) return nullptr;
  hook = owned.release();  // kept for the life of the process, like the list entry
  return hook;
}

// Creates the finder for `package` and, recursively, for its subpackages, and registers
// each under its path entry (also in sys.path_importer_cache). Returns the path entry list.
Ref register_finders(const char* package, std::span<const ModuleEntry> children) {
  PyObject* hook = path_hook();
  if (hook == nullptr) return Ref();
  Ref entry = path_entry(package);
  if (!entry) return Ref();
  Ref name = Ref::steal(PyUnicode_FromString(package));
  if (!name) return Ref();
  FinderObject* f = PyObject_New(FinderObject, finder_type());
  if (f == nullptr) return Ref();
  // PyObject_New leaves the fields unset and the deallocator clears them, so nothing that can fail
  // may stand between the allocation and these assignments.
  f->package = name.release();
  f->path = Py_NewRef(entry.get());
  f->children = children;
  Ref finder = Ref::steal(reinterpret_cast<PyObject*>(f));
  if (PyDict_SetItem(reinterpret_cast<HookObject*>(hook)->finders, entry.get(), finder.get()) < 0) {
    return Ref();
  }
  // Held: entering the key compares it with the caller's keys, whose __eq__ may replace it.
  Ref cache = Ref::borrow(PySys_GetObject("path_importer_cache"));
  // With the cache filled, an import finds the finder without asking any hook; if the cache is
  // emptied, the hook supplies the same finder again.
  if (cache && PyDict_Check(cache.get()) &&
      PyDict_SetItem(cache.get(), entry.get(), finder.get()) < 0) {
    return Ref();
  }
  for (const ModuleEntry& e : children) {
    // An entry with no children is a plain module, which its parent's finder serves by itself.
    if (e.children.empty()) continue;
    std::string sub = std::string(package) + "." + e.name;
    // Only success matters here: the subpackage's own path list is built when finder_find_spec is
    // asked for it.
    if (!register_finders(sub.c_str(), e.children)) return Ref();
  }
  return list_of(entry.get());
}

// A null `search_path` means a plain module. For a package, is_package makes the spec a package's
// with an empty search list, which is then replaced by `search_path`.
Ref module_spec(PyObject* fullname, PyObject* loader, PyObject* search_path) {
  Ref spec_type = import_attr("importlib.machinery", "ModuleSpec");
  if (!spec_type) return Ref();
  Ref args = Ref::steal(PyTuple_Pack(2, fullname, loader));
  if (!args) return Ref();
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs) return Ref();
  if (search_path && PyDict_SetItemString(kwargs.get(), "is_package", Py_True) < 0) return Ref();
  Ref spec = Ref::steal(PyObject_Call(spec_type.get(), args.get(), kwargs.get()));
  if (!spec) return Ref();
  if (search_path &&
      PyObject_SetAttrString(spec.get(), "submodule_search_locations", search_path) < 0) {
    return Ref();
  }
  return spec;
}

// find_spec(fullname, target=None)
PyObject* finder_find_spec(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 2 || !PyUnicode_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, messages::kFindSpecUsage);
    return nullptr;
  }
  FinderObject* f = as_finder(self);
  const ModuleEntry* e = find_child(f, args[0]);
  if (e == nullptr) Py_RETURN_NONE;
  Ref search;
  if (!e->children.empty()) {
    // The same text as path_entry gives for this name, under which register_finders registered the
    // subpackage's finder.
    Ref entry = Ref::steal(PyUnicode_FromFormat("<extension package %U>", args[0]));
    if (!entry) return nullptr;
    search = list_of(entry.get());
    if (!search) return nullptr;
  }
  return module_spec(args[0], self, search.get()).release();
}

// create_module(spec)
PyObject* finder_create_module(PyObject* self, PyObject* spec) {
  Ref name = attr<"name">(spec);
  if (!name) return nullptr;
  const ModuleEntry* e =
      PyUnicode_Check(name.get()) ? find_child(as_finder(self), name.get()) : nullptr;
  if (e == nullptr) {
    PyErr_Format(PyExc_ImportError, messages::kNoSuchModule, name.get());
    return nullptr;
  }
  // This only creates the module object; its exec slots run later, in finder_exec_module.
  return PyModule_FromDefAndSpec(e->def(), spec);
}

// exec_module(module). A module whose exec slots ran already (importlib.reload) is refused:
// running them again would rebuild its state under callers still using it. Its state memory,
// which the first run allocates, tells.
PyObject* finder_exec_module(PyObject*, PyObject* module) {
  PyModuleDef* def = PyModule_Check(module) ? PyModule_GetDef(module) : nullptr;
  if (def == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, messages::kNotExtensionModule);
    return nullptr;
  }
  // The state also stays allocated when an exec slot failed, so that same module object is refused
  // a second run too.
  if (PyModule_GetState(module) != nullptr) {
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    if (!name) return nullptr;
    PyErr_Format(PyExc_ImportError, messages::kNoReload, name.get());
    return nullptr;
  }
  if (PyModule_ExecDef(module, def) < 0) return nullptr;
  Py_RETURN_NONE;
}

// iter_modules(prefix='') -> list of (name, ispkg), as pkgutil asks of a path entry finder.
PyObject* finder_iter_modules(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  PyObject* prefix = nargs > 0 ? args[0] : nullptr;
  if (nargs > 1 || (prefix && !PyUnicode_Check(prefix))) {
    PyErr_SetString(PyExc_TypeError, messages::kIterModulesUsage);
    return nullptr;
  }
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const ModuleEntry& e : as_finder(self)->children) {
    // Prefix "a.b." and entry "c" give "a.b.c".
    Ref name = prefix ? Ref::steal(PyUnicode_FromFormat("%U%s", prefix, e.name))
                      : Ref::steal(PyUnicode_FromString(e.name));
    if (!name) return nullptr;
    Ref item = Ref::steal(PyTuple_Pack(2, name.get(), e.children.empty() ? Py_False : Py_True));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// There is nothing to drop: the finder answers from its fixed table.
PyObject* finder_invalidate_caches(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* finder_repr(PyObject* self) {
  return PyUnicode_FromFormat("<package finder %U>", as_finder(self)->package);
}

// An instance of a heap type owns a reference to its type, so the type is read first and released
// last, after its tp_free has run. The finder holds only two strings, which can form no cycle, so
// it needs no collector support.
void finder_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_CLEAR(as_finder(self)->package);
  Py_CLEAR(as_finder(self)->path);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef finder_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(finder_find_spec)),
     METH_FASTCALL, nullptr},
    {"create_module", finder_create_module, METH_O, nullptr},
    {"exec_module", finder_exec_module, METH_O, nullptr},
    {"iter_modules",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(finder_iter_modules)),
     METH_FASTCALL, nullptr},
    {"invalidate_caches", finder_invalidate_caches, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot finder_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(finder_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(finder_repr)},
    {Py_tp_methods, finder_methods},
    {0, nullptr},
};

PyType_Spec finder_spec = {"quorvex_extension.PackageFinder", sizeof(FinderObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, finder_slots};

PyTypeObject* finder_type() { return process_type<&finder_spec>(); }

PyObject* hook_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* entry = nullptr;
  if (kwargs != nullptr || !PyArg_UnpackTuple(args, "path_hook", 1, 1, &entry)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, messages::kPathHookUsage);
    return nullptr;
  }
  // A missing key gives null with no exception, and ImportError then tells the import system to
  // try the next hook. An exception from hashing or comparing `entry` is passed on as it is.
  PyObject* finder = PyDict_GetItemWithError(reinterpret_cast<HookObject*>(self)->finders, entry);
  if (finder != nullptr) return Py_NewRef(finder);
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, messages::kNotPackagePath);
  return nullptr;
}

int hook_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<HookObject*>(self)->finders);
  return 0;
}

int hook_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<HookObject*>(self)->finders);
  return 0;
}

void hook_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracked before the dict is released, so that a collection started by that release does not
  // visit a half-dismantled object.
  PyObject_GC_UnTrack(self);
  hook_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot hook_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(hook_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(hook_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(hook_clear)},
    {Py_tp_call, reinterpret_cast<void*>(hook_call)},
    {0, nullptr},
};

PyType_Spec hook_spec = {
    "quorvex_extension.PackagePathHook", sizeof(HookObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, hook_slots};

PyTypeObject* hook_type() { return process_type<&hook_spec>(); }

}  // namespace

// The finder type is made ready first because register_finders uses it without a check. The
// finders are registered before the module is created, and stay registered if creating it fails; a
// further call for the same name replaces them under the same keys.
Ref load_package(const char* fullname, PyModuleDef* def, std::span<const ModuleEntry> children) {
  return Ref::steal(guarded([&]() -> PyObject* {
    if (finder_type() == nullptr || !watch_interpreter_exit()) return nullptr;
    Ref path = register_finders(fullname, children);
    if (!path) return nullptr;
    Ref module = create_module(fullname, def, path.get());
    return module.release();
  }));
}

}  // namespace qx
