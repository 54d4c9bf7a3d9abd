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


ONE_STRATEGY = DEMO.parent / "one_strategy.py"
ORDER_ROW = r"(?m)^ +\d+_\d+_\d+ +\d{8} \d\d:\d\d:\d\d +(?:buy|sell) +(?:open|close) +[\d.]+ +1 +[\d.]+$"


def _run(tmp_path, *args):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, str(ONE_STRATEGY), *args], capture_output=True, timeout=180, env=env)
    out, err = done.stdout.decode("utf-8"), done.stderr.decode("utf-8")
    assert done.returncode == 0, (out[-3000:], err[-3000:])
    assert "Traceback" not in err and not re.search(r"失败|错误|未发送|异常|超时|refused", out), out[-3000:]
    return out


def test_one_strategy_trades_as_a_backtest_and_live_with_the_same_tables(tmp_path):
    files = tmp_path / "backtest"
    out = _run(tmp_path, "backtest", str(files))
    orders = out[out.index("\nbacktest: the strategy's orders on m2605\n"):]
    assert len(re.findall(ORDER_ROW, orders)) == 23
    # The replay is in lock step: the strategy sees every quote of its instrument and ends as it always does.
    assert re.search(r"\nbacktest: the run\n.*\n.*\n\s+240\s+23\s+23\s+1\s+1,000,215\.50\s+34\.50\n", out)
    assert (files / "backtest_result.csv").is_file() and "回测结果:" in out

    out = _run(tmp_path, "live", "--seconds", "10")
    orders = out[out.index("\nlive: the strategy's orders on m2705\n"):]
    assert re.search(ORDER_ROW, orders), orders  # the moving market crossed the averages at least once
    run = re.search(r"\nlive: the run\n.*\n.*\n\s+(\d+)\s+(\d+)\s+(\d+)\s+-?[01]\s+[\d,]+\.\d\d\s+[\d,]+\.\d\d\n", out)
    quotes, sent, filled = map(int, run.groups())
    assert quotes >= 25 and sent >= filled >= 1, run.group(0)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["backtest"]  # the live run's folder is gone
