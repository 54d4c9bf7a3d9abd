"""The backtest's lookups, sort, commission, statistics, frame views,
catalogue and option selection run the trading session's rules: one table of cases gives equal results on a
live session and on a backtest session holding the same seeded books, and
each difference the backtest keeps has a case of its own."""

import copy

import polars as pl
import pytest

import orvane.libs.fxlink as fx
from orvane.kelchannel import ThreadChan

from backtest_fixtures import Sessions, future, held_engine, option, stop_workers

RATES = dict(OpenRatioByMoney=0.001, OpenRatioByVolume=3.0, CloseRatioByMoney=0.002, CloseRatioByVolume=2.0,
             CloseTodayRatioByMoney=0.0005, CloseTodayRatioByVolume=0.5, StrikeRatioByMoney=0.0,
             StrikeRatioByVolume=0.0)


def entry(record, iid):
    return dict(record, InstrumentID=iid, UnderlyingInstrID=record.get("UnderlyingInstrID", ""))


TABLE = {iid: entry(record, iid) for iid, record in {
    "b2601": future("DCE", 0.1, 2), "eb2601": future("DCE", 0.1, 2), "a2601": future("DCE", 0.1, 2),
    "a2605": future("DCE", 0.1, 2), "SP a2601&a2605": dict(future("DCE", 0.1, 2), ProductClass="3"),
    "rb2605": future("SHFE", 0.1, 2), "TA605": future("CZCE", 0.1, 2),
    "m2605": future("DCE", 0.1, 2), "m2605-C-3000": option("m2605", **RATES),
    "m2605-P-2900": option("m2605", kind="2", strike=2900.0, **RATES),
    "cu2605-P-70000": option("cu2605", kind="2", ExchangeID="SHFE", **RATES),
}.items()}


def o(ref, iid, status, direction, offset, volume, traded, sys_id, memo="", price=100.0, exchange="DCE"):
    return f"1_1_{ref}", {"InstrumentID": iid, "ExchangeID": exchange, "OrderRef": str(ref), "OrderStatus": status,
                          "Direction": direction, "CombOffsetFlag": offset, "VolumeTotalOriginal": volume,
                          "VolumeTraded": traded, "VolumeTotal": volume - traded, "LimitPrice": price,
                          "OrderSysID": sys_id, "OrderMemo": memo}


def t(tid, iid, direction, offset, volume, price, time, sys_id="", exchange="DCE", date="20260105"):
    return f"{exchange}_{sys_id}_{tid}", {"TradeID": tid, "InstrumentID": iid, "ExchangeID": exchange,
                                          "Direction": direction, "OffsetFlag": offset, "Volume": volume,
                                          "Price": price, "TradeDate": date, "TradeTime": time, "OrderSysID": sys_id}


ORDERS = dict([
    o(1, "b2601", "0", "0", "0", 2, 2, "s1"),
    o(2, "b2601", "3", "1", "1", 1, 0, "s2", memo="grid"),
    o(3, "b2601", "5", "0", "0", 1, 0, "s3", price=99.0),
    o(4, "b2601-C-3000", "0", "0", "0", 1, 1, "s4"),
    o(5, "eb2601", "0", "1", "0", 1, 1, "s5"),
    o(6, "a2601", "4", "0", "0", 1, 0, "s6"),
    o(7, "m2605-P-2900", "4", "1", "0", 1, 0, "s7"),
    o(8, "rb2605", "5", "0", "0", 1, 0, "s8", exchange="SHFE"),
    o(9, "TA605", "3", "0", "0", 1, 0, "s9", exchange="CZCE"),
    o(10, "b2601", "0", "0", "0", 2, 2, "s1"),  # the same system id as order 1
])
TRADES = dict([
    t("1", "b2601", "0", "0", 2, 3000.0, "09:01:00", "s1"),
    t("  12", "b2601", "0", "0", 2, 3000.0, "09:01:00", "s1"),
    t("3", "b2601", "0", "0", 2, 3000.0, "09:01:00", "s1"),
    # the worked example: buy open 3, sell close 2, sell close 2
    t("21", "m2605-C-3000", "0", "0", 3, 100.0, "09:01:00", "s21"),
    t("22", "m2605-C-3000", "1", "1", 2, 110.0, "09:02:00", "s22"),
    t("23", "m2605-C-3000", "1", "1", 2, 120.0, "09:03:00", "s23"),
    t("31", "cu2605-P-70000", "1", "0", 2, 50.0, "09:01:00", "s31", exchange="SHFE"),
    t("32", "cu2605-P-70000", "0", "3", 1, 40.0, "09:02:00", "s32", exchange="SHFE"),
    t("33", "cu2605-P-70000", "0", "1", 1, 45.0, "09:03:00", "s33", exchange="SHFE"),
])

DETAILS = pl.DataFrame({
    "InstrumentID": ["m2605", "rb2605", "m2605", "m2605"], "OpenPrice": [100.0, 3000.0, 98.0, 90.0],
    "LastSettlementPrice": [99.0, 3000.0, 100.0, 95.0], "Volume": [2, 1, 1, 0], "Direction": ["0", "0", "1", "0"],
    "OpenDate": ["20260105", "20260105", "20260102", "20260102"], "PositionProfitByDate": [0.0, 7.0, 0.0, 4.0],
    "PositionProfitByTrade": [0.0, 11.0, 0.0, 4.0]})


TIMED = pl.DataFrame({"TradeDate": ["20260106", "20260105", "20260105"],
                      "TradeTime": ["09:00:00", "22:31:49", None], "datetime": [1, 2, 3]})


def listing(iid, exchange, product, kind, expire, days, phase="1", options_type="", underlying="", strike=0.0):
    return {"InstrumentID": iid, "ExchangeID": exchange, "ProductID": product, "ProductClass": kind,
            "OptionsType": options_type, "InstLifePhase": phase, "UnderlyingInstrID": underlying,
            "ExpireDate": expire, "expire_rest_days": days, "StrikePrice": strike}


def strikes(letter, code, expire, days):
    return [listing(f"m2605-{letter}-{k}", "DCE", "m", "2", expire, days, options_type=code, underlying="m2605",
                    strike=float(k)) for k in (5200, 5000, 5400, 5100, 5300)]


# The instrument frame of the catalogue cases, built from its columns.
LISTINGS = [
    listing("rb2605", "SHFE", "rb", "1", "20260515", 130), listing("rb2512", "SHFE", "rb", "1", "20251215", -3),
    listing("rb2701", "SHFE", "rb", "1", "20270115", 380, phase="3"),
    listing("m2605", "DCE", "m", "1", "20260514", 129), listing("m2609", "DCE", "m", "1", "20260914", 250),
    listing("SP m2605&m2609", "DCE", "m", "3", "20260513", 128),
    *strikes("C", "1", "20260409", 94), *strikes("P", "2", "20260409", 94), *strikes("W", "1", "20260312", 66),
    listing("m2605-C-5500", "DCE", "m", "2", "20260409", 94, phase="3", options_type="1", underlying="m2605",
            strike=5500.0),
]
INSTRUMENTS = pl.DataFrame({name: [row[name] for row in LISTINGS] for name in LISTINGS[0]})


def seed(api):
    api._ProductPropertyDict.update(copy.deepcopy(TABLE))
    api._ProductPropertyData = INSTRUMENTS
    api._OrderDict.clear()
    api._OrderDict.update(copy.deepcopy(ORDERS))
    api._OrderDict["1_1_1"]["trades_list"] = []
    api._TradeDict.clear()
    api._TradeDict.update(copy.deepcopy(TRADES))
    return api


@pytest.fixture(scope="module")
def live(silent_front, tmp_path_factory):
    """A trading session that never logs in: its books are the seeded ones."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(fx.TraderApi, "_connect_wait", 3600.0)
        api = fx.TraderApi("9999", "100001", "pw", AuthCode="0000000000000000", TradeFrontAddr=silent_front.address,
                           Reqqueue=ThreadChan(), Orderqueue=ThreadChan(),
                           flowfile=str(tmp_path_factory.mktemp("live")))
        yield api
        api.Release()


@pytest.fixture(scope="module")
def backtest(tmp_path_factory):
    made = Sessions(tmp_path_factory.mktemp("backtest"))
    api, notify = made(held_engine({iid: dict(e) for iid, e in TABLE.items()}))
    assert notify["ans_queue"].get(timeout=5) is True
    yield api
    stop_workers(api)


@pytest.fixture
def both(live, backtest):
    return seed(live), seed(backtest)


def outcome(call, api):
    """What a case gives: its value, or the type of what it raised."""
    try:
        return call(api)
    except Exception as e:  # noqa: BLE001 (the type is the outcome)
        return type(e)


def refs(records):
    return [r["OrderRef"] for r in records]


def marked(api):
    api._PositionDetailData = DETAILS
    api._AccountDict["PositionProfit"] = api._AccountDict["float_profit"] = -1.0
    api._calculate_positiondetail({"InstrumentID": "m2605"}, 10, 105.0, pl.col("Volume") > 0,
                                  api.filter_with_auto_cast(DETAILS, "OpenDate", 20260105),
                                  pl.col("Direction") == "0")
    return (api._PositionDetailData.to_dict(as_series=False), api._AccountDict["PositionProfit"],
            api._AccountDict["float_profit"])


def kept(condition, frame=DETAILS):
    return frame.filter(condition)["OpenPrice"].to_list()


INT_DATES = DETAILS.with_columns(pl.col("OpenDate").cast(pl.Int64))


SIDE = {k: v for k, v in TRADES.items() if v["InstrumentID"] == "m2605-C-3000"}


def listed(*args):
    return lambda a: a.get_symbols_info(*args).to_dict(as_series=False)


def chains(kind):
    return lambda a: [g.to_dict(as_series=False) for g in a.get_symbol_option("m2605", kind)]


def ids(*args):
    return lambda a: a.get_symbols_info(*args)["InstrumentID"].to_list()


def without_columns(a):
    a._ProductPropertyData = INSTRUMENTS.select("InstrumentID", "ExpireDate")
    return a.get_symbols_info("", "DCE").shape, a.get_symbol_option("m2605", "CALL")


CALLS = INSTRUMENTS.filter(pl.col("InstrumentID").str.starts_with("m2605-C-"), pl.col("InstLifePhase") == "1")
PUTS = INSTRUMENTS.filter(pl.col("InstrumentID").str.starts_with("m2605-P-"))
# (price, level) of the option selection's worked table and its edges
PICKS = [(5230, 0), (5250, 0), (5300, 0), (5230, 1), (5230, -1), (5230, -2), (5230, -3), (5230, 3), (5500, 0),
         (4900, 0), (4900, 2)]
GROUPS = {"calls": CALLS, "puts": PUTS, "calls in table order": CALLS.reverse(), "one row": CALLS.head(1),
          "no row": CALLS.clear(), "calls and puts": pl.concat([CALLS, PUTS])}

SHARED = {
    "orders of an instrument, finished, open": lambda a: refs(a.get_symbol_order("b2601", "Finished", "Open")),
    "alive orders": lambda a: refs(a.get_symbol_order("", "Alive")),
    "closing orders": lambda a: refs(a.get_symbol_order(CombOffsetFlag="Close")),
    "a memo": lambda a: refs(a.get_symbol_order(OrderMemo="grid")),
    "a status word in lower case": lambda a: a.get_symbol_order("", "finished"),
    "trades of an instrument": lambda a: a.get_symbol_trade("b2601"),
    "the first order of a trade": lambda a: a.get_order_of_trade("DCE_s1_1")["OrderRef"],
    "an unknown trade": lambda a: a.get_order_of_trade("nope"),
    "trade sort": lambda a: [r["TradeID"] for r in a.sort_by_datetime_and_tradeid(list(TRADES.values()), "trade")],
    "commission, worked example": lambda a: [a.get_trade_commission("m2605-C-3000", i) for i in ("21", "22", "23")],
    "commission, SHFE flags": lambda a: [a.get_trade_commission("cu2605-P-70000", i) for i in ("32", "33")],
    "commission, both options": lambda a: a.get_trade_commission("m2605-C-3000") + a.get_trade_commission(
        "cu2605-P-70000"),
    "commission, trade id alone": lambda a: a.get_trade_commission("", "22"),
    "close-today matching": lambda a: a._calculate_trade_commission(SIDE, "0", "0", "", 10, RATES),
    "statistics of a future": lambda a: list(a.get_order_risk("b2601").items())[:7],
    "statistics of an unknown code": lambda a: a.get_order_risk("nope"),
    "typed filter, text to integer": lambda a: kept(a.filter_with_auto_cast(INT_DATES, "OpenDate", "20260105"),
                                                    INT_DATES),
    "typed filter, unconvertible value": lambda a: kept(a.filter_with_auto_cast(DETAILS, "Volume", "x", ">")),
    "typed filter, empty frame": lambda a: kept(a.filter_with_auto_cast(DETAILS.clear(), "none", 1, "=")),
    "typed filter, bad operator": lambda a: a.filter_with_auto_cast(DETAILS, "Volume", 1, "="),
    "profit frame": marked,
    "sort by date and time": lambda a: a.sort_by_datetime(TIMED).to_dict(as_series=False),
    "sort by date": lambda a: a.sort_by_date(DETAILS, "OpenDate").to_dict(as_series=False),
    "stacking": lambda a: a.align_and_vstack(DETAILS.select("Volume"), DETAILS).to_dict(as_series=False),
    "catalogue, unfiltered": listed(),
    "catalogue, futures of a product": listed("m", "", "Future"),
    "catalogue, an exchange": listed("", "DCE"),
    "catalogue, combinations": listed("", "", "Combination"),
    "catalogue, calls": listed("", "", "Option", "CALL"),
    "catalogue, puts of a product": listed("m", "", "Option", "PUT"),
    "catalogue, a class name in lower case": listed("m", "", "future"),
    "catalogue, a frame without the columns": without_columns,
    "symbol info of an unknown id": lambda a: a.get_symbol_info("nope"),
    "option chains, calls": chains("CALL"),
    "option chains, both types": chains(""),
    "option chains, an underlying without options": lambda a: a.get_symbol_option("rb2605", "PUT"),
    **{f"option selection, {name}": (lambda g: lambda a: [a.get_option(p, n, g) for p, n in PICKS])(group)
       for name, group in GROUPS.items()},
}


@pytest.mark.parametrize("case", SHARED)
def test_shared_rules_give_equal_results(both, case):
    live, backtest = both
    expected = outcome(SHARED[case], live)
    assert outcome(SHARED[case], backtest) == expected
    assert not (isinstance(expected, type) and case not in ("statistics of an unknown code", "typed filter, bad operator",
                                                            "symbol info of an unknown id"))


def combination_details():
    return [{"CombInstrumentID": "SP m2605&m2609", "OpenDate": "20260102", "TradeID": "1", "ComTradeID": "1"},
            {"CombInstrumentID": "SPC m2605&y2605", "OpenDate": "20260105", "TradeID": "1", "ComTradeID": "2"}]


def stats(asked):
    """order_count, otr and the type of otr."""
    def call(a):
        risk = a.get_order_risk(asked)
        return risk["order_count"], risk["otr"], type(risk["otr"])
    return call


# case -> (call, the trading session's result, the backtest's)
DIFFERENT = {
    "fourth argument: Direction or OrderMemo": (lambda a: refs(a.get_symbol_order("", "", "", "grid")), [], ["2"]),
    "a Direction filter": (lambda a: refs(a.get_symbol_order(Direction="Sell")), ["2", "5", "7"], TypeError),
    "the order of an id": (lambda a: a.get_id_order("", "1_1_1") is a._OrderDict["1_1_1"], False, True),
    "the trades of an order": (lambda a: a.get_trade_of_order("1_1_1") is a._OrderDict["1_1_1"]["trades_list"],
                               False, True),
    "the trades of an unknown order": (lambda a: a.get_trade_of_order("nope"), [], KeyError),
    "frame forms": (lambda a: [hasattr(a, n) for n in ("get_symbol_order2", "get_trade_of_order2",
                                                       "get_order_risk2", "get_trade_commission2")],
                    [True] * 4, [False] * 4),
    "statistics keys": (lambda a: len(a.get_order_risk("b2601")), 9, 7),
    "statistics of a combination": (stats("SP a2601&a2605"), (0, 0, int), (1, 3, int)),
    "statistics of an option": (stats("m2605-C-3000"), (1, 3, int), (0, 0, int)),
    "statistics without fills on SHFE": (stats("rb2605"), (1, 1.0, float), (1, 1, int)),
    "statistics without fills of a code with T": (stats("TA605"), (1, 3, int), (1, 1, int)),
    "combination sort": (lambda a: [d["ComTradeID"] for d in a.sort_by_datetime_and_tradeid(
        combination_details(), "pos_combin")], ["2", "1"], ["1", "2"]),
    "a trade date held as a number": (lambda a: len(a.sort_by_datetime_and_tradeid(
        [dict(TRADES["DCE_s1_1"], TradeDate=20260105)], "trade")), TypeError, 1),
    "a frame without rows sorted by date": (
        lambda a: str(a.sort_by_date(DETAILS.clear(), "OpenDate").schema["OpenDate"]), "String", "Date"),
    "catalogue, a listing without rows": (
        lambda a: str(a.get_symbols_info("zz").schema["ExpireDate"]), "String", "Date"),
    "catalogue, an expired listed instrument": (ids("rb"), ["rb2605"], ["rb2512", "rb2605"]),
    "catalogue, expiry bounds": (lambda a: a.get_symbols_info("m", "", "", "", 94, 129)["InstrumentID"].to_list(),
                                 ["m2605-C-5200", "m2605-C-5000", "m2605-C-5400", "m2605-C-5100", "m2605-C-5300",
                                  "m2605-P-5200", "m2605-P-5000", "m2605-P-5400", "m2605-P-5100", "m2605-P-5300",
                                  "SP m2605&m2609", "m2605"], TypeError),
    "catalogue, a list of products": (ids(["rb", "zz"], "", "Future"), ["rb2605"], pl.exceptions.InvalidOperationError),
    "catalogue, an option class without a type": (
        ids("m", "", "Option"), [f"m2605-W-{k}" for k in (5200, 5000, 5400, 5100, 5300)] + [
            f"m2605-{c}-{k}" for c in "CP" for k in (5200, 5000, 5400, 5100, 5300)] + ["m2605-C-5500"],
        [f"m2605-W-{k}" for k in (5200, 5000, 5400, 5100, 5300)] + [
            f"m2605-{c}-{k}" for c in "CP" for k in (5200, 5000, 5400, 5100, 5300)] + [
            "SP m2605&m2609", "m2605", "m2609"]),
    "catalogue, an option type with the combination class": (
        ids("", "", "Combination", "CALL"), [f"m2605-W-{k}" for k in (5200, 5000, 5400, 5100, 5300)] + [
            f"m2605-C-{k}" for k in (5200, 5000, 5400, 5100, 5300)], ["SP m2605&m2609"]),
    "catalogue, an option type without the class": (
        lambda a: a.get_symbols_info("", "", "", "CALL").height, 10, INSTRUMENTS.height),
    "symbol info, the entry or a copy": (lambda a: a.get_symbol_info("m2605") is a._ProductPropertyDict["m2605"],
                                         False, True),
    "symbol info of a list": (lambda a: [r["InstrumentID"] for r in a.get_symbol_info(["m2605", "nope"])],
                              ["m2605"], TypeError),
}


@pytest.mark.parametrize("case", DIFFERENT)
def test_each_kept_difference(both, case):
    call, live_result, backtest_result = DIFFERENT[case]
    live, backtest = both
    live._ProductPropertyDict.update({"m2609": entry(future("DCE", 0.1, 2), "m2609"),
                                      "y2605": entry(future("DCE", 0.1, 2), "y2605")})
    got = outcome(call, live), outcome(call, backtest)
    assert got == (live_result, backtest_result)
    assert all(type(g) is type(w) for g, w in zip(got, (live_result, backtest_result)))
