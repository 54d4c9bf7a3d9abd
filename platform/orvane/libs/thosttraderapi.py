"""CTP trader binding: the trader API, its callback base class, structures and constants.

The API talks to a trade front of the simulated broker (`orvane.sim`) over its own
line protocol; callbacks arrive on the API's own thread (see `_ctp_session`).
"""

from . import _ctp_session
from ._ctp_constants import CONSTANTS
from ._ctp_structs import STRUCTS

globals().update(STRUCTS)
globals().update(CONSTANTS)

API_VERSION = "v6.7.2_orvane_sim"

# Request name -> structure class it takes.
REQUESTS = {
    "ReqAuthenticate": "CThostFtdcReqAuthenticateField",
    "ReqUserLogin": "CThostFtdcReqUserLoginField",
    "ReqUserLogout": "CThostFtdcUserLogoutField",
    "ReqQrySettlementInfo": "CThostFtdcQrySettlementInfoField",
    "ReqSettlementInfoConfirm": "CThostFtdcSettlementInfoConfirmField",
    "ReqQryInstrument": "CThostFtdcQryInstrumentField",
    "ReqQryClassifiedInstrument": "CThostFtdcQryClassifiedInstrumentField",
    "ReqQryTradingAccount": "CThostFtdcQryTradingAccountField",
    "ReqQryInvestorPositionDetail": "CThostFtdcQryInvestorPositionDetailField",
    "ReqQryInvestorPosition": "CThostFtdcQryInvestorPositionField",
    "ReqQryInvestorPositionCombineDetail": "CThostFtdcQryInvestorPositionCombineDetailField",
    "ReqQryDepthMarketData": "CThostFtdcQryDepthMarketDataField",
    "ReqQryOrder": "CThostFtdcQryOrderField",
    "ReqQryTrade": "CThostFtdcQryTradeField",
    "ReqOrderInsert": "CThostFtdcInputOrderField",
    "ReqOrderAction": "CThostFtdcInputOrderActionField",
    "ReqQryInstrumentMarginRate": "CThostFtdcQryInstrumentMarginRateField",
    "ReqQryInstrumentCommissionRate": "CThostFtdcQryInstrumentCommissionRateField",
    "ReqQryBrokerTradingParams": "CThostFtdcQryBrokerTradingParamsField",
    "ReqQryOptionInstrTradeCost": "CThostFtdcQryOptionInstrTradeCostField",
    "ReqQryOptionInstrCommRate": "CThostFtdcQryOptionInstrCommRateField",
    "ReqCombActionInsert": "CThostFtdcInputCombActionField",
    "ReqQryCombLeg": "CThostFtdcQryCombLegField",
    "ReqQryInvestorProductGroupMargin": "CThostFtdcQryInvestorProductGroupMarginField",
    "ReqQryExchangeMarginRate": "CThostFtdcQryExchangeMarginRateField",
    "ReqQryMaxOrderVolume": "CThostFtdcQryMaxOrderVolumeField",
    "ReqExecOrderInsert": "CThostFtdcInputExecOrderField",
}


class CThostFtdcTraderSpi:
    """Callback base class: every callback does nothing until a subclass overrides it."""

    def __init__(self):
        pass

    # connection
    def OnFrontConnected(self):
        pass

    def OnFrontDisconnected(self, nReason):
        pass

    def OnHeartBeatWarning(self, nTimeLapse):
        pass

    # answers: (structure, response information, request number, is last)
    def OnRspAuthenticate(self, pRspAuthenticateField, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspUserLogin(self, pRspUserLogin, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspUserLogout(self, pUserLogout, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspQrySettlementInfo(self, pSettlementInfo, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspSettlementInfoConfirm(self, pSettlementInfoConfirm, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspQryInstrument(self, pInstrument, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspQryClassifiedInstrument(self, pInstrument, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspQryTradingAccount(self, pTradingAccount, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspQryInvestorPosition(self, pInvestorPosition, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspQryInvestorPositionDetail(self, pInvestorPositionDetail, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspQryInvestorPositionCombineDetail(
        self, pInvestorPositionCombineDetail, pRspInfo, nRequestID, bIsLast
    ):
        pass

    def OnRspQryDepthMarketData(self, pDepthMarketData, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspQryOrder(self, pOrder, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspQryTrade(self, pTrade, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspOrderInsert(self, pInputOrder, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspOrderAction(self, pInputOrderAction, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspQryInstrumentMarginRate(self, pInstrumentMarginRate, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspQryInstrumentCommissionRate(
        self, pInstrumentCommissionRate, pRspInfo, nRequestID, bIsLast
    ):
        pass

    def OnRspQryBrokerTradingParams(self, pBrokerTradingParams, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspQryOptionInstrTradeCost(self, pOptionInstrTradeCost, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspQryOptionInstrCommRate(self, pOptionInstrCommRate, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspCombActionInsert(self, pInputCombAction, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspQryCombLeg(self, pCombLeg, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspQryInvestorProductGroupMargin(
        self, pInvestorProductGroupMargin, pRspInfo, nRequestID, bIsLast
    ):
        pass

    def OnRspQryExchangeMarginRate(self, pExchangeMarginRate, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspQryMaxOrderVolume(self, pQryMaxOrderVolume, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspExecOrderInsert(self, pInputExecOrder, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspError(self, pRspInfo, nRequestID, bIsLast):
        pass

    # returns: (structure)
    def OnRtnOrder(self, pOrder):
        pass

    def OnRtnTrade(self, pTrade):
        pass

    def OnRtnCombAction(self, pCombAction):
        pass

    def OnRtnExecOrder(self, pExecOrder):
        pass

    def OnRtnTradingNotice(self, pTradingNoticeInfo):
        pass

    def OnRtnBulletin(self, pBulletin):
        pass

    def OnRtnInstrumentStatus(self, pInstrumentStatus):
        pass

    # error returns: (structure, response information)
    def OnErrRtnOrderInsert(self, pInputOrder, pRspInfo):
        pass

    def OnErrRtnOrderAction(self, pOrderAction, pRspInfo):
        pass

    def OnErrRtnCombActionInsert(self, pInputCombAction, pRspInfo):
        pass

    def OnErrRtnExecOrderInsert(self, pInputExecOrder, pRspInfo):
        pass

    def OnErrRtnQuoteAction(self, pQuoteAction, pRspInfo):
        pass


def _request_method(name, struct_name):
    struct_cls = STRUCTS[struct_name]

    def request(self, pStruct, nRequestID):
        if not isinstance(pStruct, struct_cls):
            raise TypeError(f"{name} takes a {struct_name}, not {type(pStruct).__name__}")
        if not isinstance(nRequestID, int):
            raise TypeError(f"{name}: the request number must be an integer")
        return self._session.send(
            name, {"t": "req", "name": name, "id": nRequestID, "s": pStruct._to_wire()}
        )

    request.__name__ = request.__qualname__ = name
    request.__doc__ = f"Send {name} with a {struct_name}: 0 when handed to the connection, -1/-2/-3 otherwise."
    return request


class CThostFtdcTraderApi:
    """The trader API object; create it with `CreateFtdcTraderApi`."""

    def __init__(self, flow_path="", production_mode=True):
        self._flow_path = flow_path
        self._production_mode = production_mode
        self._session = _ctp_session.ApiSession("td")

    @staticmethod
    def CreateFtdcTraderApi(pszFlowPath="", bIsProductionMode=True):
        return CThostFtdcTraderApi(pszFlowPath, bIsProductionMode)

    @staticmethod
    def GetApiVersion():
        return API_VERSION

    def RegisterFront(self, pszFrontAddress):
        self._session.register_front(pszFrontAddress)

    def RegisterSpi(self, pSpi):
        self._session.register_spi(pSpi)

    def SubscribePrivateTopic(self, nResumeType):
        self._private_topic = nResumeType

    def SubscribePublicTopic(self, nResumeType):
        self._public_topic = nResumeType

    def Init(self):
        self._session.start()

    def Join(self):
        return self._session.join()

    def Release(self):
        self._session.release()

    def GetTradingDay(self):
        return self._session.trading_day

    def GetFrontInfo(self, pFrontInfo):
        address, info = self._session.front_info()
        pFrontInfo.FrontAddr = address
        pFrontInfo.QryFreq = int(info.get("QryFreq", 0))
        pFrontInfo.FTDPkgFreq = int(info.get("FTDPkgFreq", 0))
        return pFrontInfo


for _name, _struct_name in REQUESTS.items():
    setattr(CThostFtdcTraderApi, _name, _request_method(_name, _struct_name))
del _name, _struct_name
