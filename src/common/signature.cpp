/*
 * Turns a parameter list written as Python text into a table of parameters, and matches the
 * arguments of each call against that table. Parsing splits the text at commas and records each
 * parameter, then derives the counts and index that binding reads, so a signature must parse
 * successfully before it is bound. Binding fills one flat array where null means "not given":
 * positionals go in first, then keywords, then defaults. The array holds borrowed pointers into
 * the caller's arguments and the signature's own defaults, so both must outlive its use.
 */
#include "common/signature.h"

#include <string>
#include <string_view>

#include "common/messages.h"

namespace qx {

// ---------------------------------------------------------------------------------------------
// Parameter lists

namespace {

// Strips spaces only, not tabs or newlines. The result is a view into the same text, so nothing is
// copied.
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
  // The length test keeps a lone quote from serving as both its own opening and closing mark; ''
  // gives an empty string.
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
      text.back() == text.front()) {
    return Ref::steal(
        PyUnicode_FromStringAndSize(text.data() + 1, static_cast<Py_ssize_t>(text.size() - 2)));
  }
  // The view points into the middle of the whole parameter list and has no terminator of its own,
  // while PyLong_FromString needs a C string.
  std::string literal(text);
  // A point or an exponent letter selects float: 1.5 and 1e3 go this way, 10 and -1 go on to the
  // integer parser.
  if (literal.find_first_of(".eE") != std::string::npos) {
    Ref str = Ref::steal(
        PyUnicode_FromStringAndSize(literal.data(), static_cast<Py_ssize_t>(literal.size())));
    if (!str) return Ref();
    return Ref::steal(PyFloat_FromString(str.get()));
  }
  char* end = nullptr;
  Ref value = Ref::steal(PyLong_FromString(literal.c_str(), &end, 10));
  if (value && end != nullptr && *end != '\0') {
    PyErr_Format(PyExc_SystemError, messages::kBadDefault, literal.c_str());
    return Ref();
  }
  return value;
}

// The first comma of `text` that is not inside a quoted default (sep=',').
size_t find_separator(std::string_view text) {
  // Holds the quote character that is currently open, so the other kind counts as plain text
  // inside it. In "sep=',', n=1" the comma at index 5 is passed over and the one at index 7 is
  // returned.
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

// The counts and the index are computed only after the whole text has been read, so a signature
// whose parse returned false must not be bound.
bool Signature::parse(const char* text) {
  params_.clear();
  std::string_view rest(text);
  bool keyword_only = false;
  bool seen_default = false;
  while (!rest.empty()) {
    size_t comma = find_separator(rest);
    std::string_view item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Empty items are skipped, so an empty text means no parameters and a trailing comma is
    // accepted.
    if (item.empty()) continue;
    if (item == "/") {
      // The marker acts backwards: parameters are first recorded as ordinary ones and changed
      // here. In "a, /, b=1" only a becomes positional-only.
      for (auto& p : params_) p.kind = ParamKind::PositionalOnly;
      continue;
    }
    if (item == "*") {
      // A bare star adds no parameter; it only changes the kind given to the names after it.
      keyword_only = true;
      continue;
    }
    Param p;
    p.kind = keyword_only ? ParamKind::KeywordOnly : ParamKind::PositionalOrKeyword;
    // Two stars must be tested before one, because "**kw" also starts with "*".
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
      // Keyword-only defaults don't count, since keyword-only parameters may mix required and
      // optional in any order: "*, a=1, b" is accepted, while "a=1, b" is refused below.
      if (p.kind != ParamKind::KeywordOnly) seen_default = true;
    } else if (seen_default && p.kind == ParamKind::PositionalOrKeyword) {
      PyErr_Format(PyExc_SystemError, messages::kDefaultAfterDefault, text);
      return false;
    }
    // A parameter name is one of the function's own fixed names: interned like the host's.
    PyObject* interned_name =
        PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (interned_name == nullptr) return false;
    // Interning may replace the pointer with an existing equal string, so the Ref takes ownership
    // only afterwards.
    PyUnicode_InternInPlace(&interned_name);
    p.name = Ref::steal(interned_name);
    params_.push_back(std::move(p));
  }
  // Binding order: named positional first, then keyword-only; *args and **kwargs apart.
  named_ = positional_ = required_positional_ = 0;
  varargs_ = varkw_ = false;
  named_index_.clear();
  // For "a, *args, b=1, **kw" this gives positional_ 1, required_positional_ 1, named_ 2 and
  // named_index_ {0, 2}, so binding position 1 leads to b at index 2 of params_.
  for (size_t i = 0; i < params_.size(); ++i) {
    const Param& p = params_[i];
    switch (p.kind) {
      case ParamKind::PositionalOnly:
      case ParamKind::PositionalOrKeyword:
        ++positional_;
        if (!p.default_value) ++required_positional_;
        break;
      case ParamKind::KeywordOnly: break;
      // This continue belongs to the for loop, not the switch: it skips the counting below, so
      // *args and **kwargs get no binding position.
      case ParamKind::VarPositional: varargs_ = true; continue;
      case ParamKind::VarKeyword: varkw_ = true; continue;
    }
    ++named_;
    named_index_.push_back(static_cast<std::uint32_t>(i));
  }
  return true;
}

// No range check: i must lie in 0 to named() - 1.
const Signature::Param& Signature::named_param(Py_ssize_t i) const {
  return params_[named_index_[static_cast<size_t>(i)]];
}

void Signature::clear_defaults() {
  for (auto& p : params_) {
    // None rather than null, because a null default would make the parameter required and
    // contradict required_positional_.
    if (p.default_value) p.default_value = Ref::borrow(Py_None);
  }
}

bool Signature::set_default(PyObject* name, PyObject* value) {
  for (auto& p : params_) {
    // Only an existing default can be replaced, which keeps required_positional_ right. For the
    // same reason value must not be null.
    if (p.default_value && PyUnicode_Compare(p.name.get(), name) == 0) {
      p.default_value = Ref::borrow(value);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Binding a call

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'" as the host writes lists of missing names.
Ref join_names(const std::vector<PyObject*>& names) {
  // Needs at least one name: the code for longer lists reads the last two entries.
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
  // With three names the tail becomes "'b', and 'c'" and takes the place of the last two entries,
  // so joining with ", " gives "'a', 'b', and 'c'".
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
  // The failed call has already set its own exception, so the caller can report failure either
  // way.
  if (!joined) return;
  PyErr_Format(PyExc_TypeError, messages::kMissingArguments, qualname,
               static_cast<Py_ssize_t>(names.size()), kind, names.size() == 1 ? "" : "s",
               joined.get());
}

// Parameter names are interned, so a keyword that is interned too usually matches by pointer,
// without comparing text.
bool same_name(PyObject* a, PyObject* b) { return a == b || PyUnicode_Compare(a, b) == 0; }

// The binding position of the keyword `key`: its named parameter's, -1 when none takes it,
// -2 when it names a positional-only parameter.
Py_ssize_t keyword_position(const Signature& sig, PyObject* key) {
  for (Py_ssize_t i = 0; i < sig.named(); ++i) {
    const Signature::Param& p = sig.named_param(i);
    if (!same_name(p.name.get(), key)) continue;
    return p.kind == ParamKind::PositionalOnly ? -2 : i;
  }
  return -1;
}

void raise_positional_only_as_keyword(PyObject* qualname, const std::vector<PyObject*>& names) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return;
  for (PyObject* n : names) {
    if (PyList_Append(list.get(), n) < 0) return;
  }
  Ref sep = Ref::steal(PyUnicode_FromString(", "));
  if (!sep) return;
  Ref joined = Ref::steal(PyUnicode_Join(sep.get(), list.get()));
  if (!joined) return;
  PyErr_Format(PyExc_TypeError, messages::kPositionalOnlyAsKeyword, qualname, joined.get());
}

// Places the keyword arguments (`values` in the order of `kwnames`); the unmatched ones go to
// `kwargs` when there is one.
bool place_keywords(const Signature& sig, PyObject* qualname, PyObject* const* values,
                    PyObject* kwnames, std::vector<PyObject*>& out, Ref* kwargs) {
  // A null kwnames means the call has no keywords.
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  std::vector<PyObject*> positional_only;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const Py_ssize_t found = keyword_position(sig, key);
    // **kwargs is tried before the positional-only error, so with "a, /, **kw" the call f(1, a=2)
    // binds a to 1 and puts a=2 in the dict. When the caller passed no kwargs, unmatched keywords
    // are dropped without an error.
    if (found < 0) {
      if (sig.has_varkw()) {
        if (kwargs != nullptr && PyDict_SetItem(kwargs->get(), key, values[k]) < 0) return false;
        continue;
      }
      if (found == -2) {
        // Collected rather than raised at once, so that one error names them all. An unexpected or
        // repeated keyword found later in the loop still raises first.
        positional_only.push_back(key);
        continue;
      }
      PyErr_Format(PyExc_TypeError, messages::kUnexpectedKeywordArgument, qualname, key);
      return false;
    }
    // The slot is already taken by a positional argument or by an earlier keyword of the same
    // name.
    if (out[found] != nullptr) {
      PyErr_Format(PyExc_TypeError, messages::kMultipleArgumentValues, qualname, key);
      return false;
    }
    out[found] = values[k];
  }
  if (positional_only.empty()) return true;
  raise_positional_only_as_keyword(qualname, positional_only);
  return false;
}

// The host's TypeError for more positional arguments than the signature takes.
void raise_too_many_positional(const Signature& sig, PyObject* qualname, Py_ssize_t nargs,
                               const std::vector<PyObject*>& out) {
  const Py_ssize_t positional = sig.positional();
  const Py_ssize_t defaults = positional - sig.required_positional();
  Py_ssize_t kwonly_given = 0;
  // Defaults aren't filled in yet at this stage, so a non-null slot here is a keyword-only
  // argument the caller really passed.
  for (Py_ssize_t i = positional; i < sig.named(); ++i) kwonly_given += out[i] != nullptr;
  // For "a, b=1" called with three positionals this reads "from 1 to 2", and the sentence ends up
  // with "were".
  Ref counts = defaults ? Ref::steal(PyUnicode_FromFormat("from %zd to %zd",
                                                          sig.required_positional(), positional))
                        : Ref::steal(PyUnicode_FromFormat("%zd", positional));
  if (!counts) return;
  Ref kwonly = kwonly_given
                   ? Ref::steal(PyUnicode_FromFormat(
                         " positional argument%s (and %zd keyword-only argument%s)",
                         nargs != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : ""))
                   : Ref::steal(PyUnicode_FromString(""));
  if (!kwonly) return;
  const bool plural = defaults ? true : positional != 1;
  PyErr_Format(PyExc_TypeError, messages::kTooManyPositional, qualname, counts.get(),
               plural ? "s" : "", nargs, kwonly.get(),
               nargs == 1 && !kwonly_given ? "was" : "were");
}

// Fills the defaults of the parameters in [from, to) that got no value; the host's TypeError
// naming the required ones that got none.
bool fill_defaults(const Signature& sig, PyObject* qualname, Py_ssize_t from, Py_ssize_t to,
                   const char* kind, std::vector<PyObject*>& out) {
  std::vector<PyObject*> missing;
  for (Py_ssize_t i = from; i < to; ++i) {
    if (out[i] != nullptr) continue;
    const Signature::Param& p = sig.named_param(i);
    if (p.default_value) {
      // Borrowed from the signature: the pointer holds only while this default stays in place, and
      // set_default or clear_defaults can end that.
      out[i] = p.default_value.get();
    } else {
      missing.push_back(p.name.get());
    }
  }
  if (missing.empty()) return true;
  raise_missing(qualname, kind, missing);
  return false;
}

}  // namespace

bool Signature::bind(PyObject* qualname, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                     std::vector<PyObject*>& out, Ref* kwargs) const {
  // The vectorcall count may carry a flag in its top bit, which has to be masked off before use as
  // a number.
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t extra = nargs > positional_ ? nargs - positional_ : 0;
  // Extra positionals sit after all the named slots. For "a, *args, b=1" called with (1, 2, 3),
  // extra is 2 and the array has four slots: 1, null, 2, 3; the null is b's and gets its default
  // last.
  out.assign(static_cast<size_t>(named_ + (varargs_ ? extra : 0)), nullptr);
  for (Py_ssize_t i = 0; i < nargs && i < positional_; ++i) out[i] = args[i];
  if (varargs_) {
    for (Py_ssize_t i = 0; i < extra; ++i) out[named_ + i] = args[positional_ + i];
  }
  // The dict must exist before keywords are placed, as unmatched ones are inserted into it; it
  // stays empty if there are none.
  if (varkw_ && kwargs != nullptr) {
    *kwargs = Ref::steal(PyDict_New());
    if (!*kwargs) return false;
  }
  // Vectorcall stores keyword values straight after the positionals, hence args + nargs.
  if (!place_keywords(*this, qualname, args + nargs, kwnames, out, kwargs)) return false;
  // Tested only after the keywords are placed: keyword errors take precedence, and the message
  // needs to count the keyword-only arguments given.
  if (nargs > positional_ && !varargs_) {
    raise_too_many_positional(*this, qualname, nargs, out);
    return false;
  }
  // The host reports missing positionals before keyword-only ones, each naming only the
  // required parameters.
  return fill_defaults(*this, qualname, 0, positional_, "positional", out) &&
         fill_defaults(*this, qualname, positional_, named_, "keyword-only", out);
}

}  // namespace qx
