"""The trade-return processor against the broker's matching: fills registered
once, logged, grouped per order and applied in batches that push positions,
account and trades; fills whose order return comes late or never."""

import gc
import os
import re
import time

import polars as pl
import pytest

from orvane.libs import thosttraderapi as td
from rate_fixtures import LoggedIn, rate_scenario
from session_probes import drain, log_text, wait_until
from trader_sessions import QUICK_FRONT_INFO
from trader_sessions import order as base_order

NO_LEVEL = {f"AskVolume{n}": 0 for n in range(1, 6)}


def log_entries(api):
    """The log's entries in order, each without its date-time."""
    entries = [e.strip("\n") for e in log_text(api).split("-" * 30 + "\n") if e.strip()]
    return [re.sub(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? ", "", e) for e in entries]


def pushes(notify, until, timeout=15.0):
    """The rtn_queue messages up to the first for which until(messages) holds."""
    got, deadline = [], time.monotonic() + timeout
    while not until(got):
        got.append(notify["rtn_queue"].get(timeout=max(deadline - time.monotonic(), 0.01)))
    return got


def trade_pushes(messages):
    return [m["trade"] for m in messages if "trade" in m]


def asks(instrument, *levels):
    """A quote offering `levels` (price, volume) on the ask side, nothing else."""
    q = {"InstrumentID": instrument, **NO_LEVEL}
    for n, (price, volume) in enumerate(levels, 1):
        q[f"AskPrice{n}"], q[f"AskVolume{n}"] = price, volume
    return q


@pytest.fixture(scope="module")
def session(logged_in):
    api, notify, broker = logged_in
    drain(notify["rtn_queue"])
    return logged_in


@pytest.fixture
def quiet_account(session):
    """Account queries answered empty, so the account snapshot stays older than the fills."""
    api, notify, broker = session
    broker.set_fault("empty_answers", ["ReqQryTradingAccount"])
    api.get_account_ctp({})  # answered after every query before it: none of them moves the snapshot now
    yield
    broker.clear_fault("empty_answers")


def test_plain_fills_make_one_batch_each(session, quiet_account):
    api, notify, broker = session
    broker.push_quote(asks("rb2705", (3501.0, 1), (3502.0, 1), (3503.0, 1)))
    commission_before = api._AccountDict["Commission"]
    drain(notify["rtn_queue"])
    sent = base_order(Volume=3, LimitPrice=3503.0)
    api.sendreq("ReqOrderInsert", sent)
    oid = sent["order_id"]
    messages = pushes(notify, lambda got: len(trade_pushes(got)) == 3)

    trades = trade_pushes(messages)
    assert [len(t) for t in trades] == [1, 1, 1]
    records = [next(iter(t.values())) for t in trades]
    assert [r["Price"] for r in records] == [3501.0, 3502.0, 3503.0]
    ctp_fields = sorted(td.CThostFtdcTradeField()._field_names)
    for (trade_id, record) in (next(iter(t.items())) for t in trades):
        assert list(record) == ctp_fields + ["FrontID_SessionID", "trade_id"]
        assert record["trade_id"] == trade_id == f"SHFE_{record['OrderSysID']}_{record['TradeID']}"
        assert record["FrontID_SessionID"] == f"{api._FrontID}_{api._SessionID}"
        assert api._TradeDict[trade_id] == record
    # Each batch: its position push ({instrument: record}; answers push the whole book), its
    # account push (the first batch's adds its commission), then its trade push.
    own = [i for i, m in enumerate(messages) if "trade" in m or list(m.get("pos", {})) == ["rb2705"]]
    assert ["trade" if "trade" in messages[i] else "pos" for i in own] == ["pos", "trade"] * 3
    first_batch = messages[own[0]:own[1]]
    assert any(m.get("account", {}).get("Commission") == pytest.approx(
        commission_before + api.get_trade_commission("rb2705", records[0]["TradeID"])) for m in first_batch)

    # The fill list is complete once both the order's last return and its last fill are in:
    # whichever of the two processors comes last writes it.
    wait_until(lambda: len(api._OrderDict[oid].get("trades_list", ())) == 3, 10, what="the order's fill list")
    order = api._OrderDict[oid]
    assert [t["TradeID"] for t in order["trades_list"]] == [r["TradeID"] for r in records]
    assert order["trade_price"] == (3501.0 + 3502.0 + 3503.0) / 3
    # A record of plain values and its fill list are left out of the collector's walks.
    assert not gc.is_tracked(order) and not gc.is_tracked(order["trades_list"])

    rates = api.get_position("rb2705")
    for r in records:
        detail = api._PositionDetailDict[f"rb2705{r['TradingDay']}0{r['TradeID']}0"]
        assert detail["Margin"] == 1 * (r["Price"] * 10 * rates["margin_rate_long"] + rates["margin_volume_long"])
        assert (detail["Volume"], detail["TimeFirstVolume"], detail["OpenPrice"]) == (1, 0, r["Price"])

    logged = [e for e in log_entries(api) if e.startswith("-收到成交回报:")]
    assert len(logged) == 3
    order_copy = logged[0].split(",\n对应委托单:")[1]
    assert logged[0] == "-收到成交回报:" + repr(records[0]) + ",\n对应委托单:" + order_copy
    assert "'order_id': '" + oid + "'" in order_copy

    requeries = [r for n, r in api._ReqID.items() if n > sent["nRequestID"]
                 and r["reqfuncname"] in ("ReqQryInvestorPosition", "ReqQryTradingAccount")]
    assert requeries and all(r["no_back"] and r["no_log"] for r in requeries)

    def csv_ids(name):
        if not os.path.exists(f"{api._logfile}/{name}"):
            return set()
        frame = pl.read_csv(f"{api._logfile}/{name}", infer_schema=False)
        return set(frame["TradeID"].to_list()) if "TradeID" in frame.columns else set()
    assert wait_until(lambda: {r["TradeID"] for r in records} <= csv_ids("trade.csv"), 10)
    assert wait_until(lambda: {r["TradeID"] for r in records} <= csv_ids("positiondetailtrade.csv"), 10)


def test_a_bought_option_pays_its_premium(session, quiet_account):
    api, notify, broker = session
    broker.push_quote(asks("m2705-C-3000", (50.0, 2)))
    cash_before = api._AccountDict["CashIn"]
    drain(notify["rtn_queue"])
    sent = base_order(InstrumentID="m2705-C-3000", ExchangeID="DCE", Volume=2, LimitPrice=50.0)
    api.sendreq("ReqOrderInsert", sent)
    messages = pushes(notify, lambda got: len(trade_pushes(got)) == 1)
    assert [m["account"]["CashIn"] for m in messages if "account" in m][-1] == cash_before - 1000.0
    (record,) = trade_pushes(messages)[0].values()
    detail = api._PositionDetailDict[f"m2705-C-3000{record['TradingDay']}0{record['TradeID']}0"]
    assert (detail["Margin"], detail["ExchMargin"], detail["TimeFirstVolume"]) == (0.0, 0.0, 2)


def test_a_sold_option_receives_its_premium_and_counts_against_the_option_value(session, quiet_account):
    api, notify, broker = session
    broker.push_quote({"InstrumentID": "m2705-C-3000", "BidPrice1": 50.0, "BidVolume1": 2,
                       **{f"BidVolume{n}": 0 for n in range(2, 6)}})
    assert "m2705-C-3000" not in api._Quote  # no quote: the detail is valued at its SettlementPrice
    account = dict(api._AccountDict)
    drain(notify["rtn_queue"])
    sent = base_order(InstrumentID="m2705-C-3000", ExchangeID="DCE", Direction="Sell", Volume=2, LimitPrice=50.0)
    api.sendreq("ReqOrderInsert", sent)
    messages = pushes(notify, lambda got: len(trade_pushes(got)) == 1)
    after = [m["account"] for m in messages if "account" in m][-1]
    assert after["CashIn"] == account["CashIn"] + 1000.0
    (record,) = trade_pushes(messages)[0].values()
    assert api._PositionDetailDict[f"m2705-C-3000{record['TradingDay']}1{record['TradeID']}0"]["Volume"] == 2
    table = api._ProductPropertyDict
    value = sum(d["Volume"] * table[d["InstrumentID"]]["VolumeMultiple"] * d["SettlementPrice"]
                * (1 if d["Direction"] == "0" else -1) for d in api._PositionDetailDict.values()
                if str(table[d["InstrumentID"]]["OptionsType"]) in ("1", "2") and d["Volume"] > 0)
    assert after["option_value"] == pytest.approx(value)
    assert after["OptionValue"] == after["option_value"]
    assert after["market_balance"] == after["Balance"] + after["option_value"]


def test_an_account_snapshot_not_older_than_the_fill_is_left_alone(session, quiet_account):
    api, notify, broker = session
    broker.push_quote(asks("rb2705", (3500.0, 1)))
    with api.data_lock:
        stamp = api._AccountDict["local_timestamp"]
        api._AccountDict["local_timestamp"] = time.time() + 3600  # as if an account answer came later
    try:
        commission = api._AccountDict["Commission"]
        drain(notify["rtn_queue"])
        api.sendreq("ReqOrderInsert", base_order(LimitPrice=3500.0))
        messages = pushes(notify, lambda got: len(trade_pushes(got)) == 1)
        # Nothing recomputed: the fill's commission is not added, the snapshot's time stays.
        assert all(m["account"]["Commission"] == commission for m in messages if "account" in m)
        assert api._AccountDict["Commission"] == commission
        assert api._AccountDict["local_timestamp"] > time.time() + 3000
    finally:
        with api.data_lock:
            api._AccountDict["local_timestamp"] = stamp


def test_a_trade_of_the_book_sent_again_changes_nothing(session):
    api, notify, broker = session
    loaded = broker.trades()[0]
    time.sleep(0.3)  # the earlier tests' re-queries are answered

    def state():
        return [e for e in log_entries(api) if "成交回报" in e], dict(api._PositionDetailDict)
    before = state()
    drain(notify["rtn_queue"])
    broker.notify("OnRtnTrade", "CThostFtdcTradeField", loaded)
    time.sleep(0.5)
    assert not [m for m in drain(notify["rtn_queue"]) if "trade" in m]
    assert state() == before


def test_a_trade_before_its_order_waits_while_other_orders_go_on(session):
    api, notify, broker = session
    broker.push_quote(asks("rb2705", (3500.0, 5)))
    broker.push_quote(asks("cu2702", (76100.0, 5)))
    drain(notify["rtn_queue"])
    first, second = base_order(LimitPrice=3500.0), base_order(InstrumentID="cu2702", LimitPrice=76100.0)
    with broker.hold_returns("rb2705") as held_first, broker.hold_returns("cu2702") as held_second:
        api.sendreq("ReqOrderInsert", first)
        api.sendreq("ReqOrderInsert", second)
        assert held_first.wait(4) and held_second.wait(4)
        assert held_first.names == ["OnRtnOrder"] * 3 + ["OnRtnTrade"]
        filled_return = held_first.items[2].fields
        held_first.release([3])  # the first order's trade alone
        time.sleep(0.3)
        held_second.release()
    messages = pushes(notify, lambda got: len(trade_pushes(got)) == 1)
    assert next(iter(trade_pushes(messages)[0].values()))["InstrumentID"] == "cu2702"
    assert "trade_price" not in api._OrderDict[first["order_id"]]

    broker.notify("OnRtnOrder", "CThostFtdcOrderField", filled_return)  # the first order's return comes
    messages = pushes(notify, lambda got: len(trade_pushes(got)) == 1)
    (record,) = trade_pushes(messages)[0].values()
    assert record["InstrumentID"] == "rb2705"
    assert api._OrderDict[first["order_id"]]["trade_price"] == 3500.0


def test_a_parked_fill_goes_before_a_later_fill_whose_order_is_filed_after_it(session, monkeypatch):
    """The open's fill waits for its order; both orders are then filed while the
    close's fill is already on its way (the retry that the filing asks for
    queues behind it): the open is still applied first."""
    api, notify, broker = session
    monkeypatch.setattr(type(api), "_trade_order_wait", 0.3)  # a parked fill says so
    broker.push_quote({"InstrumentID": "rb2705", "AskPrice1": 3500.0, "AskVolume1": 1, "BidPrice1": 3499.0,
                       "BidVolume1": 1})
    drain(notify["rtn_queue"])
    opened = base_order(LimitPrice=3500.0)
    closed = base_order(Direction="Sell", Offset="CloseToday", LimitPrice=3499.0)
    with broker.hold_returns("rb2705") as held:
        api.sendreq("ReqOrderInsert", opened)
        assert held.wait(4)
        api.sendreq("ReqOrderInsert", closed)
        assert held.wait(8)
        assert held.names == (["OnRtnOrder"] * 3 + ["OnRtnTrade"]) * 2
        items = [i.fields for i in held.items]
        held.release([3])  # the open's fill alone: its order has no return yet
    wait_until(lambda: any("成交暂存" in e and repr(items[3]["TradeID"]) in e for e in log_entries(api)), 10,
               what="the open's fill parked")
    assert not trade_pushes(drain(notify["rtn_queue"]))
    # Both orders filed as the order-return processor files them, without its wake-up
    # of the parked fills (that one would queue behind the close's fill).
    with api.data_lock:
        for sent, final in ((opened, items[2]), (closed, items[6])):
            api._OrderDict[sent["order_id"]].update(final, order_id=sent["order_id"])
    broker.notify("OnRtnTrade", "CThostFtdcTradeField", items[7])
    messages = pushes(notify, lambda got: len(trade_pushes(got)) == 2)
    applied = [next(iter(t.values()))["OrderSysID"] for t in trade_pushes(messages)]
    assert applied == [items[3]["OrderSysID"], items[7]["OrderSysID"]]
    def open_lots(rows):
        return sorted((d["TradeID"], d["Volume"]) for d in rows if d["InstrumentID"] == "rb2705" and d["Volume"] > 0)
    assert open_lots(api._PositionDetailDict.values()) == open_lots(broker.position_details())
    for final in (items[2], items[6]):  # the real returns, as they would have come
        broker.notify("OnRtnOrder", "CThostFtdcOrderField", final)


def test_a_record_holding_another_container_stays_with_the_collector(session):
    """Only records of plain values are left out of the collector's lists: one that a client gave a container of
    its own keeps its place there, so a cycle through it is still collected."""
    api, notify, broker = session
    broker.push_quote(asks("rb2705", (3500.0, 1)))
    drain(notify["rtn_queue"])
    sent = base_order(LimitPrice=3500.0)
    with broker.hold_returns("rb2705") as held:
        api.sendreq("ReqOrderInsert", sent)
        assert held.wait(4)
        wait_until(lambda: sent["order_id"] in api._OrderDict, 5, what="the sender's record")
        with api.data_lock:
            api._OrderDict[sent["order_id"]]["note"] = ["mine"]
    wait_until(lambda: len(api._OrderDict[sent["order_id"]].get("trades_list", ())) == 1, 10,
               what="the order's fill list")
    assert gc.is_tracked(api._OrderDict[sent["order_id"]])


def test_a_trade_whose_order_never_comes_is_logged_once(session, monkeypatch):
    api, notify, broker = session
    monkeypatch.setattr(type(api), "_trade_order_wait", 0.3)
    broker.push_quote(asks("rb2705", (3500.0, 5)))
    sent = base_order(LimitPrice=3500.0)
    with broker.hold_returns("rb2705") as held:
        api.sendreq("ReqOrderInsert", sent)
        assert held.wait(4)
        held.release([3])  # the order returns are dropped
    parked = broker.trades()[-1]

    def waiting():
        return [e for e in log_entries(api) if "秒,成交暂存" in e and repr(parked["TradeID"]) in e]
    wait_until(waiting, 5)
    time.sleep(0.6)
    assert len(waiting()) == 1
    assert not any(d["TradeID"] == parked["TradeID"] for d in api._PositionDetailDict.values())

    # After a reconnection the reloaded books hold the fill; applying it again would count it twice.
    broker.disconnect()
    wait_until(lambda: not api._is_login, 10)
    wait_until(lambda: api._is_login, 30)
    wait_until(lambda: any("重新连接前已登记" in e for e in log_entries(api)), 10)

    def details(rows):
        return sorted((d["InstrumentID"], d["TradeID"], d["Volume"]) for d in rows if d["Volume"] > 0)
    assert details(api._PositionDetailDict.values()) == details(broker.position_details())


def test_a_spread_order_is_applied_once_both_legs_are_filled(session):
    api, notify, broker = session
    spread = "SP a2705&a2709"
    broker.push_quote(asks("a2705", (4210.0, 1), (4211.0, 1)))
    broker.push_quote({"InstrumentID": "a2709", "BidPrice1": 4160.0, "BidVolume1": 1, "BidPrice2": 4159.0,
                       "BidVolume2": 1, **{f"BidVolume{n}": 0 for n in range(3, 6)}})
    drain(notify["rtn_queue"])
    sent = base_order(InstrumentID=spread, ExchangeID="DCE", Volume=2, LimitPrice=60.0)
    with broker.hold_returns(spread) as held:
        api.sendreq("ReqOrderInsert", sent)
        assert held.wait(8)
        names = held.names
        orders = [i for i, n in enumerate(names) if n == "OnRtnOrder"]
        trades = [i for i, n in enumerate(names) if n == "OnRtnTrade"]
        leg1 = [i for i in trades if held.items[i].fields["InstrumentID"] == "a2705"]
        leg2 = [i for i in trades if held.items[i].fields["InstrumentID"] == "a2709"]
        held.release(orders + leg1 + leg2)  # leg 1's trades first, then leg 2's one by one
        sys_id = held.items[leg1[0]].fields["OrderSysID"]

    def own(got):  # this order's trade pushes (the whole-book push of an earlier reload may still come)
        return [t for t in trade_pushes(got) if all(r["OrderSysID"] == sys_id for r in t.values())]
    messages = pushes(notify, lambda got: len(own(got)) == 1)
    time.sleep(0.3)
    assert not own(drain(notify["rtn_queue"]))  # one batch, over all four fills
    (batch,) = own(messages)
    assert [r["Price"] for r in batch.values()] == [4210.0, 4211.0, 4160.0, 4159.0]
    # Written by whichever of the two processors comes last: the order's last return or the batch.
    wait_until(lambda: "trade_price" in api._OrderDict[sent["order_id"]], 10, what="the spread's trade price")
    order = api._OrderDict[sent["order_id"]]
    assert order["trade_price"] == ((4210.0 + 4211.0) - (4160.0 + 4159.0)) / 2
    assert {next(iter(m["pos"])) for m in messages if len(m.get("pos", {})) == 1} >= {spread, "a2705", "a2709"}

    assert api.order_ComTradeID[sent["order_id"]] == "2"  # the loaded combination holds 1
    made = [c for c in api._PositionCombineDetailDict.values() if c["ComTradeID"] == "2"]
    assert sorted((c["InstrumentID"], c["LegID"], c["TotalAmt"]) for c in made) == [
        ("a2705", 0, 1), ("a2705", 0, 1), ("a2709", 1, 1), ("a2709", 1, 1)]
    margin_leg1 = sum(1 * (p * 10 * api.get_position("a2705")["margin_rate_long"]
                           + api.get_position("a2705")["margin_volume_long"]) for p in (4210.0, 4211.0))
    assert sorted(c["Margin"] for c in made) == [0.0, 0.0, margin_leg1 / 2, margin_leg1 / 2]
    assert all(c["Margin"] == 0.0 for c in made if c["LegID"] == 1)
    legs = [d for d in api._PositionDetailDict.values() if d["TradeType"] == "4" and d["OpenDate"] == broker.books.day]
    assert len(legs) == 4 and all(d["Margin"] == 0.0 and d["CombInstrumentID"] == "" for d in legs)


@pytest.fixture(scope="module")
def rated(tmp_path_factory):
    """A session at a broker whose c2705 (DCE) charges 1.2 a lot to open and close, 0.6 to close today,
    with no trade of it in the book yet; account queries answered empty."""
    session = LoggedIn(rate_scenario(front_info=QUICK_FRONT_INFO), tmp_path_factory.mktemp("rated"), quick=True)
    session.broker.set_fault("empty_answers", ["ReqQryTradingAccount"])
    session.api.get_account_ctp({})
    quote = dict(session.broker.quote("a2705"), InstrumentID="c2705", UpperLimitPrice=2600.0, LowerLimitPrice=2200.0,
                 **NO_LEVEL, **{f"BidVolume{n}": 0 for n in range(1, 6)})
    quote.update(AskPrice1=2400.0, AskVolume1=5, BidPrice1=2399.0, BidVolume1=5)
    session.broker.push_quote(quote)
    yield session
    session.close()


def test_a_dce_close_of_todays_lot_is_charged_at_the_close_today_rate(rated):
    api, notify = rated.api, rated.notify
    commission = api._AccountDict["Commission"]
    charged = []
    for direction, offset, price in (("Buy", "Open", 2400.0), ("Sell", "Close", 2399.0)):
        drain(notify["rtn_queue"])
        api.sendreq("ReqOrderInsert", base_order(InstrumentID="c2705", ExchangeID="DCE", Direction=direction,
                                                 Offset=offset, LimitPrice=price))
        messages = pushes(notify, lambda got: len(trade_pushes(got)) == 1)
        (trade,) = trade_pushes(messages)[0].values()
        charged.append(api.get_trade_commission("c2705", trade["TradeID"]))
        account = [m["account"] for m in messages if "account" in m][-1]
        assert account["Commission"] == pytest.approx(commission + sum(charged))
    assert charged == [1.2, 0.6]


def plain_close_profit(api):
    """The account's CloseProfit after a fill as a plain reading of the books gives it: every detail of an
    instrument that is no option, closed ones too, in the book's order."""
    total = 0.0
    with api.data_lock:
        for d in api._PositionDetailDict.values():
            if api._ProductPropertyDict[d["InstrumentID"]]["OptionsType"] not in ("1", "2", 1, 2):
                total += d["CloseProfitByDate"]
    return total


def plain_open_profits(api):
    """The account's PositionProfit and float_profit after a fill as a plain reading of the books gives them:
    the details with volume in the book's order, an option's valued at its quote or settlement price."""
    position = floating = 0.0
    with api.data_lock:
        for d in api._PositionDetailDict.values():
            instrument = api._ProductPropertyDict[d["InstrumentID"]]
            if d["Volume"] <= 0:
                continue
            if instrument["OptionsType"] not in ("1", "2", 1, 2):
                position += d["PositionProfitByDate"]
                floating += d["PositionProfitByTrade"]
                continue
            q = api._Quote.get(d["InstrumentID"])
            price = (q["LastPrice"] if q and q["LowerLimitPrice"] <= q["LastPrice"] <= q["UpperLimitPrice"]
                     else d["SettlementPrice"])
            sign = 1 if d["Direction"] in ("0", 0) else -1
            floating += d["Volume"] * instrument["VolumeMultiple"] * (price - d["OpenPrice"]) * sign
    return position, floating


def test_the_account_after_fills_sums_the_details_as_they_stand(session, quiet_account):
    """Opens and closes pile up closed details; between fills the books are edited as a client may (an open
    detail's close and position profits edited in place, a closed detail replaced, one added, an open one
    added and its instrument become an option amid the book): each fill's account sums the details as a
    fresh reading gives them."""
    api, notify, broker = session

    def fill(direction, offset, price):
        drain(notify["rtn_queue"])
        broker.push_quote({"InstrumentID": "a2705", **NO_LEVEL, "AskPrice1": price, "AskVolume1": 5,
                           "BidPrice1": price, "BidVolume1": 5})
        api.sendreq("ReqOrderInsert", base_order(InstrumentID="a2705", ExchangeID="DCE", Direction=direction,
                                                 Offset=offset, LimitPrice=price))
        messages = pushes(notify, lambda got: len(trade_pushes(got)) == 1)
        return [m["account"] for m in messages if "account" in m][-1]

    def oldest_open():
        with api.data_lock:
            return next(k for k, d in api._PositionDetailDict.items()
                        if d["InstrumentID"] == "a2705" and d["Volume"] > 0)

    def closed():
        with api.data_lock:
            return [k for k, d in api._PositionDetailDict.items()
                    if d["InstrumentID"] == "a2705" and d["Volume"] == d["TimeFirstVolume"] == 0]

    def edit_open(ds, t):
        ds[oldest_open()]["CloseProfitByDate"] += 0.25

    def replace_closed(ds, t):
        key = closed()[0]
        ds[key] = dict(ds[key], CloseProfitByDate=ds[key]["CloseProfitByDate"] - 1.5)

    def add_closed(ds, t):
        ds["m2705-closed"] = dict(ds[closed()[-1]], InstrumentID="m2705", CloseProfitByDate=7.5)

    def edit_open_profits(ds, t):
        ds[oldest_open()]["PositionProfitByDate"] += 0.5
        ds[oldest_open()]["PositionProfitByTrade"] -= 0.25

    def add_open(ds, t):
        ds["m2705-open"] = dict(ds[oldest_open()], InstrumentID="m2705", Volume=2, PositionProfitByDate=3.25,
                                PositionProfitByTrade=-1.75, SettlementPrice=3100.0)

    def become_option(ds, t):
        t["m2705"]["OptionsType"] = "1"

    def become_future(ds, t):
        t["m2705"]["OptionsType"] = ""

    edits = [None, None, edit_open, edit_open_profits, None, None, None, replace_closed, add_closed, add_open, None,
             become_option, None, become_future, None]
    for n, edit in enumerate(edits):
        if edit is not None:
            with api.data_lock:
                edit(api._PositionDetailDict, api._ProductPropertyDict)
        account = fill(*(("Buy", "Open", 4200.0 + n) if n % 2 == 0 else ("Sell", "Close", 4190.0 + 2 * n)))
        assert account["CloseProfit"] == plain_close_profit(api), edit
        assert (account["PositionProfit"], account["float_profit"]) == plain_open_profits(api), edit
    assert closed()
    with api.data_lock:
        api._ProductPropertyDict["m2705"]["OptionsType"] = ""
        api._PositionDetailDict.pop("m2705-closed", None)
        api._PositionDetailDict.pop("m2705-open", None)


def plain_close_commission(api, instrument, trade_id):
    """A close's commission off SHFE and INE as a plain reading of the trade book gives it: each side of the
    instrument's trades in time order, the close priced by the opens and closes before it."""
    with api.data_lock:
        pool = [dict(t) for t in api._TradeDict.values()
                if t["InstrumentID"] == instrument and t["ExchangeID"] not in ("SHFE", "INE")]
    rates, multiple = api.get_symbol_commission(instrument), api._ProductPropertyDict[instrument]["VolumeMultiple"]

    def lot(price, kind):
        return price * multiple * rates[f"{kind}RatioByMoney"] + rates[f"{kind}RatioByVolume"]

    total = 0.0
    for selling in (False, True):
        side = [t for t in pool if (t["Direction"] == ("1" if selling else "0")) == (t["OffsetFlag"] == "0")]
        if not any(t["TradeID"] == trade_id for t in side):
            continue
        side.sort(key=lambda t: (t["TradeDate"] + " " + (t["TradeTime"] or "00:00:00"),
                                 int(t["TradeID"].replace(" ", ""))))
        opened = closed = 0.0
        for t in side:
            if t["OffsetFlag"] == "0":
                opened += t["Volume"]
                continue
            room, v = opened - closed, t["Volume"]
            fee = (v * lot(t["Price"], "Close") if closed >= opened else v * lot(t["Price"], "CloseToday")
                   if v <= room else room * lot(t["Price"], "CloseToday") + (v - room) * lot(t["Price"], "Close"))
            if t["TradeID"] == trade_id:
                total += fee
                break
            closed += v
    return round(total, 2)


def test_each_close_is_charged_as_a_walk_over_the_day_gives(rated):
    """Opens and closes of one instrument, and between two fills a trade record replaced and opens moved
    out of time order, early and late: each close's charge in the account is the one a walk over the day's
    trades in time order gives."""
    api, notify = rated.api, rated.notify

    def fill(direction, offset, price):
        drain(notify["rtn_queue"])
        rated.broker.push_quote(dict(rated.broker.quote("c2705"), AskVolume1=5, BidVolume1=5))
        before = api._AccountDict["Commission"]
        api.sendreq("ReqOrderInsert", base_order(InstrumentID="c2705", ExchangeID="DCE", Direction=direction,
                                                 Offset=offset, LimitPrice=price))
        messages = pushes(notify, lambda got: len(trade_pushes(got)) == 1)
        (trade,) = trade_pushes(messages)[0].values()
        return trade, before, [m["account"] for m in messages if "account" in m][-1]

    def replace_a_trade():
        with api.data_lock:
            key = next(k for k, t in api._TradeDict.items() if t["InstrumentID"] == "c2705")
            api._TradeDict[key] = dict(api._TradeDict[key])

    def move_an_open_early():
        with api.data_lock:
            key = next(k for k, t in api._TradeDict.items() if t["InstrumentID"] == "c2705" and t["OffsetFlag"] == "0")
            api._TradeDict[key] = dict(api._TradeDict[key], TradeTime="00:00:01")

    def move_an_open_late():
        with api.data_lock:
            key = next(k for k, t in api._TradeDict.items() if t["InstrumentID"] == "c2705" and t["OffsetFlag"] == "0")
            api._TradeDict[key] = dict(api._TradeDict[key], TradeTime="23:59:59")

    steps = [("Buy", "Open", None), ("Buy", "Open", None), ("Sell", "Close", None), ("Buy", "Open", replace_a_trade),
             ("Sell", "Close", None), ("Buy", "Open", move_an_open_early), ("Sell", "Close", None),
             ("Buy", "Open", None), ("Sell", "Close", move_an_open_late),
             ("Sell", "Close", None), ("Buy", "Open", None), ("Sell", "Close", None)]
    for direction, offset, edit in steps:
        if edit is not None:
            edit()
        trade, before, account = fill(direction, offset, 2400.0 if direction == "Buy" else 2399.0)
        if offset == "Close":
            assert account["Commission"] == before + plain_close_commission(api, "c2705", trade["TradeID"])
