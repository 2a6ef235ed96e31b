"""Crawl benchmark: `korvex crawl` over distinct domains served by a loopback
HTTPS server that this script starts with a throw-away certificate
authority. Reports domains per second, peak memory (maximum resident set
of the crawl process) and the crawl's CPU time per domain for 1,000 and 10,000 domains with 8 and 32 workers,
each with the machine's load average before the run.

    .venv/bin/python bench/bench_crawl.py [--counts 1000,10000] [--workers 8,32] [korvex-executable...]

Names are d<i>.bench.localhost:<port>; libcurl resolves every *.localhost name
to the loopback address itself, so no resolver and no hosts file is involved.
The authority is added to the system trust store for the run and removed
again at the end (the command verifies TLS like any other run).
"""

import asyncio
import multiprocessing
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROBOTS = (
    "User-agent: *\nDisallow: /admin/\nDisallow: /wp-admin/\nAllow: /wp-admin/admin-ajax.php\n\n"
    "User-agent: GPTBot\nDisallow: /\n\nUser-agent: CCBot\nDisallow: /\n\n"
    "Sitemap: https://example.com/sitemap.xml\n"
).encode()
TRUST_DIR = Path("/usr/local/share/ca-certificates")


def make_certificates(work: Path) -> None:
    def run(*args):
        subprocess.run(args, check=True, cwd=work, capture_output=True)

    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=korvex bench CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=bench.localhost")
    (work / "ext.cnf").write_text("subjectAltName=DNS:*.bench.localhost,DNS:bench.localhost\n"
                                  "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "ext.cnf")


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
    _, status, usage = os.wait4(proc.pid, 0)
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
    work = Path(tempfile.mkdtemp(prefix="korvex-bench-"))
    trusted = TRUST_DIR / f"korvex-bench-{os.getpid()}.crt"
    servers = []
    try:
        make_certificates(work)
        TRUST_DIR.mkdir(parents=True, exist_ok=True)
        shutil.copy(work / "ca.crt", trusted)
        subprocess.run(["update-ca-certificates"], check=True, capture_output=True)
        port = free_port()
        for _ in range(4):
            p = multiprocessing.Process(target=serve, args=(port, str(work)), daemon=True)
            p.start()
            servers.append(p)
        time.sleep(1.0)
        # The machine's load average before each run: on a shared machine the
        # rate depends on it, the CPU time per domain hardly.
        print(f"{'domains':>8} {'workers':>8} {'domains/s':>10} {'peak MiB':>9} {'CPU ms/domain':>14} {'load 1m':>8}",
              flush=True)
        for count in counts:
            for workers in workers_list:
                load = os.getloadavg()[0]
                rate, peak, cpu = run_crawl(korvex, work, port, count, workers)
                print(f"{count:>8} {workers:>8} {rate:>10.0f} {peak:>9.1f} {cpu:>14.2f} {load:>8.2f}", flush=True)
    finally:
        for p in servers:
            p.terminate()
            p.join()
        if trusted.exists():
            trusted.unlink()
            # --fresh: a plain update drops the authority from the bundle but
            # leaves its link and hash link in /etc/ssl/certs behind.
            subprocess.run(["update-ca-certificates", "--fresh"], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
