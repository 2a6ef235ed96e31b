"""Helpers of the command-line tests: running `korvex`, and loopback HTTP(S)
servers whose every answer the test decides. The fixtures are in conftest.py."""

import contextlib
import fcntl
import json
import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import sys
import termios
import threading
import time
import zlib
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SAMPLE = REPO / "samples" / "robots.txt"

# Every name the "www." retry may ask for. Mapped to 127.0.0.1 in the run's
# own /etc/hosts (machine.py) so that no lookup leaves this machine; a server
# listens on 127.0.0.1 only, so an origin on 127.0.0.2 is unreachable while
# its "www." twin reaches the server.
WWW_NAMES = ["www.127.0.0.1", "www.127.0.0.2", "www.localhost"]

# An OpenSSL configuration under which no algorithm but the random
# generator can be fetched: every other fetch asks for a FIPS
# implementation, and no FIPS provider is installed.
NO_ALGORITHMS_CONF = """\
openssl_conf = init
[init]
alg_section = algs
random = rand
[algs]
default_properties = fips=yes
[rand]
properties = -fips
seed_properties = -fips
"""

# Proxy variables pointing at a closed port: a client that read them would fail.
NO_PROXY_ENV = {
    name: "http://127.0.0.1:9"
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy")
}


# The longest a test waits for a child or a server to do what it must: a
# little below the per-test limit (pytest-timeout's 600 s, pyproject.toml),
# so that a wait that runs out fails with the test's own message, saying
# what did not happen, and a slow machine never reaches it.
PATIENCE = 540

# A --timeout for a run whose loopback answers must all come: far beyond what
# any of them takes on a machine however loaded, and still below PATIENCE, so
# a run that hangs fails with the test's own message.
AMPLE = "300"

# A --timeout for a run that a stalled answer must not end: longer than any
# wait of the test's, so the run ends only by what the test does (a signal,
# a release), never by its own time limit.
BEYOND_PATIENCE = "3600"


def child_env(**extra):
    """This process's environment for a child that runs the tool: the proxy
    variables point at a closed port (a client that read them would fail)
    and nothing exempts a host from them; `extra` is added."""
    env = {k: v for k, v in os.environ.items() if k not in ("NO_PROXY", "no_proxy")}
    env.update(NO_PROXY_ENV)
    env.update(extra)
    return env


def under_address_limit(kib, command):
    """`command` (a list) run with its address space capped at `kib` KiB."""
    return ["sh", "-c", 'ulimit -v "$0" && exec "$@"', str(kib), *command]


# Source for a child script: address_space() is what the process has
# mapped now, in bytes, for a cap a little above it.
ADDRESS_SPACE = """
def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
"""


# Runs inside a network and mount namespace of its own (`unshare --net
# --mount`, as root there): brings the loopback interface up, opens a
# resolver on 127.0.0.1:53 that takes every query and answers none (queries
# wait unread in its UDP socket, TCP connections in its backlog), binds the
# given files over the machine's (resolv.conf, and /etc/hosts,
# /etc/nsswitch.conf or the CA folder when given) in this mount namespace only, then becomes the command;
# or, with a site to serve, serves it on 127.0.0.1:443 while the command
# runs and ends with the command's exit code. The resolver's sockets stay
# open in the command's process or beside it, so nothing refuses.
# With names to answer, a child serves them on 127.0.0.1:53 (name_server.py),
# and the site when given, and this process becomes the command once they
# are up, so the command keeps this process's id; the child ends with it.
PRIVATE_NETWORK = r"""
import fcntl, json, os, socket, struct, subprocess, sys
from pathlib import Path
setup = json.loads(sys.argv[1])
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
name, flags, _ = struct.unpack("16sH14s", fcntl.ioctl(probe, SIOCGIFFLAGS, struct.pack("16sH14s", b"lo", 0, b"")))
fcntl.ioctl(probe, SIOCSIFFLAGS, struct.pack("16sH14s", b"lo", flags | IFF_UP, b""))
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 53))
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.bind(("127.0.0.1", 53))
tcp.listen(64)
for s in (udp, tcp):
    s.set_inheritable(True)
for source, target in setup["mounts"]:
    subprocess.run(["mount", "--bind", source, target], check=True)
command = setup["command"]
if setup["names"] is not None:
    import ctypes, signal
    ready, told = os.pipe()
    if os.fork() == 0:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
        sys.path.insert(0, setup["tests"])
        from name_server import NameServer
        names = setup["names"]
        NameServer(udp, names["zones"], default=names["default"], delay=names["delay"], log=names["log"])
        if setup["site"] is not None:
            from crawl_servers import Site
            site = Site(Path(setup["site"]["certs"]), port=443)
            for host, body in setup["site"]["answers"].items():
                site.answers[host] = (200, body, {"Content-Type": "text/plain"})
        os.write(told, b"1")
        while True:
            signal.pause()
    os.close(told)
    assert os.read(ready, 1) == b"1", "the name server did not start"
    udp.close()
    tcp.close()
    os.execvp(command[0], command)
if setup["site"] is None:
    os.execvp(command[0], command)
sys.path.insert(0, setup["tests"])
from crawl_servers import Site
site = Site(Path(setup["site"]["certs"]), port=443)
for host, body in setup["site"]["answers"].items():
    site.answers[host] = (200, body, {"Content-Type": "text/plain"})
try:
    code = subprocess.run(command).returncode
finally:
    site.close()
sys.exit(code if code >= 0 else 128 - code)
"""

# A resolver whose own limits are far beyond the tool's: each lookup sent to
# it would take a minute.
SILENT_RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n"


def in_private_network(work, command, *, hosts=None, nsswitch=None, bundle=None, site=None, names=None,
                       resolv_conf=SILENT_RESOLV_CONF):
    """The command line that runs `command` (a list) in a network namespace
    of its own behind a resolver that never answers (PRIVATE_NETWORK), or,
    with `names` ({"zones", "default", "delay", "log"}, see name_server.py),
    one that answers by those rules; `resolv_conf` is the text of its
    /etc/resolv.conf.
    `hosts` is the text of its /etc/hosts, `nsswitch` of its
    /etc/nsswitch.conf, `bundle` the path of its CA
    bundle, `site` an HTTPS site on 127.0.0.1:443 served beside it:
    {"certs": folder of server.crt and server.key, "answers": {host: body}},
    each host answered 200 with its body."""
    conf = Path(work) / "resolv.conf"
    conf.write_text(resolv_conf)
    mounts = [[str(conf), "/etc/resolv.conf"]]
    for text, name in ((hosts, "hosts"), (nsswitch, "nsswitch.conf")):
        if text is not None:
            (Path(work) / name).write_text(text)
            mounts.append([str(Path(work) / name), f"/etc/{name}"])
    if bundle is not None:
        # The whole folder: the run's bundle is replaced by a rename
        # whenever the run trusts or drops an authority (machine.py), and
        # that would take a mount over the file itself away.
        certs = Path(work) / "certs"
        certs.mkdir(exist_ok=True)
        (certs / "ca-certificates.crt").write_bytes(Path(bundle).read_bytes())
        mounts.append([str(certs), "/etc/ssl/certs"])
    if names is not None:
        names = {"default": "dead", "delay": 0.0, "log": None, **names}
    setup = {"mounts": mounts, "command": [str(c) for c in command], "site": site, "names": names,
             "tests": str(Path(__file__).resolve().parent)}
    return ["unshare", "--net", "--mount", "--", sys.executable, "-c", PRIVATE_NETWORK, json.dumps(setup)]


def run_korvex(args, *, stdin=None, cwd=None, env=None, timeout=PATIENCE, entry="module"):
    """Runs the tool in a child process; returns (code, stdout bytes, stderr bytes)."""
    if entry == "module":
        cmd = [sys.executable, "-m", "korvex", *args]
    else:
        cmd = [str(Path(sys.executable).parent / "korvex"), *args]
    full_env = child_env(**(env or {}))
    proc = subprocess.run(
        cmd, input=stdin, capture_output=True, cwd=cwd, env=full_env, timeout=timeout,
        stdin=None if stdin is not None else subprocess.DEVNULL,
    )
    return proc.returncode, proc.stdout, proc.stderr


def census_records(path):
    """The records of a census file, as far as it was written."""
    try:
        data = zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(path.read_bytes())
    except (OSError, zlib.error):
        return []
    return [json.loads(line) for line in data.decode().split("\n")[:-1]]


def wait_for(done, proc, what, seconds=PATIENCE):
    """Waits until `done()`, failing when the child `proc` ends first or the
    time runs out."""
    deadline = time.monotonic() + seconds
    while not done():
        assert proc.poll() is None, f"ended before {what}: {proc.communicate()}"
        assert time.monotonic() < deadline, f"no {what}"
        time.sleep(0.005)


def bytes_unread(pipe):
    """Bytes written into a pipe that its reader has not taken yet."""
    return struct.unpack("i", fcntl.ioctl(pipe.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]


def signal_and_wait(proc, signum, seconds=PATIENCE):
    """Sends `signum` to the child `proc` and waits for it to end, failing
    when it is still running `seconds` later; returns what it wrote to its
    standard output and standard error. What the child waits on must
    outlast `seconds` (a Stall, a --timeout of BEYOND_PATIENCE), so that only
    the signal can end it in time."""
    proc.send_signal(signum)
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"still running {seconds} s after {signal.Signals(signum).name}") from None
    return proc.stdout.read(), proc.stderr.read()


def output_within(proc, seconds, what):
    """Waits up to `seconds` for the child `proc` to end; returns what it
    wrote to its standard output and standard error. Still running then, it
    is killed and the test fails with `what`."""
    try:
        return proc.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        end_now(proc)
        raise AssertionError(what) from None


def end_now(proc):
    """Kills the child `proc` if it still runs, and reaps it."""
    if proc.poll() is None:
        proc.kill()
    proc.communicate()


@contextlib.contextmanager
def reaped(proc):
    """Runs the block with the child `proc`, which is killed if it still
    runs when the block is left (a step of the test failed) and reaped
    either way: no test leaves a process of its own behind."""
    try:
        yield proc
    finally:
        end_now(proc)


def catches(pid, signum):
    """Whether the process has a handler of its own for the signal: the
    interpreter leaves SIGTERM alone, so once it is caught the tool's guard
    is in place."""
    status = Path(f"/proc/{pid}/status").read_text()
    mask = int(re.search(r"^SigCgt:\s*([0-9a-f]+)$", status, re.M).group(1), 16)
    return bool(mask >> (signum - 1) & 1)


def ignores(pid, signum):
    """Whether the process ignores the signal: the system drops it as it
    comes, and no handler can run."""
    status = Path(f"/proc/{pid}/status").read_text()
    mask = int(re.search(r"^SigIgn:\s*([0-9a-f]+)$", status, re.M).group(1), 16)
    return bool(mask >> (signum - 1) & 1)


def line_within(proc, stream, what, seconds=PATIENCE):
    """The next line the child `proc` writes to `stream` (its standard output
    or error, a pipe read only through this and `communicate`), failing when
    the child closes it first or `seconds` pass without one."""
    import select
    fd = stream.fileno()
    deadline = time.monotonic() + seconds
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        assert left > 0, f"no {what} in {seconds} s: {line!r}"
        if select.select([fd], [], [], left)[0]:
            byte = os.read(fd, 1)
            assert byte, f"ended before {what}: {line!r} {proc.communicate(timeout=seconds)}"
            line += byte
    return line


def signal_taken(pid, signum):
    """Whether a signal sent to the process has been taken: pending no more,
    for the process nor its first thread. A process that catches the signal
    has entered its handler by then; one that ignores it never held it."""
    status = Path(f"/proc/{pid}/status").read_text()
    pending = 0
    for name in ("SigPnd", "ShdPnd"):
        pending |= int(re.search(rf"^{name}:\s*([0-9a-f]+)$", status, re.M).group(1), 16)
    return not pending >> (signum - 1) & 1


def run_on_terminal(args, *, stdin=None, env=None, timeout=PATIENCE, streams=("stdout", "stderr")):
    """Runs the tool with the named streams each on a pseudo-terminal of its
    own, in raw mode so that every byte arrives as written (the others into
    pipes); returns (code, stdout bytes, stderr bytes)."""
    import pty
    import selectors
    import tty
    full_env = dict(os.environ)
    full_env.update(NO_PROXY_ENV)
    if env:
        full_env.update(env)
    ends = {}  # stream name: (our end, the child's end)
    for name in ("stdout", "stderr"):
        if name in streams:
            ours, theirs = pty.openpty()
            tty.setraw(theirs)
        else:
            ours, theirs = os.pipe()
        ends[name] = (ours, theirs)
    proc = subprocess.Popen(
        [sys.executable, "-m", "korvex", *args], env=full_env,
        stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
        stdout=ends["stdout"][1], stderr=ends["stderr"][1])
    got = {}
    with selectors.DefaultSelector() as sel:
        for name, (ours, theirs) in ends.items():
            os.close(theirs)
            got[name] = []
            sel.register(ours, selectors.EVENT_READ, name)
        if stdin is not None:
            threading.Thread(target=lambda: (proc.stdin.write(stdin), proc.stdin.close()), daemon=True).start()
        open_ends = len(ends)
        while open_ends:
            events = sel.select(timeout)
            if not events:
                proc.kill()
                raise TimeoutError(f"korvex {args} wrote nothing for {timeout} s")
            for key, _ in events:
                try:
                    chunk = os.read(key.fd, 65536)
                except OSError:  # a terminal whose last writer has gone
                    chunk = b""
                if chunk:
                    got[key.data].append(chunk)
                else:
                    sel.unregister(key.fd)
                    os.close(key.fd)
                    open_ends -= 1
    code = proc.wait(timeout)
    return code, b"".join(got["stdout"]), b"".join(got["stderr"])


# Bytes a terminal obeys: C0 controls but TAB and LF, DEL, C1 controls and the
# bidirectional embeddings, overrides and isolates in UTF-8.
TERMINAL_CONTROLS = re.compile(rb"[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]|\xe2\x80[\xaa-\xae]|\xe2\x81[\xa6-\xa9]")


def shows_no_control(data):
    """True when `data` is UTF-8 and holds nothing a terminal would obey."""
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return TERMINAL_CONTROLS.search(data) is None


def without_own_styles(data):
    """`data` without the styles the tool itself puts on help and errors."""
    return re.sub(rb"\x1b\[(?:0|1|4|31|32|33)m", b"", data)


# Statuses around the server-error class, and whether each is a server error:
# 500 to 599 only; 600 and above belong to no HTTP status class.
SERVER_ERROR_STATUSES = [(499, False), (500, True), (503, True), (599, True), (600, False)]


def audit_json(target, *extra, **kw):
    """`korvex audit TARGET --format json`: (code, report or None, stderr text)."""
    code, out, err = run_korvex(["audit", target, "--format", "json", *extra], **kw)
    report = json.loads(out) if code in (0, 1) else None
    return code, report, err.decode()


# ---------------------------------------------------------------- servers


@dataclass
class Request:
    method: str
    target: str
    version: str
    headers: list  # (name, value) in the order sent
    alpn: str | None = None

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


@dataclass
class Reply:
    status: int = 200
    reason: str = "OK"
    headers: list = field(default_factory=list)
    body: bytes = b""
    content_length: bool = True


class Stall:
    """Accept the request and never answer: held until the server closes,
    so a stalled request outlasts any wait of the test's."""


class Close:
    """Close the connection without answering."""


class Endless:
    """A 200 answer whose body never ends."""


class Server:
    """A loopback HTTP/1.1 server on port 0. `handler(request)` returns a
    Reply, Stall, Close or Endless. Every request is recorded."""

    def __init__(self, handler, tls=None, host="127.0.0.1"):
        self.handler = handler
        self.tls = tls
        self.requests = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.stop = threading.Event()
        # The connections being served and their threads, ended by `close`.
        self._lock = threading.Lock()
        self._conns = set()
        self._workers = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def origin(self, host="127.0.0.1"):
        scheme = "https" if self.tls else "http"
        return f"{scheme}://{host}:{self.port}"

    def close(self):
        """Ends the accepting thread, and only then releases the listening
        socket. Closed under a thread blocked in accept(), the socket would
        go on listening with nobody behind it, and its number would go to the
        next socket the process opens: a signal that interrupts the accept
        restarts it on that number, and the old thread takes a connection
        meant for another server. Shut down, the socket wakes the thread."""
        if self.stop.is_set():
            return
        self.stop.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join()
        self.sock.close()
        # Connections still open end too (a stalled answer, an endless body),
        # so that no thread of this server outlives it.
        with self._lock:
            for conn in self._conns:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            workers = list(self._workers)
        for worker in workers:
            worker.join(30)

    def _accept(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            worker = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            with self._lock:
                self._workers = [w for w in self._workers if w.is_alive()]
                self._workers.append(worker)
                self._conns.add(conn)
            worker.start()

    def _own(self, old, new):
        """`new` now holds the connection `old` held."""
        with self._lock:
            self._conns.discard(old)
            if new is not None:
                self._conns.add(new)

    def _serve(self, conn):
        try:
            alpn = None
            conn.settimeout(30)
            if self.tls:
                raw = conn
                conn = self.tls.wrap_socket(raw, server_side=True)
                self._own(raw, conn)
                alpn = conn.selected_alpn_protocol()
            data = read_head(conn)
            if data is None:
                return
            head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
            method, target, version = head[0].split(" ", 2)
            headers = [tuple(p.strip() for p in line.split(":", 1)) for line in head[1:] if ":" in line]
            request = Request(method, target, version, headers, alpn)
            self.requests.append(request)
            answer = self.handler(request)
            if isinstance(answer, Stall):
                self.stop.wait()
                return
            if isinstance(answer, Close):
                return
            if isinstance(answer, Endless):
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n")
                block = b"Disallow: /x\n" * 5000
                while not self.stop.is_set():
                    conn.sendall(block)
                return
            lines = [f"HTTP/1.1 {answer.status} {answer.reason}"]
            for k, v in answer.headers:
                lines.append(f"{k}: {v}")
            if answer.content_length:
                lines.append(f"Content-Length: {len(answer.body)}")
            lines.append("Connection: close")
            conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + answer.body)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            # Out of the set before the close: `close` never shuts down a
            # number that another socket may have taken meanwhile.
            self._own(conn, None)
            try:
                conn.close()
            except OSError:
                pass


def read_head(conn):
    """What a client sent up to the end of its request's header, and
    perhaps some of the body after it; None when it closed before."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    return data


def text_reply(text, status=200, reason="OK", content_type="text/plain", headers=()):
    body = text.encode() if isinstance(text, str) else text
    return Reply(status, reason, [("Content-Type", content_type), *headers], body)


def redirect_to(location, status=302):
    return Reply(status, "Found", [("Location", location)], b"")


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# ---------------------------------------------------------------- another user

# The user the tests act as where a file or a link must be another user's.
NOBODY = 65534


def as_user(uid, act):
    """Runs `act()` in a forked child as `uid`."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            act()
            code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


def run_as(uid, args, notice=None, before=None):
    """`korvex ARGS` through run_cli in a forked child, as `uid` (None: as
    this process); `notice` = (folder, DN_* events) has the kernel send the
    child SIGTERM once the folder changes so; `before()`, when given, runs in
    the child just before the command. Returns (code, standard error)."""
    import traceback

    import korvex

    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 99
        try:
            os.close(r)
            os.dup2(w, 2)
            if uid is not None:
                os.setgroups([])
                os.setgid(uid)
                os.setuid(uid)
            if notice:
                # The child's own disposition of the signal, whatever this
                # process has: the default action.
                signal.signal(signal.SIGTERM, signal.SIG_DFL)
                fd = os.open(notice[0], os.O_RDONLY | os.O_DIRECTORY)
                fcntl.fcntl(fd, fcntl.F_SETSIG, signal.SIGTERM)
                fcntl.fcntl(fd, fcntl.F_NOTIFY, notice[1])
            if before is not None:
                before()
            code = korvex.run_cli(["korvex", *args])
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(code)
    os.close(w)
    with os.fdopen(r, "rb") as err:
        said = err.read().decode()
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), said
