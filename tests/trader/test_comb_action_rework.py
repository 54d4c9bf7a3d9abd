"""The rework of the position and combination details by accepted combination
actions, on books seeded in a logged-in session and returns sent by the
simulated broker to every session of the account: uncombine and combine by
exchange, the profits kept in sum, and returns the rework refuses."""

import copy

import pytest

from orvane.sim import SimBroker
from session_probes import drain, log_text, wait_until
from trader_sessions import QUICK_FRONT_INFO, login_session, sample_scenario, stop_workers, wait_logged_in

PROFITS = ("PositionProfitByDate", "PositionProfitByTrade", "CloseProfitByDate", "CloseProfitByTrade")
DAY = "20261215"


def instrument(base, **changes):
    return dict(base, **changes)


def scenario():
    """The sample scenario with a CZCE and a CFFEX combination of two futures,
    and the rates of their new legs."""
    s = sample_scenario(front_info=QUICK_FRONT_INFO)
    by_id = {i["InstrumentID"]: i for i in s["instruments"]}
    comb = by_id["SP a2705&a2709"]
    s["instruments"] += [
        instrument(by_id["SR705"], InstrumentID="SR709", ExchangeInstID="SR709"),
        instrument(by_id["IF2703"], InstrumentID="IF2706", ExchangeInstID="IF2706"),
        instrument(comb, InstrumentID="SP SR705&SR709", ExchangeID="CZCE", ProductID="SP"),
        instrument(comb, InstrumentID="SP IF2703&IF2706", ExchangeID="CFFEX", ProductID="SP"),
    ]
    s["margin_rates"]["IF2706"] = {"LongMarginRatioByMoney": 0.14, "ShortMarginRatioByMoney": 0.14,
                                   "LongMarginRatioByVolume": 2.0, "ShortMarginRatioByVolume": 3.0}
    return s


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    broker = SimBroker(scenario()).start()
    api, notify = login_session(broker.trade_front, tmp_path_factory.mktemp("rework"), quick=True)
    wait_logged_in(api)
    with api.data_lock:
        templates = (copy.deepcopy(next(iter(api._PositionDetailDict.values()))),
                     copy.deepcopy(next(iter(api._PositionCombineDetailDict.values()))))
    yield api, notify, broker, templates
    stop_workers(api)
    api.Release()
    broker.stop()


def detail_key(d):
    return f"{d['InstrumentID']}{d['OpenDate']}{d['Direction']}{d['TradeID']}{d['TradeType']}"


def combine_key(c):
    return f"{c['ComTradeID']}{c['OpenDate']}{c['LegID']}{c['TradeID']}"


def seed(api, templates, details=(), combines=()):
    """Replaces the session's detail books by records made from the loaded
    ones' templates; returns the two books."""
    detail_t, combine_t = templates
    with api.data_lock:
        api._PositionDetailDict.clear()
        api._PositionCombineDetailDict.clear()
        for d in details:
            d = dict(detail_t, **d)
            api._PositionDetailDict[detail_key(d)] = d
        for c in combines:
            c = dict(combine_t, **c)
            api._PositionCombineDetailDict[combine_key(c)] = c
    return api._PositionDetailDict, api._PositionCombineDetailDict


def leg_detail(instrument_id, direction, trade_id, trade_type, volume, exchange, **more):
    d = {"InstrumentID": instrument_id, "Direction": direction, "OpenDate": "20261214", "TradeID": trade_id,
         "TradeType": trade_type, "Volume": volume, "TimeFirstVolume": volume, "OpenPrice": 4000.0,
         "Margin": 0.0, "ExchMargin": 0.0, "MarginRateByMoney": 0.1, "MarginRateByVolume": 0.0,
         "ExchangeID": exchange, "PositionProfitByDate": 0.0, "PositionProfitByTrade": 0.0,
         "CloseProfitByDate": 0.0, "CloseProfitByTrade": 0.0}
    d.update(more)
    return d


EXTERNAL = {"FrontID": 9, "SessionID": 77}


def send(api, broker, **fields):
    """Sends an accepted action of another session and waits until the
    session has handled it (its line about another session's action)."""
    done = log_text(api).count("-监测到外部申请组合")
    values = dict(BrokerID="9999", InvestorID="100001", Direction="0", Volume=1, HedgeFlag="1", ActionStatus="b",
                  TradingDay=DAY, SettlementID=1, StatusMsg="成功", **EXTERNAL)
    values.update(fields)
    broker.notify("OnRtnCombAction", "CThostFtdcCombActionField", values)
    wait_until(lambda: log_text(api).count("-监测到外部申请组合") > done, 10, what="the return to be handled")


def refusals(api):
    return [line for line in log_text(api).splitlines() if "-申请组合回报未改动持仓明细," in line]


def pos_pushes(notify, combination):
    return [m["pos"][combination] for m in drain(notify["rtn_queue"]) if combination in m.get("pos", {})]


def rates_of(api, instrument_id, direction):
    side = "Long" if direction == "0" else "Short"
    r = api.get_symbol_marginrate(instrument_id, block=False)
    return r[f"{side}MarginRatioByMoney"], r[f"{side}MarginRatioByVolume"], r[f"{side}MarginRatio"]


UNCOMBINE_ROWS = [
    # exchange, combination, legs; the new plain detail's and the combined detail's
    # (CloseProfitByDate, PositionProfitByDate) after splitting 1 of 2
    ("DCE", "SP a2705&a2709", ("a2705", "a2709"), (0.0, 0.0), (100.0, 40.0)),
    ("CZCE", "SP SR705&SR709", ("SR705", "SR709"), (50.0, 20.0), (50.0, 20.0)),
    ("CFFEX", "SP IF2703&IF2706", ("IF2703", "IF2706"), (50.0, 20.0), (50.0, 20.0)),
]


@pytest.mark.parametrize("exchange, combination, legs, new_profits, kept_profits", UNCOMBINE_ROWS)
def test_uncombine_by_exchange(session, exchange, combination, legs, new_profits, kept_profits):
    api, notify, broker, templates = session
    directions = ("0", "1")
    details, combines = seed(
        api, templates,
        details=[leg_detail(leg, d, f"  90{i}", "4", 2, exchange, CloseProfitByDate=100.0, PositionProfitByDate=40.0,
                            CombInstrumentID=combination)
                 for i, (leg, d) in enumerate(zip(legs, directions))],
        combines=[{"ComTradeID": "   7", "OpenDate": "20261214", "LegID": i, "TradeID": f"  90{i}",
                   "InstrumentID": leg, "Direction": d, "CombInstrumentID": combination, "ExchangeID": exchange,
                   "TotalAmt": 2, "Margin": 800.0 * (1 - i), "ExchMargin": 600.0 * (1 - i)}
                  for i, (leg, d) in enumerate(zip(legs, directions))])
    sums = {f: sum(d[f] for d in details.values()) for f in PROFITS}
    drain(notify["rtn_queue"])

    send(api, broker, InstrumentID=combination, ExchangeID=exchange, CombDirection="1")
    for i, (leg, d) in enumerate(zip(legs, directions)):
        record = combines[f"   720261214{i}  90{i}"]
        assert (record["TotalAmt"], record["Margin"], record["ExchMargin"]) == (1, 400.0 * (1 - i), 300.0 * (1 - i))
        combined = details[f"{leg}20261214{d}  90{i}4"]
        plain = details[f"{leg}20261214{d}  90{i}0"]
        assert (combined["Volume"], combined["TimeFirstVolume"]) == (1, 2)
        assert (plain["Volume"], plain["TradeType"], plain["TimeFirstVolume"]) == (1, "0", 0)
        by_money, by_volume, ratio = rates_of(api, leg, d)
        assert plain["Margin"] == (4000.0 * multiple(api, leg) * by_money + by_volume) * 1
        assert plain["ExchMargin"] == 4000.0 * multiple(api, leg) * ratio * 1
        assert (plain["CloseProfitByDate"], plain["PositionProfitByDate"]) == new_profits
        assert (combined["CloseProfitByDate"], combined["PositionProfitByDate"]) == kept_profits
    assert {f: sum(d[f] for d in details.values()) for f in PROFITS} == sums
    assert pos_pushes(notify, combination)

    # A second split of the same opening trades adds to the plain details.
    first_margins = {k: d["Margin"] for k, d in details.items() if d["TradeType"] == "0"}
    send(api, broker, InstrumentID=combination, ExchangeID=exchange, CombDirection="1")
    for k, margin in first_margins.items():
        assert (details[k]["Volume"], details[k]["Margin"]) == (2, margin + margin)
        assert details[k[:-1] + "4"]["Volume"] == 0
    assert [c["TotalAmt"] for c in combines.values()] == [0, 0]
    assert {f: sum(d[f] for d in details.values()) for f in PROFITS} == sums


def multiple(api, instrument_id):
    return api._ProductPropertyDict[instrument_id]["VolumeMultiple"]


COMBINE_KEYS = ["Margin", "ExchMargin", "TotalAmt", "BrokerID", "ComTradeID", "CombInstrumentID", "Direction",
                "ExchangeID", "HedgeFlag", "InstrumentID", "InvestUnitID", "InvestorID", "LegID", "LegMultiple",
                "MarginRateByMoney", "MarginRateByVolume", "OpenDate", "SettlementID", "TradeGroupID", "TradeID",
                "TradingDay"]


def plain(instrument_id, direction, trade_id, volume, exchange, open_date="20261214", **more):
    return leg_detail(instrument_id, direction, trade_id, "0", volume, exchange, OpenDate=open_date,
                      Margin=1000.0 * volume, ExchMargin=800.0 * volume, CloseProfitByDate=100.0,
                      PositionProfitByDate=40.0, **more)


def test_dce_combine_takes_the_oldest_details_and_keeps_their_profits(session):
    api, notify, broker, templates = session
    details, combines = seed(api, templates, details=[
        plain("a2705", "0", "  802", 2, "DCE", open_date="20261212"),
        plain("a2705", "0", "  801", 2, "DCE", open_date="20261210"),
        plain("a2709", "1", "  803", 4, "DCE"),
        plain("a2709", "0", "  804", 4, "DCE"),  # the first leg's direction: no second-leg candidate
        leg_detail("a2705", "0", "  805", "4", 3, "DCE", OpenDate="20261201"),  # combined already: never taken
    ])
    sums = {f: sum(d[f] for d in details.values()) for f in PROFITS}
    api._ComTradeID = 5
    send(api, broker, InstrumentID="SP a2705&a2709", ExchangeID="DCE", CombDirection="0", Volume=3,
         ComTradeID="  12")

    assert api._ComTradeID == 12
    made = {k: c for k, c in combines.items()}
    assert sorted((c["LegID"], c["InstrumentID"], c["TradeID"], c["TotalAmt"]) for c in made.values()) == [
        (0, "a2705", "  801", 2), (0, "a2705", "  802", 1), (1, "a2709", "  803", 3)]
    for key, c in made.items():
        assert key == combine_key(c) and list(c) == COMBINE_KEYS
        assert (c["ComTradeID"], c["TradeGroupID"], c["CombInstrumentID"], c["LegMultiple"]) == (
            "  12", "  12", "SP a2705&a2709", 1)
        by_money, by_volume, ratio = rates_of(api, c["InstrumentID"], c["Direction"])
        assert c["Margin"] == (4000.0 * 10 * by_money + by_volume) * c["TotalAmt"]
        assert c["ExchMargin"] == 4000.0 * 10 * ratio * c["TotalAmt"]
        assert (c["MarginRateByMoney"], c["MarginRateByVolume"]) == (by_money, by_volume)
    older, younger = details["a2705202612100  8010"], details["a2705202612120  8020"]
    assert (older["Volume"], older["Margin"], older["ExchMargin"]) == (0, 0.0, 0.0)
    assert (younger["Volume"], younger["Margin"], younger["ExchMargin"]) == (1, 1000.0, 800.0)
    assert details["a2709202612141  8030"]["Volume"] == 1 and details["a2709202612140  8040"]["Volume"] == 4
    for d in (older, younger, details["a2709202612141  8030"]):
        assert (d["CloseProfitByDate"], d["PositionProfitByDate"]) == (100.0, 40.0)
        combined = details[detail_key(d)[:-1] + "4"]
        assert (combined["TimeFirstVolume"], combined["Margin"], combined["ExchMargin"]) == (0, 0, 0)
        assert [combined[f] for f in PROFITS] == [0.0] * 4
    assert details["a2705202612010  8054"]["Volume"] == 3
    assert {f: sum(d[f] for d in details.values()) for f in PROFITS} == sums


def test_czce_combine_moves_the_share_and_numbers_known_ids_locally(session):
    api, notify, broker, templates = session
    details, combines = seed(api, templates, details=[plain("SR705", "0", "  811", 2, "CZCE"),
                                                       plain("SR709", "1", "  812", 2, "CZCE")])
    api._ComTradeID = 40
    send(api, broker, InstrumentID="SP SR705&SR709", ExchangeID="CZCE", CombDirection="0", ComTradeID="")
    assert api._ComTradeID == 41 and {c["ComTradeID"] for c in combines.values()} == {"41"}
    for key in ("SR705202612140  811", "SR709202612141  812"):
        p, c = details[key + "0"], details[key + "4"]
        assert (p["CloseProfitByDate"], p["PositionProfitByDate"], p["Margin"]) == (50.0, 20.0, 1000.0)
        assert (c["CloseProfitByDate"], c["PositionProfitByDate"], c["Volume"]) == (50.0, 20.0, 1)

    # A return naming a ComTradeID the book holds is numbered locally too; the
    # same opening trades combined again grow their combined details.
    send(api, broker, InstrumentID="SP SR705&SR709", ExchangeID="CZCE", CombDirection="0", ComTradeID="41")
    assert api._ComTradeID == 42 and len(combines) == 4
    for key in ("SR705202612140  811", "SR709202612141  812"):
        p, c = details[key + "0"], details[key + "4"]
        assert (p["Volume"], p["CloseProfitByDate"], p["PositionProfitByDate"]) == (0, 0.0, 0.0)
        assert (c["Volume"], c["CloseProfitByDate"], c["PositionProfitByDate"]) == (2, 100.0, 40.0)


def test_same_direction_combine_of_options_uses_their_own_rates(session):
    api, notify, broker, templates = session
    details, combines = seed(api, templates, details=[
        plain("m2705-C-3000", "1", "  821", 1, "DCE", OpenPrice=100.0, MarginRateByMoney=0.2, MarginRateByVolume=5.0),
        plain("m2705-P-3000", "0", "  822", 1, "DCE", OpenPrice=40.0),  # the other side: not taken
        plain("m2705-P-3000", "1", "  823", 1, "DCE", OpenPrice=40.0, MarginRateByMoney=0.3, MarginRateByVolume=1.0),
    ])
    send(api, broker, InstrumentID="STD m2705-C-3000&m2705-P-3000", ExchangeID="DCE", CombDirection="0",
         Direction="1", ComTradeID="   9")
    made = sorted(combines.values(), key=lambda c: c["LegID"])
    assert [(c["InstrumentID"], c["TradeID"]) for c in made] == [("m2705-C-3000", "  821"), ("m2705-P-3000", "  823")]
    assert [(c["Margin"], c["ExchMargin"]) for c in made] == [((100.0 * 10 * 0.2 + 5.0) * 1, 100.0 * 10 * 0.2 * 1),
                                                              ((40.0 * 10 * 0.3 + 1.0) * 1, 40.0 * 10 * 0.3 * 1)]
    assert details["m2705-P-3000202612140  8220"]["Volume"] == 1


def test_shfe_combine_without_offset_flag_admits_no_detail(session):
    api, notify, broker, templates = session
    details, combines = seed(api, templates, details=[plain("rb2705", "0", "  831", 1, "SHFE"),
                                                       plain("cu2702", "1", "  832", 1, "SHFE")])
    before = copy.deepcopy(dict(details))
    api._ComTradeID = 3
    send(api, broker, InstrumentID="SP rb2705&cu2702", ExchangeID="SHFE", CombDirection="0", ComTradeID="")
    assert dict(details) == before and not combines
    assert api._ComTradeID == 4  # the local number is taken all the same
    assert "-申请组合回报的开平标志OffsetFlag为'',交易所SHFE无可组合的持仓明细:" in log_text(api)


REFUSED = [
    # combination, CombDirection, ComTradeID, the seeded record's leg, whether the
    # combination's position record can be built, reason shown
    ("SP zz2705&zz2709", "0", "  50", "a2705", False, "组合腿合约不在合约表中:zz2705"),
    ("XYZ a2705&a2709", "0", "  50", "a2705", True, "无法识别的组合类型:'XYZ'"),
    ("SP a2705", "0", "  50", "a2705", False, "组合合约代码不是"),
    ("SP a2705&a2709", "0", " 5x0", "a2705", True, "组合成交编号ComTradeID不是整数:' 5x0'"),
    ("SP a2705&a2709", "1", "", "a2705", True, "组合腿的组合持仓明细不存在,明细键:a2705202612140  8414"),
    ("SP a2705&a2709", "1", "", "zz2705", True, "组合腿合约不在合约表中:zz2705"),
]


@pytest.mark.parametrize("combination, direction, comtrade_id, leg, buildable, reason", REFUSED)
def test_refused_rework_changes_no_book(session, combination, direction, comtrade_id, leg, buildable, reason):
    api, notify, broker, templates = session
    details, combines = seed(
        api, templates,
        details=[plain("a2705", "0", "  841", 2, "DCE"), plain("a2709", "1", "  842", 2, "DCE")],
        combines=[{"ComTradeID": "   8", "OpenDate": "20261214", "LegID": 0, "TradeID": "  841", "InstrumentID": leg,
                   "Direction": "0", "CombInstrumentID": combination, "TotalAmt": 1, "Margin": 10.0}])
    before = (copy.deepcopy(dict(details)), copy.deepcopy(dict(combines)))
    api._ComTradeID = 20
    refused = len(refusals(api))
    drain(notify["rtn_queue"])
    send(api, broker, InstrumentID=combination, ExchangeID="DCE", CombDirection=direction, ComTradeID=comtrade_id)
    assert (dict(details), dict(combines)) == before and api._ComTradeID == 20
    lines = refusals(api)[refused:]
    assert len(lines) == 1 and reason in lines[0] and "回报:{" in lines[0]
    assert bool(pos_pushes(notify, combination)) == buildable

    # The next action works.
    send(api, broker, InstrumentID="SP a2705&a2709", ExchangeID="DCE", CombDirection="0", ComTradeID="  60")
    assert details["a2705202612140  8410"]["Volume"] == 1 and api._ComTradeID == 60


class Uncopyable:
    """A field value that copy.deepcopy refuses."""

    def __deepcopy__(self, memo):
        raise TypeError("Uncopyable refuses a copy")


@pytest.mark.parametrize("direction", ["0", "1"])
def test_rework_whose_detail_copy_fails_changes_no_book(session, direction):
    """Combining copies a plain detail into its combined one, splitting a
    combined detail into its plain one: a copy that fails leaves both books
    as they were, logged, and the same return applies once the copy can be made."""
    api, notify, broker, templates = session
    odd = Uncopyable()
    if direction == "0":
        details = [plain("a2705", "0", "  861", 2, "DCE", Memo=odd), plain("a2709", "1", "  862", 2, "DCE")]
        combines = []
    else:
        details = [leg_detail("a2705", "0", "  861", "4", 2, "DCE", Memo=odd)]
        combines = [{"ComTradeID": "   6", "OpenDate": "20261214", "LegID": 0, "TradeID": "  861",
                     "InstrumentID": "a2705", "Direction": "0", "CombInstrumentID": "SP a2705&a2709",
                     "TotalAmt": 2, "Margin": 500.0, "ExchMargin": 400.0}]
    details, combines = seed(api, templates, details=details, combines=combines)
    before = ({k: dict(d) for k, d in details.items()}, {k: dict(c) for k, c in combines.items()})
    api._ComTradeID = 70
    refused = len(refusals(api))
    send(api, broker, InstrumentID="SP a2705&a2709", ExchangeID="DCE", CombDirection=direction, ComTradeID="  71")
    assert ({k: dict(d) for k, d in details.items()}, {k: dict(c) for k, c in combines.items()}) == before
    lines = refusals(api)[refused:]
    assert len(lines) == 1 and "TypeError: Uncopyable refuses a copy" in lines[0]

    # The same return once the detail can be copied.
    for d in details.values():
        d.pop("Memo", None)
    send(api, broker, InstrumentID="SP a2705&a2709", ExchangeID="DCE", CombDirection=direction, ComTradeID="  71")
    made = "a2705202612140  8614" if direction == "0" else "a2705202612140  8610"
    assert details[made]["Volume"] == 1 and len(refusals(api)) == refused + 1


def test_uncombine_of_a_combined_detail_without_volume(session):
    api, notify, broker, templates = session
    details, combines = seed(
        api, templates,
        details=[leg_detail("a2705", "0", "  851", "4", 0, "DCE", CloseProfitByDate=7.0)],
        combines=[{"ComTradeID": "   6", "OpenDate": "20261214", "LegID": 0, "TradeID": "  851",
                   "InstrumentID": "a2705", "Direction": "0", "CombInstrumentID": "SP a2705&a2709", "TotalAmt": 1,
                   "Margin": 500.0, "ExchMargin": 400.0}])
    send(api, broker, InstrumentID="SP a2705&a2709", ExchangeID="DCE", CombDirection="1")
    combined, new_plain = details["a2705202612140  8514"], details["a2705202612140  8510"]
    assert (combined["Volume"], combined["CloseProfitByDate"]) == (0, 7.0)
    assert (new_plain["Volume"], new_plain["CloseProfitByDate"]) == (1, 0.0)
    (record,) = combines.values()
    assert (record["TotalAmt"], record["Margin"], record["ExchMargin"]) == (0, 0.0, 0.0)
    assert log_text(api).count("-拆分组合:组合持仓明细数量为0,盈亏不按比例转移,数量保持为0,明细键:a2705202612140  8514") == 1
