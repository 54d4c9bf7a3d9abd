"""The response processor's book branches, answered through the session's callbacks.

The session runs against a silent front, so no CTP answer ever comes; the
tests call the session's answer callbacks with the binding's structures, as
the CTP library would, and wait for each answer's ResponseAck on _RoadOne.
The query sender is stopped, so the follow-up requests a branch queues stay
on _sendReqQryqueue to be read."""

import datetime
import math
import os

import polars as pl
import pytest

from orvane.kelchannel import ThreadChan
from trader_sessions import STOP, new_session
from session_probes import drain, log_text

class Session:
    """A session whose response processor is answered through the session's own callbacks."""

    def __init__(self, api, rtn, subscribe, quotes, feeder):
        self.api, self.rtn, self.subscribe, self.quotes, self.feeder = api, rtn, subscribe, quotes, feeder
        self.answers, self.in_flight = feeder.answers, feeder.in_flight

    def answer(self, callback, rsp, last=True, number=None):
        """One answer (a field dict or None) to request `number` (a fresh one unless given)."""
        self.feeder.answer(callback, rsp, n=number, last=last)

    def queued(self):
        return [(r["reqfuncname"], {k: v for k, v in r.items() if k in KW_KEYS}) for r in drain_requests(self.api)]

    def pushes(self, kind):
        return [m[kind] for m in drain(self.rtn) if kind in m]

    def file(self, name):
        return os.path.join(self.api._logfile, name)

    def log(self):
        return log_text(self.api)


KW_KEYS = ("InstrumentID", "InputPrice", "UnderlyingPrice", "HedgeFlag", "no_back")


def drain_requests(api):
    """The RequestRecords of the PendingRequests queued for the query sender."""
    return [pending[-1] for pending in drain(api._sendReqQryqueue)]


@pytest.fixture
def s(silent_front, tmp_path, response_feeder):
    rtn, subscribe, quotes = ThreadChan(), ThreadChan(), ThreadChan()
    api = new_session(silent_front.address, tmp_path, Notify={"rtn_queue": rtn, "quote_queue": ThreadChan()},
                      Subscribequeue=subscribe, quote_queue=quotes)
    for thread, channel in (("sendreqqry", "_sendReqQryqueue"), ("newquote", "_quote_queue")):
        getattr(api, channel).put(STOP)
        getattr(api, thread).join(5)
    api._FrontID, api._SessionID, api.TradingDay = 1, 1001, "20261215"
    yield Session(api, rtn, subscribe, quotes, response_feeder(api))
    for thread, channel in (("sendrsp", "_sendOnRspqueue"), ("savedata", "_save_data_queue")):
        getattr(api, channel).put(STOP)
        getattr(api, thread).join(5)
    api.Release()


def instrument(iid, product, exchange="SHFE", multiple=10, tick=1.0, options_type="", product_class="1",
               strike=0.0):
    return {"InstrumentID": iid, "ProductID": product, "ExchangeID": exchange, "VolumeMultiple": multiple,
            "PriceTick": tick, "OptionsType": options_type, "ProductClass": product_class, "StrikePrice": strike,
            "LongMarginRatio": 0.1, "ShortMarginRatio": 0.1}


def detail(iid, trade_id, volume, direction="0", open_date="20261211", trade_type="0"):
    return {"Direction": direction, "InstrumentID": iid, "OpenDate": open_date, "OpenPrice": 100.0,
            "TradeID": trade_id, "TradeType": trade_type, "Volume": volume}


def position(iid, direction, date, use_margin, exch_margin):
    return {"ExchangeMargin": exch_margin, "InstrumentID": iid, "PosiDirection": direction, "Position": 1,
            "PositionDate": date, "UseMargin": use_margin}


# ---- position details and the start-up follow-up queries -------------------------------------------------


def test_detail_keys_merge_and_trade_type_codes(s):
    api = s.api
    s.answers("OnRspQryInvestorPositionDetail", [
        detail("rb2705", "   12", 1, trade_type="#"),
        detail("rb2705", "   13", 1, trade_type=""),
        dict(detail("rb2705", "   12", 2, trade_type="0"), OpenPrice=101.0),
    ])
    assert list(api._PositionDetailDict) == ["rb2705202612110   120", "rb2705202612110   130"]
    first = api._PositionDetailDict["rb2705202612110   120"]
    assert first["TradeType"] == "0" and first["Volume"] == 2 and first["OpenPrice"] == 101.0
    assert api._PositionDetailDict["rb2705202612110   130"]["TradeType"] == ""


def test_startup_follow_up_queries(s):
    api = s.api
    api._ProductPropertyDict.update({
        "f": instrument("f", "f"), "o": instrument("o", "o_o", options_type="1", product_class="2", strike=3000.0),
        "cached": dict(instrument("cached", "c"), LongMarginRatioByMoney=0.1, OpenRatioByMoney=0.1),
    })
    s.answers("OnRspQryInvestorPositionDetail", [
        detail("f", "1", 0), detail("f", "2", 3), detail("o", "3", 0), detail("cached", "4", 0),
        detail("unlisted", "5", 0),
    ])
    nb = {"no_back": True}
    cost = {"InstrumentID": "o", "InputPrice": 3000.0, "UnderlyingPrice": 0, "HedgeFlag": "1", "no_back": True}
    got = s.queued()
    assert got[:3] == [("ReqQryInstrumentMarginRate", nb), ("ReqQryInstrumentCommissionRate", nb),
                       ("ReqQryOptionInstrCommRate", nb)]
    closed = got[3:-2]
    assert sorted(closed, key=repr) == sorted([
        ("ReqQryInstrumentMarginRate", {"InstrumentID": "f", "no_back": True}),
        ("ReqQryInstrumentCommissionRate", {"InstrumentID": "f", "no_back": True}),
        ("ReqQryOptionInstrTradeCost", cost), ("ReqQryOptionInstrCommRate", nb)], key=repr)
    assert got[-2:] == [("ReqQryDepthMarketData", {"InstrumentID": "f", "no_back": True}),
                        ("ReqQryTradingAccount", nb)]
    rows = pl.read_csv(s.file("positiondetail.csv"), infer_schema=False)
    assert rows["TradeID"].to_list() == ["1", "2", "3", "4", "5"]
    assert api._PositionDetailData.height == 5


def test_startup_without_details_queues_the_rates_and_the_account(s):
    s.answers("OnRspQryInvestorPositionDetail", [])
    assert [name for name, _ in s.queued()] == ["ReqQryInstrumentMarginRate", "ReqQryInstrumentCommissionRate",
                                                "ReqQryOptionInstrCommRate", "ReqQryTradingAccount"]
    assert s.api._PositionDetailData.shape == (0, 0)
    assert not os.path.exists(s.file("positiondetail.csv"))
    assert " -查询账户持仓明细成功" in s.log()


def test_logged_in_detail_answer_queues_nothing(s):
    s.api._is_login = True
    s.api._Position["rb2705"] = {"InstrumentID": "rb2705", "pos_long": 1}
    s.answers("OnRspQryInvestorPositionDetail", [detail("rb2705", "1", 1)])
    assert s.queued() == []
    assert s.pushes("pos") == [{"rb2705": {"InstrumentID": "rb2705", "pos_long": 1}}]


def test_init_complete_skips_a_detail_of_an_unlisted_instrument(s):
    api = s.api
    api._ProductPropertyDict["f"] = instrument("f", "f")
    s.answers("OnRspQryInvestorPositionDetail", [
        dict(detail("f", "1", 2), SettlementPrice=101.0, LastSettlementPrice=99.0),
        dict(detail("ghost", "2", 1), SettlementPrice=1.0, LastSettlementPrice=1.0)])
    number = [rec["nRequestID"] for rec in drain_requests(api) if rec["reqfuncname"] == "ReqQryTradingAccount"][-1]
    s.answer("OnRspQryTradingAccount", {"Balance": 100.0, "CurrMargin": 10.0, "Deposit": 0.0, "PreBalance": 100.0,
                                        "Withdraw": 0.0}, number=number)
    assert api._is_login and api._AccountDict["float_profit"] == 20.0
    assert s.log().count("不在合约表中") == 1 and "ghost" in s.log()


# ---- position summaries ----------------------------------------------------------------------------------


def test_startup_positions_subscribe_listed_instruments(s):
    api = s.api
    api._ProductPropertyDict.update({"x": instrument("x", "x"), "y": instrument("y", "y")})
    number = s.answers("OnRspQryInvestorPosition", [
        position("x", "2", "1", 1.0, 1.0), position("x", "3", "1", 1.0, 1.0), position("y", "2", "2", 1.0, 1.0),
        position("z", "2", "1", 1.0, 1.0)])
    assert list(api._PositionDict) == ["x21", "x31", "y22", "z21"]
    assert drain(s.subscribe) == [{"Subscribe": ["x", "y"]}]
    assert s.pushes("pos") == []
    assert pl.read_csv(s.file("positions.csv")).height == 4
    assert (f" -查询账户持仓汇总成功,nRequestID:{number},参数:"
            "{'reqfunc': 'ReqQry', 'reqoper': '查询持仓汇总'}") in s.log()


def test_logged_in_positions_refresh_margins_and_push(s):
    api = s.api
    api._is_login = True
    api._Position["I"] = {"InstrumentID": "I", "margin": 0.0}
    s.answers("OnRspQryInvestorPosition", [
        position("J", "2", "1", 1000, 1000), position("I", "2", "1", 100, 90), position("I", "2", "2", 50, 40),
        position("I", "3", "1", 30, 20), position("I", "1", "1", 7, 5)])
    record = api._Position["I"]
    assert (record["margin_long"], record["margin_short"], record["exch_margin"], record["margin"]) == \
        (150.0, 30.0, 155.0, 180.0)
    assert s.pushes("pos") == [api._Position]
    assert drain(s.subscribe) == []

    s.answers("OnRspQryInvestorPosition", [])  # empty: nothing refreshed, all pushed
    assert s.pushes("pos") == [api._Position]


# ---- combination details and legs ------------------------------------------------------------------------


def comb_detail(com_trade_id, leg_id, trade_id, comb="SP a2705&a2709", open_date="20261214", direction="0"):
    return {"ComTradeID": com_trade_id, "CombInstrumentID": comb, "Direction": direction, "LegID": leg_id,
            "OpenDate": open_date, "TradeID": trade_id}


def test_combination_details(s):
    api = s.api
    s.answers("OnRspQryInvestorPositionCombineDetail", [
        comb_detail("   12", 0, " 5"), comb_detail("    7", 1, " 5"), comb_detail("    7", 1, " 5"),
        comb_detail("   12", 1, " 3", direction="1")])
    assert list(api._PositionCombineDetailDict) == ["   12202612140 5", "    7202612141 5", "   12202612141 3"]
    assert api._ComTradeID == 12
    rows = pl.read_csv(s.file("positioncombine.csv"), infer_schema=False)
    assert rows["TradeID"].to_list() == [" 3", " 5", " 5"]
    assert rows["ComTradeID"].to_list() == ["   12", "    7", "   12"]
    assert s.pushes("pos") == []
    s.answers("OnRspQryInvestorPositionCombineDetail", [comb_detail("30", 0, "9")])
    assert api._ComTradeID == 30


def test_combination_trade_number_that_is_no_number_keeps_the_counter(s):
    s.answers("OnRspQryInvestorPositionCombineDetail", [comb_detail("  8", 0, "1"), comb_detail(" x1", 1, "1")])
    assert s.api._ComTradeID == 8
    assert len(s.api._PositionCombineDetailDict) == 2
    assert "ComTradeID" in s.log() and "' x1'" in s.log()


def test_empty_combination_book_writes_nothing(s):
    s.api._PositionCombineDetailData = pl.DataFrame({"kept": [1]})
    s.answers("OnRspQryInvestorPositionCombineDetail", [])
    assert s.api._PositionCombineDetailData.columns == ["kept"]
    assert not os.path.exists(s.file("positioncombine.csv"))
    assert "组合持仓明细成功" not in s.log()


@pytest.mark.parametrize("comb, pushed", [
    ("SP a2705&a2709", {"SP a2705&a2709", "a2705", "a2709"}),
    ("SP a2705&a2709&m2705", None),
])
def test_logged_in_combination_answer(s, comb, pushed):
    api = s.api
    api._is_login = True
    for iid in ("SP a2705&a2709", "a2705", "a2709", "SP a2705&a2709&m2705", "other"):
        api._Position[iid] = {"InstrumentID": iid}
    s.answers("OnRspQryInvestorPositionCombineDetail", [comb_detail("1", 0, "1", comb=comb)])
    got = s.pushes("pos")
    assert [set(p) for p in got] == ([pushed] if pushed else [])
    if not pushed:
        assert "不是两腿组合" in s.log()
    assert os.path.exists(s.file("positioncombine.csv"))


def test_combination_legs_keep_the_first_record_and_index_every_leg(s):
    api = s.api
    leg = lambda comb, leg_id: {"CombInstrumentID": comb, "LegID": 0, "LegInstrumentID": leg_id}  # noqa: E731
    s.answers("OnRspQryCombLeg", [leg("SP a&b", "a"), leg("SP a&b", "b"), leg("SP a&c", "a"), leg("SP a&b", "a")])
    first = {comb: s.feeder.fields("OnRspQryCombLeg", leg(comb, "a")) for comb in ("SP a&b", "SP a&c")}
    assert api._CombInstrumentIDs == first
    assert api._CombLegIndex == {"a": ["SP a&b", "SP a&c"], "b": ["SP a&b"]}


# ---- market snapshots ------------------------------------------------------------------------------------


def snapshot(iid, exchange="SHFE", volume=2, turnover=600.0, update_time="10:00:00"):
    q = {"ExchangeID": exchange, "InstrumentID": iid, "LastPrice": 300.0, "OpenPrice": 299.0, "ClosePrice": 0.0,
         "HighestPrice": 301.0, "LowestPrice": 298.0, "Turnover": turnover, "Volume": volume, "AveragePrice": 1.0,
         "TradingDay": "", "ActionDay": "", "UpdateTime": update_time, "UpperLimitPrice": 330.0}
    for side in ("Bid", "Ask"):
        for level in range(1, 6):
            q[f"{side}Price{level}"] = 300.0
            q[f"{side}Volume{level}"] = 1 if level == 1 else 0
    return q


SNAPSHOT_CASES = [
    # instrument record (None: not in the table), exchange, volume -> AveragePrice, price_decs, ins_class
    (instrument("x", "x", multiple=10, tick=0.2), "SHFE", 2, 30.0, 1, "FUTURE"),
    (instrument("x", "x", multiple=10, tick=1.0, product_class="4"), "CZCE", 2, 300.0, 1, "FUTURE"),
    (instrument("x", "x", tick=0.005, options_type="1", product_class="2"), "DCE", 2, 30.0, 3, "CALL"),
    (instrument("x", "x", tick=0.0001, options_type=2, product_class="2"), "", 2, 30.0, 4, "PUT"),
    (instrument("x", "x", tick=1e-05, product_class="3"), "DCE", 2, 30.0, 5, "COMB"),
    (instrument("x", "x", multiple=0), "SHFE", 2, math.nan, 1, "FUTURE"),
    (instrument("x", "x"), "SHFE", 0, math.nan, 1, "FUTURE"),
    (None, "SHFE", 2, math.nan, 0, "FUTURE"),
    (None, "CZCE", 2, 300.0, 0, "FUTURE"),
]


@pytest.mark.parametrize("record, exchange, volume, average, decs, cls", SNAPSHOT_CASES)
def test_snapshot_record(s, record, exchange, volume, average, decs, cls):
    api = s.api
    if record is not None:
        api._ProductPropertyDict["x"] = record
    number = s.in_flight({"InstrumentID": "x"})
    s.answer("OnRspQryDepthMarketData", snapshot("x", exchange, volume, 600.0), number=number)
    q = api._DepthMarketData["x"]
    assert (math.isnan(q["AveragePrice"]) and math.isnan(average)) or q["AveragePrice"] == average
    assert (q["price_decs"], q["ins_class"]) == (decs, cls)
    assert list(q)[-2:] == ["price_decs", "ins_class"]
    assert q["TradingDay"] == "20261215" and q["UpdateTime"] == "10:00:00"
    assert q["ActionDay"] == datetime.date.today().strftime("%Y%m%d")
    assert math.isnan(q["BidPrice2"]) and q["BidPrice1"] == 300.0
    assert math.isnan(q["LastPrice"]) == (volume == 0) and math.isnan(q["Turnover"]) == (volume == 0)
    assert api._ReturnData.get_nowait()["InstrumentID"] == "x"


def test_snapshot_copies_go_to_the_quote_channel_and_the_caller(s):
    api = s.api
    api._ProductPropertyDict["x"] = instrument("x", "x")
    number = s.in_flight({"InstrumentID": "x"})
    s.answer("OnRspQryDepthMarketData", snapshot("x", update_time=""), number=number)
    stored = api._DepthMarketData["x"]
    queued, result = s.quotes.get_nowait(), api._ReturnData.get_nowait()
    assert queued == stored and result == stored and queued is not stored and result is not stored
    assert len(stored["UpdateTime"]) == 8 and stored["UpdateTime"][2] == ":"

    number = s.in_flight({"InstrumentID": "x", "no_back": True})
    s.answer("OnRspQryDepthMarketData", dict(snapshot("x"), LastPrice=301.0), number=number)
    assert api._DepthMarketData["x"] is stored and stored["LastPrice"] == 301.0
    assert s.quotes.get_nowait()["LastPrice"] == 301.0
    assert api._ReturnData.empty()


@pytest.mark.parametrize("asked, in_flight", [("y", True), ("x", False)])
def test_snapshot_not_asked_for_changes_nothing(s, asked, in_flight):
    number = s.in_flight({"InstrumentID": asked})
    if not in_flight:
        s.api._nRequestID_req = number + 1
    s.answer("OnRspQryDepthMarketData", snapshot("x"), number=number)
    assert s.api._DepthMarketData == {} and s.quotes.empty() and s.api._ReturnData.empty()


# ---- orders and trades -----------------------------------------------------------------------------------


def order(ref, instrument="rb2705", status="0", traded=4, sys_id=" 1"):
    return {"ExchangeID": "SHFE", "FrontID": 1, "InstrumentID": instrument, "OrderRef": ref, "OrderStatus": status,
            "OrderSysID": sys_id, "SessionID": 1000, "VolumeTraded": traded}


def trade(trade_id, volume, price, instrument="rb2705", sys_id=" 1", date="20261215", time="09:00:00"):
    return {"ExchangeID": "SHFE", "InstrumentID": instrument, "OrderSysID": sys_id, "Price": price,
            "TradeDate": date, "TradeID": trade_id, "TradeTime": time, "TradeType": "\0", "Volume": volume,
            "Direction": "0"}


def test_trades_then_orders(s):
    api = s.api
    s.answers("OnRspQryTrade", [trade(" 22", 3, 104.0, time="22:31:49"), trade(" 21", 1, 100.0, time="09:00:01"),
                                trade(" 31", 2, 3000.0, "a2705", " 2"), trade(" 32", 2, 2950.0, "a2709", " 2")])
    assert list(api._TradeDict)[:2] == ["SHFE_ 1_ 22", "SHFE_ 1_ 21"]
    first = api._TradeDict["SHFE_ 1_ 22"]
    assert first["TradeType"] == "0" and first["FrontID_SessionID"] == "1_1001"
    assert first["trade_id"] == "SHFE_ 1_ 22"
    assert s.pushes("trade") == [api._TradeDict]
    assert pl.read_csv(s.file("trade.csv"), infer_schema=False)["TradeID"].to_list() == [" 31", " 32", " 21", " 22"]

    s.answers("OnRspQryOrder", [order(" 1"), order(" 2", "SP a2705&a2709", traded=2, sys_id=" 2"),
                                order(" 3", status="a", sys_id=" 9"), order(" 4", traded=5, sys_id=" 1")])
    orders = api._OrderDict
    assert list(orders) == ["1_1000_ 1", "1_1000_ 2", "1_1000_ 3", "1_1000_ 4"]
    assert orders["1_1000_ 1"]["trade_price"] == 103.0 and len(orders["1_1000_ 1"]["trades_list"]) == 2
    assert orders["1_1000_ 2"]["trade_price"] == 50.0
    assert "trades_list" not in orders["1_1000_ 3"] and orders["1_1000_ 3"]["order_id"] == "1_1000_ 3"
    assert orders["1_1000_ 4"]["trades_list"] == [] and "trade_price" not in orders["1_1000_ 4"]
    assert s.pushes("order") == [orders]
    written = pl.read_csv(s.file("order.csv"), infer_schema=False)
    assert "trades_list" not in written.columns and "trades_list" in api._OrderData.columns
    assert written["order_id"].to_list() == list(orders)

    # Answered again once its trades no longer add up: trades_list emptied, trade_price kept.
    s.answers("OnRspQryOrder", [order(" 1", traded=9)])
    assert orders["1_1000_ 1"]["trades_list"] == [] and orders["1_1000_ 1"]["trade_price"] == 103.0


@pytest.mark.parametrize("front, session, ref", [
    (-3, 0, ""), (2**70, 1000, " 7"), (1, 1000, "单 7"), (1, 2**40, "\t8 "),
])
def test_order_key_is_the_fields_texts_joined(s, front, session, ref):
    s.answers("OnRspQryOrder", [dict(order(ref, status="a"), FrontID=front, SessionID=session)])
    key = f"{front}_{session}_{ref}"
    assert list(s.api._OrderDict) == [key] and s.api._OrderDict[key]["order_id"] == key


def test_order_without_traded_volume_keeps_its_trade_price(s):
    """Trades of Volume 0 add up to a VolumeTraded of 0: the order gets its
    trades, and trade_price, an average over no volume, stays as it was."""
    api = s.api
    s.answers("OnRspQryTrade", [trade(" 41", 0, 100.0, sys_id=" 7"), trade(" 42", 0, 3000.0, "a2705", " 8"),
                                trade(" 43", 0, 2950.0, "a2709", " 8")])
    s.answers("OnRspQryOrder", [order(" 7", traded=0, sys_id=" 7"),
                                order(" 8", "SP a2705&a2709", traded=0, sys_id=" 8")])
    plain, spread = api._OrderDict["1_1000_ 7"], api._OrderDict["1_1000_ 8"]
    assert len(plain["trades_list"]) == 1 and "trade_price" not in plain
    assert len(spread["trades_list"]) == 2 and "trade_price" not in spread

    plain["trade_price"] = 99.0
    s.answers("OnRspQryOrder", [order(" 7", traded=0, sys_id=" 7")])
    assert plain["trade_price"] == 99.0 and len(plain["trades_list"]) == 1


def test_combination_order_without_two_legs_gets_no_trade_price(s):
    api = s.api
    s.answers("OnRspQryTrade", [trade("1", 1, 10.0, "a", " 5"), trade("2", 1, 9.0, "b", " 5")])
    s.answers("OnRspQryOrder", [order("9", "SP a&b&c", traded=1, sys_id=" 5")])
    record = api._OrderDict["1_1000_9"]
    assert len(record["trades_list"]) == 2 and "trade_price" not in record
    assert "不计算成交均价" in s.log()


def test_empty_order_and_trade_answers(s):
    s.answers("OnRspQryTrade", [])
    s.answers("OnRspQryOrder", [])
    assert s.pushes("trade") == [] and s.pushes("order") == []
    assert s.api._TradeData.shape == (0, 0) and s.api._OrderData.shape == (0, 0)
    assert not os.path.exists(s.file("trade.csv")) and not os.path.exists(s.file("order.csv"))
    assert " -查询成交单成功" in s.log() and " -查询委托单成功" in s.log()


# ---- rates -----------------------------------------------------------------------------------------------

MARGIN = {"LongMarginRatioByMoney": 0.1, "ShortMarginRatioByMoney": 0.2, "LongMarginRatioByVolume": 1.0,
          "ShortMarginRatioByVolume": 2.0}
COMMISSION = {"OpenRatioByMoney": 1e-4, "OpenRatioByVolume": 0.0, "CloseRatioByMoney": 2e-4,
              "CloseRatioByVolume": 0.0, "CloseTodayRatioByMoney": 3e-4, "CloseTodayRatioByVolume": 0.0}
OPTION_COST = {"FixedMargin": 10.0, "MiniMargin": 8.0, "Royalty": 1.0, "ExchFixedMargin": 9.0,
               "ExchMiniMargin": 7.0}
OPTION_COMMISSION = dict(COMMISSION, StrikeRatioByMoney=0.0, StrikeRatioByVolume=1.0)
RATE_KINDS = [
    ("OnRspQryInstrumentMarginRate", MARGIN),
    ("OnRspQryInstrumentCommissionRate", COMMISSION),
    ("OnRspQryOptionInstrTradeCost", OPTION_COST),
    ("OnRspQryOptionInstrCommRate", OPTION_COMMISSION),
]


@pytest.mark.parametrize("callback, rates", RATE_KINDS)
def test_rates_merge_per_instrument_or_product(s, callback, rates):
    api = s.api
    table = api._ProductPropertyDict
    table.update({"rb2705": instrument("rb2705", "rb"), "rb2710": instrument("rb2710", "rb"),
                  "cu": instrument("cu", "rb"), "cu2702": instrument("cu2702", "cu")})
    answer = dict(rates, InstrumentID="rb", BrokerID="9999", InvestorID="100001")
    number = s.in_flight({"InstrumentID": "rb"})
    s.answer(callback, answer, number=number)
    assert all(table[i][k] == v for i in ("rb2705", "rb2710") for k, v in rates.items())
    assert all(k not in table["cu2702"] for k in rates) and "BrokerID" not in table["rb2705"]  # only the rates
    result = api._ReturnData.get_nowait()
    assert list(result.items()) == list(rates.items())

    # Per instrument, even where a record's ProductID has that text.
    s.answer(callback, dict(answer, InstrumentID="cu", **{k: 5 for k in rates}), number=s.in_flight({}))
    assert all(table["cu"][k] == 5 for k in rates) and table["rb2705"][next(iter(rates))] != 5


def test_product_answers_reach_the_product_the_table_names_now(s):
    """Whoever changed the table last (the instrument answers, or a client
    editing the live dict), an answer naming a product reaches exactly the
    records whose ProductID is that product."""
    table = s.api._ProductPropertyDict

    def answered(product, value):
        rates = dict(MARGIN, InstrumentID=product, LongMarginRatioByMoney=value)
        s.answer("OnRspQryInstrumentMarginRate", rates, number=s.in_flight({}))
        return sorted(i for i, r in table.items() if r.get("LongMarginRatioByMoney") == value)

    s.answers("OnRspQryInstrument", [instrument("rb2705", "rb"), instrument("rb2710", "rb"),
                                     instrument("cu2702", "cu")])
    assert answered("rb", 1) == ["rb2705", "rb2710"]
    s.answers("OnRspQryInstrument", [instrument("rb2710", "hc")])  # moved to another product
    assert answered("rb", 2) == ["rb2705"] and answered("hc", 3) == ["rb2710"]
    table["cu2702"] = instrument("cu2702", "rb")  # replaced: the table's size stays
    assert answered("rb", 4) == ["cu2702", "rb2705"]
    del table["rb2705"]
    table["ni2705"] = instrument("ni2705", "rb")
    assert answered("rb", 5) == ["cu2702", "ni2705"]
    table["ni2705"]["ProductID"] = "ni"  # changed in place, asked for by its new product first
    assert answered("ni", 6) == ["ni2705"]
    assert answered("rb", 7) == ["cu2702"] and answered("zz", 8) == []
    table["cu2702"]["ProductID"] = "ni"  # and by its old product first
    assert answered("rb", 9) == [] and answered("ni", 10) == ["cu2702", "ni2705"]


@pytest.mark.parametrize("kw, in_flight, last", [({"no_back": True}, True, True), ({}, False, True),
                                                 ({}, True, False)])
def test_rates_without_a_waiting_caller_put_no_result(s, kw, in_flight, last):
    s.api._ProductPropertyDict["x"] = instrument("x", "x")
    number = s.in_flight(kw)
    if not in_flight:
        s.api._nRequestID_req = number + 1
    s.answer("OnRspQryInstrumentMarginRate", dict(MARGIN, InstrumentID="x"), last=last, number=number)
    assert s.api._ProductPropertyDict["x"]["ShortMarginRatioByMoney"] == 0.2
    assert s.api._ReturnData.empty()


def test_empty_rate_answer_and_broker_parameters_change_nothing(s):
    number = s.in_flight({})
    s.answer("OnRspQryInstrumentCommissionRate", None, number=number)
    s.answer("OnRspQryBrokerTradingParams", {"Algorithm": "1", "MarginPriceType": "1"})
    assert s.api._ReturnData.empty()
    assert s.api.TradingParams == {"Algorithm": "2", "AvailIncludeCloseProfit": "0", "CurrencyID": "CNY",
                                   "MarginPriceType": "4", "OptionRoyaltyPriceType": "5"}
