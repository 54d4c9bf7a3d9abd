"""The account's books: position details, combination details, orders, trades and funds.

Every figure the broker answers is derived from these books at the moment it is
asked for, so queries always agree with the fills, margins and commissions so far.
"""

import itertools

from .market import combination_legs
from .rates import Rates, is_option
from .scenario import full

ACTIVE_STATUSES = ("a", "1", "3")
SHFE_LIKE = ("SHFE", "INE")
FIRST_VOLUME_EXCHANGES = ("DCE", "GFEX")


def detail_key(d):
    trade_type = d["TradeType"] if d["TradeType"] not in ("", "#") else "0"
    return d["InstrumentID"] + d["OpenDate"] + d["Direction"] + d["TradeID"] + trade_type


def combine_key(c):
    return f"{c['ComTradeID']}{c['OpenDate']}{c['LegID']}{c['TradeID']}"


def close_kind(exchange_id, offset):
    """Which details a close of this offset may take: "today", "history" or "any"."""
    if exchange_id in SHFE_LIKE:
        if offset == "3":
            return "today"
        if offset in ("1", "4"):
            return "history"
    return "any"


def _kinds_overlap(a, b):
    return a == b or a == "any" or b == "any"


class Order:
    """One order of the day: its CTP order fields and what the broker keeps beside them."""

    __slots__ = ("fields", "legs", "key")

    def __init__(self, fields, legs):
        self.fields = fields
        self.legs = legs
        self.key = (fields["FrontID"], fields["SessionID"], fields["OrderRef"])

    @property
    def active(self):
        return self.fields["OrderStatus"] in ACTIVE_STATUSES and self.fields["VolumeTotal"] > 0

    @property
    def instrument(self):
        return self.fields["InstrumentID"]

    @property
    def is_open(self):
        return self.fields["CombOffsetFlag"][:1] == "0"


class Books:
    def __init__(self, scenario, market):
        self.day = scenario["trading_day"]
        self.broker_id = scenario["broker_id"]
        self.account_base = dict(scenario["account"])
        self.investor_id = self.account_base["AccountID"]
        self.instruments = {i["InstrumentID"]: i for i in scenario["instruments"]}
        self.rates = Rates(scenario, self.instruments)
        self.market = market
        self.details = {}
        self.combines = {}
        self.orders = []
        self._unfinished = {}  # id(order) -> order, in registration order: every order that may still be active
        # instrument id -> the same, for the orders of that instrument or with it as a leg
        self._unfinished_by_instrument = {}
        self.orders_by_key = {}
        self.orders_by_sysid = {}
        self.trades = []
        self.static_positions = {}
        self.position_commission = {}
        self._order_seq = itertools.count(1)
        self._trade_seq = itertools.count(1)
        self._comb_seq = itertools.count(1)
        self._local_seq = itertools.count(1)
        self._load(scenario)

    # --- loading ---------------------------------------------------------
    def _load(self, sc):
        for values in sc["position_details"]:
            d = self._complete_detail(values)
            self.details[detail_key(d)] = d
        for values in sc["combine_details"]:
            rec = dict(values)
            rec.setdefault("BrokerID", self.broker_id)
            rec.setdefault("InvestorID", self.investor_id)
            rec.setdefault("TradingDay", self.day)
            rec.setdefault("SettlementID", 1)
            rec.setdefault("HedgeFlag", "1")
            rec.setdefault("LegMultiple", 1)
            rec.setdefault("TradeGroupID", rec.get("ComTradeID", ""))
            c = full("CThostFtdcInvestorPositionCombineDetailField", rec)
            self.combines[combine_key(c)] = c
        for values in sc["positions"]:
            p = full("CThostFtdcInvestorPositionField", values)
            self.static_positions[(p["InstrumentID"], p["PosiDirection"], p["PositionDate"], p["HedgeFlag"])] = p
        for values in sc["orders"]:
            rec = dict(values)
            rec.setdefault("BrokerID", self.broker_id)
            rec.setdefault("InvestorID", self.investor_id)
            rec.setdefault("TradingDay", self.day)
            rec.setdefault("VolumeTotal", rec.get("VolumeTotalOriginal", 0) - rec.get("VolumeTraded", 0))
            o = Order(full("CThostFtdcOrderField", rec), combination_legs(rec.get("InstrumentID", "")))
            self._register_order(o)
        for values in sc["trades"]:
            rec = dict(values)
            rec.setdefault("BrokerID", self.broker_id)
            rec.setdefault("InvestorID", self.investor_id)
            rec.setdefault("TradingDay", self.day)
            self.trades.append(full("CThostFtdcTradeField", rec))
        # New ids continue above every id of the scenario.
        def top(values, field):
            nums = [int(v[field].strip()) for v in values if v[field].strip().isdigit()]
            return max(nums, default=0)
        start_sys = top([o.fields for o in self.orders], "OrderSysID")
        start_trade = max(top(self.trades, "TradeID"), top(list(self.details.values()), "TradeID"),
                          top(list(self.combines.values()), "TradeID"))
        start_comb = top(list(self.combines.values()), "ComTradeID")
        self._order_seq = itertools.count(max(start_sys, 100000) + 1)
        self._trade_seq = itertools.count(max(start_trade, 200000) + 1)
        self._comb_seq = itertools.count(max(start_comb, 0) + 1)

    def _complete_detail(self, values):
        full("CThostFtdcInvestorPositionDetailField", values)   # refuses a given value of the wrong type
        rec = dict(values)
        iid = rec.get("InstrumentID", "")
        ins = self.instruments.get(iid)
        if ins is None:
            raise ValueError(f"position detail of an unknown instrument {iid!r}")
        rec.setdefault("BrokerID", self.broker_id)
        rec.setdefault("InvestorID", self.investor_id)
        rec.setdefault("HedgeFlag", "1")
        rec.setdefault("ExchangeID", ins["ExchangeID"])
        rec.setdefault("TradingDay", self.day)
        rec.setdefault("SettlementID", 1)
        rec.setdefault("TradeType", "0")
        rec.setdefault("OpenDate", self.day)
        direction = rec.get("Direction", "0")
        rec.setdefault("LastSettlementPrice", rec.get("OpenPrice", 0.0))
        rec.setdefault("SettlementPrice", rec["LastSettlementPrice"])
        volume = int(rec.get("Volume", 0))
        if ins["ExchangeID"] in FIRST_VOLUME_EXCHANGES:
            rec.setdefault("TimeFirstVolume", volume)
        by_money, by_volume = self.rates.margin_ratios(iid, direction)
        rec.setdefault("MarginRateByMoney", by_money)
        rec.setdefault("MarginRateByVolume", by_volume)
        if "Margin" not in rec or "ExchMargin" not in rec:
            if rec["TradeType"] == "4":
                margin, exch = 0.0, 0.0
            else:
                price = rec["LastSettlementPrice"] if rec["OpenDate"] != self.day else rec.get("OpenPrice", 0.0)
                margin, exch = self.rates.margin(iid, direction, float(price), volume)
            rec.setdefault("Margin", margin)
            rec.setdefault("ExchMargin", exch)
        return full("CThostFtdcInvestorPositionDetailField", rec)

    # --- ids -------------------------------------------------------------
    def next_order_sysid(self):
        return str(next(self._order_seq)).rjust(12)

    def next_trade_id(self):
        return str(next(self._trade_seq)).rjust(12)

    def next_comb_trade_id(self):
        return str(next(self._comb_seq)).rjust(12)

    def next_local_id(self):
        return str(next(self._local_seq)).rjust(12)

    # --- orders ----------------------------------------------------------
    def _register_order(self, order):
        self.orders.append(order)
        if order.fields["OrderStatus"] in ACTIVE_STATUSES:
            self._unfinished[id(order)] = order
            for instrument_id in {order.instrument, *(order.legs or ())}:
                self._unfinished_by_instrument.setdefault(instrument_id, {})[id(order)] = order
        self.orders_by_key[order.key] = order
        if order.fields["OrderSysID"]:
            self.orders_by_sysid[(order.fields["ExchangeID"], order.fields["OrderSysID"])] = order

    def add_order(self, order):
        self._register_order(order)

    def set_sysid(self, order, sysid):
        order.fields["OrderSysID"] = sysid
        self.orders_by_sysid[(order.fields["ExchangeID"], sysid)] = order

    def max_order_ref(self):
        refs = [int(o.fields["OrderRef"]) for o in self.orders if o.fields["OrderRef"].strip().isdigit()]
        return max(refs, default=0)

    def active_orders(self):
        """The active orders, in the book's order. An order whose status left the active ones never comes back
        to them, so it is dropped from the index here: a quote or a query costs the open orders, not the day's."""
        found = []
        for key, o in list(self._unfinished.items()):
            if o.fields["OrderStatus"] not in ACTIVE_STATUSES:
                del self._unfinished[key]
            elif o.fields["VolumeTotal"] > 0:
                found.append(o)
        return found

    def resting_orders(self):
        return [o for o in self.active_orders() if o.fields["OrderSysID"]]

    def resting_orders_of(self, instrument_id):
        """The resting orders of `instrument_id` or with it as a leg, in the book's order: a quote costs the
        open orders of its own instrument."""
        unfinished = self._unfinished_by_instrument.get(instrument_id)
        if not unfinished:
            return []
        found = []
        for key, o in list(unfinished.items()):
            if o.fields["OrderStatus"] not in ACTIVE_STATUSES:
                del unfinished[key]
            elif o.fields["VolumeTotal"] > 0 and o.fields["OrderSysID"]:
                found.append(o)
        return found

    # --- positions: closable volume --------------------------------------
    def _eligible(self, d, kind):
        if kind == "today":
            return d["OpenDate"] == self.day
        if kind == "history":
            return d["OpenDate"] != self.day
        return True

    def plain_details(self, instrument_id, direction, kind="any"):
        """Open plain details (not combination legs) of one instrument and side, first in first out."""
        found = [d for d in self.details.values()
                 if d["InstrumentID"] == instrument_id and d["Direction"] == direction
                 and d["TradeType"] != "4" and d["Volume"] > 0 and self._eligible(d, kind)]
        found.sort(key=lambda d: d["OpenDate"])
        return found

    def combination_records(self, comb_id, leg1_direction, kind="any"):
        """Leg-1 combination records of `comb_id` whose leg 1 has `leg1_direction`, first in first out."""
        found = [c for c in self.combines.values()
                 if c["CombInstrumentID"] == comb_id and c["LegID"] == 0
                 and c["Direction"] == leg1_direction and c["TotalAmt"] > 0 and self._eligible(c, kind)]
        found.sort(key=lambda c: (c["OpenDate"], c["ComTradeID"]))
        return found

    def closable(self, instrument_id, detail_direction, kind, exclude=None):
        """Volume a new close order may still take: open volume less what resting closes hold."""
        ins = self.instruments[instrument_id]
        if ins["ProductClass"] == "3":
            have = sum(c["TotalAmt"] for c in self.combination_records(instrument_id, detail_direction, kind))
        else:
            have = sum(d["Volume"] for d in self.plain_details(instrument_id, detail_direction, kind))
        close_dir = "1" if detail_direction == "0" else "0"
        held = 0
        for o in self.active_orders():
            f = o.fields
            if o is exclude or o.is_open or f["InstrumentID"] != instrument_id:
                continue
            if f["Direction"] != close_dir:
                continue
            if _kinds_overlap(close_kind(f["ExchangeID"], f["CombOffsetFlag"][:1]), kind):
                held += f["VolumeTotal"]
        return have - held

    # --- funds -----------------------------------------------------------
    def order_margin(self, fields, volume, price):
        """Broker margin an open order of `volume` lots at `price` would hold."""
        legs = combination_legs(fields["InstrumentID"])
        direction = fields["Direction"]
        if self.instruments[fields["InstrumentID"]]["ProductClass"] == "3" and legs:
            other = "1" if direction == "0" else "0"
            m1 = self.rates.margin(legs[0], direction, self._ref_price(legs[0], price), volume)[0]
            m2 = self.rates.margin(legs[1], other, self._ref_price(legs[1], None), volume)[0]
            return max(m1, m2)
        return self.rates.margin(fields["InstrumentID"], direction, price, volume)[0]

    def order_commission(self, fields, volume, price):
        iid = fields["InstrumentID"]
        kind = "open" if fields["CombOffsetFlag"][:1] == "0" else "close"
        legs = combination_legs(iid)
        if self.instruments[iid]["ProductClass"] == "3" and legs:
            return sum(self.rates.commission(leg, kind, self._ref_price(leg, None), volume) for leg in legs)
        return self.rates.commission(iid, kind, price, volume)

    def order_premium(self, fields, volume, price):
        ins = self.instruments[fields["InstrumentID"]]
        if is_option(ins) and fields["Direction"] == "0" and fields["CombOffsetFlag"][:1] == "0":
            return price * ins["VolumeMultiple"] * volume
        return 0.0

    def _ref_price(self, instrument_id, price):
        """`price`, or for a leg without one the last price, else the previous settlement."""
        if price is not None and price == price and price > 0 and self.instruments[instrument_id]["ProductClass"] != "3":
            return price
        q = self.market.get(instrument_id)
        if q is not None:
            for f in ("LastPrice", "PreSettlementPrice"):
                if q[f] == q[f] and q[f] > 0:
                    return q[f]
        return 0.0

    def frozen(self):
        """(FrozenMargin, FrozenCommission, FrozenCash) held by resting orders."""
        margin = commission = cash = 0.0
        for o in self.active_orders():
            f = o.fields
            price = f["LimitPrice"]
            vol = f["VolumeTotal"]
            commission += self.order_commission(f, vol, price)
            if o.is_open:
                margin += self.order_margin(f, vol, price)
                cash += self.order_premium(f, vol, price)
        return margin, commission, cash

    def mark_price(self, instrument_id):
        q = self.market.get(instrument_id)
        if q is None:
            return None
        p = q["LastPrice"]
        if p != p or p <= 0:
            return None
        return p

    def mark_details(self):
        """Set the floating profits of every open futures detail from the last prices."""
        position_profit = 0.0
        option_value = 0.0
        for d in self.details.values():
            if d["Volume"] <= 0:
                continue
            ins = self.instruments[d["InstrumentID"]]
            mult = ins["VolumeMultiple"]
            sign = 1.0 if d["Direction"] == "0" else -1.0
            price = self.mark_price(d["InstrumentID"])
            if is_option(ins):
                value_price = price if price is not None else d["SettlementPrice"]
                option_value += d["Volume"] * mult * value_price * sign
                continue
            if price is None:
                position_profit += d["PositionProfitByDate"]
                continue
            ref = d["OpenPrice"] if d["OpenDate"] == self.day else d["LastSettlementPrice"]
            d["PositionProfitByDate"] = (price - ref) * d["Volume"] * mult * sign
            d["PositionProfitByTrade"] = (price - d["OpenPrice"]) * d["Volume"] * mult * sign
            position_profit += d["PositionProfitByDate"]
        return position_profit, option_value

    def account(self):
        """The trading-account fields as they stand now."""
        a = dict(self.account_base)
        position_profit, option_value = self.mark_details()
        margin = sum(d["Margin"] for d in self.details.values()) + sum(c["Margin"] for c in self.combines.values())
        exch = sum(d["ExchMargin"] for d in self.details.values()) + sum(c["ExchMargin"] for c in self.combines.values())
        frozen_margin, frozen_commission, frozen_cash = self.frozen()
        a["CurrMargin"] = margin
        a["ExchangeMargin"] = exch
        a["FrozenMargin"] = frozen_margin
        a["FrozenCommission"] = frozen_commission
        a["FrozenCash"] = self.account_base["FrozenCash"] + frozen_cash
        a["PositionProfit"] = position_profit
        a["OptionValue"] = option_value
        a["Balance"] = (a["PreBalance"] - a["Withdraw"] + a["Deposit"] + a["CloseProfit"]
                        + a["PositionProfit"] + a["CashIn"] - a["Commission"])
        a["Available"] = (a["Balance"] - max(a["PositionProfit"], 0.0) - a["CurrMargin"] - a["FrozenMargin"]
                          - a["FrozenCommission"] - a["FrozenCash"] - a["DeliveryMargin"])
        a["WithdrawQuota"] = max(a["Available"], 0.0)
        a["TradingDay"] = self.day
        return a

    # --- fills -----------------------------------------------------------
    def _charge(self, instrument_id, direction, commission):
        self.account_base["Commission"] += commission
        key = (instrument_id, "2" if direction == "0" else "3")
        self.position_commission[key] = self.position_commission.get(key, 0.0) + commission

    def open_fill(self, trade, leg_of=None):
        """A new position detail for an opening trade; a combination leg carries no margin itself."""
        iid = trade["InstrumentID"]
        ins = self.instruments[iid]
        direction = trade["Direction"]
        price, volume = trade["Price"], trade["Volume"]
        margin, exch = (0.0, 0.0) if leg_of else self.rates.margin(iid, direction, price, volume)
        by_money, by_volume = self.rates.margin_ratios(iid, direction)
        d = full("CThostFtdcInvestorPositionDetailField", {
            "BrokerID": trade["BrokerID"], "InvestorID": trade["InvestorID"], "HedgeFlag": trade["HedgeFlag"],
            "Direction": direction, "OpenDate": self.day, "TradeID": trade["TradeID"], "Volume": volume,
            "OpenPrice": price, "TradingDay": self.day, "SettlementID": trade["SettlementID"],
            "TradeType": trade["TradeType"], "ExchangeID": trade["ExchangeID"], "Margin": margin,
            "ExchMargin": exch, "MarginRateByMoney": by_money, "MarginRateByVolume": by_volume,
            "LastSettlementPrice": price, "SettlementPrice": price,
            "TimeFirstVolume": volume if trade["ExchangeID"] in FIRST_VOLUME_EXCHANGES else 0,
            "InvestUnitID": trade["InvestUnitID"], "InstrumentID": iid,
            "CombInstrumentID": leg_of or "",
        })
        self.details[detail_key(d)] = d
        self._charge(iid, direction, self.rates.commission(iid, "open", price, volume))
        if is_option(ins):
            premium = price * ins["VolumeMultiple"] * volume
            self.account_base["CashIn"] += -premium if direction == "0" else premium
        return d

    def take_from_detail(self, d, volume, price):
        """Close `volume` lots of detail `d` at `price`: profits booked, margin released."""
        ins = self.instruments[d["InstrumentID"]]
        mult = ins["VolumeMultiple"]
        sign = 1.0 if d["Direction"] == "0" else -1.0
        share = volume / d["Volume"]
        for f in ("Margin", "ExchMargin", "PositionProfitByDate", "PositionProfitByTrade"):
            d[f] -= d[f] * share
        today = d["OpenDate"] == self.day
        if not is_option(ins):
            ref = d["OpenPrice"] if today else d["LastSettlementPrice"]
            by_date = (price - ref) * volume * mult * sign
            by_trade = (price - d["OpenPrice"]) * volume * mult * sign
            d["CloseProfitByDate"] += by_date
            d["CloseProfitByTrade"] += by_trade
            self.account_base["CloseProfit"] += by_date
        else:
            premium = price * mult * volume
            self.account_base["CashIn"] += premium if d["Direction"] == "0" else -premium
        d["Volume"] -= volume
        d["CloseVolume"] += volume
        d["CloseAmount"] += price * mult * volume
        d["SettlementPrice"] = price
        if d["TimeFirstVolume"] > 0:
            d["TimeFirstVolume"] = max(0, d["TimeFirstVolume"] - volume)
        if d["Volume"] == 0:
            d["Margin"] = d["ExchMargin"] = 0.0
            d["PositionProfitByDate"] = d["PositionProfitByTrade"] = 0.0
        rate_kind = "close_today" if today else "close"
        close_dir = "1" if d["Direction"] == "0" else "0"
        self._charge(d["InstrumentID"], d["Direction"], self.rates.commission(d["InstrumentID"], rate_kind, price, volume))
        return close_dir

    def close_fill(self, trade, kind):
        """Close the details a plain closing trade takes, first in first out."""
        detail_dir = "1" if trade["Direction"] == "0" else "0"
        left = trade["Volume"]
        for d in self.plain_details(trade["InstrumentID"], detail_dir, kind):
            if left <= 0:
                break
            take = min(left, d["Volume"])
            self.take_from_detail(d, take, trade["Price"])
            left -= take
        return trade["Volume"] - left

    # --- combinations ----------------------------------------------------
    def leg_detail(self, c):
        """The combination-leg position detail (TradeType "4") a combination record belongs to."""
        return self.details.get(c["InstrumentID"] + c["OpenDate"] + c["Direction"] + c["TradeID"] + "4")

    def add_combination(self, comb_id, leg_records, exchange_id, hedge_flag):
        """Combination records for one combination trade; `leg_records` is [(LegID, detail, volume)].

        The leg with the larger margin carries the combination's margin.
        """
        comb_trade_id = self.next_comb_trade_id()
        margins = {}
        for leg_id, d, volume in leg_records:
            m, e = self.rates.margin(d["InstrumentID"], d["Direction"], d["OpenPrice"], volume)
            margins.setdefault(leg_id, [0.0, 0.0])
            margins[leg_id][0] += m
            margins[leg_id][1] += e
        carrier = max(margins, key=lambda k: margins[k][0]) if margins else 0
        made = []
        for leg_id, d, volume in leg_records:
            m, e = (self.rates.margin(d["InstrumentID"], d["Direction"], d["OpenPrice"], volume)
                    if leg_id == carrier else (0.0, 0.0))
            by_money, by_volume = self.rates.margin_ratios(d["InstrumentID"], d["Direction"])
            c = full("CThostFtdcInvestorPositionCombineDetailField", {
                "TradingDay": self.day, "OpenDate": d["OpenDate"], "ExchangeID": exchange_id,
                "SettlementID": d["SettlementID"], "BrokerID": self.broker_id, "InvestorID": self.investor_id,
                "ComTradeID": comb_trade_id, "TradeID": d["TradeID"], "HedgeFlag": hedge_flag,
                "Direction": d["Direction"], "TotalAmt": volume, "Margin": m, "ExchMargin": e,
                "MarginRateByMoney": by_money, "MarginRateByVolume": by_volume, "LegID": leg_id,
                "LegMultiple": 1, "TradeGroupID": comb_trade_id, "InvestUnitID": d["InvestUnitID"],
                "InstrumentID": d["InstrumentID"], "CombInstrumentID": comb_id,
            })
            self.combines[combine_key(c)] = c
            made.append(c)
        return comb_trade_id, made

    def combination_trade(self, comb_trade_id):
        return [c for c in self.combines.values() if c["ComTradeID"] == comb_trade_id]

    def reduce_combination(self, comb_trade_id, volume):
        """Take `volume` units out of one combination trade: its records' amounts and margins shrink."""
        for c in self.combination_trade(comb_trade_id):
            if c["TotalAmt"] <= 0:
                continue
            share = min(volume, c["TotalAmt"]) / c["TotalAmt"]
            c["Margin"] -= c["Margin"] * share
            c["ExchMargin"] -= c["ExchMargin"] * share
            c["TotalAmt"] -= min(volume, c["TotalAmt"])

    # --- positions -------------------------------------------------------
    def held_instruments(self):
        """Instruments with open position details, in the details' order."""
        return list(dict.fromkeys(d["InstrumentID"] for d in self.details.values() if d["Volume"] > 0))

    def positions(self):
        """Position summaries derived from the details, in CTP's form."""
        groups = {}
        for d in self.details.values():
            ins = self.instruments[d["InstrumentID"]]
            posi = "2" if d["Direction"] == "0" else "3"
            today = d["OpenDate"] == self.day
            if ins["ExchangeID"] in SHFE_LIKE:
                date = "1" if today else "2"
            else:
                date = "1"
            key = (d["InstrumentID"], posi, date, d["HedgeFlag"])
            groups.setdefault(key, []).append(d)
        self.mark_details()
        out = []
        for key, ds in groups.items():
            iid, posi, date, hedge = key
            ins = self.instruments[iid]
            mult = ins["VolumeMultiple"]
            base = dict(self.static_positions.get(key, {}))
            quote = self.market.get(iid)
            hist = [d for d in ds if d["OpenDate"] != self.day]
            todays = [d for d in ds if d["OpenDate"] == self.day]
            by_money, by_volume = self.rates.margin_ratios(iid, "0" if posi == "2" else "3")
            comb_margin = sum(c["Margin"] for c in self.combines.values()
                              if c["InstrumentID"] == iid and ("2" if c["Direction"] == "0" else "3") == posi)
            comb_exch = sum(c["ExchMargin"] for c in self.combines.values()
                            if c["InstrumentID"] == iid and ("2" if c["Direction"] == "0" else "3") == posi)
            close_dir = "1" if posi == "2" else "0"
            record_kind = ("today" if date == "1" else "history") if ins["ExchangeID"] in SHFE_LIKE else "any"
            frozen = sum(o.fields["VolumeTotal"] for o in self.active_orders()
                         if not o.is_open and o.fields["InstrumentID"] == iid
                         and o.fields["Direction"] == close_dir
                         and _kinds_overlap(close_kind(o.fields["ExchangeID"], o.fields["CombOffsetFlag"][:1]),
                                            record_kind))
            base.update({
                "InstrumentID": iid, "BrokerID": self.broker_id, "InvestorID": self.investor_id,
                "PosiDirection": posi, "HedgeFlag": hedge, "PositionDate": date,
                "YdPosition": sum(d["Volume"] + d["CloseVolume"] for d in hist),
                "Position": sum(d["Volume"] for d in ds),
                "TodayPosition": sum(d["Volume"] for d in todays),
                "OpenVolume": sum(d["Volume"] + d["CloseVolume"] for d in todays),
                "CloseVolume": sum(d["CloseVolume"] for d in ds),
                "OpenAmount": sum(d["OpenPrice"] * (d["Volume"] + d["CloseVolume"]) * mult for d in todays),
                "CloseAmount": sum(d["CloseAmount"] for d in ds),
                "PositionCost": sum((d["OpenPrice"] if d["OpenDate"] == self.day else d["LastSettlementPrice"])
                                    * d["Volume"] * mult for d in ds),
                "OpenCost": sum(d["OpenPrice"] * d["Volume"] * mult for d in ds),
                "UseMargin": sum(d["Margin"] for d in ds) + comb_margin,
                "ExchangeMargin": sum(d["ExchMargin"] for d in ds) + comb_exch,
                "Commission": self.position_commission.get((iid, posi), 0.0),
                "CloseProfit": sum(d["CloseProfitByDate"] for d in ds),
                "CloseProfitByDate": sum(d["CloseProfitByDate"] for d in ds),
                "CloseProfitByTrade": sum(d["CloseProfitByTrade"] for d in ds),
                "PositionProfit": sum(d["PositionProfitByDate"] for d in ds if d["Volume"] > 0),
                "PreSettlementPrice": quote["PreSettlementPrice"] if quote else 0.0,
                "SettlementPrice": (self.mark_price(iid) or (quote["PreSettlementPrice"] if quote else 0.0)),
                "TradingDay": self.day, "SettlementID": 1, "ExchangeID": ins["ExchangeID"],
                "CombPosition": sum(d["Volume"] for d in ds if d["TradeType"] == "4"),
                "MarginRateByMoney": by_money, "MarginRateByVolume": by_volume,
                ("ShortFrozen" if posi == "2" else "LongFrozen"): frozen,
            })
            out.append(full("CThostFtdcInvestorPositionField", base))
        for key, p in self.static_positions.items():
            if key not in groups:
                out.append(dict(p))
        return out
