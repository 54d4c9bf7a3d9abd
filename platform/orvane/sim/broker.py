"""SimBroker: the simulated CTP broker that tests and demos run."""

import copy
import itertools
import threading

from orvane.libs import _ctp_wire as wire

from . import errors
from . import scenario as scenario_mod
from .books import Books
from .comb_actions import CombActionEngine
from .delivery import HeldReturn, Outbox, ReturnHold, S
from .faults import Faults
from .market import QuoteBook, combination_legs
from .matching import OrderEngine
from .md_front import MdFront
from .request_log import RequestLog
from .server import Connection, FrontServer
from .trade_front import TradeFront
from .walk import MarketWalk

CFG_ACK_TIMEOUT = 2.0


class SimBroker:
    """A simulated broker with a trade front and a market-data front on loopback TCP.

    `scenario` is a dict or the path of a JSON file (format: the package documentation).
    """

    def __init__(self, scenario=None):
        self.lock = threading.RLock()
        try:
            self._build_world(scenario)
        except scenario_mod.ScenarioError:
            raise
        except (TypeError, ValueError) as e:
            # A record value of the wrong type: refused now, not inside a request later.
            raise scenario_mod.ScenarioError(f"scenario value of the wrong type: {e}") from None
        self.request_log = RequestLog()
        self.confirmed = set()
        self._trade = TradeFront(self)
        self._md = MdFront(self)
        self._servers = {"td": FrontServer(self, "td"), "md": FrontServer(self, "md")}
        self._conns = {}
        self._conn_ids = itertools.count(1)
        self._session_ids = itertools.count(1001)
        self._cfg_seq = itertools.count(1)
        self._holds = []
        self._timers = {}  # Outbox -> the timer that sends it, in the order delayed
        self._walks = []
        self._started = False

    def _build_world(self, scenario):
        self.scenario = scenario_mod.load(scenario)
        sc = self.scenario
        self.market = QuoteBook(sc["trading_day"], {})
        self.books = Books(sc, self.market)
        self.market._instruments = self.books.instruments
        for q in sc["quotes"]:
            self.market.update(q)
        self.faults = Faults(sc["faults"])
        self.order_engine = OrderEngine(self.books, self.market)
        self.comb_actions = CombActionEngine(self.books)
        self.comb_legs = self._comb_legs(sc)

    @staticmethod
    def _comb_legs(sc):
        if sc["comb_legs"]:
            return [scenario_mod.full("CThostFtdcCombLegField", c) for c in sc["comb_legs"]]
        legs = []
        for ins in sc["instruments"]:
            pair = combination_legs(ins["InstrumentID"]) if ins["ProductClass"] == "3" else None
            if pair:
                for leg_id, (leg, direction) in enumerate(zip(pair, ("0", "1"))):
                    legs.append(scenario_mod.full("CThostFtdcCombLegField", {
                        "CombInstrumentID": ins["InstrumentID"], "LegID": leg_id, "LegInstrumentID": leg,
                        "Direction": direction, "LegMultiple": 1, "ImplyLevel": 0}))
        return legs

    # --- life cycle --------------------------------------------------------
    def start(self, host="127.0.0.1", trade_port=0, md_port=0):
        """Listen on both fronts (ports 0: chosen by the system); returns the broker."""
        if self._started:
            return self
        self._servers["td"].host = self._servers["md"].host = host
        self._servers["td"].port = trade_port
        self._servers["md"].port = md_port
        self._servers["td"].start()
        try:
            self._servers["md"].start()
        except OSError:
            self._servers["td"].stop_listening()
            raise
        self._started = True
        return self

    def stop(self):
        """Close both fronts and every connection, and end the broker's threads."""
        with self.lock:
            walks, self._walks = self._walks, []
        for walk in walks:
            walk.stop()
        for server in self._servers.values():
            server.stop_listening()
        with self.lock:
            conns = list(self._conns.values())
            timers = list(self._timers.values())
            self._timers.clear()
        for t in timers:
            t.cancel()
        for c in conns:
            c.close()
        for c in conns:
            c.join(2.0)
        self._started = False

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    @property
    def trade_front(self):
        return self._servers["td"].address

    @property
    def md_front(self):
        return self._servers["md"].address

    # --- controls ----------------------------------------------------------
    def push_quote(self, fields):
        """Merge a depth quote over the instrument's last one, send it to subscribers, match resting orders."""
        with self.lock:
            quote = self.market.update(dict(fields))
            out = Outbox()
            self._md.publish(quote, out)
            self.order_engine.on_quote(quote["InstrumentID"], out)
            self._deliver_now(out)
            return dict(quote)

    def walk(self, rate, seed=0, instruments=None):
        """Move the quoted instruments (or the given ones) `rate` times a second each, by a random walk
        from `seed` (orvane.sim.walk); returns the walk, whose `stop()` ends it, as the broker's `stop()`
        does. An instrument walks in one walk at a time: one already walking is refused (ValueError)."""
        with self.lock:
            walk = MarketWalk(self.market.quotes, self.books.instruments, rate, seed, instruments)
            self._walks = [w for w in self._walks if w.running]
            walking = {iid for w in self._walks for iid in w.instruments}
            taken = [iid for iid in walk.instruments if iid in walking]
            if taken:  # two walks of one instrument would push two paths in turn
                raise ValueError(f"already walking: {', '.join(taken)}")
            self._walks.append(walk)
            return walk.start(self)

    def notify(self, callback, struct_name, fields, rsp_info=None):
        """Send an unasked return (OnRtnTradingNotice, OnRtnBulletin, OnRtnInstrumentStatus, ...) to every
        logged-in trade session. With `rsp_info` ({ErrorID, ErrorMsg}) a CThostFtdcRspInfoField holding it
        is the callback's second argument, as error returns (OnErrRtnCombActionInsert, ...) carry it."""
        with self.lock:
            out = Outbox()
            args = [S(struct_name, scenario_mod.full(struct_name, fields))]
            if rsp_info is not None:
                args.append(errors.rsp_info(rsp_info))
            out.private(callback, *args)
            self._deliver_now(out)

    def disconnect(self, reason=4097, front=None):
        """Drop every connected client (of one front, "td" or "md", when given); they reconnect by themselves."""
        with self.lock:
            for conn in list(self._conns.values()):
                if front in (None, conn.front_kind):
                    conn.drop(reason)

    def front_down(self, front=None):
        """Stop listening and drop the clients: connection attempts fail until `front_up`."""
        for kind in ("td", "md") if front is None else (front,):
            self._servers[kind].stop_listening(keep_port=True)
        self.disconnect(4097, front)

    def front_up(self, front=None):
        """Listen again, on the same port as before."""
        for kind in ("td", "md") if front is None else (front,):
            if not self._servers[kind].listening:
                self._servers[kind].start()

    def set_fault(self, name, value):
        """Set one fault (names and values: the package documentation)."""
        with self.lock:
            self.faults.set(name, value)
        if name == "send_codes":
            self._push_client_cfg()

    def clear_fault(self, name=None):
        """Clear one fault, or all of them."""
        with self.lock:
            had_codes = "send_codes" in self.faults.values
            self.faults.clear(name)
        if had_codes and name in (None, "send_codes"):
            self._push_client_cfg()

    def deliver_delayed(self):
        """Send now what the `delays` fault still holds back, in the order it was delayed; returns how many
        requests' answers and returns were sent."""
        with self.lock:
            waiting = list(self._timers.items())
            self._timers.clear()
            for out, timer in waiting:
                timer.cancel()
                self._deliver_now(out)
        return len(waiting)

    def hold_returns(self, instrument=None):
        """Catch the order and trade returns of orders (of `instrument`) until the hold is released."""
        hold = ReturnHold(self, instrument)
        with self.lock:
            self._holds.append(hold)
        return hold

    # --- inspection --------------------------------------------------------
    @property
    def requests(self):
        """Every request received so far, oldest first."""
        return self.request_log.all()

    def requests_named(self, name):
        return self.request_log.named(name)

    def wait_for_request(self, name, count=1, timeout=5.0):
        return self.request_log.wait(name, count, timeout)

    def clear_requests(self):
        self.request_log.clear()

    def account(self):
        with self.lock:
            return self.books.account()

    def positions(self):
        with self.lock:
            return self.books.positions()

    def position_details(self):
        with self.lock:
            self.books.mark_details()
            return [dict(d) for d in self.books.details.values()]

    def combine_details(self):
        with self.lock:
            return [dict(c) for c in self.books.combines.values()]

    def orders(self):
        with self.lock:
            return [dict(o.fields) for o in self.books.orders]

    def trades(self):
        with self.lock:
            return [dict(t) for t in self.books.trades]

    def quote(self, instrument_id):
        with self.lock:
            q = self.market.get(instrument_id)
            return dict(q) if q is not None else None

    def sessions(self):
        """The connections now open: id, front, user, logged in, FrontID, SessionID."""
        with self.lock:
            return [{"conn_id": c.id, "front": c.front_kind, "user_id": c.user_id, "logged_in": c.logged_in,
                     "FrontID": c.front_id, "SessionID": c.session_id} for c in self._conns.values()]

    # --- connections (called by the front servers) ---------------------------
    def _new_connection(self, server, sock):
        with self.lock:
            conn = Connection(server, sock, next(self._conn_ids))
            conn.silent = False
            self._conns[conn.id] = conn
        return conn

    def _on_connect(self, conn):
        with self.lock:
            if self.faults.silent(conn.front_kind):
                conn.silent = True
                return
            conn.send({"t": "hello", "trading_day": self.books.day, "front_info": dict(self.scenario["front_info"]),
                       "cfg": copy.deepcopy(self.faults.client_cfg())})
            conn.handshaken = True

    def _on_disconnect(self, conn):
        with self.lock:
            self._conns.pop(conn.id, None)
            conn.logged_in = False

    def _on_message(self, conn, msg):
        if conn.silent:
            return
        kind = msg.get("t")
        if kind == "cfg_ack":
            ev = conn.cfg_acks.pop(msg.get("seq"), None)
            if ev is not None:
                ev.set()
            return
        if kind not in ("req", "sub"):
            return
        with self.lock:
            name = msg.get("name", "")
            if kind == "req":
                fields, request_id = dict(msg.get("s") or {}), int(msg.get("id", 0))
            else:
                fields, request_id = {"InstrumentIDs": list(msg.get("ids", []))}, 0
            self.request_log.record(name, fields, request_id, conn)
            reason = self.faults.take_drop(conn.front_kind, name)
            if reason is not None:
                conn.drop(reason)
                return
            out = Outbox(conn)
            if conn.front_kind == "td":
                if kind == "req":
                    self._trade.handle(conn, name, request_id, fields, out)
            elif kind == "req":
                self._md.handle(conn, name, request_id, fields, out)
            else:
                self._md.subscription(conn, name, fields["InstrumentIDs"], out)
            delay = self.faults.delay(name)
            if delay > 0:
                timer = threading.Timer(delay, self._deliver_later, (out,))
                timer.daemon = True
                self._timers[out] = timer
                timer.start()
            else:
                self._deliver_now(out)

    def log_in(self, conn, user_id, product_info):
        conn.logged_in = True
        conn.user_id = user_id
        conn.product_info = product_info
        conn.front_id = self.scenario["front_id"]
        conn.session_id = next(self._session_ids)

    def log_out(self, conn):
        conn.logged_in = False

    def connections(self, kind):
        return [c for c in self._conns.values() if c.front_kind == kind and not c.closed]

    # --- delivery ----------------------------------------------------------
    def _deliver_later(self, out):
        with self.lock:
            if self._timers.pop(out, None) is not None:  # not sent early by deliver_delayed
                self._deliver_now(out)

    def _deliver_now(self, out):
        with self.lock:
            for targets, name, args, instrument in out.items:
                if targets == "private":
                    targets = [c for c in self.connections("td") if c.logged_in]
                hold = next((h for h in self._holds if h.catches(name, instrument)), None)
                if hold is not None:
                    hold.add(HeldReturn(name, args, targets))
                    continue
                data = wire.encode({"t": "cb", "name": name, "a": args})
                for c in targets:
                    c.enqueue(data)

    def _release_hold(self, hold, order):
        with self.lock:
            hold.open = False
            if hold in self._holds:
                self._holds.remove(hold)
            items = list(hold.items)
            chosen = items if order is None else [items[i] for i in order]
            for item in chosen:
                data = wire.encode({"t": "cb", "name": item.name, "a": item.args})
                for c in item.targets:
                    c.enqueue(data)

    def _push_client_cfg(self):
        with self.lock:
            cfg = copy.deepcopy(self.faults.client_cfg())
            waits = []
            for conn in self._conns.values():
                if conn.handshaken and not conn.closed:
                    seq = next(self._cfg_seq)
                    ev = threading.Event()
                    conn.cfg_acks[seq] = ev
                    conn.send({"t": "cfg", "cfg": cfg, "seq": seq})
                    waits.append(ev)
        for ev in waits:
            ev.wait(CFG_ACK_TIMEOUT)
