"""check_access and clean_params answers."""

import json

import pytest

from korvex import Analysis


def access(text, tokens, path):
    raw = Analysis(text, "").check_access(tokens, path)
    result = json.loads(raw)
    assert list(result) == ["token", "specific", "crawlDelay", "always", "allowed", "rule", "path"]
    return result, raw


def test_star_group_and_no_group():
    r, _ = access("User-agent: *\nDisallow: /x\n", [], "/")
    assert (r["token"], r["specific"], r["allowed"], r["rule"]) == ("*", False, True, None)
    r, raw = access("", ["googlebot"], "/")
    assert r == {"token": None, "specific": False, "crawlDelay": None, "always": False, "allowed": True,
                 "rule": None, "path": "/"}
    assert raw == '{"token":null,"specific":false,"crawlDelay":null,"always":false,"allowed":true,"rule":null,"path":"/"}'


def test_specific_group_wins_over_star(robots):
    r, _ = access(robots, ["Googlebot"], "/private/a")
    assert (r["token"], r["specific"], r["allowed"]) == ("googlebot", True, False)
    assert r["rule"] == {"type": "disallow", "path": "/private", "line": 7}
    assert r["crawlDelay"] is None
    r, raw = access(robots, ["otherbot"], "/admin/x")
    assert (r["token"], r["specific"], r["allowed"]) == ("*", False, False)
    assert '"crawlDelay":10.0,' in raw
    r, _ = access(robots, ["otherbot"], "/admin/public/page")
    assert r["allowed"] is True and r["rule"] == {"type": "allow", "path": "/admin/public", "line": 3}


def test_token_order_decides():
    text = "User-agent: a\nDisallow: /a\n\nUser-agent: b\nDisallow: /b\n"
    assert access(text, ["c", "b"], "/b")[0]["token"] == "b"
    assert access(text, ["a", "b"], "/b")[0] == {**access(text, ["a"], "/b")[0]}
    assert access(text, ["a", "b"], "/b")[0]["allowed"] is True
    assert access(text, ("b", "a"), "/b")[0]["allowed"] is False


@pytest.mark.parametrize("path", ["robots.txt", "/robots.txt", "  /robots.txt \t", "https://x.test/robots.txt"])
def test_robots_txt_is_always_allowed(path):
    r, _ = access("User-agent: *\nDisallow: /\n", [], path)
    assert (r["always"], r["allowed"], r["rule"], r["path"]) == (True, True, None, "/robots.txt")


@pytest.mark.parametrize(
    "path, tested",
    [("", "/"), ("   ", "/"), ("page", "/page"), ("https://x.test/a/b?q=1", "/a/b?q=1"), ("/robots.txt?x", "/robots.txt?x")],
)
def test_path_normalisation(path, tested):
    r, _ = access("User-agent: *\nDisallow: /\n", [], path)
    assert r["path"] == tested
    assert r["always"] is False and r["allowed"] is False


@pytest.mark.parametrize("path", ["/page#top", "page#top", "http://e.com/page#top", "/page#", "  /page#a#b  "])
def test_fragment_is_never_part_of_the_path(path):
    r, _ = access("User-agent: *\nAllow: /page$\nDisallow: /\n", ["googlebot"], path)
    assert (r["path"], r["allowed"], r["rule"]["type"]) == ("/page", True, "allow")


@pytest.mark.parametrize("rule, verdict", [
    ("*", "blocked"), ("**", "blocked"), ("*$", "blocked"), ("/*$", "blocked"), ("/", "blocked"), ("/$", "partial"),
])
def test_every_way_to_block_everything_is_a_full_block(rule, verdict):
    text = f"User-agent: Google-Extended\nDisallow: {rule}\n\nUser-agent: *\nDisallow: /private/\n"
    analysis = Analysis(text, "")
    report = json.loads(analysis.report_json(False))
    extended = [c for c in report["crawlers"] if "google-extended" in [t.lower() for t in c["tokens"]]]
    assert extended and {c["verdict"] for c in extended} == {verdict}
    card = [c for g in report["aiStatus"]["groups"] for c in g["crawlers"] if c["name"] == extended[0]["name"]]
    assert card and {c["verdict"] for c in card} == {verdict}
    assert json.loads(analysis.check_access(["Google-Extended"], "/page"))["allowed"] is (verdict != "blocked")
    # Blocking /robots.txt with the rest is no self-block to undo.
    assert not [i for i in report["issues"] if i["id"] == "seo.selfBlock"]
    assert not [a for a in analysis.recommended_actions() if "/robots.txt itself" in a]


def test_string_escaping_in_answer():
    r, raw = access('User-agent: *\nDisallow: /a"b\n', [], '/a"b')
    assert r["rule"]["path"] == '/a"b'
    assert '"path":"/a\\"b"' in raw


# The characters a browser percent-encodes in a path but a rule may hold as
# written, each with its escape; "'" is encoded only in a query.
ENCODED_BY_BROWSERS = [("/a{}b", c, f"%{ord(c):02X}") for c in '<>"{}`^'] + [("/q?a{}b", "'", "%27")]
SITE = "https://www.example.com"


@pytest.mark.parametrize("shape, char, escape", ENCODED_BY_BROWSERS, ids=[e for _, _, e in ENCODED_BY_BROWSERS])
@pytest.mark.parametrize("rule_form", ["raw", "encoded"])
@pytest.mark.parametrize("asked_as", ["path", "url", "encoded_url"])
def test_a_request_is_decided_alike_however_its_characters_are_written(shape, char, escape, rule_form, asked_as):
    rule = shape.format(char if rule_form == "raw" else escape)
    asked = {"path": shape.format(char), "url": SITE + shape.format(char),
             "encoded_url": SITE + shape.format(escape)}[asked_as]
    r, _ = access(f"User-agent: *\nAllow: /\nDisallow: {rule}\n", ["googlebot"], asked)
    assert r["allowed"] is False
    # The answer names the rule as the file writes it.
    assert r["rule"] == {"type": "disallow", "path": rule, "line": 3}


@pytest.mark.parametrize("rule, asked, allowed", [
    # Reserved characters and their escapes stay distinct; "'" is encoded
    # only in a query, so in a path it is as reserved as "*" or "/".
    ("/a'b", "/a%27b", True),
    ("/a'b", SITE + "/a'b", False),
    ("/a%2Ab", "/a*b", True),
    ("/a/b", "/a%2Fb", True),
    ("/a%3Fb", "/a?b", True),
    # The path set holds in a query too, where a "*" may carry a rule's text.
    ("/*{x}", "/p?q={x}", False),
    ("/*{x}", SITE + "/p?q=%7Bx%7D", False),
])
def test_reserved_characters_keep_their_reading(rule, asked, allowed):
    r, _ = access(f"User-agent: *\nDisallow: {rule}\n", [], asked)
    assert r["allowed"] is allowed


CLEAN = "User-agent: *\nClean-param: ref /p\nClean-param: a&b\nClean-param: x /q\n"


@pytest.mark.parametrize(
    "text, path, want_path, removed",
    [
        (CLEAN, "/p?ref=1&x=2&ref=3", "/p?x=2", ["ref", "ref"]),
        (CLEAN, "/p?ref=1", "/p", ["ref"]),
        (CLEAN, "/z?ref=1", "/z?ref=1", []),
        (CLEAN, "/z?a&A=1&&b=2&", "/z?A=1&&", ["a", "b"]),
        (CLEAN, "/p", "/p", []),
        (CLEAN, "", "/", []),
        (CLEAN, "https://x.test/p?ref=1&y", "/p?y", ["ref"]),
        ("User-agent: *\n", "/p?ref=1", "/p?ref=1", []),
    ],
)
def test_clean_params(text, path, want_path, removed):
    raw = Analysis(text, "").clean_params(path)
    assert json.loads(raw) == {"path": want_path, "removed": removed}
    assert raw.startswith('{"path":')


def test_invalid_clean_param_removes_nothing():
    a = Analysis("Clean-param: ref /p extra\n", "")
    directive = json.loads(a.report_json(False))["directives"]["cleanParams"][0]
    assert directive["params"] == ["ref"] and directive["valid"] is False
    assert json.loads(a.clean_params("/p?ref=1")) == {"path": "/p?ref=1", "removed": []}
