"""Logins in a process of their own: what a successful one prints on the
console, and a refused authentication or login, which ends the process with
exit code 1."""

import glob
import os
import re
import subprocess
import sys

import pytest

from orvane.sim import SimBroker
from trader_sessions import QUICK_FRONT_INFO, sample_scenario

HERE = os.path.dirname(os.path.abspath(__file__))
DT = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?"


def run_login(front, base, wait=20):
    code = f"""
import os, sys, time
sys.path[:0] = [{HERE!r}, {os.path.dirname(HERE)!r}]
from trader_sessions import login_session
api, notify = login_session({front!r}, {str(base)!r}, quick=True)
deadline = time.monotonic() + {wait}
while not api._is_login and time.monotonic() < deadline:
    time.sleep(0.05)
if api._is_login:
    with api.data_lock:  # init complete holds it until its last line is printed
        pass
print("LOGGED_IN" if api._is_login else "NOT_LOGGED_IN", flush=True)
os._exit(0)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60)
    # Decoded by hand: the console's carriage returns are part of what is checked.
    done.stdout, done.stderr = done.stdout.decode("utf-8"), done.stderr.decode("utf-8")
    return done


def test_console_of_a_login(quick_broker, tmp_path):
    done = run_login(quick_broker.trade_front, tmp_path)
    out = done.stdout
    assert done.returncode == 0 and out.rstrip().endswith("LOGGED_IN"), done.stderr
    assert re.search(DT + " --交易地址连接成功,网络完成3次握手最低延时: \\d+\\.\\d{3} ms,等待身份认证\n\n", out)
    assert re.search(DT + " -身份认证成功\n\n" + ".*" + DT + " -账户登录成功,等待初始化\n\n", out, re.S)
    # The spinner: its first line right after the login answer, each line overwriting the one before.
    spins = re.findall("\r初始化中-(.) (.) (.) (.) (.) (.)     ", out)
    assert spins and spins[0] == ("/",) * 6 and all(len(set(s)) == 1 for s in spins)
    order = "/—\\|"
    assert all(order[(order.index(a[0]) + 1) % 4] == b[0] for a, b in zip(spins, spins[1:]))
    assert re.search("     \r" + DT + " -初始化完成\n\nLOGGED_IN", out)
    assert "确认结算单成功" not in out and "查询账户资金成功" not in out  # logged, not printed


@pytest.mark.parametrize("fault", ["refuse_authenticate", "refuse_login"])
def test_a_refused_login_ends_the_process(tmp_path, fault):
    broker = SimBroker(sample_scenario(faults={fault: {"ErrorID": 3, "ErrorMsg": "不合法的登录"}},
                                       front_info=QUICK_FRONT_INFO)).start()
    try:
        done = run_login(broker.trade_front, tmp_path, wait=10)
    finally:
        broker.stop()
    assert done.returncode == 1, (done.stdout, done.stderr)
    assert "LOGGED_IN" not in done.stdout
    callback = "OnRspAuthenticate请求身份认证" if fault == "refuse_authenticate" else "OnRspUserLogin请求账户登录"
    assert re.search(DT + f" -{callback}失败,错误信息:不合法的登录,nRequestID:\\d+,bIsLast:True,参数:", done.stdout)
    # The refusal is in the daily log too: the exit waits for the log's writer.
    logged = "".join(open(p, encoding="utf-8").read() for p in glob.glob(f"{tmp_path}/**/*.txt", recursive=True))
    assert f"{callback}失败,错误信息:不合法的登录" in logged


@pytest.mark.parametrize("step, operation", [("ReqAuthenticate", "请求身份认证"), ("ReqUserLogin", "请求账户登录")])
def test_an_empty_login_answer_ends_the_process_with_a_line_saying_so(tmp_path, step, operation):
    broker = SimBroker(sample_scenario(faults={"empty_answers": [step]})).start()
    try:
        done = run_login(broker.trade_front, tmp_path, wait=10)
    finally:
        broker.stop()
    assert done.returncode == 1, (done.stdout, done.stderr)
    assert re.search(DT + f" -初始化无法完成:{operation}的应答没有数据,释放交易接口,进程退出\n", done.stdout)
