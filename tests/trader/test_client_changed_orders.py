"""The order statistics and the order of a trade follow the order book after
a client changed, replaced, removed or added its records: each read gives
what a walk over the book as it then stands gives."""

import pytest


def order(instrument, exchange, sys_id, status="5", **extra):
    return {"InstrumentID": instrument, "ExchangeID": exchange, "OrderSysID": sys_id, "OrderStatus": status,
            "VolumeTraded": 0, "CombOffsetFlag": "0", "Direction": "0", "VolumeTotalOriginal": 1,
            "LimitPrice": float(len(sys_id)), **extra}


TABLE = {iid: {"InstrumentID": iid, "ExchangeID": ex, "OptionsType": "0", "UnderlyingInstrID": ""}
         for iid, ex in (("rb2705", "SHFE"), ("cu2702", "SHFE"), ("m2705", "DCE"), ("SP m2705&m2709", "DCE"))}

# k1, k3 and k5 share the trade's system id; k3 is on another exchange.
BOOK = {
    "k1": order("rb2705", "SHFE", "    1"),
    "k2": order("rb2705", "SHFE", "    22"),
    "k3": order("m2705", "DCE", "    1"),
    "k4": order("cu2702", "SHFE", "    333"),
    "k5": order("rb2705", "SHFE", "    1", status="0"),
}
TRADE = {"InstrumentID": "rb2705", "ExchangeID": "SHFE", "OrderSysID": "    1", "TradeID": "  9", "Direction": "0"}


def set_field(key, field, value):
    def change(book):
        book[key][field] = value
    return change


def delete(*keys):
    def change(book):
        for key in keys:
            del book[key]
    return change


def replace(key, **fields):
    def change(book):
        book[key] = dict(book[key], **fields)
    return change


def add(key, record):
    def change(book):
        book[key] = record
    return change


def move_to_end(key):
    def change(book):
        book[key] = book.pop(key)
    return change


def both(*changes):
    def change(book):
        for c in changes:
            c(book)
    return change


# (change, key of the trade's order or None, rb2705's order_count and cancel_count, m2705's order_count)
CASES = {
    "unchanged": (lambda book: None, "k1", (3, 2), 1),
    "system id changed": (set_field("k1", "OrderSysID", "    7"), "k5", (3, 2), 1),
    "exchange changed": (set_field("k1", "ExchangeID", "DCE"), "k5", (3, 2), 1),
    "an earlier order now matches": (both(delete("k1"), set_field("k2", "OrderSysID", "    1")), "k2", (2, 1), 1),
    "another exchange now matches": (both(delete("k1"), set_field("k3", "ExchangeID", "SHFE")), "k3", (2, 1), 1),
    "removed": (delete("k1"), "k5", (2, 1), 1),
    "all matches removed": (delete("k1", "k5"), None, (1, 1), 1),
    "replaced": (replace("k1", OrderSysID="    8", InstrumentID="m2705"), "k5", (2, 1), 2),
    "moved to the end": (move_to_end("k1"), "k5", (3, 2), 1),
    "instrument moved in": (set_field("k4", "InstrumentID", "rb2705"), "k1", (4, 3), 1),
    "instrument moved out": (set_field("k2", "InstrumentID", "m2705"), "k1", (2, 1), 2),
    "field removed": (lambda book: book["k2"].pop("InstrumentID"), "k1", (2, 1), 1),
    "status changed": (set_field("k2", "OrderStatus", "0"), "k1", (3, 1), 1),
    "combination added": (add("k6", order("SP m2705&m2709", "DCE", "    1")), "k1", (3, 2), 2),
    "added ahead by clearing": (lambda book: book.update([("k9", order("rb2705", "SHFE", "    1", order_id="k9"))]
                                                         + [(k, book.pop(k)) for k in list(book)]), "k9", (4, 3), 1),
    "id that is no text": (set_field("k2", "InstrumentID", 2705), "k1", (2, 1), 1),
    "system id that is no text": (set_field("k2", "OrderSysID", 1), "k1", (3, 2), 1),
}


@pytest.fixture
def books(idle_session):
    api = idle_session
    api._ProductPropertyDict.update(TABLE)
    api._TradeDict["t"] = TRADE
    for key, record in BOOK.items():
        api._OrderDict[key] = dict(record, order_id=key)
    yield api
    for book in (api._OrderDict, api._TradeDict, api._ProductPropertyDict):
        book.clear()


def counts(api, instrument):
    stats = api.get_order_risk(instrument)
    return stats["order_count"], stats["cancel_count"]


@pytest.mark.parametrize("case", CASES)
def test_reads_follow_the_book(books, case):
    api = books
    change, key, rb, m_count = CASES[case]
    # Read once before the change, so that what was read then must not be kept.
    assert api.get_order_of_trade("t")["order_id"] == "k1"
    assert counts(api, "rb2705") == (3, 2) and counts(api, "m2705")[0] == 1
    change(api._OrderDict)
    for _ in range(2):
        found = api.get_order_of_trade("t")
        assert (found.get("order_id") if found else None) == key
        if key is not None:
            assert found == api._OrderDict[key] and found is not api._OrderDict[key]
        assert counts(api, "rb2705") == rb
        assert counts(api, "m2705")[0] == m_count
