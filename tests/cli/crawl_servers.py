"""Loopback servers for the crawl and track tests.

`Site` is an HTTPS server on 127.0.0.1 (port 0) whose answers are chosen by
the request's host name, so one server stands for many domains. Its
certificate comes from a throw-away authority made for the test session and
trusted only in the session's own copy of the trust store (see
`trusted_in_store` in machine.py). The tool reads the store once per
process, so the authority must be trusted before the first HTTPS request of the
process (conftest.py). Names under `test.localhost` need no resolver: libcurl maps every
*.localhost name to the loopback address itself.

`Hooks` is a plain HTTP server on 127.0.0.1 that records webhook posts.

Both can hold answers back (`held`) until the test sets `release`, so a test
can act while a request is in flight.
"""

import contextlib
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

from cli_support import PATIENCE, child_env
# The authorities' helpers, where the tests have always found them.
from machine import (AUTHORITY_EXTENSIONS, TRUST_DIR, can_trust_authorities, make_authority,  # noqa: F401
                     process_exists, trusted_authority, trusted_in_store, why_not_private_here)


def cannot_run(reason: str):
    """Ends the running test, which cannot run on this machine: skipped, with
    its reason, save under CI (the CI variable set), where a passing run must
    have run every test, and it fails."""
    if os.environ.get("CI"):
        pytest.fail(f"cannot run here: {reason} (under CI every test must run)", pytrace=False)
    pytest.skip(reason)


@contextlib.contextmanager
def untrusted_authority():
    """Like trusted_authority, but the authority is never trusted."""
    work = Path(tempfile.mkdtemp(prefix="korvex-ca-"))
    try:
        make_authority(work, "korvex untrusted CA")
        yield work
    finally:
        shutil.rmtree(work, ignore_errors=True)


class _Server(http.server.ThreadingHTTPServer):
    """Serves from a thread of its own until `close`."""

    daemon_threads = True
    allow_reuse_address = True
    # A crawl of 64 workers connects at once: a backlog of 5 would drop
    # connections, whose retry a second later outlasts a short time limit.
    request_queue_size = 256
    # With a context, each connection's TLS handshake runs in that
    # connection's own thread: done in the accept loop, one slow or silent
    # client would hold up every other connection behind it.
    tls = None

    def finish_request(self, request, client_address):
        if self.tls is None:
            super().finish_request(request, client_address)
            return
        request.settimeout(30)
        try:
            conn = self.tls.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        try:
            super().finish_request(conn, client_address)
        finally:
            conn.close()

    def start(self):
        # serve_forever waits in select and accepts only a connection it saw
        # come; one that went again meanwhile would leave a blocking accept
        # waiting for the next, where `shutdown` could not reach it.
        self.socket.setblocking(False)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        """Ends the serving thread, and only then releases the socket: its
        number goes to the next socket the process opens, which a thread
        still waiting on it would serve."""
        if self.thread is None:
            return
        self.shutdown()
        self.thread.join()
        self.thread = None
        self.server_close()


# What the tracking tests' sites serve: a file with a rule for every crawler,
# and one that blocks GPTBot (a crawler flip when a site changes to it).
TRACKED_RULES = "User-agent: *\nDisallow: /private\n"
GPTBOT_BLOCKED = "User-agent: GPTBot\nDisallow: /\n"


class Site:
    """answers[host] = (status, body, headers); a host not listed gets 404.
    On port 0 unless given one (a network namespace of the test's own may
    take 443).
    raw[host] = bytes written as the whole answer, status line included.
    A host in `held` is answered once `release` is set, however long that
    takes: `holding` sets it when its block is left."""

    def __init__(self, cert_dir: Path, port: int = 0):
        self.answers = {}
        self.raw = {}
        self.requests = []
        self.held = set()
        self.release = threading.Event()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                host = self.headers.get("Host", "").rsplit(":", 1)[0]
                site.requests.append((host, self.path, dict(self.headers)))
                if host in site.held:
                    site.release.wait()
                if host in site.raw:
                    self.wfile.write(site.raw[host])
                    self.close_connection = True
                    return
                status, body, headers = site.answers.get(host, (404, b"", {}))
                if isinstance(body, str):
                    body = body.encode()
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = _Server(("127.0.0.1", port), Handler)
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(cert_dir / "server.crt", cert_dir / "server.key")
        self.server.tls = ctx
        self.port = self.server.server_address[1]
        self.server.start()

    def domain(self, name: str) -> str:
        return f"{name}.test.localhost:{self.port}"

    def answer(self, name: str, status: int, body, content_type="text/plain"):
        headers = {"Content-Type": content_type} if content_type else {}
        self.answers[f"{name}.test.localhost"] = (status, body, headers)

    @contextlib.contextmanager
    def holding(self, *names):
        """Holds the answers for these names until `release` is set, at the
        latest when the context ends."""
        self.release = threading.Event()
        self.held = {f"{n}.test.localhost" for n in names}
        try:
            yield
        finally:
            self.release.set()
            self.held = set()

    def close(self):
        self.server.close()


class Hooks:
    """Records webhook posts; the path's last segment chooses the status
    ("/404" or "/404?k=v" answers 404), anything else answers 204. A 3xx answer points
    to "/moved/200". A post to a path in `held` is recorded at once and
    answered once `release` is set, however long that takes (the test sets
    it when it is done). Like Discord, a "content" longer than
    2,000 characters is refused with 400, whatever the path."""

    CONTENT_LIMIT = 2000

    def __init__(self):
        self.posts = []
        self.held = set()
        self.release = threading.Event()
        hooks = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                hooks.posts.append((self.path, dict(self.headers), json.loads(body)))
                if self.path in hooks.held:
                    hooks.release.wait()
                last = self.path.split("?", 1)[0].rstrip("/").rsplit("/", 1)[-1]
                status = int(last) if last.isdigit() else 204
                content = json.loads(body).get("content")
                if isinstance(content, str) and len(content) > Hooks.CONTENT_LIMIT:
                    status = 400
                self.send_response(status)
                if 300 <= status <= 399:
                    self.send_header("Location", "/moved/200")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = _Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.server.start()

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        self.server.close()


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Child:
    """`korvex ARGS` in a child process (as `python -m korvex` or the console
    script); its standard error is collected line by line as it comes."""

    def __init__(self, args, entry="module"):
        if entry == "module":
            cmd = [sys.executable, "-m", "korvex", *args]
        else:
            cmd = [str(Path(sys.executable).parent / "korvex"), *args]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=child_env())
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line.decode())

    def err(self):
        return "".join(self.lines)

    def wait_until(self, done, what):
        deadline = time.monotonic() + PATIENCE
        while not done():
            assert self.proc.poll() is None, f"ended before {what}: {self.err()}"
            assert time.monotonic() < deadline, f"no {what}: {self.err()}"
            time.sleep(0.02)

    def end(self, timeout=PATIENCE):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"still running {timeout} s later: {self.err()}") from None
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(10)
        return code, self.err()
