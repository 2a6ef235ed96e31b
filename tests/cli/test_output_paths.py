"""An output path means what the system makes of it, and track checks its
outputs before it fetches or posts: "." and ".." after a name that is not
there fail as the system fails them, with no folder made for them; a path
ending in "/" names a folder and takes no file; every output's folder is
held from the start, so a folder on its path swapped for a link meanwhile
never sends it into the data folder; an output that cannot be written fails
the run before any request or webhook; and a stop ends a wait for an
output's reader."""

import ctypes
import errno
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import korvex
from cli_support import AMPLE, BEYOND_PATIENCE, PATIENCE, child_env, reaped, run_korvex
from crawl_servers import TRACKED_RULES as RULES, GPTBOT_BLOCKED as BLOCKING, Child, Site, cannot_run



def tree(folder):
    """Every entry under `folder`: its kind and its bytes (a link's target);
    None when there is no folder."""
    folder = Path(folder)
    if not folder.exists():
        return None
    return {str(p.relative_to(folder)): ("link", os.readlink(p)) if p.is_symlink() else
            ("dir", None) if p.is_dir() else ("file", p.read_bytes()) for p in sorted(folder.rglob("*"))}


def message(path, code):
    return f"korvex: {path}: {os.strerror(code)}\n"


class Store:
    """A data folder `data` under `tmp` whose site `seen` was seeded with
    RULES and now answers BLOCKING (a run would post its change), beside a
    site `unmade` that no run stored yet."""

    def __init__(self, tmp, site, hooks, name):
        self.tmp, self.site, self.hooks = tmp, site, hooks
        self.data = tmp / "data"
        self.seen, self.unmade = site.domain(f"{name}-seen"), site.domain(f"{name}-unmade")
        site.answer(f"{name}-seen", 200, RULES)
        site.answer(f"{name}-unmade", 200, RULES)
        self.listing = tmp / "sites.json"
        self.listing.write_text(json.dumps([{"domain": self.seen}]))
        code, _, err = self.track()
        assert code == 0, err
        self.listing.write_text(json.dumps([{"domain": self.seen}, {"domain": self.unmade}]))
        site.answer(f"{name}-seen", 200, BLOCKING)

    def args(self, *more):
        return ["track", "-c", "sites.json", "-d", "data", "--timeout", AMPLE, "--webhook", self.hooks.url("/h"), *more]

    def track(self, *more, prefix=()):
        """Runs track in a child from `tmp`: (code, stdout, stderr text)."""
        self.site.requests.clear()
        self.hooks.posts.clear()
        args = self.args(*more)
        if prefix:
            done = subprocess.run([*prefix, sys.executable, "-m", "korvex", *args], cwd=self.tmp, env=child_env(),
                                  capture_output=True, timeout=PATIENCE, stdin=subprocess.DEVNULL)
            return done.returncode, done.stdout, done.stderr.decode()
        code, out, err = run_korvex(args, cwd=self.tmp)
        return code, out, err.decode()

    def nothing_done(self):
        return self.site.requests == [] and self.hooks.posts == []


@pytest.fixture
def store(tmp_path, servers, request):
    site, hooks = servers
    # Sites of their own for each test, so that no answer of another test is met.
    return Store(tmp_path, site, hooks, f"paths{abs(hash(request.node.nodeid)) % 10**8}")


# (the option, the path from the folder the run starts in): a "." or ".."
# after a name that is not there.
UNRESOLVABLE = [
    ("--summary-out", "data/new/../README.md"),
    ("--summary-out", "data/new2/../{seen}/robots.txt"),
    ("--changed-out", "new/../sites.json"),
    ("--social-out", "data/{unmade}/./robots.txt"),
    ("--summary-out", "data/{unmade}/x/../meta.json"),
]


@pytest.mark.parametrize("option, spelling", UNRESOLVABLE, ids=[s for _, s in UNRESOLVABLE])
def test_a_dot_after_a_missing_name_is_no_path(store, option, spelling):
    """Each spelling fails as the system fails it, before any request or
    webhook: the data folder and the site list as they were, and no folder
    left. Before, the missing folder was made so that ".." led back out of
    it: the digest replaced README.md or a snapshot (the next run posted a
    false change), the changed list the site list."""
    path = spelling.format(seen=store.seen, unmade=store.unmade)
    before, listing = tree(store.tmp), store.listing.read_bytes()
    for _ in range(2):
        code, out, err = store.track(option, path)
        assert (code, out, err) == (2, b"", message(path.rsplit("/", 1)[0], errno.ENOENT))
        assert store.nothing_done()
        assert store.listing.read_bytes() == listing and tree(store.tmp) == before


# (the command's arguments before the output, its output option): each
# writes one file.
def audit_args(tmp):
    (tmp / "robots.txt").write_text(RULES)
    return ["audit", "robots.txt", "-f", "json", "-o"]


@pytest.mark.parametrize("command", ["audit", "track", "crawl"])
@pytest.mark.parametrize("kind", ["missing", "folder", "file"])
def test_a_path_ending_in_a_slash_takes_no_file(store, command, kind):
    """"out/" names a folder: a file output there fails "Is a directory"
    ("Not a directory" where a file is), nothing written or made, and track
    fetches and posts nothing. Before, audit wrote the file "out" (or
    overwrote it), and track made the folder, then failed after every fetch
    and webhook."""
    tmp = store.tmp
    if kind == "folder":
        (tmp / "out").mkdir()
    elif kind == "file":
        (tmp / "out").write_text("kept\n")
    if command == "audit":
        args = audit_args(tmp)
    elif command == "crawl":
        (tmp / "domains.txt").write_text(store.seen + "\n")
        args = ["crawl", "-i", "domains.txt", "--timeout", "5", "-o"]
    else:
        args = store.args("--summary-out")
    before = tree(tmp)
    store.site.requests.clear()
    store.hooks.posts.clear()
    code, out, err = run_korvex([*args, "out/"], cwd=tmp)
    assert (code, out, err.decode()) == (2, b"", message("out/", errno.ENOTDIR if kind == "file" else errno.EISDIR))
    assert tree(tmp) == before
    assert store.nothing_done()


def test_a_folder_swapped_for_a_link_during_the_fetch_is_not_followed(store):
    """The folder of --changed-out is renamed away and a link to a site's
    folder put in its place while the fetch waits: the list goes into the
    folder held from the start, and the site's snapshot stays. Before, the
    path was walked again after the fetch and the snapshot replaced by the
    list (exit 0, and a false change next run)."""
    store.site.answer(store.seen.split(".", 1)[0], 200, RULES)
    out = store.tmp / "out"
    out.mkdir()
    before = tree(store.data)
    name = store.seen.split(".", 1)[0]
    store.site.requests.clear()
    with store.site.holding(name):
        child = Child(["track", "-c", str(store.listing), "-d", str(store.data), "--timeout", BEYOND_PATIENCE,
                       "--changed-out", str(out / "robots.txt"), "--summary-out", str(out / "README.md")])
        with reaped(child.proc):
            child.wait_until(lambda: any(h.startswith(name) for h, _, _ in store.site.requests), "the held fetch")
            out.rename(store.tmp / "moved")
            out.symlink_to(store.data / store.seen)
            store.site.release.set()
            code, err = child.end()
    assert code == 0, err
    after = tree(store.data)
    # The unmade site is seeded; every file there before is as it was.
    assert {k: v for k, v in after.items() if k in before} == before
    assert (store.tmp / "moved" / "robots.txt").read_text() == "\n"
    assert (store.tmp / "moved" / "README.md").read_text().startswith("## robots.txt tracking")


EXCHANGE = textwrap.dedent("""
    import ctypes, os, sys
    libc = ctypes.CDLL(None, use_errno=True)
    RENAME_EXCHANGE = 2
    a, b = (p.encode() for p in sys.argv[1:3])
    os.write(1, b"1")
    while True:
        if libc.renameat2(-100, a, -100, b, RENAME_EXCHANGE) != 0:
            sys.exit(ctypes.get_errno())
""")


def test_a_rename_exchange_loop_never_sends_an_output_into_the_store(tmp_path, servers):
    """A folder on the digest's path keeps changing places with a link to
    the data folder (renameat2 RENAME_EXCHANGE in a loop) through 40 runs:
    every run either refuses the digest as README.md or writes it into the
    folder, and the data folder is byte-identical after every run. Before,
    some runs replaced README.md with the digest."""
    site, hooks = servers
    if not hasattr(ctypes.CDLL(None), "renameat2"):
        cannot_run("renameat2 is needed")
    name = "exchange"
    domain = site.domain(name)
    site.answer(name, 200, RULES)
    listing, data = tmp_path / "sites.json", tmp_path / "data"
    listing.write_text(json.dumps([{"domain": domain}]))
    base = ["korvex", "track", "-c", str(listing), "-d", str(data), "--timeout", AMPLE]
    assert korvex.run_cli(base) == 0
    before = tree(data)
    (tmp_path / "out").mkdir()
    (tmp_path / "swap").symlink_to(data)
    loop = subprocess.Popen([sys.executable, "-c", EXCHANGE, str(tmp_path / "out"), str(tmp_path / "swap")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with reaped(loop):
        assert loop.stdout.read(1) == b"1", loop.stderr.read()
        outcomes = set()
        for _ in range(40):
            code = korvex.run_cli([*base, "--summary-out", str(tmp_path / "out" / "README.md")])
            outcomes.add(code)
            assert code in (0, 2)
            assert tree(data) == before
            assert loop.poll() is None, loop.stderr.read()


# How an output that cannot be written is given, from the folder the run
# starts in: the data folder itself, a folder, a link loop, a file in a
# folder mounted read-only. (its path, the message after "korvex: ")
UNWRITABLE = {
    "the data folder": ("data", "data and data name the same file\n"),
    "a folder": ("folder", message("folder", errno.EISDIR)[len("korvex: "):]),
    "a link loop": ("loop", message("loop", errno.ELOOP)[len("korvex: "):]),
    "a read-only mount": ("ro/digest.md", message("ro/digest.md", errno.EROFS)[len("korvex: "):]),
}


@pytest.mark.parametrize("case", list(UNWRITABLE))
def test_an_output_that_cannot_be_written_fails_before_any_fetch(store, case):
    """Twice in a row: exit 2 with the output's failure, no request, no
    post, the data folder as it was. Before, every fetch and webhook came
    first, the run then failed and dropped its snapshots, and every later run
    posted the same changes again."""
    tmp = store.tmp
    (tmp / "folder").mkdir()
    (tmp / "loop").symlink_to("loop")
    (tmp / "ro").mkdir()
    path, said = UNWRITABLE[case]
    prefix = ()
    if case == "a read-only mount":
        if shutil.which("unshare") is None:
            cannot_run("unshare is needed for a mount namespace")
        # Mounted in a mount namespace of the run's own, gone with it.
        prefix = ("unshare", "--mount", "--", "sh", "-c",
                  'mount --bind ro ro && mount -o remount,ro,bind ro && exec "$@"', "sh")
    before = tree(store.data)
    for _ in range(2):
        code, out, err = store.track("--summary-out", path, prefix=prefix)
        if code not in (0, 2) and "mount" in err:
            cannot_run(f"cannot mount here: {err}")
        assert (code, out, err) == (2, b"", "korvex: " + said)
        assert store.nothing_done()
        assert tree(store.data) == before


@pytest.mark.parametrize("command", ["track", "crawl"])
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_a_stop_ends_a_run_waiting_for_an_outputs_reader(store, command, signum):
    """A FIFO no one reads as track's --summary-out or crawl's --summary: the
    run waits for a reader after its fetches, and SIGTERM or SIGINT ends it
    with 128 + the signal. Before, only SIGKILL ended it."""
    fifo = store.tmp / "digest.fifo"
    os.mkfifo(fifo)
    if command == "track":
        args, fetched = ["track", "-c", str(store.listing), "-d", str(store.data), "--summary-out"], "checked 2,"
    else:
        (store.tmp / "domains.txt").write_text(store.seen + "\n")
        args = ["crawl", "-i", str(store.tmp / "domains.txt"), "-o", str(store.tmp / "c.gz"), "--summary"]
        fetched = "  1/1\n"
    # A time limit longer than every wait here: the run can end in time only
    # by the stop, not by a limit of its own.
    child = Child([*args, str(fifo), "--timeout", BEYOND_PATIENCE], entry="script")
    with reaped(child.proc):
        child.wait_until(lambda: fetched in child.err(), "the end of the fetches")
        # Still waiting for a reader a moment later.
        time.sleep(0.3)
        assert child.proc.poll() is None, child.err()
        child.proc.send_signal(signum)
        code, err = child.end()
    name = signal.Signals(signum).name
    assert code == 128 + signum, err
    assert err.endswith(f"korvex: stopped by {name}\n"), err


def test_a_file_made_one_of_the_stores_during_the_fetch_is_not_replaced(store):
    """The digest's name is made a hard link to a site's stored robots.txt
    while the fetch waits: what the write would replace is compared with the
    store's files again, and the run fails with the clash, the digest not
    written and the snapshot whole. Before, the roles were compared only at
    the start."""
    store.site.answer(store.seen.split(".", 1)[0], 200, RULES)
    out = store.tmp / "out"
    out.mkdir()
    stored = store.data / store.seen / "robots.txt"
    digest = out / "digest.md"
    before = tree(store.data)
    name = store.seen.split(".", 1)[0]
    store.site.requests.clear()
    with store.site.holding(name):
        child = Child(["track", "-c", str(store.listing), "-d", str(store.data), "--timeout", BEYOND_PATIENCE,
                       "--summary-out", str(digest)])
        with reaped(child.proc):
            child.wait_until(lambda: any(h.startswith(name) for h, _, _ in store.site.requests), "the held fetch")
            os.link(stored, digest)
            store.site.release.set()
            code, err = child.end()
    assert (code, err.splitlines(keepends=True)[-1]) == (2, f"korvex: {stored} and {digest} name the same file\n"), err
    assert stored.read_text() == RULES and os.path.samefile(stored, digest)
    after = tree(store.data)
    assert {k: v for k, v in after.items() if k in before} == before


@pytest.mark.parametrize("failure", ["another output", "webhook without scheme"])
def test_a_run_that_fails_before_its_fetches_leaves_no_folder_it_made(store, failure):
    """The digest under folders that are not there yet, and a failure found
    before any fetch: the folders made for the digest are gone again, and
    nothing was fetched or posted."""
    (store.tmp / "folder").mkdir()
    more = ["--changed-out", "folder"] if failure == "another output" else ["--webhook", "127.0.0.1/h"]
    before = tree(store.tmp)
    code, out, err = store.track("--summary-out", "new/sub/digest.md", *more)
    assert code == 2 and out == b"", err
    assert tree(store.tmp) == before
    assert store.nothing_done()
