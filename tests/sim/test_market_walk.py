"""The moving market: a seeded random walk of the quoted instruments, in-process and from the command."""

import json
import math
import os
import subprocess
import sys
import time

import pytest

import orvane
from orvane.sim import SAMPLE_SCENARIO, SimBroker
from orvane.sim.walk import EMPTY_PRICE, MarketWalk

from .clients import MdClient

LEVELS = range(1, 6)


def _on_tick(price, tick):
    return abs(price / tick - round(price / tick)) < 1e-6


def _tight_scenario():
    """The sample with rb2705's limits two ticks either side of its last price, so the walk meets them."""
    with open(SAMPLE_SCENARIO, encoding="utf-8") as f:
        sc = json.load(f)
    for q in sc["quotes"]:
        if q["InstrumentID"] == "rb2705":
            q["UpperLimitPrice"], q["LowerLimitPrice"] = q["LastPrice"] + 2, q["LastPrice"] - 2
    return sc


def _walk(scenario, seed, rate=2.0, only=None):
    b = SimBroker(scenario)
    return b, MarketWalk(b.market.quotes, b.books.instruments, rate, seed, only)


def _path(walk, count):
    return [[(q["InstrumentID"], q["LastPrice"], q["Volume"], q["BidPrice1"], q["AskPrice1"], q["AskVolume3"])
             for q in step] for step in walk.steps(count)]


def test_prices_move_on_the_tick_grid_inside_the_limits_with_a_book_that_limit_orders_cross():
    b, walk = _walk(_tight_scenario(), seed=11)
    assert "SP a2705&a2709" not in walk.instruments and "rb2705" in walk.instruments
    last_volume, seen, at_limit = {}, {}, set()
    for step in walk.steps(1500):
        assert [q["InstrumentID"] for q in step] == walk.instruments
        for q in step:
            iid = q["InstrumentID"]
            start = b.market.get(iid)
            tick = b.books.instruments[iid]["PriceTick"]
            upper, lower, last = start["UpperLimitPrice"], start["LowerLimitPrice"], q["LastPrice"]
            assert _on_tick(last, tick) and lower - 1e-9 <= last <= upper + 1e-9, (iid, last)
            assert q["Volume"] > last_volume.get(iid, start["Volume"])  # every quote is a new tick
            last_volume[iid] = q["Volume"]
            assert q["LowestPrice"] <= last <= q["HighestPrice"]
            asks = [(q[f"AskPrice{n}"], q[f"AskVolume{n}"]) for n in LEVELS]
            bids = [(q[f"BidPrice{n}"], q[f"BidVolume{n}"]) for n in LEVELS]
            for price, volume in asks + bids:
                assert (price, volume) == (EMPTY_PRICE, 0) or (
                    volume > 0 and _on_tick(price, tick) and lower - 1e-9 <= price <= upper + 1e-9), (iid, q)
            ask = [p for p, v in asks if v]
            bid = [p for p, v in bids if v]
            assert ask == sorted(ask) and bid == sorted(bid, reverse=True)
            # The last price stands on one side of the book, the other side a tick away;
            # at a limit only that limit's side is left.
            if math.isclose(last, upper):
                assert not ask and bid[0] == last
                at_limit.add((iid, "upper"))
            elif math.isclose(last, lower):
                assert not bid and ask[0] == last
                at_limit.add((iid, "lower"))
            else:
                assert bid[0] <= last <= ask[0] and math.isclose(ask[0] - bid[0], tick), (iid, q)
            seen.setdefault(iid, set()).add(last)
    assert at_limit >= {("rb2705", "upper"), ("rb2705", "lower")}
    assert all(len(prices) > 3 for prices in seen.values()), {k: len(v) for k, v in seen.items()}


def test_the_same_seed_gives_the_same_path_and_another_seed_another():
    first = _path(_walk(SAMPLE_SCENARIO, seed=3)[1], 200)
    assert _path(_walk(SAMPLE_SCENARIO, seed=3)[1], 200) == first
    assert _path(_walk(SAMPLE_SCENARIO, seed=4)[1], 200) != first
    # An instrument's path does not depend on the others walking beside it.
    alone = _path(_walk(SAMPLE_SCENARIO, seed=3, only=["IF2703"])[1], 200)
    assert alone == [[q for q in step if q[0] == "IF2703"] for step in first]


@pytest.mark.parametrize("rate, only, named", [
    (0, None, "rate"), (-1, None, "rate"), (5000, None, "rate"), (2, ["rb2705", "xx9999"], "xx9999")])
def test_a_walk_that_cannot_run_is_refused(rate, only, named):
    with pytest.raises(ValueError, match=named):
        _walk(SAMPLE_SCENARIO, 0, rate, only)


def test_a_resting_order_fills_once_the_walk_reaches_it(fresh_broker, make_client):
    seed, price = 5, 3498.0  # two ticks under the sample's ask: the path of seed 5 comes down to it
    path = [step[0] for step in _walk(SAMPLE_SCENARIO, seed, only=["rb2705"])[1].steps(200)]
    reached = next(n for n, q in enumerate(path) if q["AskPrice1"] <= price)
    assert reached > 2
    c = make_client(fresh_broker)
    c.order("rb2705", "0", "0", 1, price=price, ref=21)
    assert c.order_returns(21, 2)[-1]["OrderStatus"] == "3"
    walk = fresh_broker.walk(100, seed, ["rb2705"])
    try:
        with pytest.raises(ValueError, match="already walking: rb2705"):
            fresh_broker.walk(2, 0, ["cu2702", "rb2705"])
        done = c.order_returns(21, 3, timeout=20)[-1]
    finally:
        walk.stop()
    fresh_broker.walk(2, 0, ["rb2705"])  # a stopped walk's instruments may walk again; the broker's stop ends it
    assert (done["OrderStatus"], done["VolumeTraded"]) == ("0", 1)
    (trade,) = [e.args[0] for e in c.rec.wait_count("OnRtnTrade")]
    assert trade["Price"] == path[reached]["AskPrice1"] <= price


def test_the_command_streams_the_walk_of_its_seed():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(orvane.__file__)))
    with subprocess.Popen([sys.executable, "-m", "orvane.sim", "--walk-rate", "20", "--seed", "9"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env) as proc:
        try:
            fronts = dict(proc.stdout.readline().split() for _ in range(2))
            told = proc.stderr.readline()
            assert "rb2705" in told and "seed 9" in told, told
            c = MdClient(fronts["md_front"])
            try:
                assert c.login().args[1]["ErrorID"] == 0
                assert c.api.SubscribeMarketData([b"rb2705"], 1) == 0
                quotes = c.rec.wait_count("OnRtnDepthMarketData", 15, timeout=20)
            finally:
                c.release()
        finally:
            proc.terminate()
            assert proc.wait(10) == 0
    # Each quote is a step of the seed's path (found by its day volume), in order.
    path = {q["Volume"]: q for step in _walk(SAMPLE_SCENARIO, seed=9, only=["rb2705"])[1].steps(2000) for q in step}
    got = [e.args[0] for e in quotes[1:]]  # the first is the book at the subscription
    volumes = [q["Volume"] for q in got]
    assert volumes == sorted(volumes) and len(set(q["LastPrice"] for q in got) | {quotes[0].args[0]["LastPrice"]}) > 1
    for q in got:
        want = path[q["Volume"]]
        assert {k: q[k] for k in want} == {k: want[k] for k in want}
