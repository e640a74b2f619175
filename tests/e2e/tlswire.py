"""TLS handshakes composed and read byte by byte: a ClientHello builder, a reader for the
server's first flight (ServerHello or HelloRetryRequest, the TLS 1.2 messages, alerts), and just
enough of a TLS 1.3 client (X25519 only) to finish a handshake, collect the session tickets sent
after it and offer them back with correct binders."""

import hashlib
import hmac
import os
import socket
import struct
from dataclasses import dataclass, field

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

TLS10, TLS11, TLS12, TLS13 = 0x0301, 0x0302, 0x0303, 0x0304

AES_128_GCM_SHA256, AES_256_GCM_SHA384, CHACHA20_POLY1305_SHA256 = 0x1301, 0x1302, 0x1303
ECDHE_RSA_AES_128_GCM, ECDHE_RSA_AES_256_GCM, ECDHE_RSA_CHACHA20 = 0xC02F, 0xC030, 0xCCA8
ECDHE_RSA_AES_128_CBC_SHA, ECDHE_RSA_AES_256_CBC_SHA = 0xC013, 0xC014
ECDHE_ECDSA_AES_128_GCM, ECDHE_ECDSA_AES_256_GCM, ECDHE_ECDSA_CHACHA20 = 0xC02B, 0xC02C, 0xCCA9
RSA_AES_128_GCM, RSA_AES_128_CBC_SHA = 0x009C, 0x002F
EMPTY_RENEGOTIATION_INFO_SCSV, FALLBACK_SCSV = 0x00FF, 0x5600
GREASE = 0x1A1A

X25519MLKEM768, X25519, SECP256R1, SECP384R1, SECP521R1, FFDHE2048 = (
    0x11EC, 0x001D, 0x0017, 0x0018, 0x0019, 0x0100)

RSA_PSS_RSAE_SHA256, RSA_PSS_RSAE_SHA384, RSA_PSS_RSAE_SHA512 = 0x0804, 0x0805, 0x0806
RSA_PKCS1_SHA256, RSA_PKCS1_SHA384, RSA_PKCS1_SHA512 = 0x0401, 0x0501, 0x0601
RSA_PKCS1_SHA1, ECDSA_SHA256 = 0x0201, 0x0403

PSK_KE, PSK_DHE_KE = 0, 1

EXT_SERVER_NAME, EXT_STATUS_REQUEST, EXT_SUPPORTED_GROUPS, EXT_POINT_FORMATS = 0, 5, 10, 11
EXT_SIGNATURE_ALGORITHMS, EXT_ALPN, EXT_SCT, EXT_EMS, EXT_SESSION_TICKET = 13, 16, 18, 23, 35
EXT_PRE_SHARED_KEY, EXT_EARLY_DATA, EXT_SUPPORTED_VERSIONS, EXT_COOKIE = 41, 42, 43, 44
EXT_PSK_MODES, EXT_KEY_SHARE, EXT_RENEGOTIATION_INFO = 45, 51, 0xFF01

ALERT_UNEXPECTED_MESSAGE, ALERT_HANDSHAKE_FAILURE, ALERT_DECODE_ERROR = 10, 40, 50
ALERT_DECRYPT_ERROR, ALERT_PROTOCOL_VERSION, ALERT_INAPPROPRIATE_FALLBACK = 51, 70, 86
ALERT_MISSING_EXTENSION, ALERT_UNSUPPORTED_EXTENSION = 109, 110

HS_CLIENT_HELLO, HS_SERVER_HELLO, HS_NEW_SESSION_TICKET, HS_ENCRYPTED_EXTENSIONS = 1, 2, 4, 8
HS_CERTIFICATE, HS_SERVER_KEY_EXCHANGE, HS_CERTIFICATE_REQUEST, HS_SERVER_HELLO_DONE = 11, 12, 13, 14
HS_CERTIFICATE_VERIFY, HS_CERTIFICATE_STATUS, HS_FINISHED = 15, 22, 20

HRR_RANDOM = hashlib.sha256(b"HelloRetryRequest").digest()
DOWNGRADE_TLS12 = b"DOWNGRD\x01"


def u8(n):
    return struct.pack("!B", n)


def u16(n):
    return struct.pack("!H", n)


def u24(n):
    return struct.pack("!I", n)[1:]


def vec8(b):
    return u8(len(b)) + b


def vec16(b):
    return u16(len(b)) + b


def u16list(values):
    return b"".join(u16(v) for v in values)


class KeyPair:
    """A client key share. Only X25519 shares can finish a handshake here; the others are valid
    public values for the server to compute with."""

    def __init__(self, group):
        self.group = group
        self.private = None
        if group == X25519:
            self.private = x25519.X25519PrivateKey.generate()
            self.public = self.private.public_key().public_bytes(
                serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        elif group in (SECP256R1, SECP384R1, SECP521R1):
            curve = {SECP256R1: ec.SECP256R1, SECP384R1: ec.SECP384R1, SECP521R1: ec.SECP521R1}[group]
            self.public = ec.generate_private_key(curve()).public_key().public_bytes(
                serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
        elif group == X25519MLKEM768:
            # An ML-KEM-768 encapsulation key (all-zero polynomial vector, which encodes validly,
            # and a random seed), then an X25519 public key.
            point = x25519.X25519PrivateKey.generate().public_key().public_bytes(
                serialization.Encoding.Raw, serialization.PublicFormat.Raw)
            self.public = bytes(1152) + os.urandom(32) + point
        else:
            self.public = os.urandom(32)

    def shared(self, server_public):
        return self.private.exchange(x25519.X25519PublicKey.from_public_bytes(server_public))


@dataclass
class PskOffer:
    """One pre_shared_key identity: a ticket with its PSK and hash, or junk (psk None)."""
    identity: bytes
    age: int = 0
    psk: bytes = None
    hash: str = "sha256"
    bad_binder: bool = False


@dataclass
class ClientHello:
    legacy_version: int = TLS12
    versions: list = field(default_factory=lambda: [TLS13, TLS12])  # None: no extension
    suites: list = field(default_factory=lambda: [
        AES_128_GCM_SHA256, AES_256_GCM_SHA384, CHACHA20_POLY1305_SHA256,
        ECDHE_RSA_AES_128_GCM, ECDHE_RSA_CHACHA20, ECDHE_RSA_AES_128_CBC_SHA])
    groups: list = field(default_factory=lambda: [X25519, SECP256R1])
    key_shares: list = field(default_factory=lambda: [X25519])  # groups; None: no extension
    sigalgs: list = field(default_factory=lambda: [
        RSA_PSS_RSAE_SHA256, RSA_PSS_RSAE_SHA384, RSA_PKCS1_SHA256])
    point_formats: list = None
    psk_modes: list = field(default_factory=lambda: [PSK_DHE_KE])
    server_name: str = None
    alpn: list = None
    renegotiation_info: bytes = None
    ems: bool = False
    session_ticket: bytes = None
    status_request: bool = False
    sct: bool = False
    early_data: bool = False
    cookie: bytes = None
    psk: list = None  # PskOffer list; goes last
    session_id: bytes = field(default_factory=lambda: os.urandom(32))
    random: bytes = field(default_factory=lambda: os.urandom(32))
    keys: dict = field(default_factory=dict)  # group -> KeyPair, made on first encode

    def _extensions(self):
        exts = []
        if self.server_name is not None:
            name = self.server_name.encode()
            exts.append((EXT_SERVER_NAME, vec16(u8(0) + vec16(name))))
        if self.status_request:
            exts.append((EXT_STATUS_REQUEST, u8(1) + vec16(b"") + vec16(b"")))
        if self.groups is not None:
            exts.append((EXT_SUPPORTED_GROUPS, vec16(u16list(self.groups))))
        if self.point_formats is not None:
            exts.append((EXT_POINT_FORMATS, vec8(bytes(self.point_formats))))
        if self.sigalgs is not None:
            exts.append((EXT_SIGNATURE_ALGORITHMS, vec16(u16list(self.sigalgs))))
        if self.alpn is not None:
            exts.append((EXT_ALPN, vec16(b"".join(vec8(p.encode()) for p in self.alpn))))
        if self.sct:
            exts.append((EXT_SCT, b""))
        if self.ems:
            exts.append((EXT_EMS, b""))
        if self.session_ticket is not None:
            exts.append((EXT_SESSION_TICKET, self.session_ticket))
        if self.early_data:
            exts.append((EXT_EARLY_DATA, b""))
        if self.versions is not None:
            exts.append((EXT_SUPPORTED_VERSIONS, vec8(u16list(self.versions))))
        if self.cookie is not None:
            exts.append((EXT_COOKIE, vec16(self.cookie)))
        if self.psk_modes is not None:
            exts.append((EXT_PSK_MODES, vec8(bytes(self.psk_modes))))
        if self.key_shares is not None:
            for g in self.key_shares:
                self.keys.setdefault(g, KeyPair(g))
            shares = b"".join(u16(g) + vec16(self.keys[g].public) for g in self.key_shares)
            exts.append((EXT_KEY_SHARE, vec16(shares)))
        if self.renegotiation_info is not None:
            exts.append((EXT_RENEGOTIATION_INFO, vec8(self.renegotiation_info)))
        return exts

    def encode(self, transcript_prefix=b""):
        """The ClientHello handshake message. With PSK offers, the binders are computed over
        `transcript_prefix` (earlier messages, after a HelloRetryRequest) and this hello."""
        exts = self._extensions()
        binders = b""
        if self.psk:
            identities = b"".join(vec16(p.identity) + struct.pack("!I", p.age) for p in self.psk)
            binders = b"".join(vec8(bytes(hash_len(p.hash))) for p in self.psk)
            exts.append((EXT_PRE_SHARED_KEY, vec16(identities) + vec16(binders)))
        body = (u16(self.legacy_version) + self.random + vec8(self.session_id)
                + vec16(u16list(self.suites)) + vec8(b"\x00")
                + vec16(b"".join(u16(t) + vec16(d) for t, d in exts)))
        message = u8(HS_CLIENT_HELLO) + u24(len(body)) + body
        if not self.psk:
            return message
        truncated = message[:len(message) - 2 - len(binders)]
        real = b""
        for p in self.psk:
            if p.psk is None or p.bad_binder:
                real += vec8(os.urandom(hash_len(p.hash)))
            else:
                real += vec8(psk_binder(p.hash, p.psk, transcript_prefix + truncated))
        return truncated + vec16(real)


# ---- Key schedule (RFC 8446, section 7.1) -----------------------------------------------------

def hash_len(name):
    return hashlib.new(name).digest_size


def hkdf_extract(name, salt, ikm):
    return hmac.new(salt or bytes(hash_len(name)), ikm, name).digest()


def hkdf_expand_label(name, secret, label, context, length):
    info = u16(length) + vec8(b"tls13 " + label) + vec8(context)
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + u8(i), name).digest()
        out += block
        i += 1
    return out[:length]


def derive_secret(name, secret, label, transcript):
    return hkdf_expand_label(name, secret, label, hashlib.new(name, transcript).digest(),
                             hash_len(name))


def psk_binder(name, psk, truncated_transcript):
    early = hkdf_extract(name, None, psk)
    binder_key = derive_secret(name, early, b"res binder", b"")
    finished_key = hkdf_expand_label(name, binder_key, b"finished", b"", hash_len(name))
    return hmac.new(finished_key, hashlib.new(name, truncated_transcript).digest(), name).digest()


SUITES13 = {
    AES_128_GCM_SHA256: ("sha256", AESGCM, 16),
    AES_256_GCM_SHA384: ("sha384", AESGCM, 32),
    CHACHA20_POLY1305_SHA256: ("sha256", ChaCha20Poly1305, 32),
}


class Protection:
    """One direction's record protection under a traffic secret."""

    def __init__(self, suite, secret):
        name, aead, key_len = SUITES13[suite]
        self.aead = aead(hkdf_expand_label(name, secret, b"key", b"", key_len))
        self.iv = hkdf_expand_label(name, secret, b"iv", b"", 12)
        self.seq = 0

    def _nonce(self):
        n = bytes(4) + struct.pack("!Q", self.seq)
        self.seq += 1
        return bytes(a ^ b for a, b in zip(self.iv, n))

    def open(self, header, payload):
        inner = self.aead.decrypt(self._nonce(), payload, header).rstrip(b"\x00")
        return inner[-1], inner[:-1]

    def seal(self, content_type, data):
        header = b"\x17\x03\x03" + u16(len(data) + 1 + 16)
        return header + self.aead.encrypt(self._nonce(), data + u8(content_type), header)


# ---- Reading what the server sends ------------------------------------------------------------

class Alert(Exception):
    def __init__(self, level, description):
        super().__init__(f"alert {description}")
        self.level = level
        self.description = description


@dataclass
class ServerHello:
    legacy_version: int
    random: bytes
    session_id: bytes
    suite: int
    compression: int
    extensions: dict  # type -> body
    raw: bytes  # the whole handshake message

    @property
    def retry(self):
        return self.random == HRR_RANDOM

    @property
    def version(self):
        body = self.extensions.get(EXT_SUPPORTED_VERSIONS)
        return struct.unpack("!H", body)[0] if body else self.legacy_version

    @property
    def group(self):
        body = self.extensions.get(EXT_KEY_SHARE)
        return struct.unpack("!H", body[:2])[0] if body else None

    @property
    def key_share(self):
        return self.extensions[EXT_KEY_SHARE][4:]

    @property
    def selected_identity(self):
        body = self.extensions.get(EXT_PRE_SHARED_KEY)
        return struct.unpack("!H", body)[0] if body else None


def parse_extensions(data):
    exts = {}
    while data:
        t, n = struct.unpack("!HH", data[:4])
        exts[t] = data[4:4 + n]
        data = data[4 + n:]
    return exts


def parse_server_hello(message):
    body = message[4:]
    version = struct.unpack("!H", body[:2])[0]
    random = body[2:34]
    sid_len = body[34]
    session_id = body[35:35 + sid_len]
    p = 35 + sid_len
    suite, compression = struct.unpack("!HB", body[p:p + 3])
    ext_len = struct.unpack("!H", body[p + 3:p + 5])[0] if len(body) > p + 3 else 0
    exts = parse_extensions(body[p + 5:p + 5 + ext_len])
    return ServerHello(version, random, session_id, suite, compression, exts, message)


class Connection:
    """A TCP connection speaking TLS records by hand."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.local_port = self.sock.getsockname()[1]
        self.buf = b""
        self.handshake_buf = b""
        self.read_protection = None
        self.write_protection = None

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send_handshake(self, message, record_version=TLS10):
        if self.write_protection:
            self.sock.sendall(self.write_protection.seal(22, message))
        else:
            self.sock.sendall(b"\x16" + u16(record_version) + vec16(message))

    def send_application_data(self, data):
        self.sock.sendall(self.write_protection.seal(23, data))

    def _record(self):
        while True:
            if len(self.buf) >= 5:
                n = struct.unpack("!H", self.buf[3:5])[0]
                if len(self.buf) >= 5 + n:
                    header, payload = self.buf[:5], self.buf[5:5 + n]
                    self.buf = self.buf[5 + n:]
                    return header, payload
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("connection closed")
            self.buf += data

    def read_record(self):
        """(content type, plaintext); change_cipher_spec records are skipped, alerts raised."""
        while True:
            header, payload = self._record()
            content_type = header[0]
            if content_type == 20:
                continue
            if content_type == 23 and self.read_protection:
                content_type, payload = self.read_protection.open(header, payload)
            if content_type == 21:
                raise Alert(payload[0], payload[1])
            return content_type, payload

    def read_handshake(self):
        """The next whole handshake message (with its four-byte header)."""
        while True:
            if len(self.handshake_buf) >= 4:
                n = struct.unpack("!I", b"\x00" + self.handshake_buf[1:4])[0]
                if len(self.handshake_buf) >= 4 + n:
                    message = self.handshake_buf[:4 + n]
                    self.handshake_buf = self.handshake_buf[4 + n:]
                    return message
            content_type, payload = self.read_record()
            if content_type != 22:
                raise AssertionError(f"expected a handshake record, got type {content_type}")
            self.handshake_buf += payload

    def read_alert(self):
        """The alert the server sends (and the connection closing after it)."""
        try:
            while True:
                self.read_record()
        except Alert as alert:
            return alert.description
        except (EOFError, ConnectionResetError):
            return None


def first_flight(port, hello: ClientHello):
    """Sends `hello` and reads the answer: (server hello, TLS 1.2 messages by type, local port).
    For TLS 1.3 only the ServerHello (or HelloRetryRequest) is read. Alerts are raised."""
    with Connection(port) as conn:
        conn.send_handshake(hello.encode())
        server_hello = parse_server_hello(conn.read_handshake())
        messages = {}
        if server_hello.version == TLS12 and not server_hello.retry:
            while True:
                message = conn.read_handshake()
                messages[message[0]] = message[4:]
                if message[0] == HS_SERVER_HELLO_DONE:
                    break
        return server_hello, messages, conn.local_port


def refusal(port, hello: ClientHello):
    """Sends `hello`, expecting an alert instead of a ServerHello: (alert, local port)."""
    with Connection(port) as conn:
        conn.send_handshake(hello.encode())
        return conn.read_alert(), conn.local_port


def server_key_exchange(body):
    """(named curve, signature scheme) of a TLS 1.2 ECDHE ServerKeyExchange."""
    curve = struct.unpack("!H", body[1:3])[0]
    p = 3 + 1 + body[3]
    return curve, struct.unpack("!H", body[p:p + 2])[0]


@dataclass
class Ticket:
    lifetime: int
    age_add: int
    ticket: bytes
    psk: bytes
    hash: str
    extensions: dict


@dataclass
class Tls13Result:
    server_hello: ServerHello
    encrypted_extensions: dict
    certificate_sent: bool
    server_messages: list  # handshake message types after the ServerHello, up to Finished
    certificate_entry_extensions: list  # the extensions of each certificate entry (OCSP, SCT)
    tickets: list
    response: bytes
    local_port: int


def full_handshake(port, hello: ClientHello, request=b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"):
    """Finishes a TLS 1.3 handshake over X25519 (fresh or resumed), sends `request`, and
    returns what came back: the tickets sent after the handshake and the first response bytes."""
    with Connection(port) as conn:
        client_hello = hello.encode()
        conn.send_handshake(client_hello)
        sh = parse_server_hello(conn.read_handshake())
        if sh.retry:
            raise AssertionError("unexpected HelloRetryRequest")
        assert sh.version == TLS13, hex(sh.version)
        name = SUITES13[sh.suite][0]
        transcript = client_hello + sh.raw
        psk = bytes(hash_len(name))
        if sh.selected_identity is not None:
            psk = hello.psk[sh.selected_identity].psk
        early = hkdf_extract(name, None, psk)
        shared = hello.keys[sh.group].shared(sh.key_share)
        handshake_secret = hkdf_extract(name, derive_secret(name, early, b"derived", b""), shared)
        client_hs = derive_secret(name, handshake_secret, b"c hs traffic", transcript)
        server_hs = derive_secret(name, handshake_secret, b"s hs traffic", transcript)
        conn.read_protection = Protection(sh.suite, server_hs)

        encrypted_extensions, certificate_sent, server_messages, entry_extensions = (
            None, False, [], [])
        while True:
            message = conn.read_handshake()
            server_messages.append(message[0])
            if message[0] == HS_FINISHED:
                finished_key = hkdf_expand_label(name, server_hs, b"finished", b"", hash_len(name))
                expected = hmac.new(finished_key, hashlib.new(name, transcript).digest(),
                                    name).digest()
                assert message[4:] == expected, "server Finished does not verify"
                transcript += message
                break
            transcript += message
            if message[0] == HS_ENCRYPTED_EXTENSIONS:
                encrypted_extensions = parse_extensions(message[6:])
            elif message[0] == HS_CERTIFICATE:
                certificate_sent = True
                body = message[4:]
                entries = body[1 + body[0] + 3:]
                while entries:
                    n = struct.unpack("!I", b"\x00" + entries[:3])[0]
                    ext_len = struct.unpack("!H", entries[3 + n:5 + n])[0]
                    entry_extensions.append(entries[5 + n:5 + n + ext_len])
                    entries = entries[5 + n + ext_len:]

        master = hkdf_extract(name, derive_secret(name, handshake_secret, b"derived", b""),
                              bytes(hash_len(name)))
        client_ap = derive_secret(name, master, b"c ap traffic", transcript)
        server_ap = derive_secret(name, master, b"s ap traffic", transcript)
        finished_key = hkdf_expand_label(name, client_hs, b"finished", b"", hash_len(name))
        verify = hmac.new(finished_key, hashlib.new(name, transcript).digest(), name).digest()
        client_finished = u8(HS_FINISHED) + u24(len(verify)) + verify
        conn.write_protection = Protection(sh.suite, client_hs)
        conn.send_handshake(client_finished)
        transcript += client_finished
        resumption = derive_secret(name, master, b"res master", transcript)
        conn.read_protection = Protection(sh.suite, server_ap)
        conn.write_protection = Protection(sh.suite, client_ap)
        conn.send_application_data(request)

        tickets, response = [], b""
        while not response:
            content_type, payload = conn.read_record()
            if content_type == 23:
                response = payload
                break
            conn.handshake_buf += payload
            while len(conn.handshake_buf) >= 4:
                message = conn.read_handshake()
                if message[0] != HS_NEW_SESSION_TICKET:
                    continue
                body = message[4:]
                lifetime, age_add = struct.unpack("!II", body[:8])
                nonce = body[9:9 + body[8]]
                p = 9 + body[8]
                n = struct.unpack("!H", body[p:p + 2])[0]
                ticket = body[p + 2:p + 2 + n]
                exts = parse_extensions(body[p + 4 + n:])
                ticket_psk = hkdf_expand_label(name, resumption, b"resumption", nonce,
                                               hash_len(name))
                tickets.append(Ticket(lifetime, age_add, ticket, ticket_psk, name, exts))
        return Tls13Result(sh, encrypted_extensions, certificate_sent, server_messages,
                           entry_extensions, tickets, response, conn.local_port)


def offer_of(ticket: Ticket, **kwargs):
    return PskOffer(ticket.ticket, age=ticket.age_add, psk=ticket.psk, hash=ticket.hash, **kwargs)
