"""The options JSON of the constructor: accepted forms and every kind of error."""

import json
import re

import pytest

from korvex import Analysis

def fetch(extra="", status="200"):
    """Options with the smallest accepted fetch object, plus `extra` members."""
    return ('{"fetch": {"source": "cli", "robotsUrl": "https://a.test/robots.txt", '
            '"finalUrl": "https://a.test/robots.txt", "status": %s%s}}' % (status, extra))


def report(a):
    return json.loads(a.report_json(False))


@pytest.mark.parametrize(
    "options",
    ["", "   \n\t", "{}", "[]", '{"Lang": "de", "extra": [1, {"a": 2}]}', '{"fetch": null}', "[null, null]"],
)
def test_blank_and_empty_options_mean_none(options):
    base = report(Analysis("User-agent: *\n", ""))
    got = report(Analysis("User-agent: *\n", options))
    assert got == base
    assert got["generatedAt"] == "1970-01-01T00:00:00.000Z"
    assert got["$schema"] == "schema/report.schema.json"
    assert got["source"]["fetchedVia"] == "pasted"


def test_options_reach_the_report():
    r = report(Analysis("", json.dumps({"siteUrl": "https://a.test/", "lang": "de", "now": "2024-03-05T10:00:00.000Z",
                                        "schemaUrl": "https://s.test/schema.json"})))
    assert r["source"]["siteUrl"] == "https://a.test/"
    assert r["language"] == "de"
    assert r["generatedAt"] == "2024-03-05T10:00:00.000Z"
    assert r["$schema"] == "https://s.test/schema.json"
    # The array form names the fields in declaration order.
    r = report(Analysis("", '["s", null, null, "de"]'))
    assert r["source"]["siteUrl"] == "s" and r["language"] == "de"


def test_minimal_fetch_takes_defaults():
    a = Analysis("User-agent: *\n", fetch())
    src = report(a)["source"]
    assert src["fetchedVia"] == "cli"
    assert src["httpStatus"] == 200
    assert src["contentType"] is None
    assert src["truncated"] is False and src["redirects"] == [] and src["redirectLimit"] is False
    assert a.text() == "User-agent: *\n"


def test_redirect_forms():
    r = report(Analysis("", fetch(', "redirects": [{"from": "a", "to": "b"}, ["c", null, "d"], ["e", 301, "f"]]')))
    assert r["source"]["redirects"] == [
        {"from": "a", "status": None, "to": "b"},
        {"from": "c", "status": None, "to": "d"},
        {"from": "e", "status": 301, "to": "f"},
    ]


@pytest.mark.parametrize("options", [fetch(status="65535"), fetch(status="0"), fetch(', "bytes": 0'),
                                     fetch(', "bytes": 18446744073709551615'), fetch(', "statusText": null'),
                                     fetch(', "contentType": null, "text": ""')])
def test_edges_accepted(options):
    Analysis("", options)


POSITION = re.compile(r" at line \d+ column \d+$")

ERRORS = [
    # invalid type
    ("null", "options: invalid type: null, expected struct Options"),
    ("5", "options: invalid type: integer `5`, expected struct Options"),
    ('"x"', 'options: invalid type: string "x", expected struct Options'),
    ('{"lang": 5}', "options: invalid type: integer `5`, expected a string"),
    ('{"fetch": "x"}', 'options: invalid type: string "x", expected struct FetchInfo'),
    (fetch(', "redirects": null'), "options: invalid type: null, expected a sequence"),
    (fetch(', "redirects": [5]'), "options: invalid type: integer `5`, expected struct Redirect"),
    (fetch(', "text": null'), "options: invalid type: null, expected a string"),
    (fetch(', "truncated": null'), "options: invalid type: null, expected a boolean"),
    (fetch(status="200.0"), "options: invalid type: floating point `200.0`, expected u16"),
    (fetch(status="2e2"), "options: invalid type: floating point `200.0`, expected u16"),
    (fetch(status='"200"'), 'options: invalid type: string "200", expected u16'),
    (fetch(', "bytes": 18446744073709551616'), "options: invalid type: floating point"),
    # invalid value
    (fetch(status="65536"), "options: invalid value: integer `65536`, expected u16"),
    (fetch(status="-1"), "options: invalid value: integer `-1`, expected u16"),
    (fetch(', "bytes": -1'), "options: invalid value: integer `-1`, expected u64"),
    # invalid length
    ('{"fetch": ["a", "b"]}', "options: invalid length 2, expected struct FetchInfo with 11 elements"),
    (fetch(', "redirects": [["a", "b"]]'), "options: invalid length 2, expected struct Redirect with 3 elements"),
    ("[null, null, null, null, null, null, null, null]", "options: invalid length 8, expected struct Options with at most 7 elements"),
    # missing and duplicate fields
    ('{"fetch": {}}', "options: missing field `source`"),
    ('{"fetch": {"source": "a", "robotsUrl": "b", "finalUrl": "c"}}', "options: missing field `status`"),
    (fetch(', "redirects": [{"from": "a"}]'), "options: missing field `to`"),
    ('{"lang": "de", "lang": "fr"}', "options: duplicate field `lang`"),
    ('{"lang": null, "lang": "fr"}', "options: duplicate field `lang`"),
    # the JSON reader's own errors
    ("{} x", "options: trailing characters"),
    ("[", "options: EOF while parsing a list"),
    ("{", "options: EOF while parsing an object"),
    ('{"a" 1}', "options: expected `:`"),
    ("{'a': 1}", "options: key must be a string"),
    ("[1,]", "options: trailing comma"),
    ('{"lang": tru}', "options: expected ident"),
    ("[" * 200 + "]" * 200, "options: recursion limit exceeded"),
]


@pytest.mark.parametrize("options, start", ERRORS)
def test_reader_errors(options, start):
    with pytest.raises(ValueError) as e:
        Analysis("User-agent: *\n", options)
    message = str(e.value)
    assert message.startswith(start), message
    assert POSITION.search(message), message


def test_engine_failures_are_value_errors():
    with pytest.raises(ValueError) as e:
        Analysis("", json.dumps({"config": "[tool\n"}))
    assert str(e.value).startswith("config: ")
    with pytest.raises(ValueError) as e:
        Analysis("", json.dumps({"locale": "{"}))
    assert str(e.value).startswith("locale is not valid JSON: ")
    with pytest.raises(ValueError) as e:
        Analysis("", json.dumps({"locale": "[]"}))
    assert str(e.value) == "locale must be a JSON object"


@pytest.mark.parametrize("options", [fetch(status="404"), fetch(status="301"), fetch(status="199"),
                                     fetch(status="300"), fetch(', "redirectLimit": true')])
def test_failed_fetch_audits_the_empty_text(options):
    a = Analysis("User-agent: *\nDisallow: /\n", options)
    assert a.text() == ""
    assert report(a)["raw"] == ""


@pytest.mark.parametrize("options", ["", fetch(), fetch(status="299")])
def test_text_is_kept_byte_for_byte(options):
    text = "\ufeffUser-agent: *\r\nDisallow: /x\r\n\r\n"
    assert Analysis(text, options).text() == text
    assert Analysis("", options).text() == ""


# Numbers that have broken decimal-to-binary conversions, with the value each
# reads as (None: beyond the largest double).
HOSTILE_NUMBERS = [
    ("1.0000000000000000000000001e-336", 0.0),
    ("128.74836467836484838364836483643636483648e-336", 0.0),
    ("0e300", 0.0),
    ("1" * 80 + "e300", None),
    ("1" * 80 + "e-300", 1.111111111111111e-221),
    ("0." + "0" * 400 + "1", 0.0),
    ("1" + "0" * 400, None),
    ("4.9406564584124654e-324", 5e-324),
    ("2.2250738585072011e-308", 2.225073858507201e-308),
    ("1.7976931348623159e308", None),
    ("1e-99999999999999999999", 0.0),
    ("-1e400", None),
]


@pytest.mark.parametrize("number, value", HOSTILE_NUMBERS)
def test_hostile_numbers_are_clean_value_errors(number, value):
    places = [
        number,
        '{"siteUrl": %s}' % number,
        fetch(status=number),
        fetch(', "bytes": %s' % number),
        fetch(', "redirects": [["a", %s, "b"]]' % number),
        json.dumps({"locale": '{"a": %s}' % number}),
    ]
    for options in places:
        with pytest.raises(ValueError) as e:
            Analysis("", options)
        message = str(e.value)
        if value is None:
            assert "number out of range at line " in message, message
        elif "floating point `" in message:
            shown = message.split("floating point `", 1)[1].split("`", 1)[0]
            assert float(shown) == value, message
    # Where a number is allowed, one that reads is taken.
    readable = ['{"extra": %s}' % number, json.dumps({"locale": '{"a": {"one": %s, "other": "x"}}' % number})]
    for options in readable:
        if value is None:
            with pytest.raises(ValueError, match="number out of range"):
                Analysis("", options)
        else:
            Analysis("", options)
