"""Faults set by method or in the scenario: refusals, error and empty answers, send codes, delays."""

import json
import time

import pytest

from orvane.sim import SAMPLE_SCENARIO, SimBroker

from .clients import BROKER_ID, USER, TraderClient


@pytest.mark.parametrize("code", [-1, -2, -3])
def test_send_code_is_returned_and_nothing_is_sent(sample_broker, make_client, code):
    c = make_client(sample_broker)
    sample_broker.set_fault("send_codes", {"ReqQryTradingAccount": {"code": code, "times": 1}})
    try:
        sample_broker.clear_requests()
        assert c.send("ReqQryTradingAccount")[0] == code
        assert c.send("ReqQryTradingAccount")[0] == 0   # used up
        sample_broker.wait_for_request("ReqQryTradingAccount")
        assert len(sample_broker.requests_named("ReqQryTradingAccount")) == 1
    finally:
        sample_broker.clear_fault("send_codes")


def test_error_and_empty_answers(sample_broker, make_client):
    c = make_client(sample_broker)
    sample_broker.set_fault("error_answers", {"ReqQryOrder": {"ErrorID": 90, "ErrorMsg": "查询失败"}})
    sample_broker.set_fault("empty_answers", ["ReqQryTrade"])
    try:
        code, rid = c.send("ReqQryOrder")
        (answer,) = c.answers("OnRspQryOrder", rid)
        assert answer.args[0] is None and answer.args[1] == {"ErrorID": 90, "ErrorMsg": "查询失败"} and answer.args[3]
        code, rid = c.send("ReqQryTrade")
        (answer,) = c.answers("OnRspQryTrade", rid)
        assert answer.args[0] is None and answer.args[1] is None and answer.args[3] is True
    finally:
        sample_broker.clear_fault()
    assert c.ask("ReqQryTrade")[0]["InstrumentID"] == "IF2703"


def test_delayed_answers(sample_broker, make_client):
    c = make_client(sample_broker)
    sample_broker.set_fault("delays", {"ReqQryTradingAccount": 0.4})
    try:
        start = time.monotonic()
        c.ask("ReqQryTradingAccount")
        assert time.monotonic() - start >= 0.4
    finally:
        sample_broker.clear_fault("delays")


def test_delayed_answers_sent_early_come_once(sample_broker, make_client):
    c = make_client(sample_broker)
    sample_broker.set_fault("delays", {"ReqQryTradingAccount": 1.0})
    try:
        sample_broker.clear_requests()
        code, rid = c.send("ReqQryTradingAccount")
        assert code == 0
        sample_broker.wait_for_request("ReqQryTradingAccount")
        assert sample_broker.deliver_delayed() == 1
        assert len(c.answers("OnRspQryTradingAccount", rid)) == 1
        time.sleep(1.2)  # past the delay: its timer sends nothing more
        assert len([e for e in c.rec.events if e.name == "OnRspQryTradingAccount"]) == 1
        assert sample_broker.deliver_delayed() == 0
    finally:
        sample_broker.clear_fault("delays")


def test_refusals_from_the_scenario(tmp_path):
    with open(SAMPLE_SCENARIO, encoding="utf-8") as f:
        sc = json.load(f)
    sc["faults"] = {"refuse_authenticate": {"ErrorID": 65, "ErrorMsg": "认证码错误"}, "refuse_login": True}
    path = tmp_path / "scenario.json"
    path.write_text(json.dumps(sc, ensure_ascii=False), encoding="utf-8")
    with SimBroker(str(path)) as b:
        c = TraderClient(b.trade_front)
        try:
            code, rid = c.send("ReqAuthenticate", BrokerID=BROKER_ID, UserID=USER, AppID="client_orvane_1.0",
                               AuthCode="SIMAUTHCODE00001")
            assert c.answers("OnRspAuthenticate", rid)[-1].args[1] == {"ErrorID": 65, "ErrorMsg": "认证码错误"}
            b.clear_fault("refuse_authenticate")
            code, rid = c.send("ReqAuthenticate", BrokerID=BROKER_ID, UserID=USER, AppID="client_orvane_1.0",
                               AuthCode="SIMAUTHCODE00001")
            assert c.answers("OnRspAuthenticate", rid)[-1].args[1]["ErrorID"] == 0
            code, rid = c.send("ReqUserLogin", BrokerID=BROKER_ID, UserID=USER, Password="sim-pass")
            assert c.answers("OnRspUserLogin", rid)[-1].args[1]["ErrorID"] != 0
        finally:
            c.release()


def test_unknown_fault_and_scenario_key_are_refused():
    with pytest.raises(KeyError):
        SimBroker({}).set_fault("no_such_fault", True)
    with pytest.raises(ValueError):
        SimBroker({"instrumentz": []})
