"""Python benchmark: builds an Analysis and its compact report JSON for every
file of the real-file corpus (the folder given, else KORVEX_CORPUS, else the
sample in tests/data/robots), and times the import of the native module.
Then the same work split over one and over four threads, in turns (one
thread, four threads, three times each; the fastest of each counts), which
shows how much of it runs with the interpreter lock released. Run it on at
least four free cores (taskset -c 4-7 ...).

    python bench/bench_module.py [corpus_dir]
"""

import os
import subprocess
import sys
import threading
import time
from pathlib import Path

DEFAULT_CORPUS = Path(os.environ.get("KORVEX_CORPUS") or Path(__file__).resolve().parents[1] / "tests" / "data" / "robots")


def import_time() -> float:
    """Seconds to import korvex._korvex in a fresh interpreter (best of 5)."""
    code = "import time; t = time.perf_counter(); import korvex._korvex; print(time.perf_counter() - t)"
    runs = []
    for _ in range(5):
        out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True,
                             env=os.environ)
        runs.append(float(out.stdout.strip()))
    return min(runs)


def threaded_seconds(texts: list, threads: int) -> float:
    """Wall seconds for Analysis plus compact report JSON of every text, the
    texts dealt out to `threads` threads in turn."""
    from korvex import Analysis

    shares = [texts[i::threads] for i in range(threads)]
    barrier = threading.Barrier(threads + 1)

    def work(share: list) -> None:
        barrier.wait()
        for text in share:
            Analysis(text, "").report_json(False)

    workers = [threading.Thread(target=work, args=(share,)) for share in shares]
    for w in workers:
        w.start()
    barrier.wait()
    start = time.perf_counter()
    for w in workers:
        w.join()
    return time.perf_counter() - start


def main() -> int:
    corpus = Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_CORPUS
    # Files are read as the Python API receives them: text, undecodable bytes replaced.
    texts = [p.read_bytes().decode("utf-8", errors="replace") for p in sorted(corpus.iterdir()) if p.is_file()]
    if not texts:
        print(f"no files in {corpus}", file=sys.stderr)
        return 1

    from korvex import Analysis

    total_bytes = 0
    start = time.perf_counter()
    for text in texts:
        total_bytes += len(Analysis(text, "").report_json(False))
    elapsed = time.perf_counter() - start

    print(f"files: {len(texts)}")
    print(f"analysis + compact report JSON: {elapsed:.2f} s, {len(texts) / elapsed:.1f} files/s, "
          f"{total_bytes / elapsed / 1e6:.1f} MB/s of JSON")
    one = four = float("inf")
    for _ in range(3):
        one = min(one, threaded_seconds(texts, 1))
        four = min(four, threaded_seconds(texts, 4))
    print(f"analysis + compact report JSON, 1 thread: {one:.2f} s; 4 threads: {four:.2f} s; "
          f"speed-up {one / four:.2f} x")
    print(f"import korvex._korvex: {import_time() * 1000:.2f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
