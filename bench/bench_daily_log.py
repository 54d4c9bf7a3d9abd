"""One entry of the daily log (logs_txt, as every order return and fill
writes its lines), against the same append in plain Python (the day file
opened for appending, the entry and its separator written, the file closed),
side by side in one run.

    .venv/bin/python bench/bench_daily_log.py [entries per round]
"""

import datetime
import os
import sys
import tempfile
import time

import orvane.libs.fxlink as f

SEPARATOR = "\n" + "-" * 30 + "\n"
ENTRY = "2026-12-17 09:30:00.000000 -报单统计,合约:rb2705,报单笔数:12,撤单笔数:3,自成交:0"


def plain(folder, entry):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, datetime.date.today().strftime("%Y-%m-%d") + ".txt")
    with open(path, "a", encoding="utf-8") as out:
        out.write(entry + SEPARATOR)


def best(fn, n, rounds=5):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(n):
            fn()
        times.append((time.perf_counter() - start) / n)
    return min(times)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    with tempfile.TemporaryDirectory() as base:
        ours_dir, plain_dir = os.path.join(base, "ours"), os.path.join(base, "plain")
        ours = theirs = 0.0
        for _ in range(2):  # interleaved, so machine noise hits both alike
            ours = best(lambda: f.logs_txt(ENTRY, ours_dir, False), n)
            theirs = best(lambda: plain(plain_dir, ENTRY), n)
        same = open(os.path.join(ours_dir, os.listdir(ours_dir)[0]), encoding="utf-8").read() == \
            open(os.path.join(plain_dir, os.listdir(plain_dir)[0]), encoding="utf-8").read()
        print(f"one log entry: logs_txt {ours * 1e6:.1f} us, plain Python {theirs * 1e6:.1f} us, "
              f"ratio {theirs / ours:.2f}x; files the same: {same}")


if __name__ == "__main__":
    main()
