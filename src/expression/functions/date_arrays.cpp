// The date module's whole-array paths (date_arrays.h).
#include "expression/functions/date_arrays.h"

#include <datetime.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/module.h"
#include "common/module_state.h"
#include "common/numpy.h"
#include "datecore/days.h"
#include "expression/functions/base.h"
#include "expression/functions/date_business.h"
#include "expression/functions/registry.h"

namespace qx::expression::functions::date_arrays {
namespace {

constexpr const char* kCalendarCodes[] = {"BR", "ANBIMA"};
constexpr int kNoCalendar = 2;  // a calendar argument of None: no holidays

// ---------------------------------------------------------------------------------------------
// The decision

// Whether every name of `copy` is bound in `dict` to the very same object, and `dict` binds
// nothing else. Each name and value of `copy` is held while `dict` is searched: a colliding
// key's __eq__ may run any code, which may change `copy` too.
bool same_names(PyObject* dict, PyObject* copy) {
  if (!PyDict_Check(dict) || PyDict_GET_SIZE(dict) != PyDict_GET_SIZE(copy)) return false;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(copy, &pos, &key, &value)) {
    const Ref held_key = Ref::borrow(key), held_value = Ref::borrow(value);
    Ref now = dict_item(dict, key);
    if (now.get() != value) return false;
  }
  return true;
}

// `names[name]`, owned, for a decision that reads several names: null when it is not there.
// Once a read failed (hashing or comparing keys raised; `failed` is then set, with the
// exception), every later one gives null: the decision then fails with that exception.
Ref read_name(PyObject* names, const char* name, bool& failed) {
  if (failed) return Ref();
  Ref found = dict_item(names, name);
  failed = !found && PyErr_Occurred();
  return found;
}

// Whether `dict` is still the namespace of `owner`: an object other than a module, a class or a
// dict may be given another __dict__, which changes no namespace.
bool own_namespace(PyObject* owner, PyObject* dict) {
  if (PyModule_Check(owner) || PyType_Check(owner) || PyDict_Check(owner)) return true;
  Ref now = Ref::steal(PyObject_GenericGetDict(owner, nullptr));
  if (!now) PyErr_Clear();
  return now.get() == dict;
}

bool binds_int(PyObject* names, const char* name, long expected, bool& failed) {
  Ref found = read_name(names, name, failed);
  if (!found || !PyLong_CheckExact(found.get())) return false;
  int overflow = 0;
  return PyLong_AsLongAndOverflow(found.get(), &overflow) == expected && !overflow;
}

// Whether `names[name]` is the module function of ours running `kernel` with `self` as its self.
template <class K>
bool binds_own(PyObject* names, const char* name, K kernel, PyObject* self, bool& failed) {
  Ref found = read_name(names, name, failed);
  return found && runs_kernel(found.get(), kernel) && function_self(found.get()) == self;
}

bool decide(PyObject* module, State& st) {
  st.native = false;
  for (Ref* group : {st.calendars, st.fields, st.added, st.removed}) {
    for (int k = 0; k < 2; ++k) group[k] = Ref();
  }
  bool holds = false;
  if (!st.package.unchanged(&holds)) return false;
  if (!holds) return true;
  PyObject* reg = st.package.registration.get();
  PyObject* names = PyModule_GetDict(module);
  PyObject* registry_names = PyModule_GetDict(st.registry.get());
  bool failed = false;
  for (PyObject* ns : {names, registry_names}) {
    if (!dict_holds(ns, "Date", st.package.date.get(), failed) ||
        !dict_holds(ns, "DateTime", st.package.date_time.get(), failed)) {
      return !failed;
    }
  }
  registry::State* rs = registry::state(st.registry.get());
  if (rs == nullptr) return false;
  if (!binds_own(names, "cast_date", registry::cast_date_kernel, st.registry.get(), failed) ||
      !binds_own(names, "cast_int", registry::cast_int_kernel, st.registry.get(), failed) ||
      !binds_own(names, "cast_np_array", registry::cast_np_array_kernel, st.registry.get(),
                 failed) ||
      !dict_holds(registry_names, "to_int", rs->to_int.get(), failed) ||
      !binds_own(names, "func_date_delta", date_business::date_delta, module, failed) ||
      !binds_own(names, "func_dates_diff", date_business::dates_diff, module, failed) ||
      !binds_int(registry_names, "DEFAULT_DATE_FORMAT_LEN", 8, failed) ||
      !binds_int(registry_names, "DEFAULT_DATE_TIME_FORMAT_LEN", 17, failed)) {
    return !failed;
  }
  // Each calendar's sets of added and struck days, which it reads at every question.
  PyObject* calendars = PyTuple_GET_ITEM(reg, 2);
  if (!PyDict_Check(calendars)) return true;
  for (int k = 0; k < 2; ++k) {
    Ref holidays = read_name(calendars, kCalendarCodes[k], failed);
    if (!holidays) return !failed;
    Ref fields = Ref::steal(PyObject_GenericGetDict(holidays.get(), nullptr));
    if (!fields) {
      PyErr_Clear();
      return true;
    }
    Ref added = read_name(fields.get(), "_added", failed);
    Ref removed = read_name(fields.get(), "_removed", failed);
    if (!added || !removed || !PySet_CheckExact(added.get()) || !PySet_CheckExact(removed.get())) {
      return !failed;
    }
    st.added[k] = std::move(added);
    st.removed[k] = std::move(removed);
    st.calendars[k] = std::move(holidays);
    st.fields[k] = std::move(fields);
  }
  st.native = true;
  return true;
}

// The module's state with its decision up to date, when the native steps may run; else null
// with no exception set.
State* native_state(PyObject* module) {
  State* st = state_of<State>(module);
  if (st == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  const bool decided = st->decision.ensure_or_clear(st->watch, [&] { return decide(module, *st); });
  return decided && st->native ? st : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Arguments read once for the whole array

// A calendar argument: None (no holidays) or the code of one of the package's calendars; -1
// for anything else, which the per-element way answers.
int calendar_index(PyObject* calendar) {
  if (calendar == Py_None) return kNoCalendar;
  if (!PyUnicode_CheckExact(calendar)) return -1;
  for (int k = 0; k < 2; ++k) {
    if (PyUnicode_CompareWithASCIIString(calendar, kCalendarCodes[k]) == 0) return k;
  }
  return -1;
}

// The day numbers of a set of plain dates; false when it holds anything else (or, with an
// exception set, when it cannot be read).
bool day_numbers(PyObject* set, std::vector<std::int32_t>& out) {
  Ref it = Ref::steal(PyObject_GetIter(set));
  if (!it) return false;
  while (Ref key = Ref::steal(PyIter_Next(it.get()))) {
    PyObject* d = key.get();
    if (!PyDate_CheckExact(d)) return false;
    out.push_back(
        days::ordinal(PyDateTime_GET_YEAR(d), PyDateTime_GET_MONTH(d), PyDateTime_GET_DAY(d)));
  }
  return !PyErr_Occurred();
}

// The holidays of calendar `index` (kNoCalendar: none) as they are now; false when the native steps
// cannot read them, or the calendar object has another __dict__ than the one decided on.
bool read_holidays(const State& st, int index, days::Holidays& out) {
  if (index == kNoCalendar) {
    out = days::Holidays();
    return true;
  }
  if (!own_namespace(st.calendars[index].get(), st.fields[index].get())) return false;
  std::vector<std::int32_t> added, removed;
  if (!day_numbers(st.added[index].get(), added) ||
      !day_numbers(st.removed[index].get(), removed)) {
    return false;
  }
  out = days::Holidays(std::move(added), std::move(removed));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Cells

// What one cell holds, for the native steps: a day (a date text or a Date), a moment (a
// date-time text or a DateTime), or something the per-element way answers.
struct Cell {
  enum Kind { kOther, kDay, kMoment } kind = kOther;
  bool object = false;  // a DateTime object rather than a text
  std::int32_t day = 0;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  PyObject* tzinfo = nullptr;  // of a DateTime object (borrowed)
};

Cell from_reading(const days::Reading& r) {
  Cell c;
  if (r.kind == days::Reading::kNone) return c;
  c.kind = r.kind == days::Reading::kDay ? Cell::kDay : Cell::kMoment;
  c.day = r.day;
  c.hour = r.hour, c.minute = r.minute, c.second = r.second;
  return c;
}

// The cells of a list or of a one-dimensional array of texts or objects.
//
// A call made for an earlier cell runs a caller's code (a cell's __str__, a log handler), which
// may resize, reshape or retype the array and free the memory its cells were in, or shorten the
// list. So nothing of its layout is kept: each read takes the array's data, strides, dtype and
// length as they are now, and a cell past the end is one for the per-element way, which reads
// it as that way does.
class Column {
 public:
  bool open(PyObject* value, const State& st) {
    value_ = value;
    date_ = st.package.date.get();
    date_time_ = st.package.date_time.get();
    if (PyList_CheckExact(value)) {
      list_ = true;
      return true;
    }
    return PyArray_CheckExact(value) && PyArray_NDIM(array()) == 1;
  }

  Cell read(Py_ssize_t i) const {
    if (i >= size()) return Cell();
    if (list_) return from_object(PyList_GET_ITEM(value_, i));
    PyArrayObject* a = array();
    if (PyArray_NDIM(a) != 1) return Cell();  // its items are rows now
    const char* p = PyArray_BYTES(a) + i * PyArray_STRIDE(a, 0);
    switch (kind(a)) {
      case kText: {
        Py_UCS4 chars[17];
        std::size_t length = static_cast<std::size_t>(PyArray_ITEMSIZE(a)) / 4;
        // numpy's text cell ends at its last character that is not NUL.
        if (length > 17) {
          for (std::size_t k = 17; k < length; ++k) {
            Py_UCS4 c;
            std::memcpy(&c, p + 4 * k, 4);
            if (c != 0) return Cell();
          }
          length = 17;
        }
        std::memcpy(chars, p, 4 * length);
        while (length > 0 && chars[length - 1] == 0) --length;
        return from_reading(days::read_text(chars, length));
      }
      case kObjects: {
        PyObject* o;
        std::memcpy(&o, p, sizeof o);
        return o == nullptr ? Cell() : from_object(o);
      }
      case kOthers: return Cell();
    }
    return Cell();
  }

  // The cell as the per-element way sees it.
  Ref object(Py_ssize_t i) const { return Ref::steal(PySequence_GetItem(value_, i)); }

  // The length now: the per-element way's iteration ends there.
  Py_ssize_t size() const {
    if (list_) return PyList_GET_SIZE(value_);
    return PyArray_NDIM(array()) == 0 ? 0 : PyArray_DIM(array(), 0);
  }

  // An array whose cells are neither texts nor objects: every one is answered the per-element
  // way.
  bool holds_no_dates() const { return !list_ && kind(array()) == kOthers; }

 private:
  enum Kind { kText, kObjects, kOthers };

  static Kind kind(PyArrayObject* a) {
    if (PyArray_TYPE(a) == NPY_UNICODE && PyArray_ISNOTSWAPPED(a)) return kText;
    return PyArray_TYPE(a) == NPY_OBJECT ? kObjects : kOthers;
  }

  PyArrayObject* array() const { return reinterpret_cast<PyArrayObject*>(value_); }

  Cell from_object(PyObject* o) const {
    if (PyUnicode_CheckExact(o)) {
      const Py_ssize_t length = PyUnicode_GET_LENGTH(o);
      if (length != 8 && length != 17) return Cell();
      const void* data = PyUnicode_DATA(o);
      switch (PyUnicode_KIND(o)) {
        case PyUnicode_1BYTE_KIND:
          return from_reading(days::read_text(static_cast<const Py_UCS1*>(data), length));
        case PyUnicode_2BYTE_KIND:
          return from_reading(days::read_text(static_cast<const Py_UCS2*>(data), length));
        default: return from_reading(days::read_text(static_cast<const Py_UCS4*>(data), length));
      }
    }
    Cell c;
    if (Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(date_)) {
      c.kind = Cell::kDay;
    } else if (Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(date_time_)) {
      c.kind = Cell::kMoment;
      c.object = true;
      c.hour = PyDateTime_DATE_GET_HOUR(o);
      c.minute = PyDateTime_DATE_GET_MINUTE(o);
      c.second = PyDateTime_DATE_GET_SECOND(o);
      c.microsecond = PyDateTime_DATE_GET_MICROSECOND(o);
      c.tzinfo = PyDateTime_DATE_GET_TZINFO(o);
    } else {
      return c;
    }
    c.day = days::ordinal(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o));
    return c;
  }

  PyObject* value_ = nullptr;
  bool list_ = false;
  PyObject* date_ = nullptr;
  PyObject* date_time_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Results

Ref new_date(const State& st, std::int32_t day) {
  const days::Civil c = days::civil(day);
  return Ref::steal(PyDateTimeAPI->Date_FromDate(
      c.year, c.month, c.day, reinterpret_cast<PyTypeObject*>(st.package.date.get())));
}

Ref new_int(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }

Ref new_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }

// No answer: the per-element way answers the cell.
Ref per_element() { return Ref(); }

// The array numpy makes of the list of results, as the element-wise way makes it. Made here
// in two cases whose outcome numpy fixes: every result a Date of the package or None (kept as
// they are in an array of objects), or every result a text (an array of texts as wide as the
// longest, at least one character). Otherwise numpy's own, or null with no exception set
// without `numpy_otherwise`.
PyObject* gathered(const RegisteredPackage& package, PyObject* results, bool numpy_otherwise) {
  const Py_ssize_t n = PyList_GET_SIZE(results);
  auto* date = reinterpret_cast<PyTypeObject*>(package.date.get());
  bool objects = true, texts = true;
  Py_ssize_t width = 1;
  for (Py_ssize_t i = 0; i < n && (objects || texts); ++i) {
    PyObject* item = PyList_GET_ITEM(results, i);
    objects = objects && (Py_TYPE(item) == date || item == Py_None);
    texts = texts && PyUnicode_CheckExact(item);
    if (texts) width = std::max(width, PyUnicode_GET_LENGTH(item));
  }
  if (!objects && !texts) {
    return numpy_otherwise ? PyArray_FromAny(results, nullptr, 0, 0, 0, nullptr) : nullptr;
  }
  npy_intp size = n;
  if (objects) {
    PyObject* array = PyArray_SimpleNew(1, &size, NPY_OBJECT);
    if (array == nullptr) return nullptr;
    auto* cells = static_cast<PyObject**>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    for (Py_ssize_t i = 0; i < n; ++i) cells[i] = Py_NewRef(PyList_GET_ITEM(results, i));
    return array;
  }
  PyArray_Descr* descr = PyArray_DescrNewFromType(NPY_UNICODE);
  if (descr == nullptr) return nullptr;
  PyDataType_SET_ELSIZE(descr, width * 4);
  PyObject* array = PyArray_Zeros(1, &size, descr, 0);  // steals descr
  if (array == nullptr) return nullptr;
  auto* cells = static_cast<Py_UCS4*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyUnicode_AsUCS4(PyList_GET_ITEM(results, i), cells + i * width, width, 0) == nullptr) {
      Py_DECREF(array);
      return nullptr;
    }
  }
  return array;
}

// ---------------------------------------------------------------------------------------------
// The element-wise driver

// The answers for the cells of args[0], as the element-wise way gathers them: `answer(cell,
// holidays)` for each cell it can answer (null with no exception set: it cannot), the function
// itself called for every other. Null with no exception set when the call is not one for the
// native steps.
template <class Answer>
PyObject* over_cells(PyObject* function, PyObject* const* args, Py_ssize_t nargs, int calendar,
                     Answer&& answer) {
  PyObject* module = function_self(function);
  State* st = native_state(module);
  if (st == nullptr || calendar < 0) return nullptr;
  Column column;
  if (!column.open(args[0], *st) || column.holds_no_dates()) return nullptr;
  const Py_ssize_t n = column.size();
  if (n == 0) return nullptr;
  days::Holidays holidays;
  if (!read_holidays(*st, calendar, holidays)) return nullptr;
  const RegisteredPackage* package = &st->package;  // the module's, as long as it lives
  Ref results = Ref::steal(PyList_New(n));
  if (!results) return nullptr;
  registry::ArgBuffer buf(static_cast<size_t>(nargs));
  buf.fill(0, args, static_cast<size_t>(nargs));
  bool native = true;
  // Up to the length the array has at each step, as the per-element way's iteration goes.
  Py_ssize_t i = 0;
  for (; i < column.size(); ++i) {
    Ref r;
    if (native) {
      const Cell cell = column.read(i);
      if (cell.kind != Cell::kOther) {
        r = answer(*st, cell, holidays);
        if (!r && PyErr_Occurred()) return nullptr;
      }
    }
    if (!r) {
      Ref item = column.object(i);
      if (!item) return nullptr;
      buf[0] = item.get();
      r = registry::call(function, buf.data(), nargs, nullptr);
      if (!r) return nullptr;
      // What the call ran may have changed what the native steps read.
      st = native_state(module);
      native = st != nullptr && read_holidays(*st, calendar, holidays);
      if (PyErr_Occurred()) return nullptr;
    }
    if (i < n) {
      PyList_SET_ITEM(results.get(), i, r.release());
    } else if (PyList_Append(results.get(), r.get()) < 0) {
      return nullptr;
    }
  }
  if (i < n) {  // a call shortened the array: the places left empty go
    results = Ref::steal(PyList_GetSlice(results.get(), 0, i));
    if (!results) return nullptr;
  }
  return gathered(*package, results.get(), true);
}

// The argument at `i`, or None when the call left it out.
PyObject* arg(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t i) {
  return i < nargs ? args[i] : Py_None;
}

// ---------------------------------------------------------------------------------------------
// Texts

// Writes `v` (0 <= v < 10**width) as `width` decimal digits; returns the end.
char* put(char* p, int v, int width) {
  for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
  return p + width;
}

// The text of a day, its parts joined by `date_mark` ("" or "-"), then the time after
// `time_mark` (" " or "T") for a moment.
Ref day_text(const days::Civil& d, const char* date_mark, const Cell* moment, const char* time_mark,
             bool utc) {
  char text[40];
  char* p = put(text, d.year, 4);
  for (const char* m = date_mark; *m; ++m) *p++ = *m;
  p = put(p, d.month, 2);
  for (const char* m = date_mark; *m; ++m) *p++ = *m;
  p = put(p, d.day, 2);
  if (moment != nullptr) {
    *p++ = *time_mark;
    p = put(p, moment->hour, 2);
    *p++ = ':';
    p = put(p, moment->minute, 2);
    *p++ = ':';
    p = put(p, moment->second, 2);
    if (moment->microsecond != 0 && utc) {
      *p++ = '.';
      p = put(p, moment->microsecond, 6);
    }
    if (utc) {
      std::memcpy(p, "+00:00", 6);
      p += 6;
    }
  }
  return Ref::steal(PyUnicode_FromStringAndSize(text, p - text));
}

// The ISO text of a day, with the time and "+00:00" for a moment in UTC.
Ref iso_text(const Cell& c) {
  return day_text(days::civil(c.day), "-", c.kind == Cell::kMoment ? &c : nullptr, "T", true);
}

// A DateTime object in another zone than UTC: its texts and timestamps are the package's.
bool other_zone(const Cell& c) { return c.object && c.tzinfo != PyDateTime_TimeZone_UTC; }

constexpr const char* kMonthNames[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};
constexpr const char* kDayNames[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                     "Friday", "Saturday", "Sunday"};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Setup

bool RegisteredPackage::setup(NamespaceWatch& watch) {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) return false;
  }
  Ref core = Ref::steal(PyImport_ImportModule("_quorvex_datetime"));
  if (!core) {
    // A kit without the native core: every call runs the package's steps.
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;
    PyErr_Clear();
    return true;
  }
  Ref reg = call_method<"registration">(core.get());
  if (!reg) return false;
  if (!PyTuple_CheckExact(reg.get()) || PyTuple_GET_SIZE(reg.get()) != 8) return true;
  PyObject* dicts = PyTuple_GET_ITEM(reg.get(), 3);
  PyObject* copies = PyTuple_GET_ITEM(reg.get(), 4);
  PyObject* owners = PyTuple_GET_ITEM(reg.get(), 5);
  PyObject* classes = PyTuple_GET_ITEM(reg.get(), 6);
  PyObject* orders = PyTuple_GET_ITEM(reg.get(), 7);
  PyObject* day = PyTuple_GET_ITEM(reg.get(), 0);
  PyObject* moment = PyTuple_GET_ITEM(reg.get(), 1);
  const Py_ssize_t n = PyTuple_CheckExact(dicts) ? PyTuple_GET_SIZE(dicts) : -1;
  for (PyObject* t : {copies, owners, classes, orders}) {
    if (!PyTuple_CheckExact(t) || PyTuple_GET_SIZE(t) != n) return true;
  }
  if (!PyType_Check(day) || !PyType_Check(moment) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(day), PyDateTimeAPI->DateType) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(moment), PyDateTimeAPI->DateTimeType)) {
    return true;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(dicts); ++i) {
    if (!PyDict_CheckExact(PyTuple_GET_ITEM(dicts, i)) ||
        !PyDict_CheckExact(PyTuple_GET_ITEM(copies, i))) {
      return true;
    }
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(dicts); ++i) {
    // Only a module or an object of a mutable class can be given another class, and only a
    // mutable class other bases.
    PyObject* owner = PyTuple_GET_ITEM(owners, i);
    const bool may_change =
        PyModule_Check(owner) || !PyType_HasFeature(Py_TYPE(owner), Py_TPFLAGS_IMMUTABLETYPE) ||
        (PyType_Check(owner) &&
         !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(owner), Py_TPFLAGS_IMMUTABLETYPE));
    if (!watch.add(PyTuple_GET_ITEM(dicts, i), may_change ? owner : nullptr)) return false;
  }
  date = Ref::borrow(day);
  date_time = Ref::borrow(moment);
  registration = std::move(reg);
  return true;
}

bool RegisteredPackage::unchanged(bool* holds) const {
  *holds = false;
  if (!registration) return true;
  PyObject* core_name = interned<"_quorvex_datetime">();
  if (core_name == nullptr) return false;
  Ref core = Ref::steal(PyImport_GetModule(core_name));
  if (!core) return !PyErr_Occurred();
  Ref now = call_method<"registration">(core.get());
  if (!now) return false;
  if (now.get() != registration.get()) return true;
  PyObject* dicts = PyTuple_GET_ITEM(registration.get(), 3);
  PyObject* copies = PyTuple_GET_ITEM(registration.get(), 4);
  PyObject* owners = PyTuple_GET_ITEM(registration.get(), 5);
  PyObject* classes = PyTuple_GET_ITEM(registration.get(), 6);
  PyObject* orders = PyTuple_GET_ITEM(registration.get(), 7);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(dicts); ++i) {
    PyObject* owner = PyTuple_GET_ITEM(owners, i);
    PyObject* order =
        PyType_Check(owner) ? reinterpret_cast<PyTypeObject*>(owner)->tp_mro : Py_None;
    if (reinterpret_cast<PyObject*>(Py_TYPE(owner)) != PyTuple_GET_ITEM(classes, i) ||
        order != PyTuple_GET_ITEM(orders, i) ||
        !same_names(PyTuple_GET_ITEM(dicts, i), PyTuple_GET_ITEM(copies, i))) {
      return !PyErr_Occurred();
    }
    if (!own_namespace(owner, PyTuple_GET_ITEM(dicts, i))) return true;
  }
  *holds = true;
  return true;
}

Ref default_text(const RegisteredPackage& package, PyObject* value) {
  const bool day = Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(package.date.get());
  if (!day && Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(package.date_time.get())) {
    return Ref();
  }
  const days::Civil d{PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value),
                      PyDateTime_GET_DAY(value)};
  if (day) return day_text(d, "", nullptr, "", false);
  Cell moment;
  moment.hour = PyDateTime_DATE_GET_HOUR(value);
  moment.minute = PyDateTime_DATE_GET_MINUTE(value);
  moment.second = PyDateTime_DATE_GET_SECOND(value);
  return day_text(d, "", &moment, " ", false);
}

int setup(PyObject* module) {
  State* st = state_of<State>(module);
  if (st == nullptr) return -1;
  st->registry = registry_module();
  if (!st->registry) return -1;
  if (!st->watch.add(PyModule_GetDict(module)) ||
      !st->watch.add(PyModule_GetDict(st->registry.get()))) {
    return -1;
  }
  return st->package.setup(st->watch) ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// Kernels

PyObject* run_field(Field f, PyObject* function, PyObject* const* args, Py_ssize_t nargs) {
  return over_cells(
      function, args, nargs, kNoCalendar, [f](const State&, const Cell& c, const days::Holidays&) {
        const days::Civil d = days::civil(c.day);
        switch (f) {
          case Field::kYear: return new_int(d.year);
          case Field::kQuarter: return new_int((d.month - 1) / 3 + 1);
          case Field::kMonth: return new_int(d.month);
          case Field::kMonthName:
            return Ref::steal(PyUnicode_FromStringAndSize(kMonthNames[d.month - 1],
                                                          std::strlen(kMonthNames[d.month - 1])));
          case Field::kWeekOfYear: {
            const std::int32_t first = days::ordinal(d.year, 1, 1);
            const int offset = (days::weekday(first) + 1) % 7;
            return new_int((c.day - first + offset) / 7 + 1);
          }
          case Field::kWeekOfMonth: return new_int((d.day - 1) / 7 + 1);
          case Field::kDay: return new_int(d.day);
          case Field::kDayName:
            return Ref::steal(PyUnicode_FromString(kDayNames[days::weekday(c.day)]));
          case Field::kDayOfWeek: return new_int(days::weekday(c.day));
          case Field::kDayOfYear: return new_int(c.day - days::ordinal(d.year, 1, 1) + 1);
          case Field::kHour:
          case Field::kMinute:
          case Field::kSecond:
            if (c.kind == Cell::kDay) return Ref::borrow(Py_None);
            return new_int(f == Field::kHour ? c.hour : f == Field::kMinute ? c.minute : c.second);
        }
        return per_element();
      });
}

PyObject* run_conversion(Conversion conv, PyObject* function, PyObject* const* args,
                         Py_ssize_t nargs) {
  return over_cells(function, args, nargs, kNoCalendar,
                    [conv](const State&, const Cell& c, const days::Holidays&) {
                      switch (conv) {
                        case Conversion::kIso: return other_zone(c) ? per_element() : iso_text(c);
                        case Conversion::kOrdinal: return new_int(c.day);
                        case Conversion::kTimestamp: {
                          if (other_zone(c) || c.microsecond != 0) return per_element();
                          constexpr std::int64_t kEpoch = 719163;  // 1970-01-01
                          const std::int64_t seconds =
                              (c.day - kEpoch) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
                          return Ref::steal(PyFloat_FromDouble(static_cast<double>(seconds)));
                        }
                      }
                      return per_element();
                    });
}

PyObject* run_period(Period p, bool last, bool is_test, PyObject* function, PyObject* const* args,
                     Py_ssize_t nargs) {
  PyObject* bizdays = arg(args, nargs, 1);
  if (bizdays != Py_None && !PyBool_Check(bizdays) && !PyLong_CheckExact(bizdays)) return nullptr;
  const bool weekdays_only = bizdays != Py_None && PyObject_IsTrue(bizdays) == 1;
  return over_cells(function, args, nargs, calendar_index(arg(args, nargs, 2)),
                    [=](const State& st, const Cell& c, const days::Holidays& h) {
                      const auto [first, end] =
                          days::period_bounds(c.day, static_cast<days::Period>(p));
                      const auto found = days::counted_day(first, end, last, weekdays_only, h);
                      if (!found) return per_element();  // the package raises
                      return is_test ? new_bool(*found == c.day) : new_date(st, *found);
                    });
}

PyObject* run_navigation(Navigation nav, PyObject* function, PyObject* const* args,
                         Py_ssize_t nargs) {
  return over_cells(function, args, nargs, calendar_index(arg(args, nargs, 1)),
                    [nav](const State& st, const Cell& c, const days::Holidays& h) {
                      if (nav == Navigation::kIsBusinessDay) {
                        return new_bool(days::is_business_day(c.day, h));
                      }
                      const auto found =
                          days::shift_business_days(c.day, nav == Navigation::kNext ? 1 : -1, h);
                      return found ? new_date(st, *found) : per_element();
                    });
}

// ---------------------------------------------------------------------------------------------
// date_delta and dates_diff

Ref positions(bool shift, PyObject* module, PyObject* a, PyObject* b, Py_ssize_t n,
              PyObject* periodicity, PyObject* calendar, bool* made_array) {
  *made_array = false;
  State* st = native_state(module);
  const int index = calendar_index(calendar);
  if (st == nullptr || index < 0 || !PyUnicode_CheckExact(periodicity) ||
      PyUnicode_GET_LENGTH(periodicity) != 1) {
    return Ref();
  }
  const Py_UCS4 code = PyUnicode_READ_CHAR(periodicity, 0);
  if (code != 'D' && code != 'B' && code != 'W' && code != 'M' && code != 'Y') return Ref();
  Column dates, others;
  if (!dates.open(a, *st) || !others.open(b, *st) || dates.holds_no_dates() || dates.size() != n ||
      others.size() != n) {
    return Ref();
  }
  days::Holidays holidays;
  if (!read_holidays(*st, index, holidays)) return Ref();
  Ref results = Ref::steal(PyList_New(n));
  if (!results) return Ref();
  // One position natively: null with no exception set when the per-element way answers it.
  auto answer = [&](Py_ssize_t i) -> Ref {
    const Cell x = dates.read(i);
    if (x.kind == Cell::kOther) return Ref();
    if (shift) {
      Ref y = others.object(i);
      if (!y || !PyLong_CheckExact(y.get())) return Ref();
      int overflow = 0;
      const long long period = PyLong_AsLongLongAndOverflow(y.get(), &overflow);
      if (overflow || (period == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return Ref();
      }
      std::optional<std::int32_t> day;
      const long long limit = days::kLastDay;
      switch (code) {
        case 'D':
        case 'W': {
          const long long step = code == 'W' ? 7 : 1;
          if (period > limit || period < -limit) return Ref();
          const long long target = x.day + step * period;
          if (target >= 1 && target <= days::kLastDay) day = static_cast<std::int32_t>(target);
          break;
        }
        case 'B': day = days::shift_business_days(x.day, period, holidays); break;
        default:
          day = days::add_months(
              x.day, code == 'Y' ? (period > limit || period < -limit ? std::int64_t{limit} * 12 + 1
                                                                      : period * 12)
                                 : period);
      }
      return day ? new_date(*st, *day) : Ref();
    }
    // dates_diff reads a DateTime object as no date at all: the per-element way answers.
    const Cell y = others.read(i);
    if (y.kind == Cell::kOther || x.object || y.object) return Ref();
    std::int32_t start = x.day, end = y.day;
    long long sign = 1;
    if (end < start) std::swap(start, end), sign = -1;
    long long count = 0;
    switch (code) {
      case 'B':
        count = end > start ? days::count_business_days(start + 1, end, holidays) : 0;
        break;
      case 'D': count = end - start; break;
      case 'W': count = (end - start) / 7; break;
      case 'M': count = days::whole_months(start, end); break;
      default: count = days::whole_months(start, end) / 12;
    }
    return new_int(sign * count);
  };
  bool native = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref r = native ? answer(i) : Ref();
    if (!r && PyErr_Occurred()) return Ref();
    if (!r) {
      Ref x = dates.object(i);
      Ref y = x ? others.object(i) : Ref();
      if (!y) return Ref();
      r = shift ? call_global<"func_date_delta">(module, x.get(), y.get(), periodicity, calendar)
                : call_global<"func_dates_diff">(module, x.get(), y.get(), periodicity, calendar);
      if (!r) return Ref();
      st = native_state(module);
      native = st != nullptr && read_holidays(*st, index, holidays);
      if (PyErr_Occurred()) return Ref();
    }
    PyList_SET_ITEM(results.get(), i, r.release());
  }
  // The module's cast_np_array, still the registry's, would make numpy's array of the list.
  if (st == nullptr) return results;
  Ref array = Ref::steal(gathered(st->package, results.get(), false));
  if (!array) return PyErr_Occurred() ? Ref() : std::move(results);
  *made_array = true;
  return array;
}

}  // namespace qx::expression::functions::date_arrays
