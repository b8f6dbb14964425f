"""Prints the lowest versions that pyproject.toml allows, one pip requirement a line: every
`>=X` floor of the build requirements, the dependencies and the given extras becomes `==X`.

    python tools/floor_pins.py test > floors.txt && pip install -r floors.txt

A requirement without a floor is an error: the lowest version it allows is not written down.
"""

import re
import sys
import tomllib
from pathlib import Path

PYPROJECT = Path(__file__).resolve().parent.parent / "pyproject.toml"
# name, optional [extras], then the version clauses
REQUIREMENT = re.compile(r"^\s*([A-Za-z0-9_.-]+)\s*(\[[^\]]*\])?\s*(.*)$")


def floor_pin(requirement: str) -> str:
    match = REQUIREMENT.match(requirement)
    if match is None:
        raise SystemExit(f"floor_pins: cannot read the requirement {requirement!r}")
    name, extras, clauses = match.group(1), match.group(2) or "", match.group(3)
    floors = [c.strip()[2:].strip() for c in clauses.split(",") if c.strip().startswith(">=")]
    if len(floors) != 1:
        raise SystemExit(f"floor_pins: {requirement!r} has no single '>=' floor")
    return f"{name}{extras}=={floors[0]}"


def main(extras: list[str]) -> None:
    project = tomllib.loads(PYPROJECT.read_text())
    requirements = list(project["build-system"]["requires"]) + project["project"]["dependencies"]
    for extra in extras:
        requirements += project["project"]["optional-dependencies"][extra]
    pins: dict[str, str] = {}
    for requirement in requirements:
        pin = floor_pin(requirement)
        key = pin.split("[")[0].split("=")[0].lower()
        if pins.setdefault(key, pin) != pin:
            raise SystemExit(f"floor_pins: two floors for {key}: {pins[key]} and {pin}")
    print("\n".join(pins.values()))


if __name__ == "__main__":
    main(sys.argv[1:])
