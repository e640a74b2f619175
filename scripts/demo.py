"""Shows the service at work on loopback: one admitted request (with what the upstream received)
and refused ones with their 403 reasons. Cleans up after itself."""

import argparse
import shutil
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import conftest  # noqa: E402
from conftest import Agent, ProxyProcess, exchange, free_port, request_bytes, wait_port  # noqa: E402
from upstream import Upstream, ok_response  # noqa: E402


def show(title, head, body):
    status = head.split(b"\r\n", 1)[0].decode()
    print(f"  {title}: {status} {body.decode(errors='replace').strip()!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--proxy", default=str(REPO / "build" / "proxy"))
    args = parser.parse_args()
    conftest.PROXY_BIN = args.proxy

    work = Path(tempfile.mkdtemp(prefix="vyx-demo-"))
    upstream = Upstream()
    upstream.handler = lambda req, conn: ok_response(b'{"assets": ["a.png", "b.png"]}')
    agent = Agent(work, f"{conftest.ALLOWED_NAME}-demo")
    proxy = None
    try:
        port = free_port()
        url = f"http://demo:s3cret@127.0.0.1:{upstream.port}/api/assets"
        print(f"upstream listening on 127.0.0.1:{upstream.port}")
        print(f"client program: {agent.exe.name} (pid {agent.pid})")
        print(f"starting: proxy \"{url}\" \"demo-token\" {port} {agent.pid}")
        started = time.time()
        proxy = ProxyProcess([url, "demo-token", str(port), str(agent.pid)], work / "proxy.log", port)
        wait_port(port, proxy.proc)
        proxy.skip_readiness_probe()
        print(f"  listening on https://127.0.0.1:{port} after {time.time() - started:.2f}s "
              "(fresh RSA-2048 key and self-signed certificate)")

        print("admitted request from the client program:")
        head, _, body = agent.request(port, request_bytes(
            target="/anything?page=2", token="demo-token",
            headers=("Origin: https://evil.example", "User-Agent: demo-client/1.0")))
        show("answer", head, body)
        if upstream.requests:
            got = upstream.requests[-1]
            print(f"  upstream received: {got.request_line}")
            for name in ("Host", "Authorization", "Origin", "X-Forwarded-For", "User-Agent"):
                print(f"    {name}: {got.get(name) or '(absent)'}")
            auth = got.get("Authorization") or ""
            if auth.startswith("Basic "):
                import base64
                print(f"    (the credentials from the URL: {base64.b64decode(auth[6:]).decode()})")
        else:
            print("  (the upstream received nothing)")

        print("refused requests:")
        head, _, body = agent.request(port, request_bytes(token="wrong-token"))
        show("client program, wrong token", head, body)
        head, _, body = exchange(port, request_bytes(token="demo-token"))
        show("another process, right token", head, body)
        print(f"upstream saw {len(upstream.requests)} request(s) in all")
        log = proxy.log().strip()
        print("service log:" + ("" if log else " (nothing: refusals are not logged)"))
        for line in log.splitlines():
            print("  " + line)
    finally:
        if proxy:
            proxy.stop()
        agent.stop()
        upstream.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
