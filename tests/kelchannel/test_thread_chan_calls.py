"""Argument binding of put/get and the wake-up of blocked callers under load."""

import queue
import textwrap

import pytest

from orvane.kelchannel import ThreadChan
from package_copies import run_python


@pytest.mark.parametrize(
    "call, result",
    [
        (lambda c: (c.put("a"), c.get()), "a"),
        (lambda c: (c.put(item="a", block=False), c.get(timeout=1)), "a"),
        (lambda c: (c.put("a", False, None), c.get(False)), "a"),
        (lambda c: (c.put("a", timeout=0), c.get(block=0, timeout=None)), "a"),
        (lambda c: (c.put("a", block=[]), c.get(True, 0.5)), "a"),  # any truth value
    ],
)
def test_put_and_get_take_positional_and_keyword_arguments(call, result):
    chan = ThreadChan(maxsize=1)
    assert call(chan)[1] == result
    assert chan.empty()


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda c: c.put(), TypeError, "put() missing required argument 'item' (pos 1)"),
        (lambda c: c.put(1, True, None, 4), TypeError, "put() takes at most 3 arguments (4 given)"),
        (lambda c: c.put(1, True, None, timeout=3), TypeError, "put() takes at most 3 arguments (4 given)"),
        (lambda c: c.put(1, item=2), TypeError, "argument for put() given by name ('item') and position (1)"),
        (lambda c: c.put(1, blocking=False), TypeError, "'blocking' is an invalid keyword argument for put()"),
        (lambda c: c.get(1, 2, 3), TypeError, "get() takes at most 2 arguments (3 given)"),
        (lambda c: c.get(False, block=True), TypeError, "argument for get() given by name ('block') and position (1)"),
        (lambda c: c.get(timeout=-1), ValueError, "'timeout' must be a non-negative number"),
        (lambda c: c.put(1, timeout="1"), TypeError, "must be real number, not str"),
    ],
)
def test_bad_arguments_raise_as_the_standard_parser_does(call, error, text):
    chan = ThreadChan()
    with pytest.raises(error) as caught:
        call(chan)
    assert str(caught.value) == text
    assert chan.empty()  # a refused put stores nothing


def test_refused_calls_on_a_full_or_empty_channel_change_nothing():
    chan = ThreadChan(maxsize=1)
    chan.put("kept")
    with pytest.raises(queue.Full):
        chan.put("refused", timeout=0.01)
    assert chan.get(block=False) == "kept"
    with pytest.raises(queue.Empty):
        chan.get(timeout=0.01)


def test_blocked_getters_and_putters_all_wake_under_load():
    # Four producers and four consumers over a channel of capacity 2, every
    # call blocking without a time limit: a lost wake-up hangs the child
    # process, which the time limit turns into a failure.
    code = textwrap.dedent(
        """
        import threading
        from orvane.kelchannel import ThreadChan

        chan, per_producer, producers, consumers = ThreadChan(maxsize=2), 20000, 4, 4
        got = [[] for _ in range(consumers)]

        def produce(k):
            for i in range(per_producer):
                chan.put((k, i))

        def consume(out):
            while True:
                item = chan.get()
                if item is None:
                    return
                out.append(item)

        threads = [threading.Thread(target=consume, args=(out,)) for out in got]
        threads += [threading.Thread(target=produce, args=(k,)) for k in range(producers)]
        for t in threads:
            t.start()
        for t in threads[consumers:]:
            t.join()
        for _ in range(consumers):
            chan.put(None)
        for t in threads[:consumers]:
            t.join()
        items = [item for out in got for item in out]
        assert sorted(items) == [(k, i) for k in range(producers) for i in range(per_producer)]
        for out in got:  # each consumer sees every producer's items in order
            for k in range(producers):
                mine = [i for kk, i in out if kk == k]
                assert mine == sorted(mine)
        print("ok", len(items))
        """
    )
    done = run_python(code, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["ok", "80000"]
