"""The backtest's trade-return processor applies fills by the trading
session's rules: the same closing fills on equal books give equal details in
both (all but SettlementPrice, which only the trading session moves)."""

import threading
import time
from datetime import datetime

import pytest

import orvane.libs.fxlink as fx
from orvane.backtest import BackTest
from orvane.kelchannel import ThreadChan
from rate_fixtures import LoggedIn
from session_probes import drain
from trader_sessions import QUICK_FRONT_INFO, sample_scenario, structure

EARLIER = "20261210"


@pytest.fixture(scope="module")
def twins(tmp_path_factory):
    base = tmp_path_factory.mktemp("twins")
    live = LoggedIn(sample_scenario(front_info=QUICK_FRONT_INFO), base / "live", quick=True)
    table = {}
    for iid in ("rb2705", "SR705", "a2705"):
        entry = live.api._ProductPropertyDict[iid]
        table[iid] = {"ExchangeID": entry["ExchangeID"], "ProductClass": "1", "OptionsType": "",
                      "StrikePrice": 0.0, "VolumeMultiple": entry["VolumeMultiple"], "PriceTick": 1.0,
                      "InstLifePhase": "1", "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 1.0}
    start = datetime(2026, 12, 15, 9, 0)
    engine = BackTest(symbol_infos=table, quotes=[], balance=1e6, start_datetime=start, end_datetime=start)
    notify = {"rtn_queue": ThreadChan(), "quote_queue": ThreadChan(), "ans_queue": ThreadChan()}
    bt = fx.TraderBackTestApi("", "", "", engine, Reqqueue=ThreadChan(), Notify=notify,
                              Subscribequeue=ThreadChan(), flowfile=str(base / "bt"), s="bt")
    worker = threading.Thread(target=bt._checkOnRtnTrade, daemon=True)
    worker.start()
    yield live, bt, notify
    bt._OnRtnTradequeue.put("exception")
    worker.join(5)
    for channel in (bt._Reqqueue, bt._save_data_queue):
        channel.put("exception")
    live.close()


def details(iid, exchange, day):
    out = []
    for n, (volume, today) in enumerate(((2, True), (4, False), (3, False))):
        out.append(dict(BrokerID="9999", InvestorID="100001", HedgeFlag="1", Direction="0",
                        OpenDate=day if today else EARLIER, TradeID=f"{n + 1:>8}", Volume=volume, OpenPrice=100.0,
                        TradingDay=day, SettlementID=1, TradeType="0", ExchangeID=exchange, CloseProfitByDate=1.5,
                        CloseProfitByTrade=0.5, PositionProfitByDate=7.0 * volume, PositionProfitByTrade=3.0,
                        Margin=33.0 * volume, ExchMargin=31.0, MarginRateByMoney=0.1, MarginRateByVolume=0.0,
                        LastSettlementPrice=102.0, SettlementPrice=102.0, CloseVolume=0, CloseAmount=0.0,
                        TimeFirstVolume=volume + n if exchange == "DCE" else 0, InvestUnitID="", SpecPosiType="0",
                        InstrumentID=iid, CombInstrumentID=""))
    return out


def key(d):
    return d["InstrumentID"] + d["OpenDate"] + d["Direction"] + d["TradeID"] + d["TradeType"]


def apply(api, seeded, trade, feed):
    with api.data_lock:
        api._PositionDetailDict.clear()
        api._PositionCombineDetailDict.clear()
        for d in seeded:
            api._PositionDetailDict[key(d)] = dict(d)
        api._AccountDict["local_timestamp"] = 1e12
        api._OrderDict["7_7_" + trade["OrderSysID"]] = {
            "FrontID": 7, "SessionID": 7, "OrderRef": trade["OrderSysID"], "order_id": "7_7_" + trade["OrderSysID"],
            "InstrumentID": trade["InstrumentID"], "ExchangeID": trade["ExchangeID"],
            "OrderSysID": trade["OrderSysID"], "OrderStatus": "0", "CombOffsetFlag": trade["OffsetFlag"],
            "Direction": trade["Direction"], "VolumeTraded": trade["Volume"], "LimitPrice": trade["Price"],
            "trades_list": []}
    notify = feed(trade)
    trade_id = f"{trade['ExchangeID']}_{trade['OrderSysID']}_{trade['TradeID']}"
    deadline = time.monotonic() + 15
    while trade_id not in notify["rtn_queue"].get(timeout=max(deadline - time.monotonic(), 0.01)).get("trade", {}):
        pass
    return {k: {f: v for f, v in d.items() if f != "SettlementPrice"} for k, d in api._PositionDetailDict.items()}


@pytest.mark.parametrize("iid,offset", [("rb2705", "1"), ("rb2705", "3"), ("SR705", "1"), ("a2705", "1")])
def test_same_fills_give_equal_details(twins, iid, offset):
    live, bt, bt_notify = twins
    day = live.api.TradingDay
    exchange = live.api._ProductPropertyDict[iid]["ExchangeID"]
    sysid = f"{hash((iid, offset)) % 10**8:>12}"
    trade = dict(BrokerID="9999", InvestorID="100001", InstrumentID=iid, ExchangeID=exchange, OrderSysID=sysid,
                 TradeID=f"{900 + len(offset):>12}", Direction="1", OffsetFlag=offset, HedgeFlag="1", TradeType="0",
                 Price=110.0, Volume=5, TradingDay=day, SettlementID=1, TradeDate=day, TradeTime="09:30:00",
                 InvestUnitID="")
    seeded = details(iid, exchange, day)

    def feed_live(t):
        drain(live.notify["rtn_queue"])
        live.api.OnRtnTrade(structure("TradeField", **t))
        return live.notify

    def feed_backtest(t):
        drain(bt_notify["rtn_queue"])
        bt._OnRtnTradequeue.put({"rsp": dict(t), "pRspInfo": None, "nRequestID": 0, "bIsLast": True,
                                 "reqfunc": "OnRtnTrade", "kw": {"reqfunc": ""}})
        return bt_notify

    live_books = apply(live.api, seeded, trade, feed_live)
    bt_books = apply(bt, seeded, trade, feed_backtest)
    assert bt_books == live_books
    assert bt_books != {key(d): {f: v for f, v in d.items() if f != "SettlementPrice"} for d in seeded}
