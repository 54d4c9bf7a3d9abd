"""Fixtures of the trading-session tests: brokers, shared sessions, and the
response feeder that answers a session through its own callbacks."""

import pytest

import orvane.libs.fxlink as f
from orvane.sim import SAMPLE_SCENARIO, SimBroker

from trader_sessions import (QUICK_FRONT_INFO, hold_account_answers, login_session, new_session, sample_scenario,
                             stop_workers, structure, wait_logged_in)


@pytest.fixture(scope="module")
def any_user_broker():
    """The sample scenario's broker accepting every user and password:
    sessions connect to it and log in."""
    b = SimBroker(sample_scenario(users=[])).start()
    yield b
    b.stop()


@pytest.fixture(scope="module")
def quick_broker():
    """The sample scenario's broker with front rates high enough that a
    session logged in with QUICK_LIMITS is never held by the flow control."""
    b = SimBroker(sample_scenario(front_info=QUICK_FRONT_INFO)).start()
    yield b
    b.stop()


@pytest.fixture(scope="module")
def logged_in(quick_broker, tmp_path_factory):
    """A session logged in quickly at the quick broker, shared by a test
    module: (api, notify, broker). Tests that use it leave it logged in."""
    api, notify = login_session(quick_broker.trade_front, tmp_path_factory.mktemp("logged_in"), quick=True)
    wait_logged_in(api)
    yield api, notify, quick_broker
    stop_workers(api)
    api.Release()


@pytest.fixture(scope="module")
def account_held(tmp_path_factory):
    """A broker that holds its account answers back until the test sends them
    (end_account_hold), and a session logging in at it: its initialisation
    completes only with the first account answer. (api, notify, broker)."""
    broker = SimBroker(SAMPLE_SCENARIO).start()
    hold_account_answers(broker)
    api, notify = login_session(broker.trade_front, tmp_path_factory.mktemp("account_held"))
    yield api, notify, broker
    stop_workers(api)
    api.Release()
    broker.stop()


@pytest.fixture
def never_logged_in(silent_front, tmp_path, monkeypatch):
    """Makes sessions against the silent front (new_session's keywords), whose
    connect watchdog waits long enough not to shut them down; stops them at
    the end of the test."""
    monkeypatch.setattr(f.TraderApi, "_connect_wait", 600.0)
    made = []

    def make(**kw):
        api = new_session(silent_front.address, tmp_path, **kw)
        made.append(api)
        return api

    yield make
    for api in made:
        stop_workers(api)
        api.Release()


@pytest.fixture(scope="module")
def idle_session(silent_front, tmp_path_factory):
    """A session against the silent front with its workers stopped. Its
    connect watchdog waits long enough not to shut it down meanwhile."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(f.TraderApi, "_connect_wait", 3600.0)
        api = new_session(silent_front.address, tmp_path_factory.mktemp("idle"))
        stop_workers(api)
        yield api
        api.Release()


# The structure class each answer callback carries.
ANSWER_STRUCTS = {
    "OnRspAuthenticate": "RspAuthenticateField",
    "OnRspUserLogin": "RspUserLoginField",
    "OnRspQrySettlementInfo": "SettlementInfoField",
    "OnRspSettlementInfoConfirm": "SettlementInfoConfirmField",
    "OnRspQryInstrument": "InstrumentField",
    "OnRspQryClassifiedInstrument": "InstrumentField",
    "OnRspQryTradingAccount": "TradingAccountField",
    "OnRspQryInvestorPosition": "InvestorPositionField",
    "OnRspQryInvestorPositionDetail": "InvestorPositionDetailField",
    "OnRspQryInvestorPositionCombineDetail": "InvestorPositionCombineDetailField",
    "OnRspQryOrder": "OrderField",
    "OnRspQryTrade": "TradeField",
    "OnRspQryInstrumentMarginRate": "InstrumentMarginRateField",
    "OnRspQryInstrumentCommissionRate": "InstrumentCommissionRateField",
    "OnRspQryDepthMarketData": "DepthMarketDataField",
    "OnRspQryBrokerTradingParams": "BrokerTradingParamsField",
    "OnRspQryOptionInstrTradeCost": "OptionInstrTradeCostField",
    "OnRspQryOptionInstrCommRate": "OptionInstrCommRateField",
    "OnRspQryCombLeg": "CombLegField",
    "OnRspCombActionInsert": "InputCombActionField",
}


class ResponseFeeder:
    """Answers a session as the CTP library would: the field values become the
    binding's structures, the session's own callback makes the ResponseRecord,
    and the response processor's ResponseAck is awaited."""

    def __init__(self, api):
        self.api = api
        self.numbers = iter(range(1000, 10 ** 9))

    def answer(self, callback, rsp=None, info=None, n=None, last=True):
        """Calls `callback` with the structures of `rsp` and `info` (field dicts
        or None) and returns the ResponseAck; n is a fresh request number unless given."""
        n = next(self.numbers) if n is None else n
        info = None if info is None else structure("RspInfoField", **info)
        if callback == "OnRspError":
            assert rsp is None
            getattr(self.api, callback)(info, n, last)
        else:
            rsp = None if rsp is None else structure(ANSWER_STRUCTS[callback], **rsp)
            getattr(self.api, callback)(rsp, info, n, last)
        ack = self.api._RoadOne.get(timeout=10)
        assert ack["nRequestID"] == n, ack
        return ack

    def fields(self, callback, rsp):
        """The field dict the session's callback makes of the answer `rsp`."""
        s = structure(ANSWER_STRUCTS[callback], **rsp)
        return {name: getattr(s, name) for name in sorted(s._field_names)}

    def answers(self, callback, records):
        """Every record as one answer of one query (an empty last answer when
        there are none); returns the request number."""
        n = next(self.numbers)
        if not records:
            self.answer(callback, None, n=n)
        for i, rsp in enumerate(records):
            self.answer(callback, rsp, n=n, last=i == len(records) - 1)
        return n

    def in_flight(self, kw):
        """Registers kw as the RequestRecord of the query in flight; returns its number."""
        n = next(self.numbers)
        self.api._ReqID[n] = kw
        self.api._nRequestID_req = n
        return n


@pytest.fixture(scope="session")
def response_feeder():
    """The ResponseFeeder class: response_feeder(api) answers that session."""
    return ResponseFeeder
