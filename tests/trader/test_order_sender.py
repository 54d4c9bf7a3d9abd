"""The order sender before the login: orders are held until it; one whose
caller gave up meanwhile is not sent; one built before the login takes the
session's ids and a fresh order reference when it goes out. Once logged in, a
caller with nothing handed to the sender before it sends its order itself,
and one that comes while orders wait goes behind them."""

import threading
import time

import pytest

import orvane.libs.fxlink as f
from orvane.libs import thosttraderapi as td
from session_probes import log_text, wait_until
from trader_sessions import new_session, order, stop_workers


@pytest.fixture
def held(silent_front, tmp_path, monkeypatch):
    """A session that is not logged in, whose order sends are recorded."""
    monkeypatch.setattr(f.TraderApi, "_connect_wait", 600.0)
    sent, threads = [], []

    def insert(self, structure, n):
        sent.append((n, structure.OrderRef))
        threads.append(threading.get_ident())
        return 0
    monkeypatch.setattr(td.CThostFtdcTraderApi, "ReqOrderInsert", insert)
    api = new_session(silent_front.address, tmp_path)
    api.sent_by = threads
    yield api, sent
    stop_workers(api)
    api.Release()


def test_an_order_is_held_until_the_login(held):
    api, sent = held
    kw = order()
    result = []
    caller = threading.Thread(target=lambda: result.append(api._blocking_request("ReqOrderInsert", kw, timeout=10)))
    caller.start()
    time.sleep(1.2)
    assert sent == [] and kw["order_id"] == "ovapi_ovapi_1"
    # The login: the order goes out with the session's ids and a fresh reference.
    api._FrontID, api._SessionID, api._OrderRef = 5, 9, 40
    api._is_login = True
    caller.join(5)
    assert sent == [(kw["nRequestID"], "41")]
    assert (kw["FrontID"], kw["SessionID"], kw["OrderRef"], kw["order_id"]) == (5, 9, "41", "5_9_41")
    assert result == [(True, {"5_9_41": api._OrderDict["5_9_41"]})]
    assert api._OrderDict["5_9_41"]["FrontID"] == 5 and api._OrderDict["5_9_41"]["OrderRef"] == "41"


def test_an_order_whose_caller_gave_up_is_not_sent(held):
    api, sent = held
    kw = order()
    assert api._blocking_request("ReqOrderInsert", kw, timeout=0.3) == (None, None)
    api._is_login = True
    wait_until(lambda: "调用方已停止等待,不再发送" in log_text(api), what="the order to be dropped")
    assert sent == [] and api._OrderDict == {}
    assert f"nRequestID:{kw['nRequestID']}" in log_text(api)
    # An order with a waiting caller that comes after it is sent as usual.
    assert api._blocking_request("ReqOrderInsert", order(), timeout=5)[0] is True and len(sent) == 1


def test_an_order_goes_behind_those_handed_before_it(held):
    api, sent = held
    first, second = order(), order()
    result = []
    caller = threading.Thread(target=lambda: result.append(api._blocking_request("ReqOrderInsert", first, timeout=10)))
    caller.start()
    wait_until(lambda: "nRequestID" in first, what="the first order to be handed")
    time.sleep(0.2)
    api._FrontID, api._SessionID = 5, 9
    api._is_login = True
    # The sender holds the first order until its next look at the login (up
    # to a second): the second, though its caller finds the session logged
    # in, waits behind it.
    assert api._blocking_request("ReqOrderInsert", second, timeout=10)[0] is True
    caller.join(5)
    assert [n for n, _ in sent] == [first["nRequestID"], second["nRequestID"]]
    assert result[0][0] is True and set(api._OrderDict) == {first["order_id"], second["order_id"]}


def test_callers_send_their_own_orders_once_logged_in(held):
    api, sent = held
    api._FrontID, api._SessionID = 5, 9
    api._is_login = True
    # A lone caller sends from its own thread.
    kw = order()
    assert api._blocking_request("ReqOrderInsert", kw, timeout=5) == (True, {kw["order_id"]: api._OrderDict[kw["order_id"]]})
    assert api.sent_by == [threading.get_ident()]
    # Callers at once: each order is sent once and answered to its own caller.
    answers, kws = {}, [order() for _ in range(40)]

    def place(batch):
        for k in batch:
            answers[id(k)] = api._blocking_request("ReqOrderInsert", k, timeout=10)

    callers = [threading.Thread(target=place, args=(kws[n::8],)) for n in range(8)]
    for c in callers:
        c.start()
    for c in callers:
        c.join(20)
    assert sorted(n for n, _ in sent[1:]) == sorted(k["nRequestID"] for k in kws)
    for k in kws:
        assert answers[id(k)] == (True, {k["order_id"]: api._OrderDict[k["order_id"]]})
    assert len(api._OrderDict) == 41 and "调用方已停止等待" not in log_text(api)


def test_the_local_record_of_a_sent_insert(held):
    from orvane.kelstruct import Order
    api, _ = held
    api._FrontID, api._SessionID = 5, 9
    api._is_login = True
    kw = order(Direction="Sell", Offset="CloseToday", Volume=3, LimitPrice=3001.0, OrderMemo="m", MinVolume=2)
    assert api._blocking_request("ReqOrderInsert", kw, timeout=5)[0] is True
    # The record class's defaults, the send's nine fields, then the request's keys that are fields (not its
    # number, direction word or price), in the record class's field order.
    expected = Order().update({"StatusMsg": "ovapi报单已报送", "OrderStatus": "a", "Direction": "1",
                               "CombOffsetFlag": "3", "CombHedgeFlag": "1", "LimitPrice": 3001.0,
                               "VolumeTotalOriginal": 3, "VolumeTotal": 3, "RequestID": kw["nRequestID"]})
    expected.update({k: v for k, v in kw.items() if k in expected and k not in ("nRequestID", "Direction",
                                                                              "LimitPrice")})
    assert list(api._OrderDict[kw["order_id"]].items()) == list(expected.to_dict().items())
