"""One strategy, run live against the simulated broker and as a backtest.

    .venv/bin/python examples/one_strategy.py live [--seconds S] [--trade-front ADDR --md-front ADDR]
    .venv/bin/python examples/one_strategy.py backtest [DIRECTORY]

`Crossover` decides and `run` trades it; neither knows which mode it runs in. What differs is
kept in `live_sessions` and `backtest_sessions`: the sessions they build, the pair of channels
that carries orders (live: `Orderqueue`, answered on `ans_order_queue`; in a backtest orders are
commands like any other: `Reqqueue`, answered on `ans_queue`), the instrument, and when the run
ends (live: after S seconds; a backtest: at the end of its data).

Live, without fronts, the script starts the simulated broker itself with a moving market (a
random walk of four quotes a second per instrument); with `--trade-front` and `--md-front` it
trades a broker already running, such as `python -m orvane.sim --walk-rate 2`. The backtest
replays the engine's sample data; its files go to DIRECTORY, else to a new temporary folder.
"""

import argparse
import itertools
import math
import queue
import shutil
import tempfile
import time
from collections import deque

from orvane.backtest import sample_backtest
from orvane.kelchannel import ThreadChan
from orvane.sim import SAMPLE_SCENARIO, SimBroker

import orvane.libs.fxlink as fxlink

ENDED = ("0", "2", "4", "5")  # all traded, or no longer queueing
SIDES = {"0": "buy", "1": "sell"}
OFFSETS = {"0": "open", "1": "close", "3": "close today"}


class Crossover:
    """Long one lot while the average of the last `fast` prices is above that of the last `slow`,
    short one lot while it is below; one lot at a time, at the opposite best price, immediate or
    cancel. Its instruments trade on DCE, where "Close" closes today's lots as well (on SHFE and
    INE it closes the older ones only: there a close of today's lots is "CloseToday")."""

    def __init__(self, instrument, fast=5, slow=20):
        self.instrument = instrument
        self.fast, self.prices = fast, deque(maxlen=slow)

    def order(self, quote, position):
        """The order request that moves `position` towards the target, or None."""
        self.prices.append(quote["LastPrice"])
        if len(self.prices) < self.prices.maxlen:
            return None
        fast = sum(itertools.islice(reversed(self.prices), self.fast)) / self.fast
        slow = sum(self.prices) / len(self.prices)
        target = 1 if fast > slow else -1 if fast < slow else position
        if target == position:
            return None
        buy = target > position
        best = quote["AskPrice1"] if buy else quote["BidPrice1"]
        return {"InstrumentID": self.instrument, "ExchangeID": quote["ExchangeID"],
                "Direction": "Buy" if buy else "Sell",
                "Offset": "Close" if (position < 0 if buy else position > 0) else "Open",
                "Volume": 1, "LimitPrice": quote["LastPrice"] if math.isnan(best) else best,
                "advanced": "FAK", "HedgeFlag": "1", "OrderMemo": "crossover", "avoid_self_trade": False}


def run(strategy, notify, commands, order_channel, order_answers, running):
    """Hands every quote of the strategy's instrument to it and sends its orders, one working at
    a time; returns the number of quotes it saw, and for each of its orders the latest record and
    the quote it was decided on."""
    mine, decided, ids, seen = {}, {}, itertools.count(1), 0

    def take_pushes(wait=0.0):  # what became of the orders sent
        while True:
            try:
                push = notify["rtn_queue"].get(timeout=wait) if wait else notify["rtn_queue"].get_nowait()
            except queue.Empty:
                return
            for order_id, record in push.get("order", {}).items():
                if order_id in mine:
                    mine[order_id] = record

    def working():
        return any(r["OrderStatus"] not in ENDED for r in mine.values())

    commands.put({"Subscribe": [strategy.instrument]})
    while running():
        try:
            message = notify["quote_queue"].get(timeout=1)
        except queue.Empty:
            continue
        if "backtestfinished" in message:
            break
        take_pushes()
        quote = message["quote"]
        if quote["InstrumentID"] != strategy.instrument:
            continue
        seen += 1
        if working():
            continue
        position = sum(r["VolumeTraded"] * (1 if r["Direction"] == "0" else -1) for r in mine.values())
        request = strategy.order(quote, position)
        if request is not None:
            req_id = next(ids)
            order_channel.put({"reqfuncname": "insert_order", "ReqID": req_id, **request, "_signal_quote": quote})
            answer = order_answers.get(timeout=30)[req_id]
            if isinstance(answer, dict):
                mine.update(answer)
                decided.update((order_id, quote) for order_id in answer)
            else:
                print(f"refused: {answer.strip()}")
    deadline = time.monotonic() + 10
    while working() and time.monotonic() < deadline:  # the last order's end
        take_pushes(wait=0.5)
    return seen, {order_id: (record, decided[order_id]) for order_id, record in mine.items()}


def live_sessions(args):
    base = tempfile.mkdtemp(prefix="fxlink-one-strategy-")
    broker = None
    if not args.trade_front:
        broker = SimBroker(SAMPLE_SCENARIO).start()
        broker.walk(4, seed=1)
        args.trade_front, args.md_front = broker.trade_front, broker.md_front
    login = dict(AppID="client_orvane_1.0", AuthCode="SIMAUTHCODE00001", flowfile=base)
    notify = {k: ThreadChan() for k in ("rtn_queue", "quote_queue", "ans_queue", "ans_order_queue")}
    commands, orders, subscribe, quotes = ThreadChan(), ThreadChan(), ThreadChan(), ThreadChan()
    sessions = []

    def finish():
        for session in reversed(sessions):  # before the broker goes away
            session.Release()
        if broker is not None:
            broker.stop()
        shutil.rmtree(base, ignore_errors=True)

    try:
        sessions.append(fxlink.MdApi("9999", "100001", "sim-pass", MdFrontAddr=args.md_front,
                                     Subscribequeue=subscribe, quote_queue=quotes, **login))
        api = fxlink.TraderApi("9999", "100001", "sim-pass", TradeFrontAddr=args.trade_front, Reqqueue=commands,
                               Orderqueue=orders, Notify=notify, Subscribequeue=subscribe, quote_queue=quotes,
                               **login)
        sessions.append(api)
    except BaseException:
        finish()
        raise

    return api, notify, commands, (orders, notify["ans_order_queue"]), "m2705", args.seconds, finish


def backtest_sessions(args):
    out = args.directory or tempfile.mkdtemp(prefix="fxlink-one-strategy-")
    engine = sample_backtest(result_file=out)
    fxlink.MdBackTestApi(engine, Notify={"ans_queue": ThreadChan()}, flowfile=out, s="one_strategy")
    notify = {k: ThreadChan() for k in ("rtn_queue", "quote_queue", "ans_queue")}
    commands = ThreadChan()
    api = fxlink.TraderBackTestApi("", "", "", engine, Reqqueue=commands, Notify=notify, quote_queue=ThreadChan(),
                                   flowfile=out, s="one_strategy")

    def finish():
        api.testquote.join()  # the summary is printed, the files are written
        print(f"result file: {out}/backtest_result.csv")

    return api, notify, commands, (commands, notify["ans_queue"]), "m2605", math.inf, finish


def table(header, rows):
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
    for line in [header, ["-" * w for w in widths], *rows]:
        print("  " + "  ".join(str(cell).rjust(w) for cell, w in zip(line, widths)))


def main(argv=None):
    parser = argparse.ArgumentParser(description="One strategy, live against the simulated broker or as a backtest.")
    modes = parser.add_subparsers(dest="mode", required=True)
    live = modes.add_parser("live", help="trade the simulated broker's moving market")
    live.add_argument("--seconds", type=float, default=30.0, help="how long to trade once logged in (default 30)")
    live.add_argument("--trade-front", help="a running broker's trade front (default: start one)")
    live.add_argument("--md-front", help="its market-data front")
    backtest = modes.add_parser("backtest", help="replay the engine's sample data")
    backtest.add_argument("directory", nargs="?", help="folder of the result files (default: a new one)")
    args = parser.parse_args(argv)
    if args.mode == "live" and bool(args.trade_front) != bool(args.md_front):
        parser.error("--trade-front and --md-front go together")

    make = live_sessions if args.mode == "live" else backtest_sessions
    api, notify, commands, (order_channel, order_answers), instrument, seconds, finish = make(args)
    try:
        assert notify["ans_queue"].get(timeout=60) is True  # logged in
        ends = time.monotonic() + seconds
        seen, mine = run(Crossover(instrument), notify, commands, order_channel, order_answers,
                         lambda: time.monotonic() < ends)
    finally:
        finish()

    rows = []
    for order_id, (record, quote) in mine.items():
        trades = api.get_trade_of_order(order_id) if record["VolumeTraded"] else []
        price = sum(t["Price"] * t["Volume"] for t in trades) / sum(t["Volume"] for t in trades) if trades else None
        rows.append([order_id, f"{quote['TradingDay']} {quote['UpdateTime']}", SIDES[record["Direction"]],
                     OFFSETS[record["CombOffsetFlag"]], f"{record['LimitPrice']:g}", record["VolumeTraded"],
                     "-" if price is None else f"{price:g}"])
    print(f"\n{args.mode}: the strategy's orders on {instrument}")
    table(["order", "decided on the quote of", "side", "offset", "limit", "traded", "price"], rows)
    position = sum(r["VolumeTraded"] * (1 if r["Direction"] == "0" else -1) for r, _ in mine.values())
    account = api.get_account()
    print(f"\n{args.mode}: the run")
    table(["quotes", "orders", "filled", "position", "balance", "commission"],
          [[seen, len(mine), sum(r["VolumeTraded"] > 0 for r, _ in mine.values()), position,
            f"{account['Balance']:,.2f}", f"{account['Commission']:,.2f}"]])


if __name__ == "__main__":
    main()
