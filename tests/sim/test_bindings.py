"""The binding surface: structures, constants, API objects and callback base classes."""

import pytest

from orvane.libs import thostmduserapi as md
from orvane.libs import thosttraderapi as td

DETAIL_FIELDS = [
    "BrokerID", "InvestorID", "HedgeFlag", "Direction", "OpenDate", "TradeID", "Volume", "OpenPrice",
    "TradingDay", "SettlementID", "TradeType", "ExchangeID", "CloseProfitByDate", "CloseProfitByTrade",
    "PositionProfitByDate", "PositionProfitByTrade", "Margin", "ExchMargin", "MarginRateByMoney",
    "MarginRateByVolume", "LastSettlementPrice", "SettlementPrice", "CloseVolume", "CloseAmount",
    "TimeFirstVolume", "InvestUnitID", "SpecPosiType", "InstrumentID", "CombInstrumentID",
]
COMBINE_FIELDS = sorted([
    "BrokerID", "ComTradeID", "CombInstrumentID", "Direction", "ExchMargin", "ExchangeID", "HedgeFlag",
    "InstrumentID", "InvestUnitID", "InvestorID", "LegID", "LegMultiple", "Margin", "MarginRateByMoney",
    "MarginRateByVolume", "OpenDate", "SettlementID", "TotalAmt", "TradeGroupID", "TradeID", "TradingDay",
])


def capitalised(obj):
    return sorted(n for n in dir(obj) if n[:1].isupper())


def test_structures_carry_exactly_their_fields_with_typed_defaults():
    detail = td.CThostFtdcInvestorPositionDetailField()
    assert list(type(detail)._field_names) == DETAIL_FIELDS
    assert capitalised(detail) == sorted(DETAIL_FIELDS)
    assert capitalised(td.CThostFtdcInvestorPositionCombineDetailField()) == COMBINE_FIELDS
    assert (detail.Volume, detail.OpenPrice, detail.TradeID) == (0, 0.0, "")
    depth = md.CThostFtdcDepthMarketDataField()
    for n in range(1, 6):
        assert getattr(depth, f"BidPrice{n}") == 0.0 and getattr(depth, f"AskVolume{n}") == 0
    for name in ("UpperLimitPrice", "LowerLimitPrice", "PreSettlementPrice", "SettlementPrice", "AveragePrice",
                 "BandingUpperPrice", "BandingLowerPrice", "Turnover"):
        assert getattr(depth, name) == 0.0
    assert (depth.UpdateTime, depth.ActionDay, depth.UpdateMillisec, depth.Volume) == ("", "", 0, 0)
    order = td.CThostFtdcOrderField()
    assert (order.FrontID, order.SessionID, order.RequestID, order.LimitPrice) == (0, 0, 0, 0.0)
    account = td.CThostFtdcTradingAccountField()
    assert all(isinstance(getattr(account, n), float) for n in ("Balance", "Available", "CurrMargin", "CashIn"))


def test_assignment_is_checked():
    order = td.CThostFtdcInputOrderField()
    order.LimitPrice = 3500          # an integer price is widened
    assert order.LimitPrice == 3500.0 and isinstance(order.LimitPrice, float)
    order.InstrumentID = "rb2705"
    with pytest.raises(AttributeError):
        order.Instrument = "rb2705"
    with pytest.raises(TypeError):
        order.VolumeTotalOriginal = 1.5
    with pytest.raises(TypeError):
        order.Direction = 0
    assert td.CThostFtdcInputOrderField().InstrumentID == ""   # defaults are not shared state


def test_constants_match_the_codes_the_structures_carry():
    assert td.THOST_TERT_QUICK == md.THOST_TERT_QUICK
    codes = {
        "THOST_FTDC_D_Buy": "0", "THOST_FTDC_D_Sell": "1", "THOST_FTDC_OF_Open": "0", "THOST_FTDC_OF_Close": "1",
        "THOST_FTDC_OF_CloseToday": "3", "THOST_FTDC_OF_CloseYesterday": "4", "THOST_FTDC_HF_Speculation": "1",
        "THOST_FTDC_OST_AllTraded": "0", "THOST_FTDC_OST_Canceled": "5", "THOST_FTDC_OST_Unknown": "a",
        "THOST_FTDC_PC_Combination": "3", "THOST_FTDC_CP_PutOptions": "2", "THOST_FTDC_PD_Long": "2",
        "THOST_FTDC_PD_Short": "3", "THOST_FTDC_TRDT_CombinationDerived": "4", "THOST_FTDC_OAS_Rejected": "c",
    }
    for name, code in codes.items():
        assert getattr(td, name) == code, name
    for name in ("THOST_FTDC_OPT_AnyPrice", "THOST_FTDC_OPT_LimitPrice", "THOST_FTDC_TC_IOC", "THOST_FTDC_TC_GFD",
                 "THOST_FTDC_VC_AV", "THOST_FTDC_VC_CV", "THOST_FTDC_CC_Immediately",
                 "THOST_FTDC_FCC_NotForceClose", "THOST_FTDC_AF_Delete"):
        assert isinstance(getattr(td, name), str) and len(getattr(td, name)) == 1


def test_api_objects_and_callback_bases():
    api = td.CThostFtdcTraderApi.CreateFtdcTraderApi("", True)
    assert isinstance(api.GetApiVersion(), str)
    for name in td.REQUESTS:
        assert callable(getattr(api, name))
    assert api.ReqQryOrder(td.CThostFtdcQryOrderField(), 1) == -1    # not connected yet
    with pytest.raises(TypeError):
        api.ReqQryOrder(td.CThostFtdcQryTradeField(), 1)
    api.Release()

    class Spi(td.CThostFtdcTraderSpi):
        def __init__(self):
            super().__init__()

    spi = Spi()
    for name in ("OnRspQryInvestorPositionCombineDetail", "OnErrRtnCombActionInsert", "OnRtnInstrumentStatus",
                 "OnRspQryMaxOrderVolume", "OnRtnTradingNotice", "OnErrRtnQuoteAction", "OnRtnExecOrder",
                 "OnRtnBulletin", "OnRspQryExchangeMarginRate", "OnRspQryInvestorProductGroupMargin"):
        assert getattr(spi, name) is not None
    assert spi.OnRtnOrder(None) is None and spi.OnRspError(None, 1, True) is None
    assert md.CThostFtdcMdSpi().OnRtnDepthMarketData(None) is None
