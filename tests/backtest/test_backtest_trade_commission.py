"""Trade commission of a backtest session: what its fills added to the
account, and on seeded trades of options with distinct open, close and
close-today rates the close-today matching, the SHFE flags and rounding."""

import pytest

from orvane.kelchannel import ThreadChan

from backtest_fixtures import ask, future, held_engine, option, order, sessions  # noqa: F401 (fixtures)

# Per lot: open 3.0, close 2.0, close today 0.5, plus money rates on the premium.
RATES = dict(OpenRatioByMoney=0.001, OpenRatioByVolume=3.0, CloseRatioByMoney=0.002, CloseRatioByVolume=2.0,
             CloseTodayRatioByMoney=0.0005, CloseTodayRatioByVolume=0.5)


def infos():
    return {
        "b2601": future("DCE", 0.1, 2), "eb2601": future("DCE", 0.1, 3.5),
        "m2605-C-3000": option("m2605", **RATES),
        "cu2605-P-70000": option("cu2605", kind=2, ExchangeID="SHFE", **RATES),
        "r1": option("r", OpenRatioByMoney=0.0, OpenRatioByVolume=0.125),
        "r2": option("r", OpenRatioByMoney=0.0, OpenRatioByVolume=2.675),
    }


def fee(lots, price, money, volume, multiple=10):
    return lots * (price * multiple * money + volume)


OPEN = lambda lots, price: fee(lots, price, 0.001, 3.0)  # noqa: E731
CLOSE = lambda lots, price: fee(lots, price, 0.002, 2.0)  # noqa: E731
TODAY = lambda lots, price: fee(lots, price, 0.0005, 0.5)  # noqa: E731


def trade(tid, iid, exchange, direction, offset, volume, price, time, date="20260105"):
    return {"TradeID": tid, "InstrumentID": iid, "ExchangeID": exchange, "Direction": direction,
            "OffsetFlag": offset, "Volume": volume, "Price": price, "TradeDate": date, "TradeTime": time}


SEEDED = [
    # the worked example, long side: buy open 3, sell close 2, sell close 2
    trade("1", "m2605-C-3000", "DCE", "0", "0", 3, 100.0, "09:01:00"),
    trade("2", "m2605-C-3000", "DCE", "1", "1", 2, 110.0, "09:02:00"),
    trade("3", "m2605-C-3000", "DCE", "1", "1", 2, 120.0, "09:03:00"),
    # SHFE: the flag decides
    trade("4", "cu2605-P-70000", "SHFE", "1", "0", 2, 50.0, "09:01:00"),
    trade("5", "cu2605-P-70000", "SHFE", "0", "3", 1, 40.0, "09:02:00"),
    trade("6", "cu2605-P-70000", "SHFE", "0", "1", 1, 45.0, "09:03:00"),
    trade("7", "r1", "DCE", "0", "0", 1, 1.0, "09:01:00"),
    trade("8", "r2", "DCE", "0", "0", 1, 1.0, "09:01:00"),
]


@pytest.fixture
def seeded(sessions):
    api, notify = sessions(held_engine(infos()))
    assert notify["ans_queue"].get(timeout=5) is True
    assert api.get_trade_commission() == 0.0  # empty book
    for t in SEEDED:
        api._TradeDict[f"{t['ExchangeID']}_{t['TradeID']}"] = t
    return api, notify


@pytest.mark.parametrize("iid, tid, expected", [
    ("m2605-C-3000", "1", OPEN(3, 100.0)),  # an open alone: its opening fee
    ("m2605-C-3000", "2", TODAY(2, 110.0)),  # C 0, O 3: all close today
    ("m2605-C-3000", "3", TODAY(1, 120.0) + CLOSE(1, 120.0)),  # C 2, O 3: one lot each
    ("m2605-C-3000", "", OPEN(3, 100.0) + TODAY(2, 110.0) + TODAY(1, 120.0) + CLOSE(1, 120.0)),
    ("cu2605-P-70000", "5", TODAY(1, 40.0)),  # "3": the close-today pair
    ("cu2605-P-70000", "6", CLOSE(1, 45.0)),  # "1": the close pair
    ("r1", "", 0.12),  # 0.125
    ("r2", "", 2.67),  # 2.675 lies just below the tie
    ("m2605-C-3000", "9", 0.0),
    ("", "2", 0.0),  # a trade id without an instrument selects nothing
    ("b2601", "", 0.0),
])
def test_seeded_trades(seeded, iid, tid, expected):
    api, notify = seeded
    assert api.get_trade_commission(iid, tid) == round(expected, 2)
    assert ask(api, notify, reqfuncname="get_trade_commission", ReqID="c", InstrumentID=iid, TradeID=tid) \
        == round(expected, 2)


def test_the_whole_book_and_the_matching_rule(seeded):
    api, _ = seeded
    whole = (OPEN(3, 100.0) + TODAY(2, 110.0) + TODAY(1, 120.0) + CLOSE(1, 120.0)
             + OPEN(2, 50.0) + TODAY(1, 40.0) + CLOSE(1, 45.0) + 0.125 + 2.675)
    assert api.get_trade_commission() == round(whole, 2)
    # long side: sell close 2, buy open 2, sell close 2: both closes at the close pair
    pool = {t["TradeID"]: t for t in (trade("1", "x", "DCE", "1", "1", 2, 10.0, "09:01:00"),
                                      trade("2", "x", "DCE", "0", "0", 2, 10.0, "09:02:00"),
                                      trade("3", "x", "DCE", "1", "1", 2, 10.0, "09:03:00"))}
    rates = dict(RATES, StrikeRatioByMoney=0.0, StrikeRatioByVolume=0.0)
    assert api._calculate_trade_commission(pool, "0", "0", "", 10, rates) == 2 * CLOSE(2, 10.0)
    assert api._calculate_trade_commission(pool, "1", "0", "", 10, rates) == 0


def test_an_instrument_missing_from_the_table_fails(seeded):
    api, _ = seeded
    api._TradeDict["X"] = trade("9", "zz", "DCE", "0", "0", 1, 1.0, "09:00:00")
    with pytest.raises(KeyError, match="zz"):
        api.get_trade_commission()


def test_fills_cost_what_they_added_to_the_account(sessions):
    api, notify = sessions(held_engine(infos()), quote_queue=ThreadChan())
    assert notify["ans_queue"].get(timeout=5) is True
    added = {"b2601": 0.0, "eb2601": 0.0}
    for request in (order("b2601", "DCE", "Buy", "Open", 3, 3000.0), order("eb2601", "DCE", "Sell", "Open", 2, 8000.0),
                    order("b2601", "DCE", "Sell", "Close", 1, 3010.0),
                    order("b2601", "DCE", "Sell", "CloseToday", 2, 3020.0),
                    order("eb2601", "DCE", "Buy", "Close", 1, 7990.0)):
        before = api._AccountDict["Commission"]
        assert isinstance(api.insert_order(request), dict)
        added[request["InstrumentID"]] += api._AccountDict["Commission"] - before
    assert added == {"b2601": 12.0, "eb2601": 10.5}
    assert api.get_trade_commission("b2601") == round(added["b2601"], 2)
    assert api.get_trade_commission("eb2601") == round(added["eb2601"], 2)
    assert api.get_trade_commission() == round(added["b2601"] + added["eb2601"], 2)
