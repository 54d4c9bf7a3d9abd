"""Checks that every C++ source of the build compiles on its own, and that a
unity build compiles however its batches fall:

- each .cpp is syntax-checked alone (g++ -fsyntax-only) with the include
  paths, defines and options its target is built with, read from the build's
  compile_commands.json, without the precompiled header and outside the unity
  batches, so that a unit that leans on what a batch-mate or the precompiled
  header includes fails here;
- the units of each unity-built target are syntax-checked together, as one
  batch of them all, so that two units whose names of internal linkage meet
  fail here, before a new file shifts the batches and puts them together.

The checks run in parallel.

    python scripts/check_units.py [--build DIR] [--jobs N] [FILE ...]

DIR is the build folder that holds compile_commands.json (default: the one
scripts/setup.sh made under build/). FILEs, when given, limit the check to
those sources (and leave out the batches of all units). Exit status 1 when a
check fails, with its errors printed.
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


def checks_of(build):
    """(units, batches): (source, argv) for every unit of the build, unity
    batches expanded, and (batch file, argv) for one batch of all the units of
    each unity-built target, in the build's order."""
    units, targets = [], {}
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
        check = [argv[0], *flags, "-fsyntax-only", "-x", "c++"]
        sources = [source]
        if "Unity" in source.parts:
            sources = [Path(p).resolve() for p in UNITY_INCLUDE.findall(source.read_text())]
            targets.setdefault(source.parent, (check, []))[1].extend(sources)
        units.extend((s, [*check, str(s)]) for s in sources)
    batches = []
    for folder, (check, sources) in sorted(targets.items()):
        batch = folder / "all_units.cxx"
        batch.write_text("".join(f'#include "{s}"\n' for s in sources))
        batches.append((batch, [*check, str(batch)]))
    return units, batches


def shown(path):
    path = Path(path)
    return path.relative_to(ROOT) if path.is_relative_to(ROOT) else path


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", type=Path)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("files", nargs="*", type=Path)
    args = parser.parse_args()
    units, batches = checks_of(args.build or default_build())
    if args.files:
        wanted = {f.resolve() for f in args.files}
        units, batches = [u for u in units if u[0] in wanted], []
    if not units:
        sys.exit("check_units: no units to check")

    def check(job):
        source, argv = job
        done = subprocess.run(argv, capture_output=True, text=True, cwd=ROOT)
        return source, done.returncode, done.stderr

    failed = 0
    with ThreadPoolExecutor(args.jobs) as pool:
        # The batches first: each is the longest single check.
        for n, (source, code, errors) in enumerate(pool.map(check, batches + units)):
            if code != 0:
                failed += 1
                what = "does not compile on its own" if n >= len(batches) else "(all the target's units) does not compile"
                print(f"--- {shown(source)} {what}:\n{errors}", end="")
    if failed:
        print(f"check_units: {failed} of {len(batches) + len(units)} checks fail", file=sys.stderr)
        return 1
    print(f"check_units: {len(units)} units compile on their own" +
          (f", and together in one batch per unity target ({len(batches)})" if batches else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
