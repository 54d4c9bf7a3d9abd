"""The market-data login and subscriptions under the simulated broker's
faults: a login that cannot be sent is sent again after the pause, then a
line says the session cannot log in; a login the front refuses is logged and
printed, not retried; a refused subscription stays requested and is sent
again, and after a reconnection in any case."""

import time

import pytest

from orvane.libs import fxlink
from orvane.sim import SimBroker

from md_harness import FAST_LIMITS, close_md, entries_with, make_md

GAVE_UP = " -行情登录请求无法发出,已重试2次;重新连接后将重新登录"
RETRY = "次重试(共2次),暂停0.05秒"
QUOTE = {"InstrumentID": "rb2705", "Volume": 5, "LastPrice": 3500.0, "BidPrice1": 3499.0, "BidVolume1": 1,
         "AskPrice1": 3501.0, "AskVolume1": 1, "UpdateTime": "10:00:00"}


@pytest.fixture(scope="module")
def broker():
    b = SimBroker({"broker_id": "9999", "instruments": [{"InstrumentID": "rb2705", "ExchangeID": "SHFE"}],
                   "quotes": [QUOTE]}).start()
    yield b
    b.stop()


@pytest.fixture
def session(broker, tmp_path, monkeypatch):
    monkeypatch.setattr(fxlink.MdApi, "_retry_pause", 0.05)
    monkeypatch.setattr(fxlink.MdApi, "_retry_limit", 2)
    made = []

    def make(**faults):
        broker.clear_requests()
        for name, value in faults.items():
            broker.set_fault(name, value)
        api = make_md(broker.md_front, tmp_path, _FTDmaxsize=dict(FAST_LIMITS))
        made.append(api)
        return api

    yield make
    broker.clear_fault()
    for api in made:
        close_md(api)


def settle(api, timeout=10.0):
    """'logged in', 'gave up' or 'refused': how the login ended; fails when it did not."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if api._is_login:
            return "logged in"
        if entries_with(api, GAVE_UP):
            return "gave up"
        if entries_with(api, "登录行情账户失败,错误信息:"):
            return "refused"
        time.sleep(0.05)
    raise AssertionError("the session neither logged in nor said why it cannot: stuck")


@pytest.mark.parametrize("faults, expected, logins, retries", [
    ({"send_codes": {"ReqUserLogin": {"code": -3, "times": 1}}}, "logged in", 1, 1),
    ({"send_codes": {"ReqUserLogin": {"code": -1, "times": 2}}}, "logged in", 1, 2),
    ({"send_codes": {"ReqUserLogin": -2}}, "gave up", 0, 2),
    ({"refuse_login": {"ErrorID": 3, "ErrorMsg": "不合法的登录", "front": "md"}}, "refused", 1, 0),
    ({"empty_answers": ["ReqUserLogin"]}, "logged in", 1, 0),
], ids=["refused send once", "refused send twice", "refused send for good", "error answer", "empty answer"])
def test_a_fault_at_the_login(session, broker, capsys, faults, expected, logins, retries):
    api = session(**faults)
    assert settle(api) == expected
    time.sleep(0.2)  # nothing more comes of this connection
    assert len(broker.requests_named("ReqUserLogin")) == logins
    assert len(entries_with(api, RETRY)) == retries
    if expected == "logged in":
        assert api._Notify["ans_queue"].get(timeout=5) is True
    else:
        assert not api._is_login and api._Notify["ans_queue"].empty()
        line = GAVE_UP if expected == "gave up" else "登录行情账户失败,错误信息:不合法的登录"
        assert line in capsys.readouterr().out


def test_a_refused_subscription_is_sent_again(session, broker):
    api = session(send_codes={"SubscribeMarketData": {"code": -3, "times": 1}})
    assert settle(api) == "logged in"
    api._Subscribequeue.put({"Subscribe": ["rb2705"]})
    assert api._quote_queue.get(timeout=5)["InstrumentID"] == "rb2705"
    assert len(broker.requests_named("SubscribeMarketData")) == 1 and len(entries_with(api, RETRY)) == 1


def test_a_subscription_refused_for_good_is_subscribed_at_the_next_login(session, broker):
    api = session(send_codes={"SubscribeMarketData": -3})
    assert settle(api) == "logged in"
    api._Subscribequeue.put({"Subscribe": ["rb2705"]})
    deadline = time.monotonic() + 5
    while not entries_with(api, "订阅行情请求无法发出,已重试2次"):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert "rb2705" in api._SubQuote and broker.requests_named("SubscribeMarketData") == []
    broker.clear_fault("send_codes")
    broker.disconnect(front="md")
    assert api._quote_queue.get(timeout=10)["InstrumentID"] == "rb2705"
