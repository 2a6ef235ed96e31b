"""Python benchmark: builds an Analysis and its compact report JSON for every
file of the real-file corpus (the folder given, else KORVEX_CORPUS, else the
sample in tests/data/robots), and times the import of the native module.

    python bench/bench_module.py [corpus_dir]
"""

import os
import subprocess
import sys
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
    print(f"import korvex._korvex: {import_time() * 1000:.2f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
