// quorvex.sdk.engines.expression.functions.date: the date functions of the expression language:
// the date cast, the clock, the fields of a date, conversions from and to ISO text, format texts,
// timestamps and ordinal day numbers, the first and last days of weeks, months, quarters and
// years, and (date_business.cpp) date arithmetic and business days. The calendar work is the
// date package's; over a whole array of dates, date_arrays.cpp does it natively while the
// package and the module's names are the originals. Every name the functions use (Date,
// DateTime, timedelta, the casts) is read from the module at each call, so a caller who rebinds
// one is obeyed.
#include <cstddef>

#include "common/errors.h"
#include "common/messages.h"
#include "common/module_frame.h"
#include "expression/functions/base.h"
#include "expression/functions/date_arrays.h"
#include "expression/functions/date_business.h"
#include "expression/modules.h"

namespace qx::expression::functions {
namespace {

// ---------------------------------------------------------------------------------------------
// The date cast and the clock

// cast_date(value, default=None, only_date=False): the registry's cast, `default` and
// `only_date` given by keyword.
PyObject* cast_date_kernel(PyObject* module, PyObject* const* args, Py_ssize_t) {
  // The row's parameter order is value, default, only_date, so args[0] is the value and args[1]
  // and args[2] already hold the two options. `args` can therefore be handed on without building a
  // new array.
  Ref cast = lookup<"cast_date">(module);
  // These names label args[1] and args[2] in that order; swapping them would send `default` in as
  // `only_date`. The tuple is held as a plain pointer and is not released here, unlike `cast`,
  // which a Ref owns.
  PyObject* names = kwnames<"default", "only_date">();
  if (!cast || names == nullptr) return nullptr;
  // The count 1 covers the positional value alone. In a vectorcall the keyword values follow the
  // positional ones in the same array, one for each entry of `names`, so the callee reads args[1]
  // and args[2] as the options.
  return PyObject_Vectorcall(cast.get(), args, 1, names);
}

// DateTime.now(tzinfo=tzinfo).
Ref now_in(PyObject* module, PyObject* tzinfo) {
  // Shared by now_kernel and time_kernel, so both read the clock and treat the zone in the same
  // way. An empty Ref means failure, with the Python exception left set for the caller to pass on.
  Ref date_time = lookup<"DateTime">(module);
  if (!date_time) return Ref();
  return call_method_kw<"now">(date_time.get(), kwnames<"tzinfo">(), tzinfo);
}

// `tzinfo` goes on as it came, so the default None is passed explicitly and its meaning is left to
// `now`. An empty Ref releases as nullptr, which tells the interpreter that an exception is set.
PyObject* now_kernel(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return now_in(module, args[0]).release();
}

// The row declares no parameters, so the argument array is left unnamed and unread. The day comes
// from the `today` method of whatever `Date` the module holds at this moment.
PyObject* today_kernel(PyObject* module, PyObject* const*, Py_ssize_t) {
  Ref date = lookup<"Date">(module);
  return date ? call_method<"today">(date.get()).release() : nullptr;
}

// The time of day is taken from a full moment in the requested zone, not read separately, so
// func_time and func_now agree on what `tzinfo` means. If the moment can't be had, its exception
// passes through.
PyObject* time_kernel(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref moment = now_in(module, args[0]);
  return moment ? call_method<"time">(moment.get()).release() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Fields: one attribute of the cast date; None when there is no date.

template <FixedText Field>
PyObject* field(PyObject* module, PyObject* const* args, Py_ssize_t) {
  // `Field` is the attribute's name as a compile-time text, so each row gets its own instance of
  // this kernel: field<"year"> on "20230626" casts the text to a date, then reads its `year`,
  // 2023.
  Ref date = cast_date(module, args[0]);
  // One return serves two cases: an empty Ref releases as nullptr with the cast's exception still
  // set, and a None is handed back as the result. Reading the attribute of None instead would
  // raise an AttributeError.
  if (!date || date.get() == Py_None) return date.release();
  return attr<Field>(date.get()).release();
}

// Kept apart from `field` because `weekday` is a method to be called, where the other fields are
// plain attributes. It counts from Monday as 0, so "20230101", a Sunday, gives 6.
PyObject* day_of_week(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref date = cast_date(module, args[0]);
  if (!date || date.get() == Py_None) return date.release();
  return call_method<"weekday">(date.get()).release();
}

// The hour, minute or second of a DateTime; None for a Date and for no date.
template <FixedText Field>
PyObject* clock_field(PyObject* module, PyObject* const* args, Py_ssize_t) {
  // No test for None is needed after the cast: None is not an instance of DateTime, so it leaves
  // by the same branch as a Date without a time. Only a failed cast is told apart here.
  Ref date = cast_date(module, args[0]);
  if (!date) return nullptr;
  Ref date_time = lookup<"DateTime">(module);
  if (!date_time) return nullptr;
  // PyObject_IsInstance has three outcomes: 1, 0, or -1 with an exception set. The negative case
  // must be tested first, since -1 would count as true below and an attribute would be read while
  // an exception is pending.
  int is_moment = PyObject_IsInstance(date.get(), date_time.get());
  if (is_moment < 0) return nullptr;
  // A Date has no clock fields, so "20240521" gives None and not 0, while "20240521 14:54:23"
  // passes on and clock_field<"hour"> gives 14.
  if (!is_moment) Py_RETURN_NONE;
  return attr<Field>(date.get()).release();
}

// ---------------------------------------------------------------------------------------------
// Period boundaries: the date package's method of the function's own name, called on the day of
// the cast date with `bizdays` and `calendar`; None (False for a test) when there is no date.

template <FixedText Method, bool IsTest>
PyObject* period(PyObject* module, PyObject* const* args, Py_ssize_t) {
  // The nullptr leaves `default` unset and Py_True asks for `only_date`, so "20230331 18:00:00"
  // becomes the Date 2023-03-31. The boundary method thus works on whole days, and a time of day
  // can't make a test for a period's last day fail.
  Ref date = cast_date(module, args[0], nullptr, Py_True);
  if (!date) return nullptr;
  // A missing date answers a test with False, so the `is_` functions keep to bool, and answers a
  // `get_` function with None. Py_NewRef is needed because the caller receives an owned reference.
  if (date.get() == Py_None) return Py_NewRef(IsTest ? Py_False : Py_None);
  // The row's second parameter is called `bdays`, but the date's method takes it as `bizdays`;
  // this is where the name changes. args[1] and args[2] must stay in the order of the two keyword
  // names.
  return call_method_kw<Method>(date.get(), kwnames<"bizdays", "calendar">(), args[1], args[2])
      .release();
}

// ---------------------------------------------------------------------------------------------
// Conversions

// What the readers give: None when the reading `parse` failed with an ordinary exception (any
// other passes); the value read when `with_time` is true; else the Date of its day.
template <class Parse>
PyObject* read(PyObject* module, PyObject* with_time, Parse parse) {
  // The reading comes first and `with_time` is looked at afterwards, so a value that does not read
  // gives None even if the truth test of `with_time` would itself raise.
  Ref parsed = parse();
  if (!parsed) {
    // Other kinds of exception leave with nullptr and stay set, so they are not turned into a
    // quiet None.
    if (!exception_is_ordinary()) return nullptr;
    // The exception must be cleared before None is returned: the interpreter reports a SystemError
    // when a function returns a value while an exception is still set.
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  // The truth test can run Python code and fail, giving -1; a numpy array of several elements, for
  // instance, has no single truth value. That failure is raised, as it lies outside the reading
  // that may end in None.
  int keep_time = PyObject_IsTrue(with_time);
  if (keep_time < 0) return nullptr;
  if (keep_time) return parsed.release();
  // Without `with_time` the moment is cut to its day by Date.ensure: 2023-06-30T12:30:45 gives
  // Date(2023, 6, 30). This step comes after the clearing above, so an exception from the lookup
  // or from `ensure` is raised and does not become None.
  Ref date = lookup<"Date">(module);
  return date ? call_method<"ensure">(date.get(), parsed.get()).release() : nullptr;
}

// The text is args[0] and `with_time` is args[1]. The lookup of DateTime sits inside the callable,
// so an ordinary exception there is handled by `read` just like one from `fromisoformat`. The
// callable captures by reference, which holds because `read` calls it before returning.
PyObject* from_iso_format(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return read(module, args[1], [&] {
    Ref date_time = lookup<"DateTime">(module);
    return date_time ? call_method<"fromisoformat">(date_time.get(), args[0]) : Ref();
  });
}

// The format takes the second place among the arguments, so `with_time` is args[2] here and not
// args[1] as in the two other readers. "30/06/2023" with "%d/%m/%Y" is first read as a DateTime,
// then cut by `read` to Date(2023, 6, 30).
PyObject* from_date_format(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return read(module, args[2], [&] {
    Ref date_time = lookup<"DateTime">(module);
    return date_time ? call_method<"strptime">(date_time.get(), args[0], args[1]) : Ref();
  });
}

// The number goes to `fromtimestamp` unchecked; an ordinary exception it raises, as for a number
// out of range, becomes None in `read`. 1677776015 lies 60815 seconds into 2 March 2023 UTC, which
// is 16:53:35; without `with_time` the day alone is kept.
PyObject* from_timestamp(PyObject* module, PyObject* const* args, Py_ssize_t) {
  return read(module, args[1], [&] {
    Ref date_time = lookup<"DateTime">(module);
    return date_time ? call_method<"fromtimestamp">(date_time.get(), args[0]) : Ref();
  });
}

// The cast runs without `only_date`, so the kind of value decides the text: "20230630" is written
// as a day, while "20230630 12:30:45" keeps its time and offset.
PyObject* to_iso_format(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref date = cast_date(module, args[0]);
  if (!date || date.get() == Py_None) return date.release();
  return call_method<"isoformat">(date.get()).release();
}

// args[1] is passed straight to `strftime`. When the caller leaves the format out, it holds the
// default that `finish` put on the function at load, not the None written in the row's parameter
// text.
PyObject* to_date_format(PyObject* module, PyObject* const* args, Py_ssize_t) {
  Ref date = cast_date(module, args[0]);
  if (!date || date.get() == Py_None) return date.release();
  return call_method<"strftime">(date.get(), args[1]).release();
}

// The cast of `value`, or None when the cast gives a value that counts as false.
Ref cast_or_none(PyObject* module, PyObject* value, PyObject* only_date) {
  // `only_date` is passed through: to_timestamp gives nullptr to keep a time of day,
  // to_ordinal_days gives Py_True to drop it. An empty Ref returned from here means failure, which
  // callers must tell apart from None.
  Ref date = cast_date(module, value, nullptr, only_date);
  if (!date) return date;
  // A false value is folded into None so that both callers need a single comparison with Py_None
  // before they use the date's methods. A failing truth test gives -1 and is passed on as an empty
  // Ref.
  int present = PyObject_IsTrue(date.get());
  if (present < 0) return Ref();
  return present ? std::move(date) : Ref::borrow(Py_None);
}

// to_timestamp(input_date): the timestamp of a DateTime, or of 00:00:00 UTC of a Date.
PyObject* to_timestamp(PyObject* module, PyObject* const* args, Py_ssize_t) {
  // The time of day must survive the cast, because the timestamp of a DateTime depends on it. An
  // empty Ref and None both leave through the next line.
  Ref date = cast_or_none(module, args[0], nullptr);
  if (!date || date.get() == Py_None) return date.release();
  Ref day = lookup<"Date">(module);
  if (!day) return nullptr;
  // This test decides whether a time has to be supplied. It counts on a DateTime not being an
  // instance of `Date`: one that was would be moved to the first minute of its day and lose its
  // time.
  int is_day = PyObject_IsInstance(date.get(), day.get());
  if (is_day < 0) return nullptr;
  if (is_day) {
    // A bare day names no moment, so it is first made a DateTime at FIRST_MINUTE, which is passed
    // as a text. "20230630" becomes midnight UTC, 19538 whole days after 1970-01-01, so the result
    // is 19538 * 86400 = 1688083200.0.
    Ref date_time = lookup<"DateTime">(module);
    if (!date_time) return nullptr;
    date =
        call_method<"date_to_date_time">(date_time.get(), date.get(), interned<"FIRST_MINUTE">());
    // `date` has just been replaced by the converted moment, so it has to be tested again before
    // `timestamp` is called on it.
    if (!date) return nullptr;
  }
  return call_method<"timestamp">(date.get()).release();
}

// The base of ordinal day numbers, 0001-01-01 (day 1), read by `cls.fromisoformat`.
Ref first_day(PyObject* cls) { return call_method<"fromisoformat">(cls, interned<"00010101">()); }

// from_ordinal_days(input_date): the date string of day number `input_date`, read as the base
// plus timedelta(days=input_date - 1); None when that fails.
PyObject* from_ordinal_days(PyObject* module, PyObject* const* args, Py_ssize_t) {
  // The base and the number one are made before the guarded part below. An exception in these
  // steps says nothing about the caller's day number, so it is raised and not turned into None.
  Ref date_time = lookup<"DateTime">(module);
  if (!date_time) return nullptr;
  Ref base = first_day(date_time.get());
  if (!base) return nullptr;
  Ref one = Ref::steal(PyLong_FromLong(1));
  if (!one) return nullptr;
  // The steps that depend on the input are gathered in one callable, so a failure at any of them
  // comes out as the same empty Ref and is judged once, after the call. This also covers the
  // lookup of `timedelta`.
  Ref moment = [&] {
    // Day 1 is the base itself, hence the subtraction: 1 gives a span of 0 days, and 737792 gives
    // 737791 days, which added to 0001-01-01 is 2021-01-02. An input that can't be subtracted
    // from, such as a text, fails here.
    Ref days = Ref::steal(PyNumber_Subtract(args[0], one.get()));
    if (!days) return Ref();
    Ref timedelta = lookup<"timedelta">(module);
    PyObject* names = kwnames<"days">();
    if (!timedelta || names == nullptr) return Ref();
    // The positional count passed with this array is 0, so its one value belongs to the keyword
    // `days`.
    PyObject* argv[] = {days.get()};
    Ref delta = Ref::steal(PyObject_Vectorcall(timedelta.get(), argv, 0, names));
    return delta ? Ref::steal(PyNumber_Add(base.get(), delta.get())) : Ref();
  }();
  // Day number 0 would need the day before 0001-01-01, which the calendar does not have; the
  // addition then raises an ordinary exception and the result is None. Exceptions that are not
  // ordinary are left set and passed on.
  if (!moment) {
    if (!exception_is_ordinary()) return nullptr;
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  // From here on the day number has proved valid, so failures are raised again. The moment is cut
  // to a Date first, and `strftime` without an argument then writes that day in the package's
  // default format.
  Ref date = lookup<"Date">(module);
  if (!date) return nullptr;
  Ref day = call_method<"ensure">(date.get(), moment.get());
  Ref text = day ? call_method<"strftime">(day.get()) : Ref();
  // Some platforms write years below 1000 without leading zeros. Day 1 could then come out as
  // "10101"; padding to the eight characters of YYYYMMDD gives "00010101", which the date cast can
  // read back.
  Ref width = text ? Ref::steal(PyLong_FromLong(8)) : Ref();
  // Each Ref above is made only if the one before it exists, so testing the last one covers the
  // whole chain, and the first exception raised is still the one set.
  return width ? call_method<"zfill">(text.get(), width.get()).release() : nullptr;
}

// to_ordinal_days(input_date): the day number of the date's day, 0001-01-01 being 1.
PyObject* to_ordinal_days(PyObject* module, PyObject* const* args, Py_ssize_t) {
  // Asking for the day alone makes this a Date, the same kind as the base below. It also means
  // that every time of day on 2023-07-01 gives the same day number.
  Ref date = cast_or_none(module, args[0], Py_True);
  if (!date || date.get() == Py_None) return date.release();
  // The base is read through `Date`, where from_ordinal_days uses DateTime, because it is
  // subtracted from a Date here. If `Date` can't be found, `base` stays empty and the next test
  // returns with that exception set.
  Ref day = lookup<"Date">(module);
  Ref base = day ? first_day(day.get()) : Ref();
  if (!base) return nullptr;
  Ref span = Ref::steal(PyNumber_Subtract(date.get(), base.get()));
  Ref days = span ? attr<"days">(span.get()) : Ref();
  // The span counts from 0 at 0001-01-01 while day numbers count from 1, so one is added:
  // 2023-07-01 lies 738701 days after the base and is day 738702. This undoes the subtraction in
  // from_ordinal_days.
  Ref one = days ? Ref::steal(PyLong_FromLong(1)) : Ref();
  return one ? PyNumber_Add(days.get(), one.get()) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Documentation shared by the rows of one family

template <FixedText Summary, FixedText Returns, FixedText Example>
inline constexpr auto kFieldDoc = Summary + FixedText(R"(

    Args:
        string_date (Any): A date string ('YYYYMMDD'), a date-time string
            ('YYYYMMDD HH:MM:SS'), a Date or a DateTime, or an array of these.

    Returns:
        )") + Returns + FixedText(R"(; None when the value is no date.

    Examples:
        >>> )") + Example + FixedText("\n    ");

// The text stops right after the indentation under "Returns:", so the templates that follow can
// append their own return line directly. The indentation is part of the docstring and has to match
// theirs.
inline constexpr char kPeriodArgs[] = R"(

    Args:
        string_date (Any): A date string, a date-time string, a Date or a
            DateTime (the time of day is dropped), or an array of these.
        bdays (bool, optional): Only Monday to Friday count. Defaults to False.
        calendar (str | None, optional): A calendar code ("BR", "ANBIMA") whose
            holidays never count. Defaults to None.

    Returns:
        )";

// Which: "first" or "last"; Period: "week", "month" ...; Note: what counts in that period.
template <FixedText Which, FixedText Period, FixedText Note, FixedText Example>
inline constexpr auto kGetDayDoc =
    FixedText("Gives the ") + Which + FixedText(" day that counts of the ") + Period +
    FixedText(" in which a date lies.\n\n    ") + Note + FixedText(kPeriodArgs) +
    FixedText("Date | None: The ") + Which + FixedText(" counted day of the ") + Period +
    FixedText(";\n            None when the value is no date.\n\n    Examples:\n        >>> ") +
    Example + FixedText("\n    ");

// Built from the same parts and in the same order as the text of the `get_` functions, but the
// result is a bool. `Example` carries both the call and its printed answer; the template adds the
// prompt before it and the closing indentation after it.
template <FixedText Which, FixedText Period, FixedText Note, FixedText Example>
inline constexpr auto kIsDayDoc =
    FixedText("Tells whether a date is the ") + Which +
    FixedText(" day that counts of its ") + Period + FixedText(".\n\n    ") + Note +
    FixedText(kPeriodArgs) +
    FixedText(
        "bool: Whether the date is that day; False when the value is no\n            date."
        "\n\n    Examples:\n        >>> ") +
    Example + FixedText("\n    ");

// The notes are arrays with static storage, not pointers, so that they can become FixedText
// template arguments with their length known at compile time. Their first line is indented by the
// template that inserts them; later lines carry their own four spaces.
inline constexpr char kWeek[] =
    "A week runs from Sunday to Saturday. A holiday of the calendar never\n"
    "    counts; with bdays, Saturdays and Sundays do not count either.";
// Serves the year rows as well as the month rows, since its wording names no period. A sentence
// that holds for months alone would therefore show up in the documentation of the year functions
// too.
inline constexpr char kMonth[] =
    "A holiday of the calendar never counts; with bdays, Saturdays and\n"
    "    Sundays do not count either.";
// The start dates are spelled out because the quarter functions depend on them: 2 August lies in
// the quarter that begins on 1 July, so its last day is 30 September.
inline constexpr char kQuarter[] =
    "Quarters begin on 1 January, 1 April, 1 July and 1 October. A holiday\n"
    "    of the calendar never counts; with bdays, Saturdays and Sundays do\n"
    "    not count either.";

// The order here fixes what the kernel `period` reads: args[0] is the date, args[1] `bdays` and
// args[2] `calendar`. A change of order must be made in both places.
inline constexpr char kPeriodParams[] = "string_date, bdays=False, calendar=None";
// The two annotation texts differ in the return type alone: a `get_` function may give None, while
// a test gives a bool even when there is no date. They must name the same parameters as
// kPeriodParams.
inline constexpr char kGetDayAnnotations[] =
    "string_date: Any, bdays: bool, calendar: str | None, return: Date | None";
inline constexpr char kIsDayAnnotations[] =
    "string_date: Any, bdays: bool, calendar: str | None, return: bool";

// A variable template gives each joined name static storage, so the text a row refers to lasts as
// long as the program. A name joined in a local variable of period_row would be gone once the row
// is returned.
template <FixedText Name>
inline constexpr auto kFunctionName = FixedText("func_") + Name;

// The row of the period function `func_<Name>`.
// Whether the text `name` holds `part`.
constexpr bool holds_text(const char* name, const char* part) {
  // A plain search that tries every start position, written with loops so that it can run at
  // compile time. In "get_last_day_of_week" the part "_week" is found at position 15, after the
  // underscores at 3, 8 and 12 have failed on their second character.
  for (std::size_t i = 0; name[i] != '\0'; ++i) {
    // The comparison can't run past the end of `name`: its closing zero differs from any character
    // of `part` that is still to be matched, so the inner loop stops there.
    std::size_t k = 0;
    while (part[k] != '\0' && name[i + k] == part[k]) ++k;
    // Reaching the end of `part` means that all of it matched at this position, so the remaining
    // positions need not be tried.
    if (part[k] == '\0') return true;
  }
  return false;
}

// `Name` does three jobs: it is the method called on the date, the function's name after "func_"
// and the source of the array settings. "is_last_day_of_quarter" gives kLast true and kQuarter.
// `IsTest` is not derived from the name, so it must be given to fit it. `Doc` is taken by
// reference and needs static storage.
template <FixedText Name, bool IsTest, const auto& Doc>
constexpr FunctionDef period_row() {
  // A name without "_last_" is taken to mean the first day; there is no separate check for
  // "_first_".
  constexpr bool kLast = holds_text(Name.text, "_last_");
  // The tests run in order and a name that matches none of them counts as a year. A row for a new
  // kind of period needs its own test here, or its array form would work on years.
  constexpr auto kPeriod = holds_text(Name.text, "_week")      ? date_arrays::Period::kWeek
                           : holds_text(Name.text, "_month")   ? date_arrays::Period::kMonth
                           : holds_text(Name.text, "_quarter") ? date_arrays::Period::kQuarter
                                                               : date_arrays::Period::kYear;
  // The row offers two ways to the same answer: `kernel` handles one value through the date
  // package, `whole_array` a whole array natively. Both are chosen from the same template
  // arguments, and they must agree, since the caller doesn't see which one ran.
  return {.name = kFunctionName<Name>.text,
          .params = kPeriodParams,
          .annotations = IsTest ? kIsDayAnnotations : kGetDayAnnotations,
          .kernel = period<Name, IsTest>,
          .elementwise = true,
          .doc = Doc.text,
          .whole_array = date_arrays::period<kPeriod, kLast, IsTest>};
}

// The order of names in `params` is what the kernels rely on when they index `args`, so the two
// must change together. The clock rows are not `elementwise`, as they take no date to run over.
// Rows without `whole_array`, such as the `from_` readers and the cast, have their kernel alone.
// Designated initialisers must keep the order in which FunctionDef declares its fields.
constexpr FunctionDef kRows[] = {
    {.name = "func_cast_date",
     .params = "value, default=None, only_date=False",
     .annotations = "value: Any, default: Any, only_date: bool, return: None | Date | DateTime",
     .kernel = cast_date_kernel,
     .elementwise = true,
     .doc = R"(Reads a value as a date.

    Args:
        value (Any): A date string ('YYYYMMDD'), a date-time string
            ('YYYYMMDD HH:MM:SS'), a Date or a DateTime, or an array of these.
        default (Any, optional): What a value that is no date gives, after a
            warning. Defaults to None.
        only_date (bool, optional): Give the Date of a date-time's day.
            Defaults to False.

    Returns:
        None | Date | DateTime: The date read, or the default.

    Examples:
        >>> func_cast_date("20230704")
        Date(2023, 7, 4)
        >>> func_cast_date("20230630 12:30:45", only_date=True)
        Date(2023, 6, 30)
    )"},
    {.name = "func_now",
     .params = "tzinfo=None",
     .annotations = "tzinfo: str | None, return: DateTime",
     .kernel = now_kernel,
     .doc = R"(Gives the current date and time.

    Args:
        tzinfo (str | None, optional): A time zone name such as
            "America/New_York"; None for UTC. Defaults to None.

    Returns:
        DateTime: The current moment in that zone.

    Examples:
        >>> func_now("America/New_York")
        DateTime(2024, 1, 11, 9, 30, 0, tzinfo=zoneinfo.ZoneInfo(key='America/New_York'))
    )"},
    {.name = "func_today",
     .params = "",
     .annotations = "return: Date",
     .kernel = today_kernel,
     .doc = R"(Gives the current date.

    Returns:
        Date: Today, in UTC.

    Examples:
        >>> func_today()
        Date(2024, 1, 11)
    )"},
    {.name = "func_time",
     .params = "tzinfo=None",
     .annotations = "tzinfo: str | None, return: time",
     .kernel = time_kernel,
     .doc = R"(Gives the current time of day.

    Args:
        tzinfo (str | None, optional): A time zone name such as
            "America/New_York"; None for UTC. Defaults to None.

    Returns:
        time: The time of day of the current moment in that zone.

    Examples:
        >>> func_time()
        datetime.time(14, 30, 0, 125000)
    )"},
    {.name = "func_get_year",
     .params = "string_date",
     .annotations = "string_date: Any, return: int | None",
     .kernel = field<"year">,
     .elementwise = true,
     .doc = kFieldDoc<"Gives the year of a date.", "int | None: The year",
                      "func_get_year(\"20230626\")\n        2023">.text,
     .whole_array = date_arrays::field<date_arrays::Field::kYear>},
    {.name = "func_get_quarter",
     .params = "string_date",
     .annotations = "string_date: Any, return: int | None",
     .kernel = field<"quarter">,
     .elementwise = true,
     .doc = kFieldDoc<"Gives the quarter of a date.",
                      "int | None: 1 (January to March) to 4 (October to December)",
                      "func_get_quarter(\"20230731\")\n        3">.text,
     .whole_array = date_arrays::field<date_arrays::Field::kQuarter>},
    {.name = "func_get_month",
     .params = "string_date",
     .annotations = "string_date: Any, return: int | None",
     .kernel = field<"month">,
     .elementwise = true,
     .doc = kFieldDoc<"Gives the month of a date.", "int | None: 1 (January) to 12 (December)",
                      "func_get_month(\"20231205 08:45:00\")\n        12">.text,
     .whole_array = date_arrays::field<date_arrays::Field::kMonth>},
    {.name = "func_get_month_name",
     .params = "string_date",
     .annotations = "string_date: Any, return: str | None",
     .kernel = field<"month_name">,
     .elementwise = true,
     .doc = kFieldDoc<"Gives the name of the month of a date.",
                      "str | None: \"January\" to \"December\"",
                      "func_get_month_name(\"20230731\")\n        'July'">.text,
     .whole_array = date_arrays::field<date_arrays::Field::kMonthName>},
    {.name = "func_get_week_of_year",
     .params = "string_date",
     .annotations = "string_date: Any, return: int | None",
     .kernel = field<"week_of_year">,
     .elementwise = true,
     .doc = kFieldDoc<"Gives the week of the year of a date; weeks run from Sunday to Saturday\n"
                      "    and the week that holds 1 January is week 1.",
                      "int | None: 1 to 54",
                      "func_get_week_of_year(\"20231231\")\n        53">.text,
     .whole_array = date_arrays::field<date_arrays::Field::kWeekOfYear>},
    {.name = "func_get_week_of_month",
     .params = "string_date",
     .annotations = "string_date: Any, return: int | None",
     .kernel = field<"week_of_month">,
     .elementwise = true,
     .doc = kFieldDoc<"Gives the week of the month of a date: days 1 to 7 are week 1, 8 to 14\n"
                      "    week 2, and so on.",
                      "int | None: 1 to 5",
                      "func_get_week_of_month(\"20230731\")\n        5">.text,
     .whole_array = date_arrays::field<date_arrays::Field::kWeekOfMonth>},
    {.name = "func_get_day",
     .params = "string_date",
     .annotations = "string_date: Any, return: int | None",
     .kernel = field<"day">,
     .elementwise = true,
     .doc = kFieldDoc<"Gives the day of the month of a date.", "int | None: 1 to 31",
                      "func_get_day(\"20230731\")\n        31">.text,
     .whole_array = date_arrays::field<date_arrays::Field::kDay>},
    {.name = "func_get_day_name",
     .params = "string_date",
     .annotations = "string_date: Any, return: str | None",
     .kernel = field<"day_name">,
     .elementwise = true,
     .doc = kFieldDoc<"Gives the name of the weekday of a date.",
                      "str | None: \"Monday\" to \"Sunday\"",
                      "func_get_day_name(\"20230101\")\n        'Sunday'">.text,
     .whole_array = date_arrays::field<date_arrays::Field::kDayName>},
    {.name = "func_get_day_of_week",
     .params = "string_date",
     .annotations = "string_date: Any, return: int | None",
     .kernel = day_of_week,
     .elementwise = true,
     .doc = kFieldDoc<"Gives the weekday of a date as a number.",
                      "int | None: 0 (Monday) to 6 (Sunday)",
                      "func_get_day_of_week(\"20230101\")\n        6">.text,
     .whole_array = date_arrays::field<date_arrays::Field::kDayOfWeek>},
    {.name = "func_get_day_of_year",
     .params = "string_date",
     .annotations = "string_date: Any, return: int | None",
     .kernel = field<"day_of_year">,
     .elementwise = true,
     .doc = kFieldDoc<"Gives the day of the year of a date.", "int | None: 1 to 366",
                      "func_get_day_of_year(\"20240521\")\n        142">.text,
     .whole_array = date_arrays::field<date_arrays::Field::kDayOfYear>},
    {.name = "func_get_hour",
     .params = "string_date",
     .annotations = "string_date: Any, return: int | None",
     .kernel = clock_field<"hour">,
     .elementwise = true,
     .doc = kFieldDoc<"Gives the hour of a date-time.",
                      "int | None: 0 to 23; None for a date without a time",
                      "func_get_hour(\"20240521 14:54:23\")\n        14">.text,
     .whole_array = date_arrays::field<date_arrays::Field::kHour>},
    {.name = "func_get_minute",
     .params = "string_date",
     .annotations = "string_date: Any, return: int | None",
     .kernel = clock_field<"minute">,
     .elementwise = true,
     .doc = kFieldDoc<"Gives the minute of a date-time.",
                      "int | None: 0 to 59; None for a date without a time",
                      "func_get_minute(\"20240521 14:54:23\")\n        54">.text,
     .whole_array = date_arrays::field<date_arrays::Field::kMinute>},
    {.name = "func_get_second",
     .params = "string_date",
     .annotations = "string_date: Any, return: int | None",
     .kernel = clock_field<"second">,
     .elementwise = true,
     .doc = kFieldDoc<"Gives the second of a date-time.",
                      "int | None: 0 to 59; None for a date without a time",
                      "func_get_second(\"20240521 14:54:23\")\n        23">.text,
     .whole_array = date_arrays::field<date_arrays::Field::kSecond>},
    period_row<"get_last_day_of_week", false,
               kGetDayDoc<"last", "week", kWeek,
                          "func_get_last_day_of_week(\"20230702\")\n        Date(2023, 7, 8)">>(),
    period_row<"get_last_day_of_month", false,
               kGetDayDoc<"last", "month", kMonth,
                          "func_get_last_day_of_month(\"20200214\", True)\n"
                          "        Date(2020, 2, 28)">>(),
    period_row<"get_last_day_of_quarter", false,
               kGetDayDoc<"last", "quarter", kQuarter,
                          "func_get_last_day_of_quarter(\"20230802\")\n"
                          "        Date(2023, 9, 30)">>(),
    period_row<"get_last_day_of_year", false,
               kGetDayDoc<"last", "year", kMonth,
                          "func_get_last_day_of_year(\"20230202\", True)\n"
                          "        Date(2023, 12, 29)">>(),
    period_row<"is_last_day_of_week", true,
               kIsDayDoc<"last", "week", kWeek,
                         "func_is_last_day_of_week(\"20230610\")\n        True">>(),
    period_row<"is_last_day_of_month", true,
               kIsDayDoc<"last", "month", kMonth,
                         "func_is_last_day_of_month(\"20230929\")\n        False">>(),
    period_row<"is_last_day_of_quarter", true,
               kIsDayDoc<"last", "quarter", kQuarter,
                         "func_is_last_day_of_quarter(\"20230331\")\n        True">>(),
    period_row<"is_last_day_of_year", true,
               kIsDayDoc<"last", "year", kMonth,
                         "func_is_last_day_of_year(\"20231229\", True)\n        True">>(),
    period_row<"get_first_day_of_week", false,
               kGetDayDoc<"first", "week", kWeek,
                          "func_get_first_day_of_week(\"20230614\", True)\n"
                          "        Date(2023, 6, 12)">>(),
    period_row<"get_first_day_of_month", false,
               kGetDayDoc<"first", "month", kMonth,
                          "func_get_first_day_of_month(\"20230414\")\n"
                          "        Date(2023, 4, 1)">>(),
    period_row<"get_first_day_of_quarter", false,
               kGetDayDoc<"first", "quarter", kQuarter,
                          "func_get_first_day_of_quarter(\"20230514\", True)\n"
                          "        Date(2023, 4, 3)">>(),
    period_row<"get_first_day_of_year", false,
               kGetDayDoc<"first", "year", kMonth,
                          "func_get_first_day_of_year(\"20230214\", False, \"BR\")\n"
                          "        Date(2023, 1, 2)">>(),
    period_row<"is_first_day_of_week", true,
               kIsDayDoc<"first", "week", kWeek,
                         "func_is_first_day_of_week(\"20230611\")\n        True">>(),
    period_row<"is_first_day_of_month", true,
               kIsDayDoc<"first", "month", kMonth,
                         "func_is_first_day_of_month(\"20230601\")\n        True">>(),
    period_row<"is_first_day_of_quarter", true,
               kIsDayDoc<"first", "quarter", kQuarter,
                         "func_is_first_day_of_quarter(\"20230401\", True)\n        False">>(),
    period_row<"is_first_day_of_year", true,
               kIsDayDoc<"first", "year", kMonth,
                         "func_is_first_day_of_year(\"20230102\", True)\n        True">>(),
    {.name = "func_from_iso_format",
     .params = "input_date, with_time=False",
     .annotations = "input_date: Any, with_time: bool, return: Date | DateTime | None",
     .kernel = from_iso_format,
     .elementwise = true,
     .doc = R"(Reads an ISO 8601 text as a date.

    Args:
        input_date (Any): ISO text such as "2023-06-30" or
            "2023-06-30T12:30:45", or an array of such texts.
        with_time (bool, optional): Keep the time of day. Defaults to False.

    Returns:
        Date | DateTime | None: The Date of the day read, or the DateTime with
            `with_time`; None when the value does not read.

    Examples:
        >>> func_from_iso_format("2023-06-30T12:30:45", True)
        DateTime(2023, 6, 30, 12, 30, 45)
    )"},
    {.name = "func_to_iso_format",
     .params = "input_date",
     .annotations = "input_date: Any, return: str | None",
     .kernel = to_iso_format,
     .elementwise = true,
     .doc = R"(Writes a date as ISO 8601 text.

    Args:
        input_date (Any): A date string, a date-time string, a Date or a
            DateTime, or an array of these.

    Returns:
        str | None: The ISO text, with the time and its UTC offset for a
            date-time; None when the value is no date.

    Examples:
        >>> func_to_iso_format("20230630 12:30:45")
        '2023-06-30T12:30:45+00:00'
    )",
     .whole_array = date_arrays::conversion<date_arrays::Conversion::kIso>},
    {.name = "func_from_timestamp",
     .params = "input_date, with_time=False",
     .annotations = "input_date: Any, with_time: bool, return: Date | DateTime | None",
     .kernel = from_timestamp,
     .elementwise = true,
     .doc = R"(Reads a timestamp, in seconds from 1970-01-01 00:00:00 UTC, as a date.

    Args:
        input_date (Any): The seconds, or an array of them.
        with_time (bool, optional): Keep the time of day. Defaults to False.

    Returns:
        Date | DateTime | None: The Date of the UTC day, or the DateTime with
            `with_time`; None when the value does not read.

    Examples:
        >>> func_from_timestamp(1677776015, True)
        DateTime(2023, 3, 2, 16, 53, 35)
    )"},
    {.name = "func_to_timestamp",
     .params = "input_date",
     .annotations = "input_date: Any, return: int | None",
     .kernel = to_timestamp,
     .elementwise = true,
     .doc = R"(Gives the timestamp of a date, in seconds from 1970-01-01 00:00:00 UTC.

    Args:
        input_date (Any): A date string (its midnight UTC), a date-time
            string, a Date or a DateTime, or an array of these.

    Returns:
        int | None: The seconds, as a float; None when the value is no date.

    Examples:
        >>> func_to_timestamp("20230630")
        1688083200.0
    )",
     .whole_array = date_arrays::conversion<date_arrays::Conversion::kTimestamp>},
    {.name = "func_from_ordinal_days",
     .params = "input_date",
     .annotations = "input_date: Any, return: str | None",
     .kernel = from_ordinal_days,
     .elementwise = true,
     .doc = R"(Gives the date string of an ordinal day number, 0001-01-01 being day 1.

    Args:
        input_date (Any): The day number, or an array of them.

    Returns:
        str | None: The date string ('YYYYMMDD'); None when the number names
            no date.

    Examples:
        >>> func_from_ordinal_days(737792)
        '20210102'
    )"},
    {.name = "func_to_ordinal_days",
     .params = "input_date",
     .annotations = "input_date: Any, return: int | None",
     .kernel = to_ordinal_days,
     .elementwise = true,
     .doc = R"(Gives the ordinal day number of a date, 0001-01-01 being day 1.

    Args:
        input_date (Any): A date string, a date-time string (its day), a Date
            or a DateTime, or an array of these.

    Returns:
        int | None: The day number; None when the value is no date.

    Examples:
        >>> func_to_ordinal_days("20230701")
        738702
    )",
     .whole_array = date_arrays::conversion<date_arrays::Conversion::kOrdinal>},
    {.name = "func_from_date_format",
     .params = "input_date, input_format, with_time=False",
     .annotations = "input_date: Any, input_format: Any, with_time: bool, "
                    "return: Date | DateTime | None",
     .kernel = from_date_format,
     .elementwise = true,
     .doc = R"(Reads a text in a given format as a date.

    Args:
        input_date (Any): The text, or an array of texts.
        input_format (Any): Its format, with directives such as "%Y", "%m",
            "%d", "%H", "%M", "%S".
        with_time (bool, optional): Keep the time of day. Defaults to False.

    Returns:
        Date | DateTime | None: The Date of the day read, or the DateTime with
            `with_time`; None when the text does not read.

    Examples:
        >>> func_from_date_format("30/06/2023", "%d/%m/%Y")
        Date(2023, 6, 30)
    )"},
    {.name = "func_to_date_format",
     .params = "input_date, output_format=None",  // default: DEFAULT_DATE_FORMAT, set on load
     .annotations = "input_date: Any, output_format: str, return: str | None",
     .kernel = to_date_format,
     .elementwise = true,
     .doc = R"(Writes a date in a given format.

    Args:
        input_date (Any): A date string, a date-time string, a Date or a
            DateTime, or an array of these.
        output_format (str, optional): The format, with directives such as
            "%Y", "%m", "%d". Defaults to the date string format "%Y%m%d".

    Returns:
        str | None: The formatted text; None when the value is no date.

    Examples:
        >>> func_to_date_format("20230630", "%Y/%m/%d")
        '2023/06/30'
    )"},
};

// The default of `output_format` is the value DEFAULT_DATE_FORMAT has when the module loads. The
// row is bound as the wrapper that `vectorize` made (a function of ours holding the function);
// the default belongs to the function it holds.
int finish(PyObject* module) {
  // Both names are looked up in the module, so this step has to come after the module's header has
  // run and its functions are bound. Either lookup failing gives -1 with the exception set.
  Ref format = lookup<"DEFAULT_DATE_FORMAT">(module);
  Ref bound = format ? lookup<"func_to_date_format">(module) : Ref();
  if (!bound) return -1;
  PyObject* function = bound.get();
  // Setting the default on the wrapper would miss the function that carries the parameter, so the
  // wrapper is opened first. A function that holds no other function is kept as it is. `bound`
  // must stay alive until the end, because `function` is a plain pointer into what it owns.
  if (is_function(function) && is_function(function_self(function))) {
    function = function_self(function);
  }
  // This catches a name that is bound to something other than a function, on which no default
  // could be set. The load then reports a SystemError that names the function, instead of going on
  // with a default of None.
  if (!is_function(function)) {
    PyErr_Format(PyExc_SystemError, messages::kNotModuleFunction, "func_to_date_format");
    return -1;
  }
  // The format is fixed from this point: rebinding DEFAULT_DATE_FORMAT later does not change the
  // default, unlike names such as `Date` that the kernels look up at each call.
  // func_to_date_format("20230630") then receives "%Y%m%d" as args[1]. The bool result is turned
  // into the 0 or -1 that this function reports.
  return set_default(function, "output_format", format.get()) ? 0 : -1;
}

// The clock, field, conversion and period functions, then the date arithmetic and business-day
// functions of date_business.cpp.
constexpr auto kAllRows = concat_rows(kRows, date_business::kBusinessRows);

// The header's imports put the names into the module that the kernels look up, among them `Date`,
// `DateTime`, `timedelta` and `cast_date`. Dropping an import that seems unused in the C++ code
// would make a lookup fail when a function is called. DEFAULT_DATE_FORMAT is needed earlier, by
// `finish`.
constexpr ModuleSpec kSpec = {
    .name = "quorvex.sdk.engines.expression.functions.date",
    .header =
        "from datetime import time\n"
        "from typing import Any\n"
        "import numpy as np\n"
        "from quorvex.core.datetime import Date, DateTime\n"
        "from quorvex.core.datetime.date_mixin import timedelta\n"
        "from quorvex.core.datetime.date_settings import DEFAULT_DATE_FORMAT\n"
        "from quorvex.core.log import Logger\n"
        "from quorvex.sdk.engines.expression.functions.base import cast_date, cast_int, "
        "cast_np_array, cast_string, vectorize\n"
        "log = Logger(name=__name__)",
    .setup = date_arrays::setup,
    .functions = kAllRows,
    .finish = finish,
};

}  // namespace

// The one function defined here outside the unnamed namespace, so other code reaches the table of
// functions through it. The state type comes from date_arrays, as does the `setup` step named in
// the spec, so the two have to be kept matched.
PyModuleDef* date_def() { return module_def<kSpec, date_arrays::State>(); }

}  // namespace qx::expression::functions
