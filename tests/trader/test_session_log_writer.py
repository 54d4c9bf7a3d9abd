"""A session's log entries are written by the log's own writer thread: every
entry reaches the file in the order its thread made it, a removed or rotated
day file is made anew, and nothing waits unwritten once Release returns or
the process exits. The script runs in a process of its own with a time limit
(its sessions' threads and the writer end with it)."""

import glob
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)

SCRIPT = f"""
import glob, os, sys, threading
sys.path[:0] = [{HERE!r}, {TESTS!r}]
import orvane.libs.fxlink as f
from orvane.sim import SimBroker
from trader_sessions import new_session

BASE = sys.argv[1]
broker = SimBroker({{"faults": {{"never_connect": ["td"]}}}}).start()
f.TraderApi._connect_wait = 3600.0
api = new_session(broker.trade_front, BASE)
out, sys.stdout = sys.stdout, open(os.devnull, "w")  # each entry is printed as well


class Notice:
    # A notice whose field cannot be read: the callback's failure is one logged entry naming the tag.
    def __init__(self, tag):
        self.tag = tag

    @property
    def SendTime(self):
        raise RuntimeError(self.tag)


def entries(tag, n):
    for k in range(n):
        api.OnRtnTradingNotice(Notice(f"<{{tag}}:{{k}}>"))


def text():
    return "".join(open(p, encoding="utf-8").read() for p in sorted(glob.glob(api._logfile + "/*.txt")))


def tags(tag, within):
    return [int(t) for t in __import__("re").findall(f"<{{tag}}:(\\\\d+)>", within)]


# Four threads at once: each one's entries whole, all of them, in its order.
threads = [threading.Thread(target=entries, args=(f"t{{i}}", 300)) for i in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
api._flush_log()
logged = text()
for i in range(4):
    assert tags(f"t{{i}}", logged) == list(range(300)), i
assert logged.count("\\n" + "-" * 30 + "\\n") == logged.count(" -回调OnRtnTradingNotice执行出错")

# A removed day file is made anew, holding what came after.
for p in glob.glob(api._logfile + "/*.txt"):
    os.remove(p)
entries("removed", 1)
api._flush_log()
assert tags("removed", text()) == [0] and "<t0:" not in text()

# A rotated one too; the rotated file keeps what it had.
(day,) = glob.glob(api._logfile + "/*.txt")
os.rename(day, day + ".1")
entries("rotated", 1)
api._flush_log()
assert tags("rotated", text()) == [0] and "<removed:" not in text()
assert tags("removed", open(day + ".1", encoding="utf-8").read()) == [0]

# Release returns with every entry written.
entries("released", 200)
api.Release()
assert tags("released", text()) == list(range(200))

# What is made just before the process exits is written too.
entries("exit", 500)
out.write("ran\\n")
"""


def test_entries_are_written_whole_in_order_and_none_is_lost_at_release_or_exit(tmp_path):
    run = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and run.stdout.endswith("ran\n"), run.stdout[-2000:] + run.stderr[-3000:]
    (folder,) = {os.path.dirname(p) for p in glob.glob(f"{tmp_path}/logs/*/*/*.txt")}
    text = "".join(open(p, encoding="utf-8").read() for p in sorted(glob.glob(f"{folder}/*.txt")))
    assert [int(k) for k in __import__("re").findall(r"<exit:(\d+)>", text)] == list(range(500))
