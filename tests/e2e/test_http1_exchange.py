"""The exchange with an HTTP/1.1 upstream: gzip asked for and decoded, and requests sent again
when the upstream dropped a reused connection."""

import gzip

import pytest

from conftest import request_bytes
from upstream import ok_response

PLAIN = b"a body worth compressing " * 200


def gzip_when_asked(req, conn):
    if "gzip" in (req.get("Accept-Encoding") or ""):
        return ok_response(gzip.compress(PLAIN, mtime=0), extra=b"Content-Encoding: gzip\r\n")
    return ok_response(PLAIN)


def test_gzip_is_asked_for_and_decoded(relay):
    proxy, agent, upstream = relay
    upstream.handler = gzip_when_asked
    head, _, body = agent.request(proxy.port, request_bytes())
    assert upstream.requests[-1].values("Accept-Encoding") == ["gzip"]
    assert head.startswith(b"HTTP/1.1 200 OK")
    assert body == PLAIN
    assert b"Content-Encoding" not in head and b"Content-Length" not in head


@pytest.mark.parametrize("method, headers, expected", [
    ("GET", ("Accept-Encoding: gzip",), ["gzip"]),  # the client's own: passed on, not decoded
    ("GET", ("Accept-Encoding: br",), ["br"]),
    ("GET", ("Accept-Encoding:",), ["", "gzip"]),  # an empty first value: gzip is added
    ("HEAD", (), []),
    ("GET", ("Range: bytes=0-9",), []),
])
def test_when_gzip_is_added(relay, method, headers, expected):
    proxy, agent, upstream = relay
    upstream.handler = gzip_when_asked
    head, _, body = agent.request(proxy.port, request_bytes(method, headers=headers),
                                  method=method)
    assert upstream.requests[-1].values("Accept-Encoding") == expected
    if expected == ["gzip"] and method == "GET":
        assert b"\r\nContent-Encoding: gzip\r\n" in head
        assert body == gzip.compress(PLAIN, mtime=0)


def test_corrupt_gzip_never_reaches_the_client_as_complete(relay):
    proxy, agent, upstream = relay
    packed = bytearray(gzip.compress(b"x" * 5000, mtime=0))
    packed[-8] ^= 0xFF  # the checksum no longer matches
    upstream.handler = lambda req, conn: ok_response(bytes(packed),
                                                     extra=b"Content-Encoding: gzip\r\n")
    c = agent.open(proxy.port)
    c.send(request_bytes())
    with pytest.raises(RuntimeError):
        c.response()
    proxy.wait_log("read error during body copy: gzip: invalid checksum")


def drop_the_second_request_on_each_connection():
    served = {}

    def handler(req, conn):
        served[id(conn)] = served.get(id(conn), 0) + 1
        if served[id(conn)] == 2:
            return None  # closes without an answer
        return ok_response(b"answered")
    return handler


@pytest.mark.parametrize("method, body, expected, connections", [
    ("GET", b"", b"HTTP/1.1 200 OK", 2),  # sent again on a new connection
    ("POST", b"payload", b"HTTP/1.1 502 Bad Gateway", 1),  # its body is gone: not sent again
])
def test_resent_after_the_upstream_dropped_a_reused_connection(relay, method, body, expected,
                                                               connections):
    proxy, agent, upstream = relay
    upstream.handler = drop_the_second_request_on_each_connection()
    head, _, _ = agent.request(proxy.port, request_bytes())
    assert head.startswith(b"HTTP/1.1 200 OK")
    headers = (f"Content-Length: {len(body)}",) if body else ()
    head, _, got = agent.request(proxy.port, request_bytes(method, headers=headers, body=body))
    assert head.startswith(expected), head
    assert upstream.connections == connections
    if connections == 2:
        assert got == b"answered"
        assert [r.method for r in upstream.requests] == ["GET", "GET", "GET"]
    else:
        assert upstream.requests[-1].body == body
        proxy.wait_log("http: proxy error: EOF")
