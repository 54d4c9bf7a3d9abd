"""A trading session logged in at the simulated broker with a market-data
session beside it, for the order-entry tests."""

import copy
import time
from types import SimpleNamespace

import orvane.libs.fxlink as f
from orvane.kelchannel import ThreadChan
from orvane.sim import SimBroker

from session_probes import drain, wait_until
from trader_sessions import QUICK_FRONT_INFO, login_session, sample_scenario, stop_workers, wait_logged_in

CZCE_SPREAD = "SPD SR709&SR705"


def with_czce_spread(scenario):
    """The scenario with SR709 and a Zhengzhou spread whose first leg, SR709, has no ask."""
    instruments = {i["InstrumentID"]: i for i in scenario["instruments"]}
    leg = dict(copy.deepcopy(instruments["SR705"]), InstrumentID="SR709", InstrumentName="白糖709",
               DeliveryMonth=9, ExpireDate="20270914")
    spread = dict(copy.deepcopy(instruments["SR705"]), InstrumentID=CZCE_SPREAD, InstrumentName="白糖跨期",
                  ProductID="SPD", ProductClass="3", MaxMarketOrderVolume=0)
    quotes = {q["InstrumentID"]: q for q in scenario["quotes"]}
    leg_quote = dict(copy.deepcopy(quotes["SR705"]), InstrumentID="SR709")
    for n in range(1, 6):
        leg_quote[f"AskVolume{n}"] = 0
    scenario["instruments"] += [leg, spread]
    scenario["quotes"] += [leg_quote]
    return scenario


def order(**more):
    """A limit order opening one lot of rb2705 at 3500, self-trade check off."""
    o = {"InstrumentID": "rb2705", "ExchangeID": "SHFE", "Direction": "Buy", "Offset": "Open", "Volume": 1,
         "LimitPrice": 3500.0, "avoid_self_trade": False, "advanced": None, "HedgeFlag": "1", "OrderMemo": ""}
    o.update(more)
    return o


def start(base, scenario=None, subscribe_ids=("rb2705",), **session_args):
    """Broker, trading session and market-data session; the instruments of
    `subscribe_ids` have live quotes in the session's quote book."""
    broker = SimBroker(scenario or sample_scenario(front_info=QUICK_FRONT_INFO)).start()
    subscribe, quotes = ThreadChan(), ThreadChan()
    api, notify = login_session(broker.trade_front, base, quick=True, Subscribequeue=subscribe, quote_queue=quotes,
                                **session_args)
    md = f.MdApi("9999", "100001", "sim-pass", MdFrontAddr=broker.md_front, flowfile=str(base), AuthCode="code",
                 Subscribequeue=subscribe, quote_queue=quotes, Notify={"ans_queue": ThreadChan()},
                 _FTDmaxsize={"Session": 100, "ReqQry": 100, "OrderInsert": 6, "OrderAction": 6})
    wait_logged_in(api)
    for iid in subscribe_ids:
        subscribe.put({"Subscribe": [iid]})
    wait_until(lambda: all(i in api._Quote for i in subscribe_ids), 15, what="live quotes")
    for channel in notify.values():
        drain(channel)
    return SimpleNamespace(api=api, md=md, broker=broker, notify=notify, subscribe=subscribe)


def stop(s):
    stop_workers(s.api)
    s.api.Release()
    s.subscribe.put("exception")
    s.md.Release()
    s.broker.stop()


def push(s, iid, **fields):
    """A quote of `iid` published by the broker and seen in the session's quote book."""
    volume = (s.broker.quote(iid) or {}).get("Volume", 0) + 1
    s.broker.push_quote(dict(fields, InstrumentID=iid, Volume=volume))
    wait_until(lambda: s.api._Quote.get(iid, {}).get("Volume") == volume, 10, what=f"the quote of {iid}")
    time.sleep(0.05)


def file_spread_quote(api, combination_id, leg1, leg2):
    """A quote of a combination in the session's quote book, made from its
    legs' live quotes and filed under data_lock as the quote processor files
    quotes (the simulated broker publishes none for combinations)."""
    with api.data_lock:
        q = dict(api.spread_price(api._Quote[leg1], api._Quote[leg2]), InstrumentID=combination_id,
                 BandingLowerPrice=0.0, BandingUpperPrice=0.0, PreSettlementPrice=0.0)
        api._Quote[combination_id] = q
