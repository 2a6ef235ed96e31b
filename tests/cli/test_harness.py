"""The tests' own machinery holds whatever else runs in the process and on
the machine: a closed test server takes no connection meant for the next
one, and the test script ends only the process groups that are still its
own."""

import contextlib
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from cli_support import PATIENCE, Server, text_reply
from crawl_servers import Hooks, Site
from machine import process_exists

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
    deadline = time.monotonic() + PATIENCE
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
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as conn:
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
                pytest.fail(f"the new server did not answer within {PATIENCE} s")
            assert answer.endswith(b"the new server"), f"answered by the closed server's thread: {answer!r}"
        assert not accepting.is_alive()
    finally:
        new.close()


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
                          capture_output=True, text=True, timeout=PATIENCE)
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
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=PATIENCE)
    name = "SIGINT" if start.endswith("$!") else "SIGTERM"
    assert proc.returncode == pytest.ExitCode.USAGE_ERROR, proc.stdout + proc.stderr
    out = proc.stdout + proc.stderr
    assert f"{name} is ignored in this process" in out and "--default-signal" in out, out
    assert " passed" not in out and " failed" not in out, out
