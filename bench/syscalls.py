#!/usr/bin/env python3
"""System calls, or user-space instructions, the service spends per keep-alive request.

    bench/syscalls.py [--proxy PATH] [--requests N] [--instructions]

Starts a keep-alive HTTP/1.1 upstream on loopback and the service, runs an admitted client that
sends N small GET requests over one TLS connection, and counts the service's system calls during
those requests with `strace -c -f`. Prints the table strace gives and the calls per request.

With --instructions the service runs under callgrind instead, and the count is the instructions
it executes in user space during those requests (its own code, the C++ and C libraries and
OpenSSL). Unlike a timing, the count does not move with the load on the machine, so it shows
changes of a percent or two that CPU times on a shared machine cannot.
"""
import argparse
import http.server
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ALLOWED = os.environ.get("ALLOWED_PROCESS_NAME", "vyxassetdesk")
TOKEN = "bench-token"

CLIENT = r"""
import socket, ssl, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
f = s.makefile("rb")
req = b"GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Asset-Tag: %s\r\n\r\n"
def one():
    s.sendall(req)
    length = 0
    while True:
        line = f.readline()
        if not line.startswith(b"HTTP/1.1 200") and length == 0 and line.startswith(b"HTTP/"):
            sys.exit("unexpected answer: %r" % line)
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
        if line == b"\r\n":
            break
    f.read(length)
for _ in range(200):
    one()
print("ready", flush=True)
sys.stdin.readline()
for _ in range(n):
    one()
print("done", flush=True)
"""


class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    wbufsize = 1 << 16  # head and body leave in one write, as from a production server
    body = b"0123456789abcdef" * 4

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


def wait_port(port, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    sys.exit("the service never accepted on port %d" % port)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def control(pid, option):
    subprocess.run(["callgrind_control", option, str(pid)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def count_instructions(pid, profile, client, requests):
    """Zeroes the service's counts after the warm-up, lets the client send its requests, then has
    callgrind write the counts of just those requests."""
    control(pid, "--zero")
    client.stdin.write("go\n")
    client.stdin.flush()
    if client.stdout.readline().strip() != "done":
        sys.exit("the client failed")
    control(pid, "--dump")
    total = None
    for _ in range(100):  # the dump is written by the service's own thread
        dumps = sorted(f for f in os.listdir(os.path.dirname(profile))
                       if f.startswith(os.path.basename(profile) + "."))
        if dumps:
            with open(os.path.join(os.path.dirname(profile), dumps[-1])) as f:
                total = next((int(line.split()[1]) for line in f
                              if line.startswith(("summary:", "totals:"))), None)
        if total is not None:
            break
        time.sleep(0.1)
    if total is None:
        sys.exit("callgrind wrote no counts")
    print("user-space instructions: %d" % total)
    print("instructions per request: %.0f (%d requests)" % (total / requests, requests))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--proxy", default=os.environ.get("PROXY_BIN", os.path.join(ROOT, "build/proxy")))
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--instructions", action="store_true",
                    help="count user-space instructions with callgrind instead of system calls")
    args = ap.parse_args()
    if args.instructions:
        if not shutil.which("valgrind") or not shutil.which("callgrind_control"):
            sys.exit("valgrind is needed (apt-get install valgrind)")
    elif not shutil.which("strace"):
        sys.exit("strace is needed (apt-get install strace)")

    upstream = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
    threading.Thread(target=upstream.serve_forever, daemon=True).start()
    upstream_url = "http://user:pass@127.0.0.1:%d/asset" % upstream.server_address[1]

    tmp = tempfile.mkdtemp()
    client_bin = os.path.join(tmp, ALLOWED + "-python3")
    shutil.copy(sys.executable, client_bin)
    client_src = os.path.join(tmp, "client.py")
    with open(client_src, "w") as f:
        f.write(CLIENT.replace("%s", TOKEN))
    port = free_port()
    client = subprocess.Popen(
        ["sh", "-c", 'kill -STOP $$; exec "$0" "$@"', client_bin, client_src, str(port),
         str(args.requests)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    command = [args.proxy, upstream_url, TOKEN, str(port), str(client.pid)]
    profile = os.path.join(tmp, "callgrind.out")
    if args.instructions:
        command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + profile] + command
    proxy = subprocess.Popen(command, stderr=subprocess.DEVNULL)
    strace = None
    try:
        # Under callgrind the key is made some fifty times slower.
        wait_port(port, deadline=300.0 if args.instructions else 10.0)
        os.kill(client.pid, signal.SIGCONT)
        if client.stdout.readline().strip() != "ready":
            sys.exit("the client did not get through its warm-up")
        if args.instructions:
            count_instructions(proxy.pid, profile, client, args.requests)
            return
        out = os.path.join(tmp, "strace.txt")
        strace = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(proxy.pid)],
                                  stderr=subprocess.DEVNULL)
        time.sleep(1.0)  # attached to every thread before the first counted request
        client.stdin.write("go\n")
        client.stdin.flush()
        if client.stdout.readline().strip() != "done":
            sys.exit("the client failed")
        strace.send_signal(signal.SIGINT)
        strace.wait()
        strace = None
        table = open(out).read()
        print(table)
        total = next(int(line.split()[3]) for line in table.splitlines()
                     if line.strip().endswith("total"))
        print("system calls per request: %.2f (%d requests)" % (total / args.requests,
                                                              args.requests))
    finally:
        for p in (strace, client, proxy):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        upstream.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
