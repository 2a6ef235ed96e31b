"""`korvex audit` on files and standard input: outputs, exit codes, the
dictionary search, --out and the one error line of each failure."""

import json
import re
from datetime import datetime, timedelta, timezone

import pytest

from cli_support import (REPO, SAMPLE, closed_port, run_korvex, run_on_terminal, shows_no_control,
                         without_own_styles)

INFO_ONLY = "User-agent: *\nDisallow:\n"
WARNING = "User-agent: *\nNoindex: /x\n"
ERROR = "User-agent *\nDisallow: /x\n"
HIGH = "User-agent: *\nDisallow: /backup/\n"
MEDIUM = "User-agent: *\nDisallow: /admin/\n"
LOW = "User-agent: *\nDisallow: /private\n"
INFO_FINDING = "User-agent: *\nDisallow: /wp-admin/\n"


def audit(text, *args, **kw):
    return run_korvex(["audit", "-", *args], stdin=text.encode(), **kw)


@pytest.mark.parametrize("text, fail_on, fail_on_security, code", [
    (INFO_ONLY, "warning", "never", 0),
    (WARNING, "warning", "never", 1),
    (WARNING, "error", "never", 0),
    (ERROR, "error", "never", 1),
    (ERROR, "never", "never", 0),
    (HIGH, "never", "high", 1),
    (MEDIUM, "never", "high", 0),
    (MEDIUM, "never", "medium", 1),
    (LOW, "never", "medium", 0),
    (LOW, "never", "low", 1),
    (INFO_FINDING, "never", "low", 1),
    (INFO_FINDING, "never", "medium", 0),
    (INFO_ONLY, "never", "low", 0),
])
def test_fail_conditions(text, fail_on, fail_on_security, code):
    got, out, err = audit(text, "--fail-on", fail_on, "--fail-on-security", fail_on_security, "-f", "json")
    assert (got, err) == (code, b"")
    assert json.loads(out)["raw"] == text


@pytest.mark.parametrize("text, code", [
    ("# <!-- keep this space -->\nUser-agent: *\nDisallow: /x\n", 0),
    ("User-agent: *\nDisallow: /x # <br> <div>\n", 0),
    ("User-agent: *\nDisallow: /x\n<div>\n", 1),
])
def test_markup_fails_an_error_gate_only_outside_comments(text, code):
    got, out, err = audit(text, "--fail-on", "error", "-f", "json")
    assert (got, err) == (code, b"")
    assert [i["line"] for i in json.loads(out)["issues"] if i["id"] == "parser.htmlFragment"] == ([] if code == 0 else [3])


def test_failed_output_write_wins_over_a_fail_condition(tmp_path):
    target = tmp_path / "missing-dir" / "out.json"
    code, out, err = audit(ERROR, "--fail-on", "error", "--out", str(target), "-f", "json")
    assert (code, out) == (2, b"")
    assert err.decode() == f"korvex: {target}: No such file or directory\n"


def test_out_writes_the_file_and_empties_an_old_one(tmp_path):
    target = tmp_path / "report.json"
    target.write_text("x" * 100000)
    code, out, err = run_korvex(["audit", str(SAMPLE), "-f", "json", "-o", str(target)])
    assert (code, out, err) == (0, b"", b"")
    text = target.read_text()
    assert text.endswith("}\n") and not text.endswith("}\n\n")
    assert json.loads(text)["raw"] == SAMPLE.read_text()


def test_out_into_a_directory_is_an_error(tmp_path):
    code, out, err = audit(INFO_ONLY, "--out", str(tmp_path), "-f", "json")
    assert code == 2 and err.decode() == f"korvex: {tmp_path}: Is a directory\n"


@pytest.mark.parametrize("args, message", [
    (["audit", ""], "a target is required: a URL, a file, or - for stdin"),
    (["audit", "no-such-file"], "no-such-file: No such file or directory"),
    (["audit", "HTTP://example.com/robots.txt"], "HTTP://example.com/robots.txt: No such file or directory"),
    (["audit", "example.com/robots.txt"], "example.com/robots.txt: No such file or directory"),
    (["audit", "https://exa mple.com"], None),
    (["audit", str(SAMPLE), "--config", "missing.toml"], "missing.toml: No such file or directory"),
    (["audit", "/"], "/: Is a directory"),
])
def test_failures_print_one_line(args, message, tmp_path):
    code, out, err = run_korvex(args, cwd=tmp_path)
    lines = err.decode().splitlines()
    assert (code, out) == (2, b"")
    assert len(lines) == 1 and lines[0].startswith("korvex: ")
    if message:
        assert lines[0] == "korvex: " + message
    else:
        assert lines[0].startswith("korvex: https://exa mple.com: ")


def test_bad_configuration_fails_before_anything_is_fetched(tmp_path, serve):
    server = serve(lambda req: None)
    config = tmp_path / "bad.toml"
    config.write_text("[crawlers\n")
    for target in (server.origin(), str(SAMPLE)):
        code, out, err = run_korvex(["audit", target, "-c", str(config)])
        assert code == 2 and err.decode().startswith("korvex: config: ")
    assert server.requests == []


def test_standard_input():
    code, out, err = audit(WARNING, "-f", "json")
    report = json.loads(out)
    assert code == 0 and report["raw"] == WARNING
    assert report["source"]["siteUrl"] is None and report["source"]["fetchedVia"] == "pasted"
    code, out, err = run_korvex(["audit", "-"], stdin=b"User-agent: *\nDisallow: /\xff\n")
    assert (code, out, err) == (2, b"", b"korvex: stream did not contain valid UTF-8\n")


def test_file_that_is_not_utf8(tmp_path):
    path = tmp_path / "latin1.txt"
    path.write_bytes(b"# caf\xe9\nUser-agent: *\n")
    code, out, err = run_korvex(["audit", str(path)])
    assert (code, err) == (2, f"korvex: {path}: stream did not contain valid UTF-8\n".encode())


def test_target_with_a_dot_is_a_file_when_one_exists(tmp_path):
    (tmp_path / "robots.txt").write_text(WARNING)
    code, out, err = run_korvex(["audit", "robots.txt", "-f", "json"], cwd=tmp_path)
    assert code == 0 and json.loads(out)["raw"] == WARNING
    # Otherwise the same text is a host: nothing listens there.
    port = closed_port()
    code, out, err = run_korvex(["audit", f"127.0.0.1:{port}"], cwd=tmp_path)
    assert code == 2 and err.decode().startswith(f"korvex: could not reach https://127.0.0.1:{port}/robots.txt: ")


@pytest.mark.parametrize("target, origin", [
    ("http://127.0.0.1:{port}/some/page?q=1#top", "http://127.0.0.1:{port}"),
    ("http://LOCALHOST:{port}", "http://localhost:{port}"),
    ("http://127.0.0.1:80/x", "http://127.0.0.1"),
    ("https://127.0.0.1:443/", "https://127.0.0.1"),
])
def test_address_target_fetches_robots_txt_of_its_origin(target, origin):
    port = closed_port()
    code, out, err = run_korvex(["audit", target.format(port=port), "--timeout", "2"])
    want = origin.format(port=port) + "/robots.txt"
    assert code == 2 and err.decode().startswith(f"korvex: could not reach {want}: "), err


def test_site_url_only_for_files_and_standard_input(serve):
    from cli_support import text_reply
    server = serve(lambda req: text_reply(INFO_ONLY))
    code, out, err = run_korvex(["audit", server.origin(), "--site-url", "https://other.example/", "-f", "json"])
    assert json.loads(out)["source"]["siteUrl"] == server.origin() + "/robots.txt"
    code, out, err = audit(INFO_ONLY, "--site-url", "https://shop.example/", "-f", "json")
    assert json.loads(out)["source"]["siteUrl"] == "https://shop.example/"


def test_report_header_fields():
    before = datetime.now(timezone.utc).replace(microsecond=0)
    code, out, err = audit(INFO_ONLY, "-f", "json")
    after = datetime.now(timezone.utc)
    report = json.loads(out)
    assert report["$schema"] == "https://korvex.dev/schema/report.schema.json"
    assert report["language"] == "en"
    stamp = report["generatedAt"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z", stamp)
    when = datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.000Z").replace(tzinfo=timezone.utc)
    assert before - timedelta(seconds=1) <= when <= after


def test_print_default_config():
    default = (REPO / "config" / "default.toml").read_bytes()
    for args in (["--print-default-config"], ["audit", "--print-default-config"],
                 ["audit", "whatever", "--print-default-config", "--out", "/nonexistent/x", "-f", "json"]):
        assert run_korvex(args) == (0, default, b""), args


def test_dictionary_search(tmp_path):
    code, out, err = audit(WARNING, "--lang", "fr", "-f", "json", cwd=tmp_path)
    report = json.loads(out)
    notice = err.decode()
    assert code == 0 and report["language"] == "fr"
    assert notice.startswith('korvex: no dictionary for "fr" found (looked in locales/fr.json, ')
    assert notice.endswith("/locales/fr.json); messages fall back to English\n")
    noindex = [i["message"] for i in report["issues"] if i["id"] == "parser.noindex"]

    # A dictionary in --locale-dir is found first; "en" never searches.
    words = tmp_path / "words"
    words.mkdir()
    (words / "fr.json").write_text(json.dumps({"parser.noindex": "Noindex n'est pas pris en charge."}))
    (tmp_path / "locales").mkdir()
    (tmp_path / "locales" / "fr.json").write_text("{ not json")
    code, out, err = audit(WARNING, "--lang", "fr", "--locale-dir", str(words), "-f", "json", cwd=tmp_path)
    report = json.loads(out)
    assert (code, err) == (0, b"")
    assert [i["message"] for i in report["issues"] if i["id"] == "parser.noindex"] == [
        "Noindex n'est pas pris en charge."] != noindex
    # Without --locale-dir the broken ./locales/fr.json is found and rejected by the analysis.
    code, out, err = audit(WARNING, "--lang", "fr", "-f", "json", cwd=tmp_path)
    assert code == 2 and err.decode().startswith("korvex: locale is not valid JSON: ")
    code, out, err = audit(WARNING, "--lang", "en", "-f", "json", cwd=tmp_path)
    assert (code, err) == (0, b"")


def test_summary_layout():
    text = "User-agent: *\nNoindex: /x\nSitemap: /rel.xml\nUser-agent *\nDisallow: /backup/\n"
    code, out, err = audit(text)
    lines = out.decode().split("\n")
    assert lines[0] == "-"
    assert lines[1] == "  errors 1, warnings 2, notes 0; security findings 1; AI training crawlers blocked 0/33"
    assert lines[2] == ""
    # Errors before warnings, then by line; the level fills seven columns,
    # the line label five.
    assert lines[3].startswith("error      L4  ")
    assert lines[4].startswith("warning    L2  Noindex")
    assert lines[5].startswith("warning    L3  Sitemap")
    assert lines[6] == "high       L5  Disallow: /backup/ (backups, Backup or database dump location)"
    assert lines[7:9] == ["", "Recommended actions:"]
    assert re.fullmatch(r"1\. .+", lines[9])
    assert out.endswith(b"\n") and not out.endswith(b"\n\n")


def test_summary_label_is_the_site_url_for_a_file():
    code, out, err = run_korvex(["audit", str(SAMPLE), "--site-url", "https://shop.example.com/"])
    assert out.startswith(b"https://shop.example.com/\n")


def test_summary_columns_grow_for_long_labels():
    # A five-digit line number makes a six-character label: written whole,
    # it pushes the message one column to the right.
    text = "User-agent: *\n" + "#\n" * 12343 + "Noindex: /x\nDisallow: /admin/\n"
    code, out, err = audit(text)
    lines = out.decode().split("\n")
    assert lines[3].startswith("warning L12345  Noindex")
    assert lines[4] == "medium  L12346  Disallow: /admin/ (admin, Administrative interface)"


@pytest.mark.parametrize("text, shown", [
    ("User-agent: *\nDisallow: /admin/\x1b]52;c;ZXZpbA==\x07x\n",
     "medium     L2  Disallow: /admin/\\x1b]52;c;ZXZpbA==\\x07x (admin, "),
    ("User-agent: *\nDisallow: /backup/\u009b31m\n", "high       L2  Disallow: /backup/\\u009b31m (backups, "),
    ("User-agent: *\nFoo\x1b[2J\x1b[H: bar\n", 'Unknown directive "foo\\x1b[2j\\x1b[h" is ignored.'),
    ("User-agent: *\nDisallow: /.git/\x7f\x08\x08x\n", "Disallow: /.git/\\x7f\\x08\\x08x ("),
    ("User-agent: *\nDisallow: /wp-admin/\x1b]0;owned\x1b\\\n", "Disallow: /wp-admin/\\x1b]0;owned\\x1b\\ ("),
], ids=["osc52", "c1-csi", "directive", "del-bs", "title"])
def test_summary_shows_file_controls_as_escapes(tmp_path, text, shown):
    target = tmp_path / "robots.txt"
    target.write_text(text)
    code, out, err = run_on_terminal(["audit", str(target)])
    assert (code, err) == (0, b"")
    assert shows_no_control(out), out
    assert shown in out.decode()
    # Into a pipe the summary quotes the file as it is.
    code, out, _ = run_korvex(["audit", str(target)])
    assert code == 0 and shown not in out.decode()
    # The file formats keep their own escaping: JSON still holds the text itself.
    code, out, _ = run_korvex(["audit", str(target), "-f", "json"])
    assert json.loads(out)["raw"] == text


@pytest.mark.parametrize("args, shown", [
    (["audit", "/nonexistent/\x1b]52;c;QQ==\x07.txt"],
     "korvex: /nonexistent/\\x1b]52;c;QQ==\\x07.txt: No such file or directory\n"),
    (["audit", "-", "--format", "\x1b[2J\u009b"], "'\\x1b[2J\\u009b'"),
    (["audit", "-", "--lang", "x\x1b[31m"], 'no dictionary for "x\\x1b[31m" found'),
], ids=["path", "choice", "lang"])
def test_error_lines_show_argument_controls_as_escapes(args, shown):
    code, out, err = run_on_terminal(args, stdin=INFO_ONLY.encode())
    assert shows_no_control(without_own_styles(err)), err
    assert shown in err.decode()
