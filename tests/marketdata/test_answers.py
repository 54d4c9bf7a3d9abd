"""Direct subscriptions, subscription answers, answer routing, sendreq and the idle response copies."""

import threading

import pytest

from orvane.kelchannel import ThreadChan

from md_harness import ApiCalls, close_md, entries_with, make_quiet_md, quote_struct, rsp_info, struct
from session_probes import drain, wait_until


@pytest.fixture(scope="module")
def api(silent_front, tmp_path_factory):
    a = make_quiet_md(silent_front.address, tmp_path_factory.mktemp("answers"))
    a.calls = ApiCalls(a)
    a._is_login = True
    yield a
    close_md(a)


def specific(iid):
    return struct("CThostFtdcSpecificInstrumentField", InstrumentID=iid)


@pytest.mark.parametrize("answer_info,removed", [(None, True), (rsp_info(), True),
                                                 (rsp_info(16, "CTP:找不到合约"), False)])
def test_unsubscription_answer(api, capsys, answer_info, removed):
    api.OnRtnDepthMarketData(quote_struct("ua"))
    drain(api._RoadOne)
    api.OnRspUnSubMarketData(specific("ua"), answer_info, 4, True)
    assert ("ua" not in api._Quote) == removed
    expected_info = None if answer_info is None else {"ErrorID": answer_info.ErrorID, "ErrorMsg": answer_info.ErrorMsg}
    assert drain(api._RoadOne) == [{"nRequestID": 4, "bIsLast": True, "pRspInfo": expected_info}]
    failures = entries_with(api, "-退订行情失败,合约码:ua,错误信息:CTP:找不到合约")
    assert len(failures) == (0 if removed else 1)
    assert ("退订行情失败" in capsys.readouterr().out) != removed


def test_subscription_answers_only_acknowledge_or_log(api):
    api.OnRtnDepthMarketData(quote_struct("sa"))
    api.OnRspSubMarketData(specific("sa"), rsp_info(), 0, False)
    api.OnRspSubMarketData(specific("sb"), rsp_info(4, "CTP:还没有登录"), 0, True)
    assert "sa" in api._Quote
    assert [a["bIsLast"] for a in drain(api._RoadOne)] == [False, True]
    assert entries_with(api, "-行情订阅失败,合约码:sb,错误信息:CTP:还没有登录")
    before = len(entries_with(api, ""))
    api.OnRspError(rsp_info(1, "x"), 3, True)
    assert len(entries_with(api, "")) == before and drain(api._RoadOne) == []


def test_a_callback_call_that_does_not_fit_is_logged_not_raised(api):
    assert api.OnRspSubMarketData(specific("sc")) is None and api.OnRtnDepthMarketData() is None
    assert entries_with(api, "OnRspSubMarketData() missing 3 required positional arguments: 'pRspInfo', "
                             "'nRequestID', and 'bIsLast'")
    assert entries_with(api, "OnRtnDepthMarketData() missing 1 required positional argument: 'pDepthMarketData'")
    assert drain(api._RoadOne) == []


@pytest.mark.parametrize("notify,rtn,target", [
    ({"rtn_queue": ThreadChan(), "ans_queue": ThreadChan()}, True, "rtn_queue"),
    ({"rtn_queue": ThreadChan(), "ans_queue": ThreadChan()}, 0, "ans_queue"),
    ({"rtn_queue": ThreadChan()}, False, None),
    ({"ans_queue": ThreadChan()}, "yes", None),
])
def test_req_back_routing(silent_front, tmp_path, notify, rtn, target):
    a = make_quiet_md(silent_front.address, tmp_path, Notify=notify)
    try:
        data = {"k": [1]}
        a.ReqBack(data, rtn)
        got = {k: drain(v) for k, v in notify.items()}
        for k, items in got.items():
            assert items == ([data] if k == target else [])
        if target:
            assert got[target][0] is data  # the object itself
    finally:
        close_md(a)


def test_direct_operations(api):
    api.SubscribeMarketData([])
    [call] = api.calls.named("SubscribeMarketData")
    assert call[1:] == ([], 0)
    api.UnSubscribeMarketData(["da", "db"])
    assert api.calls.named("UnSubscribeMarketData")[-1][1:] == ([b"da", b"db"], 2)
    assert entries_with(api, " -订阅行情,合约:[]-发送成功")
    assert entries_with(api, " -退订行情,合约:['da', 'db']-发送成功")
    api.calls.code = -1
    try:
        n = api._nRequestID
        api.SubscribeMarketData(["dc"])
        assert api._nRequestID == n + 1 and entries_with(api, "合约:['dc']-网络连接失败")
        assert len(api.calls.named("SubscribeMarketData")) == 2  # no second attempt
    finally:
        api.calls.code = 0
    with pytest.raises(TypeError):
        api.SubscribeMarketData([5])


def test_sendreq_requests_reach_the_api_through_the_sender(api):
    kw = {"x": 1}
    api.sendreq("ReqUserLogin", kw)
    assert kw == {"x": 1, "reqfunc": "ReqQry", "product": ""}
    [(_, request, number)] = api.calls.wait("ReqUserLogin", 1)
    assert (request.BrokerID, request.UserID, request.Password, request.UserProductInfo) == (
        "9999", "100001", "sim-pass", "")
    wait_until(lambda: api._ReqID.get(number) is kw)
    api.sendreq("SubscribeMarketData", {"InstrumentIDList": ["sr1"]})
    wait_until(lambda: [c for c in api.calls.named("SubscribeMarketData") if c[1:] == ([b"sr1"], 1)])
    api.sendreq("ReqQryInstrument", {})  # unknown: nothing
    assert entries_with(api, " -请求账户登录:发送成功,参数:{'x': 1, 'reqfunc': 'ReqQry', 'product': ''}")


def test_to_dict_acknowledges_whatever_the_callback(api):
    drain(api._RoadOne)
    assert api.to_dict(None, None, None, None, "OnRtnOrder") is None
    api.to_dict(specific("t"), rsp_info(2, "m"), 9, True, "OnRspSubMarketData", {"reqfunc": "ReqQry"})
    assert drain(api._RoadOne) == [{"nRequestID": None, "bIsLast": None, "pRspInfo": None},
                                   {"nRequestID": 9, "bIsLast": True, "pRspInfo": {"ErrorID": 2, "ErrorMsg": "m"}}]


def record(n, last, reqfunc="OnRspSubMarketData", family="ReqQry", error=None):
    return {"rsp": None, "pRspInfo": error, "nRequestID": n, "bIsLast": last, "reqfunc": reqfunc,
            "kw": {"reqfunc": family}}


def test_checkrsp_acknowledges_query_answers_at_once(silent_front, tmp_path):
    a = make_quiet_md(silent_front.address, tmp_path)
    try:
        threading.Thread(target=a._checkrsp, daemon=True).start()
        for rec in (record(5, False), record(5, False), record(5, True), record(6, True, family="OrderInsert"),
                    record(7, True, error={"ErrorID": 9, "ErrorMsg": "坏"})):
            a._sendOnRspqueue.put(rec)
        acks = []
        wait_until(lambda: acks.extend(drain(a._RoadOne)) or len(acks) >= 4)
        assert [(x["nRequestID"], x["bIsLast"]) for x in acks] == [(5, False), (5, False), (5, True), (7, True)]
        wait_until(lambda: entries_with(a, " -订阅行情失败,错误信息:坏\n"))
    finally:
        close_md(a)


def test_checkrsp_login_error_releases_and_exits(silent_front, tmp_path):
    a = make_quiet_md(silent_front.address, tmp_path)
    try:
        calls = ApiCalls(a)
        a._sendOnRspqueue.put(record(1, True, "OnRspUserLogin", error={"ErrorID": 3, "ErrorMsg": "拒绝"}))
        with pytest.raises(SystemExit) as raised:
            a._checkrsp()
        assert raised.value.code == 1
        assert entries_with(a, " -请求账户登录失败,错误信息:拒绝\n")
        a.SubscribeMarketData(["x"])
        assert calls.calls == []  # released
    finally:
        close_md(a)


class FailingTruth(dict):
    """Error information whose truth test raises."""

    def __bool__(self):
        raise ZeroDivisionError("no truth")


def test_checkrsp_raises_the_error_of_a_failing_truth_test(silent_front, tmp_path):
    a = make_quiet_md(silent_front.address, tmp_path)
    try:
        a._sendOnRspqueue.put(record(1, True, family="OrderInsert", error=FailingTruth(ErrorID=0, ErrorMsg="")))
        raised = []

        def check():
            try:
                a._checkrsp()
            except ZeroDivisionError as e:
                raised.append(str(e))

        checking = threading.Thread(target=check, daemon=True)
        checking.start()
        checking.join(10)
        assert raised == ["no truth"]  # at once, not left pending while it waits for the next record
    finally:
        close_md(a)
