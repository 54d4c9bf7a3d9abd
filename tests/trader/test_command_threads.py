"""The command threads: commands of Reqqueue and Orderqueue run the named
session method and are answered in order; subscription commands go to
Subscribequeue; malformed commands are answered or dropped while the session
lives on. Session methods are stood in for by instance attributes, which the
threads find by name like the methods themselves."""

import time

import pytest

import orvane.libs.fxlink as f
from orvane.kelchannel import ThreadChan
from trader_sessions import STOP, new_session, stop_workers
from session_probes import drain, log_text, printing, wait_until

# reqfuncname -> the session method it runs, where the two differ.
METHODS = {"_get_trading_day": "_GetTradingDay"}

REQUEST_COMMANDS = [
    "get_quote", "get_market_data", "get_account_ctp", "get_symbol_info", "get_position", "get_account",
    "get_symbol_trade", "get_symbol_order", "get_id_order", "get_trade_of_order", "get_order_risk",
    "get_frozen_pos", "get_frozen_margin", "get_symbols_info", "get_symbol_option", "get_option",
    "get_symbol_marginrate", "get_symbol_commission", "get_trade_commission", "get_option_marginrate",
    "get_option_magin", "get_option_commission", "get_comb_position", "spread_price", "_get_trading_day",
    "insert_comb_action", "qry_comb_leg", "qry_symbol_comb_uncomb", "get_comb_action_pos",
]
FAKED = [METHODS.get(n, n) for n in REQUEST_COMMANDS] + ["get_position_ctp", "insert_order", "cancel_order"]


class Recorder:
    """Stands in for the session's methods: records each call, returns a
    marker naming the method."""

    def __init__(self):
        self.calls = []

    def method(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return ["result", name]

        return call


def fake_methods(api):
    rec = Recorder()
    for name in FAKED:
        setattr(api, name, rec.method(name))
    return rec


def make_session(front, base, **kw):
    """A session against the silent broker; the connect watchdog is released
    at once, as a connection would release it."""
    channels = {"ans_queue": ThreadChan(), "ans_order_queue": ThreadChan()}
    args = dict(Notify=channels, Subscribequeue=ThreadChan())
    args.update(kw)
    api = new_session(front, base, **args)
    api._TimeFrequency.clear()
    return api, channels


@pytest.fixture(scope="module")
def session(silent_front, tmp_path_factory):
    """A logged-in session whose methods are recorders."""
    api, channels = make_session(silent_front.address, tmp_path_factory.mktemp("commands"))
    rec = fake_methods(api)
    api._is_login = True
    yield api, channels, rec
    stop_workers(api)
    api.Release()


@pytest.fixture
def fresh(silent_front, tmp_path_factory):
    """Sessions that are not logged in, each with recorders."""
    made = []

    def make(**kw):
        api, channels = make_session(silent_front.address, tmp_path_factory.mktemp("fresh"), **kw)
        made.append(api)
        return api, channels, fake_methods(api)

    yield make
    for api in made:
        if not getattr(api, "_released_by_test", False):
            api._is_login = True  # held commands run, so their threads reach the StopSentinel
            stop_workers(api)
            api.Release()


def run(api, channels, messages, orders=False):
    """Puts the messages, then a marker command; returns every answer that
    came before the marker's (answers keep command order)."""
    if orders:
        queue, answers = api._Orderqueue, channels["ans_order_queue"]
    else:
        queue, answers = api._Reqqueue, channels["ans_queue"]
    marker = {"reqfuncname": "cancel_order" if orders else "get_account", "ReqID": "marker"}
    for m in messages + [marker]:
        queue.put(m)
    got = []
    while True:
        a = answers.get(timeout=10)
        if "marker" in a:
            return got
        got.append(a)


def cmd(name, req_id, **keys):
    return {"reqfuncname": name, "ReqID": req_id, **keys}


def test_command_table(session):
    api, channels, rec = session
    api._Quote.update({"a": {"InstrumentID": "a"}, "b": {"InstrumentID": "b"}})
    ids = dict(InstrumentID="rb2705")
    rate = dict(InstrumentID="io2706-C-4000", InputPrice=12.5, UnderlyingPrice=4000.0, HedgeFlag="1")
    whole = [cmd(n, n, InstrumentID="rb2705") for n in ("get_quote", "get_market_data", "get_account_ctp",
                                                         "insert_comb_action", "qry_comb_leg")]
    # (message, method called, positional arguments, keyword arguments)
    table = [(m, m["reqfuncname"], (m,), {}) for m in whole] + [
        (cmd("get_symbol_info", 1, InstrumentID=["a"], to_dicts=False), "get_symbol_info", (["a"], False), {}),
        (cmd("get_position", 2, InstrumentID="a", _ctp=None), "get_position", ("a",), {}),
        (cmd("get_position", 3, InstrumentID="a", _ctp=True), "get_position_ctp", ("a",), {}),
        (cmd("get_account", 4, InstrumentID="x"), "get_account", (), {}),
        (cmd("get_symbol_trade", 5, **ids), "get_symbol_trade", ("rb2705",), {}),
        (cmd("get_symbol_order", 6, InstrumentID="", OrderStatus="Alive", CombOffsetFlag="Open", Direction="Buy",
             OrderMemo="m"), "get_symbol_order", ("", "Alive", "Open", "Buy", "m"), {}),
        (cmd("get_id_order", 7, InstrumentID="a", order_id="1_2_3", OrderMemo=""), "get_id_order",
         ("a", "1_2_3", ""), {}),
        (cmd("get_trade_of_order", 8, order_id="1_2_3"), "get_trade_of_order", ("1_2_3",), {}),
        (cmd("get_order_risk", 9, **ids), "get_order_risk", ("rb2705",), {}),
        (cmd("get_frozen_pos", 10, **ids), "get_frozen_pos", ("rb2705",), {}),
        (cmd("get_frozen_margin", 11, **ids), "get_frozen_margin", ("rb2705",), {"block": True}),
        (cmd("get_symbols_info", 12, ProductID="rb", ExchangeID="SHFE", ProductClass="Future", OptionsType="",
             min_expire_rest_days=0, max_expire_rest_days=30), "get_symbols_info",
         ("rb", "SHFE", "Future", "", 0, 30), {}),
        (cmd("get_symbol_option", 13, UnderlyingInstrID="IF2706", OptionsType="CALL"), "get_symbol_option",
         ("IF2706", "CALL"), {}),
        (cmd("get_option", 14, underlying_price=4000.0, price_level=1, group_option="frame"), "get_option",
         (4000.0, 1, "frame"), {}),
        (cmd("get_symbol_marginrate", 15, **ids), "get_symbol_marginrate", ("rb2705",), {"block": True}),
        (cmd("get_symbol_commission", 16, **ids), "get_symbol_commission", ("rb2705",), {"block": True}),
        (cmd("get_trade_commission", 17, TradeID="", **ids), "get_trade_commission", ("rb2705", ""),
         {"block": True}),
        (cmd("get_option_marginrate", 18, **rate), "get_option_marginrate", tuple(rate.values()), {"block": True}),
        (cmd("get_option_magin", 19, **rate), "get_option_magin", tuple(rate.values()), {"block": True}),
        (cmd("get_option_commission", 20, **ids), "get_option_commission", ("rb2705",), {"block": True}),
        (cmd("get_comb_position", 21, CombInstrumentID="SP a&b", best_price=False), "get_comb_position",
         ("SP a&b", False), {"block": True}),
        (cmd("spread_price", 22, leg1="a", leg2="b"), "spread_price", (api._Quote["a"], api._Quote["b"]), {}),
        (cmd("_get_trading_day", 23), "_GetTradingDay", (), {}),
        (cmd("qry_symbol_comb_uncomb", 24, ExchangeID="DCE"), "qry_symbol_comb_uncomb", ("DCE",), {}),
        (cmd("get_comb_action_pos", 25), "get_comb_action_pos", (), {}),
    ]
    assert {row[0]["reqfuncname"] for row in table} == set(REQUEST_COMMANDS)
    rec.calls.clear()
    answers = run(api, channels, [row[0] for row in table])

    assert answers == [{row[0]["ReqID"]: ["result", row[1]], "return": True} for row in table]
    assert [c[0] for c in rec.calls[:-1]] == [row[1] for row in table]
    for (message, _, args, kwargs), (_, got_args, got_kwargs) in zip(table, rec.calls):
        assert got_args == args and got_kwargs == kwargs, message["reqfuncname"]
        if args and args[0] is message or message["reqfuncname"] == "spread_price":
            assert all(g is a for g, a in zip(got_args, args))  # the message and live quotes themselves
    api._Quote.clear()


def test_answers_keep_command_order(session, monkeypatch):
    api, channels, rec = session
    slow = rec.method("get_account_ctp")
    monkeypatch.setattr(api, "get_account_ctp", lambda i: (time.sleep(0.3), slow(i))[1])
    messages = [cmd("get_account_ctp", "slow"), cmd("get_comb_action_pos", "quick"), cmd("get_account", None)]
    assert [list(a)[0] for a in run(api, channels, messages)] == ["slow", "quick", None]


@pytest.mark.parametrize("orders", [False, True], ids=["Reqqueue", "Orderqueue"])
def test_malformed_commands_leave_the_session_alive(session, monkeypatch, orders):
    api, channels, rec = session
    failing, other = ("insert_order", "cancel_order") if orders else ("get_symbol_trade", "get_frozen_pos")

    def boom(*args, **kwargs):
        raise ValueError("boom")

    monkeypatch.setattr(api, failing, boom)
    dropped = dict(InstrumentID="dropped")  # commands that must never run
    # (message, answered, text the log line and an order answer hold)
    cases = [
        ({"ReqID": "no name"}, True, "KeyError: 'reqfuncname'"),
        (cmd(failing, "fails", InstrumentID="a"), True, "ValueError: boom"),
        ({"reqfuncname": other, **dropped}, False, "ReqID缺失"),
        (cmd(other, [1], **dropped), False, "ReqID缺失"),
        (cmd(other, ("t", []), **dropped), False, "ReqID缺失"),
        (42, False, "消息不是字典"),
        (["reqfuncname"], False, "消息不是字典"),
        (cmd("no_such_command", "unknown"), True, "命令名称未知,reqfuncname:'no_such_command'"),
    ]
    if orders:
        cases.append(({"Subscribe": ["a"], "ReqID": "sub here"}, True, "KeyError: 'reqfuncname'"))
    else:
        cases += [
            (cmd(other, None), True, "KeyError: 'InstrumentID'"),
            (cmd("get_position", "no _ctp", InstrumentID="a"), True, "KeyError: '_ctp'"),
            (cmd("spread_price", "no leg", leg1="nowhere", leg2="b"), True, "KeyError: 'nowhere'"),
        ]
    rec.calls.clear()
    answers = run(api, channels, [c[0] for c in cases], orders=orders)

    expected = [c for c in cases if c[1]]
    assert [list(a)[0] for a in answers] == [c[0]["ReqID"] for c in expected]
    for answer, (message, _, text) in zip(answers, expected):
        result = answer[message["ReqID"]]
        if orders:
            assert text in result and result.endswith("\n")  # the logged line itself
        else:
            assert result is None
    assert "dropped" not in str(rec.calls)  # a command without a usable ReqID never runs
    log = log_text(api)
    for _, _, text in cases:
        if text:
            assert text in log
    assert api.reqoperation.is_alive() and api.orderoperation.is_alive()
    assert drain(channels["ans_queue" if orders else "ans_order_queue"]) == []


def test_a_huge_field_is_shown_cut_with_its_length(session):
    api, channels, rec = session
    huge = "x" * 3_000_000
    before = len(log_text(api))
    with printing() as printed:
        answers = run(api, channels, [cmd("no_such_command", "huge", InstrumentID=huge, small="kept")])
        assert answers == [{"huge": None, "return": True}]
        line = log_text(api)[before:]
        assert len(line) < 10_000 and "'small': 'kept'" in line
        assert "'InstrumentID': '" + "x" * 3990 in line and "...(共3000002字符)" in line
    shown = printed.take()
    assert "...(共3000002字符)" in shown and len(shown) < 10_000


def test_subscriptions(session):
    api, channels, rec = session
    sub = api._Subscribequeue
    api._UnsubQuote.update({"a", "c"})
    api._Quote.update({"q": {}, "held": {}, "r": {}})
    api._DepthMarketData.update({"q": {}, "only_snapshot": {}})
    api._Position["held"] = {}
    subscribe_list = {"Subscribe": ["a", "b"], "ReqID": 1, "extra": "kept"}
    subscribe_one = {"Subscribe": "c"}
    both = {"Subscribe": ["d"], "UnSubscribe": ["r"]}
    messages = [
        subscribe_list,
        subscribe_one,
        both,  # only "Subscribe" is handled
        {"UnSubscribe": ["q", "held", "only_snapshot", "nowhere", "r"], "ReqID": 2},
        {"UnSubscribe": "held"},  # nothing left: nothing forwarded
        {"UnSubscribe": ["q", {"un": "hashable"}]},  # unusable ids: dropped
        {"Subscribe": [["x"]]},
    ]
    assert run(api, channels, messages) == []  # no answers

    forwarded = drain(sub)
    assert forwarded[0] is subscribe_list and forwarded[0] == {"Subscribe": ["a", "b"], "ReqID": 1, "extra": "kept"}
    assert forwarded[1] is subscribe_one and forwarded[2] is both
    assert forwarded[3:] == [{"UnSubscribe": ["q", "r"]}]
    assert api._UnsubQuote == {"q", "r"}
    assert set(api._Quote) == {"held"} and set(api._DepthMarketData) == {"only_snapshot"}
    assert log_text(api).count("订阅命令丢弃") == 2
    for book in (api._Quote, api._DepthMarketData, api._Position, api._UnsubQuote):
        book.clear()


def test_subscriptions_without_subscribequeue(fresh):
    api, channels, _ = fresh(Subscribequeue=None)
    api._is_login = True
    api._Quote["q"] = {}
    api._UnsubQuote.add("a")
    assert run(api, channels, [{"Subscribe": ["a"]}, {"UnSubscribe": ["q"]}]) == []
    assert api._UnsubQuote == {"a"} and "q" in api._Quote


class WithoutCombActionPositions(f.TraderApi):
    """A build in which get_comb_action_pos is not there yet."""

    @property
    def get_comb_action_pos(self):
        raise AttributeError("get_comb_action_pos")


def test_unbuilt_method_is_answered_none(silent_front, tmp_path):
    channels = {"ans_queue": ThreadChan(), "ans_order_queue": ThreadChan()}
    api = new_session(silent_front.address, tmp_path, cls=WithoutCombActionPositions, Notify=channels)
    api._TimeFrequency.clear()
    api._is_login = True
    try:
        assert run(api, channels, [cmd("get_comb_action_pos", "later")]) == [{"later": None, "return": True}]
        assert "命令暂不可用,方法未实现:get_comb_action_pos" in log_text(api)
        assert api.reqoperation.is_alive()
    finally:
        stop_workers(api)
        api.Release()


def test_commands_wait_for_the_login(fresh):
    api, channels, rec = fresh()
    api._Reqqueue.put(cmd("get_account", "A"))
    api._Reqqueue.put(cmd("get_comb_action_pos", "B"))
    api._Reqqueue.put(STOP)  # behind a held command: seen only after the login
    api._Reqqueue.put(cmd("get_account", "C"))
    api._Orderqueue.put(cmd("insert_order", "O"))
    time.sleep(1.5)
    assert rec.calls == [] and drain(channels["ans_queue"]) == []
    assert api.reqoperation.is_alive()

    api._is_login = True
    assert channels["ans_queue"].get(timeout=5) == {"A": ["result", "get_account"], "return": True}
    assert channels["ans_queue"].get(timeout=5) == {"B": ["result", "get_comb_action_pos"], "return": True}
    assert channels["ans_order_queue"].get(timeout=5) == {"O": ["result", "insert_order"], "return": True}
    api.reqoperation.join(5)
    assert not api.reqoperation.is_alive()
    assert drain(api._Reqqueue) == [cmd("get_account", "C")]


def test_idle_threads_end_on_the_stop_sentinel_before_login(fresh):
    api, _, _ = fresh()
    api._Reqqueue.put(STOP)
    api._Orderqueue.put(STOP)
    for thread in (api.reqoperation, api.orderoperation):
        thread.join(2)
        assert not thread.is_alive()


def test_after_the_shutdown(fresh):
    death = ThreadChan()
    api, channels, rec = fresh(OVexception_queue=death)
    api._Reqqueue.put(cmd("get_account", "held"))
    api._Orderqueue.put(cmd("insert_order", "held order"))
    wait_until(lambda: api._Reqqueue.empty() and api._Orderqueue.empty())  # both commands held by their threads
    started = time.monotonic()
    api._exception_queue.put("test: a worker failed")
    assert death.get(timeout=5) == STOP
    api._released_by_test = True

    # The command thread holding a command ends at once, not at its next
    # login poll: its login never comes back.
    api.reqoperation.join(5)
    assert not api.reqoperation.is_alive() and time.monotonic() - started < 0.75
    # The order-command thread refuses what it holds and what comes later.
    api._Orderqueue.put(cmd("cancel_order", "later", order_id="1_2_3"))
    api._Orderqueue.put(cmd("insert_order", None, InstrumentID="a"))
    for req_id in ("held order", "later", None):
        answer = channels["ans_order_queue"].get(timeout=5)
        assert list(answer)[0] == req_id and "交易接口已释放" in answer[req_id]
    assert rec.calls == [] and drain(channels["ans_queue"]) == []
    assert api.orderoperation.is_alive()
    api._Orderqueue.put(STOP)
    api.orderoperation.join(5)
    assert not api.orderoperation.is_alive()
