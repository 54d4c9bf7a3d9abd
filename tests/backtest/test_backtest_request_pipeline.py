"""The backtest session's request pipeline, which a backtest never feeds:
the callback adapter to_dict, the query sender _whilereq and the response
processor _checkrsp, driven here by the test: PendingRequests put on
_sendReqQryqueue with a recording request operation, ResponseRecords put on
_sendOnRspqueue (or made by to_dict), each waited for by its ResponseAck."""

import math
import os
import subprocess
import sys
import textwrap
from datetime import datetime, timedelta

import polars as pl
import pytest

import orvane.libs.fxlink as fx
from orvane.kelchannel import ThreadChan
from orvane.libs import thosttraderapi as td

from backtest_fixtures import (  # noqa: F401 (fixtures)
    drain, engine, future, held_engine, logged_text, order, sessions, stop_workers, table)

RSP, ORDERS, TRADES = "_sendOnRspqueue", "_OnRtnOrderqueue", "_OnRtnTradequeue"


@pytest.fixture
def bt(sessions):
    """A backtest session whose sendreq records what the branches queue."""
    def make(bt_engine=None):
        api, notify = sessions(bt_engine)
        assert notify["ans_queue"].get(timeout=5) is True
        drain(notify["rtn_queue"])
        api.queued = []
        api.sendreq = lambda reqfuncname, kw: api.queued.append((reqfuncname, kw))
        return api, notify
    return make


def feed(api, callback, rsp, n=0, last=True, info=None, operation="查询"):
    """One ResponseRecord through the response processor; returns its ResponseAck."""
    api._sendOnRspqueue.put({"rsp": rsp, "pRspInfo": info, "nRequestID": n, "bIsLast": last, "reqfunc": callback,
                             "kw": {"reqfunc": "ReqQry", "reqoper": operation}})
    return api._RoadOne.get(timeout=5)


def feed_all(api, callback, rows, n=0):
    for i, row in enumerate(rows):
        feed(api, callback, row, n=n, last=i == len(rows) - 1)


def pushes(notify, kind):
    return [m[kind] for m in drain(notify["rtn_queue"]) if kind in m]


# ---- callback adapter ------------------------------------------------------------------------------------


def test_adapter_record_of_a_trade_structure(bt):
    api, _ = bt()
    trade = td.CThostFtdcTradeField()
    trade.InstrumentID, trade.Price, trade.Volume = "rb2605", 3001.0, 2
    api.to_dict(trade, None, None, None, "OnRtnTrade")
    (record,) = drain(api._OnRtnTradequeue)
    assert list(record) == ["rsp", "pRspInfo", "nRequestID", "bIsLast", "reqfunc", "kw"]
    names = [n for n in dir(trade) if n[:1].isupper()]
    assert list(record["rsp"]) == sorted(names) and record["rsp"]["Price"] == 3001.0
    assert record["pRspInfo"] is None and record["kw"] == {"reqfunc": ""}
    info = td.CThostFtdcRspInfoField()
    info.ErrorID, info.ErrorMsg = 3, "错"
    api.to_dict(None, info, 5, True, "OnRspQryOrder", {"reqoper": "x"})
    (record,) = drain(api._sendOnRspqueue)
    assert record["rsp"] is None and record["pRspInfo"] == {"ErrorID": 3, "ErrorMsg": "错"}
    assert (record["nRequestID"], record["bIsLast"], record["kw"]) == (5, True, {"reqoper": "x"})


@pytest.mark.parametrize("name, channel", [
    ("OnRtnOrder", ORDERS), ("OnErrRtnOrderAction", ORDERS), ("OnErrRtnOrderInsert", ORDERS),
    ("OnRtnInstrumentStatus", ORDERS), ("OnRtnTrade", TRADES),
    ("OnRspOrderInsert", RSP), ("OnRspOrderAction", RSP), ("OnErrRtnCombActionInsert", RSP),
    ("OnRtnCombAction", RSP), ("onrtnorder", RSP), ("OnRspQryTrade", RSP)])
def test_adapter_routing(bt, name, channel):
    api, _ = bt()
    api.to_dict(None, None, None, None, name)
    assert {c: len(drain(getattr(api, c))) for c in (RSP, ORDERS, TRADES)} == {
        c: int(c == channel) for c in (RSP, ORDERS, TRADES)}


# ---- query sender ----------------------------------------------------------------------------------------


class Operation:
    """A request operation: records (structure, n), returns `code` and, when
    `answer` is given, answers through the session's to_dict."""

    def __init__(self, api, code=0, answer=None):
        self.api, self.code, self.answer, self.calls = api, code, answer, []

    def __call__(self, structure, n):
        self.calls.append((structure, n))
        if self.answer is not None:
            self.answer(n)
        return self.code


def error_info(message):
    info = td.CThostFtdcRspInfoField()
    info.ErrorID, info.ErrorMsg = 7, message
    return info


def send(api, operation, kw, text="查询资金"):
    api._sendReqQryqueue.put((operation, td.CThostFtdcQryTradingAccountField(), text, kw))


def test_sender_numbers_from_the_order_counter_and_logs(sessions):
    api, notify = sessions(held_engine({"rb": future("SHFE", 0.1, 0)}), quote_queue=ThreadChan())
    assert notify["ans_queue"].get(timeout=5) is True
    for price in (100.0, 101.0):
        api.insert_order(order("rb", "SHFE", "Buy", "Open", 1, price))
    assert api._nRequestID == 2
    op = Operation(api, answer=lambda n: api.to_dict(td.CThostFtdcTradingAccountField(), None, n, True,
                                                     "OnRspQryTradingAccount", {"reqoper": "查询资金"}))
    kw = {"reqfuncname": "ReqQryTradingAccount", "wait_return": True}
    send(api, op, kw)
    assert api._BackSuccFail.get(timeout=5) is True
    assert op.calls[0][1] == 3 and api._ReqID[3] is kw and api._nRequestID == 3
    log = logged_text(api)
    assert f" -查询资金:发送成功,nRequestID:3,参数:{kw}" in log
    assert " -查询资金:收到响应/回报,bIsLast:True,nRequestID:3" in log


def test_refused_send_is_printed_despite_no_log(bt, capfd):
    api, _ = bt()
    op = Operation(api, code=-3)
    send(api, op, {"reqfuncname": "ReqQryTradingAccount", "wait_return": True, "no_log": True})
    assert api._BackSuccFail.get(timeout=5) is None
    out = capfd.readouterr().out
    assert " -查询资金:表示每秒发送请求数超过许可数,nRequestID:1,参数:" in out
    assert "nRequestID:1" not in logged_text(api)


def ack(n, last=True, info=None):
    return {"nRequestID": n, "bIsLast": last, "pRspInfo": info}


@pytest.mark.parametrize("name, acks, outcome", [
    # acks of other numbers are dropped; a matching one not last keeps the wait going
    ("ReqQryTradingAccount", lambda n: [ack(n + 5), ack(n, False), ack(n)], True),
    ("ReqQryTradingAccount", lambda n: [ack(n, info={"ErrorID": 7, "ErrorMsg": "拒绝"})], None),
    ("ReqOrderInsert", lambda n: [ack(n, info={"ErrorID": 7, "ErrorMsg": "拒绝"})], "拒绝"),
    ("ReqOrderAction", lambda n: [ack(n, info={"ErrorID": 0, "ErrorMsg": "正确"})], True),
    # after "Disconnected" an order insert takes one more ack
    ("ReqOrderInsert", lambda n: ["Disconnected", ack(n)], True),
    ("ReqQryTradingAccount", lambda n: ["Disconnected", ack(n)], None),
])
def test_sender_outcomes(bt, name, acks, outcome):
    api, _ = bt()
    op = Operation(api, answer=lambda n: [api._RoadOne.put(a) for a in acks(n)])
    send(api, op, {"reqfuncname": name, "wait_return": True})
    assert api._BackSuccFail.get(timeout=15) == outcome
    failed = ":执行出错,数据丢失,参数:" in logged_text(api)
    assert failed == (acks(1)[0] == "Disconnected" and name != "ReqOrderInsert")


def test_silence_gives_the_error_line_and_none(bt, monkeypatch):
    monkeypatch.setattr(fx.TraderBackTestApi, "_answer_wait", 0.2)
    api, _ = bt()
    send(api, Operation(api), {"reqfuncname": "ReqQryTradingAccount", "wait_return": True, "no_log": True})
    assert api._BackSuccFail.get(timeout=5) is None
    assert ":执行出错,数据丢失,参数:{'reqfuncname': 'ReqQryTradingAccount'" in logged_text(api)
    assert ",请求编号:1\n" in logged_text(api)


REFUSED_LOGIN = """
import sys
sys.path.insert(0, {tests!r})
from backtest_fixtures import Sessions
from orvane.libs import thosttraderapi as td
api, notify = Sessions({base!r})()
def answer(structure, n):
    api._RoadOne.put({{"nRequestID": n, "bIsLast": True, "pRspInfo": {{"ErrorID": 3, "ErrorMsg": "密码错"}}}})
    return 0
api._sendReqQryqueue.put((answer, td.CThostFtdcReqUserLoginField(), "登录", {{"reqfuncname": "ReqUserLogin"}}))
import time
time.sleep(10)
"""


def test_refused_login_exits_1(tmp_path):
    code = REFUSED_LOGIN.format(tests=os.path.dirname(__file__), base=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60)
    assert done.returncode == 1


# ---- login chain and the instrument table ----------------------------------------------------------------


@pytest.mark.parametrize("given, expected", [("45", 45), ("12", 30), ("x1", 30)])
def test_login_raises_the_order_reference(bt, given, expected):
    api, _ = bt()
    api._OrderRef = 30
    feed(api, "OnRspUserLogin", {"FrontID": 1, "SessionID": 7, "TradingDay": "20260105", "MaxOrderRef": given})
    assert (api._OrderRef, api._FrontID, api._SessionID, api.TradingDay) == (expected, 1, 7, "20260105")
    assert api.queued == [("ReqSettlementInfoConfirm", {})]


SEVEN = ["ReqQryBrokerTradingParams", "ReqQryOrder", "ReqQryTrade", "ReqQryInvestorPosition",
         "ReqQryInvestorPositionCombineDetail", "ReqQryInvestorPositionDetail", "ReqQryTradingAccount"]
NOW = datetime(2026, 5, 10, 10, 0)


def at(now):
    return staticmethod(lambda: now)


def write_cache(api, written):
    path = os.path.join(api._logfile, "ProductProperty.csv")
    pl.DataFrame([{"InstrumentID": "ag2606", "ExchangeID": "SHFE", "ProductID": "ag", "ProductClass": "1",
                   "OptionsType": "", "VolumeMultiple": 15, "PriceTick": 1.0, "ExpireDate": "20260615"}]
                 ).write_csv(path)
    os.utime(path, (written.timestamp(), written.timestamp()))
    return path


D = datetime(2026, 5, 10)


@pytest.mark.parametrize("written, now, fresh", [
    (D - timedelta(hours=3), D + timedelta(hours=7), True),             # yesterday 21:00, now 07:00
    (D - timedelta(hours=3), D + timedelta(hours=8, minutes=30), False),  # 08:00 lies between
    (D + timedelta(hours=9), D + timedelta(hours=19, minutes=59), True),
    (D + timedelta(hours=9), D + timedelta(hours=20, minutes=1), False),  # 20:00 lies between
    (D - timedelta(hours=5), D + timedelta(hours=7), True),             # yesterday 19:00: only today's boundaries
    (D + timedelta(hours=7) - timedelta(hours=26), D + timedelta(hours=7), False),
    (D + timedelta(hours=9), D + timedelta(hours=7), True),             # written later than now
])
def test_cache_freshness(bt, monkeypatch, written, now, fresh):
    api, notify = bt(engine({}))
    monkeypatch.setattr(fx.TraderBackTestApi, "_clock", at(now))
    write_cache(api, written)
    feed(api, "OnRspSettlementInfoConfirm", {"BrokerID": "x"})
    names = [name for name, _ in api.queued]
    assert names == ([] if fresh else ["ReqQryInstrument"]) + SEVEN
    assert all(kw == {"no_back": True} for name, kw in api.queued if name != "ReqQryInstrument")
    assert ("ag2606" in api._ProductPropertyDict) == fresh
    assert pushes(notify, "instruments") == ([{"ag2606"}] if fresh else [])


def test_cache_untouched_while_the_table_has_rows(bt, monkeypatch):
    api, notify = bt()
    monkeypatch.setattr(fx.TraderBackTestApi, "_clock", at(D + timedelta(hours=7)))
    path = write_cache(api, D - timedelta(hours=3))
    before = (os.stat(path).st_mtime, set(api._ProductPropertyDict))
    feed(api, "OnRspSettlementInfoConfirm", {"BrokerID": "x"})
    assert [name for name, _ in api.queued] == SEVEN
    assert (os.stat(path).st_mtime, set(api._ProductPropertyDict)) == before and pushes(notify, "instruments") == []


def test_failed_cache_load_leaves_the_frame_empty(bt, monkeypatch):
    api, _ = bt(engine({}))
    monkeypatch.setattr(fx.TraderBackTestApi, "_clock", at(D + timedelta(hours=7)))
    path = os.path.join(api._logfile, "ProductProperty.csv")
    with open(path, "w") as f:
        f.write("ExchangeID\nSHFE\n")
    os.utime(path, ((D - timedelta(hours=3)).timestamp(),) * 2)
    feed(api, "OnRspSettlementInfoConfirm", {"BrokerID": "x"})
    assert api._ProductPropertyData.is_empty() and api.queued[0] == ("ReqQryInstrument", {})
    assert " -本地读取合约属性失败,重新请求,错误原因:" in logged_text(api)


@pytest.mark.parametrize("expire, rest, pre", [("20260614", 34, 20), ("20260511", 0, -11), ("20260510", -1, -11),
                                               ("", 0, 0)])
def test_instrument_answers_add_day_counts(bt, monkeypatch, expire, rest, pre):
    api, notify = bt()
    monkeypatch.setattr(fx.TraderBackTestApi, "_clock", at(NOW))
    answer = {"InstrumentID": "ag2606", "ExpireDate": expire, "ProductClass": "1", "VolumeMultiple": 15,
              "PriceTick": 1.0}
    feed(api, "OnRspQryInstrument", dict(answer))
    record = api._ProductPropertyDict["ag2606"]
    assert record == dict(answer, expire_rest_days=rest, pre_expire_days=pre)
    frame = pl.read_csv(os.path.join(api._logfile, "ProductProperty.csv"), infer_schema=False)
    assert "ag2606" in frame["InstrumentID"].to_list() and frame.height == len(api._ProductPropertyDict)
    assert pushes(notify, "instruments") == [set(api._ProductPropertyDict)]


def test_error_answers_log_and_are_acknowledged(bt):
    api, _ = bt()
    info = {"ErrorID": 9, "ErrorMsg": "无权"}
    got = feed(api, "OnRspQryInstrument", None, n=4, info=info, operation="查询合约")
    assert got == {"nRequestID": 4, "bIsLast": True, "pRspInfo": info}
    log = logged_text(api)
    assert "OnRspQryInstrument查询合约失败,错误信息:无权,nRequestID:4,参数:{" in log and ",bIsLast:" not in log
    assert not os.path.exists(os.path.join(api._logfile, "ProductProperty.csv"))
    got = feed(api, "OnRspQryTrade", None, n=5)  # empty: its error fields stay
    assert got["pRspInfo"] is None and "查询失败,数据为空" in logged_text(api)


# ---- account, positions, snapshots -----------------------------------------------------------------------


def test_initialisation_at_the_first_account_answer(bt, capfd):
    api, notify = bt()
    api._is_login = False
    api.progresss = "|"
    feed(api, "OnRspQryTradingAccount", {"Balance": 200.0, "CurrMargin": 50.0, "PositionProfit": 5.0})
    pushed = drain(notify["rtn_queue"])
    assert [next(iter(m)) for m in pushed] == ["account", "pos"]
    assert pushed[0]["account"]["risk_ratio"] == 0.25 and pushed[0]["account"]["float_profit"] == 0.0
    assert drain(notify["ans_queue"]) == [True]
    assert "\r" in capfd.readouterr().out and " -初始化完成" in logged_text(api)
    assert api._is_login and api.progresss is False
    listed = [i for i in api._Position if i in api._ProductPropertyDict]
    assert api.queued == [("ReqQryDepthMarketData", {"InstrumentID": i, "no_back": True}) for i in listed]
    assert api._AccountData["Balance"].to_list() == [200.0]

    feed(api, "OnRspQryTradingAccount", {"Balance": 0.0})  # logged in: only the account
    assert [next(iter(m)) for m in drain(notify["rtn_queue"])] == ["account"]
    assert api._AccountDict["risk_ratio"] == 0.0 and drain(notify["ans_queue"]) == []
    assert drain(api._ReturnData) == []


def test_position_margins(bt):
    api, notify = bt()
    feed_all(api, "OnRspQryInvestorPosition", [
        {"InstrumentID": "rb2605", "PosiDirection": "2", "PositionDate": "1", "UseMargin": 100.0,
         "ExchangeMargin": 90.0},
        {"InstrumentID": "m2605", "PosiDirection": "2", "PositionDate": "1", "UseMargin": 7.0, "ExchangeMargin": 7.0},
        {"InstrumentID": "rb2605", "PosiDirection": "3", "PositionDate": "1", "UseMargin": 40.0,
         "ExchangeMargin": 30.0}])
    rb = api._Position["rb2605"]
    assert (rb["margin_long"], rb["margin_short"], rb["margin"], rb["exch_margin"]) == (100.0, 40.0, 140.0, 120.0)
    feed(api, "OnRspQryInvestorPosition", {"InstrumentID": "m2605", "PosiDirection": "2", "PositionDate": "1",
                                           "UseMargin": 7.0, "ExchangeMargin": 7.0})
    m = api._Position["m2605"]
    assert m["margin_short"] == 0 and type(m["margin_short"]) is int and m["margin"] == 7.0
    assert [set(p) for p in pushes(notify, "pos")] == [set(api._Position)] * 2
    assert " -查询账户持仓汇总成功\n" in logged_text(api)


def comb_detail(comb, trade_id="1"):
    return {"ComTradeID": " 12", "OpenDate": "20260105", "LegID": 0, "TradeID": trade_id,
            "CombInstrumentID": comb}


def test_combination_details_of_listed_combinations(bt):
    api, notify = bt()
    for leg in ("SP m2605&m2609", "m2605", "m2609"):
        del api._Position[leg]
    feed(api, "OnRspQryInvestorPositionCombineDetail", comb_detail("SP x&y"))  # unlisted: dropped
    assert api._PositionCombineDetailDict == {} and pushes(notify, "pos") == []
    feed(api, "OnRspQryInvestorPositionCombineDetail", comb_detail("SP m2605&m2609"))
    assert {"SP m2605&m2609", "m2605", "m2609"} <= set(api._Position)
    assert [set(p) for p in pushes(notify, "pos")] == [set(api._Position)]
    assert pl.read_csv(os.path.join(api._logfile, "positioncombine.csv")).height == 1


def test_detail_answers_while_logged_out_queue_rates(bt):
    api, notify = bt()
    api._is_login = False
    feed_all(api, "OnRspQryInvestorPositionDetail", [
        {"InstrumentID": "m2605-C-3000", "OpenDate": "20260105", "Direction": "0", "TradeID": " 2", "TradeType": "#",
         "Volume": 0},
        {"InstrumentID": "rb2605", "OpenDate": "20260104", "Direction": "0", "TradeID": "10", "TradeType": "",
         "Volume": 1}])
    nb = {"no_back": True}
    cost = {"InstrumentID": "m2605-C-3000", "InputPrice": 3000.0, "UnderlyingPrice": 0, "HedgeFlag": "1",
            "no_back": True}
    assert api.queued == [("ReqQryInstrumentMarginRate", nb), ("ReqQryInstrumentCommissionRate", nb),
                          ("ReqQryOptionInstrCommRate", nb), ("ReqQryOptionInstrTradeCost", cost),
                          ("ReqQryOptionInstrCommRate", nb)]
    assert list(api._PositionDetailDict) == ["m2605-C-3000202601050 20", "rb260520260104010" + "0"]
    assert api._PositionDetailData["TradeID"].to_list() == ["10", " 2"]
    assert [set(p) for p in pushes(notify, "pos")] == [set(api._Position)]


def snapshot(iid, volume=0, turnover=0.0, **fields):
    return {"InstrumentID": iid, "Volume": volume, "Turnover": turnover, "LastPrice": 10.0, "UpdateTime": "",
            **fields}


def test_snapshot_of_its_own_request(sessions):
    infos = dict(table(), ag=dict(future("SHFE", 0.1, 1, tick=0.2, multiplier=15)))
    api, notify = sessions(engine(infos))
    notify["ans_queue"].get(timeout=5)
    drain(notify["rtn_queue"])
    api._ReqID[7] = {"InstrumentID": "ag"}
    feed(api, "OnRspQryDepthMarketData", snapshot("ag", volume=2, turnover=300.0), n=7)
    quote = api._Quote["ag"]
    assert quote is api._DepthMarketData["ag"]
    assert (quote["price_decs"], quote["AveragePrice"], quote["ins_class"], quote["TradingDay"]) == (1, 10.0,
                                                                                                    "FUTURE", None)
    assert quote["UpdateTime"] != "" and api._ReturnData.get(timeout=1) is quote
    assert [m["quote"]["InstrumentID"] for m in drain(notify["quote_queue"])] == ["ag"]

    api._ReqID[8] = {"InstrumentID": "rb2605", "no_back": True}
    feed(api, "OnRspQryDepthMarketData", snapshot("rb2605"), n=8)
    assert math.isnan(api._Quote["rb2605"]["AveragePrice"]) and api._Quote["rb2605"]["price_decs"] == 1
    assert drain(api._ReturnData) == []

    feed(api, "OnRspQryDepthMarketData", snapshot("m2605"), n=99)  # no RequestRecord: nothing kept or handed out
    assert "m2605" not in api._DepthMarketData and drain(api._ReturnData) == []
    assert feed(api, "OnRspQryBrokerTradingParams", {"BrokerID": "x"}, n=100)["nRequestID"] == 100


# ---- orders, trades, rates, acknowledgements -------------------------------------------------------------


def order_answer(iid, ref, status="0", traded=3, **fields):
    return {"FrontID": 1, "SessionID": 2, "OrderRef": ref, "InstrumentID": iid, "OrderStatus": status,
            "VolumeTraded": traded, **fields}


def test_order_answers_and_trade_price(bt):
    api, notify = bt()
    trades = [{"InstrumentID": "rb2605", "Volume": 2, "Price": 10.0}, {"InstrumentID": "rb2605", "Volume": 1,
                                                                       "Price": 13.0}]
    legs = [{"InstrumentID": "m2605", "Volume": 2, "Price": 10.5}, {"InstrumentID": "m2609", "Volume": 2,
                                                                    "Price": 8.0}]
    api._OrderDict.update({"1_2_1": {"trades_list": trades}, "1_2_2": {"trades_list": legs},
                           "1_2_3": {"trades_list": legs}, "1_2_5": {"trades_list": trades, "trade_price": 9.5}})
    feed_all(api, "OnRspQryOrder", [
        order_answer("rb2605", 1), order_answer("SP m2605&m2609", 2, traded=2), order_answer("m2605&m2609", 3, traded=2),
        order_answer("rb2605", 4), order_answer("rb2605", 5, traded=0), order_answer("rb2605", 6, status="a")])
    books = api._OrderDict
    assert (books["1_2_1"]["trade_price"], books["1_2_2"]["trade_price"], books["1_2_3"]["trade_price"]) == (
        11.0, 2.5, 2.5)
    assert books["1_2_4"]["trades_list"] == [] and "trade_price" not in books["1_2_4"]  # new, no trades: no error
    assert books["1_2_5"]["trade_price"] == 9.5  # VolumeTraded 0 keeps its price
    assert "trades_list" not in books["1_2_6"]
    assert pushes(notify, "order") == [books]
    written = pl.read_csv(os.path.join(api._logfile, "order.csv"))
    assert "trades_list" not in written.columns and written.height == 6
    assert " -查询委托单成功" in logged_text(api)


def test_trade_answers_in_trade_time_order(bt):
    api, notify = bt()
    def trade(tid, day, time):
        return {"ExchangeID": "SHFE", "OrderSysID": "9", "TradeID": tid, "TradeDate": day, "TradeTime": time,
                "TradeType": "\0"}
    feed_all(api, "OnRspQryTrade", [trade("1", "20260106", "09:00:00"), trade("2", "20260105", "14:00:00"),
                                    trade("3", "20260105", "09:30:00")])
    assert api._TradeDict["SHFE_9_1"]["FrontID_SessionID"] == "None_None"
    assert api._TradeDict["SHFE_9_1"]["TradeType"] == "0"
    assert pl.read_csv(os.path.join(api._logfile, "trade.csv"), infer_schema=False)["TradeID"].to_list() == [
        "3", "2", "1"]
    assert pushes(notify, "trade") == [api._TradeDict]


MARGIN = ["LongMarginRatioByMoney", "ShortMarginRatioByMoney", "LongMarginRatioByVolume", "ShortMarginRatioByVolume"]


def margin(iid, value):
    return {"InstrumentID": iid, **{k: value for k in MARGIN}, "HedgeFlag": "1"}


def test_rate_answers(bt):
    api, _ = bt()
    for iid in ("m2605", "m2609"):
        api._ProductPropertyDict[iid]["ProductID"] = "m"
    api._ReqID[3] = {}
    feed_all(api, "OnRspQryInstrumentMarginRate", [margin("rb2605", 0.1), margin("m", 0.2), margin("rb2605", 0.3)],
             n=3)
    assert drain(api._ReturnData) == [{k: 0.3 for k in MARGIN}]
    assert [api._ProductPropertyDict[i]["LongMarginRatioByMoney"] for i in ("rb2605", "m2605", "m2609")] == [
        0.3, 0.2, 0.2]
    assert "LongMarginRatioByMoney" not in api._ProductPropertyDict["m2605-C-3000"]

    api._ReqID[4] = {"no_back": True}
    feed(api, "OnRspQryInstrumentMarginRate", margin("rb2605", 0.4), n=4)
    feed(api, "OnRspQryInstrumentMarginRate", margin("rb2605", 0.5), n=55)  # no RequestRecord: none, no error
    assert drain(api._ReturnData) == []
    feed(api, "OnRspQryInstrumentMarginRate", None, n=3)
    (zeros,) = drain(api._ReturnData)
    assert zeros == {k: 0 for k in MARGIN} and all(type(v) is int for v in zeros.values())


def test_every_record_is_acknowledged_once_in_order(bt):
    api, _ = bt()
    records = [("OnRspQryCombLeg", {"x": 1}, None), ("OnRspQryOrder", None, {"ErrorID": 1, "ErrorMsg": "e"}),
               ("OnRspQryInstrumentCommissionRate", None, None),
               ("Unknown", None, {"ErrorID": 0, "ErrorMsg": "ok"})]
    for i, (name, rsp, info) in enumerate(records):
        api._sendOnRspqueue.put({"rsp": rsp, "pRspInfo": info, "nRequestID": i, "bIsLast": False, "reqfunc": name,
                                 "kw": {"reqoper": "q"}})
    api._sendOnRspqueue.put("exception")
    api.sendrsp.join(5)
    assert not api.sendrsp.is_alive()
    assert drain(api._RoadOne) == [{"nRequestID": i, "bIsLast": False, "pRspInfo": info}
                                   for i, (_, _, info) in enumerate(records)]
