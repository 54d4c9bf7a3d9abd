"""At construction a session removes the temporary files that a killed
process's snapshot writes left in its log folder: only "{file}.{pid}-{n}.tmp"
of the files it writes, and only when no process of that pid runs."""

import os
import signal
import subprocess
import sys

import pytest

from session_probes import log_text

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "backtest"))
from backtest_fixtures import Sessions  # noqa: E402
from backtest_fixtures import stop_workers as stop_backtest  # noqa: E402

REMOVED = " -已删除异常退出时遗留的快照临时文件"

# A writer that is killed with signal 9 while its temporary is half written.
KILLED_WRITER = """
import os, sys, time
with open(os.path.join(sys.argv[1], f"{sys.argv[2]}.{os.getpid()}-1.tmp"), "w") as half:
    half.write("InstrumentID,Vol")
print(os.getpid(), flush=True)
time.sleep(600)
"""


def killed_writer(folder, name):
    """The pid of a process that left a temporary of `name` and was killed."""
    os.makedirs(folder, exist_ok=True)
    p = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, folder, name], stdout=subprocess.PIPE, text=True)
    pid = int(p.stdout.readline())
    p.send_signal(signal.SIGKILL)
    p.wait(10)
    p.stdout.close()
    return pid


@pytest.fixture
def live_writer():
    """A running process: a temporary named after it belongs to a writer that may be busy."""
    p = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
    yield p.pid
    p.kill()
    p.wait(10)


def make(folder, names, directory=()):
    os.makedirs(folder, exist_ok=True)
    for name in names:
        with open(os.path.join(folder, name), "w") as out:
            out.write("x")
    for name in directory:
        os.mkdir(os.path.join(folder, name))


def test_a_live_session_removes_what_dead_writers_left(never_logged_in, tmp_path, live_writer):
    folder = str(tmp_path / "logs" / "9999" / "100001")
    dead = killed_writer(folder, "order.csv")
    dead_too = killed_writer(folder, "PositionTest.json")
    stale = [f"order.csv.{dead}-1.tmp", f"PositionTest.json.{dead_too}-1.tmp", f"trade.csv.{dead}-17.tmp",
             f"positiondetailtrade.csv.{dead}-2.tmp", f"ProductProperty.csv.{dead}-3.tmp"]
    kept = [
        f"positions.csv.{live_writer}-1.tmp",      # another running process
        f"positions.csv.{os.getpid()}-9.tmp",      # this process
        f"notes.txt.{dead}-1.tmp",                 # not a file the session writes
        f"order.csv.{dead}.tmp", f"order.csv.{dead}-x.tmp", f"order.csv.-1.tmp", "order.csv.tmp",
        f"order.csv.{dead}-1.tmp.bak", "order.csv", f"positions.csv{dead}-1.tmp",
    ]
    make(folder, stale[2:] + kept, directory=[f"trade.csv.{dead}-5.tmp"])

    api = never_logged_in()
    assert api._logfile == folder + "/"
    left = set(os.listdir(folder))
    assert not left & set(stale)
    assert set(kept) | {f"trade.csv.{dead}-5.tmp"} <= left  # a directory of that name stays too
    lines = [line for line in log_text(api).splitlines() if REMOVED in line]
    assert lines == [lines[0]] and lines[0].endswith(f"{REMOVED}{len(stale)}个,目录:{folder}/")


def test_nothing_to_remove_writes_no_line(never_logged_in, tmp_path):
    api = never_logged_in()
    assert REMOVED not in log_text(api)


def test_a_backtest_session_removes_only_its_order_file_temporaries(tmp_path):
    folder = str(tmp_path / "logs" / "" / "" / "bt")
    dead = killed_writer(folder, "order.csv")
    make(folder, [f"order.csv.{dead}-2.tmp", f"trade.csv.{dead}-1.tmp"])
    sessions = Sessions(tmp_path)
    try:
        api, _ = sessions()
        assert sorted(p for p in os.listdir(folder) if p.endswith(".tmp")) == [f"trade.csv.{dead}-1.tmp"]
        log = log_text(api)
        assert log.count(REMOVED) == 1 and f"{REMOVED}2个,目录:{api._logfile}" in log
    finally:
        for api in sessions.made:
            stop_backtest(api)
