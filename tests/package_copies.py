"""Copies of the installed package, and fresh interpreters to import them in,
for tests that change files next to the module (deployment files, bindings)."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import orvane

PACKAGE_DIR = Path(orvane.__file__).parent


def _link_or_copy(source, target):
    # Hard-link the built modules where the file system allows, so each copy
    # costs no disk.
    if source.endswith(".so"):
        try:
            os.link(source, target)
            return target
        except OSError:
            pass
    return shutil.copy2(source, target)


def make_package_copy(root, leave_out=()):
    """A copy of the installed package under root/orvane. Returns root."""
    target = root / "orvane"
    shutil.copytree(PACKAGE_DIR, target, ignore=shutil.ignore_patterns("__pycache__", "logs", *leave_out),
                    copy_function=_link_or_copy)
    return root


def run_python(code, *, path_first=None, cwd=None, timeout=120):
    """Runs code in a fresh interpreter; path_first goes first on sys.path."""
    prefix = f"import sys; sys.path.insert(0, {str(path_first)!r})\n" if path_first else ""
    return subprocess.run([sys.executable, "-c", prefix + code], capture_output=True, text=True, timeout=timeout,
                          cwd=cwd)
