"""Order statistics of a backtest session over seeded books: its seven keys,
orders matched by id in both directions, the order-to-trade ratio without
fills by exchange and code, self-trades and repeats."""

import pytest

from backtest_fixtures import ask, future, held_engine, sessions  # noqa: F401 (fixtures)

KEYS = ["cancel_count", "open_volume", "order_count", "self_trade_count", "order_exe", "otr", "repeat"]
EXCHANGES = {"b2601": "DCE", "eb2601": "DCE", "b2601-C-3000": "DCE", "a2601": "DCE", "a2605": "DCE",
             "SP a2601&a2605": "DCE", "rb2605": "SHFE", "sc2603": "INE", "T2603": "CFFEX", "TF2603": "CFFEX",
             "IF2603": "CFFEX", "TA605": "CZCE", "SR605": "CZCE", "si2605": "GFEX", "XX01": "NYMEX"}


def o(iid, status="3", traded=0, offset="0", direction="0", volume=1, price=None):
    o.n += 1
    return {"InstrumentID": iid, "OrderStatus": status, "VolumeTraded": traded, "CombOffsetFlag": offset,
            "Direction": direction, "VolumeTotalOriginal": volume, "LimitPrice": float(o.n) if price is None else price}


o.n = 0


def t(iid, trade_id, direction="0", exchange=None):
    return {"InstrumentID": iid, "ExchangeID": exchange or EXCHANGES[iid], "TradeID": trade_id, "Direction": direction}


@pytest.fixture
def risk(sessions):
    api, notify = sessions(held_engine({iid: future(ex, 0.1, 1) for iid, ex in EXCHANGES.items()}))
    assert notify["ans_queue"].get(timeout=5) is True

    def of(iid, orders=(), trades=()):
        api._OrderDict.clear()
        api._TradeDict.clear()
        api._OrderDict.update({f"0_0_{n}": rec for n, rec in enumerate(orders)})
        api._TradeDict.update({f"t{n}": rec for n, rec in enumerate(trades)})
        stats = api.get_order_risk(iid)
        assert list(stats) == KEYS
        assert ask(api, notify, reqfuncname="get_order_risk", ReqID="r", InstrumentID=iid) == stats
        return stats
    return of


def same(value, expected):
    return value == expected and type(value) is type(expected)


CZCE = [([("101", "0"), ("102", "1"), ("103", "0")], 2), ([("101", "0"), ("103", "1")], 0),
        ([("101", "0"), ("102", "0")], 0), ([(" 102 ", "1"), ("101", "0")], 1)]

CASES = [
    ("filled ratio", "b2601", [o("b2601", "0", 1), o("b2601", "0", 1), o("b2601", "5"), o("b2601", "3")], [],
     dict(order_count=4, cancel_count=1, order_exe=5, open_volume=2, otr=1.5)),
    ("SHFE", "rb2605", [o("rb2605", "5")], [], dict(order_count=1, cancel_count=1, order_exe=2, otr=1)),
    ("INE", "sc2603", [o("sc2603")], [], dict(order_count=1, order_exe=1, otr=1)),
    ("T on CFFEX", "T2603", [o("T2603")], [], dict(order_count=1, order_exe=1, otr=1)),
    ("TF on CFFEX", "TF2603", [o("TF2603")], [], dict(order_count=1, order_exe=1, otr=1)),
    ("T on CZCE", "TA605", [o("TA605")], [], dict(order_count=1, order_exe=1, otr=1)),
    ("CFFEX without T", "IF2603", [o("IF2603")], [], dict(order_count=1, order_exe=1, otr=3)),
    ("CZCE without T", "SR605", [o("SR605")], [], dict(order_count=1, order_exe=1, otr=3)),
    ("GFEX", "si2605", [o("si2605")], [], dict(order_count=1, order_exe=1, otr=3)),
    ("unlisted exchange", "XX01", [o("XX01")], [], dict(order_count=1, order_exe=1, otr=3)),
    ("filled while queueing", "b2601", [o("b2601", "1", 1)], [], dict(order_count=1, order_exe=1, open_volume=1,
                                                                       otr=3)),
    ("repeats", "b2601", [o("b2601", price=5.0), o("b2601", price=5.0), o("b2601", price=5.0),
                          o("b2601", price=6.0), o("b2601", price=5.0, offset="1")], [],
     dict(order_count=5, order_exe=5, otr=3, repeat=2)),
    ("no order of it", "b2601", [o("rb2605")], [t("b2601", "7"), t("b2601", "7")], dict(self_trade_count=1)),
    ("trade ids 7, 7, 8", "b2601", [o("b2601")], [t("b2601", "7"), t("b2601", "7"), t("b2601", "8"),
                                                  t("b2601", "7", exchange="SHFE")],
     dict(order_count=1, order_exe=1, otr=3, self_trade_count=1)),
    ("related ids", "b2601", [o("b2601"), o("b2601-C-3000"), o("eb2601"), o("SP b2601&b2605")],
     [t("eb2601", "1"), t("eb2601", "1"), t("b2601-C-3000", "2"), t("b2601-C-3000", "2")],
     dict(order_count=3, order_exe=3, otr=3)),
    ("a combination's legs", "SP a2601&a2605", [o("a2601"), o("a2605"), o("SP a2601&a2605"), o("a2609")],
     [t("a2601", "1"), t("a2601", "1")], dict(order_count=3, order_exe=3, otr=3)),
] + [(f"CZCE {pairs}", "SR605", [o("SR605", "0", 1)], [t("SR605", i, d) for i, d in pairs],
      dict(order_count=1, order_exe=1, open_volume=1, otr=0.0, self_trade_count=count)) for pairs, count in CZCE]


@pytest.mark.parametrize("iid, orders, trades, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_statistics(risk, iid, orders, trades, expected):
    stats = risk(iid, orders, trades)
    want = dict.fromkeys(KEYS, 0)
    want.update(expected)
    assert all(same(stats[k], want[k]) for k in KEYS), stats


@pytest.mark.parametrize("iid", ["b2601", "nope", ""])
def test_an_empty_order_book_gives_seven_integer_zeros(risk, iid):
    stats = risk(iid, [], [t("b2601", "7"), t("b2601", "7")])
    assert all(same(stats[k], 0) for k in KEYS)


def test_failures(risk):
    with pytest.raises(KeyError, match="nope"):
        risk("nope", [o("b2601")])
    with pytest.raises(ValueError):
        risk("SR605", [o("SR605")], [t("SR605", "101"), t("SR605", "x1")])
