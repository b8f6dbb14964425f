// quorvex.sdk.engines.helpers.mixin_lib: four independent mixin classes that work on the
// instance attribute dictionary of the classes that take them: export as nested dictionaries,
// attributes set from keywords and items, item access to attributes, a readable
// representation.
//
// Each class is made as a class statement of the module would make it (type() with a namespace
// of our functions), so a caller combines it freely with dict, object or any other base, and
// its instances pickle and copy like those of any class.
#include <span>
#include <vector>

#include "common/errors.h"
#include "common/mapping.h"
#include "common/messages.h"
#include "common/module_frame.h"
#include "helpers/modules.h"

namespace qx::helpers {
namespace {

Ref instance_dict(PyObject* self) { return attr<"__dict__">(self); }

// text.startswith("_"), the host's own for a key that is not a str.
int is_private(PyObject* key) {
  if (PyUnicode_Check(key)) {
    return PyUnicode_GET_LENGTH(key) > 0 && PyUnicode_READ_CHAR(key, 0) == '_';
  }
  PyObject* underscore = interned<"_">();
  if (underscore == nullptr) return -1;
  Ref answer = call_method<"startswith">(key, underscore);
  return answer ? PyObject_IsTrue(answer.get()) : -1;
}

// ---------------------------------------------------------------------------------------------
// ToDictMixin

// to_dict(self): self._traverse_dict(self.__dict__)
PyObject* to_dict(PyObject*, PyObject* const* args, Py_ssize_t) {
  Ref attributes = instance_dict(args[0]);
  if (!attributes) return nullptr;
  return call_method<"_traverse_dict">(args[0], attributes.get()).release();
}

// _traverse_dict(self, attributes): {key: self._traverse(key, value) for attributes.items()}
PyObject* traverse_dict(PyObject*, PyObject* const* args, Py_ssize_t) {
  PyObject* self = args[0];
  Ref output = Ref::steal(PyDict_New());
  if (!output) return nullptr;
  bool ok = for_each_item(args[1], [&](PyObject* key, PyObject* value) {
    Ref converted = call_method<"_traverse">(self, key, value);
    return converted && PyDict_SetItem(output.get(), key, converted.get()) == 0;
  });
  return ok ? output.release() : nullptr;
}

// _traverse(self, key, value): the first rule that matches: a ToDictMixin exports itself, a
// dict becomes a new dict, a list or set a new list, any other object with a __dict__ the dict
// of its attributes; everything else stays as it is.
PyObject* traverse(PyObject* module, PyObject* const* args, Py_ssize_t) {
  PyObject* self = args[0];
  PyObject* key = args[1];
  PyObject* value = args[2];
  Ref mixin = lookup<"ToDictMixin">(module);
  if (!mixin) return nullptr;
  int is_mixin = PyObject_IsInstance(value, mixin.get());
  if (is_mixin < 0) return nullptr;
  if (is_mixin) return call_method<"to_dict">(value).release();
  if (PyDict_Check(value)) return call_method<"_traverse_dict">(self, value).release();
  if (PyList_Check(value) || PySet_Check(value)) {
    Ref it = Ref::steal(PyObject_GetIter(value));
    if (!it) return nullptr;
    Ref items = Ref::steal(PyList_New(0));
    if (!items) return nullptr;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
      Ref converted = call_method<"_traverse">(self, key, item.get());
      if (!converted || PyList_Append(items.get(), converted.get()) < 0) return nullptr;
    }
    return PyErr_Occurred() ? nullptr : items.release();
  }
  Ref attributes = instance_dict(value);
  if (attributes) return call_method<"_traverse_dict">(self, attributes.get()).release();
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
  PyErr_Clear();
  return Py_NewRef(value);
}

// ---------------------------------------------------------------------------------------------
// AttribMixin

// __init__(self, **kwargs): self[key] = value for each keyword in the caller's order, through
// the instance's own item assignment; stops at the first that fails.
PyObject* attrib_init(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  static Signature* signature = [] {
    auto* s = new Signature();  // kept for the life of the process, as the method is
    return s->parse("self, **kwargs") ? s : nullptr;
  }();
  PyObject* qualname = interned<"AttribMixin.__init__">();
  if (signature == nullptr || qualname == nullptr) return nullptr;
  std::vector<PyObject*> bound;
  Ref kwargs;
  if (!signature->bind(qualname, args, nargsf, kwnames, bound, &kwargs)) return nullptr;
  PyObject* self = bound[0];
  bool ok = for_each_item(kwargs.get(), [&](PyObject* key, PyObject* value) {
    return PyObject_SetItem(self, key, value) == 0;
  });
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

// __setitem__(self, key, item): a private key is refused; otherwise the attribute is set
// through __setattr__ when it is missing or unequal to `item` (`current != item`, with no
// shortcut for the very object already stored).
PyObject* attrib_setitem(PyObject*, PyObject* const* args, Py_ssize_t) {
  PyObject* self = args[0];
  PyObject* key = args[1];
  PyObject* item = args[2];
  int is_private_key = is_private(key);
  if (is_private_key < 0) return nullptr;
  if (is_private_key) {
    PyErr_SetString(PyExc_KeyError, messages::kPrivateKey);
    return nullptr;
  }
  Ref current = Ref::steal(PyObject_GetAttr(self, key));
  if (current) {
    Ref differs = Ref::steal(PyObject_RichCompare(current.get(), item, Py_NE));
    if (!differs) return nullptr;
    int changed = PyObject_IsTrue(differs.get());
    if (changed < 0) return nullptr;
    if (!changed) Py_RETURN_NONE;
  } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
  } else {
    return nullptr;
  }
  return call_method<"__setattr__">(self, key, item).release();
}

// ---------------------------------------------------------------------------------------------
// MappingMixin

// __getitem__(self, key): self.__dict__.get(key, None)
PyObject* mapping_getitem(PyObject*, PyObject* const* args, Py_ssize_t) {
  Ref attributes = instance_dict(args[0]);
  if (!attributes) return nullptr;
  if (!PyDict_Check(attributes.get())) {
    return call_method<"get">(attributes.get(), args[1], Py_None).release();
  }
  PyObject* found = PyDict_GetItemWithError(attributes.get(), args[1]);  // borrowed
  if (found == nullptr && PyErr_Occurred()) return nullptr;
  return Py_NewRef(found ? found : Py_None);
}

// __setitem__(self, key, value): self.__dict__[key] = value, past any __setattr__.
PyObject* mapping_setitem(PyObject*, PyObject* const* args, Py_ssize_t) {
  Ref attributes = instance_dict(args[0]);
  if (!attributes || PyObject_SetItem(attributes.get(), args[1], args[2]) < 0) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// ReprMixin

// The text without the commas and blanks that end it (str.rstrip(", ")).
Ref strip_separators(PyObject* text) {
  Py_ssize_t end = PyUnicode_GET_LENGTH(text);
  while (end > 0) {
    Py_UCS4 c = PyUnicode_READ_CHAR(text, end - 1);
    if (c != ',' && c != ' ') break;
    --end;
  }
  return Ref::steal(PyUnicode_Substring(text, 0, end));
}

// __repr__(self): "ClassName(name=value, ...)" over the public entries of __dict__, name and
// value each formatted with an empty format spec, the trailing separators stripped.
PyObject* repr(PyObject*, PyObject* const* args, Py_ssize_t) {
  PyObject* self = args[0];
  Ref cls = attr<"__class__">(self);
  if (!cls) return nullptr;
  Ref name = attr<"__name__">(cls.get());
  if (!name) return nullptr;
  Ref attributes = instance_dict(self);
  if (!attributes) return nullptr;
  Ref pieces = Ref::steal(PyList_New(0));
  Ref empty = Ref::steal(PyUnicode_FromStringAndSize(nullptr, 0));
  Ref equals = Ref::steal(PyUnicode_FromString("="));
  Ref separator = Ref::steal(PyUnicode_FromString(", "));
  Ref open = Ref::steal(PyUnicode_FromString("("));
  if (!pieces || !empty || !equals || !separator || !open) return nullptr;
  auto add = [&](PyObject* piece) { return PyList_Append(pieces.get(), piece) == 0; };
  if (!add(name.get()) || !add(open.get())) return nullptr;
  bool ok = for_each_item(attributes.get(), [&](PyObject* key, PyObject* value) {
    int hidden = is_private(key);
    if (hidden != 0) return hidden > 0;
    Ref key_text = Ref::steal(PyObject_Format(key, empty.get()));
    if (!key_text) return false;
    Ref value_text = Ref::steal(PyObject_Format(value, empty.get()));
    return value_text && add(key_text.get()) && add(equals.get()) && add(value_text.get()) &&
           add(separator.get());
  });
  if (!ok) return nullptr;
  Ref text = Ref::steal(PyUnicode_Join(empty.get(), pieces.get()));
  if (!text) return nullptr;
  Ref stripped = strip_separators(text.get());
  if (!stripped) return nullptr;
  return PyUnicode_FromFormat("%U)", stripped.get());
}

// ---------------------------------------------------------------------------------------------
// The classes

constexpr FunctionDef kToDict[] = {
    {.name = "to_dict",
     .params = "self",
     .annotations = "return: dict",
     .kernel = to_dict,
     .qualname = "ToDictMixin.to_dict",
     .doc = "Returns the instance attributes as a new nested dictionary."},
    {.name = "_traverse_dict",
     .params = "self, attributes",
     .annotations = "attributes: dict, return: dict",
     .kernel = traverse_dict,
     .qualname = "ToDictMixin._traverse_dict"},
    {.name = "_traverse",
     .params = "self, key, value",
     .annotations = "key: str, value: Any, return: Any",
     .kernel = traverse,
     .qualname = "ToDictMixin._traverse"},
};

constexpr FunctionDef kAttrib[] = {
    {.name = "__init__",
     .params = "self, **kwargs",
     .raw = attrib_init,
     .qualname = "AttribMixin.__init__"},
    {.name = "__setitem__",
     .params = "self, key, item",
     .annotations = "key: str, item: Any",
     .kernel = attrib_setitem,
     .qualname = "AttribMixin.__setitem__"},
};

constexpr FunctionDef kMapping[] = {
    {.name = "__getitem__",
     .params = "self, key",
     .annotations = "key: str",
     .kernel = mapping_getitem,
     .qualname = "MappingMixin.__getitem__"},
    {.name = "__setitem__",
     .params = "self, key, value",
     .annotations = "key: str, value: Any",
     .kernel = mapping_setitem,
     .qualname = "MappingMixin.__setitem__"},
};

constexpr FunctionDef kRepr[] = {
    {.name = "__repr__",
     .params = "self",
     .annotations = "return: str",
     .kernel = repr,
     .qualname = "ReprMixin.__repr__"},
};

// class <name>: with the rows as its methods, bound on the module.
bool add_mixin(PyObject* module, const char* name, std::span<const FunctionDef> methods) {
  Ref ns = Ref::steal(PyDict_New());
  Ref bases = Ref::steal(PyTuple_New(0));
  if (!ns || !bases) return false;
  for (const FunctionDef& row : methods) {
    Ref method = function_from_row(module, row);
    if (!method || PyDict_SetItemString(ns.get(), row.name, method.get()) < 0) return false;
  }
  Ref cls = new_class(module, name, bases.get(), ns.get());
  return cls && add_object(module, name, cls.get());
}

int setup(PyObject* module) {
  return add_mixin(module, "ToDictMixin", kToDict) && add_mixin(module, "AttribMixin", kAttrib) &&
                 add_mixin(module, "MappingMixin", kMapping) &&
                 add_mixin(module, "ReprMixin", kRepr)
             ? 0
             : -1;
}

constexpr ModuleSpec kSpec = {
    .name = "quorvex.sdk.engines.helpers.mixin_lib",
    .header = "from typing import Any",
    .setup = setup,
};

}  // namespace

PyModuleDef* mixin_lib_def() { return module_def<kSpec>(); }

}  // namespace qx::helpers
