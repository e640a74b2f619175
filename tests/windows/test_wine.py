"""proxy.exe under wine: start-up failures and the exit status, the TLS listener and its
certificate, admission of Windows and Linux clients, a relayed request, and what is Windows' own:
the wide-character command line and environment, the upstream check against the Windows root store, and Winsock's
dial errors."""

import re
import socket
import ssl
import subprocess

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from conftest import ALLOWED_NAME, STAMP, TOOLS, request_bytes, run_proxy, windows_path
from testca import CertAuthority
from upstream import Upstream

USAGE = 'Usage: ./proxy.exe "<url>" "<token>" <port> <target_pid>'


def stderr_text(result):
    return result.stderr.decode("utf-8")


@pytest.mark.parametrize("args, message", [
    (["http://h/", "t", "1"], USAGE),
    (["http://h/", "t", "1", "abc"],
     'Invalid target PID: strconv.ParseInt: parsing "abc": invalid syntax'),
    # The PID is checked before the URL.
    (["http://a b/", "t", "1", "x"],
     'Invalid target PID: strconv.ParseInt: parsing "x": invalid syntax'),
])
def test_command_line_failures(wine, args, message):
    r = run_proxy(wine, *args)
    assert r.returncode == 1
    assert re.fullmatch(STAMP + re.escape(message) + "\n", stderr_text(r)), r.stderr


def test_url_parse_error_keeps_the_text_whole_and_masks_the_password(wine):
    # A value with spaces, quotes and characters outside any ANSI code page arrives whole, as
    # UTF-8, and leaves the same way through standard error.
    r = run_proxy(wine, 'http://user:hunter2@127.0.0.1:bad/caf\u00e9 "\u2713"', "t", "0", "1")
    assert r.returncode == 1
    assert re.fullmatch(
        STAMP + re.escape('Parse error: parse "http://user:xxxxx@127.0.0.1:bad/caf\u00e9 \\"'
                          '\u2713\\"": ') + r".+\n", stderr_text(r)), r.stderr


def test_port_in_use_is_a_listen_error(wine):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        r = run_proxy(wine, "http://127.0.0.1:1/", "t", str(port), "1")
    assert r.returncode == 1
    assert re.fullmatch(STAMP + re.escape(f"Listen error: listen tcp 127.0.0.1:{port}: bind: ")
                        + r".+\n", stderr_text(r)), r.stderr


def test_tls_listener_and_its_certificate(start_proxy):
    proxy = start_proxy("http://127.0.0.1:1/")
    # The readiness probe's connection is logged while serving.
    proxy.wait_log(STAMP + r"http: TLS handshake error from 127\.0\.0\.1:\d+: EOF\n")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as raw:
        with ctx.wrap_socket(raw) as s:
            version = s.version()
            cert = x509.load_der_x509_certificate(s.getpeercert(binary_form=True))
    # The certificate made at this start (its fields in full are the Linux tests' concern).
    assert version == "TLSv1.3"
    assert cert.subject == cert.issuer
    assert cert.subject.rfc4514_string() == "O=Vyx Secure Local Proxy"
    key = cert.public_key()
    assert isinstance(key, rsa.RSAPublicKey) and key.key_size == 2048
    san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert [str(ip) for ip in san.get_values_for_type(x509.IPAddress)] == ["127.0.0.1"]


def linux_exchange(port, request):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        with ctx.wrap_socket(raw) as s:
            s.sendall(request)
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    return head + b"\r\n\r\n", body


def refusal_reason(head, body):
    assert head.startswith(b"HTTP/1.1 403 Forbidden\r\n"), head
    return body.decode()


def test_linux_client_passes_the_token_check_and_is_an_unknown_origin(start_proxy):
    # The token comes from the wide-character command line: a space, quotes and non-ASCII
    # characters, compared as UTF-8 bytes.
    token = 'k\u00f6rper "\u2713" x'
    proxy = start_proxy("http://127.0.0.1:1/", token=token)
    # Wine shows a Linux process's connection with owner 0: no Windows process owns it.
    assert refusal_reason(*linux_exchange(proxy.port, request_bytes(token=token))) == \
        "Unknown Origin\n"
    latin1 = request_bytes(token=None).replace(
        b"\r\n\r\n", b"\r\nX-Asset-Tag: " + token.encode("latin-1", errors="replace") + b"\r\n\r\n")
    assert refusal_reason(*linux_exchange(proxy.port, latin1)) == "Forbidden\n"


def test_windows_client_is_admitted_and_relayed(start_proxy, upstream, windows_client):
    client = windows_client()
    proxy = start_proxy(f"http://user:pass@{upstream.url_host}/rpc", pid=client.pid)
    head, body = client.request(proxy.port, request_bytes(
        target="/a/b?x=1", headers=("Origin: https://elsewhere.example",)))
    assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
    assert body == b"upstream ok"
    got = upstream.requests[-1]
    assert got.target == "/rpc?x=1"
    assert got.get("Authorization") == "Basic dXNlcjpwYXNz"
    assert got.get("Origin") is None
    assert got.get("X-Forwarded-For") == "127.0.0.1"


@pytest.mark.parametrize("name, other_pid, reason", [
    # The allowed fragment in capitals, with a prefix and a suffix, is admitted.
    (f"Setup-{ALLOWED_NAME.upper()}-2.1.exe", False, None),
    ("asset-client.exe", False, "Forbidden Process Name"),
    (None, True, "Unauthorized Process ID"),
])
def test_windows_client_checks(start_proxy, upstream, windows_client, name, other_pid, reason):
    client = windows_client(name)
    # Windows process IDs are multiples of 4; this one belongs to no client.
    pid = client.pid + 4000 if other_pid else client.pid
    proxy = start_proxy(f"http://{upstream.url_host}/", pid=pid)
    head, body = client.request(proxy.port, request_bytes())
    if reason is None:
        assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
    else:
        assert refusal_reason(head, body) == reason + "\n"
        assert upstream.connections == 0


@pytest.fixture
def test_ca(tmp_path):
    """A CA of the tests' own, and a server context with a certificate for 127.0.0.1 it signed."""
    ca = CertAuthority(tmp_path)
    cert, key = ca.issue("upstream", ips=["127.0.0.1"])
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ca, ctx


def test_upstream_certificate_is_checked_against_the_windows_root_store(
        wine, start_proxy, windows_client, test_ca):
    ca, server_context = test_ca
    tls_upstream = Upstream(tls_context=server_context)
    try:
        # OpenSSL's own places for trusted roots play no part on Windows.
        client = windows_client()
        proxy = start_proxy(f"https://{tls_upstream.url_host}/", pid=client.pid,
                            env={"SSL_CERT_FILE": windows_path(ca.pem)})
        head, _ = client.request(proxy.port, request_bytes())
        assert head.startswith(b"HTTP/1.1 502 Bad Gateway\r\n"), head
        proxy.wait_log(re.escape("http: proxy error: tls: failed to verify certificate: "
                                 "x509: certificate signed by unknown authority"))
        assert not tls_upstream.requests

        der = ca.cert.public_bytes(serialization.Encoding.DER)
        subprocess.run(["wine", str(TOOLS / "trust_root.exe"), der.hex()], env=wine, check=True,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        client = windows_client()
        proxy = start_proxy(f"https://{tls_upstream.url_host}/", pid=client.pid)
        head, body = client.request(proxy.port, request_bytes())
        assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
        assert body == b"upstream ok"
    finally:
        tls_upstream.close()


def test_dial_error_is_reported_under_connectex(start_proxy, windows_client):
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
        # Bound but not listening: a connection is refused.
        client = windows_client()
        proxy = start_proxy(f"http://127.0.0.1:{port}/", pid=client.pid)
        head, _ = client.request(proxy.port, request_bytes())
    assert head.startswith(b"HTTP/1.1 502 Bad Gateway\r\n"), head
    proxy.wait_log(STAMP + re.escape(f"http: proxy error: dial tcp 127.0.0.1:{port}: connectex: ")
                   + r"\S.*\n")


@pytest.mark.parametrize("no_proxy, through_proxy", [
    ("b\u00fccher.invalid", False),
    ("other.invalid", True),
])
def test_proxy_environment_is_read_whole(start_proxy, upstream, windows_client, no_proxy,
                                         through_proxy):
    # NO_PROXY names the upstream in characters outside the ANSI code page's reach only in the
    # wide-character environment. The recording upstream stands in for the HTTP proxy.
    client = windows_client()
    proxy = start_proxy("http://b\u00fccher.invalid/", pid=client.pid,
                        env={"HTTP_PROXY": f"http://{upstream.url_host}", "NO_PROXY": no_proxy})
    head, _ = client.request(proxy.port, request_bytes())
    if through_proxy:
        assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
        assert upstream.requests[-1].target == "http://xn--bcher-kva.invalid/"
    else:
        # Direct, and the name resolves nowhere.
        assert head.startswith(b"HTTP/1.1 502 Bad Gateway\r\n"), head
        assert upstream.connections == 0


def test_unit_tests_pass_on_windows(wine):
    # The unit tests that do not drive POSIX sockets, built for Windows.
    r = subprocess.run(["wine", str(TOOLS / "unit_tests.exe"), "--gtest_brief=1"], env=wine,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    out = r.stdout.decode(errors="replace")
    assert r.returncode == 0, out + r.stderr.decode(errors="replace")
    assert re.search(r"\[  PASSED  \] \d+ tests\.", out), out
