"""The order-return processor on a logged-in session: an own order's road from
the local record to filled, refused inserts and cancels, orders of other
sessions, and records it cannot use."""

import json
import re
import time

import polars as pl
import pytest

from orvane.kelstruct import Order
from orvane.libs import thosttraderapi as td
from session_probes import drain, log_text, wait_until
from sim.clients import BROKER_ID, USER, TraderClient
from test_snapshot_writer import frame_library_csv
from trader_sessions import order as base_order


def log_entries(api):
    """The log's entries in order, each without its date-time."""
    entries = [e.strip("\n") for e in log_text(api).split("-" * 30 + "\n") if e.strip()]
    return [re.sub(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? ", "", e) for e in entries]


def order(**more):
    """A buy of rb2705 that rests below the best ask."""
    return base_order(**dict({"LimitPrice": 3490.0}, **more))


def order_pushes(notify, order_id, count, timeout=10.0):
    """The next `count` order pushes of `order_id` on rtn_queue (other pushes are passed over)."""
    got, deadline = [], time.monotonic() + timeout
    while len(got) < count:
        message = notify["rtn_queue"].get(timeout=max(deadline - time.monotonic(), 0.01))
        if order_id in message.get("order", {}):
            assert list(message) == ["order", "return"] and message["return"] is True
            got.append(message["order"][order_id])
    return got


def no_order_push(notify, order_id, wait=1.0):
    time.sleep(wait)
    return not any(order_id in m.get("order", {}) for m in drain(notify["rtn_queue"]))


def csv_status(api, order_id):
    frame = pl.read_csv(f"{api._logfile}/order.csv", infer_schema=False)
    rows = frame.filter(pl.col("order_id") == order_id)
    return rows["OrderStatus"][0] if rows.height else None


@pytest.fixture(scope="module")
def session(logged_in):
    api, notify, broker = logged_in
    drain(notify["rtn_queue"])
    drain(notify["ans_queue"])
    return logged_in


def test_own_order_road(session, capfd):
    api, notify, broker = session
    broker.clear_requests()
    sent = order()
    with broker.hold_returns("rb2705") as held:
        api.sendreq("ReqOrderInsert", sent)
        oid = sent["order_id"]
        local = wait_until(lambda: api._OrderDict.get(oid), 10)
        assert (local["OrderStatus"], local["StatusMsg"]) == ("a", "ovapi报单已报送")
        held.wait(2)
    assert [p["OrderStatus"] for p in order_pushes(notify, oid, 2)] == ["a", "3"]
    assert wait_until(lambda: csv_status(api, oid) == "3", 10)

    with api.data_lock:  # as the trade-return processor keeps them
        local["trades_list"], local["trade_price"] = ["kept"], 3489.0
    broker.push_quote({"InstrumentID": "rb2705", "AskPrice1": 3489.0, "AskVolume1": 5, "LastPrice": 3489.0})
    (filled,) = order_pushes(notify, oid, 1)
    assert api._OrderDict[oid] is local  # updated in place
    # The trade-return processor writes trades_list and trade_price of the record meanwhile.
    def own(record):
        return {k: v for k, v in record.items() if k not in ("trades_list", "trade_price")}
    assert own(filled) == own(local) and filled is not local and filled["OrderStatus"] == "0"
    assert "trades_list" in filled and (filled["trade_price"], local["trade_price"], local["order_id"]) == (
        3489.0, 3489.0, oid)
    assert wait_until(lambda: csv_status(api, oid) == "0", 10)

    # Re-queries after "a" and "0", none after "3", and the trade-return processor's pair after the
    # fill, for which a pair still waiting to be sent may stand; the query sender logs neither sending
    # nor answer.
    broker.wait_for_request("ReqQryInvestorPosition", 2)
    broker.wait_for_request("ReqQryTradingAccount", 2)
    wait_until(lambda: api._sendReqQryqueue.empty() and not any(r.get("on_road") for r in api._ReqID.values()), 10)
    asked = [(r.name, r.fields.get("InstrumentID", "")) for r in broker.requests if r.name != "ReqOrderInsert"]
    assert set(asked) == {("ReqQryTradingAccount", ""), ("ReqQryInvestorPosition", "rb2705")}
    assert all(asked.count(kind) in (2, 3) for kind in set(asked))
    requeries = [n for n, r in api._ReqID.items() if n > sent["nRequestID"]
                 and r["reqfuncname"] in ("ReqQryTradingAccount", "ReqQryInvestorPosition")]
    assert len(requeries) == len(asked)
    assert all(api._ReqID[n]["no_back"] and api._ReqID[n]["no_log"] for n in requeries)
    text = log_text(api)
    assert not any(re.search(rf"(发送成功|收到响应/回报,bIsLast:\w+),nRequestID:{n}\D", text) for n in requeries)

    stats = [e for e in log_entries(api) if e.startswith("-OnRtnOrder合约rb2705的报撤单统计:")]
    assert len(stats) == 2 and stats[-1] == "-OnRtnOrder合约rb2705的报撤单统计:" + str(api.get_order_risk("rb2705"))
    assert "报撤单统计" not in capfd.readouterr().out


def test_refused_insert(session):
    api, notify, broker = session
    sent = order(LimitPrice=4000.0)  # above the day's upper limit
    api.sendreq("ReqOrderInsert", sent)
    oid, n = sent["order_id"], sent["nRequestID"]
    (pushed,) = order_pushes(notify, oid, 1)
    record = api._OrderDict[oid]
    message = "CTP:报单价格超出涨跌停板"
    assert list(record) == list(Order().to_dict()) and pushed == record  # the local record's keys, no more
    assert (record["OrderStatus"], record["StatusMsg"], record["LimitPrice"]) == ("5", message, 4000.0)
    assert no_order_push(notify, oid, 0.5) and csv_status(api, oid) != "5"  # no SaveTrigger

    entries = log_entries(api)
    assert (f"-OnRspOrderInsert报单失败,错误信息:{message},nRequestID:{n},参数:"
            + json.dumps(api._ReqID[n], ensure_ascii=False)) in entries
    error_return = next(i for i, e in enumerate(entries)
                        if e.startswith(f"-OnErrRtnOrderInsert报单失败,错误信息:{message},委托单信息:{{"))
    assert entries[error_return + 1].startswith("-合约rb2705的报撤单统计:{'cancel_count': ")


def test_refused_cancel_of_a_filled_order(session):
    api, notify, broker = session
    filled = next(o for o in api._OrderDict.values() if o["OrderStatus"] == "0" and o["InstrumentID"] == "IF2703")
    before = dict(filled)
    cancel = {"order_id": filled["order_id"], "InstrumentID": "IF2703", "ExchangeID": "CFFEX",
              "OrderSysID": filled["OrderSysID"], "OrderMemo": ""}
    api.sendreq("ReqOrderAction", cancel)
    message = "CTP:报单已全成交或已撤销,不能再撤"
    wait_until(lambda: f"-OnErrRtnOrderAction撤单失败,错误信息:{message},委托单信息:" in log_text(api), 10)
    assert (f"-OnRspOrderAction撤单失败,错误信息:{message},nRequestID:{cancel['nRequestID']},参数:"
            + json.dumps(api._ReqID[cancel["nRequestID"]], ensure_ascii=False)) in log_entries(api)
    assert api._OrderDict[filled["order_id"]] == before
    assert no_order_push(notify, filled["order_id"])


def test_an_order_of_another_session(session):
    api, notify, broker = session
    other = TraderClient(broker.trade_front)
    try:
        other.session_id = other.login().args[0]["SessionID"]
        other.ask("ReqSettlementInfoConfirm", BrokerID=BROKER_ID, InvestorID=USER)
        other.order("rb2705", "0", "0", 1, price=3400, ref=501)
        oid = f"1_{other.session_id}_501"
        assert [p["OrderStatus"] for p in order_pushes(notify, oid, 2)] == ["a", "3"]
        first = other.order_returns(501, 2)[0]
        code, _ = other.send("ReqOrderAction", BrokerID=BROKER_ID, InvestorID=USER, UserID=USER,
                             InstrumentID="rb2705", ExchangeID="SHFE", OrderRef="501", FrontID=1,
                             SessionID=other.session_id, ActionFlag=td.THOST_FTDC_AF_Delete)
        assert code == 0
        assert [p["OrderStatus"] for p in order_pushes(notify, oid, 1)] == ["5"]
    finally:
        other.release()
    lines = [e for e in log_entries(api) if e.startswith("-监测到外部下单")]
    assert lines == [f"-监测到外部下单,合约rb2705,方向:开多,数量:1,价格:3400.0,状态:{first['StatusMsg']},"
                     f"order_id:{oid},本端-FrontID:{api._FrontID}-SessionID:{api._SessionID}"]
    assert api._OrderDict[oid]["OrderStatus"] == "5" and api._OrderDict[oid]["order_id"] == oid


def external_return(ref, offset="0", direction="0", status="3", instrument="sc2703"):
    o = td.CThostFtdcOrderField()
    o.FrontID, o.SessionID, o.OrderRef = 9, 9, str(ref)
    o.InstrumentID, o.ExchangeID, o.CombOffsetFlag, o.Direction = instrument, "INE", offset, direction
    o.VolumeTotalOriginal, o.LimitPrice, o.OrderStatus, o.StatusMsg = 2, 512.5, status, "未成交"
    return o


@pytest.mark.parametrize("ref, offset, direction, word", [
    (601, "0", "0", "开多"), (602, "0", "1", "开空"), (603, "1", "0", "平空"), (604, "3", "1", "平多"),
    (605, "00", "0", "平空"),  # the flag is compared as a whole text
])
def test_direction_words_of_external_orders(session, ref, offset, direction, word):
    api, notify, _ = session
    api.OnRtnOrder(external_return(ref, offset, direction))
    (pushed,) = order_pushes(notify, f"9_9_{ref}", 1)
    assert pushed == api._OrderDict[f"9_9_{ref}"]
    assert (f"-监测到外部下单,合约sc2703,方向:{word},数量:2,价格:512.5,状态:未成交,order_id:9_9_{ref},"
            f"本端-FrontID:{api._FrontID}-SessionID:{api._SessionID}") in log_entries(api)


def test_an_own_return_the_book_lacks_is_no_external_order(session):
    api, notify, _ = session
    o = external_return(701)
    o.FrontID, o.SessionID = api._FrontID, api._SessionID
    api.OnRtnOrder(o)
    oid = f"{api._FrontID}_{api._SessionID}_701"
    order_pushes(notify, oid, 1)
    assert not any(oid in e for e in log_entries(api) if e.startswith("-监测到外部下单"))


def info(error_id=15, message="CTP:报单字段有误"):
    i = td.CThostFtdcRspInfoField()
    i.ErrorID, i.ErrorMsg = error_id, message
    return i


def input_order():
    s = td.CThostFtdcInputOrderField()
    s.InstrumentID, s.ExchangeID, s.OrderRef = "rb2705", "SHFE", "99"
    return s


def test_records_it_cannot_use_leave_the_session_alive(session):
    api, notify, _ = session
    book = {k: dict(v) for k, v in api._OrderDict.items()}
    drain(notify["rtn_queue"])
    queue = api._OnRtnOrderqueue
    queue.put(["not", "a", "record"])
    queue.put({"reqfunc": "OnRtnOrder"})
    queue.put({"rsp": {"InstrumentID": "rb2705", "OrderStatus": "0"}, "pRspInfo": None, "nRequestID": 0,
               "bIsLast": True, "reqfunc": "OnRtnOrder", "kw": {"reqfunc": "OrderInsert", "reqoper": "委托单回报"}})
    api.OnRspOrderInsert(input_order(), info(), 987654, True)  # a request number the session never gave
    api.OnRspOrderInsert(None, info(), 987655, True)
    api.OnRspOrderAction(td.CThostFtdcInputOrderActionField(), None, 987656, True)
    api.OnErrRtnOrderInsert(input_order(), None)
    queue.put({"rsp": None, "pRspInfo": None, "nRequestID": 0, "bIsLast": True, "reqfunc": "OnRtnSomethingElse",
               "kw": {}})
    api.OnRtnOrder(external_return(801))
    order_pushes(notify, "9_9_801", 1)  # the next record is applied
    assert api.sendOnRtnOrder.is_alive()
    assert {k: v for k, v in api._OrderDict.items() if k != "9_9_801"} == book
    assert no_order_push(notify, "1_1000_99", 0.1)

    dropped = [e for e in log_entries(api) if e.startswith("-委托回报无法处理,已丢弃,")]
    assert len(dropped) == 6, dropped
    assert dropped[0].endswith(",回报:['not', 'a', 'record']") and "KeyError: 'rsp'" in dropped[1]
    assert "KeyError: 'FrontID'" in dropped[2]
    assert "OnRspOrderInsert缺少报单信息" in dropped[3] and "OnRspOrderAction缺少错误信息" in dropped[4]
    assert "OnErrRtnOrderInsert缺少错误信息" in dropped[5]
    assert "-OnRspOrderInsert报单失败,错误信息:CTP:报单字段有误,nRequestID:987654,参数:{}" in log_entries(api)
    assert not any("OnRtnSomethingElse" in e for e in log_entries(api))


def test_statistics_that_cannot_be_formed_are_one_line(session):
    api, notify, _ = session
    api._ProductPropertyDict["zz-C-1"] = {"InstrumentID": "zz-C-1", "ExchangeID": "INE", "OptionsType": "1"}
    try:
        api.OnRtnOrder(external_return(901, status="5", instrument="zz-C-1"))
        (pushed,) = order_pushes(notify, "9_9_901", 1)  # the push still follows
    finally:
        del api._ProductPropertyDict["zz-C-1"]
    assert pushed["OrderStatus"] == "5" and api.sendOnRtnOrder.is_alive()
    assert "-OnRtnOrder合约zz-C-1的报撤单统计无法计算,错误信息:KeyError: 'UnderlyingInstrID'" in log_entries(api)


def new_requeries(api, since):
    """(request kind, instrument) of the re-queries the session filed after request number `since`."""
    return [(r["reqfuncname"], r.get("InstrumentID", "")) for n, r in sorted(api._ReqID.items())
            if n > since and r["reqfuncname"] in ("ReqQryTradingAccount", "ReqQryInvestorPosition")]


def stats_lines(api, instrument):
    return [e for e in log_entries(api) if e.startswith(f"-OnRtnOrder合约{instrument}的报撤单统计")]


@pytest.mark.parametrize("ref, status, instrument, settles", [
    (1001, "1", "sc2703", False), (1002, "3", "sc2703", False), (1003, "6", "sc2703", False),
    (1004, "a", "sc2703", True), (1005, "0", "sc2703", True), (1006, "2", "sc2703", True),
    (1007, "4", "sc2703", True), (1008, "5", "sc2703", True),
    (1009, "5", "zz2705", True),  # an instrument the table lacks: re-queried, but no statistics line
])
def test_what_each_status_leads_to(session, ref, status, instrument, settles):
    api, notify, broker = session
    since, lines, log_from = max(api._ReqID), len(stats_lines(api, instrument)), len(broker.requests)
    api.OnRtnOrder(external_return(ref, status=status, instrument=instrument))
    (pushed,) = order_pushes(notify, f"9_9_{ref}", 1)
    assert pushed["OrderStatus"] == status and api._OrderDict[f"9_9_{ref}"] == pushed
    assert wait_until(lambda: csv_status(api, f"9_9_{ref}") == status, 10)  # a SaveTrigger for every status
    if settles:  # queried after the return (by a new request, or by an identical one that was waiting)
        wanted = {("ReqQryTradingAccount", ""), ("ReqQryInvestorPosition", instrument)}
        assert wait_until(lambda: wanted <= {(r.name, r.fields.get("InstrumentID", ""))
                                             for r in broker.requests[log_from:]}, 10)
    else:
        assert new_requeries(api, since) == []
    added = stats_lines(api, instrument)[lines:]
    if settles and instrument in api._ProductPropertyDict:
        assert added == ["-OnRtnOrder合约sc2703的报撤单统计:" + str(api.get_order_risk("sc2703"))]
    else:
        assert added == []


def test_a_refused_insert_the_book_lacks(session):
    api, notify, _ = session
    n, oid = 10 ** 8 + 1, "1_1_88801"
    api._ReqID[n] = {"InstrumentID": "rb2705", "reqfuncname": "ReqOrderInsert", "order_id": oid}
    api.OnRspOrderInsert(input_order(), info(), n, True)
    (pushed,) = order_pushes(notify, oid, 1)
    record = api._OrderDict[oid]
    assert list(record) == list(Order().to_dict()) and pushed == record
    assert (record["InstrumentID"], record["OrderRef"], record["OrderStatus"], record["StatusMsg"]) == (
        "rb2705", "99", "5", "CTP:报单字段有误")
    assert (f"-OnRspOrderInsert报单失败,错误信息:CTP:报单字段有误,nRequestID:{n},参数:"
            + json.dumps(api._ReqID[n], ensure_ascii=False)) in log_entries(api)


def test_error_returns_without_statistics(session):
    """Error returns of an instrument the table lacks give the error line alone; those without a record
    give nothing at all."""
    api, notify, _ = session
    unlisted = input_order()
    unlisted.InstrumentID = "zz2705"
    action = td.CThostFtdcOrderActionField()
    action.InstrumentID, action.ExchangeID, action.OrderRef = "zz2705", "SHFE", "98"
    comb = td.CThostFtdcInputCombActionField()
    comb.InstrumentID, comb.ExchangeID, comb.Volume = "SP a2705&a2709", "DCE", 1
    before = len(log_entries(api))
    api.OnErrRtnOrderInsert(None, info())
    api.OnErrRtnOrderAction(None, info())
    api.OnErrRtnCombActionInsert(None, info())
    api.OnRtnOrder(None)
    api.OnErrRtnOrderInsert(unlisted, info())
    api.OnErrRtnOrderAction(action, info(26, "CTP:撤单找不到相应报单"))
    api.OnErrRtnCombActionInsert(comb, info(31, "CTP:组合持仓不足"))
    api.OnRtnOrder(external_return(1101))
    order_pushes(notify, "9_9_1101", 1)  # everything before it is handled
    added = [e for e in log_entries(api)[before:] if not e.startswith("-监测到外部下单")]
    assert [e.split("{")[0] for e in added] == [
        "-OnErrRtnOrderInsert报单失败,错误信息:CTP:报单字段有误,委托单信息:",
        "-OnErrRtnOrderAction撤单失败,错误信息:CTP:撤单找不到相应报单,委托单信息:",
        "-OnErrRtnCombActionInsert申请组合失败,错误信息:CTP:组合持仓不足,组合信息:"]
    assert "'InstrumentID': 'zz2705'" in added[0] and "'InstrumentID': 'SP a2705&a2709'" in added[2]


def test_the_processor_documents_its_rule(session):
    api, _, _ = session
    assert api._checkOnRtnOrder.__doc__.splitlines() == [
        "回报队列,接收所有回报,并对业务数据做相应计算", "循环中不能有耗时运算不能阻塞,否则影响其他回报进来"]


def test_order_file_follows_a_burst_of_own_changes(session):
    """Orders placed, filled in part and cancelled in a burst, while the snapshot
    writer keeps copying a book it already holds: order.csv ends as the book
    stands, every record in its place, fills' prices included."""
    api, notify, broker = session
    api.get_order_risk("rb2705")  # the session's order index follows the book from here on
    broker.push_quote({"InstrumentID": "rb2705", "AskPrice1": 3495.0, "AskVolume1": 9, "LastPrice": 3495.0})
    sent = [order(LimitPrice=3480.0 + n, Volume=2) for n in range(12)]
    for s in sent:
        api.sendreq("ReqOrderInsert", s)
    ids = [s["order_id"] for s in sent]
    assert wait_until(lambda: all(api._OrderDict.get(i, {}).get("OrderStatus") == "3" for i in ids), 10)
    # The upper half fills over two quotes; the lower half is cancelled meanwhile.
    broker.push_quote({"InstrumentID": "rb2705", "AskPrice1": 3486.0, "AskVolume1": 6, "LastPrice": 3486.0})
    broker.push_quote({"InstrumentID": "rb2705", "AskPrice1": 3486.0, "AskVolume1": 6, "LastPrice": 3486.0})
    for i in ids[:6]:
        record = api._OrderDict[i]
        api.sendreq("ReqOrderAction", {"order_id": i, "InstrumentID": "rb2705", "ExchangeID": "SHFE",
                                       "OrderSysID": record["OrderSysID"], "OrderMemo": ""})

    def settled():  # the fills' summaries (trade_price) written by the trade-return processor included
        records = [api._OrderDict[i] for i in ids]
        return [r["OrderStatus"] for r in records] == ["5"] * 6 + ["0"] * 6 and \
            all(r.get("trade_price") == 3486.0 for r in records[6:])

    assert wait_until(settled, 10)
    api._save_data_queue.put_nowait("order")  # the book as it now stands

    def written():
        with api.data_lock:
            expected = frame_library_csv(list(api._OrderDict.values()), dropped="trades_list")
        with open(f"{api._logfile}/order.csv", encoding="utf-8", newline="") as f:
            return f.read() == expected

    assert wait_until(written, 10)
    assert wait_until(settled, 0.1)  # nothing came after


def test_order_file_shows_a_clients_edit_in_place_between_own_changes(session):
    """Between writes of order.csv that read only what the session's own writers changed, a record that a
    client edits in place, with no word to the session, still reaches the file."""
    api, notify, broker = session
    api.get_order_risk("rb2705")  # the session's order index follows the book from here on

    def written():
        with api.data_lock:
            expected = frame_library_csv(list(api._OrderDict.values()), dropped="trades_list")
        with open(f"{api._logfile}/order.csv", encoding="utf-8", newline="") as f:
            return f.read() == expected

    for round_ in range(2):
        placed = order(LimitPrice=3470.0 + round_)
        api.sendreq("ReqOrderInsert", placed)
        assert wait_until(lambda: api._OrderDict.get(placed["order_id"], {}).get("OrderStatus") == "3", 10)
        if round_ == 1:
            with api.data_lock:
                next(iter(api._OrderDict.values()))["OrderMemo"] = "edited in place"
        api._save_data_queue.put_nowait("order")
        assert wait_until(written, 10)


def test_statistics_lines_follow_the_book(session):
    """The statistics line of each return counts the orders as a read of the book then gives: orders the
    returns add and change, and between them records a client adds, replaces and removes."""
    api, notify, _ = session

    def returned(ref, status, **more):
        lines = len(stats_lines(api, "sc2703"))
        api.OnRtnOrder(external_return(ref, status=status, **more))
        order_pushes(notify, f"9_9_{ref}", 1)
        assert wait_until(lambda: len(stats_lines(api, "sc2703")) > lines, 10)
        return stats_lines(api, "sc2703")[-1]

    def edit(change):
        with api.data_lock:
            change(api._OrderDict)

    steps = [
        (1101, "a", None), (1102, "a", None), (1101, "5", None), (1102, "0", None),
        (1103, "a", lambda b: b.__setitem__("k-sc", dict(b["9_9_1101"], OrderStatus="5", VolumeTraded=1))),
        (1103, "5", lambda b: b.__setitem__("9_9_1102", dict(b["9_9_1102"], CombOffsetFlag="1"))),
        (1104, "a", lambda b: b.pop("k-sc")),
        (1104, "5", None),
    ]
    for ref, status, change in steps:
        if change is not None:
            edit(change)
        assert returned(ref, status) == "-OnRtnOrder合约sc2703的报撤单统计:" + str(api.get_order_risk("sc2703"))
