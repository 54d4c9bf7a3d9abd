"""The account and position re-queries that order returns queue: while the
query sender is busy, a burst of returns leaves one of each waiting, a
blocking query is queued all the same, and once the sender goes on the
account and the positions are queried after the burst."""

import threading

import pytest

from orvane.libs import thosttraderapi as td
from orvane.sim import SimBroker
from session_probes import drain, wait_until
from trader_sessions import QUICK_FRONT_INFO, login_session, sample_scenario, stop_workers, wait_logged_in

REQUERIES = ("ReqQryTradingAccount", "ReqQryInvestorPosition")
INSTRUMENTS = ("rb2705", "a2705")
STATUSES = ("a", "0", "2", "4", "5")


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    broker = SimBroker(sample_scenario(front_info=QUICK_FRONT_INFO)).start()
    api, notify = login_session(broker.trade_front, tmp_path_factory.mktemp("requeries"), quick=True)
    wait_logged_in(api)
    yield api, notify, broker
    stop_workers(api)
    api.Release()
    broker.stop()


def own_return(api, ref, instrument, status):
    o = td.CThostFtdcOrderField()
    o.FrontID, o.SessionID, o.OrderRef = api._FrontID, api._SessionID, str(ref)
    o.InstrumentID, o.ExchangeID, o.CombOffsetFlag, o.Direction = instrument, "SHFE", "0", "0"
    o.VolumeTotalOriginal, o.LimitPrice, o.OrderStatus, o.StatusMsg = 1, 3000.0, status, ""
    return o


def registered(api, since):
    """(kind, instrument, waits) of the queries registered after request number `since`."""
    return [(r["reqfuncname"], r.get("InstrumentID", ""), bool(r.get("wait_return")))
            for n, r in sorted(api._ReqID.items()) if n > since and r["reqfuncname"] in REQUERIES]


def received(broker, after):
    """(kind, instrument) of the re-queries the broker received after request `after` of its log."""
    return [(r.name, r.fields.get("InstrumentID", "")) for r in broker.requests[after:] if r.name in REQUERIES]


def test_a_burst_of_returns_leaves_one_requery_of_each_waiting(session):
    api, notify, broker = session
    broker.set_fault("delays", {"ReqQryDepthMarketData": 3600.0})
    snapshot = threading.Thread(target=api.get_market_data, args=({"InstrumentID": "rb2705"},), daemon=True)
    account = {}
    blocking = threading.Thread(target=lambda: account.update(api.get_account_ctp({}) or {}), daemon=True)
    try:
        snapshot.start()  # the query sender waits for its answer from now on
        wait_until(lambda: broker.requests_named("ReqQryDepthMarketData"), 10, what="the snapshot query")
        since, log_from = max(api._ReqID), len(broker.requests)
        for n in range(100):
            instrument = INSTRUMENTS[n % 2]
            api.OnRtnOrder(own_return(api, 70000 + n, instrument, STATUSES[n % len(STATUSES)]))
            if n == 50:
                blocking.start()  # a caller waits for this one: it is never merged
        last = f"{api._FrontID}_{api._SessionID}_{70099}"
        wait_until(lambda: last in api._OrderDict and api._OnRtnOrderqueue.empty(), 20, what="the returns")
        wait_until(lambda: len(registered(api, since)) == 4, 10, what="the blocking account query")
        assert sorted(registered(api, since)) == [("ReqQryInvestorPosition", "a2705", False),
                                                  ("ReqQryInvestorPosition", "rb2705", False),
                                                  ("ReqQryTradingAccount", "", False),
                                                  ("ReqQryTradingAccount", "", True)]
        assert received(broker, log_from) == []  # all of them wait behind the snapshot query
    finally:
        broker.clear_fault("delays")
        wait_until(broker.deliver_delayed, 20, what="the held snapshot answer")
    snapshot.join(30)
    blocking.join(30)
    assert "Balance" in account  # the blocking query was answered
    wait_until(lambda: len(received(broker, log_from)) == 4, 20, what="the re-queries")
    assert sorted(received(broker, log_from)) == [("ReqQryInvestorPosition", "a2705"),
                                                  ("ReqQryInvestorPosition", "rb2705"),
                                                  ("ReqQryTradingAccount", ""), ("ReqQryTradingAccount", "")]
    drain(notify["rtn_queue"])


def test_a_return_after_its_requery_was_taken_queues_a_new_one(session):
    api, notify, broker = session
    wait_until(lambda: api._sendReqQryqueue.empty() and not any(r.get("on_road") for r in api._ReqID.values()), 20,
               what="the sender to be idle")
    log_from = len(broker.requests)
    for n in range(2):
        api.OnRtnOrder(own_return(api, 71000 + n, "rb2705", "5"))
        wait_until(lambda: len(received(broker, log_from)) == 2 * (n + 1), 20, what="the re-queries")
    assert received(broker, log_from) == [("ReqQryTradingAccount", ""), ("ReqQryInvestorPosition", "rb2705")] * 2
    drain(notify["rtn_queue"])
