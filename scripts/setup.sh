#!/usr/bin/env bash
# Creates .venv/ at the repository root with CPython 3.10, installs the pinned
# packages and builds and installs the project (C++ module included).
# Safe to run again: packages are reinstalled only when requirements.txt
# changes, the package only when a source, build file or pin changed, and the
# C++ build is incremental.
# FXLINK_WERROR=1 builds with compiler warnings as errors (CI does).
# FXLINK_SANITIZE=1 sets up .venv-sanitize/ instead, with the module and the
# channel built under AddressSanitizer and UBSan (scripts/sanitize.sh).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

on() { case "${1:-0}" in 1 | ON | on | true | yes) return 0 ;; *) return 1 ;; esac }
# The build folder stays in build/, so later builds are incremental and the
# modules' debug information is kept (a plain `pip install .` builds in a
# temporary folder).
BUILD_ARGS=(-C cmake.define.FXLINK_WERROR=OFF)
if on "${FXLINK_WERROR:-}"; then BUILD_ARGS=(-C cmake.define.FXLINK_WERROR=ON); fi
if on "${FXLINK_SANITIZE:-}"; then
    VENV="$ROOT/.venv-sanitize"
    LOG="$ROOT/build/setup-sanitize.log"
    BUILD_ARGS+=(-C cmake.define.FXLINK_SANITIZE=ON -C "build-dir=build/sanitize-{wheel_tag}")
    # The interpreter is not instrumented: the sanitizer runtime is preloaded.
    # The C++ runtime after the sanitizer's, so that C++ exceptions work (scripts/sanitize.sh).
    RUN_ENV=(env LD_PRELOAD="$(c++ -print-file-name=libasan.so) $(c++ -print-file-name=libstdc++.so.6)"
        ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc)
else
    BUILD_ARGS+=(-C "build-dir=build/{wheel_tag}")
    VENV="$ROOT/.venv"
    LOG="$ROOT/build/setup.log"
    RUN_ENV=()
fi

is_py310() { "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 10) else 1)' >/dev/null 2>&1; }

find_python310() {
    local candidates=()
    [[ -n "${PYTHON310:-}" ]] && candidates+=("$PYTHON310")
    command -v python3.10 >/dev/null 2>&1 && candidates+=("$(command -v python3.10)")
    local root="${PYENV_ROOT:-$HOME/.pyenv}"
    command -v pyenv >/dev/null 2>&1 && root="$(pyenv root)"
    local p
    for p in "$root"/versions/3.10.*/bin/python3.10 /usr/local/bin/python3.10 /usr/bin/python3.10; do
        [[ -x "$p" ]] && candidates+=("$p")
    done
    for p in "${candidates[@]}"; do
        if is_py310 "$p"; then echo "$p"; return 0; fi
    done
    return 1
}

if [[ -x "$VENV/bin/python" ]] && ! is_py310 "$VENV/bin/python"; then
    echo "setup: $VENV is not a Python 3.10 environment; recreating it" >&2
    rm -rf "$VENV"
fi
if [[ ! -x "$VENV/bin/python" ]]; then
    if ! PY="$(find_python310)"; then
        echo "setup: error: fxlink needs CPython 3.10 and none was found." >&2
        echo "setup: install it (for example 'pyenv install 3.10') or set PYTHON310=/path/to/python3.10." >&2
        exit 1
    fi
    echo "setup: creating $VENV with $PY"
    "$PY" -m venv "$VENV"
fi

STAMP="$VENV/.requirements.sha256"
WANT="$(sha256sum requirements.txt | cut -d' ' -f1)"
if [[ ! -f "$STAMP" || "$(cat "$STAMP")" != "$WANT" ]]; then
    echo "setup: installing pinned packages"
    "$VENV/bin/python" -m pip install --disable-pip-version-check -q pip==24.3.1
    "$VENV/bin/python" -m pip install --disable-pip-version-check -q -r requirements.txt
    echo "$WANT" >"$STAMP"
fi
"$VENV/bin/python" scripts/check_pins.py "$ROOT"

# The package is rebuilt only when a source, build file, pin or build option
# changed since the last set-up that ended well (or the module no longer imports).
build_stamp() {
    git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1 || return 1
    {
        echo "${BUILD_ARGS[*]}"
        "$VENV/bin/python" -c 'import sys; print(sys.version, sys.executable)'
        git -C "$ROOT" ls-files -z --cached --others --exclude-standard -- \
            libs platform cmake CMakeLists.txt pyproject.toml requirements.txt scripts/setup.sh |
            (xargs -0 sha256sum -- 2>/dev/null || true)
    } | sha256sum | cut -d' ' -f1
}
imports() { "${RUN_ENV[@]}" "$VENV/bin/python" -c "import orvane.libs.fxlink" >/dev/null 2>&1; }

BUILD_STAMP="$VENV/.build.sha256"
WANT_BUILD="$(build_stamp || true)"
if [[ -n "$WANT_BUILD" && -f "$BUILD_STAMP" && "$(cat "$BUILD_STAMP")" == "$WANT_BUILD" ]] && imports; then
    echo "setup: the package is up to date"
    exit 0
fi
rm -f "$BUILD_STAMP"

# The whole build output goes to a log; the terminal gets the build tool's
# counter about every tenth of the way, and the errors if the build fails.
mkdir -p "$ROOT/build"
echo "setup: building and installing the package (log: ${LOG#"$ROOT"/})"
progress() {
    local line shown=-1 tenth
    while IFS= read -r line; do
        if [[ $line =~ ^[[:space:]]*\[([0-9]+)/([0-9]+)\]\ (Building|Linking) ]]; then
            tenth=$((BASH_REMATCH[1] * 10 / BASH_REMATCH[2]))
            if ((tenth > shown)); then
                shown=$tenth
                echo "setup: build step ${BASH_REMATCH[1]} of ${BASH_REMATCH[2]}"
            fi
        fi
    done
}
if ! "$VENV/bin/python" -m pip install --disable-pip-version-check -v --no-build-isolation --no-deps \
    "${BUILD_ARGS[@]}" . 2>&1 | tee "$LOG" | progress; then
    echo "setup: error: the build failed; its errors (whole output in $LOG):" >&2
    grep -E -m 40 'error|FAILED' "$LOG" >&2 || tail -n 40 "$LOG" >&2
    exit 1
fi
if ! imports; then
    echo "setup: error: the installed module does not import:" >&2
    "${RUN_ENV[@]}" "$VENV/bin/python" -c "import orvane.libs.fxlink" >/dev/null
    exit 1
fi
if [[ -n "$WANT_BUILD" ]]; then echo "$WANT_BUILD" >"$BUILD_STAMP"; fi
echo "setup: done"
