"""insert_order's checks (its steps before the send, `_insert_order_checks`)
for a limit order with avoid_self_trade on a subscribed instrument that
passes every check, against a plain-Python form of the same checks over the
same books, side by side in one run.

The session is logged in at the simulated broker with 50 listed futures;
1,000 alive orders (a quarter opening) are seeded into _OrderDict over those instruments and
both sides (some opposite the order, none meeting it at the best price), and
every instrument's rates are cached first. The plain form reads the same
books under the same lock: the quote copied, the validation, the limit, tick
(decimal) and banding tests, the self-trade scan, the frozen margin and
commission of every alive order, the position's rates and the account. It
comes in two forms: the careful one walks the book once under the lock,
reading the alive orders in place (the self-trade test and the frozen sums in
the same pass); the copying one deep-copies the alive orders it scans, twice.
Ratios are plain / ours. A second figure changes one resting order of the
instrument before each call (as a partial fill's order return does), so the
instrument's frozen sums are priced again over its alive orders.

Measured (15-core machine, 1,000 alive orders over 50 instruments): the
careful form takes 17x to 35x the session's time (a loaded machine to a quiet
one), the copying one 2,000x to 3,700x.

    .venv/bin/python bench/bench_order_checks.py [calls per round] [more alive orders of the instrument]
"""

import copy
import json
import math
import sys
import tempfile
import time
from decimal import Decimal

sys.path[:0] = ["tests", "tests/trader"]

from orvane.sim import SAMPLE_SCENARIO  # noqa: E402

from order_sessions import order, start, stop  # noqa: E402
from trader_sessions import QUICK_FRONT_INFO  # noqa: E402

INSTRUMENTS = 50
ORDERS = 1000


def scenario():
    with open(SAMPLE_SCENARIO, encoding="utf-8") as f:
        s = json.load(f)
    s["front_info"] = QUICK_FRONT_INFO
    base_ins = next(i for i in s["instruments"] if i["InstrumentID"] == "rb2705")
    base_quote = next(q for q in s["quotes"] if q["InstrumentID"] == "rb2705")
    for n in range(INSTRUMENTS - 1):
        iid = f"rb{2800 + n}"
        s["instruments"].append(dict(copy.deepcopy(base_ins), InstrumentID=iid))
        s["quotes"].append(dict(copy.deepcopy(base_quote), InstrumentID=iid))
    return s


def seed(api, traded_extra=0):
    ids = ["rb2705"] + [f"rb{2800 + n}" for n in range(INSTRUMENTS - 1)]
    template = next(iter(api._OrderDict.values()))
    with api.data_lock:
        for n in range(ORDERS + traded_extra):
            iid = ids[n % INSTRUMENTS] if n < ORDERS else "rb2705"
            # The extra orders of the instrument: buys, opening and closing, resting below the market.
            direction = "01"[n % 2] if n < ORDERS else "0"
            offset = ("0" if n % 4 == 0 else "1") if n < ORDERS else "01"[n % 2]
            o = dict(template, InstrumentID=iid, ExchangeID="SHFE", OrderStatus="3", Direction=direction,
                     CombOffsetFlag=offset, LimitPrice=3300.0 + n % 50, VolumeTotal=1, VolumeTotalOriginal=1,
                     VolumeTraded=0, OrderRef=str(900000 + n))
            o["order_id"] = f"9_9_{900000 + n}"
            api._OrderDict[o["order_id"]] = o
    for iid in ids:
        api.get_symbol_marginrate(iid)
        api.get_symbol_commission(iid)


def plain_checks(api, i):
    """The same checks in plain Python over the session's books."""
    table = api._ProductPropertyDict
    iid = i["InstrumentID"]
    if iid not in table:
        return "unknown"
    record = table[iid]
    i["wait_return"] = True
    with api.data_lock:
        quote = dict(api._Quote[iid])
    p, v, d, offset = i["LimitPrice"], i["Volume"], i["Direction"], i["Offset"]
    if p != p or not isinstance(v, int) or d not in ("Buy", "Sell") or offset not in ("Open", "Close", "CloseToday") \
            or i["ExchangeID"] != record["ExchangeID"]:
        return "invalid"
    u, l_ = quote["UpperLimitPrice"], quote["LowerLimitPrice"]
    if v > record["MaxLimitOrderVolume"] or v < record["MinLimitOrderVolume"] or v <= 0:
        return "volume"
    if not (u > l_ and l_ <= p <= u):
        return "limits"
    if Decimal(str(p)) % Decimal(str(record["PriceTick"])) != 0:
        return "tick"
    bl, bu = quote["BandingLowerPrice"], quote["BandingUpperPrice"]
    if not (bl == bu or (bl < bu and max(bl, l_) <= p <= min(bu, u))):
        return "band"
    other, best = ("1", quote["AskPrice1"]) if d == "Buy" else ("0", quote["BidPrice1"])
    with api.data_lock:
        resting = [copy.deepcopy(o) for o in api._OrderDict.values()
                   if o["InstrumentID"] == iid and o["OrderStatus"] in ("1", "3", "a") and o["Direction"] == other]
    for o in resting:
        lp = o["LimitPrice"]
        if lp is not None and (p >= lp if d == "Buy" else p <= lp) and lp == best:
            return "self-trade"
    # Frozen funds over every alive order, priced with the cached rates.
    margin = commission = 0.0
    with api.data_lock:
        alive = [copy.deepcopy(o) for o in api._OrderDict.values() if o["OrderStatus"] in ("1", "3", "a")]
    for o in alive:
        r = table[o["InstrumentID"]]
        value = o["LimitPrice"] * r["VolumeMultiple"] * o["VolumeTotal"]
        commission += value * r["OpenRatioByMoney"] + o["VolumeTotal"] * r["OpenRatioByVolume"]
        if o["CombOffsetFlag"] == "0":
            margin += value * (r["LongMarginRatioByMoney"] if o["Direction"] == "0" else r["ShortMarginRatioByMoney"])
    with api.data_lock:
        pos = api._Position[iid]
        rate_m, rate_v = pos["margin_rate_long"], pos["margin_volume_long"]
        a = dict(api._AccountDict)
    m = record["VolumeMultiple"]
    cost = v * (p * m * record["OpenRatioByMoney"] + record["OpenRatioByVolume"]) + v * (p * m * rate_m + rate_v)
    available = (a["Balance"] - max(a["PositionProfit"], 0) - a["CurrMargin"] - max(a["FrozenMargin"], margin)
                 - max(a["FrozenCommission"], commission) - a["FrozenCash"] - a["DeliveryMargin"])
    return "funds" if cost > available else None


def careful_checks(api, i):
    """The same checks in plain Python as a careful programmer writes them: one pass over the book under the
    lock, the alive orders read in place."""
    table = api._ProductPropertyDict
    iid = i["InstrumentID"]
    if iid not in table:
        return "unknown"
    record = table[iid]
    i["wait_return"] = True
    with api.data_lock:
        quote = dict(api._Quote[iid])
    p, v, d, offset = i["LimitPrice"], i["Volume"], i["Direction"], i["Offset"]
    if p != p or not isinstance(v, int) or d not in ("Buy", "Sell") or offset not in ("Open", "Close", "CloseToday") \
            or i["ExchangeID"] != record["ExchangeID"]:
        return "invalid"
    u, l_ = quote["UpperLimitPrice"], quote["LowerLimitPrice"]
    if v > record["MaxLimitOrderVolume"] or v < record["MinLimitOrderVolume"] or v <= 0:
        return "volume"
    if not (u > l_ and l_ <= p <= u):
        return "limits"
    if Decimal(str(p)) % Decimal(str(record["PriceTick"])) != 0:
        return "tick"
    bl, bu = quote["BandingLowerPrice"], quote["BandingUpperPrice"]
    if not (bl == bu or (bl < bu and max(bl, l_) <= p <= min(bu, u))):
        return "band"
    other, best = ("1", quote["AskPrice1"]) if d == "Buy" else ("0", quote["BidPrice1"])
    margin = commission = 0.0
    self_trade = False
    with api.data_lock:
        for o in api._OrderDict.values():
            if o["OrderStatus"] not in ("1", "3", "a"):
                continue
            if o["InstrumentID"] == iid and o["Direction"] == other:
                lp = o["LimitPrice"]
                if lp is not None and (p >= lp if d == "Buy" else p <= lp) and lp == best:
                    self_trade = True
            r = table[o["InstrumentID"]]
            value = o["LimitPrice"] * r["VolumeMultiple"] * o["VolumeTotal"]
            commission += value * r["OpenRatioByMoney"] + o["VolumeTotal"] * r["OpenRatioByVolume"]
            if o["CombOffsetFlag"] == "0":
                margin += value * (r["LongMarginRatioByMoney"] if o["Direction"] == "0" else r["ShortMarginRatioByMoney"])
        pos = api._Position[iid]
        rate_m, rate_v = pos["margin_rate_long"], pos["margin_volume_long"]
        a = dict(api._AccountDict)
    if self_trade:
        return "self-trade"
    m = record["VolumeMultiple"]
    cost = v * (p * m * record["OpenRatioByMoney"] + record["OpenRatioByVolume"]) + v * (p * m * rate_m + rate_v)
    available = (a["Balance"] - max(a["PositionProfit"], 0) - a["CurrMargin"] - max(a["FrozenMargin"], margin)
                 - max(a["FrozenCommission"], commission) - a["FrozenCash"] - a["DeliveryMargin"])
    return "funds" if cost > available else None


def timed(body, calls):
    start_time = time.perf_counter()
    for _ in range(calls):
        body()
    return (time.perf_counter() - start_time) / calls


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    traded_extra = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    s = start(tempfile.mkdtemp(prefix="bench-orders-"), scenario(), subscribe_ids=("rb2705",))
    try:
        api = s.api
        seed(api, traded_extra)
        api.get_position("rb2705")
        request = order(LimitPrice=3500.0, avoid_self_trade=True)
        checked = api._insert_order_checks(dict(request))
        assert checked is None, checked
        assert plain_checks(api, dict(request)) is None
        assert careful_checks(api, dict(request)) is None
        ours = timed(lambda: api._insert_order_checks(dict(request)), calls)
        careful = timed(lambda: careful_checks(api, dict(request)), calls)
        plain = timed(lambda: plain_checks(api, dict(request)), calls)
        # A resting order of the instrument changes before each call, as an order return (a partial fill)
        # changes it: the instrument's frozen sums are priced again over its alive orders.
        with api.data_lock:
            resting = next(o for o in api._OrderDict.values()
                           if o["InstrumentID"] == "rb2705" and o["OrderStatus"] == "3")
        volumes = [1, 2]

        def changed_then_checked():
            with api.data_lock:
                resting["VolumeTotal"] = volumes[0]
            volumes.reverse()
            api._insert_order_checks(dict(request))

        def changed_then_careful():
            with api.data_lock:
                resting["VolumeTotal"] = volumes[0]
            volumes.reverse()
            careful_checks(api, dict(request))

        ours_changed = timed(changed_then_checked, calls)
        careful_changed = timed(changed_then_careful, calls)
        print(f"alive orders {sum(o['OrderStatus'] in ('1', '3', 'a') for o in api._OrderDict.values())}, "
              f"instruments {INSTRUMENTS}, calls {calls}")
        print(f"insert_order checks: {ours * 1e6:9.1f} us per call")
        print(f"careful plain form:  {careful * 1e6:9.1f} us per call, ratio {careful / ours:.2f}x "
              f"(targets: >= 10x, < 20 us)")
        print(f"copying plain form:  {plain * 1e6:9.1f} us per call, ratio {plain / ours:.2f}x")
        same_instrument = sum(o["OrderStatus"] in ("1", "3", "a") and o["InstrumentID"] == "rb2705"
                              for o in api._OrderDict.values())
        print(f"with a resting order of the instrument changed before each call ({same_instrument} alive there):")
        print(f"  insert_order checks: {ours_changed * 1e6:9.1f} us per call")
        print(f"  careful plain form:  {careful_changed * 1e6:9.1f} us per call, "
              f"ratio {careful_changed / ours_changed:.2f}x")
    finally:
        stop(s)


if __name__ == "__main__":
    main()
