"""The fronts' TCP side: listening sockets, connections, their reader and writer threads."""

import queue
import socket
import threading

from orvane.libs import _ctp_wire as wire
from orvane.libs._ctp_session import size_buffers

_CLOSE = object()


class Connection:
    """One client connection to a front, with the session state the broker keeps for it."""

    def __init__(self, server, sock, conn_id):
        self.server = server
        self.front_kind = server.kind
        self.sock = sock
        self.id = conn_id
        self.peer = sock.getpeername()
        self._out = queue.SimpleQueue()
        self.closed = False
        self.handshaken = False
        self.authenticated = False
        self.auth_user = None
        self.logged_in = False
        self.user_id = None
        self.product_info = ""
        self.front_id = 0
        self.session_id = 0
        self.subscriptions = set()
        self.cfg_acks = {}
        self._threads = []

    def start(self):
        for target, name in ((self._read, "reader"), (self._write, "writer")):
            t = threading.Thread(target=target, name=f"sim-{self.front_kind}-{self.id}-{name}", daemon=True)
            self._threads.append(t)
            t.start()

    def enqueue(self, data):
        if not self.closed:
            self._out.put(data)

    def send(self, message):
        self.enqueue(wire.encode(message))

    def drop(self, reason):
        """Tell the client the reason, then close the connection."""
        self.send({"t": "bye", "reason": int(reason)})
        self._out.put(_CLOSE)

    def close(self):
        if self.closed:
            return
        self.closed = True
        self._out.put(_CLOSE)
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def join(self, timeout):
        for t in self._threads:
            if t is not threading.current_thread():
                t.join(timeout)

    def _read(self):
        broker = self.server.broker
        stream = self.sock.makefile("rb")
        try:
            broker._on_connect(self)
            for line in stream:
                try:
                    msg = wire.decode(line)
                except ValueError:
                    break
                broker._on_message(self, msg)
        except OSError:
            pass
        finally:
            try:
                stream.close()
            except OSError:
                pass
            broker._on_disconnect(self)
            self.close()

    def _write(self):
        # What waits when the writer wakes goes out in one send: a message a
        # send would cost this thread two waits for the interpreter, and under
        # a stream of quotes it would fall behind.
        while True:
            batch = [self._out.get()]
            while batch[-1] is not _CLOSE:
                try:
                    batch.append(self._out.get_nowait())
                except queue.Empty:
                    break
            closing = batch[-1] is _CLOSE
            if closing:
                batch.pop()
            try:
                if batch:
                    self.sock.sendall(b"".join(batch))
            except OSError:
                break
            if closing:
                break
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass


class FrontServer:
    """A listening front ("td" or "md") on a loopback port."""

    def __init__(self, broker, kind, host="127.0.0.1", port=0):
        self.broker = broker
        self.kind = kind
        self.host = host
        self.port = port
        self._listener = None
        self._port_hold = None  # a socket bound to the port while the front is down
        self._thread = None
        self.connections = []

    @property
    def address(self):
        return f"tcp://{self.host}:{self.port}"

    @property
    def listening(self):
        return self._listener is not None

    def start(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            size_buffers(listener)  # taken over by every accepted connection
            listener.bind((self.host, self.port))
            listener.listen(64)
        except OSError as e:
            listener.close()
            front = "trade" if self.kind == "td" else "market-data"
            raise OSError(e.errno, f"the {front} front cannot listen on {self.host}:{self.port}: "
                                   f"{e.strerror or e}") from None
        self.port = listener.getsockname()[1]
        self._release_port()
        self._listener = listener
        self._thread = threading.Thread(target=self._accept, args=(listener,),
                                        name=f"sim-{self.kind}-accept", daemon=True)
        self._thread.start()

    def _accept(self, listener):
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = self.broker._new_connection(self, sock)
            conn.start()

    def stop_listening(self, keep_port=False):
        """Close the listening socket; with `keep_port`, the port stays bound (not listening) until the
        front listens again, so that connection attempts are refused and no other socket of the machine takes
        the port meanwhile (a connect's own local port included, which could then connect to itself)."""
        listener, self._listener = self._listener, None
        if listener is not None:
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()
            if keep_port:
                self._hold_port()
        if not keep_port:
            self._release_port()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(2.0)
        self._thread = None

    def _hold_port(self):
        # Bound with SO_REUSEADDR and never listening: the front's next listener may bind beside it.
        hold = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            hold.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            hold.bind((self.host, self.port))
        except OSError:
            hold.close()  # taken already: the port is not held, as before
            return
        self._port_hold = hold

    def _release_port(self):
        hold, self._port_hold = self._port_hold, None
        if hold is not None:
            hold.close()
