"""Order statistics per instrument: get_order_risk over the books and the
instrument table, get_order_risk2 over the book frames, and the command."""

import polars as pl
import pytest

from session_probes import drain

EXCHANGES = {"rb2705": "SHFE", "sc2703": "INE", "IF2703": "CFFEX", "m2705": "DCE", "m2709": "DCE", "jm2705": "DCE",
             "SR705": "CZCE", "si2705": "GFEX", "XX01": "NYMEX", "SP m2705&m2709": "DCE"}
OPTIONS = {"m2705-C-3000": ("1", "m2705"), "m2705-P-3000": (2, "m2705"), "m2709-C-3000": ("1", "m2709")}


def instrument_table():
    table = {iid: {"InstrumentID": iid, "ExchangeID": ex, "OptionsType": "0", "UnderlyingInstrID": ""}
             for iid, ex in EXCHANGES.items()}
    for iid, (kind, underlying) in OPTIONS.items():
        table[iid] = {"InstrumentID": iid, "ExchangeID": "DCE", "OptionsType": kind, "UnderlyingInstrID": underlying}
    return table


def o(instrument, status="3", traded=0, offset="0", direction="0", volume=1, price=None, **extra):
    """An order; by default each one at its own price, so orders repeat only where a test says so."""
    o.n += 1
    record = {"InstrumentID": instrument, "ExchangeID": EXCHANGES.get(instrument, "DCE"), "OrderStatus": status,
              "VolumeTraded": traded, "VolumeTotal": volume - traded, "CombOffsetFlag": offset,
              "Direction": direction, "VolumeTotalOriginal": volume,
              "LimitPrice": float(o.n) if price is None else price}
    record.update(extra)
    return record


o.n = 0


def t(instrument, trade_id, direction="0", exchange=None):
    return {"InstrumentID": instrument, "ExchangeID": exchange or EXCHANGES.get(instrument, "DCE"),
            "TradeID": trade_id, "Direction": direction}


def fourteen(instrument, finished_fills):
    """10 orders, 4 of them finished with volume left: order_exe 14. With `finished_fills`, 5 finished orders
    hold a fill; otherwise only working orders do."""
    if finished_fills:
        orders = [o(instrument, "0", 1) for _ in range(3)] + [o(instrument, "2", 1), o(instrument, "5", 1),
                                                              o(instrument, "4"), o(instrument, "5")]
    else:
        orders = [o(instrument, s) for s in ("4", "5", "4", "5")] + [o(instrument, "1", 1) for _ in range(2)]
    return orders + [o(instrument) for _ in range(10 - len(orders))]


@pytest.fixture
def books(idle_session):
    api = idle_session

    def fill(orders=(), trades=(), table=None):
        for i, rec in enumerate(orders):
            api._OrderDict[f"1_1_{i}"] = rec
        for i, rec in enumerate(trades):
            api._TradeDict[f"t{i}"] = rec
        api._ProductPropertyDict.update(instrument_table() if table is None else table)
        return api

    yield fill
    for book in (api._OrderDict, api._TradeDict, api._ProductPropertyDict):
        book.clear()


def same(value, expected):
    return value == expected and type(value) is type(expected)


CZCE_PAIRS = [
    ([("   100", "0"), ("   101", "1")], 1),
    ([("101", "1"), ("100", "0")], 1),
    ([("100", "0"), ("101", "0")], 0),
    ([("100", "0"), ("102", "1")], 0),
    ([("100", "0"), ("101", "1"), ("102", "0")], 2),
    ([("100", "0"), ("x1", "1"), ("101", "1")], 0),  # an id that is no number pairs with nothing
]


@pytest.mark.parametrize("orders, trades, requested, expected", [
    (fourteen("rb2705", True), [], "rb2705",
     {"order_count": 10, "cancel_count": 4, "order_exe": 14, "otr": 14 / 5 - 1}),
    (fourteen("rb2705", False), [], "rb2705", {"order_exe": 14, "otr": 13.0}),
    (fourteen("sc2703", False), [], "sc2703", {"otr": 13.0}),
    (fourteen("IF2703", False), [], "IF2703", {"otr": 1}),
    (fourteen("m2705", False), [], "m2705", {"otr": 3}),
    (fourteen("SR705", False), [], "SR705", {"otr": 3}),
    (fourteen("si2705", False), [], "si2705", {"otr": 3}),
    (fourteen("XX01", False), [], "XX01", {"otr": 3}),  # an exchange not listed
    ([o("rb2705", "0", 2), o("rb2705", "1", 1, offset="1"), o("rb2705", "0", 4, offset="3")], [], "rb2705",
     {"open_volume": 2, "otr": 3 / 2 - 1}),
    # Another instrument's orders only: nothing counts but the instrument's own trades.
    ([o("rb2705")], [t("si2705", "9"), t("si2705", "9")], "si2705",
     {"cancel_count": 0, "open_volume": 0, "order_count": 0, "self_trade_count": 1, "order_exe": 0, "otr": 0,
      "repeat": 0, "repeat_open": 0, "repeat_close": 0}),
    # Orders whose id names m2705 at its start or after a blank or "&" count; jm2705 does not. Trades: equality.
    ([o("m2705"), o("jm2705"), o("SP m2705&m2709"), o("m2705-C-3000")],
     [t("m2705", "7"), t("SP m2705&m2709", "7"), t("jm2705", "7")], "m2705",
     {"order_count": 3, "self_trade_count": 0}),
    ([o("m2709"), o("SP m2705&m2709")], [], "m2709", {"order_count": 2}),
    ([o("jm2705"), o("m2705")], [], "jm2705", {"order_count": 1}),
    # An option counts every option of its underlying; an instrument the table lacks matches nothing.
    ([o("m2705-C-3000"), o("m2705-P-3000"), o("m2709-C-3000"), o("m2705"), o("zz-C-1")],
     [t("m2705-C-3000", "5"), t("m2705-P-3000", "5"), t("zz-C-1", "5")], "m2705-P-3000",
     {"order_count": 2, "self_trade_count": 1}),
    # Options of one underlying repeat each other: the key holds no instrument.
    ([o("m2705-C-3000", price=5.0), o("m2705-P-3000", price=5.0)], [], "m2705-C-3000",
     {"repeat_open": 1, "repeat": 1}),
    ([o("rb2705", "0", 1)], [t("rb2705", "1"), t("rb2705", "1")], "rb2705", {"self_trade_count": 1}),
    ([o("rb2705", "0", 1)], [t("rb2705", "1"), t("rb2705", "1", exchange="INE")], "rb2705",
     {"self_trade_count": 0}),
    *[([o("SR705", "0", 1)], [t("SR705", i, d) for i, d in pairs], "SR705", {"self_trade_count": n})
      for pairs, n in CZCE_PAIRS],
    # Three opening buys of one lot at one price; a close and a close-today alike do not repeat each other.
    ([o("rb2705", price=3500.0) for _ in range(3)]
     + [o("rb2705", offset="1", price=3500.0), o("rb2705", offset="3", price=3500.0)], [], "rb2705",
     {"repeat_open": 2, "repeat_close": 0, "repeat": 2}),
])
def test_order_risk(books, orders, trades, requested, expected):
    api = books(orders, trades)
    stats = api.get_order_risk(requested)
    assert list(stats) == ["cancel_count", "open_volume", "order_count", "self_trade_count", "order_exe", "otr",
                           "repeat", "repeat_open", "repeat_close"]
    assert {k: stats[k] for k in expected} == expected
    assert all(same(stats[k], v) for k, v in expected.items())


def plain_figures(book, requested):
    """The order figures of a plain instrument's orders, counted over the book as it stands."""
    mine = [r for r in book.values() if r["InstrumentID"] == requested]
    opens = [r for r in mine if r["CombOffsetFlag"] == "0"]
    closes = [r for r in mine if r["CombOffsetFlag"] != "0"]
    key = lambda r: (r["Direction"], r["CombOffsetFlag"], r["VolumeTotalOriginal"], r["LimitPrice"])  # noqa: E731
    return {"order_count": len(mine), "cancel_count": sum(r["OrderStatus"] in "245" for r in mine),
            "open_volume": sum(r["VolumeTraded"] for r in opens),
            "repeat_open": len(opens) - len({key(r) for r in opens}),
            "repeat_close": len(closes) - len({key(r) for r in closes})}


def test_figures_follow_the_book_from_one_call_to_the_next(books):
    """The figures a call keeps are those of the book at the next call: orders changed in place, replaced,
    removed, added, moved to another instrument, one record under two keys, a traded volume that is no int."""
    api = books([o("rb2705", s, 1 if s in "01" else 0, offset="0" if n % 3 else "1", price=3500.0 + n % 4)
                 for n, s in enumerate("3a0125" * 5)])
    book = api._OrderDict
    steps = [
        lambda: book["1_1_0"].update(OrderStatus="5"),
        lambda: book.update({"1_1_0": dict(book["1_1_0"], OrderStatus="a")}),  # another record in its place
        lambda: book["1_1_1"].update(VolumeTraded=1, OrderStatus="0"),
        lambda: book["1_1_2"].update(LimitPrice=3500.0),  # now repeats another order
        lambda: book.pop("1_1_3"),
        lambda: book.update({"new": o("rb2705", "a", price=3500.0)}),
        lambda: book["1_1_4"].update(InstrumentID="m2705"),
        lambda: book.update({"twice": book["1_1_5"]}),
        lambda: book.pop("twice"),
        lambda: book["1_1_6"].update(VolumeTraded=1.0),
        lambda: book["1_1_6"].update(VolumeTraded=1),
    ]
    assert {k: api.get_order_risk("rb2705")[k] for k in plain_figures(book, "rb2705")} == plain_figures(book, "rb2705")
    for n, step in enumerate(steps):
        step()
        stats = api.get_order_risk("rb2705")
        expected = plain_figures(book, "rb2705")
        assert {k: stats[k] for k in expected} == expected, f"after step {n}"
        assert api.get_order_risk("m2705")["order_count"] == sum(r["InstrumentID"] == "m2705" for r in book.values())


def plain_self_trades(book, requested):
    mine = [r for r in book.values() if r.get("InstrumentID") == requested]
    pairs = [(r.get("TradeID"), r.get("ExchangeID")) for r in mine if r.get("ExchangeID") != "CZCE"]
    czce = [(int(r["TradeID"]) if r["TradeID"].strip().isdigit() else None, r.get("Direction"))
            for r in mine if r.get("ExchangeID") == "CZCE"]
    return len(pairs) - len(set(pairs)) + sum(
        1 for (a, da), (b, db) in zip(czce, czce[1:]) if a is not None and b is not None and abs(a - b) == 1 and da != db)


@pytest.mark.parametrize("requested", ["rb2705", "SR705"])
def test_self_trades_follow_the_trade_book_from_one_call_to_the_next(books, requested):
    """The count a call keeps is that of the trade book at the next call: trades added (the count goes on from
    the ones read), changed in place, removed, moved to the end, and one record under two keys."""
    api = books([o(requested)], [t(requested, f"{n % 3:>8}", str(n % 2)) for n in range(6)])
    book = api._TradeDict
    steps = [
        lambda: book.update({"n1": t(requested, "       1", "1")}),
        lambda: book.update({"n2": t(requested, "       2", "0"), "n3": t("m2705", "       2", "1")}),
        lambda: book["t0"].update(TradeID="      77"),
        lambda: book["t1"].update(InstrumentID="m2705"),
        lambda: book.pop("t2"),
        lambda: book.update({"t3": book.pop("t3")}),
        lambda: book.update({"twice": book["n1"]}),
        lambda: book.update({"n4": t(requested, "       3", "1")}),
        lambda: book.clear(),
        lambda: book.update({"n5": t(requested, "       5", "0"), "n6": t(requested, "       6", "1")}),
    ]
    assert api.get_order_risk(requested)["self_trade_count"] == plain_self_trades(book, requested)
    for n, step in enumerate(steps):
        step()
        assert api.get_order_risk(requested)["self_trade_count"] == plain_self_trades(book, requested), \
            f"after step {n}"


def test_a_comparison_that_empties_the_trade_book(books):
    """An id whose comparison empties the trade book while the trades are counted: the count goes on over the
    trades it took (the requested id of a text subclass is walked for; a booked id of one is met in the kept
    count)."""
    marker = "".join(["m", "2705"])  # equal to the table's key, but another object

    def emptying(base, when):
        class Emptying(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                if when(other):
                    api._TradeDict.clear()
                return str.__eq__(self, other)
        return Emptying(base)

    def trades(first_id):
        # more fields than a dict's smallest table: a freed record's table goes back to the allocator
        return [dict(t(iid, "       1"), **{f"f{k}": k for k in range(8)}) for iid in (first_id, marker, marker)]

    api = books([o("m2705")], trades(marker))
    assert api.get_order_risk(emptying("m2705", lambda other: other is marker))["self_trade_count"] == 0
    assert len(api._TradeDict) == 0
    api = books([o("m2705")], trades(emptying("m2705", lambda other: True)))
    assert api.get_order_risk("m2705")["self_trade_count"] == 2 and len(api._TradeDict) == 0


def test_an_empty_order_book_gives_zeros_without_the_table(books):
    api = books(trades=[t("rb2705", "1"), t("rb2705", "1")], table={})
    assert api.get_order_risk() == api.get_order_risk("zz") == dict.fromkeys(
        ["cancel_count", "open_volume", "order_count", "self_trade_count", "order_exe", "otr", "repeat",
         "repeat_open", "repeat_close"], 0)


def test_an_instrument_the_table_lacks_is_a_key_error(books):
    api = books([o("rb2705")])
    with pytest.raises(KeyError, match="zz9999"):
        api.get_order_risk("zz9999")
    with pytest.raises(KeyError):
        api.get_order_risk()


def frames(api, orders=(), trades=()):
    api._OrderData = pl.DataFrame(list(orders)) if orders else pl.DataFrame()
    api._TradeData = pl.DataFrame(list(trades)) if trades else pl.DataFrame()
    return api


@pytest.mark.parametrize("orders, trades, requested, expected", [
    ([], [t("rb2705", "1"), t("rb2705", "1")], "rb2705", dict.fromkeys(
        ["cancel_count", "open_volume", "order_count", "self_trade_count", "order_exe", "otr", "repeat"], 0)),
    # An id no row carries: everything 0 but its self-trades.
    ([o("rb2705")], [t("ag2706", "4", exchange="SHFE"), t("ag2706", "4", exchange="SHFE")], "ag2706",
     {"order_count": 0, "cancel_count": 0, "order_exe": 0, "otr": 0, "repeat": 0, "self_trade_count": 1}),
    # Finished with volume left: "0", "4", "5" (not "2"); fills: any status; equal ids only.
    ([o("rb2705", "0", 1, volume=2), o("rb2705", "2", 1, volume=2), o("rb2705", "4"), o("rb2705", "1", 1),
      o("SP rb2705&rb2710")], [], "rb2705",
     {"order_count": 4, "cancel_count": 2, "order_exe": 6, "open_volume": 3, "otr": 6 / 3 - 1}),
    ([o("rb2705"), o("rb2705", "5")], [], "rb2705", {"otr": 1}),
    ([o("TA705", ExchangeID="CZCE")], [], "TA705", {"otr": 1}),  # a capital T in the id
    ([o("SR705", ExchangeID="CZCE")], [], "SR705", {"otr": 3}),
    ([o("IF2703")], [], "IF2703", {"otr": 3}),
    ([o("XX01")], [], "XX01", {"otr": 3}),
    ([o("SR705")], [t("SR705", "101", "1"), t("SR705", "100", "0")], "SR705", {"self_trade_count": 1}),
    ([o("SR705")], [t("SR705", "102", "0"), t("SR705", " 100", "1"), t("SR705", "101 ", "0")], "SR705",
     {"self_trade_count": 1}),
    ([o("SR705")], [t("SR705", "100", "0"), t("SR705", "102", "1")], "SR705", {"self_trade_count": 0}),
    ([o("rb2705", price=1.0), o("rb2705", price=1.0), o("rb2705", price=1.0, offset="1")], [], "rb2705",
     {"repeat": 1}),
])
def test_order_risk2(idle_session, orders, trades, requested, expected):
    stats = frames(idle_session, orders, trades).get_order_risk2(requested)
    assert list(stats) == ["cancel_count", "open_volume", "order_count", "self_trade_count", "order_exe", "otr",
                           "repeat"]
    assert {k: stats[k] for k in expected} == expected
    assert all(same(stats[k], v) for k, v in expected.items())


def test_the_command_for_an_instrument_the_table_lacks(logged_in):
    api, notify, _ = logged_in
    assert api._OrderDict  # the sample scenario's orders
    drain(notify["ans_queue"])
    api._Reqqueue.put({"reqfuncname": "get_order_risk", "ReqID": "r1", "InstrumentID": "zz9999"})
    api._Reqqueue.put({"reqfuncname": "get_order_risk", "ReqID": "r2", "InstrumentID": "rb2705"})
    first, second = notify["ans_queue"].get(timeout=10), notify["ans_queue"].get(timeout=10)
    assert first == {"r1": None, "return": True}
    assert second["r2"] == api.get_order_risk("rb2705") and second["r2"]["order_count"] == 1


def test_the_frame_form_documents_its_figures(idle_session):
    assert idle_session.get_order_risk2.__doc__.startswith(
        "获取合约委托单风控统计: 报单次数、撤单次数、多空开仓成交总手数、自成交数、信息量、报单成交比")
