"""An HTTP/2 upstream over TLS on loopback (python-h2) that records every frame it receives.

Each complete request goes to `handler(request)` on a thread of its own; the handler answers
through the request (respond, reset) or its connection (goaway), or not at all. Connections on
which TLS agreed on no protocol or on "http/1.1" are served as HTTP/1.1 by `http1_handler`, as
the recording HTTP/1.1 upstream does.
"""

import socket
import ssl
import struct
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
from h2.settings import SettingCodes, Settings

from upstream import accept_forever, listen_loopback, serve_requests

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
FRAME_NAMES = {0: "DATA", 1: "HEADERS", 2: "PRIORITY", 3: "RST_STREAM", 4: "SETTINGS",
               5: "PUSH_PROMISE", 6: "PING", 7: "GOAWAY", 8: "WINDOW_UPDATE", 9: "CONTINUATION"}
SETTING_NAMES = {1: "HEADER_TABLE_SIZE", 2: "ENABLE_PUSH", 3: "MAX_CONCURRENT_STREAMS",
                 4: "INITIAL_WINDOW_SIZE", 5: "MAX_FRAME_SIZE", 6: "MAX_HEADER_LIST_SIZE"}
REFUSED_STREAM = 0x7
CANCEL = 0x8


class FrameLog:
    """Splits the bytes a client sent into frames: type, flags, stream and the fields tests check."""

    def __init__(self):
        self.buf = b""
        self.preface_seen = False
        self.frames = []

    def feed(self, data):
        self.buf += data
        if not self.preface_seen:
            if len(self.buf) < len(PREFACE):
                return
            assert self.buf.startswith(PREFACE), self.buf[:24]
            self.buf = self.buf[len(PREFACE):]
            self.preface_seen = True
        while len(self.buf) >= 9:
            length = int.from_bytes(self.buf[:3], "big")
            if len(self.buf) < 9 + length:
                return
            ftype, flags = self.buf[3], self.buf[4]
            stream = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            payload = self.buf[9:9 + length]
            self.buf = self.buf[9 + length:]
            frame = {"type": FRAME_NAMES.get(ftype, ftype), "flags": flags, "stream": stream,
                     "length": length}
            if ftype == 4:
                frame["settings"] = [(SETTING_NAMES.get(i, i), v) for i, v in
                                     struct.iter_unpack(">HI", payload)]
            elif ftype == 8:
                frame["increment"] = int.from_bytes(payload, "big") & 0x7FFFFFFF
            elif ftype == 3:
                frame["error_code"] = int.from_bytes(payload, "big")
            self.frames.append(frame)


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def hpack_literal(headers):
    """A header block of literals that leave the compression tables alone (and need no Huffman
    coding, which python-h2 takes minutes over for a block of megabytes)."""
    parts = []
    for name, value in headers:
        name, value = name.encode(), value.encode()
        parts += [b"\x00", hpack_int(len(name), 7), name, hpack_int(len(value), 7), value]
    return b"".join(parts)


class H2Request:
    def __init__(self, conn, stream_id, headers):
        self.conn = conn
        self.stream_id = stream_id
        self.headers = [(n.decode() if isinstance(n, bytes) else n,
                         v.decode() if isinstance(v, bytes) else v) for n, v in headers]
        self.body = b""
        self.reset_code = None

    def values(self, name):
        return [v for n, v in self.headers if n == name.lower()]

    def get(self, name):
        v = self.values(name)
        return v[0] if v else None

    def names(self):
        return [n for n, _ in self.headers]

    def respond(self, status=200, headers=(), body=b"", trailers=None):
        self.conn.respond(self.stream_id, status, headers, body, trailers)

    def reset(self, code):
        self.conn.reset(self.stream_id, code)

    def wait_body(self, size, timeout=10):
        """Waits until `size` bytes of the request body have arrived."""
        with self.conn.cond:
            if not self.conn.cond.wait_for(lambda: len(self.body) >= size, timeout):
                raise AssertionError(f"{len(self.body)} body bytes arrived, not {size}")


class H2Conn:
    def __init__(self, server, sock, index):
        self.server = server
        self.sock = sock
        self.index = index
        self.alpn = sock.selected_alpn_protocol()
        self.log = FrameLog()
        self.cond = threading.Condition()
        config = h2.config.H2Configuration(client_side=False, header_encoding=None)
        self.h2 = h2.connection.H2Connection(config=config)
        self.h2.local_settings = Settings(client=False, initial_values={
            SettingCodes.MAX_CONCURRENT_STREAMS: server.max_concurrent_streams,
            SettingCodes.MAX_HEADER_LIST_SIZE: 1 << 20,
        })
        self.streams = {}
        self.closed = False

    @property
    def frames(self):
        with self.cond:
            return list(self.log.frames)

    def _flush(self):
        data = self.h2.data_to_send()
        if data:
            self.sock.sendall(data)

    def serve(self):
        try:
            with self.cond:
                self.h2.initiate_connection()
                self._flush()
            while True:
                data = self.sock.recv(65536)
                if not data:
                    break
                with self.cond:
                    self.log.feed(data)
                    events = self.h2.receive_data(data)
                    ready = self._handle(events)
                    self._flush()
                    self.cond.notify_all()
                for request in ready:
                    self.server._dispatch(request)
        except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
            pass
        finally:
            with self.cond:
                self.closed = True
                self.cond.notify_all()
            try:
                self.sock.close()
            except OSError:
                pass

    def _handle(self, events):
        ready = []
        for event in events:
            if isinstance(event, h2.events.RequestReceived):
                request = H2Request(self, event.stream_id, event.headers)
                self.streams[event.stream_id] = request
                if event.stream_ended is not None or self.server.answer_before_body:
                    ready.append(request)
            elif isinstance(event, h2.events.DataReceived):
                request = self.streams.get(event.stream_id)
                if request is not None:
                    request.body += event.data
                if self.server.open_windows:
                    self.h2.acknowledge_received_data(event.flow_controlled_length,
                                                      event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                request = self.streams.get(event.stream_id)
                if request is not None and request not in ready and \
                        not self.server.answer_before_body:
                    ready.append(request)
            elif isinstance(event, h2.events.StreamReset):
                request = self.streams.get(event.stream_id)
                if request is not None:
                    request.reset_code = event.error_code
        return ready

    def respond(self, stream_id, status=200, headers=(), body=b"", trailers=None):
        with self.cond:
            self.h2.send_headers(stream_id, [(":status", str(status)), *headers],
                                 end_stream=not body and not trailers)
            self._flush()
        if body:
            self.send_data(stream_id, body, end=not trailers)
        if trailers:
            with self.cond:
                self.h2.send_headers(stream_id, list(trailers), end_stream=True)
                self._flush()

    def send_raw_headers(self, stream_id, headers, end_stream=False, frame_size=16384):
        """A header block written past the h2 state machine, split into HEADERS and CONTINUATION
        frames."""
        block = hpack_literal(headers)
        frames = []
        first = True
        while first or block:
            piece, block = block[:frame_size], block[frame_size:]
            flags = (0x4 if not block else 0) | (0x1 if end_stream and first else 0)
            ftype = 1 if first else 9
            frames.append(len(piece).to_bytes(3, "big") + bytes([ftype, flags]) +
                          stream_id.to_bytes(4, "big") + piece)
            first = False
        with self.cond:
            self._flush()
            self.sock.sendall(b"".join(frames))

    def send_head(self, stream_id, status, headers=()):
        """A response head that does not end the stream: an interim one, or a final one whose body
        follows."""
        with self.cond:
            self.h2.send_headers(stream_id, [(":status", str(status)), *headers])
            self._flush()

    def send_data(self, stream_id, data, end=True):
        """Sends as the client's windows allow, waiting for its window updates."""
        view = memoryview(data)
        while view:
            with self.cond:
                while True:
                    window = min(self.h2.local_flow_control_window(stream_id),
                                 self.h2.max_outbound_frame_size)
                    if window > 0:
                        break
                    if self.closed or not self.cond.wait(30):
                        raise OSError("no window from the client")
                n = min(window, len(view))
                self.h2.send_data(stream_id, view[:n].tobytes())
                self._flush()
            view = view[n:]
        if end:
            with self.cond:
                self.h2.end_stream(stream_id)
                self._flush()

    def reset(self, stream_id, code):
        with self.cond:
            self.h2.reset_stream(stream_id, code)
            self._flush()

    def goaway(self, last_stream_id, code=0):
        """A GOAWAY written past the h2 state machine, so that streams up to `last_stream_id` can
        still be answered."""
        payload = struct.pack(">II", last_stream_id, code)
        frame = len(payload).to_bytes(3, "big") + bytes([7, 0]) + (0).to_bytes(4, "big") + payload
        with self.cond:
            self._flush()
            self.sock.sendall(frame)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class H2Upstream:
    def __init__(self, cert, key, alpn=("h2", "http/1.1"), max_concurrent_streams=100):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.ctx.set_alpn_protocols(list(alpn))
        self.max_concurrent_streams = max_concurrent_streams
        self.answer_before_body = False  # the handler runs as soon as the request head is in
        self.open_windows = True  # received data is acknowledged, so the client may send more
        self.handler = lambda request: request.respond(200, body=b"h2 ok")
        self.http1_handler = None
        self.conns = []
        self.http1_conns = []
        self.requests = []
        self.cond = threading.Condition()
        self.sock = listen_loopback()
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=accept_forever, args=(self.sock, self._start), daemon=True).start()

    @property
    def url_host(self):
        return f"127.0.0.1:{self.port}"

    def _start(self, raw):
        try:
            sock = self.ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        if sock.selected_alpn_protocol() != "h2":
            with self.cond:
                self.http1_conns.append(sock)
            serve_requests(sock, lambda req, s: self.http1_handler(req, s),
                           lambda req: self._record(req, sock))
            return
        with self.cond:
            conn = H2Conn(self, sock, len(self.conns))
            self.conns.append(conn)
        conn.serve()

    def _record(self, request, sock=None):
        if sock is not None:
            request.alpn = sock.selected_alpn_protocol()
        with self.cond:
            self.requests.append(request)
            self.cond.notify_all()

    def _dispatch(self, request):
        self._record(request)
        threading.Thread(target=self._run_handler, args=(request,), daemon=True).start()

    def _run_handler(self, request):
        try:
            self.handler(request)
        except (OSError, h2.exceptions.ProtocolError, h2.exceptions.StreamClosedError):
            pass

    def wait_requests(self, n, timeout=10):
        with self.cond:
            if not self.cond.wait_for(lambda: len(self.requests) >= n, timeout):
                raise AssertionError(f"{len(self.requests)} requests arrived, not {n}")
            return list(self.requests)

    def wait_frame(self, predicate, timeout=10):
        """The first frame of any connection that matches, waiting for it to arrive."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            for conn in list(self.conns):
                for frame in conn.frames:
                    if predicate(frame):
                        return conn, frame
            time.sleep(0.02)
        raise AssertionError("no matching frame arrived")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
        for conn in list(self.conns):
            conn.close()
        for sock in list(self.http1_conns):
            try:
                sock.close()
            except OSError:
                pass
