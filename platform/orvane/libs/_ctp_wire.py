"""Line protocol between the bindings and the simulated broker.

Each message is one JSON object on one line (UTF-8, NaN allowed). The kinds, by
their "t" member:

client to front
  {"t": "req", "name": "ReqQryOrder", "id": 7, "s": {fields}}   a request with its structure
  {"t": "sub", "name": "SubscribeMarketData" | "UnSubscribeMarketData", "ids": [...]}
  {"t": "cfg_ack", "seq": n}                                    configuration taken over
front to client
  {"t": "hello", "trading_day": ..., "front_info": {...}, "cfg": {...}, "seq": n}
  {"t": "cb", "name": "OnRspQryOrder", "a": [arg, ...]}        a callback with its arguments
  {"t": "cfg", "cfg": {...}, "seq": n}                         new client-side fault settings
  {"t": "bye", "reason": 4097}                                  the front drops the connection

A structure argument travels as [structure class name, {fields}], a missing one as
null; other arguments (request numbers, flags, reasons) as plain JSON values.
"""

import json

from ._ctp_structs import STRUCTS
from ._ctp_wire_native import LineReader as _LineReader
from ._ctp_wire_native import decode as _loads  # json.loads's values, decoded natively as a client library does

_dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode


def encode(message):
    return (_dumps(message) + "\n").encode("utf-8")


def decode(line):
    return _loads(line)


def reader(sock):
    """The reader of a connection's messages: `read(timeout)` waits for the next line with the interpreter lock
    released and gives its message decoded, its structure arguments already structure objects (None at the
    stream's end; TimeoutError, OSError, or ValueError for a line that is no message)."""
    return _LineReader(sock.fileno(), STRUCTS)


def struct_arg(name, fields):
    """A structure argument of a callback message."""
    return [name, fields]
