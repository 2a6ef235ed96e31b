"""Paths that name one of the process's own descriptors (/dev/stdout,
/dev/stderr, /dev/fd/N, /proc/self/fd/N, /dev/stdin): the tool reads and
writes through the descriptor it was given, where it stands. A file opened
to append keeps what it held, a file the shell has written to keeps what
came before, and a socket (the system journal's standard output) is written
like a pipe: nothing is reopened, truncated or renamed over."""

import json
import os
import socket
import subprocess
import sys

import pytest

from cli_support import PATIENCE, SAMPLE, child_env

EARLIER = b"".join(b"line %d of an earlier build\n" % i for i in range(100))

# (the path given to --out, the descriptor it names)
TARGETS = [("/dev/stdout", 1), ("/proc/self/fd/1", 1), ("/dev/fd/1", 1), ("/dev/stderr", 2), ("/dev/fd/3", 3),
           ("/proc/self/fd/3", 3)]


def korvex(*args):
    return [sys.executable, "-m", "korvex", *args]


def report_of(data):
    """The JSON report that `data` holds, whole and alone."""
    report = json.loads(data)
    assert "summary" in report and "groups" in report
    return report


def launch(args, fd, stream):
    """Starts the tool with the descriptor `stream` as its descriptor `fd`."""
    kwargs = dict(env=child_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if fd == 1:
        kwargs["stdout"] = stream
    elif fd == 2:
        kwargs["stderr"] = stream
    else:
        # Put in place as the shell's `3>>file` would.
        kwargs["pass_fds"] = (fd,)
        kwargs["preexec_fn"] = lambda: os.dup2(stream, fd)
    return subprocess.Popen(args, **kwargs)


@pytest.mark.parametrize("path,fd", TARGETS, ids=[p for p, _ in TARGETS])
def test_out_to_an_appended_file_keeps_what_it_held(tmp_path, path, fd):
    log = tmp_path / "build.log"
    log.write_bytes(EARLIER)
    with open(log, "ab") as appended:
        proc = launch(korvex("audit", str(SAMPLE), "--format", "json", "--out", path), fd, appended.fileno())
        assert proc.wait(timeout=PATIENCE) == 0
    data = log.read_bytes()
    assert data.startswith(EARLIER)
    report_of(data[len(EARLIER):])


@pytest.mark.parametrize("path,fd", TARGETS, ids=[p for p, _ in TARGETS])
def test_out_to_a_socket(tmp_path, path, fd):
    ours, theirs = socket.socketpair()
    with ours:
        with theirs:
            proc = launch(korvex("audit", str(SAMPLE), "--format", "json", "--out", path), fd, theirs.fileno())
        got = b""
        while chunk := ours.recv(65536):
            got += chunk
    assert proc.wait(timeout=PATIENCE) == 0
    report_of(got)


def test_out_to_standard_output_between_the_shells_lines(tmp_path):
    # Not appended: the shell's own writes move the one position everybody
    # shares, and the report goes where they left it.
    out = tmp_path / "out.txt"
    script = 'echo HEADER; "$@" --out /dev/stdout; echo FOOTER'
    subprocess.run(["sh", "-c", script, "sh", *korvex("audit", str(SAMPLE), "--format", "json")],
                   stdout=out.open("wb"), env=child_env(), check=True, timeout=PATIENCE)
    data = out.read_bytes()
    assert data.startswith(b"HEADER\n") and data.endswith(b"}\nFOOTER\n")
    report_of(data[len(b"HEADER\n"):-len(b"FOOTER\n")])


def test_dev_stdin_is_read_from_a_socket_where_it_stands(tmp_path):
    ours, theirs = socket.socketpair()
    with ours:
        with theirs:
            proc = subprocess.Popen(korvex("audit", "/dev/stdin", "--format", "json"), env=child_env(), stdin=theirs,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ours.sendall(b"User-agent: *\nDisallow: /private\n")
        ours.shutdown(socket.SHUT_WR)
        out, err = proc.communicate(timeout=PATIENCE)
    assert proc.returncode == 0, err.decode()
    report_of(out)


def test_a_census_to_standard_output_appended_keeps_what_it_held(tmp_path):
    # `crawl -o /dev/stdout >> census.gz`: the new run's gzip member follows
    # the earlier bytes (a later reader reads both members), which are
    # neither emptied nor overwritten from the start.
    from cli_support import closed_port
    import gzip
    listing = tmp_path / "domains.txt"
    listing.write_text(f"gone.test.localhost:{closed_port()}\n")
    census = tmp_path / "census.gz"
    census.write_bytes(gzip.compress(b'{"earlier": true}\n'))
    with open(census, "ab") as appended:
        done = subprocess.run(korvex("crawl", "-i", str(listing), "-o", "/dev/stdout", "--timeout", "5"),
                              stdin=subprocess.DEVNULL, stdout=appended, stderr=subprocess.PIPE, env=child_env(),
                              timeout=PATIENCE)
    assert done.returncode == 0, done.stderr
    lines = gzip.decompress(census.read_bytes()).decode().splitlines()
    assert lines[0] == '{"earlier": true}' and len(lines) == 2 and '"gone.test.localhost:' in lines[1]
