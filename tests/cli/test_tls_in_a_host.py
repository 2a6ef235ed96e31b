"""The TLS library inside a host that set it up first (a Python program that
imported `ssl`, and one that set libcurl up too), and under configurations
of the TLS library that lack algorithms: no healthy site is recorded failing,
a site whose certificate or alert fails the handshake stays failing, plain
HTTP never needs the TLS library, and a failure the library keeps for the
life of the process says so."""

import json
import os
import re
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from cli_support import AMPLE, NO_ALGORITHMS_CONF, PATIENCE, census_records, child_env, run_korvex, text_reply

RULES = "User-agent: *\nDisallow: /private\n\nUser-agent: GPTBot\nDisallow: /\n"
SITES = 40
TRACKED = 20

# A host that set up the TLS library before korvex ("ssl": imported ssl and
# made a context, as requests and httpx do on import; "ssl+curl": libcurl
# too), then runs a crawl and a track at once in two threads under an
# address-space cap of argv[2] MiB, and prints each command's exit code.
SWEEP_HOST = textwrap.dedent(
    """
    import ctypes, resource, ssl, sys, threading
    first, mib, crawl_args, track_args = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    ssl.create_default_context()
    if first == "ssl+curl":
        ctypes.CDLL("libcurl.so.4").curl_global_init(3)
    import json, korvex
    codes = {}
    go = threading.Event()
    def run(name, args):
        go.wait()
        codes[name] = korvex.run_cli(["korvex", *json.loads(args)])
    # The host's own threads start before the cap, which is korvex's alone.
    threads = [threading.Thread(target=run, args=("crawl", crawl_args)),
               threading.Thread(target=run, args=("track", track_args))]
    for t in threads:
        t.start()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mib << 20, hard))
    go.set()
    for t in threads:
        t.join()
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print("codes", codes["crawl"], codes["track"], flush=True)
    """
)


@pytest.fixture(scope="module")
def healthy(crawl_certs):
    from crawl_servers import Site

    site = Site(crawl_certs)
    for i in range(SITES):
        site.answer(f"h{i}", 200, RULES)
    yield site
    site.close()


def sweep_run(site, work, first, mib, tag=""):
    """One host run at `mib` MiB: (the run, the census records, the track's
    standard error lines)."""
    listing = work / f"crawl-{first}-{mib}{tag}.txt"
    listing.write_text("".join(site.domain(f"h{i}") + "\n" for i in range(SITES)))
    census = work / f"census-{first}-{mib}{tag}.jsonl.gz"
    sites = work / f"sites-{first}-{mib}{tag}.json"
    sites.write_text(json.dumps([{"domain": site.domain(f"h{i}")} for i in range(TRACKED)]))
    # Every site answers, and one timed out would be blamed: a time limit no
    # healthy site reaches, however busy the machine.
    crawl = ["crawl", "-i", str(listing), "-o", str(census), "--concurrency", "16", "--timeout", AMPLE]
    track = ["track", "-c", str(sites), "-d", str(work / f"data-{first}-{mib}{tag}"), "--concurrency", "16",
             "--timeout", AMPLE]
    run = subprocess.run([sys.executable, "-c", SWEEP_HOST, first, str(mib), json.dumps(crawl), json.dumps(track)],
                         capture_output=True, text=True, timeout=PATIENCE, env=child_env(), stdin=subprocess.DEVNULL)
    return run, census_records(census)


def blamed(site, run, records):
    """What the run got wrong: healthy sites recorded failing, domains the
    crawl has no record of that it does not name, a crash."""
    err = run.stderr
    wrong = []
    if not re.fullmatch(r"codes [02] [02]\n", run.stdout) or "Fatal" in err or "Traceback" in err:
        wrong.append(("ended", run.returncode, run.stdout, err[-600:]))
    bad = [r for r in records if not r["ok"] or r["status"] != 200]
    if bad:
        wrong.append(("census blames", len(bad), bad[:2]))
    failed = [line for line in err.splitlines() if re.match(r"  \S+\s+failed: ", line)]
    if failed:
        wrong.append(("track blames", len(failed), failed[:2]))
    recorded = {r["domain"] for r in records}
    counted = re.search(r"^wrote .* unreachable(?:, (\d+) not crawled)?\)$", err, re.M)
    if counted:
        missing = [site.domain(f"h{i}") for i in range(SITES) if site.domain(f"h{i}") not in recorded]
        unnamed = [d for d in missing if f"\n  {d} not crawled: " not in err]
        if unnamed or len(missing) != int(counted[1] or 0):
            wrong.append(("unnamed", len(missing), counted[0], unnamed[:3]))
    return wrong


SWEEP_CAPS = [int(c) for c in os.environ.get("KORVEX_TLS_SWEEP_CAPS", "130,150,170,190,210,250,320,400,600").split(",")]


@pytest.mark.parametrize("first", ["ssl", "ssl+curl"])
def test_a_host_that_set_tls_up_first_blames_no_healthy_site(healthy, tmp_path, first):
    """Under address-space caps from too little to enough, a crawl and a
    track running at once in a host that set the TLS library up first (so no
    allocation of the library is counted) never record a healthy site
    failing: a failure the library raised itself is this side's unless the
    site is shown at fault, and every domain the crawl has no record of is
    named as not crawled."""
    with ThreadPoolExecutor(max_workers=2) as pool:
        runs = dict(zip(SWEEP_CAPS, pool.map(lambda mib: sweep_run(healthy, tmp_path, first, mib), SWEEP_CAPS)))
    wrong = {mib: w for mib, (run, records) in runs.items() if (w := blamed(healthy, run, records))}
    assert not wrong
    # The caps reach both ends: runs short of memory, and runs that fetched.
    assert any(run.stdout != "codes 0 0\n" for run, _ in runs.values())
    assert any(records for _, records in runs.values())


# ---------------------------------------------------------------- sites at fault, in such a host

FAULT_HOST = textwrap.dedent(
    """
    import ctypes, ssl, sys
    ssl.create_default_context()
    if sys.argv[1] == "ssl+curl":
        ctypes.CDLL("libcurl.so.4").curl_global_init(3)
    import korvex
    print("code", korvex.run_cli(["korvex", *sys.argv[2:]]), flush=True)
    """
)


def in_host(first, args, env=None):
    return subprocess.run([sys.executable, "-c", FAULT_HOST, first, *args], capture_output=True, text=True,
                          timeout=PATIENCE, env=child_env(**(env or {})), stdin=subprocess.DEVNULL)


def asks_for_a_client_certificate(test_ca):
    """A server that demands a certificate of its client and ends the
    handshake with an alert when none comes."""
    import ssl

    ctx = test_ca()
    # Within the handshake: under TLS 1.3 the alert would follow the
    # client's last handshake message, racing its request.
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(test_ca.folder / "ca.crt")
    return ctx


FAULTS = {
    "malformed": (lambda test_ca: test_ca(name="badkey"), "decode error"),
    "untrusted": (lambda test_ca: test_ca(trusted=False), "SSL certificate problem: self-signed certificate"),
    "alert": (asks_for_a_client_certificate, "alert"),
}


@pytest.mark.parametrize("first", ["ssl", "ssl+curl"])
@pytest.mark.parametrize("fault", list(FAULTS))
def test_a_site_at_fault_stays_the_sites_failure_in_such_a_host(serve, test_ca, fault, first):
    make, says = FAULTS[fault]
    server = serve(lambda request: text_reply("User-agent: *\nDisallow:\n"), tls=make(test_ca))
    run = in_host(first, ["audit", server.origin() + "/"])
    assert run.stdout == "code 2\n", run.stderr
    assert run.stderr.startswith(f"korvex: could not reach {server.origin()}/robots.txt: "), run.stderr
    assert says in run.stderr, run.stderr
    assert run.stderr.count("\n") == 1, run.stderr


# ---------------------------------------------------------------- what HTTP and HTTPS need of the TLS library

def test_plain_http_needs_nothing_of_the_tls_library(serve, test_ca, tmp_path):
    """Under a TLS library that can fetch no algorithm, an audit over plain
    HTTP is made as anywhere; HTTPS alone is refused, on this side."""
    conf = tmp_path / "openssl.cnf"
    conf.write_text(NO_ALGORITHMS_CONF)
    plain = serve(lambda request: text_reply("User-agent: *\nDisallow: /x\n"))
    code, out, err = run_korvex(["audit", plain.origin() + "/", "--format", "json"], env={"OPENSSL_CONF": str(conf)})
    assert code in (0, 1), err
    assert b"/x" in out, out
    secure = serve(lambda request: text_reply("User-agent: *\nDisallow:\n"), tls=test_ca())
    code, _, err = run_korvex(["audit", secure.origin() + "/"], env={"OPENSSL_CONF": str(conf)})
    assert code == 2
    assert err.decode().startswith(f"korvex: cannot fetch {secure.origin()}/robots.txt: the TLS library could not "
                                   "be initialised"), err
    assert secure.requests == []


# A host that crawls with its address space capped at argv[2] MiB above what
# it has mapped, lifts the cap and audits one of the sites.
CAP_LIFTED = textwrap.dedent(
    """
    import resource, ssl, sys
    if sys.argv[1] == "ssl":
        ssl.create_default_context()
    import korvex
    korvex.run_cli(["korvex", "--version"])
    with open("/proc/self/status") as status:
        mapped = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (int(sys.argv[2]) << 20), hard))
    first = korvex.run_cli(["korvex", "crawl", "-i", sys.argv[3], "-o", sys.argv[4], "--concurrency", "4",
                            "--timeout", sys.argv[6]])
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print("codes", first, korvex.run_cli(["korvex", "audit", sys.argv[5], "--timeout", sys.argv[6]]), flush=True)
    """
)

KEPT = ("the TLS library failed to set up while memory was short; HTTPS needs a new process",
        "the TLS library has lost an algorithm a handshake needs; HTTPS needs a new process")


@pytest.mark.parametrize("first", ["ssl", "korvex"])
def test_once_the_cap_is_lifted_https_works_or_says_what_helps(crawl_certs, tmp_path, first):
    """A TLS set-up made short of memory fails for the moment (the next
    request makes it again) or for good, and then says so and what helps:
    once the cap is lifted the audit either succeeds or says a new process
    is needed, never "out of memory"."""
    from crawl_servers import Site

    site = Site(crawl_certs)
    wrong = []
    try:
        for i in range(8):
            site.answer(f"c{i}", 200, RULES)
        listing = tmp_path / "list.txt"
        listing.write_text("".join(site.domain(f"c{i}") + "\n" for i in range(8)))
        for mib in range(0, 60, 2):
            run = subprocess.run([sys.executable, "-c", CAP_LIFTED, first, str(mib), str(listing),
                                  str(tmp_path / "census.jsonl.gz"), "https://" + site.domain("c0") + "/", AMPLE],
                                 capture_output=True, text=True, timeout=PATIENCE, env=child_env(),
                                 stdin=subprocess.DEVNULL)
            codes = run.stdout.splitlines()[-1] if run.stdout else ""
            last = run.stderr.splitlines()[-1] if run.stderr else ""
            if not re.fullmatch(r"codes [02] [01]", codes) and not (codes.endswith(" 2") and last.endswith(KEPT)):
                wrong.append((mib, codes, run.stderr[-300:]))
    finally:
        site.close()
    assert not wrong


FIPS_LIKE_CONF = textwrap.dedent(
    """
    openssl_conf = init
    [init]
    providers = providers
    alg_section = algorithms
    [providers]
    fips-like = fips_like
    [fips_like]
    module = {module}
    activate = 1
    [algorithms]
    default_properties = fips=yes
    """
)


@pytest.fixture(scope="module")
def fips_like_conf(tmp_path_factory):
    """An OpenSSL configuration whose only algorithms are those of a
    FIPS-like provider: AES-GCM, ECDHE over the NIST curves, RSA and ECDSA,
    neither ChaCha20 nor X25519 (fips_like_provider.c, built here)."""
    work = tmp_path_factory.mktemp("fips-like")
    module = work / "fips-like.so"
    source = os.path.join(os.path.dirname(__file__), "fips_like_provider.c")
    subprocess.run([os.environ.get("CC", "cc"), "-shared", "-fPIC", "-O1", "-o", str(module), source, "-lcrypto"],
                   check=True, capture_output=True, timeout=PATIENCE)
    conf = work / "openssl.cnf"
    conf.write_text(FIPS_LIKE_CONF.format(module=module))
    return conf


def test_https_works_under_a_fips_like_tls_library(serve, test_ca, fips_like_conf):
    """The check on the first HTTPS request asks whether a handshake can be
    made with what the library offers, not for a fixed list: a server that
    offers AES-GCM with P-256 is reached."""
    server = serve(lambda request: text_reply("User-agent: *\nDisallow: /fips\n"), tls=test_ca())
    code, out, err = run_korvex(["audit", server.origin() + "/", "--format", "json"],
                                env={"OPENSSL_CONF": str(fips_like_conf)})
    assert code in (0, 1), err
    assert b"/fips" in out
    # The configuration holds: ChaCha20 cannot be had under it.
    probe = subprocess.run(["openssl", "list", "-cipher-algorithms"], capture_output=True, text=True,
                           env=child_env(OPENSSL_CONF=str(fips_like_conf)), timeout=PATIENCE)
    provided = probe.stdout.split("Provided:")[-1]
    assert "aes-128-gcm" in provided.lower() and "chacha20" not in provided.lower(), probe.stdout
