#include "common/module.h"
#include "common/messages.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/module_state.h"
#include "common/names.h"

namespace qx {

namespace {

Ref new_spec(const char* fullname, bool is_package) {
  Ref spec_type = import_attr("importlib.machinery", "ModuleSpec");
  if (!spec_type) return Ref();
  Ref name = Ref::steal(PyUnicode_FromString(fullname));
  if (!name) return Ref();
  Ref args = Ref::steal(PyTuple_Pack(2, name.get(), Py_None));
  if (!args) return Ref();
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs) return Ref();
  if (is_package && PyDict_SetItemString(kwargs.get(), "is_package", Py_True) < 0) return Ref();
  return Ref::steal(PyObject_Call(spec_type.get(), args.get(), kwargs.get()));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits "a b c" at runs of blanks.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (!(s = trim(s)).empty()) {
    size_t end = s.find_first_of(" \t");
    out.push_back(s.substr(0, end));
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  return out;
}

bool malformed_header(std::string_view line) {
  PyErr_Format(PyExc_SystemError, messages::kMalformedHeader, static_cast<int>(line.size()),
               line.data());
  return false;
}

// `log = Logger(name=__name__)`: the module's Logger called with the module's full name.
bool bind_logger(PyObject* module) {
  Ref logger = lookup<"Logger">(module);
  if (!logger) return false;
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  PyObject* name = interned<"name">();
  if (name == nullptr) return false;
  Ref kwnames = Ref::steal(PyTuple_Pack(1, name));
  if (!kwnames) return false;
  PyObject* args[] = {module_name.get()};
  Ref log = Ref::steal(PyObject_Vectorcall(logger.get(), args, 0, kwnames.get()));
  return add_object(module, "log", log.get());
}

bool run_header_line(PyObject* module, std::string_view line) {
  if (line == "log = Logger(name=__name__)") return bind_logger(module);
  std::vector<std::string_view> w = words(line);
  if (w.size() >= 2 && w[0] == "import") {
    std::string name(w[1]);
    if (w.size() == 4 && w[2] == "as") {
      return import_module_as(module, name.c_str(), std::string(w[3]).c_str());
    }
    if (w.size() != 2) return malformed_header(line);
    // `import a.b` binds `a`, with a.b imported.
    Ref imported = Ref::steal(PyImport_ImportModule(name.c_str()));
    if (!imported) return false;
    std::string top = name.substr(0, name.find('.'));
    return import_module_as(module, top.c_str(), top.c_str());
  }
  if (w.size() >= 4 && w[0] == "from" && w[2] == "import") {
    std::string from(w[1]);
    size_t at = line.find(" import ");
    std::string_view rest = line.substr(at + 8);
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      // `name` or `name as other`
      std::vector<std::string_view> item = words(rest.substr(0, comma));
      bool renamed = item.size() == 3 && item[1] == "as";
      if (item.size() != 1 && !renamed) return malformed_header(line);
      std::string name(item[0]);
      std::string as(renamed ? item[2] : item[0]);
      if (!add_object(module, as.c_str(), import_from(from.c_str(), name.c_str()).get())) {
        return false;
      }
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return true;
  }
  return malformed_header(line);
}

}  // namespace

bool run_header(PyObject* module, const char* header) {
  return guarded([&]() -> int {
           std::string_view text(header);
           while (!text.empty()) {
             size_t end = text.find('\n');
             std::string_view line = trim(text.substr(0, end));
             text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
             if (!line.empty() && !run_header_line(module, line)) return -1;
           }
           return 0;
         }) == 0;
}

Ref import_attr(const char* module, const char* attr) {
  Ref m = Ref::steal(PyImport_ImportModule(module));
  if (!m) return Ref();
  return attr_text(m.get(), attr);
}

Ref import_from(const char* module, const char* name) {
  Ref m = Ref::steal(PyImport_ImportModule(module));
  if (!m) return Ref();
  Ref value = attr_text(m.get(), name);
  if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
  PyErr_Clear();
  std::string sub = std::string(module) + "." + name;
  Ref submodule = Ref::steal(PyImport_ImportModule(sub.c_str()));
  if (submodule) return submodule;
  if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return Ref();
  PyErr_Clear();
  Ref file = attr<"__file__">(m.get());
  if (!file || file.get() == Py_None) {
    PyErr_Clear();
    file = Ref::steal(PyUnicode_FromString("unknown location"));
    if (!file) return Ref();
  }
  PyErr_Format(PyExc_ImportError, messages::kCannotImportName, name, module, file.get());
  return Ref();
}

bool import_module_as(PyObject* module, const char* name, const char* as) {
  return add_object(module, as, Ref::steal(PyImport_ImportModule(name)).get());
}

bool add_object(PyObject* module, const char* name, PyObject* value) {
  return value != nullptr && PyObject_SetAttrString(module, name, value) == 0;
}

namespace {

// __reduce__(self) of a class whose one instance is a module global: the global's name, the
// function's own `self`.
PyObject* reduce_to_global(PyObject* global_name, PyObject* const*, Py_ssize_t) {
  return Py_NewRef(global_name);
}

constexpr FunctionDef kReduceToGlobal = {
    .name = "__reduce__",
    .params = "self, /",
    .kernel = reduce_to_global,
    .doc = "Pickled as a reference to the module's global of this object."};

// Makes the class `class_name` of the module's one instance `global` pickle by reference: it
// gets a __reduce__ naming `global` in its namespace `ns`, and the functions of ours in `ns` (a
// static method's included), whose qualified names "Class.name" lead nowhere as the class is no
// module global, are reached as `global.__class__.name`.
bool refer_to_global(PyObject* ns, PyObject* module_name, PyObject* class_name,
                     const char* global) {
  Ref global_name = Ref::steal(PyUnicode_InternFromString(global));
  if (!global_name) return false;
  Ref reduce = new_function(kReduceToGlobal, global_name.get(), module_name);
  if (!reduce) return false;
  Ref qualname = Ref::steal(PyUnicode_FromFormat("%U.__reduce__", class_name));
  if (!qualname || PyObject_SetAttrString(reduce.get(), "__qualname__", qualname.get()) < 0 ||
      PyDict_SetItemString(ns, kReduceToGlobal.name, reduce.get()) < 0) {
    return false;
  }
  Ref items = Ref::steal(PyDict_Items(ns));
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* name = PyTuple_GET_ITEM(item, 0);
    Ref value = Ref::borrow(PyTuple_GET_ITEM(item, 1));
    if (Py_IS_TYPE(value.get(), &PyStaticMethod_Type)) {
      value = attr<"__func__">(value.get());
      if (!value) return false;
    }
    if (!is_function(value.get())) continue;
    Ref path = Ref::steal(PyUnicode_FromFormat("%U.__class__.%U", global_name.get(), name));
    if (!path || !set_binding(value.get(), module_name, path.get())) return false;
  }
  return true;
}

}  // namespace

Ref new_class(PyObject* module, const char* name, PyObject* bases, PyObject* namespace_,
              const char* instance_global) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return Ref();
  Ref class_name = Ref::steal(PyUnicode_FromString(name));
  if (!class_name) return Ref();
  if (PyDict_SetItemString(namespace_, "__module__", module_name.get()) < 0 ||
      PyDict_SetItemString(namespace_, "__qualname__", class_name.get()) < 0) {
    return Ref();
  }
  if (instance_global != nullptr &&
      !refer_to_global(namespace_, module_name.get(), class_name.get(), instance_global)) {
    return Ref();
  }
  // type(name, bases, ns) finds the most derived metaclass of the bases and defers to it.
  PyObject* args[] = {class_name.get(), bases, namespace_};
  return Ref::steal(
      PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), args, 3, nullptr));
}

Ref create_module(const char* fullname, PyModuleDef* def, PyObject* path) {
  const char* dot = std::strrchr(fullname, '.');
  std::string parent_name = dot ? std::string(fullname, dot) : std::string();
  const char* child_name = dot ? dot + 1 : fullname;

  Ref parent;
  if (!parent_name.empty()) {
    parent = Ref::steal(PyImport_ImportModule(parent_name.c_str()));
    if (!parent) return Ref();
  }
  Ref spec = new_spec(fullname, path != nullptr);
  if (!spec) return Ref();
  if (path != nullptr &&
      PyObject_SetAttrString(spec.get(), "submodule_search_locations", path) < 0) {
    return Ref();
  }
  Ref module = Ref::steal(PyModule_FromDefAndSpec(def, spec.get()));
  if (!module) return Ref();
  Ref package = Ref::steal(PyUnicode_FromString(path ? fullname : parent_name.c_str()));
  if (!package) return Ref();
  if (PyObject_SetAttrString(module.get(), "__package__", package.get()) < 0 ||
      PyObject_SetAttrString(module.get(), "__spec__", spec.get()) < 0) {
    return Ref();
  }
  if (path != nullptr && PyObject_SetAttrString(module.get(), "__path__", path) < 0) {
    return Ref();
  }
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  if (PyDict_SetItemString(modules, fullname, module.get()) < 0) return Ref();
  if (PyModule_ExecDef(module.get(), def) < 0) {
    Ref exc = fetch_exception();
    if (PyDict_DelItemString(modules, fullname) < 0) PyErr_Clear();
    restore_exception(std::move(exc));
    return Ref();
  }
  if (parent && PyObject_SetAttrString(parent.get(), child_name, module.get()) < 0) {
    Ref exc = fetch_exception();
    if (PyDict_DelItemString(modules, fullname) < 0) PyErr_Clear();
    restore_exception(std::move(exc));
    return Ref();
  }
  return module;
}

Ref load_global(PyObject* module, PyObject* name) {
  PyObject* globals = PyModule_GetDict(module);  // borrowed
  if (globals == nullptr) return Ref();
  PyObject* found = PyDict_GetItemWithError(globals, name);
  if (found != nullptr) return Ref::borrow(found);
  if (PyErr_Occurred()) return Ref();
#if PY_VERSION_HEX >= 0x030D0000
  Ref builtins = Ref::steal(PyEval_GetFrameBuiltins());
#else
  Ref builtins = Ref::borrow(PyEval_GetBuiltins());
#endif
  if (builtins) {
    found = PyDict_GetItemWithError(builtins.get(), name);
    if (found != nullptr) return Ref::borrow(found);
    if (PyErr_Occurred()) return Ref();
  }
  // The host's NameError also carries the missing name.
  PyErr_Format(PyExc_NameError, messages::kNameNotDefined, name);
  Ref exc = fetch_exception();
  if (exc && PyObject_SetAttrString(exc.get(), "name", name) < 0) return Ref();
  restore_exception(std::move(exc));
  return Ref();
}

namespace detail {

Ref read_path_now(PyObject* module, LookupCache* cache, PyObject* const* parts, size_t count,
                  size_t slot) {
  // While every step is a plain dict hit (the module's own namespace, then those of exact
  // modules: a module's attribute that is in its namespace is that entry; no other attribute
  // of the module type has a plain name), the trail holds the namespaces the read goes
  // through, entered before each is read, and the cache may remember what the read gave.
  LookupCache::Trail trail;
  PyObject* globals = PyModule_GetDict(module);  // borrowed
  if (globals == nullptr) return Ref();
  bool plain = cache != nullptr && trail.enter(globals, module);
  PyObject* found = PyDict_GetItemWithError(globals, parts[0]);
  if (found == nullptr && PyErr_Occurred()) return Ref();
  Ref value;
  if (found != nullptr) {
    value = Ref::borrow(found);
  } else {
    plain = false;
    value = load_global(module, parts[0]);
  }
  for (size_t i = 1; value && i < count; ++i) {
    // `value` holds the module, and with it its namespace, while the namespace is read.
    PyObject* names = PyModule_CheckExact(value.get()) ? PyModule_GetDict(value.get()) : nullptr;
    found = nullptr;
    if (names != nullptr && PyDict_CheckExact(names)) {
      plain = plain && trail.enter(names, value.get());
      found = PyDict_GetItemWithError(names, parts[i]);
    }
    if (found != nullptr) {
      value = Ref::borrow(found);
      continue;
    }
    if (PyErr_Occurred()) return Ref();
    plain = false;
    value = Ref::steal(PyObject_GetAttr(value.get(), parts[i]));
  }
  // The read ran a caller's code if a key compared; the cache is the module's for as long as
  // its state is, which that code may have cleared.
  if (value && plain && (cache = lookup_cache(module)) != nullptr) {
    cache->store(slot, value.get(), std::move(trail));
  }
  return value;
}

}  // namespace detail

}  // namespace qx
