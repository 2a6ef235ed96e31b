"""`run_cli` on a Python thread with a small stack (threading.stack_size of
64 KiB, as programs that run many threads set it): every command runs there
to its end, real loopback HTTPS included; nothing large goes on the stack."""

import json
import subprocess
import sys
import textwrap

import pytest

from cli_support import PATIENCE
from test_signals import ROBOTS, child_env, site  # noqa: F401 (site: the HTTPS sites' fixture)

SMALL_STACK_PROGRAM = textwrap.dedent("""
    import sys, threading
    import korvex
    threading.stack_size(64 * 1024)
    codes = []
    worker = threading.Thread(target=lambda: codes.append(korvex.run_cli(["korvex", *sys.argv[1:]])))
    worker.start()
    worker.join()
    print(codes, flush=True)
""")


def audit_of_a_file(site, tmp_path):
    robots = tmp_path / "robots.txt"
    robots.write_text(ROBOTS * 50)
    return ["audit", str(robots), "--format", "json", "--out", str(tmp_path / "report.json")]


def audit_of_a_site(site, tmp_path):
    site.answer("small-audit", 200, ROBOTS)
    return ["audit", "https://" + site.domain("small-audit"), "--access-check", "--format", "html",
            "--out", str(tmp_path / "report.html")]


def diff(site, tmp_path):
    (tmp_path / "old.txt").write_text(ROBOTS)
    (tmp_path / "new.txt").write_text(ROBOTS + "Disallow: /admin\n")
    return ["diff", str(tmp_path / "old.txt"), str(tmp_path / "new.txt"), "--format", "json"]


def crawl(site, tmp_path):
    for i in range(4):
        site.answer(f"small-crawl{i}", 200, ROBOTS)
    listing = tmp_path / "list.txt"
    listing.write_text("".join(site.domain(f"small-crawl{i}") + "\n" for i in range(4)))
    return ["crawl", "-i", str(listing), "-o", str(tmp_path / "census.jsonl.gz"), "--summary",
            str(tmp_path / "summary.json")]


def track(site, tmp_path):
    for i in range(3):
        site.answer(f"small-track{i}", 200, ROBOTS)
    listing = tmp_path / "sites.json"
    listing.write_text(json.dumps([{"domain": site.domain(f"small-track{i}")} for i in range(3)]))
    return ["track", "-c", str(listing), "-d", str(tmp_path / "data"), "--summary-out", str(tmp_path / "digest.md")]


COMMANDS = [audit_of_a_file, audit_of_a_site, diff, crawl, track]


@pytest.mark.parametrize("command", COMMANDS, ids=[c.__name__ for c in COMMANDS])
def test_run_cli_on_a_thread_with_a_small_stack(site, tmp_path, command):
    args = command(site, tmp_path)
    proc = subprocess.run([sys.executable, "-c", SMALL_STACK_PROGRAM, *args], env=child_env(), cwd=tmp_path,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=PATIENCE)
    assert (proc.returncode, proc.stdout.splitlines()[-1:]) == (0, [b"[0]"]), proc.stderr.decode()[-2000:]
