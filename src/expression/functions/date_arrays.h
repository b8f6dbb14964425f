// The date module's whole-array paths: the field getters, conversions, period boundaries,
// business-day test and navigation, and the positions of date_delta and dates_diff, answered
// over day numbers (datecore/days.h) for a whole array of date texts, Dates and DateTimes.
//
// They stand in for the date package's steps only while those steps are the ones the package
// registered with its native core (_quorvex_datetime), each module and calendar object it
// registered is still of its class then and each class has its bases then, and the module's own
// names (Date, DateTime, cast_date, func_date_delta, func_dates_diff) and the registry's are the
// originals: one NamespaceWatch over all of those namespaces, classes and bases
// (common/originals.h) decides. A calendar object given another __dict__ is seen when its
// holidays are read, at every call. Any cell that is not a date text, a Date or a DateTime, and
// any cell whose answer the package would raise for, goes through the function's own
// per-element call, so warnings, None cells and errors are the per-element route's; after such a
// call the decision and the calendars' holidays are read again, and the array is read as it is
// then (the call may have resized it).
#pragma once

#include "common/function.h"
#include "common/originals.h"
#include "common/ref.h"

namespace qx::expression::functions::date_arrays {

// The date package as it registered with its native core: its classes, and whether each
// namespace it registered still holds exactly what it held then, and each object whose
// namespace it is still has that class and that namespace.
struct RegisteredPackage {
  // (Date, DateTime, calendars, namespaces, copies, owners, classes, orders), when there is one
  Ref registration;
  Ref date, date_time;  // the package's classes

  // Finds the registration (none: a kit without the core, or a package that did not register)
  // and watches every namespace it names, the class of each module or object that can be given
  // another, and the bases of each class that can be given others. False with an exception set
  // when that fails.
  bool setup(NamespaceWatch& watch);
  // Whether there is a registration, the core still holds it, and no namespace changed since,
  // nor the class of an object it registered, the bases of a class, or the __dict__ of an
  // object that has its own. False with an exception set when that cannot be read.
  bool unchanged(bool* holds) const;

  template <class F>
  void refs(F&& f) {
    f(registration), f(date), f(date_time);
  }
};

struct State {
  NamespaceWatch watch;  // the module's, the registry's and the package's namespaces
  CachedDecision decision;
  bool native = false;  // the decision
  RegisteredPackage package;
  Ref registry;  // the registry module
  // The calendar objects of BR and ANBIMA, their __dict__ and the holidays added to and struck
  // from each (sets), as decided.
  Ref calendars[2], fields[2], added[2], removed[2];

  template <class F>
  void refs(F&& f) {
    watch.refs(f);
    package.refs(f);
    f(registry);
    for (Ref* group : {calendars, fields, added, removed}) {
      for (int k = 0; k < 2; ++k) f(group[k]);
    }
  }
};

// The text that `value.strftime()` gives for a Date or DateTime of the package ('YYYYMMDD', or
// 'YYYYMMDD HH:MM:SS'), made natively; null with no exception set for any other value. The
// caller has decided that `package` is unchanged.
Ref default_text(const RegisteredPackage& package, PyObject* value);

// The module's setup step: finds the package's registration and watches what it reads.
int setup(PyObject* module);

// Whole-array kernels of the element-wise rows (common/function.h), each over the function's
// first argument.
enum class Field {
  kYear,
  kQuarter,
  kMonth,
  kMonthName,
  kWeekOfYear,
  kWeekOfMonth,
  kDay,
  kDayName,
  kDayOfWeek,
  kDayOfYear,
  kHour,
  kMinute,
  kSecond
};
enum class Conversion { kIso, kOrdinal, kTimestamp };
enum class Period { kWeek, kMonth, kQuarter, kYear };
enum class Navigation { kPrevious, kNext, kIsBusinessDay };

PyObject* run_field(Field f, PyObject* function, PyObject* const* args, Py_ssize_t nargs);
PyObject* run_conversion(Conversion c, PyObject* function, PyObject* const* args, Py_ssize_t nargs);
PyObject* run_period(Period p, bool last, bool is_test, PyObject* function, PyObject* const* args,
                     Py_ssize_t nargs);
PyObject* run_navigation(Navigation n, PyObject* function, PyObject* const* args, Py_ssize_t nargs);

template <Field F>
PyObject* field(PyObject* function, PyObject* const* args, Py_ssize_t nargs) {
  return run_field(F, function, args, nargs);
}
template <Conversion C>
PyObject* conversion(PyObject* function, PyObject* const* args, Py_ssize_t nargs) {
  return run_conversion(C, function, args, nargs);
}
template <Period P, bool Last, bool IsTest>
PyObject* period(PyObject* function, PyObject* const* args, Py_ssize_t nargs) {
  return run_period(P, Last, IsTest, function, args, nargs);
}
template <Navigation N>
PyObject* navigation(PyObject* function, PyObject* const* args, Py_ssize_t nargs) {
  return run_navigation(N, function, args, nargs);
}

// The positions of date_delta (`shift`) or dates_diff over the sequences `a` and `b` of length
// n: each position answered natively, or by the module's own function called for it as the
// per-element way calls it. The results as numpy's array of them (`*made_array` set) while the
// module's cast_np_array is still the registry's, else as a list for the caller to cast. Null
// with no exception set when the whole call must go the per-element way.
Ref positions(bool shift, PyObject* module, PyObject* a, PyObject* b, Py_ssize_t n,
              PyObject* periodicity, PyObject* calendar, bool* made_array);

}  // namespace qx::expression::functions::date_arrays
