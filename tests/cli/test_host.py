"""`korvex.run_cli` inside a program that has a life of its own: the program
exits while a crawl or a track runs in one of its threads, or gets Ctrl-C
twice while a crawl or a track runs on its main thread. The tool never
crashes the program and never ends it; the command-line entry alone keeps
the rule that a second signal ends the process."""

import gzip
import json
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from cli_support import child_env, wait_for
from crawl_servers import Site

HERE = Path(__file__).resolve().parent
ROBOTS = "User-agent: *\nDisallow: /private\n\nUser-agent: GPTBot\nDisallow: /\n"
PATIENT = "60"


# ------------------------------------------------------- exit during a command

# Every *.test.localhost name answers a robots.txt, a little slowly, so that
# transfers are in flight whenever the program exits. It runs in a process of
# its own: the program under test exits with nothing of the test's in it.
SERVER = textwrap.dedent("""
    import http.server, ssl, sys, time
    sys.path.insert(0, sys.argv[1])
    from crawl_servers import _Server
    body = sys.argv[4].encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        def do_GET(self):
            time.sleep(0.02)
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        def log_message(self, *args):
            pass

    server = _Server(("127.0.0.1", 0), Handler)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    server.tls = ctx
    print(server.server_address[1], flush=True)
    server.serve_forever()
""")

# The program of the report: the command in a daemon thread, then exit. It
# imports ssl first, as programs that fetch anything do, so OpenSSL frees its
# state from an exit handler of its own. The interpreter's exit finalizes it
# and then calls the C library's exit(); a direct exit() skips the former.
EXITING_PROGRAM = textwrap.dedent("""
    import ctypes, ssl, sys, threading, time
    import korvex
    threading.Thread(target=korvex.run_cli, args=(sys.argv[3:],), daemon=True).start()
    time.sleep(float(sys.argv[2]))
    if sys.argv[1] == "interpreter":
        sys.exit(0)
    ctypes.CDLL(None).exit(0)
""")

RUNS = 30


@pytest.fixture(scope="module")
def busy_server(crawl_certs):
    proc = subprocess.Popen([sys.executable, "-c", SERVER, str(HERE), str(crawl_certs / "server.crt"),
                             str(crawl_certs / "server.key"), ROBOTS], stdout=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port = int(proc.stdout.readline())
        yield port
    finally:
        proc.kill()
        proc.wait()


def command_of(mode, port, tmp_path):
    domains = [f"d{i}.test.localhost:{port}" for i in range(3000)]
    if mode == "crawl":
        listing = tmp_path / "list.txt"
        listing.write_text("\n".join(domains) + "\n")
        return ["korvex", "crawl", "-i", str(listing), "-o", str(tmp_path / "census.jsonl.gz"),
                "--concurrency", "16", "--timeout", PATIENT]
    listing = tmp_path / "sites.json"
    listing.write_text(json.dumps([{"domain": d} for d in domains]))
    return ["korvex", "track", "-c", str(listing), "-d", str(tmp_path / "data"), "--concurrency", "16",
            "--timeout", PATIENT]


@pytest.mark.parametrize("exit_path", ["interpreter", "libc"])
@pytest.mark.parametrize("mode", ["crawl", "track"])
def test_a_program_exits_cleanly_while_a_command_runs_in_a_thread(busy_server, tmp_path, mode, exit_path):
    # The program exits at moments spread over 0.3 to 2.5 s, while the
    # workers are in TLS handshakes, transfers and audits.
    command = command_of(mode, busy_server, tmp_path)
    failures = []
    for i in range(RUNS):
        delay = 0.3 + 2.2 * i / (RUNS - 1)
        proc = subprocess.run([sys.executable, "-c", EXITING_PROGRAM, exit_path, f"{delay:.3f}", *command],
                              env=child_env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                              cwd=tmp_path)
        if proc.returncode != 0:
            failures.append((round(delay, 3), proc.returncode, proc.stderr.decode(errors="replace")[-300:]))
    assert not failures, f"{len(failures)} of {RUNS} runs failed: {failures}"


# ------------------------------------------------- two signals inside a program


@pytest.fixture(scope="module")
def site(crawl_certs):
    s = Site(crawl_certs)
    yield s
    s.close()


def requested(site, names):
    hosts = {h for h, _, _ in site.requests}
    return all(n.rsplit(":", 1)[0] in hosts for n in names)


def held_command(mode, site, tmp_path, tag=""):
    """A command over six sites whose first two are held: the arguments, the
    held names and the domains."""
    tag = tag or mode
    for i in range(6):
        site.answer(f"{tag}h{i}", 200, ROBOTS)
    domains = [site.domain(f"{tag}h{i}") for i in range(6)]
    if mode == "crawl":
        listing = tmp_path / "list.txt"
        listing.write_text("\n".join(domains) + "\n")
        args = ["crawl", "-i", str(listing), "-o", str(tmp_path / "census.jsonl.gz"),
                "--summary", str(tmp_path / "summary.json")]
    else:
        listing = tmp_path / "sites.json"
        listing.write_text(json.dumps([{"domain": d} for d in domains]))
        args = ["track", "-c", str(listing), "-d", str(tmp_path / "data"),
                "--summary-out", str(tmp_path / "digest.md")]
    return [*args, "--concurrency", "2", "--timeout", PATIENT], [f"{tag}h0", f"{tag}h1"], domains


# The program runs the command on its main thread; afterwards its own
# handler (KeyboardInterrupt) is in force again.
HOST_PROGRAM = textwrap.dedent("""
    import os, signal, sys, time
    import korvex
    try:
        print("code", korvex.run_cli(["korvex", *sys.argv[1:]]), flush=True)
    finally:
        print("finally", flush=True)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
""")


@pytest.mark.parametrize("mode", ["crawl", "track"])
def test_a_second_signal_ends_the_command_not_the_program(site, tmp_path, mode):
    args, held, domains = held_command(mode, site, tmp_path)
    site.requests.clear()
    with site.holding(*held):
        proc = subprocess.Popen([sys.executable, "-c", HOST_PROGRAM, *args], env=child_env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            wait_for(lambda: requested(site, domains[:2]), proc, "requests in flight")
            proc.send_signal(signal.SIGINT)
            time.sleep(0.5)  # the first is taken before the second comes
            proc.send_signal(signal.SIGINT)
            # The answers stay held for a minute: only the stop ends it.
            try:
                out, err = proc.communicate(timeout=5)
            except subprocess.TimeoutExpired:
                pytest.fail("still running 5 s after the second SIGINT")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    err = err.decode()
    assert (proc.returncode, out.decode()) == (0, "code 130\nfinally\ninterrupted\n"), err
    held_domains = set(domains[:2])
    if mode == "crawl":
        # The census is whole and holds no site that was in flight; no
        # summary is written.
        records = [json.loads(line) for line in
                   gzip.decompress((tmp_path / "census.jsonl.gz").read_bytes()).splitlines()]
        assert not held_domains & {r["domain"] for r in records}
        assert err.endswith(f"stopped by SIGINT: {len(records)} of 6 domain(s) done\n"), err
        assert not (tmp_path / "summary.json").exists()
    else:
        # Nothing stored, nothing reported.
        assert err.endswith("korvex: stopped by SIGINT\n"), err
        assert not (tmp_path / "digest.md").exists()
        data = tmp_path / "data"
        assert not data.exists() or not [p for p in data.rglob("*") if p.is_file()]


def test_the_command_line_still_ends_at_the_second_signal(site, tmp_path):
    args, held, domains = held_command("crawl", site, tmp_path, "cli")
    site.requests.clear()
    with site.holding(*held):
        proc = subprocess.Popen([str(Path(sys.executable).parent / "korvex"), *args], env=child_env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_for(lambda: requested(site, domains[:2]), proc, "requests in flight")
            proc.send_signal(signal.SIGINT)
            time.sleep(0.5)
            proc.send_signal(signal.SIGINT)
            _, err = proc.communicate(timeout=20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    assert proc.returncode == -signal.SIGINT, err.decode()
