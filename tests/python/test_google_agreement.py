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


# ------------------------------------------------------------- one line's forms
#
# Each generated line stands alone in a small file that makes its reading
# visible in one answer: a Disallow line blocks the path when it is read, an
# Allow line under "Disallow: /" opens it, a User-agent line with a Disallow
# after it makes that Disallow googlebot's. The paths asked are the value as
# written, so a value that keeps what ends it is read too, and the value
# without its end, which only a value stripped of that end matches.

# The names written, with what they stand for: the exact names, the
# misspellings Google's parser reads (its list, and a name that begins with
# the field's name), and misspellings and variants neither it nor RFC 9309
# reads.
NAME_FORMS = {
    "user-agent": ["User-agent", "USER-AGENT", "useragent", "User agent", "User-agents",
                   "User_agent", "User -agent", "User - agent", "Usr-agent", "User-agnet"],
    "allow": ["Allow", "allow", "Allowed", "Alow", "Allwo", "Alllow"],
    "disallow": ["Disallow", "DISALLOW", "Disalow", "Dissallow", "Dissalow", "Diasllow", "Disallaw", "Disallowed",
                 "Dixsallow", "Disllow", "Dissallaw"],
}
PREFIXES = ["", " ", "\t", "\u00a0", "\u3000", "\u2002", "\u200b", "\ufeff", "- ", "> "]
SEPARATORS = [":", " :", "\uff1a", "\uff1a ", " "]
VALUE_ENDS = ["", " ", "\t", "\f", "\v", "\r", "\u00a0", "\u2002"]


def line_fixture(field: str, line: str, end: str) -> tuple[str, int, list[str], bool]:
    """The file around `line`, its line number, the paths asked (the first
    answers whether the line is read) and the answer when it is not read."""
    paths = [request_path("/x" + end)] + (["/x"] if end else [])
    if field == "user-agent":
        return f"{line}\nDisallow: /x\n", 1, paths, True
    if field == "allow":
        return f"User-agent: *\nDisallow: /\n{line}\n", 3, paths, False
    return f"User-agent: *\n{line}\n", 2, paths, True


def only_google_reads(separator: str) -> str | None:
    """The named reading of Google's parser that RFC 9309 rejects and
    korvex keeps as it was, or None."""
    # "Disallow /x": a space in place of the colon.
    if separator == " ":
        return "a space instead of the colon"
    return None


ONCE_PER_FILE = {"parser.fullwidthColon", "parser.invisibleChar"}


def findings_on(text: str, line: int) -> list[dict]:
    issues = json.loads(Analysis(text, "").report_json(False))["issues"]
    return [i for i in issues if i["line"] == line and i["level"] in ("warning", "error")]


def line_form_disagreements(matcher, field: str, name: str) -> tuple[list[str], list[str]]:
    """Every differing answer for the lines written with `name`, and every
    skipped line without a warning or error on it."""
    differing, silent = [], []
    value = "googlebot" if field == "user-agent" else "/x"
    for prefix in PREFIXES:
        for separator in SEPARATORS:
            for end in VALUE_ENDS:
                line = prefix + name + separator + value + end
                text, number, paths, unread = line_fixture(field, line, end)
                analysis = Analysis(text, "")
                read = None
                for path in paths:
                    k = korvex_allowed(analysis, path)
                    g = google_allowed(matcher, text, path)
                    read = k != unread if read is None else read
                    if k != g and (g == unread or only_google_reads(separator) is None):
                        differing.append(f"{line!r}: korvex {'allows' if k else 'blocks'} {path}, Google's parser "
                                         f"{'allows' if g else 'blocks'} it")
                if not read and not findings_on(text, number):
                    silent.append(f"{line!r}: skipped without a warning or error on line {number}")
    return differing, silent


@pytest.mark.parametrize("field, name", [(f, n) for f, names in NAME_FORMS.items() for n in names])
def test_every_form_of_a_line_is_read_as_googles_parser_reads_it(field, name):
    differing, silent = line_form_disagreements(RobotsMatcher(), field, name)
    assert differing == [], f"{len(differing)} lines read otherwise:\n" + "\n".join(differing)
    assert silent == [], f"{len(silent)} lines skipped in silence:\n" + "\n".join(silent)


@pytest.mark.parametrize("end", [" ", "\t", "\f", "\v", "\u00a0", "\u2002"])
def test_a_star_before_white_space_is_the_catch_all(end):
    text = f"User-agent: *{end}abc\nDisallow: /x\n"
    assert korvex_allowed(Analysis(text, ""), "/x") == google_allowed(RobotsMatcher(), text, "/x")


# Files of several groups with a line between them that no crawler reads: a
# Disallow read there would end the run of User-agent lines, a User-agent
# read there would start a group of its own.
SKIPPED_BETWEEN_GROUPS = [
    "Dixsallow: /x", "Alow: /x", "Disallow\uff1a/x", "\u00a0Disallow: /x", "\u3000Allow: /x",
    "User_agent: googlebot", "User -agent: bingbot", "User-agent\uff1abingbot", "\u2002User-agent: bingbot",
]


@pytest.mark.parametrize("skipped", SKIPPED_BETWEEN_GROUPS)
def test_a_skipped_line_between_groups_is_read_as_googles_parser_reads_it(skipped):
    text = ("User-agent: googlebot\n" + skipped + "\nUser-agent: bingbot\nDisallow: /y\n\n"
            "User-agent: *\nDisallow: /\nAllow: /y\n" + skipped + "\nUser-agent: other\nDisallow: /z\n")
    matcher = RobotsMatcher()
    analysis = Analysis(text, "")
    for path in ["/", "/x", "/y", "/z", "/y/x"]:
        assert korvex_allowed(analysis, path) == google_allowed(matcher, text, path), path
    # Each skipped line says so, but for a finding given once per file.
    first, second = [n for n, line in enumerate(text.split("\n"), 1) if line == skipped]
    on_first = {i["id"] for i in findings_on(text, first)}
    assert on_first, f"line {first} skipped without a warning or error"
    assert findings_on(text, second) or on_first & ONCE_PER_FILE, f"line {second} skipped without a warning or error"
