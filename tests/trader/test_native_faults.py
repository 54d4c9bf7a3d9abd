"""Faults that once stopped a session in its tracks, each in a process of its
own with a time limit: a C++ exception inside a worker (the process aborted
with no shutdown) and a blocking Join holding the API lock (Release waited
forever)."""

import glob
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)

# A session against a front that never greets: its workers run, no callback comes.
PRELUDE = f"""
import os, sys, threading, time
sys.path[:0] = [{HERE!r}, {TESTS!r}]
import orvane.libs.fxlink as f
from orvane.libs import thosttraderapi as td
from orvane.sim import SimBroker
from trader_sessions import new_session
broker = SimBroker({{"faults": {{"never_connect": ["td"]}}}}).start()
f.TraderApi._connect_wait = 3600.0
"""


def run(code, base, timeout=60):
    prelude = PRELUDE + f"BASE = {str(base)!r}\n"
    return subprocess.run([sys.executable, "-c", prelude + code], capture_output=True, text=True, timeout=timeout)


# One C++ fault per worker: what the worker meets, and what its report shows.
FAULTS = {
    # A request number that is a text, on the query sender's channel.
    "query sender": """
api = new_session(broker.trade_front, BASE)
record = {"reqfunc": "ReqQry", "reqfuncname": "ReqQryTradingAccount", "product": "", "nRequestID": "7"}
api._sendReqQryqueue.put((api.CTradeApi.ReqQryTradingAccount, td.CThostFtdcQryTradingAccountField(), "查询账户资金",
                          record))
""",
    # A connect wait that is no number: the watchdog counts it as no connection.
    "connect watchdog": """
f.TraderApi._connect_wait = "soon"
api = new_session(broker.trade_front, BASE)
""",
}


@pytest.mark.parametrize("worker", FAULTS)
def test_a_cpp_fault_in_a_worker_takes_the_fatal_error_shutdown(tmp_path, worker):
    done = run(FAULTS[worker] + """
api.exception.join(20)
api._flush_log()
print("SHUT_DOWN" if not api.exception.is_alive() else "STILL_RUNNING", flush=True)
os._exit(0)
""", tmp_path)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "SHUT_DOWN" in done.stdout and "交易接口释放" in done.stdout
    (snapshot,) = glob.glob(f"{tmp_path}/logs/*/*/PositionTest.json")
    with open(snapshot, encoding="utf-8") as file:
        assert list(json.load(file)) == ["Position", "MiDdict", "Account"]
    log = "".join(open(p, encoding="utf-8").read() for p in glob.glob(f"{tmp_path}/logs/*/*/*.txt"))
    assert "------------------------------+" in log
    if worker == "query sender":
        # The WorkThread's report names the C++ error, with its message.
        assert "RuntimeError: Unable to cast Python instance" in log
    else:
        assert " -交易连接超时,请检查网络" in log


def test_release_returns_while_join_blocks(tmp_path):
    done = run("""
from trader_sessions import SAMPLE_SCENARIO, login_session, wait_logged_in
broker = SimBroker(SAMPLE_SCENARIO).start()
api, notify = login_session(broker.trade_front, BASE)
wait_logged_in(api)
joined = threading.Thread(target=api._Join, daemon=True)
joined.start()
time.sleep(0.5)  # Join is under way
released = threading.Thread(target=api.Release, daemon=True)
released.start()
released.join(10)
print("RELEASED" if not released.is_alive() else "RELEASE_BLOCKED", flush=True)
joined.join(10)
print("JOINED" if not joined.is_alive() else "JOIN_BLOCKED", flush=True)
os._exit(0)
""", tmp_path)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "RELEASED" in done.stdout and "JOINED" in done.stdout


def test_a_cpp_fault_in_a_callback_is_logged_and_dropped(tmp_path):
    # A disconnection reason whose text is no text: the callback's cast fails.
    done = run("""
api = new_session(broker.trade_front, BASE)
f.disconnectedreason[4097] = 5
print("RETURNED" if api.OnFrontDisconnected(4097) is None else "RAISED", flush=True)
api._flush_log()
os._exit(0)
""", tmp_path)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "RETURNED" in done.stdout
    log = "".join(open(p, encoding="utf-8").read() for p in glob.glob(f"{tmp_path}/logs/*/*/*.txt"))
    assert " -回调OnFrontDisconnected执行出错,数据丢失,错误信息:RuntimeError: Unable to cast" in log
