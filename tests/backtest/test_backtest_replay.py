"""Whole backtest runs: the replay in lock step with a client, its console
texts, the end marker, the end-of-run statistics, the result file and the
engine's calls; runs whose quote thread meets bad data."""

import math
import queue
import threading
import time
from collections import deque
from datetime import datetime, timedelta

import polars
import pytest

from orvane.backtest import BackTest
from orvane.kelchannel import ThreadChan
from orvane.kelstruct import Quote

from backtest_fixtures import drain, future, logged_text, order, sessions  # noqa: F401 (fixtures)

START = datetime(2026, 1, 5, 9, 0)
COLUMNS = ["ctp_datetime", "TradingDay", "InstrumentID", "Direction", "CombOffsetFlag", "LimitPrice", "VolumeTraded",
           "win", "profit", "PreBalance", "Balance", "Available", "PositionProfit", "float_profit", "CloseProfit",
           "CurrMargin", "Commission", "risk_ratio"]


def row(iid, step, last=100.0, day="20260105"):
    stamp = START + timedelta(minutes=step)
    return {"InstrumentID": iid, "TradingDay": day, "datetime": stamp, "ctp_datetime": stamp, "LastPrice": last,
            "UpperLimitPrice": 1e9, "LowerLimitPrice": -1e9, "PreSettlementPrice": last, "Volume": step + 1,
            "Turnover": 1000.0}


def run_engine(tmp_path, sources, infos, end=None, **kw):
    steps = max(len(s) for s in sources) if sources else 0
    union = polars.DataFrame({"datetime": [START + timedelta(minutes=i) for i in range(steps)]})
    return BackTest(symbol_infos=infos, balance=1000000.0, start_datetime=START, end_datetime=end or START,
                    result_file=str(tmp_path), quote_dfs=sources, union_time=union, data_dfs=[], **kw)


def client(api, notify, on_quote=None, timeout=20):
    """Takes every quote until the end marker; on_quote may send commands,
    whose answers it takes before the next quote. Waits for the feeder."""
    seen, deadline = [], time.monotonic() + timeout
    while True:
        message = notify["quote_queue"].get(timeout=5)
        if "backtestfinished" in message:
            assert message == {"backtestfinished": "backtestfinished", "return": True}
            break
        seen.append(message["quote"])
        for command in (on_quote(message["quote"]) if on_quote else []) or []:
            api._Reqqueue.put(command)
            notify["ans_queue"].get(timeout=5)
    while api.testquote.is_alive():
        assert time.monotonic() < deadline
        time.sleep(0.01)
    return seen


@pytest.fixture
def run(sessions, tmp_path):
    def start(sources, infos, **kw):
        bt = run_engine(tmp_path, sources, infos, **kw)
        api, notify = sessions(bt, quote_queue=ThreadChan())
        assert notify["ans_queue"].get(timeout=5) is True
        return api, notify, bt
    return start


def test_a_run_replays_in_lock_step_and_writes_its_results(run, tmp_path, capsys):
    infos = {"a": future("DCE", 0.1, 1), "b": future("DCE", 0.1, 1)}
    sources = [[row("a", i, 100.0 + i) for i in range(3)], [row("b", i, 200.0 + i) for i in range(3)]]
    api, notify, bt = run(sources, infos)
    bt.risk_metrics = {"胜率": "engine", "sharpe": 1.5}

    def trade(quote):
        if quote["InstrumentID"] == "a" and quote["LastPrice"] == 100.0:
            return [dict(order("a", "DCE", "Buy", "Open", 1, 100.0), reqfuncname="insert_order", ReqID=1)]
        if quote["InstrumentID"] == "a" and quote["LastPrice"] == 102.0:
            return [dict(order("a", "DCE", "Sell", "Close", 1, 102.0), reqfuncname="insert_order", ReqID=2)]

    seen = client(api, notify, trade)
    assert [(q["InstrumentID"], q["LastPrice"]) for q in seen] == [
        ("a", 100.0), ("b", 200.0), ("a", 101.0), ("b", 201.0), ("a", 102.0), ("b", 202.0)]
    out = capsys.readouterr().out
    assert "\r回测行情发送进度:33.33%\r回测行情发送进度:66.67%\r回测行情发送进度:100.0%" in out
    assert "回测行情发送完毕,数据总量:6,用时:" in out
    assert bt.draw_points == [(None, None, None, None)] and len(bt.finish_calls) == 1
    (frame,) = bt.risk_calls
    assert frame.columns == COLUMNS and bt.finish_calls[0] is frame
    assert frame["CombOffsetFlag"].to_list() == ["", "Open", "Close"]  # the day row, then the two fills
    written = polars.read_csv(tmp_path / "backtest_result.csv")
    assert written.columns == COLUMNS and written.height == 3
    text = out.split("回测结果:\n", 1)[1].splitlines()[0]
    summary = eval(text, {"nan": math.nan})
    assert list(summary)[:10] == ["期初权益", "期末权益", "利润总额", "手续费总额", "平均年化收益率", "胜率", "盈亏比",
                                  "风险度均值", "开仓次数", "平仓次数"]
    assert summary["胜率"] == "engine" and list(summary)[10:] == ["sharpe"]  # a same-named metric keeps its place
    assert (summary["开仓次数"], summary["平仓次数"], summary["手续费总额"]) == (1, 1, 2)
    assert summary["利润总额"] == 1 * 2.0 * 10 - 2 and math.isnan(summary["平均年化收益率"])  # D is 0


def test_statistics_of_wins_and_losses(run, capsys):
    infos = {"s": future("SHFE", 0.0, 0, multiplier=1)}
    prices = [100.0, 400.0, 100.0, 0.0, 200.0, 0.0]
    api, notify, bt = run([[row("s", i, p) for i, p in enumerate(prices)]], infos, end=START + timedelta(days=365))
    sides = iter([("Buy", "Open"), ("Sell", "CloseToday")] * 3)

    def trade(quote):
        direction, offset = next(sides)
        return [dict(order("s", "SHFE", direction, offset, 1, quote["LastPrice"]), reqfuncname="insert_order",
                     ReqID=quote["Volume"])]

    client(api, notify, trade)
    summary = eval(capsys.readouterr().out.split("回测结果:\n", 1)[1].splitlines()[0], {"nan": math.nan})
    assert summary["胜率"] == 1 / 3 and summary["盈亏比"] == 2.0
    assert summary["利润总额"] == 0.0 and summary["平均年化收益率"] == 0.0
    assert (summary["开仓次数"], summary["平仓次数"]) == (3, 3)


def test_only_the_first_row_writes_nothing(run, tmp_path, capsys):
    api, notify, bt = run([], {"a": future("DCE", 0.1, 1)})
    client(api, notify)
    assert "回测行情发送完毕,数据总量:0," in capsys.readouterr().out
    assert bt.draw_points == [(None, None, None, None)] and not bt.risk_calls and not bt.finish_calls
    assert not (tmp_path / "backtest_result.csv").exists() and bt.data_dfs == []


def test_unknown_instruments_and_a_failing_quote_thread(run, capsys):
    infos = {"a": future("DCE", 0.1, 1)}
    api, notify, bt = run([[row("a", 0), row("zz", 1), row("a", 2)]], infos, draw_line=True)
    assert [q["InstrumentID"] for q in client(api, notify)] == ["a", "a"]
    assert "回测行情丢弃:zz不在合约表中" in logged_text(api) and len(bt.risk_calls) == 1
    assert not bt.finish_calls  # the engine draws its line

    bad = [row("a", 0), dict(row("a", 1), LastPrice="text"), row("a", 2)]
    api, notify, bt = run([bad], infos)
    assert len(client(api, notify)) == 1  # the end marker still arrives
    for _ in range(100):
        if "回测行情线程已结束" in logged_text(api) and "回测工作线程异常" in logged_text(api):
            break
        time.sleep(0.05)
    assert "TypeError" in logged_text(api) and "回测行情线程已结束" in logged_text(api)
    # The failing pass ends the quote thread, whichever thread ran it; the
    # feeder itself ends without an error of its own.
    api.newquote.join(5)
    api.testquote.join(5)
    assert not api.newquote.is_alive() and not api.testquote.is_alive()
    assert logged_text(api).count("回测工作线程异常") == 1


def test_a_notify_without_quote_queue_is_paced_by_the_quote_thread(sessions, tmp_path):
    infos = {"a": future("DCE", 0.1, 1)}
    bt = run_engine(tmp_path, [[row("a", i, 100.0 + i) for i in range(3)]], infos)
    notify = {"rtn_queue": ThreadChan(), "ans_queue": ThreadChan()}
    api, _ = sessions(bt, notify=notify, quote_queue=ThreadChan())
    api.testquote.join(10)
    assert not api.testquote.is_alive() and api._Quote["a"]["LastPrice"] == 102.0
    assert len(bt.risk_calls) == 1 and (tmp_path / "backtest_result.csv").exists()


def test_frame_sources_replay_every_row_as_a_quote_record(run):
    """Frames are read in slices; each quote is a Quote record updated with
    the frame's row, and rows without an instrument are skipped."""
    infos = {"a": future("DCE", 0.1, 1), "b": future("DCE", 0.1, 1)}
    steps = 1100  # more than two slices of rows
    rows = [dict(row("a", i, 100.0 + i % 7), InstrumentID="" if i % 5 == 3 else "a", Extra=i) for i in range(steps)]
    frame = polars.DataFrame(rows)
    listed = [row("b", i, 200.0 + i % 3) for i in range(steps)]
    api, notify, bt = run([frame, listed], infos)
    seen = client(api, notify)
    expected = [r for pair in zip(frame.iter_rows(named=True), listed) for r in pair if r["InstrumentID"]]
    assert len(seen) == len(expected) == steps * 2 - len(range(3, steps, 5))
    for got, want in zip(seen, expected):
        assert list(got)[:len(Quote().update(want))] == list(Quote().update(want)) and {k: got[k] for k in want} == want


def edge_columns(steps):
    """Columns of every kind a frame may hold, with nulls, the ends of the
    datetime range and an instant before 1970 in the first and third slices."""
    edges = [None, datetime(1969, 12, 31, 23, 59, 59, 999999), datetime(1, 1, 1), datetime(9999, 12, 31, 23, 59, 59, 999999)]
    stamps = [edges[i % 4] if i % 600 < 4 else START + timedelta(microseconds=i * 1001) for i in range(steps)]
    return {
        "Stamp": polars.Series(stamps, dtype=polars.Datetime("us")),
        "StampNs": polars.Series([START + timedelta(microseconds=i) for i in range(steps)], dtype=polars.Datetime("ns")),
        "StampTz": polars.Series([START] * steps, dtype=polars.Datetime("us", "UTC")),
        "Day": polars.Series([START.date()] * steps, dtype=polars.Date),
        "F32": polars.Series([i / 3 for i in range(steps)], dtype=polars.Float32),
        "I32": polars.Series(list(range(steps)), dtype=polars.Int32),
        "Flag": polars.Series([i % 2 == 0 for i in range(steps)]),
        "Note": polars.Series([None if i % 7 == 0 else f"n{i}" for i in range(steps)]),
    }


@pytest.mark.parametrize("late_edge", [False, True], ids=["edges-in-first-slice", "edges-only-later"])
def test_frame_values_reach_the_quotes_as_the_frame_gives_them(run, late_edge):
    infos = {"a": future("DCE", 0.1, 1)}
    steps = 1300
    frame = polars.DataFrame([row("a", i, 100.0 + i % 7) for i in range(steps)]).with_columns(**edge_columns(steps))
    if late_edge:  # the first slice holds no edge value: a later one must still read right
        frame = frame.with_columns(Stamp=polars.when(polars.int_range(steps) < 512).then(polars.lit(START))
                                   .otherwise(polars.col("Stamp")))
    api, notify, bt = run([frame], infos)
    seen = client(api, notify)
    expected = list(frame.iter_rows(named=True))
    assert len(seen) == steps
    for got, want in zip(seen, expected):
        assert {k: (type(got[k]), got[k]) for k in want} == {k: (type(v), v) for k, v in want.items()}



class SlowLoginAnswers:
    """An answer channel that takes its first item, the LoginNotice, only
    after a while: the session is not ready for that long."""

    def __init__(self, seconds=0.5):
        self.channel, self.seconds, self.first = ThreadChan(), seconds, True

    def put(self, item):
        if self.first:
            self.first = False
            time.sleep(self.seconds)
        self.channel.put(item)

    def get(self, timeout=None):
        return self.channel.get(timeout=timeout)

    def empty(self):
        return self.channel.empty()


class NotingQuotes:
    """A client quote channel that notes, as the client takes each quote,
    the Volume of the quote the session has marked last for that instrument
    (its cached quote); it reads as empty only once the note is made."""

    def __init__(self):
        self.items, self.ready = deque(), threading.Condition()
        self.api, self.notes = None, []

    def put(self, item):
        with self.ready:
            self.items.append(item)
            self.ready.notify()

    def get(self, timeout=None):
        with self.ready:
            assert self.ready.wait_for(lambda: self.items, timeout)
            item = self.items.popleft()
            if "quote" in item:
                self.notes.append((item["quote"]["Volume"], self.api._Quote[item["quote"]["InstrumentID"]]["Volume"]))
            return item

    def empty(self):
        with self.ready:
            return not self.items


def test_the_lock_step_holds_from_the_first_quote_of_a_slow_login(sessions, tmp_path):
    """Before the session is ready no quote is released; from the first quote
    on, the client has taken quote n before quote n+1 is marked."""
    infos = {"a": future("DCE", 0.1, 1)}
    bt = run_engine(tmp_path, [[row("a", i, 100.0 + i) for i in range(30)]], infos)
    quotes, answers = NotingQuotes(), SlowLoginAnswers()
    api, notify = sessions(bt, notify={"rtn_queue": ThreadChan(), "quote_queue": quotes, "ans_queue": answers},
                           quote_queue=ThreadChan())
    quotes.api = api
    assert answers.get(timeout=5) is True
    seen = client(api, notify)
    assert [q["Volume"] for q in seen] == list(range(1, 31))
    assert quotes.notes == [(v, v) for v in range(1, 31)]


def test_a_slow_client_answers_each_quote_before_the_next_is_marked(run, tmp_path):
    """The next quote waits until the client has come back for it and every
    command it sent has been answered, however long the client thinks."""
    infos = {"a": future("DCE", 0.1, 1)}
    api, notify, bt = run([[row("a", i, 100.0 + i) for i in range(8)]], infos)
    marked_at_answer = []

    def trade(quote):
        time.sleep(0.02)
        return [dict(order("a", "DCE", "Buy", "Open", 1, quote["LastPrice"]), reqfuncname="insert_order",
                     ReqID=quote["Volume"])]

    def noting_client():
        while True:
            message = notify["quote_queue"].get(timeout=5)
            if "backtestfinished" in message:
                return
            quote = message["quote"]
            for command in trade(quote):
                api._Reqqueue.put(command)
                assert command["ReqID"] in notify["ans_queue"].get(timeout=5)
                time.sleep(0.02)  # an answered client still thinking: the next quote waits
                marked_at_answer.append((quote["Volume"], api._Quote["a"]["Volume"]))

    noting_client()
    api.testquote.join(20)
    assert marked_at_answer == [(v, v) for v in range(1, 9)]
    # Each fill row holds the account as marked by its own quote: the lots
    # bought before it at lower prices are in profit by one point a step.
    fills = [r for r in api._result_data if r["CombOffsetFlag"] == "Open"]
    assert [r["PositionProfit"] for r in fills] == [sum(10.0 * k for k in range(1, n + 1)) for n in range(8)]


def test_a_source_that_fails_while_the_client_takes_its_quotes(run):
    """The client's own takes release the quotes while it keeps in step; a
    source that fails there ends the replay with the feeder's error, once,
    and the client's take is not the one that raises it."""
    infos = {"a": future("DCE", 0.1, 1)}

    class Failing:
        def __len__(self):
            return 3

        def __iter__(self):
            yield row("a", 0)
            yield row("a", 1)
            raise RuntimeError("the source broke")

    api, notify, bt = run([Failing()], infos)
    seen = []
    with pytest.raises(queue.Empty):
        while True:
            seen.append(notify["quote_queue"].get(timeout=1)["quote"]["Volume"])
    assert seen == [1, 2]
    api.testquote.join(5)
    assert not api.testquote.is_alive()
    text = logged_text(api)
    assert text.count("回测工作线程异常") == 1 and "the source broke" in text


def test_an_interrupt_while_the_client_takes_a_quote_is_the_clients(run):
    """Ctrl-C that lands while the client's take makes the next quote (here a
    source that raises it when read on the client's thread, as a signal
    handler would) is raised by that take; the quote made stays for the next
    take, and the replay stops there without a worker error."""
    infos = {"a": future("DCE", 0.1, 1)}

    class Interrupted:
        def __len__(self):
            return 40

        def __iter__(self):
            for step in range(40):
                if step and threading.current_thread() is threading.main_thread():
                    raise KeyboardInterrupt
                yield row("a", step)

    api, notify, bt = run([Interrupted()], infos)
    seen = []
    with pytest.raises(KeyboardInterrupt):
        while True:
            seen.append(notify["quote_queue"].get(timeout=5)["quote"]["Volume"])
    assert seen == list(range(1, len(seen) + 1)) and len(seen) < 40
    assert notify["quote_queue"].get(timeout=1)["quote"]["Volume"] == len(seen) + 1
    api.testquote.join(5)
    assert not api.testquote.is_alive()
    text = logged_text(api)
    assert "回测已停止,回放未完成" in text and "回测工作线程异常" not in text


def test_commands_sent_together_are_answered_in_order(run):
    """A client that sends several commands on a quote before it takes their
    answers gets them in the order sent, whichever thread runs each, and the
    books are those of running them one after another."""
    infos = {"a": future("DCE", 0.1, 1)}
    api, notify, bt = run([[row("a", i, 100.0 + i) for i in range(30)]], infos)
    answered = []
    while True:
        message = notify["quote_queue"].get(timeout=5)
        if "backtestfinished" in message:
            break
        quote, base = message["quote"], message["quote"]["Volume"] * 10
        sent = [dict(order("a", "DCE", "Buy", "Open", 1, quote["LastPrice"]), reqfuncname="insert_order",
                     ReqID=base + 1),
                {"reqfuncname": "get_position", "ReqID": base + 2, "InstrumentID": "a"},
                dict(order("a", "DCE", "Sell", "Close", 1, quote["LastPrice"]), reqfuncname="insert_order",
                     ReqID=base + 3)]
        for command in sent:
            api._Reqqueue.put(command)
        for _ in sent:
            answer = notify["ans_queue"].get(timeout=5)
            answered.append(next(k for k in answer if k != "return"))
    api.testquote.join(20)
    assert answered == [v * 10 + k for v in range(1, 31) for k in (1, 2, 3)]
    position = api.get_position("a")
    assert len(api._TradeDict) == 60 and (position["pos_long"], position["pos_short"]) == (0, 0)
