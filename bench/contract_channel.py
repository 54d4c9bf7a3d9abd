"""A channel that offers the platform's channel contract and nothing more:
put (with a time-out), put_nowait, get (with a time-out), get_nowait, empty,
clear, blocking iteration and the flow-control pair, over queue.Queue, as a
careful Python programmer would write it. The benches install it in place of
the package's ThreadChan before the module is imported, so that every channel
the module and the client make or are given is one of these:

    import contract_channel
    contract_channel.install()
    import orvane.libs.fxlink as fxlink

Whatever the module does faster on the package's own channel, it must not
rely on: on this one it has only the contract.
"""

import collections
import queue
import threading
import time


class ContractChan:
    """ThreadChan(maxsize=0, maxlen=None) with only the contract's operations."""

    def __init__(self, maxsize=0, maxlen=None):
        q = queue.Queue(maxsize if maxsize and maxsize > 0 else 0)
        self._queue = q
        self.maxsize = maxsize
        self.maxlen = maxlen
        # The queue's own methods, without a call of ours around them.
        self.put, self.put_nowait = q.put, q.put_nowait
        self.get, self.get_nowait, self.empty = q.get, q.get_nowait, q.empty
        self._sent = collections.deque()  # (time, family) of the last second's requests
        self._sent_lock = threading.Lock()

    def clear(self):
        q = self._queue
        with q.mutex:
            q.queue.clear()
            q.not_full.notify_all()

    def __iter__(self):
        return self

    def __next__(self):
        return self._queue.get()

    # Flow control: at most limits[family] requests of a family, and
    # limits["Session"] of all, in any second.
    def _limit(self, name):
        value = self.maxlen.get(name) if isinstance(self.maxlen, dict) else None
        return value if isinstance(value, (int, float)) and value > 0 else None

    def enable_reqtime(self, record):
        family = record["reqfunc"]
        if self.maxlen is None:
            return True
        now = time.monotonic()
        with self._sent_lock:
            while self._sent and now - self._sent[0][0] >= 1.0:
                self._sent.popleft()
            session, own = self._limit("Session"), self._limit(family)
            if session is not None and len(self._sent) >= session:
                return False
            return own is None or sum(1 for _, f in self._sent if f == family) < own

    def add_reqtime(self, record):
        family = record["reqfunc"]
        if self.maxlen is not None:
            with self._sent_lock:
                self._sent.append((time.monotonic(), family))


def install():
    """Makes ContractChan the package's ThreadChan and ProcessChan; call it
    before the module is imported."""
    import orvane.kelchannel as kelchannel

    kelchannel.ThreadChan = ContractChan
    kelchannel.ProcessChan = ContractChan
