"""Fixtures of the simulated-broker tests: a broker of a test's own, and logged-in clients."""

import pytest

from orvane.sim import SAMPLE_SCENARIO, SimBroker

from .clients import BROKER_ID, USER, TraderClient


@pytest.fixture
def fresh_broker():
    """A broker of its own for a test that changes the books or the faults."""
    b = SimBroker(SAMPLE_SCENARIO).start()
    yield b
    b.stop()


@pytest.fixture
def make_client():
    """Factory of logged-in trader clients (`make_client(broker, login=True)`), released afterwards."""
    made = []

    def make(b, login=True):
        c = TraderClient(b.trade_front)
        made.append(c)
        if login:
            answer = c.login()
            assert answer.args[1]["ErrorID"] == 0
            c.session_id = answer.args[0]["SessionID"]
            c.front_id = answer.args[0]["FrontID"]
            c.ask("ReqSettlementInfoConfirm", BrokerID=BROKER_ID, InvestorID=USER)
        return c

    yield make
    for c in made:
        c.release()
