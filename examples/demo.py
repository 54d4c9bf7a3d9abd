"""Demo against the simulated broker: starts the broker with the sample
scenario, logs a trading session and a market-data session in, and prints
what they hold."""

import os
import tempfile

from orvane.kelchannel import ThreadChan
from orvane.sim import SAMPLE_SCENARIO, SimBroker

import orvane.libs.fxlink as fxlink

BROKER_ID = "9999"
USER_ID = "100001"
LOGIN = dict(AppID="client_orvane_1.0", AuthCode="SIMAUTHCODE00001")
# The sample user's password; a real deployment passes its own.
PASSWORD = os.environ.get("FXLINK_DEMO_PASSWORD", "sim-pass")


def show(title, rows):
    print(f"\n== {title} ({len(rows)})")
    for key, value in list(rows.items())[:8]:
        text = repr(value)
        print(f"  {key}: {text[:160] + ' ...' if len(text) > 160 else text}")


def main():
    broker = SimBroker(SAMPLE_SCENARIO).start()
    base = tempfile.mkdtemp(prefix="fxlink-demo-")
    try:
        notify = {k: ThreadChan() for k in ("rtn_queue", "quote_queue", "ans_queue", "ans_order_queue")}
        subscribe, quotes = ThreadChan(), ThreadChan()
        md = fxlink.MdApi(BROKER_ID, USER_ID, PASSWORD, MdFrontAddr=broker.md_front, flowfile=base,
                          Subscribequeue=subscribe, quote_queue=quotes, **LOGIN)
        api = fxlink.TraderApi(BROKER_ID, USER_ID, PASSWORD, TradeFrontAddr=broker.trade_front,
                               Reqqueue=ThreadChan(), Orderqueue=ThreadChan(), Notify=notify,
                               Subscribequeue=subscribe, flowfile=base, **LOGIN)
        assert notify["ans_queue"].get(timeout=60) is True  # the LoginNotice
        print(f"\nlogged in: front {api._FrontID}, session {api._SessionID}, trading day {api.TradingDay}")
        print(f"instruments: {len(api._ProductPropertyDict)}")
        show("account", {k: api._AccountDict[k] for k in ("Balance", "Available", "CurrMargin", "risk_ratio")
                         if k in api._AccountDict})
        show("position summaries", api._PositionDict)
        show("position details", api._PositionDetailDict)
        show("combination details", api._PositionCombineDetailDict)
        show("orders", api._OrderDict)
        show("trades", api._TradeDict)
        print(f"\nlog directory: {api._logfile}")
        md.Release()
    finally:
        broker.stop()


if __name__ == "__main__":
    main()
