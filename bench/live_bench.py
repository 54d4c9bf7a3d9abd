"""Shared parts of the live-session benchmarks: the simulated broker in a
process of its own with a quote stream, the session's login, the readers of
the client's channels and a probe of data_lock.

A bench script runs the broker by calling `serve_broker(scenario, streamed)`
when it is started with `--broker` (BrokerProcess starts it so), and talks
to it over its stdin: "quotes RATE" starts the stream, "stop" ends it,
"books PATH" writes the broker's books to a file, "quit" ends the process.
"""

import array
import json
import math
import os
import shutil
import subprocess
import sys
import threading
import time

BROKER_ID, USER_ID, PASSWORD = "9999", "100001", "sim-pass"
LOGIN = dict(AppID="client_orvane_1.0", AuthCode="SIMAUTHCODE00001")
LEVELS = range(1, 6)
STOP = "exception"
# Thread names of the session's workers (attribute -> name), for the lock probe.
WORKERS = {"newquote": "quote processor", "sendOnRtnOrder": "order returns", "sendOnRtnTrade": "trade returns",
           "sendrsp": "response processor", "sendreqqry": "query sender", "sendreqqry_order": "order sender",
           "orderoperation": "order commands", "reqoperation": "commands", "savedata": "snapshot writer"}


def native_timed_rlock():
    """The TimedRLock of timed_lock.c (threading.RLock with its outermost holds timed, natively), built for this
    interpreter into a temporary folder; None where it cannot be built (no C compiler), and the caller then
    times the lock in Python, at an interpreter cost of its own on every take."""
    import atexit
    import importlib.util
    import shlex
    import sysconfig
    import tempfile
    folder = tempfile.mkdtemp(prefix="fxlink-bench-lock-")
    atexit.register(shutil.rmtree, folder, True)
    out = os.path.join(folder, "timed_lock" + sysconfig.get_config_var("EXT_SUFFIX"))
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "timed_lock.c")
    command = [*shlex.split(sysconfig.get_config_var("CC") or "cc"), "-O2", "-shared", "-fPIC",
               "-I", sysconfig.get_paths()["include"], source, "-o", out]
    try:
        subprocess.run(command, check=True, capture_output=True, timeout=120)
    except (OSError, subprocess.SubprocessError):
        return None
    spec = importlib.util.spec_from_file_location("timed_lock", out)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.TimedRLock


def sample_scenario():
    from orvane.sim import SAMPLE_SCENARIO
    with open(SAMPLE_SCENARIO, encoding="utf-8") as f:
        scenario = json.load(f)
    # Packets unpaced; queries fast for the login, paced by the client after it.
    scenario["front_info"] = {"FTDPkgFreq": 5000, "QryFreq": 51}
    return scenario


# --------------------------------------------------------------------------
# The broker process.

class QuoteStream:
    """Pushes changed quotes of `instruments`, round robin, at `rate` a second.
    Each quote carries the monotonic time of its push in `CurrDelta`: stamped once the broker is free to
    take it (holding the broker's lock, which its handling of an order holds too), so that the time a quote
    waits for the simulated broker's own order handling is not counted as the client's."""

    def __init__(self, broker, rate, instruments):
        self.broker, self.rate, self.instruments = broker, rate, tuple(instruments)
        self.base = {i: broker.quote(i) for i in self.instruments}
        self.sent = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def quote(self, n):
        iid = self.instruments[n % len(self.instruments)]
        b = self.base[iid]
        tick = 1 + (n // len(self.instruments)) % 3
        q = {"InstrumentID": iid, "Volume": b["Volume"] + 1 + n, "LastPrice": b["LastPrice"],
             "CurrDelta": time.monotonic()}
        for k in LEVELS:  # the book refills on every quote; the volume of level 1 changes
            q[f"AskPrice{k}"], q[f"BidPrice{k}"] = b[f"AskPrice{k}"], b[f"BidPrice{k}"]
            q[f"AskVolume{k}"], q[f"BidVolume{k}"] = b[f"AskVolume{k}"] + tick, b[f"BidVolume{k}"] + tick
        return q

    def run(self):
        start = time.monotonic()
        while not self.stopped.is_set():
            due = int((time.monotonic() - start) * self.rate)
            while self.sent < due and not self.stopped.is_set():
                with self.broker.lock:
                    self.broker.push_quote(self.quote(self.sent))
                self.sent += 1
            time.sleep(0.001)


# --------------------------------------------------------------------------
# Processors. A real broker runs on machines of its own; the simulated one is a
# process of Python threads on the client's machine, busy while orders flow.
# The kernel may queue a thread of the client that it wakes on a processor
# that a broker thread holds, where it waits for milliseconds while other
# processors idle. So where the machine has four processors or more, the
# broker gets a quarter of them (two at most) and the client the rest. A
# market-data front in a process of its own (bench_busy_book) gets one more
# of its own where the machine has eight or more: sharing the trading
# front's two, its quotes waited for a processor whenever the trading front
# handled the orders, and that wait showed as the client's quote latency.
# FXLINK_BENCH_SHARED_PROCESSORS=1 lets all use every processor.

def processor_split(market_apart=False):
    """(the client's processors, the broker's, the market-data front's), or None when they share all. Decided
    once by the measuring child from the processors it may use (the market-data front's apart from the
    broker's only with `market_apart`), and handed to the broker processes it starts."""
    if os.environ.get("FXLINK_BENCH_SHARED_PROCESSORS") == "1" or not hasattr(os, "sched_getaffinity"):
        return None
    decided = os.environ.get("FXLINK_BENCH_SPLIT")
    if decided is None:
        cpus = sorted(os.sched_getaffinity(0))
        broker = min(2, len(cpus) // 4)
        market = 1 if market_apart and len(cpus) >= 8 else 0
        client, rest = cpus[:len(cpus) - broker - market], cpus[len(cpus) - broker - market:]
        decided = "" if broker == 0 else "/".join(
            ",".join(map(str, part)) for part in (client, rest[:broker], rest[broker:] or rest[:broker]))
        os.environ["FXLINK_BENCH_SPLIT"] = decided
    if not decided:
        return None
    return tuple({int(c) for c in part.split(",")} for part in decided.split("/"))


def keep_to(side, market_apart=False):
    """Confines this process (every thread it starts from now on) to its side of processor_split(): "client",
    "broker" or "market"."""
    split = processor_split(market_apart)
    if split is not None:
        os.sched_setaffinity(0, split[("client", "broker", "market").index(side)])


def serve_broker(scenario, streamed):
    """The broker process's body: commands on stdin, one a line; one JSON line answers each. A BrokerProcess
    started as the market-data front keeps to the market's processors."""
    keep_to(os.environ.get("FXLINK_BENCH_SIDE", "broker"))
    from orvane.sim import SimBroker
    broker = SimBroker(scenario).start()
    print(json.dumps({"trade_front": broker.trade_front, "md_front": broker.md_front}), flush=True)
    stream = None
    for line in sys.stdin:
        word, *rest = line.split()
        if word == "quotes":
            stream = QuoteStream(broker, float(rest[0]), streamed)
            stream.thread.start()
            print(json.dumps({"ok": True}), flush=True)
        elif word == "stop":
            started = time.monotonic()
            if stream is not None:
                stream.stopped.set()
                stream.thread.join()
            print(json.dumps({"sent": stream.sent if stream else 0, "at": started}), flush=True)
        elif word == "books":  # into a file: the books are too long for one line on a pipe
            books = {"orders": broker.orders(), "trades": broker.trades(), "positions": broker.positions(),
                     "account": broker.account()}
            with open(rest[0], "w", encoding="utf-8") as f:
                json.dump(books, f, default=str)
            print(json.dumps({"books": rest[0]}), flush=True)
        elif word == "quit":
            break
    broker.stop()


class BrokerProcess:
    """The bench `script` started with `--broker` and `args`, serving as above."""

    def __init__(self, script, args=(), side="broker"):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(script), "--broker", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=dict(os.environ, FXLINK_BENCH_SIDE=side))
        self.fronts = self.read()

    def read(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the broker process ended")
        return json.loads(line)

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.read()

    def books(self, folder):
        path = os.path.join(folder, "broker-books.json")
        self.ask(f"books {path}")
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(20)
        except Exception:
            self.proc.kill()


# --------------------------------------------------------------------------
# The client side.

def open_sessions(broker, base, limits, login_timeout=120, market=None):
    """A market-data session and a trading session logged in to `broker` (the market-data session to the
    BrokerProcess `market` instead, when given), sharing one quote channel: (sessions to release, trading
    session, Notify channels, Reqqueue, Orderqueue, the raw quote channel)."""
    import orvane.libs.fxlink as fxlink
    from orvane.kelchannel import ThreadChan

    notify = {k: ThreadChan() for k in ("rtn_queue", "quote_queue", "ans_queue", "ans_order_queue")}
    commands, orders, subscribe, raw_quotes = ThreadChan(), ThreadChan(), ThreadChan(), ThreadChan()
    sessions = []
    md_front = (market or broker).fronts["md_front"]
    md = fxlink.MdApi(BROKER_ID, USER_ID, PASSWORD, MdFrontAddr=md_front, flowfile=base,
                      Subscribequeue=subscribe, quote_queue=raw_quotes, **LOGIN)
    sessions.append(md)
    api = fxlink.TraderApi(BROKER_ID, USER_ID, PASSWORD, TradeFrontAddr=broker.fronts["trade_front"],
                           Reqqueue=commands, Orderqueue=orders, Notify=notify, Subscribequeue=subscribe,
                           quote_queue=raw_quotes, flowfile=base, _FTDmaxsize=limits, **LOGIN)
    sessions.append(api)
    if notify["ans_queue"].get(timeout=login_timeout) is not True:
        raise RuntimeError("no LoginNotice")
    return sessions, api, notify, commands, orders, raw_quotes


def release(sessions):
    for s in reversed(sessions):
        try:
            s.Release()
        except Exception:
            pass


def wait_for_quotes(api, instruments, timeout=60):
    deadline = time.monotonic() + timeout
    while any(i not in api._Quote for i in instruments):
        if time.monotonic() > deadline:
            raise RuntimeError("no quotes of " + ", ".join(i for i in instruments if i not in api._Quote))
        time.sleep(0.05)


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return math.nan


def waiting(channel):
    """The number of items on a ThreadChan (its repr shows it)."""
    return int(repr(channel).split("items=")[1].split()[0])


def percentile(values, p):
    if not values:
        return math.nan
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def order_request(instrument, exchange, direction, offset, price, memo):
    return {"InstrumentID": instrument, "ExchangeID": exchange, "Direction": direction, "Offset": offset,
            "Volume": 1, "LimitPrice": price, "avoid_self_trade": False, "advanced": None, "HedgeFlag": "1",
            "OrderMemo": memo}


class Answers:
    """Reads ans_order_queue and hands each answer to the thread waiting for its ReqID."""

    def __init__(self, channel):
        self.channel = channel
        self.waiting = {}  # ReqID -> [event, answer, arrival]
        self.lock = threading.Lock()
        self.unmatched = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def expect(self, req_id):
        slot = [threading.Event(), None, None]
        with self.lock:
            self.waiting[req_id] = slot
        return slot

    def run(self):
        while True:
            item = self.channel.get()
            if item == STOP:
                return
            now = time.monotonic()
            key = next(k for k in item if k != "return")
            with self.lock:
                slot = self.waiting.pop(key, None)
            if slot is None:
                self.unmatched += 1
                continue
            slot[1], slot[2] = item[key], now
            slot[0].set()


class QuoteArrivals(list):
    def __init__(self):
        super().__init__()
        self.at_callback = {}  # push stamp -> the binding's first callback with it
        self.trade_at = {}  # OrderRef -> the trading binding's first fill callback of that order


def in_session(arrivals, pushes):
    """[(arrival on Notify's quote_queue, seconds since the binding's callback)] of every quote timed at
    both: the session's own part of a quote's latency (its hops and the client's reader)."""
    at_callback, quote_at = dict(arrivals.at_callback), dict(pushes.quote_at)  # both still grow meanwhile
    return [(at, at - at_callback[sent]) for sent, at in quote_at.items() if sent in at_callback]


def quote_arrivals():
    """Times each depth quote as the market-data binding hands it to the session (before the session's own
    work): [(arrival, seconds since the broker's push)], filled from then on, and by push stamp in
    `.at_callback`. The part of a quote's latency that comes before the session: the broker's process, the
    wire, and the binding's decoding. Each order's first fill as the trading binding hands it to the session
    goes in `.trade_at` by OrderRef."""
    from orvane.libs import _ctp_session
    arrivals = QuoteArrivals()
    callback = _ctp_session.ApiSession._callback

    def timed(self, name, args):
        if name == "OnRtnDepthMarketData" and args and args[0] is not None:
            sent = args[0].CurrDelta
            if sent:
                now = time.monotonic()
                arrivals.append((now, now - sent))
                arrivals.at_callback.setdefault(sent, now)
        elif name == "OnRtnTrade" and args and args[0] is not None:
            arrivals.trade_at.setdefault(args[0].OrderRef, time.monotonic())
        return callback(self, name, args)

    _ctp_session.ApiSession._callback = timed
    return arrivals


class Timings:
    """(arrival, seconds) pairs kept in two arrays of doubles: a run's hundreds of thousands of quotes take
    16 bytes each, not the 100 of a tuple of floats, so that the client's own records of them weigh little
    in the process's memory that the benches set against the session's books."""

    def __init__(self):
        self.arrivals, self.seconds = array.array("d"), array.array("d")

    def append(self, pair):
        self.arrivals.append(pair[0])
        self.seconds.append(pair[1])

    def __len__(self):
        return len(self.seconds)

    def __iter__(self):
        n = len(self.seconds)  # both still grow meanwhile
        return zip(self.arrivals[:n], self.seconds[:n])


class Pushes:
    """Reads rtn_queue (counting the kinds, timing the fills) and the quote_queue of Notify (latency from the
    broker's push). `by_stamp` keeps each quote's arrival by its push stamp too, for in_session()."""

    def __init__(self, notify, by_stamp=True):
        self.kinds = {}
        self.quote_latency = Timings()  # (arrival, seconds)
        self.quote_at = {}  # push stamp -> its first arrival
        self.by_stamp = by_stamp
        self.fills = {}  # OrderRef -> arrival of its first fill push
        self.fill_seen = threading.Condition()
        self.threads = [threading.Thread(target=self.read_pushes, args=(notify["rtn_queue"],), daemon=True),
                        threading.Thread(target=self.read_quotes, args=(notify["quote_queue"],), daemon=True)]
        for t in self.threads:
            t.start()

    def read_pushes(self, channel):
        while True:
            item = channel.get()
            if item == STOP:
                return
            now = time.monotonic()
            for k in item:
                if k != "return":
                    self.kinds[k] = self.kinds.get(k, 0) + 1
            if "trade" in item:
                with self.fill_seen:
                    for t in item["trade"].values():
                        self.fills.setdefault(t.get("OrderRef"), now)
                    self.fill_seen.notify_all()

    def wait_fill(self, order_ref, timeout):
        """The arrival of the first fill push of the session's order of `order_ref`, or None."""
        deadline = time.monotonic() + timeout
        with self.fill_seen:
            while True:
                if order_ref in self.fills:
                    return self.fills[order_ref]
                left = deadline - time.monotonic()
                if left <= 0 or not self.fill_seen.wait(left):
                    return None

    def read_quotes(self, channel):
        while True:
            item = channel.get()
            if item == STOP:
                return
            sent = item["quote"].get("CurrDelta")
            if sent:
                now = time.monotonic()
                self.quote_latency.append((now, now - sent))
                if self.by_stamp:
                    self.quote_at.setdefault(sent, now)


class LockProbe:
    """Watches data_lock from a thread of its own: every `sample` seconds
    (a millisecond by default) it reads the lock's owner from its text form
    (an RLock shows its owner's thread id), and joins the samples of one
    owner into holds; every `take_every` samples it takes the lock and
    records how long the take waited."""

    def __init__(self, lock, names, sample=0.001, take_every=5):
        self.lock, self.waits, self.known = lock, [], names
        self.sample, self.take_every = sample, take_every
        self.wait_times = []  # when each take began
        self.holds = {}  # thread name -> [samples, longest hold in s]
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    @classmethod
    def of_session(cls, api, **timing):
        return cls(api.data_lock, {getattr(api, a).ident: n for a, n in WORKERS.items()
                                   if getattr(api, a, None) is not None}, **timing)

    @staticmethod
    def owner(text):
        if not text.startswith("<locked"):
            return 0
        return int(text.split("owner=")[1].split()[0])

    def run(self):
        names, n = dict(self.known), 0
        owner, since = 0, 0.0
        while not self.stopped.wait(self.sample):
            n += 1
            now = time.monotonic()
            current = self.owner(repr(self.lock))
            if current != owner:
                self.close(names, owner, since, now)
                owner, since = current, now
            if owner:
                if owner not in names:
                    names.update({t.ident: t.name for t in threading.enumerate() if t.ident not in self.known})
                entry = self.holds.setdefault(names.get(owner, str(owner)), [0, 0.0])
                entry[0] += 1
            if n % self.take_every == 0:
                t = time.monotonic()
                with self.lock:
                    self.waits.append(time.monotonic() - t)
                self.wait_times.append(t)
                self.close(names, owner, since, time.monotonic())
                owner = 0

    def close(self, names, owner, since, now):
        if owner:
            entry = self.holds.setdefault(names.get(owner, str(owner)), [0, 0.0])
            entry[1] = max(entry[1], now - since)

    def holders(self):
        """{thread name without its number: [share of samples, longest hold in ms]}, most held first."""
        total = max(1, sum(1 for _ in self.waits) * self.take_every)
        merged = {}
        for name, (samples, longest) in self.holds.items():
            key = name.rstrip("0123456789-_")
            m = merged.setdefault(key, [0, 0.0])
            m[0] += samples
            m[1] = max(m[1], longest)
        return {k: [round(v[0] / total, 4), round(v[1] * 1e3, 1)]
                for k, v in sorted(merged.items(), key=lambda kv: -kv[1][0])}


def run_child(python, script, args, cwd):
    """Runs `script --child args` under `python`; the dict of its RESULT line."""
    out = subprocess.run([python, os.path.abspath(script), "--child", *args], stdout=subprocess.PIPE, text=True,
                         cwd=cwd)
    for line in out.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise RuntimeError(f"{python}: no result (exit code {out.returncode})")


def print_table(runs, rows, targets, column):
    """The runs side by side: (name, result) pairs, `rows` of (title, shown(result), key or None), the count of
    targets met, then for each "before…" run followed by a "this…" run the ratios of the rows with a key."""
    width = max(len(r[0]) for r in rows) + 2
    print("".ljust(width) + "".join(name.rjust(column) for name, _ in runs))
    for title, shown, _ in rows:
        print(title.ljust(width) + "".join(shown(r).rjust(column) for _, r in runs))
    print("targets met".ljust(width) + "".join(targets(r).rjust(column) for _, r in runs))
    pairs = [(a, b) for a, b in zip(runs, runs[1:]) if a[0].startswith("before") and b[0].startswith("this")]
    for (before_name, before), (this_name, this) in pairs:
        print(f"\nratios {this_name} / {before_name}")
        for title, _, key in rows:
            if key and before[key] and not math.isnan(before[key]):
                print(f"  {title.ljust(width)}{this[key] / before[key]:10.3f}")


def end_child(sessions, broker, base):
    """A measuring child's end: its sessions released, the broker closed, its folder removed."""
    release(sessions)
    broker.close()
    shutil.rmtree(base, ignore_errors=True)
