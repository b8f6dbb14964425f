"""The string functions written plainly, step by step, on the host's str methods,
`re` and `unicodedata` and numpy's text arrays: the oracle of the string tests.

The whole-array functions hand a per-cell routine to `ref_string_vectorize` (tests/oracles.py).
Where numpy 2's routines no longer keep a rule, the routine here keeps it: hard widths (a
longer text cut), widths that grow with a case change, the result of an empty array.
"""

import re
import unicodedata

import numpy as np

from oracles import ref_string_vectorize


def cast_string(value, default=None):
    return default if value is None else str(value)


def cast_int(value, default=None):
    try:
        return int(value)
    except Exception:  # noqa: BLE001  (any failure gives the default)
        return default


def _cells(a):
    return [str(x) for x in a.ravel()]


def _texts(cells, shape, width):
    return np.array(cells, dtype=f"<U{max(width, 1)}").reshape(shape)


def _bools(cells, shape):
    return np.array(cells, dtype=bool).reshape(shape)


def _ints(cells, shape):
    return np.array(cells, dtype=np.int64).reshape(shape)


# ---------------------------------------------------------------------------------------------
# Routines over a text array


def _case(method):
    def routine(a):
        out = [getattr(t, method)() for t in _cells(a)]
        return _texts(out, a.shape, max([a.itemsize // 4] + [len(t) for t in out]))

    return routine


def _strip(method):
    def routine(a):
        return np.array([getattr(t, method)() for t in _cells(a)], dtype=a.dtype).reshape(a.shape)

    return routine


def _pad(method):
    def routine(a, width, fill="0"):
        cells = _cells(a)
        if cells and method != "zfill":
            cells[0].center(1, fill)  # the host's TypeError for a bad fill character
        if width <= 0:
            return a.copy()
        if method == "zfill":
            out = [t.zfill(width)[:width] for t in cells]
        else:
            out = [getattr(t, method)(width, fill)[:width] for t in cells]
        return _texts(out, a.shape, width)

    return routine


def _expandtabs(a, tab):
    out = [t.expandtabs(tab) for t in _cells(a)]
    return _texts(out, a.shape, max(len(t) for t in out) if out else 8)


def _replace(a, old, new):
    if not (isinstance(old, str) and isinstance(new, str)):
        return np.char.replace(a, old, new)  # unsettled: numpy decides
    out = [t.replace(old, new) for t in _cells(a)]
    return _texts(out, a.shape, max([len(t) for t in out], default=1))


def _predicate(method):
    def routine(a, *args):
        return _bools([getattr(t, method)(*args) for t in _cells(a)], a.shape)

    return routine


def _find(method):
    def routine(a, target, start, end):
        def native(x):  # None, or an integer numpy reads as a 64-bit integer
            return x is None or isinstance(x, (int, np.signedinteger)) and -(2**63) <= x < 2**63

        if not (native(start) and native(end)):
            return getattr(np.char, method)(a, target, start, end)  # numpy decides
        start = 0 if start is None else start
        return _ints([getattr(t, method)(target, start, end) for t in _cells(a)], a.shape)

    return routine


def _lengths(a):
    return _ints([len(t) for t in _cells(a)], a.shape)


def _whole(routine):
    return lambda value, *extras: ref_string_vectorize(routine, None, value, *extras)


capitalize = _whole(_case("capitalize"))
lower = _whole(_case("lower"))
upper = _whole(_case("upper"))
swapcase = _whole(_case("swapcase"))
title = _whole(_case("title"))
strip = _whole(_strip("strip"))
lstrip = _whole(_strip("lstrip"))
rstrip = _whole(_strip("rstrip"))
is_alpha = _whole(_predicate("isalpha"))
is_alnum = _whole(_predicate("isalnum"))
is_decimal = _whole(_predicate("isdecimal"))
is_digit = _whole(_predicate("isdigit"))
is_lower = _whole(_predicate("islower"))
is_numeric = _whole(_predicate("isnumeric"))
is_space = _whole(_predicate("isspace"))
is_title = _whole(_predicate("istitle"))
is_upper = _whole(_predicate("isupper"))
str_len = _whole(_lengths)


def center(value, width, fillchar=" "):
    return ref_string_vectorize(_pad("center"), None, value, int(width), fillchar)


def ljust(value, width, fillchar=" "):
    width = int(width)
    return ref_string_vectorize(_pad("ljust"), None, value, width, str(fillchar))


def rjust(value, width, fillchar=" "):
    width = int(width)
    return ref_string_vectorize(_pad("rjust"), None, value, width, str(fillchar))


def zfill(value, width):
    return ref_string_vectorize(_pad("zfill"), None, value, int(width))


def expand_tabs(value, tab_size=4):
    return ref_string_vectorize(_expandtabs, None, value, int(tab_size))


def replace(value, old, new):
    return ref_string_vectorize(_replace, None, value, cast_string(old), cast_string(new))


def startswith(value, search):
    return ref_string_vectorize(_predicate("startswith"), None, value, str(search))


def endswith(value, search):
    return ref_string_vectorize(_predicate("endswith"), None, value, cast_string(search, ""))


def find(value, target, start=0, end=None):
    return ref_string_vectorize(_find("find"), None, value, cast_string(target, ""), start, end)


def rfind(value, target, start=0, end=None):
    return ref_string_vectorize(_find("rfind"), None, value, str(target), start, end)


def cast_text(value, default=None):
    return ref_string_vectorize(np.array, default, value)


# ---------------------------------------------------------------------------------------------
# Element-wise functions


def elementwise(body):
    def wrapper(value, *args):
        if isinstance(value, list):
            raise ValueError("Input value must be a a NumPy array.")
        if isinstance(value, np.ndarray):
            return np.array([body(item, *args) for item in value])
        return body(value, *args)

    return wrapper


@elementwise
def match(source, pattern):
    source, pattern = cast_string(source), cast_string(pattern)
    if source is None or pattern is None:
        return False
    return re.match(pattern, source) is not None


@elementwise
def regex(source, pattern, operation="extract", value=None):
    source, pattern = cast_string(source), cast_string(pattern)
    operation = cast_string(operation) or "extract"
    if source is None or pattern is None:
        return None
    if operation in ("replace", "sub", "clean"):
        return re.sub(pattern, cast_string(value) or "", source)
    found = re.search(pattern, source)
    return None if found is None else found.group(cast_int(value, 0))


def _strict(method):
    @elementwise
    def body(source, target, start=0, end=None):
        source, target = cast_string(source), cast_string(target)
        if source is None or target is None:
            return None
        return getattr(source, method)(target, start, end)

    return body


index = _strict("index")
rindex = _strict("rindex")


@elementwise
def str_slice(source, start=None, end=None, step=None):
    source = cast_string(source)
    if source is None:
        return None
    return source[cast_int(start) : cast_int(end) : cast_int(step)]


@elementwise
def substring(source, start, end):
    return str_slice(source, start, end)  # element-wise again: a row is sliced cell by cell


def to_lower(value):
    return str(value).lower()


def to_upper(value):
    return str(value).upper()


@elementwise
def str_normalize(source, form="NFKD"):
    source = cast_string(value=source)
    if source is None:
        return None
    try:
        source = unicodedata.normalize(form, source)
    except ValueError:
        return None
    source = source.replace("\u00c5", "A")
    return "".join(c for c in source if unicodedata.category(c) != "Mn")


# ---------------------------------------------------------------------------------------------
# Functions that do their own work


def split(source, separator=None, max_split=-1):
    source = cast_text(source, default="")
    separator, max_split = cast_string(separator), cast_int(max_split, -1)
    if isinstance(source, np.ndarray):
        out = np.empty(len(source), dtype=object)
        for i, text in enumerate(source):
            out[i] = np.array(text.split(separator, max_split))
        return out
    return np.array(source.split(separator, max_split))


def join(arr, delimiter=" "):
    return cast_text(delimiter, "").join(cast_text(arr, default=""))


def drop_nas(arr):
    return np.array([x for x in arr if isinstance(x, str)])


def is_substring(source, target):
    source, target = cast_text(source), cast_text(target)
    if isinstance(source, np.ndarray) and isinstance(target, np.ndarray):
        raise TypeError("Both source and target cannot be arrays.")
    if isinstance(target, np.ndarray):
        return np.array([is_substring(source, t) for t in target])
    if isinstance(source, np.ndarray):
        return np.array([is_substring(s, target) for s in source])
    if source is None or target is None:
        return False
    return source in target


def has_substring(source, target):
    return is_substring(target, source)


def str_concat(*args, delimiter="", sanitize_whitespace=False):
    sizes = {len(a) for a in args if isinstance(a, np.ndarray)}
    if len(sizes) > 1:
        raise ValueError("All array arguments must have the same length for concatenation.")

    def part(x):
        return "" if x is None else str(x)

    def joined(parts, trim):
        text = delimiter.join(parts)
        if delimiter:
            # The delimiter is inserted as itself, never read as a replacement template.
            text = re.sub("(?:" + re.escape(delimiter) + ")+", lambda m: delimiter, text)
            if trim:
                text = text.removeprefix(delimiter).removesuffix(delimiter)
        if sanitize_whitespace:
            text = re.sub(r"\s+", " ", text).strip()
        return text

    if not sizes:
        return joined([part(a) for a in args], False)
    rows = [
        joined([part(a[i] if isinstance(a, np.ndarray) else a) for a in args], True)
        for i in range(sizes.pop())
    ]
    return np.array(rows)
