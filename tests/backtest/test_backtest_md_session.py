"""The backtest market-data session: no connection and no thread; its
directories, the LoginNotice, and ReqBack handing over the message itself."""

import inspect
import os
import threading

import pytest

import orvane.libs.fxlink as fx
from orvane.backtest import sample_backtest
from orvane.kelchannel import ThreadChan

from backtest_fixtures import drain, engine


def test_constructed_with_notify_and_directories(tmp_path):
    ans, rtn = ThreadChan(), ThreadChan()
    before = set(threading.enumerate())
    bt = engine()
    md = fx.MdBackTestApi(bt, Notify={"ans_queue": ans, "rtn_queue": rtn}, flowfile=str(tmp_path), s="N",
                          bIsUsingUdp=True, unknown=1)
    # No thread of its own: none is alive that was not before (a thread of an earlier test may have ended).
    assert set(threading.enumerate()) <= before and md.threads == []
    assert drain(ans) == [True] and rtn.empty() and md._is_login is False
    assert md._logfile == f"{tmp_path}/logs///Md/N" and md.flowTrader == f"{tmp_path}/flows///FlowMd/N"
    assert os.path.isdir(tmp_path / "logs" / "Md" / "N") and os.path.isdir(tmp_path / "flows" / "FlowMd" / "N")
    assert md.quote_dfs is bt.quote_dfs and md._BrokerID == md._UserID == ""
    assert md._TimeFrequency.get_nowait() == 1 and md._nReason[4097] == "网络读失败"

    message = {"pos": {}}
    md.ReqBack(message, True)
    md.ReqBack("answer", False)
    assert rtn.get_nowait() is message and ans.get_nowait() == "answer"
    assert md._Join() is None


def test_defaults_share_one_notify_and_send_nothing(tmp_path):
    first = fx.MdBackTestApi(engine(), flowfile=str(tmp_path))
    second = fx.MdBackTestApi(sample_backtest(str(tmp_path)), flowfile=str(tmp_path))
    assert first._Notify == {} and first._Notify is second._Notify
    assert first._FTDmaxsize is second._FTDmaxsize and first._FTDmaxsize["ReqQry"] == 1
    # The defaults that the signature shows are those the session took.
    shown = inspect.signature(fx.MdBackTestApi).parameters
    assert shown["Notify"].default == first._Notify and shown["_FTDmaxsize"].default == first._FTDmaxsize
    assert os.path.isdir(tmp_path / "logs" / "Md") and first._s == ""
    first.ReqBack("dropped", True)
    first.ReqBack("dropped", False)
    with pytest.raises(TypeError):
        fx.MdBackTestApi()
