"""A client process the service admits: run under an executable name holding the allowed
fragment, its PID given to the service at launch. Driven line by line with JSON commands on
standard input; answers one JSON line per command."""

import base64
import json
import socket
import ssl
import sys

sys.path.insert(0, sys.argv[1] if len(sys.argv) > 1 else ".")
from httpwire import ResponseReader, wait_closed  # noqa: E402

conns = {}
next_id = 1


def tls_connect(port, source=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=source)
    s = ctx.wrap_socket(raw)
    return s


def handle(cmd):
    global next_id
    op = cmd["op"]
    if op == "open":
        source = tuple(cmd["source"]) if cmd.get("source") else None
        s = tls_connect(cmd["port"], source)
        cid = next_id
        next_id += 1
        conns[cid] = ResponseReader(s)
        return {"id": cid}
    reader = conns[cmd["id"]]
    if op == "send":
        reader.sock.sendall(base64.b64decode(cmd["data"]))
        return {}
    if op == "response":
        reader.sock.settimeout(cmd.get("timeout", 30))
        head, raw, body = reader.read_response(cmd.get("method", "GET"))
        return {"head": base64.b64encode(head).decode(), "raw": base64.b64encode(raw).decode(),
                "body": base64.b64encode(body).decode()}
    if op == "recv":
        reader.sock.settimeout(cmd.get("timeout", 30))
        if reader.buf:
            data, reader.buf = reader.buf, b""
        else:
            data = reader.sock.recv(cmd.get("size", 65536))
        return {"data": base64.b64encode(data).decode()}
    if op == "closed":
        return {"closed": wait_closed(reader.sock, cmd.get("timeout", 5))}
    if op == "close":
        reader.sock.close()
        del conns[cmd["id"]]
        return {}
    raise ValueError(op)


for line in sys.stdin:
    try:
        result = handle(json.loads(line))
        result["ok"] = True
    except Exception as e:  # report to the test, keep serving
        result = {"ok": False, "error": f"{type(e).__name__}: {e}"}
    sys.stdout.write(json.dumps(result) + "\n")
    sys.stdout.flush()
