#!/usr/bin/env bash
# Maintainer's check: builds the module and the channel with
# -fsanitize=address,undefined into .venv-sanitize/ (its own build folder) and
# runs the test suite there. The interpreter is not instrumented, so the
# sanitizer runtime is preloaded and Python's allocator is replaced by malloc,
# which lets AddressSanitizer see every object the C++ code touches.
#
#     scripts/sanitize.sh [PYTEST ARGS ...]      e.g. scripts/sanitize.sh tests/marketdata
#
# Reports go to build/sanitize-reports/ (one file per reporting process) and
# are printed at the end; the script exits 1 when the tests fail or when any
# report was written.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
# The instrumented compiles are large: four at a time unless told otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}"
FXLINK_SANITIZE=1 "$ROOT/scripts/setup.sh" || exit 1

REPORTS="$ROOT/build/sanitize-reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"

# The C++ runtime is preloaded after the sanitizer's: the interpreter does
# not link it, and without it the sanitizer finds no __cxa_throw to wrap, so
# the first C++ exception that our code throws would abort the process.
ASAN_LIB="$(c++ -print-file-name=libasan.so)"
CXX_LIB="$(c++ -print-file-name=libstdc++.so.6)"
for lib in "$ASAN_LIB" "$CXX_LIB"; do
    if [[ ! -f "$lib" ]]; then
        echo "sanitize: the compiler has no $(basename "$lib") ($lib)" >&2
        exit 1
    fi
done
export LD_PRELOAD="$ASAN_LIB $CXX_LIB"
export ASAN_OPTIONS="detect_leaks=0:log_path=$REPORTS/asan"
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$REPORTS/ubsan"
export PYTHONMALLOC=malloc

"$ROOT/.venv-sanitize/bin/python" -m pytest -n "${FXLINK_TEST_WORKERS:-4}" --dist loadfile "$@"
status=$?

shopt -s nullglob
found=("$REPORTS"/*)
if [[ ${#found[@]} -gt 0 ]]; then
    echo "sanitize: ${#found[@]} report file(s) in $REPORTS:" >&2
    for f in "${found[@]}"; do
        echo "==== $f" >&2
        cat "$f" >&2
    done
    exit 1
fi
echo "sanitize: no sanitizer reports"
exit "$status"
