"""Connection life of the bindings: reconnection, fronts that are down or silent, Release."""

import socket
import time

from orvane.libs import thosttraderapi as td

from .clients import BROKER_ID, USER, MdClient, TraderClient


def _connects(events):
    return [e.name for e in events if e.name in ("OnFrontConnected", "OnFrontDisconnected")]


def test_disconnect_then_reconnect_by_itself(fresh_broker, make_client):
    c = make_client(fresh_broker)
    old_session = c.session_id
    fresh_broker.disconnect(reason=8193)
    events = c.rec.wait(lambda ev: _connects(ev)[-2:] == ["OnFrontDisconnected", "OnFrontConnected"])
    assert [e.args for e in events if e.name == "OnFrontDisconnected"] == [(8193,)]
    # a new session after logging in again
    assert c.login().args[0]["SessionID"] != old_session


def test_each_failed_attempt_reports_a_disconnection(fresh_broker):
    c = TraderClient(fresh_broker.trade_front)
    try:
        fresh_broker.front_down("td")
        c.rec.wait(lambda ev: _connects(ev).count("OnFrontDisconnected") >= 3, timeout=5)
        code, _ = c.send("ReqQryTradingAccount", BrokerID=BROKER_ID, InvestorID=USER)
        assert code == -1  # not connected
        fresh_broker.front_up("td")
        c.rec.wait(lambda ev: _connects(ev)[-1] == "OnFrontConnected", timeout=5)
        assert _connects(c.rec.events)[0] == "OnFrontConnected"
    finally:
        c.release()


def test_silent_front_accepts_tcp_but_never_connects(fresh_broker):
    fresh_broker.set_fault("never_connect", ["td"])
    host, port = fresh_broker.trade_front[len("tcp://"):].split(":")
    socket.create_connection((host, int(port)), timeout=1).close()  # a latency probe succeeds
    c = TraderClient(fresh_broker.trade_front, connect=False)
    try:
        time.sleep(0.5)
        assert not c.rec.named("OnFrontConnected")
        fresh_broker.clear_fault("never_connect")
        fresh_broker.disconnect()
        c.rec.wait_count("OnFrontConnected")
    finally:
        c.release()


def test_first_reachable_front_is_used(fresh_broker, closed_port):
    c = TraderClient([f"tcp://127.0.0.1:{closed_port}", fresh_broker.trade_front])
    try:
        assert not c.rec.named("OnFrontDisconnected")  # the refused front is passed over
        info = c.api.GetFrontInfo(td.CThostFtdcFrontInfoField())
        assert info.FrontAddr == fresh_broker.trade_front and (info.FTDPkgFreq, info.QryFreq) == (7, 6)
    finally:
        c.release()


def test_no_callback_after_release(fresh_broker):
    c = TraderClient(fresh_broker.trade_front)
    md = MdClient(fresh_broker.md_front)
    md.login()
    c.login()
    c.release()
    md.release()
    count, md_count = len(c.rec.events), len(md.rec.events)
    fresh_broker.disconnect()
    fresh_broker.push_quote({"InstrumentID": "rb2705", "LastPrice": 3501.0})
    time.sleep(0.5)
    assert len(c.rec.events) == count and len(md.rec.events) == md_count
    assert c.send("ReqQryTradingAccount")[0] == -1
    assert c.api.Join() == 0  # the library thread has ended


def test_drop_after_requests(fresh_broker, make_client):
    c = make_client(fresh_broker)
    fresh_broker.set_fault("drop_after_requests", {"count": 2, "reason": 4098})
    c.send("ReqQryTradingAccount")
    c.send("ReqQryTradingAccount")
    events = c.rec.wait(lambda ev: "OnFrontDisconnected" in _connects(ev) and _connects(ev)[-1] == "OnFrontConnected")
    assert [e.args for e in events if e.name == "OnFrontDisconnected"] == [(4098,)]
    assert len([e for e in events if e.name == "OnRspQryTradingAccount"]) == 1
    c.login()
    assert c.ask("ReqQryTradingAccount")[0]["AccountID"] == USER  # the fault was used up


def test_drop_at_a_named_request(fresh_broker, make_client):
    c = make_client(fresh_broker)
    c.ask("ReqSettlementInfoConfirm", BrokerID=BROKER_ID, InvestorID=USER)
    fresh_broker.set_fault("drop_after_requests", {"count": 2, "request": "ReqOrderInsert"})
    c.send("ReqQryTradingAccount")  # not counted
    c.order("rb2705", "0", "0", 1, price=3300.0, ref=1)
    c.order("rb2705", "0", "0", 1, price=3300.0, ref=2)  # recorded, discarded, and the line drops
    events = c.rec.wait(lambda ev: "OnFrontDisconnected" in _connects(ev))
    assert len([e for e in events if e.name == "OnRspQryTradingAccount"]) == 1
    assert [o["OrderRef"] for o in fresh_broker.orders() if o["SessionID"] == c.session_id] == ["1"]
    assert len(fresh_broker.requests_named("ReqOrderInsert")) == 2


def test_a_connection_to_itself_is_no_front(monkeypatch):
    """A connection whose local port is the one it dials (a port nobody
    listens on) is refused, not taken for a front."""
    from orvane.libs import _ctp_session

    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    sized = _ctp_session.size_buffers

    def sized_and_bound_to_the_port(sock):  # as the system may pick it
        sized(sock)
        sock.bind(("127.0.0.1", port))

    monkeypatch.setattr(_ctp_session, "size_buffers", sized_and_bound_to_the_port)
    try:
        _ctp_session.open_connection("127.0.0.1", port, 1.0).close()
        raised = None
    except OSError as e:
        raised = e
    assert isinstance(raised, ConnectionRefusedError)


def test_a_front_that_is_down_keeps_its_port(fresh_broker):
    """While a front is down its port stays taken: connects are refused and no
    other socket can bind it; the front listens there again when it comes up."""
    host, port = fresh_broker.trade_front.removeprefix("tcp://").rsplit(":", 1)
    address = (host, int(port))
    fresh_broker.front_down("td")
    try:
        for attempt in ("connect", "bind"):
            sock = socket.socket()
            try:
                if attempt == "connect":
                    sock.settimeout(2.0)
                    sock.connect(address)
                else:
                    sock.bind(address)
                outcome = None
            except OSError as e:
                outcome = type(e)
            finally:
                sock.close()
            assert outcome is (ConnectionRefusedError if attempt == "connect" else OSError), attempt
    finally:
        fresh_broker.front_up("td")
    with socket.create_connection(address, timeout=2.0):
        pass
