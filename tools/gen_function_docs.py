"""Writes docs/functions.md, the reference of the expression functions, from the built function
table: every name with its signature, whether it is element-wise, and the first paragraph of its
documentation followed by the notes below, grouped by function module in table order.

    python tools/gen_function_docs.py           # rewrite docs/functions.md
    python tools/gen_function_docs.py --check   # exit 1 when the committed file is out of date
"""

import argparse
import gc
import importlib
import inspect
import pkgutil
import sys
from pathlib import Path

PACKAGE = "quorvex.sdk.engines.expression.functions"
OUTPUT = Path(__file__).resolve().parent.parent / "docs" / "functions.md"


# Summaries where the function's own first paragraph is missing (the deprecated aliases and `map`
# carry no docstring), reads "variance" for what is a value at risk, or "maximum absolute value"
# for what is a signed cell.
SUMMARIES = {
    "absmax": "Gives the cell of largest magnitude, with its sign, not its absolute value.",
    "map": "Overwrites the elements that each mask selects with its value, pair after pair: "
           "`map(arr, mask1, value1, mask2, value2, ...)`; changes `arr` itself and returns it.",
    "round_down": "Deprecated: use `floor`. Rounds one number down to `decimals` places.",
    "round_up": "Deprecated: use `ceil`. Rounds one number up to `decimals` places.",
    "to_float_fixed": "Deprecated: use `round`. Rounds one number to `precision` places.",
    "vol_to_var": "Converts a volatility to a value at risk (VaR) at a confidence level.",
    "var_to_vol": "Converts a value at risk (VaR) to a volatility at a confidence level.",
}


def guide(section):
    """A link to a section of the language guide, by its heading."""
    return f"[language.md, {section}](language.md#{section.lower().replace(' ', '-')})"


MONTHS = (" `month` and `year` are single numbers: an array of them gives one None, with no error "
          "and no log.")


def ordinal_day(suffix):
    return (f"`day` is an ordinal text: \"5th\", \"21st\", \"first\", \"second\" or \"third\", in "
            f"any case (\"5TH\", \"First\"); \"5\" or 5 fails with ValueError \"Unreadable date "
            f"expression '5 {suffix}'.\"; a count past the end of the month gives None "
            f"({guide('Dates')}).")


# Lines added after a function's summary: what a user needs before a result surprises them and
# the first line of the help text does not say. The help texts themselves are fixed.
BIZDAY_POSITION = ("`bizday_position` is an ordinal text, \"first\", \"second\", \"third\" or "
                   "\"1st\", \"2nd\", \"3rd\", ..., in any case; a bare number fails with "
                   "ValueError \"Unreadable date expression ...\".")
WEEKDAY = " `weekday` is Monday to Friday, in full or in three letters, in any case."
ZERO_FILL = "A gap (NaN, an infinity, None) counts as 0 and stays in the count"
POPULATION = "The population form (divides by n, not n - 1). " + ZERO_FILL + "."
EMPTY_ANSWER = "The second argument is the answer for an empty input, not a second value"
CONFIDENCE = ("`confidence` is one of seven texts, \"0.85\", \"0.90\", \"0.95\", \"0.96\", "
              "\"0.97\", \"0.98\" or \"0.99\"; a number works where its text is one of them, but "
              "0.90 reads \"0.9\" and fails with `KeyError: '0.9'`: write \"0.90\".")
INT64_OVERFLOW = ("An integer result beyond the 64-bit range raises OverflowError \"integer result "
                  "out of bounds for int64\", where numpy would wrap around without an error; a "
                  "column of a narrower integer type keeps its own range (an int32 column raises "
                  "\"integer result out of bounds for int32\" past 2**31 - 1, and the operators "
                  f"wrap around there: {guide('Powers')}); a float gives the float")
CNPJ_NAN = ("A NaN cell fails with ValueError: \"Invalid CNPJ: nan\" in the array of a pandas "
            "text column, \"Invalid CNPJ: np.str_('nan')\" in a plain list. Pass a column as "
            "`.to_numpy(dtype=object, na_value=None)`, and None for a gap in a list.")
INT64_WRAP = ("Integer totals wrap around past the 64-bit range, as numpy's do, with no error: "
              "pass amounts that can grow large as floats.")
OPTIONS = guide("Option texts")
FLAGS = guide("Flag columns with gaps")
CENTS = guide("Rounding to cents")


def truth(name, cells, answers):
    """The note of all and any: a gap is read for its truth, NaN one way and None the other."""
    return (f"A cell counts by its truth, as numpy reads it, and a gap too: NaN is true and None "
            f"false, so `{name}([{cells}, nan])` is {answers[0]} and `{name}([{cells}, None])` is "
            f"{answers[1]}, NaN passed as the variable `nan`. Where a flag may be missing, compare "
            f"first: `{name}(m == True)` ({FLAGS}).")


def at_precision(name, direction, examples, recipe, fraction):
    """The note of floor, ceil and fix: how they scale, a price that moves, the recipe that keeps
    it, and what becomes of a precision out of range."""
    return (f"At a precision it computes as numpy's `np.{name}(x * 100) / 100` does: the value "
            f"times 10 to the power of `precision`, rounded {direction} and divided back, each "
            "step in doubles, so a cent price that a double holds just off its cent moves a cent: "
            f"{examples}. {recipe} leaves a price that is on a cent where it is, for amounts up "
            f"to 10,000,000.00 ({CENTS}). A fractional precision is truncated "
            f"(`{name}(2.567, 2.5)` is {fraction}); a product beyond the range of a double gives "
            f"None (`{name}(2.567, 308)` is None), from 309 places on it raises OverflowError "
            "\"int too large to convert to float\", and from -324 places down it gives None.")


def deprecated_precision(name, examples, fraction):
    """The note of round_down and round_up: floor's and ceil's arithmetic, on one number."""
    return (f"It computes as `{'floor' if name == 'round_down' else 'ceil'}` does at a precision, "
            f"so a cent price can move a cent: {examples} ({CENTS}). A fractional `decimals` is "
            f"used as it is, as a power of ten: {fraction}. A product beyond the range of a double "
            f"gives None (`{name}(2.567, 308)` is None), from 309 places on it raises "
            "OverflowError \"int too large to convert to float\", and from -324 places down it "
            "gives None.")


def in_text(example):
    """The note on the operator "in", with the function's own call as its example."""
    return ("The operator \"in\" takes a text of comma-separated parts and compares the cells with "
            f"them as texts: number cells never match ({example}), and a list in place of the text "
            f"raises AttributeError ({OPTIONS}).")


DATES = ("Over dates it gives 0.0, with only numpy's RuntimeWarning \"All-NaN slice "
         "encountered\", and over 'YYYYMMDD' texts a number, not a date (a float once a cell is "
         "missing)")
NOTES = {
    "absmax": "`absmax([-5, 3])` is -5; the largest magnitude is `max(abs(x))`. "
              + EMPTY_ANSWER + ".",
    "all": truth("all", "True", ("True", "False")),
    "annualize": "Computes `value / sqrt(horizon / year_base)`: the defaults scale a 5-day figure "
                 "to a year of 252 days, and `annualize(daily_vol, 1)` equals "
                 "`daily_vol * sqrt(252)` to within rounding (the last digit can differ: "
                 "`annualize(0.0123, 1)` is 0.19525644675656678, `0.0123 * sqrt(252)` "
                 "0.1952564467565668).",
    "any": truth("any", "False", ("True", "False")),
    "average": ZERO_FILL + "; a gap among the weights is a weight of 0, which leaves its cell "
               "out: [1.0, NaN, 3.0] gives 1.3333333333333333, and [1.0, 2.0, 3.0] with weights "
               "[1.0, NaN, 1.0] gives 2.0. Weights whose sum lies within 1e-08 of zero (at most "
               "1e-08 either side, 1e-08 itself and all zeros included) are ignored: the result is "
               "then the plain mean. `average([1, 2, 3], [3e-10, 1e-10, 1e-10])` is 2.0, where "
               "numpy's `np.average` gives about 1.6, and "
               "`average([1, 2, 3], [1e-08, 0, 0])` is 2.0 while "
               "`average([1, 2, 3], [2e-08, 0, 0])` is 1.0: scale tiny weights up first "
               f"({guide('Statistics and finance')}).",
    "bizday_after_specific_day": BIZDAY_POSITION,
    "bizday_after_specific_weekday": BIZDAY_POSITION + WEEKDAY,
    "bizday_before_specific_day": BIZDAY_POSITION,
    "bizday_before_specific_weekday": BIZDAY_POSITION + WEEKDAY,
    "cast_float": "Whole numbers stay whole: `cast_float([1, 2])` is [1, 2], `cast_float(3)` is 3, "
                  "`cast_float(True)` is True and `cast_float([\"10\", \"5\"])` is [10, 5]; only "
                  "a cell replaced by a numeric default makes floats "
                  "(`cast_float([1, None], 0.0)` is [1.0, 0.0]). So it does not guard integer "
                  "arithmetic: for x = [2**40], "
                  "`cast_float(x) * cast_float(x)` is [0], and `power(cast_float(10), 20)` raises "
                  "OverflowError. `x * 1.0` gives floats.",
    "ceil": at_precision("ceil", "up", "`ceil(1.1, 2)` is 1.11 and `ceil(0.07, 2)` is 0.08 "
                         "(4,589 of the 100,001 prices from 0.00 to 1000.00 a cent apart move up)",
                         "`ceil(x - 5e-9, 2)`", "2.57"),
    "conditional": "The last argument is always the default, and the ones before it are pairs of a "
                   "condition and its value, tested in order. With an even number of arguments the "
                   "condition just before the default has no value and is never tested: "
                   "`conditional(x > 10, \"A\")` is \"A\" whatever x, and "
                   "`conditional(x > 10, \"A\", x > 5, \"B\")` is \"B\" for x = 1 "
                   f"({guide('Five surprises to know first')}). With no argument it fails with "
                   "IndexError \"pop from empty list\". A condition that is a gap counts by its "
                   "truth: NaN is true and None false, so `conditional(nan, 1, 0)` is 1 and "
                   f"`conditional(None, 1, 0)` is 0, NaN passed as the variable `nan` ({FLAGS}).",
    "count_where": in_text("`count_where([1, 2, 3], \"in\", \"1,3\")` is 0"),
    "correlate": "It is numpy's cross-correlation, an array of sliding dot products (one cell for "
                 "two series of one length in the default mode), not a correlation coefficient "
                 f"({guide('Statistics and finance')}).",
    "cumprod": "In effect a gap counts as 1, so the product carries across it: [2.0, NaN, 3.0] "
               "gives [2.0, 2.0, 6.0]. " + INT64_WRAP,
    "cumsum": "In effect a gap counts as 0, so the total carries across it: [1.0, NaN, 3.0] gives "
              "[1.0, 1.0, 4.0]. " + INT64_WRAP,
    "date_delta": "A text `period` is read as Python's `int` reads a text: a whole number "
                  "(\"3\", \" -3 \") is read, and any other text (\"3.0\", \"1e1\") gives "
                  "None, with no log. A list of period texts raises ValueError \"`period` array cannot have "
                  "string type\". Pass periods as numbers, or write `cast_float(n)` for a column "
                  f"of texts ({guide('Numbers given as texts')}).",
    "dates_diff": "With \"B\" it counts the business days after `start_date` up to and including "
                  "`end_date`: from a Friday to the next Monday is 1, and an end before the start "
                  "gives a negative count.",
    "diff": "A gap counts as 0: [1.0, NaN, 3.0, 4.0] gives [-1.0, 3.0, 1.0].",
    "drop_nan": "Infinities (+inf, -inf), None and texts that are no number go too, not only "
                "NaN: [1, inf, None, nan, 2] gives [1.0, 2.0].",
    "exists": "Only None is missing to it: a NaN cell exists (`exists(x)` is True for x = NaN), so "
              "`where_np(exists(x), x, 0)` keeps a gap. `is_empty` tests a gap, None and NaN "
              "alike.",
    "filter": "The mask is a boolean array, or a list of True and False: an object array (a "
              "pandas flag column with an empty cell; even one of booleans alone), a list holding "
              "None and a float array raise IndexError \"arrays used as indices must be of "
              "integer (or boolean) type\", and an array of integers picks by position: "
              "`filter([10, 20, 30], [1, 0, 1])` is [20, 10, 20]. Compare to make the mask, "
              "`filter(p, m == True)` (`m == 1` for flags written as numbers), false for a gap "
              "of either kind: `filter([10, 20, 30], [True, None, True] == True)` is [10, 30] "
              f"({FLAGS}).",
    "fix": at_precision("fix", "toward zero", "`fix(0.29, 2)` is 0.28 and `fix(-0.29, 2)` is "
                        "-0.28", "`where_np(x >= 0, floor(x + 5e-9, 2), ceil(x - 5e-9, 2))`",
                        "2.56"),
    "floor": at_precision("floor", "down", "`floor(0.29, 2)` is 0.28 and `floor(4.35, 2)` is "
                          "4.34 (4,586 of the 100,001 prices from 0.00 to 1000.00 a cent apart "
                          "move down)", "`floor(x + 5e-9, 2)`", "2.56"),
    "format_cnpj": CNPJ_NAN,
    "from_ordinal_days": "A number given as a text gives None, with no log: "
                         "`from_ordinal_days(\"739253\")` is None, `from_ordinal_days(739253)` "
                         "\"20250102\". Write `from_ordinal_days(cast_float(x))` for a column "
                         "of texts.",
    "from_timestamp": "A number given as a text gives None, with no log: "
                      "`from_timestamp(\"1735689600\")` is None, `from_timestamp(1735689600)` "
                      "the date 2025-01-01. Write `from_timestamp(cast_float(x))` for a column of "
                      "texts.",
    "group_by": "`agg` is one of nine names: \"sum\", \"mean\", \"median\", \"min\", \"max\", "
                "\"std\", \"var\" (both divided by n), \"size\" (the count of each group) and "
                "\"prod\"; any other (\"count\", \"avg\") fails with ValueError. The result holds "
                "one value per distinct label, in order of first appearance, without the labels; "
                "a missing value counts as 0.0 (and is counted by \"size\"). Labels are compared "
                "as texts: None labels form one group and NaN labels another (with the text "
                "\"nan\", if any). A single value in "
                "place of the array of values fails with IndexError \"invalid index to scalar "
                "variable.\", which names no argument.",
    "is_empty": "True for a gap, None and NaN alike (and for the empty text): the test of a gap, "
                "as in `where_np(is_empty(x), 0, x)`. True for +inf and -inf as well; the math "
                "functions give None for them, as for a gap (`abs(inf)` is None).",
    "ma": "One value for each position where the whole window lies inside the series; a window "
          "longer than the series gives window - n + 1 values, each the sum of the series divided "
          "by the window: `ma([1, 2, 3], 5)` is [1.2, 1.2, 1.2]. Missing cells count as 0.",
    "max": EMPTY_ANSWER + ": `max(1, 2)` fails with TypeError \"object of type 'int' has no "
           "len()\"; the larger of two values is `max([a, b])`. " + DATES + " (the int 20250305 "
           "for \"20250305\"): the latest date is `first(sort(d, \"desc\"))` "
           f"({guide('Dates')}).",
    "mean": ZERO_FILL + ": [1.0, NaN, 3.0] gives 1.3333333333333333.",
    "median": ZERO_FILL + ": [1.0, NaN, 3.0] gives 1.0.",
    "min": EMPTY_ANSWER + ": `min(1, 2)` fails with TypeError \"object of type 'int' has no "
           "len()\"; the smaller of two values is `min([a, b])`. " + DATES + ": the earliest "
           f"date is `first(sort(d))` ({guide('Dates')}).",
    "multiple_text": "A blank follows the delimiter: the default gives \"a, b\".",
    "normalize_cnpj": CNPJ_NAN,
    "nth_bizday": ordinal_day("bizday") + MONTHS + " For the n-th business day of the month of "
                  "each date d, write `date_delta(get_first_day_of_month(d, True, cal), n - 1, "
                  "\"B\", cal)`.",
    "nth_normal_day": ordinal_day("day") + MONTHS,
    "percentile": ZERO_FILL + ": `percentile(x, 50)` over [1.0, NaN, 3.0] gives 1.0.",
    "power": "The exponent is read as a whole number, truncated toward zero: `power(1.05, 0.5)` is "
             f"1.0. For a fractional power write `exp(y * log(x))` ({guide('Powers')}). "
             + INT64_OVERFLOW + ": `power(10, 20)` fails, `power(10.0, 20)` is 1e+20. Integer "
             "totals wrap around instead, as numpy's do: `sum([2**62, 2**62])` is "
             "-9223372036854775808 and `prod([2**40, 2**40])` is 0. An array exponent gives None "
             "for the whole result (`power(x, [2, 3])`); for a positive base write "
             "`exp(n * log(x))`.",
    "prod": "In effect a gap is skipped: [2.0, NaN, 3.0] gives 6.0. " + INT64_WRAP,
    "quantile": ZERO_FILL + ": `quantile(x, 0.5)` over [1.0, NaN, 3.0] gives 1.0.",
    "regex": "`operation` \"replace\", \"sub\" or \"clean\" replaces every match; any other text "
             f"extracts, \"REPLACE\" included ({OPTIONS}).",
    "return": "It is the difference `arr[i] - arr[i - window]`, not a ratio, and a gap counts as "
              "0 in it. A relative return that leaves a gap, and the day after it, empty is "
              "`where_np(is_empty(p - shift(p, 1, nan)), nan, (p - shift(p, 1, nan)) / "
              "shift(p, 1, nan))`, with NaN passed as the variable `nan` "
              f"({guide('Statistics and finance')}).",
    "round_down": deprecated_precision("round_down", "`round_down(0.29, 2)` is 0.28 and "
                                       "`round_down(4.35, 2)` is 4.34",
                                       "`round_down(2.567, 2.5)` is 2.5646071823965553"),
    "round_up": deprecated_precision("round_up", "`round_up(1.1, 2)` is 1.11 and "
                                     "`round_up(0.07, 2)` is 0.08",
                                     "`round_up(2.567, 2.5)` is 2.5677694600567236"),
    "round": "It rounds as numpy does: the value is scaled by 10 to the power of `precision`, "
             "rounded half to even and scaled back, so 2.675 gives 2.68 though the float is just "
             "below 2.675; `to_format` rounds the exact value and writes \"2.67\" "
             f"({guide('Formatting for display')}).",
    "scale": "Non-negative cells are scaled from their smallest (0.0) to their largest "
             "(`upper_limit`), negative cells from their smallest (`lower_limit`) to their largest "
             "(0), each then lowered by 1e-08 (the defaults give -1.00000001 and -1e-08); a sign "
             "group whose values are all close together takes its limit. A missing cell counts as "
             "0.0 and takes part in the scaling.",
    "sort": "`order` \"asc\" sorts ascending and any other text descending, \"ASC\" and "
            "\"ascending\" included; `na_position` is \"last\" or \"first\", and any other text "
            f"raises ValueError ({OPTIONS}).",
    "split": "Through `solve` only the parts of one text come back: the split of an array is an "
             "array of arrays, which `solve` refuses with ValueError \"Invalid type for vectorial "
             "argument None, ...\". Inside a formula it works: `apply(split(x, \" \"), \"at\", 0)` "
             "gives the first part of each text.",
    "square": INT64_OVERFLOW + ": `square(x)` fails for the integer x = `2**40` and gives "
              "1.2089258196146292e+24 for the float `2.0**40`.",
    "std": POPULATION,
    "sum_where": "Numbers are summed as numpy sums them: a NaN among the values summed makes "
                 "the total None, and a None among them raises TypeError; "
                 "`sum(filter(w, x > z))`, for the operator \">\", skips both. "
                 "Texts in the values summed are read as numbers as `sum` reads them, never "
                 "joined: `sum_where(ccy, \"=\", \"BRL\", amt)` is 105.0 for "
                 "amt = [\"100\", \"250\", \"5\"] and ccy = [\"BRL\", \"USD\", \"BRL\"], "
                 "and a text that is no number counts as missing. "
                 + in_text("`sum_where([1, 2, 3], \"in\", \"1,3\")` is 0.0"),
    "sum": "A gap is skipped. Integer totals wrap around past the 64-bit range, as numpy's do, "
           "with no error (`sum([2**62, 2**62])` is -9223372036854775808): pass amounts that can "
           "grow large as floats.",
    "str_normalize": "`form` is \"NFC\", \"NFD\", \"NFKC\" or \"NFKD\", in capitals; any other "
                     f"text gives None ({OPTIONS}).",
    "str_concat": "In an expression every argument is a part, as the language has no keyword "
                  "arguments: `delimiter` and `sanitize_whitespace` reach only Python callers of "
                  "`func_str_concat`. Join with a delimiter by `join([a, b], \"-\")`.",
    "to_format": "Codes: \"%\" (a percentage with two decimals, whatever digits follow), \"$2\", "
                 "\"$S2\", \"N2\", \"LN2\", \"$LN2\" (the digits are the decimal places; a "
                 "number code without them raises TypeError), \"S\", \"D\", \"E\" and \"T\"; a "
                 "code that starts with none of these gives the value back unchanged. A negative "
                 "value that rounds to zero keeps its sign (-0.001 with \"N2\" is \"-0.00\"), "
                 "\"LN2\" writes 999999 as \"1000.00K\", and a number with more than 28 digits, "
                 "places included, raises decimal.InvalidOperation with any number code but \"%\" "
                 "(1e26 with \"N2\") "
                 f"({guide('Formatting for display')}).",
    "to_timestamp": "The result is a float, not the int of the annotation: \"20250101\" gives "
                    "1735689600.0.",
    "trim": "`trim` \"f\" trims the front and \"b\" the back; any other text trims both ends, "
            f"\"front\" included ({OPTIONS}).",
    "var": POPULATION,
    "var_to_vol": CONFIDENCE + " It takes a negative value at risk back to a positive volatility.",
    "vol_to_cvar": CONFIDENCE + " The result is negative, as that of `vol_to_var`.",
    "vol_to_var": CONFIDENCE + " The value at risk comes back negative, a loss: "
                  "`vol_to_var(0.02)` is about -0.0329.",
    "where": in_text("`where([1, 2, 3], \"in\", \"1,3\")` is []"),
    "where_np": "A condition cell counts as numpy reads its truth: a comparison with a gap is "
                "false, but a gap used as the condition itself is true when it is NaN (as a "
                "pandas flag column holds it) and false when it is None: "
                "`where_np([True, nan, None], 1, 0)` is [1, 1, 0], NaN passed as the variable "
                "`nan`. Test the gap first, `where_np(is_empty(m), 0, where_np(m, pnl, 0))`, or "
                "compare, `where_np(m == True, pnl, 0)`, which is false for either gap "
                f"({FLAGS}). On single values it gives a list of one: `where_np(x > 1, x, 0)` is "
                "[2] for x = 2; there write `x if x > 1 else 0`. None, in any argument, is an "
                "empty array to it, so `where_np(None, 1, 0)` is [] and so is "
                "`where_np(m, pnl, 0)` for a None m. Both branches are worked out for every "
                "cell before it chooses, so one that fails on a cell it would not take still "
                "raises: a comparison with a gap that a math function made None raises TypeError "
                f"({guide('Missing cells in pandas columns')}).",
}

# Lines written under a module's heading, for what holds for most of its functions.
MODULE_NOTES = {
    "math": "A text is read as a number as `pandas.to_numeric` reads it: a decimal number in ASCII "
            "digits with an optional sign, decimal point and exponent (\"12\", \" 12 \", \"+5\", "
            "\"1e3\", \".5\"), or an infinity (\"inf\"). Any other text counts as a missing cell, "
            "as NaN and None do, with no warning: \"1,234.56\", \"12,5\", \"1 000\", \"(100)\" "
            "and \"10%\" among them, so `sum([\"1,234.56\", \"10\"])` is 10.0 "
            f"({guide('Numbers given as texts')}). For a missing cell the functions that give a "
            "value per cell (`abs`, `exp`, `log`, `round`, ...) give None, `sum`, `prod`, `max`, "
            "`min` and `absmax` skip it, and the statistics count it as 0.0 "
            "(`mean([\"a\", \"b\"])` is 0.0). An operator after a function that gave None fails "
            f"({guide('Five surprises to know first')}).",
    "string": "Most of these functions read a NaN cell as the text \"nan\" (`upper` gives "
              "\"NAN\") and keep None as a missing cell: pass a pandas text column, whose missing "
              "cells are NaN or `pd.NA`, as `.to_numpy(dtype=object, na_value=None)` "
              f"({guide('Missing cells in pandas columns')}).",
}


class Shown:
    """An annotation written as a name: `numpy.array` rather than `<built-in function array>`."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


def shown(annotation):
    """An annotation that is a function (`np.array`) is written by its module and name."""
    if inspect.isroutine(annotation):
        return Shown(f"{annotation.__module__}.{annotation.__name__}")
    return annotation


def signature_text(name, func):
    sig = inspect.signature(func)
    params = [p.replace(annotation=shown(p.annotation)) for p in sig.parameters.values()]
    sig = sig.replace(parameters=params, return_annotation=shown(sig.return_annotation))
    return f"{name}{sig}"


def first_paragraph(doc):
    """The summary of a docstring: its lines up to the first blank line, joined by blanks."""
    lines = []
    for line in (doc or "").strip().splitlines():
        if not line.strip():
            break
        lines.append(line.strip())
    return " ".join(lines)


def held_function(wrapper):
    """The function that an element-wise wrapper calls (the one function it refers to)."""
    held = [r for r in gc.get_referents(wrapper) if type(r) is type(wrapper)]
    return held[0] if len(held) == 1 else wrapper


def render():
    import helpers  # noqa: F401  (loading order: helpers, then expression)
    import expression  # noqa: F401
    from quorvex.sdk.engines.expression.functions.base import get_functions

    table = get_functions()
    package = importlib.import_module(PACKAGE)
    groups = {}
    for entry in pkgutil.iter_modules(package.__path__):
        if entry.name.startswith(("_", "base")):
            continue
        module = importlib.import_module(f"{PACKAGE}.{entry.name}")
        groups[entry.name] = [
            (name, func) for name, func in table.items() if getattr(module, "func_" + name, None) is func
        ]
    lines = [
        "# Expression functions",
        "",
        "Generated by `tools/gen_function_docs.py` from the function table; do not edit.",
        f"{len(table)} names. Element-wise functions take a numpy array as their first argument",
        "cell by cell (the signature shown is that of the function the wrapper calls); the others",
        "take their arguments whole. A summary is the first paragraph of the function's help text",
        "(for a few, where that is missing or misleads, one written for this page), followed for",
        "some functions by what to know before using them.",
    ]
    for module, rows in groups.items():
        lines += ["", f"## {module}", ""]
        if module in MODULE_NOTES:
            lines += [MODULE_NOTES[module], ""]
        lines += ["| name | signature | element-wise | summary |", "|---|---|---|---|"]
        for name, func in rows:
            elementwise = func.__name__ == "wrapper"
            func = held_function(func) if elementwise else func
            summary = SUMMARIES.get(name) or first_paragraph(func.__doc__)
            if name in NOTES:
                summary += " " + NOTES[name]
            cells = [f"`{name}`", f"`{signature_text(name, func)}`",
                     "yes" if elementwise else "no", summary]
            # A bar inside a table cell, code spans included, is written escaped.
            lines.append("| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |")
    return "\n".join(lines) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    args = parser.parse_args(argv)
    text = render()
    if args.check:
        if not OUTPUT.exists() or OUTPUT.read_text(encoding="utf-8") != text:
            print(f"{OUTPUT} is out of date: run python tools/gen_function_docs.py", file=sys.stderr)
            return 1
        return 0
    OUTPUT.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
