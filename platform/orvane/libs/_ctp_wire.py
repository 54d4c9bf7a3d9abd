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
from ._ctp_wire_native import decode as _loads  # json.loads's values, decoded natively as a client library does

_dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode


def encode(message):
    return (_dumps(message) + "\n").encode("utf-8")


def decode(line):
    return _loads(line)


def struct_arg(name, fields):
    """A structure argument of a callback message."""
    return [name, fields]


def decode_args(args):
    """Callback arguments with every structure argument turned into its structure object."""
    out = []
    for a in args:
        if type(a) is list:
            out.append(STRUCTS[a[0]]._from_wire(a[1]))
        else:
            out.append(a)
    return out
