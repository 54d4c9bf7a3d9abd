"""Margin and commission rates of the scenario, and the money they give."""

from orvane.libs._ctp_struct_base import coerce_fields
from orvane.libs._ctp_structs import STRUCTS


def is_option(instrument):
    return instrument["OptionsType"] in ("1", "2")


class Rates:
    """Rate tables keyed by instrument id or product id (the instrument's own entry wins)."""

    def __init__(self, scenario, instruments):
        self._instruments = instruments
        self.tables = {
            "margin": self._complete(scenario["margin_rates"], "CThostFtdcInstrumentMarginRateField"),
            "commission": self._complete(scenario["commission_rates"], "CThostFtdcInstrumentCommissionRateField"),
            "option_cost": self._complete(scenario["option_trade_costs"], "CThostFtdcOptionInstrTradeCostField"),
            "option_comm": self._complete(scenario["option_comm_rates"], "CThostFtdcOptionInstrCommRateField"),
        }

    @staticmethod
    def _complete(table, struct_name):
        out = {}
        for key, values in table.items():
            rec = dict(values)
            rec.setdefault("InvestorRange", "1")
            rec.setdefault("HedgeFlag", "1")
            rec["InstrumentID"] = key
            out[key] = coerce_fields(STRUCTS[struct_name], rec)
        return out

    def entry(self, kind, instrument_id):
        """(key, rate record) for an instrument: its own entry, else its product's; None when neither."""
        table = self.tables[kind]
        if instrument_id in table:
            return instrument_id, table[instrument_id]
        ins = self._instruments.get(instrument_id)
        if ins is not None and ins["ProductID"] in table:
            return ins["ProductID"], table[ins["ProductID"]]
        return None

    def _rate(self, kind, instrument_id):
        found = self.entry(kind, instrument_id)
        return found[1] if found else None

    # --- margins -------------------------------------------------------------
    def margin(self, instrument_id, direction, price, volume):
        """(broker margin, exchange margin) held by `volume` lots opened at `price`."""
        ins = self._instruments[instrument_id]
        mult = ins["VolumeMultiple"]
        if is_option(ins):
            if direction == "0":
                return 0.0, 0.0
            cost = self._rate("option_cost", instrument_id)
            premium = price * mult
            if cost is None:
                return premium * volume, premium * volume
            broker = max(premium + cost["FixedMargin"], cost["MiniMargin"])
            exch = max(premium + cost["ExchFixedMargin"], cost["ExchMiniMargin"])
            return broker * volume, exch * volume
        rate = self._rate("margin", instrument_id)
        if direction == "0":
            by_money = rate["LongMarginRatioByMoney"] if rate else ins["LongMarginRatio"]
            by_volume = rate["LongMarginRatioByVolume"] if rate else 0.0
            exch_ratio = ins["LongMarginRatio"]
        else:
            by_money = rate["ShortMarginRatioByMoney"] if rate else ins["ShortMarginRatio"]
            by_volume = rate["ShortMarginRatioByVolume"] if rate else 0.0
            exch_ratio = ins["ShortMarginRatio"]
        broker = (price * mult * by_money + by_volume) * volume
        exch = price * mult * exch_ratio * volume
        return broker, exch

    def margin_ratios(self, instrument_id, direction):
        """(ratio by money, ratio by volume) a detail of this side carries."""
        ins = self._instruments[instrument_id]
        if is_option(ins):
            return 0.0, 0.0
        rate = self._rate("margin", instrument_id)
        if rate is None:
            return (ins["LongMarginRatio"] if direction == "0" else ins["ShortMarginRatio"]), 0.0
        if direction == "0":
            return rate["LongMarginRatioByMoney"], rate["LongMarginRatioByVolume"]
        return rate["ShortMarginRatioByMoney"], rate["ShortMarginRatioByVolume"]

    # --- commissions ---------------------------------------------------------
    def commission(self, instrument_id, kind, price, volume):
        """Commission of `volume` lots at `price`; kind is "open", "close" or "close_today"."""
        ins = self._instruments[instrument_id]
        rate = None
        if is_option(ins):
            rate = self._rate("option_comm", instrument_id)
        if rate is None:
            rate = self._rate("commission", instrument_id)
        if rate is None:
            return 0.0
        prefix = {"open": "Open", "close": "Close", "close_today": "CloseToday"}[kind]
        by_money = rate[prefix + "RatioByMoney"]
        by_volume = rate[prefix + "RatioByVolume"]
        return price * ins["VolumeMultiple"] * by_money * volume + by_volume * volume
