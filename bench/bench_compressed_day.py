"""A trading day compressed into minutes: whether the session is as quick at
the end of the day as at its start.

The simulated broker (its trading and market-data fronts in processes of
their own) streams quotes at 1,000 a second over 20 futures. A client thread (`--threads` of them) sends through
`Orderqueue` without pause, each command after the answer to its last: opens that fill and their closes, orders that rest, cancels
of those, and orders the checks refuse (bench_client_threads' client). The
run lasts `--minutes`, and the orders of the day pile up in the books.

By windows of 30 s: the quotes' p99 (the broker's push to the enriched quote
on Notify's quote_queue), the answers' median (put on Orderqueue to the
answer on ans_order_queue) and how many answers came. At the end: the RSS
that the day's orders added, per order, beside the size of the records
themselves (each order and trade dict added in the run, with its values), a
full garbage collection's time, and whether the session's books equal the
broker's once the last re-queries are answered.

    .venv/bin/python bench/bench_compressed_day.py [--before PYTHON] [--minutes 8] [--rate 1000] [--threads 1]

Targets: the last window's quote p99 at most 2x the early windows' (the second and third), its answer median
at most 1.5x theirs, the memory per order at most twice the records' size, the books equal.
"""

import argparse
import gc
import json
import math
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_client_threads  # noqa: E402
from bench_busy_book import busy_scenario  # noqa: E402
from bench_client_threads import ClientThread, compare_books  # noqa: E402
from live_bench import (Answers, BrokerProcess, Pushes, end_child, keep_to, open_sessions,  # noqa: E402
                        percentile, rss_mb, run_child, serve_broker, wait_for_quotes, waiting)

TRADED = ("a2705", "m2705", "SR705", "a2709")
STREAMED = TRADED + tuple(f"rb27{m:02d}" for m in range(1, 7)) + tuple(f"cu27{m:02d}" for m in range(1, 6)) + (
    "a2706", "a2707", "m2706", "m2707", "SR706")
WINDOW = 30.0


def records_size(records):
    return sum(sys.getsizeof(r) + sum(sys.getsizeof(v) for v in r.values()) for r in records)


def measure(args):
    keep_to("client", market_apart=True)
    bench_client_threads.TRADED = TRADED
    broker = BrokerProcess(__file__, ["--book", "0"])
    market = BrokerProcess(__file__, ["--book", "0"], side="market")
    base = tempfile.mkdtemp(prefix="fxlink-bench-day-")
    sessions = []
    try:
        limits = {"Session": 5000, "ReqQry": 50, "OrderInsert": 5000, "OrderAction": 5000, "order_exe": 10,
                  "ex_order_exe": 10}
        sessions, api, notify, commands, orders, _ = open_sessions(broker, base, limits, market=market)
        limits["ReqQry"] = 1  # the broker's pacing from now on: one query a second
        pushes = Pushes(notify, by_stamp=False)
        answers = Answers(notify["ans_order_queue"])
        commands.put({"Subscribe": list(STREAMED)})
        for b in (broker, market):
            if b.ask(f"quotes {args.rate}") != {"ok": True}:
                raise RuntimeError("the quote stream did not start")
        wait_for_quotes(api, STREAMED)
        for instrument in TRADED:
            api.get_symbol_marginrate(instrument)
            api.get_symbol_commission(instrument)
        time.sleep(1.0)
        with api.data_lock:
            orders_before, trades_before = set(api._OrderDict), set(api._TradeDict)
        gc.collect()
        rss_start = rss_mb()

        start = time.monotonic()
        seconds = 60.0 * args.minutes
        clients = [ClientThread(n, api, orders, answers, 10 ** 9, start + seconds) for n in range(args.threads)]
        for c in clients:
            c.thread.start()
        for c in clients:
            c.thread.join()
        end = min(c.ended for c in clients)
        for b in (broker, market):
            b.ask("stop")
        gc.collect()
        rss_end = rss_mb()
        with api.data_lock:
            new_orders = [dict(v) for k, v in api._OrderDict.items() if k not in orders_before]
            new_trades = [dict(v) for k, v in api._TradeDict.items() if k not in trades_before]
        record_bytes = records_size(new_orders) + records_size(new_trades)
        started = time.perf_counter()
        gc.collect()
        gc_ms = 1e3 * (time.perf_counter() - started)

        settle_until = time.monotonic() + args.settle
        equal, diffs = False, ["not compared"]
        while time.monotonic() < settle_until:
            time.sleep(2.0)
            if waiting(api._sendReqQryqueue):
                continue
            diffs = compare_books(api, broker.books(base))
            if not diffs:
                equal = True
                break

        count = int((end - start) // WINDOW)
        by_window = []
        answered = [(at, lat) for c in clients for at, lat in zip(c.answered_at, c.latency)]
        quotes = list(pushes.quote_latency)
        for w in range(count):
            a, b = start + w * WINDOW, start + (w + 1) * WINDOW
            q = [1e3 * lat for at, lat in quotes if a <= at < b]
            ans = [1e3 * lat for at, lat in answered if a <= at < b]
            by_window.append([len(ans), percentile(ans, 50), percentile(q, 50), percentile(q, 99)])
        added = len(new_orders)
        result = {"seconds": end - start, "orders": added, "trades": len(new_trades), "windows": by_window,
                  "rss_start_mb": rss_start, "rss_end_mb": rss_end,
                  "memory_per_order_kb": (rss_end - rss_start) * 1024.0 / max(1, added),
                  "records_per_order_kb": record_bytes / 1024.0 / max(1, added), "gc_ms": gc_ms,
                  "books_equal": equal, "book_diffs": diffs[:5]}
        print("RESULT " + json.dumps(result), flush=True)
    finally:
        end_child(sessions, broker, base)
        market.close()
    os._exit(0)


def summary(r):
    w = r["windows"]
    early = w[1:3] if len(w) >= 4 else w[:1]
    last = w[-1]
    early_p99 = max(x[3] for x in early)
    early_answer = max(x[1] for x in early)
    return {"orders": r["orders"], "trades": r["trades"], "windows": len(w),
            "answers per 30 s, early / last": f"{early[0][0]} / {last[0]}",
            "answer p50 early / last, ms": f"{early_answer:.2f} / {last[1]:.2f}",
            "answer p50 last / early": f"{last[1] / early_answer:.2f}",
            "quote p50 early / last, ms": f"{early[0][2]:.2f} / {last[2]:.2f}",
            "quote p99 early / last, ms": f"{early_p99:.2f} / {last[3]:.2f}",
            "quote p99 last / early": f"{last[3] / early_p99:.2f}",
            "RSS start / end, MB": f"{r['rss_start_mb']:.0f} / {r['rss_end_mb']:.0f}",
            "memory per order, KB": f"{r['memory_per_order_kb']:.2f}",
            "records per order, KB": f"{r['records_per_order_kb']:.2f}",
            "memory / records": f"{r['memory_per_order_kb'] / r['records_per_order_kb']:.2f}",
            "full collection at the end, ms": f"{r['gc_ms']:.1f}",
            "books equal to the broker's": "yes" if r["books_equal"] else "NO " + "; ".join(r["book_diffs"])}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", metavar="PYTHON", help="also run under this interpreter, first")
    parser.add_argument("--minutes", type=float, default=8.0)
    parser.add_argument("--rate", type=float, default=1000.0, help="quotes a second")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--settle", type=float, default=60.0, help="seconds to wait for the books to agree")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--broker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--book", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.broker:
        return serve_broker(busy_scenario(args.book), STREAMED)
    if args.child:
        return measure(args)
    runs = []
    for label, python in ([("before", args.before)] if args.before else []) + [("this", sys.executable)]:
        print(f"running {label} ({python}) ...", flush=True)
        runs.append((label, run_child(python, __file__, ["--minutes", str(args.minutes), "--rate", str(args.rate),
                                                         "--threads", str(args.threads), "--settle",
                                                         str(args.settle)], tempfile.gettempdir())))
    print(f"\n{args.minutes:g} minutes, quotes at {args.rate:.0f}/s over {len(STREAMED)} futures, {args.threads} "
          f"client threads without pause")
    tables = [(label, summary(r)) for label, r in runs]
    width = max(len(k) for k in tables[0][1]) + 2
    print("".ljust(width) + "".join(label.rjust(24) for label, _ in tables))
    for key in tables[0][1]:
        print(key.ljust(width) + "".join(str(t[key]).rjust(24) for _, t in tables))
    for label, r in runs:
        print(f"\n{label} by window (answers, answer p50, quote p50, quote p99 in ms): " +
              ", ".join(f"{n} {a:.1f} {q:.1f} {p:.1f}" for n, a, q, p in r["windows"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
