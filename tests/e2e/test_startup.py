"""Start-up: command-line failures, the throw-away certificate, handshake failures, the token
refusal."""

import re
import socket
import ssl
import subprocess
import time

import pytest
from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import rsa

from conftest import PROXY_BIN, TOKEN, exchange, free_port, request_bytes, tls_connect

STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def run(*args, timeout=30):
    return subprocess.run([PROXY_BIN, *args], capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize(
    "args, message",
    [
        (["http://h/", "t", "1"], 'Usage: ./proxy.exe "<url>" "<token>" <port> <target_pid>'),
        ([], 'Usage: ./proxy.exe "<url>" "<token>" <port> <target_pid>'),
        (["http://h/", "t", "1", "abc"],
         'Invalid target PID: strconv.ParseInt: parsing "abc": invalid syntax'),
        (["http://h/", "t", "1", "99999999999999999999"],
         'Invalid target PID: strconv.ParseInt: parsing "99999999999999999999": value out of range'),
        # The PID is checked before the URL.
        (["http://a b/", "t", "1", "x"],
         'Invalid target PID: strconv.ParseInt: parsing "x": invalid syntax'),
    ],
)
def test_command_line_failures(args, message):
    r = run(*args)
    assert r.returncode == 1
    assert re.fullmatch(STAMP + re.escape(message) + "\n", r.stderr), r.stderr


def test_url_parse_error_masks_password():
    r = run("http://user:hunter2@127.0.0.1:bad/", "t", "0", "1")
    assert r.returncode == 1
    assert "Parse error: parse " in r.stderr
    assert "hunter2" not in r.stderr
    assert "xxxxx" in r.stderr
    assert r.stderr.count("\n") == 1


def test_port_in_use_is_a_listen_error():
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        r = run("http://127.0.0.1:1/", "t", str(port), "1")
    assert r.returncode == 1
    assert re.fullmatch(STAMP + re.escape(f"Listen error: listen tcp 127.0.0.1:{port}: bind: ")
                        + r".*\n", r.stderr), r.stderr


def test_bad_port_text_is_a_listen_error():
    r = run("http://127.0.0.1:1/", "t", "99999", "1")
    assert r.returncode == 1
    assert "Listen error: " in r.stderr


def test_values_after_the_fourth_are_ignored(start_proxy):
    proxy = start_proxy("http://127.0.0.1:1/", extra=("surplus", "values"))
    assert proxy.proc.poll() is None


def certificate_of(port, **kwargs):
    with tls_connect(port, **kwargs) as s:
        return x509.load_der_x509_certificate(s.getpeercert(binary_form=True)), s.version()


def test_certificate_a_client_receives(start_proxy):
    proxy = start_proxy("http://127.0.0.1:1/")
    cert, version = certificate_of(proxy.port)
    assert version in ("TLSv1.3", "TLSv1.2")
    assert cert.serial_number == 1
    assert cert.version == x509.Version.v3
    assert cert.subject == cert.issuer
    assert cert.subject.rfc4514_string() == "O=Vyx Secure Local Proxy"
    key = cert.public_key()
    assert isinstance(key, rsa.RSAPublicKey)
    assert key.key_size == 2048 and key.public_numbers().e == 65537
    span = cert.not_valid_after - cert.not_valid_before
    assert span.total_seconds() in (86400, 86401)
    assert [e.oid.dotted_string for e in cert.extensions] == [
        "2.5.29.15", "2.5.29.37", "2.5.29.19", "2.5.29.17"]
    san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert [str(ip) for ip in san.get_values_for_type(x509.IPAddress)] == ["127.0.0.1"]
    # The same certificate whatever server name is asked for.
    with tls_connect(proxy.port) as s:
        pass
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", proxy.port)) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            assert x509.load_der_x509_certificate(s.getpeercert(binary_form=True)) == cert


def test_two_starts_make_different_keys(start_proxy):
    a, _ = certificate_of(start_proxy("http://127.0.0.1:1/").port)
    b, _ = certificate_of(start_proxy("http://127.0.0.1:1/").port)
    assert a.public_key().public_numbers() != b.public_key().public_numbers()
    assert a.serial_number == b.serial_number == 1


def test_port_probe_logs_one_handshake_error(start_proxy):
    proxy = start_proxy("http://127.0.0.1:1/", wait=False)
    # start_proxy's own readiness probe would log too: wait for the port by hand.
    deadline = time.time() + 30
    while "Listen" not in proxy.full_log() and time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", proxy.port), timeout=0.5):
                break
        except OSError:
            time.sleep(0.05)
    proxy.wait_log("http: TLS handshake error from 127.0.0.1:")
    time.sleep(0.2)
    lines = proxy.log().splitlines()
    assert len(lines) == 1
    assert re.fullmatch(STAMP + r"http: TLS handshake error from 127\.0\.0\.1:\d+: EOF", lines[0])


def test_plain_http_on_the_tls_port(start_proxy):
    proxy = start_proxy("http://127.0.0.1:1/")
    with socket.create_connection(("127.0.0.1", proxy.port)) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
    assert answer == (b"HTTP/1.0 400 Bad Request\r\n\r\n"
                      b"Client sent an HTTP request to an HTTPS server.\n")
    assert len(answer) == 76
    proxy.wait_log("client sent an HTTP request to an HTTPS server")


def test_client_rejecting_the_certificate_is_logged(start_proxy):
    proxy = start_proxy("http://127.0.0.1:1/")
    ctx = ssl.create_default_context()
    with socket.create_connection(("127.0.0.1", proxy.port)) as raw:
        with pytest.raises(ssl.SSLError):
            ctx.wrap_socket(raw, server_hostname="127.0.0.1")
    proxy.wait_log("http: TLS handshake error from 127.0.0.1:")


def test_wrong_token_gets_the_exact_forbidden_answer(start_proxy):
    proxy = start_proxy("http://127.0.0.1:1/")
    for token in ("wrong", None, TOKEN.upper()):
        head, raw, body = exchange(proxy.port, request_bytes(token=token))
        assert re.fullmatch(
            rb"HTTP/1\.1 403 Forbidden\r\n"
            rb"Content-Type: text/plain; charset=utf-8\r\n"
            rb"X-Content-Type-Options: nosniff\r\n"
            rb"Date: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\r\n"
            rb"Content-Length: 10\r\n\r\n", head), head
        assert body == b"Forbidden\n"
    assert proxy.log() == ""
