"""The bindings' connection reader: whole lines however the bytes arrive, structure arguments as structure
objects, and the ends of a read (the stream's end, a time-out, a line that is no message, a socket shut down
by another thread)."""

import socket
import threading
import time

import pytest

from orvane.libs import _ctp_session
from orvane.libs import _ctp_wire as wire
from orvane.libs._ctp_structs import STRUCTS

QUOTE = wire.encode({"t": "cb", "name": "OnRtnDepthMarketData",
                     "a": [["CThostFtdcDepthMarketDataField", {"InstrumentID": "rb2705", "LastPrice": 3500.0}]]})
ANSWER = wire.encode({"t": "cb", "name": "OnRspOrderInsert",
                      "a": [None, ["CThostFtdcRspInfoField", {"ErrorID": 22, "ErrorMsg": "重复的报单"}], 7, True]})
HELLO = wire.encode({"t": "hello", "cfg": {}, "seq": 1})


@pytest.fixture
def pair():
    a, b = socket.socketpair()
    reader = wire.reader(b)
    yield a, b, reader
    reader.close()
    a.close()
    b.close()


@pytest.mark.parametrize("cut", ["whole", "bytewise", "mid-line", "many-a-send"])
def test_lines_come_whole_however_the_bytes_arrive(pair, cut):
    a, _, reader = pair
    stream = QUOTE + ANSWER + HELLO
    if cut == "whole":
        chunks = [QUOTE, ANSWER, HELLO]
    elif cut == "bytewise":
        chunks = [stream[i:i + 1] for i in range(len(stream))]
    elif cut == "mid-line":
        chunks = [stream[:len(QUOTE) + 5], stream[len(QUOTE) + 5:-3], stream[-3:]]
    else:
        chunks = [stream * 200]
    sender = threading.Thread(target=lambda: [a.sendall(c) for c in chunks])
    sender.start()
    messages = [reader.read(5.0) for _ in range(3 if cut != "many-a-send" else 600)]
    sender.join()
    quote, answer, hello = messages[-3:] if cut != "many-a-send" else messages[:3]
    assert type(quote["a"][0]) is STRUCTS["CThostFtdcDepthMarketDataField"]
    assert (quote["a"][0].InstrumentID, quote["a"][0].LastPrice, quote["a"][0].BidPrice1) == ("rb2705", 3500.0, 0.0)
    assert answer["a"][0] is None and answer["a"][2:] == [7, True]
    assert (answer["a"][1].ErrorID, answer["a"][1].ErrorMsg) == (22, "重复的报单")
    assert hello == {"t": "hello", "cfg": {}, "seq": 1}


def test_the_ends_of_a_read(pair):
    a, _, reader = pair
    started = time.monotonic()
    with pytest.raises(TimeoutError):
        reader.read(0.2)
    assert 0.15 < time.monotonic() - started < 2.0
    for line in (b'{"t": "cb", "a": [1,]}\n', b'{"t":"cb","name":"X","a":[["NoSuchField",{}]]}\n',
                 b'{"t":"cb","name":"X","a":[["CThostFtdcRspInfoField"]]}\n'):
        a.sendall(line)
        with pytest.raises(ValueError):
            reader.read(5.0)
    a.sendall(QUOTE[:20])  # a line cut by the stream's end is not read
    a.shutdown(socket.SHUT_WR)
    assert reader.read(5.0) is None
    reader.close()
    with pytest.raises(ValueError):
        reader.read(1.0)


def test_a_socket_shut_down_by_another_thread_ends_the_wait(pair):
    _, b, reader = pair
    got = []
    waiting = threading.Thread(target=lambda: got.append(reader.read(None)))
    waiting.start()
    time.sleep(0.2)
    b.shutdown(socket.SHUT_RDWR)
    b.close()  # the reader keeps a descriptor of its own
    waiting.join(5.0)
    assert not waiting.is_alive() and got == [None]


@pytest.mark.parametrize("line, reason", [(b"not json\n", 8195), (None, _ctp_session.REASON_READ_FAILED)])
def test_a_connection_ends_with_its_reason(line, reason):
    a, b = socket.socketpair()
    session = _ctp_session.ApiSession("md")
    try:
        a.sendall(HELLO)
        if line is None:
            a.shutdown(socket.SHUT_WR)
        else:
            a.sendall(line)
        assert session._serve(b) == reason
        assert session._ready
    finally:
        a.close()
        b.close()
