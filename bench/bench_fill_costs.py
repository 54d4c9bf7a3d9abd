"""What the trade-return processor computes on every fill, against a
plain-Python form of the same work, measured side by side in one run:
get_trade_commission of the fill's close (the close-today matching over all
the instrument's trades in the book, ordered by time and trade id) and of
an open, in a book of one instrument's trades and in one of eight
instruments' trades,
get_frozen_margin / get_frozen_commission over the active orders, and the
position of the fill's instrument over a detail book as large as the trade
book, read after a detail was added (as each opening fill adds one), against
its detail sums in plain Python. The rates are cached, so nothing is
queried; the session never connects.

The plain forms come in two kinds. The careful one (Careful) sorts a side's
trades once on their date and time texts (fixed width, so they order as the
times do) and the trade id, and keeps running sums of the volumes closed and
opened before each trade; it reads the active orders in place under the lock.
The straightforward one (Plain) parses each trade's time with strptime,
re-sums the trades before each close, and deep-copies the active orders.
Ratios are plain / ours.

Measured (15-core machine, 600 trades, 200 orders): the careful form takes
2.4x to 3.6x the session's time for a close's commission and 56x to 64x for
the frozen funds; the straightforward one 18x to 74x and 920x to 1,210x.

    .venv/bin/python bench/bench_fill_costs.py [TRADES] [ORDERS]
"""

import copy
import datetime
import sys
import tempfile
import threading
import time

import orvane.libs.fxlink as f
from orvane.kelchannel import ThreadChan
from orvane.sim import SimBroker

RATES = {"LongMarginRatioByMoney": 0.1, "ShortMarginRatioByMoney": 0.1, "LongMarginRatioByVolume": 0.0,
         "ShortMarginRatioByVolume": 0.0, "OpenRatioByMoney": 0.0, "OpenRatioByVolume": 1.2, "CloseRatioByMoney": 0.0,
         "CloseRatioByVolume": 1.2, "CloseTodayRatioByMoney": 0.0, "CloseTodayRatioByVolume": 0.6}


INSTRUMENTS = ("c2705", "c2709", "m2705", "m2709", "a2705", "a2709", "y2705", "y2709")


def books(n_trades, n_orders, instruments=1):
    """c2705's trades, or the trades of `instruments` instruments in turn (c2705 the first)."""
    table = {iid: dict(InstrumentID=iid, ExchangeID="DCE", VolumeMultiple=10, OptionsType="", StrikePrice=0.0,
                       ExchangeInstID=iid, PriceTick=1.0, ProductClass="1", LongMarginRatio=0.08,
                       ShortMarginRatio=0.08, **RATES) for iid in INSTRUMENTS[:instruments]}
    trades = {}
    for i in range(n_trades):
        opening = i % 3 != 2
        t = {"InstrumentID": INSTRUMENTS[i // 3 % instruments], "ExchangeID": "DCE", "TradeID": str(100000 + i).rjust(12),
             "Direction": "0" if opening else "1", "OffsetFlag": "0" if opening else "1", "Volume": 1 + i % 4,
             "Price": 2400.0 + i % 17, "TradeDate": "20261215", "TradeTime": f"{9 + i // 3600 % 6:02d}:"
             f"{i // 60 % 60:02d}:{i % 60:02d}"}
        trades[f"DCE_{i}_{t['TradeID']}"] = t
    orders = {}
    for i in range(n_orders):
        orders[f"1_1_{i}"] = {"InstrumentID": "c2705", "ExchangeID": "DCE", "Direction": str(i % 2),
                              "CombOffsetFlag": "0" if i % 4 else "1", "OrderStatus": "3", "LimitPrice": 2400.0,
                              "VolumeTotal": 1 + i % 3, "FrontID": 1, "SessionID": 1, "OrderRef": str(i)}
    return table, trades, orders


class Plain:
    """The same rules in plain Python, as a straightforward form writes them."""

    def __init__(self, table, trades, orders):
        self.table, self.trades, self.orders, self.lock = table, trades, orders, threading.RLock()

    def sort_trades(self, records):
        for r in records:
            r.update({"_combined_dt": datetime.datetime.strptime(r["TradeDate"] + " " + (r["TradeTime"] or "00:00:00"),
                                                                 "%Y%m%d %H:%M:%S"),
                      "_TradeID": int(r["TradeID"].replace(" ", ""))})
        out = sorted(records, key=lambda r: (r["_combined_dt"], r["_TradeID"]))
        for r in out:
            r.pop("_combined_dt", None)
            r.pop("_TradeID", None)
        return out

    def side(self, pool, direction, trade_id, m, mult):
        side = [t for t in pool.values() if (t["Direction"] == direction) == (t["OffsetFlag"] == "0")]
        if not side or (trade_id and all(t["TradeID"] != trade_id for t in side)):
            return 0
        ordered = self.sort_trades([dict(t) for t in side])
        total = 0.0
        for i, t in enumerate(ordered):
            if t["OffsetFlag"] == "0":
                continue
            c = sum(x["Volume"] for x in ordered[:i] if x["OffsetFlag"] != "0")
            o = sum(x["Volume"] for x in ordered[:i] if x["OffsetFlag"] == "0")
            r = o - c
            close = t["Price"] * mult * m["CloseRatioByMoney"] + m["CloseRatioByVolume"]
            today = t["Price"] * mult * m["CloseTodayRatioByMoney"] + m["CloseTodayRatioByVolume"]
            fee = t["Volume"] * close if c >= o else (t["Volume"] * today if t["Volume"] <= r else
                                                       r * today + (t["Volume"] - r) * close)
            if trade_id and t["TradeID"] == trade_id:
                return fee
            total += fee
        return total

    def trade_commission(self, iid, trade_id):
        with self.lock:
            selected = {k: t for k, t in self.trades.items() if t["InstrumentID"] == iid and t["TradeID"] == trade_id}
            pool = {k: t for k, t in self.trades.items() if t["InstrumentID"] == iid}
        m, mult = self.table[iid], self.table[iid]["VolumeMultiple"]
        total = 0.0
        if any(t["OffsetFlag"] != "0" for t in selected.values()):
            total += self.side(pool, "0", trade_id, m, mult) + self.side(pool, "1", trade_id, m, mult)
        return round(total, 2)

    def frozen(self):
        with self.lock:
            active = [copy.deepcopy(o) for o in self.orders.values() if o["OrderStatus"] in ("1", "3", "a")]
        margin = commission = 0.0
        for o in active:
            m, mult = self.table[o["InstrumentID"]], self.table[o["InstrumentID"]]["VolumeMultiple"]
            buy = o["Direction"] == "0"
            if o["CombOffsetFlag"] == "0":
                ratio = m["LongMarginRatioByMoney"] if buy else m["ShortMarginRatioByMoney"]
                amount = m["LongMarginRatioByVolume"] if buy else m["ShortMarginRatioByVolume"]
                margin += o["VolumeTotal"] * (o["LimitPrice"] * mult * ratio + amount)
                commission += o["VolumeTotal"] * (o["LimitPrice"] * mult * m["OpenRatioByMoney"] + m["OpenRatioByVolume"])
            else:
                money = max(m["CloseRatioByMoney"], m["CloseTodayRatioByMoney"])
                volume = max(m["CloseRatioByVolume"], m["CloseTodayRatioByVolume"])
                commission += o["VolumeTotal"] * (o["LimitPrice"] * mult * money + volume)
        return margin, commission


class Careful(Plain):
    """The same rules as a careful plain-Python programmer writes them: one sort with running sums, the active
    orders read in place."""

    def side(self, pool, direction, trade_id, m, mult):
        side = [t for t in pool.values() if (t["Direction"] == direction) == (t["OffsetFlag"] == "0")]
        if not side or (trade_id and all(t["TradeID"] != trade_id for t in side)):
            return 0
        side.sort(key=lambda t: (t["TradeDate"], t["TradeTime"] or "00:00:00", int(t["TradeID"].replace(" ", ""))))
        total = 0.0
        c = o = 0
        for t in side:
            if t["OffsetFlag"] == "0":
                o += t["Volume"]
                continue
            r = o - c
            close = t["Price"] * mult * m["CloseRatioByMoney"] + m["CloseRatioByVolume"]
            today = t["Price"] * mult * m["CloseTodayRatioByMoney"] + m["CloseTodayRatioByVolume"]
            fee = t["Volume"] * close if c >= o else (t["Volume"] * today if t["Volume"] <= r else
                                                       r * today + (t["Volume"] - r) * close)
            if trade_id and t["TradeID"] == trade_id:
                return fee
            total += fee
            c += t["Volume"]
        return total

    def frozen(self):
        margin = commission = 0.0
        with self.lock:
            for o in self.orders.values():
                if o["OrderStatus"] not in ("1", "3", "a"):
                    continue
                m = self.table[o["InstrumentID"]]
                mult = m["VolumeMultiple"]
                buy = o["Direction"] == "0"
                if o["CombOffsetFlag"] == "0":
                    ratio = m["LongMarginRatioByMoney"] if buy else m["ShortMarginRatioByMoney"]
                    amount = m["LongMarginRatioByVolume"] if buy else m["ShortMarginRatioByVolume"]
                    margin += o["VolumeTotal"] * (o["LimitPrice"] * mult * ratio + amount)
                    commission += o["VolumeTotal"] * (o["LimitPrice"] * mult * m["OpenRatioByMoney"]
                                                      + m["OpenRatioByVolume"])
                else:
                    money = max(m["CloseRatioByMoney"], m["CloseTodayRatioByMoney"])
                    volume = max(m["CloseRatioByVolume"], m["CloseTodayRatioByVolume"])
                    commission += o["VolumeTotal"] * (o["LimitPrice"] * mult * money + volume)
        return margin, commission


def details_of(n, instruments=1):
    """n open details, of c2705 or of `instruments` instruments in turn."""
    return {f"d{i}": {"InstrumentID": INSTRUMENTS[i // 3 % instruments], "Direction": str(i % 2), "OpenDate":
                      "20261215" if i % 3 else "20261211", "TradeID": str(i), "Volume": 1 + i % 4,
                      "TimeFirstVolume": 1 + i % 4, "OpenPrice": 2400.0 + i % 17, "LastSettlementPrice": 2395.0,
                      "SettlementPrice": 2395.0, "Margin": 240.0, "ExchMargin": 200.0, "PositionProfitByDate": 0.0,
                      "PositionProfitByTrade": 0.0} for i in range(n)}


def plain_detail_sums(details, iid, day):
    """What the position's scan of the details sums, in plain Python."""
    sums = {"0": [0, 0, 0.0, 0.0, 0.0], "1": [0, 0, 0.0, 0.0, 0.0]}
    margin = exch = 0.0
    for d in details.values():
        if d["InstrumentID"] != iid or not d["TimeFirstVolume"] > 0:
            continue
        v = d["TimeFirstVolume"]
        margin += d["Margin"]
        exch += d["ExchMargin"]
        side = sums["0" if d["Direction"] == "0" else "1"]
        side[0] += v
        side[2] += d["Margin"]
        side[3] += v * d["OpenPrice"]
        if d["OpenDate"] == day:
            side[1] += v
            side[4] += v * d["OpenPrice"]
        else:
            side[4] += v * d["LastSettlementPrice"]
    return sums, margin, exch


def best(fn, rounds=5, repeat=20):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(repeat):
            fn()
        times.append((time.perf_counter() - t0) / repeat)
    return min(times)


def main():
    n_trades = int(sys.argv[1]) if len(sys.argv) > 1 else 600
    n_orders = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    broker = SimBroker({"faults": {"never_connect": ["td"]}}).start()
    f.TraderApi._connect_wait = 3600.0
    # One instrument's day, then the same number of trades over eight instruments (the close priced is c2705's).
    for instruments in (1, 8):
        table, trades, orders = books(n_trades, n_orders, instruments)
        api = f.TraderApi("9999", "100001", "pw", AuthCode="0000000000000000", TradeFrontAddr=broker.trade_front,
                          Reqqueue=ThreadChan(), Orderqueue=ThreadChan(), flowfile=tempfile.mkdtemp())
        with api.data_lock:
            api._ProductPropertyDict.update(copy.deepcopy(table))
            api._TradeDict.update(copy.deepcopy(trades))
            api._OrderDict.update(copy.deepcopy(orders))
        plain = Plain(table, trades, orders)
        careful = Careful(table, trades, orders)
        last_close, last_open = (next(t["TradeID"] for t in reversed(list(trades.values()))
                                      if t["InstrumentID"] == "c2705" and (t["OffsetFlag"] != "0") == close)
                                 for close in (True, False))

        assert api.get_trade_commission("c2705", last_close) == plain.trade_commission("c2705", last_close)
        assert careful.trade_commission("c2705", last_close) == plain.trade_commission("c2705", last_close)
        assert careful.frozen() == plain.frozen()
        margin, commission = plain.frozen()
        assert abs(api.get_frozen_margin() - margin) < 1e-6 and abs(api.get_frozen_commission() - commission) < 1e-6

        over = f"{n_trades} trades of {instruments} instrument{'s' if instruments > 1 else ''}"
        for what, trade_id in (("close", last_close), ("open", last_open)):
            ours = best(lambda: api.get_trade_commission("c2705", trade_id))
            theirs = best(lambda: plain.trade_commission("c2705", trade_id), repeat=2)
            kept = best(lambda: careful.trade_commission("c2705", trade_id))
            print(f"trade commission of one {what} over {over}: {ours * 1e3:.3f} ms, careful plain "
                  f"{kept * 1e3:.3f} ms (ratio {kept / ours:.1f}x), straightforward plain "
                  f"{theirs * 1e3:.3f} ms (ratio {theirs / ours:.1f}x)")
        details = details_of(n_trades, instruments)
        api.TradingDay = "20261215"
        with api.data_lock:
            api._PositionDetailDict.update(copy.deepcopy(details))
        added = iter(range(10 ** 9))

        def position_after_a_fill():
            with api.data_lock:  # the fill's detail, at the book's end
                api._PositionDetailDict[f"x{next(added)}"] = dict(details["d0"], Volume=0, TimeFirstVolume=0)
            return api._get_position("c2705", block=False)

        ours = best(position_after_a_fill)
        theirs = best(lambda: plain_detail_sums(details, "c2705", "20261215"))
        over_details = f"{n_trades} details of {instruments} instrument{'s' if instruments > 1 else ''}"
        print(f"position of c2705 after a fill, {over_details}: {ours * 1e3:.3f} ms, its detail sums in plain "
              f"Python {theirs * 1e3:.3f} ms, ratio {theirs / ours:.1f}x")
        if instruments == 1:
            ours = best(lambda: (api.get_frozen_margin(), api.get_frozen_commission()))
            theirs = best(plain.frozen)
            kept = best(careful.frozen)
            print(f"frozen margin and commission over {n_orders} orders: {ours * 1e3:.3f} ms, careful plain "
                  f"{kept * 1e3:.3f} ms (ratio {kept / ours:.1f}x), copying plain {theirs * 1e3:.3f} ms "
                  f"(ratio {theirs / ours:.1f}x)")
        api.Release()
    broker.stop()


if __name__ == "__main__":
    main()
