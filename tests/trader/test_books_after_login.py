"""The books after a login at the sample broker: what the query answers of
the login chain load, the follow-up queries they queue, the pushes, and the
CSV snapshots, then a SaveTrigger on the logged-in session."""

import gc
import math
import os
import threading
from types import SimpleNamespace

import polars as pl
import pytest

from orvane.kelchannel import ThreadChan
from trader_sessions import login_session, stop_workers, wait_logged_in
from session_probes import drain


@pytest.fixture(scope="module")
def books(quick_broker, tmp_path_factory):
    subscribe = ThreadChan()
    api, notify = login_session(quick_broker.trade_front, tmp_path_factory.mktemp("books"), quick=True,
                                Subscribequeue=subscribe)
    wait_logged_in(api)
    pushes = drain(notify["rtn_queue"])
    drain(notify["ans_queue"])
    yield SimpleNamespace(api=api, broker=quick_broker, pushes=pushes, subscriptions=drain(subscribe),
                          notify=notify)
    stop_workers(api)
    api.Release()


def csv(api, name):
    return pl.read_csv(os.path.join(api._logfile, name), infer_schema=False)


def test_position_books_agree_with_the_broker(books):
    api, broker, subscriptions = books.api, books.broker, books.subscriptions
    summaries = {p["InstrumentID"] + p["PosiDirection"] + p["PositionDate"]: p for p in broker.positions()}
    assert list(api._PositionDict) == list(summaries)
    for key, record in summaries.items():
        assert {k: api._PositionDict[key][k] for k in record} == record
    assert csv(api, "positions.csv").height == len(summaries)

    held = {p["InstrumentID"] for p in broker.positions()}
    # One from the position answers, one from the rebuild of every record at completion.
    assert len(subscriptions) == 2
    assert all(sorted(s["Subscribe"]) == sorted(held) for s in subscriptions)

    details = broker.position_details()
    assert len(api._PositionDetailDict) == len(details)
    for d in details:
        code = "0" if d["TradeType"] in ("", "#") else d["TradeType"]
        assert d["InstrumentID"] + d["OpenDate"] + d["Direction"] + d["TradeID"] + code in api._PositionDetailDict
    written = csv(api, "positiondetail.csv")
    keys = [(int(r["OpenDate"]), int(r["TradeID"]), int(r["Direction"])) for r in written.iter_rows(named=True)]
    assert keys == sorted(keys) and written.height == len(details)
    assert api._PositionDetailData.height == len(details)


def test_combination_details(books):
    api, broker = books.api, books.broker
    combined = broker.combine_details()
    assert list(api._PositionCombineDetailDict) == [
        c["ComTradeID"] + c["OpenDate"] + str(c["LegID"]) + c["TradeID"] for c in combined]
    assert api._ComTradeID == max(int(c["ComTradeID"]) for c in combined)
    assert csv(api, "positioncombine.csv").height == len(combined)


def test_orders_and_trades(books):
    api, broker, pushes = books.api, books.broker, books.pushes
    orders = {f"{o['FrontID']}_{o['SessionID']}_{o['OrderRef']}": o for o in broker.orders()}
    assert list(api._OrderDict) == list(orders)
    for order_id, order in api._OrderDict.items():
        assert order["order_id"] == order_id
        # The trade book is still empty while the orders are loaded.
        assert ("trades_list" in order) == (order["OrderStatus"] != "a") and order.get("trades_list", []) == []
        assert not gc.is_tracked(order)  # a full collection does not walk the day's book
    trades = broker.trades()
    assert list(api._TradeDict) == [f"{t['ExchangeID']}_{t['OrderSysID']}_{t['TradeID']}" for t in trades]
    assert all(t["FrontID_SessionID"] == f"{api._FrontID}_{api._SessionID}" for t in api._TradeDict.values())

    kinds = [next(k for k in m if k != "return") for m in pushes]
    assert kinds[:5] == ["instruments", "order", "trade", "pos", "account"]
    assert pushes[1]["order"] == api._OrderDict and pushes[2]["trade"] == api._TradeDict
    assert "trades_list" not in csv(api, "order.csv").columns
    assert csv(api, "trade.csv")["trade_id"].to_list() == list(api._TradeDict)


def test_trades_of_an_order_by_command(books):
    api = books.api
    filled = next(o for o in api._OrderDict.values() if o["VolumeTraded"] > 0)
    api._Reqqueue.put({"reqfuncname": "get_trade_of_order", "ReqID": "t1", "order_id": filled["order_id"]})
    answer = books.notify["ans_queue"].get(timeout=10)
    trades = answer["t1"]
    assert [t["trade_id"] for t in trades] == [t["trade_id"] for t in api._TradeDict.values()
                                                if t["OrderSysID"] == filled["OrderSysID"]]
    assert sum(t["Volume"] for t in trades) == filled["VolumeTraded"]


def test_follow_up_queries_in_order(books):
    api, broker = books.api, books.broker
    names = [(r.name, r.fields.get("InstrumentID", "")) for r in broker.requests]
    after = names[[n for n, _ in names].index("ReqQryInvestorPositionDetail") + 1:]
    assert after[:3] == [("ReqQryInstrumentMarginRate", ""), ("ReqQryInstrumentCommissionRate", ""),
                         ("ReqQryOptionInstrCommRate", "")]
    assert after[-1][0] == "ReqQryTradingAccount"
    open_instruments = list(dict.fromkeys(api._PositionDetailData.filter(pl.col("Volume") != 0)["InstrumentID"]))
    expected = []
    for iid in open_instruments:
        if api._ProductPropertyDict[iid]["OptionsType"] in ("1", "2"):
            expected.append(("ReqQryOptionInstrTradeCost", iid))
        expected.append(("ReqQryDepthMarketData", iid))
    assert after[3:-1] == expected


def test_rates_and_snapshots(books):
    api = books.api
    table = api._ProductPropertyDict
    assert table["rb2705"]["LongMarginRatioByMoney"] == 0.09 and table["rb2705"]["OpenRatioByMoney"] == 0.0001
    assert table["m2705-C-3000"]["FixedMargin"] == 2200.0 and table["m2705-C-3000"]["StrikeRatioByVolume"] == 1.0
    assert api.TradingParams["OptionRoyaltyPriceType"] == "5"  # the broker's parameters change nothing
    assert api._ReturnData.empty()

    held = set(api._PositionDetailData["InstrumentID"])
    assert set(api._DepthMarketData) == held
    for iid, q in api._DepthMarketData.items():
        assert q["TradingDay"] == api.TradingDay and q["ins_class"] in ("FUTURE", "CALL", "PUT")
        assert list(q)[-2:] == ["price_decs", "ins_class"]
        average = q["Turnover"] / q["Volume"] / (1 if q["ExchangeID"] == "CZCE" else table[iid]["VolumeMultiple"])
        assert q["Volume"] == 0 and math.isnan(q["AveragePrice"]) or q["AveragePrice"] == average
    assert api._DepthMarketData["rb2705"]["price_decs"] == 1


def test_save_trigger_on_the_logged_in_session(books):
    api = books.api
    api._save_data_queue.put_nowait("trade")
    api._save_data_queue.put_nowait("order")
    api._save_data_queue.put_nowait("exception")
    api.savedata.join(10)
    # The same rows in the same order; the profits were set at init complete, after the first file.
    first, again = csv(api, "positiondetail.csv"), csv(api, "positiondetailtrade.csv")
    assert again.columns == first.columns and again["TradeID"].to_list() == first["TradeID"].to_list()
    assert again["PositionProfitByTrade"].to_list() == [
        str(d["PositionProfitByTrade"]) for d in sorted(api._PositionDetailDict.values(),
                                                       key=lambda d: (d["OpenDate"], int(d["TradeID"])))]
    assert csv(api, "positioncombinetrade.csv").rows() == csv(api, "positioncombine.csv").rows()
    assert csv(api, "trade.csv").height == len(api._TradeDict)
    assert csv(api, "order.csv").height == len(api._OrderDict)


@pytest.mark.parametrize("collector_on", [True, False])
def test_the_login_makes_its_full_collection_before_the_client_trades(quick_broker, tmp_path, collector_on):
    """The reload makes the interpreter's first full collection due: it is made before the LoginNotice, so that it
    does not stop the first orders. A client that turned the collector off gets none."""
    full = []

    def seen(phase, info):
        if phase == "start" and info["generation"] == 2:
            full.append(threading.get_ident())
    was_on = gc.isenabled()
    gc.callbacks.append(seen)
    if not collector_on:
        gc.disable()
    try:
        api, notify = login_session(quick_broker.trade_front, tmp_path, quick=True)
        assert notify["ans_queue"].get(timeout=30) is True  # the LoginNotice
        made_before_notice = list(full)
    finally:
        gc.callbacks.remove(seen)
        if was_on:
            gc.enable()
    try:
        if collector_on:
            assert threading.get_ident() not in made_before_notice and made_before_notice
        else:
            assert not made_before_notice
    finally:
        stop_workers(api)
        api.Release()
