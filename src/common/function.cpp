#include "common/function.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "common/annotations.h"
#include "common/depth.h"
#include "common/errors.h"
#include "common/members.h"
#include "common/messages.h"
#include "common/module.h"
#include "common/names.h"
#include "common/nesting.h"
#include "common/type.h"

namespace qx {

// ---------------------------------------------------------------------------------------------
// The function type

namespace {

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  Kernel kernel;
  RawKernel raw;
  ArrayKernel whole_array;
  Kernel in_place;
  Signature* sig;
  PyObject* self;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* dict;
  PyObject* annotations;
  PyObject* weakrefs;
  PyObject* binding;  // "module:attribute" holding it, when its own names do not find it
};

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// The RecursionError of a call of `f` whose arguments nest too deep, in place of the one set.
__attribute__((noinline, cold)) bool nested_too_deep(FunctionObject* f) {
  PyErr_Clear();
  const char* name = PyUnicode_AsUTF8(f->qualname);
  if (name == nullptr) return false;
  PyErr_Format(PyExc_RecursionError, messages::kRecursionDepth,
               (std::string(" in ") + name).c_str());
  return false;
}

// Whether no argument is an object array that holds itself or nests past the recursion limit
// (common/nesting.h): the functions hand their arguments to numpy, whose work on the cells of
// such an array recurses on the C stack with no check. False with RecursionError otherwise.
// Inline: the common arguments pass check_nesting's first test at once.
inline bool nest_within_limits(FunctionObject* f, PyObject* const* args, Py_ssize_t n) {
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!check_nesting(args[i], "")) return nested_too_deep(f);
  }
  return true;
}

// Functions with more parameters than this bind every call that leaves some out.
constexpr size_t kDirectParams = 16;

// Which kernel of a function a call runs: its own, or its in-place one (FunctionDef::in_place).
using KernelOf = Kernel FunctionObject::*;

// The kernel `Which` of `f` on the bound arguments `bound` of the call `args`. With `Nesting`,
// the arguments' nesting is checked first (nest_within_limits), under the same guard.
template <bool Nesting, KernelOf Which = &FunctionObject::kernel>
PyObject* run_kernel(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* const* bound, Py_ssize_t nbound) {
  return guarded([&]() -> PyObject* {
    if constexpr (Nesting) {
      if (!nest_within_limits(f, args, nargs)) return nullptr;
    }
    return (f->*Which)(f->self, bound, nbound);
  });
}

// run_kernel with the missing trailing parameters given their defaults. Out of line: its array
// would otherwise take room in the frame of every call, and a recursion through the engine
// nests one such frame per level.
template <bool Nesting, KernelOf Which = &FunctionObject::kernel>
__attribute__((noinline)) PyObject* run_with_defaults(FunctionObject* f, PyObject* const* args,
                                                      Py_ssize_t nargs) {
  const Signature& s = *f->sig;
  std::array<PyObject*, kDirectParams> full;  // the first s.named() are set, the rest unread
  for (Py_ssize_t i = 0; i < s.named(); ++i) {
    full[i] = i < nargs ? args[i] : s.named_param(i).default_value.get();
  }
  return run_kernel<Nesting, Which>(f, args, nargs, full.data(), s.named());
}

// Runs the kernel `Which` straight from a positional call when no binding pass is needed: every
// named parameter given, or only trailing defaults missing. False when binding is needed. With
// `Nesting`, the arguments' nesting is checked first (nest_within_limits), under the same guard.
template <bool Nesting, KernelOf Which = &FunctionObject::kernel>
bool call_direct(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject** result) {
  const Signature& s = *f->sig;
  if (f->*Which == nullptr || s.named() != s.positional()) return false;
  if (nargs == s.named() || (s.has_varargs() && nargs > s.named())) {
    *result = run_kernel<Nesting, Which>(f, args, nargs, args, nargs);
    return true;
  }
  if (nargs < s.named() && nargs >= s.required_positional() &&
      s.named() <= static_cast<Py_ssize_t>(kDirectParams)) {
    *result = run_with_defaults<Nesting, Which>(f, args, nargs);
    return true;
  }
  return false;
}

// A call of `f` that binds its arguments first (keywords, or defaults beyond the direct call's
// reach). Out of line, as run_with_defaults is.
__attribute__((noinline)) PyObject* call_bound(FunctionObject* f, PyObject* const* args,
                                               size_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> bound;
    Ref kwargs;
    if (!f->sig->bind(f->qualname, args, nargsf, kwnames, bound, &kwargs)) return nullptr;
    return f->kernel(f->self, bound.data(), static_cast<Py_ssize_t>(bound.size()));
  });
}

// Each call of one of our functions is one level, as a Python function's frame is: kernels
// that call back into functions of ours (a composed chain, a mixin's export of an object that
// holds itself, a module function rebound to one that calls it) end in RecursionError, never
// past the stack.
constexpr char kCallDepth[] = " while calling a Python object";

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  DepthGuard depth(kCallDepth);
  if (!depth) return nullptr;
  FunctionObject* f = as_function(callable);
  const Py_ssize_t given = PyVectorcall_NARGS(nargsf) + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
  if (guarded([&] { return nest_within_limits(f, args, given) ? 0 : -1; }) < 0) return nullptr;
  if (f->raw != nullptr) {
    return guarded([&] { return f->raw(f->self, args, nargsf, kwnames); });
  }
  PyObject* result = nullptr;
  if (kwnames == nullptr && call_direct<false>(f, args, PyVectorcall_NARGS(nargsf), &result)) {
    return result;
  }
  return call_bound(f, args, nargsf, kwnames);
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
  Py_VISIT(f->binding);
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
  Py_CLEAR(f->binding);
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
    PyErr_Format(PyExc_TypeError, messages::kMustBeString, what);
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
    PyErr_SetString(PyExc_TypeError, messages::kAnnotationsMustBeDict);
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
    bool positional =
        p.kind == ParamKind::PositionalOnly || p.kind == ParamKind::PositionalOrKeyword;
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
  Ref parameter = attr<"Parameter">(inspect.get());
  if (!parameter) return nullptr;
  Ref signature = attr<"Signature">(inspect.get());
  if (!signature) return nullptr;
  static const char* const kKindNames[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD",
                                           "VAR_POSITIONAL", "KEYWORD_ONLY", "VAR_KEYWORD"};
  Ref params = Ref::steal(PyList_New(0));
  if (!params) return nullptr;
  // Held: making a Parameter runs Python code, which may set __annotations__ meanwhile.
  Ref annotations = Ref::borrow(f->annotations);
  for (const auto& p : f->sig->params()) {
    Ref kind = attr_text(parameter.get(), kKindNames[static_cast<int>(p.kind)]);
    if (!kind) return nullptr;
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return nullptr;
    if (p.default_value &&
        PyDict_SetItemString(kwargs.get(), "default", p.default_value.get()) < 0) {
      return nullptr;
    }
    if (annotations) {
      PyObject* a = PyDict_GetItemWithError(annotations.get(), p.name.get());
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
  if (annotations) {
    PyObject* key = interned<"return">();
    if (key == nullptr) return nullptr;
    PyObject* r = PyDict_GetItemWithError(annotations.get(), key);
    if (r == nullptr && PyErr_Occurred()) return nullptr;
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

// Pickled by reference, as the host pickles its own functions, so the receiving process gets
// its own object: the name that pickle looks up in the function's __module__ (a method's
// qualified name "Class.method" included), or, for a function bound where its own names do not
// lead (an element-wise wrapper), pkgutil.resolve_name of that binding, checked here as
// pickle checks a name. A function found under neither (a closure, one a caller renamed)
// fails to pickle with pickle's own error.
PyObject* function_reduce(PyObject* o, PyObject*) {
  FunctionObject* f = as_function(o);
  if (f->binding == nullptr) return Py_NewRef(f->qualname);
  Ref binding = Ref::borrow(f->binding);  // held: resolving may run a caller's code
  Ref resolve = import_attr("pkgutil", "resolve_name");
  if (!resolve) return nullptr;
  Ref found = Ref::steal(PyObject_CallOneArg(resolve.get(), binding.get()));
  if (!found && !PyErr_ExceptionMatches(PyExc_ImportError) &&
      !PyErr_ExceptionMatches(PyExc_AttributeError)) {
    return nullptr;
  }
  PyErr_Clear();
  if (found.get() != o) {
    Ref error = import_attr("pickle", "PicklingError");
    if (!error) return nullptr;
    PyErr_Format(error.get(), messages::kNotSameObject, o, binding.get());
    return nullptr;
  }
  return Py_BuildValue("(O(O))", resolve.get(), binding.get());
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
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
    {Py_tp_methods, function_methods},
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

PyTypeObject* function_type() {
  return process_type<&function_spec>();  // one per extension, for the life of the process
}

Ref new_function(const FunctionDef& def, PyObject* self, PyObject* module_name) {
  return Ref::steal(guarded([&]() -> PyObject* {
    PyTypeObject* type = function_type();
    if (type == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, messages::kFunctionTypeMissing);
      return nullptr;
    }
    if ((def.kernel == nullptr) == (def.raw == nullptr)) {
      PyErr_Format(PyExc_SystemError, messages::kOneKernel, def.name);
      return nullptr;
    }
    auto sig = std::make_unique<Signature>();
    if (!sig->parse(def.params)) return nullptr;
    if (def.kernel != nullptr && sig->has_varkw()) {
      PyErr_Format(PyExc_SystemError, messages::kRawKernelNeeded, def.name);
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
    f->whole_array = def.whole_array;
    f->in_place = def.in_place;
    f->sig = sig.release();
    f->self = Py_XNewRef(self);
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = Py_NewRef(module_name ? module_name : Py_None);
    f->doc = doc.release();
    f->dict = nullptr;
    f->annotations = nullptr;
    f->weakrefs = nullptr;
    f->binding = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return reinterpret_cast<PyObject*>(f);
  }));
}

Ref function_from_row(PyObject* module, const FunctionDef& def) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return Ref();
  Ref f = new_function(def, module, module_name.get());
  if (!f) return Ref();
  if (def.annotations != nullptr && !set_annotations_from(f.get(), module, def.annotations)) {
    return Ref();
  }
  return f;
}

PyObject* add_function(PyObject* module, const FunctionDef& def, const char* attr) {
  Ref f = function_from_row(module, def);
  if (!f) return nullptr;
  if (def.elementwise) {
    Ref vectorize = lookup<"vectorize">(module);
    if (!vectorize) return nullptr;
    f = Ref::steal(PyObject_CallOneArg(vectorize.get(), f.get()));
    if (!f) return nullptr;
  }
  const char* bound = attr ? attr : def.name;
  if (PyObject_SetAttrString(module, bound, f.get()) < 0) return nullptr;
  // A wrapper, or a function bound under another name, pickles as a reference to its binding.
  const char* qualname = def.qualname ? def.qualname : def.name;
  if (is_function(f.get()) && (def.elementwise || std::strcmp(bound, qualname) != 0)) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return nullptr;
    Ref path = Ref::steal(PyUnicode_FromString(bound));
    if (!path || !set_binding(f.get(), module_name.get(), path.get())) return nullptr;
  }
  return f.get();  // the module keeps it alive
}

PyObject* add_method(PyObject* ns, PyObject* module, const FunctionDef& def, bool is_static) {
  Ref f = function_from_row(module, def);
  if (!f) return nullptr;
  if (is_static) {
    f = Ref::steal(PyStaticMethod_New(f.get()));
    if (!f) return nullptr;
  }
  if (PyDict_SetItemString(ns, def.name, f.get()) < 0) return nullptr;
  return f.get();  // the namespace keeps it alive
}

bool add_functions(PyObject* module, std::span<const FunctionDef> rows) {
  for (const FunctionDef& row : rows) {
    if (add_function(module, row) == nullptr) return false;
  }
  return true;
}

bool set_annotations(PyObject* function,
                     std::initializer_list<std::pair<const char*, PyObject*>> items) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return false;
  for (const auto& [key, value] : items) {
    if (value == nullptr) return false;  // a failed lookup of the annotation object
    if (PyDict_SetItemString(dict.get(), key, value) < 0) return false;
  }
  return PyObject_SetAttrString(function, "__annotations__", dict.get()) == 0;
}

bool set_default(PyObject* function, const char* name, PyObject* value) {
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key) return false;
  if (!as_function(function)->sig->set_default(key.get(), value)) {
    PyErr_Format(PyExc_SystemError, messages::kNoDefault, as_function(function)->qualname, name);
    return false;
  }
  return true;
}

bool set_binding(PyObject* function, PyObject* module_name, PyObject* path) {
  PyObject* binding = PyUnicode_FromFormat("%U:%U", module_name, path);
  if (binding == nullptr) return false;
  Py_XSETREF(as_function(function)->binding, binding);
  return true;
}

PyObject* function_self(PyObject* function) { return as_function(function)->self; }

PyObject* function_name(PyObject* function) { return as_function(function)->name; }

bool runs_kernel(PyObject* callable, Kernel kernel) {
  return is_function(callable) && as_function(callable)->kernel == kernel;
}

bool runs_kernel(PyObject* callable, RawKernel kernel) {
  return is_function(callable) && as_function(callable)->raw == kernel;
}

ArrayKernel whole_array_kernel(PyObject* callable) {
  return is_function(callable) ? as_function(callable)->whole_array : nullptr;
}

bool reads_in_place(PyObject* callable) {
  return is_function(callable) && as_function(callable)->in_place != nullptr;
}

const Signature& function_signature(PyObject* function) { return *as_function(function)->sig; }

namespace {

// A positional call with no level of ours: a callable that is not ours, or one of ours that
// enters its own level (function_vectorcall).
PyObject* vectorcall(PyObject* callable, PyObject* const* args, Py_ssize_t nargs) {
  return PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), nullptr);
}

// A call of the function of ours `f` once the caller holds its level.
PyObject* call_in_level(PyObject* f, PyObject* const* args, Py_ssize_t nargs) {
  PyObject* result = nullptr;
  if (call_direct<true>(as_function(f), args, nargs, &result)) return result;
  return vectorcall(f, args, nargs);
}

}  // namespace

PyObject* call_positional(PyObject* callable, PyObject* const* args, Py_ssize_t nargs) {
  if (!is_function(callable)) return vectorcall(callable, args, nargs);
  DepthGuard depth(kCallDepth);
  return depth ? call_in_level(callable, args, nargs) : nullptr;
}

PyObject* CallLevel::call(PyObject* callable, PyObject* const* args, Py_ssize_t nargs) {
  if (!is_function(callable)) {
    // Called outside the level, which a later call of ours enters again: a way back into the
    // engine through this callable then costs the same depth whatever calls came before it.
    depth_.reset();
    return vectorcall(callable, args, nargs);
  }
  if (!depth_) depth_.emplace(kCallDepth);
  return *depth_ ? call_in_level(callable, args, nargs) : nullptr;
}

PyObject* CallLevel::call_in_place(PyObject* function, PyObject* const* args, Py_ssize_t nargs) {
  if (!depth_) depth_.emplace(kCallDepth);
  if (!*depth_) return nullptr;
  // A call that needs binding is left to the general way, which raises its error. The
  // arguments' nesting is not walked here: an in-place kernel reads cells itself and hands numpy
  // only the float or integer copies it makes, and where it declines, the general way runs,
  // which walks it (a lent array was walked already, as the variable was read).
  PyObject* result = nullptr;
  call_direct<false, &FunctionObject::in_place>(as_function(function), args, nargs, &result);
  return result;
}

}  // namespace qx
