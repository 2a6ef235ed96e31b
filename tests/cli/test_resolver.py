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

from cli_support import catches, child_env, output_within, reaped, under_address_limit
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


def start_stalled(tmp_path, *args, address_limit_kib=None):
    conf = tmp_path / "resolv.conf"
    conf.write_text(RESOLV_CONF)
    command = ["unshare", "--net", "--mount", "--", sys.executable, "-c", ENTER, str(conf), *args]
    if address_limit_kib is not None:
        command = under_address_limit(address_limit_kib, command)
    return subprocess.Popen(command, env=child_env(), cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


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
    out, err = output_within(proc, 2, "still running 2 s after SIGINT")
    assert (proc.returncode, out, err.decode()) == (130, b"", "korvex: stopped by SIGINT\n")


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
    out, err = output_within(proc, 8 - (time.monotonic() - started), "still running 8 s after it started")
    code, err = proc.returncode, err.decode()
    if command == "audit":
        assert (code, out) == (2, b""), err
        assert err.startswith(f"korvex: could not reach {STALLED}/robots.txt: "), err
    else:
        assert code == 0, err
        assert err.endswith("(0 fetched, 3 unreachable)\n"), err


def test_stalled_lookups_are_bounded(namespace, tmp_path):
    """300 names behind a resolver that never answers, each given up after a
    second: the lookups left running never outnumber the workers, so the
    threads stay few and a cap of 2 GB on the address space is room enough.
    Every domain is unreachable, none lost to a shortage here."""
    listing = tmp_path / "list.txt"
    listing.write_text("".join(f"stall{i}.example.test\n" for i in range(300)))
    census = tmp_path / "census.jsonl.gz"
    proc = start_stalled(tmp_path, "crawl", "-i", str(listing), "-o", str(census), "--timeout", "1",
                         address_limit_kib=2 << 20)
    most = 0
    with reaped(proc):
        while proc.poll() is None:
            try:
                status = Path(f"/proc/{proc.pid}/status").read_text()
            except (FileNotFoundError, ProcessLookupError):
                break
            most = max(most, int(re.search(r"^Threads:\s*(\d+)$", status, re.M).group(1)))
            time.sleep(0.01)
        out, err = proc.communicate(timeout=300)
    err = err.decode()
    assert proc.returncode == 0, err
    assert err.endswith(f"wrote {census} (0 fetched, 300 unreachable)\n"), err[-2000:]
    # The main thread, 32 workers and at most as many lookups.
    assert 32 < most <= 1 + 32 + 32, most
