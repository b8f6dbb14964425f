/*
 * Turns a text of `name: type` pairs into a dict of live Python objects and stores it as a
 * function's __annotations__. The entry point gathers the module's dict and that of builtins, then
 * the parser reads pair by pair: each type goes through union_type to atom, which calls union_type
 * again for what stands in brackets. The methods share one cursor that only moves forward, so
 * nothing is read twice. A failure sets a Python exception and travels up as false or an empty
 * Ref, and a failed parse leaves the function untouched.
 */
#include "common/annotations.h"

#include <string>
#include <string_view>

#include "common/calls.h"
#include "common/errors.h"
#include "common/messages.h"
#include "common/names.h"

namespace qx {

namespace {

// Recursive descent over the small type language of the header. The texts are our own, fixed
// at compile time; the depth bound only guards against a malformed row.
class AnnotationParser {
 public:
  AnnotationParser(std::string_view text, PyObject* globals, PyObject* builtins)
      : text_(text), globals_(globals), builtins_(builtins) {}

  // name ":" type ("," name ":" type)*, into `dict`.
  bool parse_into(PyObject* dict) {
    skip_blanks();
    while (pos_ < text_.size()) {
      std::string_view key = identifier();
      if (key.empty() || !accept(':')) return malformed();
      Ref type = union_type();
      if (!type) return false;
      Ref key_obj =
          Ref::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
      if (!key_obj || PyDict_SetItem(dict, key_obj.get(), type.get()) < 0) return false;
      // With no comma the list must be over: the check after the loop rejects anything left but
      // blanks.
      if (!accept(',')) break;
    }
    skip_blanks();
    return pos_ == text_.size() || malformed();
  }

 private:
  static constexpr int kMaxDepth = 16;

  void skip_blanks() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }

  bool accept(char c) {
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::string_view identifier() {
    skip_blanks();
    size_t start = pos_;
    auto is_word = [](char c) {
      return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    while (pos_ < text_.size() && is_word(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  bool malformed() {
    std::string text(text_);
    PyErr_Format(PyExc_SystemError, messages::kMalformedAnnotations, pos_, text.c_str());
    return false;
  }

  Ref lookup(std::string_view name) {
    std::string key(name);
    // An empty result means either an absent key or a lookup that raised, told apart by
    // PyErr_Occurred. Only an absent key moves on to builtins, and then to the NameError.
    Ref found = dict_item(globals_, key.c_str());
    if (!found && !PyErr_Occurred()) found = dict_item(builtins_, key.c_str());
    if (!found && !PyErr_Occurred()) {
      PyErr_Format(PyExc_NameError, messages::kNameNotDefinedText, key.c_str());
    }
    return found;
  }

  // atom ("|" atom)*
  Ref union_type() {
    // Counts open brackets plus one: `int` inside `dict[str, int]` is read at depth 2. Error
    // returns skip the decrement, which does no harm because the first error ends the parse.
    if (++depth_ > kMaxDepth) {
      malformed();
      return Ref();
    }
    Ref left = atom();
    while (left && accept('|')) {
      Ref right = atom();
      if (!right) return Ref();
      // Folds from the left, so `float | np.ndarray | None` is (float | np.ndarray) | None. If the
      // operator raises, `left` becomes empty and the loop ends.
      left = Ref::steal(PyNumber_Or(left.get(), right.get()));
    }
    --depth_;
    return left;
  }

  // "None" | name ("." name)* ("[" type ("," type)* "]")?
  Ref atom() {
    std::string_view name = identifier();
    if (name.empty()) {
      malformed();
      return Ref();
    }
    if (name == "None") return Ref::borrow(Py_None);
    Ref value = lookup(name);
    while (value && accept('.')) {
      std::string attr(identifier());
      if (attr.empty()) {
        malformed();
        return Ref();
      }
      value = attr_text(value.get(), attr.c_str());
    }
    if (!value || !accept('[')) return value;
    RefVector<Ref> items;
    do {
      Ref item = union_type();
      if (!item) return Ref();
      items.push_back(std::move(item));
    } while (accept(','));
    if (!accept(']')) {
      malformed();
      return Ref();
    }
    Ref key;
    // As in Python's own subscripts, `list[int]` passes int itself as the key, while `dict[str,
    // Callable]` passes the tuple (str, Callable).
    if (items.size() == 1) {
      key = std::move(items[0]);
    } else {
      key = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
      if (!key) return Ref();
      for (size_t i = 0; i < items.size(); ++i) {
        PyTuple_SET_ITEM(key.get(), static_cast<Py_ssize_t>(i), items[i].release());
      }
    }
    return Ref::steal(PyObject_GetItem(value.get(), key.get()));
  }

  // The text and both dicts are borrowed, so the caller keeps them alive while the parser runs.
  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  PyObject* globals_;
  PyObject* builtins_;
};

}  // namespace

bool set_annotations_from(PyObject* function, PyObject* module, const char* text) {
  return guarded([&]() -> int {
           PyObject* globals = PyModule_GetDict(module);  // borrowed
           if (globals == nullptr) return -1;
           Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
           if (!builtins) return -1;
           PyObject* builtins_dict = PyModule_GetDict(builtins.get());
           Ref dict = Ref::steal(PyDict_New());
           if (!dict) return -1;
           AnnotationParser parser(text, globals, builtins_dict);
           if (!parser.parse_into(dict.get())) return -1;
           return PyObject_SetAttrString(function, "__annotations__", dict.get());
         }) == 0;
}

}  // namespace qx
