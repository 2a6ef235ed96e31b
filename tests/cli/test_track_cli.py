"""`korvex track` end to end: real HTTPS sites and a webhook receiver on
127.0.0.1, snapshots, status lines, reports and the README across runs."""

import errno
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
from pathlib import Path

import pytest

import korvex
from cli_support import (AMPLE, BEYOND_PATIENCE, NOBODY, PATIENCE, SERVER_ERROR_STATUSES, as_user, child_env,
                         line_within, output_within, reaped, run_korvex, run_on_terminal, shows_no_control,
                         signal_taken, under_address_limit, wait_for)
from crawl_servers import TRACKED_RULES as RULES, GPTBOT_BLOCKED as BLOCKING, Child, Site, cannot_run, closed_port

SITEMAP_ONLY = "User-agent: *\nDisallow: /private\nSitemap: https://x.example/s.xml\n"


def pad(domain):
    return f"  {domain:<32}"


class Tracker:
    def __init__(self, tmp_path, capfd, site, hooks):
        self.tmp, self.capfd, self.site, self.hooks = tmp_path, capfd, site, hooks
        self.data = tmp_path / "data"

    def run(self, sites, *args):
        listing = self.tmp / "sites.json"
        listing.write_text(json.dumps(sites))
        self.hooks.posts.clear()
        code = korvex.run_cli(["korvex", "track", "-c", str(listing), "-d", str(self.data), "--timeout", AMPLE,
                               *args])
        out, err = self.capfd.readouterr()
        assert out == ""
        return code, err


@pytest.fixture
def tracker(tmp_path, capfd, servers):
    site, hooks = servers
    return Tracker(tmp_path, capfd, site, hooks)


def test_seed_unchanged_changed_keep_and_not_seeded(tracker):
    site = tracker.site
    a, b, c = site.domain("ta"), site.domain("tb"), site.domain("tc")
    sites = [{"domain": a, "name": "Alpha", "category": "news"}, {"domain": b}, {"domain": c},
             {"domain": site.domain("off"), "enabled": False}]
    site.answer("ta", 200, RULES)
    site.answer("tb", 404, "<html>missing</html>", "text/html")
    site.answer("tc", 503, "busy")
    code, err = tracker.run(sites)
    assert code == 0, err
    assert err == ("tracking 3 domain(s)\n"
                   f"{pad(a)} HTTP 200 new, seeding\n"
                   f"{pad(b)} HTTP 404 new, seeding\n"
                   f"{pad(c)} HTTP 503 on first fetch, not seeded\n"
                   "checked 3, changed 0, unavailable 1, failed 0\n")
    assert (tracker.data / a / "robots.txt").read_text() == RULES
    assert (tracker.data / b / "robots.txt").read_bytes() == b""
    meta = json.loads((tracker.data / a / "meta.json").read_text())
    assert list(meta) == ["domain", "robots_url", "final_url", "http_status", "bytes", "fetched_at", "redirects",
                          "unavailable", "html"]
    assert meta["robots_url"] == f"https://{a}/robots.txt" and meta["bytes"] == len(RULES)
    assert (meta["http_status"], meta["unavailable"], meta["html"]) == (200, False, False)
    assert not (tracker.data / c).exists() and not (tracker.data / site.domain("off")).exists()
    readme = (tracker.data / "README.md").read_text()
    assert f"| [Alpha ({a})](./{a}/robots.txt) | news | " in readme
    assert f"| [{b}](./{b}/robots.txt) (HTML page) | general | " in readme
    assert f"| [{c}](./{c}/robots.txt) (HTTP 503) | general | Open |" in readme
    assert readme.startswith("# AI crawler leaderboard\n\n*Updated ")

    # Nothing changed and README.md exists: it stays as it is.
    (tracker.data / "README.md").write_text("kept")
    site.answer("ta", 200, "# new comment\n" + RULES)
    code, err = tracker.run(sites)
    assert err.splitlines()[1:3] == [f"{pad(a)} HTTP 200 unchanged", f"{pad(b)} HTTP 404 unchanged"]
    assert (tracker.data / "README.md").read_text() == "kept"
    assert (tracker.data / a / "robots.txt").read_text() == RULES

    # A 200 with rules against the empty snapshot is a change; a stored text and a 503 is kept.
    site.answer("tb", 200, BLOCKING)
    site.answer("ta", 503, "busy")
    code, err = tracker.run(sites, "--title", "Board")
    assert err == ("tracking 3 domain(s)\n"
                   f"{pad(a)} HTTP 503, keeping the last snapshot\n"
                   f"{pad(b)} HTTP 200 CHANGED (1 crawler flip(s), 0 new sensitive path(s))\n"
                   f"{pad(c)} HTTP 503 on first fetch, not seeded\n"
                   "checked 3, changed 1, unavailable 2, failed 0\n")
    assert (tracker.data / b / "robots.txt").read_text() == BLOCKING
    assert (tracker.data / a / "robots.txt").read_text() == RULES
    assert (tracker.data / "README.md").read_text().startswith("# Board\n")


def test_only_a_5xx_answer_is_refused(tracker):
    """A server error keeps the last snapshot, or seeds none; any other
    status, 600 and above among them, is an answer like a 4xx: seeded, or
    compared with the snapshot."""
    site = tracker.site
    kept = {status: site.domain(f"k{status}") for status, _ in SERVER_ERROR_STATUSES}
    new = {status: site.domain(f"n{status}") for status, _ in SERVER_ERROR_STATUSES}
    for status in kept:
        site.answer(f"k{status}", 200, RULES)
    code, err = tracker.run([{"domain": d} for d in kept.values()])
    assert code == 0 and err.count(" HTTP 200 new, seeding\n") == len(kept), err
    for status in kept:
        site.answer(f"k{status}", status, "busy")
        site.answer(f"n{status}", status, "busy")
    code, err = tracker.run([{"domain": d} for status in kept for d in (kept[status], new[status])])
    assert code == 0, err
    lines = err.splitlines()
    for status, server_error in SERVER_ERROR_STATUSES:
        was_kept = next(line for line in lines if line.startswith(pad(kept[status])))
        was_new = next(line for line in lines if line.startswith(pad(new[status])))
        if server_error:
            assert was_kept == f"{pad(kept[status])} HTTP {status}, keeping the last snapshot"
            assert was_new == f"{pad(new[status])} HTTP {status} on first fetch, not seeded"
            assert not (tracker.data / new[status]).exists()
        else:
            # Read as the empty file, as a 4xx is.
            assert was_kept.startswith(f"{pad(kept[status])} HTTP {status} CHANGED "), was_kept
            assert was_new == f"{pad(new[status])} HTTP {status} new, seeding"
            assert (tracker.data / new[status] / "robots.txt").read_bytes() == b""
    refused = sum(server_error for _, server_error in SERVER_ERROR_STATUSES)
    changed = len(SERVER_ERROR_STATUSES) - refused
    assert lines[-1] == f"checked {2 * len(kept)}, changed {changed}, unavailable {2 * refused}, failed 0"


def test_sensitive_path_in_many_groups_counts_once(tracker):
    site = tracker.site
    d = site.domain("many")
    site.answer("many", 200, RULES)
    code, err = tracker.run([{"domain": d}])
    assert code == 0, err
    site.answer("many", 200, RULES + "".join(f"\nUser-agent: x{n}\nDisallow: /backup/\n" for n in range(20)))
    out = tracker.tmp / "out"
    code, err = tracker.run([{"domain": d}], "--social-out", str(out / "social.md"), "--summary-out",
                            str(out / "digest.md"))
    assert code == 0, err
    assert f"{pad(d)} HTTP 200 CHANGED (0 crawler flip(s), 1 new sensitive path(s))\n" in err
    assert (out / "digest.md").read_text().count("`/backup/`") == 1
    assert "1 newly listed sensitive path(s)" in (out / "social.md").read_text()


def test_dry_run_and_reports(tracker):
    site = tracker.site
    d = site.domain("dry")
    site.answer("dry", 200, RULES)
    out = tracker.tmp / "out"
    reports = ["--social-out", str(out / "social.md"), "--summary-out", str(out / "digest.md"),
               "--changed-out", str(out / "changed.txt")]
    code, err = tracker.run([{"domain": d}], "--dry-run", *reports)
    assert err == (f"tracking 1 domain(s) (dry run)\n{pad(d)} HTTP 200 new, seeding\n"
                   "checked 1, changed 0, unavailable 0, failed 0\n")
    assert not tracker.data.exists()
    assert (out / "changed.txt").read_text() == "\n"
    assert (out / "social.md").read_text().endswith("\n\nNo changes among the monitored domains today.\n")

    (tracker.data / d).mkdir(parents=True)
    (tracker.data / d / "robots.txt").write_text("User-agent: *\nDisallow: /\n")
    gone = f"gone.test.localhost:{closed_port()}"
    code, err = tracker.run([{"domain": d}, {"domain": gone}], "--dry-run", "--webhook", tracker.hooks.url("/hook"),
                            "--git-base-url", "https://git.example/r/data/noltavi/", *reports)
    assert code == 0
    assert f"{pad(d)} HTTP 200 CHANGED" in err
    assert f"{pad(gone)} failed: could not reach https://{gone}/robots.txt: " in err
    assert (tracker.data / d / "robots.txt").read_text() == "User-agent: *\nDisallow: /\n"
    assert not (tracker.data / d / "meta.json").exists() and not (tracker.data / "README.md").exists()
    assert len(tracker.hooks.posts) == 1
    link = f"https://git.example/r/data/noltavi/{d}/robots.txt"
    assert link in tracker.hooks.posts[0][2]["content"]
    assert (out / "changed.txt").read_text() == f"{d}\n"
    social = (out / "social.md").read_text()
    assert link in social and social.endswith("\n---\n\n")
    digest = (out / "digest.md").read_text()
    assert "- checked: 2\n- changed: 1\n- unavailable (snapshot kept): 0\n- failed: 1\n\n" in digest
    assert f"### robots.txt changes for `{d}`" in digest
    assert digest.endswith(f"### Not reachable\n\n- {gone}: " + digest.rsplit(f"- {gone}: ", 1)[1])


def test_webhooks_targets_filter_and_failures(tracker):
    site, hooks = tracker.site, tracker.hooks
    names = ["own", "dflt", "smap", "e404", "down"]
    for n in names:
        (tracker.data / site.domain(n)).mkdir(parents=True)
        (tracker.data / site.domain(n) / "robots.txt").write_text(RULES)
        site.answer(n, 200, BLOCKING)
    site.answer("smap", 200, SITEMAP_ONLY)
    secret_port = closed_port()
    sites = [
        {"domain": site.domain("own"), "webhook_url": hooks.url("/own/T0KEN-OWN")},
        {"domain": site.domain("dflt"), "webhook_url": ""},
        {"domain": site.domain("smap")},
        {"domain": site.domain("e404"), "webhook_url": hooks.url("/services/404")},
        {"domain": site.domain("down"), "webhook_url": f"http://user:pw@127.0.0.1:{secret_port}/services/S3CRET-TOKEN?k=v"},
    ]
    code, err = tracker.run(sites, "--webhook", hooks.url("/default/D3FAULT"), "--webhook-high-impact-only",
                            "--summary-out", str(tracker.tmp / "digest.md"))
    assert code == 0, err
    assert [p[0] for p in hooks.posts] == ["/own/T0KEN-OWN", "/default/D3FAULT", "/services/404"]
    path, headers, body = hooks.posts[0]
    assert headers["Content-Type"] == "application/json"
    # Every other crawler goes from Restricted to Open: "content" is shortened, "text" whole.
    assert list(body) == ["content", "text"] and len(body["content"]) <= 2000 < len(body["text"])
    assert body["text"].startswith(body["content"].split("… and ")[0])
    assert body["content"].startswith(f"robots.txt change at {site.domain('own')}\n\n")
    assert f"{pad(site.domain('e404'))} webhook failed: webhook answered HTTP 404\n" in err
    down = [l for l in err.splitlines() if l.startswith(pad(site.domain("down")) + " webhook failed: ")]
    assert len(down) == 1
    assert "S3CRET" not in err and "user:pw" not in err and "k=v" not in err and "/services" not in err
    assert "checked 5, changed 5, unavailable 0, failed 0" in err
    assert "S3CRET" not in (tracker.tmp / "digest.md").read_text()
    assert "T0KEN" not in (tracker.data / "README.md").read_text()


def test_webhook_content_fits_discord_and_text_stays_whole(tracker):
    site, hooks = tracker.site, tracker.hooks
    every, small = site.domain("every"), site.domain("small")
    for name in ("every", "small"):
        (tracker.data / site.domain(name)).mkdir(parents=True)
        (tracker.data / site.domain(name) / "robots.txt").write_text(RULES)
    site.answer("every", 200, "User-agent: *\nDisallow: /\nDisallow: /admin/\n")
    site.answer("small", 200, RULES + "\nUser-agent: GPTBot\nDisallow: /\n")
    base = "https://git.example/r/data/"
    social_out = tracker.tmp / "social.md"
    code, err = tracker.run([{"domain": every}, {"domain": small}], "--webhook", hooks.url("/discord"),
                            "--git-base-url", base, "--social-out", str(social_out))
    assert code == 0, err
    assert "webhook failed" not in err
    assert [p[0] for p in hooks.posts] == ["/discord", "/discord"]
    (_, headers, big), (_, small_headers, little) = hooks.posts
    for h in (headers, small_headers):
        assert h["User-Agent"] == f"korvex/{korvex.__version__}"

    # The whole social text, as the drafts file has it.
    drafts = social_out.read_text().split("\n---\n\n")
    whole = drafts[0].split("\n\n", 1)[1]
    assert whole.startswith(f"robots.txt change at {every}\n\n")
    flips = [l for l in whole.splitlines() if l.endswith("→ Blocked")]
    assert len(flips) > 30 and len(whole) > 2000
    assert big["text"] == whole

    content = big["content"]
    assert len(content) <= 2000
    ending = (f"\n\n⚠️ 1 newly listed sensitive path(s)\n\n"
              f"Diff: {base}{every}/robots.txt\nAudited by korvex\n")
    assert whole.endswith(ending) and content.endswith(ending)
    lines = content.splitlines()
    shown = [l for l in lines if l.endswith("→ Blocked")]
    assert shown == flips[:len(shown)] and len(shown) > 10
    assert lines[:2 + len(shown)] == whole.splitlines()[:2 + len(shown)]
    assert lines[2 + len(shown)] == f"… and {len(flips) - len(shown)} more crawler change(s)"
    # No room was left for one more change line.
    assert len(content) + len(flips[len(shown)]) > 2000  # its line end, less at most one digit

    # A small change posts the same whole text in both members.
    assert little["content"] == little["text"] == drafts[1]
    assert little["content"] == (f"robots.txt change at {small}\n\n🛑 GPTBot: Restricted → Blocked\n\n"
                                 f"Diff: {base}{small}/robots.txt\nAudited by korvex\n")


def test_only_a_2xx_answer_takes_the_post(tracker):
    site, hooks = tracker.site, tracker.hooks
    statuses = [200, 204, 301, 302, 404, 500]
    sites = []
    for status in statuses:
        name = f"w{status}"
        (tracker.data / site.domain(name)).mkdir(parents=True)
        (tracker.data / site.domain(name) / "robots.txt").write_text(RULES)
        site.answer(name, 200, BLOCKING)
        hook = hooks.url(f"/hooks/T0KEN-{status}/{status}?key=K3Y").replace("http://", "http://us3r:pw@")
        sites.append({"domain": site.domain(name), "webhook_url": hook})
    code, err = tracker.run(sites)
    assert code == 0, err
    # One post each, and no redirect followed.
    assert sorted(p[0] for p in hooks.posts) == sorted(f"/hooks/T0KEN-{s}/{s}?key=K3Y" for s in statuses)
    failed = {l.split()[0]: l for l in err.splitlines() if " webhook failed: " in l}
    assert sorted(failed) == sorted(site.domain(f"w{s}") for s in (301, 302, 404, 500))
    for status in (301, 302, 404, 500):
        assert f"{pad(site.domain(f'w{status}'))} webhook failed: webhook answered HTTP {status}\n" in err
    assert "T0KEN" not in err and "K3Y" not in err and "us3r" not in err
    assert "checked 6, changed 6, unavailable 0, failed 0" in err


def test_refused_domains_and_site_list_errors(tracker):
    site = tracker.site
    ok = site.domain("fine")
    site.answer("fine", 200, RULES)
    site.requests.clear()
    evil = ["../../escape", "/etc", "a/b", "x@fine.test.localhost", "x#y", "..", "."]
    code, err = tracker.run([{"domain": e} for e in evil] + [{"domain": ok}])
    assert code == 0, err
    for e in evil:
        assert f"{pad(e)} failed: refused: the domain must be a host name or address with an optional port\n" in err
    assert f"checked 8, changed 0, unavailable 0, failed {len(evil)}" in err
    assert {h for h, _, _ in site.requests} == {"fine.test.localhost"}
    assert sorted(p.name for p in tracker.tmp.iterdir()) == ["data", "sites.json"]
    assert sorted(p.name for p in tracker.data.iterdir()) == ["README.md", ok]

    listing = tracker.tmp / "sites.json"
    for text, message in [('[{"name": "x"}]', "missing field `domain` at line 1 column 14"),
                          ('[{"domain": "a", "domain": "b"}]', "duplicate field `domain` at line 1 column 30")]:
        listing.write_text(text)
        code = korvex.run_cli(["korvex", "track", "-c", str(listing), "-d", str(tracker.data)])
        _, err = tracker.capfd.readouterr()
        assert (code, err) == (2, f"korvex: {listing}: {message}\n")


@pytest.fixture
def small_disk(tmp_path):
    """A 512 KiB file system of the test's own, unmounted afterwards."""
    if os.geteuid() != 0:
        pytest.skip("mounting a file system needs root")
    mount = tmp_path / "disk"
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", str(mount)], capture_output=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.decode(errors='replace').strip()}")
    yield mount
    subprocess.run(["umount", str(mount)], check=True)


def fill(disk):
    """Writes a file until the disk has no room left; returns its path."""
    filler = disk / "filler"
    with open(filler, "wb", buffering=0) as f:
        block = b"f" * 4096
        try:
            while True:
                f.write(block)
        except OSError as e:
            assert e.errno == errno.ENOSPC
    return filler


def test_a_full_disk_leaves_the_last_snapshot_whole(servers, tmp_path, small_disk):
    site, hooks = servers
    data = small_disk / "data"
    d = site.domain("full")
    listing = tmp_path / "sites.json"
    listing.write_text(json.dumps([{"domain": d}]))

    def track(*args):
        hooks.posts.clear()
        code, out, err = run_korvex(["track", "-c", str(listing), "-d", str(data), "--timeout", "30", *args])
        assert out == b""
        return code, err.decode()

    old = "User-agent: *\n" + "".join(f"Disallow: /section-{i}/\n" for i in range(3173))
    new = "User-agent: *\nDisallow: /\n" + "# padding\n" * 20000
    site.answer("full", 200, old)
    code, err = track()
    assert code == 0 and f"{pad(d)} HTTP 200 new, seeding\n" in err, err
    snapshot = data / d
    before = {name: (snapshot / name).read_bytes() for name in ("robots.txt", "meta.json")}
    assert before["robots.txt"] == old.encode()

    filler = fill(small_disk)
    site.answer("full", 200, new)
    code, err = track("--webhook", hooks.url("/hook"))
    assert code == 2, err
    # The message names the file that did not fit (the README, staged first).
    assert f"{pad(d)} HTTP 200 CHANGED" in err and err.endswith(f"korvex: {data}/README.md: No space left on device\n")
    assert {name: (snapshot / name).read_bytes() for name in before} == before
    assert sorted(p.name for p in snapshot.iterdir()) == ["meta.json", "robots.txt"]

    # With room again and the old text served, nothing changed.
    filler.unlink()
    site.answer("full", 200, old)
    code, err = track("--webhook", hooks.url("/hook"))
    assert code == 0, err
    assert f"{pad(d)} HTTP 200 unchanged\n" in err
    assert "CHANGED" not in err and hooks.posts == []


def snapshots_of(data, domains):
    return {d: {p.name: p.read_bytes() for p in (data / d).iterdir()} for d in domains}


def test_reports_that_cannot_be_written_replace_no_snapshot(servers, tmp_path, small_disk):
    # The data folder has room; the digest goes to a full disk. The run
    # fails, no snapshot is replaced, and the next run with room finds the
    # same change and reports it.
    site, hooks = servers
    data = tmp_path / "data"
    a, b = site.domain("rep-a"), site.domain("rep-b")
    listing = tmp_path / "sites.json"
    listing.write_text(json.dumps([{"domain": a}, {"domain": b}]))
    digest, changed = small_disk / "digest.md", tmp_path / "changed.txt"

    def track(*args):
        code, out, err = run_korvex(["track", "-c", str(listing), "-d", str(data), "--timeout", "30",
                                     "--summary-out", str(digest), "--changed-out", str(changed), *args])
        assert out == b""
        return code, err.decode()

    site.answer("rep-a", 200, RULES)
    site.answer("rep-b", 200, RULES)
    assert track()[0] == 0
    changed.unlink()
    before = snapshots_of(data, [a, b])

    filler = fill(small_disk)
    site.answer("rep-a", 200, BLOCKING)
    code, err = track()
    assert code == 2, err
    assert f"{pad(a)} HTTP 200 CHANGED" in err and f"{pad(b)} HTTP 200 unchanged\n" in err
    assert err.endswith(f"korvex: {digest}: No space left on device\n"), err
    assert snapshots_of(data, [a, b]) == before
    assert not changed.exists()

    filler.unlink()
    code, err = track()
    assert code == 0, err
    assert f"{pad(a)} HTTP 200 CHANGED" in err
    assert (data / a / "robots.txt").read_text() == BLOCKING
    assert "- changed: 1\n" in digest.read_text() and changed.read_text() == f"{a}\n"


def test_a_snapshot_that_cannot_be_written_replaces_none(servers, tmp_path, small_disk):
    # Two sites change; the first one's snapshot fits on the disk, the
    # second one's does not. Neither is replaced, and with room again both
    # changes are found.
    site, hooks = servers
    data = small_disk / "data"
    a, b = site.domain("stage-a"), site.domain("stage-b")
    listing = tmp_path / "sites.json"
    listing.write_text(json.dumps([{"domain": a}, {"domain": b}]))

    def track():
        code, out, err = run_korvex(["track", "-c", str(listing), "-d", str(data), "--timeout", "30"])
        return code, err.decode()

    site.answer("stage-a", 200, RULES)
    site.answer("stage-b", 200, RULES)
    assert track()[0] == 0
    before = snapshots_of(data, [a, b])

    filler = fill(small_disk)
    os.truncate(filler, filler.stat().st_size - 16384)
    big = BLOCKING + "# padding\n" * 8000
    site.answer("stage-a", 200, BLOCKING)
    site.answer("stage-b", 200, big)
    code, err = track()
    assert code == 2, err
    assert f"{pad(a)} HTTP 200 CHANGED" in err and f"{pad(b)} HTTP 200 CHANGED" in err
    assert err.endswith(f"korvex: {data / b / 'robots.txt'}: No space left on device\n"), err
    assert snapshots_of(data, [a, b]) == before

    filler.unlink()
    code, err = track()
    assert code == 0, err
    assert f"{pad(a)} HTTP 200 CHANGED" in err and f"{pad(b)} HTTP 200 CHANGED" in err
    assert (data / a / "robots.txt").read_text() == BLOCKING and (data / b / "robots.txt").read_text() == big


def test_a_stop_signal_leaves_every_snapshot_whole(tracker):
    # Six sites seeded, then all six change; SIGTERM comes while the third
    # one's webhook post is in flight. That site is finished, the others keep
    # their old snapshots, and the reports tell the three done.
    site, hooks = tracker.site, tracker.hooks
    names = [f"stop{i}" for i in range(6)]
    domains = [site.domain(n) for n in names]
    old = {d: f"User-agent: *\nDisallow: /{i}\n" * 200 for i, d in enumerate(domains)}
    for n, d in zip(names, domains):
        site.answer(n, 200, old[d])
    code, err = tracker.run([{"domain": d} for d in domains])
    assert code == 0, err
    readme = (tracker.data / "README.md").read_text()

    for n in names:
        site.answer(n, 200, BLOCKING)
    sites = [{"domain": d} for d in domains]
    sites[2]["webhook_url"] = hooks.url("/held")
    out = tracker.tmp / "out"
    out.mkdir()

    def stop(child):
        child.proc.send_signal(signal.SIGTERM)
        # The handler has run before the answer comes.
        child.wait_until(lambda: signal_taken(child.proc.pid, signal.SIGTERM), "SIGTERM taken")

    code, err = track_held_at_a_post(tracker, sites, 1, stop, "--summary-out", str(out / "digest.md"),
                                     "--changed-out", str(out / "changed.txt"), entry="script")
    assert code == 143, err
    # The site in flight is finished, and no other after it.
    done = int(err.rsplit("stopped by SIGTERM: ", 1)[1].split(" ", 1)[0])
    assert done == 3, err
    assert err.endswith(f"checked {done}, changed {done}, unavailable 0, failed 0\n"
                        f"stopped by SIGTERM: {done} of 6 domain(s) done\n"), err
    for i, d in enumerate(domains):
        assert (tracker.data / d / "robots.txt").read_text() == (BLOCKING if i < done else old[d])
        meta = json.loads((tracker.data / d / "meta.json").read_text())
        assert meta["bytes"] == len(BLOCKING if i < done else old[d])
    assert (out / "changed.txt").read_text() == "".join(f"{d}\n" for d in domains[:done])
    assert f"- checked: {done}\n- changed: {done}\n" in (out / "digest.md").read_text()
    assert (tracker.data / "README.md").read_text() == readme


def test_status_lines_show_site_list_controls_as_escapes(tracker):
    evil = ["x\x1b]52;c;QQ==\x07y", "\x1b[2J\x1b[H", "a\u009bb", "a\rb"]
    listing = tracker.tmp / "evil.json"
    listing.write_text(json.dumps([{"domain": e} for e in evil]))
    code, out, err = run_on_terminal(["track", "-c", str(listing), "-d", str(tracker.data)])
    assert code == 0, err
    assert shows_no_control(err), err
    for shown in ["x\\x1b]52;c;QQ==\\x07y", "\\x1b[2J\\x1b[H", "a\\u009bb", "a\\x0db"]:
        assert any(line.startswith(f"  {shown}") and " failed: refused: " in line for line in err.decode().splitlines())
    # Into a file the lines quote the list as it is.
    code, err = tracker.run([{"domain": e} for e in evil])
    assert code == 0, err
    for domain in evil:
        assert f"  {domain}" in err


# The writer's hidden name for a new file beside `name`: ".{name}.{16 hex}.tmp".
STAGED = re.compile(r"\.(.+)\.[0-9a-f]{16}\.tmp")


def staged_files(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if STAGED.fullmatch(p.name))


def seeded_then_changed(tracker, names):
    """Seeds a site per name with RULES, then has every one answer BLOCKING;
    returns their domains."""
    site = tracker.site
    domains = [site.domain(n) for n in names]
    for n in names:
        site.answer(n, 200, RULES)
    code, err = tracker.run([{"domain": d} for d in domains])
    assert code == 0, err
    for n in names:
        site.answer(n, 200, BLOCKING)
    return domains


def track_held_at_a_post(tracker, sites, posts, meanwhile, *args, entry="module"):
    """Runs track over `sites` in a child whose post to /held waits: once
    `posts` posts came, `meanwhile(child)` runs, then the post goes on.
    The post waits however long `meanwhile` takes: the run's time limit is
    longer than any wait of the test's. Returns (code, standard error) as
    the child ends."""
    hooks = tracker.hooks
    listing = tracker.tmp / "sites.json"
    listing.write_text(json.dumps(sites))
    hooks.posts.clear()
    hooks.held, hooks.release = {"/held"}, threading.Event()
    try:
        child = Child(["track", "-c", str(listing), "-d", str(tracker.data), "--timeout", BEYOND_PATIENCE, *args],
                      entry)
        child.wait_until(lambda: len(hooks.posts) == posts, "the held post")
        meanwhile(child)
        hooks.release.set()
        return child.end()
    finally:
        hooks.release.set()
        hooks.held = set()


@pytest.mark.parametrize("stop", ["SIGKILL", "second SIGTERM"])
def test_a_killed_run_leaves_no_staged_file(tracker, stop):
    # Three seeded sites all change; the run is killed (SIGKILL, or a second
    # SIGTERM) while the second one's webhook post is held. Nothing staged is in the data folder
    # while the post waits nor after the kill, what an earlier run left under
    # the writer's hidden names goes at the start of the next run (other files
    # stay), and that run finds and stores every change.
    site, hooks = tracker.site, tracker.hooks
    domains = seeded_then_changed(tracker, [f"kill{i}" for i in range(3)])
    sites = [{"domain": d} for d in domains]
    sites[1]["webhook_url"] = hooks.url("/held")
    listing = tracker.tmp / "sites.json"
    listing.write_text(json.dumps(sites))
    hooks.posts.clear()
    hooks.held, hooks.release = {"/held"}, threading.Event()
    try:
        child = Child(["track", "-c", str(listing), "-d", str(tracker.data), "--timeout", BEYOND_PATIENCE])
        child.wait_until(lambda: len(hooks.posts) == 1, "the held post")
        held = staged_files(tracker.data)
        if stop == "SIGKILL":
            child.proc.kill()
        else:
            child.proc.send_signal(signal.SIGTERM)
            child.wait_until(lambda: signal_taken(child.proc.pid, signal.SIGTERM), "the first SIGTERM taken")
            child.proc.send_signal(signal.SIGTERM)
        # The post is held until this block is left, and the time limit is
        # longer than the wait: only the kill or the second signal ends it.
        code, err = child.end()
    finally:
        hooks.release.set()
        hooks.held = set()
    assert code == (-signal.SIGKILL if stop == "SIGKILL" else -signal.SIGTERM), err
    assert held == [], held
    assert staged_files(tracker.data) == []

    # What an earlier run left, and files of the same look that are not the
    # writer's: only the first go.
    left = [tracker.data / ".README.md.0123456789abcdef.tmp",
            tracker.data / domains[0] / ".robots.txt.00000000deadbeef.tmp",
            tracker.data / domains[2] / ".meta.json.fedcba9876543210.tmp"]
    kept = [tracker.data / "notes.tmp", tracker.data / domains[0] / ".robots.txt.0123.tmp",
            tracker.data / domains[0] / "robots.txt.0123456789abcdef.tmp",
            tracker.data / domains[1] / ".robots.txt.0123456789ABCDEF.tmp"]
    for p in left + kept:
        p.write_text("x")
    code, err = tracker.run(sites)
    assert code == 0, err
    for d in domains:
        assert f"{pad(d)} HTTP 200 CHANGED (" in err
        assert (tracker.data / d / "robots.txt").read_text() == BLOCKING
    assert [p.exists() for p in left] == [False] * len(left)
    assert [p.exists() for p in kept] == [True] * len(kept)
    assert sorted(tracker.data.rglob("*.tmp")) == sorted(kept)


def test_a_readme_that_does_not_fit_replaces_no_snapshot(servers, tmp_path, small_disk):
    # The data folder has room for a site's new snapshot but not for the
    # README beside it (a long title makes it large). The run fails and
    # replaces nothing, so the next run with room finds the change again and
    # writes the snapshot and the README together.
    site, hooks = servers
    data = small_disk / "data"
    d = site.domain("board")
    listing = tmp_path / "sites.json"
    listing.write_text(json.dumps([{"domain": d}]))
    title = "Board " + "x" * 40000

    def track():
        code, out, err = run_korvex(["track", "-c", str(listing), "-d", str(data), "--timeout", "30",
                                     "--title", title])
        return code, err.decode()

    site.answer("board", 200, RULES)
    code, err = track()
    assert code == 0 and f"{pad(d)} HTTP 200 new, seeding\n" in err, err
    before = snapshots_of(data, [d])
    readme = (data / "README.md").read_text()
    row = f"| [{d}](./{d}/robots.txt) | general | "
    assert f"{row}Restricted | " in readme  # GPTBot's column

    filler = fill(small_disk)
    os.truncate(filler, filler.stat().st_size - 8192)  # room for the two snapshot files only
    site.answer("board", 200, BLOCKING)
    code, err = track()
    assert code == 2, err
    assert f"{pad(d)} HTTP 200 CHANGED" in err and err.endswith(f"korvex: {data}/README.md: No space left on device\n"), err
    assert snapshots_of(data, [d]) == before
    assert (data / "README.md").read_text() == readme
    assert staged_files(data) == []

    filler.unlink()
    code, err = track()
    assert code == 0, err
    assert f"{pad(d)} HTTP 200 CHANGED" in err
    assert (data / d / "robots.txt").read_text() == BLOCKING
    assert json.loads((data / d / "meta.json").read_text())["bytes"] == len(BLOCKING)
    assert f"{row}Blocked | " in (data / "README.md").read_text()


@pytest.mark.parametrize("unit", ["a", "\U0001F469\u200D\U0001F4BB"], ids=["ascii", "zwj-emoji"])
def test_a_diff_link_too_long_for_the_webhook_is_left_out_whole(tracker, unit):
    # A --git-base-url of 2,300 characters: "content" (at most 2,000
    # characters) leaves the link line out and ends with the closing line; no
    # character sequence is cut. "text" and the drafts carry the whole link.
    site, hooks = tracker.site, tracker.hooks
    d = site.domain(f"longlink-{len(unit)}")
    (tracker.data / d).mkdir(parents=True)
    (tracker.data / d / "robots.txt").write_text(RULES)
    site.answer(f"longlink-{len(unit)}", 200, BLOCKING)
    base = "https://git.example/"
    base += unit * ((2300 - len(base)) // len(unit)) + "/"
    social_out = tracker.tmp / "social.md"
    code, err = tracker.run([{"domain": d}], "--webhook", hooks.url("/discord"), "--git-base-url", base,
                            "--social-out", str(social_out))
    assert code == 0, err
    assert "webhook failed" not in err
    [(_, _, body)] = hooks.posts
    link = f"Diff: {base}{d}/robots.txt\n"
    content, text = body["content"], body["text"]
    assert len(content) <= 2000 and content.endswith("\n\nAudited by korvex\n")
    assert "Diff: " not in content and "\u200d" not in content
    assert content.startswith(f"robots.txt change at {d}\n\n")
    assert text.endswith(f"\n\n{link}Audited by korvex\n")
    # Every line of "content" but the count of the changes left out is a line of the whole text.
    assert set(content.splitlines()) - set(text.splitlines()) == {
        next(l for l in content.splitlines() if l.startswith("… and "))}
    assert link in social_out.read_text()


def test_one_run_at_a_time_over_a_data_folder(tracker):
    # Two seeded sites both change. While the first run's post of the second
    # change is held, a second run over the same folder (by hand, with its
    # own webhook) ends at once: exit 2, one line, nothing fetched or posted,
    # nothing in the folder read, written or removed. The first run then
    # finishes and stores both changes; its posts are not doubled.
    site, hooks = tracker.site, tracker.hooks
    domains = seeded_then_changed(tracker, ["lock0", "lock1"])
    sites = [{"domain": domains[0], "webhook_url": hooks.url("/first")},
             {"domain": domains[1], "webhook_url": hooks.url("/held")}]
    by_hand = tracker.tmp / "by-hand.json"
    by_hand.write_text(json.dumps([{"domain": d} for d in domains]))

    def second_run(child):
        site.requests.clear()
        # What the running run may have staged: another run's clean-up at its
        # start must not take it.
        (tracker.data / domains[0] / ".robots.txt.0123456789abcdef.tmp").write_text("staged")
        before = sorted((str(p), p.read_bytes()) for p in tracker.data.rglob("*") if p.is_file())
        code, out, err = run_korvex(["track", "-c", str(by_hand), "-d", str(tracker.data), "--webhook",
                                     hooks.url("/by-hand"), "--timeout", "5"])
        assert (code, out, err.decode()) == (2, b"", f"korvex: {tracker.data}: another korvex run is using it\n")
        assert site.requests == []
        assert [p for p, _, _ in hooks.posts] == ["/first", "/held"]
        assert sorted((str(p), p.read_bytes()) for p in tracker.data.rglob("*") if p.is_file()) == before

    code, err = track_held_at_a_post(tracker, sites, 2, second_run)
    assert code == 0, err
    assert [p for p, _, _ in hooks.posts] == ["/first", "/held"]
    for d in domains:
        assert (tracker.data / d / "robots.txt").read_text() == BLOCKING


@pytest.mark.parametrize("where", ["option", "site-list"])
@pytest.mark.parametrize("scheme", ["", "file:///etc/"], ids=["none", "file"])
def test_a_webhook_address_without_its_scheme_is_refused_before_any_fetch(tracker, where, scheme):
    # Pasted without "http://", the address would go out as plain HTTP, its
    # token in clear; an address of another scheme is never one to post to
    # (a file is never read): the run ends 2 before any fetch or post, naming
    # the option but no part of the address.
    site, hooks = tracker.site, tracker.hooks
    domain = site.domain("noscheme")
    site.answer("noscheme", 200, RULES)
    (tracker.data / domain).mkdir(parents=True)
    (tracker.data / domain / "robots.txt").write_text(BLOCKING)
    address = f"{scheme}127.0.0.1:{hooks.port}/services/T0/B0/SECRET?token=SECRET"
    entry, args = {"domain": domain}, []
    if where == "option":
        args = ["--webhook", address]
    else:
        entry["webhook_url"] = address
    site.requests.clear()
    code, err = tracker.run([entry], *args)
    assert code == 2
    if where == "option":
        assert err == "korvex: --webhook: the address must begin with https:// or http://\n"
    else:
        assert err.startswith(f"korvex: {tracker.tmp / 'sites.json'}: webhook_url: the address must begin with "
                              "https:// or http:// at line 1 column "), err
    assert "SECRET" not in err and "services" not in err
    assert site.requests == [] and hooks.posts == []
    assert (tracker.data / domain / "robots.txt").read_text() == BLOCKING


SECRET = "API_KEY=s3cr3t-outside\n"


def plant_link(data, outside, where, domain):
    """Puts a link where the data folder holds a file or a site folder of
    `domain` (or README.md), pointing outside; returns the path of the link
    and what it points to."""
    secret = outside / "secrets.env"
    if where == "site folder":
        real = outside / "site"
        (data / domain).rename(real)
        (data / domain).symlink_to(real, target_is_directory=True)
        return data / domain, real / "robots.txt"
    link = data / where if where == "README.md" else data / domain / where
    link.unlink()
    link.symlink_to(os.path.relpath(secret, link.parent))
    return link, secret


@pytest.mark.parametrize("where", ["robots.txt", "meta.json", "site folder", "README.md"])
def test_a_link_in_the_data_folder_is_never_followed(tracker, where):
    # A planted link in the data folder, pointing outside. Before, the file
    # outside was read as the stored snapshot (its lines in the digest and
    # the post) and then replaced. Now the link fails its site alone, the
    # other site is stored, and nothing outside is read or written.
    site, hooks = tracker.site, tracker.hooks
    a, b = site.domain(f"link-a-{where[:4]}"), site.domain(f"link-b-{where[:4]}")
    site.answer(f"link-a-{where[:4]}", 200, RULES)
    site.answer(f"link-b-{where[:4]}", 200, RULES)
    sites = [{"domain": a}, {"domain": b}]
    assert tracker.run(sites)[0] == 0
    outside = tracker.tmp / "outside"
    outside.mkdir()
    (outside / "secrets.env").write_text(SECRET)
    link, target = plant_link(tracker.data, outside, where, a)
    kept = {p: p.read_bytes() for p in outside.rglob("*") if p.is_file()}

    site.answer(f"link-a-{where[:4]}", 200, BLOCKING)
    site.answer(f"link-b-{where[:4]}", 200, BLOCKING)
    digest = tracker.tmp / "digest.md"
    code, err = tracker.run(sites, "--webhook", hooks.url("/hook"), "--summary-out", str(digest))
    assert code == 2, err
    refused = f"{link}: is a symbolic link; not followed"
    if where == "README.md":
        # The leaderboard is stored with the snapshots: nothing is replaced,
        # and the next run finds both changes again.
        assert err.endswith(f"korvex: {refused}\n"), err
        assert (tracker.data / b / "robots.txt").read_text() == RULES
    else:
        assert f"{pad(a)} failed: {refused}\n" in err, err
        assert f"{pad(b)} HTTP 200 CHANGED" in err
        assert err.endswith("korvex: 1 snapshot(s) not read or written\n"), err
        assert (tracker.data / b / "robots.txt").read_text() == BLOCKING
        assert f"| [{b}](./{b}/robots.txt) | general | Blocked | " in (tracker.data / "README.md").read_text()
        assert hooks.posts and all(a not in body["text"] for _, _, body in hooks.posts)
        assert f"- {a}: {refused}\n" in digest.read_text()
    assert link.is_symlink()
    assert {p: p.read_bytes() for p in outside.rglob("*") if p.is_file()} == kept
    assert "s3cr3t" not in err and "s3cr3t" not in json.dumps(hooks.posts)
    assert not digest.exists() or "s3cr3t" not in digest.read_text()


def long_domain_name():
    # A host name of 251 characters under .test.localhost: with its port the
    # domain is longer than any folder name.
    return "l" * 236


@pytest.fixture
def read_only(tmp_path):
    """Makes a folder read-only for everyone, root included, by a read-only
    bind mount over it; undone after."""
    mounted = []

    def make(folder):
        for args in (["mount", "--bind", str(folder), str(folder)],
                     ["mount", "-o", "remount,ro,bind", str(folder)]):
            done = subprocess.run(args, capture_output=True, text=True)
            if done.returncode != 0:
                pytest.skip(f"cannot mount here: {done.stderr.strip()}")
            if args[1] == "--bind":
                mounted.append(folder)
    yield make
    for folder in mounted:
        subprocess.run(["umount", "-l", str(folder)], check=True)


@pytest.mark.parametrize("case", ["robots.txt a folder", "site folder a file", "read-only snapshot", "name too long"])
def test_a_site_whose_snapshot_cannot_be_stored_fails_alone(tracker, read_only, case):
    # Before, one such site made every run end 2 without a path, replacing
    # no snapshot and posting every other change again, for good.
    site, hooks = tracker.site, tracker.hooks
    bad_name = long_domain_name() if case == "name too long" else f"bad-{case[:4]}"
    bad, good = site.domain(bad_name), site.domain(f"good-{case[:4]}")
    site.answer(bad_name, 200, RULES)
    site.answer(f"good-{case[:4]}", 200, RULES)
    sites = [{"domain": bad}, {"domain": good}]
    if case != "name too long":
        assert tracker.run(sites)[0] == 0
    folder = tracker.data / bad
    if case == "robots.txt a folder":
        (folder / "robots.txt").unlink()
        (folder / "robots.txt").mkdir()
        failure = f"{folder / 'robots.txt'}: Is a directory"
    elif case == "site folder a file":
        shutil.rmtree(folder)
        folder.write_text("x")
        failure = f"{folder}: Not a directory"
    elif case == "read-only snapshot":
        read_only(folder)
        failure = f"{folder / 'meta.json'}: Read-only file system"
    else:
        failure = f"{folder}: File name too long"

    site.answer(bad_name, 200, BLOCKING)
    site.answer(f"good-{case[:4]}", 200, BLOCKING)
    changed = tracker.tmp / "changed.txt"
    code, err = tracker.run(sites, "--webhook", hooks.url("/hook"), "--changed-out", str(changed))
    assert code == 2, err
    assert f"{pad(bad)} failed: {failure}\n" in err, err
    assert f"{pad(good)} HTTP 200 {'CHANGED' if case != 'name too long' else 'new, seeding'}" in err, err
    assert "checked 2, changed " in err and ", failed 1\n" in err
    assert err.endswith("korvex: 1 snapshot(s) not read or written\n"), err
    assert (tracker.data / good / "robots.txt").read_text() == BLOCKING
    assert f"| [{good}](./{good}/robots.txt) | general | Blocked | " in (tracker.data / "README.md").read_text()
    assert bad not in changed.read_text()
    assert all(bad not in body["text"] for _, _, body in hooks.posts)
    assert staged_files(tracker.data) == []

    # The other site is up to date: the next run posts nothing for it again.
    code, err = tracker.run(sites, "--webhook", hooks.url("/hook"))
    assert code == 2 and f"{pad(good)} HTTP 200 unchanged\n" in err, err
    assert all(good not in body["text"] for _, _, body in hooks.posts)


def test_snapshot_files_larger_than_a_run_writes_are_not_read(tracker):
    # A stored robots.txt and a meta.json of 4 GiB each (sparse), under an
    # address space of 1 GiB. Before, either was read whole and the run ran
    # out of memory. Now the robots.txt counts as a changed snapshot and is
    # replaced, and the meta.json, which describes no pair of this run's, is
    # rewritten.
    site = tracker.site
    a, b = site.domain("huge-robots"), site.domain("huge-meta")
    site.answer("huge-robots", 200, RULES)
    site.answer("huge-meta", 200, RULES)
    sites = [{"domain": a}, {"domain": b}]
    assert tracker.run(sites)[0] == 0
    os.truncate(tracker.data / a / "robots.txt", 4 << 30)
    os.truncate(tracker.data / b / "meta.json", 4 << 30)

    done = subprocess.run(
        under_address_limit(1 << 20, [sys.executable, "-m", "korvex", "track", "-c", str(tracker.tmp / "sites.json"),
                                      "-d", str(tracker.data), "--timeout", "30", "--concurrency", "2"]),
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=PATIENCE, env=child_env())
    err = done.stderr.decode()
    assert done.returncode == 0, err
    assert f"{pad(a)} HTTP 200 CHANGED (0 crawler flip(s), 0 new sensitive path(s))\n" in err
    assert f"{pad(b)} HTTP 200 unchanged\n" in err
    assert (tracker.data / a / "robots.txt").read_text() == RULES
    assert json.loads((tracker.data / b / "meta.json").read_text())["bytes"] == len(RULES)


def test_the_reports_leftovers_of_a_killed_run_are_cleared(tracker):
    # A run killed while it wrote its reports left their hidden new files,
    # the digest's inside the data folder, where a commit of the folder
    # picks it up. The next run clears each report's own, but not one a live
    # write holds, nor any other file.
    from test_out_files import hold_lock, plant_leftovers

    site = tracker.site
    d = site.domain("reports-left")
    site.answer("reports-left", 200, RULES)
    out = tracker.tmp / "out"
    tracker.data.mkdir()
    out.mkdir()
    reports = {"--summary-out": tracker.data / "digest.md", "--social-out": out / "social.md",
               "--changed-out": out / "changed.txt"}
    planted = {path: plant_leftovers(path.parent, path.name) for path in reports.values()}
    held = [hold_lock(live) for _, live, _ in planted.values()]
    try:
        code, err = tracker.run([{"domain": d}], *[a for option, path in reports.items() for a in (option, str(path))])
    finally:
        for fd in held:
            os.close(fd)
    assert code == 0, err
    for path, (dead, live, kept) in planted.items():
        assert path.exists()
        assert [p.exists() for p in dead] == [False] * len(dead)
        assert live.exists() and all(p.exists() for p in kept)


# ------------------------------------------------ what the data folder holds


def put_unfit(path, kind):
    """Puts at `path`, in place of whatever is there, a FIFO, a socket, a
    character device (the system's null device), or a link to `kind`'s
    target when `kind` is a path."""
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    else:
        path.unlink(missing_ok=True)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        # A socket's address is short: bound in a short folder, moved in.
        short = tempfile.mkdtemp(prefix="kx-")
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(f"{short}/s")
        os.rename(f"{short}/s", path)
        os.rmdir(short)
    elif kind == "device":
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    else:
        path.symlink_to(kind)


def kind_of(path):
    mode = path.lstat().st_mode
    return ("fifo" if stat.S_ISFIFO(mode) else "socket" if stat.S_ISSOCK(mode) else
            "device" if stat.S_ISCHR(mode) else "link" if stat.S_ISLNK(mode) else "other")


@pytest.mark.parametrize("kind", ["fifo", "socket", "device"])
@pytest.mark.parametrize("where", ["robots.txt", "meta.json", "README.md"])
def test_no_regular_file_where_a_file_of_the_data_folder_belongs(tracker, where, kind):
    # Before, a FIFO as meta.json or README.md hung the commit for good (and
    # every later run was refused); a socket ended the run without a path,
    # storing no site; a device was written into (a socket as robots.txt
    # failed its site as "No such device or address"). Now nothing there is
    # opened to be written: as robots.txt or meta.json it fails its site alone,
    # naming it, and the other site is stored; as README.md it fails the run
    # before any webhook is posted or any snapshot stored.
    site, hooks = tracker.site, tracker.hooks
    names = [f"unfit-{n}-{where[:4]}-{kind}" for n in "ab"]
    a, b = seeded_then_changed(tracker, names)
    unfit = tracker.data / where if where == "README.md" else tracker.data / a / where
    put_unfit(unfit, kind)
    listing = tracker.tmp / "sites.json"
    listing.write_text(json.dumps([{"domain": a}, {"domain": b}]))
    hooks.posts.clear()
    code, out, err = run_korvex(["track", "-c", str(listing), "-d", str(tracker.data), "--timeout", AMPLE,
                                 "--webhook", hooks.url("/hook")], timeout=PATIENCE)
    err = err.decode()
    assert code == 2, err
    if where == "README.md":
        assert err == f"tracking 2 domain(s)\nkorvex: {unfit}: is not a regular file\n"
        assert hooks.posts == []
        stored = {a: RULES, b: RULES}
    else:
        assert f"{pad(a)} failed: {unfit}: is not a regular file\n" in err, err
        assert f"{pad(b)} HTTP 200 CHANGED" in err
        assert err.endswith("korvex: 1 snapshot(s) not read or written\n"), err
        assert [p for p, _, _ in hooks.posts] == ["/hook"]
        assert f"| [{b}](./{b}/robots.txt) | general | Blocked | " in (tracker.data / "README.md").read_text()
        stored = {b: BLOCKING} if where == "robots.txt" else {a: RULES, b: BLOCKING}
    for d, text in stored.items():
        assert (tracker.data / d / "robots.txt").read_text() == text
    assert kind_of(unfit) == kind
    assert staged_files(tracker.data) == []


@pytest.mark.parametrize("where, kind", [
    ("site folder", "link"), ("robots.txt", "link"), ("meta.json", "link"), ("meta.json", "fifo"),
    ("README.md", "link"), ("README.md", "fifo")], ids=lambda v: v.replace(" ", "-"))
def test_a_file_made_unfit_after_its_site_was_staged(tracker, where, kind):
    # Site a changes and is staged; while the webhook post of site b is held,
    # a's folder or one of its files (or README.md) is swapped for a link to
    # a file outside, or for a FIFO. Before, the commit then failed whole
    # without a path ("is a symbolic link; not followed"), storing no site
    # though their changes were posted, or hung on the FIFO. Now that site
    # alone fails, named, and the other is stored; README.md fails the run,
    # storing nothing, so the next run finds both changes again.
    hooks = tracker.hooks
    a, b = seeded_then_changed(tracker, [f"late-{n}-{where[:4]}-{kind}" for n in "ab"])
    outside = tracker.tmp / "outside"
    outside.mkdir()
    (outside / "secrets.env").write_text(SECRET)
    target = outside if where == "site folder" else outside / "secrets.env"
    unfit = {"site folder": tracker.data / a, "README.md": tracker.data / "README.md"}.get(where, tracker.data / a / where)
    sites = [{"domain": a}, {"domain": b, "webhook_url": hooks.url("/held")}]
    code, err = track_held_at_a_post(tracker, sites, 2, lambda _: put_unfit(unfit, kind if kind == "fifo" else target),
                                     "--webhook", hooks.url("/first"))
    assert code == 2, err
    why = "is not a regular file" if kind == "fifo" else "is a symbolic link; not followed"
    if where == "README.md":
        assert err.endswith(f"\nkorvex: {unfit}: {why}\n"), err
        stored = {a: RULES, b: RULES}
    else:
        assert f"{pad(a)} failed: {unfit}: {why}\n" in err, err
        assert err.endswith("korvex: 1 snapshot(s) not read or written\n"), err
        stored = {b: BLOCKING}
    for d, text in stored.items():
        assert (tracker.data / d / "robots.txt").read_text() == text
    assert kind_of(unfit) == kind
    assert sorted(p.name for p in outside.iterdir()) == ["secrets.env"]
    assert (outside / "secrets.env").read_text() == SECRET
    assert staged_files(tracker.data) == []


def test_a_data_folder_renamed_away_is_the_one_the_run_keeps_using(tracker):
    # While the first change's webhook post is held, the data folder is
    # renamed away and an empty one made under its name (`mv data data.old;
    # mkdir data`). Before, the run went on reading the new folder by name:
    # the second site looked new there, its change was never reported. Now
    # the run reads and writes only the folder it locked: both changes are
    # reported and stored there, and the new folder stays empty.
    hooks = tracker.hooks
    a, b = seeded_then_changed(tracker, ["moved-a", "moved-b"])
    sites = [{"domain": a, "webhook_url": hooks.url("/held")}, {"domain": b}]
    old = tracker.tmp / "data.old"

    def move_away(_):
        tracker.data.rename(old)
        tracker.data.mkdir()

    code, err = track_held_at_a_post(tracker, sites, 1, move_away, "--webhook", hooks.url("/second"))
    assert code == 0, err
    assert f"{pad(a)} HTTP 200 CHANGED" in err and f"{pad(b)} HTTP 200 CHANGED" in err, err
    assert [p for p, _, _ in hooks.posts] == ["/held", "/second"]
    assert list(tracker.data.iterdir()) == []
    for d in (a, b):
        assert (old / d / "robots.txt").read_text() == BLOCKING
    assert f"| [{b}](./{b}/robots.txt) | general | Blocked | " in (old / "README.md").read_text()


@pytest.mark.parametrize("site_list", ["[{\"domain\": 1}]", "not json"])
def test_a_run_that_never_started_leaves_no_folder_it_made(tracker, site_list):
    # A bad site list, and no data folder yet: before, the run ended 2 and
    # left the empty folder (and the folders above it) it had made. Now it
    # removes what it made, and only that: a data folder that was there
    # stays.
    listing = tracker.tmp / "sites.json"
    listing.write_text(site_list)
    made = tracker.tmp / "new" / "deeper" / "data"
    code, out, err = run_korvex(["track", "-c", str(listing), "-d", str(made)])
    assert code == 2 and err.decode().startswith(f"korvex: {listing}: "), err
    assert sorted(p.name for p in tracker.tmp.iterdir()) == ["sites.json"]
    tracker.data.mkdir()
    code, out, err = run_korvex(["track", "-c", str(listing), "-d", str(tracker.data)])
    assert code == 2 and tracker.data.is_dir()


@pytest.mark.parametrize("link_owner, followed, spelling", [
    (NOBODY, False, ""), (NOBODY, False, "/"), (0, True, "")], ids=["other user", "other user, slash", "own"])
def test_a_link_planted_in_a_sticky_folder_is_no_data_folder(tracker, link_owner, followed, spelling):
    # Under a sticky folder writable by all (as /tmp), another user plants
    # the name of the data folder as a link to the victim's project. Where
    # the system's own rule for such links is off (fs.protected_symlinks
    # 0), the run followed it and replaced the project's README.md with the
    # leaderboard. Now such a link is followed only where that rule would
    # follow it (the link of the user running korvex, or of the folder's
    # owner), whatever the system's setting; else the run ends 2 naming it.
    # A trailing slash, which has the system follow a last name that is a
    # link, changes nothing.
    if os.geteuid() != 0:
        cannot_run("needs root, to plant a link as another user")
    top = Path(tempfile.mkdtemp(prefix="korvex-track-"))
    try:
        top.chmod(0o755)
        shared = top / "shared"
        shared.mkdir()
        shared.chmod(0o1777)
        project = top / "project"
        project.mkdir()
        (project / "README.md").write_text("precious\n")
        link = shared / "data"
        as_user(link_owner, lambda: link.symlink_to(project, target_is_directory=True))
        assert link.lstat().st_uid == link_owner
        site = tracker.site
        d = site.domain(f"sticky-{link_owner}")
        site.answer(f"sticky-{link_owner}", 200, RULES)
        tracker.data = f"{link}{spelling}"
        code, err = tracker.run([{"domain": d}])
        if followed:
            assert code == 0, err
            assert (project / d / "robots.txt").read_text() == RULES
        else:
            assert (code, err) == (2, f"korvex: {link}{spelling}: is a symbolic link in a sticky folder writable by all, owned "
                                      "by neither the folder's owner nor this user; not followed\n")
            assert sorted(p.name for p in project.iterdir()) == ["README.md"]
            assert (project / "README.md").read_text() == "precious\n"
        assert link.is_symlink()
    finally:
        shutil.rmtree(top, ignore_errors=True)


# A program whose main thread runs a track that waits for its site list (a
# FIFO no one writes: nothing of it is in flight yet) while another thread
# forks a child that runs a track of its own, with a webhook. The child's
# stderr goes to a file; the program prints the child's pid, then what
# became of it.
FORKED_TRACK = textwrap.dedent("""
    import json, os, re, signal, sys, threading, time
    import korvex

    fifo, parents_data, errors, child_args = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]

    def tool_has_handlers():
        status = open("/proc/self/status").read()
        return bool(int(re.search(r"^SigCgt:\\s*([0-9a-f]+)$", status, re.M).group(1), 16) >> (signal.SIGTERM - 1) & 1)

    def fork_then_stop():
        while not tool_has_handlers():
            time.sleep(0.005)
        while True:  # the parent's track has opened its list and waits on it
            try:
                writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:
                time.sleep(0.005)
        pid = os.fork()
        if pid == 0:
            err = os.open(errors, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            os.dup2(err, 2)
            try:
                code = korvex.run_cli(["korvex", "track", *child_args])
            except KeyboardInterrupt:
                code = 99
            os._exit(code)
        print(pid, flush=True)
        _, status = os.waitpid(pid, 0)
        got.append(os.waitstatus_to_exitcode(status))
        os.kill(os.getpid(), signal.SIGINT)  # ends the parent's track, still waiting
        os.close(writer)

    got = []
    forker = threading.Thread(target=fork_then_stop)
    forker.start()
    try:
        korvex.run_cli(["korvex", "track", "-c", fifo, "-d", parents_data])
    except KeyboardInterrupt:
        pass
    forker.join()
    print(json.dumps(got), flush=True)
""")


def test_a_child_forked_while_a_command_waits_for_its_inputs_finishes_its_own_work(tracker):
    # The child's one site changes and is held in flight when the child takes
    # SIGINT: the site is finished, its webhook posted, as in any process.
    site, hooks = tracker.site, tracker.hooks
    name = "forked"
    domain = site.domain(name)
    site.answer(name, 200, RULES)
    code, err = tracker.run([{"domain": domain}])
    assert code == 0, err
    site.answer(name, 200, BLOCKING)
    listing = tracker.tmp / "sites.json"
    listing.write_text(json.dumps([{"domain": domain}]))
    fifo = tracker.tmp / "parents-list"
    os.mkfifo(fifo)
    errors = tracker.tmp / "child.err"
    hooks.posts.clear()
    site.requests.clear()
    child_args = ["-c", str(listing), "-d", str(tracker.data), "--timeout", BEYOND_PATIENCE, "--webhook",
                  hooks.url("/hook")]
    with site.holding(name):
        proc = subprocess.Popen([sys.executable, "-c", FORKED_TRACK, str(fifo), str(tracker.tmp / "parents-data"),
                                 str(errors), *child_args], env=child_env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with reaped(proc):
            child = int(line_within(proc, proc.stdout, "the child's pid"))
            wait_for(lambda: any(h == domain.rsplit(":", 1)[0] for h, _, _ in site.requests), proc,
                     "the child's fetch")
            os.kill(child, signal.SIGINT)
            # The child's handler has run before the answer comes.
            wait_for(lambda: signal_taken(child, signal.SIGINT), proc, "SIGINT taken by the child")
            site.release.set()
            out, err = output_within(proc, PATIENCE, f"the program still running {PATIENCE} s after its child's stop")
    child_err = errors.read_text()
    assert proc.returncode == 0, err.decode()[-2000:]
    assert "webhook failed" not in child_err, child_err
    assert [path for path, _, _ in hooks.posts] == ["/hook"], child_err
    assert (tracker.data / domain / "robots.txt").read_text() == BLOCKING
    # The stop the child took goes on to the interpreter's handler once its
    # command has ended.
    assert json.loads(out.splitlines()[-1]) == [99], child_err


# ---------------------------------------------------------------- the data folder's own files


def folder_contents(folder):
    """Every entry under `folder`: its kind and its bytes (a link's target)."""
    if not folder.exists():
        return None
    return {str(p.relative_to(folder)): ("link", os.readlink(p)) if p.is_symlink() else
            ("dir", None) if p.is_dir() else ("file", p.read_bytes()) for p in sorted(folder.rglob("*"))}


# (the option, the data folder's file it names, how: "name" as it is, the
# user's own "symlink" to it, a "hardlink"; whether the data folder was
# seeded by an earlier run)
DATA_FILE_OUTPUTS = [
    ("--summary-out", "README.md", "name", False),
    ("--summary-out", "README.md", "name", True),
    ("--summary-out", "{d}/robots.txt", "name", True),
    ("--changed-out", "{d}/robots.txt", "symlink", True),
    ("--summary-out", "{d}/robots.txt", "hardlink", True),
    ("--changed-out", "{d}/robots.txt", "hardlink", True),
    ("--social-out", "{d}/meta.json", "name", True),
    ("--summary-out", "{new}/robots.txt", "name", True),
    ("--changed-out", "{d}", "name", True),
]


@pytest.mark.parametrize("option, role, how, seeded", DATA_FILE_OUTPUTS,
                         ids=[f"{o}={r}-{h}{'' if s else '-first-run'}" for o, r, h, s in DATA_FILE_OUTPUTS])
def test_an_output_naming_a_file_of_the_data_folder_is_refused(tracker, option, role, how, seeded):
    """An output of the run that is the data folder's README.md, or a listed
    site's folder, robots.txt or meta.json (made already or not yet), by its
    name, the user's own link or a hard link: exit 2 naming both before any
    fetch, no webhook, the data folder as it was (none, on a first run).
    Before, the digest took README.md's place on a first run, replaced an
    unchanged site's snapshot (the next run then posted a false change), and
    the social drafts replaced meta.json."""
    site = tracker.site
    d, new = site.domain("role-seen"), site.domain("role-new")
    site.answer("role-seen", 200, RULES)
    site.answer("role-new", 200, RULES)
    if seeded:
        code, err = tracker.run([{"domain": d}])
        assert code == 0, err
    stored = tracker.data / role.format(d=d, new=new)
    output = stored
    if how == "symlink":
        output = tracker.tmp / "to-snapshot"
        output.symlink_to(stored)
    elif how == "hardlink":
        output = tracker.tmp / "hard-snapshot"
        os.link(stored, output)
    before = folder_contents(tracker.data)
    site.requests.clear()
    code, err = tracker.run([{"domain": d}, {"domain": new}], option, str(output), "--webhook", tracker.hooks.url("/h"))
    assert (code, err) == (2, f"korvex: {stored} and {output} name the same file\n")
    assert site.requests == [] and tracker.hooks.posts == []
    assert folder_contents(tracker.data) == before


def test_an_output_elsewhere_in_the_data_folder_is_written(tracker):
    """Outputs inside the data folder that are none of its files are no
    clash: written beside the snapshots, which the run stores as ever."""
    site = tracker.site
    d = site.domain("role-beside")
    site.answer("role-beside", 200, RULES)
    digest, changed = tracker.data / "digest.md", tracker.data / d / "changed.txt"
    code, err = tracker.run([{"domain": d}], "--summary-out", str(digest), "--changed-out", str(changed))
    assert code == 0, err
    assert digest.read_text().startswith("#") and changed.read_text() == "\n"
    assert (tracker.data / d / "robots.txt").read_text() == RULES
    assert "| " in (tracker.data / "README.md").read_text()


def test_standard_output_named_twice_is_written_in_turn(tmp_path):
    """Two outputs that are both the run's standard output, a regular file:
    both written through it, one after the other. Before, refused as one
    file named twice (and accepted when it was a pipe). The file behind it
    named outright is still the same file."""
    (tmp_path / "sites.json").write_text("[]")

    def track_into_out_txt(changed_out):
        with open(tmp_path / "out.txt", "wb") as out:
            return subprocess.run([sys.executable, "-m", "korvex", "track", "-c", "sites.json", "-d", "data",
                                   "--summary-out", "/dev/stdout", "--changed-out", changed_out],
                                  cwd=tmp_path, env=child_env(), stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.PIPE, timeout=PATIENCE)

    proc = track_into_out_txt("/dev/fd/1")
    assert proc.returncode == 0, proc.stderr.decode()
    text = (tmp_path / "out.txt").read_text()
    assert text.startswith("#") and text.endswith("\n\n")
    proc = track_into_out_txt("out.txt")
    assert (proc.returncode, proc.stderr.decode()) == (2, "korvex: /dev/stdout and out.txt name the same file\n")
