"""The end of live sessions: Release stops and joins a session's workers, and
a session still alive at interpreter exit is ended by its exit hook before
finalisation. Runs of whole processes, in parallel, show no crash at exit and
no thread left behind by a created and released pair."""

import os
import re
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import orvane
from orvane.kelchannel import ThreadChan

ROOT = Path(__file__).resolve().parent.parent
DEMO = ROOT / "examples" / "demo.py"
# A line of the session that reads as a failure.
FAILURE_LINE = re.compile(r"^.*(?:失败|错误|未发送|异常|超时).*$", re.M)
ENV = dict(os.environ, PYTHONPATH=str(Path(orvane.__file__).parent.parent), PYTHONFAULTHANDLER="1")


def run_all(commands, timeout=240, workers=10):
    """Runs the commands in parallel; their CompletedProcesses in order."""
    def run(cmd):
        return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=ENV, cwd=ROOT)

    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(run, commands))


def assert_clean(done):
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    assert "Fatal Python error" not in done.stderr and "Traceback" not in done.stderr, done.stderr[-3000:]


def test_the_demo_ends_cleanly_every_time():
    for done in run_all([[sys.executable, str(DEMO)]] * 50):
        assert_clean(done)
        assert "logged in:" in done.stdout and "position of rb2705: long 4 (today 1), short 0\n" in done.stdout
        assert not FAILURE_LINE.search(done.stdout), FAILURE_LINE.findall(done.stdout)


LOOP = r"""
import atexit, gc, os, random, subprocess, sys, threading, time
from orvane.kelchannel import ThreadChan
from orvane.sim import SAMPLE_SCENARIO, SimBroker
import orvane.libs.fxlink as fxlink

random.seed(int(sys.argv[1]))
base = sys.argv[2]
login = dict(AppID="client_orvane_1.0", AuthCode="SIMAUTHCODE00001")
broker = subprocess.Popen([sys.executable, "-m", "orvane.sim", SAMPLE_SCENARIO], stdout=subprocess.PIPE, text=True)
fronts = dict(broker.stdout.readline().split() for _ in range(2))

def threads():
    return threading.active_count(), len(os.listdir("/proc/self/task"))

def workers(md, td):
    return [*td.threads, td.init_queue, td.exception, td.sendreqqry_order, *md.threads, md.init_queue, md.exception]

# Registered first, so it runs after the sessions' own exit hooks.
atexit.register(lambda: print("alive at exit", sum(t.is_alive() for t in workers(*left)), flush=True))

def pair():
    subscribe, quotes = ThreadChan(), ThreadChan()
    notify = {k: ThreadChan() for k in ("rtn_queue", "quote_queue", "ans_queue", "ans_order_queue")}
    md = fxlink.MdApi("9999", "100001", "sim-pass", MdFrontAddr=fronts["md_front"], flowfile=base,
                      Subscribequeue=subscribe, quote_queue=quotes, **login)
    td = fxlink.TraderApi("9999", "100001", "sim-pass", TradeFrontAddr=fronts["trade_front"], flowfile=base,
                          Reqqueue=ThreadChan(), Orderqueue=ThreadChan(), Notify=notify,
                          Subscribequeue=subscribe, quote_queue=quotes, **login)
    return md, td

def release(md, td):
    started = time.monotonic()
    td.Release()
    md.Release()
    assert not any(t.is_alive() for t in workers(md, td))
    return time.monotonic() - started

def sessions():
    gc.collect()
    return sum(isinstance(o, (fxlink.TraderApi, fxlink.MdApi)) for o in gc.get_objects())

try:
    md, td = pair()  # the first login starts what lives as long as the process (polars' pools)
    deadline = time.monotonic() + 60
    while not (md._is_login and td._is_login) and time.monotonic() < deadline:
        time.sleep(0.05)
    release(md, td)
    before = threads()
    for n in range(int(sys.argv[3])):
        md, td = pair()
        time.sleep(random.choice([0, 0.05, 0.3, 1.0, 2.5]))  # released at any point of the login chain
        took = release(md, td)
        assert took < 8, took  # the CTP library's own thread may take its time; the workers a second each
    del md, td
    deadline = time.monotonic() + 5
    while threads() > before and time.monotonic() < deadline:
        time.sleep(0.05)
    print("threads", *before, *threads())
    print("sessions", sessions())  # released sessions are freed
    left = pair()  # left alive, logged in or not: the exit hooks end it
    time.sleep(random.choice([0, 1.0]))
finally:
    broker.terminate()
    broker.wait(10)
"""


def test_sessions_created_and_released_leave_no_thread_or_session_behind(tmp_path):
    runs = run_all([[sys.executable, "-c", LOOP, str(seed), str(tmp_path / str(seed)), "10"] for seed in range(5)],
                   timeout=600)
    for done in runs:
        assert_clean(done)
        [line] = [l for l in done.stdout.splitlines() if l.startswith("threads")]
        python_before, native_before, python_after, native_after = map(int, line.split()[1:])
        assert python_after == python_before and native_after <= native_before, line  # the runtimes' own may idle away
        assert re.search(r"^sessions 0$", done.stdout, re.M), re.findall(r".{0,80}sessions \d+.{0,20}", done.stdout)
        assert re.search(r"^alive at exit 0$", done.stdout, re.M), re.findall(r".*alive at exit.*", done.stdout)


@pytest.fixture
def idle_pair(silent_front, tmp_path, monkeypatch):
    """A trading and a market-data session on a front that never greets."""
    import orvane.libs.fxlink as fxlink

    monkeypatch.setattr(fxlink.TraderApi, "_connect_wait", 3600.0)
    monkeypatch.setattr(fxlink.MdApi, "_connect_watch_seconds", 3600.0, raising=False)
    channels = dict(Subscribequeue=ThreadChan(), quote_queue=ThreadChan())
    reqs, orders = ThreadChan(), ThreadChan()
    notify = {"ans_queue": ThreadChan(), "ans_order_queue": ThreadChan()}
    td = fxlink.TraderApi("9999", "u", "p", AuthCode="c", TradeFrontAddr=silent_front.address, flowfile=str(tmp_path),
                          Reqqueue=reqs, Orderqueue=orders, Notify=notify, **channels)
    md = fxlink.MdApi("9999", "u", "p", AuthCode="c", MdFrontAddr=silent_front.address, flowfile=str(tmp_path), **channels)
    yield td, md, notify
    td.Release()
    md.Release()


def workers_of(api):
    names = ["threads", "init_queue", "exception", "sendreqqry_order"]
    found = []
    for name in names:
        value = getattr(api, name, None)
        found += value if isinstance(value, list) else [value] if value is not None else []
    return found


def test_release_ends_the_workers_and_leaves_the_client_channels_alone(idle_pair):
    td, md, _ = idle_pair
    td._Reqqueue.put({"reqfuncname": "get_account", "ReqID": 1})  # held until a login that never comes
    time.sleep(0.3)
    td._Reqqueue.put({"reqfuncname": "get_account", "ReqID": 2})
    md._Subscribequeue.put({"Subscribe": ["rb2705"]})
    time.sleep(0.3)
    md._Subscribequeue.put({"Subscribe": ["rb2710"]})
    for api in (td, md):
        started = time.monotonic()
        api.Release()
        assert time.monotonic() - started < 3  # the workers within a second; the rest is the CTP library's
        assert not [t for t in workers_of(api) if t.is_alive()]
    # What the client queued and the sessions had not taken stays there; no StopSentinel is left behind.
    assert td._Reqqueue.get_nowait()["ReqID"] == 2 and td._Reqqueue.empty()
    assert md._Subscribequeue.get_nowait() == {"Subscribe": ["rb2710"]} and md._Subscribequeue.empty()
    td.Release()  # again: nothing more happens
    md.Release()


def test_release_from_a_thread_of_the_session(idle_pair):
    td, _, notify = idle_pair
    released = threading.Event()

    def release_here(*args, **kwargs):
        td.Release()  # on the command thread: it never waits for itself
        released.set()
        return "released"

    td.get_account = release_here
    td._is_login = True
    td._Reqqueue.put({"reqfuncname": "get_account", "ReqID": 7})
    assert released.wait(5)
    td.reqoperation.join(2)
    assert not [t for t in workers_of(td) if t.is_alive()]


def test_queries_left_at_release_are_reported_unless_the_session_made_them_unlogged(idle_pair, capsys):
    td, _, _ = idle_pair
    capsys.readouterr()
    # The session's own re-queries are no_log; flow control holds the second and third behind the first.
    td.sendreq("ReqQryTradingAccount", {"no_log": True})
    td.sendreq("ReqQryTradingAccount", {"no_log": True})
    td.sendreq("ReqQryInvestorPosition", {"InstrumentID": "rb2705"})
    td.Release()
    out = capsys.readouterr().out
    assert "查询账户持仓汇总:" in out and "查询账户资金" not in out, out
