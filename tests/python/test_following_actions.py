"""Following a recommended action that edits the file changes no answer the
action does not name.

Three actions tell the site owner to edit lines, and each is followed here
as written: the rules reported as never taking effect (duplicate, redundant,
overridden) are deleted; "Allow: /robots.txt$" is added to each group with a
rule that matches /robots.txt; an absolute-URL rule of the site's own host is
rewritten as the path the hint offers, and one naming another host is
deleted. Then `check_access` and Google's parser must answer as before for
every token the file names and for an agent only "*" serves, on the fixed
paths, every rule path and its neighbours, and the paths below a deleted
rule that another rule's pattern reaches; the only answers that may change
are the ones the action names: /robots.txt opened by the added Allow, and
the paths a rewritten rule's pattern matches, decided as its type says.
Deleting the dead rules changes no verdict either: no crawler's, not the
default policy's, and the semantic diff lists no bot change.
Run on small files that once broke it and on the corpus (KORVEX_CORPUS, else
tests/data/robots; a corpus file is audited as the site its name gives).
"""

from __future__ import annotations

import json
import os
import re
from dataclasses import dataclass, field
from functools import lru_cache
from pathlib import Path
from typing import Callable

import pytest

from korvex import Analysis, diff_json

REPO = Path(__file__).resolve().parents[2]
DEAD_IDS = {"seo.duplicate", "seo.redundant", "seo.overridden"}
# No file names it: it meets the "*" groups, or none.
STAR_ONLY_AGENT = "korvexunnamedagent"
FIXED_PATHS = ["/", "/x", "/robots.txt", "/robots.txt.bak", "/robots.txt?x=1", "/index.html", "/private/x", "/public/x"]
GOOGLE_SITE = "https://example.test"
ROBOTS_ALLOW = "Allow: /robots.txt$"
HINT = re.compile(r'Did you mean "(.*)"\? It also publishes the hostname\.$')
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


def edit_lines(text: str, edits: dict[int, list[str]]) -> str:
    """The text with each numbered line replaced by the lines given for it
    (none deletes it); each given line takes the line end of the one it
    replaces, or of the line before it."""
    out = []
    for n, line in enumerate(split_keeping_ends(text), start=1):
        if n not in edits:
            out.append(line)
            continue
        body = LINE_END.sub("", line)
        end = line[len(body) :]
        for i, new in enumerate(edits[n]):
            last = i == len(edits[n]) - 1
            out.append(new + (end if last else end or "\n"))
    return "".join(out)


def without_lines(text: str, numbers: set[int]) -> str:
    return edit_lines(text, {n: [] for n in numbers})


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


def questions(doc: dict, removed: set[int], reached: list[str] = ()) -> list[str]:
    """Fixed paths, every rule path (and every pattern in `reached`) with its
    wildcards dropped and its neighbours, and below each removed rule the
    text of every wildcard rule's pattern, where a rule that matches only
    part of the removed rule's paths may decide."""
    rules = [(r["line"], r["path"]) for r in doc["rules"] if r["path"]]
    seen: dict[str, None] = dict.fromkeys(FIXED_PATHS)

    def add(path: str) -> None:
        if path:
            seen[as_path(path)] = None

    def neighbours(path: str) -> None:
        base = path[:-1] if path.endswith("$") else path
        literal = base.replace("*", "")
        for candidate in (literal, literal + "x", literal[:-1], literal + "/", base.replace("*", "x")):
            add(candidate)

    for path in reached:
        neighbours(path)
    for line, path in rules:
        if line not in removed:
            continue
        literal = path[:-1] if path.endswith("$") else path
        for other_line, other in rules:
            if "*" in other:
                add(literal + other.rstrip("$").lstrip("/").replace("*", "x"))
                add(literal + other.rstrip("$").split("*")[-1])
    for _, path in rules:
        neighbours(path)
    return list(seen)[:MAX_PATHS]


def answers(analysis: Analysis, tokens: list[str], paths: list[str]) -> dict[tuple[str, str], bool]:
    return {
        (token, path): json.loads(analysis.check_access([token], path))["allowed"] for token in tokens for path in paths
    }


def google_url(path: str) -> str:
    # Only with Google's parser at hand: its module skips without it.
    from test_google_agreement import request_path

    return GOOGLE_SITE + request_path(path)


def google_answers(matcher, text: str, tokens: list[str], paths: list[str]) -> dict[tuple[str, str], bool]:
    urls = {path: google_url(path) for path in paths}
    return {(token, path): bool(matcher.is_allowed(text, token, urls[path])) for token in tokens for path in paths}


def one_rule(pattern: str) -> str:
    return "User-agent: *\nDisallow: " + pattern + "\n"


@lru_cache(maxsize=4096)
def korvex_reaches(pattern: str, path: str) -> bool:
    """Whether a rule with this pattern matches the path, as check_access
    decides (which allows /robots.txt whatever the rules say)."""
    return not json.loads(Analysis(one_rule(pattern), "").check_access(["x"], path))["allowed"]


def google_reaches(matcher) -> Callable[[str, str], bool]:
    return lambda pattern, path: not matcher.is_allowed(one_rule(pattern), "x", google_url(path))


@dataclass
class Followed:
    """A file after one action was followed, and what the action says it changes."""

    action: str
    text: str
    lines: set[int]  # the lines the action edits
    reached: list[str] = field(default_factory=list)  # patterns of the rules it adds or rewrites
    # Whether a changed answer is one the action names: (path, new answer,
    # whether a pattern reaches a path as the answering parser decides).
    named: Callable[[str, bool, Callable[[str, str], bool]], bool] = lambda path, allowed, reaches: False


def follow_dead_rules(text: str, doc: dict) -> Followed | None:
    """"Remove the rules that never take effect": the reported lines go."""
    removed = dead_lines(doc)
    return Followed("dead rules", without_lines(text, removed), removed) if removed else None


def follow_self_block(text: str, doc: dict) -> Followed | None:
    """"Add Allow: /robots.txt$ to the groups whose rules match /robots.txt
    itself": the Allow goes after the group's first such rule. It opens
    /robots.txt itself, and nothing else."""
    flagged = {issue["line"] for issue in doc["issues"] if issue["id"] == "seo.selfBlock"}
    edits: dict[int, list[str]] = {}
    lines = split_keeping_ends(text)
    for group in doc["groups"]:
        first = next((rule["line"] for rule in group["rules"] if rule["line"] in flagged), None)
        if first is not None:
            edits[first] = [LINE_END.sub("", lines[first - 1]), ROBOTS_ALLOW]
    if not edits:
        return None
    return Followed("self-block", edit_lines(text, edits), set(edits), ["/robots.txt$"],
                    lambda path, allowed, reaches: path == "/robots.txt" and allowed)


def follow_absolute_urls(text: str, doc: dict) -> Followed | None:
    """"Rewrite the absolute-URL rules as paths" for the hinted ones, "Remove
    the rules naming another host" for the rest. A rewritten rule decides
    the paths its new pattern matches, as its type says; a removed rule never
    matched anything."""
    types = {rule["line"]: rule["type"] for rule in doc["rules"]}
    edits: dict[int, list[str]] = {}
    rewritten: list[tuple[str, str]] = []
    for issue in doc["issues"]:
        if issue["id"] != "lint.absoluteUrl":
            continue
        hint = HINT.search(issue["message"])
        if hint is None:
            edits[issue["line"]] = []
            continue
        kind = types[issue["line"]]
        rewritten.append((kind, hint.group(1)))
        edits[issue["line"]] = [("Allow" if kind == "allow" else "Disallow") + ": " + hint.group(1)]
    # A group never loses its last rule line: its User-agent lines would join
    # the next group's, or the last group would be left empty. The removal
    # leaves it.
    for group in doc["groups"]:
        lines = [rule["line"] for rule in group["rules"]]
        if lines and all(edits.get(line) == [] for line in lines):
            del edits[lines[-1]]
    if not edits:
        return None

    def named(path: str, allowed: bool, reaches: Callable[[str, str], bool]) -> bool:
        return any(allowed == (kind == "allow") and reaches(pattern, path) for kind, pattern in rewritten)

    return Followed("absolute URLs", edit_lines(text, edits), set(edits), [p for _, p in rewritten], named)


COUNTED = re.compile(r"^(Rewrite|Remove|Remove or rewrite) (\d+) absolute-URL rules? ")


def absolute_url_counts(analysis: Analysis) -> tuple[int, int]:
    """The rules the actions say to rewrite and to remove. Without a site
    address the owner is told to remove or rewrite them, and the follower
    removes them."""
    counts = {"Rewrite": 0, "Remove": 0}
    for action in analysis.recommended_actions():
        m = COUNTED.match(action)
        if m:
            counts["Rewrite" if m.group(1) == "Rewrite" else "Remove"] = int(m.group(2))
    return counts["Rewrite"], counts["Remove"]


FOLLOWERS = (follow_dead_rules, follow_self_block, follow_absolute_urls)


@dataclass
class Outcome:
    action: str
    lines: set[int]
    named: int  # answers changed as the action says
    unnamed: list[tuple[str, str, str, bool, bool]]  # (parser, token, path, before, after) it does not name
    # Of the dead-rule action: (crawler, before, after) for every verdict it
    # changes, the default policy's as "*", and the bot changes of the diff.
    verdicts: list[tuple[str, str, str]] = field(default_factory=list)
    bot_changes: list[dict] = field(default_factory=list)


def verdicts_of(doc: dict) -> dict[str, str]:
    out = {c["name"]: c["verdict"] for c in doc["crawlers"]}
    out["*"] = doc["summary"]["defaultPolicy"]["verdict"]
    return out


def verdict_changes(old: Analysis, new: Analysis) -> tuple[list[tuple[str, str, str]], list[dict]]:
    before, after = verdicts_of(report(old)), verdicts_of(report(new))
    changed = [(name, was, after[name]) for name, was in before.items() if after[name] != was]
    return changed, json.loads(diff_json(old, new))["bot_changes"]


def follow_all(text: str, options: str = "", matcher=None) -> list[Outcome]:
    """Every action that edits the file, followed one at a time, with the
    answers it changes: by check_access, and by Google's parser when a
    matcher is given."""
    audited = Analysis(text, options)
    doc = report(audited)
    before = Analysis(text, "")
    outcomes = []
    for follow in FOLLOWERS:
        followed = follow(text, doc)
        if follow is follow_absolute_urls and any(i["id"] == "lint.absoluteUrl" for i in doc["issues"]):
            # The follower edits exactly the rules the actions count.
            rewrites = len(followed.reached) if followed else 0
            removals = len(followed.lines) - rewrites if followed else 0
            assert absolute_url_counts(audited) == (rewrites, removals)
        if followed is None:
            continue
        tokens = agents(doc)
        paths = questions(doc, followed.lines, followed.reached)
        old = {"korvex": answers(before, tokens, paths)}
        new = {"korvex": answers(Analysis(followed.text, ""), tokens, paths)}
        reaches = {"korvex": korvex_reaches}
        if matcher is not None:
            old["google"] = google_answers(matcher, text, tokens, paths)
            new["google"] = google_answers(matcher, followed.text, tokens, paths)
            reaches["google"] = google_reaches(matcher)
        named = 0
        unnamed = []
        for parser, table in old.items():
            for (token, path), was in table.items():
                now = new[parser][(token, path)]
                if was == now:
                    continue
                if followed.named(path, now, reaches[parser]):
                    named += 1
                else:
                    unnamed.append((parser, token, path, was, now))
        outcome = Outcome(followed.action, followed.lines, named, unnamed)
        if follow is follow_dead_rules:
            outcome.verdicts, outcome.bot_changes = verdict_changes(audited, Analysis(followed.text, options))
        outcomes.append(outcome)
    return outcomes


def changed_answers(text: str) -> tuple[set[int], list[tuple[str, str, bool, bool]]]:
    """The lines reported dead and every answer that deleting them changes."""
    for outcome in follow_all(text):
        if outcome.action == "dead rules":
            assert (outcome.verdicts, outcome.bot_changes) == ([], [])
            return outcome.lines, [(t, p, was, now) for _, t, p, was, now in outcome.unnamed]
    return set(), []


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
        # next group; the last group would be left empty, open to everything.
        (GROUP_LEFT_EMPTY, set()),
        ("User-agent: *\nDisallow: /x/\nDisallow: /x/y\n\nUser-agent: friendly\nAllow: /\n\nUser-agent: *\nDisallow: /\n",
         {3}),
        ("User-agent: friendly\nAllow: /\n\nUser-agent: *\nDisallow: /\n\nUser-agent: *\nDisallow: /x/\n", set()),
        ("User-agent: friendly\nAllow: /\n\nUser-agent: *\nDisallow: /\n\nUser-agent: *\nDisallow: /x/\nDisallow: /y/\n",
         {8}),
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


@pytest.mark.parametrize(
    "text, reported",
    [
        # Each rule the only one of its group: whether the Disallow is reported
        # or not, deleting what is reported changes no verdict.
        ("User-Agent: *\nAllow: /\nUser-Agent: *\nDisallow: /\n", None),
        # The Disallow that the Allow beats, and the Allow that the longer full
        # block beats, are dead and reported.
        ("User-agent: CCBot\nDisallow: /\n\nAllow: /\n", {2}),
        ("User-agent: *\nAllow: /\nDisallow: /\n", {3}),
        ("User-agent: *\nDisallow: /*\nAllow: /\n", {3}),
        ("User-agent: *\nDisallow: /*\nAllow: /\nAllow: /public/\nDisallow: /public/x\n", {3}),
    ],
)
def test_following_the_dead_rule_action_changes_no_verdict(text, reported):
    outcomes = [o for o in follow_all(text) if o.action == "dead rules"]
    if reported is not None:
        assert [o.lines for o in outcomes] == [reported]
    for outcome in outcomes:
        assert (outcome.verdicts, outcome.bot_changes, outcome.unnamed) == ([], [], [])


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


SELF_BLOCKS = [
    # A prefix of /robots.txt keeps blocking what it blocked.
    ("User-agent: *\nDisallow: /r\n", ["/r/abc", "/robots.txt.bak", "/rss"]),
    ("User-agent: *\nDisallow: /*.txt\n", ["/notes/readme.txt", "/robots.txt?x=1"]),
    ("User-agent: *\nDisallow: /*.*\n", ["/index.html", "/a.b/c"]),
    # Only the group with the rule gets the Allow; the other keeps its answers.
    ("User-agent: a\nDisallow: /robot\n\nUser-agent: *\nDisallow: /\n", ["/robots", "/x"]),
    ("User-agent: *\r\nDisallow: /private/\r\nDisallow: /robots\r\nDisallow: /ro", ["/rob", "/private/x"]),
]


@pytest.mark.parametrize("text, still_blocked", SELF_BLOCKS)
def test_self_block_action_opens_only_robots_txt(text, still_blocked):
    matcher = pytest.importorskip("robotstxt").RobotsMatcher()
    analysis = Analysis(text, "")
    action = [a for a in analysis.recommended_actions() if "/robots.txt itself" in a]
    assert len(action) == 1 and action[0].startswith('Add "Allow: /robots.txt$" to the groups'), action
    (outcome,) = [o for o in follow_all(text, "", matcher) if o.action == "self-block"]
    assert outcome.unnamed == []
    followed = follow_self_block(text, report(analysis))
    assert followed is not None
    for path in still_blocked:
        url = GOOGLE_SITE + path
        for agent in ("a", STAR_ONLY_AGENT):
            assert matcher.is_allowed(text, agent, url) == matcher.is_allowed(followed.text, agent, url), path
    assert any(not matcher.is_allowed(followed.text, "a", GOOGLE_SITE + p) for p in still_blocked)
    # Google's parser applies the rules to /robots.txt, and now finds it allowed.
    assert matcher.is_allowed(followed.text, "a", GOOGLE_SITE + "/robots.txt")


@pytest.mark.parametrize(
    "text, removed",
    [
        # The only rule of a group that another follows stays: without it the
        # User-agent line would join the next group and be blocked.
        ("User-agent: a\nDisallow: https://other.test/\n\nUser-agent: b\nDisallow: /\n", set()),
        ("User-agent: a\nDisallow: https://other.test/x\nAllow: https://other.test/y\n\nUser-agent: b\nDisallow: /\n",
         {2}),
        ("User-agent: a\nDisallow: https://other.test/\nDisallow:\n\nUser-agent: b\nDisallow: /\n", {2}),
        # The last group would be left empty, which reads as open to everything.
        ("User-agent: b\nDisallow: /x\n\nUser-agent: a\nDisallow: https://other.test/\n", set()),
        ("User-agent: b\nDisallow: /x\n\nUser-agent: a\nDisallow: https://other.test/\nDisallow: https://other.test/y\n",
         {5}),
    ],
)
def test_removing_rules_of_other_hosts_keeps_every_group(text, removed):
    matcher = pytest.importorskip("robotstxt").RobotsMatcher()
    outcomes = follow_all(text, json.dumps({"siteUrl": "https://example.test/"}), matcher)
    assert [(o.action, o.lines, o.unnamed) for o in outcomes if o.action == "absolute URLs"] == (
        [("absolute URLs", removed, [])] if removed else []
    )


ABSOLUTE = (
    "User-agent: *\nDisallow: https://uat.example.com/*\nDisallow: https://www.example.com/private\n"
    "Allow: http://Example.com/public?x\nDisallow: /tmp/\n"
)


@pytest.mark.parametrize(
    "site, hinted, other",
    [
        ("https://www.example.com/", [3, 4], [2]),  # own host, with and without www
        ("https://EXAMPLE.com", [3, 4], [2]),
        ("https://uat.example.com/", [2], [3, 4]),  # another subdomain is another host
        ("https://example.org/", [], [2, 3, 4]),
        (None, [], [2, 3, 4]),  # no site address: no host is the site's
    ],
)
def test_absolute_url_hint_only_for_the_sites_own_host(site, hinted, other):
    options = json.dumps({"siteUrl": site}) if site else ""
    analysis = Analysis(ABSOLUTE, options)
    issues = [i for i in report(analysis)["issues"] if i["id"] == "lint.absoluteUrl"]
    assert sorted(i["line"] for i in issues if HINT.search(i["message"])) == hinted
    assert sorted(i["line"] for i in issues if not HINT.search(i["message"])) == other
    actions = analysis.recommended_actions()
    rewrite = [a for a in actions if a.startswith("Rewrite ")]
    # Without a site address no host is known to be another's.
    remove = [a for a in actions if ("naming another host" if site else "on this site's own host") in a]
    assert len(rewrite) == (1 if hinted else 0) and len(remove) == (1 if other else 0), actions
    if hinted:
        assert rewrite[0].startswith(f"Rewrite {len(hinted)} absolute-URL rule")
    if other:
        assert remove[0].startswith(f"Remove {'' if site else 'or rewrite '}{len(other)} absolute-URL rule")
        assert actions.index(remove[0]) == actions.index(rewrite[0]) + 1 if hinted else True
    matcher = pytest.importorskip("robotstxt").RobotsMatcher()
    (outcome,) = [o for o in follow_all(ABSOLUTE, options, matcher) if o.action == "absolute URLs"]
    assert outcome.unnamed == []


def corpus_site(path: Path) -> str:
    """A corpus file is named after its site."""
    return json.dumps({"siteUrl": f"https://{path.name}/"})


def test_corpus_following_the_actions_changes_only_what_they_name():
    """Every action, on every corpus file, with check_access and Google's
    parser. The figures per action (files, answers named, answers not named)
    are printed for the record."""
    matcher = pytest.importorskip("robotstxt").RobotsMatcher()
    files = sorted(p for p in corpus_dir().iterdir() if p.is_file())
    assert files, f"no corpus files in {corpus_dir()}"
    figures: dict[str, list[int]] = {}
    broken = []
    for path in files:
        text = path.read_bytes().decode("utf-8", errors="replace")
        for outcome in follow_all(text, corpus_site(path), matcher):
            counts = figures.setdefault(outcome.action, [0, 0, 0, 0])
            counts[0] += 1
            counts[1] += outcome.named
            counts[2] += 1 if outcome.unnamed else 0
            counts[3] += len(outcome.unnamed)
            if outcome.unnamed:
                broken.append((path.name, outcome.action, outcome.unnamed[:3]))
            if outcome.verdicts or outcome.bot_changes:
                broken.append((path.name, outcome.action, outcome.verdicts[:3], len(outcome.bot_changes)))
    for action, (n, named, files_changed, unnamed) in figures.items():
        print(f"{action}: {n} files, {named} answers changed as named; "
              f"{files_changed} files, {unnamed} answers changed otherwise")
    assert broken == [], f"{len(broken)} files change access, first: {broken[:10]}"


def new_findings_after_dead_rules(text: str, options: str = "") -> list[dict] | None:
    """The findings the report gains once the lines the dead-rule action
    names are deleted, line numbers aside (as diff_json compares them); None
    when the action names no line."""
    before = Analysis(text, options)
    followed = follow_dead_rules(text, report(before))
    if followed is None:
        return None
    return json.loads(diff_json(before, Analysis(followed.text, options)))["new_issues"]


BLOOMBERG_SHAPE = (
    "User-agent: *\nDisallow: /search\n\nUser-agent: Google-Extended\nDisallow: /\n\n"
    "User-agent: Google-Extended\nDisallow: /news/\n"
)


@pytest.mark.parametrize(
    "text, removed",
    [
        # The only rule of a group is never named: deleting it would leave an
        # empty group, which the report calls open to everything.
        (BLOOMBERG_SHAPE, set()),
        (BLOOMBERG_SHAPE + "Disallow: /video/\n", {8}),
        ("User-agent: x\nDisallow: /\n\nUser-agent: x\nDisallow: /a\nDisallow: /a\nDisallow: /b\n", {5, 6}),
    ],
)
def test_deleting_the_dead_rules_leaves_no_group_empty(text, removed):
    assert dead_lines(report(Analysis(text, ""))) == removed
    assert new_findings_after_dead_rules(text) in (None, [])


def test_corpus_deleting_the_dead_rules_brings_no_new_finding():
    files = sorted(p for p in corpus_dir().iterdir() if p.is_file())
    assert files, f"no corpus files in {corpus_dir()}"
    followed = 0
    broken = []
    for path in files:
        text = path.read_bytes().decode("utf-8", errors="replace")
        new = new_findings_after_dead_rules(text, corpus_site(path))
        if new is None:
            continue
        followed += 1
        if new:
            broken.append((path.name, [(i["id"], i["message"]) for i in new[:2]]))
    print(f"dead rules deleted in {followed} files, {len(broken)} with new findings")
    assert broken == [], f"{len(broken)} files gain findings, first: {broken[:10]}"
