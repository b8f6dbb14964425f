"""The type stubs under stubs/ cover every module of the two extensions and name every public
function and class that a module defines (CI's stubtest then checks them in depth)."""

import ast
import importlib
import inspect
import pkgutil
import sys
from pathlib import Path

import pytest

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression  # noqa: F401

STUBS = Path(__file__).resolve().parent.parent / "stubs"


def runtime_modules():
    names = ["helpers", "expression"]
    pending = ["quorvex.sdk.engines.helpers", "quorvex.sdk.engines.expression"]
    while pending:
        name = pending.pop(0)
        names.append(name)
        module = importlib.import_module(name)
        if hasattr(module, "__path__"):
            pending += [f"{name}.{m.name}" for m in pkgutil.iter_modules(module.__path__)]
    return names


def stub_file(name):
    top, *rest = name.split(".")
    base = STUBS / f"{top}-stubs" / Path(*rest) if rest else STUBS / f"{top}-stubs"
    return base / "__init__.pyi" if (base / "__init__.pyi").exists() else base.with_suffix(".pyi")


def test_stub_packages_are_marked():
    assert (STUBS / "quorvex-stubs" / "py.typed").read_text() == "partial\n"
    assert sorted(p.name for p in STUBS.iterdir()) == [
        "expression-stubs", "helpers-stubs", "quorvex-stubs"]


@pytest.mark.parametrize("name", runtime_modules())
def test_every_public_name_is_stubbed(name):
    path = stub_file(name)
    assert path.is_file(), f"no stub for {name}"
    tree = ast.parse(path.read_text(encoding="utf-8"))
    stubbed = {n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    stubbed |= {t.id for n in tree.body if isinstance(n, ast.Assign) for t in n.targets}
    stubbed |= {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)}
    module = sys.modules[name]
    defined = {
        k for k, v in vars(module).items()
        if k.startswith("func_")
        or not k.startswith("_") and (inspect.isclass(v) or callable(v))
        and getattr(v, "__module__", None) == name
    }
    assert defined - stubbed == set()
