"""A straightforward evaluator of the expression language, written plainly in Python on lark.

It parses with lark's own LALR parser behind an `lru_cache` of 32 trees, lists nodes with a
`Visitor_Recursive`, evaluates with an `Interpreter` whose methods are the evaluator's
operations, and checks and converts values at the border in Python. The function table is the
engine's own (`get_functions()`), so both evaluators call the same expression functions.

It serves the benchmarks as the measuring stick and the tests as the oracle: for
every text and arguments, `ExpressionEngine().solve` here gives what the engine's `solve` must
give (value and type), or fails with the same exception class. The engine's decisions on
faults are applied here too: the division guard silences numpy's invalid-value report as well
as its division-by-zero report, and "//" and "%" on host integers beyond 64 bits compute with
the host's integers; a time of day is a valid result.

Import `helpers` before this module, as for the engine.
"""

from functools import lru_cache
from typing import Any

import numpy as np
from lark import Lark, Tree
from lark.visitors import Interpreter, Visitor_Recursive

from quorvex.config import settings
from quorvex.sdk.engines.expression.functions.base import get_functions
from quorvex.sdk.engines.expression.grammar import EXPRESSION_GRAMMAR

from oracles import (
    oracle_to_external,
    oracle_to_internal,
    oracle_validate_external,
    oracle_validate_internal,
)

# ---------------------------------------------------------------------------------------------
# Parsing

DEFAULT_DATA_TYPES = ("cpp_var", "str_var")
REMOVE_QUOTE_TYPES = frozenset({"str_var", "string"})

parser = Lark(EXPRESSION_GRAMMAR, parser="lalr")


class ExpressionVisitor(Visitor_Recursive):
    nodes: list = None

    def __init__(self):
        self.nodes = []

    def __default__(self, tree):
        self.nodes.append(tree)


@lru_cache(maxsize=32)
def parse_expression(expr_str: str) -> Tree:
    return parser.parse(expr_str)


def tokenize_expression(expr_str: str) -> list:
    tree = parse_expression(expr_str)
    visitor = ExpressionVisitor()
    visitor.visit_topdown(tree)
    return visitor.nodes


# ---------------------------------------------------------------------------------------------
# Logical and membership operators


def within_in(left: Any, right: Any) -> Any:
    if isinstance(right, np.ndarray):
        right = set(right)
    if isinstance(left, np.ndarray):
        return np.array([x in right for x in left])
    return left in right


def within_not_in(left: Any, right: Any) -> Any:
    if isinstance(right, np.ndarray):
        right = set(right)
    if isinstance(left, np.ndarray):
        return np.array([x not in right for x in left])
    return left not in right


def logical_or(left: Any, right: Any) -> Any:
    if isinstance(left, np.ndarray) or isinstance(right, np.ndarray):
        return np.logical_or(left, right)
    return left or right


def logical_and(left: Any, right: Any) -> Any:
    if isinstance(left, np.ndarray) or isinstance(right, np.ndarray):
        return np.logical_and(left, right)
    return left and right


def atom_not(value: Any) -> Any:
    if isinstance(value, np.ndarray):
        return np.logical_not(value)
    return not value


# ---------------------------------------------------------------------------------------------
# The evaluator

_INT64 = (-(2**63), 2**63)


def _wide_host_int(x):
    return type(x) in (int, bool) and not _INT64[0] <= x < _INT64[1]


class Eval(Interpreter):
    functions: dict
    variables: dict

    def __init__(self, variables):
        super().__init__()
        self.functions = get_functions()
        self.variables = variables

    def _unary_op_visit(self, tree):
        return self.visit(tree.children[0])

    def _binary_op_visit(self, tree):
        left, right = tree.children
        return self.visit(left), self.visit(right)

    def _cpp_var(self, var_name):
        try:
            return self.variables[var_name]
        except KeyError as e:
            raise KeyError(f"'Variable not found: '{var_name}'") from e

    def _str(self, name):
        return str(name)[1:-1]

    def _number(self, value):
        if value.isdigit():
            return int(value)
        return float(value)

    def _fix_div_by_zero(self, div_func, left, right):
        # "//" and "%" of host ints that numpy's integer loops cannot take: the host's ints.
        if (
            div_func is not np.true_divide
            and type(left) in (int, bool)
            and type(right) in (int, bool)
            and (_wide_host_int(left) or _wide_host_int(right))
        ):
            if right == 0:
                return 0.0
            return float(left // right if div_func is np.floor_divide else left % right)
        with np.errstate(divide="ignore", invalid="ignore"):
            result = div_func(left, right)
        if isinstance(result, np.ndarray):
            result[~np.isfinite(result.astype(float))] = 0.0
            return result
        if np.isfinite(result):
            return float(result)
        return 0.0

    def conditional(self, tree):
        true_node, cond_node, false_node = tree.children
        if self.visit(cond_node):
            return self.visit(true_node)
        return self.visit(false_node)

    def add(self, tree):
        left, right = self._binary_op_visit(tree)
        return left + right

    def sub(self, tree):
        left, right = self._binary_op_visit(tree)
        return left - right

    def mul(self, tree):
        left, right = self._binary_op_visit(tree)
        return left * right

    def div(self, tree):
        left, right = self._binary_op_visit(tree)
        return self._fix_div_by_zero(np.true_divide, left, right)

    def floor_div(self, tree):
        left, right = self._binary_op_visit(tree)
        return self._fix_div_by_zero(np.floor_divide, left, right)

    def mod(self, tree):
        left, right = self._binary_op_visit(tree)
        return self._fix_div_by_zero(np.mod, left, right)

    def logical_or(self, tree):
        left, right = self._binary_op_visit(tree)
        return logical_or(left, right)

    def logical_and(self, tree):
        left, right = self._binary_op_visit(tree)
        return logical_and(left, right)

    def comparison_equal(self, tree):
        left, right = self._binary_op_visit(tree)
        return left == right

    def comparison_not_equal(self, tree):
        left, right = self._binary_op_visit(tree)
        return left != right

    def comparison_less_equal(self, tree):
        left, right = self._binary_op_visit(tree)
        return left <= right

    def comparison_less_than(self, tree):
        left, right = self._binary_op_visit(tree)
        return left < right

    def comparison_greater_equal(self, tree):
        left, right = self._binary_op_visit(tree)
        return left >= right

    def comparison_greater_than(self, tree):
        left, right = self._binary_op_visit(tree)
        return left > right

    def within_not_in(self, tree):
        left, right = self._binary_op_visit(tree)
        return within_not_in(left, right)

    def within_in(self, tree):
        left, right = self._binary_op_visit(tree)
        return within_in(left, right)

    def atom_not(self, tree):
        return atom_not(self._unary_op_visit(tree))

    def atom_neg(self, tree):
        return -self._unary_op_visit(tree)

    def atom_pos(self, tree):
        return +self._unary_op_visit(tree)

    def function(self, tree):
        name = tree.children[0].value
        try:
            func = self.functions[name]
        except KeyError as e:
            raise KeyError(f"Function not found: '{name}'") from e
        args = self.visit(tree.children[1])
        return func(*args)

    def array(self, tree):
        return np.array(self.visit(tree.children[0]))

    def arguments_list(self, tree):
        return [self.visit(child) for child in tree.children]

    def number(self, tree):
        return self._number(tree.children[0].value)

    def cpp_var(self, tree):
        return self._cpp_var(tree.children[0].value)

    def str_var(self, tree):
        return self._cpp_var(self._str(tree.children[0].value))

    def string(self, tree):
        return self._str(tree.children[0].value)

    def null(self, tree):
        return None

    def true(self, tree):
        return True

    def false(self, tree):
        return False


def evaluate_with_lark(text: str, variables: dict) -> Any:
    """A fresh lark parse of `text` evaluated with `Eval`, bypassing the parse cache."""
    return Eval(variables).visit(parser.parse(text))


def evaluate_expression(expr_str: str, variables: dict) -> Any:
    tree = parse_expression(expr_str)
    return Eval(variables).visit(tree)


# ---------------------------------------------------------------------------------------------
# Values at the border: the validator's rules as the tests write them plainly.

validate_external_values = oracle_validate_external
convert_to_internal_value = oracle_to_internal
validate_internal_values = oracle_validate_internal
convert_to_external_value = oracle_to_external


# ---------------------------------------------------------------------------------------------
# The facade


class ExpressionEngine:
    def __init__(self):
        self.parser = parser.parse

    def _get_data(self, x: Tree):
        value = x.children[0].value
        if x.data in REMOVE_QUOTE_TYPES:
            value = value[1:-1]
        return value

    def _sanitize_input(self, args: dict[str, Any]):
        validate_external_values(args)
        return {key: convert_to_internal_value(value) for key, value in args.items()}

    def _sanitize_output(self, result):
        validate_internal_values(result)
        return convert_to_external_value(result)

    def get_tokens(
        self,
        expression: str,
        data_types: tuple[str] = settings.ENGINES_EXPRESSION_DEFAULT_DATA_TYPES,
    ) -> frozenset:
        tokens = self.tokenize(expression)
        return frozenset(self._get_data(x) for x in tokens if x.data in data_types)

    def tokenize(self, expression: str) -> list[Tree]:
        return tokenize_expression(expression)

    def is_valid_expression(self, expression: str) -> bool:
        try:
            self.tokenize(expression)
        except Exception:
            return False
        return True

    def solve(self, expression: str, args):
        tokens = self.tokenize(expression)
        data_types = settings.ENGINES_EXPRESSION_DEFAULT_DATA_TYPES
        data_tokens = frozenset(self._get_data(x) for x in tokens if x.data in data_types)
        args = {key: value for key, value in args.items() if key in data_tokens}
        args = self._sanitize_input(args)
        out = evaluate_expression(expression, args)
        return self._sanitize_output(out)


Expression = ExpressionEngine
