#!/usr/bin/env bash
# Formats every C++ file of the repository (libs/ and platform/native/) with the
# pinned clang-format of .venv/ (installed by scripts/setup.sh) and the style
# in .clang-format.
#
#     scripts/format.sh            reformat the files in place
#     scripts/format.sh --check    change nothing; list the files that differ, exit 1 if any
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
CLANG_FORMAT="$ROOT/.venv/bin/clang-format"
if [[ ! -x "$CLANG_FORMAT" ]]; then
    echo "format: $CLANG_FORMAT is missing; run scripts/setup.sh first" >&2
    exit 2
fi

# Tracked and new (not ignored) files that exist in the work tree.
FILES=()
while IFS= read -r f; do
    [[ -f "$f" ]] && FILES+=("$f")
done < <(git ls-files --cached --others --exclude-standard -- \
    'libs/*.cpp' 'libs/*.h' 'platform/native/*.cpp' 'platform/native/*.h' | sort -u)
if [[ ${#FILES[@]} -eq 0 ]]; then
    echo "format: no C++ files found" >&2
    exit 2
fi

case "${1:-}" in
    "")
        "$CLANG_FORMAT" --style=file -i "${FILES[@]}"
        ;;
    --check)
        # One run over every file; it names each misformatted line as
        # "<file>:<line>:<col>: error: code should be clang-formatted".
        if out="$("$CLANG_FORMAT" --style=file --dry-run --Werror "${FILES[@]}" 2>&1)"; then
            echo "format: ${#FILES[@]} C++ files formatted"
            exit 0
        fi
        differ="$(sed -n 's/^\(.*\):[0-9][0-9]*:[0-9][0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$out" | sort -u)"
        if [[ -z "$differ" ]]; then
            echo "format: $CLANG_FORMAT failed:" >&2
            echo "$out" >&2
            exit 2
        fi
        echo "format: $(wc -l <<<"$differ") of ${#FILES[@]} C++ files differ from $("$CLANG_FORMAT" --version):" >&2
        sed 's/^/  /' <<<"$differ" >&2
        echo "format: run scripts/format.sh to reformat them" >&2
        exit 1
        ;;
    *)
        echo "usage: scripts/format.sh [--check]" >&2
        exit 2
        ;;
esac
