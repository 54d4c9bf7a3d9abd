"""The bindings' line decoder against json.loads, after a login's reload of a
busy day: 20,000 order records whose ids come once each (more short texts
than the decoder keeps), then depth quotes and order returns as they stream.
Prints the time per line of each and the ratio to json.loads.

    .venv/bin/python bench/bench_wire_decode.py [LINES]
"""

import json
import sys
import time

from orvane.libs import _ctp_wire as wire
from orvane.libs._ctp_structs import STRUCTS
from orvane.libs._ctp_wire_native import decode

DEFAULTS = {"f": 0.0, "i": 0, "s": ""}


def record(struct, **values):
    fields = {name: DEFAULTS[kind] for name, kind in STRUCTS[struct]._fields.items()}
    fields.update(values)
    return fields


def line(name, struct, fields):
    return wire.encode({"t": "cb", "name": name, "a": [[struct, fields], None, 0, True]})


def per_line(decoder, lines, rounds=5):
    best = float("inf")
    for _ in range(rounds):
        started = time.perf_counter()
        for text in lines:
            decoder(text)
        best = min(best, (time.perf_counter() - started) / len(lines))
    return best


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    order = record("CThostFtdcOrderField", InstrumentID="rb2705", ExchangeID="SHFE")
    quote = record("CThostFtdcDepthMarketDataField", InstrumentID="rb2705", ExchangeID="SHFE", TradingDay="20261217")
    for n in range(20000):
        decode(line("OnRspQryOrder", "CThostFtdcOrderField",
                    dict(order, OrderSysID=f"{300001 + n:>12}", OrderLocalID=f"{500001 + n:>12}", OrderRef=str(n + 1))))
    streams = {
        "depth quote": [line("OnRtnDepthMarketData", "CThostFtdcDepthMarketDataField",
                             dict(quote, UpdateTime=f"10:{n // 60 % 60:02d}:{n % 60:02d}", Volume=n))
                        for n in range(count)],
        "order return": [line("OnRtnOrder", "CThostFtdcOrderField",
                              dict(order, OrderSysID=f"{900001 + n:>12}", OrderLocalID=f"{700001 + n:>12}",
                                   OrderRef=str(n + 30000))) for n in range(count)],
    }
    print(f"{'line':14}{'native, us':>12}{'json.loads, us':>16}{'ratio':>8}")
    for name, lines in streams.items():
        native, plain = per_line(decode, lines), per_line(json.loads, lines)
        print(f"{name:14}{native * 1e6:12.2f}{plain * 1e6:16.2f}{native / plain:8.2f}")


if __name__ == "__main__":
    main()
