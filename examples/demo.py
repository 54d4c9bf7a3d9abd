"""Demo against the simulated broker: starts the broker with the sample
scenario, logs a trading session and a market-data session in, shows the
account and the held positions, subscribes the held instruments and shows a
quote, then releases both sessions, stops the broker and removes its folder."""

import math
import os
import shutil
import tempfile
import time

from orvane.kelchannel import ThreadChan
from orvane.sim import SAMPLE_SCENARIO, SimBroker

import orvane.libs.fxlink as fxlink

BROKER_ID = "9999"
USER_ID = "100001"
LOGIN = dict(AppID="client_orvane_1.0", AuthCode="SIMAUTHCODE00001")
# The sample user's password; a real deployment passes its own.
PASSWORD = os.environ.get("FXLINK_DEMO_PASSWORD", "sim-pass")
DIRECTIONS = {"2": "long", "3": "short"}


def money(value):
    return f"{value:,.2f}"


def price(value):
    return "-" if value is None or (isinstance(value, float) and math.isnan(value)) else f"{value:g}"


def table(header, rows):
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
    for line in [header, ["-" * w for w in widths], *rows]:
        print("  " + "  ".join(str(cell).rjust(w) for cell, w in zip(line, widths)))


def held_positions(api):
    """The position summaries that hold a volume, as rows: instrument, side,
    volume, today's volume, average open price, margin, profit."""
    rows = []
    for p in api._PositionDict.values():
        if p["Position"] <= 0:
            continue
        multiple = api._ProductPropertyDict[p["InstrumentID"]]["VolumeMultiple"]
        rows.append([p["InstrumentID"], DIRECTIONS.get(p["PosiDirection"], p["PosiDirection"]), p["Position"],
                     p["TodayPosition"], price(round(p["OpenCost"] / (p["Position"] * multiple), 2)),
                     money(p["UseMargin"]), money(p["PositionProfit"])])
    return sorted(rows)


def ask(commands, answers, request_id, reqfuncname, **fields):
    """One command and its answer."""
    commands.put({"reqfuncname": reqfuncname, "ReqID": request_id, **fields})
    answer = answers.get(timeout=30)
    return answer[request_id]


def wait_for_status(pushes, order_id, statuses, timeout=30.0):
    """The order's record from its first `order` push whose OrderStatus is
    one of `statuses`; the pushes of other kinds are passed over."""
    deadline = time.monotonic() + timeout
    while True:
        push = pushes.get(timeout=max(deadline - time.monotonic(), 0.001))
        record = push.get("order", {}).get(order_id)
        if record is not None and record["OrderStatus"] in statuses:
            return record


def wait_for_fills(pushes, order_id, timeout=30.0):
    """The order's record once it has ended ("0" all traded, "5" cancelled)
    and its trades as far as the `trade` pushes brought them: they add up to
    its traded volume, so the position and the account hold them. The trade
    push and the order push come from two threads, in either order."""
    deadline = time.monotonic() + timeout
    record, trades = None, {}

    def fills():
        return [t for t in trades.values()
                if (t["ExchangeID"], t["OrderSysID"]) == (record["ExchangeID"], record["OrderSysID"])]

    while record is None or record["OrderStatus"] not in ("0", "5") or \
            sum(t["Volume"] for t in fills()) < record["VolumeTraded"]:
        push = pushes.get(timeout=max(deadline - time.monotonic(), 0.001))
        record = push.get("order", {}).get(order_id, record)
        trades.update(push.get("trade", {}))
    return record, fills()


def main():
    broker = SimBroker(SAMPLE_SCENARIO).start()
    base = tempfile.mkdtemp(prefix="fxlink-demo-")
    sessions = []
    try:
        notify = {k: ThreadChan() for k in ("rtn_queue", "quote_queue", "ans_queue", "ans_order_queue")}
        commands, orders, subscribe, quotes = ThreadChan(), ThreadChan(), ThreadChan(), ThreadChan()
        md = fxlink.MdApi(BROKER_ID, USER_ID, PASSWORD, MdFrontAddr=broker.md_front, flowfile=base,
                          Subscribequeue=subscribe, quote_queue=quotes, **LOGIN)
        sessions.append(md)
        api = fxlink.TraderApi(BROKER_ID, USER_ID, PASSWORD, TradeFrontAddr=broker.trade_front,
                               Reqqueue=commands, Orderqueue=orders, Notify=notify,
                               Subscribequeue=subscribe, quote_queue=quotes, flowfile=base, **LOGIN)
        sessions.append(api)
        assert notify["ans_queue"].get(timeout=60) is True  # the LoginNotice
        print(f"\nlogged in: front {api._FrontID}, session {api._SessionID}, trading day "
              f"{ask(commands, notify['ans_queue'], 1, '_get_trading_day')}")
        print(f"instruments: {len(api._ProductPropertyDict)}, orders: {len(api._OrderDict)}, "
              f"trades: {len(api._TradeDict)}")

        account = api._AccountDict
        print("\naccount")
        table(["balance", "available", "margin", "risk"],
              [[money(account["Balance"]), money(account["Available"]), money(account["CurrMargin"]),
                f"{account['risk_ratio']:.2%}"]])

        rows = held_positions(api)
        print("\npositions")
        table(["instrument", "side", "volume", "today", "open price", "margin", "profit"], rows)

        held = sorted({row[0] for row in rows})
        commands.put({"Subscribe": held})  # forwarded to the market-data session; no answer
        quote = notify["quote_queue"].get(timeout=30)["quote"]  # enriched by the trading session
        print(f"\nquote of {quote['InstrumentID']} at {quote['UpdateTime']}: last {price(quote['LastPrice'])}, "
              f"bid {price(quote['BidPrice1'])} x {quote['BidVolume1']}, "
              f"ask {price(quote['AskPrice1'])} x {quote['AskVolume1']}")

        # An order that crosses the broker's ask: its OrderSendResult, its `order` pushes until it
        # is filled, its `trade` push, then the position that took the fill.
        broker_quote = broker.quote("rb2705")
        buy = {"InstrumentID": "rb2705", "ExchangeID": "SHFE", "Direction": "Buy", "Offset": "Open", "Volume": 1,
               "LimitPrice": broker_quote["AskPrice1"], "avoid_self_trade": True, "advanced": None,
               "HedgeFlag": "1", "OrderMemo": "demo"}
        (order_id, record), = ask(orders, notify["ans_order_queue"], "buy", "insert_order", **buy).items()
        print(f"\norder {order_id} sent: status {record['OrderStatus']} ({record['StatusMsg']})")
        filled, fills = wait_for_fills(notify["rtn_queue"], order_id)
        print(f"order {order_id}: status {filled['OrderStatus']}, traded {filled['VolumeTraded']} "
              f"in {len(fills)} trade(s) at {', '.join(price(t['Price']) for t in fills)}")
        position = api.get_position("rb2705")
        print(f"position of rb2705: long {position['pos_long']} (today {position['pos_long_today']}), "
              f"short {position['pos_short']}")

        # A resting order, then its cancel.
        rest = dict(buy, LimitPrice=broker_quote["LowerLimitPrice"], avoid_self_trade=False)
        (order_id, _), = ask(orders, notify["ans_order_queue"], "rest", "insert_order", **rest).items()
        print(f"\norder {order_id} resting: status {wait_for_status(notify['rtn_queue'], order_id, ('3',))['OrderStatus']}")
        answer = ask(orders, notify["ans_order_queue"], "cancel", "cancel_order", order_id=order_id, OrderMemo="demo")
        print(f"cancel of {order_id}: {answer[order_id] if isinstance(answer, dict) else answer}")
        print(f"order {order_id}: status {wait_for_status(notify['rtn_queue'], order_id, ('5',))['OrderStatus']}")
    finally:
        for session in reversed(sessions):  # before the broker goes away
            session.Release()
        broker.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
