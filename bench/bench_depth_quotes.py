"""Depth quotes through MdApi.OnRtnDepthMarketData into quote_queue, against a
plain-Python form of the same work (QuoteRecord from a cached field list, the
unsubscription and duplicate filter, the NaN rules, the cache and the put of
a copy), measured side by side in one run.

The stream mixes new ticks, unchanged ticks (dropped by the filter) and
untraded ticks (NaN rules) over 200 instruments.

    .venv/bin/python bench/bench_depth_quotes.py [N]
"""

import math
import socket
import sys
import tempfile
import threading
import time

from orvane.kelchannel import ThreadChan
from orvane.libs import _ctp_session, fxlink
from orvane.libs import thostmduserapi as mdapi
from orvane.libs._ctp_struct_base import coerce_fields

NAN = math.nan
LEVELS = [(f"AskVolume{n}", f"AskPrice{n}") for n in range(1, 6)] + [(f"BidVolume{n}", f"BidPrice{n}")
                                                                      for n in range(1, 6)]
DAY = ("LastPrice", "AveragePrice", "OpenPrice", "ClosePrice", "HighestPrice", "LowestPrice", "Turnover")


class PlainMd:
    """The same record building, filter and normalisation, written in plain Python."""

    def __init__(self, quote_queue):
        self._Quote = {}
        self._UnsubQuote = set()
        self._lock = threading.Lock()
        self._quote_queue = quote_queue
        self._names = {}

    def _volume_zero(self, quote):
        if quote["Volume"] == 0:
            for f in DAY:
                quote[f] = NAN
        for n in range(1, 6):
            if quote[f"BidVolume{n}"] == 0:
                quote[f"BidPrice{n}"] = NAN
            if quote[f"AskVolume{n}"] == 0:
                quote[f"AskPrice{n}"] = NAN
        return quote

    def OnRtnDepthMarketData(self, data):
        names = self._names.get(type(data))
        if names is None:
            names = self._names[type(data)] = sorted(n for n in dir(data) if n[:1].isupper())
        quote = {n: getattr(data, n) for n in names}
        iid = quote["InstrumentID"]
        with self._lock:
            if iid in self._UnsubQuote:
                return
            old = self._Quote.get(iid)
        if old is not None:
            new = quote["Volume"] != old["Volume"]
            if not new:
                for vk, pk in LEVELS:
                    v = quote[vk]
                    if v != old[vk] or (v > 0 and quote[pk] != old[pk]):
                        new = True
                        break
            if not new:
                return
        self._volume_zero(quote)
        with self._lock:
            self._Quote[iid] = quote
        if self._quote_queue is not None:
            self._quote_queue.put(quote.copy())


def make_stream(n, instruments=200):
    """n depth-quote structures, made as the binding makes the ones it receives: per instrument a
    cycle of new, repeated and untraded ticks."""
    struct = mdapi.CThostFtdcDepthMarketDataField
    stream = []
    for i in range(n):
        iid = f"b{i % instruments:03d}"
        step = i // instruments
        kind = step % 3  # 0 new tick, 1 the same book again, 2 new with empty levels
        base = step - (1 if kind == 1 else 0)
        f = {"InstrumentID": iid, "ExchangeID": "SHFE", "TradingDay": "20261215", "UpdateTime": f"10:00:{step % 60:02d}",
             "Volume": 0 if kind == 2 else 100 + base, "LastPrice": 10.0 + base, "Turnover": 5.0, "OpenPrice": 9.0,
             "HighestPrice": 11.0, "LowestPrice": 8.0, "AveragePrice": 10.0, "ClosePrice": 10.0,
             "SettlementPrice": 9.5}
        for lv in range(1, 6):
            empty = kind == 2 and lv > 3
            f[f"BidVolume{lv}"] = 0 if empty else lv + base
            f[f"AskVolume{lv}"] = 0 if empty else lv
            f[f"BidPrice{lv}"] = 10.0 - lv
            f[f"AskPrice{lv}"] = 10.0 + lv
        stream.append(struct._from_wire(coerce_fields(struct, f)))
    return stream


def drain(chan):
    count = 0
    try:
        while True:
            chan.get_nowait()
            count += 1
    except Exception:
        return count


def run(session, stream):
    """Seconds to feed the stream through the session's callback, and the quotes it delivered."""
    session._Quote.clear()
    callback = session.OnRtnDepthMarketData
    t0 = time.perf_counter()
    for s in stream:
        callback(s)
    elapsed = time.perf_counter() - t0
    return elapsed, drain(session._quote_queue)


def quiet_session(flowdir):
    """An MdApi on a front that accepts and never greets: only this benchmark calls its callbacks."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    held = []
    threading.Thread(target=lambda: held.append(listener.accept()), daemon=True).start()
    _ctp_session.HANDSHAKE_TIMEOUT = 3600.0
    api = fxlink.MdApi("9999", "bench", "x", AuthCode="x", MdFrontAddr="tcp://127.0.0.1:%d" % listener.getsockname()[1],
                       quote_queue=ThreadChan(), Subscribequeue=ThreadChan(), flowfile=flowdir)
    return api, listener


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    rounds = 5
    with tempfile.TemporaryDirectory() as flowdir:
        api, listener = quiet_session(flowdir)
        plain = PlainMd(ThreadChan())
        stream = make_stream(n)
        ours, theirs = [], []
        for _ in range(rounds):  # interleaved, so machine noise hits both alike
            t, delivered = run(api, stream)
            ours.append(t)
            t2, delivered2 = run(plain, stream)
            theirs.append(t2)
            assert delivered == delivered2, (delivered, delivered2)
        api.Release()
        listener.close()
    best_ours, best_theirs = min(ours), min(theirs)
    print(f"ticks per round: {n}, accepted: {delivered} ({n - delivered} dropped as unchanged), rounds: {rounds}")
    print(f"MdApi (C++)   best {best_ours:.4f} s  ({n / best_ours:,.0f} quotes/s)")
    print(f"plain Python  best {best_theirs:.4f} s  ({n / best_theirs:,.0f} quotes/s)")
    print(f"ratio plain Python / MdApi: {best_theirs / best_ours:.2f}x")


if __name__ == "__main__":
    main()
