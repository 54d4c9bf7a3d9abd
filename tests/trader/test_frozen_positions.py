"""Frozen positions over the orders of a scenario (another session's orders,
loaded by the login's order query): the exchanges' today and history flags,
direct and reversed counting on a combination's legs, the statuses that
count nothing, the frame form's narrower rules, an order just sent, and the
volume freed once the broker has cancelled a resting close order."""

import time

import pytest

from rate_fixtures import LoggedIn, rate_scenario, scenario_order
from trader_sessions import wait_logged_in

ORDERS = [
    scenario_order(11, "a2705", "DCE", "1", "1", 3, 4300.0),                    # DCE close of 3 lots
    scenario_order(12, "cu2702", "SHFE", "0", "3", 2, 75000.0),                 # SHFE close today
    scenario_order(13, "cu2702", "SHFE", "0", "4", 1, 75000.0),                 # SHFE close yesterday
    scenario_order(14, "cu2702", "SHFE", "0", "5", 1, 75000.0),                 # counts as today's
    scenario_order(15, "SP a2705&a2709", "DCE", "1", "1", 1, 80.0),             # combination, sell close
    scenario_order(16, "a2709", "DCE", "0", "1", 3, 4000.0, "1", traded=1),    # partly traded: 2 left
    scenario_order(17, "a2709", "DCE", "0", "1", 4, 4000.0, "0", traded=4),    # all traded
    scenario_order(18, "a2709", "DCE", "0", "1", 4, 4000.0, "2", traded=1),    # no longer queueing
    scenario_order(19, "a2709", "DCE", "0", "1", 4, 4000.0, "4"),
    scenario_order(20, "a2709", "DCE", "0", "1", 4, 4000.0, "5"),              # cancelled
    scenario_order(21, "a2705", "DCE", "0", "0", 1, 4000.0),                    # an open
]


@pytest.fixture(scope="module")
def s(tmp_path_factory):
    sc = rate_scenario()
    sc["orders"] += ORDERS
    session = LoggedIn(sc, tmp_path_factory.mktemp("frozen_pos"))
    yield session
    session.close()


def frozen(short_today=0, long_today=0, short_his=0, long_his=0):
    return {"short_frozen_today": short_today, "long_frozen_today": long_today, "short_frozen_his": short_his,
            "long_frozen_his": long_his}


CASES = [
    # query, FrozenPosition of get_frozen_pos, of get_frozen_pos2
    ("a2705", frozen(long_today=4), frozen(long_today=3)),  # its own close and the combination's (same first leg)
    ("a2709", frozen(short_today=3), frozen(short_today=2)),  # the combination counted reversed (second leg)
    ("SP a2705&a2709", frozen(long_today=6), frozen(long_today=1)),  # both legs' closes: a2709's reversed
    ("cu2702", frozen(short_today=3, short_his=1), frozen(short_today=2, short_his=1)),  # "5" today only here
    ("rb2705", frozen(), frozen()),  # an open order only
    ("m2705", frozen(), frozen()),
]


@pytest.mark.parametrize("iid, expected, by_frame", CASES, ids=[c[0] for c in CASES])
def test_frozen_positions(s, iid, expected, by_frame):
    got = s.api.get_frozen_pos(iid)
    assert got == expected and list(got) == list(expected)
    assert s.api.get_frozen_pos2(InstrumentID=iid) == by_frame


def test_new_order_counts_at_once_and_a_cancelled_one_frees_its_volume(s):
    api, broker = s.api, s.broker
    sent = {"InstrumentID": "rb2705", "ExchangeID": "SHFE", "Direction": "Sell", "Offset": "CloseYesterday",
            "Volume": 1, "LimitPrice": 3700.0, "advanced": None, "HedgeFlag": "1", "OrderMemo": ""}
    # The broker's returns of the order wait until the local record has been read.
    with broker.hold_returns("rb2705") as held:
        ok, _ = api._blocking_request("ReqOrderInsert", sent)
        assert ok is True and api._OrderDict[sent["order_id"]]["OrderStatus"] == "a"
        assert api.get_frozen_pos("rb2705") == frozen(long_his=1)
        assert api.get_frozen_pos2("rb2705") == frozen()  # the frame is as of its last rebuild
        assert held.wait(1)

    cancel = {"order_id": "1_1000_11", "InstrumentID": "a2705", "ExchangeID": "DCE",
              "OrderSysID": ORDERS[0]["OrderSysID"], "OrderMemo": ""}
    assert api._blocking_request("ReqOrderAction", cancel)[0] is True
    deadline = time.monotonic() + 10
    while next(o for o in broker.orders() if o["OrderRef"] == "11")["OrderStatus"] != "5":
        assert time.monotonic() < deadline
        time.sleep(0.05)
    # The session's order book follows the broker's (here: its orders reloaded after a reconnection).
    broker.clear_requests()
    broker.disconnect()
    deadline = time.monotonic() + 30
    while api._is_login or not broker.requests_named("ReqQryOrder"):
        assert time.monotonic() < deadline, "no new login"
        time.sleep(0.05)
    wait_logged_in(api)
    assert api._OrderDict["1_1000_11"]["OrderStatus"] == "5"
    assert api.get_frozen_pos("a2705") == frozen(long_today=1)
