"""Forwarding through the service: what the upstream receives, streamed bodies both ways,
event streams, upgrades, upstream TLS, connection reuse and the 502 answer."""

import re
import socket
import ssl
import threading
import time

import pytest

from conftest import TOKEN, free_port, request_bytes, stream_against_echo, upgrade_and_echo
from upstream import Upstream, ok_response, switch_and_echo_upper


def last(upstream):
    assert upstream.requests, "the upstream received nothing"
    return upstream.requests[-1]


@pytest.mark.parametrize("target, headers, check", [
    ("/a/b?x=1", (), lambda r, u: r.target == "/rpc?x=1"),
    ("/", ("Authorization: Basic Zm9vOmJhcg==",),
     lambda r, u: r.values("Authorization") == ["Basic dXNlcjpwYXNz"]),
    ("/", ("Origin: https://elsewhere.example", "Origin: null"), lambda r, u: r.get("Origin") is None),
    ("/", ("Connection: Authorization",), lambda r, u: r.get("Authorization") is None),
    ("/", ("X-Forwarded-For: 10.0.0.1",), lambda r, u: r.values("X-Forwarded-For") == ["10.0.0.1, 127.0.0.1"]),
    ("/", (), lambda r, u: r.values("X-Forwarded-For") == ["127.0.0.1"] and r.get("User-Agent") is None),
    ("/", ("User-Agent: asset-desk/2",), lambda r, u: r.get("User-Agent") == "asset-desk/2"),
    ("/", ("Te: gzip, trailers",), lambda r, u: r.values("Te") == ["trailers"]),
    ("/", ("Te: gzip",), lambda r, u: r.get("Te") is None),
    ("/", ("Keep-Alive: 5", "Proxy-Authorization: x", "Connection: X-Private", "X-Private: y"),
     lambda r, u: not {"keep-alive", "proxy-authorization", "x-private", "connection"}
     & {n.lower() for n, _ in r.fields}),
    ("/", (), lambda r, u: r.values("Host") == [u.url_host] and r.get("X-Asset-Tag") == TOKEN),
])
def test_what_the_upstream_receives(relay, target, headers, check):
    proxy, agent, upstream = relay
    head, _, body = agent.request(proxy.port, request_bytes(target=target, headers=headers))
    assert head.startswith(b"HTTP/1.1 200 OK"), head
    got = last(upstream)
    assert check(got, upstream), got.head
    assert got.get("Host") == upstream.url_host


def test_empty_upstream_path_and_escaped_slash(upstream, agent, start_proxy):
    proxy = start_proxy(f"http://{upstream.url_host}", pid=agent.pid)
    agent.request(proxy.port, request_bytes(target="/x?q=1"))
    assert last(upstream).target == "/?q=1"
    assert last(upstream).get("Authorization") == "Basic Og=="  # the lone colon
    proxy2 = start_proxy(f"http://{upstream.url_host}/a%2Fb c", pid=agent.pid)
    agent.request(proxy2.port, request_bytes(target="/"))
    assert last(upstream).target == "/a/b%20c"


def test_post_with_zero_length_has_no_body(relay):
    proxy, agent, upstream = relay
    agent.request(proxy.port, request_bytes("POST", headers=("Content-Length: 0",)))
    got = last(upstream)
    assert got.body == b""
    assert got.get("Transfer-Encoding") is None


def test_redirects_pass_through(relay):
    proxy, agent, upstream = relay
    upstream.handler = lambda req, conn: (b"HTTP/1.1 302 Found\r\nLocation: /elsewhere?a=1\r\n"
                                          b"Content-Length: 0\r\n\r\n")
    head, _, _ = agent.request(proxy.port, request_bytes())
    assert head.startswith(b"HTTP/1.1 302 Found\r\n")
    assert b"\r\nLocation: /elsewhere?a=1\r\n" in head


def test_bodies_stream_both_ways(relay):
    proxy, agent, upstream = relay
    upload = bytes(range(256)) * 4096  # 1 MiB
    upstream.handler = lambda req, conn: ok_response(req.body[::-1])
    head, _, body = agent.request(proxy.port, request_bytes(
        "POST", headers=(f"Content-Length: {len(upload)}",), body=upload))
    assert last(upstream).body == upload
    assert body == upload[::-1]


def test_one_connection_carries_large_and_small_exchanges_in_turn(relay):
    # Between requests the connection gives back the buffers a large exchange grew.
    proxy, agent, upstream = relay
    upload = bytes(range(256)) * 512  # 128 KiB
    upstream.handler = lambda req, conn: ok_response(req.body[::-1] if req.body else b"small")
    c = agent.open(proxy.port)
    try:
        for body in (upload, b"", upload, b""):
            c.send(request_bytes("POST", headers=(f"Content-Length: {len(body)}",), body=body))
            head, _, answer = c.response()
            assert head.startswith(b"HTTP/1.1 200 OK")
            assert answer == (body[::-1] if body else b"small")
    finally:
        c.close()
    assert upstream.connections == 1


def test_chunked_request_body_is_streamed_chunked(relay):
    proxy, agent, upstream = relay
    c = agent.open(proxy.port)
    c.send(request_bytes("POST", headers=("Transfer-Encoding: chunked",)))
    c.send(b"5\r\nhello\r\n")
    time.sleep(0.2)
    c.send(b"6\r\n world\r\n0\r\n\r\n")
    head, _, _ = c.response()
    got = last(upstream)
    assert got.get("Transfer-Encoding") == "chunked"
    assert got.body == b"hello world"


def test_event_stream_arrives_event_by_event(relay):
    proxy, agent, upstream = relay
    second = threading.Event()

    def events(req, conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
                     b"Content-Length: 30\r\n\r\n")
        conn.sendall(b"data: first event\n\n")
        second.wait(10)
        conn.sendall(b"data: two\n\n")
        return None

    upstream.handler = events
    c = agent.open(proxy.port)
    c.send(request_bytes())
    received = b""
    deadline = time.time() + 10
    while b"first event" not in received and time.time() < deadline:
        received += c.recv(timeout=10)
    assert b"\r\n\r\n" in received and b"data: first event\n\n" in received
    assert b"two" not in received
    second.set()
    while b"data: two" not in received and time.time() < deadline:
        received += c.recv(timeout=10)
    assert received.endswith(b"data: two\n\n")


def test_upgrade_is_relayed_both_ways(relay):
    proxy, agent, upstream = relay

    upstream.handler = switch_and_echo_upper
    head, echoed = upgrade_and_echo(agent, proxy.port, b"hello through the tunnel")
    assert head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"), head
    got = last(upstream)
    assert got.get("Upgrade") == "websocket" and got.get("Connection") == "Upgrade"
    assert echoed == b"HELLO THROUGH THE TUNNEL"


def test_invalid_upgrade_protocol_is_refused_with_502(relay):
    proxy, agent, upstream = relay
    head, _, body = agent.request(proxy.port, request_bytes(
        headers=("Connection: Upgrade", "Upgrade: websöcket")))
    assert head.startswith(b"HTTP/1.1 502 Bad Gateway")
    assert body == b""
    proxy.wait_log('http: proxy error: client tried to switch to invalid protocol "websöcket"')


def one_connection_upstream(serve):
    """A raw upstream for one connection: serve(conn, head, body_start) runs after the request
    head has arrived. Returns the listener, to be closed by the test."""
    listener = socket.create_server(("127.0.0.1", 0))

    def accept():
        conn, _ = listener.accept()
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                data += conn.recv(65536)
            head, _, body = data.partition(b"\r\n\r\n")
            serve(conn, head, body)

    threading.Thread(target=accept, daemon=True).start()
    return listener


def test_early_answer_reaches_the_client_while_its_body_stalls(agent, start_proxy):
    """The upstream answers after the head and ten body bytes; the client has declared 100,000 and
    sends no more until it has the answer."""
    received = []

    def serve(conn, head, body):
        received.append(head)
        conn.sendall(b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 3\r\n\r\nbig")
        conn.settimeout(10)
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass

    listener = one_connection_upstream(serve)
    proxy = start_proxy(f"http://127.0.0.1:{listener.getsockname()[1]}/up", pid=agent.pid)
    c = agent.open(proxy.port)
    c.send(request_bytes("POST", headers=("Content-Length: 100000",)) + b"0123456789")
    head, _, body = c.response(timeout=5)
    assert head.startswith(b"HTTP/1.1 413 Request Entity Too Large\r\n"), head
    assert body == b"big"
    assert b"Content-Length: 100000" in received[0]
    # The rest of the request never comes: this connection cannot carry another one.
    assert c.closed(timeout=5)
    listener.close()


def test_request_and_answer_stream_at_the_same_time(agent, start_proxy):
    """The upstream echoes each piece of the body as it arrives, and the client sends the next
    piece only after it has seen the echo of the last one."""
    def serve(conn, head, body):
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
        for _ in range(3):
            while len(body) < 5:
                body += conn.recv(65536)
            piece, body = body[:5], body[5:]
            conn.sendall(b"5\r\n" + piece.upper() + b"\r\n")
        conn.sendall(b"0\r\n\r\n")

    listener = one_connection_upstream(serve)
    proxy = start_proxy(f"http://127.0.0.1:{listener.getsockname()[1]}/echo", pid=agent.pid)
    received = stream_against_echo(agent, proxy.port)
    assert received.startswith(b"HTTP/1.1 200 OK\r\n"), received
    assert b"5\r\nPING1\r\n5\r\nPING2\r\n5\r\nPING3\r\n0\r\n\r\n" in received
    listener.close()


def test_upstream_status_below_100_is_a_502(relay):
    proxy, agent, upstream = relay
    upstream.handler = lambda req, conn: b"HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n"
    head, _, body = agent.request(proxy.port, request_bytes())
    assert head.startswith(b"HTTP/1.1 502 Bad Gateway\r\n"), head
    log = proxy.wait_log('http: proxy error: malformed HTTP status code "099"')
    assert "panic serving" not in log


def test_keep_alive_reuses_the_upstream_connection(relay):
    proxy, agent, upstream = relay
    for _ in range(3):
        head, _, _ = agent.request(proxy.port, request_bytes())
        assert head.startswith(b"HTTP/1.1 200 OK")
    assert len(upstream.requests) == 3
    assert upstream.connections == 1


def test_unreachable_upstream_gives_502_and_a_log_line(agent, start_proxy):
    port = free_port()
    proxy = start_proxy(f"http://u:p@127.0.0.1:{port}/x", pid=agent.pid)
    head, _, body = agent.request(proxy.port, request_bytes())
    assert re.match(rb"HTTP/1\.1 502 Bad Gateway\r\n", head)
    assert b"\r\nContent-Length: 0\r\n" in head
    assert body == b""
    log = proxy.wait_log("http: proxy error: ")
    assert f"http: proxy error: dial tcp 127.0.0.1:{port}: connect: connection refused" in log


@pytest.fixture
def tls_upstream(test_ca):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(test_ca / "server.pem", test_ca / "server.key")
    u = Upstream(tls_context=ctx)
    yield u
    u.close()


def test_https_upstream_with_a_trusted_ca(tls_upstream, test_ca, agent, start_proxy):
    proxy = start_proxy(f"https://user:pass@{tls_upstream.url_host}/secure", pid=agent.pid,
                        env={"SSL_CERT_FILE": str(test_ca / "ca.pem")})
    head, _, body = agent.request(proxy.port, request_bytes(target="/?k=v"))
    assert head.startswith(b"HTTP/1.1 200 OK"), head
    assert body == b"upstream ok"
    assert last(tls_upstream).target == "/secure?k=v"
    assert last(tls_upstream).get("Authorization") == "Basic dXNlcjpwYXNz"


def test_https_upstream_with_an_untrusted_certificate(tls_upstream, agent, start_proxy, tmp_path):
    empty = tmp_path / "no-roots.pem"
    empty.write_text("")
    proxy = start_proxy(f"https://{tls_upstream.url_host}/", pid=agent.pid,
                        env={"SSL_CERT_FILE": str(empty)})
    head, _, body = agent.request(proxy.port, request_bytes())
    assert head.startswith(b"HTTP/1.1 502 Bad Gateway")
    proxy.wait_log("http: proxy error: tls: failed to verify certificate: "
                   "x509: certificate signed by unknown authority")
    assert not tls_upstream.requests
