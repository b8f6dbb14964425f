"""docs/functions.md is what tools/gen_function_docs.py makes from the function table now."""

import importlib.util
import re
from pathlib import Path

import numpy as np
import pytest

import helpers  # noqa: F401  (loading order: helpers, then expression)
import expression  # noqa: F401
from quorvex.sdk.engines.expression.functions.base import get_functions, get_names

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs" / "functions.md"
GUIDE = ROOT / "docs" / "language.md"
TOOL = ROOT / "tools" / "gen_function_docs.py"


def load_tool():
    spec = importlib.util.spec_from_file_location("gen_function_docs", TOOL)
    tool = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tool)
    return tool


def test_committed_reference_is_current():
    text = load_tool().render()
    assert DOCS.read_text(encoding="utf-8") == text, "run python tools/gen_function_docs.py"
    listed = [line.split("`")[1] for line in text.splitlines() if line.startswith("| `")]
    assert listed == get_names()
    rows = [line for line in text.splitlines() if line.startswith("| `")]
    assert [row for row in rows if row.endswith("|  |")] == []  # every name has a summary
    assert "<" not in text  # annotations are written as names, never as an object's repr


def test_notes_name_listed_functions_and_link_to_guide_sections():
    tool = load_tool()
    assert sorted(set(tool.NOTES) - set(get_names())) == []  # a misspelt name would drop its note
    assert sorted(set(tool.MODULE_NOTES) - {"date", "list", "logic", "math", "miscellaneous",
                                            "string"}) == []
    headings = re.findall(r"^#+ (.+)$", GUIDE.read_text(encoding="utf-8"), re.M)
    anchors = {heading.lower().replace(" ", "-") for heading in headings}
    links = re.findall(r"\(language\.md#([^)]+)\)", DOCS.read_text(encoding="utf-8"))
    assert links and sorted(set(links) - anchors) == []


def test_summaries_are_whole_first_paragraphs():
    tool = load_tool()
    doc = "Gives the week: days 1 to 7 are week 1, 8 to 14\n    week 2.\n\n    Args:\n    x: A day."
    assert tool.first_paragraph(doc) == "Gives the week: days 1 to 7 are week 1, 8 to 14 week 2."
    assert tool.first_paragraph(None) == ""
    text = tool.render()
    for name, func in get_functions().items():
        if name in tool.SUMMARIES:
            continue
        held = tool.held_function(func) if func.__name__ == "wrapper" else func
        summary = tool.first_paragraph(held.__doc__)
        # Every help text's first paragraph is a whole sentence: one cut at a line break is not.
        assert summary.endswith("."), (name, summary)
        assert f"| {summary}" in text, name


# Examples that the notes give as "`formula` is value", each written in the note word for word
# and solved here as a user would type it (NaN passed as the variable `nan`, as the notes say).
NOTE_EXAMPLES = [
    ("all", "all([True, nan])", "True"),
    ("all", "all([True, None])", "False"),
    ("any", "any([False, nan])", "True"),
    ("any", "any([False, None])", "False"),
    ("where_np", "where_np([True, nan, None], 1, 0)", "[1, 1, 0]"),
    ("where_np", "where_np(None, 1, 0)", "[]"),
    ("conditional", "conditional(nan, 1, 0)", "1"),
    ("conditional", "conditional(None, 1, 0)", "0"),
    ("filter", "filter([10, 20, 30], [1, 0, 1])", "[20, 10, 20]"),
    ("filter", "filter([10, 20, 30], [True, None, True] == True)", "[10, 30]"),
    ("floor", "floor(0.29, 2)", "0.28"),
    ("floor", "floor(4.35, 2)", "4.34"),
    ("floor", "floor(2.567, 2.5)", "2.56"),
    ("floor", "floor(2.567, 308)", "None"),
    ("ceil", "ceil(1.1, 2)", "1.11"),
    ("ceil", "ceil(0.07, 2)", "0.08"),
    ("ceil", "ceil(2.567, 2.5)", "2.57"),
    ("ceil", "ceil(2.567, 308)", "None"),
    ("fix", "fix(0.29, 2)", "0.28"),
    ("fix", "fix(-0.29, 2)", "-0.28"),
    ("fix", "fix(2.567, 2.5)", "2.56"),
    ("fix", "fix(2.567, 308)", "None"),
    ("round_down", "round_down(0.29, 2)", "0.28"),
    ("round_down", "round_down(4.35, 2)", "4.34"),
    ("round_down", "round_down(2.567, 2.5)", "2.5646071823965553"),
    ("round_down", "round_down(2.567, 308)", "None"),
    ("round_up", "round_up(1.1, 2)", "1.11"),
    ("round_up", "round_up(0.07, 2)", "0.08"),
    ("round_up", "round_up(2.567, 2.5)", "2.5677694600567236"),
    ("round_up", "round_up(2.567, 308)", "None"),
    ("average", "average([1, 2, 3], [3e-10, 1e-10, 1e-10])", "2.0"),
    ("average", "average([1, 2, 3], [1e-08, 0, 0])", "2.0"),
    ("average", "average([1, 2, 3], [2e-08, 0, 0])", "1.0"),
]


@pytest.mark.parametrize("name, formula, shown", NOTE_EXAMPLES,
                         ids=[f"{name}:{formula}" for name, formula, _ in NOTE_EXAMPLES])
def test_note_examples_hold(name, formula, shown):
    assert f"`{formula}` is {shown}" in load_tool().NOTES[name]
    with np.errstate(all="ignore"):  # numpy's RuntimeWarning for a product beyond the doubles
        assert str(expression.Expression().solve(formula, {"nan": np.nan})) == shown


@pytest.mark.parametrize("name", ["floor", "ceil", "fix", "round_down", "round_up"])
@pytest.mark.parametrize("precision", [309, 400])
def test_precisions_past_the_doubles_raise_as_the_notes_say(name, precision):
    assert '309 places on it raises OverflowError "int too large' in load_tool().NOTES[name]
    with pytest.raises(OverflowError, match="^int too large to convert to float$"):
        expression.Expression().solve(f"{name}(2.567, {precision})", {})
    with np.errstate(all="ignore"):
        assert expression.Expression().solve(f"{name}(2.567, -324)", {}) is None
