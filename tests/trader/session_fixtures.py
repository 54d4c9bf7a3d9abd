"""Fixtures and helpers of the trading-session tests: simulated brokers,
sessions, and a way to stop a session's workers so its channels can be read.
Test modules import the fixtures they use from here."""

import socket

import pytest

import orvane.libs.fxlink as f
from orvane.kelchannel import ThreadChan
from orvane.sim import SAMPLE_SCENARIO, SimBroker

STOP = "exception"

# Worker thread attribute -> its input channel attribute.
WORKER_INPUTS = {
    "sendreqqry": "_sendReqQryqueue",
    "sendrsp": "_sendOnRspqueue",
    "sendreqqry_order": "_sendReqQryqueue_order",
    "sendOnRtnOrder": "_OnRtnOrderqueue",
    "sendOnRtnTrade": "_OnRtnTradequeue",
    "newquote": "_quote_queue",
    "reqoperation": "_Reqqueue",
    "orderoperation": "_Orderqueue",
    "savedata": "_save_data_queue",
}


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.fixture(scope="module")
def broker():
    """The sample scenario's broker: sessions connect to it."""
    b = SimBroker(SAMPLE_SCENARIO).start()
    yield b
    b.stop()


@pytest.fixture(scope="module")
def silent_broker():
    """A broker whose trade front accepts TCP but never greets: sessions are
    constructed, and no callback ever comes from the CTP library."""
    b = SimBroker({"faults": {"never_connect": ["td"]}}).start()
    yield b
    b.stop()


def new_session(front, base, broker_id="9999", user_id="100001", **kw):
    args = dict(AuthCode="0000000000000000", TradeFrontAddr=front, Reqqueue=ThreadChan(), Orderqueue=ThreadChan(),
                flowfile=str(base))
    args.update(kw)
    return f.TraderApi(broker_id, user_id, "pw", **args)


def stop_workers(api):
    """Posts the StopSentinel to every input-driven worker and waits for them,
    so nothing takes items from the session's channels afterwards."""
    stopped = []
    for thread_attr, channel_attr in WORKER_INPUTS.items():
        thread = getattr(api, thread_attr, None)
        if thread is not None and thread.is_alive():
            getattr(api, channel_attr).put(STOP)
            stopped.append(thread)
    for thread in stopped:
        thread.join(5)
        assert not thread.is_alive(), thread


def drain(channel):
    items = []
    while not channel.empty():
        items.append(channel.get_nowait())
    return items


@pytest.fixture(scope="module")
def idle_session(silent_broker, tmp_path_factory):
    """A session against the silent broker with its workers stopped."""
    api = new_session(silent_broker.trade_front, tmp_path_factory.mktemp("idle"))
    stop_workers(api)
    yield api
    api.Release()
