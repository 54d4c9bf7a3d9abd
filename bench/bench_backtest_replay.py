"""Quotes per second through a whole backtest replay: the feeder, the quote
thread and a client that takes every quote (and the pos/account pushes),
with positions held in every instrument. The module's session runs against
a plain-Python form of the same feeder and quote pass over the same channels
and rows, in one run; both push the same quotes (checksum of instrument,
last price and the marked long profit of each quote's position push).

    .venv/bin/python bench/bench_backtest_replay.py [INSTRUMENTS] [STEPS]

The plain form crosses three threads that must each hold the GIL (feeder,
quote thread, client) in lock step. The module's feeder runs the quote pass
itself while the quote thread waits idle, so its quotes cross two; both rates
still move with the machine's load. (A plain form whose feeder runs the pass
itself is no faster: its time goes to its 10 us polls and its Python pass.)
"""

import collections
import copy
import math
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timedelta

import polars

if "--contract" in sys.argv:  # the channel contract alone, installed before the module is imported
    sys.argv.remove("--contract")
    CHANNEL = "contract"
    import contract_channel

    contract_channel.install()
else:
    CHANNEL = "package"

import orvane.libs.fxlink as f  # noqa: E402
from orvane.backtest import BackTest  # noqa: E402
from orvane.kelchannel import ThreadChan  # noqa: E402
from orvane.kelstruct import Account, Quote  # noqa: E402

START = datetime(2026, 1, 5, 9, 0)
LEVELS = range(1, 6)
COMPARED = ["datetime", "LastPrice", "Volume"] + [
    f"{side}{n}" for n in LEVELS for side in ("AskPrice", "BidPrice", "AskVolume", "BidVolume")]


def instruments(n):
    return {f"i{k:02d}": {"ExchangeID": "DCE", "ProductClass": "1", "OptionsType": "", "StrikePrice": 0.0,
                          "VolumeMultiple": 10, "PriceTick": 1.0, "InstLifePhase": "1", "OpenRatioByMoney": 0.1,
                          "OpenRatioByVolume": 1.0} for k in range(n)}


def quote_rows(infos, steps):
    rows = []
    for step in range(steps):
        stamp = START + timedelta(seconds=step)
        day = f"2026010{5 + step * 3 // steps}"
        for k, iid in enumerate(infos):
            last = 3000.0 + k + (step * 7 + k) % 13
            row = {"InstrumentID": iid, "TradingDay": day, "datetime": stamp, "ctp_datetime": stamp,
                   "LastPrice": last, "Volume": step + 1, "Turnover": (step + 1) * last * 10,
                   "UpperLimitPrice": 3300.0, "LowerLimitPrice": 2700.0, "PreSettlementPrice": 3000.0,
                   "UpdateTime": stamp.strftime("%H:%M:%S")}
            for n in LEVELS:
                row.update({f"AskPrice{n}": last + n, f"BidPrice{n}": last - n, f"AskVolume{n}": n,
                            f"BidVolume{n}": n + 1})
            rows.append(row)
    return rows


def engine(infos, rows, directory):
    return BackTest(symbol_infos=infos, quotes=rows, balance=1_000_000.0, start_datetime=START,
                    end_datetime=START + timedelta(days=3), result_file=directory)


def hold_positions(positions):
    for record in positions.values():
        record.update(pos_long=2, pos_long_his=2, open_price_long=3000.0, position_price_long=3000.0,
                      margin_rate_long=0.1)


def client(notify, done):
    """Takes every quote and push; the checksum covers every quote."""
    checksum, count, last_profit = 0.0, 0, {}
    quotes, pushes = notify["quote_queue"], notify["rtn_queue"]
    while True:
        message = quotes.get()
        while not pushes.empty():
            push = pushes.get_nowait()
            if "pos" in push:
                for iid, record in push["pos"].items():
                    last_profit[iid] = record["float_profit_long"]
        if "backtestfinished" in message:
            break
        quote = message["quote"]
        count += 1
        checksum += quote["LastPrice"] + len(quote["InstrumentID"])
    done.update(checksum=round(checksum + sum(last_profit.values()), 6), count=count, end=time.perf_counter())


# ---- the plain-Python form -------------------------------------------------

class PlainReplay:
    """The feeder and the quote pass in plain Python, over the same channels."""

    def __init__(self, bt, notify):
        self.bt, self.notify = bt, notify
        self.lock = threading.RLock()
        self.internal = ThreadChan()
        self.table = {iid: dict(fields, InstrumentID=iid) for iid, fields in bt.symbol_infos.items()}
        self.quotes, self.unsubscribed, self.day = {}, set(), None
        self.positions = {iid: {"pos_long": 0, "pos_short": 0, "pos_long_today": 0, "pos_long_his": 0,
                                "pos_short_today": 0, "pos_short_his": 0, "open_price_long": math.nan,
                                "open_price_short": math.nan, "position_price_long": math.nan,
                                "position_price_short": math.nan, "float_profit_long": math.nan,
                                "float_profit_short": math.nan, "position_profit_long": math.nan,
                                "position_profit_short": math.nan, "margin_rate_long": 0.1, "margin_rate_short": 0.1,
                                "margin_long": 0.0, "margin_short": 0.0, "margin": 0.0} for iid in self.table}
        self.account = Account().update({"Balance": bt.balance, "Available": bt.balance, "PreBalance": bt.balance,
                                         "PositionProfit": 0.0, "float_profit": 0.0, "CloseProfit": 0.0,
                                         "CurrMargin": 0.0, "risk_ratio": 0.0})
        self.rows = []

    def push(self, batch, message):
        channel = self.notify["quote_queue"] if ("quote" in message or "backtestfinished" in message) \
            else self.notify["rtn_queue"]
        batch.append((channel, copy.deepcopy(message)))

    def feeder(self):
        sources = [iter(df.iter_rows(named=True)) for df in self.bt.quote_dfs]
        for step_rows in zip(*sources):
            for row in step_rows:
                while not (self.notify["quote_queue"].empty() and self.internal.empty()):
                    time.sleep(0.00001)
                if row["InstrumentID"]:
                    self.internal.put(Quote().update(row).to_dict())
        self.internal.put({"backtestfinished": "backtestfinished"})

    def quote_thread(self):
        for item in self.internal:
            if "backtestfinished" in item:
                self.notify["quote_queue"].put({"backtestfinished": "backtestfinished", "return": True})
                return
            batch = []
            with self.lock:
                self.quote_pass(item, batch)
            for channel, message in batch:
                channel.put(message)

    def quote_pass(self, q, batch):
        iid = q["InstrumentID"]
        if iid in self.unsubscribed:
            return
        cached = self.quotes.get(iid)
        if cached is not None and all(q[k] == cached[k] for k in COMPARED):
            return
        entry = self.table[iid]
        multiple, tick = entry["VolumeMultiple"], entry["PriceTick"]
        text = str(tick)
        q["price_decs"] = len(text.split(".")[1]) if "." in text else 0
        q["ins_class"] = {"1": "CALL", 1: "CALL", "2": "PUT", 2: "PUT"}.get(entry["OptionsType"], "FUTURE")
        q["AveragePrice"] = q["Turnover"] / q["Volume"] / multiple if q["Volume"] and q["Turnover"] and multiple \
            else math.nan
        if not q["UpdateTime"]:
            q["UpdateTime"] = time.strftime("%H:%M:%S")
        if cached is None:
            self.quotes[iid] = q
        else:
            cached.update(q)
        spreads = [k for k in self.quotes if "&" in k]  # none here, but the walk is part of the pass
        p = self.positions.get(iid)
        if p is not None:
            last = q["LastPrice"]
            mark = last if q["UpperLimitPrice"] >= last >= q["LowerLimitPrice"] else q["PreSettlementPrice"]
            for side, sign in (("long", 1), ("short", -1)):
                if p[f"pos_{side}"]:
                    p[f"float_profit_{side}"] = sign * (mark - p[f"open_price_{side}"]) * p[f"pos_{side}"] * multiple
                    p[f"position_profit_{side}"] = (sign * (mark - p[f"position_price_{side}"]) * p[f"pos_{side}"]
                                                    * multiple)
                else:
                    p[f"float_profit_{side}"] = p[f"position_profit_{side}"] = math.nan
            new_day = q["TradingDay"] != self.day
            if new_day:
                for r in self.positions.values():
                    for side in ("long", "short"):
                        r[f"pos_{side}_his"] += r[f"pos_{side}_today"]
                        r[f"pos_{side}_today"] = 0
                parts = []
                for side in ("long", "short"):
                    part = 0.0
                    if p[f"pos_{side}"]:
                        part = p[f"margin_rate_{side}"] * p[f"pos_{side}"] * p[f"open_price_{side}"] * multiple
                        p[f"margin_{side}"] = part
                    parts.append(part)
                p["margin"] = parts[0] + parts[1]
                self.account["CurrMargin"] = sum(r["margin"] for r in self.positions.values())
            a = self.account
            a["PositionProfit"] = sum((r["position_profit_long"] if r["pos_long"] else 0)
                                      + (r["position_profit_short"] if r["pos_short"] else 0)
                                      for r in self.positions.values())
            a["float_profit"] = sum((r["float_profit_long"] if r["pos_long"] else 0)
                                    + (r["float_profit_short"] if r["pos_short"] else 0)
                                    for r in self.positions.values())
            a["Balance"] = a["PreBalance"] + a["PositionProfit"] + a["CloseProfit"] + a["CashIn"] - a["Commission"]
            a["Available"] = (a["Balance"] - max(a["PositionProfit"], 0) - a["CurrMargin"] - a["FrozenMargin"]
                              - a["FrozenCommission"] - a["FrozenCash"] - a["DeliveryMargin"])
            a["risk_ratio"] = a["CurrMargin"] / a["Balance"] if a["Balance"] else 0.0
            self.push(batch, {"pos": {iid: p}, "return": True})
            self.push(batch, {"account": a, "return": True})
            if new_day:
                self.day = q["TradingDay"]
                self.rows.append(dict(copy.deepcopy(a).to_dict(), ctp_datetime=q["datetime"]))
        self.push(batch, {"quote": q, "return": True})
        for k in spreads:
            self.push(batch, {"quote": self.quotes[k], "return": True})


def run_plain(bt):
    notify = {"rtn_queue": ThreadChan(), "quote_queue": ThreadChan(), "ans_queue": ThreadChan()}
    replay = PlainReplay(bt, notify)
    hold_positions(replay.positions)
    done = {}
    reader = threading.Thread(target=client, args=(notify, done))
    reader.start()
    started = time.perf_counter()
    threads = [threading.Thread(target=replay.quote_thread), threading.Thread(target=replay.feeder)]
    for t in threads:
        t.start()
    reader.join()
    return done["end"] - started, done


def run_one_thread(bt, out):
    """The same dict work on one thread, as a careful Python programmer would
    write it without threads or channels: each row made a quote (an empty
    Quote record's fields with the row's over them), dropped when unchanged,
    enriched and cached; its position marked and the account summed; the
    three pushes copied (a flat dict copies as dict(d)) and taken by the
    client; the progress text after each step."""
    table = {iid: dict(fields, InstrumentID=iid) for iid, fields in bt.symbol_infos.items()}
    positions = {iid: {"pos_long": 0, "pos_short": 0, "pos_long_today": 0, "pos_long_his": 0, "pos_short_today": 0,
                       "pos_short_his": 0, "open_price_long": math.nan, "open_price_short": math.nan,
                       "position_price_long": math.nan, "position_price_short": math.nan,
                       "float_profit_long": math.nan, "float_profit_short": math.nan,
                       "position_profit_long": math.nan, "position_profit_short": math.nan,
                       "margin_rate_long": 0.1, "margin_rate_short": 0.1, "margin_long": 0.0, "margin_short": 0.0,
                       "margin": 0.0, **{f"pad{k}": 0.0 for k in range(19)}} for iid in table}  # 38 keys
    hold_positions(positions)
    account = Account().update({"Balance": bt.balance, "Available": bt.balance, "PreBalance": bt.balance,
                                "PositionProfit": 0.0, "float_profit": 0.0, "CloseProfit": 0.0, "CurrMargin": 0.0,
                                "risk_ratio": 0.0}).to_dict()
    constants = {iid: (e["VolumeMultiple"], 1, "FUTURE") for iid, e in table.items()}
    template = Quote().to_dict()
    total = bt.union_time.height
    cache, last_profit = {}, {}
    checksum, count = 0.0, 0
    started = time.perf_counter()
    for step, step_rows in enumerate(zip(*(df.iter_rows(named=True) for df in bt.quote_dfs)), 1):
        for row in step_rows:
            iid = row["InstrumentID"]
            if not iid:
                continue
            q = dict(template)
            q.update(row)
            cached = cache.get(iid)
            if cached is not None and all(q[k] == cached[k] for k in COMPARED):
                continue
            multiple, q["price_decs"], q["ins_class"] = constants[iid]
            q["AveragePrice"] = q["Turnover"] / q["Volume"] / multiple if q["Volume"] and q["Turnover"] else math.nan
            if cached is None:
                cache[iid] = q
            else:
                cached.update(q)
            p = positions[iid]
            last = q["LastPrice"]
            mark = last if q["UpperLimitPrice"] >= last >= q["LowerLimitPrice"] else q["PreSettlementPrice"]
            if p["pos_long"]:
                p["float_profit_long"] = (mark - p["open_price_long"]) * p["pos_long"] * multiple
                p["position_profit_long"] = (mark - p["position_price_long"]) * p["pos_long"] * multiple
            if p["pos_short"]:
                p["float_profit_short"] = (p["open_price_short"] - mark) * p["pos_short"] * multiple
                p["position_profit_short"] = (p["position_price_short"] - mark) * p["pos_short"] * multiple
            held = [r for r in positions.values() if r["pos_long"] or r["pos_short"]]
            account["PositionProfit"] = sum(r["position_profit_long"] for r in held if r["pos_long"]) + sum(
                r["position_profit_short"] for r in held if r["pos_short"])
            account["float_profit"] = sum(r["float_profit_long"] for r in held if r["pos_long"]) + sum(
                r["float_profit_short"] for r in held if r["pos_short"])
            account["Balance"] = account["PreBalance"] + account["PositionProfit"] + account["CloseProfit"]
            account["Available"] = account["Balance"] - max(account["PositionProfit"], 0) - account["CurrMargin"]
            pushes = [{"pos": {iid: dict(p)}, "return": True}, {"account": dict(account), "return": True}]
            message = {"quote": dict(q), "return": True}
            # the client's take
            for push in pushes:
                for key, record in push["pos"].items() if "pos" in push else ():
                    last_profit[key] = record["float_profit_long"]
            quote = message["quote"]
            count += 1
            checksum += quote["LastPrice"] + len(quote["InstrumentID"])
            del pushes, message, quote
        out.write(f"\r回测行情发送进度:{round(step / total, 4) * 100}%")
        out.flush()
    return time.perf_counter() - started, {"checksum": round(checksum + sum(last_profit.values()), 6),
                                           "count": count}


def run_module(bt, directory):
    notify = {"rtn_queue": ThreadChan(), "quote_queue": ThreadChan(), "ans_queue": ThreadChan()}
    done = {}
    reader = threading.Thread(target=client, args=(notify, done))
    internal = ThreadChan()
    # The positions are taken before the replay's first quote: the quote
    # thread waits for the constructor, and the constructor's pushes are drained.
    started = time.perf_counter()
    api = f.TraderBackTestApi("", "", "", bt, Reqqueue=ThreadChan(), Notify=notify, quote_queue=internal,
                              flowfile=directory, s="bench")
    hold_positions(api._Position)
    notify["ans_queue"].get(timeout=5)
    reader.start()
    reader.join()
    while api.testquote.is_alive():
        time.sleep(0.001)
    return done["end"] - started, done


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    steps = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    directory = tempfile.mkdtemp(prefix="fxlink-bench-replay-")
    infos = instruments(n)
    rows = quote_rows(infos, steps)
    # The replay's progress goes to a file, as a batch run's log would.
    progress = open(f"{directory}/progress.txt", "w")
    real, sys.stdout = sys.stdout, progress
    try:
        module_time, module = run_module(engine(infos, rows, directory), directory)
        one_time, one = run_one_thread(engine(infos, rows, directory), progress)
    finally:
        sys.stdout = real
    plain_time, plain = run_plain(engine(infos, rows, directory))
    assert module["count"] == plain["count"] == one["count"] == n * steps, (module["count"], plain["count"])
    assert module["checksum"] == plain["checksum"] == one["checksum"], (module["checksum"], plain["checksum"])
    quotes = n * steps
    print(f"quotes: {n} instruments x {steps} steps = {quotes}, checksum {module['checksum']}, "
          f"the module's channels: the {CHANNEL} channel")
    for name, took in (("module", module_time), ("plain one thread", one_time), ("plain threads", plain_time)):
        print(f"{name + ':':18} {took:8.3f} s  {quotes / took:10.0f} quotes/s  {took / quotes * 1e6:6.2f} us a quote")
    print(f"module against the plain one-thread loop: {one_time / module_time:.2f}x as fast (target at least 1x "
          f"on the package's channel); against the plain threads: {plain_time / module_time:.2f}x")


def both():
    """This bench on the package's channel, then in a process of its own on
    the contract's."""
    main()
    sys.stdout.flush()
    subprocess.run([sys.executable, __file__, "--contract"] + sys.argv[1:], check=True)

if __name__ == "__main__":
    both() if CHANNEL == "package" else main()
