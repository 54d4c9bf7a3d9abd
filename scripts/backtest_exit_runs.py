"""Runs scripts that end while a backtest session still has work in hand, each
many times as a process of its own, and counts how each ended: a backtest
must end by itself, never by a signal, and leave its order.csv whole.

    .venv/bin/python scripts/backtest_exit_runs.py [--runs N] [--parallel P] [MODE ...]

Modes (all by default):
  direct600     600 fills placed by direct insert_order calls, then the script ends
  threads2x300  two threads placing 300 fills each, then the script ends
  quotes600     as direct600 on a session that has a quote channel
  reqqueue240   240 fills ordered through Reqqueue while the sample engine
                replays; the script joins the replay thread, then ends
  midreplay     the script ends while its backtest is replaying (no fill pending)

Each run is checked: exit code 0, no "Fatal Python error" or traceback, and
an order.csv whose rows are the orders the run placed (modes that fill).
Prints one line per mode with its counts; exits 1 when any run failed.
"""

import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SCRIPT = r"""
import sys, threading
from datetime import datetime, timedelta
import polars
import orvane.libs.fxlink as fx
from orvane.backtest import BackTest, sample_backtest
from orvane.kelchannel import ThreadChan

base, mode = sys.argv[1], sys.argv[2]
T0 = datetime(2026, 1, 5, 9, 0)
INFOS = {"rb2605": {"ExchangeID": "SHFE", "ProductClass": "1", "OptionsType": "", "StrikePrice": 0.0,
                    "VolumeMultiple": 10, "PriceTick": 1.0, "InstLifePhase": "1", "OpenRatioByMoney": 0.1,
                    "OpenRatioByVolume": 0.0}}

def order(n):
    # Opens and closes in turn, so the account never runs dry.
    direction, offset = ("Buy", "Open") if n % 2 == 0 else ("Sell", "CloseToday")
    return {"InstrumentID": "rb2605", "ExchangeID": "SHFE", "Direction": direction, "Offset": offset, "Volume": 1,
            "LimitPrice": 3000.0 + n % 5, "_signal_quote": {"TradingDay": "20260105", "ctp_datetime": T0}}

def direct(api, count, start=0):
    for n in range(start, start + count):
        assert isinstance(api.insert_order(order(n)), dict)

def session(bt, **kw):
    notify = {"rtn_queue": ThreadChan(), "quote_queue": ThreadChan(), "ans_queue": ThreadChan()}
    kw.setdefault("Reqqueue", ThreadChan())
    api = fx.TraderBackTestApi("", "", "", bt, Notify=notify, Subscribequeue=ThreadChan(), flowfile=base, s="exit",
                               **kw)
    assert notify["ans_queue"].get(timeout=30) is True
    return api, notify

if mode in ("direct600", "threads2x300", "quotes600"):
    bt = BackTest(symbol_infos=INFOS, start_datetime=T0, end_datetime=T0, result_file=base, quote_dfs=[],
                  data_dfs=[])
    api, notify = session(bt, **({"quote_queue": ThreadChan()} if mode == "quotes600" else {}))
    if mode == "threads2x300":
        # Each thread opens and closes its own lots: 300 each, interleaved.
        threads = [threading.Thread(target=direct, args=(api, 300, 300 * k)) for k in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    else:
        direct(api, 600)
    print(f"placed {len(api._OrderDict)}", flush=True)  # one write: another thread may print meanwhile
elif mode == "reqqueue240":
    bt = sample_backtest(result_file=base, draw_line=False)
    commands = ThreadChan()
    api, notify = session(bt, Reqqueue=commands, quote_queue=ThreadChan())
    placed = 0
    while True:
        message = notify["quote_queue"].get(timeout=60)
        if "backtestfinished" in message:
            break
        quote = message["quote"]
        if placed < 240 and quote["InstrumentID"] == "rb2605":
            o = order(placed)
            o.update(reqfuncname="insert_order", ReqID=placed, LimitPrice=quote["LastPrice"], _signal_quote=quote)
            commands.put(o)
            notify["ans_queue"].get(timeout=60)
            placed += 1
        while not notify["rtn_queue"].empty():
            notify["rtn_queue"].get_nowait()
    api.testquote.join(60)
    print(f"placed {len(api._OrderDict)}", flush=True)  # one write: another thread may print meanwhile
else:  # midreplay
    steps = 300000
    stamps = [T0 + timedelta(seconds=i) for i in range(steps)]
    source = polars.DataFrame({"InstrumentID": ["rb2605"] * steps, "TradingDay": ["20260105"] * steps,
                               "datetime": stamps, "ctp_datetime": stamps,
                               "LastPrice": [3000.0 + i % 7 for i in range(steps)], "Volume": list(range(1, steps + 1))})
    bt = BackTest(symbol_infos=INFOS, start_datetime=T0, end_datetime=T0, result_file=base, quote_dfs=[source],
                  union_time=polars.DataFrame({"datetime": stamps}), data_dfs=[])
    notify = {"quote_queue": ThreadChan(), "ans_queue": ThreadChan()}
    api = fx.TraderBackTestApi("", "", "", bt, Reqqueue=ThreadChan(), Notify=notify, Subscribequeue=ThreadChan(),
                               flowfile=base, s="exit", quote_queue=ThreadChan())
    assert notify["ans_queue"].get(timeout=30) is True
    import time
    time.sleep(0.2)
    print("placed 0", flush=True)
"""

MODES = ["direct600", "threads2x300", "quotes600", "reqqueue240", "midreplay"]


def run_once(mode, base):
    env = dict(os.environ, PYTHONFAULTHANDLER="1")
    done = subprocess.run([sys.executable, "-c", SCRIPT, base, mode], capture_output=True, text=True, timeout=300,
                          env=env, cwd=ROOT)
    problems = []
    if done.returncode < 0:
        problems.append(f"signal {-done.returncode}")
    elif done.returncode != 0:
        problems.append(f"exit code {done.returncode}")
    if "Fatal Python error" in done.stderr or "Traceback" in done.stderr:
        problems.append("error output: " + done.stderr.strip().splitlines()[-1][:200])
    placed = re.findall(r"placed (\d+)", done.stdout)  # the progress line has no line break of its own
    if not placed:
        problems.append("the script did not finish its work")
    elif placed[0] != "0":
        path = os.path.join(base, "logs", "exit", "order.csv")  # broker and user are empty in a backtest
        rows = sum(1 for _ in open(path, encoding="utf-8")) - 1 if os.path.exists(path) else -1
        if rows != int(placed[0]):
            problems.append(f"order.csv holds {rows} orders of {placed[0]}")
    return problems, done


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("modes", nargs="*", default=MODES, metavar="MODE")
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--parallel", type=int, default=4)
    args = parser.parse_args()
    failed = False
    with tempfile.TemporaryDirectory(prefix="fxlink-exit-runs-") as top:
        for mode in args.modes:
            bases = [os.path.join(top, f"{mode}-{n}") for n in range(args.runs)]
            with ThreadPoolExecutor(args.parallel) as pool:
                results = list(pool.map(lambda b: run_once(mode, b), bases))
            outcomes = collections.Counter("; ".join(p) if p else "clean" for p, _ in results)
            print(f"{mode}: {args.runs} runs: " + ", ".join(f"{k} {v}" for k, v in outcomes.most_common()), flush=True)
            for problems, done in results:
                if problems:
                    failed = True
                    print("  first failure's stderr:\n" + done.stderr[-2000:])
                    break
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
