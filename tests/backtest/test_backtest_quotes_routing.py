"""The backtest quote lookup, ReqBack routing and the subscription
commands."""

import math
from datetime import date, datetime, time, timedelta, timezone

import polars
import pytest

from orvane.backtest import BackTest
from orvane.kelchannel import ThreadChan

from backtest_fixtures import STOP, T0, HeldSource, drain, future, logged_text, option, quote_row, sessions  # noqa: F401 (fixtures)


def quote_engine():
    infos = {"t02": future("SHFE", 0.1, 1, tick=0.2), "t5": future("CZCE", 0.1, 1, tick=5),
             "novm": future("DCE", 0.1, 1, multiplier=0), "call": option("t02")}
    frame = lambda *rows: polars.DataFrame(list(rows), infer_schema_length=None)  # noqa: E731
    data = [
        frame(quote_row("t02", LastPrice=1.0)).clear(),  # no rows: skipped
        frame(quote_row("t02", LastPrice=10.2), quote_row("t02", LastPrice=10.4)),
        frame(quote_row("t5", Volume=0)),
        frame(quote_row("novm")),
        frame(quote_row("call")),
        frame(quote_row("t02", LastPrice=99.0)),  # a later frame starting with the same id loses
    ]
    return BackTest(symbol_infos=infos, data_dfs=data, quote_dfs=[HeldSource()], start_datetime=T0, end_datetime=T0)


@pytest.fixture
def quoted(sessions):
    """A session with an internal quote channel whose quote thread is
    stopped, so what the lookup queues stays there."""
    api, notify = sessions(quote_engine(), quote_queue=ThreadChan())
    api._quote_queue.put(STOP)
    api.newquote.join(5)
    return api


def test_lookup_builds_caches_and_queues_the_first_row(quoted):
    api = quoted
    quote = api.get_quote({"InstrumentID": "t02", "other": 1})
    assert quote["LastPrice"] == 10.2 and quote["Volume"] == 4 and quote["ctp_datetime"] == T0
    assert (quote["price_decs"], quote["ins_class"], quote["AveragePrice"]) == (1, "FUTURE", 20.0)
    assert list(quote)[-2:] == ["price_decs", "ins_class"]  # AveragePrice keeps its place
    assert "BidPrice5" in quote  # the fields of a Quote record
    assert api._Quote["t02"] is quote and api._quote_queue.get_nowait() is quote
    assert api.get_quote({"InstrumentID": "t02"}) is quote and api._quote_queue.empty()

    t5 = api.get_quote({"InstrumentID": "t5"})
    assert t5["price_decs"] == 0 and math.isnan(t5["AveragePrice"])  # integer tick; no volume
    assert math.isnan(api.get_quote({"InstrumentID": "novm"})["AveragePrice"])  # no contract multiplier
    assert api.get_quote({"InstrumentID": "call"})["ins_class"] == "CALL"
    assert api.get_quote({"InstrumentID": "nope"}) is None
    with pytest.raises(KeyError):
        api.get_quote({})


def test_unsubscribed_quote_is_built_again(quoted):
    api = quoted
    first = api.get_quote({"InstrumentID": "t02"})
    api._UnsubQuote.add("t02")
    again = api.get_quote({"InstrumentID": "t02"})
    assert again is not first and api._Quote["t02"] is again
    api.backtest.data_dfs = []  # the replay has ended
    assert api.get_quote({"InstrumentID": "t5"}) is None
    assert api.get_quote({"InstrumentID": "t02"}) is None  # cached but unsubscribed


def test_lookup_without_quote_channel_caches_only(sessions):
    api, _ = sessions(quote_engine())
    assert api.get_quote({"InstrumentID": "t02"}) is api._Quote["t02"]


# Notify keys, the message, rtn -> the channel it reaches (None: dropped)
ROUTES = [
    (("rtn_queue", "quote_queue", "ans_queue"), {"pos": {}, "return": True}, True, "rtn_queue"),
    (("rtn_queue", "quote_queue", "ans_queue"), {"quote": {}, "return": True}, True, "quote_queue"),
    (("rtn_queue", "quote_queue", "ans_queue"), {"backtestfinished": "backtestfinished", "return": True}, 1,
     "quote_queue"),
    (("rtn_queue", "quote_queue", "ans_queue"), {"quote": {}, "pos": {}, "return": True}, True, "quote_queue"),
    (("rtn_queue", "quote_queue", "ans_queue"), {1: "x", "return": True}, False, "ans_queue"),
    (("rtn_queue", "quote_queue", "ans_queue"), True, 0, "ans_queue"),
    (("quote_queue", "ans_queue"), {"quote": {}, "return": True}, True, None),
    (("quote_queue", "ans_queue"), {"pos": {}, "return": True}, True, None),
    (("rtn_queue",), {1: "x"}, False, None),
    (("rtn_queue", "ans_queue"), {"quote": {}, "return": True}, True, None),
    (("rtn_queue", "ans_queue"), {"backtestfinished": "backtestfinished", "return": True}, True, None),
    ((), {"pos": {}}, True, None),
]


@pytest.mark.parametrize("keys, message, rtn, target", ROUTES)
def test_routing(sessions, keys, message, rtn, target):
    notify = {key: ThreadChan() for key in keys}
    api, _ = sessions(notify=notify)
    for channel in notify.values():
        drain(channel)
    api.ReqBack(message, rtn)
    for key, channel in notify.items():
        got = drain(channel)
        assert got == ([message] if key == target else []), key
        if got and isinstance(message, dict):
            assert got[0] is not message


def test_quote_drop_is_logged_once(sessions):
    api, notify = sessions(notify={"rtn_queue": ThreadChan(), "ans_queue": ThreadChan()})
    api.ReqBack({"quote": {}, "return": True}, True)
    api.ReqBack({"backtestfinished": "backtestfinished", "return": True}, True)
    assert logged_text(api).count("Notify没有quote_queue") == 1


def test_a_queued_push_is_a_copy_taken_at_the_call(sessions):
    api, notify = sessions()
    drain(notify["rtn_queue"])
    api.ReqBack({"pos": api._Position, "return": True}, True)
    api._Position["rb2605"]["pos_long"] = 7
    api._Position["extra"] = {}
    pushed = notify["rtn_queue"].get_nowait()["pos"]
    assert pushed["rb2605"]["pos_long"] == 0 and "extra" not in pushed


def test_a_push_with_time_values_is_a_full_copy(sessions):
    """Plain time values may be shared by the copy; everything mutable, and
    values with a tzinfo or of a subclass, are copied as deepcopy copies them."""

    class Stamp(datetime):
        pass

    api, notify = sessions()
    drain(notify["quote_queue"])
    aware = datetime(2026, 1, 5, 9, 0, tzinfo=timezone(timedelta(hours=8)))
    plain = {"datetime": datetime(2026, 1, 5, 9, 0), "day": date(2026, 1, 5), "at": time(9, 0),
             "span": timedelta(seconds=1), "levels": [[1.0, 2]]}
    special = {"aware": aware, "sub": Stamp(2026, 1, 5), "levels": [[1.0, 2]]}
    for quote in (plain, special):
        api.ReqBack({"quote": quote, "return": True}, True)
        quote["levels"][0].append(3)
        pushed = notify["quote_queue"].get_nowait()["quote"]
        assert pushed == dict(quote, levels=[[1.0, 2]])
    assert type(pushed["sub"]) is Stamp and pushed["aware"].utcoffset() == timedelta(hours=8)


def test_subscription_commands(sessions):
    api, notify = sessions()
    sub = api._Subscribequeue
    api._Quote["rb2605"] = {"LastPrice": 1.0}  # an engine instrument: it has a position record
    api._Quote["x"] = {"LastPrice": 2.0}
    api._DepthMarketData["x"] = {}
    api._UnsubQuote.add("y")

    subscribe = {"Subscribe": ["y", "z"], "ReqID": 1}
    for message in ({"UnSubscribe": ["rb2605"]}, subscribe, {"UnSubscribe": ["x", "rb2605", "q"]}):
        api._Reqqueue.put(message)
    api._Reqqueue.put({"reqfuncname": "get_frozen_margin", "ReqID": "after", "InstrumentID": ""})
    assert notify["ans_queue"].get(timeout=5) is True
    assert notify["ans_queue"].get(timeout=5) == {"after": 0.0, "return": True}  # no answer before it
    assert drain(sub) == [subscribe, {"UnSubscribe": ["x"]}]
    assert "x" not in api._Quote and "x" not in api._DepthMarketData and "rb2605" in api._Quote
    assert api._UnsubQuote == {"x", "y"}  # a Subscribe leaves the unsubscribed ids as they are
