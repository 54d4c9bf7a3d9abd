"""Writes the backtest engine's sample data set (platform/orvane/backtest/sample/):
instruments.json and quotes.csv, from a seeded random walk, so the data set
can be made again and reviewed. Run by hand; the files are committed."""

import csv
import json
import math
import random
from datetime import datetime, timedelta
from pathlib import Path

OUT = Path(__file__).resolve().parent.parent / "platform" / "orvane" / "backtest" / "sample"

TRADING_DAYS = ["20260105", "20260106", "20260107"]
# One step per minute: 09:01 to 10:15, then 10:31 to 10:35 (80 steps a day).
MINUTES = [(9, m) for m in range(1, 60)] + [(10, m) for m in range(0, 16)] + [(10, m) for m in range(31, 36)]


def future(iid, exchange, name, product, price_tick, multiplier, margin, per_lot, expire, limit):
    return iid, {
        "InstrumentID": iid,
        "ExchangeID": exchange,
        "InstrumentName": name,
        "ExchangeInstID": iid,
        "ProductID": product,
        "ProductClass": "1",
        "DeliveryYear": 2026,
        "DeliveryMonth": int(expire[4:6]),
        "MaxMarketOrderVolume": 1000,
        "MinMarketOrderVolume": 1,
        "MaxLimitOrderVolume": 1000,
        "MinLimitOrderVolume": 1,
        "VolumeMultiple": multiplier,
        "PriceTick": price_tick,
        "CreateDate": "20250415",
        "OpenDate": "20250416",
        "ExpireDate": expire,
        "StartDelivDate": expire,
        "EndDelivDate": expire,
        "InstLifePhase": "1",
        "IsTrading": 1,
        "PositionType": "2",
        "PositionDateType": "2" if exchange in ("SHFE", "INE") else "1",
        "LongMarginRatio": margin,
        "ShortMarginRatio": margin,
        "MaxMarginSideAlgorithm": "1",
        "UnderlyingInstrID": "",
        "StrikePrice": 0.0,
        "OptionsType": "",
        "UnderlyingMultiple": 1.0,
        "CombinationType": "",
        # The backtest table's futures rates: margin ratio by money, commission per lot.
        "OpenRatioByMoney": margin,
        "OpenRatioByVolume": per_lot,
        "limit": limit,
    }


def option(iid, underlying, kind, strike, fixed, mini, royalty):
    entry = {
        "InstrumentID": iid,
        "ExchangeID": "DCE",
        "InstrumentName": f"豆粕{'购' if kind == '1' else '沽'}2605-{strike}",
        "ExchangeInstID": iid,
        "ProductID": "m_o",
        "ProductClass": "2",
        "DeliveryYear": 2026,
        "DeliveryMonth": 4,
        "MaxMarketOrderVolume": 100,
        "MinMarketOrderVolume": 1,
        "MaxLimitOrderVolume": 1000,
        "MinLimitOrderVolume": 1,
        "VolumeMultiple": 10,
        "PriceTick": 0.5,
        "CreateDate": "20250415",
        "OpenDate": "20250416",
        "ExpireDate": "20260408",
        "StartDelivDate": "20260408",
        "EndDelivDate": "20260408",
        "InstLifePhase": "1",
        "IsTrading": 1,
        "PositionType": "2",
        "PositionDateType": "1",
        "LongMarginRatio": 0.0,
        "ShortMarginRatio": 0.0,
        "MaxMarginSideAlgorithm": "1",
        "UnderlyingInstrID": underlying,
        "StrikePrice": float(strike),
        "OptionsType": kind,
        "UnderlyingMultiple": 1.0,
        "CombinationType": "",
        # Option costs of one sold lot and the option commission rates.
        "FixedMargin": fixed,
        "MiniMargin": mini,
        "Royalty": royalty,
        "ExchFixedMargin": fixed - 160.0,
        "ExchMiniMargin": mini - 80.0,
        "OpenRatioByMoney": 0.0,
        "OpenRatioByVolume": 1.0,
        "CloseRatioByMoney": 0.0,
        "CloseRatioByVolume": 1.0,
        "CloseTodayRatioByMoney": 0.0,
        "CloseTodayRatioByVolume": 0.0,
        "StrikeRatioByMoney": 0.0,
        "StrikeRatioByVolume": 1.0,
    }
    return iid, entry


def combination():
    iid = "SP m2605&m2609"
    _, entry = future(iid, "DCE", "豆粕跨期2605&2609", "SP", 1.0, 10, 0.08, 3.0, "20260515", 0.1)
    entry.update(ProductClass="3", CombinationType="1", ExchangeInstID=iid, UnderlyingInstrID="")
    return iid, entry


def instruments():
    rows = dict(
        [
            future("rb2605", "SHFE", "螺纹钢2605", "rb", 1.0, 10, 0.1, 3.0, "20260515", 0.07),
            future("SR605", "CZCE", "白糖605", "SR", 1.0, 10, 0.07, 3.0, "20260515", 0.06),
            future("m2605", "DCE", "豆粕2605", "m", 1.0, 10, 0.08, 1.5, "20260515", 0.06),
            future("m2609", "DCE", "豆粕2609", "m", 1.0, 10, 0.08, 1.5, "20260915", 0.06),
            combination(),
            option("m2605-C-2900", "m2605", "1", 2900, 2200.0, 1160.0, 650.0),
            option("m2605-C-3000", "m2605", "1", 3000, 1900.0, 1160.0, 250.0),
            option("m2605-P-2900", "m2605", "2", 2900, 1850.0, 1160.0, 420.0),
            option("m2605-P-3000", "m2605", "2", 3000, 2350.0, 1160.0, 1020.0),
        ]
    )
    return rows


def round_tick(price, tick):
    return round(round(price / tick) * tick, 4)


def option_price(spot, strike, kind):
    intrinsic = max(spot - strike, 0.0) if kind == "1" else max(strike - spot, 0.0)
    return intrinsic + 45.0 * math.exp(-abs(spot - strike) / 120.0) + 8.0


def main():
    rng = random.Random(20260105)
    table = instruments()
    limits = {iid: entry.pop("limit", None) for iid, entry in table.items()}
    start = {"rb2605": 3180.0, "SR605": 5620.0, "m2605": 2930.0, "m2609": 2985.0}
    last = dict(start)
    settle = dict(start)  # previous day's last price, as its settlement
    rows = []
    for day_index, day in enumerate(TRADING_DAYS):
        date = datetime.strptime(day, "%Y%m%d")
        day_state = {}
        day_last = {}
        for step, (hour, minute) in enumerate(MINUTES):
            stamp = date + timedelta(hours=hour, minutes=minute)
            for iid in ("rb2605", "SR605", "m2605", "m2609"):
                last[iid] = round_tick(last[iid] + rng.choice((-3, -2, -1, 0, 0, 1, 2, 3)), 1.0)
            quoted = {iid: last[iid] for iid in ("rb2605", "SR605", "m2605", "m2609")}
            if step % 2 == 0:
                quoted["SP m2605&m2609"] = last["m2605"] - last["m2609"] + rng.choice((-1, 0, 0, 1))
            for iid in ("m2605-C-2900", "m2605-C-3000", "m2605-P-2900", "m2605-P-3000"):
                if step % 3 != 2:
                    entry = table[iid]
                    quoted[iid] = round_tick(option_price(last["m2605"], entry["StrikePrice"], entry["OptionsType"]), 0.5)
            for iid, price in quoted.items():
                entry = table[iid]
                tick = entry["PriceTick"]
                state = day_state.setdefault(iid, {"volume": 0, "turnover": 0.0, "open": price, "high": price,
                                                   "low": price, "oi": 20000 + 137 * len(iid)})
                traded = rng.randint(1, 40) if entry["ProductClass"] != "3" else rng.randint(0, 6)
                state["volume"] += traded
                state["turnover"] += price * traded * entry["VolumeMultiple"]
                state["high"] = max(state["high"], price)
                state["low"] = min(state["low"], price)
                state["oi"] += rng.randint(-5, 5)
                pre = settle.setdefault(iid, price)
                if entry["ProductClass"] == "1":
                    width = pre * limits[iid]
                else:  # options and the spread: a band on the underlying's or first leg's settlement
                    width = 0.06 * settle.setdefault("m2605", start["m2605"])
                day_last[iid] = price
                rows.append(
                    {
                        "datetime": stamp.strftime("%Y-%m-%d %H:%M:%S"),
                        "TradingDay": day,
                        "InstrumentID": iid,
                        "LastPrice": price,
                        "Volume": state["volume"],
                        "Turnover": round(state["turnover"], 2),
                        "OpenInterest": float(state["oi"]),
                        "BidPrice1": round_tick(price - tick, tick),
                        "BidVolume1": rng.randint(1, 60),
                        "AskPrice1": price,
                        "AskVolume1": rng.randint(1, 60),
                        "PreSettlementPrice": pre,
                        "UpperLimitPrice": round_tick(pre + width, tick),
                        "LowerLimitPrice": max(tick, round_tick(pre - width, tick)) if entry["ProductClass"] != "3"
                        else round_tick(pre - width, tick),
                        "OpenPrice": state["open"],
                        "HighestPrice": state["high"],
                        "LowestPrice": state["low"],
                    }
                )
        settle.update(day_last)
    OUT.mkdir(parents=True, exist_ok=True)
    with open(OUT / "instruments.json", "w", encoding="utf-8") as f:
        json.dump(table, f, ensure_ascii=False, indent=1)
        f.write("\n")
    with open(OUT / "quotes.csv", "w", encoding="utf-8", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    print(f"{len(table)} instruments, {len(rows)} quote rows, {len(TRADING_DAYS) * len(MINUTES)} steps -> {OUT}")


if __name__ == "__main__":
    main()
