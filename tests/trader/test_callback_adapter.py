import threading

import pytest

from orvane.libs import thosttraderapi as td

from session_probes import drain, log_text

ANSWER, ERROR_RETURN, RETURN, ERROR = "answer", "error return", "return", "error"
RSP, ORDERS, TRADES = "_sendOnRspqueue", "_OnRtnOrderqueue", "_OnRtnTradequeue"

# The 29 forwarding callbacks: kind, structure class, family, operation text, channel.
CALLBACKS = [
    ("OnRspAuthenticate", ANSWER, "RspAuthenticateField", "ReqQry", "请求身份认证", RSP),
    ("OnRspUserLogin", ANSWER, "RspUserLoginField", "ReqQry", "请求账户登录", RSP),
    ("OnRspQrySettlementInfo", ANSWER, "SettlementInfoField", "ReqQry", "请求查询结算单", RSP),
    ("OnRspSettlementInfoConfirm", ANSWER, "SettlementInfoConfirmField", "ReqQry", "请求确认结算单", RSP),
    ("OnRspQryInvestorPosition", ANSWER, "InvestorPositionField", "ReqQry", "查询持仓汇总", RSP),
    ("OnRspQryInvestorPositionDetail", ANSWER, "InvestorPositionDetailField", "ReqQry", "查询持仓明细", RSP),
    ("OnRspQryInvestorPositionCombineDetail", ANSWER, "InvestorPositionCombineDetailField", "ReqQry",
     "查询组合合约持仓明细", RSP),
    ("OnRspQryInstrument", ANSWER, "InstrumentField", "ReqQry", "查询合约属性", RSP),
    ("OnRspQryTradingAccount", ANSWER, "TradingAccountField", "ReqQry", "查询账户资金", RSP),
    ("OnRspQryOrder", ANSWER, "OrderField", "ReqQry", "查询委托单", RSP),
    ("OnRspQryTrade", ANSWER, "TradeField", "ReqQry", "查询成交单", RSP),
    ("OnErrRtnOrderInsert", ERROR_RETURN, "InputOrderField", "OrderInsert", "报单", ORDERS),
    ("OnRspOrderInsert", ANSWER, "InputOrderField", "OrderInsert", "报单", ORDERS),
    ("OnRspCombActionInsert", ANSWER, "InputCombActionField", "ReqQry", "申请组合", RSP),
    ("OnRtnCombAction", RETURN, "CombActionField", "ReqQry", "申请组合", ORDERS),
    ("OnRspQryCombLeg", ANSWER, "CombLegField", "ReqQry", "查询组合合约", RSP),
    ("OnErrRtnCombActionInsert", ERROR_RETURN, "InputCombActionField", "CombActionInsert", "申请组合", ORDERS),
    ("OnErrRtnOrderAction", ERROR_RETURN, "OrderActionField", "OrderAction", "撤单", ORDERS),
    ("OnRspOrderAction", ANSWER, "InputOrderActionField", "OrderAction", "撤单", ORDERS),
    ("OnRtnOrder", RETURN, "OrderField", "OrderInsert", "委托单回报", ORDERS),
    ("OnRtnTrade", RETURN, "TradeField", "OrderInsert", "成交单回报", TRADES),
    ("OnRspQryInstrumentMarginRate", ANSWER, "InstrumentMarginRateField", "ReqQry", "查询合约保证金率", RSP),
    ("OnRspQryInstrumentCommissionRate", ANSWER, "InstrumentCommissionRateField", "ReqQry", "查询合约手续费", RSP),
    ("OnRspQryDepthMarketData", ANSWER, "DepthMarketDataField", "ReqQry", "查询行情快照", RSP),
    ("OnRspQryBrokerTradingParams", ANSWER, "BrokerTradingParamsField", "ReqQry", "查询经纪公司交易参数", RSP),
    ("OnRspQryOptionInstrTradeCost", ANSWER, "OptionInstrTradeCostField", "ReqQry", "查询期权保证金", RSP),
    ("OnRspQryOptionInstrCommRate", ANSWER, "OptionInstrCommRateField", "ReqQry", "查询期权手续费", RSP),
    ("OnRspError", ERROR, None, "ReqQry", "操作", RSP),
    ("OnRspQryClassifiedInstrument", ANSWER, "InstrumentField", "ReqQry", "查询分类合约", RSP),
]
RECORD_KEYS = ["rsp", "pRspInfo", "nRequestID", "bIsLast", "reqfunc", "kw"]


@pytest.fixture
def api(idle_session):
    yield idle_session
    for name in (RSP, ORDERS, TRADES):
        drain(getattr(idle_session, name))


def records(api):
    return {name: drain(getattr(api, name)) for name in (RSP, ORDERS, TRADES)}


def structure(struct):
    s = getattr(td, "CThostFtdc" + struct)()
    for field in ("InstrumentID", "ExchangeID"):
        if field in s._fields:
            setattr(s, field, "rb2705" if field == "InstrumentID" else "SHFE")
    return s


def info(error_id=0, message="正确"):
    i = td.CThostFtdcRspInfoField()
    i.ErrorID, i.ErrorMsg = error_id, message
    return i


def fields(s):
    return {name: getattr(s, name) for name in sorted(s._field_names)}


def test_there_are_29_forwarding_callbacks():
    assert len(CALLBACKS) == len({c[0] for c in CALLBACKS}) == 29


@pytest.mark.parametrize("name, kind, struct, family, operation, channel", CALLBACKS)
def test_forwarding_callbacks(api, name, kind, struct, family, operation, channel):
    s = structure(struct) if struct else None
    args = {ANSWER: (s, info(), 7, True), ERROR_RETURN: (s, info(3, "不行")), RETURN: (s,),
            ERROR: (info(3, "不行"), 7, False)}[kind]
    assert getattr(api, name)(*args) is None
    got = records(api)
    assert [n for n, items in got.items() if items] == [channel] and len(got[channel]) == 1
    record = got[channel][0]
    assert list(record) == RECORD_KEYS
    assert record["rsp"] == (fields(s) if s else None)
    if s:
        assert list(record["rsp"]) == sorted(record["rsp"])
    want_info = {ANSWER: {"ErrorID": 0, "ErrorMsg": "正确"}, RETURN: None}.get(kind, {"ErrorID": 3, "ErrorMsg": "不行"})
    assert record["pRspInfo"] == want_info
    assert (record["nRequestID"], record["bIsLast"]) == {ANSWER: (7, True), ERROR: (7, False)}.get(kind, (None, None))
    assert record["reqfunc"] == name
    assert record["kw"] == {"reqfunc": family, "reqoper": operation} and list(record["kw"]) == ["reqfunc", "reqoper"]


def test_answers_without_structures_and_fresh_labels(api):
    api.OnRspQryInvestorPosition(None, None, 4, True)
    api.OnRspQryInvestorPosition(None, None, 4, True)
    first, second = records(api)[RSP]
    assert first == second == {"rsp": None, "pRspInfo": None, "nRequestID": 4, "bIsLast": True,
                                "reqfunc": "OnRspQryInvestorPosition",
                                "kw": {"reqfunc": "ReqQry", "reqoper": "查询持仓汇总"}}
    assert first["kw"] is not second["kw"]


def test_field_dicts_are_in_code_point_order(api):
    detail = td.CThostFtdcInvestorPositionDetailField()
    detail.ExchMargin, detail.ExchangeID = 12.5, "DCE"
    api.OnRspQryInvestorPositionDetail(detail, None, 1, True)
    rsp = records(api)[RSP][0]["rsp"]
    keys = list(rsp)
    assert keys.index("ExchMargin") < keys.index("ExchangeID")
    assert keys == sorted(detail._field_names)
    assert (rsp["ExchMargin"], rsp["ExchangeID"]) == (12.5, "DCE")
    order = list(fields(td.CThostFtdcOrderField()))
    assert order.index("OrderRef") < order.index("OrderStatus") < order.index("OrderSysID")


@pytest.mark.parametrize("name, channel", [("OnRspQryExchangeMarginRate", RSP), ("OnRtnInstrumentStatus", ORDERS),
                                           ("OnRtnTrade", TRADES), ("OnRspOrderAction", ORDERS)])
def test_to_dict_routes_by_name(api, name, channel):
    api.to_dict(None, None, None, None, name)
    api.to_dict(None, info(), 2, True, name, {"reqfunc": "X", "reqoper": "y"})
    got = records(api)
    assert [n for n, items in got.items() if items] == [channel]
    plain, labelled = got[channel]
    assert plain == {"rsp": None, "pRspInfo": None, "nRequestID": None, "bIsLast": None, "reqfunc": name,
                     "kw": {"reqfunc": ""}}
    assert labelled["pRspInfo"] == {"ErrorID": 0, "ErrorMsg": "正确"} and labelled["kw"] == {"reqfunc": "X",
                                                                                          "reqoper": "y"}


class Unreadable:
    @property
    def Broken(self):
        raise ValueError("cannot present this field")


@pytest.mark.parametrize("call", [
    lambda api: api.OnRtnOrder(Unreadable()),
    lambda api: api.OnRspQryOrder(None, Unreadable(), 1, True),
    lambda api: api.OnRtnTrade(),                        # wrong number of arguments
])
def test_a_failing_callback_never_raises_and_logs_without_the_lock(api, capsys, call):
    """Mended: the error is caught, logged without data_lock, and nothing is queued."""
    held, release = threading.Event(), threading.Event()

    def hold_lock():
        with api.data_lock:
            held.set()
            release.wait(10)

    holder = threading.Thread(target=hold_lock)
    holder.start()
    held.wait(5)
    before = log_text(api)
    try:
        done = []
        caller = threading.Thread(target=lambda: done.append(call(api)))
        caller.start()
        caller.join(5)
        assert done == [None]  # returned although data_lock is held elsewhere
    finally:
        release.set()
        holder.join()
    new = log_text(api)[len(before):]
    assert "执行出错,数据丢失,错误信息:" in new and ("ValueError" in new or "TypeError" in new)
    assert "执行出错" in capsys.readouterr().out
    assert not any(records(api).values())
