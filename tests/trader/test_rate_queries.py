"""The rate getters against the simulated broker: the rate cache, one query
per product, the defaults without a query, the option getters, the broker's
failures (zeros cached only for what the broker answered), callers on two
threads, the client commands, and a getter still waiting when a session
that never connected shuts down. One logged-in session serves the file; the
test that drops the connection runs last."""

import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from rate_fixtures import LoggedIn, rate_scenario
from session_probes import log_text
from session_probes import drain
from trader_sessions import wait_logged_in

MARGIN_KEYS = ["LongMarginRatioByMoney", "ShortMarginRatioByMoney", "LongMarginRatioByVolume",
               "ShortMarginRatioByVolume", "LongMarginRatio", "ShortMarginRatio"]
COMMISSION_KEYS = ["OpenRatioByMoney", "OpenRatioByVolume", "CloseRatioByMoney", "CloseRatioByVolume",
                   "CloseTodayRatioByMoney", "CloseTodayRatioByVolume"]
OPTION_COST_KEYS = ["FixedMargin", "MiniMargin", "Royalty", "ExchFixedMargin", "ExchMiniMargin"]
OPTION_COMMISSION_KEYS = COMMISSION_KEYS + ["StrikeRatioByMoney", "StrikeRatioByVolume"]


@pytest.fixture(scope="module")
def s(tmp_path_factory):
    session = LoggedIn(rate_scenario(), tmp_path_factory.mktemp("rates"))
    yield session
    session.close()


def record(s, iid):
    return s.api._ProductPropertyDict[iid]


def test_rates_of_an_uncovered_product_are_queried_once(s):
    api, broker = s.api, s.broker
    assert "LongMarginRatioByMoney" not in record(s, "m2705") and "LongMarginRatioByMoney" not in record(s, "m2709")
    broker.clear_requests()

    rates = api.get_symbol_marginrate("m2705")
    assert list(rates) == MARGIN_KEYS
    assert list(rates.values()) == [0.1, 0.1, 0.0, 0.0, 0.08, 0.08]  # the product's rates, the instrument's ratios
    sent = s.requests("ReqQryInstrumentMarginRate")
    assert [r.fields["InstrumentID"] for r in sent] == ["m2705"] and sent[0].fields["HedgeFlag"] == "1"

    # The per-product answer cached the other instrument of the product too.
    assert api.get_symbol_marginrate("m2709") == rates and len(s.requests("ReqQryInstrumentMarginRate")) == 1
    rates["LongMarginRatioByMoney"] = 9.0  # the caller's own dict
    assert record(s, "m2705")["LongMarginRatioByMoney"] == 0.1

    # Not cached and no blocking: integer zeros, nothing sent, nothing cached.
    zeros = api.get_symbol_commission("m2709", block=False)
    assert list(zeros) == COMMISSION_KEYS and all(v == 0 and type(v) is int for v in zeros.values())
    assert "OpenRatioByMoney" not in record(s, "m2709")
    margin = api.get_symbol_marginrate("c2705", False)
    assert list(margin.values()) == [0, 0, 0, 0, 0.08, 0.08]
    for getter in (api.get_symbol_marginrate, api.get_symbol_commission, api.get_option_commission):
        for iid in ("zz999", ""):
            with pytest.raises(KeyError):
                getter(iid)
    assert [r.name for r in broker.requests] == ["ReqQryInstrumentMarginRate"]

    # A marker holding 0, NaN or None counts as cached.
    for value in (0, float("nan"), None):
        with api.data_lock:
            record(s, "jd2709")["OpenRatioByMoney"] = value
            record(s, "jd2709").update({k: 7 for k in COMMISSION_KEYS[1:]})
        got = api.get_symbol_commission("jd2709")
        assert list(got)[1:] == COMMISSION_KEYS[1:] and list(got.values())[1:] == [7] * 5
    assert [r.name for r in broker.requests] == ["ReqQryInstrumentMarginRate"]


def test_option_getters(s):
    api, broker = s.api, s.broker
    broker.clear_requests()
    # Held options are cached by the login; the six MarginRates keys are 0 in the option form.
    held = api.get_option_marginrate("m2705-C-3000", 90.0)
    assert list(held) == OPTION_COST_KEYS + MARGIN_KEYS
    assert list(held.values())[:2] == [2200.0, 1600.0] and list(held.values())[5:] == [0] * 6

    # An unheld option: one query, whatever prices later calls give.
    first = api.get_option_marginrate("m2705-C-3100", 80.0, UnderlyingPrice=3050.0, HedgeFlag="1")
    assert [first[k] for k in OPTION_COST_KEYS] == [2100.0, 1550.0, 800.0, 1900.0, 1450.0]
    assert api.get_option_marginrate("m2705-C-3100", 120.0) == first
    sent = s.requests("ReqQryOptionInstrTradeCost")
    assert len(sent) == 1 and sent[0].fields["InputPrice"] == 80.0 and sent[0].fields["UnderlyingPrice"] == 3050.0
    assert len(broker.requests) == 1

    # No costs at the broker: the empty answer caches the whole eleven-key result, so the
    # record's margin rates and ratios are 0 and the futures getter answers zeros from the cache.
    zeros = api.get_option_marginrate("m2705-P-2900", 10.0)
    assert list(zeros.values()) == [0] * 11
    rec = record(s, "m2705-P-2900")
    assert all(rec[k] == 0 for k in MARGIN_KEYS + OPTION_COST_KEYS)
    assert " -查询期权m2705-P-2900保证金超时或其他错误,请检查网络\n" in log_text(api)
    assert list(api.get_symbol_marginrate("m2705-P-2900").values()) == [0] * 6
    assert len(broker.requests) == 2

    # Commission rates of a futures query reached the option, the strike rates did not.
    with api.data_lock:
        rec = record(s, "m2705-C-3100")
        del rec["StrikeRatioByMoney"], rec["StrikeRatioByVolume"]
    rates = api.get_option_commission("m2705-C-3100")
    assert list(rates) == OPTION_COMMISSION_KEYS and rates["StrikeRatioByVolume"] == 1.0
    assert [r.name for r in broker.requests][-1] == "ReqQryOptionInstrCommRate"

    with pytest.raises(KeyError):
        api.get_option_marginrate("zz999", 1.0)


FAILURES = [
    # fault, its value, the getter's instrument, and whether zeros are cached afterwards
    ("empty_answers", ["ReqQryInstrumentCommissionRate"], "c2705", True),
    ("error_answers", {"ReqQryInstrumentCommissionRate": {"ErrorID": 90, "ErrorMsg": "查询未就绪"}}, "c2709", True),
    ("send_codes", {"ReqQryInstrumentCommissionRate": -3}, "cs2705", False),
]


@pytest.mark.parametrize("fault, value, iid, cached", FAILURES, ids=[f[0] for f in FAILURES])
def test_failed_queries(s, fault, value, iid, cached):
    api, broker = s.api, s.broker
    broker.clear_requests()
    broker.set_fault(fault, value)
    try:
        got = api.get_symbol_commission(iid)
    finally:
        broker.clear_fault(fault)
    assert got == dict.fromkeys(COMMISSION_KEYS, 0)
    assert f" -查询合约{iid}手续费率超时或其他错误,请检查网络\n" in log_text(api)
    assert ("OpenRatioByMoney" in record(s, iid)) is cached
    again = api.get_symbol_commission(iid)
    sent = s.requests("ReqQryInstrumentCommissionRate")
    if cached:
        assert again == got and len(sent) == 1  # from the cache, nothing more sent
    else:
        assert len(sent) == 1 and again["OpenRatioByVolume"] == 1.5  # queried again (the refused send never left)


def test_two_threads_get_their_own_rates(s):
    api = s.api
    got = {}

    def ask(iid):
        got[iid] = api.get_symbol_marginrate(iid)

    threads = [threading.Thread(target=ask, args=(iid,)) for iid in ("jd2705", "cs2705")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert [got["jd2705"][k] for k in MARGIN_KEYS[:4]] == [0.09, 0.095, 0.0, 0.0]
    assert [got["cs2705"][k] for k in MARGIN_KEYS[:4]] == [0.08, 0.085, 1.0, 0.0]
    assert record(s, "jd2709")["ShortMarginRatioByMoney"] == 0.095  # its product's answer, not the other one
    assert "LongMarginRatioByMoney" not in record(s, "c2705")


def test_commands_answer_what_the_methods_return(s):
    api, notify = s.api, s.notify
    drain(notify["ans_queue"])
    commands = [
        ("get_symbol_marginrate", {"InstrumentID": "rb2705"}, lambda: api.get_symbol_marginrate("rb2705")),
        ("get_symbol_commission", {"InstrumentID": "a2705"}, lambda: api.get_symbol_commission("a2705")),
        ("get_option_marginrate",
         {"InstrumentID": "m2705-P-3000", "InputPrice": 45.0, "UnderlyingPrice": 0, "HedgeFlag": "1"},
         lambda: api.get_option_marginrate("m2705-P-3000", 45.0)),
        ("get_option_commission", {"InstrumentID": "m2705-P-3000"}, lambda: api.get_option_commission("m2705-P-3000")),
        ("get_option_magin", {"InstrumentID": "m2705-C-3000", "InputPrice": 96.0, "UnderlyingPrice": 0,
                              "HedgeFlag": "1"}, lambda: api.get_option_magin("m2705-C-3000", 96.0)),
        ("get_quote", {"InstrumentID": "rb2705"}, lambda: api.get_quote({"InstrumentID": "rb2705"})),
        ("get_market_data", {"InstrumentID": "cu2702"}, lambda: api.get_market_data({"InstrumentID": "cu2702"})),
        ("get_account_ctp", {}, lambda: api.get_account_ctp({})),
        ("get_frozen_pos", {"InstrumentID": "rb2705"}, lambda: api.get_frozen_pos("rb2705")),
        ("get_frozen_margin", {"InstrumentID": ""}, lambda: api.get_frozen_margin("", block=True)),
        ("get_trade_commission", {"InstrumentID": "IF2703", "TradeID": ""},
         lambda: api.get_trade_commission("IF2703", "", block=True)),
    ]
    for n, (name, args, direct) in enumerate(commands):
        api._Reqqueue.put(dict(args, reqfuncname=name, ReqID=n))
        answer = notify["ans_queue"].get(timeout=30)
        expected = direct()
        assert answer == {n: expected, "return": True}, name


def test_connection_dropped_with_the_query_in_flight(s):
    api, broker = s.api, s.broker
    broker.clear_requests()
    broker.set_fault("drop_after_requests", {"count": 1})
    got = api.get_symbol_commission("jd2705")
    assert got == dict.fromkeys(COMMISSION_KEYS, 0)
    assert " -查询合约jd2705手续费率超时或其他错误,请检查网络\n" in log_text(api)
    assert "OpenRatioByMoney" not in record(s, "jd2705")
    deadline = time.monotonic() + 30
    while api._is_login or not broker.requests_named("ReqUserLogin"):
        assert time.monotonic() < deadline, "no new login"
        time.sleep(0.05)
    wait_logged_in(api)
    assert api.get_symbol_commission("jd2705")["OpenRatioByMoney"] == 0.00015  # queried again
    assert [r.fields["InstrumentID"] for r in s.requests("ReqQryInstrumentCommissionRate")][-1] == "jd2705"


NEVER_CONNECTS = """
import sys, threading
sys.path[:0] = [{tests!r}, {root!r}]
import orvane.libs.fxlink as f
from orvane.kelchannel import ThreadChan
from orvane.sim import SimBroker
from trader_sessions import STOP, new_session, stop_workers

broker = SimBroker({{"faults": {{"never_connect": ["td"]}}}}).start()
f.TraderApi._connect_wait = 2.0
death = ThreadChan()
api = new_session(broker.trade_front, {base!r}, OVexception_queue=death)
api._sendReqQryqueue.put(STOP)  # nothing is sent: every query waits for its outcome
api.sendreqqry.join(5)
api._ProductPropertyDict["x2705"] = {{"InstrumentID": "x2705", "ProductClass": "1", "LongMarginRatio": 0.1,
                                      "ShortMarginRatio": 0.12, "VolumeMultiple": 10}}
got = {{}}
calls = {{"margin": lambda: api.get_symbol_marginrate("x2705"),
          "quote": lambda: api.get_quote({{"InstrumentID": "x2705"}}),
          "account": lambda: api.get_account_ctp({{}})}}
threads = [threading.Thread(target=lambda k=k: got.__setitem__(k, calls[k]()), daemon=True) for k in calls]
for t in threads:
    t.start()
assert death.get(timeout=20) == "exception"
for t in threads:
    t.join(10)
cached = "LongMarginRatioByMoney" in api._ProductPropertyDict["x2705"]
later = api.get_symbol_marginrate("x2705")  # after the shutdown: at once, uncached
api._flush_log()
log = open(sorted(__import__("glob").glob(api._logfile + "/*.txt"))[-1], encoding="utf-8").read()
sys.stdout.write("RESULT " + repr((got["margin"], got["quote"], got["account"], cached, later, log)) + "\\n")
stop_workers(api)  # the workers the shutdown leaves running
broker.stop()
"""


def test_getter_waiting_at_the_shutdown(tmp_path):
    tests = str(Path(__file__).parent)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(NEVER_CONNECTS.format(tests=tests, root=str(Path(tests).parent),
                                                                                       base=str(tmp_path)))],
                          capture_output=True, text=True, timeout=90)
    assert done.returncode == 0, done.stderr
    # One write of one line: the shutdown's own prints may still come around it.
    margin, quote, account, cached, later, log = eval(done.stdout.split("RESULT ", 1)[1].split("\n", 1)[0])
    defaults = dict.fromkeys(MARGIN_KEYS[:4], 0) | {"LongMarginRatio": 0.1, "ShortMarginRatio": 0.12}
    assert margin == later == defaults and (quote, account, cached) == (None, None, False)
    assert log.count(" -查询合约x2705保证金率超时或其他错误,请检查网络\n") == 2
    assert " -查询合约行情快照超时或其他错误,参数:{'InstrumentID': 'x2705', 'wait_return': True" in log
    assert " -查询资金账户超时或其他错误,参数:{'wait_return': True" in log
