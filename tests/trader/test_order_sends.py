"""Orders and cancels that reach the simulated broker: by command and by
call, the request fields of each price mode, cancels, failed sends,
concurrent orders, and orders and cancels that time out while the front is
down and are then never sent."""

import re
import threading
import time

import pytest

import orvane.libs.fxlink as f
from order_sessions import order, start, stop
from session_probes import log_text, wait_until

NOW = r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})? -"


@pytest.fixture(scope="module")
def s(tmp_path_factory):
    s = start(tmp_path_factory.mktemp("sends"))
    yield s
    stop(s)


def status(api, order_id):
    return api._OrderDict.get(order_id, {}).get("OrderStatus")


def test_a_filled_order_by_command(s):
    api, answers = s.api, s.notify["ans_order_queue"]
    today = api.get_position("rb2705")["pos_long_today"]
    s.broker.clear_requests()
    api._Orderqueue.put(dict(order(LimitPrice=3500.0), reqfuncname="insert_order", ReqID="o1"))
    answer = answers.get(timeout=10)
    assert answer["return"] is True and list(answer) == ["o1", "return"]
    (order_id, record), = answer["o1"].items()
    assert order_id == f"{api._FrontID}_{api._SessionID}_{record['OrderRef']}"
    # The answer is copied from the book's own record when the command ends, so
    # the broker's first return (itself "a", "报单已提交") may already have replaced
    # the local record, or moved it on from "a".
    if record["OrderStatus"] == "a":
        assert record["StatusMsg"] in ("ovapi报单已报送", "报单已提交")
    else:
        assert record["OrderStatus"] in ("0", "1", "3")
    sent, = s.broker.wait_for_request("ReqOrderInsert")
    assert sent.fields["InstrumentID"] == "rb2705" and sent.fields["OrderRef"] == record["OrderRef"]
    wait_until(lambda: status(api, order_id) == "0", 10, what="the fill")
    # Its trade is booked and the lot counts as today's.
    wait_until(lambda: api.get_position("rb2705")["pos_long_today"] == today + 1, 10, what="the position")
    sys_id = api._OrderDict[order_id]["OrderSysID"]
    trades = [t for t in api._TradeDict.values() if t["OrderSysID"] == sys_id and t["ExchangeID"] == "SHFE"]
    assert [(t["InstrumentID"], t["Direction"], t["Volume"], t["Price"]) for t in trades] == [
        ("rb2705", "0", 1, 3500.0)]


@pytest.mark.parametrize("changes, fields", [
    ({"LimitPrice": 3300.0}, dict(OrderPriceType="2", TimeCondition="3", VolumeCondition="1", LimitPrice=3300.0)),
    ({"LimitPrice": 3300.0, "advanced": "FAK"},
     dict(OrderPriceType="2", TimeCondition="1", VolumeCondition="1", LimitPrice=3300.0)),
    ({"LimitPrice": 3300.0, "advanced": "FOK", "MinVolume": 2},
     dict(OrderPriceType="2", TimeCondition="1", VolumeCondition="3", LimitPrice=3300.0, MinVolume=2)),
    ({"LimitPrice": None}, dict(OrderPriceType="1", TimeCondition="1", VolumeCondition="3", LimitPrice=0.0)),
])
def test_request_fields_by_price_mode(s, changes, fields):
    s.broker.clear_requests()
    result = s.api.insert_order(order(OrderMemo="", **changes))
    (order_id, record), = result.items()
    sent, = s.broker.wait_for_request("ReqOrderInsert")
    expected = dict(fields, OrderMemo="ovapi", Direction="0", CombOffsetFlag="0", CombHedgeFlag="1",
                    VolumeTotalOriginal=1, ContingentCondition="1", ForceCloseReason="0")
    expected.setdefault("MinVolume", 0)
    assert {k: sent.fields[k] for k in expected} == expected
    wait_until(lambda: status(s.api, order_id) in ("0", "3", "5"), 10, what="the order's return")
    if status(s.api, order_id) == "3":
        s.api.cancel_order({"order_id": order_id, "OrderMemo": ""})


def test_cancels(s, capsys):
    api, answers = s.api, s.notify["ans_order_queue"]
    (order_id, _), = api.insert_order(order(LimitPrice=3300.0)).items()
    wait_until(lambda: status(api, order_id) == "3", 10, what="the order to rest")
    s.broker.clear_requests()
    api._Orderqueue.put({"reqfuncname": "cancel_order", "ReqID": "c1", "order_id": order_id, "OrderMemo": "",
                         "InstrumentID": "cu2702", "ExchangeID": "INE"})
    assert answers.get(timeout=10) == {"c1": {order_id: "ovapi撤单已报送"}, "return": True}
    sent, = s.broker.wait_for_request("ReqOrderAction")
    front, session, reference = order_id.split("_")
    record = api._OrderDict[order_id]
    assert {k: sent.fields[k] for k in ("FrontID", "SessionID", "OrderRef", "OrderSysID", "ActionFlag",
                                        "InstrumentID", "ExchangeID", "OrderMemo")} == dict(
        FrontID=int(front), SessionID=int(session), OrderRef=reference, OrderSysID=record["OrderSysID"],
        ActionFlag="0", InstrumentID="rb2705", ExchangeID="SHFE", OrderMemo="ovapi")
    wait_until(lambda: status(api, order_id) == "5", 10, what="the cancel")

    s.broker.clear_requests()
    capsys.readouterr()
    again = {"order_id": order_id, "OrderMemo": ""}
    text = api.cancel_order(again)
    assert re.fullmatch(NOW + r"委托单已结束,不可重复撤单,参数:\{'order_id': '[\d_]+', 'OrderMemo': ''\}\n", text)
    assert text in capsys.readouterr().out and text in log_text(api)

    text = api.cancel_order({"order_id": "9_9_9", "OrderMemo": ""})
    assert "撤单失败,委托单不存在" in text
    assert "撤单失败,撤单参数缺少OrderMemo" in api.cancel_order({"order_id": order_id})
    assert "撤单失败,撤单参数缺少order_id" in api.cancel_order({"OrderMemo": ""})
    api._Orderqueue.put({"reqfuncname": "cancel_order", "ReqID": "c2", "order_id": "9_9_9", "OrderMemo": ""})
    assert "撤单失败,委托单不存在" in answers.get(timeout=10)["c2"]
    assert s.broker.requests_named("ReqOrderAction") == []
    # The next order still works.
    api._Orderqueue.put(dict(order(LimitPrice=3300.0, advanced="FAK"), reqfuncname="insert_order", ReqID="o2"))
    assert isinstance(answers.get(timeout=10)["o2"], dict)


def test_failed_sends(s, capsys):
    api = s.api
    (resting, _), = api.insert_order(order(LimitPrice=3300.0)).items()
    wait_until(lambda: status(api, resting) == "3", 10, what="the order to rest")
    s.broker.set_fault("send_codes", {"ReqOrderInsert": -1, "ReqOrderAction": -1})
    time.sleep(0.3)
    try:
        for call, lead in ((lambda: api.insert_order(order(LimitPrice=3300.0)), " -报单错误,错误信息:"),
                           (lambda: api.cancel_order({"order_id": resting, "OrderMemo": ""}), " -撤单错误,错误信息:")):
            capsys.readouterr()
            text = call()
            assert isinstance(text, str) and ":网络连接失败,nRequestID:" in text
            logged = log_text(api)
            assert text in logged and lead + text in logged
            assert lead not in capsys.readouterr().out
    finally:
        s.broker.clear_fault()
        time.sleep(0.3)
    assert api.cancel_order({"order_id": resting, "OrderMemo": ""}) == {resting: "ovapi撤单已报送"}


def test_concurrent_orders_get_their_own_results(s):
    requests = [order(LimitPrice=3300.0 + n, advanced="FAK") for n in range(6)]
    results = [None] * len(requests)

    def place(n):
        results[n] = s.api.insert_order(requests[n])
    threads = [threading.Thread(target=place, args=(n,)) for n in range(len(requests))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    for request, result in zip(requests, results):
        (order_id, record), = result.items()
        assert order_id == request["order_id"] and record["LimitPrice"] == request["LimitPrice"]


def test_orders_and_cancels_that_time_out_are_never_sent(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(f.TraderApi, "_order_result_wait", 1.0)
    s = start(tmp_path)
    try:
        api = s.api
        (resting, _), = api.insert_order(order(LimitPrice=3300.0)).items()
        wait_until(lambda: status(api, resting) == "3", 10, what="the order to rest")
        s.broker.front_down("td")
        wait_until(lambda: not api._is_login, 10, what="the disconnection")
        s.broker.clear_requests()
        capsys.readouterr()
        request = order(LimitPrice=3300.0, ctp_error=True)
        text = api.insert_order(request)
        assert re.fullmatch(NOW + r"报单错误,获取回报超时,参数:.*请检查网络\n", text, re.S)
        assert text in capsys.readouterr().out
        text = api.cancel_order({"order_id": resting, "OrderMemo": ""})
        assert re.fullmatch(NOW + r"撤单错误,获取回报超时,参数:.*请检查网络\n", text, re.S)
        s.broker.front_up("td")
        wait_until(lambda: api._is_login, 30, what="the login to come back")
        wait_until(lambda: log_text(api).count("调用方已停止等待,不再发送") == 2, 10, what="both to be dropped")
        assert s.broker.requests_named("ReqOrderInsert") == [] and s.broker.requests_named("ReqOrderAction") == []
    finally:
        stop(s)
