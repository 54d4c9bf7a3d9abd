import json
import os
import re
import threading
import time

import polars as pl
import pytest

import orvane.libs.fxlink as f
from orvane import kelchannel
from orvane.kelchannel import ThreadChan
from orvane.libs import thosttraderapi as td

from package_copies import run_python
from trader_sessions import DEFAULT_LIMITS, new_session, stop_workers

NO_FRONT = "所有前置地址均无法连接，请检查网络或地址有效性。"
START_ORDER = ["_whilereq", "_checkrsp", "_whilereq_order", "_checkOnRtnOrder", "_checkOnRtnTrade", "init_notify",
               "exception_thread_td", "_ReqOperation", "_OrderOperation", "_save_data"]
IN_THREADS = ["sendreqqry", "sendrsp", "sendOnRtnOrder", "sendOnRtnTrade", "reqoperation", "orderoperation",
              "savedata"]
BOOKS = ["_Quote", "_DepthMarketData", "_ProductPropertyDict", "_CombInstrumentIDs", "_AccountDict", "_PositionDict",
         "_PositionDetailDict", "_PositionCombineDetailDict", "_Position", "_OrderDict", "_TradeDict", "_order_trade",
         "order_ComTradeID", "_MiDdict", "_ReqID"]
FRAMES = ["_ProductPropertyData", "_PositionData", "_PositionDetailData", "_PositionCombineDetailData", "_OrderData",
          "_TradeData"]
OWN_CHANNELS = ["_RoadOne", "_sendReqQryqueue", "_sendReqQryqueue_order", "_sendOnRspqueue", "_OnRtnOrderqueue",
                "_OnRtnTradequeue", "_BackSuccFail", "_ReturnData", "_ReturnData_order", "_save_data_queue",
                "_exception_queue"]


@pytest.fixture
def started(monkeypatch):
    """Records the body of every worker as it is started."""
    names = []
    original = kelchannel.WorkThread.start

    def start(self):
        names.append(self.target.__name__)
        original(self)

    monkeypatch.setattr(kelchannel.WorkThread, "start", start)
    return names


@pytest.fixture
def registered(monkeypatch):
    fronts = []
    original = td.CThostFtdcTraderApi.RegisterFront

    def register(self, address):
        fronts.append(address)
        original(self, address)

    monkeypatch.setattr(td.CThostFtdcTraderApi, "RegisterFront", register)
    return fronts


def test_construction_against_a_silent_front(silent_front, tmp_path, capsys, started, registered):
    # A front that never greets: no callback prints or logs meanwhile.
    capsys.readouterr()
    api = new_session(silent_front.address, tmp_path, AppID="")
    out = capsys.readouterr().out
    try:
        log_dir = f"{tmp_path}/logs/9999/100001/"
        flow_dir = f"{tmp_path}/flows/9999/100001/FlowTrader/"
        assert out == f"日志记录路径:{log_dir}\n\n交易API版本:{td.CThostFtdcTraderApi.GetApiVersion()}\n\n"
        assert (api._logfile, api.flowTrader) == (log_dir, flow_dir)
        assert os.path.isdir(log_dir) and os.path.isdir(flow_dir)
        assert os.listdir(log_dir) == []  # the constructor logs nothing
        assert api._TradeFrontAddr == registered == [silent_front.address]
        assert type(api.lat) is float and api.lat > 0
        assert (api._BrokerID, api._UserID, api._Password, api._AppID) == ("9999", "100001", "pw", "KWTS_ovapi_1.1")
        assert api._PrivateTopic == api._PublicTopic == td.THOST_TERT_QUICK

        # Workers: started in order, seven long-running ones kept in start order.
        assert started == START_ORDER
        assert api.threads == [getattr(api, name) for name in IN_THREADS]
        assert not hasattr(api, "newquote") and api._quote_queue is None
        assert api.sendreqqry.name.startswith("TD_whilereq-")
        assert api.sendreqqry_order.name.startswith("TD_whilereq_order-")
        assert api.sendrsp.name.startswith("WorkThread-")
        assert api.exception.exception_queue is None
        for name in IN_THREADS + ["sendreqqry_order", "init_queue"]:
            assert getattr(api, name).exception_queue is api._exception_queue
        assert all(t.is_alive() for t in api.threads)

        # Initial state.
        assert api._is_login is False and api.Disconnected is False and api.progresss is False
        assert api._FrontID == api._SessionID == "ovapi" and api.TradingDay is None
        assert (api._OrderRef, api._OrderActionRef, api._nRequestID, api._ComTradeID) == (0, 0, 0, 0)
        assert list(api._nRequestID_req) == [] and api._nRequestID_order == []
        assert all(getattr(api, name) == {} for name in BOOKS)
        assert api._UnsubQuote == set()
        assert all(isinstance(getattr(api, n), pl.DataFrame) and getattr(api, n).shape == (0, 0) for n in FRAMES)
        assert all(getattr(api, name).empty() for name in OWN_CHANNELS)
        assert api._TimeFrequency.maxsize == 1 and not api._TimeFrequency.empty()  # the one ConnectToken
        assert api._TimeFrequency.maxlen is api._FTDmaxsize and api._RoadOne.maxlen is api._FTDmaxsize
        with api.data_lock, api.data_lock:  # re-entrant
            pass
    finally:
        stop_workers(api)
        api.Release()


def test_shared_defaults_and_client_channels(silent_front, tmp_path):
    q, sub, death = ThreadChan(), ThreadChan(), ThreadChan()
    limits = {"Session": 6, "ReqQry": 1, "OrderInsert": 6, "OrderAction": 6}
    a = new_session(silent_front.address, tmp_path, s="a")
    b = new_session(silent_front.address, tmp_path, s="b", quote_queue=q, Subscribequeue=sub,
                    OVexception_queue=death, _FTDmaxsize=limits, unknown_keyword=1)
    c = new_session(silent_front.address, tmp_path, s="c")
    try:
        assert a._FTDmaxsize == DEFAULT_LIMITS
        assert c._FTDmaxsize is a._FTDmaxsize and c._Notify is a._Notify and c._MarketDataqueue is a._MarketDataqueue
        assert a._Notify == {} and a._MarketDataqueue == []
        assert b._FTDmaxsize is limits and b._TimeFrequency.maxlen is limits
        assert b._quote_queue is q and b._Subscribequeue is sub and b._OVexception_queue is death
        # With a quote_queue: eight long-running workers, the quote processor fifth.
        assert len(b.threads) == 8 and b.threads[4] is b.newquote
        assert b._logfile.endswith("/logs/9999/100001/b")
    finally:
        for api in (a, b, c):
            stop_workers(api)
            api.Release()


@pytest.fixture
def environment(monkeypatch, silent_front, closed_port):
    dead = f"tcp://127.0.0.1:{closed_port}"
    monkeypatch.setitem(f.BrokerID_Account, "S_模拟_仿真", {
        "BrokerID": "7777", "AuthCode": "ABCDEFGH12345678", "TradeFrontAddr": [dead, silent_front.address],
        "MdFrontAddr": [dead]})
    return silent_front.address


@pytest.mark.parametrize("broker_arg, auth, fronts, want_broker, want_auth", [
    ("S_模拟_仿真", "", "", "7777", "ABCDEFGH12345678"),        # everything from the entry
    ("S_模拟_仿真", "MYCODE", "given", "7777", "MYCODE"),          # only the broker id from the entry
    ("8888", "MYCODE", "given", "8888", "MYCODE"),                # a literal broker id
])
def test_broker_id_from_the_table_or_literal(environment, tmp_path, registered, broker_arg, auth, fronts,
                                             want_broker, want_auth):
    front = [environment] if fronts == "" else environment  # a text front is probed as a list of one
    api = f.TraderApi(broker_arg, "u1", "pw", "", auth, "" if fronts == "" else front, flowfile=str(tmp_path),
                      Reqqueue=ThreadChan(), Orderqueue=ThreadChan())
    try:
        assert (api._BrokerID, api._AuthCode) == (want_broker, want_auth)
        assert api._TradeFrontAddr == registered == [environment]
        assert api._logfile == f"{tmp_path}/logs/{broker_arg}/u1/"
        assert api.flowTrader == f"{tmp_path}/flows/{want_broker}/u1/FlowTrader/"
    finally:
        stop_workers(api)
        api.Release()


@pytest.mark.parametrize("auth, fronts", [("", "tcp://127.0.0.1:1"), ("CODE", "")])
def test_unknown_broker_without_auth_code_or_fronts(tmp_path, capsys, auth, fronts):
    capsys.readouterr()
    with pytest.raises(KeyError) as err:
        f.TraderApi("no-such-broker", "u1", "pw", "", auth, fronts, flowfile=str(tmp_path), Reqqueue=ThreadChan(),
                    Orderqueue=ThreadChan())
    assert "argument 'BrokerID': 'no-such-broker' names no entry of the broker table BrokerID_Account" in err.value.args[0]
    assert capsys.readouterr().out == "" and not os.path.exists(tmp_path / "logs")


def test_fronts_registered_fastest_first(tmp_path, registered, more_silent_fronts, silent_front, closed_port):
    listener = more_silent_fronts().address
    dead = f"tcp://127.0.0.1:{closed_port}"
    api = new_session([listener, dead, silent_front.address], tmp_path)
    try:
        assert sorted(api._TradeFrontAddr) == sorted([listener, silent_front.address])
        assert registered == api._TradeFrontAddr
        assert api.lat > 0
    finally:
        stop_workers(api)
        api.Release()


@pytest.mark.parametrize("fronts", ["", "tcp://127.0.0.1:{port}"])
def test_no_reachable_front(tmp_path, capsys, monkeypatch, closed_port, fronts):
    # "": the environment's front list is empty; else one dead front.
    monkeypatch.setitem(f.BrokerID_Account, "S_空_仿真", {"BrokerID": "9999", "AuthCode": "C", "TradeFrontAddr": [],
                                                          "MdFrontAddr": []})
    capsys.readouterr()
    with pytest.raises(RuntimeError) as err:
        f.TraderApi("S_空_仿真", "u1", "pw", "", "", fronts.format(port=closed_port), flowfile=str(tmp_path),
                    Reqqueue=ThreadChan(), Orderqueue=ThreadChan())
    assert str(err.value) == NO_FRONT
    out = capsys.readouterr().out
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d -交易地址连接失败: " + NO_FRONT + "\n", out), out
    assert not os.path.exists(tmp_path / "logs")


@pytest.mark.parametrize("mode, passed", [(True, (True,)), (False, (False,)), (None, ()), (1, ())])
def test_production_mode_reaches_the_factory_only_as_a_boolean(silent_front, tmp_path, monkeypatch, mode, passed):
    calls = []
    original = td.CThostFtdcTraderApi.CreateFtdcTraderApi

    def factory(*args):
        calls.append(args)
        return original(*args)

    monkeypatch.setattr(td.CThostFtdcTraderApi, "CreateFtdcTraderApi", staticmethod(factory))
    api = new_session(silent_front.address, tmp_path, ProductionMode=mode)
    try:
        assert calls == [(api.flowTrader,) + passed]
        assert api.blsProductionMode is mode
    finally:
        stop_workers(api)
        api.Release()


def test_default_base_directory_is_the_module_directory(silent_front, package_copy):
    # On a copy of the package, so nothing is written into the installed one.
    code = f"""
import json, os
from orvane.kelchannel import ThreadChan
import orvane.libs.fxlink as f
api = f.TraderApi("9999", "u1", "pw", AuthCode="0000000000000000", TradeFrontAddr={silent_front.address!r},
                  Reqqueue=ThreadChan(), Orderqueue=ThreadChan())
print(json.dumps([api._flowfile, api._logfile, os.path.isdir(api.flowTrader)]))
api.Release()
os._exit(0)
"""
    done = run_python(code, path_first=package_copy)
    assert done.returncode == 0, done.stderr
    flowfile, logfile, flows_made = json.loads(done.stdout.strip().splitlines()[-1])
    base = str(package_copy / "orvane" / "libs")
    assert (flowfile, logfile, flows_made) == (base, f"{base}/logs/9999/u1/", True)


def test_api_wrappers(any_user_broker, tmp_path, monkeypatch):
    broker = any_user_broker
    api = new_session(broker.trade_front, tmp_path)
    try:
        assert api._GetTradingDay() == api.CTradeApi.GetTradingDay()
        info = api._GetFrontInfo()
        assert isinstance(info, td.CThostFtdcFrontInfoField)
        monkeypatch.delattr(td.CThostFtdcTraderApi, "GetFrontInfo")
        assert api._GetFrontInfo() is None
        assert api.ReqExecOrderInsert() is None
        with pytest.raises(RuntimeError):
            api.__init__("9999", "100001", "pw", "", "CODE", broker.trade_front)  # one construction per object
    finally:
        stop_workers(api)
        api.Release()


def test_stop_ends_a_login_step_cut_short(any_user_broker, tmp_path, monkeypatch):
    # The stop's Disconnected posts can land in the login's answer wait (a
    # test that ends while the login waits for its turn): the sender must
    # still end at the stop, not retry the login for seconds.
    sessions = []
    login = td.CThostFtdcTraderApi.ReqUserLogin

    def cut_short(api, *args):
        sent = login(api, *args)
        sessions[0]._RoadOne.put("Disconnected")
        return sent

    monkeypatch.setattr(td.CThostFtdcTraderApi, "ReqUserLogin", cut_short)
    sessions.append(new_session(any_user_broker.trade_front, tmp_path))
    time.sleep(0.3)  # authenticated: the login waits in the sender for its turn
    try:
        stop_workers(sessions[0])
    finally:
        sessions[0].Release()


@pytest.mark.parametrize("failing", ["SubscribePublicTopic", "_ReqOperation"])
def test_failed_construction_leaves_nothing_running(silent_front, tmp_path, monkeypatch, failing):
    """Mended: a construction that fails once the CTP API exists releases the
    API, stops the workers already started and raises the error."""
    released = []
    original_release = td.CThostFtdcTraderApi.Release
    monkeypatch.setattr(td.CThostFtdcTraderApi, "Release", lambda self: (released.append(self),
                                                                          original_release(self))[1])
    if failing == "SubscribePublicTopic":
        def fail(self, topic):
            raise RuntimeError("boom")
        monkeypatch.setattr(td.CThostFtdcTraderApi, "SubscribePublicTopic", fail)
    else:
        start = kelchannel.WorkThread.start

        def fail_one(self):
            if self.target.__name__ == "_ReqOperation":
                raise RuntimeError("boom")
            start(self)
        monkeypatch.setattr(kelchannel.WorkThread, "start", fail_one)

    api = f.TraderApi.__new__(f.TraderApi)
    with pytest.raises(RuntimeError, match="boom"):
        api.__init__("9999", "u1", "pw", "", "CODE", silent_front.address, flowfile=str(tmp_path),
                     Reqqueue=ThreadChan(), Orderqueue=ThreadChan())
    assert released == [api.CTradeApi]
    workers = [getattr(api, n) for n in ("sendreqqry", "sendrsp", "sendreqqry_order", "sendOnRtnOrder",
                                         "sendOnRtnTrade", "init_queue", "exception") if hasattr(api, n)]
    assert len(workers) == (0 if failing == "SubscribePublicTopic" else 7)
    assert not any(w.is_alive() for w in workers)
    assert api.CTradeApi._session._thread is None or not api.CTradeApi._session._thread.is_alive()


class NotAChannel:
    def put(self, item):
        pass  # no get: not a channel


BAD_ARGUMENTS = [
    # keyword, value, error, text the message holds
    ("UserID", 100001, TypeError, "'UserID' must be a text (str), not int"),
    ("Password", None, TypeError, "'Password' must be a text (str), not NoneType"),
    ("AppID", 5, TypeError, "'AppID'"),
    ("AuthCode", 1234, TypeError, "'AuthCode' must be a text (str), not int"),
    ("TradeFrontAddr", ("tcp://127.0.0.1:1",), TypeError, "'TradeFrontAddr' must be a front address"),
    ("TradeFrontAddr", ["tcp://127.0.0.1:1", 7], TypeError, "'TradeFrontAddr' must hold front addresses (str), not int"),
    ("TradeFrontAddr", "tcp://nowhere", ValueError, "'TradeFrontAddr': 'tcp://nowhere' is not a front address"),
    ("TradeFrontAddr", ["127.0.0.1:port"], ValueError, "'127.0.0.1:port' is not a front address"),
    ("Notify", [ThreadChan()], TypeError, "'Notify' must be a dict of reply channels, not list"),
    ("Notify", {"ans_queue": "queue"}, TypeError, "'Notify'['ans_queue'] must be a channel"),
    ("Reqqueue", {"reqfuncname": "get_account"}, TypeError, "'Reqqueue' must be a channel it can read"),
    ("Orderqueue", NotAChannel(), TypeError, "'Orderqueue'"),
    ("Subscribequeue", "sub", TypeError, "'Subscribequeue' must be a channel"),
    ("quote_queue", 1, TypeError, "'quote_queue'"),
    ("OVexception_queue", [], TypeError, "'OVexception_queue'"),
    ("MarketDataqueue", ThreadChan(), TypeError, "'MarketDataqueue' must be a list of channels"),
    ("MarketDataqueue", [ThreadChan(), None], TypeError, "'MarketDataqueue' must hold channels"),
]


@pytest.mark.parametrize("name, value, error, text", BAD_ARGUMENTS, ids=[f"{c[0]}-{c[1]!r}"[:40] for c in BAD_ARGUMENTS])
def test_arguments_of_the_wrong_type_are_refused_before_anything_starts(tmp_path, capsys, monkeypatch, closed_port,
                                                                         name, value, error, text):
    started = []
    original = threading.Thread.start
    monkeypatch.setattr(threading.Thread, "start", lambda self: (started.append(self.name), original(self))[1])
    # A closed front: had anything been probed, the error would be the front-selection failure.
    args = dict(AuthCode="0000000000000000", TradeFrontAddr=f"tcp://127.0.0.1:{closed_port}", Reqqueue=ThreadChan(),
                Orderqueue=ThreadChan(), flowfile=str(tmp_path))
    args[name] = value
    user, password = args.pop("UserID", "100001"), args.pop("Password", "pw")
    with pytest.raises(error) as raised:
        f.TraderApi("9999", user, password, **args)
    assert text in str(raised.value) and str(raised.value).startswith("TraderApi() argument")
    assert capsys.readouterr().out == "" and os.listdir(tmp_path) == []
    assert started == []  # no front probed, no worker started


def test_what_the_checks_keep(silent_front, tmp_path):
    # The other channels may be None, empty texts take their defaults, any ProductionMode, unknown keywords ignored.
    api = new_session(silent_front.address, tmp_path, AppID="", Notify={}, quote_queue=None, Subscribequeue=None,
                      OVexception_queue=None, ProductionMode="yes", no_such_keyword=object())
    try:
        assert api._AppID == "KWTS_ovapi_1.1"
        assert api.reqoperation.is_alive() and api.orderoperation.is_alive() and api.exception.is_alive()
    finally:
        stop_workers(api)
        api.Release()
    with pytest.raises(KeyError, match="no-such-broker"):
        f.TraderApi("no-such-broker", "u", "p", flowfile=str(tmp_path), Reqqueue=ThreadChan(), Orderqueue=ThreadChan())
