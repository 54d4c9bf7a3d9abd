"""Runs one backtest (the engine's sample data, one strategy) N times in one
process, one run after another, and checks that every run writes the same
backtest_result.csv and order.csv, byte for byte, as the first. After each
run it prints the process's thread count and resident memory, which a
parameter sweep in one script must keep flat. With --exit-on-marker each
run is a script of its own that ends as soon as it takes the end-of-replay
marker, without waiting for the run's end step: its files must still be
written, and the same.

The strategy trades the three futures and a call: on every few quotes of an
instrument it opens or closes, at the quote's last price, and takes each
answer before it takes the next quote; on the end marker it asks for the
final account. Options:

    --runs N        number of runs (default 20)
    --think MS      the client thinks MS milliseconds over each quote before
                    it answers it (default 0)
    --busy MS       the client computes MS milliseconds (holding the GIL,
                    as Python code does) over each quote that it trades on,
                    before it sends the order (default 0)
    --slow-login S  the client's answer channel takes S seconds to take the
                    LoginNotice (default 0)
    --dir PATH      where the runs write their files (default: a new
                    temporary directory)
    --exit-on-marker  each run in a new interpreter that ends on the end
                    marker
    --contract      every channel is bench/contract_channel.py's, which offers
                    the channel contract alone (no accelerator of the
                    package's own channel): the files must be the same
                    without --think; with it the client is handed quotes
                    while it sleeps, and on a busy machine its files may
                    differ run to run (the README's lock step)

    .venv/bin/python scripts/backtest_repeatability.py --runs 50

Exit status 0 when every run matched the first.
"""

import argparse
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

if "--contract" in sys.argv:  # before the module is imported, which binds the package's ThreadChan
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
    import contract_channel

    contract_channel.install()

from orvane.backtest import sample_backtest  # noqa: E402
from orvane.kelchannel import ThreadChan  # noqa: E402

import orvane.libs.fxlink as fxlink  # noqa: E402

# instrument -> (every n-th quote of it, volume)
PLAN = {"rb2605": (3, 2), "m2605": (4, 1), "SR605": (5, 1), "m2605-C-3000": (6, 1)}


class SlowAnswers:
    """An answer channel whose first put (the LoginNotice) takes a while."""

    def __init__(self, seconds):
        self.channel, self.seconds, self.first = ThreadChan(), seconds, True

    def put(self, item, *args, **kwargs):
        if self.first:
            self.first = False
            time.sleep(self.seconds)
        self.channel.put(item, *args, **kwargs)

    def get(self, *args, **kwargs):
        return self.channel.get(*args, **kwargs)

    def empty(self):
        return self.channel.empty()


def strategy_orders(quote, counts, held, next_id):
    iid = quote["InstrumentID"]
    if iid not in PLAN:
        return []
    counts[iid] = counts.get(iid, 0) + 1
    every, volume = PLAN[iid]
    if counts[iid] % every:
        return []
    if held.get(iid):
        direction, offset = ("Sell", "Close") if held[iid] > 0 else ("Buy", "Close")
        held[iid] = 0
    else:
        direction = "Buy" if (counts[iid] // every) % 4 < 2 else "Sell"
        offset = "Open"
        held[iid] = volume if direction == "Buy" else -volume
    return [{"reqfuncname": "insert_order", "ReqID": next_id(), "InstrumentID": iid, "ExchangeID": quote["ExchangeID"],
             "Direction": direction, "Offset": offset, "Volume": volume, "LimitPrice": quote["LastPrice"],
             "_signal_quote": quote}]


def compute(milliseconds):
    """Python work that holds the GIL for a while (the strategy's own
    computation)."""
    until = time.perf_counter() + milliseconds / 1000
    while time.perf_counter() < until:
        pass


def one_run(directory, think, slow_login, wait_for_end=True, busy=0.0):
    directory.mkdir(parents=True, exist_ok=True)
    engine = sample_backtest(result_file=str(directory), draw_line=False)
    answers = SlowAnswers(slow_login) if slow_login else ThreadChan()
    notify = {"rtn_queue": ThreadChan(), "quote_queue": ThreadChan(), "ans_queue": answers}
    commands = ThreadChan()
    api = fxlink.TraderBackTestApi("", "", "", engine, Reqqueue=commands, Notify=notify, quote_queue=ThreadChan(),
                                   Subscribequeue=ThreadChan(), flowfile=str(directory), s="run")
    assert answers.get(timeout=60) is True  # the LoginNotice
    counts, held, ids = {}, {}, iter(range(1, 1 << 30))
    while True:
        message = notify["quote_queue"].get(timeout=120)
        if "backtestfinished" in message:
            break
        if think:
            time.sleep(think / 1000)
        orders = strategy_orders(message["quote"], counts, held, lambda: next(ids))
        if busy and orders:
            compute(busy)
        for command in orders:
            commands.put(command)
            answers.get(timeout=60)
        while not notify["rtn_queue"].empty():
            notify["rtn_queue"].get_nowait()
    if not wait_for_end:
        return None  # the script ends here: the session's exit hook lets the end step finish
    # The final account, asked for on the end marker: answered once the end
    # step (which runs on the feeder's thread) has finished.
    commands.put({"reqfuncname": "get_account", "ReqID": "final"})
    final = answers.get(timeout=120)["final"]
    api.testquote.join(120)
    assert not api.testquote.is_alive(), "the end step did not finish"
    assert final.to_dict() == api.get_account().to_dict(), "the final account differs from the books"
    return read_files(directory, api._logfile)


def read_files(directory, logfile):
    result = (directory / "backtest_result.csv").read_bytes()
    orders = (Path(logfile) / "order.csv").read_bytes()
    return result, orders


def run_in_own_script(directory, think, slow_login, busy=0.0):
    command = [sys.executable, __file__, "--child", str(directory), "--think", str(think), "--slow-login",
               str(slow_login), "--busy", str(busy)] + (["--contract"] if "--contract" in sys.argv else [])
    done = subprocess.run(command, capture_output=True, timeout=600)
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-3000:]
    return read_files(directory, directory / "logs" / "run")


def resident_mb():
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--think", type=float, default=0.0)
    parser.add_argument("--busy", type=float, default=0.0)
    parser.add_argument("--slow-login", type=float, default=0.0)
    parser.add_argument("--dir")
    parser.add_argument("--exit-on-marker", action="store_true")
    parser.add_argument("--contract", action="store_true")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        one_run(Path(args.child), args.think, args.slow_login, wait_for_end=False, busy=args.busy)
        return 0
    base = Path(args.dir or tempfile.mkdtemp(prefix="fxlink-repeat-"))
    print(f"{args.runs} runs in {base}", flush=True)
    first, differing = None, []
    threads_before, rss_first = threading.active_count(), None
    threads_at_start = set(threading.enumerate())
    started = time.monotonic()
    for n in range(args.runs):
        run = run_in_own_script if args.exit_on_marker else one_run
        files = run(base / f"run{n:03d}", args.think, args.slow_login, busy=args.busy)
        if first is None:
            first = files
            rss_first = resident_mb()
        same = files == first
        if not same:
            differing.append(n)
        extra = [t.name for t in threading.enumerate() if t not in threads_at_start]
        print(f"\nrun {n} at {time.strftime('%H:%M:%S')}: {'same' if same else 'DIFFERENT'}"
              f" (result {'=' if files[0] == first[0] else '!='}, orders {'=' if files[1] == first[1] else '!='}),"
              f" threads {threading.active_count()}{' ' + str(extra) if extra else ''}, rss {resident_mb():.1f} MB",
              flush=True)
    print(f"\n{args.runs - len(differing)} of {args.runs} runs identical to the first"
          f" ({len(first[0])} and {len(first[1])} bytes), differing runs: {differing};"
          f" threads {threads_before} before, {threading.active_count()} after;"
          f" rss {rss_first:.1f} MB after the first run, {resident_mb():.1f} MB after the last;"
          f" {time.monotonic() - started:.1f} s", flush=True)
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
