// The string module's text machinery: cells, result arrays, and the whole-array routines with
// the host's case mappings and character classes.
#include "expression/functions/string_text.h"

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "common/function.h"
#include "common/messages.h"
#include "common/module.h"
#include "common/module_state.h"
#include "common/names.h"
#include "expression/functions/base.h"

#include <numpy/arrayscalars.h>

namespace qx::expression::functions::text {

// ---------------------------------------------------------------------------------------------
// Cells and results

bool Cells::read(PyObject* value) {
  if (PyUnicode_CheckExact(value) || PyArray_IsScalar(value, Unicode)) {
    // As numpy's text type keeps it: one cell, whatever U+0000 ends it dropped when read.
    if (!read_text(value, scalar_)) {
      PyErr_Clear();
      return false;
    }
    while (!scalar_.empty() && scalar_.back() == 0) scalar_.pop_back();
    is_text_ = true;
    n_ = 1;
    nd_ = 0;
    return true;
  }
  auto* a = reinterpret_cast<PyArrayObject*>(value);
  if (!PyArray_CheckExact(value) || PyArray_TYPE(a) != NPY_UNICODE) return false;
  if (PyArray_ISNOTSWAPPED(a) && PyArray_ISALIGNED(a) &&
      (PyArray_IS_C_CONTIGUOUS(a) || PyArray_NDIM(a) == 1)) {
    owner_ = Ref::borrow(value);
  } else {
    // Other layouts and byte orders: the same texts, copied in C order.
    owner_ = Ref::steal(PyArray_CheckFromAny(value, nullptr, 0, 0,
                                             NPY_ARRAY_CARRAY_RO | NPY_ARRAY_NOTSWAPPED, nullptr));
    if (!owner_) {
      PyErr_Clear();
      return false;
    }
    a = reinterpret_cast<PyArrayObject*>(owner_.get());
  }
  data_ = PyArray_BYTES(a);
  width_ = PyArray_ITEMSIZE(a) / 4;
  stride_ = PyArray_NDIM(a) == 1 ? PyArray_STRIDE(a, 0) : PyArray_ITEMSIZE(a);
  n_ = PyArray_SIZE(a);
  nd_ = PyArray_NDIM(a);
  std::copy_n(PyArray_DIMS(a), nd_, dims_);
  return true;
}

void Cells::measure() {
  if (is_text_ || !lengths_.empty()) return;
  lengths_.resize(static_cast<size_t>(n_));
  for (npy_intp i = 0; i < n_; ++i) {
    lengths_[i] = content_length(reinterpret_cast<const Py_UCS4*>(data_ + i * stride_), width_);
  }
}

npy_intp Cells::width() {
  if (kept_width_ > 0) return kept_width_;
  if (is_text_) return std::max<npy_intp>(static_cast<npy_intp>(scalar_.size()), 1);
  if (lengths_.empty() && width_ > 0) {
    // The array's own width when a cell fills it, as the longest cell does in an array that
    // numpy made from texts.
    for (npy_intp i = 0; i < n_; ++i) {
      if (reinterpret_cast<const Py_UCS4*>(data_ + i * stride_)[width_ - 1] != 0) return width_;
    }
  }
  measure();
  npy_intp widest = 1;
  for (npy_intp n : lengths_) widest = std::max(widest, n);
  return widest;
}

Ref new_text_array(const Cells& cells, npy_intp width) {
  npy_intp bytes = 0;
  if (width > kMaxWidth || __builtin_mul_overflow(cells.size(), width * 4, &bytes)) {
    PyErr_NoMemory();
    return Ref();
  }
  return Ref::steal(PyArray_New(&PyArray_Type, cells.ndim(), const_cast<npy_intp*>(cells.dims()),
                                NPY_UNICODE, nullptr, nullptr, static_cast<int>(width * 4), 0,
                                nullptr));
}

Ref new_array(const Cells& cells, int type) {
  return Ref::steal(PyArray_SimpleNew(cells.ndim(), const_cast<npy_intp*>(cells.dims()), type));
}

Ref unwrap(const Cells& cells, Ref array) {
  if (!array || cells.ndim() != 0) return array;
  return Ref::steal(PyArray_Return(reinterpret_cast<PyArrayObject*>(array.release())));
}

namespace {

template <class T>
T* cells_of(PyObject* array) {
  return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
}

// Results whose lengths are known before they are written: an array as wide as the longest
// (at least 1), then `write(i, cell)` for each cell, which writes lengths[i] code points.
template <class Write>
Ref build(Cells& cells, const std::vector<npy_intp>& lengths, npy_intp min_width, Write&& write) {
  npy_intp width = std::max<npy_intp>(min_width, 1);
  for (npy_intp n : lengths) width = std::max(width, n);
  Ref out = new_text_array(cells, width);
  if (!out) return out;
  Py_UCS4* o = cells_of<Py_UCS4>(out.get());
  for (npy_intp i = 0; i < cells.size(); ++i, o += width) {
    if (!write(i, o)) return Ref();
    std::fill(o + lengths[static_cast<size_t>(i)], o + width, Py_UCS4(0));
  }
  return out;
}

}  // namespace

Ref copy_cells(Cells& cells) {
  const npy_intp width = cells.width();
  Ref out = new_text_array(cells, width);
  if (!out) return out;
  Py_UCS4* o = cells_of<Py_UCS4>(out.get());
  for (npy_intp i = 0; i < cells.size(); ++i) put(o + i * width, cells[i], width);
  return out;
}

bool read_text(PyObject* text, std::vector<Py_UCS4>& out) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  try {
    out.resize(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  return n == 0 || PyUnicode_AsUCS4(text, out.data(), n, 0) != nullptr;
}

Ref new_text(const std::vector<Py_UCS4>& text) {
  return Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                              static_cast<Py_ssize_t>(text.size())));
}

// ---------------------------------------------------------------------------------------------
// Routines
//
// A routine reads the text cells and its further arguments and returns the result array of the
// cells' shape. It declines (null, `declined` set, nothing raised) further arguments that it
// does not read natively; numpy's routine then runs, so that what numpy does with them passes
// through.

namespace {

using Extras = std::span<PyObject* const>;
using Op = Ref (*)(Cells&, Extras, bool& declined);

// Whether `sub` (`m` code points) stands at `t`.
inline bool occurs_at(const Py_UCS4* t, const Py_UCS4* sub, size_t m) {
  for (size_t k = 0; k < m; ++k) {
    if (t[k] != sub[k]) return false;
  }
  return true;
}

// Case: the host's str methods, which apply the full case mappings (a text may grow: 'ß'
// upper-cased is 'SS'). Characters that the host maps one to one, as the simple mappings of its
// character database give them, are mapped here; a text with any other character goes to the
// host's method.

enum class Case { kCapitalize, kLower, kUpper, kSwap, kTitle };

// Which characters the host's upper, lower and title map to the one character of the simple
// mappings; learnt from the host on first sight of each character, for the life of the process
// (the character database does not change). Capital sigma is never simple: its lower case
// depends on its neighbours.
class SimpleCase {
 public:
  // 1 or 0; -1 with an exception set.
  int operator()(Py_UCS4 c) {
    if (c < 0x80) return 1;
    auto& block = blocks_[c >> 8];
    if (!block) block = std::make_unique<std::array<std::uint8_t, 256>>();
    std::uint8_t& known = (*block)[c & 0xFF];
    if (known == 0) {
      const int simple = learn(c);
      if (simple < 0) return -1;
      known = simple ? 1 : 2;
    }
    return known == 1;
  }

 private:
  static int maps_to(const Ref& mapped, Py_UCS4 expected) {
    if (!mapped) return -1;
    return PyUnicode_GET_LENGTH(mapped.get()) == 1 &&
           PyUnicode_READ_CHAR(mapped.get(), 0) == expected;
  }
  static int learn(Py_UCS4 c) {
    if (c == 0x3A3) return 0;
    Ref one = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
    if (!one) return -1;
    int simple = maps_to(call_method<"upper">(one.get()), Py_UNICODE_TOUPPER(c));
    if (simple == 1) simple = maps_to(call_method<"lower">(one.get()), Py_UNICODE_TOLOWER(c));
    if (simple == 1) simple = maps_to(call_method<"title">(one.get()), Py_UNICODE_TOTITLE(c));
    return simple;
  }

  std::array<std::unique_ptr<std::array<std::uint8_t, 256>>, 0x1100> blocks_;
};

SimpleCase& simple_case() {
  static SimpleCase table;
  return table;
}

// The host's simple mappings and case classes, with ASCII inline.
inline bool is_upper(Py_UCS4 c) { return c < 0x80 ? c - 'A' < 26 : Py_UNICODE_ISUPPER(c); }
inline bool is_lower(Py_UCS4 c) { return c < 0x80 ? c - 'a' < 26 : Py_UNICODE_ISLOWER(c); }
inline bool is_cased(Py_UCS4 c) {
  return c < 0x80 ? (c | 0x20) - 'a' < 26 : is_lower(c) || is_upper(c) || Py_UNICODE_ISTITLE(c);
}
inline Py_UCS4 to_upper(Py_UCS4 c) {
  return c < 0x80 ? (c - 'a' < 26 ? c - 32 : c) : Py_UNICODE_TOUPPER(c);
}
inline Py_UCS4 to_lower(Py_UCS4 c) {
  return c < 0x80 ? (c - 'A' < 26 ? c + 32 : c) : Py_UNICODE_TOLOWER(c);
}
inline Py_UCS4 to_title(Py_UCS4 c) { return c < 0x80 ? to_upper(c) : Py_UNICODE_TOTITLE(c); }

// Maps a text whose characters are all simple, as the host's method does.
template <Case C>
void map_case(Text t, Py_UCS4* out) {
  bool previous_cased = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const Py_UCS4 c = t[i];
    Py_UCS4 m = c;
    if constexpr (C == Case::kUpper) m = to_upper(c);
    if constexpr (C == Case::kLower) m = to_lower(c);
    if constexpr (C == Case::kSwap) m = is_upper(c) ? to_lower(c) : is_lower(c) ? to_upper(c) : c;
    if constexpr (C == Case::kCapitalize) m = i == 0 ? to_title(c) : to_lower(c);
    if constexpr (C == Case::kTitle) {
      m = previous_cased ? to_lower(c) : to_title(c);
      previous_cased = is_cased(c);
    }
    out[i] = m;
  }
}

template <Case C>
Ref host_case(PyObject* text) {
  if constexpr (C == Case::kCapitalize) return call_method<"capitalize">(text);
  if constexpr (C == Case::kLower) return call_method<"lower">(text);
  if constexpr (C == Case::kUpper) return call_method<"upper">(text);
  if constexpr (C == Case::kSwap) return call_method<"swapcase">(text);
  if constexpr (C == Case::kTitle) return call_method<"title">(text);
}

// A text that the mapping lengthens widens the result rather than being cut.
template <Case C>
Ref change_case(Cells& cells, Extras, bool&) {
  SimpleCase& simple = simple_case();
  cells.measure();
  std::vector<npy_intp> lengths(static_cast<size_t>(cells.size()));
  RefVector<std::pair<npy_intp, Ref>> hosted;  // the texts that the host's method changed
  for (npy_intp i = 0; i < cells.size(); ++i) {
    Text t = cells[i];
    int all_simple = 1;
    for (Py_UCS4 c : t) {
      all_simple = simple(c);
      if (all_simple != 1) break;
    }
    if (all_simple < 0) return Ref();
    lengths[i] = static_cast<npy_intp>(t.size());
    if (all_simple) continue;
    Ref text = Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.data(),
                                                    static_cast<Py_ssize_t>(t.size())));
    if (!text) return Ref();
    Ref changed = host_case<C>(text.get());
    if (!changed) return Ref();
    lengths[i] = PyUnicode_GET_LENGTH(changed.get());
    hosted.emplace_back(i, std::move(changed));
  }
  auto next = hosted.begin();
  return build(cells, lengths, cells.width(), [&](npy_intp i, Py_UCS4* o) {
    if (next != hosted.end() && next->first == i) {
      PyObject* changed = (next++)->second.get();
      return PyUnicode_AsUCS4(changed, o, lengths[i], 0) != nullptr || lengths[i] == 0;
    }
    map_case<C>(cells[i], o);
    return true;
  });
}

// Stripping: the host's whitespace; the result keeps the cells' width.
template <bool kLeft, bool kRight>
Ref strip(Cells& cells, Extras, bool&) {
  const npy_intp width = cells.width();
  Ref out = new_text_array(cells, width);
  if (!out) return out;
  Py_UCS4* o = cells_of<Py_UCS4>(out.get());
  for (npy_intp i = 0; i < cells.size(); ++i) {
    Text t = cells[i];
    size_t begin = 0, end = t.size();
    if (kLeft) {
      while (begin < end && Py_UNICODE_ISSPACE(t[begin])) ++begin;
    }
    if (kRight) {
      while (end > begin && Py_UNICODE_ISSPACE(t[end - 1])) --end;
    }
    put(o + i * width, t.subspan(begin, end - begin), width);
  }
  return out;
}

// A width or tab size: an int, read as a C size with the host's OverflowError past it.
bool read_size(PyObject* value, Py_ssize_t& out, bool& declined) {
  if (!PyLong_Check(value)) {
    declined = true;
    return false;
  }
  out = PyLong_AsSsize_t(value);
  return !(out == -1 && PyErr_Occurred());
}

// The fill character, tested only when there is a cell to fill.
bool read_fill(const Cells& cells, PyObject* fill, Py_UCS4& out) {
  if (cells.size() == 0) return true;
  if (!PyUnicode_Check(fill)) {
    PyErr_Format(PyExc_TypeError, messages::kFillType, Py_TYPE(fill)->tp_name);
    return false;
  }
  if (PyUnicode_GET_LENGTH(fill) != 1) {
    PyErr_SetString(PyExc_TypeError, messages::kFillLength);
    return false;
  }
  out = PyUnicode_READ_CHAR(fill, 0);
  return true;
}

enum class Pad { kCenter, kLeft, kRight, kZeros };  // kLeft: the text at the left (ljust)

// A hard width: every text comes out exactly `width` long, filled up or cut to its first
// `width` characters. A width of 0 or less leaves every text unchanged.
template <Pad P>
Ref pad(Cells& cells, Extras extras, bool& declined) {
  Py_ssize_t width = 0;
  if (!read_size(extras[0], width, declined)) return Ref();
  Py_UCS4 fill = '0';
  if constexpr (P != Pad::kZeros) {
    if (!read_fill(cells, extras[1], fill)) return Ref();
  }
  if (width <= 0) return copy_cells(cells);
  Ref out = new_text_array(cells, width);
  if (!out) return out;
  Py_UCS4* base = cells_of<Py_UCS4>(out.get());
  for (npy_intp i = 0; i < cells.size(); ++i) {
    Text t = cells[i];
    Py_UCS4* o = base + i * width;
    const npy_intp n = static_cast<npy_intp>(t.size());
    if (width <= n) {
      std::copy_n(t.begin(), width, o);
      continue;
    }
    const npy_intp margin = width - n;
    npy_intp left = margin;
    if constexpr (P == Pad::kCenter) left = margin / 2 + (margin & width & 1);
    if constexpr (P == Pad::kLeft) left = 0;
    std::fill_n(o, left, fill);
    std::copy(t.begin(), t.end(), o + left);
    std::fill(o + left + n, o + width, fill);
    if (P == Pad::kZeros && n > 0 && (t[0] == '+' || t[0] == '-')) {
      o[0] = t[0];
      o[margin] = '0';
    }
  }
  return out;
}

// Tabs to the next multiple of the tab size (dropped for 0 or less); a line feed or carriage
// return starts the columns again. An empty array gives width 8.
Ref expand_tabs(Cells& cells, Extras extras, bool& declined) {
  Py_ssize_t tab = 0;
  if (!read_size(extras[0], tab, declined)) return Ref();
  cells.measure();
  std::vector<npy_intp> lengths(static_cast<size_t>(cells.size()));
  for (npy_intp i = 0; i < cells.size(); ++i) {
    npy_intp column = 0, length = 0;
    for (Py_UCS4 c : cells[i]) {
      npy_intp step = 1;
      if (c == '\t') step = tab > 0 ? tab - column % tab : 0;
      if (step > kMaxWidth - length) {
        PyErr_NoMemory();
        return Ref();
      }
      length += step;
      column = c == '\n' || c == '\r' ? 0 : column + step;
    }
    lengths[i] = length;
  }
  return build(cells, lengths, cells.size() == 0 ? 8 : 1, [&](npy_intp i, Py_UCS4* o) {
    npy_intp column = 0;
    for (Py_UCS4 c : cells[i]) {
      if (c == '\t') {
        const npy_intp step = tab > 0 ? tab - column % tab : 0;
        o = std::fill_n(o, step, Py_UCS4(' '));
        column += step;
      } else {
        *o++ = c;
        column = c == '\n' || c == '\r' ? 0 : column + 1;
      }
    }
    return true;
  });
}

// Every occurrence of the old text, from the left and not overlapping, replaced; an empty old
// text inserts the new text around every character.
Ref replace(Cells& cells, Extras extras, bool& declined) {
  if (!PyUnicode_Check(extras[0]) || !PyUnicode_Check(extras[1])) {
    declined = true;
    return Ref();
  }
  std::vector<Py_UCS4> old, with;
  if (!read_text(extras[0], old) || !read_text(extras[1], with)) return Ref();
  const npy_intp m = static_cast<npy_intp>(old.size());
  const npy_intp k = static_cast<npy_intp>(with.size());
  auto occurs = [&](Text t, npy_intp at) {
    return at + m <= static_cast<npy_intp>(t.size()) && t[static_cast<size_t>(at)] == old[0] &&
           occurs_at(t.data() + at, old.data(), static_cast<size_t>(m));
  };
  cells.measure();
  std::vector<npy_intp> lengths(static_cast<size_t>(cells.size()));
  for (npy_intp i = 0; i < cells.size(); ++i) {
    Text t = cells[i];
    const npy_intp n = static_cast<npy_intp>(t.size());
    npy_intp count = 0;
    if (m == 0) {
      count = n + 1;
    } else {
      for (npy_intp at = 0; at + m <= n;) {
        if (occurs(t, at)) {
          ++count;
          at += m;
        } else {
          ++at;
        }
      }
    }
    npy_intp added = 0;
    if (__builtin_mul_overflow(count, k, &added) ||
        __builtin_add_overflow(n - count * m, added, &lengths[i]) || lengths[i] > kMaxWidth) {
      PyErr_NoMemory();
      return Ref();
    }
  }
  return build(cells, lengths, 1, [&](npy_intp i, Py_UCS4* o) {
    Text t = cells[i];
    const npy_intp n = static_cast<npy_intp>(t.size());
    if (m == 0) {
      o = std::copy(with.begin(), with.end(), o);
      for (Py_UCS4 c : t) {
        *o++ = c;
        o = std::copy(with.begin(), with.end(), o);
      }
      return true;
    }
    for (npy_intp at = 0; at < n;) {
      if (occurs(t, at)) {
        o = std::copy(with.begin(), with.end(), o);
        at += m;
      } else {
        *o++ = t[static_cast<size_t>(at++)];
      }
    }
    return true;
  });
}

// Character classes: the host's, as its str methods test them.

template <int (*Test)(Py_UCS4)>
bool all_of(Text t) {
  if (t.empty()) return false;
  for (Py_UCS4 c : t) {
    if (!Test(c)) return false;
  }
  return true;
}

int alpha(Py_UCS4 c) { return Py_UNICODE_ISALPHA(c); }
int alnum(Py_UCS4 c) { return Py_UNICODE_ISALNUM(c); }
int decimal(Py_UCS4 c) { return Py_UNICODE_ISDECIMAL(c); }
int digit(Py_UCS4 c) { return Py_UNICODE_ISDIGIT(c); }
int numeric(Py_UCS4 c) { return Py_UNICODE_ISNUMERIC(c); }
int space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c); }

// At least one character of the case asked for, and none of the other case or title case.
template <bool kLower>
bool all_cased(Text t) {
  bool cased = false;
  for (Py_UCS4 c : t) {
    if ((kLower ? Py_UNICODE_ISUPPER(c) : Py_UNICODE_ISLOWER(c)) || Py_UNICODE_ISTITLE(c)) {
      return false;
    }
    cased = cased || (kLower ? Py_UNICODE_ISLOWER(c) : Py_UNICODE_ISUPPER(c));
  }
  return cased;
}

bool title_form(Text t) {
  bool cased = false, previous_cased = false;
  for (Py_UCS4 c : t) {
    if (Py_UNICODE_ISUPPER(c) || Py_UNICODE_ISTITLE(c)) {
      if (previous_cased) return false;
      previous_cased = cased = true;
    } else if (Py_UNICODE_ISLOWER(c)) {
      if (!previous_cased) return false;
      previous_cased = cased = true;
    } else {
      previous_cased = false;
    }
  }
  return cased;
}

template <bool (*Test)(Text)>
Ref predicate(Cells& cells, Extras, bool&) {
  Ref out = new_array(cells, NPY_BOOL);
  if (!out) return out;
  npy_bool* o = cells_of<npy_bool>(out.get());
  for (npy_intp i = 0; i < cells.size(); ++i) o[i] = Test(cells[i]);
  return out;
}

template <bool kEnd>
Ref affix(Cells& cells, Extras extras, bool& declined) {
  if (!PyUnicode_Check(extras[0])) {
    declined = true;
    return Ref();
  }
  std::vector<Py_UCS4> a;
  if (!read_text(extras[0], a)) return Ref();
  Ref out = new_array(cells, NPY_BOOL);
  if (!out) return out;
  npy_bool* o = cells_of<npy_bool>(out.get());
  for (npy_intp i = 0; i < cells.size(); ++i) {
    Text t = cells[i];
    o[i] = t.size() >= a.size() &&
           occurs_at(t.data() + (kEnd ? t.size() - a.size() : 0), a.data(), a.size());
  }
  return out;
}

Ref lengths(Cells& cells, Extras, bool&) {
  Ref out = new_array(cells, NPY_INT64);
  if (!out) return out;
  npy_int64* o = cells_of<npy_int64>(out.get());
  for (npy_intp i = 0; i < cells.size(); ++i) o[i] = static_cast<npy_int64>(cells[i].size());
  return out;
}

// A search bound: None (absent), or an integer that numpy reads as one of its 64-bit integers;
// anything else declines, so that numpy's routine decides. Read while the cells are held, so
// only where reading runs no caller's code: a host int, or a signed integer of numpy's own type
// (a subclass's __index__ may change the array the cells are in).
bool read_bound(PyObject* value, std::optional<long long>& out, bool& declined) {
  if (value == Py_None) return true;
  if (!PyLong_Check(value) &&
      !(PyArray_IsScalar(value, SignedInteger) && PyArray_CheckAnyScalarExact(value))) {
    declined = true;
    return false;
  }
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow != 0) {
    declined = true;
    return false;
  }
  out = v;
  return true;
}

// The host's str.find / str.rfind over the range [start, end) in slice notation; an absent
// start counts as 0.
template <bool kReverse>
npy_int64 search(Text t, const std::vector<Py_UCS4>& target, std::optional<long long> start,
                 std::optional<long long> end) {
  const long long n = static_cast<long long>(t.size());
  const long long m = static_cast<long long>(target.size());
  long long s = start.value_or(0), e = end.value_or(n);
  if (e > n) {
    e = n;
  } else if (e < 0) {
    e = std::max(e + n, 0LL);
  }
  if (s < 0) s = std::max(s + n, 0LL);
  if (e - s < m) return -1;
  if (m == 0) return kReverse ? e : s;
  auto at = [&](long long p) { return occurs_at(t.data() + p, target.data(), target.size()); };
  if constexpr (kReverse) {
    for (long long p = e - m; p >= s; --p) {
      if (at(p)) return p;
    }
  } else {
    for (long long p = s; p <= e - m; ++p) {
      if (t[static_cast<size_t>(p)] == target[0] && at(p)) return p;
    }
  }
  return -1;
}

template <bool kReverse>
Ref find(Cells& cells, Extras extras, bool& declined) {
  std::optional<long long> start, end;
  if (!PyUnicode_Check(extras[0])) {
    declined = true;
    return Ref();
  }
  if (!read_bound(extras[1], start, declined) || !read_bound(extras[2], end, declined)) {
    return Ref();
  }
  std::vector<Py_UCS4> target;
  if (!read_text(extras[0], target)) return Ref();
  Ref out = new_array(cells, NPY_INT64);
  if (!out) return out;
  npy_int64* o = cells_of<npy_int64>(out.get());
  for (npy_intp i = 0; i < cells.size(); ++i) o[i] = search<kReverse>(cells[i], target, start, end);
  return out;
}

struct RoutineSpec {
  const char* numpy_name;  // the numpy.char routine that the function hands on
  Op op;
};

constexpr RoutineSpec kRoutines[kRoutineCount] = {
    {"capitalize", change_case<Case::kCapitalize>},
    {"lower", change_case<Case::kLower>},
    {"upper", change_case<Case::kUpper>},
    {"swapcase", change_case<Case::kSwap>},
    {"title", change_case<Case::kTitle>},
    {"strip", strip<true, true>},
    {"lstrip", strip<true, false>},
    {"rstrip", strip<false, true>},
    {"center", pad<Pad::kCenter>},
    {"ljust", pad<Pad::kLeft>},
    {"rjust", pad<Pad::kRight>},
    {"zfill", pad<Pad::kZeros>},
    {"expandtabs", expand_tabs},
    {"replace", replace},
    {"isalpha", predicate<all_of<alpha>>},
    {"isalnum", predicate<all_of<alnum>>},
    {"isdecimal", predicate<all_of<decimal>>},
    {"isdigit", predicate<all_of<digit>>},
    {"islower", predicate<all_cased<true>>},
    {"isnumeric", predicate<all_of<numeric>>},
    {"isspace", predicate<all_of<space>>},
    {"istitle", predicate<title_form>},
    {"isupper", predicate<all_cased<false>>},
    {"startswith", affix<false>},
    {"endswith", affix<true>},
    {"str_len", lengths},
    {"find", find<false>},
    {"rfind", find<true>},
};

// The routine objects handed to string_vectorize: routine(text_array, *extras).
template <int R>
PyObject* routine_kernel(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  Cells cells;
  if (cells.read(args[0])) {
    cells.keep_width();
    bool declined = false;
    Ref out = kRoutines[R].op(cells, Extras(args + 1, static_cast<size_t>(nargs - 1)), declined);
    if (!declined) return out.release();
  }
  State* st = state_of<State>(module);
  if (st == nullptr) return nullptr;
  return PyObject_Vectorcall(st->numpy[R].get(), args, static_cast<size_t>(nargs), nullptr);
}

template <size_t... I>
constexpr std::array<FunctionDef, kRoutineCount> routine_defs(std::index_sequence<I...>) {
  return {FunctionDef{.name = kRoutines[I].numpy_name,
                      .params = "a, *args",
                      .kernel = routine_kernel<static_cast<int>(I)>}...};
}

constexpr auto kRoutineDefs = routine_defs(std::make_index_sequence<kRoutineCount>());

}  // namespace

bool init_state(PyObject* module, State& st) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name || !set_ref(st.numpy_module, lookup<"np">(module).release()) ||
      !set_ref(st.chars, attr<"char">(st.numpy_module.get()).release()) ||
      !set_ref(st.np_array, numpy_original("array").release()) ||
      !set_ref(st.string_vectorize, lookup<"string_vectorize">(module).release()) ||
      !set_ref(st.cast_np_array, lookup<"cast_np_array">(module).release())) {
    return false;
  }
  for (int r = 0; r < kRoutineCount; ++r) {
    if (!set_ref(st.names[r], PyUnicode_InternFromString(kRoutines[r].numpy_name)) ||
        !set_ref(st.numpy[r], numpy_char_original(kRoutines[r].numpy_name).release()) ||
        !set_ref(st.routines[r],
                 new_function(kRoutineDefs[r], module, module_name.get()).release())) {
      return false;
    }
  }
  return true;
}

PyObject* whole_array(PyObject* module, Routine routine, PyObject* value,
                      std::initializer_list<PyObject*> extras) {
  std::array<PyObject*, 4> args{value};
  std::copy(extras.begin(), extras.end(), args.begin() + 1);
  const std::span<PyObject* const> all(args.data(), 1 + extras.size());
  State* st = decided_state(module);
  if (st == nullptr || !st->own.routines[routine]) {
    // Not decided by the watch (numpy.char serves the routine through its __getattr__, or a
    // name was rebound): read as the module's code reads them, and compared.
    Ref np = lookup<"np">(module);
    if (!np) return nullptr;
    Ref chars = attr<"char">(np.get());
    if (!chars) return nullptr;
    st = state_of<State>(module);
    if (st == nullptr) return nullptr;
    Ref bound = Ref::steal(PyObject_GetAttr(chars.get(), st->names[routine].get()));
    if (!bound) return nullptr;
    Ref helper = lookup<"string_vectorize">(module);
    if (!helper) return nullptr;
    st = state_of<State>(module);  // the reads may have run a caller's code
    if (st == nullptr) return nullptr;
    if (bound.get() != st->numpy[routine].get() || helper.get() != st->string_vectorize.get()) {
      return string_vectorize(module, bound.get(), Py_None, all).release();
    }
  }
  Cells cells;
  if (cells.read(value)) {
    bool declined = false;
    Ref out = kRoutines[routine].op(cells, Extras(extras.begin(), extras.size()), declined);
    if (!declined) return unwrap(cells, std::move(out)).release();
  }
  Ref own = Ref::borrow(st->routines[routine].get());
  return string_vectorize(module, own.get(), Py_None, all).release();
}

Ref split_cell(Text text, const std::vector<Py_UCS4>* separator, Py_ssize_t limit,
               std::vector<std::pair<size_t, size_t>>& parts) {
  parts.clear();
  const size_t n = text.size();
  size_t budget = limit < 0 ? SIZE_MAX : static_cast<size_t>(limit);
  size_t i = 0;
  if (separator == nullptr) {
    while (budget-- > 0) {
      while (i < n && Py_UNICODE_ISSPACE(text[i])) ++i;
      if (i == n) break;
      const size_t j = i++;
      while (i < n && !Py_UNICODE_ISSPACE(text[i])) ++i;
      parts.emplace_back(j, i);
    }
    if (i < n) {
      while (i < n && Py_UNICODE_ISSPACE(text[i])) ++i;
      if (i != n) parts.emplace_back(i, n);
    }
  } else {
    const size_t m = separator->size();
    for (size_t at = 0; budget > 0 && at + m <= n;) {
      if (text[at] == (*separator)[0] && occurs_at(text.data() + at, separator->data(), m)) {
        parts.emplace_back(i, at);
        i = at = at + m;
        --budget;
      } else {
        ++at;
      }
    }
    parts.emplace_back(i, n);
  }
  npy_intp count = static_cast<npy_intp>(parts.size());
  if (count == 0) return Ref::steal(PyArray_SimpleNew(1, &count, NPY_DOUBLE));
  npy_intp width = 1;
  for (const auto& [b, e] : parts) width = std::max(width, static_cast<npy_intp>(e - b));
  Ref out = Ref::steal(PyArray_New(&PyArray_Type, 1, &count, NPY_UNICODE, nullptr, nullptr,
                                   static_cast<int>(width * 4), 0, nullptr));
  if (!out) return out;
  Py_UCS4* o = cells_of<Py_UCS4>(out.get());
  for (const auto& [b, e] : parts) {
    put(o, text.subspan(b, e - b), width);
    o += width;
  }
  return out;
}

}  // namespace qx::expression::functions::text
