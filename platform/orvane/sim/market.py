"""The broker's quote book: the last depth quote of every instrument, and its liquidity."""

import time

from .scenario import full

LEVELS = range(1, 6)


def combination_legs(instrument_id):
    """The two leg ids of a combination id such as "SP a2505&a2509"."""
    body = instrument_id.rsplit(" ", 1)[-1]
    legs = body.split("&")
    return legs if len(legs) == 2 else None


class QuoteBook:
    def __init__(self, trading_day, instruments):
        self._trading_day = trading_day
        self._instruments = instruments
        self.quotes = {}

    def update(self, fields):
        """Merge a pushed quote over the instrument's last one; returns the stored full quote."""
        iid = fields.get("InstrumentID")
        if not iid:
            raise ValueError("a quote needs its InstrumentID")
        merged = dict(self.quotes.get(iid, {}))
        merged.update(fields)
        ins = self._instruments.get(iid)
        if ins is not None:
            merged.setdefault("ExchangeID", ins["ExchangeID"])
            merged.setdefault("ExchangeInstID", ins["ExchangeInstID"])
        merged["TradingDay"] = fields.get("TradingDay") or self._trading_day
        merged["ActionDay"] = fields.get("ActionDay") or time.strftime("%Y%m%d")
        if "UpdateTime" not in fields:
            now = time.time()
            merged["UpdateTime"] = time.strftime("%H:%M:%S", time.localtime(now))
            merged["UpdateMillisec"] = int(now * 1000) % 1000
        quote = full("CThostFtdcDepthMarketDataField", merged)
        self.quotes[iid] = quote
        return quote

    def get(self, instrument_id):
        return self.quotes.get(instrument_id)

    def crossing_levels(self, instrument_id, direction, limit):
        """[(level, price, volume)] of the opposite side that a buy ("0") or sell at `limit` reaches.

        `limit` None is a market order: every level with volume.
        """
        q = self.quotes.get(instrument_id)
        if q is None:
            return []
        side = "Ask" if direction == "0" else "Bid"
        out = []
        for n in LEVELS:
            vol = q[f"{side}Volume{n}"]
            price = q[f"{side}Price{n}"]
            if vol <= 0 or price != price:
                continue
            if limit is not None:
                if direction == "0" and price > limit + 1e-9:
                    continue
                if direction != "0" and price < limit - 1e-9:
                    continue
            out.append((n, price, vol))
        return out

    def consume(self, instrument_id, direction, level, volume):
        """Take `volume` off the opposite side's level that an order of `direction` traded against."""
        q = self.quotes[instrument_id]
        side = "Ask" if direction == "0" else "Bid"
        q[f"{side}Volume{level}"] = max(0, q[f"{side}Volume{level}"] - volume)

    def spread_level(self, comb_id, direction, limit):
        """(leg-1 price, leg-2 price, volume) a spread order of `direction` can trade now, or None.

        A spread bought buys leg 1 at its ask and sells leg 2 at its bid; sold, the reverse.
        """
        legs = combination_legs(comb_id)
        if legs is None:
            return None
        leg2_dir = "1" if direction == "0" else "0"
        l1 = self.crossing_levels(legs[0], direction, None)
        l2 = self.crossing_levels(legs[1], leg2_dir, None)
        if not l1 or not l2:
            return None
        p1, v1 = l1[0][1], l1[0][2]
        p2, v2 = l2[0][1], l2[0][2]
        spread = p1 - p2
        if limit is not None:
            if direction == "0" and spread > limit + 1e-9:
                return None
            if direction != "0" and spread < limit - 1e-9:
                return None
        return (l1[0][0], p1), (l2[0][0], p2), min(v1, v2)
