"""A market-data session against the simulated broker: login, 450 ids in three batches, quotes,
unsubscription, a malformed command, and a reconnection that subscribes everything again."""

import math
import time

import pytest

from orvane.kelchannel import ThreadChan
from orvane.sim import SimBroker

from md_harness import close_md, entries_with, make_md
from session_probes import drain, wait_until

QUOTED = [f"s{i:03d}" for i in range(449)]
UNQUOTED = "nq1"  # an instrument the broker never quotes


def scenario():
    quotes = []
    for n, iid in enumerate(QUOTED):
        q = {"InstrumentID": iid, "Volume": 100 + n, "LastPrice": 10.0 + n, "Turnover": 5.0,
             "SettlementPrice": 9.0, "UpdateTime": "10:00:00"}
        for lv in range(1, 6):
            q.update({f"BidPrice{lv}": 10.0 - lv, f"BidVolume{lv}": lv, f"AskPrice{lv}": 10.0 + lv,
                      f"AskVolume{lv}": lv})
        quotes.append(q)
    instruments = [{"InstrumentID": iid, "ExchangeID": "SHFE"} for iid in QUOTED + [UNQUOTED]]
    return {"broker_id": "9999", "trading_day": "20261215", "instruments": instruments, "quotes": quotes}


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    broker = SimBroker(scenario()).start()
    api = make_md(broker.md_front, tmp_path_factory.mktemp("live"))
    yield broker, api
    close_md(api)
    broker.stop()


def next_quotes(api, count, timeout=5.0):
    q = api._quote_queue
    return [q.get(timeout=timeout) for _ in range(count)]


def test_login_and_450_ids_in_three_batches(live):
    broker, api = live
    assert api._Notify["ans_queue"].get(timeout=5) is True
    assert api.TradingDay == "20261215"
    started, cpu = time.monotonic(), time.process_time()
    api._Subscribequeue.put({"Subscribe": QUOTED + [UNQUOTED], "ReqID": 1})
    requests = broker.wait_for_request("SubscribeMarketData", 3, timeout=10)
    assert [len(r.fields["InstrumentIDs"]) for r in requests] == [200, 200, 50]
    assert [i for r in requests for i in r.fields["InstrumentIDs"]] == QUOTED + [UNQUOTED]
    # at most one query a second: the sender waits for the flow limit, without spinning
    wall = time.monotonic() - started
    assert requests[2].time - requests[0].time >= 1.8
    assert time.process_time() - cpu < 0.5 * wall
    quotes = next_quotes(api, len(QUOTED))
    assert sorted(q["InstrumentID"] for q in quotes) == QUOTED
    assert all(list(q) == sorted(q) for q in quotes)
    assert set(api._Quote) == set(QUOTED) and UNQUOTED in api._SubQuote


def test_duplicates_dropped_and_untraded_levels_nan(live):
    broker, api = live
    drain(api._quote_queue)
    broker.push_quote({"InstrumentID": "s000", "UpdateTime": "10:00:05", "LastPrice": 99.0})  # unchanged book
    broker.push_quote({"InstrumentID": "s001", "Volume": 0, "AskVolume2": 0})
    [q] = next_quotes(api, 1)
    assert q["InstrumentID"] == "s001"
    for f in ("LastPrice", "AveragePrice", "OpenPrice", "ClosePrice", "HighestPrice", "LowestPrice", "Turnover",
              "AskPrice2"):
        assert math.isnan(q[f]), f
    assert q["SettlementPrice"] == 9.0 and q["AskPrice1"] == 11.0 and q["Volume"] == 0


def test_unsubscription_stops_the_instruments_quotes(live):
    broker, api = live
    drain(api._quote_queue)
    broker.clear_requests()
    api._Subscribequeue.put({"UnSubscribe": "s003"})
    [req] = broker.wait_for_request("UnSubscribeMarketData", 1, timeout=5)
    assert req.fields["InstrumentIDs"] == ["s003"]
    # The subscription thread queues the request, then changes its books: the sender may send it first.
    wait_until(lambda: "s003" not in api._Quote and "s003" in api._UnsubQuote, 5, what="s003 unsubscribed")
    broker.push_quote({"InstrumentID": "s003", "Volume": 5000})
    broker.push_quote({"InstrumentID": "s004", "Volume": 5000})
    assert [q["InstrumentID"] for q in next_quotes(api, 1)] == ["s004"]


def test_malformed_item_is_skipped_and_the_rest_works(live):
    broker, api = live
    drain(api._quote_queue)
    api._Subscribequeue.put(123)
    api._Subscribequeue.put({"Subscribe": [None, "s003"]})
    [q] = next_quotes(api, 1)  # resubscribed: its first quote again
    assert q["InstrumentID"] == "s003" and q["Volume"] == 5000
    assert entries_with(api, "订阅指令无效,已跳过:123") and entries_with(api, "合约代码无效,已跳过:None")


def test_reconnection_logs_in_again_and_resubscribes_every_requested_id(live):
    broker, api = live
    ans = api._Notify["ans_queue"]
    drain(ans)
    broker.clear_requests()
    broker.disconnect(reason=4097, front="md")
    assert ans.get(timeout=5) is True
    requests = broker.wait_for_request("SubscribeMarketData", 3, timeout=10)
    ids = [i for r in requests for i in r.fields["InstrumentIDs"]]
    assert sorted(ids) == sorted(QUOTED + [UNQUOTED])
    assert len(entries_with(api, "行情连接失败,错误原因:4097-网络读失败")) == 1
    assert len(entries_with(api, "行情登录成功")) == 2
    broker.push_quote({"InstrumentID": "s005", "Volume": 7})
    assert next_quotes(api, 1)[0]["InstrumentID"] == "s005"  # quotes flow again
