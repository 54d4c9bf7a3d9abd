"""The backtest command thread: commands that cannot run (an unknown name
included) are logged and answered (or, without a usable ReqID, dropped) and
the thread goes on; commands taken before the session is ready wait for it;
the StopSentinel ends the thread at any time."""

import time

import pytest

from orvane.kelchannel import ThreadChan

from backtest_fixtures import STOP, ask, logged_text, sessions, shared  # noqa: F401 (fixtures)

# message -> the log text it leaves
ANSWERED_NONE = [
    ({"reqfuncname": "cancel_order", "order_id": "1_1_1"}, "命令暂不可用,方法未实现:cancel_order"),
    ({"reqfuncname": "get_market_data", "InstrumentID": "rb2605"}, "命令暂不可用,方法未实现:get_market_data"),
    ({"reqfuncname": "get_account_ctp"}, "命令暂不可用,方法未实现:get_account_ctp"),
    ({"reqfuncname": "get_symbol_marginrate", "InstrumentID": "nope"}, "命令执行出错,错误信息:KeyError: 'nope'"),
    ({"reqfuncname": "get_position", "InstrumentID": "rb2605"}, "命令参数错误,错误信息:KeyError: '_ctp'"),
    ({"reqfuncname": "spread_price", "leg1": "rb2605", "leg2": "m2605"}, "命令参数错误,错误信息:KeyError: 'rb2605'"),
    ({"InstrumentID": "rb2605"}, "命令参数错误,错误信息:KeyError: 'reqfuncname'"),
    ({"reqfuncname": "no_such_command"}, "命令名称未知,reqfuncname:'no_such_command'"),
]


@pytest.mark.parametrize("message, text", ANSWERED_NONE)
def test_a_command_that_cannot_run_is_answered_none(shared, message, text):
    api, notify = shared
    message = dict(message, ReqID=("id", text))
    assert ask(api, notify, **message) is None
    assert f" -{text},参数:{message}\n" in logged_text(api)
    assert api.reqoperation.is_alive()


def test_dropped_commands_leave_the_thread_running(shared):
    api, notify = shared
    for message in ({"reqfuncname": "get_account"}, {"reqfuncname": "get_account", "ReqID": []},
                    ["not", "a", "dict"]):
        api._Reqqueue.put(message)
    account = ask(api, notify, reqfuncname="get_account", ReqID="next")
    assert account["Balance"] == 1000000.0 and account is not api._AccountDict
    text = logged_text(api)
    assert text.count("命令丢弃,ReqID缺失或不能作为键") >= 2 and "命令丢弃,消息不是字典" in text


def test_a_failing_order_is_answered_with_the_logged_text(sessions):
    api, notify = sessions()
    assert notify["ans_queue"].get(timeout=5) is True

    def insert_order(message):
        raise RuntimeError("no funds")

    api.insert_order = insert_order  # the session finds its operations by name
    answer = ask(api, notify, reqfuncname="insert_order", ReqID=9, InstrumentID="rb2605")
    assert answer.endswith("-命令执行出错,错误信息:RuntimeError: no funds,参数:"
                           "{'reqfuncname': 'insert_order', 'ReqID': 9, 'InstrumentID': 'rb2605'}\n")
    assert answer in logged_text(api)


def test_a_command_before_the_login_notice_is_answered_after_it(sessions):
    requests = ThreadChan()
    requests.put({"reqfuncname": "get_frozen_margin", "ReqID": 1, "InstrumentID": ""})
    api, notify = sessions(Reqqueue=requests)
    assert notify["ans_queue"].get(timeout=5) is True
    assert notify["ans_queue"].get(timeout=5) == {1: 0.0, "return": True}


@pytest.mark.parametrize("before_construction", [True, False])
def test_the_stop_sentinel_ends_the_thread(sessions, before_construction):
    requests = ThreadChan()
    if before_construction:
        requests.put({"reqfuncname": "get_frozen_margin", "ReqID": 1, "InstrumentID": ""})
        requests.put(STOP)
    api, notify = sessions(Reqqueue=requests)
    if not before_construction:
        requests.put(STOP)
    api.reqoperation.join(5)
    assert not api.reqoperation.is_alive()
    time.sleep(0.05)
    assert notify["ans_queue"].get(timeout=1) is True and notify["ans_queue"].empty()
