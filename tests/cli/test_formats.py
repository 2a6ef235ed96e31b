"""Every --format of `korvex audit` prints the renderer's text unchanged (JSON
with one line end added), the same text the Analysis methods give."""

import json
from datetime import datetime, timezone

import pytest

import korvex
from cli_support import SAMPLE, run_korvex


def analysis_like_the_command(site_url=None):
    # The command stamps the report with the current time; the renderings
    # below show the date only.
    now = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")
    options = {"lang": "en", "now": now, "schemaUrl": "https://korvex.dev/schema/report.schema.json"}
    if site_url:
        options["siteUrl"] = site_url
    return korvex.Analysis(SAMPLE.read_text(), json.dumps(options))


@pytest.mark.parametrize("fmt, method", [
    ("markdown", lambda a: a.markdown()),
    ("html", lambda a: a.html()),
    ("csv", lambda a: a.tagged_csv()),
])
@pytest.mark.parametrize("site_url", [None, "https://shop.example.com/"])
def test_formats_match_the_renderers(fmt, method, site_url):
    extra = ["--site-url", site_url] if site_url else []
    code, out, err = run_korvex(["audit", str(SAMPLE), "-f", fmt, *extra])
    assert (code, err) == (0, b"")
    assert out.decode() == method(analysis_like_the_command(site_url))


def test_summary_lists_the_recommended_actions():
    code, out, err = run_korvex(["audit", str(SAMPLE)])
    text = out.decode()
    actions = analysis_like_the_command().recommended_actions()
    assert actions
    tail = text[text.index("\nRecommended actions:\n") + len("\nRecommended actions:\n"):]
    assert tail == "".join(f"{i}. {a}\n" for i, a in enumerate(actions, 1))


def test_json_is_the_pretty_report_with_one_line_end():
    code, out, err = run_korvex(["audit", str(SAMPLE), "-f", "json"])
    report = json.loads(out)
    expected = korvex.Analysis(SAMPLE.read_text(), json.dumps(
        {"lang": "en", "now": report["generatedAt"], "schemaUrl": report["$schema"]})).report_json(True)
    assert out.decode() == expected + "\n"
