"""The backtest quote thread: the unchanged-tick filter, marking of
positions and account, spread last prices, trading-day rows and chart
points; and spread_price."""

import copy
import math
from datetime import datetime

import pytest

from orvane.kelchannel import ThreadChan

from backtest_fixtures import drain, full_quote, future, held_engine, logged_text, pushes_of, sessions  # noqa: F401

DAY2 = datetime(2026, 1, 6, 9, 1)


def infos():
    return {"a": future("SHFE", 0.1, 1), "b": future("DCE", 0.1, 1),
            "SP a&b": dict(future("DCE", 0.1, 1), ProductClass="3"), "n": future("DCE", 0.1, 1)}


@pytest.fixture
def marking(sessions):
    def make(**engine_args):
        api, notify = sessions(held_engine(infos(), **engine_args), quote_queue=ThreadChan())
        assert notify["ans_queue"].get(timeout=5) is True
        drain(notify["rtn_queue"])
        return api, notify
    return make


def feed(api, notify, quote):
    """Puts a quote on the internal channel and returns the quote push it causes."""
    api._quote_queue.put(quote)
    return notify["quote_queue"].get(timeout=5)["quote"]


def test_unchanged_ticks_are_dropped_and_nan_ticks_always_processed(marking):
    api, notify = marking()
    assert feed(api, notify, full_quote("a", last=100.0))["LastPrice"] == 100.0
    api._quote_queue.put(full_quote("a", last=100.0, Turnover=1.0, UpdateTime="09:02:00"))  # Turnover ignored
    assert feed(api, notify, full_quote("a", last=101.0))["LastPrice"] == 101.0  # the repeat pushed nothing
    assert api.TradingDay == "20260105"
    for _ in range(2):  # a NaN equals nothing, not even a NaN
        assert math.isnan(feed(api, notify, full_quote("a", last=101.0, AskPrice5=math.nan))["AskPrice5"])
    quote = api._Quote["a"]
    assert (quote["price_decs"], quote["ins_class"], quote["AveragePrice"]) == (1, "FUTURE", 100.0)


@pytest.mark.parametrize("last, upper, long_float, long_position", [
    (105.0, 200.0, 100.0, 80.0),  # within the limits: the last price
    (300.0, 200.0, -200.0, -220.0),  # over the upper limit: the pre-settlement price 90
])
def test_a_held_side_is_marked_and_a_flat_one_is_nan(marking, last, upper, long_float, long_position):
    api, notify = marking()
    api._Position["a"].update(pos_long=2, pos_long_today=2, open_price_long=100.0, position_price_long=101.0)
    feed(api, notify, full_quote("a", last=last, UpperLimitPrice=upper, PreSettlementPrice=90.0))
    record = api._Position["a"]
    assert (record["float_profit_long"], record["position_profit_long"]) == (long_float, long_position)
    assert math.isnan(record["float_profit_short"]) and math.isnan(record["position_profit_short"])
    assert [kind for kind, _ in pushes_of(notify)] == ["pos", "account"]
    assert api._AccountDict["PositionProfit"] == long_position


@pytest.mark.parametrize("last, balance_change, available_change", [(150.0, 500.0, 0.0), (50.0, -500.0, -500.0)])
def test_a_gain_raises_balance_but_not_available_funds(marking, last, balance_change, available_change):
    api, notify = marking()
    api._Position["n"].update(pos_long=1, open_price_long=100.0, position_price_long=100.0)
    feed(api, notify, full_quote("n", last=last))
    (account,) = [payload for kind, payload in pushes_of(notify) if kind == "account"]
    margin = account["CurrMargin"]
    assert margin == 0.1 * 1 * 100.0 * 10  # re-rated on the first day
    assert account["Balance"] == 1000000.0 + balance_change
    assert account["Available"] == 1000000.0 + available_change - margin
    assert account["Balance"] == (account["PreBalance"] + account["PositionProfit"] + account["CloseProfit"]
                                  + account["CashIn"] - account["Commission"])
    assert account["risk_ratio"] == margin / account["Balance"]


def python_sums(positions):
    """The account's profit sums as Python adds the records' values."""
    sums = []
    for kind in ("position_profit", "float_profit"):
        total = 0
        for r in positions.values():
            total = total + ((r[f"{kind}_long"] if r["pos_long"] else 0) + (r[f"{kind}_short"] if r["pos_short"] else 0))
        sums.append(total)
    return sums


@pytest.mark.parametrize("records", [
    {},  # nothing held: the sums stay the integer 0
    {"a": dict(pos_long=2, pos_short=1, open_price_long=100.0, position_price_long=101.0, open_price_short=99.5,
               position_price_short=99.0),
     "b": dict(pos_short=3, position_profit_short=-0.6, float_profit_short=0.1)},
    {"a": dict(pos_long=1, open_price_long=100.0, position_price_long=100.0),
     "b": dict(pos_long=1, position_profit_long=7, float_profit_long=5)},  # a client's integer profits
])
def test_the_account_sums_the_held_profits_as_python_does(marking, records):
    api, notify = marking()
    for iid, fields in records.items():
        api._Position[iid].update(fields)
    feed(api, notify, full_quote("a", last=103.7))
    position, floating = python_sums(api._Position)
    account = api._AccountDict
    for got, want in ((account["PositionProfit"], position), (account["float_profit"], floating)):
        assert type(got) is type(want) and got == want


def test_the_account_push_is_a_deep_copy_of_the_account_record(marking):
    api, notify = marking()
    api._Position["n"].update(pos_long=1, open_price_long=100.0, position_price_long=100.0)
    feed(api, notify, full_quote("n", last=150.0))
    (account,) = [payload for kind, payload in pushes_of(notify) if kind == "account"]
    book = api._AccountDict
    assert type(account) is type(book) and account == copy.deepcopy(book)
    book["Balance"] = 0.0
    assert account["Balance"] == 1000500.0


def test_quote_pushes_are_the_clients_own(marking):
    """A pushed quote is never the cached quote (which get_quote hands out)
    nor a quote someone else still holds, and shares no mutable value."""
    api, notify = marking()
    first = feed(api, notify, full_quote("n", last=100.0))
    kept = full_quote("n", last=101.0)
    second = feed(api, notify, kept)
    api._quote_queue.put(full_quote("n", last=102.0))  # held by nobody once taken
    third = notify["quote_queue"].get(timeout=5)["quote"]
    api._quote_queue.put(full_quote("n", last=103.0, Extra=[1]))
    fourth = notify["quote_queue"].get(timeout=5)["quote"]
    cached = api._Quote["n"]
    assert second is not kept and second["LastPrice"] == kept["LastPrice"] == 101.0
    assert all(push is not cached for push in (first, second, third, fourth))
    assert third["LastPrice"] == 102.0 and fourth == cached and fourth["Extra"] is not cached["Extra"]
    for push in (first, second, third, fourth):
        push["LastPrice"] = 0.0
    fourth["Extra"].append(2)
    assert cached["LastPrice"] == 103.0 and cached["Extra"] == [1]


def test_spread_last_price_follows_its_legs(marking):
    api, notify = marking()
    assert feed(api, notify, full_quote("SP a&b", last=7.0))["LastPrice"] == 7.0  # no leg cached
    feed(api, notify, full_quote("b", last=90.0, UpperLimitPrice=200.0))
    assert notify["quote_queue"].empty()  # leg a not cached: the spread is not pushed
    assert feed(api, notify, full_quote("a", last=100.0))["InstrumentID"] == "a"
    spread = notify["quote_queue"].get(timeout=5)["quote"]
    assert spread["InstrumentID"] == "SP a&b" and spread["LastPrice"] == 10.0
    feed(api, notify, full_quote("b", last=250.0, UpperLimitPrice=200.0))
    assert math.isnan(notify["quote_queue"].get(timeout=5)["quote"]["LastPrice"])
    # The spread's own quote with both legs cached takes the synthetic price (b is over its limit).
    assert math.isnan(feed(api, notify, full_quote("SP a&b", last=8.0))["LastPrice"])


def test_a_new_trading_day_adds_a_row_rolls_today_lots_and_draws(marking):
    api, notify = marking(draw_line=True)
    api._Position["n"].update(pos_long=2, pos_long_today=2, open_price_long=100.0, position_price_long=100.0)
    api._AccountDict["PreBalance"] = 1000000.125  # rounds half to even: 1000000.12
    feed(api, notify, full_quote("n", last=110.0))
    feed(api, notify, full_quote("n", last=111.0))  # same day: no row
    assert len(api._result_data) == 2
    row = api._result_data[1]
    assert (row["ctp_datetime"], row["Direction"], row["CombOffsetFlag"], row["win"], row["profit"],
            row["InstrumentID"], row["Commission"], row["TradingDay"]) == (
        datetime(2026, 1, 5, 9, 1), "", "", None, 0.0, "n", 0.0, "20260105")
    args, kwargs = api.backtest.draw_calls[-1]
    assert args == () and list(kwargs) == ["current_datetime", "current_balance", "pre_balance", "current_risk_ratio"]
    assert kwargs["pre_balance"] == 1000000.12
    assert kwargs["current_balance"] == round(row["Balance"], 2)
    assert kwargs["current_risk_ratio"] == round(row["risk_ratio"], 4)
    assert (api._Position["n"]["pos_long_today"], api._Position["n"]["pos_long_his"]) == (0, 2)

    feed(api, notify, full_quote("n", day="20260106", stamp=DAY2, last=112.0))
    assert len(api._result_data) == 3 and api._result_data[2]["TradingDay"] == "20260106"


def test_unknown_instruments_are_dropped_and_logged_once(marking):
    api, notify = marking()
    for _ in range(2):
        api._quote_queue.put(full_quote("zz"))
    api._quote_queue.put(full_quote("SP zz&b"))
    assert feed(api, notify, full_quote("b"))["InstrumentID"] == "b"  # the thread goes on
    log = logged_text(api)
    assert log.count("回测行情丢弃:zz不在合约表中") == 1 and "回测行情丢弃:SP zz&b" in log


LEG1 = dict(LowerLimitPrice=3300, UpperLimitPrice=3700, LastPrice=3500, AskPrice1=3501, BidPrice1=3499)
LEG2 = dict(LowerLimitPrice=3200, UpperLimitPrice=3600, LastPrice=3400, AskPrice1=3401, BidPrice1=3399)


def book(**fields):
    quote = {f"{side}{n}": 0.0 for side in ("AskPrice", "BidPrice") for n in range(1, 6)}
    quote.update({f"{side}{n}": 1 for side in ("AskVolume", "BidVolume") for n in range(1, 6)})
    quote.update(fields)
    return quote


def test_spread_price(marking):
    api, _ = marking()
    spread = api.spread_price(book(**LEG1, AskVolume1=5, BidVolume2=5, AskVolume3=2),
                              book(**LEG2, BidVolume1=3, AskVolume2=5, BidVolume3=7))
    assert len(spread) == 21 and "LowerLimitPrice" not in spread and "UpperLimitPrice" not in spread
    assert list(spread)[:5] == ["LastPrice", "AskPrice1", "BidPrice1", "AskVolume1", "BidVolume1"]
    assert (spread["LastPrice"], spread["AskPrice1"], spread["BidPrice1"]) == (100, 102, 98)
    assert (spread["AskVolume1"], spread["BidVolume2"], spread["AskVolume3"]) == (3, 5, 2)
    above = api.spread_price(book(**dict(LEG1, LastPrice=3800)), book(**LEG2))
    assert math.isnan(above["LastPrice"]) and above["AskPrice1"] == 102
    with pytest.raises(KeyError):
        api.spread_price({k: v for k, v in book(**LEG1).items() if k != "AskPrice4"}, book(**LEG2))
