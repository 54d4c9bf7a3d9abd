"""Eight client threads trading through one live session while quotes stream.

Every thread sends its commands through `Orderqueue` one at a time, each after
the answer to the one before: orders that fill (an open bought at the ask,
then its close sold at the bid), orders that rest (a buy far below the bid),
cancels of the resting ones and orders the checks refuse (priced above the
limit). Meanwhile the simulated broker, in a process of its own, streams
depth quotes at a fixed rate over the market-data session into the trading
session, and paces queries to one a second once the session is logged in.

A run reports: the commands sent and answered; answer latency (put on
Orderqueue to the answer on ans_order_queue) median, p99 and max; quote
latency (the broker's push to the enriched quote on Notify's quote_queue)
median and p99, and the part of it before the session (the broker's push to
the market-data binding's callback: the broker's process, the wire and the
binding's decoding) and the part in the session (the binding's callback to
the quote on Notify's quote_queue: the session's hops and the client's
reader); answers per 30 s in the first and last window while all
threads run (windows of 30 s, or of a third of the time in a run shorter
than 90 s, ending when the first thread is done; the table shows how far
apart the threads ended, so that a fall from the first window to the last
is the session slowing as its books grow, not threads running out of
commands); RSS after the login and at the end; the waits for `data_lock` of
a probe thread that takes it every 5 ms; the queries still waiting when the
last answer came; and whether the session's books equal the broker's once the
last re-queries have been answered.

The broker runs on processors of its own where the machine has four or more
(live_bench.processor_split; FXLINK_BENCH_SHARED_PROCESSORS=1 shares them).

Each run is a child process. With `--baseline PYTHON` the same scenario runs
first under that interpreter (for instance a venv with main's module), then
under this one, and the table puts them side by side with their ratios.
`--no-snapshots` stops the session's snapshot writer right after the login
(a StopSentinel on its channel) and empties its channel while the run goes
on, so the figures show what is left without it; `--snapshots both` runs
each interpreter with and without it.

    .venv/bin/python bench/bench_client_threads.py [--baseline PYTHON] [--threads 8] [--commands 500]
        [--rate 2000] [--cap 240] [--snapshots on|off|both]

The targets of the scenario: answer p99 <= 50 ms, quote p99 <= 20 ms, the
last window's answers at least 3/4 of the first's, RSS at the end <= 2x after
the login, books equal.
"""

import argparse
import array
import json
import math
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_bench import (STOP, Answers, BrokerProcess, LockProbe, Pushes, open_sessions, order_request,  # noqa: E402
                        end_child, in_session, keep_to, percentile, print_table, quote_arrivals, rss_mb,
                        run_child as run_script, sample_scenario, serve_broker, wait_for_quotes, waiting)

# Instruments whose quotes stream (the sample scenario's, with their base books).
STREAMED = ("rb2705", "cu2702", "sc2703", "a2705", "a2709", "m2705", "SR705", "IF2703", "si2705", "m2705-C-3000",
            "m2705-P-3000")
# The instrument each thread trades, round robin.
TRADED = ("a2705", "m2705", "SR705", "a2709")


class ClientThread:
    def __init__(self, n, api, orders, answers, commands, deadline):
        self.n, self.api, self.orders, self.answers = n, api, orders, answers
        self.commands, self.deadline = commands, deadline
        # Doubles in arrays: the client's own records weigh little in the memory set against the books.
        self.latency, self.answered_at, self.kinds = array.array("d"), array.array("d"), {}
        self.sent = self.answered = 0
        self.ended = None
        self.thread = threading.Thread(target=self.run, daemon=True)

    def send(self, kind, fields):
        req_id = f"{self.n}-{self.sent}"
        slot = self.answers.expect(req_id)
        t = time.monotonic()
        self.orders.put({"ReqID": req_id, **fields})
        self.sent += 1
        if not slot[0].wait(max(0.0, self.deadline - t)):
            return None
        self.answered += 1
        self.latency.append(slot[2] - t)
        self.answered_at.append(slot[2])
        self.kinds[kind] = self.kinds.get(kind, 0) + 1
        return slot[1]

    def run(self):
        instrument = TRADED[self.n % len(TRADED)]
        table = self.api._ProductPropertyDict[instrument]
        exchange, tick = table["ExchangeID"], table["PriceTick"]
        resting = None
        try:
            for k in range(self.commands):
                if time.monotonic() >= self.deadline:
                    break
                step = k % 4
                quote = self.api._Quote[instrument]
                if step == 0:  # fills: an open bought at the ask, then its close sold at the bid
                    if (k // 4) % 2 == 0:
                        o = order_request(instrument, exchange, "Buy", "Open", quote["AskPrice1"] + tick, "fill")
                    else:
                        o = order_request(instrument, exchange, "Sell", "Close", quote["BidPrice1"] - tick, "fill")
                    self.send("fill", {"reqfuncname": "insert_order", **o})
                elif step == 1:  # rests far below the bid
                    o = order_request(instrument, exchange, "Buy", "Open", quote["BidPrice1"] - 40 * tick, "rest")
                    answer = self.send("rest", {"reqfuncname": "insert_order", **o})
                    resting = next(iter(answer)) if isinstance(answer, dict) else None
                elif step == 2:  # cancels the resting one
                    if resting is None:
                        o = order_request(instrument, exchange, "Buy", "Open", quote["UpperLimitPrice"] + tick,
                                          "refuse")
                        self.send("refused", {"reqfuncname": "insert_order", **o})
                    else:
                        self.send("cancel", {"reqfuncname": "cancel_order", "order_id": resting, "OrderMemo": ""})
                        resting = None
                else:  # refused by the checks: above the upper limit
                    o = order_request(instrument, exchange, "Buy", "Open", quote["UpperLimitPrice"] + tick, "refuse")
                    self.send("refused", {"reqfuncname": "insert_order", **o})
        finally:
            self.ended = time.monotonic()


def windows(times, start, end, width):
    """Answers per `width` seconds in consecutive windows of [start, end)."""
    count = int((end - start) // width)
    counts = [0] * count
    for t in times:
        i = int((t - start) // width)
        if 0 <= i < count:
            counts[i] += 1
    return counts


def compare_books(api, books):
    """The differences between the session's books and the broker's (empty when equal)."""
    diffs = []
    with api.data_lock:
        local_orders = {k: dict(v) for k, v in api._OrderDict.items()}
        local_trades = set(api._TradeDict)
        local_account = dict(api._AccountDict)
        local_summaries = {}
        for p in api._PositionDict.values():
            key = (p["InstrumentID"], p["PosiDirection"])
            local_summaries[key] = local_summaries.get(key, 0) + p["Position"]
    for o in books["orders"]:
        oid = f"{o['FrontID']}_{o['SessionID']}_{o['OrderRef']}"
        mine = local_orders.get(oid)
        if mine is None:
            diffs.append(f"order {oid} missing")
        elif (mine["OrderStatus"], mine["VolumeTraded"]) != (o["OrderStatus"], o["VolumeTraded"]):
            diffs.append(f"order {oid}: {mine['OrderStatus']}/{mine['VolumeTraded']} against "
                         f"{o['OrderStatus']}/{o['VolumeTraded']}")
    theirs = {f"{t['ExchangeID']}_{t['OrderSysID']}_{t['TradeID']}" for t in books["trades"]}
    if theirs != local_trades:
        diffs.append(f"trades: {len(local_trades - theirs)} extra, {len(theirs - local_trades)} missing")
    summaries = {}
    for p in books["positions"]:
        key = (p["InstrumentID"], p["PosiDirection"])
        summaries[key] = summaries.get(key, 0) + p["Position"]
    if {k: v for k, v in summaries.items() if v} != {k: v for k, v in local_summaries.items() if v}:
        diffs.append(f"position summaries differ: {sorted(local_summaries.items())} against "
                     f"{sorted(summaries.items())}")
    longs, shorts = {}, {}
    for p in books["positions"]:
        side = longs if p["PosiDirection"] == "2" else shorts
        side[p["InstrumentID"]] = side.get(p["InstrumentID"], 0) + p["Position"]
    for iid in set(longs) | set(shorts):
        record = api.get_position(iid)
        if (record["pos_long"], record["pos_short"]) != (longs.get(iid, 0), shorts.get(iid, 0)):
            diffs.append(f"position {iid}: {record['pos_long']}/{record['pos_short']} against "
                         f"{longs.get(iid, 0)}/{shorts.get(iid, 0)}")
    for field in ("Commission", "CloseProfit", "CurrMargin", "FrozenMargin", "PreBalance"):
        if not math.isclose(local_account[field], books["account"][field], rel_tol=1e-9, abs_tol=1e-6):
            diffs.append(f"account {field}: {local_account[field]} against {books['account'][field]}")
    return diffs


def measure(args):
    keep_to("client")
    arrivals = quote_arrivals()
    broker = BrokerProcess(__file__)
    base = tempfile.mkdtemp(prefix="fxlink-bench-clients-")
    sessions = []
    try:
        limits = {"Session": 5000, "ReqQry": 50, "OrderInsert": 5000, "OrderAction": 5000, "order_exe": 10,
                  "ex_order_exe": 10}
        sessions, api, notify, commands, orders, raw_quotes = open_sessions(broker, base, limits)
        limits["ReqQry"] = 1  # the broker's pacing from now on: one query a second
        if not args.snapshots:
            api._save_data_queue.put(STOP)
            api.savedata.join(30)
            drainer = threading.Thread(target=lambda: [api._save_data_queue.clear() or time.sleep(0.05)
                                                       for _ in iter(int, 1)], daemon=True)
            drainer.start()
        pushes = Pushes(notify)
        answers = Answers(notify["ans_order_queue"])
        commands.put({"Subscribe": list(STREAMED)})
        if broker.ask(f"quotes {args.rate}") != {"ok": True}:
            raise RuntimeError("the quote stream did not start")
        wait_for_quotes(api, STREAMED)
        # The client asks the rates of what it trades once before it starts, as a strategy does:
        # a first order of an instrument whose rates are not cached waits for their queries.
        for instrument in TRADED:
            api.get_symbol_marginrate(instrument)
            api.get_symbol_commission(instrument)
        time.sleep(1.0)
        rss_login = rss_mb()

        probe = LockProbe.of_session(api)
        start = time.monotonic()
        clients = [ClientThread(n, api, orders, answers, args.commands, start + args.cap) for n in range(args.threads)]
        for c in clients:
            c.thread.start()
        for c in clients:
            c.thread.join()
        end = time.monotonic()
        waiting_queries = waiting(api._sendReqQryqueue)
        quotes_waiting = waiting(raw_quotes)
        stopped = broker.ask("stop")
        probe.stopped.set()
        probe.thread.join()
        rss_end = rss_mb()

        # The books once the last re-queries are answered.
        settle_until = time.monotonic() + args.settle
        equal, diffs = False, ["not compared"]
        while time.monotonic() < settle_until:
            time.sleep(2.0)
            if waiting(api._sendReqQryqueue) or any(r.get("on_road") for r in list(api._ReqID.values())[-50:]):
                continue
            diffs = compare_books(api, broker.books(base))
            if not diffs:
                equal = True
                break

        latency = [x for c in clients for x in c.latency]
        answered_at = [x for c in clients for x in c.answered_at]
        all_running_until = min(c.ended for c in clients)
        span = all_running_until - start
        width = 30.0 if span >= 90.0 else max(span / 3.0, 1.0)
        per_window = windows(answered_at, start, all_running_until, width)
        during = [lat for (at, lat) in pushes.quote_latency if start <= at <= end]
        before_session = [lat for (at, lat) in arrivals if start <= at <= end]
        session_part = [lat for (at, lat) in in_session(arrivals, pushes) if start <= at <= end]
        kinds = {}
        for c in clients:
            for k, v in c.kinds.items():
                kinds[k] = kinds.get(k, 0) + v
        waits = probe.waits
        result = {
            "sent": sum(c.sent for c in clients), "answered": sum(c.answered for c in clients),
            "commands": args.threads * args.commands, "kinds": kinds, "seconds": end - start,
            "answer_median_ms": 1e3 * percentile(latency, 50), "answer_p99_ms": 1e3 * percentile(latency, 99),
            "answer_max_ms": 1e3 * max(latency) if latency else math.nan,
            "quote_median_ms": 1e3 * percentile(during, 50), "quote_p99_ms": 1e3 * percentile(during, 99),
            "arrival_median_ms": 1e3 * percentile(before_session, 50),
            "arrival_p99_ms": 1e3 * percentile(before_session, 99),
            "session_median_ms": 1e3 * percentile(session_part, 50),
            "session_p99_ms": 1e3 * percentile(session_part, 99),
            "quotes_received": len(during), "quotes_pushed": stopped["sent"], "quotes_left": quotes_waiting,
            "window_s": width, "ended_spread_s": max(c.ended for c in clients) - all_running_until,
            "first_window": per_window[0] * 30.0 / width if per_window else math.nan,
            "last_window": per_window[-1] * 30.0 / width if per_window else math.nan,
            "rss_login_mb": rss_login, "rss_end_mb": rss_end,
            "lock_median_ms": 1e3 * percentile(waits, 50), "lock_p90_ms": 1e3 * percentile(waits, 90),
            "lock_max_ms": 1e3 * max(waits) if waits else math.nan,
            "lock_over_10ms": sum(1 for w in waits if w > 0.010), "lock_takes": len(waits),
            "queries_waiting": waiting_queries, "books_equal": equal, "book_diffs": diffs[:5],
            "pushes": pushes.kinds, "lock_holders": probe.holders(),
        }
        print("RESULT " + json.dumps(result), flush=True)
    finally:
        end_child(sessions, broker, base)
    os._exit(0)  # the sessions' workers may still hold the client's channels


# --------------------------------------------------------------------------
# The table.

ROWS = [
    ("commands answered", lambda r: f"{r['answered']}/{r['commands']}", None),
    ("run, s", lambda r: f"{r['seconds']:.1f}", "seconds"),
    ("answer median, ms", lambda r: f"{r['answer_median_ms']:.2f}", "answer_median_ms"),
    ("answer p99, ms (<= 50)", lambda r: f"{r['answer_p99_ms']:.2f}", "answer_p99_ms"),
    ("answer max, ms", lambda r: f"{r['answer_max_ms']:.1f}", "answer_max_ms"),
    ("quote median, ms", lambda r: f"{r['quote_median_ms']:.2f}", "quote_median_ms"),
    ("quote p99, ms (<= 20)", lambda r: f"{r['quote_p99_ms']:.2f}", "quote_p99_ms"),
    ("  before the session: median, ms", lambda r: f"{r['arrival_median_ms']:.2f}", None),
    ("  before the session: p99, ms", lambda r: f"{r['arrival_p99_ms']:.2f}", None),
    ("  in the session: median, ms", lambda r: f"{r['session_median_ms']:.2f}", None),
    ("  in the session: p99, ms", lambda r: f"{r['session_p99_ms']:.2f}", None),
    ("quotes received in the run / pushed in all", lambda r: f"{r['quotes_received']}/{r['quotes_pushed']}", None),
    ("answers per 30 s, first window", lambda r: f"{r['first_window']:.0f}", "first_window"),
    ("answers per 30 s, last window", lambda r: f"{r['last_window']:.0f}", "last_window"),
    ("window, s", lambda r: f"{r['window_s']:.1f}", None),
    ("threads' ends apart, s", lambda r: f"{r['ended_spread_s']:.1f}", None),
    ("RSS after login, MB", lambda r: f"{r['rss_login_mb']:.0f}", "rss_login_mb"),
    ("RSS at the end, MB (<= 2x)", lambda r: f"{r['rss_end_mb']:.0f}", "rss_end_mb"),
    ("data_lock wait median, ms", lambda r: f"{r['lock_median_ms']:.3f}", "lock_median_ms"),
    ("data_lock wait p90, ms", lambda r: f"{r['lock_p90_ms']:.3f}", "lock_p90_ms"),
    ("data_lock wait max, ms", lambda r: f"{r['lock_max_ms']:.1f}", "lock_max_ms"),
    ("data_lock waits over 10 ms", lambda r: f"{r['lock_over_10ms']}/{r['lock_takes']}", None),
    ("queries waiting at the end", lambda r: f"{r['queries_waiting']}", "queries_waiting"),
    ("books equal to the broker's", lambda r: "yes" if r["books_equal"] else "NO", None),
]


def run_child(python, args, snapshots):
    command = ["--threads", str(args.threads), "--commands", str(args.commands), "--rate", str(args.rate), "--cap",
               str(args.cap), "--settle", str(args.settle)]
    if not snapshots:
        command.append("--no-writer")
    return run_script(python, __file__, command, tempfile.gettempdir())


def targets(r):
    met = [r["answered"] == r["commands"], r["answer_p99_ms"] <= 50.0, r["quote_p99_ms"] <= 20.0,
           r["last_window"] >= 0.75 * r["first_window"], r["rss_end_mb"] <= 2.0 * r["rss_login_mb"],
           r["books_equal"]]
    return f"{sum(met)}/{len(met)}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", metavar="PYTHON", help="also run under this interpreter, first")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--commands", type=int, default=500, help="commands per thread")
    parser.add_argument("--rate", type=float, default=2000.0, help="quotes a second")
    parser.add_argument("--cap", type=float, default=240.0, help="seconds the threads may send")
    parser.add_argument("--settle", type=float, default=60.0, help="seconds to wait for the books to agree")
    parser.add_argument("--snapshots", choices=("on", "off", "both"), default="on")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--no-writer", dest="snapshots_child", action="store_false", help=argparse.SUPPRESS)
    parser.add_argument("--broker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.broker:
        return serve_broker(sample_scenario(), STREAMED)
    if args.child:
        args.snapshots = args.snapshots_child
        return measure(args)

    modes = {"on": [True], "off": [False], "both": [True, False]}[args.snapshots]
    runs = []
    for snapshots in modes:
        for label, python in ([("before", args.baseline)] if args.baseline else []) + [("this", sys.executable)]:
            name = f"{label}{'' if snapshots else ', no writer'}"
            print(f"running {name} ({python}) ...", flush=True)
            runs.append((name, run_child(python, args, snapshots)))
    print(f"\n{args.threads} threads x {args.commands} commands, quotes at {args.rate:.0f}/s, cap {args.cap:.0f} s")
    print_table(runs, ROWS, targets, 18)
    for name, r in runs:
        print(f"\n{name}: commands {r['kinds']}, pushes {r['pushes']}, quotes left in the channel {r['quotes_left']}")
        print("  data_lock held (share of the run, longest hold in ms): " +
              ", ".join(f"{k} {v[0]:.1%} {v[1]:.0f}" for k, v in list(r["lock_holders"].items())[:8]))
        if r["book_diffs"] and not r["books_equal"]:
            print("  books: " + "; ".join(r["book_diffs"]))


if __name__ == "__main__":
    sys.exit(main())
