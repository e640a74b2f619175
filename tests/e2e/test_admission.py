"""Admission end to end: which local processes get through, and the exact refusals of the rest."""

import re
import shutil
import subprocess
import textwrap

import pytest

from conftest import ALLOWED_NAME, TOKEN, exchange, request_bytes

REFUSAL = re.compile(
    rb"HTTP/1\.1 403 Forbidden\r\n"
    rb"Content-Type: text/plain; charset=utf-8\r\n"
    rb"X-Content-Type-Options: nosniff\r\n"
    rb"Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n"
    rb"Content-Length: (\d+)\r\n\r\n")


def assert_refused(head, body, reason):
    m = REFUSAL.fullmatch(head)
    assert m, head
    assert body == reason.encode() + b"\n"
    assert int(m.group(1)) == len(reason) + 1


def test_launch_client_is_admitted(relay):
    proxy, agent, upstream = relay
    head, _, body = agent.request(proxy.port, request_bytes())
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert body == b"upstream ok"
    assert len(upstream.requests) == 1


@pytest.mark.parametrize("token", [
    None,              # no header at all
    "wrong",
    TOKEN.upper(),     # letter case counts
    TOKEN[:-1],
    TOKEN + "x",
    TOKEN.replace("-", "_"),
])
def test_wrong_token_is_forbidden(relay, token):
    proxy, agent, upstream = relay
    head, _, body = agent.request(proxy.port, request_bytes(token=token))
    assert_refused(head, body, "Forbidden")
    assert upstream.connections == 0


def test_token_header_name_case_and_first_value(relay):
    proxy, agent, upstream = relay
    lower = request_bytes(token=None, headers=(f"x-asset-tag: {TOKEN}",))
    assert agent.request(proxy.port, lower)[0].startswith(b"HTTP/1.1 200 OK")
    first_right = request_bytes(headers=("X-Asset-Tag: other",))
    assert agent.request(proxy.port, first_right)[0].startswith(b"HTTP/1.1 200 OK")
    first_wrong = request_bytes(token="other", headers=(f"X-Asset-Tag: {TOKEN}",))
    assert_refused(*agent.request(proxy.port, first_wrong)[::2], "Forbidden")
    assert len(upstream.requests) == 2


def test_another_process_with_the_token_is_unauthorized(relay):
    proxy, agent, upstream = relay
    # This test process is not the launch process.
    head, _, body = exchange(proxy.port, request_bytes())
    assert_refused(head, body, "Unauthorized Process ID")
    assert upstream.connections == 0


def test_another_process_with_the_allowed_name_is_unauthorized(relay, make_agent):
    proxy, agent, upstream = relay
    other = make_agent()  # same kind of executable, same name, not the launch PID
    head, _, body = other.request(proxy.port, request_bytes())
    assert_refused(head, body, "Unauthorized Process ID")
    assert upstream.connections == 0


@pytest.mark.parametrize("name", ["python3-client", f"{ALLOWED_NAME[:-1]}-e2e",
                                  f"{ALLOWED_NAME[:6]}-{ALLOWED_NAME[6:]}"])
def test_launch_process_with_another_name_is_refused(upstream, make_agent, start_proxy, name):
    client = make_agent(name)
    proxy = start_proxy(f"http://{upstream.url_host}/", pid=client.pid)
    head, _, body = client.request(proxy.port, request_bytes())
    assert_refused(head, body, "Forbidden Process Name")
    assert upstream.connections == 0


@pytest.mark.parametrize("name", [ALLOWED_NAME.upper(), f"my-{ALLOWED_NAME}-2.1.0",
                                  f"X{ALLOWED_NAME.capitalize()}Beta"])
def test_allowed_fragment_in_capitals_or_with_prefix_and_suffix(upstream, make_agent,
                                                                 start_proxy, name):
    client = make_agent(name)
    proxy = start_proxy(f"http://{upstream.url_host}/", pid=client.pid)
    head, _, _ = client.request(proxy.port, request_bytes())
    assert head.startswith(b"HTTP/1.1 200 OK")


def test_every_request_on_a_connection_is_checked(relay):
    proxy, agent, upstream = relay
    c = agent.open(proxy.port)
    c.send(request_bytes())
    assert c.response()[0].startswith(b"HTTP/1.1 200 OK")
    # A refusal keeps the connection open; the next request is judged on its own.
    c.send(request_bytes(token="wrong"))
    head, _, body = c.response()
    assert_refused(head, body, "Forbidden")
    c.send(request_bytes())
    assert c.response()[0].startswith(b"HTTP/1.1 200 OK")
    c.close()
    assert len(upstream.requests) == 2


def test_busy_launch_client_is_never_refused(relay):
    """The launch process opening and closing connections all the time, several at once."""
    proxy, agent, upstream = relay
    open_conns = [agent.open(proxy.port) for _ in range(5)]
    for round_ in range(6):
        for c in open_conns:
            c.send(request_bytes())
            assert c.response()[0].startswith(b"HTTP/1.1 200 OK"), round_
        fresh = agent.open(proxy.port)
        fresh.send(request_bytes())
        assert fresh.response()[0].startswith(b"HTTP/1.1 200 OK"), round_
        fresh.close()
    for c in open_conns:
        c.close()


LISTENER = textwrap.dedent("""
    import socket, sys
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen()
    print(s.getsockname()[1], flush=True)
    sys.stdin.read()
""")


@pytest.fixture
def launch_listener(tmp_path):
    """A launch process (allowed name) that listens on 127.0.0.1:P; yields (pid, P)."""
    exe = tmp_path / f"{ALLOWED_NAME}-listener"
    shutil.copy("/usr/bin/python3", exe)
    proc = subprocess.Popen([str(exe), "-c", LISTENER], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline())
    yield proc.pid, port
    proc.stdin.close()
    proc.wait()


def test_impostor_on_another_loopback_address_is_refused(upstream, make_agent, start_proxy,
                                                         launch_listener):
    """A process that knows the token binds 127.0.0.2:P, where the launch process listens on
    127.0.0.1:P. It must be seen as itself, not as the launch process."""
    launch_pid, port = launch_listener
    proxy = start_proxy(f"http://{upstream.url_host}/", pid=launch_pid)
    impostor = make_agent()  # even with the allowed name
    c = impostor.open(proxy.port, source=["127.0.0.2", port])
    c.send(request_bytes())
    head, _, body = c.response()
    assert_refused(head, body, "Unauthorized Process ID")
    c.close()
    assert upstream.connections == 0
