"""The throw-away authority the HTTPS tests trust stays throw-away: it vouches
for the loopback names only, and leaves nothing behind in the system store,
neither its file nor its links in /etc/ssl/certs, whether its run ends, is
stopped by a signal or was killed before it could clean up."""

import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from cli_support import WWW_NAMES
from crawl_servers import AUTHORITY_EXTENSIONS, TRUST_DIR, can_trust_authorities, cannot_run

HERE = Path(__file__).resolve().parent
CERTS = Path("/etc/ssl/certs")

# Trusts an authority, says so with its pid, then waits for its standard
# input to close.
ENTER_AND_WAIT = """
import os, sys, crawl_servers
with crawl_servers.trusted_authority():
    print(os.getpid(), flush=True)
    sys.stdin.read()
"""


@pytest.fixture
def trust_store():
    if not can_trust_authorities():
        cannot_run("trusting a test CA needs root and update-ca-certificates")


def left_in_store(pid):
    """The store's entries of the authority of run `pid`: its file, its link
    and its hash link; those of run 1234 are not run 123's."""
    ours = re.compile(rf"korvex-crawl-tests-{pid}\.(?:crt|pem)")
    return [entry.name for entry in [*CERTS.iterdir(), *TRUST_DIR.iterdir()]
            if ours.fullmatch(entry.name) or (entry.is_symlink() and ours.fullmatch(Path(os.readlink(entry)).name))]


def enter(**kw):
    """A process of its own: the authority is named after its pid, so the
    session's own authority is not the one taken out."""
    child = subprocess.Popen([sys.executable, "-c", ENTER_AND_WAIT], cwd=HERE, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    pid = int(child.stdout.readline())
    assert left_in_store(pid) != []
    return child, pid


@pytest.mark.parametrize("end", ["leave", "SIGTERM", "SIGHUP"])
def test_authority_leaves_nothing_behind(trust_store, end):
    child, pid = enter()
    if end == "leave":
        child.stdin.close()
    else:
        child.send_signal(getattr(signal, end))
    child.wait(60)
    assert left_in_store(pid) == [], child.stderr.read()


def test_authority_left_by_a_killed_run_goes_at_the_next(trust_store):
    killed, killed_pid = enter()
    killed.kill()
    killed.wait(60)
    assert left_in_store(killed_pid) != []
    # A run still going keeps its authority.
    live, live_pid = enter()
    try:
        after, after_pid = enter()
        after.stdin.close()
        after.wait(60)
        assert left_in_store(killed_pid) == []
        assert left_in_store(live_pid) != []
    finally:
        live.stdin.close()
        live.wait(60)
    assert left_in_store(live_pid) == []


@pytest.mark.parametrize("names,accepted", [
    (["DNS:localhost", "DNS:*.test.localhost", "IP:127.0.0.1", "IP:::1"]
     + [f"DNS:{name}" for name in WWW_NAMES], True),
    (["DNS:example.com"], False),
    (["DNS:localhost.example.com"], False),
    (["DNS:localhost", "DNS:example.com"], False),
    (["IP:10.0.0.1"], False),
    (["IP:127.0.0.2"], False),
])
def test_authority_vouches_for_the_loopback_names_only(tmp_path, names, accepted):
    def openssl(*args):
        return subprocess.run(["openssl", *args], cwd=tmp_path, capture_output=True, text=True)

    assert openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=ca",
                   *AUTHORITY_EXTENSIONS).returncode == 0
    (tmp_path / "ext.cnf").write_text(f"subjectAltName={','.join(names)}\nbasicConstraints=CA:FALSE\n")
    assert openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "s.key",
                   "-out", "s.csr", "-subj", "/CN=localhost").returncode == 0
    assert openssl("x509", "-req", "-in", "s.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                   "-out", "s.crt", "-days", "2", "-extfile", "ext.cnf").returncode == 0
    verified = openssl("verify", "-CAfile", "ca.crt", "s.crt")
    assert (verified.returncode == 0) == accepted, verified.stdout + verified.stderr


# Trusts an authority of its own ROUNDS times; each time, while it is
# trusted, says whether the store's bundle vouches for its server and for
# the witness certificate, and once it is not, whether the bundle still
# vouches for its server. One line per round: "True True False" when all
# is as it should be.
CYCLES = """
import shutil, subprocess, sys
from pathlib import Path
import machine
rounds, witness, keep = int(sys.argv[1]), sys.argv[2], Path(sys.argv[3])
def vouches(cert):
    return subprocess.run(["openssl", "verify", "-no-CApath", "-no-CAstore", "-CAfile", str(machine.BUNDLE), str(cert)],
                          capture_output=True).returncode == 0
for round in range(rounds):
    with machine.trusted_authority() as certs:
        server = shutil.copy(certs / "server.crt", keep / f"{round}.crt")
        inside = vouches(server), vouches(witness)
    print(*inside, vouches(server), flush=True)
"""


def test_runs_side_by_side_leave_each_others_authority_in_place(trust_store, crawl_certs, tmp_path):
    """Two processes trust an authority and take it out again, twice each,
    at the same time: each is in the bundle while it is trusted and out once
    it is not, and the authority of this run stays in throughout."""
    runs = []
    try:
        for n in range(2):
            (tmp_path / str(n)).mkdir()
            runs.append(subprocess.Popen([sys.executable, "-c", CYCLES, "2", str(crawl_certs / "server.crt"),
                                          str(tmp_path / str(n))], cwd=HERE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True))
        for run in runs:
            out, err = run.communicate(timeout=300)
            assert (run.returncode, out) == (0, "True True False\n" * 2), err
            assert left_in_store(run.pid) == []
    finally:
        for run in runs:
            if run.poll() is None:
                run.terminate()  # it takes its authority out on the way
                run.wait(60)
