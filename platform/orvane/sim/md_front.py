"""The market-data front: login, subscriptions, and depth quotes for subscribers."""

import time

from . import errors
from .delivery import S
from .errors import rsp_info
from .scenario import full


class MdFront:
    def __init__(self, broker):
        self.b = broker

    def handle(self, conn, name, request_id, fields, out):
        if name == "ReqUserLogin":
            self._login(conn, request_id, fields, out)
        elif name == "ReqUserLogout":
            self.b.log_out(conn)
            out.answer("OnRspUserLogout", S("CThostFtdcUserLogoutField", full("CThostFtdcUserLogoutField", fields)),
                       rsp_info(None), request_id, True)
        else:
            out.answer("OnRspError", rsp_info(errors.UNSUPPORTED), request_id, True)

    def _login(self, conn, rid, f, out):
        sc = self.b.scenario
        error = self.b.faults.login_error("md", errors.INVALID_LOGIN)
        if error is None and sc["users"]:
            user = next((u for u in sc["users"] if u["user_id"] == f.get("UserID")), None)
            if user is None or f.get("Password") != user["password"] or f.get("BrokerID") != sc["broker_id"]:
                error = errors.INVALID_LOGIN
        if error is not None:
            out.answer("OnRspUserLogin", None, rsp_info(error), rid, True)
            return
        if self.b.faults.empty_answer("ReqUserLogin"):
            out.answer("OnRspUserLogin", None, None, rid, True)
            return
        self.b.log_in(conn, f.get("UserID", ""), f.get("UserProductInfo", ""))
        now = time.strftime("%H:%M:%S")
        answer = {"TradingDay": self.b.books.day, "LoginTime": now, "BrokerID": f.get("BrokerID", ""),
                  "UserID": f.get("UserID", ""), "SystemName": "orvane SimBroker", "FrontID": conn.front_id,
                  "SessionID": conn.session_id, "MaxOrderRef": "0"}
        out.answer("OnRspUserLogin", S("CThostFtdcRspUserLoginField", full("CThostFtdcRspUserLoginField", answer)),
                   rsp_info(None), rid, True)

    def subscription(self, conn, name, ids, out):
        subscribe = name == "SubscribeMarketData"
        cb = "OnRspSubMarketData" if subscribe else "OnRspUnSubMarketData"
        last = len(ids) - 1
        for i, iid in enumerate(ids):
            if not conn.logged_in:
                info = rsp_info(errors.NOT_LOGGED_IN)
            else:
                info = rsp_info(None)
                if subscribe:
                    conn.subscriptions.add(iid)
                else:
                    conn.subscriptions.discard(iid)
            out.answer(cb, S("CThostFtdcSpecificInstrumentField", {"InstrumentID": iid}), info, 0, i == last)
        if subscribe and conn.logged_in:
            for iid in ids:
                quote = self.b.market.get(iid)
                if quote is not None:
                    out.answer("OnRtnDepthMarketData", S("CThostFtdcDepthMarketDataField", dict(quote)))

    def publish(self, quote, out):
        iid = quote["InstrumentID"]
        for conn in self.b.connections("md"):
            if conn.logged_in and iid in conn.subscriptions:
                out.to(conn, "OnRtnDepthMarketData", S("CThostFtdcDepthMarketDataField", dict(quote)))
