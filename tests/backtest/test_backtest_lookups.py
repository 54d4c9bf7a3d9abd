"""Order and trade lookups of a backtest session over the books its fills
wrote: the filters, the book's own objects from get_id_order and
get_trade_of_order, copies from the others, and their commands."""

import pytest

from orvane.kelchannel import ThreadChan

from backtest_fixtures import (  # noqa: F401 (fixtures)
    Sessions, ask, drain, future, held_engine, logged_text, option, order, sessions, stop_workers)

FILLS = [
    order("b2601", "DCE", "Buy", "Open", 2, 3000.0),  # 0_0_1
    order("b2601", "DCE", "Sell", "Close", 1, 3010.0),  # 0_0_2
    order("b2601-C-3000", "DCE", "Buy", "Open", 1, 50.0),  # 0_0_3
    order("eb2601", "DCE", "Buy", "Open", 1, 8000.0),  # 0_0_4
    order("b2601", "DCE", "Sell", "CloseToday", 1, 3020.0),  # 0_0_5
]


def infos():
    return {"b2601": future("DCE", 0.1, 2), "eb2601": future("DCE", 0.1, 3), "b2601-C-3000": option("b2601")}


@pytest.fixture(scope="module")
def filled(tmp_path_factory):
    made = Sessions(tmp_path_factory.mktemp("lookups"))
    api, notify = made(held_engine(infos()), quote_queue=ThreadChan())
    assert notify["ans_queue"].get(timeout=5) is True
    for n, request in enumerate(FILLS):
        assert isinstance(ask(api, notify, reqfuncname="insert_order", ReqID=n, **request), dict)
    drain(notify["rtn_queue"])
    yield api, notify
    stop_workers(api)


def refs(records):
    return [int(r["OrderRef"]) for r in records]


@pytest.mark.parametrize("args, expected", [
    ((), [1, 2, 3, 4, 5]),
    (("b2601",), [1, 2, 5]),
    (("b2601", "Finished", "Open"), [1]),
    (("", "Finished"), [1, 2, 3, 4, 5]),
    (("", "Alive"), []),  # every backtest order is all traded
    (("b2601", "", "Close"), [2, 5]),  # close and close today alike
    (("", "finished"), []),
    (("", "", "Open "), []),
    (("", "", "", "grid"), []),  # no fill sets a memo
    ((None, None, None, None), [1, 2, 3, 4, 5]),
])
def test_symbol_order_filters(filled, args, expected):
    api, notify = filled
    assert refs(api.get_symbol_order(*args)) == expected
    names = ("InstrumentID", "OrderStatus", "CombOffsetFlag", "OrderMemo")
    message = dict(zip(names, list(args) + [""] * (4 - len(args))))
    assert refs(ask(api, notify, reqfuncname="get_symbol_order", ReqID="o", **message)) == expected


def test_symbol_order_has_no_direction_filter(filled):
    api, _ = filled
    with pytest.raises(TypeError):
        api.get_symbol_order("b2601", Direction="Buy")
    assert refs(api.get_symbol_order("", "", "", OrderMemo="")) == [1, 2, 3, 4, 5]


def test_symbol_trade(filled):
    api, notify = filled
    assert [t["trade_id"] for t in api.get_symbol_trade("b2601")] == ["DCE_1_1_1", "DCE_2_2_2", "DCE_5_5_5"]
    assert len(api.get_symbol_trade()) == 5 and api.get_symbol_trade("b26") == []
    answer = ask(api, notify, reqfuncname="get_symbol_trade", ReqID="t", InstrumentID="eb2601")
    assert answer == [api._TradeDict["DCE_4_4_4"]]


def test_id_order_and_trades_of_an_order_are_the_books_own(filled):
    api, _ = filled
    record = api._OrderDict["0_0_3"]
    assert api.get_id_order("whatever", "0_0_3", "memo") is record
    assert api.get_id_order(InstrumentID="b2601", order_id="0_0_9") is None
    trades = api.get_trade_of_order("0_0_3")
    assert trades is record["trades_list"] and trades[0] is api._TradeDict["DCE_3_3_3"]


def test_copies_leave_the_books(filled):
    api, _ = filled
    api.get_symbol_order("eb2601")[0]["trades_list"][0]["Price"] = -1.0
    api.get_symbol_trade("eb2601")[0]["Volume"] = 99
    api.get_order_of_trade("DCE_4_4_4")["OrderStatus"] = "5"
    assert api._TradeDict["DCE_4_4_4"]["Price"] == 8000.0 and api._TradeDict["DCE_4_4_4"]["Volume"] == 1
    assert api._OrderDict["0_0_4"]["OrderStatus"] == "0"


def test_order_of_trade(filled):
    api, _ = filled
    found = api.get_order_of_trade("DCE_2_2_2")
    assert found == api._OrderDict["0_0_2"] and found is not api._OrderDict["0_0_2"]
    assert api.get_order_of_trade("DCE_9_9_9") == {}


def test_commands_of_the_books_own_objects_answer_copies(filled):
    api, notify = filled
    record = ask(api, notify, reqfuncname="get_id_order", ReqID="i", InstrumentID="", order_id="0_0_1", OrderMemo="")
    assert record == api._OrderDict["0_0_1"] and record is not api._OrderDict["0_0_1"]
    trades = ask(api, notify, reqfuncname="get_trade_of_order", ReqID="t", order_id="0_0_1")
    assert trades == [api._TradeDict["DCE_1_1_1"]]
    assert ask(api, notify, reqfuncname="get_trade_of_order", ReqID="u", order_id="nope") is None
    assert "命令执行出错,错误信息:KeyError: 'nope'" in logged_text(api)
    assert api.reqoperation.is_alive()


def test_seeded_books(sessions):
    api, notify = sessions(held_engine(infos()))
    assert notify["ans_queue"].get(timeout=5) is True
    assert (api.get_symbol_trade(), api.get_symbol_order(), api.get_id_order("", "x"), api.get_order_of_trade("x")) \
        == ([], [], None, {})
    with pytest.raises(KeyError):
        api.get_trade_of_order("x")
    api._TradeDict["T1"] = {"InstrumentID": "b2601", "ExchangeID": "DCE", "OrderSysID": "7"}
    assert api.get_order_of_trade("T1") == {}  # a trade without orders
    api._OrderDict.update({"A": {"ExchangeID": "DCE", "OrderSysID": "7", "n": 1},
                           "B": {"ExchangeID": "DCE", "OrderSysID": "7", "n": 2}})
    assert api.get_order_of_trade("T1")["n"] == 1
    with pytest.raises(KeyError, match="trades_list"):
        api.get_trade_of_order("A")
    assert api.get_symbol_order(OrderMemo="m") == []  # records without OrderMemo


def test_order_of_trade_and_statistics_follow_client_changes(sessions):
    """Orders filed by fills, then changed, removed and added by the client, then filed again."""
    api, notify = sessions(held_engine(infos()), quote_queue=ThreadChan())
    assert notify["ans_queue"].get(timeout=5) is True

    def fill(n, iid="b2601"):
        assert isinstance(ask(api, notify, reqfuncname="insert_order", ReqID=n,
                              **order(iid, "DCE", "Buy", "Open", 1, 3000.0 + n)), dict)

    def order_of(trade_of):
        trade_id = next(k for k, t in api._TradeDict.items() if t["OrderSysID"] == trade_of)
        return api.get_order_of_trade(trade_id).get("order_id")

    for n in range(3):
        fill(n)
    fill(3, "eb2601")
    book = api._OrderDict
    first, second, third, fourth = list(book)
    sys_ids = {k: book[k]["OrderSysID"] for k in book}
    assert [order_of(sys_ids[k]) for k in book] == list(book)
    assert api.get_order_risk("b2601")["order_count"] == 3

    book[first]["OrderSysID"] = "elsewhere"
    book[third]["InstrumentID"] = "eb2601"
    del book[second]
    assert order_of(sys_ids[first]) is None and order_of(sys_ids[second]) is None
    assert order_of(sys_ids[third]) == third
    assert [api.get_order_risk(i)["order_count"] for i in ("b2601", "eb2601")] == [1, 2]

    book["client"] = dict(book[fourth], InstrumentID="b2601", order_id="client")
    book[fourth]["ExchangeID"] = "SHFE"
    fill(4)
    assert order_of(sys_ids[fourth]) == "client"  # the client's copy now comes first with that exchange
    assert order_of(api._OrderDict[list(book)[-1]]["OrderSysID"]) == list(book)[-1]
    assert [api.get_order_risk(i)["order_count"] for i in ("b2601", "eb2601")] == [3, 2]
    drain(notify["rtn_queue"])
