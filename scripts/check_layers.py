"""Checks that the module's areas include only from their own layer and the
layers below it, so that no area reaches up:

    records/keys   the key table (below everything)
    foundation     code tables, log, threads, binding and value helpers
    records        record helpers shared by the sessions
    trader, marketdata   the live sessions (neither includes the other)
    backtest       the backtest, built on the live session's code
    (top)          module.cpp and the class assembler beside it

    python scripts/check_layers.py [libs/fxlink]

Prints each include that reaches up and exits 1 if there is any.
"""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# area -> the areas it may include (its own included)
ALLOWED = {
    "records/keys": {"records/keys"},
    "foundation": {"records/keys", "foundation", "kelchannel"},
    "records": {"records/keys", "foundation", "records"},
    "marketdata": {"records/keys", "foundation", "records", "marketdata"},
    "trader": {"records/keys", "foundation", "records", "trader"},
    "backtest": {"records/keys", "foundation", "records", "trader", "kelchannel", "backtest"},
}


def area_of(path):
    """The area of a path relative to the module folder; None for the top."""
    parts = Path(path).parts
    if len(parts) < 2:
        return None
    if parts[0] == "records" and parts[1] == "keys" or path in ("records/keys.h", "records/keys.cpp"):
        return "records/keys"
    return parts[0]


def main():
    module = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "libs" / "fxlink"
    reaching = []
    for source in sorted(module.rglob("*")):
        if source.suffix not in (".cpp", ".h", ".def") or not source.is_file():
            continue
        name = source.relative_to(module).as_posix()
        area = area_of(name)
        if area is None:
            continue
        for included in INCLUDE.findall(source.read_text(encoding="utf-8")):
            target = area_of(included) if "/" in included else None
            if target is None and "/" not in included:
                continue  # a header of the platform or the system
            if target not in ALLOWED[area]:
                reaching.append(f"{name}: includes {included} ({area} may not use {target or 'the top'})")
    for line in reaching:
        print(line)
    if reaching:
        print(f"check_layers: {len(reaching)} includes reach up", file=sys.stderr)
        return 1
    print("check_layers: no area includes from above its layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
