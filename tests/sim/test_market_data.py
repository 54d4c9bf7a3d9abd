"""Market data through the md binding: login, subscriptions, quotes for subscribed ids only."""

import math
import time

from orvane.libs import thostmduserapi as md

from .clients import MdClient


def test_subscribe_quotes_and_unsubscribe(sample_broker):
    c = MdClient(sample_broker.md_front)
    try:
        login = c.login()
        assert login.args[1]["ErrorID"] == 0 and login.args[0]["TradingDay"] == "20261215"
        assert c.api.SubscribeMarketData([b"rb2705", b"a2705"], 2) == 0
        answers = c.rec.wait_count("OnRspSubMarketData", 2)
        assert [(e.args[0]["InstrumentID"], e.args[1]["ErrorID"], e.args[3]) for e in answers] == \
            [("rb2705", 0, False), ("a2705", 0, True)]
        snapshots = c.rec.wait_count("OnRtnDepthMarketData", 2)   # the current quote of each, at once
        assert {e.args[0]["InstrumentID"] for e in snapshots} == {"rb2705", "a2705"}

        sample_broker.push_quote({"InstrumentID": "m2705", "LastPrice": 3053.0})      # not subscribed
        sample_broker.push_quote({"InstrumentID": "rb2705", "LastPrice": 3502.0, "Volume": 152400, "AskVolume1": 0})
        q = c.rec.wait_count("OnRtnDepthMarketData", 3)[-1].args[0]
        assert q["InstrumentID"] == "rb2705" and q["LastPrice"] == 3502.0 and q["Volume"] == 152400
        assert q["AskVolume1"] == 0 and q["BidPrice5"] > 0 and isinstance(q["BidVolume5"], int)
        assert q["ExchangeID"] == "SHFE" and q["TradingDay"] == "20261215" and q["UpdateTime"]
        assert not math.isnan(q["UpperLimitPrice"]) and q["UpperLimitPrice"] > q["LowerLimitPrice"] > 0

        assert c.api.UnSubscribeMarketData(["rb2705".encode("utf-8")], 1) == 0
        (unsub,) = c.rec.wait_count("OnRspUnSubMarketData")
        assert unsub.args[0]["InstrumentID"] == "rb2705" and unsub.args[3] is True
        sample_broker.push_quote({"InstrumentID": "rb2705", "LastPrice": 3503.0})
        sample_broker.push_quote({"InstrumentID": "a2705", "LastPrice": 4211.0})
        last = c.rec.wait_count("OnRtnDepthMarketData", 4)[-1].args[0]
        time.sleep(0.1)
        assert last["InstrumentID"] == "a2705" and len(c.rec.named("OnRtnDepthMarketData")) == 4
    finally:
        c.release()


def test_md_login_checks_credentials_and_subscriptions_need_it(sample_broker):
    c = MdClient(sample_broker.md_front)
    try:
        assert c.api.SubscribeMarketData([b"rb2705"], 1) == 0
        assert c.rec.wait_count("OnRspSubMarketData")[0].args[1]["ErrorID"] != 0
        bad = c.login(password="wrong")
        assert bad.args[0] is None and bad.args[1]["ErrorID"] != 0
        assert not c.rec.named("OnRtnDepthMarketData")
    finally:
        c.release()


def test_md_api_surface():
    api = md.CThostFtdcMdApi.CreateFtdcMdApi("", False, False, True)
    assert isinstance(api.GetApiVersion(), str) and api.GetTradingDay() == ""
    assert api.SubscribeMarketData([b"rb2705"], 1) == -1   # not connected
    api.Release()
