"""Channels and worker threads of the platform.

``ThreadChan`` is a native FIFO of Python objects: ``put``/``get`` (with
``block`` and ``timeout``), ``put_nowait``/``get_nowait``, ``empty``,
``clear`` and endless blocking iteration.  Every blocking call releases the
GIL while it waits.  ``get`` raises ``queue.Empty`` and a bounded ``put``
raises ``queue.Full`` when the wait runs out.

Flow control: a channel built with ``maxlen=limits`` keeps that dict (no copy)
and reads it on every call, so rewriting its entries takes effect at once.
``enable_reqtime(record)`` admits a request of family ``record["reqfunc"]``
when fewer than ``limits[family]`` requests of that family, and fewer than
``limits["Session"]`` requests of all families, were counted by
``add_reqtime`` in the last second (a sliding one-second window).  All
channels built over the same dict share one count, so ``Session`` spans every
family sent through any of them.  A limit that is missing, not a number or not
positive does not limit.  ``order_exe`` and ``ex_order_exe`` are not flow
limits and are not read here.  ``clear`` does not touch the counts.

``ProcessChan`` offers the same calls as ``ThreadChan``.

``WorkThread`` runs its target once on a new thread.  An uncaught error is
reported as its formatted traceback text on ``exception_queue``; without one
it is printed to standard error.  Threads are daemon threads unless
``daemon=False`` is given.
"""

import itertools
import sys
import threading
import traceback

from ._kelchannel import ThreadChan

__all__ = ["ThreadChan", "ProcessChan", "WorkThread"]


class ProcessChan(ThreadChan):
    """A channel with the calls of ThreadChan."""


_thread_numbers = itertools.count(1)


class WorkThread:
    """A worker thread that runs ``target(*args, **kwargs)`` once and reports an
    uncaught error on ``exception_queue``."""

    def __init__(self, *, target, args=(), kwargs=None, exception_queue=None, name_prefix=None, daemon=True):
        self.target = target
        self.args = tuple(args)
        self.kwargs = dict(kwargs) if kwargs else {}
        self.exception_queue = exception_queue
        prefix = name_prefix if name_prefix else "WorkThread"
        self._thread = threading.Thread(
            target=self._run, name=f"{prefix}-{next(_thread_numbers)}", daemon=bool(daemon)
        )

    @property
    def name(self):
        return self._thread.name

    @property
    def daemon(self):
        return self._thread.daemon

    @property
    def ident(self):
        return self._thread.ident

    def _run(self):
        try:
            self.target(*self.args, **self.kwargs)
        except BaseException:
            report = traceback.format_exc()
            if self.exception_queue is not None:
                self.exception_queue.put(report)
            else:
                sys.stderr.write(f"Exception in {self._thread.name}:\n{report}")

    def start(self):
        self._thread.start()

    def is_alive(self):
        return self._thread.is_alive()

    def join(self, timeout=None):
        self._thread.join(timeout)

    def __repr__(self):
        state = "alive" if self.is_alive() else "stopped"
        return f"<WorkThread {self._thread.name} {state}>"
