"""check_access beside Google's open-source robots.txt parser on the corpus.

Every corpus file (KORVEX_CORPUS, else tests/data/robots) is asked the same
googlebot questions by korvex and by Google's parser (its Python binding,
`fast-robotstxt`): paths drawn from the file's own Allow and Disallow values
and their neighbours, plus a few fixed paths. The answers must agree, except
where Google's parser departs from RFC 9309 in a way named below.
"""

from __future__ import annotations

import json
import os
import re
from pathlib import Path

import pytest

from korvex import Analysis

if os.environ.get("CI") == "true":
    # A CI run must ask the questions, never skip them.
    from robotstxt import RobotsMatcher
else:
    RobotsMatcher = pytest.importorskip("robotstxt").RobotsMatcher

REPO = Path(__file__).resolve().parents[2]
AGENT = "googlebot"
SITE = "https://example.test"
FIXED_PATHS = ["/", "/index.html", "/search?q=shoes", "/admin/", "/private/x", "/wp-admin/admin-ajax.php"]
MAX_PATHS = 200

RULE_LINE = re.compile(r"^[ \t]*(allow|disallow)[ \t]*:(.*)$", re.IGNORECASE)


def corpus_dir() -> Path:
    env = os.environ.get("KORVEX_CORPUS")
    return Path(env) if env else REPO / "tests" / "data" / "robots"


def read_text(path: Path) -> str:
    # Text as the Python API receives it: undecodable bytes replaced.
    return path.read_bytes().decode("utf-8", errors="replace")


def request_path(path: str) -> str:
    """The path as a crawler requests it: bytes outside printable ASCII and
    "#" percent-encoded, so both parsers are asked about the same URL."""
    out = []
    for byte in path.encode("utf-8"):
        if 0x21 <= byte < 0x7F and byte != ord("#"):
            out.append(chr(byte))
        else:
            out.append(f"%{byte:02X}")
    encoded = "".join(out)
    return encoded if encoded.startswith("/") else "/" + encoded


def rule_values(text: str) -> list[str]:
    values = []
    for line in text.splitlines():
        m = RULE_LINE.match(line.split("#", 1)[0])
        if m:
            value = m.group(2).strip(" \t")
            if value:
                values.append(value)
    return values


def questions(text: str) -> list[str]:
    """Fixed paths, then each rule value as a path with its wildcards and
    end anchor dropped, and its neighbours: one character longer, one
    shorter, and the same with a trailing "/"."""
    seen: dict[str, None] = {}
    for path in FIXED_PATHS:
        seen[path] = None
    for value in rule_values(text):
        base = value[:-1] if value.endswith("$") else value
        literal = base.replace("*", "")
        for candidate in (literal, literal + "x", literal[:-1], literal + "/", base.replace("*", "x")):
            if candidate:
                seen[request_path(candidate)] = None
        if len(seen) >= MAX_PATHS:
            break
    return list(seen)[:MAX_PATHS]


def korvex_allowed(analysis: Analysis, path: str) -> bool:
    return json.loads(analysis.check_access([AGENT], path))["allowed"]


def google_allowed(matcher, text: str, path: str) -> bool:
    return bool(matcher.is_allowed(text, AGENT, SITE + path))


INDEX_HTML_ALLOW = re.compile(r"^[ \t]*allow[ \t]*:[^#\n]*/index\.htm[^/#\n]*$", re.IGNORECASE | re.MULTILINE)


def remove_dot_segments(path: str) -> str:
    out: list[str] = []
    segments = path.split("/")
    for i, segment in enumerate(segments):
        last = i == len(segments) - 1
        if segment == ".":
            if last:
                out.append("")
        elif segment == "..":
            if len(out) > 1:
                out.pop()
            if last:
                out.append("")
        else:
            out.append(segment)
    return "/".join(out)


PERCENT_ASCII = re.compile(r"%([2-7][0-9A-Fa-f])")


def binding_rewrite(path: str) -> str:
    """The path Google's binding matches for a request path: it reads the
    URL as a browser does ("\\" is "/", "." and ".." segments resolved, an
    empty query dropped) and decodes the percent-encoded ASCII in it."""
    path, question, query = path.partition("?")
    path = remove_dot_segments(path.replace("\\", "/"))
    whole = path + (question + query if query else "")
    return PERCENT_ASCII.sub(lambda m: chr(int(m.group(1), 16)) if 0x20 < int(m.group(1), 16) < 0x7F else m.group(0),
                             whole)


def named_departure(matcher, text: str, path: str, korvex: bool) -> str | None:
    """The named departure of Google's parser from RFC 9309 that explains a
    differing answer, or None."""
    # RFC 9309 2.2.2: the /robots.txt URI is implicitly allowed; Google's
    # matcher applies the rules to it like to any other path.
    if path == "/robots.txt" and korvex:
        return "robots.txt implicitly allowed"
    # RFC 9309 2.2.2 matches the rule's path as written; Google's parser
    # also reads "Allow: /d/index.htm..." as "Allow: /d/$", so the directory
    # itself is allowed.
    if korvex is False and path.endswith("/") and INDEX_HTML_ALLOW.search(text):
        if google_allowed(matcher, INDEX_HTML_ALLOW.sub("", text), path) == korvex:
            return "index.html shortcut"
    # RFC 9309 2.2.2 matches the path the crawler requests, octet for octet,
    # and keeps reserved characters percent-encoded ("%3D" is not "=");
    # the binding first rewrites the URL it is given (see binding_rewrite;
    # it also reads "|" and "%7C" as one), so it answers for another path.
    rewritten = binding_rewrite(path)
    if rewritten != path and korvex_allowed(Analysis(text, ""), rewritten) != korvex:
        return "binding's rewriting of the URL"
    return None


def compare(matcher, text: str) -> tuple[int, list[tuple[str, bool, bool, str | None]]]:
    """The number of questions asked and every differing answer: (path,
    korvex's answer, Google's answer, the named departure or None)."""
    analysis = Analysis(text, "")
    paths = questions(text)
    differing = []
    for path in paths:
        k = korvex_allowed(analysis, path)
        g = google_allowed(matcher, text, path)
        if k != g:
            differing.append((path, k, g, named_departure(matcher, text, path, k)))
    return len(paths), differing


def corpus_files() -> list[Path]:
    folder = corpus_dir()
    return sorted(p for p in folder.iterdir() if p.is_file())


def test_corpus_answers_agree_with_googles_parser():
    matcher = RobotsMatcher()
    files = corpus_files()
    assert files, f"no corpus files in {corpus_dir()}"
    unexplained = []
    for path in files:
        _, differing = compare(matcher, read_text(path))
        unexplained += [(path.name, p, k, g) for p, k, g, why in differing if why is None]
    assert unexplained == [], f"{len(unexplained)} answers differ, first: {unexplained[:20]}"


@pytest.mark.parametrize(
    "text, path",
    [
        ("User-agent: *\nDisallow: /private/\n\nUser-agent: *MJ12bot*\nDisallow: /\n", "/page"),
        ("User-agent: *\nDisallow: /private/\n\nUser-agent: *MJ12bot*\nDisallow: /\n", "/private/x"),
        ("User-agent: *\nDisallow: /private/\n\nUser-agent: * any text\nDisallow: /\n", "/page"),
        ("\u00ef\u00bb\u00bfUser-agent: *\nDisallow: /\n", "/page"),
        ("User-agent: *\n\ufeffDisallow: /\n", "/page"),
        ("User-agent: Googlebot\nCrawl-delay: 5\n\nUser-agent: Bingbot\nDisallow: /\n", "/page"),
        ("User-agent: Googlebot\nDisallow: /x\nCrawl-delay: 5\nUser-agent: Bingbot\nDisallow: /\n", "/page"),
        ("User-agent: *\nDisallow: /members\u2002\n", "/members"),
        ("User-agent: *\nDisallow: /members\u00a0\n", "/members"),
        ("User-agent: *\nDisallow: /members\t\n", "/members"),
    ],
)
def test_crawler_readings_agree_with_googles_parser(text, path):
    assert korvex_allowed(Analysis(text, ""), path) == google_allowed(RobotsMatcher(), text, path)
