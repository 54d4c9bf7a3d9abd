"""A live session with a busy day's book: quotes stream while orders flow.

The simulated broker, in a process of its own, starts with 20,000 finished
orders in its book (they load at the session's login), 50 instruments whose
quotes it streams at 500 a second, and paces queries to one a second once
the session is logged in. The client first lets the quotes run quiet for a
while, then places 30 orders one after another, each an open bought at the ask or
sold at the bid so that it fills, and waits for the fill of each before it
sends the next; it does that for a few rounds, each after its quiet seconds
(30 orders flow in a twentieth of a second or so, some twenty-five quotes,
too few for a 99th percentile: the figures pool sixteen rounds, some four
hundred quotes, so that the percentile is not one quote's); then the quotes
run on for a while.

A run reports: quote latency (the broker's push to the enriched quote on
Notify's quote_queue) median and p99 before the orders, while they flow and
after them, and the part of it before the session (the broker's push to the
market-data binding's callback: the broker's process, the wire and the
binding's decoding) and the part in the session (the binding's callback to
the quote on Notify's quote_queue: the session's hops and the client's
reader); order answer (put on Orderqueue to the answer on
ans_order_queue) median and p90; answer to fill (the answer to the fill's
push on rtn_queue) median, p90 and max; the client process's CPU time (all
its threads, the bench's own included) per order while the orders flow, a
figure the machine's noise moves far less than the latencies; the waits for data_lock of a probe
thread that takes it every 5 ms, p50/p90/max, while the orders flow; the
snapshot writer's holds of data_lock (longest and p99, timed by a wrapper of
the lock, with the thread CPU time of the longest beside it: the wrapper is
native, timed_lock.c built at the start, where a C compiler is at hand, since
a Python one costs the session's threads interpreter time on every take,
which the order flow's many takes turn into waits of the quotes it measures;
`--python-lock` times in Python); how often
order.csv was rewritten while the orders flowed; and the client process's
garbage collections: the longest, and those of 2 ms or more while the orders
flowed (a collection of the oldest generation walks every record of a busy
day's book and holds up every thread of the process, quotes included); and,
by round, the round's time, its answer-to-fill median (and of it the part in
the session: the trading binding's fill callback to the fill's push) and its
quotes' median, p90 and max, which show whether the flow slows as the
rounds' fills add to the books.

The broker runs on processors of its own where the machine has four or more,
and its market-data front on one more of its own where it has eight or more
(live_bench.processor_split; FXLINK_BENCH_SHARED_PROCESSORS=1 shares them).
Its market-data front runs in a process of its own, as a broker's
market-data and trading fronts run on servers apart: the market-data process
streams the quotes the session receives, and the trading process streams the
same quotes to nobody, so that its books refill for the matching. With
`--one-process` both fronts run in the one broker process, where a quote's
send waits for that process's interpreter lock while its trading front
handles an order: a part of "before the session" that is the simulated
broker's, not the client's.

Each run is a child process. With `--baseline PYTHON` the same scenario runs
first under that interpreter (for instance a venv built from an earlier
commit), then under this one, and the table puts them side by side.

    .venv/bin/python bench/bench_busy_book.py [--baseline PYTHON] [--book 20000] [--orders 30] [--rate 500]
        [--rounds 16] [--quiet 5] [--one-process] [--python-lock]

Targets: quote p99 while the orders flow <= 10 ms and <= 3x the quiet p99;
answer to fill p90 <= 20 ms; the writer's longest hold of data_lock <= 2 ms.
"""

import argparse
import ctypes
import gc
import json
import math
import os
import select
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_bench import (WORKERS, Answers, BrokerProcess, LockProbe, Pushes, open_sessions, order_request,  # noqa: E402
                        end_child, in_session, keep_to, native_timed_rlock, percentile, print_table, quote_arrivals,
                        run_child, sample_scenario, serve_broker, wait_for_quotes)

# 50 instruments: ten months of five products of the sample scenario, each a copy of the product's sample
# instrument, rates and quote.
PRODUCTS = {"rb": ("rb2705", "rb27{:02d}"), "cu": ("cu2702", "cu27{:02d}"), "a": ("a2705", "a27{:02d}"),
            "m": ("m2705", "m27{:02d}"), "SR": ("SR705", "SR7{:02d}")}
STREAMED = tuple(pattern.format(month) for _, pattern in PRODUCTS.values() for month in range(1, 11))
TRADED = "rb2705"


def busy_scenario(book):
    scenario = sample_scenario()
    instruments = {i["InstrumentID"]: i for i in scenario["instruments"]}
    quotes = {q["InstrumentID"]: q for q in scenario["quotes"]}
    for sample, pattern in PRODUCTS.values():
        for month in range(1, 11):
            iid = pattern.format(month)
            if iid in instruments:
                continue
            instruments[iid] = dict(instruments[sample], InstrumentID=iid, ExchangeInstID=iid, InstrumentName=iid,
                                    DeliveryMonth=month)
            scenario["instruments"].append(instruments[iid])
            scenario["quotes"].append(dict(quotes[sample], InstrumentID=iid))
    # Funds for some six thousand opens of rb (the sample's 2,000,000 runs out in the 18th round of 30).
    scenario["account"]["PreBalance"] = 20_000_000.0
    # The day so far: orders of earlier sessions, each finished (cancelled, nothing traded).
    template = dict(scenario["orders"][0])
    day = template["TradingDay"]
    for n in range(book):
        iid = STREAMED[n % len(STREAMED)]
        price = quotes.get(iid, quotes[PRODUCTS[_product(iid)][0]])["BidPrice1"] - 1 - n % 20
        scenario["orders"].append(dict(
            template, InstrumentID=iid, ExchangeID=instruments[iid]["ExchangeID"], OrderRef=str(n + 1),
            SessionID=800 + n // 5000, Direction="0", CombOffsetFlag="0", LimitPrice=price, OrderStatus="5",
            OrderSubmitStatus="3", VolumeTraded=0, VolumeTotal=1, StatusMsg="已撤单", OrderSysID=f"{300001 + n:>12}",
            OrderLocalID=f"{500001 + n:>12}", InsertDate=day, TradingDay=day,
            InsertTime=f"{9 + n // 6000:02d}:{n // 100 % 60:02d}:{n % 60:02d}", CancelTime="14:59:59"))
    return scenario


def _product(iid):
    return "".join(c for c in iid if c.isalpha())


# --------------------------------------------------------------------------
# One measurement (a child process).

class TimedRLock:
    """threading.RLock with its outermost holds timed per thread, once `timing` is set: wall time, and the
    thread CPU time for the thread `cpu_of` only (reading a thread's CPU clock is a system call)."""

    def __init__(self):
        self._lock = threading._CRLock()
        self._depth = {}
        self.timing = False
        self.cpu_of = None
        self.holds = {}  # thread ident -> [(wall seconds, thread CPU seconds or 0.0, start)]

    def acquire(self, blocking=True, timeout=-1):
        got = self._lock.acquire(blocking, timeout)
        if got and self.timing:
            me = threading.get_ident()
            depth = self._depth.get(me)
            self._depth[me] = (1, time.perf_counter(), time.thread_time() if me == self.cpu_of else 0.0) \
                if depth is None else (depth[0] + 1, depth[1], depth[2])
        return got

    def release(self):
        if self._depth:
            me = threading.get_ident()
            depth = self._depth.get(me)
            if depth is not None:
                if depth[0] == 1:
                    cpu = time.thread_time() - depth[2] if me == self.cpu_of else 0.0
                    self.holds.setdefault(me, []).append((time.perf_counter() - depth[1], cpu, depth[1]))
                    del self._depth[me]
                else:
                    self._depth[me] = (depth[0] - 1, depth[1], depth[2])
        self._lock.release()

    __enter__ = acquire

    def __exit__(self, *exc):
        self.release()

    def _is_owned(self):
        return self._lock._is_owned()

    def __repr__(self):
        return repr(self._lock)


class FileWatch:
    """Counts the rewrites of a file: each write renames a new file into place, which inotify reports on the
    file's folder (a thread that waits in select, so that the count takes no share of the GIL while files are
    written); where inotify is missing, by polling the file's inode every millisecond."""

    IN_MOVED_TO = 0x80

    def __init__(self, path):
        self.path, self.times = path, []
        self.stopped = threading.Event()
        self.fd = self.watch(os.path.dirname(path))
        self.thread = threading.Thread(target=self.run if self.fd is None else self.read_events, daemon=True)
        self.thread.start()

    def watch(self, folder):
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
            if fd < 0:
                return None
            if libc.inotify_add_watch(fd, os.fsencode(folder), self.IN_MOVED_TO) < 0:
                os.close(fd)
                return None
            return fd
        except (OSError, AttributeError):
            return None

    def read_events(self):
        name = os.fsencode(os.path.basename(self.path))
        try:
            while not self.stopped.is_set():
                if not select.select([self.fd], [], [], 0.1)[0]:
                    continue
                now = time.monotonic()
                data = os.read(self.fd, 65536)
                at = 0
                while at + 16 <= len(data):  # struct inotify_event: wd, mask, cookie, len, name
                    _, mask, _, length = struct.unpack_from("iIII", data, at)
                    event_name = data[at + 16:at + 16 + length].rstrip(b"\0")
                    at += 16 + length
                    if mask & self.IN_MOVED_TO and event_name == name:
                        self.times.append(now)
        finally:
            os.close(self.fd)

    def run(self):
        last = None
        while not self.stopped.wait(0.001):
            try:
                st = os.stat(self.path)
            except FileNotFoundError:
                continue
            key = (st.st_ino, st.st_mtime_ns)
            if key != last:
                if last is not None:
                    self.times.append(time.monotonic())
                last = key


class GcPauses:
    """The interpreter's garbage collections of the client process: (start, seconds, generation) of each."""

    def __init__(self):
        self.pauses, self._began = [], None
        gc.callbacks.append(self.seen)

    def seen(self, phase, info):
        now = time.monotonic()
        if phase == "start":
            self._began = now
        elif self._began is not None:
            self.pauses.append((self._began, now - self._began, info["generation"]))

    def within(self, start, end, least=0.0):
        return [p for p in self.pauses if start <= p[0] + p[1] and p[0] <= end and p[1] >= least]


def measure(args):
    keep_to("client", market_apart=not args.one_process)
    native_lock = None if args.python_lock else native_timed_rlock()
    threading.RLock = native_lock or TimedRLock  # the session takes threading.RLock() for its data_lock
    collections = GcPauses()
    arrivals = quote_arrivals()

    broker = BrokerProcess(__file__, ["--book", str(args.book)])
    market = broker
    base = tempfile.mkdtemp(prefix="fxlink-bench-busy-")
    sessions = []
    try:
        if not args.one_process:
            market = BrokerProcess(__file__, ["--book", "0"], side="market")
        streams = [broker] if market is broker else [broker, market]
        limits = {"Session": 5000, "ReqQry": 50, "OrderInsert": 5000, "OrderAction": 5000, "order_exe": 10,
                  "ex_order_exe": 10}
        login_started = time.monotonic()
        sessions, api, notify, commands, orders, _ = open_sessions(broker, base, limits, login_timeout=600,
                                                                   market=market)
        login_s = time.monotonic() - login_started
        limits["ReqQry"] = 1  # the broker's pacing from now on: one query a second
        book = len(api._OrderDict)
        pushes = Pushes(notify)
        answers = Answers(notify["ans_order_queue"])
        commands.put({"Subscribe": list(STREAMED)})
        if any(b.ask(f"quotes {args.rate}") != {"ok": True} for b in streams):
            raise RuntimeError("the quote stream did not start")
        wait_for_quotes(api, STREAMED)
        # The client asks the rates of what it trades once before it starts, as a strategy does.
        api.get_symbol_marginrate(TRADED)
        api.get_symbol_commission(TRADED)
        order_csv = os.path.join(api._logfile, "order.csv")
        order_csv_bytes = os.path.getsize(order_csv) if os.path.exists(order_csv) else 0
        time.sleep(2.0)  # the login's re-queries and first snapshot settle

        lock = api.data_lock
        lock.timing, lock.cpu_of = True, api.savedata.ident
        # The probe samples every 5 ms: a thread waking every millisecond would itself take a share of the GIL
        # that the quotes wait for.
        probe = LockProbe.of_session(api, sample=0.005, take_every=1)
        watch = FileWatch(order_csv)
        table = api._ProductPropertyDict[TRADED]
        exchange, tick = table["ExchangeID"], table["PriceTick"]
        answer_ms, fill_ms, missing = [], [], 0
        windows = {"quiet": [], "flow": []}  # (start, end) of each round's phases
        round_fills = []  # the answer -> fill times of each round
        round_session = []  # and their parts in the session: the binding's fill callback to the fill's push
        first_from = time.monotonic()
        flow_cpu = 0.0  # the client process's CPU time (every thread) while the orders flow
        for round_ in range(args.rounds):
            quiet_from = time.monotonic()
            time.sleep(args.quiet)
            flow_from = time.monotonic()
            cpu_from = time.process_time()
            windows["quiet"].append((quiet_from, flow_from))
            fills_before = len(fill_ms)
            round_session.append([])
            for k in range(args.orders):
                quote = api._Quote[TRADED]
                if k % 2 == 0:
                    o = order_request(TRADED, exchange, "Buy", "Open", quote["AskPrice1"] + tick, "busy")
                else:
                    o = order_request(TRADED, exchange, "Sell", "Open", quote["BidPrice1"] - tick, "busy")
                req_id = f"busy-{round_}-{k}"
                slot = answers.expect(req_id)
                t = time.monotonic()
                orders.put({"ReqID": req_id, "reqfuncname": "insert_order", **o})
                if not slot[0].wait(60):
                    raise RuntimeError(f"no answer to order {k}")
                answer_ms.append(1e3 * (slot[2] - t))
                answer = slot[1]
                order_id = next(iter(answer)) if isinstance(answer, dict) and answer else None
                if order_id is None:
                    raise RuntimeError(f"order {k} refused: {answer!r}")
                order_ref = order_id.split("_", 2)[2]
                filled = pushes.wait_fill(order_ref, 60)
                if filled is None:
                    missing += 1
                else:
                    fill_ms.append(1e3 * (filled - slot[2]))
                    at_binding = arrivals.trade_at.get(order_ref)
                    if at_binding is not None:
                        round_session[-1].append(1e3 * (filled - at_binding))
            windows["flow"].append((flow_from, time.monotonic()))
            flow_cpu += time.process_time() - cpu_from
            round_fills.append(fill_ms[fills_before:])
        flow_to = time.monotonic()
        time.sleep(args.quiet)
        after_to = time.monotonic()
        probe.stopped.set()
        watch.stopped.set()
        probe.thread.join()
        watch.thread.join()

        def within(at, phase):
            return any(a <= at < b for a, b in windows[phase])

        flow_waits = [w for w, at in zip(probe.waits, probe.wait_times) if within(at, "flow")]
        lock.timing = False
        holds = lock.holds.get(api.savedata.ident, [])
        names = {getattr(api, a).ident: n for a, n in WORKERS.items() if getattr(api, a, None) is not None}
        longest = {names.get(ident, "other"): round(1e3 * max(h[0] for h in hs), 2)
                   for ident, hs in lock.holds.items() if hs}
        # perf_counter and monotonic are one clock here (CLOCK_MONOTONIC)
        longest_flow = {names.get(ident, "other"): round(1e3 * max(flows), 2)
                        for ident, hs in lock.holds.items()
                        if (flows := [h[0] for h in hs if within(h[2], "flow")])}
        for b in streams:
            b.ask("stop")

        def quotes_in(phase, latencies):
            return [1e3 * lat for at, lat in latencies if within(at, phase)]

        windows["after"] = [(flow_to, after_to)]
        session_part = in_session(arrivals, pushes)
        flow_s = sum(b - a for a, b in windows["flow"])
        result = {"book": book, "order_csv_mb": order_csv_bytes / 1e6, "login_s": login_s,
                  "lock_timer": "natively" if native_lock else "in Python",
                  "rounds": args.rounds, "orders": args.orders * args.rounds, "filled": len(fill_ms),
                  "missing_fills": missing, "flow_s": flow_s / args.rounds,
                  "flow_cpu_ms": 1e3 * flow_cpu / (args.orders * args.rounds),
                  "answer_median_ms": percentile(answer_ms, 50), "answer_p90_ms": percentile(answer_ms, 90),
                  "fill_median_ms": percentile(fill_ms, 50), "fill_p90_ms": percentile(fill_ms, 90),
                  "fill_max_ms": max(fill_ms) if fill_ms else math.nan,
                  "lock_p50_ms": 1e3 * percentile(flow_waits, 50), "lock_p90_ms": 1e3 * percentile(flow_waits, 90),
                  "lock_max_ms": 1e3 * max(flow_waits) if flow_waits else math.nan,
                  "writer_holds": len(holds),
                  "writer_longest_ms": 1e3 * max(h[0] for h in holds) if holds else 0.0,
                  "writer_longest_cpu_ms": 1e3 * max(h[1] for h in holds) if holds else 0.0,
                  "writer_p99_ms": 1e3 * percentile([h[0] for h in holds], 99) if holds else 0.0,
                  "rewrites_flow": sum(1 for t in watch.times if any(a <= t <= b + 0.5 for a, b in windows["flow"])),
                  "rewrites_all": len(watch.times), "lock_holders": probe.holders(), "longest_holds": longest, "longest_flow_holds": longest_flow,
                  "gc_flow": [(round(1e3 * p[1], 1), p[2]) for a, b in windows["flow"]
                              for p in collections.within(a, b, 0.002)],
                  "gc_longest_ms": 1e3 * max((p[1] for p in collections.within(first_from, after_to)), default=0.0),
                  "writer_top_ms": [(round(1e3 * h[0], 2), round(1e3 * h[1], 2)) for h in sorted(holds, reverse=True)[:8]],
                  "pushes": pushes.kinds}
        for name in windows:
            values = quotes_in(name, pushes.quote_latency)
            result[f"quote_{name}_n"] = len(values)
            result[f"quote_{name}_median_ms"] = percentile(values, 50)
            result[f"quote_{name}_p99_ms"] = percentile(values, 99)
            values = quotes_in(name, arrivals)
            result[f"arrival_{name}_median_ms"] = percentile(values, 50)
            result[f"arrival_{name}_p99_ms"] = percentile(values, 99)
            values = quotes_in(name, session_part)
            result[f"session_{name}_median_ms"] = percentile(values, 50)
            result[f"session_{name}_p99_ms"] = percentile(values, 99)
        # Each round's own figures: whether the flow slows as the rounds' fills add to the books.
        result["flow_by_round"] = [
            [round(1e3 * (b - a)), round(percentile(fills, 50), 1),
             round(percentile(session, 50), 1)] +
            [round(percentile(v, q), 2) for q in (50, 90, 100)]
            for (a, b), fills, session in zip(windows["flow"], round_fills, round_session)
            if (v := [1e3 * lat for at, lat in pushes.quote_latency if a <= at < b])]
        print("RESULT " + json.dumps(result), flush=True)
    finally:
        end_child(sessions, broker, base)
        if market is not broker:
            market.close()
    os._exit(0)  # the sessions' workers may still hold the client's channels


# --------------------------------------------------------------------------
# The table.

ROWS = [
    ("orders in the book", lambda r: f"{r['book']}", None),
    ("order.csv after login, MB", lambda r: f"{r['order_csv_mb']:.1f}", None),
    ("login, s", lambda r: f"{r['login_s']:.1f}", "login_s"),
    ("orders filled", lambda r: f"{r['filled']}/{r['orders']}", None),
    ("one round of orders, s", lambda r: f"{r['flow_s']:.2f}", "flow_s"),
    ("client CPU per order, ms", lambda r: f"{r['flow_cpu_ms']:.2f}", "flow_cpu_ms"),
    ("quotes quiet / while the orders flow", lambda r: f"{r['quote_quiet_n']}/{r['quote_flow_n']}", None),
    ("quote median quiet, ms", lambda r: f"{r['quote_quiet_median_ms']:.2f}", "quote_quiet_median_ms"),
    ("quote p99 quiet, ms", lambda r: f"{r['quote_quiet_p99_ms']:.2f}", "quote_quiet_p99_ms"),
    ("quote median orders, ms", lambda r: f"{r['quote_flow_median_ms']:.2f}", "quote_flow_median_ms"),
    ("quote p99 orders, ms (<= 10, 3x)", lambda r: f"{r['quote_flow_p99_ms']:.2f}", "quote_flow_p99_ms"),
    ("quote median after, ms", lambda r: f"{r['quote_after_median_ms']:.2f}", "quote_after_median_ms"),
    ("quote p99 after, ms", lambda r: f"{r['quote_after_p99_ms']:.2f}", "quote_after_p99_ms"),
    ("  before the session: median quiet", lambda r: f"{r['arrival_quiet_median_ms']:.2f}", None),
    ("  before the session: p99 quiet", lambda r: f"{r['arrival_quiet_p99_ms']:.2f}", None),
    ("  before the session: median orders", lambda r: f"{r['arrival_flow_median_ms']:.2f}", None),
    ("  before the session: p99 orders", lambda r: f"{r['arrival_flow_p99_ms']:.2f}", None),
    ("  in the session: median quiet", lambda r: f"{r['session_quiet_median_ms']:.2f}", None),
    ("  in the session: p99 quiet", lambda r: f"{r['session_quiet_p99_ms']:.2f}", None),
    ("  in the session: median orders", lambda r: f"{r['session_flow_median_ms']:.2f}", None),
    ("  in the session: p99 orders", lambda r: f"{r['session_flow_p99_ms']:.2f}", None),
    ("answer median, ms", lambda r: f"{r['answer_median_ms']:.2f}", "answer_median_ms"),
    ("answer p90, ms", lambda r: f"{r['answer_p90_ms']:.2f}", "answer_p90_ms"),
    ("answer -> fill median, ms", lambda r: f"{r['fill_median_ms']:.2f}", "fill_median_ms"),
    ("answer -> fill p90, ms (<= 20)", lambda r: f"{r['fill_p90_ms']:.2f}", "fill_p90_ms"),
    ("answer -> fill max, ms", lambda r: f"{r['fill_max_ms']:.1f}", "fill_max_ms"),
    ("data_lock wait p50, ms", lambda r: f"{r['lock_p50_ms']:.3f}", "lock_p50_ms"),
    ("data_lock wait p90, ms", lambda r: f"{r['lock_p90_ms']:.3f}", "lock_p90_ms"),
    ("data_lock wait max, ms", lambda r: f"{r['lock_max_ms']:.1f}", "lock_max_ms"),
    ("writer's holds", lambda r: f"{r['writer_holds']}", None),
    ("writer's longest hold, ms (<= 2)", lambda r: f"{r['writer_longest_ms']:.2f}", "writer_longest_ms"),
    ("  its thread CPU, ms", lambda r: f"{r['writer_longest_cpu_ms']:.2f}", None),
    ("writer's hold p99, ms", lambda r: f"{r['writer_p99_ms']:.2f}", "writer_p99_ms"),
    ("order.csv rewrites (orders)", lambda r: f"{r['rewrites_flow']}", "rewrites_flow"),
    ("longest GC pause, ms", lambda r: f"{r['gc_longest_ms']:.1f}", None),
    ("GC pauses >= 2 ms in the orders", lambda r: f"{len(r['gc_flow'])}", None),
]


def targets(r):
    met = [r["quote_flow_p99_ms"] <= 10.0, r["quote_flow_p99_ms"] <= 3.0 * r["quote_quiet_p99_ms"],
           r["fill_p90_ms"] <= 20.0, r["writer_longest_ms"] <= 2.0, r["filled"] == r["orders"]]
    return f"{sum(met)}/{len(met)}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", metavar="PYTHON", help="also run under this interpreter, first")
    parser.add_argument("--book", type=int, default=20_000, help="finished orders in the broker's book")
    parser.add_argument("--orders", type=int, default=30, help="orders placed one after another")
    parser.add_argument("--rate", type=float, default=500.0, help="quotes a second")
    parser.add_argument("--quiet", type=float, default=5.0,
                        help="seconds of quotes before each round of orders and after the last")
    parser.add_argument("--rounds", type=int, default=16,
                        help="rounds of orders, each after its quiet seconds; the figures pool the rounds")
    parser.add_argument("--one-process", action="store_true",
                        help="serve the market-data front from the trading front's broker process")
    parser.add_argument("--python-lock", action="store_true",
                        help="time data_lock's holds in Python even where the native timer builds")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--broker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.broker:
        return serve_broker(busy_scenario(args.book), STREAMED)
    if args.child:
        return measure(args)

    runs = []
    for label, python in ([("before", args.baseline)] if args.baseline else []) + [("this", sys.executable)]:
        print(f"running {label} ({python}) ...", flush=True)
        command = ["--book", str(args.book), "--orders", str(args.orders), "--rate", str(args.rate), "--quiet",
                   str(args.quiet), "--rounds", str(args.rounds)]
        if args.one_process:
            command.append("--one-process")
        if args.python_lock:
            command.append("--python-lock")
        runs.append((label, run_child(python, __file__, command, tempfile.gettempdir())))
    market = "the trading front's process" if args.one_process else "a process of its own"
    print(f"\n{args.book} orders in the book, quotes at {args.rate:.0f}/s over {len(STREAMED)} instruments, "
          f"{args.rounds} rounds of {args.orders} orders one after another, each after {args.quiet:g} s of quotes, "
          f"market data from {market}")
    print_table(runs, ROWS, targets, 14)
    for name, r in runs:
        print(f"\n{name}: data_lock timed {r.get('lock_timer', 'in Python')}; pushes {r['pushes']}, "
              f"the writer's longest holds {r['writer_top_ms']} ms")
        print(f"  GC pauses >= 2 ms while the orders flow (ms, generation): {r['gc_flow']}")
        print("  data_lock held (share of the run, longest hold in ms, by the probe): " +
              ", ".join(f"{k} {v[0]:.1%} {v[1]:.0f}" for k, v in list(r["lock_holders"].items())[:8]))
        print("  longest data_lock holds, ms (timed): " +
              ", ".join(f"{k} {v}" for k, v in sorted(r["longest_holds"].items(), key=lambda kv: -kv[1])))
        print("  longest data_lock holds while the orders flow, ms: " +
              ", ".join(f"{k} {v}" for k, v in sorted(r.get("longest_flow_holds", {}).items(), key=lambda kv: -kv[1])))
        if r.get("flow_by_round"):
            print("  by round: the round's time, its answer -> fill median (of which in the session), its quotes' "
                  "median/p90/max, ms: " +
                  ", ".join(f"{v[0]} {v[1]:.1f} ({v[2]:.1f}) {v[3]:.1f}/{v[4]:.1f}/{v[5]:.1f}"
                            for v in r["flow_by_round"]))


if __name__ == "__main__":
    sys.exit(main())
