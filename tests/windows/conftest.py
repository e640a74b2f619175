"""Fixtures for the tests of the Windows build under wine: a private wine prefix whose server runs
for the whole session, proxy.exe started through wine, the Windows test client (named with the
allowed fragment, its PID given to the service at launch), and a recording upstream on loopback."""

import os
import re
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from upstream import Upstream  # noqa: E402

BUILD = REPO / "build-windows"
PROXY_EXE = Path(os.environ.get("PROXY_EXE") or BUILD / "proxy.exe")
TOOLS = Path(os.environ.get("WINDOWS_TOOLS") or BUILD / "tests")
ALLOWED_NAME = os.environ.get("ALLOWED_PROCESS_NAME", "vyxassetdesk")
CLIENT_EXE = TOOLS / f"{ALLOWED_NAME}-client.exe"
TOKEN = "wine-token"
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
QUIET = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def windows_path(path: Path) -> str:
    """The name a Windows program under wine uses for a Linux path (wine's drive Z: is /)."""
    return "Z:" + str(path).replace("/", "\\")


@pytest.fixture(scope="session")
def wine(tmp_path_factory):
    """The environment for wine commands: a new prefix, its server kept running to the end."""
    prefix = tmp_path_factory.mktemp("wine") / "prefix"
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    env.update(WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEARCH="win64",
               # no offer to install Mono or Gecko on the first start
               WINEDLLOVERRIDES="mscoree,mshtml=",
               # command lines and log text pass between Linux and Windows as UTF-8
               LANG="C.UTF-8", LC_ALL="C.UTF-8")
    prefix.mkdir()
    subprocess.run(["wineserver", "-p"], env=env, check=True, timeout=60, **QUIET)
    try:
        subprocess.run(["wineboot"], env=env, check=True, timeout=300, **QUIET)
        yield env
    finally:
        subprocess.run(["wineserver", "-k"], env=env, timeout=60, **QUIET)


def run_proxy(wine, *args, timeout=60):
    """proxy.exe to its end: exit status and what it logged."""
    return subprocess.run(["wine", str(PROXY_EXE), *args], env=wine, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ProxyProcess:
    def __init__(self, wine, args, log_path, port, env=None):
        self.port = port
        self.log_path = log_path
        self._log_file = open(log_path, "wb")
        self.proc = subprocess.Popen(["wine", str(PROXY_EXE), *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self._log_file,
                                     env={**wine, **(env or {})})

    def log(self):
        return Path(self.log_path).read_bytes().decode("utf-8", errors="replace")

    def wait_port(self, timeout=60.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"proxy.exe exited with {self.proc.returncode}: {self.log()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.1)
        raise TimeoutError(f"port {self.port} never accepted")

    def wait_log(self, pattern, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if re.search(pattern, self.log()):
                return self.log()
            time.sleep(0.05)
        raise AssertionError(f"the log never matched {pattern!r}; log:\n{self.log()}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._log_file.close()


@pytest.fixture
def start_proxy(wine, tmp_path):
    started = []

    def start(url, token=TOKEN, pid=1, env=None):
        port = free_port()
        p = ProxyProcess(wine, [url, token, str(port), str(pid)],
                         tmp_path / f"proxy-{len(started)}.log", port, env)
        started.append(p)
        p.wait_port()
        return p

    yield start
    for p in started:
        p.stop()


class WindowsClient:
    """The test client as a Windows process. It tells its PID first, so that the service can be
    started with it, and sends its one request when given the port."""

    def __init__(self, wine, exe: Path):
        self.proc = subprocess.Popen(["wine", str(exe)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=wine)
        line = self.proc.stdout.readline()
        m = re.fullmatch(rb"pid (\d+)\r?\n", line)
        if not m:
            self.stop()
            raise RuntimeError(f"the client did not start: {line!r} {self.proc.stderr.read()!r}")
        self.pid = int(m.group(1))

    def request(self, port, data: bytes, timeout=60):
        """Head and body of the answer; the request must ask for the connection to close."""
        out, err = self.proc.communicate(f"{port} {data.hex()}\n".encode(), timeout=timeout)
        assert self.proc.returncode == 0, err.decode(errors="replace")
        head, sep, body = out.partition(b"\r\n\r\n")
        assert sep, out
        return head + sep, body

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def windows_client(wine, tmp_path):
    clients = []

    def make(name=None):
        exe = CLIENT_EXE
        if name is not None:
            exe = tmp_path / name
            shutil.copy(CLIENT_EXE, exe)
        c = WindowsClient(wine, exe)
        clients.append(c)
        return c

    yield make
    for c in clients:
        c.stop()


@pytest.fixture
def upstream():
    u = Upstream()
    yield u
    u.close()


def request_bytes(target="/", token=TOKEN, headers=()):
    lines = [f"GET {target} HTTP/1.1", "Host: 127.0.0.1", "Connection: close"]
    if token is not None:
        lines.append(f"X-Asset-Tag: {token}")
    lines += list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()
