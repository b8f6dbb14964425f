"""A daemon thread busy in the engine when the main thread ends: the interpreter ends it where
it would take the GIL back (pthread_exit), and the process must still exit cleanly. Each kind of
work runs in a new interpreter of its own, all of them at once."""

import os
import subprocess
import sys
import textwrap

import pytest

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
# After pthread_exit's unwinding, AddressSanitizer unpoisons the thread's stacks through its own
# sigaltstack interceptor, which checks an address on the stack that unwinding left poisoned:
# it then reports a stack underflow in that interceptor or, when it cannot describe the frame,
# fails a check of its own. Neither involves a frame of ours.
ASAN_UNPOISON_REPORTS = ("in __interceptor_sigaltstack", "CHECK failed: asan_thread.cpp:371")

# Four daemon threads repeat one kind of work; the main thread ends once all have done it once,
# so that each is inside the engine (or about to be) when the interpreter exits.
SCRIPT = textwrap.dedent(
    """
    import itertools, sys, threading, time
    import helpers, expression
    import numpy as np
    from collections.abc import Mapping
    from lark import Token, Tree
    from quorvex.sdk.engines.helpers.functions import reduce
    from quorvex.sdk.engines.expression.interpreter import Eval, evaluate_expression, get_functions

    E = expression.Expression()

    class Args(Mapping):
        def __init__(self, values): self.values = values
        def __getitem__(self, key): return self.values[key]
        def __iter__(self): return iter(self.values)
        def __len__(self): return len(self.values)

    class Slow(float):
        # Dropping the last reference releases the GIL, where the thread can be ended.
        def __del__(self): time.sleep(0.002)

    class Fresh(Mapping):
        # A new value at each read: the engine drops the last reference to it.
        def __getitem__(self, key): return Slow(1)
        def __iter__(self): return iter(["x"])
        def __len__(self): return 1

    class SlowStr(str):
        def __del__(self): time.sleep(0.002)

    class Shows:
        def __str__(self): return SlowStr("abc")

    class SlowToken(Token):
        def __del__(self): time.sleep(0.002)

    class SlowCall:
        def __call__(self): return 1
        def __del__(self): time.sleep(0.002)

    class Hook(Mapping):
        # Reading a variable runs `hook` first.
        def __init__(self, hook): self.hook = hook
        def __getitem__(self, key): self.hook(); return 1
        def __iter__(self): return iter(["x"])
        def __len__(self): return 1

    class Dropper(list):
        # Converting it empties the caller's dict of arguments.
        def __iter__(self):
            self.args.clear()
            return super().__iter__()

    # In each of the works below the engine's own array of references ends up holding the last
    # reference to a Slow object.
    def converted():
        # Reading x drops the caller's hold on the number's token: the converted tree keeps it.
        number = Tree("number", [SlowToken("NUMBER", "1")])
        tree = Tree("add", [Tree("cpp_var", [Token("NAME", "x")]), number])
        return Eval(Hook(number.children.clear)).visit(tree)

    NAMES = [f"v{i}" for i in range(10)]  # more than the engine keeps without an array

    def kept():
        args = {"z": Dropper([1.0]), **{name: [SlowStr("ab")] for name in NAMES}}
        args["z"].args = args
        return E.solve(" + ".join(f"len({name})" for name in ["z", *NAMES]), args)

    functions, names = get_functions(), itertools.count()

    def memo():
        # The program's memo of the function outlives the table's entry, until the parse cache
        # drops the text.
        name = f"slow{next(names)}"
        functions[name] = SlowCall()
        evaluate_expression(f"{name}()", {})
        del functions[name]

    big = np.arange(2_000_000, dtype=float)
    WORK = {
        "date": lambda: E.solve("get_year(d)", {"d": "2020-01-01"}),
        "string": lambda: E.solve('match(s, "a.c")', {"s": "abc"}),
        "deprecated": lambda: E.solve("to_float_fixed(x, 2)", {"x": "1.5"}),
        "numpy": lambda: E.solve("sum(x * 2.0)", {"x": big}),
        "arithmetic": lambda: E.solve("a + b * 2", {"a": 1, "b": 2}),
        "helpers": lambda: reduce(lambda a, b: a + b, range(50)),
        "mapping": lambda: E.solve("sum(x) + y", Args({"x": [1, 2, 3], "y": 3})),
        "last-reference": lambda: E.solve("x * 2", Fresh()),
        "concat": lambda: evaluate_expression("str_concat(a, b)", {"a": Shows(), "b": "x"}),
        "converted-tree": converted,
        "kept-arguments": kept,
        "function-memo": memo,
    }
    work = WORK[sys.argv[1]]
    ready = threading.Barrier(5)

    def loop():
        work()
        ready.wait()
        while True:
            work()

    for _ in range(4):
        threading.Thread(target=loop, daemon=True).start()
    ready.wait()
    time.sleep(0.05)
    """
)

KINDS = ["date", "string", "deprecated", "numpy", "arithmetic", "helpers", "mapping",
         "last-reference", "concat", "converted-tree", "kept-arguments",
         "function-memo"]  # fmt: skip


@pytest.fixture(scope="module")
def exits():
    """The started interpreters by kind of work, all running at once."""
    env = {**os.environ, "PYTHONFAULTHANDLER": "1"}
    procs = {
        kind: subprocess.Popen(
            [sys.executable, "-c", SCRIPT, kind], env=env, text=True,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        )  # fmt: skip
        for kind in KINDS
    }
    yield procs
    for proc in procs.values():
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("kind", KINDS)
def test_daemon_threads_in_the_engine_let_the_interpreter_exit(exits, kind):
    _, stderr = exits[kind].communicate(timeout=120)
    assert "terminate called" not in stderr and "Fatal Python error" not in stderr, stderr[-3000:]
    if UNDER_ASAN and any(report in stderr for report in ASAN_UNPOISON_REPORTS):
        # The sanitizer's own report while it unpoisons the stacks (see ASAN_UNPOISON_REPORTS).
        pytest.xfail("AddressSanitizer's stack unpoisoning after pthread_exit's unwinding")
    assert exits[kind].returncode == 0, stderr[-3000:]
