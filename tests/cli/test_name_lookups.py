"""Name lookups as they meet real machines, each in a network and mount
namespace of the test's own, with the project's name servers
(name_server.py): a hosts file of ad-blocking size, a resolv.conf that
changes while a census runs, a first name server that refuses, a machine
whose only name server refuses or that has no socket to give, a link-local
name server, the resolver thread's life, and a stop while a thousand names
stall. No site that is healthy fails for any of it, and what fails on this
side is never recorded as the site's."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from cli_support import AMPLE, BEYOND_PATIENCE, PATIENCE, census_records, child_env, reaped, signal_and_wait, wait_for

TESTS = Path(__file__).resolve().parent

# Runs inside `unshare --net --mount`: brings the loopback interface up (and
# gives it a link-local address when asked), binds the given files over the
# machine's, starts each name server in a process of its own (its pid
# written to a file when asked, so that the test can end it) and the HTTPS
# site, then becomes the command.
NAMED_NETWORK = r"""
import ctypes, json, os, signal, socket, subprocess, sys
from pathlib import Path
setup = json.loads(sys.argv[1])
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
if setup["link_local"]:
    subprocess.run(["ip", "-6", "addr", "add", "fe80::53/64", "dev", "lo", "nodad"], check=True)
for source, target in setup["mounts"]:
    subprocess.run(["mount", "--bind", source, target], check=True)
sys.path.insert(0, setup["tests"])
libc = ctypes.CDLL(None, use_errno=True)

def serve(start):
    ready, told = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(ready)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
        start()
        os.write(told, b"1")
        while True:
            signal.pause()
    os.close(told)
    assert os.read(ready, 1) == b"1", "a server did not start"
    os.close(ready)
    return child

for server in setup["servers"]:
    def start(server=server):
        from name_server import NameServer
        address = server["address"]
        if ":" in address:
            sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            sock.bind((address, 53, 0, socket.if_nametoindex("lo")))
        else:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind((address, 53))
        NameServer(sock, server["zones"], default=server.get("default", "dead"), delay=server.get("delay", 0.0),
                   log=server.get("log"))
    pid = serve(start)
    if server.get("pid_file"):
        Path(server["pid_file"]).write_text(str(pid))
if setup["site"] is not None:
    def start_site():
        from crawl_servers import Site
        site = Site(Path(setup["site"]["certs"]), port=443)
        for host in setup["site"]["names"]:
            site.answers[host] = (200, setup["site"]["body"], {"Content-Type": "text/plain"})
    serve(start_site)
os.execvp(setup["command"][0], setup["command"])
"""

RULES = "User-agent: *\nDisallow: /private\n"
LOCALHOST = "127.0.0.1 localhost\n"
FILES_THEN_DNS = "hosts: files dns\n"


def named_network(work, command, *, servers, resolv_conf, hosts=LOCALHOST, nsswitch=FILES_THEN_DNS,
                  certs=None, site_names=(), link_local=False):
    """The command line that runs `command` in a network and mount namespace
    of its own with the name servers `servers` ([{"address", "zones",
    "default", "delay", "log", "pid_file"}], see name_server.py), the given
    resolv.conf, hosts and nsswitch.conf (bound over the machine's from
    files in `work`, which the test may rewrite in place), and, with
    `certs`, an HTTPS site on 127.0.0.1:443 answering RULES for every name
    in `site_names`, its CA the whole trust store."""
    work = Path(work)
    mounts = []
    for text, name in ((resolv_conf, "resolv.conf"), (hosts, "hosts"), (nsswitch, "nsswitch.conf")):
        (work / name).write_text(text)
        mounts.append([str(work / name), f"/etc/{name}"])
    site = None
    if certs is not None:
        store = work / "certs"
        store.mkdir(exist_ok=True)
        (store / "ca-certificates.crt").write_bytes((Path(certs) / "ca.crt").read_bytes())
        mounts.append([str(store), "/etc/ssl/certs"])
        site = {"certs": str(certs), "names": list(site_names), "body": RULES}
    setup = {"mounts": mounts, "servers": servers, "site": site, "link_local": link_local,
             "command": [str(c) for c in command], "tests": str(TESTS)}
    return ["unshare", "--net", "--mount", "--", sys.executable, "-c", NAMED_NETWORK, json.dumps(setup)]


def korvex(*args):
    return [sys.executable, "-m", "korvex", *args]


def start(command):
    return subprocess.Popen(command, env=child_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def finish(proc, seconds=PATIENCE):
    with reaped(proc):
        out, err = proc.communicate(timeout=seconds)
    return proc.returncode, out.decode(), err.decode()


def listing(work, names):
    path = Path(work) / "list.txt"
    path.write_text("".join(n + "\n" for n in names))
    return path


def healthy(names, **extra):
    return {"address": "127.0.0.1", "zones": {n: "healthy" for n in names}, **extra}


def fetched_every_site(census, err, names):
    records = {r["domain"]: r for r in census_records(census)}
    missing = [n for n in names if not (n in records and records[n]["ok"] and records[n]["status"] == 200)]
    assert missing == [], (len(missing), [records.get(n) for n in missing[:3]], err[-2000:])


# ---------------------------------------------------------------- 1: a big hosts file


def bytes_read(proc):
    """The most bytes the child `proc` was seen to have read (its rchar),
    watched until it ends."""
    most = 0
    while proc.poll() is None:
        try:
            io = Path(f"/proc/{proc.pid}/io").read_text()
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            break
        most = max(most, int(next(line for line in io.splitlines() if line.startswith("rchar:")).split()[1]))
        time.sleep(0.005)
    return most


def test_a_big_hosts_file_costs_no_healthy_site(namespace, private_certs, tmp_path):
    """A hosts file of 100,000 lines, as ad-blocking lists are, before the
    name servers: a census of 1,000 names it does not hold, 64 workers,
    fetches every site, and the file is read once, not per lookup (it was
    once read four times a lookup, on the one resolver thread, and every
    lookup ran out of time)."""
    names = [f"h{i}.korvex.test" for i in range(1000)]
    hosts = LOCALHOST + "".join(f"0.0.0.0 ad{i}.blocked{i % 97}.example\n" for i in range(100_000))
    census = tmp_path / "census.jsonl.gz"
    command = named_network(tmp_path, korvex("crawl", "-i", listing(tmp_path, names), "-o", census,
                                             "--concurrency", "64", "--timeout", AMPLE),
                            servers=[healthy(names)], resolv_conf="nameserver 127.0.0.1\n", hosts=hosts,
                            certs=private_certs, site_names=names)
    proc = start(command)
    with reaped(proc):
        read = bytes_read(proc)
        out, err = proc.communicate(timeout=PATIENCE)
    code, err = proc.returncode, err.decode()
    fetched_every_site(census, err, names)
    assert code == 0 and err.endswith(f"wrote {census} (1000 fetched, 0 unreachable)\n"), err[-2000:]
    # Read per lookup, the file alone would be a thousand times its size;
    # the run's other reads (its modules, the answers) are far less than
    # twenty.
    assert read < 20 * len(hosts), (read, len(hosts))


def test_a_name_in_the_hosts_file_is_answered_by_it(namespace, private_certs, tmp_path):
    """Read once per version of the file, the hosts file still answers: a
    name it holds (and no name server knows) is fetched, a name it lacks
    goes to the name servers, and a line added while a crawl runs answers
    the lookups that start a second later."""
    listed, served, added = "listed.korvex.test", "served.korvex.test", "added.korvex.test"
    work = tmp_path
    names = [listed, served, added]
    script = (
        "import sys, time, korvex\n"
        "listing, census, hosts = sys.argv[1:4]\n"
        f"assert korvex.run_cli(['korvex', 'crawl', '-i', listing, '-o', census + '.1', '--timeout', '{AMPLE}']) == 0\n"
        "with open(hosts, 'a') as f:\n"
        f"    f.write('127.0.0.1 {added}\\n')\n"
        "time.sleep(1.5)\n"
        f"sys.exit(korvex.run_cli(['korvex', 'crawl', '-i', listing, '-o', census + '.2', '--timeout', '{AMPLE}']))\n")
    census = work / "census.jsonl.gz"
    command = named_network(work, [sys.executable, "-c", script, listing(work, names), census, work / "hosts"],
                            servers=[healthy([served])], resolv_conf="nameserver 127.0.0.1\n",
                            hosts=LOCALHOST + f"127.0.0.1 {listed}\n", certs=private_certs, site_names=names)
    code, _, err = finish(start(command))
    first = {r["domain"]: r["ok"] for r in census_records(Path(str(census) + ".1"))}
    second = {r["domain"]: r["ok"] for r in census_records(Path(str(census) + ".2"))}
    assert first == {listed: True, served: True, added: False}, err[-2000:]
    assert second == {listed: True, served: True, added: True}, err[-2000:]
    assert code == 0, err[-2000:]


# ---------------------------------------------------------------- 2: resolv.conf changes


def test_a_changed_resolv_conf_is_followed(namespace, private_certs, tmp_path):
    """resolv.conf rewritten while a census runs (a laptop that changes
    networks), its old name server gone once lookups go to the new one: every site is
    fetched, those looked up after the change through the new server (the
    old servers were once kept for the life of the process, and every site
    after the old one went was recorded unreachable)."""
    names = [f"h{i}.korvex.test" for i in range(400)]
    old_log, new_log, old_pid = tmp_path / "old.log", tmp_path / "new.log", tmp_path / "old.pid"
    census = tmp_path / "census.jsonl.gz"
    command = named_network(tmp_path, korvex("crawl", "-i", listing(tmp_path, names), "-o", census,
                                             "--concurrency", "16", "--timeout", AMPLE),
                            servers=[healthy(names, delay=0.2, log=str(old_log), pid_file=str(old_pid)),
                                     healthy(names, address="127.0.0.2", delay=0.2, log=str(new_log))],
                            resolv_conf="nameserver 127.0.0.1\n", certs=private_certs, site_names=names)
    proc = start(command)
    with reaped(proc):
        wait_for(lambda: old_log.exists() and len(old_log.read_text().splitlines()) >= 100, proc,
                 "lookups of the census")
        # Rewritten in place, as the mount over /etc/resolv.conf is of this file.
        with open(tmp_path / "resolv.conf", "r+") as conf:
            conf.write("nameserver 127.0.0.2\n")
            conf.truncate()
        # The old server goes once the new one has been asked twice as many
        # queries as the workers have lookups at once: by then what it was
        # asked before the change, answered as late, has been answered.
        wait_for(lambda: new_log.exists() and len(new_log.read_text().splitlines()) >= 2 * 2 * 16, proc,
                 "lookups through the new server")
        os.kill(int(old_pid.read_text()), signal.SIGKILL)
        asked_when_gone = len(new_log.read_text().splitlines()) if new_log.exists() else 0
        out, err = proc.communicate(timeout=PATIENCE)
    err = err.decode()
    fetched_every_site(census, err, names)
    assert proc.returncode == 0, err[-2000:]
    # The census went on after the old server had gone, through the new one.
    assert len(new_log.read_text().splitlines()) > asked_when_gone, err[-2000:]


# ---------------------------------------------------------------- 3 and 4: servers that refuse

REFUSING = "127.0.0.3"  # nothing listens there: the system refuses at once


def test_a_refusing_first_server_holds_up_no_lookup(namespace, private_certs, tmp_path):
    """A first name server that refuses before one that answers: 40 sites
    are all fetched, none of their lookups waiting out the resolver's
    timeout (an hour here, far past the run's time limit of a minute; each
    lookup once waited it out, and no site was fetched)."""
    names = [f"h{i}.korvex.test" for i in range(40)]
    census = tmp_path / "census.jsonl.gz"
    command = named_network(tmp_path, korvex("crawl", "-i", listing(tmp_path, names), "-o", census,
                                             "--timeout", "60"),
                            servers=[healthy(names)],
                            resolv_conf=f"nameserver {REFUSING}\nnameserver 127.0.0.1\noptions timeout:3600\n",
                            certs=private_certs, site_names=names)
    code, _, err = finish(start(command))
    fetched_every_site(census, err, names)
    assert code == 0, err[-2000:]


UNREACHABLE = (f"korvex: no name server could be reached: every server of /etc/resolv.conf ({REFUSING}:53) "
               "refused or was unreachable\n")


def test_a_machine_whose_name_server_refuses_blames_no_site(namespace, private_certs, tmp_path):
    """The only name server refuses: that is this machine's failure, not
    the sites'. The audit says so and ends 2; the census records no site,
    names each as not crawled, says why once and ends 2 (every site was
    once recorded unreachable, exit 0, in a tenth of a second)."""
    names = [f"h{i}.korvex.test" for i in range(40)]
    command = named_network(tmp_path, korvex("audit", f"https://{names[0]}", "--timeout", AMPLE),
                            servers=[healthy(names)], resolv_conf=f"nameserver {REFUSING}\n",
                            certs=private_certs, site_names=names)
    code, out, err = finish(start(command))
    assert (code, out, err) == (2, "", UNREACHABLE)

    census = tmp_path / "census.jsonl.gz"
    command = named_network(tmp_path, korvex("crawl", "-i", listing(tmp_path, names), "-o", census,
                                             "--timeout", AMPLE),
                            servers=[healthy(names)], resolv_conf=f"nameserver {REFUSING}\n",
                            certs=private_certs, site_names=names)
    code, _, err = finish(start(command))
    assert census_records(census) == [], err[-2000:]
    assert code == 2, err[-2000:]
    assert f"wrote {census} (0 fetched, 0 unreachable, 40 not crawled)\n" in err, err[-2000:]
    assert all(f"\n  {n} not crawled\n" in err for n in names), err[-3000:]
    assert err.endswith(UNREACHABLE) and err.count("no name server could be reached") == 1, err[-2000:]

    sites = tmp_path / "sites.json"
    sites.write_text(json.dumps([{"domain": n} for n in names[:5]]))
    command = named_network(tmp_path, korvex("track", "-c", sites, "-d", tmp_path / "data", "--timeout", AMPLE),
                            servers=[healthy(names)], resolv_conf=f"nameserver {REFUSING}\n",
                            certs=private_certs, site_names=names)
    code, _, err = finish(start(command))
    assert code == 2 and " failed: " not in err, err
    assert all(f"\n  {n:<32} not fetched\n" in err for n in names[:5]), err
    assert err.endswith("checked 0, changed 0, unavailable 0, failed 0\n" + UNREACHABLE), err


# A shim that makes the system refuse every internet socket for want of
# descriptors, as a process at its RLIMIT_NOFILE is refused.
NO_SOCKETS_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>
int socket(int domain, int type, int protocol) {
  if (domain == AF_INET || domain == AF_INET6) {
    errno = EMFILE;
    return -1;
  }
  int (*real)(int, int, int) = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
  return real(domain, type, protocol);
}
"""


@pytest.fixture(scope="module")
def no_sockets(tmp_path_factory):
    work = tmp_path_factory.mktemp("no-sockets")
    (work / "shim.c").write_text(NO_SOCKETS_C)
    built = subprocess.run(["cc", "-shared", "-fPIC", "-o", str(work / "shim.so"), str(work / "shim.c"), "-ldl"],
                           capture_output=True)
    if built.returncode != 0:
        from crawl_servers import cannot_run

        cannot_run(f"a C compiler is needed for the socket shim: {built.stderr.decode()[-500:]}")
    return work / "shim.so"


def test_no_socket_blames_no_site(namespace, private_certs, tmp_path, no_sockets):
    """No socket to be had (EMFILE): for a name the name servers hold, no
    server can be asked; for a name of the hosts file, no connection can be
    made. Neither is the site's: the audit says why and ends 2, the census
    records neither site, says why once and ends 2."""
    served, listed = "served.korvex.test", "listed.korvex.test"
    hosts = LOCALHOST + f"127.0.0.1 {listed}\n"

    def run(args):
        command = named_network(tmp_path, ["env", f"LD_PRELOAD={no_sockets}", *korvex(*args)],
                                servers=[healthy([served])], resolv_conf="nameserver 127.0.0.1\n", hosts=hosts,
                                certs=private_certs, site_names=[served, listed])
        return finish(start(command))

    assert run(["audit", f"https://{served}", "--timeout", AMPLE]) == (
        2, "", "korvex: no name server could be reached: no socket could be opened (Too many open files)\n")
    assert run(["audit", f"https://{listed}", "--timeout", AMPLE]) == (
        2, "", "korvex: no socket could be opened (Too many open files)\n")
    census = tmp_path / "census.jsonl.gz"
    code, _, err = run(["crawl", "-i", str(listing(tmp_path, [served, listed])), "-o", str(census), "--timeout", AMPLE,
                        "--concurrency", "1"])
    assert census_records(census) == [], err
    assert code == 2 and f"\n  {served} not crawled\n  {listed} not crawled\n" in err, err
    assert err.endswith("(0 fetched, 0 unreachable, 2 not crawled)\n"
                        "korvex: no name server could be reached: no socket could be opened (Too many open files)\n"), err


def test_a_link_local_name_server_is_asked(namespace, private_certs, tmp_path):
    """A link-local name server with its scope, as NetworkManager writes it
    (`nameserver fe80::53%lo`), answers (it was never asked, and every
    lookup failed)."""
    name = "h0.korvex.test"
    out_file = tmp_path / "report.json"
    command = named_network(tmp_path, korvex("audit", f"https://{name}", "--timeout", AMPLE, "--format", "json",
                                             "--out", out_file),
                            servers=[healthy([name], address="fe80::53")], resolv_conf="nameserver fe80::53%lo\n",
                            certs=private_certs, site_names=[name], link_local=True)
    code, _, err = finish(start(command))
    assert code in (0, 1), err
    assert json.loads(out_file.read_text())["source"]["httpStatus"] == 200


# ---------------------------------------------------------------- 5: the resolver thread


def threads_seen(proc):
    """Every thread id the child `proc` ran, watched until it ends."""
    seen = set()
    while proc.poll() is None:
        try:
            seen.update(os.listdir(f"/proc/{proc.pid}/task"))
        except (FileNotFoundError, ProcessLookupError):
            break
        time.sleep(0.005)
    return seen


def test_the_resolver_thread_is_started_once(namespace, private_certs, tmp_path):
    """A census whose one worker looks a name up, then fetches, then looks
    the next one up: the resolver thread is started once and serves them
    all, so the run never has more threads than the main one, its worker,
    the resolver's and a few of the interpreter's (it once ended whenever
    no lookup was left, and was started again for the next)."""
    names = [f"h{i}.korvex.test" for i in range(40)]
    census = tmp_path / "census.jsonl.gz"
    command = named_network(tmp_path, korvex("crawl", "-i", listing(tmp_path, names), "-o", census,
                                             "--concurrency", "1", "--timeout", AMPLE),
                            servers=[healthy(names, delay=0.05)], resolv_conf="nameserver 127.0.0.1\n",
                            certs=private_certs, site_names=names)
    proc = start(command)
    with reaped(proc):
        seen = threads_seen(proc)
        out, err = proc.communicate(timeout=PATIENCE)
    err = err.decode()
    fetched_every_site(census, err, names)
    assert proc.returncode == 0, err[-2000:]
    # The namespace's own process becomes the command: its threads are the tool's.
    assert len(seen) <= 1 + 1 + 1 + 2, sorted(seen)


# ---------------------------------------------------------------- 6: a stop


def test_a_stop_starts_no_new_request(namespace, tmp_path):
    """1,000 names that never answer, 256 workers at a time limit no lookup
    reaches, SIGTERM while the first lookups wait: no "www." retry is asked
    after the signal, and the census ends by it (256 retries once started
    after the signal, and the census ran on for their time limit too)."""
    names = [f"s{i}.korvex.test" for i in range(1000)]
    log = tmp_path / "queries.log"
    census = tmp_path / "census.jsonl.gz"
    command = named_network(tmp_path, korvex("crawl", "-i", listing(tmp_path, names), "-o", census,
                                             "--concurrency", "256", "--timeout", BEYOND_PATIENCE),
                            servers=[{"address": "127.0.0.1", "zones": {}, "default": "stall", "log": str(log)}],
                            resolv_conf="nameserver 127.0.0.1\n")
    proc = start(command)
    with reaped(proc):
        wait_for(lambda: log.exists() and len(log.read_text().splitlines()) >= 200, proc, "lookups of the census")
        # No lookup runs out of time, so no retry comes before the signal
        # either: every "www." query in the log would be one after it.
        out, err = signal_and_wait(proc, signal.SIGTERM)
    err = err.decode()
    asked = log.read_text().splitlines()
    assert [q for q in asked if q.startswith("www.")] == [], (len(asked), err[-2000:])
    assert proc.returncode == 143 and "stopped by SIGTERM: " in err, err[-2000:]
    assert all(not r["ok"] for r in census_records(census)), err[-2000:]
