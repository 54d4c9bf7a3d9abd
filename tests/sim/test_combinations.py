"""Combination actions, combination legs and spread orders."""

import pytest

from .clients import BROKER_ID, USER

SPREAD = "SP a2705&a2709"


def _action(c, comb_direction, direction="0", volume=1, instrument=SPREAD):
    code, rid = c.send("ReqCombActionInsert", BrokerID=BROKER_ID, InvestorID=USER, InstrumentID=instrument,
                       ExchangeID="DCE", Volume=volume, Direction=direction, CombDirection=comb_direction,
                       HedgeFlag="1")
    assert code == 0
    return rid


def _combined(broker, leg):
    return sum(d["Volume"] for d in broker.position_details() if d["InstrumentID"] == leg and d["TradeType"] == "4")


def test_combine_and_uncombine_follow_the_books(fresh_broker, make_client):
    c = make_client(fresh_broker)
    other = make_client(fresh_broker)
    # a2705 has 2 plain long lots; a short a2709 lot is needed for a second combination
    c.order("a2709", "1", "0", 1, price=fresh_broker.quote("a2709")["BidPrice1"], ref=1)
    c.order_returns(1, 3)
    margin_before = fresh_broker.account()["CurrMargin"]
    _action(c, "0")
    ret = c.rec.wait_count("OnRtnCombAction")[-1].args[0]
    assert ret["ActionStatus"] == "b" and (ret["FrontID"], ret["SessionID"]) == (c.front_id, c.session_id)
    assert ret["InstrumentID"] == SPREAD and ret["CombDirection"] == "0" and ret["Volume"] == 1
    assert other.rec.wait_count("OnRtnCombAction")[-1].args[0]["SessionID"] == c.session_id
    assert _combined(fresh_broker, "a2705") == 2 and _combined(fresh_broker, "a2709") == 2
    amounts = [r["TotalAmt"] for r in fresh_broker.combine_details() if r["ComTradeID"] == ret["ComTradeID"]]
    assert sorted(amounts) == [1, 1]
    assert fresh_broker.account()["CurrMargin"] < margin_before    # one leg's margin carries the pair

    _action(c, "1", volume=2)
    ret = c.rec.wait_count("OnRtnCombAction", 2)[-1].args[0]
    assert ret["ActionStatus"] == "b"
    assert _combined(fresh_broker, "a2705") == 0 and _combined(fresh_broker, "a2709") == 0
    assert all(r["TotalAmt"] == 0 for r in fresh_broker.combine_details())
    assert sum(d["Volume"] for d in fresh_broker.position_details()
               if d["InstrumentID"] == "a2705" and d["TradeType"] == "0") == 3
    combined = c.ask("ReqQryInvestorPositionCombineDetail", BrokerID=BROKER_ID, InvestorID=USER)
    assert {r["ComTradeID"] for r in combined} == {r["ComTradeID"] for r in fresh_broker.combine_details()}


def test_combination_refusals(sample_broker, make_client):
    c = make_client(sample_broker)
    _action(c, "0", volume=5)                          # not enough legs to combine: the exchange rejects
    ret = c.rec.wait_count("OnRtnCombAction")[-1].args[0]
    assert ret["ActionStatus"] == "c" and ret["StatusMsg"]
    rid = _action(c, "0", instrument="a2705")          # not a combination: refused outright
    (rsp,) = c.answers("OnRspCombActionInsert", rid)
    assert rsp.args[1]["ErrorID"] != 0
    assert len(c.rec.named("OnRtnCombAction")) == 1


def test_comb_leg_query(sample_broker, make_client):
    c = make_client(sample_broker)
    legs = c.ask("ReqQryCombLeg", LegInstrumentID="a2709")
    assert [(l["CombInstrumentID"], l["LegID"], l["Direction"]) for l in legs] == [(SPREAD, 1, "1")]
    assert c.ask("ReqQryCombLeg", LegInstrumentID="rb2705") == [None]


def test_spread_order_trades_both_legs(fresh_broker, make_client):
    c = make_client(fresh_broker)
    a5, a9 = fresh_broker.quote("a2705"), fresh_broker.quote("a2709")
    spread_ask = a5["AskPrice1"] - a9["BidPrice1"]
    c.order(SPREAD, "0", "0", 1, price=spread_ask, ref=7)
    assert c.order_returns(7, 3)[-1]["OrderStatus"] == "0"
    trades = [e.args[0] for e in c.rec.wait_count("OnRtnTrade", 2)]
    assert [(t["InstrumentID"], t["Direction"], t["TradeType"], t["Price"]) for t in trades] == \
        [("a2705", "0", "4", a5["AskPrice1"]), ("a2709", "1", "4", a9["BidPrice1"])]
    assert trades[0]["OrderSysID"] == trades[1]["OrderSysID"]
    assert sum(r["TotalAmt"] for r in fresh_broker.combine_details() if r["LegID"] == 0) == 2
    # and closing it takes it out of the combinations again
    c.order(SPREAD, "1", "1", 2, price=a5["BidPrice1"] - a9["AskPrice1"] - 5, ref=8)
    assert c.order_returns(8, 3)[-1]["OrderStatus"] == "0"
    assert all(r["TotalAmt"] == 0 for r in fresh_broker.combine_details())
    assert _combined(fresh_broker, "a2705") == 0 and _combined(fresh_broker, "a2709") == 0
    assert fresh_broker.account()["CurrMargin"] == pytest.approx(
        sum(d["Margin"] for d in fresh_broker.position_details()))
