#!/usr/bin/python3
"""Idle-connection soak: holds many concurrent TLS connections open on the service, then checks
that it still answers on new connections and on the held ones, and reports its memory.

    /usr/bin/python3 bench/soak_idle.py [--proxy PATH] [--conns 10000] [--hold 10] [--cycles 2]
                                        [--prime admitted|refused]

Phases, all loopback:
  1. a small upstream (a thread of this script) and the service are started, both with the soft
     open-file limit raised to the hard one; the client is a copy of this interpreter named with
     the allowed fragment, started stopped so that its PID can be given to the service, and does
     all the talking;
  2. one request each way (admitted 200, wrong token 403); the service's RSS is the baseline;
  3. --conns TLS connections are opened and handshaken (non-blocking, a window at a time), each
     makes one request (admitted, or refused with --prime refused), and they are held idle for
     --hold seconds; RSS again;
  4. with all of them held: new connections get 403 "Forbidden" for a wrong token and 200 with the
     body for the right one; then every held connection answers one more request (403);
  5. everything is closed; RSS once more; the service must still be running.
Steps 3 to 5 run --cycles times: RSS that climbs by the same step every cycle points to a leak,
growth that levels off to memory the allocator keeps.

Every new admitted connection costs the service a walk over the processes' descriptors (on Linux),
so admitted priming of 10,000 connections takes minutes on a busy machine; refused priming
measures the same idle connections in about a minute.

Exit status 0 when nothing was refused, lost or crashed; 1 otherwise; 2 when setup failed.
"""

import argparse
import base64
import errno
import http.server
import json
import os
import resource
import selectors
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ALLOWED_NAME = os.environ.get("ALLOWED_PROCESS_NAME", "vyxassetdesk")
TOKEN = "soak-token"
USER, PASSWORD = "soakuser", "soakpass"
AUTH = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
BODY = b"0123456789abcdef" * 4
FORBIDDEN_BODY = b"Forbidden\n"


def raise_nofile():
    """Soft open-file limit up to the hard one (raising the hard one needs CAP_SYS_RESOURCE)."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 1 << 16 if hard == resource.RLIM_INFINITY else hard
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(want, hard)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def memory(pid):
    """(RSS, PSS) of a process in bytes."""
    rss = pss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1]) * 1024
    except OSError:
        pass
    return rss, pss


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


# --------------------------------------------------------------------------
# Client side: non-blocking connections driven as generators that yield (fd, event) to wait on.


class Failure(Exception):
    pass


def wait_io(sock, op):
    """Runs a non-blocking SSL or socket call, yielding to the scheduler until it can go on."""
    while True:
        try:
            return op()
        except ssl.SSLWantReadError:
            yield sock.fileno(), selectors.EVENT_READ
        except ssl.SSLWantWriteError:
            yield sock.fileno(), selectors.EVENT_WRITE
        except BlockingIOError:
            yield sock.fileno(), selectors.EVENT_READ


def connect(port, ctx):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setblocking(False)
    try:
        err = raw.connect_ex(("127.0.0.1", port))
        if err not in (0, errno.EINPROGRESS):
            raise Failure(f"connect: {os.strerror(err)}")
        yield raw.fileno(), selectors.EVENT_WRITE
        err = raw.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if err:
            raise Failure(f"connect: {os.strerror(err)}")
        tls = ctx.wrap_socket(raw, do_handshake_on_connect=False)
    except BaseException:
        raw.close()
        raise
    try:
        yield from wait_io(tls, tls.do_handshake)
    except (OSError, ssl.SSLError) as e:
        tls.close()
        raise Failure(f"handshake: {e}") from None
    return tls


def request_bytes(port, token):
    head = f"GET /soak?n=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
    if token is not None:
        head += f"X-Asset-Tag: {token}\r\n"
    return (head + "\r\n").encode()


def exchange(tls, data):
    """Sends one request and reads one response framed by Content-Length; (status, body)."""
    try:
        view = memoryview(data)
        while view:
            n = yield from wait_io(tls, lambda: tls.send(view))
            view = view[n:]
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = yield from wait_io(tls, lambda: tls.recv(65536))
            if not chunk:
                raise Failure("closed before the response head")
            buf += chunk
        head, _, rest = buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        length = None
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        if length is None:
            raise Failure(f"response without Content-Length: {lines[0]!r}")
        while len(rest) < length:
            chunk = yield from wait_io(tls, lambda: tls.recv(65536))
            if not chunk:
                raise Failure("closed in the response body")
            rest += chunk
        return status, rest[:length]
    except (OSError, ssl.SSLError) as e:
        raise Failure(f"exchange: {e}") from None


def expect(result, status, body):
    got_status, got_body = result
    if got_status != status or got_body != body:
        raise Failure(f"expected {status} {body!r}, got {got_status} {got_body[:80]!r}")


def run_tasks(tasks, window, timeout):
    """Runs generator tasks, at most `window` at a time. Returns (results, failures by text)."""
    sel = selectors.DefaultSelector()
    tasks = iter(tasks)
    results, failures = [], {}
    active = 0
    deadline = time.monotonic() + timeout

    def fail(text):
        failures[text] = failures.get(text, 0) + 1

    def step(gen, value=None):
        nonlocal active
        try:
            fd, events = gen.send(value)
        except StopIteration as stop:
            results.append(stop.value)
            active -= 1
            return
        except Failure as e:
            fail(str(e))
            active -= 1
            return
        sel.register(fd, events, gen)

    def start_more():
        nonlocal active
        while active < window:
            gen = next(tasks, None)
            if gen is None:
                return
            active += 1
            step(gen)

    start_more()
    while active:
        left = deadline - time.monotonic()
        if left <= 0:
            for key in list(sel.get_map().values()):
                key.data.close()
                sel.unregister(key.fd)
            fail("timed out")
            failures["timed out"] += active - 1
            break
        for key, _ in sel.select(min(left, 1.0)):
            sel.unregister(key.fd)
            step(key.data)
        start_more()
    sel.close()
    return results, failures


def open_and_request(port, ctx, data, status, body):
    tls = yield from connect(port, ctx)
    try:
        expect((yield from exchange(tls, data)), status, body)
    except BaseException:
        tls.close()
        raise
    return tls


def one_shot(port, ctx, data, status, body):
    tls = yield from open_and_request(port, ctx, data, status, body)
    tls.close()
    return True


def again(tls, data, status, body):
    expect((yield from exchange(tls, data)), status, body)
    return tls


def client(args):
    """Runs in the admitted process; reads the service's PID from stdin, prints one JSON line."""
    raise_nofile()
    service_pid = int(sys.stdin.readline())
    port = args.port
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    admitted = request_bytes(port, TOKEN)
    refused = request_bytes(port, "wrong-" + TOKEN)
    report = {"conns": args.conns, "prime": args.prime}
    ok = True

    def alive():
        try:
            os.kill(service_pid, 0)
            with open(f"/proc/{service_pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False

    def phase(into, name, tasks, window, timeout=300):
        nonlocal ok
        t0 = time.monotonic()
        results, failures = run_tasks(tasks, window, timeout)
        secs = time.monotonic() - t0
        into[name] = {"ok": len(results), "failed": sum(failures.values()),
                        "failures": failures, "seconds": round(secs, 2)}
        if failures:
            ok = False
        log(f"  {name}: {len(results)} ok, {sum(failures.values())} failed in {secs:.1f}s"
            + (f" {failures}" if failures else ""))
        return results

    def crashed():
        nonlocal ok
        if alive():
            return False
        log("the service is gone")
        ok = False
        report["crashed"] = True
        return True

    log("baseline: one admitted and one refused request")
    phase(report, "baseline_admitted", [one_shot(port, ctx, admitted, 200, BODY)], 1)
    phase(report, "baseline_refused", [one_shot(port, ctx, refused, 403, FORBIDDEN_BODY)], 1)
    time.sleep(0.5)
    if crashed():
        return finish(report, ok)
    report["rss_before"], report["pss_before"] = memory(service_pid)
    report["fds_before"] = open_fds(service_pid)

    if args.prime == "admitted":
        prime, status, body = admitted, 200, BODY
    else:
        prime, status, body = refused, 403, FORBIDDEN_BODY
    report["cycles"] = []
    for cycle in range(1, args.cycles + 1):
        c = {}
        report["cycles"].append(c)
        log(f"cycle {cycle}: opening {args.conns} TLS connections (window {args.window}), "
            f"one {args.prime} request each")
        held = phase(c, "open_idle", (open_and_request(port, ctx, prime, status, body)
                                      for _ in range(args.conns)), args.window, args.timeout)
        c["held"] = len(held)
        if crashed():
            break
        log(f"holding {len(held)} idle connections for {args.hold}s")
        time.sleep(args.hold)
        if crashed():
            break
        c["rss_idle"], c["pss_idle"] = memory(service_pid)
        c["fds_idle"] = open_fds(service_pid)

        log(f"new connections while held: {args.requests} refused, {args.requests} admitted")
        phase(c, "new_refused", (one_shot(port, ctx, refused, 403, FORBIDDEN_BODY)
                                 for _ in range(args.requests)), 16)
        phase(c, "new_admitted", (one_shot(port, ctx, admitted, 200, BODY)
                                  for _ in range(args.requests)), 16)
        if crashed():
            break

        log("one more request on every held connection")
        phase(c, "held_again", (again(t, refused, 403, FORBIDDEN_BODY) for t in held),
              args.window, args.timeout)
        if crashed():
            break
        for t in held:
            t.close()
        del held
        time.sleep(2)
        if crashed():
            break
        c["rss_after_close"], c["pss_after_close"] = memory(service_pid)
        c["fds_after_close"] = open_fds(service_pid)
    return finish(report, ok)


def finish(report, ok):
    report["ok"] = ok
    print(json.dumps(report), flush=True)
    return 0 if ok else 1


# --------------------------------------------------------------------------
# Orchestration: upstream, service, admitted client.


class UpstreamHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        ok = self.headers.get("Authorization") == AUTH
        body = BODY if ok else b"unauthorized\n"
        self.send_response(200 if ok else 401)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


class Upstream(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024

    def handle_error(self, request, client_address):
        pass  # the service closing pooled connections is no news


def wait_stopped(pid, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "T":
                return
        time.sleep(0.01)
    raise RuntimeError("the client never stopped")


def wait_port(port, proc, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"the service exited with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"port {port} never accepted")


def mib(n):
    return f"{n / 1048576:.1f} MiB"


def phase_line(name, r):
    extra = f" {r['failures']}" if r["failures"] else ""
    return f"  {name:<18} {r['ok']:>6} ok {r['failed']:>6} failed {r['seconds']:>7.1f}s{extra}"


def summary(report, log_text, service_status):
    lines = []
    for name in ("baseline_admitted", "baseline_refused"):
        if name in report:
            lines.append(phase_line(name, report[name]))
    if "rss_before" in report:
        lines.append(f"service RSS before:            {mib(report['rss_before'])} "
                     f"(PSS {mib(report['pss_before'])}), {report['fds_before']} fds")
    for i, c in enumerate(report.get("cycles", []), 1):
        held = c.get("held", 0)
        lines.append(f"cycle {i}: idle TLS connections held: {held} of {report['conns']} "
                     f"(each after one {report['prime']} request)")
        for name in ("open_idle", "new_refused", "new_admitted", "held_again"):
            if name in c:
                lines.append(phase_line(name, c[name]))
        if "rss_idle" in c:
            lines.append(f"  service RSS with idle conns: {mib(c['rss_idle'])} "
                         f"(PSS {mib(c['pss_idle'])}), {c['fds_idle']} fds")
            if held:
                per = (c["rss_idle"] - report["rss_before"]) / held
                per_pss = (c["pss_idle"] - report["pss_before"]) / held
                lines.append(f"  memory per idle connection:  {per:.0f} bytes RSS, "
                             f"{per_pss:.0f} bytes PSS (over the RSS before)")
        if "rss_after_close" in c:
            lines.append(f"  service RSS after closing:   {mib(c['rss_after_close'])}, "
                         f"{c['fds_after_close']} fds")
    if report.get("crashed") or service_status is not None:
        lines.append(f"THE SERVICE DIED (exit status {service_status})")
    else:
        lines.append("service still running at the end")
    unexpected = [line for line in log_text.splitlines()
                  if line.strip() and "TLS handshake error" not in line]
    lines.append(f"service log: {len(log_text.splitlines())} lines, {len(unexpected)} other than "
                 "handshake errors" + "".join(f"\n    {line}" for line in unexpected[:10]))
    lines.append("result: " + ("PASS" if report["ok"] and service_status is None else "FAIL"))
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    repo = Path(__file__).resolve().parent.parent
    p.add_argument("--proxy", default=os.environ.get("PROXY_BIN", str(repo / "build" / "proxy")))
    p.add_argument("--conns", type=int, default=10000, help="idle TLS connections to hold")
    p.add_argument("--hold", type=float, default=10, help="seconds to hold them idle")
    p.add_argument("--cycles", type=int, default=2,
                   help="open-hold-close cycles (a second one tells retained memory from a leak)")
    p.add_argument("--window", type=int, default=200, help="connections opened at a time")
    p.add_argument("--prime", choices=("admitted", "refused"), default="admitted",
                   help="the one request each held connection makes before going idle")
    p.add_argument("--requests", type=int, default=200,
                   help="requests of each kind on new connections while holding")
    p.add_argument("--timeout", type=float, default=600, help="limit for opening them all")
    p.add_argument("--json", help="also write the report to this file")
    p.add_argument("--client", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--port", type=int, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.client:
        return client(args)

    proxy = os.path.abspath(args.proxy)
    if not os.access(proxy, os.X_OK):
        log(f"no service binary at {proxy}")
        return 2
    limit = raise_nofile()
    if limit < args.conns + 1000:
        log(f"the open-file limit is {limit}: too low for {args.conns} connections")
        return 2
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                "request_method")}

    tmp = Path(tempfile.mkdtemp(prefix="vyx-soak-"))
    upstream = Upstream(("127.0.0.1", 0), UpstreamHandler)
    threading.Thread(target=upstream.serve_forever, daemon=True).start()
    started = []
    try:
        exe = tmp / f"{ALLOWED_NAME}-soak"
        shutil.copy("/usr/bin/python3", exe)
        port = free_port()
        cl = subprocess.Popen(
            ["sh", "-c", 'kill -STOP $$; exec "$0" "$@"', str(exe), str(Path(__file__).resolve()),
             "--client", "--port", str(port), "--conns", str(args.conns), "--hold",
             str(args.hold), "--window", str(args.window), "--requests", str(args.requests),
             "--timeout", str(args.timeout), "--prime", args.prime,
             "--cycles", str(args.cycles)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        started.append(cl)
        wait_stopped(cl.pid)
        url = f"http://{USER}:{PASSWORD}@127.0.0.1:{upstream.server_address[1]}/asset"
        log_path = tmp / "service.log"
        with open(log_path, "wb") as log_file:
            svc = subprocess.Popen([proxy, url, TOKEN, str(port), str(cl.pid)],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=log_file, env=env, preexec_fn=raise_nofile)
        started.append(svc)
        wait_port(port, svc)
        os.kill(cl.pid, signal.SIGCONT)
        cl.stdin.write(f"{svc.pid}\n")
        cl.stdin.flush()
        out = cl.stdout.read()
        cl.wait()
        service_status = svc.poll()
        log_text = log_path.read_text(errors="replace")
        try:
            report = json.loads(out.strip().splitlines()[-1])
        except (IndexError, ValueError):
            log(f"the client failed (status {cl.returncode}); service log:\n{log_text[-2000:]}")
            return 1
        if service_status is not None:
            report["ok"] = False
            report["service_exit"] = service_status
        report["service_log_lines"] = len(log_text.splitlines())
        print(summary(report, log_text, service_status), flush=True)
        if args.json:
            Path(args.json).write_text(json.dumps(report, indent=2) + "\n")
        return 0 if report["ok"] else 1
    finally:
        for proc in reversed(started):
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        upstream.shutdown()
        upstream.server_close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
