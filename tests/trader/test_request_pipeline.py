"""A session that logs in at the sample broker: the login chain, the query
sender's pacing and outcomes, results that reach their own callers, and the
order sender. One logged-in session is shared by the tests of this file."""

import glob
import re
import threading
import time

import pytest

import orvane.libs.fxlink as f
from session_probes import drain, log_text, wait_until
from trader_sessions import order

CHAIN = ["ReqAuthenticate", "ReqUserLogin", "ReqSettlementInfoConfirm", "ReqQryInstrument",
         "ReqQryBrokerTradingParams", "ReqQryOrder", "ReqQryTrade", "ReqQryInvestorPosition",
         "ReqQryInvestorPositionCombineDetail", "ReqQryInvestorPositionDetail", "ReqQryInstrumentMarginRate",
         "ReqQryInstrumentCommissionRate", "ReqQryOptionInstrCommRate"]


@pytest.fixture(scope="module")
def session(logged_in):
    api, notify, broker = logged_in
    # What the login left behind, taken before any test adds to it.
    start = {"requests": list(broker.requests), "log": log_text(api),
             "pushes": {k: drain(ch) for k, ch in notify.items()}}
    return api, notify, broker, start


def test_login_chain(session):
    api, notify, broker, start = session
    names = [r.name for r in start["requests"]]
    assert names[:len(CHAIN)] == CHAIN and names[-1] == "ReqQryTradingAccount"
    assert all(r.conn_id == start["requests"][0].conn_id for r in start["requests"])

    # Identity from the login answer, limits from the front (FTDPkgFreq 7, QryFreq 6).
    assert isinstance(api._FrontID, int) and isinstance(api._SessionID, int)
    assert api.TradingDay == api._GetTradingDay() and len(api.TradingDay) == 8
    assert api._FTDmaxsize["Session"] == 6 and api._FTDmaxsize["ReqQry"] == 5

    # Pushes: the instrument ids, the account; then the LoginNotice.
    pushes = start["pushes"]
    assert pushes["rtn_queue"][0] == {"instruments": set(api._ProductPropertyDict), "return": True}
    assert len(api._ProductPropertyDict) == 12
    assert pushes["rtn_queue"][-1]["account"]["Balance"] == api._AccountDict["Balance"]
    assert pushes["ans_queue"] == [True] and pushes["quote_queue"] == []

    # Books: details under their keys, the account with its derived fields.
    assert len(api._PositionDetailDict) == len(broker.position_details())
    assert "rb2705202612110      1801010" in api._PositionDetailDict
    acc = api._AccountDict
    assert acc["static_balance"] == acc["PreBalance"] + acc["Deposit"] - acc["Withdraw"]
    assert acc["risk_ratio"] == acc["CurrMargin"] / acc["Balance"]
    assert acc["market_balance"] == acc["Balance"] + acc["OptionValue"]
    assert isinstance(acc["float_profit"], float) and api._AccountData.height == 1
    assert api._Position == {}  # no position views yet

    log = start["log"]
    for line in (" --交易地址连接成功,网络完成3次握手最低延时: ", " -身份认证成功\n", " -账户登录成功,等待初始化\n",
                 " -确认结算单成功\n", " -查询账户持仓明细成功\n", " -查询账户资金成功\n", " -初始化完成\n"):
        assert line in log, line
    assert re.search(r" --交易地址连接成功,网络完成3次握手最低延时: \d+\.\d{3} ms,等待身份认证\n", log)
    assert len(glob.glob(f"{api._logfile}/ProductProperty.csv")) == 1


def test_one_query_in_flight_within_the_limits(session):
    api, notify, broker, start = session
    log = start["log"]
    sends = [(int(m.group(1)), m.start()) for m in re.finditer(r":发送成功,nRequestID:(\d+),参数:", log)]
    answers = {int(m.group(1)): m.start() for m in re.finditer(r":收到响应/回报,bIsLast:True,nRequestID:(\d+),", log)}
    assert len(sends) == len(start["requests"])
    for (prev, _), (n, at) in zip(sends, sends[1:]):
        assert answers[prev] < at, (prev, n)  # sent only after the previous one was answered
    # One query a second until the front's limits apply at the confirmation.
    times = [r.time for r in start["requests"]]
    assert times[1] - times[0] >= 0.9 and times[2] - times[1] >= 0.9
    for i, t in enumerate(times[3:], 3):
        assert sum(1 for u in times[3:i + 1] if t - u < 1.0) <= 5


def test_outcomes_and_results(session, monkeypatch):
    api, notify, broker, _ = session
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


def test_concurrent_callers_get_their_own_results(session):
    api, notify, broker, _ = session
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


def test_orders_and_cancels(session, capsys):
    api, notify, broker, _ = session
    kw = order(Direction="Sell", Offset="CloseToday", Volume=1, LimitPrice=None, advanced=None)
    ok, sent = api._blocking_request("ReqOrderInsert", kw)
    rec = api._OrderDict[kw["order_id"]]
    assert ok is True and sent == {kw["order_id"]: rec}
    assert kw["order_id"] == f"{api._FrontID}_{api._SessionID}_{kw['OrderRef']}"
    assert (rec["OrderStatus"], rec["StatusMsg"], rec["RequestID"]) == ("a", "ovapi报单已报送", kw["nRequestID"])
    assert (rec["Direction"], rec["CombOffsetFlag"], rec["LimitPrice"]) == ("1", "3", None)
    assert (rec["VolumeTotal"], rec["VolumeTotalOriginal"], rec["InstrumentID"]) == (1, 1, "rb2705")

    book = dict(api._OrderDict)
    cancel = {"order_id": kw["order_id"], "InstrumentID": "rb2705", "ExchangeID": "SHFE", "OrderSysID": "",
              "OrderMemo": ""}
    assert api._blocking_request("ReqOrderAction", cancel) == (True, {kw["order_id"]: "ovapi撤单已报送"})
    assert api._OrderDict == book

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
