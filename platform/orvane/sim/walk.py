"""A moving market: a seeded random walk of the broker's quoted instruments.

Each step moves the last price of every walking instrument by one tick up, one down or not at
all, never past the day's price limits, adds some traded volume, and rebuilds the five-level
book around the new price: the side the trade took stands at the last price, the other side one
tick away, further levels one tick apart, so a limit order at the opposite best price fills. At
a price limit the book holds only the side that stands there, as an exchange's does. Prices are
counted in ticks, so every price lies on the instrument's tick grid.

An instrument's path depends on the seed and its starting quote alone: neither the timing of the
steps, nor the orders that trade against the book, nor the other instruments walking change it.
"""

import random
import sys
import threading
import time

from .market import LEVELS

EMPTY_PRICE = sys.float_info.max  # CTP's price of a book level that holds no volume
MAX_RATE = 1000.0


def _decimals(tick):
    """The decimals of a tick size ("0.2" -> 1), to round prices counted in ticks."""
    text = repr(float(tick))
    return 0 if "e" in text else len(text.split(".")[1].rstrip("0"))


class _Walker:
    """One instrument's walk: its last price in ticks, its day's figures and the side last traded."""

    def __init__(self, quote, instrument, seed):
        self.id = quote["InstrumentID"]
        # A generator of its own: an instrument's path does not depend on which others walk.
        self.rng = random.Random(f"{seed}:{self.id}")
        self.tick = float(instrument["PriceTick"]) if instrument["PriceTick"] > 0 else 1.0
        self.decimals = _decimals(self.tick)
        self.multiple = instrument["VolumeMultiple"] or 1
        # CZCE reports its average price per unit, the others per lot.
        self.average_divisor = self.multiple if instrument["ExchangeID"] == "CZCE" else 1
        upper, lower = quote["UpperLimitPrice"], quote["LowerLimitPrice"]
        start = quote["LastPrice"]
        if not start == start or start <= 0:  # no trade yet: from the settlement price
            start = quote["PreSettlementPrice"]
        self.low_ticks = max(self._ceil_ticks(lower), 1) if lower > 0 else 1
        self.high_ticks = self._floor_ticks(upper) if upper > 0 else None
        self.ticks = self._clamp(round(start / self.tick))
        self.volume = max(int(quote["Volume"]), 0)
        self.turnover = float(quote["Turnover"]) if quote["Turnover"] == quote["Turnover"] else 0.0
        self.open_interest = float(quote["OpenInterest"]) if quote["OpenInterest"] == quote["OpenInterest"] else 0.0
        last = self.price(self.ticks)
        high, low = quote["HighestPrice"], quote["LowestPrice"]
        self.high = max(high, last) if high == high and high > 0 else last
        self.low = min(low, last) if low == low and low > 0 else last
        self.bought = True  # the last trade took the ask

    def _ceil_ticks(self, price):
        n = round(price / self.tick)
        return n if n * self.tick >= price - 1e-9 else n + 1

    def _floor_ticks(self, price):
        n = round(price / self.tick)
        return n if n * self.tick <= price + 1e-9 else n - 1

    def _clamp(self, ticks):
        if self.high_ticks is not None:
            ticks = min(ticks, self.high_ticks)
        return max(ticks, self.low_ticks)

    def price(self, ticks):
        return round(ticks * self.tick, self.decimals)

    def step(self):
        """The quote fields of the next step."""
        rng = self.rng
        move = rng.choice((-1, -1, 0, 1, 1))
        ticks = self._clamp(self.ticks + move)
        if ticks != self.ticks:
            self.bought = ticks > self.ticks
        self.ticks = ticks
        last = self.price(ticks)
        traded = rng.randint(1, 30)
        self.volume += traded
        self.turnover += traded * last * self.multiple
        self.open_interest = max(self.open_interest + rng.randint(-traded, traded), 0.0)
        self.high, self.low = max(self.high, last), min(self.low, last)
        at_high = self.high_ticks is not None and ticks >= self.high_ticks
        at_low = ticks <= self.low_ticks
        # The side the trade took stands at the last price; at a limit only that limit's side is left.
        if at_high:
            ask1, bid1 = None, ticks
        elif at_low:
            ask1, bid1 = ticks, None
        elif self.bought:
            ask1, bid1 = ticks, ticks - 1
        else:
            ask1, bid1 = ticks + 1, ticks
        fields = {"InstrumentID": self.id, "LastPrice": last, "Volume": self.volume,
                  "Turnover": self.turnover, "OpenInterest": self.open_interest,
                  "HighestPrice": self.high, "LowestPrice": self.low,
                  "AveragePrice": self.turnover / self.volume / self.average_divisor}
        for n in LEVELS:
            ask = None if ask1 is None else ask1 + n - 1
            bid = None if bid1 is None else bid1 - n + 1
            if ask is not None and self.high_ticks is not None and ask > self.high_ticks:
                ask = None
            if bid is not None and bid < self.low_ticks:
                bid = None
            fields[f"AskPrice{n}"], fields[f"AskVolume{n}"] = (
                (EMPTY_PRICE, 0) if ask is None else (self.price(ask), rng.randint(1, 50)))
            fields[f"BidPrice{n}"], fields[f"BidVolume{n}"] = (
                (EMPTY_PRICE, 0) if bid is None else (self.price(bid), rng.randint(1, 50)))
        return fields


class MarketWalk:
    """Moves the broker's quoted instruments `rate` times a second each, from `seed`.

    The instruments are those with a quote in the scenario (combinations excepted: their price
    comes from their legs), or the given ones among them. `steps()` makes the path without a
    broker or a thread; `start()` pushes it to the broker's subscribers, matching resting orders.
    """

    def __init__(self, quotes, instruments, rate, seed=0, only=None):
        rate = float(rate)
        if not 0 < rate <= MAX_RATE:
            raise ValueError(f"a walk's rate is above 0 and at most {MAX_RATE:g} quotes a second, not {rate:g}")
        self.rate, self.seed = rate, seed
        self._walkers = []
        for iid, quote in quotes.items():
            ins = instruments.get(iid)
            if ins is None or ins["ProductClass"] == "3" or (only is not None and iid not in only):
                continue
            self._walkers.append(_Walker(quote, ins, seed))
        if only is not None:
            unknown = sorted(set(only) - {w.id for w in self._walkers})
            if unknown:
                raise ValueError(f"no quote to walk from for {', '.join(unknown)}")
        self._broker = None
        self._stop = threading.Event()
        self._thread = None

    @property
    def instruments(self):
        return [w.id for w in self._walkers]

    def step(self):
        """The quotes of the next step, one per instrument, in the scenario's order."""
        return [w.step() for w in self._walkers]

    def steps(self, count):
        for _ in range(count):
            yield self.step()

    def start(self, broker):
        self._broker = broker
        self._thread = threading.Thread(target=self._run, name="sim-market-walk", daemon=True)
        self._thread.start()
        return self

    def _run(self):
        interval = 1.0 / self.rate
        due = time.monotonic()
        while not self._stop.is_set():
            for fields in self.step():
                self._broker.push_quote(fields)
            due += interval
            late = time.monotonic() - due
            if late > interval:  # behind (a busy machine): go on from now, no burst to catch up
                due += late
            self._stop.wait(max(due - time.monotonic(), 0.0))

    @property
    def running(self):
        return self._thread is not None and not self._stop.is_set()

    def stop(self):
        self._stop.set()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(5.0)
