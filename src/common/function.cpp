#include "common/function.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/annotations.h"
#include "common/errors.h"
#include "common/module.h"
#include "common/members.h"

namespace qx {

// ---------------------------------------------------------------------------------------------
// Parameter lists

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A default written in the parameter list; null with SystemError when it is not one of the
// few literal forms we allow.
Ref parse_default(std::string_view text) {
  if (text == "None") return Ref::borrow(Py_None);
  if (text == "True") return Ref::borrow(Py_True);
  if (text == "False") return Ref::borrow(Py_False);
  if (text == "()") return Ref::steal(PyTuple_New(0));
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
      text.back() == text.front()) {
    return Ref::steal(PyUnicode_FromStringAndSize(text.data() + 1,
                                                  static_cast<Py_ssize_t>(text.size() - 2)));
  }
  std::string literal(text);
  bool is_float = literal.find_first_of(".eE") != std::string::npos;
  if (is_float) {
    Ref str = Ref::steal(PyUnicode_FromStringAndSize(literal.data(),
                                                     static_cast<Py_ssize_t>(literal.size())));
    if (!str) return Ref();
    return Ref::steal(PyFloat_FromString(str.get()));
  }
  char* end = nullptr;
  Ref value = Ref::steal(PyLong_FromString(literal.c_str(), &end, 10));
  if (value && end != nullptr && *end != '\0') {
    PyErr_Format(PyExc_SystemError, "bad default in parameter list: %s", literal.c_str());
    return Ref();
  }
  return value;
}

// The first comma of `text` that is not inside a quoted default (sep=',').
size_t find_separator(std::string_view text) {
  char quote = '\0';
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote != '\0') {
      if (c == quote) quote = '\0';
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ',') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool Signature::parse(const char* text) {
  params_.clear();
  std::string_view rest(text);
  bool keyword_only = false;
  bool seen_default = false;
  while (!rest.empty()) {
    size_t comma = find_separator(rest);
    std::string_view item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    if (item == "/") {
      for (auto& p : params_) p.kind = ParamKind::PositionalOnly;
      continue;
    }
    if (item == "*") {
      keyword_only = true;
      continue;
    }
    Param p;
    p.kind = keyword_only ? ParamKind::KeywordOnly : ParamKind::PositionalOrKeyword;
    if (item.starts_with("**")) {
      p.kind = ParamKind::VarKeyword;
      item.remove_prefix(2);
    } else if (item.starts_with("*")) {
      p.kind = ParamKind::VarPositional;
      item.remove_prefix(1);
      keyword_only = true;
    }
    size_t eq = item.find('=');
    std::string_view name = trim(item.substr(0, eq));
    if (eq != std::string_view::npos) {
      p.default_value = parse_default(trim(item.substr(eq + 1)));
      if (!p.default_value) return false;
      if (p.kind != ParamKind::KeywordOnly) seen_default = true;
    } else if (seen_default && p.kind == ParamKind::PositionalOrKeyword) {
      PyErr_Format(PyExc_SystemError, "non-default parameter after default: %s", text);
      return false;
    }
    p.name = Ref::steal(
        PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!p.name) return false;
    PyUnicode_InternInPlace(reinterpret_cast<PyObject**>(&p.name));
    params_.push_back(std::move(p));
  }
  // Order: named positional first, then keyword-only; *args and **kwargs are listed apart.
  named_ = positional_ = required_positional_ = 0;
  varargs_ = varkw_ = false;
  for (const auto& p : params_) {
    switch (p.kind) {
      case ParamKind::PositionalOnly:
      case ParamKind::PositionalOrKeyword:
        ++positional_;
        ++named_;
        if (!p.default_value) ++required_positional_;
        break;
      case ParamKind::KeywordOnly:
        ++named_;
        break;
      case ParamKind::VarPositional:
        varargs_ = true;
        break;
      case ParamKind::VarKeyword:
        varkw_ = true;
        break;
    }
  }
  return true;
}

void Signature::clear_defaults() noexcept {
  for (auto& p : params_) {
    if (p.default_value) p.default_value = Ref::borrow(Py_None);
  }
}

bool Signature::set_default(PyObject* name, PyObject* value) {
  for (auto& p : params_) {
    if (p.default_value && PyUnicode_Compare(p.name.get(), name) == 0) {
      p.default_value = Ref::borrow(value);
      return true;
    }
  }
  return false;
}

namespace {

// The named parameters in binding order (positional ones, then keyword-only).
const Signature::Param* named_param(const std::vector<Signature::Param>& params, Py_ssize_t i) {
  Py_ssize_t k = 0;
  for (const auto& p : params) {
    if (p.kind == ParamKind::VarPositional || p.kind == ParamKind::VarKeyword) continue;
    if (k++ == i) return &p;
  }
  return nullptr;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'" as the host writes lists of missing names.
Ref join_names(const std::vector<PyObject*>& names) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return Ref();
  for (PyObject* n : names) {
    Ref r = Ref::steal(PyObject_Repr(n));
    if (!r || PyList_Append(list.get(), r.get()) < 0) return Ref();
  }
  Py_ssize_t len = PyList_GET_SIZE(list.get());
  if (len == 1) return Ref::borrow(PyList_GET_ITEM(list.get(), 0));
  if (len == 2) {
    return Ref::steal(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(list.get(), 0),
                                           PyList_GET_ITEM(list.get(), 1)));
  }
  Ref tail = Ref::steal(PyUnicode_FromFormat("%U, and %U", PyList_GET_ITEM(list.get(), len - 2),
                                             PyList_GET_ITEM(list.get(), len - 1)));
  if (!tail || PyList_SetSlice(list.get(), len - 2, len, nullptr) < 0) return Ref();
  if (PyList_Append(list.get(), tail.get()) < 0) return Ref();
  Ref sep = Ref::steal(PyUnicode_FromString(", "));
  if (!sep) return Ref();
  return Ref::steal(PyUnicode_Join(sep.get(), list.get()));
}

void raise_missing(PyObject* qualname, const char* kind, const std::vector<PyObject*>& names) {
  Ref joined = join_names(names);
  if (!joined) return;
  PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", qualname,
               static_cast<Py_ssize_t>(names.size()), kind, names.size() == 1 ? "" : "s",
               joined.get());
}

bool same_name(PyObject* a, PyObject* b) {
  if (a == b) return true;
  return PyUnicode_Compare(a, b) == 0;
}

}  // namespace

bool Signature::bind(PyObject* qualname, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                     std::vector<PyObject*>& out, Ref* kwargs) const {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t extra = nargs > positional_ ? nargs - positional_ : 0;
  out.assign(static_cast<size_t>(named_ + (varargs_ ? extra : 0)), nullptr);
  for (Py_ssize_t i = 0; i < nargs && i < positional_; ++i) out[i] = args[i];
  if (varargs_) {
    for (Py_ssize_t i = 0; i < extra; ++i) out[named_ + i] = args[positional_ + i];
  }
  if (varkw_ && kwargs != nullptr) {
    *kwargs = Ref::steal(PyDict_New());
    if (!*kwargs) return false;
  }
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  std::vector<PyObject*> posonly_as_keyword;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = args[nargs + k];
    Py_ssize_t found = -1;
    bool is_posonly_name = false;
    for (Py_ssize_t i = 0; i < named_; ++i) {
      const Param* p = named_param(params_, i);
      if (!same_name(p->name.get(), key)) continue;
      if (p->kind == ParamKind::PositionalOnly) {
        is_posonly_name = true;
      } else {
        found = i;
      }
      break;
    }
    if (found < 0) {
      if (varkw_) {
        if (kwargs != nullptr && PyDict_SetItem(kwargs->get(), key, value) < 0) return false;
        continue;
      }
      if (is_posonly_name) {
        posonly_as_keyword.push_back(key);
        continue;
      }
      PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname,
                   key);
      return false;
    }
    if (out[found] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname, key);
      return false;
    }
    out[found] = value;
  }
  if (!posonly_as_keyword.empty()) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return false;
    for (PyObject* n : posonly_as_keyword) {
      if (PyList_Append(list.get(), n) < 0) return false;
    }
    Ref sep = Ref::steal(PyUnicode_FromString(", "));
    if (!sep) return false;
    Ref joined = Ref::steal(PyUnicode_Join(sep.get(), list.get()));
    if (!joined) return false;
    PyErr_Format(PyExc_TypeError,
                 "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                 qualname, joined.get());
    return false;
  }
  if (nargs > positional_ && !varargs_) {
    Py_ssize_t defaults = positional_ - required_positional_;
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t i = positional_; i < named_; ++i) kwonly_given += out[i] != nullptr;
    Ref sig = defaults ? Ref::steal(PyUnicode_FromFormat("from %zd to %zd", required_positional_,
                                                         positional_))
                       : Ref::steal(PyUnicode_FromFormat("%zd", positional_));
    if (!sig) return false;
    Ref kwonly_sig = kwonly_given
                         ? Ref::steal(PyUnicode_FromFormat(
                               " positional argument%s (and %zd keyword-only argument%s)",
                               nargs != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : ""))
                         : Ref::steal(PyUnicode_FromString(""));
    if (!kwonly_sig) return false;
    bool plural = defaults ? true : positional_ != 1;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given",
                 qualname, sig.get(), plural ? "s" : "", nargs, kwonly_sig.get(),
                 nargs == 1 && !kwonly_given ? "was" : "were");
    return false;
  }
  std::vector<PyObject*> missing;
  for (Py_ssize_t i = 0; i < positional_; ++i) {
    if (out[i] != nullptr) continue;
    const Param* p = named_param(params_, i);
    if (p->default_value) {
      out[i] = p->default_value.get();
    } else {
      missing.push_back(p->name.get());
    }
  }
  if (!missing.empty()) {
    // The host reports the missing positionals before filling any default, but only names
    // the required ones, which is what the loop above collected.
    raise_missing(qualname, "positional", missing);
    return false;
  }
  for (Py_ssize_t i = positional_; i < named_; ++i) {
    if (out[i] != nullptr) continue;
    const Param* p = named_param(params_, i);
    if (p->default_value) {
      out[i] = p->default_value.get();
    } else {
      missing.push_back(p->name.get());
    }
  }
  if (!missing.empty()) {
    raise_missing(qualname, "keyword-only", missing);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The function type

namespace {

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  Kernel kernel;
  RawKernel raw;
  Signature* sig;
  PyObject* self;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* dict;
  PyObject* annotations;
  PyObject* weakrefs;
};

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// Runs the kernel straight from a positional call when no binding pass is needed: every
// named parameter given, or only trailing defaults missing. False when binding is needed.
bool call_direct(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject** result) {
  const Signature& s = *f->sig;
  if (f->kernel == nullptr || s.named() != s.positional()) return false;
  if (nargs == s.named() || (s.has_varargs() && nargs > s.named())) {
    *result = guarded([&] { return f->kernel(f->self, args, nargs); });
    return true;
  }
  std::array<PyObject*, 16> full{};
  if (nargs < s.named() && nargs >= s.required_positional() &&
      s.named() <= static_cast<Py_ssize_t>(full.size())) {
    const auto& params = s.params();
    for (Py_ssize_t i = 0; i < s.named(); ++i) {
      full[i] = i < nargs ? args[i] : params[i].default_value.get();
    }
    *result = guarded([&] { return f->kernel(f->self, full.data(), s.named()); });
    return true;
  }
  return false;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  FunctionObject* f = as_function(callable);
  if (f->raw != nullptr) {
    return guarded([&] { return f->raw(f->self, args, nargsf, kwnames); });
  }
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject* result = nullptr;
  if (kwnames == nullptr && call_direct(f, args, nargs, &result)) return result;
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> bound;
    Ref kwargs;
    if (!f->sig->bind(f->qualname, args, nargsf, kwnames, bound, &kwargs)) return nullptr;
    return f->kernel(f->self, bound.data(), static_cast<Py_ssize_t>(bound.size()));
  });
}

int function_traverse(PyObject* o, visitproc visit, void* arg) {
  FunctionObject* f = as_function(o);
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(f->self);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->dict);
  Py_VISIT(f->annotations);
  // Defaults set at run time may hold any object (a composed function's functions).
  if (f->sig != nullptr) {
    for (const auto& p : f->sig->params()) Py_VISIT(p.default_value.get());
  }
  return 0;
}

int function_clear(PyObject* o) {
  FunctionObject* f = as_function(o);
  Py_CLEAR(f->self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->annotations);
  if (f->sig != nullptr) f->sig->clear_defaults();
  return 0;
}

void function_dealloc(PyObject* o) {
  PyTypeObject* type = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  // A function may hold another (a wrapper holds what it wraps): the trashcan defers deep
  // chains so that freeing one never recurses without bound.
  Py_TRASHCAN_BEGIN(o, function_dealloc)
  FunctionObject* f = as_function(o);
  if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(o);
  function_clear(o);
  delete f->sig;
  f->sig = nullptr;
  type->tp_free(o);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

PyObject* function_repr(PyObject* o) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(o)->qualname, o);
}

// Placed in a class, a function binds to the instance it is read from, as a Python function
// does; read from the class (or a module) it is the function itself.
PyObject* function_descr_get(PyObject* o, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(o);
  return PyMethod_New(o, obj);
}

PyObject* get_name(PyObject* o, void*) { return Py_NewRef(as_function(o)->name); }
PyObject* get_qualname(PyObject* o, void*) { return Py_NewRef(as_function(o)->qualname); }
PyObject* get_module(PyObject* o, void*) { return Py_NewRef(as_function(o)->module); }
PyObject* get_doc(PyObject* o, void*) { return Py_NewRef(as_function(o)->doc); }

int set_str_field(PyObject*& field, PyObject* value, const char* what) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_XSETREF(field, Py_NewRef(value));
  return 0;
}

int set_name(PyObject* o, PyObject* v, void*) {
  return set_str_field(as_function(o)->name, v, "__name__");
}
int set_qualname(PyObject* o, PyObject* v, void*) {
  return set_str_field(as_function(o)->qualname, v, "__qualname__");
}
int set_module(PyObject* o, PyObject* v, void*) {
  Py_XSETREF(as_function(o)->module, Py_NewRef(v ? v : Py_None));
  return 0;
}
int set_doc(PyObject* o, PyObject* v, void*) {
  Py_XSETREF(as_function(o)->doc, Py_NewRef(v ? v : Py_None));
  return 0;
}

PyObject* get_annotations(PyObject* o, void*) {
  FunctionObject* f = as_function(o);
  if (f->annotations == nullptr) {
    f->annotations = PyDict_New();
    if (f->annotations == nullptr) return nullptr;
  }
  return Py_NewRef(f->annotations);
}

int set_annotations_attr(PyObject* o, PyObject* v, void*) {
  if (v == Py_None) v = nullptr;
  if (v != nullptr && !PyDict_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_function(o)->annotations, Py_XNewRef(v));
  return 0;
}

PyObject* get_defaults(PyObject* o, void*) {
  const Signature& s = *as_function(o)->sig;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& p : s.params()) {
    bool positional = p.kind == ParamKind::PositionalOnly ||
                      p.kind == ParamKind::PositionalOrKeyword;
    if (positional && p.default_value && PyList_Append(list.get(), p.default_value.get()) < 0) {
      return nullptr;
    }
  }
  if (PyList_GET_SIZE(list.get()) == 0) Py_RETURN_NONE;
  return PyList_AsTuple(list.get());
}

PyObject* get_kwdefaults(PyObject* o, void*) {
  const Signature& s = *as_function(o)->sig;
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& p : s.params()) {
    if (p.kind == ParamKind::KeywordOnly && p.default_value &&
        PyDict_SetItem(dict.get(), p.name.get(), p.default_value.get()) < 0) {
      return nullptr;
    }
  }
  if (PyDict_GET_SIZE(dict.get()) == 0) Py_RETURN_NONE;
  return dict.release();
}

// inspect.Signature built from the parameter list and __annotations__; inspect looks for
// __signature__ before anything else.
PyObject* get_signature(PyObject* o, void*) {
  FunctionObject* f = as_function(o);
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  if (!inspect) return nullptr;
  Ref parameter = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
  if (!parameter) return nullptr;
  Ref signature = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
  if (!signature) return nullptr;
  static const char* const kKindNames[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD",
                                           "VAR_POSITIONAL", "KEYWORD_ONLY", "VAR_KEYWORD"};
  Ref params = Ref::steal(PyList_New(0));
  if (!params) return nullptr;
  PyObject* annotations = f->annotations;
  for (const auto& p : f->sig->params()) {
    Ref kind = Ref::steal(
        PyObject_GetAttrString(parameter.get(), kKindNames[static_cast<int>(p.kind)]));
    if (!kind) return nullptr;
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return nullptr;
    if (p.default_value && PyDict_SetItemString(kwargs.get(), "default", p.default_value.get()) < 0) {
      return nullptr;
    }
    if (annotations != nullptr) {
      PyObject* a = PyDict_GetItemWithError(annotations, p.name.get());
      if (a == nullptr && PyErr_Occurred()) return nullptr;
      if (a != nullptr && PyDict_SetItemString(kwargs.get(), "annotation", a) < 0) return nullptr;
    }
    Ref args = Ref::steal(PyTuple_Pack(2, p.name.get(), kind.get()));
    if (!args) return nullptr;
    Ref param = Ref::steal(PyObject_Call(parameter.get(), args.get(), kwargs.get()));
    if (!param || PyList_Append(params.get(), param.get()) < 0) return nullptr;
  }
  Ref args = Ref::steal(PyTuple_Pack(1, params.get()));
  if (!args) return nullptr;
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs) return nullptr;
  if (annotations != nullptr) {
    PyObject* r = PyDict_GetItemString(annotations, "return");
    if (r != nullptr && PyDict_SetItemString(kwargs.get(), "return_annotation", r) < 0) {
      return nullptr;
    }
  }
  return PyObject_Call(signature.get(), args.get(), kwargs.get());
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations_attr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "builtins.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

}  // namespace

PyTypeObject* function_type() noexcept {
  // One type per extension for the life of the process; created under the GIL at first use.
  static PyTypeObject* type =
      reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
  return type;
}

Ref new_function(const FunctionDef& def, PyObject* self, PyObject* module_name) noexcept {
  return Ref::steal(guarded([&]() -> PyObject* {
    PyTypeObject* type = function_type();
    if (type == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "function type unavailable");
      return nullptr;
    }
    if ((def.kernel == nullptr) == (def.raw == nullptr)) {
      PyErr_Format(PyExc_SystemError, "function %s needs exactly one kernel", def.name);
      return nullptr;
    }
    auto sig = std::make_unique<Signature>();
    if (!sig->parse(def.params)) return nullptr;
    if (def.kernel != nullptr && sig->has_varkw()) {
      PyErr_Format(PyExc_SystemError, "function %s takes **kwargs: give it a raw kernel",
                   def.name);
      return nullptr;
    }
    Ref name = Ref::steal(PyUnicode_InternFromString(def.name));
    if (!name) return nullptr;
    Ref qualname = def.qualname ? Ref::steal(PyUnicode_InternFromString(def.qualname))
                                : Ref::borrow(name.get());
    if (!qualname) return nullptr;
    Ref doc = def.doc ? Ref::steal(PyUnicode_FromString(def.doc)) : Ref::borrow(Py_None);
    if (!doc) return nullptr;
    FunctionObject* f = PyObject_GC_New(FunctionObject, type);
    if (f == nullptr) return nullptr;
    f->vectorcall = function_vectorcall;
    f->kernel = def.kernel;
    f->raw = def.raw;
    f->sig = sig.release();
    f->self = Py_XNewRef(self);
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = Py_NewRef(module_name ? module_name : Py_None);
    f->doc = doc.release();
    f->dict = nullptr;
    f->annotations = nullptr;
    f->weakrefs = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return reinterpret_cast<PyObject*>(f);
  }));
}

Ref function_from_row(PyObject* module, const FunctionDef& def) noexcept {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return Ref();
  Ref f = new_function(def, module, module_name.get());
  if (!f) return Ref();
  if (def.annotations != nullptr && !set_annotations_from(f.get(), module, def.annotations)) {
    return Ref();
  }
  return f;
}

PyObject* add_function(PyObject* module, const FunctionDef& def, const char* attr) noexcept {
  Ref f = function_from_row(module, def);
  if (!f) return nullptr;
  if (def.elementwise) {
    Ref vectorize = global<"vectorize">(module);
    if (!vectorize) return nullptr;
    f = Ref::steal(PyObject_CallOneArg(vectorize.get(), f.get()));
    if (!f) return nullptr;
  }
  if (PyObject_SetAttrString(module, attr ? attr : def.name, f.get()) < 0) return nullptr;
  return f.get();  // the module keeps it alive
}

bool add_functions(PyObject* module, std::span<const FunctionDef> rows) noexcept {
  for (const FunctionDef& row : rows) {
    if (add_function(module, row) == nullptr) return false;
  }
  return true;
}

bool set_annotations(PyObject* function,
                     std::initializer_list<std::pair<const char*, PyObject*>> items) noexcept {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return false;
  for (const auto& [key, value] : items) {
    if (value == nullptr) return false;  // a failed lookup of the annotation object
    if (PyDict_SetItemString(dict.get(), key, value) < 0) return false;
  }
  return PyObject_SetAttrString(function, "__annotations__", dict.get()) == 0;
}

bool set_default(PyObject* function, const char* name, PyObject* value) noexcept {
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key) return false;
  if (!as_function(function)->sig->set_default(key.get(), value)) {
    PyErr_Format(PyExc_SystemError, "%U has no parameter %s with a default",
                 as_function(function)->qualname, name);
    return false;
  }
  return true;
}

PyObject* function_self(PyObject* function) noexcept { return as_function(function)->self; }

PyObject* function_name(PyObject* function) noexcept { return as_function(function)->name; }

bool runs_kernel(PyObject* callable, Kernel kernel) noexcept {
  return is_function(callable) && as_function(callable)->kernel == kernel;
}

bool runs_kernel(PyObject* callable, RawKernel kernel) noexcept {
  return is_function(callable) && as_function(callable)->raw == kernel;
}

const Signature& function_signature(PyObject* function) noexcept {
  return *as_function(function)->sig;
}

PyObject* call_positional(PyObject* callable, PyObject* const* args, Py_ssize_t nargs) noexcept {
  PyObject* result = nullptr;
  if (is_function(callable) && call_direct(as_function(callable), args, nargs, &result)) {
    return result;
  }
  return PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), nullptr);
}

}  // namespace qx
