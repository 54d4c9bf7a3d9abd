"""The backtest's get_comb_position: the engine's spread on the empty detail
book every backtest has, refused ids, the command form, seeded details before
any quote set the trading day, and an option combination's record."""

import math

import pytest

from backtest_fixtures import OPTION_RATES, Sessions, ask, drain, engine, logged_text, option, stop_workers, table
from position_records import POSITION_KEYS

SPREAD = "SP m2605&m2609"
CALLS = "SP m2605-C-3000&m2605-C-3100"
REFUSED = ["zz2605", "rb2605", "SP m2605"]  # the engine's table cannot hold a spread of an unknown leg


def symbol_infos():
    infos = table()
    infos["m2605-C-3100"] = option("m2605", strike=3100.0)
    infos[CALLS] = option("m2605", strike=3000.0, ProductClass="3")
    infos["SP m2605"] = dict(infos[SPREAD])
    return infos


@pytest.fixture(scope="module")
def bt(tmp_path_factory):
    made = Sessions(tmp_path_factory.mktemp("bt_comb_position"))
    api, notify = made(engine(symbol_infos()))
    assert notify["ans_queue"].get(timeout=5) is True
    drain(notify["rtn_queue"])
    yield api, notify
    stop_workers(api)


def nan_safe(record):
    return {k: "nan" if isinstance(v, float) and math.isnan(v) else v for k, v in record.items()}


def test_engine_spread_on_the_empty_book(bt):
    api, _ = bt
    drain(api._Subscribequeue)
    r = api.get_comb_position(SPREAD)
    assert drain(api._Subscribequeue) == [{"Subscribe": [SPREAD, "m2605", "m2609"]}]
    assert list(r) == POSITION_KEYS
    assert nan_safe(r) == nan_safe(dict(
        pos_long=0, pos_long_today=0, pos_long_his=0, open_price_long=math.nan, position_price_long=math.nan,
        long_frozen_today=0, long_frozen_his=0, pos_short=0, pos_short_today=0, pos_short_his=0,
        open_price_short=math.nan, position_price_short=math.nan, short_frozen_today=0, short_frozen_his=0,
        position_profit_long=math.nan, float_profit_long=math.nan, position_profit_short=math.nan,
        float_profit_short=math.nan, margin=0.0, exch_margin=0.0, margin_long=0.0, margin_short=0.0,
        margin_rate_long=0.08, margin_rate_short=0.08, margin_volume_long=0, margin_volume_short=0,
        instrument_id=SPREAD, exchange_id="DCE", InstrumentID=SPREAD, ExchangeID="DCE", ins_class="FUTURE",
        strike_price=math.nan, **api.get_symbol_commission("m2605")))
    assert r["OpenRatioByVolume"] == 1.5
    assert isinstance(r["pos_long"], int) and isinstance(r["long_frozen_today"], int)


@pytest.mark.parametrize("iid", REFUSED)
def test_refused_ids(bt, iid):
    api, _ = bt
    drain(api._Subscribequeue)
    before = logged_text(api)
    assert api.get_comb_position(iid) == {}
    added = logged_text(api)[len(before):]
    assert added.count("-不支持的合约持仓") == 1 and added.split("\n")[0].endswith(" -不支持的合约持仓" + iid)
    assert drain(api._Subscribequeue) == []


def test_empty_id_is_silent(bt):
    api, _ = bt
    before = logged_text(api)
    assert api.get_comb_position("") == {} and api.get_comb_position(None) == {}
    assert logged_text(api) == before and drain(api._Subscribequeue) == []


def test_commands(bt):
    api, notify = bt
    got = ask(api, notify, reqfuncname="get_comb_position", ReqID=1, CombInstrumentID=SPREAD, best_price=False)
    assert nan_safe(got) == nan_safe(api.get_comb_position(SPREAD, False))
    assert ask(api, notify, reqfuncname="get_comb_position", ReqID=2, CombInstrumentID="SP m2605",
               best_price=True) == {}
    assert ask(api, notify, reqfuncname="get_comb_position", ReqID=3, CombInstrumentID=SPREAD,
               best_price=True)["instrument_id"] == SPREAD
    drain(api._Subscribequeue)


def test_seeded_details_before_the_first_quote(bt):
    api, _ = bt
    assert not hasattr(api, "TradingDay") or api.TradingDay is None
    details = {"1": {"InstrumentID": "m2605", "Direction": "0", "OpenDate": "20260105", "OpenPrice": 100.0,
                     "TimeFirstVolume": 2, "Volume": 2},
               "2": {"InstrumentID": "m2605", "Direction": "0", "OpenDate": "20260105", "OpenPrice": 101.0,
                     "TimeFirstVolume": 3, "Volume": 3},
               "3": {"InstrumentID": "m2609", "Direction": "1", "OpenDate": "20260105", "OpenPrice": 98.0,
                     "TimeFirstVolume": 3, "Volume": 3},
               "4": {"InstrumentID": "m2609", "Direction": "1", "OpenDate": "20260105", "OpenPrice": 1.0,
                     "TimeFirstVolume": 0, "Volume": 9}}  # DCE counts TimeFirstVolume: not collected
    api._PositionDetailDict.update(details)
    try:
        r = api.get_comb_position(SPREAD)
    finally:
        api._PositionDetailDict.clear()
        drain(api._Subscribequeue)
    assert [r[k] for k in ("pos_long", "pos_long_today", "pos_long_his", "open_price_long")] == [
        3, 0, 3, (301.0 - 294.0) / 3]
    assert math.isnan(r["float_profit_long"])  # no leg quote cached


def test_option_combination(bt):
    api, _ = bt
    r = api.get_comb_position(CALLS)
    drain(api._Subscribequeue)
    assert list(r) == POSITION_KEYS + ["StrikeRatioByMoney", "StrikeRatioByVolume"]
    assert (r["ins_class"], r["strike_price"]) == ("CALL", 3000.0)
    assert {k: r[k] for k in POSITION_KEYS[-6:] + ["StrikeRatioByMoney", "StrikeRatioByVolume"]} == {
        k: OPTION_RATES[k] for k in POSITION_KEYS[-6:] + ["StrikeRatioByMoney", "StrikeRatioByVolume"]}
