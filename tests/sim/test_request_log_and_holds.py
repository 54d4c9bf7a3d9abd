"""The broker's record of requests, and holding an order's returns to release them in a chosen order."""

import time

from .clients import BROKER_ID, USER


def test_requests_are_recorded(sample_broker, make_client):
    sample_broker.clear_requests()
    c = make_client(sample_broker)
    c.ask("ReqQryInvestorPosition", BrokerID=BROKER_ID, InvestorID=USER, InstrumentID="rb2705")
    names = [r.name for r in sample_broker.requests]
    assert names == ["ReqAuthenticate", "ReqUserLogin", "ReqSettlementInfoConfirm", "ReqQryInvestorPosition"]
    rec = sample_broker.requests_named("ReqQryInvestorPosition")[0]
    assert rec.fields["InstrumentID"] == "rb2705" and rec.fields["InvestorID"] == USER
    assert rec.request_id == 4 and rec.front == "td" and rec.user_id == USER
    assert rec.conn_id == sample_broker.requests_named("ReqUserLogin")[0].conn_id


def test_returns_are_held_and_released_in_the_chosen_order(fresh_broker, make_client):
    c = make_client(fresh_broker)
    with fresh_broker.hold_returns("rb2705") as held:
        c.order("rb2705", "0", "0", 1, price=fresh_broker.quote("rb2705")["AskPrice1"], ref=5)
        assert held.wait(4)
        assert held.names == ["OnRtnOrder", "OnRtnOrder", "OnRtnOrder", "OnRtnTrade"]
        time.sleep(0.1)
        assert not c.rec.named("OnRtnOrder") and not c.rec.named("OnRtnTrade")
        held.release([3, 2])           # the trade before the filled order; the first two are lost
    events = c.rec.wait(lambda ev: any(e.name == "OnRtnOrder" for e in ev))
    got = [(e.name, e.args[0].get("OrderStatus")) for e in events if e.name in ("OnRtnOrder", "OnRtnTrade")]
    assert got == [("OnRtnTrade", None), ("OnRtnOrder", "0")]
    # the hold is over: the next order's returns flow as usual
    c.order("rb2705", "0", "0", 1, price=3400, ref=6)
    assert [r["OrderStatus"] for r in c.order_returns(6, 2)] == ["a", "3"]


def test_hold_left_unreleased_is_delivered_on_exit(fresh_broker, make_client):
    c = make_client(fresh_broker)
    with fresh_broker.hold_returns() as held:
        c.order("m2705", "0", "0", 1, price=3000, ref=9)
        held.wait(2)
    assert [r["OrderStatus"] for r in c.order_returns(9, 2)] == ["a", "3"]


def test_unasked_returns_reach_every_session(sample_broker, make_client):
    a, b = make_client(sample_broker), make_client(sample_broker)
    sample_broker.notify("OnRtnTradingNotice", "CThostFtdcTradingNoticeInfoField",
                  {"SendTime": "10:00:00", "FieldContent": "abc", "InvestorID": USER})
    for c in (a, b):
        (notice,) = c.rec.wait_count("OnRtnTradingNotice")
        assert (notice.args[0]["SendTime"], notice.args[0]["FieldContent"]) == ("10:00:00", "abc")
