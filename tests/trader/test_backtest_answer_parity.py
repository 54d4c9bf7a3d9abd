"""One set of answer rules: the ResponseRecords of the live book tests fed to
a live session (through its CTP callbacks) and to a backtest session
(through its to_dict, with the same structures) give the same books where
the two sessions' rules agree: keys, merges, trade_price, rates."""

import os
import sys

import pytest

from orvane.kelchannel import ThreadChan
from test_book_answers import MARGIN, RATE_KINDS, detail, instrument, order, position, trade
from trader_sessions import STOP, new_session, structure

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "backtest"))
from backtest_fixtures import Sessions, drain, engine, stop_workers  # noqa: E402

# The structure class of each answer fed here.
ANSWER_STRUCTS = {
    "OnRspQryTrade": "TradeField", "OnRspQryOrder": "OrderField",
    "OnRspQryInvestorPosition": "InvestorPositionField",
    "OnRspQryInvestorPositionDetail": "InvestorPositionDetailField",
    "OnRspQryInstrumentMarginRate": "InstrumentMarginRateField",
    "OnRspQryInstrumentCommissionRate": "InstrumentCommissionRateField",
    "OnRspQryOptionInstrTradeCost": "OptionInstrTradeCostField",
    "OnRspQryOptionInstrCommRate": "OptionInstrCommRateField",
}


@pytest.fixture
def pair(silent_front, tmp_path, response_feeder):
    live = new_session(silent_front.address, tmp_path / "live", Notify={"rtn_queue": ThreadChan(),
                                                                       "quote_queue": ThreadChan()})
    for thread, channel in (("sendreqqry", "_sendReqQryqueue"), ("newquote", "_quote_queue")):
        if getattr(live, thread, None) is not None:
            getattr(live, channel).put(STOP)
            getattr(live, thread).join(5)
    live._FrontID, live._SessionID = None, None
    made = Sessions(tmp_path / "bt")
    bt, notify = made(engine({}))
    notify["ans_queue"].get(timeout=5)
    bt.sendreq = lambda reqfuncname, kw: None
    yield live, bt, response_feeder(live)
    stop_workers(bt)
    for thread, channel in (("sendrsp", "_sendOnRspqueue"), ("savedata", "_save_data_queue")):
        getattr(live, channel).put(STOP)
        getattr(live, thread).join(5)
    live.Release()


def both(live, bt, feeder, callback, records, kw=None):
    """One answer of `records` to each session, under the same request number."""
    n = feeder.answers(callback, records)
    for i, rsp in enumerate(records):
        s = structure(ANSWER_STRUCTS[callback], **rsp)
        bt.to_dict(s, None, n, i == len(records) - 1, callback, {"reqfunc": "ReqQry", "reqoper": "查询"})
        assert bt._RoadOne.get(timeout=5)["nRequestID"] == n
    return n


def test_books_agree(pair):
    live, bt, feeder = pair
    for api in (live, bt):
        api._ProductPropertyDict.update({"rb2705": instrument("rb2705", "rb"), "rb2710": instrument("rb2710", "rb"),
                                         "cu2702": instrument("cu2702", "cu")})
    trades = [trade(" 22", 3, 104.0, time="22:31:49"), trade(" 21", 1, 100.0, time="09:00:01"),
              trade(" 31", 2, 3000.0, "a2705", " 2"), trade(" 32", 2, 2950.0, "a2709", " 2")]
    both(live, bt, feeder, "OnRspQryTrade", trades)
    assert bt._TradeDict == live._TradeDict and list(bt._TradeDict) == list(live._TradeDict)
    assert bt._TradeData["trade_id"].to_list() == live._TradeData["trade_id"].to_list()

    orders = [order(" 1"), order(" 2", "SP a2705&a2709", traded=2, sys_id=" 2"), order(" 3", status="a", sys_id=" 9")]
    feeder.answers("OnRspQryOrder", orders)
    # The backtest's order lookup reads the order's own trade list: give it the live session's.
    for order_id, record in live._OrderDict.items():
        if "trades_list" in record:
            bt._OrderDict[order_id] = {"trades_list": record["trades_list"]}
    n = next(feeder.numbers)
    for i, rsp in enumerate(orders):
        bt.to_dict(structure("OrderField", **rsp), None, n, i == len(orders) - 1, "OnRspQryOrder",
                   {"reqoper": "查询委托单"})
        bt._RoadOne.get(timeout=5)
    assert list(bt._OrderDict) == list(live._OrderDict)
    for order_id, record in live._OrderDict.items():
        assert {k: v for k, v in bt._OrderDict[order_id].items()} == record
    assert live._OrderDict["1_1000_ 2"]["trade_price"] == 50.0

    for callback, rates in RATE_KINDS:
        for named in ("rb", "cu2702"):
            for api in (live, bt):
                api._ReqID[9000] = {"no_back": True}
            live._nRequestID_req = 9000
            feeder.answer(callback, dict(rates, InstrumentID=named), n=9000)
            bt.to_dict(structure(ANSWER_STRUCTS[callback], **dict(rates, InstrumentID=named)), None, 9000, True,
                       callback, {"reqoper": "查询"})
            bt._RoadOne.get(timeout=5)
    assert bt._ProductPropertyDict == live._ProductPropertyDict
    assert bt._ProductPropertyDict["rb2710"]["LongMarginRatioByMoney"] == MARGIN["LongMarginRatioByMoney"]

    details = [detail("rb2705", "   12", 1, trade_type="#"), detail("rb2705", "   13", 1, trade_type="")]
    positions = [position("rb2705", "2", "1", 100.0, 90.0), position("rb2705", "3", "1", 40.0, 30.0)]
    for api in (live, bt):
        api._is_login = False
    both(live, bt, feeder, "OnRspQryInvestorPositionDetail", details)
    both(live, bt, feeder, "OnRspQryInvestorPosition", positions)
    assert bt._PositionDetailDict == live._PositionDetailDict and bt._PositionDict == live._PositionDict
    assert drain(bt._ReturnData) == []
