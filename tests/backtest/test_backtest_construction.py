"""Construction of the backtest trading session from the engine: what it
pushes, creates and starts, in order; and the option table it refuses."""

import math
import os
import time

import pytest

from orvane.backtest import sample_backtest
from orvane.kelchannel import ThreadChan

from backtest_fixtures import drain, engine, logged_text, option, sessions, table  # noqa: F401 (fixtures)
from position_records import POSITION_KEYS


def test_pushes_directories_threads_and_first_result_row(sessions, capsys):
    api, notify = sessions(quote_queue=ThreadChan())
    instruments, positions, account = drain(notify["rtn_queue"])
    assert notify["ans_queue"].get(timeout=5) is True and api._is_login is True

    assert instruments == {"instruments": set(table()), "return": True}
    pos = positions["pos"]
    assert list(pos) == list(table()) and positions["return"] is True
    for iid, record in pos.items():
        assert list(record)[:38] == POSITION_KEYS
        assert len(record) == (40 if iid == "m2605-C-3000" else 38)
        assert all(record[k] == 0 and type(record[k]) is int for k in POSITION_KEYS[:3] + POSITION_KEYS[7:10])
        assert all(math.isnan(record[k]) for k in ("open_price_long", "position_price_short", "float_profit_long"))
        assert record["margin"] == 0.0 and record["instrument_id"] == record["InstrumentID"] == iid
    rb = pos["rb2605"]
    assert (rb["margin_rate_long"], rb["margin_rate_short"]) == (0.12, 0.12)
    assert rb["margin_volume_long"] == 0 and type(rb["margin_volume_long"]) is int
    assert [rb[k] for k in POSITION_KEYS[32:]] == [0, 3, 0, 3, 0, 3]
    assert (rb["ins_class"], rb["ExchangeID"]) == ("FUTURE", "SHFE") and math.isnan(rb["strike_price"])
    call = pos["m2605-C-3000"]
    assert (call["ins_class"], call["strike_price"]) == ("CALL", 3000.0)
    assert list(call)[38:] == ["StrikeRatioByMoney", "StrikeRatioByVolume"] and call["StrikeRatioByVolume"] == 1.5
    spread = pos["SP m2605&m2609"]
    assert spread["exchange_id"] == "DCE" and spread["margin_rate_long"] == 0.08

    acc = account["account"]
    assert acc["Balance"] == acc["Available"] == acc["PreBalance"] == 1000000.0
    assert [acc[k] for k in ("PositionProfit", "float_profit", "CloseProfit", "CurrMargin", "risk_ratio")] == [0.0] * 5
    assert type(api._AccountDict).__name__ == "Account" and api.get_account() is api._AccountDict

    out = capsys.readouterr().out
    assert f"日志记录路径:{api._logfile}\n" in out
    assert api._logfile == f"{sessions.base}/logs///bt"
    assert os.path.isdir(f"{sessions.base}/logs/bt") and os.path.isdir(f"{sessions.base}/flows/FlowTrader/bt")

    assert all(t.is_alive() for t in (api.newquote, api.reqoperation, api.savedata))
    assert api.threads == [api.newquote, api.testquote, api.reqoperation, api.savedata]
    assert api.sendreqqry.name.startswith("TD_whilereq") and api.sendrsp not in api.threads
    assert api.exception not in api.threads and api.exception.is_alive()

    (row,) = api._result_data
    assert row["ctp_datetime"] is None and row["win"] is None and row["profit"] is None
    assert row["Balance"] == 1000000.0 and "OrderMemo" in row
    assert api._ProductPropertyData.height == 5 and api.quote_dfs is api.backtest.quote_dfs
    assert (api._nRequestID, api._OrderRef, api._FrontID, api._BrokerID) == (0, 0, None, "")
    with pytest.raises(AttributeError):
        api.TradingDay


def test_without_quote_queue_or_channels(sessions):
    api, notify = sessions(notify={})
    assert api.threads == [api.reqoperation, api.savedata]
    with pytest.raises(AttributeError):
        api.newquote
    empty, en = sessions(engine(symbol_infos={}), notify=None, ignored_keyword=1)
    assert en["ans_queue"].get(timeout=5) is True
    assert drain(en["rtn_queue"])[:2] == [{"instruments": set(), "return": True}, {"pos": {}, "return": True}]
    assert empty._ProductPropertyDict == {} and empty._ProductPropertyData.height == 0


def test_fewer_than_four_arguments_is_an_argument_error():
    import orvane.libs.fxlink as fx

    with pytest.raises(TypeError):
        fx.TraderBackTestApi("", "", "")


@pytest.mark.parametrize("kind", ["1", 2])
def test_option_without_its_rate_fields_is_refused(sessions, kind):
    infos = table()
    del infos["m2605-C-3000"]
    infos["m2605-P-3000"] = option("m2605", kind=kind)
    del infos["m2605-P-3000"]["MiniMargin"]
    del infos["m2605-P-3000"]["StrikeRatioByVolume"]
    notify = {"rtn_queue": ThreadChan(), "ans_queue": ThreadChan()}
    before = set(t.ident for t in __import__("threading").enumerate())
    with pytest.raises(ValueError, match=r"m2605-P-3000.*MiniMargin.*StrikeRatioByVolume"):
        sessions(engine(infos), notify=notify)
    assert notify["rtn_queue"].empty() and notify["ans_queue"].empty()
    assert set(t.ident for t in __import__("threading").enumerate()) == before


class BrokenChannel(ThreadChan):
    """A channel that fails once it is read: gone after the construction."""

    def get(self, *args, **kwargs):
        raise OSError("the channel is gone")


def test_a_worker_report_is_logged(sessions, capsys):
    api, notify = sessions(Reqqueue=BrokenChannel())  # the command thread fails on its first read
    deadline = time.time() + 5
    while "回测工作线程异常" not in logged_text(api) and time.time() < deadline:
        time.sleep(0.05)
    text = logged_text(api)
    assert " -回测工作线程异常:\n" in text and "OSError" in text and "the channel is gone" in text
    assert "回测工作线程异常" in capsys.readouterr().out


def test_sample_engine_builds_a_session(sessions, tmp_path):
    api, notify = sessions(sample_backtest(str(tmp_path)), quote_queue=ThreadChan())
    assert notify["ans_queue"].get(timeout=5) is True
    assert set(api._Position) == set(api.backtest.symbol_infos)
    assert api._Position["m2605-C-2900"]["ins_class"] == "CALL"
    assert api._Position["m2605-P-3000"]["ins_class"] == "PUT"


def test_an_orderqueue_is_named_once_as_not_read(sessions, capsys):
    note = "回测不读取Orderqueue:报单命令(insert_order)请放入Reqqueue,回答在ans_queue"
    api, notify = sessions(Orderqueue=ThreadChan())
    assert notify["ans_queue"].get(timeout=5) is True
    assert capsys.readouterr().out.count(note) == 1 and logged_text(api).count(note) == 1
    plain, _ = sessions(Orderqueue=None, s="plain")
    assert note not in capsys.readouterr().out and note not in logged_text(plain)
