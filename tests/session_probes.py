"""Reading what a session left behind: the items on its channels, its log
text, and a wait for a condition that a session's own thread brings about."""

import glob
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
    """The text of the session's daily log files, in file-name order, line ends as written."""
    return "".join(open(p, encoding="utf-8", newline="").read() for p in sorted(glob.glob(f"{api._logfile}/*.txt")))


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
