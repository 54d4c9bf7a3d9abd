"""Backtest order entry: fills booked at once (order, trade, position,
account, result row, pushes, order.csv) and refusals that book nothing."""

import copy
import math
import os
import time
from datetime import date, datetime

import pytest

from orvane.kelchannel import ThreadChan

from backtest_fixtures import (  # noqa: F401 (fixtures)
    drain, full_quote, future, held_engine, logged_text, order, pushes_of, sessions)

DAY2 = datetime(2026, 1, 6, 9, 1)


def infos():
    return {
        "rb": future("SHFE", 0.1, 0),
        "c": future("DCE", 0.1, 2),
        "m1": future("DCE", 0.1, 0), "m2": future("DCE", 0.1, 0),
        "SP m1&m2": dict(future("DCE", 0.1, 0), ProductClass="3"),
    }


@pytest.fixture
def trading(sessions):
    def make(balance=1000000.0):
        api, notify = sessions(held_engine(infos(), balance=balance), quote_queue=ThreadChan())
        assert notify["ans_queue"].get(timeout=5) is True
        drain(notify["rtn_queue"])
        return api, notify
    return make


def only(result):
    assert isinstance(result, dict), result
    ((order_id, record),) = result.items()
    return order_id, record


def test_opens_and_closes_book_orders_trades_positions_and_account(trading):
    api, notify = trading()
    order_id, record = only(api.insert_order(order("rb", "SHFE", "Buy", "Open", 2, 100.0)))
    assert order_id == "0_0_1" and record["OrderSysID"] == "1_1" and record["OrderRef"] == "1"
    assert (record["Direction"], record["CombOffsetFlag"], record["OrderStatus"], record["win"], record["profit"]) == (
        "0", "0", "0", None, 0.0)
    assert api._OrderDict[order_id] is record and list(api._TradeDict) == ["SHFE_1_1_1"]
    trade = api._TradeDict["SHFE_1_1_1"]
    assert record["trades_list"] == [trade] and record["trades_list"][0] is trade
    assert (trade["Offset"], trade["OffsetFlag"], trade["TradeDate"], trade["TradeTime"], trade["TradeID"]) == (
        "0", "0", "20260105", "09:01:00", "1")
    assert [kind for kind, _ in pushes_of(notify)] == ["pos", "account", "order", "trade"]
    rb = api._Position["rb"]
    assert (rb["pos_long"], rb["pos_long_today"], rb["open_price_long"], rb["margin_long"], rb["margin"]) == (
        2, 2, 100.0, 200.0, 200.0)
    assert api._AccountDict["CurrMargin"] == 200.0
    row = api._result_data[-1]
    assert (row["Direction"], row["CombOffsetFlag"], row["ctp_datetime"], row["order_id"]) == (
        "Buy", "Open", datetime(2026, 1, 5, 9, 1), order_id)

    api.insert_order(order("rb", "SHFE", "Buy", "Open", 1, 110.0))
    average = (100.0 * 2 + 110.0 * 1) / 3
    assert rb["open_price_long"] == average and rb["margin"] == 310.0
    rb.update(position_profit_long=30.0, float_profit_long=60.0)
    api._AccountDict.update({"PositionProfit": 30.0, "float_profit": 60.0})

    _, closed = only(api.insert_order(order("rb", "SHFE", "Sell", "CloseToday", 1, 105.0)))
    gain = 1 * (105.0 - average) * 10
    assert (closed["win"], closed["profit"], closed["CombOffsetFlag"]) == (1, gain, "3")
    assert api._AccountDict["CloseProfit"] == gain
    assert (rb["position_profit_long"], rb["float_profit_long"]) == (20.0, 40.0)
    assert (api._AccountDict["PositionProfit"], api._AccountDict["float_profit"]) == (20.0, 40.0)
    assert rb["margin_long"] == 310.0 - 310.0 * (1 / 3)
    assert (rb["pos_long"], rb["pos_long_today"], rb["pos_long_his"]) == (2, 2, 0)

    _, even = only(api.insert_order(order("rb", "SHFE", "Sell", "CloseToday", 1, rb["open_price_long"])))
    assert (even["win"], even["profit"]) == (-1, 0.0)
    account = api._AccountDict
    assert account["Balance"] == (account["PreBalance"] + account["PositionProfit"] + account["CloseProfit"]
                                  + account["CashIn"] - account["Commission"])
    assert len(api._result_data) == 5

    path = f"{api._logfile}/order.csv"
    for _ in range(100):
        if os.path.exists(path) and open(path, encoding="utf-8").read().count("\n") == 5:
            break
        time.sleep(0.05)
    text = open(path, encoding="utf-8").read()
    assert "trades_list" not in text.splitlines()[0] and text.count("\n") == 5


def test_the_fill_row_and_account_push_are_the_record_classes_own_forms(trading):
    api, notify = trading()
    for request in (order("rb", "SHFE", "Buy", "Open", 2, 100.0), order("rb", "SHFE", "Sell", "CloseToday", 1, 90.0)):
        drain(notify["rtn_queue"])
        _, record = only(api.insert_order(request))
        # What copy.deepcopy and the records' own update and to_dict make, key order included.
        expected = copy.deepcopy(api._AccountDict).update(record).update(
            {"ctp_datetime": request["_signal_quote"]["ctp_datetime"], "Direction": request["Direction"],
             "CombOffsetFlag": request["Offset"]}).to_dict()
        row = api._result_data[-1]
        assert list(row.items()) == list(expected.items()) and row["trades_list"] is record["trades_list"]
        account = dict(pushes_of(notify))["account"]
        assert list(account.items()) == list(api._AccountDict.to_dict().items())
        assert isinstance(account, dict) and account is not api._AccountDict


@pytest.mark.parametrize("stamp, date_and_time", [
    (datetime(2026, 1, 5, 21, 5, 9, 500000), ("20260105", "21:05:09")),
    (datetime(999, 2, 3, 4, 5, 6), (datetime(999, 2, 3).strftime("%Y%m%d"), "04:05:06")),
    (date(2026, 1, 5), ("20260105", "00:00:00")),
    ("2026-01-05 09:00:00", ("", "")),
])
def test_the_trade_date_and_time_are_the_signal_times_strftime(trading, stamp, date_and_time):
    api, _ = trading()
    _, record = only(api.insert_order(order("rb", "SHFE", "Buy", "Open", 1, 100.0, stamp=stamp)))
    trade = record["trades_list"][0]
    assert (trade["TradeDate"], trade["TradeTime"]) == date_and_time


def test_full_close_resets_the_side_and_commission_uses_the_open_rates(trading):
    api, _ = trading()
    api.insert_order(order("c", "DCE", "Sell", "Open", 3, 50.0))
    assert api._AccountDict["Commission"] == 6
    api.insert_order(order("c", "DCE", "Buy", "Close", 3, 40.0))
    c = api._Position["c"]
    assert api._AccountDict["Commission"] == 12 and api._AccountDict["CloseProfit"] == 3 * 10.0 * 10
    assert (c["pos_short"], c["open_price_short"], c["margin_short"], c["margin"]) == (0, 0.0, 0.0, 0.0)
    assert (c["pos_short_today"], c["pos_short_his"], c["position_price_short"]) == (0, 0, 50.0)


def test_market_orders_fill_at_the_check_price(trading):
    api, _ = trading()
    api._Quote["c"] = full_quote("c", last=120.0, UpperLimitPrice=110.0, PreSettlementPrice=101.0)
    _, record = only(api.insert_order(order("c", "DCE", "Buy", "Open", 1, None)))
    trade = record["trades_list"][0]
    assert (record["LimitPrice"], record["trade_price"], trade["Price"]) == (101.0, 101.0, 101.0)


def test_combination_fills_book_the_combination(trading):
    api, _ = trading()
    api._Quote["m1"] = full_quote("m1", last=3000.0)
    api._Quote["m2"] = full_quote("m2", last=2900.0)
    _, record = only(api.insert_order(order("SP m1&m2", "DCE", "Buy", "Open", 1, 100.0)))
    sp = api._Position["SP m1&m2"]
    assert record["LimitPrice"] == 100.0 and (sp["pos_long"], sp["margin"]) == (1, 0.1 * 1 * 100.0 * 10)
    assert api._Position["m1"]["pos_long"] == 0


def test_a_refused_order_uses_up_its_numbers(trading):
    api, _ = trading()
    assert isinstance(api.insert_order(order("rb", "SHFE", "Sell", "Close", 1, 100.0)), str)
    _, record = only(api.insert_order(order("rb", "SHFE", "Buy", "Open", 1, 100.0)))
    assert record["OrderSysID"] == "2_2" and list(api._TradeDict) == ["SHFE_2_2_2"]


def with_leg_quotes(api):
    api._Quote["m1"] = full_quote("m1", last=3000.0)


REFUSALS = [
    # balance, request, text in the refusal
    (100.0, order("rb", "SHFE", "Buy", "Open", 1, 100.1), ":可用资金不足,可用资金:100.0,下单保证金/权利金100.1"),
    (None, order("rb", "SHFE", "Sell", "Close", 1, 100.0), " -报单:rb多头平昨仓数量超过可用昨持仓量,可用:0,报单参数:"),
    (None, order("c", "DCE", "Sell", "Close", 1, 100.0), " -报单:c多头平仓数量超过可用持仓量,可用:0,报单参数:"),
    (None, order("rb", "SHFE", "buy", "Open", 1, 100.0), "买卖方向'buy'无效"),
    (None, order("rb", "SHFE", "Buy", "Open", 0, 100.0), "报单数量0无效"),
    (None, order("rb", "SHFE", "Buy", "Open", 1.0, 100.0), "报单数量1.0无效"),
    (None, order("rb", "SHFE", "Buy", "CloseYesterday", 1, 100.0), "开平标志'CloseYesterday'无效"),
    (None, order("zz", "SHFE", "Buy", "Open", 1, 100.0), "合约zz不在合约表中"),
    (None, order("rb", "SHFE", "Buy", "Open", 1, 100.0, _signal_quote={"TradingDay": "20260105"}),
     "信号行情缺少字段ctp_datetime"),
    (None, order("c", "DCE", "Buy", "Open", 1, None), "c无行情,无法确定检查价格"),
    (None, order("SP m1&m2", "DCE", "Buy", "Open", 1, None), " -组合合约不支持市价单,报单参数:"),
    (None, order("SP m1&m2", "DCE", "Buy", "Open", 1, 100.0), "m2无行情"),
    (None, order("SP m1&m2", "DCE", "Sell", "Close", 1, 100.0), "m1多头平仓数量超过可用持仓量,可用:0"),
]


@pytest.mark.parametrize("balance, request_, text", REFUSALS)
def test_refusals_book_nothing(trading, balance, request_, text):
    api, notify = trading(balance if balance is not None else 1000000.0)
    with_leg_quotes(api)
    before = api._AccountDict.to_dict()
    answer = api.insert_order(request_)
    assert isinstance(answer, str) and text in answer and answer.endswith("\n"), answer
    assert "报单参数:" in answer or "下单参数:" in answer
    assert "'wait_return': True" in answer
    assert not api._OrderDict and not api._TradeDict and len(api._result_data) == 1
    assert api._AccountDict.to_dict() == before and not pushes_of(notify)
    assert (api._OrderRef, api._nRequestID) == (1, 1)


def books(api):
    return (api._AccountDict.to_dict(), {k: dict(v) for k, v in api._Position.items()}, dict(api._OrderDict),
            dict(api._TradeDict), len(api._result_data))


# request, the price the refusal shows
UNUSABLE_PRICES = [
    (order("rb", "SHFE", "Sell", "CloseToday", 1, math.nan), "nan"),
    (order("rb", "SHFE", "Buy", "Open", 1, math.inf), "inf"),
    (order("rb", "SHFE", "Sell", "CloseToday", 1, -math.inf), "-inf"),
    (order("c", "DCE", "Sell", "Close", 1, None), "nan"),  # a market order checked at an empty book's price
]


@pytest.mark.parametrize("request_, shown", UNUSABLE_PRICES)
def test_a_price_that_is_not_finite_is_refused_with_the_live_text_and_books_nothing(trading, request_, shown):
    api, notify = trading()
    only(api.insert_order(order("rb", "SHFE", "Buy", "Open", 1, 100.0)))
    api._Position["c"].update(pos_long=1, pos_long_his=1, open_price_long=10.0)
    api._Quote["c"] = full_quote("c", last=math.nan, PreSettlementPrice=math.nan, LowerLimitPrice=90.0,
                                 UpperLimitPrice=110.0)
    drain(notify["rtn_queue"])
    before = books(api)
    answer = api.insert_order(request_)
    market = request_["InstrumentID"] == "c"
    limits, exchange = ("跌停价:90.0,涨停价:110.0", "DCE") if market else ("跌停价:None,涨停价:None", "SHFE")
    assert answer.endswith(f" -报单失败,输入参数不合法,价格:{shown},数量:1,最小限价单数量:0,最大限价单数量:0,"
                           f"最小市价单数量:0, 最大市价单数量:0, ,{limits},价格最小跳:1.0,"
                           f"交易方向:{request_['Direction']},开平:{request_['Offset']},合约交易所:{exchange}"), answer
    assert books(api) == before and not pushes_of(notify)
    # The books are sound: a close at a price fills at it.
    _, record = only(api.insert_order(order("rb", "SHFE", "Sell", "CloseToday", 1, 101.0)))
    assert record["trade_price"] == 101.0 and api._AccountDict["CloseProfit"] == 10.0


def test_a_finite_limit_price_fills_at_itself_wherever_the_market_stands(trading):
    api, _ = trading()
    api._Quote["rb"] = full_quote("rb", last=3182.0, LowerLimitPrice=2957.0, UpperLimitPrice=3403.0)
    _, record = only(api.insert_order(order("rb", "SHFE", "Buy", "Open", 1, 1.0)))
    assert record["trade_price"] == 1.0 and api._Position["rb"]["open_price_long"] == 1.0


def test_equal_margin_and_funds_fill(trading):
    api, _ = trading(100.0)
    only(api.insert_order(order("rb", "SHFE", "Buy", "Open", 1, 100.0)))


def test_today_and_earlier_lots_across_a_day_change(trading):
    api, notify = trading()
    only(api.insert_order(order("rb", "SHFE", "Buy", "Open", 2, 100.0)))
    only(api.insert_order(order("rb", "SHFE", "Sell", "CloseToday", 1, 100.0)))
    refused = api.insert_order(order("rb", "SHFE", "Sell", "CloseToday", 2, 100.0))
    assert "多头平今仓数量超过可用今持仓量,可用:1," in refused
    assert "多头平昨仓数量超过可用昨持仓量,可用:0," in api.insert_order(order("rb", "SHFE", "Sell", "Close", 1, 100.0))

    for day, stamp in (("20260105", datetime(2026, 1, 5, 9, 1)), ("20260106", DAY2)):
        api._quote_queue.put(full_quote("rb", day=day, stamp=stamp, last=100.0))
        notify["quote_queue"].get(timeout=5)
    rb = api._Position["rb"]
    assert (rb["pos_long"], rb["pos_long_today"], rb["pos_long_his"]) == (1, 0, 1)
    only(api.insert_order(order("rb", "SHFE", "Sell", "Close", 1, 100.0, day="20260106", stamp=DAY2)))
    assert (rb["pos_long"], rb["pos_long_today"], rb["pos_long_his"]) == (0, 0, 0)


def test_elsewhere_a_close_takes_earlier_lots_first(trading):
    api, notify = trading()
    api._Position["c"].update(pos_long=3, pos_long_today=1, pos_long_his=2, open_price_long=10.0)
    only(api.insert_order(order("c", "DCE", "Sell", "CloseToday", 3, 10.0)))
    c = api._Position["c"]
    assert (c["pos_long"], c["pos_long_today"], c["pos_long_his"]) == (0, 0, 0)
    api._Position["c"].update(pos_long=3, pos_long_today=1, pos_long_his=2, open_price_long=10.0)
    only(api.insert_order(order("c", "DCE", "Sell", "Close", 2, 10.0)))
    assert (c["pos_long"], c["pos_long_today"], c["pos_long_his"]) == (1, 1, 0)


def test_a_failed_order_snapshot_is_logged_and_the_writer_goes_on(trading):
    api, _ = trading()
    path = f"{api._logfile}/order.csv"
    os.makedirs(path)  # a folder where the file should be: the rename fails
    only(api.insert_order(order("rb", "SHFE", "Buy", "Open", 1, 100.0)))
    for _ in range(100):
        if "快照文件写入失败,文件:" + path in logged_text(api):
            break
        time.sleep(0.05)
    assert "快照文件写入失败,文件:" + path in logged_text(api)
    os.rmdir(path)
    only(api.insert_order(order("rb", "SHFE", "Buy", "Open", 1, 100.0)))
    for _ in range(100):
        if os.path.isfile(path):
            break
        time.sleep(0.05)
    assert open(path, encoding="utf-8").read().count("\n") == 3 and api.savedata.is_alive()


def test_a_burst_of_fills_is_written_whole_when_the_writer_ends(trading):
    api, _ = trading()
    prices = [100.0 + n for n in range(40)]
    for price in prices:
        only(api.insert_order(order("rb", "SHFE", "Buy", "Open", 1, price)))
    # The writer rests between writes; the StopSentinel ends the rest's batch
    # with one write of the whole book.
    api._save_data_queue.put("exception")
    api.savedata.join(10)
    assert not api.savedata.is_alive()
    lines = open(f"{api._logfile}/order.csv", encoding="utf-8").read().splitlines()
    column = lines[0].split(",").index("LimitPrice")
    assert [float(line.split(",")[column]) for line in lines[1:]] == prices
