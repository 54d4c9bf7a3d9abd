"""What a wrong BrokerID raises: a KeyError whose text names the argument, the
file the broker table is read from and what would make the call work; and
what a missing command channel raises: a TypeError naming it. Nothing is
probed, made, pushed, started or printed before either."""

import os
import threading

import pytest

import orvane.libs.fxlink as f
from orvane.backtest import sample_backtest
from orvane.kelchannel import ThreadChan

BROKERS_JSON = os.path.join(f.libs_dir, "brokers.json")

CASES = [
    # class, BrokerID, given arguments, pieces the text holds
    (f.TraderApi, "nosuchbroker", {},
     ["TraderApi() argument 'BrokerID': 'nosuchbroker' names no entry of the broker table BrokerID_Account",
      "the empty AuthCode and TradeFrontAddr are taken from that entry: pass AuthCode and TradeFrontAddr, "
      "or add an entry 'nosuchbroker' to BrokerID_Account in that file"]),
    (f.TraderApi, "nosuchbroker", {"AuthCode": "CODE"},
     ["'nosuchbroker' names no entry", "the empty TradeFrontAddr is taken from that entry: pass TradeFrontAddr,"]),
    (f.TraderApi, 1, {},
     ["TraderApi() argument 'BrokerID' must be a text (str), not int: the broker id itself, or the name of an entry "
      "of the broker table BrokerID_Account"]),
    (f.TraderApi, 1, {"AuthCode": "CODE", "TradeFrontAddr": "tcp://127.0.0.1:{port}"},
     ["argument 'BrokerID' must be a text (str), not int"]),
    (f.MdApi, "nosuchbroker", {"MdFrontAddr": "tcp://127.0.0.1:{port}"},
     ["MdApi() argument 'BrokerID': 'nosuchbroker' names no entry", "the empty AuthCode is taken from that entry: "
      "pass AuthCode,"]),
    (f.MdApi, "nosuchbroker", {},
     ["pass AuthCode and MdFrontAddr, or add an entry 'nosuchbroker'"]),
    (f.MdApi, ["9999"], {"AuthCode": "CODE", "MdFrontAddr": "tcp://127.0.0.1:{port}"},
     ["MdApi() argument 'BrokerID' must be a text (str), not list"]),
]


@pytest.mark.parametrize("cls, broker, given, pieces", CASES,
                         ids=[f"{c[0].__name__}-{c[1]!r}-{'+'.join(c[2]) or 'bare'}" for c in CASES])
def test_a_wrong_broker_id_is_a_key_error_that_says_what_to_pass(tmp_path, capsys, closed_port, broker, cls, given,
                                                                 pieces):
    given = {k: v.format(port=closed_port) for k, v in given.items()}
    if cls is f.TraderApi:
        given.update(Reqqueue=ThreadChan(), Orderqueue=ThreadChan())
    capsys.readouterr()
    with pytest.raises(KeyError) as raised:
        cls(broker, "u1", "pw", flowfile=str(tmp_path), **given)
    text = raised.value.args[0]
    for piece in pieces:
        assert piece in text, text
    # The file, and with no such file that the table is empty; no front probed, nothing printed or made.
    assert f"read from {BROKERS_JSON}: no such file, so it is empty" in text
    assert capsys.readouterr().out == "" and os.listdir(tmp_path) == []


def test_the_text_lists_the_entries_of_the_table(tmp_path, monkeypatch):
    monkeypatch.setitem(f.BrokerID_Account, "X示例期货_仿真", {"BrokerID": "0000", "AuthCode": "A",
                                                             "TradeFrontAddr": [], "MdFrontAddr": []})
    monkeypatch.setitem(f.BrokerID_Account, "Y", {"BrokerID": "1", "AuthCode": "A", "TradeFrontAddr": [],
                                                 "MdFrontAddr": []})
    with pytest.raises(KeyError) as raised:
        f.TraderApi("X示例期货", "u1", "pw", flowfile=str(tmp_path), Reqqueue=ThreadChan(), Orderqueue=ThreadChan())
    assert f"(read from {BROKERS_JSON}; its entries: 'X示例期货_仿真', 'Y')" in raised.value.args[0]


class Unshowable:
    def __repr__(self):
        raise ValueError("no text")


# Names of every kind that repr shows in its own way: quotes, escapes, non-ASCII, big and small numbers.
ODD_NAMES = ["it's", 'say "hi"', "both ' and \"", "tab\there", "back\\slash", "\x7f", "中文", "", 10 ** 30, -5,
             1.5, -0.0, 1e16, 1e-7, float("inf"), True, None, (1, "a"), frozenset()]


def test_the_entries_read_as_repr_shows_them(tmp_path, monkeypatch):
    monkeypatch.setattr(f, "BrokerID_Account", dict.fromkeys(ODD_NAMES + [Unshowable()], {}))
    with pytest.raises(KeyError) as raised:
        f.TraderApi(1, "u1", "pw", flowfile=str(tmp_path), Reqqueue=ThreadChan(), Orderqueue=ThreadChan())
    shown = ", ".join(repr(k) for k in ODD_NAMES) + ", <Unshowable>)"
    assert f"its entries: {shown}" in raised.value.args[0]


LIVE_NEEDS = "a live session needs both Reqqueue and Orderqueue"
CHANNEL_CASES = [
    # class, channels given (None: passed as None), text the TypeError holds
    (f.TraderApi, {}, "TraderApi() argument 'Reqqueue' is missing: it must be a channel it can read (a ThreadChan), "
                      "since the session reads its commands from it; " + LIVE_NEEDS),
    (f.TraderApi, {"Reqqueue": ThreadChan}, "TraderApi() argument 'Orderqueue' is missing: it must be a channel it "
                                            "can read (a ThreadChan), since the session reads its order commands"),
    (f.TraderApi, {"Reqqueue": None, "Orderqueue": ThreadChan},
     "TraderApi() argument 'Reqqueue' must be a channel it can read (a ThreadChan), not NoneType: the session reads "
     "its commands from it; " + LIVE_NEEDS),
    (f.TraderApi, {"Reqqueue": ThreadChan, "Orderqueue": None},
     "TraderApi() argument 'Orderqueue' must be a channel it can read (a ThreadChan), not NoneType"),
    (f.TraderBackTestApi, {"Orderqueue": ThreadChan},
     "TraderBackTestApi() argument 'Reqqueue' is missing: it must be a channel it can read (a ThreadChan), since the "
     "session reads its commands, orders (insert_order) included, from it"),
    (f.TraderBackTestApi, {"Reqqueue": None}, "TraderBackTestApi() argument 'Reqqueue' must be a channel it can read "
                                              "(a ThreadChan), not NoneType"),
]


@pytest.mark.parametrize("cls, channels, text", CHANNEL_CASES,
                         ids=[f"{c[0].__name__}-{'+'.join(f'{k}={v and 1}' for k, v in c[1].items()) or 'none'}"
                              for c in CHANNEL_CASES])
def test_a_missing_command_channel_is_a_type_error_before_anything_starts(tmp_path_factory, capsys, monkeypatch,
                                                                          closed_port, cls, channels, text):
    # Without the channel the command thread would fail at its start and the
    # session be dead before its first login; the constructor says so instead.
    started = []
    original = threading.Thread.start
    monkeypatch.setattr(threading.Thread, "start", lambda self: (started.append(self.name), original(self))[1])
    base = tmp_path_factory.mktemp("base")
    notify = {"rtn_queue": ThreadChan(), "ans_queue": ThreadChan()}
    given = {k: v and v() for k, v in channels.items()}
    if cls is f.TraderApi:
        # A closed front: had it been probed, the error would be the front-selection failure.
        args = ("9999", "u1", "pw")
        given.update(AuthCode="CODE", TradeFrontAddr=f"tcp://127.0.0.1:{closed_port}")
    else:
        args = ("", "", "", sample_backtest(str(tmp_path_factory.mktemp("results"))))
        given.update(quote_queue=ThreadChan())
    capsys.readouterr()
    with pytest.raises(TypeError) as raised:
        cls(*args, Notify=notify, flowfile=str(base), **given)
    assert text in str(raised.value), str(raised.value)
    assert capsys.readouterr().out == "" and os.listdir(base) == [] and started == []
    assert notify["rtn_queue"].empty() and notify["ans_queue"].empty()  # nothing pushed, no LoginNotice
