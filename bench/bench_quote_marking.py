"""The quote processor's work for quotes of held plain instruments (the
duplicate test, completion, storing, marking the position record, its
details and the account, the "pos", "account" and "quote" pushes and the
MarketDataqueue copy), with 1, 10 and 50 held instruments of two details
each, and one instrument with a day's 1,000 open details whose last price
moves on every quote or is kept for 7 quotes, or whose book gains a detail
before every quote (as fills open and close details during the day), against
a plain-Python form of the same work, side by side in one run.

Two plain forms, both with keys as literals, one lock per quote and the
channels the same ThreadChan as the session's. The careful one keeps the
details by instrument (a dict of lists, kept beside the book) and copies the
pushes as a careful programmer copies flat records, one dict() per level,
which for these records equals a deep copy. The deep-copying one walks every
detail for the quoted instrument's and pushes through copy.deepcopy, as the
session's routing of pushes is specified (its native copy of flat records is
part of what is measured). Ratios are plain / TraderApi, above 1 when the
session is faster. Both bodies run on the main
thread over a queue ending in a StopSentinel, so no thread hand-over counts,
each after a full collection, so neither pays for a collection the other's
objects brought about. Both must end with the same position records, details
and account, which the run checks.

    .venv/bin/python bench/bench_quote_marking.py [quotes per round]

Measured (15-core machine, 2,000 quotes a round): the careful plain form takes
1.6x, 2.3x and 4.1x the session's time at 1, 10 and 50 held, 3.5x to 5.1x
with 1,000 details; the deep-copying form 10.5x to 11.3x.
"""

import copy
import gc
import math
import socket
import sys
import tempfile
import threading
import time

from orvane.kelchannel import ThreadChan
from orvane.libs import fxlink

NAN = math.nan
DAY = "20261215"
LEVELS = tuple((f"AskVolume{n}", f"AskPrice{n}") for n in range(1, 6)) + tuple(
    (f"BidVolume{n}", f"BidPrice{n}") for n in range(1, 6))


def books(held, per=2):
    table, details, positions, quotes = {}, {}, {}, []
    for i in range(held):
        iid = f"f{i:03d}"
        table[iid] = {"InstrumentID": iid, "ExchangeID": "SHFE", "ExchangeInstID": iid, "VolumeMultiple": 10,
                      "PriceTick": 1.0, "OptionsType": "", "ProductClass": "1", "StrikePrice": 0.0}
        for n, (direction, date) in enumerate((("0", DAY), ("1", "20261211"))[k % 2] for k in range(per)):
            d = {"InstrumentID": iid, "Direction": direction, "OpenDate": date, "TradeID": str(n), "Volume": 2 + n,
                 "TimeFirstVolume": 0, "OpenPrice": 3000.0 + n, "LastSettlementPrice": 2990.0,
                 "SettlementPrice": 2990.0, "Margin": 600.0, "ExchMargin": 500.0, "PositionProfitByDate": 0.0,
                 "PositionProfitByTrade": 0.0}
            details[iid + date + direction + str(n) + "0"] = d
        record = {k: 0 for k in ("pos_long", "pos_short")}
        record.update(pos_long=2, pos_short=3, open_price_long=3000.0, position_price_long=3000.0,
                      open_price_short=3001.0, position_price_short=2990.0, float_profit_long=NAN,
                      position_profit_long=NAN, float_profit_short=NAN, position_profit_short=NAN,
                      instrument_id=iid, InstrumentID=iid)
        positions[iid] = record
        q = {"InstrumentID": iid, "Volume": 100, "Turnover": 3.0e6, "LastPrice": 3005.0, "UpdateTime": "10:00:00",
             "UpperLimitPrice": 3300.0, "LowerLimitPrice": 2700.0, "PreSettlementPrice": 2990.0}
        for vk, pk in LEVELS:
            q[vk], q[pk] = 5, 3005.0
        quotes.append(q)
    account = {"static_balance": 1e6, "CloseProfit": 0.0, "CashIn": 0.0, "Commission": 10.0, "CurrMargin": 1e5,
               "FrozenMargin": 0.0, "FrozenCommission": 0.0, "FrozenCash": 0.0, "DeliveryMargin": 0.0}
    return table, details, positions, quotes, account


def stream(quotes, n, kept=1):
    """n changed quotes cycling over the held instruments, each last price kept for `kept` quotes."""
    return [dict(quotes[i % len(quotes)], Volume=1000 + i, LastPrice=3000.0 + (i // kept % 7)) for i in range(n)]


class PlainQuotes:
    """The same quote processing, in plain Python."""

    def __init__(self, table, details, positions, account, notify, fans, careful=False):
        self.table, self.details, self.positions, self.account = table, details, positions, account
        self.careful = careful
        self.by_instrument = {}  # instrument -> its details, for the careful form
        self.by_instrument_size = -1
        self.quotes, self.unsub, self.lock = {}, set(), threading.RLock()
        self.rtn, self.quote_out, self.fans = notify["rtn_queue"], notify["quote_queue"], fans
        self.t = time.time()

    @staticmethod
    def duplicate(q, old):
        if q["Volume"] != old["Volume"]:
            return False
        for vk, pk in LEVELS:
            v = q[vk]
            if v != old[vk] or (v != 0 and q[pk] != old[pk]):
                return False
        return True

    def handle(self, item):
        iid = item["InstrumentID"]
        with self.lock:
            if iid in self.unsub:
                return
            old = self.quotes.get(iid)
            if old is not None and self.duplicate(item, old):
                return
            q = dict(item)
            ins = self.table[iid]
            q["ExchangeID"], q["ExchangeInstID"] = ins["ExchangeID"], ins["ExchangeInstID"]
            vm, tick = ins["VolumeMultiple"], ins["PriceTick"]
            text = str(tick)
            q["price_decs"] = len(text.split(".")[1]) if "." in text else 0
            ot = ins["OptionsType"]
            q["ins_class"] = ("CALL" if ot in ("1", 1) else "PUT" if ot in ("2", 2)
                              else "COMB" if ins["ProductClass"] == "3" else "FUTURE")
            v, turnover = q["Volume"], q["Turnover"]
            if v and turnover:
                q["AveragePrice"] = turnover / v if q["ExchangeID"] == "CZCE" else turnover / v / vm
            else:
                q["AveragePrice"] = NAN
            q["TradingDay"], q["ActionDay"] = DAY, time.strftime("%Y%m%d")
            if not q["UpdateTime"]:
                q["UpdateTime"] = time.strftime("%H:%M:%S")
            if old is None:
                self.quotes[iid] = q
            else:
                old.update(q)
            for cid in self.quotes:
                if "&" in cid:
                    pass  # none held here; the walk is part of the work
            self.mark(q, vm)
        self.quote_out.put({"quote": dict(q), "return": True} if self.careful
                           else copy.deepcopy({"quote": q, "return": True}))
        with self.lock:
            for cid in self.quotes:
                if "&" in cid:
                    pass
        fanned = dict(q)
        for ch in self.fans:
            ch.put(fanned)
        now = time.time()
        if now - self.t > 10:
            self.t = now

    def mark(self, q, vm):
        iid = q["InstrumentID"]
        record = self.positions.get(iid)
        if record is None or iid not in self.table:
            return
        last = q["LastPrice"]
        mark = last if q["UpperLimitPrice"] >= last >= q["LowerLimitPrice"] else q["PreSettlementPrice"]
        if record["pos_long"]:
            record["float_profit_long"] = (mark - record["open_price_long"]) * record["pos_long"] * vm
            record["position_profit_long"] = (mark - record["position_price_long"]) * record["pos_long"] * vm
        else:
            record["float_profit_long"] = record["position_profit_long"] = NAN
        if record["pos_short"]:
            record["float_profit_short"] = (record["open_price_short"] - mark) * record["pos_short"] * vm
            record["position_profit_short"] = (record["position_price_short"] - mark) * record["pos_short"] * vm
        else:
            record["float_profit_short"] = record["position_profit_short"] = NAN
        field = "TimeFirstVolume" if q["ExchangeID"] in ("DCE", "GFEX") else "Volume"
        if self.careful:
            if len(self.details) != self.by_instrument_size:  # the book's writers add details
                self.by_instrument = {}
                for d in self.details.values():
                    self.by_instrument.setdefault(d["InstrumentID"], []).append(d)
                self.by_instrument_size = len(self.details)
            mine = self.by_instrument.get(iid, ())
        else:
            mine = [d for d in list(self.details.values()) if d["InstrumentID"] == iid]
        for d in mine:
            v = d[field]
            dr = 1 if d["Direction"] in ("0", 0) else -1
            if v > 0:
                base = d["OpenPrice"] if d["OpenDate"] == DAY else d["LastSettlementPrice"]
                d["PositionProfitByDate"] = (mark - base) * v * vm * dr
                d["PositionProfitByTrade"] = (mark - d["OpenPrice"]) * v * vm * dr
            else:
                d["PositionProfitByDate"] = d["PositionProfitByTrade"] = 0.0
        option_value = position_profit = float_profit = 0.0
        for d in self.details.values():
            if d["Volume"] <= 0:
                continue
            ins = self.table[d["InstrumentID"]]
            if ins["OptionsType"] not in ("1", "2", 1, 2):
                position_profit += d["PositionProfitByDate"]
                float_profit += d["PositionProfitByTrade"]
        a = self.account
        a["option_value"] = a["OptionValue"] = option_value
        a["PositionProfit"], a["float_profit"] = position_profit, float_profit
        a["Balance"] = a["static_balance"] + a["PositionProfit"] + a["CloseProfit"] + a["CashIn"] - a["Commission"]
        a["Available"] = (a["Balance"] - max(a["PositionProfit"], 0.0) - a["CurrMargin"] - a["FrozenMargin"]
                          - a["FrozenCommission"] - a["FrozenCash"] - a["DeliveryMargin"])
        a["market_balance"] = a["Balance"] + a["option_value"]
        a["risk_ratio"] = a["CurrMargin"] / a["Balance"] if a["Balance"] != 0 else 0.0
        a["market_risk_ratio"] = a["CurrMargin"] / a["market_balance"] if a["market_balance"] != 0 else 0.0
        if self.careful:
            self.rtn.put({"pos": {iid: dict(record)}, "return": True})
            self.rtn.put({"account": dict(a), "return": True})
        else:
            self.rtn.put(copy.deepcopy({"pos": {iid: record}, "return": True}))
            self.rtn.put(copy.deepcopy({"account": a, "return": True}))


def drain(chan):
    n = 0
    while not chan.empty():
        chan.get()
        n += 1
    return n


def session(flowdir, table, details, positions, account, notify, fans):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    threading.Thread(target=listener.accept, daemon=True).start()
    fxlink.TraderApi._connect_wait = 3600.0
    fxlink.TraderApi._account_requery_interval = 1e9
    api = fxlink.TraderApi("9999", "bench", "x", AuthCode="x", Reqqueue=ThreadChan(), Orderqueue=ThreadChan(),
                           TradeFrontAddr="tcp://127.0.0.1:%d" % listener.getsockname()[1], flowfile=flowdir,
                           quote_queue=ThreadChan(), Notify=notify, MarketDataqueue=fans)
    api.TradingDay = DAY
    with api.data_lock:
        api._ProductPropertyDict.update(table)
        api._PositionDetailDict.update(details)
        api._Position.update(positions)
        api._AccountDict.update(account)
    api._is_login = True
    api._quote_queue.put("exception")  # the worker ends; the benchmark runs its body itself
    api.newquote.join(5)
    return api, listener


def run_ours(api, items):
    """The quote processor's own body on this thread, over the queued quotes up to a StopSentinel."""
    for q in items:
        api._quote_queue.put(q)
    api._quote_queue.put("exception")
    gc.collect()  # each side pays for the collections its own objects cause
    start = time.perf_counter()
    api._NewQuote()
    return time.perf_counter() - start


def closed_detail(n):
    """A detail that a fill closed earlier in the day, of an instrument nobody quotes."""
    return {"InstrumentID": "x000", "Direction": "0", "OpenDate": DAY, "TradeID": f"c{n}", "Volume": 0,
            "TimeFirstVolume": 0, "OpenPrice": 3000.0, "LastSettlementPrice": 2990.0, "SettlementPrice": 2990.0,
            "Margin": 0.0, "ExchMargin": 0.0, "PositionProfitByDate": 0.0, "PositionProfitByTrade": 0.0}


class Grow:
    """A MarketDataqueue channel that adds a closed detail to the book each time a quote is put on it: the
    book has changed whenever the next quote comes."""

    def __init__(self, book, lock):
        self.book, self.lock, self.n = book, lock, 0

    def put(self, item):
        with self.lock:
            self.book[f"closed{self.n}"] = closed_detail(self.n)
        self.n += 1


def run_plain(plain, items, channel):
    for q in items:
        channel.put(q)
    channel.put("exception")
    gc.collect()
    start = time.perf_counter()
    for item in channel:
        if item == "exception":
            break
        plain.handle(item)
    return time.perf_counter() - start


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    rounds = 5
    print(f"quotes per round: {n}, rounds: {rounds}")
    # (label, held instruments, details of each, quotes per round, quotes a last price is kept for)
    cases = [(f"held {held:3d}", held, 2, n, 1) for held in (1, 10, 50)]
    # A day's open details of one instrument; most ticks leave the last price where it was.
    cases += [("1 held, 1000 details, the price moving", 1, 1000, max(1, n // 25), 1),
              ("1 held, 1000 details, each price kept 7 quotes", 1, 1000, max(1, n // 25), 7),
              ("1 held, 1000 details, a detail added before each quote", 1, 1000, max(1, n // 25), 1)]
    with tempfile.TemporaryDirectory() as flowdir:
        for label, held, per, n, kept in cases:
            table, details, positions, quotes, account = books(held, per)
            notify = {"rtn_queue": ThreadChan(), "quote_queue": ThreadChan()}
            fans = [ThreadChan()]
            api, listener = session(flowdir, table, details, positions, account, notify, fans)
            plains = []
            for careful in (True, False):
                table2, details2, positions2, _, account2 = books(held, per)
                account2 = dict(account2)
                pnotify = {"rtn_queue": ThreadChan(), "quote_queue": ThreadChan()}
                pfans = [ThreadChan()]
                plain = PlainQuotes(table2, details2, positions2, account2, pnotify, pfans, careful)
                if "added" in label:
                    pfans.append(Grow(details2, plain.lock))
                plains.append((plain, pnotify, pfans, []))
            if "added" in label:
                fans.append(Grow(api._PositionDetailDict, api.data_lock))
            channel = ThreadChan()
            ours = []
            for r in range(rounds):  # interleaved, so machine noise hits all alike
                items = stream(quotes, n, kept)
                for q in items:
                    q["Volume"] += r * n
                ours.append(run_ours(api, [dict(q) for q in items]))
                for plain, pnotify, pfans, theirs in plains:
                    theirs.append(run_plain(plain, [dict(q) for q in items], channel))
                    for ch in (*pnotify.values(), pfans[0]):
                        drain(ch)
                for ch in (*notify.values(), fans[0]):
                    drain(ch)
            (careful_plain, _, _, careful_times), (deep_plain, _, _, deep_times) = plains
            details2, positions2, account2 = deep_plain.details, deep_plain.positions, deep_plain.account
            assert (careful_plain.details, careful_plain.positions, careful_plain.account) == (
                details2, positions2, account2), "the plain forms differ"
            with api.data_lock:
                assert api._Position == positions2 or all(
                    {k: v for k, v in api._Position[i].items() if k in positions2[i]} == positions2[i]
                    for i in positions2), "position records differ"
                assert api._PositionDetailDict == details2, "details differ"
                mine = {k: api._AccountDict[k] for k in account2}
                assert mine == account2, "accounts differ"
            api.Release()
            listener.close()
            best_ours, best_careful, best_deep = min(ours), min(careful_times), min(deep_times)
            print(f"{label}: TraderApi {best_ours / n * 1e6:8.2f} us/quote, "
                  f"careful plain {best_careful / n * 1e6:8.2f} us/quote (ratio {best_careful / best_ours:.2f}x), "
                  f"deep-copying plain {best_deep / n * 1e6:8.2f} us/quote (ratio {best_deep / best_ours:.2f}x)")
    print("position records, details and account: the same on both sides")


if __name__ == "__main__":
    main()
