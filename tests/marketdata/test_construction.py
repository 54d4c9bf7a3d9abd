"""MdApi construction: arguments, environments, fronts, directories, the API factory, the workers."""

import json
import os
import re

import pytest

from orvane.kelchannel import ThreadChan
from orvane.libs import fxlink
from orvane.libs import thostmduserapi as mdapi

from package_copies import run_python
from md_harness import close_md, entries_with, make_md, make_quiet_md, quote_struct
from session_probes import wait_until


@pytest.fixture
def sessions():
    made = []
    yield made
    for a in made:
        close_md(a)


@pytest.fixture
def factory_args(monkeypatch):
    """Records the arguments of every call of the API factory."""
    seen = []
    real = mdapi.CThostFtdcMdApi.CreateFtdcMdApi

    def create(*args):
        seen.append(args)
        return real(*args)

    monkeypatch.setattr(mdapi.CThostFtdcMdApi, "CreateFtdcMdApi", staticmethod(create))
    return seen


@pytest.fixture
def environment(monkeypatch, silent_front):
    monkeypatch.setitem(fxlink.BrokerID_Account, "simenv", {
        "BrokerID": "7777", "AuthCode": "ENVCODE", "TradeFrontAddr": [], "MdFrontAddr": [silent_front.address]})
    return "simenv"


@pytest.mark.parametrize("mode,count", [(True, 4), (False, 4), (None, 3), (1, 3), ("yes", 3)])
def test_production_mode_reaches_the_factory_only_as_a_boolean(silent_front, tmp_path, sessions, factory_args,
                                                                mode, count):
    api = make_quiet_md(silent_front.address, tmp_path, ProductionMode=mode, bIsUsingUdp=True)
    sessions.append(api)
    [args] = factory_args
    assert len(args) == count and args[:3] == (api.flowTrader, True, False)
    if count == 4:
        assert args[3] is mode
    assert api.blsProductionMode is mode


def test_state_and_directories(silent_front, tmp_path, sessions, capsys):
    limits = {"Session": 6, "ReqQry": 1, "OrderInsert": 6, "OrderAction": 6}
    api = make_quiet_md(silent_front.address, tmp_path, s="", _FTDmaxsize=limits, unknown_option=1)
    sessions.append(api)
    base = str(tmp_path)
    assert api._logfile == base + "/logs/9999/100001/Md/" and os.path.isdir(api._logfile)
    assert api.flowTrader == base + "/flows/9999/100001/FlowMd/" and os.path.isdir(api.flowTrader)
    assert api._MdFrontAddr == [silent_front.address] and isinstance(api.lat, float)
    assert api._FTDmaxsize is limits and api._TimeFrequency.maxlen is limits and api._RoadOne.maxlen is limits
    assert (api._is_login, api.Disconnected, api._nRequestID, api.TradingDay) == (False, False, 0, "")
    assert api._Quote == {} and api._UnsubQuote == set() and api._ReqID == {}
    assert api.threads == [api.CheckSubscribeMarketData, api.sendreqqry]
    assert api.CheckSubscribeMarketData.name.startswith("_SubscribeMarketData")
    assert api.sendreqqry.name.startswith("MD_whilereq") and api.init_queue.name.startswith("MD_init_notify")
    assert "行情API版本:v6.7.2_orvane_sim\n\n" in capsys.readouterr().out
    assert api._Notify is not None and api.brokerID == "9999" and api.mdFrontAddr == silent_front.address


def test_default_directories_lie_beside_the_module(silent_front, package_copy):
    # On a copy of the package, so nothing is written into the installed one.
    code = f"""
import json, os
from orvane.libs import fxlink
api = fxlink.MdApi("9999", "100001", "pw", AuthCode="0000000000000000", MdFrontAddr={silent_front.address!r}, s="sub")
print(json.dumps([api._logfile, api.flowTrader]))
api.Release()
os._exit(0)
"""
    done = run_python(code, path_first=package_copy)
    assert done.returncode == 0, done.stderr
    libs = str(package_copy / "orvane" / "libs")
    assert json.loads(done.stdout.strip().splitlines()[-1]) == [libs + "/logs/9999/100001/Md/sub",
                                                                 libs + "/flows/9999/100001/FlowMd/sub"]


def test_environment_name(silent_front, tmp_path, sessions, environment):
    api = make_quiet_md("", tmp_path, broker=environment, AuthCode="")  # fronts and AuthCode of the environment
    sessions.append(api)
    assert api._BrokerID == "7777" and api.brokerID == environment
    assert "/logs/simenv/100001/Md/" in api._logfile and "/flows/7777/100001/FlowMd/" in api.flowTrader
    assert api._MdFrontAddr == [silent_front.address]
    calls = []
    api.CMdApi.ReqUserLogin = lambda req, n: calls.append(req.BrokerID) or 0
    api.OnFrontConnected()
    assert calls == ["7777"]  # the login carries the environment's broker id


def test_only_reachable_fronts_are_registered(silent_front, tmp_path, sessions, closed_port):
    api = make_quiet_md([f"tcp://127.0.0.1:{closed_port}", silent_front.address], tmp_path)
    sessions.append(api)
    assert api._MdFrontAddr == [silent_front.address]


def test_no_reachable_front(tmp_path, capsys, closed_port):
    with pytest.raises(RuntimeError, match="所有前置地址均无法连接"):
        make_md(f"tcp://127.0.0.1:{closed_port}", tmp_path)
    out = capsys.readouterr().out.strip().splitlines()
    assert len(out) == 1
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d -行情地址连接失败: 所有前置地址均无法连接，请检查网络或地址有效性。",
                        out[0])
    assert not os.path.exists(tmp_path / "logs") and not os.path.exists(tmp_path / "flows")


@pytest.mark.parametrize("kw", [{"AuthCode": ""}, {"MdFrontAddr": ""}])
def test_unknown_environment_is_a_key_error(silent_front, tmp_path, capsys, kw):
    args = {"MdFrontAddr": silent_front.address, "AuthCode": "c", **kw}
    with pytest.raises(KeyError):
        fxlink.MdApi("no-such-env", "u", "p", flowfile=str(tmp_path), **args)
    assert capsys.readouterr().out == ""


def test_bad_front_address_raises_its_parse_error(tmp_path, capsys):
    with pytest.raises(ValueError):
        make_md("tcp://nowhere", tmp_path)
    assert "行情地址连接失败" not in capsys.readouterr().out


def test_required_arguments():
    with pytest.raises(TypeError, match="Password"):
        fxlink.MdApi("9999", "100001")


def test_session_without_subscription_channel_works_on(silent_front, tmp_path, sessions):
    api = make_quiet_md(silent_front.address, tmp_path, Subscribequeue=None)
    sessions.append(api)
    wait_until(lambda: not api.CheckSubscribeMarketData.is_alive(), what="subscription thread to end")
    [report] = wait_until(lambda: entries_with(api, "行情工作线程异常"))
    assert "TypeError" in report
    api.OnRtnDepthMarketData(quote_struct("n1"))
    assert api._quote_queue.get(timeout=1)["InstrumentID"] == "n1"
    assert api.sendreqqry.is_alive()


def test_state_attributes_are_the_session_state(silent_front, tmp_path, sessions):
    api = make_quiet_md(silent_front.address, tmp_path)
    sessions.append(api)
    channel, cache = api._quote_queue, api._Quote
    assert not {"_quote_queue", "_Quote", "_UnsubQuote", "TradingDay"} & set(vars(api))  # no copies to drift
    # Channels and books cannot be rebound behind the session's back ...
    for name, value in [("_quote_queue", ThreadChan()), ("_Quote", {}), ("_UnsubQuote", set()), ("lat", 1.0)]:
        with pytest.raises(AttributeError):
            setattr(api, name, value)
    with pytest.raises(AttributeError):
        del api.TradingDay
    assert api._quote_queue is channel and api._Quote is cache
    # ... and what the attributes hold is what the session works with.
    api.OnRtnDepthMarketData(quote_struct("d1"))
    assert channel.get(timeout=1)["InstrumentID"] == "d1" and list(cache) == ["d1"]
    api._Quote.clear()  # the next tick counts as a first quote again
    api.OnRtnDepthMarketData(quote_struct("d1"))
    assert channel.get(timeout=1)["InstrumentID"] == "d1"
    api._UnsubQuote.add("d1")
    api.OnRtnDepthMarketData(quote_struct("d1", Volume=99))
    assert channel.empty()
    api.TradingDay = "20261216"
    assert api.TradingDay == "20261216"


MD_BAD_ARGUMENTS = [
    ("UserID", 100001, TypeError, "'UserID' must be a text (str), not int"),
    ("Password", None, TypeError, "'Password' must be a text (str), not NoneType"),
    ("AppID", b"app", TypeError, "'AppID'"),
    ("AuthCode", 1234, TypeError, "'AuthCode' must be a text (str), not int"),
    ("MdFrontAddr", None, TypeError, "'MdFrontAddr' must be a front address"),
    ("MdFrontAddr", "tcp://nowhere", ValueError, "'tcp://nowhere' is not a front address"),
    ("Notify", "ans_queue", TypeError, "'Notify' must be a dict"),
    ("Notify", {"rtn_queue": [1]}, TypeError, "'Notify'['rtn_queue'] must be a channel"),
    ("Subscribequeue", {"Subscribe": ["rb2705"]}, TypeError, "'Subscribequeue' must be a channel it can read"),
    ("quote_queue", "quotes", TypeError, "'quote_queue' must be a channel"),
]


@pytest.mark.parametrize("name, value, error, text", MD_BAD_ARGUMENTS,
                         ids=[f"{c[0]}-{c[1]!r}"[:40] for c in MD_BAD_ARGUMENTS])
def test_arguments_of_the_wrong_type_are_refused_before_anything_starts(tmp_path, capsys, monkeypatch, closed_port,
                                                                         name, value, error, text):
    import threading

    started = []
    original = threading.Thread.start
    monkeypatch.setattr(threading.Thread, "start", lambda self: (started.append(self.name), original(self))[1])
    args = dict(AuthCode="c", MdFrontAddr=f"tcp://127.0.0.1:{closed_port}", flowfile=str(tmp_path))
    args[name] = value
    user, password = args.pop("UserID", "100001"), args.pop("Password", "pw")
    with pytest.raises(error) as raised:
        fxlink.MdApi("9999", user, password, **args)
    assert text in str(raised.value) and str(raised.value).startswith("MdApi() argument")
    assert capsys.readouterr().out == "" and os.listdir(tmp_path) == []
    assert started == []  # no front probed, no worker started
