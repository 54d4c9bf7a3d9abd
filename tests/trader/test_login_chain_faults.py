"""The login chain under the simulated broker's faults at each of its steps:
a refused send, an error answer, an empty answer, once or for good. Every
case ends logged in with books that match the broker, or with the line that
says initialisation cannot complete; never silent, never stuck. Also the
corrupt instrument caches, which end in a login by query."""

import os
import time

import pytest

import orvane.libs.fxlink as f
from orvane.sim import SimBroker
from session_probes import log_text
from trader_sessions import QUICK_FRONT_INFO, login_session, sample_scenario, stop_workers
GAVE_UP = " -初始化无法完成:"
ERROR = {"ErrorID": 90, "ErrorMsg": "查询失败"}

# The chain's steps in the order they are sent, with the book each one loads.
STEPS = ["ReqAuthenticate", "ReqUserLogin", "ReqSettlementInfoConfirm", "ReqQryInstrument", "ReqQryOrder",
         "ReqQryTrade", "ReqQryInvestorPosition", "ReqQryInvestorPositionCombineDetail",
         "ReqQryInvestorPositionDetail", "ReqQryTradingAccount"]
BOOK_OF = {"ReqQryOrder": "_OrderDict", "ReqQryTrade": "_TradeDict",
           "ReqQryInvestorPosition": "_PositionDict", "ReqQryInvestorPositionCombineDetail": "_PositionCombineDetailDict",
           "ReqQryInvestorPositionDetail": "_PositionDetailDict", "ReqQryTradingAccount": "_AccountDict"}


@pytest.fixture(scope="module")
def broker():
    b = SimBroker(sample_scenario(front_info=QUICK_FRONT_INFO)).start()
    yield b
    b.stop()


@pytest.fixture
def quick_retries(monkeypatch):
    monkeypatch.setattr(f.TraderApi, "_retry_pause", 0.05)
    monkeypatch.setattr(f.TraderApi, "_retry_limit", 2)


def outcome(api, timeout=20.0):
    """'logged in' or 'gave up', whichever comes first; fails when neither does."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if api._is_login:
            with api.data_lock:
                return "logged in"
        if GAVE_UP in log_text(api):
            return "gave up"
        time.sleep(0.05)
    raise AssertionError("the session neither logged in nor said why it cannot: stuck")


def books_match(api, broker, empty=None):
    """The books loaded at the login agree with the broker (`empty`: the book an empty answer left empty)."""
    want = {"_OrderDict": len(broker.orders()), "_TradeDict": len(broker.trades()),
            "_PositionDetailDict": len(broker.position_details()),
            "_PositionCombineDetailDict": len(broker.combine_details())}
    for book, count in want.items():
        assert len(getattr(api, book)) == (0 if book == empty else count), book
    assert len(api._ProductPropertyDict) == len(broker.scenario["instruments"])
    if empty != "_AccountDict":
        assert api._AccountDict["Balance"] == broker.account()["Balance"]


def instrument_pushes(notify):
    """The sizes of the instruments pushes so far, in order."""
    sizes = []
    while not notify["rtn_queue"].empty():
        item = notify["rtn_queue"].get_nowait()
        if "instruments" in item:
            sizes.append(len(item["instruments"]))
    return sizes


def run_case(broker, tmp_path, faults):
    broker.clear_requests()
    for name, value in faults.items():
        broker.set_fault(name, value)
    api, notify = login_session(broker.trade_front, tmp_path, quick=True)
    try:
        result = outcome(api)
        if result == "gave up":
            time.sleep(0.2)  # nothing more may come of this chain
        return api, notify, result, log_text(api)
    finally:
        broker.clear_fault()
        stop_workers(api)
        api.Release()


CASES = []
for step in STEPS:
    CASES += [(step, "refused once", {"send_codes": {step: {"code": -3, "times": 1}}}, "logged in"),
              (step, "refused for good", {"send_codes": {step: -2}}, "gave up")]
    if step not in ("ReqAuthenticate", "ReqUserLogin"):  # refused logins end the process (test_login_console)
        CASES += [(step, "error once", {"error_answers": {step: dict(ERROR, times=1)}}, "logged in"),
                  (step, "error for good", {"error_answers": {step: ERROR}}, "gave up"),
                  (step, "empty", {"empty_answers": {step: 1}}, "logged in")]
CASES.append(("ReqQryInstrument", "empty for good", {"empty_answers": ["ReqQryInstrument"]}, "gave up"))


@pytest.mark.parametrize("step, fault, faults, expected", CASES, ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_a_fault_at_a_step_of_the_chain(broker, tmp_path, quick_retries, step, fault, faults, expected):
    api, notify, result, log = run_case(broker, tmp_path, faults)
    assert result == expected, log[-2000:]
    names = [r.name for r in broker.requests]
    if result == "logged in":
        empty = BOOK_OF.get(step) if fault == "empty" else None
        books_match(api, broker, empty=empty)
        assert notify["ans_queue"].get(timeout=5) is True
        if fault != "empty" or step == "ReqQryInstrument":
            assert log.count("次重试(共2次)") == 1, log[-2000:]  # the one failure was retried once, and logged
            assert names.count(step) == (1 if fault == "refused once" else 2)
    else:
        # Retried the limit, then the chain stopped there: nothing behind the step was sent.
        assert log.count("次重试(共2次)") == 2 and log.count(GAVE_UP) == 1
        assert not api._is_login and notify["ans_queue"].empty()
        later = STEPS[STEPS.index(step) + 1:]
        assert not any(n in later for n in names), names
        if fault == "refused for good":
            assert step not in names
        else:
            assert names.count(step) == 3
    if step == "ReqQryInstrument" and fault.startswith("empty"):
        # Each empty answer still rebuilds the table and pushes it; only the chain waits for instruments.
        full = len(broker.scenario["instruments"])
        assert instrument_pushes(notify) == ([0, full] if result == "logged in" else [0, 0, 0])


def test_a_reconnection_after_giving_up_starts_the_chain_afresh(broker, tmp_path, quick_retries):
    broker.clear_requests()
    broker.set_fault("error_answers", {"ReqQryOrder": ERROR})
    api, notify = login_session(broker.trade_front, tmp_path, quick=True)
    try:
        assert outcome(api) == "gave up"
        broker.clear_fault()
        broker.disconnect()
        deadline = time.monotonic() + 20
        while not api._is_login:
            assert time.monotonic() < deadline, log_text(api)[-2000:]
            time.sleep(0.05)
        with api.data_lock:
            books_match(api, broker)
        assert notify["ans_queue"].get(timeout=5) is True
    finally:
        broker.clear_fault()
        stop_workers(api)
        api.Release()


def cut_in_a_row(good):
    last_row = good.rindex("\n", 0, len(good) - 1)
    return good[:last_row + 20]


def duplicated_column(good):
    lines = good.splitlines()
    first = lines[0].split(",")[0]
    return "\n".join(f"{line},{line.split(',')[0]}" if i else f"{line},{first}" for i, line in enumerate(lines)) + "\n"


def text_in_a_number_column(good):
    header, first, *rest = good.splitlines()
    fields = first.split(",")
    fields[header.split(",").index("VolumeMultiple")] = "ten"
    return "\n".join([header, ",".join(fields), *rest]) + "\n"


CORRUPT_CACHES = {"a row cut in the middle": cut_in_a_row, "a duplicated column": duplicated_column,
                  "text in a number column": text_in_a_number_column}


@pytest.fixture(scope="module")
def good_cache(broker, tmp_path_factory):
    """ProductProperty.csv as a login writes it."""
    base = tmp_path_factory.mktemp("cache")
    api, _ = login_session(broker.trade_front, base, quick=True)
    try:
        assert outcome(api) == "logged in"
        with open(os.path.join(api._logfile, "ProductProperty.csv"), encoding="utf-8") as f_in:
            return f_in.read()
    finally:
        stop_workers(api)
        api.Release()


@pytest.mark.parametrize("fault", list(CORRUPT_CACHES))
def test_a_corrupt_instrument_cache_ends_in_a_login_by_query(broker, tmp_path, good_cache, fault):
    corrupt = CORRUPT_CACHES[fault](good_cache)
    assert corrupt != good_cache
    logdir = tmp_path / "logs" / "9999" / "100001"
    os.makedirs(logdir)
    (logdir / "ProductProperty.csv").write_text(corrupt, encoding="utf-8")
    broker.clear_requests()
    api, notify = login_session(broker.trade_front, tmp_path, quick=True)
    try:
        assert outcome(api) == "logged in"
        books_match(api, broker)
        assert "ReqQryInstrument" in [r.name for r in broker.requests]
        assert " -本地读取合约属性失败,重新请求,错误原因:\n" in log_text(api)
        assert (logdir / "ProductProperty.csv.bad").read_text(encoding="utf-8") == corrupt
        assert (logdir / "ProductProperty.csv").read_text(encoding="utf-8") != corrupt  # rewritten by the query
    finally:
        stop_workers(api)
        api.Release()
