"""What the tests and the benchmarks change on the machine they run on: the
names mapped in /etc/hosts and the authorities in the system trust store.
Both are shared by every run on the machine (other clones run their suites
side by side), so each change is made under an exclusive lock that every run
takes, and touches the run's own entries only, named by its pid. What a
killed run left behind goes at the start of the next one.

Imports nothing of pytest: the benchmarks use it too."""

import contextlib
import fcntl
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
from pathlib import Path

from cli_support import HOSTS_MARK_PREFIX, WWW_NAMES

LOCK_DIR = Path("/run/lock")
# The same names are taken by the other tools of this machine that edit the
# store or the hosts file.
STORE_LOCK = LOCK_DIR / "korvex-ca-store.lock"
HOSTS_LOCK = LOCK_DIR / "korvex-hosts.lock"

HOSTS = Path("/etc/hosts")
TRUST_DIR = Path("/usr/local/share/ca-certificates")
CERTS_DIR = Path("/etc/ssl/certs")
BUNDLE = CERTS_DIR / "ca-certificates.crt"

# A test authority in the store is named <prefix>-<pid of the run>.crt.
AUTHORITY_PREFIXES = ("korvex-test", "korvex-crawl-tests", "korvex-bench")
_TRUSTED_NAME = re.compile(rf"(?:{'|'.join(map(re.escape, AUTHORITY_PREFIXES))})-([0-9]+)\.crt")

# All a test authority may sign for: the loopback names and addresses, and
# the names the tests map to the loopback address in /etc/hosts. Critical,
# so that a client that cannot check it refuses the authority: one left in
# the store vouches for no other name.
AUTHORITY_NAMES = ",".join(
    ["permitted;DNS:localhost"]
    + [f"permitted;DNS:{name}" for name in WWW_NAMES if not name.endswith(".localhost")]
    + ["permitted;IP:127.0.0.1/255.255.255.255", "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"])
AUTHORITY_EXTENSIONS = ("-addext", "basicConstraints=critical,CA:TRUE",
                        "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                        "-addext", f"nameConstraints=critical,{AUTHORITY_NAMES}")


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
    rename may replace) from the first byte that differs: the lines before it
    are never touched. A reader without the lock may still see the lines
    after it half moved, or the tail of a shorter text before it is cut."""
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


# ---------------------------------------------------------------- trust store


def can_trust_authorities() -> bool:
    return os.geteuid() == 0 and shutil.which("update-ca-certificates") is not None


def _update_store(lock_fd: int, *args: str) -> None:
    """Runs update-ca-certificates to its end. Stopped half-way it would
    leave the store half-built, so it runs in a session of its own (a Ctrl-C
    at the terminal does not reach it), an interrupt that comes meanwhile is
    raised once it is done, and it holds the store lock too: were this
    process killed, no other run would rebuild the store under it."""
    with tempfile.TemporaryFile() as output:
        proc = subprocess.Popen(["update-ca-certificates", *args], stdin=subprocess.DEVNULL, stdout=output,
                                stderr=subprocess.STDOUT, start_new_session=True, pass_fds=(lock_fd,))
        interrupted = None
        while True:
            try:
                proc.wait()
                break
            except KeyboardInterrupt as e:
                interrupted = e
        if interrupted is not None:
            raise interrupted
        if proc.returncode != 0:
            output.seek(0)
            raise subprocess.CalledProcessError(proc.returncode, proc.args, output.read())


def _take_out_stale() -> list:
    removed = []
    for entry in TRUST_DIR.glob("korvex-*.crt"):
        match = _TRUSTED_NAME.fullmatch(entry.name)
        if match and not process_exists(int(match.group(1))):
            entry.unlink(missing_ok=True)
            removed.append(entry.name)
    return removed


def remove_stale_authorities() -> list:
    """Takes out of the store every test authority whose run is gone (killed
    before it could take its own out); those of runs still going stay.
    Returns the names removed."""
    with exclusive_lock(STORE_LOCK) as lock:
        removed = _take_out_stale()
        if removed:
            _update_store(lock, "--fresh")
    return removed


def _raise_interrupt(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


@contextlib.contextmanager
def stops_unwind():
    """SIGTERM and SIGHUP unwind like Ctrl-C until the context ends (an
    interrupted run still takes its authority out), on the main thread,
    which alone receives them. A signal ignored at start stays ignored, and
    a handler of the program's own stays in place."""
    previous = {}
    if threading.current_thread() is threading.main_thread():
        for signum in (signal.SIGTERM, signal.SIGHUP):
            if signal.getsignal(signum) == signal.SIG_DFL:
                previous[signum] = signal.signal(signum, _raise_interrupt)
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


@contextlib.contextmanager
def trusted_in_store(ca_crt: Path, prefix: str):
    """Trusts the authority `ca_crt` system-wide until the context ends,
    however the process ends, save by SIGKILL (see stops_unwind), and what a
    killed run left behind goes at the start of the next one."""
    assert prefix in AUTHORITY_PREFIXES, prefix  # else a killed run's would never go
    # One name per process, and every change of the store and the rebuild
    # that follows under the store lock, so that runs side by side never
    # take each other's authority out of the store.
    trusted = TRUST_DIR / f"{prefix}-{os.getpid()}.crt"
    with stops_unwind():
        try:
            with exclusive_lock(STORE_LOCK) as lock:
                stale = _take_out_stale()
                TRUST_DIR.mkdir(parents=True, exist_ok=True)
                shutil.copy(ca_crt, trusted)
                # --fresh: a plain update drops an authority from the bundle
                # but leaves its link and hash link in /etc/ssl/certs behind.
                _update_store(lock, *(["--fresh"] if stale else []))
            yield
        finally:
            with exclusive_lock(STORE_LOCK) as lock:
                if trusted.exists():
                    trusted.unlink()
                    _update_store(lock, "--fresh")


# The names the crawl and track tests' servers answer for.
TEST_SERVER_NAMES = ("*.test.localhost", "localhost", "IP:127.0.0.1")


def make_authority(work: Path, name: str, server_names=TEST_SERVER_NAMES, extensions=AUTHORITY_EXTENSIONS) -> None:
    """Writes ca.crt and server.crt/server.key signed by it into `work`; the
    server certificate names `server_names` (DNS names unless prefixed with
    "IP:"), all of which the authority's name constraints (in `extensions`)
    must permit. The authority's key is gone once the server certificate is
    signed: nothing else is ever signed by it."""

    def run(*args):
        subprocess.run(args, check=True, cwd=work, capture_output=True)

    sans = ",".join(n if n.startswith("IP:") else f"DNS:{n}" for n in server_names)
    try:
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", f"/CN={name}", *extensions)
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={server_names[0].lstrip('*.')}")
        (work / "ext.cnf").write_text(
            f"subjectAltName={sans}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "ext.cnf")
    finally:
        (work / "ca.key").unlink(missing_ok=True)


@contextlib.contextmanager
def trusted_authority(prefix="korvex-crawl-tests", name="korvex crawl tests CA", server_names=TEST_SERVER_NAMES):
    """Yields a folder holding server.crt and server.key signed by a new
    authority that the system trusts until the context ends; the folder
    goes with it."""
    with stops_unwind():
        work = Path(tempfile.mkdtemp(prefix="korvex-ca-"))
        try:
            make_authority(work, name, server_names)
            with trusted_in_store(work / "ca.crt", prefix):
                yield work
        finally:
            shutil.rmtree(work, ignore_errors=True)
