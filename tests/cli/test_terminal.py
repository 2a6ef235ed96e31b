"""What reaches a terminal is shown, never obeyed; what goes into a pipe or a
file is the format's exact bytes; a reader that leaves early is no error."""

import json
import subprocess
import sys

import pytest

from cli_support import PATIENCE, run_korvex, run_on_terminal, shows_no_control

# A file that tries to set the window title, wipe the screen, overwrite text
# with backspaces, send C1 controls and reverse what the reader sees.
HOSTILE = ("User-agent: *\n"
           "Disallow: /admin/\x1b]0;title\x07\n"
           "Disallow: /backup/\x1b[2J\x1b[H\n"
           "Disallow: /.git/\x08\x08\x08x\n"
           "Disallow: /private/\u009b31m\u0085\n"
           "Disallow: /backup/\u202elqs.pmud\n"
           "Disallow: /config/\u2066x\u2069\n"
           "Foo\x1b[2J: bar\n")
OLD = "User-agent: *\nDisallow: /private\n"
DOMAIN = "example.com\x1b]0;owned\x07\u202e"

# Each hostile piece as the terminal shows it.
SHOWN = ["\\x1b]0;title\\x07", "\\x1b[2J\\x1b[H", "\\x08\\x08\\x08x", "\\u202elqs.pmud"]


@pytest.fixture
def hostile(tmp_path):
    old, new = tmp_path / "old.txt", tmp_path / "robots.txt"
    old.write_text(OLD)
    new.write_text(HOSTILE)
    return str(old), str(new)


def commands(old, new):
    audits = [(f"audit {fmt}", ["audit", new, "-f", fmt]) for fmt in ("summary", "json", "markdown", "html", "csv")]
    diffs = [(f"diff {fmt}", ["diff", old, new, "-f", fmt, "--domain", DOMAIN]) for fmt in ("markdown", "social")]
    return audits + diffs


NAMES = ["audit summary", "audit json", "audit markdown", "audit html", "audit csv", "diff markdown", "diff social"]


@pytest.mark.parametrize("name", NAMES)
def test_a_hostile_file_never_drives_the_terminal(hostile, name):
    args = dict(commands(*hostile))[name]
    code, out, err = run_on_terminal(args)
    assert (code, err) == (0, b""), err
    assert shows_no_control(out), out
    shown = out.decode()
    # Escaped once, where the format quotes the file.
    assert "\\\\x1b" not in shown and "\\\\u202e" not in shown
    if name == "diff social":  # a post quotes the domain, no paths
        assert "example.com\\x1b]0;owned\\x07\\u202e" in shown
        return
    assert "\\u202elqs.pmud" in shown
    if name != "audit json":  # JSON writes C0 controls as its own escapes
        assert all(s in shown for s in SHOWN), shown


@pytest.mark.parametrize("name", NAMES)
def test_a_pipe_gets_the_formats_own_bytes(hostile, name):
    args = dict(commands(*hostile))[name]
    code, out, err = run_korvex(args)
    assert (code, err) == (0, b"")
    if name == "audit json":
        assert json.loads(out)["raw"] == HOSTILE
    elif name == "diff social":
        assert DOMAIN.encode() in out
    else:
        assert "/backup/\u202elqs.pmud".encode() in out
    # The terminal shows the same output, escaped and nothing else.
    _, on_terminal, _ = run_on_terminal(args)
    assert len(on_terminal) > len(out)


def test_messages_on_a_terminal_are_escaped_in_a_pipe_kept(tmp_path):
    missing = str(tmp_path / "gone\x1b]0;title\x07\u202e.txt")
    code, out, err = run_on_terminal(["audit", missing])
    assert (code, out) == (2, b"")
    assert err.decode().startswith(f"korvex: {tmp_path}/gone\\x1b]0;title\\x07\\u202e.txt: "), err
    assert shows_no_control(err)
    code, out, err = run_korvex(["audit", missing])
    assert err.startswith(f"korvex: {missing}: ".encode())


def test_help_keeps_its_own_styles_and_escapes_what_it_quotes():
    code, out, err = run_on_terminal(["audit", "-", "--format", "x\x1b[2J\u202e"])
    assert code == 2 and out == b""
    shown = err.decode()
    assert "\x1b[1m\x1b[31merror:\x1b[0m" in shown  # the tool's own colour
    assert "x\\x1b[2J\\u202e" in shown and "\x1b[2J" not in shown
    code, out, err = run_korvex(["audit", "-", "--format", "x\x1b[2J\u202e"])
    assert code == 2 and "x\x1b[2J\u202e".encode() in err and b"\x1b[1m" not in err


def test_crawl_lines_on_a_terminal_are_escaped(tmp_path):
    (tmp_path / "domains.txt").write_text("")
    out_path = tmp_path / "census\x1b[2J\u202e.jsonl.gz"
    code, out, err = run_on_terminal(["crawl", "--input", str(tmp_path / "domains.txt"), "--out", str(out_path)])
    assert (code, out) == (0, b""), err
    assert f"wrote {tmp_path}/census\\x1b[2J\\u202e.jsonl.gz (0 fetched, 0 unreachable)\n".encode() in err, err
    assert shows_no_control(err)


# A file whose every format fills a pipe many times over (megabytes each:
# every rule is a finding).
BIG = "User-agent: *\n" + "".join(f"Disallow: /backup/{i}.sql\n" for i in range(20000))


@pytest.mark.parametrize("fmt, extra, code", [
    ("json", [], 0), ("markdown", [], 0), ("html", [], 0),
    ("markdown", ["--fail-on", "warning"], 1),
])
def test_a_reader_that_leaves_early_is_no_error(tmp_path, fmt, extra, code):
    robots = tmp_path / "big.txt"
    robots.write_text(BIG)
    proc = subprocess.Popen([sys.executable, "-m", "korvex", "audit", str(robots), "--format", fmt, *extra],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert len(proc.stdout.read(10)) == 10
    proc.stdout.close()
    err = proc.stderr.read()
    assert (proc.wait(PATIENCE), err) == (code, b"")


def test_a_full_device_is_still_a_failure(tmp_path):
    robots = tmp_path / "big.txt"
    robots.write_text(BIG)
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([sys.executable, "-m", "korvex", "audit", str(robots), "-f", "json"],
                              stdout=full, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=PATIENCE)
    assert (proc.returncode, proc.stderr) == (2, b"korvex: standard output: No space left on device\n")
