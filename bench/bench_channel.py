"""put+get of one object through ThreadChan against queue.Queue: one producer
and one consumer thread, measured side by side in one run.

    .venv/bin/python bench/bench_channel.py [N]
"""

import queue
import sys
import threading
import time

from orvane.kelchannel import ThreadChan


def run(chan, n):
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


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    rounds = 5
    ours, theirs = [], []
    for _ in range(rounds):  # interleaved, so machine noise hits both alike
        ours.append(run(ThreadChan(), n))
        theirs.append(run(queue.Queue(), n))
    best_ours, best_theirs = min(ours), min(theirs)
    print(f"items per round: {n}, rounds: {rounds}")
    print(f"ThreadChan  best {best_ours:.4f} s  ({n / best_ours:,.0f} items/s)")
    print(f"queue.Queue best {best_theirs:.4f} s  ({n / best_theirs:,.0f} items/s)")
    print(f"ratio queue.Queue / ThreadChan: {best_theirs / best_ours:.2f}x")


if __name__ == "__main__":
    main()
