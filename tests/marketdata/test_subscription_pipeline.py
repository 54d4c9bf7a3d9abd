"""The subscription thread and the market-data sender, against stand-in API request methods."""

import pytest

from md_harness import ApiCalls, close_md, entries_with, make_quiet_md, quote_struct
from session_probes import drain, wait_until


@pytest.fixture
def md(silent_front, tmp_path):
    """A logged-in quiet session whose API request methods are recorded."""
    made = []

    def make(login=True, code=0, **kw):
        api = make_quiet_md(silent_front.address, tmp_path / str(len(made)), **kw)
        made.append(api)
        api.calls = ApiCalls(api, code=code)
        if login:
            api._is_login = True
        return api

    yield make
    for api in made:
        close_md(api)


def sent(api, name, count):
    return [[i.decode() for i in c[1]] for c in api.calls.wait(name, count)]


def command(api, item):
    api._Subscribequeue.put(item)


def settle(api):
    """Waits until the subscription thread has taken every command so far."""
    marker = f"m{id(object())}"
    command(api, {"Subscribe": [marker]})
    wait_until(lambda: marker in api._SubQuote, what="commands taken")


def test_450_ids_go_out_in_three_batches_with_the_requesters_tag(md):
    api = md()
    ids = [f"s{i:03d}" for i in range(450)]
    command(api, {"Subscribe": ids, "ReqID": 7})
    batches = sent(api, "SubscribeMarketData", 3)
    assert batches == [ids[:200], ids[200:400], ids[400:]]
    assert [c[2] for c in api.calls.named("SubscribeMarketData")] == [200, 200, 50]
    wait_until(lambda: len(api._ReqID) == 3)
    records = [api._ReqID[n] for n in sorted(api._ReqID)]
    assert records[0] == {"InstrumentIDList": ids[:200], "ReqID": 7, "reqfunc": "ReqQry", "product": ""}
    assert list(records[2]) == ["InstrumentIDList", "ReqID", "reqfunc", "product"]
    assert api._nRequestID == max(api._ReqID)
    assert list(api._SubQuote) == ids
    line = entries_with(api, "订阅行情:发送成功")[0]
    assert ",参数:{'InstrumentIDList': ['s000', " in line and "'ReqID': 7, 'reqfunc': 'ReqQry', 'product': ''}\n" in line


def test_command_forms(md):
    api = md()
    for iid in ("held1", "held2"):
        api.OnRtnDepthMarketData(quote_struct(iid))
    one = {"Subscribe": "a1"}
    command(api, one)
    assert sent(api, "SubscribeMarketData", 1) == [["a1"]]
    assert one == {"Subscribe": ["a1"]}  # the writer's record now holds a list

    command(api, {"Subscribe": ["held1", "b1", "held2", "b1"]})  # held ids are not asked for again
    command(api, {"Subscribe": ["held1"]})  # nothing new: nothing queued
    command(api, {"Subscribe": ["c1"], "UnSubscribe": ["held1"]})  # both keys: a subscription
    command(api, {"ReqID": 3})  # neither key: no request
    command(api, {"UnSubscribe": ["never", "nobody"]})  # neither quoted nor asked for
    settle(api)
    assert sent(api, "SubscribeMarketData", 4)[1:3] == [["b1", "b1"], ["c1"]]
    assert api.calls.named("UnSubscribeMarketData") == []
    assert "held1" in api._Quote and api._UnsubQuote == set()


def test_unsubscription_and_resubscription(md):
    api = md()
    api.OnRtnDepthMarketData(quote_struct("u1"))
    drain(api._quote_queue)
    command(api, {"Subscribe": ["u2"]})  # asked for, no quote yet
    sent(api, "SubscribeMarketData", 1)
    command(api, {"UnSubscribe": ["u1", "u2"], "ReqID": "x"})
    assert sent(api, "UnSubscribeMarketData", 1) == [["u1", "u2"]]
    assert "u1" not in api._Quote and api._UnsubQuote == {"u1", "u2"} and "u2" not in api._SubQuote
    api.OnRtnDepthMarketData(quote_struct("u2"))  # in flight when unsubscribed: dropped
    api.OnRtnDepthMarketData(quote_struct("u1", Volume=50))
    assert drain(api._quote_queue) == [] and "u2" not in api._Quote

    command(api, {"Subscribe": ["u1"]})
    assert sent(api, "SubscribeMarketData", 2)[1] == ["u1"]
    assert api._UnsubQuote == {"u2"}
    api.OnRtnDepthMarketData(quote_struct("u1"))  # a first quote again
    assert [q["InstrumentID"] for q in drain(api._quote_queue)] == ["u1"]


def test_commands_wait_for_the_login_in_order(md):
    api = md(login=False)
    command(api, {"Subscribe": ["w1"]})
    command(api, {"Subscribe": ["w2"]})
    api.OnRtnDepthMarketData(quote_struct("w1"))
    api._is_login = True
    # w1 quoted meanwhile: only w2 is asked for, by the first command taken after the login
    assert sent(api, "SubscribeMarketData", 1) == [["w2"]]


def test_stop_sentinel_ends_the_thread_before_the_login(md):
    api = md(login=False)
    api._Subscribequeue.put("exception")
    wait_until(lambda: not api.CheckSubscribeMarketData.is_alive(), what="subscription thread to end")
    assert api.sendreqqry.is_alive()


def test_failed_send_is_logged_printed_once_and_dropped(md, capsys):
    api = md(code=-3)
    before = api._nRequestID
    command(api, {"Subscribe": ["f1"]})
    api.calls.wait("SubscribeMarketData", 1)
    line = wait_until(lambda: entries_with(api, "订阅行情:表示每秒发送请求数超过许可数"))
    assert len(line) == 1 and api._ReqID == {} and api._nRequestID == before + 1
    settle(api)
    assert len(api.calls.named("SubscribeMarketData")) == 2  # the marker; f1 was not sent again
    assert capsys.readouterr().out.count("订阅行情:表示每秒发送请求数超过许可数") == 2


def test_malformed_items_are_skipped_and_the_rest_goes_on(md):
    api = md()
    for item in (42, None, ["x"], {"Subscribe": [7, "", None, "g1", ("g2",)]}, {"Subscribe": 5},
                 {"UnSubscribe": {"a": 1}}):
        command(api, item)
    api._sendReqQryqueue.put("junk")
    api._sendReqQryqueue.put((print, "订阅行情", "not a record"))
    command(api, {"Subscribe": ["g3"]})
    assert sent(api, "SubscribeMarketData", 2) == [["g1"], ["g3"]]
    assert len(entries_with(api, "订阅指令无效,已跳过")) == 3
    assert len(entries_with(api, "订阅指令中的合约代码无效,已跳过")) == 6
    assert len(entries_with(api, "行情请求格式错误,已跳过")) == 2
    assert api.CheckSubscribeMarketData.is_alive() and api.sendreqqry.is_alive()


def test_no_request_reaches_a_released_api(md):
    api = md()
    api.Release()
    api.Release()  # once only
    command(api, {"Subscribe": ["d1"]})
    api.SubscribeMarketData(["d2"])
    api.OnFrontConnected()
    wait_until(lambda: len(entries_with(api, "行情接口已释放,请求未发送")) == 3)
    assert api.calls.calls == [] and api._ReqID == {}
