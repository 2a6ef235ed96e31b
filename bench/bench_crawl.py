"""Crawl benchmark: `korvex crawl` over distinct domains served by a loopback
HTTPS server that this script starts with a throw-away certificate
authority. Reports domains per second, peak memory (maximum resident set
of the crawl process) and the crawl's CPU time per domain for 1,000 and 10,000 domains with 8 and 32 workers,
each with the machine's load average before the run.

    .venv/bin/python bench/bench_crawl.py [--counts 1000,10000] [--workers 8,32] [korvex-executable...]

Names are d<i>.bench.localhost:<port>; libcurl resolves every *.localhost name
to the loopback address itself, so no resolver and no hosts file is involved.
The authority is the tests' kind (tests/cli/machine.py): it vouches for
loopback names only, its key is gone once the server's certificate is
signed, and it is trusted only in the benchmark's own copy of the trust
store, in a mount namespace the benchmark makes as it starts (as root, or
in a user namespace of its own): the machine's store is never edited, and
nothing of the benchmark outlives it, however it ends. The command verifies
TLS like any other run.
"""

import asyncio
import contextlib
import ctypes
import multiprocessing
import os
import signal
import socket
import ssl
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "cli"))
from machine import enter_private_machine, trusted_authority  # noqa: E402

ROBOTS = (
    "User-agent: *\nDisallow: /admin/\nDisallow: /wp-admin/\nAllow: /wp-admin/admin-ajax.php\n\n"
    "User-agent: GPTBot\nDisallow: /\n\nUser-agent: CCBot\nDisallow: /\n\n"
    "Sitemap: https://example.com/sitemap.xml\n"
).encode()
PR_SET_PDEATHSIG = 1
# What the benchmark's authority vouches for.
BENCH_NAMES = ("*.bench.localhost", "bench.localhost")


@contextlib.contextmanager
def bench_authority():
    """A folder holding server.crt and server.key, signed by an authority
    the benchmark's own trust store holds until the context ends."""
    with trusted_authority(name="korvex bench CA", server_names=BENCH_NAMES) as work:
        yield work


def serving(target, *args):
    """Starts four server processes running target(*args) that share one
    port; each takes the default action of every stop signal, whatever
    handler the benchmark had when it forked them."""
    servers = []
    for _ in range(4):
        p = multiprocessing.Process(target=_with_default_stops, args=(os.getpid(), target, *args), daemon=True)
        p.start()
        servers.append(p)
    return servers


def _with_default_stops(parent, target, *args):
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_DFL)
    # A benchmark killed outright (SIGKILL) takes its servers with it.
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != parent:
        return
    target(*args)


def stop_serving(servers):
    for p in servers:
        p.terminate()
    for p in servers:
        p.join()


def measured(proc):
    """Waits for `proc`: (exit status, resource usage). Interrupted, the
    benchmark leaves no run of the command behind."""
    try:
        _, status, usage = os.wait4(proc.pid, 0)
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    proc.returncode = os.waitstatus_to_exitcode(status)
    return status, usage


def serve(port: int, work: str) -> None:
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(os.path.join(work, "server.crt"), os.path.join(work, "server.key"))
    head = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
            % len(ROBOTS))

    async def handle(reader, writer):
        try:
            await reader.readuntil(b"\r\n\r\n")
            writer.write(head + ROBOTS)
            await writer.drain()
        except Exception:
            pass
        finally:
            writer.close()

    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", port, ssl=ctx, reuse_port=True, backlog=4096)
        async with server:
            await server.serve_forever()

    asyncio.run(main())


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_crawl(korvex: list, work: Path, port: int, count: int, workers: int):
    listing = work / f"list-{count}.txt"
    listing.write_text("".join(f"d{i}.bench.localhost:{port}\n" for i in range(count)))
    out = work / "census.jsonl.gz"
    start = time.perf_counter()
    proc = subprocess.Popen(korvex + ["crawl", "-i", str(listing), "-o", str(out), "--concurrency", str(workers)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    status, usage = measured(proc)
    elapsed = time.perf_counter() - start
    err = proc.stderr.read().decode()
    proc.stderr.close()
    if status != 0 or f"({count} fetched, 0 unreachable)" not in err:
        raise SystemExit(f"crawl failed ({status}): {err[-500:]}")
    return count / elapsed, usage.ru_maxrss / 1024.0, (usage.ru_utime + usage.ru_stime) * 1000.0 / count


def main() -> int:
    args = sys.argv[1:]
    counts, workers_list = [1000, 10000], [8, 32]
    while args and args[0] in ("--counts", "--workers"):
        values = [int(v) for v in args[1].split(",")]
        if args[0] == "--counts":
            counts = values
        else:
            workers_list = values
        args = args[2:]
    korvex = args or [str(Path(sys.executable).with_name("korvex"))]
    # Before any thread: the kernel gives a threaded process no mount
    # namespace of its own.
    enter_private_machine()
    with bench_authority() as work:
        port = free_port()
        servers = serving(serve, port, str(work))
        try:
            time.sleep(1.0)
            # The machine's load average before each run: on a shared machine
            # the rate depends on it, the CPU time per domain hardly.
            print(f"{'domains':>8} {'workers':>8} {'domains/s':>10} {'peak MiB':>9} {'CPU ms/domain':>14} "
                  f"{'load 1m':>8}", flush=True)
            for count in counts:
                for workers in workers_list:
                    load = os.getloadavg()[0]
                    rate, peak, cpu = run_crawl(korvex, work, port, count, workers)
                    print(f"{count:>8} {workers:>8} {rate:>10.0f} {peak:>9.1f} {cpu:>14.2f} {load:>8.2f}", flush=True)
        finally:
            stop_serving(servers)
    return 0


if __name__ == "__main__":
    sys.exit(main())
