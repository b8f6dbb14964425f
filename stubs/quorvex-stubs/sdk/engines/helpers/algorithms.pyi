from collections.abc import Callable
from typing import Any
import numpy
import numpy as np

def np_sort(array: list | numpy.ndarray, order: str = ..., na_position: str = ..., key_func: Callable[..., Any] | None = ...) -> numpy.ndarray: ...
def np_unique(array: list | numpy.ndarray) -> numpy.ndarray: ...
