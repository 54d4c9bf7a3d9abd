"""The API guard of both sessions: Join, which blocks until the library's
thread ends, never holds up a Release on another thread. Run in a
subprocess with a time limit, so a deadlock fails instead of hanging."""

import pytest

from package_copies import run_python

CODE = """
import socket, threading
import orvane.libs.fxlink as f
from orvane.kelchannel import ThreadChan
front = socket.socket(); front.bind(("127.0.0.1", 0)); front.listen(4)  # accepts, never greets
address = "tcp://127.0.0.1:%d" % front.getsockname()[1]
f.TraderApi._connect_wait = 3600.0
f.MdApi._connect_watch_seconds = 3600.0
if {trader!r}:
    api = f.TraderApi("9999", "u", "p", AuthCode="c", TradeFrontAddr=address, Reqqueue=ThreadChan(),
                      Orderqueue=ThreadChan(), flowfile={base!r})
else:
    api = f.MdApi("9999", "u", "p", AuthCode="c", MdFrontAddr=address, flowfile={base!r})
joiner = threading.Thread(target=api._Join, daemon=True)
joiner.start()
joiner.join(0.5)
api.Release()
joiner.join(10)
print("released", joiner.is_alive())
"""


@pytest.mark.parametrize("trader", [True, False])
def test_release_while_join_waits(tmp_path, trader):
    done = run_python(CODE.format(trader=trader, base=str(tmp_path)), timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == "released False"
