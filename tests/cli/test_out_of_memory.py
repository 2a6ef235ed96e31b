"""Running out of memory on the command line is a failure of the tool: one
line on standard error and exit code 2, never a traceback and exit code 1 (the
code that says a fail condition was met)."""

import ast
import gzip
import json
import re
import socket
import subprocess
import sys
import textwrap
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from cli_support import (ADDRESS_SPACE, AMPLE, NO_ALGORITHMS_CONF, PATIENCE, census_records, child_env,
                         in_private_network, read_head, run_korvex, text_reply, under_address_limit)

# The child caps its address space a little above what it uses once korvex
# is loaded, runs an audit of a file far too large for that (or with an
# argument too large to hand to the tool), lifts the cap and runs the tool
# once more, so the interpreter is shown to go on.
SCRIPT = ADDRESS_SPACE + textwrap.dedent(
    """
    import resource, runpy, sys
    import korvex

    entry, path, huge_argument = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
    argv = ["korvex", "audit", path]
    if huge_argument:
        argv += ["--site-url", "https://example.com/" + "a" * (64 << 20)]
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (32 << 20), hard))
    try:
        if entry == "console":
            from korvex.__main__ import main

            sys.argv = argv
            code = main()
        elif entry == "module":
            sys.argv = ["-m", *argv[1:]]
            try:
                runpy.run_module("korvex", run_name="__main__", alter_sys=True)
                code = None
            except SystemExit as done:
                code = done.code
        else:
            code = korvex.run_cli(argv)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    sys.stdout.flush()
    again = korvex.run_cli(["korvex", "--version"])
    print("codes", code, again)
    """
)


@pytest.fixture(scope="module")
def large_file(tmp_path_factory):
    """About 5 MB of distinct rules."""
    path = tmp_path_factory.mktemp("oom") / "robots.txt"
    rules = "".join(f"Disallow: /section-{i}/page-*.html$\n" for i in range(160_000))
    path.write_text("User-agent: *\n" + rules)
    return path


@pytest.mark.parametrize(
    "entry, huge_argument",
    [("console", False), ("module", False), ("run_cli", False), ("console", True), ("module", True)],
    ids=["console", "module", "run_cli", "console-arg", "module-arg"],
)
def test_out_of_memory_fails_the_command(entry, huge_argument, large_file):
    run = subprocess.run(
        [sys.executable, "-c", SCRIPT, entry, str(large_file), "1" if huge_argument else "0"],
        capture_output=True,
        text=True,
        timeout=PATIENCE,
    )
    assert run.returncode == 0, run.stderr
    assert run.stderr == "korvex: out of memory\n"
    assert run.stdout.splitlines()[-1] == "codes 2 0"


@pytest.fixture(scope="module")
def rules_file(tmp_path_factory):
    """About 3 MB of real rule lines: an audit whose JSON report needs some
    300 to 400 MiB of address space, so the sweep below runs out of memory
    at every step of the work and also completes."""
    path = tmp_path_factory.mktemp("oom-sweep") / "synth.txt"
    maker = Path(__file__).resolve().parents[2] / "bench" / "make_rules_file.py"
    subprocess.run([sys.executable, str(maker), "3", str(path)], check=True, timeout=PATIENCE)
    return path


def audit_under_limit(path, mib):
    """`korvex audit PATH --format json` with its address space capped at `mib` MiB."""
    return subprocess.run(
        under_address_limit(mib * 1024, [sys.executable, "-m", "korvex", "audit", str(path), "--format", "json"]),
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=PATIENCE,
    )


def test_no_memory_limit_ends_an_audit_in_an_abort(rules_file):
    """Wherever the memory runs out, the run either completes or fails with
    the one out-of-memory line and exit code 2: never the C library's abort
    for per-thread storage it could not allocate (exit 127), nor a crash."""
    limits = range(200, 601, 20)
    with ThreadPoolExecutor(max_workers=4) as pool:
        runs = dict(zip(limits, pool.map(lambda mib: audit_under_limit(rules_file, mib), limits)))
    wrong = {
        mib: (run.returncode, run.stderr.decode(errors="replace")[-400:])
        for mib, run in runs.items()
        if (run.returncode, run.stderr) not in ((0, b""), (2, b"korvex: out of memory\n"))
    }
    assert not wrong
    # The sweep reaches both ends: some limits are too small, some enough.
    assert {run.returncode for run in runs.values()} == {0, 2}


# The module is loaded at run time, so the C library allocates the
# per-thread storage of the libraries it brings (the C++ runtime's, where
# the exception being thrown is kept, and the TLS libraries') on a thread's
# first touch and aborts the process when it cannot. The child reads,
# through dl_iterate_phdr, whether a fresh thread holds each of those blocks
# once it has run the tool: they must be made as the run starts, not left
# to the first throw, which may be of exhausted memory, nor to a library's
# own code. The module itself keeps no thread-local storage: its caches are
# reached otherwise.
TLS_SCRIPT = textwrap.dedent(
    """
    import ctypes, os, threading
    import korvex

    class PhdrInfo(ctypes.Structure):
        _fields_ = [("addr", ctypes.c_void_p), ("name", ctypes.c_char_p), ("phdr", ctypes.c_void_p),
                    ("phnum", ctypes.c_uint16), ("adds", ctypes.c_ulonglong), ("subs", ctypes.c_ulonglong),
                    ("tls_modid", ctypes.c_size_t), ("tls_data", ctypes.c_void_p)]

    VISIT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(PhdrInfo), ctypes.c_size_t, ctypes.c_void_p)
    libc = ctypes.CDLL(None)
    libc.dl_iterate_phdr.argtypes = [VISIT, ctypes.c_void_p]

    def blocks():
        held = {}
        def visit(info, size, data):
            if info.contents.tls_modid:
                name = os.path.basename(info.contents.name or b"").decode()
                held[name.split(".")[0]] = info.contents.tls_data is not None
            return 0
        libc.dl_iterate_phdr(VISIT(visit), None)
        return held

    seen = {}
    def fresh_thread():
        seen["before"] = blocks()
        seen["code"] = korvex.run_cli(["korvex", "--version"])
        seen["after"] = blocks()
    thread = threading.Thread(target=fresh_thread)
    thread.start()
    thread.join()
    print(repr(seen))
    """
)


def test_a_run_makes_its_per_thread_storage_as_it_starts():
    run = subprocess.run([sys.executable, "-c", TLS_SCRIPT], capture_output=True, text=True, timeout=PATIENCE)
    assert run.returncode == 0, run.stderr
    seen = ast.literal_eval(run.stdout.splitlines()[-1])
    assert seen["code"] == 0
    assert "_korvex" not in seen["after"], seen
    assert seen["before"]["libstdc++"] is False, seen  # the thread is fresh
    assert all(seen["after"].values()), seen


# A library loaded with the module may touch its thread-local storage in a
# destructor run as the process exits (the TLS library's random number state
# does), when the memory may be used up. The thread that loaded the module
# holds every such block from then on. The child uses up the memory under a
# cap and exits through the C library, as a process does after its
# interpreter has finished.
EXIT_SCRIPT = ADDRESS_SPACE + textwrap.dedent(
    """
    import ctypes, resource, sys
    import korvex

    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (8 << 20), hard))
    size = 1 << 20
    while size >= 8:
        while libc.malloc(size):
            pass
        size //= 2
    print("used up", flush=True)
    libc.exit(0)
    """
)


def test_memory_used_up_at_exit_never_ends_in_an_abort():
    run = subprocess.run([sys.executable, "-c", EXIT_SCRIPT], capture_output=True, text=True, timeout=PATIENCE)
    assert (run.returncode, run.stderr, run.stdout) == (0, "", "used up\n")


# ---------------------------------------------------------------- crawl and track under a memory limit

SWEEP_RULES = "User-agent: *\nDisallow: /private\n\nUser-agent: GPTBot\nDisallow: /\n"
SWEEP_LIMITS = range(150, 701, 25)
SWEEP_DOMAINS = 40
TRACK_SITES = 20


@pytest.fixture(scope="module")
def always_answers(crawl_certs):
    """An HTTPS site on 127.0.0.1 that answers each of its names with 200 and
    rules (and the "www." names, which no fetch needs, with 404)."""
    from crawl_servers import Site

    site = Site(crawl_certs)
    for i in range(SWEEP_DOMAINS):
        site.answer(f"s{i}", 200, SWEEP_RULES)
    yield site
    site.close()


def under_limit(mib, args):
    """`korvex ARGS` with its address space capped at `mib` MiB."""
    return subprocess.run(
        under_address_limit(mib * 1024, [sys.executable, "-m", "korvex", *args]),
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=PATIENCE, env=child_env(),
    )


# The sweeps' sites all answer, and one timed out would be recorded as the
# site's failure: their time limit is one no healthy site reaches, however
# busy the machine and however slow a run short of memory.
def sweep_crawl(site, work, mib):
    listing = work / f"crawl-{mib}.txt"
    listing.write_text("".join(site.domain(f"s{i}") + "\n" for i in range(SWEEP_DOMAINS)))
    census = work / f"census-{mib}.jsonl.gz"
    run = under_limit(mib, ["crawl", "-i", str(listing), "-o", str(census), "--concurrency", "16",
                               "--timeout", AMPLE])
    return run, census_records(census)


def sweep_track(site, work, mib):
    listing = work / f"sites-{mib}.json"
    listing.write_text(json.dumps([{"domain": site.domain(f"s{i}")} for i in range(TRACK_SITES)]))
    return under_limit(mib, ["track", "-c", str(listing), "-d", str(work / f"data-{mib}"), "--concurrency", "16",
                                 "--timeout", AMPLE])


def test_no_memory_limit_makes_a_crawl_abort_or_blame_a_site(always_answers, tmp_path):
    """Wherever the memory runs out in a crawl or a track of sites that all
    answer, the run ends 0 or 2, never in an abort or a crash, and a failure
    on this side (memory, the CA store, the TLS library's random numbers, a
    worker that stopped or could not make its caches) is never recorded as
    the site's: no census record is unreachable (nor the "www." retry's 404
    that would follow), no track line says failed, a run that ends 0
    fetched every site, and a crawl names every domain it has no record of
    (a worker stopped with it in hand, or every worker stopped before it),
    as many as its last line counts not crawled."""
    with ThreadPoolExecutor(max_workers=3) as pool:
        crawls = dict(zip(SWEEP_LIMITS, pool.map(lambda mib: sweep_crawl(always_answers, tmp_path, mib), SWEEP_LIMITS)))
        tracks = dict(zip(SWEEP_LIMITS, pool.map(lambda mib: sweep_track(always_answers, tmp_path, mib), SWEEP_LIMITS)))
    wrong = {}
    for mib, (run, records) in crawls.items():
        err = run.stderr.decode(errors="replace")
        blamed = [r for r in records if not r["ok"] or r["status"] != 200]
        if (run.returncode not in (0, 2) or "Fatal" in err or "ABORT" in err or blamed
                or (run.returncode == 0 and len(records) != SWEEP_DOMAINS)):
            wrong[f"crawl {mib}"] = (run.returncode, len(records), blamed[:2], err[-600:])
        counted = re.search(r"^wrote .* unreachable(?:, (\d+) not crawled)?\)$", err, re.M)
        if counted:
            recorded = {r["domain"] for r in records}
            missing = [always_answers.domain(f"s{i}") for i in range(SWEEP_DOMAINS)]
            missing = [d for d in missing if d not in recorded]
            unnamed = [d for d in missing if f"\n  {d} failed: " not in err and f"\n  {d} not crawled: " not in err]
            if unnamed or len(missing) != int(counted[1] or 0):
                wrong[f"crawl {mib} names"] = (len(missing), counted[0], unnamed[:3], err[-600:])
    for mib, run in tracks.items():
        err = run.stderr.decode(errors="replace")
        done = f"checked {TRACK_SITES}, changed 0, unavailable 0, failed 0\n"
        if (run.returncode not in (0, 2) or "Fatal" in err or "ABORT" in err or " failed: " in err
                or (run.returncode == 0 and done not in err)):
            wrong[f"track {mib}"] = (run.returncode, err[-600:])
    assert not wrong


# ---------------------------------------------------------------- a server's header beyond libcurl's limit

# libcurl 7.88 gives up on a header line longer than it keeps (102400 bytes)
# with the code it gives a failed allocation. Such an answer is the site's
# failure; only a real shortage is this side's.
TOO_LONG = 200_000
LONG_BUT_KEPT = 90_000


class HeaderLineServer:
    """Plain HTTP on 127.0.0.1: every answer is a 200 whose header holds one
    line `length` bytes long: a field, or the status line itself. Each
    request is read whole (its body too) before the answer goes out; its
    method is kept in `methods`."""

    def __init__(self, length, line="field"):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        status = b"HTTP/1.1 200 " + (b"O" * length if line == "status" else b"OK")
        field = b"X-Long: " + b"a" * length if line == "field" else b"X-Short: a"
        self.answered = 0
        self.methods = []
        self.answer = (status + b"\r\n" + field +
                       b"\r\nContent-Type: text/plain\r\nContent-Length: 24\r\n\r\nUser-agent: *\nDisallow:\n")
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        self.answered += 1
        with conn:
            try:
                request = read_head(conn)
                if request is None:
                    return
                head, _, body = request.partition(b"\r\n\r\n")
                self.methods.append(head.split(b" ", 1)[0].decode())
                length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                while length and len(body) < int(length.group(1)):
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    body += chunk
                conn.sendall(self.answer)
            except OSError:
                pass  # the client gave up on the line

    def origin(self):
        # *.localhost names (the "www." retry's too) need no resolver thread.
        return f"http://localhost:{self.port}"

    def close(self):
        self.sock.close()


@pytest.fixture
def header_line():
    servers = []

    def start(length, line="field"):
        servers.append(HeaderLineServer(length, line))
        return servers[-1]

    yield start
    for s in servers:
        s.close()


@pytest.mark.parametrize("line", ["field", "status"])
def test_a_header_line_too_long_is_the_sites_failure(header_line, line):
    too_long, kept = header_line(TOO_LONG, line), header_line(LONG_BUT_KEPT, line)
    code, out, err = run_korvex(["audit", too_long.origin() + "/"])
    assert code == 2
    assert err.decode() == (f"korvex: could not reach {too_long.origin()}/robots.txt: "
                            "response header too large: a line of more than 102400 bytes\n")
    # libcurl allocates through korvex here: no allocation failed, so the
    # line is the site's at once, and asked for once (and once with "www.").
    assert too_long.answered == 2
    code, out, err = run_korvex(["audit", kept.origin() + "/", "--format", "json"])
    assert code in (0, 1), err
    assert json.loads(out)["source"]["httpStatus"] == 200


# A program that runs the tool through run_cli; with "host-first" it set
# libcurl up, and used the TLS library, before korvex did: neither allocates
# through korvex then.
IN_A_HOST = textwrap.dedent(
    """
    import ctypes, ssl, sys
    if sys.argv[1] == "host-first":
        ssl.create_default_context()
        ctypes.CDLL("libcurl.so.4").curl_global_init(3)
    import korvex
    print("code", korvex.run_cli(["korvex", *sys.argv[2:]]), flush=True)
    """
)


def in_a_host(first, args):
    return subprocess.run([sys.executable, "-c", IN_A_HOST, first, *args], capture_output=True, text=True,
                          timeout=PATIENCE, env=child_env(), stdin=subprocess.DEVNULL)


def test_a_host_that_set_libcurl_up_first_still_tells_a_line_too_long(header_line):
    """Where libcurl's allocations go uncounted, its out-of-memory code is a
    case without evidence; but the request reached the server and its answer
    began, so it is not sent again: it is the site's failure, as anywhere
    else (the "www." retry asks once more)."""
    server = header_line(TOO_LONG, "status")
    run = in_a_host("host-first", ["audit", server.origin() + "/"])
    assert run.stdout == "code 2\n", run.stderr
    assert run.stderr == (f"korvex: could not reach {server.origin()}/robots.txt: "
                          "response header too large: a line of more than 102400 bytes\n")
    assert server.answered == 2


@pytest.mark.parametrize("first", ["host-first", "korvex-first"])
def test_a_webhook_post_is_sent_once(header_line, crawl_certs, tmp_path, first):
    """A changed site's webhook answers with a header line beyond libcurl's
    limit: the post fails with that line and is sent once, whoever set
    libcurl up first (a POST is never sent again)."""
    from crawl_servers import Site

    hook = header_line(TOO_LONG)
    site = Site(crawl_certs)
    try:
        domain = site.domain("hooked")
        sites = tmp_path / "sites.json"
        sites.write_text(json.dumps([{"domain": domain}]))
        args = ["track", "-c", str(sites), "-d", str(tmp_path / "data"), "--webhook", hook.origin() + "/hook"]
        site.answer("hooked", 200, "User-agent: *\nDisallow: /old\n")
        seed = in_a_host(first, args)
        site.answer("hooked", 200, SWEEP_RULES)
        changed = in_a_host(first, args)
    finally:
        site.close()
    assert seed.stdout == "code 0\n" and f"{domain:<32} HTTP 200 new, seeding\n" in seed.stderr, seed.stderr
    assert changed.stdout == "code 0\n", changed.stderr
    assert f"{domain:<32} HTTP 200 CHANGED" in changed.stderr, changed.stderr
    assert (f"  {domain:<32} webhook failed: response header too large: a line of more than 102400 bytes\n"
            in changed.stderr), changed.stderr
    assert hook.methods == ["POST"]


# One program audits a site whose chain holds an undecodable key, then a
# site whose status line passes libcurl's limit, then the first again.
SAME_PROCESS = textwrap.dedent(
    """
    import sys
    import korvex
    for target in sys.argv[1:]:
        print("code", korvex.run_cli(["korvex", "audit", target + "/"]), flush=True)
    """
)


def test_what_one_site_sends_changes_nothing_for_the_next(header_line, serve, test_ca):
    bad_chain = serve(lambda request: text_reply("User-agent: *\nDisallow:\n"), tls=test_ca(name="badkey"))
    long_status = header_line(TOO_LONG, "status")
    run = subprocess.run([sys.executable, "-c", SAME_PROCESS, bad_chain.origin(), long_status.origin(),
                          bad_chain.origin()], capture_output=True, text=True, timeout=PATIENCE, env=child_env(),
                         stdin=subprocess.DEVNULL)
    assert run.stdout == "code 2\ncode 2\ncode 2\n", run.stderr
    first, middle, last = run.stderr.splitlines()
    assert first == last
    assert first.startswith(f"korvex: could not reach {bad_chain.origin()}/robots.txt: "), first
    assert middle.endswith("response header too large: a line of more than 102400 bytes")


def test_a_certificate_named_malloc_failure_is_the_sites_failure(serve, test_ca):
    server = serve(lambda request: text_reply("User-agent: *\nDisallow:\n"), tls=test_ca(name="oddname"))
    code, _, err = run_korvex(["audit", server.origin() + "/"])
    assert code == 2
    assert err.decode() == (f"korvex: could not reach {server.origin()}/robots.txt: SSL: certificate subject name "
                            "'malloc failure' does not match target host name '127.0.0.1'\n")


def test_an_undecodable_key_under_an_address_cap_is_the_sites_failure(crawl_certs, test_ca, tmp_path):
    """A cap on the address space far above what the run needs, as batch
    schedulers set: a chain that holds a key the TLS library cannot decode
    is each site's own failure. The crawl records all three and goes on; the
    track reports them failed and ends as for any failed site."""
    from crawl_servers import Site

    site = Site(crawl_certs)
    site.server.tls = test_ca(name="badkey")
    try:
        names = ["k1", "k2", "k3"]
        for name in names:
            site.answer(name, 200, SWEEP_RULES)
        listing = tmp_path / "list.txt"
        listing.write_text("".join(site.domain(n) + "\n" for n in names))
        census = tmp_path / "census.jsonl.gz"
        crawl = subprocess.run(
            under_address_limit(8_000_000, [sys.executable, "-m", "korvex", "crawl", "-i", str(listing), "-o",
                                            str(census), "--concurrency", "1"]),
            capture_output=True, timeout=PATIENCE, env=child_env(), stdin=subprocess.DEVNULL)
        sites = tmp_path / "sites.json"
        sites.write_text(json.dumps([{"domain": site.domain(n)} for n in names]))
        track = subprocess.run(
            under_address_limit(8_000_000, [sys.executable, "-m", "korvex", "track", "-c", str(sites), "-d",
                                            str(tmp_path / "data"), "--concurrency", "1"]),
            capture_output=True, timeout=PATIENCE, env=child_env(), stdin=subprocess.DEVNULL)
    finally:
        site.close()
    err = crawl.stderr.decode()
    assert crawl.returncode == 0, err
    assert err.endswith(f"wrote {census} (0 fetched, 3 unreachable)\n"), err
    records = census_records(census)
    assert sorted(r["domain"] for r in records) == sorted(site.domain(n) for n in names)
    assert all(not r["ok"] and "decode error" in r["error"] for r in records), records
    err = track.stderr.decode()
    assert track.returncode == 0, err
    assert err.count(" failed: could not reach https://") == 3, err
    assert err.endswith("checked 3, changed 0, unavailable 0, failed 3\n"), err


def test_a_crawl_goes_on_past_headers_too_long(crawl_certs, tmp_path):
    """2 of 6 sites (and their "www." twins) answer with a header line too
    long: they are unreachable, the others fetched, and the run ends 0."""
    from crawl_servers import Site

    site = Site(crawl_certs)
    try:
        long_answer = (b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * TOO_LONG + b"\r\nContent-Length: 0\r\n\r\n")
        for name in ("big1", "big2"):
            site.raw[f"{name}.test.localhost"] = site.raw[f"www.{name}.test.localhost"] = long_answer
        for name in ("ok1", "ok2", "ok3", "ok4"):
            site.answer(name, 200, SWEEP_RULES)
        listing = tmp_path / "list.txt"
        names = ["big1", "ok1", "ok2", "big2", "ok3", "ok4"]
        listing.write_text("".join(site.domain(n) + "\n" for n in names))
        census = tmp_path / "census.jsonl.gz"
        code, _, err = run_korvex(["crawl", "-i", str(listing), "-o", str(census), "--concurrency", "2"])
    finally:
        site.close()
    assert code == 0, err
    assert err.decode().endswith(f"wrote {census} (4 fetched, 2 unreachable)\n")
    records = {r["domain"].split(".")[0]: r for r in census_records(census)}
    assert sorted(records) == sorted(names)
    for name in ("big1", "big2"):
        assert not records[name]["ok"]
        assert records[name]["error"].endswith(": response header too large: a line of more than 102400 bytes")
    assert all(records[n]["ok"] and records[n]["status"] == 200 for n in ("ok1", "ok2", "ok3", "ok4"))


# The child audits the server's robots.txt and prints its exit code, or
# "unloaded" when the cap left too little to load the module; and the peak
# of its address space.
HEADER_AUDIT = textwrap.dedent(
    """
    import sys
    try:
        import korvex
    except (ImportError, MemoryError):
        print("unloaded")
        sys.exit(0)
    code = korvex.run_cli(["korvex", "audit", sys.argv[1] + "/", "--format", "json", "--out", "/dev/null"])
    try:
        with open("/proc/self/status") as status:
            peak = next(int(line.split()[1]) for line in status if line.startswith("VmPeak:"))
    except MemoryError:
        peak = 0
    print(code, peak)
    """
)


def header_audit(origin, cap_kib=None):
    command = [sys.executable, "-c", HEADER_AUDIT, origin]
    if cap_kib is not None:
        command = under_address_limit(cap_kib, command)
    return subprocess.run(command, capture_output=True, text=True, timeout=PATIENCE, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("length", [TOO_LONG, LONG_BUT_KEPT], ids=["too-long", "long-but-kept"])
def test_a_real_shortage_is_told_from_a_header_too_long(header_line, length):
    """Under caps from too little memory for the audit up to enough, a header
    line beyond the limit gives only its own failure or the out-of-memory
    line, and a line within it only an answer or the out-of-memory line: a
    shortage is never taken for the server's doing, nor the other way
    round."""
    server = header_line(length)
    free = header_audit(server.origin())
    assert free.returncode == 0, free.stderr
    peak_kib = int(free.stdout.split()[1])
    caps = range(peak_kib - (24 << 10), peak_kib + (4 << 10), 512)
    with ThreadPoolExecutor(max_workers=4) as pool:
        runs = list(pool.map(lambda cap: header_audit(server.origin(), cap), caps))
    too_long = (f"korvex: could not reach {server.origin()}/robots.txt: "
                "response header too large: a line of more than 102400 bytes\n")
    seen = set()
    for run in runs:
        if run.stdout.strip() == "unloaded":
            continue
        # A library loaded with the module says so when it cannot set itself up.
        err = "".join(line for line in run.stderr.splitlines(True) if not line.startswith("Error in GnuTLS"))
        code = int(run.stdout.split()[0]) if run.returncode == 0 else None
        if (code, err) == (2, "korvex: out of memory\n"):
            seen.add("out of memory")
        elif length == TOO_LONG and (code, err) == (2, too_long):
            seen.add("too long")
        elif length == LONG_BUT_KEPT and code in (0, 1) and err == "":
            seen.add("answered")
        else:
            pytest.fail(f"unexpected outcome {run.returncode} {run.stdout!r}: {err[-400:]!r}")
    # The caps reach both ends: too little memory, and enough.
    assert seen == {"out of memory", "too long" if length == TOO_LONG else "answered"}


# ---------------------------------------------------------------- other failures on this side


def test_a_tls_library_without_its_algorithms_blames_no_site(crawl_certs, tmp_path):
    """A TLS library that cannot fetch what a handshake needs is this side's
    failure, found as the requests are set up: the crawl records no site,
    makes no request and ends 2."""
    from crawl_servers import Site

    site = Site(crawl_certs)
    conf = tmp_path / "openssl.cnf"
    conf.write_text(NO_ALGORITHMS_CONF)
    listing = tmp_path / "list.txt"
    census = tmp_path / "census.jsonl.gz"
    try:
        for name in ("a1", "a2"):
            site.answer(name, 200, SWEEP_RULES)
        listing.write_text(site.domain("a1") + "\n" + site.domain("a2") + "\n")
        code, _, err = run_korvex(["crawl", "-i", str(listing), "-o", str(census)],
                                  env={"OPENSSL_CONF": str(conf)})
    finally:
        site.close()
    err = err.decode()
    assert code == 2, err
    assert "the TLS library could not be initialised" in err, err
    assert census_records(census) == []
    assert site.requests == []


# The program sets its TLS library up with korvex, crawls, then makes every
# algorithm of the library out of reach (as a library that lost them would
# be), crawls other sites and audits one more.
LOSES_ALGORITHMS = textwrap.dedent(
    """
    import ctypes, sys
    import korvex
    first, second, census1, census2, last = sys.argv[1:]
    codes = [korvex.run_cli(["korvex", "crawl", "-i", first, "-o", census1])]
    ctypes.CDLL("libcrypto.so.3").EVP_set_default_properties(None, b"fips=yes")
    codes.append(korvex.run_cli(["korvex", "crawl", "-i", second, "-o", census2]))
    codes.append(korvex.run_cli(["korvex", "audit", last + "/"]))
    print("codes", *codes, flush=True)
    """
)


def test_a_tls_library_that_lost_its_algorithms_blames_no_site(crawl_certs, tmp_path):
    """A handshake that fails on an error of the TLS library's own, while the
    library cannot fetch what a handshake needs, is this side's failure:
    those sites are not crawled, the crawl ends 2 and says once what was
    lost and that HTTPS needs a new process, and no later HTTPS request of
    the process is tried."""
    from crawl_servers import Site

    site = Site(crawl_certs)
    names = {"first": ["b1", "b2"], "second": ["c1", "c2"]}
    try:
        for name in names["first"] + names["second"] + ["last"]:
            site.answer(name, 200, SWEEP_RULES)
        lists = {}
        for part, listed in names.items():
            lists[part] = tmp_path / f"{part}.txt"
            lists[part].write_text("".join(site.domain(n) + "\n" for n in listed))
        census1, census2 = tmp_path / "first.jsonl.gz", tmp_path / "second.jsonl.gz"
        last = "https://" + site.domain("last")
        run = subprocess.run([sys.executable, "-c", LOSES_ALGORITHMS, str(lists["first"]), str(lists["second"]),
                              str(census1), str(census2), last], capture_output=True, text=True, timeout=PATIENCE,
                             env=child_env(), stdin=subprocess.DEVNULL)
    finally:
        site.close()
    assert run.stdout == "codes 0 2 2\n", run.stderr
    assert sorted(r["domain"] for r in census_records(census1) if r["ok"]) == sorted(
        site.domain(n) for n in names["first"])
    assert census_records(census2) == []
    assert f"wrote {census2} (0 fetched, 0 unreachable, 2 not crawled)\n" in run.stderr, run.stderr
    kept = "the TLS library has lost an algorithm a handshake needs; HTTPS needs a new process"
    assert run.stderr.endswith(f"korvex: cannot fetch {last}/robots.txt: {kept}\n"), run.stderr
    # Said once by the crawl, whose domains are named not crawled, and again
    # by the later audit.
    assert run.stderr.count(kept) == 2, run.stderr
    for n in names["second"]:
        assert re.search(rf"^  {re.escape(site.domain(n))} not crawled: ", run.stderr, re.M), run.stderr
    assert sorted(host for host, _, _ in site.requests) == [f"{n}.test.localhost" for n in names["first"]]


def with_broken_ca_store(args, work):
    """`korvex ARGS` in a mount namespace of its own where the system's CA
    bundle is a file that holds no certificate."""
    bad = work / "no-certificates.crt"
    bad.write_text("not a certificate\n")
    script = 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"'
    run = subprocess.run(["unshare", "--mount", "sh", "-c", script, str(bad), sys.executable, "-m", "korvex", *args],
                         capture_output=True, timeout=PATIENCE, env=child_env(), stdin=subprocess.DEVNULL)
    if b"mount" in run.stderr[:200] and run.returncode != 0 and b"korvex" not in run.stderr:
        from crawl_servers import cannot_run

        cannot_run("a mount namespace is needed to stand in for the CA bundle")
    return run


def test_a_ca_store_that_cannot_be_loaded_blames_no_site(always_answers, tmp_path):
    """No site can be checked without the CA store: that is this side's
    failure, so the crawl records no site as unreachable and the track none
    as failed, and both end 2, as the audit does."""
    listing = tmp_path / "list.txt"
    listing.write_text("".join(always_answers.domain(f"s{i}") + "\n" for i in range(3)))
    census = tmp_path / "census.jsonl.gz"
    crawl = with_broken_ca_store(["crawl", "-i", str(listing), "-o", str(census), "--concurrency", "2"], tmp_path)
    assert crawl.returncode == 2, crawl.stderr
    assert census_records(census) == []
    # Each domain is named: two in the hands of the stopping workers, one never handed out.
    for i in range(3):
        assert f"\n  {always_answers.domain(f's{i}')} " in crawl.stderr.decode(), crawl.stderr
    assert crawl.stderr.decode().endswith(f"wrote {census} (0 fetched, 0 unreachable, 3 not crawled)\n"
                                          "every worker stopped: 1 domain(s) never handed out\n"
                                          "korvex: 3 domain(s) not crawled\n")

    sites = tmp_path / "sites.json"
    sites.write_text(json.dumps([{"domain": always_answers.domain(f"s{i}")} for i in range(2)]))
    track = with_broken_ca_store(["track", "-c", str(sites), "-d", str(tmp_path / "data")], tmp_path)
    err = track.stderr.decode()
    assert track.returncode == 2, err
    assert " failed: " not in err
    assert "error setting certificate file" in err
    assert err.endswith("checked 0, changed 0, unavailable 0, failed 0\nkorvex: 2 site(s) not fetched\n")

    origin = "https://" + always_answers.domain("s0")
    audit = with_broken_ca_store(["audit", origin + "/"], tmp_path)
    assert audit.returncode == 2
    assert audit.stderr.decode() == (f"korvex: cannot fetch {origin}/robots.txt: "
                                     "error setting certificate file: /etc/ssl/certs/ca-certificates.crt\n")


# ---------------------------------------------------------------- names looked up, short of memory

LOOKED_UP_SITES = [f"m{i}.korvex.test" for i in range(220)]
LOOKED_UP_CAPS = (170, 190, 220, 260)


def crawl_looked_up_sites(private_certs, work, mib):
    """A crawl of LOOKED_UP_SITES, 64 workers, capped at `mib` MiB (None: no cap), in a
    network namespace of its own whose /etc/hosts maps each name to its
    HTTPS site (each of them looked up by the tool, unlike *.localhost
    names), the only source of names there: the C library, when it cannot
    read /etc/hosts for want of memory, would otherwise go on to the
    resolver, whose answer (none, for these names) hides the shortage."""
    work.mkdir()
    listing = work / "list.txt"
    listing.write_text("".join(n + "\n" for n in LOOKED_UP_SITES))
    census = work / "census.jsonl.gz"
    hosts = "127.0.0.1 localhost\n" + "".join(f"127.0.0.1 {n}\n" for n in LOOKED_UP_SITES)
    site = {"certs": str(private_certs), "answers": {n: SWEEP_RULES for n in LOOKED_UP_SITES}}
    # A time limit no healthy site reaches, however busy the machine, and no
    # longer: a lookup that the shortage cuts short is waited for until it.
    tool = [sys.executable, "-m", "korvex", "crawl", "-i", listing, "-o", census, "--concurrency", "64",
            "--timeout", "30"]
    if mib is not None:
        tool = under_address_limit(mib * 1024, tool)
    run = subprocess.run(in_private_network(work, tool, hosts=hosts, nsswitch="hosts: files\n",
                                            bundle=private_certs / "ca.crt", site=site),
                         capture_output=True, timeout=PATIENCE, env=child_env(), stdin=subprocess.DEVNULL)
    return run, census_records(census)


def test_a_shortage_here_never_makes_a_healthy_site_unreachable(namespace, private_certs, tmp_path):
    """220 healthy sites under caps from too little memory to enough: a
    shortage in the name lookup, libcurl or the TLS library is this side's,
    so each site is fetched, or not crawled with the run ending 2 and the
    domain counted; none is ever recorded unreachable. Without a cap, every
    site is fetched. (How far a capped run gets before its shortage depends
    on how many workers hold memory at once, which the machine's load
    decides: no count of records is asked of it.)"""
    caps = (*LOOKED_UP_CAPS, None)
    with ThreadPoolExecutor(max_workers=2) as pool:
        runs = dict(zip(caps, pool.map(
            lambda mib: crawl_looked_up_sites(private_certs, tmp_path / f"cap-{mib}", mib), caps)))
    wrong = {}
    for mib, (run, records) in runs.items():
        err = run.stderr.decode(errors="replace")
        blamed = [r for r in records if not r["ok"] or r["status"] != 200]
        if (run.returncode not in ((0, 2) if mib is not None else (0,)) or "Fatal" in err or "ABORT" in err
                or blamed or (run.returncode == 0 and len(records) != len(LOOKED_UP_SITES))):
            wrong[mib] = (run.returncode, len(records), len(blamed), blamed[:2], err[-600:])
        # Every domain without a record is counted as not crawled.
        counted = re.search(r"^wrote .* unreachable(?:, (\d+) not crawled)?\)$", err, re.M)
        if counted:
            missing = len(LOOKED_UP_SITES) - len({r["domain"] for r in records})
            if missing != int(counted[1] or 0):
                wrong[f"{mib} count"] = (missing, counted[0], err[-600:])
    assert not wrong
