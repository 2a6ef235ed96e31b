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

from cli_support import bytes_unread, catches, reaped, signal_and_wait, wait_for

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
    with reaped(proc):
        wait_for(lambda: catches(proc.pid, signal.SIGTERM), proc, "the tool's handlers")
        if waiting:
            wait_for(lambda: waiting(proc), proc, "the wait")
        else:
            time.sleep(0.5)  # into the open or the read of the FIFO, which nothing ends
        written = bytes_unread(proc.stdout)
        out, err = signal_and_wait(proc, signum)
    assert (proc.returncode, err.decode()) == (128 + signum, f"korvex: stopped by {signal.Signals(signum).name}\n")
    # Only what the reader had not taken before the signal: nothing was
    # written after it (and for the FIFOs nothing at all).
    assert len(out) == written
    assert not waiting or written > 0


# crawl and track finish the sites in flight on a stop; before the first site
# is handed out none is, so the first signal ends their waits for the list,
# the site list and the census at once: 128 + the signal, the stop line, and
# nothing written (an old census stays whole, no new one is made).
def crawl_list_from_fifo(tmp_path):
    (tmp_path / "census.gz").write_bytes(b"old census")
    return ["crawl", "-i", str(fifo(tmp_path)), "-o", str(tmp_path / "census.gz"), "--summary",
            str(tmp_path / "summary.json")], None


def crawl_census_into_fifo(tmp_path):
    listing = tmp_path / "list.txt"
    listing.write_text("a.example\nb.example\n")
    return ["crawl", "-i", str(listing), "-o", str(fifo(tmp_path)), "--summary", str(tmp_path / "summary.json")], None


def crawl_list_from_silent_stdin(tmp_path):
    return ["crawl", "-i", "/dev/stdin", "-o", str(tmp_path / "census.gz"), "--summary",
            str(tmp_path / "summary.json")], subprocess.PIPE


def track_site_list_from_fifo(tmp_path):
    (tmp_path / "data").mkdir()
    return ["track", "-c", str(fifo(tmp_path)), "-d", str(tmp_path / "data"), "--summary-out",
            str(tmp_path / "digest.md")], None


FIRST_STOP_CASES = [
    pytest.param(crawl_list_from_fifo, id="crawl-list-fifo"),
    pytest.param(crawl_census_into_fifo, id="crawl-census-fifo"),
    pytest.param(crawl_list_from_silent_stdin, id="crawl-silent-stdin"),
    pytest.param(track_site_list_from_fifo, id="track-site-list-fifo"),
]


def files_of(tmp_path):
    return sorted((p.name, p.read_bytes() if p.is_file() else None) for p in tmp_path.rglob("*"))


# Inside a program the command is run by `run_cli`; the program prints its
# exit code. (What the program does with the signal after the command has
# ended is its own business.)
PROGRAM = (
    "import sys, korvex\n"
    "try:\n"
    "    code = korvex.run_cli(['korvex', *sys.argv[1:]])\n"
    "except KeyboardInterrupt:\n"
    "    code = 'KeyboardInterrupt'\n"
    "print('code', code, flush=True)\n"
)


@pytest.mark.parametrize("entry", ["module", "run_cli"])
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["int", "term"])
@pytest.mark.parametrize("setup", FIRST_STOP_CASES)
def test_the_first_stop_signal_ends_the_waits_before_any_site(tmp_path, setup, signum, entry):
    args, stdin = setup(tmp_path)
    before = files_of(tmp_path)
    command = [sys.executable, "-m", "korvex", *args] if entry == "module" else [sys.executable, "-c", PROGRAM, *args]
    proc = subprocess.Popen(command, cwd=tmp_path, stdin=stdin or subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    with reaped(proc):
        # Once the tool's handlers are in, the command is in its wait or
        # about to be: nothing else would end it.
        wait_for(lambda: catches(proc.pid, signal.SIGTERM), proc, "the tool's handlers")
        out, err = signal_and_wait(proc, signum)
    name = signal.Signals(signum).name
    assert err.decode() == f"korvex: stopped by {name}\n"
    if entry == "module":
        assert (proc.returncode, out) == (128 + signum, b"")
    else:
        # The command's own code, whatever the program then does with the
        # signal the command has let go.
        assert out.decode() in (f"code {128 + signum}\n", "code KeyboardInterrupt\n") or proc.returncode == -signum, (
            proc.returncode, out)
    assert files_of(tmp_path) == before
