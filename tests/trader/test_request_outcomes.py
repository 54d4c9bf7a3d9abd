"""Requests of a logged-in session: the query sender's outcomes, results that
reach their own callers, and the order sender. One session, logged in at a
broker whose faults the tests set and clear, is shared by the tests of this file."""

import copy
import re
import threading
import time

import orvane.libs.fxlink as f
from session_probes import drain, log_text, wait_until
from trader_sessions import STOP, login_session, order, wait_logged_in


def test_outcomes_and_results(logged_in, monkeypatch):
    api, notify, broker = logged_in
    ok, account = api._blocking_request("ReqQryTradingAccount", {})
    assert ok is True and account["Balance"] == broker.account()["Balance"] and account is not api._AccountDict

    cases = [
        ("error_answers", {"ReqQryTradingAccount": {"ErrorID": 22, "ErrorMsg": "暂不可用"}}, "暂不可用"),
        ("empty_answers", ["ReqQryTradingAccount"], "失败,数据为空"),
        ("send_codes", {"ReqQryTradingAccount": -3}, "表示每秒发送请求数超过许可数"),
    ]
    for fault, value, logged in cases:
        broker.set_fault(fault, value)
        try:
            assert api._blocking_request("ReqQryTradingAccount", {}) == (None, None), fault
        finally:
            broker.clear_fault(fault)
        assert logged in log_text(api), fault
        assert api._blocking_request("ReqQryTradingAccount", {})[0] is True, fault  # the next one works

    # A timeout: the late answer's result finds its caller gone and is dropped.
    monkeypatch.setattr(f.TraderApi, "_answer_wait", 0.5)
    broker.set_fault("delays", {"ReqQryTradingAccount": 1.5})
    try:
        started = time.monotonic()
        assert api._blocking_request("ReqQryTradingAccount", {}) == (None, None)
        assert time.monotonic() - started < 1.4
    finally:
        broker.clear_fault("delays")
    assert ":执行出错,数据丢失,参数:" in log_text(api)
    wait_until(lambda: "请求结果已丢弃,调用方已停止等待" in log_text(api), what="the late result to be dropped")
    monkeypatch.undo()
    # A "Disconnected" left from an earlier request does not end the next one's wait.
    api._RoadOne.put("Disconnected")
    assert api._blocking_request("ReqQryTradingAccount", {})[0] is True
    assert drain(api._BackSuccFail) == [] and drain(api._ReturnData) == []  # nothing left for a next caller


def test_concurrent_callers_get_their_own_results(logged_in):
    api, notify, broker = logged_in
    broker.set_fault("error_answers", {"ReqQryInstrumentCommissionRate": True})
    got = {"account": [], "failing": [], "order": []}

    def account():
        for _ in range(3):
            got["account"].append(api._blocking_request("ReqQryTradingAccount", {}))

    def failing():
        for _ in range(3):
            got["failing"].append(api._blocking_request("ReqQryInstrumentCommissionRate", {}))

    def orders():
        for _ in range(3):
            kw = order(LimitPrice=3001.0)
            got["order"].append((kw, api._blocking_request("ReqOrderInsert", kw)))

    threads = [threading.Thread(target=t) for t in (account, failing, orders)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    finally:
        broker.clear_fault("error_answers")
    assert [ok for ok, data in got["account"]] == [True] * 3
    assert all("Balance" in data for _, data in got["account"])
    assert got["failing"] == [(None, None)] * 3
    for kw, (ok, sent) in got["order"]:
        assert ok is True and list(sent) == [kw["order_id"]]


def test_orders_and_cancels(logged_in, capsys):
    api, notify, broker = logged_in
    # The broker's answers come late, so the local record is seen before the order-return processor applies them.
    broker.set_fault("delays", {"ReqOrderInsert": 5.0, "ReqOrderAction": 5.0})
    try:
        kw = order(Direction="Sell", Offset="CloseToday", Volume=1, LimitPrice=None, advanced=None)
        ok, sent = api._blocking_request("ReqOrderInsert", kw)
        rec = api._OrderDict[kw["order_id"]]
        assert ok is True and sent == {kw["order_id"]: rec}
        assert kw["order_id"] == f"{api._FrontID}_{api._SessionID}_{kw['OrderRef']}"
        assert (rec["OrderStatus"], rec["StatusMsg"], rec["RequestID"]) == ("a", "ovapi报单已报送", kw["nRequestID"])
        assert (rec["Direction"], rec["CombOffsetFlag"], rec["LimitPrice"]) == ("1", "3", None)
        assert (rec["VolumeTotal"], rec["VolumeTotalOriginal"], rec["InstrumentID"]) == (1, 1, "rb2705")

        book = copy.deepcopy(api._OrderDict)
        cancel = {"order_id": kw["order_id"], "InstrumentID": "rb2705", "ExchangeID": "SHFE", "OrderSysID": "",
                  "OrderMemo": ""}
        assert api._blocking_request("ReqOrderAction", cancel) == (True, {kw["order_id"]: "ovapi撤单已报送"})
        assert api._OrderDict == book
    finally:
        broker.clear_fault("delays")

    # Refused sends: the caller gets the send line; no_log keeps it out of the log, not off the console.
    broker.set_fault("send_codes", {"ReqOrderInsert": -3})
    try:
        capsys.readouterr()
        refused = order()
        ok, text = api._blocking_request("ReqOrderInsert", refused)
        quiet = order(no_log=True)
        ok2, text2 = api._blocking_request("ReqOrderInsert", quiet)
    finally:
        broker.clear_fault("send_codes")
    assert ok is ok2 is True
    assert re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d.* -报单:表示每秒发送请求数超过许可数,nRequestID:", text)
    assert refused["order_id"] not in api._OrderDict and quiet["order_id"] not in api._OrderDict
    assert text in log_text(api) and text2 not in log_text(api)
    assert text2 in capsys.readouterr().out


def test_a_query_after_the_query_senders_end_gets_its_outcome_at_once(quick_broker, tmp_path):
    """Nothing answers a query once the query sender has ended: its caller is told at once
    instead of waiting for ever (a worker waiting so would never reach its own StopSentinel)."""
    api, _ = login_session(quick_broker.trade_front, tmp_path, quick=True)
    try:
        wait_logged_in(api)
        api._sendReqQryqueue.put(STOP)
        api.sendreqqry.join(5)
        assert not api.sendreqqry.is_alive()
        got = []
        caller = threading.Thread(target=lambda: got.append(api._blocking_request("ReqQryTradingAccount", {})))
        caller.start()
        caller.join(3)
        assert not caller.is_alive() and got == [(None, None)]
    finally:
        api.Release()  # ends a caller still waiting too
