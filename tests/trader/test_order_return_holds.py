"""The order-return processor while the session is not logged in: returns wait
in arrival order until the login (the first one, or the next one after a
disconnection); the StopSentinel and the fatal-error shutdown end it at once."""

import time

import pytest

from orvane.libs import thosttraderapi as td
from session_probes import drain, wait_until
from sim.clients import BROKER_ID, USER, TraderClient
from trader_sessions import STOP, end_account_hold, ended_within, hold_account_answers


def order_statuses(notify, order_id):
    return [m["order"][order_id]["OrderStatus"] for m in drain(notify["rtn_queue"]) if order_id in m.get("order", {})]


def external_return(ref, status="3"):
    o = td.CThostFtdcOrderField()
    o.FrontID, o.SessionID, o.OrderRef = 9, 9, str(ref)
    o.InstrumentID, o.ExchangeID, o.CombOffsetFlag, o.Direction = "sc2703", "INE", "0", "0"
    o.VolumeTotalOriginal, o.LimitPrice, o.OrderStatus, o.StatusMsg = 1, 512.5, status, "未成交"
    return o


def test_returns_before_the_first_login_are_applied_in_arrival_order(account_held):
    api, notify, broker = account_held
    broker.wait_for_request("ReqQryTradingAccount", timeout=20)
    other = TraderClient(broker.trade_front)
    try:
        session_id = other.login().args[0]["SessionID"]
        other.session_id = session_id
        other.ask("ReqSettlementInfoConfirm", BrokerID=BROKER_ID, InvestorID=USER)
        other.order("cu2702", "0", "0", 1, price=76000, ref=31)
        other.order_returns(31, 2)
        broker.push_quote({"InstrumentID": "cu2702", "AskPrice1": 76000.0, "AskVolume1": 3, "LastPrice": 76000.0})
        assert [r["OrderStatus"] for r in other.order_returns(31, 3)] == ["a", "3", "0"]
    finally:
        other.release()
    oid = f"1_{session_id}_31"
    assert not api._is_login and oid not in api._OrderDict  # all three wait for the login
    end_account_hold(broker)
    wait_until(lambda: api._is_login, 20)
    wait_until(lambda: api._OrderDict.get(oid, {}).get("OrderStatus") == "0", 20)
    time.sleep(0.2)
    assert order_statuses(notify, oid) == ["a", "3", "0"]


def test_a_return_held_during_a_new_login_chain(account_held):
    api, notify, broker = account_held
    if not api._is_login:  # the test above, which ends the first hold, ran elsewhere or not at all
        broker.wait_for_request("ReqQryTradingAccount", timeout=20)
        end_account_hold(broker)
    wait_until(lambda: api._is_login, 20)
    hold_account_answers(broker)
    broker.clear_requests()
    broker.disconnect()
    wait_until(lambda: not api._is_login, 20)
    api.OnRtnOrder(external_return(41))
    time.sleep(1.0)
    assert not api._is_login and "9_9_41" not in api._OrderDict
    broker.wait_for_request("ReqQryTradingAccount", timeout=20)
    end_account_hold(broker)
    wait_until(lambda: api._is_login, 20)
    wait_until(lambda: "9_9_41" in api._OrderDict, 20)
    # Applied on the book the login chain reloaded: the broker's orders are all there beside it.
    loaded = {f"{o['FrontID']}_{o['SessionID']}_{o['OrderRef']}" for o in broker.orders()}
    assert loaded <= set(api._OrderDict) and list(api._OrderDict)[-1] == "9_9_41"


@pytest.fixture
def waiting(never_logged_in):
    """A session that never logs in, with two returns waiting in its order-return processor."""
    api = never_logged_in()
    api.OnRtnOrder(external_return(51))
    api.OnRtnOrder(external_return(52))
    wait_until(lambda: api._OnRtnOrderqueue.empty())  # taken and held
    assert api.sendOnRtnOrder.is_alive()
    return api


def test_the_stop_sentinel_before_the_first_login(waiting):
    api = waiting
    api._OnRtnOrderqueue.put(STOP)
    assert ended_within(api.sendOnRtnOrder, 1.0)
    assert not api._OrderDict


def test_the_fatal_error_shutdown_during_a_hold(waiting):
    api = waiting
    api._exception_queue.put("failure")
    assert ended_within(api.sendOnRtnOrder, 1.0)
    assert not api._OrderDict
