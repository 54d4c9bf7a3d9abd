"""The sample data set shipped with the engine: futures of SHFE, CZCE and DCE,
a DCE calendar spread (``ProductClass`` "3") with its own quotes, and calls
and puts on one DCE future, over three trading days of one-minute steps.

The files live in ``sample/`` beside this module (instruments.json,
quotes.csv); scripts/make_backtest_sample.py wrote them.
"""

import csv
import json
from datetime import datetime
from pathlib import Path

from .engine import BackTest

SAMPLE_DIR = Path(__file__).resolve().parent / "sample"

_INT_FIELDS = ("Volume", "BidVolume1", "AskVolume1")
_TEXT_FIELDS = ("datetime", "TradingDay", "InstrumentID")


def sample_symbol_infos():
    """The sample's instruments: InstrumentID -> instrument fields, with the
    backtest rate keys (futures: ``OpenRatioByMoney`` margin ratio and
    ``OpenRatioByVolume`` commission per lot; options: their five margin keys
    and eight commission keys)."""
    with open(SAMPLE_DIR / "instruments.json", encoding="utf-8") as f:
        return json.load(f)


def sample_quotes(symbol_infos=None):
    """The sample's quote rows, in time order: the stored columns, the
    instrument's ``ExchangeID``, ``ActionDay``, ``UpdateTime``,
    ``UpdateMillisec``, ``PreClosePrice``, book levels 2 to 5 (one tick
    apart) and ``ctp_datetime``; ``datetime`` and ``ctp_datetime`` are the
    step's date-time."""
    infos = symbol_infos if symbol_infos is not None else sample_symbol_infos()
    rows = []
    with open(SAMPLE_DIR / "quotes.csv", encoding="utf-8", newline="") as f:
        for raw in csv.DictReader(f):
            row = {}
            for key, text in raw.items():
                if key in _TEXT_FIELDS:
                    row[key] = text
                elif key in _INT_FIELDS:
                    row[key] = int(text)
                else:
                    row[key] = float(text)
            stamp = datetime.strptime(row["datetime"], "%Y-%m-%d %H:%M:%S")
            entry = infos[row["InstrumentID"]]
            tick = entry["PriceTick"]
            row["datetime"] = stamp
            row["ctp_datetime"] = stamp
            row["ExchangeID"] = entry["ExchangeID"]
            row["ExchangeInstID"] = row["InstrumentID"]
            row["ActionDay"] = stamp.strftime("%Y%m%d")
            row["UpdateTime"] = stamp.strftime("%H:%M:%S")
            row["UpdateMillisec"] = 0
            row["PreClosePrice"] = row["PreSettlementPrice"]
            for level in range(2, 6):
                row[f"BidPrice{level}"] = round(row["BidPrice1"] - (level - 1) * tick, 4)
                row[f"AskPrice{level}"] = round(row["AskPrice1"] + (level - 1) * tick, 4)
                row[f"BidVolume{level}"] = row["BidVolume1"] + 3 * level
                row[f"AskVolume{level}"] = row["AskVolume1"] + 2 * level
            rows.append(row)
    return rows


def sample_backtest(result_file=".", draw_line=False, balance=1_000_000.0):
    """An engine over the sample data set, writing its results to
    ``result_file``; the period spans the whole data set."""
    infos = sample_symbol_infos()
    quotes = sample_quotes(infos)
    start = min(q["datetime"] for q in quotes)
    end = max(q["datetime"] for q in quotes)
    return BackTest(
        symbol_infos=infos,
        quotes=quotes,
        balance=balance,
        start_datetime=start,
        end_datetime=end,
        result_file=result_file,
        draw_line=draw_line,
    )
