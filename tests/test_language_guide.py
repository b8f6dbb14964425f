"""docs/language.md and the engine's docstrings show what the engine does: their examples run
here, and the import-order claims of the guide are checked in fresh interpreters."""

import doctest
import io
import logging
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression
from quorvex.sdk.engines.expression import interpreter

GUIDE = Path(__file__).resolve().parent.parent / "docs" / "language.md"
FLAGS = doctest.ELLIPSIS


def run_examples(text, name, globs):
    test = doctest.DocTestParser().get_doctest(text, globs, name, str(GUIDE), 0)
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    runner.run(test)
    return runner.summarize(verbose=False)


def test_guide_examples_hold():
    blocks = re.findall(r"```python\n(.*?)```", GUIDE.read_text(encoding="utf-8"), re.S)
    assert len(blocks) >= 10
    engine_logs = logging.getLogger("quorvex.sdk.engines.expression")
    handlers, level = list(engine_logs.handlers), engine_logs.level
    try:
        # One session, in order, as a reader would type them.
        result = run_examples("\n".join(blocks), "language.md", {})
    finally:
        engine_logs.handlers[:], engine_logs.level = handlers, level
    assert result.attempted >= 25 and result.failed == 0


ENGINE = expression.Expression
DOCUMENTED = [ENGINE, ENGINE.solve, ENGINE.tokenize, ENGINE.get_tokens,
              ENGINE.is_valid_expression, interpreter.Eval]  # fmt: skip


@pytest.mark.parametrize("obj", DOCUMENTED, ids=lambda o: o.__qualname__)
def test_engine_docstrings_hold(obj):
    doc = obj.__doc__
    assert doc and "Examples:" in doc
    result = run_examples(doc, obj.__qualname__, {"Expression": ENGINE})
    assert result.attempted > 0 and result.failed == 0


def import_in_fresh_interpreter(code, cwd):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=120)


HELPERS_MISSING = "ModuleNotFoundError: No module named 'quorvex.sdk.engines.helpers'"


def test_expression_alone_names_the_missing_helpers(tmp_path):
    done = import_in_fresh_interpreter("import expression", tmp_path)
    assert done.returncode != 0 and done.stderr.strip().splitlines()[-1] == HELPERS_MISSING
    done = import_in_fresh_interpreter("import helpers, expression; print('ok')", tmp_path)
    assert done.returncode == 0 and done.stdout == "ok\n"


def test_a_local_helpers_module_shadows_the_extension(tmp_path):
    (tmp_path / "helpers.py").write_text("")
    done = import_in_fresh_interpreter("import helpers, expression", tmp_path)  # '' leads
    assert done.returncode != 0 and done.stderr.strip().splitlines()[-1] == HELPERS_MISSING


# The guide's recipes, over the cases a desk meets: a flag column whose gap comes as NaN (as
# pd.read_csv gives it) or as None, and every cent price of a range.
FLAGS_CSV = "desk,hedged,pnl\nA,True,100\nB,False,-250\nC,,-400\nD,True,50\n"


def flag_masks():
    nan_gap = pd.read_csv(io.StringIO(FLAGS_CSV))["hedged"].to_numpy()
    return {
        "pandas-nan-gap": nan_gap,
        "object-none-gap": pd.Series(nan_gap).to_numpy(dtype=object, na_value=None),
        "list-none-gap": [True, False, None, True],
        "object-no-gap": np.array([True, False, False, True], dtype=object),
    }


@pytest.mark.parametrize("kind", list(flag_masks()))
@pytest.mark.parametrize("pnl", [[100, -250, -400, 50], [100.0, -250.0, -400.0, 50.0]],
                         ids=["int", "float"])
def test_flag_recipes_hold_whichever_way_the_gap_comes(kind, pnl):
    mask = flag_masks()[kind]
    if kind == "pandas-nan-gap":
        assert mask.dtype == object and np.isnan(mask[2])  # pandas 2 and 3 read the gap so
    engine = expression.Expression()
    args = {"m": mask, "pnl": pnl}
    # The trap the guide shows: a NaN gap used as the condition takes the x side.
    assert engine.solve("sum(where_np(m, pnl, 0))", args) == (-250 if kind == "pandas-nan-gap"
                                                               else 150)
    assert engine.solve("sum(where_np(is_empty(m), 0, where_np(m, pnl, 0)))", args) == 150
    assert engine.solve("where_np(m == True, pnl, 0)", args) == [100, 0, 0, 50]
    with pytest.raises(IndexError, match="must be of integer \\(or boolean\\) type"):
        engine.solve("filter(pnl, m)", args)
    assert engine.solve("filter(pnl, m == True)", args) == [100, 50]
    assert engine.solve("filter(pnl, is_empty(m))", args) == ([] if kind == "object-no-gap"
                                                              else [-400])


def cents(low, high):
    """Every price a cent apart from low to high cents, as the doubles that a file's texts give."""
    return np.arange(low, high + 1) / 100


def test_cent_prices_move_under_floor_and_ceil_as_numpy_moves_them():
    engine = expression.Expression()
    x = cents(0, 100_000)  # 0.00 to 1000.00
    texts = [f"{c // 100}.{c % 100:02d}" for c in range(100_001)]  # "0.00" to "1000.00"
    assert np.array_equal(x, np.array(texts, dtype=float))  # the doubles that the texts give
    moved = {}
    # numpy's steps; its fix is trunc for floats (and deprecated from numpy 2.5)
    steps = {"floor": np.floor, "ceil": np.ceil, "fix": np.trunc}
    for name, step in steps.items():
        got = np.array(engine.solve(f"{name}(x, 2)", {"x": x}))
        assert np.array_equal(got, step(x * 100) / 100)
        moved[name] = int((got != x).sum())
    assert moved == {"floor": 4586, "ceil": 4589, "fix": 4586}
    assert engine.solve("round(x, 2)", {"x": x}) == x.tolist()
    engine_logs = logging.getLogger("quorvex.sdk.engines.expression")
    level = engine_logs.level
    engine_logs.setLevel(logging.ERROR)  # the deprecated functions' notices
    try:
        some = x[:2001]  # 0.00 to 20.00, one call each
        for name, twin in (("round_down", "floor"), ("round_up", "ceil")):
            singles = [engine.solve(f"{name}(x, 2)", {"x": float(v)}) for v in some]
            assert singles == engine.solve(f"{twin}(x, 2)", {"x": some})
    finally:
        engine_logs.setLevel(level)


CENT_RECIPES = {
    "floor": "floor(x + 5e-9, 2)",
    "ceil": "ceil(x - 5e-9, 2)",
    "fix": "where_np(x >= 0, floor(x + 5e-9, 2), ceil(x - 5e-9, 2))",
}


@pytest.mark.parametrize("name", list(CENT_RECIPES))
def test_cent_recipes_keep_prices_on_their_cent(name):
    recipe, engine = CENT_RECIPES[name], expression.Expression()
    rng = np.random.default_rng(72)
    grid = np.concatenate([cents(-100_000, 100_000),  # -1000.00 to 1000.00, every one
                           rng.integers(-10**9, 10**9, 200_000) / 100,  # up to 10,000,000.00
                           np.array([-10**9, 10**9, 10**9 - 1]) / 100])
    assert engine.solve(recipe, {"x": grid}) == grid.tolist()
    # Off the grid the recipe still rounds: down for floor, up for ceil, toward zero for fix.
    k = rng.integers(-10**7, 10**7, 100_000)
    off = (k + rng.uniform(1e-4, 1 - 1e-4, k.size)) / 100  # between k and k + 1 cents
    below, above = k / 100, (k + 1) / 100
    expected = {"floor": below, "ceil": above, "fix": np.where(k >= 0, below, above)}[name]
    assert engine.solve(recipe, {"x": off}) == expected.tolist()
    assert engine.solve(recipe, {"x": [np.nan, 0.29]}) == [None, 0.29]  # a gap stays a gap
