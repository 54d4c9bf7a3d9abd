"""A script that ends while its backtest still runs: the session's exit hook
stops every worker before the interpreter finalises and the process exits
cleanly and at once. A replay still releasing quotes ends without its
end-of-run step; one that has released its last quote first finishes it
(summary, result file), also when the client never takes its last pushes."""

import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

import orvane

ENV = dict(os.environ, PYTHONPATH=str(Path(orvane.__file__).parent.parent), PYTHONFAULTHANDLER="1")

# argv: base directory, mode. The replay is caught at the point the mode
# names, then the script ends with the session still replaying.
SCRIPT = r"""
import atexit, sys, threading, time
from datetime import datetime, timedelta
import polars
import orvane.libs.fxlink as fx
from orvane.backtest import BackTest
from orvane.kelchannel import ThreadChan

base, mode = sys.argv[1], sys.argv[2]
WORKERS = ("sendreqqry", "sendrsp", "newquote", "testquote", "reqoperation", "savedata", "exception")

class Watch:
    # Standard output, noting when the feeder has sent its last quote.
    def __init__(self, out):
        self.out, self.sent_all = out, threading.Event()
    def write(self, text):
        if "回测行情发送完毕" in text:
            self.sent_all.set()
        return self.out.write(text)
    def flush(self):
        self.out.flush()

sys.stdout = watch = Watch(sys.stdout)
steps = {"replaying": 300000, "halted": 50, "ending": 1, "on_marker": 200, "served": 200}[mode]
start = datetime(2026, 1, 5, 9, 0)
stamps = [start + timedelta(seconds=i) for i in range(steps)]
source = polars.DataFrame({"InstrumentID": ["rb2605"] * steps, "TradingDay": ["20260105"] * steps,
                           "datetime": stamps, "ctp_datetime": stamps,
                           "LastPrice": [3000.0 + i % 7 for i in range(steps)], "Volume": list(range(1, steps + 1))})
infos = {"rb2605": {"ExchangeID": "SHFE", "ProductClass": "1", "OptionsType": "", "StrikePrice": 0.0,
                    "VolumeMultiple": 10, "PriceTick": 1.0, "InstLifePhase": "1", "OpenRatioByMoney": 0.1,
                    "OpenRatioByVolume": 0.0}}
bt = BackTest(symbol_infos=infos, start_datetime=start, end_datetime=start, result_file=base, quote_dfs=[source],
              union_time=polars.DataFrame({"datetime": stamps}), data_dfs=[])
# Without rtn_queue nothing reaches the client and the quote thread alone
# paces the replay; with it, a client that never reads halts the replay
# within a quote or two (the feeder may run one quote ahead of the quote
# thread's push).
notify = {"quote_queue": ThreadChan(), "ans_queue": ThreadChan()}
if mode != "replaying":
    notify["rtn_queue"] = ThreadChan()

# Registered before the session's own hook, so it runs after it.
def report():
    print("\nstopped in %.2f s, alive %d" % (time.monotonic() - ending,
          sum(getattr(api, name).is_alive() for name in WORKERS)), file=sys.stderr, flush=True)
atexit.register(report)

api = fx.TraderBackTestApi("", "", "", bt, Reqqueue=ThreadChan(), Notify=notify, quote_queue=ThreadChan(),
                           flowfile=base, s="bt")
deadline = time.monotonic() + 30
if mode == "replaying":    # the feeder and the quote thread busy
    while "rb2605" not in api._Quote:
        assert time.monotonic() < deadline
        time.sleep(0.005)
elif mode == "halted":     # the feeder waiting for the client to take the first quote
    while notify["quote_queue"].empty():
        assert time.monotonic() < deadline
        time.sleep(0.005)
elif mode == "ending":     # the feeder in its end wait, the end marker not taken
    assert watch.sent_all.wait(30)
else:                      # the client ends the script when it takes the end marker
    while "backtestfinished" not in notify["quote_queue"].get(timeout=30):
        pass
    if mode == "served":   # or once a command sent after the run is answered: the command thread serves on
        api._Reqqueue.put({"reqfuncname": "get_account", "ReqID": 1})
        answer = None
        while not (isinstance(answer, dict) and 1 in answer):  # the LoginNotice comes first
            answer = notify["ans_queue"].get(timeout=30)
        assert api.reqoperation.is_alive() and not api.testquote.is_alive()
if mode != "on_marker":
    time.sleep(0.05)
ending = time.monotonic()
"""


@pytest.mark.parametrize("mode", ["replaying", "halted", "ending", "on_marker", "served"])
def test_a_script_that_ends_during_its_backtest_exits_cleanly_and_keeps_a_finished_replay(tmp_path, mode):
    done = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path), mode], capture_output=True, text=True,
                          timeout=120, env=ENV)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "Fatal Python error" not in done.stderr and "Traceback" not in done.stderr, done.stderr[-3000:]
    seconds, alive = done.stderr.rsplit("stopped in ", 1)[1].split(" s, alive ")
    assert int(alive) == 0 and float(seconds) < 3, done.stderr[-3000:]
    text = "".join(log.read_text(encoding="utf-8") for log in (tmp_path / "logs" / "bt").glob("*.txt"))
    assert "回测工作线程异常" not in text and "回测行情线程已结束" not in text, text[-2000:]
    finished = mode in ("ending", "on_marker", "served")
    assert ("回测行情发送完毕" in done.stdout) == finished
    if finished:  # the end step ran to its end before the workers were stopped
        assert "回测已停止" not in text and "回测结果:\n{'期初权益'" in done.stdout, text[-2000:]
        assert [p.name for p in tmp_path.glob("*.csv")] == ["backtest_result.csv"]
    else:
        assert text.count("回测已停止,回放未完成") == 1, text[-2000:]
        assert not list(tmp_path.glob("*.csv")) and "回测结果" not in done.stdout


def exit_runs():
    """scripts/backtest_exit_runs.py, which runs such scripts many times."""
    import importlib.util
    path = Path(__file__).resolve().parent.parent.parent / "scripts" / "backtest_exit_runs.py"
    spec = importlib.util.spec_from_file_location("backtest_exit_runs", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("mode", ["direct600", "threads2x300", "quotes600"])
def test_a_script_that_ends_with_the_snapshot_writer_behind_exits_cleanly_with_whole_files(tmp_path, mode):
    """600 fills placed at once leave the writer with triggers to work off when
    the script ends: it writes them once, ends, and order.csv holds every order."""
    from concurrent.futures import ThreadPoolExecutor
    runs = exit_runs()
    with ThreadPoolExecutor(3) as pool:
        results = list(pool.map(lambda n: runs.run_once(mode, str(tmp_path / str(n))), range(3)))
    for problems, done in results:
        assert problems == [], (problems, done.stderr[-3000:])
