"""Forwarding to an upstream that speaks HTTP/2: the connection's opening frames, what a request
carries, streams sharing a connection, the upstream's stream limit, refused streams, GOAWAY,
cancellation, flow control both ways, gzip and what never goes over HTTP/2."""

import gzip
import threading
import time

import pytest

from conftest import TOKEN, request_bytes
from h2upstream import CANCEL, REFUSED_STREAM, H2Upstream


@pytest.fixture
def h2_upstream(test_ca):
    u = H2Upstream(test_ca / "server.pem", test_ca / "server.key")
    yield u
    u.close()


@pytest.fixture
def start_h2_proxy(test_ca, agent, start_proxy):
    def start(upstream, path="/rpc"):
        return start_proxy(f"https://user:pass@{upstream.url_host}{path}", pid=agent.pid,
                           env={"SSL_CERT_FILE": str(test_ca / "ca.pem")})
    return start


@pytest.fixture
def h2_relay(h2_upstream, start_h2_proxy, agent):
    return start_h2_proxy(h2_upstream), agent, h2_upstream


def send_all(agent, port, requests):
    """Sends every request on a connection of its own, then reads the answers in order."""
    conns = []
    for data in requests:
        c = agent.open(port)
        c.send(data)
        conns.append(c)
    answers = [c.response() for c in conns]
    for c in conns:
        c.close()
    return answers


def test_connection_opens_with_the_fixed_settings_and_window(h2_relay):
    proxy, agent, up = h2_relay
    head, _, body = agent.request(proxy.port, request_bytes(
        target="/a?q=1", headers=("User-Agent: desk/1", "X-Extra: one")))
    assert head.startswith(b"HTTP/1.1 200 OK"), head
    assert body == b"h2 ok"
    frames = up.conns[0].frames
    assert frames[0]["type"] == "SETTINGS" and frames[0]["stream"] == 0
    assert frames[0]["settings"] == [("ENABLE_PUSH", 0), ("INITIAL_WINDOW_SIZE", 4194304),
                                     ("MAX_FRAME_SIZE", 16384),
                                     ("MAX_HEADER_LIST_SIZE", 10485760)]
    assert (frames[1]["type"], frames[1]["stream"], frames[1]["increment"]) == \
        ("WINDOW_UPDATE", 0, 1073741824)
    assert not [f for f in frames if f["type"] == "PING"]

    req = up.requests[0]
    assert req.names()[:4] == [":authority", ":method", ":path", ":scheme"]
    assert [req.get(n) for n in (":authority", ":method", ":path", ":scheme")] == \
        [up.url_host, "GET", "/rpc?q=1", "https"]
    assert all(n == n.lower() for n in req.names())
    assert req.get("user-agent") == "desk/1" and req.get("x-extra") == "one"
    assert req.get("x-asset-tag") == TOKEN
    assert req.get("authorization") == "Basic dXNlcjpwYXNz"
    assert req.values("accept-encoding") == ["gzip"]
    assert not {"host", "connection", "keep-alive", "transfer-encoding", "upgrade"} & set(req.names())
