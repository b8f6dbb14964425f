"""Caller's code run in the middle of the engine's own work cannot crash it: hashes, comparisons,
attribute reads and calls that change or free what the engine is using, reloads, deep method
recursion, and sizes beyond what the engine takes. Repros that could kill the interpreter run in
one of their own."""

import helpers  # noqa: F401  (loading order: helpers, then expression)
import functools
import importlib
import inspect
import os
import sys
import textwrap

import expression
import numpy as np
import pytest
from oracles import run_python
from lark import Token, Tree

from quorvex.sdk.engines.expression.functions.base import vectorize

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def run(code, timeout=300):
    """Runs `code` in a new interpreter; its stdout, or the failure with its stderr."""
    result = run_python("import helpers, expression\n" + textwrap.dedent(code), timeout=timeout)
    assert result.returncode == 0, result.stderr[-3000:]
    return result.stdout.strip()


# ---------------------------------------------------------------------------------------------
# References held across calls that run a caller's code


def test_solve_holds_the_collected_names_while_a_key_compares():
    # Looking the text's names up among the arguments compares keys; a key's __eq__ that asks
    # for the text's other node kinds makes the engine collect (and replace) the names anew.
    out = run(
        """
        engine = expression.Expression()
        text = "x + y * 2"

        class Key:
            def __hash__(self):
                return hash("x")

            def __eq__(self, other):
                for kinds in (("cpp_var",), ("number",), ("cpp_var", "str_var")):
                    engine.get_tokens(text, kinds)
                return False

        for _ in range(200):
            print(engine.solve(text, {Key(): 0, "x": 1, "y": 3}), end=" ")
        """
    )
    assert out.split() == ["7"] * 200


def test_signature_holds_the_annotations_while_parameters_are_made():
    out = run(
        """
        import inspect
        from quorvex.sdk.engines.expression import interpreter

        f = interpreter.evaluate_expression
        original = inspect.Parameter

        class Rebinding(original):
            def __init__(self, *args, **kwargs):
                f.__annotations__ = {"expr_str": bytes}  # frees the dict being read
                [bytearray(64) for _ in range(100)]
                super().__init__(*args, **kwargs)

        inspect.Parameter = Rebinding
        for _ in range(50):
            f.__annotations__ = {"expr_str": str, "variables": dict, "return": int}
            sig = inspect.signature(f)
        print(sig)
        """
    )
    assert out == "(expr_str: str, variables: dict) -> int"


# A module attribute a function reads by a dotted name at each call (`np.round` in the math
# module), the text and arguments of a call that reads it, the routine a stand-in module binds
# for it (its answer, "hostile", tells it from the real one's) and the call's real answer.
DOTTED_READS = [
    pytest.param(
        "math", "np", "round", "round(x, 1)", {"x": 0.26},
        "lambda *args: real.round(*args) + 1000", 1000.3, 0.3, id="math-np.round",
    ),
    pytest.param(
        "list", "np", "where", "where_np(c, a, b)", {"c": [True, False], "a": [1, 2], "b": [3, 4]},
        "lambda *args: real.where(*args) + 1000", [1001, 1004], [1, 4], id="list-np.where",
    ),
    pytest.param(
        "string", "re", "search", 'regex(s, "b+")', {"s": "abbc"},
        "lambda pattern, text: real.search(pattern, 'bbbb')", "bbbb", "bb", id="string-re.search",
    ),
]  # fmt: skip


@pytest.mark.parametrize("module, name, attr, text, args, routine, hostile, real", DOTTED_READS)
def test_a_dotted_read_that_a_colliding_key_rebinds(
    module, name, attr, text, args, routine, hostile, real
):
    # Reading `attr` in a stand-in module compares a key of the same hash, whose __eq__ binds the
    # real module back: the stand-in, and its namespace, are freed in the middle of the read
    # (or kept by the caller). That read gives the stand-in's routine; every later one the real
    # module's.
    out = run(
        f"""
        import importlib, types
        module = importlib.import_module("quorvex.sdk.engines.expression.functions.{module}")
        real = module.{name}
        engine = expression.Expression()

        class Key(str):
            def __hash__(self):
                return hash({attr!r})

            def __eq__(self, other):
                module.{name} = real
                return False

        def stand_in():
            m = types.ModuleType("stand_in")
            m.__dict__[Key("zz")] = 1
            m.{attr} = {routine}
            return m

        kept = []
        for keep in [False] * 5 + [True] * 5:
            module.{name} = stand_in()
            if keep:
                kept.append(module.{name})
            print(repr(engine.solve({text!r}, {args!r})), end=";")
            [{{"k%d" % j: j}} for j in range(2000)]
            print(repr(engine.solve({text!r}, {args!r})), end=";")
        """
    )
    assert out.rstrip(";").split(";") == [repr(hostile), repr(real)] * 10


@pytest.mark.parametrize("module, name, attr, text, args, routine, hostile, real", DOTTED_READS)
def test_a_dotted_read_through_a_module_whose_class_changes(
    monkeypatch, module, name, attr, text, args, routine, hostile, real
):
    # A module's class reassigned to a subclass with a property changes no namespace; the next
    # read goes through the property, as a plain attribute read does.
    import importlib
    import types

    target = importlib.import_module(f"quorvex.sdk.engines.expression.functions.{module}")
    real_module = getattr(target, name)
    stand_in = types.ModuleType("stand_in")
    setattr(stand_in, attr, getattr(real_module, attr))
    monkeypatch.setattr(target, name, stand_in)
    engine = expression.Expression()
    assert engine.solve(text, args) == real

    replacement = eval(routine, {"real": real_module})

    class WithProperty(types.ModuleType):
        pass

    setattr(WithProperty, attr, property(lambda self: replacement))
    stand_in.__class__ = WithProperty
    assert engine.solve(text, args) == hostile
    stand_in.__class__ = types.ModuleType
    assert engine.solve(text, args) == real


def test_conditional_display_holds_the_dtype_while_the_replacement_is_read():
    # Reading the replacement as an array runs its __array__, which sets the array's dtype:
    # the dtype the array had is freed unless held. The mask, made from the array before,
    # then no longer fits it.
    out = run(
        """
        import warnings
        import numpy as np
        from quorvex.sdk.engines.expression.functions.miscellaneous import (
            func_conditional_display,
        )

        warnings.simplefilter("ignore")
        for _ in range(20):
            x = np.array(["abcd", "efgh"])

            class Replacement:
                def __array__(self, dtype=None, copy=None):
                    x.dtype = np.dtype("<U2")
                    [np.dtype([("f%d" % j, "i4")]) for j in range(50)]
                    return np.array("zz")

            try:
                func_conditional_display(x, ">", "zz", Replacement())
            except IndexError as e:
                print(type(e).__name__)
        """
    )
    assert out.split() == ["IndexError"] * 20


# ---------------------------------------------------------------------------------------------
# Cells of an array read across a caller's code that resizes or retypes the array

# With glibc every block of a page or more is mapped apart from the start, so that a block
# freed is unmapped at once and reading it faults (under the sanitizers, their allocator reports
# a read of ours).
UNMAP_FREED = """
    import ctypes
    try:
        ctypes.CDLL(None).mallopt(-3, 4096)  # M_MMAP_THRESHOLD
    except AttributeError:
        pass
    import numpy as np
    import helpers, expression
"""

CELLS_ACROSS_A_CALLERS_CODE = [
    pytest.param(
        # A sum that a caller binds in numpy's namespace before the library's first use is
        # called at load with the probe whose sum decides how numpy sums.
        """
        real_sum = np.sum

        def shrinking_sum(a, *args, **kwargs):
            if isinstance(a, np.ndarray) and a.size == 8193:
                a.resize(1, refcheck=False)
            return real_sum(a, *args, **kwargs)

        np.sum = shrinking_sum
        print(expression.Expression().solve("mean(x)", {"x": [1.0, 2.0]}))
        """,
        "1.5", id="probe-of-numpy-s-sum",
    ),
    # numpy's buffer size, which integer sums follow, is read during var() from numpy's own
    # record of its settings: a getbufsize bound in numpy's namespace, or where numpy defines
    # it, is never called.
    *(
        pytest.param(
            f"""
            import numpy._core._ufunc_config as config

            x = np.arange(100000)

            def shrinking_getbufsize():
                x.resize(1, refcheck=False)
                return 8192

            {where}.getbufsize = shrinking_getbufsize
            from quorvex.sdk.engines.expression.functions import math as M

            print(M.func_var(x), x.size)
            """,
            expected, id="getbufsize-in-" + where,
        )
        for where, expected in [("np", "833333333.25 100000"), ("config", "833333333.25 100000")]
    ),
    pytest.param(
        # vol_to_var and vol_to_cvar read the confidence's factor from the helpers' table after
        # the value is negated: a table that retypes the value leaves the result as it was.
        """
        from quorvex.sdk.engines.expression.functions import math as M
        from quorvex.sdk.engines.helpers import mathematical

        plain = dict(mathematical.NORM_PPF)
        for name in ("vol_to_var", "vol_to_cvar"):
            x = np.arange(100000.0)
            expected = getattr(M, "func_" + name)(x.copy(), "0.95")

            class Table(dict):
                def __getitem__(self, key):
                    x.dtype = np.dtype("f4")  # the same bytes read as twice the cells
                    return dict.__getitem__(self, key)

            mathematical.NORM_PPF = Table(plain)
            got = getattr(M, "func_" + name)(x, "0.95")
            mathematical.NORM_PPF = plain
            print(got.shape, np.array_equal(got, expected), end=" ")
        """,
        "(100000,) True (100000,) True", id="risk-conversion-table",
    ),
    pytest.param(
        # Deciding whether clip's and drop_nan's steps are the module's own reads its namespace,
        # where a key of the hash of "np" compares first; its __eq__ frees the series' cells.
        """
        from quorvex.sdk.engines.expression.functions import math as M

        class Key(str):
            def __hash__(self):
                return hash("np")

            def __eq__(self, other):
                if armed:
                    x.resize(1, refcheck=False)
                return False

        names = vars(M)
        for name in ("clip", "drop_nan"):
            armed = False
            real = names.pop("np")
            key = Key("zz")
            names[key] = 1  # in the slot "np" left
            names["np"] = real
            armed = True
            x = np.arange(100000.0)
            got = M.func_clip(x, 0.0, 10.0) if name == "clip" else M.func_drop_nan(x)
            armed = False
            del names[key]
            print(got.tolist(), end=" ")
        """,
        "[0.0] [0.0]", id="clip-and-drop-nan-decision",
    ),
]  # fmt: skip


@pytest.mark.parametrize("code, expected", CELLS_ACROSS_A_CALLERS_CODE)
def test_cells_are_read_after_a_callers_code_or_copied_before(code, expected):
    result = run_python(textwrap.dedent(UNMAP_FREED) + textwrap.dedent(code), timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip() == expected


# ---------------------------------------------------------------------------------------------
# Reloading a module of an extension


def test_reloading_an_engine_module_is_refused_and_changes_nothing():
    out = run(
        """
        import importlib, sys, threading
        from quorvex.sdk.engines.expression import base, interpreter, validator
        from quorvex.sdk.engines.expression.functions import base as registry
        from quorvex.sdk.engines.helpers import mathematical, python2

        engine = expression.Expression()
        stop = False

        def solving():
            while not stop:
                assert engine.solve("sum(x) + 1", {"x": [1, 2]}) == 4

        thread = threading.Thread(target=solving)
        thread.start()
        sys.modules["lark"] = None  # a re-run of the interpreter's set-up would fail here
        refused = 0
        for _ in range(20):
            for module in (interpreter, base, validator, registry, mathematical, python2):
                try:
                    importlib.reload(module)
                except ImportError as e:
                    refused += "cannot be reloaded" in str(e)
        stop = True
        thread.join()
        print(refused, engine.solve("x * 2", {"x": 21}), len(registry.get_functions()) > 0)
        """
    )
    assert out == "120 42 True"


def test_the_facade_module_imports_again_and_again():
    # One watch of namespaces serves every module instance (CPython has few dict watchers).
    out = run(
        """
        import importlib, sys
        name = "quorvex.sdk.engines.expression.base"
        for _ in range(12):
            del sys.modules[name]
            fresh = importlib.import_module(name)
            assert fresh.ExpressionEngine().solve("x + 1", {"x": 1}) == 2
        print("imported")
        """
    )
    assert out == "imported"


# ---------------------------------------------------------------------------------------------
# Deep evaluation through methods


def test_deep_evaluation_through_methods_is_a_recursion_error():
    """Whatever the recursion limit and the thread's stack, evaluation through a subclass's
    methods or through objects that lark's dispatch calls ends in RecursionError."""
    out = run(
        """
        import sys, threading
        from lark import Token, Tree
        from quorvex.sdk.engines.expression.interpreter import Eval

        class Sub(Eval):
            def atom_neg(self, tree):
                return super().atom_neg(tree)

            def wrap(self, node):
                return self.visit(node.inner)

        class Wrap:  # no lark tree: dispatched to Sub.wrap by its data
            data = "wrap"

            def __init__(self, inner):
                self.inner = inner

        negated = wrapped = Tree("number", [Token("NUMBER", "1")])
        for _ in range(100_000):
            negated = Tree("atom_neg", [negated])
            wrapped = Wrap(wrapped)
        sys.setrecursionlimit(10**7)

        def attempt():
            for tree in (negated, wrapped):
                try:
                    Sub({}).visit(tree)
                    print("value")
                except RecursionError:
                    print("RecursionError")

        attempt()
        threading.stack_size(512 * 1024)
        thread = threading.Thread(target=attempt)
        thread.start()
        thread.join()
        """
    )
    assert out.split() == ["RecursionError"] * 4


# Each builds its repro once and defines `attempt()`, which runs it.
CALL_CHAINS = [
    pytest.param(
        """
        from quorvex.sdk.engines.helpers.functions import compose
        chain = abs
        for _ in range(100_000):
            chain = compose(chain, abs)
        def attempt():
            chain(-1)
        """,
        id="compose-chain",
    ),
    pytest.param(
        """
        from quorvex.sdk.engines.helpers.mixin_lib import ToDictMixin
        class Node(ToDictMixin):
            pass
        node = Node()
        node.me = node
        def attempt():
            node.to_dict()
        """,
        id="to_dict-of-an-object-that-holds-itself",
    ),
    pytest.param(
        """
        from quorvex.sdk.engines.helpers.mixin_lib import ReprMixin
        class Node(ReprMixin):
            pass
        node = Node()
        node.me = node  # (in a list, the list's own cycle check would show it as [...])
        def attempt():
            repr(node)
        """,
        id="repr-of-an-object-that-holds-itself",
    ),
    pytest.param(
        """
        import quorvex.sdk.engines.expression.functions.list as L
        L.func_len = L.func_count  # count calls the module's func_len of the moment
        def attempt():
            L.func_count([1, 2])
        """,
        id="module-function-rebound-to-call-itself",
    ),
    pytest.param(
        """
        from quorvex.sdk.engines.expression.functions.base import get_functions
        from quorvex.sdk.engines.expression.interpreter import evaluate_expression
        get_functions()["again"] = evaluate_expression  # an evaluation that calls an evaluation
        variables = {"t": "again(t, v)"}
        variables["v"] = variables
        def attempt():
            evaluate_expression("again(t, v)", variables)
        """,
        id="evaluation-whose-function-evaluates-it-again",
    ),
    pytest.param(
        """
        from quorvex.sdk.engines.expression.functions.base import get_functions
        from quorvex.sdk.engines.expression.interpreter import evaluate_expression
        def again():  # a caller's Python function that evaluates the formula again
            return evaluate_expression("again()", {})
        get_functions()["again"] = again
        def attempt():
            evaluate_expression("again()", {})
        """,
        id="evaluation-whose-python-function-evaluates-it-again",
    ),
    pytest.param(
        """
        import functools
        from quorvex.sdk.engines.expression.functions.base import get_functions
        from quorvex.sdk.engines.expression.interpreter import evaluate_expression
        # No Python frame on the way back: a partial of the entry point.
        get_functions()["again"] = functools.partial(evaluate_expression, "again(v)")
        variables = {}
        variables["v"] = variables
        def attempt():
            evaluate_expression("again(v)", variables)
        """,
        id="evaluation-whose-partial-evaluates-it-again",
    ),
    pytest.param(
        """
        from quorvex.sdk.engines.helpers.python2 import SortablePY2Object
        left = right = 1
        for _ in range(100_000):
            left, right = SortablePY2Object(left), SortablePY2Object(right)
        def attempt():
            left < right
        """,
        id="sortable-wrappers-of-wrappers",
    ),
]


@pytest.mark.parametrize("repro", CALL_CHAINS)
def test_calls_of_our_functions_that_lead_back_into_them_are_a_recursion_error(repro):
    """Whatever the recursion limit and the thread's stack, a chain of calls of our functions
    that leads back into them ends in RecursionError, as nested Python functions do."""
    out = run(
        repro
        + """
        import sys, threading

        def report():
            try:
                attempt()
                print("value")
            except RecursionError:
                print("RecursionError")

        def with_limit(limit):
            old = sys.getrecursionlimit()
            sys.setrecursionlimit(limit)
            try:
                report()
            finally:
                sys.setrecursionlimit(old)

        with_limit(10**6)
        threading.stack_size(256 * 1024)
        for limit in (1000, 10**6):
            thread = threading.Thread(target=with_limit, args=(limit,))
            thread.start()
            thread.join()
        """
    )
    assert out.split() == ["RecursionError"] * 3


@pytest.mark.parametrize("depth, limit", [(900, 1000), (1100, 1000), (2500, 2000)])
def test_a_compose_chain_counts_against_the_recursion_limit_as_closures_do(depth, limit):
    out = run(
        f"""
        import sys
        from quorvex.sdk.engines.helpers.functions import compose

        def closure_compose(*funcs):
            def inner(data, funcs=funcs):
                for f in reversed(funcs):
                    data = f(data)
                return data
            return inner

        sys.setrecursionlimit({limit})
        for make in (compose, closure_compose):
            chain = abs
            for _ in range({depth}):
                chain = make(chain, abs)
            try:
                print(chain(-1))
            except RecursionError:
                print("RecursionError")
        """
    )
    ours, closures = out.split()
    assert ours == closures == ("1" if depth < limit else "RecursionError")


# A function of the table that evaluates a formula again, k levels deep, at the default
# recursion limit: through a Python function of the caller's (whose frame the host counts) into
# evaluate_expression or solve, wherever the call stands in the formula (after a call of ours
# too), and through a partial of evaluate_expression (no Python frame).
def python_function_re_entry(evaluate, text):
    return f"""
        engine = expression.Expression()
        def again(k):
            return 0 if k <= 0 else {evaluate}("{text}", {{"k": k - 1}})
        def deep(k):
            get_functions()["again"] = again
            return {evaluate}("{text}", {{"k": k}})
        """


PARTIAL_RE_ENTRY = """
    import functools
    text = "again(v) if v else 0"
    def deep(k):
        get_functions()["again"] = functools.partial(evaluate_expression, text)
        v = {}
        for _ in range(k):
            v = {"v": v}
        return evaluate_expression(text, {"v": v})
    """


@pytest.mark.parametrize(
    "re_entry, answers",
    [
        pytest.param(python_function_re_entry("evaluate_expression", "again(k)"), 490,
                     id="python-function-evaluate_expression"),
        pytest.param(python_function_re_entry("engine.solve", "again(k)"), 490,
                     id="python-function-solve"),
        pytest.param(python_function_re_entry("evaluate_expression", "abs(0) + again(k)"), 490,
                     id="python-function-after-a-call-of-ours-evaluate_expression"),
        pytest.param(python_function_re_entry("engine.solve", "round(0.5) + again(k)"), 490,
                     id="python-function-after-a-call-of-ours-solve"),
        pytest.param(python_function_re_entry("engine.solve", "again(k) + abs(0)"), 490,
                     id="python-function-before-a-call-of-ours-solve"),
        pytest.param(PARTIAL_RE_ENTRY, 990, id="partial-evaluate_expression"),
    ],
)  # fmt: skip
def test_a_formula_evaluated_again_from_the_function_table_answers_as_deep_as_before(
    re_entry, answers
):
    """Each way back into an evaluation costs the host's frame of a Python function and the
    level of the call of ours it makes (a partial: that level alone), whatever calls of ours came
    before it in the formula, so the default limit leaves room for `answers` evaluations inside
    each other; far deeper ends in RecursionError."""
    prelude = """
        import sys
        from quorvex.sdk.engines.expression.functions.base import get_functions
        from quorvex.sdk.engines.expression.interpreter import evaluate_expression
        """
    attempts = f"""
        assert sys.getrecursionlimit() == 1000
        print(deep({answers}) == 0)
        try:
            deep(5000)
            print("value")
        except RecursionError:
            print("RecursionError")
        """
    out = run("".join(textwrap.dedent(part) for part in (prelude, re_entry, attempts)))
    assert out.split() == ["True", "RecursionError"]


# Ways back into an evaluation from inside one, each run by `attempt(k)` with k levels of
# re-entry where k matters: whatever the thread's stack, each ends in a value or RecursionError.
# numpy's work between two guarded levels (a reduction's iterator; its walk of a list nested 60
# deep down to a cell whose __array__ evaluates again) and the raising of the RecursionError
# itself must fit in what the guard keeps free, on the smallest stacks too.
STACK_RE_ENTRIES = {
    "partial-into-a-reduction": """
        text = "sum(again(v)) if v else 0"
        get_functions()["again"] = functools.partial(evaluate_expression, text)
        def attempt(k):
            v = {}
            for _ in range(k):
                v = {"v": v}
            return evaluate_expression(text, {"v": v})
        """,
    "array-conversion-of-a-nested-list": """
        class Again:  # converted by numpy while it walks the list around it
            def __array__(self, dtype=None, copy=None):
                return np.asarray(evaluate_expression("cumsum(x)", {"x": nested}))
        nested = Again()
        for _ in range(60):
            nested = [nested]
        def attempt(k):
            return evaluate_expression("cumsum(x)", {"x": nested})
        """,
    "partial-of-solve": """
        engine = expression.Expression()
        get_functions()["again"] = functools.partial(engine.solve, "again()", {})
        def attempt(k):
            return engine.solve("again()", {})
        """,
}


@pytest.mark.parametrize("how", STACK_RE_ENTRIES)
def test_re_entry_on_small_thread_stacks_ends_in_a_value_or_recursion_error(how):
    code = f"""
        import collections, functools, threading
        import numpy as np
        from quorvex.sdk.engines.expression.functions.base import get_functions
        from quorvex.sdk.engines.expression.interpreter import evaluate_expression
        # The function table imports its modules, which the host may compile from source on
        # the first import: done here, as a program does before it starts small threads.
        get_functions()
        {textwrap.indent(textwrap.dedent(STACK_RE_ENTRIES[how]), " " * 8).strip()}
        seen = collections.Counter()
        def report(k):
            try:
                attempt(k)
                seen["value"] += 1
            except RecursionError:
                seen["RecursionError"] += 1
        def report_plain():
            try:
                seen["plain"] += int(evaluate_expression("sum(x)", {{"x": [1]}}) == 1)
            except RecursionError:
                pass
        for size in range(32, 129, 4):
            threading.stack_size(size * 1024)
            for k in range(1, 41) if "{how}" == "partial-into-a-reduction" else [1]:
                thread = threading.Thread(target=report, args=(k,))
                thread.start()
                thread.join()
        # A plain formula with a reduction on the smallest stack (it answers where numpy's
        # work fits in the room the engine keeps: see below).
        threading.stack_size(32 * 1024)
        thread = threading.Thread(target=report_plain)
        thread.start()
        thread.join()
        print(seen["value"], seen["RecursionError"], seen["plain"])
        """
    values, recursion_errors, plain = map(int, run(code).split())  # a crash fails the run
    # AddressSanitizer's frames, or numpy before 2.3 (about 23 KiB of stack for a call of a
    # ufunc), take more room than 32 KiB leaves a plain formula.
    assert plain == 1 or UNDER_ASAN or np.lib.NumpyVersion(np.__version__) < "2.3.0"
    assert recursion_errors > 0
    if how == "partial-into-a-reduction":
        assert values > 0


# ---------------------------------------------------------------------------------------------
# Threads


def test_threads_solving_and_listing_while_names_are_rebound():
    """16 threads solve and list names of shared texts (with node kinds that differ from call
    to call) while another keeps rebinding what the engine's native paths stand for, each time
    to something that gives the same results another way."""
    out = run(
        """
        import sys, threading
        from quorvex.sdk.engines.expression import base, interpreter as interp

        sys.setswitchinterval(1e-5)
        engine = expression.Expression()
        texts = ["x + y * 2", "'x' - y", "sum(z) + x if x > 0 else y", "[x, y] == [1, 2]"]
        kinds = [("cpp_var",), ("str_var",), ("cpp_var", "str_var"), ("number",)]
        args = {"x": 1, "y": 2, "z": [1.0, 2.0]}
        solved = {t: engine.solve(t, args) for t in texts}
        listed = {(t, k): engine.get_tokens(t, k) for t in texts for k in kinds}
        done = threading.Event()
        errors = []

        def solving(i):
            try:
                n = 0
                while n < 100 or not done.is_set():
                    text, kind = texts[(i + n) % 4], kinds[(i + n // 4) % 4]
                    assert engine.solve(text, args) == solved[text], text
                    assert engine.get_tokens(text, kind) == listed[text, kind], (text, kind)
                    n += 1
            except BaseException as e:
                errors.append(repr(e))

        parse, visitor, add = interp.parse_expression, interp.ExpressionVisitor, interp.Eval.add
        quotes = base.REMOVE_QUOTE_TYPES

        def rebinding():
            for _ in range(200):
                interp.parse_expression = lambda text: parse(text)
                interp.Eval.add = lambda self, tree: add(self, tree)
                interp.ExpressionVisitor = type("Visitor", (visitor,), {})
                base.REMOVE_QUOTE_TYPES = frozenset(quotes)
                engine.extra = 1
                interp.parse_expression, interp.ExpressionVisitor = parse, visitor
                interp.Eval.add, base.REMOVE_QUOTE_TYPES = add, quotes
                del engine.extra
            done.set()

        threads = [threading.Thread(target=solving, args=(i,)) for i in range(16)]
        threads.append(threading.Thread(target=rebinding))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(len(errors), errors[:3])
        """
    )
    assert out == "0 []"


# ---------------------------------------------------------------------------------------------
# Mappings that change while the engine walks them


class Growing(str):
    """A key whose hash adds an entry to the mapping it sits in (up to a bound)."""

    target: dict = {}

    def __hash__(self):
        if len(self.target) < 1000:
            self.target[f"added{len(self.target)}"] = 0
        return str.__hash__(self)


def growing_args():
    # A list among the named values: the engine walks the mapping (for plain values it looks
    # the names up instead, hashing no key).
    args = {"x": [1], Growing("y"): 2, "z": 3}
    Growing.target = args
    return args


class Subclass(expression.Expression):
    def _sanitize_input(self, args):
        return super()._sanitize_input(args)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: expression.Expression().solve("x + y", growing_args()), id="solve"),
        pytest.param(lambda: Subclass().solve("x + y", growing_args()), id="solve-subclass"),
    ],
)
def test_a_dict_that_grows_during_the_walk_raises_as_the_host_does(call):
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        call()
    # The host's own walk, for comparison.
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        names = {"x", "y"}
        {k: v for k, v in growing_args().items() if k in names}


# ---------------------------------------------------------------------------------------------
# Failures reported as themselves


def test_a_failing_read_of_inspect_is_reported_as_itself(monkeypatch):
    def f(value):
        return value

    @functools.wraps(f)
    def inner(*args, **kwargs):
        return f(*args, **kwargs)

    class Parameter:  # inspect.Parameter without VAR_POSITIONAL
        def __getattr__(self, name):
            if name == "VAR_POSITIONAL":
                raise AttributeError(name)
            return getattr(inspect._ParameterKind, name, inspect.Parameter.empty)

    monkeypatch.setattr(inspect, "Parameter", Parameter())
    with pytest.raises(AttributeError, match="VAR_POSITIONAL"):
        vectorize(inner)(1)


@pytest.mark.skipif(UNDER_ASAN, reason="two 1 GiB strings are too much under the sanitizers")
def test_a_hand_made_token_too_long_for_a_tree_is_a_memory_error():
    out = run(
        """
        from lark import Token, Tree
        from quorvex.sdk.engines.expression.interpreter import Eval

        tree = Tree("cpp_var", [Token("NAME", "a" * (1 << 30))])
        try:
            Eval({}).visit(tree)
        except MemoryError as e:
            print("MemoryError")
        """
    )
    assert out == "MemoryError"


# ---------------------------------------------------------------------------------------------
# Object arrays that hold themselves


def test_functions_given_an_object_array_that_holds_itself_raise_recursion_error():
    # numpy's work on the cells of such an array (a cast to texts, arithmetic, a truth test)
    # recurses on the C stack without a check; every function refuses it first, called
    # directly or from a formula.
    out = run(
        """
        import numpy as np
        from quorvex.sdk.engines.expression import interpreter
        from quorvex.sdk.engines.expression.functions.base import get_functions, string_vectorize
        from quorvex.sdk.engines.helpers import formater, mathematical

        zero_d = np.empty((), dtype=object)
        zero_d[()] = zero_d
        pair = np.array([None, "a"], dtype=object)
        pair[0] = pair
        grid = np.empty((2, 2), dtype=object)
        grid[0, 0] = zero_d
        deep = np.array("x", dtype=object)
        for _ in range(1500):  # past the recursion limit
            outer = np.empty((), dtype=object)
            outer[()] = deep
            deep = outer
        fns = get_functions()
        calls = [lambda v: string_vectorize(np.char.upper, None, v), fns["upper"],
                 fns["cast_string"], lambda v: fns["at"](v, 0), fns["round_down"], fns["all"],
                 lambda v: fns["where_np"](v, 1, 2), lambda v: fns["str_random"](v),
                 formater.percent_format, mathematical.vol_to_var, lambda v: [v],
                 lambda v: interpreter.evaluate_expression("upper(x)", {"x": v}),
                 lambda v: interpreter.evaluate_expression("round_up(x, 1)", {"x": v}),
                 # operators and truth tests of the evaluation itself
                 lambda v: interpreter.evaluate_expression("x * 2", {"x": v}),
                 lambda v: interpreter.evaluate_expression("1 if x else 0", {"x": v})]
        for value in (zero_d, pair, grid, deep):
            for call in calls:
                try:
                    call(value)
                    print("value", end=" ")
                except RecursionError as e:
                    print("RecursionError" if "maximum recursion depth" in str(e) else e, end=" ")
                except Exception as e:
                    print(type(e).__name__, end=" ")
            print()
        """
    )
    # (Making a list of it is the only call of the host's own here.)
    expected = ["RecursionError"] * 10 + ["value"] + ["RecursionError"] * 4
    assert [line.split() for line in out.splitlines()] == [expected] * 4, out
