"""Checks that every C++ source of the build compiles on its own: each .cpp
is syntax-checked alone (g++ -fsyntax-only) with the include paths, defines
and options its target is built with, read from the build's
compile_commands.json, without the precompiled header and outside the unity
batches, so that a unit that leans on what a batch-mate or the precompiled
header includes fails here. The units run in parallel.

    python scripts/check_units.py [--build DIR] [--jobs N] [FILE ...]

DIR is the build folder that holds compile_commands.json (default: the one
scripts/setup.sh made under build/). FILEs, when given, limit the check to
those sources. Exit status 1 when a unit fails, with its errors printed.
"""

import argparse
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
UNITY_INCLUDE = re.compile(r'^#include "([^"]+\.cpp)"', re.M)


def default_build():
    found = [p.parent for p in (ROOT / "build").glob("*/compile_commands.json") if not p.parent.name.startswith("sanitize")]
    if not found:
        sys.exit("check_units: no compile_commands.json under build/; run scripts/setup.sh first")
    return max(found, key=lambda p: (p / "compile_commands.json").stat().st_mtime)


def unit_commands(build):
    """(source, argv) for every unit of the build, unity batches expanded."""
    units = []
    for entry in json.loads((build / "compile_commands.json").read_text()):
        argv = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        source = Path(entry["directory"], entry["file"]).resolve()
        # The options but the output, the dependency files, the precompiled
        # header and the source itself.
        flags, rest = [], iter(argv[1:])
        for arg in rest:
            if arg in ("-o", "-include", "-MF", "-MT", "-MQ"):
                next(rest, None)
            elif arg not in ("-c", "-Winvalid-pch", "-MD", "-MMD") and arg != entry["file"]:
                flags.append(arg)
        sources = [source]
        if "Unity" in source.parts:
            sources = [Path(p).resolve() for p in UNITY_INCLUDE.findall(source.read_text())]
        for s in sources:
            units.append((s, [argv[0], *flags, "-fsyntax-only", "-x", "c++", str(s)]))
    return units


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", type=Path)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("files", nargs="*", type=Path)
    args = parser.parse_args()
    units = unit_commands(args.build or default_build())
    if args.files:
        wanted = {f.resolve() for f in args.files}
        units = [u for u in units if u[0] in wanted]
    if not units:
        sys.exit("check_units: no units to check")

    def check(unit):
        source, argv = unit
        done = subprocess.run(argv, capture_output=True, text=True, cwd=ROOT)
        return source, done.returncode, done.stderr

    failed = 0
    with ThreadPoolExecutor(args.jobs) as pool:
        for source, code, errors in pool.map(check, units):
            if code != 0:
                failed += 1
                print(f"--- {source.relative_to(ROOT)} does not compile on its own:\n{errors}", end="")
    if failed:
        print(f"check_units: {failed} of {len(units)} units do not compile on their own", file=sys.stderr)
        return 1
    print(f"check_units: {len(units)} unit{'s' if len(units) != 1 else ''} compile on their own")
    return 0


if __name__ == "__main__":
    sys.exit(main())
