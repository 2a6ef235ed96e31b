#!/usr/bin/env python3
"""Writes a large robots.txt made of real rule lines, for measuring how time
and memory grow with the size of a file.

    python3 bench/make_rules_file.py SIZE_MB OUT [--corpus DIR] [--seed N]

Every Allow and Disallow line of the corpus (KORVEX_CORPUS, else
tests/data/robots) is collected; the output is a "User-agent: *" group
followed by lines drawn from that pool, with a new group of a real
User-agent value every few hundred lines, until SIZE_MB megabytes
(10**6 bytes) are written. The same seed gives the same file.
"""

import argparse
import os
import random
import sys
from pathlib import Path


def corpus_dir(given):
    if given:
        return Path(given)
    if os.environ.get("KORVEX_CORPUS"):
        return Path(os.environ["KORVEX_CORPUS"])
    return Path(__file__).resolve().parent.parent / "tests" / "data" / "robots"


def collect(folder):
    rules, agents = [], []
    for path in sorted(folder.iterdir()):
        if not path.is_file():
            continue
        for line in path.read_bytes().decode("utf-8", "replace").splitlines():
            name, sep, value = line.partition(":")
            if not sep:
                continue
            key = name.strip().lower()
            if key in ("allow", "disallow") and value.strip():
                rules.append(f"{name.strip()}: {value.strip()}")
            elif key == "user-agent" and value.strip():
                agents.append(f"User-agent: {value.strip()}")
    return rules, agents


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("size_mb", type=float)
    parser.add_argument("out")
    parser.add_argument("--corpus")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    rules, agents = collect(corpus_dir(args.corpus))
    if not rules:
        sys.exit("no rule lines found in the corpus")
    rng = random.Random(args.seed)
    target = int(args.size_mb * 1_000_000)
    out = ["User-agent: *"]
    size = len(out[0]) + 1
    since_group = 0
    while size < target:
        if since_group >= 400 and agents:
            line = "\n" + rng.choice(agents)
            since_group = 0
        else:
            line = rng.choice(rules)
            since_group += 1
        out.append(line)
        size += len(line.encode("utf-8")) + 1
    Path(args.out).write_text("\n".join(out) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
