"""The end of a run loses nothing silently: results without a given period,
a result folder that is missing or goes missing, a run with no quotes or no
rows in its period, a failing end step; and the commands a client sends
after the end marker are answered, after the end step, without reaching the
results."""

import math
import re
from datetime import datetime, timedelta

import polars
import pytest

from orvane.backtest import BackTest
from orvane.kelchannel import ThreadChan

from backtest_fixtures import ContractChannel, ask, future, logged_text, order, sessions  # noqa: F401 (fixtures)

START = datetime(2026, 1, 5, 9, 0)
INFOS = {"a": future("DCE", 0.1, 1)}


def rows(count, first=0):
    out = []
    for i in range(first, first + count):
        stamp = START + timedelta(minutes=i)
        out.append({"InstrumentID": "a", "TradingDay": "20260105", "datetime": stamp, "ctp_datetime": stamp,
                    "LastPrice": 100.0 + i, "UpperLimitPrice": 1e9, "LowerLimitPrice": -1e9,
                    "PreSettlementPrice": 100.0, "Volume": i + 1, "Turnover": 1000.0})
    return out


def to_marker(notify, on_quote=None):
    """Takes the quotes up to the end marker; on_quote(quote) may act."""
    while "backtestfinished" not in (message := notify["quote_queue"].get(timeout=20)):
        if on_quote:
            on_quote(message["quote"])


def summary_of(out):
    return eval(out.split("回测结果:\n", 1)[1].splitlines()[0], {"nan": math.nan})


def no_period(folder):
    return BackTest(symbol_infos=INFOS, quotes=rows(3), result_file=str(folder))


def no_quotes(folder):
    return BackTest(symbol_infos=INFOS, quotes=[], result_file=str(folder))


def before_the_period(folder):
    return BackTest(symbol_infos=INFOS, quotes=rows(3), result_file=str(folder),
                    start_datetime=START + timedelta(days=1), end_datetime=START + timedelta(days=2))


# engine -> (a summary and a file, the line that says why there are none)
CASES = {
    "no period given": (no_period, True, None),
    "no quotes": (no_quotes, False, "回测数据中没有可回放的行情,没有回测结果"),
    "rows only before the period": (before_the_period, False,
                                    "回测期间(开始时间2026-01-06 09:00:00)内没有结果行,没有回测结果"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_a_run_ends_with_its_results_or_a_line_saying_why_there_are_none(sessions, tmp_path, capsys, name):
    make, results, line = CASES[name]
    bt = make(tmp_path)
    api, notify = sessions(bt, quote_queue=ThreadChan())
    to_marker(notify)
    api.testquote.join(20)
    assert not api.testquote.is_alive()
    out = capsys.readouterr().out
    assert ("回测结果:\n" in out) == results == (tmp_path / "backtest_result.csv").exists()
    if results:  # the period is the span of the data
        assert (bt.start_datetime, bt.end_datetime) == (START, START + timedelta(minutes=2))
        assert polars.read_csv(tmp_path / "backtest_result.csv").height == 1 and len(bt.finish_calls) == 1
    else:
        assert line in out and line in logged_text(api) and not bt.finish_calls


@pytest.mark.parametrize("folder, error", [("missing/deeper", FileNotFoundError), ("a_file", NotADirectoryError),
                                           ("", FileNotFoundError)])
def test_a_result_folder_that_is_no_folder_is_refused_before_the_replay(sessions, tmp_path, folder, error):
    (tmp_path / "a_file").write_text("")
    path = str(tmp_path / folder) if folder else ""
    bt = BackTest(symbol_infos=INFOS, quotes=rows(3), result_file=path)
    with pytest.raises(error, match=re.escape("回测结果目录" + repr(path)) + ".*backtest_result.csv"):
        sessions(bt, quote_queue=ThreadChan())
    # Without a replay there is nothing to write: no refusal.
    sessions(bt)


def test_a_result_file_that_cannot_be_written_still_leaves_the_summary(sessions, tmp_path, capsys):
    bt = no_period(tmp_path)
    api, notify = sessions(bt, quote_queue=ThreadChan())
    bt.result_file = str(tmp_path / "gone")  # the folder goes missing during the run
    to_marker(notify)
    api.testquote.join(20)
    out = capsys.readouterr().out
    assert "回测结果文件" + str(tmp_path / "gone") + "/backtest_result.csv写入失败:FileNotFoundError" in out
    assert summary_of(out)["期初权益"] == 1000000.0 and len(bt.finish_calls) == 1


def test_a_failing_end_step_is_logged_and_the_session_still_answers(sessions, tmp_path, capsys):
    bt = no_period(tmp_path)

    def failing(frame):
        raise ZeroDivisionError("no metric today")
    bt.calculate_risk_metrics = failing
    api, notify = sessions(bt, quote_queue=ThreadChan())
    assert notify["ans_queue"].get(timeout=5) is True
    to_marker(notify)
    api.testquote.join(20)
    out = capsys.readouterr().out
    assert "回测结束统计出错,回测结果不完整:\nTraceback" in out and "ZeroDivisionError: no metric today" in out
    assert "回测结果:" not in out
    assert ask(api, notify, reqfuncname="get_account", ReqID="after")["Balance"] == 1000000.0


@pytest.mark.parametrize("channel", [ThreadChan, ContractChannel], ids=["ThreadChan", "contract"])
def test_commands_sent_after_the_end_marker_are_answered_after_the_end_step(sessions, tmp_path, capsys, channel):
    bt = BackTest(symbol_infos=INFOS, quotes=rows(4), result_file=str(tmp_path))
    notify = {"rtn_queue": channel(), "quote_queue": channel(), "ans_queue": channel()}
    api, _ = sessions(bt, notify=notify, Reqqueue=channel(), quote_queue=ThreadChan())
    assert notify["ans_queue"].get(timeout=5) is True

    def trade(quote):
        if quote["LastPrice"] == 101.0:
            assert isinstance(ask(api, notify, **order("a", "DCE", "Buy", "Open", 1, 101.0), reqfuncname="insert_order",
                                  ReqID="open"), dict)

    to_marker(notify, trade)
    # At once, without waiting for the end step: the close at the last
    # price, then the account, as a client winding up does.
    last = {"TradingDay": "20260105", "ctp_datetime": START + timedelta(minutes=3)}
    closing = ask(api, notify, **order("a", "DCE", "Sell", "Close", 1, 103.0, _signal_quote=last),
                  reqfuncname="insert_order", ReqID="close")
    assert isinstance(closing, dict), closing
    account = ask(api, notify, reqfuncname="get_account", ReqID="account")
    assert account["CloseProfit"] == 20.0
    if channel is ThreadChan:
        assert not api.testquote.is_alive()  # the close was answered after the end step
    else:
        api.testquote.join(20)  # the close may have come in before the end
    # order.csv has both orders once the close is answered and the run over.
    assert polars.read_csv(f"{api._logfile}/order.csv").height == 2
    assert ask(api, notify, reqfuncname="get_position", InstrumentID="a", _ctp=None, ReqID="pos")["pos_long"] == 0

    if channel is ThreadChan:  # where the client's take tells when it is done: the results hold the run alone
        written = polars.read_csv(tmp_path / "backtest_result.csv")
        assert written["CombOffsetFlag"].to_list() == [None, "Open"]  # the day row, the opening fill
        assert summary_of(capsys.readouterr().out)["平仓次数"] == 0 and bt.finish_calls[0].height == 2
    api._Reqqueue.put("exception")  # the StopSentinel still ends it
    api.reqoperation.join(5)
    assert not api.reqoperation.is_alive()
