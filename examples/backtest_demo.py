"""Backtest demo on the engine's sample data: a backtest market-data session
and a backtest trading session replay three trading days; a small strategy
opens and closes futures of SHFE and DCE across a day change and a call
option, finishing each quote (its orders answered) before it takes the next.
The session prints the result summary; the demo then shows the fills and
the account as tables. The files
(logs, order.csv, backtest_result.csv) go to the directory named on the
command line, else to a new temporary one; the demo prints it.

    .venv/bin/python examples/backtest_demo.py [DIRECTORY]
"""

import os
import sys
import tempfile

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


SIDES = {"0": "buy", "1": "sell"}
OFFSETS = {"0": "open", "1": "close", "3": "close today"}


def table(header, rows):
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
    for line in [header, ["-" * w for w in widths], *rows]:
        print("  " + "  ".join(str(cell).rjust(w) for cell, w in zip(line, widths)))


def fill_rows(answer):
    """The table rows of one order's answer: {order_id: the filled order} or a refusal text."""
    rows = []
    for order_id, record in answer.items():
        if isinstance(record, str):
            print(f"  refused: {record.strip()}")
            continue
        rows.append([order_id, record["TradingDay"], record["InstrumentID"], SIDES[record["Direction"]],
                     OFFSETS[record["CombOffsetFlag"]], record["VolumeTraded"], f"{record['LimitPrice']:g}",
                     f"{record['profit']:,.2f}"])
    return rows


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
    quotes, fills = 0, []
    while True:
        message = notify["quote_queue"].get(timeout=60)
        if "backtestfinished" in message:
            break
        quotes += 1
        for command in strategy.orders(message["quote"]):
            commands.put(command)
            answer = notify["ans_queue"].get(timeout=10)[command["ReqID"]]
            fills += fill_rows({command["ReqID"]: answer} if isinstance(answer, str) else answer)
        while not notify["rtn_queue"].empty():  # pushes of positions, account, orders, trades
            notify["rtn_queue"].get_nowait()
    api.testquote.join()  # the end-of-run step: the summary is printed, the files are written

    print("\nfills")
    table(["order", "day", "instrument", "side", "offset", "volume", "price", "profit"], fills)
    account = api.get_account()
    print("\naccount at the end")
    table(["balance", "close profit", "commission", "quotes taken", "orders", "trades"],
          [[f"{account['Balance']:,.2f}", f"{account['CloseProfit']:,.2f}", f"{account['Commission']:,.2f}", quotes,
            len(api._OrderDict), len(api._TradeDict)]])
    print(f"\nresult file: {out}/backtest_result.csv")
    # The session's folder joins empty broker and investor ids (a backtest has none): shown in its plain form.
    print(f"order snapshot: {os.path.normpath(os.path.join(api._logfile, 'order.csv'))}")
    return api


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else None)
