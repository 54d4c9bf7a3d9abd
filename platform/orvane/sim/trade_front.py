"""The trade front's requests: login chain, queries, orders, cancels and combination actions."""

import time

from . import errors
from .delivery import S
from .errors import rsp_info
from .scenario import full

# Requests whose error answer echoes the request's own structure.
_ECHOED = {
    "ReqOrderInsert": "CThostFtdcInputOrderField",
    "ReqOrderAction": "CThostFtdcInputOrderActionField",
    "ReqCombActionInsert": "CThostFtdcInputCombActionField",
    "ReqSettlementInfoConfirm": "CThostFtdcSettlementInfoConfirmField",
    "ReqExecOrderInsert": "CThostFtdcInputExecOrderField",
}
_NO_LOGIN_NEEDED = ("ReqAuthenticate", "ReqUserLogin")
_CLASS_OF = {"1": "1", "2": "2", "3": "3"}


def answer_name(request):
    return "OnRsp" + request[3:]


def _matches(record, query, *fields):
    return all(not query.get(f) or record.get(f) == query[f] for f in fields)


class TradeFront:
    def __init__(self, broker):
        self.b = broker
        self.books = broker.books
        self.sc = broker.scenario

    def handle(self, conn, name, request_id, fields, out):
        faults = self.b.faults
        if name not in _NO_LOGIN_NEEDED and not conn.logged_in:
            self._error(name, fields, request_id, errors.NOT_LOGGED_IN, out)
            return
        forced = faults.error_answer(name, errors.REFUSED)
        if forced is not None:
            self._error(name, fields, request_id, forced, out)
            return
        if faults.empty_answer(name):
            out.answer(answer_name(name), None, None, request_id, True)
            return
        handler = getattr(self, "_" + name, None)
        if handler is None:
            out.answer("OnRspError", rsp_info(errors.UNSUPPORTED), request_id, True)
            return
        handler(conn, request_id, fields, out)

    def _error(self, name, fields, request_id, error, out):
        echo = _ECHOED.get(name)
        struct = S(echo, full(echo, fields)) if echo else None
        info = rsp_info(error)
        out.answer(answer_name(name), struct, info, request_id, True)
        if name == "ReqOrderInsert":
            out.answer("OnErrRtnOrderInsert", struct, info)

    def _list(self, out, name, struct_name, records, request_id):
        cb = answer_name(name)
        if not records:
            out.answer(cb, None, None, request_id, True)
            return
        last = len(records) - 1
        for i, rec in enumerate(records):
            out.answer(cb, S(struct_name, full(struct_name, rec)), None, request_id, i == last)

    def _user(self, user_id):
        users = self.sc["users"]
        if not users:
            return {"user_id": user_id, "password": None, "app_id": "", "auth_code": ""}
        return next((u for u in users if u["user_id"] == user_id), None)

    # --- login chain -----------------------------------------------------
    def _ReqAuthenticate(self, conn, rid, f, out):
        user = self._user(f.get("UserID", ""))
        error = self.b.faults.auth_error(errors.AUTH_FAILED)
        if error is None:
            if f.get("BrokerID") != self.sc["broker_id"] or user is None:
                error = errors.AUTH_FAILED
            elif (user["app_id"] and f.get("AppID") != user["app_id"]) or \
                    (user["auth_code"] and f.get("AuthCode") != user["auth_code"]):
                error = errors.AUTH_FAILED
        answer = {"BrokerID": f.get("BrokerID", ""), "UserID": f.get("UserID", ""),
                  "UserProductInfo": f.get("UserProductInfo", ""), "AppID": f.get("AppID", ""), "AppType": "1"}
        if error is None:
            conn.authenticated = True
            conn.auth_user = f.get("UserID", "")
        out.answer("OnRspAuthenticate", S("CThostFtdcRspAuthenticateField", full("CThostFtdcRspAuthenticateField", answer)),
                   rsp_info(error), rid, True)

    def _ReqUserLogin(self, conn, rid, f, out):
        user = self._user(f.get("UserID", ""))
        error = self.b.faults.login_error("td", errors.INVALID_LOGIN)
        if error is None:
            if not conn.authenticated or conn.auth_user != f.get("UserID"):
                error = errors.NOT_AUTHENTICATED
            elif f.get("BrokerID") != self.sc["broker_id"] or user is None:
                error = errors.INVALID_LOGIN
            elif user["password"] is not None and f.get("Password") != user["password"]:
                error = errors.INVALID_LOGIN
        if error is not None:
            out.answer("OnRspUserLogin", None, rsp_info(error), rid, True)
            return
        self.b.log_in(conn, f["UserID"], f.get("UserProductInfo", ""))
        now = time.strftime("%H:%M:%S")
        answer = {"TradingDay": self.books.day, "LoginTime": now, "BrokerID": self.sc["broker_id"],
                  "UserID": f["UserID"], "SystemName": "orvane SimBroker", "FrontID": conn.front_id,
                  "SessionID": conn.session_id, "MaxOrderRef": str(self.books.max_order_ref()),
                  "SHFETime": now, "DCETime": now, "CZCETime": now, "FFEXTime": now, "INETime": now,
                  "GFEXTime": now, "SysVersion": "sim"}
        out.answer("OnRspUserLogin", S("CThostFtdcRspUserLoginField", full("CThostFtdcRspUserLoginField", answer)),
                   rsp_info(None), rid, True)

    def _ReqUserLogout(self, conn, rid, f, out):
        self.b.log_out(conn)
        out.answer("OnRspUserLogout", S("CThostFtdcUserLogoutField", full("CThostFtdcUserLogoutField", f)),
                   rsp_info(None), rid, True)

    def _ReqQrySettlementInfo(self, conn, rid, f, out):
        text = self.sc["settlement_info"]
        self._list(out, "ReqQrySettlementInfo", "CThostFtdcSettlementInfoField", [{
            "TradingDay": self.books.day, "SettlementID": 1, "BrokerID": self.sc["broker_id"],
            "InvestorID": self.books.investor_id, "SequenceNo": 1, "Content": text, "CurrencyID": "CNY"}], rid)

    def _ReqSettlementInfoConfirm(self, conn, rid, f, out):
        answer = {"BrokerID": self.sc["broker_id"], "InvestorID": self.books.investor_id,
                  "ConfirmDate": time.strftime("%Y%m%d"), "ConfirmTime": time.strftime("%H:%M:%S"),
                  "SettlementID": 1, "CurrencyID": "CNY"}
        self.b.confirmed.add(self.books.investor_id)
        out.answer("OnRspSettlementInfoConfirm",
                   S("CThostFtdcSettlementInfoConfirmField", full("CThostFtdcSettlementInfoConfirmField", answer)),
                   rsp_info(None), rid, True)

    # --- queries ---------------------------------------------------------
    def _ReqQryInstrument(self, conn, rid, f, out):
        found = [i for i in self.books.instruments.values()
                 if _matches(i, f, "InstrumentID", "ExchangeID", "ProductID", "ExchangeInstID")]
        self._list(out, "ReqQryInstrument", "CThostFtdcInstrumentField", found, rid)

    def _ReqQryClassifiedInstrument(self, conn, rid, f, out):
        cls = f.get("ClassType", "0")
        trading = f.get("TradingType", "0")
        found = []
        for i in self.books.instruments.values():
            if not _matches(i, f, "InstrumentID", "ExchangeID", "ProductID", "ExchangeInstID"):
                continue
            if cls not in ("", "0") and i["ProductClass"] != _CLASS_OF.get(cls):
                continue
            if trading == "1" and not i["IsTrading"] or trading == "2" and i["IsTrading"]:
                continue
            found.append(i)
        self._list(out, "ReqQryClassifiedInstrument", "CThostFtdcInstrumentField", found, rid)

    def _ReqQryTradingAccount(self, conn, rid, f, out):
        self._list(out, "ReqQryTradingAccount", "CThostFtdcTradingAccountField", [self.books.account()], rid)

    def _ReqQryInvestorPosition(self, conn, rid, f, out):
        found = [p for p in self.books.positions() if _matches(p, f, "InstrumentID", "ExchangeID")]
        self._list(out, "ReqQryInvestorPosition", "CThostFtdcInvestorPositionField", found, rid)

    def _ReqQryInvestorPositionDetail(self, conn, rid, f, out):
        self.books.mark_details()
        found = [dict(d) for d in self.books.details.values() if _matches(d, f, "InstrumentID", "ExchangeID")]
        self._list(out, "ReqQryInvestorPositionDetail", "CThostFtdcInvestorPositionDetailField", found, rid)

    def _ReqQryInvestorPositionCombineDetail(self, conn, rid, f, out):
        found = [dict(c) for c in self.books.combines.values() if _matches(c, f, "CombInstrumentID", "ExchangeID")]
        self._list(out, "ReqQryInvestorPositionCombineDetail", "CThostFtdcInvestorPositionCombineDetailField",
                   found, rid)

    def _ReqQryDepthMarketData(self, conn, rid, f, out):
        found = [dict(q) for q in self.b.market.quotes.values() if _matches(q, f, "InstrumentID", "ExchangeID")]
        self._list(out, "ReqQryDepthMarketData", "CThostFtdcDepthMarketDataField", found, rid)

    def _ReqQryOrder(self, conn, rid, f, out):
        found = [dict(o.fields) for o in self.books.orders
                 if _matches(o.fields, f, "InstrumentID", "ExchangeID", "OrderSysID")]
        self._list(out, "ReqQryOrder", "CThostFtdcOrderField", found, rid)

    def _ReqQryTrade(self, conn, rid, f, out):
        found = [dict(t) for t in self.books.trades if _matches(t, f, "InstrumentID", "ExchangeID", "TradeID")]
        self._list(out, "ReqQryTrade", "CThostFtdcTradeField", found, rid)

    def _rates(self, kind, name, struct_name, rid, f, out, extra=None):
        rates = self.books.rates
        iid = f.get("InstrumentID", "")
        if iid:
            found = rates.entry(kind, iid)
            records = [dict(found[1])] if found else []
            if records and kind in ("option_cost",):
                records[0]["InstrumentID"] = iid
        else:
            # Without an instrument the broker answers for the held instruments, as CTP does.
            by_key = {}
            for held in self.books.held_instruments():
                found = rates.entry(kind, held)
                if found is not None and found[0] not in by_key:
                    by_key[found[0]] = dict(found[1])
            records = list(by_key.values())
        for r in records:
            r["BrokerID"] = self.sc["broker_id"]
            r["InvestorID"] = self.books.investor_id
            if extra:
                extra(r)
        self._list(out, name, struct_name, records, rid)

    def _ReqQryInstrumentMarginRate(self, conn, rid, f, out):
        self._rates("margin", "ReqQryInstrumentMarginRate", "CThostFtdcInstrumentMarginRateField", rid, f, out)

    def _ReqQryInstrumentCommissionRate(self, conn, rid, f, out):
        self._rates("commission", "ReqQryInstrumentCommissionRate", "CThostFtdcInstrumentCommissionRateField",
                    rid, f, out)

    def _ReqQryOptionInstrTradeCost(self, conn, rid, f, out):
        ins = self.books.instruments.get(f.get("InstrumentID", ""))
        price = float(f.get("InputPrice") or 0.0)

        def royalty(r):
            if ins is not None and price > 0:
                r["Royalty"] = price * ins["VolumeMultiple"]
            r["HedgeFlag"] = f.get("HedgeFlag") or r["HedgeFlag"]
        self._rates("option_cost", "ReqQryOptionInstrTradeCost", "CThostFtdcOptionInstrTradeCostField",
                    rid, f, out, royalty)

    def _ReqQryOptionInstrCommRate(self, conn, rid, f, out):
        self._rates("option_comm", "ReqQryOptionInstrCommRate", "CThostFtdcOptionInstrCommRateField", rid, f, out)

    def _ReqQryBrokerTradingParams(self, conn, rid, f, out):
        params = dict(self.sc["broker_trading_params"], BrokerID=self.sc["broker_id"],
                      InvestorID=self.books.investor_id, AccountID=self.books.investor_id)
        self._list(out, "ReqQryBrokerTradingParams", "CThostFtdcBrokerTradingParamsField", [params], rid)

    def _ReqQryCombLeg(self, conn, rid, f, out):
        leg = f.get("LegInstrumentID", "")
        found = [c for c in self.b.comb_legs if not leg or c["LegInstrumentID"] == leg]
        self._list(out, "ReqQryCombLeg", "CThostFtdcCombLegField", found, rid)

    def _ReqQryInvestorProductGroupMargin(self, conn, rid, f, out):
        self._list(out, "ReqQryInvestorProductGroupMargin", "CThostFtdcInvestorProductGroupMarginField", [], rid)

    def _ReqQryExchangeMarginRate(self, conn, rid, f, out):
        found = []
        for i in self.books.instruments.values():
            if _matches(i, f, "InstrumentID", "ExchangeID") and i["ProductClass"] == "1":
                found.append({"BrokerID": self.sc["broker_id"], "HedgeFlag": "1", "ExchangeID": i["ExchangeID"],
                              "InstrumentID": i["InstrumentID"], "LongMarginRatioByMoney": i["LongMarginRatio"],
                              "ShortMarginRatioByMoney": i["ShortMarginRatio"]})
        self._list(out, "ReqQryExchangeMarginRate", "CThostFtdcExchangeMarginRateField", found, rid)

    def _ReqQryMaxOrderVolume(self, conn, rid, f, out):
        ins = self.books.instruments.get(f.get("InstrumentID", ""))
        if ins is None:
            self._list(out, "ReqQryMaxOrderVolume", "CThostFtdcQryMaxOrderVolumeField", [], rid)
            return
        rec = dict(f, MaxVolume=ins["MaxLimitOrderVolume"], ExchangeID=ins["ExchangeID"])
        self._list(out, "ReqQryMaxOrderVolume", "CThostFtdcQryMaxOrderVolumeField", [rec], rid)

    # --- orders ----------------------------------------------------------
    def _confirmed(self, name, rid, f, out):
        """Trading needs the day's settlement statement confirmed, as brokers require."""
        if self.books.investor_id in self.b.confirmed:
            return True
        self._error(name, f, rid, errors.NOT_CONFIRMED, out)
        return False

    def _ReqOrderInsert(self, conn, rid, f, out):
        if self._confirmed("ReqOrderInsert", rid, f, out):
            self.b.order_engine.insert(conn, f, rid, out)

    def _ReqOrderAction(self, conn, rid, f, out):
        self.b.order_engine.cancel(conn, f, rid, out)

    def _ReqCombActionInsert(self, conn, rid, f, out):
        if self._confirmed("ReqCombActionInsert", rid, f, out):
            self.b.comb_actions.action(conn, f, rid, out)

    def _ReqExecOrderInsert(self, conn, rid, f, out):
        self._error("ReqExecOrderInsert", f, rid, errors.UNSUPPORTED, out)
