"""Positions, account and quotes against the simulated broker, with a
market-data session that shares the subscription and quote channels: the
position records at login, their refresh by position answers, the views, the
marking on every quote, the spread quote, and the quote processor's rules."""

import math
import time
from types import SimpleNamespace

import pytest

import orvane.libs.fxlink as f
from orvane.kelchannel import ThreadChan
from orvane.sim import SimBroker

from session_probes import drain, log_text, wait_until
from trader_sessions import QUICK_FRONT_INFO, login_session, sample_scenario, stop_workers, wait_logged_in

POSITION_KEYS = [
    "pos_long", "pos_long_today", "pos_long_his", "open_price_long", "position_price_long", "long_frozen_today",
    "long_frozen_his", "pos_short", "pos_short_today", "pos_short_his", "open_price_short", "position_price_short",
    "short_frozen_today", "short_frozen_his", "position_profit_long", "float_profit_long", "position_profit_short",
    "float_profit_short", "margin", "exch_margin", "margin_long", "margin_short", "margin_rate_long",
    "margin_rate_short", "margin_volume_long", "margin_volume_short", "instrument_id", "exchange_id", "InstrumentID",
    "ExchangeID", "ins_class", "strike_price", "OpenRatioByMoney", "OpenRatioByVolume", "CloseRatioByMoney",
    "CloseRatioByVolume", "CloseTodayRatioByMoney", "CloseTodayRatioByVolume"]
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
