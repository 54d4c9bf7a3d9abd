"""A session that logs in at the sample broker with the default limits: the
login chain and the query sender's pacing. One logged-in session is shared by
the tests of this file."""

import glob
import re

import pytest

from session_probes import drain, log_text, wait_until
from trader_sessions import login_session, stop_workers, wait_logged_in

CHAIN = ["ReqAuthenticate", "ReqUserLogin", "ReqSettlementInfoConfirm", "ReqQryInstrument",
         "ReqQryBrokerTradingParams", "ReqQryOrder", "ReqQryTrade", "ReqQryInvestorPosition",
         "ReqQryInvestorPositionCombineDetail", "ReqQryInvestorPositionDetail", "ReqQryInstrumentMarginRate",
         "ReqQryInstrumentCommissionRate", "ReqQryOptionInstrCommRate"]


@pytest.fixture(scope="module")
def session(sample_broker, tmp_path_factory):
    """A session logged in at the sample broker with the default limits, so
    the login chain is paced as in production."""
    broker = sample_broker
    api, notify = login_session(broker.trade_front, tmp_path_factory.mktemp("pipeline"))
    wait_logged_in(api)
    # What the login left behind, taken before any test adds to it. The query
    # sender logs a send after the call returns, so the answer (the last one
    # completes the login) can come before that line.
    requests = list(broker.requests)
    wait_until(lambda: len(re.findall(":发送成功,nRequestID:", log_text(api))) >= len(requests), 10,
               what="the line of every send")
    start = {"requests": requests, "log": log_text(api), "pushes": {k: drain(ch) for k, ch in notify.items()}}
    yield api, notify, broker, start
    stop_workers(api)
    api.Release()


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
    assert set(api._Position) == {p["InstrumentID"] for p in broker.positions()}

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
