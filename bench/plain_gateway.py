"""A plain-Python trading gateway of the usual event-driven design, written as
carefully as plain Python allows: the comparator of the live benches.

The bindings' callback threads (trading and market data) and a 1 s timer put
`(type, data)` events on one `queue.Queue`; one event thread calls the
handlers registered per type. Its books are dicts: ticks, contracts, orders
with a dict of the active ones, trades, positions kept from the trades and
replaced by each position answer, and the account. Queries go out one at a
time, the next when the last answer of the one before has come, and after
the login at the timer's pace. `insert_order` runs a light risk check
(instrument known, volume and price positive, funds not negative) and sends;
it has none of the session's price-limit, tick, band, self-trade or funds
checks, no snapshots, no daily log and no marking of positions and account.

A structure becomes a dict by reading its fields, whose names are listed once
per structure class (the capitalised attributes of a binding's structure).
"""

import queue
import threading
import time

FINISHED = ("0", "5")  # all traded, cancelled


class _Fields:
    """The field names of each structure class, read once per class."""

    def __init__(self):
        self.names = {}

    def dict_of(self, struct):
        if struct is None:
            return None
        cls = type(struct)
        names = self.names.get(cls)
        if names is None:
            names = self.names[cls] = tuple(n for n in dir(cls) if n[:1].isupper())
        return {n: getattr(struct, n) for n in names}


def _spi_classes(td, md):
    fields = _Fields()
    dict_of = fields.dict_of

    class TdSpi(td.CThostFtdcTraderSpi):
        def __init__(self, put):
            super().__init__()
            self.put = put

        def OnFrontConnected(self):
            self.put(("td_connected", None))

        def OnFrontDisconnected(self, nReason):
            self.put(("td_disconnected", nReason))

        def _answer(kind):
            def answer(self, p, info, rid, last):
                self.put((kind, (dict_of(p), dict_of(info), last)))
            return answer

        OnRspAuthenticate = _answer("authenticated")
        OnRspUserLogin = _answer("logged_in")
        OnRspSettlementInfoConfirm = _answer("confirmed")
        OnRspQryInstrument = _answer("qry_instrument")
        OnRspQryOrder = _answer("qry_order")
        OnRspQryTrade = _answer("qry_trade")
        OnRspQryInvestorPosition = _answer("qry_position")
        OnRspQryTradingAccount = _answer("qry_account")
        OnRspOrderInsert = _answer("insert_refused")
        OnRspOrderAction = _answer("action_refused")
        del _answer

        def OnRtnOrder(self, p):
            self.put(("order", dict_of(p)))

        def OnRtnTrade(self, p):
            self.put(("trade", dict_of(p)))

        def OnErrRtnOrderInsert(self, p, info):
            self.put(("insert_refused", (dict_of(p), dict_of(info), True)))

    class MdSpi(md.CThostFtdcMdSpi):
        def __init__(self, put):
            super().__init__()
            self.put = put

        def OnFrontConnected(self):
            self.put(("md_connected", None))

        def OnRspUserLogin(self, p, info, rid, last):
            if info is None or info.ErrorID == 0:
                self.put(("md_logged_in", None))

        def OnRtnDepthMarketData(self, p):
            self.put(("tick", dict_of(p)))

    return TdSpi, MdSpi


class PlainGateway:
    """Connects both fronts and logs in on construction; `ready` is set once the login's queries are answered.
    `on_tick`, `on_order` and `on_trade` are the client's handlers, called on the event thread."""

    def __init__(self, broker_id, user_id, password, app_id, auth_code, trade_front, md_front, flow_dir,
                 on_tick=None, on_order=None, on_trade=None):
        from orvane.libs import thostmduserapi as md
        from orvane.libs import thosttraderapi as td
        self.td, self.md = td, md
        self.broker_id, self.user_id, self.password = broker_id, user_id, password
        self.app_id, self.auth_code = app_id, auth_code
        self.on_tick, self.on_order, self.on_trade = on_tick, on_order, on_trade
        self.events = queue.Queue()
        self.ticks, self.contracts, self.orders, self.active, self.trades = {}, {}, {}, {}, {}
        self.positions = {}  # instrument -> [long, short]
        self.account = {}
        self.ready = threading.Event()
        self.subscribed = ()
        self.md_ready = False
        self.front_id = self.session_id = 0
        self.order_ref = 0
        self.ref_lock = threading.Lock()
        self.request_id = 0
        self.queries = []  # (request name, structure) waiting
        self.in_flight = None
        self.position_asked = False
        self.stopped = False
        self.handlers = {}
        for kind, handler in (("td_connected", self._connected), ("authenticated", self._authenticated),
                              ("logged_in", self._logged_in), ("confirmed", self._confirmed),
                              ("qry_instrument", self._instrument), ("qry_order", self._queried_order),
                              ("qry_trade", self._queried_trade), ("qry_position", self._queried_position),
                              ("qry_account", self._queried_account), ("order", self._order),
                              ("trade", self._trade), ("tick", self._tick), ("timer", self._timer),
                              ("md_connected", self._md_connected), ("md_logged_in", self._md_logged_in),
                              ("insert_refused", self._refused), ("subscribe", self._subscribe)):
            self.handlers.setdefault(kind, []).append(handler)
        self.event_thread = threading.Thread(target=self._run, name="gateway-events", daemon=True)
        self.timer_thread = threading.Thread(target=self._tick_timer, name="gateway-timer", daemon=True)
        self.event_thread.start()
        self.timer_thread.start()
        TdSpi, MdSpi = _spi_classes(td, md)
        put = self.events.put
        self.td_spi, self.md_spi = TdSpi(put), MdSpi(put)
        self.td_api = td.CThostFtdcTraderApi.CreateFtdcTraderApi(flow_dir + "/td")
        self.td_api.RegisterSpi(self.td_spi)
        self.td_api.RegisterFront(trade_front)
        self.td_api.SubscribePrivateTopic(2)
        self.td_api.SubscribePublicTopic(2)
        self.md_api = md.CThostFtdcMdApi.CreateFtdcMdApi(flow_dir + "/md")
        self.md_api.RegisterSpi(self.md_spi)
        self.md_api.RegisterFront(md_front)
        self.td_api.Init()
        self.md_api.Init()

    # -- the event thread ----------------------------------------------------
    def _run(self):
        get, handlers = self.events.get, self.handlers
        while True:
            kind, data = get()
            if kind == "stop":
                return
            for handler in handlers.get(kind, ()):
                handler(data)

    def _tick_timer(self):
        while not self.stopped:
            time.sleep(1.0)
            self.events.put(("timer", None))

    def _next_id(self):
        self.request_id += 1
        return self.request_id

    def _struct(self, name, **fields):
        s = getattr(self.td, name)()
        for k, v in fields.items():
            setattr(s, k, v)
        return s

    def _query(self, name, struct):
        self.queries.append((name, struct))
        if self.in_flight is None and not self.ready.is_set():
            self._send_query()

    def _send_query(self):
        if self.in_flight is not None or not self.queries:
            return
        name, struct = self.queries.pop(0)
        if getattr(self.td_api, name)(struct, self._next_id()) == 0:
            self.in_flight = name
        else:
            self.queries.insert(0, (name, struct))  # flow control: the timer tries again

    def _answered(self, last):
        if last:
            self.in_flight = None
            if not self.ready.is_set():
                self._send_query()

    def _timer(self, _):
        self._send_query()

    # -- the login -----------------------------------------------------------
    def _connected(self, _):
        self.td_api.ReqAuthenticate(self._struct("CThostFtdcReqAuthenticateField", BrokerID=self.broker_id,
                                                 UserID=self.user_id, AppID=self.app_id,
                                                 AuthCode=self.auth_code), self._next_id())

    def _authenticated(self, data):
        self.td_api.ReqUserLogin(self._struct("CThostFtdcReqUserLoginField", BrokerID=self.broker_id,
                                              UserID=self.user_id, Password=self.password), self._next_id())

    def _logged_in(self, data):
        login = data[0]
        self.front_id, self.session_id = login["FrontID"], login["SessionID"]
        with self.ref_lock:
            self.order_ref = max(self.order_ref, int(login["MaxOrderRef"] or 0))
        self.td_api.ReqSettlementInfoConfirm(self._struct(
            "CThostFtdcSettlementInfoConfirmField", BrokerID=self.broker_id, InvestorID=self.user_id),
            self._next_id())

    def _confirmed(self, data):
        self.orders.clear()
        self.active.clear()
        self.trades.clear()
        who = dict(BrokerID=self.broker_id, InvestorID=self.user_id)
        if not self.contracts:
            self._query("ReqQryInstrument", self._struct("CThostFtdcQryInstrumentField"))
        self._query("ReqQryOrder", self._struct("CThostFtdcQryOrderField", **who))
        self._query("ReqQryTrade", self._struct("CThostFtdcQryTradeField", **who))
        self._query("ReqQryInvestorPosition", self._struct("CThostFtdcQryInvestorPositionField", **who))
        self._query("ReqQryTradingAccount", self._struct("CThostFtdcQryTradingAccountField", **who))

    def _instrument(self, data):
        record, _, last = data
        if record is not None:
            self.contracts[record["InstrumentID"]] = record
        self._answered(last)

    def _order_id(self, o):
        return f"{o['FrontID']}_{o['SessionID']}_{o['OrderRef']}"

    def _keep_order(self, o):
        order_id = self._order_id(o)
        self.orders[order_id] = o
        if o["OrderStatus"] in FINISHED:
            self.active.pop(order_id, None)
        else:
            self.active[order_id] = o
        return order_id

    def _queried_order(self, data):
        record, _, last = data
        if record is not None:
            self._keep_order(record)
        self._answered(last)

    def _trade_key(self, t):
        return f"{t['ExchangeID']}_{t['OrderSysID']}_{t['TradeID']}"

    def _queried_trade(self, data):
        record, _, last = data
        if record is not None:
            self.trades[self._trade_key(record)] = record
        self._answered(last)

    def _queried_position(self, data):
        record, _, last = data
        if self.position_asked is not None:  # the first answer of a query replaces what the trades kept
            self.positions.clear()
            self.position_asked = None
        if record is not None:
            side = self.positions.setdefault(record["InstrumentID"], [0, 0])
            side[0 if record["PosiDirection"] == "2" else 1] += record["Position"]
        if last:
            self.position_asked = False
        self._answered(last)

    def _queried_account(self, data):
        record, _, last = data
        if record is not None:
            self.account = record
        self._answered(last)
        if last and not self.ready.is_set():
            self.ready.set()

    # -- market data ---------------------------------------------------------
    def _md_connected(self, _):
        login = self.md.CThostFtdcReqUserLoginField()
        login.BrokerID, login.UserID, login.Password = self.broker_id, self.user_id, self.password
        self.md_api.ReqUserLogin(login, self._next_id())

    def _md_logged_in(self, _):
        self.md_ready = True
        if self.subscribed:
            self.md_api.SubscribeMarketData(list(self.subscribed), len(self.subscribed))

    def _subscribe(self, instruments):
        self.subscribed = tuple(instruments)
        if self.md_ready:
            self.md_api.SubscribeMarketData(list(self.subscribed), len(self.subscribed))

    def subscribe(self, instruments):
        """Subscribes the quotes of `instruments` now, or at the market-data login."""
        self.events.put(("subscribe", tuple(instruments)))

    def _tick(self, tick):
        self.ticks[tick["InstrumentID"]] = tick
        if self.on_tick is not None:
            self.on_tick(tick)

    # -- orders and trades ---------------------------------------------------
    def _order(self, o):
        self._keep_order(o)
        if self.on_order is not None:
            self.on_order(o)

    def _refused(self, data):
        record = data[0]
        if record is not None:
            order_id = f"{self.front_id}_{self.session_id}_{record['OrderRef']}"
            o = self.orders.get(order_id)
            if o is not None:
                o["OrderStatus"] = "5"
                self.active.pop(order_id, None)

    def _trade(self, t):
        self.trades[self._trade_key(t)] = t
        side = self.positions.setdefault(t["InstrumentID"], [0, 0])
        long_side = (t["Direction"] == "0") == (t["OffsetFlag"] == "0")
        side[0 if long_side else 1] += t["Volume"] if t["OffsetFlag"] == "0" else -t["Volume"]
        if not self.position_asked:
            self.position_asked = True
            self.queries.append(("ReqQryInvestorPosition", self._struct(
                "CThostFtdcQryInvestorPositionField", BrokerID=self.broker_id, InvestorID=self.user_id)))
        if self.on_trade is not None:
            self.on_trade(t)

    def insert_order(self, instrument, exchange, direction, offset, price, volume):
        """Sends a limit order (GFD) after a light risk check; its order id, or None when the check refuses
        it or the binding does not send it."""
        if instrument not in self.contracts or volume <= 0 or not price > 0.0:
            return None
        if self.account.get("Available", 0.0) < 0.0:
            return None
        with self.ref_lock:
            self.order_ref += 1
            ref = str(self.order_ref)
        field = self.td.CThostFtdcInputOrderField()
        field.BrokerID = self.broker_id
        field.InvestorID = self.user_id
        field.UserID = self.user_id
        field.InstrumentID = instrument
        field.ExchangeID = exchange
        field.OrderRef = ref
        field.OrderPriceType = "2"
        field.Direction = direction
        field.CombOffsetFlag = offset
        field.CombHedgeFlag = "1"
        field.LimitPrice = price
        field.VolumeTotalOriginal = volume
        field.TimeCondition = "3"
        field.VolumeCondition = "1"
        field.MinVolume = 1
        field.ContingentCondition = "1"
        field.ForceCloseReason = "0"
        order_id = f"{self.front_id}_{self.session_id}_{ref}"
        record = {"InstrumentID": instrument, "ExchangeID": exchange, "OrderRef": ref, "Direction": direction,
                  "CombOffsetFlag": offset, "LimitPrice": price, "VolumeTotalOriginal": volume,
                  "OrderStatus": "a", "VolumeTraded": 0}
        self.orders[order_id] = record
        self.active[order_id] = record
        if self.td_api.ReqOrderInsert(field, self._next_id()) != 0:
            self.orders.pop(order_id, None)
            self.active.pop(order_id, None)
            return None
        return order_id

    def release(self):
        self.stopped = True
        self.events.put(("stop", None))
        for api in (self.md_api, self.td_api):
            try:
                api.Release()
            except Exception:
                pass
