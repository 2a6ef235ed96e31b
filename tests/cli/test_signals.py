"""Ctrl-C and SIGTERM against the interactive commands, and signals the
caller chose to ignore. Real children, real loopback servers, real signals:
an audit stopped while it waits on a silent server, on standard input held
open, on stalled access-check probes, or while it writes a large report ends
by the signal, with one line and 128 + the signal, and leaves no file
behind: what it waits on outlasts every wait of the test's, so nothing else
could end it. A signal ignored by whoever started the tool stays ignored,
and a run on a thread other than the main one leaves the program's handlers
alone."""

import gzip
import json
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from cli_support import (BEYOND_PATIENCE, PATIENCE, Stall, bytes_unread, catches, child_env, ignores, line_within,
                         output_within, reaped, signal_and_wait, signal_taken, text_reply, wait_for)
from crawl_servers import Site

ROBOTS = "User-agent: *\nDisallow: /private\n"
# Longer than any wait of the test's: a run that ends meanwhile ended by the
# signal.
PATIENT = BEYOND_PATIENCE

SIGNALS = [(signal.SIGINT, "module"), (signal.SIGTERM, "script")]
SIGNAL_IDS = ["int", "term"]


def korvex_command(entry):
    if entry == "module":
        return [sys.executable, "-m", "korvex"]
    return [str(Path(sys.executable).parent / "korvex")]


@pytest.fixture(scope="module")
def large_robots(tmp_path_factory):
    """A robots.txt whose JSON report takes a while to write."""
    path = tmp_path_factory.mktemp("large") / "robots.txt"
    lines = ["User-agent: *"]
    lines += [f"Disallow: /section-{i}/private/page-{i}.html" for i in range(120_000)]
    path.write_text("\n".join(lines) + "\n")
    return path


def silent_server(serve, tmp_path):
    server = serve(lambda req: Stall())
    return ["audit", server.origin(), "--timeout", PATIENT], lambda: len(server.requests) >= 1


def stalled_probes(serve, tmp_path):
    # The robots.txt comes at once; the probes (sent without Accept) hang.
    server = serve(lambda req: text_reply(ROBOTS) if req.header("Accept") else Stall())
    return (["audit", server.origin(), "--access-check", "--timeout", PATIENT],
            lambda: len(server.requests) >= 2)


def standard_input(serve, tmp_path):
    return ["audit", "-"], None  # the readiness check needs the pipe


def large_report(serve, tmp_path, large_robots):
    out = tmp_path / "report.json"
    out.write_text("the old report\n")
    writing = lambda: any(p.name.startswith(".report.json.") for p in tmp_path.iterdir())
    return ["audit", str(large_robots), "--format", "json", "--out", str(out)], writing


CASES = {
    "silent-server": silent_server,
    "stalled-probes": stalled_probes,
    "standard-input": standard_input,
    "large-out-report": large_report,
}


@pytest.mark.parametrize("signum,entry", SIGNALS, ids=SIGNAL_IDS)
@pytest.mark.parametrize("case", list(CASES))
def test_a_stop_signal_ends_an_audit_at_once(serve, tmp_path, request, case, signum, entry):
    setup = CASES[case]
    extra = [request.getfixturevalue("large_robots")] if case == "large-out-report" else []
    args, ready = setup(serve, tmp_path, *extra)
    proc = subprocess.Popen([*korvex_command(entry), *args], env=child_env(), cwd=tmp_path,
                            stdin=subprocess.PIPE if case == "standard-input" else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with reaped(proc):
        if case == "standard-input":
            # Part of a file, and the pipe held open: the tool has taken
            # what was written and waits for the rest.
            proc.stdin.write(ROBOTS.encode())
            proc.stdin.flush()
            ready = lambda: bytes_unread(proc.stdin) == 0
        wait_for(ready, proc, "the moment to stop it")
        # What it waits on holds it past every wait of the test's (the
        # server stalls until it closes, the time limit is longer still,
        # standard input stays open): only the signal ends it. The outputs
        # are small.
        out, err = signal_and_wait(proc, signum)
    assert (proc.returncode, out, err.decode()) == (
        128 + signum, b"", f"korvex: stopped by {signal.Signals(signum).name}\n")
    if case == "large-out-report":
        # The old report stays, and no temporary file is left beside it.
        assert sorted(p.name for p in tmp_path.iterdir()) == ["report.json"]
        assert (tmp_path / "report.json").read_text() == "the old report\n"


def test_a_stop_signal_during_a_diff_prints_nothing(tmp_path, large_robots):
    # The analyses run to the end of their step; nothing is printed after them.
    newer = tmp_path / "new.txt"
    newer.write_text(large_robots.read_text() + "Disallow: /admin\n")
    proc = subprocess.Popen([*korvex_command("module"), "diff", str(large_robots), str(newer)], env=child_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with reaped(proc):
        # Once the tool has taken SIGTERM (the interpreter leaves it alone),
        # it reads and analyses.
        wait_for(lambda: catches(proc.pid, signal.SIGTERM), proc, "the tool's handlers")
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=PATIENCE)
    assert (proc.returncode, out, err.decode()) == (130, b"", "korvex: stopped by SIGINT\n")


# ------------------------------------------------------------ ignored signals


@pytest.fixture(scope="module")
def site(crawl_certs):
    s = Site(crawl_certs)
    yield s
    s.close()


def held_crawl(site, tmp_path, tag):
    """A list of five sites, the first two held back, and the crawl's census path."""
    for i in range(5):
        site.answer(f"{tag}{i}", 200, ROBOTS)
    names = [site.domain(f"{tag}{i}") for i in range(5)]
    listing = tmp_path / "list.txt"
    listing.write_text("\n".join(names) + "\n")
    return names, listing, tmp_path / "census.jsonl.gz"


def census_domains(path):
    return sorted(json.loads(line)["domain"] for line in gzip.decompress(path.read_bytes()).splitlines())


def requested(site, names):
    hosts = {h for h, _, _ in site.requests}
    return all(n.rsplit(":", 1)[0] in hosts for n in names)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["int", "term"])
def test_a_signal_ignored_by_the_caller_stays_ignored(site, tmp_path, signum):
    # As a shell leaves a background job: the signal ignored, then the tool run.
    name = signal.Signals(signum).name
    tag = f"ign{name.lower()}"
    names, listing, out = held_crawl(site, tmp_path, tag)
    korvex = " ".join(korvex_command("script"))
    script = f'trap "" {name[3:]}; exec {korvex} crawl -i "$1" -o "$2" --concurrency 2 --timeout {PATIENT}'
    with site.holding(f"{tag}0", f"{tag}1"):
        proc = subprocess.Popen(["bash", "-c", script, "bash", str(listing), str(out)], env=child_env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with reaped(proc):
            wait_for(lambda: requested(site, names[:2]), proc, "requests in flight")
            proc.send_signal(signum)
            # Still ignored, so the signal was dropped as it came; and
            # pending no more, so a handler, had there been one, has run.
            assert ignores(proc.pid, signum)
            wait_for(lambda: signal_taken(proc.pid, signum), proc, f"{name} taken")
            site.release.set()
            _, err = proc.communicate(timeout=PATIENCE)
    assert proc.returncode == 0, err.decode()
    assert "stopped" not in err.decode()
    assert census_domains(out) == sorted(names)


def test_run_cli_on_another_thread_leaves_the_handlers_of_the_program(site, tmp_path):
    # The crawl runs on a second thread while Ctrl-C reaches the program:
    # the program's own handler gets it, and the crawl goes on to the end.
    names, listing, out = held_crawl(site, tmp_path, "thr")
    script = textwrap.dedent(f"""
        import signal, threading, time
        import korvex
        codes = []
        before = [signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)]
        worker = threading.Thread(target=lambda: codes.append(korvex.run_cli(
            ["korvex", "crawl", "-i", {str(listing)!r}, "-o", {str(out)!r}, "--concurrency", "2",
             "--timeout", {PATIENT!r}])))
        worker.start()
        # Sleeping, not joining: a join cut by KeyboardInterrupt may return
        # early afterwards.
        try:
            while worker.is_alive():
                time.sleep(0.02)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        while worker.is_alive():
            time.sleep(0.02)
        worker.join()
        assert [signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)] == before
        print(codes, flush=True)
    """)
    with site.holding("thr0", "thr1"):
        proc = subprocess.Popen([sys.executable, "-c", script], env=child_env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with reaped(proc):
            wait_for(lambda: requested(site, names[:2]), proc, "requests in flight")
            proc.send_signal(signal.SIGINT)
            # The program's handler has run while the sites are still held.
            assert line_within(proc, proc.stdout, "KeyboardInterrupt") == b"interrupted\n"
            site.release.set()
            stdout, err = proc.communicate(timeout=PATIENCE)
    assert (proc.returncode, stdout) == (0, b"[0]\n"), err.decode()
    assert "stopped" not in err.decode()
    assert census_domains(out) == sorted(names)


# ------------------------------------------------------- the first moments

# SIGINT lands just before run_cli takes over the signals: sent from C with
# nothing of the interpreter between it and the call, so the interpreter's
# handler has not run yet when run_cli is entered.
SIGNAL_THEN_RUN = textwrap.dedent("""
    import ctypes, functools, operator, os, signal, sys
    import korvex
    libc = ctypes.CDLL(None)
    steps = [functools.partial(libc.kill, os.getpid(), signal.SIGINT),
             functools.partial(korvex.run_cli, ["korvex", *sys.argv[1:]])]
    try:
        print(list(map(operator.call, steps)), flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
""")


def test_a_signal_in_the_first_moments_counts(serve):
    server = serve(lambda req: Stall())
    proc = subprocess.Popen([sys.executable, "-c", SIGNAL_THEN_RUN, "audit", server.origin(), "--timeout", PATIENT],
                            env=child_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    # The server stalls until it closes and the time limit is longer than the
    # wait: a command that ran on past the signal would still be waiting.
    out, err = output_within(proc, PATIENCE, "the command ran on past the signal")
    assert (proc.returncode, out, server.requests) == (0, b"interrupted\n", []), err.decode()
