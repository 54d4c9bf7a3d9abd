"""Snapshot and account queries against the simulated broker: get_quote
(a copy of the local quote, else a snapshot), get_market_data,
get_account_ctp, the caller's dict as the RequestRecord, and their failures
(an empty answer, an error answer, no result within the limit). One
logged-in session serves the file."""

import math
import re

import pytest

import orvane.libs.fxlink as f
from orvane.libs import thosttraderapi as td
from rate_fixtures import LoggedIn, rate_scenario
from session_probes import log_text

LEVELS = [f"{side}{kind}{n}" for n in range(1, 6) for side in ("Bid", "Ask") for kind in ("Price", "Volume")]


@pytest.fixture(scope="module")
def s(tmp_path_factory):
    session = LoggedIn(rate_scenario(), tmp_path_factory.mktemp("snapshots"))
    yield session
    session.close()


def test_market_snapshots(s):
    api, broker = s.api, s.broker
    broker.push_quote({"InstrumentID": "cu2702", "BidVolume5": 0, "AskVolume4": 0})
    broker.push_quote({"InstrumentID": "SR705", "Volume": 10, "Turnover": 560000.0})
    broker.push_quote({"InstrumentID": "jd2705", "ExchangeID": "DCE", "Volume": 0, "LastPrice": 4100.0,
                       "PreSettlementPrice": 4090.0, "BidPrice1": 4099.0, "BidVolume1": 3})
    asked = {"InstrumentID": "cu2702"}
    quote = api.get_market_data(asked)
    assert set(LEVELS) <= set(quote) and list(quote)[-2:] == ["price_decs", "ins_class"]
    assert math.isnan(quote["BidPrice5"]) and math.isnan(quote["AskPrice4"]) and quote["AskPrice5"] == 76140.0
    assert quote["AveragePrice"] == quote["Turnover"] / quote["Volume"] / 5
    assert (quote["TradingDay"], quote["ins_class"], quote["price_decs"]) == (api.TradingDay, "FUTURE", 1)
    # The caller's dict became the RequestRecord.
    assert asked["wait_return"] is True and asked["reqfuncname"] == "ReqQryDepthMarketData"
    assert api._ReqID[asked["nRequestID"]] is asked
    quote["LastPrice"] = 0.0  # the caller's own dict
    assert api._DepthMarketData["cu2702"]["LastPrice"] == 76100.0

    czce = api.get_market_data({"InstrumentID": "SR705"})
    assert czce["AveragePrice"] == 56000.0  # CZCE turnover is per unit already
    untraded = api.get_market_data({"InstrumentID": "jd2705"})
    assert math.isnan(untraded["AveragePrice"]) and math.isnan(untraded["LastPrice"])
    assert untraded["PreSettlementPrice"] == 4090.0 and math.isnan(untraded["AskPrice1"])

    with pytest.raises(KeyError):
        api.get_market_data({"InstrumentID": "zz999"})
    with pytest.raises(KeyError):
        api.get_quote({})


def test_quote_from_the_local_book(s):
    api, broker = s.api, s.broker
    local = {"InstrumentID": "a2705", "LastPrice": 4300.0, "Volume": 7, "PreSettlementPrice": 4205.0}
    with api.data_lock:
        api._Quote["a2705"] = local
    try:
        broker.clear_requests()
        asked = {"InstrumentID": "a2705"}
        got = api.get_quote(asked)
        assert got == local and got is not local and asked == {"InstrumentID": "a2705"}
        got["LastPrice"] = 1.0
        assert local["LastPrice"] == 4300.0 and broker.requests == []

        # Unsubscribed: a snapshot, as get_market_data always takes.
        with api.data_lock:
            api._UnsubQuote.add("a2705")
        assert api.get_quote({"InstrumentID": "a2705"})["LastPrice"] == 4210.0
        with api.data_lock:
            api._UnsubQuote.discard("a2705")
        assert api.get_market_data({"InstrumentID": "a2705"})["LastPrice"] == 4210.0
        assert [r.name for r in broker.requests] == ["ReqQryDepthMarketData"] * 2
    finally:
        with api.data_lock:
            api._Quote.pop("a2705")


def test_account(s):
    api, broker = s.api, s.broker
    account = api.get_account_ctp({})
    # Exactly the answer's fields, with the broker's values: none of the book's local keys.
    fields = set(td.CThostFtdcTradingAccountField()._field_names)
    assert set(account) == fields
    expected = broker.account()
    assert {k: account[k] for k in expected if k in fields} == {k: v for k, v in expected.items() if k in fields}
    assert expected["Balance"] and account["PreBalance"] == expected["PreBalance"]
    account["Balance"] = 0.0
    assert api._AccountDict["Balance"] == expected["Balance"]
    assert "static_balance" in api._AccountDict and "local_timestamp" in api._AccountDict  # the book keeps its own


FAILURES = [
    # call, fault, step-4 lead (outcome none)
    (lambda api: api.get_market_data({"InstrumentID": "cu2702"}), ("empty_answers", ["ReqQryDepthMarketData"]),
     " -查询合约行情快照超时或其他错误,参数:{'InstrumentID': 'cu2702', 'wait_return': True"),
    (lambda api: api.get_quote({"InstrumentID": "rb2705"}),
     ("error_answers", {"ReqQryDepthMarketData": {"ErrorID": 16, "ErrorMsg": "找不到合约"}}),
     " -查询合约行情快照超时或其他错误,参数:{'InstrumentID': 'rb2705', 'wait_return': True"),
    (lambda api: api.get_account_ctp({}), ("error_answers", {"ReqQryTradingAccount": True}),
     " -查询资金账户超时或其他错误,参数:{'wait_return': True"),
]


@pytest.mark.parametrize("call, fault, lead", FAILURES, ids=["empty snapshot", "snapshot error", "account error"])
def test_failed_queries_give_none(s, call, fault, lead):
    api, broker = s.api, s.broker
    broker.set_fault(*fault)
    try:
        assert call(api) is None
    finally:
        broker.clear_fault(fault[0])
    assert re.search(re.escape(lead) + r"[^\n]*'reqfunc': 'ReqQry'[^\n]*\}请检查网络\n", log_text(api))
    assert call(api) is not None  # nothing kept: the next call queries again


def test_no_result_within_the_limit(s, monkeypatch):
    api = s.api
    monkeypatch.setattr(f.TraderApi, "_quote_result_wait", 0.3)
    monkeypatch.setattr(f.TraderApi, "_result_wait", 0.3)
    asked = {"InstrumentID": "cu2702", "no_back": True}
    assert api.get_market_data(asked) is None
    assert f" -查询合约行情快照超时,参数:{asked}请检查网络\n" in log_text(api)
    account = {"no_back": True}
    assert api.get_account_ctp(account) is None
    assert f" -查询资金账户超时,参数:{account}请检查网络\n" in log_text(api)
