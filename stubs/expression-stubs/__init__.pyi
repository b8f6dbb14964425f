from quorvex.sdk.engines.expression.base import ExpressionEngine

Expression = ExpressionEngine

def _native_steps(): ...
