"""Order entry, matching against the quote book, fills and cancels."""

import time

from . import errors
from .books import Order, close_kind
from .delivery import S
from .errors import rsp_info
from .market import combination_legs
from .scenario import full

STATUS_TEXT = {"a": "报单已提交", "3": "未成交", "1": "部分成交", "0": "全部成交", "5": "已撤单"}


def _on_tick(price, tick):
    if tick <= 0:
        return True
    steps = price / tick
    return abs(steps - round(steps)) < 1e-6


class OrderEngine:
    def __init__(self, books, market):
        self.books = books
        self.market = market
        self._seq = 0

    def _next_seq(self):
        self._seq += 1
        return self._seq

    # --- checks ----------------------------------------------------------
    def _check(self, conn, f):
        b = self.books
        if f["BrokerID"] != b.broker_id or f["InvestorID"] != b.investor_id:
            return errors.BAD_FIELD
        ins = b.instruments.get(f["InstrumentID"])
        if ins is None:
            return errors.INSTRUMENT_NOT_FOUND
        if not f["ExchangeID"]:
            f["ExchangeID"] = ins["ExchangeID"]
        elif f["ExchangeID"] != ins["ExchangeID"]:
            return errors.INSTRUMENT_NOT_FOUND
        offset = f["CombOffsetFlag"][:1]
        if (f["Direction"] not in ("0", "1") or offset not in ("0", "1", "2", "3", "4", "5", "6")
                or f["CombHedgeFlag"][:1] not in ("1", "2", "3", "5")
                or f["OrderPriceType"] not in ("1", "2") or f["TimeCondition"] not in ("1", "3")
                or f["VolumeCondition"] not in ("1", "2", "3") or f["ContingentCondition"] != "1"):
            return errors.BAD_FIELD
        market = f["OrderPriceType"] == "1"
        vol = f["VolumeTotalOriginal"]
        low = ins["MinMarketOrderVolume"] if market else ins["MinLimitOrderVolume"]
        high = ins["MaxMarketOrderVolume"] if market else ins["MaxLimitOrderVolume"]
        if vol <= 0 or vol < max(low, 1) or (high > 0 and vol > high):
            return errors.BAD_FIELD
        if f["VolumeCondition"] == "2" and not 0 < f["MinVolume"] <= vol:
            return errors.BAD_FIELD
        if market and f["TimeCondition"] != "1":
            return errors.BAD_FIELD
        key = (conn.front_id, conn.session_id, f["OrderRef"])
        if key in b.orders_by_key:
            return errors.DUPLICATE_ORDER
        price = None
        if not market:
            price = f["LimitPrice"]
            if ins["ProductClass"] != "3" and price <= 0:
                return errors.BAD_FIELD
            if not _on_tick(price, ins["PriceTick"]):
                return errors.BAD_FIELD
            q = self.market.get(f["InstrumentID"])
            if q is not None and q["UpperLimitPrice"] > 0 and q["LowerLimitPrice"] > 0:
                if not q["LowerLimitPrice"] - 1e-9 <= price <= q["UpperLimitPrice"] + 1e-9:
                    return errors.PRICE_OUT_OF_LIMITS
        if offset == "0":
            ref = price if price is not None else self._reference_price(f)
            need = (b.order_margin(f, vol, ref) + b.order_commission(f, vol, ref)
                    + b.order_premium(f, vol, ref))
            if need > b.account()["Available"] + 1e-6:
                return errors.NO_MONEY
        else:
            detail_dir = "1" if f["Direction"] == "0" else "0"
            kind = close_kind(f["ExchangeID"], offset)
            if b.closable(f["InstrumentID"], detail_dir, kind) < vol:
                return errors.OVER_CLOSE
        return None

    def _reference_price(self, f):
        """The price a market order is valued at: the opposite best, else the last price."""
        if combination_legs(f["InstrumentID"]) and self.books.instruments[f["InstrumentID"]]["ProductClass"] == "3":
            return None
        levels = self.market.crossing_levels(f["InstrumentID"], f["Direction"], None)
        if levels:
            return levels[0][1]
        q = self.market.get(f["InstrumentID"])
        if q is not None and q["LastPrice"] == q["LastPrice"]:
            return q["LastPrice"]
        return 0.0

    # --- entry -----------------------------------------------------------
    def insert(self, conn, fields, request_id, out):
        f = full("CThostFtdcInputOrderField", fields)
        if not f["OrderRef"].strip():
            f["OrderRef"] = str(max(self.books.max_order_ref(), 0) + 1)
        err = self._check(conn, f)
        if err is not None:
            info = rsp_info(err)
            out.answer("OnRspOrderInsert", S("CThostFtdcInputOrderField", f), info, request_id, True)
            out.answer("OnErrRtnOrderInsert", S("CThostFtdcInputOrderField", f), info)
            return
        b = self.books
        ins = b.instruments[f["InstrumentID"]]
        now = time.strftime("%H:%M:%S")
        rec = dict(f)
        rec.update({
            "FrontID": conn.front_id, "SessionID": conn.session_id, "RequestID": request_id,
            "OrderLocalID": b.next_local_id(), "ExchangeInstID": ins["ExchangeInstID"],
            "ClientID": b.investor_id, "ParticipantID": b.broker_id, "InstallID": 1,
            "InsertDate": time.strftime("%Y%m%d"), "InsertTime": now, "UpdateTime": now,
            "TradingDay": b.day, "SettlementID": 1, "OrderSource": "0",
            "OrderType": "2" if ins["ProductClass"] == "3" else "0", "VolumeTraded": 0,
            "VolumeTotal": f["VolumeTotalOriginal"], "OrderSubmitStatus": "0", "OrderStatus": "a",
            "StatusMsg": STATUS_TEXT["a"], "BrokerOrderSeq": self._next_seq(), "SequenceNo": 0,
            "UserProductInfo": conn.product_info, "NotifySequence": 1,
        })
        order = Order(full("CThostFtdcOrderField", rec), combination_legs(f["InstrumentID"])
                      if ins["ProductClass"] == "3" else None)
        b.add_order(order)
        self._publish(order, out)
        b.set_sysid(order, b.next_order_sysid())
        self._set_status(order, "3", "3")
        order.fields["SequenceNo"] = self._next_seq()
        self._publish(order, out)
        self.match(order, out)
        if order.active and order.fields["TimeCondition"] == "1":
            self._set_status(order, "5", "3")
            order.fields["CancelTime"] = time.strftime("%H:%M:%S")
            self._publish(order, out)

    def _set_status(self, order, status, submit=None):
        f = order.fields
        f["OrderStatus"] = status
        if submit is not None:
            f["OrderSubmitStatus"] = submit
        f["StatusMsg"] = STATUS_TEXT[status]
        f["UpdateTime"] = time.strftime("%H:%M:%S")

    def _publish(self, order, out):
        out.private("OnRtnOrder", S("CThostFtdcOrderField", dict(order.fields)), instrument=order.instrument)

    # --- matching --------------------------------------------------------
    def match(self, order, out):
        """Fill what the current quotes offer to an active order."""
        f = order.fields
        limit = None if f["OrderPriceType"] == "1" else f["LimitPrice"]
        if order.legs:
            self._match_spread(order, limit, out)
            return
        levels = self.market.crossing_levels(f["InstrumentID"], f["Direction"], limit)
        available = sum(v for _, _, v in levels)
        if f["VolumeCondition"] == "3" and available < f["VolumeTotal"]:
            return
        if f["VolumeCondition"] == "2" and available < min(f["MinVolume"], f["VolumeTotal"]):
            return
        for level, price, vol in levels:
            if f["VolumeTotal"] <= 0:
                break
            take = min(vol, f["VolumeTotal"])
            self.market.consume(f["InstrumentID"], f["Direction"], level, take)
            self._fill(order, [(f["InstrumentID"], f["Direction"], price, take, "0")], take, out)

    def _match_spread(self, order, limit, out):
        f = order.fields
        leg2_dir = "1" if f["Direction"] == "0" else "0"
        first = True
        while f["VolumeTotal"] > 0:
            found = self.market.spread_level(f["InstrumentID"], f["Direction"], limit)
            if found is None:
                return
            (lv1, p1), (lv2, p2), vol = found
            if first and f["VolumeCondition"] == "3" and vol < f["VolumeTotal"]:
                return
            first = False
            take = min(vol, f["VolumeTotal"])
            self.market.consume(order.legs[0], f["Direction"], lv1, take)
            self.market.consume(order.legs[1], leg2_dir, lv2, take)
            self._fill(order, [(order.legs[0], f["Direction"], p1, take, "4"),
                               (order.legs[1], leg2_dir, p2, take, "4")], take, out)

    def _trade(self, order, instrument_id, direction, price, volume, trade_type):
        f = order.fields
        b = self.books
        ins = b.instruments[instrument_id]
        return full("CThostFtdcTradeField", {
            "BrokerID": f["BrokerID"], "InvestorID": f["InvestorID"], "InstrumentID": instrument_id,
            "OrderRef": f["OrderRef"], "UserID": f["UserID"], "ExchangeID": f["ExchangeID"],
            "TradeID": b.next_trade_id(), "Direction": direction, "OrderSysID": f["OrderSysID"],
            "ParticipantID": b.broker_id, "ClientID": b.investor_id, "TradingRole": "1",
            "ExchangeInstID": ins["ExchangeInstID"], "OffsetFlag": f["CombOffsetFlag"][:1],
            "HedgeFlag": f["CombHedgeFlag"][:1], "Price": price, "Volume": volume,
            "TradeDate": time.strftime("%Y%m%d"), "TradeTime": time.strftime("%H:%M:%S"),
            "TradeType": trade_type, "PriceSource": "0", "OrderLocalID": f["OrderLocalID"],
            "SequenceNo": self._next_seq(), "TradingDay": b.day, "SettlementID": 1,
            "BrokerOrderSeq": f["BrokerOrderSeq"], "TradeSource": "0", "InvestUnitID": f["InvestUnitID"],
        })

    def _fill(self, order, legs, units, out):
        """Book one fill of `units` (one trade per leg), then send the order's new state and the trades."""
        b = self.books
        f = order.fields
        trades = [self._trade(order, *leg) for leg in legs]
        offset = f["CombOffsetFlag"][:1]
        kind = close_kind(f["ExchangeID"], offset)
        if order.legs:
            if offset == "0":
                made = [b.open_fill(t, leg_of=f["InstrumentID"]) for t in trades]
                b.add_combination(f["InstrumentID"], [(0, made[0], units), (1, made[1], units)],
                                  f["ExchangeID"], f["CombHedgeFlag"][:1])
            else:
                self._close_spread(order, trades, units, kind)
        else:
            for t in trades:
                if offset == "0":
                    b.open_fill(t)
                else:
                    b.close_fill(t, kind)
        f["VolumeTraded"] += units
        f["VolumeTotal"] -= units
        if f["ExchangeID"] == "CZCE":
            f["ZCETotalTradedVolume"] = f["VolumeTraded"]
        self._set_status(order, "0" if f["VolumeTotal"] == 0 else "1")
        f["SequenceNo"] = self._next_seq()
        self._publish(order, out)
        for t in trades:
            b.trades.append(t)
            out.private("OnRtnTrade", S("CThostFtdcTradeField", dict(t)), instrument=order.instrument)

    def _close_spread(self, order, trades, units, kind):
        b = self.books
        f = order.fields
        leg1_detail_dir = "1" if f["Direction"] == "0" else "0"
        left = units
        for c in b.combination_records(f["InstrumentID"], leg1_detail_dir, kind):
            if left <= 0:
                break
            amount = sum(r["TotalAmt"] for r in b.combination_trade(c["ComTradeID"]) if r["LegID"] == 0)
            take = min(left, amount, c["TotalAmt"])
            for leg_id, trade in ((0, trades[0]), (1, trades[1])):
                need = take
                for r in b.combination_trade(c["ComTradeID"]):
                    if r["LegID"] != leg_id or r["TotalAmt"] <= 0 or need <= 0:
                        continue
                    t = min(need, r["TotalAmt"])
                    ld = b.leg_detail(r)
                    if ld is not None and ld["Volume"] > 0:
                        b.take_from_detail(ld, min(t, ld["Volume"]), trade["Price"])
                    share = t / r["TotalAmt"]
                    r["Margin"] -= r["Margin"] * share
                    r["ExchMargin"] -= r["ExchMargin"] * share
                    r["TotalAmt"] -= t
                    need -= t
            left -= take

    def on_quote(self, instrument_id, out):
        """Match the resting orders that a new quote of `instrument_id` may fill, oldest first."""
        for order in self.books.resting_orders_of(instrument_id):
            self.match(order, out)

    # --- cancels ---------------------------------------------------------
    def cancel(self, conn, fields, request_id, out):
        f = full("CThostFtdcInputOrderActionField", fields)
        b = self.books
        order = None
        if f["OrderRef"].strip() and f["FrontID"] and f["SessionID"]:
            order = b.orders_by_key.get((f["FrontID"], f["SessionID"], f["OrderRef"]))
        if order is None and f["OrderSysID"].strip():
            order = b.orders_by_sysid.get((f["ExchangeID"], f["OrderSysID"]))
            if order is None:
                stripped = f["OrderSysID"].strip()
                order = next((o for o in b.orders if o.fields["OrderSysID"].strip() == stripped
                              and o.fields["ExchangeID"] == f["ExchangeID"]), None)
        if f["ActionFlag"] != "0":
            error = errors.UNSUPPORTED
        elif order is None:
            error = errors.ORDER_NOT_FOUND
        elif not order.active:
            error = errors.ORDER_FINISHED
        else:
            error = None
        if error is not None:
            info = rsp_info(error)
            out.answer("OnRspOrderAction", S("CThostFtdcInputOrderActionField", f), info, request_id, True)
            if order is not None:
                action = dict(f)
                action.update({"ActionDate": time.strftime("%Y%m%d"), "ActionTime": time.strftime("%H:%M:%S"),
                               "OrderActionStatus": "c", "StatusMsg": info[1]["ErrorMsg"],
                               "OrderLocalID": order.fields["OrderLocalID"], "ClientID": b.investor_id})
                out.answer("OnErrRtnOrderAction", S("CThostFtdcOrderActionField", full("CThostFtdcOrderActionField", action)), info)
            return
        self._set_status(order, "5", "3")
        order.fields["CancelTime"] = time.strftime("%H:%M:%S")
        order.fields["ActiveUserID"] = conn.user_id or ""
        order.fields["SequenceNo"] = self._next_seq()
        self._publish(order, out)
