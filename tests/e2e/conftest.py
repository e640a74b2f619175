"""Fixtures for end-to-end tests: the real service binary, a recording upstream on loopback, TLS
clients, and an admitted client process (an interpreter copy whose name holds the allowed
fragment, its PID given to the service at launch)."""

import base64
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from httpwire import ResponseReader, wait_closed  # noqa: E402
from testca import CertAuthority  # noqa: E402
from upstream import Upstream  # noqa: E402

REPO = HERE.parent.parent
PROXY_BIN = os.environ.get("PROXY_BIN") or str(REPO / "build" / "proxy")
ALLOWED_NAME = os.environ.get("ALLOWED_PROCESS_NAME", "vyxassetdesk")
TOKEN = "e2e-token"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=30.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"service exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"port {port} never accepted")


def with_hosts_file(hosts_path, command):
    """The command run with its own view of /etc/hosts (a private mount namespace, so the machine's
    file stays untouched); it keeps the process ID the command is started with."""
    return ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"',
            str(hosts_path), *command]


class ProxyProcess:
    def __init__(self, args, log_path, port, env=None, hosts=None):
        self.args = args
        self.port = port
        self.log_path = log_path
        self._log_file = open(log_path, "wb")
        command = [PROXY_BIN, *args]
        if hosts is not None:
            command = with_hosts_file(hosts, command)
        self.proc = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                     stderr=self._log_file, stdin=subprocess.DEVNULL,
                                     env={**os.environ, **(env or {})})
        self.mark = 0

    def full_log(self):
        return Path(self.log_path).read_text(errors="replace")

    def log(self):
        """What was logged after start-up (without the readiness probe's handshake entry)."""
        return self.full_log()[self.mark:]

    def skip_readiness_probe(self):
        deadline = time.time() + 5
        while "TLS handshake error" not in self.full_log() and time.time() < deadline:
            time.sleep(0.01)
        self.mark = len(self.full_log())

    def wait_log(self, text, timeout=5.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.log():
                return self.log()
            time.sleep(0.02)
        raise AssertionError(f"log never showed {text!r}; log:\n{self.log()}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._log_file.close()


def openssl_cli():
    """The openssl command of the OpenSSL the service is built with (3.5 or later)."""
    recorded = Path(PROXY_BIN).parent / "openssl-cli"
    path = recorded.read_text().strip() if recorded.exists() else (shutil.which("openssl") or "")
    if not path:
        raise RuntimeError(f"no openssl command: {recorded} is missing")
    return path


def tls_connect(port, **kwargs):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    for k, v in kwargs.items():
        setattr(ctx, k, v)
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    return ctx.wrap_socket(raw)


def exchange(port, request: bytes, method="GET"):
    """One request on a new TLS connection from this (non-admitted) test process."""
    with tls_connect(port) as s:
        s.sendall(request)
        return ResponseReader(s).read_response(method)


@pytest.fixture
def upstream():
    u = Upstream()
    yield u
    u.close()


@pytest.fixture
def start_proxy(tmp_path):
    started = []

    def start(url, token=TOKEN, pid=None, port=None, extra=(), wait=True, env=None, hosts=None):
        port = port or free_port()
        pid = os.getpid() if pid is None else pid
        p = ProxyProcess([url, token, str(port), str(pid), *extra],
                         tmp_path / f"proxy-{len(started)}.log", port, env, hosts)
        started.append(p)
        if wait:
            wait_port(port, p.proc)
            p.skip_readiness_probe()
        return p

    yield start
    for p in started:
        p.stop()


class AgentConnection:
    def __init__(self, agent, cid):
        self.agent = agent
        self.id = cid

    def send(self, data: bytes):
        self.agent.call(op="send", id=self.id, data=base64.b64encode(data).decode())

    def response(self, method="GET", timeout=30):
        r = self.agent.call(op="response", id=self.id, method=method, timeout=timeout)
        return tuple(base64.b64decode(r[k]) for k in ("head", "raw", "body"))

    def recv(self, timeout=30):
        return base64.b64decode(self.agent.call(op="recv", id=self.id, timeout=timeout)["data"])

    def closed(self, timeout=5):
        return self.agent.call(op="closed", id=self.id, timeout=timeout)["closed"]

    def close(self):
        self.agent.call(op="close", id=self.id)


class Agent:
    """A client process named like the desktop client program."""

    def __init__(self, exe_dir: Path, name=None):
        name = name or f"{ALLOWED_NAME}-e2e"
        self.exe = exe_dir / name
        shutil.copy("/usr/bin/python3", self.exe)
        self.proc = subprocess.Popen([str(self.exe), str(HERE / "client_agent.py"), str(HERE)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.pid = self.proc.pid

    def call(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("client agent died")
        result = json.loads(line)
        if not result.pop("ok"):
            raise RuntimeError(result["error"])
        return result

    def open(self, port, source=None):
        return AgentConnection(self, self.call(op="open", port=port, source=source)["id"])

    def request(self, port, data: bytes, method="GET"):
        c = self.open(port)
        c.send(data)
        out = c.response(method)
        c.close()
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.terminate()
            self.proc.wait()


@pytest.fixture
def make_agent(tmp_path):
    agents = []

    def make(name=None):
        d = tmp_path / f"agent{len(agents)}"
        d.mkdir()
        a = Agent(d, name)
        agents.append(a)
        return a

    yield make
    for a in agents:
        a.stop()


@pytest.fixture
def agent(make_agent):
    return make_agent()


@pytest.fixture
def relay(upstream, agent, start_proxy):
    """The service pointed at the recording upstream (path /rpc, credentials user:pass),
    admitting the agent."""
    proxy = start_proxy(f"http://user:pass@{upstream.url_host}/rpc", pid=agent.pid)
    return proxy, agent, upstream


def upgrade_and_echo(agent, port, message):
    """Asks for a WebSocket upgrade, sends `message` through the switched connection and returns
    the 101 head and as many bytes as came back."""
    c = agent.open(port)
    c.send(request_bytes(target="/chat", headers=("Connection: Upgrade", "Upgrade: websocket")))
    received = b""
    while b"\r\n\r\n" not in received:
        received += c.recv()
    head, rest = received.split(b"\r\n\r\n", 1)
    c.send(message)
    while len(rest) < len(message):
        rest += c.recv()
    c.close()
    return head + b"\r\n\r\n", rest


def stream_against_echo(agent, port, pieces=(b"ping1", b"ping2", b"ping3")):
    """Sends a POST whose body pieces go out one at a time, each only after the answer has echoed
    the last one in upper case, and returns everything the client received up to the last chunk."""
    c = agent.open(port)
    c.send(request_bytes("POST", headers=(f"Content-Length: {sum(map(len, pieces))}",)))
    received = b""
    for piece in pieces:
        c.send(piece)
        while piece.upper() not in received:
            received += c.recv(timeout=5)
    while not received.endswith(b"0\r\n\r\n"):
        received += c.recv(timeout=5)
    c.close()
    return received


def request_bytes(method="GET", target="/", headers=(), body=b"", token=TOKEN, version="HTTP/1.1"):
    lines = [f"{method} {target} {version}", "Host: 127.0.0.1"]
    if token is not None:
        lines.append(f"X-Asset-Tag: {token}")
    lines += list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    """A CA of the tests' own and a server certificate for 127.0.0.1 signed by it."""
    d = tmp_path_factory.mktemp("ca")
    CertAuthority(d).issue("server", dns=["localhost"], ips=["127.0.0.1"])
    return d
