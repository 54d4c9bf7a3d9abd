"""The record of every request the broker received, for tests to inspect."""

import collections
import threading
import time

RequestRecord = collections.namedtuple(
    "RequestRecord", "name fields request_id conn_id front user_id time"
)
RequestRecord.__doc__ = """One received request: its name, its structure's fields (or the instrument
ids of a subscription), its request number, the connection it came on, the
front ("td" or "md"), the user logged in on that connection and the time."""


class RequestLog:
    def __init__(self):
        self._items = []
        self._cond = threading.Condition()

    def record(self, name, fields, request_id, conn):
        rec = RequestRecord(name, fields, request_id, conn.id, conn.front_kind, conn.user_id, time.time())
        with self._cond:
            self._items.append(rec)
            self._cond.notify_all()
        return rec

    def all(self):
        with self._cond:
            return list(self._items)

    def named(self, name):
        with self._cond:
            return [r for r in self._items if r.name == name]

    def clear(self):
        with self._cond:
            self._items.clear()

    def wait(self, name, count=1, timeout=5.0):
        """The requests of that name once at least `count` have arrived; raises TimeoutError otherwise."""
        with self._cond:
            ok = self._cond.wait_for(lambda: sum(r.name == name for r in self._items) >= count, timeout)
            found = [r for r in self._items if r.name == name]
        if not ok:
            raise TimeoutError(f"{len(found)} of {count} {name} requests arrived")
        return found
