"""A stop signal reaches every wait of a command that stops at once: a report
written into a pipe whose reader does not read, an input file that is a FIFO
no writer has opened, and an --out FIFO no reader has opened (their opens
included). Real children, real FIFOs and pipes, real signals: each ends
within moments with the stop line and 128 + the signal, and writes nothing
after the stop."""

import fcntl
import os
import signal
import subprocess
import sys
import time

import pytest

from cli_support import bytes_unread, catches, signal_and_wait, wait_for

ROBOTS = "User-agent: *\nDisallow: /private\n"


def full(pipe):
    """Whether a pipe holds as much as it can: its writer waits on its reader."""
    return bytes_unread(pipe) >= fcntl.fcntl(pipe.fileno(), fcntl.F_GETPIPE_SZ)


def report_into_unread_pipe(tmp_path):
    # A JSON report of some megabytes: far more than a pipe holds.
    robots = tmp_path / "robots.txt"
    robots.write_text("User-agent: *\n" + "".join(f"Disallow: /section-{i}/page-{i}.html\n" for i in range(5000)))
    return ["audit", str(robots), "--format", "json"], lambda proc: full(proc.stdout)


def fifo(tmp_path):
    path = tmp_path / "robots.fifo"
    os.mkfifo(path)
    return path


def audit_of_fifo(tmp_path):
    return ["audit", str(fifo(tmp_path))], None


def diff_of_fifo(tmp_path):
    other = tmp_path / "other.txt"
    other.write_text(ROBOTS)
    return ["diff", str(fifo(tmp_path)), str(other)], None


def report_into_fifo_without_reader(tmp_path):
    robots = tmp_path / "robots.txt"
    robots.write_text(ROBOTS)
    return ["audit", str(robots), "--format", "json", "--out", str(fifo(tmp_path))], None


CASES = [
    pytest.param(report_into_unread_pipe, signal.SIGTERM, id="report-into-unread-pipe"),
    pytest.param(audit_of_fifo, signal.SIGTERM, id="audit-fifo-without-writer"),
    pytest.param(diff_of_fifo, signal.SIGINT, id="diff-fifo-without-writer"),
    pytest.param(report_into_fifo_without_reader, signal.SIGTERM, id="out-fifo-without-reader"),
]


@pytest.mark.parametrize("setup,signum", CASES)
def test_a_stop_signal_ends_every_wait(tmp_path, setup, signum):
    args, waiting = setup(tmp_path)
    proc = subprocess.Popen([sys.executable, "-m", "korvex", *args], cwd=tmp_path, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for(lambda: catches(proc.pid, signal.SIGTERM), proc, "the tool's handlers")
        if waiting:
            wait_for(lambda: waiting(proc), proc, "the wait")
        else:
            time.sleep(0.5)  # into the open or the read of the FIFO, which nothing ends
        written = bytes_unread(proc.stdout)
        out, err = signal_and_wait(proc, signum)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate()
    assert (proc.returncode, err.decode()) == (128 + signum, f"korvex: stopped by {signal.Signals(signum).name}\n")
    # Only what the reader had not taken before the signal: nothing was
    # written after it (and for the FIFOs nothing at all).
    assert len(out) == written
    assert not waiting or written > 0
