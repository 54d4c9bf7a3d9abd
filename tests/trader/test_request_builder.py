import threading

import pytest

import orvane.libs.fxlink as f

from trader_sessions import new_session, stop_workers
from session_probes import drain

PAIR = {"BrokerID": "9999", "InvestorID": "100001"}
IDENTITY = {"BrokerID": "9999", "InvestorID": "100001", "UserID": "100001"}
ORDER = {"InstrumentID": "rb2705", "ExchangeID": "SHFE", "Direction": "Buy", "Offset": "Open", "Volume": 2,
         "LimitPrice": 3500.0, "advanced": None, "HedgeFlag": "1", "OrderMemo": "m1", "avoid_self_trade": True}
ORDER_FIELDS = dict(IDENTITY, ExchangeID="SHFE", InstrumentID="rb2705", Direction="0", CombHedgeFlag="1",
                    CombOffsetFlag="0", VolumeTotalOriginal=2, ContingentCondition="1", ForceCloseReason="0",
                    OrderRef="17", OrderMemo="m1")
LIMIT_GFD = {"LimitPrice": 3500.0, "OrderPriceType": "2", "TimeCondition": "3", "VolumeCondition": "1"}
CANCEL = {"order_id": "1_23_17", "InstrumentID": "rb2705", "ExchangeID": "SHFE", "OrderSysID": "", "OrderMemo": ""}
CANCEL_FIELDS = dict(IDENTITY, ExchangeID="SHFE", InstrumentID="rb2705", OrderRef="17", FrontID=1, SessionID=23,
                     OrderSysID="", OrderActionRef=5, ActionFlag="0", OrderMemo="ovapi")
OPTION_COST = {"HedgeFlag": "1", "InputPrice": 120.0, "UnderlyingPrice": 3000.0}


def order(**changes):
    record = dict(ORDER, **changes)
    return {k: v for k, v in record.items() if v is not ...}


# (kind, record, structure class, operation text, family, fields set on the structure); a class of None: the
# request is not built (no number, nothing queued).
CASES = [
    ("ReqAuthenticate", {}, "ReqAuthenticateField", "请求身份认证", "ReqQry",
     {"BrokerID": "9999", "UserID": "100001", "AppID": "KWTS_ovapi_1.1", "AuthCode": "0000000000000000"}),
    ("ReqUserLogin", {}, "ReqUserLoginField", "请求账户登录", "ReqQry",
     {"BrokerID": "9999", "UserID": "100001", "Password": "pw", "UserProductInfo": ""}),
    ("ReqQrySettlementInfo", {}, "QrySettlementInfoField", "请求查询结算单", "ReqQry", PAIR),
    ("ReqSettlementInfoConfirm", {}, "SettlementInfoConfirmField", "请求确认结算单", "ReqQry", PAIR),
    ("ReqQryInstrument", {}, "QryInstrumentField", "查询合约属性", "ReqQry", {}),
    ("ReqQryClassifiedInstrument", {}, "QryClassifiedInstrumentField", "查询分类合约属性", "ReqQry",
     {"TradingType": "0", "ClassType": "0"}),
    ("ReqQryClassifiedInstrument", {"ExchangeID": "DCE", "ClassType": "2"}, "QryClassifiedInstrumentField",
     "查询分类合约属性", "ReqQry", {"ExchangeID": "DCE", "TradingType": "0", "ClassType": "2"}),
    ("ReqQryTradingAccount", {}, "QryTradingAccountField", "查询账户资金", "ReqQry", PAIR),
    ("ReqQryInvestorPositionDetail", {"InstrumentID": ""}, "QryInvestorPositionDetailField", "查询账户持仓明细",
     "ReqQry", PAIR),
    ("ReqQryInvestorPosition", {"InstrumentID": "rb2705"}, "QryInvestorPositionField", "查询账户持仓汇总", "ReqQry",
     dict(PAIR, InstrumentID="rb2705")),
    ("ReqQryInvestorPositionCombineDetail", {}, "QryInvestorPositionCombineDetailField", "查询账户组合持仓明细",
     "ReqQry", dict(PAIR, CombInstrumentID="")),
    ("ReqQryDepthMarketData", {"InstrumentID": "rb2705"}, "QryDepthMarketDataField", "查询合约行情快照", "ReqQry",
     {"ProductClass": "1", "InstrumentID": "rb2705"}),
    ("ReqQryOrder", {"InstrumentID": "rb2705", "ExchangeID": "SHFE", "OrderSysID": "12"}, "QryOrderField",
     "查询委托单", "ReqQry", dict(PAIR, ExchangeID="SHFE", OrderSysID="12")),
    ("ReqQryTrade", {"InstrumentID": ""}, "QryTradeField", "查询成交单", "ReqQry", dict(PAIR, InstrumentID="")),
    ("ReqQryTrade", {"ExchangeID": "SHFE", "TradeID": "7"}, "QryTradeField", "查询成交单", "ReqQry",
     dict(PAIR, ExchangeID="SHFE", TradeID="7")),
    # Orders: the price modes, MinVolume, the memo and the codes.
    ("ReqOrderInsert", order(_signal_quote={"LastPrice": 1.0}), "InputOrderField", "报单", "OrderInsert",
     dict(ORDER_FIELDS, **LIMIT_GFD)),
    ("ReqOrderInsert", order(LimitPrice=None), "InputOrderField", "报单", "OrderInsert",
     dict(ORDER_FIELDS, LimitPrice=0.0, OrderPriceType="1", TimeCondition="1", VolumeCondition="3")),
    ("ReqOrderInsert", order(advanced="FAK"), "InputOrderField", "报单", "OrderInsert",
     dict(ORDER_FIELDS, LimitPrice=3500.0, OrderPriceType="2", TimeCondition="1", VolumeCondition="1")),
    ("ReqOrderInsert", order(advanced="FOK"), "InputOrderField", "报单", "OrderInsert",
     dict(ORDER_FIELDS, LimitPrice=3500.0, OrderPriceType="2", TimeCondition="1", VolumeCondition="3")),
    ("ReqOrderInsert", order(LimitPrice=None, advanced="FAK"), "InputOrderField", "报单", "OrderInsert",
     ORDER_FIELDS),
    ("ReqOrderInsert", order(advanced="GTC"), "InputOrderField", "报单", "OrderInsert", ORDER_FIELDS),
    ("ReqOrderInsert", order(MinVolume=3), "InputOrderField", "报单", "OrderInsert",
     dict(ORDER_FIELDS, MinVolume=3, **LIMIT_GFD)),
    *[("ReqOrderInsert", order(MinVolume=v), "InputOrderField", "报单", "OrderInsert",
       dict(ORDER_FIELDS, **LIMIT_GFD)) for v in (0, -1, 2.5, "3")],
    ("ReqOrderInsert", order(OrderMemo="", Direction="Sell", Offset="CloseYesterday", HedgeFlag="3"),
     "InputOrderField", "报单", "OrderInsert",
     dict(ORDER_FIELDS, OrderMemo="ovapi", Direction="1", CombOffsetFlag="4", CombHedgeFlag="3", **LIMIT_GFD)),
    ("ReqOrderInsert", order(Offset="CloseToday"), "InputOrderField", "报单", "OrderInsert",
     dict(ORDER_FIELDS, CombOffsetFlag="3", **LIMIT_GFD)),
    ("ReqOrderAction", dict(CANCEL), "InputOrderActionField", "撤单", "OrderAction", CANCEL_FIELDS),
    # Rate queries: skipped when the instrument's record holds the rate, built otherwise.
    ("ReqQryInstrumentMarginRate", {}, "QryInstrumentMarginRateField", "查询合约保证金率", "ReqQry",
     dict(PAIR, HedgeFlag="1")),
    ("ReqQryInstrumentMarginRate", {"InstrumentID": "cu2702"}, "QryInstrumentMarginRateField", "查询合约保证金率",
     "ReqQry", dict(PAIR, HedgeFlag="1", InstrumentID="cu2702")),
    ("ReqQryInstrumentMarginRate", {"InstrumentID": "rb2705"}, None, None, None, None),
    ("ReqQryInstrumentCommissionRate", {"InstrumentID": "rb2705"}, None, None, None, None),
    ("ReqQryInstrumentCommissionRate", {"InstrumentID": "zz999"}, "QryInstrumentCommissionRateField",
     "查询合约手续费", "ReqQry", dict(PAIR, InstrumentID="zz999")),
    ("ReqQryBrokerTradingParams", {}, "QryBrokerTradingParamsField", "查询经纪公司交易参数", "ReqQry",
     dict(PAIR, CurrencyID="CNY")),
    ("ReqQryOptionInstrTradeCost", dict(OPTION_COST, InstrumentID="m2705-C-3000"), None, None, None, None),
    ("ReqQryOptionInstrTradeCost", dict(OPTION_COST, InstrumentID="m2705-P-3000"), "QryOptionInstrTradeCostField",
     "查询期权保证金", "ReqQry", dict(PAIR, InstrumentID="m2705-P-3000", **OPTION_COST)),
    ("ReqQryOptionInstrCommRate", {"InstrumentID": "m2705-C-3000"}, None, None, None, None),
    ("ReqQryOptionInstrCommRate", {}, "QryOptionInstrCommRateField", "查询期权手续费", "ReqQry", PAIR),
    ("ReqCombActionInsert", {"InstrumentID": "SP a2705&a2709", "ExchangeID": "DCE", "Volume": 1, "Direction": "Sell",
                             "CombDirection": "UnComb", "HedgeFlag": "1"}, "InputCombActionField",
     "申请组合录入请求", "ReqQry", dict(PAIR, InstrumentID="SP a2705&a2709", ExchangeID="DCE", Volume=1,
                                       Direction="1", CombDirection="1", HedgeFlag="1")),
    ("ReqQryCombLeg", {"LegInstrumentID": "a2705"}, "QryCombLegField", "组合腿信息查询", "ReqQry",
     {"LegInstrumentID": "a2705"}),
    ("ReqQryExchangeMarginRate", {"InstrumentID": "rb2705"}, None, None, None, None),  # no such kind
]


@pytest.fixture(scope="module")
def api(idle_session):
    idle_session._ProductPropertyDict.update({
        "rb2705": {"ProductClass": "1", "LongMarginRatioByMoney": 0.09, "OpenRatioByMoney": 0.0001},
        "cu2702": {"ProductClass": "1"},
        "m2705-C-3000": {"ProductClass": "2", "FixedMargin": 2200.0, "StrikeRatioByVolume": 1.0},
    })
    return idle_session


@pytest.fixture
def logged_in_ids(api):
    api._FrontID, api._SessionID, api._OrderRef, api._OrderActionRef = 1, 23, 16, 4
    yield
    drain(api._sendReqQryqueue), drain(api._sendReqQryqueue_order)


@pytest.mark.parametrize("kind, record, struct, operation, family, fields", CASES)
def test_request_kinds(api, logged_in_ids, kind, record, struct, operation, family, fields):
    given = dict(record)
    before = api._nRequestID
    assert api.sendreq(kind, record) is None
    queries, orders = drain(api._sendReqQryqueue), drain(api._sendReqQryqueue_order)

    if struct is None:
        assert (queries, orders, api._nRequestID) == ([], [], before)
        assert record == dict(given, reqfuncname=kind) and list(record)[-1] == "reqfuncname"
        return

    assert len(queries + orders) == 1 and (queries if family == "ReqQry" else orders)
    method, structure, text, pending_record = (queries + orders)[0]
    assert pending_record is record and api._ReqID[before + 1] is record
    assert method.__name__ == kind and method.__self__ is api.CTradeApi
    assert type(structure).__name__ == "CThostFtdc" + struct and text == operation
    assert vars(structure) == fields  # exactly the fields the kind sets

    given.pop("_signal_quote", None)
    added = {"reqfuncname": kind, "reqfunc": family, "product": "" if family == "ReqQry" else given["InstrumentID"]}
    if family != "ReqQry":
        added["exchange"] = given["ExchangeID"]
    if kind == "ReqOrderInsert":
        added.update(order_id="1_23_17", OrderRef="17")
    added.update(nRequestID=before + 1, FrontID=1, SessionID=23)
    assert record == dict(given, **added)
    assert list(record) == list(given) + [k for k in added if k not in given]  # keys added in this order
    assert (api._OrderRef, api._OrderActionRef) == (16 + (kind == "ReqOrderInsert"), 4 + (kind == "ReqOrderAction"))


@pytest.mark.parametrize("kind, record, error, reference_taken", [
    ("ReqOrderInsert", order(OrderMemo=...), KeyError, True),  # read after the order reference was taken
    ("ReqOrderInsert", order(Direction="Up"), KeyError, False),
    ("ReqOrderInsert", order(Offset="Reverse"), KeyError, False),
    ("ReqOrderInsert", order(advanced=...), KeyError, False),
    ("ReqOrderInsert", order(Volume=...), KeyError, False),
    ("ReqOrderAction", dict(CANCEL, order_id="1_23"), ValueError, False),
    ("ReqOrderAction", dict(CANCEL, order_id="1_23_17_9"), ValueError, False),
    ("ReqOrderAction", dict(CANCEL, order_id="x_23_17"), ValueError, False),
    ("ReqQryDepthMarketData", {}, KeyError, False),
    ("ReqQryDepthMarketData", {"InstrumentID": "zz999"}, KeyError, False),
    ("ReqQryOptionInstrTradeCost", dict(OPTION_COST), KeyError, False),
    ("ReqQryOptionInstrTradeCost", {"InstrumentID": "m2705-P-3000"}, KeyError, False),
    ("ReqCombActionInsert", {"InstrumentID": "x", "ExchangeID": "DCE", "Volume": 1, "Direction": "Buy",
                             "CombDirection": "Split", "HedgeFlag": "1"}, KeyError, False),
    ("ReqQryCombLeg", {}, KeyError, False),
])
def test_refused_requests_get_no_number(api, logged_in_ids, kind, record, error, reference_taken):
    before, refs = api._nRequestID, (api._OrderRef, api._OrderActionRef)
    with pytest.raises(error):
        api.sendreq(kind, record)
    assert api._nRequestID == before and before + 1 not in api._ReqID
    assert drain(api._sendReqQryqueue) == drain(api._sendReqQryqueue_order) == []
    assert record["reqfuncname"] == kind
    assert (api._OrderRef, api._OrderActionRef) == (refs[0] + reference_taken, refs[1])


def test_numbers_start_at_one_and_skipped_requests_use_none(silent_front, tmp_path):
    api = new_session(silent_front.address, tmp_path)
    stop_workers(api)
    try:
        api._ProductPropertyDict["rb2705"] = {"ProductClass": "1", "LongMarginRatioByMoney": 0.1}
        api.sendreq("ReqQryExchangeMarginRate")
        api.sendreq("ReqQryInstrumentMarginRate", {"InstrumentID": "rb2705"})
        first, second = {}, {}
        api.sendreq("ReqQryTradingAccount", first)
        api.sendreq(reqfuncname="ReqQryTradingAccount", kw=second)
        api.sendreq("ReqQryTradingAccount")
        assert (first["nRequestID"], second["nRequestID"]) == (1, 2)
        assert sorted(api._ReqID) == [1, 2, 3] and api._ReqID[3] is not api._ReqID[1]
        # An order built before the login carries the placeholders.
        api.sendreq("ReqOrderInsert", order())
        assert api._ReqID[4]["order_id"] == "ovapi_ovapi_1"
        assert (api._ReqID[4]["FrontID"], api._ReqID[4]["SessionID"]) == ("ovapi", "ovapi")
    finally:
        api.Release()


def test_numbers_and_references_are_unique_across_threads(api, logged_in_ids):
    records = []
    lock = threading.Lock()

    def work():
        mine = []
        for i in range(150):
            r = order() if i % 2 else {}
            api.sendreq("ReqOrderInsert" if i % 2 else "ReqQryTradingAccount", r)
            mine.append(r)
        with lock:
            records.extend(mine)

    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    numbers = [r["nRequestID"] for r in records]
    assert len(set(numbers)) == len(numbers) == 900
    assert all(api._ReqID[r["nRequestID"]] is r for r in records)
    refs = [r["OrderRef"] for r in records if "OrderRef" in r]
    assert len(set(refs)) == 450 and api._OrderRef == 16 + 450
    assert len(drain(api._sendReqQryqueue)) == len(drain(api._sendReqQryqueue_order)) == 450


def test_local_req(api):
    api.sendreq("ReqQryTradingAccount", {})
    older = api._nRequestID
    api.sendreq("ReqQryTradingAccount", {})
    last = api._nRequestID
    drain(api._sendReqQryqueue)
    api._nRequestID_req = None
    assert api._local_req(last) is None  # no query sent yet
    api._nRequestID_req = last
    assert list(api._nRequestID_req) == [last]
    assert api._local_req(last) is True and api._local_req(last, "req") is True
    assert api._local_req(older) is None  # registered, not in flight
    assert api._local_req(last + 100) is None  # not registered
    assert api._local_req(last, "order") is None and api._local_req(last, req="other") is None
    api._nRequestID_req = None


def test_code_tables():
    assert f.TraderApi.DIRECTION == {"Buy": "0", "Sell": "1"}
    assert f.TraderApi.OFFSET == {"Open": "0", "Close": "1", "CloseToday": "3", "CloseYesterday": "4"}
    assert f.TraderApi.CombDirection == {"Comb": "0", "UnComb": "1"}
