"""The trade-return processor while the session is not logged in: fills wait
in arrival order until the login; the StopSentinel and the fatal-error
shutdown end it at once."""

import time

import pytest

from orvane.kelchannel import ThreadChan
from orvane.libs import thosttraderapi as td
from session_probes import wait_until
from sim.clients import BROKER_ID, USER, TraderClient
from trader_sessions import STOP, end_account_hold, ended_within


def open_details(rows, instrument):
    return sorted((d["TradeID"], d["Direction"], d["Volume"]) for d in rows
                  if d["InstrumentID"] == instrument and d["Volume"] > 0)


def test_fills_before_the_login_are_applied_in_arrival_order(account_held):
    api, notify, broker = account_held
    broker.wait_for_request("ReqQryTradingAccount", timeout=20)
    other = TraderClient(broker.trade_front)
    try:
        other.session_id = other.login().args[0]["SessionID"]
        other.ask("ReqSettlementInfoConfirm", BrokerID=BROKER_ID, InvestorID=USER)
        broker.push_quote({"InstrumentID": "sc2703", "AskPrice1": 560.0, "AskVolume1": 3,
                           "BidPrice1": 559.0, "BidVolume1": 3})
        other.order("sc2703", "0", "0", 1, price=560.0, ref=61)  # open
        assert other.order_returns(61, 3)[-1]["OrderStatus"] == "0"
        other.order("sc2703", "1", "3", 1, price=559.0, ref=62)  # and close it today
        assert other.order_returns(62, 3)[-1]["OrderStatus"] == "0"
    finally:
        other.release()
    time.sleep(0.3)
    assert not api._is_login and not any(t["InstrumentID"] == "sc2703" for t in api._TradeDict.values())
    end_account_hold(broker)
    wait_until(lambda: api._is_login, 20)
    wait_until(lambda: all(f"1_{other.session_id}_{r}" in api._OrderDict for r in (61, 62)), 20)
    # Both fills applied: the open made the detail, the close took its lot.
    wait_until(lambda: any(d["InstrumentID"] == "sc2703" and d["Volume"] == 0
                           for d in list(api._PositionDetailDict.values())) and not api._order_trade, 30,
               what="both fills applied")
    # Open first, then close: no lot is left open (the other order would leave a phantom one).
    assert open_details(api._PositionDetailDict.values(), "sc2703") == open_details(broker.position_details(),
                                                                                     "sc2703") == []


def trade(ref):
    t = td.CThostFtdcTradeField()
    t.ExchangeID, t.OrderSysID, t.TradeID = "INE", f"{ref:>12}", f"{ref:>12}"
    t.InstrumentID, t.Direction, t.OffsetFlag, t.Volume, t.Price = "sc2703", "0", "0", 1, 560.0
    return t


@pytest.fixture
def waiting(never_logged_in):
    """A session that never logs in, with two fills waiting in its trade-return processor."""
    api = never_logged_in()
    api.OnRtnTrade(trade(71))
    api.OnRtnTrade(trade(72))
    wait_until(lambda: api._OnRtnTradequeue.empty())  # taken and held
    assert api.sendOnRtnTrade.is_alive()
    return api


def test_the_stop_sentinel_before_the_login(waiting):
    api = waiting
    api._OnRtnTradequeue.put(STOP)
    assert ended_within(api.sendOnRtnTrade, 1.0)
    assert not api._TradeDict


def test_the_fatal_error_shutdown_before_the_login(never_logged_in):
    death = ThreadChan()
    api = never_logged_in(OVexception_queue=death)
    api.OnRtnTrade(trade(71))
    api.OnRtnTrade(trade(72))
    wait_until(lambda: api._OnRtnTradequeue.empty())  # taken and held
    api._exception_queue.put("failure")
    assert ended_within(api.sendOnRtnTrade, 1.0)
    assert not api._TradeDict
    # The shutdown ends by posting the StopSentinel to the overseer's channel;
    # only then are the workers it leaves running stopped here.
    assert death.get(timeout=10) == STOP
    api._Orderqueue.put(STOP)
    api.orderoperation.join(5)
    assert not api.orderoperation.is_alive()
