"""A trading client written directly against the trader binding, end to end against the broker."""

import threading

import pytest

from orvane.libs import thosttraderapi as td

from .clients import BROKER_ID, USER, TraderClient


def test_login_chain_and_start_up_queries(sample_broker, make_client):
    c = TraderClient(sample_broker.trade_front)
    try:
        login = c.login()
        info = login.args[1]
        rsp = login.args[0]
        assert info["ErrorID"] == 0
        assert rsp["FrontID"] == 1 and rsp["SessionID"] > 0 and rsp["TradingDay"] == "20261215"
        assert int(rsp["MaxOrderRef"]) >= 3  # above the refs of the day's orders
        assert c.api.GetTradingDay() == "20261215"
        confirm = c.ask("ReqSettlementInfoConfirm", BrokerID=BROKER_ID, InvestorID=USER)
        assert confirm[0]["InvestorID"] == USER

        instruments = c.ask("ReqQryInstrument")
        by_id = {i["InstrumentID"]: i for i in instruments}
        assert {"rb2705", "a2705", "SP a2705&a2709", "m2705-C-3000", "IF2703", "SR705", "si2705", "sc2703"} <= set(by_id)
        assert by_id["m2705-C-3000"]["UnderlyingInstrID"] == "m2705" and by_id["m2705-C-3000"]["OptionsType"] == "1"
        assert by_id["SP a2705&a2709"]["ProductClass"] == "3"
        assert isinstance(by_id["rb2705"]["VolumeMultiple"], int) and isinstance(by_id["rb2705"]["PriceTick"], float)

        account = c.ask("ReqQryTradingAccount", BrokerID=BROKER_ID, InvestorID=USER)
        assert len(account) == 1 and account[0]["AccountID"] == USER
        a = account[0]
        expected_balance = (a["PreBalance"] - a["Withdraw"] + a["Deposit"] + a["CloseProfit"]
                            + a["PositionProfit"] + a["CashIn"] - a["Commission"])
        assert a["Balance"] == pytest.approx(expected_balance)
        assert a["CurrMargin"] > 0 and a["FrozenMargin"] > 0  # holdings, and the resting rb2705 bid

        positions = c.ask("ReqQryInvestorPosition", BrokerID=BROKER_ID, InvestorID=USER)
        details = c.ask("ReqQryInvestorPositionDetail", BrokerID=BROKER_ID, InvestorID=USER)
        for p in positions:
            direction = "0" if p["PosiDirection"] == "2" else "1"
            held = sum(d["Volume"] for d in details
                       if d["InstrumentID"] == p["InstrumentID"] and d["Direction"] == direction
                       and (p["ExchangeID"] not in ("SHFE", "INE")
                            or (d["OpenDate"] == "20261215") == (p["PositionDate"] == "1")))
            assert p["Position"] == held, p["InstrumentID"]
        assert a["CurrMargin"] == pytest.approx(sum(p["UseMargin"] for p in positions))
        # answers carry the request's number and flag only the last one
        code, rid = c.send("ReqQryInstrument")
        answers = c.answers("OnRspQryInstrument", rid)
        assert [e.args[3] for e in answers] == [False] * (len(answers) - 1) + [True]
    finally:
        c.release()


def test_callbacks_run_on_the_library_thread(sample_broker, make_client):
    c = make_client(sample_broker)
    assert all(e.thread != threading.get_ident() for e in c.rec.events)
    assert len({e.thread for e in c.rec.events}) == 1


@pytest.mark.parametrize("password, app_id, error_id", [("wrong", "client_orvane_1.0", 3), (None, "other-app", 63)])
def test_wrong_credentials_get_an_error_answer(sample_broker, password, app_id, error_id):
    c = TraderClient(sample_broker.trade_front)
    try:
        code, rid = c.send("ReqAuthenticate", BrokerID=BROKER_ID, UserID=USER, AppID=app_id,
                           AuthCode="SIMAUTHCODE00001")
        auth = c.answers("OnRspAuthenticate", rid)[-1]
        if password is None:
            assert auth.args[1]["ErrorID"] == error_id and auth.args[1]["ErrorMsg"]
            return
        code, rid = c.send("ReqUserLogin", BrokerID=BROKER_ID, UserID=USER, Password=password)
        login = c.answers("OnRspUserLogin", rid)[-1]
        assert login.args[0] is None
        assert login.args[1]["ErrorID"] == error_id and login.args[1]["ErrorMsg"]
        # no session: a query is refused
        code, rid = c.send("ReqQryTradingAccount", BrokerID=BROKER_ID, InvestorID=USER)
        assert c.answers("OnRspQryTradingAccount", rid)[-1].args[1]["ErrorID"] != 0
    finally:
        c.release()


def test_crossing_limit_order_fills_and_books_follow(fresh_broker, make_client):
    c = make_client(fresh_broker)
    before = c.ask("ReqQryTradingAccount")[0]
    quote = fresh_broker.quote("rb2705")
    c.order("rb2705", "0", "0", 2, price=quote["AskPrice1"] + 5, ref=101, ExchangeID="SHFE")
    returns = c.order_returns(101, count=3)
    assert [r["OrderStatus"] for r in returns] == ["a", "3", "0"]
    assert returns[-1]["VolumeTraded"] == 2 and returns[-1]["VolumeTotal"] == 0
    assert returns[1]["OrderSysID"].strip() and returns[0]["OrderSysID"] == ""
    trades = c.rec.wait_count("OnRtnTrade")
    trade = trades[-1].args[0]
    assert (trade["InstrumentID"], trade["Direction"], trade["OffsetFlag"], trade["Volume"], trade["Price"]) == \
        ("rb2705", "0", "0", 2, quote["AskPrice1"])
    assert trade["OrderSysID"] == returns[-1]["OrderSysID"]

    after = c.ask("ReqQryTradingAccount")[0]
    margin = quote["AskPrice1"] * 10 * 0.09 * 2
    commission = quote["AskPrice1"] * 10 * 0.0001 * 2
    assert after["CurrMargin"] - before["CurrMargin"] == pytest.approx(margin)
    assert after["Commission"] - before["Commission"] == pytest.approx(commission)
    positions = c.ask("ReqQryInvestorPosition", InstrumentID="rb2705")
    today = [p for p in positions if p["PositionDate"] == "1" and p["PosiDirection"] == "2"]
    assert today[0]["Position"] == 2 and today[0]["TodayPosition"] == 2
    details = c.ask("ReqQryInvestorPositionDetail", InstrumentID="rb2705")
    new = [d for d in details if d["TradeID"] == trade["TradeID"]]
    assert new[0]["Volume"] == 2 and new[0]["OpenPrice"] == quote["AskPrice1"] and new[0]["OpenDate"] == "20261215"
    orders = c.ask("ReqQryOrder", InstrumentID="rb2705")
    assert any(o["OrderRef"] == "101" and o["OrderStatus"] == "0" and o["VolumeTraded"] == 2 for o in orders)
    trades_q = c.ask("ReqQryTrade", InstrumentID="rb2705")
    assert any(t["TradeID"] == trade["TradeID"] for t in trades_q)


def test_cancel_of_a_resting_order(fresh_broker, make_client):
    c = make_client(fresh_broker)
    c.order("rb2705", "0", "0", 1, price=3450, ref=201)
    resting = c.order_returns(201, count=2)[-1]
    assert resting["OrderStatus"] == "3"
    frozen = c.ask("ReqQryTradingAccount")[0]["FrozenMargin"]
    code, rid = c.send("ReqOrderAction", BrokerID=BROKER_ID, InvestorID=USER, UserID=USER, ExchangeID="SHFE",
                       InstrumentID="rb2705", OrderRef="201", FrontID=c.front_id, SessionID=c.session_id,
                       OrderSysID=resting["OrderSysID"], ActionFlag=td.THOST_FTDC_AF_Delete, OrderActionRef=1)
    assert code == 0
    cancelled = c.order_returns(201, count=3)[-1]
    assert cancelled["OrderStatus"] == "5" and cancelled["VolumeTraded"] == 0
    assert c.ask("ReqQryTradingAccount")[0]["FrozenMargin"] == pytest.approx(frozen - 3450 * 10 * 0.09)
    # a second cancel of the same order is refused with an error
    code, rid = c.send("ReqOrderAction", BrokerID=BROKER_ID, InvestorID=USER, UserID=USER, ExchangeID="SHFE",
                       InstrumentID="rb2705", OrderRef="201", FrontID=c.front_id, SessionID=c.session_id,
                       ActionFlag=td.THOST_FTDC_AF_Delete, OrderActionRef=2)
    refused = c.answers("OnRspOrderAction", rid)[-1]
    assert refused.args[1]["ErrorID"] != 0
    assert c.rec.wait_count("OnErrRtnOrderAction")
