"""What the report says of crawlers and paths is what the matcher does.

A crawler's verdict reads only the rules that take effect, whatever the
configuration shows of the dead-rule findings; the AI action agrees with the
table beside it; a path that several groups disallow is one path in every
text that counts or lists paths; an absolute-URL rule of a file audited
without its site names no other host.
"""

from __future__ import annotations

import json

import pytest

from korvex import Analysis

HUANQIU = "User-Agent: *\nAllow: /\nUser-Agent: *\nDisallow: /\n"
OKEZONE = "User-agent: CCBot\nDisallow: /\n\nAllow: /\n"
DEAD_ALLOW = "User-agent: *\nDisallow: /*\nAllow: /\n"
PATHS = ["/", "/x", "/index.html", "/private/x"]
# The findings shown or not: the verdict is the same either way.
CONFIGS = [
    "",
    "[checks]\nseo_traps = false\n",
    '[rules]\ndisabled = ["seo.overridden", "seo.redundant", "seo.duplicate"]\n',
]


def report(analysis: Analysis) -> dict:
    return json.loads(analysis.report_json(False))


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize(
    "text, crawler, token, verdict, glance",
    [
        # An Allow of one "*" group beats the equal Disallow of the other.
        (HUANQIU, "Googlebot", "googlebot", "open", "Allowed (1 disallow, 1 allow)"),
        # A blank line does not end CCBot's group: its Allow beats its Disallow.
        (OKEZONE, "CCBot", "ccbot", "open", "No `*` group, so everything is allowed"),
        # The longer full block beats the Allow everywhere.
        (DEAD_ALLOW, "Googlebot", "googlebot", "blocked", "Blocked (1 disallow, 1 allow)"),
    ],
)
def test_verdict_reads_only_the_rules_that_take_effect(text, crawler, token, verdict, glance, config):
    analysis = Analysis(text, json.dumps({"config": config}))
    doc = report(analysis)
    (row,) = [c for c in doc["crawlers"] if c["name"] == crawler]
    assert row["verdict"] == verdict
    assert (row["allowRules"], row["disallowRules"]) == (1, 1)
    refused = [p for p in PATHS if not json.loads(analysis.check_access([token], p))["allowed"]]
    assert refused == ([] if verdict == "open" else PATHS)
    if crawler == "Googlebot":
        # Every crawler meets the "*" groups here.
        assert {c["verdict"] for c in doc["crawlers"]} == {verdict}
        assert doc["summary"]["defaultPolicy"]["verdict"] == verdict
    assert f"- **Default policy** for crawlers without their own group: {glance}\n" in analysis.markdown()


AI_DECIDE = ("Decide whether AI training crawlers (GPTBot, ClaudeBot, CCBot and others) should be allowed; "
             "none is restricted today.")
AI_NONE_NAMED = ("Decide whether AI training crawlers (GPTBot, ClaudeBot, CCBot and others) should be allowed; "
                 "none is addressed by name today, so all follow the \"*\" rules.")


@pytest.mark.parametrize(
    "text, state, verdicts, action",
    [
        ("", "info", {"open"}, AI_DECIDE),
        ("User-agent: *\nAllow: /\n", "info", {"open"}, AI_DECIDE),
        ("User-agent: *\nDisallow: /private/\n", "info", {"partial"}, AI_NONE_NAMED),
        # An AI crawler with a group of its own: the uneven action, as before.
        ("User-agent: *\nDisallow: /private/\n\nUser-agent: GPTBot\nDisallow: /x/\n", "warning", {"partial"}, None),
        ("User-agent: *\nDisallow: /\n", "ok", {"blocked"}, None),
    ],
)
def test_ai_action_agrees_with_the_table(text, state, verdicts, action):
    analysis = Analysis(text, "")
    doc = report(analysis)
    assert doc["aiStatus"]["callout"]["state"] == state
    training = doc["aiStatus"]["groups"][0]["crawlers"]
    assert {c["verdict"] for c in training} == verdicts
    actions = analysis.recommended_actions()
    ai = [a for a in actions if a.startswith("Decide whether AI training crawlers")]
    assert ai == ([action] if action else [])
    if state == "warning":
        assert any(a.startswith("Decide on one AI-training policy.") for a in actions)


FIVE_GROUPS = "".join(f"User-agent: bot{i}\nDisallow: /test/\n\n" for i in range(5)) + "User-agent: *\nDisallow: /admin/\n"


def test_a_path_in_five_groups_is_one_path():
    analysis = Analysis(FIVE_GROUPS, "")
    doc = report(analysis)
    # The JSON keeps one finding per group.
    assert [f["path"] for f in doc["security"]].count("/test/") == 5
    assert doc["summary"]["securityFindings"] == 6
    markdown = analysis.markdown()
    assert "- **Security:** 2 sensitive-looking paths exposed\n" in markdown
    html = analysis.html()
    assert "<li><strong>Security:</strong> 2 sensitive-looking paths exposed</li>" in html
    listed = [a for a in analysis.recommended_actions() if "Paths: `/test/`" in a]
    assert len(listed) == 1 and listed[0].endswith("Paths: `/test/`."), listed
    (item,) = [line for line in html.split("<li>") if "Paths: <code>/test/</code>" in line]
    assert item.count("/test/") == 1 and item.endswith("Paths: <code>/test/</code>.</li>"), item
    # The security table keeps its row per group, each with its line.
    assert html.count("<code>Disallow: /test/</code>") == 5


ABSOLUTE = "User-agent: *\nDisallow: https://www.example.com/private\nDisallow: /x\n"
UNKNOWN_HOST = ("Remove or rewrite 1 absolute-URL rule as paths on this site's own host: an absolute URL never "
                "matches anything (line 2).")


@pytest.mark.parametrize(
    "options, action",
    [
        # A file audited alone: the host may well be the site's own.
        ("", UNKNOWN_HOST),
        (json.dumps({"siteUrl": None}), UNKNOWN_HOST),
        (json.dumps({"siteUrl": "https://www.example.com/"}), "Rewrite 1 absolute-URL rule as paths (line 2)."),
        (json.dumps({"siteUrl": "https://example.org/"}),
         "Remove 1 absolute-URL rule naming another host: such rules never match anything (line 2)."),
    ],
)
def test_absolute_url_action_without_a_site(options, action):
    actions = Analysis(ABSOLUTE, options).recommended_actions()
    assert [a for a in actions if "absolute-URL" in a] == [action]
    issue = [i for i in report(Analysis(ABSOLUTE, options))["issues"] if i["id"] == "lint.absoluteUrl"]
    # No path is offered unless the host is known to be the site's.
    assert ("Did you mean" in issue[0]["message"]) == action.startswith("Rewrite")
