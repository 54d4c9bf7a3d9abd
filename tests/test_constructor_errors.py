"""What a wrong BrokerID raises: a KeyError whose text names the argument, the
file the broker table is read from and what would make the call work; and
nothing is probed, made or printed before it."""

import os

import pytest

import orvane.libs.fxlink as f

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
        f.TraderApi("X示例期货", "u1", "pw", flowfile=str(tmp_path))
    assert f"(read from {BROKERS_JSON}; its entries: 'X示例期货_仿真', 'Y')" in raised.value.args[0]
