"""The live session end to end against a careful plain-Python gateway, on the
same scenario and the same simulated broker.

The scenario is bench_busy_book's: the broker (trading and market-data fronts
in processes of their own) starts with a day's finished orders in its book,
streams 50 instruments' quotes at 500 a second, and the client, after quiet
seconds, places rounds of 30 orders one after another, each an open at the
opposite best price that fills, waiting for each fill before the next.
`--held N` adds N instruments that the account holds (a position detail
each) and that are not quoted.

The parties, each in a child process of its own, alternating run by run:
- "project": a TraderApi and an MdApi; orders by a direct `insert_order`
  call, fills read from Notify's rtn_queue, quotes from Notify's quote_queue;
- "gateway": plain_gateway.PlainGateway (see its docstring), orders by its
  `insert_order`, fills and quotes in its handlers on its event thread;
- "before": the project under the interpreter given by `--before` (a venv of
  an earlier commit), for a before/after in the same run.

Figures per run: login (constructing the sessions to logged in, books
loaded); quote latency (the broker's stamp to the client's hands) median
quiet and while the orders flow; the `insert_order` call, median; answer ->
fill (the call's return to the fill in the client's hands), median; the
client process's CPU time per order while the orders flow; the snapshot
writer thread's CPU per order (over the rounds, quiet seconds included, as
its rests put writes there) and its share of a processor while the orders
flow (its thread's time on a processor from /proc); and, after the
login, a full garbage collection's time, the RSS and the records' own size
per order (each order and trade dict with its values; bench_compressed_day
sets the memory that a day's orders add against it). The table shows
the median of the runs and the ratios project / gateway (and before /
gateway, project / before).

`--sweep` runs the project alone at (book 10, held 1), (book 100,000, held 1)
and (book 10, held 500) alternately and prints call, fill and CPU per order
of the two big books against the small one.

    .venv/bin/python bench/bench_live_vs_gateway.py [--before /work/base/.venv/bin/python] [--runs 3]
        [--book 20000] [--held 1] [--rounds 8] [--quiet 3] [--sweep] [--no-spin]

The channel stand-in's waiters spin a while before they sleep where a
processor is idle, an accelerator beyond the platform's contract; `--no-spin`
gives the figures without it (FXLINK_SPIN=0, for every party).

Targets (book of 20,000): project / gateway <= 1.0 for the quote latencies, the call and answer -> fill,
<= 1.5 for CPU per order and for the login (also with --book 100000); in the sweep, call, fill and CPU per
order within 1.25x of the small book's.
"""

import argparse
import gc
import json
import os
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_busy_book import STREAMED, TRADED, busy_scenario  # noqa: E402
from live_bench import (BROKER_ID, LOGIN, PASSWORD, USER_ID, BrokerProcess, Pushes, end_child,  # noqa: E402
                        keep_to, open_sessions, order_request, percentile, rss_mb, serve_broker, wait_for_quotes)

ROUND = 30


def held_scenario(book, held):
    """busy_scenario with `held` more instruments of rb, each held by one long position detail, unquoted
    (a snapshot each for the login's market-snapshot queries, no stream)."""
    scenario = busy_scenario(book)
    instruments = {i["InstrumentID"]: i for i in scenario["instruments"]}
    quotes = {q["InstrumentID"]: q for q in scenario["quotes"]}
    detail = next(d for d in scenario["position_details"] if d["InstrumentID"] == "rb2705")
    for n in range(held):
        iid = f"rb9{n:03d}"
        scenario["instruments"].append(dict(instruments["rb2705"], InstrumentID=iid, ExchangeInstID=iid,
                                            InstrumentName=iid))
        scenario["quotes"].append(dict(quotes["rb2705"], InstrumentID=iid))
        scenario["position_details"].append(dict(detail, InstrumentID=iid, TradeID=f"{700001 + n:>12}",
                                                 Volume=1))
    return scenario


def records_size(records):
    """The bytes of dicts of scalars: each dict and its values (the keys are shared texts)."""
    return sum(sys.getsizeof(r) + sum(sys.getsizeof(v) for v in r.values()) for r in records)


def thread_cpu_s(native_id):
    """The seconds on a processor of one of this process's threads (0 for none)."""
    if native_id is None:
        return 0.0
    try:
        with open(f"/proc/self/task/{native_id}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9
    except OSError:
        return 0.0


def full_collection_ms():
    gc.collect()
    started = time.perf_counter()
    gc.collect()
    return 1e3 * (time.perf_counter() - started)


# --------------------------------------------------------------------------
# The parties: each logs in, then offers quotes, fills and an order call.

class ProjectParty:
    def __init__(self, broker, market, base):
        limits = {"Session": 5000, "ReqQry": 50, "OrderInsert": 5000, "OrderAction": 5000, "order_exe": 10,
                  "ex_order_exe": 10}
        self.sessions, self.api, notify, self.commands, _, _ = open_sessions(broker, base, limits,
                                                                             login_timeout=900, market=market)
        limits["ReqQry"] = 1  # the broker's pacing from now on: one query a second
        self.pushes = Pushes(notify)
        self.quote_latency = self.pushes.quote_latency

    def subscribe(self):
        self.commands.put({"Subscribe": list(STREAMED)})

    def wait_quotes(self):
        wait_for_quotes(self.api, STREAMED)
        # The client asks the rates of what it trades once before it starts, as a strategy does.
        self.api.get_symbol_marginrate(TRADED)
        self.api.get_symbol_commission(TRADED)

    def quote(self, iid):
        return self.api._Quote[iid]

    def table(self, iid):
        return self.api._ProductPropertyDict[iid]

    def insert(self, iid, exchange, direction, price):
        answer = self.api.insert_order(order_request(iid, exchange, direction, "Open", price, "vs"))
        return next(iter(answer.values()))["OrderRef"] if isinstance(answer, dict) and answer else None

    def wait_fill(self, ref, timeout):
        return self.pushes.wait_fill(ref, timeout)

    def books(self):
        return list(self.api._OrderDict.values()), list(self.api._TradeDict.values())

    def writer_id(self):
        """The snapshot writer's thread id in the kernel's terms."""
        ident = self.api.savedata.ident
        return next((t.native_id for t in threading.enumerate() if t.ident == ident), None)

    def close(self):
        return self.sessions


class GatewayParty:
    def __init__(self, broker, market, base):
        from plain_gateway import PlainGateway
        self.quote_latency = []
        self.fills, self.fill_seen = {}, threading.Condition()
        self.gateway = PlainGateway(BROKER_ID, USER_ID, PASSWORD, LOGIN["AppID"], LOGIN["AuthCode"],
                                    broker.fronts["trade_front"], (market or broker).fronts["md_front"], base,
                                    on_tick=self.on_tick, on_trade=self.on_trade)
        if not self.gateway.ready.wait(900):
            raise RuntimeError("the gateway did not log in")

    def on_tick(self, tick):
        sent = tick.get("CurrDelta")
        if sent:
            now = time.monotonic()
            self.quote_latency.append((now, now - sent))

    def on_trade(self, trade):
        with self.fill_seen:
            self.fills.setdefault(trade["OrderRef"], time.monotonic())
            self.fill_seen.notify_all()

    def subscribe(self):
        self.gateway.subscribe(STREAMED)

    def wait_quotes(self):
        deadline = time.monotonic() + 60
        while any(i not in self.gateway.ticks for i in STREAMED):
            if time.monotonic() > deadline:
                raise RuntimeError("no quotes")
            time.sleep(0.05)

    def quote(self, iid):
        return self.gateway.ticks[iid]

    def table(self, iid):
        return self.gateway.contracts[iid]

    def insert(self, iid, exchange, direction, price):
        order_id = self.gateway.insert_order(iid, exchange, "0" if direction == "Buy" else "1", "0", price, 1)
        return order_id.rsplit("_", 1)[1] if order_id else None

    def wait_fill(self, ref, timeout):
        deadline = time.monotonic() + timeout
        with self.fill_seen:
            while ref not in self.fills:
                left = deadline - time.monotonic()
                if left <= 0 or not self.fill_seen.wait(left):
                    return None
            return self.fills[ref]

    def books(self):
        return list(self.gateway.orders.values()), list(self.gateway.trades.values())

    def writer_id(self):
        return None

    def close(self):
        self.gateway.release()
        return []


def measure(args):
    keep_to("client", market_apart=True)
    broker = BrokerProcess(__file__, ["--book", str(args.book), "--held", str(args.held)])
    market = BrokerProcess(__file__, ["--book", "0", "--held", "0"], side="market")
    base = tempfile.mkdtemp(prefix="fxlink-bench-vs-")
    sessions = []
    try:
        gc.collect()
        rss_before = rss_mb()
        started = time.monotonic()
        party = (GatewayParty if args.party == "gateway" else ProjectParty)(broker, market, base)
        login_s = time.monotonic() - started
        orders, trades = party.books()
        book = len(orders)
        gc_ms = full_collection_ms()
        rss_login = rss_mb()
        record_bytes = records_size(orders) + records_size(trades)
        del orders, trades
        party.subscribe()
        for b in (broker, market):
            if b.ask(f"quotes {args.rate}") != {"ok": True}:
                raise RuntimeError("the quote stream did not start")
        party.wait_quotes()
        time.sleep(2.0)  # the login's re-queries settle
        table = party.table(TRADED)
        exchange, tick = table["ExchangeID"], table["PriceTick"]
        calls, fills, quiet, flow = [], [], [], []
        cpu, missing = 0.0, 0
        writer, writer_cpu, flow_s = party.writer_id(), 0.0, 0.0
        writer_start = thread_cpu_s(writer)
        for round_ in range(args.rounds):
            quiet_from = time.monotonic()
            time.sleep(args.quiet)
            flow_from = time.monotonic()
            quiet.append((quiet_from, flow_from))
            cpu_from = time.process_time()
            writer_from = thread_cpu_s(writer)
            for k in range(ROUND):
                q = party.quote(TRADED)
                if k % 2 == 0:
                    direction, price = "Buy", q["AskPrice1"] + tick
                else:
                    direction, price = "Sell", q["BidPrice1"] - tick
                t = time.perf_counter()
                ref = party.insert(TRADED, exchange, direction, price)
                returned = time.perf_counter()
                if ref is None:
                    raise RuntimeError(f"order {round_}/{k} refused")
                calls.append(1e3 * (returned - t))
                back = time.monotonic()
                filled = party.wait_fill(ref, 60)
                if filled is None:
                    missing += 1
                else:
                    fills.append(1e3 * (filled - back))
            cpu += time.process_time() - cpu_from
            writer_cpu += thread_cpu_s(writer) - writer_from
            flow.append((flow_from, time.monotonic()))
            flow_s += flow[-1][1] - flow_from
        time.sleep(1.0)  # the writer's rest after the last round
        writer_all = thread_cpu_s(writer) - writer_start
        for b in (broker, market):
            b.ask("stop")
        orders, trades = party.books()
        rounds = args.rounds * ROUND

        def quotes_in(windows):
            return [1e3 * lat for at, lat in list(party.quote_latency) if any(a <= at < b for a, b in windows)]

        result = {"party": args.party, "book": book, "login_s": login_s, "gc_ms": gc_ms,
                  "rss_login_mb": rss_login, "rss_before_mb": rss_before,
                  "records_per_order_kb": record_bytes / 1024.0 / max(1, book),
                  "book_after": len(orders), "trades_after": len(trades), "missing": missing,
                  "call_ms": percentile(calls, 50), "fill_ms": percentile(fills, 50),
                  "cpu_ms": 1e3 * cpu / rounds,
                  "writer_cpu_ms": 1e3 * writer_all / rounds,
                  "writer_share": writer_cpu / max(flow_s, 1e-9),
                  "quote_quiet_ms": percentile(quotes_in(quiet), 50),
                  "quote_flow_ms": percentile(quotes_in(flow), 50),
                  "quote_flow_p99_ms": percentile(quotes_in(flow), 99)}
        print("RESULT " + json.dumps(result), flush=True)
        sessions = party.close()
    finally:
        end_child(sessions, broker, base)
        market.close()
    os._exit(0)  # the sessions' workers may still hold the client's channels


# --------------------------------------------------------------------------
# The table.

ROWS = [
    ("login, s", "login_s", "{:.2f}"),
    ("quote latency median quiet, ms", "quote_quiet_ms", "{:.3f}"),
    ("quote latency median while orders flow, ms", "quote_flow_ms", "{:.3f}"),
    ("quote latency p99 while orders flow, ms", "quote_flow_p99_ms", "{:.2f}"),
    ("insert_order call median, ms", "call_ms", "{:.3f}"),
    ("answer -> fill median, ms", "fill_ms", "{:.3f}"),
    ("client CPU per order, ms", "cpu_ms", "{:.3f}"),
    ("full collection after login, ms", "gc_ms", "{:.1f}"),
    ("RSS after the login, MB", "rss_login_mb", "{:.0f}"),
    ("records' own size per order, KB", "records_per_order_kb", "{:.2f}"),
    ("snapshot writer CPU per order, ms", "writer_cpu_ms", "{:.3f}"),
    ("snapshot writer's share of a processor", "writer_share", "{:.3f}"),
]


def run_child(python, args, party, book, held):
    import subprocess
    env = dict(os.environ)
    if args.no_spin:
        env["FXLINK_SPIN"] = "0"
    command = [python, os.path.abspath(__file__), "--child", "--party", party, "--book", str(book), "--held",
               str(held), "--rounds", str(args.rounds), "--quiet", str(args.quiet), "--rate", str(args.rate)]
    out = subprocess.run(command, stdout=subprocess.PIPE, text=True, cwd=tempfile.gettempdir(), env=env)
    for line in out.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise RuntimeError(f"{party} under {python}: no result (exit code {out.returncode})")


def medians(results):
    return {key: statistics.median(r.get(key, 0.0) for r in results) for _, key, _ in ROWS}


def print_runs(names, runs):
    width = max(len(r[0]) for r in ROWS) + 2
    print("".ljust(width) + "".join(n.rjust(12) for n in names))
    table = {n: medians(runs[n]) for n in names}
    for title, key, form in ROWS:
        print(title.ljust(width) + "".join(form.format(table[n][key]).rjust(12) for n in names))
    return table


def print_ratios(table, pairs):
    width = max(len(r[0]) for r in ROWS) + 2
    print("\nratios (medians of the runs)".ljust(width) + "".join(f"{a}/{b}".rjust(18) for a, b in pairs))
    for title, key, _ in ROWS[:7]:
        print(title.ljust(width) + "".join(
            f"{table[a][key] / table[b][key]:.2f}".rjust(18) if table[b][key] else "-".rjust(18) for a, b in pairs))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", metavar="PYTHON", help="also run the project under this interpreter")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--book", type=int, default=20_000, help="finished orders in the broker's book")
    parser.add_argument("--held", type=int, default=1, help="held instruments beyond the quoted ones")
    parser.add_argument("--rate", type=float, default=500.0, help="quotes a second")
    parser.add_argument("--rounds", type=int, default=8, help="rounds of 30 orders")
    parser.add_argument("--quiet", type=float, default=3.0, help="seconds of quotes before each round")
    parser.add_argument("--sweep", action="store_true", help="the project at 10 and 100,000 orders, 1 and 500 held")
    parser.add_argument("--no-spin", action="store_true",
                        help="FXLINK_SPIN=0: the channel stand-in's waiters sleep at once instead of spinning first")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--broker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--party", default="project", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.broker:
        return serve_broker(held_scenario(args.book, args.held), STREAMED)
    if args.child:
        return measure(args)

    if args.sweep:
        cases = {"10/1": (10, 1), "100000/1": (100_000, 1), "10/500": (10, 500)}
        runs = {name: [] for name in cases}
        for n in range(args.runs):
            for name, (book, held) in cases.items():
                print(f"run {n + 1}: project, book {book}, held {held} ...", flush=True)
                runs[name].append(run_child(sys.executable, args, "project", book, held))
        print(f"\nthe project alone, book/held; {args.rounds} rounds of {ROUND} orders, "
              f"quotes at {args.rate:.0f}/s over {len(STREAMED)} instruments; medians of {args.runs} runs")
        table = print_runs(list(cases), runs)
        print_ratios(table, [("100000/1", "10/1"), ("10/500", "10/1")])
        return 0

    parties = [("project", sys.executable), ("gateway", sys.executable)]
    if args.before:
        parties.append(("before", args.before))
    runs = {name: [] for name, _ in parties}
    for n in range(args.runs):
        for name, python in parties:
            print(f"run {n + 1}: {name} ...", flush=True)
            runs[name].append(run_child(python, args, "gateway" if name == "gateway" else "project", args.book,
                                        args.held))
    spin = "; channel waiters sleep at once (no spin)" if args.no_spin else ""
    print(f"\nbook of {args.book} finished orders, {args.held} held unquoted; {args.rounds} rounds of {ROUND} "
          f"orders; quotes at {args.rate:.0f}/s over {len(STREAMED)} instruments; medians of {args.runs} runs{spin}")
    names = [name for name, _ in parties]
    table = print_runs(names, runs)
    pairs = [("project", "gateway")] + ([("before", "gateway"), ("project", "before")] if args.before else [])
    print_ratios(table, pairs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
