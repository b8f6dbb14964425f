from quorvex.sdk.engines.expression.base import ExpressionEngine

Expression = ExpressionEngine

from . import validator as validator
from . import functions as functions
from . import grammar as grammar
from . import interpreter as interpreter
from . import base as base
