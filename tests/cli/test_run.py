"""The top-level run: the implicit audit, help and version, exit codes and
streams (closed ones included), and `run_cli` from Python, which the console script and
`python -m korvex` share."""

import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from cli_support import NO_PROXY_ENV, PATIENCE, SAMPLE, Stall, closed_port, run_korvex

import korvex
from korvex import _korvex

TOP_HELP = """\
robots.txt audit, diff, tracking and bulk crawl (korvex)

Usage: korvex <COMMAND>

Commands:
  audit  Audit one robots.txt: lint, crawler access, security exposure, reconnaissance
  diff   Semantic diff of two robots.txt files
  track  Fetch a list of domains, diff against stored snapshots, alert and publish a leaderboard
  crawl  Bulk audit of many domains into a JSON Lines dataset
  help   Print this message or the help of the given subcommand(s)

Options:
  -h, --help     Print help
  -V, --version  Print version
"""

AUDIT_SHORT_HELP = """\
Audit one robots.txt: lint, crawler access, security exposure, reconnaissance

Usage: korvex audit [OPTIONS] <TARGET>

Arguments:
  <TARGET>                                   Site URL (https://example.com), a path to a robots.txt file, or "-" for stdin

Options:
  -c, --config <CONFIG>                      TOML config merged over the built-in rules (see config/default.toml)
      --print-default-config                 Print the built-in configuration and exit
  -f, --format <FORMAT>                      Output format [default: summary] [possible values: json, markdown, html, csv, summary]
  -o, --out <OUT>                            Write the output to a file instead of stdout
      --lang <LANG>                          Language code for messages; loads <lang>.json from --locale-dir, ./locales or next to the binary [default: en]
      --locale-dir <LOCALE_DIR>              Directory holding <lang>.json dictionaries
      --site-url <SITE_URL>                  Site URL assumed for a local file, enabling origin-dependent checks
      --fail-on <FAIL_ON>                    Exit 1 when an issue at this level or worse is present [default: never] [possible values: never, error, warning]
      --fail-on-security <FAIL_ON_SECURITY>  Exit 1 when a security finding at this severity or worse is present [default: never] [possible values: never, high, medium, low]
      --access-check                         Also refetch the file with every crawler's real User-Agent and report differences
      --timeout <TIMEOUT>                    Request timeout in seconds [default: 15]
  -h, --help                                 Print help (see more with '--help')
"""

DIFF_FORMAT_LONG_HELP = """\
  -f, --format <FORMAT>
          Possible values:
          - markdown
          - json
          - social:   Short text for social media or chat

          [default: markdown]
"""

AUDIT_FORMAT_LONG_HELP = """\
  -f, --format <FORMAT>
          Output format

          Possible values:
          - json:     Machine-readable report (schema/report.schema.json)
          - markdown: Client audit in Markdown
          - html:     The audit as a standalone HTML document
          - csv:      All spreadsheet tabs as one tagged CSV
          - summary:  Recommended actions and issue counts, for logs

          [default: summary]
"""

TRACK_CONFIG_HELP = ('JSON list of sites: [{ "domain": "example.com", "name": "...", "category": "...", '
                     '"enabled": true, "webhook_url": "..." }]')


@pytest.mark.parametrize("args, code, stdout, stderr", [
    (["--version"], 0, "korvex 2.2.0\n", ""),
    (["-V"], 0, "korvex 2.2.0\n", ""),
    (["--help"], 0, TOP_HELP, ""),
    (["-h"], 0, TOP_HELP, ""),
    (["help"], 0, TOP_HELP, ""),
    ([], 2, "", TOP_HELP),
    (["audit", "-h"], 0, AUDIT_SHORT_HELP, ""),
])
def test_help_and_version_texts(args, code, stdout, stderr):
    assert run_korvex(args) == (code, stdout.encode(), stderr.encode())


@pytest.mark.parametrize("args, piece", [
    (["help", "audit"], AUDIT_FORMAT_LONG_HELP),
    (["audit", "--help"], AUDIT_FORMAT_LONG_HELP),
    (["help", "diff"], DIFF_FORMAT_LONG_HELP),
    (["track", "--help"], TRACK_CONFIG_HELP),
    (["track", "-h"], "(e.g. https://"),
])
def test_long_help_pieces(args, piece):
    code, out, err = run_korvex(args)
    assert (code, err) == (0, b"")
    assert piece in out.decode()


@pytest.mark.parametrize("args", [
    ["-"],
    ["--format", "json", str(SAMPLE)],
    ["--lang", "de", "audit", str(SAMPLE)],
    ["audit", str(SAMPLE), "-V"],
    ["audit", str(SAMPLE), "--format", "JSON"],
    ["audit", str(SAMPLE), "extra"],
    ["diff", "a.txt"],
    ["crawl", "list.txt"],
    ["help", "nothing"],
])
def test_argument_errors_go_to_stderr_with_code_2(args):
    code, out, err = run_korvex(args)
    assert (code, out) == (2, b"")
    text = err.decode()
    assert text.startswith("error: ") and "\nUsage: " in text and text.endswith("For more information, try '--help'.\n")
    assert "\x1b[" not in text  # no colour on a pipe


def test_implicit_audit_for_a_bare_target():
    def report(args):
        code, out, err = run_korvex(args)
        got = json.loads(out)
        del got["generatedAt"]
        return code, got, err

    assert report([str(SAMPLE), "-f", "json"]) == report(["audit", str(SAMPLE), "-f", "json"])


def test_command_failure_is_one_line():
    code, out, err = run_korvex(["audit", "does-not-exist"])
    assert (code, out, err) == (2, b"", b"korvex: does-not-exist: No such file or directory\n")


def test_entry_points_behave_alike(capfd):
    args = ["audit", str(SAMPLE), "-f", "json", "--fail-on", "warning"]
    by_module = run_korvex(args)
    by_script = run_korvex(args, entry="script")
    assert by_module[0] == by_script[0] == 1
    assert by_module[1].decode().splitlines()[4:] == by_script[1].decode().splitlines()[4:]  # past generatedAt
    assert run_korvex(["--version"], entry="script") == run_korvex(["--version"])
    capfd.readouterr()
    assert _korvex.run_cli(["korvex", *args]) == 1
    out, err = capfd.readouterr()
    assert out.splitlines()[4:] == by_module[1].decode().splitlines()[4:]
    assert korvex.run_cli is _korvex.run_cli


def test_run_cli_returns_codes_instead_of_exiting(capfd):
    assert _korvex.run_cli(["korvex", "--version"]) == 0
    assert _korvex.run_cli(argv=("korvex", "--help")) == 0
    assert _korvex.run_cli(["korvex", "--bogus"]) == 2
    assert _korvex.run_cli(["korvex"]) == 2
    assert _korvex.run_cli([]) == 2
    out, err = capfd.readouterr()
    assert out.startswith("korvex 2.2.0\n") and "unexpected argument '--bogus'" in err


def test_run_cli_arguments():
    with pytest.raises(TypeError) as caught:
        _korvex.run_cli("korvex --version")
    assert "while processing 'argv'" in getattr(caught.value, "__notes__", [])
    with pytest.raises(TypeError):
        _korvex.run_cli(["korvex", 5])
    with pytest.raises(TypeError):
        _korvex.run_cli()
    with pytest.raises(TypeError):
        _korvex.run_cli(["korvex"], extra=1)
    assert _korvex.run_cli.__text_signature__ == "(argv)"
    assert _korvex.run_cli.__doc__ == ("Runs the command-line tool with `argv` (program name first) and returns\n"
                                       "its exit code. The GIL is released, so other Python threads keep running.")
    assert _korvex.__all__[-1] == "run_cli"


def test_run_cli_releases_the_interpreter_lock(serve, capfd):
    # While run_cli waits on a server that never answers, the server's own
    # thread records the request and another thread of this interpreter
    # closes the server on seeing it, which ends the wait. Held by run_cli,
    # the interpreter lock would let neither run until the time limit ended
    # each try (two tries of half the patience, within the per-test limit).
    server = serve(lambda req: Stall())
    running = threading.Event()
    closed_while_running = []

    def close_on_request():
        deadline = time.monotonic() + PATIENCE
        while not server.requests and time.monotonic() < deadline:
            time.sleep(0.001)
        closed_while_running.append(running.is_set() and bool(server.requests))
        server.close()

    closer = threading.Thread(target=close_on_request)
    running.set()
    closer.start()
    try:
        code = _korvex.run_cli(["korvex", server.origin(), "--timeout", str(PATIENCE // 2)])
    finally:
        running.clear()
        closer.join()
    assert code == 2, capfd.readouterr().err
    assert closed_while_running == [True], "the other threads ran only once run_cli had returned"


def _on_terminal(args, stream):
    """Runs korvex with one of its streams on a pseudo-terminal; returns what it wrote there."""
    import pty
    import subprocess
    import sys
    main, child = pty.openpty()
    try:
        kwargs = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, stream: child}
        subprocess.run([sys.executable, "-m", "korvex", *args], stdin=subprocess.DEVNULL, timeout=PATIENCE, **kwargs)
        os.close(child)
        chunks = []
        while True:
            try:
                chunk = os.read(main, 65536)
            except OSError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks).decode()
    finally:
        os.close(main)


def test_colour_only_on_a_terminal():
    assert "\x1b[1m\x1b[31merror:\x1b[0m" in _on_terminal(["audit"], "stderr")
    assert "\x1b[1m\x1b[4mUsage:\x1b[0m" in _on_terminal(["--help"], "stdout")
    # Results are never coloured.
    assert "\x1b[" not in _on_terminal(["audit", str(SAMPLE)], "stdout")


def test_a_closed_standard_output_ends_the_output_quietly():
    import subprocess
    import sys
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.run([sys.executable, "-m", "korvex", "audit", str(SAMPLE), "-f", "json"],
                              stdout=write_end, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=PATIENCE)
    finally:
        os.close(write_end)
    # Nobody reads any more: the result stands, and nothing is said about it.
    assert (proc.returncode, proc.stderr) == (0, b"")


def _in_shell(args, redirections, **kwargs):
    """Runs the tool through a shell that applies `redirections` (such as
    "2>&-") to it: a descriptor closed before the tool starts."""
    import subprocess
    import sys
    env = {**os.environ, **NO_PROXY_ENV}
    return subprocess.run(["sh", "-c", f'exec "$@" {redirections}', "sh", sys.executable, "-m", "korvex", *args],
                          stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=PATIENCE, **kwargs)


def test_a_closed_standard_error_never_becomes_the_census(tmp_path):
    import gzip
    # Enough domains for progress lines; each refuses its connection at once.
    port = closed_port()
    (tmp_path / "list").write_text("".join(f"d{i}.localhost:{port}\n" for i in range(150)))
    proc = _in_shell(["crawl", "-i", "list", "-o", "census.jsonl.gz", "--timeout", "5"], "2>&-", cwd=tmp_path)
    assert proc.returncode == 0
    records = gzip.decompress((tmp_path / "census.jsonl.gz").read_bytes()).decode().splitlines()
    assert len(records) == 150
    assert all(json.loads(r)["ok"] is False for r in records)


@pytest.mark.parametrize("args", [["help"], ["help", "audit"], ["--version"]], ids=" ".join)
@pytest.mark.parametrize("redirection, error", [
    (">&-", "Bad file descriptor"),
    (">/dev/full", "No space left on device"),
], ids=["closed", "full"])
def test_help_and_version_that_cannot_be_written_fail(args, redirection, error):
    proc = _in_shell(args, redirection)
    assert (proc.returncode, proc.stderr.decode()) == (2, f"korvex: standard output: {error}\n")


# ------------------------------------------------- arguments as the system gives them


@pytest.mark.parametrize("entry", ["module", "script"])
def test_a_file_name_in_the_systems_own_bytes(tmp_path, entry):
    # A Latin-1 name on a UTF-8 system: the argument is no text, only bytes,
    # and names the file exactly, for reading and for --out.
    folder = os.fsencode(tmp_path)
    robots = os.path.join(folder, b"caf\xe9.txt")
    report = os.path.join(folder, b"caf\xe9.json")
    with open(robots, "wb") as f:
        f.write(SAMPLE.read_bytes())
    korvex = [sys.executable, "-m", "korvex"] if entry == "module" else [str(Path(sys.executable).parent / "korvex")]
    proc = subprocess.run([*korvex, "audit", robots, "--format", "json", "--out", report],
                          capture_output=True, stdin=subprocess.DEVNULL, timeout=PATIENCE)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"", b"")
    with open(report, "rb") as f:
        assert json.loads(f.read())["source"] is not None
    assert sorted(os.listdir(folder)) == [b"caf\xe9.json", b"caf\xe9.txt"]


def test_run_cli_takes_bytes_and_refuses_a_nul_inside_an_argument(capfd):
    assert _korvex.run_cli([b"korvex", b"--version"]) == 0
    assert _korvex.run_cli(["korvex", b"--version"]) == 0
    # No path of the system holds a NUL: the interpreter's open() refuses
    # one in the same words, rather than name a shorter path.
    for argument in ["robots.txt\0.bak", b"robots.txt\0.bak"]:
        with pytest.raises(ValueError) as caught:
            _korvex.run_cli(["korvex", "audit", argument])
        assert (str(caught.value), caught.value.__notes__) == ("embedded null byte", ["while processing 'argv'"])
        with pytest.raises(ValueError) as by_open:
            open(argument)
        assert str(by_open.value) == str(caught.value)
    with pytest.raises(TypeError, match="str, bytes or os.PathLike"):
        _korvex.run_cli(["korvex", 5.0])
    capfd.readouterr()


def test_run_cli_takes_file_names_as_python_gives_them(tmp_path, capfd):
    # A Latin-1 name on a UTF-8 system, as os.listdir and sys.argv give it (a
    # str whose undecodable byte is a surrogate escape) and as a
    # pathlib.Path: each names the file exactly, for reading and for --out,
    # as open() and subprocess take them.
    folder = os.fsencode(tmp_path)
    with open(os.path.join(folder, b"caf\xe9.txt"), "wb") as f:
        f.write(SAMPLE.read_bytes())
    robots = os.fsdecode(os.path.join(folder, b"caf\xe9.txt"))
    report = os.fsdecode(os.path.join(folder, b"caf\xe9.json"))
    assert "\udce9" in robots
    class BytesPath:
        def __init__(self, path):
            self.path = os.fsencode(path)

        def __fspath__(self):
            return self.path

    for given in [str, Path, BytesPath]:
        Path(report).unlink(missing_ok=True)
        assert _korvex.run_cli(["korvex", "audit", given(robots), "--format", "json", "--out", given(report)]) == 0
        assert capfd.readouterr() == ("", "")
        with open(report, "rb") as f:
            assert json.loads(f.read())["source"] is not None
        assert sorted(os.listdir(folder)) == [b"caf\xe9.json", b"caf\xe9.txt"]
    # A path that holds a NUL is refused however it comes.
    with pytest.raises(ValueError, match="embedded null byte"):
        _korvex.run_cli(["korvex", "audit", Path(robots + "\0")])
    capfd.readouterr()
