import pkgutil
import sys

import helpers
import expression
from oracles import run_python as run




def test_extensions_are_shared_objects():
    for module in (helpers, expression):
        assert module.__file__.endswith(".so")


def test_expression_needs_helpers_loaded_first():
    result = run(
        """
        try:
            import expression
        except ModuleNotFoundError as e:
            print(e.name)
        """
    )
    assert result.stdout.strip() == "quorvex.sdk.engines.helpers", result.stderr


def test_helper_modules_import_by_full_name():
    from quorvex.sdk.engines.helpers import algorithms, mathematical, python2, transform

    for module in (algorithms, mathematical, python2, transform):
        assert sys.modules[module.__name__] is module
        assert module.__name__.startswith("quorvex.sdk.engines.helpers.")


def test_function_package_lists_exactly_its_modules():
    from quorvex.sdk.engines.expression import functions

    names = [m.name for m in pkgutil.iter_modules(functions.__path__)]
    assert names == ["base", "date", "list", "logic", "math", "miscellaneous", "string"]


def test_modules_still_import_after_the_finder_caches_are_cleared():
    result = run(
        """
        import sys, importlib
        import helpers
        sys.path_importer_cache.clear()
        importlib.invalidate_caches()
        import quorvex.sdk.engines.helpers.transform as t
        print(t.to_int("3"))
        """
    )
    assert result.stdout.strip() == "3", result.stderr


def test_no_python_source_of_our_own_is_installed():
    import quorvex.sdk.engines.helpers as package

    assert not hasattr(package, "__file__") or package.__file__ is None
