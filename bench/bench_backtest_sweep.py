"""A parameter sweep's view of a backtest: the calm run of
bench_backtest_fills.py (100,000 quotes of one instrument, a limit order
every 500 quotes through Reqqueue, each answer taken before the next quote)
run alone and as 8 processes at once, and the memory the engine takes.

(a) Sweep: total quotes per second of 8 runs at once against one run alone
    (target at least 6x on an 8-core machine), and the cores each run burns
    (its CPU time over its wall time).
(b) Memory: peak RSS of a run minus the RSS of the same process after the
    module is imported and the input rows are built, against the engine
    frames' estimated_size() (union_time, data_dfs and quote_dfs; target at
    most 3x). The part of it that building the engine takes is shown too.

    .venv/bin/python bench/bench_backtest_sweep.py [--quotes N] [--runs K] [--repeat R] [--against PYTHON]

Each run is a process of its own; the 8 of the sweep build their input first
and start their runs together. --against runs the same with another
interpreter first (for example the .venv of a checkout of an earlier
commit), in the same sitting, so that both are measured on the same machine
load, which is printed with each.
"""

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

BENCH = str(Path(__file__).resolve().parent)
# The package's own channel, and bench/contract_channel.py's, which offers the
# channel contract alone: every figure is taken on both.
CHANNELS = ("package", "contract")

RUN = r"""
import json, resource, sys, tempfile, time
from datetime import datetime, timedelta
if sys.argv[3] == "contract":  # the channel contract alone, installed before the module is imported
    sys.path.insert(0, sys.argv[4])
    import contract_channel
    contract_channel.install()
import orvane.libs.fxlink as fx
from orvane.backtest import BackTest
from orvane.kelchannel import ThreadChan

quotes, every = int(sys.argv[1]), int(sys.argv[2])


def rss_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def peak_kb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def cpu_s():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


START = datetime(2026, 1, 5, 9, 0)
INFOS = {"rb2605": {"ExchangeID": "SHFE", "ProductClass": "1", "OptionsType": "", "StrikePrice": 0.0,
                    "VolumeMultiple": 10, "PriceTick": 1.0, "InstLifePhase": "1", "OpenRatioByMoney": 0.1,
                    "OpenRatioByVolume": 0.0}}
out = tempfile.mkdtemp(prefix="fxlink-bench-sweep-")
rows = []
for step in range(quotes):
    stamp = START + timedelta(seconds=step)
    last = 3000.0 + (step * 7) % 13
    rows.append({"InstrumentID": "rb2605", "TradingDay": "20260105", "datetime": stamp, "ctp_datetime": stamp,
                 "LastPrice": last, "Volume": step + 1, "Turnover": (step + 1) * last * 10,
                 "UpperLimitPrice": 3300.0, "LowerLimitPrice": 2700.0, "PreSettlementPrice": 3000.0,
                 "AskPrice1": last + 1, "BidPrice1": last - 1, "AskVolume1": 5, "BidVolume1": 5})
base = rss_kb()
print("ready", flush=True)
sys.stdin.readline()
# The replay's progress goes to a file: a pipe that the bench reads only at
# the end would fill and stall the run.
result_out, sys.stdout = sys.stdout, open(out + "/stdout.txt", "w")

started, cpu0 = time.time(), cpu_s()
bt = BackTest(symbol_infos=INFOS, quotes=rows, balance=1e8, start_datetime=START, end_datetime=START,
              result_file=out)
built_peak = peak_kb()
frames = bt.union_time.estimated_size() + sum(f.estimated_size() for f in bt.data_dfs + bt.quote_dfs)
notify = {"rtn_queue": ThreadChan(), "quote_queue": ThreadChan(), "ans_queue": ThreadChan()}
commands = ThreadChan()
api = fx.TraderBackTestApi("", "", "", bt, Reqqueue=commands, Notify=notify, quote_queue=ThreadChan(),
                           Subscribequeue=ThreadChan(), flowfile=out, s="bench")
assert notify["ans_queue"].get(timeout=60) is True
seen, filled = 0, 0
while True:
    message = notify["quote_queue"].get(timeout=600)
    if "backtestfinished" in message:
        break
    seen += 1
    if seen % every == 0:
        quote = message["quote"]
        buy = filled % 2 == 0
        commands.put({"reqfuncname": "insert_order", "ReqID": seen, "InstrumentID": "rb2605", "ExchangeID": "SHFE",
                      "Direction": "Buy" if buy else "Sell", "Offset": "Open" if buy else "CloseToday",
                      "Volume": 1, "LimitPrice": quote["LastPrice"], "_signal_quote": quote})
        if isinstance(notify["ans_queue"].get(timeout=60)[seen], dict):
            filled += 1
    while not notify["rtn_queue"].empty():
        notify["rtn_queue"].get_nowait()
api.testquote.join(600)
ended, cpu1 = time.time(), cpu_s()
print(json.dumps({"started": started, "ended": ended, "cpu": cpu1 - cpu0, "quotes": seen, "fills": filled,
                  "base_kb": base, "built_peak_kb": built_peak, "peak_kb": peak_kb(), "frames": frames}),
      file=result_out)
"""


def start(python, quotes, every, channel):
    return subprocess.Popen([python, "-c", RUN, str(quotes), str(every), channel, BENCH], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def runs_at_once(python, count, quotes, every, channel):
    """`count` runs that start together; their results."""
    procs = [start(python, quotes, every, channel) for _ in range(count)]
    for proc in procs:
        # The module prints its banner on import.
        for line in proc.stdout:
            if line.strip() == "ready":
                break
        else:
            raise SystemExit(f"run failed to start ({python}):\n{proc.stderr.read()[-3000:]}")
    for proc in procs:
        proc.stdin.write("go\n")
        proc.stdin.flush()
    results = []
    for proc in procs:
        out, err = proc.communicate(timeout=3600)
        lines = [line for line in out.splitlines() if line.startswith("{")]
        if proc.returncode != 0 or not lines:
            raise SystemExit(f"run failed ({python}):\n{err[-3000:]}")
        results.append(json.loads(lines[-1]))
    return results


def throughput(results):
    wall = max(r["ended"] for r in results) - min(r["started"] for r in results)
    return sum(r["quotes"] for r in results) / wall, wall


def load():
    return "load average " + " ".join(f"{x:.1f}" for x in os.getloadavg()) + f" on {os.cpu_count()} cores"


def median_of(figures):
    """The figures of the median sitting (by rate) of several."""
    return sorted(figures, key=lambda f: f[0])[len(figures) // 2]


def measure(label, python, args, channel):
    print(f"{label} ({python}) on the {channel} channel, {load()}:", flush=True)
    # The machine's speed wanders from one second to the next: each figure is
    # the median of --repeat sittings, alone and sweep taken in turn.
    alones, sweeps = [], []
    for _ in range(args.repeat):
        alone = runs_at_once(python, 1, args.quotes, 500, channel)[0]
        alones.append((*throughput([alone]), alone))
        sweep = runs_at_once(python, args.runs, args.quotes, 500, channel)
        sweeps.append((*throughput(sweep), sweep))
    alone_rate, alone_wall, alone = median_of(alones)
    sweep_rate, sweep_wall, sweep = median_of(sweeps)
    sweep_cores = sum(r["cpu"] for r in sweep) / sweep_wall / len(sweep)
    print(f"  alone: {alone_wall:6.2f} s  {alone_rate:8.0f} quotes/s  {alone['cpu'] / alone_wall:.2f} cores"
          f"  (median of {' '.join(f'{a[0]:.0f}' for a in alones)})")
    print(f"  {args.runs} at once: {sweep_wall:6.2f} s  {sweep_rate:8.0f} quotes/s in all  "
          f"{sweep_cores:.2f} cores per run  (median of {' '.join(f'{s[0]:.0f}' for s in sweeps)})")
    print(f"  sweep / alone: {sweep_rate / alone_rate:.2f}x (target for 8 runs: at least 6x on the package's "
          f"channel, 5x on the contract's)")
    mib = 1024 * 1024
    frames = alone["frames"] / mib
    build = (alone["built_peak_kb"] - alone["base_kb"]) / 1024
    run = (alone["peak_kb"] - alone["base_kb"]) / 1024
    print(f"  memory: engine frames {frames:.1f} MiB; peak RSS over the input's {alone['base_kb'] / 1024:.0f} MiB: "
          f"{build:.1f} MiB after building the engine, {run:.1f} MiB at the run's end")
    print(f"  run peak / frames: {run / frames:.2f}x (target at most 3x)")
    print(f"  {load()}", flush=True)
    return sweep_rate / alone_rate, run / frames


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quotes", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=8, help="runs at once in the sweep (default 8)")
    parser.add_argument("--repeat", type=int, default=3, help="sittings of each, whose medians count (default 3)")
    parser.add_argument("--against", help="another interpreter to run the same with, first")
    args = parser.parse_args()
    pythons = ([("against", args.against)] if args.against else []) + [("this", sys.executable)]
    for channel in CHANNELS:
        figures = [(label, measure(label, python, args, channel)) for label, python in pythons]
        if len(figures) == 2:
            (_, (ratio_a, mem_a)), (_, (ratio_b, mem_b)) = figures
            print(f"{channel} channel: sweep ratio: against {ratio_a:.2f}x, this {ratio_b:.2f}x; "
                  f"memory over frames: against {mem_a:.2f}x, this {mem_b:.2f}x")

if __name__ == "__main__":
    main()
