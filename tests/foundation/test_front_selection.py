import math
import queue
import socket
import time

import pytest

import orvane.libs.fxlink as f

NO_FRONT = "所有前置地址均无法连接，请检查网络或地址有效性。"


@pytest.fixture
def listeners(more_silent_fronts):
    return [more_silent_fronts().port for _ in range(3)]


def test_reachable_fronts_sorted_by_latency_and_unreachable_dropped(listeners, closed_port):
    dead = closed_port
    addrs = [f"tcp://127.0.0.1:{listeners[0]}", f"tcp://127.0.0.1:{dead}", f" 127.0.0.1 : {listeners[1]} ",
             "tcp://127.0.0.1:70000"]
    result = f.select_fastest_front(addrs)
    assert all(type(pair) is tuple and len(pair) == 2 for pair in result)
    got = [a for a, _ in result]
    assert sorted(got) == sorted([addrs[0], addrs[2]])  # the blank-padded address keeps its text
    lats = [lat for _, lat in result]
    assert lats == sorted(lats) and all(0 <= lat < 2000 for lat in lats)


def test_duplicates_and_chunks(listeners):
    addr = f"tcp://127.0.0.1:{listeners[0]}"
    result = f.select_fastest_front([addr, addr])
    assert [a for a, _ in result] == [addr]

    # Eleven addresses with a chunk size of ten: two chunks, every address probed.
    many = [f"tcp://127.0.0.1:{listeners[i % 3]}#{i}".split("#")[0] for i in range(11)]
    assert {a for a, _ in f.select_fastest_front(many)} == set(many)
    small_chunks = f.select_fastest_front([f"tcp://127.0.0.1:{p}" for p in listeners], max_workers=1)
    assert len(small_chunks) == 3


def test_no_front_answers(closed_port):
    with pytest.raises(RuntimeError) as err:
        f.select_fastest_front([])
    assert str(err.value) == NO_FRONT
    with pytest.raises(RuntimeError) as err:
        f.select_fastest_front([f"tcp://127.0.0.1:{closed_port}"], timeout=0.5)
    assert str(err.value) == NO_FRONT


@pytest.mark.parametrize("addr", ["127.0.0.1", "tcp://127.0.0.1:http", "tcp://[::1]:80", "udp://127.0.0.1:80"])
def test_malformed_addresses_raise(addr):
    with pytest.raises(ValueError):
        f.select_fastest_front([addr])


def test_a_probe_that_hangs_is_abandoned_at_its_deadline():
    # A listener whose backlog is full leaves further connects hanging.
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(0)
    port = server.getsockname()[1]
    fillers = []
    try:
        for _ in range(8):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(("127.0.0.1", port))
            fillers.append(c)
        t0 = time.monotonic()
        with pytest.raises(RuntimeError):
            f.select_fastest_front([f"tcp://127.0.0.1:{port}"], timeout=0.2)
        assert time.monotonic() - t0 < 3
    finally:
        for c in fillers:
            c.close()
        server.close()


def test_measure_latency_reports_one_value(listeners, closed_port):
    q = queue.Queue()
    f._measure_latency("127.0.0.1", listeners[0], 1.0, q)
    assert 0 <= q.get_nowait() < 1000
    for host, port in [("127.0.0.1", closed_port), ("127.0.0.1", 70000), ("no-such-host.invalid", 80)]:
        f._measure_latency(host, port, 0.5, q)
        assert math.isinf(q.get_nowait())
    assert q.empty()
