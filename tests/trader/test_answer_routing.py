import pytest

from orvane.kelchannel import ThreadChan
from trader_sessions import new_session, stop_workers
from session_probes import drain, log_text

CHANNELS = ("rtn_queue", "quote_queue", "ans_queue", "ans_order_queue")


@pytest.fixture(scope="module")
def make_session(silent_front, tmp_path_factory):
    made = []

    def make(keys):
        notify = {k: ThreadChan() for k in keys}
        api = new_session(silent_front.address, tmp_path_factory.mktemp("routing"), Notify=notify)
        stop_workers(api)
        made.append(api)
        return api, notify

    yield make
    for api in made:
        api.Release()


PUSH = {"order": {"1_2_3": {"OrderStatus": "3"}}, "return": True}
QUOTE = {"quote": {"InstrumentID": "rb2705", "LastPrice": 1.0}, "return": True}
ANSWER = {7: None, "return": True}

# (Notify keys, message, rtn, channel that receives it or None)
ROUTES = [
    (CHANNELS, PUSH, True, "rtn_queue"),
    (CHANNELS, QUOTE, True, "quote_queue"),
    (CHANNELS, ANSWER, False, "ans_queue"),
    (CHANNELS, True, False, "ans_queue"),  # the LoginNotice
    (CHANNELS, ANSWER, "order", "ans_order_queue"),
    (CHANNELS, PUSH, 1, "ans_queue"),  # only True itself selects the push route
    (("ans_queue",), PUSH, True, None),  # pushes need rtn_queue
    (("ans_queue",), QUOTE, True, None),
    (("quote_queue",), QUOTE, True, None),  # quote_queue alone is not enough
    (("rtn_queue",), ANSWER, False, None),
    ((), True, False, None),
]


@pytest.mark.parametrize("keys, message, rtn, target", ROUTES)
def test_routes(make_session, keys, message, rtn, target):
    api, notify = make_session(keys)
    api.ReqBack(message, rtn)
    got = {k: drain(ch) for k, ch in notify.items()}
    for k, items in got.items():
        assert items == ([message] if k == target else []), k


def test_messages_are_deep_copies(make_session):
    api, notify = make_session(CHANNELS)
    book = {"1_2_3": {"OrderStatus": "3", "trades_list": ["a"]}}
    api.ReqBack({"order": book, "return": True}, True)
    sent = notify["rtn_queue"].get_nowait()
    book["1_2_3"]["trades_list"].append("b")
    assert sent["order"]["1_2_3"]["trades_list"] == ["a"]
    sent["order"]["1_2_3"]["OrderStatus"] = "0"
    assert book["1_2_3"]["OrderStatus"] == "3"


def test_flat_records_are_copied_whole(make_session):
    api, notify = make_session(CHANNELS)
    record = {"b": 1, "a": 2.5, "c": None, "d": "x", "e": b"y", "f": True}
    api.ReqBack({"pos": {"rb": record}, "return": True}, True)
    sent = notify["rtn_queue"].get_nowait()["pos"]["rb"]
    assert sent == record and list(sent) == list(record) and sent is not record
    record["a"] = 0.0
    assert sent["a"] == 2.5


def test_missing_channels(make_session):
    api, notify = make_session(("ans_queue",))
    with pytest.raises(KeyError):
        api.ReqBack(ANSWER, "order")

    # rtn_queue without quote_queue: quotes are dropped, the first drop logged once.
    api, notify = make_session(("rtn_queue",))
    api.ReqBack(QUOTE, True)
    api.ReqBack(QUOTE, True)
    api.ReqBack(PUSH, True)
    assert drain(notify["rtn_queue"]) == [PUSH]
    assert log_text(api).count("quote_queue") == 1
