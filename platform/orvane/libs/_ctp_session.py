"""The client library's own thread: connection to a front, reconnection, callbacks.

One `ApiSession` backs one trader or market-data API object. After `start` its
thread connects to the first registered front that accepts a TCP connection,
waits for the front's greeting and calls `OnFrontConnected`; it then reads the
front's messages and calls the callbacks, one at a time and in the order the
front sent them. When the connection drops it calls `OnFrontDisconnected(reason)`
and tries again every `RECONNECT_INTERVAL` seconds, calling `OnFrontDisconnected`
once more for each failed attempt. After `release` no callback is started again.

The three timings are module settings that tests may lower.
"""

import errno
import socket
import sys
import threading
import traceback

from . import _ctp_wire as wire

RECONNECT_INTERVAL = 1.0  # seconds between connection attempts
CONNECT_TIMEOUT = 2.0  # seconds one TCP connect may take
HANDSHAKE_TIMEOUT = 30.0  # seconds a connected front may take to greet

# A client library reads its socket on a thread that never waits for the
# interpreter; this thread does. A burst that arrives while it waits must fit
# in the socket's buffer: what overruns it the kernel drops, and the sender
# sends it again only after its retransmission timeout (200 ms on Linux).
SOCKET_BUFFER = 8 << 20  # bytes asked for; the system may grant less

REASON_READ_FAILED = 4097  # 0x1001, network read failed
REASON_WRITE_FAILED = 4098  # 0x1002
REASON_HEARTBEAT_TIMEOUT = 8193  # 0x2001, nothing received in time


def parse_front(address):
    """(host, port) of a front address "tcp://host:port"."""
    text = str(address).strip()
    scheme, sep, rest = text.partition("://")
    if not sep:
        rest = scheme
    elif scheme.lower() != "tcp":
        raise ValueError(f"unsupported front address {address!r}")
    host, _, port = rest.rpartition(":")
    if not host:
        raise ValueError(f"front address without port: {address!r}")
    return host.strip(), int(port)


def size_buffers(sock):
    """Asks for SOCKET_BUFFER bytes of receive and send buffer; a refusal leaves the system's sizes."""
    for option in (socket.SO_RCVBUF, socket.SO_SNDBUF):
        try:
            sock.setsockopt(socket.SOL_SOCKET, option, SOCKET_BUFFER)
        except OSError:
            pass


def open_connection(host, port, timeout):
    """A TCP connection to (host, port) as socket.create_connection makes it, with its buffers sized before
    the connection is made (the window the peer may fill is agreed on then)."""
    error = None
    for family, kind, proto, _, address in socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM):
        sock = socket.socket(family, kind, proto)
        try:
            size_buffers(sock)
            sock.settimeout(timeout)
            sock.connect(address)
            # A loopback port that nothing listens on can be connected to
            # itself, when the system picks that very port as the local one
            # (a front that is down while another process takes its port):
            # that is no front, and it would hold the front's port meanwhile.
            if sock.getsockname() == sock.getpeername():
                raise ConnectionRefusedError(errno.ECONNREFUSED, "connected to itself")
            return sock
        except OSError as e:
            error = e
            sock.close()
    raise error if error is not None else OSError(f"no address for {host}:{port}")


class ApiSession:
    def __init__(self, kind):
        self._kind = kind
        self._fronts = []
        self._spi = None
        self._thread = None
        self._stop = threading.Event()
        self._sock = None
        self._send_lock = threading.Lock()
        self._state = threading.Condition()
        self._released = False
        self._in_callback = False
        self._ready = False
        self._front_addr = ""
        self._front_info = {}
        self._send_codes = {}
        self._code_uses = {}
        self.trading_day = ""

    # --- set-up -----------------------------------------------------------
    def register_front(self, address):
        self._fronts.append(parse_front(address))

    def register_spi(self, spi):
        self._spi = spi

    def start(self):
        if self._thread is not None or self._released:
            return
        name = "CtpTraderApi" if self._kind == "td" else "CtpMdApi"
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()

    def join(self):
        thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join()
        return 0

    def release(self):
        with self._state:
            if self._released:
                return
            self._released = True
            self._stop.set()
            if self._thread is not threading.current_thread():
                self._state.wait_for(lambda: not self._in_callback, timeout=5.0)
        self._close_socket()
        thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(timeout=5.0)

    def front_info(self):
        return self._front_addr, dict(self._front_info)

    # --- sending ----------------------------------------------------------
    def _forced_code(self, name):
        fault = self._send_codes.get(name)
        if not fault:
            return None
        times = fault.get("times")
        used = self._code_uses.get(fault["id"], 0)
        if times is not None and used >= times:
            return None
        self._code_uses[fault["id"]] = used + 1
        return int(fault["code"])

    def send(self, name, message):
        """Hand one request message to the connection: 0 when sent, else a CTP send code."""
        if not self._ready or self._released:
            return -1
        code = self._forced_code(name)
        if code is not None:
            return code
        return self._write(wire.encode(message))

    def _write(self, data):
        sock = self._sock
        if sock is None:
            return -1
        try:
            with self._send_lock:
                sock.sendall(data)
        except OSError:
            return -1
        return 0

    def _close_socket(self):
        sock = self._sock
        if sock is None:
            return
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            sock.close()
        except OSError:
            pass

    # --- callbacks --------------------------------------------------------
    def _callback(self, name, args):
        # Flagged before the release is looked at, as release() sets its flag
        # before it looks at this one: whichever comes second sees the
        # other's (the interpreter runs one of them at a time), so no callback
        # starts after a release has seen none running. Only a release that
        # may be waiting costs a notification.
        self._in_callback = True
        if self._released:
            self._in_callback = False
            self._notify_release()
            return
        try:
            fn = getattr(self._spi, name, None)
            if fn is not None:
                fn(*args)
        except Exception:
            # A failing callback must not end the library's thread.
            print(f"error in callback {name}:", file=sys.stderr)
            traceback.print_exc()
        finally:
            self._in_callback = False
            if self._released:
                self._notify_release()

    def _notify_release(self):
        with self._state:
            self._state.notify_all()

    # --- the library thread -----------------------------------------------
    def _connect_any(self):
        for host, port in self._fronts:
            if self._stop.is_set():
                return None
            try:
                sock = open_connection(host, port, CONNECT_TIMEOUT)
            except OSError:
                continue
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._front_addr = f"tcp://{host}:{port}"
            return sock
        return None

    def _run(self):
        while not self._stop.is_set():
            sock = self._connect_any()
            if sock is None:
                if self._stop.is_set():
                    break
                self._callback("OnFrontDisconnected", (REASON_READ_FAILED,))
                self._stop.wait(RECONNECT_INTERVAL)
                continue
            self._sock = sock
            if self._stop.is_set():
                self._close_socket()
                break
            reason = self._serve(sock)
            self._ready = False
            self._close_socket()
            self._sock = None
            if self._stop.is_set():
                break
            self._callback("OnFrontDisconnected", (reason,))
            self._stop.wait(RECONNECT_INTERVAL)

    def _serve(self, sock):
        """Read one connection to its end; returns the disconnection reason."""
        try:
            sock.settimeout(HANDSHAKE_TIMEOUT)  # for the sends; the reader waits by the timeout it is given
            reader = wire.reader(sock)
        except OSError:  # closed by a release meanwhile
            return REASON_READ_FAILED
        timeout = HANDSHAKE_TIMEOUT
        try:
            while True:
                try:
                    msg = reader.read(timeout)
                except TimeoutError:
                    return REASON_HEARTBEAT_TIMEOUT
                except ValueError:
                    return 8195  # an erroneous message
                except OSError:
                    return REASON_READ_FAILED
                if msg is None:
                    return REASON_READ_FAILED
                kind = msg.get("t")
                if kind == "cb":
                    name = msg["name"]
                    args = msg["a"]
                    if name == "OnRspUserLogin" and args and args[0] is not None:
                        info = args[1]
                        if info is None or info.ErrorID == 0:
                            self.trading_day = args[0].TradingDay
                    self._callback(name, args)
                elif kind == "hello":
                    try:
                        sock.settimeout(None)
                    except OSError:  # closed by a release meanwhile
                        return REASON_READ_FAILED
                    timeout = None
                    self._front_info = msg.get("front_info", {})
                    self._apply_cfg(msg.get("cfg", {}))
                    self._ready = True
                    self._callback("OnFrontConnected", ())
                elif kind == "cfg":
                    self._apply_cfg(msg.get("cfg", {}))
                    self._write(wire.encode({"t": "cfg_ack", "seq": msg.get("seq")}))
                elif kind == "bye":
                    return int(msg.get("reason", REASON_READ_FAILED))
        finally:
            reader.close()

    def _apply_cfg(self, cfg):
        self._send_codes = dict(cfg.get("send_codes", {}))
