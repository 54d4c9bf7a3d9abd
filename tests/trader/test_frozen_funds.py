"""Frozen margin, frozen commission and position margin: against the
simulated broker's own figures for resting opening orders (to the cent),
and over small fixture books on a session that never connects (so nothing
is queried): the pricing rules, combinations priced from their legs, orders
that cannot be priced, and the frame forms."""

import math

import polars as pl
import pytest

from rate_fixtures import LoggedIn, book_order, rate_scenario, scenario_order
from session_probes import log_text

RESTING = [
    scenario_order(31, "a2705", "DCE", "0", "0", 2, 4100.0),
    scenario_order(32, "SR705", "CZCE", "1", "0", 3, 5700.0),
    scenario_order(33, "IF2703", "CFFEX", "1", "0", 1, 4000.0),
    scenario_order(34, "si2705", "GFEX", "0", "0", 1, 10000.0),
    scenario_order(35, "rb2705", "SHFE", "1", "0", 3, 3700.0, "1", traded=1),
    scenario_order(36, "m2709", "DCE", "0", "0", 1, 2900.0),  # no rates cached: queried with block
    scenario_order(37, "m2705-C-3000", "DCE", "1", "0", 2, 120.0),  # sold options
    scenario_order(38, "m2705-P-3000", "DCE", "1", "0", 1, 60.0),
    scenario_order(39, "m2705-C-3100", "DCE", "1", "0", 1, 50.0),
]
BOUGHT = scenario_order(40, "m2705-C-3000", "DCE", "0", "0", 1, 80.0)


@pytest.fixture(scope="module")
def s(tmp_path_factory):
    sc = rate_scenario()
    sc["orders"] += RESTING + [BOUGHT]
    session = LoggedIn(sc, tmp_path_factory.mktemp("frozen_funds"))
    yield session
    session.close()


def test_against_the_brokers_figures(s):
    api, broker = s.api, s.broker
    account = broker.account()
    premium = BOUGHT["VolumeTotal"] * BOUGHT["LimitPrice"] * 10  # a bought option's premium: FrozenCash
    assert account["FrozenCash"] == premium
    assert api.get_frozen_margin(block=True) == pytest.approx(account["FrozenMargin"] + premium, abs=0.005)
    assert api.get_frozen_margin("m2705-C-3000") == 2 * (120.0 * 10 + 2200.0) + premium
    assert api.get_frozen_commission(block=True) == pytest.approx(account["FrozenCommission"], abs=0.005)
    assert api.get_pos_margin() == pytest.approx(account["CurrMargin"], abs=0.005)
    assert s.requests("ReqQryInstrumentMarginRate")[-1].fields["InstrumentID"] == "m2709"


def test_combination_legs_from_the_quote_book_and_by_query(s):
    api, broker = s.api, s.broker
    table = api._ProductPropertyDict
    combination = dict(table["SP a2705&a2709"], InstrumentID="SP jd2705&jd2709")
    orders = dict([book_order("SP a2705&a2709", "DCE", "0", "0", 1, 60.0, ref=91),
                   book_order("SP jd2705&jd2709", "DCE", "0", "0", 1, 60.0, ref=92)])
    with api.data_lock:
        table["SP jd2705&jd2709"] = combination
        api._Quote.update({"SP a2705&a2709": {"InstrumentID": "SP a2705&a2709"},
                           "a2705": {"Volume": 10, "LastPrice": 4150.0, "PreSettlementPrice": 4205.0},
                           "SP jd2705&jd2709": {"InstrumentID": "SP jd2705&jd2709"}})
        api._OrderDict.update(orders)
    try:
        broker.clear_requests()
        # a2709 is missing from the quote book: its snapshot (4160.0, traded) prices the spread with
        # a2705's 4150.0; the combination details' highest rate 0.1, a2705's contract size 10.
        assert api.get_frozen_margin("SP a2705&a2709") == 4160.0 * 10 * 0.1
        assert [r.fields["InstrumentID"] for r in s.requests("ReqQryDepthMarketData")] == ["a2709"]
        # No quote to be had for jd2705: the order is left out, with one line naming it.
        assert api.get_frozen_margin("SP jd2705&jd2709") == 0.0
        assert " -冻结保证金计算略过委托单1_1000_92,合约:SP jd2705&jd2709,原因:无法取得腿行情\n" in log_text(api)
    finally:
        with api.data_lock:
            for key in orders:
                api._OrderDict.pop(key)
            for key in ("SP a2705&a2709", "a2705", "SP jd2705&jd2709"):
                api._Quote.pop(key)
            table.pop("SP jd2705&jd2709")


# --- fixture books -------------------------------------------------------------------------------

MARGINS = {"LongMarginRatioByMoney": 0.1, "ShortMarginRatioByMoney": 0.12, "LongMarginRatioByVolume": 0,
           "ShortMarginRatioByVolume": 5, "LongMarginRatio": 0.08, "ShortMarginRatio": 0.09}
COMMISSIONS = {"OpenRatioByMoney": 0.0001, "OpenRatioByVolume": 1, "CloseRatioByMoney": 0.0002,
               "CloseRatioByVolume": 2, "CloseTodayRatioByMoney": 0.0001, "CloseTodayRatioByVolume": 3}
OPTION_COMMISSIONS = {"OpenRatioByMoney": 0, "OpenRatioByVolume": 1.5, "CloseRatioByMoney": 0,
                      "CloseRatioByVolume": 1.5, "CloseTodayRatioByMoney": 0, "CloseTodayRatioByVolume": 0,
                      "StrikeRatioByMoney": 0, "StrikeRatioByVolume": 1}


def instrument(iid, exchange, multiple, options_type="", **rates):
    return {"InstrumentID": iid, "ExchangeID": exchange, "ProductClass": "1", "VolumeMultiple": multiple,
            "OptionsType": options_type, "LongMarginRatio": 0.08, "ShortMarginRatio": 0.09, **rates}


TABLE = {
    "f1": instrument("f1", "DCE", 10, **MARGINS, **COMMISSIONS),
    "f2": instrument("f2", "DCE", 10, **dict(MARGINS, LongMarginRatioByMoney=math.nan, LongMarginRatioByVolume=1,
                                               ShortMarginRatioByVolume=2)),
    "f3": instrument("f3", "DCE", 5),  # nothing cached
    "f4": instrument("f4", "DCE", 10, **MARGINS),
    "fs": instrument("fs", "SHFE", 5, OpenRatioByMoney=0.00005, OpenRatioByVolume=0.5, CloseRatioByMoney=0.00005,
                     CloseRatioByVolume=1, CloseTodayRatioByMoney=0.0001, CloseTodayRatioByVolume=2),
    "oc": instrument("oc", "DCE", 10, "1", FixedMargin=2000.0, MiniMargin=1000.0, Royalty=0.0, ExchFixedMargin=0.0,
                     ExchMiniMargin=0.0, **OPTION_COMMISSIONS),
    "op": instrument("op", "DCE", 10, 2, FixedMargin=1500.0, MiniMargin=900.0, Royalty=0.0, ExchFixedMargin=0.0,
                     ExchMiniMargin=0.0, **OPTION_COMMISSIONS),
    "SP f1&f4": dict(instrument("SP f1&f4", "DCE", 20), ProductClass="3"),
    "SP f1&f4&f3": dict(instrument("SP f1&f4&f3", "DCE", 20), ProductClass="3"),
    "SP zq&f4": dict(instrument("SP zq&f4", "DCE", 20), ProductClass="3"),
}
QUOTES = {"SP f1&f4": {"Volume": 1, "LastPrice": 20.0, "PreSettlementPrice": 20.0},
          "f1": {"Volume": 5, "LastPrice": 3500.0, "PreSettlementPrice": 3400.0},
          "f4": {"Volume": 0, "LastPrice": math.nan, "PreSettlementPrice": 3480.0}}
DETAILS = {"1": {"CombInstrumentID": "SP f1&f4", "LegID": 0, "MarginRateByMoney": 0.15, "MarginRateByVolume": 0.0},
           "2": {"CombInstrumentID": "SP f1&f4", "LegID": 1, "MarginRateByMoney": 0.11, "MarginRateByVolume": 2.0},
           "3": {"CombInstrumentID": "SP a&b", "LegID": 0, "MarginRateByMoney": 0.5, "MarginRateByVolume": 9.0}}


@pytest.fixture
def books(idle_session):
    api = idle_session

    def fill(orders, details=None):
        with api.data_lock:
            api._ProductPropertyDict.clear()
            api._ProductPropertyDict.update({k: dict(v) for k, v in TABLE.items()})
            api._Quote.clear()
            api._Quote.update({k: dict(v) for k, v in QUOTES.items()})
            api._PositionCombineDetailDict.clear()
            api._PositionCombineDetailDict.update(DETAILS if details is None else details)
            api._OrderDict.clear()
            for n, (iid, exchange, direction, offset, volume, price, *more) in enumerate(orders):
                key, order = book_order(iid, exchange, direction, offset, volume, price, *more, ref=n + 1)
                api._OrderDict[key] = order
            api._OrderData = pl.DataFrame(list(api._OrderDict.values()), infer_schema_length=None)
        return api
    return fill


MARGIN_CASES = [
    ("buy open, 1 of 3 filled", [("f1", "DCE", "0", "0", 3, 3500.0, "1", 1)], 2 * (3500.0 * 10 * 0.1 + 0)),
    ("sell open: short rates", [("f1", "DCE", "1", "0", 1, 3500.0)], 3500.0 * 10 * 0.12 + 5),
    ("close, cancelled, filled", [("f1", "DCE", "0", "1", 1, 3500.0), ("f1", "DCE", "0", "0", 2, 3500.0, "5"),
                                  ("f1", "DCE", "0", "0", 2, 3500.0, "0", 2)], 0.0),
    ("market orders: by volume only", [("f1", "DCE", "1", "0", 1, 0.0), ("f1", "DCE", "1", "0", 2, None),
                                       ("f1", "DCE", "0", "0", 1, None)], 3 * 5.0),
    ("NaN by money: the exchange ratios", [("f2", "DCE", "0", "0", 1, 4000.0), ("f2", "DCE", "1", "0", 1, 4000.0)],
     (4000.0 * 10 * 0.08 + 1) + (4000.0 * 10 * 0.09 + 2)),
    ("bought call: its premium", [("oc", "DCE", "0", "0", 2, 50.0), ("oc", "DCE", "0", "0", 1, None)], 2 * 500.0),
    ("sold put: the seller's margin", [("op", "DCE", "1", "0", 3, 40.0), ("op", "DCE", "1", "0", 1, None)],
     3 * max(400.0 + 1500.0, 900.0) + 1500.0),
    ("combination from its legs", [("SP f1&f4", "DCE", "0", "0", 2, 50.0), ("SP f1&f4", "DCE", "1", "0", 1, 80.0)],
     3 * (3500.0 * 10 * 0.15 + 2.0)),
    ("nothing cached, no blocking", [("f3", "DCE", "0", "0", 4, 100.0)], 0.0),
]


@pytest.mark.parametrize("orders, expected", [c[1:] for c in MARGIN_CASES], ids=[c[0] for c in MARGIN_CASES])
def test_frozen_margin_rules(books, orders, expected):
    api = books(orders)
    assert api.get_frozen_margin() == expected
    assert type(api.get_frozen_margin()) is float


def test_frozen_margin_selection_details_and_the_frame_form(books):
    api = books([("f1", "DCE", "0", "0", 1, 3500.0), ("SP f1&f4", "DCE", "1", "0", 1, 80.0),
                 ("oc", "DCE", "0", "0", 1, 50.0)])
    assert api.get_frozen_margin("f1") == 3500.0
    assert api.get_frozen_margin("f9") == 0.0
    assert api.get_frozen_margin() == 3500.0 + (3500.0 * 10 * 0.15 + 2.0) + 500.0
    # Without combination details: the first leg's rates.
    api = books([("SP f1&f4", "DCE", "0", "0", 2, 50.0), ("SP f1&f4", "DCE", "1", "0", 1, 80.0)], details={})
    assert api.get_frozen_margin() == 2 * (3500.0 * 10 * 0.1 + 0) + (3500.0 * 10 * 0.12 + 5)
    # The frame form agrees where there is no combination.
    api = books([("f1", "DCE", "0", "0", 3, 3500.0, "1", 1), ("f2", "DCE", "1", "0", 1, 4000.0),
                 ("oc", "DCE", "0", "0", 2, 50.0), ("op", "DCE", "1", "0", 3, 40.0)])
    assert api.get_frozen_margin2() == pytest.approx(api.get_frozen_margin(), rel=1e-12)
    assert api.get_frozen_margin2("op") == api.get_frozen_margin("op")


def test_orders_that_cannot_be_priced_are_left_out(books):
    api = books([("zz", "DCE", "0", "0", 1, 10.0), ("SP f1&f4&f3", "DCE", "0", "0", 1, 10.0),
                 ("SP zq&f4", "DCE", "0", "0", 1, 10.0), ("f1", "DCE", "0", "0", 1, 3500.0),
                 ("f1", "DCE", "0", "0", 1, "x")])
    with api.data_lock:
        no_id = dict(api._OrderDict["1_1000_4"], OrderRef="6")
        del no_id["InstrumentID"]
        api._OrderDict["1_1000_6"] = no_id
    assert api.get_frozen_margin() == 3500.0
    assert api.get_frozen_commission() == 3500.0 * 10 * 0.0001 + 1
    log = log_text(api)
    for ref, iid, reason in [(1, "zz", "合约表中无此合约或其合约乘数"), (2, "SP f1&f4&f3", "组合合约不是两腿"),
                             (3, "SP zq&f4", "第一腿不在合约表中")]:
        for what in ("冻结保证金计算", "冻结手续费计算"):
            assert log.count(f" -{what}略过委托单1_1000_{ref},合约:{iid},原因:{reason}\n") == 1, (what, iid)
    assert " -冻结保证金计算略过委托单1_1000_5,合约:f1,原因:TypeError: must be real number, not str\n" in log
    assert " -冻结手续费计算略过委托单1_1000_6,合约:None,原因:合约表中无此合约或其合约乘数\n" in log


COMMISSION_CASES = [
    ("open at the open rates", [("f1", "DCE", "0", "0", 1, 3500.0)], 3500.0 * 10 * 0.0001 + 1),
    ("elsewhere: the larger rates part by part", [("f1", "DCE", "0", "1", 2, 3500.0), ("f1", "DCE", "1", "3", 1, 3500.0)],
     3 * (3500.0 * 10 * 0.0002 + 3)),
    ("SHFE: close today and close", [("fs", "SHFE", "0", "3", 1, 70000.0), ("fs", "SHFE", "0", "1", 1, 70000.0),
                                     ("fs", "SHFE", "1", "4", 1, 70000.0)],
     (70000.0 * 5 * 0.0001 + 2) + 2 * (70000.0 * 5 * 0.00005 + 1)),
    ("filled, cancelled; just sent; partly traded",
     [("f1", "DCE", "0", "0", 5, 3500.0, "0", 5), ("f1", "DCE", "0", "0", 5, 3500.0, "5"),
      ("f1", "DCE", "0", "0", 2, 3500.0, "a"), ("f1", "DCE", "0", "0", 4, 3500.0, "1", 3)],
     3 * (3500.0 * 10 * 0.0001 + 1)),
    ("option rates", [("oc", "DCE", "0", "0", 2, 50.0), ("op", "DCE", "1", "1", 1, 40.0)], 2 * 1.5 + 1.5),
    ("market order: by volume only", [("f1", "DCE", "0", "0", 1, None), ("f1", "DCE", "0", "0", 1, 0.0)], 2.0),
    ("combination: its own size, its first leg's rates", [("SP f1&f4", "DCE", "0", "0", 1, 50.0)],
     50.0 * 20 * 0.0001 + 1),
    ("nothing cached, no blocking", [("f3", "DCE", "0", "0", 4, 100.0)], 0.0),
]


@pytest.mark.parametrize("orders, expected", [c[1:] for c in COMMISSION_CASES], ids=[c[0] for c in COMMISSION_CASES])
def test_frozen_commission_rules(books, orders, expected):
    api = books(orders)
    assert api.get_frozen_commission() == pytest.approx(expected, rel=1e-12)
    if orders[0][0] != "SP f1&f4" and orders[0][5] is not None:
        assert api.get_frozen_commission2() == pytest.approx(expected, rel=1e-12)


def test_frozen_commission_selection_and_the_frame_forms_combination(books):
    api = books([("f1", "DCE", "0", "0", 1, 3500.0), ("SP f1&f4", "DCE", "0", "1", 1, 50.0)])
    assert api.get_frozen_commission("f1") == 3500.0 * 10 * 0.0001 + 1  # not the combination naming it as a leg
    assert api.get_frozen_commission("f9") == 0.0
    # The frame form asks for the combination's own rates, which are not cached: nothing.
    assert api.get_frozen_commission2("SP f1&f4") == 0.0
    assert api.get_frozen_commission("SP f1&f4") == 50.0 * 20 * 0.0002 + 3
    assert books([]).get_frozen_commission() == 0.0 and api.get_frozen_commission2() == 0.0


def test_the_sums_follow_every_change_of_the_books(books):
    """The sums are kept per instrument between calls: each change of an order, of the order
    book or of the instrument's rates, by the session or by a client, shows in the next call."""
    api = books([("f1", "DCE", "0", "0", 2, 3500.0), ("f2", "DCE", "1", "0", 1, 4000.0)])
    f1, f2 = 3500.0 * 10 * 0.1 + 0, 4000.0 * 10 * 0.09 + 2
    commission = 3500.0 * 10 * 0.0001 + 1
    assert api.get_frozen_margin() == 2 * f1 + f2
    assert api.get_frozen_commission("f1") == pytest.approx(2 * commission)
    book, table = api._OrderDict, api._ProductPropertyDict
    steps = [
        (lambda: book["1_1000_1"].update(VolumeTotal=1), f1 + f2, commission),           # a fill in place
        (lambda: book["1_1000_1"].update(OrderStatus="5"), f2, 0.0),                      # ended in place
        (lambda: book.__setitem__("1_1000_9", dict(book["1_1000_1"], OrderRef="9", OrderStatus="3",
                                                   VolumeTotal=2)), 2 * f1 + f2, 2 * commission),  # a new order
        (lambda: table["f1"].update(LongMarginRatioByMoney=0.2, OpenRatioByVolume=2),   # rates merged in place
         2 * (3500.0 * 10 * 0.2) + f2, 2 * (3500.0 * 10 * 0.0001 + 2)),
        (lambda: table.__setitem__("f1", dict(table["f1"], VolumeMultiple=20)),         # a record replaced
         2 * (3500.0 * 20 * 0.2) + f2, 2 * (3500.0 * 20 * 0.0001 + 2)),
        (lambda: book.pop("1_1000_9"), f2, 0.0),                                          # removed
    ]
    for n, (change, margin, commission_f1) in enumerate(steps):
        with api.data_lock:
            change()
        assert api.get_frozen_margin() == pytest.approx(margin, rel=1e-12), n
        assert api.get_frozen_margin() == pytest.approx(margin, rel=1e-12), n  # kept: the same again
        assert api.get_frozen_commission("f1") == pytest.approx(commission_f1, rel=1e-12), n
