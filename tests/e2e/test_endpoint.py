"""HTTP serving on the TLS port: the endpoint's own answers byte for byte, head limits,
expectations, body draining and connection reuse, response framing."""

import re
import socket
import time

import pytest

from conftest import TOKEN, exchange, request_bytes, tls_connect
from httpwire import ResponseReader, half_close, tcp_closed_after, wait_closed
from upstream import ok_response

DATE = rb"Date: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\r\n"
PLAIN = b"Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"


@pytest.fixture
def proxy(start_proxy):
    # Upstream never reached: these requests are answered by the endpoint or refused.
    return start_proxy("http://127.0.0.1:1/")


def raw_answer(port, data, timeout=5):
    """Sends raw bytes on a new TLS connection and reads until the server closes."""
    with tls_connect(port) as s:
        s.sendall(data)
        s.settimeout(timeout)
        return ResponseReader(s).read_to_close()


def detail(code, phrase, text):
    line = f"{code} {phrase}: {text}".encode()
    return b"HTTP/1.1 " + line + b"\r\n" + PLAIN + line


@pytest.mark.parametrize("request_head, answer", [
    (b"GET / HTTP/1.1\r\n\r\n", detail(400, "Bad Request", "missing required Host header")),
    (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n" + PLAIN + b"400 Bad Request"),
    (b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", detail(400, "Bad Request", "malformed Host header")),
    (b"GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", detail(400, "Bad Request", "invalid header name")),
    (b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     b"HTTP/1.1 501 Not Implemented\r\n" + PLAIN + b"Unsupported transfer encoding"),
    (b"GET / HTTP/2.0\r\nHost: a\r\n\r\n", detail(505, "HTTP Version Not Supported", "unsupported protocol version")),
    (b"GET / HTTP/10.0\r\nHost: a\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n" + PLAIN + b"400 Bad Request"),
    (b"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n" + PLAIN + b"400 Bad Request"),
    (b"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n" + PLAIN + b"400 Bad Request"),
    # 2^64 must not wrap around to 0, which would make the body a second request.
    (b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551616\r\n\r\n"
     b"GET /second HTTP/1.1\r\nHost: a\r\n\r\n",
     b"HTTP/1.1 400 Bad Request\r\n" + PLAIN + b"400 Bad Request"),
    # A head cut off by the end of the connection.
    (b"GET / HTTP/1.1\r\nHost: a\r\n", None),
])
def test_own_answers_byte_for_byte(proxy, request_head, answer):
    if answer is None:
        with tls_connect(proxy.port) as s:
            s.sendall(request_head)
            half_close(s)
            got = ResponseReader(s).read_to_close()
        assert got == b"HTTP/1.1 400 Bad Request\r\n" + PLAIN + b"400 Bad Request"
        return
    assert raw_answer(proxy.port, request_head) == answer
    assert len(b"HTTP/1.1 400 Bad Request\r\n" + PLAIN + b"400 Bad Request") == 103


def test_versions_served(proxy):
    # HTTP/1.2 behaves like 1.1; HTTP/1.0 without Host reaches the handler.
    head, _, body = exchange(proxy.port, b"GET / HTTP/1.2\r\nHost: a\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 403 Forbidden\r\n")
    with tls_connect(proxy.port) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        r = ResponseReader(s)
        head, _, body = r.read_response()
        assert head.startswith(b"HTTP/1.0 403 Forbidden\r\n")
        assert b"Connection" not in head
        assert body == b"Forbidden\n"
        assert wait_closed(s)


def test_http10_keep_alive(proxy):
    with tls_connect(proxy.port) as s:
        r = ResponseReader(s)
        for _ in range(2):
            s.sendall(b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            head, _, body = r.read_response()
            assert re.fullmatch(rb"HTTP/1\.0 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                rb"X-Content-Type-Options: nosniff\r\n" + DATE +
                                rb"Content-Length: 10\r\nConnection: keep-alive\r\n\r\n", head), head


def test_refused_head_request(proxy):
    head, _, body = exchange(proxy.port, request_bytes("HEAD", token="no"), method="HEAD")
    assert b"\r\nContent-Length: 10\r\n" in head
    assert body == b""


def test_head_limit(proxy):
    big = b"X-Fill: " + b"a" * 999_900 + b"\r\n"
    head, _, body = exchange(proxy.port, request_bytes(headers=(big.decode().strip(),), token="no"))
    assert head.startswith(b"HTTP/1.1 403 Forbidden")

    too_big = b"X-Fill: " + b"a" * 1_100_000
    with tls_connect(proxy.port) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n" + too_big + b"\r\n\r\n")
        s.settimeout(5)
        r = ResponseReader(s)
        head = r._until(b"\r\n\r\n")
        answer = head + r._exact(len(b"431 Request Header Fields Too Large"))
        assert answer == b"HTTP/1.1 431 Request Header Fields Too Large\r\n" + PLAIN + \
            b"431 Request Header Fields Too Large"
        assert len(answer) == 143
        closed_after = tcp_closed_after(s)
        assert closed_after is not None and 0.3 < closed_after < 3


def test_options_star(proxy):
    head, _, body = exchange(proxy.port, b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n")
    # The endpoint sets Content-Length as a handler would, so it sorts before Date.
    assert re.fullmatch(rb"HTTP/1\.1 200 OK\r\nContent-Length: 0\r\n" + DATE + rb"\r\n", head), head


def test_unknown_expectation_gets_417(proxy):
    answer = raw_answer(proxy.port, request_bytes("POST", headers=("Expect: something", "Content-Length: 3"),
                                                  token=TOKEN) + b"abc")
    assert re.fullmatch(rb"HTTP/1\.1 417 Expectation Failed\r\nConnection: close\r\n" + DATE +
                        rb"Content-Length: 0\r\n\r\n", answer), answer


def test_refused_request_expecting_continue(proxy):
    with tls_connect(proxy.port) as s:
        s.sendall(request_bytes("POST", headers=("Expect: 100-continue", "Content-Length: 5"), token="no"))
        r = ResponseReader(s)
        head, _, body = r.read_response()
        assert head.startswith(b"HTTP/1.1 403 Forbidden\r\n")
        assert b"Connection: close\r\n" in head
        assert wait_closed(s)


@pytest.mark.parametrize("size, reused", [(100_000, True), (300_000, False)])
def test_refused_post_body_is_dropped_or_closes(proxy, size, reused):
    with tls_connect(proxy.port) as s:
        s.sendall(request_bytes("POST", headers=(f"Content-Length: {size}",), token="no") + b"b" * size)
        r = ResponseReader(s)
        head, _, _ = r.read_response()
        assert head.startswith(b"HTTP/1.1 403 Forbidden")
        if reused:
            assert b"Connection" not in head
            s.sendall(request_bytes(token="no"))
            head, _, _ = r.read_response()
            assert head.startswith(b"HTTP/1.1 403 Forbidden")
        else:
            assert b"\r\nConnection: close\r\n" in head
            closed_after = tcp_closed_after(s)
            assert closed_after is not None and closed_after > 0.3


def test_pipelined_requests_answered_in_order(proxy):
    with tls_connect(proxy.port) as s:
        s.sendall(request_bytes(token="a") + request_bytes("HEAD", token="b"))
        r = ResponseReader(s)
        assert r.read_response()[2] == b"Forbidden\n"
        assert r.read_response("HEAD")[2] == b""


def test_idle_connection_is_kept(proxy):
    with tls_connect(proxy.port) as s:
        time.sleep(1.0)
        s.sendall(request_bytes(token="x"))
        assert ResponseReader(s).read_response()[0].startswith(b"HTTP/1.1 403")
    assert proxy.log() == ""


@pytest.mark.parametrize("after", ["request", "request in two writes", "half-close", "closure alert"])
def test_connection_idle_between_requests(proxy, after):
    # Between requests the connection waits on the readiness wait the last request left pending.
    with tls_connect(proxy.port) as s:
        r = ResponseReader(s)
        s.sendall(request_bytes(token="a"))
        assert r.read_response()[0].startswith(b"HTTP/1.1 403")
        time.sleep(0.3)
        if after.startswith("request"):
            second = request_bytes(token="b")
            if after == "request in two writes":
                s.sendall(second[:10])
                time.sleep(0.3)
                second = second[10:]
            s.sendall(second)
            assert r.read_response()[0].startswith(b"HTTP/1.1 403")
        else:
            if after == "half-close":
                half_close(s)
            else:
                s.unwrap()
            assert wait_closed(s)
    assert proxy.log() == ""


# ---- Relayed responses -----------------------------------------------------------------------

def test_relayed_599_uses_our_status_text(relay):
    proxy, agent, upstream = relay
    upstream.handler = lambda req, conn: b"HTTP/1.1 599 Whatever Upstream Says\r\nContent-Length: 2\r\n\r\nhi"
    head, _, body = agent.request(proxy.port, request_bytes())
    assert head.startswith(b"HTTP/1.1 599 status code 599\r\n")
    assert body == b"hi"


@pytest.mark.parametrize("extra, expected_type", [
    (b"", b"text/html; charset=utf-8"),
    (b"Content-Encoding: identity-ish\r\n", None),
])
def test_relayed_body_sniffing(relay, extra, expected_type):
    proxy, agent, upstream = relay
    body = b"  <!DOCTYPE html><html>hi</html>"
    upstream.handler = lambda req, conn: ok_response(body, extra=extra)
    head, _, got = agent.request(proxy.port, request_bytes(headers=("Accept-Encoding: identity",)))
    assert got == body
    if expected_type:
        assert b"\r\nContent-Type: " + expected_type + b"\r\n" in head
    else:
        assert b"Content-Type" not in head


def unknown_length_upstream(req, conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nstreamed body without length")
    return None


def test_unknown_length_is_chunked_for_http11(relay):
    proxy, agent, upstream = relay
    upstream.handler = unknown_length_upstream
    head, raw, body = agent.request(proxy.port, request_bytes())
    assert b"\r\nTransfer-Encoding: chunked\r\n" in head
    assert body == b"streamed body without length"
    assert raw.endswith(b"0\r\n\r\n")


def test_unknown_length_is_close_delimited_for_http10(relay):
    proxy, agent, upstream = relay
    upstream.handler = unknown_length_upstream
    c = agent.open(proxy.port)
    c.send(request_bytes(version="HTTP/1.0"))
    head, raw, body = c.response()
    assert head.startswith(b"HTTP/1.0 200 OK\r\n")
    assert b"Transfer-Encoding" not in head and b"Content-Length" not in head
    assert body == b"streamed body without length"


def test_trailers_follow_a_chunked_body(relay):
    proxy, agent, upstream = relay

    def with_trailers(req, conn):
        return (b"HTTP/1.1 200 OK\r\nTrailer: X-Checksum\r\nTransfer-Encoding: chunked\r\n\r\n"
                b"5\r\nhello\r\n0\r\nX-Checksum: abc123\r\n\r\n")

    upstream.handler = with_trailers
    head, raw, body = agent.request(proxy.port, request_bytes(headers=("Te: trailers",)))
    assert b"\r\nTrailer: X-Checksum\r\n" in head
    assert b"\r\nTransfer-Encoding: chunked\r\n" in head
    assert body == b"hello"
    assert raw.endswith(b"0\r\nX-Checksum: abc123\r\n\r\n")


def test_admitted_request_gets_continue_on_first_body_read(relay):
    proxy, agent, upstream = relay
    c = agent.open(proxy.port)
    c.send(request_bytes("POST", headers=("Expect: 100-continue", "Content-Length: 5")))
    interim = c.recv(timeout=10)
    assert interim == b"HTTP/1.1 100 Continue\r\n\r\n"
    c.send(b"hello")
    head, _, body = c.response()
    assert head.startswith(b"HTTP/1.1 200 OK")
    assert upstream.requests[-1].body == b"hello"


def test_client_going_away_cancels_the_exchange(relay):
    proxy, agent, upstream = relay
    import threading
    release = threading.Event()

    def silent(req, conn):
        release.wait(10)
        return None

    upstream.handler = silent
    c = agent.open(proxy.port)
    c.send(request_bytes())
    time.sleep(0.5)
    c.close()
    try:
        proxy.wait_log("http: proxy error: context canceled")
    finally:
        release.set()
