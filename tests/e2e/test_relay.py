"""Forwarding through the service: what the upstream receives, streamed bodies both ways,
event streams, upgrades, upstream TLS, connection reuse and the 502 answer."""

import re
import ssl
import threading
import time

import pytest

from conftest import TOKEN, free_port, request_bytes, upgrade_and_echo
from upstream import Upstream, ok_response, switch_and_echo_upper


def last(upstream):
    assert upstream.requests, "the upstream received nothing"
    return upstream.requests[-1]


@pytest.mark.parametrize("target, headers, check", [
    ("/a/b?x=1", (), lambda r: r.target == "/rpc?x=1"),
    ("/", ("Authorization: Basic Zm9vOmJhcg==",),
     lambda r: r.values("Authorization") == ["Basic dXNlcjpwYXNz"]),
    ("/", ("Origin: https://elsewhere.example", "Origin: null"), lambda r: r.get("Origin") is None),
    ("/", ("Connection: Authorization",), lambda r: r.get("Authorization") is None),
    ("/", ("X-Forwarded-For: 10.0.0.1",), lambda r: r.values("X-Forwarded-For") == ["10.0.0.1, 127.0.0.1"]),
    ("/", (), lambda r: r.values("X-Forwarded-For") == ["127.0.0.1"] and r.get("User-Agent") is None),
    ("/", ("User-Agent: asset-desk/2",), lambda r: r.get("User-Agent") == "asset-desk/2"),
    ("/", ("Te: gzip, trailers",), lambda r: r.values("Te") == ["trailers"]),
    ("/", ("Te: gzip",), lambda r: r.get("Te") is None),
    ("/", ("Keep-Alive: 5", "Proxy-Authorization: x", "Connection: X-Private", "X-Private: y"),
     lambda r: not {"keep-alive", "proxy-authorization", "x-private", "connection"}
     & {n.lower() for n, _ in r.fields}),
    ("/", (), lambda r: r.get("Host") == r.get("Host") and r.get("X-Asset-Tag") == TOKEN),
])
def test_what_the_upstream_receives(relay, target, headers, check):
    proxy, agent, upstream = relay
    head, _, body = agent.request(proxy.port, request_bytes(target=target, headers=headers))
    assert head.startswith(b"HTTP/1.1 200 OK"), head
    got = last(upstream)
    assert check(got), got.head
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
