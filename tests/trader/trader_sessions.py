"""Helpers of the trading-session tests: sessions made and logged in, and a
way to stop a session's workers so its channels can be read."""

import json
import time
from types import SimpleNamespace

import orvane.libs.fxlink as f
from orvane.kelchannel import ThreadChan
from orvane.libs import thosttraderapi as td
from orvane.sim import SAMPLE_SCENARIO, SimBroker

from session_probes import drain, wait_until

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

# The sessions' default flow limits. A login rewrites the limits dict it was
# given, and the default one is shared by every later session of the process.
DEFAULT_LIMITS = {"Session": 6, "ReqQry": 1, "OrderInsert": 6, "OrderAction": 6, "order_exe": 10, "ex_order_exe": 10}

# For tests that do not look at the pacing: limits a login chain passes in a
# fraction of a second, and the front rates that keep them after the confirmation.
QUICK_LIMITS = dict(DEFAULT_LIMITS, Session=50, ReqQry=50)
QUICK_FRONT_INFO = {"FTDPkgFreq": 51, "QryFreq": 51}

# The sample scenario's one user, as its broker checks it.
SAMPLE_LOGIN = dict(user_id="100001", Password="sim-pass", AppID="client_orvane_1.0", AuthCode="SIMAUTHCODE00001")


def sample_scenario(**changes):
    """The sample scenario as a dict, with top-level keys replaced."""
    with open(SAMPLE_SCENARIO, encoding="utf-8") as f:
        scenario = json.load(f)
    scenario.update(changes)
    return scenario


def new_session(front, base, broker_id="9999", user_id="100001", password="pw", cls=None, **kw):
    """A session of TraderApi (or of `cls`) with its own command channels."""
    args = dict(AuthCode="0000000000000000", TradeFrontAddr=front, Reqqueue=ThreadChan(), Orderqueue=ThreadChan(),
                flowfile=str(base))
    args.update(kw)
    return (cls or f.TraderApi)(broker_id, user_id, password, **args)


def login_session(front, base, quick=False, **kw):
    """A session with the sample user's credentials, every Notify channel and
    limits of its own (a copy of the defaults, or of QUICK_LIMITS); returns
    (api, notify)."""
    notify = {k: ThreadChan() for k in ("rtn_queue", "quote_queue", "ans_queue", "ans_order_queue")}
    login = dict(SAMPLE_LOGIN)
    user_id = login.pop("user_id")
    args = dict(login, Notify=notify, _FTDmaxsize=dict(QUICK_LIMITS if quick else DEFAULT_LIMITS))
    args.update(kw)
    password = args.pop("Password")
    api = new_session(front, base, user_id=user_id, password=password, **args)
    return api, notify


def wait_logged_in(api, timeout=30.0):
    """Waits for the session's initialisation to complete."""
    wait_until(lambda: api._is_login, timeout, what="the session to log in")
    with api.data_lock:  # init complete holds it until its pushes and the LoginNotice are out
        pass


def scenario_session(scenario, base):
    """A broker of `scenario` and a session logged in at it quickly, with what
    the login pushed and answered drained: yields SimpleNamespace(api, notify,
    broker), then stops both (for a module fixture's `yield from`)."""
    broker = SimBroker(scenario).start()
    api, notify = login_session(broker.trade_front, base, quick=True)
    wait_logged_in(api)
    drain(notify["rtn_queue"])
    drain(notify["ans_queue"])
    yield SimpleNamespace(api=api, notify=notify, broker=broker)
    stop_workers(api)
    api.Release()
    broker.stop()


def hold_account_answers(broker):
    """The broker's account answers wait from now on until end_account_hold."""
    broker.set_fault("delays", {"ReqQryTradingAccount": 3600.0})


def end_account_hold(broker):
    """Sends the account answers held back (after the request for one has
    reached the broker); later ones are answered at once."""
    broker.clear_fault("delays")
    wait_until(broker.deliver_delayed, 20, what="a held account answer")


def ended_within(thread, seconds):
    """Whether `thread` ends within `seconds` from now."""
    start = time.monotonic()
    thread.join(seconds + 1.0)
    return not thread.is_alive() and time.monotonic() - start <= seconds


def stop_workers(api):
    """Posts the StopSentinel to every input-driven worker and waits for them,
    so nothing takes items from the session's channels afterwards."""
    sender = getattr(api, "sendreqqry", None)
    if sender is not None and sender.is_alive():
        # Queries not yet sent are dropped; one in flight is given up as at a
        # disconnection, before the response processor stops answering. A step
        # of the login chain that a Disconnected post cuts short is not tried
        # again: its retries, each after a pause, would outlast the joins below
        # (and a retry sent just as the next post comes is cut short again).
        if hasattr(type(api), "_retry_limit"):
            api._retry_limit = 0
        api._sendReqQryqueue.clear()
        api._sendReqQryqueue.put(STOP)
        for _ in range(50):
            sender.join(0.1)
            if not sender.is_alive():
                break
            api._RoadOne.put("Disconnected")
    stopped = [("sendreqqry", sender)] if sender is not None else []
    for thread_attr, channel_attr in WORKER_INPUTS.items():
        thread = getattr(api, thread_attr, None)
        if thread_attr != "sendreqqry" and thread is not None and thread.is_alive():
            getattr(api, channel_attr).put(STOP)
            stopped.append((thread_attr, thread))
    for thread_attr, thread in stopped:
        thread.join(5)
        assert not thread.is_alive(), f"{thread_attr} still running"


def structure(name, **values):
    """A structure of the trader binding ("CThostFtdc" + name) holding `values`."""
    s = getattr(td, "CThostFtdc" + name)()
    for k, v in values.items():
        setattr(s, k, v)
    return s


def order(**more):
    """An order command's record: a limit order opening rb2705 at 3000."""
    o = {"InstrumentID": "rb2705", "ExchangeID": "SHFE", "Direction": "Buy", "Offset": "Open", "Volume": 1,
         "LimitPrice": 3000.0, "advanced": None, "HedgeFlag": "1", "OrderMemo": ""}
    o.update(more)
    return o
