"""The connect watchdog and the fatal-error shutdown, against a front that
never greets (the watchdog's 30 s wait is shortened through the class
attribute _connect_wait); and the position snapshot PositionTest.json."""

import glob
import json
import math
import os
import re
import threading
import time

import pytest

import orvane.libs.fxlink as f
from orvane.kelchannel import ThreadChan
from orvane.libs import thosttraderapi as td
from session_probes import log_text, wait_until
from trader_sessions import new_session, order, stop_workers

STOPPED = ["sendreqqry", "sendrsp", "sendOnRtnOrder", "sendOnRtnTrade", "newquote", "reqoperation"]
KEPT = ["sendreqqry_order", "orderoperation", "savedata"]
DT = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?"


@pytest.fixture
def api_calls(monkeypatch):
    """Records Release and order sends on every trader API object."""
    calls = []
    release = td.CThostFtdcTraderApi.Release
    monkeypatch.setattr(td.CThostFtdcTraderApi, "Release", lambda self: (calls.append("Release"), release(self))[1])
    monkeypatch.setattr(td.CThostFtdcTraderApi, "ReqOrderInsert",
                        lambda self, s, n: calls.append("ReqOrderInsert") or 0)
    return calls


def test_front_that_never_connects(silent_front, tmp_path, monkeypatch, capsys, api_calls):
    monkeypatch.setattr(f.TraderApi, "_connect_wait", 1.0)
    death = ThreadChan()
    api = new_session(silent_front.address, tmp_path, OVexception_queue=death, quote_queue=ThreadChan(),
                      Notify={"ans_order_queue": ThreadChan()})
    try:
        assert death.get(timeout=10) == "exception"
        api.exception.join(10)
        assert not api.exception.is_alive() and death.empty()
        out = capsys.readouterr().out
        assert re.search(DT + " -交易连接超时,请检查网络\n", out) and out.rstrip().endswith("交易接口释放")
        log = log_text(api)
        block = re.search("\n" + DT + r"------------------------------\+\n" + DT + " -交易连接超时,请检查网络\n\n", log)
        assert block and log.index(" -交易连接超时") < block.start()
        assert api_calls == ["Release"]
        for name in STOPPED:
            getattr(api, name).join(5)
            assert not getattr(api, name).is_alive(), name
        assert all(getattr(api, name).is_alive() for name in KEPT)
        with open(f"{api._logfile}/PositionTest.json", encoding="utf-8") as snap:
            assert list(json.load(snap).items()) == [("Position", {}), ("MiDdict", {}), ("Account", {})]

        # Afterwards nothing reaches the released API: an order is refused with a text, a query gets
        # none at once, and Release does nothing more.
        ok, text = api._blocking_request("ReqOrderInsert", order(), timeout=5)
        assert ok is True and "交易接口已释放,未发送" in text
        started = time.monotonic()
        assert api._blocking_request("ReqQryTradingAccount", {}) == (None, None)
        assert time.monotonic() - started < 1
        api.Release()
        assert api_calls == ["Release"]
        assert not [name for name in KEPT if getattr(api, name).is_alive()]  # the client's Release ends them
    finally:
        stop_workers(api)


def test_first_report_only_and_a_held_order_refused(silent_front, tmp_path, monkeypatch, api_calls):
    monkeypatch.setattr(f.TraderApi, "_connect_wait", 600.0)
    answers = ThreadChan()
    api = new_session(silent_front.address, tmp_path, Notify={"ans_order_queue": answers})
    try:
        # The order sender holds this order while it waits for the login.
        held = order()
        api.sendreq("ReqOrderInsert", held)
        api._exception_queue.put("first failure")
        api._exception_queue.put("second failure")
        api.exception.join(10)
        assert "first failure" in log_text(api) and "second failure" not in log_text(api)
        # Refused at the order sender's next login poll.
        wait_until(lambda: "交易接口已释放,未发送" in log_text(api), what="the held order refused")
        assert str(held["nRequestID"]) in log_text(api)
        assert api_calls == ["Release"]
        assert api.sendreqqry_order.is_alive()
    finally:
        stop_workers(api)


class BrokenChannel(ThreadChan):
    """A command channel that fails once it is read: gone after the construction."""

    def get(self, *args, **kwargs):
        raise OSError("the channel is gone")


def test_a_command_channel_that_fails_later_ends_the_session(silent_front, tmp_path, monkeypatch, api_calls):
    monkeypatch.setattr(f.TraderApi, "_connect_wait", 600.0)
    death = ThreadChan()
    api = new_session(silent_front.address, tmp_path, Reqqueue=BrokenChannel(), OVexception_queue=death)
    try:
        assert death.get(timeout=10) == "exception"
        api.exception.join(10)
        assert "OSError: the channel is gone" in log_text(api) and api_calls == ["Release"]
    finally:
        stop_workers(api)


def snapshot_path(api):
    return f"{api._logfile}/PositionTest.json"


@pytest.mark.parametrize("existing, members", [
    (None, ["Position", "MiDdict", "Account"]),
    ('{"X": 1, "Account": 0, "Y": [2]}', ["X", "Account", "Y", "Position", "MiDdict"]),
    ("no json here", ["Position", "MiDdict", "Account"]),
    ("[1, 2]", ["Position", "MiDdict", "Account"]),
])
def test_position_snapshot(idle_session, existing, members):
    api = idle_session
    path = snapshot_path(api)
    for p in (path, path + ".bad"):
        if os.path.exists(p):
            os.remove(p)
    if existing is not None:
        with open(path, "w", encoding="utf-8") as out:
            out.write(existing)
    api._Position["m2705"] = {"InstrumentName": "豆粕", "LastPrice": math.nan, "rates": {"a": 1.5}}
    api._AccountDict["Balance"] = 10.0
    try:
        api.log_json()
        api.log_json()  # twice: the same file
        text = open(path, encoding="utf-8").read()
        data = json.loads(text)
        assert list(data) == members
        assert data["Position"]["m2705"]["InstrumentName"] == "豆粕" and math.isnan(data["Position"]["m2705"]["LastPrice"])
        assert data["MiDdict"] == {} and data["Account"] == {"Balance": 10.0}
        assert text.isascii() and "\\u8c46\\u7c95" in text and "NaN" in text and not text.endswith("\n")
        assert text.startswith('{\n    "') and '\n        "m2705": {\n' in text
        if existing == '{"X": 1, "Account": 0, "Y": [2]}':
            assert data["X"] == 1 and data["Y"] == [2]
        bad = existing is not None and not existing.startswith("{")
        assert os.path.exists(path + ".bad") == bad
        if bad:
            assert open(path + ".bad", encoding="utf-8").read() == existing
    finally:
        api._Position.clear()
        api._AccountDict.clear()


def test_position_snapshot_that_cannot_be_written_keeps_the_old_file(idle_session):
    api = idle_session
    path = snapshot_path(api)
    api.log_json()
    before = open(path, encoding="utf-8").read()
    api._Position["x"] = {"odd": {1, 2}}  # a set is no JSON value
    try:
        with pytest.raises(TypeError):
            api.log_json()
    finally:
        api._Position.clear()
    assert open(path, encoding="utf-8").read() == before
    assert glob.glob(f"{api._logfile}/*.tmp") == []


def test_position_snapshots_of_sessions_sharing_a_log_folder(silent_front, tmp_path, monkeypatch):
    # Two sessions of one account write the same PositionTest.json at once;
    # each write goes through a temporary file of its own, so every reader
    # finds a whole snapshot and no temporary file is left behind.
    monkeypatch.setattr(f.TraderApi, "_connect_wait", 3600.0)
    apis = [new_session(silent_front.address, tmp_path) for _ in range(2)]
    try:
        assert apis[0]._logfile == apis[1]._logfile
        for n, api in enumerate(apis):
            api._Position["x"] = {"n": n, "pad": "y" * 20000}
        path = snapshot_path(apis[0])
        seen, errors = [], []

        def write(api):
            try:
                for _ in range(40):
                    api.log_json()
                    with open(path, encoding="utf-8") as snap:
                        seen.append(json.load(snap)["Position"]["x"]["n"])
            except Exception as e:  # reported by the assertion below
                errors.append(e)

        threads = [threading.Thread(target=write, args=(api,)) for api in apis for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert errors == [] and len(seen) == 240 and set(seen) <= {0, 1}
        assert glob.glob(f"{apis[0]._logfile}/*.tmp") == []
    finally:
        for api in apis:
            stop_workers(api)
            api.Release()
