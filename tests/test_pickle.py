import helpers  # noqa: F401  (loading order: helpers, then expression)
import pickle
import subprocess
import sys
import textwrap

import cloudpickle
import expression
import pytest

from quorvex.sdk.engines.expression import interpreter
from quorvex.sdk.engines.expression.base import ExpressionEngine
from quorvex.sdk.engines.expression.functions import math as fmath
from quorvex.sdk.engines.expression.functions import string as fstring
from quorvex.sdk.engines.expression.functions.base import get_functions, vectorize
from quorvex.sdk.engines.helpers import mathematical

PROTOCOLS = range(2, pickle.HIGHEST_PROTOCOL + 1)
FORMULA = "sum(x * w) / sum(w) if sum(w) > 0 else 0"
ROW = {"x": [1, 2, 3], "w": [3, 2, 1]}

# Objects that exist once per process: a pickle of one names it, and loading it gives the
# receiving process's own object.
GLOBALS = {
    "plain function": lambda: fmath.func_exp,
    "element-wise wrapper": lambda: fstring.func_match,
    "helper function": lambda: mathematical.annualize,
    "method": lambda: ExpressionEngine.solve,
    "engine class": lambda: ExpressionEngine,
    "parser": lambda: interpreter.parser,
    "parser method": lambda: type(interpreter.parser).parse,
    "parser static method": lambda: type(interpreter.parser).__dict__["_describe"].__func__,
}


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("dumps", [pickle.dumps, cloudpickle.dumps], ids=["pickle", "cloudpickle"])
@pytest.mark.parametrize("what", GLOBALS)
def test_module_level_objects_come_back_as_themselves(what, dumps, protocol):
    obj = GLOBALS[what]()
    assert pickle.loads(dumps(obj, protocol=protocol)) is obj


def test_every_function_of_the_table_comes_back_as_itself():
    table = get_functions()
    assert pickle.loads(pickle.dumps(table)) == table
    assert all(pickle.loads(pickle.dumps(f)) is f for f in table.values())


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("dumps", [pickle.dumps, cloudpickle.dumps], ids=["pickle", "cloudpickle"])
def test_engine_and_bound_solve_come_back_bound_to_the_process_parser(dumps, protocol):
    engine = expression.Expression()
    engine.note = "kept"
    copy, solve, parse = pickle.loads(
        dumps((engine, engine.solve, engine.parser), protocol=protocol)
    )
    assert type(copy) is ExpressionEngine and copy is not engine and copy.note == "kept"
    assert copy.parser.__self__ is interpreter.parser
    assert copy.parser.__func__ is type(interpreter.parser).parse
    assert parse.__self__ is interpreter.parser
    assert type(solve.__self__) is ExpressionEngine
    assert solve(FORMULA, ROW) == copy.solve(FORMULA, ROW) == engine.solve(FORMULA, ROW)
    assert str(parse("a + 1")) == str(interpreter.parser.parse("a + 1"))


def test_function_not_found_where_it_was_bound_does_not_pickle(monkeypatch):
    wrapper = fstring.func_match
    monkeypatch.setattr(fstring, "func_match", fstring.func_regex)
    with pytest.raises(pickle.PicklingError, match="not the same object"):
        pickle.dumps(wrapper)
    # a closure of ours, bound nowhere, fails as the host's closures do
    with pytest.raises((pickle.PicklingError, AttributeError), match="local object"):
        pickle.dumps(vectorize(fmath.func_exp))


RECEIVER = """
    import helpers, expression, pickle, sys
    from quorvex.sdk.engines.expression import interpreter
    from quorvex.sdk.engines.expression.base import ExpressionEngine
    from quorvex.sdk.engines.expression.functions import math as fmath, string as fstring
    for protocol, data in pickle.loads(sys.stdin.buffer.read()):
        engine, solve, func, wrapper, parser = pickle.loads(data)
        print(
            protocol,
            type(engine) is ExpressionEngine,
            engine.parser.__self__ is interpreter.parser,
            func is fmath.func_exp,
            wrapper is fstring.func_match,
            parser is interpreter.parser,
            solve({formula!r}, {row!r}),
        )
"""


def test_pickles_load_in_a_fresh_process_as_its_own_objects():
    engine = expression.Expression()
    objects = (engine, engine.solve, fmath.func_exp, fstring.func_match, interpreter.parser)
    payload = pickle.dumps([(p, pickle.dumps(objects, protocol=p)) for p in PROTOCOLS])
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(RECEIVER.format(formula=FORMULA, row=ROW))],
        input=payload,
        capture_output=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr.decode()
    expected = engine.solve(FORMULA, ROW)
    assert done.stdout.decode().splitlines() == [
        f"{p} True True True True True {expected}" for p in PROTOCOLS
    ]


DASK_SCRIPT = """
    import helpers, expression
    import dask.bag as db

    if __name__ == "__main__":
        engine = expression.Expression()
        rows = [{{"x": [1, 2, 3], "w": [3, 2, i]}} for i in range(8)]
        bag = db.from_sequence(rows, npartitions=2).map(lambda row: engine.solve({formula!r}, row))
        print(bag.compute(scheduler="processes", num_workers=2))
"""


def test_solve_maps_over_a_dask_bag_on_worker_processes(tmp_path):
    script = tmp_path / "scaleout.py"
    script.write_text(textwrap.dedent(DASK_SCRIPT.format(formula=FORMULA)))
    done = subprocess.run(
        [sys.executable, str(script)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    engine = expression.Expression()
    expected = [engine.solve(FORMULA, {"x": [1, 2, 3], "w": [3, 2, i]}) for i in range(8)]
    assert done.stdout.strip() == str(expected)
