"""The bindings' native line decoder gives what json.loads gives, for every
value the wire carries, and refuses what json.loads refuses."""

import json
import math

import pytest

from orvane.libs import _ctp_wire as wire
from orvane.libs._ctp_wire_native import decode

SAME = [
    b'{"t":"cb","name":"OnRtnDepthMarketData","a":[["CThostFtdcDepthMarketDataField",{"LastPrice":3500.0}]]}\n',
    b'{}', b'[]', b' [ 1 , 2 ] \r\n', b'{"a":{"b":{"c":[[],{}]}}}', b'{"a":1,"a":2,"b":3}',
    b'0', b'-0', b'7', b'-12', b'123456789012345678', b'1234567890123456789012345678901234567890',
    b'-1234567890123456789', b'0.1', b'-0.0', b'1e400', b'-1e400', b'5e-324', b'1e-400', b'2.5E+3', b'1E2',
    b'0.30000000000000004', b'1.7976931348623157e308', b'3500.000000000001',
    b'true', b'false', b'null', b'[NaN,Infinity,-Infinity]',
    '"报单已提交,合约rb2705"'.encode(), b'"a\\"b\\\\c\\/d\\b\\f\\n\\r\\t"', b'"\\u00e9\\u4e2d"',
    b'"\\ud83d\\ude00"', b'"\\ud83d"', b'"\\ude00x"', b'"\\ud83dx\\ude00"', b'"\xed\xa0\x80"', b'"\x7f"',
    b'{"\\u0041":1,"A":2}', b'{"": ""}', b'\xef\xbb\xbf{"a":1}',
]

REFUSED = [b'', b' ', b'{', b'[1,]', b'{"a":1,}', b'{"a" 1}', b'{a:1}', b'[1 2]', b'01', b'1.', b'.5', b'1e',
           b'+1', b'"abc', b'"a\x01b"', b'"\\x"', b'"\\u12"', b'tru', b'nul', b'nan', b'-', b'[1]x', b'1 2',
           b'"\xff"']


def same(a, b):
    """Equal values of equal types all the way down; NaN equals NaN, and -0.0 is not 0.0."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


@pytest.mark.parametrize("line", SAME)
def test_decodes_as_json_loads(line):
    assert same(decode(line), json.loads(line))
    assert same(decode(bytearray(line)), json.loads(line))


@pytest.mark.parametrize("line", REFUSED)
def test_refuses_what_json_loads_refuses(line):
    with pytest.raises(ValueError):
        json.loads(line)
    with pytest.raises(ValueError):
        decode(line)


def test_nesting_deeper_than_any_message_is_refused():
    assert decode(b"[" * 60 + b"]" * 60) == json.loads(b"[" * 60 + b"]" * 60)
    with pytest.raises(ValueError):
        decode(b"[" * 100_000)


def test_every_message_the_wire_encodes_comes_back():
    # Texts, numbers of every kind of field, NaN prices and None, through the encoder the broker uses.
    message = {"t": "cb", "name": "OnRspQryOrder", "a": [
        wire.struct_arg("CThostFtdcOrderField", {"InstrumentID": "rb2705", "LimitPrice": 3500.5, "VolumeTotal": 3,
                                                 "StatusMsg": "全部成交\n\"报单\"", "FrontID": -1, "Ratio": math.nan}),
        None, 7, True]}
    line = wire.encode(message)
    assert same(wire.decode(line), json.loads(line))
    assert type(wire.decode(line)["a"][0][1]["StatusMsg"]) is str


def test_keys_and_short_texts_are_made_once():
    first, second = decode(b'{"InstrumentID":"rb2705","StatusMsg":"a longer text, not kept"}'), \
        decode(b'{"InstrumentID":"rb2705","StatusMsg":"a longer text, not kept"}')
    assert [k1 is k2 for k1, k2 in zip(first, second)] == [True, True]
    assert first["InstrumentID"] is second["InstrumentID"]
    assert first["StatusMsg"] == second["StatusMsg"] and first["StatusMsg"] is not second["StatusMsg"]
    with pytest.raises(TypeError):
        decode(1)


def test_a_flood_of_ids_that_never_come_again_leaves_keys_made_once():
    # A login's reload of a busy day: more distinct short texts than are kept.
    for n in range(10000):
        record = decode(f'{{"OrderSysID":"{n:>12}","InstrumentID":"rb2705"}}'.encode())
        assert record["OrderSysID"] == f"{n:>12}"
    first, second = (decode(b'{"OrderSysID":"x","TradeTime":"09:30:01"}') for _ in range(2))
    assert [k1 is k2 for k1, k2 in zip(first, second)] == [True, True]
    assert first == second == {"OrderSysID": "x", "TradeTime": "09:30:01"}
