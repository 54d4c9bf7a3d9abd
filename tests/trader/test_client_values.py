"""Client values that once ended a session, crashed the process or flooded
the console: a filter nested thousands deep, texts the wire cannot carry, a
hedge flag that is no CTP code, a bool as a volume, values of 10 MB echoed in
texts, a payload deepcopy cannot copy. Each is refused (or shown cut) and the
session lives on: after every case a valid order fills, live at the
simulated broker and in the backtest."""

import glob
import os
import sys
import threading

import pytest

from orvane.kelchannel import ThreadChan
from order_sessions import order, push, start, stop
from session_probes import wait_until

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "backtest"))
import backtest_fixtures as bt  # noqa: E402

BIG = "x" * 10_000_000
LONE_SURROGATE = "\ud800"


def nested(depth=20_000):
    value = "rb2705"
    for _ in range(depth):
        value = [value]
    return value


class Live:
    kind = "live"

    def __init__(self, s):
        self.s, self.api = s, s.api
        self.n = 0

    def ask(self, channel, answers, message):
        self.n += 1
        message = dict(message, ReqID=("case", self.n))
        channel.put(message)
        answer = answers.get(timeout=60)
        assert answer["return"] is True and message["ReqID"] in answer, answer
        return answer[message["ReqID"]]

    def command(self, name, **keys):
        return self.ask(self.api._Reqqueue, self.s.notify["ans_queue"], dict(keys, reqfuncname=name))

    def order(self, **changes):
        return self.ask(self.api._Orderqueue, self.s.notify["ans_order_queue"],
                        dict(order(**changes), reqfuncname="insert_order"))

    def cancel(self, **keys):
        return self.ask(self.api._Orderqueue, self.s.notify["ans_order_queue"],
                        dict({"order_id": "1_1_1", "OrderMemo": ""}, **keys, reqfuncname="cancel_order"))

    def fills(self):
        answer = self.order(LimitPrice=3500.0)
        assert isinstance(answer, dict), answer
        (order_id, _), = answer.items()
        wait_until(lambda: self.api._OrderDict[order_id]["OrderStatus"] == "0", 15, what="the fill")


class Backtest(Live):
    kind = "backtest"

    def __init__(self, api, notify):
        self.api, self.notify = api, notify
        self.n = 0

    def command(self, name, **keys):
        return self.ask(self.api._Reqqueue, self.notify["ans_queue"], dict(keys, reqfuncname=name))

    def order(self, **changes):
        request = bt.order("rb2605", "SHFE", "Buy", "Open", 1, 3500.0)
        request.update(changes)
        return self.command("insert_order", **request)

    def fills(self):
        answer = self.order()
        assert isinstance(answer, dict), answer
        (record,) = answer.values()
        assert record["OrderStatus"] == "0"


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    s = start(tmp_path_factory.mktemp("client_values"))
    push(s, "rb2705", AskVolume1=10_000)  # every case's order finds lots to fill
    yield Live(s)
    stop(s)


@pytest.fixture(scope="module")
def backtest(tmp_path_factory):
    made = bt.Sessions(tmp_path_factory.mktemp("client_values_bt"))
    api, notify = made(bt.held_engine(bt.table()), quote_queue=ThreadChan())
    assert notify["ans_queue"].get(timeout=10) is True
    yield Backtest(api, notify)
    bt.stop_workers(api)


def log_size(api):
    api._flush_log()
    return sum(os.path.getsize(p) for p in glob.glob(f"{api._logfile}/*.txt"))


# --- the cases: each takes the session and checks what it answers ---

def nested_filter(method, argument, command_keys=None, wanted="a text or a list"):
    """The lookup refuses a filter nested 20,000 deep with a TypeError naming
    the argument; its command, where it has one, answers None."""
    def case(s):
        with pytest.raises(TypeError, match=rf"{method}\(\) argument '{argument}' must be {wanted}"):
            getattr(s.api, method)(**dict(command_keys or {}, **{argument: nested()}))
        if command_keys is not None:
            assert s.command(method, **dict(command_keys, **{argument: nested()})) is None
    return case


def refused_order(*pieces, **changes):
    """An order the checks refuse with a text holding `pieces`."""
    def case(s):
        answer = s.order(**changes)
        assert isinstance(answer, str) and all(p in answer for p in pieces), answer[:500]
    return case


def refused_cancel(piece, **keys):
    def case(s):
        answer = s.cancel(**keys)
        assert isinstance(answer, str) and piece in answer, answer[:500]
    return case


def cut_echo(answer_check, send):
    """A command or order carrying a 10 MB value: the value shows cut (the
    console and log bounds are checked for every case)."""
    def case(s):
        answer_check(send(s))
    return case


def unsendable_at_the_sender(s):
    """A value the checks never saw (the request goes to the request builder
    directly) fails that one order at the sender, answered with its line."""
    ok, answer = s.api._blocking_request("ReqOrderInsert", order(OrderMemo=LONE_SURROGATE), timeout=30)
    assert isinstance(answer, str) and "发送出错,未发送,错误信息:UnicodeEncodeError" in answer, (ok, answer)
    assert s.api.sendreqqry_order.is_alive()


def nested_payload(s):
    """ReqBack raises the RecursionError of the copy and releases data_lock."""
    with pytest.raises(RecursionError):
        s.api.ReqBack({"deep": nested()}, False)
    taken = []

    def take():
        taken.append(s.api.data_lock.acquire(timeout=5))
        s.api.data_lock.release()
    other = threading.Thread(target=take)
    other.start()
    other.join(10)
    assert taken == [True]


def none_answer(answer):
    assert answer is None


def short_text(answer):
    assert isinstance(answer, str) and len(answer) < 20_000 and "...(共10000000字符)" in answer, answer[:300]


LOOKUP_KEYS = {"get_symbols_info": dict(ProductID="", ExchangeID="", ProductClass="", OptionsType="",
                                        min_expire_rest_days=0, max_expire_rest_days=0),
               "get_symbol_info": dict(InstrumentID="", to_dicts=True),
               "get_symbol_option": dict(UnderlyingInstrID="", OptionsType="")}
BT_LOOKUP_KEYS = {"get_symbols_info": dict(ProductID="", ExchangeID="", ProductClass="", OptionsType=""),
                  "get_symbol_info": dict(InstrumentID=""),
                  "get_symbol_option": dict(UnderlyingInstrID="", OptionsType="")}

# name -> (sessions, case)
CASES = {
    "nested InstrumentID of get_symbol_info": (
        {"live": nested_filter("get_symbol_info", "InstrumentID", LOOKUP_KEYS["get_symbol_info"]),
         "backtest": nested_filter("get_symbol_info", "InstrumentID", BT_LOOKUP_KEYS["get_symbol_info"])}),
    "nested ProductID of get_symbols_info": (
        {"live": nested_filter("get_symbols_info", "ProductID", LOOKUP_KEYS["get_symbols_info"]),
         "backtest": nested_filter("get_symbols_info", "ProductID", BT_LOOKUP_KEYS["get_symbols_info"])}),
    "nested ExchangeID of get_symbols_info": (
        {"live": nested_filter("get_symbols_info", "ExchangeID", LOOKUP_KEYS["get_symbols_info"]),
         "backtest": nested_filter("get_symbols_info", "ExchangeID", BT_LOOKUP_KEYS["get_symbols_info"])}),
    "nested expiry bound of get_symbols_info": (
        {"live": nested_filter("get_symbols_info", "min_expire_rest_days", LOOKUP_KEYS["get_symbols_info"],
                               wanted="a number")}),
    "nested UnderlyingInstrID of get_symbol_option": (
        {"live": nested_filter("get_symbol_option", "UnderlyingInstrID", LOOKUP_KEYS["get_symbol_option"]),
         "backtest": nested_filter("get_symbol_option", "UnderlyingInstrID", BT_LOOKUP_KEYS["get_symbol_option"])}),
    "nested InstrumentID of get_symbol_order2": ({"live": nested_filter("get_symbol_order2", "InstrumentID")}),
    "nested InstrumentID of get_symbol_trade2": ({"live": nested_filter("get_symbol_trade2", "InstrumentID")}),
    "lone surrogate in HedgeFlag": (
        {"live": refused_order("输入参数不合法", ",HedgeFlag:", HedgeFlag=LONE_SURROGATE)}),
    "lone surrogate in OrderMemo": (
        {"live": refused_order("输入参数不合法", ",OrderMemo:\\ud800", OrderMemo=LONE_SURROGATE)}),
    "lone surrogate in a cancel's OrderMemo": (
        {"live": refused_cancel("撤单失败,撤单参数不合法,OrderMemo含有无法编码的字符", OrderMemo=LONE_SURROGATE)}),
    "unsendable value at the order sender": ({"live": unsendable_at_the_sender}),
    "empty HedgeFlag": ({"live": refused_order("输入参数不合法", ",HedgeFlag:", HedgeFlag="")}),
    "10 MB HedgeFlag": ({"live": refused_order("输入参数不合法", ",HedgeFlag:xxx", "...(共10000000字符)", HedgeFlag=BIG)}),
    "bool Volume": ({"live": refused_order("输入参数不合法,价格:3500.0,数量:True", Volume=True),
                     "backtest": refused_order("报单数量True无效", Volume=True)}),
    "10 MB InstrumentID of an order": (
        {"live": refused_order("报单失败,不支持的合约xxx", "...(共10000000字符)", InstrumentID=BIG),
         "backtest": refused_order("不在合约表中", "...(共10000000字符)", InstrumentID=BIG)}),
    "10 MB Offset of an order": (
        {"live": refused_order("输入参数不合法", ",开平:xxx", "...(共10000000字符)", Offset=BIG),
         "backtest": refused_order("开平标志'xxx", "...(共10000002字符)", Offset=BIG)}),
    "10 MB Volume of an order": (
        {"live": refused_order("输入参数不合法", ",数量:xxx", "...(共10000000字符)", Volume=BIG),
         "backtest": refused_order("报单数量'xxx", "...(共10000002字符)", Volume=BIG)}),
    "10 MB id of get_symbol_info": (
        {"live": cut_echo(none_answer, lambda s: s.command("get_symbol_info", InstrumentID=BIG, to_dicts=True)),
         "backtest": cut_echo(none_answer, lambda s: s.command("get_symbol_info", InstrumentID=BIG))}),
    "10 MB id of get_symbol_marginrate": (
        {"live": cut_echo(lambda a: None, lambda s: s.command("get_symbol_marginrate", InstrumentID=BIG)),
         "backtest": cut_echo(none_answer, lambda s: s.command("get_symbol_marginrate", InstrumentID=BIG))}),
    "10 MB id of get_position_ctp": (
        {"backtest": cut_echo(none_answer, lambda s: s.command("get_position", InstrumentID=BIG, _ctp=True))}),
    "10 MB leg of spread_price": (
        {"live": cut_echo(none_answer, lambda s: s.command("spread_price", leg1=BIG, leg2="rb2705")),
         "backtest": cut_echo(none_answer, lambda s: s.command("spread_price", leg1=BIG, leg2="rb2605"))}),
    "10 MB ExchangeID of qry_symbol_comb_uncomb": (
        {"live": cut_echo(lambda a: None, lambda s: s.command("qry_symbol_comb_uncomb", ExchangeID=BIG))}),
    "nested payload of ReqBack": ({"live": nested_payload, "backtest": nested_payload}),
}

TABLE = [pytest.param(kind, name, id=f"{kind}: {name}") for name, cases in CASES.items() for kind in cases]


@pytest.mark.parametrize("kind, name", TABLE)
def test_a_client_value_is_refused_and_a_valid_order_fills_after_it(request, capfd, kind, name):
    s = request.getfixturevalue(kind)
    capfd.readouterr()
    before = log_size(s.api)
    CASES[name][kind](s)
    out, err = capfd.readouterr()
    assert len(out) + len(err) < 50_000, (out[:300], err[:300])
    assert "SystemError" not in err and "Traceback" not in err, err[:2000]
    assert log_size(s.api) - before < 50_000
    s.fills()
