"""The list functions written plainly in Python with numpy and pandas, step by step as their
behaviour is defined: the oracle that the extension's list module is compared with.

The registry's helpers are the plain versions of tests/oracles.py; sort and unique call pandas
as the helpers module `algorithms` is defined to; `apply` reaches the engine's function table.
Where the engine's behaviour is a decision of ours, the rendering says so.
"""

import numpy as np
import pandas as pd

from oracles import ref_float_vectorize, ref_string_vectorize
from quorvex.sdk.engines.expression.functions.base import get_functions


def cast_np_array(value):
    if value is None:
        return np.array([])
    if isinstance(value, list):
        return np.array(value)
    if isinstance(value, np.ndarray):
        return value
    return np.array([value])


def np_sort(array, order="asc", na_position="last"):
    series = pd.Series(array, dtype="object")
    return series.sort_values(
        kind="stable", ascending=order == "asc", na_position=na_position, key=None
    ).values


def np_unique(array):
    return pd.unique(array)


def func_slice(arr, start=None, end=None, step=None):
    if start is not None:
        start = int(start)
    if end is not None:
        end = int(end)
    if step is not None:
        step = int(step)
    return arr[start:end:step]


def func_where_np(condition, x, y):
    return np.where(cast_np_array(condition), cast_np_array(x), cast_np_array(y))


def func_map(arr, *args):
    for mask, value in zip(args[::2], args[1::2]):
        arr[mask] = value
    return arr


def func_filter(arr, mask):
    if isinstance(mask, np.ndarray) and len(mask) == 0:
        mask = np.array([], dtype=int)
    return arr[mask]


def func_shift(arr, window, fill_value=None):
    window = int(window)
    if np.can_cast(type(fill_value), arr.dtype, casting="safe"):
        result = np.empty_like(arr)
    else:
        result = np.empty_like(arr, dtype=object)
    if window > 0:
        result[:window] = fill_value
        result[window:] = arr[:-window]
    elif window < 0:
        result[window:] = fill_value
        result[:window] = arr[-window:]
    else:
        result[:] = arr
    return result


def func_len(arr):
    return len(arr)


def func_count(arr):
    return func_len(arr)


def func_unique(arr):
    return np_unique(arr)


def func_sort(arr, order="asc", na_position="last"):
    order = str(order)
    na_position = str(na_position)
    array = cast_np_array(arr)
    return np_sort(array, order=order, na_position=na_position)


def func_top(arr, count):
    result = func_sort(arr, order="desc", na_position="last")
    return result[: int(count)]


def func_bottom(arr, count):
    result = func_sort(arr, order="asc", na_position="last")
    return result[: int(count)]


def func_at(arr, index_row, index_col=None):
    # A zero-dimensional array has no first item: it is read as a flat value (and gives None).
    if (
        isinstance(arr, np.ndarray)
        and arr.dtype == object
        and arr.ndim > 0
        and (arr.size == 0 or isinstance(arr[0], (np.ndarray, list)))
    ):
        return cast_np_array([func_at(item, index_row, index_col) for item in arr])
    try:
        value = arr[int(index_row)]
        if index_col is not None:
            value = value[int(index_col)]
        return value
    except Exception:
        return None


def func_apply(arr, func_name, *args):
    func_name = str(func_name)
    try:
        func = get_functions()[func_name]
    except KeyError as e:
        raise KeyError(f"Function not found: '{func_name}'") from e
    return cast_np_array([func(item, *args) for item in arr])


def func_first(arr):
    return func_at(arr, 0)


def func_last(arr):
    return func_at(arr, -1)


def func_concatenate(*args):
    return np.concatenate([cast_np_array(a) for a in args])


def func_all(arr):
    # numpy's boolean whatever a reduction over an object array hands back.
    return np.bool_(np.all(cast_np_array(arr)))


def func_any(arr):
    return np.bool_(np.any(cast_np_array(arr)))


def func_tile(arr, repeats):
    return np.tile(arr, int(repeats))


def func_repeat(arr, repeats):
    return np.repeat(arr, int(repeats))


def func_delete(arr, index):
    if len(arr) == 0:
        return np.array([])
    return np.delete(arr, index)


def func_insert(arr, index, value):
    return np.insert(arr, int(index), value)


def func_append(arr, value):
    return np.append(arr, value)


def func_resize(arr, size):
    return np.resize(arr, int(size))


def func_trim(arr, trim="fb", value=None):
    trim = str(trim)
    if trim == "f":
        return arr[np.argmax(arr != value) :]
    if trim == "b":
        return arr[: len(arr) - np.argmax(arr[::-1] != value)]
    return arr[np.argmax(arr != value) : len(arr) - np.argmax(arr[::-1] != value)]


def func_flip(arr):
    return np.flip(arr)


def func_roll(arr, shift):
    return np.roll(arr, int(shift))


AGGREGATIONS = ("sum", "mean", "median", "min", "max", "std", "var", "size", "prod")


def func_group_by(groups, values, agg):
    groups = ref_string_vectorize(np.array, None, groups)
    values = ref_float_vectorize(np.array, True, 0.0, values)
    if groups.size != values.size:
        raise ValueError("`groups` and `values` must have the same length")
    if groups.size == 0:
        return np.array([])  # an empty array, which solve accepts, rather than a plain list
    if not isinstance(agg, str):
        raise TypeError("`agg` must be a string naming a NumPy function: e.g., 'mean', 'sum'")
    # The nine names first: numpy is asked only for one of them.
    if agg not in AGGREGATIONS or not hasattr(np, agg):
        raise ValueError(
            f"`agg='{agg}'` is not a valid permitted NumPy function name. "
            "Examples: 'sum', 'mean', 'max', 'min', 'median', 'std'"
        )
    func = getattr(np, agg)
    if not callable(func):
        raise ValueError(f"`np.{agg}` is not callable.")
    if isinstance(groups, np.generic):  # a single label is one label
        groups = [groups]
    grouped = {}
    for i in range(values.size):
        label = groups[i]
        value = values[i]
        if label not in grouped:
            grouped[label] = []
        grouped[label].append(value)
    return np.array([func(np.array(v)) for v in grouped.values()])
