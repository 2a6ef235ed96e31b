"""`korvex diff`: two files analysed alike, their semantic diff printed."""

import json

import pytest

import korvex
from cli_support import run_korvex

OLD = "User-agent: *\nDisallow: /private\n\nUser-agent: GPTBot\nDisallow: /\n"
COMMENTED = "# reviewed\nUser-agent: *\nDisallow: /private   # keep\n\nUser-agent: GPTBot\nDisallow: /\n"
CHANGED = "User-agent: *\nDisallow: /private\nDisallow: /backup/\n\nUser-agent: GPTBot\nAllow: /\n"


@pytest.fixture
def files(tmp_path):
    def write(name, text):
        path = tmp_path / name
        path.write_text(text)
        return str(path)
    return write


def analysis(text):
    return korvex.Analysis(text, "")


@pytest.mark.parametrize("new, changed, code", [(OLD, False, 0), (COMMENTED, False, 0), (CHANGED, True, 1)])
def test_fail_on_change_counts_rule_changes_only(files, new, changed, code):
    old_path, new_path = files("old.txt", OLD), files("new.txt", new)
    got, out, err = run_korvex(["diff", old_path, new_path, "--format", "json", "--fail-on-change"])
    assert (got, err) == (code, b"")
    diff = json.loads(out)
    assert diff["is_changed"] is changed
    assert out.endswith(b"}\n") and not out.endswith(b"\n\n")
    assert diff == json.loads(korvex.diff_json(analysis(OLD), analysis(new)))
    assert (diff["unified_text_diff"] != "") is (new != OLD)
    assert run_korvex(["diff", old_path, new_path])[0] == 0


@pytest.mark.parametrize("args, domain", [([], "site"), (["-d", "shop.example"], "shop.example")])
def test_markdown_is_printed_as_rendered(files, args, domain):
    code, out, err = run_korvex(["diff", files("a.txt", OLD), files("b.txt", CHANGED), *args])
    assert code == 0
    assert out.decode() == korvex.diff_markdown(analysis(OLD), analysis(CHANGED), domain)


def test_social_text_ends_with_one_added_line_end(files):
    code, out, err = run_korvex(["diff", files("a.txt", OLD), files("b.txt", CHANGED), "-f", "social",
                                 "--diff-url", "https://git.example/commit/1"])
    text = out.decode()
    assert code == 0 and text.endswith("\n")
    assert "https://git.example/commit/1" in text and "site" in text


def test_site_url_and_config_reach_both_analyses(files, tmp_path):
    # The old file alone has a Noindex line, the new file alone a Crawl-delay:
    # one issue resolved, one new, unless the configuration drops both.
    old = files("a.txt", "User-agent: *\nNoindex: /x\nDisallow: /private\n")
    new = files("b.txt", "User-agent: *\nDisallow: /private\nCrawl-delay: 5\n")
    config = tmp_path / "rules.toml"
    config.write_text('[rules]\ndisabled = ["parser.noindex", "parser.crawlDelayNonStandard"]\n')

    def issue_ids(*extra):
        code, out, err = run_korvex(["diff", old, new, "-f", "json", "--site-url", "https://shop.example/", *extra])
        assert code == 0, err
        diff = json.loads(out)
        return [i["id"] for i in diff["resolved_issues"]], [i["id"] for i in diff["new_issues"]]

    assert issue_ids() == (["parser.noindex"], ["parser.crawlDelayNonStandard"])
    assert issue_ids("-c", str(config)) == ([], [])


@pytest.mark.parametrize("old_ok, new_ok, named", [(True, False, "new"), (False, False, "old"), (False, True, "old")])
def test_unreadable_file_is_named(files, tmp_path, old_ok, new_ok, named):
    old_path = files("old.txt", OLD) if old_ok else str(tmp_path / "gone-old.txt")
    new_path = files("new.txt", OLD) if new_ok else str(tmp_path / "gone-new.txt")
    code, out, err = run_korvex(["diff", old_path, new_path])
    wanted = old_path if named == "old" else new_path
    assert (code, out, err) == (2, b"", f"korvex: {wanted}: No such file or directory\n".encode())


def test_bad_configuration_prints_nothing_on_stdout(files, tmp_path):
    config = tmp_path / "bad.toml"
    config.write_text("rules = [\n")
    code, out, err = run_korvex(["diff", files("a.txt", OLD), files("b.txt", CHANGED), "-c", str(config)])
    assert (code, out) == (2, b"") and err.decode().startswith("korvex: config: ")
