"""Name lookups against name servers in a network namespace of the test's
own: one on 127.0.0.1:53 that takes every query and answers none, or one
that answers by the test's rules (name_server.py) and logs every query.
Ctrl-C ends an audit within moments, `--timeout` bounds every request, its
lookup included, whatever the resolver's own patience; a stalled name costs
no thread and no other site's time, a forked child makes its own lookups, a
dead name is asked once, and a shortage in a lookup is never the site's."""

import collections
import json
import random
import re
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from cli_support import (AMPLE, BEYOND_PATIENCE, PATIENCE, catches, census_records, child_env, in_private_network,
                         output_within, reaped, signal_and_wait, under_address_limit, wait_for)

STALLED = "https://stall.example.test"


def start_stalled(tmp_path, *args, address_limit_kib=None, **network):
    command = in_private_network(tmp_path, [sys.executable, "-m", "korvex", *args], **network)
    if address_limit_kib is not None:
        command = under_address_limit(address_limit_kib, command)
    return subprocess.Popen(command, env=child_env(), cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def asking_the_name_server(pid):
    """Whether a socket in the process's network namespace (the test's own)
    is connected to the name server on port 53: a lookup is under way."""
    for line in Path(f"/proc/{pid}/net/udp").read_text().splitlines()[1:]:
        remote = line.split()[2]
        if remote.endswith(":0035") and not remote.startswith("00000000:"):
            return True
    return False


def test_ctrl_c_ends_a_stalled_lookup(namespace, tmp_path):
    # Neither the time limit nor the resolver's own patience ends the lookup
    # before every wait here: only the stop can end the run in time.
    proc = start_stalled(tmp_path, "audit", STALLED, "--timeout", BEYOND_PATIENCE,
                         resolv_conf="nameserver 127.0.0.1\noptions timeout:3600 attempts:2\n")
    with reaped(proc):
        # SIGTERM is left alone by the interpreter: once it is caught, the
        # tool's handlers are in; then its query goes to the name server.
        wait_for(lambda: catches(proc.pid, signal.SIGTERM), proc, "handlers of the tool's")
        wait_for(lambda: asking_the_name_server(proc.pid), proc, "query to the name server")
        out, err = signal_and_wait(proc, signal.SIGINT)
    assert (proc.returncode, out, err.decode()) == (130, b"", "korvex: stopped by SIGINT\n")


@pytest.mark.parametrize("command", ["audit", "crawl"])
def test_the_time_limit_bounds_a_stalled_lookup(namespace, tmp_path, command):
    # Each name is tried twice (the "www." retry), two seconds each, while
    # the resolver would wait 30 s a try: the run's own time limit ends each
    # lookup, and says so.
    if command == "audit":
        args = ["audit", STALLED, "--timeout", "2"]
    else:
        listing = tmp_path / "list.txt"
        listing.write_text("".join(f"stall{i}.example.test\n" for i in range(3)))
        args = ["crawl", "-i", str(listing), "-o", str(tmp_path / "census.jsonl.gz"), "--concurrency", "3",
                "--timeout", "2"]
    proc = start_stalled(tmp_path, *args)
    out, err = output_within(proc, PATIENCE, f"still running {PATIENCE} s after it started")
    code, err = proc.returncode, err.decode()
    if command == "audit":
        assert (code, out) == (2, b""), err
        assert err == (f"korvex: could not reach {STALLED}/robots.txt: "
                       "Resolving timed out after 2000 milliseconds\n"), err
    else:
        assert code == 0, err
        assert err.endswith("(0 fetched, 3 unreachable)\n"), err
        records = census_records(tmp_path / "census.jsonl.gz")
        assert sorted(r["domain"] for r in records) == [f"stall{i}.example.test" for i in range(3)], records
        assert all(": Resolving timed out after 2000 milliseconds" in r["error"] for r in records), records


def peak_threads(proc):
    """The most threads the child `proc` was seen running at once, watched
    until it ends. A sample can miss a moment's peak, so only an upper bound
    on it is a promise."""
    most = 0
    while proc.poll() is None:
        try:
            status = Path(f"/proc/{proc.pid}/status").read_text()
        except (FileNotFoundError, ProcessLookupError):
            break
        found = re.search(r"^Threads:\s*(\d+)$", status, re.M)
        if found:
            most = max(most, int(found.group(1)))
        time.sleep(0.01)
    return most


# Threads of a crawl beside its workers: the main thread, the resolver's,
# and a few of the interpreter's or the census writer's.
FEW = 4


def test_stalled_lookups_cost_no_thread(namespace, tmp_path):
    """300 names behind a resolver that never answers, each given up after a
    second while its query runs on for a minute: every domain is
    unreachable, none lost, and the threads never outnumber the workers and
    a few more (a thread per lookup left running once filled a room of 256,
    and then domains were not crawled for want of room)."""
    listing = tmp_path / "list.txt"
    listing.write_text("".join(f"stall{i}.example.test\n" for i in range(300)))
    census = tmp_path / "census.jsonl.gz"
    proc = start_stalled(tmp_path, "crawl", "-i", str(listing), "-o", str(census), "--timeout", "1",
                         address_limit_kib=2 << 20)
    with reaped(proc):
        most = peak_threads(proc)
        out, err = proc.communicate(timeout=PATIENCE)
    err = err.decode()
    records = census_records(census)
    assert len(records) == 300 and all(not r["ok"] for r in records), records
    assert proc.returncode == 0, err[-2000:]
    assert err.endswith(f"wrote {census} (0 fetched, 300 unreachable)\n"), err[-2000:]
    assert most <= 1 + 32 + FEW, most


def test_track_goes_on_past_stalled_sites(namespace, private_certs, tmp_path):
    """The same 300 names as sites to track, after a healthy site whose rules
    changed since the last run, with a webhook: each stalled site fails as
    a site that cannot be reached, every worker goes on, the webhook's name
    is looked up beside the stalled queries, and the change is stored."""
    healthy = HEALTHY[0]
    listing = tmp_path / "sites.json"
    data = tmp_path / "data"

    def track(sites, rules, timeout, *args):
        listing.write_text(json.dumps([{"domain": d} for d in sites]))
        site = {"certs": str(private_certs), "answers": {healthy: rules}}
        command = in_private_network(tmp_path, [sys.executable, "-m", "korvex", "track", "-c", listing, "-d", data,
                                                "--timeout", timeout, "--concurrency", "32", *args],
                                     hosts=f"127.0.0.1 localhost\n127.0.0.1 {healthy}\n",
                                     bundle=private_certs / "ca.crt", site=site)
        with reaped(subprocess.Popen(command, env=child_env(), cwd=tmp_path, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)) as proc:
            _, err = proc.communicate(timeout=PATIENCE)
        return proc.returncode, err.decode()

    code, err = track([healthy], RULES, AMPLE)
    assert code == 0, err
    changed = RULES + "Disallow: /changed\n"
    # Long enough for the healthy site and the webhook on a loaded machine;
    # each stalled site takes two of it (its name and the "www." one), and
    # the resolver would wait 30 s a try.
    code, err = track([healthy] + [f"stall{i}.example.test" for i in range(300)], changed, "5",
                      "--webhook", f"https://{healthy}/hook")
    assert "not fetched" not in err and "out of memory" not in err, err[-2000:]
    assert "webhook failed: Could not resolve" not in err and "webhook failed: Resolving" not in err, err[-3000:]
    assert err.count(": Resolving timed out after 5000 milliseconds\n") == 300, err[-2000:]
    assert code == 0 and "checked 301, changed 1, unavailable 0, failed 300\n" in err, err[-2000:]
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
                                            "--concurrency", "2", "--timeout", "10"],
                                 hosts=hosts, bundle=private_certs / "ca.crt", site=site)
    run = subprocess.run(command, env=child_env(), capture_output=True, timeout=PATIENCE, stdin=subprocess.DEVNULL)
    err = run.stderr.decode()
    assert run.returncode == 0, err
    assert err.endswith(f"wrote {census} (8 fetched, 2 unreachable)\n"), err
    records = {r["domain"]: r for r in census_records(census)}
    assert all(records[n]["ok"] and records[n]["status"] == 200 for n in HEALTHY), records
    assert all(records[n]["error"].startswith(f"could not reach https://{n}/robots.txt: Resolving timed out")
               for n in STALLING), records


# One program crawls a list that begins with stalled domains in a thread;
# once as many threads run as asked (its workers and the resolver's), it
# forks, and the child audits a healthy site; after the crawl the program
# audits it too, when asked. Each audit prints the status it fetched, or its
# exit code. It waits as long as a test waits.
CRAWL_THEN_AUDIT = f"PATIENCE = {PATIENCE}\n" + textwrap.dedent(
    """
    import json, os, sys, threading, time
    import korvex

    listing, census, audit_out, concurrency, timeout, threads, after = sys.argv[1:8]
    target = "https://h0.korvex.test/"

    def audit(out):
        # Ample for a healthy site, and shorter than a stalled query's
        # first try (30 s): an audit that waited for one would fail.
        code = korvex.run_cli(["korvex", "audit", target, "--timeout", "20", "--format", "json", "--out", out])
        return json.load(open(out))["source"]["httpStatus"] if code in (0, 1) else f"exit {code}"

    def tasks():
        return len(os.listdir("/proc/self/task"))

    before = tasks()
    crawl = threading.Thread(target=korvex.run_cli, args=(["korvex", "crawl", "-i", listing, "-o", census,
                                                          "--concurrency", concurrency, "--timeout", timeout],))
    crawl.start()
    deadline = time.monotonic() + PATIENCE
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
    run = subprocess.run(command, env=child_env(), capture_output=True, timeout=PATIENCE, stdin=subprocess.DEVNULL)
    assert run.returncode == 0, run.stderr.decode()[-2000:]
    return run.stdout.decode().splitlines(), run.stderr.decode()[-2000:]


def test_a_crawls_stalled_lookups_hold_up_no_audit_after_it_or_in_a_forked_child(namespace, private_certs,
                                                                                   tmp_path):
    """The queries a crawl left running never make an audit after it wait,
    in the same program or in a child forked while they ran."""
    # This thread, the crawl's two workers and the resolver's.
    lines, err = crawl_then_audit(private_certs, tmp_path, STALLING, "2", "10", 3, after=True)
    assert lines == ["child 200", "after 200"], err


def test_a_child_forked_while_many_lookups_stall_makes_its_own(namespace, private_certs, tmp_path):
    """A crawl of 300 stalled names (32 workers, a second each, queries that
    run a minute): a child forked then has none of its parent's queries and
    looks its own name up at once."""
    stalling = [f"s{i}.korvex.test" for i in range(300)]
    # This thread, 32 workers and the resolver's.
    lines, err = crawl_then_audit(private_certs, tmp_path, stalling, "32", "1", 1 + 32, after=False)
    assert lines == ["child 200"], err


# ---------------------------------------------------------------- a name server that answers

ONLY_LOCALHOST = "127.0.0.1 localhost\n"
FILES_THEN_DNS = "hosts: files dns\n"


def run_in_named_network(tmp_path, command, zones, *, private_certs=None, answers=(), delay=0.0,
                         resolv_conf="nameserver 127.0.0.1\n", log=None, address_limit_kib=None):
    """Starts `command` (a list) in a network namespace whose name server
    answers by `zones` (name_server.py), with the HTTPS site answering
    RULES for each name in `answers` when certificates are given."""
    if address_limit_kib is not None:
        command = under_address_limit(address_limit_kib, command)
    site = None
    bundle = None
    if private_certs is not None:
        site = {"certs": str(private_certs), "answers": {n: RULES for n in answers}}
        bundle = private_certs / "ca.crt"
    names = {"zones": zones, "default": "dead", "delay": delay, "log": str(log) if log else None}
    full = in_private_network(tmp_path, command, hosts=ONLY_LOCALHOST, nsswitch=FILES_THEN_DNS, bundle=bundle,
                              site=site, names=names, resolv_conf=resolv_conf)
    return subprocess.Popen(full, env=child_env(), cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def test_a_dead_name_is_asked_once_per_query_type(namespace, tmp_path):
    """A name that does not exist (NXDOMAIN) is the site's answer at once:
    its name and its "www." twin are each asked once for IPv4 and once for
    IPv6, never again (every failed lookup was once tried a second time)."""
    log = tmp_path / "queries.log"
    proc = run_in_named_network(tmp_path, [sys.executable, "-m", "korvex", "audit", "https://gone.korvex.test",
                                           "--timeout", AMPLE],
                                {"gone.korvex.test": "dead"}, log=log)
    with reaped(proc):
        out, err = proc.communicate(timeout=PATIENCE)
    err = err.decode()
    assert proc.returncode == 2, err
    assert err == ("korvex: could not reach https://gone.korvex.test/robots.txt: "
                   "Could not resolve host: gone.korvex.test\n"), err
    asked = collections.Counter(log.read_text().splitlines())
    assert {q: asked[q] for q in asked if "gone.korvex.test" in q} == {
        "gone.korvex.test A": 1, "gone.korvex.test AAAA": 1,
        "www.gone.korvex.test A": 1, "www.gone.korvex.test AAAA": 1}, asked


def census_names(count, seed=5):
    """`count` sites: half behind names that stall, 15 % dead or failing
    names, the rest healthy; shuffled. Returns (names in order, zones,
    healthy names)."""
    stalled = [f"s{i}.korvex.test" for i in range(count // 2)]
    broken = count * 15 // 100
    dead = [f"d{i}.korvex.test" for i in range(broken // 2)]
    failing = [f"f{i}.korvex.test" for i in range(broken - broken // 2)]
    healthy = [f"h{i}.korvex.test" for i in range(count - len(stalled) - broken)]
    zones = {**{n: "stall" for n in stalled}, **{n: "dead" for n in dead}, **{n: "failing" for n in failing},
             **{n: "healthy" for n in healthy}}
    order = stalled + dead + failing + healthy
    random.Random(seed).shuffle(order)
    return order, zones, healthy


def test_a_census_with_stalled_names_fetches_every_healthy_site(namespace, private_certs, tmp_path):
    """600 sites, half behind names that never answer, 15 % dead or failing
    names, the rest healthy; resolv.conf asks for 4 attempts (a stalled
    query then lives over a minute), 64 workers, 8 s each: every healthy
    site is fetched, the rest unreachable, exit 0, and the threads never
    outnumber the workers and a few more. A thread per lookup once filled
    its room and left healthy sites "not crawled", exit 2."""
    order, zones, healthy = census_names(600)
    listing = tmp_path / "list.txt"
    listing.write_text("".join(n + "\n" for n in order))
    census = tmp_path / "census.jsonl.gz"
    proc = run_in_named_network(tmp_path, [sys.executable, "-m", "korvex", "crawl", "-i", listing, "-o", census,
                                           "--concurrency", "64", "--timeout", "8"],
                                zones, private_certs=private_certs, answers=healthy,
                                resolv_conf="nameserver 127.0.0.1\noptions attempts:4\n")
    with reaped(proc):
        most = peak_threads(proc)
        out, err = proc.communicate(timeout=PATIENCE)
    err = err.decode()
    records = {r["domain"]: r for r in census_records(census)}
    assert [records[n] for n in healthy if not records[n]["ok"]] == [], err[-2000:]
    assert proc.returncode == 0, err[-2000:]
    assert err.endswith(f"wrote {census} ({len(healthy)} fetched, {600 - len(healthy)} unreachable)\n"), err[-2000:]
    assert [n for n in healthy if not (records[n]["ok"] and records[n]["status"] == 200)] == [], err[-2000:]
    assert most <= 1 + 64 + FEW, most


# A program crawls healthy names (their answers come after half a second) in
# a thread and forks children while it runs; each child audits a healthy name
# of its own, its standard error in a file, and prints its exit code.
FORKING_HOST = textwrap.dedent(
    """
    import os, sys, threading, time
    import korvex

    listing, census, work, forks, timeout = sys.argv[1:6]
    crawl = threading.Thread(target=korvex.run_cli, args=(["korvex", "crawl", "-i", listing, "-o", census,
                                                          "--concurrency", "32", "--timeout", timeout],))
    crawl.start()
    children = []
    for i in range(int(forks)):
        time.sleep(0.15)
        child = os.fork()
        if child == 0:
            try:
                err = os.open(f"{work}/child{i}.err", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                os.dup2(err, 2)
                code = korvex.run_cli(["korvex", "audit", f"https://c{i}.korvex.test/", "--timeout", timeout,
                                       "--format", "json", "--out", f"{work}/child{i}.json"])
                print(f"child {i} {code}", flush=True)
            finally:
                os._exit(0)
        children.append(child)
    for child in children:
        os.waitpid(child, 0)
    crawl.join()
    """
)

FORK_REFUSAL = ("korvex: this process was forked while korvex's requests were running, so it cannot make "
                "requests; start it with spawn or forkserver\n")


def test_children_forked_during_a_census_never_spoil_a_lookup(namespace, private_certs, tmp_path):
    """A program crawls 300 healthy names while it forks 20 children, each
    of which audits a healthy name: the parent fetches all 300, and each
    child either fetches its own or, forked in the middle of a transfer,
    refuses to make requests; never a lookup that failed (the children's
    queries once left from their parent's socket, and answers went to
    whichever process read first)."""
    parents = [f"h{i}.korvex.test" for i in range(300)]
    childrens = [f"c{i}.korvex.test" for i in range(20)]
    listing = tmp_path / "list.txt"
    listing.write_text("".join(n + "\n" for n in parents))
    census = tmp_path / "census.jsonl.gz"
    proc = run_in_named_network(tmp_path, [sys.executable, "-c", FORKING_HOST, listing, census, tmp_path, "20", AMPLE],
                                {n: "healthy" for n in parents + childrens}, private_certs=private_certs,
                                answers=parents + childrens, delay=0.5)
    with reaped(proc):
        out, err = proc.communicate(timeout=PATIENCE)
    err = err.decode()
    assert proc.returncode == 0, err[-2000:]
    assert err.endswith(f"wrote {census} (300 fetched, 0 unreachable)\n"), err[-2000:]
    codes = dict(line.split()[1:] for line in out.decode().splitlines())
    assert sorted(codes, key=int) == [str(i) for i in range(20)], out
    for i, code in codes.items():
        child_err = (tmp_path / f"child{i}.err").read_text()
        assert code in ("0", "1") or (code == "2" and child_err == FORK_REFUSAL), (i, code, child_err)


@pytest.mark.parametrize("cap_mib, workers", [(200, 32), (300, 64), (400, 64)])
def test_a_shortage_in_a_lookup_is_never_the_sites(namespace, private_certs, tmp_path, cap_mib, workers):
    """300 healthy names through a name server, the address space capped:
    a run may leave sites not crawled for want of memory (exit 2), but
    never records a healthy site as failed (the C library's lookup, short
    of memory, once said the name could not be resolved)."""
    healthy = [f"h{i}.korvex.test" for i in range(300)]
    listing = tmp_path / "list.txt"
    listing.write_text("".join(n + "\n" for n in healthy))
    for run in range(3):
        census = tmp_path / f"census{run}.jsonl.gz"
        # Ample for a healthy site on a loaded machine, and no more: a lookup
        # that the shortage cuts short is waited for until this time limit.
        proc = run_in_named_network(tmp_path, [sys.executable, "-m", "korvex", "crawl", "-i", listing, "-o", census,
                                               "--concurrency", str(workers), "--timeout", "30"],
                                    {n: "healthy" for n in healthy}, private_certs=private_certs, answers=healthy,
                                    address_limit_kib=cap_mib << 10)
        with reaped(proc):
            out, err = proc.communicate(timeout=PATIENCE)
        err = err.decode()
        failed = [r for r in census_records(census) if not r["ok"]]
        assert failed == [], (run, failed[:3], err[-2000:])
        assert proc.returncode in (0, 2), err[-2000:]
