"""A rate answer that names a product (the broker answers a product's rates
once for all its instruments): the session merges the rates into every
instrument of that product through its index of the instrument table by
product. Measured side by side in one run against the plain-Python form it
replaces, a scan of the whole table under the lock, on the same table; the
session's figure is the whole answer (callback, response processor, merge,
acknowledgement), its answer naming one instrument shown beside it for the
fixed part of that. The session never connects.

Two plain forms: the scan of the table (Plain) and the careful one (Indexed),
a dict from product to its records kept beside the table, which merges into
the product's records alone and notices no client's edit of a ProductID in
place. Both time the merge alone, under the lock; the session's figure less
its answer naming one instrument is its merge's part. Ratios are plain / ours.

    .venv/bin/python bench/bench_product_rates.py [INSTRUMENTS] [PER_PRODUCT]
"""

import copy
import sys
import tempfile
import threading
import time

import orvane.libs.fxlink as f
from orvane.kelchannel import ThreadChan
from orvane.libs import thosttraderapi as td
from orvane.sim import SimBroker

RATES = {"LongMarginRatioByMoney": 0.1, "ShortMarginRatioByMoney": 0.1, "LongMarginRatioByVolume": 0.0,
         "ShortMarginRatioByVolume": 0.0}


def instruments(n, per_product):
    table = {}
    for i in range(n):
        product = f"p{i // per_product}"
        iid = f"{product}{2701 + i % per_product}"
        table[iid] = {"InstrumentID": iid, "ProductID": product, "ExchangeID": "SHFE", "VolumeMultiple": 10,
                      "PriceTick": 1.0, "OptionsType": "", "ProductClass": "1", "LongMarginRatio": 0.1,
                      "ShortMarginRatio": 0.1}
    return table


class Plain:
    """The merge as a scan of the table, the straightforward form."""

    def __init__(self, table):
        self.table, self.lock = table, threading.RLock()

    def answer(self, named, rates):
        with self.lock:
            record = self.table.get(named)
            if record is not None:
                record.update(rates)
            else:
                for record in self.table.values():
                    if record.get("ProductID") == named:
                        record.update(rates)


class Indexed(Plain):
    """The merge through a dict of the product's records, as a careful form keeps it."""

    def __init__(self, table):
        super().__init__(table)
        self.by_product = {}
        for record in table.values():
            self.by_product.setdefault(record.get("ProductID"), []).append(record)

    def answer(self, named, rates):
        with self.lock:
            record = self.table.get(named)
            if record is not None:
                record.update(rates)
            else:
                for record in self.by_product.get(named, ()):
                    record.update(rates)


class Answers:
    """Answers of the session's margin-rate callback, each awaited to its acknowledgement."""

    def __init__(self, api):
        self.api, self.number = api, 10 ** 6

    def answer(self, named, rates):
        self.number += 1
        field = td.CThostFtdcInstrumentMarginRateField()
        field.InstrumentID = named
        for k, v in rates.items():
            setattr(field, k, v)
        self.api.OnRspQryInstrumentMarginRate(field, None, self.number, True)
        self.api._RoadOne.get(timeout=10)


def best(fn, items, rounds=5):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        for item in items:
            fn(item)
        times.append((time.perf_counter() - t0) / len(items))
    return min(times)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    per_product = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    table = instruments(n, per_product)
    products = sorted({r["ProductID"] for r in table.values()})[:50]
    broker = SimBroker({"faults": {"never_connect": ["td"]}}).start()
    f.TraderApi._connect_wait = 3600.0
    api = f.TraderApi("9999", "100001", "pw", AuthCode="0000000000000000", TradeFrontAddr=broker.trade_front,
                      Reqqueue=ThreadChan(), Orderqueue=ThreadChan(), flowfile=tempfile.mkdtemp())
    with api.data_lock:
        api._ProductPropertyDict.update(copy.deepcopy(table))
    session, plain, indexed = Answers(api), Plain(copy.deepcopy(table)), Indexed(copy.deepcopy(table))

    # The same records after the same answers.
    for value, product in enumerate(products[:3]):
        rates = dict(RATES, LongMarginRatioByMoney=float(value))
        session.answer(product, rates)
        plain.answer(product, rates)
        indexed.answer(product, rates)
    assert api._ProductPropertyDict == plain.table == indexed.table

    ours = best(lambda p: session.answer(p, RATES), products)
    one = best(lambda p: session.answer(p + str(2701), RATES), products)
    theirs = best(lambda p: plain.answer(p, RATES), products)
    kept = best(lambda p: indexed.answer(p, RATES), products)
    print(f"rate answer naming a product ({per_product} instruments) in a table of {n}: "
          f"{ours * 1e6:.1f} us (an answer naming one instrument: {one * 1e6:.1f} us); "
          f"plain dict index {kept * 1e6:.1f} us (ratio {kept / ours:.2f}x), "
          f"plain-Python scan {theirs * 1e6:.1f} us (ratio {theirs / ours:.1f}x)")
    api.Release()
    broker.stop()


if __name__ == "__main__":
    main()
