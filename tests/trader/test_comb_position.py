"""get_comb_position against the simulated broker, with a market-data session
fed through a relay of the trading session's subscriptions (the test reads
each subscription command before passing it on): the worked example on an
SHFE spread with pushed leg quotes, DCE's and GFEX's TimeFirstVolume, a leg
without a quote, refused ids, the command form; and the same rule in the
backtest session, case by case, with the differences the two keep."""

import math
import time

import pytest

import orvane.libs.fxlink as f
from orvane.backtest import BackTest
from orvane.kelchannel import ThreadChan
from orvane.sim import SimBroker

from position_records import POSITION_KEYS
from session_probes import drain, log_text, wait_until
from trader_sessions import QUICK_FRONT_INFO, login_session, sample_scenario, stop_workers, wait_logged_in

COMMISSION_KEYS = POSITION_KEYS[-6:]
FROZEN_KEYS = ["long_frozen_today", "long_frozen_his", "short_frozen_today", "short_frozen_his"]
PAIRED_KEYS = ["pos_long", "pos_long_today", "pos_long_his", "open_price_long", "position_price_long",
               "pos_short", "pos_short_today", "pos_short_his", "open_price_short", "position_price_short",
               "float_profit_long", "float_profit_short"]

DAY = "20261215"
SPREAD = "SP ag2706&ag2712"       # SHFE, the worked example
DCE_SPREAD = "SP a2705&a2709"     # the sample's
GFEX_SPREAD = "SP si2705&si2709"  # si2709 has no quote
ZERO_SPREAD = "SP bb2706&bb2712"  # leg 1's VolumeMultiple is 0
REFUSED = ["rb2705", "zz9999", "SP a2705", "SP a2705&zz2709"]


def future(iid, exchange, multiple=10):
    return {"InstrumentID": iid, "ExchangeID": exchange, "ProductClass": "1", "VolumeMultiple": multiple,
            "PriceTick": 1.0, "LongMarginRatio": 0.1, "ShortMarginRatio": 0.1, "ExpireDate": "20270615"}


def combination(iid, exchange):
    return {"InstrumentID": iid, "ExchangeID": exchange, "ProductClass": "3", "VolumeMultiple": 10,
            "PriceTick": 1.0, "ExpireDate": "20270615"}


def detail(iid, direction, day, price, volume, trade_id, **more):
    d = {"InstrumentID": iid, "Direction": direction, "OpenDate": day, "OpenPrice": price, "Volume": volume,
         "TradeID": str(trade_id).rjust(12), "TradeType": "0", "HedgeFlag": "1", "CombInstrumentID": ""}
    d.update(more)
    return d


# The worked example: leg 1 A, B, C; leg 2 D, E, F.
EXAMPLE_DETAILS = [
    ("ag2706", "0", DAY, 100.0, 2), ("ag2706", "0", "20261210", 98.0, 3), ("ag2706", "1", DAY, 105.0, 1),
    ("ag2712", "1", "20261210", 90.0, 4), ("ag2712", "1", DAY, 97.0, 2), ("ag2712", "0", DAY, 91.0, 1)]


def scenario():
    s = sample_scenario(front_info=QUICK_FRONT_INFO)
    s["instruments"] += [future("ag2706", "SHFE"), future("ag2712", "SHFE"), combination(SPREAD, "SHFE"),
                         future("si2709", "GFEX", 5), combination(GFEX_SPREAD, "GFEX"),
                         future("bb2706", "SHFE", 0), future("bb2712", "SHFE", 20), combination(ZERO_SPREAD, "SHFE"),
                         combination("SP a2705", "DCE"), combination("SP a2705&zz2709", "DCE")]
    s["position_details"] += [detail(*d, 300001 + n) for n, d in enumerate(EXAMPLE_DETAILS)]
    s["position_details"] += [detail("si2709", "1", "20261214", 10400.0, 1, 300011),
                              # counted on DCE by TimeFirstVolume only: ignored
                              detail("a2709", "1", "20261214", 5000.0, 3, 300012, TimeFirstVolume=0)]
    s["margin_rates"]["ag"] = {"LongMarginRatioByMoney": 0.12, "ShortMarginRatioByMoney": 0.11}
    s["commission_rates"]["ag"] = {"OpenRatioByMoney": 0.00005, "CloseRatioByMoney": 0.00005,
                                   "CloseTodayRatioByMoney": 0.0001}
    # A working closing order of the spread holds one long lot back.
    working = dict(s["orders"][1], InstrumentID=SPREAD, OrderRef="9", Direction="1", CombOffsetFlag="1",
                   LimitPrice=140.0, OrderSysID="      100009", OrderLocalID="      900009")
    s["orders"].append(working)
    return s


def leg_quote(iid, bid, ask):
    return {"InstrumentID": iid, "ExchangeID": "SHFE", "LastPrice": bid, "PreSettlementPrice": bid,
            "UpperLimitPrice": 150.0, "LowerLimitPrice": 50.0, "BidPrice1": bid, "AskPrice1": ask, "BidVolume1": 5,
            "AskVolume1": 5, "Volume": 100, "UpdateTime": "10:20:00", "TradingDay": DAY}


class Relay:
    """The trading session's Subscribequeue: the test reads what arrives and
    passes it on to the market-data session's own channel."""

    def __init__(self):
        self.inbox, self.md = ThreadChan(), ThreadChan()

    def take(self):
        """Everything the trading session subscribed since the last call, passed on."""
        items = drain(self.inbox)
        for item in items:
            self.md.put(item)
        return items


@pytest.fixture(scope="module")
def s(tmp_path_factory):
    broker = SimBroker(scenario()).start()
    base = tmp_path_factory.mktemp("comb_position")
    relay, quotes = Relay(), ThreadChan()
    api, notify = login_session(broker.trade_front, base, quick=True, Subscribequeue=relay.inbox, quote_queue=quotes)
    md = f.MdApi("9999", "100001", "sim-pass", MdFrontAddr=broker.md_front, flowfile=str(base), AuthCode="code",
                 Subscribequeue=relay.md, quote_queue=quotes, Notify={"ans_queue": ThreadChan()},
                 _FTDmaxsize={"Session": 100, "ReqQry": 100, "OrderInsert": 6, "OrderAction": 6})
    wait_logged_in(api)
    relay.take()
    relay.md.put({"Subscribe": ["ag2706", "ag2712"]})
    time.sleep(0.5)  # the market-data session logs in and subscribes
    broker.push_quote(leg_quote("ag2706", 106.0, 107.0))
    broker.push_quote(leg_quote("ag2712", 96.0, 97.0))
    wait_until(lambda: api._Quote.get("ag2712", {}).get("BidPrice1") == 96.0, 15, what="the leg quotes")
    drain(notify["ans_queue"])
    yield api, notify, broker, relay
    stop_workers(api)
    api.Release()
    relay.md.put("exception")
    md.Release()
    broker.stop()


def nan_safe(record):
    return {k: "nan" if isinstance(v, float) and math.isnan(v) else v for k, v in record.items()}


@pytest.mark.parametrize("best, open_long", [(True, (494.0 - 464.0) / 5), (False, (494.0 - 457.0) / 5)])
def test_worked_example(s, best, open_long):
    api, _, _, relay = s
    relay.take()
    r = api.get_comb_position(SPREAD, best)
    assert relay.take() == [{"Subscribe": [SPREAD, "ag2706", "ag2712"]}]
    assert [r[k] for k in PAIRED_KEYS] == [5, 2, 3, open_long, open_long, 1, 1, 0, 14.0, 14.0,
                                           (106.0 - 97.0 - open_long) * 5 * 10, (14.0 - (107.0 - 96.0)) * 1 * 10]
    assert r["float_profit_long"] == pytest.approx(150.0 if best else 80.0)
    assert r["float_profit_short"] == 30.0


def test_record_shape_rates_and_frozen(s):
    api = s[0]
    r = api.get_comb_position(SPREAD)
    assert list(r) == POSITION_KEYS
    assert [r[k] for k in ("margin", "exch_margin", "margin_long", "margin_short")] == [0.0] * 4
    assert math.isnan(r["position_profit_long"]) and math.isnan(r["position_profit_short"])
    assert (r["instrument_id"], r["InstrumentID"], r["exchange_id"], r["ExchangeID"], r["ins_class"]) == (
        SPREAD, SPREAD, "SHFE", "SHFE", "COMB")
    assert math.isnan(r["strike_price"])
    commission = api.get_symbol_commission("ag2706", block=False)
    assert [r[k] for k in COMMISSION_KEYS] == [commission[k] for k in COMMISSION_KEYS]
    assert commission["OpenRatioByMoney"] == 0.00005
    margin = api.get_symbol_marginrate("ag2706", block=False)
    assert (r["margin_rate_long"], r["margin_rate_short"]) == (margin["LongMarginRatioByMoney"],
                                                               margin["ShortMarginRatioByMoney"]) == (0.12, 0.11)
    frozen = api.get_frozen_pos(SPREAD)
    assert {k: r[k] for k in FROZEN_KEYS} == {k: frozen[k] for k in FROZEN_KEYS} and sum(frozen.values()) == 1


def test_exchanges_that_count_time_first_volume(s):
    api, _, _, relay = s
    dce = api.get_comb_position(DCE_SPREAD)
    # a2705 long 2 at 4190 and 1 at 4200 against a2709 short 1 at 4158; the 3 lots of TimeFirstVolume 0 do not count
    assert [dce[k] for k in ("pos_long", "open_price_long", "pos_short")] == [1, 4190.0 - 4158.0, 0]
    assert api.get_comb_position(DCE_SPREAD, best_price=False)["open_price_long"] == 4200.0 - 4158.0
    gfex = api.get_comb_position(GFEX_SPREAD)  # si2709 has no quote: both profits NaN
    assert [gfex[k] for k in ("pos_long", "pos_long_today", "pos_long_his", "open_price_long")] == [
        1, 0, 1, 10450.0 - 10400.0]
    assert math.isnan(gfex["float_profit_long"]) and math.isnan(gfex["float_profit_short"])
    relay.take()


@pytest.mark.parametrize("iid", REFUSED)
def test_refused_ids(s, iid):
    api, _, broker, relay = s
    relay.take()
    broker.clear_requests()
    before = log_text(api)
    assert api.get_comb_position(iid) == {}
    added = log_text(api)[len(before):]
    assert added.count("-不支持的合约持仓") == 1 and added.split("\n")[0].endswith(" -不支持的合约持仓" + iid)
    time.sleep(0.2)
    assert relay.take() == []
    assert [r.name for r in broker.requests if r.front == "td" and r.name != "ReqQryTradingAccount"] == []


def test_empty_id_is_silent(s):
    api, _, _, relay = s
    relay.take()
    before = log_text(api)
    assert api.get_comb_position("") == {}
    assert log_text(api) == before and relay.take() == []


def test_commands(s):
    api, notify, _, relay = s
    api._Reqqueue.put({"reqfuncname": "get_comb_position", "ReqID": 1, "CombInstrumentID": SPREAD,
                       "best_price": False})
    answer = notify["ans_queue"].get(timeout=10)
    assert nan_safe(answer[1]) == nan_safe(api.get_comb_position(SPREAD, False))
    api._Reqqueue.put({"reqfuncname": "get_comb_position", "ReqID": 2, "CombInstrumentID": "SP a2705",
                       "best_price": True})
    api._Reqqueue.put({"reqfuncname": "get_comb_position", "ReqID": 3, "CombInstrumentID": DCE_SPREAD,
                       "best_price": True})
    assert notify["ans_queue"].get(timeout=10) == {2: {}, "return": True}
    assert notify["ans_queue"].get(timeout=10)[3]["pos_long"] == 1
    relay.take()


# --- the same rule in the backtest session -----------------------------------

def backtest_session(tmp_path):
    """A backtest session (no replay) on a table with the live scenario's spreads."""
    def entry(exchange, product_class="1", multiple=10):
        return {"ExchangeID": exchange, "ProductClass": product_class, "OptionsType": "", "StrikePrice": 0.0,
                "VolumeMultiple": multiple, "PriceTick": 1.0, "InstLifePhase": "1", "OpenRatioByMoney": 0.1,
                "OpenRatioByVolume": 2.0}

    table = {"ag2706": entry("SHFE"), "ag2712": entry("SHFE"), SPREAD: entry("SHFE", "3"),
             "bb2706": entry("SHFE", multiple=0), "bb2712": entry("SHFE", multiple=20), ZERO_SPREAD: entry("SHFE", "3")}
    engine = BackTest(symbol_infos=table, quotes=[], balance=1000000.0)
    notify = {"rtn_queue": ThreadChan(), "ans_queue": ThreadChan()}
    api = f.TraderBackTestApi("", "", "", engine, Reqqueue=ThreadChan(), Notify=notify, Subscribequeue=ThreadChan(),
                              flowfile=str(tmp_path), s="bt")
    api.TradingDay = DAY
    return api


@pytest.fixture(scope="module")
def bt(tmp_path_factory):
    api = backtest_session(tmp_path_factory.mktemp("bt_comb"))
    yield api
    api._Reqqueue.put("exception")


def seeded(api, legs, details):
    """The session's detail book and leg quotes replaced for the call: returns
    a function restoring them."""
    with api.data_lock:
        book, quotes = dict(api._PositionDetailDict), dict(api._Quote)
        api._PositionDetailDict.clear()
        for n, (leg, direction, today, price, volume) in enumerate(details):
            leg_id = legs[leg]
            api._PositionDetailDict[f"{leg_id}{n}"] = {
                "InstrumentID": leg_id, "ExchangeID": "SHFE", "Direction": direction,
                "OpenDate": DAY if today else "20261201", "OpenPrice": price, "Volume": volume,
                "TimeFirstVolume": 0}
        for leg_id, (bid, ask) in zip(legs, ((106.0, 107.0), (96.0, 97.0))):
            api._Quote[leg_id] = leg_quote(leg_id, bid, ask)

    def restore():
        with api.data_lock:
            api._PositionDetailDict.clear()
            api._PositionDetailDict.update(book)
            api._Quote.clear()
            api._Quote.update(quotes)
    return restore


def built(api, combination_id, details, best):
    restore = seeded(api, combination_id.split(" ")[1].split("&"), details)
    try:
        return api._get__comb_position(combination_id, best, block=False)
    finally:
        restore()


# Legs by position: 0 is leg 1, 1 leg 2; (leg, Direction, today, OpenPrice, volume).
SHARED_CASES = {
    "worked example": [(0, "0", True, 100.0, 2), (0, "0", False, 98.0, 3), (0, "1", True, 105.0, 1),
                       (1, "1", False, 90.0, 4), (1, "1", True, 97.0, 2), (1, "0", True, 91.0, 1)],
    "backtest example": [(0, "0", False, 100.0, 2), (0, "0", False, 101.0, 3), (1, "1", False, 98.0, 3)],
    "other direction passed over": [(0, "1", False, 99.0, 1), (0, "0", False, 100.0, 2), (1, "1", False, 95.0, 2),
                                    (1, "0", False, 94.0, 1)],
    "today and history": [(0, "0", True, 100.0, 1), (0, "0", False, 100.0, 3), (1, "1", True, 95.0, 3),
                          (1, "1", False, 96.0, 1)],
    "equal prices in book order": [(0, "0", False, 100.0, 1), (0, "0", True, 100.0, 2), (1, "1", True, 95.0, 2)],
    "one leg held": [(0, "0", False, 100.0, 5)],
    "both legs long": [(0, "0", False, 100.0, 2), (1, "0", False, 95.0, 2)],
    "nothing of volume": [(0, "0", False, 100.0, 0), (1, "1", False, 95.0, 0)],
}


@pytest.mark.parametrize("best", [True, False])
@pytest.mark.parametrize("case", list(SHARED_CASES))
def test_one_rule_live_and_backtest(s, bt, case, best):
    live = built(s[0], SPREAD, SHARED_CASES[case], best)
    backtest = built(bt, SPREAD, SHARED_CASES[case], best)
    assert nan_safe({k: live[k] for k in PAIRED_KEYS}) == nan_safe({k: backtest[k] for k in PAIRED_KEYS})
    assert list(live) == list(backtest) == POSITION_KEYS


def test_backtest_example_values(bt):
    details = SHARED_CASES["backtest example"]
    assert built(bt, SPREAD, details, True)["open_price_long"] == (301.0 - 294.0) / 3
    assert built(bt, SPREAD, details, False)["open_price_long"] == (303.0 - 294.0) / 3


def test_differences_live_and_backtest(s, bt):
    api, _, broker, _ = s
    example = SHARED_CASES["worked example"]
    assert built(api, SPREAD, example, True)["ins_class"] == "COMB"
    assert built(bt, SPREAD, example, True)["ins_class"] == "FUTURE"
    # Leg 1 without a multiplier: the live record prices by leg 2's (20), the backtest's gives NaN.
    live = built(api, ZERO_SPREAD, example, True)
    assert live["float_profit_long"] == (106.0 - 97.0 - 6.0) * 5 * 20
    assert math.isnan(built(bt, ZERO_SPREAD, example, True)["float_profit_long"])
    # The live builder asks leg 2's rates as well; the backtest asks leg 1's alone and its view nothing more.
    broker.clear_requests()
    api._get__comb_position(ZERO_SPREAD, block=True)
    asked = [(r.name, r.fields.get("InstrumentID")) for r in broker.requests if r.name != "ReqQryTradingAccount"]
    assert ("ReqQryInstrumentMarginRate", "bb2712") in asked and ("ReqQryInstrumentCommissionRate", "bb2712") in asked
    del bt._ProductPropertyDict["bb2712"]["OpenRatioByMoney"]
    del bt._ProductPropertyDict["bb2712"]["OpenRatioByVolume"]
    with pytest.raises(KeyError):
        bt.get_symbol_marginrate("bb2712")
    assert bt._get__comb_position(ZERO_SPREAD)["margin_rate_long"] == 0.1
    assert bt.get_comb_position(ZERO_SPREAD)["OpenRatioByVolume"] == 2.0
