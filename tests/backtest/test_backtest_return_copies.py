"""The backtest session's own order-return and trade-return processors, run
on threads of the test and fed ResponseRecords directly: the order book from
order returns, opening fills, the closes by exchange, combinations and their
break-up, spread closes, and fills whose order comes late."""

import threading
import time
from functools import partial

import pytest

import position_records
from backtest_fixtures import STOP, Sessions, drain, future, held_engine, logged_text, option, stop_workers
from position_records import comb_key, exchange_of, key, seed

DAY = "20260105"
EARLIER = "20251230"


def table():
    return {
        "rb2605": future("SHFE", 0.1, 3),
        "IF2603": future("CFFEX", 0.1, 3),
        "m2605": future("DCE", 0.1, 1.5),
        "m2609": future("DCE", 0.1, 1.5),
        "y2609": future("DCE", 0.2, 1.5, multiplier=5),
        "SR605": future("CZCE", 0.1, 1.5),
        "SR609": future("CZCE", 0.1, 1.5),
        "m2605-C-3000": option("m2605"),
        "SP m2605&m2609": dict(future("DCE", 0.1, 3.0), ProductClass="3"),
        "SP m2605&y2609": dict(future("DCE", 0.1, 3.0), ProductClass="3"),
        "SPD SR605&SR609": dict(future("CZCE", 0.1, 3.0), ProductClass="3"),
    }


class Copies:
    """A backtest session with both return processors running on threads."""

    def __init__(self, base):
        self.sessions = Sessions(base)
        self.api, self.notify = self.sessions(bt=held_engine(table()))
        drain(self.notify["ans_queue"])
        self.sendreq = []
        self.api.sendreq = lambda reqfuncname, kw={}: self.sendreq.append((reqfuncname, kw))
        self.threads = {}
        self.errors = {}
        for name in ("_checkOnRtnOrder", "_checkOnRtnTrade"):
            self.start(name)

    def start(self, name):
        def body():
            try:
                getattr(self.api, name)()
            except Exception as e:  # the processor ends with its error
                self.errors[name] = e

        t = threading.Thread(target=body, daemon=True)
        t.start()
        self.threads[name] = t

    def alive(self, name):
        return self.threads[name].is_alive()

    def close(self):
        for name, channel in (("_checkOnRtnOrder", "_OnRtnOrderqueue"), ("_checkOnRtnTrade", "_OnRtnTradequeue")):
            if self.alive(name):
                getattr(self.api, channel).put(STOP)
            self.threads[name].join(5)
        for api in self.sessions.made:
            stop_workers(api)


@pytest.fixture(scope="module")
def s(tmp_path_factory):
    copies = Copies(tmp_path_factory.mktemp("return_copies"))
    yield copies
    copies.close()


def record(reqfunc, rsp, info=None, n=0):
    return {"rsp": rsp, "pRspInfo": info, "nRequestID": n, "bIsLast": True, "reqfunc": reqfunc,
            "kw": {"reqfunc": ""}}


def pushes(notify, until, timeout=10):
    """Pushes on rtn_queue up to and including the first that `until` accepts, as (kind, payload)."""
    out = []
    deadline = time.monotonic() + timeout
    while True:
        message = notify["rtn_queue"].get(timeout=max(deadline - time.monotonic(), 0.01))
        (kind,) = [k for k in message if k != "return"]
        out.append((kind, message[kind]))
        if until(kind, message[kind]):
            return out


detail = partial(position_records.detail, day=DAY, open_date=EARLIER)
combination = partial(position_records.combination, day=DAY)


def book(api, d):
    return api._PositionDetailDict[key(d)]


serial = iter(range(1, 100000))


def file_order(api, instrument, status="0", traded=1, trades=None, exchange=None):
    n = next(serial)
    order = {"FrontID": 1, "SessionID": 1, "OrderRef": str(n), "order_id": f"1_1_{n}", "InstrumentID": instrument,
             "ExchangeID": exchange or exchange_of(instrument.split()[-1]), "OrderSysID": f"{7000 + n:>12}",
             "OrderStatus": status, "VolumeTraded": traded, "trades_list": trades or []}
    with api.data_lock:
        api._OrderDict[order["order_id"]] = order
    return order


def trade(order, iid, direction, offset, volume, price, trade_type="0", n=None):
    n = n if n is not None else next(serial)
    return dict(BrokerID="9999", InvestorID="100001", InstrumentID=iid, ExchangeID=order["ExchangeID"],
                OrderSysID=order["OrderSysID"], TradeID=f"{n:>10}", Direction=direction, OffsetFlag=offset,
                HedgeFlag="1", TradeType=trade_type, Price=price, Volume=volume, TradingDay=DAY, SettlementID=1,
                InvestUnitID="", TradeDate=DAY, TradeTime="09:30:00")


def trade_id(t):
    return f"{t['ExchangeID']}_{t['OrderSysID']}_{t['TradeID']}"


def fill(s, t):
    """Hands one trade return to the processor; returns the pushes up to its trade push."""
    drain(s.notify["rtn_queue"])
    s.api._OnRtnTradequeue.put(record("OnRtnTrade", t))
    return pushes(s.notify, lambda kind, payload: kind == "trade" and trade_id(t) in payload)


def close(s, iid, direction, volume, price, offset="1", trade_type="0", order=None):
    order = order or file_order(s.api, iid)
    return fill(s, trade(order, iid, direction, offset, volume, price, trade_type))


# ---- order returns ----

def order_return(ref, status, **more):
    rsp = {"FrontID": 1, "SessionID": 9, "OrderRef": str(ref), "OrderStatus": status, "InstrumentID": "rb2605",
           "ExchangeID": "SHFE", "OrderSysID": f"{ref:>12}", "VolumeTraded": 0}
    rsp.update(more)
    return rsp


def test_order_returns_file_merge_acknowledge_and_push(s):
    api, notify = s.api, s.notify
    drain(notify["rtn_queue"])
    s.sendreq.clear()
    api._ReqID[api._nRequestID] = {"order_id": "1_9_501", "reqfunc": "OrderInsert"}
    try:
        first = order_return(501, "a")
        api._OnRtnOrderqueue.put(record("OnRtnOrder", first))
        (kind, payload), = pushes(notify, lambda k, p: k == "order")
        assert payload == {"1_9_501": dict(first, order_id="1_9_501")}
        assert api._OrderDict["1_9_501"] is not None and s.sendreq == []
        api._OrderDict["1_9_501"]["trades_list"] = ["seeded"]

        api._OnRtnOrderqueue.put(record("OnRtnOrder", order_return(501, "5", VolumeTraded=0)))
        (kind, payload), = pushes(notify, lambda k, p: k == "order")
        stored = api._OrderDict["1_9_501"]
        assert stored["OrderStatus"] == "5" and stored["trades_list"] == ["seeded"]
        assert payload["1_9_501"]["trades_list"] == ["seeded"]
        assert s.sendreq == [
            ("ReqQryTradingAccount", {"no_back": True, "no_log": True}),
            ("ReqQryInvestorPosition", {"InstrumentID": "rb2605", "no_back": True, "no_log": True}),
        ]
        # The insertion was answered once over both returns.
        result = api._ReturnData.get(timeout=2)
        assert list(result) == ["1_9_501"] and result["1_9_501"]["OrderStatus"] in ("a", "5")
        assert api._RoadOne.get(timeout=2) == {"nRequestID": api._nRequestID, "bIsLast": True, "pRspInfo": None}
        assert api._ReturnData.empty() and api._RoadOne.empty()
    finally:
        api._ReqID.clear()

    # Without a request under _nRequestID nothing is answered; other callbacks change nothing.
    for item in (record("OnRtnOrder", order_return(502, "0")), record("OnRtnOrder", {}),
                 record("OnRtnInstrumentStatus", {"InstrumentID": "rb2605"}), record("OnSomething", {"x": 1})):
        api._OnRtnOrderqueue.put(item)
    pushes(notify, lambda k, p: k == "order" and "1_9_502" in p)
    api._OnRtnOrderqueue.put(record("OnRtnOrder", order_return(503, "3")))
    assert [k for k, _ in pushes(notify, lambda k, p: "1_9_503" in p)] == ["order"]
    assert api._ReturnData.empty() and api._RoadOne.empty()


def test_rejections_are_logged_and_rejected_cancels_kept(s):
    api, notify = s.api, s.notify
    insert = order_return(601, "5")
    api._OnRtnOrderqueue.put(record("OnErrRtnOrderInsert", insert, {"ErrorID": 31, "ErrorMsg": "资金不足"}))
    api._OnRtnOrderqueue.put(record("OnErrRtnOrderAction", order_return(602, "3", StatusMsg="first"),
                                    {"ErrorID": 26, "ErrorMsg": "不能撤单"}))
    api._OnRtnOrderqueue.put(record("OnErrRtnOrderAction", order_return(602, "3", StatusMsg="second", Extra=1),
                                    {"ErrorID": 26, "ErrorMsg": "不能撤单"}))
    api._OnRtnOrderqueue.put(record("OnRtnOrder", order_return(603, "3")))
    pushes(notify, lambda k, p: "1_9_603" in p)
    text = logged_text(api)
    assert " -OnErrRtnOrderInsert报单失败,错误信息:资金不足,委托单信息:" + str(insert) in text
    assert " -OnErrRtnOrderAction撤单失败,错误信息:不能撤单,委托单信息:" in text
    assert "1_9_601" not in api._OrderDict and "1_9_602" not in api._OrderDict
    kept = api._CancelOrderDict["1_9_602"]
    assert (kept["StatusMsg"], kept["Extra"], kept["order_id"]) == ("second", 1, "1_9_602")


# ---- opening fills and the trade frame ----

def test_opening_fills_details_margins_and_pushes(s):
    api, notify = s.api, s.notify
    seed(api, stamp=0.0)
    api._ProductPropertyDict["m2605"]["LongMarginRatio"] = 0.08
    api._Position["m2605"] = dict(api.get_position("m2605"), margin_rate_long=0.1, margin_volume_long=5)
    order = file_order(api, "m2605", traded=2)
    t = trade(order, "m2605", "0", "0", 2, 3000.0)
    got = fill(s, t)
    assert [k for k, _ in got] == ["pos", "account", "trade"]
    assert got[2][1] == {trade_id(t): api._TradeDict[trade_id(t)]}
    (d,) = api._PositionDetailDict.values()
    assert len(d) == 29 and list(d)[:6] == ["BrokerID", "InvestorID", "HedgeFlag", "Direction", "OpenDate", "TradeID"]
    assert (d["Margin"], d["ExchMargin"], d["Volume"], d["TimeFirstVolume"]) == (6010.0, 4800.0, 2, 2)
    assert (d["MarginRateByMoney"], d["MarginRateByVolume"]) == (0.1, 5)
    assert (d["OpenDate"], d["OpenPrice"], d["LastSettlementPrice"], d["SettlementPrice"]) == (DAY, 3000.0, 3000.0,
                                                                                            3000.0)
    assert api._AccountDict["local_timestamp"] > 0.0

    # A repeated return changes nothing and sends nothing; a snapshot newer than the fill is not recomputed.
    api._AccountDict["local_timestamp"] = 1e12
    api._OnRtnTradequeue.put(record("OnRtnTrade", dict(t)))
    marker = trade(file_order(api, "rb2605"), "rb2605", "1", "0", 1, 3001.0)
    got = fill(s, marker)
    assert [p for k, p in got if k == "trade"] == [{trade_id(marker): api._TradeDict[trade_id(marker)]}]
    assert [k for k, _ in got] == ["pos", "trade"]
    rb = [x for x in api._PositionDetailDict.values() if x["InstrumentID"] == "rb2605"]
    assert rb[0]["TimeFirstVolume"] == 0 and len(api._PositionDetailDict) == 2

    # A sold option: per-lot seller margin times lots; bought option and a combination leg: none.
    per_lot = api.get_option_magin("m2605-C-3000", 50.0)
    for direction, iid, kind, expected in (("1", "m2605-C-3000", "0", 3 * per_lot), ("0", "m2605-C-3000", "0", 0),
                                           ("0", "m2609", "4", 0)):
        o = file_order(api, "SP m2605&m2609" if kind == "4" else iid, traded=3)
        tr = trade(o, iid, direction, "0", 3, 50.0, trade_type=kind)
        s.sendreq.clear()
        fill(s, tr)
        (new,) = [x for x in api._PositionDetailDict.values() if x["TradeID"] == tr["TradeID"]]
        assert (new["Margin"], new["ExchMargin"], new["TradeType"]) == (expected, expected, kind)
        if kind == "4":
            assert ("ReqQryInvestorPositionCombineDetail",
                    {"CombInstrumentID": "SP m2605&m2609", "no_back": True}) in s.sendreq
            assert not api._PositionCombineDetailDict


def test_trade_price_of_orders(s):
    api = s.api
    seed(api)
    single = file_order(api, "rb2605", traded=3)
    trades = [trade(single, "rb2605", "0", "0", 2, 3000.0), trade(single, "rb2605", "0", "0", 1, 3003.0)]
    api._OrderDict[single["order_id"]]["trades_list"] = trades
    fill(s, trades[1])
    assert api._OrderDict[single["order_id"]]["trade_price"] == 3001.0
    spread = file_order(api, "SP m2605&m2609", traded=2)
    legs = [trade(spread, "m2605", "0", "0", 2, 3000.0, "4"), trade(spread, "m2609", "1", "0", 2, 2950.0, "4")]
    api._OrderDict[spread["order_id"]]["trades_list"] = legs
    fill(s, legs[0])
    assert api._OrderDict[spread["order_id"]]["trade_price"] == 50.0
    unknown = file_order(api, "rb2605", status="a", trades=["kept"])
    fill(s, trade(unknown, "rb2605", "0", "0", 1, 3000.0))
    assert api._OrderDict[unknown["order_id"]]["trades_list"] == ["kept"]
    assert "trade_price" not in api._OrderDict[unknown["order_id"]]


# ---- closes of one instrument ----

CLOSES = [
    # exchange, instrument, offset, details opened (today?), the volumes left
    ("SHFE today", "rb2605", "3", (True, False, True), (0, 4, 0)),
    ("SHFE earlier", "rb2605", "1", (True, False, False), (2, 0, 2)),
    ("SHFE yesterday", "rb2605", "4", (False, False, False), (0, 1, 3)),
    ("SHFE force off", "rb2605", "5", (True, True, True), (0, 1, 3)),
    ("SHFE force close", "rb2605", "2", (True, True, True), (0, 1, 3)),
    ("CFFEX", "IF2603", "1", (True, True, True), (0, 1, 3)),
    ("CZCE", "SR605", "1", (False, False, False), (0, 1, 3)),
]


@pytest.mark.parametrize("name,iid,offset,today,left", CLOSES, ids=[c[0] for c in CLOSES])
def test_close_walks_oldest_first_by_exchange_rule(s, name, iid, offset, today, left):
    api = s.api
    ds = [detail(iid, "0", str(10 + i), v, open_date=DAY if t else EARLIER, Margin=40.0 * v, ExchMargin=20.0 * v,
                 PositionProfitByDate=8.0 * v, PositionProfitByTrade=4.0 * v)
          for i, (v, t) in enumerate(zip((2, 4, 3), today))]
    seed(api, ds, stamp=0.0)
    close(s, iid, "1", 5, 110.0, offset=offset)
    assert [book(api, d)["Volume"] for d in ds] == list(left)
    for d, n, opened in zip(ds, left, (2, 4, 3)):
        b = book(api, d)
        assert (b["Margin"], b["ExchMargin"], b["PositionProfitByDate"]) == (40.0 * n, 20.0 * n, 8.0 * n)
        assert b["SettlementPrice"] == 102.0  # a backtest close leaves it
        closed = opened - n
        base = 100.0 if d["OpenDate"] == DAY else 102.0
        assert (b["CloseProfitByDate"], b["CloseProfitByTrade"]) == (closed * (110.0 - base) * 10,
                                                                     closed * 10.0 * 10)
    assert api._AccountDict["CloseProfit"] == sum(d["CloseProfitByDate"] for d in api._PositionDetailDict.values())


def test_dce_two_passes_and_short_profits(s):
    api = s.api
    # Short details (a buy closes them): TimeFirstVolume and Volume differ so the passes take different ones.
    a = detail("m2605", "1", "1", 2, tfv=0, Margin=20.0, ExchMargin=10.0)
    b = detail("m2605", "1", "2", 2, tfv=3, Margin=20.0, ExchMargin=10.0, PositionProfitByDate=6.0)
    today = detail("m2605", "1", "3", 2, open_date=DAY, tfv=2, Margin=20.0, ExchMargin=10.0)
    seed(api, [a, b, today])
    close(s, "m2605", "0", 3, 95.0)
    # Pass 1 on TimeFirstVolume: b gives 3 (profits only); pass 2 on Volume: a gives 2, b 1 (margins only).
    assert [(book(api, d)["TimeFirstVolume"], book(api, d)["Volume"]) for d in (a, b, today)] == [(0, 0), (0, 1),
                                                                                                 (2, 2)]
    assert (book(api, a)["Margin"], book(api, a)["CloseProfitByDate"]) == (0.0, 0.0)
    bb = book(api, b)
    assert (bb["Margin"], bb["ExchMargin"], bb["PositionProfitByDate"]) == (10.0, 5.0, 0.0)
    assert (bb["CloseProfitByDate"], bb["CloseProfitByTrade"]) == (3 * (102.0 - 95.0) * 10, 3 * (100.0 - 95.0) * 10)


# ---- combinations ----

def dce_combination(total1, total2, trade_ids=("1",), legs=("m2605", "m2609"), comb="SP m2605&m2609",
                    open_date=EARLIER, margins=(50.0, 50.0)):
    """Leg details and combination entries of one combination trade: leg 0 (long) and leg 1 (short)."""
    details, combs = [], []
    for leg_id, (iid, direction, totals) in enumerate(((legs[0], "0", total1), (legs[1], "1", total2))):
        for tid, total in zip(trade_ids, totals if isinstance(totals, tuple) else (totals,)):
            leg = detail(iid, direction, f"{tid}{leg_id}", total, open_date=open_date, trade_type="4",
                         PositionProfitByDate=4.0 * total, CloseProfitByDate=2.0 * total)
            details.append(leg)
            combs.append(combination("77", comb, leg_id, leg, total, *margins))
    return details, combs


def test_dce_combination_close_breaks_up_the_other_leg(s):
    api = s.api
    details, combs = dce_combination(5, 5)
    seed(api, details, combs)
    fields = ("PositionProfitByDate", "PositionProfitByTrade", "CloseProfitByDate", "CloseProfitByTrade")
    other_leg = {f: details[1][f] for f in fields}
    got = close(s, "m2605", "1", 3, 110.0)
    leg0, leg1 = (book(api, d) for d in details)
    c0, c1 = (api._PositionCombineDetailDict[comb_key(c)] for c in combs)
    assert (c0["TotalAmt"], c1["TotalAmt"]) == (2, 2)  # balanced after the break-up
    assert (c0["Margin"], c1["Margin"]) == (20.0, 20.0)
    # Pass 1 took TimeFirstVolume and booked the profits; the combination close took Volume, margins zeroed.
    assert (leg0["Volume"], leg0["TimeFirstVolume"], leg0["Margin"], leg0["ExchMargin"]) == (2, 2, 0, 0)
    # Close profit booked once per contract: the combination close did not book pass 1's contracts again.
    assert leg0["CloseProfitByDate"] == 10.0 + 3 * (110.0 - 102.0) * 10
    broken = api._PositionDetailDict[key(dict(details[1], TradeType="0"))]
    assert (broken["Volume"], broken["TradeType"], broken["TimeFirstVolume"]) == (3, "0", 0)
    assert broken["Margin"] == broken["ExchMargin"] == 100.0 * 10 * 0.1 * 3
    assert leg1["Volume"] == 2
    # DCE: the profits stay where they are, so each field's sum over the other leg's details survives.
    legs1 = [d for d in api._PositionDetailDict.values() if d["InstrumentID"] == "m2609"]
    assert {f: sum(d[f] for d in legs1) for f in fields} == other_leg
    pos_ids = {iid for kind, p in got if kind == "pos" for iid in p}
    assert pos_ids == {"m2605", "m2609", "SP m2605&m2609"}


def test_combination_close_walk_entries_2_and_5_czce(s):
    api = s.api
    # Two combination trades of SR605 (leg 0) against SR609 (leg 1), no plain details.
    d1, c1 = dce_combination(2, 2, trade_ids=("1",), legs=("SR605", "SR609"), comb="SPD SR605&SR609")
    d2, c2 = dce_combination(5, 5, trade_ids=("2",), legs=("SR605", "SR609"), comb="SPD SR605&SR609")
    for c in c2:
        c["ComTradeID"] = "78"
    seed(api, d1 + d2, c1 + c2)
    close(s, "SR605", "1", 3, 110.0)
    entries = {comb_key(c): api._PositionCombineDetailDict[comb_key(c)]["TotalAmt"] for c in c1 + c2}
    assert entries == {comb_key(c1[0]): 0, comb_key(c1[1]): 0, comb_key(c2[0]): 4, comb_key(c2[1]): 4}
    leg = book(api, d2[0])
    # CZCE: the leg detail of 5 (PositionProfitByDate 20.0) closed for 1 keeps 4/5 of it; its margins are 0.
    assert (leg["Volume"], leg["PositionProfitByDate"], leg["Margin"]) == (4, 16.0, 0)
    assert leg["CloseProfitByDate"] == 10.0 + 1 * (110.0 - 102.0) * 10
    # The broken-out plain detail of the other leg takes its prorated profits along.
    broken = api._PositionDetailDict[key(dict(d2[1], TradeType="0"))]
    assert (broken["Volume"], broken["PositionProfitByDate"]) == (1, 4.0)


def test_breakup_balances_two_entries_of_one_leg_and_uses_own_multiplier(s):
    api = s.api
    # Leg 0 holds entries of 2 and 3 lots of one combination, leg 1 (y2609, multiplier 5) one of 5.
    details, combs = dce_combination((2, 3), 5, trade_ids=("1", "2"), legs=("m2605", "y2609"),
                                     comb="SP m2605&y2609")
    details = [d for d in details if not (d["InstrumentID"] == "y2609" and d["TradeID"] == "21")]
    combs = [c for c in combs if not (c["InstrumentID"] == "y2609" and c["TradeID"] == "21")]
    seed(api, details, combs)
    close(s, "m2605", "1", 2, 110.0)
    totals = sorted((c["InstrumentID"], c["TotalAmt"]) for c in api._PositionCombineDetailDict.values())
    assert totals == [("m2605", 0), ("m2605", 3), ("y2609", 3)]
    broken = api._PositionDetailDict[key(dict(details[-1], TradeType="0"))]
    assert broken["Volume"] == 2 and broken["Margin"] == 100.0 * 5 * 0.2 * 2


# ---- spread closes ----

def test_spread_close_leg2_fill_changes_nothing_leg1_closes_both(s):
    api = s.api
    l1 = detail("m2605", "0", "1", 3)
    l2 = detail("m2609", "1", "2", 3)
    seed(api, [l1, l2])
    order = file_order(api, "SP m2605&m2609", traded=2)
    t2 = trade(order, "m2609", "0", "1", 2, 2950.0, "4")
    before = {k: dict(v) for k, v in api._PositionDetailDict.items()}
    fill(s, t2)
    assert {k: dict(v) for k, v in api._PositionDetailDict.items()} == before
    api._OrderDict[order["order_id"]]["trades_list"] = [t2]
    fill(s, trade(order, "m2605", "1", "1", 2, 3000.0, "4"))
    assert (book(api, l1)["Volume"], book(api, l2)["Volume"]) == (1, 1)
    # Leg 2 closed at the price of its trades.
    assert book(api, l2)["CloseProfitByTrade"] == 2 * (100.0 - 2950.0) * 10


@pytest.mark.parametrize("exchange,taken", [("DCE", {"Y": 2, "X": 1}), ("CZCE", {"Y": 0, "X": 3})])
def test_spread_close_takes_its_own_combination_first_on_dce(s, exchange, taken):
    api = s.api
    legs = ("m2605", "m2609") if exchange == "DCE" else ("SR605", "SR609")
    own = "SP m2605&m2609" if exchange == "DCE" else "SPD SR605&SR609"
    # X: an entry of another spread (TotalAmt 5, older); Y: an entry of this spread (TotalAmt 2).
    dx, cx = dce_combination(5, 5, trade_ids=("1",), legs=legs, comb="OTHER " + "&".join(legs))
    dy, cy = dce_combination(2, 2, trade_ids=("2",), legs=legs, comb=own, open_date=DAY)
    for c in cy:
        c["ComTradeID"] = "78"
    seed(api, dx + dy, cx + cy)
    order = file_order(api, own, traded=3, exchange=exchange)
    fill(s, trade(order, legs[0], "1", "1", 3, 3000.0, "4"))
    pc = api._PositionCombineDetailDict
    assert 5 - pc[comb_key(cx[0])]["TotalAmt"] == taken["X"]
    assert 2 - pc[comb_key(cy[0])]["TotalAmt"] == taken["Y"]
    assert pc[comb_key(cx[0])]["TotalAmt"] == pc[comb_key(cx[1])]["TotalAmt"]
    assert pc[comb_key(cy[0])]["TotalAmt"] == pc[comb_key(cy[1])]["TotalAmt"]
    assert "第二腿按本次成交价平仓" in logged_text(api)  # no leg-2 trade: leg 2 at the fill's price


# ---- robustness ----

def test_trade_of_an_unknown_order_is_parked_and_follows_its_order(s):
    api = s.api
    seed(api)
    api._trade_order_wait = 0.3
    try:
        late = {"FrontID": 1, "SessionID": 1, "OrderRef": "late", "order_id": "1_1_late", "InstrumentID": "rb2605",
                "ExchangeID": "SHFE", "OrderSysID": "      late01", "OrderStatus": "0", "VolumeTraded": 1,
                "trades_list": []}
        parked = trade(late, "rb2605", "0", "0", 1, 3000.0)
        behind = trade(late, "rb2605", "0", "0", 1, 3001.0)
        drain(s.notify["rtn_queue"])
        api._OnRtnTradequeue.put(record("OnRtnTrade", parked))
        api._OnRtnTradequeue.put(record("OnRtnTrade", behind))
        other = trade(file_order(api, "rb2605"), "rb2605", "0", "0", 1, 3002.0)
        got = fill(s, other)
        assert [p for k, p in got if k == "trade"] == [{trade_id(other): api._TradeDict[trade_id(other)]}]
        assert trade_id(parked) in api._TradeDict  # registered before its order is known
        time.sleep(0.5)
        assert "成交回报等待对应委托单超过0.3秒" in logged_text(api)
        with api.data_lock:
            api._OrderDict[late["order_id"]] = late
        got = pushes(s.notify, lambda k, p: k == "trade" and trade_id(behind) in p)
        applied = [list(p) for k, p in got if k == "trade"]
        assert applied == [[trade_id(parked)], [trade_id(behind)]]
        assert len([d for d in api._PositionDetailDict.values() if d["InstrumentID"] == "rb2605"]) == 3
    finally:
        del api._trade_order_wait


def test_items_taken_while_logged_out_keep_their_order(s):
    api = s.api
    seed(api)
    api._is_login = False
    try:
        orders = [file_order(api, "rb2605") for _ in range(3)]
        ts = [trade(o, "rb2605", "0", "0", 1, 3000.0 + i) for i, o in enumerate(orders)]
        drain(s.notify["rtn_queue"])
        for t in ts:
            api._OnRtnTradequeue.put(record("OnRtnTrade", t))
        time.sleep(1.5)
        assert all(trade_id(t) not in api._TradeDict for t in ts)
    finally:
        api._is_login = True
    got = pushes(s.notify, lambda k, p: k == "trade" and trade_id(ts[-1]) in p)
    assert [list(p)[0] for k, p in got if k == "trade"] == [trade_id(t) for t in ts]


def test_a_candidate_missing_from_its_book_ends_the_processor(tmp_path):
    copies = Copies(tmp_path)
    api = copies.api
    try:
        d = detail("rb2605", "0", "1", 2)
        with api.data_lock:
            api._PositionDetailDict["not its key"] = d
        order = file_order(api, "rb2605")
        api._OnRtnTradequeue.put(record("OnRtnTrade", trade(order, "rb2605", "1", "1", 1, 3000.0)))
        copies.threads["_checkOnRtnTrade"].join(5)
        assert not copies.alive("_checkOnRtnTrade")
        assert isinstance(copies.errors["_checkOnRtnTrade"], KeyError)
        assert d["Volume"] == 2
        assert api.data_lock.acquire(timeout=1)  # released on the way out
        api.data_lock.release()
    finally:
        copies.close()
