// The date module's arithmetic and business-day functions: shifting dates and counting the
// periods between them (one value or arrays of them), the deprecated day count, and the
// business days of a month that a bizday phrase names.
//
// The calendar work is the date package's: these kernels read their arguments, choose what to
// hand it, and gather array results. `Date`, `DateTime`, `np`, the casts, `log` and the
// module's own `func_date_delta` / `func_dates_diff` are read from the module at each call.
#include "expression/functions/date_business.h"

#include <string_view>
#include <utility>

#include "common/errors.h"
#include "common/messages.h"
#include "common/module.h"
#include "common/names.h"
#include "common/numpy.h"
#include "expression/functions/base.h"

namespace qx::expression::functions::date_business {
namespace {

// The array side of a shift or count: a list or a numpy array.
bool is_array(PyObject* o) { return PyList_Check(o) || PyArray_Check(o); }

// isinstance(value, cls); -1 with an exception set.
int is_instance(PyObject* value, const Ref& cls) { return PyObject_IsInstance(value, cls.get()); }

// [item] * count
Ref repeated(PyObject* item, Py_ssize_t count) {
  Ref list = Ref::steal(PyList_New(count));
  if (!list) return list;
  for (Py_ssize_t i = 0; i < count; ++i) PyList_SET_ITEM(list.get(), i, Py_NewRef(item));
  return list;
}

bool holds_sequence(PyObject* list) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (PyList_Check(item) || PyTuple_Check(item) || PyArray_Check(item)) return true;
  }
  return false;
}

// cast_np_array(list), `list` a list or an array. numpy refuses a list whose positions are
// arrays or lists of different shapes (or such mixed with single values); those become a
// one-dimensional object array that holds each position as it is, as numpy 1 made them, instead
// of failing. What a rebound cast_np_array raises for an array passes through.
Ref as_array(PyObject* module, PyObject* list) {
  Ref array = cast_np_array(module, list);
  if (array || !PyErr_ExceptionMatches(PyExc_ValueError) || !PyList_Check(list) ||
      !holds_sequence(list)) {
    return array;
  }
  PyErr_Clear();
  // The positions as they are now, held: numpy may let another thread run while it allocates the
  // object array, which may change the list meanwhile.
  Ref items = Ref::steal(PyList_AsTuple(list));
  if (!items) return items;
  npy_intp n = PyTuple_GET_SIZE(items.get());
  Ref out = Ref::steal(PyArray_SimpleNew(1, &n, NPY_OBJECT));
  if (!out) return out;
  auto* a = reinterpret_cast<PyArrayObject*>(out.get());
  for (npy_intp i = 0; i < n; ++i) {
    if (PyArray_SETITEM(a, static_cast<char*>(PyArray_GETPTR1(a, i)),
                        PyTuple_GET_ITEM(items.get(), i)) < 0) {
      return Ref();
    }
  }
  return out;
}

Ref empty_array(PyObject* module) {
  Ref list = Ref::steal(PyList_New(0));
  return list ? cast_np_array(module, list.get()) : Ref();
}

// The array path of date_delta and dates_diff: `Self(a[i], b[i], periodicity, calendar)` for
// each of the `n` positions, the function read from the module at each position, the results
// gathered into an array. Each position is a complete call, so nested arrays recurse: the
// recursion limit bounds them.
template <FixedText Self>
Ref each_position(PyObject* module, PyObject* a, PyObject* b, Py_ssize_t n, PyObject* periodicity,
                  PyObject* calendar) {
  constexpr bool kShift = std::string_view(Self.text) == "func_date_delta";
  bool made_array = false;
  if (Ref native =
          date_arrays::positions(kShift, module, a, b, n, periodicity, calendar, &made_array)) {
    return made_array ? std::move(native) : as_array(module, native.get());
  }
  if (PyErr_Occurred()) return Ref();
  Ref results = Ref::steal(PyList_New(n));
  if (!results) return results;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref x = Ref::steal(PySequence_GetItem(a, i));
    if (!x) return Ref();
    Ref y = Ref::steal(PySequence_GetItem(b, i));
    if (!y) return Ref();
    Ref r = call_global<Self>(module, x.get(), y.get(), periodicity, calendar);
    if (!r) return Ref();
    PyList_SET_ITEM(results.get(), i, r.release());
  }
  return as_array(module, results.get());
}

// Lengths of the two array sides; false with `message` as ValueError when they differ.
bool same_length(PyObject* a, PyObject* b, const char* message, Py_ssize_t* n) {
  *n = PyObject_Length(a);
  if (*n < 0) return false;
  Py_ssize_t m = PyObject_Length(b);
  if (m < 0) return false;
  if (*n != m) {
    PyErr_SetString(PyExc_ValueError, message);
    return false;
  }
  return true;
}

// The date of a shift: a text or DateTime read as its day (cast_date, which logs what it cannot
// read), a Date, list or array as it is, and None for anything else.
Ref shift_date(PyObject* module, PyObject* value, const Ref& date_cls) {
  bool cast = PyUnicode_Check(value);
  if (!cast) {
    Ref date_time = lookup<"DateTime">(module);
    if (!date_time) return Ref();
    int is_date_time = is_instance(value, date_time);
    if (is_date_time < 0) return Ref();
    cast = is_date_time != 0;
  }
  if (cast) return cast_date(module, value, nullptr, Py_True);
  if (is_array(value)) return Ref::borrow(value);
  int is_date = is_instance(value, date_cls);
  if (is_date < 0) return Ref();
  return Ref::borrow(is_date ? value : Py_None);
}

// True when `dtype.kind` of `array` is "S" or "U" (text).
int has_text_kind(PyObject* array) {
  Ref dtype = attr<"dtype">(array);
  Ref kind = dtype ? attr<"kind">(dtype.get()) : Ref();
  if (!kind) return -1;
  for (PyObject* text : {interned<"S">(), interned<"U">()}) {
    if (text == nullptr) return -1;
    int equal = PyObject_RichCompareBool(kind.get(), text, Py_EQ);
    if (equal != 0) return equal;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Business days: the day a function starts from, and the package's answer to a phrase

Ref day_of(PyObject* module, PyObject* value) { return cast_date(module, value, nullptr, Py_True); }

// Date.get_date_from_expression(phrase, year, month, calendar=calendar)
PyObject* month_phrase(PyObject* module, PyObject* phrase, PyObject* year, PyObject* month,
                       PyObject* calendar) {
  Ref find = lookup<"Date.get_date_from_expression">(module);
  if (!find) return nullptr;
  PyObject* names = kwnames<"calendar">();
  if (names == nullptr) return nullptr;
  PyObject* argv[] = {phrase, year, month, calendar};
  return PyObject_Vectorcall(find.get(), argv, 3, names);
}

// "previous bizday" / "next bizday": the phrase with the year, month and day of the date.
template <FixedText Phrase>
PyObject* near_bizday(PyObject* module, PyObject* const* args) {
  Ref date = day_of(module, args[0]);
  if (!date) return nullptr;
  if (date.get() == Py_None) Py_RETURN_NONE;
  Ref find = lookup<"Date.get_date_from_expression">(module);
  if (!find) return nullptr;
  Ref year = attr<"year">(date.get());
  if (!year) return nullptr;
  Ref month = attr<"month">(date.get());
  if (!month) return nullptr;
  Ref day = attr<"day">(date.get());
  if (!day) return nullptr;
  PyObject* phrase = interned<Phrase>();
  if (phrase == nullptr) return nullptr;
  PyObject* argv[] = {phrase, year.get(), month.get(), day.get(), args[1]};
  return PyObject_Vectorcall(find.get(), argv, 5, nullptr);
}

// "<day> bizday" / "<day> day" of a month of a year.
template <FixedText Suffix>
PyObject* nth_day(PyObject* module, PyObject* const* args) {
  Ref day = cast_string(module, args[0]);
  if (!day) return nullptr;
  Ref month = cast_int(module, args[1]);
  if (!month) return nullptr;
  Ref year = cast_int(module, args[2]);
  if (!year) return nullptr;
  if (day.get() == Py_None || month.get() == Py_None || year.get() == Py_None) Py_RETURN_NONE;
  Ref phrase = Ref::steal(PyUnicode_FromFormat((FixedText("%S") + Suffix).text, day.get()));
  if (!phrase) return nullptr;
  return month_phrase(module, phrase.get(), year.get(), month.get(), args[3]);
}

// "<position> bizday after|before <d>th day", d the day of the month of the date.
template <FixedText Connector>
PyObject* from_day(PyObject* module, PyObject* const* args) {
  Ref position = cast_string(module, args[0]);
  if (!position) return nullptr;
  Ref date = day_of(module, args[1]);
  if (!date) return nullptr;
  if (position.get() == Py_None || date.get() == Py_None) Py_RETURN_NONE;
  Ref day = attr<"day">(date.get());
  if (!day) return nullptr;
  Ref phrase = Ref::steal(PyUnicode_FromFormat(
      (FixedText("%S") + Connector + FixedText("%Sth day")).text, position.get(), day.get()));
  if (!phrase) return nullptr;
  Ref year = attr<"year">(date.get());
  if (!year) return nullptr;
  Ref month = attr<"month">(date.get());
  if (!month) return nullptr;
  return month_phrase(module, phrase.get(), year.get(), month.get(), args[2]);
}

// "<position> <weekday> bizday after|before <d>th day"; the date is read first.
template <FixedText Connector>
PyObject* from_weekday(PyObject* module, PyObject* const* args) {
  Ref date = day_of(module, args[2]);
  if (!date) return nullptr;
  Ref position = cast_string(module, args[0]);
  if (!position) return nullptr;
  Ref weekday = cast_string(module, args[1]);
  if (!weekday) return nullptr;
  if (date.get() == Py_None || position.get() == Py_None || weekday.get() == Py_None) {
    Py_RETURN_NONE;
  }
  Ref day = attr<"day">(date.get());
  if (!day) return nullptr;
  Ref phrase =
      Ref::steal(PyUnicode_FromFormat((FixedText("%S %S") + Connector + FixedText("%Sth day")).text,
                                      position.get(), weekday.get(), day.get()));
  if (!phrase) return nullptr;
  Ref year = attr<"year">(date.get());
  if (!year) return nullptr;
  Ref month = attr<"month">(date.get());
  if (!month) return nullptr;
  return month_phrase(module, phrase.get(), year.get(), month.get(), args[3]);
}

// ---------------------------------------------------------------------------------------------
// The deprecated day count

// `a == b` as the host answers it.
int equals(PyObject* a, PyObject* b) {
  if (b == nullptr) return -1;
  Ref r = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// The date text that a days_range argument stands for, or None: a text that the date package
// takes as a date string, as it is; a float, or a text holding ".0", with every ".0" taken out;
// the text of the first element of an array whose any() and smallest distinct value are true.
// Each rewrite is read again from the start; a text rewrite is shorter each time, so it ends.
Ref sanitized(PyObject* module, PyObject* value) {
  Ref v = Ref::borrow(value);
  for (;;) {
    Ref accepted = call_global<"Date.is_string_date">(module, v.get());
    if (!accepted) return accepted;
    int is_date = PyObject_IsTrue(accepted.get());
    if (is_date < 0) return Ref();
    if (is_date) return v;
    if (v.get() == Py_None) return v;
    int dotted = 0;
    if (PyUnicode_Check(v.get())) {
      PyObject* dot_zero = interned<".0">();
      dotted = dot_zero ? PyUnicode_Contains(v.get(), dot_zero) : -1;
      if (dotted < 0) return Ref();
    }
    if (dotted || PyFloat_Check(v.get())) {
      Ref text = Ref::steal(PyObject_Str(v.get()));
      if (!text) return text;
      PyObject* dot_zero = interned<".0">();
      PyObject* nothing = interned<"">();
      if (dot_zero == nullptr || nothing == nullptr) return Ref();
      v = Ref::steal(PyUnicode_Replace(text.get(), dot_zero, nothing, -1));
      if (!v) return v;
      continue;
    }
    if (PyArray_Check(v.get())) {
      Ref any = call_method<"any">(v.get());
      if (!any) return any;
      int some = PyObject_IsTrue(any.get());
      if (some < 0) return Ref();
      if (some) {
        Ref distinct = call_global<"np.unique">(module, v.get());
        if (!distinct) return distinct;
        Ref smallest = Ref::steal(PySequence_GetItem(distinct.get(), 0));
        if (!smallest) return smallest;
        int truthy = PyObject_IsTrue(smallest.get());
        if (truthy < 0) return Ref();
        if (truthy) {
          Ref first = Ref::steal(PySequence_GetItem(v.get(), 0));
          if (!first) return first;
          v = Ref::steal(PyObject_Str(first.get()));
          if (!v) return v;
          continue;
        }
      }
    }
    return Ref::borrow(Py_None);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Kernels

PyObject* date_delta(PyObject* module, PyObject* const* args, Py_ssize_t) {
  PyObject* string_date = args[0];
  PyObject* periodicity = args[2];
  PyObject* calendar = args[3];
  if (string_date == Py_None || args[1] == Py_None) Py_RETURN_NONE;
  Ref date_cls = lookup<"Date">(module);
  if (!date_cls) return nullptr;
  Ref date = shift_date(module, string_date, date_cls);
  if (!date) return nullptr;
  Ref period = is_array(args[1]) ? Ref::borrow(args[1]) : cast_int(module, args[1]);
  if (!period) return nullptr;
  int one_date = is_instance(date.get(), date_cls);
  if (one_date < 0) return nullptr;
  const bool one_period = PyLong_Check(period.get());
  if (one_date && one_period) {
    return call_method_kw<"delta">(date.get(), kwnames<"period", "periodicity", "calendar">(),
                                   period.get(), periodicity, calendar)
        .release();
  }
  if (one_date && is_array(period.get())) {
    Py_ssize_t n = PyObject_Length(period.get());
    if (n < 0) return nullptr;
    date = repeated(string_date, n);  // the argument as given, cast again at each position
  } else if (one_period && is_array(date.get())) {
    Py_ssize_t n = PyObject_Length(date.get());
    if (n < 0) return nullptr;
    period = repeated(period.get(), n);
  }
  if (!date || !period) return nullptr;
  if (!is_array(date.get()) || !is_array(period.get())) Py_RETURN_NONE;
  Py_ssize_t n = 0;
  if (!same_length(date.get(), period.get(), messages::kDateDeltaLength, &n)) return nullptr;
  if (n == 0) return empty_array(module).release();
  Ref periods = as_array(module, period.get());
  if (!periods) return nullptr;
  int text = has_text_kind(periods.get());
  if (text < 0) return nullptr;
  if (text) {
    PyErr_SetString(PyExc_ValueError, messages::kDateDeltaTextPeriod);
    return nullptr;
  }
  return each_position<"func_date_delta">(module, date.get(), period.get(), n, periodicity,
                                          calendar)
      .release();
}

PyObject* dates_diff(PyObject* module, PyObject* const* args, Py_ssize_t) {
  PyObject* periodicity = args[2];
  PyObject* calendar = args[3];
  if (args[0] == Py_None || args[1] == Py_None) Py_RETURN_NONE;
  Ref start = PyUnicode_Check(args[0]) ? cast_date(module, args[0], nullptr, Py_True)
                                       : Ref::borrow(args[0]);
  if (!start) return nullptr;
  Ref end = PyUnicode_Check(args[1]) ? cast_date(module, args[1], nullptr, Py_True)
                                     : Ref::borrow(args[1]);
  if (!end) return nullptr;
  Ref date_cls = lookup<"Date">(module);
  if (!date_cls) return nullptr;
  int start_is_date = is_instance(start.get(), date_cls);
  if (start_is_date < 0) return nullptr;
  int end_is_date = is_instance(end.get(), date_cls);
  if (end_is_date < 0) return nullptr;
  if (start_is_date && end_is_date) {
    return call_method<"diff">(date_cls.get(), start.get(), end.get(), periodicity, calendar)
        .release();
  }
  if (start_is_date && is_array(end.get())) {
    Py_ssize_t n = PyObject_Length(end.get());
    if (n < 0) return nullptr;
    start = repeated(start.get(), n);
  } else if (end_is_date && is_array(start.get())) {
    Py_ssize_t n = PyObject_Length(start.get());
    if (n < 0) return nullptr;
    end = repeated(end.get(), n);
  }
  if (!start || !end) return nullptr;
  if (!is_array(start.get()) || !is_array(end.get())) Py_RETURN_NONE;
  Py_ssize_t n = 0;
  if (!same_length(start.get(), end.get(), messages::kDatesDiffLength, &n)) return nullptr;
  if (n == 0) return empty_array(module).release();
  return each_position<"func_dates_diff">(module, start.get(), end.get(), n, periodicity, calendar)
      .release();
}

PyObject* previous_bizday(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return near_bizday<"previous bizday">(module, args);
}

PyObject* next_bizday(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return near_bizday<"next bizday">(module, args);
}

PyObject* nth_bizday(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return nth_day<" bizday">(module, args);
}

PyObject* nth_normal_day(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return nth_day<" day">(module, args);
}

PyObject* bizday_after_specific_day(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return from_day<" bizday after ">(module, args);
}

PyObject* bizday_before_specific_day(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return from_day<" bizday before ">(module, args);
}

PyObject* bizday_after_specific_weekday(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return from_weekday<" bizday after ">(module, args);
}

PyObject* bizday_before_specific_weekday(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return from_weekday<" bizday before ">(module, args);
}

PyObject* is_bday(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref date = day_of(module, args[0]);
  if (!date) return nullptr;
  if (date.get() == Py_None) Py_RETURN_NONE;
  Ref test = lookup<"Date.is_business_day">(module);
  if (!test) return nullptr;
  PyObject* names = kwnames<"calendar">();
  if (names == nullptr) return nullptr;
  PyObject* argv[] = {date.get(), args[1]};
  return PyObject_Vectorcall(test.get(), argv, 1, names);
}

PyObject* days_range(PyObject* module, PyObject* const* args, Py_ssize_t) {
  if (!log_deprecated(module, messages::kDaysRangeDeprecated)) return nullptr;
  Ref start = sanitized(module, args[0]);
  if (!start) return nullptr;
  Ref end = sanitized(module, args[1]);
  if (!end) return nullptr;
  if (start.get() == Py_None || end.get() == Py_None) return PyLong_FromLong(0);
  Ref date_time = lookup<"DateTime">(module);
  if (!date_time) return nullptr;
  Ref first = call_method<"fromisoformat">(date_time.get(), start.get());
  if (!first) return nullptr;
  Ref last = call_method<"fromisoformat">(date_time.get(), end.get());
  if (!last) return nullptr;
  double sign = 1.0;
  int later = PyObject_RichCompareBool(first.get(), last.get(), Py_GT);
  if (later < 0) return nullptr;
  if (later) {
    std::swap(first, last);
    sign = -1.0;
  }
  PyObject* periodicity = args[2];
  Ref days;
  int is_days = equals(periodicity, interned<"D">());
  if (is_days < 0) return nullptr;
  if (is_days) {
    days = call_method<"days_range">(date_time.get(), first.get(), last.get());
  } else {
    int is_bizdays = equals(periodicity, interned<"B">());
    if (is_bizdays < 0) return nullptr;
    if (!is_bizdays) {
      PyErr_SetString(PyExc_ValueError, messages::kDaysRangePeriodicity);
      return nullptr;
    }
    days = call_method<"bizdays_range">(date_time.get(), first.get(), last.get(), args[3]);
  }
  if (!days) return nullptr;
  Py_ssize_t length = PyObject_Length(days.get());
  if (length < 0) return nullptr;
  return PyFloat_FromDouble(sign * static_cast<double>(length));
}

}  // namespace qx::expression::functions::date_business
