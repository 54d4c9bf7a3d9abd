"""Depth quotes through MdApi.OnRtnDepthMarketData into quote_queue, against a
plain-Python form of the same work, measured side by side in one run. The
plain form is written as a careful Python programmer would: the keys are
made once, the duplicate filter reads only the fields it compares, the full
QuoteRecord (fetched by one attrgetter over the cached sorted field list) is
built only for an accepted tick, the cache lock is taken once per tick and
the copy is put outside it. Both must deliver and cache the same records,
which the run checks.

The stream mixes new ticks, unchanged ticks (dropped by the filter) and
untraded ticks (NaN rules) over 200 instruments.

    .venv/bin/python bench/bench_depth_quotes.py [N]
"""

import math
import operator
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
# (volume, price) of the ten book levels in the filter's order: ask 1-5, then bid 1-5.
LEVELS = tuple((f"AskVolume{n}", f"AskPrice{n}") for n in range(1, 6)) + tuple(
    (f"BidVolume{n}", f"BidPrice{n}") for n in range(1, 6))
DAY = ("LastPrice", "AveragePrice", "OpenPrice", "ClosePrice", "HighestPrice", "LowestPrice", "Turnover")


class PlainMd:
    """The same filter, record building and normalisation, written in plain Python."""

    def __init__(self, quote_queue):
        self._Quote = {}
        self._UnsubQuote = set()
        self._lock = threading.Lock()
        self._quote_queue = quote_queue
        self._fields = {}  # structure type -> (sorted field names, getter of their values)

    def _record(self, data):
        fields = self._fields.get(type(data))
        if fields is None:
            names = tuple(sorted(n for n in dir(data) if n[:1].isupper()))
            fields = self._fields[type(data)] = (names, operator.attrgetter(*names))
        names, values = fields
        return dict(zip(names, values(data)))

    def OnRtnDepthMarketData(self, data):
        iid = data.InstrumentID
        with self._lock:
            if iid in self._UnsubQuote:
                return
            old = self._Quote.get(iid)
            if old is not None and data.Volume == old["Volume"]:
                for vk, pk in LEVELS:
                    v = getattr(data, vk)
                    if v != old[vk] or (v > 0 and getattr(data, pk) != old[pk]):
                        break
                else:
                    return  # an unchanged tick
            quote = self._record(data)
            if quote["Volume"] == 0:
                for f in DAY:
                    quote[f] = NAN
            for vk, pk in LEVELS:
                if quote[vk] == 0:
                    quote[pk] = NAN
            self._Quote[iid] = quote
        if self._quote_queue is not None:
            self._quote_queue.put(quote.copy())


def same_records(a, b):
    """Equal keys in equal order, and values of one type that are equal (NaN matching NaN)."""
    if list(a) != list(b):
        return False
    for k, x in a.items():
        y = b[k]
        if type(x) is not type(y):
            return False
        if x != y and not (isinstance(x, float) and math.isnan(x) and math.isnan(y)):
            return False
    return True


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
    """Every quote waiting on the channel, oldest first."""
    quotes = []
    try:
        while True:
            quotes.append(chan.get_nowait())
    except Exception:
        return quotes


def run(session, batches):
    """Seconds to feed the batches of ticks through the session's callback, and
    the number of quotes it delivered. The channel is emptied after each batch,
    outside the timing, as a consumer would take the quotes."""
    session._Quote.clear()
    callback = session.OnRtnDepthMarketData
    chan = session._quote_queue
    elapsed, delivered = 0.0, 0
    for batch in batches:
        t0 = time.perf_counter()
        for s in batch:
            callback(s)
        elapsed += time.perf_counter() - t0
        delivered += len(drain(chan))
    return elapsed, delivered


def check_same(api, plain, stream):
    """Both sides deliver the same quotes in the same order and cache the same records."""
    delivered = []
    for session in (api, plain):
        session._Quote.clear()
        for s in stream:
            session.OnRtnDepthMarketData(s)
        delivered.append(drain(session._quote_queue))
    ours, theirs = delivered
    assert len(ours) == len(theirs), (len(ours), len(theirs))
    assert all(same_records(a, b) for a, b in zip(ours, theirs)), "delivered quotes differ"
    assert list(api._Quote) == list(plain._Quote)
    assert all(same_records(api._Quote[k], plain._Quote[k]) for k in plain._Quote), "cached quotes differ"
    return len(ours)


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
    rounds, batch = 5, 1000
    with tempfile.TemporaryDirectory() as flowdir:
        api, listener = quiet_session(flowdir)
        plain = PlainMd(ThreadChan())
        stream = make_stream(n)
        accepted = check_same(api, plain, stream)
        batches = [stream[i:i + batch] for i in range(0, n, batch)]
        ours, theirs = [], []
        for _ in range(rounds):  # interleaved, so machine noise hits both alike
            t, delivered = run(api, batches)
            ours.append(t)
            t2, delivered2 = run(plain, batches)
            theirs.append(t2)
            assert delivered == delivered2 == accepted, (delivered, delivered2, accepted)
        api.Release()
        listener.close()
    best_ours, best_theirs = min(ours), min(theirs)
    print(f"ticks per round: {n}, accepted: {accepted} ({n - accepted} dropped as unchanged), rounds: {rounds}")
    print("records delivered and cached: the same on both sides")
    print(f"MdApi (C++)   best {best_ours:.4f} s  ({n / best_ours:,.0f} quotes/s)")
    print(f"plain Python  best {best_theirs:.4f} s  ({n / best_theirs:,.0f} quotes/s)")
    print(f"ratio plain Python / MdApi: {best_theirs / best_ours:.2f}x")


if __name__ == "__main__":
    main()
