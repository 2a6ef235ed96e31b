"""Running out of memory on the command line is a failure of the tool: one
line on standard error and exit code 2, never a traceback and exit code 1 (the
code that says a fail condition was met)."""

import ast
import subprocess
import sys
import textwrap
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


# The module is loaded at run time, so the C library allocates its
# per-thread storage, and that of the C++ runtime beside it, on a thread's
# first touch and aborts the process when it cannot. The child reads, through
# dl_iterate_phdr, whether a fresh thread holds those blocks once it has run
# the tool: they must be made as the run starts, not left to whatever first
# needs them after the memory may be gone.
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
    for library in ("_korvex", "libstdc++"):
        assert seen["before"][library] is False, seen  # the thread is fresh
        assert seen["after"][library] is True, seen
