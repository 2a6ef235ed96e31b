"""`korvex crawl` end to end: real HTTPS sites on 127.0.0.1, the census read
back with gzip and json, the summary, list handling and failures; runs cut by
SIGKILL, stopped by SIGINT and SIGTERM, and the handlers of a caller."""

import gzip
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import zlib

import pytest

import korvex
from cli_support import (AMPLE, BEYOND_PATIENCE, NOBODY, PATIENCE, line_within, run_as, run_korvex, signal_taken,
                         wait_for)
from crawl_servers import Child, Site, closed_port, untrusted_authority

RULES = "User-agent: *\nDisallow: /admin\n\nUser-agent: GPTBot\nDisallow: /\n\nSitemap: https://x.example/s.xml\n"
EMPTY_HASH = "cbf29ce484222325"


def fnv1a(data: bytes) -> str:
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) % (1 << 64)
    return f"{h:016x}"


@pytest.fixture(scope="module")
def site(crawl_certs):
    s = Site(crawl_certs)
    yield s
    s.close()


def crawl(capfd, *args):
    code = korvex.run_cli(["korvex", "crawl", *args])
    out, err = capfd.readouterr()
    assert out == ""
    return code, err


def test_census_and_summary(site, tmp_path, capfd):
    site.answer("ok", 200, RULES)
    site.answer("missing", 404, "<html>no</html>", "text/html")
    site.answer("broken", 500, "oops")
    site.answers["loop.test.localhost"] = (301, b"", {"Location": "/robots.txt"})
    gone = f"gone.test.localhost:{closed_port()}"
    ok = site.domain("ok")
    listing = tmp_path / "top.csv"
    listing.write_text(
        "rank,domain\r\n"
        f"1,{ok.upper()}\r\n"
        f'2,"{ok}"\n'
        f"3,  {site.domain('missing')}  \n"
        "# a comment.example\n"
        f"4,{site.domain('broken')}\n"
        f"5,{site.domain('loop')}\n"
        f"6,{gone}\n"
        "7,https://scheme.example\n"
        "8,nodot\n"
    )
    out = tmp_path / "census.jsonl.gz"
    summary = tmp_path / "sub" / "summary.json"
    (tmp_path / "sub").mkdir()
    code, err = crawl(capfd, "-i", str(listing), "-o", str(out), "--summary", str(summary), "--concurrency", "3",
                      "--timeout", AMPLE)
    assert code == 0, err
    assert err == (f"crawling 5 domain(s) with 3 worker(s)\n  5/5\nwrote {out} (4 fetched, 1 unreachable)\n")
    raw = out.read_bytes()
    assert raw[:10] == bytes([0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF])
    text = gzip.decompress(raw).decode()
    assert text.endswith("\n") and text.count("\n") == 5
    records = {json.loads(line)["domain"]: json.loads(line) for line in text.splitlines()}
    assert set(records) == {ok, site.domain("missing"), site.domain("broken"), site.domain("loop"), gone}

    r = records[ok]
    assert list(r) == ["domain", "fetched_at", "ok", "status", "final_url", "redirects", "bytes", "hash", "groups",
                       "rules", "sitemaps", "errors", "warnings", "security_findings", "platform", "crawlers",
                       "ai_training_blocked", "ai_training_total"]
    assert (r["ok"], r["status"], r["redirects"], r["bytes"]) == (True, 200, 0, len(RULES))
    assert r["final_url"] == f"https://{ok}/robots.txt"
    assert r["hash"] == fnv1a(RULES.encode())
    assert (r["groups"], r["rules"], r["sitemaps"]) == (2, 2, 1)
    assert r["crawlers"]["GPTBot"] == "blocked" and list(r["crawlers"]) == sorted(r["crawlers"])
    assert r["fetched_at"].endswith(".000Z") and len(r["fetched_at"]) == 24

    # A missing robots.txt leaves the site open; a server error is complete
    # disallow for every crawler, and the record keeps its status.
    for name, status, verdict in (("missing", 404, "open"), ("broken", 500, "blocked")):
        r = records[site.domain(name)]
        assert (r["ok"], r["status"], r["hash"], r["groups"], r["rules"]) == (True, status, EMPTY_HASH, 0, 0)
        assert r["crawlers"] and set(r["crawlers"].values()) == {verdict}
        assert r["ai_training_blocked"] == (r["ai_training_total"] if verdict == "blocked" else 0)
    r = records[site.domain("loop")]
    assert (r["status"], r["redirects"], r["bytes"], r["hash"]) == (301, 6, 0, EMPTY_HASH)

    r = records[gone]
    assert list(r)[:5] == ["domain", "fetched_at", "ok", "error", "status"]
    assert r["error"].startswith(f"could not reach https://{gone}/robots.txt: ")
    assert {k: v for k, v in r.items() if k not in ("domain", "fetched_at", "error")} == {
        "ok": False, "status": 0, "final_url": "", "redirects": 0, "bytes": 0, "hash": "", "groups": 0, "rules": 0,
        "sitemaps": 0, "errors": 0, "warnings": 0, "security_findings": 0, "platform": None, "crawlers": {},
        "ai_training_blocked": 0, "ai_training_total": 0}

    s = json.loads(summary.read_text())
    assert summary.read_text().endswith("}\n") and summary.read_text().startswith('{\n  "domains": 5,\n')
    assert (s["domains"], s["fetched"], s["unreachable"], s["with_robots"]) == (5, 4, 1, 1)
    assert s["status"] == {"200": 1, "301": 1, "404": 1, "500": 1}
    assert list(s["status"]) == ["200", "301", "404", "500"]
    assert s["crawlers"]["GPTBot"] == {"blocked": 2, "open": 2}
    assert s["crawlers"]["Googlebot"] == {"blocked": 1, "open": 2, "partial": 1}
    assert list(s) == ["domains", "fetched", "unreachable", "with_robots", "status", "platforms", "crawlers",
                       "generated_at"]
    # The www. retry went to the loopback name too, and failed like the first try.
    hosts = {h for h, _, _ in site.requests}
    assert not any(h.startswith("www.") for h in hosts)
    agents = {hdr.get("User-Agent") for h, _, hdr in site.requests}
    assert len(agents) == 1 and None not in agents


def test_servers_that_fail_verification_are_unreachable(site, tmp_path, capfd):
    # A certificate from an authority nobody trusts, and a trusted one that
    # names other hosts: neither site is read, with any number of workers.
    site.answer("ok", 200, RULES)
    with untrusted_authority() as certs:
        stranger = Site(certs)
        try:
            stranger.answer("ok", 200, RULES)
            wrong_name = f"ok.other.localhost:{site.port}"
            listing = tmp_path / "list.txt"
            listing.write_text(f"{stranger.domain('ok')}\n{wrong_name}\n{site.domain('ok')}\n")
            out = tmp_path / "c.gz"
            for workers in ("1", "3"):
                code, err = crawl(capfd, "-i", str(listing), "-o", str(out), "--concurrency", workers)
                assert code == 0, err
                records = {r["domain"]: r for r in map(json.loads, gzip.decompress(out.read_bytes()).splitlines())}
                assert records[site.domain("ok")]["status"] == 200
                for domain in (stranger.domain("ok"), wrong_name):
                    assert records[domain]["ok"] is False
                    assert records[domain]["error"].startswith(f"could not reach https://{domain}/robots.txt: ")
                    assert "certificate" in records[domain]["error"].lower()
            assert stranger.requests == []
        finally:
            stranger.close()


def test_offset_limit_and_an_empty_run(site, tmp_path, capfd):
    site.answer("ok", 200, RULES)
    names = [site.domain(f"n{i}") for i in range(5)]
    listing = tmp_path / "list.txt"
    listing.write_text("\n".join(names + names[:2]))
    out = tmp_path / "c.gz"
    code, err = crawl(capfd, "-i", str(listing), "-o", str(out), "--offset", "+1", "--limit", "2")
    assert code == 0, err
    assert err.splitlines()[0] == "crawling 2 domain(s) with 32 worker(s)"
    got = sorted(json.loads(l)["domain"] for l in gzip.decompress(out.read_bytes()).decode().splitlines())
    assert got == sorted(names[1:3])

    code, err = crawl(capfd, "-i", str(listing), "-o", str(out), "--offset", "9", "--summary", str(tmp_path / "s.json"),
                      "--concurrency", "0")
    assert code == 0
    assert err == f"crawling 0 domain(s) with 1 worker(s)\nwrote {out} (0 fetched, 0 unreachable)\n"
    assert gzip.decompress(out.read_bytes()) == b""
    s = json.loads((tmp_path / "s.json").read_text())
    assert (s["domains"], s["fetched"], s["status"], s["platforms"], s["crawlers"]) == (0, 0, {}, {}, {})

    # A concurrency far beyond what the system could start costs nothing on a short list.
    code, err = crawl(capfd, "-i", str(listing), "-o", str(out), "--limit", "2", "--concurrency",
                      "18446744073709551615")
    assert code == 0, err
    assert "with 18446744073709551615 worker(s)" in err


def test_failures_are_one_error_line(site, tmp_path, capfd):
    listing = tmp_path / "list.txt"
    listing.write_text(site.domain("ok") + "\n")
    old = tmp_path / "old.gz"
    old.write_bytes(b"previous census")
    bad_rules = tmp_path / "bad.toml"
    bad_rules.write_text("[rules\n")
    cases = [
        (["-i", str(tmp_path / "none.txt"), "-o", str(old)], f"korvex: {tmp_path / 'none.txt'}: No such file or directory\n"),
        (["-i", str(listing), "-o", str(old), "--rules", str(bad_rules)], None),
        (["-i", str(listing), "-o", str(tmp_path / "no" / "c.gz")], f"korvex: {tmp_path / 'no' / 'c.gz'}: No such file or directory\n"),
        (["-i", str(listing), "-o", str(tmp_path / "c.gz"), "--summary", str(tmp_path / "no" / "s.json")],
         f"korvex: {tmp_path / 'no' / 's.json'}: No such file or directory\n"),
    ]
    for args, want in cases:
        code, err = crawl(capfd, *args)
        assert code == 2
        lines = err.splitlines(keepends=True)
        assert lines[-1].startswith("korvex: ") and sum(l.startswith("korvex: ") for l in lines) == 1
        if want:
            assert lines[-1] == want
    assert old.read_bytes() == b"previous census"  # a bad configuration never empties the census

    listing.write_bytes(b"a.example\n\xff.example\n")
    code, err = crawl(capfd, "-i", str(listing), "-o", str(tmp_path / "c.gz"))
    assert (code, err) == (2, f"korvex: {listing}: stream did not contain valid UTF-8\n")

    code = korvex.run_cli(["korvex", "crawl", str(listing)])
    assert code == 2
    capfd.readouterr()


@pytest.mark.parametrize("workers", ["1", "3"])
def test_folded_header_after_a_redirect_among_ordinary_sites(site, tmp_path, workers):
    # A redirect, then an answer whose first header line continues no field,
    # fetched by a worker between ordinary sites; in a child process, since
    # this once killed the whole run.
    for i in range(3):
        site.answers[f"fold{i}.test.localhost"] = (301, b"", {"Location": f"https://{site.domain('folded')}/robots.txt"})
    site.raw["folded.test.localhost"] = b"HTTP/1.1 200 OK\r\n\tX-Folded: a\r\nContent-Length: 0\r\n\r\n"
    ordinary = [site.domain(f"plain{i}") for i in range(6)]
    for i in range(6):
        site.answer(f"plain{i}", 200, RULES)
    domains = ordinary[:3] + [site.domain(f"fold{i}") for i in range(3)] + ordinary[3:]
    listing = tmp_path / "list.txt"
    listing.write_text("\n".join(domains) + "\n")
    out = tmp_path / "census.jsonl.gz"
    code, stdout, err = run_korvex(["crawl", "-i", str(listing), "-o", str(out), "--concurrency", workers,
                                    "--timeout", AMPLE])
    assert code == 0, err
    records = [json.loads(line) for line in gzip.decompress(out.read_bytes()).splitlines()]
    assert sorted(r["domain"] for r in records) == sorted(domains)
    assert all(r["status"] == 200 and r["rules"] == 2 for r in records if r["domain"] in ordinary)


# ---------------------------------------------------------------- long runs cut short


def readable_records(path):
    """The complete records of a census cut anywhere, as a reader that
    decompresses up to the cut finds them."""
    text = zlib.decompressobj(wbits=31).decompress(path.read_bytes())
    return [json.loads(line) for line in text[:text.rfind(b"\n") + 1].splitlines()]


def requested(site, domains):
    hosts = {h for h, _, _ in site.requests}
    return all(d.rsplit(":", 1)[0] in hosts for d in domains)


def test_a_killed_crawl_keeps_every_record_it_had_flushed(site, tmp_path):
    out = tmp_path / "census.jsonl.gz"
    # Cut midway through a long list: the records of all but the last
    # flush (at most 256 records behind) are there.
    names = [site.domain(f"k{i}") for i in range(3000)]
    listing = tmp_path / "long.txt"
    listing.write_text("\n".join(names) + "\n")
    child = Child(["crawl", "-i", str(listing), "-o", str(out), "--concurrency", "8", "--timeout", "30"])
    child.wait_until(lambda: "  500/3000\n" in child.lines, "500 records")
    child.proc.send_signal(signal.SIGKILL)
    code, err = child.end()
    assert code == -signal.SIGKILL
    records = readable_records(out)
    assert len(records) >= 500 - 256, err
    assert len({r["domain"] for r in records}) == len(records) and {r["domain"] for r in records} <= set(names)

    # Cut while the first sites hang (held, and a time limit longer than
    # every wait here): every record finished beside them is on disk.
    fast = [site.domain(f"f{i}") for i in range(300)]
    held = [site.domain("hang0"), site.domain("hang1")]
    listing.write_text("\n".join(held + fast) + "\n")
    with site.holding("hang0", "hang1"):
        child = Child(["crawl", "-i", str(listing), "-o", str(out), "--concurrency", "4", "--timeout",
                       BEYOND_PATIENCE])
        child.wait_until(lambda: "  300/302\n" in child.lines, "300 records")
        child.wait_until(lambda: len(readable_records(out)) == 300, "300 records on disk")
        child.proc.send_signal(signal.SIGKILL)
        code, _ = child.end()
    assert code == -signal.SIGKILL
    assert sorted(r["domain"] for r in readable_records(out)) == sorted(fast)


@pytest.mark.parametrize("signum,entry", [(signal.SIGINT, "module"), (signal.SIGTERM, "script")],
                         ids=["int", "term"])
def test_a_stop_signal_finishes_the_sites_in_flight(site, tmp_path, signum, entry):
    site.answer("h0", 200, RULES)
    held = [site.domain("h0"), site.domain("h1")]
    rest = [site.domain(f"s{i}") for i in range(30)]
    listing = tmp_path / "list.txt"
    listing.write_text("\n".join(held + rest) + "\n")
    out, summary = tmp_path / "census.jsonl.gz", tmp_path / "summary.json"
    site.requests.clear()
    with site.holding("h0", "h1"):
        child = Child(["crawl", "-i", str(listing), "-o", str(out), "--summary", str(summary), "--concurrency", "2",
                       "--timeout", BEYOND_PATIENCE], entry)
        child.wait_until(lambda: requested(site, held), "requests in flight")
        child.proc.send_signal(signum)
        name = signal.Signals(signum).name
        # The handler has run before the answers come.
        child.wait_until(lambda: signal_taken(child.proc.pid, signum), f"{name} taken")
        site.release.set()
        code, err = child.end()
    assert code == 128 + signum, err
    # The two in flight when the signal came are finished, and no other
    # site was handed out after it.
    records = [json.loads(line) for line in gzip.decompress(out.read_bytes()).splitlines()]
    done = len(records)
    assert sorted(r["domain"] for r in records) == sorted(held), err
    assert err.endswith(f"wrote {out} ({done} fetched, 0 unreachable)\n"
                        f"stopped by {name}: {done} of 32 domain(s) done\n"), err
    s = json.loads(summary.read_text())
    assert (s["domains"], s["fetched"], s["unreachable"], s["status"]["200"]) == (32, done, 0, 1)


def test_a_second_signal_ends_the_process_at_once(site, tmp_path):
    held = [site.domain("w0"), site.domain("w1")]
    listing = tmp_path / "list.txt"
    listing.write_text("\n".join(held + [site.domain("w2")]) + "\n")
    site.requests.clear()
    with site.holding("w0", "w1"):
        child = Child(["crawl", "-i", str(listing), "-o", str(tmp_path / "c.gz"), "--concurrency", "2",
                       "--timeout", BEYOND_PATIENCE])
        child.wait_until(lambda: requested(site, held), "requests in flight")
        child.proc.send_signal(signal.SIGTERM)
        child.wait_until(lambda: signal_taken(child.proc.pid, signal.SIGTERM), "SIGTERM taken")
        child.proc.send_signal(signal.SIGINT)
        # The answers are held until this block is left, and the time limit
        # is longer than the wait: only the second signal can end it.
        code, err = child.end()
        assert not site.release.is_set()
    assert code == -signal.SIGINT, err


def test_run_cli_gives_the_callers_handlers_back(tmp_path):
    empty = tmp_path / "empty.txt"
    empty.write_text("")
    sites = tmp_path / "sites.json"
    sites.write_text("[]")
    script = textwrap.dedent(f"""
        import os, signal, time
        import korvex
        hits = []
        signal.signal(signal.SIGTERM, lambda s, f: hits.append(s))
        before = [signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)]
        codes = [korvex.run_cli(["korvex", "crawl", "-i", {str(empty)!r}, "-o", {str(tmp_path / "c.gz")!r}]),
                 korvex.run_cli(["korvex", "track", "-c", {str(sites)!r}, "-d", {str(tmp_path / "data")!r}])]
        assert codes == [0, 0], codes
        assert [signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)] == before
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(0.1)
        assert hits == [signal.SIGTERM], hits
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)
        except KeyboardInterrupt:
            print("interrupted")
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=PATIENCE)
    assert (proc.returncode, proc.stdout) == (0, b"interrupted\n"), proc.stderr.decode()


def test_one_run_at_a_time_over_a_census(site, tmp_path):
    # A second run with the same --out, while the first is inside its crawl
    # (its answers held), ends at once: exit 2, one line, nothing fetched,
    # no summary, and the first run's census whole. A first run that is
    # killed holds nothing: the next one goes.
    held = [site.domain("race0"), site.domain("race1")]
    rest = [site.domain(f"race-r{i}") for i in range(20)]
    listing = tmp_path / "list.txt"
    listing.write_text("\n".join(held + rest) + "\n")
    second = tmp_path / "second.txt"
    second.write_text(site.domain("race-second") + "\n")
    out, summary = tmp_path / "census.jsonl.gz", tmp_path / "summary.json"
    site.requests.clear()
    with site.holding("race0", "race1"):
        child = Child(["crawl", "-i", str(listing), "-o", str(out), "--concurrency", "2", "--timeout",
                       BEYOND_PATIENCE])
        child.wait_until(lambda: requested(site, held), "the first run's requests in flight")
        code, stdout, err = run_korvex(["crawl", "-i", str(second), "-o", str(out), "--summary", str(summary)])
        assert (code, stdout, err.decode()) == (2, b"", f"korvex: {out}: another korvex run is using it\n")
        assert not requested(site, [site.domain("race-second")])
        assert not summary.exists()
        site.release.set()
        code, err = child.end()
    assert code == 0, err
    records = [json.loads(line) for line in gzip.decompress(out.read_bytes()).splitlines()]
    assert sorted(r["domain"] for r in records) == sorted(held + rest)

    with site.holding("race0", "race1"):
        child = Child(["crawl", "-i", str(listing), "-o", str(out), "--concurrency", "2", "--timeout",
                       BEYOND_PATIENCE])
        child.wait_until(lambda: requested(site, held), "requests in flight")
        child.proc.kill()
        child.end()
    code, _, err = run_korvex(["crawl", "-i", str(second), "-o", str(out)])
    assert code == 0, err
    assert [json.loads(line)["domain"] for line in gzip.decompress(out.read_bytes()).splitlines()] == [
        site.domain("race-second")]


# Under a cap on its address space the crawl gets fewer threads than it asks
# for. Thread stacks of 64 MiB (`ulimit -s`) make each thread cost far more
# than anything else the run allocates, so the cap decides how many start: a
# first crawl of one site makes what every crawl of the process shares (the
# HTTP set-up, the trust store, the configuration), then the cap is set a
# little above what the process holds, plus room for `stacks` threads.
ADDRESS_SPACE_SCRIPT = textwrap.dedent(
    """
    import resource, sys
    import korvex

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    warm, listing, out, stacks, timeout = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
    assert korvex.run_cli(["korvex", "crawl", "-i", warm, "-o", out + ".warm", "--timeout", timeout]) == 0
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (48 << 20) + stacks * (65 << 20), hard))
    try:
        code = korvex.run_cli(["korvex", "crawl", "-i", listing, "-o", out, "--timeout", timeout])
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print("code", code)
    """
)


@pytest.mark.parametrize("stacks", [3, 0], ids=["some-start", "none-start"])
def test_workers_the_system_refuses_leave_the_run_to_the_others(site, tmp_path, stacks):
    warm = tmp_path / "warm.txt"
    warm.write_text(site.domain("as-warm") + "\n")
    names = [site.domain(f"as{i}") for i in range(40)]
    listing = tmp_path / "list.txt"
    listing.write_text("\n".join(names) + "\n")
    out = tmp_path / "census.jsonl.gz"
    old = gzip.compress(b'{"domain":"old.example"}\n')
    out.write_bytes(old)
    run = subprocess.run(
        ["sh", "-c", 'ulimit -s 65536 && exec "$@"', "sh", sys.executable, "-c", ADDRESS_SPACE_SCRIPT, str(warm),
         str(listing), str(out), str(stacks), AMPLE],
        capture_output=True, text=True, timeout=PATIENCE)
    assert run.returncode == 0, run.stderr
    # The lines of the capped run, after those of the first.
    _, started, capped = run.stderr.partition("crawling 40 domain(s) with 32 worker(s)\n")
    assert started, run.stderr
    lines = capped.splitlines()
    if stacks == 0:
        # No worker: the run ends 2 naming the memory and the option, and
        # the old census is whole.
        assert run.stdout.splitlines()[-1] == "code 2"
        assert lines == ["korvex: cannot start any of 32 worker threads: not enough memory (Resource temporarily "
                             "unavailable); try a lower --concurrency"], run.stderr
        assert out.read_bytes() == old
        return
    # Some: said once, and the run goes on with them to the end.
    assert run.stdout.splitlines()[-1] == "code 0", run.stderr
    told = re.fullmatch(r"only (\d+) of 32 worker threads could start: not enough memory \(Resource temporarily "
                        r"unavailable\); the run goes on with (\d+)", lines[0])
    assert told and told[1] == told[2] and 1 <= int(told[1]) < 32, run.stderr
    assert lines[1:] == ["  40/40", f"wrote {out} (40 fetched, 0 unreachable)"], run.stderr
    records = [json.loads(line) for line in gzip.decompress(out.read_bytes()).splitlines()]
    assert sorted(r["domain"] for r in records) == sorted(names)


# Runs a crawl in a thread of a program, forks a child that lives on while the
# crawl holds its census, lets the crawl end, and keeps the child alive until
# told on standard input.
FORKS_DURING_A_CRAWL = textwrap.dedent(
    """
    import os, sys, threading
    import korvex
    listing, out, timeout = sys.argv[1], sys.argv[2], sys.argv[3]
    result = []
    crawl = threading.Thread(target=lambda: result.append(korvex.run_cli(
        ["korvex", "crawl", "-i", listing, "-o", out, "--concurrency", "2", "--timeout", timeout])))
    crawl.start()
    sys.stdin.readline()  # the crawl holds its census now
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(write_end)
        os.read(read_end, 1)
        # The descriptors the program had are the child's still.
        os._exit(0 if all(os.fstat(fd) for fd in (0, 1, 2, 5)) else 3)
    os.close(read_end)
    print("forked", flush=True)
    crawl.join()
    print(result[0], flush=True)
    sys.stdin.readline()
    os.close(write_end)
    print(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]), flush=True)
    """)


@pytest.mark.parametrize("named", ["by-name", "by-descriptor"])
def test_a_child_forked_while_a_crawl_holds_its_census_does_not_hold_it(site, tmp_path, named):
    # The lock belongs to the open census, which a forked child shares: the
    # child lets go of it at once, so once the crawl has ended the next run
    # goes, however long the child lives. A census the program was given as
    # a descriptor (5 here) is locked through an open file of the run's own:
    # the child lets go of that, and keeps the descriptor it was given.
    held = [site.domain("fork0"), site.domain("fork1")]
    listing = tmp_path / "list.txt"
    listing.write_text("\n".join(held) + "\n")
    second = tmp_path / "second.txt"
    second.write_text(site.domain("fork-second") + "\n")
    out = tmp_path / "census.jsonl.gz"
    given = os.open(out, os.O_RDWR | os.O_CREAT, 0o644)
    site.requests.clear()
    with site.holding("fork0", "fork1"):
        program = subprocess.Popen([sys.executable, "-c", FORKS_DURING_A_CRAWL, str(listing),
                                    str(out) if named == "by-name" else "/dev/fd/5", BEYOND_PATIENCE],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   pass_fds=(5,), preexec_fn=lambda: os.dup2(given, 5))
        os.close(given)
        try:
            wait_for(lambda: requested(site, held), program, "requests in flight")
            program.stdin.write("fork\n")
            program.stdin.flush()
            assert line_within(program, program.stdout, "the fork") == b"forked\n"
            site.release.set()
            assert line_within(program, program.stdout, "the crawl's end") == b"0\n"
            code, _, err = run_korvex(["crawl", "-i", str(second), "-o", str(out)])
            assert code == 0, err
        finally:
            site.release.set()
            program.stdin.write("end\n")
            program.stdin.flush()
            program.wait(timeout=PATIENCE)
    assert program.stdout.read() == "0\n"


def test_workers_refused_by_the_limit_on_threads_say_so(tmp_path):
    """Run as a user whose limit on processes (RLIMIT_NPROC) is already
    reached, the crawl gets no worker: the system refuses the thread with the
    code it also gives for want of memory, and the message said "not enough
    memory" before; now it names the limit, as there was memory to spare."""
    import resource
    import shutil
    import tempfile
    from pathlib import Path

    from crawl_servers import cannot_run
    if os.geteuid() != 0:
        cannot_run("a user of its own for the limit needs root to become")
    folder = Path(tempfile.mkdtemp(prefix="korvex-nproc-"))
    try:
        folder.chmod(0o777)
        listing = folder / "list.txt"
        listing.write_text(f"gone.test.localhost:{closed_port()}\n")
        code, said = run_as(NOBODY, ["crawl", "-i", str(listing), "-o", str(folder / "c.gz")],
                            before=lambda: resource.setrlimit(resource.RLIMIT_NPROC, (1, 1)))
        assert code == 2, said
        assert said.splitlines()[-1] == ("korvex: cannot start any of 1 worker threads: the system's limit on threads "
                                         "was reached (Resource temporarily unavailable); try a lower --concurrency")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
