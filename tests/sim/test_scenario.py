"""The sample scenario, scenario loading, and the broker run as a process."""

import json
import os
import socket
import subprocess
import sys

import pytest

import orvane
from orvane.sim import SAMPLE_SCENARIO, ScenarioError, SimBroker


def test_sample_scenario_is_consistent():
    with open(SAMPLE_SCENARIO, encoding="utf-8") as f:
        sc = json.load(f)
    instruments = {i["InstrumentID"]: i for i in sc["instruments"]}
    assert {i["ExchangeID"] for i in instruments.values()} >= {"SHFE", "DCE", "CZCE", "CFFEX", "INE", "GFEX"}
    options = [i for i in instruments.values() if i["ProductClass"] == "2"]
    assert options and all(o["UnderlyingInstrID"] in instruments for o in options)
    assert any(i["ProductClass"] == "3" and "&" in i["InstrumentID"] for i in instruments.values())
    # every listed position agrees with the details it stands for
    for p in sc["positions"]:
        direction = "0" if p["PosiDirection"] == "2" else "1"
        vol = sum(d["Volume"] for d in sc["position_details"]
                  if d["InstrumentID"] == p["InstrumentID"] and d["Direction"] == direction)
        assert vol == p["Position"], p["InstrumentID"]
    # every held instrument has its rates (by instrument or by product) and a quote
    quoted = {q["InstrumentID"] for q in sc["quotes"]}
    for d in sc["position_details"]:
        ins = instruments[d["InstrumentID"]]
        keys = (ins["InstrumentID"], ins["ProductID"])
        if ins["ProductClass"] == "2":
            assert any(k in sc["option_trade_costs"] for k in keys) and any(k in sc["option_comm_rates"] for k in keys)
        else:
            assert any(k in sc["margin_rates"] for k in keys) and any(k in sc["commission_rates"] for k in keys)
        assert d["InstrumentID"] in quoted
    # the combination detail's legs are the combined (TradeType "4") details
    for c in sc["combine_details"]:
        assert any(d["TradeType"] == "4" and d["TradeID"] == c["TradeID"] and d["Volume"] == c["TotalAmt"]
                   for d in sc["position_details"])
    # the broker loads it and its books agree
    b = SimBroker(SAMPLE_SCENARIO)
    held = {(p["InstrumentID"], p["PosiDirection"]): p["Position"] for p in b.positions()}
    assert all(held[(p["InstrumentID"], p["PosiDirection"])] == p["Position"] for p in sc["positions"])


def test_empty_scenario_and_bad_records():
    b = SimBroker({})
    assert b.account()["Balance"] == 0.0 and b.positions() == []
    try:
        SimBroker({"position_details": [{"InstrumentID": "zz1", "Volume": 1}]})
    except (ScenarioError, ValueError) as e:
        assert "zz1" in str(e)
    else:
        raise AssertionError("a detail of an unknown instrument must be refused")


@pytest.mark.parametrize("scenario, named", [
    ({"faults": {"delays": "slow"}}, "delays"),
    ({"faults": {"delays": {"ReqQryOrder": "slow"}}}, "ReqQryOrder"),
    ({"faults": {"send_codes": {"ReqUserLogin": "minus one"}}}, "ReqUserLogin"),
    ({"faults": {"empty_answers": "ReqQryTrade"}}, "empty_answers"),
    ({"faults": {"refuse_login": {"ErrorID": "3"}}}, "ErrorID"),
    ({"faults": {"never_connect": ["tx"]}}, "never_connect"),
    ({"faults": {"drop_after_requests": {"count": "2"}}}, "drop_after_requests"),
    ({"faults": {"drop_after_requests": {"count": 1, "request": 5}}}, "request must be"),
    ({"instruments": "rb2705"}, "instruments"),
    ({"instruments": [{"InstrumentID": "rb2705", "VolumeMultiple": "ten"}]}, "VolumeMultiple"),
    ({"position_details": [{"InstrumentID": "x", "Volume": "one"}],
      "instruments": [{"InstrumentID": "x"}]}, "Volume"),
    ({"front_info": {"QryFreq": "2"}}, "QryFreq"),
    ({"trading_day": 20261215}, "trading_day"),
    ({"margin_rates": []}, "margin_rates"),
])
def test_values_of_the_wrong_type_are_refused_at_load(scenario, named):
    with pytest.raises(ScenarioError, match=named):
        SimBroker(scenario)


def test_fault_set_at_run_time_is_checked():
    b = SimBroker({})
    with pytest.raises(TypeError, match="delays"):
        b.set_fault("delays", "slow")
    assert "delays" not in b.faults.values


def _sim_env():
    return dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(orvane.__file__)))


def _run_sim(*args):
    return subprocess.run([sys.executable, "-m", "orvane.sim", *args], capture_output=True, text=True,
                          env=_sim_env(), timeout=30)


def test_command_line_help_describes_every_option():
    out = _run_sim("--help").stdout
    for option in ("scenario", "--host", "--trade-port", "--md-port", "--walk-rate", "--seed"):
        line = next(l for l in out.splitlines() if l.strip().startswith(option))
        assert len(line.split()) > 1 or option == "scenario", line


def test_command_line_failures_are_one_line_and_exit_code_2(tmp_path):
    bad_type = tmp_path / "slow.json"
    bad_type.write_text('{"faults": {"delays": "slow"}}', encoding="utf-8")
    broken = tmp_path / "broken.json"
    broken.write_text('{"faults": ', encoding="utf-8")
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    try:
        cases = [((str(bad_type),), "delays"),
                 ((str(broken),), "not valid JSON"),
                 ((str(tmp_path / "missing.json"),), "missing.json"),
                 (("--md-port", str(taken.getsockname()[1])), str(taken.getsockname()[1]))]
        for args, named in cases:
            r = _run_sim(*args)
            assert r.returncode == 2, (args, r.stderr)
            lines = r.stderr.splitlines()
            assert len(lines) == 1 and named in lines[0] and "Traceback" not in r.stderr, (args, r.stderr)
            assert r.stdout == ""
    finally:
        taken.close()


def test_run_as_a_process():
    with subprocess.Popen([sys.executable, "-m", "orvane.sim", SAMPLE_SCENARIO], stdout=subprocess.PIPE,
                          text=True, env=_sim_env()) as proc:
        try:
            fronts = dict(proc.stdout.readline().split() for _ in range(2))
            assert set(fronts) == {"trade_front", "md_front"}
            for address in fronts.values():
                host, port = address[len("tcp://"):].split(":")
                socket.create_connection((host, int(port)), timeout=2).close()
        finally:
            proc.terminate()
            assert proc.wait(10) == 0
