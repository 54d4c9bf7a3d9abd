"""Backtest demo on the engine's sample data: a backtest market-data session
and a backtest trading session replay three trading days; a small strategy
opens and closes futures of SHFE and DCE across a day change and a call
option, finishing each quote (its orders answered) before it takes the next.
It prints the fills and the session prints the result summary. The files
(logs, order.csv, backtest_result.csv) go to the directory named on the
command line, else to a new temporary one; the demo prints it.

    .venv/bin/python examples/backtest_demo.py [DIRECTORY]
"""

import os
import sys
import tempfile
import time

from orvane.backtest import sample_backtest
from orvane.kelchannel import ThreadChan

import orvane.libs.fxlink as fxlink


class Strategy:
    """Orders by instrument and trading day: each (instrument, day) acts once,
    on its first quote of that day, at that quote's last price."""

    PLAN = {
        # instrument: {trading day: (Direction, Offset, Volume)}
        "rb2605": {"20260105": ("Buy", "Open", 2), "20260106": ("Sell", "Close", 1), "20260107": ("Sell", "Close", 1)},
        "m2605": {"20260105": ("Sell", "Open", 3), "20260106": ("Buy", "CloseToday", 1), "20260107": ("Buy", "Close", 2)},
        "m2605-C-3000": {"20260105": ("Buy", "Open", 2), "20260107": ("Sell", "Close", 2)},
    }

    def __init__(self):
        self.done = set()
        self.next_id = 0

    def orders(self, quote):
        iid, day = quote["InstrumentID"], quote["TradingDay"]
        step = self.PLAN.get(iid, {}).get(day)
        if step is None or (iid, day) in self.done:
            return []
        self.done.add((iid, day))
        self.next_id += 1
        direction, offset, volume = step
        return [{"reqfuncname": "insert_order", "ReqID": self.next_id, "InstrumentID": iid,
                 "ExchangeID": quote["ExchangeID"], "Direction": direction, "Offset": offset, "Volume": volume,
                 "LimitPrice": quote["LastPrice"], "_signal_quote": quote}]


def show_fill(answer):
    for order_id, record in answer.items():
        if isinstance(record, str):
            print(f"\n  refused: {record.strip()}")
            continue
        side = "买" if record["Direction"] == "0" else "卖"
        offset = {"0": "开", "1": "平", "3": "平今"}[record["CombOffsetFlag"]]
        print(f"\n  fill {order_id} {record['TradingDay']} {record['InstrumentID']} {side}{offset} "
              f"{record['VolumeTraded']}@{record['LimitPrice']} profit {record['profit']}")


def main(directory=None):
    out = directory or tempfile.mkdtemp(prefix="fxlink-backtest-demo-")
    os.makedirs(out, exist_ok=True)
    print(f"backtest demo: files in {out}")
    engine = sample_backtest(result_file=out, draw_line=False)

    md_answers = ThreadChan()
    fxlink.MdBackTestApi(engine, Notify={"ans_queue": md_answers}, flowfile=out, s="demo")
    assert md_answers.get(timeout=5) is True

    notify = {"rtn_queue": ThreadChan(), "quote_queue": ThreadChan(), "ans_queue": ThreadChan()}
    commands = ThreadChan()
    api = fxlink.TraderBackTestApi("", "", "", engine, Reqqueue=commands, Notify=notify, quote_queue=ThreadChan(),
                                   Subscribequeue=ThreadChan(), flowfile=out, s="demo")
    assert notify["ans_queue"].get(timeout=5) is True  # the LoginNotice

    strategy = Strategy()
    quotes = 0
    while True:
        message = notify["quote_queue"].get(timeout=60)
        if "backtestfinished" in message:
            break
        quotes += 1
        for command in strategy.orders(message["quote"]):
            commands.put(command)
            answer = notify["ans_queue"].get(timeout=10)
            show_fill({command["ReqID"]: answer[command["ReqID"]]} if isinstance(answer[command["ReqID"]], str)
                      else answer[command["ReqID"]])
        while not notify["rtn_queue"].empty():  # pushes of positions, account, orders, trades
            notify["rtn_queue"].get_nowait()
    while api.testquote.is_alive():  # the end-of-run step runs on the feeder's thread
        time.sleep(0.01)
    account = api.get_account()
    print(f"\nquotes taken: {quotes}, orders: {len(api._OrderDict)}, trades: {len(api._TradeDict)}")
    print(f"balance {account['Balance']}, close profit {account['CloseProfit']}, commission {account['Commission']}")
    print(f"result file: {out}/backtest_result.csv")
    print(f"order snapshot: {api._logfile}/order.csv")
    return api


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else None)
