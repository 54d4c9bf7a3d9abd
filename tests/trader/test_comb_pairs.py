"""qry_symbol_comb_uncomb against the simulated broker: the sample's held
combination with plain holdings of both its legs added, further DCE
combinations, options that are legs of none, and a combination whose first
leg merely ends in a held id. The first test runs on the empty leg book."""

import pytest

from trader_sessions import QUICK_FRONT_INFO, sample_scenario, scenario_session

SP = "SP a2705&a2709"
SPC_A = "SPC a2705&m2705"
SPC_Y = "SPC m2705&y2705"
TAIL = "SP jm2705&y2705"  # its first leg ends in the held m2705: not combinable
HELD_DCE = {"a2705", "a2709", "m2705", "y2705", "m2705-C-3000", "m2705-P-3000"}


def detail(iid, direction, volume, trade_id, **more):
    d = {"InstrumentID": iid, "Direction": direction, "OpenDate": "20261210", "TradeID": str(trade_id).rjust(12),
         "Volume": volume, "OpenPrice": 4000.0, "TradeType": "0", "HedgeFlag": "1", "CombInstrumentID": ""}
    d.update(more)
    return d


def scenario():
    s = sample_scenario(front_info=QUICK_FRONT_INFO)
    s["instruments"] += [
        {"InstrumentID": i, "ExchangeID": "DCE", "VolumeMultiple": 10} for i in ("y2705", "jm2705")] + [
        {"InstrumentID": i, "ExchangeID": "DCE", "ProductClass": "3", "VolumeMultiple": 10}
        for i in (SPC_A, SPC_Y, TAIL)]
    s["position_details"] += [
        detail("a2709", "1", 2, 400001), detail("m2705", "0", 4, 400002), detail("m2705", "1", 1, 400003),
        detail("y2705", "1", 3, 400004),
        detail("y2705", "0", 0, 400005),  # nothing open: not held
        detail("a2709", "0", 0, 400006)]
    s["positions"] = [p for p in s["positions"] if p["InstrumentID"] not in ("a2709",)]  # from the details
    return s


@pytest.fixture(scope="module")
def s(tmp_path_factory):
    for session in scenario_session(scenario(), tmp_path_factory.mktemp("comb_pairs")):
        yield session.api, session.notify, session.broker


def leg_queries(broker):
    return [r.fields["LegInstrumentID"] for r in broker.requests_named("ReqQryCombLeg")]


EXPECTED_COMBS = {
    SP: {"a2705": {"pos_long": 2, "pos_short": 0}, "a2709": {"pos_long": 0, "pos_short": 2}},
    SPC_A: {"a2705": {"pos_long": 2, "pos_short": 0}, "m2705": {"pos_long": 4, "pos_short": 1}},
    SPC_Y: {"m2705": {"pos_long": 4, "pos_short": 1}, "y2705": {"pos_long": 0, "pos_short": 3}},
}
EXPECTED_UNCOMBS = {SP: {"pos_long": 1, "pos_short": 0}}


def test_empty_leg_book_queries_each_held_instrument_once(s, capsys):
    api, _, broker = s
    assert api._CombInstrumentIDs == {}
    broker.clear_requests()
    capsys.readouterr()
    got = api.qry_symbol_comb_uncomb()
    # The console line first; the empty answers of the options' leg queries print their own lines.
    assert capsys.readouterr().out.startswith("{'DCE': set()} ['DCE']\n")
    assert got == {"symbol_combs": {"DCE": EXPECTED_COMBS}, "symbol_uncombs": {"DCE": EXPECTED_UNCOMBS}}
    assert list(got["symbol_combs"]["DCE"][SPC_Y]) == ["m2705", "y2705"]  # the id's leg order
    queried = leg_queries(broker)
    assert sorted(queried) == sorted(HELD_DCE)


def test_a_second_call_queries_only_legs_of_no_combination(s):
    api, _, broker = s
    broker.clear_requests()
    assert api.qry_symbol_comb_uncomb("DCE") == api.qry_symbol_comb_uncomb(["DCE"]) == {
        "symbol_combs": {"DCE": EXPECTED_COMBS}, "symbol_uncombs": {"DCE": EXPECTED_UNCOMBS}}
    assert sorted(leg_queries(broker)) == sorted(["m2705-C-3000", "m2705-P-3000"] * 2)


def test_exchanges_listed_and_empty(s):
    api, _, broker = s
    got = api.qry_symbol_comb_uncomb(["SHFE", "DCE", "SHFE", "CZCE"])
    assert list(got["symbol_combs"]) == list(got["symbol_uncombs"]) == ["SHFE", "DCE", "CZCE"]
    assert got["symbol_combs"]["SHFE"] == got["symbol_combs"]["CZCE"] == {} == got["symbol_uncombs"]["SHFE"]
    assert got["symbol_combs"]["DCE"] == EXPECTED_COMBS
    broker.clear_requests()
    assert api.qry_symbol_comb_uncomb([]) == {"symbol_combs": {}, "symbol_uncombs": {}}
    assert leg_queries(broker) == []


def test_commands(s):
    api, notify, _ = s
    api._Reqqueue.put({"reqfuncname": "qry_symbol_comb_uncomb", "ReqID": 1, "ExchangeID": "DCE"})
    api._Reqqueue.put({"reqfuncname": "qry_symbol_comb_uncomb", "ReqID": 2})  # no ExchangeID
    api._Reqqueue.put({"reqfuncname": "get_comb_action_pos", "ReqID": 3})
    answers = [notify["ans_queue"].get(timeout=15) for _ in range(3)]
    assert answers == [{1: {"symbol_combs": {"DCE": EXPECTED_COMBS}, "symbol_uncombs": {"DCE": EXPECTED_UNCOMBS}},
                        "return": True}, {2: None, "return": True}, {3: {}, "return": True}]
