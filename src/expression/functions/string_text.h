// What the source files of the string module share: its state, text cells read from numpy's text
// arrays and host texts, text arrays built from results, and the whole-array routines.
//
// A whole-array string function hands its first argument and further arguments to
// `string_vectorize` with one of numpy's text routines. While the module's `string_vectorize` and
// that routine are the ones imported, the function runs a routine of ours instead, which keeps
// the rules numpy 2's routines no longer keep (hard widths, widths that case changes lengthen,
// results of empty arrays) and takes the host's character classes and case mappings. A text
// array or a text goes to the routine directly (its cells are already texts, without None or
// dates); anything else first goes through `string_vectorize` with the routine as its `func`.
// When either was rebound, the function calls what is bound now, as the module's code would.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/function.h"
#include "common/numpy.h"
#include "common/originals.h"
#include "common/ref.h"

namespace qx::expression::functions::text {

using Text = std::span<const Py_UCS4>;

// The widest cell numpy's text type holds (its item size is a C int of bytes).
inline constexpr npy_intp kMaxWidth = NPY_MAX_INT / 4;

// The cells of a text array in C order, or one host text as a cell of no dimensions. A cell
// reads as numpy reads it: without the U+0000 characters at its end.
class Cells {
 public:
  // A host text or numpy text scalar, or a numpy text array (read in place when it is in native
  // byte order, aligned, and C-contiguous or of one dimension; else from a C-ordered copy).
  // False (nothing set) for any other value.
  bool read(PyObject* value);

  npy_intp size() const noexcept { return n_; }
  int ndim() const noexcept { return nd_; }
  const npy_intp* dims() const noexcept { return dims_; }

  Text operator[](npy_intp i) const {
    if (is_text_) return {scalar_.data(), scalar_.size()};
    const auto* p = reinterpret_cast<const Py_UCS4*>(data_ + i * stride_);
    return {p, static_cast<size_t>(lengths_.empty() ? content_length(p, width_) : lengths_[i])};
  }

  // Reads the length of every cell once, for routines that go over the cells twice.
  void measure();
  // The width of the texts, at least 1: the longest cell, or the array's own width after
  // keep_width().
  npy_intp width();
  // The array is the text array that string_vectorize made, as wide as the texts were before
  // numpy dropped the U+0000 that end them: its width is theirs.
  void keep_width() noexcept { kept_width_ = std::max<npy_intp>(width_, 1); }

 private:
  // The length of a cell of `width` code points without the U+0000 that end it.
  static npy_intp content_length(const Py_UCS4* p, npy_intp width) {
#if defined(__SSE2__)
    while (width >= 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + width - 4));
      const int zero = _mm_movemask_epi8(_mm_cmpeq_epi32(v, _mm_setzero_si128()));
      if (zero != 0xFFFF) return width - 4 + (31 - __builtin_clz(~zero & 0xFFFF)) / 4 + 1;
      width -= 4;
    }
#endif
    while (width > 0 && p[width - 1] == 0) --width;
    return width;
  }

  Ref owner_;
  bool is_text_ = false;
  std::vector<Py_UCS4> scalar_;
  const char* data_ = nullptr;
  npy_intp stride_ = 0;
  npy_intp width_ = 0;  // code points per cell of the array
  npy_intp n_ = 0;
  int nd_ = 0;
  npy_intp dims_[NPY_MAXDIMS] = {};
  std::vector<npy_intp> lengths_;
  npy_intp kept_width_ = 0;
};

// A new text array of the cells' shape and `width` code points (1 or more), its memory not
// cleared; MemoryError when numpy's text type cannot be that wide or the array that large.
Ref new_text_array(const Cells& cells, npy_intp width);
// Writes `t` into a cell of `width` code points at `out`, the rest U+0000.
inline void put(Py_UCS4* out, Text t, npy_intp width) {
  std::fill(std::copy(t.begin(), t.end(), out), out + width, Py_UCS4(0));
}
// A new array of the cells' shape, of a fixed-size numpy type.
Ref new_array(const Cells& cells, int type);
// The one cell of a result of no dimensions as a numpy scalar, as string_vectorize gives it for a
// single value; any other result unchanged.
Ref unwrap(const Cells& cells, Ref array);

// ---------------------------------------------------------------------------------------------
// Whole-array routines

// In the order of `kRoutines` (string_text.cpp).
// clang-format off
enum Routine : int {
  kCapitalize, kLower, kUpper, kSwapcase, kTitle,
  kStrip, kLstrip, kRstrip,
  kCenter, kLjust, kRjust, kZfill, kExpandTabs,
  kReplace,
  kIsAlpha, kIsAlnum, kIsDecimal, kIsDigit, kIsLower, kIsNumeric, kIsSpace, kIsTitle, kIsUpper,
  kStartswith, kEndswith,
  kStrLen, kFind, kRfind,
  kRoutineCount,
};
// clang-format on

// Which steps of the string module are still its own: what its names lead to now is what they
// led to at import (decided again after each change of the namespaces they go through).
struct Own {
  bool cast = false;   // func_cast_string: the module's own cast_text kernel
  bool copy = false;   // np.array and string_vectorize, for cast_string's copy
  bool split = false;  // cast_np_array, for split's parts
  // np.char.<routine> found in numpy.char's namespace, and string_vectorize. A routine that
  // numpy.char serves through its module __getattr__ is not in its namespace: it is read at each
  // call as the module's code reads it, and compared with what that read gave at import.
  bool routines[kRoutineCount] = {};
};

// The string module's state: what it imported, to tell whether it is still bound, and the
// routine objects handed to `string_vectorize`.
struct State {
  NamespaceWatch watch;  // the module's namespace, numpy's and numpy.char's
  CachedDecision decision;
  Own own;
  Kernel cast_text = nullptr;  // the kernel of the module's func_cast_string
  Ref string_vectorize;        // the registry's helpers as imported
  Ref cast_np_array;
  Ref numpy_module, chars;      // numpy and numpy.char as imported
  Ref np_array;                 // numpy.array
  Ref numpy[kRoutineCount];     // numpy.char.<routine> as at import
  Ref names[kRoutineCount];     // their attribute names
  Ref routines[kRoutineCount];  // ours

  template <class F>
  void refs(F&& f) {
    watch.refs(f);
    f(string_vectorize), f(cast_np_array), f(numpy_module), f(chars), f(np_array);
    for (Ref& r : numpy) f(r);
    for (Ref& r : names) f(r);
    for (Ref& r : routines) f(r);
  }
};

// Fills the state's objects after the module's header ran.
bool init_state(PyObject* module, State& st);

// The module's state with its decision up to date (string.cpp); null while the module is torn
// down or when its decision could not be read, with no exception set (the general way then runs
// and raises).
State* decided_state(PyObject* module);

// What string_vectorize(np.char.<routine>, None, value, *extras) gives, with the rules above.
PyObject* whole_array(PyObject* module, Routine routine, PyObject* value,
                      std::initializer_list<PyObject*> extras);

// The text array that string_vectorize(np.array, ...) makes of the cells: a copy as wide as
// the longest cell.
Ref copy_cells(Cells& cells);

// The parts of one text split as the host's str.split(separator, limit) splits it (`separator`
// null: at runs of whitespace; otherwise not empty), as numpy makes an array of that list: a
// text array as wide as the longest part, or an empty float64 array for no parts. `parts` is
// scratch space, kept by the caller from one text to the next.
Ref split_cell(Text text, const std::vector<Py_UCS4>* separator, Py_ssize_t limit,
               std::vector<std::pair<size_t, size_t>>& parts);

// Host texts as code points.
bool read_text(PyObject* text, std::vector<Py_UCS4>& out);
Ref new_text(const std::vector<Py_UCS4>& text);

}  // namespace qx::expression::functions::text
