"""korvex beside other robots.txt parsers, in one run on the same files.

For every file of a folder of robots.txt files, each peer parses the text and
decides one access question (may Googlebot fetch /search?q=shoes on the
file's site?); korvex builds its `Analysis` and answers the same question
with `check_access`, and, as a contender of its own, builds its `Analysis`
and writes the compact report JSON.

The contenders take turns: the files are sorted into size classes, each class
is cut into chunks of 64 files, and every chunk is run by each contender in
turn before the next chunk, so a change in the machine's load falls on all of
them alike. Each measuring process runs on one thread pinned to one core
(taskset) and counts the processor time of its thread; three such processes
run one after another and the median of each figure is shown. The table gives microseconds per file and each contender's
ratio to each peer, over the whole folder and per size class.

    pip install '.[bench]'
    python bench/peers.py [--corpus DIR] [--cpu N] [--processes 3]
    python bench/peers.py --shared-piece 16000 [--cpu N]

The second form times the contenders on one generated file instead: 2N
rules in one group, N of them "*" rules that share the piece ".pdf".

The folder is --corpus, else $KORVEX_CORPUS, else the real corpus beside the
repository (../shared/corpus/real), else tests/data/robots. A file's name is
taken for its site's host. A peer that is not installed is left out.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable

REPO = Path(__file__).resolve().parents[1]
USER_AGENT = "Googlebot"
PATH = "/search?q=shoes"
CHUNK = 64

# Size classes: upper bounds in bytes (the last one open).
CLASSES = [
    ("< 200 B", 200),
    ("0.2-1 KB", 1024),
    ("1-4 KB", 4 * 1024),
    ("4-16 KB", 16 * 1024),
    ("16-64 KB", 64 * 1024),
    ("64-256 KB", 256 * 1024),
    ("> 256 KB", None),
]


def default_corpus() -> Path:
    env = os.environ.get("KORVEX_CORPUS")
    if env:
        return Path(env)
    real = REPO.parent / "shared" / "corpus" / "real"
    return real if real.is_dir() else REPO / "tests" / "data" / "robots"


def size_class(size: int) -> int:
    for i, (_, bound) in enumerate(CLASSES):
        if bound is None or size < bound:
            return i
    return len(CLASSES) - 1


class File:
    __slots__ = ("text", "url", "options", "size")

    def __init__(self, path: Path) -> None:
        data = path.read_bytes()
        self.size = len(data)
        # Text as the Python API receives it: undecodable bytes replaced.
        self.text = data.decode("utf-8", errors="replace")
        self.url = f"https://{path.name}{PATH}"
        self.options = json.dumps({"siteUrl": f"https://{path.name}/"})


# Each runner decides the question for every file of a chunk and returns how
# many answers were "allowed", so every run is seen to do its work.
Runner = Callable[[list], int]


def protego_runner() -> Runner | None:
    try:
        from protego import Protego
    except ImportError:
        return None

    def run(files: list) -> int:
        return sum(Protego.parse(f.text).can_fetch(f.url, USER_AGENT) for f in files)

    return run


def robotspy_runner() -> Runner | None:
    try:
        from robots import RobotsParser
    except ImportError:
        return None

    def run(files: list) -> int:
        return sum(RobotsParser.from_string(f.text).can_fetch(USER_AGENT, f.url) for f in files)

    return run


def google_runner() -> Runner | None:
    try:
        from robotstxt import RobotsMatcher
    except ImportError:
        return None
    matcher = RobotsMatcher()

    def run(files: list) -> int:
        # Google's matcher parses the text anew on every question.
        return sum(bool(matcher.is_allowed(f.text, USER_AGENT, f.url)) for f in files)

    return run


def korvex_access_runner() -> Runner:
    from korvex import Analysis

    tokens = [USER_AGENT]

    def run(files: list) -> int:
        allowed = 0
        for f in files:
            answer = Analysis(f.text, f.options).check_access(tokens, PATH)
            allowed += '"allowed":true' in answer
        return allowed

    return run


def korvex_report_runner() -> Runner:
    from korvex import Analysis

    def run(files: list) -> int:
        for f in files:
            Analysis(f.text, f.options).report_json(False)
        return 0

    return run


# (key, name, what, runner factory, is a peer). The order is the order of
# turns within a chunk.
CONTENDERS = [
    ("protego", "protego", "parse + can_fetch", protego_runner, True),
    ("k_access", "korvex", "Analysis + check_access", korvex_access_runner, False),
    ("k_report", "korvex", "Analysis + report_json", korvex_report_runner, False),
    ("robotspy", "robotspy", "parse + can_fetch", robotspy_runner, True),
    ("google", "google", "parse + is_allowed (fast-robotstxt)", google_runner, True),
]


def load_files(corpus: Path) -> list:
    paths = sorted(p for p in corpus.iterdir() if p.is_file()) if corpus.is_dir() else []
    return [File(p) for p in paths]


def measure(corpus: Path) -> dict:
    """One measuring process: seconds per contender and size class."""
    files = load_files(corpus)
    runners = [(key, factory()) for key, _, _, factory, _ in CONTENDERS]
    runners = [(key, run) for key, run in runners if run is not None]
    by_class: list[list] = [[] for _ in CLASSES]
    for f in files:
        by_class[size_class(f.size)].append(f)

    # One untimed turn each, so imports and first-use caches are not counted.
    warm = files[:CHUNK]
    for _, run in runners:
        run(warm)

    seconds = {key: [0.0] * len(CLASSES) for key, _ in runners}
    allowed = {key: 0 for key, _ in runners}
    # The measuring thread's processor time: on a shared machine the time the
    # process waits for its core would otherwise be counted to whichever
    # contender was running.
    clock = time.thread_time
    for c, members in enumerate(by_class):
        for start in range(0, len(members), CHUNK):
            chunk = members[start:start + CHUNK]
            for key, run in runners:
                t0 = clock()
                allowed[key] += run(chunk)
                seconds[key][c] += clock() - t0
    return {
        "files": [len(m) for m in by_class],
        "seconds": seconds,
        "allowed": allowed,
    }


def shared_piece_text(n: int) -> str:
    """One "User-agent: *" group of n rules "Disallow: /x{j}/*.pdf" and n
    rules "Disallow: /y{j}/a.pdf": many "*" rules sharing one piece, which
    a dead-rule search must not test every other rule against."""
    return ("User-agent: *\n" + "".join(f"Disallow: /x{j}/*.pdf\n" for j in range(n))
            + "".join(f"Disallow: /y{j}/a.pdf\n" for j in range(n)))


def measure_generated(n: int, rounds: int = 3) -> dict:
    """Processor seconds of each contender on the generated file, the fastest
    of `rounds` turns."""
    f = File.__new__(File)
    f.text = shared_piece_text(n)
    f.size = len(f.text)
    f.url = f"https://example.com{PATH}"
    f.options = json.dumps({"siteUrl": "https://example.com/"})
    runners = [(key, factory()) for key, _, _, factory, _ in CONTENDERS]
    best = {key: float("inf") for key, run in runners if run is not None}
    for _ in range(rounds):
        for key, run in runners:
            if run is None:
                continue
            t0 = time.thread_time()
            run([f])
            best[key] = min(best[key], time.thread_time() - t0)
    return {"bytes": f.size, "seconds": best}


def pinned_command(cpu: int, args: list) -> list:
    if shutil.which("taskset"):
        return ["taskset", "-c", str(cpu)] + args
    return args


def default_cpu() -> int:
    return max(os.sched_getaffinity(0))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpus", type=Path, default=None, help="folder of robots.txt files")
    parser.add_argument("--cpu", type=int, default=None, help="core to pin the measuring processes to")
    parser.add_argument("--processes", type=int, default=3, help="measuring processes; the median counts")
    parser.add_argument("--shared-piece", type=int, default=None, metavar="N",
                        help="instead of the folder, one generated file of 2N rules, N of them \"*\" rules sharing a piece")
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    corpus = args.corpus or default_corpus()
    if args.shared_piece is not None:
        if args.cpu is not None:
            os.sched_setaffinity(0, {args.cpu})
        result = measure_generated(args.shared_piece)
        print(f"generated file of {2 * args.shared_piece} rules, {result['bytes']} bytes; fastest of 3 turns")
        base = result["seconds"].get("protego")
        described = {key: (name, what) for key, name, what, _, _ in CONTENDERS}
        for key, sec in result["seconds"].items():
            name, what = described[key]
            ratio = f"{sec / base:>8.2f} x protego" if base else ""
            print(f"{name:9} {what:36} {sec * 1000:>10.1f} ms {ratio}")
        return 0
    if args.measure:
        if not shutil.which("taskset") and args.cpu is not None:
            os.sched_setaffinity(0, {args.cpu})
        json.dump(measure(corpus), sys.stdout)
        return 0

    files = load_files(corpus)
    if not files:
        print(f"no files in {corpus}", file=sys.stderr)
        return 1
    cpu = default_cpu() if args.cpu is None else args.cpu
    runs = []
    for _ in range(max(args.processes, 1)):
        command = pinned_command(cpu, [sys.executable, __file__, "--measure", "--corpus", str(corpus), "--cpu", str(cpu)])
        out = subprocess.run(command, check=True, capture_output=True, text=True)
        runs.append(json.loads(out.stdout))

    keys = [key for key in runs[0]["seconds"]]
    missing = [name for key, name, _, _, _ in CONTENDERS if key not in keys]
    counts = runs[0]["files"]

    def median_seconds(key: str, classes: list) -> float:
        return statistics.median(sum(r["seconds"][key][c] for c in classes) for r in runs)

    print(f"{len(files)} files from {corpus}, question: may {USER_AGENT} fetch {PATH}")
    print(f"chunks of {CHUNK} files, contenders in turn; core {cpu}; median of {len(runs)} processes")
    if missing:
        print(f"not installed, left out: {', '.join(missing)} (pip install '.[bench]')")

    peers = [key for key, _, _, _, is_peer in CONTENDERS if is_peer and key in keys]
    described = {key: (name, what) for key, name, what, _, _ in CONTENDERS}

    def table(title: str, classes: list) -> None:
        n = sum(counts[c] for c in classes)
        if n == 0:
            return
        us = {key: median_seconds(key, classes) * 1e6 / n for key in keys}
        print()
        print(f"{title}: {n} files")
        header = f"{'':9} {'':36} {'us/file':>9}" + "".join(f" {'x ' + p:>11}" for p in peers)
        print(header)
        print("-" * len(header))
        for key in keys:
            name, what = described[key]
            ratios = "".join(f" {us[key] / us[p]:>11.2f}" if us[p] > 0 else f" {'-':>11}" for p in peers)
            print(f"{name:9} {what:36} {us[key]:>9.1f}{ratios}")

    table("all files", list(range(len(CLASSES))))
    for c, (label, _) in enumerate(CLASSES):
        table(label, [c])

    print()
    print("allowed answers: " + ", ".join(f"{key} {runs[0]['allowed'][key]}" for key in keys if key != "k_report"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
