"""qry_comb_leg and get_comb_action_pos against the simulated broker. The
session's combination-leg book only grows, so the tests run in file order on
one session: the first asks legs in a chosen order on an empty book."""

import copy
import threading

import pytest

from session_probes import log_text
from trader_sessions import QUICK_FRONT_INFO, sample_scenario, scenario_session

SP = "SP a2705&a2709"
SPC_A = "SPC a2705&m2705"
SPC_Y = "SPC m2705&y2705"
NO_COMBINATION = "m2705-C-3000"


def scenario():
    s = sample_scenario(front_info=QUICK_FRONT_INFO)
    s["instruments"] += [
        {"InstrumentID": "y2705", "ExchangeID": "DCE", "VolumeMultiple": 10},
        {"InstrumentID": SPC_A, "ExchangeID": "DCE", "ProductClass": "3", "VolumeMultiple": 10},
        {"InstrumentID": SPC_Y, "ExchangeID": "DCE", "ProductClass": "3", "VolumeMultiple": 10}]
    return s


@pytest.fixture(scope="module")
def s(tmp_path_factory):
    for session in scenario_session(scenario(), tmp_path_factory.mktemp("comb_legs")):
        yield session.api, session.notify, session.broker


def test_a_leg_gets_every_combination_that_named_it(s):
    api, _, broker = s
    assert api._CombInstrumentIDs == {}
    assert api.qry_comb_leg({"LegInstrumentID": "a2709"}) == {SP}
    assert api.qry_comb_leg({"LegInstrumentID": "m2705"}) == {SPC_A, SPC_Y}
    # Both of a2705's combinations are stored under their other leg's record by now.
    assert api.qry_comb_leg({"LegInstrumentID": "a2705"}) == {SP, SPC_A}
    assert {k: v["LegInstrumentID"] for k, v in api._CombInstrumentIDs.items()} == {
        SP: "a2709", SPC_A: "m2705", SPC_Y: "m2705"}
    book = copy.deepcopy(api._CombInstrumentIDs)
    query = {"LegInstrumentID": "a2705", "ReqID": 5}
    assert api.qry_comb_leg(query) == {SP, SPC_A}
    assert api._CombInstrumentIDs == book
    # The caller's dict became the request's record.
    assert (query["wait_return"], query["reqfuncname"], query["ReqID"]) == (True, "ReqQryCombLeg", 5)
    assert [r.fields["LegInstrumentID"] for r in broker.requests_named("ReqQryCombLeg")][-1] == "a2705"


def test_a_leg_of_no_combination(s, capsys):
    api = s[0]
    capsys.readouterr()
    assert api.qry_comb_leg({"LegInstrumentID": NO_COMBINATION}) is None
    (line,) = [e for e in log_text(api).split("\n") if " -查询组合腿信息失败,参数:" in e]
    assert f"'LegInstrumentID': '{NO_COMBINATION}'" in line and line.endswith("}")
    assert "查询组合腿信息失败" not in capsys.readouterr().out


def test_input_the_builder_refuses(s):
    api, notify, broker = s
    broker.clear_requests()
    with pytest.raises(KeyError):
        api.qry_comb_leg({"ReqID": 1})
    assert broker.requests_named("ReqQryCombLeg") == []


def test_commands(s):
    api, notify, _ = s
    for n, leg in enumerate(["a2705", NO_COMBINATION], 1):
        api._Reqqueue.put({"reqfuncname": "qry_comb_leg", "ReqID": n, "LegInstrumentID": leg})
    api._Reqqueue.put({"reqfuncname": "qry_comb_leg", "ReqID": 3})  # refused by the request builder
    api._Reqqueue.put({"reqfuncname": "get_comb_action_pos", "ReqID": 4})
    answers = [notify["ans_queue"].get(timeout=10) for _ in range(4)]
    assert answers == [{1: {SP, SPC_A}, "return": True}, {2: None, "return": True}, {3: None, "return": True},
                       {4: {}, "return": True}]


def test_concurrent_leg_queries_get_their_own_outcomes(s):
    api, notify, broker = s
    broker.set_fault("delays", {"ReqQryCombLeg": 0.3})
    try:
        direct = []
        thread = threading.Thread(target=lambda: direct.append(api.qry_comb_leg({"LegInstrumentID": NO_COMBINATION})))
        api._Reqqueue.put({"reqfuncname": "qry_comb_leg", "ReqID": 9, "LegInstrumentID": "m2705"})
        thread.start()
        assert notify["ans_queue"].get(timeout=10) == {9: {SPC_A, SPC_Y}, "return": True}
        thread.join(10)
    finally:
        broker.clear_fault("delays")
    assert direct == [None]
    assert len(broker.requests_named("ReqQryCombLeg")) >= 2


def test_comb_action_positions(s):
    api = s[0]
    record = copy.deepcopy(api._Position["a2705"])
    with api.data_lock:
        saved = dict(api._Position)
        api._Position.setdefault("a2709", copy.deepcopy(record))
        api._Position["SP x2705&x2709"] = dict(record, InstrumentID="SP x2705&x2709")
    try:
        got = api.get_comb_action_pos()
        assert got == {"SP x2705&x2709": api._Position["SP x2705&x2709"]}
        got["SP x2705&x2709"]["pos_long"] = 99
        assert api._Position["SP x2705&x2709"]["pos_long"] == record["pos_long"]
        # A table id is never part of it, even a combination's.
        with api.data_lock:
            api._Position[SP] = dict(record, InstrumentID=SP)
        assert set(api.get_comb_action_pos()) == {"SP x2705&x2709"}
    finally:
        with api.data_lock:
            api._Position.clear()
            api._Position.update(saved)
    assert api.get_comb_action_pos() == {}
