"""Routes to the upstream through real proxies started on loopback (tinyproxy for HTTP and
CONNECT, stunnel in front of it for an HTTPS proxy, microsocks for SOCKS5), the NO_PROXY rules,
the CGI refusal, and dialing a name with an unreachable first address.

The upstream's name is known only inside the proxies' own view of /etc/hosts, so a request that
reaches it went through the proxy."""

import re
import socket
import ssl
import subprocess
import time

import pytest

from conftest import free_port, request_bytes, wait_port, with_hosts_file
from h2upstream import H2Upstream
from testca import CertAuthority
from upstream import Upstream

UPSTREAM_NAME = "upstream.proxied.test"
PROXY_VARIABLES = ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                   "no_proxy", "REQUEST_METHOD")


def proxy_env(ca=None, **values):
    """Exactly the given proxy variables, whatever the test runner's environment holds."""
    env = {name: "" for name in PROXY_VARIABLES}
    env.update(values)
    if ca is not None:
        env["SSL_CERT_FILE"] = str(ca.pem)
    return env


def hosts_file(path, lines):
    path.write_text("127.0.0.1 localhost\n" + "".join(f"{line}\n" for line in lines))
    return path


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    authority = CertAuthority(tmp_path_factory.mktemp("proxy-ca"))
    authority.issue("upstream", dns=[UPSTREAM_NAME])
    authority.issue("proxy", dns=["localhost"])
    return authority


@pytest.fixture
def services(tmp_path):
    """Starts helper processes and stops them at the end of the test."""
    started = []

    def start(command, port, hosts=None, name="service"):
        log = open(tmp_path / f"{name}-{len(started)}.log", "wb")
        if hosts is not None:
            command = with_hosts_file(hosts, command)
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        started.append((proc, log))
        wait_port(port, proc)
        return proc

    yield start
    for proc, log in started:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        log.close()


@pytest.fixture
def proxy_hosts(tmp_path):
    """The /etc/hosts the proxies see: the upstream's name on loopback."""
    return hosts_file(tmp_path / "proxy-hosts", [f"127.0.0.1 {UPSTREAM_NAME}"])


@pytest.fixture
def tinyproxy(services, proxy_hosts, tmp_path):
    def start(credentials=None):
        port = free_port()
        config = tmp_path / f"tinyproxy-{port}.conf"
        lines = [f"Port {port}", "Listen 127.0.0.1", "Timeout 60", "Allow 127.0.0.1",
                 "DisableViaHeader Yes", "LogLevel Info"]
        if credentials:
            lines.append("BasicAuth {} {}".format(*credentials))
        config.write_text("\n".join(lines) + "\n")
        services(["tinyproxy", "-d", "-c", str(config)], port, proxy_hosts, "tinyproxy")
        return port

    return start


@pytest.fixture
def microsocks(services, proxy_hosts):
    def start(credentials=None):
        port = free_port()
        command = ["microsocks", "-i", "127.0.0.1", "-p", str(port)]
        if credentials:
            command += ["-u", credentials[0], "-P", credentials[1]]
        services(command, port, proxy_hosts, "microsocks")
        return port

    return start


@pytest.fixture
def https_proxy(services, tinyproxy, ca, tmp_path):
    """stunnel taking TLS for "localhost" in front of a tinyproxy; returns the TLS port."""
    def start(credentials=None):
        behind = tinyproxy(credentials)
        port = free_port()
        config = tmp_path / f"stunnel-{port}.conf"
        config.write_text("\n".join([
            "foreground = yes", "pid =", "[https-proxy]", f"accept = 127.0.0.1:{port}",
            f"connect = 127.0.0.1:{behind}", f"cert = {ca.dir / 'proxy.pem'}",
            f"key = {ca.dir / 'proxy.key'}"]) + "\n")
        services(["stunnel", str(config)], port, None, "stunnel")
        return port

    return start


@pytest.fixture
def tls_upstream(ca):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(ca.dir / "upstream.pem", ca.dir / "upstream.key")
    u = Upstream(tls_context=ctx)
    yield u
    u.close()


def fetch(proxy, agent, target="/?via=proxy"):
    head, _, body = agent.request(proxy.port, request_bytes(target=target))
    return head, body


def status_of(head):
    return int(head.split(b" ", 2)[1])


# ---- HTTP proxy, CONNECT, HTTPS proxy, SOCKS5 ----

@pytest.fixture
def proxy_of_kind(tinyproxy, https_proxy, microsocks):
    """Starts a proxy of the URL scheme's kind and returns its URL."""
    def start(scheme, credentials=None):
        # An HTTPS proxy is reached by the name its certificate holds.
        start_kind, host = {"http": (tinyproxy, "127.0.0.1"), "https": (https_proxy, "localhost"),
                            "socks5": (microsocks, "127.0.0.1"),
                            "socks5h": (microsocks, "127.0.0.1")}[scheme]
        port = start_kind(credentials)
        userinfo = "{}:{}@".format(*credentials) if credentials else ""
        return f"{scheme}://{userinfo}{host}:{port}"

    return start


@pytest.mark.parametrize("scheme, credentials", [
    ("http", None),
    ("http", ("puser", "ppass")),
    ("https", None),
    ("https", ("puser", "ppass")),
    ("socks5h", None),
    ("socks5", ("suser", "spass")),
])
def test_through_a_proxy(scheme, credentials, proxy_of_kind, upstream, tls_upstream, ca, agent,
                         start_proxy):
    proxy_url = proxy_of_kind(scheme, credentials)
    for target, target_scheme in ((upstream, "http"), (tls_upstream, "https")):
        service = start_proxy(f"{target_scheme}://u:p@{UPSTREAM_NAME}:{target.port}/rpc",
                              pid=agent.pid,
                              env=proxy_env(ca, HTTP_PROXY=proxy_url, HTTPS_PROXY=proxy_url))
        head, body = fetch(service, agent)
        assert status_of(head) == 200, (target_scheme, head, service.log())
        assert body == b"upstream ok"
        received = target.requests[-1]
        assert received.request_line == "GET /rpc?via=proxy HTTP/1.1"
        assert received.get("Host") == f"{UPSTREAM_NAME}:{target.port}"
        assert received.get("Authorization") == "Basic dTpw"
        assert received.get("Proxy-Authorization") is None


@pytest.mark.parametrize("scheme", ["http", "https", "socks5h"])
def test_http2_through_a_proxy(scheme, proxy_of_kind, ca, agent, start_proxy):
    """HTTP/2 inside the tunnel (also inside the TLS to an HTTPS proxy), its connection kept for
    the next request on the same route."""
    proxy_url = proxy_of_kind(scheme)
    up = H2Upstream(ca.dir / "upstream.pem", ca.dir / "upstream.key")
    try:
        service = start_proxy(f"https://{UPSTREAM_NAME}:{up.port}/rpc", pid=agent.pid,
                              env=proxy_env(ca, HTTPS_PROXY=proxy_url))
        for _ in range(2):
            head, body = fetch(service, agent)
            assert status_of(head) == 200, (head, service.log())
            assert body == b"h2 ok"
        assert [r.get(":authority") for r in up.requests] == [f"{UPSTREAM_NAME}:{up.port}"] * 2
        assert len(up.conns) == 1
    finally:
        up.close()


@pytest.mark.parametrize("userinfo, status, reason", [
    ("", 407, "Proxy Authentication Required"),
    ("puser:wrong@", 401, "Unauthorized"),  # tinyproxy's answer to wrong credentials
])
def test_proxy_credentials_refused(userinfo, status, reason, tinyproxy, upstream,
                                   tls_upstream, ca, agent, start_proxy):
    port = tinyproxy(("puser", "right"))
    proxy_url = f"http://{userinfo}127.0.0.1:{port}"
    # CONNECT: the proxy's reason phrase is the error.
    service = start_proxy(f"https://{UPSTREAM_NAME}:{tls_upstream.port}/", pid=agent.pid,
                          env=proxy_env(ca, HTTPS_PROXY=proxy_url))
    head, _ = fetch(service, agent)
    assert status_of(head) == 502
    service.wait_log(f"http: proxy error: {reason}\n")
    # Plain HTTP: the proxy's own answer reaches the client.
    service = start_proxy(f"http://{UPSTREAM_NAME}:{upstream.port}/", pid=agent.pid,
                          env=proxy_env(ca, HTTP_PROXY=proxy_url))
    head, _ = fetch(service, agent)
    assert status_of(head) == status
    assert not upstream.requests and not tls_upstream.requests


def test_https_proxy_certificate_checked_against_its_name(https_proxy, tls_upstream, ca, agent,
                                                         start_proxy):
    port = https_proxy()
    # The proxy's certificate names localhost only.
    service = start_proxy(f"https://{UPSTREAM_NAME}:{tls_upstream.port}/", pid=agent.pid,
                          env=proxy_env(ca, HTTPS_PROXY=f"https://127.0.0.1:{port}"))
    head, _ = fetch(service, agent)
    assert status_of(head) == 502
    service.wait_log("http: proxy error: proxyconnect tcp: tls: failed to verify certificate: "
                     "x509: cannot validate certificate for 127.0.0.1 because it doesn't contain "
                     "any IP SANs\n")
    assert not tls_upstream.requests


def test_socks_password_refused(microsocks, upstream, agent, start_proxy):
    port = microsocks(("suser", "spass"))
    service = start_proxy(f"http://{UPSTREAM_NAME}:{upstream.port}/", pid=agent.pid,
                          env=proxy_env(HTTP_PROXY=f"socks5://suser:wrong@127.0.0.1:{port}"))
    head, _ = fetch(service, agent)
    assert status_of(head) == 502
    service.wait_log(f"http: proxy error: socks connect tcp 127.0.0.1:{port}->{UPSTREAM_NAME}:"
                     f"{upstream.port}: username/password authentication failed\n")
    # Without a user in the URL only "no authentication" is offered, which this proxy refuses.
    service = start_proxy(f"http://{UPSTREAM_NAME}:{upstream.port}/", pid=agent.pid,
                          env=proxy_env(HTTP_PROXY=f"socks5://127.0.0.1:{port}"))
    head, _ = fetch(service, agent)
    assert status_of(head) == 502
    service.wait_log("no acceptable authentication methods\n")
    assert not upstream.requests


def test_unreachable_proxy_is_named_in_the_error(upstream, agent, start_proxy):
    dead = free_port()
    service = start_proxy(f"http://{UPSTREAM_NAME}:{upstream.port}/", pid=agent.pid,
                          env=proxy_env(HTTP_PROXY=f"127.0.0.1:{dead}"))
    head, _ = fetch(service, agent)
    assert status_of(head) == 502
    service.wait_log(f"http: proxy error: proxyconnect tcp: dial tcp 127.0.0.1:{dead}: connect: "
                     "connection refused\n")


# ---- which requests go direct ----

@pytest.fixture
def service_hosts(tmp_path):
    """The /etc/hosts the service sees: names of its own for the loopback upstream."""
    return hosts_file(tmp_path / "service-hosts",
                      ["127.0.0.1 corp.test", "127.0.0.1 api.corp.test"])


@pytest.mark.parametrize("no_proxy, host, direct", [
    (".corp.test", "api.corp.test", True),
    (".corp.test", "corp.test", False),
    ("corp.test", "corp.test", True),
    ("corp.test", "api.corp.test", True),
    ("*.corp.test", "corp.test", False),
    ("corp.test:{port}", "api.corp.test", True),
    ("corp.test:1", "api.corp.test", False),
    ("127.0.0.0/8", "corp.test", False),  # names are never resolved for the rules
    ("other.test, *", "corp.test", True),
    ("", "corp.test", False),
])
def test_no_proxy(no_proxy, host, direct, upstream, agent, start_proxy, service_hosts):
    dead = free_port()  # a proxy that cannot be reached shows which way the request went
    service = start_proxy(f"http://{host}:{upstream.port}/", pid=agent.pid,
                          hosts=service_hosts,
                          env=proxy_env(HTTP_PROXY=f"http://127.0.0.1:{dead}",
                                        no_proxy=no_proxy.format(port=upstream.port)))
    head, _ = fetch(service, agent)
    if direct:
        assert status_of(head) == 200, service.log()
        assert upstream.requests[-1].get("Host") == f"{host}:{upstream.port}"
    else:
        assert status_of(head) == 502
        service.wait_log(f"proxyconnect tcp: dial tcp 127.0.0.1:{dead}: connect: connection "
                         "refused\n")


def test_loopback_upstreams_never_use_the_proxy(upstream, tls_upstream, agent, start_proxy,
                                               ca):
    dead = f"http://127.0.0.1:{free_port()}"
    service = start_proxy(f"http://127.0.0.1:{upstream.port}/", pid=agent.pid,
                          env=proxy_env(ca, HTTP_PROXY=dead))
    assert status_of(fetch(service, agent)[0]) == 200
    # localhost, with an https upstream (the upstream certificate is for another name, so the
    # failure is the certificate check, not the proxy).
    service = start_proxy(f"https://localhost:{tls_upstream.port}/", pid=agent.pid,
                          env=proxy_env(ca, HTTPS_PROXY=dead))
    assert status_of(fetch(service, agent)[0]) == 502
    service.wait_log("http: proxy error: tls: failed to verify certificate: x509: certificate is "
                     f"valid for {UPSTREAM_NAME}, not localhost\n")


def test_cgi_environment_refuses_the_http_proxy(tinyproxy, upstream, tls_upstream, ca, agent,
                                                start_proxy):
    port = tinyproxy()
    proxy_url = f"http://127.0.0.1:{port}"
    env = proxy_env(ca, HTTP_PROXY=proxy_url, HTTPS_PROXY=proxy_url, REQUEST_METHOD="GET",
                    NO_PROXY="*")
    # Refused even for a loopback upstream that NO_PROXY exempts.
    service = start_proxy(f"http://127.0.0.1:{upstream.port}/", pid=agent.pid, env=env)
    head, _ = fetch(service, agent)
    assert status_of(head) == 502
    log = service.wait_log("http: proxy error: ")
    assert re.search(r"http: proxy error: refusing to use HTTP_PROXY value in CGI environment",
                     log)
    assert not upstream.requests
    # https upstreams are not affected.
    env["NO_PROXY"] = ""
    service = start_proxy(f"https://{UPSTREAM_NAME}:{tls_upstream.port}/", pid=agent.pid, env=env)
    assert status_of(fetch(service, agent)[0]) == 200


@pytest.mark.parametrize("value, direct", [("pro xy:3128", True), ("127.0.0.1:{dead}", False)])
def test_unparsable_proxy_value_is_ignored(value, direct, upstream, agent, start_proxy,
                                           service_hosts):
    service = start_proxy(f"http://corp.test:{upstream.port}/", pid=agent.pid,
                          hosts=service_hosts,
                          env=proxy_env(HTTP_PROXY=value.format(dead=free_port())))
    head, _ = fetch(service, agent)
    assert status_of(head) == (200 if direct else 502), service.log()


# ---- dialing ----

def test_second_address_family_connects_when_the_first_does_not_answer(upstream, agent,
                                                                       start_proxy, tmp_path):
    # The name's IPv6 address comes first and never answers: its listener's accept queue is full,
    # so connection attempts get no reply. The IPv4 address on the same port is the upstream.
    silent = socket.socket(socket.AF_INET6)
    silent.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    silent.bind(("::1", upstream.port))
    silent.listen(0)
    fillers = []
    for _ in range(4):
        filler = socket.socket(socket.AF_INET6)
        filler.setblocking(False)
        try:
            filler.connect(("::1", upstream.port))
        except BlockingIOError:
            pass
        fillers.append(filler)
    time.sleep(0.1)
    hosts = hosts_file(tmp_path / "dual-hosts", ["::1 dual.test", "127.0.0.1 dual.test"])
    try:
        service = start_proxy(f"http://dual.test:{upstream.port}/", pid=agent.pid,
                              hosts=hosts, env=proxy_env())
        started = time.monotonic()
        head, body = fetch(service, agent)
        took = time.monotonic() - started
        assert status_of(head) == 200, service.log()
        # The IPv6 attempt alone would have had the whole 30 s; IPv4 starts 300 ms in.
        assert 0.3 <= took < 5, took
        assert upstream.connections == 1
    finally:
        for s in fillers + [silent]:
            s.close()
