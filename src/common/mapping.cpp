#include "common/mapping.h"

#include "common/messages.h"

namespace qx {

namespace {

// The host keeps, in a dict's key table, a kind byte right after the table's reference count
// and its two size bytes: 0 for a table that takes any key, 1 or 2 for one that holds exact str
// keys alone (a table changes to the first kind before any other key goes in). Whether this
// interpreter lays its tables out so is checked once, on dicts whose kinds are known; where it
// does not, the keys are walked.
constexpr size_t kKindOffset = sizeof(Py_ssize_t) + 2;

unsigned char kind_of(PyObject* dict) {
  const auto* keys =
      reinterpret_cast<const unsigned char*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
  return keys[kKindOffset];
}

// One dict with one key `key`; null with an exception set.
Ref dict_with(PyObject* key) {
  if (key == nullptr) return Ref();
  Ref owned = Ref::steal(key);
  Ref d = Ref::steal(PyDict_New());
  if (!d || PyDict_SetItem(d.get(), owned.get(), Py_None) < 0) return Ref();
  return d;
}

bool kinds_readable() {
  Ref text = dict_with(PyUnicode_FromString("a"));
  Ref number = dict_with(PyLong_FromLong(1));
  // A str subclass's instance makes the table take any key, as any other object does.
  Ref bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyUnicode_Type)));
  Ref sub = bases ? Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type),
                                                     "sO{}", "probe", bases.get()))
                  : Ref();
  Ref sub_key = sub ? dict_with(PyObject_CallOneArg(sub.get(), Py_None)) : Ref();
  if (!text || !number || !sub_key) {
    PyErr_Clear();
    return false;
  }
  return kind_of(text.get()) == 1 && kind_of(number.get()) == 0 && kind_of(sub_key.get()) == 0;
}

bool walk_finds_str_keys(PyObject* dict) {
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
  }
  return true;
}

}  // namespace

bool has_exact_str_keys(PyObject* dict) {
  enum class Kinds { unknown, readable, unreadable };
  static Kinds kinds = Kinds::unknown;  // under the GIL
  if (kinds == Kinds::unknown) kinds = kinds_readable() ? Kinds::readable : Kinds::unreadable;
  if (kinds == Kinds::readable) {
    // A table that takes any key may still hold str keys alone (another key came and went).
    const unsigned char kind = kind_of(dict);
    if (kind == 1 || kind == 2) return true;
  }
  return walk_finds_str_keys(dict);
}

}  // namespace qx

namespace qx::detail {

void raise_dict_changed(bool size_changed) {
  PyErr_SetString(PyExc_RuntimeError,
                  size_changed ? messages::kDictChangedSize : messages::kDictKeysChanged);
}

}  // namespace qx::detail
