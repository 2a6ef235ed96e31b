"""A name lookup that never answers: in a network namespace of its own the
tool is given a resolver on 127.0.0.1:53 that takes every query and answers
none. Ctrl-C ends an audit within moments, and `--timeout` bounds every
request, its lookup included, whatever the resolver's own patience."""

import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from cli_support import NO_PROXY_ENV
from crawl_servers import cannot_run

# Runs inside the namespace: brings the loopback interface up, opens a
# resolver that never answers (queries wait unread in its UDP socket, and TCP
# connections in its backlog), puts a resolv.conf that names it in place of
# the machine's (in this mount namespace only), then becomes the tool. The
# resolver's sockets stay open in the tool's process, so nothing refuses.
ENTER = r"""
import fcntl, os, socket, struct, subprocess, sys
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
subprocess.run(["mount", "--bind", sys.argv[1], "/etc/resolv.conf"], check=True)
os.execv(sys.executable, [sys.executable, "-m", "korvex", *sys.argv[2:]])
"""

# The resolver's own limits are far beyond the tool's: each lookup would
# take a minute on its own.
RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n"

STALLED = "https://stall.example.test"


@pytest.fixture(scope="module")
def namespace():
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        cannot_run("unshare and mount are needed for a network namespace")
    made = subprocess.run(["unshare", "--net", "--mount", "--", "true"], capture_output=True)
    if made.returncode != 0:
        cannot_run(f"cannot make a network namespace: {made.stderr.decode().strip()}")


def catches(pid, signum):
    status = Path(f"/proc/{pid}/status").read_text()
    mask = int(re.search(r"^SigCgt:\s*([0-9a-f]+)$", status, re.M).group(1), 16)
    return bool(mask >> (signum - 1) & 1)


def start_stalled(tmp_path, *args):
    conf = tmp_path / "resolv.conf"
    conf.write_text(RESOLV_CONF)
    env = {k: v for k, v in __import__("os").environ.items() if k not in ("NO_PROXY", "no_proxy")}
    env.update(NO_PROXY_ENV)
    return subprocess.Popen(["unshare", "--net", "--mount", "--", sys.executable, "-c", ENTER, str(conf), *args],
                            env=env, cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def finish(proc, seconds):
    """Waits up to `seconds` for the process; returns (code, stdout, stderr),
    or None when it was still running (it is killed then)."""
    try:
        out, err = proc.communicate(timeout=seconds)
        return proc.returncode, out, err.decode()
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return None


def test_ctrl_c_ends_a_stalled_lookup(namespace, tmp_path):
    proc = start_stalled(tmp_path, "audit", STALLED, "--timeout", "60")
    # SIGTERM is left alone by the interpreter: once it is caught, the tool's
    # handlers are in and the lookup is under way.
    deadline = time.monotonic() + 60
    while not catches(proc.pid, signal.SIGTERM):
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, "the tool never started"
        time.sleep(0.005)
    time.sleep(1)
    proc.send_signal(signal.SIGINT)
    ended = finish(proc, 2)
    assert ended is not None, "still running 2 s after SIGINT"
    assert ended == (130, b"", "korvex: stopped by SIGINT\n")


@pytest.mark.parametrize("command", ["audit", "crawl"])
def test_the_time_limit_bounds_a_stalled_lookup(namespace, tmp_path, command):
    # Each name is tried twice (the "www." retry), two seconds each.
    if command == "audit":
        args = ["audit", STALLED, "--timeout", "2"]
    else:
        listing = tmp_path / "list.txt"
        listing.write_text("".join(f"stall{i}.example.test\n" for i in range(3)))
        args = ["crawl", "-i", str(listing), "-o", str(tmp_path / "census.jsonl.gz"), "--concurrency", "3",
                "--timeout", "2"]
    started = time.monotonic()
    proc = start_stalled(tmp_path, *args)
    ended = finish(proc, 8 - (time.monotonic() - started))
    assert ended is not None, "still running 8 s after it started"
    code, out, err = ended
    if command == "audit":
        assert (code, out) == (2, b""), err
        assert err.startswith(f"korvex: could not reach {STALLED}/robots.txt: "), err
    else:
        assert code == 0, err
        assert err.endswith("(0 fetched, 3 unreachable)\n"), err
