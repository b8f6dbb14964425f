"""Evaluates a few formulas with the engine."""

import helpers  # noqa: F401  (makes quorvex.sdk.engines.helpers importable; load it first)
import expression

engine = expression.Expression()
weights = {"x": [1, 2, 3], "w": [3, 2, 1]}

print(engine.solve("sum(x * w) / sum(w) if sum(w) > 0 else 0", weights))
print(engine.solve("round(exp(rate) - 1, 4)", {"rate": 0.05}))
print(engine.solve("cumsum(x) > 2", weights))
print(engine.solve("x / 0", weights))
print(sorted(engine.get_tokens("a * 'b c' + `d`")))
print(engine.solve("percentile(prices, 90)", {"prices": [10.0, 12.5, 11.0, 13.2, 9.8]}))
print(engine.solve('upper(desk + "-" + book)', {"desk": "rates", "book": "br"}))
print(engine.solve('next_bizday(trade, "BR")', {"trade": "20241231"}))
print(engine.solve("filter(x, x > 1)", weights))
