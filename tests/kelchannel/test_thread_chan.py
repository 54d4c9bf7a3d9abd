import queue
import threading
import time

import pytest

from orvane.kelchannel import ProcessChan, ThreadChan


@pytest.mark.parametrize("cls", [ThreadChan, ProcessChan])
def test_fifo_across_threads(cls):
    chan = cls()
    n = 20000

    def produce(start):
        for i in range(start, start + n):
            chan.put(i)

    got = []
    producer = threading.Thread(target=produce, args=(0,))
    producer.start()
    for _ in range(n):
        got.append(chan.get())
    producer.join()
    assert got == list(range(n))
    assert chan.empty()


def test_blocking_get_releases_the_gil():
    chan = ThreadChan()
    counted = []

    def count():
        # Pure-Python work that can only progress while the other thread waits.
        deadline = time.monotonic() + 0.3
        k = 0
        while time.monotonic() < deadline:
            k += 1
        counted.append(k)
        chan.put("done")

    worker = threading.Thread(target=count)
    worker.start()
    assert chan.get(timeout=5) == "done"
    worker.join()
    assert counted[0] > 1000


def test_timeouts_raise_queue_errors():
    chan = ThreadChan()
    t0 = time.monotonic()
    with pytest.raises(queue.Empty):
        chan.get(timeout=0.05)
    assert time.monotonic() - t0 >= 0.04
    with pytest.raises(queue.Empty):
        chan.get_nowait()
    with pytest.raises(queue.Empty):
        chan.get(block=False)

    bounded = ThreadChan(maxsize=1)
    bounded.put("token")
    with pytest.raises(queue.Full):
        bounded.put("second", timeout=0.05)
    with pytest.raises(queue.Full):
        bounded.put_nowait("second")
    # A blocked put completes once a consumer makes room.
    threading.Timer(0.05, bounded.get).start()
    bounded.put("second", timeout=5)
    assert bounded.get_nowait() == "second"


def test_clear_empty_and_iteration():
    chan = ThreadChan()
    assert chan.empty()
    for i in range(5):
        chan.put_nowait(i)
    assert not chan.empty()
    chan.clear()
    assert chan.empty()

    for item in ["a", {"b": 1}, None]:
        chan.put(item)
    it = iter(chan)
    assert [next(it), next(it), next(it)] == ["a", {"b": 1}, None]
    # Iteration blocks while empty and resumes on the next put.
    threading.Timer(0.05, chan.put, args=("late",)).start()
    assert next(it) == "late"


def test_clear_wakes_a_blocked_put():
    chan = ThreadChan(maxsize=1)
    chan.put(1)
    threading.Timer(0.05, chan.clear).start()
    chan.put(2, timeout=5)
    assert chan.get_nowait() == 2


def test_items_are_released():
    import weakref

    class Item:
        pass

    item = Item()
    ref = weakref.ref(item)
    chan = ThreadChan()
    chan.put(item)
    chan.put(Item())
    del item
    chan.clear()
    assert ref() is None


def _admit(chan, record):
    if chan.enable_reqtime(record):
        chan.add_reqtime(record)
        return True
    return False


def test_flow_control_per_family_and_session_read_live():
    limits = {"Session": 3, "ReqQry": 1, "OrderInsert": 6}
    chan = ThreadChan(maxlen=limits)
    qry = {"reqfunc": "ReqQry"}
    order = {"reqfunc": "OrderInsert"}

    assert _admit(chan, qry)
    assert not chan.enable_reqtime(qry)  # one query per second
    assert _admit(chan, order)
    assert _admit(chan, order)
    assert not chan.enable_reqtime(order)  # Session 3 across all families

    # A login rewrites the dict in place; the channel reads it live.
    limits["Session"] = 10
    limits["ReqQry"] = 2
    assert _admit(chan, order)
    assert _admit(chan, qry)
    assert not chan.enable_reqtime(qry)

    time.sleep(1.05)  # the one-second window has passed
    assert chan.enable_reqtime(qry)


def test_flow_control_is_shared_by_channels_of_one_limits_dict():
    limits = {"Session": 2, "OrderInsert": 6, "OrderAction": 6}
    orders = ThreadChan(maxlen=limits)
    cancels = ThreadChan(maxlen=limits)
    assert _admit(orders, {"reqfunc": "OrderInsert"})
    assert _admit(cancels, {"reqfunc": "OrderAction"})
    assert not orders.enable_reqtime({"reqfunc": "OrderInsert"})
    # Another dict has its own count.
    assert ThreadChan(maxlen=dict(limits)).enable_reqtime({"reqfunc": "OrderInsert"})


@pytest.mark.parametrize(
    "limits, admitted",
    [
        (None, True),  # no limits dict: never limited
        ({}, True),  # no entries: not limited
        ({"ReqQry": 0}, True),  # non-positive: not limited
        ({"ReqQry": "x"}, True),  # not a number: not limited
        ({"ReqQry": 1.0}, False),  # float limits count like ints
    ],
)
def test_flow_control_limit_values(limits, admitted):
    chan = ThreadChan(maxlen=limits)
    record = {"reqfunc": "ReqQry"}
    chan.add_reqtime(record)
    assert chan.enable_reqtime(record) is admitted


def test_flow_control_needs_a_family():
    chan = ThreadChan(maxlen={"Session": 1})
    with pytest.raises(KeyError):
        chan.enable_reqtime({})
    with pytest.raises(TypeError):
        chan.add_reqtime({"reqfunc": 1})
