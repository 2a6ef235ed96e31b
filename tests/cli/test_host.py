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
from pathlib import Path

import pytest

from cli_support import (AMPLE, BEYOND_PATIENCE, PATIENCE, child_env, output_within, reaped, signal_taken,
                         wait_for)
from crawl_servers import Site

HERE = Path(__file__).resolve().parent
ROBOTS = "User-agent: *\nDisallow: /private\n\nUser-agent: GPTBot\nDisallow: /\n"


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
                "--concurrency", "16", "--timeout", AMPLE]
    listing = tmp_path / "sites.json"
    listing.write_text(json.dumps([{"domain": d} for d in domains]))
    return ["korvex", "track", "-c", str(listing), "-d", str(tmp_path / "data"), "--concurrency", "16",
            "--timeout", AMPLE]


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
                              env=child_env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=PATIENCE,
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
    held names and the domains. Its time limit outlasts every wait of the
    test's: only a stop ends it in time."""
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
    return [*args, "--concurrency", "2", "--timeout", BEYOND_PATIENCE], [f"{tag}h0", f"{tag}h1"], domains


# The program runs the command on its main thread. The signal comes out of
# run_cli as the program's own KeyboardInterrupt once the command has
# stopped; afterwards the program's handler is in force again.
HOST_PROGRAM = textwrap.dedent("""
    import os, signal, sys, time
    import korvex
    try:
        print("code", korvex.run_cli(["korvex", *sys.argv[1:]]), flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    finally:
        print("finally", flush=True)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5)
    except KeyboardInterrupt:
        print("interrupted again", flush=True)
""")


@pytest.mark.parametrize("mode", ["crawl", "track"])
def test_a_second_signal_ends_the_command_not_the_program(site, tmp_path, mode):
    args, held, domains = held_command(mode, site, tmp_path)
    site.requests.clear()
    with site.holding(*held):
        proc = subprocess.Popen([sys.executable, "-c", HOST_PROGRAM, *args], env=child_env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with reaped(proc):
            wait_for(lambda: requested(site, domains[:2]), proc, "requests in flight")
            proc.send_signal(signal.SIGINT)
            # The first is taken before the second comes.
            wait_for(lambda: signal_taken(proc.pid, signal.SIGINT), proc, "the first SIGINT taken")
            proc.send_signal(signal.SIGINT)
            # The answers stay held until released: only the stop ends it.
            out, err = output_within(proc, PATIENCE, f"still running {PATIENCE} s after the second SIGINT")
    err = err.decode()
    assert (proc.returncode, out.decode()) == (0, "interrupted\nfinally\ninterrupted again\n"), err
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
        with reaped(proc):
            wait_for(lambda: requested(site, domains[:2]), proc, "requests in flight")
            proc.send_signal(signal.SIGINT)
            wait_for(lambda: signal_taken(proc.pid, signal.SIGINT), proc, "the first SIGINT taken")
            proc.send_signal(signal.SIGINT)
            _, err = output_within(proc, PATIENCE, f"still running {PATIENCE} s after the second SIGINT")
    assert proc.returncode == -signal.SIGINT, err.decode()


# ------------------------------------------- the signal goes on to the program

# Audits of a server that never answers, on the program's main thread, in
# the ways programs call the tool. The first stop signal stops the audit at
# once, its line written; then the program's own disposition of the signal
# takes it, as though it had come then.
STALLED_AUDIT = ["korvex", "audit", "{origin}", "--timeout", BEYOND_PATIENCE]

DISPOSITIONS = {
    # The default action ends the program by the signal.
    "default": ("""
        import sys, korvex
        print("code", korvex.run_cli(sys.argv[1:]), flush=True)
    """, signal.SIGTERM, -signal.SIGTERM, ""),
    # The interpreter's handler: KeyboardInterrupt out of run_cli, which a
    # loop over commands sees at once.
    "keyboard-interrupt-in-a-loop": ("""
        import sys, korvex
        done = 0
        try:
            for _ in range(3):
                korvex.run_cli(sys.argv[1:])
                done += 1
        except KeyboardInterrupt:
            print("interrupted after", done, flush=True)
    """, signal.SIGINT, 0, "interrupted after 0\n"),
    # A handler of the program's own runs, and run_cli returns.
    "own-handler": ("""
        import signal, sys, korvex
        signal.signal(signal.SIGTERM, lambda s, f: print("handled", s, flush=True))
        print("code", korvex.run_cli(sys.argv[1:]), flush=True)
    """, signal.SIGTERM, 0, "handled 15\ncode 143\n"),
}


@pytest.mark.parametrize("case", list(DISPOSITIONS))
def test_after_the_stop_the_signal_reaches_the_programs_disposition(serve, case):
    from cli_support import Stall, signal_and_wait
    program, signum, code, printed = DISPOSITIONS[case]
    server = serve(lambda req: Stall())
    args = [a.format(origin=server.origin()) for a in STALLED_AUDIT]
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(program), *args], env=child_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with reaped(proc):
        wait_for(lambda: len(server.requests) >= 1, proc, "the request")
        out, err = signal_and_wait(proc, signum)
    assert (proc.returncode, out.decode()) == (code, printed), err.decode()
    assert err.decode().startswith(f"korvex: stopped by {signal.Signals(signum).name}\n")


# A pool whose workers audit a server that never answers, with a time limit
# beyond every wait of the test's; terminate() sends each SIGTERM and waits
# for it to end.
POOL_PROGRAM = f"TIMEOUT = {BEYOND_PATIENCE!r}\n" + textwrap.dedent("""
    import multiprocessing, sys, korvex

    def audit(origin):
        return korvex.run_cli(["korvex", "audit", origin, "--timeout", TIMEOUT])

    if __name__ == "__main__":
        pool = multiprocessing.get_context(sys.argv[2]).Pool(2)
        pool.map_async(audit, [sys.argv[1]] * 2)
        sys.stdin.readline()
        pool.terminate()
        pool.join()
        print("terminated", flush=True)
""")


@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_a_pools_terminate_ends_workers_inside_run_cli(serve, tmp_path, start):
    from cli_support import Stall
    server = serve(lambda req: Stall())
    program = tmp_path / "pool.py"
    program.write_text(POOL_PROGRAM)
    proc = subprocess.Popen([sys.executable, str(program), server.origin(), start], env=child_env(),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with reaped(proc):
        wait_for(lambda: len(server.requests) >= 2, proc, "both workers' requests")
        proc.stdin.write(b"go\n")
        proc.stdin.flush()
        out, err = output_within(proc, PATIENCE, f"terminate() still waiting {PATIENCE} s on workers inside run_cli")
    assert (proc.returncode, out) == (0, b"terminated\n"), err.decode()


# ------------------------------------------------ a child forked mid-command

# A program forks while a crawl runs: in a thread of its own (the children
# audit one HTTPS site each, or exit at once), or on the main thread while
# another thread forks (the children are sent a signal). Each child is
# waited for a bounded time and killed when it hangs; the program prints what
# became of each. Its waits end well before the test's, and its audits'
# time limit before its waits.
FORKING_PROGRAM = f"WAIT = {PATIENCE - 60}\nTIMEOUT = {AMPLE!r}\n" + textwrap.dedent("""
    import json, os, re, signal, sys, threading, time
    import korvex

    mode, origin, census, crawl = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]

    def tool_has_handlers():
        status = open("/proc/self/status").read()
        return bool(int(re.search(r"^SigCgt:\\s*([0-9a-f]+)$", status, re.M).group(1), 16) >> (signal.SIGTERM - 1) & 1)

    def outcome(pid, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.01)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return "hung"

    REFUSED = ("korvex: this process was forked while korvex's requests were running, so it cannot make "
               "requests; start it with spawn or forkserver\\n")

    def audits(count):
        # Each child's standard error in a file of its own: "audited" (exit 0,
        # nothing said), "refused" (exit 2 and the one line that says why) or
        # what else it did.
        pids = []
        for i in range(count):
            pid = os.fork()
            if pid == 0:
                err = os.open(f"child{i}.err", os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
                os.dup2(err, 2)
                os._exit(korvex.run_cli(["korvex", "audit", origin, "--timeout", TIMEOUT, "--format", "summary",
                                         "--out", "/dev/null"]))
            pids.append(pid)
        deadline = time.monotonic() + WAIT
        ends = [outcome(pid, deadline - time.monotonic()) for pid in pids]
        said = [open(f"child{i}.err").read() for i in range(count)]
        return [{(0, ""): "audited", (2, REFUSED): "refused"}.get((end, text), [end, text])
                for end, text in zip(ends, said)]

    def forks():
        if mode == "audits":
            return audits(100)
        if mode == "idle":
            # The parent's own audit is over: nothing of korvex runs.
            assert korvex.run_cli(["korvex", "audit", origin, "--timeout", TIMEOUT, "--format", "summary",
                                   "--out", "/dev/null"]) == 0
            return audits(3)
        if mode == "exit":
            pid = os.fork()
            if pid == 0:
                sys.exit(0)
            return [outcome(pid, WAIT)]
        signum = {"term": signal.SIGTERM, "int": signal.SIGINT}[mode]
        ready, told = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.write(told, b"r")
                # Past the wait: only the signal ends it in time.
                time.sleep(2 * WAIT)
            except KeyboardInterrupt:
                os._exit(7)
            os._exit(0)
        # A child that ends before it writes ends the read too.
        os.close(told)
        os.read(ready, 1)
        os.kill(pid, signum)
        return [outcome(pid, WAIT)]

    if mode == "idle":
        print(json.dumps(forks()), flush=True)
        sys.exit(0)
    if mode in ("audits", "exit"):
        threading.Thread(target=korvex.run_cli, args=(["korvex", *crawl],), daemon=True).start()
        while not os.path.exists(census):
            time.sleep(0.005)
        print(json.dumps(forks()), flush=True)
        sys.exit(0)

    got = []
    def fork_then_stop():
        while not tool_has_handlers():
            time.sleep(0.005)
        got.extend(forks())
        os.kill(os.getpid(), signal.SIGINT)  # ends the crawl
    forker = threading.Thread(target=fork_then_stop)
    forker.start()
    try:
        korvex.run_cli(["korvex", *crawl])
    except KeyboardInterrupt:
        pass
    forker.join()
    print(json.dumps(got), flush=True)
""")

# What each child is to become: a prompt exit, ended by SIGTERM's default
# action, KeyboardInterrupt from SIGINT; each of 100 children that audit, at
# once, its audit done or refused for the parent's requests under way; the
# children of a parent whose audit is over, their audits done.
FORK_CASES = {"exit": [0], "term": [-signal.SIGTERM], "int": [7], "audits": ["audited or refused"] * 100,
              "idle": ["audited"] * 3}


@pytest.mark.parametrize("mode", list(FORK_CASES))
def test_a_child_forked_while_a_crawl_runs_starts_clean(busy_server, tmp_path, mode):
    crawl = command_of("crawl", busy_server, tmp_path)[1:]
    census = crawl[crawl.index("-o") + 1]
    origin = f"https://child.test.localhost:{busy_server}"
    proc = subprocess.Popen([sys.executable, "-c", FORKING_PROGRAM, mode, origin, census, *crawl], env=child_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path)
    out, err = output_within(proc, PATIENCE, f"the program still running after {PATIENCE} s")
    assert proc.returncode == 0, err.decode()[-2000:]
    got = json.loads(out.splitlines()[-1])
    if mode == "audits":
        got = ["audited or refused" if end in ("audited", "refused") else end for end in got]
    assert got == FORK_CASES[mode], err.decode()[-2000:]


# A program forks and reaps children in a loop on its main thread while
# another thread loads configuration after configuration, so that the
# process's memo of loaded configurations lets its oldest entries go, and
# their patterns with them: by making analyses, or by running audits, each
# with a configuration of its own. Every hundredth child loads one more, so
# the child's memo and pattern compiler are known to be free. The loop runs
# a fixed number of forks; hung, it is stopped by the time limit. In the
# "threads" mode the other thread instead starts thread after thread, each
# entering korvex once, so that the fork often meets a thread making its
# per-thread storage, and each child enters korvex from a new thread.
FORK_LOOP_PROGRAM = textwrap.dedent("""
    import json, os, sys, threading
    import korvex

    mode, forks = sys.argv[1], int(sys.argv[2])
    open("robots.txt", "w").write("User-agent: *\\nDisallow: /x\\n")
    stop = threading.Event()
    loaded = threading.Event()

    def config(i):
        return f"[tool]\\nname = \\"loop {i}\\"\\n"

    def analyses():
        i = 0
        while not stop.is_set():
            i += 1
            korvex.Analysis("User-agent: *\\n", json.dumps({"config": config(i)}))
            loaded.set()

    def audits():
        i = 0
        while not stop.is_set():
            i += 1
            path = f"config{i % 8}.toml"
            with open(path, "w") as f:
                f.write(config(i))
            code = korvex.run_cli(["korvex", "audit", "robots.txt", "--config", path, "--format", "summary",
                                   "--out", os.devnull])
            assert code == 0, code
            loaded.set()

    def threads():
        while not stop.is_set():
            starting = threading.Thread(target=korvex.Analysis, args=("User-agent: *\\n",))
            starting.start()
            starting.join()
            loaded.set()

    loader = threading.Thread(target={"analyses": analyses, "audits": audits, "threads": threads}[mode])
    loader.start()
    loaded.wait()
    ends = {}
    for n in range(forks):
        pid = os.fork()
        if pid == 0:
            if mode == "threads":
                starting = threading.Thread(target=korvex.Analysis, args=("User-agent: *\\n",))
                starting.start()
                starting.join()
            elif n % 100 == 0:
                korvex.Analysis("User-agent: *\\n", json.dumps({"config": config(-n)}))
            os._exit(0)
        end = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        ends[end] = ends.get(end, 0) + 1
    stop.set()
    loader.join()
    print(json.dumps(ends), flush=True)
""")
FORKS = 2000


@pytest.mark.parametrize("mode", ["analyses", "audits", "threads"])
def test_forks_while_configurations_come_and_go_never_hang(tmp_path, mode):
    proc = subprocess.Popen([sys.executable, "-c", FORK_LOOP_PROGRAM, mode, str(FORKS)], env=child_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path)
    out, err = output_within(proc, PATIENCE, f"{FORKS} forks still not done after {PATIENCE} s")
    assert proc.returncode == 0, err.decode()[-2000:]
    assert json.loads(out) == {"0": FORKS}, err.decode()[-2000:]


# ------------------------------------------- a signal as run_cli lets go of the lock

# A stop signal from a second thread at the very moment run_cli releases
# the interpreter lock, or up to 0.3 ms later: the main thread keeps
# the lock until then (a long switch interval), and the sender, woken just
# before, runs as soon as the lock is free. Whatever the program's handler,
# the tool's is in place by then: the command stops at once (at most the
# sites the four workers had in flight are crawled), and the program's
# disposition takes the signal as run_cli returns: KeyboardInterrupt from
# the interpreter's handler, or the program's own handler, run once, with
# 128 + the signal returned. Each run crawls a list of its own; the program
# prints, per run, what run_cli ended with, how many times the program's
# handler ran by then, and how many sites the census holds.
RELEASE_PROGRAM = f"TIMEOUT = {AMPLE!r}\n" + textwrap.dedent("""
    import gzip, json, os, signal, sys, threading, time
    import korvex

    runs, listing, signum, handler = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
    handled = []
    if handler == "own":
        signal.signal(signum, lambda s, f: handled.append(s))
    sys.setswitchinterval(60)
    got = []
    for run in range(runs):
        census = f"census{run}.jsonl.gz"
        delay = run % 4 * 0.0001
        woken = threading.Event()
        def send():
            woken.wait()
            start = time.perf_counter()
            while time.perf_counter() - start < delay:
                pass
            os.kill(os.getpid(), signum)
        sender = threading.Thread(target=send)
        sender.start()
        woken.set()
        try:
            ended = korvex.run_cli(["korvex", "crawl", "-i", listing, "-o", census, "--concurrency", "4",
                                    "--timeout", TIMEOUT])
        except KeyboardInterrupt:
            ended = "KeyboardInterrupt"
        handler_ran = len(handled)
        handled.clear()
        sender.join()
        sites = len(gzip.open(census).read().splitlines()) if os.path.exists(census) else 0
        got.append([ended, handler_ran, sites])
    print(json.dumps(got), flush=True)
""")

# The signal, the program's handler, and what run_cli ends with.
RELEASE_CASES = {
    "sigint-interpreter": (signal.SIGINT, "interpreter", "KeyboardInterrupt", 0),
    "sigint-own-handler": (signal.SIGINT, "own", 130, 1),
    "sigterm-own-handler": (signal.SIGTERM, "own", 143, 1),
}


@pytest.mark.parametrize("case", list(RELEASE_CASES))
def test_a_signal_as_run_cli_releases_the_lock_stops_the_command_at_once(busy_server, tmp_path, case):
    signum, handler, ended, handler_ran = RELEASE_CASES[case]
    sites = 200
    listing = tmp_path / "list.txt"
    listing.write_text("".join(f"r{i}.test.localhost:{busy_server}\n" for i in range(sites)))
    runs = 16
    proc = subprocess.Popen([sys.executable, "-c", RELEASE_PROGRAM, str(runs), str(listing), str(int(signum)),
                             handler], env=child_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, cwd=tmp_path)
    out, err = output_within(proc, PATIENCE, f"the program still running after {PATIENCE} s")
    assert proc.returncode == 0, err.decode()[-2000:]
    got = json.loads(out.splitlines()[-1])
    # Stopped before the list was handed out: at most the sites the four
    # workers had in flight when the stop came.
    assert [(e, h, crawled <= 4) for e, h, crawled in got] == [(ended, handler_ran, True)] * runs, got
