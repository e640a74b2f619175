"""A small HTTP/1.1 upstream on loopback that records exactly what it received.

Each test decides the answer with a handler: handler(request, conn) -> bytes | None. Returning
bytes sends them as the whole response; returning None means the handler wrote to `conn` itself
(streaming, upgrades) and the connection is closed afterwards unless the handler says otherwise.
"""

import socket
import ssl
import threading


class ReceivedRequest:
    def __init__(self, head: bytes, body: bytes, trailers: bytes):
        self.head = head
        self.body = body
        self.trailers = trailers
        lines = head.decode("latin-1").split("\r\n")
        self.request_line = lines[0]
        self.method, self.target, self.version = self.request_line.split(" ", 2)
        self.fields = []
        for line in lines[1:]:
            if not line:
                continue
            name, _, value = line.partition(":")
            self.fields.append((name, value.strip()))

    def values(self, name):
        return [v for n, v in self.fields if n.lower() == name.lower()]

    def get(self, name):
        v = self.values(name)
        return v[0] if v else None


def ok_response(body=b"upstream ok", status="200 OK", extra=b""):
    return (b"HTTP/1.1 " + status.encode() + b"\r\nContent-Length: " + str(len(body)).encode()
            + b"\r\n" + extra + b"\r\n" + body)


class Reader:
    def __init__(self, conn):
        self.conn = conn
        self.buf = b""

    def fill(self):
        data = self.conn.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def read_until(self, marker):
        while marker not in self.buf:
            self.fill()
        i = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def read_exact(self, n):
        while len(self.buf) < n:
            self.fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


def read_request(reader):
    head = reader.read_until(b"\r\n\r\n")
    req = ReceivedRequest(head, b"", b"")
    body = b""
    trailers = b""
    te = (req.get("Transfer-Encoding") or "").lower()
    if te == "chunked":
        while True:
            size_line = reader.read_until(b"\r\n")
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                while True:
                    line = reader.read_until(b"\r\n")
                    if line == b"\r\n":
                        break
                    trailers += line
                break
            body += reader.read_exact(size)
            reader.read_exact(2)
    elif req.get("Content-Length"):
        body = reader.read_exact(int(req.get("Content-Length")))
    req.body = body
    req.trailers = trailers
    return req


def serve_requests(conn, handler, record):
    """Answers the requests of one connection with handler(request, conn), until the handler takes
    the connection over (returns None), a request asks to close, or the client goes away."""
    try:
        reader = Reader(conn)
        while True:
            req = read_request(reader)
            req.reader = reader
            record(req)
            answer = handler(req, conn)
            if answer is None:
                break
            conn.sendall(answer)
            if req.get("Connection") and "close" in req.get("Connection").lower():
                break
    except (EOFError, OSError, ssl.SSLError, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def switch_and_echo_upper(req, conn):
    """Grants a WebSocket upgrade, then sends back in capitals whatever arrives."""
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                 b"Upgrade: websocket\r\n\r\n")
    data = req.reader.buf
    while True:
        if data:
            conn.sendall(data.upper())
        data = conn.recv(4096)
        if not data:
            return None


def listen_loopback():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    return sock


def accept_forever(listener, serve):
    """Hands every accepted connection to serve(conn) on a thread of its own, until the listener
    is closed."""
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


class Upstream:
    def __init__(self, tls_context=None):
        self.handler = lambda req, conn: ok_response()
        self.requests = []
        self.connections = 0
        self.lock = threading.Lock()
        self.sock = listen_loopback()
        self.port = self.sock.getsockname()[1]
        self.tls_context = tls_context
        self.open_conns = []
        self.thread = threading.Thread(target=accept_forever, args=(self.sock, self._serve),
                                       daemon=True)
        self.thread.start()

    @property
    def url_host(self):
        return f"127.0.0.1:{self.port}"

    def _serve(self, conn):
        with self.lock:
            self.connections += 1
            self.open_conns.append(conn)
        if self.tls_context is not None:
            try:
                conn = self.tls_context.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                conn.close()
                return
        serve_requests(conn, lambda req, c: self.handler(req, c), self._record)

    def _record(self, req):
        with self.lock:
            self.requests.append(req)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
        with self.lock:
            for c in self.open_conns:
                try:
                    c.close()
                except OSError:
                    pass
