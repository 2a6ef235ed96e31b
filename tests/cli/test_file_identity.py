"""Every file a command reads or writes is known by what it is, not by how
its name is spelled: a census behind a descriptor is held for its run like
one named outright; an output that is an input, or another output, is
refused before anything is touched, through links and hard links too;
another user's link in a sticky folder writable by all is never followed to
the census; a stopped crawl removes only the census it made; every spelling
of standard output writes where the stream stands; and a domain list's lines
are read as the domains they hold, nothing else."""

import gzip
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from cli_support import (BEYOND_PATIENCE, NOBODY, PATIENCE, SAMPLE, as_user, child_env, closed_port, reaped, run_korvex,
                         wait_for)
from crawl_servers import Site, cannot_run

RULES = "User-agent: *\nDisallow: /admin\n"


@pytest.fixture(scope="module")
def site(crawl_certs):
    s = Site(crawl_certs)
    yield s
    s.close()


def korvex(*args):
    return [sys.executable, "-m", "korvex", *args]


def requested(site, domains):
    hosts = {h for h, _, _ in site.requests}
    return all(d.rsplit(":", 1)[0] in hosts for d in domains)


def in_shell(redirect, args, cwd):
    """`korvex ARGS` started by a shell with `redirect` (such as `>> c.gz`)
    in place, as a cron job would start it."""
    return subprocess.Popen(["sh", "-c", f'exec "$@" {redirect}', "sh", *korvex(*args)], cwd=cwd, env=child_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


# How a crawl is told to write census.gz: (the -o path, the shell's redirection).
SPELLINGS = {
    "stdout-appended": ("/dev/stdout", ">> census.gz"),
    "fd7-read-write": ("/dev/fd/7", "7<> census.gz"),
    "name": ("census.gz", ""),
}


@pytest.mark.parametrize("first,second", [("stdout-appended", "stdout-appended"), ("fd7-read-write", "fd7-read-write"),
                                          ("stdout-appended", "name"), ("name", "fd7-read-write")])
def test_a_census_behind_a_descriptor_is_held_for_its_run(site, tmp_path, first, second):
    """Two crawls on one census, the first held inside its fetches: the
    second is refused, whichever way each names the census, and the census
    is readable with every record of the first. Before, a census written
    through a descriptor took no lock: both ran, and the census was garbage
    or emptied."""
    site.answer("held0", 200, RULES)
    held = [site.domain("held0"), site.domain("held1")]
    rest = [site.domain(f"held-r{i}") for i in range(10)]
    (tmp_path / "first.txt").write_text("\n".join(held + rest) + "\n")
    (tmp_path / "second.txt").write_text(site.domain("held-second") + "\n")
    (tmp_path / "census.gz").write_bytes(b"")
    site.requests.clear()
    path, redirect = SPELLINGS[first]
    with site.holding("held0", "held1"), reaped(in_shell(
            redirect, ["crawl", "-i", "first.txt", "-o", path, "--concurrency", "2", "--timeout", BEYOND_PATIENCE],
            tmp_path)) as child:
        # Its answers are held until the second run is done, and its time
        # limit is longer than every wait here: it is inside its fetches.
        wait_for(lambda: requested(site, held), child, "the first run's requests in flight")
        path2, redirect2 = SPELLINGS[second]
        with reaped(in_shell(redirect2, ["crawl", "-i", "second.txt", "-o", path2, "--timeout", "5"],
                             tmp_path)) as other:
            _, err = other.communicate(timeout=PATIENCE)
        assert (other.returncode, err.decode()) == (2, f"korvex: {path2}: another korvex run is using it\n")
        assert not requested(site, [site.domain("held-second")])
        site.release.set()
        _, err = child.communicate(timeout=PATIENCE)
    assert child.returncode == 0, err.decode()
    records = [json.loads(line) for line in gzip.decompress((tmp_path / "census.gz").read_bytes()).splitlines()]
    assert sorted(r["domain"] for r in records) == sorted(held + rest)


# ---------------------------------------------------------------- one file, two roles


def name_of(tmp_path, how, target):
    """A name for `target` of the form `how`: itself, a symbolic link or a
    hard link beside it."""
    if how == "name":
        return target
    other = tmp_path / f"{how}-to-{target.name}"
    if how == "symlink":
        other.symlink_to(target)
    else:
        os.link(target, other)
    return other


# (the command, with {a} for the file given twice and the others named)
PAIRINGS = [
    ("crawl -i {a} -o {b}", "domains"),
    ("crawl -i domains.txt -o {a} --summary {b}", "census"),
    ("crawl -i {a} -o census.gz --summary {b}", "domains"),
    ("crawl -i domains.txt --rules {a} -o census.gz --summary {b}", "rules"),
    ("track -c {a} -d data --summary-out {b}", "sites"),
    ("track -c {a} -d data --social-out {b}", "sites"),
    ("track -c {a} -d data --changed-out {b}", "sites"),
    ("track -c sites.json -d data --summary-out {a} --changed-out {b}", "digest"),
    ("audit {a} --format json --out {b}", "robots"),
    ("audit robots.txt --config {a} --format json --out {b}", "rules"),
]


@pytest.mark.parametrize("how", ["name", "symlink", "hardlink"])
@pytest.mark.parametrize("command,role", PAIRINGS, ids=[c for c, _ in PAIRINGS])
def test_an_output_that_is_an_input_or_another_output_is_refused(tmp_path, command, how, role):
    """Refused before anything is read or written, exit 2 naming both; every
    file byte-identical, no census, no data folder. Before, the input (the
    domain list, the site list, the census) was replaced by the output."""
    files = {
        "domains": ("domains.txt", f"gone.test.localhost:{closed_port()}\n"),
        "census": ("census.gz", gzip.compress(b'{"domain": "earlier.example"}\n')),
        "rules": ("rules.toml", "# no rules of mine\n"),
        "sites": ("sites.json", "[]"),
        "digest": ("digest.md", "# an earlier digest\n"),
        "robots": ("robots.txt", RULES),
    }
    for name, content in files.values():
        path = tmp_path / name
        if isinstance(content, str):
            path.write_text(content)
        else:
            path.write_bytes(content)
    a = files[role][0]
    b = name_of(tmp_path, how, tmp_path / a).name
    before = {p.name: (p.is_symlink(), p.read_bytes()) for p in tmp_path.iterdir()}
    args = command.format(a=a, b=b).split() + (["--timeout", "5"] if command.startswith(("crawl", "track")) else [])
    code, out, err = run_korvex(args, cwd=tmp_path)
    assert (code, out, err.decode()) == (2, b"", f"korvex: {a} and {b} name the same file\n")
    assert {p.name: (p.is_symlink(), p.read_bytes()) for p in tmp_path.iterdir()} == before


def test_pipes_and_the_null_device_are_no_such_clash(tmp_path):
    listing = tmp_path / "domains.txt"
    listing.write_text("")
    code, _, err = run_korvex(["crawl", "-i", str(listing), "-o", "/dev/null", "--summary", "/dev/null"])
    assert code == 0, err
    code, out, err = run_korvex(["crawl", "-i", str(listing), "-o", "/dev/stdout", "--summary", "/dev/stdout"])
    assert code == 0, err
    assert out.startswith(b"\x1f\x8b") and out.endswith(b"}\n")


# ---------------------------------------------------------------- links in shared folders


@pytest.mark.parametrize("planted,command", [("file", "crawl -o"), ("folder", "crawl -o"), ("folder", "crawl --summary"),
                                             ("folder", "audit --out")],
                         ids=["own-name-crawl-o", "folder-crawl-o", "folder-crawl-summary", "folder-audit-out"])
def test_another_users_link_in_a_sticky_folder_is_not_followed(request, planted, command):
    """Root writes into a sticky folder writable by all where user nobody
    planted a link to root's project: the output's own name, or a folder on
    its way. Where the system's protected links are off (the kernel's own
    default), the census followed either before and truncated the project's
    file into gzip, and every output followed a planted folder; now each ends
    2 naming the link, the file unchanged, as --summary and audit --out did
    for a link in the file's own name."""
    if os.geteuid() != 0:
        cannot_run("another user's link needs root to plant")
    # Reachable by nobody, unlike the test's own temporary folder.
    tmp_path = Path(tempfile.mkdtemp(prefix="korvex-sticky-"))
    request.addfinalizer(lambda: shutil.rmtree(tmp_path, ignore_errors=True))
    tmp_path.chmod(0o755)
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    project = tmp_path / "project"
    project.mkdir()
    victim = project / "out.gz"
    victim.write_text("precious\n")
    if planted == "file":
        link = out = shared / "out.gz"
        as_user(NOBODY, lambda: link.symlink_to(victim))
    else:
        link, out = shared / "d", shared / "d" / "out.gz"
        as_user(NOBODY, lambda: link.symlink_to(project))
    listing = tmp_path / "domains.txt"
    listing.write_text(f"gone.test.localhost:{closed_port()}\n")
    args = {"crawl -o": ["crawl", "-i", str(listing), "-o", str(out), "--timeout", "5"],
            "crawl --summary": ["crawl", "-i", str(listing), "-o", str(tmp_path / "c.gz"), "--summary", str(out),
                                "--timeout", "5"],
            "audit --out": ["audit", str(SAMPLE), "--format", "json", "--out", str(out)]}[command]
    code, _, err = run_korvex(args)
    refused = "is a symbolic link in a sticky folder writable by all, owned by neither the folder's owner nor this " \
              "user; not followed"
    said = f"korvex: {out}: {refused}\n" if planted == "file" else f"korvex: {out}: {link}: {refused}\n"
    # (The summary is written last, after the census.)
    assert (code, err.decode() if command != "crawl --summary" else err.decode()[-len(said):]) == (2, said)
    assert victim.read_text() == "precious\n" and link.is_symlink()


# ---------------------------------------------------------------- clean-ups


def test_a_stopped_crawl_removes_only_the_census_it_made(tmp_path):
    """A crawl made census.gz and waits for its list (a FIFO no one writes);
    meanwhile another census is moved to that name; SIGTERM. Before, the
    stopped run removed the name, and with it the census moved there; now it
    removes only the file it made."""
    fifo = tmp_path / "domains.fifo"
    os.mkfifo(fifo)
    census = tmp_path / "census.gz"
    def start():
        return reaped(subprocess.Popen(korvex("crawl", "-i", str(fifo), "-o", str(census)), env=child_env(),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))

    deadline = time.monotonic() + PATIENCE
    with start() as proc:
        while not census.exists():
            assert proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.02)
        moved = tmp_path / "yesterday.gz"
        moved.write_bytes(gzip.compress(b'{"domain": "yesterday.example"}\n'))
        os.rename(moved, census)
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=PATIENCE)
    assert proc.returncode == 128 + signal.SIGTERM, err.decode()
    assert gzip.decompress(census.read_bytes()) == b'{"domain": "yesterday.example"}\n'

    # Nothing moved in: the census the stopped run made is gone.
    census.unlink()
    with start() as proc:
        while not census.exists():
            assert proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.02)
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=PATIENCE)
    assert proc.returncode == 128 + signal.SIGTERM and not census.exists()


# ---------------------------------------------------------------- standard output


def test_every_spelling_of_standard_output_writes_where_it_stands(tmp_path):
    """Each spelling of descriptor 1, and a link to one, writes the report
    after the shell's earlier line. Before, all but /dev/stdout, /dev/fd/1
    and /proc/self/fd/1 opened the file anew and wrote it from its start."""
    link = tmp_path / "to-stdout"
    link.symlink_to("/dev/stdout")
    out = tmp_path / "log.txt"
    for spelling in ["/dev//stdout", "/dev/./stdout", "/proc/thread-self/fd/1", "/proc/$$/fd/1", str(link)]:
        out.write_bytes(b"")
        # `exec` keeps the shell's process: $$ is the tool's own number.
        script = f'echo EARLIER; exec "$@" --out {spelling}'
        with out.open("ab") as appended:
            subprocess.run(["sh", "-c", script, "sh", *korvex("audit", str(SAMPLE), "--format", "json")],
                           stdout=appended, env=child_env(), check=True, timeout=PATIENCE)
        data = out.read_bytes()
        assert data.startswith(b"EARLIER\n"), spelling
        assert "summary" in json.loads(data[len(b"EARLIER\n"):]), spelling


# ---------------------------------------------------------------- domain lists


def test_a_domain_list_gives_only_the_domains_its_lines_hold(site, tmp_path):
    """A line holding a NUL is dropped: before, it was recorded under its
    whole text but fetched as the part before the NUL. A byte-order mark
    beginning a later line (two exports joined) is no part of its domain:
    before, it stayed in it and the duplicate was crawled twice."""
    site.answer("nul", 200, RULES)
    site.answer("bom", 200, RULES)
    nul, bom = site.domain("nul"), site.domain("bom")
    listing = tmp_path / "joined.csv"
    listing.write_bytes(b"\xef\xbb\xbfrank,domain\n1," + bom.encode() + b"\n" + nul.encode() + b"\0.evil.example\n"
                        b"\xef\xbb\xbf" + bom.encode() + b"\r\n")
    census = tmp_path / "census.gz"
    site.requests.clear()
    code, _, err = run_korvex(["crawl", "-i", str(listing), "-o", str(census), "--timeout", "20"])
    assert code == 0, err
    records = [json.loads(line) for line in gzip.decompress(census.read_bytes()).splitlines()]
    assert [r["domain"] for r in records] == [bom]
    assert not requested(site, [nul])
    assert err.decode().startswith("crawling 1 domain(s)")


def test_a_list_that_is_not_utf8_is_named(tmp_path):
    listing = tmp_path / "utf16.txt"
    listing.write_bytes("a.example\n".encode("utf-16"))
    code, _, err = run_korvex(["crawl", "-i", str(listing), "-o", str(tmp_path / "c.gz")])
    assert (code, err.decode()) == (2, f"korvex: {listing}: stream did not contain valid UTF-8\n")
