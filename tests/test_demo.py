"""The demo: a client of both sessions against the simulated broker, run as
a new user runs it."""

import os
import re
import subprocess
import sys
from pathlib import Path

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"


def test_the_demo_shows_the_books_and_a_quote_and_ends_without_a_failure_line(tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, str(DEMO)], capture_output=True, timeout=120, env=env)
    out, err = done.stdout.decode("utf-8"), done.stderr.decode("utf-8")
    assert done.returncode == 0, (out[-3000:], err[-3000:])
    # Positions by their held volumes and prices, money rounded to cents.
    positions = out[out.index("\npositions\n"):]
    assert re.search(r"\n\s+rb2705\s+long\s+\d+\s+\d+\s+\d+(\.\d+)?\s+[\d,]+\.\d\d\s+-?[\d,]+\.\d\d\n", positions)
    # The position read after the order's trade push holds the fill.
    assert "position of rb2705: long 4 (today 1), short 0\n" in out
    assert re.search(r"\nquote of \S+ at \d\d:\d\d:\d\d: last [\d.]+, bid [\d.]+ x \d+, ask [\d.]+ x \d+\n", out)
    # A clean run prints no line that reads as a failure: none of a connection lost to the broker's stop,
    # none of a query left behind at the release; the folder is gone.
    assert not re.search(r"失败|错误|未发送|异常|超时", out), re.findall(r".*(?:失败|错误|未发送|异常|超时).*", out)
    assert "Traceback" not in err
    assert list(tmp_path.iterdir()) == []
