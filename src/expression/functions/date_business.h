// The date module's arithmetic and business-day functions, as rows of its table: shifting dates
// by a period and counting the periods between them, the business days of a month that a
// bizday phrase names, the business-day test, and the deprecated day count. The module's table
// (date.cpp) takes these rows after its clock, field, conversion and period-boundary rows.
#pragma once

#include "common/function.h"
#include "expression/functions/date_arrays.h"

namespace qx::expression::functions::date_business {

// Turns date arguments into calls on the module's `Date` and `DateTime` classes and hands back
// what they answer. The kernels take borrowed arguments by position, defaults already filled in,
// and return a new reference, or nullptr with an exception set. Shifts and differences handle
// arrays themselves: a single side is repeated to the other's length, then the module's own
// function is called for each position unless `date_arrays::positions` answers first. The
// business-day kernels read one date or one month, build a phrase and pass it to
// `Date.get_date_from_expression`. The rows below tie each kernel to its Python name and
// signature.
PyObject* date_delta(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Only text is cast here; other values are taken as they come and tested against `Date`. Two dates
// go straight to `Date.diff`. One date against an array is repeated as the value already read, so
// "20230614" against three end dates is parsed once and paired three times, whereas `date_delta`
// repeats the raw argument. Two arrays must have equal length, or ValueError is raised, and length
// zero gives an empty array. Any other mix gives a single None, even when one side is an array.
PyObject* dates_diff(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Year, month and day are passed as separate positional arguments, with the calendar fifth,
// because the phrase itself carries no day number. For 2024-01-01 the call is ("previous bizday",
// 2024, 1, 1, calendar), and the answer may lie in an earlier month or year. A date that reads as
// None returns None before the finder is looked up.
PyObject* previous_bizday(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Shares `near_bizday` with the previous-day kernel and differs only in the phrase, so a change to
// the argument order or the None handling there affects both directions. For 2024-11-19 the call
// is ("next bizday", 2024, 11, 19, calendar).
PyObject* next_bizday(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// The ordinal is joined to the suffix unchecked: '15th', 11, 2024 becomes the phrase "15th bizday"
// with year 2024 and month 11. The arguments arrive as day, month, year but are passed on as year,
// month, so the two must not be lined up by position. All three casts run before the test for
// None, so an exception from reading the year is raised even when the day is None.
PyObject* nth_bizday(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Same path as the business-day version with the suffix " day", so '29th', 7, 2023 becomes "29th
// day" of 2023, month 7. The leading space belongs to the suffix; without it the ordinal and the
// word would run together. The calendar is still passed on by keyword, as `month_phrase` does for
// each of its callers.
PyObject* nth_normal_day(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// The date plays two parts: its day number goes into the phrase, while its year and month are
// passed beside it. 'first' with 2024-11-19 gives "first bizday after 19th day", year 2024, month
// 11. The position is cast before the date, so its exception comes first if both would fail; a
// None in either gives None.
PyObject* bizday_after_specific_day(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// Mirrors the forward kernel through `from_day`, with only the connector changed. The "th" is
// fixed text rather than a computed ordinal ending, so 'first' with 2024-11-21 gives "first bizday
// before 21th day". Whatever reads the phrase depends on that exact form, so the format and its
// reader have to change together.
PyObject* bizday_before_specific_day(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// The weekday shifts the other arguments along: the date is the third and the calendar the fourth.
// 'first', 'Wed', 2024-11-14 gives "first Wed bizday after 14th day" with year 2024 and month 11.
// The weekday text is not checked here, so a bad name is left to the phrase lookup.
PyObject* bizday_after_specific_weekday(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// 'first', 'Wed', 2024-11-14 gives "first Wed bizday before 14th day". Date, position and weekday
// are all cast before the test for None, so a None date does not hide an exception raised by the
// other two.
PyObject* bizday_before_specific_weekday(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// A value that reads as None answers None, not False, so callers can tell "not a date" from "not a
// business day". Otherwise the day is the one positional argument and the calendar goes by
// keyword, and the object that `Date.is_business_day` returns is passed through without conversion
// to bool.
PyObject* is_bday(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// The deprecation notice is logged first, and a failure there ends the call. A missing date
// returns the integer 0 before the periodicity is looked at, so a bad periodicity raises
// ValueError only when both dates are present. Dates in reverse order are swapped, so the range
// call gets them ascending, and the sign is kept apart: "20230705" to "20230701" with "B" asks for
// the range from 1 to 5 July, finds length 2 and returns -2.0. Equal dates are not swapped.
PyObject* days_range(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// The order in `.params` is a contract with the kernels, which read arguments by index: the
// calendar is `args[3]` for a shift but `args[1]` for `next_bizday`. The names of the first two
// rows are also repeated as template arguments of `each_position`, which looks them up in the
// module and compares against "func_date_delta" to tell a shift from a count, so a rename must be
// made in both places. Those two rows and `func_days_range` leave `.elementwise` unset because
// their kernels deal with array arguments themselves.
inline constexpr FunctionDef kBusinessRows[] = {
    {.name = "func_date_delta",
     .params = "string_date, period, periodicity='D', calendar=None",
     .annotations = "string_date: str | Date | np.ndarray[str | Date] | None, "
                    "period: int | float | np.ndarray[int | float] | None, periodicity: str, "
                    "calendar: str | None, return: Date | np.ndarray[Date] | None",
     .kernel = date_delta,
     .doc =
         R"(Calculates a date offset by a specified period and periodicity, supporting scalar and array inputs.

    Args:
        string_date (str | Date | np.ndarray[str | Date] | None): A date
            string, a date-time string (its day counts), a Date or DateTime,
            or a list or array of them.
        period (int | float | np.ndarray[int | float] | None): The number of
            periods, cut toward zero; a list or array gives one period per
            date.
        periodicity (str, optional): "D" days, "B" business days, "W" weeks,
            "M" months or "Y" years. Defaults to "D".
        calendar (str | None, optional): The holiday calendar of business
            days. Defaults to None (no holidays).

    Returns:
        Date | np.ndarray[Date] | None: The shifted date; for arrays, an
            array of shifted dates with None where a position cannot be
            shifted; None when the arguments cannot be used.

    Raises:
        ValueError: When the dates and the periods are arrays of different
            lengths, or the periods are a text array.

    Examples:
        >>> func_date_delta("20230630", 1, "B")
        Date(2023, 7, 3)
        >>> func_date_delta("20230630", [1, 3], "M")
        array([Date(2023, 7, 30), Date(2023, 9, 30)], dtype=object)
    )"},
    {.name = "func_dates_diff",
     .params = "start_date, end_date, periodicity='D', calendar=None",
     .annotations = "start_date: str | Date | np.ndarray[str | Date] | None, "
                    "end_date: str | Date | np.ndarray[str | Date] | None, periodicity: str, "
                    "calendar: str | None, return: int | np.ndarray[int] | None",
     .kernel = dates_diff,
     .doc = R"(Calculates the difference between a range of dates.

    Counts the whole periods from the start date to the end date, negative
    when the end date lies before the start date.

    Args:
        start_date (str | Date | np.ndarray[str | Date] | None): A date
            string, a date-time string (its day counts), a Date, or a list or
            array of them.
        end_date (str | Date | np.ndarray[str | Date] | None): The same, for
            the end; a single date is paired with every date of an array.
        periodicity (str, optional): "D" days, "B" business days, "W" weeks,
            "M" months or "Y" years. Defaults to "D".
        calendar (str | None, optional): The holiday calendar of business
            days. Defaults to None (no holidays).

    Returns:
        int | np.ndarray[int] | None: The count; for arrays, an array of
            counts with None where a pair cannot be counted; None when the
            arguments cannot be used.

    Raises:
        ValueError: When both sides are arrays of different lengths, or the
            periodicity is not one of D, B, W, M, Y.

    Examples:
        >>> func_dates_diff("20230614", "20230618")
        4
        >>> func_dates_diff("20230610", "20230619", "B")
        6
    )"},
    {.name = "func_previous_bizday",
     .params = "date, calendar=None",
     .annotations = "date: Any, calendar: str | None, return: Date | None",
     .kernel = previous_bizday,
     .elementwise = true,
     .doc = R"(Returns the business day just before the given date.

    Args:
        date (Any): A date string, a date-time string, a Date or a DateTime.
        calendar (str | None, optional): The holiday calendar. Defaults to
            None (weekends only).

    Returns:
        Date | None: The latest business day before the date, or None when
            the value is not a date.

    Examples:
        >>> func_previous_bizday("20240101", "BR")
        Date(2023, 12, 29)
    )",
     .whole_array = date_arrays::navigation<date_arrays::Navigation::kPrevious>},
    {.name = "func_next_bizday",
     .params = "date, calendar=None",
     .annotations = "date: Any, calendar: str | None, return: Date | None",
     .kernel = next_bizday,
     .elementwise = true,
     .doc = R"(Returns the business day just after the given date.

    Args:
        date (Any): A date string, a date-time string, a Date or a DateTime.
        calendar (str | None, optional): The holiday calendar. Defaults to
            None (weekends only).

    Returns:
        Date | None: The earliest business day after the date, or None when
            the value is not a date.

    Examples:
        >>> func_next_bizday("20241119", "ANBIMA")
        Date(2024, 11, 21)
    )",
     .whole_array = date_arrays::navigation<date_arrays::Navigation::kNext>},
    {.name = "func_nth_bizday",
     .params = "day, month, year, calendar=None",
     .annotations = "day: str, month: int, year: int, calendar: str | None, "
                    "return: Date | None",
     .kernel = nth_bizday,
     .elementwise = true,
     .doc = R"(Returns the n-th business day of a month.

    Args:
        day (str): The position as an ordinal, such as '1st', '15th' or
            'first', 'second', 'third'.
        month (int): The month, 1 to 12.
        year (int): The year.
        calendar (str | None, optional): The holiday calendar. Defaults to
            None (weekends only).

    Returns:
        Date | None: That business day of the month, or None when the day,
            month or year cannot be read.

    Examples:
        >>> func_nth_bizday('15th', 11, 2024, calendar='ANBIMA')
        Date(2024, 11, 25)
    )"},
    {.name = "func_nth_normal_day",
     .params = "day, month, year, calendar=None",
     .annotations = "day: str, month: int, year: int, calendar: str | None, "
                    "return: Date | None",
     .kernel = nth_normal_day,
     .elementwise = true,
     .doc = R"(Returns the n-th calendar day of a month.

    Args:
        day (str): The position as an ordinal, such as '1st', '15th' or
            'first', 'second', 'third'.
        month (int): The month, 1 to 12.
        year (int): The year.
        calendar (str | None, optional): A holiday calendar; it does not
            change the day. Defaults to None.

    Returns:
        Date | None: That day of the month, whatever its weekday, or None
            when the day, month or year cannot be read.

    Examples:
        >>> func_nth_normal_day('29th', 7, 2023)
        Date(2023, 7, 29)
    )"},
    {.name = "func_bizday_after_specific_day",
     .params = "bizday_position, date, calendar=None",
     .annotations = "bizday_position: str, date: Any, calendar: str | None, "
                    "return: Date | None",
     .kernel = bizday_after_specific_day,
     .elementwise = true,
     .doc = R"(Returns the business day a number of business days after a day of the month.

    Args:
        bizday_position (str): The business day to find, either 'first',
            'second', or 'third'.
        date (Any): The reference date in string format ('YYYYMMDD'); the
            count starts from the day after it.
        calendar (str | None, optional): The holiday calendar. Defaults to
            None.

    Returns:
        Date | None: The business day found, or None when the position or
            the date is missing.

    Examples:
        >>> func_bizday_after_specific_day('first', '20241119', calendar='ANBIMA')
        Date(2024, 11, 21)
    )"},
    {.name = "func_bizday_before_specific_day",
     .params = "bizday_position, date, calendar=None",
     .annotations = "bizday_position: str, date: Any, calendar: str | None, "
                    "return: Date | None",
     .kernel = bizday_before_specific_day,
     .elementwise = true,
     .doc = R"(Returns the business day a number of business days before a day of the month.

    Args:
        bizday_position (str): The business day to find, either 'first',
            'second', or 'third'.
        date (Any): The reference date in string format ('YYYYMMDD'); the
            count starts from the day before it.
        calendar (str | None, optional): The holiday calendar. Defaults to
            None.

    Returns:
        Date | None: The business day found, or None when the position or
            the date is missing.

    Examples:
        >>> func_bizday_before_specific_day('first', '20241121', calendar='ANBIMA')
        Date(2024, 11, 19)
    )"},
    {.name = "func_bizday_after_specific_weekday",
     .params = "bizday_position, weekday, date, calendar=None",
     .annotations = "bizday_position: str, weekday: str, date: Any, calendar: str | None, "
                    "return: Date | None",
     .kernel = bizday_after_specific_weekday,
     .elementwise = true,
     .doc = R"(Returns the n-th business day on a weekday, counting forward from a date.

    Args:
        bizday_position (str): Which matching day to find, either 'first',
            'second', or 'third'.
        weekday (str): The weekday: 'Mon', 'Tue', 'Wed', 'Thu' or 'Fri'.
        date (Any): The reference date in string format ('YYYYMMDD'); the
            reference day itself counts.
        calendar (str | None, optional): The holiday calendar. Defaults to
            None.

    Returns:
        Date | None: The day found, or None when an argument is missing.

    Examples:
        >>> func_bizday_after_specific_weekday('first', 'Wed', '20241114', calendar='ANBIMA')
        Date(2024, 11, 27)
    )"},
    {.name = "func_bizday_before_specific_weekday",
     .params = "bizday_position, weekday, date, calendar=None",
     .annotations = "bizday_position: str, weekday: str, date: Any, calendar: str | None, "
                    "return: Date | None",
     .kernel = bizday_before_specific_weekday,
     .elementwise = true,
     .doc = R"(Returns the n-th business day on a weekday, counting back from a date.

    Args:
        bizday_position (str): Which matching day to find, either 'first',
            'second', or 'third'.
        weekday (str): The weekday: 'Mon', 'Tue', 'Wed', 'Thu' or 'Fri'.
        date (Any): The reference date in string format ('YYYYMMDD'); the
            count starts from the day before it.
        calendar (str | None, optional): The holiday calendar. Defaults to
            None.

    Returns:
        Date | None: The day found, or None when an argument is missing.

    Examples:
        >>> func_bizday_before_specific_weekday('first', 'Wed', '20241114', calendar='ANBIMA')
        Date(2024, 11, 13)
    )"},
    {.name = "func_is_bday",
     .params = "string_date, calendar=None",
     .annotations = "string_date: str | np.ndarray[str] | None, calendar: str | None, "
                    "return: bool | np.ndarray[bool] | None",
     .kernel = is_bday,
     .elementwise = true,
     .doc = R"(Checks whether a date is a business day.

    Args:
        string_date (str | np.ndarray[str] | None): A date string, a
            date-time string, a Date or DateTime, or an array of them.
        calendar (str | None, optional): The holiday calendar. Defaults to
            None (weekends only).

    Returns:
        bool | np.ndarray[bool] | None: Whether the day is a Monday to Friday
            that is not a holiday; None when the value is not a date.

    Examples:
        >>> func_is_bday("20240612")
        True
        >>> func_is_bday("20260501", "BR")
        False
    )",
     .whole_array = date_arrays::navigation<date_arrays::Navigation::kIsBusinessDay>},
    {.name = "func_days_range",
     .params = "string_start_date, string_end_date=None, periodicity='D', calendar=None",
     .annotations = "string_start_date: str, string_end_date: str | None, periodicity: str, "
                    "calendar: str | None, return: float",
     .kernel = days_range,
     .doc = R"(Counts the days or business days between two dates (deprecated: use dates_diff).

    Args:
        string_start_date (str): The first date: a date string, a float or
            text such as 20230701.0, or an array whose first element is used.
        string_end_date (str | None, optional): The second date, in the same
            forms. Defaults to None.
        periodicity (str, optional): "D" calendar days or "B" business days.
            Defaults to "D".
        calendar (str | None, optional): The holiday calendar for "B".
            Defaults to None.

    Returns:
        float: The count, negative when the first date is the later one; the
            integer 0 when either date cannot be read.

    Examples:
        >>> func_days_range("20230701", "20230705")
        4.0
        >>> func_days_range("20230705", "20230701", "B")
        -2.0
    )"},
};

}  // namespace qx::expression::functions::date_business
