"""Build cost of the C++ modules: the CPU time (user + sys, of every compiler
and linker process) and the wall time of a clean build, of a rebuild after
touching one .cpp file and after touching a keys file, and how many build
steps touching each keys file costs. The clean build's CPU time should be at
most half of that of a build without precompiled headers.

    .venv/bin/python bench/bench_build.py [--against REV] [--no-unity] [--jobs N]

The work tree's files (tracked and new) are built in a temporary folder, as
scikit-build-core configures them (RelWithDebInfo, warnings as errors).
--against REV builds that commit's sources the same way in the same sitting
(one after the other), so the ratio is taken at the same machine load.
--no-unity also builds the work tree without the unity batches
(FXLINK_UNITY_BUILD=OFF), to show what the batches save.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import cmake
import ninja
import pybind11

ROOT = Path(__file__).resolve().parent.parent
CMAKE = Path(cmake.CMAKE_BIN_DIR) / "cmake"
NINJA = Path(ninja.BIN_DIR) / "ninja"
ONE_CPP = "libs/fxlink/trader/orders/order_checks.cpp"


def export_tree(rev, target):
    """The sources of REV, or of the work tree (rev None), under target."""
    target.mkdir(parents=True)
    if rev is None:
        names = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=ROOT,
                               capture_output=True, check=True).stdout.decode().split("\0")
        for name in filter(None, names):
            source = ROOT / name
            if source.is_file():
                (target / name).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(source, target / name)
    else:
        archive = subprocess.run(["git", "archive", rev], cwd=ROOT, capture_output=True, check=True).stdout
        subprocess.run(["tar", "-x", "-C", str(target)], input=archive, check=True)


def timed(cmd):
    """(cpu seconds, wall seconds) of cmd and every process it waited for."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    err = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{' '.join(map(str, cmd))} failed:\n{err.decode(errors='replace')[-4000:]}")
    return usage.ru_utime + usage.ru_stime, time.monotonic() - start


def units_including(build, path):
    """How many units touching path rebuilds (from the build's dependency log)."""
    out = subprocess.run([NINJA, "-C", build, "-t", "deps"], capture_output=True, text=True, check=True).stdout
    count, wanted = 0, str(path.resolve())
    for block in out.split("\n\n"):
        lines = block.strip().splitlines()
        if lines and lines[0].split(":")[0].endswith(".o") and any(
                str(Path(build, line.strip()).resolve()) == wanted for line in lines[1:]):
            count += 1
    return count


def measure(label, source, build, jobs, unity=True):
    subprocess.run([CMAKE, "-S", source, "-B", build, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={NINJA}",
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DSKBUILD=2", f"-DPython_EXECUTABLE={sys.executable}",
                    f"-Dpybind11_DIR={pybind11.get_cmake_dir()}", "-DFXLINK_WERROR=ON",
                    f"-DFXLINK_UNITY_BUILD={'ON' if unity else 'OFF'}"], check=True, capture_output=True)
    build_cmd = [NINJA, "-C", build, f"-j{jobs}"]
    result = {"clean": timed(build_cmd)}
    (source / ONE_CPP).touch()
    result["one .cpp"] = timed(build_cmd)
    keys_files = sorted((source / "libs/fxlink/records").glob("**/*.def"))
    # The file that holds the order keys: the one keys file before the split.
    order_keys = next((f for f in keys_files if f.name == "orders.def"), keys_files[0])
    order_keys.touch()
    result[f"keys ({order_keys.name})"] = timed(build_cmd)
    result["steps"] = {f.relative_to(source / "libs/fxlink/records").as_posix(): units_including(build, f)
                       for f in keys_files if f.name != "all.def"}
    units = sum(1 for _ in (source / "libs").rglob("*.cpp")) + sum(1 for _ in (source / "platform/native").rglob("*.cpp"))
    print(f"{label}: {units} units")
    for name, value in result.items():
        if name == "steps":
            print("  units rebuilt after touching a keys file: " + ", ".join(f"{k} {n}" for k, n in value.items()))
        else:
            print(f"  {name:18} cpu {value[0]:8.1f} s   wall {value[1]:7.1f} s")
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--against", metavar="REV", help="also build this commit, for side-by-side ratios")
    parser.add_argument("--no-unity", action="store_true", help="also build the work tree without unity batches")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    args = parser.parse_args()
    print(f"load average at the start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; -j{args.jobs}")
    with tempfile.TemporaryDirectory(prefix="bench_build_") as tmp:
        tmp = Path(tmp)
        runs = [("work tree", None, True)] + ([(args.against, args.against, True)] if args.against else [])
        if args.no_unity:
            runs.append(("work tree without unity batches", None, False))
        results = {}
        for n, (label, rev, unity) in enumerate(runs):
            folder = tmp / str(n)
            export_tree(rev, folder / "src")
            results[label] = measure(label, folder / "src", folder / "build", args.jobs, unity)
            shutil.rmtree(folder)
        for other, _, _ in runs[1:]:
            for name in ("clean", "one .cpp"):
                ratio = results["work tree"][name][0] / results[other][name][0]
                print(f"cpu ratio, work tree / {other}, {name}: {ratio:.2f}")
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
