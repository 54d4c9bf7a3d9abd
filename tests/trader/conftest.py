"""Fixtures of the trading-session tests: brokers and shared sessions."""

import pytest

import orvane.libs.fxlink as f
from orvane.sim import SimBroker

from trader_sessions import login_session, new_session, sample_scenario, stop_workers, wait_logged_in


@pytest.fixture(scope="module")
def any_user_broker():
    """The sample scenario's broker accepting every user and password:
    sessions connect to it and log in."""
    b = SimBroker(sample_scenario(users=[])).start()
    yield b
    b.stop()


@pytest.fixture(scope="module")
def logged_in(sample_broker, tmp_path_factory):
    """A session logged in at the sample broker, shared by a test module:
    (api, notify, broker). Tests that use it leave it logged in."""
    api, notify = login_session(sample_broker.trade_front, tmp_path_factory.mktemp("logged_in"))
    wait_logged_in(api)
    yield api, notify, sample_broker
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
