"""The module's few uses of the interpreter's private names each have a
fallback to the public API, taken when FXLINK_CPYTHON_PUBLIC=1 is set at
import: record classes looked up along their MRO, dicts made unsized, instance
dicts read through the generic getter, dicts' version tags unread (every
native cache of a book reads it again), the main thread and the interpreter's
end told by marks of the module's own. With them, the tests of the code that
uses those names pass as they are, and a backtest writes the same files."""

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
SCRIPT = ROOT / "scripts" / "backtest_repeatability.py"

# The tests that go through each use: record classes and their copies, CTP
# structures made records, quote structures, the snapshot rows and the
# native indexes checked against edited books, the trade index, and
# processes that end during their sessions.
COVERING = [
    "tests/kelstruct/test_records.py",
    "tests/trader/test_callback_adapter.py",
    "tests/marketdata/test_quote_filter.py",
    "tests/backtest/test_backtest_quotes_routing.py",
    "tests/trader/test_snapshot_writer.py",
    "tests/trader/test_marking_follows_book_edits.py",
    "tests/trader/test_client_changed_orders.py",
    "tests/trader/test_order_risk.py",
    "tests/trader/test_trades_of_order.py",
    "tests/backtest/test_backtest_exit.py",
]


def env_with(public):
    env = dict(os.environ)
    env.pop("FXLINK_CPYTHON_PUBLIC", None)
    if public:
        env["FXLINK_CPYTHON_PUBLIC"] = "1"
    return env


def test_the_switch_is_read_at_import():
    """The fallback's exit mark is registered only with the switch on: one
    exit function more than the import registers without it."""
    code = "import atexit; import orvane.libs.fxlink; print(atexit._ncallbacks())"
    private, public = (int(subprocess.run([sys.executable, "-c", code], env=env_with(public), capture_output=True,
                                          text=True, timeout=120).stdout.split()[-1]) for public in (False, True))
    assert public == private + 1


def test_the_tests_of_the_private_uses_pass_with_the_fallbacks():
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-x", *COVERING],
                          cwd=ROOT, env=env_with(True), capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-2000:]


def run_files(directory, public):
    """backtest_result.csv and order.csv of one run of the repeatability
    script's strategy on the sample data, in a process of its own."""
    done = subprocess.run([sys.executable, str(SCRIPT), "--child", str(directory)], env=env_with(public),
                          capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-3000:]
    return (directory / "backtest_result.csv").read_bytes(), (directory / "logs" / "run" / "order.csv").read_bytes()


def test_a_backtest_writes_the_same_files_with_the_fallbacks(tmp_path):
    with ThreadPoolExecutor(2) as pool:
        private, public = pool.map(lambda n: run_files(tmp_path / str(n), n == 1), range(2))
    assert private[0].count(b"\n") > 10 and private[1].count(b"\n") > 10
    assert public == private
