"""The connection callbacks called directly on an idle session, and a real
outage at the sample broker: books cleared, the chain run again to a second
LoginNotice, one log line per outage."""

import re
import threading
import time

import pytest

from session_probes import drain, log_text
from trader_sessions import login_session, stop_workers, wait_logged_in


def test_front_connected(idle_session):
    api = idle_session
    for book in ("_OrderDict", "_TradeDict", "_PositionDetailDict", "_PositionCombineDetailDict", "_PositionDict",
                 "order_ComTradeID", "_Position", "_AccountDict"):
        getattr(api, book)["k"] = {}
    api._ComTradeID, api._is_login, api.Disconnected = 7, True, True
    drain(api._sendReqQryqueue)
    api.OnFrontConnected()
    assert api._is_login is False and api.Disconnected is False and api._ComTradeID == 0
    assert api._TimeFrequency.empty()  # the ConnectToken is gone: the watchdog is released
    for book in ("_OrderDict", "_TradeDict", "_PositionDetailDict", "_PositionCombineDetailDict", "_PositionDict",
                 "order_ComTradeID"):
        assert getattr(api, book) == {}, book
    assert api._Position == {"k": {}} and api._AccountDict == {"k": {}}  # kept until the chain reloads them
    queued = drain(api._sendReqQryqueue)
    assert [p[3]["reqfuncname"] for p in queued] == ["ReqAuthenticate"]
    assert f" --交易地址连接成功,网络完成3次握手最低延时: {api.lat:.3f} ms,等待身份认证\n" in log_text(api)
    api._Position.clear()
    api._AccountDict.clear()


@pytest.mark.parametrize("reason, text", [(4097, "网络读失败"), (8193, "接收心跳超时"), (1234, "未知错误")])
def test_front_disconnected(idle_session, reason, text):
    api = idle_session
    api.OnFrontConnected()
    drain(api._sendReqQryqueue), drain(api._RoadOne)
    # A query on the road is woken; three calls of one outage give one line.
    api.sendreq("ReqQryTradingAccount", {})
    n = api._nRequestID
    api._ReqID[n]["on_road"] = True
    api._nRequestID_req = n
    api._is_login = True
    for _ in range(3):
        api.OnFrontDisconnected(reason)
    assert api._is_login is False and api.Disconnected is True
    assert drain(api._RoadOne) == ["Disconnected"] * 3
    assert log_text(api).count(f" -交易连接失败,错误原因:{reason}-{text}\n") == 1
    # Nothing on the road: nothing put.
    api._ReqID[n]["on_road"] = False
    api.OnFrontDisconnected(reason)
    assert drain(api._RoadOne) == []
    drain(api._sendReqQryqueue)


def test_heart_beat_warning_does_nothing(idle_session):
    before = log_text(idle_session)
    assert idle_session.OnHeartBeatWarning(30) is None
    assert log_text(idle_session) == before and idle_session._RoadOne.empty()


def test_a_callback_call_that_does_not_fit_is_logged_not_raised(idle_session):
    api = idle_session
    assert api.OnFrontDisconnected() is None and api.OnRtnOrder(1, 2) is None
    log = log_text(api)
    assert "OnFrontDisconnected() missing 1 required positional argument: 'nReason'" in log
    assert "OnRtnOrder() takes 2 positional arguments but 3 were given" in log


def test_outage_and_reconnection(quick_broker, tmp_path):
    broker = quick_broker
    api, notify = login_session(broker.trade_front, tmp_path, quick=True)
    try:
        wait_logged_in(api)
        assert drain(notify["ans_queue"]) == [True]
        drain(notify["rtn_queue"])
        first_session = api._SessionID
        broker.clear_requests()

        # The front drops while a query waits for its answer: the query is given up at once.
        broker.set_fault("delays", {"ReqQryTradingAccount": 10})
        result = []
        waiting = threading.Thread(target=lambda: result.append(api._blocking_request("ReqQryTradingAccount", {})))
        waiting.start()
        broker.wait_for_request("ReqQryTradingAccount")
        broker.front_down()
        waiting.join(5)
        assert result == [(None, None)]
        time.sleep(1.0)  # several failed reconnection attempts
        assert api.Disconnected is True and api._is_login is False
        broker.clear_fault("delays")
        broker.clear_requests()
        broker.front_up()

        assert notify["ans_queue"].get(timeout=30) is True  # the second LoginNotice
        assert api.Disconnected is False and api._SessionID != first_session
        names = [r.name for r in broker.requests]
        assert names[:3] == ["ReqAuthenticate", "ReqUserLogin", "ReqSettlementInfoConfirm"]
        assert "ReqQryInstrument" not in names  # the table is loaded once per process
        assert len(api._PositionDetailDict) == len(broker.position_details())
        pushes = drain(notify["rtn_queue"])
        assert not any("instruments" in p for p in pushes) and any("account" in p for p in pushes)
        log = log_text(api)
        assert log.count(" -交易连接失败,错误原因:4097-网络读失败\n") == 1
        assert len(re.findall(r"交易地址连接成功", log)) == 2
    finally:
        broker.clear_fault()
        broker.front_up()
        stop_workers(api)
        api.Release()
