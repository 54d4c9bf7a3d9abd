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

import orvane.libs.fxlink as f
from bench_fill_costs import best  # the same timing: the best of five rounds

SEPARATOR = "\n" + "-" * 30 + "\n"
ENTRY = "2026-12-17 09:30:00.000000 -报单统计,合约:rb2705,报单笔数:12,撤单笔数:3,自成交:0"


def plain(folder, entry):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, datetime.date.today().strftime("%Y-%m-%d") + ".txt")
    with open(path, "a", encoding="utf-8") as out:
        out.write(entry + SEPARATOR)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    with tempfile.TemporaryDirectory() as base:
        ours_dir, plain_dir = os.path.join(base, "ours"), os.path.join(base, "plain")
        ours = theirs = 0.0
        for _ in range(2):  # interleaved, so machine noise hits both alike
            ours = best(lambda: f.logs_txt(ENTRY, ours_dir, False), repeat=n)
            theirs = best(lambda: plain(plain_dir, ENTRY), repeat=n)
        same = open(os.path.join(ours_dir, os.listdir(ours_dir)[0]), encoding="utf-8").read() == \
            open(os.path.join(plain_dir, os.listdir(plain_dir)[0]), encoding="utf-8").read()
        print(f"one log entry: logs_txt {ours * 1e6:.1f} us, plain Python {theirs * 1e6:.1f} us, "
              f"ratio {theirs / ours:.2f}x; files the same: {same}")


if __name__ == "__main__":
    main()
