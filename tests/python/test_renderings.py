"""The rendering methods of Analysis: their arguments and what they return."""

import csv
import io
import json
import re

import pytest

from korvex import Analysis

SITE = '{"siteUrl": "https://Shop.Example-Store.test/", "now": "2024-03-05T10:00:00.000Z"}'
TAB_KEYS = ["rules", "sitemaps", "issues", "recon"]


def notes(exc_info):
    return getattr(exc_info.value, "__notes__", [])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda a: a.markdown(1), "Analysis.markdown() takes no arguments (1 given)"),
        (lambda a: a.html(None), "Analysis.html() takes no arguments (1 given)"),
        (lambda a: a.recommended_actions(1, 2), "Analysis.recommended_actions() takes no arguments (2 given)"),
        (lambda a: a.csv_tabs("rules"), "Analysis.csv_tabs() takes no arguments (1 given)"),
        (lambda a: a.tab_labels(1), "Analysis.tab_labels() takes no arguments (1 given)"),
        (lambda a: a.tagged_csv(1), "Analysis.tagged_csv() takes no arguments (1 given)"),
        (lambda a: a.filename(1), "Analysis.filename() takes no arguments (1 given)"),
        (lambda a: a.crawlers_json(1), "Analysis.crawlers_json() takes no arguments (1 given)"),
        (lambda a: a.tsv(), "Analysis.tsv() missing 1 required positional argument: 'tab'"),
        (lambda a: a.tsv("rules", "x"), "Analysis.tsv() takes 1 positional argument but 2 were given"),
        (lambda a: a.tsv(key="rules"), "Analysis.tsv() got an unexpected keyword argument 'key'"),
        (lambda a: a.tsv("rules", tab="rules"), "Analysis.tsv() got multiple values for argument 'tab'"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as e:
        call(Analysis("", ""))
    assert str(e.value) == message
    assert notes(e) == []


@pytest.mark.parametrize("tab", [1, None, b"rules", ["rules"]])
def test_tsv_takes_a_string(tab):
    with pytest.raises(TypeError) as e:
        Analysis("", "").tsv(tab)
    assert notes(e) == ["while processing 'tab'"]


def test_method_table_signatures():
    names = ["report_json", "check_access", "clean_params", "markdown", "html", "recommended_actions", "csv_tabs",
             "tab_labels", "tagged_csv", "tsv", "filename", "text", "crawlers_json"]
    methods = [n for n in vars(Analysis) if not n.startswith("__")]
    assert methods == names
    for name in names:
        method = getattr(Analysis, name)
        assert method.__doc__ is None, name
        assert method.__text_signature__.startswith("($self"), name
    assert Analysis.tsv.__text_signature__ == "($self, tab)"


def test_results_and_their_types(robots):
    a = Analysis(robots, SITE)
    md = a.markdown()
    assert md.startswith("# robots.txt audit: shop.example-store.test\n\n_Generated 2024-03-05 with ")
    assert md.endswith("\n") and not md.endswith("\n\n")
    page = a.html()
    assert page.startswith('<!doctype html>\n<html lang="en">\n') and page.endswith("</html>\n")
    assert "<h2>Recommended actions</h2>" in page
    actions = a.recommended_actions()
    assert isinstance(actions, list) and actions and all(isinstance(x, str) for x in actions)
    assert "\n".join(f"{i}. {x}" for i, x in enumerate(actions, 1)) in md
    # Every method gives the same result each time: nothing is re-analysed.
    for method in ("markdown", "html", "recommended_actions", "csv_tabs", "tab_labels", "tagged_csv", "filename",
                   "crawlers_json"):
        assert getattr(a, method)() == getattr(a, method)(), method


def test_actions_of_an_empty_file():
    # Nothing restricts the AI training crawlers, so that is the one thing to decide.
    assert Analysis("", "").recommended_actions() == [
        "Decide whether AI training crawlers (GPTBot, ClaudeBot, CCBot and others) should be allowed; "
        "none is restricted today."]


def test_tabs_labels_and_tagged_table(robots):
    a = Analysis(robots, SITE)
    tabs = a.csv_tabs()
    assert [k for k, _ in tabs] == TAB_KEYS
    assert all(isinstance(t, tuple) and len(t) == 2 for t in tabs)
    rules = list(csv.reader(io.StringIO(dict(tabs)["rules"], newline="")))
    assert rules[0] == ["User-agents", "Group", "Rule type", "Path", "Line", "Notes"]
    assert rules[1][:5] == ["*", "1", "Disallow", "/admin", "2"]
    assert a.tab_labels() == [("rules", "Rules"), ("sitemaps", "Sitemaps & HTTP"), ("issues", "Warnings & traps"),
                              ("recon", "Recon & leaks")]
    tagged = list(csv.reader(io.StringIO(a.tagged_csv(), newline="")))
    assert tagged[0] == ["Sheet", "Item", "Type", "Value", "Line", "Status", "Notes"]
    assert all(len(row) == 7 for row in tagged)
    assert [row[0] for row in tagged[1:]].count("Rules") == len(rules) - 1
    # The same tables as TSV.
    assert a.tsv("all").split("\n")[0] == "Sheet\tItem\tType\tValue\tLine\tStatus\tNotes"
    assert len(a.tsv("all").split("\n")) == len(tagged) + 1
    assert a.tsv("rules").startswith("User-agents\tGroup\tRule type\tPath\tLine\tNotes\n*\t1\tDisallow\t/admin\t2\t")
    assert a.tsv(tab="recon").startswith("Category\tItem\tDetail\tLine\tNotes\n")
    for key in ("Rules", "", "x", "ALL", "rules "):
        assert a.tsv(key) is None, key


def test_tabs_of_an_empty_file():
    a = Analysis("", "")
    assert [k for k, _ in a.csv_tabs()] == TAB_KEYS
    assert dict(a.csv_tabs())["sitemaps"] == ("Kind,URL,Line,Status,Content type,Notes\r\n"
                                              "robots.txt,,,pasted,,fetched via pasted\r\n")


def test_translated_labels():
    locale = json.dumps({"csv.tab.rules": "Regeln", "md.title": "robots.txt-Pr\u00fcfung: {host}"})
    a = Analysis("", json.dumps({"lang": "de", "locale": locale}))
    assert a.tab_labels()[0] == ("rules", "Regeln")
    assert a.markdown().startswith("# robots.txt-Pr\u00fcfung: pasted robots.txt\n")
    assert '<html lang="de">' in a.html()


@pytest.mark.parametrize(
    "options, name",
    [
        ("", "pasted-robots-audit-1970-01-01"),
        ('{"siteUrl": "https://Shop.Example-Store.test/"}', "shop-example-store-test-robots-audit-1970-01-01"),
        ('{"siteUrl": "http://a--b..c/", "now": "2024-03-05T10:00:00.000Z"}', "a-b-c-robots-audit-2024-03-05"),
        ('{"siteUrl": "https://-x-.test/", "now": "abc"}', "x-test-robots-audit-abc"),
        ('{"fetch": {"source": "cli", "robotsUrl": "https://a.test/robots.txt", "finalUrl": "https://www.b.test/robots.txt",'
         ' "status": 200, "bytes": 0}, "siteUrl": "https://a.test/"}', "www-b-test-robots-audit-1970-01-01"),
    ],
)
def test_filename(options, name):
    assert Analysis("", options).filename() == name


@pytest.mark.parametrize(
    "now, date",
    [
        ("2024-03-05T10:00:00.000Z", "2024-03-05"),
        ("abc", "abc"),
        ("../../etc/passwd", "------etc-"),
        ("..\\..\\x", "------x"),
        ("C:\\Windows", "C--Windows"),
        ("2024/03/05", "2024-03-05"),
        ("a b\tc\n", "a-b-c-"),
        ("\u00e9t\u00e9\U0001F469\u200d\U0001F4BB", "-t----"),
    ],
)
def test_filename_date_part_is_a_plain_name(now, date):
    # The date part is the caller's "now" as given, kept to ASCII letters,
    # digits and "-", so the result is always one plain file name.
    name = Analysis("", json.dumps({"now": now})).filename()
    assert name == f"pasted-robots-audit-{date}"
    assert re.fullmatch(r"[A-Za-z0-9-]+", name)


def test_crawlers_json():
    text = Analysis("", "").crawlers_json()
    catalogue = json.loads(text)
    assert list(catalogue) == ["categories", "ai_categories", "browser_ua", "bot_ua", "list", "legacy_tokens"]
    assert text.startswith('{"categories":[') and " " not in text.split('"browser_ua"')[0]
    assert catalogue["ai_categories"] == ["ai-training", "ai-search"]
    assert all(list(c) == ["name", "tokens", "category", "ua", "note"] for c in catalogue["list"])
    assert any(c["ua"] is None for c in catalogue["list"])
    user = "[crawlers]\nbot_ua = \"korvex-bot\"\nlist = [{name = \"X\", tokens = [\"x\"], category = \"search\"}]\n"
    custom = json.loads(Analysis("", json.dumps({"config": user})).crawlers_json())
    assert custom["bot_ua"] == "korvex-bot"
    assert custom["list"] == [{"name": "X", "tokens": ["x"], "category": "search", "ua": None, "note": None}]
