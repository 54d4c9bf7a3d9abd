"""Orders and cancels in flight when the line drops: the simulated broker
discards one request and drops the connection, the session logs in again,
and every order it was told was sent is then either in the broker's book and
its own alike, or pushed as cancelled ("5") with the reason and one line; a
cancel that never reached the broker gets one line and leaves its order as
the broker has it. Such an order, and an insert the front refused, stays in
the book across every later re-login."""

import csv

import pytest

from order_sessions import order, start, stop
from session_probes import drain, log_text, wait_until
from trader_sessions import order as plain_order
from trader_sessions import wait_logged_in

NOT_REACHED = "ovapi报单未到达柜台,连接已断开"
LOST_ORDER = "断线前已报送的报单未到达柜台,已置为已撤销,order_id:"
LOST_CANCEL = "断线前已报送的撤单未到达柜台,委托以柜台应答为准,order_id:"
RESTING = 3300.0  # below the ask of rb2705: the orders rest


@pytest.fixture(scope="module")
def s(tmp_path_factory):
    s = start(tmp_path_factory.mktemp("drops"))
    yield s
    stop(s)


def status(api, order_id):
    return api._OrderDict.get(order_id, {}).get("OrderStatus")


def broker_orders(s):
    return {f"{o['FrontID']}_{o['SessionID']}_{o['OrderRef']}": o for o in s.broker.orders()}


def lines_naming(api, lead, order_id):
    return [line for line in log_text(api).splitlines() if lead + order_id + "," in line]


def agreed(s, order_ids):
    """Each order is in the broker's book with our status, or cancelled in ours alone."""
    book = broker_orders(s)
    return all(status(s.api, i) == (book[i]["OrderStatus"] if i in book else "5") for i in order_ids)


def refusal_lines(api, order_id):
    return [line for line in log_text(api).splitlines()
            if "OnRspOrderInsert报单失败" in line and f'"order_id": "{order_id}"' in line]


def connections(api):
    return log_text(api).count("交易地址连接成功")


def drop_at_next(s, request, count=1):
    """The broker discards the count-th `request` from now and drops the line."""
    s.broker.set_fault("drop_after_requests", {"count": count, "request": request, "front": "td"})


def relogged(api, before):
    wait_until(lambda: connections(api) > before, 20, what="the reconnection")
    wait_logged_in(api)


def cancel_all(s, order_ids):
    for order_id in order_ids:
        assert s.api.cancel_order({"order_id": order_id, "OrderMemo": ""}) == {order_id: "ovapi撤单已报送"}
    wait_until(lambda: all(status(s.api, i) == "5" for i in order_ids), 10, what="the cancels")


def test_a_burst_of_orders_across_a_drop(s):
    api, answers = s.api, s.notify["ans_order_queue"]
    frozen_before = api.get_frozen_margin("rb2705", block=True)
    old_session = api._SessionID
    before = connections(api)
    drop_at_next(s, "ReqOrderInsert", count=4)
    for n in range(10):
        api._Orderqueue.put(dict(order(LimitPrice=RESTING), reqfuncname="insert_order", ReqID=n))
    results = [answers.get(timeout=60)[n] for n in range(10)]
    relogged(api, before)

    # Every order but one refused at its send (answered with a text) was told it was sent.
    sent = [next(iter(r)) for r in results if isinstance(r, dict)]
    assert all(next(iter(r.values()))["OrderStatus"] in ("a", "3") for r in results if isinstance(r, dict))
    # The fourth went out on the old connection and was discarded by the broker.
    lost = sent[3]
    assert lost.split("_")[1] == str(old_session)
    wait_until(lambda: status(api, lost) == "5", 20, what="the lost order to be settled")
    wait_until(lambda: agreed(s, sent), 20, what="the books to agree")

    book = broker_orders(s)
    reached = [i for i in sent if i in book]
    assert sent[:3] == reached[:3] and all(i.split("_")[1] == str(old_session) for i in reached[:3])
    pushes = [m["order"] for m in drain(s.notify["rtn_queue"]) if "order" in m and len(m["order"]) == 1]
    for order_id in sent:
        if order_id in book:
            assert status(api, order_id) == book[order_id]["OrderStatus"] == "3"
            assert lines_naming(api, LOST_ORDER, order_id) == []
        else:
            # Lost, or (sent the instant the line came back, before the login) refused by the broker.
            assert status(api, order_id) == "5"
            lost_lines, refusals = lines_naming(api, LOST_ORDER, order_id), refusal_lines(api, order_id)
            assert len(lost_lines) + len(refusals) == 1
            assert not lost_lines or any(p.get(order_id, {}).get("StatusMsg") == NOT_REACHED
                                         and p[order_id]["OrderStatus"] == "5" for p in pushes)
    assert api._OrderDict[lost]["StatusMsg"] == NOT_REACHED
    assert lines_naming(api, LOST_ORDER, lost)[0].endswith(",合约:rb2705,数量:1,价格:3300.0")
    # The snapshot file follows, and the lost order freezes nothing.
    order_csv = f"{api._logfile}/order.csv"
    wait_until(lambda: NOT_REACHED in open(order_csv, encoding="utf-8-sig").read(), 10, what="order.csv")
    cancel_all(s, reached)
    assert api.get_frozen_margin("rb2705", block=True) == frozen_before


def test_a_cancel_across_a_drop(s):
    api = s.api
    placed = [next(iter(api.insert_order(order(LimitPrice=RESTING)))) for _ in range(2)]
    wait_until(lambda: all(status(api, i) == "3" for i in placed), 10, what="the orders to rest")
    kept, cancelled = placed
    cancel_all(s, [cancelled])  # answered by the broker before the drop: no line
    before = connections(api)
    drop_at_next(s, "ReqOrderAction")
    assert api.cancel_order({"order_id": kept, "OrderMemo": ""}) == {kept: "ovapi撤单已报送"}
    relogged(api, before)
    wait_until(lambda: lines_naming(api, LOST_CANCEL, kept), 10, what="the lost cancel's line")

    assert [line.endswith(",状态:3") for line in lines_naming(api, LOST_CANCEL, kept)] == [True]
    assert lines_naming(api, LOST_CANCEL, cancelled) == []
    assert status(api, kept) == broker_orders(s)[kept]["OrderStatus"] == "3"
    assert lines_naming(api, LOST_ORDER, kept) == []
    cancel_all(s, [kept])


def csv_statuses(api, order_ids):
    with open(f"{api._logfile}/order.csv", encoding="utf-8", newline="") as f:
        rows = {f"{r['FrontID']}_{r['SessionID']}_{r['OrderRef']}": r for r in csv.DictReader(f)}
    return {i: (rows[i]["OrderStatus"], rows[i]["StatusMsg"]) if i in rows else None for i in order_ids}


def test_orders_only_this_session_knows_stay_across_later_relogins(s):
    api = s.api
    before = connections(api)
    drop_at_next(s, "ReqOrderInsert")
    (lost,) = api.insert_order(order(LimitPrice=RESTING))
    relogged(api, before)
    wait_until(lambda: status(api, lost) == "5", 20, what="the lost order to be settled")
    refused_order = plain_order(LimitPrice=4000.0)  # above the day's upper limit: the front refuses it
    api.sendreq("ReqOrderInsert", refused_order)
    refused = refused_order["order_id"]
    wait_until(lambda: status(api, refused) == "5", 10, what="the refused insert")
    assert refused not in broker_orders(s) and lost not in broker_orders(s)
    kept = {i: dict(api._OrderDict[i]) for i in (lost, refused)}
    assert kept[lost]["StatusMsg"] == NOT_REACHED and kept[refused]["StatusMsg"] == "CTP:报单价格超出涨跌停板"

    for _ in range(2):  # the first re-login after the fates were told, and a later one
        before = connections(api)
        s.broker.disconnect(front="td")
        relogged(api, before)
        assert {i: api._OrderDict.get(i) for i in kept} == kept
        # order.csv is rewritten by the snapshot writer, paced: it holds them once the reload's write is done.
        told = {i: ("5", r["StatusMsg"]) for i, r in kept.items()}
        wait_until(lambda: csv_statuses(api, kept) == told, 10, what="order.csv to hold the kept orders")
        assert agreed(s, kept)
    # Told once: no settling line again.
    assert len(lines_naming(api, LOST_ORDER, lost)) == 1 and lines_naming(api, LOST_ORDER, refused) == []

    # A re-login on the next trading day: the broker's books hold that day's orders only, and so does ours.
    day = s.broker.books.day
    s.broker.books.day = str(int(day) + 1)
    try:
        before = connections(api)
        s.broker.disconnect(front="td")
        relogged(api, before)
        assert api.TradingDay != day and not any(i in api._OrderDict for i in kept)
    finally:
        s.broker.books.day = day
