"""Reading what a session left behind: the items on its channels, its log
text, what it printed, and a wait for a condition that a session's own thread
brings about."""

import codecs
import contextlib
import glob
import io
import sys
import threading
import time


def drain(channel, wait=0.0):
    """Every item now on the channel, oldest first (waiting up to `wait` for the first)."""
    items = []
    if wait:
        try:
            items.append(channel.get(timeout=wait))
        except Exception:
            return items
    while not channel.empty():
        items.append(channel.get_nowait())
    return items


def log_text(api):
    """The text of the session's daily log files, in file-name order, line ends as written, with every entry made
    before the call. A file is read while the session may be appending to it: a character whose bytes are not all
    written yet is left for the next read."""
    api._flush_log()  # the entries made so far, which the log's writer thread may not have written yet
    texts = []
    for p in sorted(glob.glob(f"{api._logfile}/*.txt")):
        with open(p, "rb") as f:
            texts.append(codecs.getincrementaldecoder("utf-8")().decode(f.read(), final=False))
    return "".join(texts)


def wait_until(predicate, timeout=5.0, what="condition"):
    """The first true value of predicate(); fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


class Printed(io.TextIOBase):
    """A stream that keeps what is written to it, whole.

    pytest's capture file is not safe to read while a session's threads
    print to it: a read that meets a write can return nothing."""

    def __init__(self):
        self._lock = threading.Lock()
        self._parts = []

    def writable(self):
        return True

    def write(self, text):
        with self._lock:
            self._parts.append(text)
        return len(text)

    def take(self):
        """What was printed since the last take."""
        with self._lock:
            text = "".join(self._parts)
            self._parts.clear()
        return text


@contextlib.contextmanager
def printing():
    """sys.stdout as a Printed for the block (within the test's body: pytest sets sys.stdout anew for each
    phase of a test)."""
    stream, before = Printed(), sys.stdout
    sys.stdout = stream
    try:
        yield stream
    finally:
        sys.stdout = before
