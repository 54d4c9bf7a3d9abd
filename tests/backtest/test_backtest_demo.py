"""The backtest demo runs to its summary and gives the same orders and fill
rows on every run."""

import os
import re
import subprocess
import sys

import polars

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "backtest_demo.py")
# Result columns that the quote thread's marking can move between the fill
# of an order and the next quote.
STABLE = ["ctp_datetime", "TradingDay", "InstrumentID", "Direction", "CombOffsetFlag", "LimitPrice", "VolumeTraded",
          "win", "profit", "CloseProfit", "Commission"]


def run_demo(directory):
    done = subprocess.run([sys.executable, DEMO, str(directory)], capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_two_demo_runs_agree(tmp_path):
    outputs, orders, fills = [], [], []
    for n in range(2):
        directory = tmp_path / f"run{n}"
        outputs.append(run_demo(directory))
        orders.append((directory / "logs" / "demo" / "order.csv").read_text(encoding="utf-8"))
        result = polars.read_csv(directory / "backtest_result.csv")
        fills.append(result.filter(polars.col("CombOffsetFlag").is_not_null()).select(STABLE))
    out = outputs[0]
    assert "回测行情发送完毕,数据总量:2160," in out and "回测结果:\n{'期初权益': 1000000.0" in out
    fills_table = out[out.index("\nfills\n"):out.index("\naccount at the end\n")]
    assert len(re.findall(r"\n\s+0_0_\d+\s+2026\d{4}\s+\S+\s+(buy|sell)\s", fills_table)) == 8
    assert "refused" not in out
    assert {"SHFE", "DCE"} <= set(polars.read_csv(tmp_path / "run0" / "logs" / "demo" / "order.csv")["ExchangeID"])
    assert orders[0] == orders[1] and "trades_list" not in orders[0].splitlines()[0]
    assert fills[0].height == 8 and fills[0].equals(fills[1])
