"""Rates, option costs and frozen funds of the backtest, asked by command
and directly; every answer comes from the instrument table."""

import polars
import pytest

from backtest_fixtures import ask, logged_text, sessions, shared  # noqa: F401 (fixtures)

MARGIN_KEYS = ["LongMarginRatioByMoney", "ShortMarginRatioByMoney", "LongMarginRatioByVolume",
               "ShortMarginRatioByVolume", "LongMarginRatio", "ShortMarginRatio"]
COMMISSION_KEYS = ["OpenRatioByMoney", "OpenRatioByVolume", "CloseRatioByMoney", "CloseRatioByVolume",
                   "CloseTodayRatioByMoney", "CloseTodayRatioByVolume"]
OPTION_COSTS = ["FixedMargin", "MiniMargin", "Royalty", "ExchFixedMargin", "ExchMiniMargin"]
OPTION_COMMISSION = COMMISSION_KEYS + ["StrikeRatioByMoney", "StrikeRatioByVolume"]
OPTION_ARGS = dict(UnderlyingPrice=0, HedgeFlag="1")

# (command, its keys, expected keys in order, expected values)
RATE_COMMANDS = [
    ("get_symbol_marginrate", dict(InstrumentID="rb2605"), MARGIN_KEYS, [0.12, 0.12, 0, 0, 0.12, 0.12]),
    ("get_symbol_commission", dict(InstrumentID="rb2605"), COMMISSION_KEYS, [0, 3, 0, 3, 0, 3]),
    ("get_option_marginrate", dict(InstrumentID="m2605-C-3000", InputPrice=50, **OPTION_ARGS),
     OPTION_COSTS + MARGIN_KEYS, [2000.0, 1000.0, 500.0, 1800.0, 900.0] + [0] * 6),
    ("get_option_commission", dict(InstrumentID="m2605-C-3000"), OPTION_COMMISSION,
     [0.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.5]),
    ("get_option_magin", dict(InstrumentID="m2605-C-3000", InputPrice=50, **OPTION_ARGS), None, 2500.0),
    ("get_frozen_pos", dict(InstrumentID="unknown"),
     ["short_frozen_today", "long_frozen_today", "short_frozen_his", "long_frozen_his"], [0, 0, 0, 0]),
    ("get_frozen_margin", dict(InstrumentID=""), None, 0.0),
]


def test_rates_by_command_are_answered_in_order(shared):
    api, notify = shared
    for n, (name, keys, _, _) in enumerate(RATE_COMMANDS):
        api._Reqqueue.put(dict(reqfuncname=name, ReqID=n, **keys))
    for n, (name, _, keys, values) in enumerate(RATE_COMMANDS):
        answer = notify["ans_queue"].get(timeout=5)
        assert list(answer) == [n, "return"], name
        result = answer[n]
        if keys is None:
            assert result == values and type(result) is type(values), name
        else:
            assert list(result) == keys and list(result.values()) == values, name
            assert [type(v) for v in result.values()] == [type(v) for v in values], name


def test_option_margin_forms(shared):
    api, _ = shared
    call = api._ProductPropertyDict["m2605-C-3000"]
    assert api.get_option_royalty("m2605-C-3000", 12.5) == 125.0
    with pytest.raises(TypeError):
        api.get_option_royalty("m2605-C-3000", None)
    call["FixedMargin"] = 0.0
    try:
        assert api.get_option_magin("m2605-C-3000", 50) == 1000.0
        assert api.get_option_magin("m2605-C-3000", 120) == 1200.0
        frame = polars.DataFrame({"price": [50.0, 120.0]})
        margins = frame.select(api.get_option_magin("m2605-C-3000", polars.col("price")).alias("m"))
        assert margins["m"].to_list() == [1000.0, 1200.0]
    finally:
        call["FixedMargin"] = 2000.0


def test_a_future_has_the_zero_option_forms(shared):
    api, notify = shared
    before = logged_text(api).count("保证金超时或其他错误")
    zeros = ask(api, notify, reqfuncname="get_option_marginrate", ReqID="f", InstrumentID="rb2605", InputPrice=1,
                **OPTION_ARGS)
    assert list(zeros) == OPTION_COSTS + MARGIN_KEYS and set(zeros.values()) == {0}
    text = logged_text(api)
    assert text.count(" -查询期权rb2605保证金超时或其他错误,请检查网络\n") == before + 1
    # without block nothing is logged; the margin is then the premium
    assert api.get_option_marginrate("rb2605", 1, block=False) == zeros
    assert api.get_option_magin("rb2605", 50, block=False) == 500
    assert logged_text(api).count("保证金超时或其他错误") == before + 1
    with pytest.raises(KeyError, match="CloseRatioByMoney"):
        api.get_option_commission("m2605")  # a futures entry's OpenRatioByMoney is its margin ratio


@pytest.mark.parametrize("getter", ["get_symbol_marginrate", "get_symbol_commission", "get_option_commission"])
def test_unknown_instrument_raises(shared, getter):
    api, _ = shared
    with pytest.raises(KeyError, match="nope"):
        getattr(api, getter)("nope")
    with pytest.raises(KeyError):
        getattr(api, getter)()


def test_frozen_funds_and_empty_position_margin(shared, sessions):
    api, _ = shared
    assert api.get_frozen_pos("x") is not api.get_frozen_pos("x")
    assert api.get_frozen_commission() == 0.0 and api.get_frozen_margin("rb2605", True) == 0.0
    from backtest_fixtures import engine

    empty, _ = sessions(engine(symbol_infos={}))
    assert empty.get_pos_margin() == 0 and type(empty.get_pos_margin()) is int


def test_position_by_command_never_waits(shared):
    api, notify = shared
    for ctp in (None, True):
        whole = ask(api, notify, reqfuncname="get_position", ReqID=f"all{ctp}", InstrumentID="", _ctp=ctp)
        assert list(whole) == list(api._Position)
    record = ask(api, notify, reqfuncname="get_position", ReqID="one", InstrumentID="rb2605", _ctp=True)
    assert list(record) == list(api._Position["rb2605"]) and record["InstrumentID"] == "rb2605"
    assert api.get_position_ctp("rb2605") is api.get_position("rb2605")


def test_sendreq_does_nothing(shared):
    api, _ = shared
    before = (dict(api._ReqID), api._nRequestID, api._sendReqQryqueue.empty(), api._BackSuccFail.empty())
    assert api.sendreq("ReqQryInvestorPositionDetail", {"wait_return": True, "InstrumentID": "rb2605"}) is None
    assert api.sendreq("ReqQryTradingAccount") is None
    assert (dict(api._ReqID), api._nRequestID, api._sendReqQryqueue.empty(), api._BackSuccFail.empty()) == before
    assert api._RoadOne.empty() and api._ReturnData.empty()
