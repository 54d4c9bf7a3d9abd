"""Clients written directly against the bindings, recording every callback they receive."""

import collections
import itertools
import threading

from orvane.libs import thostmduserapi as md
from orvane.libs import thosttraderapi as td

USER, PASSWORD, APP_ID, AUTH_CODE, BROKER_ID = "100001", "sim-pass", "client_orvane_1.0", "SIMAUTHCODE00001", "9999"

Event = collections.namedtuple("Event", "name args thread")


def fields(struct):
    """A structure as a dict of its capitalised attributes, as the trading module reads it."""
    if struct is None:
        return None
    return {n: getattr(struct, n) for n in dir(struct) if n[:1].isupper()}


class Recorder:
    """Records every callback with its arguments (structures as field dicts) and the calling thread."""

    def __init__(self):
        self.events = []
        self.cond = threading.Condition()

    def add(self, name, args):
        args = tuple(fields(a) if hasattr(a, "_fields") else a for a in args)
        with self.cond:
            self.events.append(Event(name, args, threading.get_ident()))
            self.cond.notify_all()

    def named(self, name):
        with self.cond:
            return [e for e in self.events if e.name == name]

    def wait(self, predicate, timeout=5.0):
        """The events so far once `predicate(events)` holds; fails the test after `timeout`."""
        with self.cond:
            ok = self.cond.wait_for(lambda: predicate(self.events), timeout)
            events = list(self.events)
        assert ok, f"timed out; events: {[e.name for e in events]}"
        return events

    def wait_count(self, name, count=1, timeout=5.0):
        self.wait(lambda ev: sum(e.name == name for e in ev) >= count, timeout)
        return self.named(name)


def _spi_class(base):
    def make(name):
        def callback(self, *args):
            self.recorder.add(name, args)
        callback.__name__ = name
        return callback

    namespace = {n: make(n) for n in dir(base) if n.startswith("On")}

    def __init__(self, recorder):
        base.__init__(self)
        self.recorder = recorder

    namespace["__init__"] = __init__
    return type("Recording" + base.__name__, (base,), namespace)


TraderSpi = _spi_class(td.CThostFtdcTraderSpi)
MdSpi = _spi_class(md.CThostFtdcMdSpi)


class TraderClient:
    """A trading client written straight against the trader binding."""

    def __init__(self, fronts, connect=True):
        self.rec = Recorder()
        self.api = td.CThostFtdcTraderApi.CreateFtdcTraderApi("")
        for front in [fronts] if isinstance(fronts, str) else fronts:
            self.api.RegisterFront(front)
        self.api.RegisterSpi(TraderSpi(self.rec))
        self.api.SubscribePrivateTopic(td.THOST_TERT_QUICK)
        self.api.SubscribePublicTopic(td.THOST_TERT_QUICK)
        self._ids = itertools.count(1)
        self.api.Init()
        if connect:
            self.rec.wait_count("OnFrontConnected")

    def send(self, name, **values):
        """Send request `name` with a new structure holding `values`; returns (code, request number)."""
        struct = getattr(td, td.REQUESTS[name])()
        for k, v in values.items():
            setattr(struct, k, v)
        rid = next(self._ids)
        return getattr(self.api, name)(struct, rid), rid

    def answers(self, name, rid, timeout=5.0):
        """The answers of callback `name` to request `rid`, once the last one has arrived."""
        def done(events):
            return any(e.name == name and e.args[2] == rid and e.args[3] for e in events)
        events = self.rec.wait(done, timeout)
        return [e for e in events if e.name == name and e.args[2] == rid]

    def ask(self, name, **values):
        """Send a request and return the structures (field dicts, or None) of its answers."""
        code, rid = self.send(name, **values)
        assert code == 0
        return [e.args[0] for e in self.answers("OnRsp" + name[3:], rid)]

    def login(self, user=USER, password=PASSWORD):
        code, rid = self.send("ReqAuthenticate", BrokerID=BROKER_ID, UserID=user, AppID=APP_ID, AuthCode=AUTH_CODE)
        assert code == 0
        auth = self.answers("OnRspAuthenticate", rid)[-1]
        assert auth.args[1]["ErrorID"] == 0, auth.args[1]
        code, rid = self.send("ReqUserLogin", BrokerID=BROKER_ID, UserID=user, Password=password)
        assert code == 0
        return self.answers("OnRspUserLogin", rid)[-1]

    def order(self, instrument, direction, offset, volume, price=None, tc=None, vc=None, ref=None, **extra):
        values = dict(BrokerID=BROKER_ID, InvestorID=USER, UserID=USER, InstrumentID=instrument,
                      Direction=direction, CombOffsetFlag=offset, CombHedgeFlag="1", VolumeTotalOriginal=volume,
                      ContingentCondition=td.THOST_FTDC_CC_Immediately,
                      ForceCloseReason=td.THOST_FTDC_FCC_NotForceClose, MinVolume=1)
        if price is None:
            values.update(OrderPriceType=td.THOST_FTDC_OPT_AnyPrice, LimitPrice=0.0,
                          TimeCondition=tc or td.THOST_FTDC_TC_IOC, VolumeCondition=vc or td.THOST_FTDC_VC_CV)
        else:
            values.update(OrderPriceType=td.THOST_FTDC_OPT_LimitPrice, LimitPrice=float(price),
                          TimeCondition=tc or td.THOST_FTDC_TC_GFD, VolumeCondition=vc or td.THOST_FTDC_VC_AV)
        if ref is not None:
            values["OrderRef"] = str(ref)
        values.update(extra)
        code, rid = self.send("ReqOrderInsert", **values)
        assert code == 0
        return rid

    def order_returns(self, ref, count=1, timeout=5.0):
        """The OnRtnOrder structures of this session's order `ref`, once `count` have arrived."""
        def mine(events):
            return [e.args[0] for e in events if e.name == "OnRtnOrder" and e.args[0]["OrderRef"] == str(ref)
                    and e.args[0]["SessionID"] == self.session_id]
        self.rec.wait(lambda ev: len(mine(ev)) >= count, timeout)
        return mine(self.rec.events)

    def release(self):
        self.api.Release()


class MdClient:
    def __init__(self, front):
        self.rec = Recorder()
        self.api = md.CThostFtdcMdApi.CreateFtdcMdApi("", False, False)
        self.api.RegisterFront(front)
        self.api.RegisterSpi(MdSpi(self.rec))
        self.api.Init()
        self.rec.wait_count("OnFrontConnected")

    def login(self, user=USER, password=PASSWORD):
        f = md.CThostFtdcReqUserLoginField()
        f.BrokerID, f.UserID, f.Password = BROKER_ID, user, password
        assert self.api.ReqUserLogin(f, 1) == 0
        return self.rec.wait_count("OnRspUserLogin")[-1]

    def release(self):
        self.api.Release()
