"""Position records of the tests of both sessions: the keys of a position
record in order, and position-detail and combination-detail records as the
broker gives them, seeded into a session's books under the keys the session
files them by."""

POSITION_KEYS = [
    "pos_long", "pos_long_today", "pos_long_his", "open_price_long", "position_price_long", "long_frozen_today",
    "long_frozen_his", "pos_short", "pos_short_today", "pos_short_his", "open_price_short", "position_price_short",
    "short_frozen_today", "short_frozen_his", "position_profit_long", "float_profit_long", "position_profit_short",
    "float_profit_short", "margin", "exch_margin", "margin_long", "margin_short", "margin_rate_long",
    "margin_rate_short", "margin_volume_long", "margin_volume_short", "instrument_id", "exchange_id", "InstrumentID",
    "ExchangeID", "ins_class", "strike_price", "OpenRatioByMoney", "OpenRatioByVolume", "CloseRatioByMoney",
    "CloseRatioByVolume", "CloseTodayRatioByMoney", "CloseTodayRatioByVolume"]

EXCHANGES = {"rb": "SHFE", "IF": "CFFEX", "SR": "CZCE", "SP": "CZCE", "si": "GFEX"}


def exchange_of(iid):
    """The exchange of an instrument id by its first two letters (DCE for any other)."""
    return EXCHANGES.get(iid[:2], "DCE")


def detail(iid, direction, trade_id, volume, *, day, open_date, trade_type="0", tfv=None, **more):
    """A position-detail record of trading day `day`; its TimeFirstVolume is the
    volume on DCE and GFEX (0 elsewhere) unless `tfv` is given."""
    exchange = exchange_of(iid)
    if tfv is None:
        tfv = volume if exchange in ("DCE", "GFEX") else 0
    d = dict(BrokerID="9999", InvestorID="100001", HedgeFlag="1", Direction=direction, OpenDate=open_date,
             TradeID=trade_id, Volume=volume, OpenPrice=100.0, TradingDay=day, SettlementID=1, TradeType=trade_type,
             ExchangeID=exchange, CloseProfitByDate=0.0, CloseProfitByTrade=0.0, PositionProfitByDate=0.0,
             PositionProfitByTrade=0.0, Margin=0.0, ExchMargin=0.0, MarginRateByMoney=0.1, MarginRateByVolume=0.0,
             LastSettlementPrice=102.0, SettlementPrice=102.0, CloseVolume=0, CloseAmount=0.0,
             TimeFirstVolume=tfv, InvestUnitID="", SpecPosiType="0", InstrumentID=iid, CombInstrumentID="")
    d.update(more)
    return d


def key(d):
    """The key of a position detail in the detail book."""
    return d["InstrumentID"] + d["OpenDate"] + d["Direction"] + d["TradeID"] + d["TradeType"]


def combination(comtrade_id, comb_id, leg_id, leg, total, margin=0.0, exch=0.0, *, day):
    """The combination-detail record of one leg, of the same trade as the leg's detail `leg`."""
    return dict(BrokerID="9999", ComTradeID=comtrade_id, CombInstrumentID=comb_id, Direction=leg["Direction"],
                ExchMargin=exch, ExchangeID=leg["ExchangeID"], HedgeFlag="1", InstrumentID=leg["InstrumentID"],
                InvestUnitID="", InvestorID="100001", LegID=leg_id, LegMultiple=1, Margin=margin,
                MarginRateByMoney=0.1, MarginRateByVolume=0.0, OpenDate=leg["OpenDate"], SettlementID=1,
                TotalAmt=total, TradeGroupID=comtrade_id, TradeID=leg["TradeID"], TradingDay=day)


def comb_key(c):
    """The key of a combination detail in the combination book."""
    return c["ComTradeID"] + c["OpenDate"] + str(c["LegID"]) + c["TradeID"]


def seed(api, details=(), combinations=(), stamp=1e12):
    """Replaces the session's detail books with these records; the account's
    time stamp `stamp` (far ahead by default) keeps the account from being
    recomputed meanwhile."""
    with api.data_lock:
        api._PositionDetailDict.clear()
        api._PositionCombineDetailDict.clear()
        for d in details:
            api._PositionDetailDict[key(d)] = d
        for c in combinations:
            api._PositionCombineDetailDict[comb_key(c)] = c
        api._AccountDict["local_timestamp"] = stamp
