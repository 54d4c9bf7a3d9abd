import pytest

from orvane.libs import _ctp_session

from md_harness import SilentFront


@pytest.fixture(autouse=True, scope="session")
def quick_reconnect():
    saved = _ctp_session.RECONNECT_INTERVAL
    _ctp_session.RECONNECT_INTERVAL = 0.2
    yield
    _ctp_session.RECONNECT_INTERVAL = saved


@pytest.fixture(scope="module")
def silent_front():
    front = SilentFront()
    yield front
    front.close()
