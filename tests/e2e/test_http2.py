"""Forwarding to an upstream that speaks HTTP/2: the connection's opening frames, what a request
carries, streams sharing a connection, the upstream's stream limit, refused streams, GOAWAY,
cancellation, flow control both ways, gzip and what never goes over HTTP/2."""

import gzip
import threading
import time

import pytest

from conftest import TOKEN, request_bytes, stream_against_echo, upgrade_and_echo
from h2upstream import CANCEL, REFUSED_STREAM, H2Upstream
from upstream import switch_and_echo_upper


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


def test_concurrent_requests_share_one_connection(h2_relay):
    proxy, agent, up = h2_relay
    agent.request(proxy.port, request_bytes())  # the connection is up
    n = 5
    together = threading.Barrier(n, timeout=10)

    def answer_when_all_arrived(req):
        together.wait()
        req.respond(200, body=req.get(":path").encode())

    up.handler = answer_when_all_arrived
    answers = send_all(agent, proxy.port, [request_bytes(target=f"/?i={i}") for i in range(n)])
    assert [body for _, _, body in answers] == [f"/rpc?i={i}".encode() for i in range(n)]
    assert len(up.conns) == 1


def test_a_second_connection_past_the_upstream_stream_limit(test_ca, start_h2_proxy, agent):
    up = H2Upstream(test_ca / "server.pem", test_ca / "server.key", max_concurrent_streams=1)
    try:
        proxy = start_h2_proxy(up)
        agent.request(proxy.port, request_bytes())  # the upstream's limit is known now
        together = threading.Barrier(2, timeout=10)

        def answer_when_both_arrived(req):
            together.wait()
            req.respond(200, body=b"ok")

        up.handler = answer_when_both_arrived
        answers = send_all(agent, proxy.port, [request_bytes(), request_bytes()])
        assert [body for _, _, body in answers] == [b"ok", b"ok"]
        assert len(up.conns) == 2

        up.handler = lambda req: req.respond(200, body=b"again")
        head, _, body = agent.request(proxy.port, request_bytes())
        assert body == b"again"
        assert len(up.conns) == 2  # streams closed: the existing connections take it
    finally:
        up.close()


@pytest.mark.parametrize("method, body, expected", [
    ("GET", b"", "200"),
    ("POST", b"payload", "502"),
])
def test_refused_stream_is_retried_unless_its_body_was_sent(h2_relay, method, body, expected):
    proxy, agent, up = h2_relay
    first = []

    def refuse_the_first(req):
        if not first:
            first.append(req)
            req.reset(REFUSED_STREAM)
        else:
            req.respond(200, body=b"second try")

    up.handler = refuse_the_first
    headers = (f"Content-Length: {len(body)}",) if body else ()
    head, _, got = agent.request(proxy.port, request_bytes(method, headers=headers, body=body))
    assert head.startswith(f"HTTP/1.1 {expected}".encode()), head
    if expected == "200":
        assert got == b"second try"
        assert len(up.requests) == 2 and len(up.conns) == 1
    else:
        assert len(up.requests) == 1
        assert up.requests[0].body == body
        proxy.wait_log("http: proxy error: http2: cannot retry err [stream error: stream ID 1; "
                       "REFUSED_STREAM; received from peer] after the request body was written")


def test_goaway_mid_flight_finishes_taken_streams_and_retries_the_rest(h2_relay):
    proxy, agent, up = h2_relay
    agent.request(proxy.port, request_bytes())
    first = up.requests[0].conn
    together = threading.Barrier(2, timeout=10)

    def goaway_after_the_first(req):
        if req.conn is not first:
            req.respond(200, body=b"retried")
            return
        together.wait()
        taken = min(r.stream_id for r in up.requests[1:3])
        if req.stream_id == taken:
            req.conn.goaway(last_stream_id=taken)
            time.sleep(0.2)
            req.respond(200, body=b"taken")

    up.handler = goaway_after_the_first
    answers = send_all(agent, proxy.port, [request_bytes(target="/?n=1"),
                                           request_bytes(target="/?n=2")])
    assert sorted(body for _, _, body in answers) == [b"retried", b"taken"]
    assert up.requests[-1].conn is not first
    # The first connection ends once its last stream is done.
    deadline = time.time() + 5
    while not first.closed and time.time() < deadline:
        time.sleep(0.05)
    assert first.closed


def test_client_going_away_resets_the_stream(h2_relay):
    proxy, agent, up = h2_relay
    release = threading.Event()
    up.handler = lambda req: release.wait(10)
    c = agent.open(proxy.port)
    c.send(request_bytes())
    up.wait_requests(1)
    c.close()
    conn, frame = up.wait_frame(lambda f: f["type"] == "RST_STREAM")
    assert (frame["stream"], frame["error_code"]) == (up.requests[0].stream_id, CANCEL)
    proxy.wait_log("http: proxy error: context canceled")
    release.set()
    # The connection stays for the next request.
    up.handler = lambda req: req.respond(200, body=b"after")
    _, _, body = agent.request(proxy.port, request_bytes())
    assert body == b"after" and len(up.conns) == 1


def test_large_bodies_stream_both_ways_within_the_windows(h2_relay):
    proxy, agent, up = h2_relay
    upload = bytes(range(256)) * (5 * 4096)  # 5 MiB
    download = bytes(reversed(range(256))) * (12 * 4096)  # 12 MiB, three stream windows

    up.handler = lambda req: req.respond(200, headers=[("content-length", str(len(download)))],
                                         body=download)
    head, _, body = agent.request(proxy.port, request_bytes(
        "POST", headers=(f"Content-Length: {len(upload)}",), body=upload))
    assert head.startswith(b"HTTP/1.1 200 OK")
    assert up.requests[0].body == upload
    assert body == download
    stream = up.requests[0].stream_id
    assert [f for f in up.conns[0].frames if f["type"] == "WINDOW_UPDATE" and f["stream"] == stream]


@pytest.mark.parametrize("upload, sent", [
    (b"u" * (1 << 20), b"u" * (1 << 20)),  # the upstream opens no window for the rest
    (b"u" * 100000, b"0123456789"),  # the client sends no more until it has the answer
], ids=["window closed", "client stalls"])
def test_complete_answer_before_the_upload_ends_stops_the_upload(h2_relay, upload, sent):
    proxy, agent, up = h2_relay
    up.answer_before_body = True
    up.open_windows = False  # the upstream reads no more than its first window
    up.handler = lambda req: req.respond(413, body=b"too big")
    c = agent.open(proxy.port)
    c.send(request_bytes("POST", headers=(f"Content-Length: {len(upload)}",)) + sent)
    head, _, body = c.response(method="POST", timeout=5)
    assert head.startswith(b"HTTP/1.1 413 Request Entity Too Large"), head
    assert body == b"too big"
    conn, frame = up.wait_frame(lambda f: f["type"] == "RST_STREAM")
    assert (frame["stream"], frame["error_code"]) == (up.requests[0].stream_id, CANCEL)
    if sent != upload:
        # The rest of the request never comes: this connection cannot carry another one.
        assert c.closed(timeout=5)
    c.close()


def test_request_and_answer_stream_at_the_same_time(h2_relay):
    """The upstream sends the head at once and echoes each piece of the body as it arrives; the
    client sends the next piece only after it has seen the echo of the last one."""
    proxy, agent, up = h2_relay
    up.answer_before_body = True

    def echo_pieces(req):
        req.conn.send_head(req.stream_id, 200)
        for i in range(1, 4):
            req.wait_body(5 * i)
            req.conn.send_data(req.stream_id, req.body[5 * (i - 1):5 * i].upper(), end=False)
        req.conn.send_data(req.stream_id, b"", end=True)

    up.handler = echo_pieces
    received = stream_against_echo(agent, proxy.port)
    assert received.startswith(b"HTTP/1.1 200 OK\r\n"), received
    assert b"5\r\nPING1\r\n5\r\nPING2\r\n5\r\nPING3\r\n0\r\n\r\n" in received
    assert up.requests[0].body == b"ping1ping2ping3"


@pytest.mark.parametrize("fields, expected", [
    (174, b"HTTP/1.1 200 OK"),  # 10,447,176 bytes as the limit counts them
    (175, b"HTTP/1.1 502 Bad Gateway"),  # 10,507,217: over 10,485,760
])
def test_response_header_list_limit(h2_relay, fields, expected):
    proxy, agent, up = h2_relay
    big = [(f"x-big-{i:03}", "v" * 60000) for i in range(fields)]
    up.handler = lambda req: req.conn.send_raw_headers(req.stream_id, [(":status", "200"), *big],
                                                       end_stream=True)
    head, _, _ = agent.request(proxy.port, request_bytes())
    assert head.startswith(expected), head[:100]
    if expected.endswith(b"502 Bad Gateway"):
        proxy.wait_log("http: proxy error: http2: response header list larger than advertised "
                       "limit")
    else:
        assert head.count(b"\r\nX-Big-") == fields


def test_interim_responses_reach_the_client(h2_relay):
    proxy, agent, up = h2_relay

    def hints_then_answer(req):
        req.conn.send_head(req.stream_id, 103, [("link", "</s.css>; rel=preload")])
        req.respond(200, body=b"final")

    up.handler = hints_then_answer
    c = agent.open(proxy.port)
    c.send(request_bytes())
    interim, _, _ = c.response()
    assert interim.startswith(b"HTTP/1.1 103 Early Hints\r\n")
    assert b"\r\nLink: </s.css>; rel=preload\r\n" in interim
    head, _, body = c.response()
    assert head.startswith(b"HTTP/1.1 200 OK") and body == b"final"
    c.close()


def test_non_websocket_upgrade_is_refused_over_http2(h2_relay):
    proxy, agent, up = h2_relay
    head, _, _ = agent.request(proxy.port, request_bytes(
        headers=("Connection: Upgrade", "Upgrade: h2c")))
    assert head.startswith(b"HTTP/1.1 502 Bad Gateway")
    proxy.wait_log('http: proxy error: http2: invalid Upgrade request header: ["h2c"]')
    assert not up.requests


def test_websocket_upgrade_stays_on_http1_without_alpn(h2_relay):
    proxy, agent, up = h2_relay
    agent.request(proxy.port, request_bytes())  # an HTTP/2 connection exists

    up.http1_handler = switch_and_echo_upper
    head, echoed = upgrade_and_echo(agent, proxy.port, b"over http/1.1")
    assert head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"), head
    assert echoed == b"OVER HTTP/1.1"
    ws = up.requests[-1]
    assert ws.version == "HTTP/1.1" and ws.alpn is None
    assert ws.get("Upgrade") == "websocket"
    assert len(up.conns) == 1


def gzipped(data):
    return gzip.compress(data, mtime=0)


def test_gzip_is_asked_for_and_decoded_unless_the_client_asked(h2_relay):
    proxy, agent, up = h2_relay
    plain = b"a body worth compressing " * 200

    def gzip_when_asked(req):
        if "gzip" in (req.get("accept-encoding") or ""):
            packed = gzipped(plain)
            req.respond(200, headers=[("content-encoding", "gzip"),
                                      ("content-length", str(len(packed)))], body=packed)
        else:
            req.respond(200, body=plain)

    up.handler = gzip_when_asked
    head, _, body = agent.request(proxy.port, request_bytes())
    assert up.requests[-1].values("accept-encoding") == ["gzip"]
    assert body == plain
    assert b"Content-Encoding" not in head and b"Content-Length" not in head

    head, _, body = agent.request(proxy.port, request_bytes(headers=("Accept-Encoding: gzip",)))
    assert up.requests[-1].values("accept-encoding") == ["gzip"]
    assert body == gzipped(plain)
    assert b"\r\nContent-Encoding: gzip\r\n" in head


@pytest.mark.parametrize("method, headers, expected", [
    ("HEAD", (), []),
    ("GET", ("Range: bytes=0-9",), []),
    ("GET", ("Accept-Encoding:",), [""]),  # an empty value still counts as the client's own
    ("GET", ("Accept-Encoding: br",), ["br"]),
])
def test_no_gzip_added_over_http2(h2_relay, method, headers, expected):
    proxy, agent, up = h2_relay
    agent.request(proxy.port, request_bytes(method, headers=headers), method=method)
    assert up.requests[-1].values("accept-encoding") == expected


def test_corrupt_gzip_never_reaches_the_client_as_complete(h2_relay):
    proxy, agent, up = h2_relay
    packed = bytearray(gzipped(b"x" * 5000))
    packed[-8] ^= 0xFF  # the checksum no longer matches
    up.handler = lambda req: req.respond(200, headers=[("content-encoding", "gzip")],
                                         body=bytes(packed))
    c = agent.open(proxy.port)
    c.send(request_bytes())
    with pytest.raises(RuntimeError):
        c.response()
    proxy.wait_log("read error during body copy: gzip: invalid checksum")
