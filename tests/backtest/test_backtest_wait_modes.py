"""However the lock step waits, a run books the same fills and writes the
same files: on the package's channel, whose waits spin only while a
processor is spare (FXLINK_SPIN=0 makes every one sleep, FXLINK_SPIN=1 spin
first, whatever the machine's load) and whose demand hook lets the client's
own takes release the quotes, and on a channel that offers the contract
alone (--contract), where the feeder tests the channels' emptiness; there
also with a client that computes for longer than the interpreter's switch
interval before it sends an order (--busy), whose GIL the feeder's wait for
its turn would take over."""

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent.parent.parent / "scripts" / "backtest_repeatability.py"


def run_files(directory, mode, busy=0):
    """backtest_result.csv and order.csv of one run of the repeatability
    script's strategy on the sample data, in a process of its own."""
    env = dict(os.environ)
    env.pop("FXLINK_SPIN", None)
    if mode in ("0", "1"):
        env["FXLINK_SPIN"] = mode
    extra = (["--contract"] if mode == "contract" else []) + (["--busy", str(busy)] if busy else [])
    done = subprocess.run([sys.executable, str(SCRIPT), "--child", str(directory)] + extra, env=env,
                          capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-3000:]
    return (directory / "backtest_result.csv").read_bytes(), (directory / "logs" / "run" / "order.csv").read_bytes()


def test_every_way_of_waiting_gives_the_same_files(tmp_path):
    modes = [("0", 0), ("1", 0), (None, 0), ("contract", 0), ("0", 0), ("contract", 0), ("contract", 8)]
    with ThreadPoolExecutor(len(modes)) as pool:
        files = list(pool.map(lambda n: run_files(tmp_path / str(n), *modes[n]), range(len(modes))))
    result, orders = files[0]
    assert result.count(b"\n") > 10 and orders.count(b"\n") > 10
    assert all(f == files[0] for f in files), [n for n, f in enumerate(files) if f != files[0]]
