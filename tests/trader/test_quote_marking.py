"""Positions, account and quotes against the simulated broker, with a
market-data session that shares the subscription and quote channels: the
position records at login, their refresh by position answers, the views, the
marking on every quote, the spread quote, and the quote processor's rules."""

import math
import threading
import time
import weakref
from types import SimpleNamespace

import pytest

import orvane.libs.fxlink as f
from orvane.kelchannel import ThreadChan
from orvane.sim import SimBroker

from position_records import POSITION_KEYS
from session_probes import drain, log_text, wait_until
from trader_sessions import QUICK_FRONT_INFO, login_session, sample_scenario, stop_workers, wait_logged_in

SPREAD = "SP a2705&a2709"


def market_data_session(broker, base, subscribe, quotes):
    """A market-data session sharing the trading session's subscription and quote channels."""
    return f.MdApi("9999", "100001", "sim-pass", MdFrontAddr=broker.md_front, flowfile=str(base), AuthCode="code",
                   Subscribequeue=subscribe, quote_queue=quotes, Notify={"ans_queue": ThreadChan()},
                   _FTDmaxsize={"Session": 100, "ReqQry": 100, "OrderInsert": 6, "OrderAction": 6})


def quiet(channel, idle=0.5, limit=15.0):
    """Everything put on `channel` until it has been silent for `idle` seconds."""
    items, deadline = [], time.monotonic() + limit
    while time.monotonic() < deadline:
        got = drain(channel)
        if not got:
            time.sleep(idle)
            got = drain(channel)
            if not got:
                return items
        items += got
    return items


def kind(message):
    return next(k for k in message if k != "return")


@pytest.fixture(scope="module")
def m(tmp_path_factory):
    # No timed account re-query (its answer is a push at any time) but where a test asks for one.
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(f.TraderApi, "_account_requery_interval", 1e9)
        yield from marking_session(tmp_path_factory)


def marking_session(tmp_path_factory):
    broker = SimBroker(sample_scenario(front_info=QUICK_FRONT_INFO)).start()
    base = tmp_path_factory.mktemp("marking")
    subscribe, quotes, pushes = ThreadChan(), ThreadChan(), ThreadChan()
    fans = [ThreadChan(), ThreadChan()]
    notify = {"rtn_queue": pushes, "quote_queue": pushes, "ans_queue": ThreadChan(), "ans_order_queue": ThreadChan()}
    api, _ = login_session(broker.trade_front, base, quick=True, Subscribequeue=subscribe, quote_queue=quotes,
                           MarketDataqueue=fans, Notify=notify)
    md = market_data_session(broker, base, subscribe, quotes)
    wait_logged_in(api)
    at_login = quiet(pushes)
    quiet(notify["ans_queue"])
    for fan in fans:
        quiet(fan)
    yield SimpleNamespace(api=api, md=md, broker=broker, pushes=pushes, fans=fans, quotes=quotes,
                          answers=notify["ans_queue"], at_login=at_login)
    stop_workers(api)
    api.Release()
    subscribe.put("exception")
    md.Release()
    broker.stop()


def settle(m):
    """The pushes and MarketDataqueue copies made since the last call."""
    return quiet(m.pushes), [quiet(fan, idle=0.1) for fan in m.fans]


def expected_volumes(m, iid):
    day = m.api.TradingDay
    out = dict(pos_long=0, pos_long_today=0, pos_short=0, pos_short_today=0)
    for d in m.broker.position_details():
        if d["InstrumentID"] != iid:
            continue
        v = d["TimeFirstVolume"] if d["ExchangeID"] in ("DCE", "GFEX") else d["Volume"]
        if v <= 0:
            continue
        side = "long" if d["Direction"] == "0" else "short"
        out[f"pos_{side}"] += v
        out[f"pos_{side}_today"] += v if d["OpenDate"] == day else 0
    return out


def test_login_pushes_every_held_position(m):
    api = m.api
    pos = next(p["pos"] for p in m.at_login if kind(p) == "pos")
    held = {p["InstrumentID"] for p in m.broker.positions()}
    assert set(pos) == held and set(api._Position) == held
    for iid, record in pos.items():
        option = record["ins_class"] in ("CALL", "PUT")
        assert list(record) == POSITION_KEYS + (["StrikeRatioByMoney", "StrikeRatioByVolume"] if option else [])
        assert {k: record[k] for k in expected_volumes(m, iid)} == expected_volumes(m, iid), iid
        assert record["pos_long_his"] == record["pos_long"] - record["pos_long_today"]
        assert {k: record[k] for k in api.get_frozen_pos(iid)} == api.get_frozen_pos(iid)


def test_position_answers_refresh_the_records(m):
    api, broker = m.api, m.broker
    before = dict(api._Position)
    # The margins of the instrument a summary query answers for are the broker's.
    assert api._blocking_request("ReqQryInvestorPosition", {"InstrumentID": "a2705"}, 0.5)[0] is True
    rows = [p for p in broker.positions() if p["InstrumentID"] == "a2705"]
    with api.data_lock:
        record = api._Position["a2705"]
        assert record["margin_long"] == sum(p["UseMargin"] for p in rows if p["PosiDirection"] == "2")
        assert record["margin_short"] == sum(p["UseMargin"] for p in rows if p["PosiDirection"] == "3")
        assert record["exch_margin"] == sum(p["ExchangeMargin"] for p in rows)
        assert record["margin"] == record["margin_long"] + record["margin_short"]
    settle(m)
    assert api._blocking_request("ReqQryInvestorPositionDetail", {"InstrumentID": "rb2705"}, 0.5)[0] is True
    pushed = []
    wait_until(lambda: pushed.extend(drain(m.pushes)) or any(kind(p) == "pos" for p in pushed), 5,
               what="the pos push")
    assert [list(p["pos"]) for p in pushed if kind(p) == "pos"] == [["rb2705"]]
    assert all(api._Position[i] is before[i] for i in before)  # rebuilt in place


@pytest.fixture(scope="module")
def viewer(m, tmp_path_factory):
    """A second session of the broker whose subscriptions nobody reads."""
    api, notify = login_session(m.broker.trade_front, tmp_path_factory.mktemp("viewer"), quick=True,
                                Subscribequeue=ThreadChan())
    wait_logged_in(api)
    drain(api._Subscribequeue)
    quiet(notify["ans_queue"])
    yield api, notify["ans_queue"]
    stop_workers(api)
    api.Release()


def test_views(viewer):
    (api, answers), subscribe = viewer, viewer[0]._Subscribequeue
    unheld = "m2705"
    assert unheld not in api._Position
    record = api.get_position(unheld)
    assert drain(subscribe) == [{"Subscribe": [unheld]}]
    assert (record["pos_long"], record["pos_short"]) == (0, 0) and math.isnan(record["open_price_long"])
    assert "LongMarginRatioByMoney" in api._ProductPropertyDict[unheld]  # rates prefetched
    assert api.get_position(unheld) is record and drain(subscribe) == []
    assert api.get_position_ctp(unheld) is record

    spread = api.get_position(SPREAD)
    assert drain(subscribe) == [{"Subscribe": [SPREAD]}, {"Subscribe": ["a2705", "a2709"]}]
    assert (spread["pos_long"], spread["ins_class"], spread["margin"]) == (1, "COMB", 4205.0)
    assert api.get_position(SPREAD, _ctp=False) is spread and len(drain(subscribe)) == 2

    api._Reqqueue.put({"reqfuncname": "get_position", "ReqID": "p1", "InstrumentID": unheld, "_ctp": None})
    answer = answers.get(timeout=5)
    assert answer["p1"] == record and answer["p1"] is not record
    api._Reqqueue.put({"reqfuncname": "get_position", "ReqID": "p2", "InstrumentID": "zz9999", "_ctp": True})
    assert answers.get(timeout=5) == {"p2": None, "return": True}
    with pytest.raises(KeyError):
        api.get_position("zz9999")
    assert api.get_account() is api._AccountDict and api.get_position() is api._Position


def push(m, iid, **fields):
    """A changed quote of `iid` published by the broker; the pushes and copies it caused."""
    base = m.broker.quote(iid) or {}
    m.broker.push_quote(dict(fields, InstrumentID=iid, Volume=base.get("Volume", 0) + 1))
    return settle(m)


def test_quote_of_a_held_future(m):
    api, broker = m.api, m.broker
    settle(m)
    broker.clear_requests()
    pushes, fans = push(m, "rb2705", LastPrice=3510.0)
    assert [kind(p) for p in pushes] == ["pos", "account", "quote"]
    record = pushes[0]["pos"]["rb2705"]
    assert record["float_profit_long"] == ((3510.0 - record["open_price_long"]) * record["pos_long"]) * 10
    assert record["position_profit_long"] == ((3510.0 - record["position_price_long"]) * record["pos_long"]) * 10
    quote = pushes[2]["quote"]
    assert (quote["LastPrice"], quote["ins_class"], quote["price_decs"]) == (3510.0, "FUTURE", 1)
    assert all(len(got) == 1 and got[0] == quote for got in fans)
    broker.account()  # marks the broker's own details
    for d in broker.position_details():
        if d["InstrumentID"] == "rb2705":
            mine = next(v for v in api._PositionDetailDict.values() if v["TradeID"] == d["TradeID"])
            assert (mine["PositionProfitByDate"], mine["PositionProfitByTrade"]) == \
                (d["PositionProfitByDate"], d["PositionProfitByTrade"])
    assert api.get_quote({"InstrumentID": "rb2705"}) == api._Quote["rb2705"] and broker.requests_named("ReqQryDepthMarketData") == []

    stored = dict(api._Quote["rb2705"], LastPrice=3600.0, UpdateTime="23:59:59")
    m.quotes.put(stored)  # only the last price and time differ: an unchanged tick
    assert settle(m) == ([], [[], []]) and api._Quote["rb2705"]["LastPrice"] == 3510.0


def test_account_agrees_with_the_broker(m):
    moves = {"rb2705": 3520.0, "cu2702": 76000.0, "a2705": 4230.0, "a2709": 4150.0, "SR705": 5610.0,
             "si2705": 10510.0, "IF2703": 3905.2}
    for iid, price in moves.items():
        push(m, iid, LastPrice=price)
    mine, theirs = m.api.get_account(), m.broker.account()
    for key in ("PositionProfit", "Balance"):
        assert round(mine[key], 2) == round(theirs[key], 2), key
    assert mine["Available"] == mine["Balance"] - max(mine["PositionProfit"], 0.0) - mine["CurrMargin"] - \
        mine["FrozenMargin"] - mine["FrozenCommission"] - mine["FrozenCash"] - mine["DeliveryMargin"]


LEG1 = dict(LowerLimitPrice=3300.0, UpperLimitPrice=3700.0, BidPrice1=3500.0, BidVolume1=10, AskPrice1=3502.0,
            AskVolume1=5, LastPrice=3501.0)
LEG2 = dict(LowerLimitPrice=3200.0, UpperLimitPrice=3600.0, BidPrice1=3400.0, BidVolume1=7, AskPrice1=3401.0,
            AskVolume1=9, LastPrice=3400.0)
SPREAD_KEYS = ["LastPrice"] + [f"{k}{n}" for n in range(1, 6) for k in ("AskPrice", "BidPrice", "AskVolume",
                                                                        "BidVolume")] + ["LowerLimitPrice",
                                                                                         "UpperLimitPrice"]


def test_spread_quote_and_combination_quotes(m):
    api = m.api
    push(m, "a2705", **LEG1)
    push(m, "a2709", **LEG2)
    api._Reqqueue.put({"reqfuncname": "spread_price", "ReqID": "s1", "leg1": "a2705", "leg2": "a2709"})
    spread = m.answers.get(timeout=5)["s1"]
    assert list(spread) == SPREAD_KEYS
    assert {k: spread[k] for k in ("AskPrice1", "BidPrice1", "AskVolume1", "BidVolume1", "LastPrice",
                                   "LowerLimitPrice", "UpperLimitPrice")} == \
        {"AskPrice1": 102.0, "BidPrice1": 99.0, "AskVolume1": 5, "BidVolume1": 9, "LastPrice": 101.0,
         "LowerLimitPrice": -300.0, "UpperLimitPrice": 500.0}
    api._Reqqueue.put({"reqfuncname": "spread_price", "ReqID": "s2", "leg1": "a2705", "leg2": "zz9999"})
    assert m.answers.get(timeout=5) == {"s2": None, "return": True}

    record = api.get_position(SPREAD)
    settle(m)
    pushes, _ = push(m, SPREAD, LastPrice=1.0)
    assert [kind(p) for p in pushes] == ["pos", "account", "quote"]
    marked = pushes[0]["pos"][SPREAD]
    assert marked["float_profit_long"] == (99.0 - record["open_price_long"]) * 1 * 10
    assert pushes[2]["quote"]["LastPrice"] == 101.0 and pushes[2]["quote"]["ins_class"] == "COMB"

    pushes, fans = push(m, "a2709", LastPrice=3399.0)  # a leg: its combination's last price follows
    assert [kind(p) for p in pushes] == ["pos", "account", "quote", "quote"]
    assert [p["quote"]["InstrumentID"] for p in pushes[2:]] == ["a2709", SPREAD]
    assert pushes[3]["quote"]["LastPrice"] == 102.0 and api._Quote[SPREAD]["LastPrice"] == 102.0
    assert all([q["InstrumentID"] for q in got] == ["a2709"] for got in fans)


def raw(m, iid, **fields):
    """A quote put straight on the session's quote channel: the stored one with a new Volume."""
    q = dict(m.api._Quote.get(iid) or m.broker.quote(iid), **fields)
    q.setdefault("Volume", 1)
    q["Volume"] = fields.get("Volume", q["Volume"] + 1)
    m.quotes.put(q)
    return settle(m)[0]


def test_enrichment(m):
    api = m.api
    with api.data_lock:
        api._ProductPropertyDict["sc2703"]["PriceTick"] = 0.05
    cases = [  # id, changes, what the pushed quote holds
        ("SR705", dict(Turnover=25000.0, Volume=5), dict(AveragePrice=5000.0, price_decs=1, ins_class="FUTURE")),
        ("m2705", dict(Turnover=25000.0, Volume=5), dict(AveragePrice=500.0, ExchangeID="DCE")),
        ("sc2703", dict(Turnover=0.0), dict(price_decs=2, UpdateTime="10:15:30")),
        ("m2705-C-3000", dict(UpdateTime=""), dict(ins_class="CALL", TradingDay=api.TradingDay)),
        ("m2705-P-3000", {}, dict(ins_class="PUT", ExchangeInstID="m2705-P-3000")),
    ]
    for iid, changes, expected in cases:
        pushed = [p["quote"] for p in raw(m, iid, **changes) if kind(p) == "quote"][0]
        assert {k: pushed[k] for k in expected} == expected, iid
        assert pushed["ActionDay"] == time.strftime("%Y%m%d")
        if "UpdateTime" in changes:
            assert len(pushed["UpdateTime"]) == 8 and pushed["UpdateTime"] != ""
    assert math.isnan([p for p in api._Quote.values() if p["InstrumentID"] == "sc2703"][0]["AveragePrice"])


class TrackedQuote(dict):
    """A quote whose end is seen: the quote processor drops its last reference
    to the quote once it has handled it, pushes included."""


def handled(m, quotes):
    """Puts `quotes` on the quote channel and waits until the quote processor
    has handled each; returns the pushes made meanwhile."""
    done = []
    for quote in quotes:
        handled_now = threading.Event()
        tracked = TrackedQuote(quote)
        done.append((weakref.ref(tracked, lambda _, event=handled_now: event.set()), handled_now))
        m.quotes.put(tracked)
        del tracked
    for _, event in done:
        assert event.wait(30), "the quote processor did not handle the quote"
    return drain(m.pushes)


def changed(m, iid):
    """The stored quote of `iid` with a new Volume."""
    q = dict(m.api._Quote[iid])
    q["Volume"] += 1
    return q


def test_quotes_that_are_dropped(m):
    api = m.api
    settle(m)
    api._is_login = False
    try:
        assert handled(m, [changed(m, "rb2705")]) == []
    finally:
        api._is_login = True
    with api.data_lock:
        api._UnsubQuote.add("cu2702")
    try:
        assert handled(m, [changed(m, "cu2702")]) == []
    finally:
        with api.data_lock:
            api._UnsubQuote.discard("cu2702")
    unlisted = [dict(api._Quote["rb2705"], InstrumentID=iid, Volume=1)
                for _ in range(2) for iid in ("zz9999", "XX a2705&a2709&rb2705")]
    assert handled(m, unlisted) == [] and "zz9999" not in api._Quote
    log = log_text(api)
    assert log.count("行情丢弃,合约(或组合的第一条腿)不在合约表中或组合合约不能拆分为两条腿:zz9999") == 1
    assert log.count("不能拆分为两条腿:XX a2705&a2709&rb2705") == 1
    assert api.newquote.is_alive()
    assert [kind(p) for p in handled(m, [changed(m, "rb2705")])] == ["pos", "account", "quote"]


def test_account_requery_after_the_interval(m, monkeypatch):
    broker = m.broker
    monkeypatch.setattr(f.TraderApi, "_account_requery_interval", 0.0)
    raw(m, "rb2705")  # a re-query now: the timer starts again
    started = time.monotonic()
    monkeypatch.setattr(f.TraderApi, "_account_requery_interval", 3.0)
    time.sleep(0.2)
    broker.clear_requests()
    raw(m, "rb2705")  # within the interval
    assert broker.requests_named("ReqQryTradingAccount") == []
    time.sleep(max(0.0, started + 3.2 - time.monotonic()))
    raw(m, "rb2705")
    raw(m, "rb2705")
    wait_until(lambda: broker.requests_named("ReqQryTradingAccount"), 5, what="the account query")
    time.sleep(0.2)
    assert len(broker.requests_named("ReqQryTradingAccount")) == 1
