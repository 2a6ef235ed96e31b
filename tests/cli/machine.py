"""The machine files the tests and the benchmarks need changed: the names
mapped in /etc/hosts and the authorities in the system trust store
(/etc/ssl/certs, whose bundle the tool reads, and
/usr/local/share/ca-certificates). A run never edits the machine's own: it
makes its mount namespace its own (`enter_private_machine`), with private
copies of those files bound over them, and changes the copies. Nothing of a
run is seen by another one or outlives it, however it ends, and no run waits
for another.

pytest enters one as it starts (tests/conftest.py), before any thread or
test; scripts/test.sh runs the C++ tests in one with this file as a command:

    python3 tests/cli/machine.py ctest ...

Imports nothing of pytest: the benchmarks use it too."""

import contextlib
import ctypes
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

from cli_support import WWW_NAMES

HOSTS = Path("/etc/hosts")
TRUST_DIR = Path("/usr/local/share/ca-certificates")
CERTS_DIR = Path("/etc/ssl/certs")
BUNDLE = CERTS_DIR / "ca-certificates.crt"
# What a run makes its own.
PRIVATE_PATHS = (HOSTS, CERTS_DIR, TRUST_DIR)

# All a test authority may sign for: the loopback names and addresses, and
# the names the tests map to the loopback address in /etc/hosts. Critical,
# so that a client that cannot check it refuses the authority.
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


# ---------------------------------------------------------------- the private machine

# Set to the id of the mount namespace whose copies are the run's own; the
# processes the run starts inherit it, and know by it that they are inside.
PRIVATE_ENV = "KORVEX_PRIVATE_MACHINE"
CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_BIND, MS_REC, MS_PRIVATE = 0x1000, 0x4000, 0x40000
MNT_DETACH = 2

# Why this process could not make the machine files its own, when it tried.
why_not_private = None
# In the process that made the copies, the machine's root folder and mount
# namespace as they were before: what the machine itself holds stays in
# sight (machine_path), and a child may be started there (see
# test_trust_store.py).
machine_root_fd = None
machine_namespace_fd = None


def _mount_namespace() -> str:
    return str(os.stat("/proc/self/ns/mnt").st_ino)


def inside_private_machine() -> bool:
    """Whether this process's /etc/hosts and trust store are its run's own
    copies."""
    return os.environ.get(PRIVATE_ENV) == _mount_namespace()


def _libc_call(name, *args):
    libc = ctypes.CDLL(None, use_errno=True)
    if getattr(libc, name)(*args) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{name}: {os.strerror(err)}")


def _mount(source, target, fstype, flags, data=None):
    enc = (lambda s: None if s is None else os.fsencode(str(s)))
    _libc_call("mount", enc(source), enc(target), enc(fstype), ctypes.c_ulong(flags), enc(data))


def _copy_folder(source: Path, target: Path) -> None:
    """Copies the folder `source` into the folder `target`, links as links.
    The machine's own tools may change it meanwhile (a rebuild of the trust
    store takes its links away and makes them anew): an entry gone before
    it is copied is left out."""
    shutil.copystat(source, target)
    for entry in os.scandir(source):
        into = target / entry.name
        try:
            if entry.is_symlink():
                os.symlink(os.readlink(entry.path), into)
            elif entry.is_dir():
                into.mkdir()
                _copy_folder(Path(entry.path), into)
            else:
                shutil.copy2(entry.path, into)
        except FileNotFoundError:
            pass


def enter_private_machine() -> None:
    """Makes this process's mount namespace its own (in a user namespace of
    its own too when not root), with private copies of PRIVATE_PATHS bound
    over them: what the process and its children write there reaches no
    other process, and goes with the last of them. Must run before the
    process starts a thread (the kernel refuses a threaded process a mount
    namespace of its own). Raises OSError, with the cause, when it cannot."""
    if inside_private_machine():
        return
    if len(os.listdir("/proc/self/task")) != 1:
        raise OSError("the process already runs threads: a mount namespace of its own must come first")
    global machine_root_fd, machine_namespace_fd
    uid, gid = os.geteuid(), os.getegid()
    root = os.open("/", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    namespace = os.open("/proc/self/ns/mnt", os.O_RDONLY | os.O_CLOEXEC)
    try:
        _libc_call("unshare", CLONE_NEWNS if uid == 0 else CLONE_NEWNS | CLONE_NEWUSER)
    except OSError as e:
        os.close(root)
        os.close(namespace)
        raise OSError(e.errno, f"cannot make a mount namespace of its own: {e.strerror}"
                      + ("" if uid == 0 else " (nor a user namespace, not being root)")) from None
    machine_root_fd, machine_namespace_fd = root, namespace
    if uid != 0:
        Path("/proc/self/setgroups").write_text("deny")
        Path("/proc/self/uid_map").write_text(f"0 {uid} 1")
        Path("/proc/self/gid_map").write_text(f"0 {gid} 1")
    # No mount made from here on reaches the machine's namespace.
    _mount(None, "/", None, MS_REC | MS_PRIVATE)
    # The copies are made on a file system of their own, bound over the
    # machine's files, and the place they were made in is taken away: they
    # are reached by their usual names only, and go with the namespace.
    staging = Path(tempfile.mkdtemp(prefix="korvex-machine-"))
    try:
        _mount("tmpfs", staging, "tmpfs", 0, "mode=0755")
        try:
            for n, path in enumerate(PRIVATE_PATHS):
                copy = staging / str(n)
                if path.is_dir():
                    copy.mkdir()
                    _copy_folder(path, copy)
                elif path.exists():
                    shutil.copy2(path, copy)
                else:
                    continue  # nothing of the machine's to keep apart
                _mount(copy, path, None, MS_BIND)
        finally:
            _libc_call("umount2", os.fsencode(str(staging)), MNT_DETACH)
    finally:
        staging.rmdir()
    os.environ[PRIVATE_ENV] = _mount_namespace()


def machine_path(path) -> Path:
    """Where the machine's own file `path` (absolute) is seen from the
    process that made the copies: what its mounts hide."""
    if machine_root_fd is None:
        raise RuntimeError("this process made no copies of its own")
    return Path(f"/proc/self/fd/{machine_root_fd}") / Path(path).relative_to("/")


def try_to_enter_private_machine() -> bool:
    """enter_private_machine, but a failure is kept in `why_not_private`
    for what cannot run without it to say."""
    global why_not_private
    try:
        enter_private_machine()
    except OSError as e:
        why_not_private = str(e)
        return False
    return True


def why_not_private_here() -> str:
    """Why this process's /etc/hosts and trust store are not its run's own."""
    return why_not_private or ("the run did not make them its own: pytest does as it starts (tests/conftest.py), "
                               "any other command does through tests/cli/machine.py")


def _require_private() -> None:
    if not inside_private_machine():
        raise RuntimeError(f"the machine's /etc/hosts and trust store are not this run's own: {why_not_private_here()}")


# ---------------------------------------------------------------- /etc/hosts


def map_www_names() -> None:
    """Maps WWW_NAMES to 127.0.0.1 in the run's own /etc/hosts."""
    _require_private()
    with open(HOSTS, "r+b") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        text = f.read()
        have = {tuple(line.split(b"#", 1)[0].split()) for line in text.splitlines()}
        missing = [name for name in WWW_NAMES if (b"127.0.0.1", name.encode()) not in have]
        if missing:
            f.write((b"" if not text or text.endswith(b"\n") else b"\n")
                    + b"".join(f"127.0.0.1 {name}\n".encode() for name in missing))


# ---------------------------------------------------------------- trust store


def can_trust_authorities() -> bool:
    """Whether the trust store is the run's own, so that a test authority
    can be trusted in it."""
    return inside_private_machine()


@contextlib.contextmanager
def _store_lock():
    """The run's own store is changed by one process of the run at a time."""
    fd = os.open(CERTS_DIR, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def _replace_bundle(change) -> None:
    """The bundle becomes change(its content), by a rename: a reader sees
    the old or the new, never half of one."""
    new = change(BUNDLE.read_bytes() if BUNDLE.exists() else b"")
    fd, name = tempfile.mkstemp(dir=CERTS_DIR, prefix=".bundle-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(new)
        os.chmod(name, 0o644)
        os.replace(name, BUNDLE)
    except BaseException:
        Path(name).unlink(missing_ok=True)
        raise


@contextlib.contextmanager
def trusted_in_store(ca_crt: Path):
    """Trusts the authority `ca_crt` in the run's own store until the
    context ends: it is added to the bundle the tool reads (BUNDLE) and
    taken out again. Nothing runs update-ca-certificates, which would
    rebuild the bundle from the machine's lists."""
    _require_private()
    pem = Path(ca_crt).read_bytes()
    if not pem.endswith(b"\n"):
        pem += b"\n"
    with _store_lock():
        _replace_bundle(lambda bundle: bundle + (b"" if not bundle or bundle.endswith(b"\n") else b"\n") + pem)
    try:
        yield
    finally:
        with _store_lock():
            _replace_bundle(lambda bundle: bundle.replace(pem, b"", 1))


def _raise_interrupt(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


@contextlib.contextmanager
def stops_unwind():
    """SIGTERM and SIGHUP unwind like Ctrl-C until the context ends (an
    interrupted run still takes its authority's folder away), on the main
    thread, which alone receives them. A signal ignored at start stays
    ignored, and a handler of the program's own stays in place."""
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
def trusted_authority(name="korvex crawl tests CA", server_names=TEST_SERVER_NAMES):
    """Yields a folder holding server.crt and server.key signed by a new
    authority that the run's own store trusts until the context ends; the
    folder goes with it."""
    with stops_unwind():
        work = Path(tempfile.mkdtemp(prefix="korvex-ca-"))
        try:
            make_authority(work, name, server_names)
            with trusted_in_store(work / "ca.crt"):
                yield work
        finally:
            shutil.rmtree(work, ignore_errors=True)


def main(argv) -> int:
    """`machine.py COMMAND...`: runs COMMAND with the machine files its
    run's own, the names of WWW_NAMES mapped to 127.0.0.1. Where they cannot be, it says why, and fails under CI (the
    CI variable set), where a passing run must have run every test; else
    COMMAND runs as it is, and what needs the copies cannot run."""
    if not argv:
        print("usage: machine.py COMMAND [ARG...]", file=sys.stderr)
        return 2
    if not try_to_enter_private_machine():
        print(f"machine.py: /etc/hosts and the trust store cannot be made the run's own: {why_not_private}",
              file=sys.stderr)
        if os.environ.get("CI"):
            return 1
    else:
        # The "www." retry of a fetch from 127.0.0.1 or localhost reaches the
        # same server, never a name server of the machine.
        map_www_names()
    os.execvp(argv[0], argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
