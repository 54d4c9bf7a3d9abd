"""How fills change the detail books: opening margins, the closing passes by
exchange, the combination break-up and the closes of spread orders. The books
are seeded on a logged-in session and the fills handed to its callback as the
CTP library would, for an order filed in the order book."""

import itertools
import time
from functools import partial

import pytest

import position_records
from position_records import comb_key, exchange_of, key, seed
from rate_fixtures import LoggedIn
from session_probes import drain, log_text
from trader_sessions import QUICK_FRONT_INFO, sample_scenario, structure

DAY = "20261215"
EARLIER = "20261210"


def scenario():
    sc = sample_scenario(front_info=QUICK_FRONT_INFO)
    by_id = {i["InstrumentID"]: i for i in sc["instruments"]}

    def like(template, iid, product, **more):
        return dict(by_id[template], InstrumentID=iid, ProductID=product, InstrumentName=iid, **more)
    sc["instruments"] += [
        like("a2705", "jm2705", "jm", LongMarginRatio=0.0625, ShortMarginRatio=0.0625),
        like("a2709", "y2709", "y", VolumeMultiple=20),
        like("SR705", "SR709", "SR"),
        like("rb2705", "rb2710", "rb"),
        like("SP a2705&a2709", "SP a2705&y2709", "SP"),
        like("SP a2705&a2709", "SPD SR705&SR709", "SPD", ExchangeID="CZCE"),
        like("SP a2705&a2709", "SP rb2705&rb2710", "SP", ExchangeID="SHFE"),
    ]
    sc["margin_rates"].update({
        "jm": {"LongMarginRatioByMoney": 0.125, "LongMarginRatioByVolume": 3.0,
               "ShortMarginRatioByMoney": 0.125, "ShortMarginRatioByVolume": 3.0},
        "y": {"LongMarginRatioByMoney": 0.08, "ShortMarginRatioByMoney": 0.09},
    })
    return sc


@pytest.fixture(scope="module")
def s(tmp_path_factory):
    session = LoggedIn(scenario(), tmp_path_factory.mktemp("fill_rules"), quick=True)
    yield session
    session.close()


detail = partial(position_records.detail, day=DAY, open_date=EARLIER)
combination = partial(position_records.combination, day=DAY)


numbers = itertools.count(1)


def fill(s, fills, offset="1", order_instrument=None):
    """Files an order of `fills` [(instrument, direction, volume, price[, trade type])] and hands its trades to
    the session; returns when their batch has pushed them."""
    api, notify = s.api, s.notify
    n = next(numbers)
    first = fills[0]
    instrument = order_instrument or first[0]
    exchange = exchange_of(first[0])
    sysid = f"{9000 + n:>12}"
    traded = sum(f[2] for f in fills if f[0] == first[0])
    order = {"FrontID": 7, "SessionID": 7, "OrderRef": str(n), "order_id": f"7_7_{n}", "InstrumentID": instrument,
             "ExchangeID": exchange, "OrderSysID": sysid, "OrderStatus": "0", "CombOffsetFlag": offset,
             "Direction": first[1], "VolumeTraded": traded, "LimitPrice": first[3]}
    with api.data_lock:
        api._OrderDict[order["order_id"]] = order
    drain(notify["rtn_queue"])
    ids = []
    for i, (iid, direction, volume, price, *kind) in enumerate(fills):
        trade_id = f"{n * 100 + i:>12}"
        ids.append(f"{exchange}_{sysid}_{trade_id}")
        api.OnRtnTrade(structure("TradeField", BrokerID="9999", InvestorID="100001", InstrumentID=iid,
                                 ExchangeID=exchange, OrderSysID=sysid, TradeID=trade_id, Direction=direction,
                                 OffsetFlag=offset, HedgeFlag="1", TradeType=kind[0] if kind else "0", Price=price,
                                 Volume=volume, TradingDay=DAY, SettlementID=1, TradeDate=DAY, TradeTime="09:30:00"))
    deadline = time.monotonic() + 15
    while True:
        message = notify["rtn_queue"].get(timeout=max(deadline - time.monotonic(), 0.01))
        if ids[-1] in message.get("trade", {}):
            assert list(message["trade"]) == ids
            return order


def book(api, d):
    return api._PositionDetailDict[key(d)]


def test_opening_fills(s):
    api = s.api
    seed(api)
    fill(s, [("jm2705", "0", 2, 50.0)], offset="0")
    fill(s, [("SR705", "0", 2, 50.0)], offset="0")
    (jm,) = [d for d in api._PositionDetailDict.values() if d["InstrumentID"] == "jm2705"]
    assert (jm["Margin"], jm["ExchMargin"], jm["TimeFirstVolume"], jm["Volume"]) == (131.0, 62.5, 2, 2)
    assert (jm["MarginRateByMoney"], jm["MarginRateByVolume"], jm["LastSettlementPrice"]) == (0.125, 3.0, 50.0)
    assert list(jm)[:8] == ["BrokerID", "InvestorID", "HedgeFlag", "Direction", "OpenDate", "TradeID", "Volume",
                            "OpenPrice"] and len(jm) == 29 and list(jm)[-1] == "CombInstrumentID"
    (sr,) = [d for d in api._PositionDetailDict.values() if d["InstrumentID"] == "SR705"]
    assert (sr["TimeFirstVolume"], sr["Volume"]) == (0, 2)


# Long details of rb2705 (SHFE) or IF2703 (CFFEX): one opened today, two earlier whose trade ids
# 99 and 100 sort as numbers.
@pytest.mark.parametrize("iid, offset, taken", [
    ("rb2705", "3", "today"),
    ("rb2705", "1", "99"),
    ("rb2705", "4", "99"),
    ("rb2705", "2", "99"),  # a force close takes any date, oldest first
    ("rb2705", "6", "99"),
    ("IF2703", "3", "99"),  # elsewhere a close-today flag takes older details too
])
def test_which_details_a_close_takes(s, iid, offset, taken):
    api = s.api
    details = {"today": detail(iid, "0", "       100", 1, open_date=DAY),
               "100": detail(iid, "0", "       100", 1),
               "99": detail(iid, "0", "        99", 1)}
    seed(api, details.values())
    fill(s, [(iid, "1", 1, 105.0)], offset=offset)
    assert {name: book(api, d)["Volume"] for name, d in details.items()} == {
        name: 0 if name == taken else 1 for name in details}


@pytest.mark.parametrize("direction, open_date, offset, by_date, by_trade", [
    ("0", EARLIER, "1", 60.0, 100.0),
    ("1", EARLIER, "1", -60.0, -100.0),
    ("0", DAY, "3", 100.0, 100.0),
])
def test_close_profit_and_released_margin(s, direction, open_date, offset, by_date, by_trade):
    api = s.api
    d = detail("rb2705", direction, "1", 5, open_date=open_date, Margin=5000.0, ExchMargin=4000.0,
               PositionProfitByDate=50.0)
    seed(api, [d])
    fill(s, [("rb2705", "1" if direction == "0" else "0", 2, 105.0)], offset=offset)
    r = book(api, d)
    assert (r["Volume"], r["Margin"], r["ExchMargin"], r["SettlementPrice"]) == (3, 3000.0, 2400.0, 105.0)
    assert (r["CloseProfitByDate"], r["CloseProfitByTrade"], r["PositionProfitByDate"]) == (by_date, by_trade, 30.0)


@pytest.mark.parametrize("iid, after", [
    # DCE: pass 1 books profits on TimeFirstVolume, pass 2 releases margin on Volume
    ("a2705", dict(TimeFirstVolume=1, Volume=1, Margin=1000.0, CloseProfitByDate=60.0, PositionProfitByDate=10.0)),
    # CZCE: pass 2 alone, profits booked
    ("SR705", dict(TimeFirstVolume=0, Volume=1, Margin=1000.0, CloseProfitByDate=60.0, PositionProfitByDate=10.0)),
    # an option gives up volume and margin but books no profit
    ("m2705-C-3000", dict(TimeFirstVolume=1, Volume=1, Margin=1000.0, CloseProfitByDate=0.0,
                          PositionProfitByDate=30.0)),
])
def test_two_counters_and_profits_by_exchange(s, iid, after):
    api = s.api
    d = detail(iid, "0", "1", 3, Margin=3000.0, PositionProfitByDate=30.0)
    seed(api, [d])
    fill(s, [(iid, "1", 2, 105.0)])
    r = book(api, d)
    assert {k: r[k] for k in after} == after and r["SettlementPrice"] == 105.0


def test_a_close_reaching_a_combination_breaks_up_its_other_leg(s):
    api = s.api
    plain = detail("a2705", "0", "10", 3)
    leg = detail("a2705", "0", "20", 4, open_date="20261211", trade_type="4")
    other = detail("y2709", "1", "21", 4, open_date="20261211", trade_type="4", OpenPrice=200.0,
                   CloseProfitByDate=100.0)
    c0 = combination("           7", "SP a2705&y2709", 0, leg, 4, margin=4000.0, exch=3200.0)
    c1 = combination("           7", "SP a2705&y2709", 1, other, 4)
    seed(api, [plain, leg, other], [c0, c1])
    assert "ShortMarginRatioByMoney" not in api._ProductPropertyDict["y2709"]  # fetched by the fill
    fill(s, [("a2705", "1", 5, 105.0)])

    combs = api._PositionCombineDetailDict
    assert (combs[comb_key(c0)]["TotalAmt"], combs[comb_key(c0)]["Margin"], combs[comb_key(c0)]["ExchMargin"]) == (
        2, 2000.0, 1600.0)
    assert combs[comb_key(c1)]["TotalAmt"] == 2
    assert (book(api, leg)["Volume"], book(api, leg)["TimeFirstVolume"], book(api, plain)["Volume"]) == (2, 2, 0)
    # Close profit for the 5 contracts the fill closed, once each: 3 plain, 2 of the leg.
    closed = sum(r["CloseProfitByDate"] for r in (book(api, plain), book(api, leg)))
    assert closed == 5 * (105.0 - 102.0) * 10
    broken = api._PositionDetailDict["y2709" + "20261211" + "1" + "21" + "0"]
    assert (broken["Volume"], broken["TradeType"], broken["TimeFirstVolume"]) == (2, "0", 0)
    assert api._ProductPropertyDict["y2709"]["ShortMarginRatioByMoney"] == 0.09
    assert broken["Margin"] == (200.0 * 20 * 0.09 + 0.0) * 2  # the leg's own rates and multiplier
    # DCE moves no profit with the contracts: the leg detail keeps all of it.
    assert (book(api, other)["Volume"], book(api, other)["CloseProfitByDate"], broken["CloseProfitByDate"]) == (
        2, 100.0, 0.0)


def test_a_detail_whose_comparison_empties_the_detail_book(s):
    """A close walking details whose InstrumentID compares by running code that empties the detail book: the
    walk goes on over the records it met, and the book is left as that code left it."""
    api = s.api
    armed = []

    class Emptying(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            if armed == [True]:
                armed.append("emptied")
                api._PositionDetailDict.clear()
            return str.__eq__(self, other)

    # the records only the book holds
    seed(api, [detail(Emptying("a2705"), "0", trade_id, 1) for trade_id in ("81", "82")])
    own = api.get_position

    def get_position(*args, **kw):  # the fill's set-up done: the walks of its close come next
        found = own(*args, **kw)
        if not armed:
            armed.append(True)
        return found
    api.get_position = get_position
    try:
        fill(s, [("a2705", "1", 2, 105.0)])
    finally:
        del api.get_position
    assert armed == [True, "emptied"] and len(api._PositionDetailDict) == 0


@pytest.mark.parametrize("legs, kept, moved", [
    (("a2705", "y2709", "SP a2705&y2709"), 100.0, 0.0),
    (("SR705", "SR709", "SPD SR705&SR709"), 50.0, 50.0),
])
def test_profits_of_broken_out_contracts(s, legs, kept, moved):
    api = s.api
    first, second, comb_id = legs
    leg = detail(first, "0", "30", 4, trade_type="4")
    other = detail(second, "1", "31", 4, trade_type="4", CloseProfitByDate=100.0)
    seed(api, [leg, other], [combination("8", comb_id, 0, leg, 4), combination("8", comb_id, 1, other, 4)])
    fill(s, [(first, "1", 2, 105.0)])
    broken = api._PositionDetailDict[key(dict(other, TradeType="0"))]
    assert (book(api, other)["CloseProfitByDate"], broken["CloseProfitByDate"], broken["Volume"]) == (kept, moved, 2)


def combined(api, comtrade_id):
    """The combined contracts of each leg of a combination."""
    held = [0, 0]
    for c in api._PositionCombineDetailDict.values():
        if c["ComTradeID"] == comtrade_id:
            held[c["LegID"]] += c["TotalAmt"]
    return held


def test_interleaved_combinations_end_balanced(s):
    api = s.api
    one_a = detail("a2705", "0", "31", 1, open_date="20261211", trade_type="4")
    one_b = detail("a2705", "0", "33", 1, open_date="20261213", trade_type="4")
    one_y = detail("y2709", "1", "32", 2, open_date="20261211", trade_type="4")
    two_a = detail("a2705", "0", "41", 2, open_date="20261212", trade_type="4")
    two_y = detail("y2709", "1", "42", 2, open_date="20261212", trade_type="4")
    combs = [combination("1", "SP a2705&y2709", 0, one_a, 1), combination("1", "SP a2705&y2709", 0, one_b, 1),
             combination("1", "SP a2705&y2709", 1, one_y, 2), combination("2", "SP a2705&y2709", 0, two_a, 2),
             combination("2", "SP a2705&y2709", 1, two_y, 2)]
    seed(api, [one_a, one_b, one_y, two_a, two_y], combs)
    fill(s, [("a2705", "1", 2, 105.0)])
    assert combined(api, "1") == [1, 1] and combined(api, "2") == [1, 1]


def spread_position(comb_id, first, second, amount=5):
    leg1 = detail(first, "0", "50", amount, trade_type="4")
    leg2 = detail(second, "1", "51", amount, trade_type="4")
    combs = [combination("9", comb_id, 0, leg1, amount, 5000.0, 4000.0),
             combination("9", comb_id, 1, leg2, amount, 5000.0, 4000.0)]
    return leg1, leg2, combs


@pytest.mark.parametrize("comb_id, first, second", [
    ("SP a2705&a2709", "a2705", "a2709"),      # DCE: own combination of each leg, then the break-up
    ("SPD SR705&SR709", "SR705", "SR709"),     # CZCE: leg 1, its break-up, then leg 2 from what it left
])
def test_spread_close_of_a_combined_position(s, comb_id, first, second):
    api = s.api
    leg1, leg2, combs = spread_position(comb_id, first, second)
    seed(api, [leg1, leg2], combs)
    fill(s, [(first, "1", 2, 105.0, "4"), (second, "0", 2, 90.0, "4")], order_instrument=comb_id)
    for c in combs:
        r = api._PositionCombineDetailDict[comb_key(c)]
        assert (r["TotalAmt"], r["Margin"], r["ExchMargin"]) == (3, 3000.0, 2400.0)
    r = book(api, leg1)
    assert (r["Volume"], r["Margin"], r["ExchMargin"], r["SettlementPrice"]) == (3, 0.0, 0.0, 105.0)
    assert r["CloseProfitByDate"] == 2 * (105.0 - 102.0) * 10  # 2 contracts, booked once
    r = book(api, leg2)
    assert (r["Volume"], r["Margin"], r["ExchMargin"]) == (3, 0.0, 0.0)
    if first == "a2705":
        assert (r["SettlementPrice"], r["CloseProfitByDate"]) == (90.0, 2 * (102.0 - 90.0) * 10)
    else:  # leg 1's break-up moved leg 2's 2 contracts out; leg 2's close took them there
        broken = api._PositionDetailDict[key(dict(leg2, TradeType="0"))]
        assert (broken["Volume"], broken["Margin"], broken["SettlementPrice"]) == (0, 0.0, 90.0)
        assert broken["CloseProfitByDate"] == 2 * (102.0 - 90.0) * 10


def test_an_shfe_spread_close_lowers_leg_2_too(s):
    api = s.api
    leg1 = detail("rb2705", "0", "60", 2, trade_type="4")
    leg2 = detail("rb2710", "1", "61", 2, trade_type="4")
    seed(api, [leg1, leg2])
    fill(s, [("rb2705", "1", 1, 105.0, "4"), ("rb2710", "0", 1, 95.0, "4")], order_instrument="SP rb2705&rb2710")
    assert (book(api, leg1)["Volume"], book(api, leg2)["Volume"]) == (1, 1)
    assert book(api, leg2)["CloseProfitByDate"] == 1 * (102.0 - 95.0) * 10


def test_a_combination_record_without_its_leg_detail(s):
    api = s.api
    leg = detail("a2705", "0", "70", 2, trade_type="4")
    other = detail("y2709", "1", "71", 2, trade_type="4", Volume=0, TimeFirstVolume=0, CloseProfitByDate=40.0)
    c0 = combination("12", "SP a2705&y2709", 0, leg, 2, margin=2000.0, exch=1600.0)
    c1 = combination("12", "SP a2705&y2709", 1, other, 2)
    seed(api, [other], [c0, c1])  # leg 1's detail is missing, leg 2's holds no volume
    fill(s, [("a2705", "1", 1, 105.0)])
    combs = api._PositionCombineDetailDict
    assert (combs[comb_key(c0)]["TotalAmt"], combs[comb_key(c0)]["Margin"], combs[comb_key(c1)]["TotalAmt"]) == (
        1, 1000.0, 1)
    broken = api._PositionDetailDict[key(dict(other, TradeType="0"))]
    assert (broken["Volume"], broken["CloseProfitByDate"], book(api, other)["Volume"]) == (1, 0.0, 0)
    assert "组合持仓明细没有对应的腿持仓明细" in log_text(api)


def first(ds):
    return next(iter(ds.values()))


# What a client or another thread does to the detail book between two fills.
ACCOUNT_EDITS = {
    "a detail's profits edited in place": lambda ds: first(ds).update(CloseProfitByDate=12.5,
                                                                      PositionProfitByDate=-3.0),
    "a detail added": lambda ds: ds.__setitem__("extra", dict(first(ds), TradeID="77", CloseProfitByDate=4.0,
                                                              PositionProfitByTrade=2.25)),
    "a detail removed": lambda ds: ds.pop(next(iter(ds))),
    "a detail closed in place": lambda ds: first(ds).update(Volume=0, CloseProfitByDate=-1.5),
    "a detail replaced": lambda ds: ds.__setitem__(next(iter(ds)), dict(first(ds), PositionProfitByDate=6.0)),
}


@pytest.mark.parametrize("edit", ACCOUNT_EDITS.values(), ids=ACCOUNT_EDITS.keys())
def test_the_account_after_a_fill_follows_the_detail_book(s, edit):
    """The account's sums over the details after a fill are those of the book as it then stands."""
    api = s.api
    # Each fill re-queries the account, and the broker's answer replaces these sums: the answers are held back
    # while the test looks at them.
    s.broker.set_fault("delays", {"ReqQryTradingAccount": 3600.0})
    try:
        asked = len(s.requests("ReqQryTradingAccount"))
        seed(api, [detail("rb2705", "0", "1", 2, PositionProfitByDate=1.0, PositionProfitByTrade=1.5),
                   detail("jm2705", "1", "2", 1, CloseProfitByDate=0.5)], stamp=0.0)
        fill(s, [("jm2705", "0", 1, 50.0)], offset="0")
        # The query sender asks one query at a time, once the answers before it are handled: when a query asked
        # under the fault reaches the broker, no answer of an earlier one is still to come.
        s.broker.wait_for_request("ReqQryTradingAccount", asked + 1, timeout=15)
        with api.data_lock:
            edit(api._PositionDetailDict)
        fill(s, [("jm2705", "0", 1, 51.0)], offset="0")
        with api.data_lock:
            close = position = floating = 0.0
            for d in api._PositionDetailDict.values():
                close += d["CloseProfitByDate"]
                if d["Volume"] > 0:
                    position += d["PositionProfitByDate"]
                    floating += d["PositionProfitByTrade"]
            account = dict(api._AccountDict)
    finally:
        s.broker.clear_fault("delays")
        s.broker.deliver_delayed()
    assert (account["CloseProfit"], account["PositionProfit"], account["float_profit"]) == (close, position, floating)
