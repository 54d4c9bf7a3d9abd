"""Order and trade lookups of a logged-in session over books that hold every
status group, both offsets and sides, memos, a partly filled order and a
combination order with one leg trade: the filters, order ids, the trades of an
order and the order of a trade, the frame forms, copies and the commands."""

import copy

import pytest

from session_probes import wait_until
from trader_sessions import QUICK_FRONT_INFO, sample_scenario, scenario_session


def order(ref, instrument, exchange, status, direction, offset, volume, traded, sys_id, memo="ovapi", price=100.0):
    return {"InstrumentID": instrument, "ExchangeID": exchange, "OrderRef": str(ref), "FrontID": 1,
            "SessionID": 1000, "OrderPriceType": "2", "Direction": direction, "CombOffsetFlag": offset,
            "CombHedgeFlag": "1", "LimitPrice": price, "VolumeTotalOriginal": volume, "VolumeTraded": traded,
            "VolumeTotal": volume - traded, "TimeCondition": "3", "VolumeCondition": "1", "MinVolume": 1,
            "ContingentCondition": "1", "ForceCloseReason": "0", "OrderSysID": sys_id, "OrderStatus": status,
            "OrderSubmitStatus": "3", "InsertDate": "20261215", "InsertTime": "09:50:00", "StatusMsg": status,
            "OrderMemo": memo, "OrderSource": "0", "OrderType": "0"}


def trade(trade_id, instrument, exchange, sys_id, direction, offset, volume, at):
    return {"InstrumentID": instrument, "ExchangeID": exchange, "TradeID": trade_id, "OrderSysID": sys_id,
            "Direction": direction, "OffsetFlag": offset, "HedgeFlag": "1", "Price": 100.0, "Volume": volume,
            "TradeDate": "20261215", "TradeTime": at, "TradeType": "0", "TradingDay": "20261215"}


# The sample scenario's orders 1 (IF2703, "0"), 2 (rb2705, "3") and 3 (SR705, "5"), then these.
MORE_ORDERS = [
    order(4, "m2705", "DCE", "0", "0", "0", 5, 5, "      100004", memo="grid"),
    order(5, "a2705", "DCE", "1", "1", "3", 3, 1, "      100005", memo="grid"),
    order(6, "SP a2705&a2709", "DCE", "0", "0", "0", 2, 2, "      100006"),
    order(7, "cu2702", "SHFE", "2", "0", "1", 2, 1, "      100007"),
    order(8, "sc2703", "INE", "4", "1", "0", 1, 0, "      100008"),
    order(9, "rb2705", "SHFE", "a", "1", "4", 1, 0, ""),
    order(10, "IF2703", "CFFEX", "6", "0", "0", 1, 0, "      100010"),  # not triggered: in no status group
]
MORE_TRADES = [
    trade("      200002", "m2705", "DCE", "      100004", "0", "0", 2, "09:50:01"),
    trade("      200003", "m2705", "DCE", "      100004", "0", "0", 3, "09:50:02"),
    trade("      200004", "a2705", "DCE", "      100005", "1", "3", 1, "09:51:00"),
    trade("      200005", "a2705", "DCE", "      100006", "0", "0", 2, "09:52:00"),  # first leg of order 6
    trade("      200007", "cu2702", "SHFE", "      100007", "0", "1", 1, "09:53:00"),
]
SECOND_LEG = trade("      200006", "a2709", "DCE", "      100006", "1", "0", 2, "09:52:00")


def oid(ref):
    return f"1_1000_{ref}"


def tid(t):
    return f"{t['ExchangeID']}_{t['OrderSysID']}_{t['TradeID']}"


@pytest.fixture(scope="module")
def books(tmp_path_factory):
    base = sample_scenario()
    scenario = sample_scenario(orders=base["orders"] + MORE_ORDERS, trades=base["trades"] + MORE_TRADES,
                               front_info=QUICK_FRONT_INFO)
    yield from scenario_session(scenario, tmp_path_factory.mktemp("lookups"))


def refs(records):
    return [int(r["OrderRef"]) for r in records]


ALL = list(range(1, 11))


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, ALL),
    ((None, None, None, None, None), {}, ALL),
    (("rb2705",), {}, [2, 9]),
    (("", "Alive"), {}, [2, 5, 9]),
    (("", "Finished"), {}, [1, 3, 4, 6, 7, 8]),
    (("", "", "Open"), {}, [1, 2, 4, 6, 8, 10]),
    (("", "", "Close"), {}, [3, 5, 7, 9]),
    ((), {"Direction": "Buy"}, [2, 4, 6, 7, 10]),
    ((), {"Direction": "Sell"}, [1, 3, 5, 8, 9]),
    ((), {"OrderMemo": "grid"}, [4, 5]),
    (("a2705", "Alive", "Close", "Sell", "grid"), {}, [5]),
    (("rb2705", "Alive", "Open"), {}, [2]),
    (("", "alive"), {}, []),
    (("", "xyz"), {}, []),
    (("", "", "open"), {}, []),
    ((), {"Direction": "Long"}, []),
    (("zz9999",), {}, []),
])
def test_symbol_order_filters(books, args, kwargs, expected):
    assert refs(books.api.get_symbol_order(*args, **kwargs)) == expected


@pytest.mark.parametrize("args, expected", [
    (("cu2702", oid(4), "other"), 4),  # a known id wins over instrument and memo
    (("", "1_1000_99", ""), []),
    (("", "", ""), ALL),
    (("m2705", "", ""), [4]),
    (("", "", "grid"), [4, 5]),
    (("a2705", "", "grid"), [5]),
])
def test_id_order(books, args, expected):
    result = books.api.get_id_order(*args)
    if isinstance(expected, int):
        assert isinstance(result, dict) and result["order_id"] == oid(expected)
    else:
        assert isinstance(result, list) and refs(result) == expected


def test_trades_of_an_order_and_the_order_of_a_trade(books):
    api = books.api
    assert [t["trade_id"] for t in api.get_trade_of_order(oid(4))] == [tid(t) for t in MORE_TRADES[:2]]
    assert [t["Volume"] for t in api.get_trade_of_order(oid(5))] == [1]  # partly filled, still working
    assert api.get_trade_of_order(oid(6)) == []  # one leg of two filed
    assert api.get_trade_of_order(oid(8)) == [] and api.get_trade_of_order("1_1000_99") == []

    found = api.get_order_of_trade(trade_id=tid(MORE_TRADES[1]))
    assert found == api._OrderDict[oid(4)] and found is not api._OrderDict[oid(4)]
    assert api.get_order_of_trade("DCE_      100004_      299999") == {}
    assert api.get_order_of_trade(tid(MORE_TRADES[3])) == api._OrderDict[oid(6)]  # a leg finds its combination


def test_copies_leave_the_book(books):
    api = books.api
    with api.data_lock:
        api._OrderDict[oid(4)]["trades_list"] = api.get_trade_of_order(oid(4))
    kept = copy.deepcopy(api._OrderDict[oid(4)])
    for got in (api.get_symbol_order("m2705")[0], api.get_id_order("", oid(4)), api.get_id_order("m2705", "")[0],
                api.get_order_of_trade(tid(MORE_TRADES[0]))):
        got["trades_list"][0]["Volume"] = 99
        got["trades_list"].append("x")
        got["OrderStatus"] = "5"
    trade_copy = api.get_symbol_trade("m2705")[0]
    trade_copy["Volume"] = 99
    assert api._OrderDict[oid(4)] == kept and api._TradeDict[tid(MORE_TRADES[0])]["Volume"] == 2
    assert api.get_symbol_order("m2705")[0] == kept


def test_a_filter_that_empties_the_book(books):
    """A filter value whose comparison empties the book mid-walk: the lookup answers from the records it met."""
    api = books.api

    class Emptying(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            with api.data_lock:
                book.clear()
            return str.__eq__(self, other)

    for book, lookup in ((api._TradeDict, api.get_symbol_trade), (api._OrderDict, api.get_symbol_order)):
        with api.data_lock:
            saved = dict(book)
            for key in list(book):  # records only the book holds
                book[key] = copy.deepcopy(book[key])
        first = dict(next(iter(book.values())))  # a copy: the record itself only the book holds
        try:  # the first record matches: it is copied after the comparison that emptied the book
            assert lookup(Emptying(first["InstrumentID"])) == [first] and len(book) == 0
        finally:
            with api.data_lock:
                book.clear()
                book.update(saved)
    assert refs(api.get_symbol_order("m2705")) == [4] and len(api.get_symbol_trade("m2705")) == 2


def test_walks_hold_what_a_comparison_frees(books):
    """A value met mid-walk whose comparison or sum empties the book, freeing the record read: the order of a
    trade is copied from the record whose id compared equal, and the margin sum keeps the one value it added."""
    api = books.api
    saved = {}

    def only_in(book):  # records only the book holds, so that emptying it frees them
        saved[id(book)] = dict(book)
        for key in list(book):
            book[key] = copy.deepcopy(book[key])

    class Emptying(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            api._OrderDict.clear()
            return str.__eq__(self, other)

    class Clearing(float):
        def __radd__(self, other):
            api._PositionDict.clear()
            return float(self) + other

    try:
        with api.data_lock:
            only_in(api._OrderDict)
            only_in(api._TradeDict)
            first = next(iter(api._OrderDict.values()))
            expected = copy.deepcopy(first)
            trade_id = next(iter(api._TradeDict))
            api._TradeDict[trade_id].update(ExchangeID=first["ExchangeID"], OrderSysID=Emptying(first["OrderSysID"]))
            del first
            saved[id(api._PositionDict)] = dict(api._PositionDict)
            api._PositionDict.clear()
            api._PositionDict.update({f"p{n}": {"UseMargin": Clearing(1.5) if n == 0 else 10.0} for n in range(3)})
        assert api.get_order_of_trade(trade_id) == expected and len(api._OrderDict) == 0
        assert api.get_pos_margin() == 1.5 and len(api._PositionDict) == 0
    finally:
        with api.data_lock:
            for book in (api._OrderDict, api._TradeDict, api._PositionDict):
                book.clear()
                book.update(saved[id(book)])


def test_symbol_trade(books):
    api = books.api
    assert [t["trade_id"] for t in api.get_symbol_trade("a2705")] == [tid(MORE_TRADES[2]), tid(MORE_TRADES[3])]
    assert len(api.get_symbol_trade()) == len(api._TradeDict) == 6 and api.get_symbol_trade("zz") == []


def test_frame_forms_before_their_first_rebuild(idle_session):
    assert idle_session.get_symbol_order2() == idle_session.get_symbol_trade2() == []
    assert idle_session.get_trade_of_order2("1_1000_4") == []


@pytest.mark.parametrize("args, expected", [
    ((), ALL),
    (("", "Finished"), [1, 3, 4, 6, 8]),  # the frame's "Finished" leaves out "2"
    (("", "Alive"), [2, 5, 9]),
    (("", "xyz", "sideways"), ALL),  # unknown words set no filter
    (("rb2705", "", "Close"), [9]),
])
def test_symbol_order2(books, args, expected):
    assert refs(books.api.get_symbol_order2(*args)) == expected


def test_frames_lag_their_books(books):
    api = books.api
    assert [r["TradeID"] for r in api.get_symbol_trade2("m2705")] == ["      200002", "      200003"]
    assert [r["Volume"] for r in api.get_trade_of_order2(oid(4))] == [2, 3]
    assert api.get_trade_of_order2(oid(6)) == []

    rows = api._TradeData.height
    with api.data_lock:  # the second leg fills, as the trade-return processor would file it
        api._TradeDict[tid(SECOND_LEG)] = dict(SECOND_LEG, trade_id=tid(SECOND_LEG))
    try:
        assert len(api.get_trade_of_order(oid(6))) == 2
        assert api.get_trade_of_order2(oid(6)) == []  # the frame is not rebuilt yet
        api._save_data_queue.put_nowait("trade")
        wait_until(lambda: api._TradeData.height == rows + 1, timeout=10, what="the trade frame rebuilt")
        # Both legs once the frame has them: twice the traded volume, as the dict form counts.
        assert sorted(r["InstrumentID"] for r in api.get_trade_of_order2(oid(6))) == ["a2705", "a2709"]
    finally:
        with api.data_lock:
            del api._TradeDict[tid(SECOND_LEG)]
        api._save_data_queue.put_nowait("trade")
        wait_until(lambda: api._TradeData.height == rows, timeout=10, what="the trade frame rebuilt")


def test_commands_answer_on_ans_queue(books):
    api, answers = books.api, books.notify["ans_queue"]
    api._Reqqueue.put({"reqfuncname": "get_symbol_order", "ReqID": 1, "InstrumentID": "", "OrderStatus": "Alive",
                       "CombOffsetFlag": "", "Direction": "", "OrderMemo": ""})
    api._Reqqueue.put({"reqfuncname": "get_id_order", "ReqID": 2, "InstrumentID": "", "order_id": oid(7),
                       "OrderMemo": ""})
    api._Reqqueue.put({"reqfuncname": "get_symbol_trade", "ReqID": 3, "InstrumentID": "cu2702"})
    got = {}
    for _ in range(3):
        got.update(answers.get(timeout=10))
    assert refs(got[1]) == [2, 5, 9] and got[2]["order_id"] == oid(7)
    assert [t["trade_id"] for t in got[3]] == [tid(MORE_TRADES[4])]
    with api.data_lock:  # a caller holding the lock is not blocked
        assert refs(api.get_symbol_order("", "Alive")) == [2, 5, 9]
