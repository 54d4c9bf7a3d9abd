"""Connection, login and re-subscription, driven by calling the callbacks of a quiet session."""

import re

import pytest

from orvane.kelchannel import ThreadChan

from md_harness import ApiCalls, close_md, entries_with, make_quiet_md, quote_struct, rsp_info, struct
from session_probes import drain, wait_until

SHORT = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"


@pytest.fixture
def session(silent_front, tmp_path):
    made = []

    def make(**kw):
        a = make_quiet_md(silent_front.address, tmp_path / str(len(made)), **kw)
        made.append(a)
        return a

    yield make
    for a in made:
        close_md(a)


def login_answer(day="20261215"):
    return struct("CThostFtdcRspUserLoginField", TradingDay=day)


def test_connect_sends_the_login_and_releases_the_watchdog(session, capsys):
    api = session()
    calls = ApiCalls(api)
    capsys.readouterr()
    api.OnFrontConnected()
    out = capsys.readouterr().out
    assert re.fullmatch(SHORT + r" -行情地址连接成功,网络完成3次握手最低延时: \d+\.\d{3} ms\n\n", out)
    assert out.split("最低延时: ")[1].startswith("%.3f" % api.lat)
    [(_, request, number)] = calls.named("ReqUserLogin")
    assert number == 1 == api._nRequestID
    assert (request.BrokerID, request.UserID, request.Password, request.UserProductInfo) == (
        "9999", "100001", "sim-pass", "")
    [line] = entries_with(api, "请求登录行情账户")
    assert line.endswith(" -请求登录行情账户:发送成功\n")
    wait_until(lambda: not api.init_queue.is_alive(), what="watchdog to end")
    assert api.Disconnected is False and api._is_login is False


@pytest.mark.parametrize("code,text", [(-1, "网络连接失败"), (5, "未知错误")])
def test_failed_login_send_is_logged_and_printed(session, capsys, code, text):
    api = session()
    ApiCalls(api, code=code)
    api.OnFrontConnected()
    assert f" -请求登录行情账户:{text}\n" in capsys.readouterr().out
    assert entries_with(api, f"请求登录行情账户:{text}")


def test_one_log_line_per_outage(session, capsys):
    api = session()
    api._is_login = True
    for reason in (4097, 4097, 8193):
        api.OnFrontDisconnected(reason)
    assert api._is_login is False and api.Disconnected is True
    lines = entries_with(api, "行情连接失败")
    assert len(lines) == 1 and re.fullmatch(SHORT + r" -行情连接失败,错误原因:4097-网络读失败\n", lines[0])
    api.OnFrontConnected()
    assert api.Disconnected is False
    api.OnFrontDisconnected(12345)  # not in the table: still logged once
    assert entries_with(api, "行情连接失败")[-1].endswith("错误原因:12345-未知原因\n")
    assert "错误原因:4097-网络读失败" in capsys.readouterr().out


def test_login_answers(session, capsys):
    api = session()
    ans = api._Notify["ans_queue"]
    api.OnRspUserLogin(login_answer(), rsp_info(), 1, False)  # not the last answer
    assert api._is_login is False and not entries_with(api, "登录") and drain(ans) == []

    api.OnRspUserLogin(None, rsp_info(3, "CTP:不合法的登录"), 1, True)
    [line] = entries_with(api, "登录行情账户失败")
    assert line.endswith(" -登录行情账户失败,错误信息:CTP:不合法的登录\n")
    assert api._is_login is False and drain(ans) == []

    api.OnRspUserLogin(login_answer("20261216"), None, 1, True)
    assert drain(ans) == [True]
    assert api._is_login is True and api.TradingDay == "20261216"
    api.OnRspUserLogin(login_answer("20261217"), rsp_info(), 1, True)  # while logged in
    assert len(entries_with(api, "行情登录成功")) == 2 and drain(ans) == []
    assert api.TradingDay == "20261216"
    assert "行情登录成功" in capsys.readouterr().out


def test_login_without_answer_channel_completes(session):
    api = session(Notify={"rtn_queue": ThreadChan()})
    api.OnRspUserLogin(login_answer(), rsp_info(), 1, True)
    assert api._is_login is True and drain(api._Notify["rtn_queue"]) == []
    assert not entries_with(api, "出错")


def test_relogin_resubscribes_quoted_then_requested_ids_in_batches(session):
    api = session()
    calls = ApiCalls(api)
    api.OnRspUserLogin(login_answer(), rsp_info(), 1, True)  # first login: nothing to re-subscribe
    quoted = [f"c{i:03d}" for i in range(449)]
    for iid in quoted:
        api.OnRtnDepthMarketData(quote_struct(iid))
    api._UnsubQuote.update({"c000", "c300", "zz"})
    api._SubQuote["r1"] = None  # requested, no quote yet
    assert calls.named("SubscribeMarketData") == []

    api.OnFrontDisconnected(4097)
    api.OnFrontConnected()
    api.OnRspUserLogin(login_answer(), rsp_info(), 2, True)
    batches = [c[1] for c in calls.wait("SubscribeMarketData", 3)]
    assert [len(b) for b in batches] == [200, 200, 50]
    assert [i.decode() for b in batches for i in b] == quoted + ["r1"]
    assert [c[2] for c in calls.named("SubscribeMarketData")] == [200, 200, 50]
    assert api._UnsubQuote == {"zz"}
