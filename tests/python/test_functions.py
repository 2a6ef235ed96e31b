import json
import tomllib

import pytest

from korvex import _korvex
from korvex import Analysis, default_config, diff_json, diff_markdown, validate_config


OLD = "User-agent: *\nDisallow: /private/\nSitemap: https://a.test/old.xml\n"
NEW = "User-agent: *\nDisallow: /\nDisallow: /backup/\nSitemap: https://a.test/new.xml\n"


@pytest.fixture(scope="module")
def pair():
    return Analysis(OLD, ""), Analysis(NEW, "")


def test_functions_follow_the_class_in_order():
    assert _korvex.__all__ == [
        "__version__", "Analysis", "diff_json", "diff_markdown", "default_config", "validate_config", "run_cli",
    ]
    for name in _korvex.__all__[2:]:
        assert getattr(_korvex, name).__self__ is _korvex


@pytest.mark.parametrize("fn, signature, doc", [
    (diff_json, "(old, new)", "Semantic diff of two analyses as JSON."),
    (diff_markdown, "(old, new, domain)", "The semantic diff rendered as Markdown for `domain`."),
    (default_config, "()", "The embedded default configuration, TOML text."),
    (validate_config, "(user_toml)", "Raises ValueError when the user TOML does not merge and compile."),
])
def test_function_shape(fn, signature, doc):
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc
    assert fn.__module__ == "korvex._korvex"


def test_diff_json_of_one_analysis_reports_nothing(pair):
    a, _ = pair
    diff = json.loads(diff_json(a, a))
    assert not diff["is_changed"] and not diff["text_changed"]
    assert diff["unified_text_diff"] == ""
    assert diff["old_rules_count"] == diff["new_rules_count"] == 1
    for key in ("bot_changes", "new_security_findings", "resolved_security_findings", "new_issues",
                "resolved_issues", "added_sitemaps", "removed_sitemaps"):
        assert diff[key] == [], key


def test_diff_json_swapped_reports_the_opposite(pair):
    a, b = pair
    forward = json.loads(diff_json(a, b))
    backward = json.loads(diff_json(old=b, new=a))
    assert list(forward) == [
        "is_changed", "text_changed", "bot_changes", "new_security_findings", "resolved_security_findings",
        "new_issues", "resolved_issues", "added_sitemaps", "removed_sitemaps", "old_rules_count",
        "new_rules_count", "unified_text_diff",
    ]
    assert forward["is_changed"] and backward["is_changed"]
    assert forward["added_sitemaps"] == backward["removed_sitemaps"] == ["https://a.test/new.xml"]
    assert forward["removed_sitemaps"] == backward["added_sitemaps"] == ["https://a.test/old.xml"]
    assert forward["new_security_findings"] == backward["resolved_security_findings"] != []
    assert forward["new_issues"] == backward["resolved_issues"] != []
    assert (forward["old_rules_count"], forward["new_rules_count"]) == (1, 2)
    assert forward["bot_changes"] and len(forward["bot_changes"]) == len(backward["bot_changes"])
    for f, r in zip(forward["bot_changes"], backward["bot_changes"]):
        assert (f["name"], f["old_verdict"], f["new_verdict"]) == (r["name"], r["new_verdict"], r["old_verdict"])
    assert forward["bot_changes"][0]["new_verdict"] == "blocked"
    assert forward["unified_text_diff"] == (
        " User-agent: *\n-Disallow: /private/\n-Sitemap: https://a.test/old.xml\n"
        "+Disallow: /\n+Disallow: /backup/\n+Sitemap: https://a.test/new.xml\n"
    )
    assert diff_json(a, b) == diff_json(a, b)
    assert " " not in diff_json(a, a)


def test_lone_carriage_return_changes_are_seen():
    old = Analysis("# Rules\rUser-agent: *\rDisallow: /private/\r", "")
    new = Analysis("# Rules\rUser-agent: *\rDisallow: /\r", "")
    diff = json.loads(diff_json(old, new))
    assert diff["is_changed"]
    assert diff["unified_text_diff"] == " # Rules\n User-agent: *\n-Disallow: /private/\n+Disallow: /\n"


def test_diff_markdown(pair):
    a, b = pair
    assert diff_markdown(a, a, "a.test") == "### robots.txt changes for `a.test`\n\nNo changes.\n"
    text = diff_markdown(a, b, "")
    assert text.startswith("### robots.txt changes for ``\n\n1 rules before, 2 after.\n\n#### Crawler access changes\n")
    assert "- added <https://a.test/new.xml>\n- removed <https://a.test/old.xml>\n" in text
    assert text.endswith("```\n\n</details>\n\n")
    assert diff_markdown(old=a, new=b, domain="x") == diff_markdown(a, b, "x")


def test_default_config_is_the_embedded_toml():
    text = default_config()
    assert text == default_config()
    parsed = tomllib.loads(text)
    assert {"tool", "rules", "checks", "crawlers", "security", "recon"} <= parsed.keys()
    assert validate_config(text) is None


@pytest.mark.parametrize("user_toml", ["", "   \n", "[tool]\nname = \"mine\"\n", "[checks]\nunknown_key = 1\n"])
def test_validate_config_accepts(user_toml):
    assert validate_config(user_toml) is None
    assert validate_config(user_toml=user_toml) is None


@pytest.mark.parametrize("user_toml, message", [
    ("[", "config: "),
    ("[tool]\nname = 5\n", "config: invalid type: integer `5`, expected a string"),
    ('[rules.levels]\n"seo.x" = "bad"\n', "rules.levels.seo.x: level must be error, warning or info"),
    ('[[security.signatures]]\ncategory = "admin"\nseverity = "high"\nreason = "r"\npattern = "("\n',
     "security.signatures[0]: invalid regex `(`: "),
    ('[[security.signatures]]\ncategory = "admin"\nseverity = "urgent"\nreason = "r"\nkeywords = ["x"]\n',
     "security.signatures[0]: severity must be high, medium or low"),
])
def test_validate_config_messages(user_toml, message):
    with pytest.raises(ValueError) as info:
        validate_config(user_toml)
    assert str(info.value).startswith(message)


def bound_error(call):
    with pytest.raises(TypeError) as info:
        call()
    return str(info.value), getattr(info.value, "__notes__", [])


@pytest.mark.parametrize("call, text, note", [
    (lambda a: diff_json(a), "diff_json() missing 1 required positional argument: 'new'", None),
    (lambda a: diff_json(), "diff_json() missing 2 required positional arguments: 'old' and 'new'", None),
    (lambda a: diff_json(a, a, a), "diff_json() takes 2 positional arguments but 3 were given", None),
    (lambda a: diff_json(a, a, other=a), "diff_json() got an unexpected keyword argument 'other'", None),
    (lambda a: diff_json(a, old=a), "diff_json() got multiple values for argument 'old'", None),
    (lambda a: diff_json(a, "x"), "'str' object is not an instance of 'Analysis'", "while processing 'new'"),
    (lambda a: diff_json(None, a), "'NoneType' object is not an instance of 'Analysis'", "while processing 'old'"),
    (lambda a: diff_markdown(a, a), "diff_markdown() missing 1 required positional argument: 'domain'", None),
    (lambda a: diff_markdown(a, 1, "d"), "'int' object is not an instance of 'Analysis'", "while processing 'new'"),
    (lambda a: diff_markdown(a, a, b"d"), "'bytes' object is not an instance of 'str'", "while processing 'domain'"),
    # CPython checks this one itself and names the module as well.
    (lambda a: default_config(1), "korvex._korvex.default_config() takes no arguments (1 given)", None),
    (lambda a: validate_config(), "validate_config() missing 1 required positional argument: 'user_toml'", None),
    (lambda a: validate_config(toml=""), "validate_config() got an unexpected keyword argument 'toml'", None),
    (lambda a: validate_config(None), "'NoneType' object is not an instance of 'str'", "while processing 'user_toml'"),
])
def test_binding_errors(pair, call, text, note):
    message, notes = bound_error(lambda: call(pair[0]))
    assert message == text
    assert notes == ([note] if note else [])


def test_surrogates_fail_as_the_interpreter_encodes(pair):
    with pytest.raises(UnicodeEncodeError) as info:
        diff_markdown(pair[0], pair[0], "\ud800")
    assert info.value.__notes__ == ["while processing 'domain'"]
