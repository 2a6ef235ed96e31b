"""Running out of memory on the command line is a failure of the tool: one
line on standard error and exit code 2, never a traceback and exit code 1 (the
code that says a fail condition was met)."""

import ast
import gzip
import json
import os
import subprocess
import sys
import textwrap
import zlib
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

# The child caps its address space a little above what it uses once korvex
# is loaded, runs an audit of a file far too large for that (or with an
# argument too large to hand to the tool), lifts the cap and runs the tool
# once more, so the interpreter is shown to go on.
SCRIPT = textwrap.dedent(
    """
    import resource, runpy, sys
    import korvex

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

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
        timeout=300,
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
    subprocess.run([sys.executable, str(maker), "3", str(path)], check=True, timeout=300)
    return path


def audit_under_limit(path, mib):
    """`korvex audit PATH --format json` with its address space capped at `mib` MiB."""
    return subprocess.run(
        ["sh", "-c", 'ulimit -v "$0" && exec "$@"', str(mib * 1024),
         sys.executable, "-m", "korvex", "audit", str(path), "--format", "json"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600,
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
# per-thread storage of the C++ runtime it brings (where the exception being
# thrown is kept) on a thread's first touch and aborts the process when it
# cannot. The child reads, through dl_iterate_phdr, whether a fresh thread
# holds that block once it has run the tool: it must be made as the run
# starts, not left to the first throw, which may be of exhausted memory. The
# module itself keeps no thread-local storage: its caches are reached
# otherwise.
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
    run = subprocess.run([sys.executable, "-c", TLS_SCRIPT], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    seen = ast.literal_eval(run.stdout.splitlines()[-1])
    assert seen["code"] == 0
    assert "_korvex" not in seen["after"], seen
    assert seen["before"]["libstdc++"] is False, seen  # the thread is fresh
    assert seen["after"]["libstdc++"] is True, seen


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
    from cli_support import NO_PROXY_ENV

    env = {k: v for k, v in os.environ.items() if k not in ("NO_PROXY", "no_proxy")}
    env.update(NO_PROXY_ENV)
    return subprocess.run(
        ["sh", "-c", 'ulimit -v "$0" && exec "$@"', str(mib * 1024), sys.executable, "-m", "korvex", *args],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600, env=env,
    )


def census_records(path):
    """The records of a census file, as far as it was written."""
    try:
        data = zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(path.read_bytes())
    except (OSError, zlib.error):
        return []
    return [json.loads(line) for line in data.decode().split("\n")[:-1]]


def sweep_crawl(site, work, mib):
    listing = work / f"crawl-{mib}.txt"
    listing.write_text("".join(site.domain(f"s{i}") + "\n" for i in range(SWEEP_DOMAINS)))
    census = work / f"census-{mib}.jsonl.gz"
    run = under_limit(mib, ["crawl", "-i", str(listing), "-o", str(census), "--concurrency", "16"])
    return run, census_records(census)


def sweep_track(site, work, mib):
    listing = work / f"sites-{mib}.json"
    listing.write_text(json.dumps([{"domain": site.domain(f"s{i}")} for i in range(TRACK_SITES)]))
    return under_limit(mib, ["track", "-c", str(listing), "-d", str(work / f"data-{mib}"), "--concurrency", "16"])


def test_no_memory_limit_makes_a_crawl_abort_or_blame_a_site(always_answers, tmp_path):
    """Wherever the memory runs out in a crawl or a track of sites that all
    answer, the run ends 0 or 2, never in an abort or a crash, and a failure
    on this side (memory, the CA store, the TLS library's random numbers, a
    worker that stopped or could not make its caches) is never recorded as
    the site's: no census record is unreachable (nor the "www." retry's 404
    that would follow), no track line says failed, and a run that ends 0
    fetched every site."""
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
    for mib, run in tracks.items():
        err = run.stderr.decode(errors="replace")
        done = f"checked {TRACK_SITES}, changed 0, unavailable 0, failed 0\n"
        if (run.returncode not in (0, 2) or "Fatal" in err or "ABORT" in err or " failed: " in err
                or (run.returncode == 0 and done not in err)):
            wrong[f"track {mib}"] = (run.returncode, err[-600:])
    assert not wrong
