"""The run's /etc/hosts and trust store are its own: the names a run maps and
the throw-away authorities it trusts are in its own copies, in a mount
namespace of its own, never in the machine's files, whether the run ends,
is stopped by a signal or is killed; and an authority vouches for the
loopback names only."""

import os
import selectors
import shutil
import signal
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

import machine
from cli_support import PATIENCE, WWW_NAMES, reaped
from crawl_servers import AUTHORITY_EXTENSIONS, cannot_run

HERE = Path(__file__).resolve().parent

# A run as the tests and the benchmarks make one: it makes the machine
# files its own, maps the "www." names and a name of the test's, trusts an
# authority, says so with the folder of its server certificate, then waits
# for its standard input to close.
RUN = """
import sys
sys.path.insert(0, sys.argv[2])
import machine
machine.enter_private_machine()
machine.map_www_names()
with open("/etc/hosts", "a") as hosts:
    hosts.write(f"127.0.0.1 {sys.argv[1]}\\n")
with machine.trusted_authority() as certs:
    print(certs, flush=True)
    sys.stdin.read()
"""


@pytest.fixture
def on_the_machine():
    """The machine's own files are in sight: this run made copies of its own."""
    if machine.machine_root_fd is None:
        cannot_run(f"the run has no copies of its own: {machine.why_not_private_here()}")


def vouches(bundle, cert):
    """Whether the CA bundle `bundle` vouches for the certificate `cert`."""
    return subprocess.run(["openssl", "verify", "-no-CApath", "-no-CAstore", "-CAfile", str(bundle), str(cert)],
                          capture_output=True).returncode == 0


def in_machine_namespace():
    """The command prefix that runs a command in the mount namespace this
    run was started in, the machine's, as a run beside this one would run;
    its Popen needs pass_fds=(machine.machine_namespace_fd,)."""
    return ["nsenter", f"--mount=/proc/self/fd/{machine.machine_namespace_fd}", "--"]


def devices_mounted_on_the_machine():
    """The devices (major:minor) of the mounts of the machine's namespace."""
    listed = subprocess.run([*in_machine_namespace(), "cat", "/proc/self/mountinfo"], capture_output=True,
                            text=True, timeout=PATIENCE, pass_fds=(machine.machine_namespace_fd,), check=True)
    return {line.split()[2] for line in listed.stdout.splitlines()}


def device_of(mountinfo, target):
    """The device of the mount on `target` in a mountinfo file."""
    return next(line.split()[2] for line in Path(mountinfo).read_text().splitlines() if line.split()[4] == target)


def machine_holds(certs, name, device):
    """What of a run (its authority, ca.crt, and the server certificate it
    signed, server.crt, in `certs`; the name it mapped; the device its copies
    are on) the machine's own files hold."""
    held = []
    if vouches(machine.machine_path(machine.BUNDLE), certs / "server.crt"):
        held.append("the authority, in the bundle")
    authority = (certs / "ca.crt").read_bytes().strip()
    for folder in (machine.CERTS_DIR, machine.TRUST_DIR):
        for entry in machine.machine_path(folder).glob("*"):
            try:
                if entry.is_file() and authority in entry.read_bytes():
                    held.append(f"the authority, in {entry.name}")
            except FileNotFoundError:
                pass  # gone meanwhile: the machine's own tools change these folders
    if name in machine.machine_path(machine.HOSTS).read_text():
        held.append("the name, in /etc/hosts")
    if device in devices_mounted_on_the_machine():
        held.append("the copies' mount")
    return held


def line_within(proc, what):
    """The first line the child `proc` writes; the test fails with `what`
    when it ends or takes PATIENCE seconds first."""
    with selectors.DefaultSelector() as sel:
        sel.register(proc.stdout, selectors.EVENT_READ)
        if not sel.select(PATIENCE):
            raise AssertionError(f"{what} within {PATIENCE} s")
    line = proc.stdout.readline()
    assert line, f"{what}: {proc.stderr.read()}"
    return line.strip()


@pytest.mark.parametrize("end", ["leave", "SIGTERM", "SIGKILL"])
def test_a_run_changes_no_file_of_the_machine(on_the_machine, tmp_path, end):
    """A run started from the machine's own mount namespace maps names and
    trusts an authority in its copies; the machine's files hold none of it,
    neither while it runs nor once it is gone, however it ends."""
    name = f"korvex-{uuid.uuid4().hex}.test"
    proc = subprocess.Popen([*in_machine_namespace(), sys.executable, "-c", RUN, name, str(HERE)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            pass_fds=(machine.machine_namespace_fd,))
    with reaped(proc):
        folder = Path(line_within(proc, "the run never trusted its authority"))
        # Kept here: the run's folder goes with it.
        certs = tmp_path
        for file in ("ca.crt", "server.crt"):
            shutil.copy(folder / file, certs)
        inside = Path(f"/proc/{proc.pid}/root")
        device = device_of(f"/proc/{proc.pid}/mountinfo", str(machine.CERTS_DIR))
        assert vouches(inside / machine.BUNDLE.relative_to("/"), certs / "server.crt")
        mapped = (inside / "etc/hosts").read_text()
        assert all(f"127.0.0.1 {n}" in mapped for n in [*WWW_NAMES, name]), mapped
        assert machine_holds(certs, name, device) == []
        try:
            if end == "leave":
                _, err = proc.communicate(timeout=PATIENCE)  # its standard input closed
                assert proc.returncode == 0, err
            else:
                proc.send_signal(getattr(signal, end))
                proc.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the run still going {PATIENCE} s after it was told to end") from None
        assert machine_holds(certs, name, device) == []


def test_the_runs_authorities_and_names_are_its_own(on_the_machine, test_ca, crawl_certs):
    """This run's authorities are trusted and its names mapped in its own
    copies, which its children read, and in no file of the machine."""
    assert vouches(machine.BUNDLE, crawl_certs / "server.crt")
    assert vouches(machine.BUNDLE, test_ca.folder / "server.crt")
    assert not vouches(machine.machine_path(machine.BUNDLE), crawl_certs / "server.crt")
    assert not vouches(machine.machine_path(machine.BUNDLE), test_ca.folder / "server.crt")
    child = subprocess.run(["getent", "hosts", *WWW_NAMES], capture_output=True, text=True, timeout=PATIENCE)
    assert child.returncode == 0, child
    assert {tuple(line.split()) for line in child.stdout.splitlines()} == {("127.0.0.1", n) for n in WWW_NAMES}
    assert device_of("/proc/self/mountinfo", str(machine.CERTS_DIR)) not in devices_mounted_on_the_machine()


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
