"""The TLS behaviour a client meets: ClientHellos composed byte by byte, read back as ServerHello,
HelloRetryRequest or alert, with the reason the service logs; real clients for X25519MLKEM768 and
for session resumption."""

import os
import re
import select
import socket
import ssl
import subprocess
import time
from pathlib import Path

import pytest

from conftest import TOKEN, ProxyProcess, free_port, openssl_cli, wait_port
from tlswire import *  # noqa: F403  (code points and the builders)
from tlswire import (ClientHello, PskOffer, first_flight, full_handshake, offer_of, refusal,
                     server_key_exchange)


def _cpu_flags():
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("flags"):
            return set(line.split(":", 1)[1].split())
    return set()


# The same test the service makes of its processor.
AES_HARDWARE = {"aes", "pclmulqdq"} <= _cpu_flags()

LINE = re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: TLS handshake error from "
                  r"127\.0\.0\.1:(\d+): (.*)")


def start(tmp_path_factory):
    port = free_port()
    log = tmp_path_factory.mktemp("tls") / "proxy.log"
    proxy = ProxyProcess(["http://127.0.0.1:1/", TOKEN, str(port), str(os.getpid())], log, port)
    wait_port(port, proxy.proc)
    proxy.skip_readiness_probe()
    return proxy


@pytest.fixture(scope="module")
def proxy(tmp_path_factory):
    p = start(tmp_path_factory)
    yield p
    p.stop()


def logged_reason(proxy, local_port):
    """The reason in the handshake-error line for the connection from `local_port`."""
    proxy.wait_log(f"from 127.0.0.1:{local_port}: ")
    for line in proxy.log().splitlines():
        m = LINE.fullmatch(line)
        if m and int(m.group(1)) == local_port:
            return m.group(2)
    raise AssertionError(f"no well-formed line for port {local_port}:\n{proxy.log()}")


def tls12(**kwargs):
    """A TLS 1.2 client: no supported_versions, no key shares."""
    base = dict(versions=None, key_shares=None, psk_modes=None, point_formats=[0], ems=True,
                suites=[ECDHE_RSA_AES_128_GCM, ECDHE_RSA_CHACHA20, ECDHE_RSA_AES_128_CBC_SHA,
                        EMPTY_RENEGOTIATION_INFO_SCSV])
    base.update(kwargs)
    return ClientHello(**base)


def tls13(**kwargs):
    return ClientHello(**kwargs)


# ---- Refusals: alert sent, reason logged ------------------------------------------------------

REFUSALS = [
    ("only TLS 1.1 and 1.0 offered", tls13(versions=[TLS11, TLS10]), ALERT_PROTOCOL_VERSION,
     "tls: client offered only unsupported versions: [302 301]"),
    ("a TLS 1.1 hello without supported_versions", tls12(legacy_version=TLS11),
     ALERT_PROTOCOL_VERSION, "tls: client offered only unsupported versions: [302 301]"),
    ("TLS 1.2 with the fallback signal", tls12(suites=[ECDHE_RSA_AES_128_GCM, FALLBACK_SCSV]),
     ALERT_INAPPROPRIATE_FALLBACK, "tls: client using inappropriate protocol fallback"),
    ("TLS 1.3 without a TLS 1.3 suite", tls13(suites=[GREASE, ECDHE_RSA_AES_128_GCM]),
     ALERT_HANDSHAKE_FAILURE,
     "tls: no cipher suite supported by both client and server; client offered: [1a1a c02f]"),
    ("TLS 1.2 with RSA key exchange only", tls12(suites=[RSA_AES_128_GCM]),
     ALERT_HANDSHAKE_FAILURE,
     "tls: no cipher suite supported by both client and server; client offered: [9c]"),
    ("TLS 1.2 with ECDSA suites only",
     tls12(suites=[ECDHE_ECDSA_AES_128_GCM, ECDHE_ECDSA_CHACHA20]), ALERT_HANDSHAKE_FAILURE,
     "tls: no cipher suite supported by both client and server; client offered: [c02b cca9]"),
    ("TLS 1.2 with no group in common", tls12(groups=[FFDHE2048], suites=[ECDHE_RSA_AES_128_GCM]),
     ALERT_HANDSHAKE_FAILURE,
     "tls: no cipher suite supported by both client and server; client offered: [c02f]"),
    ("TLS 1.3 with no group in common", tls13(groups=[FFDHE2048], key_shares=[]),
     ALERT_HANDSHAKE_FAILURE, "tls: no key exchanges supported by both client and server"),
    ("TLS 1.2 point formats without uncompressed", tls12(point_formats=[1, 2]),
     ALERT_MISSING_EXTENSION, "tls: client offered only incompatible point formats"),
    ("TLS 1.2 without signature_algorithms", tls12(sigalgs=None), ALERT_HANDSHAKE_FAILURE,
     "tls: missing signature_algorithms from TLS 1.2 peer"),
    ("TLS 1.3 without signature_algorithms", tls13(sigalgs=None), ALERT_MISSING_EXTENSION,
     "local error: tls: missing extension"),
    ("TLS 1.2 with SHA-1 signatures only", tls12(sigalgs=[RSA_PKCS1_SHA1]),
     ALERT_HANDSHAKE_FAILURE,
     "tls: peer doesn't support any of the certificate's signature algorithms"),
    ("TLS 1.3 with PKCS #1 signatures only", tls13(sigalgs=[RSA_PKCS1_SHA256, RSA_PKCS1_SHA384]),
     ALERT_HANDSHAKE_FAILURE,
     "tls: peer doesn't support any of the certificate's signature algorithms"),
    ("TLS 1.3 with early data", tls13(early_data=True), ALERT_UNSUPPORTED_EXTENSION,
     "tls: client sent unexpected early data"),
    ("TLS 1.2 initial hello with non-empty renegotiation_info",
     tls12(renegotiation_info=b"\x01" * 12), ALERT_HANDSHAKE_FAILURE,
     "tls: initial handshake had non-empty renegotiation extension"),
]


@pytest.mark.parametrize("hello, alert, reason", [r[1:] for r in REFUSALS],
                         ids=[r[0] for r in REFUSALS])
def test_refusal(proxy, hello, alert, reason):
    got, local_port = refusal(proxy.port, hello)
    assert got == alert
    assert logged_reason(proxy, local_port) == reason


# ---- What the server chooses ------------------------------------------------------------------

def test_versions(proxy):
    sh, _, _ = first_flight(proxy.port, tls13(versions=[TLS12, TLS13]))
    assert sh.version == TLS13 and not sh.retry
    assert not sh.random.endswith(DOWNGRADE_TLS12)
    for hello in (tls12(), tls13(versions=[TLS12])):
        sh, _, _ = first_flight(proxy.port, hello)
        assert sh.version == TLS12
        assert sh.random.endswith(DOWNGRADE_TLS12)


def aes_or(chacha, aes):
    return aes if AES_HARDWARE else chacha


@pytest.mark.parametrize("hello, suite", [
    (tls13(suites=[CHACHA20_POLY1305_SHA256, AES_128_GCM_SHA256]), CHACHA20_POLY1305_SHA256),
    (tls13(suites=[AES_128_GCM_SHA256, CHACHA20_POLY1305_SHA256]),
     aes_or(CHACHA20_POLY1305_SHA256, AES_128_GCM_SHA256)),
    (tls13(suites=[GREASE, AES_256_GCM_SHA384, CHACHA20_POLY1305_SHA256]),
     aes_or(CHACHA20_POLY1305_SHA256, AES_256_GCM_SHA384)),
    # The first suite the server knows decides the order, a TLS 1.2 one too.
    (tls13(suites=[ECDHE_ECDSA_AES_256_GCM, CHACHA20_POLY1305_SHA256, AES_128_GCM_SHA256]),
     aes_or(CHACHA20_POLY1305_SHA256, AES_128_GCM_SHA256)),
    (tls13(suites=[RSA_AES_128_CBC_SHA, AES_128_GCM_SHA256, CHACHA20_POLY1305_SHA256]),
     CHACHA20_POLY1305_SHA256),
    (tls12(suites=[ECDHE_RSA_CHACHA20, ECDHE_RSA_AES_128_GCM]), ECDHE_RSA_CHACHA20),
    (tls12(suites=[ECDHE_RSA_AES_128_GCM, ECDHE_RSA_CHACHA20]),
     aes_or(ECDHE_RSA_CHACHA20, ECDHE_RSA_AES_128_GCM)),
    (tls12(suites=[ECDHE_ECDSA_AES_128_GCM, ECDHE_RSA_AES_256_CBC_SHA, ECDHE_RSA_AES_256_GCM]),
     ECDHE_RSA_AES_256_GCM),
    (tls12(suites=[ECDHE_RSA_AES_256_CBC_SHA, ECDHE_RSA_AES_128_CBC_SHA]),
     ECDHE_RSA_AES_128_CBC_SHA),
], ids=["1.3 chacha first", "1.3 aes first", "1.3 aes-256", "1.3 ecdsa gcm leads",
        "1.3 cbc leads", "1.2 chacha first", "1.2 aes first", "1.2 ecdsa skipped",
        "1.2 cbc by server order"])
def test_cipher_suite(proxy, hello, suite):
    sh, _, _ = first_flight(proxy.port, hello)
    assert sh.suite == suite, hex(sh.suite)


def test_hello_retry_for_x25519mlkem768(proxy):
    hello = tls13(groups=[X25519MLKEM768, X25519], key_shares=[X25519])
    sh, _, _ = first_flight(proxy.port, hello)
    assert sh.retry
    assert sh.extensions[EXT_KEY_SHARE] == bytes.fromhex("11ec")  # the group asked for
    assert sh.version == TLS13


@pytest.mark.parametrize("groups, shares, group", [
    ([X25519MLKEM768, X25519], [X25519MLKEM768, X25519], X25519MLKEM768),
    ([X25519, SECP256R1, X25519MLKEM768], [X25519, X25519MLKEM768], X25519MLKEM768),
    ([X25519, SECP384R1], [SECP384R1], SECP384R1),
    ([SECP521R1, SECP256R1], [SECP521R1, SECP256R1], SECP256R1),
], ids=["hybrid share", "hybrid moved first", "share beats server order", "server order"])
def test_tls13_group(proxy, groups, shares, group):
    sh, _, _ = first_flight(proxy.port, tls13(groups=groups, key_shares=shares))
    assert not sh.retry
    assert sh.group == group


def test_tls12_group_signature_and_extensions(proxy):
    hello = tls12(groups=[X25519MLKEM768, SECP384R1, X25519], point_formats=[0, 1, 2],
                  sigalgs=[ECDSA_SHA256, RSA_PKCS1_SHA384, RSA_PSS_RSAE_SHA256],
                  renegotiation_info=b"", session_ticket=b"", status_request=True, sct=True,
                  alpn=["h2", "http/1.1"], server_name="example.org")
    sh, messages, _ = first_flight(proxy.port, hello)
    curve, scheme = server_key_exchange(messages[HS_SERVER_KEY_EXCHANGE])
    assert curve == SECP384R1  # the client's order
    assert scheme == RSA_PKCS1_SHA384
    assert sh.compression == 0
    # OpenSSL always lists all three formats; the point it sends is uncompressed.
    assert sh.extensions[EXT_POINT_FORMATS] == b"\x03\x00\x01\x02"
    assert messages[HS_SERVER_KEY_EXCHANGE][4] == 0x04
    assert sh.extensions[EXT_RENEGOTIATION_INFO] == b"\x00"
    assert EXT_EMS in sh.extensions
    assert sh.extensions[EXT_SESSION_TICKET] == b""
    for absent in (EXT_ALPN, EXT_STATUS_REQUEST, EXT_SCT):
        assert absent not in sh.extensions
    assert set(messages) == {HS_CERTIFICATE, HS_SERVER_KEY_EXCHANGE, HS_SERVER_HELLO_DONE}


def test_tls12_without_optional_extensions(proxy):
    hello = tls12(point_formats=None, ems=False, suites=[ECDHE_RSA_AES_128_GCM],
                  sigalgs=[RSA_PSS_RSAE_SHA512, RSA_PKCS1_SHA256])
    sh, messages, _ = first_flight(proxy.port, hello)
    assert EXT_POINT_FORMATS not in sh.extensions
    assert EXT_EMS not in sh.extensions
    assert EXT_SESSION_TICKET not in sh.extensions
    assert EXT_RENEGOTIATION_INFO not in sh.extensions
    assert server_key_exchange(messages[HS_SERVER_KEY_EXCHANGE])[1] == RSA_PSS_RSAE_SHA512


def test_tls13_full_handshake(proxy):
    hello = tls13(groups=[X25519], alpn=["h2", "http/1.1"], server_name="localhost",
                  status_request=True, sct=True)
    result = full_handshake(proxy.port, hello)
    assert result.response.startswith(b"HTTP/1.1 200 OK\r\n")
    assert result.certificate_sent
    # No certificate request; the certificate without OCSP response or SCT list.
    assert result.server_messages == [HS_ENCRYPTED_EXTENSIONS, HS_CERTIFICATE,
                                      HS_CERTIFICATE_VERIFY, HS_FINISHED]
    assert result.certificate_entry_extensions == [b""]
    assert EXT_ALPN not in result.encrypted_extensions
    assert len(result.tickets) == 1
    ticket = result.tickets[0]
    assert ticket.lifetime == 604800
    assert EXT_EARLY_DATA not in ticket.extensions  # no 0-RTT offered


@pytest.mark.parametrize("modes, tickets", [([PSK_DHE_KE], 1), ([PSK_KE], 0), (None, 0),
                                            ([PSK_KE, PSK_DHE_KE], 1)])
def test_ticket_only_for_psk_dhe_ke(proxy, modes, tickets):
    result = full_handshake(proxy.port, tls13(groups=[X25519], psk_modes=modes))
    assert len(result.tickets) == tickets


# ---- Resumption -------------------------------------------------------------------------------

def fresh_ticket(proxy, suites=(AES_128_GCM_SHA256, CHACHA20_POLY1305_SHA256)):
    result = full_handshake(proxy.port, tls13(groups=[X25519], suites=list(suites)))
    assert len(result.tickets) == 1
    return result.tickets[0]


def junk(n):
    return [PskOffer(os.urandom(120)) for _ in range(n)]


@pytest.mark.parametrize("offers, selected", [
    (lambda t: [offer_of(t)], 0),
    (lambda t: junk(4) + [offer_of(t)], 4),  # the fifth identity is still looked at
    (lambda t: junk(5) + [offer_of(t)], None),  # the sixth is not
], ids=["first", "fifth", "sixth"])
def test_psk_identities_examined(proxy, offers, selected):
    ticket = fresh_ticket(proxy)
    sh, _, _ = first_flight(proxy.port, tls13(groups=[X25519], psk=offers(ticket)))
    assert sh.selected_identity == selected
    if selected is not None:
        result = full_handshake(proxy.port, tls13(groups=[X25519], psk=offers(ticket)))
        assert not result.certificate_sent
        assert result.response.startswith(b"HTTP/1.1 200 OK")


def test_resumption_needs_psk_dhe_ke(proxy):
    ticket = fresh_ticket(proxy)
    sh, _, _ = first_flight(proxy.port, tls13(groups=[X25519], psk_modes=[PSK_KE],
                                              psk=[offer_of(ticket)]))
    assert sh.selected_identity is None


def test_ticket_under_another_hash_is_passed_over(proxy):
    ticket = fresh_ticket(proxy, suites=[AES_256_GCM_SHA384])
    assert ticket.hash == "sha384"
    # The server chooses a SHA-256 suite now.
    sh, _, _ = first_flight(proxy.port, tls13(groups=[X25519], suites=[CHACHA20_POLY1305_SHA256],
                                              psk=[offer_of(ticket)]))
    assert sh.suite == CHACHA20_POLY1305_SHA256
    assert sh.selected_identity is None
    sh, _, _ = first_flight(proxy.port, tls13(groups=[X25519], suites=[AES_256_GCM_SHA384],
                                              psk=[offer_of(ticket)]))
    assert sh.selected_identity == 0


def test_invalid_psk_binder(proxy):
    ticket = fresh_ticket(proxy)
    alert, local_port = refusal(proxy.port, tls13(groups=[X25519],
                                                  psk=[offer_of(ticket, bad_binder=True)]))
    assert alert == ALERT_DECRYPT_ERROR
    assert logged_reason(proxy, local_port) == "tls: invalid PSK binder"


def python_client(version):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ctx.maximum_version = version
    return ctx


def python_session_round(ctx, port, session=None):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with ctx.wrap_socket(raw, session=session) as s:
            s.sendall(b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")
            assert s.recv(4096).startswith(b"HTTP/1.1 200 OK")
            return s.session, s.session_reused


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_2])
def test_resumption_within_a_run_not_across_runs(tmp_path_factory, version):
    ctx = python_client(version)
    first = start(tmp_path_factory)
    try:
        session, reused = python_session_round(ctx, first.port)
        assert not reused
        # A resumed session resumes again; in TLS 1.3 every handshake, resumed or not, ends with
        # a new ticket (a session the client has not seen before).
        for _ in range(2):
            resumed, reused = python_session_round(ctx, first.port, session)
            assert reused
            if version == ssl.TLSVersion.TLSv1_3:
                assert resumed.id != session.id
            session = resumed
    finally:
        first.stop()
    second = start(tmp_path_factory)
    try:
        _, reused = python_session_round(ctx, second.port, session)
        assert not reused
    finally:
        second.stop()


# ---- The OpenSSL command-line client ------------------------------------------------------------

def s_client(port, *args):
    request = b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    r = subprocess.run([openssl_cli(), "s_client", "-connect", f"127.0.0.1:{port}", "-ign_eof",
                        *args], input=request, capture_output=True, timeout=30)
    return r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


def session_text(path):
    r = subprocess.run([openssl_cli(), "sess_id", "-in", str(path), "-text", "-noout"],
                       capture_output=True, text=True, check=True)
    return r.stdout


def test_openssl_client_over_x25519mlkem768(proxy):
    out = s_client(proxy.port, "-groups", "X25519MLKEM768")
    assert "Negotiated TLS1.3 group: X25519MLKEM768" in out, out
    assert "New, TLSv1.3, Cipher is" in out
    assert "Peer signature type: rsa_pss_rsae_sha256" in out
    assert "No ALPN negotiated" in out
    assert "HTTP/1.1 200 OK" in out
    # Offered with a key share for X25519 only: the server asks for the hybrid share.
    out = s_client(proxy.port, "-groups", "X25519:X25519MLKEM768", "-msg")
    assert out.count("ClientHello") == 2
    assert "Negotiated TLS1.3 group: X25519MLKEM768" in out


@pytest.mark.parametrize("version, hint", [("-tls1_3", "604800"), ("-tls1_2", None)])
def test_openssl_client_resumes_within_a_run_only(tmp_path_factory, tmp_path, version, hint):
    saved = tmp_path / "session.pem"
    first = start(tmp_path_factory)
    try:
        out = s_client(first.port, version, "-sess_out", str(saved))
        assert "New, " in out
        text = session_text(saved)
        assert "TLS session ticket:" in text
        if hint:
            assert f"TLS session ticket lifetime hint: {hint} (seconds)" in text
        else:  # a hint of 0 is not printed
            assert "lifetime hint" not in text
        out = s_client(first.port, version, "-sess_in", str(saved))
        assert "Reused, " in out
        assert "HTTP/1.1 200 OK" in out
    finally:
        first.stop()
    second = start(tmp_path_factory)
    try:
        out = s_client(second.port, version, "-sess_in", str(saved))
        assert "New, " in out
        assert "HTTP/1.1 200 OK" in out
    finally:
        second.stop()


def test_same_certificate_for_every_server_name(proxy):
    def certificate(name):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", proxy.port)) as raw:
            with ctx.wrap_socket(raw, server_hostname=name) as s:
                return s.getpeercert(binary_form=True)

    assert certificate(None) == certificate("localhost") == certificate("assets.example.org")


def test_renegotiation_ends_the_connection(proxy):
    client = subprocess.Popen([openssl_cli(), "s_client", "-connect", f"127.0.0.1:{proxy.port}",
                               "-tls1_2"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
    out, asked = b"", False
    deadline = time.time() + 10
    try:
        while time.time() < deadline:  # until the server ends the connection
            if not asked and b"Secure Renegotiation IS supported" in out:
                client.stdin.write(b"R\n")  # s_client starts a renegotiation
                client.stdin.flush()
                asked = True
            if select.select([client.stdout], [], [], 0.2)[0]:
                chunk = os.read(client.stdout.fileno(), 4096)
                if not chunk:
                    break
                out += chunk
    finally:
        client.kill()
        client.wait()
    assert b"RENEGOTIATING" in out, out.decode(errors="replace")
    assert b"SSL alert number 10" in out, out.decode(errors="replace")  # unexpected_message
