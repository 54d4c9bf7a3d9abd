"""A whole backtest run of an active strategy against a calm one: 100,000
quotes of one instrument (the engine built from the rows, the replay, the end
step and the result file), a client that sends a limit order every N quotes
through Reqqueue and takes its answer before the next quote. Every order
fills (buy and sell in turn), so the books and order.csv grow with the
orders. The active run (an order every 20 quotes, 5,000 fills) should take
at most 1.5x the calm one (every 500 quotes, 200 fills); the answer time at
the 90th percentile should stay under 1 ms in both.

    .venv/bin/python bench/bench_backtest_fills.py [--quotes N] [--against PYTHON]

Each run is a process of its own. --against runs the same runs with another
interpreter (for example the .venv of a checkout of an earlier commit), in
the same sitting, so that both are measured on the same machine load.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

BENCH = str(Path(__file__).resolve().parent)
# The package's own channel, and bench/contract_channel.py's, which offers the
# channel contract alone: every figure is taken on both.
CHANNELS = ("package", "contract")

RUN = r"""
import json, sys, tempfile, threading, time
from datetime import datetime, timedelta
if sys.argv[3] == "contract":  # the channel contract alone, installed before the module is imported
    sys.path.insert(0, sys.argv[4])
    import contract_channel
    contract_channel.install()
import orvane.libs.fxlink as fx
from orvane.backtest import BackTest
from orvane.kelchannel import ThreadChan

quotes, every = int(sys.argv[1]), int(sys.argv[2])
START = datetime(2026, 1, 5, 9, 0)
INFOS = {"rb2605": {"ExchangeID": "SHFE", "ProductClass": "1", "OptionsType": "", "StrikePrice": 0.0,
                    "VolumeMultiple": 10, "PriceTick": 1.0, "InstLifePhase": "1", "OpenRatioByMoney": 0.1,
                    "OpenRatioByVolume": 0.0}}
out = tempfile.mkdtemp(prefix="fxlink-bench-fills-")
# The replay's progress (a line per quote) goes to a file, as a batch run's
# log would: through a pipe, each write would wake the bench's reader.
result_out, sys.stdout = sys.stdout, open(out + "/stdout.txt", "w")
started, cpu0 = time.perf_counter(), time.process_time()
rows = []
for step in range(quotes):
    stamp = START + timedelta(seconds=step)
    last = 3000.0 + (step * 7) % 13
    rows.append({"InstrumentID": "rb2605", "TradingDay": "20260105", "datetime": stamp, "ctp_datetime": stamp,
                 "LastPrice": last, "Volume": step + 1, "Turnover": (step + 1) * last * 10,
                 "UpperLimitPrice": 3300.0, "LowerLimitPrice": 2700.0, "PreSettlementPrice": 3000.0,
                 "AskPrice1": last + 1, "BidPrice1": last - 1, "AskVolume1": 5, "BidVolume1": 5})
bt = BackTest(symbol_infos=INFOS, quotes=rows, balance=1e8, start_datetime=START, end_datetime=START,
              result_file=out)
del rows
notify = {"rtn_queue": ThreadChan(), "quote_queue": ThreadChan(), "ans_queue": ThreadChan()}
commands = ThreadChan()
api = fx.TraderBackTestApi("", "", "", bt, Reqqueue=commands, Notify=notify, quote_queue=ThreadChan(),
                           Subscribequeue=ThreadChan(), flowfile=out, s="bench")
assert notify["ans_queue"].get(timeout=60) is True
answers, seen, filled = [], 0, 0
while True:
    message = notify["quote_queue"].get(timeout=120)
    if "backtestfinished" in message:
        break
    seen += 1
    if seen % every == 0:
        quote = message["quote"]
        buy = filled % 2 == 0
        order = {"reqfuncname": "insert_order", "ReqID": seen, "InstrumentID": "rb2605", "ExchangeID": "SHFE",
                 "Direction": "Buy" if buy else "Sell", "Offset": "Open" if buy else "CloseToday", "Volume": 1,
                 "LimitPrice": quote["LastPrice"], "_signal_quote": quote}
        sent = time.perf_counter()
        commands.put(order)
        answer = notify["ans_queue"].get(timeout=60)
        answers.append(time.perf_counter() - sent)
        if isinstance(answer[seen], dict):
            filled += 1
    while not notify["rtn_queue"].empty():
        notify["rtn_queue"].get_nowait()
api.testquote.join(600)
took = time.perf_counter() - started
cores = (time.process_time() - cpu0) / took
answers.sort()
p90 = answers[int(len(answers) * 0.9)] if answers else 0.0
print(json.dumps({"seconds": took, "cores": cores, "quotes": seen, "fills": filled, "answer_p90_ms": p90 * 1000,
                  "answer_p50_ms": answers[len(answers) // 2] * 1000 if answers else 0.0}), file=result_out)
"""


def run(python, quotes, every, channel):
    done = subprocess.run([python, "-c", RUN, str(quotes), str(every), channel, BENCH], capture_output=True, text=True,
                          timeout=3600)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if not lines:
        raise SystemExit(f"run failed ({python}, every {every}, exit {done.returncode}):\n{done.stderr[-3000:]}")
    # An earlier build may end its process by a signal after the run is done:
    # its figures still count, and the way it ended is shown beside them.
    figures = json.loads(lines[-1])
    figures["exit"] = done.returncode
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quotes", type=int, default=100_000)
    parser.add_argument("--against", help="another interpreter to run the same runs with")
    args = parser.parse_args()
    pythons = [("this", sys.executable)] + ([("against", args.against)] if args.against else [])
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    for label, python in pythons:
        print(f"{label} ({python}):")
        calms = {}
        for channel in CHANNELS:
            calm = calms[channel] = run(python, args.quotes, 500, channel)
            active = run(python, args.quotes, 20, channel)
            print(f"  on the {channel} channel:")
            for name, r in (("calm, every 500", calm), ("active, every 20", active)):
                print(f"    {name:17} {r['seconds']:7.2f} s  {r['quotes'] / r['seconds']:8.0f} quotes/s  "
                      f"{r['cores']:.2f} cores  {r['fills']:5d} fills  answer p50 {r['answer_p50_ms']:.3f} ms  "
                      f"p90 {r['answer_p90_ms']:.3f} ms" + (f"  (process ended with {r['exit']})" if r["exit"] else ""))
            print(f"    active / calm: {active['seconds'] / calm['seconds']:.2f}x (target at most 1.5x)")
        print(f"  calm, contract channel against the package's: "
              f"{calms['package']['seconds'] / calms['contract']['seconds']:.2f}x as fast (target at least 0.5x)")

if __name__ == "__main__":
    main()
