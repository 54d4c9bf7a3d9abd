import os
import re
import subprocess
import sys
from pathlib import Path


def test_module_sits_in_the_package_libs_directory():
    import orvane
    import orvane.libs.fxlink as fxlink

    assert Path(fxlink.__file__).parent == Path(orvane.__file__).parent / "libs"


def test_package_imports_in_a_fresh_interpreter():
    done = subprocess.run([sys.executable, "-c", "import orvane.libs.fxlink"], capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr


ROOT = Path(__file__).resolve().parent.parent


def _installed_modules():
    import orvane

    modules = sorted(Path(orvane.__file__).parent.rglob("*.so"))
    assert {m.name.split(".")[0] for m in modules} >= {"fxlink", "_kelchannel"}
    return modules


def _readelf(*args):
    return subprocess.run(["readelf", *args], capture_output=True, text=True, check=True, timeout=60).stdout


def _sanitized(module):
    return "libasan" in _readelf("-d", str(module))


def test_installed_modules_carry_no_debug_sections_but_a_debug_link():
    for module in _installed_modules():
        sections = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", _readelf("-S", "-W", str(module)), re.M)
        debug = [s for s in sections if s.startswith(".debug")]
        if _sanitized(module):
            # Sanitizer reports symbolise from the module itself (scripts/sanitize.sh).
            assert ".debug_line" in debug, (module, sections)
            continue
        assert ".text" in sections and ".gnu_debuglink" in sections, (module, sections)
        assert debug == [], module
        assert module.stat().st_size < 20_000_000, module


def test_gdb_symbolises_a_backtrace_with_the_build_folder_debug_files():
    # As the README tells a developer: the build folder's debug/ as gdb's
    # debug-file directory; the installed, stripped module is what runs.
    import orvane.libs.fxlink as fxlink

    if _sanitized(Path(fxlink.__file__)):
        folder = "/usr/lib/debug"
    else:
        build_id = re.search(r"Build ID: (\w+)", _readelf("-n", fxlink.__file__)).group(1)
        folders = [d for d in ROOT.glob("build/*/debug")
                   if (d / ".build-id" / build_id[:2] / f"{build_id[2:]}.debug").exists()]
        assert folders, f"no debug file for build id {build_id} under {ROOT / 'build'}"
        folder = folders[0]
    # Under scripts/sanitize.sh the sanitizer runtime is preloaded: gdb itself
    # hangs with it, so only the program that gdb runs is given it.
    env = dict(os.environ)
    preload = env.pop("LD_PRELOAD", None)
    preload_args = ["-iex", f"set environment LD_PRELOAD {preload}"] if preload else []
    done = subprocess.run(
        ["gdb", "-batch", "-nx", "-iex", f"set debug-file-directory {folder}", *preload_args, "-ex",
         "set breakpoint pending on", "-ex", "break fxlink::keys::init", "-ex", "run", "-ex", "bt", "--args",
         sys.executable, "-c", "import orvane.libs.fxlink"], capture_output=True, text=True, timeout=240,
        stdin=subprocess.DEVNULL, env=env)
    assert re.search(r"fxlink::keys::init\s*\(\) at \S*records/keys(\.cpp|/\w+\.def):\d+", done.stdout), done.stdout + done.stderr
    assert re.search(r" at \S*foundation/import_sequence\.cpp:\d+", done.stdout), done.stdout
