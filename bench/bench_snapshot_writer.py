"""The snapshot writer of a live session whose order book holds a busy day's
orders (20,000 of CTP's order fields each): a burst of order returns, each
changing one order and posting an "order" SaveTrigger, while a probe thread
takes data_lock every millisecond, as the quote processor does for each
quote. Reports how long the writer held data_lock at most and per write,
how long the probe waited for it, how many times order.csv was rewritten for
the burst, and how long the burst took to reach the file.

    .venv/bin/python bench/bench_snapshot_writer.py [--orders 20000] [--returns 30] [--against PYTHON]

With --against, the same run is made first with another interpreter (for
example a .venv of an earlier commit), in the same sitting. Each run is a
process of its own; the session's data_lock is timed by a wrapper made
before the session is built (the session takes threading.RLock()), with a
long GIL switch interval so that the wrapper's own Python code does not
lengthen the holds it measures.
"""

import argparse
import json
import subprocess
import sys

RUN = r"""
import json, os, socket, sys, tempfile, threading, time
orders, returns = int(sys.argv[1]), int(sys.argv[2])

class TimedRLock:
    # threading.RLock with the holds of each thread timed (outermost only).
    def __init__(self):
        self._lock = threading._CRLock()
        self._depth = {}
        self.holds = {}  # thread ident -> [durations]
    def acquire(self, blocking=True, timeout=-1):
        got = self._lock.acquire(blocking, timeout)
        if got:
            me = threading.get_ident()
            depth = self._depth.get(me, (0, 0.0))[0]
            self._depth[me] = (depth + 1, time.perf_counter() if depth == 0 else self._depth[me][1])
        return got
    def release(self):
        me = threading.get_ident()
        depth, since = self._depth[me]
        if depth == 1:
            del self._depth[me]
            self.holds.setdefault(me, []).append(time.perf_counter() - since)
        else:
            self._depth[me] = (depth - 1, since)
        self._lock.release()
    __enter__ = acquire
    def __exit__(self, *exc):
        self.release()

threading.RLock = TimedRLock
# The wrapper's acquire and release are Python code, where the interpreter may
# hand the GIL to another thread while the lock is held and so lengthen a
# measured hold; a long switch interval keeps that out of the figures (a
# thread that waits still lets the GIL go at once).
sys.setswitchinterval(0.05)
import orvane.libs.fxlink as fx
from orvane.kelchannel import ThreadChan

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4)
held = []
threading.Thread(target=lambda: [held.append(listener.accept()) for _ in range(4)], daemon=True).start()
fx.TraderApi._connect_wait = 3600.0
base = tempfile.mkdtemp(prefix="fxlink-bench-writer-")
api = fx.TraderApi("9999", "100001", "pw", AuthCode="0000000000000000",
                   TradeFrontAddr=f"tcp://127.0.0.1:{listener.getsockname()[1]}", Reqqueue=ThreadChan(),
                   Orderqueue=ThreadChan(), flowfile=base)

def order(n):
    return {"BrokerID": "9999", "InvestorID": "100001", "InstrumentID": f"rb27{n % 50:02d}", "OrderRef": str(n),
            "UserID": "100001", "OrderPriceType": "2", "Direction": "01"[n % 2], "CombOffsetFlag": "0",
            "CombHedgeFlag": "1", "LimitPrice": 3500.0 + n % 100, "VolumeTotalOriginal": 1, "TimeCondition": "3",
            "GTDDate": "", "VolumeCondition": "1", "MinVolume": 1, "ContingentCondition": "1", "StopPrice": 0.0,
            "ForceCloseReason": "0", "IsAutoSuspend": 0, "BusinessUnit": "", "RequestID": 0,
            "OrderLocalID": f"{n:>12}", "ExchangeID": "SHFE", "ParticipantID": "9999", "ClientID": "8888",
            "TraderID": "9999cad", "InstallID": 1, "OrderSubmitStatus": "3", "NotifySequence": 1,
            "TradingDay": "20261216", "SettlementID": 1, "OrderSysID": f"{n:>12}", "OrderSource": "0",
            "OrderStatus": "0", "OrderType": "0", "VolumeTraded": 1, "VolumeTotal": 0, "InsertDate": "20261216",
            "InsertTime": "09:30:00", "ActiveTime": "", "SuspendTime": "", "UpdateTime": "", "CancelTime": "",
            "FrontID": 1, "SessionID": 1001, "UserProductInfo": "", "StatusMsg": "全部成交", "UserForceClose": 0,
            "ZCETotalTradedVolume": 0, "IsSwapOrder": 0, "order_id": f"1_1001_{n}", "trades_list": []}

with api.data_lock:
    for n in range(orders):
        api._OrderDict[f"1_1001_{n}"] = order(n)
path = os.path.join(api._logfile, "order.csv")
mtimes = []

def watch(stop):
    last = None
    while not stop.is_set():
        try:
            m = os.stat(path).st_mtime_ns
        except FileNotFoundError:
            m = None
        if m != last and m is not None:
            mtimes.append(time.perf_counter())
            last = m
        time.sleep(0.0005)

def probe(stop, waits):
    while not stop.is_set():
        t = time.perf_counter()
        with api.data_lock:
            waits.append(time.perf_counter() - t)
        time.sleep(0.001)

# The first write of the whole book (a login's worth), then the burst.
api._save_data_queue.put_nowait("order")
deadline = time.time() + 120
while not os.path.exists(path) and time.time() < deadline:
    time.sleep(0.01)
time.sleep(0.5)
writer = api.savedata.ident
api.data_lock.holds.clear()
stop, waits = threading.Event(), []
threads = [threading.Thread(target=watch, args=(stop,)), threading.Thread(target=probe, args=(stop, waits))]
for t in threads:
    t.start()
time.sleep(0.2)
mtimes.clear()
started = time.perf_counter()
for n in range(returns):
    with api.data_lock:  # an order return: one order changes, then its trigger
        api._OrderDict[f"1_1001_{n}"]["OrderStatus"] = "5"
        api._OrderDict[f"1_1001_{n}"]["StatusMsg"] = "已撤单"
    api._save_data_queue.put_nowait("order")
    time.sleep(0.01)
last_change = time.perf_counter()
# Done once the file holds the last change.
while time.perf_counter() - last_change < 120:
    with open(path, encoding="utf-8") as f:
        if f.read().count("已撤单") >= returns:
            break
    time.sleep(0.005)
reached = time.perf_counter() - last_change
time.sleep(0.3)
stop.set()
for t in threads:
    t.join()
holds = sorted(api.data_lock.holds.get(writer, []))
waits.sort()
print(json.dumps({"writer_holds": len(holds), "writer_longest_ms": holds[-1] * 1e3 if holds else 0.0,
                  "writer_total_ms": sum(holds) * 1e3, "rewrites": len(mtimes),
                  "probe_wait_p99_ms": waits[int(len(waits) * 0.99)] * 1e3 if waits else 0.0,
                  "probe_wait_max_ms": waits[-1] * 1e3 if waits else 0.0, "file_behind_ms": reached * 1e3,
                  "bytes": os.path.getsize(path)}))
api._save_data_queue.put_nowait("exception")
api.Release()
os._exit(0)
"""


def run(python, orders, returns):
    done = subprocess.run([python, "-c", RUN, str(orders), str(returns)], capture_output=True, text=True, timeout=900)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0 or not lines:
        raise SystemExit(f"run failed ({python}):\n{done.stderr[-3000:]}")
    return json.loads(lines[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--orders", type=int, default=20_000)
    parser.add_argument("--returns", type=int, default=30)
    parser.add_argument("--against", help="another interpreter to run the same run with, first")
    args = parser.parse_args()
    runs = ([("against", args.against)] if args.against else []) + [("this", sys.executable)]
    results = [(label, python, run(python, args.orders, args.returns)) for label, python in runs]
    print(f"{args.orders} orders in the book ({results[0][2]['bytes'] / 1e6:.1f} MB of order.csv), "
          f"{args.returns} order returns 10 ms apart, a probe taking data_lock every ms:")
    for label, python, r in results:
        print(f"  {label:8} writer held data_lock {r['writer_holds']:4d} times, longest {r['writer_longest_ms']:8.2f} ms, "
              f"in all {r['writer_total_ms']:8.1f} ms; order.csv rewritten {r['rewrites']:3d} times; "
              f"probe waited p99 {r['probe_wait_p99_ms']:7.2f} ms, max {r['probe_wait_max_ms']:7.2f} ms; "
              f"the file had the last return {r['file_behind_ms']:8.1f} ms after it  ({python})")
    if len(results) == 2:
        a, b = results[0][2], results[1][2]
        print(f"  longest hold: {a['writer_longest_ms'] / max(b['writer_longest_ms'], 1e-9):.0f}x shorter; "
              f"probe p99 wait: {a['probe_wait_p99_ms'] / max(b['probe_wait_p99_ms'], 1e-9):.1f}x shorter")


if __name__ == "__main__":
    main()
