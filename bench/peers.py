"""korvex beside other robots.txt parsers, in one run on the same files.

For every file of a folder of robots.txt files, each peer parses the text and
decides one access question (may Googlebot fetch /search?q=shoes on the
file's site?); korvex builds its `Analysis` and answers the same question
with `check_access`, then, in a separate pass, builds its `Analysis` and
writes the compact report JSON. The table gives microseconds per file and
each row's ratio to each peer.

    pip install '.[bench]'
    python bench/peers.py [--corpus DIR] [--repeat N]

The folder is --corpus, else $KORVEX_CORPUS, else the real corpus beside the
repository (../shared/corpus/real), else tests/data/robots. A file's name is
taken for its site's host. A peer that is not installed is left out.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from pathlib import Path
from typing import Callable

REPO = Path(__file__).resolve().parents[1]
USER_AGENT = "Googlebot"
PATH = "/search?q=shoes"


def default_corpus() -> Path:
    env = os.environ.get("KORVEX_CORPUS")
    if env:
        return Path(env)
    real = REPO.parent / "shared" / "corpus" / "real"
    return real if real.is_dir() else REPO / "tests" / "data" / "robots"


class File:
    __slots__ = ("text", "url", "options")

    def __init__(self, path: Path) -> None:
        # Text as the Python API receives it: undecodable bytes replaced.
        self.text = path.read_bytes().decode("utf-8", errors="replace")
        self.url = f"https://{path.name}{PATH}"
        self.options = json.dumps({"siteUrl": f"https://{path.name}/"})


# Each runner decides the question for every file and returns how many
# answers were "allowed", so every run is seen to do its work.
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


def best_time(run: Runner, files: list, repeat: int) -> tuple[float, int]:
    best = float("inf")
    allowed = 0
    for _ in range(repeat):
        start = time.perf_counter()
        allowed = run(files)
        best = min(best, time.perf_counter() - start)
    return best, allowed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpus", type=Path, default=None, help="folder of robots.txt files")
    parser.add_argument("--repeat", type=int, default=1, help="passes per row; the fastest counts")
    args = parser.parse_args()

    corpus = args.corpus or default_corpus()
    paths = sorted(p for p in corpus.iterdir() if p.is_file()) if corpus.is_dir() else []
    if not paths:
        print(f"no files in {corpus}", file=sys.stderr)
        return 1
    files = [File(p) for p in paths]

    peers = [
        ("protego", "parse + can_fetch", protego_runner()),
        ("robotspy", "parse + can_fetch", robotspy_runner()),
        ("google", "parse + is_allowed (fast-robotstxt)", google_runner()),
    ]
    missing = [name for name, _, run in peers if run is None]
    peers = [(name, what, run) for name, what, run in peers if run is not None]
    rows = peers + [
        ("korvex", "Analysis + check_access", korvex_access_runner()),
        ("korvex", "Analysis + report_json", korvex_report_runner()),
    ]

    print(f"{len(files)} files from {corpus}, question: may {USER_AGENT} fetch {PATH}")
    if missing:
        print(f"not installed, left out: {', '.join(missing)} (pip install '.[bench]')")
    results = []
    for name, what, run in rows:
        seconds, allowed = best_time(run, files, max(args.repeat, 1))
        results.append((name, what, seconds * 1e6 / len(files), allowed))

    peer_us = {name: us for name, _, us, _ in results[: len(peers)]}
    header = f"{'':9} {'':36} {'us/file':>9} {'allowed':>8}" + "".join(f" {'x ' + p:>11}" for p in peer_us)
    print(header)
    print("-" * len(header))
    for name, what, us, allowed in results:
        shown = str(allowed) if what != "Analysis + report_json" else "-"
        ratios = "".join(f" {us / peer_us[p]:>11.2f}" for p in peer_us)
        print(f"{name:9} {what:36} {us:>9.1f} {shown:>8}{ratios}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
