"""However the lock step waits, a run books the same fills and writes the
same files: on the package's channel, whose waits spin only while a
processor is spare (FXLINK_SPIN=0 makes every one sleep, FXLINK_SPIN=1 spin
first, whatever the machine's load) and whose demand hook lets the client's
own takes release the quotes, and on a channel that offers the contract
alone (--contract), where the feeder tests the channels' emptiness and gives
the client its turn by watching the GIL's holder, or, where the interpreter
does not tell (the class's _gil_watch false), by learnt pauses."""

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent.parent.parent / "scripts" / "backtest_repeatability.py"
BENCH = SCRIPT.parent.parent / "bench"

# The script's child run on the contract's channel with the GIL watch off.
WITHOUT_WATCH = f"""
import runpy, sys
sys.path.insert(0, {str(BENCH)!r})
import contract_channel
contract_channel.install()
import orvane.libs.fxlink as fxlink
fxlink.TraderBackTestApi._gil_watch = False
sys.argv = [{str(SCRIPT)!r}] + sys.argv[1:]
runpy.run_path({str(SCRIPT)!r}, run_name="__main__")
"""


def run_files(directory, mode):
    """backtest_result.csv and order.csv of one run of the repeatability
    script's strategy on the sample data, in a process of its own."""
    env = dict(os.environ)
    env.pop("FXLINK_SPIN", None)
    if mode in ("0", "1"):
        env["FXLINK_SPIN"] = mode
    extra = ["--contract"] if mode in ("contract", "learnt") else []
    program = ["-c", WITHOUT_WATCH] if mode == "learnt" else [str(SCRIPT)]
    done = subprocess.run([sys.executable] + program + ["--child", str(directory)] + extra, env=env,
                          capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-3000:]
    return (directory / "backtest_result.csv").read_bytes(), (directory / "logs" / "run" / "order.csv").read_bytes()


def test_every_way_of_waiting_gives_the_same_files(tmp_path):
    modes = ["0", "1", None, "contract", "0", "contract", "learnt"]
    with ThreadPoolExecutor(len(modes)) as pool:
        files = list(pool.map(lambda n: run_files(tmp_path / str(n), modes[n]), range(len(modes))))
    result, orders = files[0]
    assert result.count(b"\n") > 10 and orders.count(b"\n") > 10
    assert all(f == files[0] for f in files), [n for n, f in enumerate(files) if f != files[0]]
