"""Helpers of the market-data session tests: sessions, structures, log entries."""

import threading

from orvane.kelchannel import ThreadChan
from orvane.libs import _ctp_session, fxlink
from orvane.libs import thostmduserapi as mdapi

from session_probes import log_text

BROKER_ID, USER, PASSWORD = "9999", "100001", "sim-pass"
FAST_LIMITS = {"Session": 100, "ReqQry": 100, "OrderInsert": 6, "OrderAction": 6}
SEPARATOR = "\n------------------------------\n"


def make_md(front, flowfile, cls=None, broker=BROKER_ID, **kw):
    """A session on `front` with its own channels (unless given) and directories under `flowfile`."""
    kw.setdefault("AuthCode", "code")
    kw.setdefault("Subscribequeue", ThreadChan())
    kw.setdefault("quote_queue", ThreadChan())
    kw.setdefault("Notify", {"ans_queue": ThreadChan(), "rtn_queue": ThreadChan()})
    return (cls or fxlink.MdApi)(broker, USER, PASSWORD, MdFrontAddr=front, flowfile=str(flowfile), **kw)


def make_quiet_md(front, flowfile, **kw):
    """A session whose API waits on a silent front for an hour: only the test calls its callbacks."""
    saved = _ctp_session.HANDSHAKE_TIMEOUT
    _ctp_session.HANDSHAKE_TIMEOUT = 3600.0
    try:
        kw.setdefault("_FTDmaxsize", dict(FAST_LIMITS))
        return make_md(front, flowfile, **kw)
    finally:
        _ctp_session.HANDSHAKE_TIMEOUT = saved


def close_md(api):
    """Ends the subscription thread and releases the API."""
    if api._Subscribequeue is not None:
        api._Subscribequeue.put("exception")
    api.Release()


def log_entries(api):
    """The entries of the session's daily log files, oldest first (a test may run past midnight)."""
    return [e for e in log_text(api).replace("\r\n", "\n").split(SEPARATOR) if e]


def entries_with(api, text):
    return [e for e in log_entries(api) if text in e]


LEVELS = range(1, 6)


def quote_fields(instrument="q1", **changes):
    """A full, traded depth quote: volume on every level."""
    f = {"InstrumentID": instrument, "ExchangeID": "SHFE", "TradingDay": "20261215", "ActionDay": "20261215",
         "UpdateTime": "10:00:00", "LastPrice": 100.0, "PreSettlementPrice": 99.0, "OpenPrice": 98.0,
         "HighestPrice": 101.0, "LowestPrice": 97.0, "ClosePrice": 100.5, "SettlementPrice": 100.2,
         "AveragePrice": 99.5, "UpperLimitPrice": 110.0, "LowerLimitPrice": 90.0, "BandingUpperPrice": 105.0,
         "BandingLowerPrice": 95.0, "Volume": 10, "Turnover": 1000.0}
    for n in LEVELS:
        f[f"BidPrice{n}"], f[f"BidVolume{n}"] = 100.0 - n, n
        f[f"AskPrice{n}"], f[f"AskVolume{n}"] = 100.0 + n, 10 + n
    f.update(changes)
    return f


def quote_struct(instrument="q1", **changes):
    s = mdapi.CThostFtdcDepthMarketDataField()
    for k, v in quote_fields(instrument, **changes).items():
        setattr(s, k, v)
    return s


def struct(name, **values):
    s = getattr(mdapi, name)()
    for k, v in values.items():
        setattr(s, k, v)
    return s


def rsp_info(error_id=0, msg=""):
    return struct("CThostFtdcRspInfoField", ErrorID=error_id, ErrorMsg=msg)


class ApiCalls:
    """Stands in for the API's request methods of one session: records each call and answers `code`."""

    def __init__(self, api, code=0, methods=("SubscribeMarketData", "UnSubscribeMarketData", "ReqUserLogin")):
        self.calls = []
        self.code = code
        self._cond = threading.Condition()
        for m in methods:
            setattr(api.CMdApi, m, self._recorder(m))

    def _recorder(self, name):
        def call(*args):
            with self._cond:
                self.calls.append((name,) + args)
                self._cond.notify_all()
            return self.code
        return call

    def named(self, name):
        with self._cond:
            return [c for c in self.calls if c[0] == name]

    def wait(self, name, count=1, timeout=5.0):
        with self._cond:
            ok = self._cond.wait_for(lambda: len([c for c in self.calls if c[0] == name]) >= count, timeout)
        assert ok, f"{name}: {len(self.named(name))} of {count} calls"
        return self.named(name)
