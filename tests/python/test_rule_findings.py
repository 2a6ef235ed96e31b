"""What the report says of a rule is what check_access does with it: the
case note's example is a request the rule does not match, and a rule that
matches no path is told so once, with no advice about what it would match.
The corpus is KORVEX_CORPUS, else tests/data/robots; a corpus file is audited
as the site its name gives."""

from __future__ import annotations

import json
import os
import re
from pathlib import Path

from korvex import Analysis

REPO = Path(__file__).resolve().parents[2]
CASE_NOTE = re.compile(r'^Case-sensitive: "(.*)" only matches URLs with exactly this casing\. "(.*)" would not match\.')


def corpus_dir() -> Path:
    env = os.environ.get("KORVEX_CORPUS")
    return Path(env) if env else REPO / "tests" / "data" / "robots"


def report(analysis: Analysis) -> dict:
    return json.loads(analysis.report_json(False))


def allowed_under(rule_path: str, request: str) -> bool:
    """check_access of the request under a file holding only the rule, as a Disallow."""
    return json.loads(Analysis(f"User-agent: x\nDisallow: {rule_path}\n", "").check_access(["x"], request))["allowed"]


def test_corpus_case_note_examples_are_requests_the_rule_does_not_match():
    files = sorted(p for p in corpus_dir().iterdir() if p.is_file())
    assert files, f"no corpus files in {corpus_dir()}"
    notes = 0
    wrong = []
    for path in files:
        text = path.read_bytes().decode("utf-8", errors="replace")
        doc = report(Analysis(text, json.dumps({"siteUrl": f"https://{path.name}/"})))
        paths = {rule["line"]: rule["path"] for rule in doc["rules"]}
        for issue in doc["issues"]:
            if issue["id"] != "seo.caseSensitive":
                continue
            notes += 1
            m = CASE_NOTE.match(issue["message"])
            assert m and m.group(1) == paths[issue["line"]], issue["message"]
            if not allowed_under(m.group(1), m.group(2)):
                wrong.append((path.name, issue["line"], m.group(1), m.group(2)))
    print(f"{notes} case notes in {len(files)} files")
    assert notes > 0
    assert wrong == [], f"{len(wrong)} notes with a wrong example, first: {wrong[:10]}"


MIXED = (
    "User-agent: *\n"
    "Disallow: adminweb/ecoambassadors\n"  # 2
    "Disallow: adminweb\n"  # 3
    "Disallow: Private\n"  # 4
    "Disallow: https://other.test/Shop\n"  # 5
    "Disallow: https://other.test/Shop/x\n"  # 6
    "Disallow: /Admin\n"  # 7
    "Disallow: /admin/x\n"  # 8
    "Disallow: /admin\n"  # 9
    "Sitemap: https://shop.test/sitemap.xml\n"
)


def test_rules_matching_nothing_have_one_finding_and_one_action():
    analysis = Analysis(MIXED, json.dumps({"siteUrl": "https://shop.test/"}))
    by_line: dict[int, list[str]] = {}
    for issue in report(analysis)["issues"]:
        if issue["line"] is not None:
            by_line.setdefault(issue["line"], []).append(issue["id"])
    assert by_line == {
        2: ["parser.pathNoSlash"],
        3: ["parser.pathNoSlash"],
        4: ["parser.pathNoSlash"],
        5: ["lint.absoluteUrl"],
        6: ["lint.absoluteUrl"],
        7: ["seo.trailingSlash", "seo.caseSensitive"],
        8: ["seo.trailingSlash", "seo.redundant"],
        9: ["seo.trailingSlash"],
    }
    # The rule actions come first; the security and other actions follow.
    assert analysis.recommended_actions()[:4] == [
        'Decide whether 3 prefix rules should end in "/" (directory) or "$" (exact URL); as written they also '
        "match longer paths (lines 7, 8, 9).",
        "Remove 1 rule that never take effect (line 8).",
        "Remove 2 absolute-URL rules naming another host: such rules never match anything (lines 5, 6).",
        'Add the leading "/" to 3 paths that can never match (lines 2, 3, 4).',
    ]
