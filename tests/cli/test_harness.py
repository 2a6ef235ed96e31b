"""The tests' own machinery holds whatever else runs in the process and on
the machine: a closed test server takes no connection meant for the next
one, the /etc/hosts lines of runs side by side are each run's own, and the
test script ends only the process groups that are still its own."""

import contextlib
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from cli_support import Server, text_reply
from crawl_servers import Hooks, Site
from machine import map_www_names, process_exists, unmap_www_names

HERE = Path(__file__).resolve().parent


# ---------------------------------------------------------------- servers


@pytest.fixture
def restarting_usr1():
    """SIGUSR1 caught with SA_RESTART, as a child's SIGCHLD may be caught
    in a test process: a system call it interrupts starts again with the
    same arguments, descriptor number included."""
    previous = signal.signal(signal.SIGUSR1, lambda signum, frame: None)
    signal.siginterrupt(signal.SIGUSR1, False)
    yield
    signal.signal(signal.SIGUSR1, previous)


def waiting_on(thread, fd):
    """Waits until `thread` is blocked in a system call on descriptor `fd`."""
    state = Path(f"/proc/self/task/{thread.native_id}/syscall")
    deadline = time.monotonic() + 30
    while state.read_text().split()[1:2] != [hex(fd)]:
        assert time.monotonic() < deadline, f"the thread never waited on descriptor {fd}: {state.read_text()}"
        time.sleep(0.01)


def plain_server(request):
    server = Server(lambda req: text_reply("the closed server"))
    waiting_on(server.thread, server.sock.fileno())
    return server, server.sock, server.thread


def site(request):
    server = Site(request.getfixturevalue("crawl_certs"))
    return server, server.server.socket, server.server.thread


def hooks(request):
    server = Hooks()
    return server, server.server.socket, server.server.thread


def server_numbered(number):
    """A new plain server whose listening socket has descriptor `number`."""
    spare = []
    try:
        while True:
            server = Server(lambda req: text_reply("the new server"))
            if server.sock.fileno() == number:
                return server
            spare.append(server)
            assert server.sock.fileno() < number, "another socket took the closed server's number"
    finally:
        for s in spare:
            s.close()


def fetch(port):
    with socket.create_connection(("127.0.0.1", port), timeout=1) as conn:
        conn.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        answer = b""
        while chunk := conn.recv(65536):
            answer += chunk
    return answer


@pytest.mark.parametrize("make", [plain_server, site, hooks], ids=["server", "site", "hooks"])
def test_a_closed_server_takes_no_connection_meant_for_the_next(request, restarting_usr1, make):
    old, listening, accepting = make(request)
    number = listening.fileno()
    old.close()
    new = server_numbered(number)
    try:
        if accepting.is_alive():
            with contextlib.suppress(ProcessLookupError):
                signal.pthread_kill(accepting.ident, signal.SIGUSR1)
        # Each connection goes to whichever thread waits on the socket: more
        # than one, so that an old thread waiting there would get one.
        for _ in range(4):
            try:
                answer = fetch(new.port)
            except TimeoutError:
                pytest.fail("the new server did not answer within a second")
            assert answer.endswith(b"the new server"), f"answered by the closed server's thread: {answer!r}"
        assert not accepting.is_alive()
    finally:
        new.close()


# ---------------------------------------------------------------- /etc/hosts


def gone_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def test_a_run_takes_out_its_own_hosts_lines_only(tmp_path):
    """A run finds its lines by its whole mark: the run of pid 123 leaves
    those of pid 1234 and a line that only mentions it; what else is in the
    file stays byte for byte; the lines of a run that is gone go."""
    live = os.getpid()
    own = live // 10  # its number is the start of the live run's
    head = (b"127.0.0.1 localhost\n"
            b"::1 ip6-localhost\tip6-loopback   # spaced\r\n"
            + f"127.0.0.1 www.localhost # korvex cli tests {live}\n".encode()
            + f"10.0.0.1 host # korvex cli tests {own} and more\n".encode())
    tail = b"10.0.0.2 last-without-newline"
    hosts = tmp_path / "hosts"
    hosts.write_bytes(head + f"127.0.0.1 www.localhost # korvex cli tests {gone_pid()}\n".encode() + tail)
    map_www_names(own, hosts)
    mapped = hosts.read_bytes()
    assert mapped.startswith(head + tail + b"\n"), mapped
    assert mapped.count(f"# korvex cli tests {own}\n".encode()) == 3, mapped
    unmap_www_names(own, hosts)
    assert hosts.read_bytes() == head + tail + b"\n"


# Maps and unmaps its names ROUNDS times, and says whenever its own lines
# were not all there after it mapped them. It looks under the hosts lock, as
# the other run's edits do: between the in-place write of a shorter text and
# its truncation a reader without the lock may see a line twice, which is
# not what this asks.
MAP_AND_UNMAP = """
import os, sys
from pathlib import Path
from machine import HOSTS_LOCK, exclusive_lock, map_www_names, unmap_www_names
path, rounds = Path(sys.argv[1]), int(sys.argv[2])
mark = f"# korvex cli tests {os.getpid()}\\n".encode()
for _ in range(rounds):
    map_www_names(path=path)
    with exclusive_lock(HOSTS_LOCK):
        if path.read_bytes().count(mark) != 3:
            print("lost", flush=True)
    unmap_www_names(path=path)
"""


def test_runs_side_by_side_keep_each_others_hosts_lines(tmp_path):
    hosts = tmp_path / "hosts"
    original = f"127.0.0.1 localhost\n127.0.0.1 www.localhost # korvex cli tests {os.getpid()}\n".encode()
    hosts.write_bytes(original)
    runs = [subprocess.Popen([sys.executable, "-c", MAP_AND_UNMAP, str(hosts), "300"], cwd=HERE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    for run in runs:
        out, err = run.communicate(timeout=120)
        assert (run.returncode, out) == (0, ""), err
    assert hosts.read_bytes() == original


# ---------------------------------------------------------------- scripts/lib.sh

# Starts a job that ends at once and is never waited for, and one that runs
# on; ends the jobs once bash has reaped the first. Every signal jobs_end
# sends is written to the log.
ENDS_JOBS = """
. scripts/lib.sh
kill() { [ "$1" = -0 ] || echo "$*" >>"$LOG"; builtin kill "$@"; }
job_start true
ended=$JOB
job_start sleep 600
running=$JOB
while [ -e /proc/$ended ]; do /bin/sleep 0.1; done
jobs_end
echo "$ended $running"
"""


def test_jobs_end_signals_only_the_groups_still_its_own(tmp_path):
    """The id of a job bash has reaped may be another process group's by
    now: it is never signalled; the job still running is ended."""
    log = tmp_path / "signals"
    log.touch()
    proc = subprocess.run(["bash", "-c", ENDS_JOBS], cwd=HERE.parents[1], env={**os.environ, "LOG": str(log)},
                          capture_output=True, text=True, timeout=60)
    ended, running = proc.stdout.split()
    assert log.read_text() == f"-TERM -- -{running}\n", proc.stderr
    assert not process_exists(int(running))


# ---------------------------------------------------------------- signals ignored at start


@pytest.mark.parametrize("start", [
    "python -m pytest \"$@\" & wait $!",  # a script's background job: SIGINT ignored
    "trap '' TERM; python -m pytest \"$@\"",
], ids=["background", "sigterm-ignored"])
def test_a_run_that_cannot_stop_the_tool_says_so_at_once(start):
    """Started with SIGINT or SIGTERM ignored, which every process it starts
    would inherit, the run stops before any test with the cause and the
    mend, instead of failing each test that stops the tool with it."""
    proc = subprocess.run(["bash", "-c", start.replace("python", sys.executable), "run",
                           "-p", "no:cacheprovider", str(HERE / "test_signals.py")],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    name = "SIGINT" if start.endswith("$!") else "SIGTERM"
    assert proc.returncode == pytest.ExitCode.USAGE_ERROR, proc.stdout + proc.stderr
    out = proc.stdout + proc.stderr
    assert f"{name} is ignored in this process" in out and "--default-signal" in out, out
    assert " passed" not in out and " failed" not in out, out
