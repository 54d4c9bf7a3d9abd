"""The sample scenario, scenario loading, and the broker run as a process."""

import json
import os
import socket
import subprocess
import sys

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


def test_run_as_a_process():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(orvane.__file__)))
    with subprocess.Popen([sys.executable, "-m", "orvane.sim", SAMPLE_SCENARIO], stdout=subprocess.PIPE,
                          text=True, env=env) as proc:
        try:
            fronts = dict(proc.stdout.readline().split() for _ in range(2))
            assert set(fronts) == {"trade_front", "md_front"}
            for address in fronts.values():
                host, port = address[len("tcp://"):].split(":")
                socket.create_connection((host, int(port)), timeout=2).close()
        finally:
            proc.terminate()
            assert proc.wait(10) == 0
