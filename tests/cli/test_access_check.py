"""`audit --access-check`: the robots.txt asked for again with the browser's
and each catalogued crawler's User-Agent, compared with the browser's answer."""

import itertools
import json

import pytest

from cli_support import (SAMPLE, Endless, Reply, Stall, audit_json, closed_port, redirect_to, run_korvex,
                         run_on_terminal, shows_no_control, text_reply)

ROBOTS = "User-agent: *\nDisallow: /private\n"
HEADER = "user-agent                   status  body vs browser"


def table(stderr_text):
    """The table lines of the access check from a text that ends with it."""
    lines = stderr_text.splitlines()
    return lines[lines.index(HEADER):]


def by_agent(answers):
    """A handler answering per User-Agent: {ua prefix: Reply}, else 200 ROBOTS."""
    def handler(req):
        ua = req.header("User-Agent") or ""
        for prefix, reply in answers.items():
            if ua.startswith(prefix):
                return reply
        return text_reply(ROBOTS)
    return handler


def test_status_and_body_differences(serve, small_catalogue):
    server = serve(by_agent({
        "AlphaBot": Reply(403, "Forbidden", [], b"no bots"),
        "BetaBot": text_reply(ROBOTS + "# hello bot\n"),
    }))
    code, report, err = audit_json(server.origin(), "--config", str(small_catalogue), "--access-check")
    assert code == 0
    assert table(err) == [
        HEADER,
        "browser (baseline)              200  -",
        "Alpha                           403  status differs",
        "Beta                            200  body differs",
    ]
    # The fetch, then the baseline and one request per crawler with a User-Agent.
    assert [r.header("User-Agent") for r in server.requests] == [
        "TestBrowser/1.0", "TestBrowser/1.0", "AlphaBot/2.0", "BetaBot/3.1"]
    # Only the User-Agent is ours: no Accept on the probes.
    for probe in server.requests[1:]:
        assert [k for k, _ in probe.headers] == ["Host", "User-Agent"]


def test_changing_bodies_differ_in_every_row(serve, small_catalogue):
    counter = itertools.count()
    server = serve(lambda req: text_reply(f"{ROBOTS}# served {next(counter)}\n"))
    code, out, err = run_korvex(["audit", server.origin(), "--config", str(small_catalogue), "--access-check"])
    lines = out.decode().splitlines()
    rows = lines[lines.index("Real access by user-agent:") + 1:]
    assert rows[2:] == ["Alpha                           200  body differs",
                        "Beta                            200  body differs"]


@pytest.mark.parametrize("fmt, on_stdout", [("summary", True), ("json", False)])
def test_where_the_table_goes(serve, small_catalogue, fmt, on_stdout):
    server = serve(lambda req: text_reply(ROBOTS))
    code, out, err = run_korvex(["audit", server.origin(), "-f", fmt, "-c", str(small_catalogue), "--access-check"])
    assert code == 0, err
    out, err = out.decode(), err.decode()
    expected = "\n".join([HEADER, "browser (baseline)              200  -",
                          "Alpha                           200  same",
                          "Beta                            200  same"]) + "\n"
    if on_stdout:
        assert out.endswith("\nReal access by user-agent:\n" + expected) and err == ""
    else:
        assert err == expected and out.startswith("{") and out.endswith("}\n")


def test_probes_go_to_the_target_origin_without_www(serve, small_catalogue):
    server = serve(lambda req: text_reply(ROBOTS))
    code, out, err = run_korvex(["audit", f"http://127.0.0.2:{server.port}", "-c", str(small_catalogue),
                                 "--access-check", "-f", "json"])
    assert code == 0
    rows = table(err.decode())
    # 127.0.0.2 has no server: every probe fails alike, and alike is "same".
    assert [r[29:35] for r in rows[1:]] == ["     0"] * 3
    assert [r[37:] for r in rows[2:]] == ["same", "same"]
    assert [r.header("Host") for r in server.requests] == [f"www.127.0.0.2:{server.port}"]


def test_redirects_followed_by_the_client_up_to_five(serve, small_catalogue):
    def handler(req):
        ua = req.header("User-Agent")
        if req.target == "/robots.txt" and ua == "AlphaBot/2.0":
            return redirect_to("/a1")
        if req.target.startswith("/a"):
            n = int(req.target[2:])
            return redirect_to(f"/a{n + 1}") if n < 5 else text_reply(ROBOTS)
        if req.target == "/robots.txt" and ua == "BetaBot/3.1":
            return redirect_to("/b1")
        if req.target.startswith("/b"):
            return redirect_to(f"/b{int(req.target[2:]) + 1}")  # never ends
        return text_reply(ROBOTS)
    server = serve(handler)
    code, report, err = audit_json(server.origin(), "-c", str(small_catalogue), "--access-check")
    assert code == 0
    rows = table(err)
    assert rows[2] == "Alpha                           200  same"
    assert rows[3].startswith("Beta                              0  status differs")


def test_redirect_to_a_local_file_is_no_answer(serve, small_catalogue):
    server = serve(by_agent({"AlphaBot": redirect_to("file:///etc/passwd")}))
    code, report, err = audit_json(server.origin(), "-c", str(small_catalogue), "--access-check")
    assert code == 0
    rows = table(err)
    assert rows[2].startswith("Alpha                             0  status differs")
    assert "root:" not in err


def test_body_over_ten_mebibytes_reads_as_empty(serve, small_catalogue):
    big = b"#" * (10 * 1024 * 1024 + 1)
    exact = b"#" * (10 * 1024 * 1024)
    server = serve(by_agent({
        "TestBrowser": Endless(),
        "AlphaBot": Reply(200, "OK", [], big),
        "BetaBot": Reply(200, "OK", [], exact),
    }))
    code, report, err = audit_json(server.origin(), "-c", str(small_catalogue), "--access-check")
    assert code == 0, err
    # The endless and the too-large bodies are both empty: "same"; the body
    # of exactly 10 MiB is read and differs.
    assert table(err)[2:] == ["Alpha                           200  same",
                              "Beta                            200  body differs"]


def test_catalogue_without_user_agents_gives_two_lines(serve, tmp_path):
    config = tmp_path / "none.toml"
    config.write_text('[crawlers]\nbrowser_ua = "B/1"\n'
                      '[[crawlers.list]]\nname = "Q"\ntokens = ["q"]\ncategory = "search"\n')
    server = serve(lambda req: text_reply(ROBOTS))
    code, report, err = audit_json(server.origin(), "-c", str(config), "--access-check")
    assert table(err) == [HEADER, "browser (baseline)              200  -"]


@pytest.mark.parametrize("target", [str(SAMPLE), "-"])
def test_file_and_stdin_targets_get_a_notice(target):
    code, out, err = run_korvex(["audit", target, "--access-check", "-f", "json"], stdin=SAMPLE.read_bytes())
    assert code == 0
    assert err == b"korvex: --access-check needs a URL target\n"
    assert json.loads(out)["raw"] == SAMPLE.read_text()


def test_folded_header_on_every_crawler_probe(serve):
    # The fetch and the browser's probe get an answer; every crawler's probe
    # a header line that continues no field, on the heels of the answer
    # before it. The default catalogue makes many probes in a row.
    folded = Reply(200, "OK", [("\tX-Folded", "a")], ROBOTS.encode())
    browser = []

    def handler(req):
        browser[:] = browser or [req.header("User-Agent")]
        return text_reply(ROBOTS) if req.header("User-Agent") == browser[0] else folded
    server = serve(handler)
    code, out, err = run_korvex(["audit", server.origin(), "--access-check", "-f", "json"])
    assert code == 0, err
    rows = table(err.decode())
    assert len(rows) > 10 and rows[1] == "browser (baseline)              200  -"
    assert {r[28:] for r in rows[2:]} == {"      0  status differs"}


def test_folded_header_behind_a_redirect_on_every_crawler_probe(serve, small_catalogue):
    # The client follows the redirect itself, within one transfer.
    folded = Reply(200, "OK", [("\tX-Folded", "a")], ROBOTS.encode())

    def handler(req):
        if req.header("User-Agent") == "TestBrowser/1.0":
            return text_reply(ROBOTS)
        return redirect_to("/folded") if req.target == "/robots.txt" else folded
    server = serve(handler)
    code, out, err = run_korvex(["audit", server.origin(), "-c", str(small_catalogue), "--access-check", "-f", "json"])
    assert code == 0, err
    rows = table(err.decode())
    assert len(rows) == 4 and all(r[28:] in ("    200  same", "      0  status differs") for r in rows[2:]), rows
    assert [r.target for r in server.requests].count("/folded") == 2


@pytest.mark.parametrize("redirected", [True, False], ids=["redirected", "direct"])
def test_a_status_line_too_long_is_the_sites_answer_also_behind_a_redirect(serve, small_catalogue, redirected):
    """The probes get a status line of 150 KiB, beyond what libcurl keeps,
    straight away or after a 301 that the client follows: either way the
    site's failure, in every row, and the audit ends as usual. Nothing of
    the 301's header is carried into the answer after it."""
    long_status = Reply(200, "O" * (150 << 10), [("Content-Type", "text/plain")], ROBOTS.encode())

    def handler(req):
        # The audit's own fetch asks for text; the probes set no Accept.
        if req.header("Accept") is not None:
            return text_reply(ROBOTS)
        if redirected and req.target == "/robots.txt":
            return Reply(301, "Moved Permanently", [("Location", "/long")], b"")
        return long_status
    server = serve(handler)
    code, out, err = run_korvex(["audit", server.origin(), "-c", str(small_catalogue), "--access-check", "-f", "json"])
    assert code == 0, err
    assert json.loads(out)["source"]["httpStatus"] == 200
    rows = table(err.decode())
    assert rows[1:] == ["browser (baseline)                0  -", "Alpha                             0  same",
                        "Beta                              0  same"], rows
    # Each probe sent once: a line over the limit is no case for a second try.
    assert [r.target for r in server.requests].count("/long") == (3 if redirected else 0)
    assert len(server.requests) == (7 if redirected else 4)


@pytest.mark.parametrize("browser, alpha, beta, verdicts", [
    ("stall", "stall", "stall", ["same", "same"]),
    ("refused", "refused", "stall", ["same", "body differs"]),
    ("stall", "refused", "answer", ["body differs", "status differs"]),
    ("answer", "stall", "answer", ["status differs", "same"]),
], ids=["timeouts", "refused", "mixed", "one-answer"])
def test_failures_of_one_kind_agree(serve, small_catalogue, browser, alpha, beta, verdicts):
    # Each refused probe is sent to a closed port of its own, so the failure
    # texts differ while the failure is the same.
    ports = set()
    while len(ports) < 3:
        ports.add(closed_port())
    ports = sorted(ports)
    plan = {"TestBrowser": (browser, ports[0]), "AlphaBot": (alpha, ports[1]), "BetaBot": (beta, ports[2])}

    def handler(req):
        if req.header("Accept") is not None:  # the fetch of the audit itself
            return text_reply(ROBOTS)
        how, port = plan[req.header("User-Agent").split("/")[0]]
        if how == "stall":
            return Stall()
        if how == "refused":
            return redirect_to(f"http://127.0.0.1:{port}/robots.txt")
        return text_reply(ROBOTS)
    server = serve(handler)
    # One time limit for all: long enough that the audit's own fetch and the
    # answered probes come in time on a machine however loaded, short
    # enough that the stalled probes' timeouts keep the test brief.
    code, report, err = audit_json(server.origin(), "-c", str(small_catalogue), "--access-check", "--timeout", "10")
    assert code == 0, err
    assert [r[37:] for r in table(err)[2:]] == verdicts


@pytest.mark.parametrize("fmt", ["summary", "json"])
def test_crawler_names_from_the_configuration_are_shown_not_obeyed(serve, tmp_path, fmt):
    config = tmp_path / "crawlers.toml"
    config.write_text(
        '[crawlers]\nbrowser_ua = "TestBrowser/1.0"\n'
        '[[crawlers.list]]\nname = "Evil\\u001b]52;c;QQ==\\u0007Bot"\ntokens = ["evilbot"]\n'
        'category = "search"\nua = "EvilBot/1.0"\n'
        '[[crawlers.list]]\nname = "C1\\u009b2J"\ntokens = ["cbot"]\ncategory = "search"\nua = "CBot/1.0"\n')
    server = serve(lambda req: text_reply(ROBOTS))
    names = {"Evil\x1b]52;c;QQ==\x07Bot": "Evil\\x1b]52;c;QQ==\\x07Bot", "C1\u009b2J": "C1\\u009b2J"}
    code, out, err = run_on_terminal(["audit", server.origin(), "-f", fmt, "-c", str(config), "--access-check"])
    assert code == 0, err
    stream = out if fmt == "summary" else err
    # Laid out by the names themselves, then shown.
    assert table(stream.decode())[2:] == [shown + " " * (28 - len(name)) + f" {200:>6}  same"
                                          for name, shown in names.items()]
    assert shows_no_control(stream)
    # Into a pipe the names are written as they are.
    code, out, err = run_korvex(["audit", server.origin(), "-f", fmt, "-c", str(config), "--access-check"])
    stream = out if fmt == "summary" else err
    assert table(stream.decode())[2:] == [f"{name:<28} {200:>6}  same" for name in names]
