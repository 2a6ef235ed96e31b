"""What the tests change on the machine they run on: the names mapped in
/etc/hosts. The file is shared by every run on the machine (other clones run
their suites side by side), so each change is made under an exclusive lock
that every run takes, and touches the run's own lines only, named by its
pid. What a killed run left behind goes at the start of the next one."""

import contextlib
import fcntl
import os
import re
from pathlib import Path

from cli_support import HOSTS_MARK_PREFIX, WWW_NAMES

LOCK_DIR = Path("/run/lock")
# The same name is taken by the other tools of this machine that edit the
# hosts file.
HOSTS_LOCK = LOCK_DIR / "korvex-hosts.lock"

HOSTS = Path("/etc/hosts")


def process_exists(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


@contextlib.contextmanager
def exclusive_lock(path: Path):
    """Holds an exclusive flock on `path` (created if missing); yields its
    descriptor, which a child may inherit to hold the lock until it ends."""
    path.parent.mkdir(parents=True, exist_ok=True)
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield fd
    finally:
        os.close(fd)


# ---------------------------------------------------------------- /etc/hosts


_HOSTS_MARK = re.compile(rb"\s" + re.escape(HOSTS_MARK_PREFIX.encode()) + rb" ([0-9]+)\r?\n?\Z")


def _hosts_line_run(line: bytes):
    """The pid of the run that wrote `line`, or None for a line of no run."""
    match = _HOSTS_MARK.search(line)
    return int(match.group(1)) if match else None


def edit_hosts(change, path: Path = HOSTS) -> None:
    """Replaces the content of the hosts file with `change(content)` under
    the hosts lock. Written in place (the file may be a mount point, which no
    rename may replace) from the first byte that differs: a resolver reading
    it meanwhile never sees a line of another run missing."""
    with exclusive_lock(HOSTS_LOCK), open(path, "r+b") as f:
        old = f.read()
        new = change(old)
        if new == old:
            return
        same = 0
        for a, b in zip(old, new):
            if a != b:
                break
            same += 1
        f.seek(same)
        f.write(new[same:])
        f.truncate(len(new))


def map_www_names(pid: int = None, path: Path = HOSTS) -> None:
    """Maps WWW_NAMES to 127.0.0.1 with lines marked as run `pid`'s (this
    process's by default); the lines of runs that are gone go meanwhile."""
    pid = os.getpid() if pid is None else pid

    def change(content):
        lines = content.splitlines(True)
        kept = [line for line in lines
                if (run := _hosts_line_run(line)) is None or (run != pid and process_exists(run))]
        text = b"".join(kept)
        if text and not text.endswith(b"\n"):
            text += b"\n"
        return text + b"".join(f"127.0.0.1 {name} {HOSTS_MARK_PREFIX} {pid}\n".encode() for name in WWW_NAMES)

    edit_hosts(change, path)


def unmap_www_names(pid: int = None, path: Path = HOSTS) -> None:
    """Takes the lines of run `pid` (this process by default) out; every
    other line stays as it is, byte for byte."""
    pid = os.getpid() if pid is None else pid
    edit_hosts(lambda content: b"".join(line for line in content.splitlines(True) if _hosts_line_run(line) != pid),
               path)
