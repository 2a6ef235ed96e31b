"""Track benchmark: `korvex track` over distinct sites served by a loopback
HTTPS server (the crawl benchmark's, bench_crawl.py, with its authority),
with a digest and a changed list. The first run seeds every site; then every site changes in
each measured run (the server's rules name a new path each time), so every
run writes and replaces a snapshot per site; one run with nothing changed
follows. Reports the wall time and CPU time of each kind of run, with the
machine's load average before it.

    .venv/bin/python bench/bench_track.py [--sites 1000] [--runs 5] [korvex-executable...]
"""

import asyncio
import json
import multiprocessing
import os
import ssl
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_crawl import bench_authority, free_port, measured, serving, stop_serving  # noqa: E402

ROBOTS = (
    "User-agent: *\nDisallow: /admin/\nDisallow: /wp-admin/\nAllow: /wp-admin/admin-ajax.php\n"
    "Disallow: /gen-{}/\n\nUser-agent: GPTBot\nDisallow: /\n\nUser-agent: CCBot\nDisallow: /\n\n"
    "Sitemap: https://example.com/sitemap.xml\n"
)


def serve(port: int, work: str, generation) -> None:
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(os.path.join(work, "server.crt"), os.path.join(work, "server.key"))

    async def handle(reader, writer):
        try:
            await reader.readuntil(b"\r\n\r\n")
            body = ROBOTS.format(generation.value).encode()
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n" % len(body) + body)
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


def run_track(korvex: list, work: Path, expect: str):
    data, out = work / "data", work / "out"
    # A file, not a pipe: a line per site fills a pipe nobody reads yet.
    with open(work / "track.err", "w+b") as log:
        start = time.perf_counter()
        proc = subprocess.Popen(korvex + ["track", "-c", str(work / "sites.json"), "-d", str(data), "--concurrency",
                                          "16", "--summary-out", str(out / "digest.md"), "--changed-out",
                                          str(out / "changed.txt")], stdout=subprocess.DEVNULL, stderr=log)
        status, usage = measured(proc)
        elapsed = time.perf_counter() - start
        log.seek(0)
        err = log.read().decode()
    if status != 0 or expect not in err:
        raise SystemExit(f"track failed ({status}): {err[-500:]}")
    return elapsed, usage.ru_utime + usage.ru_stime


def main() -> int:
    args = sys.argv[1:]
    sites, runs = 1000, 5
    while args and args[0] in ("--sites", "--runs"):
        if args[0] == "--sites":
            sites = int(args[1])
        else:
            runs = int(args[1])
        args = args[2:]
    korvex = args or [str(Path(sys.executable).with_name("korvex"))]
    generation = multiprocessing.Value("i", 0)
    with bench_authority() as work:
        port = free_port()
        servers = serving(serve, port, str(work), generation)
        try:
            time.sleep(1.0)
            (work / "sites.json").write_text(json.dumps([{"domain": f"d{i}.bench.localhost:{port}"}
                                                         for i in range(sites)]))
            print(f"{'run':>10} {'sites':>6} {'wall s':>8} {'CPU s':>7} {'load 1m':>8}", flush=True)

            def measure(name, expect):
                load = os.getloadavg()[0]
                wall, cpu = run_track(korvex, work, expect)
                print(f"{name:>10} {sites:>6} {wall:>8.2f} {cpu:>7.2f} {load:>8.2f}", flush=True)

            measure("seed", f"checked {sites}, changed 0,")
            for _ in range(runs):
                generation.value += 1
                measure("changed", f"checked {sites}, changed {sites},")
            measure("unchanged", f"checked {sites}, changed 0,")
        finally:
            stop_serving(servers)
    return 0


if __name__ == "__main__":
    sys.exit(main())
