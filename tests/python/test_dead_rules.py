"""Removing the rules reported as never taking effect changes no answer.

The duplicate, redundant and overridden findings tell a site owner to delete
lines. For every file, the lines those findings name are deleted, and
`check_access` must answer as before for every token the file names and for
an agent only "*" serves, on every rule path, its neighbours and the paths
below a deleted rule that another rule's pattern reaches. Run on small files
that once broke it and on the corpus (KORVEX_CORPUS, else tests/data/robots).
"""

from __future__ import annotations

import json
import os
import re
from pathlib import Path

import pytest

from korvex import Analysis

REPO = Path(__file__).resolve().parents[2]
DEAD_IDS = {"seo.duplicate", "seo.redundant", "seo.overridden"}
# No file names it: it meets the "*" groups, or none.
STAR_ONLY_AGENT = "korvexunnamedagent"
FIXED_PATHS = ["/", "/x", "/robots.txt", "/index.html", "/private/x", "/public/x"]
MAX_PATHS = 400
LINE_END = re.compile(r"\r\n|\r|\n")


def corpus_dir() -> Path:
    env = os.environ.get("KORVEX_CORPUS")
    return Path(env) if env else REPO / "tests" / "data" / "robots"


def split_keeping_ends(text: str) -> list[str]:
    """The lines as the parser numbers them (LF, CR LF or CR), each with its
    line end."""
    out = []
    start = 0
    for m in LINE_END.finditer(text):
        out.append(text[start : m.end()])
        start = m.end()
    out.append(text[start:])
    return out


def without_lines(text: str, numbers: set[int]) -> str:
    return "".join(line for n, line in enumerate(split_keeping_ends(text), start=1) if n not in numbers)


def report(analysis: Analysis) -> dict:
    return json.loads(analysis.report_json(False))


def dead_lines(doc: dict) -> set[int]:
    return {issue["line"] for issue in doc["issues"] if issue["id"] in DEAD_IDS}


def agents(doc: dict) -> list[str]:
    """Each product token the file names, then the agent only "*" serves."""
    seen: dict[str, None] = {}
    for group in doc["groups"]:
        for token in group["tokens"]:
            if token and token != "*":
                seen[token] = None
    return list(seen) + [STAR_ONLY_AGENT]


def as_path(text: str) -> str:
    return text if text.startswith("/") else "/" + text


def questions(doc: dict, removed: set[int]) -> list[str]:
    """Fixed paths, every rule path with its wildcards dropped and its
    neighbours, and below each removed rule the text of every wildcard
    rule's pattern, where a rule that matches only part of the removed
    rule's paths may decide."""
    rules = [(r["line"], r["path"]) for r in doc["rules"] if r["path"]]
    seen: dict[str, None] = dict.fromkeys(FIXED_PATHS)

    def add(path: str) -> None:
        if path:
            seen[as_path(path)] = None

    for line, path in rules:
        if line not in removed:
            continue
        literal = path[:-1] if path.endswith("$") else path
        for other_line, other in rules:
            if "*" in other:
                add(literal + other.rstrip("$").lstrip("/").replace("*", "x"))
                add(literal + other.rstrip("$").split("*")[-1])
    for _, path in rules:
        base = path[:-1] if path.endswith("$") else path
        literal = base.replace("*", "")
        for candidate in (literal, literal + "x", literal[:-1], literal + "/", base.replace("*", "x")):
            add(candidate)
    return list(seen)[:MAX_PATHS]


def answers(analysis: Analysis, tokens: list[str], paths: list[str]) -> dict[tuple[str, str], bool]:
    return {
        (token, path): json.loads(analysis.check_access([token], path))["allowed"] for token in tokens for path in paths
    }


def changed_answers(text: str) -> tuple[set[int], list[tuple[str, str, bool, bool]]]:
    """The lines reported dead and every answer that deleting them changes."""
    before = Analysis(text, "")
    doc = report(before)
    removed = dead_lines(doc)
    if not removed:
        return removed, []
    after = Analysis(without_lines(text, removed), "")
    tokens = agents(doc)
    paths = questions(doc, removed)
    old = answers(before, tokens, paths)
    new = answers(after, tokens, paths)
    return removed, [(t, p, old[(t, p)], new[(t, p)]) for (t, p) in old if old[(t, p)] != new[(t, p)]]


EQUIVALENT_SPELLINGS = "User-agent: *\nDisallow: /caf%C3%A9/\nDisallow: /café/\n"
GROUP_LEFT_EMPTY = "User-agent: *\nDisallow: /x/\n\nUser-agent: friendly\nAllow: /\n\nUser-agent: *\nDisallow: /\n"
SHARED_GROUP = (
    "User-agent: *\nUser-agent: AhrefsBot\nDisallow: /private/\nAllow: /public/\n\n"
    "User-agent: AhrefsBot\nDisallow: /\n"
)


@pytest.mark.parametrize(
    "text, still_reported",
    [
        # Of two spellings of one rule only the later is dead.
        (EQUIVALENT_SPELLINGS, {3}),
        ("User-agent: *\nDisallow: /%7Ex\nDisallow: /~x\n", {3}),
        ("User-agent: *\nDisallow: /a%3Cb\nDisallow: /a<b\nDisallow: /q?%7B'\nDisallow: /q?{%27\n", {3, 5}),
        ("User-agent: *\nDisallow: /p%2Fq\nDisallow: /p%2fq\nDisallow: /p%2fq\n", {3, 4}),
        ("User-agent: *\nAllow: /a\nAllow: /a\nDisallow: /\n", {3}),
        # A group whose last rule goes would hand its User-agent lines to the
        # next group; the last group may lose all of them.
        (GROUP_LEFT_EMPTY, set()),
        ("User-agent: *\nDisallow: /x/\nDisallow: /x/y\n\nUser-agent: friendly\nAllow: /\n\nUser-agent: *\nDisallow: /\n",
         {3}),
        ("User-agent: friendly\nAllow: /\n\nUser-agent: *\nDisallow: /\n\nUser-agent: *\nDisallow: /x/\n", {8}),
        # A rule of a group serving "*" and a named crawler is dead only when
        # it is dead for both.
        (SHARED_GROUP, set()),
        (SHARED_GROUP + "Disallow: /private/\n", {8}),
        ("User-agent: *\nUser-agent: AhrefsBot\nDisallow: /a\nDisallow: /a/b\n\nUser-agent: AhrefsBot\nAllow: /a/\n",
         set()),
        # Merged "*" groups: the other group's Allow outranks the covering
        # rule on the paths of the subject.
        ("User-agent: *\nDisallow: /a\nDisallow: /abc\n\nUser-agent: *\nAllow: /ab\n", set()),
        # A wildcard rule that matches only some of the subject's paths and
        # outranks the covering rule there keeps the subject alive.
        ("User-agent: *\nDisallow: /\nAllow: /*.css$\nDisallow: /wp-admin/includes/\n", set()),
        ("User-agent: *\nDisallow: /a\nAllow: /*d\nDisallow: /abc\n", set()),
        ("User-agent: *\nDisallow: /\nAllow: /*.css$\nDisallow: /ab\n", {4}),
        # Still reported: the covering rule outranks the subject everywhere.
        ("User-agent: *\nDisallow: /shop\nAllow: /shop*\nDisallow: /shop/x\n", {2}),
    ],
)
def test_removing_reported_lines_changes_no_answer(text, still_reported):
    removed, changed = changed_answers(text)
    assert removed == still_reported
    assert changed == []


def test_reported_fixtures_agree_with_googles_parser():
    """Google's parser, too, answers the same before and after the reported
    lines of the fixtures go."""
    matcher_type = pytest.importorskip("robotstxt").RobotsMatcher
    matcher = matcher_type()
    for text in (EQUIVALENT_SPELLINGS, GROUP_LEFT_EMPTY, SHARED_GROUP):
        doc = report(Analysis(text, ""))
        after = without_lines(text, dead_lines(doc))
        for agent in ("googlebot", "friendly", "ahrefsbot"):
            for path in ("/", "/x/", "/caf%C3%A9/", "/private/x", "/public/x"):
                url = "https://example.test" + path
                assert matcher.is_allowed(text, agent, url) == matcher.is_allowed(after, agent, url), (text, agent, path)


def test_corpus_dead_rule_removal_changes_no_answer():
    files = sorted(p for p in corpus_dir().iterdir() if p.is_file())
    assert files, f"no corpus files in {corpus_dir()}"
    broken = []
    for path in files:
        text = path.read_bytes().decode("utf-8", errors="replace")
        _, changed = changed_answers(text)
        if changed:
            broken.append((path.name, changed[:3]))
    assert broken == [], f"{len(broken)} files change access, first: {broken[:10]}"
