"""Backtests run one after another in one process, as a parameter sweep
runs them: once a run's end step has finished, its workers have ended but
for the command thread, which answers until the client lets the session go;
the session is then freed and that thread has ended too."""

import gc
import threading
import weakref
from datetime import datetime, timedelta

import polars
import pytest

import orvane.libs.fxlink as fx
from orvane.backtest import BackTest
from orvane.kelchannel import ThreadChan

from backtest_fixtures import ContractChannel, future, order

START = datetime(2026, 1, 5, 9, 0)


def one_run(base, n, channel):
    (base / f"run{n}").mkdir()
    stamps = [START + timedelta(minutes=i) for i in range(20)]
    rows = [{"InstrumentID": "a", "TradingDay": "20260105", "datetime": t, "ctp_datetime": t, "LastPrice": 100.0 + i,
             "UpperLimitPrice": 1e9, "LowerLimitPrice": -1e9, "PreSettlementPrice": 100.0, "Volume": i + 1,
             "Turnover": 1000.0} for i, t in enumerate(stamps)]
    bt = BackTest(symbol_infos={"a": future("DCE", 0.1, 1)}, start_datetime=START, end_datetime=START,
                  result_file=str(base / f"run{n}"), quote_dfs=[rows], union_time=polars.DataFrame({"datetime": stamps}),
                  data_dfs=[])
    notify = {"rtn_queue": channel(), "quote_queue": channel(), "ans_queue": channel()}
    commands = channel()
    api = fx.TraderBackTestApi("", "", "", bt, Reqqueue=commands, Notify=notify, quote_queue=ThreadChan(),
                               flowfile=str(base / f"run{n}"), s="bt")
    assert notify["ans_queue"].get(timeout=5) is True
    while "backtestfinished" not in (message := notify["quote_queue"].get(timeout=10)):
        if message["quote"]["Volume"] % 5 == 0:
            commands.put(dict(order("a", "DCE", "Buy", "Open", 1, message["quote"]["LastPrice"]),
                              reqfuncname="insert_order", ReqID=n))
            assert n in notify["ans_queue"].get(timeout=10)
    api.testquote.join(20)
    assert not api.testquote.is_alive()
    assert (base / f"run{n}" / "backtest_result.csv").exists() and len(api._OrderDict) == 4
    # The finished run still answers.
    commands.put({"reqfuncname": "get_account", "ReqID": "final"})
    assert notify["ans_queue"].get(timeout=10)["final"]["Balance"] == api.get_account()["Balance"]
    return api


@pytest.mark.parametrize("channel", [ThreadChan, ContractChannel], ids=["ThreadChan", "contract"])
def test_finished_runs_leave_no_threads_and_free_their_sessions(tmp_path, capsys, channel):
    before = set(threading.enumerate())
    gc.disable()  # a session let go is freed at once, not by a later collection
    try:
        for n in range(5):
            api = one_run(tmp_path, n, channel)
            commands = api.reqoperation
            workers = [api.newquote, api.testquote, api.savedata, api.sendreqqry, api.sendrsp, api.exception]
            # The feeder ends the run's workers before it ends itself; the
            # command thread serves until the session is let go.
            assert not any(w.is_alive() for w in workers) and commands.is_alive()
            gone = weakref.ref(api)
            del api, workers
            assert gone() is None, n
            assert not commands.is_alive() and set(threading.enumerate()) <= before
    finally:
        gc.enable()
    assert capsys.readouterr().out.count("回测结果:") == 5
