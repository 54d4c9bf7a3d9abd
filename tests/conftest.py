"""Fixtures shared by every test folder: the package copy, the reconnection
interval of the bindings, fronts that never greet, a port nothing listens on
and the sample broker."""

import socket
import threading

import pytest

from orvane.libs import _ctp_session
from orvane.sim import SAMPLE_SCENARIO, SimBroker

from package_copies import make_package_copy


@pytest.fixture
def package_copy(tmp_path):
    return make_package_copy(tmp_path)


@pytest.fixture(autouse=True, scope="session")
def quick_reconnect():
    """The bindings try a lost front again after 0.2 s instead of 1 s."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(_ctp_session, "RECONNECT_INTERVAL", 0.2)
        yield


class SilentFront:
    """A TCP listener that accepts connections and never greets: a session's
    API connects and then waits, so no callback comes unless a test makes it."""

    def __init__(self):
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self.port = self._sock.getsockname()[1]
        self.address = f"tcp://127.0.0.1:{self.port}"
        self._held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self._held.append(conn)

    def close(self):
        self._sock.close()
        for c in self._held:
            c.close()


@pytest.fixture(scope="module")
def silent_front():
    """One silent front shared by the tests of a file."""
    front = SilentFront()
    yield front
    front.close()


@pytest.fixture
def more_silent_fronts():
    """Factory of further silent fronts, closed after the test."""
    made = []

    def make():
        made.append(SilentFront())
        return made[-1]

    yield make
    for front in made:
        front.close()


@pytest.fixture
def closed_port():
    """A loopback port nothing listens on: connections to it are refused."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.fixture(scope="module")
def sample_broker():
    """The simulated broker on the sample scenario as it stands (it checks its
    user's AppID, AuthCode and password), shared by the tests of a file."""
    b = SimBroker(SAMPLE_SCENARIO).start()
    yield b
    b.stop()
