"""The connect watchdog: one time-out line when no connection comes, and a later connect logs in."""

from orvane.libs import _ctp_session, fxlink
from orvane.sim import SAMPLE_SCENARIO, SimBroker

from md_harness import close_md, entries_with, make_md
from session_probes import wait_until


class QuickWatchMdApi(fxlink.MdApi):
    _connect_watch_seconds = 0.5  # test seam: the watchdog's wait


def test_timeout_line_once_then_a_late_connect_logs_in(tmp_path, capsys, monkeypatch):
    broker = SimBroker(SAMPLE_SCENARIO).start()
    broker.set_fault("never_connect", ["md"])
    # The silent front is given up after this long; kept for the whole test,
    # since the library's thread reads it when its connect attempt begins.
    monkeypatch.setattr(_ctp_session, "HANDSHAKE_TIMEOUT", 1.5)
    api = make_md(broker.md_front, tmp_path, cls=QuickWatchMdApi)
    try:
        [line] = wait_until(lambda: entries_with(api, "行情连接超时"), what="time-out line")
        assert line.endswith(" -行情连接超时,请检查网络\n")
        broker.clear_fault("never_connect")
        ans = api._Notify["ans_queue"]
        assert ans.get(timeout=10) is True
        broker.disconnect(front="md")
        assert ans.get(timeout=10) is True
        assert len(entries_with(api, "行情连接超时")) == 1
        assert not entries_with(api, "行情工作线程异常")  # the watchdog's own report is not logged again
        # Printed too (other sessions of this process may print their own).
        assert "行情连接超时,请检查网络" in capsys.readouterr().out
    finally:
        close_md(api)
        broker.stop()
