"""A name lookup that never answers: in a network namespace of its own the
tool is given a resolver on 127.0.0.1:53 that takes every query and answers
none. Ctrl-C ends an audit within moments, and `--timeout` bounds every
request, its lookup included, whatever the resolver's own patience."""

import json
import re
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from cli_support import (catches, census_records, child_env, in_private_network, output_within, reaped,
                         under_address_limit)

STALLED = "https://stall.example.test"


def start_stalled(tmp_path, *args, address_limit_kib=None):
    command = in_private_network(tmp_path, [sys.executable, "-m", "korvex", *args])
    if address_limit_kib is not None:
        command = under_address_limit(address_limit_kib, command)
    return subprocess.Popen(command, env=child_env(), cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def test_ctrl_c_ends_a_stalled_lookup(namespace, tmp_path):
    proc = start_stalled(tmp_path, "audit", STALLED, "--timeout", "60")
    # SIGTERM is left alone by the interpreter: once it is caught, the tool's
    # handlers are in and the lookup is under way.
    deadline = time.monotonic() + 60
    while not catches(proc.pid, signal.SIGTERM):
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, "the tool never started"
        time.sleep(0.005)
    time.sleep(1)
    proc.send_signal(signal.SIGINT)
    out, err = output_within(proc, 2, "still running 2 s after SIGINT")
    assert (proc.returncode, out, err.decode()) == (130, b"", "korvex: stopped by SIGINT\n")


@pytest.mark.parametrize("command", ["audit", "crawl"])
def test_the_time_limit_bounds_a_stalled_lookup(namespace, tmp_path, command):
    # Each name is tried twice (the "www." retry), two seconds each.
    if command == "audit":
        args = ["audit", STALLED, "--timeout", "2"]
    else:
        listing = tmp_path / "list.txt"
        listing.write_text("".join(f"stall{i}.example.test\n" for i in range(3)))
        args = ["crawl", "-i", str(listing), "-o", str(tmp_path / "census.jsonl.gz"), "--concurrency", "3",
                "--timeout", "2"]
    started = time.monotonic()
    proc = start_stalled(tmp_path, *args)
    out, err = output_within(proc, 8 - (time.monotonic() - started), "still running 8 s after it started")
    code, err = proc.returncode, err.decode()
    if command == "audit":
        assert (code, out) == (2, b""), err
        assert err.startswith(f"korvex: could not reach {STALLED}/robots.txt: "), err
    else:
        assert code == 0, err
        assert err.endswith("(0 fetched, 3 unreachable)\n"), err


def test_stalled_lookups_are_bounded(namespace, tmp_path):
    """300 names behind a resolver that never answers, each given up after a
    second while its lookup runs on for a minute: the lookups left running
    never outnumber the workers plus the room kept for stalled lookups (256),
    so the threads stay bounded and a cap of 2 GB on the address space is
    room enough. Every domain is unreachable, or, once that room is full of
    lookups still running, not crawled (no room within its time limit):
    never lost to a shortage, never stopping a worker."""
    listing = tmp_path / "list.txt"
    listing.write_text("".join(f"stall{i}.example.test\n" for i in range(300)))
    census = tmp_path / "census.jsonl.gz"
    proc = start_stalled(tmp_path, "crawl", "-i", str(listing), "-o", str(census), "--timeout", "1",
                         address_limit_kib=2 << 20)
    most = 0
    with reaped(proc):
        while proc.poll() is None:
            try:
                status = Path(f"/proc/{proc.pid}/status").read_text()
            except (FileNotFoundError, ProcessLookupError):
                break
            most = max(most, int(re.search(r"^Threads:\s*(\d+)$", status, re.M).group(1)))
            time.sleep(0.01)
        out, err = proc.communicate(timeout=300)
    err = err.decode()
    records = census_records(census)
    assert all(not r["ok"] for r in records), records
    not_crawled = 300 - len(records)
    assert err.count(" not crawled: no room for a name lookup within 1000 milliseconds") == not_crawled, err[-2000:]
    assert "out of memory" not in err and "worker stopped" not in err, err[-2000:]
    if not_crawled == 0:
        assert proc.returncode == 0, err[-2000:]
        assert err.endswith(f"wrote {census} (0 fetched, 300 unreachable)\n"), err[-2000:]
    else:
        assert proc.returncode == 2, err[-2000:]
        assert err.endswith(f"wrote {census} (0 fetched, {len(records)} unreachable, {not_crawled} not crawled)\n"
                            f"korvex: {not_crawled} domain(s) not crawled\n"), err[-2000:]
    # The main thread, 32 workers, a lookup for each and the room for
    # stalled ones, which the run fills.
    assert 1 + 32 + 32 < most <= 1 + 32 + 32 + 256, most


def test_track_goes_on_past_sites_with_no_room_for_a_lookup(namespace, private_certs, tmp_path):
    """The same 300 names as sites to track, after a healthy site whose rules
    changed since the last run, with a webhook: a site whose request found no
    room for its lookup is not fetched, naming why, and its worker goes on
    with the next site; the webhook, which finds no room either, fails as a
    post does, and the change is stored. Before, the worker stopped there,
    and once every worker had, the sites left were "not fetched: every
    worker stopped"; and the post's lack of room ended the whole run before
    anything was stored."""
    healthy = HEALTHY[0]
    listing = tmp_path / "sites.json"
    data = tmp_path / "data"

    def track(sites, rules, *args):
        listing.write_text(json.dumps([{"domain": d} for d in sites]))
        site = {"certs": str(private_certs), "answers": {healthy: rules}}
        command = in_private_network(tmp_path, [sys.executable, "-m", "korvex", "track", "-c", listing, "-d", data,
                                                "--timeout", "1", "--concurrency", "32", *args],
                                     hosts=f"127.0.0.1 localhost\n127.0.0.1 {healthy}\n",
                                     bundle=private_certs / "ca.crt", site=site)
        with reaped(subprocess.Popen(command, env=child_env(), cwd=tmp_path, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)) as proc:
            _, err = proc.communicate(timeout=300)
        return proc.returncode, err.decode()

    code, err = track([healthy], RULES)
    assert code == 0, err
    changed = RULES + "Disallow: /changed\n"
    code, err = track([healthy] + [f"stall{i}.example.test" for i in range(300)], changed,
                      "--webhook", f"https://{healthy}/hook")
    no_room = err.count(" not fetched: no room for a name lookup within 1000 milliseconds")
    assert "every worker stopped" not in err and "out of memory" not in err, err[-2000:]
    assert no_room > 0, err[-2000:]
    assert " webhook failed: no room for a name lookup within 1000 milliseconds" in err, \
        err[-3000:]
    assert code == 2 and err.endswith(f"korvex: {no_room} site(s) not fetched\n"), err[-2000:]
    assert (data / healthy / "robots.txt").read_text() == changed


# ---------------------------------------------------------------- stalled lookups beside healthy sites

RULES = "User-agent: *\nDisallow: /private\n"
HEALTHY = [f"h{i}.korvex.test" for i in range(8)]
STALLING = ["s0.korvex.test", "s1.korvex.test"]


def private_site(private_certs, names):
    """The namespace's site: every name in `names` answered with RULES, and
    the /etc/hosts that maps them (and only them) to it."""
    hosts = "127.0.0.1 localhost\n" + "".join(f"127.0.0.1 {n}\n" for n in names)
    return {"certs": str(private_certs), "answers": {n: RULES for n in names}}, hosts


def test_stalled_lookups_never_time_out_healthy_sites(namespace, private_certs, tmp_path):
    """Two domains whose lookups never end, handed out first to the only two
    workers, then eight healthy ones: the stalled lookups go on past their
    requests, and the healthy sites are fetched all the same."""
    site, hosts = private_site(private_certs, HEALTHY)
    listing = tmp_path / "list.txt"
    listing.write_text("".join(n + "\n" for n in STALLING + HEALTHY))
    census = tmp_path / "census.jsonl.gz"
    command = in_private_network(tmp_path, [sys.executable, "-m", "korvex", "crawl", "-i", listing, "-o", census,
                                            "--concurrency", "2", "--timeout", "3"],
                                 hosts=hosts, bundle=private_certs / "ca.crt", site=site)
    run = subprocess.run(command, env=child_env(), capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    err = run.stderr.decode()
    assert run.returncode == 0, err
    assert err.endswith(f"wrote {census} (8 fetched, 2 unreachable)\n"), err
    records = {r["domain"]: r for r in census_records(census)}
    assert all(records[n]["ok"] and records[n]["status"] == 200 for n in HEALTHY), records
    assert all(records[n]["error"].startswith(f"could not reach https://{n}/robots.txt: Resolving timed out")
               for n in STALLING), records


# One program crawls a list that begins with stalled domains in a thread;
# once as many threads run as asked (its workers and their stalled lookups),
# it forks, and the child audits a healthy site; after the crawl the program
# audits it too, when asked. Each audit prints the status it fetched, or its
# exit code.
CRAWL_THEN_AUDIT = textwrap.dedent(
    """
    import json, os, sys, threading, time
    import korvex

    listing, census, audit_out, concurrency, timeout, threads, after = sys.argv[1:8]
    target = "https://h0.korvex.test/"

    def audit(out):
        code = korvex.run_cli(["korvex", "audit", target, "--timeout", "3", "--format", "json", "--out", out])
        return json.load(open(out))["source"]["httpStatus"] if code in (0, 1) else f"exit {code}"

    def tasks():
        return len(os.listdir("/proc/self/task"))

    before = tasks()
    crawl = threading.Thread(target=korvex.run_cli, args=(["korvex", "crawl", "-i", listing, "-o", census,
                                                          "--concurrency", concurrency, "--timeout", timeout],))
    crawl.start()
    deadline = time.monotonic() + 60
    while tasks() < before + int(threads):
        assert time.monotonic() < deadline, "the stalled lookups never started"
        time.sleep(0.01)
    child = os.fork()
    if child == 0:
        try:
            print("child", audit(audit_out + ".child"), flush=True)
        finally:
            os._exit(0)
    os.waitpid(child, 0)
    crawl.join()
    if after == "1":
        print("after", audit(audit_out), flush=True)
    """
)


def crawl_then_audit(private_certs, tmp_path, stalling, concurrency, timeout, threads, after):
    site, hosts = private_site(private_certs, HEALTHY)
    listing = tmp_path / "list.txt"
    listing.write_text("".join(n + "\n" for n in stalling + HEALTHY))
    command = in_private_network(tmp_path, [sys.executable, "-c", CRAWL_THEN_AUDIT, listing,
                                            tmp_path / "census.jsonl.gz", tmp_path / "audit.json", concurrency,
                                            timeout, threads, "1" if after else "0"],
                                 hosts=hosts, bundle=private_certs / "ca.crt", site=site)
    run = subprocess.run(command, env=child_env(), capture_output=True, timeout=300, stdin=subprocess.DEVNULL)
    assert run.returncode == 0, run.stderr.decode()[-2000:]
    return run.stdout.decode().splitlines(), run.stderr.decode()[-2000:]


def test_a_crawls_stalled_lookups_leave_room_after_it_and_in_a_forked_child(namespace, private_certs, tmp_path):
    """The lookups a crawl left running never make an audit after it wait,
    in the same program or in a child forked while they ran."""
    # This thread, the crawl's two workers and its two stalled lookups.
    lines, err = crawl_then_audit(private_certs, tmp_path, STALLING, "2", "3", 5, after=True)
    assert lines == ["child 200", "after 200"], err


def test_a_child_forked_while_the_room_is_full_counts_no_lookup(namespace, private_certs, tmp_path):
    """A crawl whose stalled lookups fill all the room there is (32 workers,
    a second each, lookups that run a minute): a child forked then has none
    of those lookups, and its audit finds room at once."""
    stalling = [f"s{i}.korvex.test" for i in range(300)]
    # This thread, 32 workers, and a lookup for each plus the room for
    # stalled ones.
    lines, err = crawl_then_audit(private_certs, tmp_path, stalling, "32", "1", 1 + 32 + 32 + 256, after=False)
    assert lines == ["child 200"], err
