"""CTP market-data binding: the market-data API, its callback base class, structures and constants.

The API talks to a market-data front of the simulated broker (`orvane.sim`) over
its own line protocol; callbacks arrive on the API's own thread (see `_ctp_session`).
"""

from . import _ctp_session
from ._ctp_constants import CONSTANTS
from ._ctp_structs import STRUCTS

globals().update(STRUCTS)
globals().update(CONSTANTS)

API_VERSION = "v6.7.2_orvane_sim"


class CThostFtdcMdSpi:
    """Callback base class: every callback does nothing until a subclass overrides it."""

    def __init__(self):
        pass

    def OnFrontConnected(self):
        pass

    def OnFrontDisconnected(self, nReason):
        pass

    def OnHeartBeatWarning(self, nTimeLapse):
        pass

    def OnRspUserLogin(self, pRspUserLogin, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspUserLogout(self, pUserLogout, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspError(self, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspSubMarketData(self, pSpecificInstrument, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRspUnSubMarketData(self, pSpecificInstrument, pRspInfo, nRequestID, bIsLast):
        pass

    def OnRtnDepthMarketData(self, pDepthMarketData):
        pass


def _instrument_ids(ids, count):
    out = []
    for raw in list(ids)[: max(int(count), 0)]:
        if isinstance(raw, bytes):
            raw = raw.decode("utf-8")
        elif not isinstance(raw, str):
            raise TypeError("instrument ids are UTF-8 bytes")
        out.append(raw)
    return out


class CThostFtdcMdApi:
    """The market-data API object; create it with `CreateFtdcMdApi`."""

    def __init__(self, flow_path="", is_udp=False, is_multicast=False, production_mode=True):
        self._flow_path = flow_path
        self._is_udp = is_udp
        self._is_multicast = is_multicast
        self._production_mode = production_mode
        self._session = _ctp_session.ApiSession("md")

    @staticmethod
    def CreateFtdcMdApi(pszFlowPath="", bIsUsingUdp=False, bIsMulticast=False, bIsProductionMode=True):
        return CThostFtdcMdApi(pszFlowPath, bIsUsingUdp, bIsMulticast, bIsProductionMode)

    @staticmethod
    def GetApiVersion():
        return API_VERSION

    def RegisterFront(self, pszFrontAddress):
        self._session.register_front(pszFrontAddress)

    def RegisterSpi(self, pSpi):
        self._session.register_spi(pSpi)

    def Init(self):
        self._session.start()

    def Join(self):
        return self._session.join()

    def Release(self):
        self._session.release()

    def GetTradingDay(self):
        return self._session.trading_day

    def ReqUserLogin(self, pReqUserLoginField, nRequestID):
        if not isinstance(pReqUserLoginField, STRUCTS["CThostFtdcReqUserLoginField"]):
            raise TypeError("ReqUserLogin takes a CThostFtdcReqUserLoginField")
        return self._session.send(
            "ReqUserLogin",
            {"t": "req", "name": "ReqUserLogin", "id": int(nRequestID), "s": pReqUserLoginField._to_wire()},
        )

    def ReqUserLogout(self, pUserLogout, nRequestID):
        if not isinstance(pUserLogout, STRUCTS["CThostFtdcUserLogoutField"]):
            raise TypeError("ReqUserLogout takes a CThostFtdcUserLogoutField")
        return self._session.send(
            "ReqUserLogout",
            {"t": "req", "name": "ReqUserLogout", "id": int(nRequestID), "s": pUserLogout._to_wire()},
        )

    def SubscribeMarketData(self, ppInstrumentID, nCount):
        ids = _instrument_ids(ppInstrumentID, nCount)
        return self._session.send("SubscribeMarketData", {"t": "sub", "name": "SubscribeMarketData", "ids": ids})

    def UnSubscribeMarketData(self, ppInstrumentID, nCount):
        ids = _instrument_ids(ppInstrumentID, nCount)
        return self._session.send(
            "UnSubscribeMarketData", {"t": "sub", "name": "UnSubscribeMarketData", "ids": ids}
        )
