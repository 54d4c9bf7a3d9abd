"""Record classes of the platform: ``Order``, ``Trade``, ``Quote``, ``Account``,
``Position`` and ``InstrumentProperty``.

A record starts with its class's default fields (texts empty, numbers zero),
merges any keys with ``update`` (a mapping or another record; returns the
record, so calls chain), answers membership (``"X" in rec``), reads and writes
by key, converts to a plain dict with ``to_dict`` and deep-copies.
"""

import copy

from ._fields import ACCOUNT_FIELDS, INSTRUMENT_FIELDS, ORDER_FIELDS, POSITION_FIELDS, QUOTE_FIELDS, TRADE_FIELDS

__all__ = ["Record", "Order", "Trade", "Quote", "Account", "Position", "InstrumentProperty"]


class Record:
    """A mapping-like record with a fixed set of default fields."""

    __slots__ = ("_data",)
    _defaults: dict = {}

    def __init__(self, **fields):
        self._data = dict(self._defaults)
        if fields:
            self._data.update(fields)

    def update(self, m=None, **fields):
        if isinstance(m, Record):
            m = m._data
        if m:
            self._data.update(m)
        if fields:
            self._data.update(fields)
        return self

    def to_dict(self):
        return dict(self._data)

    def keys(self):
        return self._data.keys()

    def values(self):
        return self._data.values()

    def items(self):
        return self._data.items()

    def get(self, key, default=None):
        return self._data.get(key, default)

    def __contains__(self, key):
        return key in self._data

    def __getitem__(self, key):
        return self._data[key]

    def __setitem__(self, key, value):
        self._data[key] = value

    def __delitem__(self, key):
        del self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)

    def __eq__(self, other):
        if isinstance(other, Record):
            return type(self) is type(other) and self._data == other._data
        return NotImplemented

    __hash__ = None

    def __copy__(self):
        new = type(self).__new__(type(self))
        new._data = dict(self._data)
        return new

    def __deepcopy__(self, memo):
        new = type(self).__new__(type(self))
        memo[id(self)] = new
        new._data = copy.deepcopy(self._data, memo)
        return new

    def __reduce__(self):
        return (_rebuild, (type(self), self._data))

    def __repr__(self):
        return f"{type(self).__name__}({self._data!r})"


def _rebuild(cls, data):
    rec = cls.__new__(cls)
    rec._data = dict(data)
    return rec


class Order(Record):
    """An order: CTP's order fields."""

    __slots__ = ()
    _defaults = ORDER_FIELDS


class Trade(Record):
    """A trade: CTP's trade fields."""

    __slots__ = ()
    _defaults = TRADE_FIELDS


class Quote(Record):
    """A depth quote: CTP's depth-market-data fields."""

    __slots__ = ()
    _defaults = QUOTE_FIELDS


class Account(Record):
    """A funds account: CTP's trading-account fields."""

    __slots__ = ()
    _defaults = ACCOUNT_FIELDS


class Position(Record):
    """A per-instrument position summary: the 38 keys of the position record."""

    __slots__ = ()
    _defaults = POSITION_FIELDS


class InstrumentProperty(Record):
    """An instrument: CTP's instrument fields."""

    __slots__ = ()
    _defaults = INSTRUMENT_FIELDS
