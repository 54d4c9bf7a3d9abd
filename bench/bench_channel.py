"""ThreadChan against the standard library's queue.SimpleQueue (its C queue) and
queue.Queue, measured side by side in one run:

- call: put+get of one object on one thread (the cost of the two calls);
- stream: one producer thread puts, one consumer thread gets;
- wake-up: a ping-pong between two threads, each hop a put that wakes the
  other thread blocked in get.

    .venv/bin/python bench/bench_channel.py [N]
"""

import queue
import sys
import threading
import time

from orvane.kelchannel import ThreadChan

KINDS = {"ThreadChan": ThreadChan, "SimpleQueue": queue.SimpleQueue, "Queue": queue.Queue}


def call(chan, n):
    """Seconds for n put+get pairs on one thread."""
    item = object()
    put, get = chan.put, chan.get
    t0 = time.perf_counter()
    for _ in range(n):
        put(item)
        get()
    return time.perf_counter() - t0


def stream(chan, n):
    """Seconds to move n items from a producer thread to a consumer thread."""
    item = object()

    def produce():
        put = chan.put
        for _ in range(n):
            put(item)

    producer = threading.Thread(target=produce)
    t0 = time.perf_counter()
    producer.start()
    get = chan.get
    for _ in range(n):
        get()
    producer.join()
    return time.perf_counter() - t0


def wake_up(make, hops):
    """Seconds for `hops` hops between two threads, each waking the other."""
    there, back = make(), make()
    item = object()

    def echo():
        get, put = there.get, back.put
        for _ in range(hops // 2):
            put(get())

    peer = threading.Thread(target=echo)
    peer.start()
    put, get = there.put, back.get
    t0 = time.perf_counter()
    for _ in range(hops // 2):
        put(item)
        get()
    elapsed = time.perf_counter() - t0
    peer.join()
    return elapsed


def measure(rounds, work):
    """Best time of each kind over `rounds`, the kinds interleaved in every round
    so machine noise hits all of them alike."""
    times = {name: [] for name in KINDS}
    for _ in range(rounds):
        for name, make in KINDS.items():
            times[name].append(work(make))
    return {name: min(t) for name, t in times.items()}


def report(title, count, unit, best):
    ours = best["ThreadChan"]
    print(f"{title}: {count:,} {unit} per round")
    for name, t in best.items():
        print(f"  {name:<12} best {t:.4f} s  {t / count * 1e9:8.1f} ns per {unit[:-1]}")
    for name in ("SimpleQueue", "Queue"):
        print(f"  ratio {name} / ThreadChan: {best[name] / ours:.2f}x")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    rounds = 5
    hops = max(2, n // 20)
    report("call (put+get, one thread)", n, "pairs", measure(rounds, lambda make: call(make(), n)))
    report("stream (producer -> consumer)", n, "items", measure(rounds, lambda make: stream(make(), n)))
    report("wake-up (ping-pong)", hops, "hops", measure(rounds, lambda make: wake_up(make, hops)))


if __name__ == "__main__":
    main()
