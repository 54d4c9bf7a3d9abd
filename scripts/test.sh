#!/usr/bin/env bash
# Sets up .venv/ (scripts/setup.sh) and runs every test.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
cd "$ROOT"
exec "$ROOT/.venv/bin/python" -m pytest -n "${FXLINK_TEST_WORKERS:-4}" --dist loadfile "$@"
