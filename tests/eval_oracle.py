"""Oracle for the evaluator tests: the interpreter module's operator functions and the class
`Eval` written out in Python on lark's own Interpreter, step by step as they are defined, with
lark's parser of the grammar text. The engine must give the same values, result types and
dtypes, and the same exceptions, for every tree."""

import numpy as np
from lark.visitors import Interpreter

from quorvex.sdk.engines.expression.functions.base import get_functions
from syntax_oracle import LARK

_INT64 = (-(2**63), 2**63)


def within_in(left, right):
    if isinstance(right, np.ndarray):
        right = set(right)
    if isinstance(left, np.ndarray):
        return np.array([x in right for x in left])
    return left in right


def within_not_in(left, right):
    if isinstance(right, np.ndarray):
        right = set(right)
    if isinstance(left, np.ndarray):
        return np.array([x not in right for x in left])
    return left not in right


def logical_or(left, right):
    if isinstance(left, np.ndarray) or isinstance(right, np.ndarray):
        return np.logical_or(left, right)
    return left or right


def logical_and(left, right):
    if isinstance(left, np.ndarray) or isinstance(right, np.ndarray):
        return np.logical_and(left, right)
    return left and right


def atom_not(value):
    if isinstance(value, np.ndarray):
        return np.logical_not(value)
    return not value


def _wide_host_int(x):
    return type(x) in (int, bool) and not _INT64[0] <= x < _INT64[1]


class OracleEval(Interpreter):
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
        return float(result) if np.isfinite(result) else 0.0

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
        func_name = tree.children[0].value
        try:
            func = self.functions[func_name]
        except KeyError as e:
            raise KeyError(f"Function not found: '{func_name}'") from e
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


def oracle_evaluate(text, variables):
    return OracleEval(variables).visit(LARK.parse(text))
