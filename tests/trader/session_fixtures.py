"""Fixtures and helpers of the trading-session tests: simulated brokers,
sessions, and a way to stop a session's workers so its channels can be read.
Test modules import the fixtures they use from here."""

import json
import socket
import time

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


# The sample scenario's one user, as its broker checks it.
SAMPLE_LOGIN = dict(user_id="100001", Password="sim-pass", AppID="client_orvane_1.0", AuthCode="SIMAUTHCODE00001")


def sample_scenario(**changes):
    """The sample scenario as a dict, with top-level keys replaced."""
    with open(SAMPLE_SCENARIO, encoding="utf-8") as f:
        scenario = json.load(f)
    scenario.update(changes)
    return scenario


@pytest.fixture(scope="module")
def broker():
    """The sample scenario's broker, accepting every user and password:
    sessions connect to it and log in."""
    b = SimBroker(sample_scenario(users=[])).start()
    yield b
    b.stop()


@pytest.fixture(scope="module")
def sample_broker():
    """The sample scenario's broker as it stands, checking its user's
    AppID, AuthCode and password (SAMPLE_LOGIN)."""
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


def new_session(front, base, broker_id="9999", user_id="100001", password="pw", **kw):
    args = dict(AuthCode="0000000000000000", TradeFrontAddr=front, Reqqueue=ThreadChan(), Orderqueue=ThreadChan(),
                flowfile=str(base))
    args.update(kw)
    return f.TraderApi(broker_id, user_id, password, **args)


def default_limits():
    """A dict of the default flow-control limits of its own: a login rewrites the
    limits it is given, and the constructor's shared default must stay as the
    other tests expect it."""
    return {"Session": 6, "ReqQry": 1, "OrderInsert": 6, "OrderAction": 6, "order_exe": 10, "ex_order_exe": 10}


def login_session(front, base, **kw):
    """A session with the sample user's credentials, every Notify channel and
    limits of its own; returns (api, notify)."""
    notify = {k: ThreadChan() for k in ("rtn_queue", "quote_queue", "ans_queue", "ans_order_queue")}
    login = dict(SAMPLE_LOGIN)
    user_id = login.pop("user_id")
    args = dict(login, Notify=notify, _FTDmaxsize=default_limits())
    args.update(kw)
    password = args.pop("Password")
    api = new_session(front, base, user_id=user_id, password=password, **args)
    return api, notify


def wait_logged_in(api, timeout=30.0):
    """Waits for the session's initialisation to complete."""
    deadline = time.monotonic() + timeout
    while not api._is_login:
        assert time.monotonic() < deadline, "the session did not log in"
        time.sleep(0.05)
    with api.data_lock:  # init complete holds it until its pushes and the LoginNotice are out
        pass


@pytest.fixture(scope="module")
def logged_in(sample_broker, tmp_path_factory):
    """A session logged in at the sample broker, shared by a test module:
    (api, notify, broker). Tests that use it leave it logged in."""
    api, notify = login_session(sample_broker.trade_front, tmp_path_factory.mktemp("logged_in"))
    wait_logged_in(api)
    yield api, notify, sample_broker
    stop_workers(api)
    api.Release()


def stop_workers(api):
    """Posts the StopSentinel to every input-driven worker and waits for them,
    so nothing takes items from the session's channels afterwards."""
    sender = getattr(api, "sendreqqry", None)
    if sender is not None and sender.is_alive():
        # Queries not yet sent are dropped; one in flight is given up as at a
        # disconnection, before the response processor stops answering.
        api._sendReqQryqueue.clear()
        api._sendReqQryqueue.put(STOP)
        for _ in range(50):
            sender.join(0.1)
            if not sender.is_alive():
                break
            api._RoadOne.put("Disconnected")
    stopped = [sender] if sender is not None else []
    for thread_attr, channel_attr in WORKER_INPUTS.items():
        thread = getattr(api, thread_attr, None)
        if thread_attr != "sendreqqry" and thread is not None and thread.is_alive():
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
    """A session against the silent broker with its workers stopped. Its
    connect watchdog waits long enough not to shut it down meanwhile."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(f.TraderApi, "_connect_wait", 3600.0)
        api = new_session(silent_broker.trade_front, tmp_path_factory.mktemp("idle"))
        stop_workers(api)
        yield api
        api.Release()
