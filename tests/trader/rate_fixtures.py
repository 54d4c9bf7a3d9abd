"""Helpers of the rate, margin and commission tests: the sample scenario with
instruments that no login query covers, orders and trades for a scenario or
a fixture book, and a logged-in session at a broker of a given scenario."""

from orvane.sim import SimBroker
from trader_sessions import login_session, sample_scenario, stop_workers, wait_logged_in

# Unheld futures of products with per-product rates (the login's rate queries answer
# for held instruments only, so none of these is cached after the login).
UNHELD = {"m2709": "m", "c2705": "c", "c2709": "c", "cs2705": "cs", "jd2705": "jd", "jd2709": "jd"}


def _future(instrument_id, product, template):
    return dict(template, InstrumentID=instrument_id, ProductID=product, InstrumentName=instrument_id)


def rate_scenario(**changes):
    """The sample scenario with the unheld futures of UNHELD, their products' rates, and two
    unheld options of m2705: m2705-C-3100 with its trading costs, m2705-P-2900 without."""
    sc = sample_scenario()
    by_id = {i["InstrumentID"]: i for i in sc["instruments"]}
    for iid, product in UNHELD.items():
        sc["instruments"].append(_future(iid, product, by_id["m2705"]))
    for iid, strike in (("m2705-C-3100", 3100.0), ("m2705-P-2900", 2900.0)):
        template = by_id["m2705-C-3000" if "-C-" in iid else "m2705-P-3000"]
        sc["instruments"].append(dict(template, InstrumentID=iid, StrikePrice=strike, InstrumentName=iid))
    sc["margin_rates"].update({
        "c": {"LongMarginRatioByMoney": 0.07, "ShortMarginRatioByMoney": 0.075},
        "cs": {"LongMarginRatioByMoney": 0.08, "ShortMarginRatioByMoney": 0.085, "LongMarginRatioByVolume": 1.0},
        "jd": {"LongMarginRatioByMoney": 0.09, "ShortMarginRatioByMoney": 0.095},
    })
    sc["commission_rates"].update({
        "c": {"OpenRatioByVolume": 1.2, "CloseRatioByVolume": 1.2, "CloseTodayRatioByVolume": 0.6},
        "cs": {"OpenRatioByVolume": 1.5, "CloseRatioByVolume": 1.5, "CloseTodayRatioByVolume": 0.75},
        "jd": {"OpenRatioByMoney": 0.00015, "CloseRatioByMoney": 0.00015, "CloseTodayRatioByMoney": 0.0003},
    })
    sc["option_trade_costs"]["m2705-C-3100"] = {"FixedMargin": 2100.0, "MiniMargin": 1550.0,
                                                "ExchFixedMargin": 1900.0, "ExchMiniMargin": 1450.0}
    sc.update(changes)
    return sc


class LoggedIn:
    """A broker of `scenario` and a session logged in there: api, notify, broker."""

    def __init__(self, scenario, base, **kw):
        self.broker = SimBroker(scenario).start()
        self.api, self.notify = login_session(self.broker.trade_front, base, **kw)
        wait_logged_in(self.api)

    def close(self):
        stop_workers(self.api)
        self.api.Release()
        self.broker.stop()

    def requests(self, name):
        return self.broker.requests_named(name)


def scenario_order(ref, iid, exchange, direction, offset, volume, price, status="3", traded=0, session_id=1000):
    """An order of the day for a scenario's `orders` (another session's, FrontID 1)."""
    return {
        "BrokerID": "9999", "InvestorID": "100001", "UserID": "100001", "InstrumentID": iid, "ExchangeID": exchange,
        "OrderRef": str(ref), "FrontID": 1, "SessionID": session_id, "OrderPriceType": "2", "Direction": direction,
        "CombOffsetFlag": offset, "CombHedgeFlag": "1", "LimitPrice": price, "VolumeTotalOriginal": volume,
        "TimeCondition": "3", "VolumeCondition": "1", "MinVolume": 1, "ContingentCondition": "1",
        "ForceCloseReason": "0", "OrderSysID": str(300000 + ref).rjust(12), "OrderStatus": status,
        "OrderSubmitStatus": "3", "VolumeTraded": traded, "VolumeTotal": volume - traded, "InsertDate": "20261215",
        "InsertTime": "09:50:00", "TradingDay": "20261215", "StatusMsg": "", "OrderMemo": "",
        "OrderSource": "0", "OrderType": "0", "OrderLocalID": str(900000 + ref).rjust(12),
    }


def book_order(iid, exchange, direction, offset, volume, price, status="3", traded=0, ref=1):
    """An OrderRecord for a fixture order book, keyed as the book keys it."""
    order = scenario_order(ref, iid, exchange, direction, offset, volume, price, status, traded)
    return f"1_1000_{ref}", order


def scenario_trade(ref, iid, exchange, direction, offset, volume, price, time, date="20261215"):
    """A trade of the day for a scenario's `trades` (its order another session's)."""
    return {
        "BrokerID": "9999", "InvestorID": "100001", "UserID": "100001", "InstrumentID": iid, "ExchangeID": exchange,
        "OrderRef": str(ref), "TradeID": str(400000 + ref).rjust(12), "Direction": direction,
        "OrderSysID": str(500000 + ref).rjust(12), "OffsetFlag": offset, "HedgeFlag": "1", "Price": price,
        "Volume": volume, "TradeDate": date, "TradeTime": time, "TradeType": "0", "PriceSource": "0",
        "TradingDay": "20261215", "SettlementID": 1, "TradeSource": "0", "TradingRole": "1",
        "OrderLocalID": str(900000 + ref).rjust(12), "ClientID": "100001", "ParticipantID": "9999",
        "ExchangeInstID": iid,
    }
