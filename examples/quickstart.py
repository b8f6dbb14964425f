"""Loads both extensions and shows what they offer so far."""

import helpers  # noqa: F401  (makes quorvex.sdk.engines.helpers importable)
import expression

from quorvex.sdk.engines.helpers.transform import to_float, to_int

print("to_int('42') =", to_int("42"))
print("to_float('abc', 0.0) =", to_float("abc", 0.0))
print("expression offers:", sorted(n for n in dir(expression) if not n.startswith("_")))
