#!/usr/bin/env bash
# Sets up .venv/ (scripts/setup.sh) and runs the backtest demo on the engine's
# sample data; an optional argument names the directory of its files.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
cd "$ROOT"
exec "$ROOT/.venv/bin/python" examples/backtest_demo.py "$@"
