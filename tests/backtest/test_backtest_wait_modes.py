"""The lock step's waits spin only while a processor is spare, else sleep:
whichever way they wait, a run books the same fills and writes the same
files. FXLINK_SPIN=0 makes every wait sleep, FXLINK_SPIN=1 every wait spin
first, whatever the machine's load."""

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent.parent.parent / "scripts" / "backtest_repeatability.py"


def run_files(directory, spin):
    """backtest_result.csv and order.csv of one run of the repeatability
    script's strategy on the sample data, in a process of its own."""
    env = dict(os.environ)
    env.pop("FXLINK_SPIN", None)
    if spin is not None:
        env["FXLINK_SPIN"] = spin
    done = subprocess.run([sys.executable, str(SCRIPT), "--child", str(directory)], env=env, capture_output=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-3000:]
    return (directory / "backtest_result.csv").read_bytes(), (directory / "logs" / "run" / "order.csv").read_bytes()


def test_sleeping_and_spinning_waits_give_the_same_files(tmp_path):
    modes = ["0", "1", None, "0", "1"]
    with ThreadPoolExecutor(len(modes)) as pool:
        files = list(pool.map(lambda n: run_files(tmp_path / str(n), modes[n]), range(len(modes))))
    result, orders = files[0]
    assert result.count(b"\n") > 10 and orders.count(b"\n") > 10
    assert all(f == files[0] for f in files), [n for n, f in enumerate(files) if f != files[0]]
