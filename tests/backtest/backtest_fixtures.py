"""Fixtures of the backtest-session tests: a small engine table (an SHFE
future, a DCE future with a call on it, a calendar spread of two DCE
futures), sessions built on it, and a way to stop a session's workers."""

import glob
import queue
import threading
import time
from datetime import datetime

import pytest

import orvane.libs.fxlink as fx
from orvane.backtest import BackTest
from orvane.kelchannel import ThreadChan

STOP = "exception"

# Worker thread attribute -> its input channel attribute.
WORKER_INPUTS = {
    "sendreqqry": "_sendReqQryqueue",
    "sendrsp": "_sendOnRspqueue",
    "newquote": "_quote_queue",
    "reqoperation": "_Reqqueue",
    "savedata": "_save_data_queue",
    "exception": "_exception_queue",
}

OPTION_RATES = {
    "FixedMargin": 2000.0, "MiniMargin": 1000.0, "Royalty": 500.0, "ExchFixedMargin": 1800.0,
    "ExchMiniMargin": 900.0, "OpenRatioByMoney": 0.0, "OpenRatioByVolume": 1.0, "CloseRatioByMoney": 0.0,
    "CloseRatioByVolume": 1.0, "CloseTodayRatioByMoney": 0.0, "CloseTodayRatioByVolume": 0.0,
    "StrikeRatioByMoney": 0.0, "StrikeRatioByVolume": 1.5,
}


def future(exchange, margin, per_lot, tick=1.0, multiplier=10):
    return {"ExchangeID": exchange, "ProductClass": "1", "OptionsType": "", "StrikePrice": 0.0,
            "VolumeMultiple": multiplier, "PriceTick": tick, "InstLifePhase": "1",
            "OpenRatioByMoney": margin, "OpenRatioByVolume": per_lot}


def option(underlying, kind="1", strike=3000.0, **changes):
    entry = {"ExchangeID": "DCE", "ProductClass": "2", "OptionsType": kind, "StrikePrice": strike,
             "UnderlyingInstrID": underlying, "VolumeMultiple": 10, "PriceTick": 0.5, "InstLifePhase": "1",
             **OPTION_RATES}
    entry.update(changes)
    return entry


def table():
    return {
        "rb2605": future("SHFE", 0.12, 3),
        "m2605": future("DCE", 0.08, 1.5),
        "m2609": future("DCE", 0.08, 1.5),
        "m2605-C-3000": option("m2605"),
        "SP m2605&m2609": dict(future("DCE", 0.08, 3.0), ProductClass="3"),
    }


T0 = datetime(2026, 1, 5, 9, 1)


def quote_row(iid, stamp=T0, **fields):
    row = {"InstrumentID": iid, "TradingDay": "20260105", "datetime": stamp, "ctp_datetime": stamp,
           "LastPrice": 3000.0, "Volume": 4, "Turnover": 800.0}
    row.update(fields)
    return row


class HeldSource:
    """A quote source that yields no row until released: a session whose
    replay must not end (and empty the engine's data_dfs) during a test.
    close() ends the wait with an error, which ends the feeder without a run
    end, so that the session's exit hook finds no feeder to wait for."""

    def __init__(self):
        self.release = threading.Event()
        self.closed = False

    def __iter__(self):
        self.release.wait()
        if self.closed:
            raise RuntimeError("the test is over")
        return iter(())

    def close(self):
        self.closed = True
        self.release.set()


class ContractChannel(queue.Queue):
    """A client channel of the contract's operations alone: the module can
    set no demand hook on it."""

    def clear(self):
        with self.mutex:
            self.queue.clear()

    def __iter__(self):
        while True:
            yield self.get()


def engine(symbol_infos=None, quotes=None, balance=1000000.0):
    return BackTest(symbol_infos=table() if symbol_infos is None else symbol_infos, quotes=quotes or [],
                    balance=balance, start_datetime=T0, end_datetime=T0)


def channels():
    return {"rtn_queue": ThreadChan(), "quote_queue": ThreadChan(), "ans_queue": ThreadChan()}


def drain(channel):
    items = []
    while not channel.empty():
        items.append(channel.get_nowait())
    return items


def logged_text(api):
    api._flush_log()
    return "".join(open(p, encoding="utf-8").read() for p in glob.glob(f"{api._logfile}/*.txt"))


def stop_workers(api):
    """Posts the StopSentinel to every running worker and waits for them;
    then ends a feeder held by a HeldSource (its error report stays on the
    channel of the ended reader)."""
    for thread, channel in WORKER_INPUTS.items():
        worker = getattr(api, thread, None)
        if worker is not None and worker.is_alive() and getattr(api, channel) is not None:
            getattr(api, channel).put(STOP)
    for thread in WORKER_INPUTS:
        worker = getattr(api, thread, None)
        if worker is not None:
            worker.join(5)
    held = [source for source in api.quote_dfs if isinstance(source, HeldSource)]
    for source in held:
        source.close()
    feeder = getattr(api, "testquote", None)
    if feeder is None:
        return
    if held:
        feeder.join(5)
        return
    # A replay whose quote thread has ended finishes once the client has
    # taken what it pushed; it ends here, so that nothing it prints reaches a
    # later test.
    quotes = (api._Notify or {}).get("quote_queue")
    deadline = time.monotonic() + 5
    while feeder.is_alive() and quotes is not None and time.monotonic() < deadline:
        while not quotes.empty():
            quotes.get_nowait()
        feeder.join(0.01)


class Sessions:
    """Makes backtest sessions in one directory and stops their workers at
    the end of the test."""

    def __init__(self, base):
        self.base = base
        self.made = []

    def __call__(self, bt=None, notify=None, **kw):
        notify = channels() if notify is None else notify
        args = dict(Reqqueue=ThreadChan(), Notify=notify, Subscribequeue=ThreadChan(), flowfile=str(self.base),
                    s="bt")
        args.update(kw)
        api = fx.TraderBackTestApi("", "", "", engine() if bt is None else bt, **args)
        self.made.append(api)
        return api, notify


@pytest.fixture
def sessions(tmp_path):
    made = Sessions(tmp_path)
    yield made
    for api in made.made:
        stop_workers(api)


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    """One session on the small table for a module's tests that do not
    disturb each other; its three Notify channels are read by them."""
    made = Sessions(tmp_path_factory.mktemp("backtest"))
    api, notify = made(quote_queue=ThreadChan())
    assert notify["ans_queue"].get(timeout=5) is True
    drain(notify["rtn_queue"])
    yield api, notify
    stop_workers(api)


def ask(api, notify, **message):
    """Sends one command and returns the value its answer carries."""
    api._Reqqueue.put(message)
    # The command thread answers as soon as it is scheduled; the limit only
    # ends a test whose answer never comes, so a loaded machine gets room.
    answer = notify["ans_queue"].get(timeout=30)
    assert answer["return"] is True and message["ReqID"] in answer
    return answer[message["ReqID"]]


def held_engine(symbol_infos, balance=1000000.0, draw_line=False):
    """An engine whose replay never starts: quotes are put on the session's
    internal channel by the test itself."""
    return BackTest(symbol_infos=symbol_infos, balance=balance, start_datetime=T0, end_datetime=T0,
                    draw_line=draw_line, quote_dfs=[HeldSource()], data_dfs=[])


def full_quote(iid, day="20260105", stamp=T0, last=100.0, **fields):
    """A QuoteRecord as the feeder makes it: an empty Quote record updated
    with a row that has book levels and wide limits."""
    from orvane.kelstruct import Quote

    row = {"InstrumentID": iid, "TradingDay": day, "datetime": stamp, "ctp_datetime": stamp, "LastPrice": last,
           "Volume": 10, "Turnover": 10000.0, "UpperLimitPrice": 10000.0, "LowerLimitPrice": -10000.0,
           "PreSettlementPrice": last, "UpdateTime": "09:01:00"}
    for n in range(1, 6):
        row.update({f"AskPrice{n}": last + n, f"BidPrice{n}": last - n, f"AskVolume{n}": n, f"BidVolume{n}": n})
    row.update(fields)
    return Quote().update(row).to_dict()


def order(iid, exchange, direction, offset, volume, price, day="20260105", stamp=T0, **extra):
    request = {"InstrumentID": iid, "ExchangeID": exchange, "Direction": direction, "Offset": offset,
               "Volume": volume, "LimitPrice": price, "_signal_quote": {"TradingDay": day, "ctp_datetime": stamp}}
    request.update(extra)
    return request


def pushes_of(notify):
    """The pushes on rtn_queue so far, as (kind, payload)."""
    out = []
    for message in drain(notify["rtn_queue"]):
        (kind,) = [k for k in message if k != "return"]
        out.append((kind, message[kind]))
    return out
