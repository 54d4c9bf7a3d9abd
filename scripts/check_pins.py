"""Checks that pyproject.toml agrees with the exact pins of requirements.txt.

The set-up installs requirements.txt and builds without isolation, so each
build tool of pyproject.toml's build-system must be pinned there exactly as
requirements.txt pins it: a pin that differs would build with one version and
declare another. A runtime dependency of the package may instead name a
range, so that the package installs beside a user's own copy of it; the range
must admit the version that requirements.txt pins, the one the project is
built and tested with.

    python scripts/check_pins.py [ROOT]

Exits 1 and names every disagreement.
"""

import re
import sys
from pathlib import Path

from packaging.requirements import InvalidRequirement, Requirement

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10
    import tomli as tomllib


def normalise(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def requirements(lines, where, exact):
    """name -> (text, Requirement), and the problems: a line that does not parse, or
    with `exact` one that is not an exact pin (name==version)."""
    found, problems = {}, []
    for line in lines:
        spec = line.split("#", 1)[0].strip()
        if not spec:
            continue
        try:
            req = Requirement(spec)
        except InvalidRequirement:
            problems.append(f"{where}: {spec!r} is not a requirement")
            continue
        text = spec.split(";", 1)[0].strip()
        if exact and exact_version(req) is None:
            problems.append(f"{where}: {text!r} is not an exact pin (name==version)")
            continue
        found[normalise(req.name)] = (text, req)
    return found, problems


def exact_version(req):
    """The version of an exact pin (name==version), else None."""
    specs = list(req.specifier)
    if len(specs) == 1 and specs[0].operator == "==" and "*" not in specs[0].version:
        return specs[0].version
    return None


def check(root):
    root = Path(root)
    project = tomllib.loads((root / "pyproject.toml").read_text(encoding="utf-8"))
    tools, problems = requirements(project.get("build-system", {}).get("requires", []), "pyproject.toml", exact=True)
    runtime, more = requirements(project.get("project", {}).get("dependencies", []), "pyproject.toml", exact=False)
    problems += more
    pinned, more = requirements((root / "requirements.txt").read_text(encoding="utf-8").splitlines(),
                                "requirements.txt", exact=True)
    problems += more
    for name, (text, req) in sorted(tools.items()):
        have = pinned.get(name)
        if have is None:
            problems.append(f"pyproject.toml pins {text}; requirements.txt does not list it")
        elif exact_version(have[1]) != exact_version(req):
            problems.append(f"pyproject.toml pins {text}; requirements.txt pins {have[0]}")
    for name, (text, req) in sorted(runtime.items()):
        have = pinned.get(name)
        if have is None:
            problems.append(f"pyproject.toml requires {text}; requirements.txt does not pin it")
        elif not req.specifier:
            problems.append(f"pyproject.toml requires {text} without a version range; "
                            f"requirements.txt pins {have[0]}")
        elif not req.specifier.contains(exact_version(have[1]), prereleases=True):
            problems.append(f"pyproject.toml requires {text}, which does not admit requirements.txt's {have[0]}")
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else Path(__file__).resolve().parent.parent
    problems = check(root)
    for p in problems:
        print(f"pins: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
