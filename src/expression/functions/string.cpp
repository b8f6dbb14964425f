// quorvex.sdk.engines.expression.functions.string: the text functions of the expression
// language. The whole-array functions run the routines of string_text.cpp; the pattern,
// slicing, search and normalisation functions are element-wise and take the host's `re`, `str`
// and `unicodedata`; splitting, joining and concatenation are here too.
#include <algorithm>
#include <vector>

#include "common/errors.h"
#include "common/messages.h"
#include "common/module_frame.h"
#include "expression/functions/base.h"
#include "expression/functions/string_text.h"
#include "expression/modules.h"

namespace qx::expression::functions {
namespace {

using text::Cells;
using text::State;
using text::whole_array;

// ---------------------------------------------------------------------------------------------
// Which steps are still the module's own

// Reads them into st.own. A read of an attribute of numpy or numpy.char is decided only while it
// is an exact module (a module's attribute that is in its namespace is that entry) whose
// namespace is watched, with its class. False with the exception a namespace's key raised while
// compared.
bool decide(PyObject* module, State& st) {
  // PyModule_GetDict lends its reference, so `names` is not released here. The decision is
  // gathered in a local `own` and copied into the state as the last step, which means that a run
  // ended by an exception leaves the previous decision as it was.
  PyObject* names = PyModule_GetDict(module);
  bool failed = false;
  // The calls of this lambda share one `failed` flag. A comparison that raises is recorded there
  // and the remaining tests still run; the flag is looked at once, before the result is stored.
  auto holds = [&](PyObject* dict, auto name, PyObject* original) {
    return dict_holds(dict, name, original, failed);
  };
  // One step down the chain of names, such as from this module to `np` and from numpy to `char`.
  // The result is null when the name no longer holds the remembered object or that object is not
  // an exact module, and this null is handed to `holds` as it is.
  auto namespace_of = [&](const char* name, PyObject* dict, const Ref& module) -> PyObject* {
    return holds(dict, name, module.get()) && PyModule_CheckExact(module.get())
               ? PyModule_GetDict(module.get())
               : nullptr;
  };
  // A null result has two meanings that must be kept apart. With an exception set the decision
  // fails; without one the name has been deleted from the module, and own.cast becomes false so
  // that callers go through the lookup and get its error.
  Ref cast = dict_item(names, "func_cast_string");
  if (!cast && PyErr_Occurred()) return false;
  text::Own own;
  // Three conditions: the name exists, its function runs this file's cast_text kernel, and it is
  // bound to this very module. The last one matters because cast_text looks up `np.array` in the
  // module it is given, so the same kernel bound to another module could give another result.
  own.cast = cast && runs_kernel(cast.get(), st.cast_text) && function_self(cast.get()) == module;
  // string_vectorize is the gate for two decisions. If it has been replaced, own.copy is false and
  // char_names stays null, even when numpy itself is untouched, because the shortcut would
  // otherwise bypass the replacement.
  const bool vectorize = holds(names, "string_vectorize", st.string_vectorize.get());
  PyObject* numpy_names = namespace_of("np", names, st.numpy_module);
  own.copy = vectorize && holds(numpy_names, "array", st.np_array.get());
  // Splitting depends on cast_np_array and not on string_vectorize, so a replaced string_vectorize
  // leaves the native split available while it turns the cast and the routines over to the general
  // route.
  own.split = holds(names, "cast_np_array", st.cast_np_array.get());
  PyObject* char_names = vectorize ? namespace_of("char", numpy_names, st.chars) : nullptr;
  // Each routine is decided for itself: replacing one function in numpy.char affects the entry of
  // that routine and leaves its neighbours as they are.
  for (int r = 0; r < text::kRoutineCount; ++r) {
    own.routines[r] = holds(char_names, st.names[r].get(), st.numpy[r].get());
  }
  // This test has to come before the assignment. After a raised comparison the flags in `own` are
  // incomplete, and storing them would mix real answers with ones that come from an error.
  if (failed) return false;
  st.own = own;
  return true;
}

}  // namespace

// The way for kernels to read the decision. The callers in this file test the result for null
// before they read `own`, and on null they take the general route through the module's names.
State* text::decided_state(PyObject* module) { return decided_state_of<State>(module, decide); }

namespace {

// ---------------------------------------------------------------------------------------------
// Text casting

// cast_string(value, default=None): string_vectorize(np.array, default, value). A text or text
// array is copied as that call copies it, without the round through an object array.
PyObject* cast_text(PyObject* module, PyObject* const* args, Py_ssize_t) {
  const State* st = text::decided_state(module);
  // The shortcut replaces both np.array and string_vectorize, so it needs own.copy, which is true
  // while both of them are the originals.
  if (st != nullptr && st->own.copy) {
    Cells cells;
    // The default in args[1] plays no part on this path, since a text input has no None cell to
    // fill. A value that `cells` does not read is no error here: control falls through to the
    // general route below.
    if (cells.read(args[0])) return text::unwrap(cells, text::copy_cells(cells)).release();
  }
  // np.array is looked up at the time of the call, so a replacement put into the module is the one
  // that runs. The default goes in as its own argument, apart from the value to cast.
  Ref routine = lookup<"np.array">(module);
  if (!routine) return nullptr;
  return string_vectorize(module, routine.get(), args[1], {args[0]}).release();
}

// func_cast_string(value[, default]) as the module reads it now: null `default_value` leaves
// the default out; `by_keyword` passes it as default=.
Ref text_of(PyObject* module, PyObject* value, PyObject* default_value, bool by_keyword) {
  // The second slot is filled with None even without a default, because the direct call to
  // cast_text reads args[1] in any case. On the other routes the argument count decides whether
  // that slot is seen.
  PyObject* args[] = {value, default_value ? default_value : Py_None};
  const State* st = text::decided_state(module);
  // Calling the kernel directly skips the Python call. Leaving out the default and passing None
  // come to the same here, as the signature of func_cast_string has `default=None`.
  if (st != nullptr && st->own.cast) return Ref::steal(cast_text(module, args, 2));
  Ref cast = lookup<"func_cast_string">(module);
  if (!cast) return cast;
  // A replacement for func_cast_string can tell the call shapes apart, so they are kept: f(value)
  // without a default, f(value, default) by position, and f(value, default=...) by keyword further
  // down.
  if (default_value == nullptr || !by_keyword) {
    return Ref::steal(call_positional(cast.get(), args, default_value ? 2 : 1));
  }
  PyObject* names = kwnames<"default">();
  if (names == nullptr) return Ref();
  // The count of 1 covers the value alone. The vectorcall convention puts keyword values right
  // behind the positional ones, so args[1] is matched with the single name in `names`.
  return Ref::steal(PyObject_Vectorcall(cast.get(), args, 1, names));
}

// drop_nas(arr): np.array of the items that are texts.
PyObject* drop_nas(PyObject* module, PyObject* const* args, Py_ssize_t) {
  // Going through the iterator protocol is what lets a list or a generator work as well as an
  // array. An object that cannot be iterated ends here with Python's own TypeError.
  Ref items = Ref::steal(PyObject_GetIter(args[0]));
  if (!items) return nullptr;
  Ref kept = Ref::steal(PyList_New(0));
  if (!kept) return nullptr;
  // PyIter_Next returns null both at the end and on an error, and the loop stops in either case.
  // The PyErr_Occurred test after it tells them apart; without that test a failing iterator would
  // give a shortened result.
  while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
    // PyUnicode_Check accepts subclasses of str, so the np.str_ items of a text array are kept
    // too. The list takes its own reference, and `item` drops its own at the end of the round.
    if (PyUnicode_Check(item.get()) && PyList_Append(kept.get(), item.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  // With nothing kept, np.array gets an empty list, which numpy turns into an empty float64 array
  // and not into a text array. Code that needs a text dtype has to allow for that.
  return call_global<"np.array">(module, kept.get()).release();
}

// ---------------------------------------------------------------------------------------------
// Whole-array functions: the further arguments converted (int(), str() or cast_string, each
// as its function reads it), then the routine

template <text::Routine R>
PyObject* routine(PyObject* module, PyObject* const* args, Py_ssize_t) {
  // The routine is a template argument, so each table row gets its own kernel function with the
  // plain kernel signature, and no routine number has to be passed at run time.
  return whole_array(module, R, args[0], {});
}

// center(source_string, width, fillchar=' '): the width as int(), the fill character as given.
PyObject* center(PyObject* module, PyObject* const* args, Py_ssize_t) {
  // int() accepts more than integers: "10" gives 10 and 3.7 gives 3. The conversion comes before
  // the source is handed on, so a bad width raises even when the source is None.
  Ref width = Ref::steal(PyNumber_Long(args[1]));
  if (!width) return nullptr;
  // The fill character stays unconverted here, in contrast to `justify`. A fill of 0 therefore
  // reaches the routine as a number in this function, and as the text "0" in ljust and rjust.
  return whole_array(module, text::kCenter, args[0], {width.get(), args[2]});
}

// ljust and rjust: the width as int(), then the fill character as str().
template <text::Routine R>
PyObject* justify(PyObject* module, PyObject* const* args, Py_ssize_t) {
  // The width is converted before the fill character. If both are unusable, the caller sees the
  // error for the width.
  Ref width = Ref::steal(PyNumber_Long(args[1]));
  if (!width) return nullptr;
  // This is why a number may serve as the fill: for func_rjust("7", 3, 0) the 0 becomes "0" and
  // the result is "007".
  Ref fill = Ref::steal(PyObject_Str(args[2]));
  if (!fill) return nullptr;
  return whole_array(module, R, args[0], {width.get(), fill.get()});
}

// zfill and expand_tabs: the width or tab size as int().
template <text::Routine R>
PyObject* sized(PyObject* module, PyObject* const* args, Py_ssize_t) {
  // Shared by two functions whose further argument is one integer. For zfill it is the width of
  // the result, for expand_tabs the distance between tab stops; the routine in R gives it its
  // meaning.
  Ref size = Ref::steal(PyNumber_Long(args[1]));
  if (!size) return nullptr;
  return whole_array(module, R, args[0], {size.get()});
}

// Both texts go through cast_string, the old one first, so its error is the one raised when
// neither can be converted. This happens before the source is handed on, so a None source does not
// hide a bad argument.
PyObject* replace(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref old = cast_string(module, args[1]);
  if (!old) return nullptr;
  Ref with = cast_string(module, args[2]);
  if (!with) return nullptr;
  return whole_array(module, text::kReplace, args[0], {old.get(), with.get()});
}

// The search text of startswith and rfind: str(), so None searches "None".
Ref search_str(PyObject*, PyObject* value) { return Ref::steal(PyObject_Str(value)); }
// That of endswith and find: cast_string with the empty text, so None searches "".
Ref search_cast(PyObject* module, PyObject* value) {
  // The interned empty text is the default for cast_string. It takes effect for a missing value
  // and leaves an ordinary search text as the cast makes it.
  return cast_string(module, value, interned<"">());
}

// The table picks the converter for each function, and a swap would change answers for None:
// func_startswith("abc", None) looks for "None" and is false, while func_endswith("abc", None)
// looks for the empty text and is true.
template <text::Routine R, Ref (*Convert)(PyObject*, PyObject*)>
PyObject* affix(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref search = Convert(module, args[1]);
  if (!search) return nullptr;
  return whole_array(module, R, args[0], {search.get()});
}

// The same choice of converter as in `affix`: find uses search_cast and rfind uses search_str. The
// range bounds in args[2] and args[3] are passed on as given, without int(), so None can stand for
// an absent end.
template <text::Routine R, Ref (*Convert)(PyObject*, PyObject*)>
PyObject* position(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref target = Convert(module, args[1]);
  if (!target) return nullptr;
  return whole_array(module, R, args[0], {target.get(), args[2], args[3]});
}

// ---------------------------------------------------------------------------------------------
// Splitting and joining

// split(source_string, separator=None, max_split=-1)
PyObject* split(PyObject* module, PyObject* const* args, Py_ssize_t) {
  // The empty text as default makes a None source, or a None cell, split like "". With whitespace
  // splitting that gives no parts, while with a separator such as "," it gives one empty part, as
  // str.split does.
  Ref source = text_of(module, args[0], interned<"">(), true);
  if (!source) return nullptr;
  Ref separator = cast_string(module, args[1]);
  if (!separator) return nullptr;
  // The fallback handed to cast_int. A max_split that is no number, such as None, then means that
  // the number of splits has no limit.
  Ref no_limit = Ref::steal(PyLong_FromLong(-1));
  if (!no_limit) return nullptr;
  Ref limit = cast_int(module, args[2], no_limit.get());
  if (!limit) return nullptr;
  // Natively while the parts go to numpy's array as cast_np_array hands them, and the
  // arguments are what str.split reads without failing.
  const State* st = text::decided_state(module);
  // An empty separator or one that is no text is kept off the native path on purpose: str.split
  // refuses both, and the host's call then raises its own exception with its own wording. The
  // limit must be a Python integer for the conversion that follows.
  bool native = st != nullptr && st->own.split && PyLong_Check(limit.get()) &&
                (separator.get() == Py_None ||
                 (PyUnicode_Check(separator.get()) && PyUnicode_GET_LENGTH(separator.get()) > 0));
  Py_ssize_t max_split = -1;
  if (native) {
    max_split = PyLong_AsSsize_t(limit.get());
    // -1 is both a valid limit and the error value of PyLong_AsSsize_t, so the pending exception
    // has to be asked for as well. An integer too large for Py_ssize_t, such as 2**70, is the case
    // caught here.
    if (max_split == -1 && PyErr_Occurred()) {
      PyErr_Clear();  // str.split raises it, for each text there is
      // Once the overflow is cleared, the work moves to the host's split, which meets the same
      // limit and raises there. For an array without elements no split is called, so the oversized
      // limit passes and an empty array comes back.
      native = false;
    }
  }
  std::vector<Py_UCS4> sep;
  // The separator is unpacked once into code points and reused for every text of an array. A
  // failure here is a real error, not a reason to fall back, because the separator is already
  // known to be a text.
  if (native && separator.get() != Py_None && !text::read_text(separator.get(), sep)) {
    return nullptr;
  }
  // A null `by` stands for splitting at runs of whitespace. Otherwise it points into `sep`, which
  // must stay alive and unchanged while the lambda and the loops below use it.
  const std::vector<Py_UCS4>* by = separator.get() == Py_None ? nullptr : &sep;
  // Scratch space for the positions of the parts, handed to each split_cell call, so that
  // splitting a long array does not need a new vector for every element.
  std::vector<std::pair<size_t, size_t>> parts;
  // Parts of one text: natively, or str.split then cast_np_array.
  auto split_one = [&](PyObject* text) -> Ref {
    Cells cells;
    // The native route is tested again for each text, because an element reached through the
    // iterator need not be one that `cells` reads. A value with dimensions does not qualify either
    // and goes to the method call below.
    if (native && cells.read(text) && cells.ndim() == 0) {
      return text::split_cell(cells[0], by, max_split, parts);
    }
    // The general route calls the `split` method of the value itself, with separator and limit by
    // position. An object without such a method ends here with Python's AttributeError.
    Ref pieces = call_method<"split">(text, separator.get(), limit.get());
    if (!pieces) return Ref();
    return cast_np_array(module, pieces.get());
  };
  // One value gives the array of its parts directly. Arrays go on, and get an outer object array
  // whose elements are such arrays.
  if (!PyArray_Check(source.get())) return split_one(source.get()).release();
  // The length is the size of the first dimension. An array without dimensions has no length, so
  // this raises TypeError and the function ends.
  npy_intp n = PyObject_Length(source.get());
  if (n < 0) return nullptr;
  // The outer array must hold objects because the inner arrays may differ in length: ["a b", "c"]
  // gives parts of length 2 and 1. PyArray_Empty takes over the reference to the dtype, so nothing
  // is released for it here.
  Ref out = Ref::steal(PyArray_Empty(1, &n, PyArray_DescrFromType(NPY_OBJECT), 0));
  if (!out) return nullptr;
  // Writing through a plain pointer is possible because the array was just made here, with one
  // dimension and its slots side by side. Slot i is element i.
  auto* slots = static_cast<PyObject**>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
  Cells cells;
  // The fast loop needs one dimension, as it pairs cell i with slot i. An array with more
  // dimensions goes to the iterator below, where each item is itself an array and has no `split`
  // method to call.
  if (native && cells.read(source.get()) && cells.ndim() == 1) {
    for (npy_intp i = 0; i < n; ++i) {
      Ref cell = text::split_cell(cells[i], by, max_split, parts);
      if (!cell) return nullptr;
      // The slot owns its reference. The macro stores the new array first and then drops what the
      // slot held, and release() hands over the reference that `cell` owned, so the counts stay
      // even.
      Py_XSETREF(slots[i], cell.release());
    }
    return out.release();
  }
  Ref items = Ref::steal(PyObject_GetIter(source.get()));
  if (!items) return nullptr;
  // The index advances together with the iterator, so result i belongs to element i. The loop also
  // stops when the iterator raises, which the test after it reports instead of returning a
  // half-filled array.
  for (Py_ssize_t i = 0; Ref item = Ref::steal(PyIter_Next(items.get())); ++i) {
    Ref cell = split_one(item.get());
    if (!cell || PySequence_SetItem(out.get(), i, cell.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

// join(arr, delimiter=' '): the delimiter's str.join over the texts of the cast input.
PyObject* join(PyObject* module, PyObject* const* args, Py_ssize_t) {
  // The default is passed by keyword here and by position for the delimiter below. This makes no
  // difference to the module's own function but is visible to a replacement of func_cast_string.
  Ref texts = text_of(module, args[0], interned<"">(), true);
  if (!texts) return nullptr;
  // A None delimiter becomes the empty text, so the pieces are put together with nothing between
  // them.
  Ref delimiter = text_of(module, args[1], interned<"">(), false);
  if (!delimiter) return nullptr;
  // str.join walks whatever the cast gave. An array yields its cells, whereas a single text yields
  // its characters, so joining "abc" with "-" gives "a-b-c".
  return call_method<"join">(delimiter.get(), texts.get()).release();
}

// ---------------------------------------------------------------------------------------------
// Patterns, slicing and normalisation, one value at a time (bound through `vectorize`)

// match(source_string, regex_pattern): re.match at the start; False for None.
PyObject* match(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref text = cast_string(module, args[0]);
  if (!text) return nullptr;
  Ref pattern = cast_string(module, args[1]);
  if (!pattern) return nullptr;
  // The test comes after both casts, so a pattern that cannot be cast raises even when the text is
  // None. It has to come before the call, because re.match does not accept None.
  if (text.get() == Py_None || pattern.get() == Py_None) Py_RETURN_FALSE;
  // The arguments swap places: the kernel receives text and pattern, while the functions of `re`
  // expect the pattern first. The same holds for the calls in `regex`.
  Ref found = call_global<"re.match">(module, pattern.get(), text.get());
  if (!found) return nullptr;
  // What counts is whether there is a match object, not how long the match is. The pattern "x*"
  // matches the empty start of "abc", so the answer there is true.
  return PyBool_FromLong(found.get() != Py_None);
}

// The comparison is exact and respects case, so "Replace" is no substitution and leads to
// extraction. The type test comes first because an operation may be None after the cast, and the
// comparison function needs a text object.
bool is_substitution(PyObject* operation) {
  if (!PyUnicode_Check(operation)) return false;
  for (const char* name : {"replace", "sub", "clean"}) {
    if (PyUnicode_CompareWithASCIIString(operation, name) == 0) return true;
  }
  return false;
}

// regex(source_string, regex_pattern, operation='extract', value=None)
PyObject* regex(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref text = cast_string(module, args[0]);
  if (!text) return nullptr;
  Ref pattern = cast_string(module, args[1]);
  if (!pattern) return nullptr;
  Ref operation = cast_string(module, args[2]);
  if (!operation) return nullptr;
  // The operation has been cast by now, so an error in it is raised even for a None text. The
  // `value` argument has not been touched yet, and a bad one goes unnoticed when the text or the
  // pattern is None.
  if (text.get() == Py_None || pattern.get() == Py_None) Py_RETURN_NONE;
  if (is_substitution(operation.get())) {
    // `value` is cast to text inside this branch because its meaning depends on the operation:
    // here it is the replacement, further down it is a group number.
    Ref replacement = cast_string(module, args[3]);
    if (!replacement) return nullptr;
    // re.sub needs a text or a callable, so None is turned into the empty text and the matches are
    // deleted. With the pattern `\d` and the operation "clean", "a1b2" gives "ab".
    if (replacement.get() == Py_None) replacement = Ref::borrow(interned<"">());
    // The replacement is a template for re.sub, so `\1` inserts the first group and a literal
    // backslash has to be doubled.
    return call_global<"re.sub">(module, pattern.get(), replacement.get(), text.get()).release();
  }
  Ref found = call_global<"re.search">(module, pattern.get(), text.get());
  // One return serves two cases. A null `found` passes on the exception of the search, and a None
  // `found` is itself the answer for a text without a match.
  if (!found || found.get() == Py_None) return found.release();
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return nullptr;
  // The group number falls back to 0, the whole match. For "k=v" with the pattern `(\w)=(\w)`, a
  // value of 2 gives "v" and no value gives "k=v". A number beyond the last group raises
  // IndexError in the call below.
  Ref group = cast_int(module, args[3], zero.get());
  if (!group) return nullptr;
  return call_method<"group">(found.get(), group.get()).release();
}

// index and rindex: the host's strict search; None when either text is missing.
template <bool kReverse>
PyObject* strict_position(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref text = cast_string(module, args[0]);
  if (!text) return nullptr;
  Ref target = cast_string(module, args[1]);
  if (!target) return nullptr;
  // None has to be caught before the method call, as it has no `index` method. The ValueError for
  // an absent target is not caught, and this is the difference from find and rfind, which answer
  // -1.
  if (text.get() == Py_None || target.get() == Py_None) Py_RETURN_NONE;
  // The bounds go to the host's method unconverted. It accepts integers and None, and raises
  // TypeError for a bound such as "1".
  if (kReverse) return call_method<"rindex">(text.get(), target.get(), args[2], args[3]).release();
  return call_method<"index">(text.get(), target.get(), args[2], args[3]).release();
}

// str_slice(source_string, start_index=None, end_index=None, step=None)
PyObject* str_slice(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref text = cast_string(module, args[0]);
  // A failed cast and a None text leave through the same line: release() gives null with the
  // exception set in the first case and None in the second.
  if (!text || text.get() == Py_None) return text.release();
  Ref bounds[3];
  for (int i = 0; i < 3; ++i) {
    // The cast gets no fallback here, in contrast to the limit of `split`: a bound that is no
    // integer counts as absent. Bound i sits at args[i + 1] because args[0] is the text.
    bounds[i] = cast_int(module, args[i + 1]);
    if (!bounds[i]) return nullptr;
  }
  // The host's slice object takes care of negative and out-of-range positions. For "abcdef" with
  // bounds 1, 4 and step 2 the result is "bd"; a step of 0 raises ValueError in the item access
  // below.
  Ref slice = Ref::steal(PySlice_New(bounds[0].get(), bounds[1].get(), bounds[2].get()));
  if (!slice) return nullptr;
  return PyObject_GetItem(text.get(), slice.get());
}

// substring(source_string, start_index, end_index), deprecated: the notice, then str_slice.
PyObject* substring(PyObject* module, PyObject* const* args, Py_ssize_t) {
  // The notice is logged before any work is done, and if logging raises, its exception ends the
  // call and no slice is taken.
  if (!log_deprecated(module, messages::kSubstringNotice)) return nullptr;
  // The call goes through the module's name and not to the C++ function, so a replaced
  // func_str_slice also takes effect here. Three arguments are passed, which leaves the step at
  // its default.
  return call_global<"func_str_slice">(module, args[0], args[1], args[2]).release();
}

// str_normalize(source_string, form='NFKD'): the form's normalisation, U+00C5 as "A", and the
// nonspacing marks removed; None for a form that normalize refuses with ValueError.
PyObject* str_normalize(PyObject* module, PyObject* const* args, Py_ssize_t) {
  // The lookup and the keyword call keep the shape cast_string(value=...), so a replacement in the
  // module sees the text arrive under that name.
  Ref cast = lookup<"cast_string">(module);
  if (!cast) return nullptr;
  PyObject* names = kwnames<"value">();
  if (names == nullptr) return nullptr;
  // A positional count of 0 and one name make the call read args[0] as the keyword `value`. The
  // form in args[1] lies behind it and is not part of this call.
  Ref text = Ref::steal(PyObject_Vectorcall(cast.get(), args, 0, names));
  if (!text || text.get() == Py_None) return text.release();
  Ref normal = call_global<"unicodedata.normalize">(module, args[1], text.get());
  if (!normal) {
    // ValueError is how normalize reports an unknown form such as "ABC", and that becomes None.
    // Other exceptions, for instance the TypeError for a form that is no text, go on to the
    // caller.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  // Looked up once before the loop, as it is called for each character. A text whose form was
  // refused has already left the function and does not need it.
  Ref category = lookup<"unicodedata.category">(module);
  if (!category) return nullptr;
  std::vector<Py_UCS4> chars, kept;
  if (!text::read_text(normal.get(), chars)) return nullptr;
  kept.reserve(chars.size());
  for (Py_UCS4 c : chars) {
    // This matters for the composing forms. Under NFD and NFKD the letter has already become "A"
    // plus U+030A, and the loop drops the ring as a mark. Under NFC it is still one character, so
    // without this line "Å" would stay while the function promises "A". The replacement comes
    // before the category call, which therefore sees the "A".
    if (c == 0xC5) c = 'A';
    Ref one = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
    if (!one) return nullptr;
    Ref kind = Ref::steal(PyObject_CallOneArg(category.get(), one.get()));
    if (!kind) return nullptr;
    // The comparison can itself fail, hence three outcomes: negative for an error, 0 for a
    // character to keep and 1 for a mark to drop. Under NFKD "é" is "e" plus U+0301, whose
    // category is "Mn", so "e" remains. Spacing marks, category "Mc", are kept.
    int mark = PyObject_RichCompareBool(kind.get(), interned<"Mn">(), Py_EQ);
    if (mark < 0) return nullptr;
    if (!mark) kept.push_back(c);
  }
  return text::new_text(kept).release();
}

// ---------------------------------------------------------------------------------------------
// Substring tests

// is_substring(source_string, target_string): whether the text of the source occurs in that of
// the target; with one side an array, the whole rule once per element.
PyObject* is_substring(PyObject* module, PyObject* const* args, Py_ssize_t) {
  // No default is passed, so None stays None through the cast. With the empty text as default a
  // missing source would count as found in every target, instead of giving false further down.
  Ref source = text_of(module, args[0], nullptr, false);
  if (!source) return nullptr;
  Ref target = text_of(module, args[1], nullptr, false);
  if (!target) return nullptr;
  const bool source_array = PyArray_Check(source.get());
  const bool target_array = PyArray_Check(target.get());
  // Two arrays are refused even when their lengths agree: the function neither pairs their
  // elements nor tests every combination.
  if (source_array && target_array) {
    PyErr_SetString(PyExc_TypeError, messages::kBothArrays);
    return nullptr;
  }
  if (source_array || target_array) {
    // The array side is walked and the other side is used again for each element. It has been cast
    // by now, so the original value is not converted from scratch in every round.
    Ref items = Ref::steal(PyObject_GetIter(target_array ? target.get() : source.get()));
    if (!items) return nullptr;
    Ref answers = Ref::steal(PyList_New(0));
    if (!answers) return nullptr;
    while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
      // Each element goes back through the module's func_is_substring, with source and target in
      // their places. An element that is itself an array, as in a two-dimensional input, is thus
      // taken apart one level deeper, and a None element gives false.
      Ref answer = target_array
                       ? call_global<"func_is_substring">(module, source.get(), item.get())
                       : call_global<"func_is_substring">(module, item.get(), target.get());
      if (!answer || PyList_Append(answers.get(), answer.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    // The answers become an array when np.array meets the list of booleans. An input without
    // elements gives an empty list and so an empty float64 array.
    return call_global<"np.array">(module, answers.get()).release();
  }
  // The test has to come before the containment check, which raises TypeError for None on either
  // side.
  if (source.get() == Py_None || target.get() == Py_None) Py_RETURN_FALSE;
  // The order is container first, then the text sought, as in `source in target`. An empty source
  // is found in every text. A negative result means that an exception is set.
  const int found = PySequence_Contains(target.get(), source.get());
  return found < 0 ? nullptr : PyBool_FromLong(found);
}

// The rule is kept in one place: this kernel swaps the arguments and leaves casts, arrays and None
// to func_is_substring, which is looked up in the module, so that a replacement applies to both
// functions.
PyObject* has_substring(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return call_global<"func_is_substring">(module, args[1], args[0]).release();
}

// ---------------------------------------------------------------------------------------------
// Random text and concatenation

// str_random(length, characters): generate_random_id(length=..., characters=...).
PyObject* str_random(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref generate = lookup<"generate_random_id">(module);
  if (!generate) return nullptr;
  // The order of the names must match the order of the kernel's arguments, since the call pairs
  // them by position: args[0] is the length and args[1] the characters.
  PyObject* names = kwnames<"length", "characters">();
  if (names == nullptr) return nullptr;
  // With a positional count of 0 both values travel as keywords. Neither is checked or converted
  // here, so errors about them come from generate_random_id.
  return PyObject_Vectorcall(generate.get(), args, 0, names);
}

// Each run of back-to-back copies of `d` in `text` becomes one copy, scanning from the left;
// `d` is plain text, matched and inserted character for character.
std::vector<Py_UCS4> collapse(const std::vector<Py_UCS4>& text, const std::vector<Py_UCS4>& d) {
  // `d` must not be empty: a copy of length 0 would match at every position and the skipping loop
  // would not advance. str_concat calls this function under a test for that.
  std::vector<Py_UCS4> out;
  out.reserve(text.size());
  const size_t n = text.size(), m = d.size();
  // The bounds are tested before the comparison. Without that, a partial copy at the end of the
  // text would make std::equal read past the last character.
  auto at = [&](size_t p) {
    return p + m <= n &&
           std::equal(d.begin(), d.end(), text.begin() + static_cast<std::ptrdiff_t>(p));
  };
  for (size_t i = 0; i < n;) {
    if (at(i)) {
      // One copy is written, then the copies directly behind it are skipped. With "-" the text
      // "a--b---c" becomes "a-b-c". With "--" the text "a---b" stays as it is, since after one
      // full copy a single "-" is left, which is no copy and is kept as an ordinary character.
      out.insert(out.end(), d.begin(), d.end());
      while (at(i)) i += m;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// Every run of whitespace as one space, none at either end.
std::vector<Py_UCS4> clean_whitespace(const std::vector<Py_UCS4>& text) {
  std::vector<Py_UCS4> out;
  out.reserve(text.size());
  // `gap` remembers that whitespace was passed but not yet written. It is written when another
  // visible character follows, so trailing whitespace disappears without a second pass.
  bool gap = false;
  for (Py_UCS4 c : text) {
    if (Py_UNICODE_ISSPACE(c)) {
      // With nothing written yet the gap is not recorded, and this drops leading whitespace. For "
      // a \t b " the first run is ignored, the middle one becomes one space and the last is never
      // written, which gives "a b".
      gap = !out.empty();
    } else {
      if (gap) out.push_back(' ');
      gap = false;
      out.push_back(c);
    }
  }
  return out;
}

// Whether `text` begins (`at_start`) or ends with a copy of `d`.
bool has_copy(const std::vector<Py_UCS4>& text, const std::vector<Py_UCS4>& d, bool at_start) {
  // The size test comes first because `text.end() - d.size()` would point before the beginning
  // when the text is shorter than `d`. An empty `d` counts as present in any text, so callers test
  // for that case themselves.
  return d.size() <= text.size() &&
         std::equal(d.begin(), d.end(),
                    at_start ? text.begin() : text.end() - static_cast<std::ptrdiff_t>(d.size()));
}

// str_concat(*args, delimiter='', sanitize_whitespace=False); the kernel gets the two options,
// then the values.
PyObject* str_concat(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  PyObject* delimiter = args[0];
  // The truth test can raise, for instance for an array with several elements, and then gives a
  // negative number. It runs before the values are read.
  const int sanitize = PyObject_IsTrue(args[1]);
  if (sanitize < 0) return nullptr;
  // The two options take the first two slots, so nargs must be at least 2. With exactly 2 there
  // are no values, and the scalar form gives the empty text.
  const std::span<PyObject* const> values(args + 2, static_cast<size_t>(nargs - 2));
  std::vector<Py_ssize_t> lengths;
  for (PyObject* v : values) {
    // Only arrays count as columns. A list or a tuple is a single value here and enters the result
    // as its str() text.
    if (!PyArray_Check(v)) continue;
    const Py_ssize_t n = PyObject_Length(v);
    if (n < 0) return nullptr;
    lengths.push_back(n);
  }
  for (Py_ssize_t n : lengths) {
    // The lengths must be equal and a short array is not stretched: lengths 2 and 3 are refused,
    // and so are 1 and 3. A constant belongs in the call as a plain value instead.
    if (n != lengths[0]) {
      PyErr_SetString(PyExc_ValueError, messages::kConcatLengths);
      return nullptr;
    }
  }
  const bool rows = !lengths.empty();
  std::vector<Py_UCS4> d;
  // A delimiter that is no text leaves `d` empty and is not refused here. `build` raises for it,
  // after the values have been converted, so arrays of length 0 give an empty result without an
  // error.
  if (PyUnicode_Check(delimiter) && !text::read_text(delimiter, d)) return nullptr;
  // Holds the texts of the plain values once they are made. In the row form str() thus runs once
  // per plain value and not once per row, which also gives every row the same text for it.
  RefVector<Ref> scalar_parts(values.size());
  std::vector<Py_UCS4> piece;
  // The text of row `row` (or of the scalar form, row -1).
  auto build = [&](Py_ssize_t row) -> Ref {
    RefVector<Ref> parts(values.size());
    for (size_t k = 0; k < values.size(); ++k) {
      // An array is read by cell in the row form. In the scalar form, row -1, there are no arrays
      // among the values, so each one is taken whole.
      const bool cell = row >= 0 && PyArray_Check(values[k]);
      if (!cell && scalar_parts[k]) {
        parts[k] = Ref::borrow(scalar_parts[k].get());
        continue;
      }
      Ref value = cell ? Ref::steal(PySequence_GetItem(values[k], row)) : Ref::borrow(values[k]);
      if (!value) return value;
      // None becomes the empty text but keeps its place among the parts, so a delimiter is still
      // put on both sides of it. Collapsing removes the surplus later.
      parts[k] = value.get() == Py_None ? Ref::borrow(interned<"">())
                                        : Ref::steal(PyObject_Str(value.get()));
      if (!parts[k]) return Ref();
      // The stored part shares the text object with this row's part, and each holder has its own
      // reference.
      if (!cell) scalar_parts[k] = Ref::borrow(parts[k].get());
    }
    if (!PyUnicode_Check(delimiter)) {
      // The host's error for a delimiter without a text join.
      Ref list = Ref::steal(PyList_New(0));
      if (!list) return list;
      for (Ref& p : parts) {
        if (PyList_Append(list.get(), p.get()) < 0) return Ref();
      }
      // The host's join gets the chance to raise first: for a delimiter of 5 that is the
      // AttributeError for a missing method. If the call succeeds after all, the TypeError is
      // raised here, so null is returned with an exception set on either way.
      if (call_method<"join">(delimiter, list.get())) {
        PyErr_Format(PyExc_TypeError, messages::kDelimiterType, Py_TYPE(delimiter)->tp_name);
      }
      return Ref();
    }
    std::vector<Py_UCS4> joined;
    for (size_t k = 0; k < parts.size(); ++k) {
      // The delimiter goes before each part except the first, whether or not the part is empty.
      // For "a", None, "c" with "-" this builds "a--c", and the collapse below turns it into
      // "a-c".
      if (k > 0) joined.insert(joined.end(), d.begin(), d.end());
      if (!text::read_text(parts[k].get(), piece)) return Ref();
      joined.insert(joined.end(), piece.begin(), piece.end());
    }
    // An empty delimiter must skip this block: `collapse` would not end on it, and has_copy would
    // find it at both ends.
    if (!d.empty()) {
      // The collapse works on the finished text and cannot tell inserted delimiters from those
      // inside the values. With "-" a value "a--b" therefore also becomes "a-b".
      joined = collapse(joined, d);
      // The trimming belongs to the row form. None and "b" with "-" give "-b" as plain values, but
      // "b" for a row whose array cell is None.
      if (row >= 0 && has_copy(joined, d, true)) {
        joined.erase(joined.begin(), joined.begin() + static_cast<std::ptrdiff_t>(d.size()));
      }
      // The end is tested on the text as shortened above. A row of two empty parts with "-" is
      // just "-"; the first step empties it, and this test then fails on the size, so nothing is
      // cut twice.
      if (row >= 0 && has_copy(joined, d, false)) joined.resize(joined.size() - d.size());
    }
    // Cleaning comes last, so it also covers the delimiters: "a" and "b" joined by a tab become "a
    // b". In the scalar form it removes a whitespace delimiter left at either end.
    if (sanitize) joined = clean_whitespace(joined);
    return text::new_text(joined);
  };
  if (!rows) return build(-1).release();
  // The list starts with empty slots that are filled in order. If a row fails, the half-filled
  // list is released with its empty slots, which the list type allows.
  Ref texts = Ref::steal(PyList_New(lengths[0]));
  if (!texts) return nullptr;
  for (Py_ssize_t row = 0; row < lengths[0]; ++row) {
    Ref t = build(row);
    if (!t) return nullptr;
    // The macro takes over the reference, hence release(). It does not drop an earlier entry,
    // which is right here because each slot is filled once.
    PyList_SET_ITEM(texts.get(), row, t.release());
  }
  return cast_np_array(module, texts.get()).release();
}

// ---------------------------------------------------------------------------------------------
// Deprecated case functions

template <bool kUpper>
PyObject* change_whole(PyObject* module, PyObject* const* args, Py_ssize_t) {
  // The flag chooses both the notice and the method, so the two deprecated functions cannot get
  // out of step. If logging fails, the call ends before the value is converted.
  if (!log_deprecated(module, kUpper ? messages::kToUpperNotice : messages::kToLowerNotice)) {
    return nullptr;
  }
  // The value is not cast cell by cell: None becomes "none" or "NONE", and an array becomes the
  // changed form of its printed text, brackets included. func_lower and func_upper, by contrast,
  // keep None and answer per element.
  Ref text = Ref::steal(PyObject_Str(args[0]));
  if (!text) return nullptr;
  return (kUpper ? call_method<"upper">(text.get()) : call_method<"lower">(text.get())).release();
}

// ---------------------------------------------------------------------------------------------
// The module

int setup(PyObject* module) {
  State* st = state_of<State>(module);
  if (st == nullptr || !text::init_state(module, *st)) return -1;
  // `decide` compares the function found under func_cast_string with this pointer. It has to be
  // set before the first decision; otherwise the module's own function would not be recognised as
  // such.
  st->cast_text = cast_text;
  // The decision reads numpy's and numpy.char's namespaces only while they are exact modules;
  // an object that is no module cannot become one.
  if (!st->watch.add(PyModule_GetDict(module))) return -1;
  for (PyObject* owner : {st->numpy_module.get(), st->chars.get()}) {
    // An owner that is no module is passed over without an error. `namespace_of` then gives null
    // for it, so the decisions that depend on its entries do not come from an unwatched namespace.
    if (PyModule_Check(owner) && !st->watch.add(PyModule_GetDict(owner), owner)) return -1;
  }
  return 0;
}

// The default length of str_random: the setting as it is now, at import, and never again.
int finish(PyObject* module) {
  // This needs func_str_random to be in the module already, as it changes that function's
  // defaults. The None values in the table's signature are replaced here, so a call without
  // arguments hands the real length and characters to the kernel.
  Ref function = attr<"func_str_random">(module);
  if (!function) return -1;
  Ref length = lookup<"settings.SIMPLE_UNIQUE_ID_LENGTH">(module);
  if (!length) return -1;
  Ref characters = lookup<"ALPHANUMERIC">(module);
  if (!characters) return -1;
  // The second default is set after the first has succeeded. A failure of either gives -1, with
  // which the module's creation reports the error.
  return set_default(function.get(), "length", length.get()) &&
                 set_default(function.get(), "characters", characters.get())
             ? 0
             : -1;
}

// Each row ties a Python signature to its kernel. The kernels read their arguments by index in the
// order of `.params`, so func_find has its start at args[2] and its end at args[3]; a reordered
// signature needs a changed kernel. Rows with `.elementwise` have kernels written for one value,
// and the others receive an array whole. Behaviour described in `.doc` has to be kept in step with
// the kernel by hand.
constexpr FunctionDef kRows[] = {
    {.name = "func_cast_string",
     .params = "value, default=None",
     .annotations = "value: Any, default: Any, return: Any",
     .kernel = cast_text,
     .doc = R"(Casts the given value, or every cell of an array, to text.

    Args:
        value (Any): A value or an array. Dates become their date strings,
            numbers and booleans their str() text.
        default (Any, optional): What None, and each None cell, becomes.
            Defaults to None.

    Returns:
        Any: A text for a single value (the default for None); for an array
            a text array, or an object array when a None cell gets a default
            that is not a text.

    Examples:
        >>> func_cast_string(123)
        np.str_('123')
        >>> func_cast_string(np.array([1, None], dtype=object), "")
        array(['1', ''], dtype='<U1')
    )"},
    {.name = "func_drop_nas",
     .params = "arr",
     .annotations = "arr: np.ndarray, return: np.ndarray",
     .kernel = drop_nas,
     .doc = R"(Keeps only the elements that are texts.

    Args:
        arr (np.ndarray): The elements to walk; any iterable.

    Returns:
        np.ndarray: A text array of the text elements in order; an empty
            float64 array when there is none.

    Examples:
        >>> func_drop_nas(np.array([1, "abc", None, "123"], dtype=object))
        array(['abc', '123'], dtype='<U3')
    )"},
    {.name = "func_capitalize",
     .params = "value",
     .annotations = "value: Any, return: str | np.ndarray | None",
     .kernel = routine<text::kCapitalize>,
     .doc = R"(Capitalizes the first character of the text and lowers the others.

    Args:
        value (Any): A value or an array; None stays None.

    Returns:
        str | np.ndarray | None: The text, or an array of texts (an object
            array when a cell was None).

    Examples:
        >>> func_capitalize("hELLO")
        np.str_('Hello')
    )"},
    {.name = "func_center",
     .params = "source_string, width, fillchar=' '",
     .annotations = "source_string: Any, width: int, fillchar: str, "
                    "return: str | np.ndarray | None",
     .kernel = center,
     .doc =
         R"(Centers the `source_string` within a string of specified `width` by padding it with `fillchar` on both sides.

    Args:
        source_string (Any): A value or an array; None stays None.
        width (int): The width of every result; a longer text is cut to its
            first `width` characters, and a width of 0 or less leaves the
            text unchanged.
        fillchar (str, optional): One character. Defaults to a space.

    Returns:
        str | np.ndarray | None: The centred text or array of texts.

    Examples:
        >>> func_center("hello", 10, "*")
        np.str_('**hello***')
    )"},
    {.name = "func_expand_tabs",
     .params = "source_string, tab_size=4",
     .annotations = "source_string: Any, tab_size: int, return: str | np.ndarray | None",
     .kernel = sized<text::kExpandTabs>,
     .doc = R"(Expands the tabs in the `source_string` according to the `tab_size`.

    Args:
        source_string (Any): A value or an array; None stays None.
        tab_size (int, optional): The distance between tab stops; 0 or less
            removes the tabs. Defaults to 4.

    Returns:
        str | np.ndarray | None: The text or array of texts with every tab
            replaced by spaces up to the next tab stop.

    Examples:
        >>> func_expand_tabs("hello\tworld")
        np.str_('hello   world')
    )"},
    {.name = "func_join",
     .params = "arr, delimiter=' '",
     .annotations = "arr: np.ndarray, delimiter: str, return: str",
     .kernel = join,
     .doc = R"(Joins the cells of an array into one text.

    Args:
        arr (np.ndarray): The cells; None cells count as empty texts. A
            single text is joined character by character.
        delimiter (str, optional): Put between neighbours. Defaults to a
            space.

    Returns:
        str: The joined text.

    Examples:
        >>> func_join(np.array(["hello", "world"]), "-")
        'hello-world'
    )"},
    {.name = "func_ljust",
     .params = "source_string, width, fillchar=' '",
     .annotations = "source_string: Any, width: int, fillchar: str, "
                    "return: str | np.ndarray | None",
     .kernel = justify<text::kLjust>,
     .doc = R"(Returns the `source_string` left-justified in a string of length `width`.

    Args:
        source_string (Any): A value or an array; None stays None.
        width (int): The width of every result; a longer text is cut to its
            first `width` characters, and a width of 0 or less leaves the
            text unchanged.
        fillchar (str, optional): One character, taken as its str() text.
            Defaults to a space.

    Returns:
        str | np.ndarray | None: The justified text or array of texts.

    Examples:
        >>> func_ljust("hello", 10, "*")
        np.str_('hello*****')
    )"},
    {.name = "func_lower",
     .params = "source_string",
     .annotations = "source_string: Any, return: str | np.ndarray | None",
     .kernel = routine<text::kLower>,
     .doc = R"(Converts every cased character to lower case.

    Args:
        source_string (Any): A value or an array; None stays None.

    Returns:
        str | np.ndarray | None: The text or array of texts in lower case.

    Examples:
        >>> func_lower("HeLLo")
        np.str_('hello')
    )"},
    {.name = "func_lstrip",
     .params = "source_string",
     .annotations = "source_string: Any, return: str | np.ndarray | None",
     .kernel = routine<text::kLstrip>,
     .doc = R"(Removes all leading whitespaces from the input string.

    Args:
        source_string (Any): A value or an array; None stays None.

    Returns:
        str | np.ndarray | None: The text or array of texts; an array keeps
            its width.

    Examples:
        >>> func_lstrip("  hello  ")
        np.str_('hello  ')
    )"},
    {.name = "func_match",
     .params = "source_string, regex_pattern",
     .annotations = "source_string: Any, regex_pattern: str, return: bool | np.ndarray",
     .kernel = match,
     .elementwise = true,
     .doc = R"(Tells whether the regular expression matches at the start of the text.

    Args:
        source_string (Any): A value or an array, element by element.
        regex_pattern (str): A pattern of the `re` module.

    Returns:
        bool | np.ndarray: True when the pattern matches at the first
            character; False for None.

    Examples:
        >>> func_match("hello", "h")
        True
    )"},
    {.name = "func_regex",
     .params = "source_string, regex_pattern, operation='extract', value=None",
     .annotations = "source_string: Any, regex_pattern: str, operation: str, value: Any, "
                    "return: str | np.ndarray | None",
     .kernel = regex,
     .elementwise = true,
     .doc = R"(Extracts the first match of a regular expression, or replaces every match.

    Args:
        source_string (Any): A value or an array, element by element.
        regex_pattern (str): A pattern of the `re` module.
        operation (str, optional): "replace", "sub" or "clean" replace every
            match; anything else extracts. Defaults to "extract".
        value (Any, optional): The replacement template, or the number of
            the group to extract (0, the whole match, when it is not a
            number). Defaults to None.

    Returns:
        str | np.ndarray | None: The extracted or replaced text; None when
            nothing matches an extraction, or for None.

    Examples:
        >>> func_regex("price: 42 usd", r"\d+")
        '42'
        >>> func_regex("a1b2c3", r"\d", "sub", "-")
        'a-b-c-'
    )"},
    {.name = "func_replace",
     .params = "source_string, old_value, new_value",
     .annotations = "source_string: Any, old_value: str, new_value: str, "
                    "return: str | np.ndarray | None",
     .kernel = replace,
     .doc = R"(Replaces every occurrence of a text by another.

    Args:
        source_string (Any): A value or an array; None stays None.
        old_value (str): The text to replace.
        new_value (str): The text put in its place.

    Returns:
        str | np.ndarray | None: The text or array of texts, as wide as the
            longest result.

    Examples:
        >>> func_replace("Hello, World!", "World", "Universe")
        np.str_('Hello, Universe!')
    )"},
    {.name = "func_rjust",
     .params = "source_string, width, fillchar=' '",
     .annotations = "source_string: Any, width: int, fillchar: str, "
                    "return: str | np.ndarray | None",
     .kernel = justify<text::kRjust>,
     .doc = R"(Returns the `source_string` right-justified in a string of length `width`.

    Args:
        source_string (Any): A value or an array; None stays None.
        width (int): The width of every result; a longer text is cut to its
            first `width` characters, and a width of 0 or less leaves the
            text unchanged.
        fillchar (str, optional): One character, taken as its str() text.
            Defaults to a space.

    Returns:
        str | np.ndarray | None: The justified text or array of texts.

    Examples:
        >>> func_rjust("7", 3, 0)
        np.str_('007')
    )"},
    {.name = "func_rstrip",
     .params = "source_string",
     .annotations = "source_string: Any, return: str | np.ndarray | None",
     .kernel = routine<text::kRstrip>,
     .doc = R"(Removes all trailing whitespaces from the input string.

    Args:
        source_string (Any): A value or an array; None stays None.

    Returns:
        str | np.ndarray | None: The text or array of texts; an array keeps
            its width.

    Examples:
        >>> func_rstrip("  hello  ")
        np.str_('  hello')
    )"},
    {.name = "func_split",
     .params = "source_string, separator=None, max_split=-1",
     .annotations = "source_string: Any, separator: str | None, max_split: int, return: np.ndarray",
     .kernel = split,
     .doc = R"(Splits a text into parts, or every text of an array.

    Args:
        source_string (Any): A value or an array; None counts as the empty
            text.
        separator (str | None, optional): The text between parts; None
            splits at runs of whitespace. Defaults to None.
        max_split (int, optional): At most that many splits from the left;
            a negative number means no limit. Defaults to -1.

    Returns:
        np.ndarray: The parts of one text, or for an array an object array
            holding the parts of each text.

    Examples:
        >>> func_split("1 2 3", " ", 1)
        array(['1', '2 3'], dtype='<U3')
    )"},
    {.name = "func_strip",
     .params = "source_string",
     .annotations = "source_string: Any, return: str | np.ndarray | None",
     .kernel = routine<text::kStrip>,
     .doc = R"(Removes all leading and trailing whitespaces from the input string.

    Args:
        source_string (Any): A value or an array; None stays None.

    Returns:
        str | np.ndarray | None: The text or array of texts; an array keeps
            its width.

    Examples:
        >>> func_strip("  hello  ")
        np.str_('hello')
    )"},
    {.name = "func_swapcase",
     .params = "source_string",
     .annotations = "source_string: Any, return: str | np.ndarray | None",
     .kernel = routine<text::kSwapcase>,
     .doc = R"(Swaps the case of every cased character.

    Args:
        source_string (Any): A value or an array; None stays None.

    Returns:
        str | np.ndarray | None: The text or array of texts.

    Examples:
        >>> func_swapcase("Hello, World!")
        np.str_('hELLO, wORLD!')
    )"},
    {.name = "func_title",
     .params = "source_string",
     .annotations = "source_string: Any, return: str | np.ndarray | None",
     .kernel = routine<text::kTitle>,
     .doc = R"(Converts the text to title case: every word begins with a capital.

    Args:
        source_string (Any): A value or an array; None stays None.

    Returns:
        str | np.ndarray | None: The text or array of texts.

    Examples:
        >>> func_title("123hello 123world")
        np.str_('123Hello 123World')
    )"},
    {.name = "func_upper",
     .params = "source_string",
     .annotations = "source_string: Any, return: str | np.ndarray | None",
     .kernel = routine<text::kUpper>,
     .doc = R"(Converts every cased character to upper case.

    Args:
        source_string (Any): A value or an array; None stays None.

    Returns:
        str | np.ndarray | None: The text or array of texts in upper case;
            a text that grows ('ß' to 'SS') widens the array.

    Examples:
        >>> func_upper("hello")
        np.str_('HELLO')
    )"},
    {.name = "func_zfill",
     .params = "source_string, width",
     .annotations = "source_string: Any, width: int, return: str | np.ndarray | None",
     .kernel = sized<text::kZfill>,
     .doc = R"(Fills the string with zeros according to the specified width.

    Args:
        source_string (Any): A value or an array; None stays None.
        width (int): The width of every result; zeros go after a leading
            sign, a longer text is cut to its first `width` characters, and
            a width of 0 or less leaves the text unchanged.

    Returns:
        str | np.ndarray | None: The filled text or array of texts.

    Examples:
        >>> func_zfill(-12, 5)
        np.str_('-0012')
    )"},
    {.name = "func_endswith",
     .params = "source_string, search_string",
     .annotations = "source_string: Any, search_string: str, return: bool | np.ndarray | None",
     .kernel = affix<text::kEndswith, search_cast>,
     .doc = R"(Tells whether the text ends with the search text.

    Args:
        source_string (Any): A value or an array; None stays None.
        search_string (str): The suffix; None counts as the empty text.

    Returns:
        bool | np.ndarray | None: One answer per text.

    Examples:
        >>> func_endswith("hello", "o")
        np.True_
    )"},
    {.name = "func_find",
     .params = "source_string, target_string, start=0, end=None",
     .annotations = "source_string: Any, target_string: str, start: int | None, "
                    "end: int | None, return: int | np.ndarray | None",
     .kernel = position<text::kFind, search_cast>,
     .doc = R"(Returns the lowest position of the target text, or -1.

    Args:
        source_string (Any): A value or an array; None stays None.
        target_string (str): The text to find; None counts as the empty
            text.
        start (int | None, optional): Where the search range begins.
            Defaults to 0.
        end (int | None, optional): Where it ends; None for the end of the
            text. Defaults to None.

    Returns:
        int | np.ndarray | None: The position, counted from the beginning of
            the text, or -1 when the target is not in the range.

    Examples:
        >>> func_find("hello world", "world")
        np.int64(6)
    )"},
    {.name = "func_index",
     .params = "source_string, target_string, start=0, end=None",
     .annotations = "source_string: Any, target_string: str, start: int | None, "
                    "end: int | None, return: int | np.ndarray | None",
     .kernel = strict_position<false>,
     .elementwise = true,
     .doc = R"(Returns the lowest position of the target text; ValueError when it is absent.

    Args:
        source_string (Any): A value or an array, element by element.
        target_string (str): The text to find.
        start (int | None, optional): Where the search range begins.
            Defaults to 0.
        end (int | None, optional): Where it ends. Defaults to None.

    Returns:
        int | np.ndarray | None: The position; None when either text is
            None.

    Examples:
        >>> func_index("hello world", "o")
        4
    )"},
    {.name = "func_is_alpha",
     .params = "source_string",
     .annotations = "source_string: Any, return: bool | np.ndarray | None",
     .kernel = routine<text::kIsAlpha>,
     .doc = R"(Tells whether the text is not empty and made of letters only.

    Args:
        source_string (Any): A value or an array; None stays None.

    Returns:
        bool | np.ndarray | None: One answer per text.

    Examples:
        >>> func_is_alpha("hello")
        np.True_
    )"},
    {.name = "func_is_alnum",
     .params = "source_string",
     .annotations = "source_string: Any, return: bool | np.ndarray | None",
     .kernel = routine<text::kIsAlnum>,
     .doc = R"(Tells whether the text is not empty and made of letters and numerals only.

    Args:
        source_string (Any): A value or an array; None stays None.

    Returns:
        bool | np.ndarray | None: One answer per text.

    Examples:
        >>> func_is_alnum("123hello")
        np.True_
    )"},
    {.name = "func_is_decimal",
     .params = "source_string",
     .annotations = "source_string: Any, return: bool | np.ndarray | None",
     .kernel = routine<text::kIsDecimal>,
     .doc = R"(Tells whether the text is not empty and made of decimal digits only.

    Args:
        source_string (Any): A value or an array; None stays None.

    Returns:
        bool | np.ndarray | None: One answer per text.

    Examples:
        >>> func_is_decimal("12345")
        np.True_
    )"},
    {.name = "func_is_digit",
     .params = "source_string",
     .annotations = "source_string: Any, return: bool | np.ndarray | None",
     .kernel = routine<text::kIsDigit>,
     .doc = R"(Tells whether the text is not empty and made of digits only.

    Args:
        source_string (Any): A value or an array; None stays None.

    Returns:
        bool | np.ndarray | None: One answer per text; superscript and
            circled digits count.

    Examples:
        >>> func_is_digit("²")
        np.True_
    )"},
    {.name = "func_is_lower",
     .params = "source_string",
     .annotations = "source_string: Any, return: bool | np.ndarray | None",
     .kernel = routine<text::kIsLower>,
     .doc = R"(Tells whether the text has cased characters and all of them are lower case.

    Args:
        source_string (Any): A value or an array; None stays None.

    Returns:
        bool | np.ndarray | None: One answer per text.

    Examples:
        >>> func_is_lower("123hello")
        np.True_
    )"},
    {.name = "func_is_numeric",
     .params = "source_string",
     .annotations = "source_string: Any, return: bool | np.ndarray | None",
     .kernel = routine<text::kIsNumeric>,
     .doc = R"(Tells whether the text is not empty and made of numeric characters only.

    Args:
        source_string (Any): A value or an array; None stays None.

    Returns:
        bool | np.ndarray | None: One answer per text; fractions and Roman
            numerals count.

    Examples:
        >>> func_is_numeric("½")
        np.True_
    )"},
    {.name = "func_is_space",
     .params = "source_string",
     .annotations = "source_string: Any, return: bool | np.ndarray | None",
     .kernel = routine<text::kIsSpace>,
     .doc = R"(Tells whether the text is not empty and made of whitespace only.

    Args:
        source_string (Any): A value or an array; None stays None.

    Returns:
        bool | np.ndarray | None: One answer per text.

    Examples:
        >>> func_is_space(" \t")
        np.True_
    )"},
    {.name = "func_is_title",
     .params = "source_string",
     .annotations = "source_string: Any, return: bool | np.ndarray | None",
     .kernel = routine<text::kIsTitle>,
     .doc = R"(Tells whether the text is in title form: every word begins with a capital.

    Args:
        source_string (Any): A value or an array; None stays None.

    Returns:
        bool | np.ndarray | None: One answer per text.

    Examples:
        >>> func_is_title("Hello World")
        np.True_
    )"},
    {.name = "func_is_upper",
     .params = "source_string",
     .annotations = "source_string: Any, return: bool | np.ndarray | None",
     .kernel = routine<text::kIsUpper>,
     .doc = R"(Tells whether the text has cased characters and all of them are upper case.

    Args:
        source_string (Any): A value or an array; None stays None.

    Returns:
        bool | np.ndarray | None: One answer per text.

    Examples:
        >>> func_is_upper("HELLO WORLD!")
        np.True_
    )"},
    {.name = "func_rfind",
     .params = "source_string, target_string, start=0, end=None",
     .annotations = "source_string: Any, target_string: str, start: int | None, "
                    "end: int | None, return: int | np.ndarray | None",
     .kernel = position<text::kRfind, search_str>,
     .doc = R"(Returns the highest position of the target text, or -1.

    Args:
        source_string (Any): A value or an array; None stays None.
        target_string (str): The text to find, taken as its str() text.
        start (int | None, optional): Where the search range begins.
            Defaults to 0.
        end (int | None, optional): Where it ends; None for the end of the
            text. Defaults to None.

    Returns:
        int | np.ndarray | None: The position, counted from the beginning of
            the text, or -1 when the target is not in the range.

    Examples:
        >>> func_rfind("hello world world", "world")
        np.int64(12)
    )"},
    {.name = "func_rindex",
     .params = "source_string, target_string, start=0, end=None",
     .annotations = "source_string: Any, target_string: str, start: int | None, "
                    "end: int | None, return: int | np.ndarray | None",
     .kernel = strict_position<true>,
     .elementwise = true,
     .doc = R"(Returns the highest position of the target text; ValueError when it is absent.

    Args:
        source_string (Any): A value or an array, element by element.
        target_string (str): The text to find.
        start (int | None, optional): Where the search range begins.
            Defaults to 0.
        end (int | None, optional): Where it ends. Defaults to None.

    Returns:
        int | np.ndarray | None: The position; None when either text is
            None.

    Examples:
        >>> func_rindex("Hello World", "o")
        7
    )"},
    {.name = "func_startswith",
     .params = "source_string, search_string",
     .annotations = "source_string: Any, search_string: str, return: bool | np.ndarray | None",
     .kernel = affix<text::kStartswith, search_str>,
     .doc = R"(Tells whether the text begins with the search text.

    Args:
        source_string (Any): A value or an array; None stays None.
        search_string (str): The prefix, taken as its str() text.

    Returns:
        bool | np.ndarray | None: One answer per text.

    Examples:
        >>> func_startswith("hello", "h")
        np.True_
    )"},
    {.name = "func_str_len",
     .params = "source_string",
     .annotations = "source_string: Any, return: int | np.ndarray | None",
     .kernel = routine<text::kStrLen>,
     .doc = R"(Returns the number of characters of the text.

    Args:
        source_string (Any): A value or an array; None stays None.

    Returns:
        int | np.ndarray | None: One length per text, in code points.

    Examples:
        >>> func_str_len(" hello ")
        np.int64(7)
    )"},
    {.name = "func_str_slice",
     .params = "source_string, start_index=None, end_index=None, step=None",
     .annotations = "source_string: Any, start_index: int | None, end_index: int | None, "
                    "step: int | None, return: str | np.ndarray | None",
     .kernel = str_slice,
     .elementwise = true,
     .doc = R"(Slices the text from a start to an end position with a step.

    Args:
        source_string (Any): A value or an array, element by element.
        start_index (int | None, optional): The first position; negative
            positions count from the end. Defaults to None.
        end_index (int | None, optional): The position after the last.
            Defaults to None.
        step (int | None, optional): The step; not 0. Defaults to None.

    Returns:
        str | np.ndarray | None: The slice; None for None. Positions that
            are not integers count as absent.

    Examples:
        >>> func_str_slice("abcdef", None, None, -1)
        'fedcba'
    )"},
    {.name = "func_is_substring",
     .params = "source_string, target_string",
     .annotations = "source_string: Any, target_string: Any, return: bool | np.ndarray",
     .kernel = is_substring,
     .doc = R"(Tells whether the text of the source occurs in the text of the target.

    Args:
        source_string (Any): A value, or an array (not on both sides).
        target_string (Any): A value, or an array.

    Returns:
        bool | np.ndarray: The answer, or one answer per element of the
            array side; False when a text is None.

    Examples:
        >>> func_is_substring("hello", "hello world")
        True
    )"},
    {.name = "func_has_substring",
     .params = "source_string, target_string",
     .annotations = "source_string: Any, target_string: Any, return: bool | np.ndarray",
     .kernel = has_substring,
     .doc = R"(Tells whether the text of the target occurs in the text of the source.

    Args:
        source_string (Any): A value, or an array (not on both sides).
        target_string (Any): A value, or an array.

    Returns:
        bool | np.ndarray: is_substring with the two arguments swapped.

    Examples:
        >>> func_has_substring("hello world", "world")
        True
    )"},
    {.name = "func_str_normalize",
     .params = "source_string, form='NFKD'",
     .annotations = "source_string: Any, form: str, return: str | np.ndarray | None",
     .kernel = str_normalize,
     .elementwise = true,
     .doc = R"(Normalizes the text under a Unicode form and removes its nonspacing marks:
    under "NFD" and "NFKD" (the default) that removes the diacritics, while
    under "NFC" and "NFKC" an accented letter keeps them ("Ação" stays "Ação").

    Args:
        source_string (Any): A value or an array, element by element.
        form (str, optional): "NFC", "NFD", "NFKC" or "NFKD". Defaults to
            "NFKD".

    Returns:
        str | np.ndarray | None: The text without nonspacing marks; None for
            None or for another form name.

    Examples:
        >>> func_str_normalize("Crème Brûlée")
        'Creme Brulee'
        >>> func_str_normalize("Ação", "NFC")
        'Ação'
    )"},
    {.name = "func_str_random",
     .params = "length=None, characters=None",
     .annotations = "length: int, characters: str, return: str",
     .kernel = str_random,
     .doc = R"(Generates a random text of a given length from a set of characters.

    Args:
        length (int, optional): The number of characters. Defaults to the
            setting SIMPLE_UNIQUE_ID_LENGTH as it was at import.
        characters (str, optional): The characters to draw from. Defaults to
            letters and digits.

    Returns:
        str: A new random text.

    Examples:
        >>> len(func_str_random(16))
        16
    )"},
    {.name = "func_str_concat",
     .params = "*args, delimiter='', sanitize_whitespace=False",
     .annotations = "delimiter: str, sanitize_whitespace: bool, return: str",
     .kernel = str_concat,
     .doc =
         R"(Concatenates multiple arguments into a single string, with optional joining string and whitespace sanitization.

    With an array among the arguments, it works row by row: row i joins
    element i of every array with the other values.

    Args:
        *args: Values and arrays of one length; None counts as the empty
            text.
        delimiter (str, optional): Put between neighbours, matched as plain
            text; back-to-back copies collapse into one, and in the row form
            a copy at either end is removed. Defaults to ''.
        sanitize_whitespace (bool, optional): Every run of whitespace
            becomes one space, and none stays at either end. Defaults to
            False.

    Returns:
        str: The joined text, or a text array with one text per row.

    Examples:
        >>> func_str_concat("a", None, "c", delimiter="-")
        'a-c'
        >>> func_str_concat(np.array(["a", "b"]), "x")
        array(['ax', 'bx'], dtype='<U2')
    )"},
    {.name = "func_to_lower",
     .params = "value",
     .annotations = "return: str",
     .kernel = change_whole<false>,
     .doc = R"(Converts the text of the value to lower case (deprecated: use lower).

    Args:
        value: Any value; it is taken whole as its str() text.

    Returns:
        str: The text in lower case.

    Examples:
        >>> func_to_lower("HeLLo")
        'hello'
    )"},
    {.name = "func_to_upper",
     .params = "value",
     .annotations = "return: str",
     .kernel = change_whole<true>,
     .doc = R"(Converts the text of the value to upper case (deprecated: use upper).

    Args:
        value: Any value; it is taken whole as its str() text.

    Returns:
        str: The text in upper case.

    Examples:
        >>> func_to_upper("hello")
        'HELLO'
    )"},
    {.name = "func_substring",
     .params = "source_string, start_index, end_index",
     .annotations = "source_string: Any, start_index: int, end_index: int, "
                    "return: str | np.ndarray | None",
     .kernel = substring,
     .elementwise = true,
     .doc = R"(Slices the text from a start to an end position (deprecated: use str_slice).

    Args:
        source_string (Any): A value or an array, element by element.
        start_index (int): The first position.
        end_index (int): The position after the last.

    Returns:
        str | np.ndarray | None: The slice; None for None.

    Examples:
        >>> func_substring("hello world", 0, 5)
        'hello'
    )"},
};

// The names imported by the header are the ones the kernels look up at run time, such as
// `np.array`, `re.sub`, `unicodedata.normalize` and `generate_random_id`. Removing or renaming an
// import breaks the kernels that use it when they are called, not when the code is compiled.
constexpr ModuleSpec kSpec = {
    .name = "quorvex.sdk.engines.expression.functions.string",
    .header =
        "import re\n"
        "import unicodedata\n"
        "from typing import Any\n"
        "import numpy as np\n"
        "from quorvex.config import settings\n"
        "from quorvex.core.log import Logger\n"
        "from quorvex.sdk.engines.cryptography import ALPHANUMERIC, generate_random_id\n"
        "from quorvex.sdk.engines.expression.functions.base import cast_int, cast_np_array, "
        "cast_string, string_vectorize, vectorize\n"
        "log = Logger(name=__name__)",
    .setup = setup,
    .functions = kRows,
    .finish = finish,
};

}  // namespace

// State must be the same type here as in state_of and decided_state_of, because the kernels read
// the module's state as that type.
PyModuleDef* string_def() { return module_def<kSpec, State>(); }

}  // namespace qx::expression::functions
