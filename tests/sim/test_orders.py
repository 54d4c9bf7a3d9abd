"""Order checks, matching, partial fills, closes by exchange, and the private topic across sessions."""

import pytest

from orvane.libs import thosttraderapi as td

from .clients import BROKER_ID, USER, TraderClient


def _refusal(c, rid):
    rsp = c.answers("OnRspOrderInsert", rid)[-1]
    err = c.rec.wait_count("OnErrRtnOrderInsert")[-1]
    assert rsp.args[1]["ErrorID"] == err.args[1]["ErrorID"] != 0
    return rsp.args[1]["ErrorID"]


@pytest.mark.parametrize("kwargs, error_id", [
    (dict(instrument="xx9999", direction="0", offset="0", volume=1, price=100), 16),
    (dict(instrument="rb2705", direction="0", offset="0", volume=0, price=3500), 15),
    (dict(instrument="rb2705", direction="0", offset="0", volume=1, price=3500.5), 15),  # off the tick
    (dict(instrument="rb2705", direction="0", offset="0", volume=1, price=4000), 52),    # above the limit
    (dict(instrument="rb2705", direction="1", offset="3", volume=1, price=3500), 30),    # nothing opened today
    (dict(instrument="rb2705", direction="1", offset="4", volume=4, price=3500), 30),    # 3 held from before
    (dict(instrument="IF2703", direction="0", offset="0", volume=20, price=3900), 31),   # not enough funds
], ids=["unknown", "volume", "tick", "limit", "close-today", "over-close", "funds"])
def test_refused_orders(sample_broker, make_client, kwargs, error_id):
    c = make_client(sample_broker)
    rid = c.order(**kwargs)
    assert _refusal(c, rid) == error_id
    assert not c.rec.named("OnRtnOrder")


def test_orders_wait_for_the_settlement_confirmation(fresh_broker):
    c = TraderClient(fresh_broker.trade_front)
    try:
        c.login()
        c.session_id = None
        rid = c.order("rb2705", "0", "0", 1, price=3500)
        assert _refusal(c, rid) == 42
        c.ask("ReqSettlementInfoConfirm", BrokerID=BROKER_ID, InvestorID=USER)
        c.order("rb2705", "0", "0", 1, price=3400, ref=77)
        c.rec.wait(lambda ev: any(e.name == "OnRtnOrder" for e in ev))
    finally:
        c.release()


def test_fak_fok_and_market_orders(fresh_broker, make_client):
    c = make_client(fresh_broker)
    q = fresh_broker.quote("m2705")
    # FAK for more than the best ask offers at that price: the rest is cancelled
    c.order("m2705", "0", "0", q["AskVolume1"] + 5, price=q["AskPrice1"], tc=td.THOST_FTDC_TC_IOC, ref=1)
    last = c.order_returns(1, 4)[-1]
    assert (last["OrderStatus"], last["VolumeTraded"]) == ("5", q["AskVolume1"])
    # FOK that cannot fill completely: nothing trades
    c.order("m2705", "0", "0", 500, price=q["AskPrice2"], tc=td.THOST_FTDC_TC_IOC, vc=td.THOST_FTDC_VC_CV, ref=2)
    last = c.order_returns(2, 3)[-1]
    assert (last["OrderStatus"], last["VolumeTraded"]) == ("5", 0)
    # a market order walks the book: one trade per level it takes
    trades_before = len(c.rec.named("OnRtnTrade"))
    c.order("m2705", "1", "0", q["BidVolume1"] + 2, ref=3)
    last = c.order_returns(3, 4)[-1]
    assert last["OrderStatus"] == "0"
    trades = [e.args[0] for e in c.rec.wait_count("OnRtnTrade", trades_before + 2)[trades_before:]]
    assert [(t["Price"], t["Volume"]) for t in trades] == [(q["BidPrice1"], q["BidVolume1"]), (q["BidPrice2"], 2)]


def test_resting_order_fills_in_parts_on_pushed_quotes(fresh_broker, make_client):
    c = make_client(fresh_broker)
    c.order("SR705", "1", "1", 4, price=5610, ref=11)   # sell to close, above the best bid
    assert c.order_returns(11, 2)[-1]["OrderStatus"] == "3"
    fresh_broker.push_quote({"InstrumentID": "SR705", "LastPrice": 5611.0, "BidPrice1": 5611.0, "BidVolume1": 3})
    part = c.order_returns(11, 3)[-1]
    assert (part["OrderStatus"], part["VolumeTraded"], part["VolumeTotal"]) == ("1", 3, 1)
    fresh_broker.push_quote({"InstrumentID": "SR705", "BidPrice1": 5612.0, "BidVolume1": 9})
    done = c.order_returns(11, 4)[-1]
    assert (done["OrderStatus"], done["VolumeTraded"]) == ("0", 4)
    prices = [e.args[0]["Price"] for e in c.rec.wait_count("OnRtnTrade", 2)]
    assert prices == [5611.0, 5612.0]
    detail = [d for d in fresh_broker.position_details() if d["InstrumentID"] == "SR705"][0]
    assert detail["Volume"] == 1 and detail["CloseVolume"] == 4
    # closing at 5611 x3 and 5612 x1 against yesterday's settlement of 5590, 10 per point
    assert detail["CloseProfitByDate"] == pytest.approx(((5611 - 5590) * 3 + (5612 - 5590)) * 10)


def test_shfe_close_today_and_yesterday_vs_other_exchanges(fresh_broker, make_client):
    c = make_client(fresh_broker)
    ask = fresh_broker.quote("rb2705")["AskPrice1"]
    c.order("rb2705", "0", "0", 1, price=ask, ref=21)        # one lot opened today beside 3 old ones
    c.order_returns(21, 3)
    bid = fresh_broker.quote("rb2705")["BidPrice1"]
    c.order("rb2705", "1", "3", 1, price=bid, ref=22)        # close today
    c.order("rb2705", "1", "4", 1, price=bid, ref=23)        # close yesterday
    assert c.order_returns(22, 3)[-1]["OrderStatus"] == "0"
    assert c.order_returns(23, 3)[-1]["OrderStatus"] == "0"
    details = {d["OpenDate"]: d for d in fresh_broker.position_details() if d["InstrumentID"] == "rb2705"}
    assert details["20261215"]["Volume"] == 0 and details["20261211"]["Volume"] == 2
    rows = {(p["PositionDate"]): p for p in fresh_broker.positions() if p["InstrumentID"] == "rb2705"}
    assert rows["1"]["Position"] == 0 and rows["2"]["Position"] == 2 and rows["2"]["YdPosition"] == 3
    # close-today commission for the first, close commission for the second (both 1e-4 of money here)
    # on DCE a plain close ("1") takes the oldest lots
    c.order("a2705", "1", "1", 1, price=fresh_broker.quote("a2705")["BidPrice1"], ref=24)
    assert c.order_returns(24, 3)[-1]["OrderStatus"] == "0"
    plain = [d for d in fresh_broker.position_details() if d["InstrumentID"] == "a2705" and d["TradeType"] == "0"]
    assert plain[0]["Volume"] == 1 and plain[0]["TimeFirstVolume"] == 1   # DCE keeps a first-volume counter


def test_close_releases_margin_and_books_commission(fresh_broker, make_client):
    c = make_client(fresh_broker)
    before = fresh_broker.account()
    cu = [d for d in fresh_broker.position_details() if d["InstrumentID"] == "cu2702"][0]
    ask = fresh_broker.quote("cu2702")["AskPrice1"]
    c.order("cu2702", "0", "4", 1, price=ask, ref=31)        # buy back the short lot opened before today
    assert c.order_returns(31, 3)[-1]["OrderStatus"] == "0"
    after = fresh_broker.account()
    assert before["CurrMargin"] - after["CurrMargin"] == pytest.approx(cu["Margin"])
    assert after["Commission"] - before["Commission"] == pytest.approx(ask * 5 * 0.00005)
    assert after["CloseProfit"] - before["CloseProfit"] == pytest.approx((76050.0 - ask) * 5)


def test_every_session_of_the_account_receives_the_returns(fresh_broker, make_client):
    a, b = make_client(fresh_broker), make_client(fresh_broker)
    assert (a.front_id, a.session_id) != (b.front_id, b.session_id)
    a.order("si2705", "0", "0", 1, price=fresh_broker.quote("si2705")["AskPrice1"], ref=41)
    a.order_returns(41, 3)
    seen = b.rec.wait(lambda ev: sum(e.name == "OnRtnOrder" for e in ev) >= 3 and
                      any(e.name == "OnRtnTrade" for e in ev))
    mine = [e.args[0] for e in seen if e.name == "OnRtnOrder"]
    assert {(o["FrontID"], o["SessionID"], o["OrderRef"]) for o in mine} == {(a.front_id, a.session_id, "41")}
    # the other session may cancel it too: a resting order placed by a, cancelled by b
    a.order("si2705", "0", "0", 1, price=10300, ref=42)
    resting = a.order_returns(42, 2)[-1]
    code, _ = b.send("ReqOrderAction", BrokerID=BROKER_ID, InvestorID=USER, UserID=USER, ExchangeID="GFEX",
                     InstrumentID="si2705", OrderSysID=resting["OrderSysID"], ActionFlag="0")
    assert code == 0
    assert a.order_returns(42, 3)[-1]["OrderStatus"] == "5"
