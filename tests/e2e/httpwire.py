"""Reading HTTP/1.x responses off a socket, keeping the exact bytes."""

import socket


class ResponseReader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.eof = False

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            self.eof = True
            raise EOFError("connection closed")
        if not isinstance(self.buf, bytearray):
            self.buf = bytearray(self.buf)
        self.buf += data  # in place: heads and bodies can be megabytes

    def _until(self, marker):
        # Only the bytes that arrived since the last look are searched: heads can be megabytes.
        seen = 0
        while (i := self.buf.find(marker, seen)) < 0:
            seen = max(0, len(self.buf) - len(marker) + 1)
            self._fill()
        i += len(marker)
        out, self.buf = bytes(self.buf[:i]), self.buf[i:]
        return out

    def _exact(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = bytes(self.buf[:n]), self.buf[n:]
        return out

    def read_response(self, request_method="GET"):
        """Returns (head, raw_body, body): raw_body keeps any chunk framing."""
        while True:
            head = self._until(b"\r\n\r\n")
            status = int(head.split(b" ", 2)[1])
            if 100 <= status < 200 and status != 101:
                return head, b"", b""
            break
        fields = {}
        for line in head.decode("latin-1").split("\r\n")[1:]:
            if line:
                name, _, value = line.partition(":")
                fields.setdefault(name.lower(), value.strip())
        if request_method == "HEAD" or status in (204, 304) or status == 101:
            return head, b"", b""
        if fields.get("transfer-encoding", "").lower() == "chunked":
            raw = b""
            body = b""
            while True:
                line = self._until(b"\r\n")
                raw += line
                size = int(line.split(b";")[0].strip(), 16)
                if size == 0:
                    while True:
                        t = self._until(b"\r\n")
                        raw += t
                        if t == b"\r\n":
                            break
                    return head, raw, body
                data = self._exact(size + 2)
                raw += data
                body += data[:-2]
        if "content-length" in fields:
            body = self._exact(int(fields["content-length"]))
            return head, body, body
        body = self.read_to_close()
        return head, body, body

    def read_to_close(self):
        try:
            while True:
                self._fill()
        except (EOFError, ConnectionResetError):
            pass
        out, self.buf = bytes(self.buf), bytearray()
        return out


def wait_closed(sock, timeout=5.0):
    """True when the peer closes (EOF or reset) within the timeout."""
    sock.settimeout(timeout)
    try:
        while True:
            if not sock.recv(65536):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False
    except OSError:
        return True


def tcp_closed_after(tls_sock, timeout=5.0):
    """Seconds until the peer closes the TCP connection under a TLS socket (after its closure
    alert, which ends the TLS stream earlier); None when it stays open."""
    import os
    import time
    start = time.time()
    raw = socket.socket(fileno=os.dup(tls_sock.fileno()))
    raw.settimeout(timeout)
    try:
        while raw.recv(65536):
            pass
    except (ConnectionResetError, BrokenPipeError):
        pass
    except socket.timeout:
        return None
    finally:
        raw.close()
    return time.time() - start


def half_close(tls_sock):
    """Ends the sending direction at the TCP level, without a TLS closure alert."""
    import os
    raw = socket.socket(fileno=os.dup(tls_sock.fileno()))
    raw.shutdown(socket.SHUT_WR)
    raw.close()
