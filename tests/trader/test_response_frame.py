"""The response processor's frame and its login-chain, instrument, account and
position-detail branches, answered through the session's own callbacks: a
session whose front never greets, with its query sender stopped, so the
requests the branches queue stay in the query sender's channel."""

import datetime as dt
import json
import math
import os
import re
import time

import polars as pl
import pytest
from polars.testing import assert_frame_equal

import orvane.libs.fxlink as f
from orvane.kelchannel import ThreadChan
from orvane.libs import thosttraderapi as td
from trader_sessions import STOP, new_session, stop_workers
from session_probes import drain, log_text

EMPTY = {"ErrorID": 1, "ErrorMsg": "数据为空"}
START_QUERIES = ["ReqQryBrokerTradingParams", "ReqQryOrder", "ReqQryTrade", "ReqQryInvestorPosition",
                 "ReqQryInvestorPositionCombineDetail", "ReqQryInvestorPositionDetail"]


class Frame:
    def __init__(self, api, notify, limits, feeder):
        self.api, self.notify, self.limits, self.feeder = api, notify, limits, feeder
        self.answer = feeder.answer  # (callback, rsp, info, n, last) -> the ResponseAck

    def queued(self):
        """(reqfuncname, RequestRecord) of every request the branches queued."""
        return [(p[3]["reqfuncname"], p[3]) for p in drain(self.api._sendReqQryqueue)]

    def names(self):
        return [name for name, _ in self.queued()]

    def log(self):
        return log_text(self.api)

    def pushes(self):
        return drain(self.notify["rtn_queue"])

    def reset_instruments(self):
        self.api._ProductPropertyDict.clear()
        self.api._ProductPropertyData = pl.DataFrame()
        path = f"{self.api._logfile}/ProductProperty.csv"
        if os.path.exists(path):
            os.remove(path)


@pytest.fixture(scope="module")
def frame(silent_front, tmp_path_factory, response_feeder):
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(f.TraderApi, "_connect_wait", 600.0)  # no connection comes; no shutdown meanwhile
        notify = {k: ThreadChan() for k in ("rtn_queue", "quote_queue", "ans_queue", "ans_order_queue")}
        limits = {"Session": 6, "ReqQry": 1, "OrderInsert": 6, "OrderAction": 6}
        api = new_session(silent_front.address, tmp_path_factory.mktemp("frame"), Notify=notify,
                          _FTDmaxsize=limits)
        api._sendReqQryqueue.put(STOP)
        api.sendreqqry.join(5)
        yield Frame(api, notify, limits, response_feeder(api))
        stop_workers(api)
        api.Release()


@pytest.fixture
def logged_out(frame):
    frame.api._is_login = False
    frame.queued(), frame.pushes()
    yield frame
    frame.api._is_login = False


def test_error_answers_are_logged_and_acknowledged_with_their_error(logged_out, capsys):
    fr = logged_out
    error = {"ErrorID": 31, "ErrorMsg": "资金不足"}
    # No query in flight: the record itself is shown.
    ack = fr.answer("OnRspQryTradingAccount", rsp={"Balance": 5.0}, info=error, n=7)
    assert ack == {"nRequestID": 7, "bIsLast": True, "pRspInfo": error}
    assert fr.api._AccountDict == {}  # no branch runs for an error answer
    record = {"rsp": fr.feeder.fields("OnRspQryTradingAccount", {"Balance": 5.0}), "pRspInfo": error}
    assert ("OnRspQryTradingAccount查询账户资金失败,错误信息:资金不足,nRequestID:7,bIsLast:True,参数:"
            + json.dumps(record, ensure_ascii=False)[:-1] + ', "nRequestID": 7,') in fr.log()
    assert "资金不足" in capsys.readouterr().out

    # An answer to the query in flight shows that query's RequestRecord; a value JSON cannot encode
    # is written as its text.
    fr.api.sendreq("ReqQryOrder", {"no_back": True})
    n = fr.api._nRequestID
    fr.api._ReqID[n]["odd"] = {1}
    fr.api._nRequestID_req = n
    fr.answer("OnRspQryOrder", info=error, n=n, last=False)
    assert (f"OnRspQryOrder查询委托单失败,错误信息:资金不足,nRequestID:{n},bIsLast:False,参数:"
            '{"no_back": true, "reqfuncname": "ReqQryOrder"') in fr.log()
    assert ', "odd": "{1}"}\n' in fr.log()

    # A failed combination action gets a second line with the answer's fields, in the file only.
    action = {"InstrumentID": "SP a2705&a2709", "CombDirection": "0", "Volume": 1}
    ack = fr.answer("OnRspCombActionInsert", rsp=action, info=error)
    assert ack["pRspInfo"] == error
    assert f" -申请组合失败,{fr.feeder.fields('OnRspCombActionInsert', action)}\n" in fr.log()
    assert "申请组合失败,{" not in capsys.readouterr().out
    fr.queued()


def test_empty_answers_are_marked(logged_out, capsys):
    fr = logged_out
    capsys.readouterr()
    # Not the last answer: passed on unchanged, nothing logged.
    assert fr.answer("OnRspQryOrder", last=False)["pRspInfo"] is None
    assert "数据为空" not in fr.log()
    # The last answer without data: logged (printed only once logged in) and marked.
    assert fr.answer("OnRspQryOrder")["pRspInfo"] == EMPTY
    assert "查询委托单失败,数据为空,当前无数据或可能有未知原因错误,参数:{'rsp': None" in fr.log()
    assert "数据为空" not in capsys.readouterr().out
    fr.api._is_login = True
    assert fr.answer("OnRspError")["pRspInfo"] == EMPTY
    assert "操作失败,数据为空" in capsys.readouterr().out
    # ErrorID 0 is no error: the branch runs and the ack carries that information.
    ok = {"ErrorID": 0, "ErrorMsg": ""}
    assert fr.answer("OnRspQryTradingAccount", rsp={"PreBalance": 1.0, "Deposit": 0.0, "Withdraw": 0.0},
                     info=ok)["pRspInfo"] == ok
    assert fr.api._AccountDict["static_balance"] == 1.0
    fr.api._AccountDict.clear()
    fr.pushes()


def test_huge_values_in_answer_lines_are_cut(logged_out):
    fr = logged_out
    error = {"ErrorID": 31, "ErrorMsg": "资金不足"}
    before = len(fr.log())
    # A record the adapter never makes (a field no structure has), to show the cut.
    fr.api._sendOnRspqueue.put({"rsp": {"Odd": "y" * 50_000}, "pRspInfo": error, "nRequestID": 8, "bIsLast": True,
                                "reqfunc": "OnRspQryTradingAccount", "kw": {"reqoper": "查询账户资金"}})
    fr.api._RoadOne.get(timeout=5)
    fr.api._sendOnRspqueue.put({"rsp": None, "pRspInfo": None, "nRequestID": 10, "bIsLast": True,
                                "reqfunc": "OnRspQryOrder", "kw": {"reqoper": "查询委托单", "big": "z" * 50_000}})
    fr.api._RoadOne.get(timeout=5)
    lines = fr.log()[before:]
    assert len(lines) < 20_000
    # The JSON line shows the cut value as text, with its length; the empty line as Python shows it.
    assert '"rsp": "{\\"Odd\\": \\"' + "y" * 100 in lines and "...(共50011字符)" in lines
    assert "'big': '" + "z" * 100 in lines and "...(共50031字符)" in lines


@pytest.mark.parametrize("max_ref, before, after, logged", [
    ("12", 0, 12, False),
    ("3", 15, 15, False),  # the reference never goes down
    ("abc", 5, 5, True),   # no integer: the counter stays, a line says so
])
def test_login_answer(logged_out, max_ref, before, after, logged):
    fr = logged_out
    fr.api._OrderRef = before
    fr.answer("OnRspUserLogin", rsp={"FrontID": 3, "SessionID": 77, "TradingDay": "20270104",
                                     "MaxOrderRef": max_ref})
    assert (fr.api._FrontID, fr.api._SessionID, fr.api.TradingDay, fr.api._OrderRef) == (3, 77, "20270104", after)
    assert fr.names() == ["ReqSettlementInfoConfirm"]
    assert (f"登录应答的MaxOrderRef不是整数:'{max_ref}'" in fr.log()) == logged
    # Not the last answer, or one without data: nothing happens.
    fr.answer("OnRspUserLogin", rsp={"FrontID": 9}, last=False)
    fr.answer("OnRspUserLogin")
    assert fr.api._FrontID == 3 and fr.names() == []


def test_authentication_and_settlement_information_answers(logged_out):
    fr = logged_out
    fr.answer("OnRspAuthenticate", rsp={"UserID": "u"}, last=False)
    assert fr.names() == []
    fr.answer("OnRspAuthenticate", rsp={"UserID": "u"})
    fr.answer("OnRspQrySettlementInfo", rsp={"Content": "x"})
    assert fr.names() == ["ReqUserLogin", "ReqSettlementInfoConfirm"]
    assert " -身份认证成功\n" in fr.log() and " -查询结算单成功\n" in fr.log()


@pytest.mark.parametrize("packets, queries, session, qry", [(6, 1, 5, 1), (1, 0, 1, 1), (7, 3, 6, 2)])
def test_confirmation_sets_limits_and_queues_the_start_up_queries(logged_out, monkeypatch, packets, queries,
                                                                   session, qry):
    fr = logged_out
    fr.reset_instruments()

    def front_info(self, field):
        field.FTDPkgFreq, field.QryFreq = packets, queries
        return field
    monkeypatch.setattr(td.CThostFtdcTraderApi, "GetFrontInfo", front_info)
    fr.api._PositionDetailDict["k"] = {}
    fr.answer("OnRspSettlementInfoConfirm")  # an empty answer runs the branch in full
    queued = fr.queued()
    assert [name for name, _ in queued] == ["ReqQryInstrument"] + START_QUERIES
    assert all(rec.get("no_back") is True for _, rec in queued[1:])
    assert fr.limits == {"Session": session, "ReqQry": qry, "OrderInsert": 6, "OrderAction": 6}
    assert fr.api._PositionDetailDict == {}
    assert " -确认结算单成功\n" in fr.log()


def test_confirmation_without_front_information_keeps_the_limits(logged_out, monkeypatch):
    fr = logged_out
    fr.api._ProductPropertyData = pl.DataFrame({"InstrumentID": ["x"]})  # loaded: no instrument query
    monkeypatch.delattr(td.CThostFtdcTraderApi, "GetFrontInfo")
    fr.limits.update(Session=4, ReqQry=3)
    fr.answer("OnRspSettlementInfoConfirm")
    assert fr.names() == START_QUERIES and fr.limits["Session"] == 4 and fr.limits["ReqQry"] == 3
    fr.reset_instruments()


def expiry_fields(expire, today):
    first = expire.replace(day=1)
    last_before = first - dt.timedelta(days=1)
    return (expire - today).days, (last_before - today).days, last_before.strftime("%Y%m%d")


INSTRUMENTS = [
    # id, fields, ins_class (None: no key)
    ("rb2705", {"ProductClass": "1", "OptionsType": "", "ExpireDate": "+36"}, "FUTURE"),
    ("m2705-C-3000", {"ProductClass": "2", "OptionsType": "1", "ExpireDate": "+3"}, "CALL"),
    ("m2705-P-3000", {"ProductClass": "6", "OptionsType": "2", "ExpireDate": "-2"}, "PUT"),
    ("SP a&b", {"ProductClass": "3", "OptionsType": "", "ExpireDate": ""}, "COMB"),
    ("x2701", {"ProductClass": "4", "OptionsType": "", "ExpireDate": "jan"}, "SPOT"),
    ("0001", {"ProductClass": "2", "OptionsType": "", "ExpireDate": "+400"}, None),
    ("efp", {"ProductClass": "5", "OptionsType": "0", "ExpireDate": ""}, "EFP"),
    ("tas", {"ProductClass": "7", "OptionsType": "", "ExpireDate": ""}, "TAS"),
    ("mi", {"ProductClass": "I", "OptionsType": "", "ExpireDate": ""}, "MI"),
]


def instrument_record(iid, fields, today):
    rec = {"ExchangeID": "X", "InstrumentID": iid, "PriceTick": 0.5, "ProductID": "p", "VolumeMultiple": 10, **fields}
    e = rec["ExpireDate"]
    if e == "jan":
        rec["ExpireDate"] = f"{today.year + 1}0115"
    elif e:
        rec["ExpireDate"] = (today + dt.timedelta(days=int(e))).strftime("%Y%m%d")
    return rec


def test_instrument_answers_and_the_cache_file(logged_out):
    fr = logged_out
    fr.reset_instruments()
    today = dt.date.today()
    records = [instrument_record(iid, fields, today) for iid, fields, _ in INSTRUMENTS]
    for i, rec in enumerate(records):
        fr.answer("OnRspQryInstrument", rsp=rec, last=i == len(records) - 1)
    table = fr.api._ProductPropertyDict
    assert list(table) == [iid for iid, _, _ in INSTRUMENTS]
    for (iid, _, cls), rec in zip(INSTRUMENTS, records):
        stored = table[iid]
        answered = fr.feeder.fields("OnRspQryInstrument", rec)
        assert {k: stored[k] for k in answered} == answered  # the answer's own record, with fields added
        if rec["ExpireDate"]:
            want = expiry_fields(dt.datetime.strptime(rec["ExpireDate"], "%Y%m%d").date(), today)
        else:
            want = (0, 0, "")
        assert (stored["expire_rest_days"], stored["pre_expire_days"], stored["last_day_pre_expire_month"]) == want
        assert stored.get("ins_class", None) == cls and (("ins_class" in stored) == (cls is not None))
    assert table["x2701"]["last_day_pre_expire_month"] == f"{today.year}1231"
    assert fr.api._ProductPropertyData.height == len(records)
    assert fr.pushes() == [{"instruments": set(table), "return": True}]

    # A later answer merges into the stored record: cached rates survive.
    table["rb2705"]["LongMarginRatioByMoney"] = 0.1
    kept = table["rb2705"]
    fr.answer("OnRspQryClassifiedInstrument", rsp=dict(records[0], PriceTick=1.0))
    assert table["rb2705"] is kept and kept["PriceTick"] == 1.0 and kept["LongMarginRatioByMoney"] == 0.1
    assert fr.pushes() == [{"instruments": set(table), "return": True}]

    # The file reads back as the frame it was written from: ids of digits and
    # date texts stay texts, an empty text stays empty, a missing key is null.
    written = fr.api._ProductPropertyData
    fr.api._ProductPropertyDict.clear()
    fr.api._ProductPropertyData = pl.DataFrame()
    fr.answer("OnRspSettlementInfoConfirm")
    assert fr.names() == START_QUERIES  # a fresh file: no instrument query
    assert_frame_equal(fr.api._ProductPropertyData, written)
    assert list(table) == [iid for iid, _, _ in INSTRUMENTS]
    assert table["0001"]["InstrumentID"] == "0001" and table["0001"]["ins_class"] is None
    assert table["rb2705"]["ExpireDate"] == records[0]["ExpireDate"]
    assert table["SP a&b"]["ExpireDate"] == table["SP a&b"]["OptionsType"] == ""
    assert table["SP a&b"]["last_day_pre_expire_month"] == ""
    assert table["x2701"]["last_day_pre_expire_month"] == f"{today.year}1231"
    assert table["rb2705"]["PriceTick"] == 1.0 and table["rb2705"]["LongMarginRatioByMoney"] == 0.1
    assert fr.pushes() == [{"instruments": set(table), "return": True}]


TODAY, YESTERDAY = dt.date(2027, 1, 4), dt.date(2027, 1, 3)


def at(day, clock):
    return dt.datetime.combine(day, dt.time.fromisoformat(clock))


# Written, now (on the session's clock), stale: only today's 06:00 and 18:00 count, or a whole day.
AGES = [
    (at(YESTERDAY, "19:00"), at(TODAY, "05:59:59"), False),
    (at(YESTERDAY, "19:00"), at(TODAY, "06:00:01"), True),
    (at(TODAY, "07:00"), at(TODAY, "17:59:59"), False),
    (at(TODAY, "07:00"), at(TODAY, "18:00:01"), True),
    (at(YESTERDAY, "05:00"), at(TODAY, "04:59:59"), False),  # yesterday's boundaries are not tested
    (at(YESTERDAY, "05:00"), at(TODAY, "05:00"), True),      # a whole day
]
FRESH = (at(TODAY, "12:00"), at(TODAY, "12:00:01"))

GOOD_HEADER = "InstrumentID,ExchangeID,ProductID,ProductClass,OptionsType,VolumeMultiple,PriceTick,ExpireDate\n"
GOOD_ROW = "rb2705,SHFE,rb,1,,10,1.0,20270517\n"
GOOD = GOOD_HEADER + GOOD_ROW
GOOD_RECORD = {"InstrumentID": "rb2705", "ExchangeID": "SHFE", "ProductID": "rb", "ProductClass": "1",
               "OptionsType": None, "VolumeMultiple": 10, "PriceTick": 1.0, "ExpireDate": "20270517"}

CACHE_CASES = [
    # name, file content (None: no file), (written, now), instrument query,
    # the failure's reason in the log line (None: no line)
    ("missing", None, FRESH, True, None),
    ("fresh", GOOD, FRESH, False, None),
    *[(f"{w:%d %H:%M} at {n:%d %H:%M:%S}", GOOD, (w, n), stale, None) for w, n, stale in AGES],
    ("header only", GOOD_HEADER, FRESH, True, None),
    ("empty", "", FRESH, True, None),
    ("a row with fields to spare", GOOD + "cu2706,SHFE,cu,1,,5,10.0,20270615,3\n", FRESH, True,
     "line 3 has 9 fields, the header 8"),
    ("a row cut in the middle", GOOD + "cu2706,SHFE,cu,1,,5", FRESH, True, "line 3 has 6 fields, the header 8"),
    ("a quoted field cut in the middle", GOOD + 'cu2706,SHFE,"c', FRESH, True, "line 3 has 3 fields"),
    ("a duplicated column", GOOD_HEADER.replace("\n", ",PriceTick\n") + GOOD_ROW.replace("\n", ",1.0\n"),
     FRESH, True, "duplicated column 'PriceTick'"),
    ("text in a number column", GOOD + "cu2706,SHFE,cu,1,,five,10.0,20270615\n", FRESH, True,
     "column 'VolumeMultiple' holds String where whole numbers belong"),
    ("text in a derived number column", GOOD_HEADER.replace("\n", ",expire_rest_days\n")
     + GOOD_ROW.replace("\n", ",soon\n"), FRESH, True, "column 'expire_rest_days'"),
    ("a needed column missing", GOOD_HEADER.replace(",PriceTick", "") + "rb2705,SHFE,rb,1,,10,20270517\n",
     FRESH, True, "column 'PriceTick' is missing"),
    ("a row without a needed value", GOOD + "cu2706,SHFE,cu,1,,,10.0,20270615\n", FRESH, True,
     "column 'VolumeMultiple' is empty in 1 of 2 rows"),
    ("no InstrumentID", "Name,VolumeMultiple\nrb2705,10\n", FRESH, True, "column 'InstrumentID' is missing"),
]


@pytest.mark.parametrize("name, content, clock, queried, failure", CACHE_CASES, ids=[c[0] for c in CACHE_CASES])
def test_instrument_cache_load(logged_out, monkeypatch, name, content, clock, queried, failure):
    fr = logged_out
    fr.reset_instruments()
    path = f"{fr.api._logfile}/ProductProperty.csv"
    if os.path.exists(path + ".bad"):
        os.remove(path + ".bad")
    written, now = clock
    monkeypatch.setattr(f.TraderApi, "_clock", lambda: now)
    if content is not None:
        with open(path, "w", encoding="utf-8") as out:
            out.write(content)
        os.utime(path, (written.timestamp(), written.timestamp()))
    before = fr.log()
    fr.answer("OnRspSettlementInfoConfirm")
    names = fr.names()
    assert names == (["ReqQryInstrument"] if queried else []) + START_QUERIES
    lines = re.findall(r" -本地读取合约属性失败,重新请求,错误原因:\n(.*)\n", fr.log()[len(before):])
    if failure is None:
        assert lines == []
        assert not os.path.exists(path + ".bad") and os.path.exists(path) == (content is not None)
    else:
        assert len(lines) == 1 and failure in lines[0], lines
        # The file is kept aside, whole, for whoever looks into it.
        assert not os.path.exists(path)
        with open(path + ".bad", encoding="utf-8") as kept:
            assert kept.read() == content
    if queried:
        # Nothing of a failed file reaches the table.
        assert fr.api._ProductPropertyData.is_empty() and fr.api._ProductPropertyDict == {} and fr.pushes() == []
    else:
        assert fr.api._ProductPropertyDict["rb2705"] == GOOD_RECORD
        assert fr.pushes() == [{"instruments": {"rb2705"}, "return": True}]


def test_the_cache_clock_is_the_real_clock():
    assert f.TraderApi._clock == dt.datetime.now


def test_account_answers_while_logged_in(logged_out):
    fr = logged_out
    fr.api._is_login = True
    book = fr.api._AccountDict
    book.clear()
    rec = {"Balance": 120.0, "CurrMargin": 30.0, "Deposit": 20.0, "PreBalance": 100.0, "Withdraw": 5.0}
    fr.answer("OnRspQryTradingAccount", rsp=dict(rec), last=False)
    assert book["static_balance"] == 115.0 and "risk_ratio" not in book and fr.pushes() == []
    stamp = book["local_timestamp"]
    assert abs(stamp - time.time()) < 5

    fr.answer("OnRspQryTradingAccount", rsp=dict(rec, OptionValue=-20.0))
    assert book["risk_ratio"] == 0.25 and "float_profit" not in book
    assert (book["option_value"], book["market_balance"], book["market_risk_ratio"]) == (-20.0, 100.0, 0.3)
    assert fr.pushes() == [{"account": book, "return": True}]
    assert drain(fr.notify["ans_queue"]) == []  # no LoginNotice while logged in
    assert fr.api._AccountData.to_dicts() == [book]

    fr.answer("OnRspQryTradingAccount", rsp=dict(rec, Balance=0.0))
    assert book["risk_ratio"] == 0.0 and book["option_value"] == 0.0
    fr.pushes()
    assert drain(fr.api._ReturnData) == []  # no caller waits: no QueryResult


def test_initialisation_complete(logged_out):
    fr = logged_out
    api = fr.api
    api.TradingDay = "20270105"
    api._ProductPropertyDict.update({
        "rb2705": {"InstrumentID": "rb2705", "VolumeMultiple": 10, "OptionsType": "", "ProductClass": "1"},
        "m2705-C-3000": {"InstrumentID": "m2705-C-3000", "VolumeMultiple": 10, "OptionsType": "1",
                         "ProductClass": "2", "StrikePrice": 3000.0},
        "cu2702": {"InstrumentID": "cu2702", "VolumeMultiple": 5, "OptionsType": "", "ProductClass": "1"},
    })
    api._Quote["rb2705"] = {"LastPrice": 351.0, "LowerLimitPrice": 300.0, "UpperLimitPrice": 400.0}
    api._Quote["cu2702"] = {"LastPrice": math.nan, "LowerLimitPrice": 1.0, "UpperLimitPrice": 9.0}
    details = {
        "today long": {"InstrumentID": "rb2705", "Direction": "0", "Volume": 2, "OpenPrice": 350.0,
                       "OpenDate": "20270105", "SettlementPrice": 1.0, "LastSettlementPrice": 1.0},
        "history short": {"InstrumentID": "rb2705", "Direction": "1", "Volume": 1, "OpenPrice": 360.0,
                          "OpenDate": "20270104", "SettlementPrice": 1.0, "LastSettlementPrice": 355.0},
        "call": {"InstrumentID": "m2705-C-3000", "Direction": "0", "Volume": 1, "OpenPrice": 50.0,
                 "OpenDate": "20270104", "SettlementPrice": 60.0, "LastSettlementPrice": 55.0},
        "closed": {"InstrumentID": "rb2705", "Direction": "0", "Volume": 0, "OpenPrice": 1.0,
                   "OpenDate": "20270104", "SettlementPrice": 1.0, "LastSettlementPrice": 1.0},
        "no quote price": {"InstrumentID": "cu2702", "Direction": "0", "Volume": 1, "OpenPrice": 10.0,
                           "OpenDate": "20270104", "SettlementPrice": 12.0, "LastSettlementPrice": 11.0},
        "unknown": {"InstrumentID": "zz", "Direction": "0", "Volume": 1},
    }
    api._PositionDetailDict.update(details)
    api._AccountDict.clear()
    account = {"Balance": 100.0, "CurrMargin": 10.0, "Deposit": 0.0, "PreBalance": 100.0, "Withdraw": 0.0}
    # An answer to a query the login chain did not make (a re-query sent before
    # the line dropped) completes nothing: the book takes it, nothing is pushed.
    fr.answer("OnRspQryTradingAccount", rsp=account)
    assert not api._is_login and api._AccountDict["Balance"] == 100.0 and "float_profit" not in api._AccountDict
    assert fr.pushes() == [] and drain(fr.notify["ans_queue"]) == [] and " -初始化完成" not in fr.log()
    # The chain's own account query, queued at the last position-detail answer, does.
    fr.answer("OnRspQryInvestorPositionDetail")
    number = [rec["nRequestID"] for name, rec in fr.queued() if name == "ReqQryTradingAccount"][-1]
    fr.answer("OnRspQryTradingAccount", rsp=account, n=number)
    d = api._PositionDetailDict
    assert (d["today long"]["PositionProfitByTrade"], d["today long"]["PositionProfitByDate"]) == (20.0, 20.0)
    assert (d["history short"]["PositionProfitByTrade"], d["history short"]["PositionProfitByDate"]) == (90.0, 40.0)
    assert (d["no quote price"]["PositionProfitByTrade"], d["no quote price"]["PositionProfitByDate"]) == (10.0, 5.0)
    assert "PositionProfitByTrade" not in d["call"] and "PositionProfitByTrade" not in d["closed"]
    assert api._AccountDict["float_profit"] == 20.0 + 90.0 + 100.0 + 10.0
    assert api._is_login is True and api.progresss is False
    assert fr.pushes() == [{"account": api._AccountDict, "return": True}]  # no positions: no "pos"
    assert drain(fr.notify["ans_queue"]) == [True]
    log = fr.log()
    assert " -查询账户资金成功\n" in log and log.index(" -查询账户资金成功") < log.index(" -初始化完成\n")
    assert re.search(r"\r\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})? -初始化完成\n", log)

    # An empty book and a last answer without a record still complete, with ratios 0.0.
    api._PositionDetailDict.clear()
    api._AccountDict.clear()
    api._is_login = False
    fr.answer("OnRspQryInvestorPositionDetail")
    number = [rec["nRequestID"] for name, rec in fr.queued() if name == "ReqQryTradingAccount"][-1]
    assert fr.answer("OnRspQryTradingAccount", n=number)["pRspInfo"] == EMPTY
    assert api._AccountDict == {"risk_ratio": 0.0, "float_profit": 0.0} and api._is_login is True
    assert drain(fr.notify["ans_queue"]) == [True]
    fr.pushes()
    api._Quote.clear()
    api._ProductPropertyDict.clear()


def detail(iid, trade_type, volume=1, **more):
    return {"InstrumentID": iid, "OpenDate": "20270104", "Direction": "0", "TradeID": "   12",
            "TradeType": trade_type, "Volume": volume, **more}


def test_position_detail_answers(logged_out):
    fr = logged_out
    book = fr.api._PositionDetailDict
    book.clear()
    fr.answer("OnRspQryInvestorPositionDetail", rsp=detail("rb2705", "#"), last=False)
    fr.answer("OnRspQryInvestorPositionDetail", rsp=detail("cu2702", ""), last=False)
    assert list(book) == ["rb2705202701040   120", "cu2702202701040   120"]
    first = book["rb2705202701040   120"]
    assert first == fr.feeder.fields("OnRspQryInvestorPositionDetail", detail("rb2705", "#"))
    # The same key merges into the stored record, which keeps its place.
    fr.answer("OnRspQryInvestorPositionDetail", rsp=detail("rb2705", "0", volume=3))
    assert book["rb2705202701040   120"] is first and first["TradeType"] == "0" and first["Volume"] == 3
    assert list(book)[0] == "rb2705202701040   120" and len(book) == 2
    queued = fr.queued()
    assert [name for name, _ in queued] == ["ReqQryInstrumentMarginRate", "ReqQryInstrumentCommissionRate",
                                            "ReqQryOptionInstrCommRate", "ReqQryTradingAccount"]
    assert all(rec["no_back"] is True and "wait_return" not in rec for _, rec in queued)
    assert " -查询账户持仓明细成功\n" in fr.log()

    # An empty last answer still queues them; once logged in nothing is queued.
    assert fr.answer("OnRspQryInvestorPositionDetail")["pRspInfo"] == EMPTY
    assert fr.names()[-1] == "ReqQryTradingAccount"
    fr.api._is_login = True
    fr.answer("OnRspQryInvestorPositionDetail", rsp=detail("rb2705", "0"))
    assert fr.names() == [] and fr.pushes() == []  # no position view of rb2705: nothing pushed
    book.clear()
