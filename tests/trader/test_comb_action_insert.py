"""insert_comb_action against the simulated broker: an accepted combine and
what the books show by then, the command form, refusals of every kind,
actions of another connection, returns that must not acknowledge the query in
flight, and leg rates the login could not cache.

The tests share one session and run in file order: each action changes the
books the next ones start from (two combines, then two uncombines)."""

import ast
import copy
import os
import threading
import time

import polars as pl
import pytest

import orvane.libs.fxlink as f
from orvane.sim import SimBroker
from session_probes import drain, log_text, printing, wait_until
from sim.clients import BROKER_ID, USER, TraderClient
from trader_sessions import QUICK_FRONT_INFO, login_session, sample_scenario, stop_workers, wait_logged_in

COMB = "SP a2705&a2709"
A2705_PLAIN = "a2705202612110      1801030"  # the sample's plain long a2705, 2 lots
A2709_PLAIN = "a2709202612101      1801200"  # the added plain short a2709, 2 lots


def scenario(**changes):
    """The sample scenario with a plain short a2709 detail of 2 lots from an earlier day."""
    s = sample_scenario(front_info=QUICK_FRONT_INFO, **changes)
    s["position_details"].append({
        "InstrumentID": "a2709", "Direction": "1", "OpenDate": "20261210", "TradeID": "      180120", "Volume": 2,
        "OpenPrice": 4150.0, "LastSettlementPrice": 4152.0, "SettlementPrice": 4152.0, "TradeType": "0",
        "HedgeFlag": "1", "CombInstrumentID": ""})
    s["positions"] = [p for p in s["positions"] if p["InstrumentID"] != "a2709"]  # derived from the details
    return s


def action(**changes):
    a = {"InstrumentID": COMB, "ExchangeID": "DCE", "Volume": 1, "Direction": "Buy", "CombDirection": "Comb",
         "HedgeFlag": "1"}
    a.update(changes)
    return a


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    broker = SimBroker(scenario()).start()
    api, notify = login_session(broker.trade_front, tmp_path_factory.mktemp("comb_insert"), quick=True)
    wait_logged_in(api)
    drain(notify["rtn_queue"])
    drain(notify["ans_queue"])
    yield api, notify, broker
    stop_workers(api)
    api.Release()
    broker.stop()


def books(api):
    with api.data_lock:
        return copy.deepcopy(dict(api._PositionDetailDict)), copy.deepcopy(dict(api._PositionCombineDetailDict))


def detail_key(d):
    return d["InstrumentID"] + d["OpenDate"] + d["Direction"] + d["TradeID"] + d["TradeType"]


def assert_volumes_match_the_broker(api, broker):
    ours = {k: d["Volume"] for k, d in api._PositionDetailDict.items()}
    theirs = {detail_key(d): d["Volume"] for d in broker.position_details()}
    assert {k: ours.get(k) for k in theirs} == theirs
    assert all(v == 0 for k, v in ours.items() if k not in theirs)
    assert {(c["ComTradeID"], c["LegID"]): c["TotalAmt"] for c in api._PositionCombineDetailDict.values()} == {
        (c["ComTradeID"], c["LegID"]): c["TotalAmt"] for c in broker.combine_details()}


def comb_pushes(notify):
    return [m["pos"][COMB] for m in drain(notify["rtn_queue"]) if COMB in m.get("pos", {})]


def entries(api):
    return [e.strip("\n") for e in log_text(api).split("-" * 30 + "\n") if e.strip()]


def test_accepted_combine(session):
    api, notify, broker = session
    before_details, before_combines = books(api)
    broker.clear_requests()
    assert api.insert_comb_action(action()) is True

    # By then: each leg's plain detail gave 1 lot to its combined detail.
    details, combines = api._PositionDetailDict, api._PositionCombineDetailDict
    for key in (A2705_PLAIN, A2709_PLAIN):
        was, now, combined = before_details[key], details[key], details[key[:-1] + "4"]
        assert now["Volume"] == 1 and now["TimeFirstVolume"] == was["TimeFirstVolume"]
        assert (now["Margin"], now["ExchMargin"]) == (was["Margin"] - was["Margin"] / 2 * 1,
                                                     was["ExchMargin"] - was["ExchMargin"] / 2 * 1)
        assert [now[p] for p in ("CloseProfitByDate", "PositionProfitByDate")] == [
            was[p] for p in ("CloseProfitByDate", "PositionProfitByDate")]
        assert (combined["Volume"], combined["TimeFirstVolume"], combined["Margin"], combined["ExchMargin"]) == (
            1, 0, 0, 0)
        assert [combined[p] for p in ("PositionProfitByDate", "PositionProfitByTrade", "CloseProfitByDate",
                                      "CloseProfitByTrade")] == [0.0] * 4

    made = [c for k, c in combines.items() if k not in before_combines]
    (theirs,) = {c["ComTradeID"] for c in broker.combine_details()} - {
        c["ComTradeID"] for c in before_combines.values()}
    assert sorted(c["LegID"] for c in made) == [0, 1] and theirs.startswith(" ")
    assert api._ComTradeID == int(theirs)
    for c in made:
        assert (c["ComTradeID"], c["TradeGroupID"], c["TotalAmt"]) == (theirs, theirs, 1)
        assert list(c)[:3] == ["Margin", "ExchMargin", "TotalAmt"] and len(c) == 21
        plain = before_details[A2705_PLAIN if c["LegID"] == 0 else A2709_PLAIN]
        side = "Long" if c["LegID"] == 0 else "Short"
        rates = api.get_symbol_marginrate(c["InstrumentID"], block=False)
        assert rates[f"{side}MarginRatio"] == 0.08
        assert c["Margin"] == (plain["OpenPrice"] * 10 * rates[f"{side}MarginRatioByMoney"]
                               + rates[f"{side}MarginRatioByVolume"]) * 1
        assert c["ExchMargin"] == plain["OpenPrice"] * 10 * 0.08 * 1
    assert_volumes_match_the_broker(api, broker)
    wait_until(lambda: any(r.fields.get("InstrumentID") == COMB for r in broker.requests_named("ReqQryInvestorPosition")),
               5, what="the position re-query of the combination")
    assert 2 in [p["pos_long"] for p in comb_pushes(notify)]
    combined_csv = f"{api._logfile}/positioncombinetrade.csv"
    wait_until(lambda: os.path.exists(combined_csv) and pl.read_csv(combined_csv, infer_schema=False)
               ["ComTradeID"].to_list().count(theirs) == 2, 10, what="the combination snapshot")
    trades = pl.read_csv(f"{api._logfile}/positiondetailtrade.csv", infer_schema=False)
    assert trades.filter(pl.col("TradeType") == "4").height == len([d for d in details.values()
                                                                    if d["TradeType"] == "4"])


def test_combine_as_a_command(session):
    api, notify, broker = session
    drain(notify["rtn_queue"])
    api._Reqqueue.put(dict(action(), reqfuncname="insert_comb_action", ReqID=7))
    assert notify["ans_queue"].get(timeout=10) == {7: True, "return": True}
    assert 3 in [p["pos_long"] for p in comb_pushes(notify)]  # pushed before the answer
    assert api._PositionDetailDict[A2705_PLAIN]["Volume"] == 0
    assert_volumes_match_the_broker(api, broker)


def failure_lines(api):
    return [e for e in entries(api) if "-申请组合错误,请检查网络或参数,参数" in e]


def settle(api, notify):
    """Waits until the queries queued so far are answered (a blocking query
    goes out behind them), then drops the pushes they caused."""
    assert api.get_account_ctp({}) is not None
    drain(notify["rtn_queue"])


def test_combine_the_broker_refuses(session):
    api, notify, broker = session
    settle(api, notify)
    before = books(api)
    broker.clear_requests()
    done = len(failure_lines(api))
    assert api.insert_comb_action(action(Volume=5)) is None
    (line,) = failure_lines(api)[done:]
    shown = ast.literal_eval(line[line.index("参数{") + 2:])
    assert (shown["wait_return"], shown["reqfuncname"], shown["reqfunc"], shown["product"]) == (
        True, "ReqCombActionInsert", "ReqQry", "")
    assert shown["nRequestID"] == broker.requests_named("ReqCombActionInsert")[-1].request_id
    assert "'StatusMsg': '可组合持仓不足'" in log_text(api)
    time.sleep(0.3)  # nothing is to follow
    assert books(api) == before
    assert not comb_pushes(notify)
    assert [r.name for r in broker.requests] == ["ReqCombActionInsert"]


@pytest.mark.parametrize("fault, value", [("error_answers", {"ReqCombActionInsert": {"ErrorID": 16,
                                                                                    "ErrorMsg": "CTP:找不到合约"}}),
                                          ("send_codes", {"ReqCombActionInsert": -3})])
def test_a_failed_request_gives_none(session, fault, value):
    api, notify, broker = session
    before = books(api)
    broker.set_fault(fault, value)
    try:
        assert api.insert_comb_action(action()) is None
    finally:
        broker.clear_fault(fault)
    assert books(api) == before
    if fault == "error_answers":
        assert any("-申请组合失败," in e for e in entries(api))


def test_input_the_builder_refuses(session):
    api, notify, broker = session
    broker.clear_requests()
    with pytest.raises(KeyError):
        api.insert_comb_action(action(Direction="buy"))
    api._Reqqueue.put(dict(action(Direction="buy"), reqfuncname="insert_comb_action", ReqID=8))
    assert notify["ans_queue"].get(timeout=10) == {8: None, "return": True}
    assert broker.requests == []


def run(target, *args):
    """Runs target(*args) on a thread; returns (thread, results list)."""
    results = []
    thread = threading.Thread(target=lambda: results.append(target(*args)), daemon=True)
    thread.start()
    return thread, results


def test_late_accept_after_the_answer_wait(session, monkeypatch):
    """An error return does not end the wait; the answer wait does, and the
    action accepted later still reworks the books without acknowledging."""
    api, notify, broker = session
    monkeypatch.setattr(f.TraderApi, "_answer_wait", 1.0)
    broker.set_fault("delays", {"ReqCombActionInsert": 2.5})
    try:
        started = time.monotonic()
        thread, results = run(api.insert_comb_action, action(Direction="Buy", CombDirection="UnComb"))
        broker.wait_for_request("ReqCombActionInsert")
        broker.notify("OnErrRtnCombActionInsert", "CThostFtdcInputCombActionField",
                      {"InstrumentID": COMB, "ExchangeID": "DCE", "Volume": 1},
                      rsp_info={"ErrorID": 31, "ErrorMsg": "CTP:资金不足"})
        thread.join(10)
        assert results == [None] and time.monotonic() - started >= 1.0
        assert any("-OnErrRtnCombActionInsert申请组合失败,错误信息:CTP:资金不足,组合信息:{" in e for e in entries(api))
        wait_until(lambda: "申请已不在途" in log_text(api), 10, what="the late return")
    finally:
        broker.clear_fault("delays")
    assert_volumes_match_the_broker(api, broker)


def test_action_of_another_connection(session):
    api, notify, broker = session
    other = TraderClient(broker.trade_front)
    try:
        other.login()
        other.ask("ReqSettlementInfoConfirm", BrokerID=BROKER_ID, InvestorID=USER)
        drain(notify["rtn_queue"])
        with printing() as printed:
            code, _ = other.send("ReqCombActionInsert", BrokerID=BROKER_ID, InvestorID=USER, InstrumentID=COMB,
                                 ExchangeID="DCE", Volume=1, Direction="0", CombDirection="1", HedgeFlag="1")
            assert code == 0
            (status,) = [e.args[0]["StatusMsg"] for e in other.rec.wait_count("OnRtnCombAction")]
            line = f"-监测到外部申请组合,合约:{COMB}, 方向:多, 数量:1, 执行:拆分, 状态:{status}"
            wait_until(lambda: any(e.endswith(line) for e in entries(api)), 10, what="the external action")
    finally:
        other.release()
    assert printed.take().count(line) == 1
    pushes = []  # the position push follows the log line
    wait_until(lambda: pushes.extend(comb_pushes(notify)) or pushes, 10, what="the combination's position push")
    assert_volumes_match_the_broker(api, broker)
    assert "本端申请组合回报未确认" not in log_text(api).split(line)[-1]


def local_return(api, **fields):
    values = dict(BrokerID=BROKER_ID, InvestorID=USER, InstrumentID=COMB, ExchangeID="DCE", Direction="0", Volume=1,
                  HedgeFlag="1", CombDirection="0", ActionStatus="b", StatusMsg="已提交", TradingDay="20261215",
                  FrontID=api._FrontID, SessionID=api._SessionID)
    values.update(fields)
    return values


def test_local_returns_that_acknowledge_nothing(session):
    api, notify, broker = session
    before = books(api)
    broker.set_fault("delays", {"ReqQryTradingAccount": 1.5})
    try:
        thread, results = run(api.get_account_ctp, {})
        broker.wait_for_request("ReqQryTradingAccount")
        drain(notify["rtn_queue"])
        logged = log_text(api).count("-OnRtnCombAction申请组合,")
        broker.notify("OnRtnCombAction", "CThostFtdcCombActionField", local_return(api, ActionStatus="a"))
        broker.notify("OnRtnCombAction", "CThostFtdcCombActionField", local_return(api, CombDirection="2"))
        thread.join(10)
    finally:
        broker.clear_fault("delays")
    assert isinstance(results[0], dict) and results[0]["AccountID"] == USER  # its own answer
    assert log_text(api).count("-OnRtnCombAction申请组合,") == logged + 1  # "a" is not even logged
    assert "-本端申请组合回报未确认在途请求(在途查询不是申请组合)" in log_text(api)
    assert comb_pushes(notify) and books(api) == before


def test_rates_the_login_could_not_cache(tmp_path):
    broker = SimBroker(scenario(faults={"error_answers": {"ReqQryInstrumentMarginRate": True}})).start()
    api, notify = login_session(broker.trade_front, tmp_path, quick=True)
    try:
        wait_logged_in(api)
        assert "LongMarginRatioByMoney" not in api._ProductPropertyDict["a2705"]
        broker.clear_fault("error_answers")
        started = time.monotonic()
        assert api.insert_comb_action(action()) is True
        assert time.monotonic() - started < 5
        made = [c for c in api._PositionCombineDetailDict.values() if c["TradeID"] == "      180103"]
        assert [c["MarginRateByMoney"] for c in made] == [0.1]
        assert api._ProductPropertyDict["a2705"]["LongMarginRatioByMoney"] == 0.1
    finally:
        stop_workers(api)
        api.Release()
        broker.stop()
