"""Checks that pyproject.toml pins its build tools and dependencies exactly as
requirements.txt does: the set-up installs requirements.txt and builds without
isolation, so a pin that differs between the two would build with one version
and declare another.

    python scripts/check_pins.py [ROOT]

Exits 1 and names every disagreement.
"""

import re
import sys
from pathlib import Path

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10
    import tomli as tomllib


def normalise(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def pins(lines, where):
    """name -> version of exact pins; other forms are reported as problems."""
    found, problems = {}, []
    for line in lines:
        spec = line.split("#", 1)[0].split(";", 1)[0].strip()
        if not spec:
            continue
        m = re.fullmatch(r"([A-Za-z0-9][A-Za-z0-9._-]*)\s*==\s*([^\s,]+)", spec)
        if m is None:
            problems.append(f"{where}: {spec!r} is not an exact pin (name==version)")
            continue
        found[normalise(m.group(1))] = m.group(2)
    return found, problems


def check(root):
    root = Path(root)
    project = tomllib.loads((root / "pyproject.toml").read_text(encoding="utf-8"))
    declared = list(project.get("build-system", {}).get("requires", []))
    declared += list(project.get("project", {}).get("dependencies", []))
    wanted, problems = pins(declared, "pyproject.toml")
    installed, more = pins((root / "requirements.txt").read_text(encoding="utf-8").splitlines(), "requirements.txt")
    problems += more
    for name, version in sorted(wanted.items()):
        have = installed.get(name)
        if have is None:
            problems.append(f"pyproject.toml pins {name}=={version}; requirements.txt does not list it")
        elif have != version:
            problems.append(f"pyproject.toml pins {name}=={version}; requirements.txt pins {name}=={have}")
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else Path(__file__).resolve().parent.parent
    problems = check(root)
    for p in problems:
        print(f"pins: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
