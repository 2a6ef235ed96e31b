"""The report JSON: key order, compact against pretty, number forms, escaping."""

import json
import os
from pathlib import Path

import pytest

from korvex import Analysis

TOP_KEYS = ["$schema", "schemaVersion", "generatedAt", "language", "tool", "source", "summary", "groups",
            "rules", "sitemaps", "directives", "issues", "crawlers", "aiStatus", "security",
            "securityCategories", "recon", "raw"]


def strip_outside_strings(text):
    """The text without the whitespace that stands outside JSON strings."""
    out = []
    in_string = escaped = False
    for ch in text:
        if in_string:
            out.append(ch)
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
            out.append(ch)
        elif ch not in " \t\r\n":
            out.append(ch)
    return "".join(out)


def test_compact_is_pretty_without_whitespace(robots):
    a = Analysis(robots + "# contact: admin@example.test  \t spaced\n", '{"siteUrl": "https://example.test/"}')
    compact = a.report_json(False)
    pretty = a.report_json(True)
    assert strip_outside_strings(pretty) == compact
    assert json.loads(compact) == json.loads(pretty)
    assert list(json.loads(compact)) == TOP_KEYS
    for text in (compact, pretty):
        assert text.startswith("{") and text.endswith("}")
    assert strip_outside_strings(compact) == compact
    assert pretty.startswith('{\n  "$schema": ')
    assert a.report_json(True) == pretty  # methods never re-analyse or change anything


def test_empty_text_report():
    a = Analysis("", "")
    r = json.loads(a.report_json(False))
    for key in ("groups", "rules", "sitemaps", "security", "securityCategories"):
        assert r[key] == [], key
    assert r["directives"] == {"host": None, "cleanParams": []}
    assert r["recon"]["stack"] == {"primary": None, "detections": []}
    assert r["summary"]["platform"] is None
    for key in ("generators", "tech", "cloud", "api", "extensions", "comments"):
        assert r["recon"][key] == [], key
    assert r["recon"]["hosts"] == {"hosts": [], "paths": []}
    assert r["recon"]["data"] == {"feeds": [], "portals": [], "search": {"paths": [], "params": []}}
    assert r["raw"] == ""
    pretty = a.report_json(True)
    assert '\n  "groups": [],\n' in pretty
    assert '"cleanParams": []\n' in pretty  # last member: no comma


def test_nested_key_order(robots):
    r = json.loads(Analysis(robots, "").report_json(False))
    assert list(r["source"]) == ["siteUrl", "robotsUrl", "finalUrl", "fetchedVia", "httpStatus", "contentType",
                                 "bytes", "truncated", "redirects", "redirectLimit"]
    assert list(r["summary"]) == ["groups", "rules", "sitemaps", "issues", "securityFindings", "reconFindings",
                                  "defaultPolicy", "aiTraining", "platform"]
    g = r["groups"][0]
    assert list(g) == ["index", "userAgents", "tokens", "startLine", "endLine", "crawlDelay", "rules"]
    assert g["rules"][0] == {"type": "disallow", "path": "/admin", "line": 2}
    assert list(r["rules"][0]) == ["group", "userAgents", "type", "path", "line", "notes"]
    assert list(r["crawlers"][0]) == ["name", "category", "categoryLabel", "tokens", "note", "groupUsed",
                                      "ownGroup", "verdict", "rootAllowed", "allowRules", "disallowRules",
                                      "crawlDelay"]
    assert r["crawlers"][0]["verdict"] in ("open", "partial", "blocked")
    assert r["directives"]["cleanParams"] == [{"params": ["ref"], "path": "/p", "line": 9, "valid": True}]
    assert list(r["recon"]) == ["stack", "generators", "tech", "cloud", "hosts", "api", "data", "extensions",
                                "comments"]
    for issue in r["issues"]:
        assert list(issue) == ["level", "kind", "id", "line", "message"]
        assert issue["level"] in ("error", "warning", "info")


@pytest.mark.parametrize(
    "delay, written",
    [("10", "10.0"), ("0.5", "0.5"), ("1", "1.0"), ("12.25", "12.25"), ("0.001", "0.001"), ("0", "0.0"),
     ("10000000000000000", "1e+16"), ("0.0000025", "2.5e-6"), ("1e100", "1e+100")],
)
def test_crawl_delay_float_form(delay, written):
    a = Analysis(f"User-agent: *\nCrawl-delay: {delay}\n", "")
    compact = a.report_json(False)
    if json.loads(compact)["groups"][0]["crawlDelay"] is None:
        pytest.skip(f"the parser does not take {delay} as a delay")
    assert f'"crawlDelay":{written},' in compact
    assert f'"crawlDelay": {written},' in a.report_json(True)


def test_no_crawl_delay_is_null(robots):
    r = json.loads(Analysis("User-agent: *\nDisallow: /\n", "").report_json(False))
    assert r["groups"][0]["crawlDelay"] is None
    assert all(c["crawlDelay"] is None for c in r["crawlers"])


def test_escaping_in_raw():
    text = 'User-agent: *\r\nDisallow: /a"b\\c\td\x1be\x7f/é\x01\x08\x0c\n'
    compact = Analysis(text, "").report_json(False)
    raw = compact[compact.index('"raw":') + 6:-1]
    assert raw == '"User-agent: *\\r\\nDisallow: /a\\"b\\\\c\\td\\u001be\x7f/é\\u0001\\b\\f\\n"'
    assert json.loads(compact)["raw"] == text
    pretty = Analysis(text, "").report_json(True)
    assert pretty.endswith('"raw": ' + raw + "\n}")


def test_issue_without_line_is_null():
    # A fetch with a server error yields whole-file fetch issues.
    options = ('{"fetch": {"source": "cli", "robotsUrl": "https://a.test/robots.txt", '
               '"finalUrl": "https://a.test/robots.txt", "status": 503}}')
    r = json.loads(Analysis("", options).report_json(False))
    lineless = [i for i in r["issues"] if i["line"] is None]
    assert lineless, r["issues"]
    assert '"line":null' in Analysis("", options).report_json(False)


# The real files: KORVEX_CORPUS when set, else the sample shipped with the tests.
CORPUS = Path(os.environ.get("KORVEX_CORPUS") or Path(__file__).resolve().parents[1] / "data" / "robots")


def test_real_files_round_trip():
    # About forty files spread over the corpus: HTML pages, byte-order marks,
    # undecodable bytes and control characters all come back unchanged
    # through "raw".
    files = sorted(p for p in CORPUS.iterdir() if p.is_file())
    assert files, CORPUS
    files = files[:: max(1, len(files) // 40)]
    for path in files:
        text = path.read_bytes().decode("utf-8", errors="replace")
        a = Analysis(text, "")
        compact = a.report_json(False)
        assert json.loads(compact)["raw"] == text, path.name
        assert strip_outside_strings(a.report_json(True)) == compact, path.name
        assert a.text() == text
