"""Fixtures of the command-line tests: loopback servers, a throw-away
certificate authority trusted only in the run's own copy of the trust store,
and the "www." names the fetch retries mapped in the run's own /etc/hosts."""

import shutil
import signal
import ssl
import subprocess
import tempfile
from pathlib import Path

import pytest

from cli_support import Server
from crawl_servers import (AUTHORITY_EXTENSIONS, Hooks, Site, can_trust_authorities, cannot_run, trusted_authority,
                           trusted_in_store)
from machine import inside_private_machine, make_authority, map_www_names, why_not_private_here


def pytest_configure(config):
    """The tool keeps a signal that was ignored when it started ignored, and
    it inherits that from this process: with SIGINT or SIGTERM ignored here,
    every test that stops the tool with it could only fail. A non-interactive
    shell ignores SIGINT in what it starts in the background (`pytest &` in
    a script). Say so, and how to mend it, before any test runs."""
    for signum in (signal.SIGINT, signal.SIGTERM):
        if signal.getsignal(signum) == signal.SIG_IGN:
            name = signal.Signals(signum).name
            pytest.exit(
                f"{name} is ignored in this process, as a non-interactive shell does for a command it starts in "
                f"the background (`pytest &`), and the tool started by the tests would inherit that: the tests "
                f"that stop it with {name} cannot run. Start the tests in the foreground, or give the signal "
                f"its default action back: env --default-signal={name.removeprefix('SIG')} python -m pytest ...",
                returncode=pytest.ExitCode.USAGE_ERROR)


@pytest.fixture
def serve():
    """serve(handler, tls=None) -> a running Server, closed after the test."""
    servers = []

    def start(handler, tls=None):
        server = Server(handler, tls)
        servers.append(server)
        return server

    yield start
    for s in servers:
        s.close()


# ---------------------------------------------------------------- machine set-up


@pytest.fixture(scope="session", autouse=True)
def www_names_on_this_machine():
    """Maps the retry's "www." names to 127.0.0.1 in the run's own
    /etc/hosts (tests/conftest.py made it the run's own): the machine's is
    never edited."""
    if not inside_private_machine():
        pytest.exit("the command-line tests need /etc/hosts and the trust store as copies of their own, in a "
                    f"mount namespace of their own: {why_not_private_here()}", returncode=1)
    map_www_names()
    yield


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def _sign_odd_certificates(work):
    """Server certificates of sites that fail in ways a client must not take
    for its own: oddname.crt, whose only name is the common name "malloc
    failure", and badkey.crt, a chain whose intermediate authority carries a
    public key the TLS library cannot decode (its curve point moved off the
    curve), for the loopback and *.test.localhost names."""
    def issue(name, subject, extensions, issuer="ca"):
        """name.key and name.crt (as `out`), an EC key's certificate that
        `issuer` signed."""
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", f"{name}.key",
                 "-out", f"{name}.csr", "-subj", subject, cwd=work)
        (work / f"{name}.cnf").write_text(extensions)
        _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.crt", "-CAkey", f"{issuer}.key",
                 "-CAcreateserial", "-out", f"{name}.crt", "-days", "2", "-extfile", f"{name}.cnf", cwd=work)

    issue("oddname", "/CN=malloc failure", "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    issue("inter", "/CN=korvex test intermediate",
          "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\nsubjectKeyIdentifier=hash\n")
    issue("badkey", "/CN=localhost", "subjectAltName=DNS:localhost,DNS:*.test.localhost,IP:127.0.0.1\n"
          "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n", issuer="inter")
    # The intermediate again, its key's point one bit off the curve and
    # signed afresh: the certificate is sound, its key undecodable.
    _openssl("x509", "-in", "inter.crt", "-outform", "DER", "-out", "inter.der", cwd=work)
    der = (work / "inter.der").read_bytes()

    def element(at):
        """(start of the content, end) of the DER element at `at`."""
        size = der[at + 1]
        if size < 0x80:
            return at + 2, at + 2 + size
        count = size & 0x7F
        size = int.from_bytes(der[at + 2:at + 2 + count], "big")
        return at + 2 + count, at + 2 + count + size

    body, _ = element(0)
    tbs_start = body
    _, tbs_end = element(tbs_start)
    tbs = bytearray(der[tbs_start:tbs_end])
    point = tbs.index(b"\x03\x42\x00\x04") + 4
    tbs[point + 63] ^= 1
    (work / "inter.tbs").write_bytes(bytes(tbs))
    _openssl("dgst", "-sha256", "-sign", "ca.key", "-out", "inter.sig", "inter.tbs", cwd=work)
    signature = (work / "inter.sig").read_bytes()
    old_signature = der[-len(signature):]
    assert len(old_signature) == len(signature)  # RSA: one length
    (work / "badinter.der").write_bytes(der[:tbs_start] + bytes(tbs) + der[tbs_end:-len(signature)] + signature)
    _openssl("x509", "-inform", "DER", "-in", "badinter.der", "-out", "badinter.crt", cwd=work)
    (work / "badkey.crt").write_text((work / "badkey.crt").read_text() + (work / "badinter.crt").read_text())


@pytest.fixture(scope="session")
def test_ca():
    """A throw-away CA in the run's own trust store, and a server
    certificate it signed for the loopback names. Yields a factory of
    server-side SSL contexts."""
    if not can_trust_authorities():
        cannot_run(f"trusting a test CA needs a trust store of the run's own: {why_not_private_here()}")
    work = Path(tempfile.mkdtemp(prefix="korvex-ca-"))
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
             "-days", "2", "-subj", "/CN=korvex test CA", *AUTHORITY_EXTENSIONS, cwd=work)
    sans = "subjectAltName=DNS:localhost,DNS:www.localhost,IP:127.0.0.1,DNS:www.127.0.0.1,DNS:www.127.0.0.2"
    (work / "ext.cnf").write_text(sans + "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                                  "extendedKeyUsage=serverAuth\n")
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
             "-subj", "/CN=localhost", cwd=work)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
             "-out", "server.crt", "-days", "2", "-extfile", "ext.cnf", cwd=work)
    _sign_odd_certificates(work)
    # Nothing else is signed by it.
    (work / "ca.key").unlink()
    # The same names, signed by nobody the machine trusts.
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self.key", "-out", "self.crt",
             "-days", "2", "-subj", "/CN=localhost", "-addext", sans, cwd=work)

    def context(trusted=True, name=None):
        """The server's context: `name` picks one of the odd certificates
        ("oddname", "badkey"), `trusted` false a self-signed one."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if name == "badkey":
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")  # else the server refuses the key itself
        name = name or ("server" if trusted else "self")
        ctx.load_cert_chain(work / f"{name}.crt", work / f"{name}.key")
        # Offer HTTP/2 first: a client that asked for it would get it.
        ctx.set_alpn_protocols(["h2", "http/1.1"])
        return ctx

    context.folder = work
    try:
        with trusted_in_store(work / "ca.crt"):
            yield context
    finally:
        shutil.rmtree(work, ignore_errors=True)


@pytest.fixture(scope="session")
def crawl_certs(test_ca):
    """server.crt and server.key for *.test.localhost, signed by a second
    authority trusted for this run only."""
    with trusted_authority() as certs:
        yield certs


@pytest.fixture(scope="module")
def servers(crawl_certs):
    """A site server for *.test.localhost and a webhook receiver, for the
    tracking tests of one module."""
    site, hooks = Site(crawl_certs), Hooks()
    yield site, hooks
    site.close()
    hooks.close()


@pytest.fixture(scope="session", autouse=True)
def authorities_trusted_before_any_request(request):
    """The tool reads the trust store once per process, at its first HTTPS
    request, so every test authority is trusted before the first test runs."""
    if can_trust_authorities():
        request.getfixturevalue("crawl_certs")
    yield


@pytest.fixture(scope="session")
def namespace():
    """Network namespaces can be made here (cli_support.in_private_network)."""
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        cannot_run("unshare and mount are needed for a network namespace")
    made = subprocess.run(["unshare", "--net", "--mount", "--", "true"], capture_output=True)
    if made.returncode != 0:
        cannot_run(f"cannot make a network namespace: {made.stderr.decode().strip()}")


@pytest.fixture(scope="session")
def private_certs():
    """ca.crt, server.crt and server.key for *.korvex.test, names that exist
    only in the /etc/hosts of a network namespace made by the test
    (cli_support.in_private_network), where ca.crt is the whole CA bundle:
    trusted nowhere else."""
    work = Path(tempfile.mkdtemp(prefix="korvex-ca-"))
    extensions = [e.replace(AUTHORITY_EXTENSIONS[-1], "nameConstraints=critical,permitted;DNS:korvex.test")
                  for e in AUTHORITY_EXTENSIONS]
    try:
        make_authority(work, "korvex private network CA", ("*.korvex.test",), extensions)
        yield work
    finally:
        shutil.rmtree(work, ignore_errors=True)


@pytest.fixture
def small_catalogue(tmp_path):
    """A configuration whose catalogue holds two crawlers with a User-Agent
    and one without, so the access check makes three requests."""
    path = tmp_path / "crawlers.toml"
    path.write_text(
        '[crawlers]\n'
        'browser_ua = "TestBrowser/1.0"\n'
        '[[crawlers.list]]\nname = "Alpha"\ntokens = ["alphabot"]\ncategory = "search"\nua = "AlphaBot/2.0"\n'
        '[[crawlers.list]]\nname = "Quiet"\ntokens = ["quietbot"]\ncategory = "search"\n'
        '[[crawlers.list]]\nname = "Beta"\ntokens = ["betabot"]\ncategory = "ai-training"\nua = "BetaBot/3.1"\n'
    )
    return path
