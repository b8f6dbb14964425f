"""The bizday phrases that `Date.get_date_from_expression` reads: a strict grammar over the whole
text, and the day that each phrase names under a set of holidays.

    previous bizday | next bizday                      (with a day of the month given apart)
    <n> bizday | <n> day                               the n-th business day / day of the month
    <n> bizday after|before <d>th day                  n business days from day d
    <n> <weekday> bizday after|before <d>th day        the n-th business <weekday> from day d

<n> is "first", "second", "third" or a numeral with its English suffix ("1st", "22nd", "13th");
<weekday> is Monday to Friday, in full or in three letters; <d> is a day of the month followed by
"th" or its own suffix. Words are read in any case; blanks are single spaces.
"""

import datetime as _datetime
import operator
import re
import reprlib

from quorvex.core.datetime import calendar as _calendar

_ORDINAL = r"(?:first|second|third|[1-9][0-9]{0,6}(?:st|nd|rd|th))"
_WEEKDAY = r"(?:mon|tue|wed|thu|fri|monday|tuesday|wednesday|thursday|friday)"
_DAY_OF_MONTH = r"(?:[1-9][0-9]?(?:st|nd|rd|th))"
_GRAMMAR = re.compile(
    r"(?P<near>previous|next) bizday"
    rf"|(?P<nth>{_ORDINAL}) (?P<unit>bizday|day)"
    rf"|(?P<count>{_ORDINAL})(?: (?P<weekday>{_WEEKDAY}))? bizday (?P<direction>after|before)"
    rf" (?P<day>{_DAY_OF_MONTH}) day",
    re.IGNORECASE | re.ASCII,
)
_WORDS = {"first": 1, "second": 2, "third": 3}
_WEEKDAYS = {name: number for number, name in enumerate(("mon", "tue", "wed", "thu", "fri"))}
# A weekday that is never a business day ends the search after this many weeks.
_MAX_WEEKS_WITHOUT_BUSINESS_DAY = 530
_WEEK = _datetime.timedelta(days=7)
_ONE_DAY = _datetime.timedelta(days=1)
_LAST_ORDINAL = _datetime.date.max.toordinal()


def _suffix(number):
    if 11 <= number % 100 <= 13:
        return "th"
    return {1: "st", 2: "nd", 3: "rd"}.get(number % 10, "th")


def _unreadable(phrase):
    return ValueError(f"Unreadable date expression {reprlib.repr(phrase)}.")


def _ordinal(text, phrase, any_th=False):
    """The number of an ordinal ("first", "2nd"); with `any_th`, "th" fits every number too."""
    text = text.lower()
    if text in _WORDS:
        return _WORDS[text]
    number, suffix = int(text[:-2]), text[-2:]
    if suffix != _suffix(number) and not (any_th and suffix == "th"):
        raise _unreadable(phrase)
    return number


def _nth_of_month(number, business, year, month, holidays):
    first = _datetime.date(year, month, 1)
    last = _datetime.date(year, month, _calendar.days_in_month(year, month))
    if not business:
        return first.replace(day=number) if number <= last.day else None
    if number > last.day or _calendar.count_business_days(first, last, holidays) < number:
        return None
    if _calendar.is_business_day(first, holidays):
        return _calendar.shift_business_days(first, number - 1, holidays)
    return _calendar.shift_business_days(first, number, holidays)


def _nth_weekday(number, weekday, reference, forward, holidays):
    """The `number`-th business day on `weekday` from `reference` on (forward), or back from the
    day before `reference`."""
    if forward:
        day = reference + _datetime.timedelta(days=(weekday - reference.weekday()) % 7)
        step = _WEEK
    else:
        day = reference - _ONE_DAY
        day -= _datetime.timedelta(days=(day.weekday() - weekday) % 7)
        step = -_WEEK
    weeks_left = (
        (_LAST_ORDINAL - day.toordinal()) // 7 + 1 if forward else (day.toordinal() - 1) // 7 + 1
    )
    if number > weeks_left:
        raise OverflowError("date value out of range")
    found = misses = 0
    while True:
        if _calendar.is_business_day(day, holidays):
            found += 1
            if found == number:
                return day
            misses = 0
        else:
            misses += 1
            if misses > _MAX_WEEKS_WITHOUT_BUSINESS_DAY:
                raise ValueError(
                    f"No business day on that weekday within {misses} weeks of "
                    f"{day.isoformat()}."
                )
        day += step


def resolve(phrase, year, month, day, holidays):
    """The plain date that `phrase` names in `month` of `year` (and on `day` for "previous
    bizday" and "next bizday"), or None for a day past the end of the month."""
    if not isinstance(phrase, str):
        raise TypeError(f"a date expression must be str, not {type(phrase).__name__}")
    match = _GRAMMAR.fullmatch(phrase)
    if match is None:
        raise _unreadable(phrase)
    year, month = operator.index(year), operator.index(month)
    if match["near"]:
        if day is None:
            raise ValueError(f"{phrase!r} needs the day of the month.")
        reference = _datetime.date(year, month, operator.index(day))
        step = -1 if match["near"].lower() == "previous" else 1
        return _calendar.shift_business_days(reference, step, holidays)
    if day is not None:
        raise ValueError(f"{phrase!r} takes no day apart; the day goes in the phrase.")
    if match["nth"]:
        number = _ordinal(match["nth"], phrase)
        business = match["unit"].lower() == "bizday"
        return _nth_of_month(number, business, year, month, holidays)
    number = _ordinal(match["count"], phrase)
    reference = _datetime.date(year, month, _ordinal(match["day"], phrase, any_th=True))
    forward = match["direction"].lower() == "after"
    if match["weekday"]:
        weekday = _WEEKDAYS[match["weekday"][:3].lower()]
        return _nth_weekday(number, weekday, reference, forward, holidays)
    return _calendar.shift_business_days(reference, number if forward else -number, holidays)
