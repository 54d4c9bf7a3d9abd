"""What the broker sends to whom: answers, private-topic returns, holds and delays.

Handlers collect their messages in an `Outbox`; the broker flushes it while it
still holds its lock, so every connection receives messages in the order the
books changed. A return of an order (`OnRtnOrder`, `OnRtnTrade`) may be caught
by an active `ReturnHold` instead, and sent later in an order the test chooses.
"""

import threading

from orvane.libs import _ctp_wire as wire

HOLDABLE = ("OnRtnOrder", "OnRtnTrade")


def S(struct_name, fields):
    """A structure argument of a callback."""
    return wire.struct_arg(struct_name, fields)


class Outbox:
    def __init__(self, requester=None):
        self.requester = requester
        self.items = []  # (targets: list of connections or "private", name, args, order instrument)

    def answer(self, name, *args):
        if self.requester is not None:
            self.items.append(([self.requester], name, list(args), None))

    def to(self, conn, name, *args):
        self.items.append(([conn], name, list(args), None))

    def private(self, name, *args, instrument=None):
        """A return for every logged-in trade session of the account (CTP's private topic)."""
        self.items.append(("private", name, list(args), instrument))


class HeldReturn:
    __slots__ = ("name", "args", "targets")

    def __init__(self, name, args, targets):
        self.name = name
        self.args = args
        self.targets = targets

    @property
    def fields(self):
        return self.args[0][1]

    def __repr__(self):
        return f"HeldReturn({self.name}, OrderStatus={self.fields.get('OrderStatus')!r})"


class ReturnHold:
    """Order and trade returns caught instead of sent, until `release`.

    `instrument` limits the hold to the returns of orders of that instrument
    (a spread order's trades count for the spread's id). Leaving a `with` block
    releases whatever is still held, in arrival order.
    """

    def __init__(self, broker, instrument=None):
        self._broker = broker
        self.instrument = instrument
        self.items = []
        self._cond = threading.Condition()
        self.open = True

    def catches(self, name, instrument):
        return self.open and name in HOLDABLE and (self.instrument is None or instrument == self.instrument)

    def add(self, item):
        with self._cond:
            self.items.append(item)
            self._cond.notify_all()

    @property
    def names(self):
        with self._cond:
            return [i.name for i in self.items]

    def wait(self, count, timeout=5.0):
        """True once at least `count` returns are held."""
        with self._cond:
            return self._cond.wait_for(lambda: len(self.items) >= count, timeout=timeout)

    def release(self, order=None):
        """Send the held returns in `order` (indices into `items`; unnamed ones are dropped), then stop holding."""
        self._broker._release_hold(self, order)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.open:
            self.release()
        return False
