"""Command-line start-up benchmark: the wall time of
`korvex audit samples/robots.txt --format json` against the bare start of
the same interpreter (`python -c pass`), measured in the same run,
alternating the two so that both see the same machine load.

    python bench/bench_cli.py [runs]

Run it with the interpreter of the environment korvex is installed in (for
example .venv/bin/python); the console script beside it is the one timed.
"""

import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
SAMPLE = REPO / "samples" / "robots.txt"


def wall(cmd) -> float:
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main() -> int:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    script = Path(sys.executable).parent / "korvex"
    bare = [sys.executable, "-c", "pass"]
    audit = [str(script), "audit", str(SAMPLE), "--format", "json"]
    for cmd in (bare, audit):  # warm the file cache
        wall(cmd)
    bare_times, audit_times = [], []
    for _ in range(runs):
        bare_times.append(wall(bare))
        audit_times.append(wall(audit))

    def ms(values):
        return f"median {statistics.median(values) * 1000:7.1f} ms   min {min(values) * 1000:7.1f} ms"

    print(f"runs: {runs}")
    print(f"python -c pass          {ms(bare_times)}")
    print(f"korvex audit (json)     {ms(audit_times)}")
    added = (statistics.median(audit_times) - statistics.median(bare_times)) * 1000
    added_min = (min(audit_times) - min(bare_times)) * 1000
    print(f"added by the command    median {added:7.1f} ms   min {added_min:7.1f} ms   (goal: < 30 ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
